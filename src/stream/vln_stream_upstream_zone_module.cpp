/*
 * Stream `zone NAME [SIZE]`: a stream upstream block's peer lists live in
 * a shared zone, so that every worker sees the same connection counts,
 * failures, averages and TLS sessions, and `resolve` servers follow DNS
 * at run time.  The zone's code (copy, attach, carry-over of resolved
 * peers on reload, lock notes, resolve timers and answers) is the HTTP
 * upstream zone's, over the stream groups; stream peers have no session
 * ids, so the zone holds no id buffers for them.
 */
#include "vln_stream.h"
#include "vln_http_upstream_zone.h"


static char *vln_stream_upstream_zone(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);
static vln_int_t vln_stream_upstream_init_zone(vln_shm_zone_t *shm_zone,
    void *data);
static vln_int_t vln_stream_upstream_zone_init_process(vln_cycle_t *cycle);


static vln_command_t  vln_stream_upstream_zone_commands[] = {

    { vln_string("zone"),
      VLN_STREAM_UPS_CONF|VLN_CONF_TAKE12,
      vln_stream_upstream_zone,
      0,
      0,
      NULL },

    vln_null_command
};


static vln_stream_module_t  vln_stream_upstream_zone_module_ctx = {
    NULL,                                  /* preconfiguration */
    NULL,                                  /* postconfiguration */
    NULL,                                  /* create main configuration */
    NULL,                                  /* init main configuration */
    NULL,                                  /* create server configuration */
    NULL                                   /* merge server configuration */
};


vln_module_t  vln_stream_upstream_zone_module = {
    VLN_MODULE_V1,
    &vln_stream_upstream_zone_module_ctx,  /* module context */
    vln_stream_upstream_zone_commands,     /* module directives */
    VLN_STREAM_MODULE,                     /* module type */
    NULL,                                  /* init master */
    NULL,                                  /* init module */
    vln_stream_upstream_zone_init_process, /* init process */
    NULL,                                  /* init thread */
    NULL,                                  /* exit thread */
    NULL,                                  /* exit process */
    NULL,                                  /* exit master */
    VLN_MODULE_V1_PADDING
};


static char *
vln_stream_upstream_zone(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_stream_upstream_srv_conf_t  *uscf;

    (void) cmd;
    (void) conf;

    uscf = (vln_stream_upstream_srv_conf_t *)
               vln_stream_conf_get_module_srv_conf(cf,
                                                   vln_stream_upstream_module);

    if (uscf->shm_zone) {
        return (char *) "is duplicate";
    }

    return vln_http_upstream_zone_conf(cf, &uscf->shm_zone,
                                       &vln_stream_upstream_module,
                                       vln_stream_upstream_init_zone,
                                       vln_stream_conf_get_module_main_conf(
                                           cf, vln_stream_upstream_module));
}


/* Group i of the stream upstream main configuration. */
static vln_uint_t
vln_stream_upstream_zone_groups(void *mcf, vln_uint_t i,
    vln_http_upstream_zone_group_t *g)
{
    vln_stream_upstream_srv_conf_t   *uscf;
    vln_stream_upstream_main_conf_t  *umcf;

    umcf = (vln_stream_upstream_main_conf_t *) mcf;

    if (i >= umcf->upstreams.nelts) {
        return 0;
    }

    uscf = ((vln_stream_upstream_srv_conf_t **) umcf->upstreams.elts)[i];

    g->shm_zone = uscf->shm_zone;
    g->host = &uscf->host;
    g->data = &uscf->peer.data;
    g->resolver = uscf->resolver;
    g->resolver_timeout = uscf->resolver_timeout;

    return 1;
}


static vln_int_t
vln_stream_upstream_init_zone(vln_shm_zone_t *shm_zone, void *data)
{
    return vln_http_upstream_zone_init(shm_zone, data,
                                       vln_stream_upstream_zone_groups);
}


static vln_int_t
vln_stream_upstream_zone_init_process(vln_cycle_t *cycle)
{
    void  *umcf;

    umcf = vln_stream_cycle_get_module_main_conf(cycle,
                                                 vln_stream_upstream_module);
    if (umcf == NULL) {
        return VLN_OK;
    }

    return vln_http_upstream_zone_start(cycle, umcf,
                                        vln_stream_upstream_zone_groups);
}
