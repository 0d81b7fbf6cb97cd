/*
 * vln_stream_ssl_module: the ssl_* directives of stream servers, the
 * context each server builds from them, the listen check and the
 * $ssl_* variables.  Rows, merge, checks and variables are the HTTP TLS
 * module's; what is stream-only is the handshake timeout and ALPN list.
 */
#include "vln_stream_ssl_module.h"


// Fits the shared HTTP TLS code to stream servers by keeping its record as the common part of each
// server's own record and handing it stream-specific functions. Variables are added before the
// directives are read; each server's record is then created with unset marks, filled by the
// directives and merged, and the merge receives vln_stream_ssl_ops for the context's callbacks and
// certificate names. Last, vln_stream_ssl_init passes on the resolvers, adds the handshake handler
// to the SSL phase and checks the servers of every address that listens with ssl.
static vln_int_t vln_stream_ssl_add_variables(vln_conf_t *cf);
static vln_int_t vln_stream_ssl_init(vln_conf_t *cf);
static void *vln_stream_ssl_create_srv_conf(vln_conf_t *cf);
static char *vln_stream_ssl_merge_srv_conf(vln_conf_t *cf, void *parent,
    void *child);
static char *vln_stream_ssl_alpn(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);
static vln_array_t *vln_stream_ssl_compile_names(vln_conf_t *cf,
    vln_array_t *names);


// Builds one row of the shared directive table. The offset goes through common, so a setter that
// writes at that offset reaches the right field of the stream record.
#define VLN_STREAM_SSL_CMD(name, args, set, field, post)                      \
    { vln_string(name), VLN_STREAM_MAIN_CONF|VLN_STREAM_SRV_CONF|(args),      \
      set, VLN_STREAM_SRV_CONF_OFFSET,                                        \
      offsetof(vln_stream_ssl_srv_conf_t, common.field), post }

static vln_command_t  vln_stream_ssl_commands[] = {

    VLN_HTTP_SSL_SHARED_COMMANDS(VLN_STREAM_SSL_CMD, &vln_stream_ssl_module),

    { vln_string("ssl_handshake_timeout"),
      VLN_STREAM_MAIN_CONF|VLN_STREAM_SRV_CONF|VLN_CONF_TAKE1,
      vln_conf_set_msec_slot,
      VLN_STREAM_SRV_CONF_OFFSET,
      offsetof(vln_stream_ssl_srv_conf_t, handshake_timeout),
      NULL },

    { vln_string("ssl_alpn"),
      VLN_STREAM_MAIN_CONF|VLN_STREAM_SRV_CONF|VLN_CONF_1MORE,
      vln_stream_ssl_alpn,
      VLN_STREAM_SRV_CONF_OFFSET,
      0,
      NULL },

    vln_null_command
};


static vln_stream_module_t  vln_stream_ssl_module_ctx = {
    vln_stream_ssl_add_variables,          /* preconfiguration */
    vln_stream_ssl_init,                   /* postconfiguration */

    NULL,                                  /* create main configuration */
    NULL,                                  /* init main configuration */

    vln_stream_ssl_create_srv_conf,        /* create server configuration */
    vln_stream_ssl_merge_srv_conf          /* merge server configuration */
};


vln_module_t  vln_stream_ssl_module = {
    VLN_MODULE_V1,
    &vln_stream_ssl_module_ctx,            /* module context */
    vln_stream_ssl_commands,               /* module directives */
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


// The name compiler and the certificate callback belong together: the first produces
// vln_stream_complex_value_t elements, and the second evaluates them as that type with the session
// as data. Changing one type means changing both.
static const vln_http_ssl_merge_ops_t  vln_stream_ssl_ops = {
    vln_stream_ssl_callbacks,
    vln_stream_ssl_compile_names,
    vln_stream_ssl_certificate,
    "STREAM",
    0
};


// Finds the record from a server's configuration array, for configuration time, when there is no
// session to ask.
#define vln_stream_ssl_conf(srv_conf)                                         \
    ((vln_stream_ssl_srv_conf_t *) (srv_conf)[vln_stream_ssl_module.ctx_index])


// The timeout needs an explicit unset mark, since a zero would look like a configured value in the
// merge. For alpn, null data is the mark, and the duplicate test relies on it.
static void *
vln_stream_ssl_create_srv_conf(vln_conf_t *cf)
{
    vln_stream_ssl_srv_conf_t  *sscf;

    sscf = (vln_stream_ssl_srv_conf_t *)
               vln_pcalloc(cf->pool, sizeof(vln_stream_ssl_srv_conf_t));
    if (sscf == NULL) {
        return NULL;
    }

    /* zeroed: alpn */

    vln_http_ssl_init_srv_conf(cf, &sscf->common);

    sscf->handshake_timeout = VLN_CONF_UNSET_MSEC;

    return sscf;
}


static char *
vln_stream_ssl_merge_srv_conf(vln_conf_t *cf, void *parent, void *child)
{
    vln_stream_ssl_srv_conf_t  *prev, *conf;

    prev = (vln_stream_ssl_srv_conf_t *) parent;
    conf = (vln_stream_ssl_srv_conf_t *) child;

    // Both stream-only settings are merged before the shared merge, because
    // vln_stream_ssl_callbacks reads alpn.len to decide whether to install the ALPN callback and
    // registers the address of this record's alpn. The default timeout is 60000 ms, one minute.
    vln_conf_merge_msec_value(conf->handshake_timeout,
                              prev->handshake_timeout, 60000);
    vln_conf_merge_str_value(conf->alpn, prev->alpn, "");

    return vln_http_ssl_merge(cf, &prev->common, &conf->common,
                              &vln_stream_ssl_ops);
}


/* ssl_alpn PROTOCOL ...: the list in ALPN wire form, each name after
 * its length byte. */
static char *
vln_stream_ssl_alpn(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    u_char                     *p;
    size_t                      len;
    vln_str_t                  *value;
    vln_uint_t                  i;
    vln_stream_ssl_srv_conf_t  *sscf;

    (void) cmd;

    sscf = (vln_stream_ssl_srv_conf_t *) conf;

    // Data is set once a list has been stored in this record, so a second ssl_alpn at the same
    // level is refused, while a server may still replace the list of the outer level.
    if (sscf->alpn.data) {
        return (char *) "is duplicate";
    }

    value = (vln_str_t *) cf->args->elts;

    len = 0;

    // The first pass checks the names and counts the bytes; it starts at 1 because element 0 is
    // the directive's name.
    for (i = 1; i < cf->args->nelts; i++) {

        // The length has to fit in one byte: 256 would be cut to 0 by the cast in the second pass.
        if (value[i].len > 255) {
            return (char *) "protocol too long";
        }

        /* a zero length byte would make the whole list malformed */
        if (value[i].len == 0) {
            return (char *) "has an empty protocol name";
        }

        // One more for the length byte: "h2" and "http/1.1" take 3 + 9 = 12 bytes.
        len += value[i].len + 1;
    }

    // len is at least 2 here, as the directive requires an argument and empty names were refused.
    sscf->alpn.data = (u_char *) vln_pnalloc(cf->pool, len);
    if (sscf->alpn.data == NULL) {
        return VLN_CONF_ERROR;
    }

    p = sscf->alpn.data;

    // Must visit the same arguments as the counting pass, or the writes would not match the room.
    // For "h2" it writes the byte 2, then the two letters.
    for (i = 1; i < cf->args->nelts; i++) {
        *p++ = (u_char) value[i].len;
        p = vln_cpymem(p, value[i].data, value[i].len);
    }

    // The list has no closing NUL, so its readers depend on this length.
    sscf->alpn.len = len;

    return VLN_CONF_OK;
}


/* Certificate and key names with variables, as stream values ending in
 * a NUL. */
static vln_array_t *
vln_stream_ssl_compile_names(vln_conf_t *cf, vln_array_t *names)
{
    vln_str_t                           *name;
    vln_uint_t                           i;
    vln_array_t                         *values;
    vln_stream_complex_value_t          *cv;
    vln_stream_compile_complex_value_t   ccv;

    // Room for all names is taken at once, so the pushes below never move the array. Each value
    // keeps the index of its name, and null is returned if any step fails.
    values = vln_array_create(cf->pool, names->nelts,
                              sizeof(vln_stream_complex_value_t));
    if (values == NULL) {
        return NULL;
    }

    name = (vln_str_t *) names->elts;

    for (i = 0; i < names->nelts; i++) {
        cv = (vln_stream_complex_value_t *) vln_array_push(values);
        if (cv == NULL) {
            return NULL;
        }

        vln_memzero(&ccv, sizeof(vln_stream_compile_complex_value_t));

        ccv.cf = cf;
        ccv.value = &name[i];
        ccv.complex_value = cv;
        ccv.zero = 1;

        if (vln_stream_compile_complex_value(&ccv) != VLN_OK) {
            return NULL;
        }
    }

    return values;
}


/* The record of a stream server of an address's list. */
static vln_http_ssl_srv_conf_t *
vln_stream_ssl_server_of(void *server)
{
    // Takes a void pointer so that the shared server check can use it as a callback without
    // knowing the stream types. It follows the server's own ctx, so each server yields its own
    // record.
    return &vln_stream_ssl_conf(
                ((vln_stream_core_srv_conf_t *) server)->ctx->srv_conf)
                ->common;
}


static vln_int_t
vln_stream_ssl_init(vln_conf_t *cf)
{
    vln_uint_t                    s, p, a;
    vln_stream_handler_pt        *h;
    vln_stream_conf_addr_t       *addr;
    vln_stream_conf_port_t       *port;
    vln_stream_core_srv_conf_t  **cscfp;
    vln_stream_core_main_conf_t  *cmcf;

    cmcf = (vln_stream_core_main_conf_t *)
               vln_stream_conf_get_module_main_conf(cf, vln_stream_core_module);

    cscfp = (vln_stream_core_srv_conf_t **) cmcf->servers.elts;

    // The resolver and its timeout are kept in the core record, so they are handed over here, for
    // every server whether or not it listens with ssl.
    for (s = 0; s < cmcf->servers.nelts; s++) {
        if (vln_http_ssl_set_resolvers(cf, vln_stream_ssl_server_of(cscfp[s]),
                                       cscfp[s]->resolver,
                                       cscfp[s]->resolver_timeout)
            != VLN_OK)
        {
            return VLN_ERROR;
        }
    }

    // Added even when no address uses ssl; the handler returns VLN_OK at once for a session
    // without it.
    h = (vln_stream_handler_pt *)
            vln_array_push(&cmcf->phases[VLN_STREAM_SSL_PHASE].handlers);
    if (h == NULL) {
        return VLN_ERROR;
    }

    *h = vln_stream_ssl_handler;

    // No ports means no listening addresses to check. This exit has to stay after the handler is
    // added.
    if (cmcf->ports == NULL) {
        return VLN_OK;
    }

    port = (vln_stream_conf_port_t *) cmcf->ports->elts;

    for (p = 0; p < cmcf->ports->nelts; p++) {
        addr = (vln_stream_conf_addr_t *) port[p].addrs.elts;

        for (a = 0; a < port[p].addrs.nelts; a++) {
            // Servers reachable only over plain addresses are not held to the certificate check.
            if (!addr[a].opt.ssl) {
                continue;
            }

            // The list holds server pointers, passed on untyped and turned into TLS records by
            // vln_stream_ssl_server_of. The default server goes separately, as it is the one in
            // force when the client's name selects no other.
            if (vln_http_ssl_check_servers(cf,
                    vln_stream_ssl_server_of(addr[a].default_server),
                    (void **) addr[a].servers.elts, addr[a].servers.nelts,
                    vln_stream_ssl_server_of)
                != VLN_OK)
            {
                return VLN_ERROR;
            }
        }
    }

    return VLN_OK;
}


/* A $ssl_* variable of the session's connection, computed from the
 * connection's pool. */
static vln_int_t
vln_stream_ssl_variable(vln_stream_session_t *s,
    vln_stream_variable_value_t *v, uintptr_t data)
{
    // data is the table entry that vln_stream_ssl_add_variables stored, which tells this single
    // getter which variable is wanted.
    return vln_http_ssl_var_value(s->connection, s->connection->pool,
                                  (vln_http_ssl_var_t *) data, v);
}


static vln_int_t
vln_stream_ssl_add_variables(vln_conf_t *cf)
{
    vln_uint_t              flags;
    vln_http_ssl_var_t     *v;
    vln_stream_variable_t  *var;

    // The table ends at an entry with an empty name.
    for (v = vln_http_ssl_var_list; v->name.len; v++) {

        // Entries marked for HTTP alone are not declared for stream.
        if (v->http_only) {
            continue;
        }

        flags = VLN_STREAM_VAR_CHANGEABLE;

        // Carries the table's mark over, so that such a value can be flushed and computed again
        // instead of being kept for the session.
        if (v->nocacheable) {
            flags |= VLN_STREAM_VAR_NOCACHEABLE;
        }

        var = vln_stream_add_variable(cf, &v->name, flags);
        if (var == NULL) {
            return VLN_ERROR;
        }

        var->get_handler = vln_stream_ssl_variable;
        // The entry is referred to, not copied, so the table must stay in place as long as the
        // variable is used.
        var->data = (uintptr_t) v;
    }

    return VLN_OK;
}
