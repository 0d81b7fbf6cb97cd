/*
 * What the resolver's files share: the cache lookups, the node and
 * request helpers, the query builders, the transport and the response
 * reader.  Not for callers of the resolver.
 */
#ifndef VLN_RESOLVER_INTERNAL_H
#define VLN_RESOLVER_INTERNAL_H

#include "vln_resolver.h"

/* The largest datagram read from a name server. */
#define VLN_RESOLVER_UDP_SIZE   4096

/* TCP buffers of a name server: a length and the largest message to
 * read, and the queries waiting to be written. */
#define VLN_RESOLVER_TCP_RSIZE  (2 + 65535)
#define VLN_RESOLVER_TCP_WSIZE  8192

/* A name is encoded in at most this many bytes, labels of at most 63. */
#define VLN_RESOLVER_NAME_MAX   255
#define VLN_RESOLVER_LABEL_MAX  63


/* Heap memory logged against the resolver's log. */
void *vln_resolver_alloc(vln_resolver_t *r, size_t size);
void *vln_resolver_calloc(vln_resolver_t *r, size_t size);
u_char *vln_resolver_dup(vln_resolver_t *r, void *src, size_t size);
static inline void
vln_resolver_free(vln_resolver_t *r, void *p)
{
    (void) r;
    vln_free(p);
}

/* The node of that name (key hash) in the tree, or null. */
vln_resolver_node_t *vln_resolver_lookup_name(vln_rbtree_t *tree,
    vln_str_t *name, uint32_t hash);
vln_resolver_node_t *vln_resolver_lookup_addr(vln_resolver_t *r,
    in_addr_t addr);
vln_resolver_node_t *vln_resolver_lookup_addr6(vln_resolver_t *r,
    struct in6_addr *addr, uint32_t hash);

/* Frees a node's query block and answers, then the node. */
void vln_resolver_free_node(vln_resolver_t *r, vln_resolver_node_t *rn);

/* The 16-bit identifier at the start of a query message. */
static inline vln_uint_t
vln_resolver_ident(u_char *query)
{
    return ((vln_uint_t) query[0] << 8) + query[1];
}

/*
 * The lookup of name for the chain of requests ctx (also run for a
 * CNAME target): cache hit, join, or a new query.  VLN_OK, or VLN_ERROR
 * with the requests untouched.
 */
vln_int_t vln_resolve_name_locked(vln_resolver_t *r, vln_resolver_ctx_t *ctx,
    vln_str_t *name);

/* Every request of the chain gets state and valid (error answers) and
 * its handler. */
void vln_resolver_report_chain(vln_resolver_t *r, vln_resolver_ctx_t *ctx,
    vln_int_t state);

/*
 * The node's addresses as an array of n vln_resolver_addr_t with their
 * socket addresses (IPv4 first), rotated when rotate is set.  Free with
 * vln_resolver_free_addrs.  Null when memory is refused.
 */
vln_resolver_addr_t *vln_resolver_export(vln_resolver_t *r,
    vln_resolver_node_t *rn, vln_uint_t rotate);
void vln_resolver_free_addrs(vln_resolver_t *r, vln_resolver_addr_t *addrs);

/* Hands the node's addresses (n of them, or the inline IPv4 one when
 * addrs is null) to every request of the chain. */
void vln_resolver_deliver(vln_resolver_ctx_t *ctx, vln_resolver_node_t *rn,
    vln_resolver_addr_t *addrs, vln_uint_t n);

/* Starts the SRV sub-requests of ctx over the node's records. */
void vln_resolver_resolve_srv_names(vln_resolver_ctx_t *ctx,
    vln_resolver_node_t *rn);

/* Arms the request's timeout when it has one and no event yet.  VLN_OK
 * or VLN_ERROR. */
vln_int_t vln_resolver_set_timeout(vln_resolver_t *r, vln_resolver_ctx_t *ctx);

/*
 * Sends the queries of a node just built (once more, to the next name
 * server, when the first send fails), arms the timeouts of the chain of
 * requests ctx and the resend timer, and makes the chain wait on the
 * node at the head of resend_queue.  VLN_OK, or VLN_ERROR when a
 * timeout cannot be armed (the node stays in its tree for the caller to
 * drop).
 */
vln_int_t vln_resolver_query_node(vln_resolver_t *r, vln_resolver_node_t *rn,
    vln_resolver_ctx_t *ctx, vln_queue_t *resend_queue);

/* 1 when no node waits in any resend queue. */
vln_uint_t vln_resolver_resend_empty(vln_resolver_t *r);

/* Advances a node (or the resolver) to its next name server. */
void vln_resolver_next_connection(vln_resolver_t *r, vln_uint_t *last);

/*
 * Builds the node's query messages: A and/or AAAA (or SRV when srv is
 * set) for name, or PTR for addr.  VLN_OK; VLN_DECLINED when the name
 * cannot be encoded (nothing allocated); VLN_ERROR when memory or the
 * random source fails.
 */
vln_int_t vln_resolver_create_name_query(vln_resolver_t *r,
    vln_resolver_node_t *rn, vln_str_t *name, vln_uint_t srv);
vln_int_t vln_resolver_create_addr_query(vln_resolver_t *r,
    vln_resolver_node_t *rn, vln_resolver_addr_t *addr);

/* Sends the node's outstanding queries to its name server.  VLN_OK or
 * VLN_ERROR. */
vln_int_t vln_resolver_send_query(vln_resolver_t *r, vln_resolver_node_t *rn);

/* Queues one message on the name server's TCP connection, opening it
 * first when needed.  VLN_OK or VLN_ERROR. */
vln_int_t vln_resolver_send_tcp_query(vln_resolver_t *r,
    vln_resolver_connection_t *rec, u_char *query, u_short qlen);

/* The resend timer's handler. */
void vln_resolver_resend_handler(vln_event_t *ev);

/* Closes a name server's connections; with its buffers too when free_bufs
 * is set. */
void vln_resolver_close_connections(vln_resolver_connection_t *rec,
    vln_uint_t free_bufs);

/*
 * Reads one DNS message that came from a name server (over TCP when tcp
 * is set) and applies it to the cache and the waiting requests.  A
 * message that is rejected leaves everything as it was.
 */
void vln_resolver_process_response(vln_resolver_t *r, u_char *buf, size_t n,
    vln_uint_t tcp);

/*
 * Follows the name at src inside the message buf..last: checks it and,
 * with name set, copies it lower-cased with dots (empty: no memory).
 * VLN_OK, or VLN_ERROR after logging what is wrong.
 */
vln_int_t vln_resolver_copy(vln_resolver_t *r, vln_str_t *name, u_char *buf,
    u_char *src, u_char *last);

#endif /* VLN_RESOLVER_INTERNAL_H */
