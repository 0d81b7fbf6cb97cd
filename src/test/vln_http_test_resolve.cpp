/*
 * Test build only: "test_resolve;" resolves what the URI names after the
 * location's prefix with the location's resolver:
 *
 *     NAME                  its addresses
 *     srv/SERVICE/NAME      the SRV records of _SERVICE._tcp.NAME, one
 *                           "ADDR:PORT TARGET PRIORITY WEIGHT" a line
 *     ptr/ADDRESS           the name of an address
 *
 * and answers 200 text/plain: "state N" (a blank and the resolver's text
 * of the state when N is not 0), then one line per result, each ended by
 * LF; "no resolver" when the location has none.  An address that cannot
 * be read, or a service without its name, answers 400.
 */
#include "vln_http.h"
#include "vln_http_test_text.h"

#if VLN_TEST_HANDLER

typedef struct {
    vln_http_request_t   *r;
    vln_resolver_ctx_t   *rctx;      /* null once done */
    vln_uint_t            ptr;
} vln_http_test_resolve_t;


static void vln_http_test_resolved(vln_resolver_ctx_t *ctx);


static vln_int_t
vln_http_test_resolve_text(vln_http_request_t *r, vln_uint_t status,
    const char *text)
{
    return vln_http_test_send_text(r, status, (u_char *) text,
                                   vln_strlen(text));
}


/* Ends the lookup of a request that goes before its answer came. */
static void
vln_http_test_resolve_cleanup(void *data)
{
    vln_http_test_resolve_t  *tr;

    tr = (vln_http_test_resolve_t *) data;

    if (tr->rctx == NULL) {
        return;
    }

    if (tr->ptr) {
        vln_resolve_addr_done(tr->rctx);

    } else {
        vln_resolve_name_done(tr->rctx);
    }

    tr->rctx = NULL;
}


/* Starts the lookup of name; the handler's result. */
static vln_int_t
vln_http_test_resolve_start(vln_http_request_t *r,
    vln_http_test_resolve_t *tr, u_char *name, size_t len)
{
    u_char                    *slash, *last;
    vln_int_t                  rc;
    vln_addr_t                 addr;
    vln_http_cleanup_t        *cln;
    vln_resolver_ctx_t        *temp, *ctx;
    vln_http_core_loc_conf_t  *clcf;

    clcf = (vln_http_core_loc_conf_t *)
               r->loc_conf[vln_http_core_module.ctx_index];

    temp = (vln_resolver_ctx_t *) vln_pcalloc(r->pool,
                                              sizeof(vln_resolver_ctx_t));
    cln = vln_http_cleanup_add(r, 0);
    if (temp == NULL || cln == NULL) {
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    last = name + len;

    if (len > 4 && vln_strncmp(name, "ptr/", 4) == 0) {
        tr->ptr = 1;

        if (vln_parse_addr(r->pool, &addr, name + 4, len - 4) != VLN_OK) {
            return vln_http_test_resolve_text(r, VLN_HTTP_BAD_REQUEST,
                                              "bad address\n");
        }

        ctx = vln_resolve_start(clcf->resolver, NULL);

        if (ctx != NULL && ctx != VLN_NO_RESOLVER) {
            ctx->addr.sockaddr = addr.sockaddr;
            ctx->addr.socklen = addr.socklen;
        }

    } else {
        if (len > 4 && vln_strncmp(name, "srv/", 4) == 0) {
            slash = (u_char *) vln_strlchr(name + 4, last, '/');

            if (slash == NULL) {
                return vln_http_test_resolve_text(r, VLN_HTTP_BAD_REQUEST,
                                                  "bad service\n");
            }

            temp->service.data = name + 4;
            temp->service.len = slash - (name + 4);
            name = slash + 1;
        }

        temp->name.data = name;
        temp->name.len = last - name;

        /* the name is the template: a dotted address is answered at once */
        ctx = vln_resolve_start(clcf->resolver,
                                temp->service.len ? NULL : temp);

        if (ctx != NULL && ctx != VLN_NO_RESOLVER) {
            ctx->name = temp->name;
            ctx->service = temp->service;
        }
    }

    if (ctx == VLN_NO_RESOLVER) {
        return vln_http_test_resolve_text(r, VLN_HTTP_OK, "no resolver\n");
    }

    if (ctx == NULL) {
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    ctx->handler = vln_http_test_resolved;
    ctx->data = tr;
    ctx->timeout = clcf->resolver_timeout;

    tr->rctx = ctx;
    cln->handler = vln_http_test_resolve_cleanup;
    cln->data = tr;

    /* the answer may come before the call returns: the reference taken
     * here is the one the answer's finalising gives back */
    r->main->count++;

    rc = tr->ptr ? vln_resolve_addr(ctx) : vln_resolve_name(ctx);

    if (rc != VLN_OK) {
        /* the resolver has freed the context */
        tr->rctx = NULL;
        r->main->count--;
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    return VLN_DONE;
}


static vln_int_t
vln_http_test_resolve_handler(vln_http_request_t *r)
{
    vln_str_t                 tail;
    vln_http_test_resolve_t  *tr;

    if (vln_http_discard_request_body(r) != VLN_OK) {
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    tr = (vln_http_test_resolve_t *)
             vln_pcalloc(r->pool, sizeof(vln_http_test_resolve_t));
    if (tr == NULL) {
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    tr->r = r;

    vln_http_test_uri_tail(r, &tail);

    return vln_http_test_resolve_start(r, tr, tail.data, tail.len);
}


static void
vln_http_test_resolved(vln_resolver_ctx_t *ctx)
{
    u_char                   *p, *last, *text;
    size_t                    size;
    vln_int_t                 rc;
    vln_uint_t                i, srv;
    vln_http_request_t       *r;
    vln_http_test_resolve_t  *tr;

    tr = (vln_http_test_resolve_t *) ctx->data;
    r = tr->r;

    srv = ctx->service.len ? 1 : 0;

    size = 64 + ctx->name.len;

    for (i = 0; ctx->state == VLN_OK && i < ctx->naddrs; i++) {
        size += VLN_SOCKADDR_STRLEN + ctx->addrs[i].name.len + 32;
    }

    text = (u_char *) vln_pnalloc(r->pool, size);
    p = text;

    if (text != NULL) {
        last = text + size;

        p = vln_slprintf(p, last, "state %i", ctx->state);

        if (ctx->state != VLN_OK) {
            p = vln_slprintf(p, last, " %s",
                             vln_resolver_strerror(ctx->state));
        }

        *p++ = LF;

        if (ctx->state == VLN_OK && tr->ptr) {
            p = vln_slprintf(p, last, "%V\n", &ctx->name);
        }

        for (i = 0; ctx->state == VLN_OK && i < ctx->naddrs; i++) {
            p += vln_sock_ntop(ctx->addrs[i].sockaddr, ctx->addrs[i].socklen,
                               p, VLN_SOCKADDR_STRLEN, srv);

            if (srv) {
                p = vln_slprintf(p, last, " %V %ud %ud", &ctx->addrs[i].name,
                                 (uint32_t) ctx->addrs[i].priority,
                                 (uint32_t) ctx->addrs[i].weight);
            }

            *p++ = LF;
        }
    }

    /* the results are copied: the lookup can go */
    vln_http_test_resolve_cleanup(tr);

    rc = text ? vln_http_test_send_text(r, VLN_HTTP_OK, text, p - text)
              : VLN_HTTP_INTERNAL_SERVER_ERROR;

    vln_http_finalize_request(r, rc);
}


char *
vln_http_test_resolve(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_http_core_loc_conf_t  *clcf;

    (void) cmd;
    (void) conf;

    clcf = (vln_http_core_loc_conf_t *)
               vln_http_conf_get_module_loc_conf(cf, vln_http_core_module);
    clcf->handler = vln_http_test_resolve_handler;

    return VLN_CONF_OK;
}

#endif /* VLN_TEST_HANDLER */
