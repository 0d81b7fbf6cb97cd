/*
 * The shared cache of OCSP answers about client certificates: workers
 * find an answer another worker got while it is valid.
 */
#include "vln_core.h"
#include "vln_event_openssl_ocsp.h"


// Keeps OCSP answers in a shared memory zone, each record linked twice: into a red-black tree for
// finding it by key and into a queue for finding the oldest. A lookup builds the key in ctx->key
// and a store reuses it, so the lookup has to run first on the same ctx. Both work on the tree and
// queue under the slab pool's mutex. An expired record goes when a lookup meets it; otherwise the
// oldest goes when the slab has no room.
typedef struct {
    vln_rbtree_t                rbtree;
    vln_rbtree_node_t           sentinel;
    vln_queue_t                 expire_queue;     /* newest at the head */
} vln_ssl_ocsp_cache_t;

// The tree node has to stay the first member, because the lookup casts the tree's result straight
// to this type. Record and key share one allocation, so a single free releases both.
typedef struct {
    vln_str_node_t              node;
    vln_queue_t                 queue;
    int                         status;
    vln_time_sec_t              valid;
    /* the key follows the record */
} vln_ssl_ocsp_cache_node_t;


vln_int_t
vln_ssl_ocsp_cache_init(vln_shm_zone_t *shm_zone, void *data)
{
    vln_slab_pool_t       *shpool;
    vln_ssl_ocsp_cache_t  *cache;

    // On VLN_DONE the tree and queue are left untouched, since initializing them again would lose
    // their records.
    if (vln_ssl_zone_adopt(shm_zone, data) == VLN_DONE) {
        return VLN_OK;
    }

    shpool = (vln_slab_pool_t *) shm_zone->shm.addr;

    cache = (vln_ssl_ocsp_cache_t *) vln_slab_alloc(shpool,
                                             sizeof(vln_ssl_ocsp_cache_t));
    if (cache == NULL) {
        return VLN_ERROR;
    }

    // The address is kept in the shared pool header as well as in shm_zone->data, which the lookup
    // and the store read.
    shpool->data = cache;
    shm_zone->data = cache;

    vln_rbtree_init(&cache->rbtree, &cache->sentinel,
                    vln_str_rbtree_insert_value);

    vln_queue_init(&cache->expire_queue);

    return vln_ssl_zone_log_ctx(shm_zone, "OCSP cache");
}


// The caller must hold the slab mutex. The record leaves both the queue and the tree before its
// memory is freed, or a later walk would follow links into reused memory.
static void
vln_ssl_ocsp_cache_drop_locked(vln_slab_pool_t *shpool,
    vln_ssl_ocsp_cache_t *cache, vln_ssl_ocsp_cache_node_t *node)
{
    vln_queue_remove(&node->queue);
    vln_rbtree_delete(&cache->rbtree, &node->node.node);
    vln_slab_free_locked(shpool, node);
}


vln_int_t
vln_ssl_ocsp_cache_lookup(vln_ssl_ocsp_ctx_t *ctx)
{
    uint32_t                    hash;
    vln_int_t                   rc;
    vln_slab_pool_t            *shpool;
    vln_ssl_ocsp_cache_t       *cache;
    vln_ssl_ocsp_cache_node_t  *node;

    // Taken from the request's pool so that the key is still there when the verified answer is
    // stored.
    ctx->key.data = (u_char *) vln_pnalloc(ctx->pool, VLN_SSL_OCSP_KEY_LEN);
    if (ctx->key.data == NULL) {
        return VLN_ERROR;
    }

    if (vln_ssl_ocsp_cache_key(ctx->cert, ctx->issuer, ctx->key.data)
        != VLN_OK)
    {
        return VLN_ERROR;
    }

    ctx->key.len = VLN_SSL_OCSP_KEY_LEN;

    vln_log_debug(VLN_LOG_DEBUG_EVENT, ctx->log, 0, "ssl ocsp key %xV",
                  &ctx->key);
    vln_log_debug(VLN_LOG_DEBUG_EVENT, ctx->log, 0, "ssl ocsp cache lookup");

    shpool = (vln_slab_pool_t *) ctx->shm_zone->shm.addr;
    cache = (vln_ssl_ocsp_cache_t *) ctx->shm_zone->data;
    // The store has to compute the same truncated hash over the same bytes, or its records would
    // not be found.
    hash = (uint32_t) vln_hash_key(ctx->key.data, ctx->key.len);

    vln_shmtx_lock(&shpool->mutex);

    node = (vln_ssl_ocsp_cache_node_t *) vln_str_rbtree_lookup(&cache->rbtree,
                                                               &ctx->key, hash);
    rc = VLN_DECLINED;

    // The comparison is strict: a record with valid 1000 is served at 999 and dropped at 1000. The
    // status is copied under the lock because another worker may free the record once it is
    // released.
    if (node && node->valid > vln_time()) {
        ctx->status = node->status;
        rc = VLN_OK;

    } else if (node) {
        vln_ssl_ocsp_cache_drop_locked(shpool, cache, node);
        node = NULL;
    }

    vln_shmtx_unlock(&shpool->mutex);

    if (rc == VLN_OK) {
        vln_log_debug(VLN_LOG_DEBUG_EVENT, ctx->log, 0,
                      "ssl ocsp cache hit, %s",
                      OCSP_cert_status_str(ctx->status));

    } else {
        vln_log_debug(VLN_LOG_DEBUG_EVENT, ctx->log, 0, "ssl ocsp cache %s",
                      node ? "expired" : "miss");
    }

    return rc;
}


vln_int_t
vln_ssl_ocsp_cache_store(vln_ssl_ocsp_ctx_t *ctx)
{
    vln_queue_t                *q;
    vln_time_sec_t              now, valid;
    vln_slab_pool_t            *shpool;
    vln_ssl_ocsp_cache_t       *cache;
    vln_ssl_ocsp_cache_node_t  *node;

    if (ctx->shm_zone == NULL) {
        return VLN_OK;
    }

    now = vln_time();
    valid = ctx->valid;

    // An answer that has already run out is not worth a record, yet it is no failure for the
    // caller.
    if (valid < now) {
        return VLN_OK;
    }

    // The largest time value would keep a record practically for ever, so it is cut to one hour:
    // at now 1000 the record gets 4600. Only the local copy changes, not ctx->valid.
    if (valid == VLN_MAX_TIME_T_VALUE) {
        valid = now + 3600;
    }

    vln_log_debug(VLN_LOG_DEBUG_EVENT, ctx->log, 0,
                  "ssl ocsp cache store, valid:%T", valid - now);

    shpool = (vln_slab_pool_t *) ctx->shm_zone->shm.addr;
    cache = (vln_ssl_ocsp_cache_t *) ctx->shm_zone->data;

    vln_shmtx_lock(&shpool->mutex);

    node = (vln_ssl_ocsp_cache_node_t *) vln_slab_calloc_locked(shpool,
                           sizeof(vln_ssl_ocsp_cache_node_t) + ctx->key.len);

    // With the slab full, the record at the tail, the one stored longest ago rather than the one
    // expiring soonest, makes room, and the allocation is tried once more.
    if (node == NULL && !vln_queue_empty(&cache->expire_queue)) {
        q = vln_queue_last(&cache->expire_queue);
        vln_ssl_ocsp_cache_drop_locked(shpool, cache,
                vln_queue_data(q, vln_ssl_ocsp_cache_node_t, queue));

        node = (vln_ssl_ocsp_cache_node_t *) vln_slab_calloc_locked(shpool,
                           sizeof(vln_ssl_ocsp_cache_node_t) + ctx->key.len);
    }

    if (node == NULL) {
        // Released before logging, so that other workers do not wait for the log write.
        vln_shmtx_unlock(&shpool->mutex);
        vln_log_error(VLN_LOG_ALERT, ctx->log, 0,
                      "could not allocate new entry%s", shpool->log_ctx);
        return VLN_ERROR;
    }

    // The key bytes are copied because ctx->key.data belongs to the request's pool and goes away
    // with it.
    node->node.str.len = ctx->key.len;
    node->node.str.data = (u_char *) node + sizeof(vln_ssl_ocsp_cache_node_t);
    vln_memcpy(node->node.str.data, ctx->key.data, ctx->key.len);

    /* the tree's lookup compares 32-bit hashes */
    node->node.node.key = (uint32_t) vln_hash_key(ctx->key.data,
                                                  ctx->key.len);
    node->status = ctx->status;
    node->valid = valid;

    /* the placement callback is this process's own (see the session
     * cache): a function address in shared memory holds in one process */
    cache->rbtree.insert = vln_str_rbtree_insert_value;

    vln_rbtree_insert(&cache->rbtree, &node->node.node);
    // Inserting at the head is what keeps the oldest record at the tail, where eviction takes it.
    vln_queue_insert_head(&cache->expire_queue, &node->queue);

    vln_shmtx_unlock(&shpool->mutex);

    return VLN_OK;
}
