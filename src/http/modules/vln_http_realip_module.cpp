/*
 * set_real_ip_from, real_ip_header, real_ip_recursive: the address a
 * trusted proxy reports (X-Real-IP, X-Forwarded-For, another header or
 * the PROXY protocol header) becomes the connection's for the rest of
 * the request, so rules, limits, variables and logs all see it.  It runs
 * in post-read (server settings) and again in preaccess (the location's);
 * whichever comes first for a request does the work.
 */
#include "vln_http_realip_module.h"
#include "vln_http_variables_getters.h"


// Replaces a connection's address with one reported by a header or the PROXY protocol, and puts
// the original back when the request's pool is destroyed. Configuration collects the listed
// networks and the source to read, and merging fills in what a level leaves out. The handler
// fetches the reported value, has it evaluated against the networks and swaps the result into the
// connection. The old address goes into a context held by a pool cleanup; the handler consults
// that context to avoid a second swap, the cleanup restores from it, and the two variables report
// the original address and port from it.
#define VLN_HTTP_REALIP_XREALIP  0
#define VLN_HTTP_REALIP_XFWD     1
#define VLN_HTTP_REALIP_HEADER   2
#define VLN_HTTP_REALIP_PROXY    3

/* the longest address text without port, and then some */
#define VLN_HTTP_REALIP_TEXT_LEN  53


typedef struct {
    // Null means that no network was given at this level or inherited, and the handler then does
    // nothing.
    vln_array_t  *from;         /* of vln_cidr_t */
    // One of the four VLN_HTTP_REALIP_ values. Before merging it may be VLN_CONF_UNSET_UINT,
    // because 0 is already a real choice.
    vln_uint_t    type;
    // Hash of the lower-case header name. Like header, it is read only when type is
    // VLN_HTTP_REALIP_HEADER.
    vln_uint_t    hash;
    vln_str_t     header;       /* lower case */
    vln_flag_t    recursive;
} vln_http_realip_loc_conf_t;


static vln_int_t vln_http_realip_handler(vln_http_request_t *r);
static char *vln_http_realip_from(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);
static char *vln_http_realip(vln_conf_t *cf, vln_command_t *cmd, void *conf);
static void *vln_http_realip_create_loc_conf(vln_conf_t *cf);
static char *vln_http_realip_merge_loc_conf(vln_conf_t *cf, void *parent,
    void *child);
static vln_int_t vln_http_realip_add_variables(vln_conf_t *cf);
static vln_int_t vln_http_realip_init(vln_conf_t *cf);
static vln_http_realip_ctx_t *vln_http_realip_get_module_ctx(
    vln_http_request_t *r);
static vln_int_t vln_http_realip_remote_addr_variable(vln_http_request_t *r,
    vln_http_variable_value_t *v, uintptr_t data);
static vln_int_t vln_http_realip_remote_port_variable(vln_http_request_t *r,
    vln_http_variable_value_t *v, uintptr_t data);


// The first two directives have their own parsers, which write the fields themselves, so their
// offset of 0 is not used to find a field. The flag goes through the generic setter and needs its
// real offset.
static vln_command_t  vln_http_realip_commands[] = {

    { vln_string("set_real_ip_from"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_TAKE1,
      vln_http_realip_from,
      VLN_HTTP_LOC_CONF_OFFSET,
      0,
      NULL },

    { vln_string("real_ip_header"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_TAKE1,
      vln_http_realip,
      VLN_HTTP_LOC_CONF_OFFSET,
      0,
      NULL },

    { vln_string("real_ip_recursive"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_FLAG,
      vln_conf_set_flag_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_realip_loc_conf_t, recursive),
      NULL },

    vln_null_command
};


static vln_http_module_t  vln_http_realip_module_ctx = {
    vln_http_realip_add_variables,         /* preconfiguration */
    vln_http_realip_init,                  /* postconfiguration */

    NULL,                                  /* create main configuration */
    NULL,                                  /* init main configuration */

    NULL,                                  /* create server configuration */
    NULL,                                  /* merge server configuration */

    vln_http_realip_create_loc_conf,       /* create location configuration */
    vln_http_realip_merge_loc_conf         /* merge location configuration */
};


vln_module_t  vln_http_realip_module = {
    VLN_MODULE_V1,
    &vln_http_realip_module_ctx,           /* module context */
    vln_http_realip_commands,              /* module directives */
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


// Templates for registration: add_variables copies the getter and data into the registered
// variable and stops at the null entry, which must stay last.
static vln_http_variable_t  vln_http_realip_vars[] = {

    { vln_string("realip_remote_addr"), NULL,
      vln_http_realip_remote_addr_variable, 0, 0, 0 },

    { vln_string("realip_remote_port"), NULL,
      vln_http_realip_remote_port_variable, 0, 0, 0 },

      vln_http_null_variable
};


/* The reported address's header line, or null when it has none. */
static vln_header_line_t *
vln_http_realip_find_header(vln_http_request_t *r,
    vln_http_realip_loc_conf_t *rlcf)
{
    // Walks the chained parts of the header list; i counts within the current part only. After a
    // part of 20 elements, i = 20 moves on to the next part and starts from 0 again. With repeated
    // headers the first match is returned.
    vln_uint_t          i;
    vln_list_part_t    *part;
    vln_header_line_t  *h;

    part = &r->headers_in.headers.part;
    h = (vln_header_line_t *) part->elts;

    for (i = 0; /* void */; i++) {

        if (i >= part->nelts) {
            if (part->next == NULL) {
                return NULL;
            }

            part = part->next;
            h = (vln_header_line_t *) part->elts;
            i = 0;
        }

        // The hash is a cheap first filter. Different names may share one, so length and bytes are
        // compared before the line is accepted.
        if (rlcf->hash == h[i].hash
            && rlcf->header.len == h[i].name.len
            && vln_strncmp(rlcf->header.data, h[i].lowcase_name,
                           rlcf->header.len) == 0)
        {
            return &h[i];
        }
    }
}


// Returns VLN_DECLINED after a successful swap as well as when there is nothing to do, so the
// phase goes on to its other handlers. Only a failed allocation or address conversion ends the
// request, with a 500 status.
static vln_int_t
vln_http_realip_handler(vln_http_request_t *r)
{
    vln_int_t                    rc;
    vln_str_t                   *value;
    vln_addr_t                   addr;
    vln_connection_t            *c;
    vln_pool_cleanup_t          *cln;
    vln_header_line_t           *h, *xfwd;
    vln_http_realip_ctx_t       *ctx;
    vln_http_realip_loc_conf_t  *rlcf;

    rlcf = (vln_http_realip_loc_conf_t *)
               r->loc_conf[vln_http_realip_module.ctx_index];

    if (rlcf->from == NULL) {
        return VLN_DECLINED;
    }

    // A context means the address was already replaced. A second run would take the reported
    // address for the peer's and save it as the original.
    if (vln_http_realip_get_module_ctx(r) != NULL) {
        return VLN_DECLINED;
    }

    c = r->connection;
    // Only one of value and xfwd is set by the switch: X-Forwarded-For is passed on as a header
    // line, the other sources as a single string.
    value = NULL;
    xfwd = NULL;

    switch (rlcf->type) {

    case VLN_HTTP_REALIP_XREALIP:
        if (r->headers_in.x_real_ip == NULL) {
            return VLN_DECLINED;
        }

        value = &r->headers_in.x_real_ip->value;
        break;

    case VLN_HTTP_REALIP_XFWD:
        xfwd = r->headers_in.x_forwarded_for;
        if (xfwd == NULL) {
            return VLN_DECLINED;
        }

        break;

    case VLN_HTTP_REALIP_PROXY:
        if (c->proxy_protocol == NULL) {
            return VLN_DECLINED;
        }

        value = &c->proxy_protocol->src_addr;
        break;

    default: /* VLN_HTTP_REALIP_HEADER */
        h = vln_http_realip_find_header(r, rlcf);
        if (h == NULL) {
            return VLN_DECLINED;
        }

        value = &h->value;
        break;
    }

    // The evaluation starts from the address of the connection's peer and leaves its result in the
    // same local structure, so c itself still holds the original for the swap to save.
    vln_memzero(&addr, sizeof(vln_addr_t));
    addr.sockaddr = c->sockaddr;
    addr.socklen = c->socklen;

    rc = vln_http_get_forwarded_addr(r, &addr, xfwd, value, rlcf->from,
                                     (int) rlcf->recursive);

    // With any other result the reported value is not used and the connection keeps its address.
    if (rc != VLN_OK && rc != VLN_DONE) {
        return VLN_DECLINED;
    }

    // The value passed for evaluation is the source address alone, so the port from the PROXY
    // header is added separately. It has to be set before the swap hands addr.sockaddr to the
    // connection.
    if (rlcf->type == VLN_HTTP_REALIP_PROXY) {
        vln_inet_set_port(addr.sockaddr, c->proxy_protocol->src_port);
    }

    // The context is allocated as the cleanup's data, so it lives as long as the request pool and
    // can be found there even after r->ctx is cleared.
    cln = vln_pool_cleanup_add(r->pool, sizeof(vln_http_realip_ctx_t));
    if (cln == NULL) {
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    ctx = (vln_http_realip_ctx_t *) cln->data;

    if (vln_http_realip_swap(c, &addr, ctx) != VLN_OK) {
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    // Set only after the swap has filled the context, because the cleanup copies that context back
    // into the connection. It is also the mark by which get_module_ctx recognises the entry.
    cln->handler = vln_http_realip_cleanup;
    r->ctx[vln_http_realip_module.ctx_index] = ctx;

    return VLN_DECLINED;
}


// Saves the connection's address in ctx and installs addr. Both steps that can fail come before
// the first assignment, so on VLN_ERROR the connection and ctx are unchanged. The sockaddr is
// taken over by pointer and has to stay valid until the cleanup restores the old one.
vln_int_t
vln_http_realip_swap(vln_connection_t *c, vln_addr_t *addr,
    vln_http_realip_ctx_t *ctx)
{
    size_t   len;
    u_char  *p;
    u_char   text[VLN_HTTP_REALIP_TEXT_LEN];

    len = vln_sock_ntop(addr->sockaddr, addr->socklen, text,
                        VLN_HTTP_REALIP_TEXT_LEN, 0);
    if (len == 0) {
        return VLN_ERROR;
    }

    // The text is built on the stack, but addr_text is used after this function returns, so it
    // needs a copy of exactly len bytes without a terminating zero.
    p = (u_char *) vln_pnalloc(c->pool, len);
    if (p == NULL) {
        return VLN_ERROR;
    }

    vln_memcpy(p, text, len);

    ctx->connection = c;
    ctx->sockaddr = c->sockaddr;
    ctx->socklen = c->socklen;
    ctx->addr_text = c->addr_text;

    c->sockaddr = addr->sockaddr;
    c->socklen = addr->socklen;
    c->addr_text.len = len;
    c->addr_text.data = p;

    return VLN_OK;
}


// Undoes the swap when the request pool is destroyed. The connection can outlive the request, as
// with keepalive, and the next request must start from the real peer address again.
void
vln_http_realip_cleanup(void *data)
{
    vln_connection_t       *c;
    vln_http_realip_ctx_t  *ctx;

    ctx = (vln_http_realip_ctx_t *) data;
    c = ctx->connection;

    c->sockaddr = ctx->sockaddr;
    c->socklen = ctx->socklen;
    c->addr_text = ctx->addr_text;
}


/* Adds the addresses host resolves to as exact entries. */
static char *
vln_http_realip_add_host(vln_conf_t *cf, vln_array_t *from, vln_str_t *value)
{
    vln_uint_t   i;
    vln_url_t    u;
    vln_cidr_t  *cidr;

    vln_memzero(&u, sizeof(vln_url_t));
    u.host = *value;

    // The resolver does not have to supply a message, so one is logged only if present; the
    // directive fails either way.
    if (vln_inet_resolve_host(cf->pool, &u) != VLN_OK) {
        if (u.err) {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                               "%s in set_real_ip_from \"%V\"",
                               u.err, &u.host);
        }

        return VLN_CONF_ERROR;
    }

    // One push for all addresses keeps the new entries contiguous, which the indexing below relies
    // on.
    cidr = (vln_cidr_t *) vln_array_push_n(from, u.naddrs);
    if (cidr == NULL) {
        return VLN_CONF_ERROR;
    }

    // The first slot may be the one add_from has just dropped, still holding what the failed parse
    // left, so the entries are cleared again.
    vln_memzero(cidr, u.naddrs * sizeof(vln_cidr_t));

    for (i = 0; i < u.naddrs; i++) {
        cidr[i].family = u.addrs[i].sockaddr->sa_family;

        if (cidr[i].family == AF_INET6) {
            cidr[i].u.in6.addr =
                ((struct sockaddr_in6 *) u.addrs[i].sockaddr)->sin6_addr;
            // A mask with all 128 bits set makes the entry match this single address.
            vln_memset(cidr[i].u.in6.mask.s6_addr, 0xff, 16);

        } else {
            cidr[i].u.in.addr =
                ((struct sockaddr_in *) u.addrs[i].sockaddr)->sin_addr.s_addr;
            // All 32 bits set, which is the same value in either byte order. The address is copied
            // as it stands in the sockaddr, in network order.
            cidr[i].u.in.mask = 0xffffffff;
        }
    }

    return VLN_CONF_OK;
}


// Adds one directive value to the list, creating the list on first use. The value is tried as an
// address or network first and resolved as a host name only if that parse fails, so a mistyped
// network ends up as a failed name lookup.
char *
vln_http_realip_add_from(vln_conf_t *cf, vln_array_t **from, vln_str_t *value)
{
    vln_int_t    rc;
    vln_cidr_t  *cidr;

    if (*from == NULL) {
        *from = vln_array_create(cf->pool, 2, sizeof(vln_cidr_t));
        if (*from == NULL) {
            return VLN_CONF_ERROR;
        }
    }

    // The slot is taken before parsing so that the parser can write straight into the array.
    cidr = (vln_cidr_t *) vln_array_push(*from);
    if (cidr == NULL) {
        return VLN_CONF_ERROR;
    }

    vln_memzero(cidr, sizeof(vln_cidr_t));

    rc = vln_ptocidr(value, cidr);

    if (rc != VLN_ERROR) {
        if (rc == VLN_DONE) {
            vln_conf_log_error(VLN_LOG_WARN, cf, 0,
                               "low address bits of %V are meaningless",
                               value);
        }

        return VLN_CONF_OK;
    }

    /* a name: drop the element pushed for it, then one per address */
    (*from)->nelts--;

    return vln_http_realip_add_host(cf, *from, value);
}


static char *
vln_http_realip_from(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_str_t                   *value;
    vln_http_realip_loc_conf_t  *rlcf;

    (void) cmd;

    rlcf = (vln_http_realip_loc_conf_t *) conf;
    value = (vln_str_t *) cf->args->elts;

    return vln_http_realip_add_from(cf, &rlcf->from, &value[1]);
}


// Chooses the source. The three known names are compared with regard to case, so "x-real-ip" falls
// through to the general header search, which still finds the header through its lower-case name.
static char *
vln_http_realip(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_str_t                   *value;
    vln_http_realip_loc_conf_t  *rlcf;

    (void) cmd;

    rlcf = (vln_http_realip_loc_conf_t *) conf;

    // A second directive at the same level is refused. This works because create_loc_conf sets the
    // type to unset and inheritance is applied only later, in the merge.
    if (rlcf->type != VLN_CONF_UNSET_UINT) {
        return (char *) "is duplicate";
    }

    value = (vln_str_t *) cf->args->elts;

    if (value[1].len == sizeof("X-Real-IP") - 1
        && vln_strncmp(value[1].data, "X-Real-IP", value[1].len) == 0)
    {
        rlcf->type = VLN_HTTP_REALIP_XREALIP;
        return VLN_CONF_OK;
    }

    if (value[1].len == sizeof("X-Forwarded-For") - 1
        && vln_strncmp(value[1].data, "X-Forwarded-For", value[1].len) == 0)
    {
        rlcf->type = VLN_HTTP_REALIP_XFWD;
        return VLN_CONF_OK;
    }

    if (value[1].len == sizeof("proxy_protocol") - 1
        && vln_strncmp(value[1].data, "proxy_protocol", value[1].len) == 0)
    {
        rlcf->type = VLN_HTTP_REALIP_PROXY;
        return VLN_CONF_OK;
    }

    rlcf->type = VLN_HTTP_REALIP_HEADER;
    // Source and destination are the same buffer, so the argument is turned to lower case in place
    // while being hashed. The header assigned next therefore matches the lowcase_name it is
    // compared with.
    rlcf->hash = vln_hash_strlow(value[1].data, value[1].data, value[1].len);
    rlcf->header = value[1];

    return VLN_CONF_OK;
}


static void *
vln_http_realip_create_loc_conf(vln_conf_t *cf)
{
    vln_http_realip_loc_conf_t  *conf;

    // Zeroed memory gives the null list and the empty header that the merge reads as not set. The
    // two fields below need explicit marks, since 0 is a valid value for both.
    conf = (vln_http_realip_loc_conf_t *)
               vln_pcalloc(cf->pool, sizeof(vln_http_realip_loc_conf_t));
    if (conf == NULL) {
        return NULL;
    }

    conf->type = VLN_CONF_UNSET_UINT;
    conf->recursive = VLN_CONF_UNSET;

    return conf;
}


static char *
vln_http_realip_merge_loc_conf(vln_conf_t *cf, void *parent, void *child)
{
    vln_http_realip_loc_conf_t  *prev = (vln_http_realip_loc_conf_t *) parent;
    vln_http_realip_loc_conf_t  *conf = (vln_http_realip_loc_conf_t *) child;

    (void) cf;

    // The list is inherited whole or not at all: one set_real_ip_from in a location replaces the
    // outer list and does not extend it. An inherited list is shared by pointer between the
    // levels.
    if (conf->from == NULL) {
        conf->from = prev->from;
    }

    vln_conf_merge_uint_value(conf->type, prev->type,
                              VLN_HTTP_REALIP_XREALIP);
    vln_conf_merge_value(conf->recursive, prev->recursive, 0);

    // A level that chose another source can pick up the outer header name here too. That has no
    // effect, as the handler reads it only for the general header type.
    if (conf->header.len == 0) {
        conf->hash = prev->hash;
        conf->header = prev->header;
    }

    return VLN_CONF_OK;
}


// Runs before the configuration is parsed, so the names are already known when directives refer to
// them.
static vln_int_t
vln_http_realip_add_variables(vln_conf_t *cf)
{
    vln_http_variable_t  *var, *v;

    for (v = vln_http_realip_vars; v->name.len; v++) {
        var = vln_http_add_variable(cf, &v->name, v->flags);
        if (var == NULL) {
            return VLN_ERROR;
        }

        var->get_handler = v->get_handler;
        var->data = v->data;
    }

    return VLN_OK;
}


static vln_int_t
vln_http_realip_init(vln_conf_t *cf)
{
    vln_http_handler_t         *h;
    vln_http_core_main_conf_t  *cmcf;

    cmcf = (vln_http_core_main_conf_t *)
               vln_http_conf_get_module_main_conf(cf, vln_http_core_module);

    // The array stores function pointers, and the push returns the slot to fill. The same handler
    // goes into both phases.
    h = (vln_http_handler_t *)
            vln_array_push(&cmcf->phases[VLN_HTTP_POST_READ_PHASE].handlers);
    if (h == NULL) {
        return VLN_ERROR;
    }

    *h = vln_http_realip_handler;

    h = (vln_http_handler_t *)
            vln_array_push(&cmcf->phases[VLN_HTTP_PREACCESS_PHASE].handlers);
    if (h == NULL) {
        return VLN_ERROR;
    }

    *h = vln_http_realip_handler;

    return VLN_OK;
}


/*
 * The request's context; an internal redirect or a filter's finalising
 * clears the module contexts, so the pool's cleanups are looked at too.
 */
static vln_http_realip_ctx_t *
vln_http_realip_get_module_ctx(vln_http_request_t *r)
{
    vln_pool_cleanup_t     *cln;
    vln_http_realip_ctx_t  *ctx;

    ctx = (vln_http_realip_ctx_t *)
              r->ctx[vln_http_realip_module.ctx_index];

    // The scan is limited to the two cases in which r->ctx may have been cleared; otherwise an
    // empty slot simply means that no swap was done.
    if (ctx == NULL && (r->internal || r->filter_finalize)) {

        for (cln = r->pool->cleanup; cln; cln = cln->next) {
            // The handler's address identifies the entry among the pool's other cleanups. As it is
            // set only after a successful swap, a context found here is complete.
            if (cln->handler == vln_http_realip_cleanup) {
                ctx = (vln_http_realip_ctx_t *) cln->data;
                break;
            }
        }
    }

    return ctx;
}


static vln_int_t
vln_http_realip_remote_addr_variable(vln_http_request_t *r,
    vln_http_variable_value_t *v, uintptr_t data)
{
    vln_str_t              *addr_text;
    vln_http_realip_ctx_t  *ctx;

    (void) data;

    ctx = vln_http_realip_get_module_ctx(r);

    // After a swap the original text is in the context. Without one the connection still holds it,
    // so the variable has a value in both cases.
    addr_text = ctx ? &ctx->addr_text : &r->connection->addr_text;

    vln_http_variable_set(v, addr_text->data, addr_text->len);

    return VLN_OK;
}


static vln_int_t
vln_http_realip_remote_port_variable(vln_http_request_t *r,
    vln_http_variable_value_t *v, uintptr_t data)
{
    in_port_t               port;
    struct sockaddr        *sa;
    vln_http_realip_ctx_t  *ctx;

    (void) data;

    ctx = vln_http_realip_get_module_ctx(r);

    sa = ctx ? ctx->sockaddr : r->connection->sockaddr;

    port = vln_inet_get_port(sa);

    // A port of 0 is reported as an empty value and not as "0".
    if (port == 0) {
        vln_http_variable_set(v, (u_char *) "", 0);
        return VLN_OK;
    }

    // Five characters are enough for the largest 16-bit port, 65535. The cast gives the argument
    // the type that "%ui" reads.
    return vln_http_variable_print(r, v, sizeof("65535") - 1, "%ui",
                                   (vln_uint_t) port);
}
