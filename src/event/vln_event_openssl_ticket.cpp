/*
 * Session tickets: keys from key files, or three rotating keys kept in
 * the shared session cache so that every worker decrypts what another
 * issued, and the library's ticket callback.
 */
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "vln_core.h"
#include "velno.h"
#include "vln_event_openssl_internal.h"

#include <openssl/hmac.h>
#include <openssl/rand.h>


// The larger of the two accepted file sizes, so either kind fits the buffer on the stack.
#define VLN_SSL_TICKET_FILE_MAX  80


static int vln_ssl_ticket_key_callback(SSL *ssl_conn, u_char *name,
    u_char *iv, EVP_CIPHER_CTX *ectx, HMAC_CTX *hctx, int enc);


// Wipes the key material before the pool releases the memory. It reads elts and nelts when it
// runs, so keys pushed after the handler was registered are covered too.
static void
vln_ssl_ticket_keys_cleanup(void *data)
{
    vln_array_t  *keys;

    keys = (vln_array_t *) data;

    vln_explicit_memzero(keys->elts, keys->nelts * sizeof(vln_ssl_ticket_key_t));
}


/* Lays out the material of a key file or of random bytes. */
void
vln_ssl_ticket_key_fill(vln_ssl_ticket_key_t *key, u_char *buf, size_t size)
{
    // Both ticket directions choose by this value: 48 means AES-128-CBC with a 16 byte HMAC key,
    // 80 means AES-256-CBC with one of 32 bytes.
    key->size = (unsigned) size;

    // In 48 bytes the name is followed by the AES key at 16 and the HMAC key at 32. In 80 bytes
    // the keys change places: the HMAC key is at 16 and the AES key at 48. Another order would
    // make the tickets unreadable to any other server that uses the same file.
    if (size == 48) {
        vln_memcpy(key->name, buf, 16);
        vln_memcpy(key->aes_key, buf + 16, 16);
        vln_memcpy(key->hmac_key, buf + 32, 16);

    } else {
        vln_memcpy(key->name, buf, 16);
        vln_memcpy(key->hmac_key, buf + 16, 32);
        vln_memcpy(key->aes_key, buf + 48, 32);
    }
}


/* One key file, pushed onto keys.  VLN_OK or VLN_ERROR once logged. */
static vln_int_t
vln_ssl_ticket_key_file(vln_conf_t *cf, vln_str_t *path, vln_array_t *keys)
{
    u_char                 buf[VLN_SSL_TICKET_FILE_MAX];
    size_t                 size;
    vln_fd_t               fd;
    vln_int_t              rc;
    win32::DWORD           n;
    vln_file_info_t        fi;
    vln_ssl_ticket_key_t  *key;

    if (vln_ssl_full_name(cf, path) != VLN_OK) {
        return VLN_ERROR;
    }

    fd = vln_open_file(path->data, VLN_FILE_RDONLY, VLN_FILE_OPEN, 0);

    if (fd == VLN_INVALID_FILE) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, vln_errno,
                           "CreateFile() \"%V\" failed", path);
        return VLN_ERROR;
    }

    // Stays an error until the key is complete, so each jump to done reports failure by itself.
    rc = VLN_ERROR;

    if (vln_fd_info(fd, &fi) == 0) {
        vln_conf_log_error(VLN_LOG_CRIT, cf, vln_errno,
                           vln_fd_info_n " \"%V\" failed", path);
        goto done;
    }

    size = (size_t) vln_file_size(&fi);

    // The size alone decides the layout, so nothing in between is accepted. The check also keeps
    // the read within buf.
    if (size != 48 && size != 80) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "\"%V\" must be 48 or 80 bytes", path);
        goto done;
    }

    if (!win32::ReadFile(fd, buf, (win32::DWORD) size, &n, NULL)) {
        vln_conf_log_error(VLN_LOG_CRIT, cf, vln_errno,
                           "ReadFile() \"%V\" failed", path);
        goto done;
    }

    // ReadFile can succeed with fewer bytes than asked for, and the rest of buf would then be
    // stray stack contents used as a key.
    if (n != size) {
        vln_conf_log_error(VLN_LOG_CRIT, cf, 0,
                           "ReadFile() \"%V\" returned only %z bytes "
                           "instead of %uz", path, (ssize_t) n, size);
        goto done;
    }

    key = (vln_ssl_ticket_key_t *) vln_array_push(keys);
    if (key == NULL) {
        goto done;
    }

    vln_memzero(key, sizeof(vln_ssl_ticket_key_t));

    // Not being shared keeps the key out of the rotation. The nonzero expire lets the callback
    // renew tickets of file keys other than the first.
    key->shared = 0;
    key->expire = 1;

    vln_ssl_ticket_key_fill(key, buf, size);

    rc = VLN_OK;

done:

    // CloseHandle returns nonzero on success. A failure is only logged and leaves rc as it is.
    if (!vln_close_file(fd)) {
        vln_conf_log_error(VLN_LOG_ALERT, cf, vln_errno,
                           "CloseHandle() \"%V\" failed", path);
    }

    // An ordinary clearing of a buffer that is not read again may be optimized away. This one also
    // runs on the error paths, where buf may already hold the key.
    vln_explicit_memzero(buf, sizeof(buf));

    return rc;
}


// Without key files and without a shared session cache nothing is installed, and the library keeps
// to its own ticket keys. Key files are loaded in the order given: the first one encrypts, the
// others only decrypt. With a cache but no files the keys come from the shared zone.
vln_int_t
vln_ssl_session_ticket_keys(vln_conf_t *cf, vln_ssl_t *ssl,
    vln_array_t *paths)
{
    vln_str_t             *path;
    vln_uint_t             i;
    vln_array_t           *keys;
    vln_pool_cleanup_t    *cln;
    vln_ssl_ticket_key_t  *key;

    if (paths == NULL
        && SSL_CTX_get_ex_data(ssl->ctx, vln_ssl_session_cache_index) == NULL)
    {
        return VLN_OK;
    }

    // Room for all keys is reserved at once. If the array had to grow, its elements could move and
    // leave a copy of the keys where the cleanup does not reach.
    keys = vln_array_create(cf->pool, paths ? paths->nelts : 3,
                            sizeof(vln_ssl_ticket_key_t));
    if (keys == NULL) {
        return VLN_ERROR;
    }

    cln = vln_pool_cleanup_add(cf->pool, 0);
    if (cln == NULL) {
        return VLN_ERROR;
    }

    // Registered before the first key is pushed, so keys loaded ahead of a later failure are wiped
    // too.
    cln->handler = vln_ssl_ticket_keys_cleanup;
    cln->data = keys;

    if (SSL_CTX_set_ex_data(ssl->ctx, vln_ssl_ticket_keys_index, keys) == 0) {
        vln_ssl_error(VLN_LOG_EMERG, ssl->log, 0,
                      "SSL_CTX_set_ex_data() failed");
        return VLN_ERROR;
    }

    if (SSL_CTX_set_tlsext_ticket_key_cb(ssl->ctx,
                                         vln_ssl_ticket_key_callback)
        == 0)
    {
        vln_log_error(VLN_LOG_WARN, cf->log, 0,
                      "velno was built with Session Tickets support, however, "
                      "now it is linked dynamically to an OpenSSL library "
                      "which has no tlsext support, therefore Session Tickets "
                      "are not available");
        // The configuration is still accepted, only without these keys.
        return VLN_OK;
    }

    if (paths == NULL) {
        /* placeholders the first ticket fills from the shared zone */
        for (i = 0; i < 3; i++) {
            key = (vln_ssl_ticket_key_t *) vln_array_push(keys);
            if (key == NULL) {
                return VLN_ERROR;
            }

            vln_memzero(key, sizeof(vln_ssl_ticket_key_t));
            key->shared = 1;
            key->expire = 0;
        }

        return VLN_OK;
    }

    path = (vln_str_t *) paths->elts;

    for (i = 0; i < paths->nelts; i++) {
        if (vln_ssl_ticket_key_file(cf, &path[i], keys) != VLN_OK) {
            return VLN_ERROR;
        }
    }

    return VLN_OK;
}


/* A fresh random key of 80 bytes. */
static vln_int_t
vln_ssl_ticket_key_random(vln_connection_t *c, vln_ssl_ticket_key_t *key,
    vln_time_sec_t expire)
{
    u_char  buf[80];

    // The bytes are drawn before key is touched, so a failure here leaves the old contents of the
    // slot.
    if (RAND_bytes(buf, 80) != 1) {
        vln_ssl_error(VLN_LOG_ALERT, c->log, 0, "RAND_bytes() failed");
        return VLN_ERROR;
    }

    key->shared = 1;
    key->expire = expire;

    vln_ssl_ticket_key_fill(key, buf, 80);

    vln_explicit_memzero(buf, 80);

    vln_log_debug(VLN_LOG_DEBUG_EVENT, c->log, 0, "ssl ticket key: \"%*xs\"",
                  (size_t) 16, key->name);

    return VLN_OK;
}


// Brings the worker's keys up to date with the shared zone and rotates the zone when that is due.
// In the zone, slot 0 encrypts, slot 1 is the key before it and slot 2 the one that comes next.
vln_int_t
vln_ssl_rotate_ticket_keys(vln_connection_t *c, SSL_CTX *ssl_ctx,
    vln_array_t *keys, vln_time_sec_t now)
{
    vln_time_sec_t            expire;
    vln_shm_zone_t           *shm_zone;
    vln_slab_pool_t          *shpool;
    vln_ssl_ticket_key_t     *key, *zk;
    vln_ssl_session_cache_t  *cache;

    key = (vln_ssl_ticket_key_t *) keys->elts;

    // Keys from files do not rotate. Shared keys are created only when the context has a session
    // cache, so the zone looked up below exists.
    if (!key[0].shared) {
        return VLN_OK;
    }

    expire = now + SSL_CTX_get_timeout(ssl_ctx);

    // Checked without the lock: the copies will do if slot 0 outlasts a ticket issued now and slot
    // 1 has not run out. With a timeout of 300, a call at 1000 leaves slot 0 at 1300; further
    // calls in that second return here, while one at 1001 needs 1301 and goes on to the zone.
    if (key[0].expire >= expire && key[1].expire >= now) {
        return VLN_OK;
    }

    shm_zone = (vln_shm_zone_t *) SSL_CTX_get_ex_data(ssl_ctx,
                                          vln_ssl_session_cache_index);
    cache = (vln_ssl_session_cache_t *) shm_zone->data;
    shpool = (vln_slab_pool_t *) shm_zone->shm.addr;
    zk = cache->ticket_keys;

    vln_shmtx_lock(&shpool->mutex);

    // The zone has no key yet. The new one also goes into slot 2, because the step below moves
    // slot 2 into slot 0 and would otherwise put an empty key there.
    if (zk[0].expire == 0) {
        if (vln_ssl_ticket_key_random(c, &zk[0], expire) != VLN_OK) {
            vln_shmtx_unlock(&shpool->mutex);
            return VLN_ERROR;
        }

        zk[2] = zk[0];
    }

    // Slot 1 is given up only when no ticket encrypted with it can still be valid. With a timeout
    // of 300 and key A made at 1000, slots 0 and 1 both hold A until 1300. Tickets issued up to
    // 1300 extend slot 0 to 1600. At 1301 slot 1 takes A with 1600, slot 0 takes the next key and
    // slot 2 gets a fresh one.
    if (zk[1].expire < now) {
        zk[1] = zk[0];
        zk[0] = zk[2];

        if (vln_ssl_ticket_key_random(c, &zk[2], 0) != VLN_OK) {
            vln_shmtx_unlock(&shpool->mutex);
            return VLN_ERROR;
        }
    }

    // Slot 0 has to last as long as the newest ticket encrypted with it. This also gives a
    // lifetime to a key just moved up from slot 2, which arrives with an expire of 0.
    if (zk[0].expire < expire) {
        zk[0].expire = expire;
    }

    // Copied while the lock is held, so that a rotation by another worker cannot be seen half
    // done.
    key[0] = zk[0];
    key[1] = zk[1];

    vln_shmtx_unlock(&shpool->mutex);

    return VLN_OK;
}


/* The key a ticket names.  A shared key that holds no material yet (a
 * placeholder, expire 0) never matches: its all-zero name and keys
 * would let anyone forge a ticket. */
vln_ssl_ticket_key_t *
vln_ssl_ticket_key_find(vln_array_t *keys, const u_char *name,
    vln_uint_t *index)
{
    // *index is written only on a match, so the caller has to test the result for null before
    // reading it.
    vln_uint_t             i;
    vln_ssl_ticket_key_t  *key;

    key = (vln_ssl_ticket_key_t *) keys->elts;

    for (i = 0; i < keys->nelts; i++) {
        if (key[i].shared && key[i].expire == 0) {
            continue;
        }

        if (vln_memcmp(name, key[i].name, 16) == 0) {
            *index = i;
            return &key[i];
        }
    }

    return NULL;
}


// Only sets up the cipher and HMAC contexts and fills in name and iv, which travel in the ticket;
// the library then encrypts and signs. Returns 1, or -1 once the failure is logged.
static int
vln_ssl_ticket_encrypt(vln_connection_t *c, SSL *ssl_conn,
    vln_ssl_ticket_key_t *key, u_char *name, u_char *iv,
    EVP_CIPHER_CTX *ectx, HMAC_CTX *hctx)
{
    const EVP_MD      *digest;
    const EVP_CIPHER  *cipher;

    digest = EVP_sha256();

    vln_log_debug(VLN_LOG_DEBUG_EVENT, c->log, 0,
                  "ssl ticket encrypt, key: \"%*xs\" (%s session)",
                  (size_t) 16, key->name,
                  SSL_session_reused(ssl_conn) ? "reused" : "new");

    cipher = (key->size == 48) ? EVP_aes_128_cbc() : EVP_aes_256_cbc();

    // CBC needs an unpredictable IV for each ticket; it is 16 bytes with either cipher.
    if (RAND_bytes(iv, EVP_CIPHER_iv_length(cipher)) != 1) {
        vln_ssl_error(VLN_LOG_ALERT, c->log, 0, "RAND_bytes() failed");
        return -1;
    }

    if (EVP_EncryptInit_ex(ectx, cipher, NULL, key->aes_key, iv) != 1) {
        vln_ssl_error(VLN_LOG_ALERT, c->log, 0,
                      "EVP_EncryptInit_ex() failed");
        return -1;
    }

    if (HMAC_Init_ex(hctx, key->hmac_key, key->size == 48 ? 16 : 32, digest,
                     NULL)
        != 1)
    {
        vln_ssl_error(VLN_LOG_ALERT, c->log, 0, "HMAC_Init_ex() failed");
        return -1;
    }

    vln_memcpy(name, key->name, 16);

    return 1;
}


// The results follow the library's convention: 1 accepts the key, 2 accepts the ticket and has a
// new one issued, 0 ignores the ticket and leads to a full handshake, and -1 is a failure.
static int
vln_ssl_ticket_key_callback(SSL *ssl_conn, u_char *name, u_char *iv,
    EVP_CIPHER_CTX *ectx, HMAC_CTX *hctx, int enc)
{
    vln_uint_t             i;
    vln_array_t           *keys;
    SSL_CTX               *ssl_ctx;
    vln_connection_t      *c;
    const EVP_CIPHER      *cipher;
    vln_ssl_ticket_key_t  *key;

    c = (vln_connection_t *) SSL_get_ex_data(ssl_conn,
                                             vln_ssl_connection_index);
    // Keys, session timeout and cache zone are all taken from this one context, so they belong
    // together.
    ssl_ctx = c->ssl->session_ctx;

    keys = (vln_array_t *) SSL_CTX_get_ex_data(ssl_ctx,
                                               vln_ssl_ticket_keys_index);
    if (keys == NULL) {
        return -1;
    }

    // Comes before both directions, because a worker starts with placeholders that hold no key
    // material yet.
    if (vln_ssl_rotate_ticket_keys(c, ssl_ctx, keys, vln_ssl_now())
        != VLN_OK)
    {
        return -1;
    }

    key = (vln_ssl_ticket_key_t *) keys->elts;

    if (enc == 1) {
        return vln_ssl_ticket_encrypt(c, ssl_conn, &key[0], name, iv, ectx,
                                      hctx);
    }

    key = vln_ssl_ticket_key_find(keys, name, &i);

    if (key == NULL) {
        vln_log_debug(VLN_LOG_DEBUG_EVENT, c->log, 0,
                      "ssl ticket decrypt, key: \"%*xs\" not found",
                      (size_t) 16, name);
        return 0;
    }

    vln_log_debug(VLN_LOG_DEBUG_EVENT, c->log, 0,
                  "ssl ticket decrypt, key: \"%*xs\"%s",
                  (size_t) 16, key->name, i == 0 ? " (default)" : "");

    // Cipher, key lengths and digest must match those in vln_ssl_ticket_encrypt, or no ticket
    // could be opened again.
    cipher = (key->size == 48) ? EVP_aes_128_cbc() : EVP_aes_256_cbc();

    if (HMAC_Init_ex(hctx, key->hmac_key, key->size == 48 ? 16 : 32,
                     EVP_sha256(), NULL)
        != 1)
    {
        vln_ssl_error(VLN_LOG_ALERT, c->log, 0, "HMAC_Init_ex() failed");
        return -1;
    }

    if (EVP_DecryptInit_ex(ectx, cipher, NULL, key->aes_key, iv) != 1) {
        vln_ssl_error(VLN_LOG_ALERT, c->log, 0,
                      "EVP_DecryptInit_ex() failed");
        return -1;
    }

    // TLS 1.3 clients are not meant to use a ticket twice, so each one that is accepted is
    // replaced, even under the current key.
    if (SSL_version(ssl_conn) == TLS1_3_VERSION) {
        return 2;
    }

    /* a ticket of an older key is renewed with the current one */
    if (i != 0 && key->expire != 0) {
        return 2;
    }

    return 1;
}
