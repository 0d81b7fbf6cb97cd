/*
 * The merge of TLS server settings and the context built from them, for
 * HTTP servers and stream servers alike (the differences come in a
 * vln_http_ssl_merge_ops_t); the listen check and the OCSP resolvers.
 */
#include "vln_http_ssl_module.h"


// Gives the settings markers that mean "not set at this level". The merge replaces a marker with
// the outer value or the default, so an explicit 0 or NULL stays distinct from an absent
// directive.
void
vln_http_ssl_init_srv_conf(vln_conf_t *cf, vln_http_ssl_srv_conf_t *sscf)
{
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

    // Remembered for the message of vln_http_ssl_check_servers, which runs when the parser has
    // moved on. Without an open configuration file the place is NULL and 0.
    sscf->file = cf->conf_file ? cf->conf_file->file.name.data : NULL;
    sscf->line = cf->conf_file ? cf->conf_file->line : 0;
}


/* Step 1 of the merge: every setting from the enclosing level or its
 * default. */
static void
vln_http_ssl_merge_values(vln_http_ssl_srv_conf_t *prev,
    vln_http_ssl_srv_conf_t *conf)
{
    // Session cache, ticket and ticket key settings are left out here; vln_http_ssl_merge_sessions
    // merges them just before their use.
    vln_conf_merge_value(conf->early_data, prev->early_data, 0);
    vln_conf_merge_value(conf->reject_handshake, prev->reject_handshake, 0);
    vln_conf_merge_value(conf->prefer_server_ciphers,
                         prev->prefer_server_ciphers, 0);
    vln_conf_merge_value(conf->certificate_compression,
                         prev->certificate_compression, 0);

    // Protocols start as zero rather than with an unset marker, hence the bitmask variant. With
    // nothing set at either level, TLS 1.2 and 1.3 are enabled.
    vln_conf_merge_bitmask_value(conf->protocols, prev->protocols,
                                 (VLN_CONF_BITMASK_SET
                                  |VLN_SSL_TLSv1_2|VLN_SSL_TLSv1_3));

    vln_conf_merge_size_value(conf->buffer_size, prev->buffer_size, 16384);

    vln_conf_merge_uint_value(conf->verify, prev->verify,
                              VLN_HTTP_SSL_VERIFY_OFF);
    vln_conf_merge_uint_value(conf->verify_depth, prev->verify_depth, 1);

    // Lists are inherited whole and not joined: a server with one certificate of its own gets none
    // from the outer level. Certificates and keys are merged separately, so the two lists may come
    // from different levels; vln_http_ssl_merge compares their counts afterwards.
    vln_conf_merge_ptr_value(conf->certificates, prev->certificates, NULL);
    vln_conf_merge_ptr_value(conf->certificate_keys, prev->certificate_keys,
                             NULL);
    // An inner "off" is NULL and not the marker, so it survives here even if the outer level has a
    // cache.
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


/* Whether any certificate or key name holds a variable. */
static vln_uint_t
vln_http_ssl_variable_names(vln_http_ssl_srv_conf_t *conf)
{
    vln_str_t   *s;
    vln_uint_t   i;

    // Both lists must be non-NULL, which vln_http_ssl_merge has ensured. One variable is enough to
    // move all pairs to loading per handshake: with "a.crt" and "$ssl_server_name.crt" both names
    // are compiled.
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


/* Step 7 for names with variables: compiled now, loaded per
 * handshake by the certificate callback. */
static vln_int_t
vln_http_ssl_variable_certificates(vln_conf_t *cf,
    vln_http_ssl_srv_conf_t *conf, const vln_http_ssl_merge_ops_t *ops)
{
    // Both lists are compiled whole, including names without variables, so that equal indexes
    // still mean a pair.
    conf->certificate_values = ops->compile(cf, conf->certificates);
    if (conf->certificate_values == NULL) {
        return VLN_ERROR;
    }

    conf->certificate_key_values = ops->compile(cf, conf->certificate_keys);
    if (conf->certificate_key_values == NULL) {
        return VLN_ERROR;
    }

    // The passwords are needed again at each handshake and so must outlast the parsing. NULL
    // counts as failure here, although the merged value passed in may itself be NULL.
    conf->passwords = vln_ssl_preserve_passwords(cf, conf->passwords);
    if (conf->passwords == NULL) {
        return VLN_ERROR;
    }

    // Registered last, when all that the callback reads from conf is ready. The context keeps the
    // bare pointer, so conf must live as long as the context.
    SSL_CTX_set_cert_cb(conf->ssl.ctx, ops->certificate, conf);

    return VLN_OK;
}


/* Steps 5 to 8: callbacks, ciphers, the certificates. */
static char *
vln_http_ssl_merge_certificates(vln_conf_t *cf, vln_http_ssl_srv_conf_t *conf,
    const vln_http_ssl_merge_ops_t *ops)
{
    if (ops->callbacks(cf, conf) != VLN_CONF_OK) {
        return VLN_CONF_ERROR;
    }

    if (vln_ssl_ciphers(cf, &conf->ssl, &conf->ciphers,
                        conf->prefer_server_ciphers)
        != VLN_OK)
    {
        return VLN_CONF_ERROR;
    }

    // With reject_handshake and no certificates neither branch runs, and the context stays without
    // a certificate.
    if (conf->certificates && vln_http_ssl_variable_names(conf)) {
        /* loaded per handshake */
        if (vln_http_ssl_variable_certificates(cf, conf, ops) != VLN_OK) {
            return VLN_CONF_ERROR;
        }

    } else if (conf->certificates) {

        // Fixed names are loaded once into the context, so a missing or broken file stops the
        // configuration instead of a handshake.
        if (vln_ssl_certificates(cf, &conf->ssl, conf->certificates,
                                 conf->certificate_keys, conf->passwords)
            != VLN_OK)
        {
            return VLN_CONF_ERROR;
        }

        // Applied only to certificates held by the context; those loaded per handshake do not pass
        // here.
        if (vln_ssl_certificate_compression(cf, &conf->ssl,
                                            conf->certificate_compression)
            != VLN_OK)
        {
            return VLN_CONF_ERROR;
        }
    }

    // The buffer size is handed on for HTTP only; for stream servers the field is left untouched.
    if (ops->http) {
        conf->ssl.buffer_size = conf->buffer_size;
    }

    return VLN_CONF_OK;
}


/* Steps 9 to 12: client verification, CRLs, OCSP, key exchange. */
static char *
vln_http_ssl_merge_verify(vln_conf_t *cf, vln_http_ssl_srv_conf_t *conf)
{
    if (conf->verify) {

        // Verification needs at least one file of CA certificates, from either directive. The
        // optional_no_ca mode is exempt, as it tolerates a chain that cannot be built.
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

    // Called whether or not clients are verified, and with an empty name if no file was set, so
    // the helper has to accept both.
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

        // An OCSP request identifies a certificate through its issuer, which optional_no_ca allows
        // to be unknown. The check uses merged values, so it also catches a conflict between two
        // levels.
        if (conf->verify == VLN_HTTP_SSL_VERIFY_OPTIONAL_NOCA) {
            vln_log_error(VLN_LOG_EMERG, cf->log, 0,
                          "\"ssl_ocsp\" is incompatible with "
                          "\"ssl_verify_client optional_no_ca\"");
            return VLN_CONF_ERROR;
        }

        // The zone may be NULL, either from "off" or because no level named one.
        if (vln_ssl_ocsp(cf, &conf->ssl, &conf->ocsp_responder, conf->ocsp,
                         conf->ocsp_cache_zone)
            != VLN_OK)
        {
            return VLN_CONF_ERROR;
        }
    }

    // The calls run left to right and stop at the first failure.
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
    vln_http_ssl_srv_conf_t *conf, const vln_http_ssl_merge_ops_t *ops)
{
    vln_str_t  sess_ctx;

    // A level that named only a shared zone already holds VLN_SSL_NO_BUILTIN_SCACHE from the
    // directive's handler, so neither the outer value nor the default replaces it.
    vln_conf_merge_value(conf->builtin_session_cache,
                         prev->builtin_session_cache, VLN_SSL_NONE_SCACHE);

    // Here NULL itself means unset, as the field starts zeroed. A level that says "off" therefore
    // still takes the outer zone's pointer, and only builtin_session_cache carries its choice.
    if (conf->shm_zone == NULL) {
        conf->shm_zone = prev->shm_zone;
    }

    // The session context string comes from the caller's ops and is passed with its length,
    // without the terminating zero.
    sess_ctx.data = (u_char *) ops->session_context;
    sess_ctx.len = vln_strlen(ops->session_context);

    if (vln_ssl_session_cache(&conf->ssl, &sess_ctx, conf->certificates,
                              conf->builtin_session_cache, conf->shm_zone,
                              conf->session_timeout)
        != VLN_OK)
    {
        return VLN_CONF_ERROR;
    }

    vln_conf_merge_value(conf->session_tickets, prev->session_tickets, 1);

    // OpenSSL issues tickets unless told otherwise, so only the "off" case needs an action.
    if (!conf->session_tickets) {
        SSL_CTX_set_options(conf->ssl.ctx, SSL_OP_NO_TICKET);
    }

    vln_conf_merge_ptr_value(conf->session_ticket_keys,
                             prev->session_ticket_keys, NULL);

    // Called with NULL when no keys are configured, and also when tickets are off.
    if (vln_ssl_session_ticket_keys(cf, &conf->ssl, conf->session_ticket_keys)
        != VLN_OK)
    {
        return VLN_CONF_ERROR;
    }

    if (conf->stapling) {

        // Tested on merged values, so stapling from the outer level and compression from this
        // server clash as well.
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

    // For stream servers the test stops at ops->http, and early_data is never applied.
    if (ops->http
        && vln_ssl_early_data(cf, &conf->ssl, conf->early_data) != VLN_OK)
    {
        return VLN_CONF_ERROR;
    }

    // Run last, so that these commands can override what the steps above have set in the context.
    if (vln_ssl_conf_commands(cf, &conf->ssl, conf->conf_commands) != VLN_OK) {
        return VLN_CONF_ERROR;
    }

    return VLN_CONF_OK;
}


// Fills conf from prev, then builds its TLS context in a fixed order: certificates, client
// verification, sessions. A server with neither certificates nor reject_handshake succeeds without
// a context, so later users must test conf->ssl.ctx.
char *
vln_http_ssl_merge(vln_conf_t *cf, vln_http_ssl_srv_conf_t *prev,
    vln_http_ssl_srv_conf_t *conf, const vln_http_ssl_merge_ops_t *ops)
{
    char                *rv;
    vln_str_t           *certs;
    vln_pool_cleanup_t  *cln;

    vln_http_ssl_merge_values(prev, conf);

    conf->ssl.log = cf->log;

    if (conf->certificates) {

        // Two certificates with one key fail here, and the message names the last certificate.
        // Extra keys pass this test. The per-handshake loader and the search for variables both
        // rely on it for a non-NULL key list.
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
        // No context is made, which is not an error at this point; vln_http_ssl_check_servers
        // decides later whether a TLS listener can do without it.
        return VLN_CONF_OK;
    }

    if (vln_ssl_create(&conf->ssl, conf->protocols, ops->http ? conf : NULL) != VLN_OK) {
        return VLN_CONF_ERROR;
    }

    cln = vln_pool_cleanup_add(cf->pool, 0);
    if (cln == NULL) {
        // The pool does not own the context yet, so it has to be released by hand.
        vln_ssl_cleanup_ctx(&conf->ssl);
        return VLN_CONF_ERROR;
    }

    // From here on the pool's cleanup releases the context, so the error returns below need not
    // free anything.
    cln->handler = vln_ssl_cleanup_ctx;
    cln->data = &conf->ssl;

    rv = vln_http_ssl_merge_certificates(cf, conf, ops);
    if (rv != VLN_CONF_OK) {
        return rv;
    }

    rv = vln_http_ssl_merge_verify(cf, conf);
    if (rv != VLN_CONF_OK) {
        return rv;
    }

    return vln_http_ssl_merge_sessions(cf, prev, conf, ops);
}


// Has to run after vln_http_ssl_merge, because it reads merged flags and the finished context. A
// server without a context has nothing to resolve for and counts as success.
vln_int_t
vln_http_ssl_set_resolvers(vln_conf_t *cf, vln_http_ssl_srv_conf_t *conf,
    vln_resolver_t *resolver, vln_msec_t timeout)
{
    if (conf->ssl.ctx == NULL) {
        return VLN_OK;
    }

    if (conf->stapling
        && vln_ssl_stapling_resolver(cf, &conf->ssl, resolver, timeout)
           != VLN_OK)
    {
        return VLN_ERROR;
    }

    if (conf->ocsp
        && vln_ssl_ocsp_resolver(cf, &conf->ssl, resolver, timeout) != VLN_OK)
    {
        return VLN_ERROR;
    }

    return VLN_OK;
}


// Checks that a TLS listener can answer its handshakes. A certificate in the default server is
// enough; without one, the default must reject handshakes and each listed server needs a
// certificate or the same setting. It expects merged records, as an unset certificates marker
// would not be NULL.
vln_int_t
vln_http_ssl_check_servers(vln_conf_t *cf, vln_http_ssl_srv_conf_t *dflt,
    void **servers, vln_uint_t n, vln_http_ssl_srv_conf_t *(*get)(void *))
{
    vln_uint_t                s;
    vln_http_ssl_srv_conf_t  *sscf;

    // Besides driving the checks, sscf ends up as the server to blame, whose file and line the
    // message prints.
    sscf = dflt;

    if (sscf->certificates) {
        return VLN_OK;
    }

    if (!sscf->reject_handshake) {
        goto failed;
    }

    for (s = 0; s < n; s++) {
        sscf = get(servers[s]);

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
