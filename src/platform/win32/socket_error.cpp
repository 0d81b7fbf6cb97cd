/*
 * Winsock codes of socket errno values and resolver results.
 */
#include "socket_internal.h"

#include <cerrno>
#include <cstring>

namespace win32 {

namespace {

/* The meaning a few values take only from a particular call. */
bool
call_specific(int err, socket_call call, bool send_shut, int *code)
{
    switch (call) {
    case socket_call::connect:
        /* a non-blocking connect under way is waited for like any other
         * would-block result */
        if (err == EINPROGRESS) {
            *code = WSAEWOULDBLOCK;
            return true;
        }
        return false;

    case socket_call::accept:
        /* Linux hands the errors of connections that died in the queue to
         * accept(); the listener itself is fine and the next one waits */
        switch (err) {
        case EPROTO: case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN:
        case ENONET: case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH:
        case EPERM: case ECONNABORTED:
            *code = WSAECONNABORTED;
            return true;
        }
        return false;

    case socket_call::send:
        if (err == EPIPE) {
            *code = send_shut ? WSAESHUTDOWN : WSAECONNRESET;
            return true;
        }
        return false;

    case socket_call::other:
        return false;
    }
    return false;
}

int
common_code(int err)
{
    switch (err) {
    case 0:               return 0;
    case EAGAIN:          return WSAEWOULDBLOCK;
    case EINPROGRESS:     return WSAEINPROGRESS;
    case EALREADY:        return WSAEALREADY;
    case EBADF:           return WSAENOTSOCK;
    case ENOTSOCK:        return WSAENOTSOCK;
    case EDESTADDRREQ:    return WSAEDESTADDRREQ;
    case EMSGSIZE:        return WSAEMSGSIZE;
    case EPROTOTYPE:      return WSAEPROTOTYPE;
    case ENOPROTOOPT:     return WSAENOPROTOOPT;
    case EPROTONOSUPPORT: return WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT: return WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP:      return WSAEOPNOTSUPP;
    case EPFNOSUPPORT:    return WSAEPFNOSUPPORT;
    case EAFNOSUPPORT:    return WSAEAFNOSUPPORT;
    case EADDRINUSE:      return WSAEADDRINUSE;
    case EADDRNOTAVAIL:   return WSAEADDRNOTAVAIL;
    case ENETDOWN:        return WSAENETDOWN;
    case ENETUNREACH:     return WSAENETUNREACH;
    case ENETRESET:       return WSAENETRESET;
    case ECONNABORTED:    return WSAECONNABORTED;
    case ECONNRESET:      return WSAECONNRESET;
    case EPIPE:           return WSAECONNRESET;
    case ENOBUFS:         return WSAENOBUFS;
    case ENOMEM:          return WSAENOBUFS;
    case EISCONN:         return WSAEISCONN;
    case ENOTCONN:        return WSAENOTCONN;
    case ESHUTDOWN:       return WSAESHUTDOWN;
    case ETOOMANYREFS:    return WSAETOOMANYREFS;
    case ETIMEDOUT:       return WSAETIMEDOUT;
    case ECONNREFUSED:    return WSAECONNREFUSED;
    case ELOOP:           return WSAELOOP;
    case ENAMETOOLONG:    return WSAENAMETOOLONG;
    case EHOSTDOWN:       return WSAEHOSTDOWN;
    case EHOSTUNREACH:    return WSAEHOSTUNREACH;
    case EDQUOT:          return WSAEDQUOT;
    case ESTALE:          return WSAESTALE;
    case EREMOTE:         return WSAEREMOTE;
    /* the process or the system is out of descriptors: the accept code
     * backs off on 10024 for both */
    case EMFILE:          return WSAEMFILE;
    case ENFILE:          return WSAEMFILE;
    case EINTR:           return WSAEINTR;
    case EACCES:          return WSAEACCES;
    case EPERM:           return WSAEACCES;
    case EFAULT:          return WSAEFAULT;
    case EINVAL:          return WSAEINVAL;
    default:              return -1;
    }
}

} /* namespace */

int
socket_error_from_errno(int err, socket_call call, bool send_shut)
{
    int  code;

    if (call_specific(err, call, send_shut, &code)) {
        return code;
    }
    code = common_code(err);
    if (code != -1) {
        return code;
    }
    /* an AF_UNIX peer path that is missing and the like: the file code
     * tells the operator more than any socket code would */
    return (int) map_file_errno(err, nullptr, false);
}

int
socket_error_from_gai(int gai, int err)
{
    switch (gai) {
    case 0:              return 0;
    case EAI_NONAME:     return WSAHOST_NOT_FOUND;
    case EAI_NODATA:     return WSANO_DATA;
    case EAI_ADDRFAMILY: return WSANO_DATA;
    case EAI_AGAIN:      return WSATRY_AGAIN;
    case EAI_FAIL:       return WSANO_RECOVERY;
    case EAI_FAMILY:     return WSAEAFNOSUPPORT;
    case EAI_SOCKTYPE:   return WSAESOCKTNOSUPPORT;
    case EAI_SERVICE:    return WSATYPE_NOT_FOUND;
    case EAI_MEMORY:     return WSA_NOT_ENOUGH_MEMORY;
    case EAI_BADFLAGS:   return WSAEINVAL;
    case EAI_OVERFLOW:   return WSAEFAULT;
    case EAI_SYSTEM:     return socket_error_from_errno(err, socket_call::other,
                                                        false);
    default:             return WSANO_RECOVERY;
    }
}

int
map_socket_errno(int err, bool send_shut)
{
    /* without the call at hand: only a non-blocking connect reports
     * EINPROGRESS, and only a send reports EPIPE */
    return socket_error_from_errno(err, err == EINPROGRESS
                                        ? socket_call::connect
                                        : socket_call::send,
                                   send_shut);
}

int
WSAGetLastErrorOfLibrary()
{
    int  err;

    err = errno == 0 ? 0 : map_socket_errno(errno);

    WSASetLastError(err);

    return err;
}

int
map_accept_errno(int err)
{
    return socket_error_from_errno(err, socket_call::accept, false);
}

int
map_gai_error(int gai, int err)
{
    return socket_error_from_gai(gai, err);
}

int
socket_fail(int err, socket_call call, bool send_shut)
{
    WSASetLastError(socket_error_from_errno(err, call, send_shut));
    return SOCKET_ERROR;
}

int
socket_fail_code(int code)
{
    WSASetLastError(code);
    return SOCKET_ERROR;
}

void
socket_copy_addr(sockaddr *to, int *len, const sockaddr_storage &from,
                 socklen_t from_len)
{
    size_t  room = *len > 0 ? (size_t) *len : 0;

    memcpy(to, &from, from_len < room ? from_len : room);
    *len = (int) from_len;
}

} /* namespace win32 */
