/*
 * The core module: the process-wide settings of the main context.
 */
#ifndef VLN_CORE_MODULE_H
#define VLN_CORE_MODULE_H

/* Values of debug_points. */
#define VLN_DEBUG_POINTS_STOP   1
#define VLN_DEBUG_POINTS_ABORT  2

typedef struct {
    vln_flag_t     daemon;
    vln_flag_t     master;

    vln_msec_t     timer_resolution;
    vln_msec_t     shutdown_timeout;

    vln_int_t      worker_processes;
    vln_int_t      debug_points;

    /* stored only: this platform has no such limits */
    vln_int_t      rlimit_nofile;
    vln_off_t      rlimit_core;

    int            priority;         /* stored only */

    vln_str_t      working_directory;  /* stored only */
    vln_str_t      lock_file;          /* stored only */

    vln_str_t      pid;              /* full name */
    /* the pid name with ".oldbin" and its terminating zero; the length
     * counts the zero */
    vln_str_t      oldpid;

    /* of vln_str_t: "NAME" or "NAME=VALUE" with the length cut to NAME */
    vln_array_t    env;
} vln_core_conf_t;

extern vln_module_t  vln_core_module;

#endif /* VLN_CORE_MODULE_H */
