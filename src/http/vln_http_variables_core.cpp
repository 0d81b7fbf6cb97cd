/*
 * The core variables: the table of rows the core module registers, and
 * the getters of what the request line and header say.
 */
#include "vln_http_variables_getters.h"


// Answers variable lookups from the request record: a table row pairs a name with a getter, and
// the getter fills the caller's vln_http_variable_value_t. The data word of a row lets one getter
// serve several rows, as an offset into vln_http_request_t for header chains and strings, while
// the prefix getters here cast it to a vln_str_t with the full variable name. An absent value
// still returns VLN_OK and is marked by not_found or the null value; VLN_ERROR means that the
// evaluation itself failed. Many values point straight into request or configuration memory, so
// those bytes must outlive the value.
#define vln_http_var_off(field)  offsetof(vln_http_request_t, field)

// A row gives name, setter, getter, data and flags, and the null row ends the table. NOCACHEABLE
// marks values that can change while a request runs, such as uri, args or status, so that a stored
// result is not reused. PREFIX rows such as arg_ stand for a whole family of names that begin so.
// Only args and limit_rate have a setter, and both carry CHANGEABLE. Several names may share one
// field: uri and document_uri read the same offset, as do args and query_string.
vln_http_variable_t  vln_http_core_variables[] = {

    { vln_string("http_host"), NULL, vln_http_variable_header,
      vln_http_var_off(headers_in.host), 0, 0 },
    { vln_string("http_user_agent"), NULL, vln_http_variable_header,
      vln_http_var_off(headers_in.user_agent), 0, 0 },
    { vln_string("http_referer"), NULL, vln_http_variable_header,
      vln_http_var_off(headers_in.referer), 0, 0 },
    { vln_string("http_via"), NULL, vln_http_variable_header,
      vln_http_var_off(headers_in.via), 0, 0 },
    { vln_string("http_x_forwarded_for"), NULL, vln_http_variable_header,
      vln_http_var_off(headers_in.x_forwarded_for), 0, 0 },
    { vln_string("http_cookie"), NULL, vln_http_variable_cookies,
      vln_http_var_off(headers_in.cookie), 0, 0 },
    { vln_string("content_length"), NULL, vln_http_variable_content_length,
      0, 0, 0 },
    { vln_string("content_type"), NULL, vln_http_variable_header,
      vln_http_var_off(headers_in.content_type), 0, 0 },
    { vln_string("host"), NULL, vln_http_variable_host, 0, 0, 0 },
    { vln_string("binary_remote_addr"), NULL,
      vln_http_variable_binary_remote_addr, 0, 0, 0 },
    { vln_string("remote_addr"), NULL, vln_http_variable_remote_addr,
      0, 0, 0 },
    { vln_string("remote_port"), NULL, vln_http_variable_remote_port,
      0, 0, 0 },
    { vln_string("proxy_protocol_addr"), NULL,
      vln_http_variable_proxy_protocol_addr, 0, 0, 0 },
    { vln_string("proxy_protocol_port"), NULL,
      vln_http_variable_proxy_protocol_port, 0, 0, 0 },
    { vln_string("proxy_protocol_server_addr"), NULL,
      vln_http_variable_proxy_protocol_addr, 1, 0, 0 },
    { vln_string("proxy_protocol_server_port"), NULL,
      vln_http_variable_proxy_protocol_port, 1, 0, 0 },
    { vln_string("proxy_protocol_tlv_"), NULL,
      vln_http_variable_proxy_protocol_tlv, 0, VLN_HTTP_VAR_PREFIX, 0 },
    { vln_string("server_addr"), NULL, vln_http_variable_server_addr,
      0, 0, 0 },
    { vln_string("server_port"), NULL, vln_http_variable_server_port,
      0, 0, 0 },
    { vln_string("server_protocol"), NULL, vln_http_variable_request,
      vln_http_var_off(http_protocol), 0, 0 },
    { vln_string("scheme"), NULL, vln_http_variable_scheme, 0, 0, 0 },
    { vln_string("https"), NULL, vln_http_variable_https, 0, 0, 0 },
    { vln_string("request_port"), NULL, vln_http_variable_request_port,
      0, 0, 0 },
    { vln_string("is_request_port"), NULL,
      vln_http_variable_is_request_port, 0, 0, 0 },
    { vln_string("request_uri"), NULL, vln_http_variable_request,
      vln_http_var_off(unparsed_uri), 0, 0 },
    { vln_string("uri"), NULL, vln_http_variable_request,
      vln_http_var_off(uri), VLN_HTTP_VAR_NOCACHEABLE, 0 },
    { vln_string("document_uri"), NULL, vln_http_variable_request,
      vln_http_var_off(uri), VLN_HTTP_VAR_NOCACHEABLE, 0 },
    { vln_string("request"), NULL, vln_http_variable_request_line,
      0, 0, 0 },
    { vln_string("document_root"), NULL, vln_http_variable_document_root,
      0, VLN_HTTP_VAR_NOCACHEABLE, 0 },
    { vln_string("realpath_root"), NULL, vln_http_variable_realpath_root,
      0, VLN_HTTP_VAR_NOCACHEABLE, 0 },
    { vln_string("query_string"), NULL, vln_http_variable_request,
      vln_http_var_off(args), VLN_HTTP_VAR_NOCACHEABLE, 0 },
    { vln_string("args"), vln_http_variable_set_args,
      vln_http_variable_request, vln_http_var_off(args),
      VLN_HTTP_VAR_CHANGEABLE|VLN_HTTP_VAR_NOCACHEABLE, 0 },
    { vln_string("is_args"), NULL, vln_http_variable_is_args,
      0, VLN_HTTP_VAR_NOCACHEABLE, 0 },
    { vln_string("request_filename"), NULL,
      vln_http_variable_request_filename, 0, VLN_HTTP_VAR_NOCACHEABLE, 0 },
    { vln_string("server_name"), NULL, vln_http_variable_server_name,
      0, 0, 0 },
    { vln_string("request_method"), NULL, vln_http_variable_request_method,
      0, VLN_HTTP_VAR_NOCACHEABLE, 0 },
    { vln_string("remote_user"), NULL, vln_http_variable_remote_user,
      0, 0, 0 },
    { vln_string("bytes_sent"), NULL, vln_http_variable_bytes_sent,
      0, 0, 0 },
    { vln_string("body_bytes_sent"), NULL, vln_http_variable_body_bytes_sent,
      0, 0, 0 },
    { vln_string("pipe"), NULL, vln_http_variable_pipe, 0, 0, 0 },
    { vln_string("request_completion"), NULL,
      vln_http_variable_request_completion, 0, 0, 0 },
    { vln_string("request_body"), NULL, vln_http_variable_request_body,
      0, 0, 0 },
    { vln_string("request_body_file"), NULL,
      vln_http_variable_request_body_file, 0, 0, 0 },
    { vln_string("request_length"), NULL, vln_http_variable_request_length,
      0, VLN_HTTP_VAR_NOCACHEABLE, 0 },
    { vln_string("request_time"), NULL, vln_http_variable_request_time,
      0, VLN_HTTP_VAR_NOCACHEABLE, 0 },
    { vln_string("request_id"), NULL, vln_http_variable_request_id,
      0, 0, 0 },
    { vln_string("status"), NULL, vln_http_variable_status,
      0, VLN_HTTP_VAR_NOCACHEABLE, 0 },
    { vln_string("sent_http_content_type"), NULL,
      vln_http_variable_sent_content_type, 0, 0, 0 },
    { vln_string("sent_http_content_length"), NULL,
      vln_http_variable_sent_content_length, 0, 0, 0 },
    { vln_string("sent_http_location"), NULL,
      vln_http_variable_sent_location, 0, 0, 0 },
    { vln_string("sent_http_last_modified"), NULL,
      vln_http_variable_sent_last_modified, 0, 0, 0 },
    { vln_string("sent_http_connection"), NULL,
      vln_http_variable_sent_connection, 0, 0, 0 },
    { vln_string("sent_http_keep_alive"), NULL,
      vln_http_variable_sent_keep_alive, 0, 0, 0 },
    { vln_string("sent_http_transfer_encoding"), NULL,
      vln_http_variable_sent_transfer_encoding, 0, 0, 0 },
    { vln_string("sent_http_cache_control"), NULL,
      vln_http_variable_headers_out,
      vln_http_var_off(headers_out.cache_control), 0, 0 },
    { vln_string("sent_http_link"), NULL, vln_http_variable_headers_out,
      vln_http_var_off(headers_out.link), 0, 0 },
    { vln_string("limit_rate"), vln_http_variable_set_limit_rate,
      vln_http_variable_limit_rate, 0,
      VLN_HTTP_VAR_CHANGEABLE|VLN_HTTP_VAR_NOCACHEABLE, 0 },
    { vln_string("connection"), NULL, vln_http_variable_connection,
      0, 0, 0 },
    { vln_string("connection_requests"), NULL,
      vln_http_variable_connection_requests, 0, 0, 0 },
    { vln_string("connection_time"), NULL, vln_http_variable_connection_time,
      0, VLN_HTTP_VAR_NOCACHEABLE, 0 },
    { vln_string("velno_version"), NULL, vln_http_variable_velno_version,
      0, 0, 0 },
    { vln_string("hostname"), NULL, vln_http_variable_hostname, 0, 0, 0 },
    { vln_string("pid"), NULL, vln_http_variable_pid, 0, 0, 0 },
    { vln_string("msec"), NULL, vln_http_variable_msec,
      0, VLN_HTTP_VAR_NOCACHEABLE, 0 },
    { vln_string("time_iso8601"), NULL, vln_http_variable_time_iso8601,
      0, VLN_HTTP_VAR_NOCACHEABLE, 0 },
    { vln_string("time_local"), NULL, vln_http_variable_time_local,
      0, VLN_HTTP_VAR_NOCACHEABLE, 0 },
    { vln_string("http_"), NULL, vln_http_variable_unknown_header_in,
      0, VLN_HTTP_VAR_PREFIX, 0 },
    { vln_string("sent_http_"), NULL, vln_http_variable_unknown_header_out,
      0, VLN_HTTP_VAR_PREFIX, 0 },
    { vln_string("sent_trailer_"), NULL,
      vln_http_variable_unknown_trailer_out, 0, VLN_HTTP_VAR_PREFIX, 0 },
    { vln_string("cookie_"), NULL, vln_http_variable_cookie,
      0, VLN_HTTP_VAR_PREFIX, 0 },
    { vln_string("arg_"), NULL, vln_http_variable_argument,
      0, VLN_HTTP_VAR_NOCACHEABLE|VLN_HTTP_VAR_PREFIX, 0 },

    vln_http_null_variable
};


// Points v at p without copying, so the bytes must live at least as long as v is used. It also
// clears not_found and no_cacheable from an earlier evaluation, so a getter that wants either flag
// has to set it after this call or without it.
void
vln_http_variable_set(vln_http_variable_value_t *v, u_char *p, size_t len)
{
    // The cast narrows a size_t, so a length has to fit the len field.
    v->len = (unsigned) len;
    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;
    v->data = p;
}


/* The lines of the chain at data in r, joined by sep. */
static vln_int_t
vln_http_variable_headers_joined(vln_http_request_t *r,
    vln_http_variable_value_t *v, uintptr_t data, u_char sep)
{
    u_char             *p;
    size_t              len;
    vln_uint_t          n;
    vln_header_line_t  *h, *th;

    // The offset counts bytes, hence the char pointer arithmetic, and what lies there is itself a
    // pointer to the first line. A null head leaves n at 0 and ends as not found.
    h = *(vln_header_line_t **) ((char *) r + data);

    len = 0;
    n = 0;

    for (th = h; th; th = th->next) {
        // A line with a zero hash counts as removed and adds neither length nor text.
        if (th->hash == 0) {
            continue;
        }

        // A live line after the first needs two more bytes, for sep and a space: the values "a"
        // and "bc" give 1 + (2 + 2) = 5, the length of "a, bc".
        len += th->value.len + (n ? 2 : 0);
        n++;
        // h moves to the first live line, so the single-line case below can use it even when
        // removed lines stand before it. Later lines leave h where it is.
        h = (n == 1) ? th : h;
    }

    if (n == 0) {
        v->not_found = 1;
        return VLN_OK;
    }

    // One live line needs no buffer: v refers to the value inside the header itself.
    if (n == 1) {
        vln_http_variable_set(v, h->value.data, h->value.len);
        return VLN_OK;
    }

    // The joined text comes from the request's pool, so it lives as long as the request and is not
    // freed on its own.
    p = (u_char *) vln_pnalloc(r->pool, len);
    if (p == NULL) {
        return VLN_ERROR;
    }

    // v is set before the copying because p moves on from here, while v->data keeps the start of
    // the buffer.
    vln_http_variable_set(v, p, len);

    for (th = h; th; th = th->next) {
        // This pass must skip the same lines as the counting pass, or the copy would run past the
        // len bytes allocated.
        if (th->hash == 0) {
            continue;
        }

        if (p != v->data) {
            *p++ = sep; *p++ = ' ';
        }

        p = vln_cpymem(p, th->value.data, th->value.len);
    }

    return VLN_OK;
}


// Repeated lines are joined by a comma, the list separator of HTTP headers: two Via lines "a" and
// "b" read as "a, b".
VLN_HTTP_VAR_GETTER(vln_http_variable_header)
{
    return vln_http_variable_headers_joined(r, v, data, ',');
}


// Cookie pairs within one line are parted by a semicolon, so joining with it makes several Cookie
// lines read like a single longer one.
VLN_HTTP_VAR_GETTER(vln_http_variable_cookies)
{
    return vln_http_variable_headers_joined(r, v, data, ';');
}


VLN_HTTP_VAR_GETTER(vln_http_variable_content_length)
{
    (void) data;

    // The line the client sent is preferred and is returned as text, without being parsed or
    // printed again.
    if (r->headers_in.content_length) {
        vln_http_variable_set(v, r->headers_in.content_length->value.data,
                              r->headers_in.content_length->value.len);
        return VLN_OK;
    }

    /* a chunked body's length is known once it has been read whole */
    if (!r->reading_body && r->headers_in.chunked && r->request_body
        && r->request_body->last_saved && r->headers_in.content_length_n >= 0)
    {
        return vln_http_variable_print(r, v, VLN_OFF_T_LEN, "%O",
                                       r->headers_in.content_length_n);
    }

    v->not_found = 1;

    // The length of such a body may still become known, so this not found answer must not be
    // cached; otherwise a lookup after the body has been read would repeat it.
    if (r->reading_body || r->headers_in.chunked) {
        v->no_cacheable = 1;
    }

    return VLN_OK;
}


// The host name kept for the request comes first, and the configured server name stands in when
// that is empty. This getter therefore has no not found case.
VLN_HTTP_VAR_GETTER(vln_http_variable_host)
{
    vln_http_core_srv_conf_t  *cscf;

    (void) data;

    if (r->headers_in.server.len) {
        vln_http_variable_set(v, r->headers_in.server.data,
                              r->headers_in.server.len);
        return VLN_OK;
    }

    cscf = (vln_http_core_srv_conf_t *)
               r->srv_conf[vln_http_core_module.ctx_index];

    vln_http_variable_set(v, cscf->server_name.data, cscf->server_name.len);

    return VLN_OK;
}


/* A vln_str_t of the request record; not found while it has no data. */
VLN_HTTP_VAR_GETTER(vln_http_variable_request)
{
    vln_str_t  *s;

    // data is the offset of a vln_str_t within the request record. Presence is judged by the
    // pointer and not the length, so an empty string with non-null data is found with length 0.
    s = (vln_str_t *) ((char *) r + data);

    if (s->data == NULL) {
        v->not_found = 1;
        return VLN_OK;
    }

    vln_http_variable_set(v, s->data, s->len);

    return VLN_OK;
}


// r->args takes over the pointer and length of v, not a copy, so the bytes must last as long as
// the request uses its arguments. Clearing valid_unparsed_uri records that the URI text as
// received no longer matches the changed arguments.
void
vln_http_variable_set_args(vln_http_request_t *r,
    vln_http_variable_value_t *v, uintptr_t data)
{
    (void) data;

    r->args.len = v->len;
    r->args.data = v->data;
    r->valid_unparsed_uri = 0;
}


// Gives "?" only when there are arguments, so $uri$is_args$args forms "/a?x=1" for the arguments
// "x=1" and plain "/a" for none.
VLN_HTTP_VAR_GETTER(vln_http_variable_is_args)
{
    (void) data;

    if (r->args.len == 0) {
        *v = vln_http_variable_null_value;
        return VLN_OK;
    }

    vln_http_variable_set(v, (u_char *) "?", 1);

    return VLN_OK;
}


VLN_HTTP_VAR_GETTER(vln_http_variable_request_line)
{
    u_char  *p, *last;

    (void) data;

    // Without a recorded request line, the line is taken from the raw header buffer. The result is
    // stored in r->request_line, so later calls, and other readers of that field, see it too.
    if (r->request_line.data == NULL && r->request_start && r->header_in) {

        /* an incomplete line: what came up to the first line end */
        last = r->header_in->last;

        // The scan ends at the filled part of the buffer: if only "GET /a" has arrived with no
        // line end, p stops at last and the length is 6.
        for (p = r->request_start; p < last; p++) {
            if (*p == CR || *p == LF) {
                break;
            }
        }

        r->request_line.len = p - r->request_start;
        r->request_line.data = r->request_start;
    }

    if (r->request_line.data == NULL) {
        v->not_found = 1;
        return VLN_OK;
    }

    vln_http_variable_set(v, r->request_line.data, r->request_line.len);

    return VLN_OK;
}


/* The root or alias of r's location, evaluated and made absolute when
 * it has variables; VLN_OK or VLN_ERROR. */
static vln_int_t
vln_http_variable_root_path(vln_http_request_t *r, vln_str_t *path)
{
    vln_http_core_loc_conf_t  *clcf;

    clcf = (vln_http_core_loc_conf_t *)
               r->loc_conf[vln_http_core_module.ctx_index];

    // Null root_lengths means that the root has no variables, so path shares the configured string
    // and nothing is allocated.
    if (clcf->root_lengths == NULL) {
        *path = clcf->root;
        return VLN_OK;
    }

    if (vln_http_script_run(r, path, clcf->root_lengths->elts, 0,
                            clcf->root_values->elts)
        == NULL)
    {
        return VLN_ERROR;
    }

    // Variables may yield a relative path, so it is completed with the prefix of the cycle:
    // "html/a" under the prefix "/srv/" becomes "/srv/html/a".
    return vln_get_full_name(r->pool, &vln_cycle->prefix, path);
}


VLN_HTTP_VAR_GETTER(vln_http_variable_document_root)
{
    vln_str_t  path;

    (void) data;

    if (vln_http_variable_root_path(r, &path) != VLN_OK) {
        return VLN_ERROR;
    }

    // Only the pointer and length pass into v, so the local path record may go out of scope.
    vln_http_variable_set(v, path.data, path.len);

    return VLN_OK;
}


VLN_HTTP_VAR_GETTER(vln_http_variable_realpath_root)
{
    u_char     *real;
    vln_str_t   path;

    (void) data;

    if (vln_http_variable_root_path(r, &path) != VLN_OK) {
        return VLN_ERROR;
    }

    /* the path needs its NUL for the system */
    real = (u_char *) vln_pnalloc(r->pool, path.len + 1);
    if (real == NULL) {
        return VLN_ERROR;
    }

    *vln_cpymem(real, path.data, path.len) = '\0';

    if (vln_realpath(real, NULL) == NULL) {
        vln_log_error(VLN_LOG_CRIT, r->connection->log, vln_errno,
                      vln_realpath_n " \"%s\" failed", real);
        return VLN_ERROR;
    }

    vln_http_variable_set(v, real, path.len);

    return VLN_OK;
}


VLN_HTTP_VAR_GETTER(vln_http_variable_request_filename)
{
    u_char     *last;
    size_t      root;
    vln_str_t   path;

    (void) data;

    last = vln_http_map_uri_to_path(r, &path, &root, 0);
    if (last == NULL) {
        return VLN_ERROR;
    }

    // The length comes from the end pointer that the mapping returned, not from path.len.
    vln_http_variable_set(v, path.data, last - path.data);

    return VLN_OK;
}


VLN_HTTP_VAR_GETTER(vln_http_variable_remote_user)
{
    vln_int_t  rc;

    (void) data;

    // This call must come before headers_in.user is read, since it fills that field from the
    // request's credentials. VLN_DECLINED means there is no user to report and becomes not found,
    // while VLN_ERROR fails the evaluation.
    rc = vln_http_auth_basic_user(r);

    if (rc == VLN_DECLINED) {
        v->not_found = 1;
        return VLN_OK;
    }

    if (rc == VLN_ERROR) {
        return VLN_ERROR;
    }

    vln_http_variable_set(v, r->headers_in.user.data,
                          r->headers_in.user.len);

    return VLN_OK;
}


// Gives the configured name of the server handling the request, whatever host the client asked
// for; the host getter uses this name only as its fallback.
VLN_HTTP_VAR_GETTER(vln_http_variable_server_name)
{
    vln_http_core_srv_conf_t  *cscf;

    (void) data;

    cscf = (vln_http_core_srv_conf_t *)
               r->srv_conf[vln_http_core_module.ctx_index];

    vln_http_variable_set(v, cscf->server_name.data, cscf->server_name.len);

    return VLN_OK;
}


// The method is read from r->main, so a subrequest reports the method of the main request and not
// its own.
VLN_HTTP_VAR_GETTER(vln_http_variable_request_method)
{
    (void) data;

    if (r->main->method_name.data == NULL) {
        v->not_found = 1;
        return VLN_OK;
    }

    vln_http_variable_set(v, r->main->method_name.data,
                          r->main->method_name.len);

    return VLN_OK;
}


VLN_HTTP_VAR_GETTER(vln_http_variable_request_port)
{
    (void) data;

    // Port 0 stands for no port in the request and gives the null value, not not_found.
    if (r->port == 0) {
        *v = vln_http_variable_null_value;
        return VLN_OK;
    }

    // A port has at most five digits, and sizeof("65535") - 1 is 5, with the terminating NUL left
    // out.
    return vln_http_variable_print(r, v, sizeof("65535") - 1, "%ui",
                                   (vln_uint_t) r->port);
}


// Tests the same field as the port getter, so the two can be written together:
// $host$is_request_port$request_port gives "a:8080" with port 8080 and "a" without one.
VLN_HTTP_VAR_GETTER(vln_http_variable_is_request_port)
{
    (void) data;

    if (r->port == 0) {
        *v = vln_http_variable_null_value;
        return VLN_OK;
    }

    vln_http_variable_set(v, (u_char *) ":", 1);

    return VLN_OK;
}


// data holds the full variable name, and the prefix length says how much of it to skip: for
// http_x_id, 5 bytes go and "x_id" names the header to find.
VLN_HTTP_VAR_GETTER(vln_http_variable_unknown_header_in)
{
    return vln_http_variable_unknown_header(r, v, (vln_str_t *) data,
                                            &r->headers_in.headers.part,
                                            sizeof("http_") - 1);
}


VLN_HTTP_VAR_GETTER(vln_http_variable_cookie)
{
    vln_str_t  *name, s, cookie;

    name = (vln_str_t *) data;

    // sizeof counts the NUL, so 1 is taken off and the prefix is 7 bytes: cookie_sid has 10, which
    // leaves the 3 of "sid". The subtraction relies on the name starting with the prefix, which
    // the table's prefix row provides.
    s.len = name->len - (sizeof("cookie_") - 1);
    s.data = name->data + sizeof("cookie_") - 1;

    if (vln_http_parse_cookie_lines(r, r->headers_in.cookie, &s, &cookie)
        == NULL)
    {
        v->not_found = 1;
        return VLN_OK;
    }

    vln_http_variable_set(v, cookie.data, cookie.len);

    return VLN_OK;
}


VLN_HTTP_VAR_GETTER(vln_http_variable_argument)
{
    vln_str_t  *name, value;
    size_t      skip;

    name = (vln_str_t *) data;
    skip = sizeof("arg_") - 1;

    // A bare "arg_" names no argument and is not found without a search. This test comes first so
    // that vln_http_arg is not called with a zero length; for arg_id it gets "id", 6 - 4 = 2
    // bytes.
    if (name->len == skip
        || vln_http_arg(r, name->data + skip, name->len - skip, &value)
           != VLN_OK)
    {
        v->not_found = 1;
        return VLN_OK;
    }

    vln_http_variable_set(v, value.data, value.len);

    return VLN_OK;
}
