/*
 * Stream `split_clients` blocks: a stream variable that gives each
 * distinct key one of several values by percentages of the key's
 * MurmurHash2.  The block reader and the bounds are the HTTP module's,
 * so that the same keys split the same way in both.
 */
#include "vln_stream.h"
#include "vln_http_split_clients_module.h"


typedef struct {
    vln_stream_complex_value_t   value;
    vln_array_t                  parts;
} vln_stream_split_clients_ctx_t;


static char *vln_stream_split_clients_block(vln_conf_t *cf,
    vln_command_t *cmd, void *conf);


static vln_command_t  vln_stream_split_clients_commands[] = {

    { vln_string("split_clients"),
      VLN_STREAM_MAIN_CONF|VLN_CONF_BLOCK|VLN_CONF_TAKE2,
      vln_stream_split_clients_block,
      0,
      0,
      NULL },

    vln_null_command
};


static vln_stream_module_t  vln_stream_split_clients_module_ctx = {
    NULL,                                  /* preconfiguration */
    NULL,                                  /* postconfiguration */
    NULL,                                  /* create main configuration */
    NULL,                                  /* init main configuration */
    NULL,                                  /* create server configuration */
    NULL                                   /* merge server configuration */
};


vln_module_t  vln_stream_split_clients_module = {
    VLN_MODULE_V1,
    &vln_stream_split_clients_module_ctx,  /* module context */
    vln_stream_split_clients_commands,     /* module directives */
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


static vln_int_t
vln_stream_split_clients_variable(vln_stream_session_t *s,
    vln_stream_variable_value_t *v, uintptr_t data)
{
    uint32_t                          hash;
    vln_str_t                         val;
    vln_uint_t                        i;
    vln_stream_split_clients_ctx_t   *ctx;
    vln_http_split_clients_part_t    *part;

    ctx = (vln_stream_split_clients_ctx_t *) data;

    *v = vln_stream_variable_null_value;

    if (vln_stream_complex_value(s, &ctx->value, &val) != VLN_OK) {
        return VLN_OK;
    }

    hash = vln_murmur_hash2(val.data, val.len);

    part = (vln_http_split_clients_part_t *) ctx->parts.elts;

    for (i = 0; i < ctx->parts.nelts; i++) {

        vln_log_debug(VLN_LOG_DEBUG_STREAM, s->connection->log, 0,
                      "stream split: %uD %uD", hash, part[i].percent);

        if (hash < part[i].percent || part[i].percent == 0) {
            *v = part[i].value;
            return VLN_OK;
        }
    }

    return VLN_OK;
}


static char *
vln_stream_split_clients_block(vln_conf_t *cf, vln_command_t *cmd,
    void *conf)
{
    vln_stream_split_clients_ctx_t  *ctx;

    (void) cmd;
    (void) conf;

    ctx = (vln_stream_split_clients_ctx_t *)
              vln_pcalloc(cf->pool, sizeof(vln_stream_split_clients_ctx_t));
    if (ctx == NULL) {
        return VLN_CONF_ERROR;
    }

    if (vln_stream_add_source_variable(cf, &ctx->value,
                                       vln_stream_split_clients_variable,
                                       (uintptr_t) ctx)
        == NULL)
    {
        return VLN_CONF_ERROR;
    }

    if (vln_array_init(&ctx->parts, cf->pool, 2,
                       sizeof(vln_http_split_clients_part_t))
        != VLN_OK)
    {
        return VLN_CONF_ERROR;
    }

    return vln_http_split_clients_read_block(cf, &ctx->parts);
}
