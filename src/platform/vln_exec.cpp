/*
 * Starting processes.
 */
#include "vln_core.h"
#include "velno.h"


// Starts a child process from the path and command line in ctx and reports the outcome in the log.
// The process handle goes to the caller through ctx->child, while the thread handle is closed
// here.
vln_pid_t
vln_execute(vln_cycle_t *cycle, vln_exec_ctx_t *ctx)
{
    const char                  *program;
    win32::STARTUPINFOA          si;
    win32::PROCESS_INFORMATION   pi;

    vln_memzero(&si, sizeof(win32::STARTUPINFOA));
    si.cb = sizeof(win32::STARTUPINFOA);

    vln_memzero(&pi, sizeof(win32::PROCESS_INFORMATION));

    // The handle in ctx->child is not written on failure, so callers must test the returned pid
    // first.
    if (win32::CreateProcessA(ctx->path, ctx->args, NULL, NULL, 0,
                              win32::CREATE_NO_WINDOW, NULL, NULL, &si, &pi)
        == 0)
    {
        /* the server starts itself: its own name says what failed */
        program = (vln_argv != NULL && vln_argv[0] != NULL) ? vln_argv[0]
                                                            : ctx->path;

        vln_log_error(VLN_LOG_CRIT, cycle->log, vln_errno,
                      "CreateProcess(\"%s\") failed", program);

        return 0;
    }

    ctx->child = pi.hProcess;

    // The child runs on without this handle, so a failed close is logged but does not fail the
    // start.
    if (win32::CloseHandle(pi.hThread) == 0) {
        vln_log_error(VLN_LOG_ALERT, cycle->log, vln_errno,
                      "CloseHandle(pi.hThread) failed");
    }

    vln_log_error(VLN_LOG_NOTICE, cycle->log, 0, "start %s process %P",
                  ctx->name, (vln_pid_t) pi.dwProcessId);

    return pi.dwProcessId;
}
