/*
 * The HTTP request record, the connection's HTTP state between requests
 * and the header-line records of both directions.
 *
 * Every HTTP/1.x request, subrequest and HTTP/2 stream's request is one
 * vln_http_request_t, zeroed from its own pool.  The request-line and
 * header parsers keep their resumable state and every position they find
 * here, so the bytes may arrive in any number of pieces.
 */
#ifndef VLN_HTTP_REQUEST_H
#define VLN_HTTP_REQUEST_H

#include "vln_core.h"

typedef struct vln_http_request_s             vln_http_request_t;
typedef struct vln_http_connection_s          vln_http_connection_t;
typedef struct vln_http_log_ctx_s             vln_http_log_ctx_t;
typedef struct vln_http_posted_request_s      vln_http_posted_request_t;
typedef struct vln_header_line_s              vln_header_line_t;

/* Records of other parts of the HTTP core, used here only by pointer. */
typedef struct vln_http_addr_conf_s           vln_http_addr_conf_t;
typedef struct vln_http_conf_ctx_s            vln_http_conf_ctx_t;
typedef struct vln_http_regex_s               vln_http_regex_t;
typedef struct vln_http_cache_s               vln_http_cache_t;
typedef struct vln_http_upstream_s            vln_http_upstream_t;
typedef struct vln_http_request_body_s        vln_http_request_body_t;
typedef struct vln_http_postponed_request_s   vln_http_postponed_request_t;
typedef struct vln_http_post_subrequest_s     vln_http_post_subrequest_t;
typedef struct vln_http_cleanup_s             vln_http_cleanup_t;
typedef struct vln_http_v2_stream_s           vln_http_v2_stream_t;

typedef vln_variable_value_t  vln_http_variable_value_t;

typedef void (*vln_http_event_handler_t)(vln_http_request_t *r);
typedef vln_int_t (*vln_http_handler_t)(vln_http_request_t *r);
typedef u_char *(*vln_http_log_handler_t)(vln_http_request_t *r,
    vln_http_request_t *sr, u_char *buf, size_t len);


/* Method bits; a method outside this table is accepted as UNKNOWN. */
#define VLN_HTTP_UNKNOWN                   0x00000001
#define VLN_HTTP_GET                       0x00000002
#define VLN_HTTP_HEAD                      0x00000004
#define VLN_HTTP_POST                      0x00000008
#define VLN_HTTP_PUT                       0x00000010
#define VLN_HTTP_DELETE                    0x00000020
#define VLN_HTTP_MKCOL                     0x00000040
#define VLN_HTTP_COPY                      0x00000080
#define VLN_HTTP_MOVE                      0x00000100
#define VLN_HTTP_OPTIONS                   0x00000200
#define VLN_HTTP_PROPFIND                  0x00000400
#define VLN_HTTP_PROPPATCH                 0x00000800
#define VLN_HTTP_LOCK                      0x00001000
#define VLN_HTTP_UNLOCK                    0x00002000
#define VLN_HTTP_PATCH                     0x00004000
#define VLN_HTTP_TRACE                     0x00008000
#define VLN_HTTP_CONNECT                   0x00010000

/* http_version: major * 1000 + minor */
#define VLN_HTTP_VERSION_9                 9
#define VLN_HTTP_VERSION_10                1000
#define VLN_HTTP_VERSION_11                1001
#define VLN_HTTP_VERSION_20                2000

/* headers_in.connection_type */
#define VLN_HTTP_CONNECTION_CLOSE          1
#define VLN_HTTP_CONNECTION_KEEP_ALIVE     2

/* the bytes of lowcase_header; a power of two, the parser wraps on it */
#define VLN_HTTP_LC_HEADER_LEN             32

/* "HTTP" in the byte order of the platform, marking a request record */
#define VLN_HTTP_REQUEST_SIGNATURE         0x50545448

/* Header lines a part of the incoming and outgoing lists. */
#define VLN_HTTP_HEADERS_PART              20
#define VLN_HTTP_TRAILERS_PART             4


/*
 * One header line.  name and value point into the header buffer (each
 * NUL-terminated in place once stored); lowcase_name holds name.len
 * lower-cased bytes; next links the lines of the same name, in order.
 */
struct vln_header_line_s {
    vln_uint_t           hash;
    vln_str_t            name;
    vln_str_t            value;
    u_char              *lowcase_name;
    vln_header_line_t   *next;
};


typedef struct {
    vln_list_t           headers;    /* of vln_header_line_t */
    vln_uint_t           count;      /* lines received, against max_headers */

    /* the known headers, in the order of vln_http_headers_in */
    vln_header_line_t   *host;
    vln_header_line_t   *connection;
    vln_header_line_t   *if_modified_since;
    vln_header_line_t   *if_unmodified_since;
    vln_header_line_t   *if_match;
    vln_header_line_t   *if_none_match;
    vln_header_line_t   *user_agent;
    vln_header_line_t   *referer;
    vln_header_line_t   *content_length;
    vln_header_line_t   *content_range;
    vln_header_line_t   *content_type;
    vln_header_line_t   *range;
    vln_header_line_t   *if_range;
    vln_header_line_t   *transfer_encoding;
    vln_header_line_t   *te;
    vln_header_line_t   *expect;
    vln_header_line_t   *upgrade;
    vln_header_line_t   *accept_encoding;
    vln_header_line_t   *via;
    vln_header_line_t   *authorization;
    vln_header_line_t   *proxy_authorization;
    vln_header_line_t   *keep_alive;
    vln_header_line_t   *x_forwarded_for;
    vln_header_line_t   *x_real_ip;
    vln_header_line_t   *depth;
    vln_header_line_t   *destination;
    vln_header_line_t   *overwrite;
    vln_header_line_t   *date;
    vln_header_line_t   *cookie;

    vln_str_t            user;       /* Basic credentials */
    vln_str_t            passwd;

    /* the validated, lower-cased host of the request line or "Host" */
    vln_str_t            server;

    vln_off_t            content_length_n;   /* -1: none */
    vln_time_sec_t       keep_alive_n;       /* -1: none */

    unsigned             connection_type:2;
    unsigned             chunked:1;
    unsigned             multi:1;
    unsigned             multi_linked:1;
    unsigned             msie:1;
    unsigned             msie6:1;
    unsigned             opera:1;
    unsigned             gecko:1;
    unsigned             chrome:1;
    unsigned             safari:1;
    unsigned             konqueror:1;
} vln_http_headers_in_t;


typedef struct {
    vln_list_t           headers;    /* of vln_header_line_t */
    vln_list_t           trailers;

    vln_uint_t           status;
    vln_str_t            status_line;

    vln_header_line_t   *server;
    vln_header_line_t   *date;
    vln_header_line_t   *content_length;
    vln_header_line_t   *content_encoding;
    vln_header_line_t   *location;
    vln_header_line_t   *refresh;
    vln_header_line_t   *last_modified;
    vln_header_line_t   *content_range;
    vln_header_line_t   *accept_ranges;
    vln_header_line_t   *www_authenticate;
    vln_header_line_t   *expires;
    vln_header_line_t   *etag;

    vln_header_line_t   *cache_control;
    vln_header_line_t   *link;

    vln_str_t           *override_charset;

    size_t               content_type_len;
    vln_str_t            content_type;
    vln_str_t            charset;
    u_char              *content_type_lowcase;
    vln_uint_t           content_type_hash;

    vln_off_t            content_length_n;   /* -1: not known */
    vln_off_t            content_offset;
    vln_time_sec_t       date_time;
    vln_time_sec_t       last_modified_time; /* -1: not known */
} vln_http_headers_out_t;


/*
 * A header handler: runs for a known header line once it is stored;
 * offset is the place of the header's pointer in vln_http_headers_in_t
 * (or vln_http_headers_out_t).  VLN_OK, or VLN_ERROR after the handler
 * has finalised the request itself.
 */
typedef vln_int_t (*vln_http_header_handler_pt)(vln_http_request_t *r,
    vln_header_line_t *h, vln_uint_t offset);

/* A row of a known-header table. */
typedef struct {
    vln_str_t                    name;
    vln_uint_t                   offset;
    vln_http_header_handler_pt   handler;
} vln_http_header_t;

/* The row of a response header copied by name. */
typedef struct {
    vln_str_t                    name;
    vln_uint_t                   offset;
} vln_http_header_out_t;

/*
 * The 30 known request headers ("Host" ... "Cookie") and the response
 * headers upstream modules copy by name, each ended by a row with an
 * empty name.  Proxy-Connection has no pointer: its offset is 0.
 */
extern vln_http_header_t      vln_http_headers_in[];
extern vln_http_header_out_t  vln_http_headers_out[];


/*
 * The HTTP state of a client connection between requests, zeroed from
 * the connection pool.
 */
struct vln_http_connection_s {
    vln_http_addr_conf_t   *addr_conf;      /* the address it came in on */
    vln_http_conf_ctx_t    *conf_ctx;       /* that address's default server */

    /* the TLS server name that chose the server, and the expression that
     * matched it, if any */
    vln_str_t              *ssl_servername;
    vln_http_regex_t       *ssl_servername_regex;

    /* large header buffers in use and ready for reuse */
    vln_chain_t            *busy;
    vln_int_t               nbusy;
    vln_chain_t            *free;

    /* what keepalive_timeout leaves after keepalive_min_timeout */
    vln_msec_t              keepalive;

    unsigned                ssl:1;
    unsigned                proxy_protocol:1;
};


/* What error-log lines add about a connection, from its pool. */
struct vln_http_log_ctx_s {
    vln_connection_t       *connection;
    vln_http_request_t     *request;          /* whose log handler runs */
    vln_http_request_t     *current_request;  /* may be a subrequest */
};


struct vln_http_posted_request_s {
    vln_http_request_t          *request;
    vln_http_posted_request_t   *next;
};


/*
 * Appends r to the end of the posted-request list of its main request,
 * whose write handlers the connection runs after the current event.
 * node is a record the caller owns, or null to take one from r's pool.
 * VLN_OK, or VLN_ERROR when the pool refuses the memory.
 */
vln_int_t vln_http_post_request(vln_http_request_t *r,
    vln_http_posted_request_t *node);


struct vln_http_request_s {
    uint32_t                          signature;   /* "HTTP" */

    vln_connection_t                 *connection;

    void                            **ctx;
    void                            **main_conf;
    void                            **srv_conf;
    void                            **loc_conf;

    vln_http_event_handler_t          read_event_handler;
    vln_http_event_handler_t          write_event_handler;

    vln_http_cache_t                 *cache;
    vln_http_upstream_t              *upstream;
    vln_array_t                      *upstream_states;

    vln_pool_t                       *pool;        /* null once freed */
    vln_buf_t                        *header_in;

    vln_http_headers_in_t             headers_in;
    vln_http_headers_out_t            headers_out;

    vln_http_request_body_t          *request_body;

    vln_time_sec_t                    lingering_time;
    vln_time_sec_t                    start_sec;
    vln_msec_t                        start_msec;

    vln_uint_t                        method;
    vln_uint_t                        http_version;

    vln_str_t                         request_line;
    vln_str_t                         uri;
    vln_str_t                         args;
    vln_str_t                         exten;
    vln_str_t                         unparsed_uri;

    vln_str_t                         method_name;
    vln_str_t                         http_protocol;
    vln_str_t                         schema;

    vln_chain_t                      *out;
    vln_http_request_t               *main;
    vln_http_request_t               *parent;
    vln_http_postponed_request_t     *postponed;
    vln_http_post_subrequest_t       *post_subrequest;
    vln_http_posted_request_t        *posted_requests;

    vln_int_t                         phase_handler;
    vln_http_handler_t                content_handler;
    vln_uint_t                        access_code;

    vln_http_variable_value_t        *variables;

    vln_int_t                         ncaptures;
    int                              *captures;
    u_char                           *captures_data;

    size_t                            limit_rate;
    size_t                            limit_rate_after;

    /* of the main request: the event loop's pass the response last
     * worked in, the connection's sent bytes when it began and what the
     * copy filter handed on in it; a pass gives a response its write
     * limit (vln_http_pass_begin) */
    vln_uint_t                        pass;
    vln_off_t                         pass_sent;
    vln_off_t                         pass_copied;

    size_t                            header_size;   /* response header sent */
    vln_off_t                         request_length;

    vln_uint_t                        err_status;

    vln_http_connection_t            *http_connection;
    vln_http_v2_stream_t             *stream;

    vln_http_log_handler_t            log_handler;

    vln_http_cleanup_t               *cleanup;

    uint16_t                          port;
    uint16_t                          count;       /* of the main request */
    uint8_t                           subrequests;
    uint8_t                           blocked;

    unsigned                          complex_uri:1;
    unsigned                          quoted_uri:1;
    unsigned                          plus_in_uri:1;
    unsigned                          empty_path_in_uri:1;
    unsigned                          invalid_header:1;
    unsigned                          add_uri_to_alias:1;
    unsigned                          valid_location:1;
    unsigned                          valid_unparsed_uri:1;
    unsigned                          uri_changed:1;
    unsigned                          uri_changes:4;

    unsigned                          request_body_in_single_buf:1;
    unsigned                          request_body_in_file_only:1;
    unsigned                          request_body_in_persistent_file:1;
    unsigned                          request_body_in_clean_file:1;
    unsigned                          request_body_file_group_access:1;
    unsigned                          request_body_file_log_level:3;
    unsigned                          request_body_no_buffering:1;

    unsigned                          subrequest_in_memory:1;
    unsigned                          waited:1;

    unsigned                          gzip_tested:1;
    unsigned                          gzip_ok:1;
    unsigned                          gzip_vary:1;

    unsigned                          realloc_captures:1;

    unsigned                          limit_conn_status:3;
    unsigned                          limit_req_status:3;
    unsigned                          limit_rate_set:1;
    unsigned                          limit_rate_after_set:1;

    unsigned                          pipeline:1;
    unsigned                          chunked:1;
    unsigned                          header_only:1;
    unsigned                          expect_trailers:1;
    unsigned                          keepalive:1;
    unsigned                          lingering_close:1;
    unsigned                          discard_body:1;
    unsigned                          reading_body:1;
    unsigned                          internal:1;
    unsigned                          error_page:1;
    unsigned                          filter_finalize:1;
    unsigned                          post_action:1;
    unsigned                          request_complete:1;
    unsigned                          header_sent:1;
    unsigned                          response_sent:1;
    unsigned                          expect_tested:1;
    unsigned                          root_tested:1;
    unsigned                          done:1;
    unsigned                          logged:1;
    unsigned                          terminated:1;

    unsigned                          buffered:4;

    unsigned                          main_filter_need_in_memory:1;
    unsigned                          filter_need_in_memory:1;
    unsigned                          filter_need_temporary:1;
    unsigned                          preserve_body:1;
    unsigned                          allow_ranges:1;
    unsigned                          subrequest_ranges:1;
    unsigned                          single_range:1;
    unsigned                          disable_not_modified:1;
    unsigned                          stat_reading:1;
    unsigned                          stat_writing:1;

    unsigned                          background:1;
    /* the response comes from the file cache */
    unsigned                          cached:1;
    /* the request produced output of its own (the copy filter saw data) */
    unsigned                          request_output:1;

    /* parser state, saved between calls */
    uint32_t                          state;

    vln_uint_t                        header_hash;
    vln_uint_t                        lowcase_index;
    u_char                            lowcase_header[VLN_HTTP_LC_HEADER_LEN];

    /* the last header line parsed, in header_in */
    u_char                           *header_name_start;
    u_char                           *header_name_end;
    u_char                           *header_start;
    u_char                           *header_end;

    /* what the request-line parser found, in header_in */
    u_char                           *uri_start;
    u_char                           *uri_end;
    u_char                           *uri_ext;     /* start of the extension */
    u_char                           *args_start;  /* first byte after "?" */
    u_char                           *request_start;
    u_char                           *request_end;
    u_char                           *method_end;
    u_char                           *schema_start;
    u_char                           *schema_end;
    u_char                           *host_start;
    u_char                           *host_end;

    uint16_t                          http_minor;
    uint16_t                          http_major;

    /* the node a terminated main request is posted with, so that
     * terminating needs no memory */
    vln_http_posted_request_t         terminal_posted;
};

#endif /* VLN_HTTP_REQUEST_H */
