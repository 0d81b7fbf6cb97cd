/*
 * The operations that complete through a port: their records, running
 * them when epoll reports their socket, and the overlapped WSARecv and
 * WSASend.
 */
#include "iocp_internal.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/uio.h>

namespace win32 {

namespace {

port_op *accepts;   /* pending accepts, for closing their prepared socket */

/* The result of the last port_complete, for the poster of an operation
 * that finished at once (port_ops_lock). */
DWORD     completed_bytes;
DWORD     completed_error;

bool
wants_input(const port_op *op)
{
    return op->kind == OP_RECV || op->kind == OP_ACCEPT;
}

bool
has_accepts(const port_link *l)
{
    for (port_op *op = l->ops; op != nullptr; op = op->next) {
        if (op->kind == OP_ACCEPT) {
            return true;
        }
    }
    return false;
}

void
unlink_accept(port_op *op)
{
    for (port_op **pp = &accepts; *pp != nullptr; pp = &(*pp)->next_accept) {
        if (*pp == op) {
            *pp = op->next_accept;
            return;
        }
    }
}

void
unlink_op(port_op *op)
{
    for (port_op **pp = &op->link->ops; *pp != nullptr; pp = &(*pp)->next) {
        if (*pp == op) {
            *pp = op->next;
            return;
        }
    }
}

/* True when s is readable (or writable, for out) now. */
bool
ready_now(SOCKET s, bool out)
{
    pollfd pf = { s, (short) (out ? LINUX_POLLOUT : LINUX_POLLIN), 0 };
    return ::poll(&pf, 1, 0) == 1;
}

size_t
message_length(const msghdr *m)
{
    size_t n = 0;
    for (size_t i = 0; i < m->msg_iovlen; i++) {
        n += m->msg_iov[i].iov_len;
    }
    return n;
}

/*
 * Keeps what a receive or send (out) on l's socket showed: would block,
 * or a stream transfer that came back short, means drained; the end of
 * the stream and errors leave the direction ready for good.
 */
void
port_note_transfer(port_link *l, const msghdr *m, int flags, bool out,
                   ssize_t n, int err)
{
    if (n == -1) {
        if (err == EAGAIN || err == EWOULDBLOCK) {
            port_drained(l, out);
        } else if (err != EINTR) {
            l->ready |= READY_IN_FOR_GOOD | READY_OUT_FOR_GOOD;
        }
        return;
    }
    if (!l->stream || (flags & MSG_PEEK)) {
        return;
    }
    size_t asked = message_length(m);
    if (!out && n == 0 && asked > 0) {
        l->ready |= READY_IN_FOR_GOOD;
    } else if ((size_t) n < asked) {
        port_drained(l, out);
    }
}

DWORD
total_length(const WSABUF *bufs, DWORD count)
{
    uint64_t n = 0;
    for (DWORD i = 0; i < count; i++) {
        n += bufs[i].len;
    }
    return n > 0x7fffffff ? 0x7fffffff : (DWORD) n;
}

/* Fills iov with the part of the buffers after skip bytes. */
int
describe(const port_op *op, iovec *iov, DWORD skip)
{
    int n = 0;
    for (DWORD i = 0; i < op->count; i++) {
        if (skip >= op->bufs[i].len) {
            skip -= op->bufs[i].len;
            continue;
        }
        iov[n].iov_base = op->bufs[i].buf + skip;
        iov[n].iov_len = op->bufs[i].len - skip;
        skip = 0;
        n++;
    }
    return n;
}

/*
 * Whether a readiness wait of op's direction can complete now.  A clear
 * bit needs no look; a set one does when the wait is new (it may be stale,
 * see READY_IN), and is cleared when the look finds nothing.
 */
bool
wait_ready(port_op *op, bool out)
{
    port_link *l = op->link;
    if (!port_maybe_ready(l, out)) {
        return false;
    }
    if (op->immediate && !port_ready_for_good(l, out)
        && !ready_now(l->s, out))
    {
        port_drained(l, out);
        return false;
    }
    return true;
}

bool
try_recv(port_op *op)
{
    SOCKET s = op->link->s;
    if (op->readiness) {
        if (!wait_ready(op, false)) {
            return false;
        }
        port_complete(op, 0, 0);
        return true;
    }
    iovec   iov[IOV_MAX];
    msghdr  m = {};
    m.msg_iov = iov;
    m.msg_iovlen = describe(op, iov, 0);
    ssize_t n = recvmsg(s, &m, op->flags | MSG_DONTWAIT);
    port_note_transfer(op->link, &m, op->flags, false, n, errno);
    if (n >= 0) {
        port_complete(op, (DWORD) n, 0);
        return true;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
        /* wait for readability without the caller's buffers */
        op->readiness = true;
        op->bufs = nullptr;
        op->count = 0;
        return false;
    }
    port_complete(op, 0, socket_error_from_errno(errno, socket_call::other,
                                                 false));
    return true;
}

bool
try_send(port_op *op)
{
    SOCKET s = op->link->s;
    DWORD  total = total_length(op->bufs, op->count);
    if (total == 0) {
        if (!wait_ready(op, true)) {
            return false;
        }
        port_complete(op, 0, 0);
        return true;
    }
    while (op->done < total) {
        iovec   iov[IOV_MAX];
        msghdr  m = {};
        m.msg_iov = iov;
        m.msg_iovlen = describe(op, iov, op->done);
        ssize_t n = sendmsg(s, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
        port_note_transfer(op->link, &m, 0, true, n, errno);
        if (n >= 0) {
            op->done += (DWORD) n;
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return false;
        }
        if (errno == EINTR) {
            continue;
        }
        port_complete(op, op->done, socket_error_from_errno(
                          errno, socket_call::send, socket_send_shut(s)));
        return true;
    }
    port_complete(op, op->done, 0);
    return true;
}

} /* namespace */

uint32_t
port_ready_bits(uint32_t events)
{
    uint32_t b = 0;
    if (events & (EPOLLIN | EPOLLPRI)) {
        b |= READY_IN;
    }
    if (events & EPOLLOUT) {
        b |= READY_OUT;
    }
    if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
        b |= READY_IN_FOR_GOOD;
    }
    if (events & (EPOLLHUP | EPOLLERR)) {
        b |= READY_OUT_FOR_GOOD;
    }
    return b;
}

/*
 * A socket is added once, when its first operation has to wait, for both
 * directions and edge-triggered, and stays until it is closed (closing
 * the descriptor removes it).  A listener is added, edge-triggered, while
 * accepts are pending and removed when none is.  It is not exclusive:
 * an exclusive wake-up goes to the first process waiting, which in a
 * burst takes every wake-up before it runs, so the other workers would
 * never learn of connections it leaves queued for them.
 */
void
port_arm(port_link *l)
{
    if (l->port == nullptr) {
        return;
    }
    uint32_t need;
    if (has_accepts(l)) {
        need = LISTENER_EVENTS;
    } else if (l->armed == LISTENER_EVENTS) {
        need = 0;
    } else if (l->armed != 0 || l->ops == nullptr) {
        return;
    } else {
        need = SOCKET_EVENTS;
    }
    if (need == l->armed) {
        return;
    }
    epoll_event e = {};
    e.events = need;
    e.data.u64 = ((uint64_t) l->id << 32) | (uint32_t) l->s;
    int epfd = l->port->epfd;
    if (need == 0) {
        epoll_ctl(epfd, EPOLL_CTL_DEL, l->s, nullptr);
    } else if (l->armed == 0) {
        epoll_ctl(epfd, EPOLL_CTL_ADD, l->s, &e);
    } else {
        epoll_ctl(epfd, EPOLL_CTL_DEL, l->s, nullptr);
        epoll_ctl(epfd, EPOLL_CTL_ADD, l->s, &e);
    }
    l->armed = need;
}

ssize_t
port_transfer(SOCKET s, msghdr *m, int flags, bool out)
{
    std::lock_guard<std::mutex> g(port_ops_lock);

    ssize_t n = out ? ::sendmsg(s, m, flags) : ::recvmsg(s, m, flags);
    int err = errno;
    port_link *l = port_link_of(s);
    if (l != nullptr && l->port != nullptr) {
        port_note_transfer(l, m, flags, out, n, err);
    }
    errno = err;
    return n;
}

port_op *
port_op_new(SOCKET s, port_op_kind kind, LPOVERLAPPED ov)
{
    if (socket_state_of(s) == nullptr) {
        return nullptr;
    }
    port_link *l = port_link_of(s);
    if (l == nullptr || l->port == nullptr) {
        WSASetLastError(WSAEOPNOTSUPP);
        return nullptr;
    }
    port_op *op = new (std::nothrow) port_op();
    if (op == nullptr) {
        WSASetLastError(WSA_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    op->kind = kind;
    op->link = l;
    op->ov = ov;
    op->accept_socket = INVALID_SOCKET;
    return op;
}

void
port_op_free(port_op *op)
{
    if (op->kind == OP_ACCEPT) {
        unlink_accept(op);
    }
    if (op->kind != OP_RECV) {
        delete[] op->bufs;   /* the copy a send or a connect made */
    }
    delete op;
}

void
port_complete(port_op *op, DWORD bytes, DWORD error)
{
    port_link *l = op->link;
    SOCKET owner = op->kind == OP_ACCEPT ? op->accept_socket : l->s;
    ULONG_PTR status = error == 0 && op->readiness ? PORT_STATUS_READINESS : 0;

    completed_bytes = bytes;
    completed_error = error;
    if (op->immediate && error != 0) {
        /* a failure at posting is the poster's result, not a packet */
        unlink_op(op);
        port_op_free(op);
        return;
    }
    /* without memory for the packet the operation stays unreported;
     * nothing better can be done here, and the socket is still usable */
    (void) port_queue(l->port, bytes, l->key, op->ov, error, status, owner,
                      op->kind == OP_ACCEPT);
    unlink_op(op);
    port_op_free(op);
}

bool
port_try_op(port_op *op)
{
    switch (op->kind) {
    case OP_RECV:    return try_recv(op);
    case OP_SEND:    return try_send(op);
    case OP_ACCEPT:  return port_try_accept(op);
    case OP_CONNECT: return port_try_connect(op);
    }
    return false;
}

void
port_run_link(port_link *l)
{
    bool in_blocked = false;
    bool out_blocked = false;

    for (port_op *op = l->ops, *next; op != nullptr; op = next) {
        next = op->next;
        bool in = wants_input(op);
        if (in ? in_blocked : out_blocked) {
            if (op->kind == OP_RECV) {
                /* queued behind another receive: hold no buffers either */
                op->readiness = true;
                op->bufs = nullptr;
                op->count = 0;
            }
            continue;
        }
        if (!port_try_op(op)) {
            (in ? in_blocked : out_blocked) = true;
        }
    }
    port_arm(l);
}

bool
port_run_again_later(port_link *l)
{
    port_object *p = l->port;
    if (l->again) {
        return true;
    }
    if (p->nagain == p->again_cap) {
        int n = p->again_cap == 0 ? 8 : p->again_cap * 2;
        uint64_t *a = (uint64_t *) realloc(p->again, n * sizeof(uint64_t));
        if (a == nullptr) {
            return false;
        }
        p->again = a;
        p->again_cap = n;
    }
    p->again[p->nagain++] = ((uint64_t) l->id << 32) | (uint32_t) l->s;
    l->again = true;
    return true;
}

void
port_run_again(port_object *p)
{
    int n = p->nagain;
    for (int i = 0; i < n; i++) {
        SOCKET     s = (SOCKET) (p->again[i] & 0xffffffff);
        uint32_t   id = (uint32_t) (p->again[i] >> 32);
        port_link *l = port_link_of(s);
        if (l != nullptr && l->id == id && l->port == p && l->again) {
            l->again = false;
            port_run_link(l);
        }
    }
    /* what the runs put back follows the entries just run */
    p->nagain -= n;
    memmove(p->again, p->again + n, p->nagain * sizeof(uint64_t));
}

DWORD
port_post(port_op *op, LPDWORD bytes)
{
    port_link *l = op->link;
    bool alone = true;
    port_op **pp = &l->ops;
    while (*pp != nullptr) {
        if (wants_input(*pp) == wants_input(op)) {
            alone = false;
        }
        pp = &(*pp)->next;
    }
    *pp = op;
    if (op->kind == OP_ACCEPT) {
        op->next_accept = accepts;
        accepts = op;
    }

    /* a later operation never overtakes an earlier one of its direction */
    if (!alone) {
        port_run_link(l);
        return WSA_IO_PENDING;
    }
    op->immediate = true;
    if (port_try_op(op)) {
        if (bytes != nullptr) {
            *bytes = completed_bytes;
        }
        port_arm(l);
        return completed_error;
    }
    op->immediate = false;
    port_arm(l);
    return WSA_IO_PENDING;
}

BOOL
CancelIoEx(HANDLE file, LPOVERLAPPED ov)
{
    /* a reserved socket has nothing pending of its own */
    if (socket_record_of(file) == nullptr) {
        return FALSE;
    }
    std::lock_guard<std::mutex> g(port_ops_lock);

    port_link *l = port_link_of(file);
    bool found = false;
    if (l != nullptr && l->port != nullptr) {
        for (port_op *op = l->ops, *next; op != nullptr; op = next) {
            next = op->next;
            if (ov == nullptr || op->ov == ov) {
                port_complete(op, 0, ERROR_OPERATION_ABORTED);
                found = true;
            }
        }
        /* a listener with no accept left leaves the epoll wait */
        port_arm(l);
    }
    if (!found) {
        SetLastError(ERROR_NOT_FOUND);
        return FALSE;
    }
    return TRUE;
}

void
port_drop_accepts_into(SOCKET s)
{
    for (port_op *op = accepts, *next; op != nullptr; op = next) {
        next = op->next_accept;
        if (op->accept_socket == s) {
            port_link *l = op->link;
            unlink_op(op);
            port_op_free(op);
            /* a listener with no accept left leaves the epoll wait */
            port_arm(l);
        }
    }
}

} /* namespace win32 */
