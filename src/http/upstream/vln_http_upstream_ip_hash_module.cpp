/*
 * `ip_hash`: the server chosen from the client's address, so that a
 * client keeps reaching the same server while it is usable.  IPv4
 * clients hash their first three bytes (a /24 goes together), IPv6
 * clients all sixteen, other families alike.  Round robin decides when
 * hashing finds nothing.
 */
#include "vln_http_upstream_balancer.h"


// Plugs address hashing into the group's balancer through a chain of hooks: the directive sets the
// group's init hook, that one sets the per-request init hook, and that one sets the get hook run
// for a connection attempt. Round robin's own setup runs first at both init levels, so its peer
// list and tried marks are shared and only the choice of a peer differs. The request's record
// carries the running hash and the count of lost rounds from one attempt to the next, so a retry
// goes on along the sequence. Peers are read under the list's read lock, and a hashed peer is
// checked and taken under its own lock.
typedef struct {
    vln_http_upstream_rr_peer_data_t    rrp;  /* first: round robin's */
    // The result of the last round that led to a peer; the next attempt hashes on from it.
    vln_uint_t                          hash;
    u_char                              addrlen;
    // Points into the client connection's sockaddr or at the static bytes, so nothing is copied or
    // freed; addrlen says how many bytes count.
    u_char                             *addr;
    // Lost rounds over the whole request, not per attempt, as get never resets it.
    u_char                              tries;
    vln_event_get_peer_pt               get_rr_peer;
} vln_http_upstream_ip_hash_peer_data_t;


static vln_int_t vln_http_upstream_init_ip_hash(vln_conf_t *cf,
    vln_http_upstream_srv_conf_t *us);
static vln_int_t vln_http_upstream_init_ip_hash_peer(vln_http_request_t *r,
    vln_http_upstream_srv_conf_t *us);
static vln_int_t vln_http_upstream_get_ip_hash_peer(vln_peer_connection_t *pc,
    void *data);
static char *vln_http_upstream_ip_hash(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);


static vln_command_t  vln_http_upstream_ip_hash_commands[] = {

    { vln_string("ip_hash"),
      VLN_HTTP_UPS_CONF|VLN_CONF_NOARGS,
      vln_http_upstream_ip_hash,
      0,
      0,
      NULL },

    vln_null_command
};


static vln_http_module_t  vln_http_upstream_ip_hash_module_ctx = {
    NULL,                                  /* preconfiguration */
    NULL,                                  /* postconfiguration */
    NULL,                                  /* create main configuration */
    NULL,                                  /* init main configuration */
    NULL,                                  /* create server configuration */
    NULL,                                  /* merge server configuration */
    NULL,                                  /* create location configuration */
    NULL                                   /* merge location configuration */
};


vln_module_t  vln_http_upstream_ip_hash_module = {
    VLN_MODULE_V1,
    &vln_http_upstream_ip_hash_module_ctx, /* module context */
    vln_http_upstream_ip_hash_commands,    /* module directives */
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


static u_char  vln_http_upstream_ip_hash_pseudo_addr[3];


static vln_int_t
vln_http_upstream_init_ip_hash(vln_conf_t *cf, vln_http_upstream_srv_conf_t *us)
{
    if (vln_http_upstream_init_round_robin(cf, us) != VLN_OK) {
        return VLN_ERROR;
    }

    // Set after round robin's init so that this hook is the one that stays.
    us->peer.init = vln_http_upstream_init_ip_hash_peer;

    return VLN_OK;
}


static vln_int_t
vln_http_upstream_init_ip_hash_peer(vln_http_request_t *r,
    vln_http_upstream_srv_conf_t *us)
{
    struct sockaddr                        *sa;
    vln_http_upstream_ip_hash_peer_data_t  *iphp;

    iphp = (vln_http_upstream_ip_hash_peer_data_t *)
               vln_palloc(r->pool,
                          sizeof(vln_http_upstream_ip_hash_peer_data_t));
    if (iphp == NULL) {
        return VLN_ERROR;
    }

    // Must come before round robin's init, which fills the record it finds here; get later reads
    // rrp.peers from it. As rrp is the first member, the same pointer serves as the whole record.
    r->upstream->peer.data = &iphp->rrp;

    if (vln_http_upstream_init_round_robin_peer(r, us) != VLN_OK) {
        return VLN_ERROR;
    }

    // Replaces the get hook alone; the other hooks stay as round robin's init left them.
    r->upstream->peer.get = vln_http_upstream_get_ip_hash_peer;

    sa = r->connection->sockaddr;

    switch (sa->sa_family) {

    case AF_INET:
        iphp->addr = (u_char *) &((struct sockaddr_in *) sa)->sin_addr.s_addr;
        iphp->addrlen = 3;
        break;

    case AF_INET6:
        iphp->addr = (u_char *) &((struct sockaddr_in6 *) sa)->sin6_addr;
        iphp->addrlen = 16;
        break;

    default:
        iphp->addr = vln_http_upstream_ip_hash_pseudo_addr;
        iphp->addrlen = 3;
    }

    // A fixed start makes the sequence depend on the address alone, which is what brings a client
    // back to the same server.
    iphp->hash = 89;
    iphp->tries = 0;
    iphp->get_rr_peer = vln_http_upstream_get_round_robin_peer;

    return VLN_OK;
}


static vln_int_t
vln_http_upstream_get_ip_hash_peer(vln_peer_connection_t *pc, void *data)
{
    vln_uint_t                              hash, p;
    vln_time_sec_t                          now;
    vln_http_upstream_rr_peer_t            *peer;
    vln_http_upstream_rr_peers_t           *peers;
    vln_http_upstream_ip_hash_peer_data_t  *iphp;

    iphp = (vln_http_upstream_ip_hash_peer_data_t *) data;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, pc->log, 0,
                  "get ip hash peer, try: %ui", pc->tries);

    peers = iphp->rrp.peers;

    vln_http_upstream_rr_peers_rlock(peers);

    // Cases where hashing cannot help: the rounds are used up, there is no choice between peers,
    // the weights sum to zero (the modulo below would divide by zero), or the peers' config number
    // has moved on since this request's record was made. The list lock is released before round
    // robin takes over.
    if (iphp->tries > VLN_UPSTREAM_HASH_TRIES
        || peers->number < 2
        || peers->total_weight == 0
        || (peers->config && iphp->rrp.config != *peers->config))
    {
        vln_http_upstream_rr_peers_unlock(peers);
        return iphp->get_rr_peer(pc, &iphp->rrp);
    }

    pc->cached = 0;
    pc->connection = NULL;

    now = vln_time();

    hash = iphp->hash;

    // A peer asked for by session id goes before the hash, which then stays as it was.
    peer = vln_http_upstream_get_rr_peer_by_sid(&iphp->rrp, pc->requested_sid,
                                                &p, 1);
    if (peer) {
        goto found;
    }

    for ( ;; ) {

        // Each round feeds the previous hash back in, so the same address gives a new value. The
        // remainder picks a point from 0 to total_weight - 1: a hash of 5003 with a total weight
        // of 5 gives 3.
        hash = vln_upstream_ip_hash_round(hash, iphp->addr, iphp->addrlen);

        peer = vln_http_upstream_peer_at_weight(peers,
                                                hash % peers->total_weight,
                                                &p);

        if (!vln_http_upstream_peer_tried(&iphp->rrp, p)) {

            vln_log_debug(VLN_LOG_DEBUG_HTTP, pc->log, 0,
                          "get ip hash peer, hash: %ui", p);

            // The lock is held from the usability check through the commit, so that the state
            // checked is the state taken. The break leaves it locked for the unlock after found.
            vln_http_upstream_rr_peer_lock(peers, peer);

            if (vln_http_upstream_peer_usable(peer, now)) {
                break;
            }

            vln_http_upstream_rr_peer_unlock(peers, peer);
        }

        // Both tried and unusable peers cost a round. If the limit were 20, the 21st lost round
        // would fall back, and later attempts of the request would go straight to round robin
        // through the check at the top.
        if (++iphp->tries > VLN_UPSTREAM_HASH_TRIES) {
            vln_http_upstream_rr_peers_unlock(peers);
            return iphp->get_rr_peer(pc, &iphp->rrp);
        }
    }

found:

    vln_http_upstream_peer_commit(pc, &iphp->rrp, peer, p, now);

    vln_http_upstream_rr_peer_unlock(peers, peer);
    vln_http_upstream_rr_peers_unlock(peers);

    iphp->hash = hash;

    return VLN_OK;
}


static char *
vln_http_upstream_ip_hash(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    (void) cmd;
    (void) conf;

    vln_http_upstream_set_balancer(cf, vln_http_upstream_init_ip_hash,
                                   VLN_HTTP_UPSTREAM_BALANCER_FLAGS);

    return VLN_CONF_OK;
}
