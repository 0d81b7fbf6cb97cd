/*
 * `hash KEY [consistent]`: the server chosen from a key computed per
 * request.  The plain variant maps the key onto the weighted peer list
 * and rehashes with a decimal prefix while the peer is unusable; the
 * consistent one places 160 points per unit of weight on a 32-bit ring,
 * so that adding or removing a server moves only the keys near its
 * points.  Round robin decides when hashing finds nothing.
 */
#include "vln_http_upstream_balancer.h"


// Picks an upstream peer from the hash of a key, in two variants that share one per-request
// structure. The directive handler compiles the key and names an init function, which sets up
// round robin at configuration time and then puts its own function into peer.init. For a request,
// that function evaluates the key and installs a getter, which can be called again for a retry and
// goes on from the saved hash and try count. The ring belongs to the server configuration; it is
// built there, or at a request when the peer list carries a config value that differs from the
// ring's.
typedef struct {
    vln_http_complex_value_t            key;
    vln_http_upstream_chash_ring_t      ring;
} vln_http_upstream_hash_srv_conf_t;


static vln_int_t vln_http_upstream_init_hash(vln_conf_t *cf,
    vln_http_upstream_srv_conf_t *us);
static vln_int_t vln_http_upstream_init_hash_peer(vln_http_request_t *r,
    vln_http_upstream_srv_conf_t *us);
static vln_int_t vln_http_upstream_init_chash(vln_conf_t *cf,
    vln_http_upstream_srv_conf_t *us);
static vln_int_t vln_http_upstream_init_chash_peer(vln_http_request_t *r,
    vln_http_upstream_srv_conf_t *us);
static void *vln_http_upstream_hash_create_conf(vln_conf_t *cf);
static char *vln_http_upstream_hash(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);


// One or two arguments are admitted, so the handler sees an nelts of 2 or 3 and can read value[1]
// without a test.
static vln_command_t  vln_http_upstream_hash_commands[] = {

    { vln_string("hash"),
      VLN_HTTP_UPS_CONF|VLN_CONF_TAKE12,
      vln_http_upstream_hash,
      VLN_HTTP_SRV_CONF_OFFSET,
      0,
      NULL },

    vln_null_command
};


// There is no merge function: key and ring belong to one server configuration and are not
// inherited.
static vln_http_module_t  vln_http_upstream_hash_module_ctx = {
    NULL,                                  /* preconfiguration */
    NULL,                                  /* postconfiguration */
    NULL,                                  /* create main configuration */
    NULL,                                  /* init main configuration */
    vln_http_upstream_hash_create_conf,    /* create server configuration */
    NULL,                                  /* merge server configuration */
    NULL,                                  /* create location configuration */
    NULL                                   /* merge location configuration */
};


vln_module_t  vln_http_upstream_hash_module = {
    VLN_MODULE_V1,
    &vln_http_upstream_hash_module_ctx,    /* module context */
    vln_http_upstream_hash_commands,       /* module directives */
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


// Round robin goes first because the getters work on its peer list, and peer.init is assigned
// after it so that the function set here is the one that remains.
static vln_int_t
vln_http_upstream_init_hash(vln_conf_t *cf, vln_http_upstream_srv_conf_t *us)
{
    if (vln_http_upstream_init_round_robin(cf, us) != VLN_OK) {
        return VLN_ERROR;
    }

    us->peer.init = vln_http_upstream_init_hash_peer;

    return VLN_OK;
}


// Prepares the plain variant for one request, and the consistent one builds on it. The memory is
// not zeroed, so the round robin init, the key evaluation and vln_http_upstream_hash_start
// together have to fill whatever the getters read.
static vln_int_t
vln_http_upstream_init_hash_peer(vln_http_request_t *r,
    vln_http_upstream_srv_conf_t *us)
{
    vln_http_upstream_hash_srv_conf_t   *hcf;
    vln_http_upstream_hash_peer_data_t  *hp;

    hp = (vln_http_upstream_hash_peer_data_t *)
             vln_palloc(r->pool, sizeof(vln_http_upstream_hash_peer_data_t));
    if (hp == NULL) {
        return VLN_ERROR;
    }

    // vln_http_upstream_init_chash_peer casts this pointer back to the whole structure, so rrp has
    // to stay its first member.
    r->upstream->peer.data = &hp->rrp;

    if (vln_http_upstream_init_round_robin_peer(r, us) != VLN_OK) {
        return VLN_ERROR;
    }

    // Assigned after the round robin init, so that this getter is the one left in place.
    r->upstream->peer.get = vln_http_upstream_get_hash_peer;

    hcf = (vln_http_upstream_hash_srv_conf_t *)
              us->srv_conf[vln_http_upstream_hash_module.ctx_index];

    // An empty result is no error. The getters leave such a request to round robin, as otherwise
    // all requests without a key would gather on one peer.
    if (vln_http_complex_value(r, &hcf->key, &hp->key) != VLN_OK) {
        return VLN_ERROR;
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "upstream hash key:\"%V\"", &hp->key);

    vln_http_upstream_hash_start(hp, &hcf->ring);

    return VLN_OK;
}


// Sets the search state to its beginning; key and rrp are filled separately. hash is a running sum
// for the plain variant, while vln_http_upstream_chash_start overwrites it with a position on the
// ring. Both getters use get_rr_peer as their way out.
void
vln_http_upstream_hash_start(vln_http_upstream_hash_peer_data_t *hp,
    vln_http_upstream_chash_ring_t *ring)
{
    hp->ring = ring;
    hp->tries = 0;
    hp->rehash = 0;
    hp->hash = 0;
    hp->get_rr_peer = vln_http_upstream_get_round_robin_peer;
}


// Adds up hash rounds and tests the peer each sum points at until one is untried and usable. hash,
// rehash and tries persist between calls, so a retry continues the sequence instead of repeating
// it. The list lock is held shared, and a peer's own lock only while that peer is tested and
// committed.
vln_int_t
vln_http_upstream_get_hash_peer(vln_peer_connection_t *pc, void *data)
{
    vln_uint_t                           p;
    vln_time_sec_t                       now;
    vln_http_upstream_rr_peer_t         *peer;
    vln_http_upstream_rr_peers_t        *peers;
    vln_http_upstream_hash_peer_data_t  *hp;

    hp = (vln_http_upstream_hash_peer_data_t *) data;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, pc->log, 0,
                  "get hash peer, try: %ui", pc->tries);

    now = vln_time();
    peers = hp->rrp.peers;

    vln_http_upstream_rr_peers_rlock(peers);

    // Hashing steps aside when its tries are spent, when there is no choice to make, when the key
    // is empty, or when the list has changed since the request began. A total weight of 0 must be
    // caught here because the modulo below divides by it. The list lock is released before
    // get_rr_peer is called.
    if (hp->tries > VLN_UPSTREAM_HASH_TRIES
        || peers->number < 2
        || peers->total_weight == 0
        || hp->key.len == 0
        || (peers->config && hp->rrp.config != *peers->config))
    {
        vln_http_upstream_rr_peers_unlock(peers);
        return hp->get_rr_peer(pc, &hp->rrp);
    }

    pc->cached = 0;
    pc->connection = NULL;

    // A peer asked for by its id takes precedence over the hash. It has to come back locked,
    // because the code at found unlocks it.
    peer = vln_http_upstream_get_rr_peer_by_sid(&hp->rrp, pc->requested_sid,
                                                &p, 1);
    if (peer) {
        goto found;
    }

    for ( ;; ) {

        // Each round is added to the sum, so a pick depends on the rounds before it. With a total
        // weight of 6, a sum of 20 gives offset 2 and a sum of 33 gives offset 3.
        hp->hash += vln_upstream_hash_round(&hp->key, hp->rehash);
        hp->rehash++;

        peer = vln_http_upstream_peer_at_weight(peers,
                                                hp->hash % peers->total_weight,
                                                &p);

        // p is the peer's index in the list. Whether it was tried concerns this request alone, so
        // the test comes before the peer is locked.
        if (!vln_http_upstream_peer_tried(&hp->rrp, p)) {

            vln_http_upstream_rr_peer_lock(peers, peer);

            vln_log_debug(VLN_LOG_DEBUG_HTTP, pc->log, 0,
                          "get hash peer, value:%uD, peer:%ui", hp->hash, p);

            // The loop is left with the peer still locked, which the commit and the unlock after
            // found rely on.
            if (vln_http_upstream_peer_usable(peer, now)) {
                break;
            }

            vln_http_upstream_rr_peer_unlock(peers, peer);
        }

        // Tried and unusable picks both count, which bounds the loop even when no peer can serve.
        if (++hp->tries > VLN_UPSTREAM_HASH_TRIES) {
            vln_http_upstream_rr_peers_unlock(peers);
            return hp->get_rr_peer(pc, &hp->rrp);
        }
    }

found:

    vln_http_upstream_peer_commit(pc, &hp->rrp, peer, p, now);

    vln_http_upstream_rr_peer_unlock(peers, peer);
    vln_http_upstream_rr_peers_unlock(peers);

    return VLN_OK;
}


// Replaces the points of ring by a set computed from peers. With a pool the memory goes with that
// pool; with NULL it comes from the heap and is freed by the next rebuild or by
// vln_http_upstream_chash_cleanup. The list must not change during the call, so
// vln_http_upstream_chash_start holds its read lock.
vln_int_t
vln_http_upstream_update_chash(vln_pool_t *pool,
    vln_http_upstream_chash_ring_t *ring, vln_http_upstream_rr_peers_t *peers,
    vln_log_t *log)
{
    size_t                             size;
    vln_http_upstream_rr_peer_t       *peer;
    vln_upstream_chash_points_t       *points;

    // Only heap points may be freed. Clearing the pointer avoids a dangling one if a step below
    // fails, and lets vln_http_upstream_chash_start see that the ring is missing.
    if (ring->heap && ring->points) {
        vln_free(ring->points);
        ring->points = NULL;
    }

    // The size follows from total_weight, while the loop below adds points by each peer's weight,
    // so total_weight has to cover the sum of those weights. Weights 3 and 1 need room for 4 times
    // 160, or 640, points.
    if (vln_upstream_chash_size(peers->total_weight, &size) != VLN_OK) {
        vln_log_error(VLN_LOG_EMERG, log, 0,
                      "too many hash points for upstream \"%V\"",
                      peers->name);
        return VLN_ERROR;
    }

    if (pool) {
        points = (vln_upstream_chash_points_t *) vln_palloc(pool, size);
        ring->heap = 0;

    } else {
        points = (vln_upstream_chash_points_t *) vln_alloc(size, log);
        ring->heap = 1;
    }

    if (points == NULL) {
        return VLN_ERROR;
    }

    // The block is not cleared, and the count has to start from zero before points are added.
    points->number = 0;

    for (peer = peers->peer; peer; peer = peer->next) {
        vln_upstream_chash_add(points, &peer->server, (vln_uint_t) peer->weight);
    }

    // The points are added peer by peer, and the lookup by hash needs them in order, so they are
    // sorted before the ring gets them.
    vln_upstream_chash_sort(points);

    ring->points = points;

    return VLN_OK;
}


static vln_int_t
vln_http_upstream_init_chash(vln_conf_t *cf, vln_http_upstream_srv_conf_t *us)
{
    vln_http_upstream_hash_srv_conf_t  *hcf;

    if (vln_http_upstream_init_round_robin(cf, us) != VLN_OK) {
        return VLN_ERROR;
    }

    us->peer.init = vln_http_upstream_init_chash_peer;

    // With a shared zone no ring is built here. vln_http_upstream_chash_start builds one on the
    // heap when it finds points still NULL.
    if (us->shm_zone) {
        return VLN_OK;
    }

    hcf = (vln_http_upstream_hash_srv_conf_t *)
              us->srv_conf[vln_http_upstream_hash_module.ctx_index];

    if (vln_http_upstream_update_chash(cf->pool, &hcf->ring,
                                       (vln_http_upstream_rr_peers_t *)
                                           us->peer.data,
                                       cf->log)
        != VLN_OK)
    {
        return VLN_ERROR;
    }

    return VLN_OK;
}


// The plain init has to run first, since it stores the key and the ring pointer that
// vln_http_upstream_chash_start reads. Its getter is then replaced by the consistent one.
static vln_int_t
vln_http_upstream_init_chash_peer(vln_http_request_t *r,
    vln_http_upstream_srv_conf_t *us)
{
    if (vln_http_upstream_init_hash_peer(r, us) != VLN_OK) {
        return VLN_ERROR;
    }

    r->upstream->peer.get = vln_http_upstream_get_chash_peer;

    return vln_http_upstream_chash_start(
               (vln_http_upstream_hash_peer_data_t *) r->upstream->peer.data,
               r->connection->log);
}


// Turns the key into a starting position on the ring, after renewing the ring if needed. The ring
// outlives the request, so one rebuild serves later requests until the config value changes again.
vln_int_t
vln_http_upstream_chash_start(vln_http_upstream_hash_peer_data_t *hp,
    vln_log_t *log)
{
    uint32_t                         hash;
    vln_http_upstream_rr_peers_t    *peers;
    vln_http_upstream_chash_ring_t  *ring;

    ring = hp->ring;

    hash = vln_crc32_long(hp->key.data, hp->key.len);

    peers = hp->rrp.peers;

    vln_http_upstream_rr_peers_rlock(peers);

    // Without a config value the list is not watched for changes, and the ring built by
    // vln_http_upstream_init_chash is used as it is.
    if (peers->config && (ring->points == NULL || ring->config != *peers->config))
    {
        if (vln_http_upstream_update_chash(NULL, ring, peers, log) != VLN_OK) {
            vln_http_upstream_rr_peers_unlock(peers);
            return VLN_ERROR;
        }

        // Recorded only after success, so a failed rebuild is attempted again by the next request.
        ring->config = *peers->config;
    }

    // From here on hp->hash is an index into the points and no longer a hash value. An empty ring
    // gives 0 instead of a search; the getter tests for that ring itself.
    hp->hash = ring->points->number
               ? (uint32_t) vln_upstream_chash_find(ring->points, hash) : 0;

    vln_http_upstream_rr_peers_unlock(peers);

    return VLN_OK;
}


// Takes the server name at the current point and chooses among the peers bearing it by smooth
// weighted round robin, since one name can belong to several peers. If none of them can serve, it
// moves on to the next point. The write lock covers the whole search because the peers' weights
// are changed here without their own locks.
vln_int_t
vln_http_upstream_get_chash_peer(vln_peer_connection_t *pc, void *data)
{
    int64_t                              total;
    vln_str_t                           *server;
    vln_uint_t                           i, best_i;
    vln_time_sec_t                       now;
    vln_http_upstream_rr_peer_t         *peer, *best;
    vln_http_upstream_rr_peers_t        *peers;
    vln_upstream_chash_points_t         *points;
    vln_http_upstream_hash_peer_data_t  *hp;

    hp = (vln_http_upstream_hash_peer_data_t *) data;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, pc->log, 0,
                  "get consistent hash peer, try: %ui", pc->tries);

    now = vln_time();
    peers = hp->rrp.peers;

    vln_http_upstream_rr_peers_wlock(peers);

    // A single peer is handled before the ring is looked at, so it does not depend on there being
    // any points.
    if (hp->tries > VLN_UPSTREAM_HASH_TRIES || peers->single
        || hp->key.len == 0)
    {
        vln_http_upstream_rr_peers_unlock(peers);
        return hp->get_rr_peer(pc, &hp->rrp);
    }

    pc->cached = 0;
    pc->connection = NULL;

    points = hp->ring->points;

    // Without points there is nothing to index, and after a change of the list the saved state no
    // longer belongs to it. pc->name is set to the upstream's name because no peer was chosen.
    if (peers->number == 0 || points == NULL || points->number == 0
        || (peers->config && hp->rrp.config != *peers->config))
    {
        pc->name = peers->name;
        vln_http_upstream_rr_peers_unlock(peers);
        return VLN_BUSY;
    }

    best = vln_http_upstream_get_rr_peer_by_sid(&hp->rrp, pc->requested_sid,
                                                &best_i, 0);
    if (best) {
        goto found;
    }

    for ( ;; ) {
        // The modulo wraps the search around the end of the ring: with 640 points, index 640 is
        // point 0 again. It also keeps an index taken from an earlier ring within range.
        server = points->point[hp->hash % points->number].server;

        vln_log_debug(VLN_LOG_DEBUG_HTTP, pc->log, 0,
                      "consistent hash peer:%uD, server:\"%V\"",
                      hp->hash, server);

        best = NULL;
        best_i = 0;
        total = 0;

        for (peer = peers->peer, i = 0; peer; peer = peer->next, i++) {

            if (vln_http_upstream_peer_tried(&hp->rrp, i)
                || !vln_http_upstream_peer_usable(peer, now)
                || peer->server.len != server->len
                || vln_strncmp(peer->server.data, server->data, server->len)
                   != 0)
            {
                continue;
            }

            // Each candidate gains its weight and the winner pays back the total. With weights 2
            // and 1 starting from 0, the values become 2 and 1, the first wins and drops to -1;
            // next they are 1 and 2 and the second wins; then 3 and 0, and the first wins again,
            // which leaves both at 0.
            peer->current_weight += peer->effective_weight;
            total += peer->effective_weight;

            // A weight that was lowered climbs back by one each time the peer is considered, up to
            // its configured value.
            if (peer->effective_weight < peer->weight) {
                peer->effective_weight++;
            }

            if (best == NULL || peer->current_weight > best->current_weight) {
                best = peer;
                best_i = i;
            }
        }

        if (best) {
            best->current_weight -= total;
            break;
        }

        // The next point may carry the same server name again, and that still uses up one try.
        hp->hash++;

        if (++hp->tries > VLN_UPSTREAM_HASH_TRIES) {
            vln_http_upstream_rr_peers_unlock(peers);
            return hp->get_rr_peer(pc, &hp->rrp);
        }
    }

found:

    vln_http_upstream_peer_commit(pc, &hp->rrp, best, best_i, now);

    vln_http_upstream_rr_peers_unlock(peers);

    return VLN_OK;
}


// The zeroed memory matters: heap 0 and points NULL tell the rebuild and the cleanup that there is
// nothing to free.
static void *
vln_http_upstream_hash_create_conf(vln_conf_t *cf)
{
    vln_http_upstream_hash_srv_conf_t  *conf;

    conf = (vln_http_upstream_hash_srv_conf_t *)
               vln_pcalloc(cf->pool, sizeof(vln_http_upstream_hash_srv_conf_t));
    if (conf == NULL) {
        return NULL;
    }

    return conf;
}


/* A heap ring goes with the configuration that made it. */
static void
vln_http_upstream_chash_cleanup(void *data)
{
    vln_http_upstream_chash_ring_t  *ring;

    ring = (vln_http_upstream_chash_ring_t *) data;

    if (ring->heap && ring->points) {
        vln_free(ring->points);
        ring->points = NULL;
    }
}


// Ties the ring to the life of cf->pool. The handler gets the ring and not its points, so it frees
// whatever set is current at that time; the ring itself must still exist when the pool is
// destroyed.
vln_int_t
vln_http_upstream_chash_cleanup_add(vln_conf_t *cf,
    vln_http_upstream_chash_ring_t *ring)
{
    vln_pool_cleanup_t  *cln;

    cln = vln_pool_cleanup_add(cf->pool, 0);
    if (cln == NULL) {
        return VLN_ERROR;
    }

    cln->handler = vln_http_upstream_chash_cleanup;
    cln->data = ring;

    return VLN_OK;
}


// Compiles the key straight into the server configuration and lets the argument count choose the
// variant: a key alone gives nelts 2 and vln_http_upstream_init_hash, a key with consistent gives
// 3 and vln_http_upstream_init_chash.
static char *
vln_http_upstream_hash(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_str_t                          *value;
    vln_http_upstream_hash_srv_conf_t  *hcf;
    vln_http_compile_complex_value_t    ccv;

    (void) cmd;

    hcf = (vln_http_upstream_hash_srv_conf_t *) conf;
    value = (vln_str_t *) cf->args->elts;

    vln_memzero(&ccv, sizeof(vln_http_compile_complex_value_t));

    ccv.cf = cf;
    ccv.value = &value[1];
    ccv.complex_value = &hcf->key;

    if (vln_http_compile_complex_value(&ccv) != VLN_OK) {
        return VLN_CONF_ERROR;
    }

    if (cf->args->nelts == 3
        && vln_strcmp(value[2].data, "consistent") != 0)
    {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "invalid parameter \"%V\"", &value[2]);
        return VLN_CONF_ERROR;
    }

    vln_http_upstream_set_balancer(cf,
                                   cf->args->nelts == 3
                                   ? vln_http_upstream_init_chash
                                   : vln_http_upstream_init_hash,
                                   VLN_HTTP_UPSTREAM_BALANCER_FLAGS);

    // Registered for both variants. The plain one leaves the ring empty, and the handler then does
    // nothing.
    if (vln_http_upstream_chash_cleanup_add(cf, &hcf->ring) != VLN_OK) {
        return VLN_CONF_ERROR;
    }

    return VLN_CONF_OK;
}
