/*
 * Round-robin peers: the default balancer of every group and the records
 * every other balancer starts from.  A group becomes a primary peer list
 * and, with backup servers, a backup list; each request chooses by
 * smooth weighted round robin, skipping down, draining, failed and full
 * peers, and remembers what it tried in a bitmap.
 *
 * Outside a shared zone (shpool null) everything belongs to one worker
 * and no lock is taken; the lock words are for the zone.
 */
#ifndef VLN_HTTP_UPSTREAM_ROUND_ROBIN_H
#define VLN_HTTP_UPSTREAM_ROUND_ROBIN_H

#include "vln_http_upstream.h"


typedef struct vln_http_upstream_rr_peers_s  vln_http_upstream_rr_peers_t;
typedef struct vln_http_upstream_rr_peer_s   vln_http_upstream_rr_peer_t;


/* A `resolve` server's run-time resolution (filled by the zone). */
typedef struct {
    vln_event_t                      event;
    vln_uint_t                       worker;
    vln_str_t                        name;
    vln_str_t                        service;
    vln_time_sec_t                   valid;
    vln_http_upstream_rr_peers_t    *peers;
    vln_http_upstream_rr_peer_t     *peer;
} vln_http_upstream_host_t;


struct vln_http_upstream_rr_peer_s {
    struct sockaddr                 *sockaddr;
    socklen_t                        socklen;
    /* the 32-bit words sit in pairs: a peer fills a 256-byte slab slot */
    vln_atomic_t                     lock;
    vln_str_t                        name;
    vln_str_t                        server;

    int64_t                          current_weight;
    int64_t                          effective_weight;
    int64_t                          weight;

    vln_uint_t                       conns;
    vln_uint_t                       max_conns;

    vln_uint_t                       fails;
    vln_time_sec_t                   accessed;
    vln_time_sec_t                   checked;

    vln_uint_t                       max_fails;
    vln_time_sec_t                   fail_timeout;

    vln_uint_t                       down;

    /* the library's session object; in a zone DER bytes in the slab */
    void                            *ssl_session;
    /* the TLS context the session was made in: offered to no other */
    void                            *ssl_session_ctx;
    int                              ssl_session_len;

    unsigned                         route:1;
    unsigned                         zombie:1;

    vln_uint_t                       refs;

    vln_http_upstream_host_t        *host;

    vln_str_t                        sid;

    vln_http_upstream_rr_peer_t     *next;

    /* least_time's averages (ms): stream peers keep the first byte in
     * header_time and the last byte in response_time */
    uint64_t                         connect_time;
    uint64_t                         header_time;
    uint64_t                         response_time;
    uint64_t                         inflight_time;
    uint64_t                         inflight_total;
    uint64_t                         inflight_last;
    uint64_t                         inflight_count;
};


struct vln_http_upstream_rr_peers_s {
    vln_uint_t                       number;

    vln_slab_pool_t                 *shpool;
    vln_atomic_t                     rwlock;
    uint64_t                        *config;
    vln_http_upstream_rr_peer_t     *resolve;
    vln_http_upstream_rr_peers_t    *zone_next;
    /* the zone's notes of the lock words each process holds */
    struct vln_http_upstream_zone_holds_s  *holds;

    vln_uint_t                       total_weight;
    vln_uint_t                       tries;

    unsigned                         single:1;
    unsigned                         weighted:1;
    /* the peers have session ids (HTTP groups with server lines) */
    unsigned                         sids:1;

    vln_str_t                       *name;

    vln_http_upstream_rr_peers_t    *next;

    vln_http_upstream_rr_peer_t     *peer;
};


/* Per-request state; the first member of every balancer's own. */
typedef struct {
    uint64_t                         config;
    vln_http_upstream_rr_peers_t    *peers;
    vln_http_upstream_rr_peer_t     *current;
    uint64_t                        *tried;
    uint64_t                         data;
} vln_http_upstream_rr_peer_data_t;


/* What the list builder reads of a group, HTTP or stream. */
typedef struct {
    vln_array_t                     *servers;  /* null: an implicit group */
    vln_str_t                       *host;
    u_char                          *file_name;
    vln_uint_t                       line;
    in_port_t                        port;
    uint64_t                         flags;
    vln_shm_zone_t                  *shm_zone;
    /* give every peer its session id (HTTP; stream peers have none) */
    vln_uint_t                       sids;
} vln_http_upstream_rr_group_t;


/*
 * The default init_upstream: builds the group's lists (primary, backup)
 * from its server lines, or resolves an implicit group's host.  Sets
 * us->peer.init to vln_http_upstream_init_round_robin_peer and
 * us->peer.data to the primary list.  VLN_OK, or VLN_ERROR after an
 * emerg message.
 */
vln_int_t vln_http_upstream_init_round_robin(vln_conf_t *cf,
    vln_http_upstream_srv_conf_t *us);

/* The checks of `resolve` servers of g's lines (a shared zone and a
 * balancer that allows changes); *resolve tells whether g has any.
 * VLN_OK, or VLN_ERROR after an emerg message. */
vln_int_t vln_http_upstream_rr_check_resolve(vln_conf_t *cf,
    vln_http_upstream_rr_group_t *g, vln_uint_t *resolve);

/* The lists of g (primary with its backup list, or an implicit group's
 * host resolved now) into *data.  VLN_OK, or VLN_ERROR after an emerg
 * message ("no servers in upstream ..."). */
vln_int_t vln_http_upstream_rr_build(vln_conf_t *cf,
    vln_http_upstream_rr_group_t *g, vln_uint_t resolve, void **data);

/* The per-attempt state over peers in *data (made in pool when null),
 * the tried bitmap and *tries.  VLN_OK or VLN_ERROR. */
vln_int_t vln_http_upstream_rr_init_state(vln_pool_t *pool,
    vln_http_upstream_rr_peers_t *peers, void **data, vln_uint_t *tries);

/* A one-off list for a resolved target, its state in *data and *tries.
 * VLN_OK or VLN_ERROR. */
vln_int_t vln_http_upstream_rr_one_off(vln_pool_t *pool,
    vln_http_upstream_resolved_t *ur, void **data, vln_uint_t *tries);

/* The session callbacks of a one-off list: nothing to keep. */
vln_int_t vln_http_upstream_rr_empty_set_session(vln_peer_connection_t *pc,
    void *data);
void vln_http_upstream_rr_empty_save_session(vln_peer_connection_t *pc,
    void *data);

/* The default per-request init: state in r->upstream->peer.data (made
 * unless a wrapping balancer put one there), tries, the tried bitmap,
 * the callbacks.  VLN_OK or VLN_ERROR. */
vln_int_t vln_http_upstream_init_round_robin_peer(vln_http_request_t *r,
    vln_http_upstream_srv_conf_t *us);

/* A one-off list for a target resolved per request.  VLN_OK or
 * VLN_ERROR. */
vln_int_t vln_http_upstream_create_round_robin_peer(vln_http_request_t *r,
    vln_http_upstream_resolved_t *ur);

/* The get callback: VLN_OK with pc->sockaddr, socklen and name set, or
 * VLN_BUSY with pc->name the list's name. */
vln_int_t vln_http_upstream_get_round_robin_peer(vln_peer_connection_t *pc,
    void *data);

/* The free callback: failure accounting by state (VLN_PEER_FAILED,
 * VLN_PEER_NEXT or 0), connection and try counts. */
void vln_http_upstream_free_round_robin_peer(vln_peer_connection_t *pc,
    void *data, vln_uint_t state);

/* The release proper, for callers that hold the list and peer locks;
 * releases both. */
void vln_http_upstream_free_round_robin_peer_locked(vln_peer_connection_t *pc,
    void *data, vln_uint_t state);

/* The usable peer of the current list whose session id is sid (null
 * when none, or when already tried in this request); *index is its
 * position.  With lock set and a zone the peer stays write-locked. */
vln_http_upstream_rr_peer_t *vln_http_upstream_get_rr_peer_by_sid(
    vln_http_upstream_rr_peer_data_t *rrp, vln_str_t *sid, vln_uint_t *index,
    vln_uint_t lock);

/* Fills peer->sid in its 32-byte buffer: the route when non-empty, else
 * the MD5 of the peer's name in 32 lower-case hex digits. */
void vln_http_upstream_init_round_robin_sid(vln_http_upstream_rr_peer_t *peer,
    vln_str_t *route);

/* The TLS session callbacks. */
vln_int_t vln_http_upstream_set_round_robin_peer_session(
    vln_peer_connection_t *pc, void *data);
void vln_http_upstream_save_round_robin_peer_session(
    vln_peer_connection_t *pc, void *data);


/*
 * The locks of a zone list and its peers.  Each process notes in the
 * zone which list word and which peer word it holds, so that the master
 * can release them when the process dies holding them (the words have
 * no owner of their own).  A note is made after the lock is taken and
 * dropped before it is released: a death between the two leaves a lock
 * held, never one released twice.
 */
void vln_http_upstream_zone_lock(vln_http_upstream_rr_peers_t *peers,
    vln_atomic_t *word, vln_uint_t write, vln_uint_t peer);
void vln_http_upstream_zone_unlock(vln_http_upstream_rr_peers_t *peers,
    vln_atomic_t *word, vln_uint_t peer);

/* Locks of a zone list; nothing outside one. */
#define vln_http_upstream_rr_peers_rlock(peers)                               \
    if ((peers)->shpool) {                                                    \
        vln_http_upstream_zone_lock(peers, &(peers)->rwlock, 0, 0);           \
    }

#define vln_http_upstream_rr_peers_wlock(peers)                               \
    if ((peers)->shpool) {                                                    \
        vln_http_upstream_zone_lock(peers, &(peers)->rwlock, 1, 0);           \
    }

#define vln_http_upstream_rr_peers_unlock(peers)                              \
    if ((peers)->shpool) {                                                    \
        vln_http_upstream_zone_unlock(peers, &(peers)->rwlock, 0);            \
    }

#define vln_http_upstream_rr_peer_lock(peers, peer)                           \
    if ((peers)->shpool) {                                                    \
        vln_http_upstream_zone_lock(peers, &(peer)->lock, 1, 1);              \
    }

#define vln_http_upstream_rr_peer_unlock(peers, peer)                         \
    if ((peers)->shpool) {                                                    \
        vln_http_upstream_zone_unlock(peers, &(peer)->lock, 1);               \
    }

#endif /* VLN_HTTP_UPSTREAM_ROUND_ROBIN_H */
