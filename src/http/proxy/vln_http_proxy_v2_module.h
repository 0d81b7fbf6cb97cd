/*
 * HTTP/2 to upstream servers for the HTTP proxy (`proxy_http_version
 * 2`): each request is one HTTP/2 stream over the gRPC module's framing
 * (vln_http_grpc_module.h), with the proxy's settings, header table and
 * URL handling; the response may be relayed through the event pipe.
 */
#ifndef VLN_HTTP_PROXY_V2_MODULE_H
#define VLN_HTTP_PROXY_V2_MODULE_H

#include "vln_http_proxy_module.h"
#include "vln_http_grpc_module.h"


/* The request's state: the proxy's (found by the proxy's own code
 * under its module) and the stream's (found by the framing under the
 * gRPC module). */
typedef struct {
    vln_http_proxy_ctx_t             proxy;
    vln_http_grpc_ctx_t              h2;
} vln_http_proxy_v2_ctx_t;


extern vln_module_t  vln_http_proxy_v2_module;


/*
 * The content handler of a proxy location with proxy_http_version 2
 * (called by the proxy's handler).  VLN_DONE, a status of 300 or more,
 * or 500.
 */
vln_int_t vln_http_proxy_v2_handler(vln_http_request_t *r);

/* The event pipe's input filter: the body's DATA runs of a read buffer
 * as its shadows.  VLN_OK or VLN_ERROR. */
vln_int_t vln_http_proxy_v2_copy_filter(vln_event_pipe_t *p, vln_buf_t *buf);

#endif /* VLN_HTTP_PROXY_V2_MODULE_H */
