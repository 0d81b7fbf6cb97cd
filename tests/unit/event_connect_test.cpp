/*
 * Connecting to peers over loopback: what get decides, a connect in
 * progress and its refusal on the write event, the at-once results
 * through the fault hook, the options that fail the attempt or only log,
 * binding, and the connection's numbering and I/O entries.
 */
#include "event_test_util.h"
#include "vln_event_connect.h"

#include <map>
#include <memory>

namespace {

using evtest::Log;

// Maps the name of a call, spelled as the hook receives it, to the error that call should seem to
// give. SetUp() empties it, since it outlives a test.
std::map<std::string, vln_err_t>  g_faults;

// A call without an entry gets VLN_CONNECT_NO_FAULT and runs for real. That value must differ from
// 0, because an entry of 0 means the call succeeds at once.
vln_err_t
fault(const char *call)
{
    auto it = g_faults.find(call);
    return it == g_faults.end() ? VLN_CONNECT_NO_FAULT : it->second;
}

vln_int_t
busy_get(vln_peer_connection_t *, void *)
{
    return VLN_BUSY;
}


// Runs the select method on a small cycle with one loopback listener. pc_ is the peer record
// handed to vln_event_connect_peer(); tests change its fields first and then find the new
// connection in it.
class EventConnect : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_faults.clear();
        vln_event_connect_fault = fault;

        // Sixteen records are few enough for a test to use them all up.
        cycle_ = std::make_unique<evtest::Cycle>(log_.get(), 16);
        cycle_->use(vln_select_module);
        ASSERT_EQ(vln_event_process_init(cycle_->get()), VLN_OK);

        ls_ = evtest::listener4();
        to(evtest::port_of(ls_));
    }

    void TearDown() override
    {
        // A test that closes the connection itself has to clear this pointer or call to()
        // afterwards, or it would be closed twice.
        if (pc_.connection) {
            vln_close_connection(pc_.connection);
        }

        vln_event_connect_fault = NULL;
        evtest::close_socket(ls_);
        // Goes last: the connection closed above belongs to this cycle.
        cycle_.reset();
    }

    /* Aims the record at the loopback port. */
    void to(unsigned port)
    {
        peer_ = evtest::loopback4(port);
        // Wipes the whole record, so options such as rcvbuf, local or type must be set after this
        // call. It also forgets the connection without closing it. The record points at peer_ and
        // name_, which live as long as the fixture.
        pc_ = {};
        pc_.sockaddr = (sockaddr *) &peer_;
        pc_.socklen = sizeof(peer_);
        pc_.name = &name_;
        pc_.get = vln_event_get_peer;
        pc_.log = log_.get();
        pc_.log_error = VLN_ERROR_ERR;
    }

    /* A port nobody listens on. */
    unsigned closed_port()
    {
        // The system picks the port; once its listener is closed, a connect to it is refused.
        vln_socket_t s = evtest::listener4();
        unsigned port = evtest::port_of(s);
        evtest::close_socket(s);
        return port;
    }

    vln_int_t pass_until_write()
    {
        // At most 100 waits of 10 ms, about a second, so a write event that does not come ends in
        // VLN_AGAIN and not in a hang.
        for (int i = 0; i < 100 && !pc_.connection->write->ready; i++) {
            (void) vln_event_actions.process_events(cycle_->get(), 10, 0);
            drain_writes();
        }
        return pc_.connection->write->ready ? VLN_OK : VLN_AGAIN;
    }

    void drain_writes()
    {
        evtest::drain_queues();
    }

    Log                             log_;
    std::unique_ptr<evtest::Cycle>  cycle_;
    vln_socket_t                    ls_ = VLN_INVALID_SOCKET;
    sockaddr_in                     peer_;
    vln_str_t                       name_ = vln_string("peer.test");
    vln_peer_connection_t           pc_;
};


TEST_F(EventConnect, WhatGetDecidesIsReturnedWithoutASocket)
{
    // The counter is read first to show that no connection number is used up when get refuses.
    vln_atomic_uint_t number = *vln_connection_counter;

    pc_.get = busy_get;
    EXPECT_EQ(vln_event_connect_peer(&pc_), VLN_BUSY);
    EXPECT_EQ(pc_.connection, nullptr);
    EXPECT_EQ(*vln_connection_counter, number);
}


TEST_F(EventConnect, ALoopbackConnectIsInProgressAndGetsItsPeer)
{
    vln_atomic_uint_t number = *vln_connection_counter;

    vln_int_t rc = vln_event_connect_peer(&pc_);
    // Over loopback the connect may finish at once or still be in progress; both are right.
    ASSERT_TRUE(rc == VLN_AGAIN || rc == VLN_OK) << rc;

    vln_connection_t *c = pc_.connection;
    ASSERT_NE(c, nullptr);
    // The connection takes the counter's value from before the increment: if it stood at 7, the
    // connection is number 7 and the counter moves to 8.
    EXPECT_EQ(c->number, number);
    EXPECT_EQ(*vln_connection_counter, number + 1);
    EXPECT_TRUE(c->read->active);
    EXPECT_EQ(c->recv, vln_io.recv);
    EXPECT_EQ(c->send_chain, vln_io.send_chain);
    EXPECT_TRUE(c->sendfile);
    EXPECT_EQ(c->log_error, (unsigned) VLN_ERROR_ERR);
    EXPECT_EQ(c->read->log, log_.get());

    EXPECT_EQ(pass_until_write(), VLN_OK);

    // Starts at -1 so that the 0 expected below must have come from the socket.
    int err = -1, len = sizeof(err);
    EXPECT_EQ(win32::getsockopt(c->fd, SOL_SOCKET, SO_ERROR, (char *) &err,
                                &len), 0);
    EXPECT_EQ(err, 0);
}


TEST_F(EventConnect, ARefusalComesOnTheWriteEvent)
{
    to(closed_port());

    /* measured: even to a closed loopback port the connect is in
     * progress first */
    ASSERT_EQ(vln_event_connect_peer(&pc_), VLN_AGAIN);
    ASSERT_NE(pc_.connection, nullptr);
    EXPECT_TRUE(pc_.connection->write->active);

    EXPECT_EQ(pass_until_write(), VLN_OK);

    // A write event becomes ready for a failed connect too, so SO_ERROR has to tell the two apart.
    int err = 0, len = sizeof(err);
    EXPECT_EQ(win32::getsockopt(pc_.connection->fd, SOL_SOCKET, SO_ERROR,
                                (char *) &err, &len), 0);
    EXPECT_EQ(err, (int) win32::WSAECONNREFUSED);
}


TEST_F(EventConnect, AtOnceResultsOfConnect)
{
    // An error of the peer or the network gives VLN_DECLINED, frees the connection and logs one
    // line, at a higher level for WSAEACCES. Success and WSAEWOULDBLOCK keep the connection and
    // log nothing.
    struct {
        vln_err_t    err;
        vln_int_t    rc;
        const char  *level;
    } cases[] = {
        { 0, VLN_OK, NULL },
        { win32::WSAECONNREFUSED, VLN_DECLINED, "[error]" },
        { win32::WSAENETUNREACH, VLN_DECLINED, "[error]" },
        { win32::WSAEHOSTUNREACH, VLN_DECLINED, "[error]" },
        { win32::WSAEACCES, VLN_DECLINED, "[crit]" },
        { win32::WSAEWOULDBLOCK, VLN_AGAIN, NULL },
    };

    for (auto &c : cases) {
        to(evtest::port_of(ls_));
        log_.clear();
        g_faults["connect()"] = c.err;

        EXPECT_EQ(vln_event_connect_peer(&pc_), c.rc) << c.err;

        if (c.rc == VLN_DECLINED) {
            EXPECT_EQ(pc_.connection, nullptr);
            EXPECT_EQ(log_.count(c.level, "connect() to peer.test failed"),
                      1u) << log_.text();
            continue;
        }

        ASSERT_NE(pc_.connection, nullptr);
        EXPECT_TRUE(pc_.connection->read->active);
        // Writing is possible at once after success, while a connect in progress has yet to report
        // it.
        EXPECT_EQ((bool) pc_.connection->write->ready, c.rc == VLN_OK);
        EXPECT_EQ(log_.text(), "");

        vln_close_connection(pc_.connection);
        // Keeps TearDown() from closing the last round's connection again.
        pc_.connection = NULL;
    }
}


TEST_F(EventConnect, AFailingReceiveBufferFailsAKeepaliveOnlyLogs)
{
    pc_.rcvbuf = 65536;
    g_faults["setsockopt(SO_RCVBUF)"] = win32::WSAENOBUFS;

    // A receive buffer that cannot be set ends the attempt and leaves no connection behind, while
    // the keepalive failure below is logged and passed over.
    EXPECT_EQ(vln_event_connect_peer(&pc_), VLN_ERROR);
    EXPECT_EQ(pc_.connection, nullptr);
    EXPECT_EQ(log_.count("[alert]", "setsockopt(SO_RCVBUF) failed"), 1u)
        << log_.text();

    to(evtest::port_of(ls_));
    log_.clear();
    g_faults.clear();
    pc_.so_keepalive = 1;
    g_faults["setsockopt(SO_KEEPALIVE)"] = win32::WSAENOBUFS;

    vln_int_t rc = vln_event_connect_peer(&pc_);
    EXPECT_TRUE(rc == VLN_AGAIN || rc == VLN_OK) << rc;
    EXPECT_NE(pc_.connection, nullptr);
    EXPECT_EQ(log_.count("[alert]",
                         "setsockopt(SO_KEEPALIVE) failed, ignored"), 1u);

    /* for real: the options are set */
    vln_close_connection(pc_.connection);
    to(evtest::port_of(ls_));
    g_faults.clear();
    pc_.so_keepalive = 1;
    pc_.rcvbuf = 32768;
    rc = vln_event_connect_peer(&pc_);
    ASSERT_TRUE(rc == VLN_AGAIN || rc == VLN_OK) << rc;

    int on = 0, len = sizeof(on);
    EXPECT_EQ(win32::getsockopt(pc_.connection->fd, SOL_SOCKET, SO_KEEPALIVE,
                                (char *) &on, &len), 0);
    EXPECT_EQ(on, 1);
}


TEST_F(EventConnect, BindingToTheLocalAddress)
{
    // Port 0 lets the system choose the local port.
    sockaddr_in  local = evtest::loopback4(0);
    vln_addr_t   addr = { (sockaddr *) &local, sizeof(local),
                          vln_string("127.0.0.1") };

    pc_.local = &addr;
    vln_int_t rc = vln_event_connect_peer(&pc_);
    ASSERT_TRUE(rc == VLN_AGAIN || rc == VLN_OK) << rc;
    vln_close_connection(pc_.connection);
    pc_.connection = NULL;

    /* an address this host does not have */
    to(evtest::port_of(ls_));
    // addr points at local, so changing it here changes the address to bind. The name is separate
    // and is what the log prints, so it is set as well.
    inet_pton(AF_INET, "192.0.2.1", &local.sin_addr);
    addr.name = vln_string("192.0.2.1");
    pc_.local = &addr;

    // A failed bind is VLN_ERROR and not VLN_DECLINED, which the refused connects above give.
    EXPECT_EQ(vln_event_connect_peer(&pc_), VLN_ERROR);
    EXPECT_EQ(pc_.connection, nullptr);
    EXPECT_EQ(log_.count("[crit]", "bind(192.0.2.1) failed"), 1u)
        << log_.text();
}


TEST_F(EventConnect, NoFreeConnectionClosesTheSocket)
{
    std::vector<vln_connection_t *> held;

    // Takes records, each around a socket of its own, until none is left for the connect.
    for (;;) {
        vln_connection_t *c = vln_get_connection(
            win32::socket(AF_INET, SOCK_DGRAM, 0), log_.get());
        if (c == NULL) {
            break;
        }
        held.push_back(c);
    }

    // Drops whatever the failed request for a record logged, so the single alert counted below
    // belongs to the connect.
    log_.clear();
    EXPECT_EQ(vln_event_connect_peer(&pc_), VLN_ERROR);
    EXPECT_EQ(pc_.connection, nullptr);
    EXPECT_EQ(log_.count("[alert]"), 1u) << log_.text();

    for (vln_connection_t *c : held) {
        vln_close_connection(c);
    }
}


TEST_F(EventConnect, ADatagramPeerGetsTheDatagramEntries)
{
    // Set after to() has run in SetUp(), which leaves the type zero for the other tests.
    pc_.type = SOCK_DGRAM;

    // A datagram connect has no handshake and merely fixes the peer, so it is complete at once.
    ASSERT_EQ(vln_event_connect_peer(&pc_), VLN_OK);
    ASSERT_NE(pc_.connection, nullptr);
    EXPECT_EQ(pc_.connection->recv, vln_io.udp_recv);
    EXPECT_EQ(pc_.connection->send_chain, vln_io.udp_send_chain);
    EXPECT_TRUE(pc_.connection->need_flush_buf);
    EXPECT_EQ(pc_.connection->type, SOCK_DGRAM);
}

}  // namespace
