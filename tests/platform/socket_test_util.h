/*
 * Helpers of the socket tests: sockets that close themselves, loopback
 * listeners on free ports and connected pairs, all through the layer.
 */
#ifndef VLN_SOCKET_TEST_UTIL_H
#define VLN_SOCKET_TEST_UTIL_H

#include "win32.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace socktest {

/* A socket closed when the scope ends. */
class Sock {
public:
    Sock() = default;
    explicit Sock(win32::SOCKET s) : s_(s) {}
    Sock(const Sock &) = delete;
    Sock &operator=(const Sock &) = delete;
    ~Sock() { reset(); }

    win32::SOCKET get() const { return s_; }
    operator win32::SOCKET() const { return s_; }

    void reset(win32::SOCKET s = win32::INVALID_SOCKET)
    {
        if (s_ != win32::INVALID_SOCKET) {
            win32::closesocket(s_);
        }
        s_ = s;
    }

    win32::SOCKET release()
    {
        win32::SOCKET s = s_;
        s_ = win32::INVALID_SOCKET;
        return s;
    }

private:
    win32::SOCKET  s_ = win32::INVALID_SOCKET;
};

/* Starts the socket library for the tests of a suite. */
class SocketTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        win32::WSADATA  d;
        ASSERT_EQ(win32::WSAStartup(MAKEWORD(2, 2), &d), 0);
    }
    void TearDown() override { win32::WSACleanup(); }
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

inline uint16_t
port_of(win32::SOCKET s)
{
    sockaddr_in  a;
    int          len = sizeof(a);

    if (win32::getsockname(s, (sockaddr *) &a, &len) != 0) {
        ADD_FAILURE() << "getsockname: " << win32::WSAGetLastError();
        return 0;
    }
    return ntohs(a.sin_port);
}

inline void
set_nonblocking(win32::SOCKET s, bool on)
{
    win32::u_long  v = on ? 1 : 0;

    ASSERT_EQ(win32::ioctlsocket(s, FIONBIO, &v), 0);
}

/* A stream socket bound to 127.0.0.1 on a free port, optionally
 * listening. */
inline win32::SOCKET
bound_socket(bool listening, bool reuseaddr = false)
{
    win32::SOCKET s = win32::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_NE(s, win32::INVALID_SOCKET);
    if (reuseaddr) {
        int one = 1;
        EXPECT_EQ(win32::setsockopt(s, SOL_SOCKET, SO_REUSEADDR,
                                    (const char *) &one, sizeof(one)), 0);
    }
    sockaddr_in a = loopback4(0);
    EXPECT_EQ(win32::bind(s, (sockaddr *) &a, sizeof(a)), 0);
    if (listening) {
        EXPECT_EQ(win32::listen(s, 16), 0);
    }
    return s;
}

/* A blocking connection over loopback: the client and the accepted
 * end. */
inline void
connected_pair(Sock *client, Sock *server)
{
    Sock l(bound_socket(true));
    client->reset(win32::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a = loopback4(port_of(l));
    ASSERT_EQ(win32::connect(*client, (sockaddr *) &a, sizeof(a)), 0)
        << win32::WSAGetLastError();
    server->reset(win32::accept(l, nullptr, nullptr));
    ASSERT_NE(server->get(), win32::INVALID_SOCKET)
        << win32::WSAGetLastError();
}

/* Waits (bounded) until s has the Linux poll bits, without the layer. */
inline bool
wait_for(win32::SOCKET s, short linux_events, int ms = 2000)
{
    pollfd  p = { s, linux_events, 0 };

    return ::poll(&p, 1, ms) == 1 && (p.revents & linux_events);
}

inline bool
fd_nonblocking(int fd)
{
    return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
}

/* A completion port closed when the scope ends. */
struct Port {
    win32::HANDLE h;
    Port() : h(win32::CreateIoCompletionPort(win32::INVALID_HANDLE_VALUE, 0,
                                             0, 0)) {}
    ~Port() { if (h != 0) win32::CloseHandle(h); }
    operator win32::HANDLE() const { return h; }
};

/*
 * Takes every free descriptor (the limit lowered to just above the
 * current top, the rest filled) until restore() or the scope's end, so
 * the next descriptor a call needs fails with EMFILE.
 */
class DescriptorsExhausted {
public:
    DescriptorsExhausted()
    {
        ok_ = getrlimit(RLIMIT_NOFILE, &old_) == 0;
        int top = ok_ ? ::dup(0) : -1;
        if (top < 0) {
            ok_ = false;
            return;
        }
        fill_.push_back(top);
        rlimit low = old_;
        low.rlim_cur = top + 1;
        ok_ = setrlimit(RLIMIT_NOFILE, &low) == 0;
        for (int fd; ok_ && (fd = ::dup(0)) >= 0; ) {
            fill_.push_back(fd);
        }
    }
    DescriptorsExhausted(const DescriptorsExhausted &) = delete;
    DescriptorsExhausted &operator=(const DescriptorsExhausted &) = delete;
    ~DescriptorsExhausted() { restore(); }

    /* whether the descriptors were taken */
    bool ok() const { return ok_; }

    /* Gives the descriptors and the limit back; true when the limit is
     * the old one again. */
    bool restore()
    {
        for (int fd : fill_) {
            ::close(fd);
        }
        fill_.clear();
        if (!restored_) {
            restored_ = setrlimit(RLIMIT_NOFILE, &old_) == 0;
        }
        return restored_;
    }

private:
    rlimit            old_ = {};
    std::vector<int>  fill_;
    bool              ok_ = false;
    bool              restored_ = false;
};

} /* namespace socktest */

#endif /* VLN_SOCKET_TEST_UTIL_H */
