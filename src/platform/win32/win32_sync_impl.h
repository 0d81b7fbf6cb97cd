/*
 * Internal state of the waitable objects, shared by the object code and
 * the wait functions.  Not part of the layer's interface.
 */
#ifndef VLN_WIN32_SYNC_IMPL_H
#define VLN_WIN32_SYNC_IMPL_H

#include "win32.h"

#include <mutex>
#include <sys/types.h>

namespace win32 {

/* An event: an eventfd (unnamed) or a FIFO (named).  Only the creator of
 * a named event holds the read side, so only it may wait or reset. */
struct event_state {
    bool  named;
    bool  creator;
    bool  manual;
    char  file[256];   /* name in the object directory, named only */
};

/* A mutex: the write lock on byte 0 of its file is the ownership between
 * processes; owner and count order the threads of this process, which
 * share the open file and so the lock.  Byte 0 holds 1 while owned, so a
 * taker can tell that the last owner died holding it. */
struct mutex_state {
    std::mutex  lock;
    pid_t       owner;     /* thread id, 0 when not owned here */
    unsigned    count;
    bool        named;
    char        file[256];
};

/* True when the event is signalled; an auto-reset event is cleared by a
 * true answer, so exactly one waiter gets it. */
bool event_take(HANDLE h, event_state *ev);

/* One attempt to take the mutex for the calling thread: WAIT_OBJECT_0,
 * WAIT_ABANDONED_0 (taken; the previous owner died holding it),
 * WAIT_TIMEOUT (owned by someone else) or WAIT_FAILED with the last error
 * set. */
DWORD mutex_try_take(HANDLE h, mutex_state *m);

/* Opens, or creates when create is true, the regular file `file` in the
 * object directory under the liveness protocol.  Returns the descriptor
 * holding the shared liveness lock and *fresh false when another live
 * holder exists; or holding the exclusive liveness lock and *fresh true
 * when none does (new, or leftovers of dead processes): the caller then
 * initialises the contents and calls live_lock_shared.  -1 with the last
 * error set on failure (2 when !create and the file does not exist, 5
 * for a file of another user). */
int object_open_live(const char *file, bool create, int access,
                     bool *fresh);

/* Drops this holder of a named file: unlinks the name when no other
 * process holds it.  The descriptor stays open (the caller closes it). */
void object_release_live(int fd, const char *file);

/* Unmaps every view the layer mapped, so the mappings they kept alive are
 * released (ExitProcess: the last holder's names must go). */
void views_release_all();

} /* namespace win32 */

#endif /* VLN_WIN32_SYNC_IMPL_H */
