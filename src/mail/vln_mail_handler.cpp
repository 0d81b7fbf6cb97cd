/*
 * A mail client from its accepted connection to the greeting: the
 * server of its address, the PROXY header, TLS at connect time and after
 * STLS/STARTTLS with the client-certificate checks, then the protocol's
 * greeting.  Also the session's closing and its log context.
 */
#include "vln_mail.h"


/* the largest PROXY header */
#define VLN_MAIL_PROXY_PEEK  4096


// Moves a connection through a chain of stages in which a read handler or a handshake callback
// resumes the work whenever the socket has to be waited for. The session is made first and hung on
// c->data, where later stages find it; STARTTLS re-enters at the TLS stage and leaves it for the
// protocol's init_protocol instead of a new greeting. The session and log context live in the
// connection's pool, so once a stage has called vln_mail_close_connection it must return without
// touching them.
static void vln_mail_read_proxy_header(vln_event_t *rev);
static void vln_mail_session_start_handler(vln_event_t *rev);
static void vln_mail_tls_handshake_done(vln_connection_t *c);
static void vln_mail_begin_session(vln_mail_session_t *s,
    vln_connection_t *c);


/* The row of the port's table that serves c's local address. */
static vln_mail_addr_conf_t *
vln_mail_find_addr_conf(vln_connection_t *c, vln_mail_port_t *port)
{
    vln_uint_t            i;
    struct sockaddr_in   *sin;
    struct sockaddr_in6  *sin6;
    vln_mail_in_addr_t   *a4;
    vln_mail_in6_addr_t  *a6;

    // With a single row there is nothing to choose, so the connection's local address is not
    // looked up.
    if (port->naddrs > 1) {

        if (vln_connection_local_sockaddr(c, NULL, 0) != VLN_OK) {
            return NULL;
        }

        if (c->local_sockaddr->sa_family == AF_INET6) {
            sin6 = (struct sockaddr_in6 *) c->local_sockaddr;
            a6 = (vln_mail_in6_addr_t *) port->addrs;

            // The last row is not compared: it is the fallback when no other matches. With 3 rows,
            // rows 0 and 1 are tested, and a miss leaves i at 2. The table must therefore be built
            // with its catch-all row last.
            for (i = 0; i < port->naddrs - 1; i++) {
                if (vln_memcmp(&a6[i].addr6, &sin6->sin6_addr, 16) == 0) {
                    break;
                }
            }

            return &a6[i].conf;
        }

        sin = (struct sockaddr_in *) c->local_sockaddr;
        a4 = (vln_mail_in_addr_t *) port->addrs;

        for (i = 0; i < port->naddrs - 1; i++) {
            // s_addr is in network byte order, so the row's addr has to be stored the same way.
            if (a4[i].addr == sin->sin_addr.s_addr) {
                break;
            }
        }

        return &a4[i].conf;
    }

    // The listening socket's family decides which row type the table holds; the cast must follow
    // it because the two types have different layouts.
    if (c->listening->sockaddr->sa_family == AF_INET6) {
        return &((vln_mail_in6_addr_t *) port->addrs)[0].conf;
    }

    return &((vln_mail_in_addr_t *) port->addrs)[0].conf;
}


void
vln_mail_init_connection(vln_connection_t *c)
{
    u_char                     text[VLN_SOCKADDR_STRLEN];
    size_t                     len;
    vln_event_t               *rev;
    vln_mail_port_t           *port;
    vln_mail_log_ctx_t        *ctx;
    vln_mail_session_t        *s;
    vln_mail_addr_conf_t      *addr_conf;
    vln_mail_core_srv_conf_t  *cscf;

    port = (vln_mail_port_t *) c->listening->servers;

    addr_conf = vln_mail_find_addr_conf(c, port);
    if (addr_conf == NULL) {
        vln_mail_close_connection(c);
        return;
    }

    s = (vln_mail_session_t *) vln_pcalloc(c->pool,
                                           sizeof(vln_mail_session_t));
    if (s == NULL) {
        vln_mail_close_connection(c);
        return;
    }

    s->signature = 0x4C49414D;
    // The configuration arrays belong to the server and are only borrowed. They must be set before
    // the first vln_mail_get_module_srv_conf call on this session, which looks them up there.
    s->main_conf = addr_conf->ctx->main_conf;
    s->srv_conf = addr_conf->ctx->srv_conf;
    s->ssl = addr_conf->ssl;
    s->addr_text = &addr_conf->addr_text;

    c->data = s;
    s->connection = c;

    cscf = (vln_mail_core_srv_conf_t *)
               vln_mail_get_module_srv_conf(s, vln_mail_core_module);

    // Only the log's destination is taken from the server. The connection keeps its own log
    // object, because the handler, data and action set below differ for each client.
    c->log->file = cscf->error_log->file;
    c->log->next = cscf->error_log->next;
    c->log->writer = cscf->error_log->writer;
    c->log->wdata = cscf->error_log->wdata;

    // A connection already marked for debugging keeps its level; otherwise the server's level
    // applies.
    if (!(c->log->log_level & VLN_LOG_DEBUG_CONNECTION)) {
        c->log->log_level = cscf->error_log->log_level;
    }

    len = vln_sock_ntop(c->sockaddr, c->socklen, text, VLN_SOCKADDR_STRLEN,
                        1);

    vln_log_error(VLN_LOG_INFO, c->log, 0, "*%uA client %*s connected to %V",
                  c->number, len, text, s->addr_text);

    ctx = (vln_mail_log_ctx_t *) vln_palloc(c->pool,
                                            sizeof(vln_mail_log_ctx_t));
    if (ctx == NULL) {
        vln_mail_close_connection(c);
        return;
    }

    ctx->client = &c->addr_text;
    ctx->session = s;

    c->log->connection = c->number;
    // vln_mail_log_error casts log->data to the context built above, so handler and data have to
    // be changed together.
    c->log->handler = vln_mail_log_error;
    c->log->data = ctx;
    c->log->action = "sending client greeting line";

    c->log_error = VLN_ERROR_INFO;

    rev = c->read;
    rev->handler = vln_mail_session_start_handler;

    if (addr_conf->proxy_protocol) {
        c->log->action = "reading PROXY protocol";

        rev->handler = vln_mail_read_proxy_header;

        // A header that has already arrived is read without waiting. Otherwise the timer is armed
        // so that a client that sends nothing is dropped after the server's timeout.
        if (!rev->ready) {
            vln_event_timer_arm(rev, cscf->timeout);

            if (vln_handle_read_event(rev, 0) != VLN_OK) {
                vln_mail_close_connection(c);
            }

            return;
        }
    }

    // The event is queued rather than handled inside the accept path; whichever handler was chosen
    // above runs from the queue.
    if (vln_use_accept_mutex) {
        vln_event_post(rev, &vln_posted_events);
        return;
    }

    rev->handler(rev);
}


// Looks at the waiting bytes without taking them, finds where the header ends, and then reads
// exactly that many. What follows the header, a TLS hello or a mail command, stays in the socket
// for the next stage.
static void
vln_mail_read_proxy_header(vln_event_t *rev)
{
    u_char                    *p, buf[VLN_MAIL_PROXY_PEEK];
    size_t                     size;
    ssize_t                    n;
    vln_err_t                  err;
    vln_connection_t          *c;
    vln_mail_session_t        *s;
    vln_mail_core_srv_conf_t  *cscf;

    c = (vln_connection_t *) rev->data;
    s = (vln_mail_session_t *) c->data;

    cscf = (vln_mail_core_srv_conf_t *)
               vln_mail_get_module_srv_conf(s, vln_mail_core_module);

    vln_log_debug(VLN_LOG_DEBUG_MAIL, c->log, 0, "mail PROXY protocol handler");

    if (rev->timedout) {
        vln_log_error(VLN_LOG_INFO, c->log, win32::WSAETIMEDOUT,
                      "client timed out");
        c->timedout = 1;
        vln_mail_close_connection(c);
        return;
    }

    n = win32::recv(c->fd, (char *) buf, sizeof(buf), MSG_PEEK);

    // The error code is saved before the debug log call, which could change it.
    err = vln_socket_errno;

    vln_log_debug(VLN_LOG_DEBUG_MAIL, c->log, 0, "recv(): %z", n);

    if (n == -1) {
        if (err == win32::WSAEWOULDBLOCK) {
            rev->ready = 0;

            // A running timer is not restarted, so the limit covers the whole wait for the header
            // and not each separate wakeup.
            if (!rev->timer_set) {
                vln_event_timer_arm(rev, cscf->timeout);
            }

            if (vln_handle_read_event(rev, 0) != VLN_OK) {
                vln_mail_close_connection(c);
            }

            return;
        }

        (void) vln_connection_error(c, err, "recv() failed");
        vln_mail_close_connection(c);
        return;
    }

    if (n == 0) {
        vln_mail_close_connection(c);
        return;
    }

    p = vln_proxy_protocol_read(c, buf, buf + n);

    if (p == NULL) {
        vln_mail_close_connection(c);
        return;
    }

    // p points just past the header. If 150 bytes were peeked and the header takes 50, size is 50
    // and the other 100 stay unread.
    size = p - buf;

    // These bytes were just seen waiting, so a short read is treated as a failure and not retried.
    if (c->recv(c, buf, size) != (ssize_t) size) {
        vln_mail_close_connection(c);
        return;
    }

    if (vln_mail_realip_handler(s) != VLN_OK) {
        vln_mail_close_connection(c);
        return;
    }

    vln_mail_session_start_handler(rev);
}


// Reached straight from the accepted connection or after the PROXY header. The flag comes from the
// address row, so it concerns TLS at connect time and not STARTTLS.
static void
vln_mail_session_start_handler(vln_event_t *rev)
{
    vln_connection_t    *c;
    vln_mail_session_t  *s;

    c = (vln_connection_t *) rev->data;
    s = (vln_mail_session_t *) c->data;

    if (s->ssl) {
        c->log->action = "SSL handshaking";
        vln_mail_tls_start(s, c);
        return;
    }

    vln_mail_begin_session(s, c);
}


void
vln_mail_tls_start(vln_mail_session_t *s, vln_connection_t *c)
{
    vln_int_t                  rc;
    vln_mail_ssl_conf_t       *sslcf;
    vln_mail_core_srv_conf_t  *cscf;

    sslcf = (vln_mail_ssl_conf_t *)
                vln_mail_get_module_srv_conf(s, vln_mail_ssl_module);

    if (sslcf->ssl.ctx == NULL
        || vln_ssl_create_connection(&sslcf->ssl, c, 0) != VLN_OK)
    {
        vln_mail_close_connection(c);
        return;
    }

    rc = vln_ssl_handshake(c);

    // An unfinished handshake continues through the stored callback. Every other result, failure
    // included, calls the same function directly, which tells the cases apart by
    // c->ssl->handshaked.
    if (rc == VLN_AGAIN) {
        cscf = (vln_mail_core_srv_conf_t *)
                   vln_mail_get_module_srv_conf(s, vln_mail_core_module);

        // A timer still running from an earlier stage is left as it is, so the handshake does not
        // get a fresh period on top of it.
        if (!c->read->timer_set) {
            vln_event_timer_arm(c->read, cscf->timeout);
        }

        c->ssl->handler = vln_mail_tls_handshake_done;
        return;
    }

    vln_mail_tls_handshake_done(c);
}


/* Whether the client's certificate passes ssl_verify_client; when it
 * does not, the refusal is under way and the session closes after it. */
static vln_uint_t
vln_mail_verify_cert(vln_mail_session_t *s, vln_connection_t *c)
{
    long                  rc;
    X509                 *cert;
    vln_mail_protocol_t  *protocol;
    vln_mail_ssl_conf_t  *sslcf;

    sslcf = (vln_mail_ssl_conf_t *)
                vln_mail_get_module_srv_conf(s, vln_mail_ssl_module);

    if (sslcf->verify == VLN_MAIL_SSL_VERIFY_OFF) {
        return 1;
    }

    protocol = vln_mail_session_protocol(s);

    // OpenSSL also reports X509_V_OK when the client sent no certificate at all, which is why the
    // ON mode tests for its presence separately below.
    rc = SSL_get_verify_result(c->ssl->connection);

    // Only the OPTIONAL_NOCA mode lets the listed results through. A result of 18 passes there but
    // is refused in the other modes, and a result of 10 is refused in all that reach this test.
    if (rc != X509_V_OK
        && (sslcf->verify != VLN_MAIL_SSL_VERIFY_OPTIONAL_NOCA
            || !(rc == 18 || rc == 19 || rc == 20 || rc == 21 || rc == 27)))
    {
        vln_log_error(VLN_LOG_INFO, c->log, 0,
                      "client SSL certificate verify error: (%i:%s)",
                      (vln_int_t) rc, X509_verify_cert_error_string(rc));

        s->out = protocol->cert_error;
        goto refuse;
    }

    if (sslcf->verify == VLN_MAIL_SSL_VERIFY_ON) {
        cert = SSL_get1_peer_certificate(c->ssl->connection);

        if (cert == NULL) {
            vln_log_error(VLN_LOG_INFO, c->log, 0,
                          "client sent no required SSL certificate");

            s->out = protocol->no_cert;
            goto refuse;
        }

        // SSL_get1_peer_certificate adds a reference, which has to be given back; only the
        // certificate's presence mattered.
        X509_free(cert);
    }

    return 1;

refuse:

    // The session is taken out of the cache so that a later connection cannot resume the one
    // refused here.
    vln_ssl_remove_cached_session(c->ssl->session_ctx,
                                  SSL_get0_session(c->ssl->connection));
    // The reply and the quit flag are in place before the send starts. The same function is the
    // write handler, so a reply that does not go out at once can be continued when the socket is
    // writable.
    s->quit = 1;
    c->write->handler = vln_mail_send;
    vln_mail_send(c->write);

    return 0;
}


static void
vln_mail_tls_handshake_done(vln_connection_t *c)
{
    vln_mail_session_t   *s;
    vln_mail_protocol_t  *protocol;

    s = (vln_mail_session_t *) c->data;

    if (!c->ssl->handshaked) {
        if (c->read->timedout) {
            vln_log_error(VLN_LOG_INFO, c->log, win32::WSAETIMEDOUT,
                          "client timed out");
        }

        vln_mail_close_connection(c);
        return;
    }

    // On refusal the connection may already be closed, so nothing here may use s or c afterwards.
    if (!vln_mail_verify_cert(s, c)) {
        return;
    }

    // After STARTTLS the client has had its greeting and the session its module contexts.
    // vln_mail_begin_session would replace s->ctx and greet again, so control goes to
    // init_protocol.
    if (s->starttls) {
        protocol = vln_mail_session_protocol(s);

        c->read->handler = protocol->init_protocol;
        c->write->handler = vln_mail_send;

        protocol->init_protocol(c->read);
        return;
    }

    vln_mail_begin_session(s, c);
}


static void
vln_mail_begin_session(vln_mail_session_t *s, vln_connection_t *c)
{
    vln_mail_protocol_t  *protocol;

    // The PROXY and TLS stages changed the action text, so it is set again for messages logged
    // from here on.
    c->log->action = "sending client greeting line";

    protocol = vln_mail_session_protocol(s);

    s->protocol = protocol->type;

    s->ctx = (void **) vln_pcalloc(c->pool,
                                   sizeof(void *) * vln_mail_max_module);
    if (s->ctx == NULL) {
        vln_mail_session_internal_server_error(s);
        return;
    }

    c->write->handler = vln_mail_send;

    /*
     * Bytes may already wait behind a PROXY header, a handshake or a
     * connection handed over from elsewhere: the event is armed afresh
     * so that they are reported once the greeting has gone out.
     */
    c->read->ready = 0;

    protocol->init_session(s, c);
}


void
vln_mail_starttls_handler(vln_event_t *rev)
{
    vln_connection_t    *c;
    vln_mail_session_t  *s;

    c = (vln_connection_t *) rev->data;
    s = (vln_mail_session_t *) c->data;

    // Set before the handshake starts, because that may finish at once and
    // vln_mail_tls_handshake_done reads the flag to choose its path. The log handler uses it as
    // well.
    s->starttls = 1;

    c->log->action = "in starttls state";

    vln_mail_tls_start(s, c);
}


// Callers use the result without a null check; they may because vln_mail_core_merge_srv_conf
// refuses a server with no protocol.
vln_mail_protocol_t *
vln_mail_session_protocol(vln_mail_session_t *s)
{
    vln_mail_core_srv_conf_t  *cscf;

    cscf = (vln_mail_core_srv_conf_t *)
               vln_mail_get_module_srv_conf(s, vln_mail_core_module);

    return cscf->protocol;
}


void
vln_mail_session_internal_server_error(vln_mail_session_t *s)
{
    s->out = vln_mail_session_protocol(s)->internal_server_error;
    s->quit = 1;

    vln_mail_send(s->connection->write);
}


void
vln_mail_close_connection(vln_connection_t *c)
{
    vln_pool_t  *pool;

    vln_log_debug(VLN_LOG_DEBUG_MAIL, c->log, 0,
                  "close mail connection: %d", (int) c->fd);

    if (c->ssl) {
        // A shutdown that has to wait makes this function its own callback and returns with
        // everything intact. The second call does the rest, so the active counter is lowered once
        // per connection.
        if (vln_ssl_shutdown(c) == VLN_AGAIN) {
            c->ssl->handler = vln_mail_close_connection;
            return;
        }
    }

    (void) vln_atomic_fetch_add(vln_stat_active, -1);

    c->destroyed = 1;

    // The pool pointer is saved before vln_close_connection gives up c. The pool goes last, since
    // the session and the log context that c->log points to are allocated from it.
    pool = c->pool;

    vln_close_connection(c);

    vln_destroy_pool(pool);
}


// Appends the session's details to a log line piece by piece and returns the new end. After each
// piece buf moves forward and len shrinks by the same amount: with 100 bytes free and 20 written,
// 80 remain, so the total stays within the caller's buffer.
u_char *
vln_mail_log_error(vln_log_t *log, u_char *buf, size_t len)
{
    u_char                    *p;
    vln_mail_session_t        *s;
    vln_mail_log_ctx_t        *ctx;
    vln_peer_connection_t     *upstream;

    if (log->action) {
        p = vln_snprintf(buf, len, " while %s", log->action);
        len -= p - buf;
        buf = p;
    }

    ctx = (vln_mail_log_ctx_t *) log->data;

    p = vln_snprintf(buf, len, ", client: %V", ctx->client);
    len -= p - buf;
    buf = p;

    s = ctx->session;

    if (s == NULL) {
        return p;
    }

    p = vln_snprintf(buf, len, "%s, server: %V",
                     s->starttls ? " using starttls" : "", s->addr_text);
    len -= p - buf;
    buf = p;

    if (s->login.len) {
        p = vln_snprintf(buf, len, ", login: \"%V\"", &s->login);
        len -= p - buf;
        buf = p;
    }

    if (s->proxy == NULL) {
        return p;
    }

    // The cast requires the peer connection to be the first member of the structure s->proxy
    // points to.
    upstream = (vln_peer_connection_t *) s->proxy;

    // Without a name nothing is added, and p still marks the end of the previous piece.
    if (upstream->name) {
        p = vln_snprintf(buf, len, ", upstream: %V", upstream->name);
    }

    return p;
}
