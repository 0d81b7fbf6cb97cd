/*
 * Starting another program: the master starts its workers by running its
 * own executable again with its own command line.
 */
#ifndef VLN_EXEC_H
#define VLN_EXEC_H

typedef struct {
    char            *path;     /* the image to run */
    char            *name;     /* the kind of process, for the log */
    char            *args;     /* the whole command line */
    char *const     *argv;     /* not used: args carries the arguments */
    char *const     *envp;     /* not used: the child gets ours */
    win32::HANDLE    child;    /* out: the process handle */
} vln_exec_ctx_t;

/*
 * Starts ctx->path with the command line ctx->args, without a console
 * window, handing down no handles, in this process's environment and
 * directory.  On success stores the process handle in ctx->child (the
 * caller closes it), logs "start %s process %P" with the kind and the pid
 * at notice, and returns the pid; on failure logs at crit and returns 0.
 */
vln_pid_t vln_execute(vln_cycle_t *cycle, vln_exec_ctx_t *ctx);

#endif /* VLN_EXEC_H */
