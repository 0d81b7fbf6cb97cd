/*
 * The TLS settings of HTTP servers: the server-level record of
 * vln_http_ssl_module, the context each server builds from it, and the
 * callbacks installed on that context (server choice by the ClientHello's
 * name, ALPN).
 */
#ifndef VLN_HTTP_SSL_MODULE_H
#define VLN_HTTP_SSL_MODULE_H

#include "vln_http.h"
#include "vln_event_openssl.h"


/* ssl_verify_client */
#define VLN_HTTP_SSL_VERIFY_OFF           0
#define VLN_HTTP_SSL_VERIFY_ON            1
#define VLN_HTTP_SSL_VERIFY_OPTIONAL      2
#define VLN_HTTP_SSL_VERIFY_OPTIONAL_NOCA 3

/* ssl_ocsp */
#define VLN_HTTP_SSL_OCSP_OFF             0
#define VLN_HTTP_SSL_OCSP_ON              1
#define VLN_HTTP_SSL_OCSP_LEAF            2


typedef struct {
    vln_ssl_t              ssl;     /* ctx null: the server has no TLS */

    vln_flag_t             prefer_server_ciphers;
    vln_flag_t             certificate_compression;
    vln_flag_t             early_data;
    vln_flag_t             reject_handshake;

    vln_uint_t             protocols;      /* 0x01 marks a given mask */

    vln_uint_t             verify;
    vln_uint_t             verify_depth;

    size_t                 buffer_size;

    ssize_t                builtin_session_cache;

    vln_time_sec_t         session_timeout;

    vln_array_t           *certificates;      /* of vln_str_t */
    vln_array_t           *certificate_keys;

    /* names with variables, compiled once complex values exist */
    vln_array_t           *certificate_values;
    vln_array_t           *certificate_key_values;

    vln_ssl_cache_t       *certificate_cache;

    vln_str_t              dhparam;
    vln_str_t              ecdh_curve;
    vln_str_t              client_certificate;
    vln_str_t              trusted_certificate;
    vln_str_t              crl;

    vln_str_t              ciphers;

    vln_array_t           *ech_files;
    vln_array_t           *passwords;
    vln_array_t           *conf_commands;     /* of vln_keyval_t */

    vln_shm_zone_t        *shm_zone;

    vln_flag_t             session_tickets;
    vln_array_t           *session_ticket_keys;

    vln_uint_t             ocsp;
    vln_str_t              ocsp_responder;
    vln_shm_zone_t        *ocsp_cache_zone;

    vln_flag_t             stapling;
    vln_flag_t             stapling_verify;
    vln_str_t              stapling_file;
    vln_str_t              stapling_responder;

    u_char                *file;        /* of the server block, for -t */
    vln_uint_t             line;
} vln_http_ssl_srv_conf_t;


extern vln_module_t  vln_http_ssl_module;


/* The ALPN preference lists: with and without HTTP/2. */
#define VLN_HTTP_ALPN_H2    "\x02h2\x08http/1.1\x08http/1.0\x08http/0.9"
#define VLN_HTTP_ALPN_H1    "\x08http/1.1\x08http/1.0\x08http/0.9"

/*
 * The library's ALPN selection callback: the first protocol of the
 * server's list (with "h2" only where HTTP/2 is on) that the client
 * offers; none is a fatal alert.  SSL_TLSEXT_ERR_OK or
 * SSL_TLSEXT_ERR_ALERT_FATAL.
 */
int vln_http_ssl_alpn_select(SSL *ssl_conn, const unsigned char **out,
    unsigned char *outlen, const unsigned char *in, unsigned int inlen,
    void *arg);

/*
 * Chooses the virtual server of a TLS connection by the name the
 * ClientHello carries (name, or the library's server-name extension when
 * name is null or has no data) and switches the connection to that
 * server's context.  SSL_TLSEXT_ERR_OK, or SSL_TLSEXT_ERR_ALERT_FATAL
 * with *ad set: 100 on renegotiation, 80 on an internal failure, 112
 * when the chosen server rejects handshakes.
 */
int vln_http_ssl_servername(SSL *ssl_conn, int *ad, vln_str_t *name);

/*
 * The server-level TLS record of the server whose level records are
 * srv_conf.
 */
#define vln_http_ssl_srv_conf(srv_conf)                                       \
    ((vln_http_ssl_srv_conf_t *) (srv_conf)[vln_http_ssl_module.ctx_index])

/*
 * The library's certificate callback of a server whose certificate or
 * key names hold variables (arg: its vln_http_ssl_srv_conf_t): evaluates
 * them in a request of the connection's own and loads them.  1, or 0 to
 * fail the handshake.
 */
int vln_http_ssl_certificate(SSL *ssl_conn, void *arg);

/* Compiles the certificate and key names of conf, keeps its pass
 * phrases for run time and installs vln_http_ssl_certificate.  VLN_OK,
 * or VLN_ERROR after a message. */
vln_int_t vln_http_ssl_variable_certificates(vln_conf_t *cf,
    vln_http_ssl_srv_conf_t *conf);

/* Registers the 28 $ssl_* variables (vln_http_ssl_module_vars.cpp).
 * VLN_OK or VLN_ERROR. */
vln_int_t vln_http_ssl_add_variables(vln_conf_t *cf);

/* The particular directive handlers (vln_http_ssl_module_args.cpp). */
char *vln_http_ssl_password_file(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);
char *vln_http_ssl_session_cache(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);
char *vln_http_ssl_ocsp_cache(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);
char *vln_http_ssl_certificate_cache(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);

#endif /* VLN_HTTP_SSL_MODULE_H */
