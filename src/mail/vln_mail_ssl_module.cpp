/*
 * The TLS settings of mail servers: the directives, the context built
 * for a server that takes TLS at connect time or offers STARTTLS/STLS,
 * and the ALPN choice (only the protocol's own name).
 */
#include "vln_mail.h"


// The directive handlers record raw settings, and vln_mail_ssl_merge_conf later completes them
// from the outer level and from defaults. For a server with TLS in use it then checks the
// certificates, creates the SSL context, and applies the settings to it in a fixed order. Servers
// without TLS stop after the plain merge and get no context. During a handshake
// vln_mail_ssl_choose_alpn finds the session through the SSL object and answers with the name from
// its protocol record.
#define vln_mail_ssl_arg_is(v, text)                                          \
    ((v)->len == sizeof(text) - 1                                             \
     && vln_strncmp((v)->data, text, sizeof(text) - 1) == 0)

// Requires at least one character after the prefix, so a bare "builtin:" or "shared:" does not
// match and ends up as an invalid argument.
#define vln_mail_ssl_arg_starts(v, text)                                      \
    ((v)->len > sizeof(text) - 1                                              \
     && vln_strncmp((v)->data, text, sizeof(text) - 1) == 0)


static void *vln_mail_ssl_create_conf(vln_conf_t *cf);
static char *vln_mail_ssl_merge_conf(vln_conf_t *cf, void *parent,
    void *child);
static char *vln_mail_ssl_starttls(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);
static char *vln_mail_ssl_password_file(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);
static char *vln_mail_ssl_session_cache(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);


static vln_conf_bitmask_t  vln_mail_ssl_protocols[] = {
    { vln_string("SSLv2"), VLN_SSL_SSLv2 },
    { vln_string("SSLv3"), VLN_SSL_SSLv3 },
    { vln_string("TLSv1"), VLN_SSL_TLSv1 },
    { vln_string("TLSv1.1"), VLN_SSL_TLSv1_1 },
    { vln_string("TLSv1.2"), VLN_SSL_TLSv1_2 },
    { vln_string("TLSv1.3"), VLN_SSL_TLSv1_3 },
    { vln_null_string, 0 }
};

// With "only", the SMTP code leaves the AUTH line out of its EHLO reply until TLS is up; with "on"
// it lists both AUTH and STARTTLS.
static vln_conf_enum_t  vln_mail_starttls_state[] = {
    { vln_string("off"), VLN_MAIL_STARTTLS_OFF },
    { vln_string("on"), VLN_MAIL_STARTTLS_ON },
    { vln_string("only"), VLN_MAIL_STARTTLS_ONLY },
    { vln_null_string, 0 }
};

// "optional_no_ca" is the one active mode that vln_mail_ssl_verify_setup accepts with no CA file
// configured.
static vln_conf_enum_t  vln_mail_ssl_verify[] = {
    { vln_string("off"), VLN_MAIL_SSL_VERIFY_OFF },
    { vln_string("on"), VLN_MAIL_SSL_VERIFY_ON },
    { vln_string("optional"), VLN_MAIL_SSL_VERIFY_OPTIONAL },
    { vln_string("optional_no_ca"), VLN_MAIL_SSL_VERIFY_OPTIONAL_NOCA },
    { vln_null_string, 0 }
};


// Adds what the TLS directives have in common: they may stand at main or server level and are
// stored in the server configuration. The field gives the offset that the generic setters write
// to; a handler of its own may write other fields too, as ssl_session_cache does with shm_zone.
#define VLN_MAIL_SSL_CMD(name, args, set, field, post)                        \
    { vln_string(name), VLN_MAIL_MAIN_CONF|VLN_MAIL_SRV_CONF|(args), set,     \
      VLN_MAIL_SRV_CONF_OFFSET,                                               \
      offsetof(vln_mail_ssl_conf_t, field), post }

// Certificates, keys and ticket keys are collected in arrays, so their directives may be repeated.
// ssl_session_cache takes up to two arguments so that a builtin and a shared cache can be named
// together.
static vln_command_t  vln_mail_ssl_commands[] = {

    VLN_MAIL_SSL_CMD("starttls", VLN_CONF_TAKE1,
                     vln_mail_ssl_starttls, starttls, vln_mail_starttls_state),
    VLN_MAIL_SSL_CMD("ssl_certificate", VLN_CONF_TAKE1,
                     vln_conf_set_str_array_slot, certificates, NULL),
    VLN_MAIL_SSL_CMD("ssl_certificate_key", VLN_CONF_TAKE1,
                     vln_conf_set_str_array_slot, certificate_keys, NULL),
    VLN_MAIL_SSL_CMD("ssl_password_file", VLN_CONF_TAKE1,
                     vln_mail_ssl_password_file, passwords, NULL),
    VLN_MAIL_SSL_CMD("ssl_certificate_compression", VLN_CONF_FLAG,
                     vln_conf_set_flag_slot, certificate_compression, NULL),
    VLN_MAIL_SSL_CMD("ssl_dhparam", VLN_CONF_TAKE1,
                     vln_conf_set_str_slot, dhparam, NULL),
    VLN_MAIL_SSL_CMD("ssl_ecdh_curve", VLN_CONF_TAKE1,
                     vln_conf_set_str_slot, ecdh_curve, NULL),
    VLN_MAIL_SSL_CMD("ssl_protocols", VLN_CONF_1MORE,
                     vln_conf_set_bitmask_slot, protocols,
                     vln_mail_ssl_protocols),
    VLN_MAIL_SSL_CMD("ssl_ciphers", VLN_CONF_TAKE1,
                     vln_conf_set_str_slot, ciphers, NULL),
    VLN_MAIL_SSL_CMD("ssl_prefer_server_ciphers", VLN_CONF_FLAG,
                     vln_conf_set_flag_slot, prefer_server_ciphers, NULL),
    VLN_MAIL_SSL_CMD("ssl_session_cache", VLN_CONF_TAKE12,
                     vln_mail_ssl_session_cache, builtin_session_cache, NULL),
    VLN_MAIL_SSL_CMD("ssl_session_tickets", VLN_CONF_FLAG,
                     vln_conf_set_flag_slot, session_tickets, NULL),
    VLN_MAIL_SSL_CMD("ssl_session_ticket_key", VLN_CONF_TAKE1,
                     vln_conf_set_str_array_slot, session_ticket_keys, NULL),
    VLN_MAIL_SSL_CMD("ssl_session_timeout", VLN_CONF_TAKE1,
                     vln_conf_set_sec_slot, session_timeout, NULL),
    VLN_MAIL_SSL_CMD("ssl_verify_client", VLN_CONF_TAKE1,
                     vln_conf_set_enum_slot, verify, vln_mail_ssl_verify),
    VLN_MAIL_SSL_CMD("ssl_verify_depth", VLN_CONF_TAKE1,
                     vln_conf_set_num_slot, verify_depth, NULL),
    VLN_MAIL_SSL_CMD("ssl_client_certificate", VLN_CONF_TAKE1,
                     vln_conf_set_str_slot, client_certificate, NULL),
    VLN_MAIL_SSL_CMD("ssl_trusted_certificate", VLN_CONF_TAKE1,
                     vln_conf_set_str_slot, trusted_certificate, NULL),
    VLN_MAIL_SSL_CMD("ssl_crl", VLN_CONF_TAKE1,
                     vln_conf_set_str_slot, crl, NULL),
    VLN_MAIL_SSL_CMD("ssl_conf_command", VLN_CONF_TAKE2,
                     vln_conf_set_keyval_slot, conf_commands, NULL),

    vln_null_command
};


// The protocol slot is empty because this module only adds TLS settings and speaks no mail
// protocol itself.
static vln_mail_module_t  vln_mail_ssl_module_ctx = {
    NULL,                                  /* protocol */
    NULL,                                  /* create main configuration */
    NULL,                                  /* init main configuration */
    vln_mail_ssl_create_conf,              /* create server configuration */
    vln_mail_ssl_merge_conf                /* merge server configuration */
};


vln_module_t  vln_mail_ssl_module = {
    VLN_MODULE_V1,
    &vln_mail_ssl_module_ctx,              /* module context */
    vln_mail_ssl_commands,                 /* module directives */
    VLN_MAIL_MODULE,                       /* module type */
    NULL,                                  /* init master */
    NULL,                                  /* init module */
    NULL,                                  /* init process */
    NULL,                                  /* init thread */
    NULL,                                  /* exit thread */
    NULL,                                  /* exit process */
    NULL,                                  /* exit master */
    VLN_MODULE_V1_PADDING
};


static void *
vln_mail_ssl_create_conf(vln_conf_t *cf)
{
    vln_mail_ssl_conf_t  *scf;

    (void) cf;

    scf = (vln_mail_ssl_conf_t *) vln_pcalloc(cf->pool,
                                              sizeof(vln_mail_ssl_conf_t));
    if (scf == NULL) {
        return NULL;
    }

    /* zeroed: protocols, strings, shm_zone, listen, file */

    scf->prefer_server_ciphers = VLN_CONF_UNSET;
    scf->certificate_compression = VLN_CONF_UNSET;
    // An explicit "off" in a server has to win over "on" at the outer level, so a missing
    // directive needs a mark that differs from each real value.
    scf->starttls = VLN_CONF_UNSET_UINT;
    scf->verify = VLN_CONF_UNSET_UINT;
    scf->verify_depth = VLN_CONF_UNSET_UINT;
    scf->builtin_session_cache = VLN_CONF_UNSET;
    scf->session_timeout = VLN_CONF_UNSET;
    // NULL cannot serve as the mark for these pointers, because after the merge NULL means that
    // nothing was configured.
    scf->certificates = (vln_array_t *) VLN_CONF_UNSET_PTR;
    scf->certificate_keys = (vln_array_t *) VLN_CONF_UNSET_PTR;
    scf->passwords = (vln_array_t *) VLN_CONF_UNSET_PTR;
    scf->conf_commands = (vln_array_t *) VLN_CONF_UNSET_PTR;
    scf->session_tickets = VLN_CONF_UNSET;
    scf->session_ticket_keys = (vln_array_t *) VLN_CONF_UNSET_PTR;

    return scf;
}


/* ALPN: only the name of the server's protocol; a client offering
 * none of it fails the handshake. */
static int
vln_mail_ssl_choose_alpn(SSL *ssl_conn, const unsigned char **out,
    unsigned char *outlen, const unsigned char *in, unsigned int inlen,
    void *arg)
{
    unsigned int          i;
    vln_connection_t     *c;
    vln_mail_session_t   *s;
    vln_mail_protocol_t  *protocol;

    (void) arg;

    // OpenSSL hands the callback only its own SSL object, so the connection is fetched from the
    // data attached to it.
    c = (vln_connection_t *) SSL_get_ex_data(ssl_conn,
                                             vln_ssl_connection_index);
    s = (vln_mail_session_t *) c->data;

    if (c->log->log_level & VLN_LOG_DEBUG_MAIL) {
        // The client's list is a run of length bytes, each followed by that many characters. With
        // names of 4 and 3 bytes inlen is 9 and i goes 0, 5, 9. The second condition keeps a
        // length byte from leading past the end of the list. The walk is for the debug log and
        // does not affect the choice.
        for (i = 0; i < inlen && i + 1 + in[i] <= inlen; i += in[i] + 1) {
            vln_log_debug_core(c->log, 0, "SSL ALPN supported by client: %*s",
                               (size_t) in[i], &in[i + 1]);
        }
    }

    protocol = vln_mail_session_protocol(s);

    // Both lists are in the same length-prefixed form. Any result other than a real match becomes
    // a fatal alert, so the fallback that OpenSSL stores in out on no overlap is not used.
    if (SSL_select_next_proto((unsigned char **) out, outlen,
                              protocol->alpn.data,
                              (unsigned int) protocol->alpn.len, in, inlen)
        != OPENSSL_NPN_NEGOTIATED)
    {
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }

    vln_log_debug(VLN_LOG_DEBUG_MAIL, c->log, 0, "SSL ALPN selected: %*s",
                  (size_t) *outlen, *out);

    return SSL_TLSEXT_ERR_OK;
}


// Takes the server's own value, else the outer one, else the default given here. It runs for
// servers without TLS as well. The session cache and ticket settings are not handled here but in
// vln_mail_ssl_merge_conf, after the context exists.
static void
vln_mail_ssl_merge_values(vln_mail_ssl_conf_t *prev,
    vln_mail_ssl_conf_t *conf)
{
    vln_conf_merge_uint_value(conf->starttls, prev->starttls,
                              VLN_MAIL_STARTTLS_OFF);
    vln_conf_merge_sec_value(conf->session_timeout, prev->session_timeout,
                             300);
    vln_conf_merge_value(conf->prefer_server_ciphers,
                         prev->prefer_server_ciphers, 0);
    vln_conf_merge_value(conf->certificate_compression,
                         prev->certificate_compression, 0);
    vln_conf_merge_bitmask_value(conf->protocols, prev->protocols,
                                 (VLN_CONF_BITMASK_SET
                                  |VLN_SSL_TLSv1_2|VLN_SSL_TLSv1_3));
    vln_conf_merge_uint_value(conf->verify, prev->verify,
                              VLN_MAIL_SSL_VERIFY_OFF);
    vln_conf_merge_uint_value(conf->verify_depth, prev->verify_depth, 1);
    // Arrays are inherited as a whole: a server with a certificate of its own does not add to the
    // outer list but replaces it.
    vln_conf_merge_ptr_value(conf->certificates, prev->certificates, NULL);
    vln_conf_merge_ptr_value(conf->certificate_keys, prev->certificate_keys,
                             NULL);
    vln_conf_merge_ptr_value(conf->passwords, prev->passwords, NULL);
    vln_conf_merge_str_value(conf->dhparam, prev->dhparam, "");
    vln_conf_merge_str_value(conf->ecdh_curve, prev->ecdh_curve, "auto");
    vln_conf_merge_str_value(conf->client_certificate,
                             prev->client_certificate, "");
    vln_conf_merge_str_value(conf->trusted_certificate,
                             prev->trusted_certificate, "");
    vln_conf_merge_str_value(conf->crl, prev->crl, "");
    vln_conf_merge_str_value(conf->ciphers, prev->ciphers,
                             "HIGH:!aNULL:!MD5");
    vln_conf_merge_ptr_value(conf->conf_commands, prev->conf_commands, NULL);
}


/* The certificates and keys a TLS mode needs; VLN_OK or VLN_ERROR after
 * the emerg message. */
static vln_int_t
vln_mail_ssl_check_certificates(vln_conf_t *cf, vln_mail_ssl_conf_t *conf,
    const char *mode)
{
    vln_str_t  *cert;

    // After the merge NULL means that neither the server nor the outer level named a certificate.
    // The mode text serves only the messages, where it names the directive that made TLS
    // necessary.
    if (conf->certificates == NULL) {
        vln_log_error(VLN_LOG_EMERG, cf->log, 0,
                      "no \"ssl_certificate\" is defined for "
                      "the \"%s\" directive in %s:%ui",
                      mode, conf->file, conf->line);
        return VLN_ERROR;
    }

    if (conf->certificate_keys == NULL) {
        vln_log_error(VLN_LOG_EMERG, cf->log, 0,
                      "no \"ssl_certificate_key\" is defined for "
                      "the \"%s\" directive in %s:%ui",
                      mode, conf->file, conf->line);
        return VLN_ERROR;
    }

    // Each certificate needs a key, so fewer keys than certificates is an error. With three
    // certificates and two keys the message names the third certificate, the last in the list.
    if (conf->certificate_keys->nelts < conf->certificates->nelts) {
        cert = (vln_str_t *) conf->certificates->elts;

        vln_log_error(VLN_LOG_EMERG, cf->log, 0,
                      "no \"ssl_certificate_key\" is defined "
                      "for certificate \"%V\" and "
                      "the \"%s\" directive in %s:%ui",
                      &cert[conf->certificates->nelts - 1],
                      mode, conf->file, conf->line);
        return VLN_ERROR;
    }

    return VLN_OK;
}


static vln_int_t
vln_mail_ssl_verify_setup(vln_conf_t *cf, vln_mail_ssl_conf_t *conf)
{
    // With verification off the CA files and the CRL are not loaded, even if they are configured.
    if (conf->verify == VLN_MAIL_SSL_VERIFY_OFF) {
        return VLN_OK;
    }

    // A mode that checks the client's certificate against a CA needs at least one of the two
    // files, or there would be nothing to check it with.
    if (conf->verify != VLN_MAIL_SSL_VERIFY_OPTIONAL_NOCA
        && conf->client_certificate.len == 0
        && conf->trusted_certificate.len == 0)
    {
        vln_log_error(VLN_LOG_EMERG, cf->log, 0,
                      "no ssl_client_certificate or ssl_trusted_certificate "
                      "for ssl_verify_client");
        return VLN_ERROR;
    }

    // The calls run in the written order and stop at the first failure; the same pattern is used
    // for the longer chains in vln_mail_ssl_merge_conf.
    if (vln_ssl_client_certificate(cf, &conf->ssl, &conf->client_certificate,
                                   conf->verify_depth)
        != VLN_OK
        || vln_ssl_trusted_certificate(cf, &conf->ssl,
                                       &conf->trusted_certificate,
                                       conf->verify_depth)
           != VLN_OK
        || vln_ssl_crl(cf, &conf->ssl, &conf->crl) != VLN_OK)
    {
        return VLN_ERROR;
    }

    return VLN_OK;
}


static char *
vln_mail_ssl_merge_conf(vln_conf_t *cf, void *parent, void *child)
{
    const char           *mode;
    vln_str_t             sess_ctx;
    vln_pool_cleanup_t   *cln;
    vln_mail_ssl_conf_t  *prev, *conf;

    prev = (vln_mail_ssl_conf_t *) parent;
    conf = (vln_mail_ssl_conf_t *) child;

    vln_mail_ssl_merge_values(prev, conf);

    conf->ssl.log = cf->log;

    // If a server has both TLS on its listen socket and STARTTLS, the messages name the listen
    // directive. One context serves both uses.
    if (conf->listen) {
        mode = "listen ... ssl";

    } else if (conf->starttls != VLN_MAIL_STARTTLS_OFF) {
        mode = "starttls";

    } else {
        // No context is created for a plain server, so conf->ssl.ctx stays NULL from the zeroed
        // allocation.
        return VLN_CONF_OK;
    }

    // When starttls was inherited, this server has no position of its own, and the messages point
    // to the outer directive instead. This has to come before the certificate check, which prints
    // the position.
    if (conf->file == NULL) {
        conf->file = prev->file;
        conf->line = prev->line;
    }

    if (vln_mail_ssl_check_certificates(cf, conf, mode) != VLN_OK) {
        return VLN_CONF_ERROR;
    }

    if (vln_ssl_create(&conf->ssl, conf->protocols, NULL) != VLN_OK) {
        return VLN_CONF_ERROR;
    }

    cln = vln_pool_cleanup_add(cf->pool, 0);
    if (cln == NULL) {
        // The cleanup could not be registered, so the context has to be released by hand here.
        // After registration the pool does it, which is why the error returns below free nothing.
        vln_ssl_cleanup_ctx(&conf->ssl);
        return VLN_CONF_ERROR;
    }

    cln->handler = vln_ssl_cleanup_ctx;
    cln->data = &conf->ssl;

    // The callback argument is NULL because the callback finds the session, and through it the
    // protocol, from the connection itself.
    SSL_CTX_set_alpn_select_cb(conf->ssl.ctx, vln_mail_ssl_choose_alpn, NULL);

    // These settings act on the context, so vln_ssl_create has to come first. One failure is
    // enough to reject the configuration.
    if (vln_ssl_ciphers(cf, &conf->ssl, &conf->ciphers,
                        conf->prefer_server_ciphers)
        != VLN_OK
        || vln_ssl_certificates(cf, &conf->ssl, conf->certificates,
                                conf->certificate_keys, conf->passwords)
           != VLN_OK
        || vln_ssl_certificate_compression(cf, &conf->ssl,
                                           conf->certificate_compression)
           != VLN_OK
        || vln_mail_ssl_verify_setup(cf, conf) != VLN_OK
        || vln_ssl_dhparam(cf, &conf->ssl, &conf->dhparam) != VLN_OK
        || vln_ssl_ecdh_curve(cf, &conf->ssl, &conf->ecdh_curve) != VLN_OK)
    {
        return VLN_CONF_ERROR;
    }

    vln_conf_merge_value(conf->builtin_session_cache,
                         prev->builtin_session_cache, VLN_SSL_NONE_SCACHE);

    // Copies only the pointer, so servers that inherit the zone share one session cache.
    if (conf->shm_zone == NULL) {
        conf->shm_zone = prev->shm_zone;
    }

    // This text goes into the cache setup with the certificate list, as the context under which
    // the sessions are kept.
    vln_str_set(&sess_ctx, "MAIL");

    if (vln_ssl_session_cache(&conf->ssl, &sess_ctx, conf->certificates,
                              conf->builtin_session_cache, conf->shm_zone,
                              conf->session_timeout)
        != VLN_OK)
    {
        return VLN_CONF_ERROR;
    }

    vln_conf_merge_value(conf->session_tickets, prev->session_tickets, 1);

    // Tickets are on by default, so only an explicit "off", here or at the outer level, sets the
    // OpenSSL option.
    if (!conf->session_tickets) {
        SSL_CTX_set_options(conf->ssl.ctx, SSL_OP_NO_TICKET);
    }

    vln_conf_merge_ptr_value(conf->session_ticket_keys,
                             prev->session_ticket_keys, NULL);

    // The ssl_conf_command settings are applied last, so they can override what the dedicated
    // directives have set on the context.
    if (vln_ssl_session_ticket_keys(cf, &conf->ssl, conf->session_ticket_keys)
        != VLN_OK
        || vln_ssl_conf_commands(cf, &conf->ssl, conf->conf_commands)
           != VLN_OK)
    {
        return VLN_CONF_ERROR;
    }

    return VLN_CONF_OK;
}


static char *
vln_mail_ssl_starttls(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    char                 *rv;
    vln_mail_ssl_conf_t  *scf;

    scf = (vln_mail_ssl_conf_t *) conf;

    // The generic setter matches the word against vln_mail_starttls_state, and its error goes back
    // unchanged before any position is stored.
    rv = vln_conf_set_enum_slot(cf, cmd, conf);

    if (rv != VLN_CONF_OK) {
        return rv;
    }

    // The position is kept for the messages about missing certificates. If the listen flag is
    // already set, that directive's position stays, since it is the one those messages name.
    // conf_file can be NULL, in which case nothing is recorded.
    if (!scf->listen && cf->conf_file) {
        scf->file = cf->conf_file->file.name.data;
        scf->line = cf->conf_file->line;
    }

    return VLN_CONF_OK;
}


static char *
vln_mail_ssl_password_file(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_str_t            *value;
    vln_mail_ssl_conf_t  *scf;

    (void) cmd;

    scf = (vln_mail_ssl_conf_t *) conf;

    // Anything but the unset mark means the directive has already been seen at this level.
    if (scf->passwords != VLN_CONF_UNSET_PTR) {
        return (char *) "is duplicate";
    }

    value = (vln_str_t *) cf->args->elts;

    // value[0] is the directive's own name, so the file is value[1]. It is read while the
    // configuration is parsed, and a NULL result stops the parsing with an error.
    scf->passwords = vln_ssl_read_password_file(cf, &value[1]);

    return scf->passwords ? VLN_CONF_OK : VLN_CONF_ERROR;
}


static char *
vln_mail_ssl_session_cache(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    u_char               *p, *end;
    ssize_t               size;
    vln_int_t             n;
    vln_str_t            *value, name, s;
    vln_uint_t            i;
    vln_mail_ssl_conf_t  *scf;

    (void) cmd;

    scf = (vln_mail_ssl_conf_t *) conf;
    value = (vln_str_t *) cf->args->elts;

    // The arguments are taken one by one, and a later one overwrites an earlier one that sets the
    // same field. The builtin and shared forms use different fields and so can be combined.
    for (i = 1; i < cf->args->nelts; i++) {

        if (vln_mail_ssl_arg_is(&value[i], "off")) {
            scf->builtin_session_cache = VLN_SSL_NO_SCACHE;
            continue;
        }

        if (vln_mail_ssl_arg_is(&value[i], "none")) {
            scf->builtin_session_cache = VLN_SSL_NONE_SCACHE;
            continue;
        }

        if (vln_mail_ssl_arg_is(&value[i], "builtin")) {
            scf->builtin_session_cache = VLN_SSL_DFLT_BUILTIN_SCACHE;
            continue;
        }

        if (vln_mail_ssl_arg_starts(&value[i], "builtin:")) {
            // Only the digits after the prefix are parsed: "builtin:1000" has 12 characters, the
            // prefix 8, so vln_atoi gets the 4 of "1000". The number goes into the same field as
            // the special constants.
            n = vln_atoi(value[i].data + sizeof("builtin:") - 1,
                         value[i].len - (sizeof("builtin:") - 1));

            if (n == VLN_ERROR) {
                goto invalid;
            }

            scf->builtin_session_cache = n;
            continue;
        }

        if (!vln_mail_ssl_arg_starts(&value[i], "shared:")) {
            goto invalid;
        }

        name.data = value[i].data + sizeof("shared:") - 1;
        end = value[i].data + value[i].len;

        // Splits the name from the size. In "shared:SSL:10m" the name starts at 7 and the colon is
        // at 10, so the name is "SSL" and s becomes "10m". A missing colon or an empty name, as in
        // "shared::10m", is invalid.
        p = (u_char *) vln_strlchr(name.data, end, ':');
        if (p == NULL || p == name.data) {
            goto invalid;
        }

        name.len = p - name.data;

        s.data = p + 1;
        s.len = end - s.data;

        size = vln_parse_size(&s);

        if (size == VLN_ERROR) {
            goto invalid;
        }

        // Eight pages are the minimum. With 4096-byte pages that is 32768, so a size of 16384 is
        // refused. This has its own message, since the argument is well formed and merely too
        // small.
        if (size < (ssize_t) (8 * vln_pagesize)) {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                               "session cache \"%V\" is too small",
                               &value[i]);
            return VLN_CONF_ERROR;
        }

        scf->shm_zone = vln_shared_memory_add(cf, &name, size,
                                              &vln_mail_ssl_module);
        if (scf->shm_zone == NULL) {
            return VLN_CONF_ERROR;
        }

        // Sets the function that prepares the zone as a session cache; adding the zone above does
        // not do this.
        scf->shm_zone->init = vln_ssl_session_cache_init;
    }

    // A shared cache named alone turns the builtin one off. Left unset, the field would be filled
    // by the merge from the outer level or with the "none" default. The test stands after the loop
    // so that the order of the arguments does not matter.
    if (scf->shm_zone && scf->builtin_session_cache == VLN_CONF_UNSET) {
        scf->builtin_session_cache = VLN_SSL_NO_BUILTIN_SCACHE;
    }

    return VLN_CONF_OK;

// The jumps here come from inside the loop, so i still points at the argument that the message has
// to show.
invalid:

    vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                       "invalid session cache \"%V\"", &value[i]);

    return VLN_CONF_ERROR;
}
