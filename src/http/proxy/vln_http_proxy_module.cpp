/*
 * The proxy module's record, its content handler, the per-request
 * evaluation of a proxy_pass with variables, and its variables.
 */
#include "vln_http_proxy_module.h"
#include "vln_http_proxy_v2_module.h"
#include "vln_http_core_handlers.h"


// Connects HTTP proxying to the upstream framework. For each request the handler creates the
// upstream record and the proxy context, settles the target, installs the callbacks and starts
// reading the client body, whose completion callback is vln_http_upstream_init. A fixed target is
// copied from the location's configuration, while one with variables goes through
// vln_http_proxy_eval, which parses the text and has vln_http_proxy_set_vars derive the host
// header, port and key prefix. The rewrite hooks at the end pass headers to the location's
// redirect and cookie rules.
static vln_int_t vln_http_proxy_preconfiguration(vln_conf_t *cf);
static void vln_http_proxy_abort_request(vln_http_request_t *r);
static void vln_http_proxy_finalize_request(vln_http_request_t *r,
    vln_int_t rc);


// The slots are positional, so a stage the module does not use must still hold NULL to keep the
// later ones in place.
static vln_http_module_t  vln_http_proxy_module_ctx = {
    vln_http_proxy_preconfiguration,       /* preconfiguration */
    NULL,                                  /* postconfiguration */
    vln_http_proxy_create_main_conf,       /* create main configuration */
    NULL,                                  /* init main configuration */
    NULL,                                  /* create server configuration */
    NULL,                                  /* merge server configuration */
    vln_http_proxy_create_loc_conf,        /* create location configuration */
    vln_http_proxy_merge_loc_conf          /* merge location configuration */
};


// The address of this record also serves as the buffer tag in the handler, and its ctx_index
// selects the module's slot in the request's ctx, loc_conf and main_conf arrays.
vln_module_t  vln_http_proxy_module = {
    VLN_MODULE_V1,
    &vln_http_proxy_module_ctx,            /* module context */
    vln_http_proxy_commands,               /* module directives */
    VLN_HTTP_MODULE,                       /* module type */
    NULL,                                  /* init master */
    NULL,                                  /* init module */
    NULL,                                  /* init process */
    NULL,                                  /* init thread */
    NULL,                                  /* exit thread */
    NULL,                                  /* exit process */
    NULL,                                  /* exit master */
    VLN_MODULE_V1_PADDING
};


static vln_int_t
vln_http_proxy_preconfiguration(vln_conf_t *cf)
{
    return vln_http_proxy_add_variables(cf);
}


// Returns VLN_DONE once body reading has started, or an HTTP error status. The upstream record has
// to be created first, because both the target evaluation and the callback setup write into
// r->upstream.
vln_int_t
vln_http_proxy_handler(vln_http_request_t *r)
{
    vln_int_t                   rc;
    vln_event_pipe_t           *p;
    vln_http_upstream_t        *u;
    vln_http_proxy_ctx_t       *ctx;
    vln_http_proxy_loc_conf_t  *plcf;

    plcf = (vln_http_proxy_loc_conf_t *)
               r->loc_conf[vln_http_proxy_module.ctx_index];

    // The HTTP/2 handler takes over before anything is allocated, so none of the state set up
    // below exists for such a request.
    if (plcf->http_version == VLN_HTTP_VERSION_20) {
        return vln_http_proxy_v2_handler(r);
    }

    if (vln_http_upstream_create(r) != VLN_OK) {
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    ctx = (vln_http_proxy_ctx_t *)
              vln_pcalloc(r->pool, sizeof(vln_http_proxy_ctx_t));
    if (ctx == NULL) {
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    ctx->http1 = 1;
    // The context is zero-filled, and zero would read as a body of length 0, so "none" has to be
    // set explicitly.
    ctx->internal_body_length = -1;

    r->ctx[vln_http_proxy_module.ctx_index] = ctx;

    plcf = (vln_http_proxy_loc_conf_t *)
               r->loc_conf[vln_http_proxy_module.ctx_index];

    u = r->upstream;

    // Without length scripts the target was fixed at configuration time and its parsed parts can
    // be reused; otherwise they are worked out for this request.
    if (plcf->proxy_lengths == NULL) {
        ctx->vars = plcf->vars;
        u->schema = plcf->vars.schema;
        u->ssl = plcf->ssl.enable ? 1 : 0;

    } else if (vln_http_proxy_eval(r, ctx, plcf) != VLN_OK) {
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    u->output.tag = (vln_buf_tag_t) &vln_http_proxy_module;
    u->conf = &plcf->upstream;

    u->caches = &((vln_http_proxy_main_conf_t *)
                      r->main_conf[vln_http_proxy_module.ctx_index])->caches;

    u->create_key = vln_http_proxy_create_key;
    u->create_request = vln_http_proxy_create_request;
    u->reinit_request = vln_http_proxy_reinit_request;
    u->process_header = vln_http_proxy_process_status_line;
    u->abort_request = vln_http_proxy_abort_request;
    u->finalize_request = vln_http_proxy_finalize_request;

    // The hooks are installed only when the location has rules for them, leaving them unset for
    // other locations.
    if (vln_http_proxy_rewrite_has_redirects(&plcf->rewrite)) {
        u->rewrite_redirect = vln_http_proxy_rewrite_redirect;
    }

    if (vln_http_proxy_rewrite_has_cookies(&plcf->rewrite)) {
        u->rewrite_cookie = vln_http_proxy_rewrite_cookie;
    }

    r->state = 0;

    u->buffering = plcf->upstream.buffering;

    p = (vln_event_pipe_t *) vln_pcalloc(r->pool, sizeof(vln_event_pipe_t));
    if (p == NULL) {
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    // Two sets of body filters are installed: the pipe's for buffered responses and the upstream
    // record's own for unbuffered ones. Both get the request as their context.
    p->input_filter = vln_http_proxy_copy_filter;
    p->input_ctx = r;
    u->pipe = p;

    u->input_filter_init = vln_http_proxy_input_filter_init;
    u->input_filter = vln_http_proxy_non_buffered_copy_filter;
    u->input_filter_ctx = r;

    u->accel = 1;

    // The body can be relayed as it arrives only if the client's own body is what gets sent, so a
    // configured replacement or a disabled body rules it out. A chunked client body also needs
    // HTTP/1.1 towards the upstream, as its length is not known in advance and HTTP/1.0 has no
    // chunked coding.
    if (!plcf->upstream.request_buffering
        && plcf->body == NULL
        && plcf->upstream.pass_request_body
        && (!r->headers_in.chunked
            || plcf->http_version == VLN_HTTP_VERSION_11))
    {
        r->request_body_no_buffering = 1;
    }

    rc = vln_http_read_client_request_body(r, vln_http_upstream_init);

    // An error status goes back to the caller; any other result means the request continues
    // through the callback.
    if (rc >= VLN_HTTP_SPECIAL_RESPONSE) {
        return rc;
    }

    return VLN_DONE;
}


// This hook and the finalize hook below only write a debug line; the proxy context is pool memory
// and needs no release here.
static void
vln_http_proxy_abort_request(vln_http_request_t *r)
{
    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "abort http proxy request");
}


static void
vln_http_proxy_finalize_request(vln_http_request_t *r, vln_int_t rc)
{
    (void) rc;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "finalize http proxy request");
}


// Apart from key_start, and host_header when it has to be rebuilt, the results point into the
// memory of u and schema, so that text must live as long as v.
vln_int_t
vln_http_proxy_set_vars(vln_pool_t *pool, vln_url_t *u, vln_str_t *schema,
    vln_http_proxy_vars_t *v)
{
    u_char  *p;

    v->schema = *schema;

    // With default port 80, both "backend" and "backend:80" give the host header "backend" and the
    // port "80".
    if (u->no_port || u->port == u->default_port) {
        v->host_header = u->host;

        if (u->default_port == 80) {
            vln_str_set(&v->port, "80");

        } else {
            vln_str_set(&v->port, "443");
        }

    } else {
        v->host_header.len = u->host.len + 1 + u->port_text.len;
        v->host_header.data = u->host.data;  /* the URL holds "host:port" */

        // The host and port text can share one "host:port" string only if exactly one byte
        // separates them. Otherwise the text is assembled in new memory: "backend" and "8080" need
        // 7 + 1 + 4 = 12 bytes.
        if (u->host.data + u->host.len != u->port_text.data - 1) {
            p = (u_char *) vln_pnalloc(pool, v->host_header.len);
            if (p == NULL) {
                return VLN_ERROR;
            }

            v->host_header.data = p;
            p = vln_cpymem(p, u->host.data, u->host.len);
            *p++ = ':';
            vln_memcpy(p, u->port_text.data, u->port_text.len);
        }

        v->port = u->port_text;
    }

    v->key_start.len = schema->len + v->host_header.len;
    v->key_start.data = (u_char *) vln_pnalloc(pool, v->key_start.len);
    if (v->key_start.data == NULL) {
        return VLN_ERROR;
    }

    p = vln_cpymem(v->key_start.data, schema->data, schema->len);
    vln_memcpy(p, v->host_header.data, v->host_header.len);

    v->uri = u->uri;

    return VLN_OK;
}


// Expects r->upstream to be set. The scheme is cut off first because it decides the default port,
// which the URL parser and then vln_http_proxy_set_vars depend on.
vln_int_t
vln_http_proxy_eval(vln_http_request_t *r, vln_http_proxy_ctx_t *ctx,
    vln_http_proxy_loc_conf_t *plcf)
{
    u_char                        *p;
    size_t                         add;
    in_port_t                      port;
    vln_str_t                      proxy, schema;
    vln_url_t                      url;
    vln_http_upstream_t           *u;
    vln_http_upstream_resolved_t  *ur;

    if (vln_http_script_run(r, &proxy, plcf->proxy_lengths->elts, 0,
                            plcf->proxy_values->elts)
        == NULL)
    {
        return VLN_ERROR;
    }

    u = r->upstream;

    if (proxy.len > 7
        && vln_strncasecmp(proxy.data, (u_char *) "http://", 7) == 0)
    {
        add = 7;
        port = 80;

    } else if (proxy.len > 8
               && vln_strncasecmp(proxy.data, (u_char *) "https://", 8) == 0)
    {
        add = 8;
        port = 443;
        u->ssl = 1;

    } else {
        vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                      "invalid URL prefix in \"%V\"", &proxy);
        return VLN_ERROR;
    }

    // The scheme is a view of the first 7 or 8 bytes of the evaluated string, not a copy.
    schema.len = add;
    schema.data = proxy.data;
    u->schema = schema;

    vln_memzero(&url, sizeof(vln_url_t));

    url.url.len = proxy.len - add;
    url.url.data = proxy.data + add;
    url.default_port = port;
    url.uri_part = 1;
    url.no_resolve = 1;

    if (vln_parse_url(r->pool, &url) != VLN_OK) {
        if (url.err) {
            vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                          "%s in upstream \"%V\"", url.err, &url.url);
        }

        return VLN_ERROR;
    }

    // A request path must start with a slash, so a URI that is only a query gets one: "?a=1" of
    // length 4 becomes "/?a=1" of length 5. As p has moved past the slash, the new string starts
    // at p - 1. This must happen before the URI is copied into ctx->vars.
    if (url.uri.len && url.uri.data[0] == '?') {
        p = (u_char *) vln_pnalloc(r->pool, url.uri.len + 1);
        if (p == NULL) {
            return VLN_ERROR;
        }

        *p++ = '/';
        vln_memcpy(p, url.uri.data, url.uri.len);

        url.uri.len++;
        url.uri.data = p - 1;
    }

    if (vln_http_proxy_set_vars(r->pool, &url, &schema, &ctx->vars)
        != VLN_OK)
    {
        return VLN_ERROR;
    }

    ur = (vln_http_upstream_resolved_t *)
             vln_pcalloc(r->pool, sizeof(vln_http_upstream_resolved_t));
    if (ur == NULL) {
        return VLN_ERROR;
    }

    u->resolved = ur;

    // Only the first address is taken if parsing produced any; the host and port are stored below
    // in either case, so a name can still be resolved later.
    if (url.addrs) {
        ur->sockaddr = url.addrs[0].sockaddr;
        ur->socklen = url.addrs[0].socklen;
        ur->name = url.addrs[0].name;
        ur->naddrs = 1;
    }

    ur->host = url.host;
    ur->port = url.port;
    ur->no_port = url.no_port;

    return VLN_OK;
}


// The hook receives only the request, so it looks up the location's rules itself; prefix is handed
// on unchanged.
vln_int_t
vln_http_proxy_rewrite_redirect(vln_http_request_t *r, vln_header_line_t *h,
    size_t prefix)
{
    vln_http_proxy_loc_conf_t  *plcf;

    plcf = (vln_http_proxy_loc_conf_t *)
               r->loc_conf[vln_http_proxy_module.ctx_index];

    return vln_http_proxy_rewrite_location(r, &plcf->rewrite, h, prefix);
}


vln_int_t
vln_http_proxy_rewrite_cookie(vln_http_request_t *r, vln_header_line_t *h)
{
    vln_http_proxy_loc_conf_t  *plcf;

    plcf = (vln_http_proxy_loc_conf_t *)
               r->loc_conf[vln_http_proxy_module.ctx_index];

    return vln_http_proxy_rewrite_set_cookie(r, &plcf->rewrite, h);
}
