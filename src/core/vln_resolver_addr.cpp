/*
 * Resolving addresses to names (PTR), IPv4 and IPv6, with their own
 * cache trees and queues.
 */
#include "vln_resolver_internal.h"


// Answers a PTR lookup from the cache, joins it to a query already pending for the same address,
// or sends a new one. The address family picks the tree and the two queues used from then on. A
// cached answer reaches the handler before the return; otherwise the request is left waiting on
// its node. On VLN_ERROR the request and its event have been freed here without the handler being
// run, so the caller must not touch ctx again.
vln_int_t
vln_resolve_addr(vln_resolver_ctx_t *ctx)
{
    u_char               *name;
    in_addr_t             addr;
    uint32_t              hash;
    vln_rbtree_t         *tree;
    vln_queue_t          *resend_queue, *expire_queue;
    vln_resolver_t       *r;
    struct sockaddr_in   *sin;
    struct sockaddr_in6  *sin6;
    vln_resolver_node_t  *rn;

    r = ctx->resolver;
    addr = 0;
    hash = 0;
    sin6 = NULL;

    if (ctx->addr.sockaddr->sa_family == AF_INET6) {
        sin6 = (struct sockaddr_in6 *) ctx->addr.sockaddr;
        hash = vln_crc32_short(sin6->sin6_addr.s6_addr, 16);

        rn = vln_resolver_lookup_addr6(r, &sin6->sin6_addr, hash);

        tree = &r->addr6_rbtree;
        resend_queue = &r->addr6_resend_queue;
        expire_queue = &r->addr6_expire_queue;

    } else {
        sin = (struct sockaddr_in *) ctx->addr.sockaddr;
        // The IPv4 key is the address itself in host order. An IPv6 key is only a CRC, so its node
        // stores the address as well, to tell colliding keys apart.
        addr = ntohl(sin->sin_addr.s_addr);

        rn = vln_resolver_lookup_addr(r, addr);

        tree = &r->addr_rbtree;
        resend_queue = &r->addr_resend_queue;
        expire_queue = &r->addr_expire_queue;
    }

    if (rn) {

        if (rn->valid >= vln_time()) {

            vln_log_debug(VLN_LOG_DEBUG_CORE, r->log, 0, "resolve cached");

            vln_queue_remove(&rn->queue);

            // Only the stay in the cache is extended; rn->valid, which bounds the use of the
            // answer, keeps its value.
            rn->expire = vln_time() + r->expire;

            vln_queue_insert_head(expire_queue, &rn->queue);

            name = NULL;

            if (rn->nlen) {
                name = vln_resolver_dup(r, rn->name, rn->nlen);
                if (name == NULL) {
                    /* the node stays cached as it is */
                    goto failed_ctx;
                }
            }

            ctx->name.len = rn->nlen;
            ctx->name.data = name;

            ctx->state = VLN_OK;
            ctx->valid = rn->valid;

            ctx->handler(ctx);

            if (name) {
                vln_resolver_free(r, name);
            }

            return VLN_OK;
        }

        if (rn->waiting) {
            // The timer comes first: a failure frees ctx, which must not be linked to the node by
            // then.
            if (vln_resolver_set_timeout(r, ctx) != VLN_OK) {
                goto failed_ctx;
            }

            ctx->next = rn->waiting;
            rn->waiting = ctx;
            ctx->state = VLN_AGAIN;
            ctx->async = 1;
            ctx->node = rn;

            return VLN_OK;
        }

        // The node leaves its old queue here because the new query puts it on the resend queue.
        vln_queue_remove(&rn->queue);

        if (rn->query) {
            vln_resolver_free(r, rn->query);
            rn->query = NULL;
        }

        if (rn->name) {
            vln_resolver_free(r, rn->name);
            rn->name = NULL;
        }

    } else {
        rn = (vln_resolver_node_t *) vln_resolver_calloc(r,
                                                 sizeof(vln_resolver_node_t));
        if (rn == NULL) {
            goto failed_ctx;
        }

        if (sin6) {
            rn->addr6 = sin6->sin6_addr;
            rn->node.key = hash;

        } else {
            rn->node.key = addr;
        }

        // The node enters the tree before its query is built, since the failed path deletes it
        // from there.
        vln_rbtree_insert(tree, &rn->node);
    }

    if (vln_resolver_create_addr_query(r, rn, &ctx->addr) != VLN_OK) {
        goto failed;
    }

    rn->naddrs = VLN_RESOLVER_PENDING;
    rn->naddrs6 = VLN_RESOLVER_PENDING;
    rn->name = NULL;
    rn->nlen = 0;

    if (vln_resolver_query_node(r, rn, ctx, resend_queue) == VLN_OK) {
        return VLN_OK;
    }

failed:

    vln_rbtree_delete(tree, &rn->node);

    vln_resolver_free_node(r, rn);

failed_ctx:

    if (ctx->event) {
        if (ctx->event->timer_set) {
            vln_event_timer_disarm(ctx->event);
        }

        vln_resolver_free(r, ctx->event);
    }

    vln_resolver_free(r, ctx);

    return VLN_ERROR;
}
