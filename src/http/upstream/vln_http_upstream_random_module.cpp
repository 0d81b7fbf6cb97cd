/*
 * `random [two [least_conn]]`: a server drawn at random with a chance
 * proportional to its weight; with two, the better of two different
 * usable draws by connections per weight.  Round robin decides when
 * drawing finds nothing.
 */
#include "vln_http_upstream_balancer.h"


// Draws servers by weight over running totals kept beside the directive's settings. Without a
// shared zone the totals are built from the pool when the group is set up; with a group that has a
// generation number, vln_http_upstream_random_start rebuilds them on the heap when that number has
// moved. The request's record embeds round robin's record, so a fallback goes on from the same
// tried marks. Draws are made only while request, totals and group agree on the generation.
typedef vln_upstream_random_range_t  vln_http_upstream_random_range_t;


static vln_int_t vln_http_upstream_init_random(vln_conf_t *cf,
    vln_http_upstream_srv_conf_t *us);
static vln_int_t vln_http_upstream_init_random_peer(vln_http_request_t *r,
    vln_http_upstream_srv_conf_t *us);
static void *vln_http_upstream_random_create_conf(vln_conf_t *cf);
static char *vln_http_upstream_random(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);


static vln_command_t  vln_http_upstream_random_commands[] = {

    { vln_string("random"),
      VLN_HTTP_UPS_CONF|VLN_CONF_NOARGS|VLN_CONF_TAKE12,
      vln_http_upstream_random,
      VLN_HTTP_SRV_CONF_OFFSET,
      0,
      NULL },

    vln_null_command
};


static vln_http_module_t  vln_http_upstream_random_module_ctx = {
    NULL,                                  /* preconfiguration */
    NULL,                                  /* postconfiguration */
    NULL,                                  /* create main configuration */
    NULL,                                  /* init main configuration */
    vln_http_upstream_random_create_conf,  /* create server configuration */
    NULL,                                  /* merge server configuration */
    NULL,                                  /* create location configuration */
    NULL                                   /* merge location configuration */
};


vln_module_t  vln_http_upstream_random_module = {
    VLN_MODULE_V1,
    &vln_http_upstream_random_module_ctx,  /* module context */
    vln_http_upstream_random_commands,     /* module directives */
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


// Rebuilds the running totals, from pool when one is given and from the heap otherwise. Weights 5,
// 1 and 2 give the starts 0, 5 and 6, so a point of 5 belongs to the second peer. The caller must
// keep a changeable list locked.
vln_int_t
vln_http_upstream_update_random(vln_pool_t *pool,
    vln_http_upstream_random_srv_conf_t *rcf,
    vln_http_upstream_rr_peers_t *peers, vln_log_t *log)
{
    size_t                             size;
    uint64_t                           total;
    vln_uint_t                         i;
    vln_http_upstream_rr_peer_t       *peer;
    vln_http_upstream_random_range_t  *ranges;

    // This has to look at the old heap flag before it is set anew. Clearing the pointer means that
    // a failed allocation below leaves no ranges, which vln_http_upstream_random_drawable answers
    // with round robin.
    if (rcf->heap && rcf->ranges) {
        vln_free(rcf->ranges);
        rcf->ranges = NULL;
    }

    size = (peers->number ? peers->number : 1)
           * sizeof(vln_http_upstream_random_range_t);

    if (pool) {
        ranges = (vln_http_upstream_random_range_t *) vln_palloc(pool, size);
        rcf->heap = 0;

    } else {
        ranges = (vln_http_upstream_random_range_t *) vln_alloc(size, log);
        rcf->heap = 1;
    }

    if (ranges == NULL) {
        return VLN_ERROR;
    }

    total = 0;

    // The array is sized from peers->number, so that has to equal the length of the list walked
    // here.
    for (peer = peers->peer, i = 0; peer; peer = peer->next, i++) {
        ranges[i].peer = peer;
        ranges[i].range = total;
        total += (uint64_t) peer->weight;
    }

    rcf->ranges = ranges;

    return VLN_OK;
}


static vln_int_t
vln_http_upstream_init_random(vln_conf_t *cf, vln_http_upstream_srv_conf_t *us)
{
    vln_http_upstream_random_srv_conf_t  *rcf;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, cf->log, 0, "init random");

    if (vln_http_upstream_init_round_robin(cf, us) != VLN_OK) {
        return VLN_ERROR;
    }

    us->peer.init = vln_http_upstream_init_random_peer;

    // With a zone the ranges are left to vln_http_upstream_random_start, which builds them when a
    // request first needs them.
    if (us->shm_zone) {
        return VLN_OK;
    }

    rcf = (vln_http_upstream_random_srv_conf_t *)
              us->srv_conf[vln_http_upstream_random_module.ctx_index];

    return vln_http_upstream_update_random(cf->pool, rcf,
                                           (vln_http_upstream_rr_peers_t *)
                                               us->peer.data,
                                           cf->log);
}


static vln_int_t
vln_http_upstream_init_random_peer(vln_http_request_t *r,
    vln_http_upstream_srv_conf_t *us)
{
    vln_event_get_peer_pt                  get;
    vln_http_upstream_random_srv_conf_t   *rcf;
    vln_http_upstream_random_peer_data_t  *rp;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "init random peer");

    rcf = (vln_http_upstream_random_srv_conf_t *)
              us->srv_conf[vln_http_upstream_random_module.ctx_index];

    rp = (vln_http_upstream_random_peer_data_t *)
             vln_palloc(r->pool, sizeof(vln_http_upstream_random_peer_data_t));
    if (rp == NULL) {
        return VLN_ERROR;
    }

    // Round robin's initialiser fills the record it finds here, so it works inside rp. The get
    // functions cast the same pointer back to the whole record, so rrp must stay its first member.
    r->upstream->peer.data = &rp->rrp;

    if (vln_http_upstream_init_round_robin_peer(r, us) != VLN_OK) {
        return VLN_ERROR;
    }

    get = vln_http_upstream_random_start(rp, rcf, r->connection->log);
    if (get == NULL) {
        return VLN_ERROR;
    }

    r->upstream->peer.get = get;

    return VLN_OK;
}


// Picks the request's get function, or returns NULL when the ranges could not be rebuilt. The
// generation is recorded after a successful rebuild, so a failed one is tried again by the next
// request. The read lock keeps the list still while it is walked.
vln_event_get_peer_pt
vln_http_upstream_random_start(vln_http_upstream_random_peer_data_t *rp,
    vln_http_upstream_random_srv_conf_t *rcf, vln_log_t *log)
{
    vln_http_upstream_rr_peers_t  *peers;

    rp->conf = rcf;
    rp->tries = 0;

    peers = rp->rrp.peers;

    if (peers->config) {
        vln_http_upstream_rr_peers_rlock(peers);

        if (rcf->ranges == NULL || rcf->config != *peers->config) {
            if (vln_http_upstream_update_random(NULL, rcf, peers, log)
                != VLN_OK)
            {
                vln_http_upstream_rr_peers_unlock(peers);
                return NULL;
            }

            rcf->config = *peers->config;
        }

        vln_http_upstream_rr_peers_unlock(peers);
    }

    return rcf->two ? vln_http_upstream_get_random2_peer
                    : vln_http_upstream_get_random_peer;
}


/* One weighted draw over the request's list: the peer and its index. */
static vln_http_upstream_rr_peer_t *
vln_http_upstream_peek_random_peer(vln_http_upstream_rr_peers_t *peers,
    vln_http_upstream_random_range_t *ranges, vln_uint_t *index)
{
    vln_uint_t  i;

    // Chance follows weight: with 5, 1 and 2 the point is drawn from a total of 8, so the first
    // peer wins about five times in eight. The index is the peer's place in the list, the form in
    // which tried marks are looked up.
    i = vln_upstream_random_bisect(ranges, peers->number,
                                   vln_upstream_random_point(
                                       peers->total_weight));
    *index = i;

    return (vln_http_upstream_rr_peer_t *) ranges[i].peer;
}


/* Whether the list can be drawn from: several peers and ranges of the
 * generation the request started with. */
static vln_uint_t
vln_http_upstream_random_drawable(vln_http_upstream_random_peer_data_t *rp)
{
    vln_http_upstream_rr_peers_t  *peers;

    peers = rp->rrp.peers;

    // After a change of generation the tried marks and the peer pointers in ranges may describe an
    // older list, so both recorded numbers are compared. The weight test keeps a zero total out of
    // the draw.
    return rp->tries <= VLN_UPSTREAM_HASH_TRIES
           && peers->number >= 2
           && peers->total_weight > 0
           && rp->conf->ranges
           && !(peers->config
                && (rp->rrp.config != *peers->config
                    || rp->conf->config != *peers->config));
}


vln_int_t
vln_http_upstream_get_random_peer(vln_peer_connection_t *pc, void *data)
{
    vln_uint_t                             i;
    vln_time_sec_t                         now;
    vln_http_upstream_rr_peer_t           *peer;
    vln_http_upstream_rr_peers_t          *peers;
    vln_http_upstream_random_peer_data_t  *rp;

    rp = (vln_http_upstream_random_peer_data_t *) data;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, pc->log, 0,
                  "get random peer, try: %ui", pc->tries);

    peers = rp->rrp.peers;

    vln_http_upstream_rr_peers_rlock(peers);

    // Round robin does its own locking, so the lock is dropped before it is called, here and
    // below.
    if (!vln_http_upstream_random_drawable(rp)) {
        vln_http_upstream_rr_peers_unlock(peers);
        return vln_http_upstream_get_round_robin_peer(pc, &rp->rrp);
    }

    pc->cached = 0;
    pc->connection = NULL;

    now = vln_time();

    // A server asked for by session id goes ahead of any draw. The last argument is 1 because the
    // peer must come back locked: the code at found unlocks it.
    peer = vln_http_upstream_get_rr_peer_by_sid(&rp->rrp, pc->requested_sid,
                                                &i, 1);
    if (peer) {
        goto found;
    }

    for ( ;; ) {

        peer = vln_http_upstream_peek_random_peer(peers, rp->conf->ranges, &i);

        if (!vln_http_upstream_peer_tried(&rp->rrp, i)) {

            // On a usable peer the loop is left with this lock held, so the peer's state can't
            // change between the test and the commit.
            vln_http_upstream_rr_peer_lock(peers, peer);

            if (vln_http_upstream_peer_usable(peer, now)) {
                break;
            }

            vln_http_upstream_rr_peer_unlock(peers, peer);
        }

        // tries lives in the request's record, so repeated calls share one budget of failed draws.
        if (++rp->tries > VLN_UPSTREAM_HASH_TRIES) {
            vln_http_upstream_rr_peers_unlock(peers);
            return vln_http_upstream_get_round_robin_peer(pc, &rp->rrp);
        }
    }

found:

    vln_http_upstream_peer_commit(pc, &rp->rrp, peer, i, now);

    vln_http_upstream_rr_peer_unlock(peers, peer);
    vln_http_upstream_rr_peers_unlock(peers);

    return VLN_OK;
}


vln_int_t
vln_http_upstream_get_random2_peer(vln_peer_connection_t *pc, void *data)
{
    vln_uint_t                             i, pi;
    vln_time_sec_t                         now;
    vln_http_upstream_rr_peer_t           *peer, *prev;
    vln_http_upstream_rr_peers_t          *peers;
    vln_http_upstream_random_peer_data_t  *rp;

    rp = (vln_http_upstream_random_peer_data_t *) data;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, pc->log, 0,
                  "get random2 peer, try: %ui", pc->tries);

    peers = rp->rrp.peers;

    // The write lock covers the comparison of two peers' counters, so no single peer is locked and
    // the session lookup below gets 0.
    vln_http_upstream_rr_peers_wlock(peers);

    if (!vln_http_upstream_random_drawable(rp)) {
        vln_http_upstream_rr_peers_unlock(peers);
        return vln_http_upstream_get_round_robin_peer(pc, &rp->rrp);
    }

    pc->cached = 0;
    pc->connection = NULL;

    now = vln_time();

    peer = vln_http_upstream_get_rr_peer_by_sid(&rp->rrp, pc->requested_sid,
                                                &i, 0);
    if (peer) {
        goto found;
    }

    prev = NULL;
    pi = 0;

    for ( ;; ) {

        peer = vln_http_upstream_peek_random_peer(peers, rp->conf->ranges, &i);

        // The first usable draw is put aside in prev and a different second one ends the loop. If
        // the budget runs out with prev alone, that draw is dropped and round robin decides.
        if (peer != prev
            && !vln_http_upstream_peer_tried(&rp->rrp, i)
            && vln_http_upstream_peer_usable(peer, now))
        {
            if (prev) {
                break;
            }

            prev = peer;
            pi = i;
        }

        if (++rp->tries > VLN_UPSTREAM_HASH_TRIES) {
            vln_http_upstream_rr_peers_unlock(peers);
            return vln_http_upstream_get_round_robin_peer(pc, &rp->rrp);
        }
    }

    // Connections are weighed, not just counted: 3 at weight 1 lose to 4 at weight 2, since 3 is
    // more than 2. On a tie the later draw stays. i must follow peer, as the commit takes both.
    if (vln_upstream_ratio_cmp(prev->conns, (uint64_t) prev->weight,
                               peer->conns, (uint64_t) peer->weight)
        < 0)
    {
        peer = prev;
        i = pi;
    }

found:

    vln_http_upstream_peer_commit(pc, &rp->rrp, peer, i, now);

    vln_http_upstream_rr_peers_unlock(peers);

    return VLN_OK;
}


static void *
vln_http_upstream_random_create_conf(vln_conf_t *cf)
{
    return vln_pcalloc(cf->pool, sizeof(vln_http_upstream_random_srv_conf_t));
}


/* Heap ranges go with the configuration that made them. */
static void
vln_http_upstream_random_cleanup(void *data)
{
    vln_http_upstream_random_srv_conf_t  *rcf;

    rcf = (vln_http_upstream_random_srv_conf_t *) data;

    // Ranges from the pool are left alone, since they go with the pool itself.
    if (rcf->heap && rcf->ranges) {
        vln_free(rcf->ranges);
        rcf->ranges = NULL;
    }
}


char *
vln_http_upstream_random_parse(vln_conf_t *cf,
    vln_http_upstream_random_srv_conf_t *rcf)
{
    vln_str_t           *value;
    vln_pool_cleanup_t  *cln;

    value = (vln_str_t *) cf->args->elts;

    if (cf->args->nelts > 1) {
        if (vln_strcmp(value[1].data, "two") != 0) {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                               "invalid parameter \"%V\"", &value[1]);
            return VLN_CONF_ERROR;
        }

        rcf->two = 1;

        // `least_conn` is accepted but sets nothing, because `two` already compares by
        // connections.
        if (cf->args->nelts > 2
            && vln_strcmp(value[2].data, "least_conn") != 0)
        {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                               "invalid parameter \"%V\"", &value[2]);
            return VLN_CONF_ERROR;
        }
    }

    // Registered with or without a zone, because heap ranges appear later, at request time; the
    // handler looks for them when the pool is destroyed.
    cln = vln_pool_cleanup_add(cf->pool, 0);
    if (cln == NULL) {
        return VLN_CONF_ERROR;
    }

    cln->handler = vln_http_upstream_random_cleanup;
    cln->data = rcf;

    return VLN_CONF_OK;
}


static char *
vln_http_upstream_random(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    char  *rv;

    (void) cmd;

    rv = vln_http_upstream_random_parse(cf,
             (vln_http_upstream_random_srv_conf_t *) conf);
    if (rv != VLN_CONF_OK) {
        return rv;
    }

    // Done last, so a line with a bad parameter does not change the group's balancer.
    vln_http_upstream_set_balancer(cf, vln_http_upstream_init_random,
                                   VLN_HTTP_UPSTREAM_BALANCER_FLAGS);

    return VLN_CONF_OK;
}
