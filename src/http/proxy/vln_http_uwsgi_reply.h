/*
 * What the uwsgi and SCGI modules share: the response (an HTTP status
 * line or none, then CGI-style header lines), the body's length for the
 * relay, the retry reset, the start of the relay from the content
 * handler, the request chain, and the refusal of the cache directives
 * while there is no file cache.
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

/* The setter of every `*_cache*` directive while the file cache is not
 * built: "off" for the cache itself is fine, anything else fails. */
char *vln_http_uwsgi_reply_no_cache(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);

#define VLN_HTTP_UWSGI_CACHE_ROW(name, args)                                  \
    { vln_string(name), VLN_HTTP_UPSTREAM_HSL|(args),                         \
      vln_http_uwsgi_reply_no_cache, VLN_HTTP_LOC_CONF_OFFSET, 0, NULL }

#define VLN_HTTP_UWSGI_CACHE_COMMANDS(prefix)                                 \
    VLN_HTTP_UWSGI_CACHE_ROW(prefix "_cache", VLN_CONF_TAKE1),                \
    VLN_HTTP_UWSGI_CACHE_ROW(prefix "_cache_key", VLN_CONF_TAKE1),            \
    { vln_string(prefix "_cache_path"), VLN_HTTP_MAIN_CONF|VLN_CONF_2MORE,    \
      vln_http_uwsgi_reply_no_cache, VLN_HTTP_MAIN_CONF_OFFSET, 0, NULL },    \
    VLN_HTTP_UWSGI_CACHE_ROW(prefix "_cache_bypass", VLN_CONF_1MORE),         \
    VLN_HTTP_UWSGI_CACHE_ROW(prefix "_no_cache", VLN_CONF_1MORE),             \
    VLN_HTTP_UWSGI_CACHE_ROW(prefix "_cache_valid", VLN_CONF_1MORE),          \
    VLN_HTTP_UWSGI_CACHE_ROW(prefix "_cache_min_uses", VLN_CONF_TAKE1),       \
    VLN_HTTP_UWSGI_CACHE_ROW(prefix "_cache_max_range_offset",                \
        VLN_CONF_TAKE1),                                                      \
    VLN_HTTP_UWSGI_CACHE_ROW(prefix "_cache_use_stale", VLN_CONF_1MORE),      \
    VLN_HTTP_UWSGI_CACHE_ROW(prefix "_cache_methods", VLN_CONF_1MORE),        \
    VLN_HTTP_UWSGI_CACHE_ROW(prefix "_cache_lock", VLN_CONF_FLAG),            \
    VLN_HTTP_UWSGI_CACHE_ROW(prefix "_cache_lock_timeout", VLN_CONF_TAKE1),   \
    VLN_HTTP_UWSGI_CACHE_ROW(prefix "_cache_lock_age", VLN_CONF_TAKE1),       \
    VLN_HTTP_UWSGI_CACHE_ROW(prefix "_cache_revalidate", VLN_CONF_FLAG),      \
    VLN_HTTP_UWSGI_CACHE_ROW(prefix "_cache_background_update",               \
        VLN_CONF_TAKE1)

#endif /* VLN_HTTP_UWSGI_REPLY_H */
