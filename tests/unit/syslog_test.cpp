/*
 * Syslog targets: the parameter parser with each of its messages, the
 * header, and the writer sending to a UDP receiver on loopback: the cut
 * at the datagram limit, a receiver that goes away and comes back, the
 * sender's own errors, the end of the configuration, and lines from
 * several threads at once.
 */
#include "vln_core.h"

#include "conn_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using conntest::Sock;

// Each test gets its own pool, cycle and configuration record. parse() turns a target string into
// a peer, open_receiver() binds the loopback socket, write() hands the peer a line, and receive()
// reads back what arrived. Tests that send call open_receiver() before peer_for(), because the
// peer's address is built from port_.
class Syslog : public ::testing::Test {
protected:
    void SetUp() override
    {
        vln_time_init();

        cycle_ = {};
        cycle_.pool = vln_create_pool(16384, log_.get());
        ASSERT_NE(cycle_.pool, nullptr);
        cycle_.log = log_.get();
        vln_str_set(&cycle_.hostname, "host1");

        /* the sender's own errors go to the cycle's log */
        cycle_.new_log = *log_.get();

        cf_ = {};
        cf_.cycle = &cycle_;
        cf_.pool = cycle_.pool;
        cf_.log = log_.get();
        cf_.args = vln_array_create(cycle_.pool, 4, sizeof(vln_str_t));
        ASSERT_NE(cf_.args, nullptr);
    }

    void TearDown() override
    {
        // A fatal assertion in SetUp() skips the test body but still runs TearDown(), so the pool
        // may be null here.
        if (cycle_.pool) {
            vln_destroy_pool(cycle_.pool);
        }
    }

    /* The parameters of "error_log TARGET" into a new peer of pool. */
    vln_int_t parse(const std::string &target, vln_syslog_peer_t **peer,
        vln_pool_t *pool = nullptr)
    {
        // Only the parser sees the caller's pool. The arguments and the peer come from the cycle's
        // pool, so a test can destroy its own pool and still read the peer.
        cf_.pool = pool ? pool : cycle_.pool;
        // The array is reused between calls. Its two words fit the four slots reserved in SetUp(),
        // and resetting the count drops the previous target.
        cf_.args->nelts = 0;
        for (const std::string &w : { std::string("error_log"), target }) {
            auto *s = (vln_str_t *) vln_array_push(cf_.args);
            s->len = w.size();
            s->data = (u_char *) vln_pnalloc(cycle_.pool, w.size() + 1);
            memcpy(s->data, w.c_str(), w.size() + 1);
        }
        *peer = (vln_syslog_peer_t *) vln_pcalloc(cycle_.pool,
                                                  sizeof(vln_syslog_peer_t));
        // Cleared just before parsing, so later counts cover this target alone.
        log_.clear();
        return vln_syslog_process_conf(&cf_, *peer);
    }

    /* A peer sending to the receiver. */
    vln_syslog_peer_t *peer_for(const std::string &params = "")
    {
        vln_syslog_peer_t *peer;
        // params is appended directly after the port, so a non-empty value must begin with a
        // comma. EXPECT is used because ASSERT cannot return from a function that has a result.
        EXPECT_EQ(parse("syslog:server=127.0.0.1:" + std::to_string(port_)
                        + params, &peer), VLN_OK) << log_.text();
        return peer;
    }

    // Port 0 lets the system choose a free port, and port_ then records the real one. Passing an
    // earlier port brings the receiver back where an existing peer already sends.
    void open_receiver(uint16_t port = 0)
    {
        rx_.reset(win32::socket(AF_INET, SOCK_DGRAM, 0));
        sockaddr_in a = conntest::loopback4(port);
        ASSERT_EQ(win32::bind(rx_, (sockaddr *) &a, sizeof(a)), 0);
        // receive() polls, so recv() must return at once when nothing is waiting; a blocking
        // socket would defeat its time limit.
        ASSERT_EQ(vln_nonblocking(rx_), 0);
        port_ = conntest::port_of(rx_);
    }

    /* The next datagram, or "" after a bounded wait. */
    std::string receive(int wait_ms = 2000)
    {
        // Large enough for any UDP datagram. The buffer is shared by all calls, so only one thread
        // at a time may be in receive().
        static char buf[65536];
        // wait_ms counts attempts with a sleep of at least 1 ms after each, so the real wait can
        // be longer than the number says.
        for (int i = 0; i < wait_ms; i++) {
            int n = win32::recv(rx_, buf, sizeof(buf), 0);
            if (n >= 0) {
                return std::string(buf, n);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return "";
    }

    // Calls the writer directly, so no log level filters the line. The log record is local to the
    // call, which leaves the peer as the only thing concurrent callers share.
    static void write(vln_syslog_peer_t *peer, vln_uint_t level,
        const std::string &line)
    {
        vln_log_t  log = {};
        log.wdata = peer;
        vln_syslog_writer(&log, level, (u_char *) line.data(), line.size());
    }

    // Expected strings use the same cached time as the header. A comparison holds only while the
    // cache is unchanged since the line was built.
    static std::string time_text()
    {
        return std::string((char *) vln_cached_syslog_time.data,
                           vln_cached_syslog_time.len);
    }

    // Collects the parser's messages and, through the copy in cycle_.new_log, the sender's errors
    // too, so one object can be searched for both.
    vln_test::Log  log_{VLN_LOG_DEBUG};
    // A parsed peer points at this cycle's hostname rather than copying it, so the cycle must
    // outlive the peers.
    vln_cycle_t    cycle_;
    vln_conf_t     cf_;
    Sock           rx_;
    uint16_t       port_ = 0;
};


// The rows pair limits with their neighbours: a tag of 32 characters passes and one of 33 fails.
// An empty tag is accepted yet still counts as given, so "tag=,tag=b" is a duplicate. A trailing
// comma yields an empty parameter, which is refused as unknown.
TEST_F(Syslog, Parameters)
{
    const struct {
        std::string  target;
        const char  *message;      /* "" for success */
    } cases[] = {
        { "syslog:server=127.0.0.1", "" },
        { "syslog:server=[::1]:5140,nohostname", "" },
        { "syslog:server=127.0.0.1,tag=", "" },
        { "syslog:server=127.0.0.1,tag=" + std::string(32, 'a'), "" },
        { "syslog:server=127.0.0.1,facility=local0,severity=crit,tag="
          + std::string(33, 'a'), "syslog tag length exceeds 32" },
        { "syslog:server=127.0.0.1,tag=a-b", "syslog \"tag\" only allows "
          "alphanumeric characters and underscore" },
        { "syslog:server=127.0.0.1,tag=a:b", "only allows" },
        { "syslog:server=127.0.0.1,server=127.0.0.2",
          "duplicate syslog \"server\"" },
        { "syslog:server=127.0.0.1,facility=user,facility=user",
          "duplicate syslog \"facility\"" },
        { "syslog:server=127.0.0.1,severity=info,severity=info",
          "duplicate syslog \"severity\"" },
        { "syslog:server=127.0.0.1,tag=a,tag=b", "duplicate syslog \"tag\"" },
        { "syslog:server=127.0.0.1,tag=,tag=b", "duplicate syslog \"tag\"" },
        { "syslog:server=127.0.0.1,facility=local8",
          "unknown syslog facility \"local8\"" },
        { "syslog:server=127.0.0.1,facility=", "unknown syslog facility \"\"" },
        { "syslog:server=127.0.0.1,severity=warning",
          "unknown syslog severity \"warning\"" },
        { "syslog:server=127.0.0.1,foo=bar",
          "unknown syslog parameter \"foo=bar\"" },
        { "syslog:server=127.0.0.1,nohostnamex",
          "unknown syslog parameter \"nohostnamex\"" },
        { "syslog:server=127.0.0.1,", "unknown syslog parameter \"\"" },
        { "syslog:", "unknown syslog parameter \"\"" },
        { "syslog:tag=x,nohostname", "no syslog server specified" },
        { "syslog:server=127.0.0.1:99999",
          "in syslog server \"127.0.0.1:99999\"" },
        { "syslog:server=", "in syslog server \"\"" },
    };

    for (const auto &t : cases) {
        vln_syslog_peer_t *peer;
        vln_int_t rc = parse(t.target, &peer);

        if (*t.message == '\0') {
            EXPECT_EQ(rc, VLN_OK) << t.target << "\n" << log_.text();
            EXPECT_EQ(log_.count("[emerg]"), 0u) << t.target;
        } else {
            EXPECT_EQ(rc, VLN_ERROR) << t.target;
            // Exactly one matching message is expected, so an error must be neither silent nor
            // reported twice.
            EXPECT_EQ(log_.count("[emerg]", t.message), 1u)
                << t.target << "\n" << log_.text();
        }
    }
}


TEST_F(Syslog, DefaultsAndValues)
{
    vln_syslog_peer_t *peer;

    ASSERT_EQ(parse("syslog:server=127.0.0.1", &peer), VLN_OK);
    EXPECT_EQ(peer->facility, 23u);
    EXPECT_EQ(peer->severity, 6u);
    EXPECT_EQ(std::string((char *) peer->tag.data, peer->tag.len), "velno");
    EXPECT_EQ(vln_inet_get_port(peer->server.sockaddr), 514);
    // The name carries the default port although the target gave none; the send error test looks
    // for this address:port form.
    EXPECT_EQ(std::string((char *) peer->server.name.data,
                          peer->server.name.len), "127.0.0.1:514");
    EXPECT_FALSE(peer->nohostname);
    // The addresses are compared, not the text: the peer refers to the cycle's string.
    EXPECT_EQ(peer->hostname, &cycle_.hostname);
    // Parsing opens no socket; that waits for the first line written.
    EXPECT_EQ(peer->conn.fd, VLN_INVALID_SOCKET);

    // The position in this list is the facility's number, so "kern" must give 0 and "local7" 23.
    // Reordering the names would break the check.
    const char *facilities[] = {
        "kern", "user", "mail", "daemon", "auth", "intern", "lpr", "news",
        "uucp", "clock", "authpriv", "ftp", "ntp", "audit", "alert", "cron",
        "local0", "local1", "local2", "local3", "local4", "local5",
        "local6", "local7",
    };
    for (unsigned i = 0; i < 24; i++) {
        ASSERT_EQ(parse(std::string("syslog:server=127.0.0.1,facility=")
                        + facilities[i], &peer), VLN_OK) << facilities[i];
        EXPECT_EQ(peer->facility, i) << facilities[i];
    }

    const char *severities[] = {
        "emerg", "alert", "crit", "error", "warn", "notice", "info", "debug",
    };
    // Here severity precedes server, showing that the order of parameters is free. The tag "t_9"
    // covers a digit and an underscore.
    for (unsigned i = 0; i < 8; i++) {
        ASSERT_EQ(parse(std::string("syslog:severity=") + severities[i]
                        + ",server=127.0.0.1:1,tag=t_9,nohostname", &peer),
                  VLN_OK) << severities[i];
        EXPECT_EQ(peer->severity, i);
        EXPECT_EQ(vln_inet_get_port(peer->server.sockaddr), 1);
        EXPECT_EQ(std::string((char *) peer->tag.data, peer->tag.len), "t_9");
        EXPECT_TRUE(peer->nohostname);
    }
}


// The number in angle brackets is facility * 8 + severity. The default facility 23 with severity 6
// gives 184 + 6 = 190, and local0 with severity 3 gives 16 * 8 + 3 = 131. An empty tag still
// leaves its colon, and nohostname removes the name together with its space.
TEST_F(Syslog, Header)
{
    const struct {
        std::string  params;
        vln_uint_t   severity;
        std::string  header;       /* with "T" for the time */
    } cases[] = {
        { "", 6, "<190>T host1 velno: " },
        { ",facility=kern", 0, "<0>T host1 velno: " },
        { ",facility=local0,tag=app", 3, "<131>T host1 app: " },
        { ",nohostname", 7, "<191>T velno: " },
        { ",tag=", 5, "<189>T host1 : " },
    };

    for (const auto &t : cases) {
        vln_syslog_peer_t *peer;
        ASSERT_EQ(parse("syslog:server=127.0.0.1" + t.params, &peer), VLN_OK);
        // Set by hand, since no writer runs here to derive it from a line's level.
        peer->severity = t.severity;

        u_char buf[VLN_SYSLOG_MAX_STR];
        u_char *end = vln_syslog_add_header(peer, buf);
        std::string want = t.header;
        want.replace(want.find('T'), 1, time_text());
        // The header's length comes from the returned end pointer; no terminating null is relied
        // on.
        EXPECT_EQ(std::string((char *) buf, end - buf), want) << t.params;
    }
}


TEST_F(Syslog, WriterSendsTheLine)
{
    open_receiver();
    vln_syslog_peer_t *peer = peer_for(",facility=local3");

    write(peer, VLN_LOG_ERR, "2026/01/01 00:00:00 [error] 1#1: oops\n");
    // local3 is 19, so 19 * 8 + 3 = 155. The line's own time and level stay in the text, and only
    // the trailing newline is gone.
    EXPECT_EQ(receive(), "<155>" + time_text()
                         + " host1 velno: 2026/01/01 00:00:00 [error] 1#1: "
                           "oops");

    /* the severity follows each line's level */
    write(peer, VLN_LOG_DEBUG, "d\n");
    EXPECT_EQ(receive(), "<159>" + time_text() + " host1 velno: d");
    write(peer, VLN_LOG_EMERG, "e\n");
    EXPECT_EQ(receive(), "<152>" + time_text() + " host1 velno: e");

    /* the socket stays for the next line */
    EXPECT_NE(peer->conn.fd, VLN_INVALID_SOCKET);
}


TEST_F(Syslog, LongLinesAreCut)
{
    open_receiver();
    vln_syslog_peer_t *peer = peer_for();

    /* a whole error-log line fits after an ordinary header */
    std::string line(2046, 'x');
    write(peer, VLN_LOG_WARN, line + "\n");
    std::string got = receive();
    // Only sizes are compared, so any three-digit priority serves in this expected header. The
    // newline is not counted because it is not sent.
    EXPECT_EQ(got.size(), ("<189>" + time_text() + " host1 velno: ").size()
                          + 2046);

    /* a longer header leaves less room: the datagram stops at the
     * limit */
    static std::string long_host(400, 'h');
    vln_str_t host = { long_host.size(), (u_char *) long_host.data() };
    // The peer keeps a pointer, so host and the bytes behind it must stay alive for the write
    // below.
    peer->hostname = &host;
    write(peer, VLN_LOG_WARN, line + "\n");
    got = receive();
    EXPECT_EQ(got.size(), (size_t) VLN_SYSLOG_MAX_STR);
    // The tail is still message text, so the cut fell inside the line and nothing was appended
    // after it.
    EXPECT_EQ(got.substr(got.size() - 10), std::string(10, 'x'));
}


TEST_F(Syslog, ReceiverGoneAndBack)
{
    open_receiver();
    uint16_t port = port_;
    vln_syslog_peer_t *peer = peer_for();

    rx_.reset();

    /* the first datagram goes; the port's refusal comes back and fails a
     * later send, which closes the socket */
    for (int i = 0; i < 200 && log_.count("failed") == 0; i++) {
        write(peer, VLN_LOG_ERR, "lost\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    EXPECT_EQ(log_.count("WSASend() failed", "while logging to syslog, server: "
                         "127.0.0.1:" + std::to_string(port)), 1u)
        << log_.text();
    EXPECT_EQ(peer->conn.fd, VLN_INVALID_SOCKET);

    /* the next line opens a new socket and arrives */
    open_receiver(port);
    write(peer, VLN_LOG_ERR, "back\n");
    // The first datagram to arrive is the new line: those written while the port was closed are
    // not kept and sent later.
    EXPECT_EQ(receive(), "<187>" + time_text() + " host1 velno: back");
}


TEST_F(Syslog, OwnErrorsDoNotComeBack)
{
    open_receiver();
    uint16_t port = port_;

    /* the sender's log is a chain holding the peer itself: its error
     * line must not be sent through it (nor wait for it) */
    vln_syslog_peer_t *peer = peer_for();
    vln_log_t *self = (vln_log_t *) vln_pcalloc(cycle_.pool,
                                                sizeof(vln_log_t));
    self->log_level = VLN_LOG_DEBUG;
    self->writer = vln_syslog_writer;
    self->wdata = peer;
    // The chain is now the capturing log followed by the peer's own entry, so an error reported
    // while sending would reach the same peer again.
    cycle_.new_log.next = self;

    rx_.reset();
    for (int i = 0; i < 200 && log_.count("failed") == 0; i++) {
        write(peer, VLN_LOG_ERR, "lost\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(log_.count("WSASend() failed", "while logging to syslog"), 1u)
        << log_.text();

    open_receiver(port);
    write(peer, VLN_LOG_ERR, "next\n");
    EXPECT_EQ(receive(), "<187>" + time_text() + " host1 velno: next");
    // A short wait is enough to show absence. An error line routed back through the peer would
    // appear as an extra datagram, here or in place of "next".
    EXPECT_EQ(receive(100), "");
}


TEST_F(Syslog, SendAfterWouldBlock)
{
    open_receiver();
    vln_syslog_peer_t *peer = peer_for();

    write(peer, VLN_LOG_ERR, "one\n");
    // The first line must go out before the flag is changed, because it is what opens the
    // connection.
    ASSERT_NE(receive(), "");

    /* as a socket found full once leaves it */
    peer->conn.write->ready = 0;
    // No event loop runs in this test to set the flag again, so the writer has to try the send
    // despite it.
    write(peer, VLN_LOG_ERR, "two\n");
    EXPECT_EQ(receive(), "<187>" + time_text() + " host1 velno: two");
}


TEST_F(Syslog, StoppedWithItsPool)
{
    open_receiver();

    vln_pool_t *pool = vln_create_pool(1024, log_.get());
    ASSERT_NE(pool, nullptr);
    vln_syslog_peer_t *peer;
    ASSERT_EQ(parse("syslog:server=127.0.0.1:" + std::to_string(port_),
                    &peer, pool), VLN_OK);

    // Opens the socket, so that destroying the pool has something to close.
    write(peer, VLN_LOG_ERR, "before\n");
    ASSERT_NE(receive(), "");
    ASSERT_NE(peer->conn.fd, VLN_INVALID_SOCKET);

    vln_destroy_pool(pool);
    // The peer's memory is in the cycle's pool and remains readable. It is left marked busy, and
    // the write below must send nothing and not open a new socket.
    EXPECT_TRUE(peer->busy);
    EXPECT_EQ(peer->conn.fd, VLN_INVALID_SOCKET);

    write(peer, VLN_LOG_ERR, "after\n");
    EXPECT_EQ(receive(100), "");
}


TEST_F(Syslog, ThreadsSendWholeLinesWithTheirOwnSeverity)
{
    open_receiver();
    // 4 MiB, to hold a burst from the 1200 lines while the receiving thread catches up.
    int big = 4 << 20;
    win32::setsockopt(rx_, SOL_SOCKET, SO_RCVBUF, (const char *) &big,
                      sizeof(big));
    // Facility kern is 0, so the priority in the datagram is the bare severity.
    vln_syslog_peer_t *peer = peer_for(",nohostname,facility=kern");

    const int threads = 4, lines = 300;
    std::atomic<int> done{0};
    // This map and the list below are touched only by the receiving thread until it is joined, so
    // they need no lock.
    std::map<std::string, int> got;
    std::vector<std::string> bad;

    std::thread rx([&] {
        for ( ;; ) {
            /* once every sender is done, a quiet moment ends it */
            bool last = done.load() == threads;
            std::string d = receive(last ? 200 : 2000);
            if (d.empty()) {
                if (last) {
                    break;
                }
                continue;
            }
            /* "<PRI>TIME velno: L" with PRI = the level L - 1 */
            size_t gt = d.find('>');
            // The last character is the level, as the newline is not sent. This works for one
            // digit only, so the thread count must stay below ten. Level 3 must arrive as "<2>TIME
            // velno: 3".
            std::string level = d.substr(d.size() - 1);
            if (gt == std::string::npos
                || d.substr(1, gt - 1)
                   != std::to_string(std::stoi(level) - 1))
            {
                bad.push_back(d);
            }
            got[level]++;
        }
    });

    std::vector<std::thread> senders;
    for (int t = 0; t < threads; t++) {
        // t is captured by value because the loop goes on changing it; the rest is shared by
        // reference and outlives the joins.
        senders.emplace_back([&, t] {
            // The text repeats the level passed to write(), so a header built for one thread's
            // line but sent with another's shows as a mismatch.
            std::string line = std::to_string(t + 1) + "\n";
            for (int i = 0; i < lines; i++) {
                write(peer, (vln_uint_t) (t + 1), line);
            }
            done++;
        });
    }
    for (auto &s : senders) {
        s.join();
    }
    rx.join();

    EXPECT_EQ(bad.size(), 0u) << "for example " << (bad.empty() ? "" : bad[0]);
    for (int t = 1; t <= threads; t++) {
        // UDP does not promise delivery, so each level needs only one arrival, not all 300.
        EXPECT_GT(got[std::to_string(t)], 0) << "level " << t;
    }
    EXPECT_EQ(log_.count("failed"), 0u) << log_.text();
}

}  // namespace
