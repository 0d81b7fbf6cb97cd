/*
 * Whole short responses: a status with a text body or a redirect, as the
 * rewrite module's `return` and similar handlers send them, and the
 * Location line every redirect of the server goes through.
 */
#include "vln_http.h"


/* Bytes that would end or split a header line if sent as they are. */
static vln_uint_t
vln_http_location_unsafe(u_char ch)
{
    // Covers CR, LF and the zero byte; spaces and bytes from 0x80 up pass unchanged.
    return ch < 0x20 || ch == 0x7f;
}


// Counts first, so a value with nothing to escape keeps its own data and costs no allocation. On
// failure the value is left untouched.
vln_int_t
vln_http_safe_location(vln_pool_t *pool, vln_str_t *value)
{
    u_char      *p, *d;
    size_t       n, i;
    static u_char  hex[] = "0123456789ABCDEF";

    n = 0;

    for (i = 0; i < value->len; i++) {
        n += vln_http_location_unsafe(value->data[i]);
    }

    if (n == 0) {
        return VLN_OK;
    }

    /* with a terminating zero, as header values from a parser have */
    p = (u_char *) vln_pnalloc(pool, value->len + 2 * n + 1);
    if (p == NULL) {
        return VLN_ERROR;
    }

    // Each escaped byte grows from one to three: "a", LF, "b" has length 3 and n of 1, so 6 bytes
    // hold "a%0Ab" and the zero.
    d = p;

    for (i = 0; i < value->len; i++) {
        if (vln_http_location_unsafe(value->data[i])) {
            *d++ = '%';
            *d++ = hex[value->data[i] >> 4];
            *d++ = hex[value->data[i] & 0xf];

        } else {
            *d++ = value->data[i];
        }
    }

    *d = '\0';

    value->data = p;
    value->len = d - p;

    return VLN_OK;
}


// Escapes a copy of the string structure, so the caller's value does not change.
vln_int_t
vln_http_set_location(vln_http_request_t *r, vln_str_t *value)
{
    vln_str_t           v;
    vln_header_line_t  *h;

    v = *value;

    if (vln_http_safe_location(r->pool, &v) != VLN_OK) {
        return VLN_ERROR;
    }

    h = (vln_header_line_t *) vln_list_push(&r->headers_out.headers);
    if (h == NULL) {
        return VLN_ERROR;
    }

    h->hash = 1;
    h->next = NULL;
    vln_str_set(&h->name, "Location");
    h->value = v;
    h->lowcase_name = NULL;

    if (r->headers_out.location) {
        // A zero hash takes the earlier line out of the output. This happens after the new line is
        // secured, so a failed push leaves the old one in place.
        r->headers_out.location->hash = 0;
    }

    r->headers_out.location = h;

    return VLN_OK;
}


// Evaluates the text, then either makes it the Location and returns the status for the caller to
// finalise, or sends it as the body.
vln_int_t
vln_http_send_response(vln_http_request_t *r, vln_uint_t status,
    vln_str_t *content_type, vln_http_complex_value_t *cv)
{
    vln_int_t     rc;
    vln_str_t     val;
    vln_buf_t    *b;
    vln_chain_t   out;

    rc = vln_http_discard_request_body(r);
    if (rc != VLN_OK) {
        return rc;
    }

    r->headers_out.status = status;

    if (vln_http_complex_value(r, cv, &val) != VLN_OK) {
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    if (status == VLN_HTTP_MOVED_PERMANENTLY
        || status == VLN_HTTP_MOVED_TEMPORARILY
        || status == VLN_HTTP_SEE_OTHER
        || status == VLN_HTTP_TEMPORARY_REDIRECT
        || status == VLN_HTTP_PERMANENT_REDIRECT)
    {
        if (vln_http_set_location(r, &val) != VLN_OK) {
            return VLN_HTTP_INTERNAL_SERVER_ERROR;
        }

        /* the special response sends the body */
        return (vln_int_t) status;
    }

    r->headers_out.content_length_n = (vln_off_t) val.len;

    // Without a given type the choice is left to vln_http_set_content_type.
    if (content_type) {
        r->headers_out.content_type_len = content_type->len;
        r->headers_out.content_type = *content_type;

    } else if (vln_http_set_content_type(r) != VLN_OK) {
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    b = vln_calloc_buf(r->pool);
    if (b == NULL) {
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    // The buffer refers to the evaluated text directly.
    b->pos = val.data;
    b->last = val.data + val.len;
    b->memory = val.len ? 1 : 0;
    b->last_buf = (r == r->main) ? 1 : 0;
    b->last_in_chain = 1;
    // An empty body in a subrequest has neither memory nor last_buf set, so sync marks the buffer
    // as deliberately empty.
    b->sync = (b->last_buf || b->memory) ? 0 : 1;

    out.buf = b;
    out.next = NULL;

    rc = vln_http_send_header(r);

    if (rc == VLN_ERROR || rc > VLN_OK || r->header_only) {
        return rc;
    }

    return vln_http_output_filter(r, &out);
}
