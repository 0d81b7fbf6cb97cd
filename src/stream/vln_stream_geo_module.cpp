/*
 * Stream `geo` blocks: a stream variable whose value is chosen by the
 * client's address (or another variable's) among networks or IPv4
 * ranges.  The block reader, its binary range base and the lookup are
 * the HTTP module's; a stream block has no "proxy" lines, since no
 * forwarding header exists in a session.
 */
#include "vln_stream.h"
#include "vln_http_geo_module.h"


typedef vln_http_geo_ctx_t  vln_stream_geo_ctx_t;


static char *vln_stream_geo_block(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);


static vln_command_t  vln_stream_geo_commands[] = {

    { vln_string("geo"),
      VLN_STREAM_MAIN_CONF|VLN_CONF_BLOCK|VLN_CONF_TAKE12,
      vln_stream_geo_block,
      0,
      0,
      NULL },

    vln_null_command
};


static vln_stream_module_t  vln_stream_geo_module_ctx = {
    NULL,                                  /* preconfiguration */
    NULL,                                  /* postconfiguration */
    NULL,                                  /* create main configuration */
    NULL,                                  /* init main configuration */
    NULL,                                  /* create server configuration */
    NULL                                   /* merge server configuration */
};


vln_module_t  vln_stream_geo_module = {
    VLN_MODULE_V1,
    &vln_stream_geo_module_ctx,            /* module context */
    vln_stream_geo_commands,               /* module directives */
    VLN_STREAM_MODULE,                     /* module type */
    NULL,                                  /* init master */
    NULL,                                  /* init module */
    NULL,                                  /* init process */
    NULL,                                  /* init thread */
    NULL,                                  /* exit thread */
    NULL,                                  /* exit process */
    NULL,                                  /* exit master */
    VLN_MODULE_V1_PADDING
};


/* The address s looks up: the client's, or the address variable's. */
static vln_int_t
vln_stream_geo_addr(vln_stream_session_t *s, vln_stream_geo_ctx_t *ctx,
    vln_addr_t *addr)
{
    vln_stream_variable_value_t  *v;

    if (ctx->index == -1) {
        vln_log_debug(VLN_LOG_DEBUG_STREAM, s->connection->log, 0,
                      "stream geo started: %V", &s->connection->addr_text);

        addr->sockaddr = s->connection->sockaddr;
        addr->socklen = s->connection->socklen;
        return VLN_OK;
    }

    v = vln_stream_get_flushed_variable(s, (vln_uint_t) ctx->index);

    if (v == NULL || v->not_found) {
        vln_log_debug(VLN_LOG_DEBUG_STREAM, s->connection->log, 0,
                      "stream geo not found");
        return VLN_ERROR;
    }

    vln_log_debug(VLN_LOG_DEBUG_STREAM, s->connection->log, 0,
                  "stream geo started: %v", v);

    return vln_parse_addr(s->connection->pool, addr, v->data, v->len);
}


static vln_int_t
vln_stream_geo_variable(vln_stream_session_t *s,
    vln_stream_variable_value_t *v, uintptr_t data)
{
    vln_addr_t             addr;
    vln_stream_geo_ctx_t  *ctx;

    ctx = (vln_stream_geo_ctx_t *) data;

    *v = *vln_http_geo_find(ctx, vln_stream_geo_addr(s, ctx, &addr) == VLN_OK
                                 ? &addr : NULL);

    vln_log_debug(VLN_LOG_DEBUG_STREAM, s->connection->log, 0,
                  "stream geo: %v", v);

    return VLN_OK;
}


/* "$variable" of the directive's argument i, without its "$"; 0 after
 * logging when it has none. */
static vln_uint_t
vln_stream_geo_name(vln_conf_t *cf, vln_uint_t i, vln_str_t *name)
{
    *name = ((vln_str_t *) cf->args->elts)[i];

    if (name->len == 0 || name->data[0] != '$') {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "invalid variable name \"%V\"", name);
        return 0;
    }

    name->len--;
    name->data++;

    return 1;
}


static char *
vln_stream_geo_block(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    char                   *rv;
    vln_str_t               name;
    vln_uint_t              no_cacheable;
    vln_stream_variable_t  *var;
    vln_stream_geo_ctx_t   *geo;

    (void) cmd;

    geo = (vln_stream_geo_ctx_t *) vln_pcalloc(cf->pool,
                                               sizeof(vln_stream_geo_ctx_t));
    if (geo == NULL) {
        return VLN_CONF_ERROR;
    }

    geo->index = -1;

    if (cf->args->nelts == 3) {
        if (!vln_stream_geo_name(cf, 1, &name)) {
            return VLN_CONF_ERROR;
        }

        geo->index = vln_stream_get_variable_index(cf, &name);
        if (geo->index == VLN_ERROR) {
            return VLN_CONF_ERROR;
        }
    }

    if (!vln_stream_geo_name(cf, cf->args->nelts - 1, &name)) {
        return VLN_CONF_ERROR;
    }

    var = vln_stream_add_variable(cf, &name, VLN_STREAM_VAR_CHANGEABLE);
    if (var == NULL) {
        return VLN_CONF_ERROR;
    }

    rv = vln_http_geo_read_block(cf, conf, geo, 0,
                                 &vln_stream_variable_null_value,
                                 &no_cacheable);
    if (rv != VLN_CONF_OK) {
        return rv;
    }

    if (no_cacheable) {
        var->flags |= VLN_STREAM_VAR_NOCACHEABLE;
    }

    var->get_handler = vln_stream_geo_variable;
    var->data = (uintptr_t) geo;

    return VLN_CONF_OK;
}
