/*
 * The overlapped calls: WSARecv and WSASend with an overlapped record,
 * AcceptEx with GetAcceptExSockaddrs, and ConnectEx.
 */
#include "iocp_internal.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <new>
#include <sys/epoll.h>
#include <unistd.h>

namespace win32 {

namespace {

/* Each address block after the AcceptEx data: a 32-bit length, then the
 * address cut to the block. */
const DWORD ADDR_HEAD = sizeof(int32_t);

void
store_addr(char *block, DWORD room, const sockaddr_storage &a, socklen_t len)
{
    if (room < ADDR_HEAD) {
        return;
    }
    DWORD   n = len < room - ADDR_HEAD ? len : room - ADDR_HEAD;
    int32_t l = (int32_t) n;
    memcpy(block, &l, ADDR_HEAD);
    memcpy(block + ADDR_HEAD, &a, n);
}

void
parse_addr(char *block, DWORD room, sockaddr **addr, LPINT len)
{
    int32_t l = 0;
    if (room >= ADDR_HEAD) {
        memcpy(&l, block, ADDR_HEAD);
    }
    if (l < 0 || (DWORD) l > room - ADDR_HEAD || room < ADDR_HEAD) {
        l = 0;
    }
    if (addr != nullptr) {
        *addr = (sockaddr *) (block + ADDR_HEAD);
    }
    if (len != nullptr) {
        *len = l;
    }
}

/* Puts the accepted connection fd in the place of the prepared socket;
 * false with errno when it could not be moved there (fd is closed
 * either way). */
bool
install(port_op *op, int fd)
{
    SOCKET        to = op->accept_socket;
    socket_state *st = socket_record_of(to);
    port_link    *l = port_link_of(to);

    if (l != nullptr) {
        l->stream = st != nullptr && st->stream;
        port_link_renew(l);
    }
    bool nonblocking = st != nullptr
                       && (st->port_owned || st->user_nonblocking);
    if (!nonblocking) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    }
    /* a reserved number drops a reference to the placeholder here, a
     * socket made for the accept is destroyed unused */
    if (!descriptor_move(fd, to)) {
        return false;
    }
    if (st != nullptr) {
        /* the descriptor is the connection now, in the mode recorded */
        st->fresh = false;
        socket_reserve_done(st);
    }
    return true;
}

DWORD
read_waiting(port_op *op)
{
    if (op->data_len == 0) {
        return 0;
    }
    for ( ;; ) {
        ssize_t n = ::recv(op->accept_socket, op->buf, op->data_len,
                         MSG_DONTWAIT);
        if (n >= 0) {
            return (DWORD) n;
        }
        if (errno != EINTR) {
            /* nothing there yet, or an error the first receive reports */
            return 0;
        }
    }
}

/* Whether an address is the wildcard of its family. */
bool
is_wildcard(const sockaddr_storage &a)
{
    if (a.ss_family == AF_INET) {
        return ((const sockaddr_in &) a).sin_addr.s_addr == htonl(INADDR_ANY);
    }
    if (a.ss_family == AF_INET6) {
        const in6_addr &x = ((const sockaddr_in6 &) a).sin6_addr;
        return IN6_IS_ADDR_UNSPECIFIED(&x);
    }
    return true;
}

/*
 * The local address of every connection accepted on the listener of l,
 * when the listener is bound to one address (looked up once): true with
 * it in *a.  A wildcard listener's connections each have their own.
 */
bool
listener_address(port_link *l, sockaddr_storage *a, socklen_t *len)
{
    if (!l->bound_known) {
        l->bound_known = true;
        sockaddr_storage own;
        socklen_t        n = sizeof(own);
        if (::getsockname(l->s, (sockaddr *) &own, &n) == 0
            && (own.ss_family == AF_INET || own.ss_family == AF_INET6)
            && !is_wildcard(own))
        {
            l->bound = new (std::nothrow) sockaddr_storage(own);
            l->bound_len = n;
        }
    }
    if (l->bound == nullptr) {
        return false;
    }
    *a = *l->bound;
    *len = l->bound_len;
    return true;
}

int
check_buffers(LPWSABUF bufs, DWORD count, LPWSAOVERLAPPED ov)
{
    if (ov == nullptr || (count > 0 && bufs == nullptr)) {
        return WSAEFAULT;
    }
    if (count > IOV_MAX) {
        return WSAENOBUFS;
    }
    return 0;
}

int
post_result(DWORD rc)
{
    return rc == 0 ? 0 : socket_fail_code((int) rc);
}

} /* namespace */

bool
port_try_accept(port_op *op)
{
    SOCKET           ls = op->link->s;
    sockaddr_storage peer;
    socklen_t        plen;
    int              fd;

    /* nothing queued since accept4 last found the queue empty */
    if (!port_maybe_ready(op->link, false)) {
        return false;
    }

    port_object *p = op->link->port;
    uint64_t     pass = p->pass.load(std::memory_order_relaxed);
    if (op->link->accept_pass == pass && port_run_again_later(op->link)) {
        return false;
    }

    for ( ;; ) {
        plen = sizeof(peer);
        fd = accept4(ls, (sockaddr *) &peer, &plen,
                     SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            break;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            port_drained(op->link, false);
            return false;
        }
        if (errno != EINTR && errno != ECONNABORTED && errno != EPROTO) {
            port_complete(op, 0, socket_error_from_errno(
                              errno, socket_call::accept, false));
            return true;
        }
    }

    sockaddr_storage local;
    socklen_t        llen = sizeof(local);
    if (!listener_address(op->link, &local, &llen)
        && ::getsockname(fd, (sockaddr *) &local, &llen) == -1)
    {
        llen = 0;
    }
    op->link->accept_pass = pass;
    if (!install(op, fd)) {
        port_complete(op, 0, socket_error_from_errno(
                          errno, socket_call::other, false));
        return true;
    }
    DWORD n = read_waiting(op);
    store_addr(op->buf + op->data_len, op->local_len, local, llen);
    store_addr(op->buf + op->data_len + op->local_len, op->remote_len, peer,
               plen);
    port_complete(op, n, 0);
    return true;
}

bool
port_try_connect(port_op *op)
{
    SOCKET s = op->link->s;
    if (!port_maybe_ready(op->link, true)) {
        return false;
    }
    pollfd pf = { s, LINUX_POLLOUT, 0 };
    if (::poll(&pf, 1, 0) != 1) {
        port_drained(op->link, true);
        return false;
    }
    int       err = 0;
    socklen_t len = sizeof(err);
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
        err = errno;
    }
    if (err != 0) {
        port_complete(op, 0, socket_error_from_errno(
                          err, socket_call::connect, false));
        return true;
    }
    if (op->count == 0) {
        port_complete(op, 0, 0);
        return true;
    }
    /* the data given with the connect follows as a send */
    op->kind = OP_SEND;
    return port_try_op(op);
}

int
port_wsarecv(SOCKET s, LPWSABUF bufs, DWORD count, LPDWORD bytes,
             LPDWORD flags, LPWSAOVERLAPPED ov,
             LPWSAOVERLAPPED_COMPLETION_ROUTINE done)
{
    (void) done;
    int bad = check_buffers(bufs, count, ov);
    if (bad != 0) {
        return socket_fail_code(bad);
    }
    std::lock_guard<std::mutex> g(port_ops_lock);

    port_op *op = port_op_new(s, OP_RECV, ov);
    if (op == nullptr) {
        return SOCKET_ERROR;
    }
    /* the caller's buffers are used only while the call runs */
    op->bufs = bufs;
    op->count = count;
    op->flags = flags != nullptr ? (*flags & (MSG_PEEK | MSG_OOB)) : 0;
    uint64_t total = 0;
    for (DWORD i = 0; i < count; i++) {
        total += bufs[i].len;
    }
    /* a zero-length receive only waits until the socket is readable */
    op->readiness = total == 0;
    if (flags != nullptr) {
        *flags = 0;
    }
    /* a receive that has to wait gives up the buffers (port_run_link), so
     * op may be gone once this returns */
    return post_result(port_post(op, bytes));
}

int
port_wsasend(SOCKET s, LPWSABUF bufs, DWORD count, LPDWORD bytes,
             DWORD flags, LPWSAOVERLAPPED ov,
             LPWSAOVERLAPPED_COMPLETION_ROUTINE done)
{
    (void) done; (void) flags;
    int bad = check_buffers(bufs, count, ov);
    if (bad != 0) {
        return socket_fail_code(bad);
    }
    std::lock_guard<std::mutex> g(port_ops_lock);

    port_op *op = port_op_new(s, OP_SEND, ov);
    if (op == nullptr) {
        return SOCKET_ERROR;
    }
    op->bufs = new (std::nothrow) WSABUF[count > 0 ? count : 1];
    if (op->bufs == nullptr) {
        port_op_free(op);
        return socket_fail_code(WSA_NOT_ENOUGH_MEMORY);
    }
    memcpy(op->bufs, bufs, count * sizeof(WSABUF));
    op->count = count;
    uint64_t total = 0;
    for (DWORD i = 0; i < count; i++) {
        total += bufs[i].len;
    }
    /* a zero-length send only waits until the socket is writable */
    op->readiness = total == 0;
    return post_result(port_post(op, bytes));
}

BOOL
AcceptEx(SOCKET listen_socket, SOCKET accept_socket, PVOID buf,
         DWORD data_len, DWORD local_len, DWORD remote_len, LPDWORD bytes,
         LPOVERLAPPED ov)
{
    if (ov == nullptr || (buf == nullptr && data_len + local_len + remote_len
                                            > 0)) {
        socket_fail_code(WSAEFAULT);
        return FALSE;
    }
    /* the prepared socket is only replaced: a reserved one stays so */
    if (local_len < sizeof(sockaddr_in) + 16
        || remote_len < sizeof(sockaddr_in) + 16
        || socket_record_of(accept_socket) == nullptr) {
        socket_fail_code(WSAEINVAL);
        return FALSE;
    }
    std::lock_guard<std::mutex> g(port_ops_lock);

    port_op *op = port_op_new(listen_socket, OP_ACCEPT, ov);
    if (op == nullptr) {
        return FALSE;
    }
    op->accept_socket = accept_socket;
    op->buf = (char *) buf;
    op->data_len = data_len;
    op->local_len = local_len;
    op->remote_len = remote_len;
    return post_result(port_post(op, bytes)) == 0;
}

void
GetAcceptExSockaddrs(PVOID buf, DWORD data_len, DWORD local_len,
                     DWORD remote_len, sockaddr **local, LPINT local_n,
                     sockaddr **remote, LPINT remote_n)
{
    char *b = (char *) buf + data_len;
    parse_addr(b, local_len, local, local_n);
    parse_addr(b + local_len, remote_len, remote, remote_n);
}

BOOL
ConnectEx(SOCKET s, const sockaddr *name, int namelen, PVOID send_buf,
          DWORD send_len, LPDWORD sent, LPOVERLAPPED ov)
{
    if (ov == nullptr || name == nullptr || namelen <= 0
        || (send_buf == nullptr && send_len > 0)) {
        socket_fail_code(WSAEFAULT);
        return FALSE;
    }
    std::lock_guard<std::mutex> g(port_ops_lock);

    port_op *op = port_op_new(s, OP_CONNECT, ov);
    if (op == nullptr) {
        return FALSE;
    }
    if (send_len > 0) {
        op->bufs = new (std::nothrow) WSABUF[1];
        if (op->bufs == nullptr) {
            port_op_free(op);
            socket_fail_code(WSA_NOT_ENOUGH_MEMORY);
            return FALSE;
        }
        op->bufs[0].buf = (char *) send_buf;
        op->bufs[0].len = send_len;
        op->count = 1;
    }
    if (!socket_settle(s, socket_state_of(s))) {
        int err = errno;
        port_op_free(op);
        socket_fail(err);
        return FALSE;
    }
    int rc;
    do {
        rc = ::connect(s, name, (socklen_t) namelen);
    } while (rc == -1 && errno == EINTR);
    if (rc == -1 && errno != EINPROGRESS) {
        int err = errno;
        port_op_free(op);
        socket_fail(err, socket_call::connect);
        return FALSE;
    }
    return post_result(port_post(op, sent)) == 0;
}

} /* namespace win32 */
