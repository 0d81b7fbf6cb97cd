/*
 * Connection limits: counts of requests in progress per key, kept in a
 * shared zone's red-black tree.  The counting itself takes no request,
 * so the stream twin of the module shares it.
 */
#ifndef VLN_HTTP_LIMIT_CONN_MODULE_H
#define VLN_HTTP_LIMIT_CONN_MODULE_H

#include "vln_http.h"

/* The key's node, laid over the tree node from its colour byte on. */
typedef struct {
    u_char              color;
    u_char              len;          /* key bytes, 1 to 255 */
    u_short             conn;         /* requests counted now */
    u_char              data[1];
} vln_http_limit_conn_node_t;

/* A zone's shared root, recorded as the slab pool's data. */
typedef struct {
    vln_rbtree_t        rbtree;
    vln_rbtree_node_t   sentinel;
} vln_http_limit_conn_shctx_t;

/* One limit_conn line: a zone and how many its key may hold. */
typedef struct {
    vln_shm_zone_t     *shm_zone;
    vln_uint_t          conn;
} vln_http_limit_conn_limit_t;

/* The levels limit_conn_log_level takes. */
extern vln_conf_enum_t  vln_http_limit_conn_log_levels[];

/* The longest key counted. */
#define VLN_HTTP_LIMIT_CONN_MAX_KEY  255

/*
 * Counts one more holder of key in the zone (shpool's data is its root)
 * unless max are counted already.  VLN_OK with *node the key's node;
 * VLN_BUSY at the limit; VLN_ERROR when the zone has no room for a new
 * node (the slab logs it).  Takes and releases the zone mutex.
 */
vln_int_t vln_http_limit_conn_take(vln_slab_pool_t *shpool, vln_str_t *key,
    vln_uint_t max, vln_rbtree_node_t **node, vln_log_t *log);

/* Gives back one count of node; the last one frees it.  Takes and
 * releases the zone mutex. */
void vln_http_limit_conn_give(vln_slab_pool_t *shpool,
    vln_rbtree_node_t *node, vln_log_t *log);

/*
 * Lays out a fresh zone's root in shpool and names the zone in its
 * out-of-memory messages (" in <what> \"name\"").  The root, or null.
 */
vln_http_limit_conn_shctx_t *vln_http_limit_conn_init_shctx(
    vln_shm_zone_t *shm_zone, const char *what);

/* The tree placement: by hash, then by the key bytes (shorter first). */
void vln_http_limit_conn_rbtree_insert_value(vln_rbtree_node_t *temp,
    vln_rbtree_node_t *node, vln_rbtree_node_t *sentinel);

/*
 * The "zone=name:size" argument of a zone declaration (value starts
 * after "zone=") into name and size: "invalid zone size \"%V\"" for a
 * missing ':' or a bad size, "zone \"%V\" is too small" below 8 pages.
 * VLN_OK or VLN_ERROR, logged.
 */
vln_int_t vln_http_limit_parse_zone(vln_conf_t *cf, vln_str_t *value,
    vln_str_t *name, ssize_t *size);

/*
 * The "zone=name:size" arguments of a zone directive from its third on
 * (any other is "invalid parameter \"%V\""; none is "\"%V\" must have
 * \"zone\" parameter", directive named).  VLN_OK or VLN_ERROR, logged.
 */
vln_int_t vln_http_limit_zone_args(vln_conf_t *cf, vln_str_t *directive,
    vln_str_t *name, ssize_t *size);

/*
 * A "limit_conn ZONE NUMBER" line appended to limits (an array of
 * vln_http_limit_conn_limit_t, made on first use), the zone declared
 * with tag: "is duplicate" for a zone twice, "invalid number of
 * connections \"%V\"", "connection limit must be less 65536".
 */
char *vln_http_limit_conn_add_limit(vln_conf_t *cf, vln_array_t *limits,
    void *tag);

/*
 * The zone of a zone directive: declared with the module tag, refused
 * ("%V \"%V\" is already bound to key \"%V\"") when another declaration
 * of the name gave it data (a context whose first member is the key's
 * complex value, HTTP's or stream's: both begin with the source text).
 * Null after logging.
 */
vln_shm_zone_t *vln_http_limit_add_zone(vln_conf_t *cf, vln_str_t *name,
    ssize_t size, void *tag);

/*
 * On a reload: VLN_OK when the zone's key expression is the text it was,
 * else "<what> \"%V\" uses the \"%V\" key while previously it used the
 * \"%V\" key" (emerg) and VLN_ERROR, which fails the reload.
 */
vln_int_t vln_http_limit_same_key(vln_shm_zone_t *shm_zone,
    vln_http_complex_value_t *key, vln_http_complex_value_t *okey,
    const char *what);

/* Compiles the key of a zone directive (its first argument) into key.
 * VLN_OK or VLN_ERROR. */
vln_int_t vln_http_limit_compile_key(vln_conf_t *cf,
    vln_http_complex_value_t *key);

#endif /* VLN_HTTP_LIMIT_CONN_MODULE_H */
