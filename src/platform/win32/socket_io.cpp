/*
 * Data transfer: recv, send and their WSABUF forms, over recvmsg and
 * sendmsg.
 */
#include "socket_internal.h"

#include <cerrno>
#include <vector>
#include <sys/uio.h>

namespace win32 {

namespace {

/* The kernel's limit on buffers per call (UIO_MAXIOV). */
const size_t IOV_LIMIT = 1024;

thread_local std::vector<iovec>  scratch;

/* WSABUF and iovec differ in layout: the descriptions are copied. */
iovec *
to_iovec(const WSABUF *bufs, size_t count)
{
    scratch.resize(count);
    for (size_t i = 0; i < count; i++) {
        scratch[i].iov_base = bufs[i].buf;
        scratch[i].iov_len = bufs[i].len;
    }
    return scratch.data();
}

/*
 * One receive.  *got receives the bytes placed in the buffers, also when
 * a datagram did not fit: then the call fails with 10040, as Winsock's
 * does, while the start of the datagram is in the buffers.
 */
int
receive(SOCKET s, iovec *iov, size_t n, int flags, sockaddr *from,
        int *fromlen, DWORD *got)
{
    sockaddr_storage  ss;
    msghdr            m = {};

    *got = 0;
    if (from != nullptr) {
        if (fromlen == nullptr || *fromlen < 0) {
            return socket_fail_code(WSAEFAULT);
        }
        m.msg_name = &ss;
        m.msg_namelen = sizeof(ss);
    }
    m.msg_iov = iov;
    m.msg_iovlen = n < IOV_LIMIT ? n : IOV_LIMIT;

    /* a port's socket: what the receive shows of its readiness is kept */
    socket_state *st = socket_state_of(s);
    ssize_t r = st != nullptr && st->port_owned
                ? port_transfer(s, &m, flags, false)
                : ::recvmsg(s, &m, flags);
    if (r == -1) {
        return socket_fail(errno);
    }
    *got = (DWORD) r;
    if (from != nullptr) {
        socket_copy_addr(from, fromlen, ss, m.msg_namelen);
    }
    if (m.msg_flags & MSG_TRUNC) {
        return socket_fail_code(WSAEMSGSIZE);
    }
    return 0;
}

size_t
iov_bytes(const iovec *iov, size_t n)
{
    size_t total = 0;
    for (size_t i = 0; i < n; i++) {
        total += iov[i].iov_len;
    }
    return total;
}

/*
 * Sends the buffers in batches the kernel accepts.  A batch that goes
 * out only in part (a non-blocking socket that filled up, a signal)
 * ends the call with what was sent.  An error after some bytes went out
 * is left for the next call to report, so the count is never lost.
 */
int
transmit(SOCKET s, iovec *iov, size_t n, int flags, const sockaddr *to,
         int tolen, DWORD *sent)
{
    *sent = 0;
    socket_state *st = socket_state_of(s);
    if (st == nullptr) {
        return SOCKET_ERROR;
    }
    if (to != nullptr && tolen < 0) {
        return socket_fail_code(WSAEFAULT);
    }

    size_t total = 0;
    size_t i = 0;
    do {
        size_t batch = n - i < IOV_LIMIT ? n - i : IOV_LIMIT;
        msghdr m = {};
        m.msg_name = (void *) to;
        m.msg_namelen = to ? (socklen_t) tolen : 0;
        m.msg_iov = iov + i;
        m.msg_iovlen = batch;

        ssize_t r = st->port_owned
                    ? port_transfer(s, &m, flags | MSG_NOSIGNAL, true)
                    : ::sendmsg(s, &m, flags | MSG_NOSIGNAL);
        if (r == -1) {
            if (total > 0) {
                break;
            }
            return socket_fail(errno, socket_call::send, st->send_shut);
        }
        total += (size_t) r;
        if ((size_t) r < iov_bytes(iov + i, batch)) {
            break;
        }
        i += batch;
    } while (i < n);

    *sent = (DWORD) total;
    return 0;
}

int
check_buffer(const char *buf, int len)
{
    if (len < 0) {
        return socket_fail_code(WSAEINVAL);
    }
    if (buf == nullptr && len > 0) {
        return socket_fail_code(WSAEFAULT);
    }
    return 0;
}

} /* namespace */

int
recv(SOCKET s, char *buf, int len, int flags)
{
    return recvfrom(s, buf, len, flags, nullptr, nullptr);
}

int
recvfrom(SOCKET s, char *buf, int len, int flags, sockaddr *from,
         int *fromlen)
{
    iovec  iov = { buf, (size_t) len };
    DWORD  got;

    if (check_buffer(buf, len) != 0) {
        return SOCKET_ERROR;
    }
    if (receive(s, &iov, 1, flags, from, fromlen, &got) != 0) {
        return SOCKET_ERROR;
    }
    return (int) got;
}

int
send(SOCKET s, const char *buf, int len, int flags)
{
    return sendto(s, buf, len, flags, nullptr, 0);
}

int
sendto(SOCKET s, const char *buf, int len, int flags, const sockaddr *to,
       int tolen)
{
    iovec  iov = { (void *) buf, (size_t) len };
    DWORD  sent;

    if (check_buffer(buf, len) != 0) {
        return SOCKET_ERROR;
    }
    if (transmit(s, &iov, 1, flags, to, tolen, &sent) != 0) {
        return SOCKET_ERROR;
    }
    return (int) sent;
}

int
WSARecv(SOCKET s, LPWSABUF bufs, DWORD count, LPDWORD bytes, LPDWORD flags,
        LPWSAOVERLAPPED ov, LPWSAOVERLAPPED_COMPLETION_ROUTINE done)
{
    if (ov != nullptr) {
        return port_wsarecv(s, bufs, count, bytes, flags, ov, done);
    }
    return WSARecvFrom(s, bufs, count, bytes, flags, nullptr, nullptr,
                       nullptr, nullptr);
}

int
WSARecvFrom(SOCKET s, LPWSABUF bufs, DWORD count, LPDWORD bytes,
            LPDWORD flags, sockaddr *from, LPINT fromlen, LPWSAOVERLAPPED ov,
            LPWSAOVERLAPPED_COMPLETION_ROUTINE done)
{
    (void) done;

    if (ov != nullptr) {
        return socket_fail_code(WSAEOPNOTSUPP);
    }
    if (flags == nullptr || (bufs == nullptr && count > 0)) {
        return socket_fail_code(WSAEFAULT);
    }

    DWORD got;
    int rc = receive(s, to_iovec(bufs, count), count, (int) *flags, from,
                     fromlen, &got);
    if (bytes != nullptr) {
        *bytes = got;
    }
    if (rc == 0) {
        *flags = 0;
    }
    return rc;
}

int
WSASend(SOCKET s, LPWSABUF bufs, DWORD count, LPDWORD bytes, DWORD flags,
        LPWSAOVERLAPPED ov, LPWSAOVERLAPPED_COMPLETION_ROUTINE done)
{
    if (ov != nullptr) {
        return port_wsasend(s, bufs, count, bytes, flags, ov, done);
    }
    return WSASendTo(s, bufs, count, bytes, flags, nullptr, 0, nullptr,
                     nullptr);
}

int
WSASendTo(SOCKET s, LPWSABUF bufs, DWORD count, LPDWORD bytes, DWORD flags,
          const sockaddr *to, int tolen, LPWSAOVERLAPPED ov,
          LPWSAOVERLAPPED_COMPLETION_ROUTINE done)
{
    (void) done;

    if (ov != nullptr) {
        return socket_fail_code(WSAEOPNOTSUPP);
    }
    if (bufs == nullptr && count > 0) {
        return socket_fail_code(WSAEFAULT);
    }

    DWORD sent;
    int rc = transmit(s, to_iovec(bufs, count), count, (int) flags, to, tolen,
                      &sent);
    if (bytes != nullptr) {
        *bytes = sent;
    }
    return rc;
}

} /* namespace win32 */
