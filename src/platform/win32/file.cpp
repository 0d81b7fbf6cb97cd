/*
 * Opening files, reading and writing them, the file position, standard
 * handles and the layer's start-up preparation.
 */
#include "win32_internal.h"
#include "win32_object.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace win32 {

/* --- start-up and standard handles ------------------------------------ */

static std::once_flag     layer_once;
static std::atomic<int>   std_handles[3] = { {0}, {1}, {2} };

static void
reopen_closed_std_fds()
{
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }

        /* the lowest free descriptor is this one; deliberately not
         * close-on-exec: children get the same quiet standard handles */
        int  n = open("/dev/null", O_RDWR);

        if (n != -1 && n != fd) {
            close(n);
        }
    }
}

void
layer_init()
{
    std::call_once(layer_once, reopen_closed_std_fds);
}

/* Before main and before any static constructor of the server can open a
 * descriptor that would otherwise become 0, 1 or 2. */
__attribute__((constructor(101))) static void
layer_init_at_start()
{
    layer_init();
}

static int
std_index(DWORD which)
{
    switch (which) {
    case STD_INPUT_HANDLE: return 0;
    case STD_OUTPUT_HANDLE: return 1;
    case STD_ERROR_HANDLE: return 2;
    }
    return -1;
}

HANDLE
GetStdHandle(DWORD which)
{
    int  i = std_index(which);

    if (i < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    return std_handles[i].load();
}

BOOL
SetStdHandle(DWORD which, HANDLE h)
{
    int  i = std_index(which);

    if (i < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }

    if (i == 2 && h != 2 && dup2(h, 2) == -1) {
        SetLastError(errno == EBADF ? ERROR_INVALID_HANDLE
                                    : map_file_errno(errno, nullptr, false));
        return FALSE;
    }

    std_handles[i].store(h);
    return TRUE;
}

/* --- opening ----------------------------------------------------------- */

namespace {

struct open_request {
    const char  *path;
    DWORD        disposition;
    DWORD        flags;
    mode_t       mode;
    bool         read;
    bool         write;     /* write or append access */
};

int
open_retry(const char *path, int oflags, mode_t mode)
{
    int  fd;

    do {
        fd = open(path, oflags, mode);
    } while (fd == -1 && errno == EINTR);
    return fd;
}

/* Base open(2) flags of a request: every descriptor close-on-exec and
 * non-blocking while it is examined, so a FIFO cannot stall the worker. */
int
base_flags(const open_request &rq, DWORD access)
{
    int  fl = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

    if (!rq.write) {
        fl |= O_RDONLY;
    } else {
        fl |= rq.read ? O_RDWR : O_WRONLY;
    }

    if ((access & FILE_APPEND_DATA)
        && !(access & (GENERIC_WRITE | FILE_WRITE_DATA | GENERIC_ALL)))
    {
        fl |= O_APPEND;
    }
    return fl;
}

/* Opens by disposition; *existed tells whether the name was already
 * there.  -1 with errno set. */
int
open_disposition(const open_request &rq, int fl, bool *existed)
{
    *existed = true;

    switch (rq.disposition) {
    case CREATE_NEW:
        *existed = false;
        return open_retry(rq.path, fl | O_CREAT | O_EXCL, rq.mode);
    case OPEN_EXISTING:
        return open_retry(rq.path, fl, 0);
    case TRUNCATE_EXISTING:
        return open_retry(rq.path, fl | O_TRUNC, 0);
    }

    /* OPEN_ALWAYS and CREATE_ALWAYS report whether the file was there;
     * create first so the answer is never a guess */
    int  keep = rq.disposition == CREATE_ALWAYS ? O_TRUNC : 0;

    for (int tries = 0; tries < 8; tries++) {
        int  fd = open_retry(rq.path, fl | O_CREAT | O_EXCL, rq.mode);

        if (fd != -1 || errno != EEXIST) {
            *existed = false;
            return fd;
        }

        fd = open_retry(rq.path, fl | keep, 0);
        if (fd != -1 || errno != ENOENT) {
            return fd;
        }
    }
    return -1;
}

/* Reopens a directory read-only: Linux refuses write access to one, and
 * the handle is only used for its information and times. */
int
reopen_directory(const open_request &rq)
{
    if (!(rq.flags & FILE_FLAG_BACKUP_SEMANTICS)
        || rq.disposition == CREATE_ALWAYS
        || rq.disposition == TRUNCATE_EXISTING)
    {
        errno = EACCES;
        return -1;
    }
    return open_retry(rq.path,
                      O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK, 0);
}

/* Whether an opened object may be used as asked: regular files always,
 * directories with backup semantics, character devices and FIFOs for
 * writing only (logs to /dev/stderr), nothing else. */
bool
object_allowed(const open_request &rq, const struct stat &st)
{
    if (S_ISREG(st.st_mode)) {
        return true;
    }
    if (S_ISDIR(st.st_mode)) {
        return (rq.flags & FILE_FLAG_BACKUP_SEMANTICS) != 0;
    }
    if (rq.read) {
        return false;
    }
    return S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode);
}

/* Moves fd above the standard descriptors if one of them was free. */
int
above_std(int fd)
{
    if (fd >= 3) {
        return fd;
    }

    int  n = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int  saved = errno;

    close(fd);
    errno = saved;
    return n;
}

HANDLE
fail_open(int fd, DWORD code)
{
    if (fd != -1) {
        close(fd);
    }
    SetLastError(code);
    return INVALID_HANDLE_VALUE;
}

/* The failure of open(2) itself, in Windows terms. */
HANDLE
fail_open_errno(const open_request &rq, int err)
{
    struct stat  st;

    /* ENXIO: a socket, a FIFO without reader or a device without driver;
     * anything but a file or directory is refused for reading */
    if (err == ENXIO
        && (rq.read || (stat(rq.path, &st) == 0 && S_ISSOCK(st.st_mode))))
    {
        return fail_open(-1, ERROR_ACCESS_DENIED);
    }
    return fail_open(-1, map_file_errno(err, rq.path,
                                        rq.disposition == CREATE_NEW));
}

HANDLE
open_file(const open_request &rq, DWORD access)
{
    open_status_forget();

    bool  existed;
    int   fl = base_flags(rq, access);
    int   fd = open_disposition(rq, fl, &existed);

    if (fd == -1 && errno == EISDIR) {
        fd = reopen_directory(rq);
    }
    if (fd == -1) {
        return fail_open_errno(rq, errno);
    }

    struct stat  st;

    if (fstat(fd, &st) == -1) {
        int  err = errno;
        return fail_open(fd, map_file_errno(err, nullptr, false));
    }
    if (!object_allowed(rq, st)) {
        return fail_open(fd, ERROR_ACCESS_DENIED);
    }

    /* Linux ignores O_NONBLOCK on regular files and directories, so one
     * opened only for reading keeps it; anything else (a log on a FIFO
     * or a device, a file written to) is made blocking again with the
     * flags it was opened with, in one call */
    bool  keep_status = !rq.write
                        && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode));

    if (!keep_status
        && fcntl(fd, F_SETFL, S_ISDIR(st.st_mode) ? 0 : fl & O_APPEND) == -1)
    {
        return fail_open(fd, map_file_errno(errno, nullptr, false));
    }

    if ((rq.flags & FILE_FLAG_DELETE_ON_CLOSE) && S_ISREG(st.st_mode)
        && unlink(rq.path) == -1)
    {
        int  err = errno;
        return fail_open(fd, map_file_errno(err, rq.path, false));
    }

    fd = above_std(fd);
    if (fd == -1) {
        return fail_open(-1, map_file_errno(errno, nullptr, false));
    }

    if (keep_status) {
        open_status_keep(fd, st);
    }

    if (rq.disposition == CREATE_ALWAYS || rq.disposition == OPEN_ALWAYS) {
        SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    }
    return fd;
}

HANDLE
create_file(const std::string &path, DWORD access, DWORD disposition,
            DWORD flags, DWORD mode)
{
    open_request  rq;

    if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }

    if (path.empty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }

    rq.path = path.c_str();
    rq.disposition = disposition;
    rq.flags = flags;
    rq.read = (access & (GENERIC_READ | FILE_READ_DATA | GENERIC_ALL)) != 0;
    rq.write = (access & (GENERIC_WRITE | FILE_WRITE_DATA | FILE_APPEND_DATA
                          | GENERIC_ALL)) != 0;

    if (mode != 0) {
        rq.mode = (mode_t) (mode & 07777);
    } else if (flags & (FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE)) {
        rq.mode = FILE_MODE_PRIVATE;
    } else {
        rq.mode = FILE_MODE_DEFAULT;
    }

    /* an open for attributes only is served as a read-only open */
    if (!rq.read && !rq.write) {
        rq.read = true;
    }

    if (disposition == TRUNCATE_EXISTING && !rq.write) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }

    return open_file(rq, access);
}

} /* namespace */

HANDLE
CreateFileModeW(LPCWSTR name, DWORD access, DWORD share,
                LPSECURITY_ATTRIBUTES sa, DWORD disposition, DWORD flags,
                HANDLE tmpl, DWORD mode)
{
    (void) share; (void) sa; (void) tmpl;

    std::string  path;

    if (!path_from_wide(name, &path)) {
        return INVALID_HANDLE_VALUE;
    }
    return create_file(path, access, disposition, flags, mode);
}

HANDLE
CreateFileW(LPCWSTR name, DWORD access, DWORD share,
            LPSECURITY_ATTRIBUTES sa, DWORD disposition, DWORD flags,
            HANDLE tmpl)
{
    return CreateFileModeW(name, access, share, sa, disposition, flags,
                           tmpl, 0);
}

HANDLE
CreateFileA(LPCSTR name, DWORD access, DWORD share,
            LPSECURITY_ATTRIBUTES sa, DWORD disposition, DWORD flags,
            HANDLE tmpl)
{
    (void) share; (void) sa; (void) tmpl;

    std::string  path;

    if (!path_from_narrow(name, &path)) {
        return INVALID_HANDLE_VALUE;
    }
    return create_file(path, access, disposition, flags, 0);
}

/* --- reading and writing ---------------------------------------------- */

static uint64_t
ov_offset(const OVERLAPPED *ov)
{
    return ((uint64_t) ov->OffsetHigh << 32) | ov->Offset;
}

static BOOL
io_failed(int err)
{
    SetLastError(map_file_errno(err, nullptr, false));
    return FALSE;
}

BOOL
ReadFile(HANDLE h, LPVOID buf, DWORD n, LPDWORD nread, OVERLAPPED *ov)
{
    ssize_t  r;

    if (nread) {
        *nread = 0;
    }

    bool again = true;
    do {
        if (ov != nullptr) {
            r = pread(h, buf, n, (off_t) ov_offset(ov));
            if (r == -1 && errno == ESPIPE) {
                r = read(h, buf, n);
            }
        } else {
            r = read(h, buf, n);
        }
        /* the end of file a reserved socket's placeholder gives: read
         * the socket instead (looked up only then, not on every read) */
        if (r == 0 && n > 0 && again) {
            int made = socket_made_real(h);
            if (made < 0) {
                return FALSE;
            }
            again = false;
            if (made > 0) {
                r = -1;
                errno = EINTR;
            }
        }
    } while (r == -1 && errno == EINTR);

    if (r == -1) {
        return io_failed(errno);
    }

    if (ov != nullptr) {
        ov->Internal = 0;
        ov->InternalHigh = (ULONG_PTR) r;

        if (r == 0 && n > 0) {
            SetLastError(ERROR_HANDLE_EOF);
            return FALSE;
        }
    }

    if (nread) {
        *nread = (DWORD) r;
    }
    return TRUE;
}

BOOL
WriteFile(HANDLE h, LPCVOID buf, DWORD n, LPDWORD written, OVERLAPPED *ov)
{
    const char  *p = (const char *) buf;
    DWORD        done = 0;
    ssize_t      r;

    if (written) {
        *written = 0;
    }

    open_status_forget();
    bool again = true;

    while (done < n) {
        if (ov != nullptr) {
            r = pwrite(h, p + done, n - done, (off_t) (ov_offset(ov) + done));
            if (r == -1 && errno == ESPIPE) {
                r = write(h, p + done, n - done);
            }
        } else {
            r = write(h, p + done, n - done);
        }

        if (r == -1 && errno == EINTR) {
            continue;
        }
        /* a reserved socket's placeholder refuses writes: write the
         * socket instead */
        if (r == -1 && errno == EBADF && done == 0 && again) {
            int made = socket_made_real(h);
            if (made < 0) {
                return FALSE;
            }
            again = false;
            if (made > 0) {
                continue;
            }
            errno = EBADF;
        }
        if (r <= 0) {
            if (done == 0) {
                return io_failed(r == 0 ? ENOSPC : errno);
            }
            break;
        }
        done += (DWORD) r;
    }

    if (ov != nullptr) {
        ov->Internal = 0;
        ov->InternalHigh = done;
    }
    if (written) {
        *written = done;
    }
    return TRUE;
}

BOOL
CloseHandle(HANDLE h)
{
    open_status_drop(h);
    return object_close(h) ? TRUE : FALSE;
}

/* --- position and size ------------------------------------------------ */

BOOL
SetFilePointerEx(HANDLE h, LARGE_INTEGER distance,
                 PLARGE_INTEGER new_position, DWORD method)
{
    static const int  whence[] = { SEEK_SET, SEEK_CUR, SEEK_END };

    if (method > FILE_END) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (method == FILE_BEGIN && distance.QuadPart < 0) {
        SetLastError(ERROR_NEGATIVE_SEEK);
        return FALSE;
    }

    off_t  pos = lseek(h, (off_t) distance.QuadPart, whence[method]);

    if (pos == -1) {
        SetLastError(errno == EINVAL ? ERROR_NEGATIVE_SEEK
                                     : map_file_errno(errno, nullptr, false));
        return FALSE;
    }

    if (new_position) {
        new_position->QuadPart = pos;
    }
    return TRUE;
}

BOOL
SetEndOfFile(HANDLE h)
{
    open_status_forget();

    off_t  pos = lseek(h, 0, SEEK_CUR);

    if (pos == -1) {
        return io_failed(errno);
    }

    int  r;

    do {
        r = ftruncate(h, pos);
    } while (r == -1 && errno == EINTR);

    if (r == -1) {
        /* EBADF and EINVAL on an open descriptor: not open for writing,
         * or not a regular file */
        if ((errno == EBADF || errno == EINVAL) && fcntl(h, F_GETFL) != -1) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        return io_failed(errno);
    }
    return TRUE;
}

BOOL
FlushFileBuffers(HANDLE h)
{
    if (fsync(h) == -1) {
        return io_failed(errno);
    }
    return TRUE;
}

} /* namespace win32 */
