/*
 * The test build's resolve mode: one line names what to resolve ("NAME",
 * "srv/SERVICE/NAME" or "ptr/ADDRESS"); the answer is "state N" (with
 * the state's text when N is not 0) and a line per result, each ended by
 * LF, and the connection closes.
 */
#include "vln_core.h"

#if VLN_TEST_HANDLER

#include "velno.h"
#include "vln_test_handler.h"


typedef struct {
    vln_connection_t     *c;
    vln_resolver_ctx_t   *rctx;
    vln_uint_t            ptr;
} vln_test_resolve_t;


static void vln_test_resolved(vln_resolver_ctx_t *ctx);
static void vln_test_resolve_reply(vln_test_resolve_t *tr, u_char *text,
    size_t len);
static void vln_test_resolve_read(vln_event_t *rev);


/* The settings of the cycle being configured; forgotten with its pool. */
static vln_test_conf_t  *vln_test_conf;
static vln_pool_t       *vln_test_conf_pool;


static void
vln_test_conf_cleanup(void *data)
{
    if (vln_test_conf == data) {
        vln_test_conf = NULL;
        vln_test_conf_pool = NULL;
    }
}


vln_test_conf_t *
vln_test_get_conf(vln_conf_t *cf)
{
    vln_conf_t           empty;
    vln_test_conf_t     *tc;
    vln_pool_cleanup_t  *cln;

    if (vln_test_conf && vln_test_conf_pool == cf->cycle->pool) {
        return vln_test_conf;
    }

    tc = (vln_test_conf_t *) vln_pcalloc(cf->cycle->pool,
                                         sizeof(vln_test_conf_t));
    cln = vln_pool_cleanup_add(cf->cycle->pool, 0);
    if (tc == NULL || cln == NULL) {
        return NULL;
    }

    cln->handler = vln_test_conf_cleanup;
    cln->data = tc;

    vln_memzero(&empty, sizeof(vln_conf_t));
    empty.pool = cf->cycle->pool;
    empty.cycle = cf->cycle;
    empty.log = cf->log;

    tc->resolver = vln_resolver_create(&empty, NULL, 0);
    if (tc->resolver == NULL) {
        return NULL;
    }

    tc->resolver_timeout = 30000;

    vln_test_conf = tc;
    vln_test_conf_pool = cf->cycle->pool;

    return tc;
}


char *
vln_test_resolver(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_str_t        *value;
    vln_test_conf_t  *tc;

    (void) cmd;
    (void) conf;

    tc = vln_test_get_conf(cf);
    if (tc == NULL) {
        return VLN_CONF_ERROR;
    }

    if (tc->resolver_set) {
        return (char *) "is duplicate";
    }

    value = (vln_str_t *) cf->args->elts;

    tc->resolver = vln_resolver_create(cf, &value[1], cf->args->nelts - 1);
    if (tc->resolver == NULL) {
        return VLN_CONF_ERROR;
    }

    tc->resolver_set = 1;

    return VLN_CONF_OK;
}


char *
vln_test_resolver_timeout(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_int_t         t;
    vln_test_conf_t  *tc;

    (void) cmd;
    (void) conf;

    tc = vln_test_get_conf(cf);
    if (tc == NULL) {
        return VLN_CONF_ERROR;
    }

    t = vln_parse_time(&((vln_str_t *) cf->args->elts)[1], 0);
    if (t == VLN_ERROR) {
        return (char *) "invalid value";
    }

    tc->resolver_timeout = (vln_msec_t) t;

    return VLN_CONF_OK;
}


void
vln_test_resolve_line(vln_connection_t *c, u_char *line, size_t len)
{
    u_char              *slash, *last;
    vln_int_t            rc;
    vln_addr_t           addr;
    vln_test_conf_t     *tc;
    vln_test_resolve_t  *tr;
    vln_resolver_ctx_t  *temp, *ctx;

    tc = ((vln_test_listen_t *) c->listening->servers)->conf;

    tr = (vln_test_resolve_t *) vln_pcalloc(c->pool,
                                            sizeof(vln_test_resolve_t));
    temp = (vln_resolver_ctx_t *) vln_pcalloc(c->pool,
                                              sizeof(vln_resolver_ctx_t));
    if (tr == NULL || temp == NULL) {
        vln_test_close(c);
        return;
    }

    tr->c = c;
    c->data = tr;
    c->read->handler = vln_test_resolve_read;

    last = line + len;

    if (len > 4 && vln_strncmp(line, "ptr/", 4) == 0) {
        tr->ptr = 1;

        if (vln_parse_addr(c->pool, &addr, line + 4, len - 4) != VLN_OK) {
            vln_test_resolve_reply(tr, (u_char *) "bad address\n",
                                   sizeof("bad address\n") - 1);
            return;
        }

        ctx = vln_resolve_start(tc->resolver, NULL);

        if (ctx == VLN_NO_RESOLVER) {
            goto no_resolver;
        }

        if (ctx == NULL) {
            vln_test_close(c);
            return;
        }

        ctx->addr.sockaddr = addr.sockaddr;
        ctx->addr.socklen = addr.socklen;

    } else {
        if (len > 4 && vln_strncmp(line, "srv/", 4) == 0) {
            slash = (u_char *) vln_strlchr(line + 4, last, '/');

            if (slash == NULL) {
                vln_test_resolve_reply(tr, (u_char *) "bad service\n",
                                       sizeof("bad service\n") - 1);
                return;
            }

            temp->service.data = line + 4;
            temp->service.len = slash - (line + 4);
            line = slash + 1;
        }

        temp->name.data = line;
        temp->name.len = last - line;

        ctx = vln_resolve_start(tc->resolver,
                                temp->service.len ? NULL : temp);

        if (ctx == VLN_NO_RESOLVER) {
            goto no_resolver;
        }

        if (ctx == NULL) {
            vln_test_close(c);
            return;
        }

        ctx->name = temp->name;
        ctx->service = temp->service;
    }

    ctx->handler = vln_test_resolved;
    ctx->data = tr;
    ctx->timeout = tc->resolver_timeout;

    tr->rctx = ctx;

    rc = tr->ptr ? vln_resolve_addr(ctx) : vln_resolve_name(ctx);

    if (rc != VLN_OK) {
        tr->rctx = NULL;
        vln_test_close(c);
    }

    return;

no_resolver:

    vln_test_resolve_reply(tr, (u_char *) "no resolver\n",
                           sizeof("no resolver\n") - 1);
}


static void
vln_test_resolved(vln_resolver_ctx_t *ctx)
{
    u_char              *p, *last, *text;
    size_t               size;
    vln_uint_t           i, srv;
    vln_test_resolve_t  *tr;

    tr = (vln_test_resolve_t *) ctx->data;

    srv = ctx->service.len ? 1 : 0;

    size = 64 + ctx->name.len;

    for (i = 0; ctx->state == VLN_OK && i < ctx->naddrs; i++) {
        size += VLN_SOCKADDR_STRLEN + ctx->addrs[i].name.len + 32;
    }

    text = (u_char *) vln_pnalloc(tr->c->pool, size);
    if (text == NULL) {
        goto done;
    }

    p = text;
    last = text + size;

    p = vln_slprintf(p, last, "state %i", ctx->state);

    if (ctx->state != VLN_OK) {
        p = vln_slprintf(p, last, " %s", vln_resolver_strerror(ctx->state));
    }

    *p++ = LF;

    if (ctx->state == VLN_OK && tr->ptr) {
        p = vln_slprintf(p, last, "%V\n", &ctx->name);
    }

    for (i = 0; ctx->state == VLN_OK && i < ctx->naddrs; i++) {
        p += vln_sock_ntop(ctx->addrs[i].sockaddr, ctx->addrs[i].socklen, p,
                           VLN_SOCKADDR_STRLEN, srv);

        if (srv) {
            p = vln_slprintf(p, last, " %V %ud %ud", &ctx->addrs[i].name,
                             (uint32_t) ctx->addrs[i].priority,
                             (uint32_t) ctx->addrs[i].weight);
        }

        *p++ = LF;
    }

done:

    /* the results are copied: the request can go */
    tr->rctx = NULL;

    if (tr->ptr) {
        vln_resolve_addr_done(ctx);

    } else {
        vln_resolve_name_done(ctx);
    }

    if (text == NULL) {
        vln_test_close(tr->c);
        return;
    }

    vln_test_resolve_reply(tr, text, p - text);
}


static void
vln_test_resolve_reply(vln_test_resolve_t *tr, u_char *text, size_t len)
{
    vln_test_send(tr->c, text, len);
}


/* While resolving, the client is not read; a connection closed for a
 * graceful exit ends its request first. */

static void
vln_test_resolve_read(vln_event_t *rev)
{
    vln_connection_t    *c;
    vln_test_resolve_t  *tr;

    c = (vln_connection_t *) rev->data;
    tr = (vln_test_resolve_t *) c->data;

    if (!c->close) {
        return;
    }

    if (tr->rctx) {
        if (tr->ptr) {
            vln_resolve_addr_done(tr->rctx);
        } else {
            vln_resolve_name_done(tr->rctx);
        }

        tr->rctx = NULL;
    }

    vln_test_close(c);
}

#endif /* VLN_TEST_HANDLER */
