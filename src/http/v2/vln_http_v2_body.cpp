/*
 * The receiving side of flow control and the request bodies of streams.
 *
 * DATA is charged to the connection and stream receive windows, parked
 * in a per-stream preread buffer until the request asks for its body,
 * then passed through the request-body filters: buffered (the stream
 * window is opened fully at once, so a large upload needs no window
 * update per buffer) or unbuffered (the window only grows as far as the
 * consumer has emptied the buffer).  WINDOW_UPDATE frames enlarge the
 * send windows and wake the streams the output had to stop.
 */
#include "vln_http_v2.h"
#include "vln_event_posted.h"
#include "vln_event_timer.h"


/* the connection window is refilled when it falls below this */
#define VLN_HTTP_V2_WINDOW_REFILL  (VLN_HTTP_V2_MAX_WINDOW / 4)


static vln_int_t vln_http_v2_process_request_body(vln_http_request_t *r,
    u_char *pos, size_t size, vln_uint_t last, vln_uint_t flush);
static vln_int_t vln_http_v2_filter_request_body(vln_http_request_t *r);
static void vln_http_v2_read_client_request_body_handler(
    vln_http_request_t *r);
static vln_int_t vln_http_v2_update_stream_window(vln_http_request_t *r);


// Checks a DATA frame before its data is read: padding, stream id, connection window, then the
// stream and its window. A connection fault ends the connection, while a stream fault terminates
// that stream and skips the payload, so that the parser still finds the next frame header. A frame
// that passes goes on to vln_http_v2_state_read_data().
u_char *
vln_http_v2_state_data(vln_http_v2_connection_t *h2c, u_char *pos,
    u_char *end)
{
    size_t                 size;
    vln_http_v2_node_t    *node;
    vln_http_v2_stream_t  *stream;

    // Keeps the full payload length, since state.length is cut down to the data alone below, while
    // both windows are charged with the padding and its length byte as well.
    size = h2c->state.length;

    if (h2c->state.flags & VLN_HTTP_V2_PADDED_FLAG) {

        if (h2c->state.length == 0) {
            vln_log_error(VLN_LOG_INFO, h2c->connection->log, 0,
                          "client sent padded DATA frame "
                          "with incorrect length: 0");

            return vln_http_v2_connection_error(h2c, VLN_HTTP_V2_SIZE_ERROR);
        }

        if (end - pos == 0) {
            return vln_http_v2_state_save(h2c, pos, end,
                                          vln_http_v2_state_data);
        }

        h2c->state.padding = *pos++;

        // The pad length byte and the padding must both fit in the payload. With size 10 a padding
        // of 9 leaves 10 - (1 + 9) = 0 data bytes and is accepted; a padding of 10 would make the
        // unsigned length wrap below zero.
        if (h2c->state.padding >= size) {
            vln_log_error(VLN_LOG_INFO, h2c->connection->log, 0,
                          "client sent padded DATA frame "
                          "with incorrect length: %uz, padding: %uz",
                          size, h2c->state.padding);

            return vln_http_v2_connection_error(h2c,
                                                VLN_HTTP_V2_PROTOCOL_ERROR);
        }

        h2c->state.length -= 1 + h2c->state.padding;

    } else {
        h2c->state.padding = 0;
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, h2c->connection->log, 0,
                  "http2 DATA frame");

    if (h2c->state.sid == 0) {
        vln_log_error(VLN_LOG_INFO, h2c->connection->log, 0,
                      "client sent DATA frame with incorrect identifier");

        return vln_http_v2_connection_error(h2c, VLN_HTTP_V2_PROTOCOL_ERROR);
    }

    /* the whole payload, padding included, counts against the windows */

    if (size > h2c->recv_window) {
        vln_log_error(VLN_LOG_INFO, h2c->connection->log, 0,
                      "client violated connection flow control: "
                      "received DATA frame length %uz, available window %uz",
                      size, h2c->recv_window);

        return vln_http_v2_connection_error(h2c, VLN_HTTP_V2_FLOW_CTRL_ERROR);
    }

    // Charged before the stream is looked up, because the client also counts DATA for streams that
    // are already gone here. Otherwise the two sides would disagree about the connection window.
    h2c->recv_window -= size;

    if (h2c->recv_window < VLN_HTTP_V2_WINDOW_REFILL) {

        if (vln_http_v2_send_window_update(h2c, 0, VLN_HTTP_V2_MAX_WINDOW
                                                   - h2c->recv_window)
            == VLN_ERROR)
        {
            return vln_http_v2_connection_error(h2c,
                                                VLN_HTTP_V2_INTERNAL_ERROR);
        }

        h2c->recv_window = VLN_HTTP_V2_MAX_WINDOW;
    }

    node = vln_http_v2_get_node_by_id(h2c, h2c->state.sid, 0);

    if (node == NULL || node->stream == NULL) {
        vln_log_debug(VLN_LOG_DEBUG_HTTP, h2c->connection->log, 0,
                      "unknown http2 stream");

        return vln_http_v2_state_skip_padded(h2c, pos, end);
    }

    stream = node->stream;

    if (size > stream->recv_window) {
        vln_log_error(VLN_LOG_INFO, h2c->connection->log, 0,
                      "client violated flow control for stream %ui: "
                      "received DATA frame length %uz, available window %uz",
                      node->id, size, stream->recv_window);

        if (vln_http_v2_terminate_stream(h2c, stream,
                                         VLN_HTTP_V2_FLOW_CTRL_ERROR)
            == VLN_ERROR)
        {
            return vln_http_v2_connection_error(h2c,
                                                VLN_HTTP_V2_INTERNAL_ERROR);
        }

        return vln_http_v2_state_skip_padded(h2c, pos, end);
    }

    stream->recv_window -= size;

    // Set by vln_http_v2_read_request_body() for a buffered body. The stream window is then
    // refilled here by the same rule as the connection window.
    if (stream->no_flow_control
        && stream->recv_window < VLN_HTTP_V2_WINDOW_REFILL)
    {
        if (vln_http_v2_send_window_update(h2c, node->id,
                                           VLN_HTTP_V2_MAX_WINDOW
                                           - stream->recv_window)
            == VLN_ERROR)
        {
            return vln_http_v2_connection_error(h2c,
                                                VLN_HTTP_V2_INTERNAL_ERROR);
        }

        stream->recv_window = VLN_HTTP_V2_MAX_WINDOW;
    }

    if (stream->in_closed) {
        vln_log_error(VLN_LOG_INFO, h2c->connection->log, 0,
                      "client sent DATA frame for half-closed stream %ui",
                      node->id);

        if (vln_http_v2_terminate_stream(h2c, stream,
                                         VLN_HTTP_V2_STREAM_CLOSED)
            == VLN_ERROR)
        {
            return vln_http_v2_connection_error(h2c,
                                                VLN_HTTP_V2_INTERNAL_ERROR);
        }

        return vln_http_v2_state_skip_padded(h2c, pos, end);
    }

    // Remembered across partial reads of the frame. vln_http_v2_update_stream_window() also
    // compares against it to find out whether data of its stream is still on the way.
    h2c->state.stream = stream;

    return vln_http_v2_state_read_data(h2c, pos, end);
}


// Takes the data of a frame as far as it has arrived and may run several times per frame. The
// saved state leads back here rather than to vln_http_v2_state_data(), which would charge the
// windows a second time. Until the request asks for its body the bytes go to stream->preread,
// afterwards to vln_http_v2_process_request_body().
u_char *
vln_http_v2_state_read_data(vln_http_v2_connection_t *h2c, u_char *pos,
    u_char *end)
{
    size_t                 size;
    vln_buf_t             *buf;
    vln_int_t              rc;
    vln_connection_t      *fc;
    vln_http_request_t    *r;
    vln_http_v2_stream_t  *stream;
    vln_http_v2_srv_conf_t  *h2scf;

    stream = h2c->state.stream;

    if (stream == NULL) {
        return vln_http_v2_state_skip_padded(h2c, pos, end);
    }

    r = stream->request;

    // Data that nobody will take is dropped: skip_data is set in this file when a body is given up
    // after a failure or timeout, and a request with neither a length nor the chunked flag has
    // declared no body.
    if (stream->skip_data
        || (r->reading_body && !r->request_body_no_buffering)
        || (r->headers_in.content_length_n < 0 && !r->headers_in.chunked))
    {
        vln_log_debug(VLN_LOG_DEBUG_HTTP, h2c->connection->log, 0,
                      "skipping http2 DATA frame");

        return vln_http_v2_state_skip_padded(h2c, pos, end);
    }

    fc = r->connection;

    size = end - pos;

    // END_STREAM takes effect with the last data byte of the frame. With length 100 and 60 bytes
    // at hand, size is 60 and in_closed stays as it was; the next call takes the other 40 and sets
    // it from the flags.
    if (size >= h2c->state.length) {
        size = h2c->state.length;
        stream->in_closed = h2c->state.flags & VLN_HTTP_V2_END_STREAM_FLAG;
    }

    h2c->payload_bytes += size;

    if (r->request_body) {
        rc = vln_http_v2_process_request_body(r, pos, size,
                                              stream->in_closed, 0);

        // The mark is set before the request is finalized, because neither r nor the stream is
        // touched after that.
        if (rc != VLN_OK && rc != VLN_AGAIN) {
            stream->skip_data = 1;
            vln_http_finalize_request(r, rc);
        }

        vln_http_run_posted_requests(fc);

    } else if (size) {
        buf = stream->preread;

        if (buf == NULL) {
            h2scf = (vln_http_v2_srv_conf_t *)
                        r->srv_conf[vln_http_v2_module.ctx_index];

            buf = vln_create_temp_buf(r->pool, h2scf->preread_size);
            if (buf == NULL) {
                return vln_http_v2_connection_error(h2c,
                                                 VLN_HTTP_V2_INTERNAL_ERROR);
            }

            stream->preread = buf;
        }

        if (size > (size_t) (buf->end - buf->last)) {
            vln_log_error(VLN_LOG_ALERT, h2c->connection->log, 0,
                          "http2 preread buffer overflow");
            return vln_http_v2_connection_error(h2c,
                                                VLN_HTTP_V2_INTERNAL_ERROR);
        }

        buf->last = vln_cpymem(buf->last, pos, size);
    }

    pos += size;
    h2c->state.length -= size;

    if (h2c->state.length) {
        return vln_http_v2_state_save(h2c, pos, end,
                                      vln_http_v2_state_read_data);
    }

    if (h2c->state.padding) {
        return vln_http_v2_state_skip_padded(h2c, pos, end);
    }

    return vln_http_v2_state_complete(h2c, pos, end);
}


// Starts reading the body: asks the filters whether they need buffering, allocates the body
// buffer, moves preread data into it and opens the stream window. Expects r->request_body to be
// set. Returns VLN_AGAIN while the body is incomplete, VLN_OK when it is done or was given up, or
// an error status.
vln_int_t
vln_http_v2_read_request_body(vln_http_request_t *r)
{
    off_t                      len;
    size_t                     size;
    vln_buf_t                 *buf;
    vln_int_t                  rc;
    vln_http_v2_stream_t      *stream;
    vln_http_v2_srv_conf_t    *h2scf;
    vln_http_request_body_t   *rb;
    vln_http_core_loc_conf_t  *clcf;
    vln_http_v2_connection_t  *h2c;

    stream = r->stream;
    rb = r->request_body;

    if (stream->skip_data) {
        r->request_body_no_buffering = 0;
        rb->post_handler(r);
        return VLN_OK;
    }

    // Used as a flag here, not as a byte count: 1 until the end of the stream has been copied,
    // then 0.
    rb->rest = 1;

    /* set rb->filter_need_buffering */

    rc = vln_http_top_request_body_filter(r, NULL);

    if (rc != VLN_OK) {
        stream->skip_data = 1;
        return rc;
    }

    h2scf = (vln_http_v2_srv_conf_t *)
                r->srv_conf[vln_http_v2_module.ctx_index];
    clcf = (vln_http_core_loc_conf_t *)
               r->loc_conf[vln_http_core_module.ctx_index];

    len = r->headers_in.content_length_n;

    // An unknown or large length gets the configured buffer size. A smaller one gets a byte extra:
    // a declared 100 allocates 101, so the whole body fits without filling the buffer, and a
    // declared 0 still gives a buffer that is not empty.
    if (len < 0 || len > (off_t) clcf->client_body_buffer_size) {
        len = clcf->client_body_buffer_size;

    } else {
        len++;
    }

    if (r->request_body_no_buffering || rb->filter_need_buffering) {

        /* data up to the stream's initial window always fits */

        if (len < (off_t) h2scf->preread_size) {
            len = h2scf->preread_size;
        }

        if (len > VLN_HTTP_V2_MAX_WINDOW) {
            len = VLN_HTTP_V2_MAX_WINDOW;
        }
    }

    rb->buf = vln_create_temp_buf(r->pool, (size_t) len);

    if (rb->buf == NULL) {
        stream->skip_data = 1;
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    buf = stream->preread;

    if (stream->in_closed) {
        if (!rb->filter_need_buffering) {
            r->request_body_no_buffering = 0;
        }

        if (buf) {
            rc = vln_http_v2_process_request_body(r, buf->pos,
                                                  buf->last - buf->pos, 1, 0);
            (void) vln_pfree(r->pool, buf->start);

        } else {
            rc = vln_http_v2_process_request_body(r, NULL, 0, 1, 0);
        }

        if (rc != VLN_AGAIN) {
            return rc;
        }

        r->read_event_handler = vln_http_v2_read_client_request_body_handler;
        r->write_event_handler = vln_http_request_empty_handler;

        return VLN_AGAIN;
    }

    if (buf) {
        rc = vln_http_v2_process_request_body(r, buf->pos,
                                              buf->last - buf->pos, 0, 0);

        (void) vln_pfree(r->pool, buf->start);

        if (rc != VLN_OK && rc != VLN_AGAIN) {
            stream->skip_data = 1;
            return rc;
        }
    }

    h2c = stream->connection;

    if (r->request_body_no_buffering || rb->filter_need_buffering) {
        // Preread data has already used up part of the initial window, so adding the difference
        // makes the window equal to the free room in rb->buf. With preread_size 65536, len 131072
        // and 10000 bytes received, recv_window grows from 55536 by 65536 to 121072, which is
        // 131072 - 10000.
        size = (size_t) len - h2scf->preread_size;

    } else {
        // When rb->buf fills up the filters empty it, so its size need not limit the client and
        // the window goes to its maximum.
        stream->no_flow_control = 1;
        size = VLN_HTTP_V2_MAX_WINDOW - stream->recv_window;
    }

    if (size) {
        if (vln_http_v2_send_window_update(h2c, stream->node->id, size)
            == VLN_ERROR)
        {
            stream->skip_data = 1;
            return VLN_HTTP_INTERNAL_SERVER_ERROR;
        }

        if (!h2c->blocked) {
            if (vln_http_v2_send_output_queue(h2c) == VLN_ERROR) {
                stream->skip_data = 1;
                return VLN_HTTP_INTERNAL_SERVER_ERROR;
            }
        }

        stream->recv_window += size;
    }

    // With preread data vln_http_v2_process_request_body() has armed this timer already.
    if (!buf) {
        vln_event_timer_arm(r->connection->read, clcf->client_body_timeout);
    }

    r->read_event_handler = vln_http_v2_read_client_request_body_handler;
    r->write_event_handler = vln_http_request_empty_handler;

    return VLN_AGAIN;
}


// Copies size bytes into rb->buf and finds out whether the body is complete. The frame parser and
// the initial read use flush 0; the read handlers pass no data and flush 1 to push the buffer
// through the filters. Returns VLN_AGAIN while it has to wait, VLN_OK once the end has been saved,
// or an error status.
static vln_int_t
vln_http_v2_process_request_body(vln_http_request_t *r, u_char *pos,
    size_t size, vln_uint_t last, vln_uint_t flush)
{
    size_t                     n;
    vln_int_t                  rc;
    vln_connection_t          *fc;
    vln_http_request_body_t   *rb;
    vln_http_core_loc_conf_t  *clcf;

    fc = r->connection;
    rb = r->request_body;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, fc->log, 0,
                  "http2 process request body");

    // An empty DATA frame without END_STREAM changes nothing; returning early also keeps it from
    // extending the body timeout.
    if (size == 0 && !last && !flush) {
        return VLN_AGAIN;
    }

    // Each round fills the buffer once. With an empty 8-byte buffer and 20 bytes the rounds copy
    // 8, 8 and 4, with the filters emptying the buffer in between; the last round leaves size at 0
    // and ends the loop.
    for ( ;; ) {
        if (rb->buf->last == rb->buf->end && size) {

            if (r->request_body_no_buffering) {

                /* the window never allows more than the buffer holds */

                vln_log_error(VLN_LOG_ALERT, fc->log, 0,
                              "no space in http2 body buffer");

                return VLN_HTTP_INTERNAL_SERVER_ERROR;
            }

            vln_log_debug(VLN_LOG_DEBUG_HTTP, fc->log, 0,
                          "http2 body update chains");

            rc = vln_http_v2_filter_request_body(r);

            if (rc != VLN_OK) {
                return rc;
            }

            // The chain buffers point into rb->buf instead of holding copies, so rewinding it
            // while a filter still keeps one would overwrite unread data.
            if (rb->busy != NULL) {
                vln_log_error(VLN_LOG_ALERT, fc->log, 0,
                              "busy buffers after request body flush");
                return VLN_HTTP_INTERNAL_SERVER_ERROR;
            }

            rb->buf->pos = rb->buf->start;
            rb->buf->last = rb->buf->start;
        }

        n = rb->buf->end - rb->buf->last;

        if (n > size) {
            n = size;
        }

        if (n > 0) {
            rb->buf->last = vln_cpymem(rb->buf->last, pos, n);
        }

        vln_log_debug(VLN_LOG_DEBUG_HTTP, fc->log, 0,
                      "http2 request body recv %uz", n);

        pos += n;
        size -= n;

        // Cleared once the last bytes are in the buffer and not before, or the filter call above
        // would mark the middle of the body as its end.
        if (size == 0 && last) {
            rb->rest = 0;
        }

        if (size == 0) {
            break;
        }
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, fc->log, 0,
                  "http2 request body rest %O", rb->rest);

    if (flush) {
        rc = vln_http_v2_filter_request_body(r);

        if (rc != VLN_OK) {
            return rc;
        }
    }

    // The end has to be both received and saved: with rest at 0 a filter may still hold data back.
    // Calls with flush 1 come from the reading side, so they post no event, or they would keep
    // waking themselves.
    if (rb->rest || !rb->last_saved) {
        clcf = (vln_http_core_loc_conf_t *)
                   r->loc_conf[vln_http_core_module.ctx_index];
        vln_event_timer_arm(fc->read, clcf->client_body_timeout);

        if (!flush) {
            vln_event_post(fc->read, &vln_posted_events);
        }

        return VLN_AGAIN;
    }

    if (fc->read->timer_set) {
        vln_event_timer_disarm(fc->read);
    }

    if (r->request_body_no_buffering) {
        if (!flush) {
            vln_event_post(fc->read, &vln_posted_events);
        }

        return VLN_OK;
    }

    if (r->headers_in.chunked) {
        r->headers_in.content_length_n = rb->received;
    }

    r->read_event_handler = vln_http_block_reading;
    rb->post_handler(r);

    return VLN_OK;
}


// Wraps the unread part of rb->buf in a chain buffer, without copying, and gives it to the body
// filters. Counts the bytes, enforces the size limits and marks the end of the body once. Buffers
// the filters are done with return to rb->free, the others stay on rb->busy.
static vln_int_t
vln_http_v2_filter_request_body(vln_http_request_t *r)
{
    vln_buf_t                 *b, *buf;
    vln_int_t                  rc;
    vln_chain_t               *cl;
    vln_http_request_body_t   *rb;
    vln_http_core_loc_conf_t  *clcf;

    rb = r->request_body;
    buf = rb->buf;

    // There are no new bytes and no end mark to deliver, so the filters are called with an empty
    // chain, which lets them go on with what they still hold.
    if (buf->pos == buf->last && (rb->rest || rb->last_sent)) {
        cl = NULL;
        goto update;
    }

    cl = vln_chain_get_free_buf(r->pool, &rb->free);
    if (cl == NULL) {
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    b = cl->buf;

    vln_memzero(b, sizeof(vln_buf_t));

    if (buf->pos != buf->last) {
        r->request_length += buf->last - buf->pos;
        rb->received += buf->last - buf->pos;

        // A declared length is a strict bound: with 100 declared, the 101st byte gives status 400.
        // Without one client_max_body_size is the bound, and 0 there means no limit.
        if (r->headers_in.content_length_n != -1) {
            if (rb->received > r->headers_in.content_length_n) {
                vln_log_error(VLN_LOG_INFO, r->connection->log, 0,
                              "client intended to send body data "
                              "larger than declared");

                return VLN_HTTP_BAD_REQUEST;
            }

        } else {
            clcf = (vln_http_core_loc_conf_t *)
                       r->loc_conf[vln_http_core_module.ctx_index];

            if (clcf->client_max_body_size
                && rb->received > clcf->client_max_body_size)
            {
                vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                              "client intended to send too large chunked "
                              "body: %O bytes", rb->received);

                return VLN_HTTP_REQUEST_ENTITY_TOO_LARGE;
            }
        }

        b->temporary = 1;
        b->pos = buf->pos;
        b->last = buf->last;
        b->start = b->pos;
        b->end = b->last;

        buf->pos = buf->last;
    }

    // The end mark travels on the buffer of the final bytes, or on an empty one if they went out
    // before. last_sent keeps a later call from sending a second mark.
    if (!rb->rest) {
        if (r->headers_in.content_length_n != -1
            && r->headers_in.content_length_n != rb->received)
        {
            vln_log_error(VLN_LOG_INFO, r->connection->log, 0,
                          "client prematurely closed stream: "
                          "only %O out of %O bytes of request body received",
                          rb->received, r->headers_in.content_length_n);

            return VLN_HTTP_BAD_REQUEST;
        }

        b->last_buf = 1;
        rb->last_sent = 1;
    }

    b->tag = (vln_buf_tag_t) &vln_http_v2_filter_request_body;
    b->flush = r->request_body_no_buffering;

update:

    rc = vln_http_top_request_body_filter(r, cl);

    vln_chain_update_chains(r->pool, &rb->free, &rb->busy, &cl,
                            (vln_buf_tag_t) &vln_http_v2_filter_request_body);

    return rc;
}


// Runs on the read event of the stream. It pushes the buffer through the filters and, for a body
// under window control, gives the client new room. Errors finalize the request here, as there is
// no caller to return them to.
static void
vln_http_v2_read_client_request_body_handler(vln_http_request_t *r)
{
    vln_int_t          rc;
    vln_connection_t  *fc;

    fc = r->connection;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, fc->log, 0,
                  "http2 read client request body handler");

    if (fc->read->timedout) {
        vln_log_error(VLN_LOG_INFO, fc->log, win32::WSAETIMEDOUT,
                      "client timed out");

        fc->timedout = 1;
        r->stream->skip_data = 1;

        vln_http_finalize_request(r, VLN_HTTP_REQUEST_TIME_OUT);
        return;
    }

    if (fc->error) {
        vln_log_error(VLN_LOG_INFO, fc->log, 0,
                      "client prematurely closed stream");

        r->stream->skip_data = 1;

        vln_http_finalize_request(r, VLN_HTTP_CLIENT_CLOSED_REQUEST);
        return;
    }

    rc = vln_http_v2_process_request_body(r, NULL, 0, r->stream->in_closed,
                                          1);

    if (rc != VLN_OK && rc != VLN_AGAIN) {
        r->stream->skip_data = 1;
        vln_http_finalize_request(r, rc);
        return;
    }

    if (rc == VLN_OK) {
        return;
    }

    // Three cases need no update: the window is refilled in vln_http_v2_state_data(), the end of
    // the body has arrived, or a filter still keeps data in the buffer that must not be
    // overwritten.
    if (r->stream->no_flow_control) {
        return;
    }

    if (r->request_body->rest == 0) {
        return;
    }

    if (r->request_body->busy != NULL) {
        return;
    }

    rc = vln_http_v2_update_stream_window(r);

    if (rc != VLN_OK) {
        r->stream->skip_data = 1;
        vln_http_finalize_request(r, rc);
    }
}


/* Opens the stream window as far as the emptied body buffer has room.
 * VLN_OK, or a status (the caller sets skip_data). */
static vln_int_t
vln_http_v2_update_stream_window(vln_http_request_t *r)
{
    size_t                     window;
    vln_buf_t                 *buf;
    vln_http_v2_stream_t      *stream;
    vln_http_v2_connection_t  *h2c;

    stream = r->stream;
    h2c = stream->connection;

    buf = r->request_body->buf;

    buf->pos = buf->start;
    buf->last = buf->start;

    window = buf->end - buf->start;

    // Bytes of a half-read frame are charged to the window but not in the buffer yet, so their
    // room is reserved. With a 65536-byte buffer, 1000 bytes outstanding and recv_window 40000,
    // the target is 64536 and the increment 24536.
    if (h2c->state.stream == stream) {
        window -= h2c->state.length;
    }

    // WINDOW_UPDATE can enlarge a window but not shrink it, and the unsigned difference below
    // would wrap.
    if (window < stream->recv_window) {
        vln_log_error(VLN_LOG_ALERT, r->connection->log, 0,
                      "http2 negative window update");
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    // An increment of 0 is a protocol error in HTTP/2, so no frame is sent.
    if (window == stream->recv_window) {
        return VLN_OK;
    }

    if (vln_http_v2_send_window_update(h2c, stream->node->id,
                                       window - stream->recv_window)
        == VLN_ERROR)
    {
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    stream->recv_window = window;

    if (vln_http_v2_send_output_queue(h2c) == VLN_ERROR) {
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    return VLN_OK;
}


// Does the same work as the read handler for the consumer of an unbuffered body, but returns the
// error status instead of finalizing the request. VLN_OK means a complete body, VLN_AGAIN that the
// caller has to wait.
vln_int_t
vln_http_v2_read_unbuffered_request_body(vln_http_request_t *r)
{
    vln_int_t              rc;
    vln_connection_t      *fc;
    vln_http_v2_stream_t  *stream;

    stream = r->stream;
    fc = r->connection;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, fc->log, 0,
                  "http2 read unbuffered request body");

    if (fc->read->timedout) {
        if (stream->recv_window) {
            stream->skip_data = 1;
            fc->timedout = 1;

            return VLN_HTTP_REQUEST_TIME_OUT;
        }

        /* the client waits for window, it does not stall */
        fc->read->timedout = 0;
    }

    if (fc->error) {
        stream->skip_data = 1;
        return VLN_HTTP_BAD_REQUEST;
    }

    rc = vln_http_v2_process_request_body(r, NULL, 0, r->stream->in_closed,
                                          1);

    if (rc != VLN_OK && rc != VLN_AGAIN) {
        stream->skip_data = 1;
        return rc;
    }

    if (rc == VLN_OK) {
        return VLN_OK;
    }

    if (r->request_body->rest == 0) {
        return VLN_AGAIN;
    }

    if (r->request_body->busy != NULL) {
        return VLN_AGAIN;
    }

    rc = vln_http_v2_update_stream_window(r);

    if (rc != VLN_OK) {
        stream->skip_data = 1;
        return rc;
    }

    return VLN_AGAIN;
}


// Applies a WINDOW_UPDATE to the send window of one stream or, for stream id 0, of the connection,
// and runs the write handlers of streams that were stopped for lack of it. A zero increment ends
// the connection in both cases.
u_char *
vln_http_v2_state_window_update(vln_http_v2_connection_t *h2c, u_char *pos,
    u_char *end)
{
    size_t                 window;
    vln_event_t           *wev;
    vln_queue_t           *q;
    vln_http_v2_node_t    *node;
    vln_http_v2_stream_t  *stream;

    if (h2c->state.length != 4) {
        vln_log_error(VLN_LOG_INFO, h2c->connection->log, 0,
                      "client sent WINDOW_UPDATE frame "
                      "with incorrect length %uz", h2c->state.length);

        return vln_http_v2_connection_error(h2c, VLN_HTTP_V2_SIZE_ERROR);
    }

    if (end - pos < 4) {
        return vln_http_v2_state_save(h2c, pos, end,
                                      vln_http_v2_state_window_update);
    }

    window = vln_http_v2_parse_window(pos);

    pos += 4;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, h2c->connection->log, 0,
                  "http2 WINDOW_UPDATE frame sid:%ui window:%uz",
                  (vln_uint_t) h2c->state.sid, window);

    if (window == 0) {
        vln_log_error(VLN_LOG_INFO, h2c->connection->log, 0,
                      "client sent WINDOW_UPDATE frame "
                      "with incorrect window increment 0");

        return vln_http_v2_connection_error(h2c, VLN_HTTP_V2_PROTOCOL_ERROR);
    }

    if (h2c->state.sid) {
        node = vln_http_v2_get_node_by_id(h2c, h2c->state.sid, 0);

        if (node == NULL || node->stream == NULL) {
            vln_log_debug(VLN_LOG_DEBUG_HTTP, h2c->connection->log, 0,
                          "unknown http2 stream");

            return vln_http_v2_state_complete(h2c, pos, end);
        }

        stream = node->stream;

        // Compared by subtraction so that the sum cannot overflow. The stream window is signed: at
        // -100 the room is 100 more than the maximum.
        if (window > (size_t) (VLN_HTTP_V2_MAX_WINDOW - stream->send_window)) {
            vln_log_error(VLN_LOG_INFO, h2c->connection->log, 0,
                          "client violated flow control for stream %ui: "
                          "received WINDOW_UPDATE frame "
                          "with window increment %uz "
                          "not allowed for window %z",
                          node->id, window, stream->send_window);

            if (vln_http_v2_terminate_stream(h2c, stream,
                                             VLN_HTTP_V2_FLOW_CTRL_ERROR)
                == VLN_ERROR)
            {
                return vln_http_v2_connection_error(h2c,
                                                 VLN_HTTP_V2_INTERNAL_ERROR);
            }

            return vln_http_v2_state_complete(h2c, pos, end);
        }

        stream->send_window += window;

        // Cleared before the handler runs, so that a new stop during that run is not wiped out. A
        // delayed event is marked ready but its handler is not run here.
        if (stream->exhausted) {
            stream->exhausted = 0;

            wev = stream->request->connection->write;

            wev->active = 0;
            wev->ready = 1;

            if (!wev->delayed) {
                wev->handler(wev);
            }
        }

        return vln_http_v2_state_complete(h2c, pos, end);
    }

    if (window > VLN_HTTP_V2_MAX_WINDOW - h2c->send_window) {
        vln_log_error(VLN_LOG_INFO, h2c->connection->log, 0,
                      "client violated connection flow control: "
                      "received WINDOW_UPDATE frame "
                      "with window increment %uz "
                      "not allowed for window %uz",
                      window, h2c->send_window);

        return vln_http_v2_connection_error(h2c, VLN_HTTP_V2_FLOW_CTRL_ERROR);
    }

    h2c->send_window += window;

    // Streams are served in queue order. Each is unlinked and its flag cleared before its handler
    // runs, since the handler may queue it again. If the window is 1000 and the first two streams
    // send 600 and 400, it is 0 and the rest stay queued.
    while (!vln_queue_empty(&h2c->waiting)) {
        q = vln_queue_head(&h2c->waiting);

        vln_queue_remove(q);

        stream = vln_queue_data(q, vln_http_v2_stream_t, queue);

        stream->waiting = 0;

        wev = stream->request->connection->write;

        wev->active = 0;
        wev->ready = 1;

        if (!wev->delayed) {
            wev->handler(wev);

            if (h2c->send_window == 0) {
                break;
            }
        }
    }

    return vln_http_v2_state_complete(h2c, pos, end);
}


// Runs the write handler of a stream in the same way for other callers. It clears neither
// exhausted nor waiting and does not unlink the stream.
void
vln_http_v2_wake_stream(vln_http_v2_stream_t *stream)
{
    vln_event_t  *wev;

    wev = stream->request->connection->write;

    wev->active = 0;
    wev->ready = 1;

    if (!wev->delayed) {
        wev->handler(wev);
    }
}
