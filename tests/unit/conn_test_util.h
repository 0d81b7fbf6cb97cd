/*
 * Helpers of the connection and I/O-table tests: a log that keeps its
 * lines, sockets that close themselves, loopback pairs, and a connection
 * record with its two events around a socket.
 */
#ifndef VLN_CONN_TEST_UTIL_H
#define VLN_CONN_TEST_UTIL_H

#include "vln_core.h"

#include "log_capture_util.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace conntest {

using vln_test::Log;

/* A socket closed when the scope ends. */
class Sock {
public:
    Sock() = default;
    explicit Sock(vln_socket_t s) : s_(s) {}
    Sock(const Sock &) = delete;
    Sock &operator=(const Sock &) = delete;
    ~Sock() { reset(); }

    vln_socket_t get() const { return s_; }
    operator vln_socket_t() const { return s_; }

    void reset(vln_socket_t s = VLN_INVALID_SOCKET)
    {
        if (s_ != VLN_INVALID_SOCKET) {
            win32::closesocket(s_);
        }
        s_ = s;
    }

    vln_socket_t release()
    {
        vln_socket_t s = s_;
        s_ = VLN_INVALID_SOCKET;
        return s;
    }

private:
    vln_socket_t  s_ = VLN_INVALID_SOCKET;
};

inline sockaddr_in
loopback4(uint16_t port)
{
    sockaddr_in  a;

    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

inline sockaddr_in6
loopback6(uint16_t port)
{
    sockaddr_in6  a;

    memset(&a, 0, sizeof(a));
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_loopback;
    return a;
}

inline uint16_t
port_of(vln_socket_t s)
{
    vln_sockaddr_t  a;
    int             len = sizeof(a);

    if (win32::getsockname(s, &a.sockaddr, &len) != 0) {
        ADD_FAILURE() << "getsockname: " << win32::WSAGetLastError();
        return 0;
    }
    return ntohs(a.sockaddr.sa_family == AF_INET6 ? a.sockaddr_in6.sin6_port
                                                  : a.sockaddr_in.sin_port);
}

inline void
set_nonblocking(vln_socket_t s)
{
    ASSERT_EQ(vln_nonblocking(s), 0);
}

/* A listening IPv4 socket on a free loopback port. */
inline vln_socket_t
listener4(bool reuseaddr = false)
{
    vln_socket_t  s = win32::socket(AF_INET, SOCK_STREAM, 0);
    int           one = 1;

    EXPECT_NE(s, VLN_INVALID_SOCKET);
    if (reuseaddr) {
        win32::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, (const char *) &one,
                          sizeof(one));
    }
    sockaddr_in a = loopback4(0);
    EXPECT_EQ(win32::bind(s, (sockaddr *) &a, sizeof(a)), 0);
    EXPECT_EQ(win32::listen(s, 16), 0);
    return s;
}

/* A TCP connection over loopback; the accepted end is non-blocking. */
inline void
tcp_pair(Sock *client, Sock *server)
{
    Sock l(listener4());
    client->reset(win32::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a = loopback4(port_of(l));
    ASSERT_EQ(win32::connect(*client, (sockaddr *) &a, sizeof(a)), 0)
        << win32::WSAGetLastError();
    server->reset(win32::accept(l, nullptr, nullptr));
    ASSERT_NE(server->get(), VLN_INVALID_SOCKET);
    set_nonblocking(*server);
}

/* Two connected UDP sockets on loopback; b is non-blocking. */
inline void
udp_pair(Sock *a, Sock *b)
{
    a->reset(win32::socket(AF_INET, SOCK_DGRAM, 0));
    b->reset(win32::socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in any = loopback4(0);
    ASSERT_EQ(win32::bind(*a, (sockaddr *) &any, sizeof(any)), 0);
    ASSERT_EQ(win32::bind(*b, (sockaddr *) &any, sizeof(any)), 0);
    sockaddr_in pa = loopback4(port_of(*a)), pb = loopback4(port_of(*b));
    ASSERT_EQ(win32::connect(*a, (sockaddr *) &pb, sizeof(pb)), 0);
    ASSERT_EQ(win32::connect(*b, (sockaddr *) &pa, sizeof(pa)), 0);
    set_nonblocking(*b);
}

/* Waits, at most ms, until n bytes are readable on s. */
inline bool
wait_readable(vln_socket_t s, int32_t n, int ms = 2000)
{
    int32_t  avail = 0;

    for (int i = 0; i < ms; i++) {
        if (vln_socket_nread(s, &avail) == 0 && avail >= n) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

/* Sends everything, blocking. */
inline void
send_all(vln_socket_t s, const std::string &data)
{
    size_t  off = 0;

    while (off < data.size()) {
        int n = win32::send(s, data.data() + off, (int) (data.size() - off),
                            0);
        ASSERT_GT(n, 0) << win32::WSAGetLastError();
        off += n;
    }
}

/* Reads until n bytes came or ms passed; s is made non-blocking. */
inline std::string
recv_n(vln_socket_t s, size_t n, int ms = 3000)
{
    std::string  out;
    char         buf[65536];

    (void) vln_nonblocking(s);

    auto until = std::chrono::steady_clock::now()
                 + std::chrono::milliseconds(ms);

    while (out.size() < n && std::chrono::steady_clock::now() < until) {
        int r = win32::recv(s, buf, (int) std::min(sizeof(buf),
                                                   n - out.size()), 0);
        if (r > 0) {
            out.append(buf, r);
        } else if (r == 0) {
            break;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return out;
}

/* Makes the peer of s see a reset: s closes with a zero linger. */
inline void
close_with_reset(Sock *s)
{
    win32::LINGER  l = { 1, 0 };

    ASSERT_EQ(win32::setsockopt(*s, SOL_SOCKET, SO_LINGER, (const char *) &l,
                                sizeof(l)), 0);
    s->reset();
}

/* A connection record and its events around socket fd. */
struct Conn {
    vln_connection_t  c;
    vln_event_t       rev;
    vln_event_t       wev;

    Conn(vln_socket_t fd, vln_log_t *log)
    {
        vln_memzero(&c, sizeof(c));
        vln_memzero(&rev, sizeof(rev));
        vln_memzero(&wev, sizeof(wev));
        c.fd = fd;
        c.log = log;
        c.read = &rev;
        c.write = &wev;
        rev.data = &c;
        wev.data = &c;
        rev.log = log;
        wev.log = log;
        wev.write = 1;
        rev.ready = 1;
        wev.ready = 1;
        rev.available = -1;
    }
};

/* Memory buffers over caller-owned bytes, linked in order. */
struct Chain {
    std::vector<vln_buf_t>    bufs;
    std::vector<vln_chain_t>  links;

    explicit Chain(size_t n) : bufs(n), links(n)
    {
        for (size_t i = 0; i < n; i++) {
            vln_memzero(&bufs[i], sizeof(vln_buf_t));
            links[i].buf = &bufs[i];
            links[i].next = i + 1 < n ? &links[i + 1] : nullptr;
        }
    }

    /* Buffer i holds [p, p + size) with room up to p + room. */
    void set(size_t i, u_char *p, size_t size, size_t room = 0)
    {
        vln_buf_t *b = &bufs[i];
        b->start = p;
        b->pos = p;
        b->last = p + size;
        b->end = p + (room ? room : size);
        b->temporary = 1;
    }

    vln_chain_t *head() { return &links[0]; }
};

} /* namespace conntest */

#endif /* VLN_CONN_TEST_UTIL_H */
