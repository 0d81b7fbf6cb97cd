/*
 * What the master and the single process share: the process-wide flags,
 * the control events, the console and the signaller.
 */
#include "vln_core.h"
#include "velno.h"
#include "vln_core_module.h"
#include "vln_process.h"


vln_order_t  vln_quit;
vln_order_t  vln_terminate;
vln_order_t  vln_reopen;
vln_order_t  vln_exiting;
vln_order_t  vln_reconfigure;

vln_uint_t  vln_worker;

char  vln_master_process_event_name[VLN_PROCESS_EVENT_NAME_LEN];

/*
 * A stop asked through the console before the control events exist: the
 * handler is in place before the pid file is written, so a service
 * manager may ask as soon as it sees the file.  The handler raises the
 * flag, then looks for the event; the creator publishes the event, then
 * looks at the flag: with a full barrier between each store and load,
 * one of the two always sets the event.
 */
static volatile vln_uint_t  vln_console_stop;


static void vln_console_set_stop(vln_log_t *log);
static void vln_console_set_reload(vln_log_t *log);

win32::HANDLE  vln_control_events[VLN_CONTROL_EVENTS];
char           vln_control_event_names[VLN_CONTROL_EVENTS]
                                      [VLN_PROCESS_EVENT_NAME_LEN];

/* in the order of the VLN_CONTROL_* indexes */
static const char  *vln_control_signals[VLN_CONTROL_EVENTS] = {
    "stop", "quit", "reopen", "reload"
};


vln_int_t
vln_create_control_events(vln_cycle_t *cycle)
{
    vln_uint_t      i;
    win32::HANDLE   h;

    for (i = 0; i < VLN_CONTROL_EVENTS; i++) {
        (void) vln_snprintf((u_char *) vln_control_event_names[i],
                            VLN_PROCESS_EVENT_NAME_LEN, "Global\\vln_%s_%s%Z",
                            vln_control_signals[i], vln_unique);

        h = win32::CreateEventA(NULL, 1, 0, vln_control_event_names[i]);

        if (h == 0) {
            vln_log_error(VLN_LOG_ALERT, cycle->log, vln_errno,
                          "CreateEvent(\"%s\") failed",
                          vln_control_event_names[i]);
            return VLN_ERROR;
        }

        /* a live event of this name is another server's: this handle
         * could only set it, never wait on it */
        if (vln_errno == win32::ERROR_ALREADY_EXISTS) {
            vln_log_error(VLN_LOG_ALERT, cycle->log, vln_errno,
                          "CreateEvent(\"%s\") failed",
                          vln_control_event_names[i]);
            vln_close_handle(h);
            return VLN_ERROR;
        }

        vln_atomic_store(&vln_control_events[i], h);
    }

    vln_memory_barrier();

    if (vln_atomic_load(&vln_console_stop)) {
        /* a stop that came while the events were being made */
        vln_console_set_stop(cycle->log);
    }

    return VLN_OK;
}


void
vln_close_control_events(void)
{
    vln_uint_t  i;

    for (i = 0; i < VLN_CONTROL_EVENTS; i++) {
        if (vln_control_events[i]) {
            vln_close_handle(vln_control_events[i]);
            vln_control_events[i] = 0;
        }
    }
}


/* Runs in the layer's console thread: it only logs and sets the stop
 * event (the reload event for a SIGHUP without a terminal), which the
 * master or single process then acts on, as -s stop (-s reload) would. */

static win32::BOOL
vln_console_handler(win32::DWORD type)
{
    vln_log_t  *log;

    log = vln_cycle->log;

    switch (type) {

    case win32::CTRL_C_EVENT:
        vln_log_error(VLN_LOG_NOTICE, log, 0, "Ctrl-C pressed, exiting");
        break;

    case win32::CTRL_BREAK_EVENT:
        vln_log_error(VLN_LOG_NOTICE, log, 0, "Ctrl-Break pressed, exiting");
        break;

    case win32::CTRL_CLOSE_EVENT:
        vln_log_error(VLN_LOG_NOTICE, log, 0, "console closing, exiting");
        break;

    case win32::CTRL_LOGOFF_EVENT:
        vln_log_error(VLN_LOG_NOTICE, log, 0, "user logs off, exiting");
        break;

    /* the layer's SIGTERM, which service managers send to stop a server;
     * it comes with or without a console */
    case win32::CTRL_SHUTDOWN_EVENT:
        vln_log_error(VLN_LOG_NOTICE, log, 0, "SIGTERM received, exiting");
        break;

    /* SIGHUP to a server without a terminal: what service managers and
     * operators send to have the configuration read again */
    case win32::CTRL_RELOAD_EVENT:
        vln_log_error(VLN_LOG_NOTICE, log, 0, "SIGHUP received, reloading");
        vln_console_set_reload(log);
        return 1;

    default:
        return 0;
    }

    vln_atomic_store(&vln_console_stop, 1);
    vln_memory_barrier();

    /* without the event yet, its creator sets it */
    if (vln_atomic_load(&vln_control_events[VLN_CONTROL_STOP]) != 0) {
        vln_console_set_stop(log);
    }

    return 1;
}


/* A reload asked for before the events exist finds nothing to reload:
 * the configuration is being read for the first time. */
static void
vln_console_set_reload(vln_log_t *log)
{
    win32::HANDLE  ev;

    ev = vln_atomic_load(&vln_control_events[VLN_CONTROL_RELOAD]);

    if (ev != 0 && win32::SetEvent(ev) == 0) {
        vln_log_error(VLN_LOG_ALERT, log, vln_errno,
                      "SetEvent(\"%s\") failed",
                      vln_control_event_names[VLN_CONTROL_RELOAD]);
    }
}


static void
vln_console_set_stop(vln_log_t *log)
{
    win32::HANDLE  ev;

    ev = vln_atomic_load(&vln_control_events[VLN_CONTROL_STOP]);

    if (win32::SetEvent(ev) == 0) {
        vln_log_error(VLN_LOG_ALERT, log, vln_errno,
                      "SetEvent(\"%s\") failed",
                      vln_control_event_names[VLN_CONTROL_STOP]);
    }
}


void
vln_console_init(vln_cycle_t *cycle)
{
    if (win32::SetConsoleCtrlHandler(vln_console_handler, 1) == 0) {
        vln_log_error(VLN_LOG_ALERT, cycle->log, vln_errno,
                      "SetConsoleCtrlHandler() failed");
    }
}


void
vln_console_detach(vln_cycle_t *cycle)
{
    vln_core_conf_t  *ccf;

    ccf = (vln_core_conf_t *) vln_get_conf(cycle->conf_ctx, vln_core_module);

    /* a daemon keeps the handler for the stop request of a service
     * manager, which still arrives once the console is given up */
    if (ccf->daemon && win32::FreeConsole() == 0) {
        vln_log_error(VLN_LOG_ALERT, cycle->log, vln_errno,
                      "FreeConsole() failed");
    }
}


vln_int_t
vln_os_signal_process(vln_cycle_t *cycle, char *sig, vln_pid_t pid)
{
    vln_err_t               err;
    win32::HANDLE           ev;
    win32::OBJECT_DIR_INFO  dir;
    char                    name[VLN_PROCESS_EVENT_NAME_LEN];

    (void) vln_snprintf((u_char *) name, VLN_PROCESS_EVENT_NAME_LEN,
                        "Global\\vln_%s_%P%Z", sig, pid);

    ev = win32::OpenEventA(win32::EVENT_MODIFY_STATE, 0, name);

    if (ev == 0) {
        err = vln_errno;

        vln_log_error(VLN_LOG_ERR, cycle->log, err,
                      "OpenEvent(\"%s\") failed", name);

        /* the server may run as another user, whose objects live in a
         * directory of that user */
        if (err == win32::ERROR_FILE_NOT_FOUND) {
            (void) win32::GetObjectDirectoryInfo(&dir);
            vln_log_error(VLN_LOG_ERR, cycle->log, 0,
                          "no server with pid %P found in \"%s\"",
                          pid, dir.path);
        }

        return 1;
    }

    if (win32::SetEvent(ev) == 0) {
        vln_log_error(VLN_LOG_ALERT, cycle->log, vln_errno,
                      "SetEvent(\"%s\") failed", name);
        vln_close_handle(ev);
        return 1;
    }

    vln_close_handle(ev);

    return 0;
}
