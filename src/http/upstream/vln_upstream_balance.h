/*
 * The arithmetic of the load balancers, apart from any request: the
 * hash rounds, the consistent-hash ring, the client-address hash, the
 * ratio comparisons, the least-time score and moving averages, and the
 * weighted random draw.  HTTP and stream groups both call these, each
 * over its own peer records.
 */
#ifndef VLN_UPSTREAM_BALANCE_H
#define VLN_UPSTREAM_BALANCE_H

#include "vln_config.h"
#include "vln_core.h"


/* Points a consistent-hash ring places per unit of weight. */
#define VLN_UPSTREAM_CHASH_POINTS   160

/* Failed attempts a hashing balancer makes before round robin decides. */
#define VLN_UPSTREAM_HASH_TRIES     20


typedef struct {
    uint32_t                         hash;
    vln_str_t                       *server;
} vln_upstream_chash_point_t;

typedef struct {
    vln_uint_t                       number;
    vln_upstream_chash_point_t       point[1];
} vln_upstream_chash_points_t;


typedef struct {
    void                            *peer;
    uint64_t                         range;   /* weights of the peers before */
} vln_upstream_random_range_t;


/*
 * One round of the plain hash: the CRC-32 of the key, prefixed with the
 * decimal text of rehash when rehash is above 0, folded to the 15 bits
 * the round adds to the running hash.
 */
uint32_t vln_upstream_hash_round(vln_str_t *key, vln_uint_t rehash);

/*
 * The bytes of a ring for total_weight units: VLN_OK with *size set, or
 * VLN_ERROR when total_weight x 160 points would not fit in memory
 * arithmetic (a weight sum near the word size).
 */
vln_int_t vln_upstream_chash_size(vln_uint_t total_weight, size_t *size);

/*
 * Appends weight x 160 points of one server text to the ring: CRC-32 of
 * host, NUL and port, then of the previous point in little-endian.  The
 * caller sized the ring by vln_upstream_chash_size.
 */
void vln_upstream_chash_add(vln_upstream_chash_points_t *points,
    vln_str_t *server, vln_uint_t weight);

/* Sorts the ring and drops points equal to the one before them. */
void vln_upstream_chash_sort(vln_upstream_chash_points_t *points);

/* The index of the first point at or above hash (number when none: the
 * caller wraps it modulo number). */
vln_uint_t vln_upstream_chash_find(vln_upstream_chash_points_t *points,
    uint32_t hash);

/* One round of the client-address hash over len bytes (89 starts it). */
vln_uint_t vln_upstream_ip_hash_round(vln_uint_t hash, u_char *addr,
    vln_uint_t len);

/*
 * The comparison of two load ratios a/wa and b/wb without division and
 * without overflow: -1, 0 or 1 as a x wb is below, equal to or above
 * b x wa (products in 128 bits).
 */
int vln_upstream_ratio_cmp(uint64_t a, uint64_t wa, uint64_t b, uint64_t wb);

/* The moving average of x with a sample s (the first sample is taken
 * as it is). */
uint64_t vln_upstream_time_average(uint64_t x, uint64_t s);

/*
 * The least-time score: the average t decays by one bit per
 * fail_timeout + 1 seconds since checked (mod 64 bits), is raised to
 * the in-flight estimate while requests are in progress, is rounded up
 * to 20 ms steps (anything above 5000 counts as 5000) and is multiplied
 * by conns + 1.  A clock stepped back counts as no time passed.
 */
uint64_t vln_upstream_time_score(uint64_t t, vln_time_sec_t now,
    vln_time_sec_t checked, vln_time_sec_t fail_timeout,
    uint64_t inflight_count, uint64_t inflight_time, vln_uint_t conns);

/* The in-flight figures of one peer. */
typedef struct {
    uint64_t                        *total;
    uint64_t                        *last;
    uint64_t                        *count;
} vln_upstream_inflight_t;

/* A request enters the in-flight figures at millisecond time now. */
void vln_upstream_inflight_enter(vln_upstream_inflight_t *f, uint64_t now);

/* A request of age a leaves them; nothing wraps below 0. */
void vln_upstream_inflight_leave(vln_upstream_inflight_t *f, uint64_t now,
    uint64_t a);

/* The sample the in-flight estimate is averaged with: the mean age of
 * the requests in progress at now. */
uint64_t vln_upstream_inflight_sample(vln_upstream_inflight_t *f,
    uint64_t now);

/*
 * A weighted random point in [0, total_weight): one 31-bit draw, or 62
 * bits from two when total_weight exceeds what 31 bits reach.
 */
uint64_t vln_upstream_random_point(uint64_t total_weight);

/* The entry of n ranges (sorted, the first 0) that holds point x. */
vln_uint_t vln_upstream_random_bisect(vln_upstream_random_range_t *ranges,
    vln_uint_t n, uint64_t x);

#endif /* VLN_UPSTREAM_BALANCE_H */
