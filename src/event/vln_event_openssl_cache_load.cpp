/*
 * Loading the objects of the TLS object cache: PEM certificate chains,
 * CRL and CA lists from files or inline "data:", and private keys from
 * files, inline data, engines and stores, tried with each pass phrase.
 */
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "vln_core.h"
#include "velno.h"
#include "vln_event_openssl_internal.h"
#include "vln_event_openssl_cache.h"

#include <openssl/engine.h>
#include <openssl/store.h>
#include <openssl/ui.h>


/* The state of the pass-phrase callback while one key is read. */
typedef struct {
    // Advanced by the key loader from one element of the pass-phrase array to the next between
    // attempts.
    vln_str_t    *pwd;        /* the pass phrase to offer, or null */
    // Set once the callback runs to decrypt, even if it has no phrase to give; it becomes the
    // caller's *nocache.
    vln_uint_t    asked;
} vln_ssl_pkey_password_t;


static void *vln_ssl_cache_cert_create(vln_ssl_cache_key_t *id, char **err,
    vln_uint_t *nocache, void *data);
static void vln_ssl_cache_cert_free(void *data);
static void *vln_ssl_cache_cert_ref(char **err, void *data);
static void *vln_ssl_cache_pkey_create(vln_ssl_cache_key_t *id, char **err,
    vln_uint_t *nocache, void *data);
static void vln_ssl_cache_pkey_free(void *data);
static void *vln_ssl_cache_pkey_ref(char **err, void *data);
static void *vln_ssl_cache_crl_create(vln_ssl_cache_key_t *id, char **err,
    vln_uint_t *nocache, void *data);
static void vln_ssl_cache_crl_free(void *data);
static void *vln_ssl_cache_crl_ref(char **err, void *data);
static void *vln_ssl_cache_ca_create(vln_ssl_cache_key_t *id, char **err,
    vln_uint_t *nocache, void *data);


// CA lists reuse the certificate free and ref because both kinds are stacks of X509; only their
// create differs, in how trust settings are read.
vln_ssl_cache_type_t  vln_ssl_cache_types[4] = {
    { vln_ssl_cache_cert_create, vln_ssl_cache_cert_free,
      vln_ssl_cache_cert_ref },
    { vln_ssl_cache_pkey_create, vln_ssl_cache_pkey_free,
      vln_ssl_cache_pkey_ref },
    { vln_ssl_cache_crl_create, vln_ssl_cache_crl_free,
      vln_ssl_cache_crl_ref },
    { vln_ssl_cache_ca_create, vln_ssl_cache_cert_free,
      vln_ssl_cache_cert_ref },
};


// The length is compared first, so a counted string shorter than the prefix is never read past its
// end.
static vln_uint_t
vln_ssl_has_prefix(vln_str_t *s, const char *prefix, size_t n)
{
    return s->len >= n && vln_strncmp(s->data, prefix, n) == 0;
}


// The kind decides which prefixes count: "data:" in front of a CRL or CA name is not recognised,
// so the whole text is treated as a file name. Prefixed names keep their prefix in id, and the
// loaders skip it themselves.
vln_int_t
vln_ssl_cache_init_key(vln_pool_t *pool, vln_uint_t index, vln_str_t *path,
    vln_ssl_cache_key_t *id)
{
    u_char  *p;

    if ((index == VLN_SSL_CACHE_CERT || index == VLN_SSL_CACHE_PKEY)
        && vln_ssl_has_prefix(path, "data:", 5))
    {
        id->type = VLN_SSL_CACHE_DATA;

    } else if (index == VLN_SSL_CACHE_PKEY
               && vln_ssl_has_prefix(path, "engine:", 7))
    {
        id->type = VLN_SSL_CACHE_ENGINE;

    } else if (index == VLN_SSL_CACHE_PKEY
               && vln_ssl_has_prefix(path, "store:", 6))
    {
        id->type = VLN_SSL_CACHE_STORE;

    } else {
        // Rewrites path itself, so the length used for the copy below is that of the completed
        // name.
        if (vln_get_full_name(pool, &vln_cycle->conf_prefix, path)
            != VLN_OK)
        {
            return VLN_ERROR;
        }

        /* the library wants a C string, whatever built the name */
        p = (u_char *) vln_pnalloc(pool, path->len + 1);
        if (p == NULL) {
            return VLN_ERROR;
        }

        vln_memcpy(p, path->data, path->len);
        p[path->len] = '\0';
        path->data = p;

        id->type = VLN_SSL_CACHE_PATH;
    }

    // id shares the bytes of path rather than copying them, so it is valid only as long as that
    // text is. For files the length leaves out the added zero.
    id->len = path->len;
    id->data = path->data;

    return VLN_OK;
}


/* The input of a file or data name; null with *err set. */
static BIO *
vln_ssl_cache_create_bio(vln_ssl_cache_key_t *id, char **err)
{
    BIO  *bio;

    if (id->type == VLN_SSL_CACHE_DATA) {
        // Skips the five bytes of "data:". The memory BIO reads the text in place, so id->data has
        // to outlive it; the loaders free the BIO before they return.
        bio = BIO_new_mem_buf(id->data + 5, (int) (id->len - 5));
        if (bio == NULL) {
            *err = (char *) "BIO_new_mem_buf() failed";
        }

        return bio;
    }

    // Takes no length, and so depends on the zero that vln_ssl_cache_init_key() puts after a file
    // name.
    bio = BIO_new_file((char *) id->data, "r");
    if (bio == NULL) {
        *err = (char *) "BIO_new_file() failed";
    }

    return bio;
}


/* Whether a failed PEM read only met the end of the input; the error is
 * then taken off the queue. */
static vln_uint_t
vln_ssl_pem_end(void)
{
    unsigned long  n;

    // PEM readers return null both at the end of input and on a damaged object; only the newest
    // queued error tells the two apart.
    n = ERR_peek_last_error();

    if (ERR_GET_LIB(n) == ERR_LIB_PEM
        && ERR_GET_REASON(n) == PEM_R_NO_START_LINE)
    {
        // Without this, the expected end of input would stay queued and could be blamed on a
        // later, unrelated TLS call.
        ERR_clear_error();
        return 1;
    }

    return 0;
}


/* Reads certificates until the input ends; first: read the first one
 * with its trust settings, as a leaf or a CA must be there. */
static STACK_OF(X509) *
vln_ssl_read_x509_list(BIO *bio, char **err, vln_uint_t ca)
{
    X509            *x509;
    STACK_OF(X509)  *chain;

    chain = sk_X509_new_null();
    if (chain == NULL) {
        *err = (char *) "sk_X509_new_null() failed";
        return NULL;
    }

    for ( ;; ) {
        // For a chain of a leaf and two intermediates, the leaf is read with the AUX reader, the
        // next two with the plain one, and the fourth read finds no start line and ends the loop.
        // With ca set, the AUX reader is used throughout.
        if (ca || sk_X509_num(chain) == 0) {
            x509 = PEM_read_bio_X509_AUX(bio, NULL, NULL, NULL);

        } else {
            x509 = PEM_read_bio_X509(bio, NULL, NULL, NULL);
        }

        if (x509 == NULL) {
            // Input without a single certificate is an error, not an empty chain. A damaged later
            // certificate also discards those already read, so callers get a complete list or
            // null.
            if (sk_X509_num(chain) > 0 && vln_ssl_pem_end()) {
                return chain;
            }

            *err = (ca || sk_X509_num(chain) == 0)
                   ? (char *) "PEM_read_bio_X509_AUX() failed"
                   : (char *) "PEM_read_bio_X509() failed";
            vln_ssl_free_x509_stack(chain);
            return NULL;
        }

        // The stack owns the certificate only after a successful push, hence the separate
        // X509_free() on failure.
        if (sk_X509_push(chain, x509) == 0) {
            *err = (char *) "sk_X509_push() failed";
            X509_free(x509);
            vln_ssl_free_x509_stack(chain);
            return NULL;
        }
    }
}


// Shared by the certificate and CA kinds. The BIO is freed on success and failure alike, and a
// null chain passes through with *err already set by the reader.
static void *
vln_ssl_cache_x509_create(vln_ssl_cache_key_t *id, char **err,
    vln_uint_t ca)
{
    BIO             *bio;
    STACK_OF(X509)  *chain;

    bio = vln_ssl_cache_create_bio(id, err);
    if (bio == NULL) {
        return NULL;
    }

    chain = vln_ssl_read_x509_list(bio, err, ca);

    BIO_free(bio);

    return chain;
}


static void *
vln_ssl_cache_cert_create(vln_ssl_cache_key_t *id, char **err,
    vln_uint_t *nocache, void *data)
{
    (void) nocache;
    (void) data;

    return vln_ssl_cache_x509_create(id, err, 0);
}


static void *
vln_ssl_cache_ca_create(vln_ssl_cache_key_t *id, char **err,
    vln_uint_t *nocache, void *data)
{
    (void) nocache;
    (void) data;

    return vln_ssl_cache_x509_create(id, err, 1);
}


static void
vln_ssl_cache_cert_free(void *data)
{
    vln_ssl_free_x509_stack((STACK_OF(X509) *) data);
}


// Copies the stack but not the certificates: each one gains a reference instead. The caller may
// therefore reorder or shorten its stack and free it with its elements, while the cached stack
// stays intact.
static void *
vln_ssl_cache_cert_ref(char **err, void *data)
{
    int              i, n;
    STACK_OF(X509)  *chain;

    chain = sk_X509_dup((STACK_OF(X509) *) data);
    if (chain == NULL) {
        if (err) {
            *err = (char *) "sk_X509_dup() failed";
        }

        return NULL;
    }

    n = sk_X509_num(chain);

    for (i = 0; i < n; i++) {
        // sk_X509_dup() copies bare pointers, so without this the first stack freed would take the
        // certificates away from the other.
        X509_up_ref(sk_X509_value(chain, i));
    }

    return chain;
}


// Works like the certificate reader: at least one CRL is required, the end of input closes the
// list, and any other failure frees both the list and the BIO.
static void *
vln_ssl_cache_crl_create(vln_ssl_cache_key_t *id, char **err,
    vln_uint_t *nocache, void *data)
{
    BIO                 *bio;
    X509_CRL            *x509;
    STACK_OF(X509_CRL)  *chain;

    (void) nocache;
    (void) data;

    bio = vln_ssl_cache_create_bio(id, err);
    if (bio == NULL) {
        return NULL;
    }

    chain = sk_X509_CRL_new_null();
    if (chain == NULL) {
        *err = (char *) "sk_X509_CRL_new_null() failed";
        BIO_free(bio);
        return NULL;
    }

    for ( ;; ) {
        x509 = PEM_read_bio_X509_CRL(bio, NULL, NULL, NULL);

        if (x509 == NULL) {
            if (sk_X509_CRL_num(chain) > 0 && vln_ssl_pem_end()) {
                break;
            }

            *err = (char *) "PEM_read_bio_X509_CRL() failed";
            sk_X509_CRL_pop_free(chain, X509_CRL_free);
            BIO_free(bio);
            return NULL;
        }

        if (sk_X509_CRL_push(chain, x509) == 0) {
            *err = (char *) "sk_X509_CRL_push() failed";
            X509_CRL_free(x509);
            sk_X509_CRL_pop_free(chain, X509_CRL_free);
            BIO_free(bio);
            return NULL;
        }
    }

    BIO_free(bio);

    return chain;
}


static void
vln_ssl_cache_crl_free(void *data)
{
    sk_X509_CRL_pop_free((STACK_OF(X509_CRL) *) data, X509_CRL_free);
}


// As with certificates, the stack is new and the CRLs are shared, each with one more reference for
// the new stack to release.
static void *
vln_ssl_cache_crl_ref(char **err, void *data)
{
    int                  i, n;
    STACK_OF(X509_CRL)  *chain;

    chain = sk_X509_CRL_dup((STACK_OF(X509_CRL) *) data);
    if (chain == NULL) {
        if (err) {
            *err = (char *) "sk_X509_CRL_dup() failed";
        }

        return NULL;
    }

    n = sk_X509_CRL_num(chain);

    for (i = 0; i < n; i++) {
        X509_CRL_up_ref(sk_X509_CRL_value(chain, i));
    }

    return chain;
}


// Hands the current phrase to OpenSSL and returns its length; 0 means there is none. It serves
// both the PEM reader and, wrapped as a UI method, the store loader.
static int
vln_ssl_cache_pkey_password_callback(char *buf, int size, int rwflag,
    void *userdata)
{
    vln_ssl_pkey_password_t  *pp;

    pp = (vln_ssl_pkey_password_t *) userdata;

    if (rwflag) {
        vln_log_error(VLN_LOG_ALERT, vln_cycle->log, 0,
                      "vln_ssl_cache_pkey_password_callback() is called "
                      "for encryption");
        return 0;
    }

    // Recorded before the null check, so a key that wanted a phrase is noticed even when the list
    // is empty.
    pp->asked = 1;

    if (pp->pwd == NULL) {
        return 0;
    }

    // With a 1024-byte buffer, a phrase of 1500 bytes is cut to 1024, while one of 12 bytes lowers
    // size to 12. No zero is appended; the returned length delimits the phrase.
    if (pp->pwd->len > (size_t) size) {
        vln_log_error(VLN_LOG_ERR, vln_cycle->log, 0,
                      "password is truncated to %d bytes", size);

    } else {
        size = (int) pp->pwd->len;
    }

    vln_memcpy(buf, pp->pwd->data, size);

    return size;
}


// Splits "engine:foo:bar:baz" at the first colon after the prefix: the engine id is "foo" and the
// key name "bar:baz". The colon is overwritten with a zero for the lookup and put back before any
// return, so id->data must be writable and ends up unchanged.
static EVP_PKEY *
vln_ssl_load_engine_key(vln_ssl_cache_key_t *id, char **err)
{
    u_char    *p, *last;
    ENGINE    *engine;
    EVP_PKEY  *pkey;

    p = id->data + sizeof("engine:") - 1;
    last = (u_char *) vln_strchr(p, ':');

    if (last == NULL) {
        *err = (char *) "invalid syntax";
        return NULL;
    }

    *last = '\0';

    engine = ENGINE_by_id((char *) p);

    *last++ = ':';

    if (engine == NULL) {
        *err = (char *) "ENGINE_by_id() failed";
        return NULL;
    }

    pkey = ENGINE_load_private_key(engine, (char *) last, NULL, NULL);

    if (pkey == NULL) {
        *err = (char *) "ENGINE_load_private_key() failed";
        ENGINE_free(engine);
        return NULL;
    }

    // Drops only the reference from ENGINE_by_id(); the key returned to the caller is a separate
    // object.
    ENGINE_free(engine);

    return pkey;
}


// Opens the URI after "store:" and returns the first private key in it, skipping certificates and
// other entries. Only the phrase pp points at is offered; unlike the PEM path, there is no retry
// with the rest of the list.
static EVP_PKEY *
vln_ssl_load_store_key(vln_ssl_cache_key_t *id, char **err,
    vln_ssl_pkey_password_t *pp, vln_uint_t with_passwords)
{
    EVP_PKEY         *pkey;
    UI_METHOD        *method;
    OSSL_STORE_CTX   *store;
    OSSL_STORE_INFO  *info;

    method = NULL;

    if (with_passwords) {
        method = UI_UTIL_wrap_read_pem_callback(
                                   vln_ssl_cache_pkey_password_callback, 0);
    }

    store = OSSL_STORE_open((char *) id->data + sizeof("store:") - 1,
                            method, pp, NULL, NULL);

    if (store == NULL) {
        *err = (char *) "OSSL_STORE_open() failed";
        UI_destroy_method(method);
        return NULL;
    }

    pkey = NULL;

    while (pkey == NULL && !OSSL_STORE_eof(store)) {
        // A null entry does not end the search; only the store's end-of-data state does.
        info = OSSL_STORE_load(store);

        if (info == NULL) {
            continue;
        }

        if (OSSL_STORE_INFO_get_type(info) == OSSL_STORE_INFO_PKEY) {
            // get1 takes a reference of its own, so the key survives freeing info just below.
            pkey = OSSL_STORE_INFO_get1_PKEY(info);
        }

        OSSL_STORE_INFO_free(info);
    }

    OSSL_STORE_close(store);
    UI_destroy_method(method);

    if (pkey == NULL) {
        *err = (char *) "OSSL_STORE_load() failed";
    }

    return pkey;
}


static void *
vln_ssl_cache_pkey_create(vln_ssl_cache_key_t *id, char **err,
    vln_uint_t *nocache, void *data)
{
    BIO                      *bio;
    EVP_PKEY                 *pkey;
    vln_uint_t                tries;
    vln_array_t              *passwords;
    vln_ssl_pkey_password_t   pp;

    passwords = (vln_array_t *) data;

    // A list that exists but is empty leaves pwd null. The callback is still installed then, and
    // it refuses instead of letting OpenSSL prompt on the terminal.
    pp.pwd = (passwords && passwords->nelts)
             ? (vln_str_t *) passwords->elts : NULL;
    pp.asked = 0;

    if (id->type == VLN_SSL_CACHE_ENGINE) {
        // Engines get no phrases, and *nocache is not written on this path, so the caller has to
        // initialise it.
        return vln_ssl_load_engine_key(id, err);
    }

    if (id->type == VLN_SSL_CACHE_STORE) {
        pkey = vln_ssl_load_store_key(id, err, &pp, passwords != NULL);
        *nocache = pp.asked;
        return pkey;
    }

    bio = vln_ssl_cache_create_bio(id, err);
    if (bio == NULL) {
        return NULL;
    }

    // With three phrases, tries goes 3, 2, 1, 0 and pwd stops at the third element. Lists of zero
    // or one phrase get a single read, so pwd is never moved past the array.
    tries = (passwords && passwords->nelts > 1) ? passwords->nelts : 1;

    for ( ;; ) {
        pkey = PEM_read_bio_PrivateKey(bio, NULL,
                                       passwords
                                       ? vln_ssl_cache_pkey_password_callback
                                       : NULL,
                                       passwords ? &pp : NULL);

        if (pkey != NULL || --tries == 0) {
            break;
        }

        /* the next pass phrase, from the start of the input */
        ERR_clear_error();
        (void) BIO_reset(bio);
        // asked is deliberately not reset here: one request during any attempt marks the key.
        pp.pwd++;
    }

    BIO_free(bio);

    if (pkey == NULL) {
        *err = (char *) "PEM_read_bio_PrivateKey() failed";
        return NULL;
    }

    *nocache = pp.asked;

    return pkey;
}


static void
vln_ssl_cache_pkey_free(void *data)
{
    EVP_PKEY_free((EVP_PKEY *) data);
}


// Returns the same key object with one more reference, not a copy; each holder releases its own
// through the free operation.
static void *
vln_ssl_cache_pkey_ref(char **err, void *data)
{
    EVP_PKEY  *pkey;

    (void) err;

    pkey = (EVP_PKEY *) data;
    EVP_PKEY_up_ref(pkey);

    return pkey;
}
