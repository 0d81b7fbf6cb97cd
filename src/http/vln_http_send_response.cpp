/*
 * A whole response from one text: what return-like handlers answer with.
 */
#include "vln_http.h"


vln_int_t
vln_http_send_response(vln_http_request_t *r, vln_uint_t status,
    vln_str_t *content_type, vln_http_complex_value_t *cv)
{
    vln_int_t           rc;
    vln_str_t           val;
    vln_buf_t          *b;
    vln_chain_t         out;
    vln_header_line_t  *h;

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
        if (r->headers_out.location) {
            r->headers_out.location->hash = 0;
        }

        h = (vln_header_line_t *) vln_list_push(&r->headers_out.headers);
        if (h == NULL) {
            r->headers_out.location = NULL;
            return VLN_HTTP_INTERNAL_SERVER_ERROR;
        }

        h->hash = 1;
        h->next = NULL;
        vln_str_set(&h->name, "Location");
        h->value = val;
        h->lowcase_name = NULL;

        r->headers_out.location = h;

        return (vln_int_t) status;
    }

    r->headers_out.content_length_n = val.len;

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

    b->pos = val.data;
    b->last = val.data + val.len;
    b->memory = val.len ? 1 : 0;
    b->last_buf = (r == r->main) ? 1 : 0;
    b->last_in_chain = 1;
    b->sync = (b->last_buf || b->memory) ? 0 : 1;

    out.buf = b;
    out.next = NULL;

    rc = vln_http_send_header(r);

    if (rc == VLN_ERROR || rc > VLN_OK || r->header_only) {
        return rc;
    }

    return vln_http_output_filter(r, &out);
}
