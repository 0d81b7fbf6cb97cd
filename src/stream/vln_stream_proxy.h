/*
 * The stream proxy: its server configuration and the steps of a proxied
 * session (choosing and connecting an upstream, the PROXY header and TLS
 * towards it, the relay, the end).
 */
#ifndef VLN_STREAM_PROXY_H
#define VLN_STREAM_PROXY_H

#include "vln_stream.h"


typedef struct {
    vln_addr_t                      *addr;
    vln_stream_complex_value_t      *value;
} vln_stream_upstream_local_t;


typedef struct {
    vln_msec_t                       connect_timeout;
    vln_msec_t                       timeout;
    vln_msec_t                       next_upstream_timeout;
    size_t                           buffer_size;
    vln_stream_complex_value_t      *upload_rate;
    vln_stream_complex_value_t      *download_rate;
    vln_uint_t                       requests;
    vln_uint_t                       responses;
    vln_uint_t                       next_upstream_tries;
    vln_flag_t                       next_upstream;
    vln_flag_t                       proxy_protocol;
    vln_flag_t                       half_close;
    vln_stream_upstream_local_t     *local;
    vln_flag_t                       socket_keepalive;

    vln_flag_t                       ssl_enable;
    vln_flag_t                       ssl_session_reuse;
    vln_uint_t                       ssl_protocols;
    vln_str_t                        ssl_ciphers;
    vln_stream_complex_value_t      *ssl_name;
    vln_flag_t                       ssl_server_name;
    vln_array_t                     *ssl_alpn;  /* of complex values */
    vln_flag_t                       ssl_verify;
    vln_uint_t                       ssl_verify_depth;
    vln_str_t                        ssl_trusted_certificate;
    vln_str_t                        ssl_crl;
    vln_stream_complex_value_t      *ssl_certificate;
    vln_stream_complex_value_t      *ssl_certificate_key;
    vln_ssl_cache_t                 *ssl_certificate_cache;
    vln_array_t                     *ssl_passwords;
    vln_array_t                     *ssl_conf_commands;

    vln_ssl_t                       *ssl;

    vln_stream_upstream_srv_conf_t  *upstream;
    vln_stream_complex_value_t      *upstream_value;
} vln_stream_proxy_srv_conf_t;


extern vln_module_t  vln_stream_proxy_module;


/* The content handler of a server with `proxy_pass`. */
void vln_stream_proxy_handler(vln_stream_session_t *s);

/* Relays one direction (from_upstream 1: upstream to client). */
void vln_stream_proxy_process(vln_stream_session_t *s,
    vln_uint_t from_upstream, vln_uint_t do_write);

/* The event handlers of the two connections while relaying. */
void vln_stream_proxy_downstream_handler(vln_event_t *ev);
void vln_stream_proxy_upstream_handler(vln_event_t *ev);

/* Ends the proxied session: the attempt's state, the peer, the
 * upstream connection, then the session with status. */
void vln_stream_proxy_finalize(vln_stream_session_t *s, vln_uint_t status);

/* The attempt failed: the next peer if one is allowed, else 502. */
void vln_stream_proxy_next_upstream(vln_stream_session_t *s);

/* The upstream connection's handler while connecting (and while a
 * PROXY header waits to go before TLS). */
void vln_stream_proxy_connect_handler(vln_event_t *ev);

/* Continues with the upstream connection established (plain, or after
 * the TLS handshake). */
void vln_stream_proxy_init_upstream(vln_stream_session_t *s);

/* The TLS steps towards the upstream; the handshake's end goes on with
 * vln_stream_proxy_init_upstream or the next upstream. */
void vln_stream_proxy_ssl_init_connection(vln_stream_session_t *s);

/* Builds the TLS context of a server at merge time.  VLN_CONF_OK or an
 * error after an emerg message. */
char *vln_stream_proxy_merge_ssl(vln_conf_t *cf,
    vln_stream_proxy_srv_conf_t *conf, vln_stream_proxy_srv_conf_t *prev);

/*
 * The rate arithmetic of one read: the bytes a direction may read now
 * with rate bytes per second, elapsed whole seconds since the start and
 * received bytes so far.  Positive: that many may be read; zero or
 * negative: the direction is over its budget, and *delay is the wait in
 * milliseconds.  Saturates instead of overflowing for any rate.
 */
int64_t vln_stream_proxy_rate_limit(uint64_t rate, int64_t elapsed,
    int64_t received, vln_msec_t *delay);

/* The delay after a read of n bytes at rate, 0 when none is due. */
vln_msec_t vln_stream_proxy_rate_delay(uint64_t rate, uint64_t n);

/*
 * The end check of the relay: 1 when the session ends.  c_eof, u_eof:
 * each side's reading has ended; c_buffered, u_buffered: output is
 * still held for that side's connection.
 */
vln_uint_t vln_stream_proxy_session_done(vln_uint_t c_eof, vln_uint_t u_eof,
    vln_uint_t c_buffered, vln_uint_t u_buffered, vln_uint_t half_close);

#endif /* VLN_STREAM_PROXY_H */
