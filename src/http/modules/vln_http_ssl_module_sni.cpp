/*
 * The per-connection callbacks of every HTTP server's TLS context: the
 * choice of the virtual server by the ClientHello's server name, and the
 * choice of the application protocol.
 */
#include "vln_http_ssl_module.h"


#include "vln_http_v2.h"


/* Whether "h2" may be offered on c: where the address or its default
 * server asks for HTTP/2. */
static vln_uint_t
vln_http_ssl_h2_enabled(vln_connection_t *c)
{
    // Requires that c->data still holds the HTTP connection record, as it does during the
    // handshake.
    return vln_http_v2_enabled((vln_http_connection_t *) c->data);
}


int
vln_http_ssl_alpn_choose(vln_connection_t *c, const unsigned char **out,
    unsigned char *outlen, const unsigned char *srv, unsigned int srvlen,
    const unsigned char *in, unsigned int inlen)
{
    unsigned int  i;

    if (c->log->log_level & (VLN_LOG_DEBUG_HTTP|VLN_LOG_DEBUG_STREAM)) {
        // The client's list is a run of entries, each a length byte followed by that many bytes.
        // For "h2" and "http/1.1" inlen is 12 and i takes the values 0, 3 and 12. The second
        // condition keeps a length byte from leading past the end.
        for (i = 0; i < inlen && i + 1 + in[i] <= inlen; i += in[i] + 1) {
            vln_log_debug_core(c->log, 0, "SSL ALPN supported by client: %*s",
                               (size_t) in[i], &in[i + 1]);
        }
    }

    // The server's list comes first, so its order decides between protocols both sides know.
    // Without a common one OpenSSL still fills out with a fallback, so the return value must be
    // tested. The result points into a list and is not a copy, so srv must outlive this call.
    if (SSL_select_next_proto((unsigned char **) out, outlen, srv, srvlen,
                              in, inlen)
        != OPENSSL_NPN_NEGOTIATED)
    {
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP|VLN_LOG_DEBUG_STREAM, c->log, 0,
                  "SSL ALPN selected: %*s", (size_t) *outlen, *out);

    return SSL_TLSEXT_ERR_OK;
}


int
vln_http_ssl_alpn_select(SSL *ssl_conn, const unsigned char **out,
    unsigned char *outlen, const unsigned char *in, unsigned int inlen,
    void *arg)
{
    unsigned int       srvlen;
    unsigned char     *srv;
    vln_connection_t  *c;

    (void) arg;

    c = (vln_connection_t *) SSL_get_ex_data(ssl_conn,
                                             vln_ssl_connection_index);

    // Only the offered list depends on the connection; the choice itself is shared. Both lists are
    // literals, so the pointer left in out stays valid, and the - 1 drops the closing zero, which
    // is not part of the list.
    if (vln_http_ssl_h2_enabled(c)) {
        srv = (unsigned char *) VLN_HTTP_ALPN_H2;
        srvlen = sizeof(VLN_HTTP_ALPN_H2) - 1;

    } else {
        srv = (unsigned char *) VLN_HTTP_ALPN_H1;
        srvlen = sizeof(VLN_HTTP_ALPN_H1) - 1;
    }

    return vln_http_ssl_alpn_choose(c, out, outlen, srv, srvlen, in, inlen);
}


/* Step 7 of the choice: the connection takes the chosen server's
 * context with its verification settings and options. */
vln_int_t
vln_http_ssl_switch(vln_connection_t *c, vln_http_ssl_srv_conf_t *sscf)
{
    SSL  *ssl_conn;

    // A server without a context of its own leaves the connection on its present one.
    if (sscf->ssl.ctx == NULL) {
        return VLN_OK;
    }

    ssl_conn = c->ssl->connection;

    if (SSL_set_SSL_CTX(ssl_conn, sscf->ssl.ctx) == NULL) {
        vln_ssl_error(VLN_LOG_ALERT, c->log, 0, "SSL_set_SSL_CTX() failed");
        return VLN_ERROR;
    }

    // SSL_set_SSL_CTX changes the context but not the verification settings the connection copied
    // when it was created. Without these calls the first server's client verification would stay
    // in force.
    SSL_set_verify(ssl_conn, SSL_CTX_get_verify_mode(sscf->ssl.ctx),
                   SSL_CTX_get_verify_callback(sscf->ssl.ctx));
    SSL_set_verify_depth(ssl_conn, SSL_CTX_get_verify_depth(sscf->ssl.ctx));

    // Clears what the new context lacks, then adds what it has. A connection with options A and B
    // and a context with B and C ends with B and C.
    SSL_clear_options(ssl_conn, SSL_get_options(ssl_conn)
                                & ~SSL_CTX_get_options(sscf->ssl.ctx));
    SSL_set_options(ssl_conn, SSL_CTX_get_options(sscf->ssl.ctx));
    // Set once more, because the clearing above removes it if the context does not carry it.
    SSL_set_options(ssl_conn, SSL_OP_NO_RENEGOTIATION);

    return VLN_OK;
}


/* Steps 4 to 7 for an HTTP connection. */
static vln_int_t
vln_http_ssl_choose(vln_connection_t *c, vln_str_t *name,
    vln_http_ssl_srv_conf_t **chosen)
{
    vln_int_t                  rc;
    vln_str_t                  host;
    vln_http_connection_t     *hc;
    vln_http_core_srv_conf_t  *cscf;
    vln_http_core_loc_conf_t  *clcf;

    hc = (vln_http_connection_t *) c->data;

    // No name means the default server: the configuration already on the connection is kept and
    // nothing is switched.
    if (name == NULL) {
        goto done;
    }

    // Works on a local copy, so that the check can rewrite the name without touching the caller's
    // string.
    host = *name;

    /* the same check as a Host header: lower case, no trailing dot, and
     * nothing that is not a host; copied, as the ClientHello's bytes
     * are gone once the handshake ends */
    rc = vln_http_validate_host(&host, NULL, c->pool, 1);

    if (rc == VLN_ERROR) {
        return VLN_ERROR;
    }

    // A name that is no valid host is treated like a missing one and does not fail the handshake.
    if (rc == VLN_DECLINED) {
        goto done;
    }

    rc = vln_http_find_virtual_server(c, hc->addr_conf->virtual_names, &host,
                                      NULL, &cscf);

    if (rc == VLN_ERROR) {
        return VLN_ERROR;
    }

    // A valid name that no server claims also falls back to the default server, and ssl_servername
    // is left unset.
    if (rc == VLN_DECLINED) {
        goto done;
    }

    // The string header is allocated too, since host is on the stack and the record on the
    // connection lives longer.
    hc->ssl_servername = (vln_str_t *) vln_palloc(c->pool, sizeof(vln_str_t));
    if (hc->ssl_servername == NULL) {
        return VLN_ERROR;
    }

    *hc->ssl_servername = host;

    // From here the connection belongs to the chosen server, so what later reads hc->conf_ctx sees
    // that server's settings.
    hc->conf_ctx = cscf->ctx;

    clcf = (vln_http_core_loc_conf_t *)
               cscf->ctx->loc_conf[vln_http_core_module.ctx_index];

    vln_http_set_connection_log(c, clcf->error_log);

    *chosen = vln_http_ssl_srv_conf(cscf->ctx->srv_conf);

    // The buffer size is kept in the connection's own record and not in the SSL object, so
    // switching the context would not carry it over.
    c->ssl->buffer_size = (*chosen)->buffer_size;

    return vln_http_ssl_switch(c, *chosen);

done:

    *chosen = vln_http_ssl_srv_conf(hc->conf_ctx->srv_conf);

    return VLN_OK;
}


// Finds the server name, lets choose pick the server and turns the outcome into a TLS result. It
// may run more than once in a handshake; sni_accepted and handshake_rejected make later calls
// repeat the first decision.
int
vln_http_ssl_servername_run(SSL *ssl_conn, int *ad, vln_str_t *name,
    vln_http_ssl_choose_pt choose)
{
    vln_str_t                 host;
    const char               *sn;
    vln_connection_t         *c;
    vln_http_ssl_srv_conf_t  *sscf;

    c = (vln_connection_t *) SSL_get_ex_data(ssl_conn,
                                             vln_ssl_connection_index);

    // A ClientHello after the handshake would be a renegotiation, which is refused before any
    // server is chosen.
    if (c->ssl->handshaked) {
        *ad = SSL_AD_NO_RENEGOTIATION;
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }

    if (c->ssl->sni_accepted) {
        return SSL_TLSEXT_ERR_OK;
    }

    if (!c->ssl->handshake_rejected) {

        // A name supplied by the caller takes precedence; otherwise OpenSSL is asked, which
        // returns NULL if the client sent none.
        if (name != NULL && name->data != NULL) {
            host = *name;

        } else {
            sn = SSL_get_servername(ssl_conn, TLSEXT_NAMETYPE_host_name);

            host.len = sn ? vln_strlen(sn) : 0;
            host.data = (u_char *) sn;
        }

        if (host.data == NULL) {
            vln_log_debug(VLN_LOG_DEBUG_EVENT, c->log, 0,
                          "SSL server name: null");

        } else {
            vln_log_debug(VLN_LOG_DEBUG_EVENT, c->log, 0,
                          "SSL server name: \"%V\"", &host);
        }

        // An empty name is passed on as NULL, just like a missing one, so choose has only one such
        // case to handle.
        if (choose(c, host.len ? &host : NULL, &sscf) != VLN_OK) {
            *ad = SSL_AD_INTERNAL_ERROR;
            return SSL_TLSEXT_ERR_ALERT_FATAL;
        }

        // Tested after the choice, so it is the chosen server that decides, and the default server
        // when no name matched.
        if (!sscf->reject_handshake) {
            c->ssl->sni_accepted = 1;
            return SSL_TLSEXT_ERR_OK;
        }
    }

    // Remembered so that a further call skips the choice and fails with the same alert.
    c->ssl->handshake_rejected = 1;
    *ad = SSL_AD_UNRECOGNIZED_NAME;

    return SSL_TLSEXT_ERR_ALERT_FATAL;
}


int
vln_http_ssl_servername(SSL *ssl_conn, int *ad, vln_str_t *name)
{
    return vln_http_ssl_servername_run(ssl_conn, ad, name,
                                       vln_http_ssl_choose);
}
