/*
 * After the main request: keepalive (with the next pipelined request
 * started from the bytes already read), lingering close, and the close
 * of requests and connections.
 */
#include "vln_http.h"
#include "vln_http_v2.h"
#include "vln_event_core.h"
#include "vln_event_posted.h"
#include "vln_event_timer.h"
#include "vln_process_cycle.h"
#include "vln_event_openssl.h"


// Ends a request and then either reuses its connection or closes it. For keepalive the request is
// freed, c->data goes back from the request to the vln_http_connection_t, and the next request
// starts from bytes already read or once the read event brings some. A lingering close stops
// sending, then reads and discards input until the client closes or the time is up. Requests are
// counted by reference, and the last vln_http_close_request frees the request before its
// connection. Handlers rely on what c->data points to, so it must change together with them.
#define VLN_HTTP_LINGERING_BUFFER_SIZE  4096

static void vln_http_keepalive_handler(vln_event_t *rev);
static void vln_http_lingering_close_handler(vln_event_t *rev);


/* Keeps the large buffer of a pipelined request and frees the rest. */
static vln_int_t
vln_http_keep_pipelined_buffer(vln_http_request_t *r)
{
    vln_buf_t              *b;
    vln_chain_t            *cl, *ln;
    vln_http_connection_t  *hc;

    hc = r->http_connection;
    b = r->header_in;

    for (cl = hc->busy; cl; /* void */) {
        ln = cl;
        // The next link is read first, because the current one is freed or relinked below.
        cl = cl->next;

        // This link is dropped while its buffer stays; a fresh link after the loop makes b the one
        // busy buffer.
        if (ln->buf == b) {
            vln_free_chain(r->connection->pool, ln);
            continue;
        }

        // Marked empty and moved to hc->free. The memory stays with the connection until
        // vln_http_keepalive_release gives it back.
        ln->buf->pos = ln->buf->start;
        ln->buf->last = ln->buf->start;

        ln->next = hc->free;
        hc->free = ln;
    }

    cl = vln_alloc_chain_link(r->connection->pool);
    if (cl == NULL) {
        return VLN_ERROR;
    }

    cl->buf = b;
    cl->next = NULL;

    hc->busy = cl;
    hc->nbusy = 1;

    return VLN_OK;
}


/* An idle connection gives back what it can: the memory of its empty
 * buffer and of every large header buffer. */
static void
vln_http_keepalive_release(vln_connection_t *c)
{
    vln_buf_t              *b;
    vln_chain_t            *cl, *ln;
    vln_http_connection_t  *hc;

    // The caller must have put the vln_http_connection_t back into c->data; while a request runs,
    // c->data is the request.
    hc = (vln_http_connection_t *) c->data;
    b = c->buffer;

    // A null start means that the buffer's memory has been given back already.
    if (b->start) {
        b->pos = b->start;
        b->last = b->start;
        vln_http_connection_buffer_free(c);
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, c->log, 0, "hc free: %p", hc->free);

    for (cl = hc->free; cl; /* void */) {
        ln = cl;
        (void) vln_pfree(c->pool, ln->buf->start);
        // The buffer record outlives its memory, so the pointer is cleared to keep it from being
        // used or freed again.
        ln->buf->start = NULL;
        cl = cl->next;
        vln_free_chain(c->pool, ln);
    }

    hc->free = NULL;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, c->log, 0, "hc busy: %p %i",
                  hc->busy, hc->nbusy);

    for (cl = hc->busy; cl; /* void */) {
        ln = cl;
        (void) vln_pfree(c->pool, ln->buf->start);
        ln->buf->start = NULL;
        cl = cl->next;
        vln_free_chain(c->pool, ln);
    }

    hc->busy = NULL;
    hc->nbusy = 0;

    if (c->ssl) {
        vln_ssl_free_buffer(c);
    }
}


// Everything needed later (c, clcf, hc and b) is read from r up front, since vln_http_free_request
// destroys its pool. b stays valid after that because the buffer belongs to the connection. Unread
// bytes in it start the next request; without any the connection goes idle under a timer.
void
vln_http_set_keepalive(vln_http_request_t *r)
{
    vln_buf_t                 *b;
    vln_event_t               *rev, *wev;
    vln_connection_t          *c;
    vln_http_connection_t     *hc;
    vln_http_core_loc_conf_t  *clcf;

    c = r->connection;
    rev = c->read;

    clcf = (vln_http_core_loc_conf_t *)
               r->loc_conf[vln_http_core_module.ctx_index];

    vln_log_debug(VLN_LOG_DEBUG_HTTP, c->log, 0, "set http keepalive handler");

    c->log->action = "closing request";

    hc = r->http_connection;
    b = r->header_in;

    // Must come before the request is freed, as it works from r. Bytes left in c->buffer need no
    // move, since that buffer stays with the connection.
    if (b->pos < b->last && b != c->buffer) {
        /* the pipelined request lies in a large header buffer */
        if (vln_http_keep_pipelined_buffer(r) != VLN_OK) {
            vln_http_close_request(r, 0);
            return;
        }
    }

    r->keepalive = 0;

    vln_http_free_request(r, 0);

    // From here on r is gone. Errors below therefore close the connection directly and not through
    // vln_http_close_request.
    c->data = hc;

    if (vln_handle_read_event(rev, 0) != VLN_OK) {
        vln_http_close_connection(c);
        return;
    }

    wev = c->write;
    // The old write handler worked on the freed request, so a late write event must not reach it.
    wev->handler = vln_http_empty_handler;

    // If one read brought 300 bytes and the first request took 180, pos stands at 180 and last at
    // 300, so 120 bytes of the next request are waiting.
    if (b->pos < b->last) {

        vln_log_debug(VLN_LOG_DEBUG_HTTP, c->log, 0, "pipelined request");

        c->log->action = "reading client pipelined request line";

        r = vln_http_create_request(c);
        if (r == NULL) {
            vln_http_close_connection(c);
            return;
        }

        r->pipeline = 1;

        c->data = r;

        // vln_http_free_request has set c->destroyed for the old request, and it tests c->sent to
        // learn whether a response went out. Both must start at 0 for the new one.
        c->sent = 0;
        c->destroyed = 0;
        c->pipeline = 1;

        if (rev->timer_set) {
            vln_event_timer_disarm(rev);
        }

        rev->handler = vln_http_wait_request_line;
        // Posted and not called, so that a row of pipelined requests does not nest one call inside
        // another.
        vln_event_post(rev, &vln_posted_events);
        return;
    }

    // b may be one of the large buffers whose memory is freed here, so it must not be read after
    // this call.
    vln_http_keepalive_release(c);

    rev->handler = vln_http_keepalive_handler;

    /* a level-triggered method would report the writable socket on
     * every pass */
    if (wev->active && (vln_event_flags & VLN_USE_LEVEL_EVENT)) {
        if (vln_del_event(wev, VLN_WRITE_EVENT, 0) != VLN_OK) {
            vln_http_close_connection(c);
            return;
        }
    }

    c->log->action = "keepalive";

    if (clcf->tcp_nodelay && vln_tcp_nodelay(c) != VLN_OK) {
        vln_http_close_connection(c);
        return;
    }

    c->idle = 0;

    // Without a minimum the connection can be reclaimed at once, and hc->keepalive = 0 makes the
    // first expiry close it.
    if (clcf->keepalive_min_timeout == 0) {
        c->idle = 1;
        vln_reusable_connection(c, 1);
        hc->keepalive = 0;
        vln_event_timer_arm(rev, clcf->keepalive_timeout);

    } else {
        // Splits the wait in two. A timeout of 75000 with a minimum of 10000 arms 10000 now and
        // leaves 65000 in hc->keepalive for the second part. A minimum of 75000 or more leaves 0,
        // so the whole wait is one part and its expiry closes the connection.
        hc->keepalive = clcf->keepalive_min_timeout < clcf->keepalive_timeout
                        ? clcf->keepalive_timeout - clcf->keepalive_min_timeout
                        : 0;
        vln_event_timer_arm(rev, clcf->keepalive_timeout - hc->keepalive);
    }

    // Input may have come already without a further event to report it, so the handler is posted
    // to try a read.
    if (rev->ready) {
        vln_event_post(rev, &vln_posted_events);
    }
}


// Called when the wait expires, when the connection is to be reclaimed, or when the client sends
// or closes. The flags are tested in that order before anything is read. c->data is the
// vln_http_connection_t until a new request takes its place.
static void
vln_http_keepalive_handler(vln_event_t *rev)
{
    size_t                     size;
    ssize_t                    n;
    vln_buf_t                 *b;
    vln_connection_t          *c;
    vln_http_connection_t     *hc;
    vln_http_core_srv_conf_t  *cscf;

    c = (vln_connection_t *) rev->data;
    hc = (vln_http_connection_t *) c->data;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, c->log, 0, "http keepalive handler");

    if (rev->timedout) {
        if (vln_terminate || vln_exiting || hc->keepalive == 0) {
            vln_http_close_connection(c);
            return;
        }

        /* the first part, in which it could not be reclaimed, is over */
        c->idle = 1;
        vln_reusable_connection(c, 1);
        vln_event_timer_arm(rev, hc->keepalive);
        // Zeroed after the timer has taken its value, so that the next expiry closes the
        // connection.
        hc->keepalive = 0;
        // Left set, it would make the next read event look like another expiry.
        rev->timedout = 0;
        return;
    }

    if (c->close) {
        vln_http_close_connection(c);
        return;
    }

    b = c->buffer;

    cscf = (vln_http_core_srv_conf_t *)
               hc->conf_ctx->srv_conf[vln_http_core_module.ctx_index];
    size = cscf->client_header_buffer_size;

    // The buffer's memory was given back when the connection went idle, so it must be there again
    // before recv.
    if (vln_http_connection_buffer(c, size) != VLN_OK) {
        vln_http_close_connection(c);
        return;
    }

    // A client's reset of an idle connection is ordinary, so it is ignored for this one read and
    // the level is restored right after.
    c->log_error = VLN_ERROR_IGNORE_ECONNRESET;
    // Cleared so that the message for n == 0 does not report an older error.
    vln_set_socket_errno(0);

    n = c->recv(c, b->last, b->end - b->last);
    c->log_error = VLN_ERROR_INFO;

    if (n == VLN_AGAIN) {
        if (vln_handle_read_event(rev, 0) != VLN_OK) {
            vln_http_close_connection(c);
            return;
        }

        // Nothing came after all: the connection goes on waiting without a buffer, and its timer
        // keeps running.
        vln_http_connection_buffer_free(c);

        return;
    }

    if (n == VLN_ERROR) {
        vln_http_close_connection(c);
        return;
    }

    // The close message is written without the log handler, which is put back once there are bytes
    // to work on.
    c->log->handler = NULL;

    if (n == 0) {
        vln_log_error(VLN_LOG_INFO, c->log, vln_socket_errno,
                      "client %V closed keepalive connection", &c->addr_text);
        vln_http_close_connection(c);
        return;
    }

    b->last += n;

    c->log->handler = vln_http_log_error;
    c->log->action = "reading client request line";

    // Taken off the reusable connections before a request exists, so that it is not reclaimed in
    // the middle of one.
    c->idle = 0;
    vln_reusable_connection(c, 0);

    c->data = vln_http_create_request(c);
    if (c->data == NULL) {
        // The null result has overwritten c->data, so the connection record is put back before
        // closing.
        c->data = hc;
        vln_http_close_connection(c);
        return;
    }

    c->sent = 0;
    c->destroyed = 0;

    if (rev->timer_set) {
        vln_event_timer_disarm(rev);
    }

    rev->handler = vln_http_wait_request_line;
    // The first bytes are in the buffer already, so the request line is read at once, without
    // waiting for another event.
    vln_http_wait_request_line(rev);
}


// Closing a socket with unread input can reset it, and the client may then lose the end of the
// response; this keeps reading for a while instead. With TLS the function may return and be called
// again as the connection's handler, so the steps before the shutdown must bear repeating.
void
vln_http_set_lingering_close(vln_connection_t *c)
{
    vln_int_t                  rc;
    vln_event_t               *rev, *wev;
    vln_http_request_t        *r;
    vln_http_core_loc_conf_t  *clcf;

    r = (vln_http_request_t *) c->data;

    clcf = (vln_http_core_loc_conf_t *)
               r->loc_conf[vln_http_core_module.ctx_index];

    // Set once, so that a second call does not extend the deadline. A setting of 30000 ms gives
    // the current second plus 30.
    if (r->lingering_time == 0) {
        r->lingering_time = vln_time()
                            + (vln_time_sec_t) (clcf->lingering_time / 1000);
    }

    if (c->ssl) {
        /* the TLS object stays for the close that follows lingering */
        c->ssl->shutdown_without_free = 1;

        rc = vln_ssl_shutdown(c);

        if (rc == VLN_ERROR) {
            vln_http_close_request(r, 0);
            return;
        }

        if (rc == VLN_AGAIN) {
            c->ssl->handler = vln_http_set_lingering_close;
            return;
        }
    }

    rev = c->read;
    rev->handler = vln_http_lingering_close_handler;

    if (vln_handle_read_event(rev, 0) != VLN_OK) {
        vln_http_close_request(r, 0);
        return;
    }

    wev = c->write;
    wev->handler = vln_http_empty_handler;

    if (wev->active && (vln_event_flags & VLN_USE_LEVEL_EVENT)) {
        if (vln_del_event(wev, VLN_WRITE_EVENT, 0) != VLN_OK) {
            vln_http_close_request(r, 0);
            return;
        }
    }

    // Comes after the TLS shutdown, which may still have to write. The client now sees the end of
    // the response while its own data can still be read.
    if (vln_shutdown_socket(c->fd, VLN_WRITE_SHUTDOWN) == -1) {
        (void) vln_connection_error(c, vln_socket_errno,
                                    vln_shutdown_socket_n " failed");
        vln_http_close_request(r, 0);
        return;
    }

    // Cleared first, so that the handler finding c->close set knows it as a new request to reclaim
    // the connection.
    c->close = 0;
    vln_reusable_connection(c, 1);

    vln_event_timer_arm(rev, clcf->lingering_timeout);

    if (rev->ready) {
        vln_http_lingering_close_handler(rev);
    }
}


// Two limits apply: lingering_timeout for the wait between reads, and the deadline in
// r->lingering_time for all of them together.
static void
vln_http_lingering_close_handler(vln_event_t *rev)
{
    ssize_t                    n;
    vln_msec_t                 timer;
    vln_time_sec_t             left;
    vln_connection_t          *c;
    vln_http_request_t        *r;
    vln_http_core_loc_conf_t  *clcf;
    u_char                     buffer[VLN_HTTP_LINGERING_BUFFER_SIZE];

    c = (vln_connection_t *) rev->data;
    r = (vln_http_request_t *) c->data;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, c->log, 0,
                  "http lingering close handler");

    if (rev->timedout || c->close) {
        vln_http_close_request(r, 0);
        return;
    }

    left = r->lingering_time - vln_time();
    if (left <= 0) {
        vln_http_close_request(r, 0);
        return;
    }

    do {
        n = c->recv(c, buffer, VLN_HTTP_LINGERING_BUFFER_SIZE);

        vln_log_debug(VLN_LOG_DEBUG_HTTP, c->log, 0, "lingering read: %z", n);

        if (n == VLN_AGAIN) {
            break;
        }

        if (n == VLN_ERROR || n == 0) {
            vln_http_close_request(r, 0);
            return;
        }

    } while (rev->ready);

    if (vln_handle_read_event(rev, 0) != VLN_OK) {
        vln_http_close_request(r, 0);
        return;
    }

    clcf = (vln_http_core_loc_conf_t *)
               r->loc_conf[vln_http_core_module.ctx_index];

    // left is at least 1 here. With a lingering_timeout of 5000, 12 seconds left are cut to 5000
    // and 3 seconds left arm 3000, so the timer does not run past the deadline.
    timer = (vln_msec_t) left * 1000;

    if (timer > clcf->lingering_timeout) {
        timer = clcf->lingering_timeout;
    }

    vln_event_timer_arm(rev, timer);
}


// Gives back one reference, whichever subrequest it is called on, as the count lives on the main
// request. A positive rc may become the logged status.
void
vln_http_close_request(vln_http_request_t *r, vln_int_t rc)
{
    vln_connection_t  *c;

    r = r->main;
    c = r->connection;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, c->log, 0,
                  "http request count:%d blk:%d",
                  (int) r->count, (int) r->blocked);

    if (r->count == 0) {
        /* freed already: a second free would destroy its pool again */
        vln_log_error(VLN_LOG_ALERT, c->log, 0, "http request count is zero");
        return;
    }

    r->count--;

    // blocked holds the request as well: even with the count at 0 it is not freed while blocked is
    // set.
    if (r->count || r->blocked) {
        return;
    }

    if (r->stream) {
        /* the stream's connection lives on */
        vln_http_v2_close_stream(r->stream, rc);
        return;
    }

    // The request goes first, because freeing it still uses the connection, its socket and its
    // log.
    vln_http_free_request(r, rc);
    vln_http_close_connection(c);
}


// The order matters: cleanups and log handlers need the request whole, so its pool is destroyed
// last.
void
vln_http_free_request(vln_http_request_t *r, vln_int_t rc)
{
    vln_log_t                  *log;
    vln_pool_t                 *pool;
    vln_uint_t                  i;
    vln_http_handler_t         *log_handler;
    vln_http_cleanup_t         *cln;
    vln_http_log_ctx_t         *ctx;
    vln_http_core_loc_conf_t   *clcf;
    vln_http_core_main_conf_t  *cmcf;
    win32::LINGER               linger;

    log = r->connection->log;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, log, 0, "http close request");

    if (r->pool == NULL) {
        vln_log_error(VLN_LOG_ALERT, log, 0, "http request already closed");
        return;
    }

    cln = r->cleanup;
    // The list is taken off the request before any handler runs, so a cleanup cannot be run twice
    // through r.
    r->cleanup = NULL;

    while (cln) {
        if (cln->handler) {
            cln->handler(cln->data);
        }

        cln = cln->next;
    }

    if (r->stat_reading) {
        (void) vln_atomic_fetch_add(vln_stat_reading, -1);
    }

    if (r->stat_writing) {
        (void) vln_atomic_fetch_add(vln_stat_writing, -1);
    }

    // Once bytes have gone out, the log keeps the status the client was sent. An rc of 408
    // replaces a status of 200 when sent is 0, but not after part of the response has left.
    if (rc > 0 && (r->headers_out.status == 0 || r->connection->sent == 0)) {
        r->headers_out.status = rc;
    }

    if (!r->logged) {
        log->action = "logging request";

        cmcf = (vln_http_core_main_conf_t *)
                   r->main_conf[vln_http_core_module.ctx_index];

        log_handler = (vln_http_handler_t *)
                          cmcf->phases[VLN_HTTP_LOG_PHASE].handlers.elts;

        for (i = 0; i < cmcf->phases[VLN_HTTP_LOG_PHASE].handlers.nelts; i++) {
            log_handler[i](r);
        }
    }

    log->action = "closing request";

    clcf = (vln_http_core_loc_conf_t *)
               r->loc_conf[vln_http_core_module.ctx_index];

    if (r->connection->timedout && clcf->reset_timedout_connection) {
        /* a close after a zero linger time resets the connection */
        linger.l_onoff = 1;
        linger.l_linger = 0;

        if (win32::setsockopt(r->connection->fd, SOL_SOCKET,
                              SO_LINGER, (const char *) &linger,
                              sizeof(win32::LINGER))
            == -1)
        {
            vln_log_error(VLN_LOG_ALERT, log, vln_socket_errno,
                          "setsockopt(SO_LINGER) failed");
        }
    }

    ctx = (vln_http_log_ctx_t *) log->data;
    // The log belongs to the connection and outlives the request, so it must not keep a pointer to
    // it.
    ctx->request = NULL;

    r->request_line.len = 0;

    r->connection->destroyed = 1;

    pool = r->pool;
    // Cleared before the pool is destroyed: r is not touched afterwards, and a null pool marks the
    // request as closed.
    r->pool = NULL;

    vln_destroy_pool(pool);
}


// May run twice for one connection: when the TLS shutdown has to wait, it returns and is called
// again as the handler.
void
vln_http_close_connection(vln_connection_t *c)
{
    vln_pool_t  *pool;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, c->log, 0,
                  "close http connection: %d", (int) c->fd);

    if (c->ssl) {
        if (vln_ssl_shutdown(c) == VLN_AGAIN) {
            c->ssl->handler = vln_http_close_connection;
            return;
        }
    }

    // Placed after the TLS part, so that a close that had to wait is counted once.
    vln_event_active_add(-1);

    c->destroyed = 1;

    // Read before vln_close_connection, after which c is no longer used.
    pool = c->pool;

    vln_close_connection(c);

    vln_destroy_pool(pool);
}
