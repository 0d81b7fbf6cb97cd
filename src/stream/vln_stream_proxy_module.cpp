/*
 * The stream proxy module's directives, their defaults and the merge
 * that builds (or shares) each server's TLS context towards upstreams.
 */
#include "vln_stream_proxy.h"
#include "vln_http_upstream_common.h"


// Turns the stream proxy's directives into one vln_stream_proxy_srv_conf_t per configuration
// level. The create function fills a structure with unset marks, the directive table lets setters
// write into it by field offset, and the merge then replaces the marks left over with the outer
// level's value or a default. proxy_pass, proxy_bind and proxy_ssl_alpn need handlers of their own
// because their arguments may hold variables and are compiled into complex values. proxy_pass also
// installs vln_stream_proxy_handler as the server's content handler, which is how sessions reach
// the proxy. The duplicate checks in these handlers depend on the initial values chosen at
// creation, so the two must change together.
static void *vln_stream_proxy_create_srv_conf(vln_conf_t *cf);
static char *vln_stream_proxy_merge_srv_conf(vln_conf_t *cf, void *parent,
    void *child);
static char *vln_stream_proxy_pass(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);
static char *vln_stream_proxy_bind(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);
static char *vln_stream_proxy_ssl_alpn(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);


// The row of the old directive name passes this as its post argument: a handler, the old name and
// the name to use instead. The old and the new directive write the same field, buffer_size, so
// there is no separate size for each direction.
static vln_conf_deprecated_t  vln_stream_proxy_downstream_buffer = {
    vln_conf_deprecated, "proxy_downstream_buffer", "proxy_buffer_size"
};

static vln_conf_deprecated_t  vln_stream_proxy_upstream_buffer = {
    vln_conf_deprecated, "proxy_upstream_buffer", "proxy_buffer_size"
};


// The table ends at the entry with the null name. The values are bits, so several names on one
// directive combine: "TLSv1.2 TLSv1.3" gives VLN_SSL_TLSv1_2|VLN_SSL_TLSv1_3.
static vln_conf_bitmask_t  vln_stream_proxy_ssl_protocols[] = {
    { vln_string("SSLv2"), VLN_SSL_SSLv2 },
    { vln_string("SSLv3"), VLN_SSL_SSLv3 },
    { vln_string("TLSv1"), VLN_SSL_TLSv1 },
    { vln_string("TLSv1.1"), VLN_SSL_TLSv1_1 },
    { vln_string("TLSv1.2"), VLN_SSL_TLSv1_2 },
    { vln_string("TLSv1.3"), VLN_SSL_TLSv1_3 },
    { vln_null_string, 0 }
};


// Directives with these flags may stand at the stream level, where they serve as defaults for the
// servers, or inside a server.
#define VLN_STREAM_PROXY_SS  (VLN_STREAM_MAIN_CONF|VLN_STREAM_SRV_CONF)

// Builds one table row from a field name. The setter receives nothing but the field's offset, so
// the compiler cannot check that the two agree: a msec setter must be paired with a vln_msec_t
// field, a size setter with a size_t field, and so on. For example, the row for proxy_timeout
// stores offsetof(vln_stream_proxy_srv_conf_t, timeout) and vln_conf_set_msec_slot writes there.
#define VLN_STREAM_PROXY_ROW(name, args, set, field, post)                    \
    { vln_string(name), VLN_STREAM_PROXY_SS|(args), set,                      \
      VLN_STREAM_SRV_CONF_OFFSET,                                             \
      offsetof(vln_stream_proxy_srv_conf_t, field), post }


// proxy_pass is accepted in a server alone, since it sets that server's handler. It and proxy_bind
// have offset 0 because their handlers work on the whole structure, while the other rows carry the
// offset of the field they fill. The null command ends the table.
static vln_command_t  vln_stream_proxy_commands[] = {

    { vln_string("proxy_pass"),
      VLN_STREAM_SRV_CONF|VLN_CONF_TAKE1,
      vln_stream_proxy_pass,
      VLN_STREAM_SRV_CONF_OFFSET,
      0,
      NULL },

    { vln_string("proxy_bind"),
      VLN_STREAM_PROXY_SS|VLN_CONF_TAKE12,
      vln_stream_proxy_bind,
      VLN_STREAM_SRV_CONF_OFFSET,
      0,
      NULL },

    VLN_STREAM_PROXY_ROW("proxy_socket_keepalive", VLN_CONF_FLAG,
        vln_conf_set_flag_slot, socket_keepalive, NULL),
    VLN_STREAM_PROXY_ROW("proxy_connect_timeout", VLN_CONF_TAKE1,
        vln_conf_set_msec_slot, connect_timeout, NULL),
    VLN_STREAM_PROXY_ROW("proxy_timeout", VLN_CONF_TAKE1,
        vln_conf_set_msec_slot, timeout, NULL),
    VLN_STREAM_PROXY_ROW("proxy_buffer_size", VLN_CONF_TAKE1,
        vln_conf_set_size_slot, buffer_size, NULL),
    VLN_STREAM_PROXY_ROW("proxy_downstream_buffer", VLN_CONF_TAKE1,
        vln_conf_set_size_slot, buffer_size,
        &vln_stream_proxy_downstream_buffer),
    VLN_STREAM_PROXY_ROW("proxy_upstream_buffer", VLN_CONF_TAKE1,
        vln_conf_set_size_slot, buffer_size,
        &vln_stream_proxy_upstream_buffer),
    VLN_STREAM_PROXY_ROW("proxy_upload_rate", VLN_CONF_TAKE1,
        vln_stream_set_complex_value_size_slot, upload_rate, NULL),
    VLN_STREAM_PROXY_ROW("proxy_download_rate", VLN_CONF_TAKE1,
        vln_stream_set_complex_value_size_slot, download_rate, NULL),
    VLN_STREAM_PROXY_ROW("proxy_requests", VLN_CONF_TAKE1,
        vln_conf_set_num_slot, requests, NULL),
    VLN_STREAM_PROXY_ROW("proxy_responses", VLN_CONF_TAKE1,
        vln_conf_set_num_slot, responses, NULL),
    VLN_STREAM_PROXY_ROW("proxy_next_upstream", VLN_CONF_FLAG,
        vln_conf_set_flag_slot, next_upstream, NULL),
    VLN_STREAM_PROXY_ROW("proxy_next_upstream_tries", VLN_CONF_TAKE1,
        vln_conf_set_num_slot, next_upstream_tries, NULL),
    VLN_STREAM_PROXY_ROW("proxy_next_upstream_timeout", VLN_CONF_TAKE1,
        vln_conf_set_msec_slot, next_upstream_timeout, NULL),
    VLN_STREAM_PROXY_ROW("proxy_protocol", VLN_CONF_FLAG,
        vln_conf_set_flag_slot, proxy_protocol, NULL),
    VLN_STREAM_PROXY_ROW("proxy_half_close", VLN_CONF_FLAG,
        vln_conf_set_flag_slot, half_close, NULL),

    VLN_STREAM_PROXY_ROW("proxy_ssl", VLN_CONF_FLAG,
        vln_conf_set_flag_slot, ssl_enable, NULL),
    VLN_STREAM_PROXY_ROW("proxy_ssl_session_reuse", VLN_CONF_FLAG,
        vln_conf_set_flag_slot, ssl_session_reuse, NULL),
    VLN_STREAM_PROXY_ROW("proxy_ssl_protocols", VLN_CONF_1MORE,
        vln_conf_set_bitmask_slot, ssl_protocols,
        &vln_stream_proxy_ssl_protocols),
    VLN_STREAM_PROXY_ROW("proxy_ssl_ciphers", VLN_CONF_TAKE1,
        vln_conf_set_str_slot, ssl_ciphers, NULL),
    VLN_STREAM_PROXY_ROW("proxy_ssl_name", VLN_CONF_TAKE1,
        vln_stream_set_complex_value_slot, ssl_name, NULL),
    VLN_STREAM_PROXY_ROW("proxy_ssl_server_name", VLN_CONF_FLAG,
        vln_conf_set_flag_slot, ssl_server_name, NULL),
    VLN_STREAM_PROXY_ROW("proxy_ssl_alpn", VLN_CONF_1MORE,
        vln_stream_proxy_ssl_alpn, ssl_alpn, NULL),
    VLN_STREAM_PROXY_ROW("proxy_ssl_verify", VLN_CONF_FLAG,
        vln_conf_set_flag_slot, ssl_verify, NULL),
    VLN_STREAM_PROXY_ROW("proxy_ssl_verify_depth", VLN_CONF_TAKE1,
        vln_conf_set_num_slot, ssl_verify_depth, NULL),
    VLN_STREAM_PROXY_ROW("proxy_ssl_trusted_certificate", VLN_CONF_TAKE1,
        vln_conf_set_str_slot, ssl_trusted_certificate, NULL),
    VLN_STREAM_PROXY_ROW("proxy_ssl_crl", VLN_CONF_TAKE1,
        vln_conf_set_str_slot, ssl_crl, NULL),
    VLN_STREAM_PROXY_ROW("proxy_ssl_certificate", VLN_CONF_TAKE1,
        vln_stream_set_complex_value_zero_slot, ssl_certificate, NULL),
    VLN_STREAM_PROXY_ROW("proxy_ssl_certificate_key", VLN_CONF_TAKE1,
        vln_stream_set_complex_value_zero_slot, ssl_certificate_key, NULL),
    VLN_STREAM_PROXY_ROW("proxy_ssl_certificate_cache", VLN_CONF_TAKE123,
        vln_http_upstream_ssl_certificate_cache, ssl_certificate_cache,
        NULL),
    VLN_STREAM_PROXY_ROW("proxy_ssl_password_file", VLN_CONF_TAKE1,
        vln_http_upstream_ssl_password_file, ssl_passwords, NULL),
    VLN_STREAM_PROXY_ROW("proxy_ssl_conf_command", VLN_CONF_TAKE2,
        vln_conf_set_keyval_slot, ssl_conf_commands, NULL),

    vln_null_command
};


// The create function must leave in each mergeable field the unset mark that the merge macro for
// that field's type tests for; otherwise a value nobody configured would look configured and hide
// the outer level's.
static vln_stream_module_t  vln_stream_proxy_module_ctx = {
    NULL,                                  /* preconfiguration */
    NULL,                                  /* postconfiguration */
    NULL,                                  /* create main configuration */
    NULL,                                  /* init main configuration */
    vln_stream_proxy_create_srv_conf,      /* create server configuration */
    vln_stream_proxy_merge_srv_conf        /* merge server configuration */
};


// Besides registering the directives, this object serves as a key: the relay passes it to look up
// the server configuration and uses its address as the tag of its own buffers.
vln_module_t  vln_stream_proxy_module = {
    VLN_MODULE_V1,
    &vln_stream_proxy_module_ctx,          /* module context */
    vln_stream_proxy_commands,             /* module directives */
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


// Allocates the configuration of one level. vln_pcalloc zeroes it, so the fields not assigned
// below start as zero or NULL. Among them are upstream and upstream_value, whose NULL tells
// vln_stream_proxy_pass that no proxy_pass has been seen yet.
static void *
vln_stream_proxy_create_srv_conf(vln_conf_t *cf)
{
    vln_stream_proxy_srv_conf_t  *conf;

    conf = (vln_stream_proxy_srv_conf_t *)
               vln_pcalloc(cf->pool, sizeof(vln_stream_proxy_srv_conf_t));
    if (conf == NULL) {
        return NULL;
    }

    // Zero cannot stand for "not configured" in these fields, because it is a value a user may
    // write: "proxy_next_upstream off" or a timeout of 0 has to survive the merge instead of being
    // replaced by an inherited value.
    conf->connect_timeout = VLN_CONF_UNSET_MSEC;
    conf->timeout = VLN_CONF_UNSET_MSEC;
    conf->next_upstream_timeout = VLN_CONF_UNSET_MSEC;
    conf->buffer_size = VLN_CONF_UNSET_SIZE;
    conf->upload_rate = (vln_stream_complex_value_t *) VLN_CONF_UNSET_PTR;
    conf->download_rate = (vln_stream_complex_value_t *) VLN_CONF_UNSET_PTR;
    conf->requests = VLN_CONF_UNSET_UINT;
    conf->responses = VLN_CONF_UNSET_UINT;
    conf->next_upstream_tries = VLN_CONF_UNSET_UINT;
    conf->next_upstream = VLN_CONF_UNSET;
    conf->proxy_protocol = VLN_CONF_UNSET;
    conf->half_close = VLN_CONF_UNSET;
    // NULL means "proxy_bind off" here, so the unset state needs its own pointer value.
    // vln_stream_proxy_bind compares with this same mark to detect a repeated directive.
    conf->local = (vln_stream_upstream_local_t *) VLN_CONF_UNSET_PTR;
    conf->socket_keepalive = VLN_CONF_UNSET;

    conf->ssl_enable = VLN_CONF_UNSET;
    conf->ssl_session_reuse = VLN_CONF_UNSET;
    conf->ssl_name = (vln_stream_complex_value_t *) VLN_CONF_UNSET_PTR;
    conf->ssl_server_name = VLN_CONF_UNSET;
    // vln_stream_proxy_ssl_alpn takes anything but this mark as a sign that the directive was
    // already given.
    conf->ssl_alpn = (vln_array_t *) VLN_CONF_UNSET_PTR;
    conf->ssl_verify = VLN_CONF_UNSET;
    conf->ssl_verify_depth = VLN_CONF_UNSET_UINT;
    conf->ssl_certificate = (vln_stream_complex_value_t *) VLN_CONF_UNSET_PTR;
    conf->ssl_certificate_key =
        (vln_stream_complex_value_t *) VLN_CONF_UNSET_PTR;
    conf->ssl_certificate_cache = (vln_ssl_cache_t *) VLN_CONF_UNSET_PTR;
    conf->ssl_passwords = (vln_array_t *) VLN_CONF_UNSET_PTR;
    conf->ssl_conf_commands = (vln_array_t *) VLN_CONF_UNSET_PTR;

    return conf;
}


// Settles each field in order: the server's own value if it was set, else the outer level's, else
// the default in the last argument. The buffer size is checked after that, so that an inherited
// zero is caught as well, and the TLS part follows once the plain fields are final. upstream and
// upstream_value are not merged here, as proxy_pass cannot be given at the outer level.
static char *
vln_stream_proxy_merge_srv_conf(vln_conf_t *cf, void *parent, void *child)
{
    vln_stream_proxy_srv_conf_t  *prev, *conf;

    prev = (vln_stream_proxy_srv_conf_t *) parent;
    conf = (vln_stream_proxy_srv_conf_t *) child;

    // Times are in milliseconds: 60000 is one minute to connect, and 10 * 60000 is ten minutes for
    // the idle timeout below.
    vln_conf_merge_msec_value(conf->connect_timeout, prev->connect_timeout,
                              60000);
    vln_conf_merge_msec_value(conf->timeout, prev->timeout, 10 * 60000);
    vln_conf_merge_msec_value(conf->next_upstream_timeout,
                              prev->next_upstream_timeout, 0);
    vln_conf_merge_size_value(conf->buffer_size, prev->buffer_size, 16384);
    vln_conf_merge_ptr_value(conf->upload_rate, prev->upload_rate, NULL);
    vln_conf_merge_ptr_value(conf->download_rate, prev->download_rate, NULL);
    vln_conf_merge_uint_value(conf->requests, prev->requests, 0);
    // The default is the largest signed 32-bit number, 2147483647, whereas requests defaults to 0.
    vln_conf_merge_uint_value(conf->responses, prev->responses, 0x7fffffff);
    vln_conf_merge_uint_value(conf->next_upstream_tries,
                              prev->next_upstream_tries, 0);
    vln_conf_merge_value(conf->next_upstream, prev->next_upstream, 1);
    vln_conf_merge_value(conf->proxy_protocol, prev->proxy_protocol, 0);
    vln_conf_merge_value(conf->half_close, prev->half_close, 0);
    // An inner "proxy_bind off" has stored NULL, which differs from the unset mark, so it
    // overrides an address set at the stream level.
    vln_conf_merge_ptr_value(conf->local, prev->local, NULL);
    vln_conf_merge_value(conf->socket_keepalive, prev->socket_keepalive, 0);

    // With a buffer of no size vln_stream_proxy_read would find no room on any call and return
    // VLN_AGAIN, so a session would stay open without relaying a byte.
    if (conf->buffer_size == 0) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "\"proxy_buffer_size\" must be above 0");
        return VLN_CONF_ERROR;
    }

    return vln_stream_proxy_merge_ssl(cf, conf, prev);
}


// Records where the server's sessions go. The argument is compiled as a complex value first; if it
// contains variables the compiled form is kept in upstream_value for evaluation per session,
// otherwise the text is registered as a fixed upstream. A successful call sets exactly one of
// upstream and upstream_value.
static char *
vln_stream_proxy_pass(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_url_t                            u;
    vln_str_t                           *value;
    vln_stream_complex_value_t           cv;
    vln_stream_proxy_srv_conf_t         *pscf;
    vln_stream_core_srv_conf_t          *cscf;
    vln_stream_compile_complex_value_t   ccv;

    (void) cmd;

    pscf = (vln_stream_proxy_srv_conf_t *) conf;

    if (pscf->upstream || pscf->upstream_value) {
        return (char *) "is duplicate";
    }

    cscf = (vln_stream_core_srv_conf_t *)
               vln_stream_conf_get_module_srv_conf(cf, vln_stream_core_module);

    // The slot is shared with other modules that provide a content handler, so this also rejects a
    // proxy_pass in a server that already has one of those.
    if (cscf->handler) {
        return (char *) "is duplicate";
    }

    cscf->handler = vln_stream_proxy_handler;

    value = (vln_str_t *) cf->args->elts;

    vln_memzero(&ccv, sizeof(vln_stream_compile_complex_value_t));

    ccv.cf = cf;
    ccv.value = &value[1];
    // The result goes to a local variable at first, because it is not yet known whether it has to
    // be kept.
    ccv.complex_value = &cv;

    if (vln_stream_compile_complex_value(&ccv) != VLN_OK) {
        return VLN_CONF_ERROR;
    }

    // A non-NULL lengths means that the value has variable parts. The compiled value lives on the
    // stack, so it is copied into the configuration pool, which outlives this call.
    if (cv.lengths) {
        pscf->upstream_value = (vln_stream_complex_value_t *)
            vln_palloc(cf->pool, sizeof(vln_stream_complex_value_t));
        if (pscf->upstream_value == NULL) {
            return VLN_CONF_ERROR;
        }

        *pscf->upstream_value = cv;

        return VLN_CONF_OK;
    }

    vln_memzero(&u, sizeof(vln_url_t));

    u.url = value[1];
    // Asks for the host name not to be looked up while the URL is parsed.
    u.no_resolve = 1;

    pscf->upstream = vln_stream_upstream_add(cf, &u, 0);
    if (pscf->upstream == NULL) {
        return VLN_CONF_ERROR;
    }

    return VLN_CONF_OK;
}


// Sets the local address for upstream connections. The argument is "off", an address, or a value
// with variables that cannot be parsed until a session supplies them. In the last two cases a
// vln_stream_upstream_local_t is filled with either addr or value, and the other member stays
// NULL.
static char *
vln_stream_proxy_bind(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_int_t                            rc;
    vln_str_t                           *value;
    vln_stream_complex_value_t           cv;
    vln_stream_proxy_srv_conf_t         *pscf;
    vln_stream_upstream_local_t         *local;
    vln_stream_compile_complex_value_t   ccv;

    (void) cmd;

    pscf = (vln_stream_proxy_srv_conf_t *) conf;

    if (pscf->local != VLN_CONF_UNSET_PTR) {
        return (char *) "is duplicate";
    }

    value = (vln_str_t *) cf->args->elts;

    // The directive name counts as an argument, so nelts is 2 for "proxy_bind off". With a second
    // parameter after it, "off" is not special and is handled as an address.
    if (cf->args->nelts == 2 && vln_strcmp(value[1].data, "off") == 0) {
        pscf->local = NULL;
        return VLN_CONF_OK;
    }

    vln_memzero(&ccv, sizeof(vln_stream_compile_complex_value_t));

    ccv.cf = cf;
    ccv.value = &value[1];
    ccv.complex_value = &cv;

    if (vln_stream_compile_complex_value(&ccv) != VLN_OK) {
        return VLN_CONF_ERROR;
    }

    // Zeroed memory matters here: just one of the two pointers is assigned below, and the NULL in
    // the other shows which form was configured.
    local = (vln_stream_upstream_local_t *)
                vln_pcalloc(cf->pool, sizeof(vln_stream_upstream_local_t));
    if (local == NULL) {
        return VLN_CONF_ERROR;
    }

    pscf->local = local;

    if (cv.lengths) {
        local->value = (vln_stream_complex_value_t *)
            vln_palloc(cf->pool, sizeof(vln_stream_complex_value_t));
        if (local->value == NULL) {
            return VLN_CONF_ERROR;
        }

        *local->value = cv;

    } else {
        local->addr = (vln_addr_t *) vln_palloc(cf->pool, sizeof(vln_addr_t));
        if (local->addr == NULL) {
            return VLN_CONF_ERROR;
        }

        // A fixed address is parsed now, so that a mistake stops the configuration instead of
        // failing sessions later. VLN_DECLINED means that the text is not an address and gets a
        // message here; VLN_ERROR is passed on without one.
        rc = vln_parse_addr_port(cf->pool, local->addr, value[1].data,
                                 value[1].len);

        if (rc == VLN_ERROR) {
            return VLN_CONF_ERROR;
        }

        if (rc == VLN_DECLINED) {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                               "invalid address \"%V\"", &value[1]);
            return VLN_CONF_ERROR;
        }

        // Keeps the address as the user wrote it for its printable name.
        local->addr->name = value[1];
    }

    if (cf->args->nelts > 2) {
        // The parameter is accepted so that a configuration written for another platform does not
        // fail here: the message is logged, the address set above stays in force and the directive
        // succeeds. Any other word is an error.
        if (vln_strcmp(value[2].data, "transparent") == 0) {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                               "transparent proxying is not supported "
                               "on this platform, ignored");
        } else {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                               "invalid parameter \"%V\"", &value[2]);
            return VLN_CONF_ERROR;
        }
    }

    return VLN_CONF_OK;
}


// Compiles each protocol name into an array of complex values, in the order given. Unlike the two
// handlers above it finds its field through cmd->offset, so the table row decides which array is
// filled.
static char *
vln_stream_proxy_ssl_alpn(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_str_t                           *value;
    vln_uint_t                           i;
    vln_array_t                        **a;
    vln_stream_complex_value_t          *cv;
    vln_stream_compile_complex_value_t   ccv;

    a = (vln_array_t **) ((char *) conf + cmd->offset);

    if (*a != VLN_CONF_UNSET_PTR) {
        return (char *) "is duplicate";
    }

    value = (vln_str_t *) cf->args->elts;

    *a = vln_array_create(cf->pool, cf->args->nelts - 1,
                          sizeof(vln_stream_complex_value_t));
    if (*a == NULL) {
        return VLN_CONF_ERROR;
    }

    // Index 0 is the directive's own name. For "proxy_ssl_alpn h2 http/1.1" nelts is 3, the array
    // is created for 2 elements and i runs over 1 and 2.
    for (i = 1; i < cf->args->nelts; i++) {

        // The element is compiled in place, so no copy is needed as in vln_stream_proxy_pass.
        cv = (vln_stream_complex_value_t *) vln_array_push(*a);
        if (cv == NULL) {
            return VLN_CONF_ERROR;
        }

        vln_memzero(&ccv, sizeof(vln_stream_compile_complex_value_t));

        ccv.cf = cf;
        ccv.value = &value[i];
        ccv.complex_value = cv;

        if (vln_stream_compile_complex_value(&ccv) != VLN_OK) {
            return VLN_CONF_ERROR;
        }

        // ALPN sends each name behind a one-byte length, so 255 bytes is the longest that can be
        // expressed. The length of a name with variables is unknown until it is evaluated, so just
        // the fixed ones can be checked here.
        if (cv->lengths == NULL && value[i].len > 255) {
            return (char *) "protocol too long";
        }
    }

    return VLN_CONF_OK;
}
