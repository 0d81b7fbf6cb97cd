/*
 * Resolving names: the cache lookup that answers, joins a pending query
 * or starts one; rotated copies of cached addresses; SRV sub-requests
 * and the weighted order of their results.
 */
#include "vln_resolver_internal.h"


// Turns a name or service lookup into a cached answer, a place in a pending query or a new query.
// vln_resolve_name forms the name to look up and vln_resolve_name_locked finds or creates its
// node. A hit ends in delivered addresses, in SRV sub-requests, or in another lookup for a CNAME
// target. Each SRV target goes through vln_resolve_name again as a request of its own, and the
// last one to finish reports the merged list. Requests are chained through next, and a handler may
// release its request, so the link is read before the handler is called.
static vln_int_t vln_resolve_name_hit(vln_resolver_t *r,
    vln_resolver_ctx_t *ctx, vln_resolver_node_t *rn);
static void vln_resolver_srv_names_handler(vln_resolver_ctx_t *cctx);
static void vln_resolver_report_srv(vln_resolver_t *r,
    vln_resolver_ctx_t *ctx);
static vln_uint_t vln_resolver_srv_group(vln_resolver_srv_name_t *srvs,
    vln_uint_t k, vln_uint_t nsrvs, vln_resolver_addr_t *addrs, vln_uint_t i);


// VLN_OK means that the handler has run or that the request now waits on a node. After VLN_ERROR
// the request and its event are already freed, so the caller must not use them.
vln_int_t
vln_resolve_name(vln_resolver_ctx_t *ctx)
{
    bool             dotless;
    size_t           slen;
    u_char          *p;
    vln_int_t        rc;
    vln_str_t        name;
    vln_resolver_t  *r;

    r = ctx->resolver;

    // One trailing dot is dropped, so "example.com." and "example.com" share a node. The length
    // test keeps an empty name from being indexed at -1.
    if (ctx->name.len > 0 && ctx->name.data[ctx->name.len - 1] == '.') {
        ctx->name.len--;
    }

    vln_log_debug(VLN_LOG_DEBUG_CORE, r->log, 0, "resolve: \"%V\"",
                  &ctx->name);

    // A quick request goes straight to its handler with what it already carries; neither the cache
    // nor a name server is asked.
    if (ctx->quick) {
        ctx->handler(ctx);
        return VLN_OK;
    }

    if (ctx->service.len) {
        slen = ctx->service.len;
        // A dot tells a complete prefix from a bare service. "http" with "example.com" takes 1 + 4
        // + 6 + 11 = 22 bytes, while "_sip._udp" is used as it stands and takes 9 + 1 + 11 = 21.
        dotless = (vln_strlchr(ctx->service.data, ctx->service.data + slen,
                               '.')
                   == NULL);

        if (dotless) {
            /* "_http._tcp.example.com" */
            name.len = 1 + slen + sizeof("._tcp.") - 1 + ctx->name.len;

        } else {
            name.len = slen + 1 + ctx->name.len;
        }

        name.data = (u_char *) vln_resolver_alloc(r, name.len);
        if (name.data == NULL) {
            goto failed;
        }

        if (dotless) {
            p = vln_cpymem(name.data, "_", 1);
            p = vln_cpymem(p, ctx->service.data, slen);
            p = vln_cpymem(p, "._tcp.", sizeof("._tcp.") - 1);

        } else {
            p = vln_cpymem(name.data, ctx->service.data, slen);
            *p++ = '.';
        }

        if (ctx->name.len) {
            vln_memcpy(p, ctx->name.data, ctx->name.len);
        }

        rc = vln_resolve_name_locked(r, ctx, &name);

        // The joined name is needed only during the call, because a new node keeps its own copy of
        // it.
        vln_resolver_free(r, name.data);

    } else {
        // The lookup lower-cases the name in place, so the bytes behind ctx->name change here.
        rc = vln_resolve_name_locked(r, ctx, &ctx->name);
    }

    if (rc == VLN_OK) {
        return VLN_OK;
    }

failed:

    if (ctx->event) {
        if (ctx->event->timer_set) {
            vln_event_timer_disarm(ctx->event);
        }

        vln_resolver_free(r, ctx->event);
    }

    vln_resolver_free(r, ctx);

    return VLN_ERROR;
}


// The name must be writable. A cache hit on a CNAME calls this again for the target with the whole
// chain, so ctx may stand for several requests, and its first one decides between the SRV and the
// name tree.
vln_int_t
vln_resolve_name_locked(vln_resolver_t *r, vln_resolver_ctx_t *ctx,
    vln_str_t *name)
{
    uint32_t               hash;
    vln_int_t              rc;
    vln_uint_t             srv;
    vln_rbtree_t          *tree;
    vln_queue_t           *resend_queue;
    vln_resolver_ctx_t    *next, **last;
    vln_resolver_node_t   *rn;

    vln_strlow(name->data, name->data, name->len);

    // Hashing after the lower-casing gives "Example.COM" and "example.com" the same key.
    hash = vln_crc32_short(name->data, name->len);

    srv = ctx->service.len ? 1 : 0;
    tree = srv ? &r->srv_rbtree : &r->name_rbtree;
    resend_queue = srv ? &r->srv_resend_queue : &r->name_resend_queue;

    rn = vln_resolver_lookup_name(tree, name, hash);

    if (rn) {

        /* ctx may be a chain after a CNAME */
        for (last = &ctx->next; *last; last = &(*last)->next) { /* void */ }

        if (rn->valid >= vln_time()) {
            *last = rn->waiting;
            // The waiting requests now hang on the end of the chain and are answered with it, so
            // the node must let go of them.
            rn->waiting = NULL;

            return vln_resolve_name_hit(r, ctx, rn);
        }

        if (rn->waiting) {
            // All timers are armed before the chain is linked to the node. If one fails, the
            // caller can still free its requests without leaving the node pointing at them.
            for (next = ctx; next; next = next->next) {
                if (vln_resolver_set_timeout(r, next) != VLN_OK) {
                    return VLN_ERROR;
                }
            }

            *last = rn->waiting;
            rn->waiting = ctx;

            // The chain already ends in the older waiters, so this loop passes over them too.
            for (next = ctx; next; next = next->next) {
                next->state = VLN_AGAIN;
                next->async = 1;
                next->node = rn;
            }

            return VLN_OK;
        }

        /* stale and nobody waits: ask again with this node */

        vln_queue_remove(&rn->queue);

        // One free covers both messages; query6 is only cleared, as it has no block of its own.
        if (rn->query) {
            vln_resolver_free(r, rn->query);
            rn->query = NULL;
            rn->query6 = NULL;
        }

        if (rn->cnlen) {
            vln_resolver_free(r, rn->u.cname);
            rn->cnlen = 0;
        }

        // A single address is stored inside the node and needs no free; only an array of two or
        // more does. The pending mark is not a count and must not be taken for one.
        if (rn->naddrs > 1 && rn->naddrs != VLN_RESOLVER_PENDING) {
            vln_resolver_free(r, rn->u.addrs);
        }

        if (rn->naddrs6 > 1 && rn->naddrs6 != VLN_RESOLVER_PENDING) {
            vln_resolver_free(r, rn->u6.addrs6);
        }

        if (rn->nsrvs) {
            // The target names go first, since they are reached through the array that is freed
            // after the loop.
            for (vln_uint_t i = 0; i < rn->nsrvs; i++) {
                if (rn->u.srvs[i].name.data) {
                    vln_resolver_free(r, rn->u.srvs[i].name.data);
                }
            }

            vln_resolver_free(r, rn->u.srvs);
            rn->nsrvs = 0;
        }

        // With the counts at zero, freeing the node on a later failure does not release the old
        // arrays a second time.
        rn->naddrs = 0;
        rn->naddrs6 = 0;

    } else {

        rn = (vln_resolver_node_t *) vln_resolver_calloc(r,
                                                 sizeof(vln_resolver_node_t));
        if (rn == NULL) {
            return VLN_ERROR;
        }

        if (name->len) {
            rn->name = vln_resolver_dup(r, name->data, name->len);
            // The node is not in the tree yet, so it is freed directly instead of through the
            // failed path, which would try to delete it from there.
            if (rn->name == NULL) {
                vln_resolver_free(r, rn);
                return VLN_ERROR;
            }
        }

        rn->node.key = hash;
        // nlen is 16 bits wide. Without the limit a length of 65536 would be stored as 0; such a
        // name is far beyond what can be encoded anyway.
        rn->nlen = (u_short) vln_min(name->len, (size_t) 0xffff);

        vln_rbtree_insert(tree, &rn->node);
    }

    rc = vln_resolver_create_name_query(r, rn, name, srv);

    if (rc == VLN_ERROR) {
        goto failed;
    }

    // The node is dropped, so the refusal is not cached. VLN_OK is still right for the caller: the
    // requests have been answered, and VLN_ERROR would make it free them again.
    if (rc == VLN_DECLINED) {
        vln_rbtree_delete(tree, &rn->node);
        vln_resolver_free_node(r, rn);

        /* not a valid name: nothing could ever answer it */
        for (next = ctx; next; next = next->next) {
            // The node has just been freed, and the handlers must not find a pointer to it.
            next->node = NULL;
        }

        vln_resolver_report_chain(r, ctx, VLN_RESOLVE_NXDOMAIN);

        return VLN_OK;
    }

    // An SRV lookup awaits one answer and marks only naddrs. A name lookup marks each enabled
    // address family, so with IPv6 off nothing is awaited for naddrs6.
    if (srv) {
        rn->naddrs = VLN_RESOLVER_PENDING;
        rn->naddrs6 = 0;

    } else {
        rn->naddrs = r->ipv4 ? VLN_RESOLVER_PENDING : 0;
        rn->naddrs6 = r->ipv6 ? VLN_RESOLVER_PENDING : 0;
    }

    if (vln_resolver_query_node(r, rn, ctx, resend_queue) == VLN_OK) {
        return VLN_OK;
    }

failed:

    // Only the node is dropped here; the requests stay with the caller, which still owns them
    // after VLN_ERROR.
    vln_rbtree_delete(tree, &rn->node);

    vln_resolver_free_node(r, rn);

    return VLN_ERROR;
}


/* A cache hit for the chain ctx, which already holds the node's waiting
 * requests. */

static vln_int_t
vln_resolve_name_hit(vln_resolver_t *r, vln_resolver_ctx_t *ctx,
    vln_resolver_node_t *rn)
{
    vln_str_t             name;
    vln_uint_t            naddrs, naddrs6;
    vln_queue_t          *expire_queue;
    vln_resolver_ctx_t   *next;
    vln_resolver_addr_t  *addrs;

    vln_log_debug(VLN_LOG_DEBUG_CORE, r->log, 0, "resolve cached");

    // The queue has to match the tree that vln_resolve_name_locked chose by the same test.
    expire_queue = ctx->service.len ? &r->srv_expire_queue
                                    : &r->name_expire_queue;

    vln_queue_remove(&rn->queue);

    rn->expire = vln_time() + r->expire;

    vln_queue_insert_head(expire_queue, &rn->queue);

    // A family still pending counts as empty, so two IPv4 addresses with IPv6 outstanding are
    // delivered as two.
    naddrs = (rn->naddrs == VLN_RESOLVER_PENDING) ? 0 : rn->naddrs;
    naddrs6 = (rn->naddrs6 == VLN_RESOLVER_PENDING) ? 0 : rn->naddrs6;

    if (naddrs + naddrs6) {

        // A lone IPv4 address needs no allocation, because vln_resolver_deliver builds it inside
        // each request. A lone IPv6 address still goes through the exported array.
        if (naddrs == 1 && naddrs6 == 0) {
            addrs = NULL;

        } else {
            addrs = vln_resolver_export(r, rn, 1);
            if (addrs == NULL) {
                return VLN_ERROR;
            }
        }

        vln_resolver_deliver(ctx, rn, addrs, naddrs + naddrs6);

        if (addrs) {
            // The whole chain shared this array, so it can go only after the last handler, and a
            // handler that needs the addresses for longer has to copy them.
            vln_resolver_free_addrs(r, addrs);
        }

        return VLN_OK;
    }

    if (rn->nsrvs) {
        while (ctx) {
            // Starting the sub-requests can already end in the request's handler, so next is read
            // beforehand.
            next = ctx->next;
            vln_resolver_resolve_srv_names(ctx, rn);
            ctx = next;
        }

        return VLN_OK;
    }

    /* a CNAME */

    if (ctx->recursion++ < VLN_RESOLVER_MAX_RECURSION) {
        // The limit is counted on the first request of the chain. Each hop raises it by one, so
        // CNAMEs that point at each other end in NXDOMAIN below instead of recursing forever.
        name.len = rn->cnlen;
        name.data = rn->u.cname;

        return vln_resolve_name_locked(r, ctx, &name);
    }

    vln_resolver_report_chain(r, ctx, VLN_RESOLVE_NXDOMAIN);

    return VLN_OK;
}


void
vln_resolver_deliver(vln_resolver_ctx_t *ctx, vln_resolver_node_t *rn,
    vln_resolver_addr_t *addrs, vln_uint_t n)
{
    vln_resolver_ctx_t  *next;

    while (ctx) {
        next = ctx->next;

        ctx->state = VLN_OK;
        ctx->valid = rn->valid;
        ctx->naddrs = n;

        // Without an array, each request gets the address in its own storage, with the port left
        // at zero. Otherwise ctx->addrs points to the shared array, which the caller of this
        // function frees.
        if (addrs == NULL) {
            ctx->addrs = &ctx->addr;
            ctx->addr.sockaddr = (struct sockaddr *) &ctx->sin;
            ctx->addr.socklen = sizeof(struct sockaddr_in);
            vln_memzero(&ctx->sin, sizeof(struct sockaddr_in));
            ctx->sin.sin_family = AF_INET;
            ctx->sin.sin_addr.s_addr = rn->u.addr;

        } else {
            ctx->addrs = addrs;
        }

        ctx->handler(ctx);

        ctx = next;
    }
}


vln_resolver_addr_t *
vln_resolver_export(vln_resolver_t *r, vln_resolver_node_t *rn,
    vln_uint_t rotate)
{
    vln_uint_t            d, i, j, n, naddrs, naddrs6;
    in_addr_t            *addr;
    struct in6_addr      *addr6;
    vln_sockaddr_t       *sockaddr;
    vln_resolver_addr_t  *dst;

    naddrs = (rn->naddrs == VLN_RESOLVER_PENDING) ? 0 : rn->naddrs;
    naddrs6 = (rn->naddrs6 == VLN_RESOLVER_PENDING) ? 0 : rn->naddrs6;

    // At least one address is required: n is the divisor when rotating, and
    // vln_resolver_free_addrs reads entry 0.
    n = naddrs + naddrs6;

    dst = (vln_resolver_addr_t *) vln_resolver_calloc(r,
                                          n * sizeof(vln_resolver_addr_t));
    if (dst == NULL) {
        return NULL;
    }

    sockaddr = (vln_sockaddr_t *) vln_resolver_calloc(r,
                                               n * sizeof(vln_sockaddr_t));
    if (sockaddr == NULL) {
        vln_resolver_free(r, dst);
        return NULL;
    }

    // i is the slot where filling starts, j the first address taken within a family. With three
    // IPv4 and two IPv6 addresses, i = 3 and j = 1, the IPv4 addresses 1, 2, 0 land in slots 3, 4,
    // 0 and the IPv6 ones in slots 1 and 2.
    i = rotate ? vln_random() % n : 0;

    /* a family is rotated only when it has addresses: a name with only
     * IPv4 (or only IPv6) addresses would otherwise divide by zero */

    if (naddrs) {
        j = rotate ? vln_random() % naddrs : 0;

        addr = (naddrs == 1) ? &rn->u.addr : rn->u.addrs;

        for (d = 0; d < naddrs; d++) {
            dst[i].sockaddr = &sockaddr[i].sockaddr;
            dst[i].socklen = sizeof(struct sockaddr_in);
            sockaddr[i].sockaddr_in.sin_family = AF_INET;
            sockaddr[i].sockaddr_in.sin_addr.s_addr = addr[j++];

            if (j == naddrs) {
                j = 0;
            }

            // i wraps and is carried over to the IPv6 loop, so the n steps of both loops fill each
            // slot exactly once.
            if (++i == n) {
                i = 0;
            }
        }
    }

    if (naddrs6) {
        j = rotate ? vln_random() % naddrs6 : 0;

        addr6 = (naddrs6 == 1) ? &rn->u6.addr6 : rn->u6.addrs6;

        for (d = 0; d < naddrs6; d++) {
            dst[i].sockaddr = &sockaddr[i].sockaddr;
            dst[i].socklen = sizeof(struct sockaddr_in6);
            sockaddr[i].sockaddr_in6.sin6_family = AF_INET6;
            vln_memcpy(sockaddr[i].sockaddr_in6.sin6_addr.s6_addr,
                       addr6[j++].s6_addr, 16);

            if (j == naddrs6) {
                j = 0;
            }

            if (++i == n) {
                i = 0;
            }
        }
    }

    return dst;
}


void
vln_resolver_free_addrs(vln_resolver_t *r, vln_resolver_addr_t *addrs)
{
    /* slot i of the socket addresses belongs to entry i */
    vln_resolver_free(r, addrs[0].sockaddr);
    vln_resolver_free(r, addrs);
}


void
vln_resolver_resolve_srv_names(vln_resolver_ctx_t *ctx,
    vln_resolver_node_t *rn)
{
    vln_uint_t                i;
    vln_resolver_t           *r;
    vln_resolver_ctx_t       *cctx;
    vln_resolver_srv_name_t  *srvs;

    r = ctx->resolver;

    ctx->node = NULL;
    ctx->state = VLN_OK;
    ctx->valid = rn->valid;
    // The full count is set before the first sub-request starts. A cached target runs its handler
    // at once and lowers the count, which must not reach zero while later records have not been
    // started.
    ctx->count = rn->nsrvs;

    srvs = (vln_resolver_srv_name_t *) vln_resolver_calloc(r,
                                   rn->nsrvs * sizeof(vln_resolver_srv_name_t));
    if (srvs == NULL) {
        goto failed;
    }

    // Attached before the loop because vln_resolver_srv_names_handler searches ctx->srvs.
    ctx->srvs = srvs;
    ctx->nsrvs = rn->nsrvs;

    // From here on the time limit lies with the sub-requests, each of which takes over
    // ctx->timeout.
    if (ctx->event && ctx->event->timer_set) {
        vln_event_timer_disarm(ctx->event);
    }

    for (i = 0; i < (vln_uint_t) rn->nsrvs; i++) {
        // The extra byte keeps the size above zero for an empty target.
        srvs[i].name.data = (u_char *) vln_resolver_alloc(r,
                                               rn->u.srvs[i].name.len + 1);
        if (srvs[i].name.data == NULL) {
            goto failed;
        }

        /* an empty target (".") is looked up as it is and ends with
         * NXDOMAIN */
        srvs[i].name.len = rn->u.srvs[i].name.len;

        if (srvs[i].name.len) {
            vln_memcpy(srvs[i].name.data, rn->u.srvs[i].name.data,
                       srvs[i].name.len);
        }

        cctx = vln_resolve_start(r, NULL);
        if (cctx == NULL || cctx == VLN_NO_RESOLVER) {
            goto failed;
        }

        // The sub-request shares the bytes of srvs[i].name, so they must outlive it.
        cctx->name = srvs[i].name;
        cctx->handler = vln_resolver_srv_names_handler;
        cctx->data = ctx;
        cctx->timeout = ctx->timeout;

        // The slot is filled in before the lookup starts: the handler may run inside
        // vln_resolve_name and needs ctx to find the slot and port to complete the addresses.
        srvs[i].ctx = cctx;
        srvs[i].priority = rn->u.srvs[i].priority;
        srvs[i].weight = rn->u.srvs[i].weight;
        srvs[i].port = rn->u.srvs[i].port;

        if (vln_resolve_name(cctx) == VLN_ERROR) {
            // vln_resolve_name has already freed the sub-request, so the slot must not keep its
            // pointer.
            srvs[i].ctx = NULL;
            goto failed;
        }
    }

    // ctx is not read after the last lookup, as its handler may have run by then and released it.
    return;

failed:

    ctx->state = VLN_ERROR;
    // A failure is valid for r->valid, or for 10 when that is zero: at time 1000 it would hold
    // until 1010.
    ctx->valid = vln_time() + (r->valid ? r->valid : 10);

    ctx->handler(ctx);
}


static void
vln_resolver_srv_names_handler(vln_resolver_ctx_t *cctx)
{
    vln_uint_t                i;
    vln_addr_t               *addrs;
    vln_resolver_t           *r;
    vln_sockaddr_t           *sockaddr;
    vln_resolver_ctx_t       *ctx;
    vln_resolver_srv_name_t  *srv;

    r = cctx->resolver;
    ctx = (vln_resolver_ctx_t *) cctx->data;
    srv = NULL;

    for (i = 0; i < ctx->nsrvs; i++) {
        if (ctx->srvs[i].ctx == cctx) {
            srv = &ctx->srvs[i];
            break;
        }
    }

    ctx->count--;
    ctx->async = cctx->async;

    srv->ctx = NULL;
    srv->state = cctx->state;

    if (cctx->naddrs) {

        // The merged answer lasts only as long as its shortest part. Starting from 100 for the SRV
        // records, targets valid until 120 and 80 leave 80.
        ctx->valid = vln_min(ctx->valid, cctx->valid);

        // The addresses are copied because those of the sub-request may sit in a shared array or
        // inside cctx itself, and neither lasts beyond this handler.
        addrs = (vln_addr_t *) vln_resolver_calloc(r,
                                            cctx->naddrs * sizeof(vln_addr_t));
        if (addrs == NULL) {
            srv->state = VLN_ERROR;
            goto done;
        }

        sockaddr = (vln_sockaddr_t *) vln_resolver_alloc(r,
                                        cctx->naddrs * sizeof(vln_sockaddr_t));
        if (sockaddr == NULL) {
            vln_resolver_free(r, addrs);
            srv->state = VLN_ERROR;
            goto done;
        }

        for (i = 0; i < cctx->naddrs; i++) {
            addrs[i].sockaddr = &sockaddr[i].sockaddr;
            addrs[i].socklen = cctx->addrs[i].socklen;

            vln_memcpy(&sockaddr[i], cctx->addrs[i].sockaddr,
                       addrs[i].socklen);

            // Looked-up addresses carry no port; the one from the SRV record is added to the copy.
            vln_inet_set_port(addrs[i].sockaddr, srv->port);
        }

        // Set only once both allocations have succeeded, so a failed slot keeps a count of zero.
        srv->addrs = addrs;
        srv->naddrs = cctx->naddrs;
    }

done:

    // Reached on success and on failure alike, and before the report, so the sub-request is gone
    // when the parent's handler runs.
    vln_resolve_name_done(cctx);

    if (ctx->count == 0) {
        vln_resolver_report_srv(r, ctx);
    }
}


static void
vln_resolver_report_srv(vln_resolver_t *r, vln_resolver_ctx_t *ctx)
{
    vln_uint_t                naddrs, nsrvs, i, k;
    vln_resolver_addr_t      *addrs;
    vln_resolver_srv_name_t  *srvs;

    srvs = ctx->srvs;
    nsrvs = ctx->nsrvs;

    naddrs = 0;

    // One target that ended in VLN_ERROR fails the whole request. Other targets without addresses
    // just add nothing to the sum.
    for (i = 0; i < nsrvs; i++) {
        if (srvs[i].state == VLN_ERROR) {
            ctx->state = VLN_ERROR;
            ctx->valid = vln_time() + (r->valid ? r->valid : 10);

            ctx->handler(ctx);
            return;
        }

        naddrs += srvs[i].naddrs;
    }

    if (naddrs == 0) {
        // With no address at all, NXDOMAIN from one target outweighs the other states; without it
        // the first target's state is passed on.
        ctx->state = srvs[0].state;

        for (i = 0; i < nsrvs; i++) {
            if (srvs[i].state == VLN_RESOLVE_NXDOMAIN) {
                ctx->state = VLN_RESOLVE_NXDOMAIN;
                break;
            }
        }

        ctx->valid = vln_time() + (r->valid ? r->valid : 10);

        ctx->handler(ctx);
        return;
    }

    addrs = (vln_resolver_addr_t *) vln_resolver_calloc(r,
                                        naddrs * sizeof(vln_resolver_addr_t));
    if (addrs == NULL) {
        ctx->state = VLN_ERROR;
        ctx->valid = vln_time() + (r->valid ? r->valid : 10);

        ctx->handler(ctx);
        return;
    }

    i = 0;
    k = 0;

    while (k < nsrvs) {
        vln_uint_t  end = k;

        // Only neighbours are compared, so entries of equal priority must be adjacent. Priorities
        // 10, 10, 20 form the groups 0..1 and 2, and the addresses are listed in that order.
        while (end < nsrvs && srvs[end].priority == srvs[k].priority) {
            end++;
        }

        i = vln_resolver_srv_group(srvs, k, end, addrs, i);
        k = end;
    }

    ctx->state = VLN_OK;
    ctx->addrs = addrs;
    ctx->naddrs = i;

    ctx->handler(ctx);

    // Only the list is freed. The socket addresses it points to belong to the entries of
    // ctx->srvs.
    vln_resolver_free(r, addrs);
}


/*
 * Appends the addresses of the entries k .. end-1 (one priority) to
 * addrs from position i: the first entry is drawn by weight times
 * address count, the others follow in order, wrapping.  The new
 * position.
 */

static vln_uint_t
vln_resolver_srv_group(vln_resolver_srv_name_t *srvs, vln_uint_t k,
    vln_uint_t end, vln_resolver_addr_t *addrs, vln_uint_t i)
{
    vln_uint_t                j, l, m, w, weight, first;
    vln_resolver_srv_name_t  *srv;

    weight = 0;

    for (j = k; j < end; j++) {
        weight += srvs[j].naddrs * srvs[j].weight;
    }

    if (weight == 0) {
        return i;
    }

    // With products 1 and 6, w runs from 0 to 6. For w = 4 the first entry is passed over and w
    // drops to 3, which is below 6, so the second is chosen; only w = 0 picks the first.
    w = vln_random() % weight;
    first = k;

    for (j = k; j < end; j++) {
        if (srvs[j].naddrs * srvs[j].weight > w) {
            first = j;
            break;
        }

        w -= srvs[j].naddrs * srvs[j].weight;
    }

    for (l = 0; l < end - k; l++) {
        // For k = 2, end = 5 and first = 4 the entries are visited in the order 4, 2, 3.
        srv = &srvs[k + (first - k + l) % (end - k)];

        for (m = 0; m < srv->naddrs; m++) {
            addrs[i].sockaddr = srv->addrs[m].sockaddr;
            addrs[i].socklen = srv->addrs[m].socklen;
            addrs[i].name = srv->name;
            addrs[i].priority = srv->priority;
            addrs[i].weight = srv->weight;
            i++;
        }
    }

    return i;
}
