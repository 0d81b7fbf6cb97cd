/*
 * The event core: the built-in shared zone, the start of the event thread
 * and one pass of the event loop.
 */
#include "vln_core.h"
#include "velno.h"
#include "vln_core_module.h"


vln_event_actions_t   vln_event_actions;
vln_uint_t            vln_event_flags;

vln_msec_t            vln_timer_resolution;

vln_uint_t            vln_event_pass;

/* No accept mutex is used: every worker accepts on the shared sockets,
 * and a worker that loses the race for a connection gets "would block". */
vln_uint_t            vln_use_accept_mutex;
vln_uint_t            vln_accept_mutex_held;
vln_shmtx_t           vln_accept_mutex;
vln_atomic_t         *vln_accept_mutex_ptr;

/*
 * Until the shared zone is mapped, and always without a master process,
 * the counters count this process alone.  The connection counter starts
 * at 1 as the zone's does, so connection numbers start at 1 either way.
 */
static vln_atomic_t   vln_connection_counter0 = 1;
static vln_atomic_t   vln_stat_accepted0;
static vln_atomic_t   vln_stat_handled0;
static vln_atomic_t   vln_stat_requests0;
static vln_atomic_t   vln_stat_active0;
static vln_atomic_t   vln_stat_reading0;
static vln_atomic_t   vln_stat_writing0;
static vln_atomic_t   vln_stat_waiting0;

vln_atomic_t         *vln_connection_counter = &vln_connection_counter0;
vln_atomic_t         *vln_stat_accepted = &vln_stat_accepted0;
vln_atomic_t         *vln_stat_handled = &vln_stat_handled0;
vln_atomic_t         *vln_stat_requests = &vln_stat_requests0;
vln_atomic_t         *vln_stat_active = &vln_stat_active0;
vln_atomic_t         *vln_stat_reading = &vln_stat_reading0;
vln_atomic_t         *vln_stat_writing = &vln_stat_writing0;
vln_atomic_t         *vln_stat_waiting = &vln_stat_waiting0;

vln_atomic_int_t      vln_event_active_here;


/* The word at the start of slot n of the shared zone. */
#define vln_event_shared_slot(shared, n)                                      \
    ((vln_atomic_t *) ((shared) + (n) * VLN_EVENT_SLOT_SIZE))


static vln_int_t
vln_event_map_shared_zone(vln_cycle_t *cycle)
{
    u_char      *shared;
    vln_shm_t    shm;
    vln_time_t  *tp;

    vln_memzero(&shm, sizeof(vln_shm_t));

    shm.size = VLN_EVENT_SHARED_SIZE;
    vln_str_set(&shm.name, VLN_EVENT_SHARED_NAME);
    shm.log = cycle->log;

    if (vln_shm_alloc(&shm) != VLN_OK) {
        return VLN_ERROR;
    }

    shared = shm.addr;

    vln_accept_mutex_ptr = (vln_atomic_t *) shared;
    vln_accept_mutex.spin = VLN_SHMTX_TRY_ONLY;

    if (vln_shmtx_create(&vln_accept_mutex, (vln_shmtx_sh_t *) shared, NULL)
        != VLN_OK)
    {
        return VLN_ERROR;
    }

    vln_connection_counter = vln_event_shared_slot(shared, 1);

    /* the first process to map the zone starts the count; the others
     * find it running */
    (void) vln_atomic_cmp_set(vln_connection_counter, 0, 1);

    vln_log_debug(VLN_LOG_DEBUG_EVENT, cycle->log, 0,
                  "counter: %p, %uA",
                  (void *) vln_connection_counter,
                  (vln_atomic_uint_t) *vln_connection_counter);

    vln_temp_number = vln_event_shared_slot(shared, 2);

    tp = vln_timeofday();

    vln_random_number = (vln_atomic_uint_t) ((tp->msec << 16) + vln_pid);

    vln_stat_accepted = vln_event_shared_slot(shared, 3);
    vln_stat_handled = vln_event_shared_slot(shared, 4);
    vln_stat_requests = vln_event_shared_slot(shared, 5);
    vln_stat_active = vln_event_shared_slot(shared, 6);
    vln_stat_reading = vln_event_shared_slot(shared, 7);
    vln_stat_writing = vln_event_shared_slot(shared, 8);
    vln_stat_waiting = vln_event_shared_slot(shared, 9);

    return VLN_OK;
}


vln_int_t
vln_event_module_init(vln_cycle_t *cycle)
{
    vln_event_conf_t  *ecf;
    vln_core_conf_t   *ccf;

    ecf = (vln_event_conf_t *) vln_event_get_conf(cycle->conf_ctx,
                                                  vln_event_core_module);

    if (!vln_test_config && vln_process <= VLN_PROCESS_MASTER) {
        vln_log_error(VLN_LOG_NOTICE, cycle->log, 0,
                      "using the \"%s\" event method", ecf->name);
    }

    ccf = (vln_core_conf_t *) vln_get_conf(cycle->conf_ctx, vln_core_module);

    /* a cycle built without the core module's record (tools) */
    if (ccf == NULL) {
        return VLN_OK;
    }

    vln_timer_resolution = ccf->timer_resolution;

    /* the zone outlives reloads: a later cycle keeps the mapping */
    if (ccf->master == 0 || vln_accept_mutex_ptr != NULL) {
        return VLN_OK;
    }

    return vln_event_map_shared_zone(cycle);
}


/* Starts the method whose context index the configuration chose. */
static vln_int_t
vln_event_start_method(vln_cycle_t *cycle, vln_event_conf_t *ecf)
{
    vln_uint_t           m;
    vln_module_t        *module;
    vln_event_module_t  *em;

    for (m = 0; cycle->modules[m]; m++) {
        module = cycle->modules[m];

        if (module->type != VLN_EVENT_MODULE || module->ctx_index != ecf->use)
        {
            continue;
        }

        em = (vln_event_module_t *) module->ctx;

        if (em->actions.init == NULL) {
            vln_log_error(VLN_LOG_EMERG, cycle->log, 0,
                          "the \"%s\" event method cannot be started",
                          ecf->name);
            return VLN_ERROR;
        }

        return em->actions.init(cycle, vln_timer_resolution);
    }

    vln_log_error(VLN_LOG_EMERG, cycle->log, 0,
                  "the \"%s\" event method is not found", ecf->name);

    return VLN_ERROR;
}


/*
 * Allocates the connection array and its events and links the free list
 * in array order.  Every event starts closed; read events start with
 * instance 1, so that the first use of a slot flips it to 0.
 */
static vln_int_t
vln_event_alloc_connections(vln_cycle_t *cycle)
{
    vln_uint_t         i, n;
    vln_event_t       *rev, *wev;
    vln_connection_t  *c, *next;

    n = cycle->connection_n;

    cycle->connections = (vln_connection_t *)
                         vln_calloc(sizeof(vln_connection_t) * n, cycle->log);
    if (cycle->connections == NULL) {
        return VLN_ERROR;
    }

    c = cycle->connections;

    cycle->read_events = (vln_event_t *)
                         vln_calloc(sizeof(vln_event_t) * n, cycle->log);
    if (cycle->read_events == NULL) {
        return VLN_ERROR;
    }

    rev = cycle->read_events;
    for (i = 0; i < n; i++) {
        rev[i].closed = 1;
        rev[i].instance = 1;
    }

    cycle->write_events = (vln_event_t *)
                          vln_calloc(sizeof(vln_event_t) * n, cycle->log);
    if (cycle->write_events == NULL) {
        return VLN_ERROR;
    }

    wev = cycle->write_events;
    for (i = 0; i < n; i++) {
        wev[i].closed = 1;
    }

    i = n;
    next = NULL;

    while (i) {
        i--;

        c[i].data = next;
        c[i].read = &cycle->read_events[i];
        c[i].write = &cycle->write_events[i];
        c[i].fd = VLN_INVALID_SOCKET;

        next = &c[i];
    }

    cycle->free_connections = next;
    cycle->free_connection_n = n;

    return VLN_OK;
}


/*
 * Under the completion port the listening slot's read event never
 * completes itself: the socket is associated with the port under the
 * accept key and carries post_acceptex AcceptEx operations, each
 * completing on the read event of its own prepared connection.  The
 * slot's own handler only reposts what failed for want of resources.
 */
static vln_int_t
vln_event_listening_acceptex(vln_cycle_t *cycle, vln_listening_t *ls,
    vln_connection_t *c)
{
    vln_iocp_conf_t  *icf;

    icf = vln_iocp_get_conf(cycle);

    c->read->handler = vln_event_acceptex_retry;
    c->read->available = 0;

    if (vln_add_event(c->read, 0, VLN_IOCP_ACCEPT) == VLN_ERROR) {
        return VLN_ERROR;
    }

    ls->log.handler = vln_acceptex_log_error;
    ls->log.data = &ls->addr_text;

    return vln_event_post_acceptex(ls, (vln_uint_t) icf->post_acceptex);
}


/* Gives the listening socket ls a slot whose read event accepts. */
static vln_int_t
vln_event_listening_init(vln_cycle_t *cycle, vln_listening_t *ls)
{
    vln_event_t       *rev;
    vln_connection_t  *c, *old;

    c = vln_get_connection(ls->fd, cycle->log);
    if (c == NULL) {
        return VLN_ERROR;
    }

    c->type = ls->type;
    c->log = &ls->log;

    c->listening = ls;
    ls->connection = c;

    rev = c->read;

    rev->log = c->log;
    rev->accept = 1;

    /*
     * A datagram socket has no connections to accept, and this platform
     * has no datagram receive path: its slot is kept but never armed, as
     * a readable datagram socket would fail accept() on every pass.
     */
    if (ls->type != SOCK_STREAM) {
        vln_log_error(VLN_LOG_WARN, cycle->log, 0,
                      "datagram listening socket on %V is not served "
                      "on this platform, ignored", &ls->addr_text);
        return VLN_OK;
    }

    if (vln_event_flags & VLN_USE_IOCP_EVENT) {
        return vln_event_listening_acceptex(cycle, ls, c);
    }

    /* a record taken over from a cycle whose slots this process built */
    if (cycle->old_cycle && ls->previous && ls->previous->connection) {
        old = ls->previous->connection;

        if (vln_del_event(old->read, VLN_READ_EVENT, VLN_CLOSE_EVENT)
            == VLN_ERROR)
        {
            return VLN_ERROR;
        }

        old->fd = VLN_INVALID_SOCKET;
    }

    rev->handler = vln_event_accept;

    return vln_add_event(rev, VLN_READ_EVENT, 0);
}


vln_int_t
vln_event_process_init(vln_cycle_t *cycle)
{
    vln_uint_t         i;
    vln_listening_t   *ls;
    vln_event_conf_t  *ecf;

    ecf = (vln_event_conf_t *) vln_event_get_conf(cycle->conf_ctx,
                                                  vln_event_core_module);

    vln_use_accept_mutex = 0;

    vln_event_posted_init();

    if (vln_event_timer_init(cycle->log) == VLN_ERROR) {
        return VLN_ERROR;
    }

    if (vln_event_start_method(cycle, ecf) != VLN_OK) {
        return VLN_ERROR;
    }

    if (vln_timer_resolution && !(vln_event_flags & VLN_USE_TIMER_EVENT)) {
        vln_log_error(VLN_LOG_WARN, cycle->log, 0,
                      "the \"timer_resolution\" directive is not supported "
                      "with the configured event method, ignored");
        vln_timer_resolution = 0;
    }

    if (vln_event_alloc_connections(cycle) != VLN_OK) {
        return VLN_ERROR;
    }

    ls = (vln_listening_t *) cycle->listening.elts;

    for (i = 0; i < cycle->listening.nelts; i++) {
        if (vln_event_listening_init(cycle, &ls[i]) != VLN_OK) {
            return VLN_ERROR;
        }
    }

    return VLN_OK;
}


void
vln_process_events_and_timers(vln_cycle_t *cycle)
{
    vln_uint_t  flags;
    vln_msec_t  timer, delta;

    vln_event_pass++;

    /*
     * The wait never outlasts VLN_EVENT_MAX_WAIT, also when a timer
     * thread keeps the time: expired timers and the shutdown and reopen
     * flags are looked at only between waits, and a worker without
     * traffic must still notice them.
     */
    timer = vln_event_find_timer();

    if (timer == VLN_TIMER_INFINITE || timer > VLN_EVENT_MAX_WAIT) {
        timer = VLN_EVENT_MAX_WAIT;
    }

    flags = vln_timer_resolution ? 0 : VLN_UPDATE_TIME;

    if (!vln_queue_empty(&vln_posted_next_events)) {
        vln_event_move_posted_next(cycle);
        timer = 0;
    }

    delta = vln_current_msec;

    (void) vln_event_actions.process_events(cycle, timer, flags);

    delta = vln_current_msec - delta;

    vln_log_debug(VLN_LOG_DEBUG_EVENT, cycle->log, 0,
                  "timer delta: %M", delta);

    vln_event_process_posted(cycle, &vln_posted_accept_events);

    vln_event_expire_timers();

    vln_event_process_posted(cycle, &vln_posted_events);
}


/*
 * Under the completion port an event that is neither ready nor waiting
 * gets a zero-byte operation posted, so that whoever arms it without
 * calling an I/O function (the TLS library reads the socket itself, a
 * connection whose accept brought no data) is woken when the socket is
 * ready.  Closing needs nothing: the socket's operations go with it.
 */
static vln_int_t
vln_handle_iocp_event(vln_event_t *ev, vln_uint_t flags)
{
    vln_connection_t  *c;

    c = (vln_connection_t *) ev->data;

    if (ev->active || ev->ready || (flags & VLN_CLOSE_EVENT)
        || c->fd == VLN_INVALID_SOCKET)
    {
        return VLN_OK;
    }

    return (vln_iocp_post_wait(ev) == VLN_ERROR) ? VLN_ERROR : VLN_OK;
}


vln_int_t
vln_handle_read_event(vln_event_t *rev, vln_uint_t flags)
{
    if (vln_event_flags & VLN_USE_IOCP_EVENT) {
        return vln_handle_iocp_event(rev, flags);
    }

    if (!(vln_event_flags & VLN_USE_LEVEL_EVENT)) {
        return VLN_OK;
    }

    if (!rev->active && !rev->ready) {
        if (vln_add_event(rev, VLN_READ_EVENT, 0) == VLN_ERROR) {
            return VLN_ERROR;
        }

        return VLN_OK;
    }

    if (rev->active && (rev->ready || (flags & VLN_CLOSE_EVENT))) {
        if (vln_del_event(rev, VLN_READ_EVENT, flags) == VLN_ERROR) {
            return VLN_ERROR;
        }

        return VLN_OK;
    }

    return VLN_OK;
}


vln_int_t
vln_handle_write_event(vln_event_t *wev, size_t lowat)
{
    vln_connection_t  *c;

    if (lowat) {
        c = (vln_connection_t *) wev->data;

        if (vln_send_lowat(c, lowat) == VLN_ERROR) {
            return VLN_ERROR;
        }
    }

    if (vln_event_flags & VLN_USE_IOCP_EVENT) {
        return vln_handle_iocp_event(wev, 0);
    }

    if (!(vln_event_flags & VLN_USE_LEVEL_EVENT)) {
        return VLN_OK;
    }

    if (!wev->active && !wev->ready) {
        if (vln_add_event(wev, VLN_WRITE_EVENT, 0) == VLN_ERROR) {
            return VLN_ERROR;
        }

        return VLN_OK;
    }

    if (wev->active && wev->ready) {
        if (vln_del_event(wev, VLN_WRITE_EVENT, 0) == VLN_ERROR) {
            return VLN_ERROR;
        }

        return VLN_OK;
    }

    return VLN_OK;
}


vln_int_t
vln_send_lowat(vln_connection_t *c, size_t lowat)
{
    int  sndlowat;

    if (lowat == 0 || c->sndlowat) {
        return VLN_OK;
    }

    sndlowat = (int) lowat;

    if (win32::setsockopt(c->fd, SOL_SOCKET, SO_SNDLOWAT,
                          (const char *) &sndlowat, sizeof(int))
        == -1)
    {
        (void) vln_connection_error(c, vln_socket_errno,
                                    vln_setsockopt_n "(SO_SNDLOWAT) failed");
        return VLN_ERROR;
    }

    c->sndlowat = 1;

    return VLN_OK;
}
