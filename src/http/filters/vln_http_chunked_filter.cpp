/*
 * The chunked filter: decides in the header chain whether a body without
 * a known length (or with trailers to come) goes out in chunked coding,
 * and frames each body call as one chunk, ending the body with the last
 * chunk and the trailer lines.
 */
#include "vln_http.h"


// Sets r->chunked and a context for the request while its header passes, then puts the data of
// each later body call between a size line and a CR LF. The header filter has to run first, since
// the body filter frames nothing without r->chunked and takes its context from r->ctx. Data is not
// copied: new links point to the caller's buffers, and only the framing uses records of the
// module. Size lines, closing CR LFs and trailers share these records through the context's free
// and busy lists.
typedef struct {
    // A record that once held a size line keeps that memory at start, whatever it carries later.
    vln_chain_t  *free;
    vln_chain_t  *busy;
} vln_http_chunked_filter_ctx_t;


/* 16 hexadecimal digits and CR LF */
#define VLN_HTTP_CHUNK_SIZE_LEN  (sizeof("ffffffffffffffff" CRLF) - 1)


static vln_int_t vln_http_chunked_filter_init(vln_conf_t *cf);
static vln_chain_t *vln_http_chunked_size_line(vln_http_request_t *r,
    vln_http_chunked_filter_ctx_t *ctx, vln_off_t size);
static vln_chain_t *vln_http_chunked_trailer(vln_http_request_t *r,
    vln_http_chunked_filter_ctx_t *ctx);


static vln_http_module_t  vln_http_chunked_filter_module_ctx = {
    NULL,                                  /* preconfiguration */
    vln_http_chunked_filter_init,          /* postconfiguration */

    NULL, NULL, NULL, NULL, NULL, NULL
};


// No directives here: the switch the header filter tests, chunked_transfer_encoding, belongs to
// the core module's location configuration.
vln_module_t  vln_http_chunked_filter_module = {
    VLN_MODULE_V1,
    &vln_http_chunked_filter_module_ctx,   /* module context */
    NULL,                                  /* module directives */
    VLN_HTTP_MODULE,                       /* module type */
    NULL, NULL, NULL, NULL, NULL, NULL, NULL,
    VLN_MODULE_V1_PADDING
};


static vln_http_output_header_filter_t  vln_http_next_header_filter;
static vln_http_output_body_filter_t    vln_http_next_body_filter;


vln_int_t
vln_http_chunked_header_filter(vln_http_request_t *r)
{
    vln_http_core_loc_conf_t       *clcf;
    vln_http_chunked_filter_ctx_t  *ctx;

    // These responses have no body of their own to frame. A subrequest's output becomes part of
    // the main request's body, so framing it here would put chunk marks inside the data.
    if (r->headers_out.status == VLN_HTTP_NOT_MODIFIED
        || r->headers_out.status == VLN_HTTP_NO_CONTENT
        || r->headers_out.status < VLN_HTTP_OK
        || r != r->main
        || r->method == VLN_HTTP_HEAD
        || (r->method == VLN_HTTP_CONNECT
            && r->headers_out.status < VLN_HTTP_SPECIAL_RESPONSE))
    {
        return vln_http_next_header_filter(r);
    }

    // A known length already delimits the body; only expected trailers, which need chunked coding
    // to carry them, make it worth giving up.
    if (r->headers_out.content_length_n != -1 && !r->expect_trailers) {
        return vln_http_next_header_filter(r);
    }

    clcf = (vln_http_core_loc_conf_t *)
               r->loc_conf[vln_http_core_module.ctx_index];

    if (r->http_version >= VLN_HTTP_VERSION_11
        && clcf->chunked_transfer_encoding)
    {
        // A message must not carry both Content-Length and chunked coding, so the length is
        // withdrawn in both its forms, the number and the header line.
        if (r->expect_trailers) {
            r->headers_out.content_length_n = -1;

            if (r->headers_out.content_length) {
                // Hash 0 marks a header line as deleted, the same mark the trailer loops below
                // skip; the line itself stays in its list.
                r->headers_out.content_length->hash = 0;
                r->headers_out.content_length = NULL;
            }
        }

        r->chunked = 1;

        ctx = (vln_http_chunked_filter_ctx_t *)
                  vln_pcalloc(r->pool, sizeof(vln_http_chunked_filter_ctx_t));
        if (ctx == NULL) {
            return VLN_ERROR;
        }

        r->ctx[vln_http_chunked_filter_module.ctx_index] = ctx;

    } else if (r->headers_out.content_length_n == -1) {
        /* only the end of the connection can tell where the body ends */
        r->keepalive = 0;
    }

    return vln_http_next_header_filter(r);
}


vln_int_t
vln_http_chunked_body_filter(vln_http_request_t *r, vln_chain_t *in)
{
    vln_int_t                       rc;
    vln_off_t                       size;
    vln_buf_t                      *b;
    vln_chain_t                    *out, *cl, *tl, **ll;
    vln_http_chunked_filter_ctx_t  *ctx;

    // A null chain has nothing to frame and must leave here, because the loop below reads cl->buf
    // before any test.
    if (in == NULL || !r->chunked || r->header_only) {
        return vln_http_next_body_filter(r, in);
    }

    ctx = (vln_http_chunked_filter_ctx_t *)
              r->ctx[vln_http_chunked_filter_module.ctx_index];

    out = NULL;
    ll = &out;

    size = 0;
    cl = in;

    // Builds a second chain over the same buffers, so that framing can be added without changing
    // the caller's links. Buffers with no data and no flush or sync, such as a bare end mark, are
    // left out. On exit cl is the last input link and ll the place to append.
    for ( ;; ) {
        vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                      "http chunk: %O", vln_buf_size(cl->buf));

        size += vln_buf_size(cl->buf);

        if (cl->buf->flush || cl->buf->sync || vln_buf_in_memory(cl->buf)
            || cl->buf->in_file)
        {
            tl = vln_alloc_chain_link(r->pool);
            if (tl == NULL) {
                return VLN_ERROR;
            }

            tl->buf = cl->buf;
            *ll = tl;
            ll = &tl->next;
        }

        if (cl->next == NULL) {
            break;
        }

        cl = cl->next;
    }

    // A chunk of size 0 would end the body, so a call that only flushes gets no size line. Buffers
    // of 10 and 16 bytes give 26, written as "1a" CR LF ahead of both.
    if (size) {
        tl = vln_http_chunked_size_line(r, ctx, size);
        if (tl == NULL) {
            return VLN_ERROR;
        }

        tl->next = out;
        out = tl;
    }

    if (cl->buf->last_buf) {
        tl = vln_http_chunked_trailer(r, ctx);
        if (tl == NULL) {
            return VLN_ERROR;
        }

        // The end mark moves to the trailer record; left on the data buffer, it would announce the
        // end before the last chunk.
        cl->buf->last_buf = 0;

        *ll = tl;

        // The trailer text begins with the CR LF that closes a data chunk. Without data those 2
        // bytes are skipped, leaving "0" CR LF CR LF when there are no trailer lines.
        if (size == 0) {
            /* no data chunk to close */
            tl->buf->pos += 2;
        }

    } else if (size > 0) {
        tl = vln_chain_get_free_buf(r->pool, &ctx->free);
        if (tl == NULL) {
            return VLN_ERROR;
        }

        b = tl->buf;

        b->tag = (vln_buf_tag_t) &vln_http_chunked_filter_module;
        // The bytes are a string literal, so they are marked as memory that must not be changed in
        // place. The record's start is left alone for a later size line.
        b->temporary = 0;
        b->memory = 1;
        b->pos = (u_char *) CRLF;
        b->last = b->pos + 2;

        *ll = tl;

    } else {
        *ll = NULL;
    }

    rc = vln_http_next_body_filter(r, out);

    // Done whatever rc is. The tag tells the module's records from the caller's buffers, which are
    // also in out.
    vln_chain_update_chains(r->pool, &ctx->free, &ctx->busy, &out,
                            (vln_buf_tag_t) &vln_http_chunked_filter_module);

    return rc;
}


/* The size line of a chunk, in a buffer of the module's own. */
static vln_chain_t *
vln_http_chunked_size_line(vln_http_request_t *r,
    vln_http_chunked_filter_ctx_t *ctx, vln_off_t size)
{
    u_char       *chunk;
    vln_buf_t    *b;
    vln_chain_t  *tl;

    tl = vln_chain_get_free_buf(r->pool, &ctx->free);
    if (tl == NULL) {
        return NULL;
    }

    b = tl->buf;
    chunk = b->start;

    // A record that is new or has only served as CR LF or trailer has no start yet. Only this
    // function sets it, so memory found there has the full 18 bytes.
    if (chunk == NULL) {
        chunk = (u_char *) vln_palloc(r->pool, VLN_HTTP_CHUNK_SIZE_LEN);
        if (chunk == NULL) {
            return NULL;
        }

        b->start = chunk;
        b->end = chunk + VLN_HTTP_CHUNK_SIZE_LEN;
    }

    b->tag = (vln_buf_tag_t) &vln_http_chunked_filter_module;
    b->memory = 0;
    b->temporary = 1;
    b->pos = chunk;
    b->last = vln_sprintf(chunk, "%xO" CRLF, size);

    tl->next = NULL;

    return tl;
}


/* The last chunk and the trailer lines. */
static vln_chain_t *
vln_http_chunked_trailer(vln_http_request_t *r,
    vln_http_chunked_filter_ctx_t *ctx)
{
    size_t              len;
    u_char             *p;
    vln_buf_t          *b;
    vln_uint_t          i;
    vln_chain_t        *cl;
    vln_list_part_t    *part;
    vln_header_line_t  *header;

    len = 0;

    part = &r->headers_out.trailers.part;
    header = (vln_header_line_t *) part->elts;

    // The first of two passes: it adds up the lines the second will write, so both must skip the
    // same headers. "A: bc" counts 1 + 2 + 2 + 2 = 7 bytes with its CR LF.
    for (i = 0; /* void */; i++) {

        if (i >= part->nelts) {
            if (part->next == NULL) {
                break;
            }

            // The next part's first element is read without another count test, so a part that
            // follows must not be empty.
            part = part->next;
            header = (vln_header_line_t *) part->elts;
            i = 0;
        }

        if (header[i].hash == 0) {
            continue;
        }

        len += header[i].name.len + sizeof(": ") - 1
               + header[i].value.len + sizeof(CRLF) - 1;
    }

    cl = vln_chain_get_free_buf(r->pool, &ctx->free);
    if (cl == NULL) {
        return NULL;
    }

    b = cl->buf;

    b->tag = (vln_buf_tag_t) &vln_http_chunked_filter_module;
    b->temporary = 0;
    b->memory = 1;
    b->last_buf = 1;

    // Without trailer lines the ending is constant and needs no allocation.
    if (len == 0) {
        b->pos = (u_char *) CRLF "0" CRLF CRLF;
        b->last = b->pos + sizeof(CRLF "0" CRLF CRLF) - 1;
        cl->next = NULL;
        return cl;
    }

    // Adds 7 bytes: 5 for CR LF, "0", CR LF before the lines and 2 for the empty line after them.
    // The single 7-byte trailer above makes 14.
    len += sizeof(CRLF "0" CRLF CRLF) - 1;

    b->pos = (u_char *) vln_palloc(r->pool, len);
    if (b->pos == NULL) {
        return NULL;
    }

    p = vln_cpymem(b->pos, CRLF "0" CRLF, sizeof(CRLF "0" CRLF) - 1);

    part = &r->headers_out.trailers.part;
    header = (vln_header_line_t *) part->elts;

    for (i = 0; /* void */; i++) {

        if (i >= part->nelts) {
            if (part->next == NULL) {
                break;
            }

            part = part->next;
            header = (vln_header_line_t *) part->elts;
            i = 0;
        }

        if (header[i].hash == 0) {
            continue;
        }

        vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                      "http trailer: \"%V: %V\"",
                      &header[i].name, &header[i].value);

        p = vln_cpymem(p, header[i].name.data, header[i].name.len);
        *p++ = ':'; *p++ = ' ';

        p = vln_cpymem(p, header[i].value.data, header[i].value.len);
        *p++ = CR; *p++ = LF;
    }

    *p++ = CR; *p++ = LF;

    b->last = p;
    cl->next = NULL;

    return cl;
}


static vln_int_t
vln_http_chunked_filter_init(vln_conf_t *cf)
{
    (void) cf;

    // The current top is saved before it is replaced, so filters installed earlier run after this
    // one and those installed later run before it.
    vln_http_next_header_filter = vln_http_top_header_filter;
    vln_http_top_header_filter = vln_http_chunked_header_filter;

    vln_http_next_body_filter = vln_http_top_body_filter;
    vln_http_top_body_filter = vln_http_chunked_body_filter;

    return VLN_OK;
}
