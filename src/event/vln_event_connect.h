/*
 * Outgoing TCP (and datagram) connections to peers: the record a
 * balancer fills with its callbacks, and the connect that starts one
 * attempt without blocking.
 */
#ifndef VLN_EVENT_CONNECT_H
#define VLN_EVENT_CONNECT_H

/* State bits given to the free callback. */
#define VLN_PEER_KEEPALIVE   1
#define VLN_PEER_NEXT        2
#define VLN_PEER_FAILED      4

typedef struct vln_peer_connection_s  vln_peer_connection_t;

typedef vln_int_t (*vln_event_get_peer_pt)(vln_peer_connection_t *pc,
    void *data);
typedef void (*vln_event_free_peer_pt)(vln_peer_connection_t *pc, void *data,
    vln_uint_t state);
typedef void (*vln_event_notify_peer_pt)(vln_peer_connection_t *pc,
    void *data, vln_uint_t type);
typedef vln_int_t (*vln_event_set_peer_session_pt)(vln_peer_connection_t *pc,
    void *data);
typedef void (*vln_event_save_peer_session_pt)(vln_peer_connection_t *pc,
    void *data);

/* Embedded in its owner; the owner and its balancer fill it. */
struct vln_peer_connection_s {
    /* the current attempt's; null before one and after a failed one */
    vln_connection_t                *connection;

    struct sockaddr                 *sockaddr;
    socklen_t                        socklen;
    vln_str_t                       *name;

    vln_uint_t                       tries;
    vln_msec_t                       start_time;

    /* VLN_OK, VLN_BUSY (no live peer), VLN_DONE (a cached connection is
     * in connection) or VLN_ERROR */
    vln_event_get_peer_pt            get;
    vln_event_free_peer_pt           free;
    vln_event_notify_peer_pt         notify;
    void                            *data;

    vln_event_set_peer_session_pt    set_session;
    vln_event_save_peer_session_pt   save_session;

    vln_addr_t                      *local;

    int                              type;     /* 0: stream */
    int                              rcvbuf;   /* 0: the system's */

    vln_log_t                       *log;

    vln_str_t                       *requested_sid;
    vln_str_t                       *chosen_sid;

    unsigned                         cached:1;
    unsigned                         transparent:1;
    unsigned                         so_keepalive:1;
    unsigned                         down:1;

    unsigned                         log_error:2;
};


/*
 * Starts one attempt: asks pc->get for a peer, makes a non-blocking
 * socket with the asked options, binds it to pc->local when set, takes a
 * connection record and connects.  Returns get's result when it is not
 * VLN_OK; VLN_OK when connected at once (write event ready, read event
 * armed); VLN_AGAIN while the connect is in progress (the write event
 * fires when it ends); VLN_DECLINED when connect() failed at once;
 * VLN_ERROR for a local failure.  After VLN_DECLINED and VLN_ERROR the
 * connection is closed and pc->connection is null.
 */
vln_int_t vln_event_connect_peer(vln_peer_connection_t *pc);

/* The level of "connect() to %V failed" for err: error for what the
 * peer or the network causes (refused, reset, network or host down or
 * unreachable), crit for anything else. */
vln_uint_t vln_event_connect_error_level(vln_err_t err);

/* The get of owners with one fixed address, which fill sockaddr,
 * socklen and name themselves: always VLN_OK. */
vln_int_t vln_event_get_peer(vln_peer_connection_t *pc, void *data);

/* Nothing to release for a datagram connection on this platform. */
void vln_delete_udp_connection(void *data);

/*
 * For tests: when set, asked before each of the option calls and the
 * connect with the call's name ("setsockopt(SO_RCVBUF)",
 * "setsockopt(SO_KEEPALIVE)", "connect()").  VLN_CONNECT_NO_FAULT lets
 * the real call run;
 * 0 stands for success without making the call (a connect that finished
 * at once); any other value is the socket error the call failed with.
 * Null in the server.
 */
#define VLN_CONNECT_NO_FAULT  ((vln_err_t) -1)

extern vln_err_t  (*vln_event_connect_fault)(const char *call);

#endif /* VLN_EVENT_CONNECT_H */
