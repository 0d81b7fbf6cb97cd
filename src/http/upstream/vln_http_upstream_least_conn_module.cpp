/*
 * `least_conn`: each request goes to the usable server with the fewest
 * active connections per unit of weight; servers that tie share the
 * load by smooth weighted round robin.  Backup servers take over when no
 * primary one is usable.
 */
#include "vln_http_upstream_balancer.h"


// Layers a balancer over the round robin one. The directive handler registers the group init,
// which builds the round robin peer lists and installs a per-request init, and that one swaps in
// its own get. The get scans the list under its write lock for the lowest ratio of conns to
// weight, settles ties by current_weight, and calls itself on the next list when no peer in the
// present one can be used. Request state is the plain round robin data.
static vln_int_t vln_http_upstream_init_least_conn(vln_conf_t *cf,
    vln_http_upstream_srv_conf_t *us);
static vln_int_t vln_http_upstream_init_least_conn_peer(vln_http_request_t *r,
    vln_http_upstream_srv_conf_t *us);
static char *vln_http_upstream_least_conn(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);


// The directive takes no argument and has no settings of its own, so both offsets are zero and the
// handler ignores cmd and conf.
static vln_command_t  vln_http_upstream_least_conn_commands[] = {

    { vln_string("least_conn"),
      VLN_HTTP_UPS_CONF|VLN_CONF_NOARGS,
      vln_http_upstream_least_conn,
      0,
      0,
      NULL },

    vln_null_command
};


static vln_http_module_t  vln_http_upstream_least_conn_module_ctx = {
    NULL,                                  /* preconfiguration */
    NULL,                                  /* postconfiguration */
    NULL,                                  /* create main configuration */
    NULL,                                  /* init main configuration */
    NULL,                                  /* create server configuration */
    NULL,                                  /* merge server configuration */
    NULL,                                  /* create location configuration */
    NULL                                   /* merge location configuration */
};


vln_module_t  vln_http_upstream_least_conn_module = {
    VLN_MODULE_V1,
    &vln_http_upstream_least_conn_module_ctx, /* module context */
    vln_http_upstream_least_conn_commands, /* module directives */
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


static vln_int_t
vln_http_upstream_init_least_conn(vln_conf_t *cf,
    vln_http_upstream_srv_conf_t *us)
{
    vln_log_debug(VLN_LOG_DEBUG_HTTP, cf->log, 0, "init least conn");

    if (vln_http_upstream_init_round_robin(cf, us) != VLN_OK) {
        return VLN_ERROR;
    }

    us->peer.init = vln_http_upstream_init_least_conn_peer;

    return VLN_OK;
}


static vln_int_t
vln_http_upstream_init_least_conn_peer(vln_http_request_t *r,
    vln_http_upstream_srv_conf_t *us)
{
    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "init least conn peer");

    if (vln_http_upstream_init_round_robin_peer(r, us) != VLN_OK) {
        return VLN_ERROR;
    }

    // Set after the round robin init, so that this get stands whatever that init stored. It casts
    // peer.data to the round robin data, which that same init has to provide.
    r->upstream->peer.get = vln_http_upstream_get_least_conn_peer;

    return VLN_OK;
}


/* conns per weight of a against b: -1 fewer, 0 alike, 1 more. */
static int
vln_http_upstream_least_conn_cmp(vln_http_upstream_rr_peer_t *a,
    vln_http_upstream_rr_peer_t *b)
{
    // With 3 conns at weight 2 against 2 conns at weight 1 the ratios are 1.5 and 2, so a comes
    // out lower and the result is -1.
    return vln_upstream_ratio_cmp(a->conns, (uint64_t) a->weight,
                                  b->conns, (uint64_t) b->weight);
}


vln_int_t
vln_http_upstream_get_least_conn_peer(vln_peer_connection_t *pc, void *data)
{
    int                                 cmp;
    int64_t                             total;
    vln_int_t                           rc;
    vln_uint_t                          i, p, many;
    vln_time_sec_t                      now;
    vln_http_upstream_rr_peer_t        *peer, *best;
    vln_http_upstream_rr_peers_t       *peers;
    vln_http_upstream_rr_peer_data_t   *rrp;

    rrp = (vln_http_upstream_rr_peer_data_t *) data;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, pc->log, 0,
                  "get least conn peer, try: %ui", pc->tries);

    if (rrp->peers->single) {
        return vln_http_upstream_get_round_robin_peer(pc, rrp);
    }

    // Cleared for each attempt, so that a connection left from an earlier one is not taken for the
    // new peer's.
    pc->cached = 0;
    pc->connection = NULL;

    now = vln_time();

    peers = rrp->peers;

    vln_http_upstream_rr_peers_wlock(peers);

    // Compared under the lock. On a mismatch the request gets VLN_BUSY at once, without trying the
    // next list; a null config skips the check.
    if (peers->config && rrp->config != *peers->config) {
        vln_http_upstream_rr_peers_unlock(peers);
        pc->name = peers->name;
        return VLN_BUSY;
    }

    // A match skips both scans and leaves every current_weight alone. Otherwise best is null,
    // which the scan below needs in order to accept its first candidate.
    best = vln_http_upstream_get_rr_peer_by_sid(rrp, pc->requested_sid, &p, 0);
    if (best) {
        goto found;
    }

    many = 0;
    p = 0;

    for (peer = peers->peer, i = 0; peer; peer = peer->next, i++) {

        if (vln_http_upstream_peer_tried(rrp, i)
            || !vln_http_upstream_peer_usable(peer, now))
        {
            continue;
        }

        if (best == NULL) {
            best = peer;
            p = i;
            continue;
        }

        cmp = vln_http_upstream_least_conn_cmp(peer, best);

        if (cmp < 0) {
            best = peer;
            p = i;
            // Ties seen so far were with a higher ratio and no longer matter: ratios 2, 2, 1 set
            // many at the second peer and clear it at the third.
            many = 0;

        } else if (cmp == 0) {
            many = 1;
        }
    }

    if (best == NULL) {
        vln_log_debug(VLN_LOG_DEBUG_HTTP, pc->log, 0,
                      "get least conn peer, no peer found");
        goto failed;
    }

    total = 0;

    if (many) {
        vln_log_debug(VLN_LOG_DEBUG_HTTP, pc->log, 0,
                      "get least conn peer, many");

        // Starting at best loses nothing, since the first scan keeps the earliest of equal peers.
        // Best may move inside this loop, but only to a peer of the same ratio, so the comparison
        // stays valid.
        for (peer = best, i = p; peer; peer = peer->next, i++) {

            if (vln_http_upstream_peer_tried(rrp, i)
                || vln_http_upstream_least_conn_cmp(peer, best) != 0
                || !vln_http_upstream_peer_usable(peer, now))
            {
                continue;
            }

            // Two idle peers A and B of weights 2 and 1, starting from 0, reach 2 and 1; A wins
            // and drops by the total of 3 to -1. The next tie gives 1 and 2, so B wins, and the
            // third gives 3 and 0, so A wins again.
            peer->current_weight += peer->effective_weight;
            total += peer->effective_weight;

            if (peer->effective_weight < peer->weight) {
                peer->effective_weight++;
            }

            if (peer->current_weight > best->current_weight) {
                best = peer;
                p = i;
            }
        }
    }

    // Without a tie total is 0 and this changes nothing.
    best->current_weight -= total;

found:

    vln_http_upstream_peer_commit(pc, rrp, best, p, now);

    vln_http_upstream_rr_peers_unlock(peers);

    return VLN_OK;

failed:

    if (peers->next) {

        vln_log_debug(VLN_LOG_DEBUG_HTTP, pc->log, 0,
                      "get least conn peer, backup servers");

        // Tried marks go by position in a list, so they are cleared on moving to the next one. The
        // nested call locks that list itself, hence the unlock before it.
        rrp->peers = peers->next;

        vln_http_upstream_peer_clear_tried(rrp);

        vln_http_upstream_rr_peers_unlock(peers);

        rc = vln_http_upstream_get_least_conn_peer(pc, rrp);

        if (rc != VLN_BUSY) {
            return rc;
        }

        // Taken again only to balance the unlock below, which the path without a next list shares.
        vln_http_upstream_rr_peers_wlock(peers);
    }

    vln_http_upstream_rr_peers_unlock(peers);

    // Replaces the name a nested call may have stored, so a failure is reported under the first
    // list's name.
    pc->name = peers->name;

    return VLN_BUSY;
}


static char *
vln_http_upstream_least_conn(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    (void) cmd;
    (void) conf;

    vln_http_upstream_set_balancer(cf, vln_http_upstream_init_least_conn,
                                   VLN_HTTP_UPSTREAM_BALANCER_FLAGS
                                   |VLN_HTTP_UPSTREAM_BACKUP);

    return VLN_CONF_OK;
}
