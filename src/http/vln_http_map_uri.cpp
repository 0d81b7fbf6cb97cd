/*
 * The file behind a URI (root or alias of the location) and the Basic
 * credentials of a request.
 */
#include "vln_http.h"


static vln_int_t vln_http_auth_basic_fail(vln_http_request_t *r);


u_char *
vln_http_map_uri_to_path(vln_http_request_t *r, vln_str_t *path,
    size_t *root_length, size_t reserved)
{
    u_char                    *last;
    size_t                     alias;
    vln_http_core_loc_conf_t  *clcf;

    clcf = (vln_http_core_loc_conf_t *)
               r->loc_conf[vln_http_core_module.ctx_index];

    alias = clcf->alias;

    if (alias && !r->valid_location) {
        vln_log_error(VLN_LOG_ALERT, r->connection->log, 0,
                      "\"alias\" cannot be used in location \"%V\" "
                      "where URI was rewritten", &clcf->name);
        return NULL;
    }

    if (clcf->root_lengths
        || vln_strlchr(clcf->root.data, clcf->root.data + clcf->root.len, '$'))
    {
        /* the script engine that evaluates such values is not there */
        vln_log_error(VLN_LOG_ALERT, r->connection->log, 0,
                      "\"%s\" with variables cannot be evaluated: \"%V\"",
                      alias ? "alias" : "root", &clcf->root);
        return NULL;
    }

    if (alias == VLN_MAX_SIZE_T_VALUE) {
        /* an alias of an expression location names the whole path */
        reserved += r->add_uri_to_alias ? r->uri.len + 1 : 1;
        alias = r->add_uri_to_alias ? 0 : r->uri.len;

    } else {
        if (alias > r->uri.len) {
            alias = r->uri.len;
        }

        reserved += r->uri.len - alias + 1;
    }

    path->len = clcf->root.len + reserved;
    path->data = (u_char *) vln_pnalloc(r->pool, path->len);
    if (path->data == NULL) {
        return NULL;
    }

    *root_length = clcf->root.len;

    last = vln_cpymem(path->data, clcf->root.data, clcf->root.len);
    last = vln_cpymem(last, r->uri.data + alias, r->uri.len - alias);
    *last = '\0';

    return last;
}


vln_int_t
vln_http_auth_basic_user(vln_http_request_t *r)
{
    vln_str_t           auth, encoded;
    vln_uint_t          len;
    vln_header_line_t  *h;

    if (r->headers_in.user.len == 0 && r->headers_in.user.data != NULL) {
        return VLN_DECLINED;
    }

    h = r->method == VLN_HTTP_CONNECT ? r->headers_in.proxy_authorization
                                      : r->headers_in.authorization;

    if (h == NULL) {
        return vln_http_auth_basic_fail(r);
    }

    encoded = h->value;

    if (encoded.len < sizeof("Basic ") - 1
        || vln_strncasecmp(encoded.data, (u_char *) "Basic ",
                           sizeof("Basic ") - 1)
           != 0)
    {
        return vln_http_auth_basic_fail(r);
    }

    encoded.len -= sizeof("Basic ") - 1;
    encoded.data += sizeof("Basic ") - 1;

    while (encoded.len && encoded.data[0] == ' ') {
        encoded.len--;
        encoded.data++;
    }

    if (encoded.len == 0) {
        return vln_http_auth_basic_fail(r);
    }

    auth.len = vln_base64_decoded_length(encoded.len);
    auth.data = (u_char *) vln_pnalloc(r->pool, auth.len + 1);
    if (auth.data == NULL) {
        return VLN_ERROR;
    }

    if (vln_decode_base64(&auth, &encoded) != VLN_OK) {
        return vln_http_auth_basic_fail(r);
    }

    auth.data[auth.len] = '\0';

    for (len = 0; len < auth.len; len++) {
        if (auth.data[len] == ':') {
            break;
        }
    }

    if (len == 0 || len == auth.len) {
        return vln_http_auth_basic_fail(r);
    }

    r->headers_in.user.len = len;
    r->headers_in.user.data = auth.data;
    r->headers_in.passwd.len = auth.len - len - 1;
    r->headers_in.passwd.data = &auth.data[len + 1];

    return VLN_OK;
}


/* Marks the credentials as tried and missing (an empty, non-null user). */
static vln_int_t
vln_http_auth_basic_fail(vln_http_request_t *r)
{
    r->headers_in.user.len = 0;
    r->headers_in.user.data = (u_char *) "";

    return VLN_DECLINED;
}
