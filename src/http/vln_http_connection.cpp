/*
 * Connection start: from an accepted connection to its first request.
 * The connection waits, reusable, for its first bytes; a PROXY protocol
 * header is read first when the address asks for one; an idle
 * connection gives its buffer back, so it holds no buffer memory while
 * nothing is read.
 */
#include "vln_http.h"
#include "vln_http_v2.h"
#include "vln_event_core.h"
#include "vln_event_posted.h"
#include "vln_event_timer.h"


// Takes a new connection to the point where its first request can be parsed. Initialization
// attaches the connection record and log context, picks the first read handler and either runs it
// at once or waits under a timer. The wait handler reads the first bytes, strips a PROXY protocol
// header and hands the connection to HTTP/2 or to the request line reader. Until a request is
// created c->data holds the vln_http_connection_t, afterwards the request. The two buffer helpers
// let the wait handler attach memory just before a read and release it when nothing came.
void
vln_http_init_connection(vln_connection_t *c)
{
    vln_event_t               *rev;
    vln_http_log_ctx_t        *ctx;
    vln_http_connection_t     *hc;
    vln_http_core_srv_conf_t  *cscf;

    hc = (vln_http_connection_t *) vln_pcalloc(c->pool,
                                               sizeof(vln_http_connection_t));
    if (hc == NULL) {
        vln_http_close_connection(c);
        return;
    }

    c->data = hc;

    hc->addr_conf = vln_http_find_addr_conf(c);
    if (hc->addr_conf == NULL) {
        vln_http_close_connection(c);
        return;
    }

    // The address's default server supplies the settings, such as timeouts and buffer size, as no
    // request has named a server yet.
    hc->conf_ctx = hc->addr_conf->default_server->ctx;

    ctx = (vln_http_log_ctx_t *) vln_palloc(c->pool,
                                            sizeof(vln_http_log_ctx_t));
    if (ctx == NULL) {
        vln_http_close_connection(c);
        return;
    }

    // The memory is not zeroed, so the request pointers are set to null here, before the log
    // handler can be given this context.
    ctx->connection = c;
    ctx->request = NULL;
    ctx->current_request = NULL;

    c->log->connection = c->number;
    c->log->handler = vln_http_log_error;
    c->log->data = ctx;
    c->log->action = "waiting for request";

    c->log_error = VLN_ERROR_INFO;

    rev = c->read;
    rev->handler = vln_http_wait_request_handler;
    c->write->handler = vln_http_empty_handler;

    // TLS replaces the read handler, while the PROXY protocol sets just a flag and the log action,
    // leaving its header to whichever handler runs first.
    if (hc->addr_conf->ssl) {
        hc->ssl = 1;
        c->log->action = "SSL handshaking";
        rev->handler = vln_http_ssl_handshake;
    }

    if (hc->addr_conf->proxy_protocol) {
        hc->proxy_protocol = 1;
        c->log->action = "reading PROXY protocol";
    }

    // Bytes may have arrived along with the accept. The handler may close the connection, so
    // nothing here touches c after the call.
    if (rev->ready) {
        rev->handler(rev);
        return;
    }

    cscf = (vln_http_core_srv_conf_t *)
               hc->conf_ctx->srv_conf[vln_http_core_module.ctx_index];

    vln_event_timer_arm(rev, cscf->client_header_timeout);
    vln_reusable_connection(c, 1);

    if (vln_handle_read_event(rev, 0) != VLN_OK) {
        vln_http_close_connection(c);
        return;
    }
}


// Covers three states: no buffer yet, a buffer whose memory was given back, and one that still has
// memory. The last is left untouched, unread bytes included, and size is then ignored.
vln_int_t
vln_http_connection_buffer(vln_connection_t *c, size_t size)
{
    vln_buf_t  *b;

    b = c->buffer;

    if (b == NULL) {
        b = vln_create_temp_buf(c->pool, size);
        if (b == NULL) {
            return VLN_ERROR;
        }

        c->buffer = b;
        return VLN_OK;
    }

    if (b->start == NULL) {
        b->start = (u_char *) vln_palloc(c->pool, size);
        if (b->start == NULL) {
            return VLN_ERROR;
        }

        b->pos = b->start;
        b->last = b->start;
        b->end = b->last + size;
    }

    return VLN_OK;
}


void
vln_http_connection_buffer_free(vln_connection_t *c)
{
    vln_buf_t  *b;

    b = c->buffer;

    // Memory goes back only when no unread bytes remain. If vln_pfree does not return VLN_OK the
    // pointers stay as they are, and the next read uses the same memory.
    if (b && b->start && b->pos == b->last) {
        if (vln_pfree(c->pool, b->start) == VLN_OK) {
            /* a null start marks a buffer without memory */
            b->start = NULL;
            b->pos = NULL;
            b->last = NULL;
            b->end = NULL;
        }
    }
}


void
vln_http_wait_request_handler(vln_event_t *rev)
{
    u_char                    *p;
    size_t                     size;
    ssize_t                    n;
    vln_buf_t                 *b;
    vln_connection_t          *c;
    vln_http_connection_t     *hc;
    vln_http_core_srv_conf_t  *cscf;

    c = (vln_connection_t *) rev->data;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, c->log, 0, "http wait request handler");

    // A timeout or a requested close is handled before any buffer is attached or byte read.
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

    hc = (vln_http_connection_t *) c->data;
    cscf = (vln_http_core_srv_conf_t *)
               hc->conf_ctx->srv_conf[vln_http_core_module.ctx_index];

    size = cscf->client_header_buffer_size;

    if (vln_http_connection_buffer(c, size) != VLN_OK) {
        vln_http_close_connection(c);
        return;
    }

    b = c->buffer;

    // Reads behind the bytes already held, so the start of an HTTP/2 preface kept from an earlier
    // call is continued and not overwritten.
    n = c->recv(c, b->last, b->end - b->last);

    if (n == VLN_AGAIN) {

        // Armed only when not yet running, so repeated wakeups without data do not extend the
        // client's time. This also covers the case where initialization called the handler
        // directly and set no timer.
        if (!rev->timer_set) {
            vln_event_timer_arm(rev, cscf->client_header_timeout);
            vln_reusable_connection(c, 1);
        }

        if (vln_handle_read_event(rev, 0) != VLN_OK) {
            vln_http_close_connection(c);
            return;
        }

        vln_http_connection_buffer_free(c);

        return;
    }

    if (n == VLN_ERROR) {
        vln_http_close_connection(c);
        return;
    }

    if (n == 0) {
        vln_log_error(VLN_LOG_INFO, c->log, 0, "client closed connection");
        vln_http_close_connection(c);
        return;
    }

    b->last += n;

    if (hc->proxy_protocol) {
        // Cleared first, because this handler can run again for the same connection and must not
        // look for a second header.
        hc->proxy_protocol = 0;

        p = vln_proxy_protocol_read(c, b->pos, b->last);

        if (p == NULL) {
            vln_http_close_connection(c);
            return;
        }

        b->pos = p;

        // The header used up all that was read. Rewinding gives the request the whole buffer:
        // after a 40-byte header in 1024 bytes, 1024 are free again instead of 984. The posted
        // event then brings the handler back to read on.
        if (b->pos == b->last) {
            c->log->action = "waiting for request";
            b->pos = b->start;
            b->last = b->start;
            vln_event_post(rev, &vln_posted_events);
            return;
        }
    }

    if (!hc->ssl && vln_http_v2_enabled(hc)) {
        // Compares no more than what has arrived. After "PRI" the size is 3 and the match is
        // partial, so the bytes stay in the buffer; "GET" differs at its first byte and falls
        // through to the request line with nothing consumed.
        size = vln_min(sizeof(VLN_HTTP_V2_PREFACE) - 1,
                       (size_t) (b->last - b->pos));

        if (vln_memcmp(b->pos, VLN_HTTP_V2_PREFACE, size) == 0) {

            if (size == sizeof(VLN_HTTP_V2_PREFACE) - 1) {
                vln_http_v2_init(rev);
                return;
            }

            /* a part of the preface: wait for the rest */
            vln_event_post(rev, &vln_posted_events);
            return;
        }
    }

    c->log->action = "reading client request line";

    // The connection stops being idle here, so it must no longer be offered for reuse while a
    // request is in progress.
    vln_reusable_connection(c, 0);

    c->data = vln_http_create_request(c);
    if (c->data == NULL) {
        // The failed creation left null in c->data; the connection record is put back before
        // closing.
        c->data = hc;
        vln_http_close_connection(c);
        return;
    }

    // Later read events go to the request line reader. It is also called directly, since the first
    // bytes are already in the buffer and the client may send no more.
    rev->handler = vln_http_wait_request_line;
    vln_http_wait_request_line(rev);
}


// Stands in as the write handler while there is nothing to send, so a write event has no effect
// beyond a debug line.
void
vln_http_empty_handler(vln_event_t *ev)
{
    vln_log_debug(VLN_LOG_DEBUG_HTTP, ev->log, 0, "http empty handler");
}


// The same for handlers that take a request instead of an event.
void
vln_http_request_empty_handler(vln_http_request_t *r)
{
    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "http request empty handler");
}
