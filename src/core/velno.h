/*
 * The program's start-up and the process-wide state it sets: the role of
 * this process, the command-line flags later stages act on, and the
 * saved command line.
 */
#ifndef VELNO_H
#define VELNO_H

#include "vln_core.h"

/* Roles of a process, the values of vln_process. */
#define VLN_PROCESS_SINGLE     0
#define VLN_PROCESS_MASTER     1
#define VLN_PROCESS_SIGNALLER  2
#define VLN_PROCESS_WORKER     3

extern vln_uint_t    vln_test_config;   /* -t or -T */
extern vln_uint_t    vln_dump_config;   /* -T */
extern vln_uint_t    vln_quiet_mode;    /* -q */
extern vln_uint_t    vln_process;       /* one of VLN_PROCESS_* */
extern vln_pid_t     vln_pid;
extern vln_pid_t     vln_parent;        /* always 0 on this platform */
extern vln_int_t     vln_max_sockets;
extern vln_uint_t    vln_inherited;     /* sockets came from VELNO */
extern vln_cycle_t  *vln_cycle;

/* The arguments as the process received them, and a heap copy of them
 * (vln_argc + 1 slots, the last null) that outlives any change to argv. */
extern char *const  *vln_os_argv;
extern vln_int_t     vln_argc;
extern char        **vln_argv;

/*
 * The program: reads the command line, prints the version, usage or build
 * texts when asked, brings up the core services and runs the server.
 * Returns the process exit code: 0 after a version or help request or a
 * normal end, 1 on an invalid option or any start-up failure.
 */
int vln_main(int argc, char *const *argv);

/* Write a NUL-terminated text unconverted to standard error or standard
 * output; bytes written or -1. */
ssize_t vln_write_stderr(const char *text);
ssize_t vln_write_stdout(const char *text);

#endif /* VELNO_H */
