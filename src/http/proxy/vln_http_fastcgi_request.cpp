/*
 * The FastCGI request: the BEGIN_REQUEST record, the parameters, the
 * body as STDIN records; and the output filter that frames a body sent
 * while it is still being read.
 */
#include "vln_http_fastcgi.h"


/* The tag of the records the body output filter makes. */
#define VLN_HTTP_FASTCGI_FILTER_TAG                                           \
    ((vln_buf_tag_t) &vln_http_fastcgi_body_output_filter)

/* the room of a small buffer: a padding and the next record header */
#define VLN_HTTP_FASTCGI_SMALL_SIZE  15


/* The measured lengths of one table entry: VLN_OK, VLN_DECLINED for an
 * entry left out (skip-empty with an empty value). */
static vln_int_t
vln_http_fastcgi_entry_lengths(vln_http_script_engine_t *le, size_t *key_len,
    size_t *val_len)
{
    vln_uint_t                   skip_empty;
    vln_http_script_len_code_pt  lcode;

    lcode = *(vln_http_script_len_code_pt *) le->ip;
    *key_len = lcode(le);

    lcode = *(vln_http_script_len_code_pt *) le->ip;
    skip_empty = lcode(le);

    *val_len = vln_http_script_run_lengths(le);

    le->ip += sizeof(uintptr_t);

    return (skip_empty && *val_len == 0) ? VLN_DECLINED : VLN_OK;
}


/* The bytes of the table's parameters. */
static size_t
vln_http_fastcgi_params_size(vln_http_request_t *r,
    vln_http_fastcgi_params_t *params)
{
    size_t                    len, key_len, val_len;
    vln_http_script_engine_t  le;

    vln_memzero(&le, sizeof(vln_http_script_engine_t));

    le.ip = (u_char *) params->lengths->elts;
    le.request = r;
    le.flushed = 1;

    len = 0;

    while (*(uintptr_t *) le.ip) {
        if (vln_http_fastcgi_entry_lengths(&le, &key_len, &val_len) == VLN_OK) {
            len += vln_http_fastcgi_param_size(key_len, val_len);
        }
    }

    return len;
}


/*
 * Writes the table's parameters from p, never past end.  Each name and
 * value is written first and its lengths put before it after, so that
 * the lengths are those of the bytes written even if a value changed
 * between the passes.  The position after them, or null.
 */
static u_char *
vln_http_fastcgi_params_write(vln_http_request_t *r,
    vln_http_fastcgi_params_t *params, u_char *p, u_char *end)
{
    u_char                   *start;
    size_t                    key_len, val_len, len;
    vln_http_script_code_pt   code;
    vln_http_script_engine_t  e, le;

    vln_memzero(&le, sizeof(vln_http_script_engine_t));
    vln_memzero(&e, sizeof(vln_http_script_engine_t));

    le.ip = (u_char *) params->lengths->elts;
    le.request = r;
    le.flushed = 1;

    e.ip = (u_char *) params->values->elts;
    e.request = r;
    e.flushed = 1;

    while (*(uintptr_t *) le.ip) {

        if (vln_http_fastcgi_entry_lengths(&le, &key_len, &val_len)
            == VLN_DECLINED)
        {
            e.skip = 1;

            while (*(uintptr_t *) e.ip) {
                code = *(vln_http_script_code_pt *) e.ip;
                code(&e);
            }

            e.ip += sizeof(uintptr_t);
            e.skip = 0;

            continue;
        }

        /* room for the two longest lengths before the bytes */
        start = p + 8;

        e.pos = start;
        e.end = end;
        e.buf.data = start;
        e.buf.len = end - start;

        while (*(uintptr_t *) e.ip) {
            code = *(vln_http_script_code_pt *) e.ip;
            code(&e);
        }

        e.ip += sizeof(uintptr_t);

        if (e.overrun || e.status) {
            vln_log_error(VLN_LOG_ALERT, r->connection->log, 0,
                          "fastcgi param value changed while it was written");
            return NULL;
        }

        len = e.pos - start;
        val_len = len - key_len;

        p = vln_http_fastcgi_write_length(p, key_len);
        p = vln_http_fastcgi_write_length(p, val_len);

        vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                      "fastcgi param: \"%*s: %*s\"", key_len, start,
                      val_len, start + key_len);

        vln_memmove(p, start, len);
        p += len;
    }

    return p;
}


/* Writes the parameters of the client's header lines from p. */
static u_char *
vln_http_fastcgi_headers_write(vln_http_request_t *r, vln_array_t *headers,
    u_char *p)
{
    vln_uint_t     i;
    vln_keyval_t  *kv;

    kv = (vln_keyval_t *) headers->elts;

    for (i = 0; i < headers->nelts; i++) {
        p = vln_http_fastcgi_write_length(p, kv[i].key.len);
        p = vln_http_fastcgi_write_length(p, kv[i].value.len);
        p = vln_cpymem(p, kv[i].key.data, kv[i].key.len);
        p = vln_cpymem(p, kv[i].value.data, kv[i].value.len);

        vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                      "fastcgi param: \"%V: %V\"", &kv[i].key, &kv[i].value);
    }

    return p;
}


vln_int_t
vln_http_fastcgi_create_request(vln_http_request_t *r)
{
    u_char                       *p, *params_start;
    size_t                        len, params_len, padding, size;
    vln_buf_t                    *b;
    vln_uint_t                    i;
    vln_array_t                   headers;
    vln_chain_t                  *cl, **ll;
    vln_keyval_t                 *kv;
    vln_http_upstream_t          *u;
    vln_http_fastcgi_params_t    *params;
    vln_http_fastcgi_loc_conf_t  *flcf;

    u = r->upstream;

    flcf = (vln_http_fastcgi_loc_conf_t *)
               r->loc_conf[vln_http_fastcgi_module.ctx_index];

    params = u->cacheable ? &flcf->params.params_cache : &flcf->params.params;

    if (params->flushes) {
        vln_http_script_flush_no_cacheable_variables(r, params->flushes);
    }

    len = vln_http_fastcgi_params_size(r, params);
    params_len = len;

    headers.nelts = 0;

    if (flcf->upstream.pass_request_headers) {
        if (vln_http_cgi_headers(r, params, &headers) != VLN_OK) {
            return VLN_ERROR;
        }

        kv = (vln_keyval_t *) headers.elts;

        for (i = 0; i < headers.nelts; i++) {
            len += vln_http_fastcgi_param_size(kv[i].key.len,
                                               kv[i].value.len);
        }
    }

    if (len > VLN_HTTP_FASTCGI_MAX_RECORD) {
        vln_log_error(VLN_LOG_ALERT, r->connection->log, 0,
                      "fastcgi request record is too big: %uz", len);
        return VLN_ERROR;
    }

    /* the start, the parameters and 8 bytes to write them ahead of
     * their lengths, the longest padding, the empty PARAMS record and
     * the room for one more record header */
    size = VLN_HTTP_FASTCGI_START_SIZE + len + 8 + 7
           + 2 * VLN_HTTP_FASTCGI_HEADER_SIZE;

    b = vln_create_temp_buf(r->pool, size);
    if (b == NULL) {
        return VLN_ERROR;
    }

    params_start = b->last + VLN_HTTP_FASTCGI_START_SIZE;

    p = vln_http_fastcgi_params_write(r, params, params_start,
                                      params_start + params_len + 8);
    if (p == NULL) {
        return VLN_ERROR;
    }

    if (headers.nelts) {
        p = vln_http_fastcgi_headers_write(r, &headers, p);
    }

    len = p - params_start;
    padding = vln_http_fastcgi_padding(len);

    vln_http_fastcgi_write_start(b->last, flcf->keep_conn, len, padding);

    vln_memzero(p, padding);
    p += padding;

    b->last = vln_http_fastcgi_write_header(p, VLN_HTTP_FASTCGI_PARAMS, 0, 0);

    cl = vln_alloc_chain_link(r->pool);
    if (cl == NULL) {
        return VLN_ERROR;
    }

    cl->buf = b;
    cl->next = NULL;
    ll = &cl->next;

    if (r->request_body_no_buffering) {
        u->request_bufs = cl;

        u->output.output_filter = vln_http_fastcgi_body_output_filter;
        u->output.filter_ctx = r;

        return VLN_OK;
    }

    if (flcf->upstream.pass_request_body
        && vln_http_fastcgi_stdin_records(r->pool, u->request_bufs, &b, &ll,
                                          (vln_buf_tag_t)
                                              &vln_http_fastcgi_module)
           != VLN_OK)
    {
        return VLN_ERROR;
    }

    vln_http_fastcgi_stdin_end(b);
    b->flush = 1;

    u->request_bufs = cl;

    return VLN_OK;
}


/* A small record buffer of the body filter, from its free list. */
static vln_buf_t *
vln_http_fastcgi_small(vln_http_request_t *r, vln_http_fastcgi_ctx_t *f)
{
    vln_buf_t    *b;
    vln_chain_t  *cl;

    if (f->free) {
        cl = f->free;
        f->free = cl->next;
        b = cl->buf;
        vln_free_chain(r->pool, cl);

        b->pos = b->start;
        b->last = b->start;
        b->last_buf = 0;
        b->flush = 0;

        return b;
    }

    b = vln_create_temp_buf(r->pool, VLN_HTTP_FASTCGI_SMALL_SIZE);
    if (b == NULL) {
        return NULL;
    }

    b->tag = VLN_HTTP_FASTCGI_FILTER_TAG;
    b->recycled = 1;

    return b;
}


/* Appends b to *ll on a new link. */
static vln_int_t
vln_http_fastcgi_link(vln_http_request_t *r, vln_chain_t ***ll, vln_buf_t *b)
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


/* Frames the body buffer b into records after *ll; small holds the
 * buffer the next record header goes into. */
static vln_int_t
vln_http_fastcgi_frame(vln_http_request_t *r, vln_http_fastcgi_ctx_t *f,
    vln_buf_t *b, vln_chain_t ***ll, vln_buf_t **small)
{
    size_t        len, padding;
    vln_off_t     pos, end;
    vln_buf_t    *piece;
    vln_chain_t  *cl;

    if (b->in_file) {
        pos = b->file_pos;
        end = b->file_last;

    } else {
        pos = 0;
        end = b->last - b->pos;
    }

    while (pos < end) {
        len = (end - pos) > VLN_HTTP_FASTCGI_MAX_STDIN
              ? VLN_HTTP_FASTCGI_MAX_STDIN : (size_t) (end - pos);
        padding = vln_http_fastcgi_padding(len);

        if (f->free_pieces) {
            cl = f->free_pieces;
            f->free_pieces = cl->next;
            piece = cl->buf;
            vln_free_chain(r->pool, cl);

        } else {
            piece = vln_calloc_buf(r->pool);
            if (piece == NULL) {
                return VLN_ERROR;
            }
        }

        *piece = *b;
        piece->tag = VLN_HTTP_FASTCGI_FILTER_TAG;
        piece->shadow = b;
        piece->last_buf = 0;
        piece->last_in_chain = 0;
        piece->flush = 0;
        piece->recycled = 0;

        if (b->in_file) {
            piece->file_pos = pos;
            piece->file_last = pos + len;

            if (vln_buf_in_memory(b)) {
                piece->pos = b->pos + (pos - b->file_pos);
                piece->last = piece->pos + len;
            }

        } else {
            piece->pos = b->pos + pos;
            piece->last = piece->pos + len;
        }

        pos += len;
        piece->last_shadow = (pos == end);

        (*small)->last = vln_http_fastcgi_write_header((*small)->last,
                                                       VLN_HTTP_FASTCGI_STDIN,
                                                       len, padding);

        if (vln_http_fastcgi_link(r, ll, *small) != VLN_OK
            || vln_http_fastcgi_link(r, ll, piece) != VLN_OK)
        {
            return VLN_ERROR;
        }

        *small = vln_http_fastcgi_small(r, f);
        if (*small == NULL) {
            return VLN_ERROR;
        }

        vln_memzero((*small)->last, padding);
        (*small)->last += padding;
    }

    return VLN_OK;
}


/* After a send: sent records go back to the free lists, and a body
 * buffer whose last piece went is marked consumed for its reader. */
static void
vln_http_fastcgi_update(vln_http_request_t *r, vln_http_fastcgi_ctx_t *f)
{
    vln_buf_t    *b;
    vln_chain_t  *cl;

    while (f->busy) {
        cl = f->busy;
        b = cl->buf;

        if (vln_buf_size(b) != 0) {
            break;
        }

        f->busy = cl->next;

        if (b->tag != VLN_HTTP_FASTCGI_FILTER_TAG) {
            vln_free_chain(r->pool, cl);
            continue;
        }

        if (b->shadow) {
            if (b->last_shadow) {
                b->shadow->pos = b->shadow->last;
                b->shadow->file_pos = b->shadow->file_last;
            }

            b->shadow = NULL;
            cl->next = f->free_pieces;
            f->free_pieces = cl;
            continue;
        }

        cl->next = f->free;
        f->free = cl;
    }
}


vln_int_t
vln_http_fastcgi_body_output_filter(void *data, vln_chain_t *in)
{
    vln_int_t                rc;
    vln_buf_t               *b, *small;
    vln_chain_t             *out, *cl, **ll, **bl;
    vln_http_request_t      *r;
    vln_http_upstream_t     *u;
    vln_http_fastcgi_ctx_t  *f;

    r = (vln_http_request_t *) data;
    u = r->upstream;
    f = (vln_http_fastcgi_ctx_t *) r->ctx[vln_http_fastcgi_module.ctx_index];

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "fastcgi output filter");

    if (in == NULL) {
        rc = vln_chain_writer(&u->writer, NULL);
        vln_http_fastcgi_update(r, f);
        return rc;
    }

    out = NULL;
    ll = &out;
    small = NULL;

    if (!f->header_sent) {
        /* the parameter buffer, with room for one record header */
        small = in->buf;
        f->header_sent = 1;
        in = in->next;
    }

    if (small == NULL) {
        small = vln_http_fastcgi_small(r, f);
        if (small == NULL) {
            return VLN_ERROR;
        }
    }

    for ( /* void */ ; in; in = in->next) {
        b = in->buf;

        if (vln_buf_size(b) != 0
            && vln_http_fastcgi_frame(r, f, b, &ll, &small) != VLN_OK)
        {
            return VLN_ERROR;
        }

        if (b->last_buf) {
            vln_http_fastcgi_stdin_end(small);
            small->flush = 1;
            break;
        }
    }

    if (small->last != small->pos) {
        if (vln_http_fastcgi_link(r, &ll, small) != VLN_OK) {
            return VLN_ERROR;
        }

    } else if (small->tag == VLN_HTTP_FASTCGI_FILTER_TAG) {
        /* nothing to carry: the buffer waits for the next record */
        cl = vln_alloc_chain_link(r->pool);
        if (cl == NULL) {
            return VLN_ERROR;
        }

        cl->buf = small;
        cl->next = f->free;
        f->free = cl;
    }

    for (bl = &f->busy; *bl; bl = &(*bl)->next) { /* void */ }
    *bl = out;

    rc = vln_chain_writer(&u->writer, out);

    vln_http_fastcgi_update(r, f);

    return rc;
}
