/*
 * OCSP validation of client certificates: after the handshake every
 * certificate of the verified chain but the root (or only the leaf) is
 * asked about, one after another; the owner asks for the verdict.
 */
#include "vln_core.h"
#include "vln_event_openssl_ocsp.h"


// Walks a client's verified chain from the leaf upward, checking each certificate against the next
// one as its issuer. vln_ssl_ocsp_validate keeps the state in c->ssl->ocsp and starts
// vln_ssl_ocsp_validate_next, which goes on through good cached answers and otherwise sends a
// request. The reply enters through vln_ssl_ocsp_handler, which resumes the walk. in_ocsp
// separates a verdict reached during the first call, which is simply returned, from a later one,
// which vln_ssl_ocsp_finish reports through the connection's handler.
typedef struct {
    STACK_OF(X509)             *certs;
    // Index of the next certificate to ask about. It moves on as soon as a context is ready, so
    // the request in flight is for ncert - 1.
    vln_uint_t                  ncert;

    // Starts as good and is replaced by the first status that is not.
    int                         cert_status;
    // Tells whether the check has ended, not what it found: a revoked certificate leaves VLN_OK
    // here.
    vln_int_t                   status;

    vln_ssl_ocsp_conf_t        *conf;
    // The context that vln_ssl_ocsp_cleanup must still release; null once another function has
    // taken over its release.
    vln_ssl_ocsp_ctx_t         *ctx;
} vln_ssl_ocsp_t;


static void vln_ssl_ocsp_validate_next(vln_connection_t *c);
static void vln_ssl_ocsp_handler(vln_ssl_ocsp_ctx_t *ctx);
static void vln_ssl_ocsp_finish(vln_connection_t *c);


// Attaches the OCSP settings to the SSL context, where vln_ssl_ocsp_validate looks for them; a
// context without them is not checked. With an empty responder the zeroed host stays empty, which
// later selects the URL in the certificate.
vln_int_t
vln_ssl_ocsp(vln_conf_t *cf, vln_ssl_t *ssl, vln_str_t *responder,
    vln_uint_t depth, vln_shm_zone_t *shm_zone)
{
    vln_int_t             rc;
    vln_url_t             u;
    vln_ssl_ocsp_conf_t  *ocf;

    ocf = (vln_ssl_ocsp_conf_t *) vln_pcalloc(cf->pool,
                                              sizeof(vln_ssl_ocsp_conf_t));
    if (ocf == NULL) {
        return VLN_ERROR;
    }

    ocf->depth = depth;
    ocf->shm_zone = shm_zone;

    if (responder->len) {
        // The 1 has the host resolved now, while the configuration is read.
        rc = vln_ssl_ocsp_parse_url(cf->pool, responder, 1, &u);

        if (rc == VLN_DECLINED) {
            vln_log_error(VLN_LOG_EMERG, cf->log, 0,
                          "invalid URL prefix in OCSP responder \"%V\" "
                          "in \"ssl_ocsp_responder\"", responder);
            return VLN_ERROR;
        }

        if (rc != VLN_OK) {
            // A failure may come without a text, in which case nothing is logged here.
            if (u.err) {
                vln_log_error(VLN_LOG_EMERG, cf->log, 0,
                              "%s in OCSP responder \"%V\" "
                              "in \"ssl_ocsp_responder\"", u.err, responder);
            }

            return VLN_ERROR;
        }

        ocf->addrs = u.addrs;
        ocf->naddrs = u.naddrs;
        ocf->host = u.host;
        ocf->uri = u.uri;
        ocf->port = u.port;
    }

    if (SSL_CTX_set_ex_data(ssl->ctx, vln_ssl_ocsp_index, ocf) == 0) {
        vln_ssl_error(VLN_LOG_EMERG, cf->log, 0,
                      "SSL_CTX_set_ex_data() failed");
        return VLN_ERROR;
    }

    return VLN_OK;
}


// Must follow a successful vln_ssl_ocsp for the same ssl, since it fills in the settings stored
// there.
vln_int_t
vln_ssl_ocsp_resolver(vln_conf_t *cf, vln_ssl_t *ssl,
    vln_resolver_t *resolver, vln_msec_t resolver_timeout)
{
    vln_ssl_ocsp_conf_t  *ocf;

    (void) cf;

    ocf = (vln_ssl_ocsp_conf_t *) SSL_CTX_get_ex_data(ssl->ctx,
                                                      vln_ssl_ocsp_index);
    ocf->resolver = resolver;
    ocf->resolver_timeout = resolver_timeout;

    return VLN_OK;
}


/* The chain the library verified; built again from the store when the
 * library kept none.  Null after a message. */
static STACK_OF(X509) *
vln_ssl_ocsp_chain(vln_connection_t *c, X509 *cert)
{
    X509_STORE      *store;
    X509_STORE_CTX  *store_ctx;
    STACK_OF(X509)  *chain;

    chain = SSL_get0_verified_chain(c->ssl->connection);

    if (chain) {
        // The library lends its chain, so references are taken. The caller then owns the result
        // whichever way it was made, and vln_ssl_ocsp_cleanup can free it in one manner.
        chain = X509_chain_up_ref(chain);
        if (chain == NULL) {
            vln_ssl_error(VLN_LOG_ERR, c->log, 0, "X509_chain_up_ref() failed");
        }

        return chain;
    }

    store = SSL_CTX_get_cert_store(SSL_get_SSL_CTX(c->ssl->connection));
    if (store == NULL) {
        vln_ssl_error(VLN_LOG_ERR, c->log, 0,
                      "SSL_CTX_get_cert_store() failed");
        return NULL;
    }

    store_ctx = X509_STORE_CTX_new();
    if (store_ctx == NULL) {
        vln_ssl_error(VLN_LOG_ERR, c->log, 0, "X509_STORE_CTX_new() failed");
        return NULL;
    }

    // Stays null on each failure below, so all the branches share one release of store_ctx and one
    // return.
    chain = NULL;

    if (X509_STORE_CTX_init(store_ctx, store, cert,
                            SSL_get_peer_cert_chain(c->ssl->connection))
        == 0)
    {
        vln_ssl_error(VLN_LOG_ERR, c->log, 0, "X509_STORE_CTX_init() failed");

    } else if (X509_verify_cert(store_ctx) <= 0) {
        vln_ssl_error(VLN_LOG_ERR, c->log, 0, "X509_verify_cert() failed");

    } else {
        // This chain carries its own references and outlives store_ctx, which is freed next.
        chain = X509_STORE_CTX_get1_chain(store_ctx);
        if (chain == NULL) {
            vln_ssl_error(VLN_LOG_ERR, c->log, 0,
                          "X509_STORE_CTX_get1_chain() failed");
        }
    }

    X509_STORE_CTX_free(store_ctx);

    return chain;
}


// VLN_OK means there is nothing to wait for, not that the certificate is good: the caller still
// has to ask vln_ssl_ocsp_get_status. After VLN_AGAIN the verdict is announced through
// c->ssl->handler.
vln_int_t
vln_ssl_ocsp_validate(vln_connection_t *c)
{
    X509                 *cert;
    SSL_CTX              *ssl_ctx;
    vln_ssl_ocsp_t       *ocsp;
    vln_ssl_ocsp_conf_t  *ocf;

    // A check is already running. Just the events are set up again, as a second start would
    // replace c->ssl->ocsp and lose the chain and the request it holds.
    if (c->ssl->in_ocsp) {
        if (vln_handle_read_event(c->read, 0) != VLN_OK
            || vln_handle_write_event(c->write, 0) != VLN_OK)
        {
            return VLN_ERROR;
        }

        return VLN_AGAIN;
    }

    ssl_ctx = SSL_get_SSL_CTX(c->ssl->connection);

    ocf = (vln_ssl_ocsp_conf_t *) SSL_CTX_get_ex_data(ssl_ctx,
                                                      vln_ssl_ocsp_index);
    if (ocf == NULL) {
        return VLN_OK;
    }

    // The walk needs a verified chain. A failed verification is left for the caller to judge by
    // its own result.
    if (SSL_get_verify_result(c->ssl->connection) != X509_V_OK) {
        return VLN_OK;
    }

    // This call takes a reference, so cert has to be freed on every path below.
    cert = SSL_get_peer_certificate(c->ssl->connection);
    if (cert == NULL) {
        return VLN_OK;
    }

    ocsp = (vln_ssl_ocsp_t *) vln_pcalloc(c->pool, sizeof(vln_ssl_ocsp_t));
    if (ocsp == NULL) {
        X509_free(cert);
        return VLN_ERROR;
    }

    c->ssl->ocsp = ocsp;

    ocsp->status = VLN_AGAIN;
    ocsp->cert_status = V_OCSP_CERTSTATUS_GOOD;
    ocsp->conf = ocf;

    ocsp->certs = vln_ssl_ocsp_chain(c, cert);

    X509_free(cert);

    if (ocsp->certs == NULL) {
        return VLN_ERROR;
    }

    vln_log_debug(VLN_LOG_DEBUG_EVENT, c->log, 0,
                  "ssl ocsp validate, certs:%d", sk_X509_num(ocsp->certs));

    vln_ssl_ocsp_validate_next(c);

    // in_ocsp is set after the walk has returned, and only if it is still waiting. Set earlier, a
    // verdict from the cache would call c->ssl->handler from within this function.
    if (ocsp->status == VLN_AGAIN) {
        c->ssl->in_ocsp = 1;
        return VLN_AGAIN;
    }

    return VLN_OK;
}


/* The responder of the certificate being checked: the configured one or
 * the certificate's own, its host resolved per request. */
static vln_int_t
vln_ssl_ocsp_responder(vln_connection_t *c, vln_ssl_ocsp_ctx_t *ctx)
{
    vln_int_t  rc;
    vln_str_t  url;
    vln_url_t  u;

    // The URL is copied into ctx->pool, so it lives as long as the request that uses it.
    rc = vln_ssl_ocsp_cert_url(ctx->pool, ctx->cert, &url);

    if (rc == VLN_ERROR) {
        return VLN_ERROR;
    }

    if (rc == VLN_DECLINED) {
        vln_log_error(VLN_LOG_ERR, c->log, 0,
                      "no OCSP responder URL in certificate");
        return VLN_ERROR;
    }

    rc = vln_ssl_ocsp_parse_url(ctx->pool, &url, 0, &u);

    if (rc == VLN_DECLINED) {
        vln_log_error(VLN_LOG_ERR, c->log, 0,
                      "invalid URL prefix in OCSP responder \"%V\" "
                      "in certificate", &url);
        return VLN_ERROR;
    }

    if (rc != VLN_OK) {
        if (u.err) {
            vln_log_error(VLN_LOG_ERR, c->log, 0,
                          "%s in OCSP responder \"%V\" in certificate",
                          u.err, &url);
        }

        return VLN_ERROR;
    }

    if (u.host.len == 0) {
        vln_log_error(VLN_LOG_ERR, c->log, 0,
                      "empty host in OCSP responder in certificate");
        return VLN_ERROR;
    }

    ctx->addrs = u.addrs;
    ctx->naddrs = u.naddrs;
    ctx->host = u.host;
    ctx->uri = u.uri;
    ctx->port = u.port;

    return VLN_OK;
}


/* A request context for the certificate at ncert; null with status set
 * to VLN_ERROR. */
static vln_ssl_ocsp_ctx_t *
vln_ssl_ocsp_validate_ctx(vln_connection_t *c, vln_ssl_ocsp_t *ocsp)
{
    vln_ssl_ocsp_ctx_t   *ctx;
    vln_ssl_ocsp_conf_t  *ocf;

    ocf = ocsp->conf;

    ctx = vln_ssl_ocsp_start(c->log);
    if (ctx == NULL) {
        ocsp->status = VLN_ERROR;
        return NULL;
    }

    // Recorded before the responder lookup, which can fail, so that vln_ssl_ocsp_cleanup still
    // finds and releases the context.
    ocsp->ctx = ctx;

    ctx->ssl_ctx = SSL_get_SSL_CTX(c->ssl->connection);
    ctx->cert = sk_X509_value(ocsp->certs, ocsp->ncert);
    // The issuer is the next certificate in the chain. It exists because
    // vln_ssl_ocsp_validate_next stops before the last one. These pointers are borrowed from
    // ocsp->certs.
    ctx->issuer = sk_X509_value(ocsp->certs, ocsp->ncert + 1);
    ctx->chain = ocsp->certs;

    ctx->resolver = ocf->resolver;
    ctx->resolver_timeout = ocf->resolver_timeout;

    ctx->handler = vln_ssl_ocsp_handler;
    ctx->data = c;

    ctx->shm_zone = ocf->shm_zone;

    ctx->addrs = ocf->addrs;
    ctx->naddrs = ocf->naddrs;
    ctx->host = ocf->host;
    ctx->uri = ocf->uri;
    ctx->port = ocf->port;

    // An empty host means that no responder was configured, so the certificate's own replaces the
    // values copied above.
    if (ocf->host.len == 0 && vln_ssl_ocsp_responder(c, ctx) != VLN_OK) {
        ocsp->status = VLN_ERROR;
        return NULL;
    }

    if (ctx->uri.len == 0) {
        vln_str_set(&ctx->uri, "/");
    }

    ocsp->ncert++;

    return ctx;
}


static void
vln_ssl_ocsp_validate_next(vln_connection_t *c)
{
    vln_int_t            rc;
    vln_uint_t           n;
    vln_ssl_ocsp_t      *ocsp;
    vln_ssl_ocsp_ctx_t  *ctx;

    ocsp = (vln_ssl_ocsp_t *) c->ssl->ocsp;

    // Another round follows just a good cached answer. A request leaves the function with status
    // still VLN_AGAIN, and vln_ssl_ocsp_handler enters it again later.
    for ( ;; ) {
        n = sk_X509_num(ocsp->certs);

        // The last certificate has no issuer after it and is not asked about. With leaf,
        // intermediate and root, n is 3: indexes 0 and 1 are checked and at 2 the test 3 >= 3 ends
        // the walk. A depth of 2 ends it at index 1, after the leaf. A chain of one ends at once
        // as good.
        if (ocsp->ncert + 1 >= n
            || (ocsp->conf->depth == 2 && ocsp->ncert == 1))
        {
            vln_log_debug(VLN_LOG_DEBUG_EVENT, c->log, 0,
                          "ssl ocsp validated, certs:%ui", ocsp->ncert);
            ocsp->status = VLN_OK;
            goto done;
        }

        vln_log_debug(VLN_LOG_DEBUG_EVENT, c->log, 0,
                      "ssl ocsp validate cert:%ui", ocsp->ncert);

        ctx = vln_ssl_ocsp_validate_ctx(c, ocsp);
        if (ctx == NULL) {
            goto done;
        }

        if (ctx->shm_zone == NULL) {
            vln_ssl_ocsp_request(ctx);
            return;
        }

        rc = vln_ssl_ocsp_cache_lookup(ctx);

        if (rc == VLN_ERROR) {
            ocsp->status = VLN_ERROR;
            goto done;
        }

        // Not in the cache, so the responder is asked.
        if (rc == VLN_DECLINED) {
            vln_ssl_ocsp_request(ctx);
            return;
        }

        /* a cached answer */

        if (ctx->status != V_OCSP_CERTSTATUS_GOOD) {
            vln_log_debug(VLN_LOG_DEBUG_EVENT, c->log, 0,
                          "ssl ocsp cached status \"%s\"",
                          OCSP_cert_status_str(ctx->status));
            // One certificate that is not good settles the verdict for the whole chain. Its
            // context stays in ocsp->ctx until vln_ssl_ocsp_cleanup.
            ocsp->cert_status = ctx->status;
            ocsp->status = VLN_OK;
            goto done;
        }

        // Cleared before the release so that the cleanup cannot release it a second time.
        ocsp->ctx = NULL;
        vln_ssl_ocsp_done(ctx);
    }

done:

    vln_ssl_ocsp_finish(c);
}


static void
vln_ssl_ocsp_handler(vln_ssl_ocsp_ctx_t *ctx)
{
    vln_connection_t  *c;
    vln_ssl_ocsp_t    *ocsp;

    c = (vln_connection_t *) ctx->data;
    ocsp = (vln_ssl_ocsp_t *) c->ssl->ocsp;
    // From here this function owns ctx and releases it on each path. The pointer must go first,
    // because the calls below can lead to the connection's handler and from there to the cleanup.
    ocsp->ctx = NULL;

    // Verification fills in ctx->status and ctx->valid and must come before the store, or an
    // unverified answer could enter the cache.
    if (vln_ssl_ocsp_verify(ctx) != VLN_OK) {
        ocsp->status = VLN_ERROR;
        goto done;
    }

    if (vln_ssl_ocsp_cache_store(ctx) != VLN_OK) {
        ocsp->status = VLN_ERROR;
        goto done;
    }

    if (ctx->status == V_OCSP_CERTSTATUS_GOOD) {
        // Released before the walk goes on, since the next certificate gets a context of its own.
        vln_ssl_ocsp_done(ctx);
        vln_ssl_ocsp_validate_next(c);
        return;
    }

    ocsp->cert_status = ctx->status;
    ocsp->status = VLN_OK;

done:

    vln_ssl_ocsp_done(ctx);
    vln_ssl_ocsp_finish(c);
}


static void
vln_ssl_ocsp_finish(vln_connection_t *c)
{
    if (!c->ssl->in_ocsp) {
        /* still inside vln_ssl_ocsp_validate */
        return;
    }

    c->ssl->in_ocsp = 0;
    c->ssl->handshaked = 1;

    // This comes last because control passes to the owner, who may close the connection.
    c->ssl->handler(c);
}


// Sets *s when it returns VLN_DECLINED and leaves it untouched on VLN_OK.
vln_int_t
vln_ssl_ocsp_get_status(vln_connection_t *c, const char **s)
{
    vln_ssl_ocsp_t  *ocsp;

    ocsp = (vln_ssl_ocsp_t *) c->ssl->ocsp;

    // No check was started, for instance because OCSP is not configured or the client sent no
    // certificate, so there is nothing to object to.
    if (ocsp == NULL) {
        return VLN_OK;
    }

    // This must be tested before cert_status, which starts as good and would let a failed check
    // pass.
    if (ocsp->status == VLN_ERROR) {
        *s = "certificate status request failed";
        return VLN_DECLINED;
    }

    switch (ocsp->cert_status) {

    case V_OCSP_CERTSTATUS_GOOD:
        return VLN_OK;

    case V_OCSP_CERTSTATUS_REVOKED:
        *s = "certificate revoked";
        break;

    default:
        *s = "certificate status unknown";
    }

    return VLN_DECLINED;
}


// Can be called more than once, as the pointers are cleared. The context goes before the chain
// because its cert, issuer and chain point into it. The state itself belongs to c->pool.
void
vln_ssl_ocsp_cleanup(vln_connection_t *c)
{
    vln_ssl_ocsp_t  *ocsp;

    ocsp = (vln_ssl_ocsp_t *) c->ssl->ocsp;

    if (ocsp == NULL) {
        return;
    }

    if (ocsp->ctx) {
        vln_ssl_ocsp_done(ocsp->ctx);
        ocsp->ctx = NULL;
    }

    if (ocsp->certs) {
        sk_X509_pop_free(ocsp->certs, X509_free);
        ocsp->certs = NULL;
    }
}
