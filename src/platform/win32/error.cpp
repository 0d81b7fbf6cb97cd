/*
 * The thread-local last error and the mapping of errno values to Windows
 * codes.  The mapping depends on the call: file-system calls tell "file"
 * from "path" not found and "exists" by the kind of call.  Socket calls
 * get the 10000+ codes the event code expects from socket_error.cpp.
 */
#include "win32_internal.h"

#include <cerrno>
#include <sys/stat.h>

namespace win32 {

static thread_local DWORD last_error;

DWORD GetLastError() { return last_error; }
void  SetLastError(DWORD err) { last_error = err; }
int   WSAGetLastError() { return (int) last_error; }
void  WSASetLastError(int err) { last_error = (DWORD) err; }

/* Whether the directory that would hold path exists.  Windows answers 3
 * rather than 2 when the file could not even be looked for. */
static bool
parent_exists(const char *path)
{
    std::string  p(path);

    while (p.size() > 1 && p.back() == '/') {
        p.pop_back();
    }

    size_t  slash = p.rfind('/');

    if (slash == std::string::npos) {
        return !p.empty();
    }
    if (slash == 0) {
        return true;
    }
    p.resize(slash);

    struct stat  st;

    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

DWORD
map_file_errno(int err, const char *path, bool create_new)
{
    switch (err) {
    case 0:
        return ERROR_SUCCESS;
    case ENOENT:
        if (path != nullptr && !parent_exists(path)) {
            return ERROR_PATH_NOT_FOUND;
        }
        return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case EEXIST:
        return create_new ? ERROR_FILE_EXISTS : ERROR_ALREADY_EXISTS;
    case EACCES: case EPERM: case EISDIR:
        return ERROR_ACCESS_DENIED;
    case ENOSPC: case EDQUOT:
        return ERROR_DISK_FULL;
    case EXDEV:
        return ERROR_NOT_SAME_DEVICE;
    case ENOTEMPTY:
        return ERROR_DIR_NOT_EMPTY;
    case EMFILE: case ENFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    case ENAMETOOLONG: case ELOOP:
        return ERROR_BAD_PATHNAME;
    case EILSEQ:
        return ERROR_NO_UNICODE_TRANSLATION;
    case EBADF:
        return ERROR_INVALID_HANDLE;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case EINVAL:
        return ERROR_INVALID_PARAMETER;
    case EROFS:
        return ERROR_WRITE_PROTECT;
    case EIO:
        return ERROR_IO_DEVICE;
    case EFBIG:
        return ERROR_FILE_TOO_LARGE;
    case EOVERFLOW:
        return ERROR_ARITHMETIC_OVERFLOW;
    case ESPIPE:
        return ERROR_SEEK;
    case EPIPE:
        return ERROR_BROKEN_PIPE;
    case EAGAIN:
        return ERROR_NO_DATA;
    case ENXIO:
        return ERROR_PIPE_NOT_CONNECTED;
    case ENODEV:
        return ERROR_BAD_UNIT;
    case EBUSY:
        return ERROR_BUSY;
    case ETXTBSY:
        return ERROR_SHARING_VIOLATION;
    case EDEADLK:
        return ERROR_POSSIBLE_DEADLOCK;
    case ENOLCK:
        return ERROR_NO_SYSTEM_RESOURCES;
    case ETIMEDOUT:
        return ERROR_TIMEOUT;
    case ECHILD:
        return ERROR_WAIT_NO_CHILDREN;
    case EFAULT:
        return ERROR_NOACCESS;
    case E2BIG:
        return ERROR_BAD_ENVIRONMENT;
    case ENOSYS: case EOPNOTSUPP:
        return ERROR_NOT_SUPPORTED;
    case ECANCELED:
        return ERROR_OPERATION_ABORTED;
    default:
        return ERROR_GEN_FAILURE;
    }
}

void
set_file_error(int err, const char *path, bool create_new)
{
    SetLastError(map_file_errno(err, path, create_new));
}

} /* namespace win32 */
