/*
 * Conditional requests: a complete 200 response of the main request
 * becomes 304 when If-Modified-Since or If-None-Match says the client's
 * copy is current, and 412 when If-Unmodified-Since or If-Match fails.
 * It sees the header before every other filter but the slice filter.
 */
#include "vln_http.h"
#include "vln_http_filters.h"


// Puts a header filter at the top of the output chain that weighs a response's modification time
// and entity tag against the conditions the request carries. The conditions that can fail come
// first and finalize the request with 412; after them If-Modified-Since and If-None-Match decide
// whether the header is rewritten to 304 or handed on as it is. The tests read last_modified_time
// and etag from headers_out, so whatever produces the response has to set these before sending its
// header. One list matcher serves both tag conditions, told by its last argument how to treat weak
// tags.
static vln_uint_t vln_http_test_if_unmodified(vln_http_request_t *r);
static vln_uint_t vln_http_test_if_modified(vln_http_request_t *r);
static vln_int_t vln_http_not_modified_filter_init(vln_conf_t *cf);


static vln_http_module_t  vln_http_not_modified_filter_module_ctx = {
    NULL,                                   /* preconfiguration */
    vln_http_not_modified_filter_init,      /* postconfiguration */

    NULL, NULL, NULL, NULL, NULL, NULL
};


vln_module_t  vln_http_not_modified_filter_module = {
    VLN_MODULE_V1,
    &vln_http_not_modified_filter_module_ctx,
    NULL,
    VLN_HTTP_MODULE,
    NULL, NULL, NULL, NULL, NULL, NULL, NULL,
    VLN_MODULE_V1_PADDING
};


static vln_http_output_header_filter_t  vln_http_next_header_filter;


static vln_int_t
vln_http_not_modified_header_filter(vln_http_request_t *r)
{
    if (r->headers_out.status != VLN_HTTP_OK
        || r != r->main
        || r->disable_not_modified)
    {
        return vln_http_next_header_filter(r);
    }

    if (r->headers_in.if_unmodified_since
        && !vln_http_test_if_unmodified(r))
    {
        return vln_http_filter_finalize_request(r, NULL,
                                                VLN_HTTP_PRECONDITION_FAILED);
    }

    // The 0 keeps a W/ prefix as part of the tag, so W/"a" does not match "a" here; the 1 passed
    // for If-None-Match below makes the two equal.
    if (r->headers_in.if_match
        && !vln_http_test_if_match(r, r->headers_in.if_match, 0))
    {
        return vln_http_filter_finalize_request(r, NULL,
                                                VLN_HTTP_PRECONDITION_FAILED);
    }

    if (r->headers_in.if_modified_since == NULL
        && r->headers_in.if_none_match == NULL)
    {
        return vln_http_next_header_filter(r);
    }

    // When both headers are present both must agree: an equal date with a different tag still
    // sends the full response, and so does a matching tag with an older date.
    if (r->headers_in.if_modified_since && !vln_http_test_if_modified(r)) {
        return vln_http_next_header_filter(r);
    }

    if (r->headers_in.if_none_match
        && !vln_http_test_if_match(r, r->headers_in.if_none_match, 1))
    {
        return vln_http_next_header_filter(r);
    }

    /* not modified: nothing of the body's own description goes out */

    r->headers_out.status = VLN_HTTP_NOT_MODIFIED;
    // A status line text set for the 200 would no longer fit the new code.
    r->headers_out.status_line.len = 0;
    r->headers_out.content_type.len = 0;
    vln_http_clear_content_length(r);
    vln_http_clear_accept_ranges(r);

    // The line is dropped by its zero hash, and the pointer is cleared too so that later filters
    // testing it find no encoding.
    if (r->headers_out.content_encoding) {
        r->headers_out.content_encoding->hash = 0;
        r->headers_out.content_encoding = NULL;
    }

    return vln_http_next_header_filter(r);
}


/* Whether If-Unmodified-Since holds: true when the response is not newer
 * than the date. */
static vln_uint_t
vln_http_test_if_unmodified(vln_http_request_t *r)
{
    vln_time_sec_t  iums;

    // With no modification time known the condition cannot be shown to hold, and the caller
    // answers 412.
    if (r->headers_out.last_modified_time == (vln_time_sec_t) -1) {
        return 0;
    }

    iums = vln_parse_http_time(r->headers_in.if_unmodified_since->value.data,
                               r->headers_in.if_unmodified_since->value.len);

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "http iums:%T lm:%T", iums,
                  r->headers_out.last_modified_time);

    return iums >= r->headers_out.last_modified_time;
}


/* Whether If-Modified-Since says the client's copy is current. */
static vln_uint_t
vln_http_test_if_modified(vln_http_request_t *r)
{
    vln_time_sec_t             ims;
    vln_http_core_loc_conf_t  *clcf;

    if (r->headers_out.last_modified_time == (vln_time_sec_t) -1) {
        return 0;
    }

    clcf = (vln_http_core_loc_conf_t *)
               r->loc_conf[vln_http_core_module.ctx_index];

    // With this setting a request carrying If-Modified-Since gets the full response even if its
    // If-None-Match would match, since the caller needs both tests to pass.
    if (clcf->if_modified_since == VLN_HTTP_IMS_OFF) {
        return 0;
    }

    ims = vln_parse_http_time(r->headers_in.if_modified_since->value.data,
                              r->headers_in.if_modified_since->value.len);

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "http ims:%T lm:%T", ims, r->headers_out.last_modified_time);

    if (ims == r->headers_out.last_modified_time) {
        return 1;
    }

    // The dates differ from here on. With a modification time of 1000, a client date of 999 is
    // refused in both modes, while 1001 is refused by the exact mode and accepted otherwise.
    if (clcf->if_modified_since == VLN_HTTP_IMS_EXACT
        || ims < r->headers_out.last_modified_time)
    {
        return 0;
    }

    return 1;
}


// Returns 1 when the comma-separated list in header names the response's entity tag, scanning it
// in place. A lone "*" matches even a response without a tag.
vln_uint_t
vln_http_test_if_match(vln_http_request_t *r, vln_header_line_t *header,
    vln_uint_t weak)
{
    u_char     *start, *end, ch;
    vln_str_t   etag, *list;

    list = &header->value;

    if (list->len == 1 && list->data[0] == '*') {
        return 1;
    }

    if (r->headers_out.etag == NULL) {
        return 0;
    }

    // A local copy of the pointer and length, so stepping over W/ below leaves the header line
    // itself intact.
    etag = r->headers_out.etag->value;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "http im:\"%V\" etag:%V", list, &etag);

    if (weak
        && etag.len > 2
        && etag.data[0] == 'W'
        && etag.data[1] == '/')
    {
        etag.len -= 2;
        etag.data += 2;
    }

    start = list->data;
    end = list->data + list->len;

    while (start < end) {

        if (weak
            && end - start > 2
            && start[0] == 'W'
            && start[1] == '/')
        {
            start += 2;
        }

        // Too few bytes remain for this entry or a later one to match; the test also keeps the
        // comparison inside the list.
        if (etag.len > (size_t) (end - start)) {
            return 0;
        }

        if (vln_strncmp(start, etag.data, etag.len) != 0) {
            goto skip;
        }

        start += etag.len;

        while (start < end) {
            ch = *start;

            if (ch != ' ' && ch != '\t') {
                break;
            }

            start++;
        }

        // The entry must end where the tag ends, otherwise a longer entry that merely begins with
        // the tag would match.
        if (start == end || *start == ',') {
            return 1;
        }

    skip:

        // Goes to the next comma and then over the whole run of separators, so empty entries as in
        // "a",, "b" do no harm.
        while (start < end && *start != ',') { start++; }
        while (start < end) {
            ch = *start;

            if (ch != ' ' && ch != '\t' && ch != ',') {
                break;
            }

            start++;
        }
    }

    return 0;
}


static vln_int_t
vln_http_not_modified_filter_init(vln_conf_t *cf)
{
    (void) cf;

    // The old top must be saved before it is replaced; in the other order the filter would call
    // itself.
    vln_http_next_header_filter = vln_http_top_header_filter;
    vln_http_top_header_filter = vln_http_not_modified_header_filter;

    return VLN_OK;
}
