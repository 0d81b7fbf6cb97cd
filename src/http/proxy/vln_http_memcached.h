/*
 * The memcached module's response reader, shared with the tests: the
 * "VALUE key flags length" / "END" line and the 7-byte trailer that
 * follows a value.
 */
#ifndef VLN_HTTP_MEMCACHED_H
#define VLN_HTTP_MEMCACHED_H

#include "vln_http_upstream.h"


/* The trailer after a value's bytes. */
#define VLN_HTTP_MEMCACHED_END   (sizeof(CRLF "END" CRLF) - 1)


typedef struct {
    size_t                     rest;     /* trailer bytes still expected */
    vln_http_request_t        *request;
    vln_str_t                  key;      /* the key as sent (escaped) */
} vln_http_memcached_ctx_t;


typedef struct {
    vln_http_upstream_conf_t   upstream;
    vln_int_t                  index;      /* of $memcached_key */
    vln_uint_t                 gzip_flag;
} vln_http_memcached_loc_conf_t;


extern vln_module_t  vln_http_memcached_module;


/* "get " and the key of $memcached_key, escaped, into request_bufs; the
 * key as sent is kept in the context.  VLN_ERROR (logged) without a key. */
vln_int_t vln_http_memcached_create_request(vln_http_request_t *r);

/*
 * The answer line in r->upstream->buffer.  VLN_AGAIN until a LF is in;
 * VLN_OK with status 200 and content_length_n (a value) or 404 (END);
 * VLN_HTTP_UPSTREAM_INVALID_HEADER after logging for anything else.
 * The module's context must be set.
 */
vln_int_t vln_http_memcached_process_header(vln_http_request_t *r);

/* input_filter_init and input_filter: data is the module's context.
 * The filter passes the value's bytes at buffer.last on as flush buffers
 * and checks the trailer, which never reaches the client; a complete
 * trailer sets keepalive, a wrong one ends the body (logged). */
vln_int_t vln_http_memcached_filter_init(void *data);
vln_int_t vln_http_memcached_filter(void *data, ssize_t bytes);

#endif /* VLN_HTTP_MEMCACHED_H */
