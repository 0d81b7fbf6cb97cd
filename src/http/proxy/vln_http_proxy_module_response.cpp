/*
 * Reading the upstream's HTTP/1.x response: status line, header lines,
 * the body by length or chunked coding (buffered through the event pipe
 * or relayed unbuffered), trailers, and whether the connection is left
 * reusable (u->keepalive: the whole body read, nothing after it, no
 * close asked, HTTP/1.1 or later, not an upgrade).
 */
#include "vln_http_proxy_module.h"
#include "vln_http_cache.h"


// Declared ahead because the two parsing steps call each other: the status line leads into the
// header, and the end of a 100 or 102 header leads back to a status line.
static vln_int_t vln_http_proxy_process_header(vln_http_request_t *r);


static vln_http_proxy_ctx_t *
vln_http_proxy_get_ctx(vln_http_request_t *r)
{
    return (vln_http_proxy_ctx_t *) r->ctx[vln_http_proxy_module.ctx_index];
}


// Prepares for another response to the same request. The parser's progress is cleared, and the
// handlers are set back because parsing replaced them: a chunked filter left from the last attempt
// would misread a body sent by length. ctx->head stays, as it belongs to the request and not to
// the response.
vln_int_t
vln_http_proxy_reinit_request(vln_http_request_t *r)
{
    vln_http_proxy_ctx_t  *ctx;

    ctx = vln_http_proxy_get_ctx(r);

    if (ctx == NULL) {
        return VLN_OK;
    }

    vln_memzero(&ctx->status, sizeof(vln_http_status_t));
    vln_memzero(&ctx->chunked, sizeof(vln_http_chunked_t));
    ctx->status_done = 0;
    ctx->trailers = NULL;

    r->upstream->process_header = vln_http_proxy_process_status_line;
    r->upstream->pipe->input_filter = vln_http_proxy_copy_filter;
    r->upstream->input_filter = vln_http_proxy_non_buffered_copy_filter;
    r->state = 0;

    return VLN_OK;
}


/* Statuses below 200 a final response never has.  101 only answers a
 * client's Upgrade; 100 and 102 are skipped; others are refused, since
 * relayed they would end the client's response early and leave the rest
 * of the upstream's bytes to be read as a response of their own. */
static vln_int_t
vln_http_proxy_informational(vln_http_request_t *r, vln_uint_t code)
{
    if (code >= 200 || code == VLN_HTTP_EARLY_HINTS || code == 100
        || code == 102)
    {
        return VLN_OK;
    }

    if (code == VLN_HTTP_SWITCHING_PROTOCOLS && r->headers_in.upgrade) {
        return VLN_OK;
    }

    vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                  "upstream sent unexpected status %ui", code);

    return VLN_HTTP_UPSTREAM_INVALID_HEADER;
}


// May be called several times for one line: on VLN_AGAIN the progress stays in ctx->status and the
// request, and the next read goes on from there. After a whole line it points u->process_header at
// the header step and runs that step at once, as the same read may already hold header lines.
vln_int_t
vln_http_proxy_process_status_line(vln_http_request_t *r)
{
    size_t                 len;
    vln_int_t              rc;
    vln_http_upstream_t   *u;
    vln_http_proxy_ctx_t  *ctx;

    ctx = vln_http_proxy_get_ctx(r);
    if (ctx == NULL) {
        return VLN_ERROR;
    }

    u = r->upstream;

    rc = vln_http_parse_status_line(r, &u->buffer, &ctx->status);

    if (rc == VLN_AGAIN) {
        return rc;
    }

    // What came is not a status line, so it is taken as a body without a header, in the way of
    // HTTP/0.9. Moving pos back to the start of the line keeps the bytes the parser has already
    // passed as part of that body.
    if (rc == VLN_ERROR) {
        if (ctx->status.line_start) {
            u->buffer.pos = ctx->status.line_start;
        }

        r->http_version = VLN_HTTP_VERSION_9;

        if (r->cache) {
            return VLN_OK;
        }

        vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                      "upstream sent no valid HTTP/1.0 header");

        // Such a response has neither status nor length, so 200 is assumed and the close of the
        // connection marks the end. That rules out reuse towards the upstream, and r->keepalive is
        // cleared for the client's side.
        u->state->status = VLN_HTTP_OK;
        u->headers_in.status_n = VLN_HTTP_OK;
        u->headers_in.connection_close = 1;
        r->keepalive = 0;

        return VLN_OK;
    }

    // A status already recorded is kept. The end of a 100 or 102 header sets it back to zero so
    // that the final code is stored here.
    if (u->state && u->state->status == 0) {
        u->state->status = ctx->status.code;
    }

    u->headers_in.status_n = ctx->status.code;

    len = ctx->status.end - ctx->status.start;
    u->headers_in.status_line.len = len;

    // The text is copied because the parser's pointers lead into u->buffer, whose contents may be
    // moved or overwritten later.
    u->headers_in.status_line.data = (u_char *) vln_pnalloc(r->pool, len);
    if (u->headers_in.status_line.data == NULL) {
        return VLN_ERROR;
    }

    vln_memcpy(u->headers_in.status_line.data, ctx->status.start, len);

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "http proxy status %ui \"%V\"",
                  u->headers_in.status_n, &u->headers_in.status_line);

    // A response of version 1.0 or older is taken to close its connection, so the later checks do
    // not mark it reusable.
    if (ctx->status.http_version <= VLN_HTTP_VERSION_10) {

        if (ctx->status.code == VLN_HTTP_EARLY_HINTS) {
            vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                          "upstream sent HTTP/1.0 response with early hints");
            return VLN_HTTP_UPSTREAM_INVALID_HEADER;
        }

        u->headers_in.connection_close = 1;
    }

    // The code is checked before process_header changes, so no header line of a refused response
    // is parsed.
    rc = vln_http_proxy_informational(r, ctx->status.code);
    if (rc != VLN_OK) {
        return rc;
    }

    ctx->status_done = 1;
    u->process_header = vln_http_proxy_process_header;

    return vln_http_proxy_process_header(r);
}


/* The parsed line into the list (name and value copied with their zero
 * bytes, the lower-cased name beside them).  Null when memory fails. */
vln_header_line_t *
vln_http_proxy_push_line(vln_http_request_t *r, vln_list_t *list,
    u_char *name, size_t name_len, u_char *value, size_t value_len)
{
    vln_header_line_t  *h;

    // One allocation holds three texts. For "Age" and "10" it is 3 + 1 + 2 + 1 + 3 = 10 bytes: the
    // name at 0, the value at 4 and the lower-cased name at 7, this last one without a zero byte.
    h = (vln_header_line_t *) vln_list_push(list);
    if (h == NULL) {
        return NULL;
    }

    // The hash is the one the parser left for its current line, so the line must be pushed before
    // the next is parsed.
    h->hash = r->header_hash;
    h->next = NULL;
    h->name.len = name_len;
    h->value.len = value_len;

    h->name.data = (u_char *) vln_pnalloc(r->pool,
                                          name_len + 1 + value_len + 1
                                          + name_len);
    if (h->name.data == NULL) {
        return NULL;
    }

    h->value.data = h->name.data + name_len + 1;
    h->lowcase_name = h->value.data + value_len + 1;

    vln_memcpy(h->name.data, name, name_len);
    h->name.data[name_len] = '\0';
    vln_memcpy(h->value.data, value, value_len);
    h->value.data[value_len] = '\0';

    // An index equal to the name's length shows that the parser's lower-cased copy covers the
    // whole name; otherwise the name is lowered again from the copy made above.
    if (name_len == r->lowcase_index) {
        vln_memcpy(h->lowcase_name, r->lowcase_header, name_len);

    } else {
        vln_strlow(h->lowcase_name, h->name.data, name_len);
    }

    return h;
}


/* A line the response lacks (Server, Date), empty, so the framework
 * treats both cases alike. */
static vln_int_t
vln_http_proxy_add_empty(vln_http_request_t *r, const char *name,
    const char *lowcase)
{
    size_t              len;
    vln_header_line_t  *h;

    // Both names must have the same length, as len serves for each. They are stored by address and
    // not copied, so they must outlive the request; the callers pass literals.
    len = vln_strlen(name);

    h = (vln_header_line_t *) vln_list_push(&r->upstream->headers_in.headers);
    if (h == NULL) {
        return VLN_ERROR;
    }

    h->hash = vln_hash_key((u_char *) lowcase, len);
    h->next = NULL;
    h->name.len = len;
    h->name.data = (u_char *) name;
    h->value.len = 0;
    h->value.data = (u_char *) "";
    h->lowcase_name = (u_char *) lowcase;

    return VLN_OK;
}


/* The end of a complete header: the body's framing and reuse. */
static vln_int_t
vln_http_proxy_header_done(vln_http_request_t *r, vln_http_proxy_ctx_t *ctx)
{
    u_char               *start;
    size_t                rest;
    vln_uint_t            code;
    vln_http_upstream_t  *u;

    u = r->upstream;
    code = u->headers_in.status_n;

    // An interim header is not the answer, so the parser is set back to expect another status
    // line. Early hints are handed to the caller with their lines; a 100 or 102 is passed over
    // here without the caller seeing it.
    if (code == VLN_HTTP_EARLY_HINTS || code == 100 || code == 102) {
        vln_memzero(&ctx->status, sizeof(vln_http_status_t));
        ctx->status_done = 0;
        u->process_header = vln_http_proxy_process_status_line;
        r->state = 0;

        if (code == VLN_HTTP_EARLY_HINTS) {
            return VLN_HTTP_UPSTREAM_EARLY_HINTS;
        }

        /* nothing of a 100 or 102 is kept: the final header starts over
         * where this one began */
        start = u->buffer.start + (r->cache ? r->cache->header_start : 0);
        rest = u->buffer.last - u->buffer.pos;
        vln_memmove(start, u->buffer.pos, rest);
        u->buffer.pos = start;
        u->buffer.last = start + rest;

        // Everything the interim status line set is undone. A stale status would keep the final
        // one from being recorded, and a stale connection_close would rule out reuse.
        u->state->status = 0;
        u->headers_in.status_n = 0;
        u->headers_in.status_line.len = 0;
        u->headers_in.connection_close = 0;

        // The final response may have arrived in the same read, so parsing goes on at once instead
        // of waiting for another event.
        return vln_http_proxy_process_status_line(r);
    }

    if (u->headers_in.server == NULL
        && vln_http_proxy_add_empty(r, "Server", "server") != VLN_OK)
    {
        return VLN_ERROR;
    }

    if (u->headers_in.date == NULL
        && vln_http_proxy_add_empty(r, "Date", "date") != VLN_OK)
    {
        return VLN_ERROR;
    }

    // Chunked coding overrides an announced length: -1 keeps the length from being used to find
    // the end of the body.
    if (u->headers_in.chunked) {
        u->headers_in.content_length_n = -1;
    }

    /* a bodiless response is reusable only when nothing follows it */
    if (code == VLN_HTTP_NO_CONTENT
        || code == VLN_HTTP_NOT_MODIFIED
        || ctx->head
        || (!u->headers_in.chunked && u->headers_in.content_length_n == 0))
    {
        // After the header pos stands at the first byte beyond it, so pos equal to last means
        // nothing more was read. Any extra byte would be taken for the start of the next response
        // on this connection.
        u->keepalive = !u->headers_in.connection_close
                       && u->buffer.pos == u->buffer.last;
    }

    // After a switch the connection carries another protocol and can't serve a further HTTP
    // request.
    if (code == VLN_HTTP_SWITCHING_PROTOCOLS) {
        u->keepalive = 0;

        if (r->headers_in.upgrade) {
            u->upgrade = 1;
        }
    }

    return VLN_OK;
}


// Takes one line per turn until the header ends, the data runs out or something fails. On
// VLN_AGAIN the parser's place is kept in the request, so the next call carries on, even in the
// middle of a line.
static vln_int_t
vln_http_proxy_process_header(vln_http_request_t *r)
{
    vln_int_t                       rc;
    vln_header_line_t              *h;
    vln_http_upstream_t            *u;
    vln_http_proxy_ctx_t           *ctx;
    vln_http_upstream_header_t     *hh;
    vln_http_upstream_main_conf_t  *umcf;

    u = r->upstream;
    ctx = vln_http_proxy_get_ctx(r);

    umcf = (vln_http_upstream_main_conf_t *)
               r->main_conf[vln_http_upstream_module.ctx_index];

    for ( ;; ) {

        rc = vln_http_parse_header_line(r, &u->buffer, 1);

        if (rc == VLN_OK) {
            // The lines of a 100 or 102 still have to be parsed to find where that header ends,
            // but they are not stored.
            if (u->headers_in.status_n == 100
                || u->headers_in.status_n == 102)
            {
                continue;
            }

            h = vln_http_proxy_push_line(r, &u->headers_in.headers,
                                         r->header_name_start,
                                         r->header_name_end
                                         - r->header_name_start,
                                         r->header_start,
                                         r->header_end - r->header_start);
            if (h == NULL) {
                return VLN_ERROR;
            }

            vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                          "http proxy header: \"%V: %V\"",
                          &h->name, &h->value);

            // Lines of early hints stay in the list but run no handler, so a length given there
            // can't affect the framing of the final response.
            if (u->headers_in.status_n == VLN_HTTP_EARLY_HINTS) {
                continue;
            }

            // The handlers fill the fields of u->headers_in that vln_http_proxy_header_done reads.
            // The line is already in the list by then, and a result other than VLN_OK ends the
            // parsing and goes back to the caller as it is.
            hh = (vln_http_upstream_header_t *)
                     vln_hash_find(&umcf->headers_in_hash, h->hash,
                                   h->lowcase_name, h->name.len);

            if (hh) {
                rc = hh->handler(r, h, hh->offset);

                if (rc != VLN_OK) {
                    return rc;
                }
            }

            continue;
        }

        if (rc == VLN_HTTP_PARSE_HEADER_DONE) {
            vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                          "http proxy header done");

            return vln_http_proxy_header_done(r, ctx);
        }

        if (rc == VLN_AGAIN) {
            return VLN_AGAIN;
        }

        /* the parser stops just past the offending byte */

        vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                      "upstream sent invalid header: \"%*s\\x%02xd...\"",
                      (size_t) (u->buffer.pos - 1 - r->header_name_start),
                      r->header_name_start, (int) *(u->buffer.pos - 1));

        return VLN_HTTP_UPSTREAM_INVALID_HEADER;
    }
}


/* Bytes that reached us in the same read beyond a bodiless header. */
static vln_uint_t
vln_http_proxy_preread(vln_http_upstream_t *u)
{
    // The place to look depends on how the body is relayed: the pipe keeps its own count of bytes
    // read ahead, while without buffering they are still between pos and last.
    if (u->buffering) {
        return u->pipe->preread_size != 0;
    }

    return u->buffer.last != u->buffer.pos;
}


// Decides how the end of the body will be found. The length is set both for the pipe and for the
// unbuffered path, so whichever one relays the body finds its value ready.
vln_int_t
vln_http_proxy_input_filter_init(void *data)
{
    vln_uint_t             code;
    vln_http_request_t    *r;
    vln_http_upstream_t   *u;
    vln_http_proxy_ctx_t  *ctx;

    r = (vln_http_request_t *) data;
    u = r->upstream;
    ctx = vln_http_proxy_get_ctx(r);

    if (ctx == NULL) {
        return VLN_ERROR;
    }

    code = u->headers_in.status_n;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "http proxy filter init s:%ui h:%d c:%d l:%O",
                  code, (int) ctx->head, (int) u->headers_in.chunked,
                  u->headers_in.content_length_n);

    // These responses have no body even if a length was announced: the answer to a HEAD may say
    // 5000. A length of zero keeps the proxy from waiting for bytes that will not come.
    if (code == VLN_HTTP_NO_CONTENT || code == VLN_HTTP_NOT_MODIFIED
        || ctx->head
        || (!u->headers_in.chunked && u->headers_in.content_length_n == 0))
    {
        u->pipe->length = 0;
        u->length = 0;
        u->keepalive = !u->headers_in.connection_close
                       && !vln_http_proxy_preread(u);

    } else if (u->headers_in.chunked) {
        // The true length of a chunked body is unknown, so both values are placeholders above
        // zero, which would mean that the body is complete. The copy filters set earlier are
        // replaced, since the data now has chunk sizes in it.
        u->pipe->input_filter = vln_http_proxy_chunked_filter;
        u->pipe->length = 5;   /* "0" CRLF CRLF at the least */

        u->input_filter = vln_http_proxy_non_buffered_chunked_filter;
        u->length = 1;

    } else {
        // Without an announced length this is -1: the body lasts until the upstream closes, and
        // vln_http_proxy_count then leaves keepalive alone.
        u->pipe->length = u->headers_in.content_length_n;
        u->length = u->headers_in.content_length_n;
    }

    return VLN_OK;
}


/* After a body filter of the framework took size bytes with before bytes
 * still expected: a body read to its end leaves the connection reusable
 * unless it asked to close; any byte past the end spoils it. */
static void
vln_http_proxy_count(vln_http_upstream_t *u, vln_off_t before, size_t size,
    vln_off_t after)
{
    if (before == -1) {
        return;
    }

    // With 10 bytes expected, 12 arriving is two too many and rules out reuse; exactly 10 leaves
    // after at zero and allows it unless a close was asked for; 4 leaves 6 and changes nothing.
    // The cast keeps the comparison signed.
    if (before == 0 || (vln_off_t) size > before) {
        u->keepalive = 0;

    } else if (after == 0) {
        u->keepalive = !u->headers_in.connection_close;
    }
}


vln_int_t
vln_http_proxy_copy_filter(vln_event_pipe_t *p, vln_buf_t *buf)
{
    size_t                size;
    vln_int_t             rc;
    vln_off_t             before;
    vln_http_request_t   *r;

    // An empty buffer, or one that comes after the upstream is done, goes straight to the
    // framework's filter and is not counted.
    if (buf->pos == buf->last || p->upstream_done) {
        return vln_event_pipe_copy_input_filter(p, buf);
    }

    r = (vln_http_request_t *) p->input_ctx;

    // Both numbers are taken before the call, because the framework's filter lowers p->length and
    // may change the buffer.
    before = p->length;
    size = buf->last - buf->pos;

    rc = vln_event_pipe_copy_input_filter(p, buf);

    vln_http_proxy_count(r->upstream, before, size, p->length);

    return rc;
}


// The unbuffered counterpart of vln_http_proxy_copy_filter: the remaining length is in u->length,
// and the size comes as an argument instead of from a buffer. The old length must again be read
// before the framework's filter lowers it.
vln_int_t
vln_http_proxy_non_buffered_copy_filter(void *data, ssize_t bytes)
{
    vln_int_t             rc;
    vln_off_t             before;
    vln_http_request_t   *r;

    r = (vln_http_request_t *) data;

    before = r->upstream->length;

    rc = vln_http_upstream_non_buffered_filter(data, bytes);

    vln_http_proxy_count(r->upstream, before, (size_t) bytes,
                         r->upstream->length);

    return rc;
}
