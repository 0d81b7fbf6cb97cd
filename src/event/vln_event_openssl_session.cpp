/*
 * Server-side session resumption: the session-id context, the cache
 * modes, and the shared cache in a slab zone that every worker sees.
 */
#include "vln_core.h"
#include "velno.h"
#include "vln_event_openssl_internal.h"


// Scratch space of this process for one serialized session, shared by the store and the lookup
// callbacks. It lets encoding and decoding run outside the zone mutex, with just a memory copy
// under it.
u_char  vln_ssl_session_buffer[VLN_SSL_MAX_SESSION_SIZE];


static int vln_ssl_new_session(SSL *ssl_conn, SSL_SESSION *sess);
static SSL_SESSION *vln_ssl_get_cached_session(SSL *ssl_conn,
    const u_char *id, int len, int *copy);
static void vln_ssl_remove_session(SSL_CTX *ssl, SSL_SESSION *sess);
static void vln_ssl_session_rbtree_insert_value(vln_rbtree_node_t *temp,
    vln_rbtree_node_t *node, vln_rbtree_node_t *sentinel);


/* The digest that ties sessions to this set of certificates and CAs. */
static vln_int_t
vln_ssl_session_id_context(vln_ssl_t *ssl, vln_str_t *sess_ctx,
    vln_array_t *certificates)
{
    int                   n, i;
    X509                 *cert;
    X509_NAME            *name;
    vln_str_t            *certs;
    vln_uint_t            k;
    EVP_MD_CTX           *md;
    unsigned int          len;
    STACK_OF(X509_NAME)  *list;
    u_char                buf[EVP_MAX_MD_SIZE];

    // The SHA-1 covers sess_ctx, then the certificates, then the CA names, in list order, so the
    // same certificates in another order give another context. OpenSSL refuses to resume a session
    // whose context differs.
    md = EVP_MD_CTX_create();
    if (md == NULL) {
        return VLN_ERROR;
    }

    if (EVP_DigestInit_ex(md, EVP_sha1(), NULL) == 0) {
        vln_ssl_error(VLN_LOG_EMERG, ssl->log, 0, "EVP_DigestInit_ex() failed");
        goto failed;
    }

    if (EVP_DigestUpdate(md, sess_ctx->data, sess_ctx->len) == 0) {
        vln_ssl_error(VLN_LOG_EMERG, ssl->log, 0, "EVP_DigestUpdate() failed");
        goto failed;
    }

    // Loaded certificates go in as their own digests, so a renewed certificate under the same file
    // name changes the context.
    if (ssl->certs && ssl->certs->nelts) {
        for (k = 0; k < ssl->certs->nelts; k++) {
            cert = ((X509 **) ssl->certs->elts)[k];

            if (X509_digest(cert, EVP_sha1(), buf, &len) == 0) {
                vln_ssl_error(VLN_LOG_EMERG, ssl->log, 0,
                              "X509_digest() failed");
                goto failed;
            }

            if (EVP_DigestUpdate(md, buf, len) == 0) {
                vln_ssl_error(VLN_LOG_EMERG, ssl->log, 0,
                              "EVP_DigestUpdate() failed");
                goto failed;
            }
        }

    } else if (certificates) {
        /* names evaluated per connection: their text stands in */
        certs = (vln_str_t *) certificates->elts;

        for (k = 0; k < certificates->nelts; k++) {
            if (EVP_DigestUpdate(md, certs[k].data, certs[k].len) == 0) {
                vln_ssl_error(VLN_LOG_EMERG, ssl->log, 0,
                              "EVP_DigestUpdate() failed");
                goto failed;
            }
        }
    }

    // The accepted client CAs count too: a session made under one CA list must not be resumed
    // under another, since resumption skips the client certificate exchange.
    list = SSL_CTX_get_client_CA_list(ssl->ctx);

    if (list != NULL) {
        n = sk_X509_NAME_num(list);

        for (i = 0; i < n; i++) {
            name = sk_X509_NAME_value(list, i);

            if (X509_NAME_digest(name, EVP_sha1(), buf, &len) == 0) {
                vln_ssl_error(VLN_LOG_EMERG, ssl->log, 0,
                              "X509_NAME_digest() failed");
                goto failed;
            }

            if (EVP_DigestUpdate(md, buf, len) == 0) {
                vln_ssl_error(VLN_LOG_EMERG, ssl->log, 0,
                              "EVP_DigestUpdate() failed");
                goto failed;
            }
        }
    }

    // buf is reused for the final digest. SHA-1 gives 20 bytes, within the 32 that OpenSSL allows
    // for a session id context.
    if (EVP_DigestFinal_ex(md, buf, &len) == 0) {
        vln_ssl_error(VLN_LOG_EMERG, ssl->log, 0,
                      "EVP_DigestFinal_ex() failed");
        goto failed;
    }

    // The digest context is gone from here on, so a failure below returns directly; going to
    // failed would destroy it twice.
    EVP_MD_CTX_destroy(md);

    if (SSL_CTX_set_session_id_context(ssl->ctx, buf, len) == 0) {
        vln_ssl_error(VLN_LOG_EMERG, ssl->log, 0,
                      "SSL_CTX_set_session_id_context() failed");
        return VLN_ERROR;
    }

    return VLN_OK;

failed:

    EVP_MD_CTX_destroy(md);

    return VLN_ERROR;
}


// Sets up resumption for one context: timeout and id context first, whatever the mode, then the
// cache mode, then the callbacks if there is a zone. A NULL shm_zone means that no session is
// shared between workers.
vln_int_t
vln_ssl_session_cache(vln_ssl_t *ssl, vln_str_t *sess_ctx,
    vln_array_t *certificates, ssize_t builtin_session_cache,
    vln_shm_zone_t *shm_zone, time_t timeout)
{
    long  cache_mode;

    SSL_CTX_set_timeout(ssl->ctx, (long) timeout);

    // Done even when the cache is off below, because OpenSSL checks the id context for sessions
    // resumed from tickets as well.
    if (vln_ssl_session_id_context(ssl, sess_ctx, certificates) != VLN_OK) {
        return VLN_ERROR;
    }

    if (builtin_session_cache == VLN_SSL_NO_SCACHE) {
        SSL_CTX_set_session_cache_mode(ssl->ctx, SSL_SESS_CACHE_OFF);
        return VLN_OK;
    }

    if (builtin_session_cache == VLN_SSL_NONE_SCACHE) {
        /* session ids are handed out, nothing is kept to resume them */
        SSL_CTX_set_session_cache_mode(ssl->ctx,
                                       SSL_SESS_CACHE_SERVER
                                       |SSL_SESS_CACHE_NO_AUTO_CLEAR
                                       |SSL_SESS_CACHE_NO_INTERNAL_STORE);
        SSL_CTX_sess_set_cache_size(ssl->ctx, 1);
        return VLN_OK;
    }

    cache_mode = SSL_SESS_CACHE_SERVER;

    // With a zone and no builtin cache the library neither stores nor looks up sessions itself,
    // and relies on the callbacks. With a builtin size as well, its own cache is searched first
    // and the zone after a miss.
    if (shm_zone && builtin_session_cache == VLN_SSL_NO_BUILTIN_SCACHE) {
        cache_mode |= SSL_SESS_CACHE_NO_INTERNAL;
    }

    SSL_CTX_set_session_cache_mode(ssl->ctx, cache_mode);

    // A positive value is a number of sessions; other values are modes and leave the library's
    // default size.
    if (builtin_session_cache > 0) {
        SSL_CTX_sess_set_cache_size(ssl->ctx, builtin_session_cache);
    }

    if (shm_zone == NULL) {
        return VLN_OK;
    }

    // These are set just when there is a zone, which is why the new and get callbacks use the zone
    // without a NULL test.
    SSL_CTX_sess_set_new_cb(ssl->ctx, vln_ssl_new_session);
    SSL_CTX_sess_set_get_cb(ssl->ctx, vln_ssl_get_cached_session);
    SSL_CTX_sess_set_remove_cb(ssl->ctx, vln_ssl_remove_session);

    // The callbacks receive no argument of their own, so the zone travels in the context's ex data
    // and is found again through the same index.
    if (SSL_CTX_set_ex_data(ssl->ctx, vln_ssl_session_cache_index, shm_zone)
        == 0)
    {
        vln_ssl_error(VLN_LOG_EMERG, ssl->log, 0,
                      "SSL_CTX_set_ex_data() failed");
        return VLN_ERROR;
    }

    return VLN_OK;
}


// Builds an empty cache in a fresh zone. When the zone already has one it is adopted untouched, so
// its sessions stay available.
vln_int_t
vln_ssl_session_cache_init(vln_shm_zone_t *shm_zone, void *data)
{
    vln_slab_pool_t          *shpool;
    vln_ssl_session_cache_t  *cache;

    if (vln_ssl_zone_adopt(shm_zone, data) == VLN_DONE) {
        return VLN_OK;
    }

    shpool = (vln_slab_pool_t *) shm_zone->shm.addr;

    cache = (vln_ssl_session_cache_t *) vln_slab_alloc(shpool,
                                            sizeof(vln_ssl_session_cache_t));
    if (cache == NULL) {
        return VLN_ERROR;
    }

    // Kept in two places: shm_zone->data serves this process, while shpool->data lies in the zone,
    // where a process that attaches to it later finds the cache.
    shpool->data = cache;
    shm_zone->data = cache;

    vln_rbtree_init(&cache->session_rbtree, &cache->sentinel,
                    vln_ssl_session_rbtree_insert_value);

    vln_queue_init(&cache->expire_queue);

    cache->ticket_keys[0].expire = 0;
    cache->ticket_keys[1].expire = 0;
    cache->ticket_keys[2].expire = 0;

    // Zero differs from the present clock value, so the first failed allocation is reported.
    cache->fail_time = 0;

    return vln_ssl_zone_log_ctx(shm_zone, "SSL session shared cache");
}


// VLN_DONE means that a cache was found and nothing is left to build, VLN_OK that the caller must
// build one. data, if not NULL, wins over what the zone itself records.
vln_int_t
vln_ssl_zone_adopt(vln_shm_zone_t *shm_zone, void *data)
{
    vln_slab_pool_t  *shpool;

    if (data) {
        shm_zone->data = data;
        return VLN_DONE;
    }

    shpool = (vln_slab_pool_t *) shm_zone->shm.addr;

    if (shm_zone->shm.exists) {
        shm_zone->data = shpool->data;
        return VLN_DONE;
    }

    return VLN_OK;
}


vln_int_t
vln_ssl_zone_log_ctx(vln_shm_zone_t *shm_zone, const char *what)
{
    size_t            len;
    vln_slab_pool_t  *shpool;

    shpool = (vln_slab_pool_t *) shm_zone->shm.addr;

    // sizeof counts 8: the seven fixed characters and the NUL. With a what of 24 characters and a
    // zone name of 3, len is 35, exactly what the format below writes.
    len = sizeof(" in  \"\"") + vln_strlen(what) + shm_zone->shm.name.len;

    shpool->log_ctx = (u_char *) vln_slab_alloc(shpool, len);
    if (shpool->log_ctx == NULL) {
        return VLN_ERROR;
    }

    vln_sprintf(shpool->log_ctx, " in %s \"%V\"%Z", what,
                &shm_zone->shm.name);

    // The caches handle a failed allocation themselves, so the allocator's own message is turned
    // off; log_ctx goes into theirs.
    shpool->log_nomem = 0;

    return VLN_OK;
}


/* Removes one session under the zone mutex, its DER zeroed. */
static void
vln_ssl_session_drop_locked(vln_slab_pool_t *shpool,
    vln_ssl_session_cache_t *cache, vln_ssl_cached_session_t *sess_id)
{
    // Both links go before the memory does, or the queue and the tree would lead other workers
    // into freed blocks. The DER block is freed first because its pointer is stored in sess_id.
    vln_queue_remove(&sess_id->queue);

    vln_rbtree_delete(&cache->session_rbtree, &sess_id->node);

    vln_explicit_memzero(sess_id->session, sess_id->len);

    vln_slab_free_locked(shpool, sess_id->session);
    vln_slab_free_locked(shpool, sess_id);
}


/* Mode n: 1 drops at most two expired sessions, 0 the oldest whatever
 * its expiry and then at most two expired ones. */
static void
vln_ssl_expire_sessions(vln_ssl_session_cache_t *cache,
    vln_slab_pool_t *shpool, vln_uint_t n)
{
    vln_time_sec_t             now;
    vln_queue_t               *q;
    vln_ssl_cached_session_t  *sess_id;

    now = vln_ssl_now();

    // Starting at 1 the loop makes at most two turns, starting at 0 at most three. It stops at the
    // first session still valid, so the work done under the mutex stays bounded.
    while (n < 3) {
        if (vln_queue_empty(&cache->expire_queue)) {
            return;
        }

        // New sessions go in at the head, so the last one is the oldest.
        q = vln_queue_last(&cache->expire_queue);

        sess_id = vln_queue_data(q, vln_ssl_cached_session_t, queue);

        // The increment both counts the turn and tests the mode: with n at 0 the expiry check is
        // skipped once. A session whose expire equals now counts as expired, as in the lookup
        // callback.
        if (n++ != 0 && sess_id->expire > now) {
            return;
        }

        vln_log_debug(VLN_LOG_DEBUG_EVENT, vln_cycle->log, 0,
                      "expire session: %08Xi", sess_id->node.key);

        vln_ssl_session_drop_locked(shpool, cache, sess_id);
    }
}


/* Both blocks of a new cached session, making room once when full. */
static vln_ssl_cached_session_t *
vln_ssl_session_alloc_locked(vln_ssl_session_cache_t *cache,
    vln_slab_pool_t *shpool, size_t len)
{
    u_char                    *der;
    vln_ssl_cached_session_t  *sess_id;

    // Runs for each new session, so expired ones are cleared away bit by bit without a timer. In
    // the worst case one call drops 2 + 3 + 3 = 8 sessions.
    vln_ssl_expire_sessions(cache, shpool, 1);

    sess_id = (vln_ssl_cached_session_t *) vln_slab_alloc_locked(shpool,
                                           sizeof(vln_ssl_cached_session_t));
    if (sess_id == NULL) {
        vln_ssl_expire_sessions(cache, shpool, 0);

        sess_id = (vln_ssl_cached_session_t *) vln_slab_alloc_locked(shpool,
                                           sizeof(vln_ssl_cached_session_t));
        if (sess_id == NULL) {
            return NULL;
        }
    }

    // sess_id is not yet in the queue or the tree, so making room for the DER cannot drop it. If
    // the second try fails too, it must be freed here, since nothing else refers to it.
    der = (u_char *) vln_slab_alloc_locked(shpool, len);

    if (der == NULL) {
        vln_ssl_expire_sessions(cache, shpool, 0);

        der = (u_char *) vln_slab_alloc_locked(shpool, len);
        if (der == NULL) {
            vln_slab_free_locked(shpool, sess_id);
            return NULL;
        }
    }

    // The other fields are still unset; the caller fills them in before it links the session and
    // gives up the mutex.
    sess_id->session = der;

    return sess_id;
}


// The library calls this when a session has been negotiated. Each path returns 0, which tells
// OpenSSL that no reference to sess was kept: the cache holds a serialized copy.
static int
vln_ssl_new_session(SSL *ssl_conn, SSL_SESSION *sess)
{
    int                        len;
    u_char                    *p;
    unsigned int               session_id_length;
    const u_char              *session_id;
    vln_shm_zone_t            *shm_zone;
    vln_slab_pool_t           *shpool;
    vln_connection_t          *c;
    vln_ssl_session_cache_t   *cache;
    vln_ssl_cached_session_t  *sess_id;

    /* on TLS 1.3 with tickets the session travels in the ticket */
    if (SSL_version(ssl_conn) == TLS1_3_VERSION
        && !(SSL_get_options(ssl_conn) & SSL_OP_NO_TICKET))
    {
        return 0;
    }

    // With a NULL target i2d reports just the length, which is checked before anything is written
    // into the fixed buffer.
    len = i2d_SSL_SESSION(sess, NULL);

    if (len > VLN_SSL_MAX_SESSION_SIZE || len <= 0) {
        return 0;
    }

    session_id = SSL_SESSION_get_id(sess, &session_id_length);

    if (session_id_length > 32) {
        return 0;
    }

    // i2d moves the pointer it is given past the data, so a copy of the buffer's address is
    // passed.
    p = vln_ssl_session_buffer;
    i2d_SSL_SESSION(sess, &p);

    c = (vln_connection_t *) SSL_get_ex_data(ssl_conn,
                                             vln_ssl_connection_index);

    // The zone is looked up on session_ctx, while the timeout further down comes from the context
    // the SSL uses now; the two can differ once a server name has switched the context.
    shm_zone = (vln_shm_zone_t *) SSL_CTX_get_ex_data(c->ssl->session_ctx,
                                          vln_ssl_session_cache_index);
    cache = (vln_ssl_session_cache_t *) shm_zone->data;
    shpool = (vln_slab_pool_t *) shm_zone->shm.addr;

    vln_shmtx_lock(&shpool->mutex);

    sess_id = vln_ssl_session_alloc_locked(cache, shpool, len);

    if (sess_id == NULL) {
        vln_shmtx_unlock(&shpool->mutex);

        /* a handshake never fails for want of room: the session is just
         * not kept, and that is said once a second */
        if (cache->fail_time != vln_ssl_now()) {
            cache->fail_time = vln_ssl_now();
            vln_log_error(VLN_LOG_WARN, c->log, 0,
                          "could not allocate new session%s",
                          shpool->log_ctx);
        }

        return 0;
    }

    vln_memcpy(sess_id->session, vln_ssl_session_buffer, len);
    vln_memcpy(sess_id->id, session_id, session_id_length);

    // The tree is ordered by the CRC32 of the id, with the id itself breaking ties. The id's
    // length sits in the node's one-byte data field, which the limit of 32 above fits.
    sess_id->node.key = vln_crc32_short((u_char *) session_id,
                                        session_id_length);
    sess_id->node.data = (u_char) session_id_length;
    sess_id->len = len;
    // With a timeout of 300, a session stored at 1000 gets expire 1300: it is served until 1299
    // and dropped from 1300 on.
    sess_id->expire = vln_ssl_now() + SSL_CTX_get_timeout(
                                          SSL_get_SSL_CTX(ssl_conn));

    // Insertion at the head keeps the oldest at the tail, where vln_ssl_expire_sessions() starts.
    vln_queue_insert_head(&cache->expire_queue, &sess_id->queue);

    /*
     * The tree lives in shared memory, but a function's address holds
     * only in the process that took it: every worker is a fresh exec of
     * a position-independent program.  Under the mutex the placement
     * callback is this process's own for as long as the insertion runs.
     */
    cache->session_rbtree.insert = vln_ssl_session_rbtree_insert_value;

    vln_rbtree_insert(&cache->session_rbtree, &sess_id->node);

    vln_shmtx_unlock(&shpool->mutex);

    vln_log_debug(VLN_LOG_DEBUG_EVENT, c->log, 0,
                  "ssl new session: %08XD:%ud:%d",
                  (uint32_t) sess_id->node.key, session_id_length, len);

    return 0;
}


// The caller holds the zone mutex, and must keep it for as long as it uses the result: another
// worker may free the session after that. Expiry is not checked here.
static vln_ssl_cached_session_t *
vln_ssl_session_lookup_locked(vln_ssl_session_cache_t *cache,
    const u_char *id, size_t len, uint32_t hash)
{
    vln_int_t                  rc;
    vln_rbtree_node_t         *node, *sentinel;
    vln_ssl_cached_session_t  *sess_id;

    node = cache->session_rbtree.root;
    sentinel = cache->session_rbtree.sentinel;

    while (node != sentinel) {
        if (hash != node->key) {
            node = (hash < node->key) ? node->left : node->right;
            continue;
        }

        // The cast relies on node being the first member of the session structure; the insertion
        // does the same.
        sess_id = (vln_ssl_cached_session_t *) node;

        rc = vln_memn2cmp((u_char *) id, sess_id->id, len,
                          (size_t) node->data);

        if (rc == 0) {
            return sess_id;
        }

        // Left and right must follow the same comparison as vln_ssl_session_rbtree_insert_value(),
        // or sessions with equal hashes would not be found.
        node = (rc < 0) ? node->left : node->right;
    }

    return NULL;
}


// The library asks here for a session it does not have itself. NULL means a miss and leads to a
// full handshake. copy is set to 0 because the session returned is newly decoded and its one
// reference passes to the library.
static SSL_SESSION *
vln_ssl_get_cached_session(SSL *ssl_conn, const u_char *id, int len,
    int *copy)
{
    size_t                     slen;
    uint32_t                   hash;
    const u_char              *p;
    vln_shm_zone_t            *shm_zone;
    vln_slab_pool_t           *shpool;
    vln_connection_t          *c;
    vln_ssl_session_cache_t   *cache;
    vln_ssl_cached_session_t  *sess_id;

    *copy = 0;

    c = (vln_connection_t *) SSL_get_ex_data(ssl_conn,
                                             vln_ssl_connection_index);

    hash = vln_crc32_short((u_char *) id, (size_t) len);

    vln_log_debug(VLN_LOG_DEBUG_EVENT, c->log, 0,
                  "ssl get session: %08XD:%d", hash, len);

    shm_zone = (vln_shm_zone_t *) SSL_CTX_get_ex_data(c->ssl->session_ctx,
                                          vln_ssl_session_cache_index);
    cache = (vln_ssl_session_cache_t *) shm_zone->data;
    shpool = (vln_slab_pool_t *) shm_zone->shm.addr;

    vln_shmtx_lock(&shpool->mutex);

    sess_id = vln_ssl_session_lookup_locked(cache, id, (size_t) len, hash);

    if (sess_id == NULL) {
        vln_shmtx_unlock(&shpool->mutex);
        return NULL;
    }

    if (sess_id->expire <= vln_ssl_now()) {
        vln_ssl_session_drop_locked(shpool, cache, sess_id);
        vln_shmtx_unlock(&shpool->mutex);
        return NULL;
    }

    // Length and bytes are taken out under the mutex, since another worker may free sess_id as
    // soon as it is released. The decoding then works on this process's copy.
    slen = sess_id->len;

    vln_memcpy(vln_ssl_session_buffer, sess_id->session, slen);

    vln_shmtx_unlock(&shpool->mutex);

    p = vln_ssl_session_buffer;

    // d2i returns NULL if the bytes do not decode, which the library sees as a miss.
    return d2i_SSL_SESSION(NULL, &p, (long) slen);
}


// Clears the session from the library's own cache and from the zone. If the library has already
// run the remove callback, the second call for an id that is gone finds no node and changes
// nothing.
void
vln_ssl_remove_cached_session(SSL_CTX *ssl, SSL_SESSION *sess)
{
    SSL_CTX_remove_session(ssl, sess);

    vln_ssl_remove_session(ssl, sess);
}


static void
vln_ssl_remove_session(SSL_CTX *ssl, SSL_SESSION *sess)
{
    uint32_t                   hash;
    unsigned int               len;
    const u_char              *id;
    vln_shm_zone_t            *shm_zone;
    vln_slab_pool_t           *shpool;
    vln_ssl_session_cache_t   *cache;
    vln_ssl_cached_session_t  *sess_id;

    shm_zone = (vln_shm_zone_t *) SSL_CTX_get_ex_data(ssl,
                                          vln_ssl_session_cache_index);
    // This function is also called directly, for contexts that may have no zone; there is nothing
    // to remove then.
    if (shm_zone == NULL) {
        return;
    }

    cache = (vln_ssl_session_cache_t *) shm_zone->data;
    shpool = (vln_slab_pool_t *) shm_zone->shm.addr;

    id = SSL_SESSION_get_id(sess, &len);

    hash = vln_crc32_short((u_char *) id, len);

    vln_log_debug(VLN_LOG_DEBUG_EVENT, vln_cycle->log, 0,
                  "ssl remove session: %08XD:%ud", hash, len);

    vln_shmtx_lock(&shpool->mutex);

    sess_id = vln_ssl_session_lookup_locked(cache, id, len, hash);

    if (sess_id != NULL) {
        vln_ssl_session_drop_locked(shpool, cache, sess_id);
    }

    vln_shmtx_unlock(&shpool->mutex);
}


// Placement callback of the tree: goes down from temp to a free place and hangs node there. It
// runs under the zone mutex, from vln_rbtree_insert().
static void
vln_ssl_session_rbtree_insert_value(vln_rbtree_node_t *temp,
    vln_rbtree_node_t *node, vln_rbtree_node_t *sentinel)
{
    vln_rbtree_node_t        **p;
    vln_ssl_cached_session_t  *n, *t;

    for ( ;; ) {
        if (node->key < temp->key) {
            p = &temp->left;

        } else if (node->key > temp->key) {
            p = &temp->right;

        } else {
            n = (vln_ssl_cached_session_t *) node;
            t = (vln_ssl_cached_session_t *) temp;

            // Same hash: the ids decide, and an equal id goes to the right, so an older entry is
            // not replaced.
            p = (vln_memn2cmp(n->id, t->id, (size_t) node->data,
                              (size_t) temp->data)
                 < 0) ? &temp->left : &temp->right;
        }

        if (*p == sentinel) {
            break;
        }

        temp = *p;
    }

    *p = node;
    node->parent = temp;
    // The new node is a red leaf with the sentinel on both sides; restoring the tree's balance is
    // left to the caller.
    node->left = sentinel;
    node->right = sentinel;
    vln_rbt_red(node);
}
