/*
 * Certificates named with variables: compiled at the merge, evaluated
 * per handshake in a request of the connection's own (so the variables
 * see the chosen server and the checked server name), and loaded into
 * the connection's TLS object through the certificate cache.
 */
#include "vln_http_ssl_module.h"


// Returns one compiled value per name in the same order. vln_http_ssl_load_certificates depends on
// this, because it pairs certificate i with key i.
vln_array_t *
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

        // Clears the options not set below, as the structure lives on the stack and is reused for
        // each name.
        vln_memzero(&ccv, sizeof(vln_http_compile_complex_value_t));

        ccv.cf = cf;
        ccv.value = &name[i];
        ccv.complex_value = cv;
        // The evaluated names are later logged with %s, which needs a terminating zero byte.
        ccv.zero = 1;

        if (vln_http_compile_complex_value(&ccv) != VLN_OK) {
            return NULL;
        }
    }

    return values;
}


// Evaluates and loads the pairs one by one. The type of the compiled values is known only to eval,
// so the same loop serves callers with other value types and other evaluation data. The first
// failure ends the loop.
vln_int_t
vln_http_ssl_load_certificates(vln_connection_t *c, vln_pool_t *pool,
    vln_http_ssl_srv_conf_t *conf, vln_http_ssl_eval_pt eval, void *data)
{
    u_char      buf[24], *certs, *keys;
    vln_str_t   cert, key;
    vln_uint_t  i;

    // Kept as byte pointers because the element type is unknown here; the stride comes from each
    // array's own size field.
    certs = (u_char *) conf->certificate_values->elts;
    keys = (u_char *) conf->certificate_key_values->elts;

    for (i = 0; i < conf->certificate_values->nelts; i++) {

        if (eval(data, certs + i * conf->certificate_values->size, &cert)
            != VLN_OK)
        {
            return VLN_ERROR;
        }

        vln_log_debug(VLN_LOG_DEBUG_EVENT, c->log, 0, "ssl cert: \"%s\"",
                      cert.data);

        // Index i is also valid for the keys, as vln_http_ssl_merge refuses fewer keys than
        // certificates.
        if (eval(data, keys + i * conf->certificate_key_values->size, &key)
            != VLN_OK)
        {
            return VLN_ERROR;
        }

        /* a key given inline is never written out */
        vln_log_debug(VLN_LOG_DEBUG_EVENT, c->log, 0, "ssl key: \"%s\"",
                      vln_ssl_key_log_name(key.data, key.len, buf));

        // The passwords are the copy kept by vln_http_ssl_variable_certificates, since key files
        // are read here long after the configuration was parsed.
        if (vln_ssl_connection_certificate(c, pool, &cert, &key,
                                           conf->certificate_cache,
                                           conf->passwords)
            != VLN_OK)
        {
            return VLN_ERROR;
        }
    }

    return VLN_OK;
}


/* A name evaluated in the request data. */
static vln_int_t
vln_http_ssl_eval(void *data, void *value, vln_str_t *out)
{
    return vln_http_complex_value((vln_http_request_t *) data,
                                  (vln_http_complex_value_t *) value, out);
}


// Certificate callback in the form SSL_CTX_set_cert_cb expects: 1 lets the handshake go on, 0 ends
// it with an error. The arg is the configuration record whose names are to be evaluated.
int
vln_http_ssl_certificate(SSL *ssl_conn, void *arg)
{
    vln_int_t            rc;
    vln_connection_t    *c;
    vln_http_request_t  *r;

    c = (vln_connection_t *) SSL_get_ex_data(ssl_conn,
                                             vln_ssl_connection_index);

    // Certificates are chosen for the first handshake only; a later call on the same connection is
    // refused.
    if (c->ssl->handshaked) {
        return 0;
    }

    r = vln_http_alloc_request(c);
    if (r == NULL) {
        return 0;
    }

    // The request exists only to evaluate variables, so it is marked as already logged before it
    // is freed.
    r->logged = 1;

    rc = vln_http_ssl_load_certificates(c, r->pool,
                                        (vln_http_ssl_srv_conf_t *) arg,
                                        vln_http_ssl_eval, r);

    // Frees the request on success and failure alike. The result was saved in rc first, because r
    // and its pool must not be used after this.
    vln_http_free_request(r, 0);

    // The connection outlives its temporary request, so the handshake's log action and a clear
    // destroyed flag are put back.
    c->log->action = "SSL handshaking";
    c->destroyed = 0;

    return rc == VLN_OK ? 1 : 0;
}


// Returns VLN_ERROR for a certificate that fails verification or the OCSP check, and VLN_DECLINED
// when a required one was not sent, so the caller can tell the two apart.
vln_int_t
vln_http_ssl_verify_client(vln_connection_t *c, vln_uint_t verify)
{
    long         rc;
    X509        *cert;
    vln_int_t    result;
    const char  *s;

    result = VLN_OK;

    rc = SSL_get_verify_result(c->ssl->connection);

    // In the optional_no_ca mode only the errors accepted by vln_ssl_verify_error_optional are let
    // through; the other modes accept none.
    if (rc != X509_V_OK
        && (verify != VLN_HTTP_SSL_VERIFY_OPTIONAL_NOCA
            || !vln_ssl_verify_error_optional(rc)))
    {
        vln_log_error(VLN_LOG_INFO, c->log, 0,
                      "client SSL certificate verify error: (%l:%s)",
                      (int32_t) rc, X509_verify_cert_error_string(rc));
        result = VLN_ERROR;

    } else if (verify == VLN_HTTP_SSL_VERIFY_ON) {
        // OpenSSL reports X509_V_OK also when the peer sent no certificate, so its presence needs
        // a test of its own.
        cert = SSL_get_peer_certificate(c->ssl->connection);

        if (cert == NULL) {
            vln_log_error(VLN_LOG_INFO, c->log, 0,
                          "client sent no required SSL certificate");
            result = VLN_DECLINED;

        } else {
            // SSL_get_peer_certificate returns a counted reference, which would leak without this.
            X509_free(cert);
        }
    }

    // The OCSP status is asked only if the checks above passed, so an earlier result is not
    // overwritten.
    if (result == VLN_OK && vln_ssl_ocsp_get_status(c, &s) != VLN_OK) {
        vln_log_error(VLN_LOG_INFO, c->log, 0,
                      "client SSL certificate verify error: %s", s);
        result = VLN_ERROR;
    }

    if (result != VLN_OK) {
        // Drops the session from the cache, so that the client cannot resume it and skip the
        // verification that just failed. SSL_get0_session lends its pointer, so nothing is freed
        // here.
        vln_ssl_remove_cached_session(c->ssl->session_ctx,
                                      SSL_get0_session(c->ssl->connection));
    }

    return result;
}
