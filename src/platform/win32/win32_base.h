/*
 * Base of the compatibility layer: fixed-width Windows types, the error
 * codes and the thread-local last error, the errno mapping, the message
 * table, standard handles and the records shared by the file, socket and
 * synchronisation parts.  System information, environment, console,
 * dynamic loading, registry and event log are declared in win32_system.h,
 * included at the end.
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
typedef uint32_t  UINT;
typedef int32_t   LONG;
typedef int32_t   INT;
typedef int64_t   LONGLONG;
typedef uint64_t  ULONGLONG;
typedef uint64_t  DWORD64;
typedef uint64_t  ULONG_PTR;
typedef uint64_t  DWORD_PTR;
typedef int64_t   LONG_PTR;
typedef uint64_t  SIZE_T;
typedef uint16_t  WORD;
typedef uint8_t   BYTE;
typedef int       BOOL;
typedef char      CHAR;
typedef char16_t  WCHAR;
typedef int       HANDLE;
typedef void     *LPVOID;
typedef const void *LPCVOID;
typedef char     *LPSTR;
typedef const char *LPCSTR;
typedef WCHAR    *LPWSTR;
typedef const WCHAR *LPCWSTR;
typedef DWORD    *LPDWORD;
typedef BYTE     *LPBYTE;
typedef const BYTE *LPCBYTE;

/* A loaded module.  Opaque: it is the loader's own handle, or one of the
 * layer's pseudo modules (the program itself, "ws2_32.dll"). */
typedef struct HMODULE__ *HMODULE;

#ifndef TRUE
#define TRUE  1
#define FALSE 0
#endif

const HANDLE INVALID_HANDLE_VALUE = -1;

/* 64-bit quantities split the Windows way, low half first. */
union LARGE_INTEGER {
    struct { DWORD LowPart; LONG HighPart; };
    LONGLONG QuadPart;
};
union ULARGE_INTEGER {
    struct { DWORD LowPart; DWORD HighPart; };
    ULONGLONG QuadPart;
};
typedef LARGE_INTEGER  *PLARGE_INTEGER;
typedef ULARGE_INTEGER *PULARGE_INTEGER;

/* Accepted for the signatures that take it; handles are never inherited
 * through it (every descriptor is close-on-exec). */
struct SECURITY_ATTRIBUTES {
    DWORD   nLength;
    LPVOID  lpSecurityDescriptor;
    BOOL    bInheritHandle;
};
typedef SECURITY_ATTRIBUTES *LPSECURITY_ATTRIBUTES;

/* The record of an overlapped or positional operation.  For files the
 * offset selects the position (pread/pwrite); Internal receives the status
 * and InternalHigh the byte count of the completed transfer. */
struct OVERLAPPED {
    ULONG_PTR  Internal;
    ULONG_PTR  InternalHigh;
    union {
        struct { DWORD Offset; DWORD OffsetHigh; };
        LPVOID Pointer;
    };
    HANDLE     hEvent;
};
typedef OVERLAPPED *LPOVERLAPPED;

/* Time: 100-ns intervals since 1601-01-01 UTC. */
struct FILETIME { DWORD dwLowDateTime; DWORD dwHighDateTime; };
typedef FILETIME *LPFILETIME;

/* Windows error codes the layer produces.  Every one has a text in the
 * message table (FormatMessageA), and so do the codes the process and
 * synchronisation part declares in win32_sync.h (193, 206, 288, 487,
 * 1006, 1132). */
enum : DWORD {
    ERROR_SUCCESS                = 0,
    ERROR_INVALID_FUNCTION       = 1,
    ERROR_FILE_NOT_FOUND         = 2,
    ERROR_PATH_NOT_FOUND         = 3,
    ERROR_TOO_MANY_OPEN_FILES    = 4,
    ERROR_ACCESS_DENIED          = 5,
    ERROR_INVALID_HANDLE         = 6,
    ERROR_NOT_ENOUGH_MEMORY      = 8,
    ERROR_BAD_ENVIRONMENT        = 10,
    ERROR_BAD_FORMAT             = 11,
    ERROR_INVALID_ACCESS         = 12,
    ERROR_INVALID_DATA           = 13,
    ERROR_OUTOFMEMORY            = 14,
    ERROR_NOT_SAME_DEVICE        = 17,
    ERROR_NO_MORE_FILES          = 18,
    ERROR_WRITE_PROTECT          = 19,
    ERROR_BAD_UNIT               = 20,
    ERROR_NOT_READY              = 21,
    ERROR_BAD_LENGTH             = 24,
    ERROR_SEEK                   = 25,
    ERROR_GEN_FAILURE            = 31,
    ERROR_SHARING_VIOLATION      = 32,
    ERROR_LOCK_VIOLATION         = 33,
    ERROR_HANDLE_EOF             = 38,
    ERROR_NOT_SUPPORTED          = 50,
    ERROR_NETNAME_DELETED        = 64,
    ERROR_FILE_EXISTS            = 80,
    ERROR_INVALID_PARAMETER      = 87,
    ERROR_BROKEN_PIPE            = 109,
    ERROR_DISK_FULL              = 112,
    ERROR_CALL_NOT_IMPLEMENTED   = 120,
    ERROR_SEM_TIMEOUT            = 121,
    ERROR_INSUFFICIENT_BUFFER    = 122,
    ERROR_INVALID_NAME           = 123,
    ERROR_MOD_NOT_FOUND          = 126,
    ERROR_PROC_NOT_FOUND         = 127,
    ERROR_WAIT_NO_CHILDREN       = 128,
    ERROR_NEGATIVE_SEEK          = 131,
    ERROR_DIR_NOT_EMPTY          = 145,
    ERROR_NOT_LOCKED             = 158,
    ERROR_BAD_PATHNAME           = 161,
    ERROR_BUSY                   = 170,
    ERROR_ALREADY_EXISTS         = 183,
    ERROR_ENVVAR_NOT_FOUND       = 203,
    ERROR_FILE_TOO_LARGE         = 223,
    ERROR_NO_DATA                = 232,
    ERROR_PIPE_NOT_CONNECTED     = 233,
    ERROR_MORE_DATA              = 234,
    ERROR_WAIT_TIMEOUT           = 258,
    ERROR_NO_MORE_ITEMS          = 259,
    ERROR_DIRECTORY              = 267,
    ERROR_TOO_MANY_POSTS         = 298,
    ERROR_MR_MID_NOT_FOUND       = 317,
    ERROR_ARITHMETIC_OVERFLOW    = 534,
    ERROR_ABANDONED_WAIT_0       = 735,
    ERROR_OPERATION_ABORTED      = 995,
    ERROR_IO_INCOMPLETE          = 996,
    ERROR_IO_PENDING             = 997,
    ERROR_NOACCESS               = 998,
    ERROR_INVALID_FLAGS          = 1004,
    ERROR_IO_DEVICE              = 1117,
    ERROR_NO_UNICODE_TRANSLATION = 1113,
    ERROR_POSSIBLE_DEADLOCK      = 1131,
    ERROR_NOT_FOUND              = 1168,
    ERROR_CONNECTION_REFUSED     = 1225,
    ERROR_CONNECTION_ABORTED     = 1236,
    ERROR_PRIVILEGE_NOT_HELD     = 1314,
    ERROR_NO_SYSTEM_RESOURCES    = 1450,
    ERROR_TIMEOUT                = 1460,
    ERROR_RESOURCE_LANG_NOT_FOUND = 1815,
};

/* Winsock error codes (10000 and up), shared with the socket part. */
enum : int {
    WSA_INVALID_HANDLE      = 6,
    WSA_NOT_ENOUGH_MEMORY   = 8,
    WSA_INVALID_PARAMETER   = 87,
    WSA_OPERATION_ABORTED   = 995,
    WSA_IO_INCOMPLETE       = 996,
    WSA_IO_PENDING          = 997,
    WSAEINTR                = 10004,
    WSAEBADF                = 10009,
    WSAEACCES               = 10013,
    WSAEFAULT               = 10014,
    WSAEINVAL               = 10022,
    WSAEMFILE               = 10024,
    WSAEWOULDBLOCK          = 10035,
    WSAEINPROGRESS          = 10036,
    WSAEALREADY             = 10037,
    WSAENOTSOCK             = 10038,
    WSAEDESTADDRREQ         = 10039,
    WSAEMSGSIZE             = 10040,
    WSAEPROTOTYPE           = 10041,
    WSAENOPROTOOPT          = 10042,
    WSAEPROTONOSUPPORT      = 10043,
    WSAESOCKTNOSUPPORT      = 10044,
    WSAEOPNOTSUPP           = 10045,
    WSAEPFNOSUPPORT         = 10046,
    WSAEAFNOSUPPORT         = 10047,
    WSAEADDRINUSE           = 10048,
    WSAEADDRNOTAVAIL        = 10049,
    WSAENETDOWN             = 10050,
    WSAENETUNREACH          = 10051,
    WSAENETRESET            = 10052,
    WSAECONNABORTED         = 10053,
    WSAECONNRESET           = 10054,
    WSAENOBUFS              = 10055,
    WSAEISCONN              = 10056,
    WSAENOTCONN             = 10057,
    WSAESHUTDOWN            = 10058,
    WSAETOOMANYREFS         = 10059,
    WSAETIMEDOUT            = 10060,
    WSAECONNREFUSED         = 10061,
    WSAELOOP                = 10062,
    WSAENAMETOOLONG         = 10063,
    WSAEHOSTDOWN            = 10064,
    WSAEHOSTUNREACH         = 10065,
    WSAENOTEMPTY            = 10066,
    WSAEPROCLIM             = 10067,
    WSAEUSERS               = 10068,
    WSAEDQUOT               = 10069,
    WSAESTALE               = 10070,
    WSAEREMOTE              = 10071,
    WSASYSNOTREADY          = 10091,
    WSAVERNOTSUPPORTED      = 10092,
    WSANOTINITIALISED       = 10093,
    WSAEDISCON              = 10101,
    WSATYPE_NOT_FOUND       = 10109,
    WSAHOST_NOT_FOUND       = 11001,
    WSATRY_AGAIN            = 11002,
    WSANO_RECOVERY          = 11003,
    WSANO_DATA              = 11004,
};

/* The thread-local last error (Windows codes).  WSAGetLastError reads the
 * same value, as on Windows. */
DWORD GetLastError();
void  SetLastError(DWORD err);
int   WSAGetLastError();
void  WSASetLastError(int err);

/*
 * Maps an errno value of a file-system call to a Windows code.  ENOENT
 * gives 3 instead of 2 when the parent directory of path is missing (path
 * may be null: no check, 2).  create_new picks 80 rather than 183 for
 * EEXIST.  Unlisted values give ERROR_GEN_FAILURE.
 */
DWORD map_file_errno(int err, const char *path, bool create_new);

/*
 * Maps an errno value of a socket call to a Winsock code (10000+), as
 * socket_error_from_errno does when the call is not known: EINPROGRESS is
 * taken as a connect's (10035), EPIPE as a send's (10058 when send_shut
 * says the socket was shut down for sending locally, else 10054).  Values
 * with no Winsock meaning fall back to map_file_errno.
 */
int   map_socket_errno(int err, bool send_shut = false);

/*
 * The Winsock code of the errno value a library left after a socket call
 * it made itself, outside the layer (OpenSSL reads and writes sockets
 * through the C library): 0 when errno is 0, else as map_socket_errno.
 * The last error is set to the result too.
 */
int   WSAGetLastErrorOfLibrary();

/* As map_socket_errno for accept(): the errors it passes on for pending
 * connections that failed (EPROTO, ENETDOWN and the like) give 10053. */
int   map_accept_errno(int err);

/* Maps a getaddrinfo() result (EAI_*) to a Winsock code; EAI_SYSTEM maps
 * the errno value given (socket_error_from_gai). */
int   map_gai_error(int gai, int err);

/* FormatMessageA/W flags; the layer serves FROM_SYSTEM lookups only. */
const DWORD FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x00000100;
const DWORD FORMAT_MESSAGE_IGNORE_INSERTS  = 0x00000200;
const DWORD FORMAT_MESSAGE_FROM_STRING     = 0x00000400;
const DWORD FORMAT_MESSAGE_FROM_HMODULE    = 0x00000800;
const DWORD FORMAT_MESSAGE_FROM_SYSTEM     = 0x00001000;
const DWORD FORMAT_MESSAGE_MAX_WIDTH_MASK  = 0x000000ff;

/* Language ids: English (US) and the neutral default. */
const DWORD LANG_ENGLISH_US = 0x0409;
const DWORD LANG_NEUTRAL_DEFAULT = 0;

/*
 * Writes the English text of error id into buf (size units including the
 * NUL) and returns its length without the NUL.  The texts carry no final
 * full stop or line end.  With FORMAT_MESSAGE_ALLOCATE_BUFFER, buf is
 * really a pointer to a pointer that receives a LocalAlloc'd copy (free it
 * with LocalFree).  Fails with 0: 317 for a code without text, 1815 for a
 * language other than English or neutral, 122 when the text does not fit,
 * 87 without FORMAT_MESSAGE_FROM_SYSTEM.  Codes 126 and 127 give the
 * thread's last loader (dlerror) text when there is one.
 */
DWORD FormatMessageA(DWORD flags, LPCVOID source, DWORD id, DWORD lang,
                     LPSTR buf, DWORD size, va_list *args);
DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD id, DWORD lang,
                     LPWSTR buf, DWORD size, va_list *args);

/* Frees a buffer FormatMessage allocated; returns null (success). */
LPVOID LocalFree(LPVOID mem);

/* Standard handles.  The initial handles are descriptors 0, 1 and 2, each
 * reopened on /dev/null at start when it was closed. */
const DWORD STD_INPUT_HANDLE  = (DWORD) -10;
const DWORD STD_OUTPUT_HANDLE = (DWORD) -11;
const DWORD STD_ERROR_HANDLE  = (DWORD) -12;

/* The handle stored for which; INVALID_HANDLE_VALUE with 87 for another
 * value of which. */
HANDLE GetStdHandle(DWORD which);

/* Stores h as the handle for which.  For standard error h is also
 * duplicated onto descriptor 2, so that writes to fd 2 by libraries and
 * children land in the same place; a failed duplication fails the call
 * and leaves the old handle in place. */
BOOL   SetStdHandle(DWORD which, HANDLE h);

/*
 * Prepares the layer: descriptors 0-2 that are closed are reopened on
 * /dev/null, so that no object ever gets descriptor 0 (NULL) and stray
 * writes to 1 or 2 cannot land in a file the server opened.  Runs on its
 * own before main; calling it again does nothing.
 */
void   layer_init();

/* Time. */
void GetSystemTimeAsFileTime(FILETIME *ft);

/* Process and thread identity. */
DWORD GetCurrentProcessId();
DWORD GetCurrentThreadId();

} /* namespace win32 */

#include "win32_system.h"

#endif /* VLN_WIN32_BASE_H */
