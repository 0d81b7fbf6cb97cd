/*
 * Listening sockets and connections: the record of each listen address
 * of a cycle, the record of each slot of a worker's connection array,
 * and the operations on both.
 */
#ifndef VLN_CONNECTION_H
#define VLN_CONNECTION_H

typedef struct vln_listening_s  vln_listening_t;

/* The listen backlog unless configured otherwise. */
#define VLN_LISTEN_BACKLOG        511

struct vln_listening_s {
    /* invalid until opened or taken over */
    vln_socket_t               fd;

    struct sockaddr           *sockaddr;      /* in the cycle's pool */
    socklen_t                  socklen;
    /* room for a peer's address text: 15 IPv4, 45 IPv6, 53 otherwise */
    size_t                     addr_text_max_len;
    vln_str_t                  addr_text;     /* with the port */

    int                        type;          /* SOCK_STREAM by default */
    int                        protocol;      /* given to socket creation */

    int                        backlog;
    int                        rcvbuf;        /* -1: the system's */
    int                        sndbuf;

    /* the protocol entry of accepted connections */
    vln_connection_handler_pt  handler;

    /* the protocol's per-address server data */
    void                      *servers;

    /* the log of accepted connections, copied from logp when the
     * sockets are configured */
    vln_log_t                  log;
    vln_log_t                 *logp;

    size_t                     pool_size;
    /* what the completion-port accept reads with the connection */
    size_t                     post_accept_buffer_size;

    /* the previous cycle's record whose socket was taken over */
    vln_listening_t           *previous;
    /* the slot that carries the accept events */
    vln_connection_t          *connection;

    /* reserved for datagram listeners */
    vln_rbtree_t               rbtree;
    vln_rbtree_node_t          sentinel;
    vln_uint_t                 worker;

    unsigned                   open:1;       /* socket made by this cycle */
    unsigned                   remain:1;     /* taken over by the next */
    unsigned                   ignore:1;     /* unusable; skipped */

    unsigned                   bound:1;
    unsigned                   inherited:1;  /* came from VELNO */
    unsigned                   nonblocking_accept:1;
    unsigned                   listen:1;     /* listen again, backlog */
    unsigned                   nonblocking:1;
    unsigned                   shared:1;
    unsigned                   addr_ntop:1;  /* peers need address text */
    unsigned                   wildcard:1;

    unsigned                   ipv6only:1;
    unsigned                   reuseport:1;
    unsigned                   add_reuseport:1;
    unsigned                   keepalive:2;  /* 0 unchanged, 1 on, 2 off */

    /* a new socket is needed although one was taken over: the protocol
     * differs from the previous cycle's record */
    unsigned                   protocol_changed:1;
};


/* How socket errors of a connection are logged (log_error). */
#define VLN_ERROR_ALERT              0
#define VLN_ERROR_ERR                1
#define VLN_ERROR_INFO               2
#define VLN_ERROR_IGNORE_ECONNRESET  3
#define VLN_ERROR_IGNORE_EINVAL      4
#define VLN_ERROR_IGNORE_EMSGSIZE    5

/* States of tcp_nodelay and tcp_nopush. */
#define VLN_TCP_NODELAY_UNSET        0
#define VLN_TCP_NODELAY_SET          1
#define VLN_TCP_NODELAY_DISABLED     2

#define VLN_TCP_NOPUSH_UNSET         0
#define VLN_TCP_NOPUSH_SET           1
#define VLN_TCP_NOPUSH_DISABLED      2

struct vln_connection_s {
    /* the owner's data; while the slot is free, the next free slot */
    void                      *data;
    vln_event_t               *read;
    vln_event_t               *write;

    /* invalid while closed */
    vln_socket_t               fd;

    /* copied from vln_io, replaced by TLS */
    vln_recv_pt                recv;
    vln_send_pt                send;
    vln_recv_chain_pt          recv_chain;
    vln_send_chain_pt          send_chain;

    vln_listening_t           *listening;

    vln_off_t                  sent;

    vln_log_t                 *log;

    vln_pool_t                *pool;

    int                        type;

    /* the peer */
    struct sockaddr           *sockaddr;
    socklen_t                  socklen;
    vln_str_t                  addr_text;

    vln_proxy_protocol_t      *proxy_protocol;

    vln_ssl_connection_t      *ssl;

    /* always null on this platform */
    vln_udp_connection_t      *udp;

    /* fetched on demand */
    struct sockaddr           *local_sockaddr;
    socklen_t                  local_socklen;

    vln_buf_t                 *buffer;

    /* link in the cycle's reusable queue */
    vln_queue_t                queue;

    /* shown as "*N" in log lines */
    vln_atomic_uint_t          number;

    vln_msec_t                 start_time;
    uint64_t                   requests;

    /* which filter holds output back; bits owned by the protocols */
    unsigned                   buffered:8;

    unsigned                   log_error:3;  /* VLN_ERROR_* */

    unsigned                   timedout:1;
    unsigned                   error:1;
    unsigned                   destroyed:1;

    unsigned                   pipeline:1;
    /* waiting in keepalive: closed at graceful shutdown */
    unsigned                   idle:1;
    /* in the reusable queue */
    unsigned                   reusable:1;
    /* the owner must close it at the next event */
    unsigned                   close:1;
    /* the socket is not ours: never closed or removed from the event
     * method here */
    unsigned                   shared:1;

    unsigned                   sendfile:1;
    unsigned                   sndlowat:1;
    unsigned                   tcp_nodelay:2;  /* VLN_TCP_NODELAY_* */
    unsigned                   tcp_nopush:2;   /* VLN_TCP_NOPUSH_* */

    unsigned                   need_last_buf:1;
    unsigned                   need_flush_buf:1;
};


/*
 * Appends to the cycle being built a zeroed listening record for the
 * address, with a pool copy of it and its text with the port: socket
 * invalid, type stream, backlog 511, rcvbuf and sndbuf -1.  Null when
 * memory is refused.
 */
vln_listening_t *vln_create_listening(vln_conf_t *cf, struct sockaddr *sa,
    socklen_t socklen);

/* Every worker shares the same sockets here: nothing to copy, VLN_OK. */
vln_int_t vln_clone_listening(vln_conf_t *cf, vln_listening_t *ls);

/*
 * Completes the inherited records of the cycle (sockets named in VELNO):
 * address, address text, type and buffer sizes from the socket itself,
 * backlog 511; each socket is made non-blocking unless the completion
 * port runs.  A socket that cannot be read is marked ignore after a crit
 * message.  VLN_OK, or VLN_ERROR when memory or the address text fails.
 */
vln_int_t vln_set_inherited_sockets(vln_cycle_t *cycle);

/*
 * Start-up's reading of VELNO: when the variable is set, the cycle gets a
 * listening array with an inherited record for each socket number ended
 * by ":" or ";" (a bad number ends the list, text after the last
 * separator is dropped, both with an emerg message), vln_inherited is
 * set and the records are completed.  VLN_OK when the variable is not
 * set; VLN_ERROR when memory is refused or the records cannot be
 * completed.
 */
vln_int_t vln_add_inherited_sockets(vln_cycle_t *cycle);

/*
 * Creates, binds and (for streams) listens every record of the cycle
 * that has no socket yet (or needs a new one), in up to five passes 500
 * ms apart while addresses are in use.  During a configuration test an
 * address in use is skipped without a word.  VLN_OK, or VLN_ERROR after
 * an emerg message.
 */
vln_int_t vln_open_listening_sockets(vln_cycle_t *cycle);

/* Applies each record's log, buffer sizes, keepalive and backlog to its
 * socket; failures are logged at alert and ignored. */
void vln_configure_listening_sockets(vln_cycle_t *cycle);

/* Closes every listening socket of the cycle, freeing the slots that
 * carry their accept events, and empties the listening array.  Nothing
 * under the completion port. */
void vln_close_listening_sockets(vln_cycle_t *cycle);

/*
 * A cleared slot for socket s logging to log, its events cleared with
 * the instance bit flipped; idle reusable connections are closed first
 * when few slots are left.  Null after an alert when none is free.
 */
vln_connection_t *vln_get_connection(vln_socket_t s, vln_log_t *log);

/* Puts c at the head of the free list. */
void vln_free_connection(vln_connection_t *c);

/*
 * Disarms c's timers, takes its events out of the event method and the
 * posted queues, leaves the reusable queue, frees the slot and closes
 * the socket (a shared socket is neither removed nor closed).  A
 * connection already closed only gives an alert.
 */
void vln_close_connection(vln_connection_t *c);

/* Puts c into the cycle's reusable queue, or takes it out, keeping the
 * queue's count and the waiting counter. */
void vln_reusable_connection(vln_connection_t *c, vln_uint_t reusable);

/*
 * Asks the longest-idle reusable connections of the cycle to close (an
 * eighth of them, 1 to 32), to free slots or an event method's places.
 * keep, when not null, is left alone.  Logs nothing above debug.
 */
void vln_drain_reusable_connections(vln_cycle_t *cycle,
    vln_connection_t *keep);

/* Asks every idle connection of the cycle to close (graceful exit). */
void vln_close_idle_connections(vln_cycle_t *cycle);

/*
 * Fills c's local address when it is unknown or the wildcard address,
 * and with a text buffer s writes it there (with the port when asked),
 * setting s->len.  VLN_OK, or VLN_ERROR after vln_connection_error.
 */
vln_int_t vln_connection_local_sockaddr(vln_connection_t *c, vln_str_t *s,
    vln_uint_t port);

/* Sets TCP_NODELAY once per connection.  VLN_OK, or VLN_ERROR after
 * vln_connection_error. */
vln_int_t vln_tcp_nodelay(vln_connection_t *c);

/*
 * Logs the socket error err of c with text at the level its log_error
 * setting gives.  0 when the error is one c ignores (nothing logged),
 * else VLN_ERROR.
 */
vln_int_t vln_connection_error(vln_connection_t *c, vln_err_t err,
    const char *text);

#endif /* VLN_CONNECTION_H */
