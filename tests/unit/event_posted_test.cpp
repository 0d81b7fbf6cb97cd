/*
 * The posted queues: order, posting twice, handlers posting while a queue
 * runs, moving the posted-next queue, and taking an event out of both the
 * queues and the timer tree before its record is reused.
 */
#include "event_test_util.h"

#include <memory>

namespace {

using evtest::Log;
using evtest::queued;

// Ids in the order their handlers ran. Handlers are plain functions, so the record is global and
// SetUp clears it.
std::vector<int>  g_ran;

// An event with its own connection, linked in a ring: ev.data leads to c, and c.data back to this
// object. The object must therefore stay at one address while it is in use.
struct Posted {
    vln_connection_t  c;
    vln_event_t       ev;
    int               id;
    vln_queue_t      *repost = nullptr;   /* queue to post another to */
    Posted           *other = nullptr;

    Posted(int id_, vln_log_t *log) : id(id_)
    {
        // Zeroing comes before the assignments below and leaves flags such as posted and timer_set
        // clear.
        vln_memzero(&c, sizeof(c));
        vln_memzero(&ev, sizeof(ev));
        // The descriptor is never used as one; it carries the id so that ids() can name a queued
        // event.
        c.fd = id_;
        c.data = this;
        ev.data = &c;
        ev.log = log;
        ev.handler = run;
    }

    static void run(vln_event_t *ev)
    {
        Posted  *p = (Posted *) ((vln_connection_t *) ev->data)->data;

        /* taken out of the queue before its handler runs */
        EXPECT_FALSE(ev->posted);

        g_ran.push_back(p->id);

        if (p->repost) {
            vln_queue_t *q = p->repost;
            // Cleared before posting, so each object reposts once. Otherwise two objects that post
            // each other would keep the queue running forever.
            p->repost = nullptr;
            vln_event_post(&p->other->ev, q);
        }
    }
};


class EventPosted : public ::testing::Test {
protected:
    void SetUp() override
    {
        // One test moves the global clock forward, so TearDown puts the old value back.
        saved_msec_ = vln_current_msec;
        evtest::reset_queues();
        g_ran.clear();

        vln_memzero(&cycle_, sizeof(cycle_));
        cycle_.log = log_.get();
    }

    void TearDown() override
    {
        // The queues are global and outlive the fixture. Emptying them here, before events_ is
        // destroyed, leaves no links into freed events.
        evtest::reset_queues();
        vln_current_msec = saved_msec_;
    }

    // The fixture owns the object. The pointer stays valid as the vector grows, because only the
    // unique_ptr moves, but events_.clear() ends it.
    Posted *event(int id)
    {
        events_.push_back(std::make_unique<Posted>(id, log_.get()));
        return events_.back().get();
    }

    static std::vector<int> ids(vln_queue_t *q)
    {
        std::vector<int>  v;

        for (vln_event_t *ev : queued(q)) {
            v.push_back(((vln_connection_t *) ev->data)->fd);
        }
        return v;
    }

    Log                                   log_;
    vln_cycle_t                           cycle_;
    vln_msec_t                            saved_msec_;
    std::vector<std::unique_ptr<Posted>>  events_;
};


TEST_F(EventPosted, QueuesStartEmpty)
{
    for (vln_queue_t *q : { &vln_posted_accept_events, &vln_posted_events,
                            &vln_posted_next_events })
    {
        EXPECT_TRUE(vln_queue_empty(q));
    }

    /* running an empty queue does nothing */
    vln_event_process_posted(&cycle_, &vln_posted_events);
    EXPECT_TRUE(g_ran.empty());
}


TEST_F(EventPosted, RunsOldestFirstAndEmptiesTheQueue)
{
    // The ids are out of numeric order, so insertion order cannot be mistaken for sorting.
    for (int id : { 3, 1, 2 }) {
        vln_event_post(&event(id)->ev, &vln_posted_events);
    }

    EXPECT_EQ(ids(&vln_posted_events), (std::vector<int>{ 3, 1, 2 }));

    for (auto &p : events_) {
        EXPECT_TRUE(p->ev.posted);
    }

    vln_event_process_posted(&cycle_, &vln_posted_events);

    EXPECT_EQ(g_ran, (std::vector<int>{ 3, 1, 2 }));
    EXPECT_TRUE(vln_queue_empty(&vln_posted_events));

    for (auto &p : events_) {
        EXPECT_FALSE(p->ev.posted);
    }
}


TEST_F(EventPosted, PostingTwiceKeepsThePlace)
{
    Posted  *a = event(1), *b = event(2);
    // Only the first event writes to this log, so the counts below leave out the post of b.
    Log      dbg(VLN_LOG_DEBUG | VLN_LOG_DEBUG_CORE);

    a->ev.log = dbg.get();

    vln_event_post(&a->ev, &vln_posted_events);
    vln_event_post(&b->ev, &vln_posted_events);
    vln_event_post(&a->ev, &vln_posted_events);

    /* also when the second post names another queue */
    vln_event_post(&a->ev, &vln_posted_accept_events);

    EXPECT_EQ(ids(&vln_posted_events), (std::vector<int>{ 1, 2 }));
    EXPECT_TRUE(vln_queue_empty(&vln_posted_accept_events));
    EXPECT_EQ(dbg.count("post event "), 1u) << dbg.text();
    // The second and third posts of a are both reported as updates, including the one that named
    // the accept queue.
    EXPECT_EQ(dbg.count("update posted event "), 2u) << dbg.text();
}


TEST_F(EventPosted, EventsPostedByHandlersRunInTheSameCall)
{
    Posted  *a = event(1), *b = event(2), *c = event(3);

    /* a posts c behind b while the queue runs; c posts a again */
    a->repost = &vln_posted_events;
    a->other = c;
    c->repost = &vln_posted_events;
    c->other = a;

    vln_event_post(&a->ev, &vln_posted_events);
    vln_event_post(&b->ev, &vln_posted_events);

    vln_event_process_posted(&cycle_, &vln_posted_events);

    // Running 1 adds 3 behind 2, and running 3 adds 1 again. The second run of 1 has no repost
    // left, so the queue empties.
    EXPECT_EQ(g_ran, (std::vector<int>{ 1, 2, 3, 1 }));
    EXPECT_TRUE(vln_queue_empty(&vln_posted_events));
}


TEST_F(EventPosted, HandlersPostingElsewhereLeaveItForLater)
{
    Posted  *a = event(1), *b = event(2);

    a->repost = &vln_posted_next_events;
    a->other = b;

    vln_event_post(&a->ev, &vln_posted_events);
    // Only the queue passed in is run, so event 2 stays in the posted-next queue.
    vln_event_process_posted(&cycle_, &vln_posted_events);

    EXPECT_EQ(g_ran, (std::vector<int>{ 1 }));
    EXPECT_EQ(ids(&vln_posted_next_events), (std::vector<int>{ 2 }));
}


TEST_F(EventPosted, UnpostTakesAnEventFromAnyPlace)
{
    // The three cases take out the head, the middle and the tail of the queue.
    struct { int drop; std::vector<int> left; } cases[] = {
        { 1, { 2, 3 } }, { 2, { 1, 3 } }, { 3, { 1, 2 } },
    };

    for (const auto &tc : cases) {
        // Two events of the previous case are still linked, so the queues are reset before their
        // memory is freed.
        evtest::reset_queues();
        events_.clear();

        for (int id : { 1, 2, 3 }) {
            vln_event_post(&event(id)->ev, &vln_posted_events);
        }

        // Ids start at 1 and indexes at 0.
        vln_event_unpost(&events_[tc.drop - 1]->ev);

        EXPECT_FALSE(events_[tc.drop - 1]->ev.posted);
        EXPECT_EQ(ids(&vln_posted_events), tc.left) << "drop " << tc.drop;
    }
}


TEST_F(EventPosted, PostedNextRunsAfterThePostedQueue)
{
    Posted  *a = event(1), *b = event(2), *c = event(3), *d = event(4);

    vln_event_post(&a->ev, &vln_posted_events);
    vln_event_post(&b->ev, &vln_posted_events);
    vln_event_post(&c->ev, &vln_posted_next_events);
    vln_event_post(&d->ev, &vln_posted_next_events);

    // A value other than -1, so the check below proves that the move overwrites it.
    c->ev.available = 100;

    vln_event_move_posted_next(&cycle_);

    EXPECT_TRUE(vln_queue_empty(&vln_posted_next_events));
    EXPECT_EQ(ids(&vln_posted_events), (std::vector<int>{ 1, 2, 3, 4 }));

    /* the moved events look newly ready and stay posted */
    for (Posted *p : { c, d }) {
        EXPECT_TRUE(p->ev.ready);
        EXPECT_EQ(p->ev.available, -1);
        EXPECT_TRUE(p->ev.posted);
    }

    // Event 1 was in the posted queue already, so the move must not mark it ready.
    EXPECT_FALSE(a->ev.ready);

    vln_event_process_posted(&cycle_, &vln_posted_events);
    EXPECT_EQ(g_ran, (std::vector<int>{ 1, 2, 3, 4 }));
}


TEST_F(EventPosted, MovingAnEmptyPostedNextChangesNothing)
{
    vln_event_post(&event(1)->ev, &vln_posted_events);

    vln_event_move_posted_next(&cycle_);

    EXPECT_EQ(ids(&vln_posted_events), (std::vector<int>{ 1 }));
    // Joining an empty queue must leave both lists well formed.
    EXPECT_TRUE(vln_queue_empty(&vln_posted_next_events));
}


TEST_F(EventPosted, CancelClearsTreeAndQueueBeforeReuse)
{
    // Cancelling has to work in each combination, including an event that is in neither structure.
    struct { bool timer; bool posted; } cases[] = {
        { false, false }, { true, false }, { false, true }, { true, true },
    };

    for (const auto &tc : cases) {
        evtest::reset_queues();
        events_.clear();

        Posted  *victim = event(1), *other = event(2), *next = event(3);
        Posted  *waiting = event(4);

        // The other timer and the waiting event are neighbours that the cancel must leave in
        // place.
        vln_event_timer_arm(&other->ev, 700);
        vln_event_post(&waiting->ev, &vln_posted_events);

        if (tc.timer) {
            vln_event_timer_arm(&victim->ev, 500);
        }
        if (tc.posted) {
            vln_event_post(&victim->ev, &vln_posted_events);
        }

        vln_event_cancel(&victim->ev);

        EXPECT_FALSE(victim->ev.timer_set);
        EXPECT_FALSE(victim->ev.posted);
        EXPECT_EQ(ids(&vln_posted_events), (std::vector<int>{ 4 }));

        /* the slot is cleared and used again, as a freed slot is */
        vln_memzero(&victim->ev, sizeof(vln_event_t));
        // The clearing wiped the links and the handler too, so they are set again before the event
        // is armed.
        victim->ev.data = &victim->c;
        victim->ev.log = log_.get();
        victim->ev.handler = Posted::run;
        vln_event_timer_arm(&victim->ev, 300);
        vln_event_timer_arm(&next->ev, 100);

        // Timers are pending at 100, 300 and 700 ms, and the nearest one is reported.
        EXPECT_EQ(vln_event_find_timer(), (vln_msec_t) 100);

        // Moves the clock past all three timers without sleeping.
        vln_current_msec = vln_current_msec + 1000;
        g_ran.clear();
        vln_event_expire_timers();
        // Handlers run in order of expiry: 3 at 100, 1 at 300 and 2 at 700. The victim appears
        // once, at its new time, and event 4 is absent because it is only posted.
        EXPECT_EQ(g_ran, (std::vector<int>{ 3, 1, 2 }))
            << "timer " << tc.timer << " posted " << tc.posted;
        // The tree is empty again, so no timer is left over for the next case.
        EXPECT_EQ(vln_event_find_timer(), VLN_TIMER_INFINITE);
    }
}

}  // namespace
