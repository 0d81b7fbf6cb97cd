/*
 * The DNS resolver: host names to IPv4 and IPv6 addresses, service names
 * to weighted address lists (SRV) and addresses back to names (PTR),
 * asynchronously in a worker's event loop, with a cache per resolver.
 *
 * A caller takes a request with vln_resolve_start, fills name (and
 * service), handler, data and timeout, and calls vln_resolve_name (or
 * fills addr and calls vln_resolve_addr).  The handler gets the outcome,
 * possibly before that call returns; whatever the outcome, the caller
 * ends the request with the matching done operation.  The address array
 * and a PTR name handed to the handler are freed when it returns.
 */
#ifndef VLN_RESOLVER_H
#define VLN_RESOLVER_H

#include "vln_core.h"

#define VLN_RESOLVE_A          1
#define VLN_RESOLVE_CNAME      5
#define VLN_RESOLVE_PTR        12
#define VLN_RESOLVE_MX         15
#define VLN_RESOLVE_TXT        16
#define VLN_RESOLVE_AAAA       28
#define VLN_RESOLVE_SRV        33
#define VLN_RESOLVE_DNAME      39

#define VLN_RESOLVE_FORMERR    1
#define VLN_RESOLVE_SERVFAIL   2
#define VLN_RESOLVE_NXDOMAIN   3
#define VLN_RESOLVE_NOTIMP     4
#define VLN_RESOLVE_REFUSED    5
#define VLN_RESOLVE_TIMEDOUT   win32::WSAETIMEDOUT

/* What vln_resolve_start gives for a resolver without name servers. */
#define VLN_NO_RESOLVER        ((vln_resolver_ctx_t *) -1)

#define VLN_RESOLVER_MAX_RECURSION    50

/* A count of addresses whose answer is still outstanding. */
#define VLN_RESOLVER_PENDING   0xffff


typedef struct vln_resolver_s  vln_resolver_t;
typedef struct vln_resolver_ctx_s  vln_resolver_ctx_t;

typedef void (*vln_resolver_handler_pt)(vln_resolver_ctx_t *ctx);


/* One name server. */
typedef struct {
    vln_connection_t         *udp;
    vln_connection_t         *tcp;
    struct sockaddr          *sockaddr;
    socklen_t                 socklen;
    vln_str_t                 server;
    vln_log_t                 log;
    vln_buf_t                *read_buf;
    vln_buf_t                *write_buf;
    vln_resolver_t           *resolver;
} vln_resolver_connection_t;


/* One address of a result; name, priority and weight for SRV results. */
typedef struct {
    struct sockaddr          *sockaddr;
    socklen_t                 socklen;
    vln_str_t                 name;
    u_short                   priority;
    u_short                   weight;
} vln_resolver_addr_t;


/* One SRV target of a request, with its own sub-request. */
typedef struct {
    vln_str_t                 name;
    u_short                   priority;
    u_short                   weight;
    u_short                   port;
    vln_resolver_ctx_t       *ctx;
    vln_int_t                 state;
    vln_uint_t                naddrs;
    vln_addr_t               *addrs;
} vln_resolver_srv_name_t;


/* One SRV record of a cached answer. */
typedef struct {
    vln_str_t                 name;
    u_short                   priority;
    u_short                   weight;
    u_short                   port;
} vln_resolver_srv_t;


typedef struct {
    vln_rbtree_node_t         node;
    vln_queue_t               queue;

    /* the name, or for an address node the answer (or null) */
    u_char                   *name;
    /* the address of an IPv6 address node */
    struct in6_addr           addr6;

    u_short                   nlen;
    u_short                   qlen;

    /* the A (or SRV, or PTR) and the AAAA message, in one heap block at
     * query; null once answered */
    u_char                   *query;
    u_char                   *query6;

    /* one IPv4 address, an array of them, the CNAME target or an array
     * of vln_resolver_srv_t */
    union {
        in_addr_t             addr;
        in_addr_t            *addrs;
        u_char               *cname;
        vln_resolver_srv_t   *srvs;
    } u;

    u_char                    code;
    u_short                   naddrs;
    u_short                   nsrvs;
    u_short                   cnlen;

    union {
        struct in6_addr       addr6;
        struct in6_addr      *addrs6;
    } u6;

    u_short                   naddrs6;

    vln_time_sec_t            expire;
    vln_time_sec_t            valid;
    uint32_t                  ttl;

    unsigned                  tcp:1;
    unsigned                  tcp6:1;

    vln_uint_t                last_connection;

    vln_resolver_ctx_t       *waiting;
} vln_resolver_node_t;


struct vln_resolver_s {
    vln_event_t              *event;
    void                     *dummy;
    vln_log_t                *log;
    /* -1: the resolver's events print no socket of their own */
    vln_int_t                 ident;

    /* of vln_resolver_connection_t, in configuration order */
    vln_array_t               connections;
    vln_uint_t                last_connection;

    vln_rbtree_t              name_rbtree;
    vln_rbtree_node_t         name_sentinel;

    vln_rbtree_t              srv_rbtree;
    vln_rbtree_node_t         srv_sentinel;

    vln_rbtree_t              addr_rbtree;
    vln_rbtree_node_t         addr_sentinel;

    vln_queue_t               name_resend_queue;
    vln_queue_t               srv_resend_queue;
    vln_queue_t               addr_resend_queue;

    vln_queue_t               name_expire_queue;
    vln_queue_t               srv_expire_queue;
    vln_queue_t               addr_expire_queue;

    unsigned                  ipv4:1;
    unsigned                  ipv6:1;

    vln_rbtree_t              addr6_rbtree;
    vln_rbtree_node_t         addr6_sentinel;
    vln_queue_t               addr6_resend_queue;
    vln_queue_t               addr6_expire_queue;

    time_t                    resend_timeout;
    time_t                    tcp_timeout;
    time_t                    expire;
    time_t                    valid;

    vln_uint_t                log_level;
};


struct vln_resolver_ctx_s {
    vln_resolver_ctx_t       *next;
    vln_resolver_t           *resolver;
    vln_resolver_node_t      *node;

    /* -1, as the resolver's */
    vln_int_t                 ident;

    vln_int_t                 state;
    vln_str_t                 name;
    vln_str_t                 service;

    vln_time_sec_t            valid;
    vln_uint_t                naddrs;
    vln_resolver_addr_t      *addrs;
    vln_resolver_addr_t       addr;
    struct sockaddr_in        sin;

    vln_uint_t                count;
    vln_uint_t                nsrvs;
    vln_resolver_srv_name_t  *srvs;

    vln_resolver_handler_pt   handler;
    void                     *data;
    vln_msec_t                timeout;

    unsigned                  quick:1;
    unsigned                  async:1;
    unsigned                  cancelable:1;
    vln_uint_t                recursion;
    vln_event_t              *event;
};


/*
 * A resolver for the directive words names[0 .. n-1]: name servers
 * (host[:port], every address of a host name), "valid=TIME",
 * "ipv4=on|off", "ipv6=on|off".  n == 0 gives a resolver without name
 * servers.  Its record lives in cf->pool, whose cleanup releases its
 * cache and sockets.  Null after an emerg message (or when memory is
 * refused).
 */
vln_resolver_t *vln_resolver_create(vln_conf_t *cf, vln_str_t *names,
    vln_uint_t n);

/*
 * A zeroed request bound to r; or temp itself, completed at once (quick),
 * when temp names a dotted IPv4 address; VLN_NO_RESOLVER when r has no
 * name servers; null when memory is refused.
 */
vln_resolver_ctx_t *vln_resolve_start(vln_resolver_t *r,
    vln_resolver_ctx_t *temp);

/* Resolves ctx->name (SRV when ctx->service is set; the name is
 * lower-cased in place).  VLN_OK, answered or pending; VLN_ERROR after
 * freeing ctx. */
vln_int_t vln_resolve_name(vln_resolver_ctx_t *ctx);

/* Ends a name request in any state and frees it. */
void vln_resolve_name_done(vln_resolver_ctx_t *ctx);

/* Looks up the name of ctx->addr (IPv4 or IPv6).  VLN_OK, or VLN_ERROR
 * after freeing ctx. */
vln_int_t vln_resolve_addr(vln_resolver_ctx_t *ctx);

/* Ends an address request and frees it. */
void vln_resolve_addr_done(vln_resolver_ctx_t *ctx);

/* The text of a request's state: DNS codes 1-5 and the timeout. */
const char *vln_resolver_strerror(vln_int_t err);

/* A 31-bit pseudo-random number from three values of rand(). */
vln_uint_t vln_random(void);

#endif /* VLN_RESOLVER_H */
