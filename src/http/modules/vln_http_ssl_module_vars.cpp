/*
 * The $ssl_* variables: each reads the TLS state of a connection through
 * the TLS layer's getter; a plain connection has none of them.  The list
 * and the value code serve HTTP requests and stream sessions alike.
 */
#include "vln_http_ssl_module.h"


// Binds TLS state to variable names through one table. At configuration time
// vln_http_ssl_add_variables walks the table and registers each name with the address of its entry
// as data. When a request asks for the variable, vln_http_ssl_variable hands that address back to
// vln_http_ssl_var_value, which runs the entry's getter on the connection and fills in the value.
// The entries must therefore stay in place while requests are served, and the walk relies on the
// entry with an empty name to stop.
#define VLN_HTTP_SSL_VAR(name, get, text, nocacheable, http_only)             \
    { vln_string(name), get, text, nocacheable, http_only }

// The first flag selects how the getter is called. With 1 it gets no pool and has to leave a
// NUL-terminated text, whose length is counted afterwards; with 0 it gets the pool and has to set
// the length itself. A getter listed with the wrong flag would have its length read from the wrong
// place.
vln_http_ssl_var_t  vln_http_ssl_var_list[] = {

    VLN_HTTP_SSL_VAR("ssl_protocol", vln_ssl_get_protocol, 1, 0, 0),
    VLN_HTTP_SSL_VAR("ssl_cipher", vln_ssl_get_cipher_name, 1, 0, 0),
    VLN_HTTP_SSL_VAR("ssl_ciphers", vln_ssl_get_ciphers, 0, 0, 0),
    VLN_HTTP_SSL_VAR("ssl_curve", vln_ssl_get_curve, 0, 0, 0),
    VLN_HTTP_SSL_VAR("ssl_curves", vln_ssl_get_curves, 0, 0, 0),
    VLN_HTTP_SSL_VAR("ssl_sigalg", vln_ssl_get_sigalg, 0, 0, 0),
    VLN_HTTP_SSL_VAR("ssl_sigalgs", vln_ssl_get_sigalgs, 0, 0, 0),
    VLN_HTTP_SSL_VAR("ssl_session_id", vln_ssl_get_session_id, 0, 0, 0),
    VLN_HTTP_SSL_VAR("ssl_session_reused", vln_ssl_get_session_reused,
                     0, 0, 0),
    VLN_HTTP_SSL_VAR("ssl_early_data", vln_ssl_get_early_data, 0, 1, 1),
    VLN_HTTP_SSL_VAR("ssl_server_name", vln_ssl_get_server_name, 0, 0, 0),
    VLN_HTTP_SSL_VAR("ssl_alpn_protocol", vln_ssl_get_alpn_protocol,
                     0, 0, 0),
    VLN_HTTP_SSL_VAR("ssl_ech_status", vln_ssl_get_ech_status, 0, 0, 0),
    VLN_HTTP_SSL_VAR("ssl_ech_outer_server_name",
                     vln_ssl_get_ech_outer_server_name, 0, 0, 0),
    VLN_HTTP_SSL_VAR("ssl_client_cert", vln_ssl_get_certificate, 0, 0, 0),
    VLN_HTTP_SSL_VAR("ssl_client_raw_cert", vln_ssl_get_raw_certificate,
                     0, 0, 0),
    VLN_HTTP_SSL_VAR("ssl_client_escaped_cert",
                     vln_ssl_get_escaped_certificate, 0, 0, 0),
    VLN_HTTP_SSL_VAR("ssl_client_s_dn", vln_ssl_get_subject_dn, 0, 0, 0),
    VLN_HTTP_SSL_VAR("ssl_client_i_dn", vln_ssl_get_issuer_dn, 0, 0, 0),
    VLN_HTTP_SSL_VAR("ssl_client_s_dn_legacy", vln_ssl_get_subject_dn_legacy,
                     0, 0, 1),
    VLN_HTTP_SSL_VAR("ssl_client_i_dn_legacy", vln_ssl_get_issuer_dn_legacy,
                     0, 0, 1),
    VLN_HTTP_SSL_VAR("ssl_client_serial", vln_ssl_get_serial_number,
                     0, 0, 0),
    VLN_HTTP_SSL_VAR("ssl_client_fingerprint", vln_ssl_get_fingerprint,
                     0, 0, 0),
    VLN_HTTP_SSL_VAR("ssl_client_verify", vln_ssl_get_client_verify,
                     0, 0, 0),
    VLN_HTTP_SSL_VAR("ssl_client_v_start", vln_ssl_get_client_v_start,
                     0, 0, 0),
    VLN_HTTP_SSL_VAR("ssl_client_v_end", vln_ssl_get_client_v_end, 0, 0, 0),
    VLN_HTTP_SSL_VAR("ssl_client_v_remain", vln_ssl_get_client_v_remain,
                     0, 0, 0),
    VLN_HTTP_SSL_VAR("ssl_client_sigalg", vln_ssl_get_client_sigalg,
                     0, 0, 0),

    { vln_null_string, NULL, 0, 0, 0 }
};


// A missing value is not an error: a plain connection and an empty result both return VLN_OK with
// not_found set. VLN_ERROR comes only from a getter that was given the pool.
vln_int_t
vln_http_ssl_var_value(vln_connection_t *c, vln_pool_t *pool,
    vln_http_ssl_var_t *var, vln_variable_value_t *v)
{
    size_t     len;
    vln_str_t  s;

    if (c->ssl == NULL) {
        v->not_found = 1;
        return VLN_OK;
    }

    if (var->text) {
        /* texts the library keeps for the connection's lifetime, taken
         * as they are */
        (void) var->get(c, NULL, &s);

        // Only s.data is relied on here, so the length is found by scanning to the NUL: "TLSv1.3"
        // gives 7.
        for (len = 0; s.data[len]; len++) { /* void */ }

        s.len = len;

    } else {
        if (var->get(c, pool, &s) != VLN_OK) {
            return VLN_ERROR;
        }

        if (s.len == 0) {
            v->not_found = 1;
            return VLN_OK;
        }
    }

    v->len = s.len;
    v->data = s.data;
    v->valid = 1;
    // Cleared for every variable alike; the uncached mark of ssl_early_data is passed as a flag at
    // registration instead.
    v->no_cacheable = 0;
    v->not_found = 0;

    return VLN_OK;
}


static vln_int_t
vln_http_ssl_variable(vln_http_request_t *r, vln_http_variable_value_t *v,
    uintptr_t data)
{
    return vln_http_ssl_var_value(r->connection, r->pool,
                                  (vln_http_ssl_var_t *) data, v);
}


vln_int_t
vln_http_ssl_add_variables(vln_conf_t *cf)
{
    vln_uint_t            flags;
    vln_http_variable_t  *var;
    vln_http_ssl_var_t   *v;

    // Entries marked http_only are registered too, since this is the HTTP side.
    for (v = vln_http_ssl_var_list; v->name.len; v++) {
        flags = VLN_HTTP_VAR_CHANGEABLE;

        if (v->nocacheable) {
            flags |= VLN_HTTP_VAR_NOCACHEABLE;
        }

        var = vln_http_add_variable(cf, &v->name, flags);
        if (var == NULL) {
            return VLN_ERROR;
        }

        // One handler serves all the names; data alone tells it which getter to run.
        var->get_handler = vln_http_ssl_variable;
        var->data = (uintptr_t) v;
    }

    return VLN_OK;
}
