/*
 * Reserved sockets.  A socket prepared for AcceptEx is replaced by the
 * accepted connection before anything uses it, so making a real socket
 * for it (and destroying that socket unused at the accept) is wasted
 * work.  Such a socket is only a number: a duplicate of one placeholder
 * descriptor the process keeps.  Putting the connection there drops a
 * reference to a shared file, and a reserved socket that is put to
 * another use (bound, connected, listening, an option, a transfer) is
 * made a socket by the first call that needs one.
 *
 * The placeholder is the read end of a pipe whose write end is closed:
 * anything that reaches it by mistake reads end of file and fails to
 * write, and no system call takes it for a socket.
 */
#include "socket_internal.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace win32 {

namespace {

/*
 * AcceptEx completions handed out whose replacement has not been made
 * yet.  The event module makes the socket of the next AcceptEx as soon
 * as it takes a completion, so the sockets made then are reserved, and
 * sockets made at other times (outgoing connections, most of all) are
 * made at once and never pay for becoming real later.
 */
std::atomic<long>      accept_turns;

/* One bit for each family a socket() of this process succeeded for:
 * a reserved socket of a family the system lacks would fail only at
 * its first use, far from the WSASocketW that should have failed. */
std::atomic<unsigned>  families;

/* How many reserved sockets exist: while none does, socket_real costs
 * no lookup (the readiness methods never reserve). */
std::atomic<long>      reserved_live;

std::mutex             placeholder_lock;
std::atomic<int>       placeholder{ -1 };
dev_t                  placeholder_dev;   /* its identity, set before */
ino_t                  placeholder_ino;   /* placeholder is published */

/* Serialises making reserved sockets real and forgetting them, so a
 * number is never given two sockets. */
std::mutex             make_lock;

unsigned
family_bit(int af)
{
    switch (af) {
    case AF_INET:  return 1;
    case AF_INET6: return 2;
    case AF_UNIX:  return 4;
    }
    return 0;
}

/* The placeholder descriptor, opened on first use; -1 with errno. */
int
placeholder_fd()
{
    int fd = placeholder.load(std::memory_order_acquire);
    if (fd != -1) {
        return fd;
    }
    std::lock_guard<std::mutex> g(placeholder_lock);
    fd = placeholder.load(std::memory_order_relaxed);
    if (fd != -1) {
        return fd;
    }
    int p[2];
    if (pipe2(p, O_CLOEXEC) == -1) {
        return -1;
    }
    close(p[1]);
    fd = p[0];
    if (fd < 3) {
        /* keep the standard numbers free for what they are */
        int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        int err = errno;
        close(fd);
        if (moved == -1) {
            errno = err;
            return -1;
        }
        fd = moved;
    }
    struct stat st;
    if (fstat(fd, &st) == -1) {
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    placeholder_dev = st.st_dev;
    placeholder_ino = st.st_ino;
    placeholder.store(fd, std::memory_order_release);
    return fd;
}

/* Whether number s still holds the placeholder: a reserved number that
 * was closed behind the layer's back and reused must not be replaced. */
bool
holds_placeholder(int s)
{
    struct stat st;
    return placeholder.load(std::memory_order_acquire) != -1
           && fstat(s, &st) == 0 && st.st_dev == placeholder_dev
           && st.st_ino == placeholder_ino;
}

} /* namespace */

bool
socket_may_reserve(int af, int type, int protocol, DWORD flags)
{
    if (accept_turns.load(std::memory_order_relaxed) <= 0
        || (flags & WSA_FLAG_OVERLAPPED) == 0
        || (type & 0xf) != SOCK_STREAM
        || (type & ~(0xf | SOCK_NONBLOCK | SOCK_CLOEXEC)) != 0)
    {
        return false;
    }
    unsigned bit = family_bit(af);
    if (bit == 0 || (families.load(std::memory_order_relaxed) & bit) == 0) {
        return false;
    }
    if (protocol != 0 && (af == AF_UNIX || protocol != IPPROTO_TCP)) {
        return false;
    }
    long n = accept_turns.load(std::memory_order_relaxed);
    while (n > 0) {
        if (accept_turns.compare_exchange_weak(n, n - 1,
                                               std::memory_order_relaxed))
        {
            return true;
        }
    }
    return false;
}

void
socket_family_made(int af)
{
    unsigned bit = family_bit(af);
    if (bit != 0 && (families.load(std::memory_order_relaxed) & bit) == 0) {
        families.fetch_or(bit, std::memory_order_relaxed);
    }
}

void
socket_accept_ended()
{
    accept_turns.fetch_add(1, std::memory_order_relaxed);
}

int
socket_reserve_number()
{
    int ph = placeholder_fd();
    /* the lowest free number, as socket() would have given */
    int fd = ph == -1 ? -1 : fcntl(ph, F_DUPFD_CLOEXEC, 0);
    if (fd == -1) {
        int err = errno;
        accept_turns.fetch_add(1, std::memory_order_relaxed);
        errno = err;
    }
    return fd;
}

void
socket_reserved_made(socket_state *st)
{
    st->reserved = true;
    reserved_live.fetch_add(1, std::memory_order_relaxed);
}

bool
socket_make_real(SOCKET s, socket_state *st)
{
    std::lock_guard<std::mutex> g(make_lock);

    if (!st->reserved) {
        return true;
    }
    if (!holds_placeholder(s)) {
        socket_fail_code(WSAENOTSOCK);
        return false;
    }
    /* born in the mode recorded for it, which saves settling it later */
    bool nonblocking = st->port_owned || st->user_nonblocking;
    int fd = ::socket(st->family,
                      st->type | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK
                                                             : 0),
                      st->protocol);
    if (fd == -1) {
        socket_fail(errno);
        return false;
    }
    if (!descriptor_move(fd, s)) {
        socket_fail(errno);
        return false;
    }
    st->fd_nonblocking = nonblocking;
    st->reserved = false;
    reserved_live.fetch_sub(1, std::memory_order_relaxed);
    return true;
}

bool
descriptor_move(int from, int to)
{
    int rc;
    do {
        rc = dup3(from, to, O_CLOEXEC);
    } while (rc == -1 && (errno == EINTR || errno == EBUSY));
    int err = errno;
    close(from);
    errno = err;
    return rc != -1;
}

void
socket_reserve_done(socket_state *st)
{
    std::lock_guard<std::mutex> g(make_lock);

    if (st->reserved) {
        st->reserved = false;
        reserved_live.fetch_sub(1, std::memory_order_relaxed);
    }
}

int
socket_made_real(SOCKET s)
{
    if (reserved_live.load(std::memory_order_relaxed) == 0) {
        return 0;
    }
    socket_state *st = (socket_state *) object_state(s, OBJ_SOCKET);
    if (st == nullptr || !st->reserved) {
        return 0;
    }
    return socket_make_real(s, st) ? 1 : -1;
}

bool
socket_real(SOCKET s)
{
    if (reserved_live.load(std::memory_order_relaxed) == 0) {
        return true;
    }
    socket_state *st = (socket_state *) object_state(s, OBJ_SOCKET);
    return st == nullptr || !st->reserved || socket_make_real(s, st);
}

} /* namespace win32 */
