/*
 * Stream `least_conn`: each session goes to the usable server with the
 * fewest active connections per unit of weight, ties shared by smooth
 * weighted round robin, backup servers when no primary one is usable.
 * The choice is the HTTP least_conn balancer's.
 */
#include "vln_stream.h"
#include "vln_http_upstream_balancer.h"


static vln_int_t vln_stream_upstream_init_least_conn(vln_conf_t *cf,
    vln_stream_upstream_srv_conf_t *us);
static vln_int_t vln_stream_upstream_init_least_conn_peer(
    vln_stream_session_t *s, vln_stream_upstream_srv_conf_t *us);
static char *vln_stream_upstream_least_conn(vln_conf_t *cf,
    vln_command_t *cmd, void *conf);


static vln_command_t  vln_stream_upstream_least_conn_commands[] = {

    { vln_string("least_conn"),
      VLN_STREAM_UPS_CONF|VLN_CONF_NOARGS,
      vln_stream_upstream_least_conn,
      0,
      0,
      NULL },

    vln_null_command
};


static vln_stream_module_t  vln_stream_upstream_least_conn_module_ctx = {
    NULL,                                  /* preconfiguration */
    NULL,                                  /* postconfiguration */
    NULL,                                  /* create main configuration */
    NULL,                                  /* init main configuration */
    NULL,                                  /* create server configuration */
    NULL                                   /* merge server configuration */
};


vln_module_t  vln_stream_upstream_least_conn_module = {
    VLN_MODULE_V1,
    &vln_stream_upstream_least_conn_module_ctx, /* module context */
    vln_stream_upstream_least_conn_commands, /* module directives */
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
vln_stream_upstream_init_least_conn(vln_conf_t *cf,
    vln_stream_upstream_srv_conf_t *us)
{
    vln_log_debug(VLN_LOG_DEBUG_STREAM, cf->log, 0, "init least conn");

    if (vln_stream_upstream_init_round_robin(cf, us) != VLN_OK) {
        return VLN_ERROR;
    }

    us->peer.init = vln_stream_upstream_init_least_conn_peer;

    return VLN_OK;
}


static vln_int_t
vln_stream_upstream_init_least_conn_peer(vln_stream_session_t *s,
    vln_stream_upstream_srv_conf_t *us)
{
    vln_log_debug(VLN_LOG_DEBUG_STREAM, s->connection->log, 0,
                  "init least conn peer");

    if (vln_stream_upstream_init_round_robin_peer(s, us) != VLN_OK) {
        return VLN_ERROR;
    }

    s->upstream->peer.get = vln_http_upstream_get_least_conn_peer;

    return VLN_OK;
}


static char *
vln_stream_upstream_least_conn(vln_conf_t *cf, vln_command_t *cmd,
    void *conf)
{
    (void) cmd;
    (void) conf;

    vln_stream_upstream_set_balancer(cf, vln_stream_upstream_init_least_conn,
                                     VLN_STREAM_UPSTREAM_BALANCER_FLAGS
                                     |VLN_STREAM_UPSTREAM_BACKUP);

    return VLN_CONF_OK;
}
