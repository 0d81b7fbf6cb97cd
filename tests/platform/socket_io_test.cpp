/*
 * Socket transfers: plain and WSABUF sends and receives, datagrams,
 * shutdown, and sends to a peer that is gone.
 */
#include "socket_test_util.h"

#include <csignal>
#include <string>
#include <sys/wait.h>

namespace {

using socktest::Sock;
using socktest::loopback4;
using socktest::port_of;

// Adds nothing to the shared fixture; it gives these tests a suite name of their own.
class SocketIo : public socktest::SocketTest {};

/* The send-to-a-dead-peer cases run in a child with SIGPIPE at its
 * default, so that a missing MSG_NOSIGNAL would kill it. */
int
send_until_error_in_child(bool local_shutdown)
{
    Sock c, s;
    socktest::connected_pair(&c, &s);
    // Closing the peer is the first way to make a send fail. In the other case s stays open, so
    // the local shutdown is the sole cause of the error.
    if (!local_shutdown) {
        s.reset();
    }

    pid_t pid = fork();
    if (pid == 0) {
        signal(SIGPIPE, SIG_DFL);
        // Exit codes 100 and 101 mean that the shutdown failed or that no send did. The parent
        // turns them into 10100 and 10101, which match neither expected value.
        if (local_shutdown && win32::shutdown(c, win32::SD_SEND) != 0) {
            _exit(100);
        }
        // The first send after the peer has closed can still succeed, because the reset comes back
        // later. The loop allows 200 tries 10 ms apart, about 2 seconds.
        for (int i = 0; i < 200; i++) {
            if (win32::send(c, "x", 1, 0) == win32::SOCKET_ERROR) {
                // An exit status carries 8 bits, so 10054 travels as 54 and the parent adds the
                // 10000 again.
                _exit(win32::WSAGetLastError() - 10000);
            }
            usleep(10000);
        }
        _exit(101);
    }

    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFSIGNALED(status)) {
        // A child killed by a signal gives a negative number, -13 for SIGPIPE, which cannot be
        // taken for a Winsock code.
        return -WTERMSIG(status);
    }
    return WEXITSTATUS(status) + 10000;
}

TEST(SocketSigpipe, SendToClosedPeerGives10054WithoutSignal)
{
    EXPECT_EQ(send_until_error_in_child(false), 10054);
}

TEST(SocketSigpipe, SendAfterLocalShutdownGives10058WithoutSignal)
{
    EXPECT_EQ(send_until_error_in_child(true), 10058);
}

TEST_F(SocketIo, ShutdownIsRecorded)
{
    Sock c, s;
    socktest::connected_pair(&c, &s);

    EXPECT_FALSE(win32::socket_send_shut(c));
    // Shutting the receiving side must leave the record for sending alone; SD_BOTH includes
    // sending and sets it.
    ASSERT_EQ(win32::shutdown(c, win32::SD_RECEIVE), 0);
    EXPECT_FALSE(win32::socket_send_shut(c));
    ASSERT_EQ(win32::shutdown(c, win32::SD_BOTH), 0);
    EXPECT_TRUE(win32::socket_send_shut(c));

    // A socket that was not connected has nothing to shut down, which is 10057.
    Sock u(win32::socket(AF_INET, SOCK_STREAM, 0));
    EXPECT_EQ(win32::shutdown(u, win32::SD_SEND), win32::SOCKET_ERROR);
    EXPECT_EQ(win32::WSAGetLastError(), 10057);
}

TEST_F(SocketIo, TruncatedDatagramGives10040)
{
    Sock r(win32::socket(AF_INET, SOCK_DGRAM, 0));
    Sock w(win32::socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in a = loopback4(0);
    ASSERT_EQ(win32::bind(r, (sockaddr *) &a, sizeof(a)), 0);
    // The bind used port 0, so the port the kernel chose is read back for the sender to aim at.
    a = loopback4(port_of(r));

    std::string big(100, 'd');
    big[0] = 'A';
    ASSERT_EQ(win32::sendto(w, big.data(), (int) big.size(), 0,
                            (sockaddr *) &a, sizeof(a)), 100);
    ASSERT_TRUE(socktest::wait_for(r, win32::LINUX_POLLIN));

    win32::u_long n = 0;
    ASSERT_EQ(win32::ioctlsocket(r, FIONREAD, &n), 0);
    // The count is the full size of the waiting datagram, before any of it is cut off.
    EXPECT_EQ(n, 100u);

    char buf[10] = {};
    // Plain Linux recv would return 10 here and drop the rest without a word. Winsock reports the
    // loss as an error but still fills the buffer, so the first byte must have arrived.
    EXPECT_EQ(win32::recv(r, buf, sizeof(buf), 0), win32::SOCKET_ERROR);
    EXPECT_EQ(win32::WSAGetLastError(), 10040);
    EXPECT_EQ(buf[0], 'A');
}

TEST_F(SocketIo, RecvfromReportsTheSender)
{
    Sock r(win32::socket(AF_INET, SOCK_DGRAM, 0));
    Sock w(win32::socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in a = loopback4(0);
    ASSERT_EQ(win32::bind(r, (sockaddr *) &a, sizeof(a)), 0);
    // The address still holds port 0, so w gets a port of its own, which the receiver must see as
    // the sender's.
    ASSERT_EQ(win32::bind(w, (sockaddr *) &a, sizeof(a)), 0);
    a = loopback4(port_of(r));
    ASSERT_EQ(win32::sendto(w, "ping", 4, 0, (sockaddr *) &a, sizeof(a)), 4);

    char buf[16];
    sockaddr_in from;
    // Goes in as the room available and comes back as the length of the address written.
    int fromlen = sizeof(from);
    ASSERT_EQ(win32::recvfrom(r, buf, sizeof(buf), 0, (sockaddr *) &from,
                              &fromlen), 4);
    EXPECT_EQ(fromlen, (int) sizeof(sockaddr_in));
    EXPECT_EQ(ntohs(from.sin_port), port_of(w));
}

TEST_F(SocketIo, GatherSendAndScatterReceive)
{
    Sock c, s;
    socktest::connected_pair(&c, &s);

    // The empty buffer in the middle must neither end the send nor count: 3 + 0 + 5 gives 8 bytes.
    char p1[] = "abc", p2[] = "", p3[] = "defgh";
    win32::WSABUF out[] = { { 3, p1 }, { 0, p2 }, { 5, p3 } };
    win32::DWORD sent = 0;
    ASSERT_EQ(win32::WSASend(c, out, 3, &sent, 0, nullptr, nullptr), 0);
    EXPECT_EQ(sent, 8u);
    ASSERT_TRUE(socktest::wait_for(s, win32::LINUX_POLLIN));

    char a[2], b[10] = {};
    win32::WSABUF in[] = { { 2, a }, { sizeof(b), b } };
    // The flags go both ways: MSG_PEEK goes in and 0 must come back. The first buffer takes "ab"
    // and the second the other six bytes.
    win32::DWORD got = 0, flags = MSG_PEEK;
    ASSERT_EQ(win32::WSARecv(s, in, 2, &got, &flags, nullptr, nullptr), 0);
    EXPECT_EQ(got, 8u);
    EXPECT_EQ(flags, 0u);
    EXPECT_EQ(std::string(a, 2), "ab");
    EXPECT_EQ(std::string(b, 6), "cdefgh");

    /* the peek left the data in place */
    win32::u_long n = 0;
    ASSERT_EQ(win32::ioctlsocket(s, FIONREAD, &n), 0);
    EXPECT_EQ(n, 8u);
}

TEST_F(SocketIo, ZeroByteReceiveAtEndOfStream)
{
    Sock c, s;
    socktest::connected_pair(&c, &s);
    c.reset();

    char buf[8];
    win32::WSABUF in = { sizeof(buf), buf };
    // The count starts at 99, so the 0 expected below must have been written by the call.
    win32::DWORD got = 99, flags = 0;
    ASSERT_TRUE(socktest::wait_for(s, win32::LINUX_POLLIN));
    // The end of the stream is a success with 0 bytes, not an error, and it also makes the socket
    // poll readable.
    ASSERT_EQ(win32::WSARecv(s, &in, 1, &got, &flags, nullptr, nullptr), 0);
    EXPECT_EQ(got, 0u);
}

TEST_F(SocketIo, OverlappedTransferWithoutPortIsNotSupported)
{
    Sock c, s;
    socktest::connected_pair(&c, &s);
    alignas(8) unsigned char ov[64] = {};
    char buf[4];
    win32::WSABUF b = { sizeof(buf), buf };
    win32::DWORD n = 0, flags = 0;

    // An overlapped request reports its end through a completion port, and this socket has not
    // been tied to one. Both directions must refuse with 10045.
    EXPECT_EQ(win32::WSARecv(s, &b, 1, &n, &flags,
                             (win32::LPWSAOVERLAPPED) ov, nullptr),
              win32::SOCKET_ERROR);
    EXPECT_EQ(win32::WSAGetLastError(), 10045);
    EXPECT_EQ(win32::WSASend(c, &b, 1, &n, 0, (win32::LPWSAOVERLAPPED) ov,
                             nullptr),
              win32::SOCKET_ERROR);
    EXPECT_EQ(win32::WSAGetLastError(), 10045);
}

} /* namespace */
