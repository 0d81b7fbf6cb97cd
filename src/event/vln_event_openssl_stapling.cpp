/*
 * OCSP stapling: one record per certificate of a context, holding the
 * response sent in handshakes, from a file or fetched lazily by each
 * worker from the certificate's responder.
 */
#include "vln_core.h"
#include "velno.h"
#include "vln_event_openssl_ocsp.h"


// The record is allocated zeroed from the configuration pool and linked into ssl->staple_rbtree.
// It owns two things outside the pool, the response and a reference to the issuer, and
// vln_ssl_stapling_cleanup gives both back. A host of zero length means that nothing is fetched; a
// refresh of zero lets the first handshake fetch at once.
typedef struct {
    // Must stay the first member: nodes of the tree are cast straight to the record.
    vln_rbtree_node_t           node;     /* key: the certificate's address */

    vln_str_t                   staple;   /* heap memory; empty: none */
    vln_msec_t                  timeout;

    // Filled in by vln_ssl_stapling_resolver once the records exist; zero until then.
    vln_resolver_t             *resolver;
    vln_msec_t                  resolver_timeout;

    // The responder's address and request target, taken from the parsed URL. They stay zero in a
    // record that has a response file or for which stapling was skipped.
    vln_addr_t                 *addrs;
    vln_uint_t                  naddrs;
    vln_str_t                   host;
    vln_str_t                   uri;
    in_port_t                   port;

    SSL_CTX                    *ssl_ctx;

    // The record takes no reference to cert or chain, so their owner has to keep them for as long
    // as the record is used. The issuer is held with a reference of its own.
    X509                       *cert;
    X509                       *issuer;
    STACK_OF(X509)             *chain;

    const char                 *name;

    // The last second at which the staple may be sent.
    vln_time_sec_t              valid;
    // No new fetch starts until the clock has passed this second.
    vln_time_sec_t              refresh;

    unsigned                    verify:1;
    // Set while a request is under way, so that handshakes in the meantime do not start a second
    // one.
    unsigned                    loading:1;
} vln_ssl_stapling_t;


static vln_int_t vln_ssl_stapling_certificate(vln_conf_t *cf,
    vln_ssl_t *ssl, X509 *cert, vln_str_t *file, vln_str_t *responder,
    vln_uint_t verify);
static int vln_ssl_certificate_status_callback(SSL *ssl_conn, void *data);
static void vln_ssl_stapling_update(vln_ssl_stapling_t *staple);
static void vln_ssl_stapling_ocsp_handler(vln_ssl_ocsp_ctx_t *ctx);


// Makes a record for each certificate, then installs the callback that finds the record again by
// certificate during a handshake. The first certificate that fails ends the loop with VLN_ERROR,
// and the records made before it stay in the tree and the pool. A certificate that is skipped with
// a warning does not count as a failure.
vln_int_t
vln_ssl_stapling(vln_conf_t *cf, vln_ssl_t *ssl, vln_str_t *file,
    vln_str_t *responder, vln_uint_t verify)
{
    X509        **certs;
    vln_uint_t    i;

    if (ssl->certs) {
        certs = (X509 **) ssl->certs->elts;

        for (i = 0; i < ssl->certs->nelts; i++) {
            if (vln_ssl_stapling_certificate(cf, ssl, certs[i], file,
                                             responder, verify)
                != VLN_OK)
            {
                return VLN_ERROR;
            }
        }
    }

    // Installed even when there are no certificates: without a matching record the callback just
    // reports that it has no status to send.
    SSL_CTX_set_tlsext_status_cb(ssl->ctx,
                                 vln_ssl_certificate_status_callback);

    return VLN_OK;
}


// Runs when the configuration pool is destroyed. Either pointer may be null: a record with a
// response file has no issuer, and one whose first fetch has not succeeded has no staple.
static void
vln_ssl_stapling_cleanup(void *data)
{
    vln_ssl_stapling_t  *staple;

    staple = (vln_ssl_stapling_t *) data;

    if (staple->issuer) {
        X509_free(staple->issuer);
    }

    if (staple->staple.data) {
        vln_free(staple->staple.data);
    }
}


/* The staple of a response file: the same for every certificate. */
static vln_int_t
vln_ssl_stapling_file(vln_conf_t *cf, vln_ssl_stapling_t *staple,
    vln_str_t *file)
{
    int             len;
    BIO            *bio;
    u_char         *p, *buf;
    OCSP_RESPONSE  *response;

    if (vln_ssl_full_name(cf, file) != VLN_OK) {
        return VLN_ERROR;
    }

    bio = BIO_new_file((char *) file->data, "rb");
    if (bio == NULL) {
        vln_ssl_error(VLN_LOG_EMERG, cf->log, 0,
                      "BIO_new_file(\"%s\") failed", file->data);
        return VLN_ERROR;
    }

    response = d2i_OCSP_RESPONSE_bio(bio, NULL);
    if (response == NULL) {
        vln_ssl_error(VLN_LOG_EMERG, cf->log, 0,
                      "d2i_OCSP_RESPONSE_bio(\"%s\") failed", file->data);
        BIO_free(bio);
        return VLN_ERROR;
    }

    // The first call has no buffer and only returns the length, the second one writes. Since the
    // file is parsed and encoded anew, one that holds no OCSP response fails while the
    // configuration is read, not in a handshake.
    len = i2d_OCSP_RESPONSE(response, NULL);
    if (len <= 0) {
        vln_ssl_error(VLN_LOG_EMERG, cf->log, 0,
                      "i2d_OCSP_RESPONSE(\"%s\") failed", file->data);
        goto failed;
    }

    buf = (u_char *) vln_alloc(len, cf->log);
    if (buf == NULL) {
        goto failed;
    }

    // i2d_OCSP_RESPONSE moves the pointer it is given past the bytes it writes, so it gets a copy
    // and buf keeps the start for the record and for vln_free.
    p = buf;
    len = i2d_OCSP_RESPONSE(response, &p);
    if (len <= 0) {
        vln_ssl_error(VLN_LOG_EMERG, cf->log, 0,
                      "i2d_OCSP_RESPONSE(\"%s\") failed", file->data);
        vln_free(buf);
        goto failed;
    }

    OCSP_RESPONSE_free(response);
    BIO_free(bio);

    staple->staple.data = buf;
    staple->staple.len = len;
    // The staple of a file does not run out here. The record's host stays empty, so
    // vln_ssl_stapling_update leaves it alone as well, and the response is sent as loaded for the
    // life of the configuration.
    staple->valid = VLN_MAX_TIME_T_VALUE;

    return VLN_OK;

failed:

    OCSP_RESPONSE_free(response);
    BIO_free(bio);

    return VLN_ERROR;
}


/* The issuer of staple->cert from the chain or the store; VLN_DECLINED
 * when there is none. */
static vln_int_t
vln_ssl_stapling_issuer(vln_conf_t *cf, vln_ssl_t *ssl,
    vln_ssl_stapling_t *staple)
{
    int              i, n, rc;
    X509            *cert, *issuer;
    X509_STORE      *store;
    X509_STORE_CTX  *store_ctx;

    cert = staple->cert;
    // A null chain gives -1, so the loop is skipped and the store is asked.
    n = sk_X509_num(staple->chain);

    vln_log_debug(VLN_LOG_DEBUG_EVENT, ssl->log, 0,
                  "SSL get issuer: %d extra certs", n);

    for (i = 0; i < n; i++) {
        issuer = sk_X509_value(staple->chain, i);

        // The chain is tried before the store, and the first certificate in it that could have
        // issued cert is taken.
        if (X509_check_issued(issuer, cert) == X509_V_OK) {
            // The chain only lends its certificates. The record needs a reference of its own,
            // because the cleanup frees the issuer whichever way it was found.
            X509_up_ref(issuer);

            vln_log_debug(VLN_LOG_DEBUG_EVENT, ssl->log, 0,
                          "SSL get issuer: found %p in extra certs", issuer);

            staple->issuer = issuer;
            return VLN_OK;
        }
    }

    store = SSL_CTX_get_cert_store(ssl->ctx);
    if (store == NULL) {
        vln_ssl_error(VLN_LOG_EMERG, cf->log, 0,
                      "SSL_CTX_get_cert_store() failed");
        return VLN_ERROR;
    }

    store_ctx = X509_STORE_CTX_new();
    if (store_ctx == NULL) {
        vln_ssl_error(VLN_LOG_EMERG, cf->log, 0,
                      "X509_STORE_CTX_new() failed");
        return VLN_ERROR;
    }

    // No certificate to verify is passed, as the context serves only for the issuer lookup.
    if (X509_STORE_CTX_init(store_ctx, store, NULL, NULL) == 0) {
        vln_ssl_error(VLN_LOG_EMERG, cf->log, 0,
                      "X509_STORE_CTX_init() failed");
        X509_STORE_CTX_free(store_ctx);
        return VLN_ERROR;
    }

    // A found issuer comes with a reference already taken, so none is added as for the chain. The
    // result is 1 when found, 0 when there is none and -1 on failure.
    rc = X509_STORE_CTX_get1_issuer(&issuer, store_ctx, cert);

    if (rc == -1) {
        vln_ssl_error(VLN_LOG_EMERG, cf->log, 0,
                      "X509_STORE_CTX_get1_issuer() failed");
        X509_STORE_CTX_free(store_ctx);
        return VLN_ERROR;
    }

    if (rc == 0) {
        vln_log_error(VLN_LOG_WARN, cf->log, 0,
                      "\"ssl_stapling\" ignored, "
                      "issuer certificate not found for certificate \"%s\"",
                      staple->name);
        X509_STORE_CTX_free(store_ctx);
        return VLN_DECLINED;
    }

    X509_STORE_CTX_free(store_ctx);

    vln_log_debug(VLN_LOG_DEBUG_EVENT, ssl->log, 0,
                  "SSL get issuer: found %p in cert store", issuer);

    staple->issuer = issuer;

    return VLN_OK;
}


/* The responder of the configuration or the certificate; VLN_DECLINED
 * (after a warning) skips stapling for the certificate. */
static vln_int_t
vln_ssl_stapling_responder(vln_conf_t *cf, vln_ssl_stapling_t *staple,
    vln_str_t *responder)
{
    vln_int_t  rc;
    vln_str_t  url;
    vln_url_t  u;

    // A configured responder takes precedence, and the certificate's own URL is read only when
    // that one is empty. The work is done on a copy, so *responder stays empty for the next
    // certificate, which may name a different URL.
    url = *responder;

    if (url.len == 0) {
        rc = vln_ssl_ocsp_cert_url(cf->pool, staple->cert, &url);

        if (rc == VLN_ERROR) {
            return VLN_ERROR;
        }

        if (rc == VLN_DECLINED) {
            vln_log_error(VLN_LOG_WARN, cf->log, 0,
                          "\"ssl_stapling\" ignored, "
                          "no OCSP responder URL in the certificate \"%s\"",
                          staple->name);
            return VLN_DECLINED;
        }
    }

    rc = vln_ssl_ocsp_parse_url(cf->pool, &url, 1, &u);

    if (rc == VLN_DECLINED) {
        vln_log_error(VLN_LOG_WARN, cf->log, 0,
                      "\"ssl_stapling\" ignored, "
                      "invalid URL prefix in OCSP responder \"%V\" "
                      "in the certificate \"%s\"", &url, staple->name);
        return VLN_DECLINED;
    }

    if (rc != VLN_OK) {
        // With u.err set the URL itself is at fault, and only this certificate goes without
        // stapling. A failure without it is passed up as VLN_ERROR and stops the configuration.
        if (u.err) {
            vln_log_error(VLN_LOG_WARN, cf->log, 0,
                          "\"ssl_stapling\" ignored, "
                          "%s in OCSP responder \"%V\" "
                          "in the certificate \"%s\"",
                          u.err, &url, staple->name);
            return VLN_DECLINED;
        }

        return VLN_ERROR;
    }

    // Assigned only after everything above has succeeded. A declined record thus keeps an empty
    // host, which is what tells vln_ssl_stapling_update not to fetch.
    staple->addrs = u.addrs;
    staple->naddrs = u.naddrs;
    staple->host = u.host;
    staple->uri = u.uri;
    staple->port = u.port;

    // An HTTP request needs a path, so a URL without one asks for the root.
    if (staple->uri.len == 0) {
        vln_str_set(&staple->uri, "/");
    }

    return VLN_OK;
}


// Builds one record and gives it one of two sources. A response file needs neither issuer nor
// responder; without a file both have to be found, the issuer first.
static vln_int_t
vln_ssl_stapling_certificate(vln_conf_t *cf, vln_ssl_t *ssl, X509 *cert,
    vln_str_t *file, vln_str_t *responder, vln_uint_t verify)
{
    vln_int_t            rc;
    vln_pool_cleanup_t  *cln;
    vln_ssl_stapling_t  *staple;

    staple = (vln_ssl_stapling_t *) vln_pcalloc(cf->pool,
                                                sizeof(vln_ssl_stapling_t));
    if (staple == NULL) {
        return VLN_ERROR;
    }

    // Registered before the record holds anything, so that a failure further down still releases
    // what was set by then. The zeroed memory allows this, since the cleanup tests both pointers.
    cln = vln_pool_cleanup_add(cf->pool, 0);
    if (cln == NULL) {
        return VLN_ERROR;
    }

    cln->handler = vln_ssl_stapling_cleanup;
    cln->data = staple;

    // The address is the key, so a lookup succeeds only with the same X509 object, not with an
    // equal certificate loaded elsewhere.
    staple->node.key = (vln_rbtree_key_t) cert;

    vln_rbtree_insert(&ssl->staple_rbtree, &staple->node);

    // SSL_CTX_get0_chain_certs answers for the current certificate of the context. Without this
    // selection the record could end up with the chain of another certificate.
    if (SSL_CTX_select_current_cert(ssl->ctx, cert) == 0) {
        vln_ssl_error(VLN_LOG_EMERG, cf->log, 0,
                      "SSL_CTX_select_current_cert() failed");
        return VLN_ERROR;
    }

    if (SSL_CTX_get0_chain_certs(ssl->ctx, &staple->chain) == 0) {
        vln_ssl_error(VLN_LOG_EMERG, cf->log, 0,
                      "SSL_CTX_get0_chain_certs() failed");
        return VLN_ERROR;
    }

    staple->ssl_ctx = ssl->ctx;
    staple->timeout = 60000;
    staple->verify = verify ? 1 : 0;
    staple->cert = cert;
    staple->name = (const char *) X509_get_ex_data(cert,
                                           vln_ssl_certificate_name_index);

    if (file->len) {
        return vln_ssl_stapling_file(cf, staple, file);
    }

    rc = vln_ssl_stapling_issuer(cf, ssl, staple);

    if (rc == VLN_OK) {
        rc = vln_ssl_stapling_responder(cf, staple, responder);
    }

    // A missing issuer or an unusable responder costs the certificate its stapling but must not
    // stop the configuration. The record stays in the tree with no staple and no host, so
    // handshakes find it and send nothing.
    return (rc == VLN_DECLINED) ? VLN_OK : rc;
}


// Has to be called after vln_ssl_stapling, because it only walks the records already in the tree;
// one added later would keep a null resolver.
vln_int_t
vln_ssl_stapling_resolver(vln_conf_t *cf, vln_ssl_t *ssl,
    vln_resolver_t *resolver, vln_msec_t resolver_timeout)
{
    vln_rbtree_t        *tree;
    vln_rbtree_node_t   *node;
    vln_ssl_stapling_t  *staple;

    (void) cf;

    tree = &ssl->staple_rbtree;

    if (tree->root == tree->sentinel) {
        return VLN_OK;
    }

    for (node = vln_rbtree_min(tree->root, tree->sentinel);
         node;
         node = vln_rbtree_next(tree, node))
    {
        staple = (vln_ssl_stapling_t *) node;
        staple->resolver = resolver;
        staple->resolver_timeout = resolver_timeout;
    }

    return VLN_OK;
}


/* The record of cert in ssl's staple tree, or null. */
static vln_ssl_stapling_t *
vln_ssl_stapling_find(vln_ssl_t *ssl, X509 *cert)
{
    vln_rbtree_key_t    key;
    vln_rbtree_node_t  *node, *sentinel;

    key = (vln_rbtree_key_t) cert;
    node = ssl->staple_rbtree.root;
    sentinel = ssl->staple_rbtree.sentinel;

    while (node != sentinel) {
        if (key == node->key) {
            return (vln_ssl_stapling_t *) node;
        }

        node = (key < node->key) ? node->left : node->right;
    }

    return NULL;
}


// Called by the library when the client has asked for a certificate status. It sends the staple at
// hand, if that is still valid, and only afterwards looks whether a new one is due. No handshake
// therefore waits for the responder: the first one in a worker goes without a staple and starts
// the fetch that serves later ones.
static int
vln_ssl_certificate_status_callback(SSL *ssl_conn, void *data)
{
    int                  rc;
    X509                *cert;
    u_char              *p;
    vln_ssl_t           *ssl;
    vln_connection_t    *c;
    vln_ssl_stapling_t  *staple;

    (void) data;

    c = (vln_connection_t *) SSL_get_ex_data(ssl_conn,
                                             vln_ssl_connection_index);

    vln_log_debug(VLN_LOG_DEBUG_EVENT, c->log, 0,
                  "SSL certificate status callback");

    rc = SSL_TLSEXT_ERR_NOACK;

    // The certificate chosen for this handshake; a context may hold several, such as an RSA and an
    // ECDSA one.
    cert = SSL_get_certificate(ssl_conn);
    if (cert == NULL) {
        return rc;
    }

    ssl = (vln_ssl_t *) SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl_conn),
                                            vln_ssl_index);
    if (ssl == NULL) {
        return rc;
    }

    staple = vln_ssl_stapling_find(ssl, cert);
    if (staple == NULL) {
        return rc;
    }

    // The bound is inclusive: with valid at 1000 the staple is still sent in second 1000 and no
    // longer in 1001.
    if (staple->staple.len && staple->valid >= vln_time()) {
        /* the library takes ownership of the copy */
        p = (u_char *) OPENSSL_malloc(staple->staple.len);
        if (p == NULL) {
            vln_log_error(VLN_LOG_ALERT, c->log, 0, "OPENSSL_malloc() failed");
            return SSL_TLSEXT_ERR_NOACK;
        }

        vln_memcpy(p, staple->staple.data, staple->staple.len);

        SSL_set_tlsext_status_ocsp_resp(ssl_conn, p, staple->staple.len);

        rc = SSL_TLSEXT_ERR_OK;
    }

    // Reached whether or not a staple was sent, so a valid one can be replaced before it runs out.
    vln_ssl_stapling_update(staple);

    return rc;
}


// Starts a fetch unless the record has no responder, a fetch is under way or refresh has not
// passed. Whoever ends the fetch must clear loading and set refresh again, as
// vln_ssl_stapling_ocsp_handler does on both of its paths.
static void
vln_ssl_stapling_update(vln_ssl_stapling_t *staple)
{
    vln_ssl_ocsp_ctx_t  *ctx;

    if (staple->host.len == 0
        || staple->loading || staple->refresh >= vln_time())
    {
        return;
    }

    staple->loading = 1;

    // The request outlives the handshake that set it off, so it gets the cycle's log and not the
    // connection's.
    ctx = vln_ssl_ocsp_start(vln_cycle->log);
    if (ctx == NULL) {
        /* without this the record would stay loading for good */
        staple->loading = 0;
        staple->refresh = vln_time() + 300;
        return;
    }

    // These are shallow copies: certificates, addresses and strings still belong to the record or
    // the context, which must outlast the request.
    ctx->ssl_ctx = staple->ssl_ctx;
    ctx->cert = staple->cert;
    ctx->issuer = staple->issuer;
    ctx->chain = staple->chain;
    ctx->name = staple->name;
    ctx->flags = staple->verify ? OCSP_TRUSTOTHER : OCSP_NOVERIFY;

    ctx->addrs = staple->addrs;
    ctx->naddrs = staple->naddrs;
    ctx->host = staple->host;
    ctx->uri = staple->uri;
    ctx->port = staple->port;
    ctx->timeout = staple->timeout;

    ctx->resolver = staple->resolver;
    ctx->resolver_timeout = staple->resolver_timeout;

    // In place before the request starts; the handler gets back to its record through data.
    ctx->handler = vln_ssl_stapling_ocsp_handler;
    ctx->data = staple;

    vln_ssl_ocsp_request(ctx);
}


// Ends a fetch in either outcome: loading is cleared, the next refresh is set and ctx is released,
// after which it must not be touched.
static void
vln_ssl_stapling_ocsp_handler(vln_ssl_ocsp_ctx_t *ctx)
{
    u_char              *p;
    size_t               len;
    vln_time_sec_t       now;
    vln_ssl_stapling_t  *staple;

    staple = (vln_ssl_stapling_t *) ctx->data;
    now = vln_time();

    if (vln_ssl_ocsp_verify(ctx) != VLN_OK) {
        goto error;
    }

    // A revoked or unknown status is logged and the response dropped, so handshakes never carry
    // it.
    if (ctx->status != V_OCSP_CERTSTATUS_GOOD) {
        vln_log_error(VLN_LOG_ERR, ctx->log, 0,
                      "certificate status \"%s\" in the OCSP response",
                      OCSP_cert_status_str(ctx->status));
        goto error;
    }

    len = ctx->response->last - ctx->response->pos;

    // Allocated before the old staple is freed, so that running out of memory leaves the old one
    // in place.
    p = (u_char *) vln_alloc(len, ctx->log);
    if (p == NULL) {
        goto error;
    }

    vln_memcpy(p, ctx->response->pos, len);

    if (staple->staple.data) {
        vln_free(staple->staple.data);
    }

    staple->staple.data = p;
    staple->staple.len = len;
    staple->valid = ctx->valid;

    staple->refresh = vln_ssl_stapling_refresh(ctx->valid, now);

    staple->loading = 0;

    vln_ssl_ocsp_done(ctx);
    return;

error:

    /* the old staple stays and is sent while it is valid */
    staple->loading = 0;
    // A failure at 1000 sets refresh to 1300, and the first handshake from 1301 on tries again.
    // Without the pause each handshake would ask a failing responder once more.
    staple->refresh = now + 300;

    vln_ssl_ocsp_done(ctx);
}
