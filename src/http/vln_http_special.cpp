/*
 * Special responses: what a request finalised with a status of 300 or
 * more (or 201, 204) answers, by the location's error_page rules or with
 * a built-in page.
 */
#include "vln_http.h"


// Answers a request that ended with a status instead of content. The handler settles what becomes
// of the connection, then tries the location's error page rules, and falls back to a refresh page
// or a built-in page. A rule may lead to an internal redirect, a named location or an external
// URL, and the last of these rejoins the same two page senders. err_status carries the status
// along this path and may be replaced on the way. Both senders discard header lines that described
// the earlier body before they send the header.
static vln_int_t vln_http_send_error_page(vln_http_request_t *r,
    vln_http_err_page_t *err_page);
static vln_int_t vln_http_send_special_response(vln_http_request_t *r,
    vln_http_core_loc_conf_t *clcf, vln_uint_t err);
static vln_int_t vln_http_send_refresh(vln_http_request_t *r);
static void vln_http_special_drop_lines(vln_http_request_t *r);


/* Sizes of the refresh page around its escaped target. */
#define VLN_HTTP_REFRESH_HEAD                                                 \
    "<html><head><meta http-equiv=\"Refresh\" content=\"0; URL="
#define VLN_HTTP_REFRESH_TAIL  "\"></head><body></body></html>" CRLF


// Picks the answer in order of precedence; a rule that matches the status returns at once, so the
// steps after the search apply to requests without one.
vln_int_t
vln_http_special_response_handler(vln_http_request_t *r, vln_int_t error)
{
    vln_uint_t                 i, err;
    vln_http_err_page_t       *err_page;
    vln_http_core_loc_conf_t  *clcf;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "http special response: %i, \"%V?%V\"",
                  error, &r->uri, &r->args);

    r->err_status = error;

    // The connection is not reused after these statuses. After a malformed request, for instance,
    // it is not certain where the next one would begin.
    if (r->keepalive) {
        switch (error) {
        case VLN_HTTP_BAD_REQUEST:
        case VLN_HTTP_REQUEST_ENTITY_TOO_LARGE:
        case VLN_HTTP_REQUEST_URI_TOO_LARGE:
        case 495:
        case 496:
        case VLN_HTTP_TO_HTTPS:
        case VLN_HTTP_INTERNAL_SERVER_ERROR:
        case VLN_HTTP_NOT_IMPLEMENTED:
            r->keepalive = 0;
        }
    }

    if (r->lingering_close) {
        switch (error) {
        case VLN_HTTP_BAD_REQUEST:
        case 495:
        case 496:
        case VLN_HTTP_TO_HTTPS:
            r->lingering_close = 0;
        }
    }

    // The type belonged to the content being replaced; the page senders set their own.
    r->headers_out.content_type.len = 0;

    clcf = (vln_http_core_loc_conf_t *)
               r->loc_conf[vln_http_core_module.ctx_index];

    // With uri_changes at zero the rules are passed over and the request gets a page from here.
    if (!r->error_page && clcf->error_pages && r->uri_changes != 0) {

        if (clcf->recursive_error_pages == 0) {
            // Set before the search, so it holds even if no rule matches. An error raised later by
            // the error page itself then skips the rules instead of starting them again.
            r->error_page = 1;
        }

        err_page = (vln_http_err_page_t *) clcf->error_pages->elts;

        for (i = 0; i < clcf->error_pages->nelts; i++) {
            // The first rule for a status wins.
            if (err_page[i].status == error) {
                return vln_http_send_error_page(r, &err_page[i]);
            }
        }
    }

    // Has to precede the discard: the Expect question counts as settled, as the body is not
    // wanted.
    r->expect_tested = 1;

    if (vln_http_discard_request_body(r) != VLN_OK) {
        // Unread body bytes could be taken for the next request, so the connection must close.
        r->keepalive = 0;
    }

    if (clcf->msie_refresh
        && r->headers_in.msie
        && r->headers_out.location
        && (error == VLN_HTTP_MOVED_PERMANENTLY
            || error == VLN_HTTP_MOVED_TEMPORARILY))
    {
        return vln_http_send_refresh(r);
    }

    // The index is taken from the original error, so 497 keeps its own page although the status
    // sent becomes the bad request one.
    err = vln_http_special_index(error);

    if (error >= 494 && error <= 497) {
        /* the client's errors of this server go out as a bad request */
        r->err_status = VLN_HTTP_BAD_REQUEST;
    }

    return vln_http_send_special_response(r, clcf, err);
}


// Replaces a response while the filters are already working on it: the header is reset, the module
// contexts are dropped and a special response is started afresh.
vln_int_t
vln_http_filter_finalize_request(vln_http_request_t *r, vln_module_t *m,
    vln_int_t error)
{
    void       *ctx;
    vln_int_t   rc;

    vln_http_clean_header(r);

    ctx = NULL;

    if (m) {
        // Saved before the wipe, so the calling module m finds its own context again; with a null
        // m no context survives.
        ctx = r->ctx[m->ctx_index];
    }

    /* clear the modules' contexts */
    vln_memzero(r->ctx, sizeof(void *) * vln_http_max_module);

    if (m) {
        r->ctx[m->ctx_index] = ctx;
    }

    r->filter_finalize = 1;

    rc = vln_http_special_response_handler(r, error);

    /* the filter chain is to drop what it still holds */

    switch (rc) {

    // A replacement that was sent well is still reported as an error, which stops the caller from
    // passing on the original response.
    case VLN_OK:
    case VLN_DONE:
        return VLN_ERROR;

    default:
        return rc;
    }
}


void
vln_http_clean_header(vln_http_request_t *r)
{
    // Clears from status to the end of the structure, so it depends on the member order. A member
    // placed before status is not covered and needs a reset of its own, as the two lists get
    // below.
    vln_memzero(&r->headers_out.status,
                sizeof(vln_http_headers_out_t)
                - offsetof(vln_http_headers_out_t, status));

    // Emptying the first part and making it the last again keeps its memory for reuse; later parts
    // are simply unlinked.
    r->headers_out.headers.part.nelts = 0;
    r->headers_out.headers.part.next = NULL;
    r->headers_out.headers.last = &r->headers_out.headers.part;

    r->headers_out.trailers.part.nelts = 0;
    r->headers_out.trailers.part.next = NULL;
    r->headers_out.trailers.last = &r->headers_out.trailers.part;

    // Zero would be a real length or date, so -1 stands for unknown.
    r->headers_out.content_length_n = -1;
    r->headers_out.last_modified_time = -1;
}


/*
 * Applies the rule that catches the status: an internal redirect to its
 * URI, its named location, or a redirect to its URL.
 */
static vln_int_t
vln_http_send_error_page(vln_http_request_t *r, vln_http_err_page_t *err_page)
{
    u_char                    *p;
    vln_int_t                  overwrite;
    vln_str_t                  uri, args;
    vln_http_core_loc_conf_t  *clcf;

    overwrite = err_page->overwrite;

    if (overwrite && overwrite != VLN_HTTP_OK) {
        r->expect_tested = 1;
    }

    // A negative value keeps the error's status, zero clears it and a positive one replaces it, as
    // when a 404 is answered with 200.
    if (overwrite >= 0) {
        r->err_status = overwrite;
    }

    if (vln_http_complex_value(r, &err_page->value, &uri) != VLN_OK) {
        return VLN_ERROR;
    }

    if (uri.len && uri.data[0] == '/') {

        // lengths is set when the value has variables. "/err?c=404" is then split here into the
        // URI "/err" and the arguments "c=404"; a constant value uses the arguments stored with
        // the rule.
        if (err_page->value.lengths) {
            /* a value with variables keeps its arguments until now */
            p = (u_char *) vln_strlchr(uri.data, uri.data + uri.len, '?');

            if (p) {
                args.data = p + 1;
                args.len = uri.data + uri.len - args.data;
                uri.len = p - uri.data;

            } else {
                vln_str_null(&args);
            }

        } else {
            args = err_page->args;
        }

        // The error page is fetched with GET even if the failed request was, say, a POST. HEAD is
        // kept so that the answer stays without a body.
        if (r->method != VLN_HTTP_HEAD) {
            r->method = VLN_HTTP_GET;
            r->method_name = vln_http_core_get_method;
        }

        return vln_http_internal_redirect(r, &uri, &args);
    }

    // Unlike the redirect above, a named location gets the request with its method unchanged.
    if (uri.len && uri.data[0] == '@') {
        return vln_http_named_location(r, &uri);
    }

    clcf = (vln_http_core_loc_conf_t *)
               r->loc_conf[vln_http_core_module.ctx_index];

    r->expect_tested = 1;

    if (vln_http_discard_request_body(r) != VLN_OK) {
        r->keepalive = 0;
    }

    // A redirect status named by the rule is kept. Anything else, such as a rule without a status
    // for a 403, goes out as a temporary redirect, since a Location needs a redirect status.
    if (overwrite != VLN_HTTP_MOVED_PERMANENTLY
        && overwrite != VLN_HTTP_MOVED_TEMPORARILY
        && overwrite != VLN_HTTP_SEE_OTHER
        && overwrite != VLN_HTTP_TEMPORARY_REDIRECT
        && overwrite != VLN_HTTP_PERMANENT_REDIRECT)
    {
        r->err_status = VLN_HTTP_MOVED_TEMPORARILY;
    }

    /* an evaluated URL: its control bytes are sent escaped */
    if (vln_http_set_location(r, &uri) != VLN_OK) {
        return VLN_ERROR;
    }

    if (clcf->msie_refresh && r->headers_in.msie) {
        return vln_http_send_refresh(r);
    }

    // err_status is a redirect status by now, so the subtraction gives a small index: 302 becomes
    // 2.
    return vln_http_send_special_response(r, clcf, r->err_status - 300);
}


/* The built-in page err (an index of the page table) with its tail. */
static vln_int_t
vln_http_send_special_response(vln_http_request_t *r,
    vln_http_core_loc_conf_t *clcf, vln_uint_t err)
{
    vln_int_t     rc;
    vln_str_t    *page, *tail;
    vln_buf_t    *b;
    vln_uint_t    msie_padding, i, n;
    vln_chain_t  *out, **ll;
    vln_str_t    *parts[3];

    tail = vln_http_special_tail(clcf->server_tokens);
    page = vln_http_special_page_at(err);
    msie_padding = 0;

    if (page->len) {
        // The length must equal the sum of the buffers chained below, so padding added there has
        // to be counted here as well.
        r->headers_out.content_length_n = page->len + tail->len;

        if (clcf->msie_padding
            && (r->headers_in.msie || r->headers_in.chrome)
            && r->http_version >= VLN_HTTP_VERSION_10
            && err >= 9)
        {
            r->headers_out.content_length_n += vln_http_msie_padding.len;
            msie_padding = 1;
        }

        r->headers_out.content_type_len = sizeof("text/html") - 1;
        vln_str_set(&r->headers_out.content_type, "text/html");
        r->headers_out.content_type_lowcase = NULL;

    } else {
        r->headers_out.content_length_n = 0;
    }

    // Removes the old length line but leaves content_length_n alone, so the length just set is the
    // one that counts.
    vln_http_special_drop_lines(r);

    rc = vln_http_send_header(r);

    if (rc == VLN_ERROR || r->header_only) {
        return rc;
    }

    if (page->len == 0) {
        // A status without a page has no buffers to send, but the end of the response must still
        // be signalled.
        return vln_http_send_special(r, VLN_HTTP_LAST);
    }

    parts[0] = page;
    parts[1] = tail;
    parts[2] = &vln_http_msie_padding;
    n = msie_padding ? 3 : 2;

    out = NULL;
    // ll points at the link to fill next, first out itself and then the next field of the newest
    // link, so the parts stay in order.
    ll = &out;

    for (i = 0; i < n; i++) {
        b = vln_calloc_buf(r->pool);
        if (b == NULL) {
            return VLN_ERROR;
        }

        // The page texts are shared between requests; memory marks them as read-only for the
        // filters.
        b->memory = 1;
        b->pos = parts[i]->data;
        b->last = parts[i]->data + parts[i]->len;

        *ll = vln_alloc_chain_link(r->pool);
        if (*ll == NULL) {
            return VLN_ERROR;
        }

        (*ll)->buf = b;
        (*ll)->next = NULL;

        if (i == n - 1) {
            // Only the main request may end the whole response; a subrequest just ends its own
            // chain.
            b->last_buf = (r == r->main) ? 1 : 0;
            b->last_in_chain = 1;
        }

        ll = &(*ll)->next;
    }

    return vln_http_output_filter(r, out);
}


/* A page that sends MSIE on to the Location at once. */
static vln_int_t
vln_http_send_refresh(vln_http_request_t *r)
{
    u_char             *p, *location;
    size_t              len, size;
    uintptr_t           escape;
    vln_int_t           rc;
    vln_buf_t          *b;
    vln_chain_t         out;

    // Taken now because the Location pointer is cleared below; the bytes themselves stay where
    // they are.
    len = r->headers_out.location->value.len;
    location = r->headers_out.location->value.data;

    // With no destination the call counts the bytes to escape. Each grows from one to three, so
    // three such bytes add 6 to len.
    escape = 2 * vln_escape_uri(NULL, location, len, VLN_ESCAPE_REFRESH);

    size = sizeof(VLN_HTTP_REFRESH_HEAD) - 1 + escape + len
           + sizeof(VLN_HTTP_REFRESH_TAIL) - 1;

    // The page itself does the redirecting, so it goes out as an ordinary 200 and the Location
    // line is withdrawn.
    r->err_status = VLN_HTTP_OK;

    r->headers_out.content_type_len = sizeof("text/html") - 1;
    vln_str_set(&r->headers_out.content_type, "text/html");
    r->headers_out.content_type_lowcase = NULL;

    r->headers_out.location->hash = 0;
    r->headers_out.location = NULL;

    r->headers_out.content_length_n = size;

    vln_http_special_drop_lines(r);

    rc = vln_http_send_header(r);

    if (rc == VLN_ERROR || r->header_only) {
        return rc;
    }

    // Allocated at exactly the announced size, so the three copies below must match the terms of
    // size. The header is already out by now.
    b = vln_create_temp_buf(r->pool, size);
    if (b == NULL) {
        return VLN_ERROR;
    }

    p = vln_cpymem(b->pos, VLN_HTTP_REFRESH_HEAD,
                   sizeof(VLN_HTTP_REFRESH_HEAD) - 1);

    if (escape == 0) {
        p = vln_cpymem(p, location, len);

    } else {
        p = (u_char *) vln_escape_uri(p, location, len, VLN_ESCAPE_REFRESH);
    }

    b->last = vln_cpymem(p, VLN_HTTP_REFRESH_TAIL,
                         sizeof(VLN_HTTP_REFRESH_TAIL) - 1);

    b->last_buf = (r == r->main) ? 1 : 0;
    b->last_in_chain = 1;

    out.buf = b;
    out.next = NULL;

    return vln_http_output_filter(r, &out);
}


/* What belonged to the replaced body: its length, ranges, date and tag. */
static void
vln_http_special_drop_lines(vln_http_request_t *r)
{
    if (r->headers_out.content_length) {
        // The zero hash stops the line from being sent, and the null pointer keeps later code from
        // using it; the other lines are treated in the same way.
        r->headers_out.content_length->hash = 0;
        r->headers_out.content_length = NULL;
    }

    // Ranges asked of the original content would make no sense for the page that replaces it.
    r->allow_ranges = 0;

    if (r->headers_out.last_modified) {
        r->headers_out.last_modified->hash = 0;
        r->headers_out.last_modified = NULL;
    }

    r->headers_out.last_modified_time = -1;

    if (r->headers_out.etag) {
        r->headers_out.etag->hash = 0;
        r->headers_out.etag = NULL;
    }
}

