/*
 * The leaky buckets of limit_req zones: lookup, expiry and accounting
 * under the zone mutex.  The time is always the caller's argument.
 */
#include "vln_http_limit_req_module.h"


/* One minute: a bucket idle this long and drained may be freed, and a
 * clock stepped back further counts as a millisecond. */
#define VLN_HTTP_LIMIT_REQ_IDLE  60000


// Milliseconds from last to now, never negative. The unsigned difference is read as signed, so a
// clock stepped back shows as a negative number. With last 170000 and now 100000 the result is 1,
// which makes callers move last to the new clock; with last 130000 it is 0 and they leave last
// alone.
vln_msec_int_t
vln_http_limit_req_elapsed(vln_msec_t now, vln_msec_t last)
{
    vln_msec_int_t  ms;

    ms = (vln_msec_int_t) (now - last);

    if (ms < -VLN_HTTP_LIMIT_REQ_IDLE) {
        return 1;
    }

    if (ms < 0) {
        return 0;
    }

    return ms;
}


/* rate x ms / 1000, saturated where the product would leave 63 bits. */
static vln_int_t
vln_http_limit_req_drain(vln_int_t rate, vln_msec_int_t ms)
{
    if (rate == 0 || ms <= 0) {
        return 0;
    }

    // Tested by division because the product itself could overflow. rate is in thousandths of a
    // request per second: 10000 over 50 ms drains 500, half a request.
    if (ms > INT64_MAX / rate) {
        return VLN_HTTP_LIMIT_REQ_MAX;
    }

    return (vln_int_t) (rate * ms / 1000);
}


// The excess if one more request, worth 1000, is added now. From 2000 at rate 1000, 500 ms later
// gives 2500; after 5000 ms the sum is -2000 and becomes 0, so idle time earns no credit.
vln_int_t
vln_http_limit_req_next_excess(vln_int_t excess, vln_int_t rate,
    vln_msec_int_t ms)
{
    vln_int_t  drain;

    drain = vln_http_limit_req_drain(rate, ms);

    /* excess and drain are both at most VLN_HTTP_LIMIT_REQ_MAX */
    excess = excess - drain + 1000;

    return excess < 0 ? 0 : excess;
}


// The time the part of excess above delay takes to drain. Excess 3000, delay 1000 and rate 2000
// give 1000 ms. rate must not be 0 once excess passes delay, as both divisions use it.
vln_msec_t
vln_http_limit_req_delay_ms(vln_int_t excess, vln_int_t delay, vln_int_t rate)
{
    vln_int_t  over;

    if (excess <= delay) {
        return 0;
    }

    over = excess - delay;

    if (over > VLN_HTTP_LIMIT_REQ_MAX) {
        return (vln_msec_t) (VLN_HTTP_LIMIT_REQ_MAX / rate * 1000);
    }

    return (vln_msec_t) (over * 1000 / rate);
}


// Frees buckets from the old end of the queue and stops at the first that must stay. The caller
// holds the zone mutex. n also counts the passes: from 1 at most two idle buckets go, from 0 at
// most three, the first whatever its age and excess.
void
vln_http_limit_req_expire(vln_http_limit_req_ctx_t *ctx, vln_uint_t n,
    vln_msec_t now)
{
    vln_int_t                   excess;
    vln_msec_int_t              ms;
    vln_queue_t                *q;
    vln_rbtree_node_t          *node;
    vln_http_limit_req_node_t  *lr;

    /*
     * n == 1 deletes one or two zero rate entries
     * n == 0 deletes oldest entry by force
     *        and one or two zero rate entries
     */

    while (n < 3) {

        if (vln_queue_empty(&ctx->sh->queue)) {
            return;
        }

        q = vln_queue_last(&ctx->sh->queue);

        lr = vln_queue_data(q, vln_http_limit_req_node_t, queue);

        // Even the forced pass keeps a counted node, because a ctx->node still points to it.
        if (lr->count) {
            /* held by a request in some worker */
            return;
        }

        if (n++ != 0) {
            ms = (vln_msec_int_t) (now - lr->last);
            // A last that lies in the future is judged by its distance, so buckets can still age
            // out after the clock steps back.
            ms = ms < 0 ? -ms : ms;

            if (ms < VLN_HTTP_LIMIT_REQ_IDLE) {
                return;
            }

            excess = lr->excess - vln_http_limit_req_drain(ctx->rate, ms);

            if (excess > 0) {
                return;
            }
        }

        vln_queue_remove(q);

        // lr starts at the tree node's colour byte, so stepping back by that offset gives the
        // address the slab handed out.
        node = (vln_rbtree_node_t *)
                   ((u_char *) lr - offsetof(vln_rbtree_node_t, color));

        vln_rbtree_delete(&ctx->sh->rbtree, node);

        vln_slab_free_locked(ctx->shpool, node);
    }
}


/* The node of key, or null. */
static vln_rbtree_node_t *
vln_http_limit_req_find(vln_http_limit_req_ctx_t *ctx, vln_str_t *key,
    uint32_t hash)
{
    vln_int_t                   rc;
    vln_rbtree_node_t          *node, *sentinel;
    vln_http_limit_req_node_t  *lr;

    node = ctx->sh->rbtree.root;
    sentinel = ctx->sh->rbtree.sentinel;

    while (node != sentinel) {

        if (hash < node->key) {
            node = node->left;
            continue;
        }

        if (hash > node->key) {
            node = node->right;
            continue;
        }

        lr = (vln_http_limit_req_node_t *) &node->color;

        rc = vln_memn2cmp(key->data, lr->data, key->len, (size_t) lr->len);

        if (rc == 0) {
            return node;
        }

        node = (rc < 0) ? node->left : node->right;
    }

    return NULL;
}


// Finds or creates the key's bucket and tests it; the caller holds the zone mutex. With account
// set the request is charged here. Without it the node is only pinned through count and ctx->node,
// and vln_http_limit_req_account_node or vln_http_limit_req_release has to follow before ctx
// serves another such lookup.
vln_int_t
vln_http_limit_req_lookup(vln_http_limit_req_ctx_t *ctx, vln_int_t burst,
    vln_str_t *key, uint32_t hash, vln_int_t *ep, vln_uint_t account,
    vln_msec_t now, vln_log_t *log)
{
    size_t                      size;
    vln_int_t                   excess;
    vln_msec_int_t              ms;
    vln_rbtree_node_t          *node;
    vln_http_limit_req_node_t  *lr;

    node = vln_http_limit_req_find(ctx, key, hash);

    if (node) {
        lr = (vln_http_limit_req_node_t *) &node->color;

        // Moving the bucket to the head on each lookup, refused ones included, keeps the least
        // recently used one last for the expiry.
        vln_queue_remove(&lr->queue);
        vln_queue_insert_head(&ctx->sh->queue, &lr->queue);

        ms = vln_http_limit_req_elapsed(now, lr->last);

        excess = vln_http_limit_req_next_excess(lr->excess, ctx->rate, ms);

        *ep = excess;

        // A refusal leaves excess and last unchanged, so it adds nothing to the bucket. With burst
        // 2000 and accounted requests in one millisecond, a new key gives 0, 1000, 2000 and then
        // 3000, which is refused.
        if (excess > burst) {
            return VLN_BUSY;
        }

        if (account) {
            lr->excess = excess;

            // When ms is 0, last stays: moving it back after a small clock step would let the same
            // time drain twice.
            if (ms) {
                lr->last = now;
            }

            return VLN_OK;
        }

        lr->count++;
        ctx->node = lr;

        return VLN_AGAIN;
    }

    *ep = 0;

    size = offsetof(vln_rbtree_node_t, color)
           + offsetof(vln_http_limit_req_node_t, data)
           + key->len;

    vln_http_limit_req_expire(ctx, 1, now);

    node = (vln_rbtree_node_t *) vln_slab_alloc_locked(ctx->shpool, size);

    // The forced expiry may free nothing, if the oldest bucket is held, or too little, so a second
    // failure is final.
    if (node == NULL) {
        vln_http_limit_req_expire(ctx, 0, now);

        node = (vln_rbtree_node_t *) vln_slab_alloc_locked(ctx->shpool, size);
        if (node == NULL) {
            vln_log_error(VLN_LOG_ALERT, log, 0,
                          "could not allocate node%s", ctx->shpool->log_ctx);
            return VLN_ERROR;
        }
    }

    node->key = hash;

    lr = (vln_http_limit_req_node_t *) &node->color;

    lr->len = (u_short) key->len;
    lr->excess = 0;

    vln_memcpy(lr->data, key->data, key->len);

    /* each process has the function at its own address (see docs/tls.md) */
    ctx->sh->rbtree.insert = vln_http_limit_req_rbtree_insert_value;
    vln_rbtree_insert(&ctx->sh->rbtree, node);

    vln_queue_insert_head(&ctx->sh->queue, &lr->queue);

    if (account) {
        lr->last = now;
        lr->count = 0;
        return VLN_OK;
    }

    /* last 0: the accounting drains from the epoch, saturated, to 0 */
    lr->last = 0;
    lr->count = 1;

    ctx->node = lr;

    return VLN_AGAIN;
}


// Charges the bucket that vln_http_limit_req_lookup pinned and unpins it; ctx->node must be set.
// The excess is computed afresh, since other requests may have charged the bucket meanwhile, and
// is not tested against the burst again.
vln_int_t
vln_http_limit_req_account_node(vln_http_limit_req_ctx_t *ctx, vln_msec_t now)
{
    vln_int_t                   excess;
    vln_msec_int_t              ms;
    vln_http_limit_req_node_t  *lr;

    lr = ctx->node;

    vln_shmtx_lock(&ctx->shpool->mutex);

    ms = vln_http_limit_req_elapsed(now, lr->last);

    excess = vln_http_limit_req_next_excess(lr->excess, ctx->rate, ms);

    if (ms) {
        lr->last = now;
    }

    lr->excess = excess;
    lr->count--;

    vln_shmtx_unlock(&ctx->shpool->mutex);

    ctx->node = NULL;

    return excess;
}


void
vln_http_limit_req_release(vln_http_limit_req_ctx_t *ctx)
{
    // Nothing is pinned, or it was settled already, so a repeated call does not lower count twice.
    if (ctx->node == NULL) {
        return;
    }

    vln_shmtx_lock(&ctx->shpool->mutex);

    ctx->node->count--;

    vln_shmtx_unlock(&ctx->shpool->mutex);

    ctx->node = NULL;
}


// Must order nodes just as vln_http_limit_req_find searches them, by hash and then by key bytes,
// or stored keys would not be found again.
void
vln_http_limit_req_rbtree_insert_value(vln_rbtree_node_t *temp,
    vln_rbtree_node_t *node, vln_rbtree_node_t *sentinel)
{
    vln_rbtree_node_t          **p;
    vln_http_limit_req_node_t   *lrn, *lrnt;

    for ( ;; ) {

        if (node->key < temp->key) {
            p = &temp->left;

        } else if (node->key > temp->key) {
            p = &temp->right;

        } else {
            lrn = (vln_http_limit_req_node_t *) &node->color;
            lrnt = (vln_http_limit_req_node_t *) &temp->color;

            p = (vln_memn2cmp(lrn->data, lrnt->data, (size_t) lrn->len,
                              (size_t) lrnt->len) < 0)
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


vln_http_limit_req_shctx_t *
vln_http_limit_req_init_shctx(vln_slab_pool_t *shpool)
{
    vln_http_limit_req_shctx_t  *sh;

    sh = (vln_http_limit_req_shctx_t *)
             vln_slab_alloc(shpool, sizeof(vln_http_limit_req_shctx_t));
    if (sh == NULL) {
        return NULL;
    }

    shpool->data = sh;

    /* the placement rule of limit_conn zones: hash, then key bytes */
    vln_rbtree_init(&sh->rbtree, &sh->sentinel,
                    vln_http_limit_req_rbtree_insert_value);

    vln_queue_init(&sh->queue);

    return sh;
}
