/*
 * Process control services of the core: the pid file through which the
 * -s signaller finds the running master, reopening a cycle's files for
 * log rotation, and the timer that ends a graceful worker exit.
 */
#ifndef VLN_PIDFILE_H
#define VLN_PIDFILE_H

/* The pid file holds at most a 64-bit number and CR LF. */
#define VLN_PIDFILE_MAX  (VLN_INT64_LEN + 2)

/*
 * Writes vln_pid and CR LF into the file name (truncating it), or with -t
 * or -T only makes sure it can be opened (created empty when missing,
 * contents kept).  Nothing to do, and VLN_OK, in a signaller or a worker.
 * VLN_ERROR after an emerg message when the file cannot be opened or
 * written.
 */
vln_int_t vln_create_pidfile(vln_str_t *name, vln_log_t *log);

/* Removes the pid file named by the cycle's core configuration; a failure
 * is logged at alert. */
void vln_delete_pidfile(vln_cycle_t *cycle);

/*
 * The -s signaller: reads the master's pid from the pid file of cycle's
 * core configuration and sets the master's control event for sig
 * ("stop", "quit", "reopen" or "reload").  Returns the process exit code:
 * 0 once the event is set, 1 after an error message (no pid file, no
 * number in it, no such master).
 */
vln_int_t vln_signal_process(vln_cycle_t *cycle, char *sig);

/*
 * Reopens every named open file of cycle for appending (created when it
 * was moved away), flushing buffered writers into the old file first; a
 * file that cannot be opened keeps its old handle.  Then points standard
 * error at the cycle's log again.  Returns what that redirection returns.
 */
vln_int_t vln_reopen_files(vln_cycle_t *cycle);

/*
 * Arms the one-shot timer of a graceful exit when worker_shutdown_timeout
 * is set: when it fires, every connection still open (listening sockets
 * excepted) is told to close.  The timer is cancelable, so it never keeps
 * the exiting loop alive by itself.
 */
void vln_set_shutdown_timer(vln_cycle_t *cycle);

#endif /* VLN_PIDFILE_H */
