/*
 * Socket modes and options: ioctlsocket, getsockopt and setsockopt with
 * the Winsock conventions where they differ from Linux.
 */
#include "socket_internal.h"

#include <cerrno>
#include <cstring>

namespace win32 {

namespace {

/* The option is a Winsock millisecond time-out rather than a timeval. */
bool
is_timeout(int level, int optname, int optlen)
{
    // The size alone tells the two forms apart: a DWORD-sized buffer means milliseconds, while one
    // of another size, such as a struct timeval, goes to the system call unchanged.
    return level == SOL_SOCKET
           && (optname == SO_RCVTIMEO || optname == SO_SNDTIMEO)
           && optlen == (int) sizeof(DWORD);
}

int
get_error(SOCKET s, char *optval, int *optlen)
{
    int        err = 0;
    socklen_t  len = sizeof(err);

    // Reading SO_ERROR clears the pending error in the kernel, so the buffer is checked first;
    // otherwise a refused call would lose the error.
    if (*optlen < (int) sizeof(int)) {
        return socket_fail_code(WSAEFAULT);
    }
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) == -1) {
        return socket_fail(errno);
    }
    // The value read is a Linux errno, which a Winsock caller could not compare with WSA codes.
    int code = socket_error_from_errno(err, socket_call::other, false);
    memcpy(optval, &code, sizeof(code));
    *optlen = sizeof(code);
    return 0;
}

int
get_linger(SOCKET s, char *optval, int *optlen)
{
    struct linger  l;
    socklen_t      len = sizeof(l);

    if (*optlen < (int) sizeof(LINGER)) {
        return socket_fail_code(WSAEFAULT);
    }
    if (::getsockopt(s, SOL_SOCKET, SO_LINGER, &l, &len) == -1) {
        return socket_fail(errno);
    }
    // The caller's buffer size picks the layout. Room for the Linux struct linger, with its int
    // fields, gets that one; a smaller buffer that still holds a LINGER gets the short form below.
    if (*optlen >= (int) sizeof(l)) {
        memcpy(optval, &l, sizeof(l));
        *optlen = sizeof(l);
        return 0;
    }
    // The short form has 16-bit fields, so a longer linger time is capped rather than wrapped:
    // 70000 seconds is reported as 65535, not 4464.
    LINGER w = { (u_short) (l.l_onoff != 0),
                 (u_short) (l.l_linger > 65535 ? 65535 : l.l_linger) };
    memcpy(optval, &w, sizeof(w));
    *optlen = sizeof(w);
    return 0;
}

int
get_timeout(SOCKET s, int optname, char *optval, int *optlen)
{
    struct timeval  tv;
    socklen_t       len = sizeof(tv);

    if (::getsockopt(s, SOL_SOCKET, optname, &tv, &len) == -1) {
        return socket_fail(errno);
    }
    // Fractions of a millisecond are dropped: 1 s and 500900 us give 1500. The sum is made in 64
    // bits so that the cap on the next line sees the full value. The four bytes written fit
    // because is_timeout has matched *optlen to a DWORD.
    uint64_t ms = (uint64_t) tv.tv_sec * 1000 + (uint64_t) tv.tv_usec / 1000;
    DWORD v = ms > 0xffffffffULL ? 0xffffffff : (DWORD) ms;
    memcpy(optval, &v, sizeof(v));
    *optlen = sizeof(v);
    return 0;
}

int
set_linger(SOCKET s, const char *optval, int optlen)
{
    struct linger  l;

    // This mirrors get_linger, with the size choosing the layout, but here the short form must
    // match exactly. A null optval arrives only with length 0, which fits neither branch and ends
    // in WSAEFAULT before any copy.
    if (optlen >= (int) sizeof(l)) {
        memcpy(&l, optval, sizeof(l));
    } else if (optlen == (int) sizeof(LINGER)) {
        LINGER w;
        memcpy(&w, optval, sizeof(w));
        l.l_onoff = w.l_onoff != 0;
        l.l_linger = w.l_linger;
    } else {
        return socket_fail_code(WSAEFAULT);
    }
    if (::setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof(l)) == -1) {
        return socket_fail(errno);
    }
    return 0;
}

int
set_timeout(SOCKET s, int optname, const char *optval)
{
    DWORD           ms;
    struct timeval  tv;

    memcpy(&ms, optval, sizeof(ms));
    // For example, 2500 ms becomes 2 s and 500000 us. The remainder is taken before scaling, so
    // tv_usec stays below one million as the kernel requires.
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    if (::setsockopt(s, SOL_SOCKET, optname, &tv, sizeof(tv)) == -1) {
        return socket_fail(errno);
    }
    return 0;
}

bool
set_fd_nonblocking(SOCKET s, bool on)
{
    int v = on ? 1 : 0;
    return ioctl(s, FIONBIO, &v) == 0;
}

} /* namespace */

int
ioctlsocket(SOCKET s, long cmd, u_long *argp)
{
    if (argp == nullptr) {
        return socket_fail_code(WSAEFAULT);
    }
    /* the mode is only recorded on a socket not yet in use: a reserved
     * one stays so */
    socket_state *st = cmd == FIONBIO ? socket_record_of(s)
                                      : socket_state_of(s);
    if (st == nullptr) {
        return SOCKET_ERROR;
    }

    if (cmd == FIONBIO) {
        bool on = *argp != 0;
        /* a socket of a completion port stays non-blocking underneath;
         * only the mode the caller sees changes; a fresh one gets it
         * when it connects or listens */
        if (!st->port_owned && !st->fresh && !set_fd_nonblocking(s, on)) {
            return socket_fail(errno);
        }
        // The mode is recorded only once the descriptor has accepted it or the change was
        // deliberately put off, so a failed ioctl leaves the old record standing.
        st->user_nonblocking = on;
        return 0;
    }

    if (cmd == FIONREAD) {
        // The kernel stores an int here, so it gets a local one; argp points to a u_long and is
        // written only on success.
        int n = 0;
        if (ioctl(s, FIONREAD, &n) == -1) {
            return socket_fail(errno);
        }
        *argp = (u_long) n;
        return 0;
    }

    return socket_fail_code(WSAEINVAL);
}

int
getsockopt(SOCKET s, int level, int optname, char *optval, int *optlen)
{
    if (optval == nullptr || optlen == nullptr || *optlen < 0) {
        return socket_fail_code(WSAEFAULT);
    }
    // A reserved socket becomes a real one here, since the placeholder has no socket options. The
    // pointer checks come first, so a bad call does not cost a socket.
    if (!socket_real(s)) {
        return SOCKET_ERROR;
    }

    if (level == SOL_SOCKET) {
        switch (optname) {
        case SO_ERROR:
            return get_error(s, optval, optlen);
        case SO_LINGER:
            return get_linger(s, optval, optlen);
        case SO_REUSEPORT:
            return socket_fail_code(WSAENOPROTOOPT);
        }
    }
    if (is_timeout(level, optname, *optlen)) {
        return get_timeout(s, optname, optval, optlen);
    }

    // Other options pass through with their Linux layout. The kernel shortens len to what it
    // wrote, and *optlen is changed only on success.
    socklen_t len = (socklen_t) *optlen;
    if (::getsockopt(s, level, optname, optval, &len) == -1) {
        return socket_fail(errno);
    }
    *optlen = (int) len;
    return 0;
}

int
setsockopt(SOCKET s, int level, int optname, const char *optval, int optlen)
{
    if (optlen < 0 || (optval == nullptr && optlen > 0)) {
        return socket_fail_code(WSAEFAULT);
    }
    if (!socket_real(s)) {
        return SOCKET_ERROR;
    }

    if (level == SOL_SOCKET) {
        switch (optname) {
        case SO_UPDATE_ACCEPT_CONTEXT:
        case SO_UPDATE_CONNECT_CONTEXT:
            /* a Linux socket is complete after accept() and connect() */
            return socket_state_of(s) != nullptr ? 0 : SOCKET_ERROR;
        case SO_LINGER:
            return set_linger(s, optval, optlen);
        case SO_REUSEPORT:
            /* Winsock has no such option; with it a second server could
             * bind a running server's address and take its connections */
            return socket_fail_code(WSAENOPROTOOPT);
        }
    }
    // Unlike in getsockopt, optlen is the caller's exact size, so set_timeout may read a whole
    // DWORD without a check of its own.
    if (is_timeout(level, optname, optlen)) {
        return set_timeout(s, optname, optval);
    }

    if (::setsockopt(s, level, optname, optval, (socklen_t) optlen) == -1) {
        return socket_fail(errno);
    }
    return 0;
}

} /* namespace win32 */
