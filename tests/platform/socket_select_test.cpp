/*
 * select: Winsock descriptor sets over poll(), high descriptors, the set
 * limit, failed connects in the except set, errors and time-outs.
 */
#include "socket_test_util.h"

#include <chrono>
#include <memory>
#include <sys/resource.h>

namespace {

using socktest::Sock;
using socktest::loopback4;
using socktest::port_of;

// Checks win32::select and the FD_ macros on Winsock-style sets, which are a count and an array of
// socket numbers rather than a bit mask. A test fills its sets, calls select and then looks at the
// return value and at what is left in them. Since select strips the sockets that are not ready, a
// set has to be filled again before it is reused. The first argument is 0 throughout, as Winsock
// ignores it. The two SocketFdSet tests use bare numbers and need no sockets.
class SocketSelect : public socktest::SocketTest {};

/* fd_set is large; the tests keep theirs off the stack. */
std::unique_ptr<win32::fd_set>
new_set()
{
    std::unique_ptr<win32::fd_set> s(new win32::fd_set);
    // The new object's members are not initialised, and the macros rely on a valid count.
    FD_ZERO(s.get());
    return s;
}

TEST(SocketFdSet, MacrosKeepOneEntryPerSocket)
{
    auto s = new_set();

    FD_SET(5, s.get());
    FD_SET(2000, s.get());
    // A second 5 adds nothing, so the four calls leave 5, 2000 and 7.
    FD_SET(5, s.get());
    FD_SET(7, s.get());
    EXPECT_EQ(s->fd_count, 3u);
    EXPECT_TRUE(FD_ISSET(2000, s.get()));
    EXPECT_FALSE(FD_ISSET(6, s.get()));

    // Removal closes the gap and keeps the order: 5, 2000, 7 becomes 2000, 7. Removing 5 once more
    // changes nothing.
    FD_CLR(5, s.get());
    ASSERT_EQ(s->fd_count, 2u);
    EXPECT_EQ(s->fd_array[0], 2000);
    EXPECT_EQ(s->fd_array[1], 7);
    FD_CLR(5, s.get());
    EXPECT_EQ(s->fd_count, 2u);

    FD_ZERO(s.get());
    EXPECT_EQ(s->fd_count, 0u);
    EXPECT_FALSE(FD_ISSET(7, s.get()));
}

TEST(SocketFdSet, HoldsAtMost1024Sockets)
{
    auto s = new_set();

    // Goes five past the limit. The numbers 1024 to 1028 are dropped without an error and the
    // first 1024 entries stay.
    for (int fd = 0; fd < FD_SETSIZE + 5; fd++) {
        FD_SET(fd, s.get());
    }
    EXPECT_EQ(FD_SETSIZE, 1024);
    EXPECT_EQ(s->fd_count, 1024u);
    EXPECT_TRUE(FD_ISSET(1023, s.get()));
    EXPECT_FALSE(FD_ISSET(1024, s.get()));
}

/* Raises the descriptor limit far enough for fd and restores it. */
class HighLimit {
public:
    // Raises only the soft limit, and only if the hard limit allows it. Success is judged by
    // reading the limit again, which also covers a limit that was high enough already and a
    // setrlimit that failed.
    explicit HighLimit(rlim_t want)
    {
        getrlimit(RLIMIT_NOFILE, &old_);
        rlimit r = old_;
        if (r.rlim_cur < want && r.rlim_max >= want) {
            r.rlim_cur = want;
            setrlimit(RLIMIT_NOFILE, &r);
        }
        rlimit now;
        getrlimit(RLIMIT_NOFILE, &now);
        ok_ = now.rlim_cur >= want;
    }
    ~HighLimit() { setrlimit(RLIMIT_NOFILE, &old_); }
    bool ok() const { return ok_; }

private:
    rlimit  old_;
    bool    ok_;
};

TEST_F(SocketSelect, DescriptorAbove1024Works)
{
    const int high = 1500;
    // The limit is one more than the highest usable number, so descriptor 1500 needs 1501.
    // Declared before the sockets, it is restored after they are gone.
    HighLimit limit(high + 1);
    if (!limit.ok()) {
        GTEST_SKIP() << "cannot raise RLIMIT_NOFILE above " << high;
    }

    Sock c, s;
    socktest::connected_pair(&c, &s);
    // Puts the connection on a number that a 1024-bit Linux fd_set could not hold. Both numbers
    // refer to the same socket.
    ASSERT_EQ(dup2(s, high), high);
    Sock h(high);

    auto r = new_set();
    timeval tv = { 0, 0 };
    FD_SET(h.get(), r.get());
    EXPECT_EQ(win32::select(0, r.get(), nullptr, nullptr, &tv), 0);
    EXPECT_EQ(r->fd_count, 0u);

    ASSERT_EQ(win32::send(c, "x", 1, 0), 1);
    // The previous call found nothing ready and emptied the set, so the socket is added again.
    FD_SET(h.get(), r.get());
    tv = { 2, 0 };
    EXPECT_EQ(win32::select(0, r.get(), nullptr, nullptr, &tv), 1);
    EXPECT_TRUE(FD_ISSET(high, r.get()));

    char b;
    EXPECT_EQ(win32::recv(h, &b, 1, 0), 1);
}

TEST_F(SocketSelect, FailedConnectShowsInExceptSet)
{
    /* bound but not listening: the connection is refused */
    Sock closed(socktest::bound_socket(false));
    Sock c(win32::socket(AF_INET, SOCK_STREAM, 0));
    socktest::set_nonblocking(c, true);

    sockaddr_in a = loopback4(port_of(closed));
    int rc = win32::connect(c, (sockaddr *) &a, sizeof(a));
    ASSERT_EQ(rc, win32::SOCKET_ERROR);
    // 10035 means that the attempt is under way. The refusal arrives later and is what select has
    // to report.
    ASSERT_EQ(win32::WSAGetLastError(), 10035);

    auto e = new_set();
    FD_SET(c.get(), e.get());
    timeval tv = { 2, 0 };
    // Winsock reports a failed connect in the except set, whereas Linux select would show it as
    // readable and writable.
    ASSERT_EQ(win32::select(0, nullptr, nullptr, e.get(), &tv), 1);
    EXPECT_TRUE(FD_ISSET(c.get(), e.get()));

    int err = 0, len = sizeof(err);
    ASSERT_EQ(win32::getsockopt(c, SOL_SOCKET, SO_ERROR, (char *) &err, &len),
              0);
    // The pending error must outlive select: a program learns the reason, here 10061 for
    // connection refused, by reading SO_ERROR afterwards.
    EXPECT_EQ(err, 10061);
}

TEST_F(SocketSelect, FinishedConnectIsWritableOnly)
{
    Sock l(socktest::bound_socket(true));
    Sock c(win32::socket(AF_INET, SOCK_STREAM, 0));
    socktest::set_nonblocking(c, true);
    sockaddr_in a = loopback4(port_of(l));
    int rc = win32::connect(c, (sockaddr *) &a, sizeof(a));
    // A loopback connect may finish at once or still be pending; both are fine here.
    if (rc != 0) {
        ASSERT_EQ(win32::WSAGetLastError(), 10035);
    }

    auto w = new_set();
    auto e = new_set();
    FD_SET(c.get(), w.get());
    FD_SET(c.get(), e.get());
    timeval tv = { 2, 0 };
    // c is in both sets but may count once only: success shows as writable and must leave the
    // except set empty.
    EXPECT_EQ(win32::select(0, nullptr, w.get(), e.get(), &tv), 1);
    EXPECT_TRUE(FD_ISSET(c.get(), w.get()));
    EXPECT_EQ(e->fd_count, 0u);
}

TEST_F(SocketSelect, ResultCountsMemberships)
{
    Sock c, s;
    socktest::connected_pair(&c, &s);
    Sock quiet_c, quiet_s;
    socktest::connected_pair(&quiet_c, &quiet_s);
    ASSERT_EQ(win32::send(c, "data", 4, 0), 4);
    ASSERT_TRUE(socktest::wait_for(s, win32::LINUX_POLLIN));

    // The result counts set entries, not sockets. s is ready in both sets and quiet_s in neither,
    // so 1 in r and 1 in w give 2, and quiet_s is taken out of r.
    auto r = new_set();
    auto w = new_set();
    FD_SET(s.get(), r.get());
    FD_SET(quiet_s.get(), r.get());
    FD_SET(s.get(), w.get());
    timeval tv = { 1, 0 };

    /* s readable and writable, quiet_s not readable */
    EXPECT_EQ(win32::select(0, r.get(), w.get(), nullptr, &tv), 2);
    ASSERT_EQ(r->fd_count, 1u);
    EXPECT_EQ(r->fd_array[0], s.get());
    EXPECT_TRUE(FD_ISSET(s.get(), w.get()));
}

TEST_F(SocketSelect, PendingConnectionAndEndOfStreamAreReadable)
{
    Sock l(socktest::bound_socket(true));
    Sock c(win32::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a = loopback4(port_of(l));
    ASSERT_EQ(win32::connect(c, (sockaddr *) &a, sizeof(a)), 0);

    auto r = new_set();
    FD_SET(l.get(), r.get());
    timeval tv = { 2, 0 };
    EXPECT_EQ(win32::select(0, r.get(), nullptr, nullptr, &tv), 1);

    Sock s(win32::accept(l, nullptr, nullptr));
    ASSERT_NE(s.get(), win32::INVALID_SOCKET);
    c.reset();
    // l is still in the set from the call before, but its only connection has been accepted. The
    // single result below is therefore s, readable because its peer closed.
    FD_SET(s.get(), r.get());
    EXPECT_EQ(win32::select(0, r.get(), nullptr, nullptr, &tv), 1);
}

TEST_F(SocketSelect, EmptySetsGive10022)
{
    // Null pointers and sets with a count of 0 are treated alike: with no socket to watch, the
    // call fails with 10022 and does not serve as a sleep.
    auto r = new_set();
    timeval tv = { 0, 0 };

    EXPECT_EQ(win32::select(0, nullptr, nullptr, nullptr, &tv),
              win32::SOCKET_ERROR);
    EXPECT_EQ(win32::WSAGetLastError(), 10022);
    EXPECT_EQ(win32::select(0, r.get(), r.get(), r.get(), &tv),
              win32::SOCKET_ERROR);
    EXPECT_EQ(win32::WSAGetLastError(), 10022);
}

TEST_F(SocketSelect, NegativeTimeoutGives10022)
{
    Sock s(win32::socket(AF_INET, SOCK_STREAM, 0));
    auto r = new_set();
    FD_SET(s.get(), r.get());
    // Poll would take a negative timeout as a wait without end, so it has to be refused before it
    // gets that far.
    timeval tv = { -1, 0 };

    EXPECT_EQ(win32::select(0, r.get(), nullptr, nullptr, &tv),
              win32::SOCKET_ERROR);
    EXPECT_EQ(win32::WSAGetLastError(), 10022);
}

TEST_F(SocketSelect, HugeTimeoutIsAWaitWithoutLimit)
{
    Sock c, s;
    socktest::connected_pair(&c, &s);
    ASSERT_EQ(win32::send(c, "x", 1, 0), 1);
    ASSERT_TRUE(socktest::wait_for(s, win32::LINUX_POLLIN));

    auto r = new_set();
    FD_SET(s.get(), r.get());
    // 2^62 seconds times 1000 does not fit in 64 bits, so a plain conversion to milliseconds would
    // overflow. The byte already waiting lets the call return at once when the value is handled as
    // an endless wait.
    timeval tv = { (time_t) 1 << 62, 999999 };
    EXPECT_EQ(win32::select(0, r.get(), nullptr, nullptr, &tv), 1);
}

TEST_F(SocketSelect, ClosedDescriptorGives10038)
{
    /* the live socket first, so it cannot take the closed number */
    Sock live(win32::socket(AF_INET, SOCK_STREAM, 0));
    win32::SOCKET gone = win32::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(win32::closesocket(gone), 0);

    auto r = new_set();
    FD_SET(live.get(), r.get());
    FD_SET(gone, r.get());
    timeval tv = { 0, 0 };
    // One bad descriptor fails the whole call with 10038, even with a live socket beside it.
    // WSAPoll instead marks just the entry concerned.
    EXPECT_EQ(win32::select(0, r.get(), nullptr, nullptr, &tv),
              win32::SOCKET_ERROR);
    EXPECT_EQ(win32::WSAGetLastError(), 10038);

    FD_ZERO(r.get());
    // A negative number is an error here too, while WSAPoll skips it.
    FD_SET(-1, r.get());
    EXPECT_EQ(win32::select(0, r.get(), nullptr, nullptr, &tv),
              win32::SOCKET_ERROR);
    EXPECT_EQ(win32::WSAGetLastError(), 10038);
}

TEST_F(SocketSelect, TimeoutIsWaited)
{
    Sock c, s;
    socktest::connected_pair(&c, &s);
    auto r = new_set();
    FD_SET(s.get(), r.get());
    // 150000 microseconds are 150 ms. The bounds below allow 10 ms of slack early and plenty late,
    // yet would catch a mix-up of units.
    timeval tv = { 0, 150000 };

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(win32::select(0, r.get(), nullptr, nullptr, &tv), 0);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(ms, 140);
    EXPECT_LT(ms, 2000);
    // A timeout leaves the set empty, so a caller that only tests membership sees nothing ready.
    EXPECT_EQ(r->fd_count, 0u);
}

} /* namespace */
