/*
 * The response side the uwsgi and SCGI modules share, and their common
 * configuration helpers.
 */
#include "vln_http_uwsgi_reply.h"
#include "vln_http_upstream_line.h"
#include "vln_http_cgi_status.h"
#include "vln_http_cache.h"


// Reads an upstream's reply in two stages and prepares the request and relay around it. The start
// step installs the pipe and filters, then reads the client's body with the upstream cycle as its
// handler. The status stage runs first on the reply and hands over by replacing u->process_header,
// so later calls enter the header stage directly. Both parsers keep their progress in r->state,
// which has to be zero before each begins. A nonzero headers_in.status_n is how the header stage
// knows that a status line came first.
vln_int_t
vln_http_uwsgi_reply_status(vln_http_request_t *r, vln_http_status_t *st,
    vln_int_t (*header)(vln_http_request_t *r), const char *name)
{
    size_t                len;
    vln_int_t             rc;
    vln_http_upstream_t  *u;

    u = r->upstream;

    rc = vln_http_parse_status_line(r, &u->buffer, st);

    // process_header is still this stage, so the next call resumes the status line where the
    // parser stopped.
    if (rc == VLN_AGAIN) {
        return rc;
    }

    if (rc == VLN_ERROR) {
        /* no status line: the same bytes are CGI-style header lines */

        if (st->line_start) {
            // Steps back to the first byte of the line, since the failed parse may have consumed
            // part of it and the header parser needs all of it.
            u->buffer.pos = st->line_start;
        }

        // The failed parse leaves its own state number here, which the header parser would take
        // for one of its own.
        r->state = 0;
        u->process_header = header;

        return header(r);
    }

    // u->state may be null, and a status already recorded there is kept.
    if (u->state && u->state->status == 0) {
        u->state->status = st->code;
    }

    u->headers_in.status_n = st->code;

    len = st->end - st->start;
    u->headers_in.status_line.len = len;

    // The text is copied to the request's pool so that it does not depend on u->buffer. There is
    // no terminating NUL; the length goes with it.
    u->headers_in.status_line.data = (u_char *) vln_pnalloc(r->pool, len);
    if (u->headers_in.status_line.data == NULL) {
        return VLN_ERROR;
    }

    vln_memcpy(u->headers_in.status_line.data, st->start, len);

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "http %s status %ui \"%V\"", name,
                  u->headers_in.status_n, &u->headers_in.status_line);

    u->process_header = header;

    return header(r);
}


// Applies each header line as soon as it is complete, so on VLN_AGAIN the lines already read stay
// applied and the next call goes on after them. A result other than VLN_OK from the line's handler
// ends the loop and is returned as it is.
vln_int_t
vln_http_uwsgi_reply_header(vln_http_request_t *r, const char *name)
{
    vln_int_t             rc;
    vln_uint_t            flags;
    vln_http_upstream_t  *u;

    u = r->upstream;

    for ( ;; ) {

        rc = vln_http_parse_header_line(r, &u->buffer, 1);

        if (rc == VLN_OK) {
            rc = vln_http_upstream_header_line(r);

            if (rc != VLN_OK) {
                return rc;
            }

            vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                          "http %s header: \"%*s: %*s\"", name,
                          (size_t) (r->header_name_end
                                    - r->header_name_start),
                          r->header_name_start,
                          (size_t) (r->header_end - r->header_start),
                          r->header_start);
            continue;
        }

        if (rc == VLN_HTTP_PARSE_HEADER_DONE) {
            break;
        }

        if (rc == VLN_AGAIN) {
            return VLN_AGAIN;
        }

        // Prints the line up to where the parser stopped, then the byte there in hex: a byte of
        // value 1 appears as \x01.
        vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                      "upstream sent invalid header: \"%*s\\x%02xd...\"",
                      (size_t) (r->header_end - r->header_name_start),
                      r->header_name_start, (int) *r->header_end);

        return VLN_HTTP_UPSTREAM_INVALID_HEADER;
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "http %s header done", name);

    r->state = 0;

    flags = VLN_HTTP_CGI_UPGRADE;

    if (u->headers_in.status_n) {
        flags |= VLN_HTTP_CGI_HAD_STATUS_LINE;
    }

    return vln_http_cgi_status(r, u, flags);
}


// The status is tested before the method: a HEAD answered with 304 gets length 0, a HEAD answered
// with 200 and Content-Length 500 gets -1, and a GET with the same answer gets 500.
vln_int_t
vln_http_uwsgi_reply_filter_init(void *data)
{
    vln_off_t             length;
    vln_http_request_t   *r;
    vln_http_upstream_t  *u;

    r = (vln_http_request_t *) data;
    u = r->upstream;

    if (u->headers_in.status_n == VLN_HTTP_NO_CONTENT
        || u->headers_in.status_n == VLN_HTTP_NOT_MODIFIED)
    {
        length = 0;

    } else if (r->method == VLN_HTTP_HEAD) {
        length = -1;

    } else {
        length = u->headers_in.content_length_n;
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "http %V filter init s:%ui l:%O", &u->conf->module,
                  u->headers_in.status_n, length);

    // Stored in both records, so the length is there whether the pipe's filter or the non-buffered
    // filter moves the body.
    u->pipe->length = length;
    u->length = length;

    return VLN_OK;
}


// The pointers in st refer to the failed attempt's bytes; a line_start left over could make
// vln_http_uwsgi_reply_status rewind to the wrong place.
void
vln_http_uwsgi_reply_reinit(vln_http_request_t *r, vln_http_status_t *st)
{
    st->code = 0;
    st->count = 0;
    st->line_start = NULL;
    st->start = NULL;
    st->end = NULL;

    r->state = 0;
}


vln_int_t
vln_http_uwsgi_reply_start(vln_http_request_t *r,
    vln_http_upstream_conf_t *conf)
{
    vln_int_t             rc;
    vln_event_pipe_t     *p;
    vln_http_upstream_t  *u;

    u = r->upstream;

    u->conf = conf;
    u->buffering = conf->buffering;
    r->state = 0;

    p = (vln_event_pipe_t *) vln_pcalloc(r->pool, sizeof(vln_event_pipe_t));
    if (p == NULL) {
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    p->input_filter = vln_event_pipe_copy_input_filter;
    p->input_ctx = r;
    u->pipe = p;

    u->input_filter_init = vln_http_uwsgi_reply_filter_init;
    u->input_filter = vln_http_upstream_non_buffered_filter;
    // vln_http_uwsgi_reply_filter_init casts its data argument back to a request, so this has to
    // be r.
    u->input_filter_ctx = r;

    /* the length of a chunked body is known only once it is read whole
     * (SCGI sends it first; the uwsgi packet's CONTENT_LENGTH too) */
    if (!conf->request_buffering && conf->pass_request_body
        && !r->headers_in.chunked)
    {
        // Set before the body is read; vln_http_uwsgi_reply_request_bufs also looks at it and then
        // leaves the body out of the chain.
        r->request_body_no_buffering = 1;
    }

    rc = vln_http_read_client_request_body(r, vln_http_upstream_init);

    // Only an error status goes back to the caller. Other results become VLN_DONE, because
    // vln_http_upstream_init carries the request on from here.
    if (rc >= VLN_HTTP_SPECIAL_RESPONSE) {
        return rc;
    }

    return VLN_DONE;
}


void *
vln_http_uwsgi_reply_create_main_conf(vln_conf_t *cf)
{
    vln_http_uwsgi_main_conf_t  *conf;

    conf = (vln_http_uwsgi_main_conf_t *)
               vln_pcalloc(cf->pool, sizeof(vln_http_uwsgi_main_conf_t));
    if (conf == NULL) {
        return NULL;
    }

    if (vln_array_init(&conf->caches, cf->pool, 4,
                       sizeof(vln_http_file_cache_t *))
        != VLN_OK)
    {
        return NULL;
    }

    return conf;
}


char *
vln_http_uwsgi_reply_merge_cache_key(vln_conf_t *cf,
    vln_http_upstream_conf_t *conf, vln_http_complex_value_t *key,
    vln_http_complex_value_t *pkey)
{
    if (vln_http_upstream_merge_cache_key(cf, conf, key, pkey, 0)
        != VLN_CONF_OK)
    {
        return VLN_CONF_ERROR;
    }

    // Tested after the merge, so a key inherited from pkey counts. The configuration still loads;
    // only caching is switched off at this level.
    if (conf->cache == 1 && key->value.data == NULL) {
        vln_conf_log_error(VLN_LOG_WARN, cf, 0,
                           "no \"%V_cache_key\" for \"%V_cache\"",
                           &conf->module, &conf->module);
        conf->cache = 0;
    }

    return VLN_CONF_OK;
}


vln_int_t
vln_http_uwsgi_reply_request_bufs(vln_http_request_t *r, vln_buf_t *b,
    vln_flag_t pass_request_body)
{
    vln_buf_t            *nb;
    vln_chain_t          *cl, *body, **ll;
    vln_http_upstream_t  *u;

    u = r->upstream;

    cl = vln_alloc_chain_link(r->pool);
    if (cl == NULL) {
        return VLN_ERROR;
    }

    cl->buf = b;
    cl->next = NULL;
    // ll is the slot where the next link goes, so copies are appended in the body's order.
    ll = &cl->next;

    body = (pass_request_body && !r->request_body_no_buffering)
           ? u->request_bufs : NULL;

    for ( /* void */ ; body; body = body->next) {
        // Copies the record, not the bytes: sending advances the copy's pos while the client's own
        // buffer record keeps its position.
        nb = vln_calloc_buf(r->pool);
        *ll = vln_alloc_chain_link(r->pool);
        if (nb == NULL || *ll == NULL) {
            return VLN_ERROR;
        }

        *nb = *body->buf;
        // A rewind to start must not reach bytes before the body. If start is offset 0 and pos is
        // 200, the copy starts at 200 and is sent again from there.
        nb->start = nb->pos;
        nb->shadow = NULL;

        (*ll)->buf = nb;
        (*ll)->next = NULL;
        ll = &(*ll)->next;
    }

    /* a TLS connection buffers its writes until a flush */
    for (body = cl; body->next; body = body->next) { /* void */ }
    // The loop stops at the last link, which is b itself when no body was added.
    body->buf->flush = 1;

    u->request_bufs = cl;

    return VLN_OK;
}
