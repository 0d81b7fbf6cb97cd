/*
 * Request rate limits: a leaky bucket per key in a shared zone.  Amounts
 * of requests are milli-requests, times milliseconds.  The bucket
 * arithmetic takes the time as an argument, so it can be driven on a
 * clock of the caller's choosing.
 */
#ifndef VLN_HTTP_LIMIT_REQ_MODULE_H
#define VLN_HTTP_LIMIT_REQ_MODULE_H

#include "vln_http.h"

/* Milli-requests and milliseconds stay below this, so that a product
 * with 1000 still fits a signed 64-bit word. */
#define VLN_HTTP_LIMIT_REQ_MAX   (INT64_MAX / 1000)

/* The longest key counted. */
#define VLN_HTTP_LIMIT_REQ_MAX_KEY  65535

/* The key's node, laid over the tree node from its colour byte on. */
typedef struct {
    u_char                        color;
    u_char                        dummy;
    u_short                       len;
    vln_queue_t                   queue;      /* head: the latest used */
    vln_msec_t                    last;       /* of the last accounted change */
    vln_int_t                     excess;     /* milli-requests */
    vln_uint_t                    count;      /* provisional holders */
    u_char                        data[1];
} vln_http_limit_req_node_t;

/* A zone's shared root, recorded as the slab pool's data. */
typedef struct {
    vln_rbtree_t                  rbtree;
    vln_rbtree_node_t             sentinel;
    vln_queue_t                   queue;
} vln_http_limit_req_shctx_t;

typedef struct {
    vln_http_complex_value_t      key;        /* first: see limit_add_zone */
    vln_http_limit_req_shctx_t   *sh;
    vln_slab_pool_t              *shpool;
    vln_int_t                     rate;       /* milli-requests a second */
    vln_http_limit_req_node_t    *node;       /* held for the request now */
} vln_http_limit_req_ctx_t;

/*
 * Milliseconds since last for a bucket: a clock stepped back more than a
 * minute counts 1, a smaller step back 0.
 */
vln_msec_int_t vln_http_limit_req_elapsed(vln_msec_t now, vln_msec_t last);

/*
 * The excess after ms at rate plus one request, never below 0.  The
 * drain rate x ms / 1000 saturates rather than overflows, so a bucket
 * idle since the epoch (last 0) drains to nothing.
 */
vln_int_t vln_http_limit_req_next_excess(vln_int_t excess, vln_int_t rate,
    vln_msec_int_t ms);

/* Milliseconds until excess has drained to delay at rate (0 when it is
 * not above delay), saturated rather than overflowing. */
vln_msec_t vln_http_limit_req_delay_ms(vln_int_t excess, vln_int_t delay,
    vln_int_t rate);

/*
 * One limit's lookup of key (hash its short CRC-32) at now, with the zone
 * mutex held.  VLN_BUSY when the excess would pass burst; with account
 * the node takes the new excess (VLN_OK); without, the node is held
 * (count + 1, ctx->node) and the result is VLN_AGAIN.  A new key starts
 * at 0.  VLN_ERROR when the zone has no room even after forced expiry.
 * *ep is the excess found.
 */
vln_int_t vln_http_limit_req_lookup(vln_http_limit_req_ctx_t *ctx,
    vln_int_t burst, vln_str_t *key, uint32_t hash, vln_int_t *ep,
    vln_uint_t account, vln_msec_t now, vln_log_t *log);

/*
 * Frees up to two nodes idle a minute and drained (n 1), or the oldest
 * unheld node and then up to two such (n 0), from the LRU tail.  The
 * zone mutex is held.
 */
void vln_http_limit_req_expire(vln_http_limit_req_ctx_t *ctx, vln_uint_t n,
    vln_msec_t now);

/*
 * Accounts a held node at now (the provisional hold released) and
 * returns the new excess; ctx->node is cleared.  Takes the zone mutex.
 */
vln_int_t vln_http_limit_req_account_node(vln_http_limit_req_ctx_t *ctx,
    vln_msec_t now);

/* Releases a held node without accounting it.  Takes the zone mutex. */
void vln_http_limit_req_release(vln_http_limit_req_ctx_t *ctx);

/* The tree placement: by hash, then by the key bytes (shorter first). */
void vln_http_limit_req_rbtree_insert_value(vln_rbtree_node_t *temp,
    vln_rbtree_node_t *node, vln_rbtree_node_t *sentinel);

/* Lays out a fresh zone's root in shpool; the root, or null. */
vln_http_limit_req_shctx_t *vln_http_limit_req_init_shctx(
    vln_slab_pool_t *shpool);

#endif /* VLN_HTTP_LIMIT_REQ_MODULE_H */
