/*
 * The output chain: buffers pass on unchanged whenever the next stage can
 * take them as they are; otherwise memory is copied, or file data read,
 * into a bounded set of own buffers that are recycled as they are sent.
 */
#include "vln_core.h"


/* "nothing passed on yet": distinct from every result code */
#define VLN_OUTPUT_NONE  1


static bool vln_output_chain_as_is(vln_output_chain_ctx_t *ctx,
    vln_buf_t *buf);
static vln_int_t vln_output_chain_get_buf(vln_output_chain_ctx_t *ctx,
    vln_off_t bsize, vln_chain_t *out);
static vln_int_t vln_output_chain_align_file_buf(vln_output_chain_ctx_t *ctx,
    vln_off_t bsize);
static vln_int_t vln_output_chain_new_buf(vln_output_chain_ctx_t *ctx,
    vln_off_t bsize);
static vln_int_t vln_output_chain_copy_buf(vln_output_chain_ctx_t *ctx);
static void vln_output_chain_take_file_range(vln_output_chain_ctx_t *ctx,
    vln_buf_t *dst, vln_buf_t *src, vln_off_t n);


vln_int_t
vln_output_chain(vln_output_chain_ctx_t *ctx, vln_chain_t *in)
{
    vln_int_t      rc, last;
    vln_off_t      bsize;
    vln_chain_t   *cl, *out, **last_out;

    /* a stop asked for in an earlier call has been made */
    ctx->yield = 0;

    if (ctx->in == NULL && ctx->busy == NULL
        && (in == NULL
            || (in->next == NULL && vln_output_chain_as_is(ctx, in->buf))))
    {
        /* the common case costs no allocation at all */
        return ctx->output_filter(ctx->filter_ctx, in);
    }

    if (in && vln_chain_add_copy(ctx->pool, &ctx->in, in) != VLN_OK) {
        return VLN_ERROR;
    }

    out = NULL;
    last_out = &out;
    last = VLN_OUTPUT_NONE;

    for ( ;; ) {

        while (ctx->in) {

            bsize = vln_buf_size(ctx->in->buf);

            rc = vln_buf_check_size(ctx->in->buf, bsize, ctx->pool->log,
                                    "output");

            if (rc == VLN_ERROR) {
                return VLN_ERROR;
            }

            if (rc == VLN_DECLINED) {
                cl = ctx->in;
                ctx->in = cl->next;
                vln_free_chain(ctx->pool, cl);
                continue;
            }

            if (vln_output_chain_as_is(ctx, ctx->in->buf)) {
                cl = ctx->in;
                ctx->in = cl->next;

                cl->next = NULL;
                *last_out = cl;
                last_out = &cl->next;
                continue;
            }

            if (ctx->buf == NULL) {
                rc = vln_output_chain_get_buf(ctx, bsize, out);

                if (rc == VLN_ERROR) {
                    return VLN_ERROR;
                }

                if (rc == VLN_DECLINED) {
                    break;
                }
            }

            if (vln_output_chain_copy_buf(ctx) == VLN_ERROR) {
                return VLN_ERROR;
            }

            if (vln_buf_size(ctx->in->buf) == 0) {
                cl = ctx->in;
                ctx->in = cl->next;
                vln_free_chain(ctx->pool, cl);
            }

            cl = vln_alloc_chain_link(ctx->pool);
            if (cl == NULL) {
                return VLN_ERROR;
            }

            cl->buf = ctx->buf;
            cl->next = NULL;
            *last_out = cl;
            last_out = &cl->next;
            ctx->buf = NULL;
        }

        if (out == NULL && last != VLN_OUTPUT_NONE) {
            return ctx->in ? VLN_AGAIN : last;
        }

        last = ctx->output_filter(ctx->filter_ctx, out);

        if (last == VLN_ERROR || last == VLN_DONE) {
            return last;
        }

        vln_chain_update_chains(ctx->pool, &ctx->free, &ctx->busy, &out,
                                ctx->tag);
        last_out = &out;

        if (ctx->yield) {
            ctx->yield = 0;

            if (ctx->in) {
                return VLN_AGAIN;
            }
        }
    }
}


/* Whether buf can go to the next stage without a copy. */
static bool
vln_output_chain_as_is(vln_output_chain_ctx_t *ctx, vln_buf_t *buf)
{
    bool  sendfile;

    if (vln_buf_special(buf)) {
        return true;
    }

    sendfile = ctx->sendfile;

    if (buf->in_file && buf->file->directio) {
        sendfile = false;
    }

    if (!sendfile) {
        if (!vln_buf_in_memory(buf)) {
            return false;
        }

        /* the stage cannot send from files: it sends the memory copy */
        buf->in_file = 0;
    }

    if (ctx->need_in_memory && !vln_buf_in_memory(buf)) {
        return false;
    }

    if (ctx->need_in_temp && (buf->memory || buf->mmap)) {
        return false;
    }

    return true;
}


/*
 * Sets ctx->buf: a direct-I/O buffer, a free own buffer or a new one.
 * VLN_DECLINED when none may be had now: out already holds something to
 * send first, or every own buffer is allocated and busy.
 */
static vln_int_t
vln_output_chain_get_buf(vln_output_chain_ctx_t *ctx, vln_off_t bsize,
    vln_chain_t *out)
{
    vln_int_t     rc;
    vln_chain_t  *cl;

    rc = vln_output_chain_align_file_buf(ctx, bsize);

    if (rc != VLN_DECLINED) {
        return rc;
    }

    if (ctx->free) {
        cl = ctx->free;
        ctx->buf = cl->buf;
        ctx->free = cl->next;
        vln_free_chain(ctx->pool, cl);
        return VLN_OK;
    }

    if (out || ctx->allocated == ctx->bufs.num) {
        return VLN_DECLINED;
    }

    return vln_output_chain_new_buf(ctx, bsize);
}


/*
 * For a file in direct-I/O mode: an untagged buffer that brings the next
 * read onto an aligned offset, or takes a short rest whole.  VLN_OK with
 * ctx->buf set, VLN_DECLINED when no such buffer is needed, VLN_ERROR.
 */
static vln_int_t
vln_output_chain_align_file_buf(vln_output_chain_ctx_t *ctx,
    vln_off_t bsize)
{
    size_t      size;
    vln_off_t   m;
    vln_buf_t  *in;

    in = ctx->in->buf;

    if (in->file == NULL || !in->file->directio) {
        return VLN_DECLINED;
    }

    ctx->directio = 1;

    /* no alignment configured: every offset counts as aligned */
    m = (ctx->alignment > 0) ? in->file_pos % ctx->alignment : 0;

    if (m == 0) {
        if (bsize >= (vln_off_t) ctx->bufs.size) {
            return VLN_DECLINED;
        }

        size = (size_t) bsize;

    } else {
        size = (size_t) vln_min(bsize, ctx->alignment - m);
    }

    ctx->buf = vln_create_temp_buf(ctx->pool, size);
    if (ctx->buf == NULL) {
        return VLN_ERROR;
    }

    return VLN_OK;
}


/*
 * A new own buffer of bufs.size bytes, recycled; the last piece of a
 * subrequest's output gets a buffer of exactly its size instead when
 * that is smaller, or (with a single buffer and no direct I/O) when it
 * is less than a quarter larger, so it goes out in one piece.
 */
static vln_int_t
vln_output_chain_new_buf(vln_output_chain_ctx_t *ctx, vln_off_t bsize)
{
    size_t      size;
    vln_buf_t  *b, *in;
    vln_uint_t  recycled;

    in = ctx->in->buf;
    size = ctx->bufs.size;
    recycled = 1;

    if (in->last_in_chain) {

        if (bsize < (vln_off_t) size) {
            size = (size_t) bsize;
            recycled = 0;

        } else if (!ctx->directio
                   && ctx->bufs.num == 1
                   && bsize < (vln_off_t) (size + size / 4))
        {
            size = (size_t) bsize;
            recycled = 0;
        }
    }

    b = vln_calloc_buf(ctx->pool);
    if (b == NULL) {
        return VLN_ERROR;
    }

    if (ctx->directio) {
        b->start = (u_char *) vln_pmemalign(ctx->pool, size,
                                            (size_t) ctx->alignment);

    } else {
        b->start = (u_char *) vln_palloc(ctx->pool, size);
    }

    if (b->start == NULL) {
        return VLN_ERROR;
    }

    b->pos = b->start;
    b->last = b->start;
    b->end = b->last + size;
    b->temporary = 1;
    b->tag = ctx->tag;
    b->recycled = recycled;

    ctx->buf = b;
    ctx->allocated++;

    return VLN_OK;
}


/* Copies or reads what fits of the first input buffer into ctx->buf. */
static vln_int_t
vln_output_chain_copy_buf(vln_output_chain_ctx_t *ctx)
{
    bool        finished;
    ssize_t     n;
    vln_off_t   size;
    vln_buf_t  *src, *dst;

    src = ctx->in->buf;
    dst = ctx->buf;

    size = vln_min(vln_buf_size(src), (vln_off_t) (dst->end - dst->last));

    if (vln_buf_in_memory(src)) {
        vln_memcpy(dst->last, src->pos, (size_t) size);
        src->pos += (size_t) size;
        dst->last += (size_t) size;

        if (src->in_file) {
            vln_output_chain_take_file_range(ctx, dst, src, size);
            src->file_pos += size;

        } else {
            dst->in_file = 0;
        }

        finished = (src->pos == src->last);

    } else {
        n = vln_read_file(src->file, dst->last, (size_t) size, src->file_pos);

        if (n == VLN_ERROR) {
            return VLN_ERROR;
        }

        if (n != size) {
            vln_log_error(VLN_LOG_ALERT, ctx->pool->log, 0,
                          "ReadFile() read only %z of %O from \"%s\"",
                          n, size, src->file->name.data);
            return VLN_ERROR;
        }

        dst->last += n;

        vln_output_chain_take_file_range(ctx, dst, src, n);
        src->file_pos += n;

        finished = (src->file_pos == src->file_last);
    }

    /* the signals travel with the piece that ends the input buffer */
    if (finished) {
        dst->flush = src->flush;
        dst->last_buf = src->last_buf;
        dst->last_in_chain = src->last_in_chain;

    } else {
        dst->flush = 0;
        dst->last_buf = 0;
        dst->last_in_chain = 0;
    }

    return VLN_OK;
}


/*
 * dst also names the n bytes at src's file position when the stage may
 * send from files, so it can send them from there; otherwise dst is
 * memory only.
 */
static void
vln_output_chain_take_file_range(vln_output_chain_ctx_t *ctx,
    vln_buf_t *dst, vln_buf_t *src, vln_off_t n)
{
    if (ctx->sendfile && !ctx->directio) {
        dst->in_file = 1;
        dst->file = src->file;
        dst->file_pos = src->file_pos;
        dst->file_last = src->file_pos + n;

    } else {
        dst->in_file = 0;
    }
}
