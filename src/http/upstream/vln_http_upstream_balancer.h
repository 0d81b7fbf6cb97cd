/*
 * What every balancer over round-robin lists does alike: the usability
 * test, the tried bitmap, committing a chosen peer to the request, and
 * installing itself on a group.
 */
#ifndef VLN_HTTP_UPSTREAM_BALANCER_H
#define VLN_HTTP_UPSTREAM_BALANCER_H

#include "vln_http_upstream_round_robin.h"
#include "vln_upstream_balance.h"


/* The flags of a balancer without backup servers (0x15f). */
#define VLN_HTTP_UPSTREAM_BALANCER_FLAGS                                      \
    (VLN_HTTP_UPSTREAM_CREATE|VLN_HTTP_UPSTREAM_WEIGHT                        \
     |VLN_HTTP_UPSTREAM_MAX_CONNS|VLN_HTTP_UPSTREAM_MAX_FAILS                 \
     |VLN_HTTP_UPSTREAM_FAIL_TIMEOUT|VLN_HTTP_UPSTREAM_DOWN                   \
     |VLN_HTTP_UPSTREAM_MODIFY)


/* Usable: not down nor draining, not failed within fail_timeout, below
 * max_conns. */
vln_uint_t vln_http_upstream_peer_usable(vln_http_upstream_rr_peer_t *peer,
    vln_time_sec_t now);

/* Whether peer i of the request's list was tried already, and marking
 * it. */
vln_uint_t vln_http_upstream_peer_tried(vln_http_upstream_rr_peer_data_t *rrp,
    vln_uint_t i);
void vln_http_upstream_peer_set_tried(vln_http_upstream_rr_peer_data_t *rrp,
    vln_uint_t i);

/* Clears the tried bits for the peers of the request's current list. */
void vln_http_upstream_peer_clear_tried(vln_http_upstream_rr_peer_data_t *rrp);

/*
 * The chosen peer becomes the request's: reference, address, name and
 * session id in pc, a connection counted, checked moved on after its
 * failure period, the tried bit set.  Takes or releases no lock.
 */
void vln_http_upstream_peer_commit(vln_peer_connection_t *pc,
    vln_http_upstream_rr_peer_data_t *rrp, vln_http_upstream_rr_peer_t *peer,
    vln_uint_t i, vln_time_sec_t now);

/* The peer of weighted position w (below the list's total weight) and
 * its index. */
vln_http_upstream_rr_peer_t *vln_http_upstream_peer_at_weight(
    vln_http_upstream_rr_peers_t *peers, uint64_t w, vln_uint_t *index);

/*
 * Makes init the group's balancer with the given flags; a balancer
 * already set is replaced with the warning "load balancing method
 * redefined".  For the directive handlers of the balancers.
 */
vln_http_upstream_srv_conf_t *vln_http_upstream_set_balancer(vln_conf_t *cf,
    vln_http_upstream_init_pt init, uint64_t flags);

#endif /* VLN_HTTP_UPSTREAM_BALANCER_H */
