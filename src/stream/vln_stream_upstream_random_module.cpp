/*
 * Stream `random [two [least_conn]]`: a server drawn with a chance
 * proportional to its weight, or the better of two draws by connections
 * per weight.  The draws and ranges are the HTTP random balancer's.
 */
#include "vln_stream.h"
#include "vln_http_upstream_balancer.h"


// Plugs the HTTP random balancer into stream groups. The directive handler parses its arguments
// into the group's conf and installs the group init. That init builds the round robin lists and,
// for a group without a zone, the ranges over them. For each session, the peer init lays a random
// state around the round robin state and swaps in its own get callback, while the release, notify
// and TLS session callbacks stay the round robin's. On both levels the round robin init has to run
// first, as the random step builds on what it leaves.
static vln_int_t vln_stream_upstream_init_random(vln_conf_t *cf,
    vln_stream_upstream_srv_conf_t *us);
static vln_int_t vln_stream_upstream_init_random_peer(
    vln_stream_session_t *s, vln_stream_upstream_srv_conf_t *us);
static void *vln_stream_upstream_random_create_conf(vln_conf_t *cf);
static char *vln_stream_upstream_random(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);


// NOARGS with TAKE12 admits `random`, `random two` and `random two least_conn`; which words are
// accepted is left to the parser.
static vln_command_t  vln_stream_upstream_random_commands[] = {

    { vln_string("random"),
      VLN_STREAM_UPS_CONF|VLN_CONF_NOARGS|VLN_CONF_TAKE12,
      vln_stream_upstream_random,
      VLN_STREAM_SRV_CONF_OFFSET,
      0,
      NULL },

    vln_null_command
};


static vln_stream_module_t  vln_stream_upstream_random_module_ctx = {
    NULL,                                  /* preconfiguration */
    NULL,                                  /* postconfiguration */
    NULL,                                  /* create main configuration */
    NULL,                                  /* init main configuration */
    vln_stream_upstream_random_create_conf, /* create server configuration */
    NULL                                   /* merge server configuration */
};


vln_module_t  vln_stream_upstream_random_module = {
    VLN_MODULE_V1,
    &vln_stream_upstream_random_module_ctx, /* module context */
    vln_stream_upstream_random_commands,   /* module directives */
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
vln_stream_upstream_init_random(vln_conf_t *cf,
    vln_stream_upstream_srv_conf_t *us)
{
    vln_http_upstream_random_srv_conf_t  *rcf;

    vln_log_debug(VLN_LOG_DEBUG_STREAM, cf->log, 0, "init random");

    // Comes first because it fills us->peer.data with the lists the ranges below are computed
    // from.
    if (vln_stream_upstream_init_round_robin(cf, us) != VLN_OK) {
        return VLN_ERROR;
    }

    // The call above stored the round robin's session init in this same field, so setting it any
    // earlier would be undone and the group would run as plain round robin.
    us->peer.init = vln_stream_upstream_init_random_peer;

    if (us->shm_zone) {
        /* the ranges follow the shared list: built per worker on use */
        return VLN_OK;
    }

    rcf = (vln_http_upstream_random_srv_conf_t *)
              us->srv_conf[vln_stream_upstream_random_module.ctx_index];

    return vln_http_upstream_update_random(cf->pool, rcf,
                                           (vln_http_upstream_rr_peers_t *)
                                               us->peer.data,
                                           cf->log);
}


static vln_int_t
vln_stream_upstream_init_random_peer(vln_stream_session_t *s,
    vln_stream_upstream_srv_conf_t *us)
{
    vln_event_get_peer_pt                  get;
    vln_http_upstream_random_srv_conf_t   *rcf;
    vln_http_upstream_random_peer_data_t  *rp;

    vln_log_debug(VLN_LOG_DEBUG_STREAM, s->connection->log, 0,
                  "init random peer");

    rcf = (vln_http_upstream_random_srv_conf_t *)
              us->srv_conf[vln_stream_upstream_random_module.ctx_index];

    rp = (vln_http_upstream_random_peer_data_t *)
             vln_palloc(s->connection->pool,
                        sizeof(vln_http_upstream_random_peer_data_t));
    if (rp == NULL) {
        return VLN_ERROR;
    }

    // Set before the round robin init, which takes a state it finds here instead of making one.
    // Otherwise it would fill a separate state and rp->rrp would stay unset.
    s->upstream->peer.data = &rp->rrp;

    if (vln_stream_upstream_init_round_robin_peer(s, us) != VLN_OK) {
        return VLN_ERROR;
    }

    get = vln_http_upstream_random_start(rp, rcf, s->connection->log);
    if (get == NULL) {
        return VLN_ERROR;
    }

    // Replaces the round robin get installed just above. The other callbacks can stay, since the
    // data they receive is the embedded rrp they expect.
    s->upstream->peer.get = get;

    return VLN_OK;
}


static void *
vln_stream_upstream_random_create_conf(vln_conf_t *cf)
{
    return vln_pcalloc(cf->pool, sizeof(vln_http_upstream_random_srv_conf_t));
}


// Parsing goes first, so a bad argument returns its error before the group's balancer is changed.
static char *
vln_stream_upstream_random(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    char  *rv;

    (void) cmd;

    rv = vln_http_upstream_random_parse(cf,
             (vln_http_upstream_random_srv_conf_t *) conf);
    if (rv != VLN_CONF_OK) {
        return rv;
    }

    vln_stream_upstream_set_balancer(cf, vln_stream_upstream_init_random,
                                     VLN_STREAM_UPSTREAM_BALANCER_FLAGS);

    return VLN_CONF_OK;
}
