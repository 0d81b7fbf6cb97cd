/*
 * The handle table: every handle is a file descriptor; objects that need
 * more than the descriptor (events, mutexes, processes, threads, mappings,
 * ports, searches, sockets) keep their state in this side table, keyed by
 * descriptor and protected by one mutex.
 *
 * Also here: the private directory that holds this user's named objects,
 * the liveness locks that tell a live named object from a dead process's
 * leftovers, the inherit flag of handles, and ExitProcess.
 */
#ifndef VLN_WIN32_OBJECT_H
#define VLN_WIN32_OBJECT_H

#include "win32_base.h"

namespace win32 {

enum object_type {
    OBJ_NONE = 0,
    OBJ_FILE,
    OBJ_EVENT,
    OBJ_MUTEX,
    OBJ_PROCESS,
    OBJ_THREAD,
    OBJ_MAPPING,
    OBJ_PORT,
    OBJ_SEARCH,
    OBJ_SOCKET
};

typedef void (*object_destroy_pt)(HANDLE h, void *state);

/* Records the state of handle h.  destroy (may be null) runs when the
 * handle is closed through CloseHandle/closesocket, before the descriptor
 * itself is closed.  Returns false when h is out of range.  The inherit
 * flag of h (SetHandleInformation) is kept. */
bool object_register(HANDLE h, object_type type, void *state,
                     object_destroy_pt destroy);

/* The type recorded for h, OBJ_NONE for a plain descriptor. */
object_type object_type_of(HANDLE h);

/* The state of h when it is of the given type, else null. */
void *object_state(HANDLE h, object_type type);

/* Removes the record of h without running its destroy handler; returns
 * the state it held (null if none). */
void *object_forget(HANDLE h);

/* Runs the destroy handler of h (if any), drops the record and closes the
 * descriptor.  Returns false with the last error set when h is not open. */
bool object_close(HANDLE h);

/* Closes every handle that has a record, running the destroy handlers;
 * ExitProcess uses it so named objects are released before _exit. */
void object_close_all();

/* True when h carries HANDLE_FLAG_INHERIT and still refers to the file
 * it referred to when the flag was set (a closed and reused descriptor
 * number does not inherit the flag). */
bool object_inheritable(HANDLE h);

/* Fills fds (room for max) with the descriptors for which
 * object_inheritable holds; returns how many there are (may exceed max). */
int object_inheritable_list(int *fds, int max);

/* The private object directory (object_dir_init in win32_sync.h chooses,
 * checks and opens it). */

/* The descriptor of the object directory (opened by object_dir_init on
 * first use), or -1 with the last error set. */
int object_dir_fd();

/* The path of the object directory, for messages. */
const char *object_dir_path();

/* Opens path as an object directory (no symbolic link followed) and checks
 * owner and mode; returns the directory descriptor, or -1 with the last
 * error set.  create makes a missing directory with mode 0700 first. */
int object_dir_open(const char *path, bool create);

/* Forms the file name of a named object in the object directory: kind
 * (such as "map"), ".", and the name with a leading "Global\" or "Local\"
 * dropped and every byte other than letters, digits, "_" and "-" written
 * as "%XX", so no name can reach outside the directory.  Returns false
 * with the last error set (123 for an empty name, 206 when too long). */
bool object_name(const char *kind, const char *name, char *out, size_t len);

/* Checks that fd, opened from the object directory, is owned by the
 * effective user and readable or writable by nobody else; false with 5
 * otherwise.  kind_mode is S_IFREG or S_IFIFO. */
bool object_owner_ok(int fd, unsigned kind_mode);

/* Liveness locks: every holder of a named object keeps a shared OFD lock
 * on a byte far beyond any data; one who gets the exclusive lock knows no
 * other process holds the object. */

/* Takes the shared liveness lock, waiting out a closer that holds the
 * exclusive one for a moment.  False with the last error set. */
bool live_lock_shared(int fd);

/* Tries the exclusive liveness lock (converting a shared one held through
 * the same open file); true when no other holder exists. */
bool live_lock_try_exclusive(int fd);

/* True when name in the object directory is still the very file fd has
 * open (it was not unlinked or replaced since fd was opened). */
bool object_same_file(int fd, const char *name);

/* Unlinks name from the object directory when it is still the file that
 * fd has open. */
void object_unlink_if_same(int fd, const char *name);

/* The Windows code for errno err of a layer call that is not about a
 * named path (memory, processes, descriptors). */
DWORD object_errno(int err);

/* Moves a new descriptor to 3 or above and makes it close-on-exec, so no
 * handle is 0 (NULL) and no object leaks into a child; returns the
 * descriptor to use (fd itself, or a duplicate with fd closed), or -1 with
 * the last error set. */
int object_fd_fix(int fd);

} /* namespace win32 */

#endif /* VLN_WIN32_OBJECT_H */
