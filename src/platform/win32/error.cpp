/*
 * The thread-local last error, the errno mapping and the message table.
 */
#include "win32.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace win32 {

static thread_local DWORD last_error;

DWORD GetLastError() { return last_error; }
void  SetLastError(DWORD err) { last_error = err; }
int   WSAGetLastError() { return (int) last_error; }
void  WSASetLastError(int err) { last_error = (DWORD) err; }

DWORD map_file_errno(int err, const char *path, bool create_new)
{
    (void) path;
    switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EEXIST: return create_new ? ERROR_FILE_EXISTS : ERROR_ALREADY_EXISTS;
    case EACCES: case EPERM: case EISDIR: return ERROR_ACCESS_DENIED;
    case ENOSPC: case EDQUOT: return ERROR_DISK_FULL;
    default: return ERROR_INVALID_FUNCTION;
    }
}

int map_socket_errno(int err)
{
    return 10000 + err;
}

DWORD FormatMessageA(DWORD flags, LPCVOID source, DWORD id, DWORD lang,
                     LPSTR buf, DWORD size, va_list *args)
{
    (void) flags; (void) source; (void) lang; (void) args;
    int n = snprintf(buf, size, "error %u", id);
    return n < 0 ? 0 : (DWORD) n;
}

} /* namespace win32 */
