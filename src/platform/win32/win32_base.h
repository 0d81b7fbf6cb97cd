/*
 * Base of the compatibility layer: fixed-width Windows types, the
 * thread-local last error, the handle table, system information,
 * environment, console, time, dynamic loading, registry and event log.
 */
#ifndef VLN_WIN32_BASE_H
#define VLN_WIN32_BASE_H

#include <cstdint>
#include <cstddef>
#include <cstdarg>

namespace win32 {

typedef uint32_t  DWORD;
typedef uint32_t  ULONG;
typedef uint32_t  u_long;
typedef int32_t   LONG;
typedef int64_t   LONGLONG;
typedef uint64_t  ULONGLONG;
typedef uint64_t  DWORD64;
typedef uint64_t  ULONG_PTR;
typedef int64_t   LONG_PTR;
typedef uint64_t  SIZE_T;
typedef uint16_t  WORD;
typedef uint8_t   BYTE;
typedef int       BOOL;
typedef char16_t  WCHAR;
typedef int       HANDLE;
typedef int       HMODULE;
typedef void     *LPVOID;
typedef const void *LPCVOID;
typedef char     *LPSTR;
typedef const char *LPCSTR;
typedef WCHAR    *LPWSTR;
typedef const WCHAR *LPCWSTR;
typedef DWORD    *LPDWORD;

#ifndef TRUE
#define TRUE  1
#define FALSE 0
#endif

const HANDLE INVALID_HANDLE_VALUE = -1;

/* Windows error codes the layer produces. */
enum : DWORD {
    ERROR_SUCCESS                = 0,
    ERROR_INVALID_FUNCTION       = 1,
    ERROR_FILE_NOT_FOUND         = 2,
    ERROR_PATH_NOT_FOUND         = 3,
    ERROR_TOO_MANY_OPEN_FILES    = 4,
    ERROR_ACCESS_DENIED          = 5,
    ERROR_INVALID_HANDLE         = 6,
    ERROR_NOT_ENOUGH_MEMORY      = 8,
    ERROR_OUTOFMEMORY            = 14,
    ERROR_NOT_SAME_DEVICE        = 17,
    ERROR_NO_MORE_FILES          = 18,
    ERROR_SHARING_VIOLATION      = 32,
    ERROR_HANDLE_EOF             = 38,
    ERROR_NOT_SUPPORTED          = 50,
    ERROR_FILE_EXISTS            = 80,
    ERROR_INVALID_PARAMETER      = 87,
    ERROR_BROKEN_PIPE            = 109,
    ERROR_DISK_FULL              = 112,
    ERROR_CALL_NOT_IMPLEMENTED   = 120,
    ERROR_INSUFFICIENT_BUFFER    = 122,
    ERROR_INVALID_NAME           = 123,
    ERROR_MOD_NOT_FOUND          = 126,
    ERROR_PROC_NOT_FOUND         = 127,
    ERROR_DIR_NOT_EMPTY          = 145,
    ERROR_BAD_PATHNAME           = 161,
    ERROR_ALREADY_EXISTS         = 183,
    ERROR_ENVVAR_NOT_FOUND       = 203,
    ERROR_NO_DATA                = 232,
    ERROR_WAIT_TIMEOUT           = 258,
    ERROR_MR_MID_NOT_FOUND       = 317,
    ERROR_IO_PENDING             = 997,
    ERROR_NO_UNICODE_TRANSLATION = 1113,
    ERROR_TIMEOUT                = 1460,
};

/* The thread-local last error (Windows codes).  WSAGetLastError reads the
 * same value, as on Windows. */
DWORD GetLastError();
void  SetLastError(DWORD err);
int   WSAGetLastError();
void  WSASetLastError(int err);

/* Maps an errno value to the Windows code for a file-system call, following
 * the layer's design (ENOENT 2 or 3 after the parent check is the caller's
 * business: path is given so the parent can be tested; null skips it).
 * `create_new` picks 80 rather than 183 for EEXIST. */
DWORD map_file_errno(int err, const char *path, bool create_new);
/* Maps an errno value of a socket call to a 10000+ Winsock code. */
int   map_socket_errno(int err);

/* FormatMessageA flags and the subset of its signature the layer serves. */
const DWORD FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x00000100;
const DWORD FORMAT_MESSAGE_IGNORE_INSERTS  = 0x00000200;
const DWORD FORMAT_MESSAGE_FROM_SYSTEM     = 0x00001000;
DWORD FormatMessageA(DWORD flags, LPCVOID source, DWORD id, DWORD lang,
                     LPSTR buf, DWORD size, va_list *args);

/* Standard handles. */
const DWORD STD_INPUT_HANDLE  = (DWORD) -10;
const DWORD STD_OUTPUT_HANDLE = (DWORD) -11;
const DWORD STD_ERROR_HANDLE  = (DWORD) -12;
HANDLE GetStdHandle(DWORD which);
BOOL   SetStdHandle(DWORD which, HANDLE h);

/* Time. */
struct FILETIME { DWORD dwLowDateTime; DWORD dwHighDateTime; };
void GetSystemTimeAsFileTime(FILETIME *ft);

/* Process and thread identity. */
DWORD GetCurrentProcessId();
DWORD GetCurrentThreadId();

} /* namespace win32 */

#endif /* VLN_WIN32_BASE_H */
