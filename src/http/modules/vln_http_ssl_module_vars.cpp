/*
 * The $ssl_* variables of HTTP requests: each reads the TLS state of the
 * request's connection through the TLS layer's getter; a plain
 * connection has none of them.
 */
#include "vln_http_ssl_module.h"


/* Texts the library keeps for the connection's lifetime, taken as they
 * are. */
static vln_int_t
vln_http_ssl_static_variable(vln_http_request_t *r,
    vln_http_variable_value_t *v, uintptr_t data)
{
    size_t               len;
    vln_str_t            s;
    vln_ssl_variable_pt  handler;

    handler = (vln_ssl_variable_pt) data;

    if (r->connection->ssl == NULL) {
        v->not_found = 1;
        return VLN_OK;
    }

    (void) handler(r->connection, NULL, &s);

    v->data = s.data;

    for (len = 0; v->data[len]; len++) { /* void */ }

    v->len = len;
    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;

    return VLN_OK;
}


static vln_int_t
vln_http_ssl_variable(vln_http_request_t *r, vln_http_variable_value_t *v,
    uintptr_t data)
{
    vln_str_t            s;
    vln_ssl_variable_pt  handler;

    handler = (vln_ssl_variable_pt) data;

    if (r->connection->ssl == NULL) {
        v->not_found = 1;
        return VLN_OK;
    }

    if (handler(r->connection, r->pool, &s) != VLN_OK) {
        return VLN_ERROR;
    }

    if (s.len == 0) {
        v->not_found = 1;
        return VLN_OK;
    }

    v->len = s.len;
    v->data = s.data;
    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;

    return VLN_OK;
}


#define VLN_HTTP_SSL_VAR(name, handler, get, flags)                           \
    { vln_string(name), NULL, handler, (uintptr_t) get,                       \
      VLN_HTTP_VAR_CHANGEABLE | (flags), 0 }

static vln_http_variable_t  vln_http_ssl_vars[] = {

    VLN_HTTP_SSL_VAR("ssl_protocol", vln_http_ssl_static_variable,
                     vln_ssl_get_protocol, 0),
    VLN_HTTP_SSL_VAR("ssl_cipher", vln_http_ssl_static_variable,
                     vln_ssl_get_cipher_name, 0),
    VLN_HTTP_SSL_VAR("ssl_ciphers", vln_http_ssl_variable,
                     vln_ssl_get_ciphers, 0),
    VLN_HTTP_SSL_VAR("ssl_curve", vln_http_ssl_variable,
                     vln_ssl_get_curve, 0),
    VLN_HTTP_SSL_VAR("ssl_curves", vln_http_ssl_variable,
                     vln_ssl_get_curves, 0),
    VLN_HTTP_SSL_VAR("ssl_sigalg", vln_http_ssl_variable,
                     vln_ssl_get_sigalg, 0),
    VLN_HTTP_SSL_VAR("ssl_sigalgs", vln_http_ssl_variable,
                     vln_ssl_get_sigalgs, 0),
    VLN_HTTP_SSL_VAR("ssl_session_id", vln_http_ssl_variable,
                     vln_ssl_get_session_id, 0),
    VLN_HTTP_SSL_VAR("ssl_session_reused", vln_http_ssl_variable,
                     vln_ssl_get_session_reused, 0),
    VLN_HTTP_SSL_VAR("ssl_early_data", vln_http_ssl_variable,
                     vln_ssl_get_early_data, VLN_HTTP_VAR_NOCACHEABLE),
    VLN_HTTP_SSL_VAR("ssl_server_name", vln_http_ssl_variable,
                     vln_ssl_get_server_name, 0),
    VLN_HTTP_SSL_VAR("ssl_alpn_protocol", vln_http_ssl_variable,
                     vln_ssl_get_alpn_protocol, 0),
    VLN_HTTP_SSL_VAR("ssl_ech_status", vln_http_ssl_variable,
                     vln_ssl_get_ech_status, 0),
    VLN_HTTP_SSL_VAR("ssl_ech_outer_server_name", vln_http_ssl_variable,
                     vln_ssl_get_ech_outer_server_name, 0),
    VLN_HTTP_SSL_VAR("ssl_client_cert", vln_http_ssl_variable,
                     vln_ssl_get_certificate, 0),
    VLN_HTTP_SSL_VAR("ssl_client_raw_cert", vln_http_ssl_variable,
                     vln_ssl_get_raw_certificate, 0),
    VLN_HTTP_SSL_VAR("ssl_client_escaped_cert", vln_http_ssl_variable,
                     vln_ssl_get_escaped_certificate, 0),
    VLN_HTTP_SSL_VAR("ssl_client_s_dn", vln_http_ssl_variable,
                     vln_ssl_get_subject_dn, 0),
    VLN_HTTP_SSL_VAR("ssl_client_i_dn", vln_http_ssl_variable,
                     vln_ssl_get_issuer_dn, 0),
    VLN_HTTP_SSL_VAR("ssl_client_s_dn_legacy", vln_http_ssl_variable,
                     vln_ssl_get_subject_dn_legacy, 0),
    VLN_HTTP_SSL_VAR("ssl_client_i_dn_legacy", vln_http_ssl_variable,
                     vln_ssl_get_issuer_dn_legacy, 0),
    VLN_HTTP_SSL_VAR("ssl_client_serial", vln_http_ssl_variable,
                     vln_ssl_get_serial_number, 0),
    VLN_HTTP_SSL_VAR("ssl_client_fingerprint", vln_http_ssl_variable,
                     vln_ssl_get_fingerprint, 0),
    VLN_HTTP_SSL_VAR("ssl_client_verify", vln_http_ssl_variable,
                     vln_ssl_get_client_verify, 0),
    VLN_HTTP_SSL_VAR("ssl_client_v_start", vln_http_ssl_variable,
                     vln_ssl_get_client_v_start, 0),
    VLN_HTTP_SSL_VAR("ssl_client_v_end", vln_http_ssl_variable,
                     vln_ssl_get_client_v_end, 0),
    VLN_HTTP_SSL_VAR("ssl_client_v_remain", vln_http_ssl_variable,
                     vln_ssl_get_client_v_remain, 0),
    VLN_HTTP_SSL_VAR("ssl_client_sigalg", vln_http_ssl_variable,
                     vln_ssl_get_client_sigalg, 0),

    vln_http_null_variable
};


vln_int_t
vln_http_ssl_add_variables(vln_conf_t *cf)
{
    vln_http_variable_t  *var, *v;

    for (v = vln_http_ssl_vars; v->name.len; v++) {
        var = vln_http_add_variable(cf, &v->name, v->flags);
        if (var == NULL) {
            return VLN_ERROR;
        }

        var->get_handler = v->get_handler;
        var->data = v->data;
    }

    return VLN_OK;
}
