/*
 * Process handles: exit codes, termination, reaping; process and thread
 * identity.
 *
 * A process handle is a pidfd: readable once the process has ended, so
 * it waits like any other object, and signals sent through it cannot
 * reach a recycled process id.  The child is reaped when its exit code is
 * read or its last handle is closed; one still running at that point is
 * remembered and reaped later, so no zombie is left behind.
 */
#include "win32_process_impl.h"
#include "win32_object.h"

#include <cerrno>
#include <csignal>
#include <mutex>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace win32 {

namespace {

std::mutex            orphans_lock;
std::vector<pid_t>   *orphans;

DWORD
decode_status(int status, proc_rec *p)
{
    if (WIFEXITED(status)) {
        return (DWORD) WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        if (p->terminated && WTERMSIG(status) == SIGKILL) {
            return p->term_code;
        }
        return 128 + (DWORD) WTERMSIG(status);
    }
    return STILL_ACTIVE;
}

void
add_orphan(pid_t pid)
{
    std::lock_guard<std::mutex> g(orphans_lock);

    if (orphans == nullptr) {
        orphans = new std::vector<pid_t>();
    }
    orphans->push_back(pid);
}

bool
ended(HANDLE h)
{
    struct pollfd pfd = { h, LINUX_POLLIN, 0 };
    return poll(&pfd, 1, 0) == 1;
}

} /* namespace */

DWORD
proc_exit_code(proc_rec *p)
{
    std::lock_guard<std::mutex> g(p->lock);

    if (p->reaped) {
        return p->code;
    }

    int status;
    pid_t r;
    do {
        r = waitpid(p->pid, &status, WNOHANG);
    } while (r == -1 && errno == EINTR);

    if (r == 0) {
        return STILL_ACTIVE;
    }
    p->reaped = true;
    if (r == p->pid) {
        p->code = decode_status(status, p);
    } else {
        /* Reaped behind our back (SIGCHLD ignored): the status is lost. */
        p->code = p->terminated ? p->term_code : 0;
    }
    return p->code;
}

void
proc_unref(proc_rec *p)
{
    if (p->refs.fetch_sub(1) != 1) {
        return;
    }
    if (proc_exit_code(p) == STILL_ACTIVE && !p->reaped) {
        add_orphan(p->pid);
    }
    delete p;
}

void
proc_reap_orphans()
{
    std::lock_guard<std::mutex> g(orphans_lock);

    if (orphans == nullptr) {
        return;
    }
    for (size_t i = 0; i < orphans->size(); ) {
        int status;
        pid_t r = waitpid((*orphans)[i], &status, WNOHANG);
        if (r == 0 || (r == -1 && errno == EINTR)) {
            i++;
            continue;
        }
        (*orphans)[i] = orphans->back();
        orphans->pop_back();
    }
}

BOOL
GetExitCodeProcess(HANDLE h, LPDWORD code)
{
    proc_rec *p = (proc_rec *) object_state(h, OBJ_PROCESS);
    if (p == nullptr || code == nullptr) {
        SetLastError(p ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *code = proc_exit_code(p);
    return TRUE;
}

BOOL
TerminateProcess(HANDLE h, DWORD code)
{
    proc_rec *p = (proc_rec *) object_state(h, OBJ_PROCESS);
    if (p == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }

    std::lock_guard<std::mutex> g(p->lock);

    if (p->reaped || ended(h)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    p->terminated = true;
    p->term_code = code;
    if (syscall(SYS_pidfd_send_signal, h, SIGKILL, nullptr, 0) == -1) {
        p->terminated = false;
        SetLastError(errno == ESRCH ? ERROR_ACCESS_DENIED
                                    : object_errno(errno));
        return FALSE;
    }
    return TRUE;
}

DWORD GetCurrentProcessId() { return (DWORD) getpid(); }
DWORD GetCurrentThreadId() { return (DWORD) gettid(); }

} /* namespace win32 */
