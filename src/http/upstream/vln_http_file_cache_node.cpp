/*
 * The entries of the keys zone: the tree by key, the look-up that adds a
 * missing entry (with one forced expiry when the zone is full), and
 * freeing an entry.  Every function here runs under the zone's mutex or
 * takes it.
 */
#include "vln_http_upstream.h"
#include "vln_http_cache.h"


// Walks down from temp to a free slot and links node there as a red leaf, leaving the rebalancing
// to vln_rbtree_insert(). Sides must be chosen as in vln_http_file_cache_lookup(), or an entry
// could be in the tree and not be found. Wholly equal keys go right, so duplicates are not
// rejected here.
void
vln_http_file_cache_rbtree_insert_value(vln_rbtree_node_t *temp,
    vln_rbtree_node_t *node, vln_rbtree_node_t *sentinel)
{
    vln_rbtree_node_t           **p;
    vln_http_file_cache_node_t   *cn, *cnt;

    for ( ;; ) {

        if (node->key < temp->key) {
            p = &temp->left;

        } else if (node->key > temp->key) {
            p = &temp->right;

        } else { /* node->key == temp->key */

            // The casts rely on the tree node being the first member of the entry.
            cn = (vln_http_file_cache_node_t *) node;
            cnt = (vln_http_file_cache_node_t *) temp;

            p = (vln_memcmp(cn->key, cnt->key,
                            VLN_HTTP_CACHE_KEY_LEN - sizeof(vln_rbtree_key_t))
                 < 0)
                    ? &temp->left : &temp->right;
        }

        if (*p == sentinel) {
            break;
        }

        temp = *p;
    }

    *p = node;
    node->parent = temp;
    node->left = sentinel;
    node->right = sentinel;
    vln_rbt_red(node);
}


// Compares the leading bytes of key as an integer and, on a tie, the remaining bytes with
// memcmp(). Returns null for an unknown key or an empty tree. No use is counted, so the result is
// good only while the mutex stays held.
vln_http_file_cache_node_t *
vln_http_file_cache_lookup(vln_http_file_cache_t *cache, u_char *key)
{
    vln_int_t                    rc;
    vln_rbtree_key_t             node_key;
    vln_rbtree_node_t           *node, *sentinel;
    vln_http_file_cache_node_t  *fcn;

    // Copied rather than cast, since a byte array promises no alignment; insertion loads the
    // integer the same way, so the machine's byte order does not matter.
    vln_memcpy((u_char *) &node_key, key, sizeof(vln_rbtree_key_t));

    node = cache->sh->rbtree.root;
    sentinel = cache->sh->rbtree.sentinel;

    while (node != sentinel) {

        if (node_key < node->key) {
            node = node->left;
            continue;
        }

        if (node_key > node->key) {
            node = node->right;
            continue;
        }

        /* node_key == node->key */

        fcn = (vln_http_file_cache_node_t *) node;

        rc = vln_memcmp(&key[sizeof(vln_rbtree_key_t)], fcn->key,
                        VLN_HTTP_CACHE_KEY_LEN - sizeof(vln_rbtree_key_t));

        if (rc == 0) {
            return fcn;
        }

        node = (rc < 0) ? node->left : node->right;
    }

    return NULL;
}


void
vln_http_file_cache_insert_node(vln_http_file_cache_t *cache,
    vln_http_file_cache_node_t *fcn, u_char *key)
{
    cache->sh->count++;

    vln_memcpy((u_char *) &fcn->node.key, key, sizeof(vln_rbtree_key_t));
    vln_memcpy(fcn->key, &key[sizeof(vln_rbtree_key_t)],
               VLN_HTTP_CACHE_KEY_LEN - sizeof(vln_rbtree_key_t));

    /* the zone outlives this process's code addresses */
    cache->sh->rbtree.insert = vln_http_file_cache_rbtree_insert_value;
    vln_rbtree_insert(&cache->sh->rbtree, &fcn->node);
}


// Reverses the split made on insertion: with an 8-byte vln_rbtree_key_t, bytes 0 to 7 come from
// node.key and the rest from fcn->key.
void
vln_http_file_cache_node_key(vln_http_file_cache_node_t *fcn, u_char *key)
{
    vln_memcpy(key, &fcn->node.key, sizeof(vln_rbtree_key_t));
    vln_memcpy(key + sizeof(vln_rbtree_key_t), fcn->key,
               VLN_HTTP_CACHE_KEY_LEN - sizeof(vln_rbtree_key_t));
}


// The entry must be in both the queue and the tree, and is unlinked from both before its memory
// goes back to the zone. sh->size is left alone, so a caller dropping an entry with a non-zero
// fs_size has to account for it.
void
vln_http_file_cache_drop_node_locked(vln_http_file_cache_t *cache,
    vln_http_file_cache_node_t *fcn)
{
    vln_queue_remove(&fcn->queue);
    vln_rbtree_delete(&cache->sh->rbtree, &fcn->node);
    vln_slab_free_locked(cache->shpool, fcn);
    cache->sh->count--;
}


/* A zeroed node for key in the tree, or null when the zone stays full
 * after one forced expiry (mutex held on entry and on return). */
static vln_http_file_cache_node_t *
vln_http_file_cache_add_node(vln_http_file_cache_t *cache, vln_http_cache_t *c)
{
    vln_http_file_cache_node_t  *fcn;

    fcn = (vln_http_file_cache_node_t *)
              vln_slab_calloc_locked(cache->shpool,
                                     sizeof(vln_http_file_cache_node_t));
    if (fcn == NULL) {
        vln_http_file_cache_set_watermark(cache);

        // Other processes may change the tree and the queue while the mutex is released, so no
        // entry pointer is carried across this gap.
        vln_shmtx_unlock(&cache->shpool->mutex);

        (void) vln_http_file_cache_forced_expire(cache);

        vln_shmtx_lock(&cache->shpool->mutex);

        fcn = (vln_http_file_cache_node_t *)
                  vln_slab_calloc_locked(cache->shpool,
                                         sizeof(vln_http_file_cache_node_t));
        if (fcn == NULL) {
            vln_log_error(VLN_LOG_ALERT, c->file.log, 0,
                          "could not allocate node%s",
                          cache->shpool->log_ctx);
            return NULL;
        }
    }

    vln_http_file_cache_insert_node(cache, fcn, c->key);

    fcn->uses = 1;
    fcn->count = 1;

    return fcn;
}


// Finds or adds the entry and ties it to the request. VLN_DECLINED means a new or renewed entry,
// VLN_AGAIN too few uses so far, VLN_OK a file, a cached error or enough uses. With min_uses 3 and
// no file, the first three requests get VLN_DECLINED, VLN_AGAIN and VLN_OK, as long as the entry
// survives between them.
vln_int_t
vln_http_file_cache_exists(vln_http_file_cache_t *cache, vln_http_cache_t *c)
{
    vln_int_t                    rc;
    vln_http_file_cache_node_t  *fcn;

    vln_shmtx_lock(&cache->shpool->mutex);

    fcn = c->node;

    if (fcn == NULL) {
        fcn = vln_http_file_cache_lookup(cache, c->key);
    }

    if (fcn) {
        vln_queue_remove(&fcn->queue);

        // A repeated call for the same request must not count it twice, as the reference is given
        // back once.
        if (c->node == NULL) {
            fcn->uses++;
            fcn->count++;
        }

        if (fcn->error) {

            if (fcn->valid_sec < vln_time()) {
                goto renew;
            }

            rc = VLN_OK;
            goto done;
        }

        if (fcn->exists || fcn->uses >= c->min_uses) {

            c->exists = fcn->exists;

            // After a switch to the main key, c->body_start already describes the new response and
            // must not be replaced by the old file's offset.
            if (fcn->body_start && !c->update_variant) {
                c->body_start = fcn->body_start;
            }

            rc = VLN_OK;
            goto done;
        }

        rc = VLN_AGAIN;
        goto done;
    }

    fcn = vln_http_file_cache_add_node(cache, c);
    if (fcn == NULL) {
        vln_shmtx_unlock(&cache->shpool->mutex);
        return VLN_ERROR;
    }

renew:

    rc = VLN_DECLINED;

    fcn->valid_msec = 0;
    fcn->error = 0;
    fcn->exists = 0;
    fcn->valid_sec = 0;
    fcn->uniq = 0;
    fcn->body_start = 0;
    fcn->fs_size = 0;

done:

    // Every successful path ends here: the entry's lifetime restarts and it goes to the queue
    // head, which is why a found entry was unlinked above.
    fcn->expire = vln_time() + cache->inactive;

    vln_queue_insert_head(&cache->sh->queue, &fcn->queue);

    c->uniq = fcn->uniq;
    c->error = fcn->error;
    c->node = fcn;

    vln_shmtx_unlock(&cache->shpool->mutex);

    return rc;
}
