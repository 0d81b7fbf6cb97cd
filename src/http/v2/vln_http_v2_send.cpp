/*
 * The body of a stream's response as DATA frames: the stream
 * connection's chain sender cuts the chain to the windows and the frame
 * size, never copying a body byte (frames refer to the response's
 * buffers, whole or through shadows for parts), and the completion
 * handlers give the progress back to the producer as frames go out.
 */
#include "vln_http_v2.h"
#include "vln_event_posted.h"
#include "vln_event_timer.h"
#include "vln_http_internal_redirect.h"


// Turns a response body into DATA frames and takes the buffers back once they are written.
// vln_http_v2_filter_init installs vln_http_v2_send_chain on the stream's connection; that
// function frames the chain, charges both windows, queues the frames and flushes them through
// vln_http_v2_filter_send. The output queue then calls each frame's handler, which recycles the
// links and wakes the producer. stream->queued counts the stream's frames in the queue and must
// change together with it. A stream without window is either exhausted, for its own window, or
// waiting, for that of the connection. The cleanup withdraws frames not yet started when the
// request ends.
static vln_int_t vln_http_v2_headers_frame_handler(
    vln_http_v2_connection_t *h2c, vln_http_v2_out_frame_t *frame);
static vln_int_t vln_http_v2_data_frame_handler(
    vln_http_v2_connection_t *h2c, vln_http_v2_out_frame_t *frame);
static void vln_http_v2_filter_cleanup(void *data);


void
vln_http_v2_set_headers_frame_handler(vln_http_v2_out_frame_t *frame)
{
    frame->handler = vln_http_v2_headers_frame_handler;
}


// Describes size bytes at offset by a copy of the buffer's descriptor. The tag identifies the copy
// and shadow leads back to the original, whose positions the DATA handler advances. Flags such as
// last_buf are copied too, so a caller that takes a piece short of the end must clear them.
static vln_chain_t *
vln_http_v2_filter_get_shadow(vln_http_v2_stream_t *stream, vln_buf_t *buf,
    off_t offset, off_t size)
{
    vln_buf_t    *chunk;
    vln_chain_t  *cl;

    cl = vln_chain_get_free_buf(stream->request->pool, &stream->free_bufs);
    if (cl == NULL) {
        return NULL;
    }

    chunk = cl->buf;

    vln_memcpy(chunk, buf, sizeof(vln_buf_t));

    chunk->tag = (vln_buf_tag_t) &vln_http_v2_filter_get_shadow;
    chunk->shadow = buf;

    // A buffer may be in memory and in a file at once, so both ranges are cut alike.
    if (vln_buf_in_memory(chunk)) {
        chunk->pos += offset;
        chunk->last = chunk->pos + size;
    }

    if (chunk->in_file) {
        chunk->file_pos += offset;
        chunk->file_last = chunk->file_pos + size;
    }

    return cl;
}


// Puts a header link before the links first to last. len must be the sum of their sizes, and
// last_buf of the final buffer must already be settled, because END_STREAM and frame->fin are read
// from it.
static vln_http_v2_out_frame_t *
vln_http_v2_filter_get_data_frame(vln_http_v2_stream_t *stream, size_t len,
    vln_chain_t *first, vln_chain_t *last)
{
    u_char                     flags;
    vln_buf_t                 *buf;
    vln_chain_t               *cl;
    vln_http_v2_out_frame_t   *frame;
    vln_http_v2_connection_t  *h2c;

    frame = stream->free_frames;
    h2c = stream->connection;

    if (frame) {
        stream->free_frames = frame->next;

    } else if (h2c->frames < VLN_HTTP_V2_MAX_FRAMES) {
        frame = (vln_http_v2_out_frame_t *)
                    vln_palloc(stream->request->pool,
                               sizeof(vln_http_v2_out_frame_t));
        if (frame == NULL) {
            return NULL;
        }

        stream->frames++;
        h2c->frames++;

    } else {
        vln_log_error(VLN_LOG_INFO, h2c->connection->log, 0,
                      "http2 flood detected");

        h2c->connection->error = 1;
        return NULL;
    }

    flags = last->buf->last_buf ? VLN_HTTP_V2_END_STREAM_FLAG : 0;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, stream->request->connection->log, 0,
                  "http2:%ui create DATA frame %p: len:%uz flags:%ui",
                  stream->node->id, frame, len, (vln_uint_t) flags);

    cl = vln_chain_get_free_buf(stream->request->pool,
                                &stream->free_frame_headers);
    if (cl == NULL) {
        return NULL;
    }

    buf = cl->buf;

    // A null start means a link never used for a header; recycled ones keep their nine bytes and
    // the tag, by which the handlers tell header links from body links.
    if (buf->start == NULL) {
        buf->start = (u_char *) vln_palloc(stream->request->pool,
                                           VLN_HTTP_V2_FRAME_HEADER_SIZE);
        if (buf->start == NULL) {
            return NULL;
        }

        buf->end = buf->start + VLN_HTTP_V2_FRAME_HEADER_SIZE;
        buf->last = buf->end;

        buf->tag = (vln_buf_tag_t) &vln_http_v2_module;
        buf->memory = 1;
    }

    buf->pos = buf->start;
    buf->last = buf->pos;

    buf->last = vln_http_v2_write_len_and_type(buf->last, (uint32_t) len,
                                               VLN_HTTP_V2_DATA_FRAME);
    *buf->last++ = flags;

    buf->last = vln_http_v2_write_sid(buf->last, (uint32_t) stream->node->id);

    cl->next = first;
    first = cl;

    last->buf->flush = 1;

    frame->first = first;
    frame->last = last;
    frame->handler = vln_http_v2_data_frame_handler;
    frame->stream = stream;
    frame->length = len;
    frame->blocked = 0;
    frame->fin = last->buf->last_buf;

    return frame;
}


/* Whether the windows let the stream send now; a spent connection window
 * puts the stream in the waiting queue. */
static bool
vln_http_v2_flow_control(vln_http_v2_connection_t *h2c,
    vln_http_v2_stream_t *stream)
{
    vln_log_debug(VLN_LOG_DEBUG_HTTP, h2c->connection->log, 0,
                  "http2:%ui windows: conn:%uz stream:%z",
                  stream->node->id, h2c->send_window, stream->send_window);

    // The stream window is signed and can fall below zero when the client lowers its initial
    // window size. The connection window is not affected by that setting, so a test for zero is
    // enough there.
    if (stream->send_window <= 0) {
        stream->exhausted = 1;
        return false;
    }

    if (h2c->send_window == 0) {
        vln_http_v2_waiting_queue(h2c, stream);
        return false;
    }

    return true;
}


// Flushes the queue of the whole connection but answers for this stream alone: VLN_AGAIN while any
// of its frames are queued, VLN_OK otherwise.
vln_int_t
vln_http_v2_filter_send(vln_connection_t *fc, vln_http_v2_stream_t *stream)
{
    if (stream->queued == 0 && !stream->connection->connection->buffered) {
        fc->buffered &= ~VLN_HTTP_V2_BUFFERED;
        return VLN_OK;
    }

    // While set, vln_http_v2_handle_stream does not post a wake-up for this stream, whose caller
    // learns of the progress from the return value.
    stream->blocked = 1;

    if (vln_http_v2_send_output_queue(stream->connection) == VLN_ERROR) {
        fc->error = 1;
        return VLN_ERROR;
    }

    stream->blocked = 0;

    if (stream->queued) {
        fc->buffered |= VLN_HTTP_V2_BUFFERED;
        fc->write->active = 1;
        fc->write->ready = 0;
        return VLN_AGAIN;
    }

    fc->buffered &= ~VLN_HTTP_V2_BUFFERED;

    return VLN_OK;
}


// Returns the part of the chain not yet framed, null if all was taken, or VLN_CHAIN_ERROR. Framed
// bytes may still be in the queue, which fc->buffered shows. A limit of 0 means that only the
// windows bound the amount.
vln_chain_t *
vln_http_v2_send_chain(vln_connection_t *fc, vln_chain_t *in, off_t limit)
{
    off_t                      size, offset;
    size_t                     rest, frame_size;
    vln_chain_t               *cl, *out, **ln;
    vln_http_request_t        *r;
    vln_http_v2_stream_t      *stream;
    vln_http_v2_loc_conf_t    *h2lcf;
    vln_http_v2_out_frame_t   *frame, *trailers;
    vln_http_v2_connection_t  *h2c;

    r = (vln_http_request_t *) fc->data;
    stream = r->stream;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, fc->log, 0,
                  "http2 send chain: %p", in);

    size = 0;
    cl = NULL;

    // Empty buffers are skipped, except one with last_buf, which still has to produce END_STREAM.
    while (in) {
        size = vln_buf_size(in->buf);

        if (size || in->buf->last_buf) {
            break;
        }

        in = in->next;
    }

    if (in == NULL || stream->out_closed) {

        if (size) {
            vln_log_error(VLN_LOG_ERR, fc->log, 0,
                          "output on closed stream");
            return VLN_CHAIN_ERROR;
        }

        if (vln_http_v2_filter_send(fc, stream) == VLN_ERROR) {
            return VLN_CHAIN_ERROR;
        }

        return NULL;
    }

    h2c = stream->connection;

    // An empty last buffer passes without a check, as a DATA frame without payload uses no window.
    // Otherwise a stream short of window still flushes its queued frames before the chain is
    // handed back untouched.
    if (size && !vln_http_v2_flow_control(h2c, stream)) {

        if (vln_http_v2_filter_send(fc, stream) == VLN_ERROR) {
            return VLN_CHAIN_ERROR;
        }

        if (!vln_http_v2_flow_control(h2c, stream)) {
            fc->write->active = 1;
            fc->write->ready = 0;
            return in;
        }
    }

    // An earlier call stopped inside this buffer and left a shadow for the rest. The original
    // returns to the chain, and the offset is measured from its present position, which completed
    // frames have moved. Of 20000 bytes with 16384 framed and 8192 written, the shadow starts at
    // 16384 and the original at 8192, so the offset is 8192; size still holds the remaining 3616.
    if (in->buf->tag == (vln_buf_tag_t) &vln_http_v2_filter_get_shadow) {
        cl = vln_alloc_chain_link(r->pool);
        if (cl == NULL) {
            return VLN_CHAIN_ERROR;
        }

        cl->buf = in->buf;
        in->buf = cl->buf->shadow;

        offset = vln_buf_in_memory(in->buf)
                 ? (cl->buf->pos - in->buf->pos)
                 : (cl->buf->file_pos - in->buf->file_pos);

        cl->next = stream->free_bufs;
        stream->free_bufs = cl;

    } else {
        offset = 0;
    }

    if (limit == 0 || limit > (off_t) h2c->send_window) {
        limit = h2c->send_window;
    }

    // A negative window gets this far only when an empty last buffer leads the chain, and it
    // counts as zero.
    if (limit > stream->send_window) {
        limit = (stream->send_window > 0) ? stream->send_window : 0;
    }

    h2lcf = (vln_http_v2_loc_conf_t *)
                r->loc_conf[vln_http_v2_module.ctx_index];

    frame_size = (h2lcf->chunk_size < h2c->frame_size)
                 ? h2lcf->chunk_size : h2c->frame_size;

    trailers = NULL;

    // Each pass makes one frame. A single 20000-byte buffer with a frame size of 8192 and ample
    // window gives 8192, 8192 and 3616: the first two are shadows at offsets 0 and 8192, and in
    // the third the chain ends with 4576 of rest unused, so frame_size shrinks to 3616.
    for ( ;; ) {
        if ((off_t) frame_size > limit) {
            frame_size = (size_t) limit;
        }

        ln = &out;
        rest = frame_size;

        // The comparison includes equality so that an empty last buffer after an exactly filled
        // frame joins it, and END_STREAM needs no frame of its own.
        while ((off_t) rest >= size) {

            if (offset) {
                cl = vln_http_v2_filter_get_shadow(stream, in->buf,
                                                   offset, size);
                if (cl == NULL) {
                    return VLN_CHAIN_ERROR;
                }

                offset = 0;

            } else {
                cl = vln_alloc_chain_link(r->pool);
                if (cl == NULL) {
                    return VLN_CHAIN_ERROR;
                }

                cl->buf = in->buf;
            }

            *ln = cl;
            ln = &cl->next;

            rest -= (size_t) size;
            in = in->next;

            if (in == NULL) {
                frame_size -= rest;
                rest = 0;
                break;
            }

            size = vln_buf_size(in->buf);
        }

        if (rest) {
            cl = vln_http_v2_filter_get_shadow(stream, in->buf, offset, rest);
            if (cl == NULL) {
                return VLN_CHAIN_ERROR;
            }

            // These flags belong to the end of the buffer, which this piece does not reach; a
            // copied last_buf would close the stream too early.
            cl->buf->flush = 0;
            cl->buf->last_buf = 0;

            *ln = cl;

            offset += rest;
            size -= rest;
        }

        if (cl->buf->last_buf) {
            trailers = vln_http_v2_create_trailers_frame(r);

            if (trailers == (vln_http_v2_out_frame_t *) VLN_CHAIN_ERROR) {
                return VLN_CHAIN_ERROR;
            }

            // Trailers carry END_STREAM themselves, so the last DATA frame must not. If that
            // leaves an empty frame without the flag, no DATA frame is made at all.
            if (trailers) {
                cl->buf->last_buf = 0;
            }
        }

        if (frame_size || cl->buf->last_buf) {
            frame = vln_http_v2_filter_get_data_frame(stream, frame_size,
                                                      out, cl);
            if (frame == NULL) {
                return VLN_CHAIN_ERROR;
            }

            vln_http_v2_queue_ordered_frame(h2c, frame);

            // The windows are charged when a frame is queued, not when it is written, so that no
            // other stream can promise the same bytes.
            h2c->send_window -= frame_size;

            stream->send_window -= frame_size;
            stream->queued++;
        }

        if (in == NULL) {

            if (trailers) {
                // Having the same node as the DATA frames, the trailers are placed after the last
                // of them.
                vln_http_v2_queue_ordered_frame(h2c, trailers);
                stream->queued++;
            }

            break;
        }

        limit -= frame_size;

        if (limit == 0) {
            break;
        }
    }

    // The loop ended inside a buffer. The caller's chain gets a shadow of the unframed rest, while
    // the original stays with the handlers, which advance its positions. Only the link is freed;
    // its descriptor is now in use in the chain.
    if (offset) {
        cl = vln_http_v2_filter_get_shadow(stream, in->buf, offset, size);
        if (cl == NULL) {
            return VLN_CHAIN_ERROR;
        }

        in->buf = cl->buf;
        vln_free_chain(r->pool, cl);
    }

    if (vln_http_v2_filter_send(fc, stream) == VLN_ERROR) {
        return VLN_CHAIN_ERROR;
    }

    // If only the caller's limit cut the chain, the event stays ready and the caller may go on.
    if (in && !vln_http_v2_flow_control(h2c, stream)) {
        fc->write->active = 1;
        fc->write->ready = 0;
    }

    return in;
}


/* Wakes the stream's writer after progress, unless it is flushing
 * itself, waits for window, or is held back by rate limiting. */
static void
vln_http_v2_handle_stream(vln_http_v2_connection_t *h2c,
    vln_http_v2_stream_t *stream)
{
    vln_event_t       *wev;
    vln_connection_t  *fc;

    (void) h2c;

    if (stream->waiting || stream->blocked) {
        return;
    }

    fc = stream->request->connection;

    // A failed stream is woken even without window or during a delay, so that its writer can see
    // the error.
    if (!fc->error && stream->exhausted) {
        return;
    }

    wev = fc->write;

    wev->active = 0;
    wev->ready = 1;

    if (!fc->error && wev->delayed) {
        return;
    }

    vln_event_post(wev, &vln_posted_events);
}


/* The bookkeeping of a frame fully sent: counters, END_STREAM, the
 * frame record back to the stream's free list, and a wake-up. */
static void
vln_http_v2_handle_frame(vln_http_v2_stream_t *stream,
    vln_http_v2_out_frame_t *frame)
{
    vln_http_request_t        *r;
    vln_http_v2_connection_t  *h2c;

    r = stream->request;

    r->connection->sent += VLN_HTTP_V2_FRAME_HEADER_SIZE + frame->length;

    h2c = stream->connection;

    h2c->payload_bytes += frame->length;
    h2c->total_bytes += VLN_HTTP_V2_FRAME_HEADER_SIZE + frame->length;

    // The output counts as closed only once the final frame is written, not when it is queued.
    if (frame->fin) {
        stream->out_closed = 1;
    }

    frame->next = stream->free_frames;
    stream->free_frames = frame;

    stream->queued--;
}


// Recycles the written links by tag, header links to free_frame_headers and the others to
// free_bufs. After a partial write frame->first moves to the first unfinished link, since the
// links before it may already serve other frames.
static vln_int_t
vln_http_v2_headers_frame_handler(vln_http_v2_connection_t *h2c,
    vln_http_v2_out_frame_t *frame)
{
    vln_chain_t           *cl, *ln;
    vln_http_v2_stream_t  *stream;

    stream = frame->stream;
    cl = frame->first;

    for ( ;; ) {
        if (cl->buf->pos != cl->buf->last) {
            frame->first = cl;

            vln_log_debug(VLN_LOG_DEBUG_HTTP, h2c->connection->log, 0,
                          "http2:%ui HEADERS frame %p was sent partially",
                          stream->node->id, frame);

            return VLN_AGAIN;
        }

        ln = cl->next;

        if (cl->buf->tag == (vln_buf_tag_t) &vln_http_v2_module) {
            cl->next = stream->free_frame_headers;
            stream->free_frame_headers = cl;

        } else {
            cl->next = stream->free_bufs;
            stream->free_bufs = cl;
        }

        // The next of the last link may lead into another frame's buffers, joined for the flush,
        // so only this comparison ends the frame.
        if (cl == frame->last) {
            break;
        }

        cl = ln;
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, h2c->connection->log, 0,
                  "http2:%ui HEADERS frame %p was sent",
                  stream->node->id, frame);

    stream->request->header_size += VLN_HTTP_V2_FRAME_HEADER_SIZE
                                    + frame->length;

    vln_http_v2_handle_frame(stream, frame);

    vln_http_v2_handle_stream(h2c, stream);

    return VLN_OK;
}


// Reports progress within a frame too: the position of a shadow is copied to its original, so the
// producer sees which bytes are consumed.
static vln_int_t
vln_http_v2_data_frame_handler(vln_http_v2_connection_t *h2c,
    vln_http_v2_out_frame_t *frame)
{
    vln_buf_t             *buf;
    vln_chain_t           *cl, *ln;
    vln_http_v2_stream_t  *stream;

    stream = frame->stream;
    cl = frame->first;

    // After a partial write the header link may already be recycled and first point into the body;
    // then this block is skipped.
    if (cl->buf->tag == (vln_buf_tag_t) &vln_http_v2_module) {

        if (cl->buf->pos != cl->buf->last) {
            vln_log_debug(VLN_LOG_DEBUG_HTTP, h2c->connection->log, 0,
                          "http2:%ui DATA frame %p was sent partially",
                          stream->node->id, frame);

            return VLN_AGAIN;
        }

        ln = cl->next;

        cl->next = stream->free_frame_headers;
        stream->free_frame_headers = cl;

        if (cl == frame->last) {
            goto done;
        }

        cl = ln;
    }

    for ( ;; ) {
        if (cl->buf->tag == (vln_buf_tag_t) &vln_http_v2_filter_get_shadow) {
            buf = cl->buf->shadow;

            if (vln_buf_in_memory(buf)) {
                buf->pos = cl->buf->pos;
            }

            if (buf->in_file) {
                buf->file_pos = cl->buf->file_pos;
            }
        }

        if (vln_buf_size(cl->buf) != 0) {

            // At least one link was completed in this call, so the frame now starts at the
            // unfinished one and the producer is woken, as it may reuse the buffers already sent.
            if (cl != frame->first) {
                frame->first = cl;
                vln_http_v2_handle_stream(h2c, stream);
            }

            vln_log_debug(VLN_LOG_DEBUG_HTTP, h2c->connection->log, 0,
                          "http2:%ui DATA frame %p was sent partially",
                          stream->node->id, frame);

            return VLN_AGAIN;
        }

        ln = cl->next;

        // Shadow descriptors belong to the stream and are kept for reuse. For a whole buffer only
        // the link is freed, as the buffer is the response's own.
        if (cl->buf->tag == (vln_buf_tag_t) &vln_http_v2_filter_get_shadow) {
            cl->next = stream->free_bufs;
            stream->free_bufs = cl;

        } else {
            vln_free_chain(stream->request->pool, cl);
        }

        if (cl == frame->last) {
            goto done;
        }

        cl = ln;
    }

done:

    vln_log_debug(VLN_LOG_DEBUG_HTTP, h2c->connection->log, 0,
                  "http2:%ui DATA frame %p was sent",
                  stream->node->id, frame);

    // Only the frame header counts as overhead here, while a HEADERS frame adds its payload as
    // well.
    stream->request->header_size += VLN_HTTP_V2_FRAME_HEADER_SIZE;

    vln_http_v2_handle_frame(stream, frame);

    vln_http_v2_handle_stream(h2c, stream);

    return VLN_OK;
}


// Runs once per stream, as a second call would register the cleanup twice. The cleanup is added
// first, so a failure leaves the connection's sender unchanged.
vln_int_t
vln_http_v2_filter_init(vln_http_request_t *r)
{
    vln_connection_t      *fc;
    vln_http_cleanup_t    *cln;
    vln_http_v2_stream_t  *stream;

    stream = r->stream;
    fc = r->connection;

    if (stream->initialized) {
        return VLN_OK;
    }

    cln = vln_http_cleanup_add(r, 0);
    if (cln == NULL) {
        return VLN_ERROR;
    }

    cln->handler = vln_http_v2_filter_cleanup;
    cln->data = stream;

    stream->initialized = 1;

    fc->send_chain = vln_http_v2_send_chain;
    fc->need_last_buf = 1;
    fc->need_flush_buf = 1;

    return VLN_OK;
}


// Frames refer to links and buffers from the request's pool, so those not started leave the queue
// when the request ends. A blocked frame stays, since the client may have its beginning and a gap
// would break the framing of everything after it.
static void
vln_http_v2_filter_cleanup(void *data)
{
    size_t                     window;
    vln_event_t               *wev;
    vln_queue_t               *q;
    vln_http_v2_stream_t      *stream;
    vln_http_v2_out_frame_t   *frame, **fn;
    vln_http_v2_connection_t  *h2c;

    stream = (vln_http_v2_stream_t *) data;
    h2c = stream->connection;

    if (stream->waiting) {
        stream->waiting = 0;
        vln_queue_remove(&stream->queue);
    }

    if (stream->queued == 0) {
        return;
    }

    window = 0;

    for (fn = &h2c->last_out; *fn; /* void */) {
        frame = *fn;

        if (frame->stream != stream) {
            fn = &frame->next;
            continue;
        }

        if (frame->blocked) {
            fn = &frame->next;
            continue;
        }

        /* frames not started give their window back */

        *fn = frame->next;

        window += frame->length;

        if (--stream->queued == 0) {
            break;
        }
    }

    // Streams join the waiting queue only at a connection window of zero, so only then is there
    // anyone to wake. The loop reuses the variable stream, which no longer means the one being
    // cleaned up.
    if (h2c->send_window == 0 && window) {

        while (!vln_queue_empty(&h2c->waiting)) {
            q = vln_queue_head(&h2c->waiting);

            vln_queue_remove(q);

            stream = vln_queue_data(q, vln_http_v2_stream_t, queue);

            stream->waiting = 0;

            wev = stream->request->connection->write;

            wev->active = 0;
            wev->ready = 1;

            if (!wev->delayed) {
                vln_event_post(wev, &vln_posted_events);
            }
        }
    }

    // The woken writers run later from the posted queue and find the window already restored.
    // Adding it earlier would defeat the test for zero above.
    h2c->send_window += window;
}
