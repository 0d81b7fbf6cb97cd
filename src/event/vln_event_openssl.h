/*
 * The TLS layer over OpenSSL: contexts and their setters, connections,
 * session caching and tickets, connection variables and the object
 * cache of certificates and keys.
 */
#ifndef VLN_EVENT_OPENSSL_H
#define VLN_EVENT_OPENSSL_H

#include "vln_core.h"

#include <openssl/bio.h>
#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>


/* A TLS context, embedded in its owner's configuration. */
struct vln_ssl_s {
    SSL_CTX                    *ctx;
    vln_log_t                  *log;       /* configuration-time failures */
    size_t                      buffer_size;

    /* leaf certificates in load order, one reference each */
    vln_array_t                *certs;

    vln_rbtree_t                staple_rbtree;
    vln_rbtree_node_t           staple_sentinel;
};


/* The TLS state of one connection. */
struct vln_ssl_connection_s {
    SSL                        *connection;
    SSL_CTX                    *session_ctx;

    vln_int_t                   last;

    vln_buf_t                  *buf;
    size_t                      buffer_size;

    vln_connection_handler_pt   handler;

    SSL_SESSION                *session;
    vln_connection_handler_pt   save_session;

    vln_event_handler_pt        saved_read_handler;
    vln_event_handler_pt        saved_write_handler;

    void                       *ocsp;

    u_char                      early_buf;

    unsigned                    handshaked:1;
    unsigned                    handshake_rejected:1;
    unsigned                    buffer:1;
    unsigned                    sendfile:1;
    unsigned                    no_wait_shutdown:1;
    unsigned                    no_send_shutdown:1;
    unsigned                    shutdown_without_free:1;
    unsigned                    handshake_buffer_set:1;
    unsigned                    session_timeout_set:1;
    unsigned                    try_early_data:1;
    unsigned                    in_early:1;
    unsigned                    in_ocsp:1;
    unsigned                    early_preread:1;
    unsigned                    write_blocked:1;
    unsigned                    sni_accepted:1;
};


/* Protocol bits of vln_ssl_create. */
#define VLN_SSL_SSLv2              0x0002
#define VLN_SSL_SSLv3              0x0004
#define VLN_SSL_TLSv1              0x0008
#define VLN_SSL_TLSv1_1            0x0010
#define VLN_SSL_TLSv1_2            0x0020
#define VLN_SSL_TLSv1_3            0x0040

/* Flags of vln_ssl_create_connection. */
#define VLN_SSL_BUFFER             1
#define VLN_SSL_CLIENT             2

/* The connection's buffered bit of the TLS send buffer. */
#define VLN_SSL_BUFFERED           0x01

/* The built-in cache setting of vln_ssl_session_cache. */
#define VLN_SSL_NO_SCACHE          -2
#define VLN_SSL_NONE_SCACHE        -3
#define VLN_SSL_NO_BUILTIN_SCACHE  -4
#define VLN_SSL_DFLT_BUILTIN_SCACHE -5

/* A session's DER encoding larger than this is never cached. */
#define VLN_SSL_MAX_SESSION_SIZE   8192

/* Object cache kinds (the index of a fetch) and the invalidate flag. */
#define VLN_SSL_CACHE_CERT         0
#define VLN_SSL_CACHE_PKEY         1
#define VLN_SSL_CACHE_CRL          2
#define VLN_SSL_CACHE_CA           3
#define VLN_SSL_CACHE_INVALIDATE   0x80000000

/* Name forms of the object cache. */
#define VLN_SSL_CACHE_PATH         0
#define VLN_SSL_CACHE_DATA         1
#define VLN_SSL_CACHE_ENGINE       2
#define VLN_SSL_CACHE_STORE        3


/* The ClientHello hook an owner hands to
 * vln_ssl_set_client_hello_callback; it lives as long as the context.
 * Results: 0 accept, 2 fatal alert (stored in *al), 3 ignore. */
typedef struct {
    int (*hook)(SSL *ssl, int *al, vln_str_t *name);
} vln_ssl_client_hello_arg_t;


/* One session ticket key. */
typedef struct {
    u_char                      name[16];
    u_char                      hmac_key[32];
    u_char                      aes_key[32];
    vln_time_sec_t              expire;
    unsigned                    size:8;
    unsigned                    shared:1;
} vln_ssl_ticket_key_t;

/* One session of a shared cache. */
typedef struct {
    vln_rbtree_node_t           node;
    size_t                      len;
    vln_queue_t                 queue;
    vln_time_sec_t              expire;
    u_char                      id[32];
    u_char                     *session;
} vln_ssl_cached_session_t;

/* The root record of a session cache zone. */
typedef struct {
    vln_rbtree_t                session_rbtree;
    vln_rbtree_node_t           sentinel;
    vln_queue_t                 expire_queue;
    vln_ssl_ticket_key_t        ticket_keys[3];
    vln_time_sec_t              fail_time;
} vln_ssl_session_cache_t;


/* A parsed object-cache name. */
typedef struct {
    unsigned                    type:2;
    unsigned                    len:30;
    u_char                     *data;
} vln_ssl_cache_key_t;

/* An object cache: the cycle's, or a run-time one of an owner. */
typedef struct {
    vln_rbtree_t                rbtree;
    vln_rbtree_node_t           sentinel;
    vln_queue_t                 expire_queue;
    vln_flag_t                  inheritable;
    vln_uint_t                  current;
    vln_uint_t                  max;
    vln_time_sec_t              valid;
    vln_time_sec_t              inactive;
} vln_ssl_cache_t;

/* The configuration of vln_openssl_module. */
typedef struct {
    vln_uint_t                  engine;
} vln_openssl_conf_t;


/* The library's extra-data indexes, obtained by vln_ssl_init. */
extern int  vln_ssl_connection_index;
extern int  vln_ssl_server_conf_index;
extern int  vln_ssl_session_cache_index;
extern int  vln_ssl_ticket_keys_index;
extern int  vln_ssl_ocsp_index;
extern int  vln_ssl_index;
extern int  vln_ssl_certificate_name_index;
extern int  vln_ssl_certificate_comp_index;
extern int  vln_ssl_client_hello_arg_index;

/* The distinguished empty pass-phrase list: encrypted keys fail. */
extern vln_array_t  vln_ssl_empty_passwords;

/* Holds a session's DER encoding while it is encoded or decoded. */
extern u_char  vln_ssl_session_buffer[VLN_SSL_MAX_SESSION_SIZE];

extern vln_module_t  vln_openssl_module;
extern vln_module_t  vln_openssl_cache_module;


/* --- start-up, errors ---------------------------------------------------- */

/*
 * Starts the library once per process, before the first cycle: reads the
 * library's own configuration file (section "velno") only when
 * OPENSSL_CONF is set, and obtains the nine extra-data indexes.  A worker
 * also turns off the library's console prompts here, before it reads
 * any key.  VLN_OK, or VLN_ERROR after an alert on log.
 */
vln_int_t vln_ssl_init(vln_log_t *log);

/*
 * Logs the formatted message followed by " (SSL: ...)" with every error
 * the library queued (the queue is emptied), the whole cut at 1024
 * bytes.  Use the checked front end vln_ssl_error.
 */
void vln_ssl_error_raw(vln_uint_t level, vln_log_t *log, vln_err_t err,
    const char *fmt, ...);

template <typename... A>
inline void
vln_ssl_error(vln_uint_t level, vln_log_t *log, vln_err_t err,
    vln_fmt<A...> fmt, A... args)
{
    vln_ssl_error_raw(level, log, err, fmt.fmt, args...);
}

/*
 * The text vln_ssl_error logs, written into buf (size bytes, at least
 * 1024 are used): the message already formatted in msg, then the
 * library's queue.  Returns one past the last byte.
 */
u_char *vln_ssl_error_text(u_char *buf, u_char *msg, size_t len);

/* Empties the library's error queue, first logging it at alert as
 * "ignoring stale global SSL error" when it was not empty. */
void vln_ssl_clear_error(vln_log_t *log);

/*
 * How a key name is shown in logs: the name itself, or for inline
 * "data:" keys "data:" and the first 8 hex digits of its SHA-1, so that
 * no key material reaches a log.  The text is NUL-terminated and lives in
 * buf (at least 24 bytes) or in the name.
 */
char *vln_ssl_key_log_name(u_char *name, size_t len, u_char *buf);


/* --- contexts (configuration time) --------------------------------------- */

/* Creates and configures the library context of ssl for the protocol
 * bits; data is the owner's configuration.  VLN_OK / VLN_ERROR. */
vln_int_t vln_ssl_create(vln_ssl_t *ssl, vln_uint_t protocols, void *data);

/* Pool cleanup the owners register right after creation: drops the
 * certificates (and their compressed forms) and frees the context. */
void vln_ssl_cleanup_ctx(void *data);

/* vln_ssl_certificate for each pair of the parallel arrays of
 * vln_str_t; stops at the first failure. */
vln_int_t vln_ssl_certificates(vln_conf_t *cf, vln_ssl_t *ssl,
    vln_array_t *certs, vln_array_t *keys, vln_array_t *passwords);

/* Loads one chain and its key into the context through the cycle's
 * object cache, reading both again once when they do not match. */
vln_int_t vln_ssl_certificate(vln_conf_t *cf, vln_ssl_t *ssl,
    vln_str_t *cert, vln_str_t *key, vln_array_t *passwords);

/* The run-time twin for names built per connection: loads into c's TLS
 * object through cache (null: no caching); failures are logged at error
 * on c's log. */
vln_int_t vln_ssl_connection_certificate(vln_connection_t *c,
    vln_pool_t *pool, vln_str_t *cert, vln_str_t *key,
    vln_ssl_cache_t *cache, vln_array_t *passwords);

vln_int_t vln_ssl_certificate_compression(vln_conf_t *cf, vln_ssl_t *ssl,
    vln_uint_t enable);
vln_int_t vln_ssl_ciphers(vln_conf_t *cf, vln_ssl_t *ssl, vln_str_t *ciphers,
    vln_uint_t prefer_server_ciphers);
vln_int_t vln_ssl_client_certificate(vln_conf_t *cf, vln_ssl_t *ssl,
    vln_str_t *cert, vln_int_t depth);
vln_int_t vln_ssl_trusted_certificate(vln_conf_t *cf, vln_ssl_t *ssl,
    vln_str_t *cert, vln_int_t depth);
vln_int_t vln_ssl_crl(vln_conf_t *cf, vln_ssl_t *ssl, vln_str_t *crl);
vln_int_t vln_ssl_dhparam(vln_conf_t *cf, vln_ssl_t *ssl, vln_str_t *file);
vln_int_t vln_ssl_ecdh_curve(vln_conf_t *cf, vln_ssl_t *ssl, vln_str_t *name);
vln_int_t vln_ssl_conf_commands(vln_conf_t *cf, vln_ssl_t *ssl,
    vln_array_t *commands);
vln_int_t vln_ssl_set_client_hello_callback(vln_ssl_t *ssl,
    vln_ssl_client_hello_arg_t *arg);
vln_int_t vln_ssl_early_data(vln_conf_t *cf, vln_ssl_t *ssl,
    vln_uint_t enable);
vln_int_t vln_ssl_client_session_cache(vln_conf_t *cf, vln_ssl_t *ssl,
    vln_uint_t enable);
vln_int_t vln_ssl_ech_files(vln_conf_t *cf, vln_ssl_t *ssl,
    vln_array_t *files);

/*
 * The pass phrases of file, one a line (CR LF or LF; empty lines
 * skipped; none at all gives one empty pass phrase), in the parser's
 * temporary pool, zeroed when that pool goes.  Null after an emerg
 * message.
 */
vln_array_t *vln_ssl_read_password_file(vln_conf_t *cf, vln_str_t *file);

/* A copy of passwords in the configuration pool, zeroed with it; the
 * empty list for null; null when memory is refused. */
vln_array_t *vln_ssl_preserve_passwords(vln_conf_t *cf,
    vln_array_t *passwords);

/*
 * Checks the server name of a ClientHello's extension (ext, len bytes):
 * exactly one host name of at most 255 bytes without a NUL.  0 with
 * *name set, or the alert to send: 50 (decode error) or 112
 * (unrecognised name).
 */
int vln_ssl_parse_server_name(const u_char *ext, size_t len,
    vln_str_t *name);

/* A TLS server name is checked as a Host header is
 * (vln_http_validate_host): one check for every layer. */
#include "vln_http_host.h"


/* --- object cache --------------------------------------------------------- */

void *vln_ssl_cache_fetch(vln_conf_t *cf, vln_uint_t index, char **err,
    vln_str_t *path, void *data);
void *vln_ssl_cache_connection_fetch(vln_ssl_cache_t *cache,
    vln_pool_t *pool, vln_uint_t index, char **err, vln_str_t *path,
    void *data);
vln_ssl_cache_t *vln_ssl_cache_init(vln_pool_t *pool, vln_uint_t max,
    vln_time_sec_t valid, vln_time_sec_t inactive);


/* --- connections ---------------------------------------------------------- */

vln_int_t vln_ssl_create_connection(vln_ssl_t *ssl, vln_connection_t *c,
    vln_uint_t flags);
vln_int_t vln_ssl_set_session(vln_connection_t *c, SSL_SESSION *session);
SSL_SESSION *vln_ssl_get_session(vln_connection_t *c);
SSL_SESSION *vln_ssl_get0_session(vln_connection_t *c);
vln_int_t vln_ssl_handshake(vln_connection_t *c);
ssize_t vln_ssl_recv(vln_connection_t *c, u_char *buf, size_t size);
ssize_t vln_ssl_write(vln_connection_t *c, u_char *data, size_t size);
ssize_t vln_ssl_recv_chain(vln_connection_t *c, vln_chain_t *cl,
    vln_off_t limit);
vln_chain_t *vln_ssl_send_chain(vln_connection_t *c, vln_chain_t *in,
    vln_off_t limit);
void vln_ssl_free_buffer(vln_connection_t *c);
vln_int_t vln_ssl_shutdown(vln_connection_t *c);
void vln_ssl_connection_error(vln_connection_t *c, int sslerr, vln_err_t err,
    const char *text);
vln_int_t vln_ssl_check_host(vln_connection_t *c, vln_str_t *name);
void vln_ssl_handshake_log(vln_connection_t *c);

/*
 * The level at which a failure of c is logged: crit, or c's own level
 * (from log_error) for the system errors and library reasons a peer
 * causes.  sslerr is the library's error kind, err the system error of
 * a syscall kind, reason the reason of the last queued error.
 */
vln_uint_t vln_ssl_error_level(vln_connection_t *c, int sslerr, vln_err_t err,
    unsigned long reason);



/* --- OCSP: stapling and client-certificate validation -------------------- */

typedef struct vln_resolver_s  vln_resolver_t;

/*
 * Stapling for every certificate loaded into ssl so far: the response of
 * file (DER, the same for each certificate, never refreshed), or one
 * each worker fetches lazily from responder (empty: the certificate's
 * own), its signature checked against the trusted certificates when
 * verify is set.  A certificate without issuer or responder is skipped
 * with a warning.  VLN_OK, or VLN_ERROR after an emerg message.
 */
vln_int_t vln_ssl_stapling(vln_conf_t *cf, vln_ssl_t *ssl, vln_str_t *file,
    vln_str_t *responder, vln_uint_t verify);

/* The resolver stapling requests use; after vln_ssl_stapling.  VLN_OK. */
vln_int_t vln_ssl_stapling_resolver(vln_conf_t *cf, vln_ssl_t *ssl,
    vln_resolver_t *resolver, vln_msec_t resolver_timeout);

/*
 * Validation of client certificates after the handshake: depth 1 checks
 * every certificate of the chain but the root, depth 2 the leaf only;
 * responder (empty: each certificate's own) and the answer cache
 * shm_zone (null: none, else made with vln_ssl_ocsp_cache_init).
 * VLN_OK, or VLN_ERROR after an emerg message.
 */
vln_int_t vln_ssl_ocsp(vln_conf_t *cf, vln_ssl_t *ssl, vln_str_t *responder,
    vln_uint_t depth, vln_shm_zone_t *shm_zone);

/* The resolver of validation requests; after vln_ssl_ocsp.  VLN_OK. */
vln_int_t vln_ssl_ocsp_resolver(vln_conf_t *cf, vln_ssl_t *ssl,
    vln_resolver_t *resolver, vln_msec_t resolver_timeout);

/* Run by the handshake once it is complete: VLN_OK (nothing to wait
 * for, or already decided), VLN_AGAIN (the TLS record's handler runs
 * when the checks end) or VLN_ERROR. */
vln_int_t vln_ssl_ocsp_validate(vln_connection_t *c);

/* The verdict: VLN_OK when nothing was checked or all was good, else
 * VLN_DECLINED with *s "certificate status request failed",
 * "certificate revoked" or "certificate status unknown". */
vln_int_t vln_ssl_ocsp_get_status(vln_connection_t *c, const char **s);

/* Whether a verification result only says the issuer is unknown or not
 * trusted: errors a server verifying "optional_no_ca" lets pass. */
#define vln_ssl_verify_error_optional(n)                                      \
    ((n) == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT                            \
     || (n) == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN                           \
     || (n) == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY                   \
     || (n) == X509_V_ERR_CERT_UNTRUSTED                                      \
     || (n) == X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE)

/* Ends a request under way and drops the chain; run by the shutdown. */
void vln_ssl_ocsp_cleanup(vln_connection_t *c);

/* The init of an answer cache zone. */
vln_int_t vln_ssl_ocsp_cache_init(vln_shm_zone_t *shm_zone, void *data);


/* --- session cache and tickets -------------------------------------------- */

vln_int_t vln_ssl_session_cache(vln_ssl_t *ssl, vln_str_t *sess_ctx,
    vln_array_t *certificates, ssize_t builtin_session_cache,
    vln_shm_zone_t *shm_zone, time_t timeout);
vln_int_t vln_ssl_session_cache_init(vln_shm_zone_t *shm_zone, void *data);
vln_int_t vln_ssl_session_ticket_keys(vln_conf_t *cf, vln_ssl_t *ssl,
    vln_array_t *paths);
void vln_ssl_remove_cached_session(SSL_CTX *ssl, SSL_SESSION *sess);


/* --- variables ------------------------------------------------------------ */

typedef vln_int_t (*vln_ssl_variable_pt)(vln_connection_t *c,
    vln_pool_t *pool, vln_str_t *s);

vln_int_t vln_ssl_get_protocol(vln_connection_t *c, vln_pool_t *pool,
    vln_str_t *s);
vln_int_t vln_ssl_get_cipher_name(vln_connection_t *c, vln_pool_t *pool,
    vln_str_t *s);
vln_int_t vln_ssl_get_ciphers(vln_connection_t *c, vln_pool_t *pool,
    vln_str_t *s);
vln_int_t vln_ssl_get_curve(vln_connection_t *c, vln_pool_t *pool,
    vln_str_t *s);
vln_int_t vln_ssl_get_curves(vln_connection_t *c, vln_pool_t *pool,
    vln_str_t *s);
vln_int_t vln_ssl_get_sigalg(vln_connection_t *c, vln_pool_t *pool,
    vln_str_t *s);
vln_int_t vln_ssl_get_sigalgs(vln_connection_t *c, vln_pool_t *pool,
    vln_str_t *s);
vln_int_t vln_ssl_get_session_id(vln_connection_t *c, vln_pool_t *pool,
    vln_str_t *s);
vln_int_t vln_ssl_get_session_reused(vln_connection_t *c, vln_pool_t *pool,
    vln_str_t *s);
vln_int_t vln_ssl_get_early_data(vln_connection_t *c, vln_pool_t *pool,
    vln_str_t *s);
vln_int_t vln_ssl_get_server_name(vln_connection_t *c, vln_pool_t *pool,
    vln_str_t *s);
vln_int_t vln_ssl_get_alpn_protocol(vln_connection_t *c, vln_pool_t *pool,
    vln_str_t *s);
vln_int_t vln_ssl_get_ech_status(vln_connection_t *c, vln_pool_t *pool,
    vln_str_t *s);
vln_int_t vln_ssl_get_ech_outer_server_name(vln_connection_t *c,
    vln_pool_t *pool, vln_str_t *s);
vln_int_t vln_ssl_get_certificate(vln_connection_t *c, vln_pool_t *pool,
    vln_str_t *s);
vln_int_t vln_ssl_get_raw_certificate(vln_connection_t *c, vln_pool_t *pool,
    vln_str_t *s);
vln_int_t vln_ssl_get_escaped_certificate(vln_connection_t *c,
    vln_pool_t *pool, vln_str_t *s);
vln_int_t vln_ssl_get_subject_dn(vln_connection_t *c, vln_pool_t *pool,
    vln_str_t *s);
vln_int_t vln_ssl_get_issuer_dn(vln_connection_t *c, vln_pool_t *pool,
    vln_str_t *s);
vln_int_t vln_ssl_get_subject_dn_legacy(vln_connection_t *c,
    vln_pool_t *pool, vln_str_t *s);
vln_int_t vln_ssl_get_issuer_dn_legacy(vln_connection_t *c,
    vln_pool_t *pool, vln_str_t *s);
vln_int_t vln_ssl_get_serial_number(vln_connection_t *c, vln_pool_t *pool,
    vln_str_t *s);
vln_int_t vln_ssl_get_fingerprint(vln_connection_t *c, vln_pool_t *pool,
    vln_str_t *s);
vln_int_t vln_ssl_get_client_verify(vln_connection_t *c, vln_pool_t *pool,
    vln_str_t *s);
vln_int_t vln_ssl_get_client_v_start(vln_connection_t *c, vln_pool_t *pool,
    vln_str_t *s);
vln_int_t vln_ssl_get_client_v_end(vln_connection_t *c, vln_pool_t *pool,
    vln_str_t *s);
vln_int_t vln_ssl_get_client_v_remain(vln_connection_t *c, vln_pool_t *pool,
    vln_str_t *s);
vln_int_t vln_ssl_get_client_sigalg(vln_connection_t *c, vln_pool_t *pool,
    vln_str_t *s);

/* Days from now until the end of validity printed as the library prints
 * times ("Mon DD HH:MM:SS YYYY GMT"): "0" below one day.  Empty when the
 * text does not parse. */
vln_int_t vln_ssl_v_remain_text(u_char *end, size_t len, vln_pool_t *pool,
    vln_str_t *s);

#endif /* VLN_EVENT_OPENSSL_H */
