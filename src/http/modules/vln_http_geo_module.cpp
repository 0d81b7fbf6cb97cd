/*
 * `geo` blocks: a variable whose value depends on an IP address, the
 * client's or one held by another variable, looked up by longest prefix
 * among networks or, with "ranges", among IPv4 address ranges.
 */
#include "vln_http_geo_module.h"


// Each geo block is read once at configuration time into a lookup context hung on a new variable,
// and that variable is computed from the context per request. While the block is parsed, a
// stack-held context gathers its lines; they build either a range table or a pair of radix trees,
// one for IPv4 and one for IPv6. On success the result moves to the lasting context, whose ranges
// flag tells the lookup which form was built. At run time the address comes from the connection or
// another variable, may be replaced through X-Forwarded-For, and is looked up as a host-order IPv4
// number or 16 IPv6 bytes.
static char *vln_http_geo_block(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);
static char *vln_http_geo(vln_conf_t *cf, vln_command_t *dummy, void *conf);


// Allowed only at the http level, with one or two arguments before the block: the new variable
// alone, or the address variable and then the new one.
static vln_command_t  vln_http_geo_commands[] = {

    { vln_string("geo"),
      VLN_HTTP_MAIN_CONF|VLN_CONF_BLOCK|VLN_CONF_TAKE12,
      vln_http_geo_block,
      0,
      0,
      NULL },

    vln_null_command
};


// No configuration hooks are needed, because each block's state is reached through the data field
// of the variable it defines.
static vln_http_module_t  vln_http_geo_module_ctx = {
    NULL,                                  /* preconfiguration */
    NULL,                                  /* postconfiguration */
    NULL,                                  /* create main configuration */
    NULL,                                  /* init main configuration */
    NULL,                                  /* create server configuration */
    NULL,                                  /* merge server configuration */
    NULL,                                  /* create location configuration */
    NULL                                   /* merge location configuration */
};


vln_module_t  vln_http_geo_module = {
    VLN_MODULE_V1,
    &vln_http_geo_module_ctx,              /* module context */
    vln_http_geo_commands,                 /* module directives */
    VLN_HTTP_MODULE,                       /* module type */
    NULL,                                  /* init master */
    NULL,                                  /* init module */
    NULL,                                  /* init process */
    NULL,                                  /* init thread */
    NULL,                                  /* exit thread */
    NULL,                                  /* exit process */
    NULL,                                  /* exit master */
    VLN_MODULE_V1_PADDING
};


/* The address the variable is about into addr; VLN_OK or VLN_ERROR. */
static vln_int_t
vln_http_geo_addr(vln_http_request_t *r, vln_http_geo_ctx_t *ctx,
    vln_addr_t *addr)
{
    vln_http_variable_value_t  *v;

    // Index -1 is what vln_http_geo_variable stores when the directive named no address variable,
    // so the peer address of the connection is used.
    if (ctx->index == -1) {
        vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                      "http geo started: %V", &r->connection->addr_text);

        addr->sockaddr = r->connection->sockaddr;
        addr->socklen = r->connection->socklen;

    } else {
        v = vln_http_get_flushed_variable(r, (vln_uint_t) ctx->index);

        // An absent variable, like one that does not parse as an address below, yields VLN_ERROR.
        // The caller turns that into a null address, so the lookup still gives a value instead of
        // failing the request.
        if (v == NULL || v->not_found) {
            vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                          "http geo not found");
            return VLN_ERROR;
        }

        vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                      "http geo started: %v", v);

        if (vln_parse_addr(r->pool, addr, v->data, v->len) != VLN_OK) {
            return VLN_ERROR;
        }
    }

    // The header matters only when the block listed proxies. The result of the call is dropped on
    // purpose: the lookup goes on with whatever address addr holds afterwards.
    if (r->headers_in.x_forwarded_for && ctx->proxies) {
        (void) vln_http_get_forwarded_addr(r, addr,
                                           r->headers_in.x_forwarded_for,
                                           NULL, ctx->proxies,
                                           ctx->proxy_recursive);
    }

    return VLN_OK;
}


/*
 * The IPv4 address (host order) of addr (null: none) to look up:
 * 255.255.255.255 when there is none; *is6 set (and in6 filled) for an
 * IPv6 address that is not IPv4-mapped.
 */
static uint32_t
vln_http_geo_inet(vln_addr_t *addr, u_char *in6, vln_uint_t *is6)
{
    u_char               *p;
    struct sockaddr_in6  *sin6;

    *is6 = 0;

    if (addr == NULL) {
        return 0xffffffff;
    }

    if (addr->sockaddr->sa_family == AF_INET6) {
        sin6 = (struct sockaddr_in6 *) addr->sockaddr;
        p = sin6->sin6_addr.s6_addr;

        if (IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr)) {
            return ((uint32_t) p[12] << 24) | ((uint32_t) p[13] << 16)
                   | ((uint32_t) p[14] << 8) | p[15];
        }

        // The caller's buffer is filled only on this path, so in6 may be read only when *is6 is
        // set.
        vln_memcpy(in6, p, 16);
        *is6 = 1;
        return 0xffffffff;
    }

    // Other families, such as UNIX sockets, are treated like a missing address.
    if (addr->sockaddr->sa_family != AF_INET) {
        return 0xffffffff;
    }

    // Both the trees and the ranges are searched in host order, while the socket address is in
    // network order.
    return ntohl(((struct sockaddr_in *) addr->sockaddr)->sin_addr.s_addr);
}


// Returns a pointer to a value shared by all lookups that hit the same entry, so callers should
// copy it rather than change it. addr may be null, which searches for 255.255.255.255. For
// networks, both trees hold an entry covering their whole family by the time parsing ends, so an
// address matching no listed network still finds a value.
vln_variable_value_t *
vln_http_geo_find(vln_http_geo_ctx_t *geo, vln_addr_t *addr)
{
    u_char      in6[16];
    uint32_t    inet;
    vln_uint_t  is6;

    inet = vln_http_geo_inet(addr, in6, &is6);

    if (geo->ranges) {
        /* an IPv6 address that is not a mapped IPv4 one looks up as
         * 255.255.255.255 */
        return vln_geo_ranges_find(&geo->u.high, inet);
    }

    if (is6) {
        return (vln_variable_value_t *)
                   vln_radix128tree_find(geo->u.trees.tree6, in6);
    }

    return (vln_variable_value_t *)
               vln_radix32tree_find(geo->u.trees.tree, inet);
}


// The get handler of the geo variable; data is the context stored by vln_http_geo_block. The found
// value is copied into v as a whole structure, flags included, which leaves the shared entry
// untouched. A failed address lookup is passed on as a null address, so the result is VLN_OK
// either way.
static vln_int_t
vln_http_geo_variable_get(vln_http_request_t *r,
    vln_http_variable_value_t *v, uintptr_t data)
{
    vln_addr_t           addr;
    vln_http_geo_ctx_t  *ctx;

    ctx = (vln_http_geo_ctx_t *) data;

    *v = *vln_http_geo_find(ctx, vln_http_geo_addr(r, ctx, &addr) == VLN_OK
                                 ? &addr : NULL);

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "http geo: %v", v);

    return VLN_OK;
}


/* The variable names of the directive: the geo variable, and the index
 * of the address variable in *index (-1 for none). */
static vln_http_variable_t *
vln_http_geo_variable(vln_conf_t *cf, vln_int_t *index)
{
    vln_str_t  *value, name;

    value = (vln_str_t *) cf->args->elts;

    *index = -1;
    name = value[1];

    // The directive name counts as an argument. In "geo $addr $region" there are three: value[1]
    // is the address variable and value[2] the new one. In "geo $region" value[1] is already the
    // new one.
    if (cf->args->nelts == 3) {
        if (name.data[0] != '$') {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                               "invalid variable name \"%V\"", &name);
            return NULL;
        }

        // Variables are registered without the dollar sign: "$addr" of length 5 becomes "addr" of
        // length 4. Only the local copy of the string header moves; the parsed argument keeps its
        // own.
        name.len--;
        name.data++;

        *index = vln_http_get_variable_index(cf, &name);
        if (*index == VLN_ERROR) {
            return NULL;
        }

        name = value[2];
    }

    if (name.data[0] != '$') {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "invalid variable name \"%V\"", &name);
        return NULL;
    }

    name.len--;
    name.data++;

    return vln_http_add_variable(cf, &name, VLN_HTTP_VAR_CHANGEABLE);
}


/* The end of a ranges block: the table, and the base it may write. */
static char *
vln_http_geo_ranges_end(vln_conf_t *cf, vln_http_geo_conf_ctx_t *ctx,
    vln_http_geo_ctx_t *geo)
{
    vln_str_t  bin;

    // A table that came from a binary base is taken as it is: it is neither finished again nor
    // written back.
    if (!ctx->binary_include) {
        if (vln_geo_ranges_done(&ctx->ranges) != VLN_OK) {
            return VLN_CONF_ERROR;
        }

        // A base is written only if it can stand for exactly one include file: one include, no
        // entries outside it, and enough entries to pass the minimum. Otherwise the file would mix
        // in lines that do not belong to the include it is named after.
        if (ctx->allow_binary_include && !ctx->outside_entries
            && ctx->entries > VLN_HTTP_GEO_BINARY_MIN_ENTRIES
            && ctx->includes == 1)
        {
            // The base sits beside the include with ".bin" added: "geo.conf" gives 8 + 4 = 12
            // characters. One more byte is allocated for the terminating zero, which is why 5
            // bytes are copied from ".bin".
            bin.len = ctx->include_name.len + 4;
            bin.data = (u_char *) vln_pnalloc(cf->temp_pool, bin.len + 1);
            if (bin.data == NULL) {
                return VLN_CONF_ERROR;
            }

            vln_memcpy(vln_cpymem(bin.data, ctx->include_name.data,
                                  ctx->include_name.len), ".bin", 5);

            vln_geo_base_write(&ctx->ranges, &bin, cf->log);
        }
    }

    // The table outlives parsing because ctx->ranges.pool is the configuration pool. Without a
    // default line the caller's empty value steps in, so default_value is set whenever null_value
    // is.
    geo->u.high.low = ctx->ranges.high.low;
    geo->u.high.default_value = ctx->ranges.high.default_value
                                ? ctx->ranges.high.default_value
                                : ctx->null_value;

    return VLN_CONF_OK;
}


/* The end of a networks block: both trees, with the empty value as the
 * default where no default line put one. */
static char *
vln_http_geo_cidr_end(vln_conf_t *cf, vln_http_geo_conf_ctx_t *ctx,
    vln_http_geo_ctx_t *geo)
{
    static u_char  zero[16];

    // A tree is still missing here if the block had no network, default or delete line. By now
    // vln_http_geo_read_block has restored cf, so cf->pool is the lasting configuration pool and
    // not the one used for parsing.
    if (ctx->tree == NULL) {
        ctx->tree = vln_radix_tree_create(cf->pool, -1);
    }

    if (ctx->tree6 == NULL) {
        ctx->tree6 = vln_radix_tree_create(cf->pool, -1);
    }

    if (ctx->tree == NULL || ctx->tree6 == NULL) {
        return VLN_CONF_ERROR;
    }

    // A zero mask covers every address of the family. If a default line already put an entry
    // there, the insert reports VLN_BUSY, which is not VLN_ERROR, so the configured default stays
    // and the empty value is not used.
    if (vln_radix32tree_insert(ctx->tree, 0, 0, (uintptr_t) ctx->null_value)
        == VLN_ERROR
        || vln_radix128tree_insert(ctx->tree6, zero, zero,
                                   (uintptr_t) ctx->null_value)
           == VLN_ERROR)
    {
        return VLN_CONF_ERROR;
    }

    geo->u.trees.tree = ctx->tree;
    geo->u.trees.tree6 = ctx->tree6;

    return VLN_CONF_OK;
}


// Runs once per geo block. The variable is registered before the block is read, but its handler
// and data are attached only after the whole block has parsed, so it never points to a half-built
// context.
static char *
vln_http_geo_block(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    char                 *rv;
    vln_uint_t            no_cacheable;
    vln_http_variable_t  *var;
    vln_http_geo_ctx_t   *geo;

    (void) cmd;

    geo = (vln_http_geo_ctx_t *) vln_pcalloc(cf->pool,
                                             sizeof(vln_http_geo_ctx_t));
    if (geo == NULL) {
        return VLN_CONF_ERROR;
    }

    var = vln_http_geo_variable(cf, &geo->index);
    if (var == NULL) {
        return VLN_CONF_ERROR;
    }

    rv = vln_http_geo_read_block(cf, conf, geo, 1,
                                 &vln_http_variable_null_value,
                                 &no_cacheable);
    if (rv != VLN_CONF_OK) {
        return rv;
    }

    // Set by a "volatile" line, so that the variable's value is not kept as cacheable.
    if (no_cacheable) {
        var->flags |= VLN_HTTP_VAR_NOCACHEABLE;
    }

    var->get_handler = vln_http_geo_variable_get;
    var->data = (uintptr_t) geo;

    return VLN_CONF_OK;
}


// Parses the body of a block into geo and leaves geo->index to the caller. proxy_lines tells
// whether "proxy" and "proxy_recursive" are understood, and null_value is used where no default is
// given; it must live as long as geo, which keeps the pointer. *no_cacheable is written only when
// the block parses, so it must not be read after an error.
char *
vln_http_geo_read_block(vln_conf_t *cf, void *conf, vln_http_geo_ctx_t *geo,
    vln_uint_t proxy_lines, vln_variable_value_t *null_value,
    vln_uint_t *no_cacheable)
{
    char                     *rv;
    vln_conf_t                save;
    vln_pool_t               *pool, *temp_pool;
    vln_http_geo_conf_ctx_t   ctx;

    // Two short-lived pools: pool stands in for cf->pool during parsing, and temp_pool holds the
    // working data of the ranges. Either creation may fail alone, so the one that succeeded is
    // released below.
    pool = vln_create_pool(16384, cf->log);
    temp_pool = vln_create_pool(16384, cf->log);
    if (pool == NULL || temp_pool == NULL) {
        if (pool) {
            vln_destroy_pool(pool);
        }
        if (temp_pool) {
            vln_destroy_pool(temp_pool);
        }
        return VLN_CONF_ERROR;
    }

    vln_memzero(&ctx, sizeof(vln_http_geo_conf_ctx_t));

    // Taken before cf->pool is swapped. Whatever must survive parsing, such as trees and the proxy
    // list, has to be allocated from ctx.ranges.pool, never from cf->pool inside the line
    // handlers.
    ctx.ranges.pool = cf->pool;
    ctx.ranges.temp_pool = temp_pool;
    ctx.allow_binary_include = 1;
    ctx.proxy_lines = proxy_lines ? 1 : 0;
    ctx.null_value = null_value;

    rv = VLN_CONF_ERROR;

    if (vln_geo_ranges_init(&ctx.ranges) != VLN_OK) {
        goto done;
    }

    // The whole structure is saved, since parsing runs with another pool, context and handler. It
    // is restored before the result is checked, so a failed block also leaves cf as the caller had
    // it.
    save = *cf;
    cf->pool = pool;
    cf->ctx = &ctx;
    cf->handler = vln_http_geo;
    cf->handler_conf = (char *) conf;

    rv = vln_conf_parse(cf, NULL);

    *cf = save;

    if (rv != VLN_CONF_OK) {
        goto done;
    }

    *no_cacheable = ctx.no_cacheable;

    geo->proxies = ctx.proxies;
    geo->proxy_recursive = ctx.proxy_recursive;
    geo->ranges = ctx.ranges_mode;

    if (ctx.ranges_mode) {
        rv = vln_http_geo_ranges_end(cf, &ctx, geo);

    } else {
        rv = vln_http_geo_cidr_end(cf, &ctx, geo);
    }

// Reached on success as well as failure. Both pools go away here, so nothing that geo points to
// may come from them.
done:

    vln_destroy_pool(temp_pool);
    vln_destroy_pool(pool);

    return rv;
}


/* A "first-last value" or "delete first-last" line. */
static char *
vln_http_geo_range(vln_conf_t *cf, vln_http_geo_conf_ctx_t *ctx,
    vln_str_t *value)
{
    uint32_t                    first, last;
    vln_str_t                  *net;
    vln_uint_t                  del;
    vln_http_variable_value_t  *old, *v;

    // Handled ahead of the binary check and the counters: a default may accompany a binary base,
    // and does not prevent one from being written. A repeated default only warns, and the last one
    // wins.
    if (vln_strcmp(value[0].data, "default") == 0) {
        v = vln_geo_value(&ctx->ranges, &value[1]);
        if (v == NULL) {
            return VLN_CONF_ERROR;
        }

        old = ctx->ranges.high.default_value;

        if (old) {
            vln_conf_log_error(VLN_LOG_WARN, cf, 0,
                               "duplicate default geo range value: \"%V\", "
                               "old value: \"%v\"", &value[1], old);
        }

        ctx->ranges.high.default_value = v;
        return VLN_CONF_OK;
    }

    if (ctx->binary_include) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "binary geo range base \"%V\" cannot be mixed "
                           "with usual entries", &ctx->include_name);
        return VLN_CONF_ERROR;
    }

    // Deletions are counted like additions. While outside_entries is set, vln_http_geo_ranges_end
    // writes no binary base.
    ctx->entries++;
    ctx->outside_entries = 1;

    // With "delete" the range is the second word; otherwise it is the first and the value follows.
    del = (vln_strcmp(value[0].data, "delete") == 0);
    net = del ? &value[1] : &value[0];

    if (vln_geo_parse_range(net, &first, &last) != VLN_OK) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0, "invalid range \"%V\"", net);
        return VLN_CONF_ERROR;
    }

    if (del) {
        vln_geo_delete_range(cf, &ctx->ranges, net, first, last);
        return VLN_CONF_OK;
    }

    v = vln_geo_value(&ctx->ranges, &value[1]);
    if (v == NULL) {
        return VLN_CONF_ERROR;
    }

    if (vln_geo_add_range(cf, &ctx->ranges, net, first, last, v) != VLN_OK) {
        return VLN_CONF_ERROR;
    }

    return VLN_CONF_OK;
}


/* Puts value at cidr in its family's tree, replacing an entry of the
 * same network with a warning. */
static char *
vln_http_geo_cidr_add(vln_conf_t *cf, vln_http_geo_conf_ctx_t *ctx,
    vln_cidr_t *cidr, vln_str_t *net, vln_http_variable_value_t *value)
{
    uint32_t                    addr, mask;
    vln_int_t                   rc;
    vln_uint_t                  i;
    vln_http_variable_value_t  *old;

    // At most two tries: if the first insert finds the network taken, the old entry is removed and
    // the second try puts the new value in its place. A later line therefore overrides an earlier
    // one for the same network.
    for (i = 2; i; i--) {
        if (cidr->family == AF_INET6) {
            rc = vln_radix128tree_insert(ctx->tree6,
                                         cidr->u.in6.addr.s6_addr,
                                         cidr->u.in6.mask.s6_addr,
                                         (uintptr_t) value);
        } else {
            addr = ntohl(cidr->u.in.addr);
            mask = ntohl(cidr->u.in.mask);
            rc = vln_radix32tree_insert(ctx->tree, addr, mask,
                                        (uintptr_t) value);
        }

        if (rc == VLN_OK) {
            return VLN_CONF_OK;
        }

        if (rc == VLN_ERROR || i == 1) {
            break;
        }

        /* VLN_BUSY: the network was given before */
        if (cidr->family == AF_INET6) {
            // The old value is fetched before the delete, because the warning below prints it.
            old = (vln_http_variable_value_t *)
                      vln_radix128tree_find(ctx->tree6,
                                            cidr->u.in6.addr.s6_addr);
            (void) vln_radix128tree_delete(ctx->tree6,
                                           cidr->u.in6.addr.s6_addr,
                                           cidr->u.in6.mask.s6_addr);
        } else {
            old = (vln_http_variable_value_t *)
                      vln_radix32tree_find(ctx->tree, addr);
            (void) vln_radix32tree_delete(ctx->tree, addr, mask);
        }

        vln_conf_log_error(VLN_LOG_WARN, cf, 0,
                           "duplicate network \"%V\", value: \"%v\", "
                           "old value: \"%v\"", net, value, old);
    }

    vln_conf_log_error(VLN_LOG_EMERG, cf, 0, "invalid radix tree");
    return VLN_CONF_ERROR;
}


/* The network of a line: "default", "255.255.255.255" or a CIDR. */
static vln_int_t
vln_http_geo_cidr_value(vln_conf_t *cf, vln_str_t *net, vln_cidr_t *cidr)
{
    vln_int_t  rc;

    // This is the key that vln_http_geo_inet uses for a missing address, so it can be given
    // without a mask. All bits are set, so the value is the same in either byte order and needs no
    // conversion.
    if (vln_strcmp(net->data, "255.255.255.255") == 0) {
        cidr->family = AF_INET;
        cidr->u.in.addr = 0xffffffff;
        cidr->u.in.mask = 0xffffffff;
        return VLN_OK;
    }

    rc = vln_ptocidr(net, cidr);

    if (rc == VLN_ERROR) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0, "invalid network \"%V\"", net);
        return VLN_ERROR;
    }

    if (rc == VLN_DONE) {
        vln_conf_log_error(VLN_LOG_WARN, cf, 0,
                           "low address bits of %V are meaningless", net);
    }

    return VLN_OK;
}


/* A "network value", "default value" or "delete network" line. */
static char *
vln_http_geo_cidr(vln_conf_t *cf, vln_http_geo_conf_ctx_t *ctx,
    vln_str_t *value)
{
    vln_int_t                   rc;
    vln_str_t                  *net;
    vln_uint_t                  del;
    vln_cidr_t                  cidr;
    vln_http_variable_value_t  *v;

    // Trees are created by the first line that needs them, and their existence is what makes a
    // later "ranges" line an error. They come from ctx->ranges.pool because cf->pool is destroyed
    // after parsing.
    if (ctx->tree == NULL) {
        ctx->tree = vln_radix_tree_create(ctx->ranges.pool, -1);
        if (ctx->tree == NULL) {
            return VLN_CONF_ERROR;
        }
    }

    if (ctx->tree6 == NULL) {
        ctx->tree6 = vln_radix_tree_create(ctx->ranges.pool, -1);
        if (ctx->tree6 == NULL) {
            return VLN_CONF_ERROR;
        }
    }

    if (vln_strcmp(value[0].data, "default") == 0) {
        v = vln_geo_value(&ctx->ranges, &value[1]);
        if (v == NULL) {
            return VLN_CONF_ERROR;
        }

        // The cleared structure gives a zero address and mask, which covers a whole family. The
        // same entry is added to each tree by switching only the family, and both trees share one
        // value.
        vln_memzero(&cidr, sizeof(vln_cidr_t));
        cidr.family = AF_INET;

        if (vln_http_geo_cidr_add(cf, ctx, &cidr, &value[0], v)
            != VLN_CONF_OK)
        {
            return VLN_CONF_ERROR;
        }

        cidr.family = AF_INET6;

        return vln_http_geo_cidr_add(cf, ctx, &cidr, &value[0], v);
    }

    del = (vln_strcmp(value[0].data, "delete") == 0);
    net = del ? &value[1] : &value[0];

    if (vln_http_geo_cidr_value(cf, net, &cidr) != VLN_OK) {
        return VLN_CONF_ERROR;
    }

    // A deletion affects only what earlier lines put in the tree; a later line may add the network
    // again. Failure to delete is just a warning and does not stop the configuration.
    if (del) {
        if (cidr.family == AF_INET6) {
            rc = vln_radix128tree_delete(ctx->tree6, cidr.u.in6.addr.s6_addr,
                                         cidr.u.in6.mask.s6_addr);
        } else {
            rc = vln_radix32tree_delete(ctx->tree, ntohl(cidr.u.in.addr),
                                        ntohl(cidr.u.in.mask));
        }

        if (rc != VLN_OK) {
            vln_conf_log_error(VLN_LOG_WARN, cf, 0,
                               "no network \"%V\" to delete", net);
        }

        return VLN_CONF_OK;
    }

    v = vln_geo_value(&ctx->ranges, &value[1]);
    if (v == NULL) {
        return VLN_CONF_ERROR;
    }

    return vln_http_geo_cidr_add(cf, ctx, &cidr, net, v);
}


// Adds one trusted proxy network to the list that vln_http_geo_addr hands on with X-Forwarded-For.
// The array is created on the first such line, so a null list means that the header is ignored. It
// comes from ctx->ranges.pool because the finished context keeps it.
static char *
vln_http_geo_proxy(vln_conf_t *cf, vln_http_geo_conf_ctx_t *ctx,
    vln_str_t *net)
{
    vln_cidr_t  cidr, *c;

    if (vln_http_geo_cidr_value(cf, net, &cidr) != VLN_OK) {
        return VLN_CONF_ERROR;
    }

    if (ctx->proxies == NULL) {
        ctx->proxies = vln_array_create(ctx->ranges.pool, 4,
                                        sizeof(vln_cidr_t));
        if (ctx->proxies == NULL) {
            return VLN_CONF_ERROR;
        }
    }

    c = (vln_cidr_t *) vln_array_push(ctx->proxies);
    if (c == NULL) {
        return VLN_CONF_ERROR;
    }

    *c = cidr;

    return VLN_CONF_OK;
}


/* One line of a geo block. */
static char *
vln_http_geo(vln_conf_t *cf, vln_command_t *dummy, void *conf)
{
    vln_str_t                *value;
    vln_http_geo_conf_ctx_t  *ctx;

    (void) dummy;
    (void) conf;

    ctx = (vln_http_geo_conf_ctx_t *) cf->ctx;
    value = (vln_str_t *) cf->args->elts;

    // One-word lines. A word not recognised here, including "proxy_recursive" when proxy lines are
    // off, falls through to the argument count check and is refused.
    if (cf->args->nelts == 1) {

        if (vln_strcmp(value[0].data, "ranges") == 0) {

            // Networks already stored in a tree cannot be turned into ranges, so the mode has to
            // be chosen before the first network, default or delete line.
            if (ctx->tree || ctx->tree6) {
                vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                                   "the \"ranges\" directive must be "
                                   "the first directive inside \"geo\" block");
                return VLN_CONF_ERROR;
            }

            ctx->ranges_mode = 1;
            return VLN_CONF_OK;
        }

        if (ctx->proxy_lines
            && vln_strcmp(value[0].data, "proxy_recursive") == 0)
        {
            ctx->proxy_recursive = 1;
            return VLN_CONF_OK;
        }

        if (vln_strcmp(value[0].data, "volatile") == 0) {
            ctx->no_cacheable = 1;
            return VLN_CONF_OK;
        }
    }

    if (cf->args->nelts != 2) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "invalid number of the geo parameters");
        return VLN_CONF_ERROR;
    }

    if (vln_strcmp(value[0].data, "include") == 0) {
        return vln_http_geo_include(cf, ctx, &value[1]);
    }

    // When proxy lines are off, "proxy" gets no special meaning and the line is read as an
    // ordinary entry whose network or range is the word "proxy".
    if (ctx->proxy_lines && vln_strcmp(value[0].data, "proxy") == 0) {
        return vln_http_geo_proxy(cf, ctx, &value[1]);
    }

    if (ctx->ranges_mode) {
        return vln_http_geo_range(cf, ctx, value);
    }

    return vln_http_geo_cidr(cf, ctx, value);
}
