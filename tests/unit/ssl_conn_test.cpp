/*
 * TLS connections driven through the layer over loopback, with a plain
 * library client on the other end: the handshake, buffered records,
 * the end of the stream, shutdown, and the certificate variables.
 */
#include "ssl_test_util.h"

#include <thread>

namespace {

// Runs the server side of a TLS connection against an OpenSSL client over a local socket pair,
// with both ends stepped in turn by one thread. SetUp() issues a CA and a server certificate and
// loads the latter into ssl_; connect() then builds both ends, and handshake() steps them until
// the server has a result. No event loop runs, so the tests set the ready flags by hand, poll
// while a call gives VLN_AGAIN, and call the layer's entry points on conn_->c directly. The last
// test needs no connection and checks the days-left arithmetic on printed dates.
class SslConn : public ssltest::ConfFixture {
protected:
    void SetUp() override
    {
        ssltest::ConfFixture::SetUp();

        ssltest::make_cert(&ca_, "Test CA");
        ssltest::make_cert(&server_, "localhost", 86400, &ca_);
        ssltest::write_file(path("s.crt"), server_.cert);
        ssltest::write_file(path("s.key"), server_.key);
        ssltest::write_file(path("ca.crt"), ca_.cert);

        // The member has no initializer, so it is cleared here; the log has to be set after that
        // and before the context is created.
        ssl_ = {};
        ssl_.log = log_.get();
        ASSERT_EQ(vln_ssl_create(&ssl_, VLN_SSL_TLSv1_2 | VLN_SSL_TLSv1_3,
                                 nullptr), VLN_OK);
        vln_str_t c = ssltest::str(cf_.pool, "s.crt");
        vln_str_t k = ssltest::str(cf_.pool, "s.key");
        ASSERT_EQ(vln_ssl_certificate(&cf_, &ssl_, &c, &k,
                                      &vln_ssl_empty_passwords), VLN_OK);

        // A client context does not verify the peer by default, so the test CA needn't be
        // installed on this side.
        cctx_ = SSL_CTX_new(TLS_client_method());
        pool_ = vln_create_pool(4096, log_.get());
    }

    void TearDown() override
    {
        if (client_) {
            SSL_free(client_);
        }
        // After vln_ssl_shutdown() c.ssl is null and the library object is gone, so it is freed
        // here only when a test left it attached. This has to happen before conn_ is deleted, as
        // the pointer is read through it.
        if (conn_ && conn_->c.ssl) {
            SSL_free(conn_->c.ssl->connection);
        }
        delete conn_;
        vln_destroy_pool(pool_);
        SSL_CTX_free(cctx_);
        vln_ssl_cleanup_ctx(&ssl_);
        ssltest::ConfFixture::TearDown();
    }

    /* Connects; with client_cert the client shows one. */
    void connect(const ssltest::Pem *client_cert = nullptr)
    {
        conntest::tcp_pair(&csock_, &ssock_);
        // With a blocking socket the first client step would wait for a server that the same
        // thread has yet to run.
        conntest::set_nonblocking(csock_);

        conn_ = new conntest::Conn(ssock_, log_.get());
        conn_->c.pool = pool_;
        conn_->c.log_error = VLN_ERROR_INFO;
        // The plain entry is what a finished shutdown must put back;
        // CloseNotifyEndsTheStreamForGood compares against it.
        conn_->c.recv = vln_io.recv;

        ASSERT_EQ(vln_ssl_create_connection(&ssl_, &conn_->c, VLN_SSL_BUFFER),
                  VLN_OK);
        // The tests poll for progress themselves, so a callback has nothing to do.
        conn_->c.ssl->handler = [](vln_connection_t *) {};

        client_ = SSL_new(cctx_);
        SSL_set_fd(client_, (int) csock_.get());
        SSL_set_connect_state(client_);
        if (client_cert) {
            SSL_use_certificate(client_, client_cert->x509);
            SSL_use_PrivateKey(client_, client_cert->pkey);
        }
    }

    /* Steps both ends until the server's handshake ends. */
    vln_int_t handshake()
    {
        vln_int_t rc = VLN_AGAIN;

        // Bounded at 2000 rounds with a 1 ms pause, so a stuck handshake returns VLN_AGAIN after
        // some two seconds and fails the caller's check instead of hanging.
        for (int i = 0; i < 2000 && rc == VLN_AGAIN; i++) {
            SSL_do_handshake(client_);
            conn_->rev.ready = 1;
            conn_->wev.ready = 1;
            rc = vln_ssl_handshake(&conn_->c);
            if (rc == VLN_AGAIN) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }

        /* the client reads the server's last flight */
        for (int i = 0; i < 200 && !SSL_is_init_finished(client_); i++) {
            // In a full TLS 1.2 handshake the server's Finished comes last, so the server can be
            // done while the client still has it to read. The bound lets a failed handshake get
            // out of here too.
            SSL_do_handshake(client_);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // This is the server's result alone; a client that did not finish is not reported.
        return rc;
    }

    /* What the client reads within ms. */
    std::string client_read(size_t n, int ms = 2000)
    {
        std::string out;
        char buf[4096];

        // n is the least to wait for, not a limit: a read may bring more, and the callers'
        // comparison then shows it. On running out of rounds the short text is returned.
        for (int i = 0; i < ms && out.size() < n; i++) {
            int r = SSL_read(client_, buf, sizeof(buf));
            if (r > 0) {
                out.append(buf, r);
                continue;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return out;
    }

    ssltest::Pem        ca_, server_;
    vln_ssl_t           ssl_;
    SSL_CTX            *cctx_ = nullptr;
    SSL                *client_ = nullptr;
    // The connection's own pool, apart from cf_.pool, which holds the configuration's strings.
    vln_pool_t         *pool_ = nullptr;
    conntest::Sock      csock_, ssock_;
    conntest::Conn     *conn_ = nullptr;
};

TEST_F(SslConn, HandshakeInstallsTheTlsEntries)
{
    connect();
    ASSERT_EQ(handshake(), VLN_OK) << log_.text();

    vln_connection_t *c = &conn_->c;
    EXPECT_TRUE(c->ssl->handshaked);
    EXPECT_EQ(c->recv, vln_ssl_recv);
    EXPECT_EQ(c->send, vln_ssl_write);
    EXPECT_EQ(c->send_chain, vln_ssl_send_chain);
    // With this option the library refuses a renegotiation, so a peer can't start a new handshake
    // in the middle of later reads.
    EXPECT_TRUE(SSL_get_options(c->ssl->connection) & SSL_OP_NO_RENEGOTIATION);

    /* both ways */
    ASSERT_EQ(SSL_write(client_, "ping", 4), 4);
    u_char buf[16];
    ssize_t n = VLN_AGAIN;
    for (int i = 0; i < 2000 && n == VLN_AGAIN; i++) {
        c->read->ready = 1;
        n = c->recv(c, buf, sizeof(buf));
        if (n == VLN_AGAIN) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ASSERT_EQ(n, 4);
    EXPECT_EQ(std::string((char *) buf, 4), "ping");

    EXPECT_EQ(c->send(c, (u_char *) "pong", 4), 4);
    EXPECT_EQ(client_read(4), "pong");
    // Counts the caller's bytes, not the larger record that crosses the socket.
    EXPECT_EQ(c->sent, 4);

    vln_str_t v;
    vln_ssl_get_client_verify(c, pool_, &v);
    EXPECT_EQ(ssltest::text(v), "NONE");
    vln_ssl_get_subject_dn(c, pool_, &v);
    EXPECT_EQ(v.len, 0u);
    vln_ssl_get_session_reused(c, pool_, &v);
    EXPECT_EQ(ssltest::text(v), ".");
    vln_ssl_get_sigalg(c, pool_, &v);
    // No client certificate is in play, so this names the server's own signature; it holds only
    // while make_cert() gives the server a P-256 key.
    EXPECT_EQ(ssltest::text(v), "ecdsa_secp256r1_sha256");
}

TEST_F(SslConn, BufferedChainWaitsForAFullRecordOrAFlush)
{
    connect();
    ASSERT_EQ(handshake(), VLN_OK) << log_.text();

    vln_connection_t *c = &conn_->c;
    std::string data(100, 'd');

    conntest::Chain chain(1);
    chain.set(0, (u_char *) data.data(), data.size());

    /* no flush, no last buffer: copied, nothing written */
    EXPECT_EQ(vln_ssl_send_chain(c, &chain.links[0], 0), nullptr);
    // A null return means the whole chain was taken, not that it was written; this bit tells that
    // bytes are still held.
    EXPECT_TRUE(c->buffered & VLN_SSL_BUFFERED);
    EXPECT_EQ(c->sent, 0);

    /* a null chain is a flush */
    EXPECT_EQ(vln_ssl_send_chain(c, nullptr, 0), nullptr);
    EXPECT_FALSE(c->buffered & VLN_SSL_BUFFERED);
    EXPECT_EQ(c->sent, 100);
    EXPECT_EQ(client_read(100), data);

    /* more than a record's worth goes out in full records */
    std::string big(40000, 'b');
    chain.set(0, (u_char *) big.data(), big.size());
    EXPECT_EQ(vln_ssl_send_chain(c, &chain.links[0], 0), nullptr);
    // A record carries at most 16384 bytes: 40000 makes two full ones, 32768 bytes, and the other
    // 7232 stay buffered.
    EXPECT_EQ(c->sent, 100 + 32768);
    EXPECT_TRUE(c->buffered & VLN_SSL_BUFFERED);

    chain.bufs[0].flush = 1;
    // An empty buffer with the flush mark adds no data but pushes out the 7232 bytes held, which
    // brings the count to 40100.
    chain.set(0, (u_char *) big.data(), 0);
    chain.bufs[0].flush = 1;
    EXPECT_EQ(vln_ssl_send_chain(c, &chain.links[0], 0), nullptr);
    EXPECT_EQ(c->sent, 100 + 40000);
    EXPECT_EQ(client_read(40000), big);

    /* the idle buffer's memory can go, and comes back on demand */
    vln_ssl_free_buffer(c);
    EXPECT_EQ(c->ssl->buf->start, nullptr);
    chain.set(0, (u_char *) data.data(), data.size());
    // The last-buffer mark forces the write just as a flush does, so these 100 bytes don't wait
    // for a full record.
    chain.bufs[0].last_buf = 1;
    EXPECT_EQ(vln_ssl_send_chain(c, &chain.links[0], 0), nullptr);
    EXPECT_EQ(client_read(100), data);
}

TEST_F(SslConn, FullBufferWithNothingOnTheSocketReadsAgainNextPass)
{
    connect();
    ASSERT_EQ(handshake(), VLN_OK);
    // The queues must be set up before the second read below posts the event to one of them.
    vln_event_posted_init();

    vln_connection_t *c = &conn_->c;
    ASSERT_EQ(SSL_write(client_, "0123456789abcdef", 16), 16);
    ASSERT_TRUE(conntest::wait_readable(ssock_, 16));

    /* the socket's count is unknown: asked, and kept */
    u_char buf[4];
    c->read->ready = 1;
    // -1 stands for unknown. The 16 bytes came in one record, so a read of 4 leaves 12 decrypted
    // in the library and none on the socket, hence the 0 expected after it.
    c->read->available = -1;
    ASSERT_EQ(vln_ssl_recv(c, buf, sizeof(buf)), 4);
    EXPECT_TRUE(c->read->ready);
    EXPECT_EQ(c->read->available, 0);

    /* known and used up: the rest waits inside the library, so the event
     * is read again on the next pass */
    ASSERT_EQ(vln_ssl_recv(c, buf, sizeof(buf)), 4);
    // Eight bytes are still in the library, and the socket will not signal for them. Clearing
    // ready without posting the event would leave them unread until the peer sent more.
    EXPECT_FALSE(c->read->ready);
    EXPECT_TRUE(c->read->posted);
    EXPECT_FALSE(vln_queue_empty(&vln_posted_next_events));
    // The event belongs to conn_, so it must be off the queue before TearDown() deletes it.
    vln_event_unpost(c->read);

    c->read->ready = 1;
    ASSERT_EQ(vln_ssl_recv(c, buf, sizeof(buf)), 4);
    EXPECT_EQ(std::string((char *) buf, 4), "89ab");
}

TEST_F(SslConn, CloseNotifyEndsTheStreamForGood)
{
    connect();
    ASSERT_EQ(handshake(), VLN_OK);

    vln_connection_t *c = &conn_->c;
    SSL_shutdown(client_);

    u_char buf[16];
    ssize_t n = VLN_AGAIN;
    for (int i = 0; i < 2000 && n == VLN_AGAIN; i++) {
        c->read->ready = 1;
        n = vln_ssl_recv(c, buf, sizeof(buf));
        if (n == VLN_AGAIN) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    EXPECT_EQ(n, 0);
    EXPECT_TRUE(c->read->eof);
    // The remembered end is what lets the next call set eof again after the test clears it.
    EXPECT_EQ(c->ssl->last, VLN_DONE);

    /* asked again: the same answer without the library */
    c->read->eof = 0;
    EXPECT_EQ(vln_ssl_recv(c, buf, sizeof(buf)), 0);
    EXPECT_TRUE(c->read->eof);

    /* the peer is gone already: done at once, object freed */
    EXPECT_EQ(vln_ssl_shutdown(c), VLN_OK);
    EXPECT_EQ(c->ssl, nullptr);
    EXPECT_EQ(c->recv, vln_io.recv);
}

TEST_F(SslConn, ShutdownBeforeTheHandshakeFreesWithoutCalling)
{
    connect();

    vln_connection_t *c = &conn_->c;
    EXPECT_EQ(vln_ssl_shutdown(c), VLN_OK);
    EXPECT_EQ(c->ssl, nullptr);

    /* nothing went to the peer */
    int32_t avail = -1;
    // Gives stray bytes time to cross the loopback; a count taken at once could be zero too early.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    vln_socket_nread(csock_, &avail);
    EXPECT_EQ(avail, 0);
}

TEST_F(SslConn, TimedOutShutdownSendsAndWaitsForNothing)
{
    connect();
    ASSERT_EQ(handshake(), VLN_OK);

    /* what the client has not read yet stays; no close notify follows */
    vln_connection_t *c = &conn_->c;
    c->timedout = 1;
    EXPECT_EQ(vln_ssl_shutdown(c), VLN_OK);
    EXPECT_EQ(c->ssl, nullptr);

    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    char buf[64];
    EXPECT_LE(SSL_read(client_, buf, sizeof(buf)), 0);
    // The library sets this flag when a close notify is read, so it tells a silent end from an
    // orderly one.
    EXPECT_FALSE(SSL_get_shutdown(client_) & SSL_RECEIVED_SHUTDOWN);
}

TEST_F(SslConn, PeerClosingInTheHandshakeIsNotALibraryFailure)
{
    connect();

    /* a ClientHello cut short, then the end */
    SSL_do_handshake(client_);
    // The client took a single step, so the server meets the end of the stream while it still
    // waits for the rest of the handshake.
    csock_.reset();

    EXPECT_EQ(handshake(), VLN_ERROR);
    // Exactly one line, at info level: a peer that leaves is not logged as critical, nor reported
    // twice.
    EXPECT_EQ(log_.count("[info]", "peer closed connection in SSL handshake"),
              1u) << log_.text();
    EXPECT_EQ(log_.count("[crit]"), 0u);
}

TEST_F(SslConn, ClientCertificateVariables)
{
    vln_str_t n = ssltest::str(cf_.pool, "ca.crt");
    // Has to come before connect(), since a connection takes its verification settings from the
    // context when it is created.
    ASSERT_EQ(vln_ssl_client_certificate(&cf_, &ssl_, &n, 2), VLN_OK);

    ssltest::Pem client;
    // 49 hours give two whole days with an hour to spare; exactly 48 would drop to one as soon as
    // a second had passed.
    ssltest::make_cert(&client, "client one", 49 * 3600, &ca_);

    connect(&client);
    ASSERT_EQ(handshake(), VLN_OK) << log_.text();

    vln_connection_t *c = &conn_->c;
    vln_str_t v;

    ASSERT_EQ(vln_ssl_get_client_verify(c, pool_, &v), VLN_OK);
    EXPECT_EQ(ssltest::text(v), "SUCCESS");
    vln_ssl_get_subject_dn(c, pool_, &v);
    EXPECT_EQ(ssltest::text(v), "CN=client one");
    vln_ssl_get_issuer_dn_legacy(c, pool_, &v);
    EXPECT_EQ(ssltest::text(v), "/CN=Test CA");
    vln_ssl_get_serial_number(c, pool_, &v);
    EXPECT_EQ(ssltest::text(v), "1234");
    vln_ssl_get_client_v_remain(c, pool_, &v);
    EXPECT_EQ(ssltest::text(v), "2");
    vln_ssl_get_fingerprint(c, pool_, &v);
    EXPECT_EQ(v.len, 40u);

    vln_str_t raw, tabbed, escaped;
    vln_ssl_get_raw_certificate(c, pool_, &raw);
    EXPECT_EQ(ssltest::text(raw), client.cert);
    vln_ssl_get_certificate(c, pool_, &tabbed);
    // The expected text loses its final newline and gains a tab after each remaining one: "A\nB\n"
    // becomes "A\n\tB". Stepping p by 2 passes the newline and the new tab.
    std::string expect = client.cert.substr(0, client.cert.size() - 1);
    for (size_t p = 0; (p = expect.find('\n', p)) != std::string::npos; p += 2) {
        expect.insert(p + 1, "\t");
    }
    EXPECT_EQ(ssltest::text(tabbed), expect);
    vln_ssl_get_escaped_certificate(c, pool_, &escaped);
    // The first 16 characters of the PEM text hold one space, which grows to three characters,
    // hence 18.
    EXPECT_EQ(ssltest::text(escaped).substr(0, 18), "-----BEGIN%20CERTI");
}

TEST(SslVars, DaysOfValidityLeft)
{
    vln_test::Log  log;
    vln_pool_t    *pool = vln_create_pool(4096, log.get());
    ssltest::start();
    vln_time_update();

    // Part days are dropped and a past date gives 0, not a negative count. The extra 60 seconds
    // keep the whole-day cases clear of the boundary.
    const struct {
        long         seconds;
        const char  *days;
    } cases[] = {
        { 23 * 3600, "0" }, { 49 * 3600, "2" }, { 86400 + 60, "1" },
        { -3600, "0" }, { 400 * 86400 + 60, "400" },
    };

    for (const auto &c : cases) {
        // The date goes through its printed form because that text is what the function under test
        // parses.
        ASN1_TIME *t = ASN1_TIME_adj(nullptr, vln_time(), 0, c.seconds);
        BIO *bio = BIO_new(BIO_s_mem());
        ASN1_TIME_print(bio, t);
        std::string printed = ssltest::bio_text(bio);
        BIO_free(bio);
        ASN1_TIME_free(t);

        vln_str_t v;
        ASSERT_EQ(vln_ssl_v_remain_text((u_char *) printed.data(),
                                        printed.size(), pool, &v), VLN_OK);
        EXPECT_EQ(ssltest::text(v), c.days) << printed;
    }

    vln_str_t v;
    // Text that is no date is not an error: the call succeeds and leaves the value empty.
    EXPECT_EQ(vln_ssl_v_remain_text((u_char *) "garbage", 7, pool, &v),
              VLN_OK);
    EXPECT_EQ(v.len, 0u);

    vln_destroy_pool(pool);
}

}  // namespace
