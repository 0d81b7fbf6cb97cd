/*
 * Peers in a shared upstream zone: made and freed in the zone's slab
 * pool, with their buffers sized for any address.
 */
#ifndef VLN_HTTP_UPSTREAM_ZONE_H
#define VLN_HTTP_UPSTREAM_ZONE_H

#include "vln_http_upstream_round_robin.h"
#include "vln_process.h"


/* The processes of one load that may note their locks in a zone. */
#define VLN_HTTP_UPSTREAM_ZONE_HOLDERS  VLN_MAX_PROCESSES

/* What one process holds: a list word and a peer word at most. */
typedef struct {
    vln_atomic_t                     pid;
    vln_atomic_t                    *list;
    vln_atomic_t                    *peer;
} vln_http_upstream_zone_hold_t;

typedef struct vln_http_upstream_zone_holds_s {
    vln_http_upstream_zone_hold_t    hold[VLN_HTTP_UPSTREAM_ZONE_HOLDERS];
} vln_http_upstream_zone_holds_t;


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

/*
 * Appends a resolved peer to peers (primary, or its backup list) from
 * the template tmpl: the address (the template's port without a
 * service), its text as name, server and weight as given, the rest from
 * the template; counts, generation and the group's single flag follow.
 * The list write-locked.  VLN_ERROR when the zone is full.
 */
vln_int_t vln_http_upstream_zone_add_peer(vln_http_upstream_rr_peers_t *primary,
    vln_http_upstream_rr_peers_t *peers, vln_http_upstream_rr_peer_t *tmpl,
    struct sockaddr *sockaddr, socklen_t socklen, vln_str_t *server,
    vln_int_t weight);

/* Carries the resolved peers of the old list over into the new list
 * peers, template by template (same host and service).  VLN_OK or
 * VLN_ERROR (the zone full). */
vln_int_t vln_http_upstream_zone_carry(vln_http_upstream_rr_peers_t *primary,
    vln_http_upstream_rr_peers_t *peers, vln_http_upstream_rr_peers_t *old);

/* Arms the timers of the resolve servers of a zone group in this worker
 * process (or the single process).  VLN_OK or VLN_ERROR. */
vln_int_t vln_http_upstream_zone_resolve_start(vln_cycle_t *cycle,
    vln_http_upstream_srv_conf_t *uscf);

/* Gives this process (vln_pid) a note in the zone's table: VLN_OK, or
 * VLN_DECLINED when every note is taken (its locks go unnoted). */
vln_int_t vln_http_upstream_zone_claim(vln_http_upstream_zone_holds_t *holds);

/* The master's release of the locks a dead process pid noted in zone. */
void vln_http_upstream_zone_reap(vln_shm_zone_t *zone, vln_pid_t pid,
    vln_log_t *log);

#endif /* VLN_HTTP_UPSTREAM_ZONE_H */
