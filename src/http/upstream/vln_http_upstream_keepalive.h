/*
 * The connection cache of explicit upstream groups: idle connections to
 * a group's servers kept after a response and handed to later requests
 * to the same server address, so that they skip the connect and the TLS
 * handshake.
 *
 *     keepalive N [local];      32 local by default; 0: off
 *     keepalive_requests N;     1000
 *     keepalive_time T;         1h
 *     keepalive_timeout T;      60s
 *
 * The cache wraps whatever balancer the group has: it takes over the
 * peer connection's get and free and forwards the rest.  A protocol
 * module takes part by setting u->keepalive when the response left the
 * connection reusable (the framework adds request_body_sent); anything
 * it keeps on the connection's pool stays with the connection while it
 * is cached (the pool is destroyed when the connection closes), and a
 * connection handed back by get has pc->cached set.  See docs/upstream.md.
 */
#ifndef VLN_HTTP_UPSTREAM_KEEPALIVE_H
#define VLN_HTTP_UPSTREAM_KEEPALIVE_H

#include "vln_http_upstream.h"


/* The longest TLS server name a cached connection remembers; a
 * connection checked for a longer one is not cached. */
#define VLN_HTTP_UPSTREAM_KEEPALIVE_NAME_LEN  256


typedef struct {
    vln_uint_t                       max_cached;  /* unset -1; 0 off */
    vln_uint_t                       requests;
    vln_msec_t                       time;
    vln_msec_t                       timeout;

    vln_queue_t                      cache;       /* newest first */
    vln_queue_t                      free;

    vln_http_upstream_init_peer_pt   init_peer;

    vln_uint_t                       local;
} vln_http_upstream_keepalive_srv_conf_t;


/* What a TLS connection was made for: a request reuses it only with the
 * same context and name, checked when it checks. */
typedef struct {
    vln_ssl_t                       *ssl;        /* null: plain TCP */
    vln_uint_t                       verified;   /* certificate checked */
    vln_uint_t                       server_name;   /* SNI sent */
    size_t                           name_len;
    u_char                           name[VLN_HTTP_UPSTREAM_KEEPALIVE_NAME_LEN];
} vln_http_upstream_keepalive_tls_t;


typedef struct {
    vln_http_upstream_keepalive_srv_conf_t  *conf;

    vln_queue_t                      queue;
    vln_connection_t                *connection;

    socklen_t                        socklen;
    vln_sockaddr_t                   sockaddr;

    /* the upstream settings and the protocol module that released it */
    void                            *owner;
    vln_buf_tag_t                    tag;

    vln_http_upstream_keepalive_tls_t  tls;
} vln_http_upstream_keepalive_cache_t;


extern vln_module_t  vln_http_upstream_keepalive_module;


/*
 * The cached connection for a request of owner (its upstream settings),
 * protocol tag and TLS needs tls to the address sa: the most recently
 * saved that matches (owner compared only in local mode).  Its item
 * moves to the free queue.  Null when none matches.
 */
vln_connection_t *vln_http_upstream_keepalive_find(
    vln_http_upstream_keepalive_srv_conf_t *conf, void *owner,
    vln_buf_tag_t tag, vln_http_upstream_keepalive_tls_t *tls,
    struct sockaddr *sa, socklen_t socklen);

/*
 * An item for a connection being saved, at the head of the cache queue:
 * a free one, else the least recently saved, whose connection is put in
 * *evicted for the caller to close (null otherwise).
 */
vln_http_upstream_keepalive_cache_t *vln_http_upstream_keepalive_take(
    vln_http_upstream_keepalive_srv_conf_t *conf, vln_connection_t **evicted);

/* The item of a cached connection back to the head of the free queue. */
void vln_http_upstream_keepalive_drop(
    vln_http_upstream_keepalive_cache_t *item);

/*
 * Whether the connection of pc may be cached after an attempt that ended
 * with state: not failed, no error or end on its events, under the
 * request and age limits, the response judged reusable and the request
 * body sent, the process not exiting.
 */
vln_uint_t vln_http_upstream_keepalive_reusable(
    vln_http_upstream_keepalive_srv_conf_t *conf, vln_http_upstream_t *u,
    vln_peer_connection_t *pc, vln_uint_t state);

#endif /* VLN_HTTP_UPSTREAM_KEEPALIVE_H */
