/*
 * The event core around the methods: one pass of the loop (order of the
 * queues and timers, the bounded and the zero wait), arming events for
 * the level-triggered methods, the init-process hook that builds the
 * connection array and the listening slots, and the init-module hook with
 * the built-in shared zone.
 */
#include "event_test_util.h"
#include "vln_core_module.h"

#include <memory>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using evtest::Conn;
using evtest::in_child;
using evtest::Log;
using evtest::Pair;
using evtest::queued;

// Filled by Named::run() in the order the handlers ran. It is shared by the whole process, so
// SetUp() empties it before each test.
std::vector<std::string>  g_order;

/* A plain event (no socket) that records its name when it runs. */
struct Named {
    // Not a real connection: it carries the way back from the event to its Named. Since ev.data
    // and c.data hold addresses inside this object, a copied or moved Named would still report
    // through the old one.
    vln_connection_t  c;
    vln_event_t       ev;
    std::string       name;

    // The log may be left null here and set later, as the pass test does before it queues
    // anything.
    explicit Named(const std::string &n, vln_log_t *log = nullptr) : name(n)
    {
        vln_memzero(&c, sizeof(c));
        vln_memzero(&ev, sizeof(ev));
        c.fd = VLN_INVALID_SOCKET;
        c.data = this;
        ev.data = &c;
        ev.log = log;
        // Marks the event as not registered with a method. These events reach the loop through the
        // queues and the timers alone.
        ev.index = VLN_INVALID_INDEX;
        ev.handler = run;
    }

    static void run(vln_event_t *ev)
    {
        // Walks back from the event to its connection and from there to the Named, the two links
        // the constructor made.
        g_order.push_back(((Named *) ((vln_connection_t *) ev->data)->data)
                          ->name);
    }
};


/* A cycle with a method started as the init-process hook starts it. */
class EventLoop : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_order.clear();
        vln_time_update();
        // The resolution is a global that a test may set and the init-process hook may clear, so
        // the old value is put back in TearDown().
        saved_resolution_ = vln_timer_resolution;
        vln_timer_resolution = 0;
        cycle_ = std::make_unique<evtest::Cycle>(log_.get(), 8);
    }

    void TearDown() override
    {
        cycle_.reset();
        vln_timer_resolution = saved_resolution_;
    }

    // Picks the method, then runs the hook. Listening sockets must be added to the cycle before
    // this call, because the hook gives them their slots. A failed ASSERT leaves this helper but
    // not the test that called it.
    void start(vln_module_t &method)
    {
        cycle_->use(method);
        ASSERT_EQ(vln_event_process_init(cycle_->get()), VLN_OK)
            << log_.text();
    }

    Log                             log_;
    std::unique_ptr<evtest::Cycle>  cycle_;
    vln_msec_t                      saved_resolution_;
};


TEST_F(EventLoop, ProcessInitBuildsTheConnectionArray)
{
    start(vln_select_module);

    vln_cycle_t *cycle = cycle_->get();

    ASSERT_NE(cycle->connections, nullptr);
    EXPECT_EQ(cycle->free_connection_n, (vln_uint_t) 8);
    // The free list starts at slot 0 and runs through the data field of the unused connections.
    EXPECT_EQ(cycle->free_connections, &cycle->connections[0]);

    for (vln_uint_t i = 0; i < 8; i++) {
        vln_connection_t *c = &cycle->connections[i];

        EXPECT_EQ(c->read, &cycle->read_events[i]);
        EXPECT_EQ(c->write, &cycle->write_events[i]);
        EXPECT_EQ(c->fd, VLN_INVALID_SOCKET);
        // Slots 0 to 6 point to their neighbour, for example slot 0 to slot 1, and slot 7 ends the
        // list with null.
        EXPECT_EQ(c->data, i + 1 < 8 ? (void *) &cycle->connections[i + 1]
                                     : nullptr);
        EXPECT_TRUE(c->read->closed);
        // The two directions start differently: the instance bit is set on the read event and
        // clear on the write event.
        EXPECT_TRUE(c->read->instance);
        EXPECT_TRUE(c->write->closed);
        EXPECT_FALSE(c->write->instance);
    }

    EXPECT_EQ(vln_event_actions.process_events != NULL, true);
    EXPECT_EQ(vln_use_accept_mutex, (vln_uint_t) 0);
}


TEST_F(EventLoop, ListeningSocketsGetAcceptingSlots)
{
    vln_socket_t  ls = evtest::listener4();
    vln_socket_t  udp = win32::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in   a = evtest::loopback4(0);

    // Port 0 lets the system choose a free port, so the test cannot collide with a port in use.
    ASSERT_EQ(win32::bind(udp, (sockaddr *) &a, sizeof(a)), 0);

    // Both sockets are listed before start(), as the hook walks the listening array once to hand
    // out slots.
    vln_listening_t *l1 = cycle_->listen(ls, NULL);
    vln_listening_t *l2 = cycle_->listen(udp, NULL, SOCK_DGRAM);

    start(vln_poll_module);

    ASSERT_NE(l1->connection, nullptr);
    EXPECT_EQ(l1->connection->listening, l1);
    EXPECT_EQ(l1->connection->fd, ls);
    EXPECT_TRUE(l1->connection->read->accept);
    EXPECT_TRUE(l1->connection->read->active);
    EXPECT_EQ(l1->connection->read->handler, vln_event_accept);
    EXPECT_EQ(l1->connection->log, &l1->log);
    // Each of the two listening sockets took a slot, the datagram one too: 8 - 2 = 6.
    EXPECT_EQ(cycle_->get()->free_connection_n, (vln_uint_t) 6);

    /* a datagram socket keeps its slot but is never armed */
    ASSERT_NE(l2->connection, nullptr);
    EXPECT_FALSE(l2->connection->read->active);
    EXPECT_EQ(log_.count("[warn]", "datagram listening socket on "
                         "127.0.0.1:test is not served"), 1u)
        << log_.text();

    /* nor by re-enabling accepting */
    EXPECT_EQ(vln_enable_accept_events(cycle_->get()), VLN_OK);
    EXPECT_FALSE(l2->connection->read->active);

    // Disabling takes the event out of the method but leaves the listener its connection, so
    // enabling can arm the same event again.
    EXPECT_EQ(vln_disable_accept_events(cycle_->get()), VLN_OK);
    EXPECT_FALSE(l1->connection->read->active);
    EXPECT_EQ(vln_enable_accept_events(cycle_->get()), VLN_OK);
    EXPECT_TRUE(l1->connection->read->active);

    // The event leaves the method's list before its socket is closed. The list belongs to the
    // process, and an entry left in it would be seen by the tests that follow.
    vln_del_event(l1->connection->read, VLN_READ_EVENT, 0);
    evtest::close_socket(ls);
    evtest::close_socket(udp);
}


TEST_F(EventLoop, TooSmallArrayFailsTheHook)
{
    vln_socket_t  s[3];

    // The old cycle is dropped first. The assignment alone would build the new one while the old
    // one was still alive.
    cycle_.reset();
    cycle_ = std::make_unique<evtest::Cycle>(log_.get(), 2);

    // Three listeners compete for two connections, so the third one finds the free list empty and
    // the hook fails.
    for (auto &fd : s) {
        fd = evtest::listener4();
        cycle_->listen(fd, NULL);
    }

    cycle_->use(vln_select_module);
    EXPECT_EQ(vln_event_process_init(cycle_->get()), VLN_ERROR);
    EXPECT_EQ(log_.count("[alert]", "2 worker_connections are not enough"),
              1u) << log_.text();

    vln_listening_t *ls = (vln_listening_t *) cycle_->get()->listening.elts;
    // The first two listeners were armed before the third one failed, and the failed hook leaves
    // them so. They are deleted by hand; the third has no connection to delete.
    for (int i = 0; i < 2; i++) {
        vln_del_event(ls[i].connection->read, VLN_READ_EVENT, 0);
    }

    for (auto &fd : s) {
        evtest::close_socket(fd);
    }
}


TEST_F(EventLoop, UnsupportedTimerResolutionIsDropped)
{
    // Set after SetUp() has cleared it and before start(), since the hook judges the value it
    // finds.
    vln_timer_resolution = 100;

    start(vln_select_module);

    // The hook does not fail on this setting: it warns, clears the value and goes on without it.
    EXPECT_EQ(vln_timer_resolution, (vln_msec_t) 0);
    EXPECT_EQ(log_.count("[warn]", "the \"timer_resolution\" directive is "
                         "not supported with the configured event method, "
                         "ignored"), 1u) << log_.text();
}


TEST_F(EventLoop, PassRunsAcceptsThenTimersThenPosted)
{
    start(vln_select_module);

    Named  acc("accept"), tmr("timer"), late("late timer"), pst("posted"),
           nxt("next");

    for (Named *n : { &acc, &tmr, &late, &pst, &nxt }) {
        n->ev.log = log_.get();
    }

    // The events are queued in another order than the one expected, so the result comes from the
    // loop and not from the order of posting.
    vln_event_post(&pst.ev, &vln_posted_events);
    vln_event_post(&nxt.ev, &vln_posted_next_events);
    vln_event_post(&acc.ev, &vln_posted_accept_events);
    // A delay of 0 is due in this very pass, while the 60000 ms of the next timer are not.
    vln_event_timer_arm(&tmr.ev, 0);
    vln_event_timer_arm(&late.ev, 60000);

    vln_process_events_and_timers(cycle_->get());

    // The event put off to the next pass runs in this one, since it was queued before the pass
    // began, but after the event already in the posted queue. The late timer is missing from the
    // list.
    EXPECT_EQ(g_order, (std::vector<std::string>{
                  "accept", "timer", "posted", "next" }));

    EXPECT_TRUE(vln_queue_empty(&vln_posted_accept_events));
    EXPECT_TRUE(vln_queue_empty(&vln_posted_events));
    EXPECT_TRUE(vln_queue_empty(&vln_posted_next_events));
    // Named starts with ready clear and nothing here sets it, so the loop did when it took the
    // event from the next queue.
    EXPECT_TRUE(nxt.ev.ready);
    EXPECT_TRUE(late.ev.timer_set);

    // The event lives on this function's stack and must leave the timers before it goes out of
    // scope.
    vln_event_timer_disarm(&late.ev);
}


TEST_F(EventLoop, WaitIsBoundedAndZeroWithPostedNext)
{
    Log    dbg(VLN_LOG_DEBUG | VLN_LOG_DEBUG_EVENT);
    Named  a("a"), far("far");

    start(vln_select_module);
    // The length of the wait is read from the method's debug line, so the cycle's log is swapped
    // for one that records debug messages, after the hook has run with the usual log.
    cycle_->get()->log = dbg.get();

    a.ev.log = dbg.get();
    far.ev.log = dbg.get();

    /* a timer far away: the wait still ends within 500 ms */
    vln_event_timer_arm(&far.ev, 3600000);
    // The nearest timer is 3600000 ms away, yet the method is asked to wait 500 ms.
    vln_process_events_and_timers(cycle_->get());
    EXPECT_EQ(dbg.count("select timer: 500"), 1u) << dbg.text();

    /* an event waiting for the next pass: no wait at all */
    dbg.clear();
    vln_event_post(&a.ev, &vln_posted_next_events);
    // The far timer is still armed, so a wait of 0 can only come from the event in the next queue.
    vln_process_events_and_timers(cycle_->get());
    EXPECT_EQ(dbg.count("select timer: 0"), 1u) << dbg.text();
    EXPECT_EQ(g_order, (std::vector<std::string>{ "a" }));

    vln_event_timer_disarm(&far.ev);
    // dbg is destroyed on return, before the fixture's cycle, which must not keep a pointer to it.
    cycle_->get()->log = log_.get();
}


TEST_F(EventLoop, LoopDeliversSocketReadiness)
{
    Pair   p;
    Conn   c(p.b, log_.get());

    start(vln_poll_module);

    ASSERT_EQ(vln_handle_read_event(&c.rev, 0), VLN_OK);
    EXPECT_TRUE(c.rev.active);

    ASSERT_EQ(win32::send(p.a, "x", 1, 0), 1);

    // Loopback delivery may take more than one pass. With at most 500 ms of waiting in each, 50
    // passes give up after about 25 s.
    for (int i = 0; i < 50 && c.reads == 0; i++) {
        vln_process_events_and_timers(cycle_->get());
    }

    EXPECT_EQ(c.reads, 1);
    EXPECT_TRUE(c.rev.ready);

    // The event is both active and ready here, so the level rule would drop it without the flag
    // too. The flag on an event that is not ready has its own row in the table of the next test.
    ASSERT_EQ(vln_handle_read_event(&c.rev, VLN_CLOSE_EVENT), VLN_OK);
    EXPECT_FALSE(c.rev.active);
}


TEST_F(EventLoop, HandleEventsFollowTheLevelRules)
{
    /* state before, flags, and whether the event is registered after */
    struct {
        bool        write;
        bool        active;
        bool        ready;
        // Goes to the read call alone. The write call takes a low-water mark in that place and is
        // given 0, so the write rows keep 0 here.
        vln_uint_t  flags;
        bool        after;
    } cases[] = {
        { false, false, false, 0, true },
        { false, false, true, 0, false },
        { false, true, false, 0, true },
        { false, true, true, 0, false },
        { false, true, false, VLN_CLOSE_EVENT, false },
        { true, false, false, 0, true },
        { true, false, true, 0, false },
        { true, true, false, 0, true },
        { true, true, true, 0, false },
    };

    Pair  p;

    start(vln_select_module);

    for (const auto &tc : cases) {
        // A fresh Conn on the same socket for each row, so no state is carried over from the row
        // before.
        Conn         c(p.b, log_.get());
        vln_event_t *ev = tc.write ? &c.wev : &c.rev;

        // An event that is idle and not ready gets added, and one that is active and ready gets
        // deleted. For example, the row { false, true, true, 0, false } is registered here and
        // must be gone after the call.
        if (tc.active) {
            ASSERT_EQ(vln_add_event(ev, tc.write ? VLN_WRITE_EVENT
                                                 : VLN_READ_EVENT, 0),
                      VLN_OK);
        }

        // Set by hand: this test never waits, so the method has no chance to change it.
        ev->ready = tc.ready;

        vln_int_t rc = tc.write ? vln_handle_write_event(ev, 0)
                                : vln_handle_read_event(ev, tc.flags);

        EXPECT_EQ(rc, VLN_OK);
        EXPECT_EQ((bool) ev->active, tc.after)
            << "write " << tc.write << " active " << tc.active
            << " ready " << tc.ready << " flags " << tc.flags;
        // The active bit and the index must tell the same story, or a later delete would act on
        // the wrong state.
        EXPECT_EQ(ev->index != VLN_INVALID_INDEX, tc.after);

        // The Conn dies at the end of this pass, so its event may not stay in the method's list.
        if (ev->active) {
            vln_del_event(ev, tc.write ? VLN_WRITE_EVENT : VLN_READ_EVENT, 0);
        }
    }

    EXPECT_EQ(log_.text(), "");
}


TEST_F(EventLoop, RefusedLowWaterMarkFailsTheWriteEvent)
{
    Pair  p;

    start(vln_select_module);

    Conn  c(p.a, log_.get());

    /* no platform here can change a socket's send low-water mark */
    EXPECT_EQ(vln_handle_write_event(&c.wev, 1024), VLN_ERROR);
    EXPECT_EQ(log_.count("setsockopt(SO_SNDLOWAT) failed"), 1u)
        << log_.text();
    EXPECT_FALSE(c.c.sndlowat);
    // The low-water mark is tried before the event is armed, so a refusal leaves nothing
    // registered.
    EXPECT_FALSE(c.wev.active);

    /* 0 asks for nothing */
    EXPECT_EQ(vln_send_lowat(&c.c, 0), VLN_OK);
}


/* these checks have no log to show */
#undef CHILD_CHECK
// Returns the text of the failed condition from the function it stands in, which must therefore
// return std::string. An empty string means that all checks passed.
#define CHILD_CHECK(cond)                                                     \
    do {                                                                      \
        if (!(cond)) {                                                        \
            return std::string("failed: " #cond);                             \
        }                                                                     \
    } while (0)


/* Maps the zone as a master's cycle does and checks its layout. */
std::string
zone_in_master()
{
    // This moves process-wide pointers and returns with the zone still mapped, so the test runs it
    // through in_child() and compares the text it returns.
    Log              log;
    evtest::Cycle    cycle(log.get());
    vln_core_conf_t  ccf;
    // The addresses of three counters before the hook runs, kept to show below that the pointers
    // were moved into the zone.
    vln_atomic_t    *local[] = { vln_connection_counter, vln_stat_accepted,
                                 vln_stat_waiting };

    win32::SYSTEM_INFO  si;

    /* the server starts the time cache before any cycle is built */
    if (vln_cached_time == NULL) {
        vln_time_init();
    }

    win32::GetSystemInfo(&si);
    vln_allocation_granularity = si.dwAllocationGranularity;
    snprintf(vln_unique, sizeof(vln_unique), "%d", (int) getpid());

    vln_memzero(&ccf, sizeof(ccf));
    // A master process is what makes the hook map a shared zone; zone_single() takes the other way
    // with 0.
    ccf.master = 1;
    cycle.get()->conf_ctx[vln_core_module.index] = (void ***) &ccf;

    CHILD_CHECK(vln_accept_mutex_ptr == NULL);
    CHILD_CHECK(vln_event_module_init(cycle.get()) == VLN_OK);

    u_char *zone = (u_char *) vln_accept_mutex_ptr;

    CHILD_CHECK(zone != NULL);
    CHILD_CHECK(log.count("[notice]", "using the \"select\" event method")
                == 1);
    // Every value has 128 bytes to itself, with the accept mutex in slot 0. Slot 9, the last,
    // starts at 9 * 128 = 1152.
    CHILD_CHECK((u_char *) vln_connection_counter == zone + 128);
    CHILD_CHECK((u_char *) vln_temp_number == zone + 256);
    CHILD_CHECK((u_char *) vln_stat_accepted == zone + 384);
    CHILD_CHECK((u_char *) vln_stat_handled == zone + 512);
    CHILD_CHECK((u_char *) vln_stat_requests == zone + 640);
    CHILD_CHECK((u_char *) vln_stat_active == zone + 768);
    CHILD_CHECK((u_char *) vln_stat_reading == zone + 896);
    CHILD_CHECK((u_char *) vln_stat_writing == zone + 1024);
    CHILD_CHECK((u_char *) vln_stat_waiting == zone + 1152);
    CHILD_CHECK(vln_accept_mutex.lock == (vln_atomic_t *) zone);
    CHILD_CHECK(vln_accept_mutex.spin == VLN_SHMTX_TRY_ONLY);

    for (vln_atomic_t *p : local) {
        CHILD_CHECK(p != vln_connection_counter && p != vln_stat_accepted
                    && p != vln_stat_waiting);
    }

    /* the first connection is number 1 */
    CHILD_CHECK(*vln_connection_counter == 1);
    // The add returns the value before it, so 1 is handed out and 2 is left for the checks below.
    CHILD_CHECK(vln_atomic_fetch_add(vln_connection_counter, 1) == 1);
    (void) vln_atomic_fetch_add(vln_stat_accepted, 5);

    /* another process of this master opens the same zone by name */
    vln_shm_t  shm;

    vln_memzero(&shm, sizeof(shm));
    // Ten slots of 128 bytes. Size and name must match what the hook used to reach the same zone.
    shm.size = 1280;
    vln_str_set(&shm.name, "velno_shared_zone");
    shm.log = log.get();

    CHILD_CHECK(vln_shm_alloc(&shm) == VLN_OK);
    // Tells that the zone was opened and not created.
    CHILD_CHECK(shm.exists == 1);
    // Read through the second mapping, the values written through the first one appear: 2 in slot
    // 1 and 5 in slot 3.
    CHILD_CHECK(*(vln_atomic_t *) (shm.addr + 128) == 2);
    CHILD_CHECK(*(vln_atomic_t *) (shm.addr + 384) == 5);
    // Gives up the second view only; the first is still read below.
    vln_shm_free(&shm);

    /* a later cycle keeps the mapping */
    CHILD_CHECK(vln_event_module_init(cycle.get()) == VLN_OK);
    CHILD_CHECK((u_char *) vln_accept_mutex_ptr == zone);
    // Still 2: a repeated call must not start the numbering again at 1 while connections are being
    // counted.
    CHILD_CHECK(*vln_connection_counter == 2);

    return "";
}


/* Without a master process nothing is mapped: the counters are this
 * process's own. */
std::string
zone_single()
{
    Log              log;
    evtest::Cycle    cycle(log.get());
    vln_core_conf_t  ccf;
    // The hook must leave this pointer alone when there is no master.
    vln_atomic_t    *counter = vln_connection_counter;

    vln_memzero(&ccf, sizeof(ccf));
    ccf.master = 0;
    // The hook copies this value to the global vln_timer_resolution. Whether the method supports
    // it is settled later, by the init-process hook.
    ccf.timer_resolution = 250;
    cycle.get()->conf_ctx[vln_core_module.index] = (void ***) &ccf;

    CHILD_CHECK(vln_event_module_init(cycle.get()) == VLN_OK);
    CHILD_CHECK(vln_accept_mutex_ptr == NULL);
    CHILD_CHECK(vln_connection_counter == counter);
    CHILD_CHECK(*vln_connection_counter >= 1);
    CHILD_CHECK(vln_timer_resolution == 250);

    /* a configuration test does not announce the method */
    CHILD_CHECK(log.count("using the \"select\" event method") == 1);
    vln_test_config = 1;
    CHILD_CHECK(vln_event_module_init(cycle.get()) == VLN_OK);
    // The count covers both calls, so staying at 1 means that the second call said nothing.
    CHILD_CHECK(log.count("using the \"select\" event method") == 1);

    return "";
}


TEST(EventZone, MasterMapsTheSharedZoneOnce)
{
    EXPECT_EQ(in_child(zone_in_master), "");
}


TEST(EventZone, SingleProcessCountsAlone)
{
    EXPECT_EQ(in_child(zone_single), "");
}

}  // namespace
