/*
 * The plain I/O table's sends over loopback TCP: one buffer, chains in
 * batches of ranges, limits, marks and broken buffers, a full socket,
 * and the socket helpers.
 */
#include "conn_test_util.h"

#include <regex>

using namespace conntest;

namespace {

// Raises vln_max_wsabufs for each test, so that the per-call cap on ranges is not set by the
// system limit, and puts the old value back afterwards. Tests may therefore change the global
// freely, as SendChainBatches does.
class OsIoSend : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_wsabufs_ = vln_max_wsabufs;
        vln_max_wsabufs = 1024 * 1024;
    }

    void TearDown() override { vln_max_wsabufs = saved_wsabufs_; }

    /* A pair whose sending end (server) fills after a few kilobytes. */
    static void small_pair(Sock *client, Sock *server)
    {
        int   small = 4096;
        Sock  l(listener4());

        // The client is made by hand because its receive buffer must be small before connect():
        // the handshake already advertises a window based on it.
        client->reset(win32::socket(AF_INET, SOCK_STREAM, 0));
        ASSERT_EQ(win32::setsockopt(*client, SOL_SOCKET, SO_RCVBUF,
                                    (const char *) &small, sizeof(int)), 0);
        sockaddr_in a = loopback4(port_of(l));
        ASSERT_EQ(win32::connect(*client, (sockaddr *) &a, sizeof(a)), 0);
        server->reset(win32::accept(l, nullptr, nullptr));
        ASSERT_NE(server->get(), VLN_INVALID_SOCKET);
        ASSERT_EQ(win32::setsockopt(*server, SOL_SOCKET, SO_SNDBUF,
                                    (const char *) &small, sizeof(int)), 0);
        // Sends must return when the buffers are full; on a blocking socket they would wait for a
        // client that is not reading yet.
        set_nonblocking(*server);
    }

    vln_uint_t  saved_wsabufs_;
};


// Makes n letters whose order exposes lost, repeated or shifted data. Within 26 bytes no letter
// repeats, and each following block is shifted by one: index 0 gives 'a', 1 gives 'h', 26 gives
// 'b' (182 + 1 = 183, remainder 1). The sequence repeats after 676 bytes, which divides neither
// 800 nor 65536, so swapped buffers of those sizes show up too.
std::string
pattern(size_t n)
{
    std::string  s(n, 0);

    for (size_t i = 0; i < n; i++) {
        s[i] = (char) ('a' + (i * 7 + i / 26) % 26);
    }
    return s;
}


/* ---- one buffer ------------------------------------------------------ */

TEST_F(OsIoSend, SendCountsBytesAndAShortSendClearsReady)
{
    // Debug level is needed because the "not ready" line counted below is a debug message.
    Log          log(VLN_LOG_DEBUG | VLN_LOG_DEBUG_EVENT);
    Sock         client, server;
    // Four mebibytes are far more than the two small socket buffers take, so the first send has to
    // come up short.
    std::string  big = pattern(4 << 20);

    small_pair(&client, &server);

    Conn  conn(server, log.get());

    ssize_t n = vln_wsasend(&conn.c, (u_char *) big.data(), big.size());
    ASSERT_GT(n, 0);
    EXPECT_LT((size_t) n, big.size());
    EXPECT_EQ(conn.c.sent, n);
    EXPECT_EQ(conn.wev.ready, 0u);

    /* not ready: nothing is tried */
    EXPECT_EQ(vln_wsasend(&conn.c, (u_char *) big.data(), 10), VLN_AGAIN);
    EXPECT_EQ(conn.c.sent, n);

    /* ready again until the socket takes nothing more */
    ssize_t rc = 0;
    // Nothing here delivers write events, so the test sets ready itself before each try. The bound
    // stops the test from spinning if VLN_AGAIN does not come.
    for (int i = 0; i < 1000; i++) {
        conn.wev.ready = 1;
        rc = vln_wsasend(&conn.c, (u_char *) big.data() + n, big.size() - n);
        if (rc == VLN_AGAIN) {
            break;
        }
        ASSERT_GT(rc, 0);
        n += rc;
    }
    EXPECT_EQ(rc, VLN_AGAIN);
    EXPECT_EQ(conn.c.sent, n);
    EXPECT_EQ(conn.wev.ready, 0u);
    EXPECT_EQ(conn.wev.error, 0u);
    // One line although VLN_AGAIN came back twice: the call made with ready at 0 returned before
    // reaching the system, and just the loop's last try was refused by the socket.
    EXPECT_EQ(log.count("WSASend() not ready"), 1u);

    // The stream must equal the first n bytes, which shows that each retry went on exactly where
    // the previous send had stopped.
    EXPECT_EQ(recv_n(client, n), big.substr(0, n));
}


TEST_F(OsIoSend, SendOfAWholeBufferKeepsReady)
{
    Log   log;
    Sock  client, server;

    tcp_pair(&client, &server);

    Conn  conn(server, log.get());

    // All five bytes are taken, so there is no sign of a full socket and ready stays set for the
    // next send.
    EXPECT_EQ(vln_wsasend(&conn.c, (u_char *) "hello", 5), 5);
    EXPECT_EQ(conn.wev.ready, 1u);
    EXPECT_EQ(conn.c.sent, 5);
    EXPECT_EQ(recv_n(client, 5), "hello");
}


// The log_error value given to the connection and the number of log lines a reset may then
// produce.
struct SendResetCase {
    unsigned  log_error;
    size_t    lines;
};

class SendReset : public OsIoSend,
                  public ::testing::WithParamInterface<SendResetCase> {};

TEST_P(SendReset, IsAnErrorLoggedAsTheConnectionAsks)
{
    Log   log;
    Sock  client, server;

    tcp_pair(&client, &server);
    close_with_reset(&client);
    // The reset reaches the server's socket asynchronously. Sending before it arrives could
    // succeed, so the test gives it time.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    Conn  conn(server, log.get());
    conn.c.log_error = GetParam().log_error;

    // Both rows expect the error return and the error flag; log_error decides just whether 10054,
    // WSAECONNRESET, is written to the log.
    EXPECT_EQ(vln_wsasend(&conn.c, (u_char *) "x", 1), VLN_ERROR);
    EXPECT_EQ(conn.wev.error, 1u);
    EXPECT_EQ(conn.c.sent, 0);
    EXPECT_EQ(log.count("WSASend() failed (10054: "), GetParam().lines)
        << log.text();
}

INSTANTIATE_TEST_SUITE_P(Cases, SendReset, ::testing::Values(
    SendResetCase{ VLN_ERROR_IGNORE_ECONNRESET, 0 },
    SendResetCase{ VLN_ERROR_ERR, 1 }));


/* ---- chains ---------------------------------------------------------- */

struct BatchCase {
    const char  *name;
    size_t       nbufs;
    size_t       size;       /* of each buffer */
    size_t       gap;        /* between buffers: 0 joins them */
    // Ranges one system call may take according to the system. The rows show a second cap of 64: a
    // huge value here still gives batches of 64, while 16 gives batches of 16.
    vln_uint_t   max_wsabufs;
    std::vector<int>  sends;  /* bytes of each system call, in order */
};

/* The byte counts of the chain sends the log shows, in order. */
std::vector<int>
chain_sends(const std::string &text)
{
    std::vector<int>  out;
    // The descriptor and the byte count are both digits; the group captures just the count.
    std::regex        re("WSASend: fd:[0-9]+, s:([0-9]+)");

    // A default-built iterator marks the end. The matches point into text, which must live until
    // the loop is over.
    for (std::sregex_iterator it(text.begin(), text.end(), re), end;
         it != end; ++it)
    {
        out.push_back(std::stoi((*it)[1]));
    }
    return out;
}

class SendChainBatches : public OsIoSend,
                         public ::testing::WithParamInterface<BatchCase> {};

TEST_P(SendChainBatches, SendsEverythingInBatchesOfRanges)
{
    const BatchCase &t = GetParam();
    Log          log(VLN_LOG_DEBUG | VLN_LOG_DEBUG_EVENT);
    Sock         client, server;
    std::string  data = pattern(t.nbufs * t.size);

    tcp_pair(&client, &server);
    vln_max_wsabufs = t.max_wsabufs;

    // With a gap of 0 each buffer ends where the next begins, so neighbours can share one range.
    // With a gap of 3 the buffers start 13 bytes apart and each needs its own.
    std::vector<u_char> mem(t.nbufs * (t.size + t.gap));
    Chain  ch(t.nbufs);
    for (size_t i = 0; i < t.nbufs; i++) {
        u_char *p = mem.data() + i * (t.size + t.gap);
        memcpy(p, data.data() + i * t.size, t.size);
        ch.set(i, p, t.size);
    }

    Conn  conn(server, log.get());

    // A limit of 0 stands for no limit, and a null result means that no link is left to send.
    EXPECT_EQ(vln_wsasend_chain(&conn.c, ch.head(), 0), nullptr);
    EXPECT_EQ(conn.c.sent, (vln_off_t) data.size());
    EXPECT_EQ(conn.wev.ready, 1u);

    EXPECT_EQ(chain_sends(log.text()), t.sends) << log.text();

    EXPECT_EQ(recv_n(client, data.size()), data);
}

// The expected calls follow from the range caps: 100 separate buffers of 10 bytes go as 64 * 10 =
// 640 and 36 * 10 = 360, while 100 adjacent ones form a single range of 1000. With a cap of 16, 40
// buffers go as 16, 16 and 8. Exactly 64 buffers make one call of 320 with no empty call after it.
INSTANTIATE_TEST_SUITE_P(Cases, SendChainBatches, ::testing::Values(
    BatchCase{ "separate_100", 100, 10, 3, 1024 * 1024,
               { 640, 360 } },
    BatchCase{ "adjacent_100", 100, 10, 0, 1024 * 1024, { 1000 } },
    BatchCase{ "old_system_16", 40, 10, 1, 16,
               { 160, 160, 80 } },
    BatchCase{ "exactly_64", 64, 5, 2, 1024 * 1024, { 320 } }),
    [](const auto &info) { return std::string(info.param.name); });


TEST_F(OsIoSend, SendChainCountsOnlyBytesWithinTheLimit)
{
    Log          log(VLN_LOG_DEBUG | VLN_LOG_DEBUG_EVENT);
    Sock         client, server;
    std::string  data = pattern(1600);
    // The spare byte in each row keeps the two buffers from being adjacent, so the limit has to
    // cut inside a second range.
    u_char       mem[2][800 + 1];

    tcp_pair(&client, &server);

    Chain  ch(2);
    memcpy(mem[0], data.data(), 800);
    memcpy(mem[1], data.data() + 800, 800);
    ch.set(0, mem[0], 800);
    ch.set(1, mem[1], 800);

    Conn  conn(server, log.get());

    // Of the 1000 bytes allowed, 800 use up the first buffer and 200 come from the second. The
    // result is the second link with pos moved by 200, ready for the next call; ready stays set
    // because the limit, not the socket, ended the send.
    EXPECT_EQ(vln_wsasend_chain(&conn.c, ch.head(), 1000), &ch.links[1]);
    EXPECT_EQ(ch.bufs[0].pos, ch.bufs[0].last);
    EXPECT_EQ(ch.bufs[1].pos, mem[1] + 200);
    EXPECT_EQ(conn.c.sent, 1000);
    EXPECT_EQ(conn.wev.ready, 1u);
    EXPECT_EQ(chain_sends(log.text()), std::vector<int>{ 1000 });
    EXPECT_EQ(recv_n(client, 1000), data.substr(0, 1000));
}


TEST_F(OsIoSend, SendChainOfAFullSocketReturnsTheRest)
{
    Log          log;
    Sock         client, server;
    std::string  data = pattern(64 * 65536);

    small_pair(&client, &server);

    Chain  ch(64);
    for (size_t i = 0; i < 64; i++) {
        ch.set(i, (u_char *) data.data() + i * 65536, 65536);
    }

    Conn  conn(server, log.get());

    vln_chain_t *rest = vln_wsasend_chain(&conn.c, ch.head(), 0);

    ASSERT_NE(rest, nullptr);
    ASSERT_NE(rest, VLN_CHAIN_ERROR);
    EXPECT_EQ(conn.wev.ready, 0u);

    // The links lie in one array, so the pointer difference is the index of the first unfinished
    // buffer. If that is link 3 with pos 100 bytes past its start, 3 * 65536 + 100 = 196708 bytes
    // have gone, and the connection's counter must agree.
    size_t i = rest - ch.head();
    size_t consumed = i * 65536 + (rest->buf->pos - rest->buf->start);
    EXPECT_EQ(conn.c.sent, (vln_off_t) consumed);
    EXPECT_GT(consumed, 0u);

    /* not ready: the chain comes back as it is */
    EXPECT_EQ(vln_wsasend_chain(&conn.c, rest, 0), rest);
    EXPECT_EQ(conn.c.sent, (vln_off_t) consumed);

    EXPECT_EQ(recv_n(client, consumed), data.substr(0, consumed));
}


TEST_F(OsIoSend, SendChainPassesOverMarks)
{
    Log    log;
    Sock   client, server;
    u_char mem[] = "abcd";

    tcp_pair(&client, &server);

    Chain  ch(4);
    ch.set(0, mem, 2);
    // Buffers 1 and 3 are given no data, just a flag. That flag is what separates them from the
    // zero-size buffers of the next test, so the log must stay empty here.
    ch.bufs[1].flush = 1;                 /* a mark without data */
    ch.set(2, mem + 2, 2);
    ch.bufs[3].last_buf = 1;

    Conn   conn(server, log.get());

    EXPECT_EQ(vln_wsasend_chain(&conn.c, ch.head(), 0), nullptr);
    EXPECT_EQ(conn.c.sent, 4);
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(recv_n(client, 4), "abcd");
}


TEST_F(OsIoSend, SendChainReportsAZeroSizeBufferAndGoesOn)
{
    Log    log;
    Sock   client, server;
    u_char mem[] = "ab_cd";

    tcp_pair(&client, &server);

    // Buffers 1 and 3 are empty and carry no flag, one in the middle and one at the end. Each is
    // reported once and passed over, and the '_' that no buffer covers must not reach the client.
    Chain  ch(4);
    ch.set(0, mem, 2);
    ch.set(1, mem + 2, 0);                /* pos == last, no mark */
    ch.set(2, mem + 3, 2);
    ch.set(3, mem + 5, 0);

    Conn   conn(server, log.get());

    EXPECT_EQ(vln_wsasend_chain(&conn.c, ch.head(), 0), nullptr);
    EXPECT_EQ(conn.c.sent, 4);
    EXPECT_EQ(log.count("[alert]", "zero size buf in send chain t:1 r:0 f:0"),
              2u) << log.text();
    EXPECT_EQ(recv_n(client, 4), "abcd");
}


// The name is more than a label: the test body compares it with "negative" to decide how to break
// the second buffer, so renaming that row changes what it tests.
struct BadBufCase {
    const char  *name;
    const char  *message;
};

class SendChainBadBuf : public OsIoSend,
                        public ::testing::WithParamInterface<BadBufCase> {};

TEST_P(SendChainBadBuf, FailsWithoutSending)
{
    const BadBufCase &t = GetParam();
    Log    log;
    Sock   client, server;
    u_char mem[16] = "data";

    tcp_pair(&client, &server);

    Chain  ch(2);
    ch.set(0, mem, 4);

    if (std::string(t.name) == "negative") {
        ch.set(1, mem + 10, 0);
        // The end is at mem + 10 and pos at mem + 12, a size of -2.
        ch.bufs[1].pos = mem + 12;        /* pos past last */

    } else {
        // This buffer describes 100 bytes of a file and no memory, which this chain send cannot
        // turn into a range.
        ch.bufs[1].in_file = 1;           /* file data only */
        ch.bufs[1].file_pos = 0;
        ch.bufs[1].file_last = 100;
    }

    Conn   conn(server, log.get());

    // The first buffer is good, yet its pos does not move and nothing is counted: a bad buffer
    // found while a batch is gathered fails the call before any of that batch is sent.
    EXPECT_EQ(vln_wsasend_chain(&conn.c, ch.head(), 0), VLN_CHAIN_ERROR);
    EXPECT_EQ(conn.c.sent, 0);
    EXPECT_EQ(ch.bufs[0].pos, mem);
    EXPECT_EQ(log.count("[alert]", t.message), 1u) << log.text();
}

INSTANTIATE_TEST_SUITE_P(Cases, SendChainBadBuf, ::testing::Values(
    BadBufCase{ "negative", "negative size buf in send chain" },
    BadBufCase{ "file_only", "bad buf in send chain t:0 r:0 f:1" }),
    [](const auto &info) { return std::string(info.param.name); });


TEST_F(OsIoSend, SendChainResetIsTheChainErrorMarker)
{
    Log    log;
    Sock   client, server;
    u_char mem[] = "x";

    tcp_pair(&client, &server);
    close_with_reset(&client);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    Chain  ch(1);
    ch.set(0, mem, 1);

    // log_error keeps the value Conn gives it; with that the reset is logged at error level.
    Conn   conn(server, log.get());

    EXPECT_EQ(vln_wsasend_chain(&conn.c, ch.head(), 0), VLN_CHAIN_ERROR);
    EXPECT_EQ(conn.wev.error, 1u);
    EXPECT_EQ(log.count("[error]", "WSASend() failed (10054: "), 1u)
        << log.text();
}


TEST_F(OsIoSend, SendLimitFitsA32BitCount)
{
    vln_uint_t  saved = vln_pagesize;

    // A fixed page size makes the ceiling the same on any machine: 4294967295 - 4096 = 4294963199.
    // Zero and negative limits mean no limit and become this ceiling, larger ones are cut to it,
    // and 1000 passes unchanged. The checks below do not leave the test, so the saved page size is
    // put back even when one fails.
    vln_pagesize = 4096;
    vln_off_t max = 4294967295LL - 4096;

    struct { vln_off_t in, out; } cases[] = {
        { 0, max }, { -5, max }, { 1000, 1000 }, { max, max },
        { max + 1, max }, { 1LL << 40, max },
    };

    for (auto &t : cases) {
        EXPECT_EQ(vln_wsasend_limit(t.in), t.out) << t.in;
    }

    vln_pagesize = saved;
}


/* ---- socket helpers -------------------------------------------------- */

TEST_F(OsIoSend, SocketHelpers)
{
    Sock     client, server;
    int32_t  n = -1;
    char     buf[8];

    Sock s(vln_socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_NE(s.get(), VLN_INVALID_SOCKET);
    EXPECT_TRUE(win32::socket_overlapped(s));
    EXPECT_FALSE(win32::socket_user_nonblocking(s));
    EXPECT_EQ(vln_nonblocking(s), 0);
    EXPECT_TRUE(win32::socket_user_nonblocking(s));
    EXPECT_EQ(vln_blocking(s), 0);
    EXPECT_FALSE(win32::socket_user_nonblocking(s));
    EXPECT_EQ(vln_tcp_push(s), 0);

    tcp_pair(&client, &server);
    send_all(client, "12345");
    // All five bytes must have arrived first, or the count read next could be smaller.
    ASSERT_TRUE(wait_readable(server, 5));
    EXPECT_EQ(vln_socket_nread(server, &n), 0);
    EXPECT_EQ(n, 5);

    EXPECT_EQ(vln_shutdown_socket(server, VLN_WRITE_SHUTDOWN), 0);
    // A receive of 0 is the end of the stream: the shutdown closed the server's sending side while
    // its descriptor is still open.
    EXPECT_EQ(win32::recv(client, buf, sizeof(buf), 0), 0);

    // The test takes the descriptor over to close it by hand. Nothing may open a socket between
    // the two closes, since the system could hand out the same number again and the second close
    // would then succeed.
    vln_socket_t fd = server.release();
    EXPECT_EQ(vln_close_socket(fd), 0);
    EXPECT_EQ(vln_close_socket(fd), -1);
    EXPECT_EQ(vln_socket_errno, (vln_err_t) win32::WSAENOTSOCK);

    // The preset 77 shows that a failed call leaves the caller's count alone.
    n = 77;
    EXPECT_EQ(vln_socket_nread(fd, &n), -1);
    EXPECT_EQ(n, 77);
}

} /* namespace */
