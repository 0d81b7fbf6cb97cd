/*
 * The HTTP core module's records: the main, server and location
 * configurations, the listen options and the per-address tables built
 * from them, the location tree, and the operations other modules call on
 * them.
 */
#ifndef VLN_HTTP_CORE_MODULE_H
#define VLN_HTTP_CORE_MODULE_H

#include "vln_http_request.h"
#include "vln_http_phase.h"

typedef struct vln_http_core_srv_conf_s    vln_http_core_srv_conf_t;
typedef struct vln_http_core_loc_conf_s    vln_http_core_loc_conf_t;
typedef struct vln_http_location_tree_node_s  vln_http_location_tree_node_t;


/* A compiled expression of a location, server name or map. */
typedef struct {
    vln_uint_t                 capture;     /* 2 x group number */
    vln_uint_t                 index;       /* of the variable */
} vln_http_regex_variable_t;

struct vln_http_regex_s {
    vln_regex_t               *regex;
    vln_uint_t                 ncaptures;
    vln_http_regex_variable_t *variables;
    vln_uint_t                 nvariables;
    vln_str_t                  name;        /* the pattern */
};


/* The options of one `listen`. */
typedef struct {
    struct sockaddr           *sockaddr;
    socklen_t                  socklen;
    vln_str_t                  addr_text;

    unsigned                   set:1;
    unsigned                   default_server:1;
    unsigned                   bind:1;
    unsigned                   wildcard:1;
    unsigned                   ssl:1;
    unsigned                   http2:1;
    unsigned                   quic:1;
    unsigned                   ipv6only:1;
    unsigned                   deferred_accept:1;
    unsigned                   reuseport:1;
    unsigned                   so_keepalive:2;   /* 0 not given, 1 on, 2 off */
    unsigned                   proxy_protocol:1;

    int                        backlog;
    int                        rcvbuf;
    int                        sndbuf;
    int                        type;
    int                        protocol;
} vln_http_listen_opt_t;

/* One port of the main configuration's ports array. */
typedef struct {
    vln_int_t                  family;
    vln_int_t                  type;
    in_port_t                  port;
    vln_array_t                addrs;       /* of vln_http_conf_addr_t */
} vln_http_conf_port_t;

typedef struct {
    vln_http_regex_t          *regex;       /* null for a plain name */
    vln_http_core_srv_conf_t  *server;
    vln_str_t                  name;
} vln_http_server_name_t;

/* One address of a port while the configuration is read. */
typedef struct {
    vln_http_listen_opt_t      opt;

    unsigned                   protocols:3;
    unsigned                   protocols_set:1;
    unsigned                   protocols_changed:1;

    vln_hash_t                 hash;
    vln_hash_wildcard_t       *wc_head;
    vln_hash_wildcard_t       *wc_tail;

    vln_uint_t                 nregex;
    vln_http_server_name_t    *regex;

    vln_http_core_srv_conf_t  *default_server;
    vln_array_t                servers;     /* of core server pointers */
} vln_http_conf_addr_t;

typedef struct {
    vln_hash_combined_t        names;
    vln_uint_t                 nregex;
    vln_http_server_name_t    *regex;
} vln_http_virtual_names_t;

/* What a connection on one address needs. */
struct vln_http_addr_conf_s {
    vln_http_core_srv_conf_t  *default_server;
    vln_http_virtual_names_t  *virtual_names;

    unsigned                   ssl:1;
    unsigned                   http2:1;
    unsigned                   quic:1;
    unsigned                   proxy_protocol:1;
};

typedef struct {
    in_addr_t                  addr;        /* network order */
    vln_http_addr_conf_t       conf;
} vln_http_in_addr_t;

typedef struct {
    struct in6_addr            addr6;
    vln_http_addr_conf_t       conf;
} vln_http_in6_addr_t;

/* The servers field of an HTTP listening record. */
typedef struct {
    /* vln_http_in_addr_t or vln_http_in6_addr_t, by the record's family */
    void                      *addrs;
    vln_uint_t                 naddrs;
} vln_http_port_t;


/* One `error_page` rule. */
typedef struct {
    vln_int_t                  status;
    /* -1 keep the status, 0 take the redirected response's, else this */
    vln_int_t                  overwrite;
    vln_http_complex_value_t   value;       /* URI, named location or URL */
    vln_str_t                  args;        /* of a value without variables */
} vln_http_err_page_t;


struct vln_http_core_main_conf_s {
    vln_array_t                servers;     /* of core server pointers */

    vln_hash_t                 headers_in_hash;

    vln_http_phase_engine_t    phase_engine;
    vln_http_phase_t           phases[VLN_HTTP_PHASES];
    vln_hash_t                 variables_hash;
    vln_array_t                variables;
    vln_array_t                prefix_variables;
    vln_uint_t                 ncaptures;

    vln_uint_t                 server_names_hash_max_size;
    vln_uint_t                 server_names_hash_bucket_size;
    vln_uint_t                 variables_hash_max_size;
    vln_uint_t                 variables_hash_bucket_size;

    vln_hash_keys_arrays_t    *variables_keys;

    vln_array_t               *ports;       /* of vln_http_conf_port_t */
};


struct vln_http_core_srv_conf_s {
    vln_array_t                server_names;  /* of vln_http_server_name_t */

    vln_http_conf_ctx_t       *ctx;

    u_char                    *file_name;
    vln_uint_t                 line;

    vln_str_t                  server_name;

    size_t                     connection_pool_size;
    size_t                     request_pool_size;
    size_t                     client_header_buffer_size;

    vln_bufs_t                 large_client_header_buffers;

    vln_msec_t                 client_header_timeout;
    vln_uint_t                 max_headers;

    vln_flag_t                 ignore_invalid_headers;
    vln_flag_t                 merge_slashes;
    vln_flag_t                 underscores_in_headers;

    unsigned                   listen:1;
    unsigned                   captures:1;
    /* CONNECT is allowed (set by the tunnel module's pass directive) */
    unsigned                   allow_connect:1;

    vln_http_core_loc_conf_t **named_locations;
};


/* Values of the enumerations and masks of the location record. */
#define VLN_HTTP_SATISFY_ALL              0
#define VLN_HTTP_SATISFY_ANY              1

#define VLN_HTTP_LINGERING_OFF            0
#define VLN_HTTP_LINGERING_ON             1
#define VLN_HTTP_LINGERING_ALWAYS         2

#define VLN_HTTP_IMS_OFF                  0
#define VLN_HTTP_IMS_EXACT                1
#define VLN_HTTP_IMS_BEFORE               2

#define VLN_HTTP_KEEPALIVE_DISABLE_NONE   0x0002
#define VLN_HTTP_KEEPALIVE_DISABLE_MSIE6  0x0004
#define VLN_HTTP_KEEPALIVE_DISABLE_SAFARI 0x0008

#define VLN_HTTP_REQUEST_BODY_FILE_OFF    0
#define VLN_HTTP_REQUEST_BODY_FILE_ON     1
#define VLN_HTTP_REQUEST_BODY_FILE_CLEAN  2

#define VLN_HTTP_GZIP_PROXIED_OFF         0x0002
#define VLN_HTTP_GZIP_PROXIED_EXPIRED     0x0004
#define VLN_HTTP_GZIP_PROXIED_NO_CACHE    0x0008
#define VLN_HTTP_GZIP_PROXIED_NO_STORE    0x0010
#define VLN_HTTP_GZIP_PROXIED_PRIVATE     0x0020
#define VLN_HTTP_GZIP_PROXIED_NO_LM       0x0040
#define VLN_HTTP_GZIP_PROXIED_NO_ETAG     0x0080
#define VLN_HTTP_GZIP_PROXIED_AUTH        0x0100
#define VLN_HTTP_GZIP_PROXIED_ANY         0x0200

#define VLN_HTTP_SERVER_TOKENS_OFF        0
#define VLN_HTTP_SERVER_TOKENS_ON         1
#define VLN_HTTP_SERVER_TOKENS_BUILD      2


struct vln_http_core_loc_conf_s {
    vln_str_t                  name;
    vln_str_t                  escaped_name;

    vln_http_regex_t          *regex;

    unsigned                   noname:1;
    unsigned                   lmt_excpt:1;
    unsigned                   named:1;
    unsigned                   exact_match:1;
    unsigned                   noregex:1;
    unsigned                   auto_redirect:1;
    unsigned                   gzip_disable_msie6:2;   /* 3 = unset */

    vln_http_location_tree_node_t  *static_locations;
    vln_http_core_loc_conf_t **regex_locations;

    void                     **loc_conf;

    uint32_t                   limit_except;
    void                     **limit_except_loc_conf;

    vln_http_handler_t         handler;

    /* 0 for root; the location name's length for alias; all ones for
     * alias in an expression location */
    size_t                     alias;
    vln_str_t                  root;
    vln_str_t                  post_action;

    /* the script of a root or alias with variables (or an alias of an
     * expression location) */
    vln_array_t               *root_lengths;
    vln_array_t               *root_values;

    vln_array_t               *types;       /* of vln_hash_key_t */
    vln_hash_t                 types_hash;
    vln_str_t                  default_type;

    vln_off_t                  client_max_body_size;
    vln_off_t                  directio;
    vln_off_t                  directio_alignment;

    size_t                     client_body_buffer_size;
    size_t                     send_lowat;
    size_t                     postpone_output;
    size_t                     sendfile_max_chunk;
    size_t                     read_ahead;
    size_t                     subrequest_output_buffer_size;

    /* sizes that may hold variables (null: none) */
    vln_http_complex_value_t  *limit_rate;
    vln_http_complex_value_t  *limit_rate_after;

    vln_msec_t                 client_body_timeout;
    vln_msec_t                 send_timeout;
    vln_msec_t                 keepalive_time;
    vln_msec_t                 keepalive_timeout;
    vln_msec_t                 keepalive_min_timeout;
    vln_msec_t                 lingering_time;
    vln_msec_t                 lingering_timeout;
    vln_msec_t                 resolver_timeout;
    vln_msec_t                 auth_delay;

    /* a resolver without name servers when no level names one, shared
     * from the level above */
    vln_resolver_t            *resolver;

    vln_time_sec_t             keepalive_header;

    vln_uint_t                 keepalive_requests;
    vln_uint_t                 keepalive_disable;
    vln_uint_t                 satisfy;
    vln_uint_t                 lingering_close;
    vln_uint_t                 if_modified_since;
    vln_uint_t                 max_ranges;
    vln_uint_t                 client_body_in_file_only;

    vln_flag_t                 client_body_in_single_buffer;
    vln_flag_t                 internal;
    vln_flag_t                 sendfile;
    vln_flag_t                 aio;
    vln_flag_t                 aio_write;
    vln_flag_t                 tcp_nopush;
    vln_flag_t                 tcp_nodelay;
    vln_flag_t                 reset_timedout_connection;
    vln_flag_t                 absolute_redirect;
    vln_flag_t                 server_name_in_redirect;
    vln_flag_t                 port_in_redirect;
    vln_flag_t                 msie_padding;
    vln_flag_t                 msie_refresh;
    vln_flag_t                 log_not_found;
    vln_flag_t                 log_subrequest;
    vln_flag_t                 recursive_error_pages;
    vln_uint_t                 server_tokens;
    vln_flag_t                 chunked_transfer_encoding;
    vln_flag_t                 etag;
    vln_flag_t                 gzip_vary;

    vln_uint_t                 gzip_http_version;
    vln_uint_t                 gzip_proxied;
    vln_array_t               *gzip_disable;  /* of vln_regex_entry_t */

    /* the `early_hints` conditions (vln_http_complex_value_t) */
    vln_array_t               *early_hints;

    vln_array_t               *error_pages;   /* of vln_http_err_page_t */

    vln_path_t                *client_body_temp_path;

    /* null: no cache; else the parsed arguments */
    vln_open_file_cache_t     *open_file_cache;
    vln_time_sec_t             open_file_cache_valid;
    vln_uint_t                 open_file_cache_min_uses;
    vln_flag_t                 open_file_cache_errors;
    vln_flag_t                 open_file_cache_events;

    vln_log_t                 *error_log;

    vln_uint_t                 types_hash_max_size;
    vln_uint_t                 types_hash_bucket_size;

    vln_queue_t               *locations;
};


/* One entry of a level's location queue while the configuration is read. */
typedef struct {
    vln_queue_t                queue;
    vln_http_core_loc_conf_t  *exact;
    vln_http_core_loc_conf_t  *inclusive;
    vln_str_t                 *name;
    u_char                    *file_name;
    vln_uint_t                 line;
    vln_queue_t                list;
} vln_http_location_queue_t;

struct vln_http_location_tree_node_s {
    vln_http_location_tree_node_t  *left;
    vln_http_location_tree_node_t  *right;
    vln_http_location_tree_node_t  *tree;

    vln_http_core_loc_conf_t  *exact;
    vln_http_core_loc_conf_t  *inclusive;

    u_short                    len;
    u_char                     auto_redirect;
    u_char                     name[1];
};


extern vln_module_t  vln_http_core_module;

/* "GET": the method name of a request made a GET (error pages,
 * subrequests). */
extern vln_str_t     vln_http_core_get_method;


/*
 * Appends clcf to the level queue *locations (created in the temporary
 * pool on first use) as exact or inclusive entry, and sets its escaped
 * name.  VLN_OK or VLN_ERROR.
 */
vln_int_t vln_http_add_location(vln_conf_t *cf, vln_queue_t **locations,
    vln_http_core_loc_conf_t *clcf);

/*
 * Adds cscf to the address of lsopt, creating the port and address
 * entries of the main configuration as needed.  VLN_OK, or VLN_ERROR
 * after logging.
 */
vln_int_t vln_http_add_listen(vln_conf_t *cf, vln_http_core_srv_conf_t *cscf,
    vln_http_listen_opt_t *lsopt);

/*
 * Orders the locations of one server's level into its exact/prefix list,
 * named list and expression list, then builds the static trees.  Run by
 * the http block for every server.  VLN_OK or VLN_ERROR after logging.
 */
vln_int_t vln_http_init_locations(vln_conf_t *cf,
    vln_http_core_srv_conf_t *cscf, vln_http_core_loc_conf_t *pclcf);
vln_int_t vln_http_init_static_location_trees(vln_conf_t *cf,
    vln_http_core_loc_conf_t *pclcf);

/*
 * The final step of the http block: the ports' addresses, their name
 * tables and the listening records.  VLN_OK or VLN_ERROR after logging.
 */
vln_int_t vln_http_optimize_servers(vln_conf_t *cf,
    vln_http_core_main_conf_t *cmcf, vln_array_t *ports);

/*
 * Compiles rc->pattern from the configuration pool, recording the
 * largest capture count in the main configuration.  The record, or null
 * after logging the library's message at emerg.
 */
vln_http_regex_t *vln_http_regex_compile(vln_conf_t *cf,
    vln_regex_compile_t *rc);


/*
 * Matches one expression of a location or server name against s: VLN_OK,
 * VLN_DECLINED for no match, VLN_ERROR.  data is the caller's.
 */
typedef vln_int_t (*vln_http_regex_match_pt)(void *data, vln_http_regex_t *re,
    vln_str_t *s);

/*
 * The location lookup of a path, from the level whose module records
 * *loc_conf holds (a server's level to begin with); *loc_conf is left at
 * the chosen location's records.  match runs the expressions.  VLN_OK (an
 * exact or expression match), VLN_DONE (auto-redirect), VLN_AGAIN or
 * VLN_DECLINED (the longest prefix, or nothing, stays selected) or
 * VLN_ERROR (an expression failed).
 */
vln_int_t vln_http_find_location(void ***loc_conf, vln_str_t *uri,
    vln_http_regex_match_pt match, void *data);

/*
 * The plain matcher: VLN_OK, VLN_DECLINED, or VLN_ERROR after logging at
 * alert on data (a vln_log_t).
 */
vln_int_t vln_http_regex_match_plain(void *data, vln_http_regex_t *re,
    vln_str_t *s);

/* The request's matcher (data is the request): vln_http_regex_exec,
 * which sets the captures and named variables of a match. */
vln_int_t vln_http_regex_match_request(void *data, vln_http_regex_t *re,
    vln_str_t *s);

/*
 * The server of an address's name tables for host (lower case): exact
 * names, then wildcards, then the expressions in configuration order.
 * VLN_OK with *cscfp set, VLN_DECLINED when nothing matches (or there
 * are no tables), VLN_ERROR when an expression failed (logged at alert on
 * c's log).  Without r (a TLS server name) the expression that matched
 * is kept in c's HTTP connection state (c->data).  With r the
 * expressions run through r's matcher, which sets its captures and named
 * variables; without, through the plain one.
 */
vln_int_t vln_http_find_virtual_server(vln_connection_t *c,
    vln_http_virtual_names_t *virtual_names, vln_str_t *host,
    vln_http_request_t *r, vln_http_core_srv_conf_t **cscfp);

/*
 * The address configuration of connection c from its listening record:
 * the entry equal to the local address, else the last (the wildcard).
 * Null when the local address cannot be had.
 */
vln_http_addr_conf_t *vln_http_find_addr_conf(vln_connection_t *c);

/*
 * Applies the location now in r->loc_conf to r: its limit_except block
 * for a method in the mask, the error log (main request only), the
 * request-body settings, the end of keepalive, tcp_nopush and the
 * location's content handler.
 */
void vln_http_update_location_config(vln_http_request_t *r);

/* Points c's log at the targets of log, keeping a debugged connection's
 * level. */
void vln_http_set_connection_log(vln_connection_t *c, vln_log_t *log);

/* The entry point of every HTTP listening socket. */
void vln_http_init_connection(vln_connection_t *c);

#endif /* VLN_HTTP_CORE_MODULE_H */
