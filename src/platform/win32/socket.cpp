/*
 * Winsock start-up, socket creation and closing, the per-socket state,
 * binding, listening, accepting, connecting, addresses and shutdown.
 */
#include "socket_internal.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace win32 {

namespace {

// Carries the Winsock calls over to Linux sockets, with one socket_state per descriptor kept in
// the handle table. Calls that need just the record use socket_record_of, which also adopts
// sockets created elsewhere; calls that reach the kernel first turn a reserved number into a real
// socket. The blocking mode of a fresh stream socket is held back in the record until
// socket_settle applies it in listen or connect. closesocket goes through object_close, which
// calls destroy_state. This counter holds the start-ups not yet matched by a clean-up.
std::atomic<int>  startups;

/* Serialises the records made for sockets the layer did not create, so
 * two threads meeting the same inherited socket do not both make one. */
std::mutex        adopt_lock;

// object_close calls this before it closes the descriptor, so the number cannot yet belong to
// another socket. The reservation is ended before the state it is recorded in is freed.
void
destroy_state(HANDLE h, void *state)
{
    port_socket_closing(h);
    socket_reserve_done((socket_state *) state);
    delete (socket_state *) state;
}

bool
is_socket_fd(int fd)
{
    struct stat  st;

    return fd >= 0 && fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

socket_state *
adopt(SOCKET s)
{
    std::lock_guard<std::mutex> g(adopt_lock);

    // Looked up again under adopt_lock: of two threads that both missed the record, the second
    // finds the one made by the first.
    socket_state *st = (socket_state *) object_state(s, OBJ_SOCKET);
    if (st != nullptr) {
        return st;
    }

    int flags = fcntl(s, F_GETFL);
    // A number registered as another type is refused, so its record is not overwritten.
    if (flags == -1 || !is_socket_fd(s) || object_type_of(s) != OBJ_NONE) {
        WSASetLastError(WSAENOTSOCK);
        return nullptr;
    }

    // The non-blocking flag is the one property read back from the descriptor; the others start as
    // false, so an adopted socket does not count as overlapped.
    st = new (std::nothrow) socket_state{ (flags & O_NONBLOCK) != 0, false,
                                          false, false, false };
    if (st == nullptr || !object_register(s, OBJ_SOCKET, st, destroy_state)) {
        delete st;
        WSASetLastError(WSAENOBUFS);
        return nullptr;
    }
    return st;
}

bool
valid_length(const void *p, int len)
{
    return p != nullptr && len >= 0;
}

} /* namespace */

/* --- state --------------------------------------------------------------- */

bool
socket_track(int fd, bool nonblocking, bool overlapped, bool stream)
{
    // The stale record is forgotten rather than closed, because the number now belongs to the new
    // socket and closing it would destroy that one.
    if (object_type_of(fd) == OBJ_SOCKET) {
        /* the descriptor was closed without closesocket and reused */
        socket_state *stale = (socket_state *) object_forget(fd);
        if (stale != nullptr) {
            socket_reserve_done(stale);
        }
        delete stale;
    }

    socket_state *st = new (std::nothrow) socket_state{ nonblocking, false,
                                                        overlapped, false,
                                                        stream };
    if (st == nullptr) {
        return false;
    }
    // On failure the state is freed here, but fd stays open and the caller has to close it.
    if (!object_register(fd, OBJ_SOCKET, st, destroy_state)) {
        delete st;
        return false;
    }
    return true;
}

// May return the state of a number that is still reserved, which is enough for reading flags but
// not for a system call. Null means the last error is set, to WSAENOTSOCK or WSAENOBUFS.
socket_state *
socket_record_of(SOCKET s)
{
    socket_state *st = (socket_state *) object_state(s, OBJ_SOCKET);

    return st != nullptr ? st : adopt(s);
}

socket_state *
socket_state_of(SOCKET s)
{
    socket_state *st = socket_record_of(s);

    // The first call that needs the kernel pays for creating the socket; later ones find reserved
    // cleared or never set.
    if (st != nullptr && st->reserved && !socket_make_real(s, st)) {
        return nullptr;
    }
    return st;
}

bool
socket_user_nonblocking(SOCKET s)
{
    socket_state *st = socket_record_of(s);
    return st != nullptr && st->user_nonblocking;
}

bool
socket_send_shut(SOCKET s)
{
    socket_state *st = socket_record_of(s);
    return st != nullptr && st->send_shut;
}

bool
socket_overlapped(SOCKET s)
{
    socket_state *st = socket_record_of(s);
    return st != nullptr && st->overlapped;
}

bool
socket_is_inheritable(SOCKET s)
{
    /* the mark and its check against a reused number are the handle
     * table's; only sockets are handed to workers */
    return object_inheritable(s) && is_socket_fd(s);
}

// Makes the descriptor non-blocking underneath while user_nonblocking keeps what the caller asked
// for. On a fresh socket just the flag is set, and socket_settle does the switch later.
bool
socket_port_owned(SOCKET s)
{
    socket_state *st = socket_record_of(s);
    if (st == nullptr) {
        return false;
    }
    int on = 1;
    /* a socket the caller made non-blocking already is so underneath */
    if (!st->user_nonblocking && !st->port_owned && !st->fresh
        && ioctl(s, FIONBIO, &on) == -1)
    {
        socket_fail(errno);
        return false;
    }
    // Set after the switch has succeeded, so a failed attempt can be repeated.
    st->port_owned = true;
    return true;
}

bool
socket_settle(SOCKET s, socket_state *st)
{
    if (!st->fresh) {
        return true;
    }
    // The system call is made just when the wanted mode differs from the descriptor's. A socket
    // created blocking and then marked port_owned has want 1 against 0 and needs one call; if
    // nothing changed since creation, none is made.
    int want = st->port_owned || st->user_nonblocking;
    if (want != (int) st->fd_nonblocking && ioctl(s, FIONBIO, &want) == -1) {
        return false;
    }
    // Stays set when the call above fails, so the next listen or connect tries again.
    st->fresh = false;
    return true;
}

/* --- start-up ------------------------------------------------------------ */

int
WSAStartup(WORD version, LPWSADATA data)
{
    // Errors are returned directly here, not through the last error.
    if (data == nullptr) {
        return WSAEFAULT;
    }
    if (LOBYTE(version) == 0) {
        return WSAVERNOTSUPPORTED;
    }

    const WORD highest = MAKEWORD(2, 2);
    // The low byte is the major version and the high byte the minor one. A request for 1.1 is
    // granted as 1.1, while 2.3 or 3.0 is answered with 2.2.
    bool above = LOBYTE(version) > 2
                 || (LOBYTE(version) == 2 && HIBYTE(version) > 2);

    memset(data, 0, sizeof(WSADATA));
    data->wVersion = above ? highest : version;
    data->wHighVersion = highest;
    strcpy(data->szDescription, "velno sockets over Linux");
    strcpy(data->szSystemStatus, "Running");

    /* a write to a connection the peer has closed must fail with an error
     * the caller can log, not end the process; sends also pass
     * MSG_NOSIGNAL, this covers writes made by libraries */
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &sa, nullptr);

    // Counted last, so a refused start-up needs no clean-up.
    startups.fetch_add(1);
    return 0;
}

int
WSACleanup()
{
    // A failed exchange reloads n and the test for zero is repeated, so the count cannot go
    // negative. With one start-up left and two threads cleaning up, one brings it to 0 and the
    // other gets WSANOTINITIALISED.
    int n = startups.load();
    do {
        if (n <= 0) {
            return socket_fail_code(WSANOTINITIALISED);
        }
    } while (!startups.compare_exchange_weak(n, n - 1));
    return 0;
}

/* --- creation and closing ------------------------------------------------ */

SOCKET
WSASocketW(int af, int type, int protocol, LPWSAPROTOCOL_INFOW info,
           GROUP g, DWORD flags)
{
    (void) g;

    if (info != nullptr) {
        return socket_fail_code(WSAEINVAL);
    }

    /* a socket most likely replaced by an accepted connection is only a
     * number until something needs the socket (socket_reserve.cpp) */
    bool reserve = socket_may_reserve(af, type, protocol, flags);
    int fd = reserve ? socket_reserve_number()
                     : ::socket(af, type | SOCK_CLOEXEC, protocol);
    if (fd == -1) {
        return socket_fail(errno);
    }
    // Linux packs SOCK_NONBLOCK and SOCK_CLOEXEC into the type argument, so the kind of socket is
    // compared after masking with 0xf.
    if (!socket_track(fd, (type & SOCK_NONBLOCK) != 0,
                      (flags & WSA_FLAG_OVERLAPPED) != 0,
                      (type & 0xf) == SOCK_STREAM))
    {
        close(fd);
        return socket_fail_code(WSAENOBUFS);
    }
    socket_state *st = socket_record_of(fd);
    // Stream sockets alone put off their mode, as they pass through listen or connect, where it is
    // settled. For others a change is applied at once.
    st->fresh = st->stream;
    st->fd_nonblocking = st->user_nonblocking;
    // A reserved number has no kernel socket that could be asked for these, so the record keeps
    // them.
    st->family = af;
    st->type = type & 0xf;
    st->protocol = protocol;
    if (reserve) {
        socket_reserved_made(st);
    } else {
        socket_family_made(af);
    }
    return fd;
}

SOCKET
socket(int af, int type, int protocol)
{
    return WSASocketW(af, type, protocol, nullptr, 0, 0);
}

int
closesocket(SOCKET s)
{
    // The record is checked first because a reserved number is not a real socket yet and would
    // fail the second test.
    if (object_type_of(s) != OBJ_SOCKET && !is_socket_fd(s)) {
        return socket_fail_code(WSAENOTSOCK);
    }
    if (!object_close(s)) {
        /* the descriptor was already gone */
        if (GetLastError() == ERROR_INVALID_HANDLE) {
            WSASetLastError(WSAENOTSOCK);
        }
        return SOCKET_ERROR;
    }
    return 0;
}

/* --- addresses and connections ------------------------------------------- */

int
bind(SOCKET s, const sockaddr *name, int namelen)
{
    if (!valid_length(name, namelen)) {
        return socket_fail_code(WSAEFAULT);
    }
    // The mode is not settled here: bind does not wait for a peer, and listen or connect follows.
    if (!socket_real(s)) {
        return SOCKET_ERROR;
    }
    if (::bind(s, name, (socklen_t) namelen) == -1) {
        return socket_fail(errno);
    }
    return 0;
}

int
listen(SOCKET s, int backlog)
{
    socket_state *st = socket_state_of(s);
    if (st == nullptr) {
        return SOCKET_ERROR;
    }
    if (!socket_settle(s, st)) {
        return socket_fail(errno);
    }
    if (::listen(s, backlog) == -1) {
        return socket_fail(errno);
    }
    return 0;
}

int
connect(SOCKET s, const sockaddr *name, int namelen)
{
    if (!valid_length(name, namelen)) {
        return socket_fail_code(WSAEFAULT);
    }
    socket_state *st = socket_state_of(s);
    if (st == nullptr) {
        return SOCKET_ERROR;
    }
    // Must come before the call, since the descriptor's mode decides whether connect waits for the
    // connection.
    if (!socket_settle(s, st)) {
        return socket_fail(errno);
    }
    if (::connect(s, name, (socklen_t) namelen) == -1) {
        return socket_fail(errno, socket_call::connect);
    }
    return 0;
}

int
getsockname(SOCKET s, sockaddr *name, int *namelen)
{
    sockaddr_storage  ss;
    socklen_t         len = sizeof(ss);

    if (name == nullptr || namelen == nullptr || *namelen < 0) {
        return socket_fail_code(WSAEFAULT);
    }
    if (!socket_real(s)) {
        return SOCKET_ERROR;
    }
    // Fetched into storage large enough for every address family, so the kernel does not truncate
    // it; fitting it to the caller's buffer is left to socket_copy_addr.
    if (::getsockname(s, (sockaddr *) &ss, &len) == -1) {
        return socket_fail(errno);
    }
    socket_copy_addr(name, namelen, ss, len);
    return 0;
}

int
getpeername(SOCKET s, sockaddr *name, int *namelen)
{
    sockaddr_storage  ss;
    socklen_t         len = sizeof(ss);

    if (name == nullptr || namelen == nullptr || *namelen < 0) {
        return socket_fail_code(WSAEFAULT);
    }
    if (!socket_real(s)) {
        return SOCKET_ERROR;
    }
    if (::getpeername(s, (sockaddr *) &ss, &len) == -1) {
        return socket_fail(errno);
    }
    socket_copy_addr(name, namelen, ss, len);
    return 0;
}

SOCKET
accept(SOCKET s, sockaddr *addr, int *addrlen)
{
    sockaddr_storage  ss;
    socklen_t         len = sizeof(ss);

    // A null addr means the caller does not want the peer's address, and addrlen is then ignored.
    if (addr != nullptr && (addrlen == nullptr || *addrlen < 0)) {
        return socket_fail_code(WSAEFAULT);
    }

    socket_state *ls = socket_state_of(s);
    if (ls == nullptr) {
        return INVALID_SOCKET;
    }

    /* Winsock gives the accepted socket the listener's mode; accept4
     * would make it blocking */
    bool nonblocking = ls->user_nonblocking;
    bool overlapped = ls->overlapped;
    // Follows the mode the caller chose, not the descriptor's: a listener that is non-blocking
    // just because a port owns it still yields blocking sockets.
    int flags = SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0);

    int fd = ::accept4(s, addr ? (sockaddr *) &ss : nullptr,
                       addr ? &len : nullptr, flags);
    if (fd == -1) {
        return socket_fail(errno, socket_call::accept);
    }
    if (!socket_track(fd, nonblocking, overlapped, ls->stream)) {
        close(fd);
        return socket_fail_code(WSAENOBUFS);
    }
    // Copied after the socket is tracked, so a failed accept leaves the caller's buffer untouched.
    if (addr != nullptr) {
        socket_copy_addr(addr, addrlen, ss, len);
    }
    return fd;
}

int
shutdown(SOCKET s, int how)
{
    socket_state *st = socket_state_of(s);
    if (st == nullptr) {
        return SOCKET_ERROR;
    }
    if (::shutdown(s, how) == -1) {
        return socket_fail(errno);
    }
    // Recorded after the kernel agreed, for socket_send_shut to report. Shutting down the
    // receiving side alone leaves it unchanged.
    if (how == SD_SEND || how == SD_BOTH) {
        st->send_shut = true;
    }
    return 0;
}

} /* namespace win32 */
