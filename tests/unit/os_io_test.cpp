/*
 * The plain I/O table over loopback sockets: receives and their event
 * bookkeeping, chain receives, sends, chain sends in batches and within
 * limits, datagrams, and the socket helpers.
 */
#include "conn_test_util.h"

using namespace conntest;

namespace {

// Same handling of vln_max_wsabufs as in the send tests: a large value for the test, the previous
// one restored after it.
class OsIo : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_wsabufs_ = vln_max_wsabufs;
        vln_max_wsabufs = 1024 * 1024;
    }

    void TearDown() override { vln_max_wsabufs = saved_wsabufs_; }

    vln_uint_t  saved_wsabufs_;
};


TEST_F(OsIo, TableHoldsThePlainFunctions)
{
    // Compares function addresses, so an entry that points to a different implementation is caught
    // even if it would behave alike.
    EXPECT_EQ(vln_os_io.recv, &vln_wsarecv);
    EXPECT_EQ(vln_os_io.recv_chain, &vln_wsarecv_chain);
    EXPECT_EQ(vln_os_io.udp_recv, &vln_udp_wsarecv);
    EXPECT_EQ(vln_os_io.send, &vln_wsasend);
    EXPECT_EQ(vln_os_io.udp_send, &vln_udp_wsasend);
    EXPECT_EQ(vln_os_io.udp_send_chain, &vln_udp_wsasend_chain);
    EXPECT_EQ(vln_os_io.send_chain, &vln_wsasend_chain);
    EXPECT_EQ(vln_os_io.flags, 0u);
}


/* ---- single-buffer receive ------------------------------------------ */

struct RecvCase {
    const char  *name;
    int          sent;         /* bytes waiting */
    // -1 stands for a count that is not known; zero or more is what the event believed to be
    // waiting.
    int32_t      available;    /* the event's count before */
    size_t       size;         /* buffer */
    ssize_t      n;
    int32_t      available_after;
    unsigned     ready_after;
};

class RecvCount : public OsIo,
                  public ::testing::WithParamInterface<RecvCase> {};

TEST_P(RecvCount, KeepsTheAvailableCount)
{
    const RecvCase &t = GetParam();
    Log   log(VLN_LOG_DEBUG | VLN_LOG_DEBUG_EVENT);
    Sock  client, server;

    tcp_pair(&client, &server);
    send_all(client, std::string(t.sent, 'x'));
    // The full amount must be queued before the receive, otherwise a partial arrival would look
    // like a short read and change both n and ready.
    ASSERT_TRUE(wait_readable(server, t.sent));

    Conn  conn(server, log.get());
    conn.rev.available = t.available;

    std::vector<u_char> buf(t.size);
    EXPECT_EQ(vln_wsarecv(&conn.c, buf.data(), t.size), t.n);
    EXPECT_EQ(conn.rev.available, t.available_after);
    EXPECT_EQ(conn.rev.ready, t.ready_after);
    EXPECT_EQ(conn.rev.eof, 0u);
    EXPECT_EQ(log.count("WSARecv: avail:"), 1u) << log.text();
}

// The outcome depends on two things, whether the buffer was filled and whether the count was
// known. In full_more_waiting the count is unknown, so the socket is asked and reports 150 - 100 =
// 50. In known_count_down 300 - 100 leaves 200. In short_read 200 - 60 leaves 140, but ready is
// cleared because 60 bytes did not fill a buffer of 100.
INSTANTIATE_TEST_SUITE_P(Cases, RecvCount, ::testing::Values(
    /* a full buffer asks the socket what else is there */
    RecvCase{ "full_more_waiting", 150, -1, 100, 100, 50, 1 },
    RecvCase{ "full_nothing_more", 100, -1, 100, 100, 0, 1 },
    /* a known count goes down; below zero it stops at 0, not ready */
    RecvCase{ "known_count_down", 100, 300, 100, 100, 200, 1 },
    RecvCase{ "known_zero_clears", 100, 0, 100, 100, 0, 0 },
    RecvCase{ "short_read", 60, 200, 100, 60, 140, 0 }),
    [](const auto &info) { return std::string(info.param.name); });


TEST_F(OsIo, RecvAfterExactFillWithZeroAvailableClearsReady)
{
    Log   log;
    Sock  client, server;
    u_char buf[100];

    tcp_pair(&client, &server);
    send_all(client, std::string(100, 'a'));
    ASSERT_TRUE(wait_readable(server, 100));

    Conn  conn(server, log.get());

    // These must hold before the second receive means anything: the buffer was filled exactly, the
    // socket reported nothing more, and ready is still set.
    ASSERT_EQ(vln_wsarecv(&conn.c, buf, sizeof(buf)), 100);
    ASSERT_EQ(conn.rev.available, 0);
    ASSERT_EQ(conn.rev.ready, 1u);

    // A count of 0 did not clear ready, so it takes one more receive to find the socket empty.
    // That is the normal VLN_AGAIN result and no error.
    EXPECT_EQ(vln_wsarecv(&conn.c, buf, sizeof(buf)), VLN_AGAIN);
    EXPECT_EQ(conn.rev.ready, 0u);
    EXPECT_EQ(conn.rev.error, 0u);
}


TEST_F(OsIo, RecvOfNothingWaitingIsAgain)
{
    Log   log(VLN_LOG_DEBUG | VLN_LOG_DEBUG_EVENT);
    Sock  client, server;
    u_char buf[16];

    tcp_pair(&client, &server);

    Conn  conn(server, log.get());

    // An open but silent peer has to be told apart from a closed one: VLN_AGAIN with eof still 0.
    EXPECT_EQ(vln_wsarecv(&conn.c, buf, sizeof(buf)), VLN_AGAIN);
    EXPECT_EQ(conn.rev.ready, 0u);
    EXPECT_EQ(conn.rev.eof, 0u);
    EXPECT_EQ(log.count("WSARecv() not ready"), 1u);
}


TEST_F(OsIo, RecvOfClosedPeerIsEof)
{
    Log   log;
    Sock  client, server;
    u_char buf[16];

    tcp_pair(&client, &server);
    client.reset();

    Conn  conn(server, log.get());

    // The peer's close may take a moment to arrive, so the receive is repeated for about two
    // seconds at most and ends at the first result other than VLN_AGAIN. Each VLN_AGAIN clears
    // ready, hence the reset inside the loop.
    for (int i = 0; i < 2000 && vln_wsarecv(&conn.c, buf, 16) == VLN_AGAIN;
         i++)
    {
        conn.rev.ready = 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    EXPECT_EQ(conn.rev.eof, 1u);
    EXPECT_EQ(conn.rev.ready, 0u);
    EXPECT_EQ(conn.rev.error, 0u);
}


// What the connection asks for on a reset, then the expected return value, error flag and number
// of log lines.
struct ResetCase {
    unsigned   log_error;
    ssize_t    n;
    unsigned   error;
    size_t     lines;
};

class RecvReset : public OsIo,
                  public ::testing::WithParamInterface<ResetCase> {};

TEST_P(RecvReset, FollowsTheConnectionsLogError)
{
    const ResetCase &t = GetParam();
    Log   log;
    Sock  client, server;
    u_char buf[16];

    tcp_pair(&client, &server);
    close_with_reset(&client);
    // Leaves time for the reset to arrive; an earlier receive would just find nothing waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    Conn  conn(server, log.get());
    conn.c.log_error = t.log_error;

    EXPECT_EQ(vln_wsarecv(&conn.c, buf, sizeof(buf)), t.n);
    EXPECT_EQ(conn.rev.error, t.error);
    EXPECT_EQ(conn.rev.ready, 0u);
    EXPECT_EQ(log.count("WSARecv() failed (10054: "), t.lines) << log.text();
}

// With VLN_ERROR_IGNORE_ECONNRESET the receive returns 0 with no error flag and no log line,
// whereas a single-buffer send with the same setting still fails. The other two settings give
// VLN_ERROR and one line each.
INSTANTIATE_TEST_SUITE_P(Cases, RecvReset, ::testing::Values(
    ResetCase{ VLN_ERROR_IGNORE_ECONNRESET, 0, 0, 0 },
    ResetCase{ VLN_ERROR_INFO, VLN_ERROR, 1, 1 },
    ResetCase{ VLN_ERROR_ALERT, VLN_ERROR, 1, 1 }));


/* ---- chain receive --------------------------------------------------- */

TEST_F(OsIo, RecvChainFillsSeparateBuffersInOrder)
{
    Log    log(VLN_LOG_DEBUG | VLN_LOG_DEBUG_EVENT);
    Sock   client, server;
    u_char mem[3][16];

    tcp_pair(&client, &server);
    send_all(client, "0123456789abcdefghijklmno");
    ASSERT_TRUE(wait_readable(server, 25));

    Chain  ch(3);
    for (int i = 0; i < 3; i++) {
        // Each buffer offers 10 free bytes of a 16-byte row, so the free areas are not adjacent
        // and each needs its own range.
        ch.set(i, mem[i], 0, 10);
    }

    Conn   conn(server, log.get());

    // 25 bytes into 30 bytes of room fill two buffers and half of the third. The receive came up
    // short, so ready is cleared.
    EXPECT_EQ(vln_wsarecv_chain(&conn.c, ch.head(), 0), 25);
    EXPECT_EQ(std::string((char *) mem[0], 10), "0123456789");
    EXPECT_EQ(std::string((char *) mem[1], 10), "abcdefghij");
    EXPECT_EQ(std::string((char *) mem[2], 5), "klmno");
    EXPECT_EQ(conn.rev.ready, 0u);
    EXPECT_EQ(log.count("WSARecv: 3:30"), 1u) << log.text();
    /* the buffers' data ends are the caller's to move */
    EXPECT_EQ(ch.bufs[0].last, mem[0]);
}


TEST_F(OsIo, RecvChainJoinsAdjacentFreeSpace)
{
    Log    log(VLN_LOG_DEBUG | VLN_LOG_DEBUG_EVENT);
    Sock   client, server;
    u_char mem[64];

    tcp_pair(&client, &server);
    send_all(client, std::string(40, 'z'));
    ASSERT_TRUE(wait_readable(server, 40));

    /* the first buffer holds 4 bytes of data and room to 20; the second
     * one's free space starts right where the first ends */
    Chain  ch(2);
    ch.set(0, mem, 4, 20);
    ch.set(1, mem + 20, 0, 30);

    Conn   conn(server, log.get());

    EXPECT_EQ(vln_wsarecv_chain(&conn.c, ch.head(), 0), 40);
    // The first buffer has 20 - 4 = 16 free bytes and the second 30. Because they touch, they are
    // described as one range of 46.
    EXPECT_EQ(log.count("WSARecv: 1:46"), 1u) << log.text();
}


TEST_F(OsIo, RecvChainDescribesAtMost64Ranges)
{
    Log    log(VLN_LOG_DEBUG | VLN_LOG_DEBUG_EVENT);
    Sock   client, server;
    u_char mem[70 * 2];

    tcp_pair(&client, &server);
    send_all(client, std::string(70, 'q'));
    ASSERT_TRUE(wait_readable(server, 70));

    /* one free byte each, never adjacent */
    Chain  ch(70);
    for (int i = 0; i < 70; i++) {
        ch.set(i, mem + 2 * i, 0, 1);
    }

    Conn   conn(server, log.get());

    // 70 one-byte buffers would need 70 ranges, but one call describes 64. The remaining 70 - 64 =
    // 6 bytes stay in the socket for the next call.
    EXPECT_EQ(vln_wsarecv_chain(&conn.c, ch.head(), 0), 64);
    EXPECT_EQ(log.count("WSARecv: 64:64"), 1u) << log.text();
    /* the whole description was filled, so the rest is counted */
    EXPECT_EQ(conn.rev.available, 6);
    EXPECT_EQ(conn.rev.ready, 1u);
}


TEST_F(OsIo, RecvChainStopsAtTheLimit)
{
    Log    log(VLN_LOG_DEBUG | VLN_LOG_DEBUG_EVENT);
    Sock   client, server;
    u_char mem[3][16];

    tcp_pair(&client, &server);
    send_all(client, std::string(30, 'l'));
    ASSERT_TRUE(wait_readable(server, 30));

    Chain  ch(3);
    for (int i = 0; i < 3; i++) {
        ch.set(i, mem[i], 0, 10);
    }

    Conn   conn(server, log.get());

    // The limit allows the first buffer's 10 bytes and 5 of the second, so two ranges are
    // described and the third buffer is left out. Filling those 15 bytes makes the function count
    // the rest, 30 - 15 = 15.
    EXPECT_EQ(vln_wsarecv_chain(&conn.c, ch.head(), 15), 15);
    EXPECT_EQ(log.count("WSARecv: 2:15"), 1u) << log.text();
    EXPECT_EQ(conn.rev.available, 15);
}


TEST_F(OsIo, RecvChainResetIsAnErrorEvenWhenIgnored)
{
    Log    log;
    Sock   client, server;
    u_char mem[16];

    tcp_pair(&client, &server);
    close_with_reset(&client);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    Chain  ch(1);
    ch.set(0, mem, 0, 16);

    Conn   conn(server, log.get());
    conn.c.log_error = VLN_ERROR_IGNORE_ECONNRESET;

    // Unlike the single-buffer receive, which returns 0 for an ignored reset, the chain receive
    // fails and sets error. The setting just keeps the line out of the log.
    EXPECT_EQ(vln_wsarecv_chain(&conn.c, ch.head(), 0), VLN_ERROR);
    EXPECT_EQ(conn.rev.error, 1u);
    EXPECT_EQ(conn.rev.ready, 0u);
    EXPECT_EQ(log.count("WSARecv() failed"), 0u);
}


/* ---- datagrams ------------------------------------------------------- */

TEST_F(OsIo, UdpRecvTakesOneDatagram)
{
    Log    log;
    Sock   a, b;
    u_char buf[100];

    udp_pair(&a, &b);
    ASSERT_EQ(win32::send(a, "first", 5, 0), 5);
    ASSERT_EQ(win32::send(a, "second!", 7, 0), 7);
    ASSERT_TRUE(wait_readable(b, 5));

    Conn   conn(b, log.get());

    EXPECT_EQ(vln_udp_wsarecv(&conn.c, buf, sizeof(buf)), 5);
    EXPECT_EQ(std::string((char *) buf, 5), "first");
    // Both datagrams are smaller than the buffer, yet ready stays set. For a stream a short read
    // means nothing is left, but here it says nothing about the next datagram, so just a refused
    // receive clears ready.
    EXPECT_EQ(vln_udp_wsarecv(&conn.c, buf, sizeof(buf)), 7);
    EXPECT_EQ(conn.rev.ready, 1u);

    EXPECT_EQ(vln_udp_wsarecv(&conn.c, buf, sizeof(buf)), VLN_AGAIN);
    EXPECT_EQ(conn.rev.ready, 0u);
    EXPECT_EQ(conn.rev.error, 0u);
}


TEST_F(OsIo, UdpRecvOfATruncatedDatagramIsAnError)
{
    Log    log;
    Sock   a, b;
    u_char buf[4];

    udp_pair(&a, &b);
    ASSERT_EQ(win32::send(a, "too long", 8, 0), 8);
    ASSERT_TRUE(wait_readable(b, 8));

    Conn   conn(b, log.get());

    // Eight bytes do not fit into four, and the rest of a cut datagram is lost, so this is
    // reported as 10040, WSAEMSGSIZE, instead of returning the part that fitted.
    EXPECT_EQ(vln_udp_wsarecv(&conn.c, buf, sizeof(buf)), VLN_ERROR);
    EXPECT_EQ(conn.rev.error, 1u);
    EXPECT_EQ(log.count("[alert]", "WSARecv() failed (10040: "), 1u)
        << log.text();
}


TEST_F(OsIo, UdpSendChainSendsOneDatagramPerMarkedRun)
{
    Log    log;
    Sock   a, b;
    u_char mem[] = "ab-c--d";
    char   buf[32];

    udp_pair(&a, &b);

    /* "a" + "b" end with a flush mark, "c" alone, "d" ends the chain */
    Chain  ch(4);
    ch.set(0, mem, 1);
    ch.set(1, mem + 1, 1);
    ch.bufs[1].flush = 1;
    ch.set(2, mem + 3, 1);
    ch.bufs[2].last_buf = 1;
    ch.set(3, mem + 6, 1);

    Conn   conn(b, log.get());

    EXPECT_EQ(vln_udp_wsasend_chain(&conn.c, ch.head(), 0), nullptr);
    // The total covers three datagrams of 2, 1 and 1 bytes; the dashes in mem lie outside the
    // buffers and are not sent.
    EXPECT_EQ(conn.c.sent, 4);

    ASSERT_TRUE(wait_readable(a, 1));
    const char *want[] = { "ab", "c", "d" };
    for (const char *w : want) {
        int n = win32::recv(a, buf, sizeof(buf), 0);
        // A wrong length has to end the test here, before n is used to build the string. The exact
        // length also shows that datagrams were neither merged nor split.
        ASSERT_EQ(n, (int) strlen(w));
        EXPECT_EQ(std::string(buf, n), w);
    }
}


TEST_F(OsIo, UdpSendChainNeverCutsADatagramAtTheLimit)
{
    Log    log;
    Sock   a, b;
    u_char mem[300];

    udp_pair(&a, &b);
    memset(mem, 'u', sizeof(mem));

    Chain  ch(3);
    for (int i = 0; i < 3; i++) {
        ch.set(i, mem + 100 * i, 90);
        ch.bufs[i].flush = 1;
    }

    Conn   conn(b, log.get());

    /* the first datagram goes whatever the limit; the second would pass
     * it and waits */
    EXPECT_EQ(vln_udp_wsasend_chain(&conn.c, ch.head(), 50), &ch.links[1]);
    EXPECT_EQ(conn.c.sent, 90);
    // Two datagrams of 90 make 180, within 200, so the chain is finished and the counter reaches 3
    // * 90 = 270.
    EXPECT_EQ(vln_udp_wsasend_chain(&conn.c, &ch.links[1], 200), nullptr);
    EXPECT_EQ(conn.c.sent, 270);
}


TEST_F(OsIo, UdpSendChainRefusesADatagramOfTooManyParts)
{
    Log    log;
    Sock   a, b;
    u_char mem[65 * 2];

    udp_pair(&a, &b);

    Chain  ch(65);
    for (int i = 0; i < 65; i++) {
        // The buffers lie two bytes apart and carry no mark, so together they are one datagram of
        // 65 separate ranges, one more than a call describes. A stream could go out in two calls,
        // but a datagram cannot, so it is refused before anything is sent.
        ch.set(i, mem + 2 * i, 1);
    }

    Conn   conn(b, log.get());

    EXPECT_EQ(vln_udp_wsasend_chain(&conn.c, ch.head(), 0), VLN_CHAIN_ERROR);
    EXPECT_EQ(log.count("[alert]", "too many parts in a datagram"), 1u);
    EXPECT_EQ(conn.c.sent, 0);
}


TEST_F(OsIo, UdpSendSendsTheBuffer)
{
    Log    log;
    Sock   a, b;
    char   buf[32];

    udp_pair(&a, &b);

    Conn   conn(b, log.get());

    EXPECT_EQ(vln_udp_wsasend(&conn.c, (u_char *) "query", 5), 5);
    EXPECT_EQ(conn.c.sent, 5);
    ASSERT_TRUE(wait_readable(a, 5));
    EXPECT_EQ(win32::recv(a, buf, sizeof(buf), 0), 5);

    // With ready cleared by hand the send must come back without trying, which the unchanged
    // counter confirms.
    conn.wev.ready = 0;
    EXPECT_EQ(vln_udp_wsasend(&conn.c, (u_char *) "query", 5), VLN_AGAIN);
    EXPECT_EQ(conn.c.sent, 5);
}

} /* namespace */
