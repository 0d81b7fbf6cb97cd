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
static void vln_http_copy_filter_pass(vln_http_request_t *r, vln_off_t size);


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
    vln_int_t            rc;
    vln_off_t            size;
    vln_chain_t         *cl;
    vln_http_request_t  *r;

    r = (vln_http_request_t *) data;

    /* counted before the next filters take the bytes */
    size = 0;

    for (cl = in; cl; cl = cl->next) {
        size += vln_buf_size(cl->buf);
    }

    rc = vln_http_next_body_filter(r, in);

    if (rc != VLN_ERROR) {
        vln_http_copy_filter_pass(r, size);
    }

    return rc;
}


/*
 * Counts size, what the engine handed on in this pass of the event loop, and
 * past the write limit, has it stop and the request go on in the next
 * pass.  The write filter bounds what a pass sends; a filter that makes
 * little of much (gzip of a file of zeros, SSI or sub_filter pages that
 * come to nothing) would otherwise read the whole file within one pass
 * while the client keeps up with the little that comes out.  Only the
 * active request yields: the connection's write event, posted to the
 * next pass, is what takes it up again.
 */
static void
vln_http_copy_filter_pass(vln_http_request_t *r, vln_off_t size)
{
    vln_connection_t          *c;
    vln_http_request_t        *m;
    vln_output_chain_ctx_t    *ctx;
    vln_http_core_loc_conf_t  *clcf;

    c = r->connection;
    clcf = (vln_http_core_loc_conf_t *)
               r->loc_conf[vln_http_core_module.ctx_index];

    if (clcf->sendfile_max_chunk == 0 || c->data != r) {
        return;
    }

    m = vln_http_pass_begin(r);
    m->pass_copied += size;

    if (m->pass_copied < (vln_off_t) clcf->sendfile_max_chunk) {
        return;
    }

    ctx = (vln_output_chain_ctx_t *)
              r->ctx[vln_http_copy_filter_module.ctx_index];
    ctx->yield = 1;

    if (c->write->ready && !c->write->delayed) {
        vln_event_post(c->write, &vln_posted_next_events);
    }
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
