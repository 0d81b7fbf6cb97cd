/*
 * Certificates named with variables: compiled at the merge, evaluated
 * per handshake in a request of the connection's own (so the variables
 * see the chosen server and the checked server name), and loaded into
 * the connection's TLS object through the certificate cache.
 */
#include "vln_http_ssl_module.h"


/* Compiles each name of names into values (NUL-terminated).  The array
 * of complex values, or null after a message. */
static vln_array_t *
vln_http_ssl_compile_names(vln_conf_t *cf, vln_array_t *names)
{
    vln_str_t                         *name;
    vln_uint_t                         i;
    vln_array_t                       *values;
    vln_http_complex_value_t          *cv;
    vln_http_compile_complex_value_t   ccv;

    values = vln_array_create(cf->pool, names->nelts,
                              sizeof(vln_http_complex_value_t));
    if (values == NULL) {
        return NULL;
    }

    name = (vln_str_t *) names->elts;

    for (i = 0; i < names->nelts; i++) {
        cv = (vln_http_complex_value_t *) vln_array_push(values);
        if (cv == NULL) {
            return NULL;
        }

        vln_memzero(&ccv, sizeof(vln_http_compile_complex_value_t));

        ccv.cf = cf;
        ccv.value = &name[i];
        ccv.complex_value = cv;
        ccv.zero = 1;

        if (vln_http_compile_complex_value(&ccv) != VLN_OK) {
            return NULL;
        }
    }

    return values;
}


vln_int_t
vln_http_ssl_variable_certificates(vln_conf_t *cf,
    vln_http_ssl_srv_conf_t *conf)
{
    conf->certificate_values = vln_http_ssl_compile_names(cf,
                                                          conf->certificates);
    if (conf->certificate_values == NULL) {
        return VLN_ERROR;
    }

    conf->certificate_key_values = vln_http_ssl_compile_names(cf,
                                       conf->certificate_keys);
    if (conf->certificate_key_values == NULL) {
        return VLN_ERROR;
    }

    conf->passwords = vln_ssl_preserve_passwords(cf, conf->passwords);
    if (conf->passwords == NULL) {
        return VLN_ERROR;
    }

    SSL_CTX_set_cert_cb(conf->ssl.ctx, vln_http_ssl_certificate, conf);

    return VLN_OK;
}


/* Loads the chains and keys of conf into c, evaluated in r. */
static vln_int_t
vln_http_ssl_load_values(vln_http_request_t *r, vln_http_ssl_srv_conf_t *conf)
{
    u_char                    buf[24];
    vln_str_t                 cert, key;
    vln_uint_t                i;
    vln_connection_t         *c;
    vln_http_complex_value_t *certs, *keys;

    c = r->connection;

    certs = (vln_http_complex_value_t *) conf->certificate_values->elts;
    keys = (vln_http_complex_value_t *) conf->certificate_key_values->elts;

    for (i = 0; i < conf->certificate_values->nelts; i++) {

        if (vln_http_complex_value(r, &certs[i], &cert) != VLN_OK) {
            return VLN_ERROR;
        }

        vln_log_debug(VLN_LOG_DEBUG_HTTP, c->log, 0, "ssl cert: \"%s\"",
                      cert.data);

        if (vln_http_complex_value(r, &keys[i], &key) != VLN_OK) {
            return VLN_ERROR;
        }

        /* a key given inline is never written out */
        vln_log_debug(VLN_LOG_DEBUG_HTTP, c->log, 0, "ssl key: \"%s\"",
                      vln_ssl_key_log_name(key.data, key.len, buf));

        if (vln_ssl_connection_certificate(c, r->pool, &cert, &key,
                                           conf->certificate_cache,
                                           conf->passwords)
            != VLN_OK)
        {
            return VLN_ERROR;
        }
    }

    return VLN_OK;
}


int
vln_http_ssl_certificate(SSL *ssl_conn, void *arg)
{
    vln_int_t            rc;
    vln_connection_t    *c;
    vln_http_request_t  *r;

    c = (vln_connection_t *) SSL_get_ex_data(ssl_conn,
                                             vln_ssl_connection_index);

    if (c->ssl->handshaked) {
        return 0;
    }

    r = vln_http_alloc_request(c);
    if (r == NULL) {
        return 0;
    }

    r->logged = 1;

    rc = vln_http_ssl_load_values(r, (vln_http_ssl_srv_conf_t *) arg);

    vln_http_free_request(r, 0);

    c->log->action = "SSL handshaking";
    c->destroyed = 0;

    return rc == VLN_OK ? 1 : 0;
}
