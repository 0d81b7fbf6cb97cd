/*
 * The event core: the `events` block and its configuration, the context
 * of every event method module, the counters of the built-in shared zone,
 * one pass of the event loop, and accepting connections on the listening
 * sockets.
 */
#ifndef VLN_EVENT_CORE_H
#define VLN_EVENT_CORE_H

/* The parser's command type inside the `events` block. */
#define VLN_EVENT_CONF        0x02000000

/* Flags of process_events: refresh the time cache after the wait. */
#define VLN_UPDATE_TIME       1

/* The longest wait of one pass when no timer resolution is set, so that
 * an idle worker still looks at its shutdown and reopen flags. */
#define VLN_EVENT_MAX_WAIT    500

/* The built-in shared zone: ten 128-byte slots, each starting with one
 * 32-bit word, so that no two counters share a cache line. */
#define VLN_EVENT_SHARED_NAME "velno_shared_zone"
#define VLN_EVENT_SLOT_SIZE   128
#define VLN_EVENT_SHARED_SIZE (10 * VLN_EVENT_SLOT_SIZE)

/* The names of the calls in messages. */
#define vln_select_n          "select()"
#define vln_poll_n            "poll()"
#define vln_accept_n          "accept()"

#define VLN_EVENT_DEFAULT_CONNECTIONS  512
#define VLN_EVENT_DEFAULT_ACCEPT_DELAY 500


/* The event core's configuration. */
typedef struct {
    vln_uint_t             connections;      /* worker_connections */
    /* the context index of the chosen method module */
    vln_uint_t             use;

    vln_flag_t             multi_accept;
    vln_flag_t             accept_mutex;     /* stored only */

    /* how long accepting stays off after accept() ran out of sockets */
    vln_msec_t             accept_mutex_delay;

    u_char                *name;             /* the chosen method's name */

    vln_array_t            debug_connection; /* of vln_cidr_t */
} vln_event_conf_t;


/* The completion-port method's configuration. */
typedef struct {
    /* concurrency given to the port; 0: one per processor */
    vln_int_t              threads;          /* iocp_threads */
    /* AcceptEx operations kept posted on each listening socket */
    vln_int_t              post_acceptex;    /* post_acceptex */
    /* listening records get a post-accept buffer */
    vln_flag_t             acceptex_read;    /* acceptex_read */
} vln_iocp_conf_t;

#define VLN_IOCP_DEFAULT_POST_ACCEPTEX  10


/* The context of every EVNT module. */
typedef struct {
    vln_str_t             *name;

    /* the module's configuration record from the cycle's pool, or null */
    void                *(*create_conf)(vln_cycle_t *cycle);
    /* defaults and checks: VLN_CONF_OK, VLN_CONF_ERROR once logged, or a
     * message */
    char                *(*init_conf)(vln_cycle_t *cycle, void *conf);

    vln_event_actions_t    actions;
} vln_event_module_t;


extern vln_module_t  vln_events_module;
extern vln_module_t  vln_event_core_module;
extern vln_module_t  vln_iocp_module;
extern vln_module_t  vln_select_module;
extern vln_module_t  vln_poll_module;

/* The record of an EVNT module's configuration in the cycle. */
#define vln_event_get_conf(conf_ctx, module)                                  \
    (*(vln_get_conf(conf_ctx, vln_events_module)))[module.ctx_index]

/* How many EVNT modules the `events` block numbered. */
extern vln_uint_t    vln_event_max_module;

/* timer_resolution of the core configuration; 0 when the method cannot
 * honour it. */
extern vln_msec_t    vln_timer_resolution;

/* Counts the passes of the loop: what a pass has done for a connection
 * (the bytes one response wrote) is told from what an earlier one did. */
extern vln_uint_t    vln_event_pass;

/*
 * Words of the built-in shared zone once it is mapped; words of this
 * process before that and always without a master process.  Changed only
 * by atomic 32-bit additions.  The connection counter starts at 1, so the
 * first connection is number 1.
 */
extern vln_atomic_t  *vln_connection_counter;
extern vln_atomic_t  *vln_stat_accepted;
extern vln_atomic_t  *vln_stat_handled;
extern vln_atomic_t  *vln_stat_requests;
extern vln_atomic_t  *vln_stat_active;
extern vln_atomic_t  *vln_stat_reading;
extern vln_atomic_t  *vln_stat_writing;
extern vln_atomic_t  *vln_stat_waiting;

/* This process's part of vln_stat_active: both change together, through
 * vln_event_active_add, so the parts of all workers add up to it. */
extern vln_atomic_int_t  vln_event_active_here;

#define vln_event_active_add(n)                                               \
    do {                                                                      \
        vln_event_active_here += (n);                                         \
        (void) vln_atomic_fetch_add(vln_stat_active, (n));                    \
        if ((n) < 0 && vln_event_accept_held) {                               \
            vln_event_accept_resume();                                        \
        }                                                                     \
    } while (0)

/* Set while this worker leaves new connections to the others because it
 * held more than its share (see vln_event_accept_over_share). */
extern vln_uint_t  vln_event_accept_held;

/*
 * Called as a connection of this worker ends while it is held back: when
 * it no longer holds more than its share it takes new connections again
 * at once rather than when its delay ends.  Under short connections the
 * counts fall back within a request's time, and a worker sitting out the
 * whole delay would leave its core idle while connections queue.
 */
void vln_event_accept_resume(void);

/* How long a worker that holds more than its share of the connections
 * stops taking new ones before it looks again. */
#define VLN_ACCEPT_SHARE_DELAY  20

/*
 * Whether this worker holds more than its share of the active
 * connections of all workers (a quarter over the even share, and two
 * more), so that it leaves new ones to the others for a while: the
 * listening sockets are shared, and a worker that is woken first would
 * otherwise take most of a burst.  Always 0 with one worker or without
 * a master.
 */
vln_uint_t vln_event_accept_over_share(void);

/* The accept mutex over the zone's first slot: created, never taken. */
extern vln_shmtx_t    vln_accept_mutex;
/* The zone's address; null until this process mapped it. */
extern vln_atomic_t  *vln_accept_mutex_ptr;


/*
 * The event core's init-module hook, run for every cycle a process
 * builds: notes the method in use, takes the timer resolution and, with a
 * master process, maps the built-in shared zone once per process and
 * points the counters at it.  VLN_OK, or VLN_ERROR when the zone cannot
 * be mapped.
 */
vln_int_t vln_event_module_init(vln_cycle_t *cycle);

/*
 * The event core's init-process hook, run at the start of the event
 * thread: empties the posted queues and the timer tree, starts the chosen
 * method, builds the connection array with its events and gives every
 * listening socket a slot whose read event accepts.  The sockets are the
 * cycle's as they are: none is opened or bound here.  VLN_OK, or
 * VLN_ERROR (the caller ends the process).
 */
vln_int_t vln_event_process_init(vln_cycle_t *cycle);

/*
 * One pass of the loop: waits in the event method until the nearest timer
 * (never longer than VLN_EVENT_MAX_WAIT, not at all while events wait in
 * the posted-next queue), then runs the posted accept events, the expired
 * timers and the posted events, in that order.
 */
void vln_process_events_and_timers(vln_cycle_t *cycle);

/*
 * Sets c's send low-water mark to lowat once per connection (0 does
 * nothing).  VLN_OK, or VLN_ERROR after vln_connection_error with
 * "setsockopt(SO_SNDLOWAT) failed".
 */
vln_int_t vln_send_lowat(vln_connection_t *c, size_t lowat);


/*
 * The read handler of a listening socket's slot under the readiness
 * methods: accepts one connection, or with multi_accept every waiting one,
 * and hands each to the listening record's protocol handler.  When
 * accept() keeps failing for want of resources, accepting is switched
 * off on every listening socket for accept_mutex_delay.
 */
void vln_event_accept(vln_event_t *ev);

/*
 * Accepts at most limit connections waiting on the listening socket of
 * the read event ev, as vln_event_accept would, stopping early when none
 * is left or the worker is told to terminate.  Used by a worker that
 * quits: it takes what was queued before the quit and then goes back to
 * its loop, however fast new connections keep arriving.
 */
void vln_event_accept_queued(vln_event_t *ev, vln_uint_t limit);

/* Registers the read event of every listening slot that is not active.
 * VLN_OK or VLN_ERROR. */
vln_int_t vln_enable_accept_events(vln_cycle_t *cycle);

/* Takes the read event of every active listening slot out of the method.
 * VLN_OK or VLN_ERROR. */
vln_int_t vln_disable_accept_events(vln_cycle_t *cycle);

/* The log context of a listening socket (log->data is its address text):
 * " while accepting new connection on ADDRESS". */
u_char *vln_accept_log_error(vln_log_t *log, u_char *buf, size_t len);

/* Raises c's log to full debug when its peer lies in one of the
 * debug_connection ranges of ecf. */
void vln_debug_accepted_connection(vln_event_conf_t *ecf,
    vln_connection_t *c);

/*
 * The end of accepting a connection c of ls, by accept() or AcceptEx:
 * numbers it, counts it handled, makes its address text, applies
 * debug_connection and hands it to the protocol.  VLN_OK, or VLN_ERROR
 * when the text cannot be made (the caller undoes the connection).
 */
vln_int_t vln_event_accept_start(vln_event_conf_t *ecf, vln_connection_t *c,
    vln_listening_t *ls);

/*
 * Under the completion port: posts count AcceptEx operations on the
 * listening socket ls, each with a prepared connection of its own.
 * VLN_OK, or VLN_ERROR after the failure was logged (what was posted
 * before stays posted).
 */
vln_int_t vln_event_post_acceptex(vln_listening_t *ls, vln_uint_t count);

/*
 * The read handler of a prepared connection: finishes the AcceptEx that
 * completed on it and hands the connection to the listening record's
 * protocol handler.  A failed AcceptEx gives its record and socket back
 * and is replaced, after accept_mutex_delay when the system ran short.
 */
void vln_event_acceptex(vln_event_t *ev);

/*
 * The read handler of a listening slot under the completion port: its
 * timer reposts the AcceptEx operations that failed while the system ran
 * short (their number is kept in the event's available count).
 */
void vln_event_acceptex_retry(vln_event_t *ev);

/* Posts at once the replacements of every listening socket that wait
 * for their timer (the worker is back within its share). */
void vln_event_acceptex_resume(void);

/* The log context of a listening socket while AcceptEx is posted on it:
 * " while posting AcceptEx() on ADDRESS". */
u_char *vln_acceptex_log_error(vln_log_t *log, u_char *buf, size_t len);

/*
 * For a worker that quits under the completion port: handles what the
 * port has queued already, then gives back every prepared connection
 * whose AcceptEx is still posted (its socket closed, its record freed),
 * so that nothing more is accepted through the port.
 */
void vln_event_acceptex_cancel(vln_cycle_t *cycle);

/*
 * Handles at most limit completions the port has queued now, without
 * waiting; the number handled.
 */
vln_uint_t vln_iocp_drain(vln_cycle_t *cycle, vln_uint_t limit);

/* The completion-port method's configuration of the cycle, null when the
 * cycle has no `events` block. */
vln_iocp_conf_t *vln_iocp_get_conf(vln_cycle_t *cycle);

/*
 * The fault hook of the accept loop, for tests only: when set, it is
 * called before each accept(); a non-zero result is taken as the socket
 * error accept() would have failed with.  Null in the server.
 */
extern vln_err_t   (*vln_event_accept_fault)(vln_event_t *ev);

#endif /* VLN_EVENT_CORE_H */
