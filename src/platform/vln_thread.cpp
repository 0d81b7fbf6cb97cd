/*
 * Threads and thread identity.
 */
#include "vln_core.h"


vln_err_t
vln_create_thread(vln_thread_t *tid, vln_thread_func_pt func, void *arg,
    vln_log_t *log)
{
    vln_err_t     err;
    win32::DWORD  id;

    *tid = win32::CreateThread(NULL, 0, func, arg, 0, &id);

    if (*tid != 0) {
        vln_log_error(VLN_LOG_NOTICE, log, 0, "create thread %ud", id);
        return 0;
    }

    // Saved before logging, since a system call made there could replace the last error; the
    // caller gets the same code that is logged.
    err = vln_errno;
    vln_log_error(VLN_LOG_ALERT, log, err, "CreateThread() failed");

    return err;
}


vln_tid_t
vln_thread_tid(void)
{
    // An id rather than a handle, so there is nothing to close.
    return win32::GetCurrentThreadId();
}
