/*
 * The real client address of a stream session: the source address of a
 * PROXY protocol header from a trusted sender replaces the connection's
 * own, before the limits and the access rules look at it.  It stays so
 * until the connection closes.
 */
#include "vln_stream.h"
#include "vln_http_realip_module.h"


// Replaces a session's client address once, right after accept, and keeps the address it replaced
// for two variables. The trusted networks are collected while the configuration is read, and a
// server without any takes over the block's list. The handler tests the connection's address
// against that list, swaps in the one from the PROXY header and stores the old one in a module
// context. The variables read that context if there is one and the connection if not, so they give
// the address the connection came from in both cases. Parsing the header is not done here: it must
// be ready before the handler runs.
typedef struct {
    vln_array_t   *from;      /* of vln_cidr_t; null: none trusted */
} vln_stream_realip_srv_conf_t;


static vln_int_t vln_stream_realip_handler(vln_stream_session_t *s);
static char *vln_stream_realip_from(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);
static void *vln_stream_realip_create_srv_conf(vln_conf_t *cf);
static char *vln_stream_realip_merge_srv_conf(vln_conf_t *cf, void *parent,
    void *child);
static vln_int_t vln_stream_realip_add_variables(vln_conf_t *cf);
static vln_int_t vln_stream_realip_init(vln_conf_t *cf);
static vln_int_t vln_stream_realip_remote_addr_variable(
    vln_stream_session_t *s, vln_stream_variable_value_t *v, uintptr_t data);
static vln_int_t vln_stream_realip_remote_port_variable(
    vln_stream_session_t *s, vln_stream_variable_value_t *v, uintptr_t data);


// The directive is handled by its own function, which gets the whole server configuration, so the
// field offset stays 0.
static vln_command_t  vln_stream_realip_commands[] = {

    { vln_string("set_real_ip_from"),
      VLN_STREAM_MAIN_CONF|VLN_STREAM_SRV_CONF|VLN_CONF_TAKE1,
      vln_stream_realip_from,
      VLN_STREAM_SRV_CONF_OFFSET,
      0,
      NULL },

    vln_null_command
};


static vln_stream_module_t  vln_stream_realip_module_ctx = {
    vln_stream_realip_add_variables,       /* preconfiguration */
    vln_stream_realip_init,                /* postconfiguration */
    NULL,                                  /* create main configuration */
    NULL,                                  /* init main configuration */
    vln_stream_realip_create_srv_conf,     /* create server configuration */
    vln_stream_realip_merge_srv_conf       /* merge server configuration */
};


vln_module_t  vln_stream_realip_module = {
    VLN_MODULE_V1,
    &vln_stream_realip_module_ctx,         /* module context */
    vln_stream_realip_commands,            /* module directives */
    VLN_STREAM_MODULE,                     /* module type */
    NULL,                                  /* init master */
    NULL,                                  /* init module */
    NULL,                                  /* init process */
    NULL,                                  /* init thread */
    NULL,                                  /* exit thread */
    NULL,                                  /* exit process */
    NULL,                                  /* exit master */
    VLN_MODULE_V1_PADDING
};


// The loop that registers these stops at the closing entry, whose name is empty.
static vln_stream_variable_t  vln_stream_realip_vars[] = {

    { vln_string("realip_remote_addr"), NULL,
      vln_stream_realip_remote_addr_variable, 0, 0, 0 },

    { vln_string("realip_remote_port"), NULL,
      vln_stream_realip_remote_port_variable, 0, 0, 0 },

    vln_stream_null_variable
};


static vln_int_t
vln_stream_realip_handler(vln_stream_session_t *s)
{
    vln_addr_t                     addr;
    vln_connection_t              *c;
    vln_proxy_protocol_t          *pp;
    vln_http_realip_ctx_t         *ctx;
    vln_stream_realip_srv_conf_t  *rscf;

    c = s->connection;
    pp = c->proxy_protocol;

    rscf = (vln_stream_realip_srv_conf_t *)
               vln_stream_get_module_srv_conf(s, vln_stream_realip_module);

    // Either one missing leaves the address alone: no trusted networks, or a connection that came
    // without a PROXY header. Apart from a failed allocation or swap, each path returns
    // VLN_DECLINED, so the handlers after this one still run and see whichever address is now in
    // place.
    if (rscf->from == NULL || pp == NULL) {
        return VLN_DECLINED;
    }

    // The match is against the address the connection really came from, before anything is
    // replaced. A header from a sender outside the list is ignored, or else a client could claim
    // any address.
    if (vln_cidr_match(c->sockaddr, rscf->from) != VLN_OK) {
        return VLN_DECLINED;
    }

    // A source that does not parse as an address is not an error: the session goes on under the
    // connection's own address.
    if (vln_parse_addr(c->pool, &addr, pp->src_addr.data, pp->src_addr.len)
        != VLN_OK)
    {
        return VLN_DECLINED;
    }

    // The header carries the port apart from the address text, so it is added to the parsed
    // address before the swap.
    vln_inet_set_port(addr.sockaddr, pp->src_port);

    // Taken from the connection's pool, like the parsed address, so both last as long as the
    // connection that uses them.
    ctx = (vln_http_realip_ctx_t *)
              vln_palloc(c->pool, sizeof(vln_http_realip_ctx_t));
    if (ctx == NULL) {
        return VLN_ERROR;
    }

    /* no cleanup gives the address back: the session owns the
     * connection until it closes */
    if (vln_http_realip_swap(c, &addr, ctx) != VLN_OK) {
        return VLN_ERROR;
    }

    // Attached only after the swap has succeeded: for the variables, a context means that the old
    // address is in it.
    vln_stream_set_ctx(s, ctx, vln_stream_realip_module);

    return VLN_DECLINED;
}


static char *
vln_stream_realip_from(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_str_t                     *value;
    vln_stream_realip_srv_conf_t  *rscf;

    (void) cmd;

    rscf = (vln_stream_realip_srv_conf_t *) conf;
    value = (vln_str_t *) cf->args->elts;

    // The first element is the directive's own name, so the network is in value[1]. The list is
    // passed by address because it starts out null and has to be created for the first network.
    return vln_http_realip_add_from(cf, &rscf->from, &value[1]);
}


static void *
vln_stream_realip_create_srv_conf(vln_conf_t *cf)
{
    // Zeroed memory leaves the list null, which the merge takes as "not set at this level" and the
    // handler as "none trusted".
    return vln_pcalloc(cf->pool, sizeof(vln_stream_realip_srv_conf_t));
}


static char *
vln_stream_realip_merge_srv_conf(vln_conf_t *cf, void *parent, void *child)
{
    vln_stream_realip_srv_conf_t  *prev, *conf;

    (void) cf;

    prev = (vln_stream_realip_srv_conf_t *) parent;
    conf = (vln_stream_realip_srv_conf_t *) child;

    if (conf->from == NULL) {
        conf->from = prev->from;
    }

    return VLN_CONF_OK;
}


static vln_int_t
vln_stream_realip_add_variables(vln_conf_t *cf)
{
    vln_stream_variable_t  *var, *v;

    // Runs before the configuration is parsed, so the names are known when directives refer to
    // them. The handler is set on the returned variable, as that is the registered one, not the
    // table entry.
    for (v = vln_stream_realip_vars; v->name.len; v++) {
        var = vln_stream_add_variable(cf, &v->name, v->flags);
        if (var == NULL) {
            return VLN_ERROR;
        }

        var->get_handler = v->get_handler;
        var->data = v->data;
    }

    return VLN_OK;
}


static vln_int_t
vln_stream_realip_init(vln_conf_t *cf)
{
    vln_stream_handler_pt        *h;
    vln_stream_core_main_conf_t  *cmcf;

    cmcf = (vln_stream_core_main_conf_t *)
               vln_stream_conf_get_module_main_conf(cf, vln_stream_core_module);

    // The post-accept phase comes before the ones for limits and access, which therefore work with
    // the replaced address.
    h = (vln_stream_handler_pt *) vln_array_push(
            &cmcf->phases[VLN_STREAM_POST_ACCEPT_PHASE].handlers);
    if (h == NULL) {
        return VLN_ERROR;
    }

    *h = vln_stream_realip_handler;

    return VLN_OK;
}


static vln_int_t
vln_stream_realip_remote_addr_variable(vln_stream_session_t *s,
    vln_stream_variable_value_t *v, uintptr_t data)
{
    vln_str_t              *addr_text;
    vln_http_realip_ctx_t  *ctx;

    (void) data;

    ctx = (vln_http_realip_ctx_t *)
              vln_stream_get_module_ctx(s, vln_stream_realip_module);

    // The text is not copied; the value points into the context or the connection, both of which
    // last for the session. It may be cached, since the swap moves the old address into the
    // context and the result stays the same before and after it.
    addr_text = ctx ? &ctx->addr_text : &s->connection->addr_text;

    v->len = addr_text->len;
    v->data = addr_text->data;
    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;

    return VLN_OK;
}


static vln_int_t
vln_stream_realip_remote_port_variable(vln_stream_session_t *s,
    vln_stream_variable_value_t *v, uintptr_t data)
{
    u_char                 *p;
    in_port_t               port;
    vln_http_realip_ctx_t  *ctx;

    (void) data;

    ctx = (vln_http_realip_ctx_t *)
              vln_stream_get_module_ctx(s, vln_stream_realip_module);

    port = vln_inet_get_port(ctx ? ctx->sockaddr : s->connection->sockaddr);

    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;

    // Five bytes hold the largest port, 65535; the value carries its length, so there is no room
    // for a NUL and none is needed.
    p = (u_char *) vln_pnalloc(s->connection->pool, sizeof("65535") - 1);
    if (p == NULL) {
        return VLN_ERROR;
    }

    // The length is the distance the formatted text moved the pointer: port 443 gives 3. Port 0
    // means there is no port to show and gives an empty value.
    v->len = port ? vln_sprintf(p, "%ui", (vln_uint_t) port) - p : 0;
    v->data = p;

    return VLN_OK;
}
