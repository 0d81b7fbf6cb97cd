/*
 * Byte ranges, the body side: cuts the body of a response the range
 * header filter answered with 206, either to its one range or into the
 * parts of a multipart/byteranges body.  A multipart body is cut from
 * one buffer holding the whole response.
 */
#include "vln_http.h"
#include "vln_http_filters.h"


// Trims or re-assembles a response body according to the ranges that the header phase left in the
// request's context. A request without that context has its body passed through untouched. One
// range is cut across as many buffers and calls as the body takes, with ctx->offset holding the
// position reached; several ranges are built from a single buffer, framed by the text prepared
// with the header. The header phase must therefore have finished, since the lengths it announced
// have to agree with the bytes sent here.
static vln_int_t vln_http_range_singlepart_body(vln_http_request_t *r,
    vln_http_range_filter_ctx_t *ctx, vln_chain_t *in);
static vln_int_t vln_http_range_multipart_body(vln_http_request_t *r,
    vln_http_range_filter_ctx_t *ctx, vln_chain_t *in);
static vln_int_t vln_http_range_body_filter_init(vln_conf_t *cf);


static vln_http_module_t  vln_http_range_body_filter_module_ctx = {
    NULL,                                   /* preconfiguration */
    vln_http_range_body_filter_init,        /* postconfiguration */

    NULL, NULL, NULL, NULL, NULL, NULL
};


vln_module_t  vln_http_range_body_filter_module = {
    VLN_MODULE_V1,
    &vln_http_range_body_filter_module_ctx,
    NULL,
    VLN_HTTP_MODULE,
    NULL, NULL, NULL, NULL, NULL, NULL, NULL,
    VLN_MODULE_V1_PADDING
};


static vln_http_output_body_filter_t  vln_http_next_body_filter;


static vln_int_t
vln_http_range_body_filter(vln_http_request_t *r, vln_chain_t *in)
{
    vln_http_range_filter_ctx_t  *ctx;

    if (in == NULL) {
        return vln_http_next_body_filter(r, in);
    }

    ctx = (vln_http_range_filter_ctx_t *)
              r->ctx[vln_http_range_body_filter_module.ctx_index];

    if (ctx == NULL) {
        return vln_http_next_body_filter(r, in);
    }

    if (ctx->ranges.nelts == 1) {
        return vln_http_range_singlepart_body(r, ctx, in);
    }

    // Just the first buffer of the chain is looked at; a special one has no bytes to cut, so the
    // chain passes on.
    if (vln_buf_special(in->buf)) {
        return vln_http_next_body_filter(r, in);
    }

    return vln_http_range_multipart_body(r, ctx, in);
}


// Walks the chain with the response position of each buffer and trims buffers in place. With start
// 100 and end 300 (exclusive) and buffers of 150 bytes, the first covers 0-150 and loses its first
// 100 bytes, the second covers 150-300 and is sent whole with the end flags, and the third is
// skipped.
static vln_int_t
vln_http_range_singlepart_body(vln_http_request_t *r,
    vln_http_range_filter_ctx_t *ctx, vln_chain_t *in)
{
    vln_int_t          rc;
    vln_off_t          start, last;
    vln_buf_t         *buf;
    vln_chain_t       *out, *cl, *tl, **ll;
    vln_http_range_t  *range;

    out = NULL;
    ll = &out;
    range = (vln_http_range_t *) ctx->ranges.elts;

    for (cl = in; cl; cl = cl->next) {

        buf = cl->buf;

        start = ctx->offset;
        last = ctx->offset + vln_buf_size(buf);

        // Advanced before any branch, so skipped buffers count too and the next call continues at
        // the right position.
        ctx->offset = last;

        vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                      "http range body buf: %O-%O", start, last);

        if (vln_buf_special(buf)) {

            // Past the range's end the flags have already gone out with its last bytes, so a later
            // special buffer would signal the end twice.
            if (range->end <= start) {
                continue;
            }

            tl = vln_alloc_chain_link(r->pool);
            if (tl == NULL) {
                return VLN_ERROR;
            }

            tl->buf = buf;
            tl->next = NULL;

            *ll = tl;
            ll = &tl->next;

            continue;
        }

        if (range->end <= start || range->start >= last) {

            vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                          "http range body skip");

            // A buffer outside the range is emptied rather than just left out, so its producer
            // finds it consumed.
            if (buf->in_file) {
                buf->file_pos = buf->file_last;
            }

            buf->pos = buf->last;
            buf->sync = 1;

            continue;
        }

        if (range->start > start) {

            if (buf->in_file) {
                buf->file_pos += range->start - start;
            }

            if (vln_buf_in_memory(buf)) {
                buf->pos += (size_t) (range->start - start);
            }
        }

        if (range->end <= last) {

            if (buf->in_file) {
                buf->file_last -= last - range->end;
            }

            if (vln_buf_in_memory(buf)) {
                buf->last -= (size_t) (last - range->end);
            }

            // The trimmed buffer may not have been the body's last, so the end is marked here. For
            // a subrequest only the chain ends, not the whole response.
            buf->last_buf = (r == r->main) ? 1 : 0;
            buf->last_in_chain = 1;
        }

        tl = vln_alloc_chain_link(r->pool);
        if (tl == NULL) {
            return VLN_ERROR;
        }

        tl->buf = buf;
        tl->next = NULL;

        *ll = tl;
        ll = &tl->next;
    }

    // Called even if nothing was kept, with a null chain.
    rc = vln_http_next_body_filter(r, out);

    // The links were made here and go back to the pool, while the buffers stay with their
    // producer.
    while (out) {
        cl = out;
        out = out->next;
        vln_free_chain(r->pool, cl);
    }

    return rc;
}


/* A new link of buffer b at the end *ll points to. */
static vln_int_t
vln_http_range_link(vln_http_request_t *r, vln_buf_t *b, vln_chain_t ***ll)
{
    vln_chain_t  *cl;

    cl = vln_alloc_chain_link(r->pool);
    if (cl == NULL) {
        return VLN_ERROR;
    }

    cl->buf = b;
    cl->next = NULL;

    **ll = cl;
    *ll = &cl->next;

    return VLN_OK;
}


// Builds three buffers for each range (boundary header, content range, data) and one closing line,
// then sends them as one chain.
static vln_int_t
vln_http_range_multipart_body(vln_http_request_t *r,
    vln_http_range_filter_ctx_t *ctx, vln_chain_t *in)
{
    vln_buf_t         *b, *buf;
    vln_uint_t         i;
    vln_chain_t       *out, **ll;
    vln_http_range_t  *range;

    /* every byte of the response must be in this one buffer */
    buf = in->buf;
    range = (vln_http_range_t *) ctx->ranges.elts;

    // A nonzero offset means the body starts past byte 0 or that a buffer has been cut already; in
    // both cases positions in this buffer would not be positions in the response.
    if (ctx->offset) {
        goto overlapped;
    }

    // Every range is checked before the first part is built, so a failure here sends nothing.
    for (i = 0; i < ctx->ranges.nelts; i++) {
        if (range[i].start < 0 || range[i].end > vln_buf_size(buf)) {
            goto overlapped;
        }
    }

    // Makes any further buffer with data fail the test above.
    ctx->offset = vln_buf_size(buf);

    out = NULL;
    ll = &out;

    for (i = 0; i < ctx->ranges.nelts; i++) {

        /* "CR LF --boundary CR LF Content-Type ... Content-Range: bytes " */

        b = vln_calloc_buf(r->pool);
        if (b == NULL) {
            return VLN_ERROR;
        }

        // One boundary header is shared by all parts, hence marked as memory that must not be
        // modified; the content range below belongs to its part alone.
        b->memory = 1;
        b->pos = ctx->boundary_header.data;
        b->last = ctx->boundary_header.data + ctx->boundary_header.len;

        if (vln_http_range_link(r, b, &ll) != VLN_OK) {
            return VLN_ERROR;
        }

        /* "start-end/length CR LF CR LF" */

        b = vln_calloc_buf(r->pool);
        if (b == NULL) {
            return VLN_ERROR;
        }

        b->temporary = 1;
        b->pos = range[i].content_range.data;
        b->last = range[i].content_range.data + range[i].content_range.len;

        if (vln_http_range_link(r, b, &ll) != VLN_OK) {
            return VLN_ERROR;
        }

        /* the bytes of the range */

        b = vln_calloc_buf(r->pool);
        if (b == NULL) {
            return VLN_ERROR;
        }

        // The part points into the source's storage without copying, so it needs the same storage
        // flags. Overlapping ranges may refer to the same bytes.
        b->in_file = buf->in_file;
        b->temporary = buf->temporary;
        b->memory = buf->memory;
        b->mmap = buf->mmap;
        b->file = buf->file;

        // A buffer can be in a file and in memory at once, so both pairs of positions are set.
        // With start 100 and end 300 the part covers 200 bytes.
        if (buf->in_file) {
            b->file_pos = buf->file_pos + range[i].start;
            b->file_last = buf->file_pos + range[i].end;
        }

        if (vln_buf_in_memory(buf)) {
            b->pos = buf->pos + (size_t) range[i].start;
            b->last = buf->pos + (size_t) range[i].end;
        }

        if (vln_http_range_link(r, b, &ll) != VLN_OK) {
            return VLN_ERROR;
        }
    }

    /* "CR LF --boundary-- CR LF" */

    b = vln_create_temp_buf(r->pool,
                            sizeof(CRLF "--") - 1 + VLN_ATOMIC_T_LEN
                            + sizeof("--" CRLF) - 1);
    if (b == NULL) {
        return VLN_ERROR;
    }

    b->last = vln_cpymem(b->pos, ctx->boundary_header.data,
                         sizeof(CRLF "--") - 1 + VLN_ATOMIC_T_LEN);
    *b->last++ = '-';
    *b->last++ = '-';
    *b->last++ = CR;
    *b->last++ = LF;
    // The source's last_buf was not copied to the parts, so the end of the response is marked
    // here.
    b->last_buf = 1;

    if (vln_http_range_link(r, b, &ll) != VLN_OK) {
        return VLN_ERROR;
    }

    return vln_http_next_body_filter(r, out);

overlapped:

    vln_log_error(VLN_LOG_ALERT, r->connection->log, 0,
                  "range in overlapped buffers");

    return VLN_ERROR;
}


static vln_int_t
vln_http_range_body_filter_init(vln_conf_t *cf)
{
    (void) cf;

    // Saves the former top before taking its place, as the filter passes its output there.
    vln_http_next_body_filter = vln_http_top_body_filter;
    vln_http_top_body_filter = vln_http_range_body_filter;

    return VLN_OK;
}
