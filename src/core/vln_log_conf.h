/*
 * Configuring the error log: the error_log directive's parser (shared by
 * the core, http, stream and mail levels), the cycle's default file log,
 * and standard error pointed at the cycle's log.
 */
#ifndef VLN_LOG_CONF_H
#define VLN_LOG_CONF_H

/*
 * Parses the arguments of an error_log directive in cf into a record of
 * the chain *head: a new record from cf's pool, which becomes *head when
 * that is null, or *head itself while its level is still 0.  The
 * arguments are a target ("stderr", "memory:SIZE", "syslog:PARAMETERS",
 * or a file name relative to the prefix) and then either one level name or debug
 * masks; no level means "error".  The chain stays in descending order of
 * level.  VLN_OK, or VLN_ERROR once the error has been logged.
 */
vln_int_t vln_log_set_log(vln_conf_t *cf, vln_log_t **head);

/*
 * Gives the cycle's new_log chain a record on the cycle's error_log file
 * at level error when no record of it writes to a file.  VLN_OK or
 * VLN_ERROR.
 */
vln_int_t vln_log_open_default(vln_cycle_t *cycle);

/*
 * Makes the process's standard error the handle of the cycle's first
 * file log, unless a target of the cycle is standard error itself.
 * VLN_OK, or VLN_ERROR once the failure has been logged.
 */
vln_int_t vln_log_redirect_stderr(vln_cycle_t *cycle);

extern vln_module_t  vln_errlog_module;

#endif /* VLN_LOG_CONF_H */
