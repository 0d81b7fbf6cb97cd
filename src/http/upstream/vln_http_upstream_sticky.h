/*
 * Sticky sessions: the records the directive, the request hooks and the
 * learned-session zone share.
 */
#ifndef VLN_HTTP_UPSTREAM_STICKY_H
#define VLN_HTTP_UPSTREAM_STICKY_H

#include "vln_http_upstream_round_robin.h"


#define VLN_HTTP_STICKY_HTTPONLY   0x1
#define VLN_HTTP_STICKY_SECURE     0x2
#define VLN_HTTP_STICKY_HEADER     0x4

/* expires=max: the fixed date the cookie text spells out */
#define VLN_HTTP_STICKY_EXPIRES_MAX  2145916555

/* The room of a stored session id (ids are at most 32 bytes). */
#define VLN_HTTP_STICKY_SID_ROOM   39


/* A learned session in the zone: 144 bytes. */
typedef struct {
    vln_rbtree_node_t                    node;      /* key: 8 MD5 bytes */
    vln_rbtree_node_t                    expire;    /* key: last use */
    u_char                               md5[16];
    uint64_t                             last;      /* milliseconds */
    u_char                               sid_len;
    u_char                               sid[VLN_HTTP_STICKY_SID_ROOM];
} vln_http_upstream_sticky_node_t;

typedef struct {
    vln_rbtree_t                         rbtree;
    vln_rbtree_node_t                    sentinel;
    vln_rbtree_t                         expire;
    vln_rbtree_node_t                    expire_sentinel;
} vln_http_upstream_sticky_shctx_t;

typedef struct {
    vln_http_upstream_sticky_shctx_t    *sh;
    vln_slab_pool_t                     *shpool;
    vln_str_t                            upstream;
    vln_msec_t                           timeout;
    vln_event_t                          event;
} vln_http_upstream_sticky_zone_t;

typedef struct {
    vln_http_upstream_init_pt            init_upstream;
    vln_http_upstream_init_peer_pt       init;

    vln_array_t                         *lookup;   /* variable indexes */
    vln_array_t                         *create;
    vln_shm_zone_t                      *zone;

    vln_str_t                            cookie;
    vln_http_complex_value_t            *domain;
    vln_str_t                            path;      /* "; path=..." */
    vln_time_sec_t                       expires;
    vln_http_complex_value_t            *samesite;
    vln_uint_t                           flags;
} vln_http_upstream_sticky_srv_conf_t;


/* Adds the index of the variable name (no "$") to array. */
char *vln_http_upstream_sticky_add_index(vln_conf_t *cf, vln_array_t *array,
    vln_str_t *name);

/* The learned-session zone of a learn block: the directive's part. */
char *vln_http_upstream_sticky_learn(vln_conf_t *cf,
    vln_http_upstream_sticky_srv_conf_t *scf, vln_str_t *block);

/* The session id learned for key, copied into sid (VLN_HTTP_STICKY_SID_ROOM
 * bytes): VLN_OK, or VLN_DECLINED when there is none. */
vln_int_t vln_http_upstream_sticky_find(vln_http_upstream_sticky_zone_t *ctx,
    vln_str_t *key, vln_str_t *sid);

/* Stores or refreshes the session key -> sid; create 0 only refreshes
 * an existing one.  Messages go to log. */
void vln_http_upstream_sticky_store(vln_http_upstream_sticky_zone_t *ctx,
    vln_str_t *key, vln_str_t *sid, vln_uint_t create, vln_log_t *log);

/* Expires sessions idle for the timeout (the oldest one whatever its age
 * when forced); the zone mutex held.  The milliseconds until the next
 * expiry, 0 when none is left. */
vln_msec_t vln_http_upstream_sticky_expire(
    vln_http_upstream_sticky_zone_t *ctx, vln_uint_t force);

/* Arms the process's expiry timer of a learn zone (init_process). */
void vln_http_upstream_sticky_arm(vln_http_upstream_sticky_zone_t *ctx);

#endif /* VLN_HTTP_UPSTREAM_STICKY_H */
