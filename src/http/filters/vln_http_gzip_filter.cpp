/*
 * Gzip compression of responses for clients that accept it.  The header
 * filter decides and rewrites the header; the body filter feeds the body
 * through deflate into a fixed set of recycled output buffers, holding
 * input back with postpone_gzipping and passing flushes on as sync
 * flushes.  zlib's memory for a response is one block from the request
 * pool, sized from the window and hash, given back when the stream ends.
 */
#include "vln_http_gzip_filter.h"


// Input links queue on ctx->in, zlib compresses them into ctx->out_buf, and filled buffers go
// through ctx->out to the next body filter, then wait on ctx->busy until sent and return through
// ctx->free. The header filter has to run first: the context it stores is what makes the body
// filter act, and without one the body passes unchanged. The body filter loops over add_data,
// get_buf and deflate, whose return codes say whether to feed on, pass output down or stop. zlib's
// memory comes from callbacks that cut up one block, and outgrowing that block raises the estimate
// for later responses.
static vln_int_t vln_http_gzip_filter_buffer(vln_http_gzip_ctx_t *ctx,
    vln_chain_t *in);
static vln_int_t vln_http_gzip_filter_deflate_start(vln_http_request_t *r,
    vln_http_gzip_ctx_t *ctx);
static vln_int_t vln_http_gzip_filter_add_data(vln_http_request_t *r,
    vln_http_gzip_ctx_t *ctx);
static vln_int_t vln_http_gzip_filter_get_buf(vln_http_request_t *r,
    vln_http_gzip_ctx_t *ctx);
static vln_int_t vln_http_gzip_filter_deflate(vln_http_request_t *r,
    vln_http_gzip_ctx_t *ctx);
static vln_int_t vln_http_gzip_filter_deflate_end(vln_http_request_t *r,
    vln_http_gzip_ctx_t *ctx);
static void *vln_http_gzip_filter_alloc(void *opaque, u_int items,
    u_int size);
static void vln_http_gzip_filter_free(void *opaque, void *address);
static void vln_http_gzip_filter_free_copy_buf(vln_http_request_t *r,
    vln_http_gzip_ctx_t *ctx);
static vln_int_t vln_http_gzip_preconfiguration(vln_conf_t *cf);
static vln_int_t vln_http_gzip_filter_init(vln_conf_t *cf);


static vln_http_module_t  vln_http_gzip_filter_module_ctx = {
    vln_http_gzip_preconfiguration,         /* preconfiguration */
    vln_http_gzip_filter_init,              /* postconfiguration */

    NULL,                                   /* create main configuration */
    NULL,                                   /* init main configuration */

    NULL,                                   /* create server configuration */
    NULL,                                   /* merge server configuration */

    vln_http_gzip_create_conf,              /* create location configuration */
    vln_http_gzip_merge_conf                /* merge location configuration */
};


vln_module_t  vln_http_gzip_filter_module = {
    VLN_MODULE_V1,
    &vln_http_gzip_filter_module_ctx,
    vln_http_gzip_filter_commands,
    VLN_HTTP_MODULE,
    NULL, NULL, NULL, NULL, NULL, NULL, NULL,
    VLN_MODULE_V1_PADDING
};


// Raised by the allocator when zlib asks for more than the smaller estimate holds, and read by the
// header filter, so that later responses in this process reserve the larger block.
vln_uint_t  vln_http_gzip_assume_large_state;

static vln_str_t  vln_http_gzip_encoding_name = vln_string("Content-Encoding");
static vln_str_t  vln_http_gzip_encoding_value = vln_string("gzip");

static vln_http_output_header_filter_t  vln_http_next_header_filter;
static vln_http_output_body_filter_t    vln_http_next_body_filter;


static vln_int_t
vln_http_gzip_header_filter(vln_http_request_t *r)
{
    vln_header_line_t     *h;
    vln_http_gzip_ctx_t   *ctx;
    vln_http_gzip_conf_t  *conf;
    vln_http_gzip_size_t   size;

    conf = (vln_http_gzip_conf_t *)
               r->loc_conf[vln_http_gzip_filter_module.ctx_index];

    // A length of -1 means unknown and passes the min_length test, so a streamed response is
    // compressed whatever its size turns out to be. With min_length 20, a known length of 19 is
    // left alone and 20 is compressed. A response with a non-empty encoding is skipped, or it
    // would be encoded twice.
    if (!conf->enable
        || (r->headers_out.status != VLN_HTTP_OK
            && r->headers_out.status != VLN_HTTP_FORBIDDEN
            && r->headers_out.status != VLN_HTTP_NOT_FOUND)
        || (r->headers_out.content_encoding
            && r->headers_out.content_encoding->value.len)
        || (r->headers_out.content_length_n != -1
            && r->headers_out.content_length_n < conf->min_length)
        || vln_http_test_content_type(r, &conf->types) == NULL
        || r->header_only)
    {
        return vln_http_next_header_filter(r);
    }

    // Set before the client's abilities are looked at, so a response that goes out uncompressed
    // for this client is marked too: a cache has to know that another client may get a different
    // body.
    r->gzip_vary = 1;

    // If the client check has already run for this request, its stored answer in gzip_ok is used
    // instead of running it again.
    if (!r->gzip_tested) {
        if (vln_http_gzip_ok(r) != VLN_OK) {
            return vln_http_next_header_filter(r);
        }

    } else if (!r->gzip_ok) {
        return vln_http_next_header_filter(r);
    }

    ctx = (vln_http_gzip_ctx_t *) vln_pcalloc(r->pool, sizeof(*ctx));
    if (ctx == NULL) {
        return VLN_ERROR;
    }

    // From here on the body filter compresses, so the paths that decline have to return above this
    // line.
    r->ctx[vln_http_gzip_filter_module.ctx_index] = ctx;

    ctx->request = r;
    ctx->buffering = (conf->postpone_gzipping != 0);

    // Has to come before vln_http_clear_content_length below: the window is fitted to the
    // uncompressed length, which is gone after that call.
    vln_http_gzip_size(r->headers_out.content_length_n,
                       (vln_int_t) conf->wbits, (vln_int_t) conf->memlevel,
                       conf->level, vln_http_gzip_assume_large_state, &size);

    ctx->wbits = (int) size.wbits;
    ctx->memlevel = (int) size.memlevel;
    ctx->allocated = size.allocated;
    ctx->large_state = size.large_state;

    h = vln_http_filter_push_line(&r->headers_out.headers,
                                  &vln_http_gzip_encoding_name,
                                  &vln_http_gzip_encoding_value);
    if (h == NULL) {
        return VLN_ERROR;
    }

    if (r->headers_out.content_encoding) {
        /* an empty line of its own would go out beside this one */
        r->headers_out.content_encoding->hash = 0;
    }

    r->headers_out.content_encoding = h;

    // deflate reads its input through a pointer, so the body has to arrive here in memory and not
    // as a range of a file.
    r->main_filter_need_in_memory = 1;

    // These three describe the uncompressed bytes. The compressed length is not known yet, ranges
    // would count positions in other data, and a strong ETag would promise byte equality that the
    // gzip form does not have.
    vln_http_clear_content_length(r);
    vln_http_clear_accept_ranges(r);
    vln_http_weak_etag(r);

    return vln_http_next_header_filter(r);
}


static vln_int_t
vln_http_gzip_body_filter(vln_http_request_t *r, vln_chain_t *in)
{
    int                   rc;
    vln_uint_t            flush;
    vln_chain_t          *cl;
    vln_http_gzip_ctx_t  *ctx;

    ctx = (vln_http_gzip_ctx_t *)
              r->ctx[vln_http_gzip_filter_module.ctx_index];

    // ctx->done is set at the end of the stream and on failure, so later calls go straight on and
    // do not touch a stream that has been torn down.
    if (ctx == NULL || ctx->done || r->header_only) {
        return vln_http_next_body_filter(r, in);
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "http gzip filter");

    if (ctx->buffering) {

        /* hold the first bytes back so that a short body is compressed
         * in one go */

        if (in) {
            switch (vln_http_gzip_filter_buffer(ctx, in)) {

            case VLN_OK:
                return VLN_OK;

            // The new input is already linked into ctx->in, so in is cleared; otherwise the code
            // below would queue it a second time.
            case VLN_DONE:
                in = NULL;
                break;

            default:  /* VLN_ERROR */
                goto failed;
            }

        } else {
            // A call without input asks for what is there to be sent, so holding back ends and the
            // queued bytes are compressed now.
            ctx->buffering = 0;
        }
    }

    // Started on first use, so a body that is still held back takes no zlib memory. After the
    // stream has ended the pointer is null again, but ctx->done stops the call before it gets
    // here.
    if (ctx->preallocated == NULL) {
        if (vln_http_gzip_filter_deflate_start(r, ctx) != VLN_OK) {
            goto failed;
        }
    }

    if (in) {
        if (vln_chain_add_copy(r->pool, &ctx->in, in) != VLN_OK) {
            goto failed;
        }

        r->connection->buffered |= VLN_HTTP_GZIP_BUFFERED;
    }

    if (ctx->nomem) {

        /* the output buffers are all out: try to send what they hold */

        if (vln_http_next_body_filter(r, NULL) == VLN_ERROR) {
            goto failed;
        }

        // There is no new output to add, so an empty chain is passed; the call is made to move
        // sent buffers from busy to free, where get_buf can find them.
        cl = NULL;

        vln_chain_update_chains(r->pool, &ctx->free, &ctx->busy, &cl,
                                (vln_buf_tag_t) &vln_http_gzip_filter_module);
        ctx->nomem = 0;
        flush = 0;

    } else {
        // Buffers still busy make the first round call the next filter even without new output,
        // which gives their unsent bytes another chance to go.
        flush = ctx->busy ? 1 : 0;
    }

    for ( ;; ) {

        /* cycle while we can write to a client */

        for ( ;; ) {

            /* cycle while there is data to feed zlib and ... */

            rc = (int) vln_http_gzip_filter_add_data(r, ctx);

            if (rc == VLN_DECLINED) {
                break;
            }

            if (rc == VLN_AGAIN) {
                continue;
            }

            /* ... there are buffers to write zlib output */

            rc = (int) vln_http_gzip_filter_get_buf(r, ctx);

            if (rc == VLN_DECLINED) {
                break;
            }

            if (rc == VLN_ERROR) {
                goto failed;
            }

            rc = (int) vln_http_gzip_filter_deflate(r, ctx);

            if (rc == VLN_OK) {
                break;
            }

            if (rc == VLN_ERROR) {
                goto failed;
            }

            /* rc == VLN_AGAIN */
        }

        // VLN_AGAIN tells the caller that output is still waiting further down. This is also where
        // the loop stops when buffers ran out and none came free: nomem stays set, and the next
        // call begins by trying to send.
        if (ctx->out == NULL && !flush) {
            vln_http_gzip_filter_free_copy_buf(r, ctx);

            return ctx->busy ? VLN_AGAIN : VLN_OK;
        }

        rc = (int) vln_http_next_body_filter(r, ctx->out);

        if (rc == VLN_ERROR) {
            goto failed;
        }

        vln_http_gzip_filter_free_copy_buf(r, ctx);

        // Sent buffers go to free and the others to busy. ctx->out starts again empty, so last_out
        // has to return to its head before deflate links more output.
        vln_chain_update_chains(r->pool, &ctx->free, &ctx->busy, &ctx->out,
                                (vln_buf_tag_t) &vln_http_gzip_filter_module);
        ctx->last_out = &ctx->out;

        ctx->nomem = 0;
        flush = 0;

        // The buffer marked last_buf has just been passed on, so the next filter's result is the
        // result for the whole body.
        if (ctx->done) {
            return rc;
        }
    }

    /* unreachable */

failed:

    ctx->done = 1;

    // deflate_end clears preallocated once it has given the block back, so a failure after that
    // point does not end the stream or free the block twice.
    if (ctx->preallocated) {
        deflateEnd(&ctx->zstream);

        vln_pfree(r->pool, ctx->preallocated);
        ctx->preallocated = NULL;
    }

    vln_http_gzip_filter_free_copy_buf(r, ctx);

    return VLN_ERROR;
}


/*
 * Buffering with postpone_gzipping: VLN_OK while input is still held
 * back (copied, so its producer may reuse its buffers), VLN_DONE once a
 * flush, the last buffer or enough bytes came and everything is queued
 * in ctx->in, VLN_ERROR.
 */
static vln_int_t
vln_http_gzip_filter_buffer(vln_http_gzip_ctx_t *ctx, vln_chain_t *in)
{
    size_t                 size, buffered;
    vln_buf_t             *b, *buf;
    vln_chain_t           *cl, **ll;
    vln_http_request_t    *r;
    vln_http_gzip_conf_t  *conf;

    r = ctx->request;

    r->connection->buffered |= VLN_HTTP_GZIP_BUFFERED;

    // Counted afresh from ctx->in, so bytes held by earlier calls are included; the walk also
    // leaves ll at the tail, where new links are added.
    buffered = 0;
    ll = &ctx->in;

    for (cl = ctx->in; cl; cl = cl->next) {
        buffered += (size_t) (cl->buf->last - cl->buf->pos);
        ll = &cl->next;
    }

    conf = (vln_http_gzip_conf_t *)
               r->loc_conf[vln_http_gzip_filter_module.ctx_index];

    while (in) {
        cl = vln_alloc_chain_link(r->pool);
        if (cl == NULL) {
            return VLN_ERROR;
        }

        b = in->buf;

        size = (size_t) (b->last - b->pos);
        buffered += size;

        // With postpone_gzipping 1000 and 900 bytes held, a buffer of 100 makes exactly 1000 and
        // is still held, while one of 101 ends the buffering. The flag then stays off, so this
        // buffer and those after it in the chain are linked without a copy.
        if (b->flush || b->last_buf || buffered > conf->postpone_gzipping) {
            ctx->buffering = 0;
        }

        if (ctx->buffering && size) {

            buf = vln_create_temp_buf(r->pool, size);
            if (buf == NULL) {
                return VLN_ERROR;
            }

            buf->last = vln_cpymem(buf->pos, b->pos, size);
            // Shows the producer that its buffer is consumed, so it can be reused while the copy
            // waits here.
            b->pos = b->last;

            buf->last_buf = b->last_buf;
            // add_data tells by this tag that the buffer is a copy to be freed later, and not one
            // that belongs to its producer.
            buf->tag = (vln_buf_tag_t) &vln_http_gzip_filter_module;

            cl->buf = buf;

        } else {
            // Empty buffers also take this path while buffering, as they have no bytes to keep.
            cl->buf = b;
        }

        *ll = cl;
        ll = &cl->next;
        in = in->next;
    }

    *ll = NULL;

    return ctx->buffering ? VLN_OK : VLN_DONE;
}


static vln_int_t
vln_http_gzip_filter_deflate_start(vln_http_request_t *r,
    vln_http_gzip_ctx_t *ctx)
{
    int                    rc;
    vln_http_gzip_conf_t  *conf;

    conf = (vln_http_gzip_conf_t *)
               r->loc_conf[vln_http_gzip_filter_module.ctx_index];

    // ctx->allocated is the size of the block here; from then on it is the room left, falling as
    // vln_http_gzip_filter_alloc moves free_mem forward.
    ctx->preallocated = vln_palloc(r->pool, ctx->allocated);
    if (ctx->preallocated == NULL) {
        return VLN_ERROR;
    }

    ctx->free_mem = (char *) ctx->preallocated;

    // Set before deflateInit2, which already allocates through these callbacks; opaque is how they
    // reach the block in ctx.
    ctx->zstream.zalloc = vln_http_gzip_filter_alloc;
    ctx->zstream.zfree = vln_http_gzip_filter_free;
    ctx->zstream.opaque = ctx;

    // Adding 16 to the window bits makes zlib write a gzip header and trailer in place of its own
    // format, so a window of 15 is passed as 31.
    rc = deflateInit2(&ctx->zstream, (int) conf->level, Z_DEFLATED,
                      ctx->wbits + 16, ctx->memlevel, Z_DEFAULT_STRATEGY);

    if (rc != Z_OK) {
        vln_log_error(VLN_LOG_ALERT, r->connection->log, 0,
                      "deflateInit2() failed: %d", rc);
        return VLN_ERROR;
    }

    ctx->last_out = &ctx->out;
    ctx->flush = Z_NO_FLUSH;

    return VLN_OK;
}


/*
 * Points zlib at the next input buffer when it has none.  VLN_OK (input
 * or a flush to work on), VLN_AGAIN (an empty buffer: try the next),
 * VLN_DECLINED (nothing queued).
 */
static vln_int_t
vln_http_gzip_filter_add_data(vln_http_request_t *r, vln_http_gzip_ctx_t *ctx)
{
    vln_chain_t  *cl;

    // Something is left to do: unread input, an unfinished flush, or output that did not fit.
    // Taking the next buffer now would overwrite next_in or let later input into the flush.
    if (ctx->zstream.avail_in || ctx->flush != Z_NO_FLUSH || ctx->redo) {
        return VLN_OK;
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "gzip in: %p", ctx->in);

    if (ctx->in == NULL) {
        return VLN_DECLINED;
    }

    if (ctx->copy_buf) {

        /* the copy made while buffering is used up: free it after the
         * output that came from it is passed on */

        ctx->copy_buf->next = ctx->copied;
        ctx->copied = ctx->copy_buf;
        ctx->copy_buf = NULL;
    }

    cl = ctx->in;
    ctx->in_buf = cl->buf;
    ctx->in = cl->next;

    // The link of a copy is kept so that both can be freed once zlib has read the bytes. Another
    // producer's buffer needs no such care, and in_buf still refers to it after its link is gone.
    if (ctx->in_buf->tag == (vln_buf_tag_t) &vln_http_gzip_filter_module) {
        ctx->copy_buf = cl;

    } else {
        vln_free_chain(r->pool, cl);
    }

    ctx->zstream.next_in = ctx->in_buf->pos;
    ctx->zstream.avail_in = (uInt) (ctx->in_buf->last - ctx->in_buf->pos);

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "gzip in_buf:%p ni:%p ai:%ud",
                  ctx->in_buf, ctx->zstream.next_in, ctx->zstream.avail_in);

    // Tested before flush because Z_FINISH writes out what is pending as well, so a buffer with
    // both marks needs no separate flush.
    if (ctx->in_buf->last_buf) {
        ctx->flush = Z_FINISH;

    } else if (ctx->in_buf->flush) {
        ctx->flush = Z_SYNC_FLUSH;

    } else if (ctx->zstream.avail_in == 0) {
        /* an empty buffer without a flag */
        return VLN_AGAIN;
    }

    return VLN_OK;
}


/* An output buffer for zlib when the last one is full.  VLN_OK,
 * VLN_DECLINED (all are out: nomem), VLN_ERROR. */
static vln_int_t
vln_http_gzip_filter_get_buf(vln_http_request_t *r, vln_http_gzip_ctx_t *ctx)
{
    vln_chain_t           *cl;
    vln_http_gzip_conf_t  *conf;

    // Room left in the current buffer is used first, so the output of several small inputs gathers
    // in one buffer, even across calls of the body filter.
    if (ctx->zstream.avail_out) {
        return VLN_OK;
    }

    conf = (vln_http_gzip_conf_t *)
               r->loc_conf[vln_http_gzip_filter_module.ctx_index];

    // Recycled buffers are taken before new ones are made. ctx->bufs counts those created and does
    // not fall, so with a limit of 4, a fifth buffer wanted while four are out gives nomem.
    if (ctx->free) {

        cl = ctx->free;
        ctx->out_buf = cl->buf;
        ctx->free = cl->next;

        vln_free_chain(r->pool, cl);

    } else if (ctx->bufs < conf->bufs.num) {

        ctx->out_buf = vln_create_temp_buf(r->pool, conf->bufs.size);
        if (ctx->out_buf == NULL) {
            return VLN_ERROR;
        }

        ctx->out_buf->tag = (vln_buf_tag_t) &vln_http_gzip_filter_module;
        ctx->out_buf->recycled = 1;
        ctx->bufs++;

    } else {
        ctx->nomem = 1;
        return VLN_DECLINED;
    }

    ctx->zstream.next_out = ctx->out_buf->pos;
    ctx->zstream.avail_out = (uInt) conf->bufs.size;

    return VLN_OK;
}


/*
 * One deflate call.  VLN_AGAIN to go on feeding, VLN_OK when this call's
 * output is ready to pass on (a flush, the end, or gzip_no_buffer with
 * no input left), VLN_ERROR.
 */
static vln_int_t
vln_http_gzip_filter_deflate(vln_http_request_t *r, vln_http_gzip_ctx_t *ctx)
{
    int                    rc;
    vln_buf_t             *b;
    vln_http_gzip_conf_t  *conf;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "deflate in: ni:%p no:%p ai:%ud ao:%ud fl:%d redo:%d",
                  ctx->zstream.next_in, ctx->zstream.next_out,
                  ctx->zstream.avail_in, ctx->zstream.avail_out,
                  ctx->flush, ctx->redo);

    rc = deflate(&ctx->zstream, (int) ctx->flush);

    // Z_BUF_ERROR means that no progress was possible, not that the stream is broken. It can come
    // up when the call before filled its buffer exactly and the repeat finds nothing more to
    // write.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        vln_log_error(VLN_LOG_ALERT, r->connection->log, 0,
                      "deflate() failed: %d, %d", ctx->flush, rc);
        return VLN_ERROR;
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "deflate out: ni:%p no:%p ai:%ud ao:%ud rc:%d",
                  ctx->zstream.next_in, ctx->zstream.next_out,
                  ctx->zstream.avail_in, ctx->zstream.avail_out, rc);

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "gzip in_buf:%p pos:%p",
                  ctx->in_buf, ctx->in_buf ? ctx->in_buf->pos : NULL);

    // next_in is null once the input is used up, so a repeat that merely drains output leaves
    // in_buf->pos as it was.
    if (ctx->zstream.next_in) {
        ctx->in_buf->pos = ctx->zstream.next_in;

        if (ctx->zstream.avail_in == 0) {
            ctx->zstream.next_in = NULL;
        }
    }

    ctx->out_buf->last = ctx->zstream.next_out;

    // The full buffer is queued, and redo brings about another deflate call even without new
    // input. ctx->flush is kept, since zlib expects the same flush value until its output is
    // complete, and avail_out at 0 makes get_buf supply a buffer first.
    if (ctx->zstream.avail_out == 0 && rc != Z_STREAM_END) {

        /* zlib wants to output some more gzipped data */

        if (vln_http_filter_link(r->pool, &ctx->last_out, ctx->out_buf) != VLN_OK) {
            return VLN_ERROR;
        }

        ctx->redo = 1;

        return VLN_AGAIN;
    }

    ctx->redo = 0;

    // Getting here with room left in the buffer means the sync flush is complete, so add_data may
    // take input again.
    if (ctx->flush == Z_SYNC_FLUSH) {

        ctx->flush = Z_NO_FLUSH;

        // The flush mark needs a buffer to travel on. If out_buf has bytes it goes now, and
        // avail_out 0 keeps zlib from writing to it afterwards. If the flush ended exactly with
        // the previous buffer, out_buf is empty: a blank buffer carries the mark and out_buf is
        // kept for later output.
        if (ctx->out_buf->last != ctx->out_buf->pos) {
            b = ctx->out_buf;
            ctx->zstream.avail_out = 0;

        } else {
            b = vln_calloc_buf(r->pool);
            if (b == NULL) {
                return VLN_ERROR;
            }
        }

        b->flush = 1;

        if (vln_http_filter_link(r->pool, &ctx->last_out, b) != VLN_OK) {
            return VLN_ERROR;
        }

        r->connection->buffered &= ~VLN_HTTP_GZIP_BUFFERED;

        return VLN_OK;
    }

    if (rc == Z_STREAM_END) {

        if (vln_http_gzip_filter_deflate_end(r, ctx) != VLN_OK) {
            return VLN_ERROR;
        }

        return VLN_OK;
    }

    conf = (vln_http_gzip_conf_t *)
               r->loc_conf[vln_http_gzip_filter_module.ctx_index];

    // While more input is queued, output is still gathered; it is passed on early once the last
    // queued buffer has been taken.
    if (conf->no_buffer && ctx->in == NULL) {

        if (vln_http_filter_link(r->pool, &ctx->last_out, ctx->out_buf) != VLN_OK) {
            return VLN_ERROR;
        }

        /* the buffer is handed on: the next output takes another */
        ctx->zstream.avail_out = 0;

        return VLN_OK;
    }

    return VLN_AGAIN;
}


static vln_int_t
vln_http_gzip_filter_deflate_end(vln_http_request_t *r,
    vln_http_gzip_ctx_t *ctx)
{
    int         rc;
    vln_buf_t  *b;

    // Copied before deflateEnd tears the stream down, so that the totals outlast it.
    ctx->zin = ctx->zstream.total_in;
    ctx->zout = ctx->zstream.total_out;

    rc = deflateEnd(&ctx->zstream);

    if (rc != Z_OK) {
        vln_log_error(VLN_LOG_ALERT, r->connection->log, 0,
                      "deflateEnd() failed: %d", rc);
        return VLN_ERROR;
    }

    vln_pfree(r->pool, ctx->preallocated);
    ctx->preallocated = NULL;

    b = ctx->out_buf;

    // An empty last buffer no longer claims to hold memory and just carries the last_buf mark.
    if (vln_buf_size(b) == 0) {
        b->temporary = 0;
    }

    b->last_buf = 1;

    if (vln_http_filter_link(r->pool, &ctx->last_out, b) != VLN_OK) {
        return VLN_ERROR;
    }

    ctx->zstream.avail_in = 0;
    ctx->zstream.avail_out = 0;

    ctx->done = 1;

    r->connection->buffered &= ~VLN_HTTP_GZIP_BUFFERED;

    return VLN_OK;
}


static void *
vln_http_gzip_filter_alloc(void *opaque, u_int items, u_int size)
{
    void                 *p;
    vln_uint_t            alloc;
    vln_http_gzip_ctx_t  *ctx = (vln_http_gzip_ctx_t *) opaque;

    alloc = (vln_uint_t) items * size;

    // Picks out a single item whose size is no multiple of 512: a request for 5900 bytes, 268 more
    // than 11 times 512, is charged as 8192. state_allocated lets this happen once per stream,
    // which is what vln_http_gzip_size makes room for.
    if (items == 1 && alloc % 512 != 0 && alloc < 8192
        && !ctx->state_allocated)
    {
        /* the deflate state: its size varies between zlib versions */
        ctx->state_allocated = 1;
        alloc = 8192;
    }

    if (alloc <= ctx->allocated) {
        p = ctx->free_mem;
        ctx->free_mem += alloc;
        ctx->allocated -= alloc;

        vln_log_debug(VLN_LOG_DEBUG_HTTP, ctx->request->connection->log, 0,
                      "gzip alloc: n:%ud s:%ud a:%ui p:%p",
                      items, size, alloc, p);

        return p;
    }

    // Outgrowing the smaller estimate raises the flag for later responses; outgrowing the larger
    // one is logged as an alert. In both cases this response goes on with memory taken straight
    // from the pool.
    if (ctx->large_state) {
        vln_log_error(VLN_LOG_ALERT, ctx->request->connection->log, 0,
                      "gzip filter failed to use preallocated memory: "
                      "%ud of %ui", items * size, (vln_uint_t) ctx->allocated);

    } else {
        vln_http_gzip_assume_large_state = 1;
    }

    p = vln_palloc(ctx->request->pool, (size_t) items * size);

    return p;
}


// Does nothing, because pieces of the block cannot be given back singly: the block goes as a whole
// in deflate_end or on failure. Pieces taken straight from the pool stay until the pool is
// destroyed.
static void
vln_http_gzip_filter_free(void *opaque, void *address)
{
    (void) opaque;
    (void) address;
}


// Called once the output made from the copies has been passed on, or on failure. The copy in
// ctx->copy_buf is not on this list, as zlib may still be reading it.
static void
vln_http_gzip_filter_free_copy_buf(vln_http_request_t *r,
    vln_http_gzip_ctx_t *ctx)
{
    vln_chain_t  *cl, *ln;

    for (cl = ctx->copied; cl; /* void */) {
        ln = cl;
        cl = cl->next;

        vln_pfree(r->pool, ln->buf->start);
        vln_free_chain(r->pool, ln);
    }

    ctx->copied = NULL;
}


// Narrows the window for a short body of known length and works out the memory block. For 1000
// bytes with wbits 15 and memlevel 8 the limits 16122, 7930, 3834 and 1786 are too wide and 762 is
// not, which gives wbits 11 and memlevel 4. From 9 or more, wbits cannot fall below 9, since 256 -
// 262 is negative. A length of 0 or -1 keeps the configured values.
void
vln_http_gzip_size(vln_off_t content_length, vln_int_t wbits,
    vln_int_t memlevel, vln_int_t level, vln_uint_t large_state,
    vln_http_gzip_size_t *size)
{
    vln_int_t  w;

    if (content_length > 0) {
        while (content_length < ((vln_off_t) 1 << (wbits - 1)) - 262) {
            wbits--;
            memlevel--;
        }

        if (memlevel < 1) {
            memlevel = 1;
        }
    }

    size->wbits = wbits;
    size->memlevel = memlevel;
    size->large_state = 0;

    // For wbits 15 and memlevel 8 this makes 131072 + 131072 + 8208 = 270352 bytes, and for the
    // 1000-byte body 8192 + 8192 + 8208 = 24592. Of the 8208, 8192 is what the allocator charges
    // for the deflate state.
    if (!large_state) {
        /* the window, the hash and 8208 for the pending buffer's share */
        size->allocated = ((size_t) 1 << (wbits + 2))
                          + ((size_t) 1 << (memlevel + 9))
                          + 8208;
        return;
    }

    /* zlib builds that keep a larger state need more, and level 1 a
     * window of at least 2^13 */
    w = (level == 1) ? vln_max(wbits, 13) : wbits;

    size->allocated = ((size_t) 1 << (w + 2))
                      + 5 * ((size_t) 1 << (memlevel + 6))
                      + 139568;
    size->large_state = 1;
}


static vln_int_t
vln_http_gzip_preconfiguration(vln_conf_t *cf)
{
    return vln_http_gzip_add_variables(cf);
}


static vln_int_t
vln_http_gzip_filter_init(vln_conf_t *cf)
{
    (void) cf;

    // The current head is saved before it is replaced, so this filter runs ahead of those
    // installed earlier and can pass on to them. In the other order it would call itself without
    // end.
    vln_http_next_header_filter = vln_http_top_header_filter;
    vln_http_top_header_filter = vln_http_gzip_header_filter;

    vln_http_next_body_filter = vln_http_top_body_filter;
    vln_http_top_body_filter = vln_http_gzip_body_filter;

    return VLN_OK;
}
