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

/*
 * A group as the zone sees it, whichever protocol's: HTTP and stream
 * groups share the zone's code through these.
 */
typedef struct {
    vln_shm_zone_t                  *shm_zone;
    vln_str_t                       *host;
    /* the group's primary list (its peer.data) */
    void                           **data;
    vln_resolver_t                  *resolver;
    vln_msec_t                       resolver_timeout;
} vln_http_upstream_zone_group_t;

/* Fills g with group i of a protocol's upstream main configuration mcf:
 * 1, or 0 past the last group. */
typedef vln_uint_t (*vln_http_upstream_zone_groups_pt)(void *mcf,
    vln_uint_t i, vln_http_upstream_zone_group_t *g);

/*
 * `zone NAME [SIZE]` of the group whose shm_zone is *zone: the checks
 * and messages, the zone declared under tag with init and data (the
 * protocol's main configuration), never reused.  VLN_CONF_OK or an
 * error logged.
 */
char *vln_http_upstream_zone_conf(vln_conf_t *cf, vln_shm_zone_t **zone,
    void *tag, vln_shm_zone_init_pt init, void *data);

/*
 * The zone init over the groups of mcf = shm_zone->data that groups
 * walks: the first process copies their lists in (carrying resolved
 * peers over from old, the previous configuration's mcf), the others
 * attach.  VLN_OK or VLN_ERROR.
 */
vln_int_t vln_http_upstream_zone_init(vln_shm_zone_t *shm_zone, void *old,
    vln_http_upstream_zone_groups_pt groups);

/* The process start over the zone groups of mcf: resolve timers (worker
 * or single process) and this process's lock note.  VLN_OK or
 * VLN_ERROR. */
vln_int_t vln_http_upstream_zone_start(vln_cycle_t *cycle, void *mcf,
    vln_http_upstream_zone_groups_pt groups);

/* Arms the timers of the resolve servers of a zone group in this worker
 * process (or the single process).  VLN_OK or VLN_ERROR. */
vln_int_t vln_http_upstream_zone_resolve_start(vln_cycle_t *cycle,
    vln_http_upstream_zone_group_t *g);

/* Gives this process (vln_pid) a note in the zone's table: VLN_OK, or
 * VLN_DECLINED when every note is taken (its locks go unnoted). */
vln_int_t vln_http_upstream_zone_claim(vln_http_upstream_zone_holds_t *holds);

/* The master's release of the locks a dead process pid noted in zone. */
void vln_http_upstream_zone_reap(vln_shm_zone_t *zone, vln_pid_t pid,
    vln_log_t *log);

#endif /* VLN_HTTP_UPSTREAM_ZONE_H */
