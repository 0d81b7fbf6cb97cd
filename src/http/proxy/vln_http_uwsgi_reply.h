/*
 * What the uwsgi and SCGI modules share: the response (an HTTP status
 * line or none, then CGI-style header lines), the body's length for the
 * relay, the retry reset, the start of the relay from the content
 * handler, the request chain, and the cache's main record and key.
 */
#ifndef VLN_HTTP_UWSGI_REPLY_H
#define VLN_HTTP_UWSGI_REPLY_H

#include "vln_http_upstream_common.h"
#include "vln_http_cgi_params_run.h"
#include "vln_http_pass_common.h"


/*
 * process_header's first stage: the status line into st.  Without one
 * the same bytes are read as header lines: u->process_header becomes
 * header (the module's second stage) and runs.  name ("uwsgi", "scgi")
 * goes into debug lines.  VLN_AGAIN, or the header reader's result.
 */
vln_int_t vln_http_uwsgi_reply_status(vln_http_request_t *r,
    vln_http_status_t *st, vln_int_t (*header)(vln_http_request_t *r),
    const char *name);

/*
 * The second stage: header lines through the known-header handlers up
 * to the empty line, then the status (a status line's, else Status,
 * Location or 200).  VLN_OK, VLN_AGAIN, VLN_ERROR or
 * VLN_HTTP_UPSTREAM_INVALID_HEADER (logged).
 */
vln_int_t vln_http_uwsgi_reply_header(vln_http_request_t *r,
    const char *name);

/* input_filter_init (data is the request): the body's length, none for
 * 204 and 304, up to the close for HEAD. */
vln_int_t vln_http_uwsgi_reply_filter_init(void *data);

/* A retry's reset of st and the header parser (the module sets its
 * first stage back). */
void vln_http_uwsgi_reply_reinit(vln_http_request_t *r, vln_http_status_t *st);

/*
 * The rest of the content handler once u has its callbacks: conf, the
 * relay's pipe and filters, the body read (unbuffered when conf says so
 * and the body is not chunked) with the upstream cycle as its handler.
 * VLN_DONE or a status.
 */
vln_int_t vln_http_uwsgi_reply_start(vln_http_request_t *r,
    vln_http_upstream_conf_t *conf);

/*
 * The request chain: the header buffer b, then (unless the body goes
 * unbuffered or is not passed) copies of the body's buffer records, so
 * that a retry sends them again; the last buffer is flushed.  VLN_OK or
 * VLN_ERROR.
 */
vln_int_t vln_http_uwsgi_reply_request_bufs(vln_http_request_t *r,
    vln_buf_t *b, vln_flag_t pass_request_body);

/* The main record of uwsgi and SCGI: the caches their `*_cache_path`
 * lines declared. */
typedef struct {
    vln_array_t                    caches;   /* vln_http_file_cache_t * */
} vln_http_uwsgi_main_conf_t;

/* create_main_conf of uwsgi and SCGI. */
void *vln_http_uwsgi_reply_create_main_conf(vln_conf_t *cf);

/*
 * The cache key's merge: inherited when unset; a level that caches
 * without a key is warned about ("no \"uwsgi_cache_key\" for
 * \"uwsgi_cache\"") and does not cache, since every request would share
 * one entry.  VLN_CONF_OK or VLN_CONF_ERROR.
 */
char *vln_http_uwsgi_reply_merge_cache_key(vln_conf_t *cf,
    vln_http_upstream_conf_t *conf, vln_http_complex_value_t *key,
    vln_http_complex_value_t *pkey);

#endif /* VLN_HTTP_UWSGI_REPLY_H */
