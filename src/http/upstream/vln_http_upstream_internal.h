/*
 * What the files of the upstream request cycle share: the steps that
 * hand over to each other across connect, TLS, header and relay.
 */
#ifndef VLN_HTTP_UPSTREAM_INTERNAL_H
#define VLN_HTTP_UPSTREAM_INTERNAL_H

#include "vln_http_upstream.h"


/* Connects to the next peer (also every retry). */
void vln_http_upstream_connect(vln_http_request_t *r, vln_http_upstream_t *u);

/* Sends the request; do_write: write at once. */
void vln_http_upstream_send_request(vln_http_request_t *r,
    vln_http_upstream_t *u, vln_uint_t do_write);

/* The read handler until the response header is processed. */
void vln_http_upstream_process_header(vln_http_request_t *r,
    vln_http_upstream_t *u);

/* Retries with the next peer when ft allows it, else ends the request. */
void vln_http_upstream_next(vln_http_request_t *r, vln_http_upstream_t *u,
    vln_uint_t ft);

/* Ends the upstream part with rc (once; later calls end the request). */
void vln_http_upstream_finalize_request(vln_http_request_t *r,
    vln_http_upstream_t *u, vln_int_t rc);

/* The pending socket error of a connect: VLN_OK, or VLN_ERROR after
 * "connect() failed". */
vln_int_t vln_http_upstream_test_connect(vln_connection_t *c);

/* The event handler of both events of an upstream connection. */
void vln_http_upstream_handler(vln_event_t *ev);

/* The client-abort checks of the request's own handlers. */
void vln_http_upstream_rd_check_broken_connection(vln_http_request_t *r);
void vln_http_upstream_wr_check_broken_connection(vln_http_request_t *r);

/* Copies the accepted header to the client's response (X-Accel-Redirect
 * included).  VLN_OK, or VLN_DONE when the request went elsewhere or was
 * finalised. */
vln_int_t vln_http_upstream_process_headers(vln_http_request_t *r,
    vln_http_upstream_t *u);

/* Sends the header and relays the body (buffered, unbuffered or as an
 * upgraded connection). */
void vln_http_upstream_send_response(vln_http_request_t *r,
    vln_http_upstream_t *u);

/* Stores the response's temporary file under its destination name. */
void vln_http_upstream_store(vln_http_request_t *r, vln_http_upstream_t *u);

/* Wraps the connection in TLS and shakes hands (connect, then send). */
/* The name a TLS connection of u sends (SNI) and checks: the
 * ssl_name setting evaluated, else u->ssl_name, without a port.
 * VLN_OK or VLN_ERROR. */
vln_int_t vln_http_upstream_ssl_peer_name(vln_http_request_t *r,
    vln_http_upstream_t *u, vln_str_t *name);

void vln_http_upstream_ssl_init_connection(vln_http_request_t *r,
    vln_http_upstream_t *u, vln_connection_t *c);

/* The write handler that does nothing. */
void vln_http_upstream_dummy_handler(vln_http_request_t *r,
    vln_http_upstream_t *u);

/* The write handler while the request goes out. */
void vln_http_upstream_send_request_handler(vln_http_request_t *r,
    vln_http_upstream_t *u);

/* Appends to the list to a copy of each line of from that has a hash
 * and is not hidden.  VLN_OK or VLN_ERROR. */
vln_int_t vln_http_upstream_copy_unhidden(vln_http_upstream_t *u,
    vln_list_t *from, vln_list_t *to);

/* An empty response header record with fresh line lists.  VLN_OK or
 * VLN_ERROR. */
vln_int_t vln_http_upstream_reset_headers_in(vln_http_request_t *r,
    vln_http_upstream_t *u);

/* Closes an upstream connection without waiting for TLS close-notify. */
void vln_http_upstream_close_peer_connection(vln_http_upstream_t *u);


/* --- the file cache (vln_http_upstream_cache.cpp) ----------------------- */

/*
 * The cache step before the upstream is asked: VLN_OK (serve the entry:
 * vln_http_upstream_cache_send), VLN_DECLINED (go to the upstream),
 * VLN_BUSY (waiting for the cache lock; run again as the write
 * handler), VLN_ERROR, or a status to end the request with.
 */
vln_int_t vln_http_upstream_cache(vln_http_request_t *r,
    vln_http_upstream_t *u);

/* Sends the entry read by the cache step: VLN_DONE when it is sent,
 * VLN_HTTP_UPSTREAM_INVALID_HEADER for a file not to be used, or the
 * result to end the request with. */
vln_int_t vln_http_upstream_cache_send(vln_http_request_t *r,
    vln_http_upstream_t *u);

/* After an invalid cached header: the entry is fetched and replaced.
 * VLN_DECLINED. */
vln_int_t vln_http_upstream_cache_refetch(vln_http_request_t *r,
    vln_http_upstream_t *u);

/* Whether the expired entry stands in for the failure ft. */
vln_uint_t vln_http_upstream_cache_use_stale(vln_http_request_t *r,
    vln_http_upstream_t *u, vln_uint_t ft);

/* Sends the expired entry in place of a failure, ending the upstream
 * part. */
void vln_http_upstream_cache_stale(vln_http_request_t *r,
    vln_http_upstream_t *u);

/* A 304 to the revalidation of an expired entry: the entry is sent and
 * its validity moved on. */
void vln_http_upstream_cache_revalidate(vln_http_request_t *r,
    vln_http_upstream_t *u);

/* Whether the response is stored, and its file header written into the
 * buffer.  VLN_OK, VLN_ERROR, or VLN_DONE (a header-only request ended). */
vln_int_t vln_http_upstream_cache_store(vln_http_request_t *r,
    vln_http_upstream_t *u);

/* The pipe's temporary file of a cacheable response: the file header
 * written first, in the cache directory when use_temp_path is off. */
void vln_http_upstream_cache_temp_file(vln_http_request_t *r,
    vln_http_upstream_t *u);

/* The body's end: the entry put in place or released. */
void vln_http_upstream_cache_body_done(vln_http_request_t *r,
    vln_http_upstream_t *u);

/* Stops caching a body that outgrows the cache's max_size. */
void vln_http_upstream_cache_limit(vln_http_request_t *r,
    vln_http_upstream_t *u);

/* An error status stored as the entry's error when a validity applies;
 * then the cache use is released. */
void vln_http_upstream_cache_error(vln_http_request_t *r,
    vln_http_upstream_t *u, vln_uint_t status);

#endif /* VLN_HTTP_UPSTREAM_INTERNAL_H */
