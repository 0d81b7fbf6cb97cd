/*
 * TLS contexts: creation with the server's protocol and option defaults,
 * and the setters the owners' directives map to.
 */
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "vln_core.h"
#include "vln_event_openssl_internal.h"

#include <openssl/dh.h>


vln_int_t
vln_ssl_full_name(vln_conf_t *cf, vln_str_t *name)
{
    return vln_conf_full_name(cf->cycle, name, 1);
}


vln_time_sec_t
vln_ssl_now(void)
{
    return vln_time();
}


// Frees each element with X509_free, so only stacks of certificates may be passed. vln_ssl_crl
// releases its CRL stack itself with X509_CRL_free.
void
vln_ssl_free_x509_stack(STACK_OF(X509) *chain)
{
    sk_X509_pop_free(chain, X509_free);
}


// Builds the context in ssl->ctx and ties it both ways: data and ssl hang on it as ex data, so
// library callbacks that get only a context can find them again. The protocols mask names the
// versions to allow; each version missing from it is switched off by its own option.
vln_int_t
vln_ssl_create(vln_ssl_t *ssl, vln_uint_t protocols, void *data)
{
    ssl->ctx = SSL_CTX_new(TLS_method());

    if (ssl->ctx == NULL) {
        vln_ssl_error(VLN_LOG_EMERG, ssl->log, 0, "SSL_CTX_new() failed");
        return VLN_ERROR;
    }

    if (SSL_CTX_set_ex_data(ssl->ctx, vln_ssl_server_conf_index, data) == 0
        || SSL_CTX_set_ex_data(ssl->ctx, vln_ssl_index, ssl) == 0)
    {
        vln_ssl_error(VLN_LOG_EMERG, ssl->log, 0,
                      "SSL_CTX_set_ex_data() failed");
        return VLN_ERROR;
    }

    // An empty tree needs its sentinel in place before any insert or lookup, so this is done at
    // creation whether or not stapling is used later.
    vln_rbtree_init(&ssl->staple_rbtree, &ssl->staple_sentinel,
                    vln_rbtree_insert_value);

    ssl->buffer_size = 16384;

    SSL_CTX_set_options(ssl->ctx, SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS);

    // The NO_ options are cleared before they are set because a new context may already carry some
    // of them from the library's own configuration. The mask then decides alone: with
    // VLN_SSL_TLSv1_2|VLN_SSL_TLSv1_3, the SSLv3, TLSv1 and TLSv1.1 options end up set and the
    // other two clear.
    SSL_CTX_clear_options(ssl->ctx, SSL_OP_NO_SSLv3|SSL_OP_NO_TLSv1);

    if (!(protocols & VLN_SSL_SSLv3)) {
        SSL_CTX_set_options(ssl->ctx, SSL_OP_NO_SSLv3);
    }

    if (!(protocols & VLN_SSL_TLSv1)) {
        SSL_CTX_set_options(ssl->ctx, SSL_OP_NO_TLSv1);
    }

    SSL_CTX_clear_options(ssl->ctx, SSL_OP_NO_TLSv1_1);
    if (!(protocols & VLN_SSL_TLSv1_1)) {
        SSL_CTX_set_options(ssl->ctx, SSL_OP_NO_TLSv1_1);
    }

    SSL_CTX_clear_options(ssl->ctx, SSL_OP_NO_TLSv1_2);
    if (!(protocols & VLN_SSL_TLSv1_2)) {
        SSL_CTX_set_options(ssl->ctx, SSL_OP_NO_TLSv1_2);
    }

    SSL_CTX_clear_options(ssl->ctx, SSL_OP_NO_TLSv1_3);
    if (!(protocols & VLN_SSL_TLSv1_3)) {
        SSL_CTX_set_options(ssl->ctx, SSL_OP_NO_TLSv1_3);
    }

    // A minimum of 0 means the lowest version the library supports. Both bounds are opened so that
    // a narrower range from the library's configuration cannot override the choice made with the
    // options above.
    SSL_CTX_set_min_proto_version(ssl->ctx, 0);
    SSL_CTX_set_max_proto_version(ssl->ctx, TLS1_3_VERSION);

    SSL_CTX_set_options(ssl->ctx, SSL_OP_NO_COMPRESSION);

#ifdef SSL_OP_NO_TX_CERTIFICATE_COMPRESSION
    SSL_CTX_set_options(ssl->ctx, SSL_OP_NO_TX_CERTIFICATE_COMPRESSION
                                  |SSL_OP_NO_RX_CERTIFICATE_COMPRESSION);
#endif

    // With early data on, the library would otherwise make resumption single-use by itself. This
    // option switches that off, so replays of early data have to be handled above this layer.
    SSL_CTX_set_options(ssl->ctx, SSL_OP_NO_ANTI_REPLAY);
    // A peer that drops the connection without a TLS close is then reported like a clean close,
    // which vln_ssl_handle_recv turns into VLN_DONE and not into an error.
    SSL_CTX_set_options(ssl->ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);

    // Lets the library give back its record buffers while a connection is idle, which matters with
    // many kept-alive connections.
    SSL_CTX_set_mode(ssl->ctx, SSL_MODE_RELEASE_BUFFERS);
    // Without this mode the library may complete a server chain from the context's certificate
    // store, the same store that vln_ssl_add_ca_file fills with CAs for checking peers.
    SSL_CTX_set_mode(ssl->ctx, SSL_MODE_NO_AUTO_CHAIN);

    // The library reads as much as the socket gives, not just one record. Decrypted or raw data
    // can therefore sit inside it while the socket looks empty, the case vln_ssl_recv_full
    // handles.
    SSL_CTX_set_read_ahead(ssl->ctx, 1);

    SSL_CTX_set_info_callback(ssl->ctx, vln_ssl_info_callback);

    return VLN_OK;
}


// Undoes vln_ssl_create and the certificate loading. ssl->certs holds one reference of its own per
// certificate, apart from those of the context, so both have to be released. The array is null
// when no certificate was ever stored.
void
vln_ssl_cleanup_ctx(void *data)
{
    X509       *cert;
    void       *comp;
    vln_uint_t  i;
    vln_ssl_t  *ssl;

    ssl = (vln_ssl_t *) data;

    if (ssl->certs) {
        for (i = 0; i < ssl->certs->nelts; i++) {
            cert = ((X509 **) ssl->certs->elts)[i];

            // The buffer attached to the certificate is plain memory that X509_free is not relied
            // on to release. It must be fetched first, since the reference dropped below may be
            // the last one.
            comp = X509_get_ex_data(cert, vln_ssl_certificate_comp_index);
            if (comp) {
                vln_free(comp);
            }

            X509_free(cert);
        }
    }

    SSL_CTX_free(ssl->ctx);
}


// Certificates and keys are paired by index, so keys needs at least as many elements as certs.
// Loading stops at the first failing pair, and the pairs before it stay in the context.
vln_int_t
vln_ssl_certificates(vln_conf_t *cf, vln_ssl_t *ssl, vln_array_t *certs,
    vln_array_t *keys, vln_array_t *passwords)
{
    vln_str_t   *cert, *key;
    vln_uint_t   i;

    cert = (vln_str_t *) certs->elts;
    key = (vln_str_t *) keys->elts;

    for (i = 0; i < certs->nelts; i++) {
        if (vln_ssl_certificate(cf, ssl, &cert[i], &key[i], passwords)
            != VLN_OK)
        {
            return VLN_ERROR;
        }
    }

    return VLN_OK;
}


/* Whether the library refused a key because it does not fit the
 * certificate: the one refusal worth a second read from disk. */
static vln_uint_t
vln_ssl_key_mismatch(void)
{
    unsigned long  n;

    n = ERR_peek_last_error();

    return ERR_GET_LIB(n) == ERR_LIB_X509
           && ERR_GET_REASON(n) == X509_R_KEY_VALUES_MISMATCH;
}


/* One attempt of vln_ssl_certificate; *retry is set when the key did not
 * match the certificate and a fresh read is worth it. */
static vln_int_t
vln_ssl_certificate_load(vln_conf_t *cf, vln_ssl_t *ssl, vln_str_t *cert,
    vln_str_t *key, vln_array_t *passwords, vln_uint_t attempt,
    vln_uint_t *retry)
{
    char            *err;
    X509            *x509, **elt;
    u_char           kbuf[24];
    EVP_PKEY        *pkey;
    vln_uint_t       flags;
    STACK_OF(X509)  *chain;

    // The second attempt passes the invalidate flag to both fetches, so certificate and key are
    // both taken anew rather than one stale and one fresh.
    flags = attempt ? VLN_SSL_CACHE_INVALIDATE : 0;

    chain = (STACK_OF(X509) *) vln_ssl_cache_fetch(cf,
                                     VLN_SSL_CACHE_CERT | flags, &err, cert,
                                     NULL);
    // err has no value before the call, so the fetch must set it whenever it returns null. A null
    // err means there is no text to report here.
    if (chain == NULL) {
        if (err != NULL) {
            vln_ssl_error(VLN_LOG_EMERG, ssl->log, 0,
                          "cannot load certificate \"%s\": %s",
                          cert->data, err);
        }

        return VLN_ERROR;
    }

    // The first certificate in the file has to be the server's own; what remains in the stack is
    // the chain. On an empty stack this gives null, which SSL_CTX_use_certificate refuses, and
    // X509_free accepts null.
    x509 = sk_X509_shift(chain);

    if (SSL_CTX_use_certificate(ssl->ctx, x509) == 0) {
        vln_ssl_error(VLN_LOG_EMERG, ssl->log, 0,
                      "SSL_CTX_use_certificate(\"%s\") failed", cert->data);
        X509_free(x509);
        vln_ssl_free_x509_stack(chain);
        return VLN_ERROR;
    }

    // Only the pointer is stored, so the name's memory must live as long as the certificate does.
    if (X509_set_ex_data(x509, vln_ssl_certificate_name_index, cert->data)
        == 0)
    {
        vln_ssl_error(VLN_LOG_EMERG, ssl->log, 0, "X509_set_ex_data() failed");
        X509_free(x509);
        vln_ssl_free_x509_stack(chain);
        return VLN_ERROR;
    }

    if (ssl->certs == NULL) {
        ssl->certs = vln_array_create(cf->pool, 1, sizeof(X509 *));
        if (ssl->certs == NULL) {
            X509_free(x509);
            vln_ssl_free_x509_stack(chain);
            return VLN_ERROR;
        }
    }

    // The context took its own reference above, so the one held here moves into ssl->certs. Once
    // it is stored, the error paths below must not free x509, because vln_ssl_cleanup_ctx will.
    if (attempt) {
        /* the second read replaces what the first one stored */
        elt = &((X509 **) ssl->certs->elts)[ssl->certs->nelts - 1];
        X509_free(*elt);

    } else {
        elt = (X509 **) vln_array_push(ssl->certs);
        if (elt == NULL) {
            X509_free(x509);
            vln_ssl_free_x509_stack(chain);
            return VLN_ERROR;
        }
    }

    *elt = x509;

    /* the context takes the rest of the chain over */
    if (SSL_CTX_set0_chain(ssl->ctx, chain) == 0) {
        vln_ssl_error(VLN_LOG_EMERG, ssl->log, 0,
                      "SSL_CTX_set0_chain(\"%s\") failed", cert->data);
        // The library takes the stack only on success, so after a failure it still has to be freed
        // here. The leaf is already owned by ssl->certs.
        vln_ssl_free_x509_stack(chain);
        return VLN_ERROR;
    }

    // The key comes after the certificate on purpose: SSL_CTX_use_PrivateKey compares it with the
    // certificate just installed, and that comparison is how a mismatched pair is noticed.
    pkey = (EVP_PKEY *) vln_ssl_cache_fetch(cf, VLN_SSL_CACHE_PKEY | flags,
                                            &err, key, passwords);
    if (pkey == NULL) {
        if (err != NULL) {
            vln_ssl_error(VLN_LOG_EMERG, ssl->log, 0,
                          "cannot load certificate key \"%s\": %s",
                          vln_ssl_key_log_name(key->data, key->len, kbuf),
                          err);
        }

        return VLN_ERROR;
    }

    if (SSL_CTX_use_PrivateKey(ssl->ctx, pkey) == 0) {
        EVP_PKEY_free(pkey);

        // Only the first attempt may ask for another, so there are at most two. The error queue is
        // cleared to keep the dropped failure out of later messages, and the certificate already
        // stored stays in the last slot for the next attempt to replace.
        if (attempt == 0 && vln_ssl_key_mismatch()) {
            ERR_clear_error();
            *retry = 1;
            return VLN_ERROR;
        }

        vln_ssl_error(VLN_LOG_EMERG, ssl->log, 0,
                      "SSL_CTX_use_PrivateKey(\"%s\") failed",
                      vln_ssl_key_log_name(key->data, key->len, kbuf));
        return VLN_ERROR;
    }

    EVP_PKEY_free(pkey);

    return VLN_OK;
}


// Makes one attempt from the cache and, only after a key mismatch, a second one that bypasses it.
// A cached old certificate next to a renewed key is thus repaired, while a pair that really does
// not match is logged by the second attempt.
vln_int_t
vln_ssl_certificate(vln_conf_t *cf, vln_ssl_t *ssl, vln_str_t *cert,
    vln_str_t *key, vln_array_t *passwords)
{
    vln_uint_t  retry;

    retry = 0;

    if (vln_ssl_certificate_load(cf, ssl, cert, key, passwords, 0, &retry)
        == VLN_OK)
    {
        return VLN_OK;
    }

    if (!retry) {
        return VLN_ERROR;
    }

    /* either file may have been replaced between the two reads */
    return vln_ssl_certificate_load(cf, ssl, cert, key, passwords, 1, &retry);
}


// Sets a pair on a single connection's SSL object and leaves the shared context alone. Unlike
// vln_ssl_certificate it does not retry after a mismatch, keeps nothing in ssl->certs, and logs at
// the error level because the server is already running.
vln_int_t
vln_ssl_connection_certificate(vln_connection_t *c, vln_pool_t *pool,
    vln_str_t *cert, vln_str_t *key, vln_ssl_cache_t *cache,
    vln_array_t *passwords)
{
    char            *err;
    X509            *x509;
    u_char           kbuf[24];
    EVP_PKEY        *pkey;
    STACK_OF(X509)  *chain;

    chain = (STACK_OF(X509) *) vln_ssl_cache_connection_fetch(cache, pool,
                                     VLN_SSL_CACHE_CERT, &err, cert, NULL);
    if (chain == NULL) {
        if (err != NULL) {
            vln_ssl_error(VLN_LOG_ERR, c->log, 0,
                          "cannot load certificate \"%s\": %s",
                          cert->data, err);
        }

        return VLN_ERROR;
    }

    x509 = sk_X509_shift(chain);

    if (SSL_use_certificate(c->ssl->connection, x509) == 0) {
        vln_ssl_error(VLN_LOG_ERR, c->log, 0,
                      "SSL_use_certificate(\"%s\") failed", cert->data);
        X509_free(x509);
        vln_ssl_free_x509_stack(chain);
        return VLN_ERROR;
    }

    // The SSL object holds its own reference now, and no array keeps this one, so it is dropped at
    // once.
    X509_free(x509);

    if (SSL_set0_chain(c->ssl->connection, chain) == 0) {
        vln_ssl_error(VLN_LOG_ERR, c->log, 0, "SSL_set0_chain(\"%s\") failed",
                      cert->data);
        vln_ssl_free_x509_stack(chain);
        return VLN_ERROR;
    }

    pkey = (EVP_PKEY *) vln_ssl_cache_connection_fetch(cache, pool,
                                      VLN_SSL_CACHE_PKEY, &err, key,
                                      passwords);
    if (pkey == NULL) {
        if (err != NULL) {
            vln_ssl_error(VLN_LOG_ERR, c->log, 0,
                          "cannot load certificate key \"%s\": %s",
                          vln_ssl_key_log_name(key->data, key->len, kbuf),
                          err);
        }

        return VLN_ERROR;
    }

    if (SSL_use_PrivateKey(c->ssl->connection, pkey) == 0) {
        vln_ssl_error(VLN_LOG_ERR, c->log, 0,
                      "SSL_use_PrivateKey(\"%s\") failed",
                      vln_ssl_key_log_name(key->data, key->len, kbuf));
        EVP_PKEY_free(pkey);
        return VLN_ERROR;
    }

    EVP_PKEY_free(pkey);

    return VLN_OK;
}


// Asking for compression only produces a warning; VLN_OK is returned so that a configuration using
// it still loads.
vln_int_t
vln_ssl_certificate_compression(vln_conf_t *cf, vln_ssl_t *ssl,
    vln_uint_t enable)
{
    (void) cf;

    if (!enable) {
        return VLN_OK;
    }

    /* the library on this platform compresses no certificates */
    vln_ssl_error(VLN_LOG_WARN, ssl->log, 0,
                  "SSL_CTX_compress_certs() failed, ignored");

    return VLN_OK;
}


// The list covers TLS 1.2 and below, since TLS 1.3 suites are set separately in the library. The
// string must be NUL-terminated, and a list that selects no cipher at all is an error. Server
// preference is only ever switched on here, so a false flag leaves an earlier setting as it was.
vln_int_t
vln_ssl_ciphers(vln_conf_t *cf, vln_ssl_t *ssl, vln_str_t *ciphers,
    vln_uint_t prefer_server_ciphers)
{
    (void) cf;

    if (SSL_CTX_set_cipher_list(ssl->ctx, (char *) ciphers->data) == 0) {
        vln_ssl_error(VLN_LOG_EMERG, ssl->log, 0,
                      "SSL_CTX_set_cipher_list(\"%V\") failed", ciphers);
        return VLN_ERROR;
    }

    if (prefer_server_ciphers) {
        SSL_CTX_set_options(ssl->ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
    }

    return VLN_OK;
}


/* The context's certificate store and the CA or CRL list of name from
 * the object cache; null once a failure was logged. */
static void *
vln_ssl_store_fetch(vln_conf_t *cf, vln_ssl_t *ssl, vln_uint_t kind,
    vln_str_t *name, X509_STORE **store)
{
    char  *err;
    void  *list;

    *store = SSL_CTX_get_cert_store(ssl->ctx);

    if (*store == NULL) {
        vln_ssl_error(VLN_LOG_EMERG, ssl->log, 0,
                      "SSL_CTX_get_cert_store() failed");
        return NULL;
    }

    // The store is borrowed from the context and must not be freed by callers. The returned list
    // is theirs, and they release it together with its elements.
    list = vln_ssl_cache_fetch(cf, kind, &err, name, NULL);

    if (list == NULL && err != NULL) {
        vln_ssl_error(VLN_LOG_EMERG, ssl->log, 0,
                      "cannot load %s \"%s\": %s",
                      kind == VLN_SSL_CACHE_CRL ? "CRL" : "certificate",
                      name->data, err);
    }

    return list;
}


/* Whether an equal name is in the list already (kept in file order). */
static vln_uint_t
vln_ssl_name_listed(STACK_OF(X509_NAME) *names, X509_NAME *name)
{
    int  i;

    // A linear scan is run for each certificate added, so the cost grows with the square of the
    // list: 100 different names take 0 + 1 + ... + 99 = 4950 comparisons.
    for (i = 0; i < sk_X509_NAME_num(names); i++) {
        if (X509_NAME_cmp(sk_X509_NAME_value(names, i), name) == 0) {
            return 1;
        }
    }

    return 0;
}


/* Adds every certificate of the CA file to the context's store; with
 * names, also their subjects to the list of acceptable CAs. */
static vln_int_t
vln_ssl_add_ca_file(vln_conf_t *cf, vln_ssl_t *ssl, vln_str_t *cert,
    STACK_OF(X509_NAME) *names)
{
    int               i, n;
    X509             *x509;
    X509_NAME        *name;
    X509_STORE       *store;
    STACK_OF(X509)   *chain;

    chain = (STACK_OF(X509) *) vln_ssl_store_fetch(cf, ssl, VLN_SSL_CACHE_CA,
                                                   cert, &store);
    if (chain == NULL) {
        return VLN_ERROR;
    }

    n = sk_X509_num(chain);

    for (i = 0; i < n; i++) {
        x509 = sk_X509_value(chain, i);

        // The store takes its own reference, which is why the whole stack can be freed on every
        // way out.
        if (X509_STORE_add_cert(store, x509) == 0) {
            vln_ssl_error(VLN_LOG_EMERG, ssl->log, 0,
                          "X509_STORE_add_cert(\"%s\") failed", cert->data);
            vln_ssl_free_x509_stack(chain);
            return VLN_ERROR;
        }

        // vln_ssl_trusted_certificate passes no list: its CAs are used for checking but are not
        // announced to clients.
        if (names == NULL) {
            continue;
        }

        name = X509_get_subject_name(x509);
        if (name == NULL) {
            vln_ssl_error(VLN_LOG_EMERG, ssl->log, 0,
                          "X509_get_subject_name(\"%s\") failed", cert->data);
            vln_ssl_free_x509_stack(chain);
            return VLN_ERROR;
        }

        if (vln_ssl_name_listed(names, name)) {
            continue;
        }

        // The subject belongs to the certificate and may vanish with the stack, so the list gets a
        // copy. X509_NAME_free accepts null, so one branch serves both a failed copy and a failed
        // push.
        name = X509_NAME_dup(name);
        if (name == NULL || sk_X509_NAME_push(names, name) == 0) {
            X509_NAME_free(name);
            vln_ssl_free_x509_stack(chain);
            return VLN_ERROR;
        }
    }

    vln_ssl_free_x509_stack(chain);

    return VLN_OK;
}




// Asks clients for a certificate without demanding one, as SSL_VERIFY_PEER alone lets a client
// send none. With an empty file name the request and depth are still set, but no CA is added or
// announced.
vln_int_t
vln_ssl_client_certificate(vln_conf_t *cf, vln_ssl_t *ssl, vln_str_t *cert,
    vln_int_t depth)
{
    STACK_OF(X509_NAME)  *names;

    SSL_CTX_set_verify(ssl->ctx, SSL_VERIFY_PEER, vln_ssl_verify_callback);
    SSL_CTX_set_verify_depth(ssl->ctx, (int) depth);

    if (cert->len == 0) {
        return VLN_OK;
    }

    names = sk_X509_NAME_new_null();
    if (names == NULL) {
        return VLN_ERROR;
    }

    if (vln_ssl_add_ca_file(cf, ssl, cert, names) != VLN_OK) {
        sk_X509_NAME_pop_free(names, X509_NAME_free);
        return VLN_ERROR;
    }

    // The context takes over the list and frees any earlier one, so names must not be released
    // after this.
    SSL_CTX_set_client_CA_list(ssl->ctx, names);

    return VLN_OK;
}


// Adds CAs without changing whether a peer certificate is requested: the current verify mode is
// read and written back. The callback and depth are replaced, so the depth of the latest call
// counts.
vln_int_t
vln_ssl_trusted_certificate(vln_conf_t *cf, vln_ssl_t *ssl, vln_str_t *cert,
    vln_int_t depth)
{
    SSL_CTX_set_verify(ssl->ctx, SSL_CTX_get_verify_mode(ssl->ctx),
                       vln_ssl_verify_callback);
    SSL_CTX_set_verify_depth(ssl->ctx, (int) depth);

    if (cert->len == 0) {
        return VLN_OK;
    }

    return vln_ssl_add_ca_file(cf, ssl, cert, NULL);
}


vln_int_t
vln_ssl_crl(vln_conf_t *cf, vln_ssl_t *ssl, vln_str_t *crl)
{
    int                  i, n;
    X509_STORE          *store;
    STACK_OF(X509_CRL)  *chain;

    if (crl->len == 0) {
        return VLN_OK;
    }

    chain = (STACK_OF(X509_CRL) *) vln_ssl_store_fetch(cf, ssl,
                                                       VLN_SSL_CACHE_CRL, crl,
                                                       &store);
    if (chain == NULL) {
        return VLN_ERROR;
    }

    n = sk_X509_CRL_num(chain);

    for (i = 0; i < n; i++) {
        if (X509_STORE_add_crl(store, sk_X509_CRL_value(chain, i)) == 0) {
            vln_ssl_error(VLN_LOG_EMERG, ssl->log, 0,
                          "X509_STORE_add_crl(\"%s\") failed", crl->data);
            sk_X509_CRL_pop_free(chain, X509_CRL_free);
            return VLN_ERROR;
        }
    }

    sk_X509_CRL_pop_free(chain, X509_CRL_free);

    // Checking is switched on only after every CRL is in the store. CHECK_ALL extends it from the
    // leaf to the whole chain: with leaf, intermediate and root, all three levels are checked, and
    // a level without a usable CRL gives a verification error.
    X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK
                                |X509_V_FLAG_CRL_CHECK_ALL);

    return VLN_OK;
}


vln_int_t
vln_ssl_dhparam(vln_conf_t *cf, vln_ssl_t *ssl, vln_str_t *file)
{
    DH   *dh;
    BIO  *bio;

    if (file->len == 0) {
        return VLN_OK;
    }

    // The name is completed in place, so the messages below show the full path and the caller's
    // string is changed too.
    if (vln_ssl_full_name(cf, file) != VLN_OK) {
        return VLN_ERROR;
    }

    bio = BIO_new_file((char *) file->data, "r");
    if (bio == NULL) {
        vln_ssl_error(VLN_LOG_EMERG, ssl->log, 0,
                      "BIO_new_file(\"%s\") failed", file->data);
        return VLN_ERROR;
    }

    dh = PEM_read_bio_DHparams(bio, NULL, NULL, NULL);
    if (dh == NULL) {
        vln_ssl_error(VLN_LOG_EMERG, ssl->log, 0,
                      "PEM_read_bio_DHparams(\"%s\") failed", file->data);
        BIO_free(bio);
        return VLN_ERROR;
    }

    if (SSL_CTX_set_tmp_dh(ssl->ctx, dh) != 1) {
        vln_ssl_error(VLN_LOG_EMERG, ssl->log, 0,
                      "SSL_CTX_set_tmp_dh(\"%s\") failed", file->data);
        DH_free(dh);
        BIO_free(bio);
        return VLN_ERROR;
    }

    // The context keeps what it needs of the parameters, so the local object is released on
    // success as well.
    DH_free(dh);
    BIO_free(bio);

    return VLN_OK;
}


// The exact word auto leaves the library's default groups in place. Anything else is passed on as
// a list, which must be NUL-terminated.
vln_int_t
vln_ssl_ecdh_curve(vln_conf_t *cf, vln_ssl_t *ssl, vln_str_t *name)
{
    (void) cf;

    if (name->len == 4 && vln_strncmp(name->data, "auto", 4) == 0) {
        return VLN_OK;
    }

    if (SSL_CTX_set1_curves_list(ssl->ctx, (char *) name->data) == 0) {
        vln_ssl_error(VLN_LOG_EMERG, ssl->log, 0,
                      "SSL_CTX_set1_curves_list(\"%s\") failed", name->data);
        return VLN_ERROR;
    }

    return VLN_OK;
}


vln_int_t
vln_ssl_conf_commands(vln_conf_t *cf, vln_ssl_t *ssl, vln_array_t *commands)
{
    int             type;
    vln_uint_t      i;
    vln_keyval_t   *cmd;
    SSL_CONF_CTX   *cctx;

    if (commands == NULL) {
        return VLN_OK;
    }

    cctx = SSL_CONF_CTX_new();
    if (cctx == NULL) {
        vln_ssl_error(VLN_LOG_EMERG, ssl->log, 0, "SSL_CONF_CTX_new() failed");
        return VLN_ERROR;
    }

    // The FILE flag makes the library expect names as written in its configuration files. SERVER
    // and CLIENT together let one function serve both kinds of context, and CERTIFICATE is needed
    // for commands that load certificates or keys.
    SSL_CONF_CTX_set_flags(cctx, SSL_CONF_FLAG_FILE|SSL_CONF_FLAG_SERVER
                                 |SSL_CONF_FLAG_CLIENT
                                 |SSL_CONF_FLAG_CERTIFICATE
                                 |SSL_CONF_FLAG_SHOW_ERRORS);

    SSL_CONF_CTX_set_ssl_ctx(cctx, ssl->ctx);

    cmd = (vln_keyval_t *) commands->elts;

    for (i = 0; i < commands->nelts; i++) {
        // The type is asked before the command runs, because a relative file or directory name has
        // to be completed first. An unknown command has neither type and is refused by
        // SSL_CONF_cmd below.
        type = SSL_CONF_cmd_value_type(cctx, (char *) cmd[i].key.data);

        if (type == SSL_CONF_TYPE_FILE || type == SSL_CONF_TYPE_DIR) {
            if (vln_ssl_full_name(cf, &cmd[i].value) != VLN_OK) {
                SSL_CONF_CTX_free(cctx);
                return VLN_ERROR;
            }
        }

        // Success is 1 or 2, depending on whether the value was used; zero and negative results
        // cover a bad value, an unknown command and a missing value.
        if (SSL_CONF_cmd(cctx, (char *) cmd[i].key.data,
                         (char *) cmd[i].value.data)
            <= 0)
        {
            vln_ssl_error(VLN_LOG_EMERG, ssl->log, 0,
                          "SSL_CONF_cmd(\"%s\", \"%s\") failed",
                          cmd[i].key.data, cmd[i].value.data);
            SSL_CONF_CTX_free(cctx);
            return VLN_ERROR;
        }
    }

    // Some commands are completed only at this step, so it may fail although each command was
    // accepted.
    if (SSL_CONF_CTX_finish(cctx) != 1) {
        vln_ssl_error(VLN_LOG_EMERG, ssl->log, 0, "SSL_CONF_finish() failed");
        SSL_CONF_CTX_free(cctx);
        return VLN_ERROR;
    }

    SSL_CONF_CTX_free(cctx);

    return VLN_OK;
}


// A non-zero limit is what makes a server accept early data, here up to 16384 bytes per session.
// When not enabled, the context keeps the limit it has.
vln_int_t
vln_ssl_early_data(vln_conf_t *cf, vln_ssl_t *ssl, vln_uint_t enable)
{
    (void) cf;

    if (enable) {
        SSL_CTX_set_max_early_data(ssl->ctx, 16384);
    }

    return VLN_OK;
}


vln_int_t
vln_ssl_client_session_cache(vln_conf_t *cf, vln_ssl_t *ssl,
    vln_uint_t enable)
{
    (void) cf;

    if (!enable) {
        return VLN_OK;
    }

    // The library stores no sessions itself; each new one is only handed to
    // vln_ssl_new_client_session, so without that callback nothing would be kept for resumption.
    SSL_CTX_set_session_cache_mode(ssl->ctx,
                                   SSL_SESS_CACHE_CLIENT
                                   |SSL_SESS_CACHE_NO_INTERNAL);

    SSL_CTX_sess_set_new_cb(ssl->ctx, vln_ssl_new_client_session);

    return VLN_OK;
}


vln_int_t
vln_ssl_ech_files(vln_conf_t *cf, vln_ssl_t *ssl, vln_array_t *files)
{
    (void) cf;

    if (files != NULL) {
        vln_log_error(VLN_LOG_WARN, ssl->log, 0,
                      "\"ssl_ech_file\" is not supported on this platform, "
                      "ignored");
    }

    return VLN_OK;
}
