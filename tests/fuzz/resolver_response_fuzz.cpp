/*
 * libFuzzer target for the DNS response reader.  Each input is one
 * message from a name server: its first byte says whether it came over
 * TCP, the rest is the message.  A fresh resolver has pending queries
 * for a name (A and AAAA), a service (SRV) and two addresses (PTR),
 * whose identifiers are set to the message's own so that the reader goes
 * past the identifier checks into the answers.  Nothing is ever sent:
 * the worker has no free connection, so every send fails.
 */
#include "vln_core.h"
#include "velno.h"
#include "vln_resolver_internal.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

void
discard(vln_log_t *, vln_uint_t, u_char *, size_t)
{
}

vln_log_t    fuzz_log;
vln_cycle_t  fuzz_cycle;
vln_time_t   fuzz_time;

struct Pending {
    vln_resolver_ctx_t  *ctx;
    bool                 addr;
};

void
handler(vln_resolver_ctx_t *ctx)
{
    /* read what a caller reads */
    for (vln_uint_t i = 0; ctx->state == VLN_OK && i < ctx->naddrs; i++) {
        (void) ctx->addrs[i].sockaddr->sa_family;
        (void) ctx->addrs[i].name.len;
    }
}

void
set_ident(vln_rbtree_t *tree, u_char hi, u_char lo)
{
    vln_rbtree_node_t *n;

    if (tree->root == tree->sentinel) {
        return;
    }

    for (n = vln_rbtree_min(tree->root, tree->sentinel); n;
         n = vln_rbtree_next(tree, n))
    {
        vln_resolver_node_t *rn = (vln_resolver_node_t *) n;

        for (u_char *q : { rn->query, rn->query6 }) {
            if (q) {
                q[0] = hi;
                q[1] = lo;
            }
        }
    }
}

}  // namespace


extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool  ready;

    if (!ready) {
        fuzz_log.log_level = VLN_LOG_EMERG;
        fuzz_log.writer = discard;
        vln_time_init();
        fuzz_time = *vln_cached_time;
        vln_queue_init(&fuzz_cycle.reusable_connections_queue);
        vln_cycle = &fuzz_cycle;
        fuzz_cycle.log = &fuzz_log;
        fuzz_cycle.new_log = fuzz_log;
        (void) vln_event_timer_init(&fuzz_log);
        ready = true;
    }

    if (size < 1) {
        return 0;
    }

    vln_cached_time = &fuzz_time;

    vln_pool_t *pool = vln_create_pool(4096, &fuzz_log);
    vln_conf_t  cf = {};
    cf.pool = pool;
    cf.temp_pool = pool;
    cf.cycle = &fuzz_cycle;
    cf.log = &fuzz_log;

    static u_char  server[] = "127.0.0.1:9";
    vln_str_t      words[] = { { sizeof(server) - 1, server } };

    vln_resolver_t *r = vln_resolver_create(&cf, words, 1);
    if (r == NULL) {
        vln_destroy_pool(pool);
        return 0;
    }

    static u_char  name[] = "a.test", service[] = "s";
    static sockaddr_in   sin;
    static sockaddr_in6  sin6;

    sin.sin_family = AF_INET;
    inet_pton(AF_INET, "192.0.2.1", &sin.sin_addr);
    sin6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "::1", &sin6.sin6_addr);

    Pending  pending[4];
    int      n = 0;

    for (int k = 0; k < 4; k++) {
        u_char nm[sizeof(name)];
        vln_resolver_ctx_t *ctx = vln_resolve_start(r, NULL);
        if (ctx == NULL || ctx == VLN_NO_RESOLVER) {
            continue;
        }

        ctx->handler = handler;
        ctx->timeout = 0;
        vln_int_t rc;

        if (k < 2) {
            vln_memcpy(nm, name, sizeof(name));
            ctx->name.data = (u_char *) vln_pnalloc(pool, sizeof(name));
            vln_memcpy(ctx->name.data, name, sizeof(name) - 1);
            ctx->name.len = sizeof(name) - 1;
            if (k == 1) {
                ctx->service.data = service;
                ctx->service.len = sizeof(service) - 1;
            }
            rc = vln_resolve_name(ctx);

        } else {
            ctx->addr.sockaddr = (k == 2) ? (sockaddr *) &sin
                                          : (sockaddr *) &sin6;
            ctx->addr.socklen = (k == 2) ? sizeof(sin) : sizeof(sin6);
            rc = vln_resolve_addr(ctx);
        }

        if (rc == VLN_OK) {
            pending[n++] = { ctx, k >= 2 };
        }
    }

    u_char  hi = size > 1 ? data[1] : 0, lo = size > 2 ? data[2] : 0;

    set_ident(&r->name_rbtree, hi, lo);
    set_ident(&r->srv_rbtree, hi, lo);
    set_ident(&r->addr_rbtree, hi, lo);
    set_ident(&r->addr6_rbtree, hi, lo);

    /* the message in a block of its own size, so that reading past it is
     * caught */
    u_char *msg = (u_char *) malloc(size - 1 ? size - 1 : 1);
    memcpy(msg, data + 1, size - 1);

    vln_resolver_process_response(r, msg, size - 1, data[0] & 1);

    free(msg);

    for (int k = 0; k < n; k++) {
        if (pending[k].addr) {
            vln_resolve_addr_done(pending[k].ctx);
        } else {
            vln_resolve_name_done(pending[k].ctx);
        }
    }

    /* the cleanup frees what the cache still holds */
    vln_destroy_pool(pool);

    return 0;
}
