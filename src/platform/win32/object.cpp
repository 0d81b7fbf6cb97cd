/*
 * The handle table, handle flags and ExitProcess.
 */
#include "win32.h"
#include "win32_object.h"
#include "win32_sync_impl.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace win32 {

namespace {

// Keeps one record per descriptor number in a flat table under table_lock: what kind of object it
// is, its state and the callback that destroys it, plus the inherit mark. object_register fills a
// slot, lookups read it, and object_close takes the record out, runs the callback and closes the
// descriptor. Marks are written by SetHandleInformation and believed only while the descriptor
// still leads to the same file. The helpers at the end turn errno values into Windows codes and
// move descriptors above the standard three.
struct object_rec {
    object_type        type;
    void              *state;
    object_destroy_pt  destroy;
    /* The inherit flag and the identity of the file it was set for, so a
     * reused descriptor number is not taken for the marked one. */
    bool               inherit;
    dev_t              dev;
    ino_t              ino;
};

/* Descriptors are small integers: a flat table indexed by descriptor. */
const int MAX_HANDLES = 1 << 20;

std::mutex   table_lock;
object_rec  *table;
int          high_water;   /* one past the highest slot ever used */

bool
ensure_table()
{
    // The caller must hold table_lock. The table is never moved or freed once allocated, so a
    // failed allocation is simply tried again by the next caller.
    if (table == nullptr) {
        table = (object_rec *) calloc(MAX_HANDLES, sizeof(object_rec));
    }
    return table != nullptr;
}

bool
in_range(HANDLE h)
{
    return h >= 0 && h < MAX_HANDLES;
}

void
note_slot(HANDLE h)
{
    // The mark only rises: with high_water at 5, slot 7 makes it 8, and slot 4 afterwards leaves
    // it at 8.
    if (h + 1 > high_water) {
        high_water = h + 1;
    }
}

} /* namespace */

// On false the caller still owns state. The inherit mark of the slot is left as it was, since
// object_inheritable checks it against the open file.
bool
object_register(HANDLE h, object_type type, void *state,
                object_destroy_pt destroy)
{
    std::lock_guard<std::mutex> g(table_lock);

    if (!in_range(h) || !ensure_table()) {
        return false;
    }
    table[h].type = type;
    table[h].state = state;
    table[h].destroy = destroy;
    note_slot(h);
    return true;
}

object_type
object_type_of(HANDLE h)
{
    std::lock_guard<std::mutex> g(table_lock);

    if (!in_range(h) || table == nullptr) {
        return OBJ_NONE;
    }
    return table[h].type;
}

// A handle of another type gives null, without setting the last error. The lock covers the lookup
// alone, so the pointer must not be used once the handle may have been closed.
void *
object_state(HANDLE h, object_type type)
{
    std::lock_guard<std::mutex> g(table_lock);

    if (!in_range(h) || table == nullptr || table[h].type != type) {
        return nullptr;
    }
    return table[h].state;
}

// Drops the whole record, inherit mark included, without running destroy or closing the
// descriptor; the caller takes over the state.
void *
object_forget(HANDLE h)
{
    std::lock_guard<std::mutex> g(table_lock);

    if (!in_range(h) || table == nullptr) {
        return nullptr;
    }
    void *state = table[h].state;
    table[h] = object_rec();
    return state;
}

bool
object_close(HANDLE h)
{
    object_rec  rec = object_rec();

    {
        std::lock_guard<std::mutex> g(table_lock);

        if (in_range(h) && table != nullptr) {
            rec = table[h];
            // The slot is emptied before the descriptor is closed: once the number is free another
            // thread may get it and register it, and clearing later would wipe that new record. It
            // also keeps a second close from running destroy twice.
            table[h] = object_rec();
        }
    }

    // Runs without table_lock, so the callback may use the table itself.
    if (rec.destroy) {
        rec.destroy(h, rec.state);
    }

    if (close(h) == -1) {
        SetLastError(errno == EBADF ? ERROR_INVALID_HANDLE
                                    : map_file_errno(errno, nullptr, false));
        return false;
    }
    return true;
}

void
object_close_all()
{
    int  top;

    {
        std::lock_guard<std::mutex> g(table_lock);
        top = high_water;
    }

    for (int h = 3; h < top; h++) {
        bool  has;

        {
            std::lock_guard<std::mutex> g(table_lock);
            // Read under the lock, which must be released again before object_close takes it.
            // Slots that carry just an inherit mark are passed over.
            has = table[h].type != OBJ_NONE || table[h].destroy != nullptr;
        }
        if (has) {
            object_close(h);
        }
    }
}

BOOL
SetHandleInformation(HANDLE h, DWORD mask, DWORD flags)
{
    struct stat  st;

    /* a reserved socket would hand its child the placeholder, and the
     * mark is kept for the file it was set on */
    if (in_range(h) && (mask & HANDLE_FLAG_INHERIT) && !socket_real(h)) {
        return FALSE;
    }
    if (!in_range(h) || fstat(h, &st) == -1) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!(mask & HANDLE_FLAG_INHERIT)) {
        return TRUE;
    }

    std::lock_guard<std::mutex> g(table_lock);

    if (!ensure_table()) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    // The file's identity is stored with the mark, so a descriptor closed behind the table's back
    // and reused for another file does not inherit it.
    table[h].inherit = (flags & HANDLE_FLAG_INHERIT) != 0;
    table[h].dev = st.st_dev;
    table[h].ino = st.st_ino;
    note_slot(h);
    return TRUE;
}

BOOL
GetHandleInformation(HANDLE h, DWORD *flags)
{
    if (!in_range(h) || fcntl(h, F_GETFD) == -1) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *flags = object_inheritable(h) ? HANDLE_FLAG_INHERIT : 0;
    return TRUE;
}

bool
object_inheritable(HANDLE h)
{
    struct stat  st;
    dev_t        dev;
    ino_t        ino;

    {
        std::lock_guard<std::mutex> g(table_lock);

        if (!in_range(h) || table == nullptr || !table[h].inherit) {
            return false;
        }
        dev = table[h].dev;
        ino = table[h].ino;
    }
    return fstat(h, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

int
object_inheritable_list(int *fds, int max)
{
    int  top, n = 0;

    {
        std::lock_guard<std::mutex> g(table_lock);
        top = table ? high_water : 0;
    }

    for (int h = 3; h < top; h++) {
        if (object_inheritable(h)) {
            if (n < max) {
                fds[n] = h;
            }
            // Counts past max as well: five marked handles with max 3 store three and return 5,
            // which tells the caller the array was too short.
            n++;
        }
    }
    return n;
}

void
ExitProcess(DWORD code)
{
    // _exit runs no atexit handlers or static destructors, so the objects and views have to be
    // released here by hand. The parent sees the low eight bits of the code: 258 arrives as 2.
    object_close_all();
    views_release_all();
    _exit((int) code);
}

DWORD
object_errno(int err)
{
    switch (err) {
    case ENOENT:       return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:        return ERROR_ACCESS_DENIED;
    case EBADF:        return ERROR_INVALID_HANDLE;
    case ENOMEM:       return ERROR_NOT_ENOUGH_MEMORY;
    case EAGAIN:       return ERROR_NOT_ENOUGH_MEMORY;
    case EINVAL:       return ERROR_INVALID_PARAMETER;
    case EMFILE:
    case ENFILE:       return ERROR_TOO_MANY_OPEN_FILES;
    case ENOSPC:
    case EDQUOT:       return ERROR_DISK_FULL;
    case EEXIST:       return ERROR_ALREADY_EXISTS;
    case ENOEXEC:      return ERROR_BAD_EXE_FORMAT;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    }
    return map_file_errno(err, nullptr, false);
}

// Takes ownership of fd: it comes back as a close-on-exec descriptor of at least 3, or is closed
// and -1 returned.
int
object_fd_fix(int fd)
{
    if (fd < 0) {
        return fd;
    }
    if (fd >= 3) {
        if (fcntl(fd, F_SETFD, FD_CLOEXEC) == -1) {
            SetLastError(object_errno(errno));
            close(fd);
            return -1;
        }
        return fd;
    }
    int nfd = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    // Saved because close may overwrite errno.
    int err = errno;
    close(fd);
    if (nfd == -1) {
        SetLastError(object_errno(err));
    }
    return nfd;
}

} /* namespace win32 */
