/*
 * WSAPoll: Winsock bits in and out, never a bit that was not asked for.
 */
#include "socket_test_util.h"

#include <chrono>

namespace {

using socktest::Sock;
using socktest::loopback4;
using socktest::port_of;

// Polls sockets in known states through win32::WSAPoll and compares revents bit for bit with
// Winsock's values. The tests first bring a socket into its state with send, connect, shutdown or
// close, and wait with wait_for, which takes Linux bits, where the change has to arrive from the
// peer. After that a zero timeout is enough. Return values count the entries with a nonzero
// revents, so both are checked together.
class SocketPoll : public socktest::SocketTest {};

/* A connection whose accepted end has data waiting and room to send. */
struct busy_pair {
    Sock c, s;
    // Waits until the 4 bytes have arrived, so that users of the pair can poll with a zero timeout
    // and not race the delivery.
    busy_pair()
    {
        socktest::connected_pair(&c, &s);
        EXPECT_EQ(win32::send(c, "data", 4, 0), 4);
        EXPECT_TRUE(socktest::wait_for(s, win32::LINUX_POLLIN));
    }
};

struct bits_case {
    const char    *what;
    win32::SHORT  events;
    // Zero means that no bit may be reported, and then WSAPoll must return 0 as well.
    win32::SHORT  expected;
};

TEST_F(SocketPoll, ReportsOnlyWhatWasAskedFor)
{
    // POLLIN asks for normal and band data, 0x300, but ordinary stream data answers only with
    // POLLRDNORM. The first case thus asks for 0x310 and gets 0x110.
    const bits_case cases[] = {
        { "read and write", win32::POLLIN | win32::POLLOUT,
          win32::POLLRDNORM | win32::POLLWRNORM },
        { "read", win32::POLLIN, win32::POLLRDNORM },
        { "normal read", win32::POLLRDNORM, win32::POLLRDNORM },
        { "write", win32::POLLOUT, win32::POLLWRNORM },
        { "urgent only", win32::POLLPRI, 0 },
    };
    busy_pair p;

    for (const bits_case &c : cases) {
        // The junk in revents must be replaced in every case, including the one where nothing is
        // ready.
        win32::WSAPOLLFD fd = { p.s, c.events, 0x7777 };
        int n = win32::WSAPoll(&fd, 1, 0);
        EXPECT_EQ(n, c.expected ? 1 : 0) << c.what;
        EXPECT_EQ(fd.revents, c.expected) << c.what << std::hex
                                          << " got 0x" << fd.revents;
    }
}

TEST_F(SocketPoll, BitValuesAreWinsocks)
{
    // Literal numbers, because Linux gives these names other values: its POLLIN is 0x1, which is
    // POLLERR here, and its POLLOUT is 0x4, which is POLLNVAL here. Untranslated bits would be
    // taken for errors.
    EXPECT_EQ(win32::POLLIN, 0x300);
    EXPECT_EQ(win32::POLLRDNORM, 0x100);
    EXPECT_EQ(win32::POLLRDBAND, 0x200);
    EXPECT_EQ(win32::POLLPRI, 0x400);
    EXPECT_EQ(win32::POLLOUT, 0x10);
    EXPECT_EQ(win32::POLLWRNORM, 0x10);
    EXPECT_EQ(win32::POLLERR, 0x1);
    EXPECT_EQ(win32::POLLHUP, 0x2);
    EXPECT_EQ(win32::POLLNVAL, 0x4);
}

TEST_F(SocketPoll, PendingConnectionIsReadNormal)
{
    Sock l(socktest::bound_socket(true));
    Sock c(win32::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a = loopback4(port_of(l));
    ASSERT_EQ(win32::connect(c, (sockaddr *) &a, sizeof(a)), 0);

    win32::WSAPOLLFD fd = { l, win32::POLLIN, 0 };
    EXPECT_EQ(win32::WSAPoll(&fd, 1, 2000), 1);
    EXPECT_EQ(fd.revents, win32::POLLRDNORM);
}

TEST_F(SocketPoll, FailedConnectReportsErrorUnasked)
{
    // Bound but not listening, so the port belongs to this test and a connection to it is refused.
    Sock closed(socktest::bound_socket(false));
    Sock c(win32::socket(AF_INET, SOCK_STREAM, 0));
    socktest::set_nonblocking(c, true);
    sockaddr_in a = loopback4(port_of(closed));
    ASSERT_EQ(win32::connect(c, (sockaddr *) &a, sizeof(a)),
              win32::SOCKET_ERROR);

    /* only urgent data asked for: the error still shows */
    win32::WSAPOLLFD fd = { c, win32::POLLPRI, 0 };
    ASSERT_EQ(win32::WSAPoll(&fd, 1, 2000), 1);
    EXPECT_TRUE(fd.revents & win32::POLLERR) << std::hex << fd.revents;
    // POLLHUP may come along with the error on Linux and is allowed. Any other bit, such as
    // writable, was not asked for and must be absent.
    EXPECT_EQ(fd.revents & ~(win32::POLLERR | win32::POLLHUP), 0)
        << std::hex << fd.revents;
}

TEST_F(SocketPoll, ClosedDescriptorIsInvalidAndNegativeIsSkipped)
{
    /* the live sockets first, so none can take the closed number */
    busy_pair p;
    win32::SOCKET gone = win32::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(win32::closesocket(gone), 0);

    // The closed socket counts as a result with POLLNVAL, and the readable one counts too. The
    // negative entry is passed over, yet its old 0x55 is cleared, which makes 2.
    win32::WSAPOLLFD fds[] = {
        { gone, win32::POLLIN, 0 },
        { -1, win32::POLLIN, 0x55 },
        { p.s, win32::POLLIN, 0 },
    };
    EXPECT_EQ(win32::WSAPoll(fds, 3, 0), 2);
    EXPECT_EQ(fds[0].revents, win32::POLLNVAL);
    EXPECT_EQ(fds[1].revents, 0);
    EXPECT_EQ(fds[2].revents, win32::POLLRDNORM);
}

TEST_F(SocketPoll, RequestBitsOutsideWinsocksAreRefused)
{
    busy_pair p;

    // 0x1 is POLLERR, which may be reported but not requested; 0x8 is no Winsock bit; the last
    // mixes the valid 0x300 with an unknown 0x1000. One bad bit refuses the call with 10022,
    // WSAEINVAL.
    for (win32::SHORT bad : { (win32::SHORT) 0x1, (win32::SHORT) 0x8,
                              (win32::SHORT) (win32::POLLIN | 0x1000) })
    {
        win32::WSAPOLLFD fd = { p.s, bad, 0 };
        EXPECT_EQ(win32::WSAPoll(&fd, 1, 0), win32::SOCKET_ERROR) << bad;
        EXPECT_EQ(win32::WSAGetLastError(), 10022) << bad;
    }
    // A count of 1 with no array is a bad pointer, 10014, not an empty list.
    EXPECT_EQ(win32::WSAPoll(nullptr, 1, 0), win32::SOCKET_ERROR);
    EXPECT_EQ(win32::WSAGetLastError(), 10014);
}

TEST_F(SocketPoll, TimeoutAndEmptyListWait)
{
    Sock c, s;
    socktest::connected_pair(&c, &s);
    win32::WSAPOLLFD fd = { s, win32::POLLIN, 0 };

    // With a count of 0 the entry is not looked at, but the call must still sleep for the full
    // timeout.
    for (win32::ULONG n : { 1u, 0u }) {
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(win32::WSAPoll(&fd, n, 120), 0) << n;
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start).count();
        // The lower bound leaves 10 ms of slack under the 120 asked for; the upper one leaves room
        // for a busy machine.
        EXPECT_GE(ms, 110) << n;
        EXPECT_LT(ms, 2000) << n;
        EXPECT_EQ(fd.revents, 0);
    }
}

TEST_F(SocketPoll, HangUpAfterBothDirectionsClose)
{
    Sock c, s;
    socktest::connected_pair(&c, &s);
    // Linux raises the hang-up only when both directions are shut, so s ends its own sending
    // before the peer closes.
    ASSERT_EQ(win32::shutdown(s, win32::SD_SEND), 0);
    c.reset();
    ASSERT_TRUE(socktest::wait_for(s, win32::LINUX_POLLHUP));

    win32::WSAPOLLFD fd = { s, win32::POLLOUT, 0 };
    ASSERT_EQ(win32::WSAPoll(&fd, 1, 0), 1);
    EXPECT_TRUE(fd.revents & win32::POLLHUP) << std::hex << fd.revents;
    // The closed stream is readable as well, but only POLLOUT was requested. The hang-up shows
    // unasked, the read bit does not.
    EXPECT_FALSE(fd.revents & win32::POLLRDNORM) << std::hex << fd.revents;
}

} /* namespace */
