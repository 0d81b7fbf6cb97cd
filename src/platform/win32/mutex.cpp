/*
 * Mutexes.
 *
 * Ownership between processes is an OFD write lock on byte 0 of the
 * mutex's file (a memfd for an unnamed mutex): the kernel drops it when
 * the holder dies, so a dead worker can never keep the cache-manager
 * mutex.  The threads of one process share the open file and so the
 * lock; the owner thread and the recursion count order them.  Byte 0
 * holds 1 while the mutex is owned: a taker that finds 1 there knows the
 * previous owner died holding it and reports WAIT_ABANDONED.
 */
#include "win32_sync_impl.h"
#include "win32_object.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace win32 {

namespace {

bool
owner_lock(int fd, short type)
{
    struct flock  fl;

    memset(&fl, 0, sizeof(fl));
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;

    int rc;
    do {
        rc = fcntl(fd, F_OFD_SETLK, &fl);
    } while (rc == -1 && errno == EINTR);
    return rc == 0;
}

void
set_marker(int fd, char value)
{
    ssize_t r;
    do {
        r = pwrite(fd, &value, 1, 0);
    } while (r == -1 && errno == EINTR);
}

bool
thread_alive(pid_t tid)
{
    return syscall(SYS_tgkill, getpid(), tid, 0) == 0 || errno != ESRCH;
}

void
mutex_destroy(HANDLE h, void *p)
{
    mutex_state *m = (mutex_state *) p;

    /* Closing while owned leaves the marker set: the next taker sees the
     * mutex abandoned, as it would be on Windows. */
    if (m->named) {
        object_release_live(h, m->file);
    }
    delete m;
}

HANDLE
mutex_register(int fd, bool named, const char *file)
{
    mutex_state *m = new (std::nothrow) mutex_state();
    if (m == nullptr) {
        close(fd);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    m->owner = 0;
    m->count = 0;
    m->named = named;
    if (file) {
        strcpy(m->file, file);
    }
    object_register(fd, OBJ_MUTEX, m, mutex_destroy);
    return fd;
}

/* Opens the named mutex's file; fresh when no live holder exists, in
 * which case a created one is reset and the exclusive liveness lock is
 * only kept when !create. */
int
open_named_mutex(const char *name, bool create, bool *fresh, char *file)
{
    if (!object_name("mutex", name, file, 256)) {
        return -1;
    }
    int fd = object_open_live(file, create, O_RDWR, fresh);
    if (fd == -1) {
        return -1;
    }
    if (*fresh && create) {
        /* No holder left: a marker left by a dead owner belongs to an
         * object that no longer exists. */
        if (ftruncate(fd, 0) == -1) {
            SetLastError(object_errno(errno));
            close(fd);
            return -1;
        }
        if (!live_lock_shared(fd)) {
            close(fd);
            return -1;
        }
    }
    return fd;
}

} /* namespace */

DWORD
mutex_try_take(HANDLE h, mutex_state *m)
{
    pid_t tid = (pid_t) GetCurrentThreadId();

    std::lock_guard<std::mutex> g(m->lock);

    if (m->owner == tid) {
        m->count++;
        return WAIT_OBJECT_0;
    }
    if (m->owner != 0) {
        if (thread_alive(m->owner)) {
            return WAIT_TIMEOUT;
        }
        /* The owning thread ended without releasing it. */
        m->owner = tid;
        m->count = 1;
        return WAIT_ABANDONED_0;
    }

    if (!owner_lock(h, F_WRLCK)) {
        if (errno == EAGAIN || errno == EACCES) {
            return WAIT_TIMEOUT;
        }
        SetLastError(object_errno(errno));
        return WAIT_FAILED;
    }

    char marker = 0;
    ssize_t r;
    do {
        r = pread(h, &marker, 1, 0);
    } while (r == -1 && errno == EINTR);
    set_marker(h, 1);

    m->owner = tid;
    m->count = 1;
    return r == 1 && marker == 1 ? WAIT_ABANDONED_0 : WAIT_OBJECT_0;
}

HANDLE
CreateMutexA(LPSECURITY_ATTRIBUTES, BOOL initial_owner, LPCSTR name)
{
    char  file[256];
    bool  fresh = true;
    int   fd;

    if (name == nullptr || *name == '\0') {
        fd = object_fd_fix(memfd_create("velno-mutex", MFD_CLOEXEC));
        if (fd == -1) {
            SetLastError(object_errno(errno));
            return 0;
        }
    } else {
        fd = open_named_mutex(name, true, &fresh, file);
        if (fd == -1) {
            return 0;
        }
    }

    HANDLE h = mutex_register(fd, name && *name, name && *name ? file
                                                                : nullptr);
    if (h == 0) {
        return 0;
    }
    /* As on Windows, initial ownership is only for a new mutex. */
    if (initial_owner && fresh) {
        mutex_try_take(h, (mutex_state *) object_state(h, OBJ_MUTEX));
    }
    SetLastError(fresh ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS);
    return h;
}

HANDLE
OpenMutexA(DWORD, BOOL, LPCSTR name)
{
    char  file[256];
    bool  fresh;

    if (name == nullptr || *name == '\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    int fd = open_named_mutex(name, false, &fresh, file);
    if (fd == -1) {
        return 0;
    }
    if (fresh) {
        /* Nobody holds it: the name is a dead process's leftover. */
        object_release_live(fd, file);
        close(fd);
        SetLastError(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    return mutex_register(fd, true, file);
}

BOOL
ReleaseMutex(HANDLE h)
{
    mutex_state *m = (mutex_state *) object_state(h, OBJ_MUTEX);
    if (m == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }

    std::lock_guard<std::mutex> g(m->lock);

    if (m->owner != (pid_t) GetCurrentThreadId()) {
        SetLastError(ERROR_NOT_OWNER);
        return FALSE;
    }
    if (--m->count == 0) {
        set_marker(h, 0);
        owner_lock(h, F_UNLCK);
        m->owner = 0;
    }
    return TRUE;
}

} /* namespace win32 */
