/*
 * Accepting over a loopback listener with a stand-in protocol handler:
 * one or all connections per wake-up, what an accepted connection gets,
 * counters and numbers, debug_connection, the silent lost race, aborted
 * connections, no free slot, and the back-off when accept() keeps
 * failing (through the fault hook, and for real with a descriptor limit
 * in a child process).
 */
#include "event_test_util.h"

#include <memory>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using evtest::in_child;
using evtest::Log;

/* What the handler saw of one accepted connection. */
struct Accepted {
    vln_atomic_uint_t  number;
    std::string        addr;
    vln_uint_t         log_level;
    // True only if all four I/O functions of the connection are those of vln_os_io.
    bool               io;
    bool               write_ready;
    // Compares pointers, not addresses: the connection has to share the listening socket's
    // sockaddr.
    bool               local;
    bool               log_context_cleared;
    // Read inside the handler, so it counts the connection being handled as well.
    vln_atomic_uint_t  active;
};

// Global because the handler is a plain function that is given nothing but the connection. SetUp
// empties it, as it would otherwise carry over from test to test.
std::vector<Accepted>  g_accepted;

/* Records the connection and closes it as a protocol would. */
void
handler(vln_connection_t *c)
{
    Accepted    a;
    // Kept in a local, since c is no longer read once the connection is closed and the pool is
    // destroyed only after that.
    vln_pool_t *pool = c->pool;

    a.number = c->number;
    a.addr.assign((char *) c->addr_text.data, c->addr_text.len);
    a.log_level = c->log->log_level;
    a.io = c->recv == vln_os_io.recv && c->send == vln_os_io.send
           && c->recv_chain == vln_os_io.recv_chain
           && c->send_chain == vln_os_io.send_chain;
    a.write_ready = c->write->ready;
    a.local = c->local_sockaddr == c->listening->sockaddr
              && c->local_socklen == c->listening->socklen;
    // The connection must have a log of its own, not the listener's, with the handler and data
    // used during accepting removed, and its pool must report to that same log.
    a.log_context_cleared = c->log->handler == NULL && c->log->data == NULL
                            && c->log != c->listening->logp
                            && c->pool->log == c->log;
    a.active = *vln_stat_active;

    g_accepted.push_back(a);

    // The connection is closed first, then its pool goes, then the active count drops. Without
    // that last step the count would grow with each connection and the tests comparing it would
    // fail.
    vln_close_connection(c);
    vln_destroy_pool(pool);
    (void) vln_atomic_fetch_add(vln_stat_active, -1);
}


// Taken from the front, one for each call of the hook. Zero, returned once it is empty, means no
// fault.
std::vector<vln_err_t>  g_faults;

/* The fault hook: the next planned error, then none. */
vln_err_t
planned_fault(vln_event_t *)
{
    if (g_faults.empty()) {
        return 0;
    }

    vln_err_t err = g_faults.front();
    g_faults.erase(g_faults.begin());
    return err;
}

/* The same error for ever. */
vln_err_t  g_always;

// Unlike planned_fault this never runs dry, so accepting keeps failing until the test removes the
// hook.
vln_err_t
persistent_fault(vln_event_t *)
{
    return g_always;
}


class EventAccept : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_accepted.clear();
        g_faults.clear();
        // The clock is global and some tests move it forward, so it is put back in TearDown.
        saved_msec_ = vln_current_msec;

        // slots() is virtual and called from SetUp, not from a constructor, so a derived fixture's
        // override takes effect.
        cycle_ = std::make_unique<evtest::Cycle>(log_.get(), slots());
        fd_ = evtest::listener4();
        ls_ = cycle_->listen(fd_, handler);
    }

    void TearDown() override
    {
        vln_event_accept_fault = NULL;

        for (auto &s : clients_) {
            evtest::close_socket(s);
        }

        // The event and its timer are taken out before the socket and the cycle go, because a
        // timer left in the tree would point into a cycle that no longer exists. The connection is
        // null when a test has closed the listeners itself.
        if (ls_->connection && ls_->connection->read->active) {
            vln_del_event(ls_->connection->read, VLN_READ_EVENT, 0);
        }

        if (ls_->connection && ls_->connection->read->timer_set) {
            vln_event_timer_disarm(ls_->connection->read);
        }

        evtest::close_socket(fd_);
        cycle_.reset();
        vln_current_msec = saved_msec_;
    }

    virtual vln_uint_t slots() { return 16; }

    // Not part of SetUp, so that a test can first change the configuration or add a listener. A
    // failed assertion here only leaves start(); the test itself runs on.
    void start()
    {
        cycle_->use(vln_select_module);
        ASSERT_EQ(vln_event_process_init(cycle_->get()), VLN_OK)
            << log_.text();
    }

    void connect(int n)
    {
        // Nothing is accepted here. The clients wait in the listener's backlog until a pass, or a
        // direct call of vln_event_accept, takes them.
        for (int i = 0; i < n; i++) {
            clients_.push_back(evtest::connect_to(fd_));
        }
    }

    /* One pass of the loop. */
    void pass() { vln_process_events_and_timers(cycle_->get()); }

    /* Passes until n connections were accepted, a bounded number. */
    void pass_until(size_t n)
    {
        // The limit of 50 turns a connection that never arrives into a failed count instead of an
        // endless loop.
        for (int i = 0; i < 50 && g_accepted.size() < n; i++) {
            pass();
        }
    }

    vln_event_t *rev() { return ls_->connection->read; }

    Log                             log_;
    std::unique_ptr<evtest::Cycle>  cycle_;
    vln_socket_t                    fd_;
    // Points into the cycle's listening array and is not owned. A test that adds a second listener
    // has to fetch it again.
    vln_listening_t                *ls_;
    std::vector<vln_socket_t>       clients_;
    vln_msec_t                      saved_msec_;
};


TEST_F(EventAccept, OneConnectionPerWakeUpWithoutMultiAccept)
{
    start();
    connect(3);

    // The counters run on from test to test, so only the differences are checked.
    vln_atomic_uint_t accepted = *vln_stat_accepted;
    vln_atomic_uint_t handled = *vln_stat_handled;
    vln_atomic_uint_t active = *vln_stat_active;

    pass();
    EXPECT_EQ(g_accepted.size(), 1u);

    pass_until(3);
    ASSERT_EQ(g_accepted.size(), 3u) << log_.text();

    EXPECT_EQ(*vln_stat_accepted - accepted, 3u);
    EXPECT_EQ(*vln_stat_handled - handled, 3u);
    EXPECT_EQ(*vln_stat_active, active);

    for (size_t i = 0; i < 3; i++) {
        const Accepted &a = g_accepted[i];

        EXPECT_EQ(a.addr, "127.0.0.1");
        EXPECT_TRUE(a.io);
        EXPECT_TRUE(a.write_ready);
        EXPECT_TRUE(a.local);
        EXPECT_TRUE(a.log_context_cleared);
        // Each connection is closed in its handler before the next is accepted, so the count is
        // one above the start every time instead of climbing to three.
        EXPECT_EQ(a.active, active + 1);
        EXPECT_EQ(a.log_level & VLN_LOG_DEBUG_CONNECTION, 0u);

        if (i) {
            EXPECT_EQ(a.number, g_accepted[i - 1].number + 1);
        }
    }

    EXPECT_GE(g_accepted[0].number, 1u);
    EXPECT_EQ(log_.text(), "");
}


TEST_F(EventAccept, MultiAcceptTakesEveryWaitingConnection)
{
    cycle_->ecf()->multi_accept = 1;
    start();
    connect(4);

    pass();
    EXPECT_EQ(g_accepted.size(), 4u) << log_.text();

    /* the loop ended on "would block", silently */
    EXPECT_EQ(log_.text(), "");
    // Running out of waiting connections is the normal end of the loop and not a failure: the
    // listener stays registered and no back-off timer is set.
    EXPECT_TRUE(rev()->active);
    EXPECT_FALSE(rev()->timer_set);
}


TEST_F(EventAccept, LostRaceIsSilent)
{
    start();

    /* another worker took the connection first: nothing is waiting */
    vln_event_accept(rev());

    EXPECT_TRUE(g_accepted.empty());
    EXPECT_EQ(log_.text(), "");
    EXPECT_TRUE(rev()->active);
    EXPECT_FALSE(rev()->timer_set);
}


TEST_F(EventAccept, DebugConnectionRaisesTheLogOfMatchingPeers)
{
    struct { const char *range; bool debug; } cases[] = {
        { "127.0.0.1", true },
        { "127.0.0.0/8", true },
        { "10.0.0.0/8", false },
        { "127.0.0.2", false },
        { "::1", false },
        { "0.0.0.0/0", true },
        { NULL, false },
    };

    start();

    for (const auto &tc : cases) {
        vln_array_t *a = &cycle_->ecf()->debug_connection;

        // Emptied in place, so each case is matched against its own range only.
        a->nelts = 0;

        if (tc.range) {
            vln_str_t   text;
            vln_cidr_t *c = (vln_cidr_t *) vln_array_push(a);

            text.data = (u_char *) tc.range;
            text.len = strlen(tc.range);
            ASSERT_NE(vln_ptocidr(&text, c), VLN_ERROR);
        }

        g_accepted.clear();
        connect(1);
        pass_until(1);

        ASSERT_EQ(g_accepted.size(), 1u) << (tc.range ? tc.range : "none");

        vln_uint_t level = g_accepted[0].log_level;
        EXPECT_EQ((level & VLN_LOG_DEBUG_CONNECTION) != 0, tc.debug)
            << (tc.range ? tc.range : "none");

        if (tc.debug) {
            // A match turns on all the debug bits, not just the one for connections.
            EXPECT_EQ(level & VLN_LOG_DEBUG_ALL,
                      (vln_uint_t) VLN_LOG_DEBUG_ALL);
        }
    }

    /* the listening socket's own log is never raised */
    EXPECT_EQ(ls_->log.log_level, (vln_uint_t) VLN_LOG_INFO);
}


TEST_F(EventAccept, AbortedConnectionsCostALineOnly)
{
    // The fault takes the place of one accept() and uses up no client. With multi_accept the loop
    // goes on and takes both connections; without it the call ends after the fault, leaving both
    // for later passes.
    struct { bool multi; size_t accepted; } cases[] = {
        { true, 2 }, { false, 0 },
    };

    start();
    vln_event_accept_fault = planned_fault;

    for (const auto &tc : cases) {
        log_.clear();
        g_accepted.clear();
        cycle_->ecf()->multi_accept = tc.multi;

        connect(2);
        g_faults = { win32::WSAECONNABORTED };

        vln_event_accept(rev());

        EXPECT_EQ(log_.count("[error]", "accept() failed (10053"), 1u)
            << log_.text();
        EXPECT_EQ(g_accepted.size(), tc.accepted) << "multi " << tc.multi;
        // An aborted connection says nothing about the next one, so the listener stays on and no
        // timer is set.
        EXPECT_TRUE(rev()->active);
        EXPECT_FALSE(rev()->timer_set);

        pass_until(2);
        EXPECT_EQ(g_accepted.size(), 2u);
    }
}


TEST_F(EventAccept, PersistentErrorsBackOffAndRecover)
{
    struct { vln_err_t err; const char *level; } cases[] = {
        { win32::WSAEMFILE, "[crit]" },
        { win32::WSAENOBUFS, "[alert]" },
        { win32::WSAEINVAL, "[alert]" },
    };

    vln_socket_t     fd2 = evtest::listener4();
    vln_listening_t *ls2 = cycle_->listen(fd2, handler);

    // Adding the second listener may have moved the array, so the first one is looked up again
    // from its start.
    ls_ = (vln_listening_t *) cycle_->get()->listening.elts;
    // Set before start() to a value that can be recognised when the timer is checked.
    cycle_->ecf()->accept_mutex_delay = 700;
    start();

    for (const auto &tc : cases) {
        SCOPED_TRACE(std::to_string(tc.err));

        log_.clear();
        g_accepted.clear();
        g_always = tc.err;
        vln_event_accept_fault = persistent_fault;

        /* the connection waits: one pass meets the error */
        connect(1);
        pass();

        std::string want = "accept() failed (" + std::to_string(tc.err);
        // Only the first listener has a client waiting, so there is one line although two sockets
        // listen.
        EXPECT_EQ(log_.count(tc.level, want), 1u) << log_.text();
        EXPECT_TRUE(g_accepted.empty());

        /* every listening socket is off, this one waits on its timer */
        EXPECT_FALSE(ls_[0].connection->read->active);
        EXPECT_FALSE(ls_[1].connection->read->active);
        ASSERT_TRUE(rev()->timer_set);
        EXPECT_EQ(vln_event_find_timer(), (vln_msec_t) 700);

        /* accepting stays off: more passes log nothing more */
        pass();
        EXPECT_EQ(log_.count("accept() failed"), 1u) << log_.text();

        /* the back-off ends and the connection is taken */
        vln_event_accept_fault = NULL;
        // The clock is moved by hand so that the timer is due without a wait. The hook is already
        // gone by then, since the expiring timer both turns the listeners on again and accepts at
        // once, with no further pass.
        vln_current_msec = vln_current_msec + 700;
        vln_event_expire_timers();

        EXPECT_EQ(g_accepted.size(), 1u) << log_.text();
        EXPECT_TRUE(ls_[0].connection->read->active);
        EXPECT_TRUE(ls_[1].connection->read->active);
        EXPECT_FALSE(rev()->timedout);
        EXPECT_FALSE(rev()->timer_set);
    }

    // TearDown looks after ls_ only, so the second listener's event has to be removed here, before
    // its socket is closed.
    vln_del_event(ls2->connection->read, VLN_READ_EVENT, 0);
    evtest::close_socket(fd2);
}


TEST_F(EventAccept, ClosingTheListenersForgetsTheBackOffTimer)
{
    start();

    vln_event_accept_fault = persistent_fault;
    g_always = win32::WSAEMFILE;

    connect(1);
    pass();
    ASSERT_TRUE(rev()->timer_set);

    // Fetched before closing, because rev() goes through the listener's connection.
    vln_event_t *ev = rev();

    vln_close_listening_sockets(cycle_->get());
    // The descriptor has been closed along with the listeners, so TearDown must not close that
    // number again.
    fd_ = VLN_INVALID_SOCKET;

    /* the slot is free, and nothing of it is left in the tree */
    EXPECT_FALSE(ev->timer_set);
    EXPECT_EQ(vln_event_find_timer(), VLN_TIMER_INFINITE);
    EXPECT_FALSE(ev->posted);

    // Makes TearDown skip the event and timer clean-up, which would otherwise use a connection
    // already given back.
    ls_->connection = NULL;
}


TEST_F(EventAccept, LogContextNamesTheListeningAddress)
{
    u_char     buf[128];
    vln_log_t  log;

    vln_memzero(&log, sizeof(log));
    log.data = &ls_->addr_text;

    u_char *end = vln_accept_log_error(&log, buf, sizeof(buf));

    // The text is measured from the returned end, so the function need not terminate it.
    EXPECT_EQ(std::string((char *) buf, end - buf),
              " while accepting new connection on 127.0.0.1:test");
}


class EventAcceptFull : public EventAccept {
protected:
    /* the listening socket takes the only slot */
    vln_uint_t slots() override { return 1; }
};


TEST_F(EventAcceptFull, NoFreeSlotClosesTheConnection)
{
    start();
    EXPECT_EQ(cycle_->get()->free_connection_n, 0u);

    vln_atomic_uint_t accepted = *vln_stat_accepted;
    vln_atomic_uint_t active = *vln_stat_active;

    connect(1);
    vln_event_accept(rev());

    EXPECT_EQ(log_.count("[alert]", "1 worker_connections are not enough"),
              1u) << log_.text();
    EXPECT_TRUE(g_accepted.empty());
    // The accept() itself succeeded, so it is counted as accepted, while the active count ends
    // where it began.
    EXPECT_EQ(*vln_stat_accepted - accepted, 1u);
    EXPECT_EQ(*vln_stat_active, active);

    /* the client sees its connection end */
    win32::WSAPOLLFD  pfd = { clients_[0], win32::POLLIN, 0 };
    ASSERT_EQ(win32::WSAPoll(&pfd, 1, 5000), 1);

    char buf[8];
    EXPECT_LE(win32::recv(clients_[0], buf, sizeof(buf), 0), 0);
}


/* accept() meets the process's descriptor limit for real. */
std::string
out_of_descriptors()
{
    // Runs in a child process without the fixture, so the lowered limit and the moved clock do not
    // reach the other tests.
    Log            log;
    evtest::Cycle  cycle(log.get());
    vln_socket_t   fd = evtest::listener4();
    vln_socket_t   client;
    struct rlimit  saved, low;
    int            lowest;

    g_accepted.clear();
    cycle.listen(fd, handler);
    cycle.use(vln_select_module);
    CHILD_CHECK(vln_event_process_init(cycle.get()) == VLN_OK);

    vln_listening_t *ls = (vln_listening_t *) cycle.get()->listening.elts;
    vln_event_t     *rev = ls->connection->read;

    // The client needs a descriptor too, so it connects before the limit drops.
    client = evtest::connect_to(fd);

    /* no descriptor above the ones open now can be made */
    lowest = dup(0);
    close(lowest);
    getrlimit(RLIMIT_NOFILE, &saved);
    low = saved;
    low.rlim_cur = (rlim_t) lowest;
    CHILD_CHECK(setrlimit(RLIMIT_NOFILE, &low) == 0);

    vln_event_accept(rev);

    // Restored at once, as the accept after the back-off needs a descriptor.
    CHILD_CHECK(setrlimit(RLIMIT_NOFILE, &saved) == 0);

    CHILD_CHECK(log.count("[crit]", "accept() failed (10024") == 1);
    CHILD_CHECK(g_accepted.empty());
    CHILD_CHECK(!rev->active);
    CHILD_CHECK(rev->timer_set);

    /* the back-off ends: the waiting connection is accepted */
    vln_current_msec = vln_current_msec + cycle.ecf()->accept_mutex_delay;
    vln_event_expire_timers();

    CHILD_CHECK(g_accepted.size() == 1);
    CHILD_CHECK(rev->active);

    evtest::close_socket(client);
    // An empty string means success; the test compares the child's result with it.
    return "";
}


TEST(EventAcceptLimit, RunningOutOfDescriptorsBacksOff)
{
    EXPECT_EQ(in_child(out_of_descriptors), "");
}

}  // namespace
