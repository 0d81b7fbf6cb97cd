/*
 * Reading a TLS ClientHello out of a stream session's first bytes without
 * terminating TLS: the requested server name, the offered ALPN names and
 * the protocol version.  The parser knows nothing of sessions: it works
 * on the preread buffer it is given and keeps its place between calls,
 * so a hello arriving byte by byte is read exactly as one arriving whole.
 */
#ifndef VLN_STREAM_SSL_PREREAD_PARSE_H
#define VLN_STREAM_SSL_PREREAD_PARSE_H

#include "vln_core.h"

typedef struct {
    size_t        left;       /* of the current handshake message */
    size_t        size;       /* still to consume of the current field */
    size_t        ext;        /* left in the current SNI or ALPN list */
    size_t        ext_body;   /* left of the current extension past the
                                 fields chosen so far */
    u_char       *pos;        /* where the next record starts */
    u_char       *end;        /* the end of the buffer's room */
    u_char       *dst;        /* where the field goes; null: skipped */
    u_char        buf[4];     /* small fields: lengths, types */
    u_char        version[2];
    vln_str_t     host;       /* as received; data null while unknown */
    vln_str_t     alpn;       /* names joined by ","; data null likewise */
    vln_log_t    *log;
    vln_pool_t   *pool;
    vln_uint_t    state;
} vln_stream_ssl_preread_ctx_t;

/*
 * Sets ctx up for a preread buffer whose bytes start at start and whose
 * room ends at end; host and alpn are copied into pool, messages go to
 * log (debug, stream mask).
 */
void vln_stream_ssl_preread_init(vln_stream_ssl_preread_ctx_t *ctx,
    u_char *start, u_char *end, vln_pool_t *pool, vln_log_t *log);

/*
 * Reads what is new of the buffer up to last (the bytes received so far;
 * the buffer never moves between calls).  Only whole TLS records are
 * read; a partial one waits for the next call.  VLN_OK: the hello is read
 * (version, and host and alpn when offered); VLN_AGAIN: more bytes are
 * needed; VLN_DECLINED: not a TLS ClientHello, or a malformed one (the
 * values are then not to be used); VLN_ERROR: memory refused.
 *
 * A length that points past its enclosing field, or past what the
 * buffer's room could ever hold, declines before anything is allocated.
 */
vln_int_t vln_stream_ssl_preread_parse(vln_stream_ssl_preread_ctx_t *ctx,
    u_char *last);

/*
 * The protocol name of ctx's version: "SSLv2", "SSLv3", "TLSv1",
 * "TLSv1.1", "TLSv1.2", "TLSv1.3", or an empty string.
 */
void vln_stream_ssl_preread_protocol(vln_stream_ssl_preread_ctx_t *ctx,
    vln_str_t *name);

#endif /* VLN_STREAM_SSL_PREREAD_PARSE_H */
