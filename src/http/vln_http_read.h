/*
 * The input side of an HTTP/1.x connection: from the accepted socket to
 * a request whose line and header are read, checked and handed to the
 * phases.
 */
#ifndef VLN_HTTP_READ_H
#define VLN_HTTP_READ_H

#include "vln_http_request.h"
#include "vln_http_host.h"

/*
 * A request for c's current server (hc->conf_ctx): its own pool of the
 * server's request_pool_size, header_in on the first busy large header
 * buffer or the connection buffer, counted as reading.  Null when memory
 * runs out (the pool is destroyed again).
 */
vln_http_request_t *vln_http_create_request(vln_connection_t *c);

/* The same request record without counting it anywhere (a request of
 * the connection's own, as while certificates are chosen). */
vln_http_request_t *vln_http_alloc_request(vln_connection_t *c);

/*
 * Gets c a buffer of size bytes, or its memory back after an idle wait
 * gave it up (a buffer without memory has a null start).  VLN_OK or
 * VLN_ERROR.
 */
vln_int_t vln_http_connection_buffer(vln_connection_t *c, size_t size);

/* Gives the memory of c's buffer back to the pool when it is empty. */
void vln_http_connection_buffer_free(vln_connection_t *c);

/*
 * Switches r's server and location records to the server of host (the
 * address's names; the TLS server name's rules).  VLN_OK, or VLN_ERROR
 * after r was finalised or closed.
 */
vln_int_t vln_http_set_virtual_server(vln_http_request_t *r, vln_str_t *host);

/*
 * Fills uri, args, exten and unparsed_uri from the positions of the
 * request line, decoding the path when it needs it.  VLN_OK, or
 * VLN_ERROR after r was finalised.
 */
vln_int_t vln_http_process_request_uri(vln_http_request_t *r);

/* The header is read and checked: the last checks, then the phases. */
void vln_http_process_request(vln_http_request_t *r);

/* Runs the write handlers of the requests posted on c's current main
 * request, until the list is empty or c is destroyed. */
void vln_http_run_posted_requests(vln_connection_t *c);

/* The read handler of a request that reads nothing: a level-triggered
 * method stops reporting the socket. */
void vln_http_block_reading(vln_http_request_t *r);

/* Handlers that do nothing but say so at debug level. */
void vln_http_empty_handler(vln_event_t *ev);
void vln_http_request_empty_handler(vln_http_request_t *r);

/* Both connection events while a request runs: dispatch to the current
 * request's read or write handler, then the posted requests. */
void vln_http_request_handler(vln_event_t *ev);

/*
 * The read handler of a connection waiting for the bytes of its first
 * request (after TLS, if any): reads them into the connection buffer, a
 * PROXY protocol header first when one is due, then makes the request.
 */
void vln_http_wait_request_handler(vln_event_t *rev);

/*
 * The first read handler of a TLS address: a peeked first byte of 0x16
 * or above 0x7f starts the handshake on the default server's context,
 * anything else is read as plain HTTP (and answered 497 later).
 */
void vln_http_ssl_handshake(vln_event_t *rev);

/* The request-line handler: the read handler of a new request. */
void vln_http_wait_request_line(vln_event_t *rev);

/* A read of the request line or header timed out: logged, and r closed
 * with 408 and nothing sent. */
void vln_http_request_timed_out(vln_http_request_t *r);

/* The browser classes of a "User-Agent" value, set in headers_in. */
void vln_http_user_agent_classes(vln_http_headers_in_t *hin, vln_str_t *ua);

/*
 * The header handlers of the known request headers (the rows of
 * vln_http_headers_in): VLN_OK, or VLN_ERROR after finalising r.
 */
vln_int_t vln_http_process_header_line(vln_http_request_t *r,
    vln_header_line_t *h, vln_uint_t offset);
vln_int_t vln_http_process_unique_header_line(vln_http_request_t *r,
    vln_header_line_t *h, vln_uint_t offset);
vln_int_t vln_http_process_host(vln_http_request_t *r, vln_header_line_t *h,
    vln_uint_t offset);
vln_int_t vln_http_process_connection(vln_http_request_t *r,
    vln_header_line_t *h, vln_uint_t offset);
vln_int_t vln_http_process_user_agent(vln_http_request_t *r,
    vln_header_line_t *h, vln_uint_t offset);
vln_int_t vln_http_process_proxy_connection(vln_http_request_t *r,
    vln_header_line_t *h, vln_uint_t offset);

/*
 * Builds the main configuration's hash of the known request headers
 * (lower-cased names) from vln_http_headers_in.  VLN_OK or VLN_ERROR.
 */
vln_int_t vln_http_init_headers_in_hash(vln_conf_t *cf);

#endif /* VLN_HTTP_READ_H */
