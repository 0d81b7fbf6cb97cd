/*
 * The completion-port method over loopback sockets: its start, the
 * dequeue's time-out and failure, receives and sends that wait through
 * zero-byte operations (and hold no buffer meanwhile), what a reset and
 * an end of stream bring, no completion after a close, arming events,
 * the chain receive, outgoing connects, and AcceptEx: posting, the
 * completed connection with its addresses, counters and first bytes,
 * failures with their replacement, the back-off when descriptors run
 * out, and giving the posted operations back at exit.
 */
#include "event_test_util.h"
#include "vln_event_connect.h"
#include "vln_process_cycle.h"

#include <filesystem>
#include <memory>
#include <sys/resource.h>
#include <unistd.h>

namespace {

using evtest::Conn;
using evtest::Log;
using evtest::Pair;

/* Bounds every wait for a completion that must come. */
const int  PASSES = 50;
const int  WAIT_MS = 100;


class Iocp : public ::testing::Test {
protected:
    void SetUp() override
    {
        evtest::reset_queues();

        cycle_ = std::make_unique<evtest::Cycle>(log_.get(), slots());
        icf_ = cycle_->use_iocp();
    }

    void TearDown() override
    {
        conns_.clear();
        cycle_.reset();
    }

    virtual vln_uint_t slots() { return 64; }

    /* Starts the method alone, without the event core's process hook. */
    void start_method(vln_msec_t timer = 0)
    {
        vln_event_module_t *m = (vln_event_module_t *) vln_iocp_module.ctx;
        ASSERT_EQ(m->actions.init(cycle_->get(), timer), VLN_OK)
            << log_.text();
    }

    /* A connection record around fd, associated with the port. */
    Conn *conn(vln_socket_t fd)
    {
        conns_.push_back(std::make_unique<Conn>(fd, log_.get()));
        Conn *c = conns_.back().get();

        c->c.recv = vln_io.recv;
        c->c.send = vln_io.send;
        c->c.recv_chain = vln_io.recv_chain;
        c->c.send_chain = vln_io.send_chain;

        EXPECT_EQ(vln_add_event(&c->rev, 0, VLN_IOCP_IO), VLN_OK);
        return c;
    }

    vln_int_t wait(vln_msec_t timer)
    {
        return vln_event_actions.process_events(cycle_->get(), timer,
                                                VLN_UPDATE_TIME);
    }

    /* Waits until *count reaches want, a bounded number of times. */
    bool wait_count(const int *count, int want)
    {
        for (int i = 0; i < PASSES && *count < want; i++) {
            EXPECT_EQ(wait(WAIT_MS), VLN_OK) << log_.text();
        }
        return *count >= want;
    }

    Log                                 log_;
    std::unique_ptr<evtest::Cycle>      cycle_;
    vln_iocp_conf_t                    *icf_;
    std::vector<std::unique_ptr<Conn>>  conns_;
};


TEST_F(Iocp, StartInstallsTheOverlappedTable)
{
    start_method();

    EXPECT_EQ(vln_event_flags, (vln_uint_t) VLN_USE_IOCP_EVENT);
    EXPECT_EQ(vln_io.recv, vln_overlapped_wsarecv);
    EXPECT_EQ(vln_io.recv_chain, vln_overlapped_wsarecv_chain);
    EXPECT_EQ(vln_io.udp_recv, vln_udp_overlapped_wsarecv);
    EXPECT_EQ(vln_io.send, vln_overlapped_wsasend);
    EXPECT_EQ(vln_io.send_chain, vln_overlapped_wsasend_chain);

    /* nothing queued: the wait ends at its time without a word */
    EXPECT_EQ(wait(20), VLN_OK);
    EXPECT_EQ(log_.text(), "");
}


TEST_F(Iocp, AClosedPortFailsTheWait)
{
    start_method();
    vln_event_actions.done(cycle_->get());

    EXPECT_EQ(wait(0), VLN_ERROR);
    EXPECT_NE(log_.text().find("[alert]"), std::string::npos);
    EXPECT_NE(log_.text().find("GetQueuedCompletionStatus() failed (6: "),
              std::string::npos) << log_.text();

    /* the next start makes a port again */
    log_.clear();
    start_method();
    EXPECT_EQ(wait(0), VLN_OK);
}


/* The timer thread keeps the time cache going with nobody refreshing it
 * in this thread; it lives as long as its process, so it runs in a
 * child. */
std::string
timer_thread_keeps_time()
{
    Log          log;
    evtest::Cycle cycle(log.get());

    (void) cycle.use_iocp();

    vln_event_module_t *m = (vln_event_module_t *) vln_iocp_module.ctx;

    if (m->actions.init(cycle.get(), 20) != VLN_OK) {
        return "init failed: " + log.text();
    }

    if (vln_event_flags != (VLN_USE_IOCP_EVENT | VLN_USE_TIMER_EVENT)) {
        return "capabilities " + std::to_string(vln_event_flags);
    }

    vln_msec_t  start = vln_current_msec;

    for (int i = 0; i < 200 && vln_current_msec == start; i++) {
        usleep(10000);
    }

    return vln_current_msec != start ? "" : "the time cache stood still";
}

TEST_F(Iocp, TimerResolutionStartsAThreadThatKeepsTheTime)
{
    EXPECT_EQ(evtest::in_child(timer_thread_keeps_time), "");
}


TEST_F(Iocp, AWouldBlockReceiveHoldsNoBuffer)
{
    start_method();
    Pair   p;
    Conn  *c = conn(p.b);

    u_char *gone = new u_char[64];
    EXPECT_EQ(c->c.recv(&c->c, gone, 64), VLN_AGAIN);
    EXPECT_TRUE(c->rev.active);
    EXPECT_FALSE(c->rev.ready);

    /* an idle connection gives its buffer back while it waits */
    delete[] gone;

    ASSERT_EQ(win32::send(p.a, "hello", 5, 0), 5);
    ASSERT_TRUE(wait_count(&c->reads, 1)) << log_.text();

    EXPECT_TRUE(c->rev.ready);
    EXPECT_FALSE(c->rev.active);

    u_char buf[64];
    EXPECT_EQ(c->c.recv(&c->c, buf, sizeof(buf)), 5);
    EXPECT_EQ(std::string((char *) buf, 5), "hello");
    EXPECT_EQ(c->reads, 1);
    EXPECT_EQ(log_.text(), "");
}


TEST_F(Iocp, DataWaitingIsReadAtOnceAndAPostedWaitCompletesOnce)
{
    start_method();
    Pair   p;
    Conn  *c = conn(p.b);
    u_char buf[16];

    ASSERT_EQ(win32::send(p.a, "abc", 3, 0), 3);
    for (int i = 0; i < PASSES && c->c.recv(&c->c, buf, 16) == VLN_AGAIN;
         i++)
    {
        (void) wait(WAIT_MS);
    }
    EXPECT_EQ(std::string((char *) buf, 3), "abc");

    /* two receives while nothing is there post one wait */
    c->reads = 0;
    EXPECT_EQ(c->c.recv(&c->c, buf, 16), VLN_AGAIN);
    EXPECT_EQ(c->c.recv(&c->c, buf, 16), VLN_AGAIN);
    ASSERT_EQ(win32::send(p.a, "d", 1, 0), 1);

    ASSERT_TRUE(wait_count(&c->reads, 1));
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(wait(10), VLN_OK);
    }
    EXPECT_EQ(c->reads, 1);
}


TEST_F(Iocp, EndOfStreamAndResetsReachTheHandler)
{
    struct {
        const char *name;
        bool        reset;
        vln_uint_t  log_error;
        ssize_t     result;
        bool        error;
        const char *log;
    } cases[] = {
        { "close", false, VLN_ERROR_INFO, 0, false, "" },
        { "reset", true, VLN_ERROR_INFO, VLN_ERROR, true,
          "WSARecv() failed (10054: " },
        { "reset ignored", true, VLN_ERROR_IGNORE_ECONNRESET, 0, false, "" },
    };

    start_method();

    for (const auto &tc : cases) {
        log_.clear();
        Pair   p;
        Conn  *c = conn(p.b);
        u_char buf[16];

        c->c.log_error = (unsigned) tc.log_error;
        ASSERT_EQ(c->c.recv(&c->c, buf, 16), VLN_AGAIN) << tc.name;

        if (tc.reset) {
            struct linger l = { 1, 0 };
            ASSERT_EQ(win32::setsockopt(p.a, SOL_SOCKET, SO_LINGER,
                                        (const char *) &l, sizeof(l)), 0);
        }
        evtest::close_socket(p.a);

        ASSERT_TRUE(wait_count(&c->reads, 1)) << tc.name;
        EXPECT_EQ(c->c.recv(&c->c, buf, 16), tc.result) << tc.name;
        EXPECT_EQ((bool) c->rev.error, tc.error) << tc.name;

        if (*tc.log) {
            EXPECT_NE(log_.text().find(tc.log), std::string::npos)
                << tc.name << ": " << log_.text();
            /* by the connection's own level for resets */
            EXPECT_NE(log_.text().find("[info]"), std::string::npos);
        } else {
            EXPECT_EQ(log_.text(), "") << tc.name;
        }

        /* no alert of the port's own for a live connection's error */
        EXPECT_EQ(log_.text().find("[alert]"), std::string::npos);
    }
}


TEST_F(Iocp, NothingCompletesForASocketClosedWhileItWaits)
{
    start_method();
    Pair   p;
    Conn  *c = conn(p.b);
    u_char buf[16];

    ASSERT_EQ(c->c.recv(&c->c, buf, 16), VLN_AGAIN);

    evtest::close_socket(p.b);
    c->c.fd = VLN_INVALID_SOCKET;

    ASSERT_EQ(win32::send(p.a, "late", 4, 0), 4);

    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(wait(20), VLN_OK);
    }
    EXPECT_EQ(c->reads, 0);
}


TEST_F(Iocp, ArmingPostsAWaitOnlyWhenNothingElseWill)
{
    struct {
        const char *name;
        bool        ready, active;
        vln_uint_t  flags;
        bool        posts;
    } cases[] = {
        { "idle", false, false, 0, true },
        { "ready", true, false, 0, false },
        { "waiting", false, true, 0, false },
        { "closing", false, false, VLN_CLOSE_EVENT, false },
    };

    start_method();

    for (const auto &tc : cases) {
        Pair   p;
        Conn  *c = conn(p.b);

        c->rev.ready = tc.ready;
        c->rev.active = tc.active;

        EXPECT_EQ(vln_handle_read_event(&c->rev, tc.flags), VLN_OK);
        EXPECT_EQ((bool) c->rev.active, tc.posts || tc.active) << tc.name;

        ASSERT_EQ(win32::send(p.a, "x", 1, 0), 1);
        for (int i = 0; i < (tc.posts ? PASSES : 3) && c->reads == 0; i++) {
            EXPECT_EQ(wait(tc.posts ? WAIT_MS : 10), VLN_OK);
        }
        EXPECT_EQ(c->reads, tc.posts ? 1 : 0) << tc.name;
    }

    /* a write event that is not ready learns when the socket takes more */
    Pair   p;
    Conn  *c = conn(p.b);

    c->wev.ready = 0;
    EXPECT_EQ(vln_handle_write_event(&c->wev, 0), VLN_OK);
    EXPECT_TRUE(c->wev.active);
    ASSERT_TRUE(wait_count(&c->writes, 1));
    EXPECT_TRUE(c->wev.ready);
}


TEST_F(Iocp, AShortSendWaitsForRoomAndWakesTheWriter)
{
    start_method();
    Pair   p;
    Conn  *c = conn(p.b);
    int    small = 4096;

    ASSERT_EQ(win32::setsockopt(p.b, SOL_SOCKET, SO_SNDBUF,
                                (const char *) &small, sizeof(small)), 0);

    std::vector<u_char>  block(65536, 'z');
    ssize_t              n = 0;

    c->wev.ready = 1;
    for (int i = 0; i < 1000 && c->wev.ready; i++) {
        n = c->c.send(&c->c, block.data(), block.size());
        ASSERT_NE(n, VLN_ERROR) << log_.text();
    }

    ASSERT_FALSE(c->wev.ready);
    EXPECT_TRUE(c->wev.active);
    EXPECT_EQ(c->c.send(&c->c, block.data(), 1), VLN_AGAIN);

    /* the reader makes room: the writer is called, once */
    char sink[65536];
    for (int i = 0; i < PASSES && c->writes == 0; i++) {
        while (win32::recv(p.a, sink, sizeof(sink), 0) > 0) {
        }
        (void) wait(WAIT_MS);
    }
    EXPECT_EQ(c->writes, 1);
    EXPECT_TRUE(c->wev.ready);
    EXPECT_GT(c->c.send(&c->c, block.data(), 1), 0);
}


TEST_F(Iocp, ChainReceiveFillsTheBuffersAndWaitsWhenEmpty)
{
    start_method();
    Pair   p;
    Conn  *c = conn(p.b);

    u_char      one[3], two[4];
    vln_buf_t   b1 = {}, b2 = {};
    vln_chain_t l1, l2;

    b1.start = b1.pos = b1.last = one;
    b1.end = one + sizeof(one);
    b2.start = b2.pos = b2.last = two;
    b2.end = two + sizeof(two);
    l1.buf = &b1;
    l1.next = &l2;
    l2.buf = &b2;
    l2.next = NULL;

    EXPECT_EQ(c->c.recv_chain(&c->c, &l1, 0), VLN_AGAIN);
    EXPECT_TRUE(c->rev.active);

    ASSERT_EQ(win32::send(p.a, "abcdef", 6, 0), 6);
    ASSERT_TRUE(wait_count(&c->reads, 1));

    EXPECT_EQ(c->c.recv_chain(&c->c, &l1, 0), 6);
    EXPECT_EQ(std::string((char *) one, 3) + std::string((char *) two, 3),
              "abcdef");
}


/* --- outgoing connects --------------------------------------------------- */

void
ignore(vln_event_t *)
{
}


TEST_F(Iocp, ConnectsCompleteThroughThePort)
{
    vln_socket_t  ls = evtest::listener4();
    vln_socket_t  gone = evtest::listener4();
    unsigned      closed = evtest::port_of(gone);
    vln_str_t     name = vln_string("peer.test");

    evtest::close_socket(gone);

    ASSERT_EQ(vln_event_process_init(cycle_->get()), VLN_OK) << log_.text();

    struct { const char *name; unsigned port; int so_error; } cases[] = {
        { "listening", evtest::port_of(ls), 0 },
        { "refused", closed, (int) win32::WSAECONNREFUSED },
    };

    for (const auto &tc : cases) {
        sockaddr_in            peer = evtest::loopback4(tc.port);
        vln_peer_connection_t  pc = {};

        pc.sockaddr = (sockaddr *) &peer;
        pc.socklen = sizeof(peer);
        pc.name = &name;
        pc.get = vln_event_get_peer;
        pc.log = log_.get();

        vln_int_t rc = vln_event_connect_peer(&pc);
        ASSERT_TRUE(rc == VLN_AGAIN || rc == VLN_OK) << tc.name;

        vln_connection_t *c = pc.connection;
        ASSERT_NE(c, nullptr);

        /* non-blocking still, and waiting through the port */
        EXPECT_EQ(c->recv, vln_overlapped_wsarecv);
        EXPECT_TRUE(c->read->active) << tc.name;

        c->write->handler = ignore;
        c->read->handler = ignore;

        for (int i = 0; i < PASSES && !c->write->ready; i++) {
            (void) vln_event_actions.process_events(cycle_->get(), WAIT_MS,
                                                    0);
        }
        EXPECT_TRUE(c->write->ready) << tc.name;

        int err = -1, len = sizeof(err);
        EXPECT_EQ(win32::getsockopt(c->fd, SOL_SOCKET, SO_ERROR,
                                    (char *) &err, &len), 0);
        EXPECT_EQ(err, tc.so_error) << tc.name;

        vln_close_connection(c);
    }

    evtest::close_socket(ls);
}

}  // namespace


/* --- AcceptEx ------------------------------------------------------------ */

namespace {

/* What the protocol handler saw of one connection AcceptEx made. */
struct Taken {
    vln_atomic_uint_t  number;
    std::string        addr;
    std::string        first;      /* what the first receive gave */
    ssize_t            first_rc;
    bool               debug;
    bool               local;
    vln_atomic_uint_t  active;
};

std::vector<Taken>  g_taken;

void
take(vln_connection_t *c)
{
    Taken        t;
    u_char       buf[64];
    u_char      *p = c->buffer ? c->buffer->last : buf;
    size_t       size = c->buffer ? (size_t) (c->buffer->end - p)
                                  : sizeof(buf);
    sockaddr_in *local = (sockaddr_in *) c->local_sockaddr;
    sockaddr_in *ls = (sockaddr_in *) c->listening->sockaddr;

    t.number = c->number;
    t.addr.assign((char *) c->addr_text.data, c->addr_text.len);
    t.first_rc = c->recv(c, p, size);
    t.first = t.first_rc > 0 ? std::string((char *) p, (size_t) t.first_rc)
                             : "";
    t.debug = (c->log->log_level & VLN_LOG_DEBUG_CONNECTION) != 0;
    t.local = c->local_socklen == sizeof(sockaddr_in)
              && local->sin_port == ls->sin_port
              && local->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
    t.active = *vln_stat_active;

    g_taken.push_back(t);

    vln_pool_t *pool = c->pool;
    vln_close_connection(c);
    vln_destroy_pool(pool);
    (void) vln_atomic_fetch_add(vln_stat_active, -1);
}


class IocpAccept : public Iocp {
protected:
    void SetUp() override
    {
        Iocp::SetUp();
        g_taken.clear();
        fd_ = evtest::listener4();
        ls_ = cycle_->listen(fd_, take);
        icf_->post_acceptex = 3;
    }

    void TearDown() override
    {
        for (auto &s : clients_) {
            evtest::close_socket(s);
        }
        vln_event_acceptex_cancel(cycle_->get());
        evtest::close_socket(fd_);
        Iocp::TearDown();
    }

    void start()
    {
        ASSERT_EQ(vln_event_process_init(cycle_->get()), VLN_OK)
            << log_.text();
    }

    void pass_until(size_t n)
    {
        for (int i = 0; i < PASSES && g_taken.size() < n; i++) {
            vln_process_events_and_timers(cycle_->get());
        }
    }

    vln_socket_t                fd_;
    vln_listening_t            *ls_;
    std::vector<vln_socket_t>   clients_;
};


TEST_F(IocpAccept, PostedAcceptsBecomeConnectionsAndAreReplaced)
{
    vln_cidr_t  *cidr;

    ls_->post_accept_buffer_size = 32;

    cidr = (vln_cidr_t *) vln_array_push(&cycle_->ecf()->debug_connection);
    vln_memzero(cidr, sizeof(vln_cidr_t));
    cidr->family = AF_INET;
    cidr->u.in.addr = htonl(INADDR_LOOPBACK);
    cidr->u.in.mask = 0xffffffff;

    /* a request that leaves with the connect is there before any accept */
    clients_.push_back(evtest::connect_to(fd_));
    ASSERT_EQ(win32::send(clients_[0], "GET /", 5, 0), 5);
    usleep(20000);

    vln_atomic_uint_t accepted = *vln_stat_accepted;
    vln_atomic_uint_t handled = *vln_stat_handled;
    vln_atomic_uint_t active = *vln_stat_active;

    start();

    /* the listening slot and one slot per posted AcceptEx */
    EXPECT_EQ(cycle_->get()->free_connection_n, slots() - 1 - 3);

    for (int i = 0; i < 4; i++) {
        clients_.push_back(evtest::connect_to(fd_));
    }

    pass_until(5);
    ASSERT_EQ(g_taken.size(), 5u) << log_.text();

    EXPECT_EQ(*vln_stat_accepted - accepted, 5u);
    EXPECT_EQ(*vln_stat_handled - handled, 5u);
    EXPECT_EQ(*vln_stat_active, active);

    for (size_t i = 0; i < g_taken.size(); i++) {
        EXPECT_EQ(g_taken[i].addr, "127.0.0.1");
        EXPECT_TRUE(g_taken[i].local) << i;
        EXPECT_TRUE(g_taken[i].debug) << i;
        EXPECT_EQ(g_taken[i].active, active + 1);
        if (i) {
            EXPECT_GT(g_taken[i].number, g_taken[i - 1].number);
        }
    }

    /* the bytes AcceptEx read are the first receive's, at once */
    EXPECT_EQ(g_taken[0].first_rc, 5);
    EXPECT_EQ(g_taken[0].first, "GET /");
    /* a silent client leaves the first receive waiting */
    EXPECT_EQ(g_taken[1].first_rc, VLN_AGAIN);

    /* every completed one was replaced */
    EXPECT_EQ(cycle_->get()->free_connection_n, slots() - 1 - 3);
}


TEST_F(IocpAccept, SilentClientsDoNotHoldUpTheNextOne)
{
    ls_->post_accept_buffer_size = 32;
    start();

    for (int i = 0; i < 10; i++) {
        clients_.push_back(evtest::connect_to(fd_));
    }

    pass_until(10);
    ASSERT_EQ(g_taken.size(), 10u) << log_.text();

    clients_.push_back(evtest::connect_to(fd_));
    ASSERT_EQ(win32::send(clients_.back(), "late", 4, 0), 4);
    pass_until(11);
    ASSERT_EQ(g_taken.size(), 11u);
}


TEST_F(IocpAccept, ExitGivesBackWhatIsPostedAndServesWhatCompleted)
{
    start();

    /* completed inside the port, not handled yet */
    clients_.push_back(evtest::connect_to(fd_));
    usleep(20000);

    vln_event_acceptex_cancel(cycle_->get());

    EXPECT_EQ(g_taken.size(), 1u) << log_.text();
    EXPECT_EQ(cycle_->get()->free_connection_n, slots() - 1);

    /* nothing more is accepted through the port */
    vln_exiting = 1;
    clients_.push_back(evtest::connect_to(fd_));
    for (int i = 0; i < 3; i++) {
        (void) vln_event_actions.process_events(cycle_->get(), 20, 0);
    }
    vln_exiting = 0;

    EXPECT_EQ(g_taken.size(), 1u);
    EXPECT_EQ(cycle_->get()->free_connection_n, slots() - 1);
}


int
open_descriptors()
{
    int n = 0;
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void) e;
        n++;
    }
    return n;
}


/* Fewer slots than operations: the socket made for the one that finds
 * no record is closed, and the start fails (the worker would exit). */
class IocpAcceptFull : public IocpAccept {
protected:
    vln_uint_t slots() override { return 3; }
};

TEST_F(IocpAcceptFull, ASocketWithoutARecordIsClosed)
{
    /* the port's own descriptors are made before the count */
    start_method();
    int before = open_descriptors();

    EXPECT_EQ(vln_event_process_init(cycle_->get()), VLN_ERROR);
    EXPECT_EQ(cycle_->get()->free_connection_n, 0u);
    EXPECT_NE(log_.text().find("worker_connections are not enough"),
              std::string::npos) << log_.text();

    /* the listening slot and two prepared sockets, no fourth one */
    EXPECT_EQ(open_descriptors() - before, 2);
}


/*
 * The descriptor limit is met with AcceptEx posted: the failed operation
 * gives its record and socket back, the wait does not spin, and after
 * accept_mutex_delay the replacement is posted and the client served.
 */
std::string
acceptex_out_of_descriptors()
{
    Log            log;
    evtest::Cycle  cycle(log.get(), 16);
    vln_socket_t   fd = evtest::listener4();
    struct rlimit  saved, low;
    int            lowest;

    g_taken.clear();
    vln_iocp_conf_t *icf = cycle.use_iocp();
    icf->post_acceptex = 2;
    cycle.listen(fd, take);
    /* longer than the second the test watches */
    cycle.ecf()->accept_mutex_delay = 5000;

    CHILD_CHECK(vln_event_process_init(cycle.get()) == VLN_OK);

    vln_listening_t *ls = (vln_listening_t *) cycle.get()->listening.elts;
    vln_uint_t       free_n = cycle.get()->free_connection_n;

    /* no descriptor above the ones open now can be made */
    lowest = dup(0);
    close(lowest);
    getrlimit(RLIMIT_NOFILE, &saved);
    low = saved;
    low.rlim_cur = (rlim_t) lowest + 1;
    CHILD_CHECK(setrlimit(RLIMIT_NOFILE, &low) == 0);

    /* the client's own socket takes the last descriptor */
    vln_socket_t client = evtest::connect_to(fd);

    int passes = 0;
    for (vln_msec_t start = vln_current_msec;
         vln_current_msec - start < 1000 && passes < 100000; passes++)
    {
        vln_process_events_and_timers(cycle.get());
    }

    CHILD_CHECK(log.count("[crit]", "AcceptEx() 127.0.0.1:test failed "
                                    "(10024") >= 1);
    CHILD_CHECK(g_taken.empty());
    /* the waits are bounded by the back-off timer, not spun */
    CHILD_CHECK(passes < 50);
    /* the failed ones gave their records back */
    CHILD_CHECK(cycle.get()->free_connection_n > free_n);
    CHILD_CHECK(ls->connection->read->timer_set);

    CHILD_CHECK(setrlimit(RLIMIT_NOFILE, &saved) == 0);

    /* the back-off ends: the replacements are posted, the client taken */
    vln_current_msec = vln_current_msec + cycle.ecf()->accept_mutex_delay;
    vln_event_expire_timers();
    CHILD_CHECK(!ls->connection->read->timer_set);

    for (int i = 0; i < 50 && g_taken.empty(); i++) {
        vln_process_events_and_timers(cycle.get());
    }

    CHILD_CHECK(g_taken.size() == 1);
    CHILD_CHECK(cycle.get()->free_connection_n == free_n);

    evtest::close_socket(client);
    vln_event_acceptex_cancel(cycle.get());
    evtest::close_socket(fd);
    return "";
}

TEST(IocpAcceptLimit, RunningOutOfDescriptorsBacksOffWithoutSpinning)
{
    EXPECT_EQ(evtest::in_child(acceptex_out_of_descriptors), "");
}

}  // namespace
