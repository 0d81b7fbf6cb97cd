/*
 * Reading a request body for a content handler: the bytes that came with
 * the header first, "100 Continue" when asked for, then reads under
 * client_body_timeout into one buffer that the request-body filters
 * decode and keep (in memory or in the temporary file).
 */
#include "vln_http.h"
#include "vln_http_v2.h"
#include "vln_http_request_body.h"
#include "vln_event_core.h"
#include "vln_event_timer.h"


// Moves a request body from the connection through the request-body filters and gives control to
// the post handler. The entry point sets up r->request_body, filters the bytes already in
// header_in, then picks a buffer and starts the read loop. When the loop must wait it arms the
// read event and returns VLN_AGAIN, and the event handler enters it again; rb->rest and rb->buf
// carry the progress between calls. In unbuffered mode the post handler runs early and the rest is
// read by later calls of vln_http_read_unbuffered_request_body.
static void vln_http_read_client_request_body_handler(vln_http_request_t *r);
static vln_int_t vln_http_do_read_client_request_body(vln_http_request_t *r);


/* The size of the buffer reads go into: a body that fits within 1.25
 * buffer sizes gets a buffer of its own size, so it stays in memory. */
static size_t
vln_http_request_body_buffer_size(vln_http_request_t *r, size_t preread)
{
    size_t                     size;
    vln_http_core_loc_conf_t  *clcf;

    clcf = (vln_http_core_loc_conf_t *)
               r->loc_conf[vln_http_core_module.ctx_index];

    // With a configured size of 16384 the limit is 20480: a rest of 20479 gets a buffer of 20479,
    // while 20480 gets one of 16384 that is filled more than once.
    size = clcf->client_body_buffer_size;
    size += size >> 2;

    if (r->headers_in.chunked || r->request_body->rest >= (vln_off_t) size) {
        return clcf->client_body_buffer_size;
    }

    size = (size_t) r->request_body->rest;

    // A single buffer needs room for the preread bytes too: a rest of 1000 with 200 preread asks
    // for 1200.
    if (r->request_body_in_single_buf) {
        size += preread;
    }

    // The rest can be 0 here when the filters have not saved the last piece yet; the buffer is
    // then one byte, not zero.
    return size ? size : 1;
}


/* The preread bytes in header_in go through the filters; a body whose
 * rest fits behind them is read into header_in itself. */
static vln_int_t
vln_http_request_body_preread(vln_http_request_t *r, size_t preread,
    vln_uint_t *reading)
{
    vln_int_t                 rc;
    vln_buf_t                *b;
    vln_chain_t               out;
    vln_http_request_body_t  *rb;

    rb = r->request_body;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "http client request body preread %uz", preread);

    out.buf = r->header_in;
    out.next = NULL;

    rc = vln_http_request_body_filter(r, &out);

    if (rc != VLN_OK) {
        return rc;
    }

    // Only what the filters took is counted: 300 bytes preread with 40 left in header_in add 260.
    r->request_length += preread - (r->header_in->last - r->header_in->pos);

    // With 400 bytes free behind the data, a rest of 500 returns here and the caller allocates a
    // buffer, while a rest of 300 goes on.
    if (r->headers_in.chunked || rb->rest <= 0
        || rb->rest > (vln_off_t) (r->header_in->end - r->header_in->last))
    {
        return VLN_OK;
    }

    b = vln_calloc_buf(r->pool);
    if (b == NULL) {
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    // A second record over the same memory. Its start is the current position, not the start of
    // header_in, so a rewind in the flush cannot overwrite the header.
    b->temporary = 1;
    b->start = r->header_in->pos;
    b->pos = r->header_in->pos;
    b->last = r->header_in->last;
    b->end = r->header_in->end;

    // The flag tells the caller that the read loop has run, which VLN_OK alone would not show.
    rb->buf = b;
    *reading = 1;

    // Set before the loop runs, because the loop puts vln_http_block_reading in place once the
    // body is complete.
    r->read_event_handler = vln_http_read_client_request_body_handler;
    r->write_event_handler = vln_http_request_empty_handler;

    return vln_http_do_read_client_request_body(r);
}


vln_int_t
vln_http_read_client_request_body(vln_http_request_t *r,
    vln_http_event_handler_t post_handler)
{
    size_t                    preread;
    vln_int_t                 rc;
    vln_uint_t                reading;
    vln_http_request_body_t  *rb;

    // This reference covers the read and the post handler. It is given back below only when a
    // status of VLN_HTTP_SPECIAL_RESPONSE or above is returned.
    r->main->count++;

    // Nothing is read for a subrequest, or when the body was already read or is being discarded.
    if (r != r->main || r->request_body || r->discard_body) {
        r->request_body_no_buffering = 0;
        post_handler(r);
        return VLN_OK;
    }

    // Comes before any read, since a client that sent Expect may hold the body back until it is
    // answered.
    if (vln_http_test_expect(r) != VLN_OK) {
        rc = VLN_HTTP_INTERNAL_SERVER_ERROR;
        goto done;
    }

    rb = (vln_http_request_body_t *)
             vln_pcalloc(r->pool, sizeof(vln_http_request_body_t));
    if (rb == NULL) {
        rc = VLN_HTTP_INTERNAL_SERVER_ERROR;
        goto done;
    }

    // -1 means that no filter has set the rest yet; a value still negative after the filter call
    // is reported as an error below.
    rb->rest = -1;
    rb->post_handler = post_handler;

    r->request_body = rb;

    if (r->stream) {
        rc = vln_http_v2_read_request_body(r);
        goto done;
    }

    // An HTTP/1.x request with neither a length nor chunked coding has no body.
    if (r->headers_in.content_length_n < 0 && !r->headers_in.chunked) {
        r->request_body_no_buffering = 0;
        post_handler(r);
        return VLN_OK;
    }

    preread = r->header_in->last - r->header_in->pos;

    if (preread) {
        reading = 0;
        rc = vln_http_request_body_preread(r, preread, &reading);

        if (rc != VLN_OK || reading) {
            goto done;
        }

    } else {
        // The call without data still lets the filters set rb->rest, which the checks below depend
        // on.
        rc = vln_http_request_body_filter(r, NULL);

        if (rc != VLN_OK) {
            goto done;
        }
    }

    // Both are needed: a rest of 0 says no more bytes are due, last_saved that the filters have
    // kept the final piece.
    if (rb->rest == 0 && rb->last_saved) {
        r->request_body_no_buffering = 0;
        post_handler(r);
        return VLN_OK;
    }

    if (rb->rest < 0) {
        vln_log_error(VLN_LOG_ALERT, r->connection->log, 0,
                      "negative request body rest");
        rc = VLN_HTTP_INTERNAL_SERVER_ERROR;
        goto done;
    }

    rb->buf = vln_create_temp_buf(r->pool,
                                  vln_http_request_body_buffer_size(r,
                                                                    preread));
    if (rb->buf == NULL) {
        rc = VLN_HTTP_INTERNAL_SERVER_ERROR;
        goto done;
    }

    r->read_event_handler = vln_http_read_client_request_body_handler;
    r->write_event_handler = vln_http_request_empty_handler;

    rc = vln_http_do_read_client_request_body(r);

done:

    // The read loop does not call the post handler in unbuffered mode, so it is called here,
    // whether the body is complete or still arriving.
    if (r->request_body_no_buffering && (rc == VLN_OK || rc == VLN_AGAIN)) {
        if (rc == VLN_OK) {
            r->request_body_no_buffering = 0;

        } else {
            /* the post handler pulls the rest itself */
            r->reading_body = 1;
        }

        r->read_event_handler = vln_http_block_reading;
        post_handler(r);
    }

    if (rc >= VLN_HTTP_SPECIAL_RESPONSE) {
        r->main->count--;
    }

    return rc;
}


vln_int_t
vln_http_read_unbuffered_request_body(vln_http_request_t *r)
{
    vln_int_t  rc;

    if (r->stream) {
        rc = vln_http_v2_read_unbuffered_request_body(r);

        if (rc == VLN_OK) {
            r->reading_body = 0;
        }

        return rc;
    }

    // The status is returned, not finalised here, because the caller drives this read.
    if (r->connection->read->timedout) {
        r->connection->timedout = 1;
        return VLN_HTTP_REQUEST_TIME_OUT;
    }

    rc = vln_http_do_read_client_request_body(r);

    if (rc == VLN_OK) {
        r->reading_body = 0;
    }

    return rc;
}


static void
vln_http_read_client_request_body_handler(vln_http_request_t *r)
{
    vln_int_t  rc;

    if (r->connection->read->timedout) {
        r->connection->timedout = 1;
        vln_http_finalize_request(r, VLN_HTTP_REQUEST_TIME_OUT);
        return;
    }

    rc = vln_http_do_read_client_request_body(r);

    // VLN_OK and VLN_AGAIN need nothing more: either the post handler has had control, after which
    // r must not be touched, or the read event is armed.
    if (rc >= VLN_HTTP_SPECIAL_RESPONSE) {
        vln_http_finalize_request(r, rc);
    }
}


/* Waits for more of the body: the timer and the read event.  VLN_AGAIN,
 * or 500 when the event cannot be armed. */
static vln_int_t
vln_http_request_body_wait(vln_http_request_t *r, vln_uint_t timer)
{
    vln_connection_t          *c;
    vln_http_core_loc_conf_t  *clcf;

    c = r->connection;

    // The timer measures the client. Without it, as when an unbuffered reader still holds the
    // data, a timer left from an earlier wait is removed.
    if (timer) {
        clcf = (vln_http_core_loc_conf_t *)
                   r->loc_conf[vln_http_core_module.ctx_index];
        vln_event_timer_arm(c->read, clcf->client_body_timeout);

    } else if (c->read->timer_set) {
        vln_event_timer_disarm(c->read);
    }

    if (vln_handle_read_event(c->read, 0) != VLN_OK) {
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    return VLN_AGAIN;
}


/*
 * The read buffer is full: what the filters still hold must have gone
 * on before it can be reused.  VLN_OK with the buffer empty, VLN_AGAIN
 * while a reader or filter still holds it, or a status.
 */
static vln_int_t
vln_http_request_body_flush(vln_http_request_t *r)
{
    vln_int_t                 rc;
    vln_http_request_body_t  *rb;

    rb = r->request_body;

    rc = vln_http_request_body_filter(r, NULL);

    if (rc != VLN_OK) {
        return rc;
    }

    // Busy buffers still point to data not yet consumed, so rewinding now would let the next read
    // overwrite it.
    if (rb->busy != NULL) {
        if (r->request_body_no_buffering) {
            return vln_http_request_body_wait(r, 0);
        }

        if (rb->filter_need_buffering) {
            return vln_http_request_body_wait(r, 1);
        }

        vln_log_error(VLN_LOG_ALERT, r->connection->log, 0,
                      "busy buffers after request body flush");
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    rb->buf->pos = rb->buf->start;
    rb->buf->last = rb->buf->start;

    return VLN_OK;
}


static vln_int_t
vln_http_do_read_client_request_body(vln_http_request_t *r)
{
    off_t                     rest;
    size_t                    size;
    ssize_t                   n;
    vln_int_t                 rc;
    vln_uint_t                flush;
    vln_chain_t               out;
    vln_connection_t         *c;
    vln_http_request_body_t  *rb;

    c = r->connection;
    rb = r->request_body;
    // Stays 1 until the filters have been called in this run, so an entry that receives nothing
    // still gives them one call to move held data on.
    flush = 1;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, c->log, 0,
                  "http read client request body");

    for ( ;; ) {
        for ( ;; ) {
            if (rb->rest == 0) {
                break;
            }

            if (rb->buf->last == rb->buf->end) {
                rc = vln_http_request_body_flush(r);

                if (rc != VLN_OK) {
                    return rc;
                }

                flush = 0;
            }

            size = rb->buf->end - rb->buf->last;
            // Bytes in the buffer not yet taken by the filters are part of the rest: with a rest
            // of 1000 and 200 of them, at most 800 are read.
            rest = rb->rest - (rb->buf->last - rb->buf->pos);

            if ((off_t) size > rest) {
                size = (size_t) rest;
            }

            if (size == 0) {
                break;
            }

            n = c->recv(c, rb->buf->last, size);

            vln_log_debug(VLN_LOG_DEBUG_HTTP, c->log, 0,
                          "http client request body recv %z", n);

            if (n == VLN_AGAIN) {
                break;
            }

            if (n == 0) {
                vln_log_error(VLN_LOG_INFO, c->log, 0,
                              "client prematurely closed connection");
            }

            if (n == 0 || n == VLN_ERROR) {
                c->error = 1;
                return VLN_HTTP_BAD_REQUEST;
            }

            rb->buf->last += n;
            r->request_length += n;
            flush = 0;

            // The chain link is on the stack and valid only during this call.
            out.buf = rb->buf;
            out.next = NULL;

            rc = vln_http_request_body_filter(r, &out);

            if (rc != VLN_OK) {
                return rc;
            }

            // A full buffer goes round again to be flushed; a short read leaves to check whether
            // the socket is still ready.
            if (rb->rest == 0 || rb->buf->last < rb->buf->end) {
                break;
            }
        }

        vln_log_debug(VLN_LOG_DEBUG_HTTP, c->log, 0,
                      "http client request body rest %O", rb->rest);

        if (flush) {
            rc = vln_http_request_body_filter(r, NULL);

            if (rc != VLN_OK) {
                return rc;
            }
        }

        if (rb->rest == 0 && rb->last_saved) {
            break;
        }

        // With a rest of 0 the wait is for the filters, so even a ready socket must not restart
        // the loop, which would spin.
        if (!c->read->ready || rb->rest == 0) {
            return vln_http_request_body_wait(r, 1);
        }
    }

    if (vln_http_request_body_save_pipelined(r, rb->buf) != VLN_OK) {
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    // The body timeout must not fire while the post handler works.
    if (c->read->timer_set) {
        vln_event_timer_disarm(c->read);
    }

    if (!r->request_body_no_buffering) {
        // Set before the post handler, which may finish the request or install a handler of its
        // own.
        r->read_event_handler = vln_http_block_reading;
        rb->post_handler(r);
    }

    return VLN_OK;
}
