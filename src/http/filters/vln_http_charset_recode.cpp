/*
 * Recoding one buffer of a response: between single-byte charsets by a
 * 256-byte table, from a single-byte charset to UTF-8 by a table of
 * 4-byte entries, and from UTF-8 by pages of 256 bytes indexed by the
 * high byte of a code point (0 in a page: no mapping, written as a
 * numeric character reference).  Output buffers and the records that
 * pass input by reference are the filter's own and come back through
 * the context's free lists.
 */
#include "vln_http_charset_filter.h"


static vln_chain_t *vln_http_charset_get_buf(vln_pool_t *pool,
    vln_http_charset_ctx_t *ctx);
static vln_chain_t *vln_http_charset_get_buffer(vln_pool_t *pool,
    vln_http_charset_ctx_t *ctx, size_t size);
static vln_chain_t *vln_http_charset_prefix(vln_pool_t *pool,
    vln_http_charset_ctx_t *ctx, vln_buf_t *buf, u_char *last);
static u_char *vln_http_charset_from_code(u_char **pages, uint32_t n,
    u_char *dst);
static vln_chain_t *vln_http_charset_saved_utf8(vln_pool_t *pool,
    vln_buf_t *buf, vln_http_charset_ctx_t *ctx, u_char **src);
static vln_chain_t *vln_http_charset_link(vln_pool_t *pool, vln_buf_t *buf);


vln_buf_t *
vln_http_charset_recode(vln_pool_t *pool, vln_buf_t *buf, u_char *table)
{
    u_char     *p, *dst;
    vln_buf_t  *b;

    for (p = buf->pos; p < buf->last; p++) {
        if (*p != table[*p]) {
            break;
        }
    }

    if (p == buf->last) {
        return NULL;
    }

    if (buf->temporary) {
        for ( /* void */ ; p < buf->last; p++) {
            *p = table[*p];
        }

        buf->in_file = 0;
        return NULL;
    }

    /* not ours to write: the recoded text goes in a copy */

    b = vln_create_temp_buf(pool, buf->last - buf->pos);
    if (b == NULL) {
        return (vln_buf_t *) -1;
    }

    dst = b->pos;
    for (p = buf->pos; p < buf->last; p++) {
        *dst++ = table[*p];
    }

    b->last = dst;
    b->last_buf = buf->last_buf;
    b->last_in_chain = buf->last_in_chain;
    b->flush = buf->flush;
    b->sync = buf->sync;

    buf->pos = buf->last;

    return b;
}


vln_chain_t *
vln_http_charset_recode_to_utf8(vln_pool_t *pool, vln_buf_t *buf,
    vln_http_charset_ctx_t *ctx)
{
    size_t        len, size, rest;
    u_char       *p, *src, *dst, *table;
    vln_buf_t    *b;
    vln_chain_t  *out, *cl, **ll;

    table = ctx->table;

    for (src = buf->pos; src < buf->last; src++) {
        p = &table[*src * VLN_HTTP_CHARSET_UTF_LEN];
        if (p[0] != 1 || p[1] != *src) {
            break;
        }
    }

    if (src == buf->last) {
        return vln_http_charset_link(pool, buf);
    }

    out = NULL;
    ll = &out;
    rest = buf->last - src;
    size = rest / 2 + rest / 2 * ctx->length;

    if (src - buf->pos > VLN_HTTP_CHARSET_RUN) {
        out = vln_http_charset_prefix(pool, ctx, buf, src);
        if (out == NULL) {
            return NULL;
        }

        ll = &out->next;

    } else {
        size += src - buf->pos;
        src = buf->pos;
    }

    size = vln_max(size, VLN_HTTP_CHARSET_UTF_LEN);

    cl = vln_http_charset_get_buffer(pool, ctx, size);
    if (cl == NULL) {
        return NULL;
    }

    *ll = cl;
    b = cl->buf;
    dst = b->pos;

    while (src < buf->last) {

        p = &table[*src++ * VLN_HTTP_CHARSET_UTF_LEN];
        len = *p++;

        if ((size_t) (b->end - dst) < len) {
            b->last = dst;

            rest = buf->last - src;
            size = len + rest / 2 + rest / 2 * ctx->length;

            cl->next = vln_http_charset_get_buffer(pool, ctx, size);
            if (cl->next == NULL) {
                return NULL;
            }

            cl = cl->next;
            b = cl->buf;
            dst = b->pos;
        }

        while (len) {
            *dst++ = *p++;
            len--;
        }
    }

    b->last = dst;
    b->last_buf = buf->last_buf;
    b->last_in_chain = buf->last_in_chain;
    b->flush = buf->flush;
    /* the copy filter waits for this source to be sent before it reads
     * more: held back below postpone_output, a small response would stall */
    b->recycled = buf->recycled;
    b->shadow = buf;

    return out;
}


vln_chain_t *
vln_http_charset_recode_from_utf8(vln_pool_t *pool, vln_buf_t *buf,
    vln_http_charset_ctx_t *ctx)
{
    size_t        len, size;
    u_char       *src, *dst, *p, **table;
    uint32_t      n;
    vln_buf_t    *b;
    vln_chain_t  *out, *cl, **ll;

    table = (u_char **) ctx->table;
    out = NULL;
    ll = &out;

    if (ctx->saved_len) {
        out = vln_http_charset_saved_utf8(pool, buf, ctx, &src);
        if (out == NULL || src == NULL) {
            /* src null: the bytes went on waiting in saved */
            return out;
        }

        cl = out;
        b = cl->buf;
        dst = b->last;
        goto recode;
    }

    for (src = buf->pos; src < buf->last; src++) {
        if (*src >= 0x80) {
            break;
        }
    }

    if (src == buf->last) {
        return vln_http_charset_link(pool, buf);
    }

    if (src - buf->pos > VLN_HTTP_CHARSET_RUN) {
        out = vln_http_charset_prefix(pool, ctx, buf, src);
        if (out == NULL) {
            return NULL;
        }

        ll = &out->next;

        len = buf->last - src;
        p = src;
        n = vln_utf8_decode(&p, len);

        if (n == VLN_UTF8_INCOMPLETE && !buf->last_buf) {
            /* the whole rest is one cut sequence */
            vln_memcpy(ctx->saved, src, len);
            ctx->saved_len = len;
            out->buf->shadow = buf;
            out->buf->last_buf = buf->last_buf;
            out->buf->last_in_chain = buf->last_in_chain;
            out->buf->flush = buf->flush;
            out->buf->recycled = buf->recycled;
            return out;
        }

        size = len;

    } else {
        src = buf->pos;
        size = buf->last - buf->pos;
    }

    if (size < VLN_HTTP_CHARSET_ENTITY_LEN) {
        size += VLN_HTTP_CHARSET_ENTITY_LEN;
    }

    cl = vln_http_charset_get_buffer(pool, ctx, size);
    if (cl == NULL) {
        return NULL;
    }

    *ll = cl;
    b = cl->buf;
    dst = b->pos;

recode:

    while (src < buf->last) {

        if ((size_t) (b->end - dst) < VLN_HTTP_CHARSET_ENTITY_LEN) {
            b->last = dst;

            size = buf->last - src + VLN_HTTP_CHARSET_ENTITY_LEN;

            cl->next = vln_http_charset_get_buffer(pool, ctx, size);
            if (cl->next == NULL) {
                return NULL;
            }

            cl = cl->next;
            b = cl->buf;
            dst = b->pos;
        }

        if (*src < 0x80) {
            *dst++ = *src++;
            continue;
        }

        len = buf->last - src;
        n = vln_utf8_decode(&src, len);

        if (n == VLN_UTF8_INCOMPLETE) {

            if (buf->last_buf) {
                /* cut by the end of the response: it never completes */
                *dst++ = '?';
                src = buf->last;
                break;
            }

            vln_memcpy(ctx->saved, src, len);
            ctx->saved_len = len;

            if (b->pos == dst) {
                b->sync = 1;
                b->temporary = 0;
            }

            break;
        }

        if (n > 0x10ffff) {
            vln_log_debug(VLN_LOG_DEBUG_HTTP, pool->log, 0,
                          "http charset invalid utf 2");
            *dst++ = '?';
            continue;
        }

        dst = vln_http_charset_from_code(table, n, dst);
    }

    b->last = dst;
    b->last_buf = buf->last_buf;
    b->last_in_chain = buf->last_in_chain;
    b->flush = buf->flush;
    b->recycled = buf->recycled;
    b->shadow = buf;

    return out;
}


/*
 * Completes a sequence cut at the end of the previous buffer with the
 * first bytes of buf.  The first output link, with *src where recoding
 * goes on in buf; or, while the sequence is still cut, a sync record
 * standing for buf, with *src null.  Null when memory is refused.
 */
static vln_chain_t *
vln_http_charset_saved_utf8(vln_pool_t *pool, vln_buf_t *buf,
    vln_http_charset_ctx_t *ctx, u_char **src)
{
    size_t        len, size, used;
    u_char       *saved, *dst;
    uint32_t      n;
    vln_buf_t    *b;
    vln_chain_t  *cl;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, pool->log, 0,
                  "http charset utf saved: %z", ctx->saved_len);

    len = vln_min((size_t) (buf->last - buf->pos), 4 - ctx->saved_len);
    vln_memcpy(&ctx->saved[ctx->saved_len], buf->pos, len);

    saved = ctx->saved;
    n = vln_utf8_decode(&saved, ctx->saved_len + len);

    if (n == VLN_UTF8_INCOMPLETE && ctx->saved_len + len < 4
        && !buf->last_buf)
    {
        cl = vln_http_charset_get_buf(pool, ctx);
        if (cl == NULL) {
            return NULL;
        }

        b = cl->buf;
        b->sync = 1;
        b->shadow = buf;
        b->last_in_chain = buf->last_in_chain;
        b->flush = buf->flush;
        b->recycled = buf->recycled;

        ctx->saved_len += len;
        *src = NULL;

        return cl;
    }

    size = buf->last - buf->pos;
    if (size < VLN_HTTP_CHARSET_ENTITY_LEN) {
        size += VLN_HTTP_CHARSET_ENTITY_LEN;
    }

    cl = vln_http_charset_get_buffer(pool, ctx, size);
    if (cl == NULL) {
        return NULL;
    }

    dst = cl->buf->pos;

    if (n == VLN_UTF8_INCOMPLETE) {
        vln_log_debug(VLN_LOG_DEBUG_HTTP, pool->log, 0,
                      "http charset invalid utf 0");
        *dst++ = '?';
        used = len;

    } else {
        /* the bytes of buf the sequence took, none when it failed early */
        used = (size_t) (saved - ctx->saved) > ctx->saved_len
               ? (size_t) (saved - ctx->saved) - ctx->saved_len : 0;

        if (n > 0x10ffff) {
            vln_log_debug(VLN_LOG_DEBUG_HTTP, pool->log, 0,
                          "http charset invalid utf 1");
            *dst++ = '?';

        } else {
            dst = vln_http_charset_from_code((u_char **) ctx->table, n, dst);
        }
    }

    cl->buf->last = dst;
    ctx->saved_len = 0;
    *src = buf->pos + used;

    return cl;
}


/* The byte of code point n in the destination, or its reference. */
static u_char *
vln_http_charset_from_code(u_char **pages, uint32_t n, u_char *dst)
{
    u_char  *page;

    if (n < 0x10000) {
        page = pages[n >> 8];

        if (page && page[n & 0xff]) {
            *dst++ = page[n & 0xff];
            return dst;
        }
    }

    return vln_sprintf(dst, "&#%uD;", n);
}


/* A record passing buf's bytes up to last by reference, without shadow. */
static vln_chain_t *
vln_http_charset_prefix(vln_pool_t *pool, vln_http_charset_ctx_t *ctx,
    vln_buf_t *buf, u_char *last)
{
    vln_buf_t    *b;
    vln_chain_t  *cl;

    cl = vln_http_charset_get_buf(pool, ctx);
    if (cl == NULL) {
        return NULL;
    }

    b = cl->buf;
    b->temporary = buf->temporary;
    b->memory = buf->memory;
    b->mmap = buf->mmap;
    b->flush = buf->flush;
    b->pos = buf->pos;
    b->last = last;

    return cl;
}


/* A link to buf itself, which passes unchanged. */
static vln_chain_t *
vln_http_charset_link(vln_pool_t *pool, vln_buf_t *buf)
{
    vln_chain_t  *cl;

    cl = vln_alloc_chain_link(pool);
    if (cl == NULL) {
        return NULL;
    }

    cl->buf = buf;
    cl->next = NULL;

    return cl;
}


/* A cleared buffer record of the filter without memory of its own. */
static vln_chain_t *
vln_http_charset_get_buf(vln_pool_t *pool, vln_http_charset_ctx_t *ctx)
{
    vln_chain_t  *cl;

    cl = ctx->free_bufs;

    if (cl) {
        ctx->free_bufs = cl->next;

    } else {
        cl = vln_alloc_chain_link(pool);
        if (cl == NULL) {
            return NULL;
        }

        cl->buf = vln_calloc_buf(pool);
        if (cl->buf == NULL) {
            return NULL;
        }
    }

    cl->next = NULL;
    vln_memzero(cl->buf, sizeof(vln_buf_t));
    cl->buf->tag = (vln_buf_tag_t) &vln_http_charset_filter_module;

    return cl;
}


/* An empty temporary buffer of at least size bytes. */
static vln_chain_t *
vln_http_charset_get_buffer(vln_pool_t *pool, vln_http_charset_ctx_t *ctx,
    size_t size)
{
    u_char        *start, *end;
    vln_buf_t     *b;
    vln_chain_t   *cl, **ll;

    for (ll = &ctx->free_buffers, cl = ctx->free_buffers;
         cl;
         ll = &cl->next, cl = cl->next)
    {
        b = cl->buf;

        if ((size_t) (b->end - b->start) < size) {
            continue;
        }

        *ll = cl->next;
        cl->next = NULL;

        start = b->start;
        end = b->end;
        vln_memzero(b, sizeof(vln_buf_t));

        b->start = b->pos = b->last = start;
        b->end = end;
        b->temporary = 1;
        b->tag = (vln_buf_tag_t) &vln_http_charset_filter_module;

        return cl;
    }

    cl = vln_alloc_chain_link(pool);
    if (cl == NULL) {
        return NULL;
    }

    cl->buf = vln_create_temp_buf(pool, size);
    if (cl->buf == NULL) {
        return NULL;
    }

    cl->next = NULL;
    cl->buf->temporary = 1;
    cl->buf->tag = (vln_buf_tag_t) &vln_http_charset_filter_module;

    return cl;
}
