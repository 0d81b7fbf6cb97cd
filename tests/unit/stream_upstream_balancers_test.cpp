/*
 * The stream balancers over fixed peers read from configuration text:
 * hash keys of the client address against a model on zlib's CRC-32,
 * least_conn and random two around held sessions, least_time's choice
 * and the averages a session leaves behind in each mode, and the
 * directive messages; groups in a zone: peers without session ids, the
 * ring and ranges rebuilt per worker as the shared list changes, and a
 * second process attached to the lists the first one copied.
 */
#include "stream_conf_util.h"
#include "zone_test_util.h"

#include <zlib.h>

#include <algorithm>
#include <map>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

namespace {

class StreamBalancers : public streamtest::StreamConf {
protected:
    void SetUp() override
    {
        streamtest::StreamConf::SetUp();
        if (vln_cached_time == NULL) {
            vln_time_init();
        }
        saved_time_ = vln_cached_time->sec;
        vln_cached_time->sec = 1000000;
        ASSERT_EQ(vln_list_init(&cycle_->shared_memory, pool_, 1,
                                sizeof(vln_shm_zone_t)), VLN_OK);
    }

    void TearDown() override
    {
        vln_cached_time->sec = saved_time_;
        streamtest::StreamConf::TearDown();
    }

    /* Parses the upstream blocks with one server proxying to "g". */
    std::string conf(const std::string &ups)
    {
        return stream(ups + "\nserver { listen 9000; proxy_pass g; }");
    }

    vln_stream_upstream_srv_conf_t *group(vln_uint_t i = 0)
    {
        auto *umcf = (vln_stream_upstream_main_conf_t *)
            stream_ctx()->main_conf[vln_stream_upstream_module.ctx_index];
        EXPECT_LT(i, umcf->upstreams.nelts);
        return ((vln_stream_upstream_srv_conf_t **) umcf->upstreams.elts)[i];
    }

    static vln_stream_upstream_rr_peer_t *peer(
        vln_stream_upstream_srv_conf_t *g, int port)
    {
        auto *l = (vln_stream_upstream_rr_peers_t *) g->peer.data;
        for (auto *p = l->peer; p; p = p->next) {
            if (vln_inet_get_port(p->sockaddr) == port) {
                return p;
            }
        }
        ADD_FAILURE() << "no peer of port " << port;
        return nullptr;
    }

    struct Sess {
        vln_stream_session_t         *s;
        vln_connection_t              conn{};
        vln_stream_upstream_t         u{};
        vln_stream_upstream_state_t   state{};
        std::string                   addr;
    };

    /* A session of a client at addr whose balancer has run its init. */
    std::unique_ptr<Sess> start(vln_stream_upstream_srv_conf_t *g,
                                const std::string &addr = "127.0.0.1")
    {
        auto q = std::make_unique<Sess>();
        q->s = session();
        q->conn = sconn_;
        q->addr = addr;
        q->conn.addr_text.data = (u_char *) q->addr.data();
        q->conn.addr_text.len = q->addr.size();
        q->s->connection = &q->conn;
        q->s->upstream = &q->u;
        q->u.peer.log = log_.get();
        q->u.upstream = g;
        q->u.state = &q->state;
        q->state.connect_time = (vln_msec_t) -1;
        q->state.first_byte_time = (vln_msec_t) -1;
        q->state.response_time = (vln_msec_t) -1;
        EXPECT_EQ(g->peer.init(q->s, g), VLN_OK);
        return q;
    }

    /* The port of the chosen peer, or 0 for VLN_BUSY. */
    static int get(Sess *q)
    {
        vln_int_t rc = q->u.peer.get(&q->u.peer, q->u.peer.data);
        if (rc == VLN_BUSY) {
            return 0;
        }
        EXPECT_EQ(rc, VLN_OK);
        return vln_inet_get_port(q->u.peer.sockaddr);
    }

    static void release(Sess *q, vln_uint_t state = 0)
    {
        q->u.peer.free(&q->u.peer, q->u.peer.data, state);
    }

    int once(vln_stream_upstream_srv_conf_t *g,
             const std::string &addr = "127.0.0.1")
    {
        auto q = start(g, addr);
        int port = get(q.get());
        if (port) {
            release(q.get());
        }
        return port;
    }

    vln_time_sec_t  saved_time_ = 0;
};


/* The plain hash of one key over weights w (ports 1..n), first round. */
int model_hash(const std::string &key, const std::vector<int> &w)
{
    uint32_t crc = (uint32_t) crc32(0, (const Bytef *) key.data(), key.size());
    uint64_t pos = ((crc >> 16) & 0x7fff)
                   % (uint64_t) std::accumulate(w.begin(), w.end(), 0);

    for (size_t i = 0; i < w.size(); i++) {
        if (pos < (uint64_t) w[i]) {
            return (int) i + 1;
        }
        pos -= w[i];
    }
    return (int) w.size();
}


/* The port whose ring point follows the key's CRC-32 (servers
 * 127.0.0.1:1..n of weight 1). */
int model_ring(const std::string &key, int n)
{
    std::vector<std::pair<uint32_t, int>> points;

    for (int p = 1; p <= n; p++) {
        std::string base = "127.0.0.1";
        base += '\0';
        base += std::to_string(p);
        uint32_t prev = 0;
        for (int i = 0; i < 160; i++) {
            std::string text = base;
            for (int b = 0; b < 4; b++) {
                text += (char) ((prev >> (8 * b)) & 0xff);
            }
            prev = (uint32_t) crc32(0, (const Bytef *) text.data(),
                                    text.size());
            points.push_back({ prev, p });
        }
    }
    std::sort(points.begin(), points.end(),
              [](auto &a, auto &b) { return a.first < b.first; });

    uint32_t h = (uint32_t) crc32(0, (const Bytef *) key.data(), key.size());
    for (auto &pt : points) {
        if (pt.first >= h) {
            return pt.second;
        }
    }
    return points[0].second;
}


TEST_F(StreamBalancers, HashOfTheClientAddressLandsWhereTheModelSays)
{
    ASSERT_EQ(conf("upstream g { hash $remote_addr; server 127.0.0.1:1;"
                   " server 127.0.0.1:2 weight=2; server 127.0.0.1:3; }\n"
                   "upstream c { hash $remote_addr consistent;"
                   " server 127.0.0.1:1; server 127.0.0.1:2;"
                   " server 127.0.0.1:3; }"), "");

    for (int i = 1; i <= 40; i++) {
        std::string a = "10.0." + std::to_string(i / 7) + "."
                        + std::to_string(i * 13 % 251);
        EXPECT_EQ(once(group(0), a), model_hash(a, { 1, 2, 1 })) << a;
        EXPECT_EQ(once(group(1), a), model_ring(a, 3)) << a;
    }

    /* a key's server down: the plain hash rehashes, the ring walks on;
     * neither gives the down server */
    std::string a = "10.9.8.7";
    int plain = model_hash(a, { 1, 2, 1 }), ring = model_ring(a, 3);
    peer(group(0), plain)->down = 1;
    peer(group(1), ring)->down = 1;
    for (int i = 0; i < 5; i++) {
        int p = once(group(0), a), r = once(group(1), a);
        EXPECT_NE(p, plain);
        EXPECT_NE(r, ring);
        EXPECT_NE(p, 0);
        EXPECT_NE(r, 0);
    }
}


TEST_F(StreamBalancers, LeastConnAndRandomTwoGoAroundHeldSessions)
{
    ASSERT_EQ(conf("upstream g { least_conn; server 127.0.0.1:1 weight=2;"
                   " server 127.0.0.1:2; server 127.0.0.1:9 backup; }\n"
                   "upstream r { random two least_conn; server 127.0.0.1:1;"
                   " server 127.0.0.1:2; server 127.0.0.1:3; }\n"
                   "upstream p { random; server 127.0.0.1:1 weight=3;"
                   " server 127.0.0.1:2; }"), "");

    /* least_conn: port 1 takes two per one of port 2 */
    std::vector<std::unique_ptr<Sess>> held;
    std::map<int, int> n;
    for (int i = 0; i < 6; i++) {
        held.push_back(start(group(0)));
        n[get(held.back().get())]++;
    }
    EXPECT_EQ(n[1], 4);
    EXPECT_EQ(n[2], 2);
    for (auto &q : held) {
        if (vln_inet_get_port(q->u.peer.sockaddr) == 2) {
            release(q.get());
        }
    }
    EXPECT_EQ(once(group(0)), 2);

    /* both primaries down: the backup */
    peer(group(0), 1)->down = 1;
    peer(group(0), 2)->down = 1;
    EXPECT_EQ(once(group(0), "10.0.0.1"), 9);

    /* random two: the two draws differ, so the one most loaded peer never
     * takes the next session */
    std::vector<std::unique_ptr<Sess>> rheld;
    std::map<int, int> conns;
    for (int i = 0; i < 60; i++) {
        int top = 0, most = -1, ties = 0;
        for (auto &[p, c] : conns) {
            if (c > most) {
                most = c;
                top = p;
                ties = 1;
            } else if (c == most) {
                ties++;
            }
        }
        if (conns.size() < 3) {
            ties = 2;
        }
        rheld.push_back(start(group(1)));
        int p = get(rheld.back().get());
        ASSERT_NE(p, 0);
        if (ties == 1) {
            EXPECT_NE(p, top) << "session " << i;
        }
        conns[p]++;
    }

    /* plain random keeps the weights: 3 to 1 over 4000 */
    std::map<int, int> drawn;
    for (int i = 0; i < 4000; i++) {
        drawn[once(group(2))]++;
    }
    EXPECT_NEAR(drawn[1], 3000, 200);
    EXPECT_NEAR(drawn[2], 1000, 200);
}


TEST_F(StreamBalancers, LeastTimeRanksByItsModeAndKeepsTheAverages)
{
    ASSERT_EQ(conf("upstream g { least_time connect; server 127.0.0.1:1;"
                   " server 127.0.0.1:2; }\n"
                   "upstream f { least_time first_byte inflight;"
                   " server 127.0.0.1:1; server 127.0.0.1:2; }\n"
                   "upstream l { least_time last_byte; server 127.0.0.1:1;"
                   " server 127.0.0.1:2 weight=4; }"), "");

    for (vln_uint_t i = 0; i < 3; i++) {
        for (int p : { 1, 2 }) {
            peer(group(i), p)->checked = vln_time();
        }
    }

    /* each mode looks at its own average only */
    peer(group(0), 1)->connect_time = 300;
    peer(group(0), 1)->header_time = 1;
    peer(group(0), 2)->connect_time = 100;
    peer(group(0), 2)->response_time = 9000;
    EXPECT_EQ(once(group(0)), 2);

    peer(group(1), 1)->header_time = 40;
    peer(group(1), 1)->connect_time = 4000;
    peer(group(1), 2)->header_time = 400;
    EXPECT_EQ(once(group(1)), 1);

    /* weight 4 against a four times faster peer: equal, shared 1 to 4 */
    peer(group(2), 1)->response_time = 95;
    peer(group(2), 2)->response_time = 380;
    std::map<int, int> seen;
    for (int i = 0; i < 10; i++) {
        seen[once(group(2))]++;
    }
    EXPECT_EQ(seen[1], 2);
    EXPECT_EQ(seen[2], 8);

    /* a finished session feeds all three averages (connect mode without
     * inflight) */
    auto *p1 = peer(group(0), 1);
    p1->connect_time = p1->header_time = p1->response_time = 0;
    peer(group(0), 2)->down = 1;
    auto q = start(group(0));
    ASSERT_EQ(get(q.get()), 1);
    q->state = { 900, 30, 70, 0, 0, nullptr };
    release(q.get());
    EXPECT_EQ(p1->connect_time, 30u);
    EXPECT_EQ(p1->header_time, 70u);
    EXPECT_EQ(p1->response_time, 900u);

    /* a failed attempt and a session that never connected leave none */
    for (vln_uint_t state : { (vln_uint_t) 0, (vln_uint_t) VLN_PEER_FAILED }) {
        auto f = start(group(0));
        ASSERT_EQ(get(f.get()), 1);
        f->state = { 500, (vln_msec_t) -1, (vln_msec_t) -1, 0, 0, nullptr };
        if (state) {
            f->state.connect_time = 5;
        }
        release(f.get(), state);
        EXPECT_EQ(p1->connect_time, 30u);
        EXPECT_EQ(p1->response_time, 900u);
    }

    /* first_byte inflight: the first byte averages and leaves the
     * in-flight figures at once; the end does not average it again */
    auto *f1 = peer(group(1), 1);
    peer(group(1), 2)->down = 1;
    f1->header_time = f1->connect_time = 0;
    auto w = start(group(1));
    ASSERT_EQ(get(w.get()), 1);
    EXPECT_EQ(f1->inflight_count, 1u);
    w->state.connect_time = 3;
    w->u.peer.notify(&w->u.peer, w->u.peer.data,
                     VLN_STREAM_UPSTREAM_NOTIFY_CONNECT);
    EXPECT_EQ(f1->inflight_count, 1u);
    w->state.first_byte_time = 200;
    w->u.peer.notify(&w->u.peer, w->u.peer.data,
                     VLN_STREAM_UPSTREAM_NOTIFY_FIRST_BYTE);
    EXPECT_EQ(f1->header_time, 200u);
    EXPECT_EQ(f1->inflight_count, 0u);
    w->state.response_time = 5000;
    release(w.get());
    EXPECT_EQ(f1->header_time, 200u);
    EXPECT_EQ(f1->response_time, 5000u);
    EXPECT_EQ(f1->connect_time, 3u);
    EXPECT_EQ(f1->inflight_count, 0u);

    /* a server that connects and never sends: no first byte averaged,
     * but the age of its session in flight raises its score past a
     * measured 500 ms */
    auto *f2 = peer(group(1), 2);
    f2->down = 0;
    f1->header_time = 0;
    f2->header_time = 500;
    vln_msec_t saved = vln_current_msec;
    auto silent = start(group(1));
    ASSERT_EQ(get(silent.get()), 1);
    EXPECT_EQ(once(group(1)), 1);          /* 20 x 2 against 520 */
    vln_current_msec = saved + 3000;
    EXPECT_EQ(once(group(1)), 2);          /* 3020 x 2 against 520 */
    EXPECT_EQ(f1->header_time, 0u);
    silent->state.response_time = 3000;
    release(silent.get());
    vln_current_msec = saved;
}


TEST_F(StreamBalancers, ZoneListsAreSharedAndFollowedByTheChoices)
{
    const char *ups =
        "upstream g { zone z 256k; hash $remote_addr consistent;"
        " server 127.0.0.1:1; server 127.0.0.1:2; server 127.0.0.1:3; }\n"
        "upstream r { zone z; random two; server 127.0.0.1:1;"
        " server 127.0.0.1:2; }";
    ASSERT_EQ(conf(ups), "");

    auto *zone = (vln_shm_zone_t *) cycle_->shared_memory.part.elts;
    ASSERT_EQ(cycle_->shared_memory.part.nelts, 1u);
    zonetest::HeapZone heap(zone->shm.size);
    zone->shm.addr = heap.mem;
    ASSERT_EQ(zone->init(zone, NULL), VLN_OK);

    auto *g = (vln_stream_upstream_rr_peers_t *) group(0)->peer.data;
    ASSERT_EQ(g->shpool, heap.pool());
    EXPECT_EQ(g->zone_next, group(1)->peer.data);
    for (auto *p = g->peer; p; p = p->next) {
        EXPECT_GE((u_char *) p->name.data, heap.mem);
        EXPECT_EQ(p->sid.data, nullptr);
    }

    std::vector<std::string> keys;
    for (int i = 1; i <= 30; i++) {
        keys.push_back("10.1." + std::to_string(i % 5) + "."
                       + std::to_string(i * 7));
    }
    for (auto &k : keys) {
        EXPECT_EQ(once(group(0), k), model_ring(k, 3)) << k;
    }
    std::map<int, int> drawn;
    for (int i = 0; i < 40; i++) {
        drawn[once(group(1))]++;
    }
    EXPECT_EQ(drawn[1] + drawn[2], 40);
    EXPECT_GT(drawn[1], 0);
    EXPECT_GT(drawn[2], 0);

    /* another process attaches to the lists the first one copied */
    reset();
    ASSERT_EQ(vln_list_init(&cycle_->shared_memory, pool_, 1,
                            sizeof(vln_shm_zone_t)), VLN_OK);
    ASSERT_EQ(conf(ups), "");
    zone = (vln_shm_zone_t *) cycle_->shared_memory.part.elts;
    zone->shm.addr = heap.mem;
    zone->shm.exists = 1;
    ASSERT_EQ(zone->init(zone, NULL), VLN_OK);
    EXPECT_EQ(group(0)->peer.data, (void *) g);

    /* the list loses server 3 (as a resolve answer would drop it): the
     * next session sees the new generation and a ring of two */
    auto **pp = &g->peer;
    while (vln_inet_get_port((*pp)->sockaddr) != 3) {
        pp = &(*pp)->next;
    }
    *pp = (*pp)->next;
    g->number--;
    g->total_weight--;
    (*g->config)++;

    for (auto &k : keys) {
        EXPECT_EQ(once(group(0), k), model_ring(k, 2)) << k;
    }
}


TEST_F(StreamBalancers, DirectiveMessages)
{
    static const struct { const char *ups; const char *log; } cases[] = {
        { "upstream g { hash $remote_addr; server 127.0.0.1:1 backup; }",
          "[emerg] balancing method does not support parameter \"backup\""
          " in {F}:2\n" },
        { "upstream g { random two; server 127.0.0.1:1 backup; }",
          "[emerg] balancing method does not support parameter \"backup\""
          " in {F}:2\n" },
        { "upstream g { hash $remote_addr round; server 127.0.0.1:1; }",
          "[emerg] invalid parameter \"round\" in {F}:2\n" },
        { "upstream g { random three; server 127.0.0.1:1; }",
          "[emerg] invalid parameter \"three\" in {F}:2\n" },
        { "upstream g { random two most_conn; server 127.0.0.1:1; }",
          "[emerg] invalid parameter \"most_conn\" in {F}:2\n" },
        { "upstream g { least_time header; server 127.0.0.1:1; }",
          "[emerg] invalid value \"header\" in {F}:2\n" },
        { "upstream g { least_time connect later; server 127.0.0.1:1; }",
          "[emerg] invalid parameter \"later\" in {F}:2\n" },
        { "upstream g { least_conn x; server 127.0.0.1:1; }",
          "[emerg] invalid number of arguments in \"least_conn\" directive"
          " in {F}:2\n" },
    };

    bool first = true;

    for (auto &t : cases) {
        if (!first) {
            reset();
        }
        first = false;

        EXPECT_EQ(conf(t.ups), t.log) << t.ups;
        EXPECT_FALSE(ok()) << t.ups;
    }

    /* a second method replaces the first with a warning; backup servers
     * stay allowed with least_conn and least_time */
    reset();
    EXPECT_EQ(conf("upstream g { hash $remote_addr; least_conn;"
                   " server 127.0.0.1:1; server 127.0.0.1:2 backup; }"),
              "[warn] load balancing method redefined in {F}:2\n");
    EXPECT_TRUE(ok());
    reset();
    EXPECT_EQ(conf("upstream g { least_time last_byte inflight;"
                   " server 127.0.0.1:1; server 127.0.0.1:2 backup; }"), "");
    EXPECT_TRUE(ok());
}

} // namespace
