/*
 * The process model: the master that starts and supervises its workers,
 * the worker with its threads, the single-process mode, and the named
 * control events through which the command line and the console talk to
 * a running master.
 */
#ifndef VLN_PROCESS_CYCLE_H
#define VLN_PROCESS_CYCLE_H

/* The most workers for which a reload can start a full new set while as
 * many old ones finish their work: half the process table. */
#define VLN_RELOAD_WORKERS_MAX  30

/* The longest event or mutex name the process model forms. */
#define VLN_PROCESS_EVENT_NAME_LEN  36

/*
 * Process-wide orders.  In a worker the main thread sets quit, terminate
 * and reopen when the master asks; the event thread reads them between
 * passes of its loop and sets exiting once it has begun a graceful exit;
 * the cache threads read them too.  Each is an atomic word.
 */
extern vln_order_t  vln_quit;
extern vln_order_t  vln_terminate;
extern vln_order_t  vln_reopen;
extern vln_order_t  vln_exiting;
extern vln_order_t  vln_reconfigure;

/* The worker's number that other parts read; never set here, always 0. */
extern vln_uint_t  vln_worker;

/* The master's ready event, "vln_master_<unique>": set by a new worker
 * once it has started. */
extern char  vln_master_process_event_name[VLN_PROCESS_EVENT_NAME_LEN];

/*
 * Runs the master (or, in a process started as a worker, the worker) for
 * cycle, the first cycle built by start-up.  Never returns: the process
 * ends with exit code 0 once it is done, 2 when it cannot start.
 */
[[noreturn]] void vln_master_process_cycle(vln_cycle_t *cycle);

/*
 * Runs the server in this one process: the event loop in its own thread
 * until the stop event is set.  Quit, reopen and reload are accepted and
 * change nothing.  Never returns: the process ends with exit code 0 after
 * a stop, 2 when it cannot start.
 */
[[noreturn]] void vln_single_process_cycle(vln_cycle_t *cycle);

/*
 * Sets the control event sig ("stop", "quit", "reopen" or "reload") of
 * the master pid.  0 on success; 1 after an error (no such master) or an
 * alert (the event could not be set).
 */
vln_int_t vln_os_signal_process(vln_cycle_t *cycle, char *sig,
    vln_pid_t pid);

/* Closes a handle; alert "CloseHandle(%p) failed" when that fails. */
void vln_close_handle(win32::HANDLE h);

#endif /* VLN_PROCESS_CYCLE_H */
