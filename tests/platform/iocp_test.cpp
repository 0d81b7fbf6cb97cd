/*
 * Completion ports: the packet queue and its time-out, overlapped
 * receives and sends, AcceptEx and ConnectEx, and what closing a socket
 * drops.
 */
#include "socket_test_util.h"

#include <atomic>
#include <cerrno>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace {

using socktest::Sock;

using socktest::Port;

// All that one dequeue returned. When ok is false, ov tells the cases apart: null means that no
// packet came, non-null that a packet reports a failed operation.
struct Completion {
    win32::BOOL         ok;
    win32::DWORD        bytes;
    win32::ULONG_PTR    key;
    win32::LPOVERLAPPED ov;
    win32::DWORD        error;
};

Completion
dequeue(win32::HANDLE port, win32::DWORD ms)
{
    Completion c = { FALSE, 0, 0, nullptr, 0 };
    c.ok = win32::GetQueuedCompletionStatus(port, &c.bytes, &c.key, &c.ov, ms);
    // The last error is read only after a failure and is 0 otherwise, so a stale code cannot pass
    // for a result.
    c.error = c.ok ? 0 : win32::GetLastError();
    return c;
}

// Success is the same port handle coming back. A failed ASSERT here only leaves this helper; the
// test itself goes on.
void
associate(win32::HANDLE port, win32::SOCKET s, win32::ULONG_PTR key)
{
    ASSERT_EQ(win32::CreateIoCompletionPort(s, port, key, 0), port)
        << win32::GetLastError();
}

class Iocp : public socktest::SocketTest {};

TEST_F(Iocp, EmptyPortTimesOut)
{
    Port p;
    ASSERT_NE(p.h, 0);
    Completion c = dequeue(p, 50);
    EXPECT_FALSE(c.ok);
    // No record comes back with the failure: the wait ended, not an operation. The later tests use
    // this 258 as the sign of an empty port.
    EXPECT_EQ(c.ov, nullptr);
    EXPECT_EQ(c.error, 258u);
}

TEST_F(Iocp, ZeroWaitStillRunsOperationsThatCanFinish)
{
    Port p;
    Sock c, s;
    socktest::connected_pair(&c, &s);
    associate(p, s, 3);

    // A buffer of length zero asks for readiness only; no data is taken from the socket.
    win32::WSABUF b = { 0, nullptr };
    win32::DWORD n = 0, flags = 0;
    win32::OVERLAPPED ov = {};
    ASSERT_EQ(win32::WSARecv(s, &b, 1, &n, &flags, &ov, nullptr),
              win32::SOCKET_ERROR);
    ASSERT_EQ(win32::WSAGetLastError(), 997);
    // The peer has sent nothing yet, so even with the operation pending a zero wait must return at
    // once and empty.
    EXPECT_EQ(dequeue(p, 0).error, 258u);

    ASSERT_EQ(win32::send(c, "x", 1, 0), 1);
    // Makes sure the byte has arrived; otherwise the zero wait below would race with its delivery.
    ASSERT_TRUE(socktest::wait_for(s, win32::LINUX_POLLIN));

    /* nothing was queued when the call came: it looks at the socket */
    Completion r = dequeue(p, 0);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.ov, &ov);
    EXPECT_EQ(r.key, 3u);
    // The status sets "the socket is ready, read it now" apart from an ordinary completion, whose
    // Internal is 0.
    EXPECT_EQ(ov.Internal, win32::PORT_STATUS_READINESS);
}

TEST_F(Iocp, PostedPacketsComeOutInOrderAndWakeAWaiter)
{
    Port p;
    win32::OVERLAPPED ov[3] = {};

    std::thread t([&] {
        // Gives the main thread time to block in its first dequeue, so that the first post has to
        // wake it.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        for (int i = 0; i < 3; i++) {
            // Bytes, key and record all differ for each packet (10/100, 11/101, 12/102), so a
            // swapped or mixed packet shows up.
            win32::PostQueuedCompletionStatus(p, 10 + i, 100 + i, &ov[i]);
        }
    });
    for (int i = 0; i < 3; i++) {
        Completion c = dequeue(p, 5000);
        ASSERT_TRUE(c.ok) << c.error;
        EXPECT_EQ(c.bytes, 10u + i);
        EXPECT_EQ(c.key, 100u + i);
        EXPECT_EQ(c.ov, &ov[i]);
    }
    t.join();
    // Three posts must make exactly three packets.
    EXPECT_EQ(dequeue(p, 20).error, 258u);
}

TEST_F(Iocp, BadPortAndDoubleAssociation)
{
    win32::DWORD n;
    win32::ULONG_PTR k;
    // A bogus non-null value, so the null check below proves that the failing call clears the
    // pointer.
    win32::LPOVERLAPPED ov = (win32::LPOVERLAPPED) 1;
    Sock s(win32::socket(AF_INET, SOCK_STREAM, 0));
    // A socket is a valid descriptor but not a port, and both queue calls must refuse it.
    EXPECT_FALSE(win32::GetQueuedCompletionStatus(s, &n, &k, &ov, 0));
    EXPECT_EQ(ov, nullptr);
    EXPECT_EQ(win32::GetLastError(), 6u);
    EXPECT_FALSE(win32::PostQueuedCompletionStatus(s, 0, 0, nullptr));

    Port p;
    associate(p, s, 1);
    // A socket belongs to a port once and for all: even the same port and key are refused the
    // second time.
    EXPECT_EQ(win32::CreateIoCompletionPort(s, p, 1, 0), 0);
    EXPECT_EQ(win32::GetLastError(), 87u);
}

TEST_F(Iocp, ReceiveWithDataWaitingStillCompletesThroughThePort)
{
    Port p;
    Sock c, s;
    socktest::connected_pair(&c, &s);
    associate(p, s, 7);
    ASSERT_EQ(win32::send(c, "hello", 5, 0), 5);
    ASSERT_TRUE(socktest::wait_for(s, win32::LINUX_POLLIN));

    char buf[16];
    win32::WSABUF b = { sizeof(buf), buf };
    win32::DWORD n = 0, flags = 0;
    win32::OVERLAPPED ov = {};
    // The call returns 0 and has the data already, yet the packet is queued as well. A caller must
    // handle the result in one of the two places, not in both.
    ASSERT_EQ(win32::WSARecv(s, &b, 1, &n, &flags, &ov, nullptr), 0);
    EXPECT_EQ(n, 5u);

    Completion r = dequeue(p, 1000);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.bytes, 5u);
    EXPECT_EQ(r.key, 7u);
    EXPECT_EQ(r.ov, &ov);
    EXPECT_EQ(ov.Internal, 0u);
    EXPECT_EQ(std::string(buf, 5), "hello");
    // The immediate result and the packet are one completion, so nothing may follow.
    EXPECT_EQ(dequeue(p, 20).error, 258u);
}

TEST_F(Iocp, WaitingReceiveHoldsNoBuffer)
{
    Port p;
    Sock c, s;
    socktest::connected_pair(&c, &s);
    associate(p, s, 1);

    /* freed before data arrives: under ASan any later write into it is
     * reported */
    auto buf = std::make_unique<char[]>(64);
    win32::WSABUF b = { 64, buf.get() };
    win32::DWORD n = 0, flags = 0;
    win32::OVERLAPPED ov = {};
    ASSERT_EQ(win32::WSARecv(s, &b, 1, &n, &flags, &ov, nullptr),
              win32::SOCKET_ERROR);
    ASSERT_EQ(win32::WSAGetLastError(), 997);
    // The receive is still pending here. The layer must not have kept the buffer's address for the
    // time when data comes.
    buf.reset();

    EXPECT_EQ(dequeue(p, 30).error, 258u);
    ASSERT_EQ(win32::send(c, "late", 4, 0), 4);
    Completion r = dequeue(p, 2000);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.ov, &ov);
    // Four bytes are waiting, but none were copied: the packet only says that a new receive will
    // find something.
    EXPECT_EQ(r.bytes, 0u);
    EXPECT_EQ(ov.Internal, win32::PORT_STATUS_READINESS);

    /* the data is still there for the next receive */
    char again[8];
    win32::WSABUF b2 = { sizeof(again), again };
    win32::OVERLAPPED ov2 = {};
    // Posted with a fresh buffer, this receive finds the data and completes in the call.
    ASSERT_EQ(win32::WSARecv(s, &b2, 1, &n, &flags, &ov2, nullptr), 0);
    EXPECT_EQ(n, 4u);
    r = dequeue(p, 1000);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.ov, &ov2);
    EXPECT_EQ(ov2.Internal, 0u);
    EXPECT_EQ(std::string(again, 4), "late");
}

TEST_F(Iocp, EndOfStreamIsAZeroByteCompletionWithoutReadiness)
{
    Port p;
    Sock c, s;
    socktest::connected_pair(&c, &s);
    associate(p, s, 1);
    // Closing the peer makes s readable with no data behind it, which is the end of the stream.
    c.reset();
    ASSERT_TRUE(socktest::wait_for(s, win32::LINUX_POLLIN));

    char buf[8];
    win32::WSABUF b = { sizeof(buf), buf };
    // Starts at 99 so that the 0 checked below must have been written by the call.
    win32::DWORD n = 99, flags = 0;
    win32::OVERLAPPED ov = {};
    ASSERT_EQ(win32::WSARecv(s, &b, 1, &n, &flags, &ov, nullptr), 0);
    EXPECT_EQ(n, 0u);
    Completion r = dequeue(p, 1000);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.bytes, 0u);
    // Here zero bytes really mean the end. Only Internal separates this from the zero-byte
    // readiness packets of the other tests.
    EXPECT_EQ(ov.Internal, 0u);
}

TEST_F(Iocp, ZeroLengthOperationsWaitForReadiness)
{
    struct Case { bool send; bool data_first; };
    // Only the receive without data has to wait. The send needs no data first, as a new connection
    // has room to send.
    const Case cases[] = { { false, false }, { false, true }, { true, false } };

    for (const Case &k : cases) {
        SCOPED_TRACE(testing::Message() << "send " << k.send << " data "
                                        << k.data_first);
        Port p;
        Sock c, s;
        socktest::connected_pair(&c, &s);
        associate(p, s, 1);
        if (k.data_first) {
            ASSERT_EQ(win32::send(c, "x", 1, 0), 1);
            ASSERT_TRUE(socktest::wait_for(s, win32::LINUX_POLLIN));
        }
        win32::WSABUF b = { 0, nullptr };
        win32::DWORD n = 0, flags = 0;
        win32::OVERLAPPED ov = {};
        int rc = k.send ? win32::WSASend(s, &b, 1, &n, 0, &ov, nullptr)
                        : win32::WSARecv(s, &b, 1, &n, &flags, &ov, nullptr);
        bool at_once = k.send || k.data_first;
        if (at_once) {
            EXPECT_EQ(rc, 0);
        } else {
            ASSERT_EQ(rc, win32::SOCKET_ERROR);
            EXPECT_EQ(win32::WSAGetLastError(), 997);
            EXPECT_EQ(dequeue(p, 30).error, 258u);
            // This byte is what makes the pending receive complete.
            ASSERT_EQ(win32::send(c, "y", 1, 0), 1);
        }
        Completion r = dequeue(p, 2000);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.bytes, 0u);
        // Whether it completed at once or later, a zero-length operation reports readiness and no
        // bytes.
        EXPECT_EQ(ov.Internal, win32::PORT_STATUS_READINESS);
    }
}

/* Posts a zero-byte receive on s: 0 when it completed at once, else the
 * Winsock error. */
int
post_read_wait(win32::SOCKET s, win32::OVERLAPPED *ov)
{
    win32::WSABUF b = { 0, nullptr };
    win32::DWORD n = 0, flags = 0;
    *ov = {};
    // A result of 0 still leaves a packet in the port, so callers dequeue in both cases.
    return win32::WSARecv(s, &b, 1, &n, &flags, ov, nullptr) == 0
           ? 0 : win32::WSAGetLastError();
}

/*
 * The readiness the layer keeps between waits: data, or the peer's end
 * of sending, that came while no wait was posted completes the next wait
 * in the first dequeue; a wait after the data was read by the layer, or
 * by something reading the descriptor behind its back (as a TLS library
 * does), waits for new data.
 */
TEST_F(Iocp, ReadinessKeptBetweenWaits)
{
    enum change { DATA, SHUTDOWN, NONE };
    struct Case { const char *name; change what; bool bypass; };
    const Case cases[] = {
        { "data while no wait", DATA, false },
        { "end of sending while no wait", SHUTDOWN, false },
        { "drained by the layer", NONE, false },
        { "drained behind the layer", NONE, true },
    };

    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Port p;
        Sock c, s;
        socktest::connected_pair(&c, &s);
        associate(p, s, 1);

        /* a first wait registers the socket, and some data completes it */
        win32::OVERLAPPED ov;
        ASSERT_EQ(post_read_wait(s, &ov), 997);
        ASSERT_EQ(win32::send(c, "ab", 2, 0), 2);
        Completion r = dequeue(p, 2000);
        ASSERT_TRUE(r.ok) << r.error;
        ASSERT_EQ(r.ov, &ov);

        char buf[16];
        if (k.bypass) {
            // Reads the descriptor directly, so the layer does not see the two bytes leave.
            // Readiness it remembers from before is out of date after this.
            ASSERT_EQ(::read(s, buf, sizeof(buf)), 2);
        } else {
            ASSERT_EQ(win32::recv(s, buf, sizeof(buf), 0), 2);
        }

        if (k.what == DATA) {
            ASSERT_EQ(win32::send(c, "c", 1, 0), 1);
        } else if (k.what == SHUTDOWN) {
            ASSERT_EQ(win32::shutdown(c, win32::SD_SEND), 0);
        }
        if (k.what != NONE) {
            // The change must have reached s before the next wait is posted, or the cases would
            // depend on timing.
            ASSERT_TRUE(socktest::wait_for(s, win32::LINUX_POLLIN));
        }

        int rc = post_read_wait(s, &ov);
        if (k.what == NONE) {
            // Both bytes are gone, so a wait that completed here would be reporting old readiness.
            ASSERT_EQ(rc, 997);
            EXPECT_EQ(dequeue(p, 50).error, 258u);
            ASSERT_EQ(win32::send(c, "d", 1, 0), 1);
            r = dequeue(p, 2000);
        } else {
            /* at once, or in the very first dequeue without a wait */
            EXPECT_TRUE(rc == 0 || rc == 997) << rc;
            // The zero time-out is the point: the kept readiness must be enough, without a further
            // event from the socket.
            r = dequeue(p, 0);
        }
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.ov, &ov);
        EXPECT_EQ(ov.Internal, win32::PORT_STATUS_READINESS);
        int n = win32::recv(s, buf, sizeof(buf), 0);
        // After the shutdown recv gives 0, the end of the stream; the other cases read the single
        // byte "c" or "d".
        EXPECT_EQ(n, k.what == SHUTDOWN ? 0 : 1);

        /* the end of the stream stays: every later wait completes */
        if (k.what == SHUTDOWN) {
            // Reading the 0 does not use the end up, so this wait completes in the call itself.
            ASSERT_EQ(post_read_wait(s, &ov), 0);
            EXPECT_TRUE(dequeue(p, 0).ok);
        }
    }
}

/* A socket closed with a wait pending leaves no packet, also when its
 * number is taken by a new socket of the same port at once. */
TEST_F(Iocp, ClosedSocketsNumberReusedSeesOnlyItsOwnEvents)
{
    Port p;
    Sock c1, s1, c2, s2;
    socktest::connected_pair(&c1, &s1);
    socktest::connected_pair(&c2, &s2);
    associate(p, s1, 1);
    win32::OVERLAPPED ov1, ov2;
    ASSERT_EQ(post_read_wait(s1, &ov1), 997);
    // Saved before the reset, because the descriptor number is needed again below.
    win32::SOCKET number = s1.get();
    s1.reset();
    // Arrives for the connection whose socket was just closed; it must not surface as an event of
    // the new socket.
    ASSERT_EQ(win32::send(c1, "x", 1, 0), 1);

    /* the second connection under the first one's number */
    Sock again(::fcntl(s2, F_DUPFD_CLOEXEC, number));
    // F_DUPFD_CLOEXEC gives the lowest free descriptor from number upward. The test means
    // something only if that is the number just freed.
    ASSERT_EQ(again.get(), number);
    associate(p, again, 2);
    ASSERT_EQ(post_read_wait(again, &ov2), 997);
    // Nothing was sent on the second connection yet, so a packet here could come only from the
    // closed socket.
    EXPECT_EQ(dequeue(p, 50).error, 258u);
    ASSERT_EQ(win32::send(c2, "y", 1, 0), 1);
    Completion r = dequeue(p, 2000);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.ov, &ov2);
    // Key 2 and ov2 belong to the new association; key 1 or ov1 would be left over from the old
    // one.
    EXPECT_EQ(r.key, 2u);
    EXPECT_EQ(dequeue(p, 30).error, 258u);
}

TEST_F(Iocp, LargeSendToSlowReaderCompletesOnceInFull)
{
    Port p;
    Sock c, s;
    socktest::connected_pair(&c, &s);
    associate(p, s, 3);

    // 8 MiB is far more than is accepted at once while nobody reads, so the send must stay
    // pending.
    const size_t size = 8 * 1024 * 1024;
    std::vector<char> data(size);
    for (size_t i = 0; i < size; i++) {
        // i * 7 alone repeats every 256 bytes; i / 4096 shifts the pattern in each block. Byte 0
        // is 0 and byte 4096 is 1, so a block that is lost or sent twice next to its neighbours
        // changes the data.
        data[i] = (char) (i * 7 + i / 4096);
    }
    // Two halves, so the send has to go on from the end of one buffer to the start of the next, at
    // offset 4194304.
    win32::WSABUF b[2] = { { (win32::ULONG) (size / 2), data.data() },
                           { (win32::ULONG) (size / 2),
                             data.data() + size / 2 } };
    win32::DWORD n = 0;
    win32::OVERLAPPED ov = {};
    ASSERT_EQ(win32::WSASend(s, b, 2, &n, 0, &ov, nullptr),
              win32::SOCKET_ERROR);
    ASSERT_EQ(win32::WSAGetLastError(), 997);

    std::vector<char> got;
    // The peer reads on its own thread, because the main thread is in dequeue until the whole send
    // is done.
    std::thread reader([&] {
        char chunk[65536];
        while (got.size() < size) {
            int r = win32::recv(c, chunk, sizeof(chunk), 0);
            if (r <= 0) {
                break;
            }
            got.insert(got.end(), chunk, chunk + r);
            // Pauses after each chunk of the first 1 MiB, so that the send goes forward in many
            // small steps.
            if (got.size() < size / 8) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    });
    Completion r = dequeue(p, 30000);
    // got belongs to the reader until it ends, so the join must come before the comparison.
    reader.join();
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.bytes, size);
    EXPECT_EQ(r.ov, &ov);
    EXPECT_TRUE(got == data);
    // The steps in between must not have queued packets of their own.
    EXPECT_EQ(dequeue(p, 50).error, 258u);
}

TEST_F(Iocp, SendToResetPeerCompletesWithTheError)
{
    Port p;
    Sock c, s;
    socktest::connected_pair(&c, &s);
    associate(p, s, 1);
    // Linger on with a time of 0 makes closing the socket send a reset instead of an orderly end.
    win32::LINGER lg = { 1, 0 };
    ASSERT_EQ(win32::setsockopt(c, SOL_SOCKET, SO_LINGER, (const char *) &lg,
                                sizeof(lg)), 0);
    std::vector<char> data(8 * 1024 * 1024, 'a');
    win32::WSABUF b = { (win32::ULONG) data.size(), data.data() };
    win32::DWORD n = 0;
    win32::OVERLAPPED ov = {};
    ASSERT_EQ(win32::WSASend(s, &b, 1, &n, 0, &ov, nullptr),
              win32::SOCKET_ERROR);
    ASSERT_EQ(win32::WSAGetLastError(), 997);
    // Closed only now, with the send pending, so the error must arrive through the port and not
    // from the call.
    c.reset();
    Completion r = dequeue(p, 5000);
    EXPECT_FALSE(r.ok);
    // The wait itself worked: the record is set and identifies the operation that failed.
    EXPECT_EQ(r.ov, &ov);
    EXPECT_EQ(r.error, 10054u);
    EXPECT_EQ(ov.Internal, 10054u);
}

TEST_F(Iocp, ClosedSocketNeverYieldsAPacket)
{
    /* pending receive, pending send, and a completion already queued */
    for (int k = 0; k < 3; k++) {
        SCOPED_TRACE(k);
        Port p;
        Sock c, s;
        socktest::connected_pair(&c, &s);
        associate(p, s, 1);
        char buf[8];
        win32::WSABUF b = { sizeof(buf), buf };
        win32::DWORD n = 0, flags = 0;
        win32::OVERLAPPED ov = {};
        // Lives outside the branch, so the data of the pending send stays valid until the end of
        // the round.
        std::vector<char> big(8 * 1024 * 1024);
        if (k == 0) {
            ASSERT_EQ(win32::WSARecv(s, &b, 1, &n, &flags, &ov, nullptr),
                      win32::SOCKET_ERROR);
        } else if (k == 1) {
            win32::WSABUF bb = { (win32::ULONG) big.size(), big.data() };
            ASSERT_EQ(win32::WSASend(s, &bb, 1, &n, 0, &ov, nullptr),
                      win32::SOCKET_ERROR);
        } else {
            ASSERT_EQ(win32::send(c, "z", 1, 0), 1);
            ASSERT_TRUE(socktest::wait_for(s, win32::LINUX_POLLIN));
            // Completes in the call, so its packet is in the queue before the socket is closed.
            ASSERT_EQ(win32::WSARecv(s, &b, 1, &n, &flags, &ov, nullptr), 0);
        }
        s.reset();
        // Sends to the closed end and then drains what it had sent, so that an operation which
        // outlived the close would have a reason to complete.
        ASSERT_EQ(win32::send(c, "more", 4, 0), 4);
        char sink[65536];
        while (win32::recv(c, sink, sizeof(sink), MSG_DONTWAIT) > 0) {
        }
        EXPECT_EQ(dequeue(p, 100).error, 258u);
    }
}

TEST_F(Iocp, OperationsOnSocketWithoutPortAreNotSupported)
{
    Port p;
    Sock l(socktest::bound_socket(true));
    Sock a(win32::socket(AF_INET, SOCK_STREAM, 0));
    char buf[64];
    win32::DWORD n;
    win32::OVERLAPPED ov = {};
    // Without a port there is no place to deliver the completion, so the call is refused and not
    // left pending.
    EXPECT_FALSE(win32::AcceptEx(l, a, buf, 0, 32, 32, &n, &ov));
    EXPECT_EQ(win32::WSAGetLastError(), 10045);
    associate(p, l, 0);
    // The socket now has its port, so the refusal has another cause: 8 bytes cannot hold even the
    // 16 of a sockaddr_in.
    EXPECT_FALSE(win32::AcceptEx(l, a, buf, 0, 8, 32, &n, &ov));
    EXPECT_EQ(win32::WSAGetLastError(), 10022);
}

/* The address after AcceptEx data, as GetAcceptExSockaddrs gives it. */
sockaddr_in
accept_addr(char *buf, win32::DWORD data_len, bool remote)
{
    sockaddr *local = nullptr, *peer = nullptr;
    int llen = 0, plen = 0;
    // The data length and the two 32-byte areas must be the ones given to AcceptEx, since the
    // addresses are found by these lengths.
    win32::GetAcceptExSockaddrs(buf, data_len, 32, 32, &local, &llen, &peer,
                                &plen);
    sockaddr_in a = {};
    sockaddr *which = remote ? peer : local;
    int len = remote ? plen : llen;
    EXPECT_EQ(len, (int) sizeof(sockaddr_in));
    // Copies only an address of the expected kind; otherwise the caller gets zeros in addition to
    // the failure recorded above.
    if (which != nullptr && len == (int) sizeof(sockaddr_in)) {
        memcpy(&a, which, sizeof(a));
    }
    return a;
}

TEST_F(Iocp, AcceptExCompletesEachConnectionWithItsAddresses)
{
    const int N = 5;
    Port p;
    Sock l(socktest::bound_socket(true));
    associate(p, l, 0);

    Sock prepared[N], clients[N];
    // 64 bytes for data, then 2 * 32 for the local and the remote address.
    char bufs[N][64 + 64];
    win32::OVERLAPPED ov[N] = {};
    for (int i = 0; i < N; i++) {
        prepared[i].reset(win32::socket(AF_INET, SOCK_STREAM, 0));
        win32::DWORD n = 0;
        ASSERT_FALSE(win32::AcceptEx(l, prepared[i], bufs[i], 64, 32, 32, &n,
                                     &ov[i]));
        ASSERT_EQ(win32::WSAGetLastError(), 997);
    }
    // Posting accepts must not produce packets before a client connects.
    EXPECT_EQ(dequeue(p, 30).error, 258u);

    sockaddr_in la = socktest::loopback4(socktest::port_of(l));
    std::vector<uint16_t> client_ports;
    for (int i = 0; i < N; i++) {
        clients[i].reset(win32::socket(AF_INET, SOCK_STREAM, 0));
        ASSERT_EQ(win32::connect(clients[i], (sockaddr *) &la, sizeof(la)),
                  0);
        // Each client has a port of its own, which later identifies its connection.
        client_ports.push_back(socktest::port_of(clients[i]));
    }

    /* silent clients: every accept completes without data */
    std::vector<uint16_t> seen;
    for (int i = 0; i < N; i++) {
        Completion r = dequeue(p, 2000);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.bytes, 0u);
        EXPECT_EQ(r.key, 0u);
        // The record's place in the array gives the accept it belongs to: a packet with &ov[3]
        // means prepared[3] and bufs[3]. Nothing is assumed about the order.
        int j = (int) (r.ov - ov);
        ASSERT_TRUE(j >= 0 && j < N);
        sockaddr_in peer = accept_addr(bufs[j], 64, true);
        sockaddr_in local = accept_addr(bufs[j], 64, false);
        EXPECT_EQ(local.sin_port, la.sin_port);
        EXPECT_EQ(local.sin_addr.s_addr, la.sin_addr.s_addr);
        seen.push_back(ntohs(peer.sin_port));

        /* the prepared socket is now that connection */
        sockaddr_in pn;
        int pl = sizeof(pn);
        ASSERT_EQ(win32::getpeername(prepared[j], (sockaddr *) &pn, &pl), 0);
        EXPECT_EQ(pn.sin_port, peer.sin_port);
    }
    std::sort(seen.begin(), seen.end());
    std::sort(client_ports.begin(), client_ports.end());
    // Equal after sorting, so each client was accepted exactly once, in whatever order.
    EXPECT_EQ(seen, client_ports);
    EXPECT_EQ(dequeue(p, 30).error, 258u);
}

/* A listener on the wildcard address: each connection's local address
 * is the one the client reached, not the listener's 0.0.0.0. */
TEST_F(Iocp, AcceptExOnAWildcardListenerGivesTheReachedAddress)
{
    Port p;
    Sock l(win32::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in any = socktest::loopback4(0);
    // Only the address is widened; the port stays 0, so the system picks one.
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(win32::bind(l, (sockaddr *) &any, sizeof(any)), 0);
    ASSERT_EQ(win32::listen(l, 16), 0);
    associate(p, l, 0);

    for (int i = 0; i < 2; i++) {
        Sock a(win32::socket(AF_INET, SOCK_STREAM, 0));
        associate(p, a, 1);
        char buf[64 + 2 * 32];
        win32::DWORD n = 0;
        win32::OVERLAPPED ov = {};
        // Posted before the client connects, so the local address has to be learned when the
        // connection comes.
        ASSERT_FALSE(win32::AcceptEx(l, a, buf, 0, 32, 32, &n, &ov));
        Sock c(win32::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in to = socktest::loopback4(socktest::port_of(l));
        ASSERT_EQ(win32::connect(c, (sockaddr *) &to, sizeof(to)), 0);
        Completion r = dequeue(p, 2000);
        ASSERT_TRUE(r.ok) << r.error;
        sockaddr_in local = accept_addr(buf, 0, false);
        // The client connected to the loopback address, so that is the local address of the
        // connection, with the listener's port.
        EXPECT_EQ(local.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
        EXPECT_EQ(local.sin_port, to.sin_port);
    }
}

TEST_F(Iocp, AcceptExTakesOnlyDataAlreadyThere)
{
    Port p;
    Sock l(socktest::bound_socket(true));
    associate(p, l, 0);
    sockaddr_in la = socktest::loopback4(socktest::port_of(l));
    Sock c(win32::socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(win32::connect(c, (sockaddr *) &la, sizeof(la)), 0);
    ASSERT_EQ(win32::send(c, "GET / HTTP/1.0\r\n\r\n", 18, 0), 18);
    // The request should be in the socket before the accept is posted, so that the call can finish
    // at once and return TRUE.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

    Sock a(win32::socket(AF_INET, SOCK_STREAM, 0));
    char buf[8 + 64];
    win32::DWORD n = 0;
    win32::OVERLAPPED ov = {};
    // Only 8 bytes are offered for data, so 8 of the 18 are taken and the address areas begin
    // after them.
    ASSERT_TRUE(win32::AcceptEx(l, a, buf, 8, 32, 32, &n, &ov))
        << win32::WSAGetLastError();
    EXPECT_EQ(n, 8u);
    // As with a receive, the immediate success still puts a packet in the port.
    Completion r = dequeue(p, 1000);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.bytes, 8u);
    EXPECT_EQ(std::string(buf, 8), "GET / HT");
    // The data length passed here is 8, the same as in the AcceptEx call above.
    EXPECT_EQ(accept_addr(buf, 8, true).sin_port,
              htons(socktest::port_of(c)));
    char rest[32];
    // 18 sent less the 8 taken by the accept; the rest stays in the socket for ordinary reads.
    EXPECT_EQ(win32::recv(a, rest, sizeof(rest), 0), 10);
}

TEST_F(Iocp, ClosingThePreparedOrListeningSocketDropsTheAccept)
{
    for (bool close_listener : { false, true }) {
        SCOPED_TRACE(close_listener);
        Port p;
        Sock l(socktest::bound_socket(true));
        associate(p, l, 0);
        // Taken while the listener is certainly open, as one of the rounds closes it.
        sockaddr_in la = socktest::loopback4(socktest::port_of(l));
        Sock a(win32::socket(AF_INET, SOCK_STREAM, 0));
        char buf[64];
        win32::DWORD n;
        win32::OVERLAPPED ov = {};
        ASSERT_FALSE(win32::AcceptEx(l, a, buf, 0, 32, 32, &n, &ov));
        ASSERT_EQ(win32::WSAGetLastError(), 997);
        (close_listener ? l : a).reset();
        // With only the prepared socket gone, the listener still receives connections, and this
        // one must not complete the dropped accept. In the other round there is no listener left
        // to connect to.
        if (!close_listener) {
            Sock c(win32::socket(AF_INET, SOCK_STREAM, 0));
            ASSERT_EQ(win32::connect(c, (sockaddr *) &la, sizeof(la)), 0);
        }
        EXPECT_EQ(dequeue(p, 100).error, 258u);
    }
}

/*
 * Connections queued for several posted AcceptEx are taken one for each
 * dequeue: after the first completion the others are still pending, so
 * cancelling them leaves their connections queued, and new AcceptEx take
 * those.  A cancelled accept completes with 995; one that took its
 * connection already cannot be cancelled and completes as it is.
 */
TEST_F(Iocp, AcceptsTakeOneConnectionEachDequeueAndCancelLeavesTheRest)
{
    const int N = 3;
    Port p;
    Sock l(socktest::bound_socket(true));
    associate(p, l, 0);
    sockaddr_in la = socktest::loopback4(socktest::port_of(l));

    Sock prepared[N], clients[N];
    char bufs[N][64];
    win32::OVERLAPPED ov[N] = {};
    for (int i = 0; i < N; i++) {
        prepared[i].reset(win32::socket(AF_INET, SOCK_STREAM, 0));
        win32::DWORD n = 0;
        ASSERT_FALSE(win32::AcceptEx(l, prepared[i], bufs[i], 0, 32, 32, &n,
                                     &ov[i]));
        ASSERT_EQ(win32::WSAGetLastError(), 997);
    }
    // All three connections are queued before the first dequeue, so the layer could take them all
    // at once if it wanted to.
    for (int i = 0; i < N; i++) {
        clients[i].reset(win32::socket(AF_INET, SOCK_STREAM, 0));
        ASSERT_EQ(win32::connect(clients[i], (sockaddr *) &la, sizeof(la)),
                  0);
    }

    Completion first = dequeue(p, 2000);
    ASSERT_TRUE(first.ok) << first.error;
    int taken = (int) (first.ov - ov);
    ASSERT_TRUE(taken >= 0 && taken < N);

    /* the one that completed is not pending any more */
    EXPECT_FALSE(win32::CancelIoEx(l, first.ov));
    EXPECT_EQ(win32::GetLastError(), 1168u);
    // A null record cancels whatever is still pending on the listener, here two accepts.
    ASSERT_TRUE(win32::CancelIoEx(l, nullptr));
    for (int i = 0; i < N - 1; i++) {
        // A cancelled operation is not dropped silently: each one still delivers its packet, so
        // the owner of the record learns that it is free again.
        Completion r = dequeue(p, 1000);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, 995u);
        EXPECT_NE(r.ov, first.ov);
    }
    EXPECT_EQ(dequeue(p, 30).error, 258u);
    EXPECT_FALSE(win32::CancelIoEx(l, nullptr));

    /* the cancelled ones took nothing: the prepared sockets are reused,
     * and the two connections still queued are accepted */
    int again = 0;
    for (int i = 0; i < N; i++) {
        // This prepared socket carries the first connection already and cannot be used for another
        // accept.
        if (i == taken) {
            continue;
        }
        sockaddr_in pn;
        int pl = sizeof(pn);
        // No peer yet: the cancelled accept has left the prepared socket unconnected.
        EXPECT_EQ(win32::getpeername(prepared[i], (sockaddr *) &pn, &pl),
                  win32::SOCKET_ERROR);
        win32::DWORD n = 0;
        // The result is not checked, because the call may finish at once or stay pending; the
        // packet comes through the port in both cases.
        win32::AcceptEx(l, prepared[i], bufs[i], 0, 32, 32, &n, &ov[i]);
        Completion r = dequeue(p, 2000);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.ov, &ov[i]);
        EXPECT_EQ(win32::getpeername(prepared[i], (sockaddr *) &pn, &pl), 0);
        again++;
    }
    EXPECT_EQ(again, N - 1);
}

/* A receive waiting for data is cancelled by its record; the socket stays
 * usable and a later receive reads what arrives. */
TEST_F(Iocp, CancelledReceiveCompletesWithAbortedAndTheSocketGoesOn)
{
    Port p;
    Sock a, b;
    socktest::connected_pair(&b, &a);
    associate(p, a, 7);

    char buf[16];
    win32::WSABUF wb = { sizeof(buf), buf };
    win32::DWORD n = 0, flags = 0;
    win32::OVERLAPPED ov = {}, other = {};
    ASSERT_EQ(win32::WSARecv(a, &wb, 1, &n, &flags, &ov, nullptr),
              win32::SOCKET_ERROR);
    ASSERT_EQ(win32::WSAGetLastError(), 997);
    // This record was never used for an operation. The call must fail and leave the real receive
    // pending, which the next cancel relies on.
    EXPECT_FALSE(win32::CancelIoEx(a, &other));
    EXPECT_EQ(win32::GetLastError(), 1168u);
    ASSERT_TRUE(win32::CancelIoEx(a, &ov));
    Completion r = dequeue(p, 1000);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.ov, &ov);
    // An aborted operation still carries the key of its socket.
    EXPECT_EQ(r.key, 7u);
    EXPECT_EQ(r.error, 995u);

    ASSERT_EQ(win32::send(b, "ab", 2, 0), 2);
    // flags is read as well as written by WSARecv, so it is set again before each use. The record
    // itself may be reused because its packet has been taken out.
    flags = 0;
    ASSERT_EQ(win32::WSARecv(a, &wb, 1, &n, &flags, &ov, nullptr), 0);
    r = dequeue(p, 1000);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.bytes, 2u);
}

/* The epoll mask the port holds for fd, or -1 when it holds none. */
long
port_entry(win32::HANDLE port, win32::SOCKET fd)
{
    // The port handle is itself an epoll descriptor, and the kernel lists what it watches in its
    // fdinfo.
    std::ifstream in("/proc/self/fdinfo/" + std::to_string(port));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string tag, ev;
        int n;
        unsigned long mask;
        // A line such as "tfd: 5 events: 80000019 ..." gives n = 5 and the mask 0x80000019. The
        // number is decimal and the mask hexadecimal, so std::hex comes only between them. Lines
        // of another form fail to parse and are passed over.
        if (ls >> tag >> n >> ev >> std::hex >> mask && tag == "tfd:"
            && n == (int) fd) {
            return (long) mask;
        }
    }
    return -1;
}

/* A listener is in the port's epoll, edge-triggered and not exclusive
 * (every worker sharing it learns of a burst), only while an accept is
 * pending; a connection's entry is made by its first wait and stays. */
TEST_F(Iocp, EntriesOfListenersAndConnections)
{
    Port p;
    Sock l(socktest::bound_socket(true));
    associate(p, l, 0);
    Sock a(win32::socket(AF_INET, SOCK_STREAM, 0));
    char buf[64];
    win32::DWORD n;
    win32::OVERLAPPED ov = {};
    // Association alone must not put the listener in the epoll set.
    EXPECT_EQ(port_entry(p, l), -1);
    ASSERT_FALSE(win32::AcceptEx(l, a, buf, 0, 32, 32, &n, &ov));
    ASSERT_EQ(win32::WSAGetLastError(), 997);
    long mask = port_entry(p, l);
    // Three bits are selected and two expected, so EPOLLEXCLUSIVE must be off; other bits are left
    // open.
    EXPECT_EQ(mask & (EPOLLIN | EPOLLET | EPOLLEXCLUSIVE),
              (long) (EPOLLIN | EPOLLET)) << std::hex << mask;
    // Closing the prepared socket drops the only pending accept, and the listener's entry has to
    // go with it.
    a.reset();
    EXPECT_EQ(port_entry(p, l), -1);

    Sock c, s;
    socktest::connected_pair(&c, &s);
    associate(p, s, 1);
    EXPECT_EQ(port_entry(p, s), -1);
    ASSERT_EQ(post_read_wait(s, &ov), 997);
    ASSERT_EQ(win32::send(c, "x", 1, 0), 1);
    ASSERT_TRUE(dequeue(p, 2000).ok);
    // The wait has completed and none is pending, yet the entry must still be there, unlike the
    // listener's.
    mask = port_entry(p, s);
    // Only a receive was posted, but the entry covers both directions and the peer's end of
    // sending.
    EXPECT_EQ(mask & (EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET),
              (long) (EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET))
        << std::hex << mask;
}

TEST_F(Iocp, OutOfDescriptorsCompletesTheAcceptOnceWithoutSpinning)
{
    Port p;
    Sock l(socktest::bound_socket(true));
    associate(p, l, 0);
    Sock a(win32::socket(AF_INET, SOCK_STREAM, 0));
    Sock c(win32::socket(AF_INET, SOCK_STREAM, 0));
    char buf[64];
    win32::DWORD n;
    win32::OVERLAPPED ov = {};
    ASSERT_FALSE(win32::AcceptEx(l, a, buf, 0, 32, 32, &n, &ov));
    ASSERT_EQ(win32::WSAGetLastError(), 997);

    // Uses up the descriptors, so the accept cannot get one for its connection. The sockets a and
    // c had to be created before this.
    socktest::DescriptorsExhausted full;
    ASSERT_TRUE(full.ok());

    sockaddr_in la = socktest::loopback4(socktest::port_of(l));
    int rc = win32::connect(c, (sockaddr *) &la, sizeof(la));
    int completions = 0, errors = 0;
    Completion r = dequeue(p, 2000);
    // Goes on until a dequeue times out, at most 20 times. An error reported again and again would
    // raise the count above 1 instead of hanging the test.
    for (int i = 0; i < 20 && r.error != 258; i++) {
        completions++;
        // Counts only a failure that names this accept's record and carries the expected code.
        errors += !r.ok && r.ov == &ov && r.error == 10024;
        r = dequeue(p, 200);
    }
    // Descriptors are given back before the results are checked; until then they wait in local
    // variables.
    ASSERT_TRUE(full.restore());
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(errors, 1);
}

TEST_F(Iocp, ConnectExCompletesEachConnectAndReportsRefusal)
{
    const int N = 4;
    Port p;
    Sock l(socktest::bound_socket(true));
    sockaddr_in la = socktest::loopback4(socktest::port_of(l));
    Sock s[N];
    win32::OVERLAPPED ov[N] = {};
    int pending = 0;
    for (int i = 0; i < N; i++) {
        s[i].reset(win32::socket(AF_INET, SOCK_STREAM, 0));
        associate(p, s[i], 2);
        win32::DWORD sent = 0;
        // Only the first connect carries data, sent along with the connection.
        const char *hi = i == 0 ? "hi" : nullptr;
        // A connect may finish in the call or stay pending. Both lead to a packet, so the loop
        // below expects N of them.
        if (!win32::ConnectEx(s[i], (sockaddr *) &la, sizeof(la), (void *) hi,
                              hi ? 2 : 0, &sent, &ov[i])) {
            ASSERT_EQ(win32::WSAGetLastError(), 997);
            pending++;
        }
    }
    for (int i = 0; i < N; i++) {
        Completion r = dequeue(p, 2000);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.key, 2u);
        int j = (int) (r.ov - ov);
        ASSERT_TRUE(j >= 0 && j < N);
        // The byte count is that of the data sent with the connect: 2 for the first, 0 for the
        // others.
        EXPECT_EQ(r.bytes, j == 0 ? 2u : 0u);
        sockaddr_in pn;
        int pl = sizeof(pn);
        ASSERT_EQ(win32::getpeername(s[j], (sockaddr *) &pn, &pl), 0);
        EXPECT_EQ(pn.sin_port, la.sin_port);
    }
    // The oldest connection in the queue is that of s[0], the one that sent "hi".
    Sock first(win32::accept(l, nullptr, nullptr));
    char two[2];
    EXPECT_EQ(win32::recv(first, two, 2, 0), 2);

    /* a refused connect: the port of a closed listener */
    uint16_t dead;
    {
        // The listener is closed at the end of this block, which leaves a port number where
        // nothing listens.
        Sock gone(socktest::bound_socket(true));
        dead = socktest::port_of(gone);
    }
    sockaddr_in da = socktest::loopback4(dead);
    Sock r(win32::socket(AF_INET, SOCK_STREAM, 0));
    associate(p, r, 2);
    win32::OVERLAPPED rov = {};
    win32::DWORD sent;
    if (!win32::ConnectEx(r, (sockaddr *) &da, sizeof(da), nullptr, 0, &sent,
                          &rov)) {
        int e = win32::WSAGetLastError();
        // The refusal may come from the call itself. No packet is expected then, and the test ends
        // here.
        if (e != 997) {
            EXPECT_EQ(e, 10061);
            return;
        }
    }
    Completion c = dequeue(p, 2000);
    EXPECT_FALSE(c.ok);
    // Otherwise the connect was pending and its packet must report the same refusal.
    EXPECT_EQ(c.ov, &rov);
    EXPECT_EQ(c.error, 10061u);
}

TEST_F(Iocp, ClosingThePortDropsItsOperations)
{
    Sock c, s;
    socktest::connected_pair(&c, &s);
    // Passing 0 as the port creates a new one and associates the socket in the same call.
    win32::HANDLE p = win32::CreateIoCompletionPort(s, 0, 5, 0);
    ASSERT_NE(p, 0);
    char buf[8];
    win32::WSABUF b = { sizeof(buf), buf };
    win32::DWORD n, flags = 0;
    win32::OVERLAPPED ov = {};
    ASSERT_EQ(win32::WSARecv(s, &b, 1, &n, &flags, &ov, nullptr),
              win32::SOCKET_ERROR);
    // Closes the port while the receive is pending; the socket stays open.
    ASSERT_TRUE(win32::CloseHandle(p));
    // The socket counts as having no port again, so this receive gets the same error as one on a
    // socket that was never associated.
    EXPECT_EQ(win32::WSARecv(s, &b, 1, &n, &flags, &ov, nullptr),
              win32::SOCKET_ERROR);
    EXPECT_EQ(win32::WSAGetLastError(), 10045);
}

} /* namespace */
