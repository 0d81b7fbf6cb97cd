/*
 * Upstream groups read from configuration text and the round-robin
 * choice over them: weight sequences, failure periods on a set clock,
 * backups, max_conns, the tried bitmap, session ids, and the messages of
 * bad server lines.
 */
#include "http_conf_util.h"
#include "vln_http_upstream_round_robin.h"

#include <openssl/evp.h>

#include <map>
#include <vector>

namespace {

// Drives the round-robin balancer the way a proxied request would, on groups built from
// configuration text and without any network traffic. A test loads its text with http(), takes a
// group by index, and then start() builds a request's peer state, get() picks a peer and release()
// reports how it went. Peers are told apart by port alone, so each server line in a group has its
// own. Weights, failure counts and connection counts live in the group and carry over from one
// request to the next, so the order of calls within a test matters.
class UpstreamRR : public httptest::HttpConf {
protected:
    void SetUp() override
    {
        httptest::HttpConf::SetUp();
        // The cached time is a process-wide pointer that is still null if nothing has set up the
        // clock, and the next lines dereference it.
        if (vln_cached_time == NULL) {
            vln_time_init();
        }
        saved_time_ = vln_cached_time->sec;
        // Failure periods are measured in these seconds. With a fixed start value, time passes
        // only when a test adds to it.
        vln_cached_time->sec = 1000000;
    }

    void TearDown() override
    {
        vln_cached_time->sec = saved_time_;
        httptest::HttpConf::TearDown();
    }

    // The index follows the order of the upstream blocks in the text: in a text with groups g and
    // h, group(1) is h.
    vln_http_upstream_srv_conf_t *group(vln_uint_t i)
    {
        vln_http_upstream_main_conf_t *umcf =
            (vln_http_upstream_main_conf_t *)
                main_ctx()->main_conf[vln_http_upstream_module.ctx_index];
        EXPECT_LT(i, umcf->upstreams.nelts);
        return ((vln_http_upstream_srv_conf_t **) umcf->upstreams.elts)[i];
    }

    /* One request's peer state on group g. */
    struct Req {
        vln_http_request_t                 r{};
        vln_http_upstream_t                u{};
        vln_http_upstream_rr_peer_data_t  *rrp = nullptr;
    };

    // The state lives on the heap because r.upstream points into the same object, so its address
    // must not change when the owner is moved, for instance into a vector. The group's own init
    // handler fills in peer.data, tries and the get and free handlers. A sid passed in is kept by
    // pointer and must outlive the request's calls to get().
    std::unique_ptr<Req> start(vln_http_upstream_srv_conf_t *g,
                               vln_str_t *sid = nullptr)
    {
        auto q = std::make_unique<Req>();
        q->r.pool = pool_;
        q->r.upstream = &q->u;
        q->u.peer.log = log_.get();
        q->u.peer.requested_sid = sid;
        EXPECT_EQ(g->peer.init(&q->r, g), VLN_OK);
        q->rrp = (vln_http_upstream_rr_peer_data_t *) q->u.peer.data;
        return q;
    }

    /* The port of the chosen peer, or 0 for VLN_BUSY. */
    static int get(Req *q)
    {
        vln_int_t rc = q->u.peer.get(&q->u.peer, q->u.peer.data);
        // Busy is an expected answer here, not a test failure. Zero can stand for it because no
        // test configures port 0.
        if (rc == VLN_BUSY) {
            return 0;
        }
        EXPECT_EQ(rc, VLN_OK);
        return vln_inet_get_port(q->u.peer.sockaddr);
    }

    static void release(Req *q, vln_uint_t state)
    {
        q->u.peer.free(&q->u.peer, q->u.peer.data, state);
    }

    /* A whole request: chosen, then released with state. */
    int once(vln_http_upstream_srv_conf_t *g, vln_uint_t state = 0)
    {
        auto q = start(g);
        int port = get(q.get());
        // A busy answer chose no peer, so there is nothing to give back.
        if (port) {
            release(q.get(), state);
        }
        return port;
    }

    // Each request is released with state 0 before the next one starts, so neither open
    // connections nor failures influence the order.
    std::vector<int> sequence(vln_http_upstream_srv_conf_t *g, int n)
    {
        std::vector<int> out;
        for (int i = 0; i < n; i++) {
            out.push_back(once(g));
        }
        return out;
    }

    vln_time_sec_t  saved_time_ = 0;
};


// With weights 5, 1 and 1, each choice adds every peer's weight to its running value, takes the
// largest and subtracts the total of 7 from it. The values run (5,1,1) takes 1, (3,2,2) takes 1,
// (1,3,3) takes 2, (6,-3,4) takes 1, (4,-2,5) takes 3, (9,-1,-1) takes 1, (7,0,0) takes 1. All are
// then back at zero, which is why the second run of seven is identical.
TEST_F(UpstreamRR, SmoothWeightsInterleave)
{
    http("upstream g { server 127.0.0.1:1 weight=5; server 127.0.0.1:2;"
         " server 127.0.0.1:3; }");
    ASSERT_TRUE(ok()) << messages();

    EXPECT_EQ(sequence(group(0), 7),
              (std::vector<int>{1, 1, 2, 1, 3, 1, 1}));
    /* the cycle repeats */
    EXPECT_EQ(sequence(group(0), 7),
              (std::vector<int>{1, 1, 2, 1, 3, 1, 1}));
}


TEST_F(UpstreamRR, FailedPeerWaitsItsTimeoutThenGetsOneTrial)
{
    http("upstream g { server 127.0.0.1:1; server 127.0.0.1:2; }");
    ASSERT_TRUE(ok()) << messages();

    vln_http_upstream_srv_conf_t *g = group(0);

    // No max_fails is given, and a single failure is enough to disable the peer.
    EXPECT_EQ(once(g, VLN_PEER_FAILED), 1);
    EXPECT_NE(messages().find("[warn] upstream server temporarily disabled"),
              std::string::npos) << messages();

    /* within fail_timeout (10s) only the other peer */
    vln_cached_time->sec += 10;
    // The limit is inclusive: failed at 1000000, the peer is still left out at 1000010 and is
    // eligible again at 1000011.
    EXPECT_EQ(sequence(g, 4), (std::vector<int>{2, 2, 2, 2}));

    /* past it: exactly one trial while it is in flight */
    vln_cached_time->sec += 1;
    std::vector<std::unique_ptr<Req>> inflight;
    std::map<int, int> seen;
    // The requests are kept open on purpose. Releasing one inside the loop would answer the trial
    // and let port 1 be chosen again.
    for (int i = 0; i < 4; i++) {
        inflight.push_back(start(g));
        seen[get(inflight.back().get())]++;
    }
    EXPECT_EQ(seen[1], 1);
    EXPECT_EQ(seen[2], 3);

    /* the trial answers: failures are forgotten at once */
    for (auto &q : inflight) {
        release(q.get(), 0);
    }
    seen.clear();
    for (int i = 0; i < 4; i++) {
        seen[once(g)]++;
    }
    EXPECT_EQ(seen[1], 2);
    EXPECT_EQ(seen[2], 2);
}


TEST_F(UpstreamRR, EffectiveWeightDropsPerFailureAndClimbsBack)
{
    http("upstream g { server 127.0.0.1:1 weight=4 max_fails=2;"
         " server 127.0.0.1:2 weight=4; }");
    ASSERT_TRUE(ok()) << messages();

    vln_http_upstream_rr_peers_t *peers =
        (vln_http_upstream_rr_peers_t *) group(0)->peer.data;
    vln_http_upstream_rr_peer_t *a = peers->peer;

    ASSERT_EQ(once(group(0), VLN_PEER_FAILED), 1);
    // A failure costs weight divided by max_fails, here 4 / 2 = 2, so the effective weight falls
    // from 4 to 2.
    EXPECT_EQ(a->effective_weight, 2);
    EXPECT_EQ(a->fails, 1u);
    /* one failure of two: not disabled */
    EXPECT_EQ(messages().find("temporarily disabled"), std::string::npos);

    // Each further choice over the group restores one point, 2 to 3 to 4, and the third shows that
    // it stops at the configured weight.
    once(group(0));
    EXPECT_EQ(a->effective_weight, 3);
    once(group(0));
    EXPECT_EQ(a->effective_weight, 4);
    once(group(0));
    EXPECT_EQ(a->effective_weight, 4);
}


TEST_F(UpstreamRR, BackupsServeWhenPrimariesCannotAndBusyNamesTheGroup)
{
    http("upstream g { server 127.0.0.1:1 down; server 127.0.0.1:2 backup; }\n"
         "upstream h { server 127.0.0.1:1 max_fails=1;"
         " server 127.0.0.1:2 max_fails=1; }");
    ASSERT_TRUE(ok()) << messages();

    EXPECT_EQ(sequence(group(0), 3), (std::vector<int>{2, 2, 2}));

    vln_http_upstream_srv_conf_t *h = group(1);
    auto q = start(h);
    // The budget starts at the number of peers and each release with a failure takes one off, so
    // it goes 2, 1, 0.
    EXPECT_EQ(q->u.peer.tries, 2u);
    int first = get(q.get());
    release(q.get(), VLN_PEER_FAILED);
    // The same request asks again, so the peer it has just failed on is left out.
    int second = get(q.get());
    EXPECT_NE(first, second);
    release(q.get(), VLN_PEER_FAILED);
    EXPECT_EQ(q->u.peer.tries, 0u);

    /* both failed: nothing to choose; the name is the group's */
    auto q2 = start(h);
    // The clock has not moved since both failures, so even a fresh request with an empty tried
    // bitmap finds no peer.
    EXPECT_EQ(get(q2.get()), 0);
    ASSERT_NE(q2->u.peer.name, nullptr);
    EXPECT_EQ(std::string((char *) q2->u.peer.name->data,
                          q2->u.peer.name->len), "h");
}


// With one peer there is nowhere else to go, so a failure leaves it enabled even at max_fails=1,
// and the next request gets it again. The connection count must still return to zero.
TEST_F(UpstreamRR, SinglePeerNeverCountsFailuresAndAllowsNoRetry)
{
    http("upstream g { server 127.0.0.1:1 max_fails=1; }");
    ASSERT_TRUE(ok()) << messages();

    for (int i = 0; i < 3; i++) {
        auto q = start(group(0));
        EXPECT_EQ(get(q.get()), 1);
        release(q.get(), VLN_PEER_FAILED);
        EXPECT_EQ(q->u.peer.tries, 0u);
    }

    vln_http_upstream_rr_peers_t *peers =
        (vln_http_upstream_rr_peers_t *) group(0)->peer.data;
    EXPECT_EQ(peers->peer->fails, 0u);
    EXPECT_EQ(peers->peer->conns, 0u);
}


TEST_F(UpstreamRR, MaxConnsSendsConcurrentRequestsElsewhere)
{
    http("upstream g { server 127.0.0.1:1 max_conns=1 weight=10;"
         " server 127.0.0.1:2; }");
    ASSERT_TRUE(ok()) << messages();

    auto a = start(group(0));
    EXPECT_EQ(get(a.get()), 1);
    // Request a still holds the only connection port 1 allows, so port 2 is chosen despite the
    // weight of 10 against 1. Once both are released, port 1 wins again.
    auto b = start(group(0));
    EXPECT_EQ(get(b.get()), 2);
    release(a.get(), 0);
    release(b.get(), 0);
    EXPECT_EQ(once(group(0)), 1);
}


TEST_F(UpstreamRR, TriedBitmapIsInlineUpTo64PeersAndTwoWordsAt65)
{
    for (int n : {64, 65}) {
        reset();
        vln_cached_time->sec = 1000000;
        /* without the connection cache, whose wrapper would hold the
         * round robin's per-request data */
        std::string conf = "upstream g { keepalive 0;";
        // Ports start at 1 because get() returns 0 for busy.
        for (int i = 1; i <= n; i++) {
            conf += " server 127.0.0.1:" + std::to_string(i) + ";";
        }
        http(conf + " }");
        ASSERT_TRUE(ok()) << messages();

        auto q = start(group(0));
        // One 64-bit word holds a bit for each of 64 peers, so tried points at the field inside
        // the request's own data. The 65th peer needs a second word, and tried then points
        // elsewhere.
        EXPECT_EQ(q->rrp->tried == &q->rrp->data, n == 64) << n;
        EXPECT_EQ(q->u.peer.tries, (vln_uint_t) n);

        /* one request retrying through every peer meets each once */
        std::map<int, int> seen;
        for (int i = 0; i < n; i++) {
            int port = get(q.get());
            ASSERT_NE(port, 0) << n << " try " << i;
            seen[port]++;
            release(q.get(), VLN_PEER_FAILED);
        }
        EXPECT_EQ(seen.size(), (size_t) n);
        EXPECT_EQ(get(q.get()), 0);
    }
}


std::string md5_hex(const std::string &s)
{
    unsigned char  d[16];
    char           out[33];

    EVP_Digest(s.data(), s.size(), d, nullptr, EVP_md5(), nullptr);
    for (int i = 0; i < 16; i++) {
        // Each call writes two digits and a terminator that the next call overwrites. The last one
        // starts at offset 30 and ends at out[32], which is why the buffer has 33 bytes.
        snprintf(out + 2 * i, 3, "%02x", d[i]);
    }
    return std::string(out, 32);
}


TEST_F(UpstreamRR, SessionIdsRouteToDrainingPeersButNotTwice)
{
    http("upstream g { server 127.0.0.1:8080; server 127.0.0.1:2 route=b2;"
         " server 127.0.0.1:3 route=c3 drain; }");
    ASSERT_TRUE(ok()) << messages();

    vln_http_upstream_rr_peers_t *peers =
        (vln_http_upstream_rr_peers_t *) group(0)->peer.data;
    vln_http_upstream_rr_peer_t *a = peers->peer;
    // Without a route parameter, a peer's session id is the MD5 of its address and port in hex.
    // With one, the route text itself is the id, as the lookup of "c3" below shows.
    EXPECT_EQ(std::string((char *) a->sid.data, a->sid.len),
              md5_hex("127.0.0.1:8080"));
    EXPECT_FALSE(a->route);
    EXPECT_TRUE(a->next->route);

    /* without the id the draining peer is never chosen */
    for (int port : sequence(group(0), 6)) {
        EXPECT_NE(port, 3);
    }

    vln_str_t sid = vln_string("c3");
    for (int i = 0; i < 3; i++) {
        auto q = start(group(0), &sid);
        EXPECT_EQ(get(q.get()), 3);
        ASSERT_NE(q->u.peer.chosen_sid, nullptr);
        EXPECT_EQ(q->u.peer.chosen_sid->len, 2u);
        /* a retry does not take the tried peer again */
        release(q.get(), VLN_PEER_FAILED);
        int next = get(q.get());
        EXPECT_TRUE(next == 8080 || next == 2) << next;
        release(q.get(), 0);
        // Port 3 was failed in this pass. Twenty seconds take the clock past the 10 second failure
        // period before the next pass asks for it again.
        vln_cached_time->sec += 20;
    }

    // This borrows the peer's own id bytes, so the group must stay alive while the request uses
    // them.
    vln_str_t md5 = { 32, (u_char *) a->sid.data };
    auto q = start(group(0), &md5);
    EXPECT_EQ(get(q.get()), 8080);
    release(q.get(), 0);
}


TEST_F(UpstreamRR, BadGroupsAndServerLinesFailWithTheirMessages)
{
    struct Case { const char *conf; const char *message; };
    // Messages are matched as substrings, so the text around them is free to differ. The long
    // route has 33 characters, one more than allowed, and 99999 is above the highest port, 65535.
    const Case cases[] = {
        { "upstream g { server 127.0.0.1 weight=0; }",
          "invalid parameter \"weight=0\"" },
        { "upstream g { server 127.0.0.1 max_fails=x; }",
          "invalid parameter \"max_fails=x\"" },
        { "upstream g { server 127.0.0.1 slow; }",
          "invalid parameter \"slow\"" },
        { "upstream g { server 127.0.0.1 route=; }", "route is empty" },
        { "upstream g { server 127.0.0.1 "
          "route=123456789012345678901234567890123; }",
          "route is longer than 32" },
        { "upstream g { server localhost service=http; }",
          "service upstream \"localhost\" requires \"resolve\" parameter" },
        { "upstream g { server localhost:80 resolve service=http; }",
          "service upstream \"localhost:80\" may not have port" },
        { "upstream g { server 127.0.0.1 resolve service=http; }",
          "service upstream \"127.0.0.1\" requires domain name" },
        { "upstream g { server localhost resolve service=; }",
          "service is empty" },
        { "upstream g { server localhost resolve; }",
          "resolving names at run time requires upstream \"g\" in {F}:2 "
          "to be in shared memory" },
        { "upstream g { }", "no servers are inside upstream" },
        { "upstream g { server 127.0.0.1; }\n"
          "upstream g { server 127.0.0.1; }", "duplicate upstream \"g\"" },
        { "upstream g { server 127.0.0.1:99999; }",
          "invalid port in upstream \"127.0.0.1:99999\"" },
        { "upstream g { resolver_timeout 1s; resolver_timeout 2s;"
          " server 127.0.0.1; }", "is duplicate" },
    };

    for (const Case &c : cases) {
        // Every case starts from a clean configuration, so an error from one case cannot satisfy
        // the next.
        reset();
        std::string out = http(c.conf);
        EXPECT_FALSE(ok()) << c.conf;
        EXPECT_NE(out.find(c.message), std::string::npos)
            << c.conf << "\n" << out;
    }
}


// Unlike the "localhost resolve" case above, which is refused without shared memory, an address
// has no name to look up at run time.
TEST_F(UpstreamRR, ALiteralAddressWithResolveNeedsNoZone)
{
    http("upstream g { server 127.0.0.1:5 resolve; }");
    ASSERT_TRUE(ok()) << messages();
    EXPECT_EQ(once(group(0)), 5);
}


TEST_F(UpstreamRR, HideListMergeLetsPassWin)
{
    vln_http_upstream_conf_t  prev{}, conf{};
    vln_hash_init_t           hash{};
    // The defaults have no count, so the null string at the end marks where the list stops.
    vln_str_t                 defaults[] = { vln_string("Date"),
                                             vln_string("X-Pad"),
                                             vln_null_string };
    vln_str_t                 hide = vln_string("x-pad");
    vln_str_t                 extra = vln_string("X-Secret");

    // The outer level must look as if neither directive was given. Zeroed fields would be null
    // pointers, which differ from the unset marker.
    prev.hide_headers = (vln_array_t *) VLN_CONF_UNSET_PTR;
    prev.pass_headers = (vln_array_t *) VLN_CONF_UNSET_PTR;

    conf.hide_headers = vln_array_create(pool_, 2, sizeof(vln_str_t));
    *(vln_str_t *) vln_array_push(conf.hide_headers) = hide;
    *(vln_str_t *) vln_array_push(conf.hide_headers) = extra;
    conf.pass_headers = vln_array_create(pool_, 1, sizeof(vln_str_t));
    *(vln_str_t *) vln_array_push(conf.pass_headers) = hide;

    hash.max_size = 512;
    hash.bucket_size = 64;
    hash.name = (char *) "test_hide_hash";

    cf_.pool = pool_;
    ASSERT_EQ(vln_http_upstream_hide_headers_hash(&cf_, &conf, &prev,
                                                  defaults, &hash), VLN_OK);

    // Keys in the hash are lower case, so names are looked up in lower case whatever their
    // spelling in the lists.
    auto hidden = [&](const char *lc) {
        return vln_hash_find(&conf.hide_headers_hash,
                             vln_hash_key((u_char *) lc, strlen(lc)),
                             (u_char *) lc, strlen(lc)) != nullptr;
    };
    EXPECT_TRUE(hidden("date"));
    EXPECT_TRUE(hidden("x-secret"));
    // "X-Pad" is in the defaults and also in the hide list, yet the one pass entry removes it, and
    // matching ignores case.
    EXPECT_FALSE(hidden("x-pad"));
    EXPECT_FALSE(hidden("server"));
}

}  // namespace
