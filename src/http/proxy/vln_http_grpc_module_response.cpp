/*
 * The response of a gRPC upstream: the header block (:status first,
 * 103 hints, a trailers-only answer), then the body DATA frames relayed
 * as they come, and the trailers that end the stream.  Control frames
 * are answered all along.
 */
#include "vln_http_grpc_module.h"


/* The stream's current frame was this response's: checks of what may
 * come where.  VLN_OK or VLN_ERROR after an error line. */
static vln_int_t
vln_http_grpc_check_frame(vln_http_request_t *r, vln_http_grpc_ctx_t *ctx,
    vln_uint_t header_read)
{
    // While a header block is open (parsing_headers), CONTINUATION is the one frame type let
    // through; with no block open it is refused. header_read is 0 from
    // vln_http_grpc_process_header and 1 from vln_http_grpc_parse_body, so a DATA frame is an
    // error before the response header and allowed after it.
    if (ctx->parsing_headers) {
        if (ctx->type != VLN_HTTP_V2_CONTINUATION_FRAME) {
            goto unexpected;
        }

    } else if (ctx->type == VLN_HTTP_V2_CONTINUATION_FRAME
               || (!header_read && ctx->type == VLN_HTTP_V2_DATA_FRAME))
    {
        goto unexpected;
    }

    // Frames for stream 0 concern the connection and pass. So does a frame for some stream while
    // ctx->id is still 0, as there is no id to compare with. DATA is left out because
    // vln_http_grpc_data_start makes its own test, which also refuses stream 0.
    if (ctx->stream_id && ctx->stream_id != ctx->id && ctx->id != 0
        && ctx->type != VLN_HTTP_V2_DATA_FRAME)
    {
        vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                      "upstream sent frame for unknown stream %ui",
                      (vln_uint_t) ctx->stream_id);
        return VLN_ERROR;
    }

    // Once the answer is complete, the stream may still get a WINDOW_UPDATE, or an RST_STREAM that
    // vln_http_grpc_parse_body judges by its error code. Other types on a nonzero stream fail
    // here, while connection frames on stream 0 still pass.
    if (header_read && ctx->done && ctx->stream_id
        && ctx->type != VLN_HTTP_V2_WINDOW_UPDATE_FRAME
        && ctx->type != VLN_HTTP_V2_RST_STREAM_FRAME)
    {
        vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                      "upstream sent frame for closed stream %ui",
                      (vln_uint_t) ctx->stream_id);
        return VLN_ERROR;
    }

    return VLN_OK;

unexpected:

    vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                  "upstream sent unexpected http2 frame: %d",
                  (int) ctx->type);
    return VLN_ERROR;
}


/* The field just parsed as a line of list.  Null: memory. */
static vln_header_line_t *
vln_http_grpc_push_field(vln_http_grpc_ctx_t *ctx, vln_list_t *list)
{
    vln_header_line_t  *h;

    h = (vln_header_line_t *) vln_list_push(list);
    if (h == NULL) {
        return NULL;
    }

    /* names arrive in lower case: checked, or from the static table */
    h->name = ctx->name;
    // The strings are not copied: the line points at the bytes ctx->name and ctx->value point at,
    // so these bytes must outlive it.
    h->value = ctx->value;
    h->lowcase_name = ctx->name.data;
    // The hash is taken over the lower-case name, which lets vln_http_grpc_header_field use it
    // unchanged for its lookup in headers_in_hash.
    h->hash = vln_hash_key(h->name.data, h->name.len);
    h->next = NULL;

    return h;
}


/* A field of the response header.  VLN_OK, VLN_HTTP_UPSTREAM_INVALID_
 * HEADER or a header handler's result. */
static vln_int_t
vln_http_grpc_header_field(vln_http_request_t *r, vln_http_grpc_ctx_t *ctx)
{
    vln_int_t                       status;
    vln_uint_t                      i;
    vln_header_line_t              *h;
    vln_http_upstream_t            *u;
    vln_http_upstream_header_t     *hh;
    vln_http_upstream_main_conf_t  *umcf;

    u = r->upstream;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "grpc header: \"%V: %V\"", &ctx->name, &ctx->value);

    if (ctx->name.len == 7
        && vln_strncmp(ctx->name.data, ":status", 7) == 0)
    {
        // ctx->status says that :status was seen in the current block, not what it was; the number
        // itself goes to headers_in.status_n.
        if (ctx->status) {
            vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                          "upstream sent duplicate :status header");
            return VLN_HTTP_UPSTREAM_INVALID_HEADER;
        }

        if (ctx->value.len != 3) {
            goto invalid_status;
        }

        // The digits are tested one by one so that the conversion below yields 0 to 999. A value
        // such as "2x0" stops here.
        for (i = 0; i < 3; i++) {
            if (ctx->value.data[i] < '0' || ctx->value.data[i] > '9') {
                goto invalid_status;
            }
        }

        status = vln_atoi(ctx->value.data, 3);

        // Interim answers other than 103 are refused: "103", "200" and "503" pass, "100" and "099"
        // do not.
        if (status < VLN_HTTP_OK && status != VLN_HTTP_EARLY_HINTS) {
            vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                          "upstream sent unexpected :status \"%V\"",
                          &ctx->value);
            return VLN_HTTP_UPSTREAM_INVALID_HEADER;
        }

        ctx->status = 1;

        u->headers_in.status_n = (vln_uint_t) status;

        if (u->state && u->state->status == 0) {
            u->state->status = (vln_uint_t) status;
        }

        return VLN_OK;
    }

    if (!ctx->status) {
        vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                      "upstream sent no :status header");
        return VLN_HTTP_UPSTREAM_INVALID_HEADER;
    }

    // A second :status was caught above, so a leading colon here means some other pseudo-header,
    // and a response may have none but :status.
    if (ctx->name.data[0] == ':') {
        vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                      "upstream sent invalid header \"%V: %V\"",
                      &ctx->name, &ctx->value);
        return VLN_HTTP_UPSTREAM_INVALID_HEADER;
    }

    h = vln_http_grpc_push_field(ctx, &u->headers_in.headers);
    if (h == NULL) {
        return VLN_ERROR;
    }

    // The fields of a 103 block are kept in the list but their handlers are not run, so that a
    // hint cannot set properties of the final answer such as its length.
    if (u->headers_in.status_n == VLN_HTTP_EARLY_HINTS) {
        return VLN_OK;
    }

    umcf = (vln_http_upstream_main_conf_t *)
               r->main_conf[vln_http_upstream_module.ctx_index];

    hh = (vln_http_upstream_header_t *)
             vln_hash_find(&umcf->headers_in_hash, h->hash, h->lowcase_name,
                           h->name.len);

    // A known name runs its handler, whose result becomes the result for the field, errors
    // included. A name not in the hash just stays in the list.
    if (hh) {
        return hh->handler(r, h, hh->offset);
    }

    return VLN_OK;

invalid_status:

    vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                  "upstream sent invalid :status \"%V\"", &ctx->value);
    return VLN_HTTP_UPSTREAM_INVALID_HEADER;
}


/* The end of the response header block.  VLN_OK, VLN_HTTP_UPSTREAM_
 * EARLY_HINTS or VLN_HTTP_UPSTREAM_INVALID_HEADER. */
static vln_int_t
vln_http_grpc_header_done(vln_http_request_t *r, vln_http_grpc_ctx_t *ctx,
    vln_buf_t *b)
{
    vln_http_upstream_t  *u;

    u = r->upstream;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "grpc header done");

    // The block's last frame is used up. With state 0 the next byte read, here or in
    // vln_http_grpc_parse_body, begins a new frame header.
    ctx->state = 0;

    if (!ctx->status) {
        vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                      "upstream sent no :status header");
        return VLN_HTTP_UPSTREAM_INVALID_HEADER;
    }

    if (u->headers_in.status_n == VLN_HTTP_EARLY_HINTS) {
        // A 103 is an interim answer, so an end of stream on it would leave the request without a
        // final one.
        if (ctx->end_stream) {
            vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                          "upstream prematurely closed stream");
            return VLN_HTTP_UPSTREAM_INVALID_HEADER;
        }

        // Without this reset the :status of the final block would be taken for a duplicate.
        ctx->status = 0;
        return VLN_HTTP_UPSTREAM_EARLY_HINTS;
    }

    if (ctx->end_stream) {
        /* a trailers-only answer: no body follows */
        if (!ctx->proxy) {
            // The missing body gives the length. With ctx->proxy set, a Content-Length stays as
            // sent, for instance in an answer to HEAD, and vln_http_grpc_filter_init weighs it.
            u->headers_in.content_length_n = 0;
        }

        ctx->done = 1;

        // Bytes left in the buffer may be further frames on this connection, so whether it can be
        // kept is looked at here just when nothing is left.
        if (b->pos == b->last) {
            vln_http_grpc_keepalive_check(r, ctx);
        }
    }

    return VLN_OK;
}


// Reads frames from u->buffer until the header block ends, an error comes or the input runs out.
// Progress within a frame is held in ctx, so that after VLN_AGAIN the next call goes on where this
// one stopped. On VLN_OK b->pos is past the header block, and what follows in the buffer is left
// for the body's parser.
vln_int_t
vln_http_grpc_process_header(vln_http_request_t *r)
{
    u_char                *start;
    vln_int_t              rc;
    vln_buf_t             *b;
    vln_http_upstream_t   *u;
    vln_http_grpc_ctx_t   *ctx;

    u = r->upstream;
    b = &u->buffer;
    start = b->pos;

    ctx = (vln_http_grpc_ctx_t *) r->ctx[vln_http_grpc_module.ctx_index];

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "grpc response: %*xs%s, len: %uz",
                  (size_t) vln_min(b->last - b->pos, 256), b->pos,
                  b->last - b->pos > 256 ? "..." : "",
                  (size_t) (b->last - b->pos));

    // The connection's data is fetched once per attempt: vln_http_grpc_reinit_request sets the
    // pointer back to NULL for a retry. It has to be there before the body is read, because the
    // connection's receive window is kept in it.
    if (ctx->connection == NULL
        && vln_http_grpc_get_connection_data(r, ctx, &u->peer) == NULL)
    {
        return VLN_ERROR;
    }

    for ( ;; ) {

        // A state below the frame header size means that the frame header is not complete yet. A
        // call that resumes inside a payload skips this step.
        if (ctx->state < VLN_HTTP_V2_FRAME_HEADER_SIZE) {
            rc = vln_http_grpc_parse_frame(r, ctx, b);

            if (rc == VLN_AGAIN) {
                break;
            }

            if (rc == VLN_ERROR
                || vln_http_grpc_check_frame(r, ctx, 0) != VLN_OK)
            {
                return VLN_HTTP_UPSTREAM_INVALID_HEADER;
            }
        }

        if (ctx->type == VLN_HTTP_V2_HEADERS_FRAME
            || ctx->type == VLN_HTTP_V2_CONTINUATION_FRAME)
        {
            for ( ;; ) {
                // VLN_OK stands for one whole field. It is handled before the next one is parsed,
                // since ctx->name and ctx->value hold one field at a time.
                rc = vln_http_grpc_parse_header(r, ctx, b);

                if (rc == VLN_OK) {
                    rc = vln_http_grpc_header_field(r, ctx);

                    if (rc != VLN_OK) {
                        return rc;
                    }

                    continue;
                }

                break;
            }

            if (rc == VLN_HTTP_PARSE_HEADER_DONE) {
                return vln_http_grpc_header_done(r, ctx, b);
            }

            if (rc == VLN_DONE) {
                /* the block goes on in a CONTINUATION frame */
                ctx->state = 0;
                continue;
            }

            if (rc == VLN_AGAIN) {
                /* the block's bytes stay: it must fit the buffer */
                return VLN_AGAIN;
            }

            return VLN_HTTP_UPSTREAM_INVALID_HEADER;
        }

        // HEADERS and CONTINUATION are dealt with above, and vln_http_grpc_check_frame has refused
        // DATA, so what gets here belongs neither to the header nor to the body.
        rc = vln_http_grpc_control_frame(r, ctx, b);

        if (rc == VLN_AGAIN) {
            break;
        }

        if (rc == VLN_ERROR) {
            return VLN_HTTP_UPSTREAM_INVALID_HEADER;
        }

        ctx->state = 0;

        // Before the response header, a reset ends the attempt whatever its error code, as there
        // is no answer to give yet. vln_http_grpc_parse_body is milder once the answer is
        // complete.
        if (ctx->type == VLN_HTTP_V2_RST_STREAM_FRAME) {
            vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                          "upstream rejected request with error %ui",
                          (vln_uint_t) ctx->error);
            return VLN_HTTP_UPSTREAM_INVALID_HEADER;
        }
    }

    /*
     * Outside a header block all of the input was control frames: the
     * buffer is free again from where this call began reading (before
     * that lies a cache file's header when the answer is stored).  A
     * block's bytes stay, so that it must fit.
     */

    if (!ctx->parsing_headers) {
        b->pos = start;
        b->last = start;
    }

    // Reading may have left frames in ctx->out. They need a push of their own, as the caller is
    // now told to wait for input and the upstream may in turn be waiting for them.
    if (ctx->out) {
        vln_http_grpc_post_write(r);
    }

    return VLN_AGAIN;
}


vln_int_t
vln_http_grpc_filter_init(void *data)
{
    vln_http_request_t   *r;
    vln_http_upstream_t  *u;
    vln_http_grpc_ctx_t  *ctx;

    ctx = (vln_http_grpc_ctx_t *) data;
    r = ctx->request;
    u = r->upstream;

    // These answers have no body, whatever their Content-Length says. With ctx->proxy set it is
    // ctx->head that tells a HEAD request, not the client's r->method.
    if (u->headers_in.status_n == VLN_HTTP_NO_CONTENT
        || u->headers_in.status_n == VLN_HTTP_NOT_MODIFIED
        || (ctx->proxy ? ctx->head : r->method == VLN_HTTP_HEAD))
    {
        ctx->length = 0;

    } else {
        ctx->length = u->headers_in.content_length_n;
    }

    // The header block has already ended the stream. An answer to GET with Content-Length 10 is
    // then cut short and refused; the same answer to HEAD has length 0 and passes, as does an
    // unknown length of -1.
    if (ctx->end_stream) {
        if (ctx->length > 0) {
            vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                          "upstream prematurely closed stream");
            return VLN_ERROR;
        }

        u->length = 0;
        ctx->done = 1;

    } else {
        // Here u->length is a switch, not a byte count, because frame headers, padding and
        // trailers make the input longer than the body. vln_http_grpc_filter sets it to 0 on
        // VLN_DONE.
        u->length = 1;
    }

    if (u->buffering && u->pipe) {
        u->pipe->length = u->length;
    }

    return VLN_OK;
}


/* The run of a DATA frame's payload at hand, within the frame and the
 * expected length.  VLN_OK or VLN_ERROR. */
static vln_int_t
vln_http_grpc_data(vln_http_request_t *r, vln_http_grpc_ctx_t *ctx,
    vln_buf_t *b, vln_str_t *run)
{
    size_t  n;

    n = b->last - b->pos;

    // rest counts the payload still to come, padding included, so the run stops before the
    // padding. With rest 20, padding 5 and 30 bytes at hand, n is 15 and rest becomes 5.
    // vln_http_grpc_data_start refuses a padding above rest, which keeps this difference from
    // wrapping.
    if (n > ctx->rest - ctx->padding) {
        n = (size_t) (ctx->rest - ctx->padding);
    }

    run->data = b->pos;
    run->len = n;

    if (n == 0) {
        return VLN_OK;
    }

    // ctx->length is what the Content-Length still allows, and -1 means no limit. A surplus is
    // refused here before it is passed on; a shortfall is found at the end of
    // vln_http_grpc_parse_body.
    if (ctx->length != -1) {
        if ((int64_t) n > ctx->length) {
            vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                          "upstream sent response body larger than "
                          "indicated content length");
            return VLN_ERROR;
        }

        ctx->length -= n;
    }

    b->pos += n;
    ctx->rest -= n;

    return VLN_OK;
}


/* The start of a DATA frame: stream, flow control, padding length.
 * VLN_OK, VLN_AGAIN (pad length not yet in) or VLN_ERROR. */
static vln_int_t
vln_http_grpc_data_start(vln_http_request_t *r, vln_http_grpc_ctx_t *ctx,
    vln_buf_t *b)
{
    // This part runs once per frame: frame_state leaves 0 at its end, so that a call resumed in
    // the same frame does not charge the windows again.
    if (ctx->frame_state == 0) {
        if (ctx->stream_id != ctx->id && (ctx->id != 0 || ctx->stream_id == 0))
        {
            vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                          "upstream sent data frame for unknown stream %ui",
                          (vln_uint_t) ctx->stream_id);
            return VLN_ERROR;
        }

        // Flow control counts the whole payload, with the padding and its length byte, and is
        // charged when the frame begins, before the bytes are in. Stream and connection have a
        // window each; testing both first keeps the subtractions below from going under zero.
        if (ctx->rest > ctx->recv_window) {
            vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                          "upstream violated stream flow control, "
                          "received %uz data frame with window %uz",
                          (size_t) ctx->rest, (size_t) ctx->recv_window);
            return VLN_ERROR;
        }

        if (ctx->rest > ctx->connection->recv_window) {
            vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                          "upstream violated connection flow control, "
                          "received %uz data frame with window %uz",
                          (size_t) ctx->rest,
                          (size_t) ctx->connection->recv_window);
            return VLN_ERROR;
        }

        ctx->recv_window -= ctx->rest;
        ctx->connection->recv_window -= ctx->rest;

        // The windows are topped up while some room is left; if one ran out, the upstream would
        // have to stop sending. While ctx->id is 0 there is no stream to name in the update.
        if ((ctx->connection->recv_window < VLN_HTTP_GRPC_WINDOW_LOW
             || ctx->recv_window < VLN_HTTP_GRPC_WINDOW_LOW)
            && ctx->id != 0)
        {
            if (vln_http_grpc_send_window_update(r, ctx) != VLN_OK) {
                return VLN_ERROR;
            }

            vln_http_grpc_post_write(r);
        }

        // This just notes the flag. ctx->done waits until payload and padding are read, or the
        // last bytes of the body would be lost.
        if (ctx->flags & VLN_HTTP_V2_END_STREAM_FLAG) {
            ctx->end_stream = 1;
        }

        ctx->frame_state = 1;

        if (ctx->flags & VLN_HTTP_V2_PADDED_FLAG) {
            if (ctx->rest == 0) {
                vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                              "upstream sent too short http2 frame");
                return VLN_ERROR;
            }

            ctx->frame_state = 2;
        }
    }

    // The pad length has a state of its own because the input may end right before that byte.
    if (ctx->frame_state == 2) {
        if (b->pos == b->last) {
            return VLN_AGAIN;
        }

        // The length byte is itself part of the payload, hence rest--. With a payload of 10 and a
        // pad length of 3, rest is 9: 6 bytes of body, then 3 of padding. A pad length of 9 leaves
        // no body and is accepted, 10 is refused, and the message adds 1 to show the full payload
        // size.
        ctx->padding = *b->pos++;
        ctx->rest--;
        ctx->frame_state = 1;

        if (ctx->padding > ctx->rest) {
            vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                          "upstream sent http2 frame with too long "
                          "padding: %d in frame %uz",
                          (int) ctx->padding, (size_t) ctx->rest + 1);
            return VLN_ERROR;
        }
    }

    return VLN_OK;
}


/* A trailer field into the upstream's trailer list.  A block larger
 * than the response buffer is refused: an endless one would otherwise
 * grow the request's memory for ever.  VLN_OK or VLN_ERROR. */
static vln_int_t
vln_http_grpc_trailer(vln_http_request_t *r, vln_http_grpc_ctx_t *ctx)
{
    vln_http_upstream_t  *u;

    u = r->upstream;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "grpc trailer: \"%V: %V\"", &ctx->name, &ctx->value);

    if (ctx->name.len && ctx->name.data[0] == ':') {
        vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                      "upstream sent invalid trailer \"%V: %V\"",
                      &ctx->name, &ctx->value);
        return VLN_ERROR;
    }

    // The sum runs over the trailer fields of the whole attempt and goes back to 0 in
    // vln_http_grpc_reinit_request. The 4 added per field makes even empty fields count, and a sum
    // equal to buffer_size still passes.
    ctx->trailers_size += ctx->name.len + ctx->value.len + 4;

    if (ctx->trailers_size > u->conf->buffer_size) {
        vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                      "upstream sent too big trailers");
        return VLN_ERROR;
    }

    if (vln_http_grpc_push_field(ctx, &u->headers_in.trailers) == NULL) {
        return VLN_ERROR;
    }

    return VLN_OK;
}


/* A trailer block's frame.  VLN_OK when the frame is done, VLN_AGAIN,
 * VLN_ERROR. */
static vln_int_t
vln_http_grpc_trailers(vln_http_request_t *r, vln_http_grpc_ctx_t *ctx,
    vln_buf_t *b)
{
    vln_int_t  rc;

    for ( ;; ) {
        rc = vln_http_grpc_parse_header(r, ctx, b);

        if (rc == VLN_OK) {
            if (vln_http_grpc_trailer(r, ctx) != VLN_OK) {
                return VLN_ERROR;
            }

            continue;
        }

        break;
    }

    if (rc == VLN_AGAIN) {
        return VLN_AGAIN;
    }

    // The frame ended before the block did. ctx->done stays unset, and the caller goes on to the
    // next frame.
    if (rc == VLN_DONE) {
        return VLN_OK;
    }

    if (rc == VLN_HTTP_PARSE_HEADER_DONE) {
        vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                      "grpc trailer done");

        // Trailers close the stream, so the block must come with the end flag. The test is made
        // when the block is complete; its fields are in the list by then.
        if (!ctx->end_stream) {
            vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                          "upstream sent trailer without end stream flag");
            return VLN_ERROR;
        }

        ctx->done = 1;
        return VLN_OK;
    }

    vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                  "upstream sent invalid trailer");
    return VLN_ERROR;
}


// VLN_OK hands out one run of body bytes, and the caller comes back for the next. VLN_DONE means
// that the answer is complete and nothing waits to be sent, VLN_AGAIN that the input is used up.
// run points into b without a copy and is to be used after VLN_OK alone.
vln_int_t
vln_http_grpc_parse_body(vln_http_request_t *r, vln_http_grpc_ctx_t *ctx,
    vln_buf_t *b, vln_str_t *run)
{
    vln_int_t  rc;

    for ( ;; ) {

        if (ctx->state < VLN_HTTP_V2_FRAME_HEADER_SIZE) {
            rc = vln_http_grpc_parse_frame(r, ctx, b);

            if (rc == VLN_AGAIN) {
                break;
            }

            if (rc == VLN_ERROR
                || vln_http_grpc_check_frame(r, ctx, 1) != VLN_OK)
            {
                return VLN_ERROR;
            }

            // Cleared before the trailer block is parsed, so that vln_http_grpc_trailers tests
            // this block's flag and not an earlier value.
            if (ctx->type == VLN_HTTP_V2_HEADERS_FRAME) {
                ctx->end_stream = 0;
            }
        }

        if (ctx->type == VLN_HTTP_V2_DATA_FRAME) {
            rc = vln_http_grpc_data_start(r, ctx, b);

            if (rc == VLN_AGAIN) {
                break;
            }

            if (rc == VLN_ERROR
                || vln_http_grpc_data(r, ctx, b, run) != VLN_OK)
            {
                return VLN_ERROR;
            }

            // The state is left alone: the next call skips the frame header, finds frame_state 1
            // and goes on in the same frame.
            if (run->len) {
                return VLN_OK;
            }

            // An empty run with body bytes outstanding means that the input is used up. With rest
            // equal to padding the frame's data is finished.
            if (ctx->rest > ctx->padding) {
                break;
            }

            /* the padding */

            while (ctx->rest && b->pos < b->last) {
                // Both counters go down together, so rest stays equal to padding if the input ends
                // here, and the next call gets back to this loop.
                b->pos++;
                ctx->rest--;
                ctx->padding--;
            }

            if (ctx->rest) {
                break;
            }

            if (ctx->end_stream) {
                ctx->done = 1;
            }

            ctx->state = 0;
            continue;
        }

        if (ctx->type == VLN_HTTP_V2_HEADERS_FRAME
            || ctx->type == VLN_HTTP_V2_CONTINUATION_FRAME)
        {
            rc = vln_http_grpc_trailers(r, ctx, b);

            if (rc == VLN_AGAIN) {
                break;
            }

            if (rc == VLN_ERROR) {
                return VLN_ERROR;
            }

            ctx->state = 0;
            continue;
        }

        rc = vln_http_grpc_control_frame(r, ctx, b);

        if (rc == VLN_AGAIN) {
            break;
        }

        if (rc == VLN_ERROR) {
            return VLN_ERROR;
        }

        ctx->state = 0;

        if (ctx->type == VLN_HTTP_V2_RST_STREAM_FRAME) {
            // A server that has answered in full may reset the stream without an error to stop the
            // rest of the request. This is accepted once, which ctx->rst remembers; a second such
            // reset, an error code or a reset before the end of the answer fails.
            if (ctx->error == VLN_HTTP_V2_NO_ERROR && ctx->done) {
                if (ctx->rst) {
                    vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                                  "upstream sent frame for closed stream %ui",
                                  (vln_uint_t) ctx->stream_id);
                    return VLN_ERROR;
                }

                ctx->rst = 1;
                continue;
            }

            vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                          "upstream rejected request with error %ui",
                          (vln_uint_t) ctx->error);
            return VLN_ERROR;
        }
    }

    /* the input is used up */

    if (ctx->done) {
        // A Content-Length of 10 with 7 bytes received leaves 3 here, an error although the stream
        // itself was ended. 0 and -1 pass.
        if (ctx->length > 0) {
            vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                          "upstream prematurely closed stream");
            return VLN_ERROR;
        }

        // VLN_DONE is held back while frames wait in ctx->out: they go first, and the connection
        // is not considered for keeping before that.
        if (ctx->out == NULL) {
            vln_http_grpc_keepalive_check(r, ctx);
            return VLN_DONE;
        }
    }

    if (ctx->out) {
        vln_http_grpc_post_write(r);
    }

    return VLN_AGAIN;
}


vln_int_t
vln_http_grpc_filter(void *data, ssize_t bytes)
{
    vln_int_t              rc;
    vln_buf_t             *b, *buf;
    vln_str_t              run;
    vln_chain_t           *cl, **ll;
    vln_http_request_t    *r;
    vln_http_upstream_t   *u;
    vln_http_grpc_ctx_t   *ctx;

    ctx = (vln_http_grpc_ctx_t *) data;
    r = ctx->request;
    u = r->upstream;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "grpc filter bytes:%z", bytes);

    b = &u->buffer;
    // The new bytes lie at b->last, so parsing starts there and last moves behind them.
    b->pos = b->last;
    b->last += bytes;

    // ll ends at the chain's last next pointer, so that new runs go behind the buffers already
    // queued.
    for (cl = u->out_bufs, ll = &u->out_bufs; cl; cl = cl->next) {
        ll = &cl->next;
    }

    for ( ;; ) {
        rc = vln_http_grpc_parse_body(r, ctx, b, &run);

        if (rc == VLN_ERROR) {
            return VLN_ERROR;
        }

        // A length of 0 tells the upstream that the body is over. After VLN_AGAIN it keeps the 1
        // of vln_http_grpc_filter_init, and reading goes on.
        if (rc == VLN_DONE) {
            u->length = 0;
            return VLN_OK;
        }

        if (rc == VLN_AGAIN) {
            return VLN_OK;
        }

        /* a run of the body, sent from where it lies */

        cl = vln_chain_get_free_buf(r->pool, &u->free_bufs);
        if (cl == NULL) {
            return VLN_ERROR;
        }

        buf = cl->buf;

        // A buffer from the free list may still carry the values of its earlier use.
        vln_memzero(buf, sizeof(vln_buf_t));

        buf->flush = 1;
        buf->memory = 1;
        buf->pos = run.data;
        buf->last = run.data + run.len;
        buf->tag = u->output.tag;

        vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                      "grpc output buf %p", buf->pos);

        *ll = cl;
        // One read with DATA frames of 5 and 7 bytes gives two buffers, in the order of the
        // frames.
        ll = &cl->next;
    }
}


vln_int_t
vln_http_grpc_reinit_request(vln_http_request_t *r)
{
    vln_http_grpc_ctx_t  *ctx;

    ctx = (vln_http_grpc_ctx_t *) r->ctx[vln_http_grpc_module.ctx_index];

    if (ctx == NULL) {
        return VLN_OK;
    }

    // Progress left from the failed attempt would make the first bytes of the new connection look
    // like the middle of a frame.
    ctx->state = 0;
    ctx->frame_state = 0;
    ctx->fragment_state = 0;
    ctx->trailers_size = 0;

    ctx->header_sent = 0;
    ctx->output_closed = 0;
    ctx->output_blocked = 0;
    ctx->parsing_headers = 0;
    ctx->end_stream = 0;
    ctx->done = 0;
    ctx->status = 0;
    ctx->rst = 0;
    ctx->goaway = 0;
    ctx->indexing = 0;

    // The NULL connection makes vln_http_grpc_process_header fetch the data of the new one. The
    // chains are dropped with it, as frames made for the old connection do not belong on another.
    ctx->connection = NULL;
    ctx->in = NULL;
    ctx->busy = NULL;
    ctx->out = NULL;

    return VLN_OK;
}
