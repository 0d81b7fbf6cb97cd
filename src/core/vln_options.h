/*
 * The command line: the settings only start-up reads, the option parser
 * and the version, usage and build texts.
 */
#ifndef VLN_OPTIONS_H
#define VLN_OPTIONS_H

#include "vln_core.h"

/* Default names, relative to the prefix. */
#define VLN_CONF_PATH          "conf/velno.conf"
#define VLN_ERROR_LOG_PATH     "logs/error.log"
#define VLN_PID_PATH           "logs/velno.pid"

/* What the command line asked of start-up beyond the process globals.
 * Texts point into argv (or at literals); null means not given. */
typedef struct {
    unsigned     show_version:1;
    unsigned     show_help:1;
    unsigned     show_configure:1;

    u_char      *prefix;        /* -p */
    u_char      *error_log;     /* -e; "" stands for standard error */
    u_char      *conf_file;     /* -c */
    u_char      *conf_params;   /* -g */
    u_char      *signal;        /* -s */
} vln_start_opts_t;

/*
 * Parses argv[1 .. argc-1] into opts (which the caller zeroes) and the
 * globals vln_test_config, vln_dump_config, vln_quiet_mode and, for -s,
 * vln_process.  On a bad option prints its message through
 * vln_log_stderr and returns VLN_ERROR; otherwise VLN_OK.
 */
vln_int_t vln_get_options(vln_start_opts_t *opts, int argc,
    char *const *argv);

/* Writes the version line and, as opts asks, the usage text and the build
 * information to standard error. */
void vln_show_version_info(vln_start_opts_t *opts);

#endif /* VLN_OPTIONS_H */
