/*
 * Gzip decompression for clients that do not accept gzip: a response
 * whose Content-Encoding is "gzip" is inflated on its way out, so that
 * the filters after this one see plain text.  Several gzip members make
 * one body; a stream that breaks or ends before the response does fails
 * the response.
 */
#include "vln_http.h"
#include "vln_http_filters.h"

#include <zlib.h>


// Inflates gzip bodies inside the output filter chain. The header filter decides per response and
// creates the context; without one, the body filter passes data straight on. With one, a body call
// queues its input, then repeats three steps: take an input buffer, find room for output, call
// inflate once. Finished output gathers in a list for the next body filter. Output buffers
// circulate and their number is capped, so a slow client halts inflation until some come back. The
// zlib state, flush mode and repeat bit live in the context, which lets a later call resume where
// this one stopped.
typedef struct {
    vln_flag_t           enable;
    vln_bufs_t           bufs;
} vln_http_gunzip_conf_t;


// Zeroed memory is the required starting state: empty lists, no output room and all bits clear.
// The zlib hooks and last_out are set on the first body call.
typedef struct {
    vln_chain_t         *in;
    vln_chain_t         *free;
    vln_chain_t         *busy;
    vln_chain_t         *out;
    // Where the next link of out is attached: out itself while the list is empty, else the last
    // link's next field.
    vln_chain_t        **last_out;

    vln_buf_t           *in_buf;
    vln_buf_t           *out_buf;
    // Output buffers created so far. It does not go down, because buffers are reused through free
    // instead of being released.
    vln_int_t            bufs;

    unsigned             started:1;
    unsigned             flush:4;
    // inflate has to be called again before new input is taken: either it filled the output buffer
    // or the stream was reset for a further member.
    unsigned             redo:1;
    unsigned             done:1;
    // No output buffer could be had. If this is still set when the body filter is called again,
    // that call starts by pushing out the busy buffers.
    unsigned             nomem:1;

    z_stream             zstream;
    vln_http_request_t  *request;
} vln_http_gunzip_ctx_t;


static vln_int_t vln_http_gunzip_filter_inflate_start(vln_http_request_t *r,
    vln_http_gunzip_ctx_t *ctx);
static vln_int_t vln_http_gunzip_filter_add_data(vln_http_request_t *r,
    vln_http_gunzip_ctx_t *ctx);
static vln_int_t vln_http_gunzip_filter_get_buf(vln_http_request_t *r,
    vln_http_gunzip_ctx_t *ctx);
static vln_int_t vln_http_gunzip_filter_inflate(vln_http_request_t *r,
    vln_http_gunzip_ctx_t *ctx);
static vln_int_t vln_http_gunzip_filter_inflate_end(vln_http_request_t *r,
    vln_http_gunzip_ctx_t *ctx);
static void *vln_http_gunzip_filter_alloc(void *opaque, u_int items,
    u_int size);
static void vln_http_gunzip_filter_free(void *opaque, void *address);
static vln_int_t vln_http_gunzip_filter_init(vln_conf_t *cf);
static void *vln_http_gunzip_create_conf(vln_conf_t *cf);
static char *vln_http_gunzip_merge_conf(vln_conf_t *cf, void *parent,
    void *child);


static vln_command_t  vln_http_gunzip_filter_commands[] = {

    { vln_string("gunzip"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_FLAG,
      vln_conf_set_flag_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_gunzip_conf_t, enable),
      NULL },

    { vln_string("gunzip_buffers"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_TAKE2,
      vln_conf_set_bufs_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_gunzip_conf_t, bufs),
      NULL },

    vln_null_command
};


static vln_http_module_t  vln_http_gunzip_filter_module_ctx = {
    NULL,                                   /* preconfiguration */
    vln_http_gunzip_filter_init,            /* postconfiguration */

    NULL,                                   /* create main configuration */
    NULL,                                   /* init main configuration */

    NULL,                                   /* create server configuration */
    NULL,                                   /* merge server configuration */

    vln_http_gunzip_create_conf,            /* create location configuration */
    vln_http_gunzip_merge_conf              /* merge location configuration */
};


vln_module_t  vln_http_gunzip_filter_module = {
    VLN_MODULE_V1,
    &vln_http_gunzip_filter_module_ctx,
    vln_http_gunzip_filter_commands,
    VLN_HTTP_MODULE,
    NULL, NULL, NULL, NULL, NULL, NULL, NULL,
    VLN_MODULE_V1_PADDING
};


// The filters that headed the two chains when this one was installed; control goes on to them from
// here.
static vln_http_output_header_filter_t  vln_http_next_header_filter;
static vln_http_output_body_filter_t    vln_http_next_body_filter;


vln_int_t
vln_http_gunzip_header_filter(vln_http_request_t *r)
{
    vln_http_gunzip_ctx_t   *ctx;
    vln_http_gunzip_conf_t  *conf;

    conf = (vln_http_gunzip_conf_t *)
               r->loc_conf[vln_http_gunzip_filter_module.ctx_index];

    // The length is tested before the four bytes are compared, so a shorter value is not read past
    // its end. "GZIP" matches too, while a list such as "gzip, br" has another length and passes
    // unchanged.
    if (!conf->enable
        || r->headers_out.content_encoding == NULL
        || r->headers_out.content_encoding->value.len != 4
        || vln_strncasecmp(r->headers_out.content_encoding->value.data,
                           (u_char *) "gzip", 4) != 0)
    {
        return vln_http_next_header_filter(r);
    }

    // Set before the client is examined, so it covers both outcomes: which form of the body is
    // sent depends on the client.
    r->gzip_vary = 1;

    // If an earlier test has been made, its answer is in gzip_ok and is reused. A client that
    // accepts gzip gets the compressed stream as it is, and no context is created.
    if (!r->gzip_tested) {
        if (vln_http_gzip_ok(r) == VLN_OK) {
            return vln_http_next_header_filter(r);
        }

    } else if (r->gzip_ok) {
        return vln_http_next_header_filter(r);
    }

    ctx = (vln_http_gunzip_ctx_t *) vln_pcalloc(r->pool, sizeof(*ctx));
    if (ctx == NULL) {
        return VLN_ERROR;
    }

    r->ctx[vln_http_gunzip_filter_module.ctx_index] = ctx;

    ctx->request = r;

    // inflate reads its input through memory pointers, so buffers that merely name a part of a
    // file could not be fed to it.
    r->filter_need_in_memory = 1;

    r->headers_out.content_encoding->hash = 0;
    r->headers_out.content_encoding = NULL;

    // The inflated size is not known until the stream ends, offsets into the gzip data do not fit
    // the new body, and a strong entity tag would promise identical bytes.
    vln_http_clear_content_length(r);
    vln_http_clear_accept_ranges(r);
    vln_http_weak_etag(r);

    return vln_http_next_header_filter(r);
}


vln_int_t
vln_http_gunzip_body_filter(vln_http_request_t *r, vln_chain_t *in)
{
    vln_int_t               rc;
    vln_uint_t              flush;
    vln_chain_t            *cl;
    vln_http_gunzip_ctx_t  *ctx;

    ctx = (vln_http_gunzip_ctx_t *)
              r->ctx[vln_http_gunzip_filter_module.ctx_index];

    if (ctx == NULL || ctx->done) {
        return vln_http_next_body_filter(r, in);
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "http gunzip filter");

    if (!ctx->started) {
        if (vln_http_gunzip_filter_inflate_start(r, ctx) != VLN_OK) {
            goto failed;
        }
    }

    // New input goes behind whatever earlier calls left queued, since the loop can stop with input
    // waiting when output buffers run out. add_data later returns these links to the pool.
    if (in) {
        if (vln_chain_add_copy(r->pool, &ctx->in, in) != VLN_OK) {
            goto failed;
        }
    }

    if (ctx->nomem) {

        /* the output buffers are all out: try to send what they hold */

        if (vln_http_next_body_filter(r, NULL) == VLN_ERROR) {
            goto failed;
        }

        // nomem outlives a call only when that call returned with out empty, so there are no new
        // buffers to register here. An empty list is passed and the update merely moves drained
        // buffers from busy to free.
        cl = NULL;

        vln_chain_update_chains(r->pool, &ctx->free, &ctx->busy, &cl,
                                (vln_buf_tag_t) &vln_http_gunzip_filter_module);
        ctx->nomem = 0;
        flush = 0;

    } else {
        // With buffers still unsent, the next filter is called once even if this call produces
        // nothing, which gives the waiting data another chance. The branch above has just done so
        // and needs no second push.
        flush = ctx->busy ? 1 : 0;
    }

    for ( ;; ) {

        /* cycle while we can write to a client */

        for ( ;; ) {

            /* cycle while there is data to feed zlib and ... */

            rc = vln_http_gunzip_filter_add_data(r, ctx);

            if (rc == VLN_DECLINED) {
                break;
            }

            if (rc == VLN_AGAIN) {
                continue;
            }

            /* ... there are buffers to write zlib output */

            rc = vln_http_gunzip_filter_get_buf(r, ctx);

            // Not a failure: the loop is left so that the output gathered so far can be sent,
            // which may free a buffer for another round.
            if (rc == VLN_DECLINED) {
                break;
            }

            if (rc == VLN_ERROR) {
                goto failed;
            }

            rc = vln_http_gunzip_filter_inflate(r, ctx);

            if (rc == VLN_OK) {
                break;
            }

            if (rc == VLN_ERROR) {
                goto failed;
            }

            /* rc == VLN_AGAIN */
        }

        // Nothing to pass on and no push owed, so the call ends. VLN_AGAIN reports that some
        // output is still waiting to be sent.
        if (ctx->out == NULL && !flush) {
            return ctx->busy ? VLN_AGAIN : VLN_OK;
        }

        rc = vln_http_next_body_filter(r, ctx->out);

        if (rc == VLN_ERROR) {
            goto failed;
        }

        // Buffers leave out for busy, or for free once fully sent, where get_buf picks them up.
        // The tag identifies the buffers this filter created. last_out must then return to the
        // head, or new links would hang on a chain already handed over.
        vln_chain_update_chains(r->pool, &ctx->free, &ctx->busy, &ctx->out,
                                (vln_buf_tag_t) &vln_http_gunzip_filter_module);
        ctx->last_out = &ctx->out;

        vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                      "gunzip out: %p", ctx->out);

        // The send may have freed buffers, so the outer loop tries again. If it freed none,
        // get_buf sets nomem anew, out stays empty and the cleared flush lets the function return
        // instead of spinning.
        ctx->nomem = 0;
        flush = 0;

        if (ctx->done) {
            return rc;
        }
    }

    /* unreachable */

failed:

    // A failure is final: later calls bypass inflation rather than resume a stream left in an
    // unknown state.
    ctx->done = 1;

    return VLN_ERROR;
}


static vln_int_t
vln_http_gunzip_filter_inflate_start(vln_http_request_t *r,
    vln_http_gunzip_ctx_t *ctx)
{
    int  rc;

    // zlib wants the input fields and the memory hooks filled in before inflateInit2. opaque hands
    // the context to the allocator, which needs it to reach the request's pool.
    ctx->zstream.next_in = Z_NULL;
    ctx->zstream.avail_in = 0;

    ctx->zstream.zalloc = vln_http_gunzip_filter_alloc;
    ctx->zstream.zfree = vln_http_gunzip_filter_free;
    ctx->zstream.opaque = ctx;

    /* window bits + 16: gzip format, the largest window */
    rc = inflateInit2(&ctx->zstream, MAX_WBITS + 16);

    if (rc != Z_OK) {
        vln_log_error(VLN_LOG_ALERT, r->connection->log, 0,
                      "inflateInit2() failed: %d", rc);
        return VLN_ERROR;
    }

    ctx->started = 1;

    ctx->last_out = &ctx->out;
    ctx->flush = Z_NO_FLUSH;

    return VLN_OK;
}


/* As the gzip filter's: VLN_OK, VLN_AGAIN (an empty buffer), VLN_DECLINED
 * (no input queued). */
static vln_int_t
vln_http_gunzip_filter_add_data(vln_http_request_t *r,
    vln_http_gunzip_ctx_t *ctx)
{
    vln_chain_t  *cl;

    // Input that is not used up, a pending flush or a repeat must be finished first. Taking the
    // next buffer now would overwrite next_in and lose the unread bytes or the flush mode.
    if (ctx->zstream.avail_in || ctx->flush != Z_NO_FLUSH || ctx->redo) {
        return VLN_OK;
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "gunzip in: %p", ctx->in);

    if (ctx->in == NULL) {
        return VLN_DECLINED;
    }

    cl = ctx->in;
    ctx->in_buf = cl->buf;
    ctx->in = cl->next;
    vln_free_chain(r->pool, cl);

    ctx->zstream.next_in = ctx->in_buf->pos;
    ctx->zstream.avail_in = (uInt) (ctx->in_buf->last - ctx->in_buf->pos);

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "gunzip in_buf:%p ni:%p ai:%ud",
                  ctx->in_buf, ctx->zstream.next_in, ctx->zstream.avail_in);

    // An end mark outranks a flush mark. A flagged buffer goes on to inflate even when it is
    // empty, because the mark itself has to be acted on.
    if (ctx->in_buf->last_buf || ctx->in_buf->last_in_chain) {
        ctx->flush = Z_FINISH;

    } else if (ctx->in_buf->flush) {
        ctx->flush = Z_SYNC_FLUSH;

    } else if (ctx->zstream.avail_in == 0) {
        /* an empty buffer without a flag */
        return VLN_AGAIN;
    }

    return VLN_OK;
}


static vln_int_t
vln_http_gunzip_filter_get_buf(vln_http_request_t *r,
    vln_http_gunzip_ctx_t *ctx)
{
    vln_chain_t             *cl;
    vln_http_gunzip_conf_t  *conf;

    // The current buffer still has room and is filled further, possibly from several input
    // buffers. avail_out of 0 therefore also means that there is no current buffer, which is why
    // it is zeroed wherever a partly filled one is handed on.
    if (ctx->zstream.avail_out) {
        return VLN_OK;
    }

    conf = (vln_http_gunzip_conf_t *)
               r->loc_conf[vln_http_gunzip_filter_module.ctx_index];

    if (ctx->free) {
        cl = ctx->free;
        ctx->out_buf = cl->buf;
        ctx->free = cl->next;

        vln_free_chain(r->pool, cl);

        // The buffer may have carried a flush mark on its last trip; left set, it would force a
        // flush on ordinary data.
        ctx->out_buf->flush = 0;

    } else if (ctx->bufs < conf->bufs.num) {

        ctx->out_buf = vln_create_temp_buf(r->pool, conf->bufs.size);
        if (ctx->out_buf == NULL) {
            return VLN_ERROR;
        }

        ctx->out_buf->tag = (vln_buf_tag_t) &vln_http_gunzip_filter_module;
        ctx->out_buf->recycled = 1;
        ctx->bufs++;

    } else {
        ctx->nomem = 1;
        return VLN_DECLINED;
    }

    // The full configured size is offered to zlib, so pos has to stand at the start of the
    // buffer's memory.
    ctx->zstream.next_out = ctx->out_buf->pos;
    ctx->zstream.avail_out = (uInt) conf->bufs.size;

    return VLN_OK;
}


/* One inflate call: VLN_AGAIN to go on, VLN_OK when this call's output is
 * ready to pass on, VLN_ERROR. */
static vln_int_t
vln_http_gunzip_filter_inflate(vln_http_request_t *r,
    vln_http_gunzip_ctx_t *ctx)
{
    int         rc;
    vln_buf_t  *b;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "inflate in: ni:%p no:%p ai:%ud ao:%ud fl:%d redo:%d",
                  ctx->zstream.next_in, ctx->zstream.next_out,
                  ctx->zstream.avail_in, ctx->zstream.avail_out,
                  ctx->flush, ctx->redo);

    rc = inflate(&ctx->zstream, (int) ctx->flush);

    // Z_BUF_ERROR only says that no progress was possible, as with a flagged buffer that brings no
    // bytes. The stream remains usable, so it is not treated as an error.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                      "inflate() failed: %d, %d", ctx->flush, rc);
        return VLN_ERROR;
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "inflate out: ni:%p no:%p ai:%ud ao:%ud rc:%d",
                  ctx->zstream.next_in, ctx->zstream.next_out,
                  ctx->zstream.avail_in, ctx->zstream.avail_out, rc);

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "gunzip in_buf:%p pos:%p",
                  ctx->in_buf, ctx->in_buf ? ctx->in_buf->pos : NULL);

    // Advancing pos tells the buffer's owner what has been consumed. Once the input is used up
    // next_in becomes null, so a repeat call without input leaves in_buf alone.
    if (ctx->zstream.next_in) {
        ctx->in_buf->pos = ctx->zstream.next_in;

        if (ctx->zstream.avail_in == 0) {
            ctx->zstream.next_in = NULL;
        }
    }

    ctx->out_buf->last = ctx->zstream.next_out;

    // A full buffer may mean that more output is waiting inside zlib, so another call comes before
    // any flush or end is handled. With 4096-byte buffers, 10000 bytes of output fill two, and the
    // third call leaves 1808 bytes and avail_out 2288. If the output ended exactly at the edge,
    // the repeat adds nothing and the code below continues.
    if (ctx->zstream.avail_out == 0) {

        /* zlib wants to output some more data */

        if (vln_http_filter_link(r->pool, &ctx->last_out, ctx->out_buf) != VLN_OK) {
            return VLN_ERROR;
        }

        ctx->redo = 1;

        return VLN_AGAIN;
    }

    ctx->redo = 0;

    if (ctx->flush == Z_SYNC_FLUSH) {

        ctx->flush = Z_NO_FLUSH;

        // Output in hand carries the flush mark itself, and avail_out 0 makes get_buf find another
        // buffer. Without output, a separate empty buffer carries the mark and out_buf stays in
        // use.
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

        return VLN_OK;
    }

    // The response has ended and its input is used up, so the stream must be complete too; any
    // other result means a truncated body. Bytes still unread belong to a further member and are
    // handled below.
    if (ctx->flush == Z_FINISH && ctx->zstream.avail_in == 0) {

        if (rc != Z_STREAM_END) {
            vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                          "inflate() returned %d on response end", rc);
            return VLN_ERROR;
        }

        if (vln_http_gunzip_filter_inflate_end(r, ctx) != VLN_OK) {
            return VLN_ERROR;
        }

        return VLN_OK;
    }

    // inflate stops at a member's end and leaves the following bytes unread; the reset keeps the
    // allocated state and starts on the next header. If a member ends exactly with its buffer, the
    // reset waits: the next call returns Z_STREAM_END at once with the new bytes untouched, and
    // this branch runs then.
    if (rc == Z_STREAM_END && ctx->zstream.avail_in > 0) {

        /* another gzip member follows */

        rc = inflateReset(&ctx->zstream);

        if (rc != Z_OK) {
            vln_log_error(VLN_LOG_ALERT, r->connection->log, 0,
                          "inflateReset() failed: %d", rc);
            return VLN_ERROR;
        }

        ctx->redo = 1;

        return VLN_AGAIN;
    }

    // With no input queued, partial output is sent now instead of being held for a later call.
    // With more queued, the same buffer goes on filling.
    if (ctx->in == NULL) {

        b = ctx->out_buf;

        if (vln_buf_size(b) == 0) {
            return VLN_OK;
        }

        if (vln_http_filter_link(r->pool, &ctx->last_out, b) != VLN_OK) {
            return VLN_ERROR;
        }

        ctx->zstream.avail_out = 0;

        return VLN_OK;
    }

    return VLN_AGAIN;
}


static vln_int_t
vln_http_gunzip_filter_inflate_end(vln_http_request_t *r,
    vln_http_gunzip_ctx_t *ctx)
{
    int         rc;
    vln_buf_t  *b;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "gunzip inflate end");

    rc = inflateEnd(&ctx->zstream);

    if (rc != Z_OK) {
        vln_log_error(VLN_LOG_ALERT, r->connection->log, 0,
                      "inflateEnd() failed: %d", rc);
        return VLN_ERROR;
    }

    b = ctx->out_buf;

    // The end marks need a buffer even when no output is left, for instance when the body exactly
    // filled the previous one.
    if (vln_buf_size(b) == 0) {

        b = vln_calloc_buf(ctx->request->pool);
        if (b == NULL) {
            return VLN_ERROR;
        }
    }

    if (vln_http_filter_link(r->pool, &ctx->last_out, b) != VLN_OK) {
        return VLN_ERROR;
    }

    // Only the main request ends the whole response; a subrequest ends just its own part. The link
    // already points at b, so marks set now are seen by the next filter.
    b->last_buf = (r == r->main) ? 1 : 0;
    b->last_in_chain = 1;
    b->sync = 1;

    ctx->done = 1;

    return VLN_OK;
}


// Widening items first makes the product a size_t: in 32 bits, 65536 times 65536 would wrap to 0.
static void *
vln_http_gunzip_filter_alloc(void *opaque, u_int items, u_int size)
{
    vln_http_gunzip_ctx_t  *ctx = (vln_http_gunzip_ctx_t *) opaque;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, ctx->request->connection->log, 0,
                  "gunzip alloc: n:%ud s:%ud", items, size);

    return vln_palloc(ctx->request->pool, (size_t) items * size);
}


// Pool memory goes away with the request, so there is nothing to release. The hook must still
// exist, since zlib replaces a null zfree with its own, which would call free() on pool memory.
static void
vln_http_gunzip_filter_free(void *opaque, void *address)
{
    (void) opaque;
    (void) address;
}


static void *
vln_http_gunzip_create_conf(vln_conf_t *cf)
{
    vln_http_gunzip_conf_t  *conf;

    conf = (vln_http_gunzip_conf_t *) vln_pcalloc(cf->pool, sizeof(*conf));
    if (conf == NULL) {
        return NULL;
    }

    /* bufs.num 0: unset */

    conf->enable = VLN_CONF_UNSET;

    return conf;
}


static char *
vln_http_gunzip_merge_conf(vln_conf_t *cf, void *parent, void *child)
{
    vln_http_gunzip_conf_t  *prev = (vln_http_gunzip_conf_t *) parent;
    vln_http_gunzip_conf_t  *conf = (vln_http_gunzip_conf_t *) child;

    (void) cf;

    vln_conf_merge_value(conf->enable, prev->enable, 0);

    // The default is 128k in page-sized buffers, 32 of them with 4096-byte pages, and this product
    // bounds the output memory of one response.
    vln_conf_merge_bufs_value(conf->bufs, prev->bufs,
                              (vln_int_t) ((128 * 1024) / vln_pagesize),
                              (size_t) vln_pagesize);

    return VLN_CONF_OK;
}


static vln_int_t
vln_http_gunzip_filter_init(vln_conf_t *cf)
{
    (void) cf;

    // The current top is saved before it is replaced; in the reverse order the filter would call
    // itself without end.
    vln_http_next_header_filter = vln_http_top_header_filter;
    vln_http_top_header_filter = vln_http_gunzip_header_filter;

    vln_http_next_body_filter = vln_http_top_body_filter;
    vln_http_top_body_filter = vln_http_gunzip_body_filter;

    return VLN_OK;
}
