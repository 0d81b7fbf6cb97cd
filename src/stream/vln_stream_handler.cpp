/*
 * A stream client from its accepted connection to its end: the server of
 * its address, the session record, the PROXY header of a proxy_protocol
 * address, the end that runs the log handlers once, the close and the
 * session's log context.
 */
#include "vln_stream.h"


// Takes an accepted connection, builds its session in the connection's own pool and hands it to
// vln_stream_session_handler, either at once, through the posted events or after the PROXY header
// handler has consumed the header. Once the session is complete, its failures end in
// vln_stream_finalize_session, which runs the log phase and then closes; failures before that
// point close directly, because the log handlers need the session's arrays. Closing destroys the
// pool, so neither the connection nor the session may be used after a call that can end them.
static void vln_stream_proxy_protocol_handler(vln_event_t *rev);


/* The row of the port's table that serves c's local address, or null
 * when the address cannot be had. */
static vln_stream_addr_conf_t *
vln_stream_find_addr_conf(vln_connection_t *c, vln_stream_port_t *port)
{
    vln_uint_t              i;
    struct sockaddr_in     *sin;
    struct sockaddr_in6    *sin6;
    vln_stream_in_addr_t   *a4;
    vln_stream_in6_addr_t  *a6;

    // More than one row means a wildcard socket that also serves unbound addresses, so the address
    // the client really reached has to be asked for. A table of one row needs no such question.
    if (port->naddrs > 1) {

        if (vln_connection_local_sockaddr(c, NULL, 0) != VLN_OK) {
            return NULL;
        }

        if (c->local_sockaddr->sa_family == AF_INET6) {
            sin6 = (struct sockaddr_in6 *) c->local_sockaddr;
            a6 = (vln_stream_in6_addr_t *) port->addrs;

            // The loop stops before the last row, which is the wildcard and the answer when
            // nothing else matches. With rows A, B, wildcard and a local address C, i runs through
            // 0 and 1 and ends at 2, the wildcard's row.
            for (i = 0; i < port->naddrs - 1; i++) {
                if (vln_memcmp(&a6[i].addr6, &sin6->sin6_addr, 16) == 0) {
                    break;
                }
            }

            return &a6[i].conf;
        }

        sin = (struct sockaddr_in *) c->local_sockaddr;
        a4 = (vln_stream_in_addr_t *) port->addrs;

        for (i = 0; i < port->naddrs - 1; i++) {
            if (a4[i].addr == sin->sin_addr.s_addr) {
                break;
            }
        }

        return &a4[i].conf;
    }

    // IPv4 and IPv6 rows differ in size and layout, so even row 0 must be read through the type
    // that vln_stream_add_addrs allocated for this family.
    if (c->listening->sockaddr->sa_family == AF_INET6) {
        return &((vln_stream_in6_addr_t *) port->addrs)[0].conf;
    }

    return &((vln_stream_in_addr_t *) port->addrs)[0].conf;
}


void
vln_stream_set_log(vln_connection_t *c, vln_log_t *log)
{
    // Only the destination of the log is taken over, field by field. The connection number,
    // handler, data and action in c->log belong to this client and would be lost if the whole
    // structure were copied.
    c->log->file = log->file;
    c->log->next = log->next;
    c->log->writer = log->writer;
    c->log->wdata = log->wdata;

    // A level that carries the per-connection debug bit is kept; the server's level would switch
    // debugging off for this one client.
    if (!(c->log->log_level & VLN_LOG_DEBUG_CONNECTION)) {
        c->log->log_level = log->log_level;
    }
}


// Called for each connection accepted on a socket that vln_stream_add_listening set up. The order
// matters: the server's configuration gives the log, the log context needs the session, and the
// read handler may run only when the context and variable arrays exist.
void
vln_stream_init_connection(vln_connection_t *c)
{
    u_char                        text[VLN_SOCKADDR_STRLEN];
    size_t                        len;
    vln_time_t                   *tp;
    vln_event_t                  *rev;
    vln_stream_port_t            *port;
    vln_stream_session_t         *s;
    vln_stream_addr_conf_t       *addr_conf;
    vln_stream_core_srv_conf_t   *cscf;
    vln_stream_core_main_conf_t  *cmcf;

    port = (vln_stream_port_t *) c->listening->servers;

    addr_conf = vln_stream_find_addr_conf(c, port);
    if (addr_conf == NULL) {
        vln_stream_close_connection(c);
        return;
    }

    // The memory is zeroed, and other code counts on it: logged starts at 0 so that the log phase
    // runs, log_handler is null until someone sets it, and limit_conn_status 0 means that no limit
    // was applied.
    s = (vln_stream_session_t *) vln_pcalloc(c->pool,
                                             sizeof(vln_stream_session_t));
    if (s == NULL) {
        vln_stream_close_connection(c);
        return;
    }

    s->signature = VLN_STREAM_SIGNATURE;
    // The session starts with the configuration of the address's default server. virtual_names is
    // null when that address has no name tables.
    s->main_conf = addr_conf->default_server->ctx->main_conf;
    s->srv_conf = addr_conf->default_server->ctx->srv_conf;
    s->virtual_names = addr_conf->virtual_names;
    s->ssl = addr_conf->ssl;

    // Bytes already in the connection's buffer count as received from the outset; with pos at 0
    // and last at 48 the session begins with 48.
    if (c->buffer) {
        s->received += c->buffer->last - c->buffer->pos;
    }

    s->connection = c;
    c->data = s;

    cscf = (vln_stream_core_srv_conf_t *)
               vln_stream_get_module_srv_conf(s, vln_stream_core_module);

    // The log is switched before the first message about this client, so that even the connect
    // line goes to the error log of the server and not to that of the listening socket.
    vln_stream_set_log(c, cscf->error_log);

    len = vln_sock_ntop(c->sockaddr, c->socklen, text, VLN_SOCKADDR_STRLEN,
                        1);

    vln_log_error(VLN_LOG_INFO, c->log, 0, "*%uA %sclient %*s connected to %V",
                  c->number, c->type == SOCK_DGRAM ? "udp " : "",
                  len, text, &c->listening->addr_text);

    c->log->connection = c->number;
    // Installed only after s->connection is set, since vln_stream_log_error reads it, and after
    // the connect line, which already names the client and the server.
    c->log->handler = vln_stream_log_error;
    c->log->data = s;
    c->log->action = "initializing session";
    c->log_error = VLN_ERROR_INFO;

    s->ctx = (void **) vln_pcalloc(c->pool,
                                   sizeof(void *) * vln_stream_max_module);
    if (s->ctx == NULL) {
        vln_stream_close_connection(c);
        return;
    }

    cmcf = (vln_stream_core_main_conf_t *)
               vln_stream_get_module_main_conf(s, vln_stream_core_module);

    // The extra byte keeps the request above zero when no variables are defined, so a null result
    // means a failed allocation.
    s->variables = (vln_stream_variable_value_t *)
        vln_pcalloc(c->pool, cmcf->variables.nelts
                             * sizeof(vln_stream_variable_value_t) + 1);
    if (s->variables == NULL) {
        vln_stream_close_connection(c);
        return;
    }

    // Taken before any PROXY header is read, so a duration measured from here includes the wait
    // for that header.
    tp = vln_timeofday();
    s->start_sec = tp->sec;
    s->start_msec = tp->msec;

    rev = c->read;
    rev->handler = vln_stream_session_handler;

    if (addr_conf->proxy_protocol) {
        c->log->action = "reading PROXY protocol";

        rev->handler = vln_stream_proxy_protocol_handler;

        // The header may already have arrived, and then the handler runs by the common path below.
        // Otherwise the timer bounds the wait. From here on errors go through the finalizer, as
        // the session is complete enough for the log handlers.
        if (!rev->ready) {
            vln_event_timer_arm(rev, cscf->proxy_protocol_timeout);

            if (vln_handle_read_event(rev, 0) != VLN_OK) {
                vln_stream_finalize_session(s,
                                            VLN_STREAM_INTERNAL_SERVER_ERROR);
            }

            return;
        }
    }

    // With the accept mutex in use the first read event is queued instead of run inside the
    // accept, so that session work does not lengthen the time the mutex is held.
    if (vln_use_accept_mutex) {
        vln_event_post(rev, &vln_posted_events);
        return;
    }

    // This may run the session to its end and free c, so nothing may follow it.
    rev->handler(rev);
}


/*
 * The header is peeked, not read: a receiver may drop a header that
 * does not come whole, and exactly its bytes are consumed afterwards, so
 * that the data behind it stays in the socket for the phases.
 */
static void
vln_stream_proxy_protocol_handler(vln_event_t *rev)
{
    u_char                      *p, buf[VLN_STREAM_PROXY_PEEK];
    size_t                       size;
    ssize_t                      n;
    vln_err_t                    err;
    vln_connection_t            *c;
    vln_stream_session_t        *s;
    vln_stream_core_srv_conf_t  *cscf;

    c = (vln_connection_t *) rev->data;
    s = (vln_stream_session_t *) c->data;

    vln_log_debug(VLN_LOG_DEBUG_STREAM, c->log, 0,
                  "stream PROXY protocol handler");

    if (rev->timedout) {
        vln_log_error(VLN_LOG_INFO, c->log, win32::WSAETIMEDOUT,
                      "client timed out");
        vln_stream_finalize_session(s, VLN_STREAM_OK);
        return;
    }

    n = win32::recv(c->fd, (char *) buf, sizeof(buf), MSG_PEEK);

    // The error code is saved before the debug line, because logging can make system calls that
    // overwrite it.
    err = vln_socket_errno;

    vln_log_debug(VLN_LOG_DEBUG_STREAM, c->log, 0, "recv(): %z", n);

    if (n == -1) {
        if (err == win32::WSAEWOULDBLOCK) {
            rev->ready = 0;

            // The timer is armed only if it is not running yet. Rearming it on each wakeup would
            // let a client push its deadline forward without end. It is not running when the event
            // was ready at the start but the socket turned out to be empty.
            if (!rev->timer_set) {
                cscf = (vln_stream_core_srv_conf_t *)
                           vln_stream_get_module_srv_conf(s,
                                                      vln_stream_core_module);

                vln_event_timer_arm(rev, cscf->proxy_protocol_timeout);
            }

            if (vln_handle_read_event(rev, 0) != VLN_OK) {
                vln_stream_finalize_session(s,
                                            VLN_STREAM_INTERNAL_SERVER_ERROR);
            }

            return;
        }

        (void) vln_connection_error(c, err, "recv() failed");
        vln_stream_finalize_session(s, VLN_STREAM_OK);
        return;
    }

    // The header's deadline ends here; left armed, it would fire later on the same read event,
    // while the session is in its phases.
    if (rev->timer_set) {
        vln_event_timer_disarm(rev);
    }

    p = vln_proxy_protocol_read(c, buf, buf + n);

    if (p == NULL) {
        vln_stream_finalize_session(s, VLN_STREAM_BAD_REQUEST);
        return;
    }

    // p points just behind the header. With 60 bytes peeked and a header of 40, size is 40, and
    // the other 20 bytes stay in the socket.
    size = p - buf;

    // These bytes were seen by the peek a moment ago, so getting fewer is an internal error and
    // not a reason to wait.
    if (c->recv(c, buf, size) != (ssize_t) size) {
        vln_stream_finalize_session(s, VLN_STREAM_INTERNAL_SERVER_ERROR);
        return;
    }

    c->log->action = "initializing session";

    vln_stream_session_handler(rev);
}


// The one way to end a complete session. The status is stored before the log handlers run, so that
// they can report it.
void
vln_stream_finalize_session(vln_stream_session_t *s, vln_uint_t rc)
{
    vln_uint_t                    i, n;
    vln_stream_handler_pt        *log_handler;
    vln_stream_core_main_conf_t  *cmcf;

    vln_log_debug(VLN_LOG_DEBUG_STREAM, s->connection->log, 0,
                  "finalize stream session: %ui", rc);

    s->status = rc;

    // The mark is set before the handlers are called, so a second finalization, even one started
    // by a log handler, goes straight to the close and logs nothing twice.
    if (!s->logged) {
        s->logged = 1;

        cmcf = (vln_stream_core_main_conf_t *)
                   vln_stream_get_module_main_conf(s, vln_stream_core_module);

        log_handler = (vln_stream_handler_pt *)
            cmcf->phases[VLN_STREAM_LOG_PHASE].handlers.elts;
        n = cmcf->phases[VLN_STREAM_LOG_PHASE].handlers.nelts;

        // The results are dropped on purpose of the phase: a log handler that fails does not keep
        // the next ones from running.
        for (i = 0; i < n; i++) {
            (void) log_handler[i](s);
        }
    }

    vln_stream_close_connection(s->connection);
}


void
vln_stream_close_connection(vln_connection_t *c)
{
    vln_pool_t  *pool;

    vln_log_debug(VLN_LOG_DEBUG_STREAM, c->log, 0,
                  "close stream connection: %d", (int) c->fd);

    // An SSL shutdown that must wait for the socket installs this function as its handler and
    // returns; the call is then repeated from the top. The active counter is therefore lowered
    // only below, once per connection.
    if (c->ssl) {
        if (vln_ssl_shutdown(c) == VLN_AGAIN) {
            c->ssl->handler = vln_stream_close_connection;
            return;
        }
    }

    (void) vln_atomic_fetch_add(vln_stat_active, -1);

    c->destroyed = 1;

    // The pool pointer is saved because c is given up by vln_close_connection. Destroying the pool
    // comes last: it frees the session and runs the cleanups, among them those that give back the
    // limit_conn counts.
    pool = c->pool;

    vln_close_connection(c);

    vln_destroy_pool(pool);
}


// Appends the session's context to a log line and returns the end of what was written. After each
// part buf moves on and len shrinks by the same amount: with len 100 and 20 bytes written, the
// next part gets 80.
u_char *
vln_stream_log_error(vln_log_t *log, u_char *buf, size_t len)
{
    u_char                *p;
    vln_stream_session_t  *s;

    if (log->action) {
        p = vln_snprintf(buf, len, " while %s", log->action);
        len -= p - buf;
        buf = p;
    }

    s = (vln_stream_session_t *) log->data;

    p = vln_snprintf(buf, len, ", %sclient: %V, server: %V",
                     s->connection->type == SOCK_DGRAM ? "udp " : "",
                     &s->connection->addr_text,
                     &s->connection->listening->addr_text);
    len -= p - buf;
    buf = p;

    // A handler set on the session adds its own text last, in the space that is left.
    if (s->log_handler) {
        return s->log_handler(log, buf, len);
    }

    return buf;
}
