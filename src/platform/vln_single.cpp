/*
 * The single-process mode: the event loop runs in a thread of the one
 * process, and only the stop event ends it.
 */
#include "vln_core.h"
#include "velno.h"
#include "vln_pidfile.h"
#include "vln_process.h"


void
vln_single_process_cycle(vln_cycle_t *cycle)
{
    vln_thread_t  tid;

    vln_console_detach(cycle);

    if (vln_create_control_events(cycle) != VLN_OK) {
        win32::ExitProcess(2);
    }

    if (vln_create_thread(&tid, vln_worker_thread, cycle, cycle->log) != 0) {
        win32::ExitProcess(2);
    }

    /* quit, reopen and reload are created so that a signaller finds
     * them, and are never looked at here */
    if (win32::WaitForSingleObject(vln_control_events[VLN_CONTROL_STOP],
                                   win32::INFINITE)
        == win32::WAIT_FAILED)
    {
        vln_log_error(VLN_LOG_ALERT, cycle->log, vln_errno,
                      "WaitForSingleObject(\"%s\") failed",
                      vln_control_event_names[VLN_CONTROL_STOP]);
    }

    vln_log_error(VLN_LOG_NOTICE, cycle->log, 0, "exiting");

    /* the process owns the pid file here as a master does */
    vln_delete_pidfile(cycle);

    vln_close_control_events();

    vln_log_error(VLN_LOG_NOTICE, cycle->log, 0, "exit");

    /* the event thread is still running: nothing may be torn down under
     * it, so the process ends without running destructors */
    win32::ExitProcess(0);
}
