/*
 * The resolver record: creation from the directive's words, cleanup with
 * the configuration, the cache trees, requests and their ends.
 */
#include "vln_resolver_internal.h"

#include <stdlib.h>


static void vln_resolver_cleanup(void *data);
static void vln_resolver_cleanup_tree(vln_resolver_t *r, vln_rbtree_t *tree);
static char *vln_resolver_parse_word(vln_conf_t *cf, vln_resolver_t *r,
    vln_str_t *word);
static vln_int_t vln_resolver_switch(vln_str_t *word, size_t skip,
    vln_uint_t *on);
static void vln_resolver_rbtree_insert_value(vln_rbtree_node_t *temp,
    vln_rbtree_node_t *node, vln_rbtree_node_t *sentinel);
static void vln_resolver_rbtree_insert_addr6_value(vln_rbtree_node_t *temp,
    vln_rbtree_node_t *node, vln_rbtree_node_t *sentinel);
static void vln_resolver_timeout_handler(vln_event_t *ev);
static void vln_resolver_expire(vln_resolver_t *r, vln_rbtree_t *tree,
    vln_queue_t *queue);
static void vln_resolver_unlink(vln_resolver_ctx_t *ctx);
static void vln_resolver_free_ctx(vln_resolver_t *r, vln_resolver_ctx_t *ctx);


// Builds the record in cf->pool in a fixed order: zeroed memory, cleanup hook, empty trees and
// queues, defaults, then the words, which overwrite the defaults. A null return frees nothing by
// hand; what was built stays with the pool and its cleanup.
vln_resolver_t *
vln_resolver_create(vln_conf_t *cf, vln_str_t *names, vln_uint_t n)
{
    char                *rv;
    vln_uint_t           i;
    vln_resolver_t      *r;
    vln_pool_cleanup_t  *cln;

    r = (vln_resolver_t *) vln_pcalloc(cf->pool, sizeof(vln_resolver_t));
    if (r == NULL) {
        return NULL;
    }

    r->event = (vln_event_t *) vln_pcalloc(cf->pool, sizeof(vln_event_t));
    if (r->event == NULL) {
        return NULL;
    }

    // Registered before the steps that can still fail, so sockets and cache are released for a
    // half-configured resolver too. From here to the next possible return the trees and queues
    // have to become valid, because the cleanup walks the trees whatever happened in between.
    cln = vln_pool_cleanup_add(cf->pool, 0);
    if (cln == NULL) {
        return NULL;
    }

    cln->handler = vln_resolver_cleanup;
    cln->data = r;

    r->ipv4 = 1;
    r->ipv6 = 1;

    // Names, services and IPv6 addresses are keyed by a 32-bit hash, which can collide, so those
    // trees take an insert function that orders equal keys by the full value. An IPv4 address is
    // its own key and needs no second comparison.
    vln_rbtree_init(&r->name_rbtree, &r->name_sentinel,
                    vln_resolver_rbtree_insert_value);
    vln_rbtree_init(&r->srv_rbtree, &r->srv_sentinel,
                    vln_resolver_rbtree_insert_value);
    vln_rbtree_init(&r->addr_rbtree, &r->addr_sentinel,
                    vln_rbtree_insert_value);
    vln_rbtree_init(&r->addr6_rbtree, &r->addr6_sentinel,
                    vln_resolver_rbtree_insert_addr6_value);

    vln_queue_init(&r->name_resend_queue);
    vln_queue_init(&r->srv_resend_queue);
    vln_queue_init(&r->addr_resend_queue);
    vln_queue_init(&r->addr6_resend_queue);

    vln_queue_init(&r->name_expire_queue);
    vln_queue_init(&r->srv_expire_queue);
    vln_queue_init(&r->addr_expire_queue);
    vln_queue_init(&r->addr6_expire_queue);

    r->event->handler = vln_resolver_resend_handler;
    r->event->data = r;
    r->event->log = &cf->cycle->new_log;
    r->event->cancelable = 1;
    r->ident = -1;

    // These times are in seconds; vln_resolver_query_node multiplies resend_timeout by 1000 when
    // it arms the timer, so 5 becomes 5000 ms. A valid of 0 means that no time was configured.
    r->resend_timeout = 5;
    r->tcp_timeout = 5;
    r->expire = 30;
    r->valid = 0;

    r->log = &cf->cycle->new_log;
    r->log_level = VLN_LOG_ERR;

    // The array has to exist before the words are parsed, since each name server is pushed onto
    // it. With n == 0 it stays zeroed, and nelts of 0 is what vln_resolve_start tests to answer
    // VLN_NO_RESOLVER. n is only the initial capacity: one host name may add several entries.
    if (n && vln_array_init(&r->connections, cf->pool, n,
                            sizeof(vln_resolver_connection_t))
             != VLN_OK)
    {
        return NULL;
    }

    for (i = 0; i < n; i++) {
        rv = vln_resolver_parse_word(cf, r, &names[i]);

        // VLN_CONF_ERROR means that the message has been logged already; any other string is
        // itself the message and is logged here.
        if (rv == VLN_CONF_ERROR) {
            return NULL;
        }

        if (rv != VLN_CONF_OK) {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0, "%s", rv);
            return NULL;
        }
    }

    if (!r->ipv4 && !r->ipv6) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "\"ipv4\" and \"ipv6\" cannot both be \"off\"");
        return NULL;
    }

    // Words can be given without any of them being a server: "valid=30s ipv4=off" has n = 2 but
    // leaves nelts at 0.
    if (n && r->connections.nelts == 0) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0, "no name servers defined");
        return NULL;
    }

    return r;
}


/* One word of the directive: a switch, or a name server (every address
 * of a host name becomes one). */

static char *
vln_resolver_parse_word(vln_conf_t *cf, vln_resolver_t *r, vln_str_t *word)
{
    vln_str_t                   s;
    vln_url_t                   u;
    vln_uint_t                  j, on;
    vln_int_t                   valid;
    vln_resolver_connection_t  *rec;

    // The length is tested before the comparison because a word is counted by len, and a short one
    // must not be read past its end. The same holds for the switches below.
    if (word->len >= 6 && vln_strncmp(word->data, "valid=", 6) == 0) {
        s.len = word->len - 6;
        s.data = word->data + 6;

        valid = vln_parse_time(&s, 1);

        if (valid == VLN_ERROR) {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                               "invalid parameter: %V", word);
            return VLN_CONF_ERROR;
        }

        // Stored as parsed. A configured 0 cannot be told from the default, so
        // vln_resolver_report_chain treats both alike.
        r->valid = valid;
        return VLN_CONF_OK;
    }

    if (word->len >= 5
        && (vln_strncmp(word->data, "ipv4=", 5) == 0
            || vln_strncmp(word->data, "ipv6=", 5) == 0))
    {
        if (vln_resolver_switch(word, 5, &on) != VLN_OK) {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                               "invalid parameter: %V", word);
            return VLN_CONF_ERROR;
        }

        // Index 3 is the digit in "ipv4=" or "ipv6="; the comparison above has left only these
        // two, so anything but '4' is the IPv6 switch.
        if (word->data[3] == '4') {
            r->ipv4 = on;

        } else {
            r->ipv6 = on;
        }

        return VLN_CONF_OK;
    }

    vln_memzero(&u, sizeof(vln_url_t));

    // A word that is no switch is taken as a server address, with port 53 unless it names another.
    // A misspelt parameter therefore ends up here as well and is reported, if at all, as a bad
    // address.
    u.url = *word;
    u.default_port = 53;

    if (vln_parse_url(cf->pool, &u) != VLN_OK) {
        if (u.err) {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                               "%s in resolver \"%V\"", u.err, &u.url);
        }

        return VLN_CONF_ERROR;
    }

    rec = (vln_resolver_connection_t *) vln_array_push_n(&r->connections,
                                                         u.naddrs);
    if (rec == NULL) {
        return VLN_CONF_ERROR;
    }

    // The pushed entries are cleared so that udp, tcp and both buffers start as null; the loop
    // then sets only the address fields and the link back to r.
    vln_memzero(rec, u.naddrs * sizeof(vln_resolver_connection_t));

    for (j = 0; j < u.naddrs; j++) {
        rec[j].sockaddr = u.addrs[j].sockaddr;
        rec[j].socklen = u.addrs[j].socklen;
        rec[j].server = u.addrs[j].name;
        rec[j].resolver = r;
    }

    return VLN_CONF_OK;
}


// Accepts exactly "on" or "off" after the first skip bytes and leaves *on untouched otherwise. The
// caller must have checked that the word has at least skip bytes, or the unsigned subtraction
// would wrap. For "ipv4=on" len is 7 - 5 = 2; "ipv4=only" leaves 4 and is refused, since the exact
// length rules out mere prefixes.
static vln_int_t
vln_resolver_switch(vln_str_t *word, size_t skip, vln_uint_t *on)
{
    u_char  *v = word->data + skip;
    size_t   len = word->len - skip;

    if (len == 2 && vln_strncmp(v, "on", 2) == 0) {
        *on = 1;
        return VLN_OK;
    }

    if (len == 3 && vln_strncmp(v, "off", 3) == 0) {
        *on = 0;
        return VLN_OK;
    }

    return VLN_ERROR;
}


// Runs when the pool is destroyed. It frees heap memory, timers and sockets, but not r or
// r->event, which belong to the pool. Requests still waiting are freed without their handlers
// being called, so their owners must not use them afterwards.
static void
vln_resolver_cleanup(void *data)
{
    vln_uint_t                  i;
    vln_resolver_t             *r;
    vln_resolver_connection_t  *rec;

    r = (vln_resolver_t *) data;

    vln_log_debug(VLN_LOG_DEBUG_CORE, r->log, 0, "cleanup resolver");

    vln_resolver_cleanup_tree(r, &r->name_rbtree);
    vln_resolver_cleanup_tree(r, &r->srv_rbtree);
    vln_resolver_cleanup_tree(r, &r->addr_rbtree);
    vln_resolver_cleanup_tree(r, &r->addr6_rbtree);

    // Freeing a waiting request may have stopped this timer already, but a node without waiters
    // frees no request, so the timer can still be set here.
    if (r->event->timer_set) {
        vln_event_timer_disarm(r->event);
    }

    rec = (vln_resolver_connection_t *) r->connections.elts;

    for (i = 0; i < r->connections.nelts; i++) {
        vln_resolver_close_connections(&rec[i], 1);
    }
}


static void
vln_resolver_cleanup_tree(vln_resolver_t *r, vln_rbtree_t *tree)
{
    vln_resolver_ctx_t   *ctx, *next;
    vln_resolver_node_t  *rn;

    // Each pass deletes the smallest node, so the loop ends when the root is the sentinel. The
    // cast works because node is the first member of vln_resolver_node_t.
    while (tree->root != tree->sentinel) {
        rn = (vln_resolver_node_t *) vln_rbtree_min(tree->root,
                                                    tree->sentinel);

        // Every node in a tree must also be on a queue, or this removal would follow unset links.
        // It precedes the loop below because vln_resolver_free_ctx looks at the resend queues to
        // decide whether the resend timer is still needed.
        vln_queue_remove(&rn->queue);

        for (ctx = rn->waiting; ctx; ctx = next) {
            // The successor is read first, as the request is gone after the call.
            next = ctx->next;
            vln_resolver_free_ctx(r, ctx);
        }

        vln_rbtree_delete(tree, &rn->node);

        vln_resolver_free_node(r, rn);
    }
}


vln_resolver_ctx_t *
vln_resolve_start(vln_resolver_t *r, vln_resolver_ctx_t *temp)
{
    in_addr_t            addr;
    vln_resolver_ctx_t  *ctx;

    // A literal address is settled before the name server check, so it works even for a resolver
    // without servers. The result lives inside temp: addrs points to temp->addr and that to
    // temp->sin, so temp must not be copied or go out of scope while the result is in use. The
    // port is left 0.
    if (temp) {
        addr = vln_inet_addr(temp->name.data, temp->name.len);

        if (addr != INADDR_NONE) {
            temp->resolver = r;
            temp->state = VLN_OK;
            temp->naddrs = 1;
            temp->addrs = &temp->addr;
            temp->addr.sockaddr = (struct sockaddr *) &temp->sin;
            temp->addr.socklen = sizeof(struct sockaddr_in);
            vln_memzero(&temp->sin, sizeof(struct sockaddr_in));
            temp->sin.sin_family = AF_INET;
            temp->sin.sin_addr.s_addr = addr;
            // quick tells vln_resolve_name_done to return at once: temp belongs to the caller and
            // must not be freed to the heap, and it is on no node's chain.
            temp->quick = 1;

            return temp;
        }
    }

    if (r->connections.nelts == 0) {
        return VLN_NO_RESOLVER;
    }

    ctx = (vln_resolver_ctx_t *) vln_resolver_calloc(r,
                                                 sizeof(vln_resolver_ctx_t));
    if (ctx) {
        ctx->resolver = r;
    }

    return ctx;
}


const char *
vln_resolver_strerror(vln_int_t err)
{
    static const char *errors[] = {
        "Format error",     /* FORMERR */
        "Server failure",   /* SERVFAIL */
        "Host not found",   /* NXDOMAIN */
        "Unimplemented",    /* NOTIMP */
        "Operation refused" /* REFUSED */
    };

    // DNS codes count from 1 and the table from 0: 3 picks errors[2], "Host not found". Code 0 and
    // values above 5 fall through.
    if (err > 0 && err < 6) {
        return errors[err - 1];
    }

    if (err == VLN_RESOLVE_TIMEDOUT) {
        return "Operation timed out";
    }

    return "Unknown error";
}


vln_uint_t
vln_random(void)
{
    vln_uint_t  r1, r2, r3;

    // rand() is sure to give only 15 bits, so three values are laid over each other: with 15 bits
    // each they cover bits 16-30, 8-22 and 0-14. For 1, 2 and 3 the result is 65536 ^ 512 ^ 3 =
    // 66051. The mask keeps the result within 31 bits where rand() gives more.
    r1 = (vln_uint_t) rand();
    r2 = (vln_uint_t) rand();
    r3 = (vln_uint_t) rand();

    return ((r1 << 16) ^ (r2 << 8) ^ r3) & 0x7fffffff;
}


void *
vln_resolver_alloc(vln_resolver_t *r, size_t size)
{
    return vln_alloc(size, r->log);
}


void *
vln_resolver_calloc(vln_resolver_t *r, size_t size)
{
    return vln_calloc(size, r->log);
}


// Copies exactly size bytes onto the heap and adds no terminating zero; the caller keeps the
// length and frees the copy with vln_resolver_free.
u_char *
vln_resolver_dup(vln_resolver_t *r, void *src, size_t size)
{
    u_char  *dst;

    dst = (u_char *) vln_resolver_alloc(r, size);
    if (dst == NULL) {
        return NULL;
    }

    vln_memcpy(dst, src, size);

    return dst;
}


// Descends by hash first and compares names only when hashes are equal. Different names with one
// hash are ordinary neighbours in the tree, so a mismatch continues left or right instead of
// ending the search.
vln_resolver_node_t *
vln_resolver_lookup_name(vln_rbtree_t *tree, vln_str_t *name, uint32_t hash)
{
    vln_int_t             rc;
    vln_rbtree_node_t    *node, *sentinel;
    vln_resolver_node_t  *rn;

    node = tree->root;
    sentinel = tree->sentinel;

    while (node != sentinel) {
        if (hash < node->key) {
            node = node->left;
            continue;
        }

        if (hash > node->key) {
            node = node->right;
            continue;
        }

        rn = (vln_resolver_node_t *) node;

        // The sought name comes first, as the new node does in vln_resolver_cmp_names. Turning one
        // of the two around would send lookups down the other branch and lose colliding names.
        rc = vln_memn2cmp(name->data, rn->name, name->len, rn->nlen);

        if (rc == 0) {
            return rn;
        }

        node = (rc < 0) ? node->left : node->right;
    }

    return NULL;
}


// The key is the address as it stands in in_addr_t, so equal keys mean equal addresses and no
// further comparison is needed. Insertions must use the same byte order as lookups.
vln_resolver_node_t *
vln_resolver_lookup_addr(vln_resolver_t *r, in_addr_t addr)
{
    vln_rbtree_node_t  *node, *sentinel;

    node = r->addr_rbtree.root;
    sentinel = r->addr_rbtree.sentinel;

    while (node != sentinel) {
        if (addr < node->key) {
            node = node->left;
            continue;
        }

        if (addr > node->key) {
            node = node->right;
            continue;
        }

        return (vln_resolver_node_t *) node;
    }

    return NULL;
}


// hash must be computed the same way as the key the node was inserted with; the 16 address bytes
// then decide among equal hashes, in the order used by vln_resolver_cmp_addr6.
vln_resolver_node_t *
vln_resolver_lookup_addr6(vln_resolver_t *r, struct in6_addr *addr,
    uint32_t hash)
{
    vln_int_t             rc;
    vln_rbtree_node_t    *node, *sentinel;
    vln_resolver_node_t  *rn;

    node = r->addr6_rbtree.root;
    sentinel = r->addr6_rbtree.sentinel;

    while (node != sentinel) {
        if (hash < node->key) {
            node = node->left;
            continue;
        }

        if (hash > node->key) {
            node = node->right;
            continue;
        }

        rn = (vln_resolver_node_t *) node;

        rc = vln_memcmp(addr, &rn->addr6, 16);

        if (rc == 0) {
            return rn;
        }

        node = (rc < 0) ? node->left : node->right;
    }

    return NULL;
}


/* Equal keys are ordered by cmp(node, temp). */

static void
vln_resolver_rbtree_insert(vln_rbtree_node_t *temp, vln_rbtree_node_t *node,
    vln_rbtree_node_t *sentinel,
    vln_int_t (*cmp)(vln_resolver_node_t *, vln_resolver_node_t *))
{
    // p is the address of the child link to follow, so the same variable serves for the descent
    // and for hooking the node in. temp must be a real node, because its key is read before any
    // test for the sentinel.
    vln_rbtree_node_t  **p;

    for ( ;; ) {
        if (node->key < temp->key) {
            p = &temp->left;

        } else if (node->key > temp->key) {
            p = &temp->right;

        } else {
            // Suppose the key is 10 at temp and in the new node: a smaller name goes left, a
            // larger or identical one right.
            p = (cmp((vln_resolver_node_t *) node,
                     (vln_resolver_node_t *) temp)
                 < 0) ? &temp->left : &temp->right;
        }

        if (*p == sentinel) {
            break;
        }

        temp = *p;
    }

    *p = node;
    // temp is the last real node reached and so becomes the parent. The new leaf is red, which
    // leaves the number of black nodes on every path unchanged.
    node->parent = temp;
    node->left = sentinel;
    node->right = sentinel;
    vln_rbt_red(node);
}


static vln_int_t
vln_resolver_cmp_names(vln_resolver_node_t *one, vln_resolver_node_t *two)
{
    return vln_memn2cmp(one->name, two->name, one->nlen, two->nlen);
}


static vln_int_t
vln_resolver_cmp_addr6(vln_resolver_node_t *one, vln_resolver_node_t *two)
{
    return vln_memcmp(&one->addr6, &two->addr6, 16);
}


static void
vln_resolver_rbtree_insert_value(vln_rbtree_node_t *temp,
    vln_rbtree_node_t *node, vln_rbtree_node_t *sentinel)
{
    vln_resolver_rbtree_insert(temp, node, sentinel, vln_resolver_cmp_names);
}


static void
vln_resolver_rbtree_insert_addr6_value(vln_rbtree_node_t *temp,
    vln_rbtree_node_t *node, vln_rbtree_node_t *sentinel)
{
    vln_resolver_rbtree_insert(temp, node, sentinel, vln_resolver_cmp_addr6);
}


// Frees the node and the heap blocks it owns. The caller must first take it out of its tree and
// queue, because both links are embedded in it. Waiting requests are not touched.
void
vln_resolver_free_node(vln_resolver_t *r, vln_resolver_node_t *rn)
{
    vln_uint_t  i;

    // query6 has no free of its own, because both messages share the block that query points to.
    if (rn->query) {
        vln_resolver_free(r, rn->query);
    }

    if (rn->name) {
        vln_resolver_free(r, rn->name);
    }

    // cname, addrs and srvs share the union u, so at most one of cnlen, naddrs above 1 and nsrvs
    // may claim it; two at once would free the same pointer twice.
    if (rn->cnlen) {
        vln_resolver_free(r, rn->u.cname);
    }

    // A single address is stored in the union itself, so only a count of 2 or more has an array
    // behind it. VLN_RESOLVER_PENDING is 65535 as a number but stands for no array and has to be
    // excluded.
    if (rn->naddrs > 1 && rn->naddrs != VLN_RESOLVER_PENDING) {
        vln_resolver_free(r, rn->u.addrs);
    }

    if (rn->naddrs6 > 1 && rn->naddrs6 != VLN_RESOLVER_PENDING) {
        vln_resolver_free(r, rn->u6.addrs6);
    }

    if (rn->nsrvs) {
        for (i = 0; i < rn->nsrvs; i++) {
            if (rn->u.srvs[i].name.data) {
                vln_resolver_free(r, rn->u.srvs[i].name.data);
            }
        }

        vln_resolver_free(r, rn->u.srvs);
    }

    vln_resolver_free(r, rn);
}


// Arms the request's own timer, once: a request that already has an event keeps it, so the call
// can be repeated. With timeout 0 no timer is made and the request has no time limit of its own.
vln_int_t
vln_resolver_set_timeout(vln_resolver_t *r, vln_resolver_ctx_t *ctx)
{
    if (ctx->event || ctx->timeout == 0) {
        return VLN_OK;
    }

    ctx->event = (vln_event_t *) vln_resolver_calloc(r, sizeof(vln_event_t));
    if (ctx->event == NULL) {
        return VLN_ERROR;
    }

    ctx->event->handler = vln_resolver_timeout_handler;
    ctx->event->data = ctx;
    ctx->event->log = r->log;
    ctx->event->cancelable = ctx->cancelable;
    ctx->ident = -1;

    vln_event_timer_arm(ctx->event, ctx->timeout);

    return VLN_OK;
}


/* The query goes on: only this request is told. */

static void
vln_resolver_timeout_handler(vln_event_t *ev)
{
    vln_resolver_ctx_t  *ctx;

    ctx = (vln_resolver_ctx_t *) ev->data;

    ctx->state = VLN_RESOLVE_TIMEDOUT;

    // The state is set first because the handler reads it. The request is still on its node's
    // waiting chain, and vln_resolve_name_done or vln_resolve_addr_done takes it off on seeing
    // this state. Neither ctx nor ev may be used after the call, since the handler may have freed
    // both.
    ctx->handler(ctx);
}


// Sends rn's prepared query and makes the whole chain starting at ctx wait for it. On VLN_ERROR rn
// has not been put on resend_queue and its waiting field has not been set, so the caller still has
// to dispose of both node and chain.
vln_int_t
vln_resolver_query_node(vln_resolver_t *r, vln_resolver_node_t *rn,
    vln_resolver_ctx_t *ctx, vln_queue_t *resend_queue)
{
    vln_resolver_ctx_t  *next;

    // Servers are used in turn: the node takes the current one and the resolver's index moves on.
    // With three servers and an index of 2, this node uses 2 and the next query starts at 0.
    rn->last_connection = r->last_connection;
    vln_resolver_next_connection(r, &r->last_connection);

    rn->tcp = 0;
    rn->tcp6 = 0;
    rn->nsrvs = 0;

    // A failed send is tried once more on the following server. The second result is ignored,
    // because the node goes onto the resend queue either way.
    if (vln_resolver_send_query(r, rn) != VLN_OK) {
        vln_resolver_next_connection(r, &rn->last_connection);

        (void) vln_resolver_send_query(r, rn);
    }

    for (next = ctx; next; next = next->next) {
        if (vln_resolver_set_timeout(r, next) != VLN_OK) {
            return VLN_ERROR;
        }
    }

    // Has to be tested before the node is queued: afterwards the queues are never empty and the
    // timer would not start. If another query is outstanding, the timer is already running for it.
    if (vln_resolver_resend_empty(r)) {
        vln_event_timer_arm(r->event, (vln_msec_t) r->resend_timeout * 1000);
    }

    // For a node on a resend queue, expire holds the time at which the query is due again; on an
    // expire queue the same field holds the end of the cached entry's life.
    rn->expire = vln_time() + r->resend_timeout;

    // New nodes enter at the head, so the one waiting longest is at the tail.
    vln_queue_insert_head(resend_queue, &rn->queue);

    rn->code = 0;
    rn->cnlen = 0;
    rn->valid = 0;
    rn->ttl = UINT32_MAX;
    rn->waiting = ctx;

    // VLN_AGAIN marks a request as linked to a node; the done operations rely on it, together with
    // the node pointer, to unlink a request that ends early.
    for (next = ctx; next; next = next->next) {
        next->state = VLN_AGAIN;
        next->async = 1;
        next->node = rn;
    }

    return VLN_OK;
}


// True only when no query of any of the four kinds is outstanding. All of them share the one timer
// r->event, so it may be stopped only then.
vln_uint_t
vln_resolver_resend_empty(vln_resolver_t *r)
{
    return vln_queue_empty(&r->name_resend_queue)
           && vln_queue_empty(&r->srv_resend_queue)
           && vln_queue_empty(&r->addr_resend_queue)
           && vln_queue_empty(&r->addr6_resend_queue);
}


void
vln_resolver_next_connection(vln_resolver_t *r, vln_uint_t *last)
{
    // Wraps to the first server: with three servers the index runs 0, 1, 2, 0. Testing with >=
    // also brings an index beyond the array back to 0.
    if (++*last >= r->connections.nelts) {
        *last = 0;
    }
}


// Hands state to each request of a chain that the caller has already detached from its node. The
// next pointer is saved before the handler runs, because the handler normally ends the request and
// frees it.
void
vln_resolver_report_chain(vln_resolver_t *r, vln_resolver_ctx_t *ctx,
    vln_int_t state)
{
    vln_resolver_ctx_t  *next;

    while (ctx) {
        next = ctx->next;

        ctx->state = state;
        // With valid configured as 30 the result counts for 30 seconds from now; without a
        // configured time it counts for 10.
        ctx->valid = vln_time() + (r->valid ? r->valid : 10);

        ctx->handler(ctx);

        ctx = next;
    }
}


void
vln_resolve_name_done(vln_resolver_ctx_t *ctx)
{
    vln_uint_t       i;
    vln_resolver_t  *r;

    r = ctx->resolver;

    vln_log_debug(VLN_LOG_DEBUG_CORE, r->log, 0, "resolve name done: %i",
                  ctx->state);

    if (ctx->quick) {
        return;
    }

    if (ctx->event && ctx->event->timer_set) {
        vln_event_timer_disarm(ctx->event);
    }

    // Each SRV target may have a sub-request, which is ended by recursion before srvs is freed,
    // since the pointer to it is kept there. The sub-request may still be pending, and its own
    // state then takes it off its node.
    if (ctx->nsrvs) {
        for (i = 0; i < ctx->nsrvs; i++) {
            if (ctx->srvs[i].ctx) {
                vln_resolve_name_done(ctx->srvs[i].ctx);
            }

            if (ctx->srvs[i].addrs) {
                // Only the first entry's sockaddr is freed, so the socket addresses of one target
                // have to share a single block that starts there.
                vln_resolver_free(r, ctx->srvs[i].addrs->sockaddr);
                vln_resolver_free(r, ctx->srvs[i].addrs);
            }

            if (ctx->srvs[i].name.data) {
                vln_resolver_free(r, ctx->srvs[i].name.data);
            }
        }

        vln_resolver_free(r, ctx->srvs);
    }

    // Only in these two states can the request still be on a waiting chain. Leaving it there would
    // make the node call a freed request when the answer comes.
    if (ctx->state == VLN_AGAIN || ctx->state == VLN_RESOLVE_TIMEDOUT) {
        vln_resolver_unlink(ctx);
    }

    // Each finished request also pays for a little cache cleaning, in the tree its kind uses. ctx
    // is read here and therefore freed last.
    if (ctx->service.len) {
        vln_resolver_expire(r, &r->srv_rbtree, &r->srv_expire_queue);

    } else {
        vln_resolver_expire(r, &r->name_rbtree, &r->name_expire_queue);
    }

    vln_resolver_free_ctx(r, ctx);
}


void
vln_resolve_addr_done(vln_resolver_ctx_t *ctx)
{
    vln_resolver_t  *r;

    r = ctx->resolver;

    vln_log_debug(VLN_LOG_DEBUG_CORE, r->log, 0, "resolve addr done: %i",
                  ctx->state);

    if (ctx->event && ctx->event->timer_set) {
        vln_event_timer_disarm(ctx->event);
    }

    if (ctx->state == VLN_AGAIN || ctx->state == VLN_RESOLVE_TIMEDOUT) {
        vln_resolver_unlink(ctx);
    }

    // The family picks the cache to clean, so ctx->addr.sockaddr must still be valid when the
    // request is ended.
    if (ctx->addr.sockaddr->sa_family == AF_INET6) {
        vln_resolver_expire(r, &r->addr6_rbtree, &r->addr6_expire_queue);

    } else {
        vln_resolver_expire(r, &r->addr_rbtree, &r->addr_expire_queue);
    }

    vln_resolver_free_ctx(r, ctx);
}


/* Takes a pending (or timed-out) request off its node's waiting chain. */

static void
vln_resolver_unlink(vln_resolver_ctx_t *ctx)
{
    u_char                text[VLN_SOCKADDR_STRLEN];
    vln_str_t             addr;
    vln_resolver_ctx_t  **p, *w;
    vln_resolver_node_t  *rn;

    rn = ctx->node;

    if (rn) {
        // p points to the link that leads to w, so the head needs no special case. In a chain A,
        // B, C, removing B stores C in A's next; removing A stores B in rn->waiting. The node
        // itself stays cached and queued even when its chain becomes empty.
        p = &rn->waiting;

        for (w = rn->waiting; w; w = w->next) {
            if (w == ctx) {
                *p = w->next;
                return;
            }

            p = &w->next;
        }
    }

    // Reached when the request has no node or is not on that node's chain. An address request has
    // no name to print, so it is recognised by its empty name and service, and its address is
    // written out as text instead.
    if (ctx->addr.sockaddr && ctx->name.len == 0 && ctx->service.len == 0
        && ctx->nsrvs == 0)
    {
        addr.data = text;
        addr.len = vln_sock_ntop(ctx->addr.sockaddr, ctx->addr.socklen,
                                 text, VLN_SOCKADDR_STRLEN, 0);

        vln_log_error(VLN_LOG_ALERT, ctx->resolver->log, 0,
                      "could not cancel %V resolving", &addr);
        return;
    }

    vln_log_error(VLN_LOG_ALERT, ctx->resolver->log, 0,
                  "could not cancel %V resolving", &ctx->name);
}


static void
vln_resolver_free_ctx(vln_resolver_t *r, vln_resolver_ctx_t *ctx)
{
    if (ctx->event) {
        // The timer must be stopped before its event is freed, or it would later fire on released
        // memory.
        if (ctx->event->timer_set) {
            vln_event_timer_disarm(ctx->event);
        }

        vln_resolver_free(r, ctx->event);
    }

    vln_resolver_free(r, ctx);

    // With the last outstanding query gone there is nothing to send again, so the shared timer is
    // stopped too. r is used after ctx is freed, which is why it is passed separately.
    if (r->event->timer_set && vln_resolver_resend_empty(r)) {
        vln_event_timer_disarm(r->event);
    }
}


/* Drops at most two idle entries whose time has passed, oldest first. */

static void
vln_resolver_expire(vln_resolver_t *r, vln_rbtree_t *tree, vln_queue_t *queue)
{
    time_t                now;
    vln_uint_t            i;
    vln_queue_t          *q;
    vln_resolver_node_t  *rn;

    vln_log_debug(VLN_LOG_DEBUG_CORE, r->log, 0, "resolver expire");

    now = vln_time();

    // The limit keeps the cost of a single call small: of three overdue entries two go now and the
    // third when a later request ends.
    for (i = 0; i < 2; i++) {
        if (vln_queue_empty(queue)) {
            return;
        }

        q = vln_queue_last(queue);

        rn = vln_queue_data(q, vln_resolver_node_t, queue);

        // The tail is the oldest entry, so if it is still good the rest are not examined. An entry
        // with expire 100 survives at time 100 and is dropped from 101 on.
        if (now <= rn->expire) {
            return;
        }

        vln_log_debug(VLN_LOG_DEBUG_CORE, r->log, 0,
                      "resolver expire \"%*s\"", (size_t) rn->nlen, rn->name);

        // Both links are inside rn, so it leaves the queue and the tree before its memory is
        // released.
        vln_queue_remove(q);

        vln_rbtree_delete(tree, &rn->node);

        vln_resolver_free_node(r, rn);
    }
}
