/*
 * What a response says about its body: the content type chosen by the
 * URI's extension, the test of a type against a list of types, and the
 * ETag made from the modification time and length.
 */
#include "vln_http.h"


// Fills in the response headers that describe the body, working on fields of the request record.
// An extension cut from the URI by vln_http_set_exten must be in place before the type is chosen,
// since that choice looks the extension up in the location's types hash and falls back to the
// default type. The chosen type can then be tested against other type lists, with its lower-case
// form cached on the request. The ETag is built from last_modified_time and content_length_n, so
// both must be final by then; weakening works on the stored ETag afterwards.
vln_int_t
vln_http_set_content_type(vln_http_request_t *r)
{
    u_char                    *lowcase;
    size_t                     len;
    vln_uint_t                 i, hash;
    vln_str_t                 *type;
    vln_http_core_loc_conf_t  *clcf;

    if (r->headers_out.content_type.len) {
        return VLN_OK;
    }

    clcf = (vln_http_core_loc_conf_t *)
               r->loc_conf[vln_http_core_module.ctx_index];

    if (r->exten.len) {
        hash = 0;

        // Hashes while scanning and stops at the first capital: "jpg" is hashed in one pass
        // without allocation, while "jPg" stops at i = 1 and the partial hash is thrown away
        // below.
        for (i = 0; i < r->exten.len; i++) {
            if (r->exten.data[i] >= 'A' && r->exten.data[i] <= 'Z') {
                break;
            }

            hash = vln_hash(hash, r->exten.data[i]);
        }

        if (i < r->exten.len) {
            /* the types are looked up by lower-case extensions */
            len = r->exten.len;

            lowcase = (u_char *) vln_pnalloc(r->pool, len);
            if (lowcase == NULL) {
                return VLN_ERROR;
            }

            hash = vln_hash_strlow(lowcase, r->exten.data, len);
            // The request keeps the lower-case copy, so the URI bytes stay untouched.
            r->exten.data = lowcase;
        }

        type = (vln_str_t *) vln_hash_find(&clcf->types_hash, hash,
                                           r->exten.data, r->exten.len);

        if (type) {
            r->headers_out.content_type_len = type->len;
            r->headers_out.content_type = *type;
            return VLN_OK;
        }
    }

    r->headers_out.content_type_len = clcf->default_type.len;
    r->headers_out.content_type = clcf->default_type;

    return VLN_OK;
}


void *
vln_http_test_content_type(vln_http_request_t *r, vln_hash_t *types_hash)
{
    size_t  len;

    // An empty table accepts every type. The 4 is only a non-null marker and must not be
    // dereferenced.
    if (types_hash->size == 0) {
        return (void *) 4;
    }

    if (r->headers_out.content_type.len == 0) {
        return NULL;
    }

    len = r->headers_out.content_type_len;

    // Lower-cased and hashed once per request; later tests against other lists reuse both.
    if (r->headers_out.content_type_lowcase == NULL) {

        r->headers_out.content_type_lowcase =
                                    (u_char *) vln_pnalloc(r->pool, len);
        if (r->headers_out.content_type_lowcase == NULL) {
            return NULL;
        }

        r->headers_out.content_type_hash =
            vln_hash_strlow(r->headers_out.content_type_lowcase,
                            r->headers_out.content_type.data, len);
    }

    return vln_hash_find(types_hash, r->headers_out.content_type_hash,
                         r->headers_out.content_type_lowcase, len);
}


void
vln_http_set_exten(vln_http_request_t *r)
{
    vln_int_t  i;

    vln_str_null(&r->exten);

    // The signed index lets an empty URI end the loop at once. "/a.html" gives i = 2 and a length
    // of 7 - 2 - 1 = 4; in "/a/.b" the dot follows a slash, so no extension is set.
    for (i = (vln_int_t) r->uri.len - 1; i > 1; i--) {
        if (r->uri.data[i] == '.' && r->uri.data[i - 1] != '/') {

            r->exten.len = r->uri.len - i - 1;
            r->exten.data = &r->uri.data[i + 1];

            return;

        } else if (r->uri.data[i] == '/') {
            return;
        }
    }
}


vln_int_t
vln_http_set_etag(vln_http_request_t *r)
{
    vln_header_line_t         *etag;
    vln_http_core_loc_conf_t  *clcf;

    clcf = (vln_http_core_loc_conf_t *)
               r->loc_conf[vln_http_core_module.ctx_index];

    if (!clcf->etag) {
        return VLN_OK;
    }

    etag = (vln_header_line_t *) vln_list_push(&r->headers_out.headers);
    if (etag == NULL) {
        return VLN_ERROR;
    }

    etag->hash = 1;
    etag->next = NULL;
    vln_str_set(&etag->name, "ETag");

    // The 3 extra bytes hold two quotes and the dash; no terminator is stored, as the length comes
    // from the end pointer.
    etag->value.data = (u_char *) vln_pnalloc(r->pool, VLN_OFF_T_LEN
                                              + VLN_TIME_T_LEN + 3);
    if (etag->value.data == NULL) {
        // The line is already in the header list, so a zero hash withdraws it.
        etag->hash = 0;
        return VLN_ERROR;
    }

    etag->value.len = vln_sprintf(etag->value.data, "\"%xT-%xO\"",
                                  r->headers_out.last_modified_time,
                                  r->headers_out.content_length_n)
                      - etag->value.data;

    r->headers_out.etag = etag;

    return VLN_OK;
}


void
vln_http_weak_etag(vln_http_request_t *r)
{
    size_t              len;
    u_char             *p;
    vln_header_line_t  *etag;

    etag = r->headers_out.etag;

    if (etag == NULL) {
        return;
    }

    if (etag->value.len > 2
        && etag->value.data[0] == 'W'
        && etag->value.data[1] == '/')
    {
        return;
    }

    // Only a quoted value can take the prefix; anything else is withdrawn and the request's
    // pointer cleared.
    if (etag->value.len < 1 || etag->value.data[0] != '"') {
        etag->hash = 0;
        r->headers_out.etag = NULL;
        return;
    }

    // A value of 8 bytes such as "65-1f4" with its quotes becomes 10 bytes with W/ in front.
    len = etag->value.len + 2;

    p = (u_char *) vln_pnalloc(r->pool, len);
    if (p == NULL) {
        etag->hash = 0;
        r->headers_out.etag = NULL;
        return;
    }

    p[0] = 'W';
    p[1] = '/';
    vln_memcpy(p + 2, etag->value.data, etag->value.len);

    etag->value.len = len;
    etag->value.data = p;
}
