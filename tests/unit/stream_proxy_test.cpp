/*
 * The stream proxy's arithmetic and configuration: the rate budget with
 * rates up to 2^63, the relay's end check, the $upstream_* formats of
 * several attempts, the group and proxy directives with their messages,
 * and the connect notification that ends a failure period.
 */
#include "stream_conf_util.h"
#include "vln_stream_proxy.h"
#include "ssl_test_util.h"

namespace {

using streamtest::StreamConf;


// Every expected limit works out as rate x (elapsed + 1) - received, clamped to the signed 64-bit
// range, with a negative elapsed taken as 0. With 1000 bytes/s, 2 whole seconds and 2500 bytes
// received that is 3000 - 2500 = 500.
TEST(StreamProxyRate, BudgetAndDelays)
{
    static const struct {
        uint64_t    rate;
        int64_t     elapsed;
        int64_t     received;
        // Signed, because a relay that has read more than its budget gets the excess back as a
        // negative number: 1000 - 1500 = -500.
        int64_t     limit;
        // Milliseconds to wait, 0 while the limit is positive. Otherwise it is the time the excess
        // takes at this rate plus one: 500 bytes over at 1000 bytes/s gives 500 + 1 = 501, and a
        // limit of exactly 0 gives 1.
        vln_msec_t  delay;
    } cases[] = {
        /* 1000 bytes/s: a second's worth, plus one, per whole second */
        { 1000, 0, 0, 1000, 0 },
        { 1000, 0, 400, 600, 0 },
        { 1000, 2, 2500, 500, 0 },
        /* over budget: wait until it is back */
        { 1000, 0, 1000, 0, 1 },
        { 1000, 0, 1500, -500, 501 },
        /* a clock stepped back counts as no time passed */
        { 1000, -5, 0, 1000, 0 },
        /* rates near 2^63 saturate instead of overflowing */
        { (uint64_t) INT64_MAX, 10, 0, INT64_MAX, 0 },
        { UINT64_MAX, 1000, 5, INT64_MAX, 0 },
        /* 2^64 of budget minus 2^63 - 1 received: clamped */
        { (uint64_t) 1 << 62, 3, INT64_MAX, INT64_MAX, 0 },
        /* far over a huge budget: the delay is clamped too */
        { 1, 0, INT64_MAX, -(INT64_MAX - 1), (vln_msec_t) INT32_MAX },
    };

    for (auto &t : cases) {
        // Seeded with a value that no row expects, so a call that leaves the delay unwritten fails
        // even in the rows where it should be 0.
        vln_msec_t  delay = 12345;
        int64_t     limit;

        limit = vln_stream_proxy_rate_limit(t.rate, t.elapsed, t.received,
                                            &delay);

        // The expectations below are shared by all rows, so the inputs are attached to a failure
        // to tell which row it was.
        SCOPED_TRACE(testing::Message() << t.rate << " " << t.elapsed << " "
                                        << t.received);

        EXPECT_EQ(limit, t.limit);

        EXPECT_EQ(delay, t.delay);
    }

    /* a read of n bytes delays the next by n x 1000 / rate ms when that
     * is a millisecond or more */
    EXPECT_EQ(vln_stream_proxy_rate_delay(1000, 100), 100u);
    // 50 x 1000 / 100000 is half a millisecond, which the integer division drops, so small reads
    // at a high rate cause no wait.
    EXPECT_EQ(vln_stream_proxy_rate_delay(100000, 50), 0u);
    EXPECT_EQ(vln_stream_proxy_rate_delay(100000, 100), 1u);
    // A zero rate means no limit here and has to be handled before the division.
    EXPECT_EQ(vln_stream_proxy_rate_delay(0, 100), 0u);
    // 2^62 x 1000 does not fit in 64 bits, so the product must not wrap into a small delay; the
    // result is held at INT32_MAX.
    EXPECT_EQ(vln_stream_proxy_rate_delay(1, (uint64_t) 1 << 62),
              (vln_msec_t) INT32_MAX);
}


// Without half-close, one ended side is enough once the bytes read from it are written out; with
// half-close both ends and both empty buffers are needed. The last row is the exception to
// waiting: when both sides have ended without half-close, the session is done even with bytes
// still buffered.
TEST(StreamProxyRelay, EndCheck)
{
    /* c_eof, u_eof, c_buffered, u_buffered, half_close -> done */
    static const struct { int ce, ue, cb, ub, hc, done; } cases[] = {
        { 0, 0, 0, 0, 0, 0 },
        { 0, 0, 1, 1, 1, 0 },
        /* the client ended: without half-close, at once ... */
        { 1, 0, 0, 0, 0, 1 },
        /* ... unless the upstream still has client bytes to take */
        { 1, 0, 0, 1, 0, 0 },
        /* the upstream ended while the client is slow: wait for it */
        { 0, 1, 1, 0, 0, 0 },
        { 0, 1, 0, 0, 0, 1 },
        /* with half-close both sides must end, all written */
        { 1, 0, 0, 0, 1, 0 },
        { 0, 1, 0, 0, 1, 0 },
        { 1, 1, 0, 0, 1, 1 },
        { 1, 1, 1, 0, 1, 0 },
        { 1, 1, 0, 1, 1, 0 },
        { 1, 1, 1, 1, 0, 1 },
    };

    // The five flags are printed in the order of the table's columns, so a failure showing 10010
    // is the row with c_eof and u_buffered set.
    for (auto &t : cases) {
        EXPECT_EQ(vln_stream_proxy_session_done(t.ce, t.ue, t.cb, t.ub,
                                                t.hc),
                  (vln_uint_t) t.done)
            << t.ce << t.ue << t.cb << t.ub << t.hc;
    }
}


TEST_F(StreamConf, UpstreamAndProxyMessages)
{
    static const struct { const char *conf; const char *log; } cases[] = {
        { "upstream u { server 127.0.0.1; }",
          "[emerg] no port in upstream \"127.0.0.1\" in {F}:2\n" },
        { "upstream u { server 127.0.0.1:80 drain; }",
          "[emerg] invalid parameter \"drain\" in {F}:2\n" },
        { "upstream u { server 127.0.0.1:80 route=a; }",
          "[emerg] invalid parameter \"route=a\" in {F}:2\n" },
        { "upstream u { }",
          "[emerg] no servers are inside upstream in {F}:2\n" },
        { "upstream u { server 127.0.0.1:80; }\n"
          "server { listen 9000; proxy_pass u:81; }",
          "[emerg] upstream \"u\" may not have port 81 in {F}:3\n" },
        { "upstream u { server 127.0.0.1:80; resolver 127.0.0.1;"
          " resolver 127.0.0.2; }",
          "[emerg] \"resolver\" directive is duplicate in {F}:2\n" },
        { "server { listen 9000; proxy_pass 127.0.0.1:80;"
          " proxy_pass 127.0.0.1:81; }",
          "[emerg] \"proxy_pass\" directive is duplicate in {F}:2\n" },
        { "server { listen 9000; proxy_pass 127.0.0.1:80;"
          " proxy_bind nonsense; }",
          "[emerg] invalid address \"nonsense\" in {F}:2\n" },
        { "server { listen 9000; proxy_pass 127.0.0.1:80;"
          " proxy_bind 127.0.0.1 crooked; }",
          "[emerg] invalid parameter \"crooked\" in {F}:2\n" },
        { "server { listen 9000; proxy_pass 127.0.0.1:80;"
          " proxy_ssl_certificate_cache inactive=5s; }",
          "[emerg] \"proxy_ssl_certificate_cache\" must have the \"max\" "
          "parameter in {F}:2\n" },
        { "server { listen 9000; proxy_pass 127.0.0.1:80; proxy_ssl on;"
          " proxy_ssl_verify on; }",
          "[emerg] no proxy_ssl_trusted_certificate for proxy_ssl_verify\n" },
        { "server { listen 9000; proxy_pass 127.0.0.1:80; proxy_ssl_alpn "
          "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
          "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
          "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
          "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
          "; }",
          "" },
    };

    // The fixture has already prepared a cycle for the first row; each later row needs a reset so
    // that it does not parse on top of a configuration that failed.
    bool first = true;

    ssltest::start();

    for (auto &t : cases) {
        if (!first) {
            reset();
        }
        first = false;

        std::string m = stream(t.conf);
        // Checked apart from the text, since a message does not prove a failure: a configuration
        // that is accepted can return a warning, as the next test shows.
        EXPECT_FALSE(ok()) << t.conf;

        if (t.log[0]) {
            EXPECT_EQ(m, t.log) << t.conf;
        } else {
            // The length of an ALPN protocol name is sent in a single byte, so a name above 255
            // bytes cannot be encoded and the configuration must be refused.
            EXPECT_NE(m.find("protocol too long"), std::string::npos) << m;
        }
    }
}


// Covers how servers with a literal address in proxy_pass share upstream groups, the defaults of
// the proxy settings, and the split of a named group into primary and backup peers.
TEST_F(StreamConf, ImplicitGroupsKeepTheirPorts)
{
    ASSERT_EQ(stream("upstream u { server 127.0.0.1:80 weight=2;"
                     " server 127.0.0.2:80 backup; }\n"
                     "server { listen 9000; proxy_pass 127.0.0.1:8001; }\n"
                     "server { listen 9001; proxy_pass 127.0.0.1:8002; }\n"
                     "server { listen 9002; proxy_pass 127.0.0.1:8001; }\n"
                     "server { listen 9003; proxy_pass u;"
                     " proxy_downstream_buffer 4k; }"),
              "[warn] the \"proxy_downstream_buffer\" directive is "
              "deprecated, use the \"proxy_buffer_size\" directive instead "
              "in {F}:6\n");

    auto *umcf = (vln_stream_upstream_main_conf_t *)
        stream_ctx()->main_conf[vln_stream_upstream_module.ctx_index];

    /* u and two implicit groups: the same host and another port is
     * another group */
    ASSERT_EQ(umcf->upstreams.nelts, 3u);

    // Proxy configuration of the i-th server, counted in the order the server blocks are written.
    auto psc = [&](vln_uint_t i) {
        return (vln_stream_proxy_srv_conf_t *)
            sserver(i)->ctx->srv_conf[vln_stream_proxy_module.ctx_index];
    };

    // Servers 0 and 2 both pass to port 8001 and must point to the very same group, while server 1
    // with port 8002 must not.
    EXPECT_EQ(psc(0)->upstream, psc(2)->upstream);
    EXPECT_NE(psc(0)->upstream, psc(1)->upstream);
    // The deprecated directive still takes effect by setting the same field as its replacement: 4k
    // is 4096. Server 0 sets neither and shows the default of 16k.
    EXPECT_EQ(psc(3)->buffer_size, 4096u);
    EXPECT_EQ(psc(0)->buffer_size, 16384u);
    EXPECT_EQ(psc(0)->timeout, 600000u);
    EXPECT_EQ(psc(0)->responses, 0x7fffffffu);

    /* servers without TLS settings share one context */
    EXPECT_EQ(psc(0)->ssl, psc(1)->ssl);

    // Backup servers are kept in a second list behind next, so a group of two servers counts one
    // peer in each list.
    auto *peers = (vln_stream_upstream_rr_peers_t *)
                      psc(3)->upstream->peer.data;
    ASSERT_EQ(peers->number, 1u);
    EXPECT_EQ(peers->peer->weight, 2);
    EXPECT_EQ(peers->peer->sid.len, 0u);
    ASSERT_NE(peers->next, nullptr);
    EXPECT_EQ(peers->next->number, 1u);
}


// The server with its own ciphers stands between two plain ones, so sharing must work by settings
// and not just with the preceding server.
TEST_F(StreamConf, OwnTlsSettingsGetTheirOwnContext)
{
    ASSERT_EQ(stream("server { listen 9000; proxy_pass 127.0.0.1:80; }\n"
                     "server { listen 9001; proxy_pass 127.0.0.1:80;"
                     " proxy_ssl_ciphers HIGH; }\n"
                     "server { listen 9002; proxy_pass 127.0.0.1:80; }"),
              "");

    auto psc = [&](vln_uint_t i) {
        return (vln_stream_proxy_srv_conf_t *)
            sserver(i)->ctx->srv_conf[vln_stream_proxy_module.ctx_index];
    };

    EXPECT_EQ(psc(0)->ssl, psc(2)->ssl);
    EXPECT_NE(psc(0)->ssl, psc(1)->ssl);
}


#if VLN_TEST_HANDLER

// With several attempts, each variable lists one value per attempt, joined by a comma and a space,
// in the order of the states array.
TEST_F(StreamConf, UpstreamVariablesOfSeveralAttempts)
{
    ASSERT_EQ(stream("server { listen 9000; test_value \"[$upstream_addr] "
                     "[$upstream_connect_time] [$upstream_first_byte_time] "
                     "[$upstream_session_time] [$upstream_bytes_sent] "
                     "[$upstream_bytes_received]\"; }"), "");

    vln_stream_session_t *s = session();

    /* no attempt: every one is not found, an empty text */
    EXPECT_EQ(value(s), "[] [] [] [] [] []");

    // A new session starts with a zeroed variables array, so no value evaluated for the first one
    // can be reused. Both sessions share the fixture's connection, which now belongs to this one.
    s = session();
    s->upstream_states = vln_array_create(pool_, 2,
                                          sizeof(vln_stream_upstream_state_t));
    // The states hold pointers to these strings, not copies, so they must live until the values
    // are evaluated.
    static vln_str_t  a = vln_string("127.0.0.1:1"),
                      b = vln_string("127.0.0.2:2");

    auto *st = (vln_stream_upstream_state_t *)
                   vln_array_push_n(s->upstream_states, 2);
    // Filled by position, so the values depend on the field order: session, connect and first byte
    // time in milliseconds, bytes sent, bytes received, address. A time of -1 means that point was
    // not reached and prints as "-", whereas byte counts of 0 print as 0. In the second state 1002
    // ms becomes 1.002 and 61234 ms becomes 61.234.
    st[0] = { 3, (vln_msec_t) -1, (vln_msec_t) -1, 0, 0, &a };
    st[1] = { 61234, 5, 1002, 12, 345, &b };

    EXPECT_EQ(value(s), "[127.0.0.1:1, 127.0.0.2:2] [-, 0.005] "
                        "[-, 1.002] [0.003, 61.234] [0, 12] [0, 345]");
}

#endif


// Runs the notification on hand-made zeroed structures, without any configuration. A connect
// clears the failure count only if the last failure, accessed, is older than the current period's
// start, checked.
TEST(StreamRoundRobin, ConnectEndsAFailurePeriodAtOnce)
{
    vln_log_t                           log = {};
    vln_connection_t                    c = {};
    vln_peer_connection_t               pc = {};
    vln_stream_upstream_rr_peer_t       peer = {};
    vln_stream_upstream_rr_peers_t      peers = {};
    vln_stream_upstream_rr_peer_data_t  rrp = {};

    peers.peer = &peer;
    rrp.peers = &peers;
    rrp.current = &peer;
    pc.connection = &c;
    pc.log = &log;
    c.type = SOCK_STREAM;

    /* failed at 100, let through again at 120 */
    peer.fails = 1;
    peer.accessed = 100;
    peer.checked = 120;

    // The first byte is not the event that clears the count, so it stays 1 although 100 is before
    // 120.
    vln_stream_upstream_notify_round_robin_peer(&pc, &rrp,
        VLN_STREAM_UPSTREAM_NOTIFY_FIRST_BYTE);
    EXPECT_EQ(peer.fails, 1u);

    // The same state with the connect event: 100 < 120, so the count drops to 0.
    vln_stream_upstream_notify_round_robin_peer(&pc, &rrp,
        VLN_STREAM_UPSTREAM_NOTIFY_CONNECT);
    EXPECT_EQ(peer.fails, 0u);

    /* a failure within the current period stays counted */
    peer.fails = 1;
    // With accessed equal to checked the failure is not older than the period, so a connect must
    // leave it counted.
    peer.accessed = 130;
    peer.checked = 130;
    vln_stream_upstream_notify_round_robin_peer(&pc, &rrp,
        VLN_STREAM_UPSTREAM_NOTIFY_CONNECT);
    EXPECT_EQ(peer.fails, 1u);
}

} // namespace


namespace {

using streamtest::StreamConf;

// A rate may be a variable, evaluated per session, or a constant. The server name serves as a
// variable whose text the test can choose: 10k is a valid size, fast is not.
TEST_F(StreamConf, RatesHeldInVariables)
{
    ASSERT_EQ(stream("server { listen 9000; server_name 10k;"
                     " proxy_pass 127.0.0.1:80; proxy_upload_rate $server_name;"
                     " proxy_download_rate 2m; }\n"
                     "server { listen 9001; server_name fast;"
                     " proxy_pass 127.0.0.1:80;"
                     " proxy_upload_rate $server_name; }"), "");

    auto psc = [&](vln_uint_t i) {
        return (vln_stream_proxy_srv_conf_t *)
            sserver(i)->ctx->srv_conf[vln_stream_proxy_module.ctx_index];
    };

    // The 7 passed below is the fallback, picked to differ from both configured rates: 10k is 10 x
    // 1024 = 10240 and 2m is 2 x 1024 x 1024 = 2097152.
    vln_stream_session_t *s = session(0);
    EXPECT_EQ(vln_stream_complex_value_size(s, psc(0)->upload_rate, 7),
              10240u);
    /* a constant was parsed at configuration time */
    EXPECT_EQ(psc(0)->download_rate->lengths, nullptr);
    EXPECT_EQ(vln_stream_complex_value_size(s, psc(0)->download_rate, 7),
              2097152u);
    // A rate that is not configured is a null pointer and yields the fallback.
    EXPECT_EQ(vln_stream_complex_value_size(s, nullptr, 7), 7u);

    // Emptied so that the error looked for below can only come from evaluating the second server's
    // rate.
    log_.clear();
    s = session(1);
    // A text that is no size does not fail the call: the fallback is returned and the error goes
    // to the log.
    EXPECT_EQ(vln_stream_complex_value_size(s, psc(1)->upload_rate, 7), 7u);
    EXPECT_NE(messages().find("[error] invalid size \"fast\""),
              std::string::npos) << messages();
}

} // namespace
