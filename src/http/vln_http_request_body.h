/*
 * Request bodies: read into memory buffers or a temporary file through
 * the request-body filter chain, or read and dropped so the connection
 * can be kept alive.
 */
#ifndef VLN_HTTP_REQUEST_BODY_H
#define VLN_HTTP_REQUEST_BODY_H

#include "vln_http_request.h"
#include "vln_http_parse.h"

struct vln_http_request_body_s {
    vln_temp_file_t            *temp_file;  /* once created */
    vln_chain_t                *bufs;       /* the body saved so far */
    vln_buf_t                  *buf;        /* where reads go */

    /* bytes still to read: -1 before the first filter call; for a
     * chunked body the amount worth reading next */
    vln_off_t                   rest;
    vln_off_t                   received;

    vln_chain_t                *free;
    vln_chain_t                *busy;
    vln_http_chunked_t         *chunked;

    vln_http_event_handler_t    post_handler;

    unsigned                    filter_need_buffering:1;
    unsigned                    last_saved:1;
    /* the last buffer went into the filters (HTTP/2 streams) */
    unsigned                    last_sent:1;
};

/* "HTTP/1.1 100 Continue" with its empty line. */
#define VLN_HTTP_CONTINUE_LINE  "HTTP/1.1 100 Continue" CRLF CRLF


/*
 * Reads r's body and then calls post_handler (at once when there is no
 * body, it is read already, or r is a subrequest).  VLN_OK (read, or
 * reading goes on and post_handler comes later), VLN_AGAIN (unbuffered
 * reading started), or a status of 300 and more to finalise r with.
 * Takes a reference on the main request that the post handler's
 * finalising gives back; a status gives it back at once.
 */
vln_int_t vln_http_read_client_request_body(vln_http_request_t *r,
    vln_http_event_handler_t post_handler);

/* Reads more of an unbuffered body into request_body->bufs.  VLN_OK when
 * it is complete, VLN_AGAIN, 408 after a time-out, or another status. */
vln_int_t vln_http_read_unbuffered_request_body(vln_http_request_t *r);

/*
 * Reads and drops r's body, in the background after the response when
 * the client is slow (the connection waits for it, then keeps alive).
 * VLN_OK, or a status.
 */
vln_int_t vln_http_discard_request_body(vln_http_request_t *r);

/* The read handler while a body is dropped in the background. */
void vln_http_discarded_request_body_handler(vln_http_request_t *r);

/* The last request-body filter: keeps the body in memory or writes it
 * to the temporary file.  VLN_OK or 500. */
vln_int_t vln_http_request_body_save_filter(vln_http_request_t *r,
    vln_chain_t *in);

/* Sends one "100 Continue" when an HTTP/1.1 client asked for it and it
 * was not tested yet.  VLN_OK, or VLN_ERROR when it could not be sent
 * whole. */
vln_int_t vln_http_test_expect(vln_http_request_t *r);

/*
 * Between the files of the body readers: the decoding filter in front
 * of the chain (length or chunked; buffers are tagged with
 * vln_http_read_client_request_body), the discard filter over one
 * buffer, and the copy of pipelined bytes behind the body into header_in.
 */
vln_int_t vln_http_request_body_filter(vln_http_request_t *r,
    vln_chain_t *in);
vln_int_t vln_http_discard_request_body_filter(vln_http_request_t *r,
    vln_buf_t *b);
vln_int_t vln_http_request_body_save_pipelined(vln_http_request_t *r,
    vln_buf_t *b);

#endif /* VLN_HTTP_REQUEST_BODY_H */
