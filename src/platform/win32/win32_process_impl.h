/*
 * Internal state of process and thread handles.  Not part of the layer's
 * interface.
 */
#ifndef VLN_WIN32_PROCESS_IMPL_H
#define VLN_WIN32_PROCESS_IMPL_H

#include "win32.h"

#include <atomic>
#include <mutex>
#include <sys/types.h>

namespace win32 {

/* A child process, shared by its process handle (a pidfd) and the handle
 * of its main thread. */
struct proc_rec {
    std::mutex        lock;
    std::atomic<int>  refs;
    pid_t             pid;
    bool              reaped;
    DWORD             code;         /* valid once reaped */
    bool              terminated;   /* TerminateProcess killed it */
    DWORD             term_code;
};

/* A thread: a layer thread of this process (done is set and the eventfd
 * written when its function returns), or the main thread of a child
 * (proc set; its state is the process's). */
struct thread_rec {
    std::atomic<int>   refs;        /* the handle and the running thread */
    std::atomic<bool>  done;
    DWORD              code;
    pid_t              tid;
    int                efd;         /* the thread's own copy of the eventfd */
    proc_rec          *proc;
};

/* The exit code of the child: STILL_ACTIVE while it runs; reaps it once
 * it has ended. */
DWORD proc_exit_code(proc_rec *p);

/* Drops one reference; the last one reaps the child or, if it still
 * runs, leaves it to be reaped later. */
void proc_unref(proc_rec *p);

/* Registers fd (a copy of the child's pidfd) as the handle of the main
 * thread of child p, taking a reference on p.  Returns fd, or 0 with the
 * last error set (fd is then closed). */
HANDLE thread_handle_for_child(int fd, proc_rec *p);

/* Reaps ended children whose handles were closed while they still ran. */
void proc_reap_orphans();

} /* namespace win32 */

#endif /* VLN_WIN32_PROCESS_IMPL_H */
