/*
 * The file behind a URI (root or alias of the location) and the Basic
 * credentials of a request.
 */
#include "vln_http.h"
#include "velno.h"
#include "vln_http_file.h"


// Builds the file path of a URI from the location's root or alias, and decodes Basic credentials
// into the request. Both public mapping functions go through vln_http_map_uri, which joins a fixed
// root with the URI itself or hands a root with code to vln_http_map_uri_to_path_code. The unsafe
// flag travels back with a null result to tell a refused URI from other failures. The credentials
// code is separate and keeps its outcome in headers_in.user.
static vln_int_t vln_http_auth_basic_fail(vln_http_request_t *r);
static u_char *vln_http_map_uri(vln_http_request_t *r, vln_str_t *path,
    size_t *root_length, size_t reserved, vln_uint_t *unsafe);
static u_char *vln_http_map_uri_to_path_code(vln_http_request_t *r,
    vln_http_core_loc_conf_t *clcf, vln_str_t *path, size_t *root_length,
    size_t reserved, vln_uint_t *unsafe);


/* Whether the part of the URI that follows an alias's location prefix
 * begins with a ".." segment: "/img../x" under "location /img" would
 * climb out of the aliased directory. */
static vln_uint_t
vln_http_alias_climbs(vln_http_request_t *r, size_t alias)
{
    u_char  *p;
    size_t   len;

    // Zero means a plain root and the maximum value an expression location's alias; neither is a
    // prefix length. A prefix that covers the whole URI leaves nothing to test.
    if (alias == 0 || alias == VLN_MAX_SIZE_T_VALUE || alias >= r->uri.len) {
        return 0;
    }

    p = r->uri.data + alias;
    len = r->uri.len - alias;

    // For "/img../x" and alias 4 the rest is "../x", which matches; for "/img..x" it is "..x", an
    // ordinary name that passes.
    return len >= 2 && p[0] == '.' && p[1] == '.'
           && (len == 2 || p[2] == '/' || p[2] == '\\');
}


u_char *
vln_http_map_uri_to_path(vln_http_request_t *r, vln_str_t *path,
    size_t *root_length, size_t reserved)
{
    vln_uint_t  unsafe;

    // The flag is dropped here, so this caller sees the same null for a refused URI and for a
    // failed allocation.
    return vln_http_map_uri(r, path, root_length, reserved, &unsafe);
}


vln_int_t
vln_http_map_uri_to_file(vln_http_request_t *r, vln_str_t *path,
    size_t *root, size_t reserved, u_char **last)
{
    vln_uint_t  unsafe;

    // The mapping can return before it writes the flag, as it does for an alias after a rewrite,
    // so it needs a value here.
    unsafe = 0;

    *last = vln_http_map_uri(r, path, root, reserved, &unsafe);

    if (*last != NULL) {
        return VLN_OK;
    }

    return unsafe ? VLN_HTTP_NOT_FOUND : VLN_HTTP_INTERNAL_SERVER_ERROR;
}


static u_char *
vln_http_map_uri(vln_http_request_t *r, vln_str_t *path,
    size_t *root_length, size_t reserved, vln_uint_t *unsafe)
{
    u_char                    *last;
    size_t                     alias;
    vln_http_core_loc_conf_t  *clcf;

    clcf = (vln_http_core_loc_conf_t *)
               r->loc_conf[vln_http_core_module.ctx_index];

    alias = clcf->alias;

    // The alias is used as an offset into the URI, which means nothing once the URI no longer
    // begins with the location's prefix.
    if (alias && !r->valid_location) {
        vln_log_error(VLN_LOG_ALERT, r->connection->log, 0,
                      "\"alias\" cannot be used in location \"%V\" "
                      "where URI was rewritten", &clcf->name);
        return NULL;
    }

    *unsafe = 0;

    // Tested before the branch on root_lengths, so fixed and evaluated aliases are both covered.
    if (vln_http_alias_climbs(r, alias)) {
        vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                      "unsafe URI \"%V\" was detected", &r->uri);
        *unsafe = 1;
        return NULL;
    }

    if (clcf->root_lengths) {
        return vln_http_map_uri_to_path_code(r, clcf, path, root_length,
                                             reserved, unsafe);
    }

    if (alias == VLN_MAX_SIZE_T_VALUE) {
        /* an alias of an expression location names the whole path */
        reserved += r->add_uri_to_alias ? r->uri.len + 1 : 1;
        // An alias equal to the URI's length makes the copy below add nothing; 0 makes it add the
        // whole URI.
        alias = r->add_uri_to_alias ? 0 : r->uri.len;

    } else {
        // Keeps the unsigned subtraction below from wrapping.
        if (alias > r->uri.len) {
            alias = r->uri.len;
        }

        reserved += r->uri.len - alias + 1;
    }

    // This is the allocated size, with the NUL and the caller's reserve, not the string's length;
    // that is the returned pointer minus path->data. Root "/data", alias 4 and URI "/img/a.png"
    // take 5 + 6 + 1 = 12 bytes for "/data/a.png".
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


vln_uint_t
vln_http_path_has_parent(u_char *p, size_t len)
{
    size_t  i, start;

    // Running i up to len lets the end close the last segment like a separator. In "a/.." the last
    // segment starts at 2 and is found at i = 4; "..." is three bytes long and passes.
    for (start = 0, i = 0; i <= len; i++) {

        if (i < len && p[i] != '/' && p[i] != '\\') {
            continue;
        }

        if (i - start == 2 && p[start] == '.' && p[start + 1] == '.') {
            return 1;
        }

        start = i + 1;
    }

    return 0;
}


/* The path of a root or alias with code: the evaluated value made
 * absolute, then the URI after the alias (or the whole URI, or nothing,
 * for an expression location's alias). */
static u_char *
vln_http_map_uri_to_path_code(vln_http_request_t *r,
    vln_http_core_loc_conf_t *clcf, vln_str_t *path, size_t *root_length,
    size_t reserved, vln_uint_t *unsafe)
{
    u_char     *last;
    size_t      alias;
    vln_str_t   value;

    alias = clcf->alias;

    // The reserve must match what is appended after the evaluation, since the root's length is
    // later found by subtracting it.
    if (alias == VLN_MAX_SIZE_T_VALUE) {
        reserved += r->add_uri_to_alias ? r->uri.len + 1 : 1;

    } else {
        if (alias > r->uri.len) {
            alias = r->uri.len;
        }

        reserved += r->uri.len - alias + 1;
    }

    last = vln_http_script_run(r, path, clcf->root_lengths->elts, reserved,
                               clcf->root_values->elts);
    if (last == NULL) {
        return NULL;
    }

    /* captures and variables come from the client: they must not lead
     * out of the directory the configuration names */
    if (vln_http_path_has_parent(path->data, last - path->data)) {
        // path->len is not used here because it also counts the reserved room.
        value.len = last - path->data;
        value.data = path->data;

        vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                      "unsafe URI \"%V\" was detected", &value);
        *unsafe = 1;
        return NULL;
    }

    if (vln_get_full_name(r->pool, &vln_cycle->prefix, path) != VLN_OK) {
        return NULL;
    }

    *root_length = path->len - reserved;
    // Recomputed from path, because making the name absolute can change both its data and its
    // length.
    last = path->data + *root_length;

    if (alias == VLN_MAX_SIZE_T_VALUE) {
        if (!r->add_uri_to_alias) {
            *last = '\0';
            return last;
        }

        alias = 0;
    }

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

    // A failed earlier call left this mark, so the header is not parsed again. A successful call
    // never leaves an empty user, as one is refused below.
    if (r->headers_in.user.len == 0 && r->headers_in.user.data != NULL) {
        return VLN_DECLINED;
    }

    h = r->method == VLN_HTTP_CONNECT ? r->headers_in.proxy_authorization
                                      : r->headers_in.authorization;

    if (h == NULL) {
        return vln_http_auth_basic_fail(r);
    }

    encoded = h->value;

    // The length is tested first so that the comparison stays within the header value; the scheme
    // matches in any letter case.
    if (encoded.len < sizeof("Basic ") - 1
        || vln_strncasecmp(encoded.data, (u_char *) "Basic ",
                           sizeof("Basic ") - 1)
           != 0)
    {
        return vln_http_auth_basic_fail(r);
    }

    // Only the local copy of the string is moved, so the header line keeps its full value.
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
    // The extra byte holds the NUL written after decoding.
    auth.data = (u_char *) vln_pnalloc(r->pool, auth.len + 1);
    // Not marked as failed, so a later call tries again.
    if (auth.data == NULL) {
        return VLN_ERROR;
    }

    if (vln_decode_base64(&auth, &encoded) != VLN_OK) {
        return vln_http_auth_basic_fail(r);
    }

    auth.data[auth.len] = '\0';

    // Stops at the first colon, since a password may itself contain colons.
    for (len = 0; len < auth.len; len++) {
        if (auth.data[len] == ':') {
            break;
        }
    }

    // Refuses an empty user, which would look like the failure mark, and text without a colon.
    if (len == 0 || len == auth.len) {
        return vln_http_auth_basic_fail(r);
    }

    // Both strings share the decoded buffer. "joe:a:b" gives len 3, user "joe" and a password of 7
    // - 3 - 1 = 3 bytes, "a:b". Only the password is followed by a NUL; the user ends at the
    // colon, so its length must be used.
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
