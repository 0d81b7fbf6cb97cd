/*
 * vln_http_ssl_module: the ssl_* directives of HTTP servers and the TLS
 * context each server builds from them when its level is merged.
 */
#include "vln_http_ssl_module.h"


static void *vln_http_ssl_create_srv_conf(vln_conf_t *cf);
static char *vln_http_ssl_merge_srv_conf(vln_conf_t *cf, void *parent,
    void *child);
static vln_int_t vln_http_ssl_init(vln_conf_t *cf);


vln_conf_bitmask_t  vln_http_ssl_protocols[] = {
    { vln_string("SSLv2"), VLN_SSL_SSLv2 },
    { vln_string("SSLv3"), VLN_SSL_SSLv3 },
    { vln_string("TLSv1"), VLN_SSL_TLSv1 },
    { vln_string("TLSv1.1"), VLN_SSL_TLSv1_1 },
    { vln_string("TLSv1.2"), VLN_SSL_TLSv1_2 },
    { vln_string("TLSv1.3"), VLN_SSL_TLSv1_3 },
    { vln_null_string, 0 }
};

vln_conf_enum_t  vln_http_ssl_verify[] = {
    { vln_string("off"), VLN_HTTP_SSL_VERIFY_OFF },
    { vln_string("on"), VLN_HTTP_SSL_VERIFY_ON },
    { vln_string("optional"), VLN_HTTP_SSL_VERIFY_OPTIONAL },
    { vln_string("optional_no_ca"), VLN_HTTP_SSL_VERIFY_OPTIONAL_NOCA },
    { vln_null_string, 0 }
};

vln_conf_enum_t  vln_http_ssl_ocsp_modes[] = {
    { vln_string("off"), VLN_HTTP_SSL_OCSP_OFF },
    { vln_string("on"), VLN_HTTP_SSL_OCSP_ON },
    { vln_string("leaf"), VLN_HTTP_SSL_OCSP_LEAF },
    { vln_null_string, 0 }
};


#define VLN_HTTP_SSL_LEVELS  (VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF)

#define VLN_HTTP_SSL_CMD(name, args, set, field, post)                        \
    { vln_string(name), VLN_HTTP_SSL_LEVELS|(args), set,                      \
      VLN_HTTP_SRV_CONF_OFFSET,                                               \
      offsetof(vln_http_ssl_srv_conf_t, field), post }

static vln_command_t  vln_http_ssl_commands[] = {

    VLN_HTTP_SSL_SHARED_COMMANDS(VLN_HTTP_SSL_CMD, &vln_http_ssl_module),

    VLN_HTTP_SSL_CMD("ssl_buffer_size", VLN_CONF_TAKE1,
                     vln_conf_set_size_slot, buffer_size, NULL),
    VLN_HTTP_SSL_CMD("ssl_early_data", VLN_CONF_FLAG,
                     vln_conf_set_flag_slot, early_data, NULL),

    vln_null_command
};


static vln_http_module_t  vln_http_ssl_module_ctx = {
    vln_http_ssl_add_variables,            /* preconfiguration */
    vln_http_ssl_init,                     /* postconfiguration */

    NULL,                                  /* create main configuration */
    NULL,                                  /* init main configuration */

    vln_http_ssl_create_srv_conf,          /* create server configuration */
    vln_http_ssl_merge_srv_conf,           /* merge server configuration */

    NULL,                                  /* create location configuration */
    NULL                                   /* merge location configuration */
};


vln_module_t  vln_http_ssl_module = {
    VLN_MODULE_V1,
    &vln_http_ssl_module_ctx,              /* module context */
    vln_http_ssl_commands,                 /* module directives */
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


/* The ClientHello hook of every server context: the server choice. */
static vln_ssl_client_hello_arg_t  vln_http_ssl_hello = {
    vln_http_ssl_servername
};


/* The library's own server-name callback: the name comes from the
 * library's record of the extension. */
static int
vln_http_ssl_servername_cb(SSL *ssl_conn, int *ad, void *arg)
{
    (void) arg;

    return vln_http_ssl_servername(ssl_conn, ad, NULL);
}


/* Step 5 for an HTTP server: the server choice by name and ALPN. */
static char *
vln_http_ssl_callbacks(vln_conf_t *cf, vln_http_ssl_srv_conf_t *conf)
{
    if (vln_ssl_set_client_hello_callback(&conf->ssl, &vln_http_ssl_hello)
        != VLN_OK)
    {
        return VLN_CONF_ERROR;
    }

    if (SSL_CTX_set_tlsext_servername_callback(conf->ssl.ctx,
                                               vln_http_ssl_servername_cb)
        == 0)
    {
        vln_log_error(VLN_LOG_WARN, cf->log, 0,
                      "velno was built with SNI support, however, now it is "
                      "linked dynamically to an OpenSSL library which has no "
                      "tlsext support, therefore SNI is not available");
    }

    SSL_CTX_set_alpn_select_cb(conf->ssl.ctx, vln_http_ssl_alpn_select, NULL);

    return VLN_CONF_OK;
}


static const vln_http_ssl_merge_ops_t  vln_http_ssl_ops = {
    vln_http_ssl_callbacks,
    vln_http_ssl_compile_names,
    vln_http_ssl_certificate,
    "HTTP",
    1
};


static void *
vln_http_ssl_create_srv_conf(vln_conf_t *cf)
{
    vln_http_ssl_srv_conf_t  *sscf;

    sscf = (vln_http_ssl_srv_conf_t *)
               vln_pcalloc(cf->pool, sizeof(vln_http_ssl_srv_conf_t));
    if (sscf == NULL) {
        return NULL;
    }

    vln_http_ssl_init_srv_conf(cf, sscf);

    return sscf;
}


static char *
vln_http_ssl_merge_srv_conf(vln_conf_t *cf, void *parent, void *child)
{
    return vln_http_ssl_merge(cf, (vln_http_ssl_srv_conf_t *) parent,
                              (vln_http_ssl_srv_conf_t *) child,
                              &vln_http_ssl_ops);
}


/* The record of an HTTP server of an address's list. */
static vln_http_ssl_srv_conf_t *
vln_http_ssl_server_of(void *server)
{
    return vln_http_ssl_srv_conf(
        ((vln_http_core_srv_conf_t *) server)->ctx->srv_conf);
}


/* The check of one TLS address: its default server, or with that server
 * rejecting handshakes every server of it, must have certificates. */
static vln_int_t
vln_http_ssl_check_addr(vln_conf_t *cf, vln_http_conf_addr_t *addr)
{
    return vln_http_ssl_check_servers(cf,
               vln_http_ssl_srv_conf(addr->default_server->ctx->srv_conf),
               (void **) addr->servers.elts, addr->servers.nelts,
               vln_http_ssl_server_of);
}


/* Stapling and OCSP requests of each server resolve responders through
 * the server's own resolver. */
static vln_int_t
vln_http_ssl_init_resolvers(vln_conf_t *cf, vln_http_core_main_conf_t *cmcf)
{
    vln_uint_t                  s;
    vln_http_ssl_srv_conf_t    *sscf;
    vln_http_core_loc_conf_t   *clcf;
    vln_http_core_srv_conf_t  **cscfp;

    cscfp = (vln_http_core_srv_conf_t **) cmcf->servers.elts;

    for (s = 0; s < cmcf->servers.nelts; s++) {
        sscf = vln_http_ssl_srv_conf(cscfp[s]->ctx->srv_conf);

        clcf = (vln_http_core_loc_conf_t *)
                   cscfp[s]->ctx->loc_conf[vln_http_core_module.ctx_index];

        if (vln_http_ssl_set_resolvers(cf, sscf, clcf->resolver,
                                       clcf->resolver_timeout)
            != VLN_OK)
        {
            return VLN_ERROR;
        }
    }

    return VLN_OK;
}


static vln_int_t
vln_http_ssl_init(vln_conf_t *cf)
{
    vln_uint_t                  p, a;
    vln_http_conf_addr_t       *addr;
    vln_http_conf_port_t       *port;
    vln_http_core_main_conf_t  *cmcf;

    cmcf = (vln_http_core_main_conf_t *)
               vln_http_conf_get_module_main_conf(cf, vln_http_core_module);

    if (vln_http_ssl_init_resolvers(cf, cmcf) != VLN_OK) {
        return VLN_ERROR;
    }

    if (cmcf->ports == NULL) {
        return VLN_OK;
    }

    port = (vln_http_conf_port_t *) cmcf->ports->elts;

    for (p = 0; p < cmcf->ports->nelts; p++) {
        addr = (vln_http_conf_addr_t *) port[p].addrs.elts;

        for (a = 0; a < port[p].addrs.nelts; a++) {
            if (addr[a].opt.ssl
                && vln_http_ssl_check_addr(cf, &addr[a]) != VLN_OK)
            {
                return VLN_ERROR;
            }
        }
    }

    return VLN_OK;
}
