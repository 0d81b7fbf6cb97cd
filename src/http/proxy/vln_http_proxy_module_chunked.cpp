/*
 * The body filters of a chunked upstream response, buffered (event-pipe
 * buffers) and unbuffered (the upstream's receive buffer), and the
 * trailer reader.  Data is never copied: each chunk's bytes become a
 * buffer record pointing into the buffer they were read into.
 */
#include "vln_http_proxy_module.h"


/*
 * Reads trailer lines from buf (positioned at the first one) through the
 * request's trailers buffer into the response's trailer list.  VLN_OK
 * at the empty line (buf->pos after it), VLN_AGAIN (buf used up),
 * VLN_ERROR after logging.
 */
static vln_int_t
vln_http_proxy_process_trailer(vln_http_request_t *r, vln_buf_t *buf)
{
    size_t                      n;
    vln_int_t                   rc;
    vln_buf_t                  *b;
    vln_header_line_t          *h;
    vln_http_upstream_t        *u;
    vln_http_proxy_ctx_t       *ctx;
    vln_http_proxy_loc_conf_t  *plcf;

    u = r->upstream;
    ctx = (vln_http_proxy_ctx_t *) r->ctx[vln_http_proxy_module.ctx_index];

    // The trailers buffer also marks that the trailer section has begun: both filters test
    // ctx->trailers and, once it is set, bring later data here instead of to the chunk parser.
    // r->state is cleared along with its creation so that the line parser starts afresh. Later
    // calls keep the state, since a line may be cut between two reads.
    if (ctx->trailers == NULL) {
        plcf = (vln_http_proxy_loc_conf_t *)
                   r->loc_conf[vln_http_proxy_module.ctx_index];

        ctx->trailers = vln_create_temp_buf(r->pool,
                                            plcf->upstream.buffer_size);
        if (ctx->trailers == NULL) {
            return VLN_ERROR;
        }

        r->state = 0;
    }

    b = ctx->trailers;

    // Takes no more than fits. b is not rewound between calls, so buffer_size bounds all the
    // trailer bytes together, not a single line.
    n = vln_min((size_t) (b->end - b->last), (size_t) (buf->last - buf->pos));

    b->last = vln_cpymem(b->last, buf->pos, n);

    for ( ;; ) {

        rc = vln_http_parse_header_line(r, b, 1);

        if (rc == VLN_OK) {
            h = vln_http_proxy_push_line(r, &u->headers_in.trailers,
                                         r->header_name_start,
                                         r->header_name_end
                                         - r->header_name_start,
                                         r->header_start,
                                         r->header_end - r->header_start);
            if (h == NULL) {
                return VLN_ERROR;
            }

            vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                          "http proxy trailer: \"%V: %V\"",
                          &h->name, &h->value);
            continue;
        }

        // The parser may stop before the end of the copied bytes. What remains in b came after the
        // empty line and must stay unread in buf: with n = 20 and 5 bytes left in b, buf->pos
        // moves by 15.
        if (rc == VLN_HTTP_PARSE_HEADER_DONE) {
            buf->pos += n - (b->last - b->pos);

            vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                          "http proxy trailer done");
            return VLN_OK;
        }

        // The section is unfinished and all n bytes are used up. With b full no later call could
        // add to it, so that ends as an error; it also covers an n that was cut short by the room
        // in b.
        if (rc == VLN_AGAIN) {
            buf->pos += n;

            if (b->last == b->end) {
                vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                              "upstream sent too big trailers");
                return VLN_ERROR;
            }

            return VLN_AGAIN;
        }

        // Shows the line up to the byte before b->pos, then that byte in hex, since it may not be
        // printable.
        vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                      "upstream sent invalid trailer: \"%*s\\x%02xd...\"",
                      (size_t) (b->pos - 1 - r->header_name_start),
                      r->header_name_start, (int) *(b->pos - 1));
        return VLN_ERROR;
    }
}


/* b covers the chunk data at buf->pos: the rest of the chunk, or what of
 * it this buffer holds; buf->pos moves past it. */
static void
vln_http_proxy_take_chunk(vln_http_chunked_t *chunked, vln_buf_t *buf,
    vln_buf_t *b)
{
    // chunked->size carries the rest of the chunk from one buffer to the next. With size 100 and
    // 40 bytes here, b covers 40 and size becomes 60; with 150 bytes here, b covers 100, size
    // becomes 0 and 50 bytes stay for the parser.
    b->pos = buf->pos;

    if (buf->last - buf->pos >= chunked->size) {
        buf->pos += (size_t) chunked->size;
        chunked->size = 0;

    } else {
        chunked->size -= buf->last - buf->pos;
        buf->pos = buf->last;
    }

    b->last = buf->pos;
}


/* The end of the body: reusable unless bytes follow it. */
static void
vln_http_proxy_body_end(vln_http_request_t *r, vln_buf_t *buf,
    const char *what)
{
    vln_http_upstream_t  *u;

    u = r->upstream;

    // Callers must have moved buf->pos past the last byte of the body first, because whatever is
    // left is taken as stray data and turns keepalive off again.
    u->keepalive = !u->headers_in.connection_close;

    if (buf->pos != buf->last) {
        vln_log_error(VLN_LOG_WARN, r->connection->log, 0,
                      "upstream sent data after %s", what);
        u->keepalive = 0;
    }
}


/* Trailers begun in an earlier buffer go on in this one.  VLN_OK (done or
 * waiting), VLN_ERROR; *done tells which. */
static vln_int_t
vln_http_proxy_more_trailers(vln_http_request_t *r, vln_buf_t *buf,
    vln_uint_t *done)
{
    vln_int_t  rc;

    *done = 0;

    rc = vln_http_proxy_process_trailer(r, buf);

    if (rc == VLN_ERROR) {
        return VLN_ERROR;
    }

    // VLN_AGAIN is folded into VLN_OK with *done left at 0, so that a caller has one failure value
    // to test.
    if (rc == VLN_OK) {
        *done = 1;
        vln_http_proxy_body_end(r, buf, "trailers");
    }

    return VLN_OK;
}


vln_int_t
vln_http_proxy_chunked_filter(vln_event_pipe_t *p, vln_buf_t *buf)
{
    vln_int_t                   rc;
    vln_uint_t                  done;
    vln_buf_t                  *b, **prev;
    vln_chain_t                *cl;
    vln_http_request_t         *r;
    vln_http_upstream_t        *u;
    vln_http_proxy_ctx_t       *ctx;
    vln_http_proxy_loc_conf_t  *plcf;

    if (buf->pos == buf->last) {
        return VLN_OK;
    }

    r = (vln_http_request_t *) p->input_ctx;
    ctx = (vln_http_proxy_ctx_t *) r->ctx[vln_http_proxy_module.ctx_index];

    if (ctx == NULL) {
        return VLN_ERROR;
    }

    u = r->upstream;
    plcf = (vln_http_proxy_loc_conf_t *)
               r->loc_conf[vln_http_proxy_module.ctx_index];

    if (p->upstream_done) {
        vln_log_debug(VLN_LOG_DEBUG_HTTP, p->log, 0,
                      "http proxy data after close");
        return VLN_OK;
    }

    // A length of 0 means the body ended in an earlier buffer. The first extra data is logged and
    // sets upstream_done, so further data is dropped by the test above without another warning.
    if (p->length == 0) {
        vln_log_error(VLN_LOG_WARN, p->log, 0,
                      "upstream sent data after final chunk");
        u->keepalive = 0;
        p->upstream_done = 1;
        return VLN_OK;
    }

    // This must come before the chunk parser, which would take trailer lines for chunk sizes.
    // Trailer bytes are copied out of buf, so no record points into it and it can go straight to
    // the free list.
    if (ctx->trailers) {
        if (vln_http_proxy_more_trailers(r, buf, &done) != VLN_OK) {
            return VLN_ERROR;
        }

        if (done) {
            p->length = 0;
        }

        return vln_event_pipe_add_free_buf(p, buf);
    }

    // The records made from buf are linked through shadow: buf to the first, each to the next.
    // With two chunks this gives buf, b1, b2, and the code after the loop closes the ring from b2
    // back to buf.
    b = NULL;
    prev = &buf->shadow;

    for ( ;; ) {

        rc = vln_http_parse_chunked(r, buf, &ctx->chunked,
                                    plcf->upstream.pass_trailers);

        if (rc == VLN_OK) {

            /* a chunk's data, all or the part in this buffer */

            cl = vln_chain_get_free_buf(p->pool, &p->free);
            if (cl == NULL) {
                return VLN_ERROR;
            }

            b = cl->buf;

            // The record may come from the free list with old flags and links. A leftover shadow
            // or last_shadow would break the ring, so everything is cleared before the fields are
            // set; b->last is filled in by vln_http_proxy_take_chunk().
            vln_memzero(b, sizeof(vln_buf_t));

            b->pos = buf->pos;
            b->start = buf->start;
            b->end = buf->end;
            b->tag = p->tag;
            b->temporary = 1;
            b->recycled = 1;
            b->num = buf->num;

            *prev = b;
            prev = &b->shadow;

            // p->last_in is used only when p->in is not empty; otherwise the new link becomes the
            // head.
            if (p->in) {
                *p->last_in = cl;

            } else {
                p->in = cl;
            }

            p->last_in = &cl->next;

            vln_http_proxy_take_chunk(&ctx->chunked, buf, b);

            vln_log_debug(VLN_LOG_DEBUG_EVENT, p->log, 0,
                          "input buf #%d %p", b->num, b->pos);

            continue;
        }

        if (rc == VLN_DONE) {

            // The parser was given the same flag, and the trailer lines are read here from where
            // it left buf->pos.
            if (plcf->upstream.pass_trailers) {
                rc = vln_http_proxy_process_trailer(r, buf);

                if (rc == VLN_ERROR) {
                    return VLN_ERROR;
                }

                // The length of 1 just means "not finished": it keeps the next call out of the
                // "after final chunk" branch, so that it reaches the ctx->trailers test.
                if (rc == VLN_AGAIN) {
                    p->length = 1;
                    break;
                }
            }

            p->length = 0;
            vln_http_proxy_body_end(r, buf, "final chunk");

            break;
        }

        if (rc == VLN_AGAIN) {
            p->length = ctx->chunked.length;
            break;
        }

        vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                      "upstream sent invalid chunked response");

        return VLN_ERROR;
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "http proxy chunked state %ui, length %O",
                  ctx->chunked.state, p->length);

    // b is the last record made from this buffer. last_shadow marks it as the end of the ring, and
    // its shadow leads back to buf, whose memory the records still use.
    if (b) {
        b->shadow = buf;
        b->last_shadow = 1;

        vln_log_debug(VLN_LOG_DEBUG_EVENT, p->log, 0,
                      "input buf %p %z", b->pos, (size_t) (b->last - b->pos));

        return VLN_OK;
    }

    /* no data in this buffer: it can be read into again */

    return vln_event_pipe_add_free_buf(p, buf);
}


vln_int_t
vln_http_proxy_non_buffered_chunked_filter(void *data, ssize_t bytes)
{
    vln_int_t                   rc;
    vln_uint_t                  done;
    vln_buf_t                  *b, *buf;
    vln_chain_t                *cl, **ll;
    vln_http_request_t         *r;
    vln_http_upstream_t        *u;
    vln_http_proxy_ctx_t       *ctx;
    vln_http_proxy_loc_conf_t  *plcf;

    r = (vln_http_request_t *) data;
    ctx = (vln_http_proxy_ctx_t *) r->ctx[vln_http_proxy_module.ctx_index];

    if (ctx == NULL) {
        return VLN_ERROR;
    }

    u = r->upstream;
    plcf = (vln_http_proxy_loc_conf_t *)
               r->loc_conf[vln_http_proxy_module.ctx_index];

    buf = &u->buffer;

    // The new bytes lie right after the old buf->last, so pos is put there first and then last is
    // moved over them. Swapping the two lines would leave nothing to parse.
    buf->pos = buf->last;
    buf->last += bytes;

    if (u->length == 0) {
        vln_log_error(VLN_LOG_WARN, r->connection->log, 0,
                      "upstream sent data after final chunk");
        u->keepalive = 0;
        return VLN_OK;
    }

    if (ctx->trailers) {
        if (vln_http_proxy_more_trailers(r, buf, &done) != VLN_OK) {
            return VLN_ERROR;
        }

        if (done) {
            u->length = 0;
        }

        return VLN_OK;
    }

    // Finds the end of out_bufs, so that new records follow those still waiting and the body keeps
    // its order.
    for (cl = u->out_bufs, ll = &u->out_bufs; cl; cl = cl->next) {
        ll = &cl->next;
    }

    for ( ;; ) {

        rc = vln_http_parse_chunked(r, buf, &ctx->chunked,
                                    plcf->upstream.pass_trailers);

        if (rc == VLN_OK) {

            cl = vln_chain_get_free_buf(r->pool, &u->free_bufs);
            if (cl == NULL) {
                return VLN_ERROR;
            }

            *ll = cl;
            ll = &cl->next;

            b = cl->buf;

            // Unlike in the buffered filter, the record is not cleared and gets no shadow links:
            // it points into u->buffer, and b->last is set by vln_http_proxy_take_chunk().
            b->flush = 1;
            b->memory = 1;
            b->pos = buf->pos;
            b->tag = u->output.tag;

            vln_http_proxy_take_chunk(&ctx->chunked, buf, b);

            vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                          "http proxy out buf %p %z",
                          b->pos, (size_t) (b->last - b->pos));

            continue;
        }

        if (rc == VLN_DONE) {

            if (plcf->upstream.pass_trailers) {
                rc = vln_http_proxy_process_trailer(r, buf);

                if (rc == VLN_ERROR) {
                    return VLN_ERROR;
                }

                // As in the buffered filter, a nonzero length keeps the body open until the empty
                // line arrives.
                if (rc == VLN_AGAIN) {
                    u->length = 1;
                    return VLN_OK;
                }
            }

            u->length = 0;
            vln_http_proxy_body_end(r, buf, "final chunk");

            break;
        }

        // u->length keeps its value, which the test at the top has shown to be nonzero, so the
        // body still counts as unfinished.
        if (rc == VLN_AGAIN) {
            break;
        }

        vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                      "upstream sent invalid chunked response");

        return VLN_ERROR;
    }

    return VLN_OK;
}
