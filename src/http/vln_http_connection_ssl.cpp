/*
 * Connection start on TLS addresses: the first byte tells a TLS hello
 * from plain HTTP (peeked, so the bytes stay for whoever reads them),
 * then the handshake runs on the default server's context; the
 * server-name callback may move the connection to another server's.
 */
#include "vln_http.h"
#include "vln_http_v2.h"
#include "vln_event_core.h"
#include "vln_event_posted.h"
#include "vln_event_timer.h"
#include "modules/vln_http_ssl_module.h"


/* room for the largest PROXY protocol header and the byte behind it */
#define VLN_HTTP_SSL_PEEK  4097


static void vln_http_ssl_handshake_handler(vln_connection_t *c);


static vln_http_core_srv_conf_t *
vln_http_ssl_default_cscf(vln_http_connection_t *hc)
{
    return (vln_http_core_srv_conf_t *)
               hc->conf_ctx->srv_conf[vln_http_core_module.ctx_index];
}


/* Waits for more bytes before the handshake: bounded by the default
 * server's client_header_timeout, reclaimable while nothing came. */
static void
vln_http_ssl_wait(vln_connection_t *c, vln_event_t *rev)
{
    vln_http_connection_t  *hc;

    hc = (vln_http_connection_t *) c->data;

    if (!rev->timer_set) {
        vln_event_timer_arm(rev,
            vln_http_ssl_default_cscf(hc)->client_header_timeout);
        vln_reusable_connection(c, 1);
    }

    if (vln_handle_read_event(rev, 0) != VLN_OK) {
        vln_http_close_connection(c);
    }
}


/* Reads a PROXY protocol header out of the peeked bytes buf[0..n) and
 * consumes exactly its bytes.  The length of the header, or 0 when the
 * connection was closed or nothing lies behind the header yet (the read
 * event is posted again). */
static size_t
vln_http_ssl_proxy_protocol(vln_connection_t *c, u_char *buf, size_t n)
{
    u_char  *p;
    size_t   size;

    p = vln_proxy_protocol_read(c, buf, buf + n);

    if (p == NULL) {
        vln_http_close_connection(c);
        return 0;
    }

    size = p - buf;

    /* the same bytes again, for real this time */
    if (c->recv(c, buf, size) != (ssize_t) size) {
        vln_http_close_connection(c);
        return 0;
    }

    c->log->action = "SSL handshaking";

    if (n == size) {
        vln_event_post(c->read, &vln_posted_events);
        return 0;
    }

    return size;
}


void
vln_http_ssl_handshake(vln_event_t *rev)
{
    u_char                     *p, buf[VLN_HTTP_SSL_PEEK];
    size_t                      size;
    ssize_t                     n;
    vln_err_t                   err;
    vln_int_t                   rc;
    vln_connection_t           *c;
    vln_http_connection_t      *hc;
    vln_http_ssl_srv_conf_t    *sscf;
    vln_http_core_loc_conf_t   *clcf;
    vln_http_core_srv_conf_t   *cscf;

    c = (vln_connection_t *) rev->data;
    hc = (vln_http_connection_t *) c->data;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, rev->log, 0, "http check ssl handshake");

    if (rev->timedout) {
        vln_log_error(VLN_LOG_INFO, c->log, win32::WSAETIMEDOUT,
                      "client timed out");
        vln_http_close_connection(c);
        return;
    }

    if (c->close) {
        vln_http_close_connection(c);
        return;
    }

    size = hc->proxy_protocol ? sizeof(buf) : 1;

    n = win32::recv(c->fd, (char *) buf, (int) size, MSG_PEEK);

    err = vln_socket_errno;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, rev->log, 0, "http recv(): %z", n);

    if (n == -1) {
        if (err == win32::WSAEWOULDBLOCK) {
            rev->ready = 0;
            vln_http_ssl_wait(c, rev);
            return;
        }

        (void) vln_connection_error(c, err, "recv() failed");
        vln_http_close_connection(c);
        return;
    }

    p = buf;

    if (hc->proxy_protocol) {
        hc->proxy_protocol = 0;

        size = vln_http_ssl_proxy_protocol(c, buf, (size_t) n);

        if (size == 0) {
            return;
        }

        p = buf + size;
    }

    if (n == 0) {
        vln_log_error(VLN_LOG_INFO, c->log, 0, "client closed connection");
        vln_http_close_connection(c);
        return;
    }

    if (!(p[0] & 0x80) && p[0] != 0x16) {
        vln_log_debug(VLN_LOG_DEBUG_HTTP, rev->log, 0, "plain http");

        c->log->action = "waiting for request";

        rev->handler = vln_http_wait_request_handler;
        vln_http_wait_request_handler(rev);
        return;
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, rev->log, 0,
                  "https ssl handshake: 0x%02xd", (uint32_t) p[0]);

    clcf = (vln_http_core_loc_conf_t *)
               hc->conf_ctx->loc_conf[vln_http_core_module.ctx_index];

    if (clcf->tcp_nodelay && vln_tcp_nodelay(c) != VLN_OK) {
        vln_http_close_connection(c);
        return;
    }

    sscf = vln_http_ssl_srv_conf(hc->conf_ctx->srv_conf);

    if (vln_ssl_create_connection(&sscf->ssl, c, VLN_SSL_BUFFER) != VLN_OK) {
        vln_http_close_connection(c);
        return;
    }

    vln_reusable_connection(c, 0);

    rc = vln_ssl_handshake(c);

    if (rc == VLN_AGAIN) {

        if (!rev->timer_set) {
            cscf = vln_http_ssl_default_cscf(hc);
            vln_event_timer_arm(rev, cscf->client_header_timeout);
        }

        c->ssl->handler = vln_http_ssl_handshake_handler;
        return;
    }

    vln_http_ssl_handshake_handler(c);
}


static void
vln_http_ssl_handshake_handler(vln_connection_t *c)
{
    if (!c->ssl->handshaked) {
        if (c->read->timedout) {
            vln_log_error(VLN_LOG_INFO, c->log, win32::WSAETIMEDOUT,
                          "client timed out");
        }

        vln_http_close_connection(c);
        return;
    }

    c->ssl->no_wait_shutdown = 1;

    if (vln_http_v2_enabled((vln_http_connection_t *) c->data)) {
        const unsigned char  *data;
        unsigned int          len;

        SSL_get0_alpn_selected(c->ssl->connection, &data, &len);

        if (len == 2 && data[0] == 'h' && data[1] == '2') {
            vln_http_v2_init(c->read);
            return;
        }
    }

    c->log->action = "waiting for request";

    c->read->handler = vln_http_wait_request_handler;
    c->write->handler = vln_http_empty_handler;

    vln_reusable_connection(c, 1);

    vln_http_wait_request_handler(c->read);
}
