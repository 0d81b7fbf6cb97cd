/*
 * How a request ends: the result of its last handler turned into the
 * next step, the main request's references, keepalive with pipelining,
 * lingering close, freeing the request and closing the connection.
 */
#ifndef VLN_HTTP_FINALIZE_H
#define VLN_HTTP_FINALIZE_H

#include "vln_http_request.h"

/* A request cleanup, kept on the main request, newest first. */
typedef void (*vln_http_cleanup_pt)(void *data);

struct vln_http_cleanup_s {
    vln_http_cleanup_pt   handler;   /* null until the owner sets it */
    void                 *data;
    vln_http_cleanup_t   *next;
};

/* Flags of vln_http_send_special. */
#define VLN_HTTP_LAST    1
#define VLN_HTTP_FLUSH   2

/*
 * Ends r's current step with rc: a status, VLN_OK, VLN_DONE,
 * VLN_DECLINED, VLN_AGAIN or VLN_ERROR.  Special responses, waiting for
 * buffered output, keepalive, lingering close or close follow.
 */
void vln_http_finalize_request(vln_http_request_t *r, vln_int_t rc);

/*
 * Drops one reference of r's main request; the last one (while not
 * blocked) frees it with status rc and closes the connection.
 */
void vln_http_close_request(vln_http_request_t *r, vln_int_t rc);

/*
 * Ends r's main request at once: its cleanups run and, unless a write
 * handler still has to see it, the request is closed with rc.
 */
void vln_http_terminate_request(vln_http_request_t *r, vln_int_t rc);

/* Runs r's cleanups and the log phase, then destroys r's pool.  rc > 0
 * becomes the status when none was set or nothing was sent. */
void vln_http_free_request(vln_http_request_t *r, vln_int_t rc);

/* The main request r is done: keep the connection for the next
 * request, or read and drop what the client still sends before the
 * close (vln_http_keepalive.cpp). */
void vln_http_set_keepalive(vln_http_request_t *r);
void vln_http_set_lingering_close(vln_connection_t *c);

/* Closes the HTTP connection c and destroys its pool. */
void vln_http_close_connection(vln_connection_t *c);

/*
 * Sends an empty marker buffer through r's body filters: VLN_HTTP_LAST
 * ends the response (the last buffer of the main request), VLN_HTTP_FLUSH
 * asks for a flush.  The filters' result.
 */
vln_int_t vln_http_send_special(vln_http_request_t *r, vln_uint_t flags);

/* The read handler while a response is written: notices a client that
 * closed its side, which ends the request with 499. */
void vln_http_test_reading(vln_http_request_t *r);

/*
 * The error-log handlers: of an HTTP connection (log->data is the
 * vln_http_log_ctx_t) and of a request.  Each returns the end of what it
 * wrote into buf, at most len bytes.
 */
u_char *vln_http_log_error(vln_log_t *log, u_char *buf, size_t len);
u_char *vln_http_log_error_handler(vln_http_request_t *r,
    vln_http_request_t *sr, u_char *buf, size_t len);

#endif /* VLN_HTTP_FINALIZE_H */
