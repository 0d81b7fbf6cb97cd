/*
 * The HTTP proxy: a location whose content is fetched from an upstream
 * server over HTTP/1.0 or HTTP/1.1 through the upstream framework.
 *
 * The module supplies the wire format only: the request writer (with the
 * chunking filter for a body relayed as it arrives), the status-line and
 * header readers, the body filters for length-delimited and chunked
 * responses (buffered and unbuffered), the trailer reader, and the
 * decision that a response left the connection reusable (u->keepalive).
 *
 * Files: _module.cpp (record, handler, proxy_pass, evaluation of a URL
 * with variables, variables), _conf.cpp (directives, merge, header
 * tables), _request.cpp (request writer, chunking filter), _response.cpp
 * (status line, header, body filters, trailers).
 */
#ifndef VLN_HTTP_PROXY_MODULE_H
#define VLN_HTTP_PROXY_MODULE_H

#include "vln_http_upstream_common.h"
#include "vln_http_proxy_rewrite.h"


/* The parts of a proxy_pass URL the request and its variables use. */
typedef struct {
    vln_str_t                      key_start;    /* scheme and authority */
    vln_str_t                      schema;       /* "http://", "https://" */
    vln_str_t                      host_header;  /* $proxy_host */
    vln_str_t                      port;         /* $proxy_port */
    vln_str_t                      uri;          /* may be empty */
} vln_http_proxy_vars_t;


/* One row of a compiled header table, in the order it is sent. */
typedef struct {
    vln_str_t                      name;         /* as configured */
    vln_http_complex_value_t      *value;        /* null: only suppresses */
} vln_http_proxy_header_t;


/* A compiled header table: the rows and the hash of their lower-cased
 * names (client lines of these names are never passed). */
typedef struct {
    vln_array_t                   *rows;         /* vln_http_proxy_header_t */
    vln_hash_t                     hash;
} vln_http_proxy_headers_t;


typedef struct {
    vln_http_upstream_conf_t       upstream;
    vln_http_upstream_ssl_conf_t   ssl;          /* ssl.enable: TLS targets */

    vln_http_complex_value_t      *body;         /* proxy_set_body; unset -1 */

    vln_http_proxy_headers_t       headers;
    vln_http_proxy_headers_t       headers_cache;
    vln_array_t                   *headers_source;  /* vln_keyval_t; unset -1 */
    vln_flag_t                     host_set;

    vln_array_t                   *proxy_lengths;   /* proxy_pass with $ */
    vln_array_t                   *proxy_values;

    vln_http_complex_value_t      *method;       /* unset -1 */

    vln_str_t                      location;     /* empty: none usable */
    vln_str_t                      url;          /* proxy_pass as written */

    vln_http_proxy_vars_t          vars;

    /* proxy_redirect and the cookie rewriting */
    vln_http_proxy_rewrite_conf_t  rewrite;

    vln_uint_t                     http_version; /* 1000, 1001; unset -1 */
    vln_uint_t                     headers_hash_max_size;
    vln_uint_t                     headers_hash_bucket_size;

    vln_http_complex_value_t       cache_key;    /* unset: no value */
} vln_http_proxy_loc_conf_t;


/* The module's caches, searched by name when proxy_cache has variables. */
typedef struct {
    vln_array_t                    caches;       /* vln_http_file_cache_t * */
} vln_http_proxy_main_conf_t;


/* The request's proxy state. */
typedef struct {
    vln_http_status_t              status;
    vln_http_chunked_t             chunked;
    vln_http_proxy_vars_t          vars;
    vln_off_t                      internal_body_length;  /* -1: none */

    vln_chain_t                   *free;
    vln_chain_t                   *busy;

    vln_buf_t                     *trailers;     /* made on first use */

    unsigned                       head:1;
    unsigned                       internal_chunked:1;
    unsigned                       header_sent:1;
    unsigned                       http1:1;
    unsigned                       status_done:1;  /* header reader's turn */
} vln_http_proxy_ctx_t;


extern vln_module_t  vln_http_proxy_module;


/* The content handler proxy_pass installs. */
vln_int_t vln_http_proxy_handler(vln_http_request_t *r);

/* The main record with room for the caches. */
void *vln_http_proxy_create_main_conf(vln_conf_t *cf);

/* The upstream record's rewrite_redirect and rewrite_cookie hooks: the
 * location's proxy_redirect and cookie settings (vln_http_proxy_rewrite.h). */
vln_int_t vln_http_proxy_rewrite_redirect(vln_http_request_t *r,
    vln_header_line_t *h, size_t prefix);
vln_int_t vln_http_proxy_rewrite_cookie(vln_http_request_t *r,
    vln_header_line_t *h);

/*
 * A proxy_pass with variables, evaluated for r: ctx->vars, u->schema,
 * u->ssl and u->resolved.  VLN_OK, or VLN_ERROR after logging (the
 * caller answers 500).
 */
vln_int_t vln_http_proxy_eval(vln_http_request_t *r,
    vln_http_proxy_ctx_t *ctx, vln_http_proxy_loc_conf_t *plcf);

/*
 * The URI the request line carries (the cache key uses the same):
 * the evaluated URI of a proxy_pass with variables, else the client's
 * unparsed URI when proxy_pass has no URI part, else the URI part plus
 * the rest of the request URI after the location (escaped when the
 * client's URI had escapes) and the arguments.  VLN_OK, VLN_DECLINED for
 * an empty URI, VLN_ERROR.
 */
vln_int_t vln_http_proxy_request_uri(vln_http_request_t *r,
    vln_http_proxy_loc_conf_t *plcf, vln_http_proxy_ctx_t *ctx,
    vln_str_t *uri);

/* The callbacks of the upstream record (vln_http_proxy_module_*.cpp). */
vln_int_t vln_http_proxy_create_key(vln_http_request_t *r);
vln_int_t vln_http_proxy_create_request(vln_http_request_t *r);
vln_int_t vln_http_proxy_reinit_request(vln_http_request_t *r);
vln_int_t vln_http_proxy_process_status_line(vln_http_request_t *r);
vln_int_t vln_http_proxy_input_filter_init(void *data);
vln_int_t vln_http_proxy_copy_filter(vln_event_pipe_t *p, vln_buf_t *buf);
vln_int_t vln_http_proxy_chunked_filter(vln_event_pipe_t *p, vln_buf_t *buf);
vln_int_t vln_http_proxy_non_buffered_copy_filter(void *data, ssize_t bytes);
vln_int_t vln_http_proxy_non_buffered_chunked_filter(void *data,
    ssize_t bytes);

/*
 * The output filter of a request body relayed as it arrives with chunked
 * coding: the first buffer (the header) as it is, then each group of body
 * buffers as one chunk, the last followed by the final chunk.  data is
 * the request.  The writer's result.
 */
vln_int_t vln_http_proxy_body_output_filter(void *data, vln_chain_t *in);

/* The header line the parser just read in r, copied into list.  Null
 * when memory is refused. */
vln_header_line_t *vln_http_proxy_push_line(vln_http_request_t *r,
    vln_list_t *list, u_char *name, size_t name_len, u_char *value,
    size_t value_len);

/* The configuration part (vln_http_proxy_module_conf.cpp). */
extern vln_command_t  vln_http_proxy_commands[];
void *vln_http_proxy_create_loc_conf(vln_conf_t *cf);
char *vln_http_proxy_merge_loc_conf(vln_conf_t *cf, void *parent,
    void *child);
char *vln_http_proxy_pass(vln_conf_t *cf, vln_command_t *cmd, void *conf);

/* The variables ($proxy_host ...), added by the preconfiguration. */
vln_int_t vln_http_proxy_add_variables(vln_conf_t *cf);

/*
 * Sets vars from a parsed URL whose scheme text is schema (key_start,
 * host_header, port, uri), as proxy_pass and the evaluation both do.
 * VLN_OK or VLN_ERROR.
 */
vln_int_t vln_http_proxy_set_vars(vln_pool_t *pool, vln_url_t *u,
    vln_str_t *schema, vln_http_proxy_vars_t *vars);

#endif /* VLN_HTTP_PROXY_MODULE_H */
