/*
 * Reserved sockets: an overlapped stream socket made after an AcceptEx
 * completion was handed out (the socket of the AcceptEx replacing it) is
 * only a number until it needs to be a socket.  An accept puts its
 * connection there; any other use makes it a socket in the mode recorded
 * for it first.  Sockets made at other times are sockets at once.
 */
#include "socket_test_util.h"

#include <functional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <vector>

namespace {

using socktest::Sock;

using socktest::Port;

bool
is_socket(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

win32::SOCKET
overlapped_socket()
{
    return win32::WSASocketW(AF_INET, SOCK_STREAM, 0, nullptr, 0,
                             win32::WSA_FLAG_OVERLAPPED);
}

class Reserved : public socktest::SocketTest {
protected:
    void SetUp() override
    {
        socktest::SocketTest::SetUp();
        ASSERT_NE(port.h, 0);
        /* the listener is a socket of the family made first */
        listener.reset(socktest::bound_socket(true));
        ASSERT_EQ(win32::CreateIoCompletionPort(listener, port, 0, 0), port);
    }

    /* Hands out the completion of an AcceptEx (a cancelled one, as a
     * worker over its share has), after which the event module makes
     * the socket of the next. */
    void end_an_accept()
    {
        Sock spare(win32::socket(AF_INET, SOCK_STREAM, 0));
        char buf[64];
        win32::DWORD n = 0;
        win32::OVERLAPPED ov = {};
        ASSERT_FALSE(win32::AcceptEx(listener, spare, buf, 0, 32, 32, &n,
                                     &ov));
        ASSERT_EQ(win32::WSAGetLastError(), 997);
        ASSERT_TRUE(win32::CancelIoEx(listener, &ov));
        win32::ULONG_PTR key;
        win32::LPOVERLAPPED got = nullptr;
        ASSERT_FALSE(win32::GetQueuedCompletionStatus(port, &n, &key, &got,
                                                      1000));
        ASSERT_EQ(got, &ov);
        ASSERT_EQ(win32::GetLastError(), 995u);
    }

    /* A reserved socket, checked to be no socket yet. */
    win32::SOCKET reserved()
    {
        end_an_accept();
        win32::SOCKET s = overlapped_socket();
        EXPECT_NE(s, win32::INVALID_SOCKET) << win32::WSAGetLastError();
        EXPECT_FALSE(is_socket(s));
        EXPECT_NE(fcntl(s, F_GETFD) & FD_CLOEXEC, 0);
        return s;
    }

    sockaddr_in listener_addr()
    {
        return socktest::loopback4(socktest::port_of(listener));
    }

    Port  port;
    Sock  listener;
};

win32::BOOL
dequeue(win32::HANDLE port, win32::LPOVERLAPPED *ov, win32::DWORD *bytes,
        win32::DWORD ms)
{
    win32::ULONG_PTR key;
    return win32::GetQueuedCompletionStatus(port, bytes, &key, ov, ms);
}

/* Only the socket made after an accept ended is reserved: others, like
 * those of outgoing connections, are sockets from the start. */
TEST_F(Reserved, OnlyTheSocketMadeAfterAnAcceptEndedIsReserved)
{
    /* the turns earlier tests of this process left */
    for (int i = 0; i < 100000; i++) {
        Sock s(overlapped_socket());
        if (is_socket(s)) {
            break;
        }
    }
    Sock outgoing(overlapped_socket());
    EXPECT_TRUE(is_socket(outgoing));
    Sock datagram(win32::WSASocketW(AF_INET, SOCK_DGRAM, 0, nullptr, 0,
                                    win32::WSA_FLAG_OVERLAPPED));
    EXPECT_TRUE(is_socket(datagram));

    end_an_accept();
    Sock prepared(overlapped_socket());
    EXPECT_FALSE(is_socket(prepared));
    Sock next(overlapped_socket());
    EXPECT_TRUE(is_socket(next));
}

/* The prepared socket of an AcceptEx stays a number through FIONBIO and
 * association, and is then the connection: data both ways, its
 * addresses the client's seen from the other side. */
TEST_F(Reserved, AcceptedIntoBecomesTheConnection)
{
    Port p;
    Sock l(socktest::bound_socket(true));
    ASSERT_EQ(win32::CreateIoCompletionPort(l, p, 0, 0), p);
    Sock a(reserved());
    socktest::set_nonblocking(a, true);
    ASSERT_EQ(win32::CreateIoCompletionPort(a, p, 1, 0), p);
    char buf[16 + 64];
    win32::DWORD n = 0;
    win32::OVERLAPPED ov = {};
    ASSERT_FALSE(win32::AcceptEx(l, a, buf, 16, 32, 32, &n, &ov));
    ASSERT_EQ(win32::WSAGetLastError(), 997);
    EXPECT_FALSE(is_socket(a));

    Sock c(win32::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in la = socktest::loopback4(socktest::port_of(l));
    ASSERT_EQ(win32::connect(c, (sockaddr *) &la, sizeof(la)), 0);
    ASSERT_EQ(win32::send(c, "ping", 4, 0), 4);

    win32::LPOVERLAPPED got = nullptr;
    ASSERT_TRUE(socktest::wait_for(l, win32::LINUX_POLLIN));
    ASSERT_TRUE(dequeue(p, &got, &n, 2000)) << win32::GetLastError();
    EXPECT_EQ(got, &ov);
    ASSERT_TRUE(is_socket(a));
    std::string first(buf, n);
    char more[8];
    while (first.size() < 4 && socktest::wait_for(a, win32::LINUX_POLLIN)) {
        int r = win32::recv(a, more, sizeof(more), 0);
        ASSERT_GT(r, 0);
        first.append(more, r);
    }
    EXPECT_EQ(first, "ping");

    ASSERT_EQ(win32::send(a, "pong", 4, 0), 4);
    char back[4];
    ASSERT_EQ(win32::recv(c, back, 4, MSG_WAITALL), 4);
    EXPECT_EQ(std::string(back, 4), "pong");

    sockaddr_in local, peer, cl, cp;
    int len = sizeof(local);
    ASSERT_EQ(win32::getsockname(a, (sockaddr *) &local, &len), 0);
    len = sizeof(peer);
    ASSERT_EQ(win32::getpeername(a, (sockaddr *) &peer, &len), 0);
    len = sizeof(cl);
    ASSERT_EQ(win32::getsockname(c, (sockaddr *) &cl, &len), 0);
    len = sizeof(cp);
    ASSERT_EQ(win32::getpeername(c, (sockaddr *) &cp, &len), 0);
    EXPECT_EQ(local.sin_port, cp.sin_port);
    EXPECT_EQ(peer.sin_port, cl.sin_port);
    EXPECT_EQ(peer.sin_addr.s_addr, cl.sin_addr.s_addr);
    /* the port keeps it non-blocking underneath */
    EXPECT_TRUE(socktest::fd_nonblocking(a));
}

/* Every other use makes the reserved number a socket first, in the mode
 * recorded for it, and the call acts on that socket. */
TEST_F(Reserved, OtherUsesMakeItASocketFirst)
{
    struct Use {
        const char *name;
        bool        nonblocking;
        std::function<void(win32::SOCKET)> run;
    };
    sockaddr_in la = listener_addr();
    std::vector<Use> uses = {
        { "connect blocking", false, [&](win32::SOCKET s) {
              EXPECT_EQ(win32::connect(s, (sockaddr *) &la, sizeof(la)), 0)
                  << win32::WSAGetLastError();
              EXPECT_FALSE(socktest::fd_nonblocking(s));
          } },
        { "bind then connect non-blocking", true, [&](win32::SOCKET s) {
              sockaddr_in any = socktest::loopback4(0);
              ASSERT_EQ(win32::bind(s, (sockaddr *) &any, sizeof(any)), 0)
                  << win32::WSAGetLastError();
              EXPECT_NE(socktest::port_of(s), 0);
              int rc = win32::connect(s, (sockaddr *) &la, sizeof(la));
              EXPECT_TRUE(rc == 0 || win32::WSAGetLastError() == 10035);
              EXPECT_TRUE(socktest::fd_nonblocking(s));
              EXPECT_TRUE(socktest::wait_for(s, win32::LINUX_POLLOUT));
              sockaddr_in peer;
              int len = sizeof(peer);
              ASSERT_EQ(win32::getpeername(s, (sockaddr *) &peer, &len), 0);
              EXPECT_EQ(peer.sin_port, la.sin_port);
          } },
        { "listen", false, [&](win32::SOCKET s) {
              sockaddr_in any = socktest::loopback4(0);
              ASSERT_EQ(win32::bind(s, (sockaddr *) &any, sizeof(any)), 0);
              ASSERT_EQ(win32::listen(s, 4), 0);
              Sock c(win32::socket(AF_INET, SOCK_STREAM, 0));
              sockaddr_in to = socktest::loopback4(socktest::port_of(s));
              ASSERT_EQ(win32::connect(c, (sockaddr *) &to, sizeof(to)), 0);
              Sock in(win32::accept(s, nullptr, nullptr));
              EXPECT_NE(in.get(), win32::INVALID_SOCKET);
          } },
        { "option kept", false, [&](win32::SOCKET s) {
              int one = 1, v = 0, len = sizeof(v);
              ASSERT_EQ(win32::setsockopt(s, SOL_SOCKET, SO_KEEPALIVE,
                                          (const char *) &one, sizeof(one)),
                        0);
              ASSERT_EQ(win32::getsockopt(s, SOL_SOCKET, SO_KEEPALIVE,
                                          (char *) &v, &len), 0);
              EXPECT_EQ(v, 1);
          } },
        { "name of an unbound socket", false, [&](win32::SOCKET s) {
              sockaddr_in a;
              int len = sizeof(a);
              ASSERT_EQ(win32::getsockname(s, (sockaddr *) &a, &len), 0);
              EXPECT_EQ(a.sin_family, AF_INET);
          } },
        { "select", false, [&](win32::SOCKET s) {
              win32::fd_set r;
              r.fd_count = 0;
              win32::fd_set_add(s, &r);
              win32::TIMEVAL tv = { 0, 0 };
              EXPECT_GE(win32::select(0, &r, nullptr, nullptr, &tv), 0);
          } },
        { "WSAPoll", false, [&](win32::SOCKET s) {
              win32::WSAPOLLFD f = { s, win32::POLLRDNORM, 0 };
              EXPECT_GE(win32::WSAPoll(&f, 1, 0), 0);
          } },
        { "read as a file", false, [&](win32::SOCKET s) {
              char c;
              win32::DWORD got = 7;
              /* an unconnected socket has nothing to give, not an end */
              EXPECT_FALSE(win32::ReadFile(s, &c, 1, &got, nullptr));
              EXPECT_EQ(got, 0u);
          } },
        { "written as a file", false, [&](win32::SOCKET s) {
              win32::DWORD put = 7;
              EXPECT_FALSE(win32::WriteFile(s, "x", 1, &put, nullptr));
              EXPECT_EQ(put, 0u);
          } },
        { "marked inheritable", false, [&](win32::SOCKET s) {
              ASSERT_TRUE(win32::SetHandleInformation(
                  s, win32::HANDLE_FLAG_INHERIT, win32::HANDLE_FLAG_INHERIT));
              EXPECT_TRUE(win32::socket_is_inheritable(s));
          } },
    };
    for (const Use &u : uses) {
        SCOPED_TRACE(u.name);
        Sock s(reserved());
        socktest::set_nonblocking(s, u.nonblocking);
        EXPECT_FALSE(is_socket(s));
        u.run(s);
        EXPECT_TRUE(is_socket(s));
    }
}

/* An outgoing socket of the port: ConnectEx makes it a socket and
 * connects it through the port. */
TEST_F(Reserved, ConnectExOnAReservedSocket)
{
    Sock s(reserved());
    socktest::set_nonblocking(s, true);
    ASSERT_EQ(win32::CreateIoCompletionPort(s, port, 7, 0), port);
    EXPECT_FALSE(is_socket(s));
    sockaddr_in la = listener_addr();
    win32::OVERLAPPED ov = {};
    win32::DWORD sent = 0;
    if (!win32::ConnectEx(s, (sockaddr *) &la, sizeof(la), nullptr, 0, &sent,
                          &ov)) {
        ASSERT_EQ(win32::WSAGetLastError(), 997);
    }
    ASSERT_TRUE(is_socket(s));
    win32::LPOVERLAPPED got = nullptr;
    win32::DWORD n;
    ASSERT_TRUE(dequeue(port, &got, &n, 2000)) << win32::GetLastError();
    EXPECT_EQ(got, &ov);
    sockaddr_in peer;
    int len = sizeof(peer);
    ASSERT_EQ(win32::getpeername(s, (sockaddr *) &peer, &len), 0);
    EXPECT_EQ(peer.sin_port, la.sin_port);
}

/* Closing a reserved socket with an AcceptEx pending into it drops the
 * accept: no packet, the number is free, and the connection is left for
 * the next accept. */
TEST_F(Reserved, ClosingWithAnAcceptPending)
{
    Port p;
    Sock l(socktest::bound_socket(true));
    ASSERT_EQ(win32::CreateIoCompletionPort(l, p, 0, 0), p);
    Sock a(reserved());
    ASSERT_EQ(win32::CreateIoCompletionPort(a, p, 1, 0), p);
    char buf[64];
    win32::DWORD n = 0;
    win32::OVERLAPPED ov = {};
    ASSERT_FALSE(win32::AcceptEx(l, a, buf, 0, 32, 32, &n, &ov));
    ASSERT_EQ(win32::WSAGetLastError(), 997);
    win32::SOCKET number = a.get();
    ASSERT_EQ(win32::closesocket(a.release()), 0);
    EXPECT_EQ(fcntl(number, F_GETFD), -1);

    Sock c(win32::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in la = socktest::loopback4(socktest::port_of(l));
    ASSERT_EQ(win32::connect(c, (sockaddr *) &la, sizeof(la)), 0);
    win32::LPOVERLAPPED got = nullptr;
    EXPECT_FALSE(dequeue(p, &got, &n, 100));
    EXPECT_EQ(win32::GetLastError(), 258u);

    Sock b(reserved());
    win32::OVERLAPPED ov2 = {};
    if (!win32::AcceptEx(l, b, buf, 0, 32, 32, &n, &ov2)) {
        ASSERT_EQ(win32::WSAGetLastError(), 997);
    }
    ASSERT_TRUE(dequeue(p, &got, &n, 2000)) << win32::GetLastError();
    EXPECT_EQ(got, &ov2);
    sockaddr_in peer;
    int len = sizeof(peer);
    ASSERT_EQ(win32::getpeername(b, (sockaddr *) &peer, &len), 0);
    EXPECT_EQ(peer.sin_port, htons(socktest::port_of(c)));
}

/* A reserved number closed behind the layer's back and taken by another
 * file is left alone: the call fails with 10038 instead of putting a
 * socket over that file. */
TEST_F(Reserved, NumberReusedBehindTheLayerIsNotReplaced)
{
    win32::SOCKET s = reserved();
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(::close(s), 0);
    ASSERT_EQ(dup2(p[0], s), s);
    ::close(p[0]);

    sockaddr_in any = socktest::loopback4(0);
    EXPECT_EQ(win32::bind(s, (sockaddr *) &any, sizeof(any)),
              win32::SOCKET_ERROR);
    EXPECT_EQ(win32::WSAGetLastError(), 10038);
    EXPECT_FALSE(is_socket(s));
    ASSERT_EQ(write(p[1], "x", 1), 1);
    char c = 0;
    EXPECT_EQ(read(s, &c, 1), 1);
    EXPECT_EQ(c, 'x');
    ::close(p[1]);
    win32::closesocket(s);
}

/* Out of descriptors: reserving fails with 10024 as socket() would; a
 * reserved socket that cannot be made a socket (that needs one more
 * descriptor for a moment) fails its call with 10024 and works once
 * descriptors are free again. */
TEST_F(Reserved, OutOfDescriptors)
{
    Sock kept(reserved());
    sockaddr_in la = listener_addr();
    end_an_accept();

    socktest::DescriptorsExhausted full;
    ASSERT_TRUE(full.ok());

    win32::SOCKET none = overlapped_socket();
    int create_error = win32::WSAGetLastError();
    int rc = win32::connect(kept, (sockaddr *) &la, sizeof(la));
    int connect_error = win32::WSAGetLastError();
    bool still_reserved = !is_socket(kept);

    ASSERT_TRUE(full.restore());

    EXPECT_EQ(none, win32::INVALID_SOCKET);
    EXPECT_EQ(create_error, 10024);
    EXPECT_EQ(rc, win32::SOCKET_ERROR);
    EXPECT_EQ(connect_error, 10024);
    EXPECT_TRUE(still_reserved);
    EXPECT_EQ(win32::connect(kept, (sockaddr *) &la, sizeof(la)), 0)
        << win32::WSAGetLastError();
}

} /* namespace */
