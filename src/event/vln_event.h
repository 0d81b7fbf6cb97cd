/*
 * The event record every waiter uses (socket readiness, completed
 * overlapped operations, timers), the operations of an event method and
 * the event-core globals other subsystems read.
 */
#ifndef VLN_EVENT_H
#define VLN_EVENT_H

/* An event not listed by the select or poll method. */
#define VLN_INVALID_INDEX     0xd0d0d0d0

/* The overlapped record of the completion port: the system's block, the
 * event it belongs to, and the completion's error code. */
typedef struct {
    win32::OVERLAPPED         ovlp;
    vln_event_t              *event;
    int32_t                   error;
} vln_event_ovlp_t;

struct vln_event_s {
    /* the owner: the connection for socket events */
    void                     *data;

    unsigned                  write:1;
    /* the read event of a listening socket */
    unsigned                  accept:1;
    /* flips each time a slot is reused, so that a notification left
     * from the slot's previous use can be told apart */
    unsigned                  instance:1;
    /* registered with the event method */
    unsigned                  active:1;
    unsigned                  disabled:1;
    /* the socket can be read or written now */
    unsigned                  ready:1;
    unsigned                  oneshot:1;
    /* an overlapped operation finished */
    unsigned                  complete:1;
    unsigned                  eof:1;
    unsigned                  error:1;
    unsigned                  timedout:1;
    unsigned                  timer_set:1;
    /* rate limiting holds the event back */
    unsigned                  delayed:1;
    unsigned                  deferred_accept:1;
    unsigned                  pending_eof:1;
    /* in one of the posted queues */
    unsigned                  posted:1;
    /* the slot is free */
    unsigned                  closed:1;
    unsigned                  channel:1;
    unsigned                  resolver:1;
    /* its timer may be abandoned at graceful exit */
    unsigned                  cancelable:1;

    /*
     * Bytes known to be readable, -1 when unknown.  On a listening
     * socket nonzero asks for as many accepts as are waiting; under the
     * completion port the byte count of the completed operation.
     */
    int32_t                   available;

    vln_event_handler_pt      handler;

    vln_event_ovlp_t          ovlp;

    /* position in the select or poll lists */
    vln_uint_t                index;

    vln_log_t                *log;

    /* keyed by the expiry time in milliseconds */
    vln_rbtree_node_t         timer;

    /* link in a posted queue */
    vln_queue_t               queue;
};


/* Event kinds given to the method operations: the input and output bits
 * of the system's poll interface. */
#define VLN_READ_EVENT        0x300
#define VLN_WRITE_EVENT       0x10

/* Flags of the method operations: the socket is about to be closed;
 * accepting is being switched off. */
#define VLN_CLOSE_EVENT       0x1
#define VLN_DISABLE_EVENT     0x2

/* Completion keys of the completion port. */
#define VLN_IOCP_ACCEPT       0
#define VLN_IOCP_IO           1
#define VLN_IOCP_CONNECT      2

/* Capabilities of the chosen method, in vln_event_flags. */
#define VLN_USE_LEVEL_EVENT   0x00000001
#define VLN_USE_IOCP_EVENT    0x00000200
#define VLN_USE_TIMER_EVENT   0x00000800

/* The ten operations of an event method; a method leaves empty what it
 * does not implement.  All but done return VLN_OK or VLN_ERROR. */
typedef struct {
    vln_int_t  (*add)(vln_event_t *ev, vln_int_t event, vln_uint_t flags);
    vln_int_t  (*del)(vln_event_t *ev, vln_int_t event, vln_uint_t flags);

    vln_int_t  (*enable)(vln_event_t *ev, vln_int_t event, vln_uint_t flags);
    vln_int_t  (*disable)(vln_event_t *ev, vln_int_t event,
        vln_uint_t flags);

    vln_int_t  (*add_conn)(vln_connection_t *c);
    vln_int_t  (*del_conn)(vln_connection_t *c, vln_uint_t flags);

    vln_int_t  (*notify)(vln_event_handler_pt handler);

    vln_int_t  (*process_events)(vln_cycle_t *cycle, vln_msec_t timer,
        vln_uint_t flags);

    vln_int_t  (*init)(vln_cycle_t *cycle, vln_msec_t timer);
    void       (*done)(vln_cycle_t *cycle);
} vln_event_actions_t;

/* The chosen method's operations, copied in by its init; empty until
 * then. */
extern vln_event_actions_t  vln_event_actions;
/* VLN_USE_* capabilities of the chosen method; 0 until one is chosen. */
extern vln_uint_t           vln_event_flags;

#define vln_add_event        vln_event_actions.add
#define vln_del_event        vln_event_actions.del
#define vln_add_conn         vln_event_actions.add_conn
#define vln_del_conn         vln_event_actions.del_conn

/* No accept mutex is used on this platform: both stay 0, and the code
 * that would release the mutex clears them. */
extern vln_uint_t           vln_use_accept_mutex;
extern vln_uint_t           vln_accept_mutex_held;

/* Connections waiting in keepalive or another reusable state: a word of
 * the shared zone once it is mapped, a word of this process before. */
extern vln_atomic_t        *vln_stat_waiting;

/* The timer tree, keyed by wrapping millisecond expiry times. */
extern vln_rbtree_t         vln_event_timer_rbtree;

/* The socket of the connection owning ev, as debug lines show it. */
#define vln_event_ident(ev)  (((vln_connection_t *) (ev)->data)->fd)


/*
 * Takes the armed timer of ev out of the timer tree: debug
 * "event timer del: %d: %M", the node's links cleared, timer_set
 * cleared.  ev's timer must be armed.
 */
void vln_event_timer_disarm(vln_event_t *ev);

/*
 * Arms or disarms the read event rev as the method needs it before the
 * caller waits; flags 0 or VLN_CLOSE_EVENT.  VLN_OK, or VLN_ERROR when
 * the method's operation failed.
 */
vln_int_t vln_handle_read_event(vln_event_t *rev, vln_uint_t flags);

/*
 * The same for the write event wev; a nonzero lowat first sets the
 * socket's send low-water mark.  VLN_OK or VLN_ERROR.
 */
vln_int_t vln_handle_write_event(vln_event_t *wev, size_t lowat);

#endif /* VLN_EVENT_H */
