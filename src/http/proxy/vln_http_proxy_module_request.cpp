/*
 * The request the proxy writes to the upstream: request line, header
 * table, the client's own lines, the body chain; and the chunking filter
 * of a body relayed as it arrives.
 */
#include "vln_http_proxy_module.h"


// The leading CRLF closes the chunk whose data came just before. When a call carries the end of
// the body but no data there is no chunk to close, so the body filter moves pos on by two and
// sends "0" CRLF CRLF.
static u_char  vln_http_proxy_chunk_end[] = "\r\n0\r\n\r\n";
static u_char  vln_http_proxy_crlf[] = "\r\n";


/* Whether the byte may be sent unescaped in a request line. */
#define vln_http_proxy_uri_ctl(c)  ((c) <= 0x20 || (c) == 0x7f)


/*
 * uri with every byte below 0x21 and 0x7F as %XX (a decoded capture or
 * $uri may hold them: a space or CR LF would end the request line and
 * let the client write a request of its own).  VLN_OK or VLN_ERROR.
 */
static vln_int_t
vln_http_proxy_safe_uri(vln_pool_t *pool, vln_str_t *uri)
{
    static const u_char  hex[] = "0123456789ABCDEF";

    u_char  *p, *src, *last;
    size_t   n;

    // The first pass counts and the second writes. With nothing to escape uri keeps pointing at
    // the caller's text and no memory is taken.
    n = 0;
    last = uri->data + uri->len;

    for (src = uri->data; src < last; src++) {
        if (vln_http_proxy_uri_ctl(*src)) {
            n++;
        }
    }

    if (n == 0) {
        return VLN_OK;
    }

    // An escaped byte grows from one to three, so each adds two: "a b" needs 3 + 2 = 5 bytes for
    // "a%20b". The result goes to new memory because uri->data may be text the request still uses,
    // such as r->unparsed_uri.
    p = (u_char *) vln_pnalloc(pool, uri->len + 2 * n);
    if (p == NULL) {
        return VLN_ERROR;
    }

    // src must take the old address before uri->data is replaced; last still marks the end of the
    // old text.
    src = uri->data;
    uri->data = p;

    for ( /* void */ ; src < last; src++) {
        if (vln_http_proxy_uri_ctl(*src)) {
            *p++ = '%';
            *p++ = hex[*src >> 4];
            *p++ = hex[*src & 0xf];

        } else {
            *p++ = *src;
        }
    }

    uri->len = p - uri->data;

    return VLN_OK;
}


// Picks the URI in one of three ways: the evaluated text, the client's URI as received, or the
// configured URI put in place of the location prefix. Both create_request and create_key call it,
// so the cache key is built from the same URI that is sent. VLN_DECLINED means the result is
// empty, which create_request turns into an error.
vln_int_t
vln_http_proxy_request_uri(vln_http_request_t *r,
    vln_http_proxy_loc_conf_t *plcf, vln_http_proxy_ctx_t *ctx,
    vln_str_t *uri)
{
    u_char     *p;
    size_t      loc_len, len;
    uintptr_t   escape;
    vln_str_t   rest;

    // The first two branches copy the string record and not the bytes, and add no arguments: the
    // text is taken to be complete.
    if (plcf->proxy_lengths && ctx->vars.uri.len) {
        *uri = ctx->vars.uri;

    } else if (ctx->vars.uri.len == 0 && r->valid_unparsed_uri) {
        *uri = r->unparsed_uri;

    } else {
        // With location "/api/", configured URI "/v2/" and r->uri "/api/users", loc_len is 5, the
        // rest is "users" and the result "/v2/users". The minimum keeps rest.len, which is
        // unsigned, from wrapping when r->uri is shorter than the location.
        loc_len = (r->valid_location && ctx->vars.uri.len)
                  ? vln_min(plcf->location.len, r->uri.len) : 0;

        rest.data = r->uri.data + loc_len;
        rest.len = r->uri.len - loc_len;

        escape = 0;

        // With a null target the escape call just counts. Each byte it counts becomes %XX, two
        // bytes longer, so three of them add 6 to the length. A count of zero leads to the plain
        // copy below.
        if (r->quoted_uri || r->internal) {
            escape = 2 * vln_escape_uri(NULL, rest.data, rest.len,
                                        VLN_ESCAPE_URI);
        }

        // This sum has to agree with the writes below, term by term: configured URI, rest with its
        // escapes, then '?' and the arguments if there are any. A term left out here would let the
        // copies run past the allocation.
        len = (r->valid_location ? ctx->vars.uri.len : 0) + rest.len + escape
              + (r->args.len ? 1 + r->args.len : 0);

        if (len == 0) {
            uri->len = 0;
            return VLN_DECLINED;
        }

        p = (u_char *) vln_pnalloc(r->pool, len);
        if (p == NULL) {
            return VLN_ERROR;
        }

        uri->data = p;

        if (r->valid_location && ctx->vars.uri.len) {
            p = vln_cpymem(p, ctx->vars.uri.data, ctx->vars.uri.len);
        }

        if (escape) {
            p = (u_char *) vln_escape_uri(p, rest.data, rest.len,
                                          VLN_ESCAPE_URI);

        } else if (rest.len) {
            p = vln_cpymem(p, rest.data, rest.len);
        }

        if (r->args.len) {
            *p++ = '?';
            p = vln_cpymem(p, r->args.data, r->args.len);
        }

        uri->len = p - uri->data;
    }

    if (uri->len == 0) {
        return VLN_DECLINED;
    }

    // The final escaping covers all three branches, so arguments and evaluated variables go
    // through it as well as the path.
    return vln_http_proxy_safe_uri(r->pool, uri);
}


/* Whether every byte of a method is a token character. */
static vln_uint_t
vln_http_proxy_token(vln_str_t *s)
{
    size_t  i;
    u_char  c;

    // An empty method would make the request line start with a space, so it is refused like a bad
    // byte.
    if (s->len == 0) {
        return 0;
    }

    for (i = 0; i < s->len; i++) {
        c = s->data[i];

        if (c <= 0x20 || c >= 0x7f
            || vln_strlchr((u_char *) "\"(),/:;<=>?@[\\]{}",
                           (u_char *) "\"(),/:;<=>?@[\\]{}" + 17, c))
        {
            return 0;
        }
    }

    return 1;
}


/*
 * The header table's values for r: each row's text, or an empty text
 * for a row sent without a line (no value, an empty result, or a result
 * holding CR, LF or NUL, which would let a decoded variable write lines
 * of its own into the request).  VLN_OK or VLN_ERROR.
 */
static vln_int_t
vln_http_proxy_eval_rows(vln_http_request_t *r, vln_http_proxy_headers_t *hs,
    vln_str_t *values)
{
    size_t                    j;
    vln_uint_t                i;
    vln_http_proxy_header_t  *row;

    row = (vln_http_proxy_header_t *) hs->rows->elts;

    for (i = 0; i < hs->rows->nelts; i++) {
        // The array comes from memory that is not cleared, so the length is set before a row can
        // be skipped. The data pointer of a skipped row stays unset: readers must test len first,
        // as both loops of create_request do.
        values[i].len = 0;

        if (row[i].value == NULL) {
            continue;
        }

        if (vln_http_complex_value(r, row[i].value, &values[i]) != VLN_OK) {
            return VLN_ERROR;
        }

        // One bad byte drops the whole line and not just the tail after it, and the request still
        // goes out. A value of "a" CR LF "X: 1" is thus not sent even as "a".
        for (j = 0; j < values[i].len; j++) {
            if (values[i].data[j] == CR || values[i].data[j] == LF
                || values[i].data[j] == '\0')
            {
                vln_log_error(VLN_LOG_WARN, r->connection->log, 0,
                              "header \"%V\" not sent upstream: its value "
                              "holds CR, LF or NUL", &row[i].name);
                values[i].len = 0;
                break;
            }
        }
    }

    return VLN_OK;
}


/* Whether the client's line is kept out by the table. */
static vln_uint_t
vln_http_proxy_hidden(vln_http_proxy_headers_t *hs, vln_header_line_t *h)
{
    // The lookup uses the lower-cased name, so the case the client wrote makes no difference.
    return vln_hash_find(&hs->hash,
                         vln_hash_key(h->lowcase_name, h->name.len),
                         h->lowcase_name, h->name.len)
           != NULL;
}


/* The method sent: the framework's, proxy_method's, or the client's. */
static vln_int_t
vln_http_proxy_method(vln_http_request_t *r, vln_http_proxy_loc_conf_t *plcf,
    vln_str_t *method)
{
    if (r->upstream->method.len) {
        *method = r->upstream->method;

    } else if (plcf->method) {
        if (vln_http_complex_value(r, plcf->method, method) != VLN_OK) {
            return VLN_ERROR;
        }

    } else {
        *method = r->method_name;
    }

    // The check comes after the choice, so it holds for a method from any of the three sources.
    // One with a space in it would add a field to the request line.
    if (!vln_http_proxy_token(method)) {
        vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                      "method \"%V\" to proxy is not a token", method);
        return VLN_ERROR;
    }

    return VLN_OK;
}


/* The body chain after the header buffer b: copies of the body's
 * buffer records, so that a retry can send them again. */
static vln_int_t
vln_http_proxy_body_chain(vln_http_request_t *r, vln_chain_t *cl)
{
    vln_buf_t    *b;
    vln_chain_t  *body, **ll;

    ll = &cl->next;

    // The records and links are new but the body bytes are not copied: each new record points at
    // the same memory or file range as the one it was made from. Sending moves the positions of
    // the copy and leaves r->upstream->request_bufs as it was.
    for (body = r->upstream->request_bufs; body; body = body->next) {
        b = vln_alloc_buf(r->pool);
        *ll = vln_alloc_chain_link(r->pool);
        if (b == NULL || *ll == NULL) {
            return VLN_ERROR;
        }

        vln_memcpy(b, body->buf, sizeof(vln_buf_t));
        // With start moved to the first byte to send, setting pos back to start repeats just this
        // piece. If the data began 100 bytes into its memory, the old start would bring those 100
        // bytes along.
        b->start = b->pos;
        b->shadow = NULL;

        (*ll)->buf = b;
        (*ll)->next = NULL;
        ll = &(*ll)->next;
    }

    return VLN_OK;
}


// Builds the header in one buffer in two passes, first adding up lengths and then writing. Each
// condition of the first pass must be repeated unchanged in the second, or the buffer is too
// small. The body fields of ctx are settled before the rows are evaluated, so a variable that
// reads them sees the values of this request.
vln_int_t
vln_http_proxy_create_request(vln_http_request_t *r)
{
    size_t                      len;
    u_char                     *p;
    vln_buf_t                  *b;
    vln_str_t                   method, uri, body, *values;
    vln_uint_t                  i, nrows;
    vln_list_part_t            *part;
    vln_chain_t                *cl, *last;
    vln_header_line_t          *h;
    vln_http_upstream_t        *u;
    vln_http_proxy_ctx_t       *ctx;
    vln_http_proxy_header_t    *row;
    vln_http_proxy_headers_t   *hs;
    vln_http_proxy_loc_conf_t  *plcf;

    u = r->upstream;

    plcf = (vln_http_proxy_loc_conf_t *)
               r->loc_conf[vln_http_proxy_module.ctx_index];
    ctx = (vln_http_proxy_ctx_t *) r->ctx[vln_http_proxy_module.ctx_index];

    // The one table chosen here gives both the rows to send and the names of client lines to hold
    // back, so the two stay in step.
    hs = u->cacheable ? &plcf->headers_cache : &plcf->headers;

    if (vln_http_proxy_method(r, plcf, &method) != VLN_OK) {
        return VLN_ERROR;
    }

    // This looks at the method sent and not the client's, so a GET turned into HEAD by the
    // configuration counts too. The response side reads ctx->head to expect no body, whatever
    // length the upstream announces.
    if (method.len == 4
        && vln_strncasecmp(method.data, (u_char *) "HEAD", 4) == 0)
    {
        ctx->head = 1;
    }

    switch (vln_http_proxy_request_uri(r, plcf, ctx, &uri)) {
    case VLN_OK:
        break;
    case VLN_DECLINED:
        vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                      "zero length URI to proxy");
        return VLN_ERROR;
    default:
        return VLN_ERROR;
    }

    body.len = 0;

    // A configured body takes the place of the client's. Its length is that of the evaluated text,
    // which is later written into the header buffer and so is counted in len.
    if (plcf->body) {
        if (vln_http_complex_value(r, plcf->body, &body) != VLN_OK) {
            return VLN_ERROR;
        }

        ctx->internal_body_length = body.len;

    } else if (r->headers_in.chunked && r->reading_body) {
        // The client's chunked body is still arriving, so its total is unknown: -1 stands for no
        // length, and internal_chunked makes the output filter frame the data anew.
        ctx->internal_body_length = -1;
        ctx->internal_chunked = 1;

    } else if (plcf->upstream.pass_request_body) {
        ctx->internal_body_length = r->headers_in.content_length_n;

    } else {
        /* no body goes out, so no length is announced for one */
        ctx->internal_body_length = -1;
    }

    nrows = hs->rows->nelts;
    row = (vln_http_proxy_header_t *) hs->rows->elts;

    // The values are evaluated once and kept for both passes. A second evaluation could give a
    // longer text than the one counted.
    values = (vln_str_t *) vln_palloc(r->pool, nrows * sizeof(vln_str_t));
    if (values == NULL
        || vln_http_proxy_eval_rows(r, hs, values) != VLN_OK)
    {
        return VLN_ERROR;
    }

    // " HTTP/1.1" and " HTTP/1.0" are equally long, so one size serves both; the second CRLF is
    // the blank line after the header. For "GET" and "/a" with no lines and no body this gives 3 +
    // 1 + 2 + 11 + 2 = 19 bytes.
    len = method.len + 1 + uri.len + sizeof(" HTTP/1.1" CRLF) - 1
          + sizeof(CRLF) - 1 + body.len;

    for (i = 0; i < nrows; i++) {
        // The two pairs are ": " and CRLF: "Host" with "a.b" takes 4 + 2 + 3 + 2 = 11 bytes.
        if (values[i].len) {
            len += row[i].name.len + 2 + values[i].len + 2;
        }
    }

    if (plcf->upstream.pass_request_headers) {
        part = &r->headers_in.headers.part;
        h = (vln_header_line_t *) part->elts;

        for (i = 0; /* void */ ; i++) {
            // The list is stored in parts, and i counts within the current one, so it starts again
            // at zero when the walk moves on.
            if (i >= part->nelts) {
                if (part->next == NULL) {
                    break;
                }

                part = part->next;
                h = (vln_header_line_t *) part->elts;
                i = 0;
            }

            if (!vln_http_proxy_hidden(hs, &h[i])) {
                len += h[i].name.len + 2 + h[i].value.len + 2;
            }
        }
    }

    b = vln_create_temp_buf(r->pool, len);
    if (b == NULL) {
        return VLN_ERROR;
    }

    p = vln_cpymem(b->last, method.data, method.len);
    *p++ = ' ';

    // u->uri refers to the bytes inside the request buffer, escapes included.
    u->uri.data = p;
    u->uri.len = uri.len;
    p = vln_cpymem(p, uri.data, uri.len);

    if (plcf->http_version == VLN_HTTP_VERSION_11) {
        p = vln_cpymem(p, " HTTP/1.1" CRLF, sizeof(" HTTP/1.1" CRLF) - 1);

    } else {
        p = vln_cpymem(p, " HTTP/1.0" CRLF, sizeof(" HTTP/1.0" CRLF) - 1);
    }

    for (i = 0; i < nrows; i++) {
        if (values[i].len == 0) {
            continue;
        }

        p = vln_cpymem(p, row[i].name.data, row[i].name.len);
        *p++ = ':'; *p++ = ' ';
        p = vln_cpymem(p, values[i].data, values[i].len);
        *p++ = CR; *p++ = LF;
    }

    if (plcf->upstream.pass_request_headers) {
        part = &r->headers_in.headers.part;
        h = (vln_header_line_t *) part->elts;

        for (i = 0; /* void */ ; i++) {
            if (i >= part->nelts) {
                if (part->next == NULL) {
                    break;
                }

                part = part->next;
                h = (vln_header_line_t *) part->elts;
                i = 0;
            }

            if (vln_http_proxy_hidden(hs, &h[i])) {
                continue;
            }

            p = vln_cpymem(p, h[i].name.data, h[i].name.len);
            *p++ = ':'; *p++ = ' ';
            p = vln_cpymem(p, h[i].value.data, h[i].value.len);
            *p++ = CR; *p++ = LF;

            vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                          "http proxy header: \"%V: %V\"",
                          &h[i].name, &h[i].value);
        }
    }

    *p++ = CR; *p++ = LF;

    // Being in the same buffer as the header, a configured body is sent again with it on a retry
    // and needs no chain of its own.
    if (body.len) {
        p = vln_cpymem(p, body.data, body.len);
    }

    b->last = p;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "http proxy header:%N\"%*s\"",
                  (size_t) (b->last - b->pos), b->pos);

    cl = vln_alloc_chain_link(r->pool);
    if (cl == NULL) {
        return VLN_ERROR;
    }

    cl->buf = b;
    cl->next = NULL;

    // A body relayed as it arrives is not attached here. The chunking filter is installed when the
    // length is unknown, with r as its data; with a known length u->output is left as it is.
    if (r->request_body_no_buffering) {
        if (ctx->internal_chunked) {
            u->output.output_filter = vln_http_proxy_body_output_filter;
            u->output.filter_ctx = r;
        }

    } else if (plcf->body == NULL && plcf->upstream.pass_request_body) {
        if (vln_http_proxy_body_chain(r, cl) != VLN_OK) {
            return VLN_ERROR;
        }
    }

    // The flush mark goes on the very last record, so header and body are not pushed out
    // separately. That is the header buffer when no body follows, otherwise a copy made by
    // vln_http_proxy_body_chain, never the client's own record.
    for (last = cl; last->next; last = last->next) { /* void */ }
    last->buf->flush = 1;

    u->request_bufs = cl;

    return VLN_OK;
}


/* A buffer record of the filter's own from its free list, its flags
 * cleared; a chunk-size buffer keeps its memory. */
static vln_chain_t *
vln_http_proxy_chunk_buf(vln_http_request_t *r, vln_http_proxy_ctx_t *ctx)
{
    u_char       *start, *end;
    vln_chain_t  *tl;

    tl = vln_chain_get_free_buf(r->pool, &ctx->free);
    if (tl == NULL) {
        return NULL;
    }

    // The memory bounds are saved over the clearing. A record that once held a chunk size comes
    // back with start set and is written to again, while a null start tells the filter to
    // allocate.
    start = tl->buf->start;
    end = tl->buf->end;

    vln_memzero(tl->buf, sizeof(vln_buf_t));

    tl->buf->start = start;
    tl->buf->end = end;
    // The tag lets vln_chain_update_chains tell the filter's own records, which go back to the
    // free list, from those of the caller.
    tl->buf->tag = (vln_buf_tag_t) &vln_http_proxy_body_output_filter;
    tl->next = NULL;

    return tl;
}


// Turns the buffers of one call into one chunk, however many there are: 3 and 7 bytes go out as
// "a" CRLF, the ten bytes, and CRLF. The data is not copied; new links point at the caller's
// records, with the framing records placed around them.
vln_int_t
vln_http_proxy_body_output_filter(void *data, vln_chain_t *in)
{
    u_char                *chunk;
    vln_off_t              size;
    vln_int_t              rc;
    vln_buf_t             *b;
    vln_chain_t           *out, *cl, *tl, **ll, **fl;
    vln_http_request_t    *r;
    vln_http_proxy_ctx_t  *ctx;

    r = (vln_http_request_t *) data;
    ctx = (vln_http_proxy_ctx_t *) r->ctx[vln_http_proxy_module.ctx_index];

    // With no new input there is nothing to frame, but the writer is still called so that output
    // left from earlier calls can move on.
    if (in == NULL) {
        out = in;
        goto out;
    }

    out = NULL;
    ll = &out;

    // The first buffer of the first call is the request header, which must stay outside the chunk
    // framing. The flag keeps later calls from treating body data as a header.
    if (!ctx->header_sent) {
        /* the request header, as it is */

        tl = vln_alloc_chain_link(r->pool);
        if (tl == NULL) {
            return VLN_ERROR;
        }

        tl->buf = in->buf;
        tl->next = NULL;
        *ll = tl;
        ll = &tl->next;

        ctx->header_sent = 1;

        in = in->next;

        if (in == NULL) {
            goto out;
        }
    }

    // fl remembers the place where the data starts, since the size line must come first there but
    // is known once all buffers are added up.
    size = 0;
    cl = in;
    fl = ll;

    for ( ;; ) {
        // An empty record is passed on if it carries flush or sync and is dropped otherwise.
        if (vln_buf_size(cl->buf) || cl->buf->flush || cl->buf->sync) {
            size += vln_buf_size(cl->buf);

            tl = vln_alloc_chain_link(r->pool);
            if (tl == NULL) {
                return VLN_ERROR;
            }

            tl->buf = cl->buf;
            *ll = tl;
            ll = &tl->next;
        }

        // Stopping before the step leaves cl on the last record, whose last_buf is tested below
        // even if the record itself was dropped.
        if (cl->next == NULL) {
            break;
        }

        cl = cl->next;
    }

    // No size line is written for zero bytes: a chunk of size 0 would end the body early.
    if (size) {
        tl = vln_http_proxy_chunk_buf(r, ctx);
        if (tl == NULL) {
            return VLN_ERROR;
        }

        b = tl->buf;
        chunk = b->start;

        if (chunk == NULL) {
            /* the largest chunk size: "%xO" of 2^63 and CRLF */
            chunk = (u_char *) vln_palloc(r->pool, sizeof("0000000000000000"
                                                          CRLF) - 1);
            if (chunk == NULL) {
                return VLN_ERROR;
            }

            b->start = chunk;
            b->end = chunk + sizeof("0000000000000000" CRLF) - 1;
        }

        b->temporary = 1;
        b->pos = chunk;
        b->last = vln_sprintf(chunk, "%xO" CRLF, size);

        tl->next = *fl;
        *fl = tl;
    }

    // The end mark moves from the caller's record to the terminator, which is now the last thing
    // to send. Left where it was, it would announce the end before the final chunk.
    if (cl->buf->last_buf) {
        tl = vln_http_proxy_chunk_buf(r, ctx);
        if (tl == NULL) {
            return VLN_ERROR;
        }

        b = tl->buf;

        b->memory = 1;
        b->last_buf = 1;
        b->pos = vln_http_proxy_chunk_end;
        b->last = vln_http_proxy_chunk_end + sizeof(vln_http_proxy_chunk_end)
                  - 1;

        cl->buf->last_buf = 0;

        *ll = tl;

        if (size == 0) {
            b->pos += 2;
        }

    } else if (size > 0) {
        // More data may follow, so just this chunk is closed; the next call opens another with its
        // own size line.
        tl = vln_http_proxy_chunk_buf(r, ctx);
        if (tl == NULL) {
            return VLN_ERROR;
        }

        b = tl->buf;

        b->memory = 1;
        b->pos = vln_http_proxy_crlf;
        b->last = vln_http_proxy_crlf + 2;

        *ll = tl;

    } else {
        *ll = NULL;
    }

out:

    // The result is held back until the lists are updated, so the filter's records are sorted into
    // free and busy even when the writer could not send everything.
    rc = vln_chain_writer(&r->upstream->writer, out);

    vln_chain_update_chains(r->pool, &ctx->free, &ctx->busy, &out,
                            (vln_buf_tag_t) &vln_http_proxy_body_output_filter);

    return rc;
}


// A configured key is used alone. Otherwise two parts are pushed, the start of the key from ctx
// and then the URI, so both the upstream's address and the path tell entries apart.
vln_int_t
vln_http_proxy_create_key(vln_http_request_t *r)
{
    vln_str_t                  *key, uri;
    vln_http_upstream_t        *u;
    vln_http_proxy_ctx_t       *ctx;
    vln_http_proxy_loc_conf_t  *plcf;

    u = r->upstream;

    plcf = (vln_http_proxy_loc_conf_t *)
               r->loc_conf[vln_http_proxy_module.ctx_index];
    ctx = (vln_http_proxy_ctx_t *) r->ctx[vln_http_proxy_module.ctx_index];

    if (plcf->cache_key.value.data) {
        return vln_http_upstream_cache_push_key(r, &plcf->cache_key);
    }

    /* the scheme and authority as written, then the URI that is sent */

    key = (vln_str_t *) vln_array_push(&r->cache->keys);
    if (key == NULL) {
        return VLN_ERROR;
    }

    *key = ctx->vars.key_start;

    if (vln_http_proxy_request_uri(r, plcf, ctx, &uri) == VLN_ERROR) {
        return VLN_ERROR;
    }

    // The first element is filled in before this push, because a growing array may move and leave
    // the earlier pointer stale.
    key = (vln_str_t *) vln_array_push(&r->cache->keys);
    if (key == NULL) {
        return VLN_ERROR;
    }

    *key = uri;
    u->uri = uri;

    return VLN_OK;
}
