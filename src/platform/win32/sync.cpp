/*
 * Events.
 *
 * An unnamed event is an eventfd.  A named event is a FIFO in the object
 * directory that its creator holds open for reading and writing: it never
 * sees a hang-up, and a byte in the pipe means "signalled".  Openers hold
 * only the write side, so they can set the event but not wait on it or
 * reset it; an opener finds out that the creator died because opening a
 * FIFO without a reader for writing fails (ENXIO).
 */
#include "win32_sync_impl.h"
#include "win32_object.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace win32 {

namespace {

/* Whether the creator (the FIFO's reader) still holds the event.  A
 * creator that was killed could not remove the name; the handle that
 * opened it, closed last, removes it then, as a named object goes with
 * its last handle.  A fresh creator of the same name has a reader, so its
 * name is never taken. */
bool
event_has_reader(const char *file)
{
    int dfd = object_dir_fd();
    if (dfd == -1) {
        return true;
    }
    int fd = openat(dfd, file, O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd != -1) {
        close(fd);
        return true;
    }
    return errno != ENXIO;
}

void
event_destroy(HANDLE h, void *p)
{
    event_state *ev = (event_state *) p;

    if (ev->named && (ev->creator || !event_has_reader(ev->file))) {
        object_unlink_if_same(h, ev->file);
    }
    delete ev;
}

HANDLE
event_register(int fd, bool named, bool creator, bool manual,
               const char *file)
{
    event_state *ev = new (std::nothrow) event_state();
    if (ev == nullptr) {
        close(fd);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    ev->named = named;
    ev->creator = creator;
    ev->manual = manual;
    if (file) {
        strcpy(ev->file, file);
    }
    object_register(fd, OBJ_EVENT, ev, event_destroy);
    return fd;
}

/* Writing to a FIFO whose reader is gone raises SIGPIPE, which must not
 * kill a process that only wanted to signal a dead peer: block it for the
 * write and swallow the one the write raised. */
ssize_t
write_no_sigpipe(int fd, const void *buf, size_t n)
{
    sigset_t  pipe_set, old, pending;

    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    sigpending(&pending);
    bool was_pending = sigismember(&pending, SIGPIPE);

    ssize_t r;
    do {
        r = write(fd, buf, n);
    } while (r == -1 && errno == EINTR);
    int err = errno;

    if (r == -1 && err == EPIPE && !was_pending) {
        struct timespec zero = { 0, 0 };
        sigtimedwait(&pipe_set, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = err;
    return r;
}

/* Empties the pipe or the eventfd counter; true when anything was in it. */
bool
drain(HANDLE h)
{
    char  buf[512];
    bool  any = false;

    for ( ;; ) {
        ssize_t r = read(h, buf, sizeof(buf));
        if (r > 0) {
            any = true;
            continue;
        }
        if (r == -1 && errno == EINTR) {
            continue;
        }
        return any;
    }
}

HANDLE
create_unnamed_event(bool manual, bool initial)
{
    int fd = object_fd_fix(eventfd(initial ? 1 : 0,
                                   EFD_CLOEXEC | EFD_NONBLOCK));
    if (fd == -1) {
        SetLastError(object_errno(errno));
        return 0;
    }
    SetLastError(ERROR_SUCCESS);
    return event_register(fd, false, true, manual, nullptr);
}

/* Opens the write side of a live named event: -1 with 2 when there is
 * none (no node, or no reader any more). */
int
open_event_writer(int dfd, const char *file)
{
    int fd = openat(dfd, file, O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd == -1) {
        int err = errno;
        SetLastError(err == ENXIO || err == ENOENT ? ERROR_FILE_NOT_FOUND
                     : err == ELOOP ? ERROR_ACCESS_DENIED
                     : object_errno(err));
        errno = err;
        return -1;
    }
    fd = object_fd_fix(fd);
    if (fd != -1 && !object_owner_ok(fd, S_IFIFO)) {
        close(fd);
        errno = EACCES;
        return -1;
    }
    return fd;
}

/* True when the node is a FIFO of this user that nobody else may open;
 * false with errno ENOENT when it is gone. */
bool
own_fifo_node(int dfd, const char *file)
{
    struct stat st;

    if (fstatat(dfd, file, &st, AT_SYMLINK_NOFOLLOW) == -1) {
        return false;
    }
    errno = EACCES;
    return S_ISFIFO(st.st_mode) && st.st_uid == geteuid()
           && (st.st_mode & 077) == 0;
}

/* Makes the FIFO and opens it as its creator; -1 with errno EEXIST when a
 * node of that name is in the way. */
int
make_event_fifo(int dfd, const char *file, bool initial)
{
    if (mkfifoat(dfd, file, 0600) == -1) {
        SetLastError(object_errno(errno));
        return -1;
    }
    int fd = openat(dfd, file, O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd == -1) {
        /* ENOENT: swept away as a leftover before we opened it; the
         * caller's next round makes it again. */
        int err = errno;
        SetLastError(object_errno(err));
        errno = err == ENOENT ? EEXIST : 0;
        return -1;
    }
    fd = object_fd_fix(fd);
    if (fd == -1) {
        return -1;
    }
    if (!object_owner_ok(fd, S_IFIFO)) {
        close(fd);
        errno = 0;
        return -1;
    }
    if (initial) {
        char one = 1;
        write_no_sigpipe(fd, &one, 1);
    }
    return fd;
}

} /* namespace */

HANDLE
CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manual_reset, BOOL initial_state,
             LPCSTR name)
{
    char  file[256];

    if (name == nullptr || *name == '\0') {
        return create_unnamed_event(manual_reset, initial_state);
    }
    if (!object_name("event", name, file, sizeof(file))) {
        return 0;
    }
    int dfd = object_dir_fd();
    if (dfd == -1) {
        return 0;
    }

    for (int tries = 0; tries < 8; tries++) {
        int fd = make_event_fifo(dfd, file, initial_state);
        if (fd != -1) {
            SetLastError(ERROR_SUCCESS);
            return event_register(fd, true, true, manual_reset, file);
        }
        if (errno != EEXIST) {
            return 0;
        }

        /* A node is there: a live event (open it for setting, as Windows
         * hands out the existing object) or a dead creator's leftover.
         * A node that is not ours is neither, and is left alone. */
        if (!own_fifo_node(dfd, file)) {
            if (errno == ENOENT) {
                continue;
            }
            SetLastError(ERROR_ACCESS_DENIED);
            return 0;
        }
        fd = open_event_writer(dfd, file);
        if (fd != -1) {
            HANDLE h = event_register(fd, true, false, manual_reset, file);
            SetLastError(h ? ERROR_ALREADY_EXISTS : GetLastError());
            return h;
        }
        if (errno == ENXIO) {
            unlinkat(dfd, file, 0);
        } else if (errno != ENOENT) {
            return 0;
        }
    }
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
}

HANDLE
OpenEventA(DWORD, BOOL, LPCSTR name)
{
    char  file[256];

    if (name == nullptr || !object_name("event", name, file, sizeof(file))) {
        if (name == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
        }
        return 0;
    }
    int dfd = object_dir_fd();
    if (dfd == -1) {
        return 0;
    }
    int fd = open_event_writer(dfd, file);
    if (fd == -1) {
        return 0;
    }
    return event_register(fd, true, false, true, file);
}

BOOL
SetEvent(HANDLE h)
{
    event_state *ev = (event_state *) object_state(h, OBJ_EVENT);
    if (ev == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }

    ssize_t r;
    if (ev->named) {
        char one = 1;
        r = write_no_sigpipe(h, &one, 1);
    } else {
        uint64_t one = 1;
        do {
            r = write(h, &one, sizeof(one));
        } while (r == -1 && errno == EINTR);
    }

    /* A full pipe is still signalled; a reader that is gone cannot be
     * signalled any more, which is what its death means anyway. */
    if (r == -1 && errno != EAGAIN && errno != EPIPE) {
        SetLastError(object_errno(errno));
        return FALSE;
    }
    return TRUE;
}

BOOL
ResetEvent(HANDLE h)
{
    event_state *ev = (event_state *) object_state(h, OBJ_EVENT);
    if (ev == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!ev->creator) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    drain(h);
    return TRUE;
}

bool
event_take(HANDLE h, event_state *ev)
{
    if (!ev->manual) {
        return drain(h);
    }
    return true;
}

} /* namespace win32 */
