/*
 * The timer tree: arming and the lazy re-arm rule, the nearest expiry,
 * expiring in key order (also across the wrap of the millisecond
 * counter), handlers that re-arm, and the graceful-exit test.
 */
#include "event_test_util.h"

#include <memory>

namespace {

using evtest::Log;

// Ids of the timers whose handlers ran, in the order they ran. fire() appends to it and SetUp
// empties it, so a test that expires twice either clears it in between or expects the lists of
// both rounds joined.
std::vector<int>  g_fired;

/* An event owned by a connection record with socket number id. */
struct Timer {
    vln_connection_t  c;
    vln_event_t       ev;
    int               id;
    int               rearm = -1;   /* delay to re-arm with once, or -1 */

    // The links made here lead from the event to c and from c back to this object, so a Timer must
    // stay at its address while in use. Zeroing leaves timer_set, timedout and cancelable clear.
    // The id also serves as the socket number, which is how it gets into the debug lines of the
    // timer code.
    Timer(int id_, vln_log_t *log) : id(id_)
    {
        vln_memzero(&c, sizeof(c));
        vln_memzero(&ev, sizeof(ev));
        c.fd = id_;
        c.data = this;
        ev.data = &c;
        ev.log = log;
        ev.handler = fire;
    }

    static void fire(vln_event_t *ev)
    {
        Timer  *t = (Timer *) ((vln_connection_t *) ev->data)->data;

        EXPECT_TRUE(ev->timedout);
        // A handler must find its timer no longer armed, because it may arm it again right here.
        EXPECT_FALSE(ev->timer_set);

        g_fired.push_back(t->id);

        if (t->rearm >= 0) {
            vln_msec_t  delay = (vln_msec_t) t->rearm;

            // Cleared before arming, so the re-arm happens once. With a delay of 0 the event is
            // due again within the same expiry run, which would otherwise go on without end.
            t->rearm = -1;
            // Clearing the flag makes the check at the next firing prove that the expiry set it
            // again, rather than pass on the value left from this one.
            ev->timedout = 0;
            vln_event_timer_arm(ev, delay);
        }
    }
};


// The tests move vln_current_msec by hand and sleep nowhere, so expiries are exact to the
// millisecond. Clock and timer tree are process-wide, hence the reset on both sides of a test and
// the saved clock value.
class EventTimer : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_msec_ = vln_current_msec;
        vln_current_msec = 1000000;
        evtest::reset_queues();
        g_fired.clear();
    }

    void TearDown() override
    {
        // The tree's nodes lie inside the Timer objects, so it is emptied here, before the
        // fixture's members are destroyed and timers_ frees them.
        evtest::reset_queues();
        vln_current_msec = saved_msec_;
    }

    // The fixture owns the timer. Growing the vector moves only the unique_ptr, so earlier
    // pointers, and the nodes already in the tree, stay valid.
    Timer *timer(int id)
    {
        timers_.push_back(std::make_unique<Timer>(id, log_.get()));
        return timers_.back().get();
    }

    Log                                  log_;
    std::vector<std::unique_ptr<Timer>>  timers_;
    vln_msec_t                           saved_msec_;
};


TEST_F(EventTimer, EmptyTreeHasNoExpiry)
{
    EXPECT_EQ(vln_event_find_timer(), VLN_TIMER_INFINITE);
    EXPECT_EQ(vln_event_no_timers_left(), VLN_OK);

    vln_event_expire_timers();
    EXPECT_TRUE(g_fired.empty());
}


TEST_F(EventTimer, NearestExpiryCountsDownToZero)
{
    Timer  *a = timer(1), *b = timer(2);

    vln_event_timer_arm(&a->ev, 5000);
    vln_event_timer_arm(&b->ev, 1500);

    EXPECT_TRUE(a->ev.timer_set);
    // The key is the absolute time of expiry, 1000000 + 5000, and not the delay.
    EXPECT_EQ(a->ev.timer.key, (vln_msec_t) 1005000);
    EXPECT_EQ(vln_event_find_timer(), (vln_msec_t) 1500);

    vln_current_msec = vln_current_msec + 1000;
    EXPECT_EQ(vln_event_find_timer(), (vln_msec_t) 500);

    /* overdue gives 0, never a huge unsigned value */
    vln_current_msec = vln_current_msec + 2000;
    EXPECT_EQ(vln_event_find_timer(), (vln_msec_t) 0);
}


TEST_F(EventTimer, LazyRearmKeepsCloseExpiries)
{
    /* a 60000 ms timer re-armed later by `after` ms with `delay` */
    struct {
        vln_msec_t  after;
        vln_msec_t  delay;
        bool        moved;
    } cases[] = {
        { 0, 60000, false },
        { 200, 60000, false },
        { 299, 60000, false },
        { 300, 60000, true },
        { 1000, 60000, true },
        /* an earlier new expiry: same rule in the other direction */
        { 0, 59701, false },
        { 0, 59700, true },
        { 100, 59500, true },
    };

    // A key less than 300 ms away from the stored one, in either direction, leaves the timer where
    // it is. After 299 ms the new key would be 1060299 against 1060000, so it stays; after 300 ms
    // it is 1060300 and the timer moves.
    for (const auto &tc : cases) {
        SCOPED_TRACE("after " + std::to_string(tc.after) + " delay "
                     + std::to_string(tc.delay));

        // The timer of the previous round is still armed and would otherwise be found as the
        // nearest one.
        evtest::reset_queues();
        vln_current_msec = 1000000;

        Timer  *t = timer(7);

        vln_event_timer_arm(&t->ev, 60000);
        vln_msec_t first = t->ev.timer.key;

        vln_current_msec = vln_current_msec + tc.after;
        vln_event_timer_arm(&t->ev, tc.delay);

        vln_msec_t want = tc.moved ? vln_current_msec + tc.delay : first;

        EXPECT_EQ(t->ev.timer.key, want);
        EXPECT_TRUE(t->ev.timer_set);
        // A timer left in place expires earlier than the last call asked for: in the 200 ms case
        // 59800 ms remain, not 60000.
        EXPECT_EQ(vln_event_find_timer(), want - vln_current_msec);
    }
}


TEST_F(EventTimer, LazyRearmIsLogged)
{
    Log     dbg(VLN_LOG_DEBUG | VLN_LOG_DEBUG_EVENT);
    Timer  *t = timer(9);

    t->ev.log = dbg.get();

    vln_event_timer_arm(&t->ev, 60000);
    EXPECT_EQ(dbg.count("event timer add: 9: 60000:1060000"), 1u)
        << dbg.text();

    vln_current_msec = vln_current_msec + 200;
    vln_event_timer_arm(&t->ev, 60000);
    EXPECT_EQ(dbg.count("event timer: 9, old: 1060000, new: 1060200"), 1u)
        << dbg.text();

    // The clock is now 600 ms past the start. The skipped arming left the key at 1060000, so the
    // new key 1060600 is too far off and the node is taken out and put in again.
    vln_current_msec = vln_current_msec + 400;
    vln_event_timer_arm(&t->ev, 60000);
    EXPECT_EQ(dbg.count("event timer del: 9: 1060000"), 1u) << dbg.text();
    EXPECT_EQ(dbg.count("event timer add: 9: 60000:1060600"), 1u)
        << dbg.text();
}


TEST_F(EventTimer, ExpiresDueTimersInKeyOrder)
{
    /* id and delay; armed in this order */
    struct { int id; vln_msec_t delay; } arm[] = {
        { 1, 300 }, { 2, 100 }, { 3, 900 }, { 4, 200 }, { 5, 100 },
        { 6, 5000 },
    };

    for (const auto &a : arm) {
        vln_event_timer_arm(&timer(a.id)->ev, a.delay);
    }

    // The clock lands exactly on the key of timer 1, 1000300, which counts as due. Timer 3 at
    // 1000900 is then the nearest, 600 ms away.
    vln_current_msec = vln_current_msec + 300;
    vln_event_expire_timers();

    /* equal keys keep their arming order */
    EXPECT_EQ(g_fired, (std::vector<int>{ 2, 5, 4, 1 }));
    EXPECT_EQ(vln_event_find_timer(), (vln_msec_t) 600);

    // Handlers that ran checked their own flags; this also shows that the timers not yet due were
    // left untouched.
    for (auto &t : timers_) {
        bool due = t->id != 3 && t->id != 6;
        EXPECT_EQ((bool) t->ev.timedout, due) << t->id;
        EXPECT_EQ((bool) t->ev.timer_set, !due) << t->id;
    }

    g_fired.clear();
    vln_current_msec = vln_current_msec + 10000;
    vln_event_expire_timers();
    EXPECT_EQ(g_fired, (std::vector<int>{ 3, 6 }));
    EXPECT_EQ(vln_event_find_timer(), VLN_TIMER_INFINITE);
}


TEST_F(EventTimer, KeysCompareAcrossTheWrap)
{
    struct { int id; vln_msec_t delay; } arm[] = {
        { 1, 400 }, { 2, 50 }, { 3, 150 }, { 4, 250 },
    };

    /* the counter wraps 100 ms from now */
    vln_current_msec = (vln_msec_t) -100;

    for (const auto &a : arm) {
        // The keys become -50, 50, 150 and 300 for ids 2, 3, 4 and 1. Compared as plain unsigned
        // numbers, -50 would be the largest and timer 2 would come last; the order has to come
        // from the signed difference.
        vln_event_timer_arm(&timer(a.id)->ev, a.delay);
    }

    EXPECT_EQ(vln_event_find_timer(), (vln_msec_t) 50);

    /* now 160 ms later, past the wrap: 50 and 150 are due */
    vln_current_msec = vln_current_msec + 160;
    EXPECT_EQ(vln_current_msec, (vln_msec_t) 60);

    vln_event_expire_timers();
    EXPECT_EQ(g_fired, (std::vector<int>{ 2, 3 }));
    // Timer 4 has key 150 and the clock shows 60.
    EXPECT_EQ(vln_event_find_timer(), (vln_msec_t) 90);

    vln_current_msec = vln_current_msec + 1000;
    vln_event_expire_timers();
    EXPECT_EQ(g_fired, (std::vector<int>{ 2, 3, 4, 1 }));
}


TEST_F(EventTimer, LazyRuleHoldsAcrossTheWrap)
{
    Timer  *t = timer(3);

    vln_current_msec = (vln_msec_t) -50;
    vln_event_timer_arm(&t->ev, 10);

    /* 200 ms later the key has wrapped: the difference is still small */
    vln_current_msec = vln_current_msec + 200;
    // The clock is at 150 and the new key would be 160, 200 away from the stored -40, so the old
    // key stays although it is already past.
    vln_event_timer_arm(&t->ev, 10);
    EXPECT_EQ(t->ev.timer.key, (vln_msec_t) -40);

    vln_current_msec = vln_current_msec + 100;
    // Now the new key is 260, exactly 300 from -40, and the timer moves.
    vln_event_timer_arm(&t->ev, 10);
    EXPECT_EQ(t->ev.timer.key, (vln_msec_t) 260);
}


TEST_F(EventTimer, HandlerMayRearmWithinTheSameCall)
{
    Timer  *a = timer(1), *b = timer(2);

    a->rearm = 0;      /* due again at once: fires again in this call */
    b->rearm = 1000;   /* due later: stays armed */

    vln_event_timer_arm(&a->ev, 10);
    vln_event_timer_arm(&b->ev, 20);

    vln_current_msec = vln_current_msec + 20;
    vln_event_expire_timers();

    // At 1000020 timer 1 fires first and re-arms with key 1000020. That equals the key of timer 2,
    // which was armed earlier and so goes first; then timer 1 fires again.
    EXPECT_EQ(g_fired, (std::vector<int>{ 1, 2, 1 }));
    EXPECT_FALSE(a->ev.timer_set);
    EXPECT_TRUE(b->ev.timer_set);
    EXPECT_EQ(vln_event_find_timer(), (vln_msec_t) 1000);
}


TEST_F(EventTimer, DisarmTakesTheNodeOut)
{
    Timer  *a = timer(1), *b = timer(2);

    vln_event_timer_arm(&a->ev, 100);
    vln_event_timer_arm(&b->ev, 200);

    vln_event_timer_disarm(&a->ev);

    EXPECT_FALSE(a->ev.timer_set);
    // The node is part of the event, which lives on after the removal, so its links must not lead
    // back into the tree.
    EXPECT_EQ(a->ev.timer.left, nullptr);
    EXPECT_EQ(a->ev.timer.right, nullptr);
    EXPECT_EQ(a->ev.timer.parent, nullptr);
    EXPECT_EQ(vln_event_find_timer(), (vln_msec_t) 200);

    vln_current_msec = vln_current_msec + 500;
    vln_event_expire_timers();
    EXPECT_EQ(g_fired, (std::vector<int>{ 2 }));
}


TEST_F(EventTimer, OnlyCancelableTimersLetTheWorkerLeave)
{
    struct {
        std::vector<bool>  cancelable;
        vln_int_t          rc;
    } cases[] = {
        { {}, VLN_OK },
        { { true }, VLN_OK },
        { { true, true, true }, VLN_OK },
        { { false }, VLN_AGAIN },
        { { true, false, true }, VLN_AGAIN },
        { { true, true, false }, VLN_AGAIN },
    };

    // One timer that is not cancelable is enough for VLN_AGAIN. It stands alone, in the middle and
    // at the end, so a walk that stops early would be noticed.
    for (const auto &tc : cases) {
        // The tree has to be emptied first: clearing timers_ frees the nodes it still points to.
        evtest::reset_queues();
        timers_.clear();

        vln_msec_t delay = 100;

        for (bool c : tc.cancelable) {
            Timer *t = timer((int) delay);
            t->ev.cancelable = c;
            vln_event_timer_arm(&t->ev, delay);
            // Delays of 100, 1100 and 2100 give distinct keys, in the order of the list.
            delay += 1000;
        }

        EXPECT_EQ(vln_event_no_timers_left(), tc.rc)
            << tc.cancelable.size() << " timers";
    }
}

}  // namespace
