/*
 * TLS to upstream servers: the server name, a client certificate named
 * with variables, ALPN, the peer's saved session, the handshake with its
 * timer and the check of the peer's certificate.
 */
#include "vln_http_upstream_internal.h"


static vln_int_t vln_http_upstream_ssl_name(vln_http_request_t *r,
    vln_http_upstream_t *u, vln_connection_t *c);
static vln_int_t vln_http_upstream_ssl_certificate(vln_http_request_t *r,
    vln_http_upstream_t *u, vln_connection_t *c);
static void vln_http_upstream_ssl_handshake_handler(vln_connection_t *c);
static void vln_http_upstream_ssl_handshake(vln_http_request_t *r,
    vln_http_upstream_t *u, vln_connection_t *c);
static void vln_http_upstream_ssl_save_session(vln_connection_t *c);


// Prepares the connected socket for TLS and starts the handshake. The name, certificate, ALPN list
// and saved session must be set before vln_ssl_handshake(), which uses them. A failed connect
// moves on to another server, while a failed local step ends the request with an internal error,
// since another server would not cure it.
void
vln_http_upstream_ssl_init_connection(vln_http_request_t *r,
    vln_http_upstream_t *u, vln_connection_t *c)
{
    vln_int_t                  rc;
    vln_http_core_loc_conf_t  *clcf;

    if (vln_http_upstream_test_connect(c) != VLN_OK) {
        vln_http_upstream_next(r, u, VLN_HTTP_UPSTREAM_FT_ERROR);
        return;
    }

    if (vln_ssl_create_connection(u->conf->ssl, c, VLN_SSL_BUFFER
                                                   |VLN_SSL_CLIENT)
        != VLN_OK)
    {
        vln_http_upstream_finalize_request(r, u,
                                           VLN_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    // Verification needs the name even with SNI off: the certificate is later compared with
    // u->ssl_name.
    if (u->conf->ssl_server_name || u->conf->ssl_verify) {
        if (vln_http_upstream_ssl_name(r, u, c) != VLN_OK) {
            vln_http_upstream_finalize_request(r, u,
                                            VLN_HTTP_INTERNAL_SERVER_ERROR);
            return;
        }
    }

    // Only a pair with variables in the certificate or the key is evaluated per request; a pair
    // without them is skipped here.
    if (u->conf->ssl_certificate
        && u->conf->ssl_certificate->value.len
        && (u->conf->ssl_certificate->lengths
            || u->conf->ssl_certificate_key->lengths))
    {
        if (vln_http_upstream_ssl_certificate(r, u, c) != VLN_OK) {
            vln_http_upstream_finalize_request(r, u,
                                            VLN_HTTP_INTERNAL_SERVER_ERROR);
            return;
        }
    }

    if (u->ssl_alpn.len) {
        // Unlike most OpenSSL calls, this one returns 0 on success.
        if (SSL_set_alpn_protos(c->ssl->connection, u->ssl_alpn.data,
                                (unsigned int) u->ssl_alpn.len)
            != 0)
        {
            vln_ssl_error(VLN_LOG_ERR, r->connection->log, 0,
                          "SSL_set_alpn_protos() failed");
            vln_http_upstream_finalize_request(r, u,
                                            VLN_HTTP_INTERNAL_SERVER_ERROR);
            return;
        }
    }

    if (u->conf->ssl_session_reuse) {
        // Set before the handshake, since sessions can arrive during it or, with TLS 1.3, after
        // it.
        c->ssl->save_session = vln_http_upstream_ssl_save_session;

        if (u->peer.set_session(&u->peer, u->peer.data) != VLN_OK) {
            vln_http_upstream_finalize_request(r, u,
                                            VLN_HTTP_INTERNAL_SERVER_ERROR);
            return;
        }

        /* an abbreviated handshake is short: no waiting for Nagle */

        clcf = (vln_http_core_loc_conf_t *)
                   r->loc_conf[vln_http_core_module.ctx_index];

        if (clcf->tcp_nodelay && vln_tcp_nodelay(c) != VLN_OK) {
            vln_http_upstream_finalize_request(r, u,
                                            VLN_HTTP_INTERNAL_SERVER_ERROR);
            return;
        }
    }

    r->connection->log->action = (char *) "SSL handshaking to upstream";

    rc = vln_ssl_handshake(c);

    if (rc == VLN_AGAIN) {

        // A write timer that is already running keeps its deadline; connect_timeout is armed only
        // when there is none.
        if (!c->write->timer_set) {
            vln_event_timer_arm(c->write, u->conf->connect_timeout);
        }

        c->ssl->handler = vln_http_upstream_ssl_handshake_handler;
        return;
    }

    // Reached when the handshake ended at once, whether it succeeded or failed; the called
    // function tells the two apart.
    vln_http_upstream_ssl_handshake(r, u, c);
}


// Resumes after a handshake that had to wait. It enters with the upstream connection in c and
// switches to the client's before going on, because the next step may end the request and r must
// not be read after it, while the posted requests still have to run.
static void
vln_http_upstream_ssl_handshake_handler(vln_connection_t *c)
{
    vln_http_log_ctx_t   *ctx;
    vln_http_request_t   *r;
    vln_http_upstream_t  *u;

    r = (vln_http_request_t *) c->data;
    u = r->upstream;
    c = r->connection;

    ctx = (vln_http_log_ctx_t *) c->log->data;
    ctx->current_request = r;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, c->log, 0,
                  "http upstream ssl handshake: \"%V?%V\"",
                  &r->uri, &r->args);

    vln_http_upstream_ssl_handshake(r, u, u->peer.connection);

    vln_http_run_posted_requests(c);
}


static void
vln_http_upstream_ssl_save_session(vln_connection_t *c)
{
    vln_http_log_ctx_t   *ctx;
    vln_http_request_t   *r;
    vln_http_upstream_t  *u;

    // An idle connection is left out before c->data is taken for a request, which the code below
    // relies on.
    if (c->idle) {
        return;
    }

    r = (vln_http_request_t *) c->data;
    u = r->upstream;

    ctx = (vln_http_log_ctx_t *) r->connection->log->data;
    ctx->current_request = r;

    u->peer.save_session(&u->peer, u->peer.data);
}


// Both the immediate and the delayed handshake end here. A failed handshake or a rejected
// certificate passes the request to the next server; otherwise the request is sent. No request
// bytes leave before the checks have passed.
static void
vln_http_upstream_ssl_handshake(vln_http_request_t *r, vln_http_upstream_t *u,
    vln_connection_t *c)
{
    long  rc;

    // The timer and a handshake failure both lead here, and the write event's timedout flag
    // decides which reason is reported.
    if (!c->ssl->handshaked) {
        vln_http_upstream_next(r, u, c->write->timedout
                                     ? VLN_HTTP_UPSTREAM_FT_TIMEOUT
                                     : VLN_HTTP_UPSTREAM_FT_ERROR);
        return;
    }

    if (u->conf->ssl_verify) {
        // This covers the certificate chain only. Whether the certificate belongs to the wanted
        // host is a separate question, answered by vln_ssl_check_host() below.
        rc = SSL_get_verify_result(c->ssl->connection);

        if (rc != X509_V_OK) {
            vln_log_error(VLN_LOG_ERR, c->log, 0,
                          "upstream SSL certificate verify error: (%l:%s)",
                          (int) rc, X509_verify_cert_error_string(rc));
            vln_http_upstream_next(r, u, VLN_HTTP_UPSTREAM_FT_ERROR);
            return;
        }

        if (vln_ssl_check_host(c, &u->ssl_name) != VLN_OK) {
            vln_log_error(VLN_LOG_ERR, c->log, 0,
                          "upstream SSL certificate does not match \"%V\"",
                          &u->ssl_name);
            vln_http_upstream_next(r, u, VLN_HTTP_UPSTREAM_FT_ERROR);
            return;
        }
    }

    // sendfile would put file data on the socket unencrypted, so it is turned off for the
    // connection and the output chain unless the SSL layer supports it.
    if (!c->ssl->sendfile) {
        c->sendfile = 0;
        u->output.sendfile = 0;
    }

    // From here on, events of this connection belong to the ordinary upstream processing instead
    // of the handshake.
    c->write->handler = vln_http_upstream_handler;
    c->read->handler = vln_http_upstream_handler;

    vln_http_upstream_send_request(r, u, 1);
}


// Yields the configured name, or u->ssl_name when none is set, without its port. The port is cut
// by shortening len only, so the result still points into the source string and need not end in a
// NUL. An empty name is returned as it is with VLN_OK.
vln_int_t
vln_http_upstream_ssl_peer_name(vln_http_request_t *r, vln_http_upstream_t *u,
    vln_str_t *name)
{
    u_char  *p, *last;

    if (u->conf->ssl_name) {
        if (vln_http_complex_value(r, u->conf->ssl_name, name) != VLN_OK) {
            return VLN_ERROR;
        }

    } else {
        *name = u->ssl_name;
    }

    if (name->len == 0) {
        return VLN_OK;
    }

    last = name->data + name->len;

    p = name->data;

    // The colons inside a bracketed IPv6 address are no port separators, so the search starts at
    // the closing bracket: "[::1]:8443" becomes "[::1]". Without a closing bracket it starts at
    // the beginning again.
    if (*p == '[') {
        p = vln_strlchr(p, last, ']');

        if (p == NULL) {
            p = name->data;
        }
    }

    p = vln_strlchr(p, last, ':');

    if (p != NULL) {
        // For "example.com:443" the colon is at offset 11, which becomes the length.
        name->len = p - name->data;
    }

    return VLN_OK;
}


/*
 * The name for SNI and the certificate check: the setting's value, else
 * the group's (or resolved) host; a port is cut off.  SNI goes only for
 * a name that is no IPv4 or bracketed IPv6 literal.  VLN_OK or
 * VLN_ERROR.
 */
static vln_int_t
vln_http_upstream_ssl_name(vln_http_request_t *r, vln_http_upstream_t *u,
    vln_connection_t *c)
{
    u_char     *p;
    vln_str_t   name;

    if (vln_http_upstream_ssl_peer_name(r, u, &name) != VLN_OK) {
        return VLN_ERROR;
    }

    if (name.len == 0) {
        return VLN_OK;
    }

    if (u->conf->ssl_server_name
        && name.len
        && name.data[0] != '['
        && vln_inet_addr(name.data, name.len) == INADDR_NONE)
    {
        // OpenSSL wants a C string, and a name cut before its port is followed by ':' instead of a
        // NUL, so a terminated copy is made.
        p = (u_char *) vln_pnalloc(r->pool, name.len + 1);
        if (p == NULL) {
            return VLN_ERROR;
        }

        (void) vln_cpystrn(p, name.data, name.len + 1);

        name.data = p;

        vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                      "upstream SSL server name: \"%s\"", name.data);

        if (SSL_set_tlsext_host_name(c->ssl->connection, (char *) name.data)
            == 0)
        {
            vln_ssl_error(VLN_LOG_ERR, r->connection->log, 0,
                          "SSL_set_tlsext_host_name(\"%s\") failed",
                          name.data);
            return VLN_ERROR;
        }
    }

    // Stored with SNI off as well, since the certificate check after the handshake reads it from
    // here.
    u->ssl_name = name;

    return VLN_OK;
}


// Evaluates the certificate and key settings for this request and loads the pair into the
// connection, so that requests sharing one SSL context can present different certificates.
static vln_int_t
vln_http_upstream_ssl_certificate(vln_http_request_t *r,
    vln_http_upstream_t *u, vln_connection_t *c)
{
    vln_str_t  cert, key;

    if (vln_http_complex_value(r, u->conf->ssl_certificate, &cert)
        != VLN_OK)
    {
        return VLN_ERROR;
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, c->log, 0,
                  "http upstream ssl cert: \"%s\"", cert.data);

    // An empty value means no client certificate for this request: the handshake goes on without
    // one, and the key is not evaluated.
    if (cert.len == 0 || *cert.data == '\0') {
        return VLN_OK;
    }

    if (vln_http_complex_value(r, u->conf->ssl_certificate_key, &key)
        != VLN_OK)
    {
        return VLN_ERROR;
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, c->log, 0,
                  "http upstream ssl key: \"%s\"", key.data);

    if (vln_ssl_connection_certificate(c, r->pool, &cert, &key,
                                       u->conf->ssl_certificate_cache,
                                       u->conf->ssl_passwords)
        != VLN_OK)
    {
        return VLN_ERROR;
    }

    return VLN_OK;
}
