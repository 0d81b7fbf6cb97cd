/*
 * Connection slots: taking and freeing them, reusing idle connections
 * under pressure, closing, the reusable queue, error classification,
 * the local address and TCP_NODELAY.
 */
#include "conn_test_util.h"
#include "velno.h"
#include "vln_event_posted.h"

using namespace conntest;

namespace {

/* What the fake event method was asked to do. */
struct MethodCall {
    // Events are kept by address, so a test can compare them with c->read or c->write even after
    // the connection was closed.
    vln_event_t  *ev;
    vln_int_t     event;
    vln_uint_t    flags;
};

// Both lists are globals because the event methods are plain function pointers with no context
// argument; SetUp() empties them before each test.
std::vector<MethodCall>         del_calls;
std::vector<vln_connection_t *> del_conn_calls;

// Records the request, then clears ev->active so that the event looks removed to its caller. The
// disabled flag is left as it was.
vln_int_t
fake_del(vln_event_t *ev, vln_int_t event, vln_uint_t flags)
{
    del_calls.push_back({ ev, event, flags });
    ev->active = 0;
    return VLN_OK;
}

// Records only the connection and changes no event flags. Tests install it beside fake_del to see
// which of the two a close picks.
vln_int_t
fake_del_conn(vln_connection_t *c, vln_uint_t flags)
{
    (void) flags;
    del_conn_calls.push_back(c);
    return VLN_OK;
}


/* A worker's connection array in the current cycle, linked into the free
 * list in array order. */
class Slots {
public:
    // The vectors get their final size here and never grow, so the raw pointers stored in the
    // cycle and between the slots stay valid for the life of the object.
    Slots(vln_uint_t n, vln_log_t *log) : conns_(n), revs_(n), wevs_(n)
    {
        vln_memzero(&cycle_, sizeof(vln_cycle_t));
        cycle_.log = log;
        cycle_.connection_n = n;
        cycle_.connections = conns_.data();
        cycle_.read_events = revs_.data();
        cycle_.write_events = wevs_.data();
        // Must come after the vln_memzero() of the cycle, which would wipe the links set here.
        vln_queue_init(&cycle_.reusable_connections_queue);

        for (vln_uint_t i = 0; i < n; i++) {
            vln_memzero(&conns_[i], sizeof(vln_connection_t));
            vln_memzero(&revs_[i], sizeof(vln_event_t));
            vln_memzero(&wevs_[i], sizeof(vln_event_t));
            // Free slots start with closed events and instance 1. The first vln_get_connection()
            // flips the bit, so a fresh slot is handed out with instance 0 and its second use has
            // instance 1 again.
            revs_[i].closed = 1;
            revs_[i].instance = 1;
            wevs_[i].closed = 1;
            conns_[i].read = &revs_[i];
            conns_[i].write = &wevs_[i];
            conns_[i].fd = VLN_INVALID_SOCKET;
            // A free slot uses data as the link to the next free one. With n = 4 the list runs 0,
            // 1, 2, 3 and ends in null.
            conns_[i].data = i + 1 < n ? &conns_[i + 1] : nullptr;
        }

        cycle_.free_connections = conns_.data();
        cycle_.free_connection_n = n;

        // The connection calls made by the tests take no cycle argument, so they are pointed at
        // this one through the global. The old value is put back by the destructor; nested objects
        // must therefore be destroyed in reverse order, as scopes do.
        saved_ = vln_cycle;
        vln_cycle = &cycle_;
    }

    ~Slots() { vln_cycle = saved_; }

    vln_cycle_t *cycle() { return &cycle_; }
    // Slot i of the array, whether it is in use or free. Right after construction at(0) is the
    // slot that will be taken first.
    vln_connection_t *at(size_t i) { return &conns_[i]; }

private:
    vln_cycle_t                    cycle_;
    std::vector<vln_connection_t>  conns_;
    std::vector<vln_event_t>       revs_;
    std::vector<vln_event_t>       wevs_;
    vln_cycle_t                   *saved_;
};


// Isolates the process-wide state the connection code uses: the event method table is saved,
// zeroed and restored around each test. The handler_* counters are not reset here, so a test that
// reads them clears them itself, after take().
class Connections : public ::testing::Test {
protected:
    void SetUp() override
    {
        vln_time_init();
        saved_actions_ = vln_event_actions;
        // With every method null, a test that closes a connection with an active or disabled event
        // has to install fake_del or fake_del_conn first.
        vln_memzero(&vln_event_actions, sizeof(vln_event_actions_t));
        del_calls.clear();
        del_conn_calls.clear();
        // The waiting counter belongs to the process, not to the cycle, so tests compare against
        // this starting value rather than against zero.
        waiting_ = *vln_stat_waiting;
    }

    void TearDown() override { vln_event_actions = saved_actions_; }

    vln_event_actions_t  saved_actions_;
    vln_atomic_uint_t    waiting_;
};


/* Owners of reusable test connections close them when asked. */
size_t                           handler_calls;
size_t                           handler_close_set;
std::vector<vln_connection_t *>  handler_closed;

// Behaves like an owner that obeys: it closes the connection, which takes it off the reusable
// queue and returns its slot to the free list. That is how a pressed vln_get_connection() gains
// free slots.
void
closing_handler(vln_event_t *rev)
{
    vln_connection_t *c = (vln_connection_t *) rev->data;

    handler_calls++;
    // Adds the one-bit flag, so the sum equals handler_calls only if close was already set on
    // every call.
    handler_close_set += c->close;
    handler_closed.push_back(c);
    vln_close_connection(c);
}

// Counts like closing_handler but keeps the connection open, so no slot is gained and the
// connection can still be inspected after the call.
void
stubborn_handler(vln_event_t *rev)
{
    vln_connection_t *c = (vln_connection_t *) rev->data;

    handler_calls++;
    handler_close_set += c->close;
}


/* Takes n slots with shared sockets (never closed here) and makes the
 * first `reusable` of them reusable, oldest first. */
std::vector<vln_connection_t *>
take(vln_uint_t n, vln_uint_t reusable, vln_log_t *log,
    vln_event_handler_pt handler = closing_handler)
{
    std::vector<vln_connection_t *> out;

    for (vln_uint_t i = 0; i < n; i++) {
        // The descriptors 1000, 1001 and so on are made-up numbers. They do no harm because shared
        // is set below, and closing a shared connection does not close its socket.
        vln_connection_t *c = vln_get_connection((vln_socket_t) (1000 + i),
                                                 log);
        EXPECT_NE(c, nullptr);
        if (c == nullptr) {
            // A short result is returned as it is; callers that depend on the count check the
            // size.
            break;
        }
        c->shared = 1;
        c->log = log;
        c->read->log = log;
        c->read->handler = handler;
        out.push_back(c);
    }

    /* only now, so that taking the slots above drains nothing */
    for (vln_uint_t i = 0; i < reusable && i < out.size(); i++) {
        // Each call puts its connection at the head of the queue, so out[0] ends up nearest the
        // tail, which is the end that is drained first.
        vln_reusable_connection(out[i], 1);
    }
    return out;
}


TEST_F(Connections, GetGivesAClearedSlotWithFlippedInstance)
{
    Log    log;
    Slots  slots(4, log.get());

    vln_connection_t *first = slots.at(0);
    // Dirties the slot in three places, the connection and both events, so the checks below can
    // tell a cleared slot from one that merely started out as zeros.
    first->requests = 7;
    first->read->ready = 1;
    first->write->timedout = 1;

    vln_connection_t *c = vln_get_connection(42, log.get());

    ASSERT_EQ(c, first);
    EXPECT_EQ(slots.cycle()->free_connections, slots.at(1));
    EXPECT_EQ(slots.cycle()->free_connection_n, 3u);
    EXPECT_EQ(c->fd, 42);
    EXPECT_EQ(c->log, log.get());
    EXPECT_EQ(c->data, nullptr);
    EXPECT_EQ(c->requests, 0u);
    // The event pointers have to survive the clearing of the slot: slot 0 keeps the first element
    // of each event array.
    EXPECT_EQ(c->read, slots.cycle()->read_events);
    EXPECT_EQ(c->write, slots.cycle()->write_events);

    EXPECT_EQ(c->read->instance, 0u);
    EXPECT_EQ(c->write->instance, 0u);
    EXPECT_EQ(c->read->ready, 0u);
    EXPECT_EQ(c->read->closed, 0u);
    EXPECT_EQ(c->write->timedout, 0u);
    EXPECT_EQ(c->read->index, (vln_uint_t) VLN_INVALID_INDEX);
    EXPECT_EQ(c->write->index, (vln_uint_t) VLN_INVALID_INDEX);
    EXPECT_EQ(c->read->data, c);
    EXPECT_EQ(c->write->data, c);
    EXPECT_EQ(c->read->write, 0u);
    EXPECT_EQ(c->write->write, 1u);

    /* the next use of the slot flips the bit back */
    c->shared = 1;
    // Closing puts the slot back at the head of the free list, so the next get returns the same
    // slot and not slots.at(1).
    vln_close_connection(c);
    EXPECT_EQ(vln_get_connection(43, log.get()), c);
    EXPECT_EQ(c->read->instance, 1u);
    EXPECT_EQ(c->write->instance, 1u);
}


TEST_F(Connections, FreeAndExhaustion)
{
    Log    log;
    Slots  slots(2, log.get());

    vln_connection_t *a = vln_get_connection(1, log.get());
    vln_connection_t *b = vln_get_connection(2, log.get());
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);

    // Nothing was made reusable, so there is no connection to close for a third caller: the result
    // is null and an alert names the limit of 2.
    EXPECT_EQ(vln_get_connection(3, log.get()), nullptr);
    EXPECT_EQ(log.count("[alert]", "2 worker_connections are not enough"),
              1u) << log.text();

    // The free list is last in, first out. After a and then b are freed, b is the head and b->data
    // links to a.
    vln_free_connection(a);
    EXPECT_EQ(slots.cycle()->free_connections, a);
    EXPECT_EQ(slots.cycle()->free_connection_n, 1u);
    vln_free_connection(b);
    EXPECT_EQ(slots.cycle()->free_connections, b);
    EXPECT_EQ(b->data, a);
    EXPECT_EQ(slots.cycle()->free_connection_n, 2u);
}


struct ReuseCase {
    const char  *name;
    // 512 minus this is the number of free slots when the extra connection is asked for: 480
    // leaves 32 and 479 leaves 33.
    vln_uint_t   in_use;      /* of 512 */
    vln_uint_t   reusable;
    // How many connections that single request is expected to close.
    size_t       closed;
};

class ReuseUnderPressure : public Connections,
                           public ::testing::WithParamInterface<ReuseCase> {};

// Pins when and how much is drained. With 32 of 512 slots free draining starts, with 33 it does
// not. The amount is an eighth of the reusable ones, held between 1 and 32: 40 / 8 = 5, 3 / 8 = 0
// is raised to 1, 400 / 8 = 50 is cut to 32, and 16 / 8 = 2.
TEST_P(ReuseUnderPressure, ClosesAnEighthOfTheOldestReusable)
{
    const ReuseCase &t = GetParam();
    Log    log;
    Slots  slots(512, log.get());

    auto held = take(t.in_use, t.reusable, log.get());
    ASSERT_EQ(held.size(), t.in_use);
    // The counters are globals that keep their values from earlier cases, so they are cleared just
    // before the call being measured.
    handler_calls = 0;
    handler_close_set = 0;
    handler_closed.clear();

    EXPECT_NE(vln_get_connection(9999, log.get()), nullptr);

    EXPECT_EQ(handler_calls, t.closed);
    EXPECT_EQ(handler_close_set, t.closed);
    // Every closed connection also left the reusable queue: 40 reusable minus 5 closed leaves 35.
    EXPECT_EQ(slots.cycle()->reusable_connections_n, t.reusable - t.closed);

    /* the longest waiting go first */
    std::vector<vln_connection_t *> oldest(held.begin(),
                                           held.begin() + t.closed);
    // Compares order as well as membership: held[0] became reusable first and has to be closed
    // first.
    EXPECT_EQ(handler_closed, oldest);

    EXPECT_EQ(log.count("[warn]", "512 worker_connections are not enough, "
                                  "reusing connections"),
              t.closed ? 1u : 0u) << log.text();
}

INSTANTIATE_TEST_SUITE_P(Cases, ReuseUnderPressure, ::testing::Values(
    ReuseCase{ "free_32_reusable_40", 480, 40, 5 },
    ReuseCase{ "free_33_reusable_40", 479, 40, 0 },
    ReuseCase{ "free_32_reusable_3", 480, 3, 1 },
    ReuseCase{ "free_32_reusable_400", 480, 400, 32 },
    ReuseCase{ "free_0_reusable_16", 512, 16, 2 }),
    [](const auto &info) { return std::string(info.param.name); });


TEST_F(Connections, ReuseWarningAtMostOncePerSecond)
{
    Log    log;
    Slots  slots(64, log.get());

    // Leaves 2 of 64 slots free with 20 reusable connections, enough for all three requests below
    // to find something to close.
    take(62, 20, log.get());

    ASSERT_NE(vln_get_connection(1, log.get()), nullptr);
    ASSERT_NE(vln_get_connection(2, log.get()), nullptr);
    EXPECT_EQ(log.count("64 worker_connections are not enough, reusing"), 1u);

    /* another second */
    slots.cycle()->connections_reuse_time--;
    // Stepping the stored time back by one makes the last warning look a second old, so this
    // request logs again without the test having to sleep.
    ASSERT_NE(vln_get_connection(3, log.get()), nullptr);
    EXPECT_EQ(log.count("64 worker_connections are not enough, reusing"), 2u);
    EXPECT_EQ(slots.cycle()->connections_reuse_time, vln_time());
}


TEST_F(Connections, ReuseAsksAgainWhenTheConnectionStaysReusable)
{
    // The debug levels are switched on for the "reusing connection again" line counted below.
    Log    log(VLN_LOG_DEBUG | VLN_LOG_DEBUG_CORE);
    Slots  slots(16, log.get());

    // All 16 slots are taken and only held[0] can be asked to go, but its handler never frees the
    // slot.
    auto held = take(16, 1, log.get(), stubborn_handler);
    handler_calls = 0;
    handler_close_set = 0;

    EXPECT_EQ(vln_get_connection(99, log.get()), nullptr);

    // One connection is asked twice: the first request left no slot free and the connection still
    // reusable, so it is tried once more before the get gives up with null and an alert.
    EXPECT_EQ(handler_calls, 2u);
    EXPECT_EQ(handler_close_set, 2u);
    EXPECT_EQ(log.count("reusing connection again"), 1u);
    EXPECT_EQ(log.count("[alert]", "16 worker_connections are not enough"),
              1u);
}


TEST_F(Connections, ReusableQueueKeepsCountsAndOrder)
{
    Log    log;
    Slots  slots(8, log.get());

    auto held = take(3, 0, log.get());
    vln_queue_t *q = &slots.cycle()->reusable_connections_queue;

    vln_reusable_connection(held[0], 1);
    vln_reusable_connection(held[1], 1);
    vln_reusable_connection(held[2], 1);
    EXPECT_EQ(slots.cycle()->reusable_connections_n, 3u);
    // The global waiting counter moves together with the queue length of the cycle.
    EXPECT_EQ(*vln_stat_waiting, waiting_ + 3);
    EXPECT_EQ(vln_queue_head(q), &held[2]->queue);
    EXPECT_EQ(vln_queue_last(q), &held[0]->queue);

    /* making it reusable again moves it to the head */
    vln_reusable_connection(held[0], 1);
    // Still 3: a connection already in the queue is moved, not counted a second time.
    EXPECT_EQ(slots.cycle()->reusable_connections_n, 3u);
    EXPECT_EQ(vln_queue_head(q), &held[0]->queue);
    EXPECT_EQ(vln_queue_last(q), &held[1]->queue);

    vln_reusable_connection(held[1], 0);
    // The repeated call must change nothing. If it lowered the counts again, they would read 1
    // here instead of 2.
    vln_reusable_connection(held[1], 0);
    EXPECT_EQ(held[1]->reusable, 0u);
    EXPECT_EQ(slots.cycle()->reusable_connections_n, 2u);
    EXPECT_EQ(*vln_stat_waiting, waiting_ + 2);

    // Closed while still reusable: the close itself has to unlink them and lower both counts, or
    // the queue would keep pointing at free slots.
    vln_close_connection(held[0]);
    vln_close_connection(held[2]);
    EXPECT_TRUE(vln_queue_empty(q));
    EXPECT_EQ(slots.cycle()->reusable_connections_n, 0u);
    EXPECT_EQ(*vln_stat_waiting, waiting_);
}


TEST_F(Connections, CloseLeavesNothingBehind)
{
    Log    log;
    Slots  slots(4, log.get());
    vln_event_timer_init(log.get());
    // Needed because both events are flagged below and the method table was zeroed in SetUp().
    // del_conn stays null, so removal goes event by event.
    vln_event_actions.del = fake_del;

    // s still holds the descriptor that the connection closes. The release() at the end keeps the
    // destructor of s from closing the same number again.
    Sock  s(win32::socket(AF_INET, SOCK_STREAM, 0));
    vln_connection_t *c = vln_get_connection(s, log.get());
    ASSERT_NE(c, nullptr);
    c->read->log = log.get();
    c->write->log = log.get();

    vln_event_timer_arm(c->read, 1000);
    vln_event_timer_arm(c->write, 60000);
    // Shows that the timers really are armed, so the VLN_TIMER_INFINITE found after the close
    // means they were removed.
    ASSERT_NE(vln_event_find_timer(), VLN_TIMER_INFINITE);

    // One event is active and the other only disabled; either flag is enough to require removal,
    // hence two recorded calls.
    c->read->active = 1;
    c->write->disabled = 1;

    // The queue lives on the stack, so an event left posted would keep links into a dead frame.
    vln_queue_t  posted;
    vln_queue_init(&posted);
    vln_event_post(c->write, &posted);

    vln_reusable_connection(c, 1);

    vln_close_connection(c);

    EXPECT_EQ(c->fd, VLN_INVALID_SOCKET);
    EXPECT_EQ(vln_event_find_timer(), VLN_TIMER_INFINITE);
    EXPECT_EQ(c->read->timer_set, 0u);
    EXPECT_EQ(c->write->timer_set, 0u);
    EXPECT_TRUE(vln_queue_empty(&posted));
    EXPECT_EQ(c->write->posted, 0u);
    EXPECT_EQ(c->read->closed, 1u);
    EXPECT_EQ(c->write->closed, 1u);
    EXPECT_EQ(c->reusable, 0u);
    EXPECT_EQ(slots.cycle()->reusable_connections_n, 0u);
    EXPECT_EQ(slots.cycle()->free_connections, c);
    EXPECT_EQ(slots.cycle()->free_connection_n, 4u);

    ASSERT_EQ(del_calls.size(), 2u);
    EXPECT_EQ(del_calls[0].ev, c->read);
    EXPECT_EQ(del_calls[0].event, VLN_READ_EVENT);
    // VLN_CLOSE_EVENT tells the event method that the descriptor itself is about to be closed.
    EXPECT_EQ(del_calls[0].flags, (vln_uint_t) VLN_CLOSE_EVENT);
    EXPECT_EQ(del_calls[1].ev, c->write);
    EXPECT_EQ(del_calls[1].event, VLN_WRITE_EVENT);
    EXPECT_EQ(del_calls[1].flags, (vln_uint_t) VLN_CLOSE_EVENT);

    /* the socket is gone */
    EXPECT_EQ(win32::closesocket(s.release()), win32::SOCKET_ERROR);
    EXPECT_EQ(log.text(), "");
}


TEST_F(Connections, CloseUsesTheMethodsConnectionRemoval)
{
    Log    log;
    Slots  slots(2, log.get());

    // Both methods are installed, so the empty del_calls at the end shows that del_conn replaces
    // the removal of single events.
    vln_event_actions.del = fake_del;
    vln_event_actions.del_conn = fake_del_conn;

    Sock  s(win32::socket(AF_INET, SOCK_STREAM, 0));
    // The connection takes over the descriptor here, and its close is what closes the socket.
    vln_connection_t *c = vln_get_connection(s.release(), log.get());
    c->read->active = 1;

    vln_close_connection(c);

    ASSERT_EQ(del_conn_calls.size(), 1u);
    EXPECT_EQ(del_conn_calls[0], c);
    EXPECT_TRUE(del_calls.empty());
}


TEST_F(Connections, CloseOfASharedSocketLeavesIt)
{
    Log    log;
    Slots  slots(2, log.get());

    vln_event_actions.del = fake_del;

    Sock  s(win32::socket(AF_INET, SOCK_STREAM, 0));
    vln_connection_t *c = vln_get_connection(s, log.get());
    c->shared = 1;
    c->read->active = 1;

    vln_close_connection(c);

    // For a shared socket neither the events are removed nor the descriptor closed, although the
    // read event is active. The slot is still freed and fd is still invalidated.
    EXPECT_TRUE(del_calls.empty());
    EXPECT_EQ(c->fd, VLN_INVALID_SOCKET);
    EXPECT_EQ(slots.cycle()->free_connection_n, 2u);
    int type = 0, len = sizeof(int);
    // A socket option can be read only from an open socket, so success shows that the descriptor
    // survived. s closes it when the scope ends.
    EXPECT_EQ(win32::getsockopt(s, SOL_SOCKET, SO_TYPE, (char *) &type, &len),
              0);
}


TEST_F(Connections, CloseTwiceOnlyComplains)
{
    Log    log;
    Slots  slots(2, log.get());

    vln_connection_t *c = vln_get_connection(5, log.get());
    c->shared = 1;
    vln_close_connection(c);
    ASSERT_EQ(slots.cycle()->free_connection_n, 2u);

    // The slot is already the head of the free list. Freeing it again would raise the count to 3
    // of 2 and make its data link point to itself.
    vln_close_connection(c);

    EXPECT_EQ(log.count("[alert]", "connection already closed"), 1u);
    EXPECT_EQ(slots.cycle()->free_connection_n, 2u);
    EXPECT_EQ(slots.cycle()->free_connections, c);
}


TEST_F(Connections, CloseOfABadSocketIsCritical)
{
    Log    log;
    Slots  slots(2, log.get());

    /* a descriptor number that names nothing */
    Sock  s(win32::socket(AF_INET, SOCK_STREAM, 0));
    // Saved first, because reset() replaces the stored value with VLN_INVALID_SOCKET.
    vln_socket_t fd = s.get();
    s.reset();

    vln_connection_t *c = vln_get_connection(fd, log.get());
    // Even an owner that asks for the mild info level gets this failure logged as critical.
    c->log_error = VLN_ERROR_INFO;
    vln_close_connection(c);

    EXPECT_EQ(log.count("[crit]", "closesocket() " + std::to_string(fd)
                                  + " failed (10038: "), 1u) << log.text();
}


TEST_F(Connections, CloseIdleConnectionsAsksOnlyIdleOnes)
{
    Log    log;
    Slots  slots(6, log.get());

    // The stubborn handler keeps the slots in use, so their close flags can be read afterwards.
    // The slots come in array order, which makes held[i] slot i and leaves slots 4 and 5 free.
    auto held = take(4, 0, log.get(), stubborn_handler);
    held[1]->idle = 1;
    held[3]->idle = 1;
    /* an idle flag left on a free slot means nothing */
    slots.at(5)->idle = 1;
    handler_calls = 0;

    // Sets close on a connection before calling its read handler. Only held[1] and held[3] are
    // both in use and idle, hence two calls.
    vln_close_idle_connections(slots.cycle());

    EXPECT_EQ(handler_calls, 2u);
    EXPECT_EQ(held[0]->close, 0u);
    EXPECT_EQ(held[1]->close, 1u);
    EXPECT_EQ(held[2]->close, 0u);
    EXPECT_EQ(held[3]->close, 1u);
}


/* ---- error classification ------------------------------------------- */

struct ErrorCase {
    vln_err_t    err;
    // The setting of the connection's owner: either a level, or one particular error to be
    // ignored.
    unsigned     log_error;
    // 0 when the error is ignored, VLN_ERROR otherwise.
    vln_int_t    rc;
    const char  *level;    /* null: nothing logged */
};

class ConnectionError : public Connections,
                        public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(ConnectionError, LevelFollowsTheErrorAndTheSetting)
{
    const ErrorCase &t = GetParam();
    // Info has to be let through, or the "[info]" cases would look the same as the ignored ones.
    Log   log(VLN_LOG_INFO);
    Conn  conn(VLN_INVALID_SOCKET, log.get());

    conn.c.log_error = t.log_error;

    EXPECT_EQ(vln_connection_error(&conn.c, t.err, "op() failed"), t.rc);

    if (t.level == nullptr) {
        EXPECT_EQ(log.text(), "");
    } else {
        std::string code = " (" + std::to_string(t.err) + ": ";
        // The code and its text follow the message only for a nonzero error: 10054 gives "op()
        // failed (10054: ", while 0 ends the line right after the message.
        EXPECT_EQ(log.count(t.level, t.err ? "op() failed" + code
                                           : "op() failed\n"), 1u)
            << log.text();
    }
}

// An ignore setting silences only its own kind of error; for other network errors it acts like the
// info setting, as 10054 with VLN_ERROR_IGNORE_EMSGSIZE shows. Network errors are logged no higher
// than "[error]", even with VLN_ERROR_ALERT, while the unexpected ones are alerts even with
// VLN_ERROR_INFO.
INSTANTIATE_TEST_SUITE_P(Cases, ConnectionError, ::testing::Values(
    /* resets, and aborts, are not logged when the owner ignores them */
    ErrorCase{ 10054, VLN_ERROR_IGNORE_ECONNRESET, 0, nullptr },
    ErrorCase{ 10053, VLN_ERROR_IGNORE_ECONNRESET, 0, nullptr },
    ErrorCase{ 10054, VLN_ERROR_ALERT, VLN_ERROR, "[error]" },
    ErrorCase{ 10054, VLN_ERROR_ERR, VLN_ERROR, "[error]" },
    ErrorCase{ 10054, VLN_ERROR_INFO, VLN_ERROR, "[info]" },
    ErrorCase{ 10054, VLN_ERROR_IGNORE_EMSGSIZE, VLN_ERROR, "[info]" },
    /* refusals and the other network errors */
    ErrorCase{ 10061, VLN_ERROR_ALERT, VLN_ERROR, "[error]" },
    ErrorCase{ 10061, VLN_ERROR_INFO, VLN_ERROR, "[info]" },
    ErrorCase{ 10061, VLN_ERROR_IGNORE_ECONNRESET, VLN_ERROR, "[info]" },
    ErrorCase{ 10060, VLN_ERROR_IGNORE_EINVAL, VLN_ERROR, "[info]" },
    ErrorCase{ 10065, VLN_ERROR_ERR, VLN_ERROR, "[error]" },
    ErrorCase{ 10057, VLN_ERROR_INFO, VLN_ERROR, "[info]" },
    ErrorCase{ 0, VLN_ERROR_ERR, VLN_ERROR, "[error]" },
    /* message too long */
    ErrorCase{ 10040, VLN_ERROR_IGNORE_EMSGSIZE, 0, nullptr },
    ErrorCase{ 10040, VLN_ERROR_INFO, VLN_ERROR, "[alert]" },
    /* invalid argument */
    ErrorCase{ 10022, VLN_ERROR_IGNORE_EINVAL, 0, nullptr },
    ErrorCase{ 10022, VLN_ERROR_INFO, VLN_ERROR, "[alert]" },
    /* everything else is ours */
    ErrorCase{ 10013, VLN_ERROR_INFO, VLN_ERROR, "[alert]" },
    ErrorCase{ 10038, VLN_ERROR_IGNORE_ECONNRESET, VLN_ERROR, "[alert]" }));


/* ---- local address and TCP_NODELAY ----------------------------------- */

TEST_F(Connections, LocalSockaddrOfAWildcardListenerIsAsked)
{
    Log          log;
    Sock         client, server;
    u_char       text[VLN_SOCKADDR_STRLEN];
    vln_pool_t  *pool = vln_create_pool(1024, log.get());

    tcp_pair(&client, &server);
    uint16_t port = port_of(server);

    Conn  conn(server, log.get());
    conn.c.pool = pool;

    sockaddr_in any = loopback4(port);
    // A wildcard address does not say which local address the peer reached, so the function has to
    // ask the socket, which answers 127.0.0.1.
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    conn.c.local_sockaddr = (struct sockaddr *) &any;
    conn.c.local_socklen = sizeof(any);

    // On input len is the room in the buffer, on success the length of the text. That is why it is
    // set again before the second call.
    vln_str_t s = { sizeof(text), text };
    ASSERT_EQ(vln_connection_local_sockaddr(&conn.c, &s, 1), VLN_OK);
    EXPECT_EQ(std::string((char *) s.data, s.len),
              "127.0.0.1:" + std::to_string(port));
    // The connection gets a new address record instead of having the old one overwritten, since a
    // listener's address may be used by others.
    EXPECT_NE(conn.c.local_sockaddr, (struct sockaddr *) &any);
    EXPECT_EQ(conn.c.local_socklen, sizeof(sockaddr_in));

    s.len = sizeof(text);
    ASSERT_EQ(vln_connection_local_sockaddr(&conn.c, &s, 0), VLN_OK);
    EXPECT_EQ(std::string((char *) s.data, s.len), "127.0.0.1");

    // Without a string to fill, the call only makes sure that the local address is known.
    EXPECT_EQ(vln_connection_local_sockaddr(&conn.c, nullptr, 0), VLN_OK);

    vln_destroy_pool(pool);
}


TEST_F(Connections, LocalSockaddrKnownIsKept)
{
    Log    log;
    Conn   conn(VLN_INVALID_SOCKET, log.get());
    u_char text[VLN_SOCKADDR_STRLEN];

    // A specific address needs no query. The record has no socket, so the result can come only
    // from this address; the last argument 1 adds the port.
    sockaddr_in6 a = loopback6(8443);
    conn.c.local_sockaddr = (struct sockaddr *) &a;
    conn.c.local_socklen = sizeof(a);

    /* no socket: asking it would fail */
    vln_str_t s = { sizeof(text), text };
    ASSERT_EQ(vln_connection_local_sockaddr(&conn.c, &s, 1), VLN_OK);
    EXPECT_EQ(std::string((char *) s.data, s.len), "[::1]:8443");
    EXPECT_EQ(log.text(), "");
}


TEST_F(Connections, LocalSockaddrFailureIsReported)
{
    Log    log;
    Conn   conn(VLN_INVALID_SOCKET, log.get());

    // With neither a stored address nor a valid socket there is nothing to report, and
    // local_sockaddr stays null.
    EXPECT_EQ(vln_connection_local_sockaddr(&conn.c, nullptr, 0), VLN_ERROR);
    EXPECT_EQ(log.count("[alert]", "getsockname() failed (10038: "), 1u)
        << log.text();
    EXPECT_EQ(conn.c.local_sockaddr, nullptr);
}


TEST_F(Connections, TcpNodelayIsSetOnce)
{
    Log   log;
    Sock  client, server;
    // Starts at -1, a value the option does not return here, so an output left unwritten cannot
    // pass for 1.
    int   on = -1, len = sizeof(int);

    tcp_pair(&client, &server);

    Conn  conn(server, log.get());

    ASSERT_EQ(vln_tcp_nodelay(&conn.c), VLN_OK);
    EXPECT_EQ(conn.c.tcp_nodelay, (unsigned) VLN_TCP_NODELAY_SET);
    ASSERT_EQ(win32::getsockopt(server, IPPROTO_TCP, TCP_NODELAY,
                                (char *) &on, &len), 0);
    EXPECT_EQ(on, 1);

    /* disabled by the owner: left alone */
    int off = 0;
    win32::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, (const char *) &off,
                      sizeof(int));
    conn.c.tcp_nodelay = VLN_TCP_NODELAY_DISABLED;
    // The disabled state counts as success but skips the socket call: the option, set to 0 just
    // above, must not go back to 1.
    ASSERT_EQ(vln_tcp_nodelay(&conn.c), VLN_OK);
    win32::getsockopt(server, IPPROTO_TCP, TCP_NODELAY, (char *) &on, &len);
    EXPECT_EQ(on, 0);
    EXPECT_EQ(conn.c.tcp_nodelay, (unsigned) VLN_TCP_NODELAY_DISABLED);

    Conn  bad(VLN_INVALID_SOCKET, log.get());
    EXPECT_EQ(vln_tcp_nodelay(&bad.c), VLN_ERROR);
    // A failed attempt must not be recorded as set, or later calls would take the option to be in
    // force.
    EXPECT_EQ(bad.c.tcp_nodelay, (unsigned) VLN_TCP_NODELAY_UNSET);
    EXPECT_EQ(log.count("[alert]", "setsockopt(TCP_NODELAY) failed"), 1u)
        << log.text();
}

} /* namespace */
