/*
 * Host name and name resolution with Winsock results.
 */
#include "socket_internal.h"

#include <cerrno>
#include <cstring>
#include <sys/utsname.h>

namespace win32 {

int
gethostname(char *name, int namelen)
{
    struct utsname  u;

    if (name == nullptr || namelen < 0) {
        return socket_fail_code(WSAEFAULT);
    }
    if (uname(&u) == -1) {
        return socket_fail(errno);
    }
    /* Winsock refuses a short buffer instead of cutting the name */
    size_t n = strlen(u.nodename);
    // The extra 1 is the terminating null: "web01" has five characters and needs a namelen of at
    // least 6. The test comes before the copy, so a refused call leaves the caller's buffer
    // untouched.
    if (n + 1 > (size_t) namelen) {
        return socket_fail_code(WSAEFAULT);
    }
    memcpy(name, u.nodename, n + 1);
    return 0;
}

int
getaddrinfo(const char *node, const char *service, const addrinfo *hints,
            addrinfo **res)
{
    if (res == nullptr) {
        WSASetLastError(WSAEFAULT);
        return WSAEFAULT;
    }
    int rc = ::getaddrinfo(node, service, hints, res);
    if (rc != 0) {
        // errno goes along because EAI_SYSTEM says only that the cause is there, so nothing may
        // overwrite it between the two calls.
        int code = socket_error_from_gai(rc, errno);
        *res = nullptr;
        WSASetLastError(code);
        return code;
    }
    return 0;
}

void
freeaddrinfo(addrinfo *ai)
{
    if (ai != nullptr) {
        ::freeaddrinfo(ai);
    }
}

int
getnameinfo(const sockaddr *sa, socklen_t salen, char *host, DWORD hostlen,
            char *serv, DWORD servlen, int flags)
{
    int rc = ::getnameinfo(sa, salen, host, hostlen, serv, servlen, flags);
    if (rc != 0) {
        // As in getaddrinfo, the translated code is both the return value and the last error, so
        // callers may test either.
        int code = socket_error_from_gai(rc, errno);
        WSASetLastError(code);
        return code;
    }
    return 0;
}

} /* namespace win32 */
