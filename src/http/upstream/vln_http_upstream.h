/*
 * The upstream framework: groups of servers and their balancer hooks,
 * the per-location upstream settings every protocol module embeds at the
 * head of its location record, and the per-request record that carries
 * one proxied request through connect, send, header and body.
 *
 * A protocol module only knows its wire format: create_request builds
 * the bytes, process_header parses the response header (calling the
 * known-header handlers of vln_http_upstream_headers_in), input filters
 * parse the body.  Everything else is done here.
 */
#ifndef VLN_HTTP_UPSTREAM_H
#define VLN_HTTP_UPSTREAM_H

#include "vln_http.h"
#include "vln_event_connect.h"
#include "vln_event_pipe.h"
#include "vln_event_openssl.h"


/* Failure kinds: the bits of *_next_upstream and *_cache_use_stale. */
#define VLN_HTTP_UPSTREAM_FT_ERROR           0x00000002
#define VLN_HTTP_UPSTREAM_FT_TIMEOUT         0x00000004
#define VLN_HTTP_UPSTREAM_FT_INVALID_HEADER  0x00000008
#define VLN_HTTP_UPSTREAM_FT_HTTP_500        0x00000010
#define VLN_HTTP_UPSTREAM_FT_HTTP_502        0x00000020
#define VLN_HTTP_UPSTREAM_FT_HTTP_503        0x00000040
#define VLN_HTTP_UPSTREAM_FT_HTTP_504        0x00000080
#define VLN_HTTP_UPSTREAM_FT_HTTP_403        0x00000100
#define VLN_HTTP_UPSTREAM_FT_HTTP_404        0x00000200
#define VLN_HTTP_UPSTREAM_FT_HTTP_429        0x00000400
#define VLN_HTTP_UPSTREAM_FT_UPDATING        0x00000800
#define VLN_HTTP_UPSTREAM_FT_BUSY_LOCK       0x00001000
#define VLN_HTTP_UPSTREAM_FT_MAX_WAITING     0x00002000
#define VLN_HTTP_UPSTREAM_FT_NON_IDEMPOTENT  0x00004000
#define VLN_HTTP_UPSTREAM_FT_NOLIVE          0x40000000
#define VLN_HTTP_UPSTREAM_FT_OFF             0x80000000

#define VLN_HTTP_UPSTREAM_FT_STATUS  (VLN_HTTP_UPSTREAM_FT_HTTP_500          \
                                      |VLN_HTTP_UPSTREAM_FT_HTTP_502         \
                                      |VLN_HTTP_UPSTREAM_FT_HTTP_503         \
                                      |VLN_HTTP_UPSTREAM_FT_HTTP_504         \
                                      |VLN_HTTP_UPSTREAM_FT_HTTP_403         \
                                      |VLN_HTTP_UPSTREAM_FT_HTTP_404         \
                                      |VLN_HTTP_UPSTREAM_FT_HTTP_429)

/* Results only process_header returns to the framework. */
#define VLN_HTTP_UPSTREAM_INVALID_HEADER     40
#define VLN_HTTP_UPSTREAM_EARLY_HINTS        41

/* Bits of *_ignore_headers. */
#define VLN_HTTP_UPSTREAM_IGN_XA_REDIRECT    0x00000002
#define VLN_HTTP_UPSTREAM_IGN_XA_EXPIRES     0x00000004
#define VLN_HTTP_UPSTREAM_IGN_EXPIRES        0x00000008
#define VLN_HTTP_UPSTREAM_IGN_CACHE_CONTROL  0x00000010
#define VLN_HTTP_UPSTREAM_IGN_SET_COOKIE     0x00000020
#define VLN_HTTP_UPSTREAM_IGN_XA_LIMIT_RATE  0x00000040
#define VLN_HTTP_UPSTREAM_IGN_XA_BUFFERING   0x00000080
#define VLN_HTTP_UPSTREAM_IGN_XA_CHARSET     0x00000100
#define VLN_HTTP_UPSTREAM_IGN_VARY           0x00000200

/* Group flags: which server parameters the balancer takes. */
#define VLN_HTTP_UPSTREAM_CREATE        0x0001
#define VLN_HTTP_UPSTREAM_WEIGHT        0x0002
#define VLN_HTTP_UPSTREAM_MAX_FAILS     0x0004
#define VLN_HTTP_UPSTREAM_FAIL_TIMEOUT  0x0008
#define VLN_HTTP_UPSTREAM_DOWN          0x0010
#define VLN_HTTP_UPSTREAM_BACKUP        0x0020
#define VLN_HTTP_UPSTREAM_MODIFY        0x0040
#define VLN_HTTP_UPSTREAM_MAX_CONNS     0x0100

/* Cache statuses, the index + 1 of vln_http_cache_status. */
#define VLN_HTTP_CACHE_MISS          1
#define VLN_HTTP_CACHE_BYPASS        2
#define VLN_HTTP_CACHE_EXPIRED       3
#define VLN_HTTP_CACHE_STALE         4
#define VLN_HTTP_CACHE_UPDATING      5
#define VLN_HTTP_CACHE_REVALIDATED   6
#define VLN_HTTP_CACHE_HIT           7

/* The down field of a server line and a peer. */
#define VLN_HTTP_UPSTREAM_PEER_DOWN   1
#define VLN_HTTP_UPSTREAM_PEER_DRAIN  8

/* The longest route= value, the size of a peer's session id buffer. */
#define VLN_HTTP_UPSTREAM_SID_LEN     32


typedef struct vln_http_upstream_srv_conf_s  vln_http_upstream_srv_conf_t;

typedef vln_int_t (*vln_http_upstream_init_pt)(vln_conf_t *cf,
    vln_http_upstream_srv_conf_t *us);
typedef vln_int_t (*vln_http_upstream_init_peer_pt)(vln_http_request_t *r,
    vln_http_upstream_srv_conf_t *us);


/* The balancer hooks at the head of every group. */
typedef struct {
    vln_http_upstream_init_pt        init_upstream;
    vln_http_upstream_init_peer_pt   init;
    void                            *data;
} vln_http_upstream_peer_t;


/* One `server` line. */
typedef struct {
    vln_str_t                        name;
    vln_addr_t                      *addrs;
    vln_uint_t                       naddrs;
    vln_uint_t                       weight;
    vln_uint_t                       max_conns;
    vln_uint_t                       max_fails;
    vln_time_sec_t                   fail_timeout;
    vln_uint_t                       down;       /* 0, 1 down, 8 drain */

    unsigned                         backup:1;

    vln_str_t                        host;       /* resolved at run time */
    vln_str_t                        service;
    vln_str_t                        route;
} vln_http_upstream_server_t;


/* One group: an `upstream` block or the implicit group of a pass
 * directive with a literal host. */
struct vln_http_upstream_srv_conf_s {
    vln_http_upstream_peer_t         peer;
    void                           **srv_conf;

    vln_array_t                     *servers;  /* vln_http_upstream_server_t */

    uint64_t                         flags;
    vln_str_t                        host;
    u_char                          *file_name;
    vln_uint_t                       line;
    in_port_t                        port;
    vln_uint_t                       no_port;  /* unsigned no_port:1 */

    vln_shm_zone_t                  *shm_zone;

    vln_resolver_t                  *resolver;
    vln_msec_t                       resolver_timeout;   /* unset: -1 */
};


/* `*_bind`: a fixed local address or one evaluated per request. */
typedef struct {
    vln_addr_t                      *addr;
    vln_http_complex_value_t        *value;
    unsigned                         transparent:1;
} vln_http_upstream_local_t;


/* One `*_param` line. */
typedef struct {
    vln_str_t                        key;
    vln_str_t                        value;
    vln_uint_t                       skip_empty;
} vln_http_upstream_param_t;


/* The upstream settings of a location: the first member of each
 * protocol module's location record. */
typedef struct {
    vln_http_upstream_srv_conf_t    *upstream;

    vln_msec_t                       connect_timeout;
    vln_msec_t                       send_timeout;
    vln_msec_t                       read_timeout;
    vln_msec_t                       next_upstream_timeout;

    size_t                           send_lowat;
    size_t                           buffer_size;
    vln_http_complex_value_t        *limit_rate;

    size_t                           busy_buffers_size;
    size_t                           max_temp_file_size;
    size_t                           temp_file_write_size;

    size_t                           busy_buffers_size_conf;
    size_t                           max_temp_file_size_conf;
    size_t                           temp_file_write_size_conf;

    vln_bufs_t                       bufs;

    vln_uint_t                       ignore_headers;
    vln_uint_t                       next_upstream;
    vln_uint_t                       store_access;
    vln_uint_t                       next_upstream_tries;
    vln_flag_t                       buffering;
    vln_flag_t                       request_buffering;
    vln_flag_t                       pass_request_headers;
    vln_flag_t                       pass_request_body;
    vln_flag_t                       pass_trailers;
    vln_flag_t                       pass_early_hints;

    vln_flag_t                       ignore_client_abort;
    vln_flag_t                       intercept_errors;
    vln_flag_t                       cyclic_temp_file;
    vln_flag_t                       force_ranges;

    vln_path_t                      *temp_path;

    vln_hash_t                       hide_headers_hash;
    vln_array_t                     *hide_headers;
    vln_array_t                     *pass_headers;

    vln_http_upstream_local_t       *local;
    vln_flag_t                       socket_keepalive;

    vln_shm_zone_t                  *cache_zone;
    vln_http_complex_value_t        *cache_value;

    vln_uint_t                       cache_min_uses;
    vln_uint_t                       cache_use_stale;
    vln_uint_t                       cache_methods;

    vln_off_t                        cache_max_range_offset;

    vln_flag_t                       cache_lock;
    vln_msec_t                       cache_lock_timeout;
    vln_msec_t                       cache_lock_age;

    vln_flag_t                       cache_revalidate;
    vln_flag_t                       cache_convert_head;
    vln_flag_t                       cache_background_update;

    vln_array_t                     *cache_valid;
    vln_array_t                     *cache_bypass;
    vln_array_t                     *no_cache;

    vln_array_t                     *store_lengths;
    vln_array_t                     *store_values;

    signed                           cache:2;
    signed                           store:2;
    unsigned                         intercept_404:1;
    unsigned                         change_buffering:1;
    unsigned                         preserve_output:1;
    unsigned                         immediate_header:1;

    vln_ssl_t                       *ssl;
    vln_flag_t                       ssl_session_reuse;

    vln_http_complex_value_t        *ssl_name;
    vln_flag_t                       ssl_server_name;
    vln_flag_t                       ssl_verify;

    vln_http_complex_value_t        *ssl_certificate;
    vln_http_complex_value_t        *ssl_certificate_key;
    vln_ssl_cache_t                 *ssl_certificate_cache;
    vln_array_t                     *ssl_passwords;

    vln_str_t                        module;
} vln_http_upstream_conf_t;


/* A row of the known upstream response headers. */
typedef struct {
    vln_str_t                        name;
    vln_http_header_handler_pt       handler;
    vln_uint_t                       offset;
    vln_http_header_handler_pt       copy_handler;
    vln_uint_t                       conf;
    vln_uint_t                       redirect;  /* unsigned redirect:1 */
} vln_http_upstream_header_t;


/* The parsed response header. */
typedef struct {
    vln_list_t                       headers;
    vln_list_t                       trailers;

    vln_uint_t                       status_n;
    vln_str_t                        status_line;

    vln_header_line_t               *status;
    vln_header_line_t               *date;
    vln_header_line_t               *server;
    vln_header_line_t               *connection;

    vln_header_line_t               *expires;
    vln_header_line_t               *etag;
    vln_header_line_t               *x_accel_expires;
    vln_header_line_t               *x_accel_redirect;
    vln_header_line_t               *x_accel_limit_rate;

    vln_header_line_t               *content_type;
    vln_header_line_t               *content_length;

    vln_header_line_t               *last_modified;
    vln_header_line_t               *location;
    vln_header_line_t               *refresh;
    vln_header_line_t               *www_authenticate;
    vln_header_line_t               *transfer_encoding;
    vln_header_line_t               *vary;

    vln_header_line_t               *cache_control;
    vln_header_line_t               *set_cookie;

    vln_off_t                        content_length_n;
    vln_time_sec_t                   last_modified_time;

    unsigned                         connection_close:1;
    unsigned                         chunked:1;
    unsigned                         no_cache:1;
    unsigned                         expired:1;
} vln_http_upstream_headers_in_t;


/* A target named with variables, as the protocol module evaluated it. */
typedef struct {
    vln_str_t                        host;
    in_port_t                        port;
    vln_uint_t                       no_port;  /* unsigned no_port:1 */

    vln_uint_t                       naddrs;
    vln_resolver_addr_t             *addrs;

    struct sockaddr                 *sockaddr;
    socklen_t                        socklen;
    vln_str_t                        name;

    vln_resolver_ctx_t              *ctx;
} vln_http_upstream_resolved_t;


/* One connection attempt, in r->upstream_states. */
typedef struct {
    vln_uint_t                       status;
    vln_msec_t                       response_time;
    vln_msec_t                       connect_time;
    vln_msec_t                       header_time;
    vln_msec_t                       queue_time;
    vln_off_t                        response_length;
    vln_off_t                        bytes_received;
    vln_off_t                        bytes_sent;

    vln_str_t                       *peer;
} vln_http_upstream_state_t;


typedef void (*vln_http_upstream_handler_pt)(vln_http_request_t *r,
    vln_http_upstream_t *u);


struct vln_http_upstream_s {
    vln_http_upstream_handler_pt     read_event_handler;
    vln_http_upstream_handler_pt     write_event_handler;

    vln_peer_connection_t            peer;

    vln_event_pipe_t                *pipe;

    vln_chain_t                     *request_bufs;

    vln_output_chain_ctx_t           output;
    vln_chain_writer_ctx_t           writer;

    vln_http_upstream_conf_t        *conf;
    vln_http_upstream_srv_conf_t    *upstream;
    vln_array_t                     *caches;

    vln_http_upstream_headers_in_t   headers_in;

    vln_http_upstream_resolved_t    *resolved;

    vln_buf_t                        from_client;

    vln_buf_t                        buffer;
    vln_off_t                        length;
    vln_off_t                        early_hints_length;

    vln_chain_t                     *out_bufs;
    vln_chain_t                     *busy_bufs;
    vln_chain_t                     *free_bufs;

    vln_int_t                      (*input_filter_init)(void *data);
    vln_int_t                      (*input_filter)(void *data, ssize_t bytes);
    void                            *input_filter_ctx;

    vln_int_t                      (*create_key)(vln_http_request_t *r);
    vln_int_t                      (*create_request)(vln_http_request_t *r);
    vln_int_t                      (*reinit_request)(vln_http_request_t *r);
    vln_int_t                      (*process_header)(vln_http_request_t *r);
    void                           (*abort_request)(vln_http_request_t *r);
    void                           (*finalize_request)(vln_http_request_t *r,
                                         vln_int_t rc);
    vln_int_t                      (*rewrite_redirect)(vln_http_request_t *r,
                                         vln_header_line_t *h, size_t prefix);
    vln_int_t                      (*rewrite_cookie)(vln_http_request_t *r,
                                         vln_header_line_t *h);

    vln_msec_t                       start_time;

    vln_http_upstream_state_t       *state;

    vln_str_t                        method;
    vln_str_t                        schema;
    vln_str_t                        uri;

    vln_str_t                        ssl_name;
    vln_str_t                        ssl_alpn;

    vln_http_cleanup_pt             *cleanup;

    unsigned                         store:1;
    unsigned                         cacheable:1;
    unsigned                         accel:1;
    unsigned                         ssl:1;
    unsigned                         cache_status:3;

    unsigned                         buffering:1;
    unsigned                         keepalive:1;
    unsigned                         upgrade:1;
    unsigned                         error:1;

    unsigned                         request_sent:1;
    unsigned                         request_body_sent:1;
    unsigned                         request_body_blocked:1;
    unsigned                         header_sent:1;
    unsigned                         response_received:1;
};


/* The main configuration of vln_http_upstream_module. */
typedef struct {
    vln_hash_t                       headers_in_hash;
    vln_array_t                      upstreams;  /* vln_http_upstream_srv_conf_t * */
} vln_http_upstream_main_conf_t;


/* The known upstream response headers (27 rows and an empty one). */
extern vln_http_upstream_header_t  vln_http_upstream_headers_in[];

extern vln_conf_bitmask_t  vln_http_upstream_cache_method_mask[];
extern vln_conf_bitmask_t  vln_http_upstream_ignore_headers_masks[];

extern vln_module_t  vln_http_upstream_module;


/*
 * Gives r a fresh upstream record (ending the upstream part of a previous
 * one first).  VLN_OK, or VLN_ERROR when memory is refused.
 */
vln_int_t vln_http_upstream_create(vln_http_request_t *r);

/*
 * The post-body handler of a protocol module's content handler: runs the
 * upstream part of r (target, connects, header, relay) to its end.
 */
void vln_http_upstream_init(vln_http_request_t *r);

/* The default unbuffered input filter pair: data is the request; the
 * filter takes the bytes at buffer.last into out_bufs, cut at length. */
vln_int_t vln_http_upstream_non_buffered_filter_init(void *data);
vln_int_t vln_http_upstream_non_buffered_filter(void *data, ssize_t bytes);

/*
 * The `server` line in cf->args appended to servers, with the parameters
 * flags allows; a stream line (stream set) has no drain or route= and no
 * default port ("no port in upstream ..." unless service= is given).
 * VLN_CONF_OK, or VLN_CONF_ERROR after an emerg message.
 */
char *vln_http_upstream_parse_server(vln_conf_t *cf, uint64_t flags,
    vln_array_t *servers, vln_uint_t stream);

/*
 * Finds or makes the group of a URL.  flags holds VLN_HTTP_UPSTREAM_CREATE
 * for an `upstream` block (u->host alone, no resolving); without it the
 * URL is parsed first (a pass directive) and a literal address becomes
 * a one-server group.  Null after an emerg message.
 */
vln_http_upstream_srv_conf_t *vln_http_upstream_add(vln_conf_t *cf,
    vln_url_t *u, vln_uint_t flags);

/* `*_bind off | ADDRESS [transparent]`: the slot is a
 * vln_http_upstream_local_t *, VLN_CONF_UNSET_PTR while unset. */
char *vln_http_upstream_bind_set_slot(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);

/* `*_param KEY VALUE [if_not_empty]`: appends to the vln_array_t * slot
 * of vln_http_upstream_param_t (made with room for 4). */
char *vln_http_upstream_param_set_slot(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);

/*
 * The merge of the hide and pass lists into conf->hide_headers_hash:
 * the default hidden names (ended by an empty name), plus *_hide_header,
 * minus *_pass_header (pass wins).  hash carries max_size, bucket_size
 * and name.  VLN_OK or VLN_ERROR.
 */
vln_int_t vln_http_upstream_hide_headers_hash(vln_conf_t *cf,
    vln_http_upstream_conf_t *conf, vln_http_upstream_conf_t *prev,
    vln_str_t *default_hide_headers, vln_hash_init_t *hash);

/* The password list of a location's client certificate, kept for run
 * time when the certificate holds variables.  VLN_OK or VLN_ERROR. */
vln_int_t vln_http_upstream_merge_ssl_passwords(vln_conf_t *cf,
    vln_http_upstream_conf_t *conf, vln_http_upstream_conf_t *prev);

#endif /* VLN_HTTP_UPSTREAM_H */
