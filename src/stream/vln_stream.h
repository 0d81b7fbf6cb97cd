/*
 * The TCP stream proxy: the records every stream module shares (the
 * configuration levels, the module context, the core configurations, the
 * listening tables, the phase engine and the session), its status codes
 * and the operations the stream modules call.
 */
#ifndef VLN_STREAM_H
#define VLN_STREAM_H

#include "vln_core.h"
#include "vln_event_core.h"
#include "vln_event_connect.h"
#include "vln_event_openssl.h"
#include "vln_resolver.h"


typedef struct vln_stream_session_s  vln_stream_session_t;

#include "vln_stream_variables.h"
#include "vln_stream_script.h"
#include "vln_stream_upstream.h"
#include "vln_stream_upstream_round_robin.h"


/* directive levels of the stream block */
#define VLN_STREAM_MAIN_CONF      0x02000000
#define VLN_STREAM_SRV_CONF       0x04000000
#define VLN_STREAM_UPS_CONF       0x08000000

#define VLN_STREAM_MAIN_CONF_OFFSET  offsetof(vln_stream_conf_ctx_t, main_conf)
#define VLN_STREAM_SRV_CONF_OFFSET   offsetof(vln_stream_conf_ctx_t, srv_conf)

/* session results */
#define VLN_STREAM_OK                     200
#define VLN_STREAM_BAD_REQUEST            400
#define VLN_STREAM_FORBIDDEN              403
#define VLN_STREAM_INTERNAL_SERVER_ERROR  500
#define VLN_STREAM_BAD_GATEWAY            502
#define VLN_STREAM_SERVICE_UNAVAILABLE    503

/* the session's "STRM" */
#define VLN_STREAM_SIGNATURE      0x4D525453

/* the write filter's bit in a connection's buffered mask */
#define VLN_STREAM_WRITE_BUFFERED  0x10

/* the longest PROXY header a client may send */
#define VLN_STREAM_PROXY_PEEK     4096


typedef enum {
    VLN_STREAM_POST_ACCEPT_PHASE = 0,
    VLN_STREAM_PREACCESS_PHASE,
    VLN_STREAM_ACCESS_PHASE,
    VLN_STREAM_SSL_PHASE,
    VLN_STREAM_PREREAD_PHASE,
    VLN_STREAM_CONTENT_PHASE,
    VLN_STREAM_LOG_PHASE
} vln_stream_phases;

#define VLN_STREAM_PHASES  7


/* One level: every server's main_conf is the block's array. */
typedef struct {
    void        **main_conf;
    void        **srv_conf;
} vln_stream_conf_ctx_t;


/* The context of every stream module; each slot may be null. */
typedef struct {
    vln_int_t            (*preconfiguration)(vln_conf_t *cf);
    vln_int_t            (*postconfiguration)(vln_conf_t *cf);

    void                *(*create_main_conf)(vln_conf_t *cf);
    char                *(*init_main_conf)(vln_conf_t *cf, void *conf);

    void                *(*create_srv_conf)(vln_conf_t *cf);
    char                *(*merge_srv_conf)(vln_conf_t *cf, void *prev,
                                           void *conf);
} vln_stream_module_t;


typedef struct vln_stream_phase_handler_s  vln_stream_phase_handler_t;

/* A phase handler: VLN_OK, VLN_DECLINED, VLN_AGAIN, VLN_DONE, VLN_ERROR
 * or a session status. */
typedef vln_int_t (*vln_stream_handler_pt)(vln_stream_session_t *s);

/* A server's content handler: owns the session from then on. */
typedef void (*vln_stream_content_handler_pt)(vln_stream_session_t *s);

/* A checker: VLN_OK stops the runner, VLN_AGAIN runs the entry now
 * current. */
typedef vln_int_t (*vln_stream_phase_handler_pt)(vln_stream_session_t *s,
    vln_stream_phase_handler_t *ph);

struct vln_stream_phase_handler_s {
    vln_stream_phase_handler_pt   checker;
    vln_stream_handler_pt         handler;
    vln_uint_t                    next;
};


typedef struct {
    vln_array_t                handlers;    /* of vln_stream_handler_pt */
} vln_stream_phase_t;


typedef struct {
    vln_array_t                servers;     /* of vln_stream_core_srv_conf_t * */

    vln_stream_phase_handler_t *phase_engine;

    vln_hash_t                 variables_hash;
    vln_array_t                variables;         /* vln_stream_variable_t */
    vln_array_t                prefix_variables;  /* vln_stream_variable_t */
    vln_uint_t                 ncaptures;

    vln_uint_t                 server_names_hash_max_size;
    vln_uint_t                 server_names_hash_bucket_size;
    vln_uint_t                 variables_hash_max_size;
    vln_uint_t                 variables_hash_bucket_size;

    vln_hash_keys_arrays_t    *variables_keys;

    vln_array_t               *ports;       /* of vln_stream_conf_port_t */

    vln_stream_phase_t         phases[VLN_STREAM_PHASES];
} vln_stream_core_main_conf_t;


typedef struct vln_stream_core_srv_conf_s  vln_stream_core_srv_conf_t;

typedef struct {
    vln_stream_regex_t          *regex;
    vln_stream_core_srv_conf_t  *server;
    vln_str_t                    name;
} vln_stream_server_name_t;

struct vln_stream_core_srv_conf_s {
    vln_array_t                    server_names;  /* vln_stream_server_name_t */

    vln_stream_content_handler_pt  handler;

    vln_stream_conf_ctx_t         *ctx;

    u_char                        *file_name;
    vln_uint_t                     line;

    vln_str_t                      server_name;

    vln_flag_t                     tcp_nodelay;
    size_t                         preread_buffer_size;
    vln_msec_t                     preread_timeout;

    vln_log_t                     *error_log;

    vln_msec_t                     resolver_timeout;
    vln_resolver_t                *resolver;

    vln_msec_t                     proxy_protocol_timeout;

    unsigned                       listen:1;
    unsigned                       captures:1;
};


typedef struct {
    struct sockaddr           *sockaddr;
    socklen_t                  socklen;
    vln_str_t                  addr_text;

    unsigned                   set:1;
    unsigned                   default_server:1;
    unsigned                   bind:1;
    unsigned                   wildcard:1;
    unsigned                   ssl:1;
    unsigned                   ipv6only:1;
    unsigned                   so_keepalive:2;
    unsigned                   proxy_protocol:1;

    int                        backlog;
    int                        rcvbuf;
    int                        sndbuf;
    int                        type;
} vln_stream_listen_opt_t;


typedef struct {
    vln_stream_listen_opt_t       opt;

    unsigned                      protocols:2;
    unsigned                      protocols_set:1;
    unsigned                      protocols_changed:1;

    vln_hash_t                    hash;
    vln_hash_wildcard_t          *wc_head;
    vln_hash_wildcard_t          *wc_tail;

    vln_uint_t                    nregex;
    vln_stream_server_name_t     *regex;

    vln_stream_core_srv_conf_t   *default_server;
    vln_array_t                   servers;  /* vln_stream_core_srv_conf_t * */
} vln_stream_conf_addr_t;

typedef struct {
    int                        family;
    int                        type;
    in_port_t                  port;
    vln_array_t                addrs;       /* of vln_stream_conf_addr_t */
} vln_stream_conf_port_t;


typedef struct {
    vln_hash_combined_t           names;
    vln_uint_t                    nregex;
    vln_stream_server_name_t     *regex;
} vln_stream_virtual_names_t;

typedef struct {
    vln_stream_core_srv_conf_t   *default_server;
    vln_stream_virtual_names_t   *virtual_names;
    unsigned                      ssl:1;
    unsigned                      proxy_protocol:1;
} vln_stream_addr_conf_t;

typedef struct {
    in_addr_t                  addr;
    vln_stream_addr_conf_t     conf;
} vln_stream_in_addr_t;

typedef struct {
    struct in6_addr            addr6;
    vln_stream_addr_conf_t     conf;
} vln_stream_in6_addr_t;

/* A listening socket's servers field. */
typedef struct {
    void                      *addrs;
    vln_uint_t                 naddrs;
} vln_stream_port_t;


struct vln_stream_session_s {
    uint32_t                       signature;       /* "STRM" */

    vln_connection_t              *connection;

    vln_off_t                        received;
    vln_time_sec_t                 start_sec;
    vln_msec_t                     start_msec;

    vln_log_handler_pt             log_handler;

    void                         **ctx;
    void                         **main_conf;
    void                         **srv_conf;

    vln_stream_virtual_names_t    *virtual_names;

    vln_stream_upstream_t         *upstream;
    vln_array_t                   *upstream_states;
                                      /* of vln_stream_upstream_state_t */
    vln_stream_variable_value_t   *variables;

    vln_uint_t                     ncaptures;
    int                           *captures;
    u_char                        *captures_data;

    vln_uint_t                     phase_handler;
    vln_uint_t                     status;

    unsigned                       ssl:1;
    unsigned                       limit_conn_status:2;
    /* the log phase has run: a second end closes without it */
    unsigned                       logged:1;
};


/* The output chain's head: from_upstream 1 writes to the client. */
typedef vln_int_t (*vln_stream_filter_pt)(vln_stream_session_t *s,
    vln_chain_t *chain, vln_uint_t from_upstream);

extern vln_stream_filter_pt  vln_stream_top_filter;


#define vln_stream_get_module_ctx(s, module)   (s)->ctx[module.ctx_index]
#define vln_stream_set_ctx(s, c, module)       s->ctx[module.ctx_index] = c;
#define vln_stream_delete_ctx(s, module)       s->ctx[module.ctx_index] = NULL;

#define vln_stream_get_module_main_conf(s, module)                            \
    (s)->main_conf[module.ctx_index]
#define vln_stream_get_module_srv_conf(s, module)                             \
    (s)->srv_conf[module.ctx_index]

#define vln_stream_conf_get_module_main_conf(cf, module)                      \
    ((vln_stream_conf_ctx_t *) cf->ctx)->main_conf[module.ctx_index]
#define vln_stream_conf_get_module_srv_conf(cf, module)                       \
    ((vln_stream_conf_ctx_t *) cf->ctx)->srv_conf[module.ctx_index]

/* The configuration of module in the block being read, from any cycle
 * (null when the cycle has no stream block). */
#define vln_stream_cycle_get_module_main_conf(cycle, module)                  \
    ((cycle)->conf_ctx[vln_stream_module.index]                               \
     ? ((vln_stream_conf_ctx_t *) (cycle)->conf_ctx[vln_stream_module.index]) \
           ->main_conf[(module).ctx_index]                                    \
     : NULL)


extern vln_module_t  vln_stream_module;
extern vln_module_t  vln_stream_core_module;
extern vln_module_t  vln_stream_proxy_module;
extern vln_module_t  vln_stream_upstream_module;
extern vln_module_t  vln_stream_write_filter_module;

extern vln_uint_t    vln_stream_max_module;


/* A configuration level inside the block (a `server` or an `upstream`):
 * the block's main records and a new server record of every module.
 * Null when memory is refused. */
vln_stream_conf_ctx_t *vln_stream_new_level(vln_conf_t *cf);

/* The listen handler's step: records one address of cscf.  VLN_OK, or
 * VLN_ERROR after an emerg message. */
vln_int_t vln_stream_add_listen(vln_conf_t *cf,
    vln_stream_core_srv_conf_t *cscf, vln_stream_listen_opt_t *opt);

/* The end of the block: name tables and listening sockets of every
 * port.  VLN_OK or VLN_ERROR after logging. */
vln_int_t vln_stream_optimize_servers(vln_conf_t *cf,
    vln_stream_core_main_conf_t *cmcf);

/* The listening handler: owns c from then on (every failure closes it). */
void vln_stream_init_connection(vln_connection_t *c);

/* Event handler that runs the phases of the session of ev's connection. */
void vln_stream_session_handler(vln_event_t *ev);

/* Runs the phase engine from s->phase_handler. */
void vln_stream_core_run_phases(vln_stream_session_t *s);

/* The checkers of the engine's entries. */
vln_int_t vln_stream_core_generic_phase(vln_stream_session_t *s,
    vln_stream_phase_handler_t *ph);
vln_int_t vln_stream_core_preread_phase(vln_stream_session_t *s,
    vln_stream_phase_handler_t *ph);
vln_int_t vln_stream_core_content_phase(vln_stream_session_t *s,
    vln_stream_phase_handler_t *ph);

/*
 * The reads of the preread checker: the client's bytes into its buffer
 * of cscf's preread_buffer_size, the handler asked again after each
 * read, until it decides.  Its result, VLN_AGAIN with *wait set when
 * the socket has nothing now, VLN_STREAM_OK when the client ended,
 * VLN_STREAM_BAD_REQUEST ("preread buffer full") or VLN_ERROR.
 */
vln_int_t vln_stream_core_preread(vln_stream_session_t *s,
    vln_stream_phase_handler_t *ph, vln_stream_core_srv_conf_t *cscf,
    vln_uint_t *wait);

/* Builds the engine from the phases' handler arrays.  VLN_OK or
 * VLN_ERROR. */
vln_int_t vln_stream_init_phase_handlers(vln_conf_t *cf,
    vln_stream_core_main_conf_t *cmcf);

/* Ends s with status: the log handlers run (once), the connection is
 * closed and the pool with the session freed. */
void vln_stream_finalize_session(vln_stream_session_t *s, vln_uint_t rc);

/* Closes c (after a TLS shutdown, which may finish later) and frees its
 * pool. */
void vln_stream_close_connection(vln_connection_t *c);

/* The log context: " while ACTION, client: ..., server: ..." and the
 * session's own log_handler. */
u_char *vln_stream_log_error(vln_log_t *log, u_char *buf, size_t len);

/*
 * Checks host and normalises it in place (lower case, no trailing dot,
 * port cut off); alloc asks for a copy in pool even when nothing
 * changes.  VLN_OK, VLN_DECLINED (invalid) or VLN_ERROR.
 */
vln_int_t vln_stream_validate_host(vln_str_t *host, vln_pool_t *pool,
    vln_uint_t alloc);

/* The server of s's address named host: VLN_OK with *cscfp set,
 * VLN_DECLINED when none, VLN_ERROR. */
vln_int_t vln_stream_find_virtual_server(vln_stream_session_t *s,
    vln_str_t *host, vln_stream_core_srv_conf_t **cscfp);

/* Moves s to server cscf: its configuration and its error log. */
void vln_stream_set_virtual_server(vln_stream_session_t *s,
    vln_stream_core_srv_conf_t *cscf);

/* Gives c's log the target of log (level too unless c debugs). */
void vln_stream_set_log(vln_connection_t *c, vln_log_t *log);

#endif /* VLN_STREAM_H */
