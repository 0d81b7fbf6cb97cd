/*
 * Waits on events, mutexes, processes and threads.
 *
 * Every waitable handle except a mutex is a descriptor that is readable
 * while the object is signalled (eventfd, FIFO, pidfd), so a wait is a
 * poll().  A mutex cannot be polled: with one in the set the wait sleeps
 * in 50 ms slices and tries the lock between them.
 */
#include "win32_sync_impl.h"
#include "win32_object.h"

#include <cerrno>
#include <ctime>
#include <poll.h>

namespace win32 {

namespace {

const int MUTEX_SLICE_MS = 50;

struct wait_item {
    object_type   type;
    void         *state;
};

int64_t
monotonic_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t) ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* Sorts the handles into poll entries and wait items; false with the
 * last error set for a handle that cannot be waited on. */
bool
prepare(DWORD n, const HANDLE *handles, struct pollfd *pfd, wait_item *item,
        bool *has_mutex)
{
    *has_mutex = false;

    for (DWORD i = 0; i < n; i++) {
        HANDLE h = handles[i];

        item[i].type = object_type_of(h);
        item[i].state = object_state(h, item[i].type);
        pfd[i].fd = h;
        pfd[i].events = LINUX_POLLIN;
        pfd[i].revents = 0;

        switch (item[i].type) {
        case OBJ_EVENT:
            if (!((event_state *) item[i].state)->creator) {
                /* Only the creator holds the read side of a named event. */
                SetLastError(ERROR_ACCESS_DENIED);
                return false;
            }
            break;
        case OBJ_MUTEX:
            pfd[i].fd = -1;
            *has_mutex = true;
            break;
        case OBJ_PROCESS:
        case OBJ_THREAD:
            break;
        default:
            SetLastError(ERROR_INVALID_HANDLE);
            return false;
        }
    }
    return true;
}

/* The lowest signalled index as a wait result, WAIT_TIMEOUT when none is
 * signalled, WAIT_FAILED on error. */
DWORD
scan(DWORD n, const HANDLE *handles, struct pollfd *pfd, wait_item *item)
{
    for (DWORD i = 0; i < n; i++) {
        if (item[i].type == OBJ_MUTEX) {
            DWORD r = mutex_try_take(handles[i], (mutex_state *) item[i].state);
            if (r == WAIT_TIMEOUT) {
                continue;
            }
            return r == WAIT_FAILED ? r : r + i;
        }
        if (pfd[i].revents & LINUX_POLLNVAL) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        short ready = LINUX_POLLIN | LINUX_POLLHUP | LINUX_POLLERR;
        if (!(pfd[i].revents & ready)) {
            continue;
        }
        if (item[i].type == OBJ_EVENT
            && !event_take(handles[i], (event_state *) item[i].state))
        {
            /* Another thread took the auto-reset event first. */
            continue;
        }
        return WAIT_OBJECT_0 + i;
    }
    return WAIT_TIMEOUT;
}

/* poll() that tolerates signals; false with the last error on failure. */
bool
poll_for(struct pollfd *pfd, DWORD n, int timeout)
{
    for (DWORD i = 0; i < n; i++) {
        pfd[i].revents = 0;
    }
    if (poll(pfd, n, timeout) == -1 && errno != EINTR) {
        SetLastError(object_errno(errno));
        return false;
    }
    return true;
}

} /* namespace */

DWORD
WaitForMultipleObjects(DWORD n, const HANDLE *handles, BOOL wait_all,
                       DWORD ms)
{
    struct pollfd  pfd[MAXIMUM_WAIT_OBJECTS];
    wait_item      item[MAXIMUM_WAIT_OBJECTS];
    bool           has_mutex;

    if (n == 0 || n > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    if (wait_all) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return WAIT_FAILED;
    }
    if (!prepare(n, handles, pfd, item, &has_mutex)) {
        return WAIT_FAILED;
    }

    int64_t deadline = ms == INFINITE ? -1 : monotonic_ms() + ms;

    for ( ;; ) {
        if (!poll_for(pfd, n, 0)) {
            return WAIT_FAILED;
        }
        DWORD r = scan(n, handles, pfd, item);
        if (r != WAIT_TIMEOUT) {
            return r;
        }

        int timeout = -1;
        if (deadline >= 0) {
            int64_t left = deadline - monotonic_ms();
            if (left <= 0) {
                return WAIT_TIMEOUT;
            }
            timeout = left > 0x7fffffff ? 0x7fffffff : (int) left;
        }
        if (has_mutex && (timeout < 0 || timeout > MUTEX_SLICE_MS)) {
            timeout = MUTEX_SLICE_MS;
        }
        if (!poll_for(pfd, n, timeout)) {
            return WAIT_FAILED;
        }
    }
}

DWORD
WaitForSingleObject(HANDLE h, DWORD ms)
{
    return WaitForMultipleObjects(1, &h, FALSE, ms);
}

} /* namespace win32 */
