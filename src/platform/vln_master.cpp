/*
 * The master process: starts the workers, obeys the control events,
 * restarts workers that die, and hands its listening sockets to every
 * worker it starts.
 */
#include "vln_core.h"
#include "velno.h"
#include "vln_core_module.h"
#include "vln_connection.h"
#include "vln_pidfile.h"
#include "vln_process.h"


/* How long a stop lets workers finish before they are terminated. */
#define VLN_MASTER_STOP_TIMEOUT  5000

static win32::HANDLE  vln_cache_manager_mutex;
static char           vln_cache_manager_mutex_name[VLN_PROCESS_EVENT_NAME_LEN];

/* when a stop turns into termination; 0 while no stop is under way */
static vln_msec_t     vln_master_deadline;


static vln_int_t vln_master_create_objects(vln_cycle_t *cycle);
static vln_int_t vln_master_share_listening(vln_cycle_t *cycle);
static vln_int_t vln_start_worker_processes(vln_cycle_t *cycle,
    vln_int_t type);
static vln_uint_t vln_master_wait_list(win32::HANDLE *events,
    vln_int_t *slots);
static win32::DWORD vln_master_timeout(void);
static void vln_master_stop(vln_cycle_t *cycle, vln_uint_t stop);
static vln_cycle_t *vln_master_reload(vln_cycle_t *cycle);
static void vln_master_reset_event(vln_cycle_t *cycle, vln_uint_t i);
[[noreturn]] static void vln_master_process_exit(vln_cycle_t *cycle);


void
vln_master_process_cycle(vln_cycle_t *cycle)
{
    vln_int_t      slots[win32::MAXIMUM_WAIT_OBJECTS];
    vln_uint_t     n;
    win32::DWORD   ev;
    win32::HANDLE  events[win32::MAXIMUM_WAIT_OBJECTS];

    if (vln_process == VLN_PROCESS_WORKER) {
        vln_worker_process_cycle(cycle);
    }

    vln_log_debug(VLN_LOG_DEBUG_CORE, cycle->log, 0, "master started");

    vln_console_detach(cycle);

    /* every child inherits it and so knows it is a worker of this master */
    if (win32::SetEnvironmentVariableA("vln_unique", vln_unique) == 0) {
        vln_log_error(VLN_LOG_ALERT, cycle->log, vln_errno,
                      "SetEnvironmentVariable(\"vln_unique\") failed");
        win32::ExitProcess(2);
    }

    if (vln_master_create_objects(cycle) != VLN_OK
        || vln_shm_export_load(cycle->log) != VLN_OK)
    {
        win32::ExitProcess(2);
    }

    if (vln_master_share_listening(cycle) != VLN_OK
        || vln_start_worker_processes(cycle, VLN_PROCESS_RESPAWN) == 0)
    {
        win32::ExitProcess(2);
    }

    for ( ;; ) {
        n = vln_master_wait_list(events, slots);

        ev = win32::WaitForMultipleObjects(n, events, 0,
                                           vln_master_timeout());

        vln_time_update();

        vln_log_debug(VLN_LOG_DEBUG_CORE, cycle->log, 0,
                      "master WaitForMultipleObjects: %ul", ev);

        if (ev == win32::WAIT_OBJECT_0 + VLN_CONTROL_STOP) {
            vln_log_error(VLN_LOG_NOTICE, cycle->log, 0, "exiting");
            vln_master_reset_event(cycle, VLN_CONTROL_STOP);
            vln_master_stop(cycle, 1);
            continue;
        }

        if (ev == win32::WAIT_OBJECT_0 + VLN_CONTROL_QUIT) {
            vln_log_error(VLN_LOG_NOTICE, cycle->log, 0, "shutting down");
            vln_master_reset_event(cycle, VLN_CONTROL_QUIT);
            vln_master_stop(cycle, 0);
            continue;
        }

        if (ev == win32::WAIT_OBJECT_0 + VLN_CONTROL_REOPEN) {
            vln_log_error(VLN_LOG_NOTICE, cycle->log, 0, "reopening logs");
            vln_master_reset_event(cycle, VLN_CONTROL_REOPEN);
            (void) vln_reopen_files(cycle);
            vln_reopen_worker_processes(cycle);
            continue;
        }

        if (ev == win32::WAIT_OBJECT_0 + VLN_CONTROL_RELOAD) {
            vln_log_error(VLN_LOG_NOTICE, cycle->log, 0, "reconfiguring");
            vln_master_reset_event(cycle, VLN_CONTROL_RELOAD);

            /* a master on its way out must not open sockets and start
             * workers again */
            if (!vln_quit && !vln_terminate) {
                cycle = vln_master_reload(cycle);
            }

            continue;
        }

        if (ev > win32::WAIT_OBJECT_0 + VLN_CONTROL_RELOAD && ev < n) {
            vln_log_debug(VLN_LOG_DEBUG_CORE, cycle->log, 0, "reap worker");

            if (!vln_reap_worker(cycle, slots[ev])
                && (vln_terminate || vln_quit))
            {
                vln_master_process_exit(cycle);
            }

            continue;
        }

        if (ev == win32::WAIT_TIMEOUT) {

            if (vln_master_deadline
                && (vln_msec_int_t) (vln_master_deadline - vln_current_msec)
                   <= 0)
            {
                vln_terminate_worker_processes(cycle);
                vln_master_process_exit(cycle);
            }

            vln_master_respawn_due(cycle);
            continue;
        }

        if (ev == win32::WAIT_FAILED) {
            vln_log_error(VLN_LOG_ALERT, cycle->log, vln_errno,
                          "WaitForMultipleObjects() failed");

            /* a failure that persists must not spin the master and
             * flood its log */
            win32::Sleep(100);
            continue;
        }

        vln_log_error(VLN_LOG_ALERT, cycle->log, 0,
                      "WaitForMultipleObjects() returned unexpected value %ul",
                      ev);
    }
}


/* The ready event, the four control events and the cache-manager mutex;
 * any failure ends the master. */

static vln_int_t
vln_master_create_objects(vln_cycle_t *cycle)
{
    (void) vln_snprintf((u_char *) vln_master_process_event_name,
                        VLN_PROCESS_EVENT_NAME_LEN, "vln_master_%s%Z",
                        vln_unique);

    vln_master_process_event = win32::CreateEventA(NULL, 1, 0,
                                                   vln_master_process_event_name);
    if (vln_master_process_event == 0) {
        vln_log_error(VLN_LOG_ALERT, cycle->log, vln_errno,
                      "CreateEvent(\"%s\") failed",
                      vln_master_process_event_name);
        return VLN_ERROR;
    }

    if (vln_create_control_events(cycle) != VLN_OK) {
        return VLN_ERROR;
    }

    (void) vln_snprintf((u_char *) vln_cache_manager_mutex_name,
                        VLN_PROCESS_EVENT_NAME_LEN,
                        "vln_cache_manager_mutex_%s%Z", vln_unique);

    vln_cache_manager_mutex = win32::CreateMutexA(NULL, 0,
                                                  vln_cache_manager_mutex_name);
    if (vln_cache_manager_mutex == 0) {
        vln_log_error(VLN_LOG_ALERT, cycle->log, vln_errno,
                      "CreateMutex(\"%s\") failed",
                      vln_cache_manager_mutex_name);
        return VLN_ERROR;
    }

    return VLN_OK;
}


/*
 * The master keeps the listening sockets it opened and every worker gets
 * the very same sockets: they are marked inheritable and named in VELNO,
 * which the workers read at start-up like any inherited sockets.  A
 * socket closed by one process stays open in the others, so neither a
 * quitting worker nor a reload drops a connection waiting to be
 * accepted.
 */

static vln_int_t
vln_master_share_listening(vln_cycle_t *cycle)
{
    u_char           *p, *text;
    vln_uint_t        i;
    vln_listening_t  *ls;

    ls = (vln_listening_t *) cycle->listening.elts;

    text = (u_char *) vln_pnalloc(cycle->pool,
                                  cycle->listening.nelts * (VLN_INT32_LEN + 1)
                                  + 1);
    if (text == NULL) {
        return VLN_ERROR;
    }

    p = text;

    for (i = 0; i < cycle->listening.nelts; i++) {

        if (ls[i].fd == (vln_socket_t) -1 || ls[i].ignore) {
            continue;
        }

        if (win32::SetHandleInformation(ls[i].fd, win32::HANDLE_FLAG_INHERIT,
                                        win32::HANDLE_FLAG_INHERIT)
            == 0)
        {
            vln_log_error(VLN_LOG_ALERT, cycle->log, vln_errno,
                          "SetHandleInformation() %V failed",
                          &ls[i].addr_text);
            return VLN_ERROR;
        }

        p = vln_sprintf(p, "%d;", ls[i].fd);
    }

    *p = '\0';

    if (win32::SetEnvironmentVariableA(VELNO_VAR,
                                       p == text ? NULL : (char *) text)
        == 0
        && p != text)
    {
        vln_log_error(VLN_LOG_ALERT, cycle->log, vln_errno,
                      "SetEnvironmentVariable(\"" VELNO_VAR "\") failed");
        return VLN_ERROR;
    }

    return VLN_OK;
}


static vln_int_t
vln_start_worker_processes(vln_cycle_t *cycle, vln_int_t type)
{
    vln_int_t         n;
    vln_core_conf_t  *ccf;

    vln_log_error(VLN_LOG_NOTICE, cycle->log, 0, "start worker processes");

    ccf = (vln_core_conf_t *) vln_get_conf(cycle->conf_ctx, vln_core_module);

    for (n = 0; n < ccf->worker_processes; n++) {
        if (vln_spawn_process(cycle, "worker", type) == 0) {
            break;
        }
    }

    return n;
}


/* The four control events, then the handle of every live worker; slots
 * maps an index of the list back to its process slot. */

static vln_uint_t
vln_master_wait_list(win32::HANDLE *events, vln_int_t *slots)
{
    vln_int_t   s;
    vln_uint_t  n;

    for (n = 0; n < VLN_CONTROL_EVENTS; n++) {
        events[n] = vln_control_events[n];
        slots[n] = -1;
    }

    for (s = 0; s < vln_last_process; s++) {
        if (vln_processes[s].handle) {
            events[n] = vln_processes[s].handle;
            slots[n] = s;
            n++;
        }
    }

    return n;
}


/* Until the stop deadline or the next delayed restart, whichever comes
 * first; no limit when neither is due. */

static win32::DWORD
vln_master_timeout(void)
{
    vln_int_t       s;
    vln_msec_t      next;
    vln_uint_t      have;
    vln_msec_int_t  left;

    have = 0;
    next = 0;

    if (vln_master_deadline) {
        next = vln_master_deadline;
        have = 1;
    }

    for (s = 0; s < vln_last_process; s++) {
        if (vln_processes[s].respawn.pending
            && (!have
                || (vln_msec_int_t) (vln_processes[s].respawn.at - next) < 0))
        {
            next = vln_processes[s].respawn.at;
            have = 1;
        }
    }

    if (!have) {
        return win32::INFINITE;
    }

    left = (vln_msec_int_t) (next - vln_current_msec);

    if (left <= 0) {
        return 0;
    }

    return (win32::DWORD) vln_min(left, (vln_msec_int_t) 0x7fffffff);
}


/*
 * A stop (stop 1) or a quit.  The master's own copies of the listening
 * sockets go first: once the workers have closed theirs, nothing would
 * accept what arrives, and it would only be reset when the master exits.
 */

static void
vln_master_stop(vln_cycle_t *cycle, vln_uint_t stop)
{
    if (stop) {
        if (vln_master_deadline == 0) {
            vln_master_deadline = vln_current_msec
                                  + VLN_MASTER_STOP_TIMEOUT;
            /* 0 means no deadline */
            vln_master_deadline += (vln_master_deadline == 0);
        }

        vln_terminate = 1;

    } else {
        vln_quit = 1;
    }

    if (cycle->listening.nelts) {
        vln_close_listening_sockets(cycle);
    }

    vln_quit_worker_processes(cycle, 0);

    /* no worker left to wait for, e.g. after every slot gave up */
    if (!vln_master_live_workers()) {
        vln_master_process_exit(cycle);
    }
}


/*
 * A new cycle from the configuration as it is now, with new workers
 * started before the old ones are told to quit.  A configuration that
 * fails leaves the old cycle and its workers serving.  Returns the cycle
 * now current.
 */

static vln_cycle_t *
vln_master_reload(vln_cycle_t *cycle)
{
    vln_cycle_t  *new_cycle;

    /* the zones mapped per load get names of this load */
    vln_shm_load++;

    new_cycle = vln_init_cycle(cycle);
    if (new_cycle == NULL) {
        /* workers restarted for the old configuration map its zones */
        vln_shm_load--;
        return cycle;
    }

    vln_cycle = new_cycle;

    if (vln_shm_export_load(new_cycle->log) != VLN_OK) {
        return new_cycle;
    }

    if (vln_master_share_listening(new_cycle) != VLN_OK) {
        return new_cycle;
    }

    if (vln_start_worker_processes(new_cycle, VLN_PROCESS_JUST_RESPAWN)) {
        vln_quit_worker_processes(new_cycle, 1);
        return new_cycle;
    }

    vln_log_error(VLN_LOG_ALERT, new_cycle->log, 0,
                  "no new worker process could be started, the old ones "
                  "go on serving");

    return new_cycle;
}


static void
vln_master_reset_event(vln_cycle_t *cycle, vln_uint_t i)
{
    if (win32::ResetEvent(vln_control_events[i]) == 0) {
        vln_log_error(VLN_LOG_ALERT, cycle->log, vln_errno,
                      "ResetEvent(\"%s\") failed", vln_control_event_names[i]);
    }
}


static void
vln_master_process_exit(vln_cycle_t *cycle)
{
    vln_uint_t  i;

    vln_delete_pidfile(cycle);

    vln_close_handle(vln_cache_manager_mutex);
    vln_close_control_events();
    vln_close_handle(vln_master_process_event);

    vln_log_error(VLN_LOG_NOTICE, cycle->log, 0, "exit");

    for (i = 0; cycle->modules[i]; i++) {
        if (cycle->modules[i]->exit_master) {
            cycle->modules[i]->exit_master(cycle);
        }
    }

    vln_destroy_pool(cycle->pool);

    win32::ExitProcess(0);
}
