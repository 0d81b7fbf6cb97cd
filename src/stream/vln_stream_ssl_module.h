/*
 * TLS on stream listening addresses: the server record of
 * vln_stream_ssl_module and the calls between its two files.  The
 * settings, the context built from them, the server choice by name and
 * the client check are the HTTP TLS module's (vln_http_ssl_module.h).
 */
#ifndef VLN_STREAM_SSL_MODULE_H
#define VLN_STREAM_SSL_MODULE_H

#include "vln_stream.h"
#include "vln_http_ssl_module.h"


typedef struct {
    /* first, so that the shared directive handlers and callbacks take
     * the record as HTTP's */
    vln_http_ssl_srv_conf_t    common;

    vln_msec_t                 handshake_timeout;

    vln_str_t                  alpn;       /* wire form; empty: no ALPN */
} vln_stream_ssl_srv_conf_t;


extern vln_module_t  vln_stream_ssl_module;


/* Step 5 of the merge of a stream server: the ClientHello hook, the
 * library's server-name callback and, with ssl_alpn, the ALPN choice.
 * VLN_CONF_OK or VLN_CONF_ERROR. */
char *vln_stream_ssl_callbacks(vln_conf_t *cf, vln_http_ssl_srv_conf_t *conf);

/* The library's certificate callback of a stream server whose names
 * hold variables (arg: its record): evaluated for the connection's
 * session.  1, or 0 to fail the handshake. */
int vln_stream_ssl_certificate(SSL *ssl_conn, void *arg);

/* The SSL phase: the handshake with the session's server, then the
 * client certificate check. */
vln_int_t vln_stream_ssl_handler(vln_stream_session_t *s);

#endif /* VLN_STREAM_SSL_MODULE_H */
