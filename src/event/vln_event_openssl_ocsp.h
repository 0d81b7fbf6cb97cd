/*
 * The OCSP client that stapling and client-certificate validation
 * share: one asynchronous HTTP/1.0 GET to a responder, its parse and the
 * verification of the answer.  Only the TLS layer's files include this.
 */
#ifndef VLN_EVENT_OPENSSL_OCSP_H
#define VLN_EVENT_OPENSSL_OCSP_H

#include "vln_event_openssl_internal.h"
#include "vln_event_connect.h"
#include "vln_resolver.h"

#include <openssl/ocsp.h>

/* The responder's answer may not be larger than this. */
#define VLN_SSL_OCSP_BUFFER_SIZE   16384

/* Cache keys: issuer name hash, issuer key hash, serial padded to 20
 * bytes, and one byte of the serial's length so that serials differing
 * only in trailing zero bytes never share an entry. */
#define VLN_SSL_OCSP_SERIAL_MAX    20
#define VLN_SSL_OCSP_KEY_LEN       (SHA_DIGEST_LENGTH * 2                   \
                                    + VLN_SSL_OCSP_SERIAL_MAX + 1)

typedef struct vln_ssl_ocsp_ctx_s  vln_ssl_ocsp_ctx_t;

typedef void (*vln_ssl_ocsp_handler_pt)(vln_ssl_ocsp_ctx_t *ctx);
typedef vln_int_t (*vln_ssl_ocsp_process_pt)(vln_ssl_ocsp_ctx_t *ctx);

/* One request; lives in its own pool from start to done. */
struct vln_ssl_ocsp_ctx_s {
    SSL_CTX                    *ssl_ctx;
    X509                       *cert;
    X509                       *issuer;
    STACK_OF(X509)             *chain;

    int                         status;
    vln_time_sec_t              valid;

    const char                 *name;

    vln_uint_t                  naddrs;
    vln_uint_t                  naddr;

    vln_addr_t                 *addrs;
    vln_str_t                   host;
    vln_str_t                   uri;
    in_port_t                   port;

    vln_resolver_t             *resolver;
    vln_msec_t                  resolver_timeout;
    vln_resolver_ctx_t         *resolver_ctx;

    vln_msec_t                  timeout;

    vln_ssl_ocsp_handler_pt     handler;
    void                       *data;

    vln_str_t                   key;
    vln_buf_t                  *request;
    vln_buf_t                  *response;
    vln_peer_connection_t       peer;

    vln_shm_zone_t             *shm_zone;

    vln_ssl_ocsp_process_pt     process;
    vln_uint_t                  state;

    vln_uint_t                  code;
    vln_uint_t                  count;
    vln_uint_t                  flags;
    vln_uint_t                  done;

    u_char                     *header_name_start;
    u_char                     *header_name_end;
    u_char                     *header_start;
    u_char                     *header_end;

    vln_pool_t                 *pool;
    vln_log_t                  *log;
};


/* A context's validation configuration for client certificates. */
typedef struct {
    vln_addr_t                 *addrs;
    vln_uint_t                  naddrs;
    vln_str_t                   host;     /* empty: each certificate's own */
    vln_str_t                   uri;
    in_port_t                   port;

    vln_uint_t                  depth;    /* 1: all but the root; 2: leaf */
    vln_shm_zone_t             *shm_zone;

    vln_resolver_t             *resolver;
    vln_msec_t                  resolver_timeout;
} vln_ssl_ocsp_conf_t;


/* A request context with its own 2048-byte pool and a copy of log whose
 * context names the responder, peer and certificate; null on failure. */
vln_ssl_ocsp_ctx_t *vln_ssl_ocsp_start(vln_log_t *log);

/* Builds the request and resolves, connects and sends it; the handler
 * runs exactly once, possibly before this returns. */
void vln_ssl_ocsp_request(vln_ssl_ocsp_ctx_t *ctx);

/* Releases the resolution, the connection and the pool. */
void vln_ssl_ocsp_done(vln_ssl_ocsp_ctx_t *ctx);

/* Checks the answer in ctx->response: code 200, a successful response
 * signed as ctx->flags ask, this certificate's status within 300 s of
 * skew.  Sets status and valid; VLN_OK, or VLN_ERROR after a message. */
vln_int_t vln_ssl_ocsp_verify(vln_ssl_ocsp_ctx_t *ctx);

/* The status line parse, then headers and body; VLN_AGAIN for more
 * input, VLN_ERROR after a message, VLN_DONE when the handler ran.
 * Exposed for the parser's tests. */
vln_int_t vln_ssl_ocsp_process_status_line(vln_ssl_ocsp_ctx_t *ctx);

/* The request text into ctx->request; VLN_OK or VLN_ERROR. */
vln_int_t vln_ssl_ocsp_create_request(vln_ssl_ocsp_ctx_t *ctx);

/* The text of an OCSP certificate status. */
const char *vln_ssl_ocsp_status_text(int status);

/*
 * An OCSP responder URL: at least "http://" (any case) and something
 * more, parsed with port 80 and a path allowed, the host resolved now
 * when resolve is set.  VLN_OK; VLN_DECLINED for a bad prefix;
 * VLN_ERROR with u->err for a parse error (null: memory refused).
 */
vln_int_t vln_ssl_ocsp_parse_url(vln_pool_t *pool, vln_str_t *url,
    vln_uint_t resolve, vln_url_t *u);

/* The first OCSP URL in cert's Authority Information Access, copied
 * into pool; VLN_OK, VLN_DECLINED when there is none, VLN_ERROR. */
vln_int_t vln_ssl_ocsp_cert_url(vln_pool_t *pool, X509 *cert,
    vln_str_t *url);

/* When a staple received at now with nextUpdate valid is fetched
 * again: between 5 minutes and 1 hour from now, 5 minutes before
 * valid where that falls inside. */
vln_time_sec_t vln_ssl_stapling_refresh(vln_time_sec_t valid,
    vln_time_sec_t now);

/* The cache key of cert (issued by issuer) into key
 * (VLN_SSL_OCSP_KEY_LEN bytes); VLN_ERROR for a serial over 20 bytes. */
vln_int_t vln_ssl_ocsp_cache_key(X509 *cert, X509 *issuer, u_char *key);

/* The cached answer for ctx's certificate (ctx->key is set on the way):
 * VLN_OK with ctx->status, VLN_DECLINED when there is none that is
 * still valid, VLN_ERROR when the certificate cannot be keyed. */
vln_int_t vln_ssl_ocsp_cache_lookup(vln_ssl_ocsp_ctx_t *ctx);

/* Keeps ctx's verified answer in its zone (none: nothing to do);
 * VLN_OK, or VLN_ERROR after an alert when the zone has no room. */
vln_int_t vln_ssl_ocsp_cache_store(vln_ssl_ocsp_ctx_t *ctx);

#endif /* VLN_EVENT_OPENSSL_OCSP_H */
