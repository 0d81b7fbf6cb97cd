/*
 * The copy filter: runs the output chain engine for the request, so that
 * file ranges are read into the output buffers (output_buffers, 2 × 32k
 * by default) when the stages after it cannot send files themselves
 * (every connection here: the I/O tables send memory only), and data is
 * copied when later filters must change it in place.
 */
#include "vln_http.h"


typedef struct {
    vln_bufs_t  bufs;
} vln_http_copy_filter_conf_t;


static void *vln_http_copy_filter_create_conf(vln_conf_t *cf);
static char *vln_http_copy_filter_merge_conf(vln_conf_t *cf, void *parent,
    void *child);
static vln_int_t vln_http_copy_filter_init(vln_conf_t *cf);


static vln_command_t  vln_http_copy_filter_commands[] = {

    { vln_string("output_buffers"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_TAKE2,
      vln_conf_set_bufs_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_copy_filter_conf_t, bufs),
      NULL },

    vln_null_command
};


static vln_http_module_t  vln_http_copy_filter_module_ctx = {
    NULL,                                  /* preconfiguration */
    vln_http_copy_filter_init,             /* postconfiguration */

    NULL,                                  /* create main configuration */
    NULL,                                  /* init main configuration */

    NULL,                                  /* create server configuration */
    NULL,                                  /* merge server configuration */

    vln_http_copy_filter_create_conf,      /* create location configuration */
    vln_http_copy_filter_merge_conf        /* merge location configuration */
};


vln_module_t  vln_http_copy_filter_module = {
    VLN_MODULE_V1,
    &vln_http_copy_filter_module_ctx,      /* module context */
    vln_http_copy_filter_commands,         /* module directives */
    VLN_HTTP_MODULE,                       /* module type */
    NULL, NULL, NULL, NULL, NULL, NULL, NULL,
    VLN_MODULE_V1_PADDING
};


static vln_http_output_body_filter_t  vln_http_next_body_filter;


/* The engine's output stage: the next body filter of the request. */
static vln_int_t
vln_http_copy_filter_output(void *data, vln_chain_t *in)
{
    vln_http_request_t  *r;

    r = (vln_http_request_t *) data;

    return vln_http_next_body_filter(r, in);
}


vln_int_t
vln_http_copy_filter(vln_http_request_t *r, vln_chain_t *in)
{
    vln_int_t                     rc;
    vln_connection_t             *c;
    vln_output_chain_ctx_t       *ctx;
    vln_http_core_loc_conf_t     *clcf;
    vln_http_copy_filter_conf_t  *conf;

    c = r->connection;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, c->log, 0,
                  "http copy filter: \"%V?%V\"", &r->uri, &r->args);

    ctx = (vln_output_chain_ctx_t *)
              r->ctx[vln_http_copy_filter_module.ctx_index];

    if (ctx == NULL) {
        ctx = (vln_output_chain_ctx_t *)
                  vln_pcalloc(r->pool, sizeof(vln_output_chain_ctx_t));
        if (ctx == NULL) {
            return VLN_ERROR;
        }

        r->ctx[vln_http_copy_filter_module.ctx_index] = ctx;

        conf = (vln_http_copy_filter_conf_t *)
                   r->loc_conf[vln_http_copy_filter_module.ctx_index];
        clcf = (vln_http_core_loc_conf_t *)
                   r->loc_conf[vln_http_core_module.ctx_index];

        ctx->sendfile = c->sendfile;
        ctx->need_in_memory = r->main_filter_need_in_memory
                              || r->filter_need_in_memory;
        ctx->need_in_temp = r->filter_need_temporary;

        ctx->alignment = clcf->directio_alignment;

        ctx->pool = r->pool;
        ctx->bufs = conf->bufs;
        ctx->tag = (vln_buf_tag_t) &vln_http_copy_filter_module;

        ctx->output_filter = vln_http_copy_filter_output;
        ctx->filter_ctx = r;

        if (in && in->buf && vln_buf_size(in->buf)) {
            r->request_output = 1;
        }
    }

    rc = vln_output_chain(ctx, in);

    if (ctx->in == NULL) {
        r->buffered &= ~VLN_HTTP_COPY_BUFFERED;

    } else {
        r->buffered |= VLN_HTTP_COPY_BUFFERED;
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, c->log, 0,
                  "http copy filter: %i \"%V?%V\"", rc, &r->uri, &r->args);

    return rc;
}


static void *
vln_http_copy_filter_create_conf(vln_conf_t *cf)
{
    vln_http_copy_filter_conf_t  *conf;

    conf = (vln_http_copy_filter_conf_t *)
               vln_palloc(cf->pool, sizeof(vln_http_copy_filter_conf_t));
    if (conf == NULL) {
        return NULL;
    }

    conf->bufs.num = 0;

    return conf;
}


static char *
vln_http_copy_filter_merge_conf(vln_conf_t *cf, void *parent, void *child)
{
    vln_http_copy_filter_conf_t  *prev, *conf;

    (void) cf;

    prev = (vln_http_copy_filter_conf_t *) parent;
    conf = (vln_http_copy_filter_conf_t *) child;

    vln_conf_merge_bufs_value(conf->bufs, prev->bufs, 2, 32768);

    return VLN_CONF_OK;
}


static vln_int_t
vln_http_copy_filter_init(vln_conf_t *cf)
{
    (void) cf;

    vln_http_next_body_filter = vln_http_top_body_filter;
    vln_http_top_body_filter = vln_http_copy_filter;

    return VLN_OK;
}
