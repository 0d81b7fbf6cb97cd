/*
 * The select and poll methods over loopback sockets: read and write
 * readiness, accept events, deleting, dense lists, the messages of misuse,
 * select's 1024-socket limit, its empty wait and set repair, and poll's
 * shared entries, hang-ups and entries of closed connections.
 */
#include "event_test_util.h"

#include <memory>

namespace {

using evtest::Conn;
using evtest::Log;
using evtest::Pair;
using evtest::queued;

/* Bounds every wait for readiness that must come. */
const int  PASSES = 50;
// Together with PASSES this allows 50 * 100 ms = 5 s before a test gives up. A ready socket ends
// the wait early, so the full time is spent only on failure.
const int  WAIT_MS = 100;


// The parameter of the tests. The name is also the suffix of the test and the word the method's
// own log messages use for it.
struct Method {
    const char    *name;
    vln_module_t  *module;
};

// Lets the test framework print the method's name where it would otherwise show the raw bytes of
// the structure.
std::ostream &
operator<<(std::ostream &os, const Method &m)
{
    return os << m.name;
}


class EventMethod : public ::testing::TestWithParam<Method> {
protected:
    void SetUp() override
    {
        // The event queues are global, so whatever an earlier test left in them is dropped first.
        evtest::reset_queues();

        cycle_ = std::make_unique<evtest::Cycle>(log_.get(), 2048);
        cycle_->use(*GetParam().module);

        vln_event_module_t *m = (vln_event_module_t *)
                                GetParam().module->ctx;

        // The method is started directly, without the init-process hook, so there is no connection
        // array and no listening slot. The tests bring their own connections through conn().
        ASSERT_EQ(m->actions.init(cycle_->get(), 0), VLN_OK);
        ASSERT_EQ(vln_event_flags, (vln_uint_t) VLN_USE_LEVEL_EVENT);
        // Starting the method also installs the system's I/O functions.
        ASSERT_EQ(vln_io.recv, vln_os_io.recv);
    }

    void TearDown() override
    {
        /* the method's lists are per process: leave them empty */
        for (auto &c : conns_) {
            for (vln_event_t *ev : { &c->rev, &c->wev }) {
                // A valid index means that the event is still listed, which happens when a test
                // ends early or leaves the deleting to the fixture. The flag must fit the event's
                // direction, as select refuses a mismatch.
                if (ev->index != VLN_INVALID_INDEX) {
                    vln_del_event(ev, ev->write ? VLN_WRITE_EVENT
                                                : VLN_READ_EVENT, 0);
                }
            }
        }

        // The order matters: the method's lists point to events inside these objects, so they are
        // freed after the loop above has taken them out.
        conns_.clear();
        cycle_.reset();
    }

    // The fixture owns the connection. The pointer stays valid while the vector grows, since the
    // vector holds pointers and not the objects, and ends with conns_.clear().
    Conn *conn(vln_socket_t fd)
    {
        conns_.push_back(std::make_unique<Conn>(fd, log_.get()));
        return conns_.back().get();
    }

    vln_int_t wait(vln_msec_t timer)
    {
        // One call of the method without the rest of the loop: ready events are put in a queue,
        // and no handler runs until a test processes that queue itself.
        return vln_event_actions.process_events(cycle_->get(), timer,
                                                VLN_UPDATE_TIME);
    }

    /* Waits until ev is posted, a bounded number of times. */
    bool wait_posted(vln_event_t *ev)
    {
        // The data of a loopback peer may not have arrived at the first call, hence the repeated
        // waits. An event that is already posted returns at once without waiting.
        for (int i = 0; i < PASSES && !ev->posted; i++) {
            EXPECT_EQ(wait(WAIT_MS), VLN_OK) << log_.text();
        }
        return ev->posted;
    }

    // ASSERT needs a function returning void. On failure it leaves this helper, and the test goes
    // on.
    static void send_byte(vln_socket_t s)
    {
        ASSERT_EQ(win32::send(s, "x", 1, 0), 1);
    }

    std::string prefix() const { return GetParam().name; }

    Log                                 log_;
    std::unique_ptr<evtest::Cycle>      cycle_;
    // Kept here and not in the tests, so that TearDown() can reach the events of a test that
    // stopped at a failed ASSERT.
    std::vector<std::unique_ptr<Conn>>  conns_;
};


TEST_P(EventMethod, ReadReadinessIsPosted)
{
    Pair   p;
    Conn  *c = conn(p.b);

    ASSERT_EQ(vln_add_event(&c->rev, VLN_READ_EVENT, 0), VLN_OK);
    EXPECT_TRUE(c->rev.active);
    EXPECT_NE(c->rev.index, (vln_uint_t) VLN_INVALID_INDEX);

    /* nothing to read yet */
    EXPECT_EQ(wait(0), VLN_OK);
    EXPECT_FALSE(c->rev.posted);

    // A leftover value the method must replace: after new readiness the old 5 says nothing any
    // more, and -1 is expected.
    c->rev.available = 5;
    send_byte(p.a);

    ASSERT_TRUE(wait_posted(&c->rev)) << log_.text();
    EXPECT_TRUE(c->rev.ready);
    EXPECT_EQ(c->rev.available, -1);
    // The queue holds the read event and nothing else, so the idle write event was not posted with
    // it.
    EXPECT_EQ(queued(&vln_posted_events),
              (std::vector<vln_event_t *>{ &c->rev }));
    EXPECT_TRUE(vln_queue_empty(&vln_posted_accept_events));

    vln_event_process_posted(cycle_->get(), &vln_posted_events);
    EXPECT_EQ(c->reads, 1);
    EXPECT_EQ(c->writes, 0);
    EXPECT_EQ(log_.text(), "");
}


TEST_P(EventMethod, WriteReadinessIsPosted)
{
    Pair   p;
    Conn  *c = conn(p.a);

    ASSERT_EQ(vln_add_event(&c->wev, VLN_WRITE_EVENT, 0), VLN_OK);

    // The peer has nothing to do here: a connected socket with room in its send buffer is writable
    // at once.
    ASSERT_TRUE(wait_posted(&c->wev)) << log_.text();
    EXPECT_TRUE(c->wev.ready);
    EXPECT_FALSE(c->rev.posted);

    vln_event_process_posted(cycle_->get(), &vln_posted_events);
    EXPECT_EQ(c->writes, 1);
    EXPECT_EQ(c->reads, 0);
}


TEST_P(EventMethod, AcceptEventsGoToTheAcceptQueue)
{
    vln_socket_t  ls = evtest::listener4(), client;
    Conn         *c = conn(ls);

    // This bit alone decides the queue. The event is added as a read event like any other, and a
    // waiting client makes the listening socket readable.
    c->rev.accept = 1;
    ASSERT_EQ(vln_add_event(&c->rev, VLN_READ_EVENT, 0), VLN_OK);

    client = evtest::connect_to(ls);

    ASSERT_TRUE(wait_posted(&c->rev)) << log_.text();
    EXPECT_EQ(queued(&vln_posted_accept_events),
              (std::vector<vln_event_t *>{ &c->rev }));
    EXPECT_TRUE(vln_queue_empty(&vln_posted_events));

    // Deleted before the socket is closed, because a closed socket left in select's set makes the
    // next wait fail. The queue is drained too, as it still points to this event.
    vln_del_event(&c->rev, VLN_READ_EVENT, 0);
    evtest::drain_queues();
    evtest::close_socket(client);
    evtest::close_socket(ls);
}


TEST_P(EventMethod, DeletedEventsAreNotReported)
{
    Pair   p;
    Conn  *c = conn(p.b);

    ASSERT_EQ(vln_add_event(&c->rev, VLN_READ_EVENT, 0), VLN_OK);
    ASSERT_EQ(vln_del_event(&c->rev, VLN_READ_EVENT, 0), VLN_OK);

    EXPECT_FALSE(c->rev.active);
    EXPECT_EQ(c->rev.index, (vln_uint_t) VLN_INVALID_INDEX);

    // The byte makes the socket readable, so silence from the method shows that the event is
    // really gone.
    send_byte(p.a);

    /* with nothing registered the method still waits without failing */
    EXPECT_EQ(wait(10), VLN_OK) << log_.text();
    EXPECT_FALSE(c->rev.posted);
    EXPECT_EQ(log_.text(), "");
}


TEST_P(EventMethod, ListsStayDenseWhenTheMiddleGoes)
{
    // First, middle and last place. Dropping 0 or 1 leaves a hole that another entry must fill,
    // while dropping 2 leaves none.
    struct { int drop; } cases[] = { { 0 }, { 1 }, { 2 } };

    for (const auto &tc : cases) {
        SCOPED_TRACE("drop " + std::to_string(tc.drop));

        std::vector<std::unique_ptr<Pair>>  pairs;
        std::vector<Conn *>                 cs;

        for (int i = 0; i < 3; i++) {
            pairs.push_back(std::make_unique<Pair>());
            cs.push_back(conn(pairs.back()->b));
            ASSERT_EQ(vln_add_event(&cs.back()->rev, VLN_READ_EVENT, 0),
                      VLN_OK);
        }

        ASSERT_EQ(vln_del_event(&cs[tc.drop]->rev, VLN_READ_EVENT, 0),
                  VLN_OK);

        for (auto &p : pairs) {
            send_byte(p->a);
        }

        for (int i = 0; i < 3; i++) {
            if (i != tc.drop) {
                // An earlier wait may have posted this event already; then the call returns at
                // once.
                ASSERT_TRUE(wait_posted(&cs[i]->rev)) << i;
            }
        }

        EXPECT_FALSE(cs[tc.drop]->rev.posted);
        // Nothing reads the bytes, so a level-triggered method finds the sockets ready again on
        // each wait. An event that is already posted must not be queued a second time.
        EXPECT_EQ(queued(&vln_posted_events).size(), 2u);

        evtest::drain_queues();

        for (int i = 0; i < 3; i++) {
            if (i != tc.drop) {
                ASSERT_EQ(vln_del_event(&cs[i]->rev, VLN_READ_EVENT, 0),
                          VLN_OK);
            }
        }

        /* nothing of the three is listed any more */
        EXPECT_EQ(wait(0), VLN_OK);
        EXPECT_TRUE(vln_queue_empty(&vln_posted_events));
        // The next case starts from an empty method, and these connections are freed after their
        // events have left both the list and the queue.
        conns_.clear();
    }
}


TEST_P(EventMethod, AddingTwiceIsReportedAndHarmless)
{
    Pair   p;
    Conn  *c = conn(p.b);

    ASSERT_EQ(vln_add_event(&c->rev, VLN_READ_EVENT, 0), VLN_OK);
    // The second add is answered with VLN_OK and an alert: the event is registered, which is what
    // the caller wanted.
    EXPECT_EQ(vln_add_event(&c->rev, VLN_READ_EVENT, 0), VLN_OK);

    // The number after "ev:" is the event flag that was passed, here the one for reading.
    std::string want = prefix() + " event fd:" + std::to_string(p.b)
                       + " ev:768 is already set";
    EXPECT_EQ(log_.count("[alert]", want), 1u) << log_.text();

    send_byte(p.a);
    ASSERT_TRUE(wait_posted(&c->rev));

    // The byte is still unread, so a second entry for the same event would show up in the wait
    // below.
    ASSERT_EQ(vln_del_event(&c->rev, VLN_READ_EVENT, 0), VLN_OK);
    evtest::drain_queues();

    /* listed once only: after one delete nothing is reported */
    EXPECT_EQ(wait(10), VLN_OK);
    EXPECT_FALSE(c->rev.posted);
}


INSTANTIATE_TEST_SUITE_P(Methods, EventMethod,
    ::testing::Values(Method{ "select", &vln_select_module },
                      Method{ "poll", &vln_poll_module }),
    [](const ::testing::TestParamInfo<Method> &info) {
        return std::string(info.param.name);
    });


// A fixture of its own for the tests that hold for select alone. They run once, with the method
// named where this suite is instantiated.
class EventSelect : public EventMethod {
protected:
    /* n sockets with their connections, the first 1024 of them
     * registered for reading: a full read set. */
    void fill_read_set(int n, std::vector<vln_socket_t> *socks,
        std::vector<Conn *> *cs)
    {
        /* the messages say when they were last said */
        vln_time_init();

        // Datagram sockets need no peer, and nothing is sent to them here. The caller must close
        // them, so they are handed back in socks.
        for (int i = 0; i < n; i++) {
            vln_socket_t s = win32::socket(AF_INET, SOCK_DGRAM, 0);
            // A failure ends this helper only, so callers check HasFatalFailure() before they use
            // the vectors.
            ASSERT_NE(s, VLN_INVALID_SOCKET) << i;
            socks->push_back(s);
            cs->push_back(conn(s));
        }

        // n must be at least 1024. Sockets beyond that number have a connection but are not
        // registered, ready to be the ones too many.
        for (int i = 0; i < 1024; i++) {
            ASSERT_EQ(vln_add_event(&(*cs)[i]->rev, VLN_READ_EVENT, 0),
                      VLN_OK) << i;
        }
    }
};
class EventPoll : public EventMethod {};


TEST_P(EventSelect, KindAgainstDirectionIsRefused)
{
    Pair   p;
    Conn  *c = conn(p.a);

    // The message takes "write" from the event itself and the number from the flag, so the two
    // disagree in each line checked below.
    EXPECT_EQ(vln_add_event(&c->wev, VLN_READ_EVENT, 0), VLN_ERROR);
    EXPECT_EQ(vln_add_event(&c->rev, VLN_WRITE_EVENT, 0), VLN_ERROR);

    std::string fd = std::to_string(p.a);
    EXPECT_EQ(log_.count("[alert]", "invalid select write event fd:" + fd
                                    + " ev:768"), 1u) << log_.text();
    EXPECT_EQ(log_.count("[alert]", "invalid select read event fd:" + fd
                                    + " ev:16"), 1u) << log_.text();

    EXPECT_FALSE(c->rev.active);
    EXPECT_FALSE(c->wev.active);
}


TEST_P(EventSelect, AtMost1024SocketsPerDirection)
{
    std::vector<vln_socket_t>  socks;
    std::vector<Conn *>        cs;

    // One more than fits: the first 1024 are registered, and the one with index 1024 is left over.
    fill_read_set(1025, &socks, &cs);
    ASSERT_FALSE(HasFatalFailure());

    EXPECT_EQ(log_.text(), "");

    /* refused again and again: a flood of clients would write a line
     * each, so it is said once a second */
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(vln_add_event(&cs[1024]->rev, VLN_READ_EVENT, 0),
                  VLN_ERROR);
    }
    EXPECT_EQ(log_.count("[error]", "maximum number of descriptors "
                         "supported by select() is 1024"), 1u)
        << log_.text();
    EXPECT_FALSE(cs[1024]->rev.active);

    /* the write direction has its own count */
    EXPECT_EQ(vln_add_event(&cs[0]->wev, VLN_WRITE_EVENT, 0), VLN_OK);

    /* a freed place can be taken again */
    ASSERT_EQ(vln_del_event(&cs[5]->rev, VLN_READ_EVENT, 0), VLN_OK);
    EXPECT_EQ(vln_add_event(&cs[1024]->rev, VLN_READ_EVENT, 0), VLN_OK);

    // Called by hand because the events must leave the set while their sockets are still open, and
    // the closing is done below. SetUp() then builds the fixture again for the TearDown() that the
    // framework itself will call.
    TearDown();

    for (vln_socket_t &s : socks) {
        evtest::close_socket(s);
    }

    SetUp();
}


/* An idle connection asked to close, as its protocol's read handler
 * does: it leaves the set and the reusable queue. */
static void
close_idle(vln_event_t *ev)
{
    vln_connection_t  *c = (vln_connection_t *) ev->data;

    // The close bit is set before the handler is called; it is how the handler learns that it
    // should close and not read.
    EXPECT_TRUE(c->close);
    (void) vln_del_event(c->read, VLN_READ_EVENT, 0);
    // Taken out of the queue as well, or the same connection could be picked again although it no
    // longer holds a place in the set.
    vln_reusable_connection(c, 0);
}


TEST_P(EventSelect, AFullSetClosesIdleConnectionsForANewOne)
{
    std::vector<vln_socket_t>  socks;
    std::vector<Conn *>        cs;

    // The set is full with indexes 0 to 1023; 1024 and 1025 are the newcomers.
    fill_read_set(1026, &socks, &cs);
    ASSERT_FALSE(HasFatalFailure());

    /* two idle ones, the older first; the newcomer is reusable too, as a
     * fresh connection is, and must not be taken for one of them */
    for (int i : { 7, 9, 1024 }) {
        cs[i]->rev.handler = close_idle;
        // The order of these calls sets the age: 7 is the oldest, then 9, then the newcomer 1024.
        vln_reusable_connection(&cs[i]->c, 1);
    }

    // The set is full, so the oldest idle connection, 7, is closed and the newcomer takes its
    // place.
    EXPECT_EQ(vln_add_event(&cs[1024]->rev, VLN_READ_EVENT, 0), VLN_OK);
    EXPECT_TRUE(cs[1024]->rev.active);
    EXPECT_FALSE(cs[1024]->c.close);
    EXPECT_TRUE(cs[1024]->c.reusable);
    EXPECT_TRUE(cs[7]->c.close);
    EXPECT_FALSE(cs[7]->rev.active);
    EXPECT_FALSE(cs[9]->c.close);        /* one was enough */

    // Both 9 and 1024 are reusable now. The older one, 9, has to go.
    EXPECT_EQ(vln_add_event(&cs[1025]->rev, VLN_READ_EVENT, 0), VLN_OK);
    EXPECT_TRUE(cs[9]->c.close);

    // Places were reused twice, but the warning is written once.
    EXPECT_EQ(log_.count("[warn]", "select() waits on 1024 sockets at "
                         "most, reusing connections"), 1u) << log_.text();
    EXPECT_EQ(log_.count("maximum number of descriptors"), 0u)
        << log_.text();

    // Of the three made reusable, this one is still in the queue, since 7 and 9 left it in
    // close_idle(). It must leave before TearDown() frees its connection.
    vln_reusable_connection(&cs[1024]->c, 0);

    TearDown();

    for (vln_socket_t &s : socks) {
        evtest::close_socket(s);
    }

    SetUp();
}


TEST_P(EventSelect, EmptySetsSleepInsteadOfFailing)
{
    /* the system's select() refuses a wait on no sockets at all */
    EXPECT_EQ(wait(5), VLN_OK);
    EXPECT_EQ(wait(0), VLN_OK);
    EXPECT_EQ(log_.text(), "");
}


TEST_P(EventSelect, FailedConnectCountsInBothWriteSets)
{
    // Opened to get a port number and closed again, which leaves a port where nobody answers.
    vln_socket_t  gone = evtest::listener4(), s;
    sockaddr_in   a = evtest::loopback4(evtest::port_of(gone));

    /* nobody listens there any more: the connect is refused */
    evtest::close_socket(gone);

    s = win32::socket(AF_INET, SOCK_STREAM, 0);
    // On a non-blocking socket connect() returns -1 at once and the refusal comes later, which is
    // the readiness this test waits for.
    ASSERT_EQ(vln_nonblocking(s), 0);
    EXPECT_EQ(win32::connect(s, (sockaddr *) &a, sizeof(a)), -1);

    Conn *c = conn(s);
    ASSERT_EQ(vln_add_event(&c->wev, VLN_WRITE_EVENT, 0), VLN_OK);

    ASSERT_TRUE(wait_posted(&c->wev)) << log_.text();
    // select() counts a socket once for every set it is reported in. The method has to count the
    // same way, yet post the event just once, or it would report a mismatch.
    EXPECT_EQ(log_.count("select ready != events"), 0u) << log_.text();
    EXPECT_EQ(queued(&vln_posted_events).size(), 1u);

    ASSERT_EQ(vln_del_event(&c->wev, VLN_WRITE_EVENT, 0), VLN_OK);
    evtest::close_socket(s);
}


TEST_P(EventSelect, SocketsClosedBehindItsBackAreTakenOut)
{
    Log           dbg(VLN_LOG_DEBUG);
    vln_socket_t  fd;
    Pair          p;
    Conn         *live = conn(p.a);

    fd = win32::socket(AF_INET, SOCK_DGRAM, 0);
    Conn *c = conn(fd);

    ASSERT_EQ(vln_add_event(&c->rev, VLN_READ_EVENT, 0), VLN_OK);
    ASSERT_EQ(vln_add_event(&live->rev, VLN_READ_EVENT, 0), VLN_OK);

    /* closed without deleting its event */
    ASSERT_EQ(vln_close_socket(fd), 0);

    // One bad socket makes the whole wait fail. The method then looks for it, names it in the log
    // and takes it out, so this wait is lost but the next one works.
    EXPECT_EQ(wait(0), VLN_ERROR);
    EXPECT_EQ(log_.count("[alert]", "select() failed (10038"), 1u)
        << log_.text();
    EXPECT_EQ(log_.count("[alert]", "invalid descriptor #"
                         + std::to_string(fd) + " in read fd_set"), 1u)
        << log_.text();

    /* the other socket is still watched */
    send_byte(p.b);
    ASSERT_TRUE(wait_posted(&live->rev)) << log_.text();
    EXPECT_FALSE(c->rev.posted);

    // The repair does not end the event's own life: its owner still deletes it as usual, and that
    // must succeed although the socket is gone.
    ASSERT_EQ(vln_del_event(&c->rev, VLN_READ_EVENT, 0), VLN_OK);
    // The socket was closed above, and its number may by now belong to another one.
    c->c.fd = VLN_INVALID_SOCKET;
    evtest::drain_queues();
}


INSTANTIATE_TEST_SUITE_P(Methods, EventSelect,
    ::testing::Values(Method{ "select", &vln_select_module }),
    [](const ::testing::TestParamInfo<Method> &info) {
        return std::string(info.param.name);
    });


TEST_P(EventPoll, DirectionsShareOneEntry)
{
    Pair   p;
    Conn  *c = conn(p.b);

    ASSERT_EQ(vln_add_event(&c->rev, VLN_READ_EVENT, 0), VLN_OK);
    ASSERT_EQ(vln_add_event(&c->wev, VLN_WRITE_EVENT, 0), VLN_OK);
    // One entry per socket with a bit for each direction, so both events carry the same index.
    EXPECT_EQ(c->rev.index, c->wev.index);

    /* the entry keeps the write bit only */
    ASSERT_EQ(vln_del_event(&c->rev, VLN_READ_EVENT, 0), VLN_OK);
    EXPECT_EQ(c->rev.index, (vln_uint_t) VLN_INVALID_INDEX);
    EXPECT_NE(c->wev.index, (vln_uint_t) VLN_INVALID_INDEX);

    // The socket is readable and writable now, but the entry asks for writing alone.
    send_byte(p.a);

    ASSERT_TRUE(wait_posted(&c->wev)) << log_.text();
    EXPECT_FALSE(c->rev.posted);

    vln_event_process_posted(cycle_->get(), &vln_posted_events);
    EXPECT_EQ(c->reads, 0);
    EXPECT_EQ(c->writes, 1);

    /* and back: the read bit joins the entry again */
    ASSERT_EQ(vln_add_event(&c->rev, VLN_READ_EVENT, 0), VLN_OK);
    EXPECT_EQ(c->rev.index, c->wev.index);
    // No second byte is sent: the first was never read, so it is reported as soon as the read bit
    // is back.
    ASSERT_TRUE(wait_posted(&c->rev)) << log_.text();
}


TEST_P(EventPoll, MovedEntryKeepsBothIndexes)
{
    Pair   p1, p2;
    Conn  *a = conn(p1.b), *b = conn(p2.b);

    ASSERT_EQ(vln_add_event(&a->rev, VLN_READ_EVENT, 0), VLN_OK);
    ASSERT_EQ(vln_add_event(&b->rev, VLN_READ_EVENT, 0), VLN_OK);
    // a has entry 0 and b has entry 1 with both directions.
    ASSERT_EQ(vln_add_event(&b->wev, VLN_WRITE_EVENT, 0), VLN_OK);

    /* a's entry goes; b's moves into its place with both events */
    ASSERT_EQ(vln_del_event(&a->rev, VLN_READ_EVENT, 0), VLN_OK);

    // The last entry fills the hole, so b goes from 1 to 0. Both of its events must learn the new
    // index, or a later delete through the one left behind would miss the entry.
    EXPECT_EQ(b->rev.index, (vln_uint_t) 0);
    EXPECT_EQ(b->wev.index, (vln_uint_t) 0);

    send_byte(p2.a);
    ASSERT_TRUE(wait_posted(&b->rev)) << log_.text();
    EXPECT_TRUE(b->wev.posted);
}


TEST_P(EventPoll, HangUpRunsBothHandlersOnce)
{
    Pair           p;
    Conn          *c = conn(p.b);
    // Lingering switched on with a time of 0 makes the close reset the connection instead of
    // ending it in order.
    struct linger  l = { 1, 0 };

    ASSERT_EQ(vln_add_event(&c->rev, VLN_READ_EVENT, 0), VLN_OK);
    ASSERT_EQ(vln_add_event(&c->wev, VLN_WRITE_EVENT, 0), VLN_OK);

    /* the peer resets the connection */
    ASSERT_EQ(win32::setsockopt(p.a, SOL_SOCKET, SO_LINGER,
                                (const char *) &l, sizeof(l)), 0);
    evtest::close_socket(p.a);

    ASSERT_TRUE(wait_posted(&c->rev)) << log_.text();
    // After a reset either handler may be the one to notice the error, so both are posted.
    ASSERT_TRUE(c->wev.posted);

    vln_event_process_posted(cycle_->get(), &vln_posted_events);
    EXPECT_EQ(c->reads, 1);
    EXPECT_EQ(c->writes, 1);
    EXPECT_EQ(log_.count("poll ready != events"), 0u) << log_.text();
}


TEST_P(EventPoll, DeletingTwiceIsReported)
{
    Pair   p;
    Conn  *c = conn(p.b);

    ASSERT_EQ(vln_add_event(&c->rev, VLN_READ_EVENT, 0), VLN_OK);
    ASSERT_EQ(vln_del_event(&c->rev, VLN_READ_EVENT, 0), VLN_OK);
    // Answered with VLN_OK and an alert. The first delete made the index invalid, so no entry of
    // another socket is touched.
    EXPECT_EQ(vln_del_event(&c->rev, VLN_READ_EVENT, 0), VLN_OK);

    EXPECT_EQ(log_.count("[alert]", "poll event fd:" + std::to_string(p.b)
                         + " ev:768 is already deleted"), 1u)
        << log_.text();
}


TEST_P(EventPoll, EntryOfAClosedConnectionIsDropped)
{
    Pair   p;
    Conn  *c = conn(p.b);

    ASSERT_EQ(vln_add_event(&c->rev, VLN_READ_EVENT, 0), VLN_OK);

    /* the slot was freed while its socket stayed listed */
    c->c.fd = VLN_INVALID_SOCKET;
    send_byte(p.a);

    // The log is watched here and not the event, because an entry without a valid connection is
    // never posted.
    for (int i = 0; i < PASSES && log_.count("unexpected event") == 0; i++) {
        ASSERT_EQ(wait(WAIT_MS), VLN_OK);
    }

    EXPECT_EQ(log_.count("[alert]", "unexpected event"), 1u) << log_.text();
    EXPECT_FALSE(c->rev.posted);

    /* gone from the list: the same readiness is not seen again */
    log_.clear();
    // The byte is still unread, so a quiet wait means that the entry has left the list.
    EXPECT_EQ(wait(10), VLN_OK);
    EXPECT_EQ(log_.text(), "");

    // The method dropped the entry without touching the event. The stale index is cleared by hand,
    // or TearDown() would try to delete an entry that no longer exists.
    c->rev.index = VLN_INVALID_INDEX;
}


TEST_P(EventPoll, RefusesToRunWithoutWSAPoll)
{
    vln_uint_t       saved = vln_have_wsapoll;
    vln_event_conf_t *ecf = cycle_->ecf();
    vln_event_module_t *m = (vln_event_module_t *) vln_poll_module.ctx;

    // Acts as a system without the function. The flag is global and must be restored below; the
    // checks in between are EXPECTs, so a failure does not skip that.
    vln_have_wsapoll = 0;

    EXPECT_EQ(m->actions.init(cycle_->get(), 0), VLN_ERROR);
    EXPECT_EQ(log_.count("[emerg]", "poll is not available on this "
                         "platform"), 1u) << log_.text();

    /* configuration time: refused only when poll is the choice */
    log_.clear();
    EXPECT_EQ(m->init_conf(cycle_->get(), NULL), VLN_CONF_ERROR);
    EXPECT_EQ(log_.count("[emerg]", "poll is not available on this "
                         "platform"), 1u) << log_.text();

    cycle_->use(vln_select_module);
    log_.clear();
    // With select chosen, the missing function does not matter, and the configuration is accepted
    // without a message.
    EXPECT_EQ(m->init_conf(cycle_->get(), NULL), VLN_CONF_OK);
    EXPECT_EQ(log_.text(), "");

    vln_have_wsapoll = saved;

    // The same choice that was refused above passes once the function is available again.
    cycle_->use(vln_poll_module);
    EXPECT_EQ(m->init_conf(cycle_->get(), NULL), VLN_CONF_OK);
    (void) ecf;
}


INSTANTIATE_TEST_SUITE_P(Methods, EventPoll,
    ::testing::Values(Method{ "poll", &vln_poll_module }),
    [](const ::testing::TestParamInfo<Method> &info) {
        return std::string(info.param.name);
    });

}  // namespace
