/*
 * The thread-local last error and the mapping of errno values to Windows
 * and Winsock codes.  The mapping depends on the call: file-system calls
 * tell "file" from "path" not found and "exists" by the kind of call;
 * socket calls get the 10000+ codes the event code expects.
 */
#include "win32_internal.h"

#include <cerrno>
#include <netdb.h>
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

int
map_socket_errno(int err, bool send_shut)
{
    switch (err) {
    case 0: return 0;
    case EAGAIN: return WSAEWOULDBLOCK;
    /* only a non-blocking connect() reports EINPROGRESS, and the event
     * code waits for such a connect exactly as for would-block */
    case EINPROGRESS: return WSAEWOULDBLOCK;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case ECONNRESET: return WSAECONNRESET;
    case EPIPE: return send_shut ? WSAESHUTDOWN : WSAECONNRESET;
    case ETIMEDOUT: return WSAETIMEDOUT;
    case EADDRINUSE: return WSAEADDRINUSE;
    case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
    case ENETUNREACH: return WSAENETUNREACH;
    case EHOSTUNREACH: return WSAEHOSTUNREACH;
    case ENETDOWN: return WSAENETDOWN;
    case ENETRESET: return WSAENETRESET;
    case EHOSTDOWN: return WSAEHOSTDOWN;
    case ECONNABORTED: return WSAECONNABORTED;
    case EMFILE: case ENFILE: return WSAEMFILE;
    case ENOBUFS: case ENOMEM: return WSAENOBUFS;
    case EBADF: case ENOTSOCK: return WSAENOTSOCK;
    case EINTR: return WSAEINTR;
    case EACCES: case EPERM: return WSAEACCES;
    case EFAULT: return WSAEFAULT;
    case EINVAL: return WSAEINVAL;
    case EALREADY: return WSAEALREADY;
    case EDESTADDRREQ: return WSAEDESTADDRREQ;
    case EMSGSIZE: return WSAEMSGSIZE;
    case EPROTOTYPE: return WSAEPROTOTYPE;
    case ENOPROTOOPT: return WSAENOPROTOOPT;
    case EPROTONOSUPPORT: return WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT: return WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP: return WSAEOPNOTSUPP;
    case EPFNOSUPPORT: return WSAEPFNOSUPPORT;
    case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
    case EISCONN: return WSAEISCONN;
    case ENOTCONN: return WSAENOTCONN;
    case ESHUTDOWN: return WSAESHUTDOWN;
    case ETOOMANYREFS: return WSAETOOMANYREFS;
    case ELOOP: return WSAELOOP;
    case ENAMETOOLONG: return WSAENAMETOOLONG;
    case ENOTEMPTY: return WSAENOTEMPTY;
    case EUSERS: return WSAEUSERS;
    case EDQUOT: return WSAEDQUOT;
    case ESTALE: return WSAESTALE;
    case EREMOTE: return WSAEREMOTE;
    default: return (int) map_file_errno(err, nullptr, false);
    }
}

int
map_accept_errno(int err)
{
    switch (err) {
    /* a connection that died while queued (or that a firewall rule
     * refused: EPERM): the listener is fine, the accept loop must go on
     * to the next one */
    case EPROTO: case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN:
    case ENONET: case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH:
    case EPERM: case ECONNABORTED:
        return WSAECONNABORTED;
    default:
        return map_socket_errno(err);
    }
}

int
map_gai_error(int gai, int err)
{
    switch (gai) {
    case 0: return 0;
    case EAI_NONAME: return WSAHOST_NOT_FOUND;
#ifdef EAI_NODATA
    case EAI_NODATA: return WSANO_DATA;
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY: return WSANO_DATA;
#endif
    case EAI_AGAIN: return WSATRY_AGAIN;
    case EAI_FAIL: return WSANO_RECOVERY;
    case EAI_FAMILY: return WSAEAFNOSUPPORT;
    case EAI_SOCKTYPE: return WSAESOCKTNOSUPPORT;
    case EAI_SERVICE: return WSATYPE_NOT_FOUND;
    case EAI_MEMORY: return WSA_NOT_ENOUGH_MEMORY;
    case EAI_BADFLAGS: return WSAEINVAL;
    case EAI_OVERFLOW: return WSAEFAULT;
    case EAI_SYSTEM: return map_socket_errno(err);
    default: return WSANO_RECOVERY;
    }
}

void
set_file_error(int err, const char *path, bool create_new)
{
    SetLastError(map_file_errno(err, path, create_new));
}

} /* namespace win32 */
