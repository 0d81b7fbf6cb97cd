/*
 * The proxy's variables: the upstream host and port of the request, the
 * X-Forwarded-For value to send, and the three the default header table
 * uses (Host, Content-Length, Transfer-Encoding of the request sent).
 */
#include "vln_http_proxy_module.h"


static vln_int_t vln_http_proxy_host_variable(vln_http_request_t *r,
    vln_http_variable_value_t *v, uintptr_t data);
static vln_int_t vln_http_proxy_port_variable(vln_http_request_t *r,
    vln_http_variable_value_t *v, uintptr_t data);
static vln_int_t vln_http_proxy_add_x_forwarded_for_variable(
    vln_http_request_t *r, vln_http_variable_value_t *v, uintptr_t data);
static vln_int_t vln_http_proxy_internal_host_variable(vln_http_request_t *r,
    vln_http_variable_value_t *v, uintptr_t data);
static vln_int_t vln_http_proxy_internal_body_length_variable(
    vln_http_request_t *r, vln_http_variable_value_t *v, uintptr_t data);
static vln_int_t vln_http_proxy_internal_chunked_variable(
    vln_http_request_t *r, vln_http_variable_value_t *v, uintptr_t data);


// The rows are read at configuration time by vln_http_proxy_add_variables. The five variables
// whose handlers look at the proxy's request context carry VLN_HTTP_VAR_NOCACHEABLE;
// proxy_add_x_forwarded_for is built from the request's headers and the connection's address alone
// and goes without it. The closing null row is needed: the walk stops at the first empty name.
static vln_http_variable_t  vln_http_proxy_vars[] = {

    { vln_string("proxy_host"), NULL, vln_http_proxy_host_variable, 0,
      VLN_HTTP_VAR_CHANGEABLE|VLN_HTTP_VAR_NOCACHEABLE|VLN_HTTP_VAR_NOHASH,
      0 },

    { vln_string("proxy_port"), NULL, vln_http_proxy_port_variable, 0,
      VLN_HTTP_VAR_CHANGEABLE|VLN_HTTP_VAR_NOCACHEABLE|VLN_HTTP_VAR_NOHASH,
      0 },

    { vln_string("proxy_add_x_forwarded_for"), NULL,
      vln_http_proxy_add_x_forwarded_for_variable, 0, VLN_HTTP_VAR_NOHASH,
      0 },

    { vln_string("proxy_internal_host"), NULL,
      vln_http_proxy_internal_host_variable, 0,
      VLN_HTTP_VAR_CHANGEABLE|VLN_HTTP_VAR_NOCACHEABLE|VLN_HTTP_VAR_NOHASH,
      0 },

    { vln_string("proxy_internal_body_length"), NULL,
      vln_http_proxy_internal_body_length_variable, 0,
      VLN_HTTP_VAR_NOCACHEABLE|VLN_HTTP_VAR_NOHASH, 0 },

    { vln_string("proxy_internal_chunked"), NULL,
      vln_http_proxy_internal_chunked_variable, 0,
      VLN_HTTP_VAR_NOCACHEABLE|VLN_HTTP_VAR_NOHASH, 0 },

    vln_http_null_variable
};


vln_int_t
vln_http_proxy_add_variables(vln_conf_t *cf)
{
    vln_http_variable_t  *var, *v;

    // An empty name ends the walk, so a row added after the null row would not be registered.
    for (v = vln_http_proxy_vars; v->name.len; v++) {
        var = vln_http_add_variable(cf, &v->name, v->flags);
        if (var == NULL) {
            return VLN_ERROR;
        }

        // The handler is set on the variable that was returned, not on the table row, so a row by
        // itself has no effect until it is registered here.
        var->get_handler = v->get_handler;
        var->data = v->data;
    }

    return VLN_OK;
}


// The result can be null; the handlers below test for that and report the variable as not found
// instead of failing.
static vln_http_proxy_ctx_t *
vln_http_proxy_var_ctx(vln_http_request_t *r)
{
    return (vln_http_proxy_ctx_t *) r->ctx[vln_http_proxy_module.ctx_index];
}


/* v holds s, or is not found when s is null. */
static vln_int_t
vln_http_proxy_str_value(vln_http_variable_value_t *v, vln_str_t *s)
{
    // A missing value is still VLN_OK, since VLN_ERROR is kept for failures. The other fields of v
    // are left as they were, so a reader has to test not_found first.
    if (s == NULL) {
        v->not_found = 1;
        return VLN_OK;
    }

    // The bytes are shared, not copied, so s must point to storage that outlives v: here the
    // request's context or a static string.
    v->len = s->len;
    v->data = s->data;
    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;

    return VLN_OK;
}


static vln_int_t
vln_http_proxy_host_variable(vln_http_request_t *r,
    vln_http_variable_value_t *v, uintptr_t data)
{
    vln_http_proxy_ctx_t  *ctx;

    (void) data;

    ctx = vln_http_proxy_var_ctx(r);

    return vln_http_proxy_str_value(v, ctx ? &ctx->vars.host_header : NULL);
}


static vln_int_t
vln_http_proxy_port_variable(vln_http_request_t *r,
    vln_http_variable_value_t *v, uintptr_t data)
{
    vln_http_proxy_ctx_t  *ctx;

    (void) data;

    ctx = vln_http_proxy_var_ctx(r);

    return vln_http_proxy_str_value(v, ctx ? &ctx->vars.port : NULL);
}


// Joins the X-Forwarded-For lines received and the client's address with ", ". One pass measures
// and a second one copies, so both must visit the same lines.
static vln_int_t
vln_http_proxy_add_x_forwarded_for_variable(vln_http_request_t *r,
    vln_http_variable_value_t *v, uintptr_t data)
{
    u_char             *p;
    size_t              len;
    vln_header_line_t  *h, *xfwd;

    (void) data;

    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;

    xfwd = r->headers_in.x_forwarded_for;

    len = 0;

    for (h = xfwd; h; h = h->next) {
        // Every line brings its own separator because the address always follows. With values of 1
        // and 2 bytes and an address of 9, len is (1 + 2) + (2 + 2) = 7, then 16.
        len += h->value.len + sizeof(", ") - 1;
    }

    // Zero means that there is no line at all, as even an empty one adds 2. The address is then
    // used in place, without an allocation.
    if (len == 0) {
        v->len = r->connection->addr_text.len;
        v->data = r->connection->addr_text.data;
        return VLN_OK;
    }

    len += r->connection->addr_text.len;

    // The size is exact and leaves no room for a terminating zero, so readers must go by v->len.
    p = (u_char *) vln_pnalloc(r->pool, len);
    if (p == NULL) {
        return VLN_ERROR;
    }

    v->len = len;
    // The start is stored before the copy loop because p moves on from here.
    v->data = p;

    for (h = xfwd; h; h = h->next) {
        p = vln_cpymem(p, h->value.data, h->value.len);
        *p++ = ','; *p++ = ' ';
    }

    vln_memcpy(p, r->connection->addr_text.data,
               r->connection->addr_text.len);

    return VLN_OK;
}


static vln_int_t
vln_http_proxy_internal_host_variable(vln_http_request_t *r,
    vln_http_variable_value_t *v, uintptr_t data)
{
    vln_http_proxy_ctx_t  *ctx;

    (void) data;

    ctx = vln_http_proxy_var_ctx(r);

    // Gives the same host as proxy_host, but only while ctx->http1 is set; otherwise the variable
    // is not found.
    return vln_http_proxy_str_value(v, (ctx && ctx->http1)
                                       ? &ctx->vars.host_header : NULL);
}


static vln_int_t
vln_http_proxy_internal_body_length_variable(vln_http_request_t *r,
    vln_http_variable_value_t *v, uintptr_t data)
{
    vln_http_proxy_ctx_t  *ctx;

    (void) data;

    ctx = vln_http_proxy_var_ctx(r);

    // A negative length stands for no length to send. Zero is a real length and gives "0".
    if (ctx == NULL || ctx->internal_body_length < 0) {
        v->not_found = 1;
        return VLN_OK;
    }

    v->data = (u_char *) vln_pnalloc(r->pool, VLN_OFF_T_LEN);
    if (v->data == NULL) {
        return VLN_ERROR;
    }

    // vln_sprintf returns the end of what it wrote, so the difference is the number of digits:
    // 1234 gives 4.
    v->len = vln_sprintf(v->data, "%O", ctx->internal_body_length) - v->data;
    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;

    return VLN_OK;
}


static vln_int_t
vln_http_proxy_internal_chunked_variable(vln_http_request_t *r,
    vln_http_variable_value_t *v, uintptr_t data)
{
    // Static because v keeps a pointer to these bytes after the handler returns.
    static vln_str_t  chunked = vln_string("chunked");

    vln_http_proxy_ctx_t  *ctx;

    (void) data;

    ctx = vln_http_proxy_var_ctx(r);

    return vln_http_proxy_str_value(v, (ctx && ctx->internal_chunked)
                                       ? &chunked : NULL);
}
