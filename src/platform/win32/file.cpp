/*
 * Files, directories and standard handles.
 */
#include "win32.h"
#include "win32_object.h"

#include <cerrno>
#include <unistd.h>

namespace win32 {

static HANDLE std_handles[3] = { 0, 1, 2 };

HANDLE GetStdHandle(DWORD which)
{
    switch (which) {
    case STD_INPUT_HANDLE: return std_handles[0];
    case STD_OUTPUT_HANDLE: return std_handles[1];
    case STD_ERROR_HANDLE: return std_handles[2];
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
}

BOOL SetStdHandle(DWORD which, HANDLE h)
{
    switch (which) {
    case STD_INPUT_HANDLE: std_handles[0] = h; return TRUE;
    case STD_OUTPUT_HANDLE: std_handles[1] = h; return TRUE;
    case STD_ERROR_HANDLE:
        if (h != 2 && dup2(h, 2) == -1) {
            SetLastError(map_file_errno(errno, nullptr, false));
            return FALSE;
        }
        std_handles[2] = h;
        return TRUE;
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

BOOL WriteFile(HANDLE h, LPCVOID buf, DWORD n, LPDWORD written, OVERLAPPED *ov)
{
    (void) ov;
    ssize_t r;
    do { r = write(h, buf, n); } while (r == -1 && errno == EINTR);
    if (r == -1) {
        SetLastError(map_file_errno(errno, nullptr, false));
        return FALSE;
    }
    if (written) *written = (DWORD) r;
    return TRUE;
}

BOOL ReadFile(HANDLE h, LPVOID buf, DWORD n, LPDWORD nread, OVERLAPPED *ov)
{
    (void) ov;
    ssize_t r;
    do { r = read(h, buf, n); } while (r == -1 && errno == EINTR);
    if (r == -1) {
        SetLastError(map_file_errno(errno, nullptr, false));
        return FALSE;
    }
    if (nread) *nread = (DWORD) r;
    return TRUE;
}

BOOL CloseHandle(HANDLE h)
{
    return object_close(h) ? TRUE : FALSE;
}

BOOL DeleteFileA(LPCSTR name)
{
    if (unlink(name) == -1) {
        SetLastError(map_file_errno(errno, name, false));
        return FALSE;
    }
    return TRUE;
}

} /* namespace win32 */
