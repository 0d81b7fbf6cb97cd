/*
 * Listening records over loopback: creating them, opening with retries
 * and the silent configuration test, configuring, closing, and taking
 * over inherited sockets.
 */
#include "conn_test_util.h"
#include "velno.h"

#include <sys/socket.h>
#include <unistd.h>

using namespace conntest;

namespace {

// Each call made to fake_del, oldest first. SetUp empties the vector, so a test sees only its own
// calls and can check both their number and their arguments.
std::vector<std::pair<vln_event_t *, vln_int_t>>  del_calls;

// Takes the place of the del handler in vln_event_actions. It reports success and clears active,
// so the event looks removed afterwards although no real event mechanism was touched.
vln_int_t
fake_del(vln_event_t *ev, vln_int_t event, vln_uint_t flags)
{
    // Event and flags are packed into one integer so that a single comparison checks both: the
    // event stays in the low 16 bits and the flags start at bit 16. A read event removed with the
    // close flag is stored as VLN_READ_EVENT | (VLN_CLOSE_EVENT << 16).
    del_calls.push_back({ ev, event | (vln_int_t) (flags << 16) });
    ev->active = 0;
    return VLN_OK;
}


/* A cycle being built, with its pool and listening array. */
class Listening : public ::testing::Test {
protected:
    void SetUp() override
    {
        vln_time_init();
        vln_memzero(&cycle_, sizeof(vln_cycle_t));
        cycle_.log = log_.get();
        cycle_.pool = vln_create_pool(16384, log_.get());
        ASSERT_NE(cycle_.pool, nullptr);
        // There is room for two records at first. Tests that add several records read elts again
        // after the pushes instead of relying on pointers returned earlier.
        ASSERT_EQ(vln_array_init(&cycle_.listening, cycle_.pool, 2,
                                 sizeof(vln_listening_t)), VLN_OK);
        vln_memzero(&cf_, sizeof(vln_conf_t));
        cf_.cycle = &cycle_;
        cf_.pool = cycle_.pool;
        cf_.log = log_.get();

        // These globals are shared by the whole test program, so their values are kept here and
        // put back in TearDown. A test may then change them freely without affecting the next one.
        saved_test_ = vln_test_config;
        saved_flags_ = vln_event_flags;
        saved_actions_ = vln_event_actions;
        // With the table zeroed, a test must install each event handler that the code it calls
        // will use; a call through one left out would go to a null pointer.
        vln_memzero(&vln_event_actions, sizeof(vln_event_actions_t));
        del_calls.clear();
    }

    // Closes the sockets that the records still own, then frees the pool. The order matters
    // because the records are read from memory taken from that pool. Inherited descriptors are
    // skipped: they belong to the test that made them, usually through a Sock, and would otherwise
    // be closed twice.
    void TearDown() override
    {
        vln_listening_t *ls = (vln_listening_t *) cycle_.listening.elts;
        for (vln_uint_t i = 0; i < cycle_.listening.nelts; i++) {
            if (ls[i].fd != VLN_INVALID_SOCKET && !ls[i].inherited) {
                win32::closesocket(ls[i].fd);
            }
        }
        vln_destroy_pool(cycle_.pool);
        vln_test_config = saved_test_;
        vln_event_flags = saved_flags_;
        vln_event_actions = saved_actions_;
    }

    // Returns the new record so that the test can adjust it before opening. The check is an EXPECT
    // because the ASSERT macros return without a value and so cannot be used in a function that
    // returns a pointer.
    vln_listening_t *add(const sockaddr *sa, socklen_t len)
    {
        vln_listening_t *ls = vln_create_listening(&cf_, (sockaddr *) sa,
                                                   len);
        EXPECT_NE(ls, nullptr);
        return ls;
    }

    // Port 0 lets the system choose a free port, which port_of can read from the socket once it is
    // bound. The address is a local variable, which works because the record keeps its own copy,
    // as CreateFillsTheDefaults checks.
    vln_listening_t *add4(uint16_t port)
    {
        sockaddr_in a = loopback4(port);
        return add((sockaddr *) &a, sizeof(a));
    }

    // Builds a record that knows nothing but its descriptor, without going through
    // vln_create_listening. The address, type and buffer sizes stay zero until
    // vln_set_inherited_sockets reads them from the socket. The caller keeps ownership of fd.
    vln_listening_t *inherit(vln_socket_t fd)
    {
        vln_listening_t *ls =
            (vln_listening_t *) vln_array_push(&cycle_.listening);
        vln_memzero(ls, sizeof(vln_listening_t));
        ls->fd = fd;
        ls->inherited = 1;
        return ls;
    }

    // The text is taken by its stored length, so it need not end in a null byte.
    std::string addr(vln_listening_t *ls)
    {
        return std::string((char *) ls->addr_text.data, ls->addr_text.len);
    }

    Log           log_;
    vln_cycle_t   cycle_;
    vln_conf_t    cf_;
    vln_uint_t    saved_test_;
    vln_uint_t    saved_flags_;
    vln_event_actions_t  saved_actions_;
};


TEST_F(Listening, CreateFillsTheDefaults)
{
    sockaddr_in   a4 = loopback4(8080);
    sockaddr_in6  a6 = loopback6(8443);

    vln_listening_t *l4 = add((sockaddr *) &a4, sizeof(a4));
    EXPECT_EQ(addr(l4), "127.0.0.1:8080");
    EXPECT_EQ(l4->addr_text_max_len, 15u);
    EXPECT_EQ(l4->fd, VLN_INVALID_SOCKET);
    EXPECT_EQ(l4->type, SOCK_STREAM);
    EXPECT_EQ(l4->protocol, 0);
    EXPECT_EQ(l4->backlog, 511);
    EXPECT_EQ(l4->rcvbuf, -1);
    EXPECT_EQ(l4->sndbuf, -1);
    EXPECT_EQ(l4->socklen, sizeof(a4));
    // The pointer must differ while the bytes match: the record holds a copy and outlives the
    // caller's address.
    EXPECT_NE(l4->sockaddr, (sockaddr *) &a4);
    EXPECT_EQ(memcmp(l4->sockaddr, &a4, sizeof(a4)), 0);

    vln_listening_t *l6 = add((sockaddr *) &a6, sizeof(a6));
    EXPECT_EQ(addr(l6), "[::1]:8443");
    EXPECT_EQ(l6->addr_text_max_len, 45u);
    EXPECT_EQ(cycle_.listening.nelts, 2u);

    EXPECT_EQ(vln_clone_listening(&cf_, l6), VLN_OK);
}


TEST_F(Listening, OpenMakesNonBlockingListeners)
{
    vln_listening_t *ls = add4(0);

    ASSERT_EQ(vln_open_listening_sockets(&cycle_), VLN_OK);
    ASSERT_NE(ls->fd, VLN_INVALID_SOCKET);
    EXPECT_EQ(ls->open, 1u);
    EXPECT_EQ(ls->listen, 1u);
    EXPECT_TRUE(win32::socket_user_nonblocking(ls->fd));
    EXPECT_TRUE(win32::socket_overlapped(ls->fd));
    EXPECT_EQ(log_.text(), "");

    /* accepted sockets come out non-blocking too */
    Sock client(win32::socket(AF_INET, SOCK_STREAM, 0));
    // The record asked for port 0, so the client has to take the real port from the open socket.
    sockaddr_in a = loopback4(port_of(ls->fd));
    ASSERT_EQ(win32::connect(client, (sockaddr *) &a, sizeof(a)), 0);
    Sock accepted;
    // The listener does not block, so accept may fail until the connection is queued. Polling up
    // to 2000 times with a pause of 1 ms gives it about two seconds before the test fails.
    for (int i = 0; i < 2000 && accepted.get() == VLN_INVALID_SOCKET; i++) {
        accepted.reset(win32::accept(ls->fd, nullptr, nullptr));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_NE(accepted.get(), VLN_INVALID_SOCKET);
    EXPECT_TRUE(win32::socket_user_nonblocking(accepted));

    /* a record with its socket is left alone */
    vln_socket_t fd = ls->fd;
    // Opening again must not replace a valid descriptor. An unchanged number shows that the record
    // was skipped.
    ASSERT_EQ(vln_open_listening_sockets(&cycle_), VLN_OK);
    EXPECT_EQ(ls->fd, fd);
}


TEST_F(Listening, OpenOfDatagramAndIpv6Records)
{
    vln_listening_t *udp = add4(0);
    // Records are created as stream sockets, so the type has to be changed before the open call,
    // which uses it to make the socket.
    udp->type = SOCK_DGRAM;

    sockaddr_in6 a6 = loopback6(0);
    vln_listening_t *v6 = add((sockaddr *) &a6, sizeof(a6));
    v6->ipv6only = 1;

    ASSERT_EQ(vln_open_listening_sockets(&cycle_), VLN_OK);

    udp = (vln_listening_t *) cycle_.listening.elts;
    v6 = udp + 1;

    ASSERT_NE(udp->fd, VLN_INVALID_SOCKET);
    EXPECT_EQ(udp->open, 1u);
    // A datagram socket is bound but has no listen step, so open is set while listen stays clear.
    EXPECT_EQ(udp->listen, 0u);
    int type = 0, len = sizeof(int);
    win32::getsockopt(udp->fd, SOL_SOCKET, SO_TYPE, (char *) &type, &len);
    EXPECT_EQ(type, SOCK_DGRAM);

    ASSERT_NE(v6->fd, VLN_INVALID_SOCKET);
    int only = 0;
    len = sizeof(int);
    win32::getsockopt(v6->fd, IPPROTO_IPV6, IPV6_V6ONLY, (char *) &only,
                      &len);
    EXPECT_EQ(only, 1);
}


// Either flag alone is enough to keep a record from being opened. Both records have no descriptor
// beforehand, so one that was not skipped would show up with a valid fd.
TEST_F(Listening, OpenSkipsInheritedAndIgnoredRecords)
{
    vln_listening_t *a = add4(0);
    vln_listening_t *b = add4(0);
    a->ignore = 1;
    b->inherited = 1;

    ASSERT_EQ(vln_open_listening_sockets(&cycle_), VLN_OK);

    a = (vln_listening_t *) cycle_.listening.elts;
    EXPECT_EQ(a[0].fd, VLN_INVALID_SOCKET);
    EXPECT_EQ(a[1].fd, VLN_INVALID_SOCKET);
    a[1].inherited = 0;
}


// The blocker holds the port for the whole test, so each pass fails to bind. The call gives up
// with an error after five passes and leaves the record without a socket.
TEST_F(Listening, AddressInUseIsRetriedFiveTimes)
{
    Sock  blocker(listener4(true));
    uint16_t port = port_of(blocker);

    vln_listening_t *ls = add4(port);

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(vln_open_listening_sockets(&cycle_), VLN_ERROR);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start).count();

    std::string where = "127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(log_.count("[emerg]", "bind() to " + where
                                    + " failed (10048: "), 5u) << log_.text();
    EXPECT_EQ(log_.count("[notice]", "try again to bind() after 500ms"), 5u);
    EXPECT_EQ(log_.count("[emerg]", "still could not bind()"), 1u);
    // Five pauses of 500 ms make 2500 ms. The bound is 100 ms lower to allow for timer inaccuracy,
    // yet still fails if one pause is left out.
    EXPECT_GE(ms, 2400);
    EXPECT_EQ(ls->fd, VLN_INVALID_SOCKET);
}


// In a configuration test an occupied address is normal, since the running server holds it. The
// call therefore succeeds without a message or a retry and leaves the record unopened.
TEST_F(Listening, AddressInUseDuringATestIsSilent)
{
    Sock  blocker(listener4(true));
    uint16_t port = port_of(blocker);

    /* a client of the running server, queued before the test runs */
    Sock client(win32::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a = loopback4(port);
    // The client is connected first so that a connection is already waiting. If the test run took
    // over or disturbed the listening port, the accept at the end would not find it.
    ASSERT_EQ(win32::connect(client, (sockaddr *) &a, sizeof(a)), 0);

    vln_test_config = 1;
    vln_listening_t *ls = add4(port);

    EXPECT_EQ(vln_open_listening_sockets(&cycle_), VLN_OK);
    EXPECT_EQ(ls->fd, VLN_INVALID_SOCKET);
    EXPECT_EQ(ls->open, 0u);
    EXPECT_EQ(log_.text(), "");

    /* the running server still gets its client */
    Sock accepted(win32::accept(blocker, nullptr, nullptr));
    EXPECT_NE(accepted.get(), VLN_INVALID_SOCKET);
}


// Only an address in use is worth waiting for. This one belongs to a range reserved for
// documentation, so the bind fails with a different error, which is logged once and ends the call
// without a retry.
TEST_F(Listening, OtherBindErrorsFailAtOnce)
{
    sockaddr_in a = loopback4(0);
    a.sin_addr.s_addr = inet_addr("192.0.2.1");     /* not ours */
    add((sockaddr *) &a, sizeof(a));

    EXPECT_EQ(vln_open_listening_sockets(&cycle_), VLN_ERROR);
    EXPECT_EQ(log_.count("[emerg]", "bind() to 192.0.2.1:0 failed (10049: "),
              1u) << log_.text();
    EXPECT_EQ(log_.count("try again"), 0u);
}


TEST_F(Listening, ANewSocketForAChangedProtocolIsOpenedOnce)
{
    /* one record needs a new socket although it has one; another waits
     * for its address until the second pass */
    Sock  old(listener4());
    uint16_t changed_port = port_of(old);
    // The new socket is created before reset closes the listener, so the two never share a number.
    // Closing the listener frees its port for the record, while the new unbound socket serves as
    // the descriptor to be replaced.
    old.reset(win32::socket(AF_INET, SOCK_STREAM, 0));

    /* a fixed port: a second socket for it would find it in use */
    vln_listening_t *changed = add4(changed_port);
    changed->fd = old;
    // Without this flag the valid fd would make the opener skip the record, as
    // OpenMakesNonBlockingListeners shows.
    changed->protocol_changed = 1;

    Sock  blocker(listener4(true));
    uint16_t port = port_of(blocker);
    add4(port);

    // The port is released 250 ms into the 500 ms pause. The first pass thus fails on the second
    // record, and the next pass, at about 500 ms, can bind it.
    std::thread release([&blocker] {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        blocker.reset();
    });

    vln_int_t rc = vln_open_listening_sockets(&cycle_);
    // The thread uses blocker by reference and must be joined before either goes out of scope. The
    // result is kept in rc and checked only afterwards, so no failed assertion can leave the test
    // with the thread still running.
    release.join();

    EXPECT_EQ(rc, VLN_OK) << log_.text();
    EXPECT_EQ(log_.count("try again to bind() after 500ms"), 1u)
        << log_.text();

    vln_listening_t *ls = (vln_listening_t *) cycle_.listening.elts;
    // The old socket is still open here, so its number cannot have been reused and a different fd
    // proves that a new socket was made. The single retry message shows that the second pass did
    // not try to bind the fixed port again.
    EXPECT_NE(ls[0].fd, old.get());
    EXPECT_EQ(ls[0].open, 1u);
    EXPECT_EQ(port_of(ls[0].fd), changed_port);
    EXPECT_NE(ls[1].fd, VLN_INVALID_SOCKET);
}


TEST_F(Listening, ConfigureAppliesTheOptions)
{
    Log  accepted_log(VLN_LOG_NOTICE);

    vln_listening_t *on = add4(0);
    vln_listening_t *off = add4(0);
    ASSERT_EQ(vln_open_listening_sockets(&cycle_), VLN_OK);

    on = (vln_listening_t *) cycle_.listening.elts;
    off = on + 1;

    on->logp = accepted_log.get();
    on->rcvbuf = 65536;
    on->sndbuf = 32768;
    on->keepalive = 1;
    off->logp = accepted_log.get();
    // A keepalive of 1 turns the option on and 2 turns it off. The option is switched on by hand
    // below, so reading 0 afterwards proves that it was cleared and not merely left at its
    // default.
    off->keepalive = 2;
    int one = 1;
    win32::setsockopt(off->fd, SOL_SOCKET, SO_KEEPALIVE, (const char *) &one,
                      sizeof(int));

    vln_configure_listening_sockets(&cycle_);

    EXPECT_EQ(on->log.log_level, (vln_uint_t) VLN_LOG_NOTICE);
    EXPECT_EQ(on->log.wdata, accepted_log.get()->wdata);

    int v = 0, len = sizeof(int);
    win32::getsockopt(on->fd, SOL_SOCKET, SO_RCVBUF, (char *) &v, &len);
    // The system may grant a larger buffer than requested, so only a lower bound is checked.
    EXPECT_GE(v, 65536);
    win32::getsockopt(on->fd, SOL_SOCKET, SO_SNDBUF, (char *) &v, &len);
    EXPECT_GE(v, 32768);
    win32::getsockopt(on->fd, SOL_SOCKET, SO_KEEPALIVE, (char *) &v, &len);
    EXPECT_EQ(v, 1);
    win32::getsockopt(off->fd, SOL_SOCKET, SO_KEEPALIVE, (char *) &v, &len);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(log_.text(), "");
}


// A record without a socket makes the calls fail one after another. Each failure is logged as an
// alert and the next step still runs, so a single pass yields the receive buffer, keepalive and
// listen messages.
TEST_F(Listening, ConfigureFailuresAreIgnored)
{
    vln_listening_t *ls = add4(0);
    ls->logp = log_.get();
    ls->rcvbuf = 8192;
    ls->keepalive = 1;
    // Set by hand because the record was never opened; it asks the configure step to call listen()
    // again. The backlog of 511 in the expected message is the default given at creation.
    ls->listen = 1;

    /* no socket: every option fails */
    vln_configure_listening_sockets(&cycle_);

    EXPECT_EQ(log_.count("[alert]", "setsockopt(SO_RCVBUF, 8192) "
                                    "127.0.0.1:0 failed, ignored"), 1u)
        << log_.text();
    EXPECT_EQ(log_.count("[alert]", "setsockopt(SO_KEEPALIVE, 1) "
                                    "127.0.0.1:0 failed, ignored"), 1u);
    EXPECT_EQ(log_.count("[alert]", "listen() to 127.0.0.1:0, backlog 511 "
                                    "failed, ignored"), 1u);
}


// Closing a listener must undo everything tied to it: the pending timer, the registered read
// event, the connection slot and the socket itself. The test builds a two-slot connection pool by
// hand to watch each of these.
TEST_F(Listening, CloseFreesTheAcceptSlotAndEmptiesTheArray)
{
    vln_connection_t  slot[2];
    vln_event_t       rev[2], wev[2];

    vln_memzero(slot, sizeof(slot));
    vln_memzero(rev, sizeof(rev));
    vln_memzero(wev, sizeof(wev));

    vln_cycle_t *saved = vln_cycle;
    // vln_get_connection takes no cycle argument, so the global has to point at the cycle that
    // owns the hand-made slots.
    vln_cycle = &cycle_;
    cycle_.connection_n = 2;
    vln_queue_init(&cycle_.reusable_connections_queue);
    for (int i = 0; i < 2; i++) {
        slot[i].read = &rev[i];
        slot[i].write = &wev[i];
        slot[i].fd = VLN_INVALID_SOCKET;
    }
    // Free slots are chained through data: the first points to the second, whose zeroed data ends
    // the list. The count goes from 2 to 1 when a slot is taken and must be 2 again after the
    // close.
    slot[0].data = &slot[1];
    cycle_.free_connections = &slot[0];
    cycle_.free_connection_n = 2;

    vln_event_actions.del = fake_del;

    vln_listening_t *ls = add4(0);
    ASSERT_EQ(vln_open_listening_sockets(&cycle_), VLN_OK);
    vln_socket_t fd = ls->fd;

    vln_connection_t *c = vln_get_connection(fd, log_.get());
    ASSERT_NE(c, nullptr);
    ls->connection = c;
    // Marks the read event as registered, so that closing has something to remove through
    // fake_del.
    c->read->active = 1;
    c->read->log = log_.get();

    /* accepting backed off after running out of sockets */
    vln_event_timer_init(log_.get());
    vln_event_timer_arm(c->read, 500);
    ASSERT_EQ(c->read->timer_set, 1u);

    vln_close_listening_sockets(&cycle_);

    EXPECT_EQ(c->read->timer_set, 0u);
    // An empty timer tree matters here because the events live on the stack: a timer left behind
    // would point to dead memory once the test returns.
    EXPECT_EQ(vln_event_find_timer(), VLN_TIMER_INFINITE);

    EXPECT_EQ(cycle_.listening.nelts, 0u);
    // Emptying the array only resets its count. The record's memory stays in the pool, so it can
    // still be read through ls.
    EXPECT_EQ(ls->fd, VLN_INVALID_SOCKET);
    EXPECT_EQ(c->fd, VLN_INVALID_SOCKET);
    EXPECT_EQ(cycle_.free_connection_n, 2u);
    ASSERT_EQ(del_calls.size(), 1u);
    EXPECT_EQ(del_calls[0].first, c->read);
    EXPECT_EQ(del_calls[0].second, VLN_READ_EVENT | (VLN_CLOSE_EVENT << 16));
    // Closing the same number again must fail, which shows that the socket itself was closed and
    // not just forgotten by the record.
    EXPECT_EQ(win32::closesocket(fd), win32::SOCKET_ERROR);
    EXPECT_EQ(log_.text(), "");

    vln_cycle = saved;
}


/* Under the completion port too a quitting worker closes its copies:
 * left open they would keep taking connections it never serves. */
TEST_F(Listening, CloseUnderTheCompletionPortClosesTheSockets)
{
    vln_listening_t *ls = add4(0);
    ASSERT_EQ(vln_open_listening_sockets(&cycle_), VLN_OK);

    vln_socket_t fd = ls->fd;

    // The flag is set only around the close, so the socket is opened in the ordinary way. No
    // connection is attached to the record, which leaves the closing of the socket as the one
    // thing under test.
    vln_event_flags = VLN_USE_IOCP_EVENT;
    vln_close_listening_sockets(&cycle_);
    vln_event_flags = 0;

    EXPECT_EQ(cycle_.listening.nelts, 0u);
    EXPECT_EQ(ls->fd, VLN_INVALID_SOCKET);
    int type = 0, len = sizeof(int);
    EXPECT_EQ(win32::getsockopt(fd, SOL_SOCKET, SO_TYPE, (char *) &type,
                                &len), -1);
}


/* ---- inherited sockets ----------------------------------------------- */

TEST_F(Listening, InheritedSocketsAreReadBack)
{
    Sock  l4(listener4());
    Sock  l6(win32::socket(AF_INET6, SOCK_STREAM, 0));
    Sock  u(win32::socket(AF_INET, SOCK_DGRAM, 0));

    sockaddr_in6 a6 = loopback6(0);
    ASSERT_EQ(win32::bind(l6, (sockaddr *) &a6, sizeof(a6)), 0);
    ASSERT_EQ(win32::listen(l6, 8), 0);
    sockaddr_in a4 = loopback4(0);
    ASSERT_EQ(win32::bind(u, (sockaddr *) &a4, sizeof(a4)), 0);
    // The socket must start out blocking, or the later check could not tell that
    // vln_set_inherited_sockets changed its mode.
    ASSERT_FALSE(win32::socket_user_nonblocking(l4));

    inherit(l4);
    inherit(l6);
    inherit(u);

    ASSERT_EQ(vln_set_inherited_sockets(&cycle_), VLN_OK);
    EXPECT_EQ(log_.text(), "");

    vln_listening_t *ls = (vln_listening_t *) cycle_.listening.elts;

    EXPECT_EQ(addr(&ls[0]), "127.0.0.1:" + std::to_string(port_of(l4)));
    EXPECT_EQ(ls[0].addr_text_max_len, 15u);
    EXPECT_EQ(ls[0].socklen, sizeof(sockaddr_in));
    EXPECT_EQ(ls[0].sockaddr->sa_family, AF_INET);
    EXPECT_EQ(ls[0].type, SOCK_STREAM);
    EXPECT_EQ(ls[0].backlog, 511);
    EXPECT_GT(ls[0].rcvbuf, 0);
    EXPECT_GT(ls[0].sndbuf, 0);
    EXPECT_EQ(ls[0].ignore, 0u);
    EXPECT_TRUE(win32::socket_user_nonblocking(l4));

    EXPECT_EQ(addr(&ls[1]), "[::1]:" + std::to_string(port_of(l6)));
    EXPECT_EQ(ls[1].addr_text_max_len, 45u);
    EXPECT_EQ(ls[1].socklen, sizeof(sockaddr_in6));

    EXPECT_EQ(ls[2].type, SOCK_DGRAM);
    EXPECT_EQ(ls[2].ignore, 0u);
}


// Two separate conditions leave a blocking socket as it is: the completion port flag and a
// configuration test. Each is tried alone with its own socket.
TEST_F(Listening, InheritedSocketKeepsItsModeUnderThePortOrInATest)
{
    Sock  port(listener4()), test(listener4());

    vln_event_flags = VLN_USE_IOCP_EVENT;
    inherit(port);
    ASSERT_EQ(vln_set_inherited_sockets(&cycle_), VLN_OK);
    EXPECT_FALSE(win32::socket_user_nonblocking(port));

    /* a configuration test leaves the running server's socket alone */
    vln_event_flags = 0;
    vln_test_config = 1;
    // Dropping the first record makes the second socket take its place, so the call sees only that
    // one and the address check can read the first element.
    cycle_.listening.nelts = 0;
    inherit(test);
    ASSERT_EQ(vln_set_inherited_sockets(&cycle_), VLN_OK);
    EXPECT_FALSE(win32::socket_user_nonblocking(test));
    EXPECT_EQ(addr((vln_listening_t *) cycle_.listening.elts),
              "127.0.0.1:" + std::to_string(port_of(test)));
}


// One bad descriptor must not spoil the others. The call still succeeds, marks each unusable
// record with ignore and logs the reason, and goes on to the good socket placed last.
TEST_F(Listening, UnusableInheritedSocketsAreIgnored)
{
    // A local socket is a valid descriptor, so reading its name works and only its address family
    // can cause the rejection.
    int local = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(local, 0);

    Sock  good(listener4());

    /* a number that names nothing: nothing is opened after it closes */
    Sock  gone(win32::socket(AF_INET, SOCK_STREAM, 0));
    vln_socket_t stale = gone.get();
    gone.reset();

    inherit(stale);
    inherit(local);
    inherit(good);

    ASSERT_EQ(vln_set_inherited_sockets(&cycle_), VLN_OK);

    vln_listening_t *ls = (vln_listening_t *) cycle_.listening.elts;

    EXPECT_EQ(ls[0].ignore, 1u);
    EXPECT_EQ(log_.count("[crit]", "getsockname() of the inherited socket #"
                                   + std::to_string(stale)
                                   + " failed (10038: "), 1u) << log_.text();

    EXPECT_EQ(ls[1].ignore, 1u);
    EXPECT_EQ(log_.count("[crit]", "the inherited socket #"
                                   + std::to_string(local)
                                   + " has an unsupported protocol family"),
              1u) << log_.text();

    EXPECT_EQ(ls[2].ignore, 0u);

    ::close(local);
}

} /* namespace */


/* ---- the VELNO variable ---------------------------------------------- */

struct VelnoCase {
    const char  *name;
    const char  *value;       /* %A and %B stand for two real sockets */
    size_t       records;
    const char  *rest;        /* "ignoring the rest" text, or null */
    const char  *ignoring;    /* "ignoring" text, or null */
};

class Velno : public Listening,
              public ::testing::WithParamInterface<VelnoCase> {
protected:
    void SetUp() override
    {
        Listening::SetUp();
        saved_inherited_ = vln_inherited;
        // Starting from zero shows that the call itself sets the flag.
        vln_inherited = 0;
    }

    void TearDown() override
    {
        // The variable belongs to the process, so it is removed here to keep later tests from
        // inheriting from it.
        win32::SetEnvironmentVariableA(VELNO_VAR, NULL);
        vln_inherited = saved_inherited_;
        Listening::TearDown();
    }

    // Puts the descriptor numbers in place of the markers, in the values as well as in the
    // expected messages. The result contains only digits where a marker was, so each loop ends.
    // With descriptors 5 and 6, "%A;x;%B;" becomes "5;x;6;".
    static std::string expand(std::string v, vln_socket_t a, vln_socket_t b)
    {
        size_t i;
        while ((i = v.find("%A")) != std::string::npos) {
            v.replace(i, 2, std::to_string(a));
        }
        while ((i = v.find("%B")) != std::string::npos) {
            v.replace(i, 2, std::to_string(b));
        }
        return v;
    }

    vln_uint_t  saved_inherited_;
};

TEST_P(Velno, ListsTheInheritedSockets)
{
    const VelnoCase &t = GetParam();
    Sock  a(listener4()), b(listener4());

    std::string value = expand(t.value, a, b);
    ASSERT_TRUE(win32::SetEnvironmentVariableA(VELNO_VAR, value.c_str()));

    ASSERT_EQ(vln_add_inherited_sockets(&cycle_), VLN_OK);

    EXPECT_EQ(vln_inherited, 1u);
    EXPECT_EQ(log_.count("[notice]", "using inherited sockets from \""
                                     + value + "\""), 1u) << log_.text();
    ASSERT_EQ(cycle_.listening.nelts, t.records);

    vln_listening_t *ls = (vln_listening_t *) cycle_.listening.elts;
    for (size_t i = 0; i < t.records; i++) {
        EXPECT_EQ(ls[i].fd, i == 0 ? a.get() : b.get());
        EXPECT_EQ(ls[i].inherited, 1u);
        // The address text was not supplied by the test, so a match shows that the call also reads
        // the details back from each socket.
        EXPECT_EQ(addr(&ls[i]), "127.0.0.1:" + std::to_string(
                                    port_of(i == 0 ? a.get() : b.get())));
    }

    std::string tail = " in VELNO environment variable, ignoring";
    EXPECT_EQ(log_.count("[emerg]", "invalid socket number \""
                         + expand(t.rest ? t.rest : "", a, b) + "\"" + tail
                         + " the rest of the variable"),
              t.rest ? 1u : 0u) << log_.text();
    // The newline tells the two messages apart: without it, this text would also match the longer
    // one, which continues with "the rest of the variable".
    EXPECT_EQ(log_.count("[emerg]", "invalid socket number \""
                         + expand(t.ignoring ? t.ignoring : "", a, b)
                         + "\"" + tail + "\n"),
              t.ignoring ? 1u : 0u) << log_.text();
}

// A number counts only once its separator is seen. With descriptors 5 and 6, "5;6" gives one
// record and reports "6" as ignored. A bad number stops the parsing: "5;x;6;" keeps only 5, and
// the remainder "x;6;" appears in both messages.
INSTANTIATE_TEST_SUITE_P(Cases, Velno, ::testing::Values(
    VelnoCase{ "two", "%A;%B;", 2, nullptr, nullptr },
    VelnoCase{ "colons", "%A:%B:", 2, nullptr, nullptr },
    VelnoCase{ "bad_in_the_middle", "%A;x;%B;", 1, "x;%B;", "x;%B;" },
    VelnoCase{ "no_last_separator", "%A;%B", 1, nullptr, "%B" },
    /* an empty failed number leaves nothing to ignore after it */
    VelnoCase{ "empty_number", "%A;;", 1, ";", nullptr },
    VelnoCase{ "empty", "", 0, nullptr, nullptr }),
    [](const auto &info) { return std::string(info.param.name); });


TEST_F(Listening, WithoutVelnoNothingIsInherited)
{
    // This test uses the plain fixture, which does not save vln_inherited, so the test keeps the
    // value itself.
    vln_uint_t saved = vln_inherited;

    vln_inherited = 0;
    win32::SetEnvironmentVariableA(VELNO_VAR, NULL);
    // A record from the configuration is already present. It must remain the only one, and its
    // port does not matter because it is never opened.
    add4(8080);

    ASSERT_EQ(vln_add_inherited_sockets(&cycle_), VLN_OK);

    EXPECT_EQ(vln_inherited, 0u);
    EXPECT_EQ(cycle_.listening.nelts, 1u);
    EXPECT_EQ(log_.text(), "");

    vln_inherited = saved;
}
