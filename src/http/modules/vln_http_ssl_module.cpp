/*
 * vln_http_ssl_module: the ssl_* directives of HTTP servers and the TLS
 * context each server builds from them when its level is merged.
 */
#include "vln_http_ssl_module.h"


static void *vln_http_ssl_create_srv_conf(vln_conf_t *cf);
static char *vln_http_ssl_merge_srv_conf(vln_conf_t *cf, void *parent,
    void *child);
static vln_int_t vln_http_ssl_init(vln_conf_t *cf);


static vln_conf_bitmask_t  vln_http_ssl_protocols[] = {
    { vln_string("SSLv2"), VLN_SSL_SSLv2 },
    { vln_string("SSLv3"), VLN_SSL_SSLv3 },
    { vln_string("TLSv1"), VLN_SSL_TLSv1 },
    { vln_string("TLSv1.1"), VLN_SSL_TLSv1_1 },
    { vln_string("TLSv1.2"), VLN_SSL_TLSv1_2 },
    { vln_string("TLSv1.3"), VLN_SSL_TLSv1_3 },
    { vln_null_string, 0 }
};

static vln_conf_enum_t  vln_http_ssl_verify[] = {
    { vln_string("off"), VLN_HTTP_SSL_VERIFY_OFF },
    { vln_string("on"), VLN_HTTP_SSL_VERIFY_ON },
    { vln_string("optional"), VLN_HTTP_SSL_VERIFY_OPTIONAL },
    { vln_string("optional_no_ca"), VLN_HTTP_SSL_VERIFY_OPTIONAL_NOCA },
    { vln_null_string, 0 }
};

static vln_conf_enum_t  vln_http_ssl_ocsp_modes[] = {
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

    VLN_HTTP_SSL_CMD("ssl_certificate", VLN_CONF_TAKE1,
                     vln_conf_set_str_array_slot, certificates, NULL),
    VLN_HTTP_SSL_CMD("ssl_certificate_key", VLN_CONF_TAKE1,
                     vln_conf_set_str_array_slot, certificate_keys, NULL),
    VLN_HTTP_SSL_CMD("ssl_certificate_cache", VLN_CONF_TAKE123,
                     vln_http_ssl_certificate_cache, certificate_cache, NULL),
    VLN_HTTP_SSL_CMD("ssl_ech_file", VLN_CONF_TAKE1,
                     vln_conf_set_str_array_slot, ech_files, NULL),
    VLN_HTTP_SSL_CMD("ssl_password_file", VLN_CONF_TAKE1,
                     vln_http_ssl_password_file, passwords, NULL),
    VLN_HTTP_SSL_CMD("ssl_certificate_compression", VLN_CONF_FLAG,
                     vln_conf_set_flag_slot, certificate_compression, NULL),
    VLN_HTTP_SSL_CMD("ssl_dhparam", VLN_CONF_TAKE1,
                     vln_conf_set_str_slot, dhparam, NULL),
    VLN_HTTP_SSL_CMD("ssl_ecdh_curve", VLN_CONF_TAKE1,
                     vln_conf_set_str_slot, ecdh_curve, NULL),
    VLN_HTTP_SSL_CMD("ssl_protocols", VLN_CONF_1MORE,
                     vln_conf_set_bitmask_slot, protocols,
                     &vln_http_ssl_protocols),
    VLN_HTTP_SSL_CMD("ssl_ciphers", VLN_CONF_TAKE1,
                     vln_conf_set_str_slot, ciphers, NULL),
    VLN_HTTP_SSL_CMD("ssl_buffer_size", VLN_CONF_TAKE1,
                     vln_conf_set_size_slot, buffer_size, NULL),
    VLN_HTTP_SSL_CMD("ssl_verify_client", VLN_CONF_TAKE1,
                     vln_conf_set_enum_slot, verify, &vln_http_ssl_verify),
    VLN_HTTP_SSL_CMD("ssl_verify_depth", VLN_CONF_TAKE1,
                     vln_conf_set_num_slot, verify_depth, NULL),
    VLN_HTTP_SSL_CMD("ssl_client_certificate", VLN_CONF_TAKE1,
                     vln_conf_set_str_slot, client_certificate, NULL),
    VLN_HTTP_SSL_CMD("ssl_trusted_certificate", VLN_CONF_TAKE1,
                     vln_conf_set_str_slot, trusted_certificate, NULL),
    VLN_HTTP_SSL_CMD("ssl_prefer_server_ciphers", VLN_CONF_FLAG,
                     vln_conf_set_flag_slot, prefer_server_ciphers, NULL),
    VLN_HTTP_SSL_CMD("ssl_session_cache", VLN_CONF_TAKE12,
                     vln_http_ssl_session_cache, builtin_session_cache, NULL),
    VLN_HTTP_SSL_CMD("ssl_session_tickets", VLN_CONF_FLAG,
                     vln_conf_set_flag_slot, session_tickets, NULL),
    VLN_HTTP_SSL_CMD("ssl_session_ticket_key", VLN_CONF_TAKE1,
                     vln_conf_set_str_array_slot, session_ticket_keys, NULL),
    VLN_HTTP_SSL_CMD("ssl_session_timeout", VLN_CONF_TAKE1,
                     vln_conf_set_sec_slot, session_timeout, NULL),
    VLN_HTTP_SSL_CMD("ssl_crl", VLN_CONF_TAKE1,
                     vln_conf_set_str_slot, crl, NULL),
    VLN_HTTP_SSL_CMD("ssl_ocsp", VLN_CONF_TAKE1,
                     vln_conf_set_enum_slot, ocsp, &vln_http_ssl_ocsp_modes),
    VLN_HTTP_SSL_CMD("ssl_ocsp_responder", VLN_CONF_TAKE1,
                     vln_conf_set_str_slot, ocsp_responder, NULL),
    VLN_HTTP_SSL_CMD("ssl_ocsp_cache", VLN_CONF_TAKE1,
                     vln_http_ssl_ocsp_cache, ocsp_cache_zone, NULL),
    VLN_HTTP_SSL_CMD("ssl_stapling", VLN_CONF_FLAG,
                     vln_conf_set_flag_slot, stapling, NULL),
    VLN_HTTP_SSL_CMD("ssl_stapling_file", VLN_CONF_TAKE1,
                     vln_conf_set_str_slot, stapling_file, NULL),
    VLN_HTTP_SSL_CMD("ssl_stapling_responder", VLN_CONF_TAKE1,
                     vln_conf_set_str_slot, stapling_responder, NULL),
    VLN_HTTP_SSL_CMD("ssl_stapling_verify", VLN_CONF_FLAG,
                     vln_conf_set_flag_slot, stapling_verify, NULL),
    VLN_HTTP_SSL_CMD("ssl_early_data", VLN_CONF_FLAG,
                     vln_conf_set_flag_slot, early_data, NULL),
    VLN_HTTP_SSL_CMD("ssl_conf_command", VLN_CONF_TAKE2,
                     vln_conf_set_keyval_slot, conf_commands, NULL),
    VLN_HTTP_SSL_CMD("ssl_reject_handshake", VLN_CONF_FLAG,
                     vln_conf_set_flag_slot, reject_handshake, NULL),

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


static void *
vln_http_ssl_create_srv_conf(vln_conf_t *cf)
{
    vln_http_ssl_srv_conf_t  *sscf;

    sscf = (vln_http_ssl_srv_conf_t *)
               vln_pcalloc(cf->pool, sizeof(vln_http_ssl_srv_conf_t));
    if (sscf == NULL) {
        return NULL;
    }

    /* zeroed: protocols, strings, certificate values, shm_zone, ocsp
     * cache zone */

    sscf->prefer_server_ciphers = VLN_CONF_UNSET;
    sscf->certificate_compression = VLN_CONF_UNSET;
    sscf->early_data = VLN_CONF_UNSET;
    sscf->reject_handshake = VLN_CONF_UNSET;
    sscf->buffer_size = VLN_CONF_UNSET_SIZE;
    sscf->verify = VLN_CONF_UNSET_UINT;
    sscf->verify_depth = VLN_CONF_UNSET_UINT;
    sscf->certificates = (vln_array_t *) VLN_CONF_UNSET_PTR;
    sscf->certificate_keys = (vln_array_t *) VLN_CONF_UNSET_PTR;
    sscf->certificate_cache = (vln_ssl_cache_t *) VLN_CONF_UNSET_PTR;
    sscf->ech_files = (vln_array_t *) VLN_CONF_UNSET_PTR;
    sscf->passwords = (vln_array_t *) VLN_CONF_UNSET_PTR;
    sscf->conf_commands = (vln_array_t *) VLN_CONF_UNSET_PTR;
    sscf->builtin_session_cache = VLN_CONF_UNSET;
    sscf->session_timeout = VLN_CONF_UNSET;
    sscf->session_tickets = VLN_CONF_UNSET;
    sscf->session_ticket_keys = (vln_array_t *) VLN_CONF_UNSET_PTR;
    sscf->ocsp = VLN_CONF_UNSET_UINT;
    sscf->ocsp_cache_zone = (vln_shm_zone_t *) VLN_CONF_UNSET_PTR;
    sscf->stapling = VLN_CONF_UNSET;
    sscf->stapling_verify = VLN_CONF_UNSET;

    sscf->file = cf->conf_file ? cf->conf_file->file.name.data : NULL;
    sscf->line = cf->conf_file ? cf->conf_file->line : 0;

    return sscf;
}


/* Step 1 of the merge: every setting from the enclosing level or its
 * default. */
static void
vln_http_ssl_merge_values(vln_http_ssl_srv_conf_t *prev,
    vln_http_ssl_srv_conf_t *conf)
{
    vln_conf_merge_value(conf->early_data, prev->early_data, 0);
    vln_conf_merge_value(conf->reject_handshake, prev->reject_handshake, 0);
    vln_conf_merge_value(conf->prefer_server_ciphers,
                         prev->prefer_server_ciphers, 0);
    vln_conf_merge_value(conf->certificate_compression,
                         prev->certificate_compression, 0);

    vln_conf_merge_bitmask_value(conf->protocols, prev->protocols,
                                 (VLN_CONF_BITMASK_SET
                                  |VLN_SSL_TLSv1_2|VLN_SSL_TLSv1_3));

    vln_conf_merge_size_value(conf->buffer_size, prev->buffer_size, 16384);

    vln_conf_merge_uint_value(conf->verify, prev->verify,
                              VLN_HTTP_SSL_VERIFY_OFF);
    vln_conf_merge_uint_value(conf->verify_depth, prev->verify_depth, 1);

    vln_conf_merge_ptr_value(conf->certificates, prev->certificates, NULL);
    vln_conf_merge_ptr_value(conf->certificate_keys, prev->certificate_keys,
                             NULL);
    vln_conf_merge_ptr_value(conf->certificate_cache,
                             prev->certificate_cache, NULL);
    vln_conf_merge_ptr_value(conf->ech_files, prev->ech_files, NULL);
    vln_conf_merge_ptr_value(conf->passwords, prev->passwords, NULL);
    vln_conf_merge_ptr_value(conf->conf_commands, prev->conf_commands, NULL);

    vln_conf_merge_str_value(conf->dhparam, prev->dhparam, "");
    vln_conf_merge_str_value(conf->client_certificate,
                             prev->client_certificate, "");
    vln_conf_merge_str_value(conf->trusted_certificate,
                             prev->trusted_certificate, "");
    vln_conf_merge_str_value(conf->crl, prev->crl, "");
    vln_conf_merge_str_value(conf->ecdh_curve, prev->ecdh_curve, "auto");
    vln_conf_merge_str_value(conf->ciphers, prev->ciphers,
                             "HIGH:!aNULL:!MD5");

    vln_conf_merge_sec_value(conf->session_timeout, prev->session_timeout,
                             300);

    vln_conf_merge_uint_value(conf->ocsp, prev->ocsp, VLN_HTTP_SSL_OCSP_OFF);
    vln_conf_merge_str_value(conf->ocsp_responder, prev->ocsp_responder, "");
    vln_conf_merge_ptr_value(conf->ocsp_cache_zone, prev->ocsp_cache_zone,
                             NULL);

    vln_conf_merge_value(conf->stapling, prev->stapling, 0);
    vln_conf_merge_value(conf->stapling_verify, prev->stapling_verify, 0);
    vln_conf_merge_str_value(conf->stapling_file, prev->stapling_file, "");
    vln_conf_merge_str_value(conf->stapling_responder,
                             prev->stapling_responder, "");
}


/* The library's own server-name callback: the name comes from the
 * library's record of the extension. */
static int
vln_http_ssl_servername_cb(SSL *ssl_conn, int *ad, void *arg)
{
    (void) arg;

    return vln_http_ssl_servername(ssl_conn, ad, NULL);
}


/* Whether any certificate or key name holds a variable. */
static vln_uint_t
vln_http_ssl_variable_names(vln_http_ssl_srv_conf_t *conf)
{
    vln_str_t   *s;
    vln_uint_t   i;

    s = (vln_str_t *) conf->certificates->elts;

    for (i = 0; i < conf->certificates->nelts; i++) {
        if (vln_strlchr(s[i].data, s[i].data + s[i].len, '$')) {
            return 1;
        }
    }

    s = (vln_str_t *) conf->certificate_keys->elts;

    for (i = 0; i < conf->certificate_keys->nelts; i++) {
        if (vln_strlchr(s[i].data, s[i].data + s[i].len, '$')) {
            return 1;
        }
    }

    return 0;
}


/* Steps 5 to 8: callbacks, ciphers, the certificates. */
static char *
vln_http_ssl_merge_certificates(vln_conf_t *cf, vln_http_ssl_srv_conf_t *conf)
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

    if (vln_ssl_ciphers(cf, &conf->ssl, &conf->ciphers,
                        conf->prefer_server_ciphers)
        != VLN_OK)
    {
        return VLN_CONF_ERROR;
    }

    if (conf->certificates && vln_http_ssl_variable_names(conf)) {
        /* loaded per handshake */
        if (vln_http_ssl_variable_certificates(cf, conf) != VLN_OK) {
            return VLN_CONF_ERROR;
        }

    } else if (conf->certificates) {

        if (vln_ssl_certificates(cf, &conf->ssl, conf->certificates,
                                 conf->certificate_keys, conf->passwords)
            != VLN_OK)
        {
            return VLN_CONF_ERROR;
        }

        if (vln_ssl_certificate_compression(cf, &conf->ssl,
                                            conf->certificate_compression)
            != VLN_OK)
        {
            return VLN_CONF_ERROR;
        }
    }

    conf->ssl.buffer_size = conf->buffer_size;

    return VLN_CONF_OK;
}


/* Steps 9 to 12: client verification, CRLs, OCSP, key exchange. */
static char *
vln_http_ssl_merge_verify(vln_conf_t *cf, vln_http_ssl_srv_conf_t *conf)
{
    if (conf->verify) {

        if (conf->verify != VLN_HTTP_SSL_VERIFY_OPTIONAL_NOCA
            && conf->client_certificate.len == 0
            && conf->trusted_certificate.len == 0)
        {
            vln_log_error(VLN_LOG_EMERG, cf->log, 0,
                          "no ssl_client_certificate or "
                          "ssl_trusted_certificate for ssl_verify_client");
            return VLN_CONF_ERROR;
        }

        if (vln_ssl_client_certificate(cf, &conf->ssl,
                                       &conf->client_certificate,
                                       conf->verify_depth)
            != VLN_OK)
        {
            return VLN_CONF_ERROR;
        }
    }

    if (vln_ssl_trusted_certificate(cf, &conf->ssl,
                                    &conf->trusted_certificate,
                                    conf->verify_depth)
        != VLN_OK)
    {
        return VLN_CONF_ERROR;
    }

    if (vln_ssl_crl(cf, &conf->ssl, &conf->crl) != VLN_OK) {
        return VLN_CONF_ERROR;
    }

    if (conf->ocsp) {

        if (conf->verify == VLN_HTTP_SSL_VERIFY_OPTIONAL_NOCA) {
            vln_log_error(VLN_LOG_EMERG, cf->log, 0,
                          "\"ssl_ocsp\" is incompatible with "
                          "\"ssl_verify_client optional_no_ca\"");
            return VLN_CONF_ERROR;
        }

        if (vln_ssl_ocsp(cf, &conf->ssl, &conf->ocsp_responder, conf->ocsp,
                         conf->ocsp_cache_zone)
            != VLN_OK)
        {
            return VLN_CONF_ERROR;
        }
    }

    if (vln_ssl_dhparam(cf, &conf->ssl, &conf->dhparam) != VLN_OK
        || vln_ssl_ech_files(cf, &conf->ssl, conf->ech_files) != VLN_OK
        || vln_ssl_ecdh_curve(cf, &conf->ssl, &conf->ecdh_curve) != VLN_OK)
    {
        return VLN_CONF_ERROR;
    }

    return VLN_CONF_OK;
}


/* Steps 13 to 16: sessions, tickets, stapling, early data, commands. */
static char *
vln_http_ssl_merge_sessions(vln_conf_t *cf, vln_http_ssl_srv_conf_t *prev,
    vln_http_ssl_srv_conf_t *conf)
{
    vln_str_t  sess_ctx;

    vln_conf_merge_value(conf->builtin_session_cache,
                         prev->builtin_session_cache, VLN_SSL_NONE_SCACHE);

    if (conf->shm_zone == NULL) {
        conf->shm_zone = prev->shm_zone;
    }

    vln_str_set(&sess_ctx, "HTTP");

    if (vln_ssl_session_cache(&conf->ssl, &sess_ctx, conf->certificates,
                              conf->builtin_session_cache, conf->shm_zone,
                              conf->session_timeout)
        != VLN_OK)
    {
        return VLN_CONF_ERROR;
    }

    vln_conf_merge_value(conf->session_tickets, prev->session_tickets, 1);

    if (!conf->session_tickets) {
        SSL_CTX_set_options(conf->ssl.ctx, SSL_OP_NO_TICKET);
    }

    vln_conf_merge_ptr_value(conf->session_ticket_keys,
                             prev->session_ticket_keys, NULL);

    if (vln_ssl_session_ticket_keys(cf, &conf->ssl, conf->session_ticket_keys)
        != VLN_OK)
    {
        return VLN_CONF_ERROR;
    }

    if (conf->stapling) {

        if (conf->certificate_compression) {
            vln_log_error(VLN_LOG_EMERG, cf->log, 0,
                          "\"ssl_stapling\" is incompatible with "
                          "\"ssl_certificate_compression\"");
            return VLN_CONF_ERROR;
        }

        if (vln_ssl_stapling(cf, &conf->ssl, &conf->stapling_file,
                             &conf->stapling_responder, conf->stapling_verify)
            != VLN_OK)
        {
            return VLN_CONF_ERROR;
        }
    }

    if (vln_ssl_early_data(cf, &conf->ssl, conf->early_data) != VLN_OK
        || vln_ssl_conf_commands(cf, &conf->ssl, conf->conf_commands)
           != VLN_OK)
    {
        return VLN_CONF_ERROR;
    }

    return VLN_CONF_OK;
}


static char *
vln_http_ssl_merge_srv_conf(vln_conf_t *cf, void *parent, void *child)
{
    char                     *rv;
    vln_str_t                *certs;
    vln_pool_cleanup_t       *cln;
    vln_http_ssl_srv_conf_t  *prev, *conf;

    prev = (vln_http_ssl_srv_conf_t *) parent;
    conf = (vln_http_ssl_srv_conf_t *) child;

    vln_http_ssl_merge_values(prev, conf);

    conf->ssl.log = cf->log;

    if (conf->certificates) {

        if (conf->certificate_keys == NULL
            || conf->certificate_keys->nelts < conf->certificates->nelts)
        {
            certs = (vln_str_t *) conf->certificates->elts;
            vln_log_error(VLN_LOG_EMERG, cf->log, 0,
                          "no \"ssl_certificate_key\" is defined "
                          "for certificate \"%V\"",
                          &certs[conf->certificates->nelts - 1]);
            return VLN_CONF_ERROR;
        }

    } else if (!conf->reject_handshake) {
        return VLN_CONF_OK;
    }

    if (vln_ssl_create(&conf->ssl, conf->protocols, conf) != VLN_OK) {
        return VLN_CONF_ERROR;
    }

    cln = vln_pool_cleanup_add(cf->pool, 0);
    if (cln == NULL) {
        vln_ssl_cleanup_ctx(&conf->ssl);
        return VLN_CONF_ERROR;
    }

    cln->handler = vln_ssl_cleanup_ctx;
    cln->data = &conf->ssl;

    rv = vln_http_ssl_merge_certificates(cf, conf);
    if (rv != VLN_CONF_OK) {
        return rv;
    }

    rv = vln_http_ssl_merge_verify(cf, conf);
    if (rv != VLN_CONF_OK) {
        return rv;
    }

    return vln_http_ssl_merge_sessions(cf, prev, conf);
}


/* The check of one TLS address: its default server, or with that server
 * rejecting handshakes every server of it, must have certificates. */
static vln_int_t
vln_http_ssl_check_addr(vln_conf_t *cf, vln_http_conf_addr_t *addr)
{
    vln_uint_t                 s;
    vln_http_ssl_srv_conf_t   *sscf;
    vln_http_core_srv_conf_t **cscfp;

    sscf = vln_http_ssl_srv_conf(addr->default_server->ctx->srv_conf);

    if (sscf->certificates) {
        return VLN_OK;
    }

    if (!sscf->reject_handshake) {
        goto failed;
    }

    cscfp = (vln_http_core_srv_conf_t **) addr->servers.elts;

    for (s = 0; s < addr->servers.nelts; s++) {
        sscf = vln_http_ssl_srv_conf(cscfp[s]->ctx->srv_conf);

        if (!sscf->certificates && !sscf->reject_handshake) {
            goto failed;
        }
    }

    return VLN_OK;

failed:

    vln_log_error(VLN_LOG_EMERG, cf->log, 0,
                  "no \"ssl_certificate\" is defined for "
                  "the \"listen ... ssl\" directive in %s:%ui",
                  sscf->file, sscf->line);

    return VLN_ERROR;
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

        if (sscf->ssl.ctx == NULL) {
            continue;
        }

        clcf = (vln_http_core_loc_conf_t *)
                   cscfp[s]->ctx->loc_conf[vln_http_core_module.ctx_index];

        if (sscf->stapling
            && vln_ssl_stapling_resolver(cf, &sscf->ssl, clcf->resolver,
                                         clcf->resolver_timeout)
               != VLN_OK)
        {
            return VLN_ERROR;
        }

        if (sscf->ocsp
            && vln_ssl_ocsp_resolver(cf, &sscf->ssl, clcf->resolver,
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
