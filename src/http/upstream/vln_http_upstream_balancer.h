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


/*
 * The balancers' own records and get callbacks, shared by the HTTP and
 * stream twins: each protocol's module evaluates its key, installs the
 * callbacks over its own round-robin state and keeps its directives.
 */

/* A consistent-hash ring: from the configuration's pool, or from the
 * process heap for a zone list (rebuilt when the generation moves). */
typedef struct {
    uint64_t                            config;
    vln_upstream_chash_points_t        *points;
    vln_uint_t                          heap;
} vln_http_upstream_chash_ring_t;

typedef struct {
    vln_http_upstream_rr_peer_data_t    rrp;  /* first: round robin's */
    vln_http_upstream_chash_ring_t     *ring;
    vln_str_t                           key;
    vln_uint_t                          tries;
    vln_uint_t                          rehash;
    uint32_t                            hash;
    vln_event_get_peer_pt               get_rr_peer;
} vln_http_upstream_hash_peer_data_t;

/* The get callbacks of the plain and the consistent hash over hp, whose
 * key, ring and round-robin state the per-session init filled. */
vln_int_t vln_http_upstream_get_hash_peer(vln_peer_connection_t *pc,
    void *data);
vln_int_t vln_http_upstream_get_chash_peer(vln_peer_connection_t *pc,
    void *data);

/* Builds the ring of a list into ring: from pool, or from the heap when
 * pool is null (the previous heap ring freed first).  VLN_OK, or
 * VLN_ERROR ("too many hash points ..." logged at emerg on log). */
vln_int_t vln_http_upstream_update_chash(vln_pool_t *pool,
    vln_http_upstream_chash_ring_t *ring, vln_http_upstream_rr_peers_t *peers,
    vln_log_t *log);

/* Resets hp's counters and its fallback to round robin. */
void vln_http_upstream_hash_start(vln_http_upstream_hash_peer_data_t *hp,
    vln_http_upstream_chash_ring_t *ring);

/* The consistent hash's per-session step once hp->key is set: a zone
 * list's ring brought to the list's generation, and the first point at
 * or above the key's CRC-32.  VLN_OK or VLN_ERROR. */
vln_int_t vln_http_upstream_chash_start(vln_http_upstream_hash_peer_data_t *hp,
    vln_log_t *log);

/* Frees a heap ring with the configuration pool.  VLN_OK or VLN_ERROR. */
vln_int_t vln_http_upstream_chash_cleanup_add(vln_conf_t *cf,
    vln_http_upstream_chash_ring_t *ring);


/* `least_conn`'s get callback over the round-robin state data. */
vln_int_t vln_http_upstream_get_least_conn_peer(vln_peer_connection_t *pc,
    void *data);


/* Which average least_time ranks by: the time to the header (HTTP) or
 * to the first byte (stream), to the last byte, or the connect. */
#define VLN_HTTP_LT_HEADER      0
#define VLN_HTTP_LT_LAST_BYTE   1
#define VLN_HTTP_LT_CONNECT     2

typedef struct {
    vln_uint_t                            mode;
    vln_flag_t                            inflight;
} vln_http_upstream_least_time_srv_conf_t;

typedef struct {
    vln_http_upstream_rr_peer_data_t          rrp;  /* first */
    vln_http_upstream_least_time_srv_conf_t  *conf;
    /* this attempt is counted in its peer's in-flight figures */
    vln_uint_t                                inflight;
    /* when the attempt's connect began (ms) */
    vln_msec_t                               *start;
    /* the request's or session's upstream record */
    void                                     *upstream;
} vln_http_upstream_least_time_peer_data_t;

/* least_time's get callback over ltp. */
vln_int_t vln_http_upstream_get_least_time_peer(vln_peer_connection_t *pc,
    void *data);

/* The average of peer that mode ranks by. */
uint64_t *vln_http_upstream_lt_time(vln_http_upstream_rr_peer_t *peer,
    vln_uint_t mode);

/* The attempt leaves its peer's in-flight figures with age a (all ones:
 * the age since its connect began); nothing when it is not counted. */
void vln_http_upstream_lt_leave(vln_http_upstream_least_time_peer_data_t *ltp,
    vln_http_upstream_rr_peer_t *peer, vln_msec_t a);

/* The `inflight` word after the mode of a least_time line: VLN_CONF_OK
 * or an error logged. */
char *vln_http_upstream_lt_inflight(vln_conf_t *cf,
    vln_http_upstream_least_time_srv_conf_t *ltcf);


typedef struct {
    vln_flag_t                           two;
    /* the list generation the ranges were built for (zone groups) */
    uint64_t                             config;
    vln_upstream_random_range_t         *ranges;
    vln_uint_t                           heap;
} vln_http_upstream_random_srv_conf_t;

typedef struct {
    vln_http_upstream_rr_peer_data_t        rrp;  /* first */
    vln_http_upstream_random_srv_conf_t    *conf;
    u_char                                  tries;
} vln_http_upstream_random_peer_data_t;

/* The get callbacks of `random` and `random two` over rp. */
vln_int_t vln_http_upstream_get_random_peer(vln_peer_connection_t *pc,
    void *data);
vln_int_t vln_http_upstream_get_random2_peer(vln_peer_connection_t *pc,
    void *data);

/* The weight ranges of a list: from pool, or from the heap when pool is
 * null (the previous heap array freed first).  VLN_OK or VLN_ERROR. */
vln_int_t vln_http_upstream_update_random(vln_pool_t *pool,
    vln_http_upstream_random_srv_conf_t *rcf,
    vln_http_upstream_rr_peers_t *peers, vln_log_t *log);

/* The per-session step once rp's round-robin state is set: the get
 * callback to use, a zone list's ranges brought to its generation.
 * The get callback, or null on an allocation failure. */
vln_event_get_peer_pt vln_http_upstream_random_start(
    vln_http_upstream_random_peer_data_t *rp,
    vln_http_upstream_random_srv_conf_t *rcf, vln_log_t *log);

/* The arguments of a random line ([two [least_conn]]) into rcf, and the
 * cleanup of heap ranges.  VLN_CONF_OK or an error logged. */
char *vln_http_upstream_random_parse(vln_conf_t *cf,
    vln_http_upstream_random_srv_conf_t *rcf);

#endif /* VLN_HTTP_UPSTREAM_BALANCER_H */
