/*
 * Peers in a shared upstream zone: made and freed in the zone's slab
 * pool, with their buffers sized for any address.
 */
#ifndef VLN_HTTP_UPSTREAM_ZONE_H
#define VLN_HTTP_UPSTREAM_ZONE_H

#include "vln_http_upstream_round_robin.h"


/*
 * A zeroed peer of the zone list peers with its address, name and
 * session-id buffers; with src, a copy of src (strings, host record
 * pointing at the new peer and peers).  Null when the zone is full (what
 * was made is freed).  The caller holds the zone mutex.
 */
vln_http_upstream_rr_peer_t *vln_http_upstream_zone_copy_peer(
    vln_http_upstream_rr_peers_t *peers, vln_http_upstream_rr_peer_t *src);

/* Frees a peer of the zone and its buffers; the zone mutex held. */
void vln_http_upstream_zone_free_peer(vln_slab_pool_t *pool,
    vln_http_upstream_rr_peer_t *peer);

#endif /* VLN_HTTP_UPSTREAM_ZONE_H */
