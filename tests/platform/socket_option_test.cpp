/*
 * Socket modes and options: FIONBIO, FIONREAD and the options whose
 * Winsock form differs from Linux.
 */
#include "socket_test_util.h"

namespace {

using socktest::Sock;

// Drives the win32 socket calls on real Linux descriptors and checks the values and Winsock error
// codes they hand back. Where a value is translated on the way in, as for linger and the receive
// timeout, plain ::getsockopt then reads the kernel's copy from the same descriptor. The mode
// tests set FIONBIO through a helper and compare two views, the descriptor's own flag and the mode
// recorded for the caller. WSAGetLastError is read right after the failing call, before another
// call can change it.
class SocketOptions : public socktest::SocketTest {};

TEST_F(SocketOptions, SoReuseportIsRefused)
{
    Sock s(win32::socket(AF_INET, SOCK_STREAM, 0));
    int one = 1, len = sizeof(one);

    EXPECT_EQ(win32::setsockopt(s, SOL_SOCKET, SO_REUSEPORT,
                                (const char *) &one, sizeof(one)),
              win32::SOCKET_ERROR);
    // 10042 is WSAENOPROTOOPT. Linux has this option, so passing the call straight through could
    // succeed; the refusal must come from the layer, for setting and for reading alike.
    EXPECT_EQ(win32::WSAGetLastError(), 10042);
    EXPECT_EQ(win32::getsockopt(s, SOL_SOCKET, SO_REUSEPORT, (char *) &one,
                                &len),
              win32::SOCKET_ERROR);
    EXPECT_EQ(win32::WSAGetLastError(), 10042);
}

TEST_F(SocketOptions, FionbioSetsTheMode)
{
    Sock c, s;
    socktest::connected_pair(&c, &s);
    char b;

    socktest::set_nonblocking(s, true);
    EXPECT_TRUE(socktest::fd_nonblocking(s));
    EXPECT_TRUE(win32::socket_user_nonblocking(s));
    // Nothing was sent by c, so this fails at once with 10035, WSAEWOULDBLOCK. Were the mode not
    // in force, the call would wait for data that never comes.
    EXPECT_EQ(win32::recv(s, &b, 1, 0), win32::SOCKET_ERROR);
    EXPECT_EQ(win32::WSAGetLastError(), 10035);

    socktest::set_nonblocking(s, false);
    EXPECT_FALSE(socktest::fd_nonblocking(s));
    EXPECT_FALSE(win32::socket_user_nonblocking(s));
}

TEST_F(SocketOptions, PortOwnedSocketStaysNonBlockingUnderneath)
{
    Sock c, s;
    socktest::connected_pair(&c, &s);

    // Not a mere query: in FionbioSetsTheMode a socket from the same helper follows FIONBIO down
    // to the descriptor, while here the descriptor is non-blocking before any FIONBIO call. The
    // checks below depend on this call coming first.
    ASSERT_TRUE(win32::socket_port_owned(s));
    EXPECT_TRUE(socktest::fd_nonblocking(s));
    EXPECT_FALSE(win32::socket_user_nonblocking(s));

    socktest::set_nonblocking(s, true);
    EXPECT_TRUE(win32::socket_user_nonblocking(s));
    // Only the recorded mode goes back to blocking. The descriptor must stay non-blocking, so code
    // that needs the caller's mode has to ask socket_user_nonblocking, not the descriptor flag.
    socktest::set_nonblocking(s, false);
    EXPECT_FALSE(win32::socket_user_nonblocking(s));
    EXPECT_TRUE(socktest::fd_nonblocking(s));

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // A pipe end is a valid descriptor but no socket, hence 10038, WSAENOTSOCK.
    EXPECT_FALSE(win32::socket_port_owned(fds[0]));
    EXPECT_EQ(win32::WSAGetLastError(), 10038);
    close(fds[0]);
    close(fds[1]);
}

TEST_F(SocketOptions, FionreadCountsWaitingBytes)
{
    Sock c, s;
    socktest::connected_pair(&c, &s);
    // A start value that is neither 0 nor 11 shows up a call that succeeds without storing a
    // count.
    win32::u_long n = 12345;

    ASSERT_EQ(win32::ioctlsocket(s, FIONREAD, &n), 0);
    EXPECT_EQ(n, 0u);

    ASSERT_EQ(win32::send(c, "hello world", 11, 0), 11);
    // send returning 11 does not prove that the bytes can be read at the other end yet, so the
    // count is taken only after s polls readable.
    ASSERT_TRUE(socktest::wait_for(s, win32::LINUX_POLLIN));
    ASSERT_EQ(win32::ioctlsocket(s, FIONREAD, &n), 0);
    EXPECT_EQ(n, 11u);

    char buf[4];
    ASSERT_EQ(win32::recv(s, buf, 4, 0), 4);
    ASSERT_EQ(win32::ioctlsocket(s, FIONREAD, &n), 0);
    // The count is of what is still unread: 11 bytes sent less 4 received leaves 7.
    EXPECT_EQ(n, 7u);
}

TEST_F(SocketOptions, UnknownIoctlIsRefused)
{
    Sock s(win32::socket(AF_INET, SOCK_STREAM, 0));
    win32::u_long v = 0;

    EXPECT_EQ(win32::ioctlsocket(s, 0x12345678, &v), win32::SOCKET_ERROR);
    EXPECT_EQ(win32::WSAGetLastError(), 10022);
}

TEST_F(SocketOptions, SoErrorGivesWinsockCode)
{
    Sock c, s;
    socktest::connected_pair(&c, &s);
    // Starts at -1 so that the 0 expected below must have been written by the call.
    int err = -1, len = sizeof(err);

    ASSERT_EQ(win32::getsockopt(c, SOL_SOCKET, SO_ERROR, (char *) &err, &len),
              0);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(len, (int) sizeof(int));

    // Two bytes cannot hold the int result. The call must fail with 10014, WSAEFAULT, where Linux
    // would store a cut-off value and succeed.
    len = 2;
    EXPECT_EQ(win32::getsockopt(c, SOL_SOCKET, SO_ERROR, (char *) &err, &len),
              win32::SOCKET_ERROR);
    EXPECT_EQ(win32::WSAGetLastError(), 10014);
}

TEST_F(SocketOptions, UpdateContextOptionsAreAccepted)
{
    Sock c, s;
    socktest::connected_pair(&c, &s);
    win32::SOCKET l = 0;

    // The value is 0 rather than a listening socket and is still accepted; the connect form below
    // carries no value at all.
    EXPECT_EQ(win32::setsockopt(s, SOL_SOCKET,
                                win32::SO_UPDATE_ACCEPT_CONTEXT,
                                (const char *) &l, sizeof(l)), 0);
    EXPECT_EQ(win32::setsockopt(c, SOL_SOCKET,
                                win32::SO_UPDATE_CONNECT_CONTEXT, nullptr, 0),
              0);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Acceptance still depends on the descriptor: the same option on a pipe gives 10038.
    EXPECT_EQ(win32::setsockopt(fds[0], SOL_SOCKET,
                                win32::SO_UPDATE_ACCEPT_CONTEXT,
                                (const char *) &l, sizeof(l)),
              win32::SOCKET_ERROR);
    EXPECT_EQ(win32::WSAGetLastError(), 10038);
    close(fds[0]);
    close(fds[1]);
}

TEST_F(SocketOptions, LingerTakesBothLayouts)
{
    Sock s(win32::socket(AF_INET, SOCK_STREAM, 0));

    // Winsock's LINGER is two 16-bit fields, 4 bytes, and Linux's struct linger two ints, 8 bytes.
    // Both go in under the same option name, so the length argument is what tells them apart.
    win32::LINGER w = { 1, 7 };
    ASSERT_EQ(win32::setsockopt(s, SOL_SOCKET, SO_LINGER, (const char *) &w,
                                sizeof(w)), 0);
    struct linger l = {};
    socklen_t ll = sizeof(l);
    ASSERT_EQ(::getsockopt(s, SOL_SOCKET, SO_LINGER, &l, &ll), 0);
    EXPECT_NE(l.l_onoff, 0);
    EXPECT_EQ(l.l_linger, 7);

    l = { 1, 0 };
    ASSERT_EQ(win32::setsockopt(s, SOL_SOCKET, SO_LINGER, (const char *) &l,
                                sizeof(l)), 0);
    // Filled with 9s so that each field must be overwritten. The value was set in the Linux layout
    // and is read back in the Winsock one, as the length passed in asks.
    w = { 9, 9 };
    int len = sizeof(w);
    ASSERT_EQ(win32::getsockopt(s, SOL_SOCKET, SO_LINGER, (char *) &w, &len),
              0);
    EXPECT_EQ(len, (int) sizeof(w));
    EXPECT_EQ(w.l_onoff, 1);
    EXPECT_EQ(w.l_linger, 0);
}

TEST_F(SocketOptions, ReceiveTimeoutInMilliseconds)
{
    Sock s(win32::socket(AF_INET, SOCK_STREAM, 0));
    // Winsock takes this timeout as a count of milliseconds, Linux as a timeval: 1500 becomes 1
    // second and 500000 microseconds.
    win32::DWORD ms = 1500;

    ASSERT_EQ(win32::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO,
                                (const char *) &ms, sizeof(ms)), 0);
    struct timeval tv = {};
    socklen_t len = sizeof(tv);
    ASSERT_EQ(::getsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
    EXPECT_EQ(tv.tv_sec, 1);
    EXPECT_EQ(tv.tv_usec, 500000);

    // Cleared first, so the 1500 below can only come from the kernel's timeval turned back into
    // milliseconds.
    ms = 0;
    int n = sizeof(ms);
    ASSERT_EQ(win32::getsockopt(s, SOL_SOCKET, SO_RCVTIMEO, (char *) &ms, &n),
              0);
    EXPECT_EQ(ms, 1500u);
}

TEST_F(SocketOptions, PlainOptionsPassThrough)
{
    Sock s(win32::socket(AF_INET, SOCK_STREAM, 0));
    int one = 1, v = 0, len = sizeof(v);

    ASSERT_EQ(win32::setsockopt(s, IPPROTO_TCP, TCP_NODELAY,
                                (const char *) &one, sizeof(one)), 0);
    ASSERT_EQ(win32::getsockopt(s, IPPROTO_TCP, TCP_NODELAY, (char *) &v,
                                &len), 0);
    EXPECT_NE(v, 0);

    // The length is read and written by getsockopt, so it is set again before each use.
    len = sizeof(v);
    ASSERT_EQ(win32::getsockopt(s, SOL_SOCKET, SO_TYPE, (char *) &v, &len), 0);
    EXPECT_EQ(v, SOCK_STREAM);
}

} /* namespace */
