/*
 * Stream `hash KEY [consistent]`: the server chosen from a key computed
 * per session.  The choice, the ring and the fallbacks are the HTTP hash
 * balancer's, so that a key picks the same server in both; this module
 * evaluates the key over the session and installs the callbacks.
 */
#include "vln_stream.h"
#include "vln_http_upstream_balancer.h"


// Parsing the directive compiles the key and registers one of two group initialisers, plain or
// consistent. The initialiser prepares the round robin peer list, then puts its own per-session
// hook in us->peer.init. For each session that hook sets up round robin state inside a larger hash
// record, evaluates the key into it and replaces peer.get, while peer.free stays as the round
// robin setup left it. The key and the ring sit in the group's server configuration and are shared
// by its sessions; the hash record comes from the connection's pool.
typedef struct {
    vln_stream_complex_value_t          key;
    vln_http_upstream_chash_ring_t      ring;
} vln_stream_upstream_hash_srv_conf_t;


static vln_int_t vln_stream_upstream_init_hash(vln_conf_t *cf,
    vln_stream_upstream_srv_conf_t *us);
static vln_int_t vln_stream_upstream_init_hash_peer(vln_stream_session_t *s,
    vln_stream_upstream_srv_conf_t *us);
static vln_int_t vln_stream_upstream_init_chash(vln_conf_t *cf,
    vln_stream_upstream_srv_conf_t *us);
static vln_int_t vln_stream_upstream_init_chash_peer(vln_stream_session_t *s,
    vln_stream_upstream_srv_conf_t *us);
static void *vln_stream_upstream_hash_create_conf(vln_conf_t *cf);
static char *vln_stream_upstream_hash(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);


static vln_command_t  vln_stream_upstream_hash_commands[] = {

    { vln_string("hash"),
      VLN_STREAM_UPS_CONF|VLN_CONF_TAKE12,
      vln_stream_upstream_hash,
      VLN_STREAM_SRV_CONF_OFFSET,
      0,
      NULL },

    vln_null_command
};


// No merge step is needed: the callbacks are installed only by the directive and read the group's
// own srv_conf, so a block without `hash` leaves its record zeroed and unread.
static vln_stream_module_t  vln_stream_upstream_hash_module_ctx = {
    NULL,                                  /* preconfiguration */
    NULL,                                  /* postconfiguration */
    NULL,                                  /* create main configuration */
    NULL,                                  /* init main configuration */
    vln_stream_upstream_hash_create_conf,  /* create server configuration */
    NULL                                   /* merge server configuration */
};


vln_module_t  vln_stream_upstream_hash_module = {
    VLN_MODULE_V1,
    &vln_stream_upstream_hash_module_ctx,  /* module context */
    vln_stream_upstream_hash_commands,     /* module directives */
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
vln_stream_upstream_init_hash(vln_conf_t *cf,
    vln_stream_upstream_srv_conf_t *us)
{
    if (vln_stream_upstream_init_round_robin(cf, us) != VLN_OK) {
        return VLN_ERROR;
    }

    // Set after the round robin init, so that this hook is the one left in the group.
    us->peer.init = vln_stream_upstream_init_hash_peer;

    return VLN_OK;
}


static vln_int_t
vln_stream_upstream_init_hash_peer(vln_stream_session_t *s,
    vln_stream_upstream_srv_conf_t *us)
{
    vln_stream_upstream_hash_srv_conf_t  *hcf;
    vln_http_upstream_hash_peer_data_t   *hp;

    hp = (vln_http_upstream_hash_peer_data_t *)
             vln_palloc(s->connection->pool,
                        sizeof(vln_http_upstream_hash_peer_data_t));
    if (hp == NULL) {
        return VLN_ERROR;
    }

    // Must precede the round robin peer init, which works on the state found through peer.data.
    // rrp has to stay at the head of the hash record, because vln_stream_upstream_init_chash_peer
    // casts this same pointer back to the whole record.
    s->upstream->peer.data = &hp->rrp;

    if (vln_stream_upstream_init_round_robin_peer(s, us) != VLN_OK) {
        return VLN_ERROR;
    }

    s->upstream->peer.get = vln_http_upstream_get_hash_peer;

    hcf = (vln_stream_upstream_hash_srv_conf_t *)
              us->srv_conf[vln_stream_upstream_hash_module.ctx_index];

    // The key must be in the record before vln_http_upstream_hash_start receives it; a failed
    // evaluation fails the session's setup.
    if (vln_stream_complex_value(s, &hcf->key, &hp->key) != VLN_OK) {
        return VLN_ERROR;
    }

    vln_log_debug(VLN_LOG_DEBUG_STREAM, s->connection->log, 0,
                  "upstream hash key:\"%V\"", &hp->key);

    vln_http_upstream_hash_start(hp, &hcf->ring);

    return VLN_OK;
}


static vln_int_t
vln_stream_upstream_init_chash(vln_conf_t *cf,
    vln_stream_upstream_srv_conf_t *us)
{
    vln_stream_upstream_hash_srv_conf_t  *hcf;

    if (vln_stream_upstream_init_round_robin(cf, us) != VLN_OK) {
        return VLN_ERROR;
    }

    us->peer.init = vln_stream_upstream_init_chash_peer;

    if (us->shm_zone) {
        /* the ring follows the shared list: built per worker on use */
        return VLN_OK;
    }

    hcf = (vln_stream_upstream_hash_srv_conf_t *)
              us->srv_conf[vln_stream_upstream_hash_module.ctx_index];

    // With no shared zone the ring is built once, at configuration time, from the peer list that
    // the round robin init left in us->peer.data. A failed build fails the whole group.
    return vln_http_upstream_update_chash(cf->pool, &hcf->ring,
                                          (vln_http_upstream_rr_peers_t *)
                                              us->peer.data,
                                          cf->log);
}


// Runs the complete plain setup first, key included, then overrides its getter. The consistent
// start comes last because it takes the record that setup filled, and its result becomes the
// session's.
static vln_int_t
vln_stream_upstream_init_chash_peer(vln_stream_session_t *s,
    vln_stream_upstream_srv_conf_t *us)
{
    if (vln_stream_upstream_init_hash_peer(s, us) != VLN_OK) {
        return VLN_ERROR;
    }

    s->upstream->peer.get = vln_http_upstream_get_chash_peer;

    return vln_http_upstream_chash_start(
               (vln_http_upstream_hash_peer_data_t *) s->upstream->peer.data,
               s->connection->log);
}


static void *
vln_stream_upstream_hash_create_conf(vln_conf_t *cf)
{
    return vln_pcalloc(cf->pool, sizeof(vln_stream_upstream_hash_srv_conf_t));
}


static char *
vln_stream_upstream_hash(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_str_t                            *value;
    vln_stream_upstream_hash_srv_conf_t  *hcf;
    vln_stream_compile_complex_value_t    ccv;

    (void) cmd;

    hcf = (vln_stream_upstream_hash_srv_conf_t *) conf;
    value = (vln_str_t *) cf->args->elts;

    vln_memzero(&ccv, sizeof(vln_stream_compile_complex_value_t));

    ccv.cf = cf;
    // Element 0 is the directive name: `hash $remote_addr consistent` gives nelts 3, with the key
    // in value[1] and the option in value[2]. Without the option nelts is 2.
    ccv.value = &value[1];
    ccv.complex_value = &hcf->key;

    if (vln_stream_compile_complex_value(&ccv) != VLN_OK) {
        return VLN_CONF_ERROR;
    }

    // The count is tested first because value[2] exists only with a second argument. The match is
    // exact, so `Consistent` is refused.
    if (cf->args->nelts == 3
        && vln_strcmp(value[2].data, "consistent") != 0)
    {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "invalid parameter \"%V\"", &value[2]);
        return VLN_CONF_ERROR;
    }

    // These flags lack VLN_STREAM_UPSTREAM_BACKUP, which least_conn and least_time add to theirs.
    vln_stream_upstream_set_balancer(cf,
                                     cf->args->nelts == 3
                                     ? vln_stream_upstream_init_chash
                                     : vln_stream_upstream_init_hash,
                                     VLN_STREAM_UPSTREAM_BALANCER_FLAGS);

    // Registered for both forms, although only the consistent initialiser builds the ring in this
    // module.
    if (vln_http_upstream_chash_cleanup_add(cf, &hcf->ring) != VLN_OK) {
        return VLN_CONF_ERROR;
    }

    return VLN_CONF_OK;
}
