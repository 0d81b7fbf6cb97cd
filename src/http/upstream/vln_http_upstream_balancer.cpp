/*
 * The steps every balancer over round-robin lists shares.
 */
#include "vln_http_upstream_balancer.h"


// Judges, picks and records peers for balancers: a candidate is checked for usability and against
// the request's tried bitmap, then commit counts the connection and marks the bit so a retry can
// skip that peer. Nothing here locks, so guarding shared peer counters is left to the caller.
vln_uint_t
vln_http_upstream_peer_usable(vln_http_upstream_rr_peer_t *peer,
    vln_time_sec_t now)
{
    if (peer->down) {
        return 0;
    }

    // A zero max_fails turns this test off. With checked 100 and fail_timeout 10, a failed peer is
    // refused through 110 and allowed at 111.
    if (peer->max_fails
        && peer->fails >= peer->max_fails
        && now - peer->checked <= peer->fail_timeout)
    {
        return 0;
    }

    if (peer->max_conns && peer->conns >= peer->max_conns) {
        return 0;
    }

    return 1;
}


vln_uint_t
vln_http_upstream_peer_tried(vln_http_upstream_rr_peer_data_t *rrp,
    vln_uint_t i)
{
    return (rrp->tried[i / 64] & ((uint64_t) 1 << (i % 64))) != 0;
}


void
vln_http_upstream_peer_set_tried(vln_http_upstream_rr_peer_data_t *rrp,
    vln_uint_t i)
{
    // Peer 70 is bit 6 of word 1; the cast keeps shifts past 31 valid.
    rrp->tried[i / 64] |= (uint64_t) 1 << (i % 64);
}


void
vln_http_upstream_peer_clear_tried(vln_http_upstream_rr_peer_data_t *rrp)
{
    vln_uint_t  i, n;

    // Rounds up to whole words: 65 peers clear two.
    n = (rrp->peers->number + 63) / 64;

    for (i = 0; i < n; i++) {
        rrp->tried[i] = 0;
    }
}


void
vln_http_upstream_peer_commit(vln_peer_connection_t *pc,
    vln_http_upstream_rr_peer_data_t *rrp, vln_http_upstream_rr_peer_t *peer,
    vln_uint_t i, vln_time_sec_t now)
{
    rrp->current = peer;
    peer->refs++;

    pc->sockaddr = peer->sockaddr;
    pc->socklen = peer->socklen;
    pc->name = &peer->name;
    pc->chosen_sid = &peer->sid;

    peer->conns++;

    // Restarting the period here lets a failed peer take one trial request, then refuses it again
    // for fail_timeout.
    if (now - peer->checked > peer->fail_timeout) {
        peer->checked = now;
    }

    vln_http_upstream_peer_set_tried(rrp, i);
}


vln_http_upstream_rr_peer_t *
vln_http_upstream_peer_at_weight(vln_http_upstream_rr_peers_t *peers,
    uint64_t w, vln_uint_t *index)
{
    vln_uint_t                    p;
    vln_http_upstream_rr_peer_t  *peer;

    peer = peers->peer;
    p = 0;

    // With weights 5, 1, 2, position 5 gives index 1. The next test makes the last peer catch any
    // excess; the list must not be empty.
    while (peer->next && w >= (uint64_t) peer->weight) {
        w -= peer->weight;
        peer = peer->next;
        p++;
    }

    *index = p;

    return peer;
}


vln_http_upstream_srv_conf_t *
vln_http_upstream_set_balancer(vln_conf_t *cf, vln_http_upstream_init_pt init,
    uint64_t flags)
{
    vln_http_upstream_srv_conf_t  *uscf;

    uscf = (vln_http_upstream_srv_conf_t *)
               vln_http_conf_get_module_srv_conf(cf, vln_http_upstream_module);

    if (uscf->peer.init_upstream) {
        vln_conf_log_error(VLN_LOG_WARN, cf, 0,
                           "load balancing method redefined");
    }

    uscf->peer.init_upstream = init;
    // Replaces the earlier flags rather than adding to them.
    uscf->flags = flags;

    return uscf;
}
