/*
 * The worker process: its main thread waits for the master's orders, the
 * event thread carries every connection, and two threads run the caches'
 * managers and loaders.
 */
#include "vln_core.h"
#include "velno.h"
#include "vln_connection.h"
#include "vln_event.h"
#include "vln_event_core.h"
#include "vln_event_posted.h"
#include "vln_event_timer.h"
#include "vln_pidfile.h"
#include "vln_process.h"

#include <cstdlib>


/* The worker's orders, in the order the main thread waits on them; the
 * retire order is only looked at when the quit comes. */
#define VLN_WORKER_TERM    0
#define VLN_WORKER_QUIT    1
#define VLN_WORKER_REOPEN  2
#define VLN_WORKER_RETIRE  3
#define VLN_WORKER_ORDERS  4

static win32::HANDLE  vln_worker_events[VLN_WORKER_ORDERS];
static char           vln_worker_event_names[VLN_WORKER_ORDERS]
                                            [VLN_PROCESS_EVENT_NAME_LEN];

/* set with the quit when a reload replaces this worker */
static vln_order_t    vln_worker_retired;

static win32::HANDLE  vln_master_ready;
win32::HANDLE  vln_worker_cache_mutex;
win32::HANDLE  vln_worker_cache_event;


static vln_int_t vln_worker_start(vln_cycle_t *cycle);
static void vln_worker_wait_orders(vln_cycle_t *cycle);
static void vln_worker_wait_threads(vln_cycle_t *cycle,
    win32::HANDLE wtid, win32::HANDLE cmtid);
[[noreturn]] static void vln_worker_process_exit(vln_cycle_t *cycle,
    win32::HANDLE wtid, win32::HANDLE cmtid);
static void vln_worker_drain_accept(vln_cycle_t *cycle);


void
vln_worker_process_cycle(vln_cycle_t *cycle)
{
    vln_thread_t  wtid, cmtid, cltid;

    vln_log_debug(VLN_LOG_DEBUG_CORE, cycle->log, 0, "worker started");

    if (vln_worker_start(cycle) != VLN_OK) {
        win32::ExitProcess(2);
    }

    if (vln_create_thread(&wtid, vln_worker_thread, cycle, cycle->log) != 0
        || vln_create_thread(&cmtid, vln_cache_manager_thread, cycle,
                             cycle->log)
           != 0
        || vln_create_thread(&cltid, vln_cache_loader_thread, cycle,
                             cycle->log)
           != 0)
    {
        win32::ExitProcess(2);
    }

    /* the loader is never waited for: the process may end while it
     * sleeps */
    vln_close_handle(cltid);

    vln_worker_wait_orders(cycle);

    if (win32::SetEvent(vln_worker_cache_event) == 0) {
        vln_log_error(VLN_LOG_ALERT, cycle->log, vln_errno,
                      "SetEvent(\"vln_cache_manager_event\") failed");
    }

    vln_worker_wait_threads(cycle, wtid, cmtid);

    vln_worker_process_exit(cycle, wtid, cmtid);
}


/* The worker's order events, the master's ready event (set here), the
 * cache-manager mutex and event. */

static vln_int_t
vln_worker_start(vln_cycle_t *cycle)
{
    vln_uint_t   i;
    char         name[VLN_PROCESS_EVENT_NAME_LEN];
    const char  *orders[VLN_WORKER_ORDERS] = {
        "term", "quit", "reopen", "retire"
    };

    for (i = 0; i < VLN_WORKER_ORDERS; i++) {
        (void) vln_snprintf((u_char *) vln_worker_event_names[i],
                            VLN_PROCESS_EVENT_NAME_LEN, "vln_worker_%s_%P%Z",
                            orders[i], vln_pid);

        vln_worker_events[i] = win32::CreateEventA(NULL, 1, 0,
                                                   vln_worker_event_names[i]);
        if (vln_worker_events[i] == 0) {
            vln_log_error(VLN_LOG_ALERT, cycle->log, vln_errno,
                          "CreateEvent(\"%s\") failed",
                          vln_worker_event_names[i]);
            return VLN_ERROR;
        }
    }

    (void) vln_snprintf((u_char *) name, VLN_PROCESS_EVENT_NAME_LEN,
                        "vln_master_%s%Z", vln_unique);

    vln_master_ready = win32::OpenEventA(win32::EVENT_MODIFY_STATE, 0, name);
    if (vln_master_ready == 0) {
        vln_log_error(VLN_LOG_ALERT, cycle->log, vln_errno,
                      "OpenEvent(\"%s\") failed", name);
        return VLN_ERROR;
    }

    if (win32::SetEvent(vln_master_ready) == 0) {
        vln_log_error(VLN_LOG_ALERT, cycle->log, vln_errno,
                      "SetEvent(\"%s\") failed", name);
        return VLN_ERROR;
    }

    (void) vln_snprintf((u_char *) name, VLN_PROCESS_EVENT_NAME_LEN,
                        "vln_cache_manager_mutex_%s%Z", vln_unique);

    vln_worker_cache_mutex = win32::OpenMutexA(win32::SYNCHRONIZE, 0, name);
    if (vln_worker_cache_mutex == 0) {
        vln_log_error(VLN_LOG_ALERT, cycle->log, vln_errno,
                      "OpenMutex(\"%s\") failed", name);
        return VLN_ERROR;
    }

    vln_worker_cache_event = win32::CreateEventA(NULL, 1, 0, NULL);
    if (vln_worker_cache_event == 0) {
        vln_log_error(VLN_LOG_ALERT, cycle->log, vln_errno,
                      "CreateEvent(\"vln_cache_manager_event\") failed");
        return VLN_ERROR;
    }

    return VLN_OK;
}


/* The main thread: turns the master's orders into the process flags
 * until it is told to terminate or to quit. */

static void
vln_worker_wait_orders(vln_cycle_t *cycle)
{
    win32::DWORD  ev;

    for ( ;; ) {
        ev = win32::WaitForMultipleObjects(3, vln_worker_events, 0,
                                           win32::INFINITE);

        vln_time_update();

        vln_log_debug(VLN_LOG_DEBUG_CORE, cycle->log, 0,
                      "worker WaitForMultipleObjects: %ul", ev);

        switch (ev) {

        case win32::WAIT_OBJECT_0 + VLN_WORKER_TERM:
            vln_terminate = 1;
            vln_log_error(VLN_LOG_NOTICE, cycle->log, 0, "exiting");

            if (win32::ResetEvent(vln_worker_events[VLN_WORKER_TERM]) == 0) {
                vln_log_error(VLN_LOG_ALERT, cycle->log, vln_errno,
                              "ResetEvent(\"%s\") failed",
                              vln_worker_event_names[VLN_WORKER_TERM]);
            }

            return;

        case win32::WAIT_OBJECT_0 + VLN_WORKER_QUIT:

            /* the master sets the retire order before the quit */
            if (win32::WaitForSingleObject(vln_worker_events[VLN_WORKER_RETIRE],
                                           0)
                == win32::WAIT_OBJECT_0)
            {
                vln_worker_retired = 1;
            }

            vln_quit = 1;
            vln_log_error(VLN_LOG_NOTICE, cycle->log, 0,
                          "gracefully shutting down");
            return;

        case win32::WAIT_OBJECT_0 + VLN_WORKER_REOPEN:
            vln_reopen = 1;
            vln_log_error(VLN_LOG_NOTICE, cycle->log, 0, "reopening logs");

            if (win32::ResetEvent(vln_worker_events[VLN_WORKER_REOPEN])
                == 0)
            {
                vln_log_error(VLN_LOG_ALERT, cycle->log, vln_errno,
                              "ResetEvent(\"%s\") failed",
                              vln_worker_event_names[VLN_WORKER_REOPEN]);
            }

            break;

        case win32::WAIT_FAILED:
            vln_log_error(VLN_LOG_ALERT, cycle->log, vln_errno,
                          "WaitForMultipleObjects() failed");
            win32::ExitProcess(2);

        default:
            break;
        }
    }
}


/* Waits for the event thread and the cache-manager thread, or for a
 * term order, which ends the wait at once. */

static void
vln_worker_wait_threads(vln_cycle_t *cycle, win32::HANDLE wtid,
    win32::HANDLE cmtid)
{
    win32::DWORD   ev, n;
    win32::HANDLE  events[3];

    events[0] = vln_worker_events[VLN_WORKER_TERM];
    events[1] = wtid;
    events[2] = cmtid;
    n = 3;

    for ( ;; ) {
        ev = win32::WaitForMultipleObjects(n, events, 0, win32::INFINITE);

        vln_log_debug(VLN_LOG_DEBUG_CORE, cycle->log, 0,
                      "worker exit WaitForMultipleObjects: %ul", ev);

        if (ev == win32::WAIT_OBJECT_0) {
            return;
        }

        if (ev == win32::WAIT_FAILED) {
            vln_log_error(VLN_LOG_ALERT, cycle->log, vln_errno,
                          "WaitForMultipleObjects() failed");
            return;
        }

        if (ev > win32::WAIT_OBJECT_0 && ev < n) {
            if (n == 2) {
                return;
            }

            /* one thread has ended: wait for the other one */
            events[1] = events[3 - ev];
            n = 2;
        }
    }
}


static void
vln_worker_process_exit(vln_cycle_t *cycle, win32::HANDLE wtid,
    win32::HANDLE cmtid)
{
    vln_uint_t         i;
    vln_connection_t  *c;

    vln_close_handle(vln_worker_cache_event);

    for (i = 0; i < VLN_WORKER_ORDERS; i++) {
        vln_close_handle(vln_worker_events[i]);
    }

    vln_close_handle(wtid);
    vln_close_handle(cmtid);
    vln_close_handle(vln_worker_cache_mutex);
    vln_close_handle(vln_master_ready);

    vln_log_error(VLN_LOG_NOTICE, cycle->log, 0, "exit");

    for (i = 0; cycle->modules[i]; i++) {
        if (cycle->modules[i]->exit_process) {
            cycle->modules[i]->exit_process(cycle);
        }
    }

    if (vln_exiting && !vln_terminate) {
        c = cycle->connections;

        for (i = 0; c != NULL && i < cycle->connection_n; i++) {
            if (c[i].fd == (vln_socket_t) -1
                || c[i].read == NULL
                || c[i].read->accept
                || c[i].read->channel
                || c[i].read->resolver)
            {
                continue;
            }

            vln_log_error(VLN_LOG_ALERT, cycle->log, 0,
                          "*%uA open socket #%d left in connection %ui",
                          c[i].number, c[i].fd, i);
        }
    }

    vln_destroy_pool(cycle->pool);

    win32::ExitProcess(0);
}


vln_thread_value_t
vln_worker_thread(void *data)
{
    vln_uint_t    i;
    vln_cycle_t  *cycle;

    cycle = (vln_cycle_t *) data;

    srand((unsigned) ((vln_pid << 16) ^ (uint64_t) vln_time()
                      ^ vln_current_msec));

    for (i = 0; cycle->modules[i]; i++) {
        if (cycle->modules[i]->init_process) {
            if (cycle->modules[i]->init_process(cycle) == VLN_ERROR) {
                win32::ExitProcess(2);
            }
        }
    }

    for ( ;; ) {

        if (vln_exiting && vln_event_no_timers_left() == VLN_OK) {
            break;
        }

        vln_log_debug(VLN_LOG_DEBUG_CORE, cycle->log, 0, "worker cycle");

        vln_process_events_and_timers(cycle);

        if (vln_terminate) {
            return 0;
        }

        if (vln_quit) {
            vln_quit = 0;

            if (!vln_exiting) {
                vln_exiting = 1;
                vln_set_shutdown_timer(cycle);

                /* a replaced worker's sockets stay open in the new
                 * workers, which take what is queued */
                if (!vln_worker_retired) {
                    vln_worker_drain_accept(cycle);
                }

                vln_close_listening_sockets(cycle);
                vln_close_idle_connections(cycle);
                vln_event_process_posted(cycle, &vln_posted_events);
            }
        }

        if (vln_reopen) {
            vln_reopen = 0;
            (void) vln_reopen_files(cycle);
        }
    }

    vln_log_error(VLN_LOG_NOTICE, cycle->log, 0, "exiting");

    return 0;
}


/*
 * Before a worker of a server that quits lets go of its listening
 * sockets it takes the connections already waiting on them: whatever is
 * left in a socket's queue when its last holder closes it is reset, and
 * this worker may be that last holder.  What was queued when the quit
 * came is at most a backlog's worth, so that is all one socket gets: a
 * steady stream of new connections must not keep the worker from its
 * loop, its shutdown timer and a stop.
 */

static void
vln_worker_drain_accept(vln_cycle_t *cycle)
{
    vln_uint_t        i, limit, iocp;
    vln_event_t      *rev;
    vln_listening_t  *ls;

    iocp = (vln_event_flags & VLN_USE_IOCP_EVENT) ? 1 : 0;

    /* what the posted AcceptEx operations took is served, the rest of
     * them given back; what is still queued is taken by accept() */
    if (iocp) {
        vln_event_acceptex_cancel(cycle);
    }

    ls = (vln_listening_t *) cycle->listening.elts;

    for (i = 0; i < cycle->listening.nelts; i++) {
        if (ls[i].connection == NULL) {
            continue;
        }

        rev = ls[i].connection->read;

        /* a socket backing off after an accept error stays as it is */
        if (ls[i].type != SOCK_STREAM || !rev->accept || rev->timer_set
            || (!rev->active && !iocp))
        {
            continue;
        }

        /* the system keeps one more than the backlog it was given */
        limit = (ls[i].backlog > 0 ? (vln_uint_t) ls[i].backlog
                                   : VLN_LISTEN_BACKLOG) + 1;

        vln_event_accept_queued(rev, limit);

        if (vln_terminate) {
            return;
        }
    }
}
