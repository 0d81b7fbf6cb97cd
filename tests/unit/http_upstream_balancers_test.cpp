/*
 * The balancers over upstream groups read from configuration text: plain
 * and consistent hash against a model built on zlib's CRC-32, ip_hash,
 * least_conn, least_time and random on a set clock, and the directive
 * messages.
 */
#include "http_conf_util.h"
#include "zone_test_util.h"
#include "vln_http_upstream_round_robin.h"
#include "vln_upstream_balance.h"

#include <arpa/inet.h>
#include <zlib.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// Each test reads upstream blocks from text, then plays the part of a proxied request: start()
// runs the group's init, get() asks for a peer, release() gives it back. Servers are told apart by
// port, so every server of a group needs its own. Tests change peers directly (down, max_conns,
// times) between picks, and the clock moves when a test moves it.
class Balancers : public httptest::HttpConf {
protected:
    void SetUp() override
    {
        httptest::HttpConf::SetUp();
        // The cached time is global to the process, so it may be set up already by another test.
        // Its seconds are saved here and put back in TearDown() for the same reason.
        if (vln_cached_time == NULL) {
            vln_time_init();
        }
        saved_time_ = vln_cached_time->sec;
        vln_cached_time->sec = 1000000;
        // The zone list must exist before a configuration with a zone is read. Tests that call
        // reset() and then declare zones again set it up again too.
        ASSERT_EQ(vln_list_init(&cycle_->shared_memory, pool_, 1,
                                sizeof(vln_shm_zone_t)), VLN_OK);
        client("10.0.0.1");
    }

    void TearDown() override
    {
        vln_cached_time->sec = saved_time_;
        httptest::HttpConf::TearDown();
    }

    /* The client address of the requests made next. */
    void client(const std::string &addr)
    {
        // IPv4 is tried first and IPv6 is the fallback. conn_ points into the fixture's own
        // members, and every Req shares that one connection, so a new address replaces the old one
        // for all of them.
        sin_ = {};
        sin6_ = {};
        if (inet_pton(AF_INET, addr.c_str(), &sin_.sin_addr) == 1) {
            sin_.sin_family = AF_INET;
            conn_.sockaddr = (struct sockaddr *) &sin_;
            conn_.socklen = sizeof(sin_);
        } else {
            ASSERT_EQ(inet_pton(AF_INET6, addr.c_str(), &sin6_.sin6_addr), 1);
            sin6_.sin6_family = AF_INET6;
            conn_.sockaddr = (struct sockaddr *) &sin6_;
            conn_.socklen = sizeof(sin6_);
        }
    }

    // Groups are numbered in the order the configuration declares them, from 0. i must be below
    // their count: the check reports a bad index but does not stop the read after it.
    vln_http_upstream_srv_conf_t *group(vln_uint_t i)
    {
        vln_http_upstream_main_conf_t *umcf =
            (vln_http_upstream_main_conf_t *)
                main_ctx()->main_conf[vln_http_upstream_module.ctx_index];
        EXPECT_LT(i, umcf->upstreams.nelts);
        return ((vln_http_upstream_srv_conf_t **) umcf->upstreams.elts)[i];
    }

    // The primary servers; the backups form a second list, reached through next.
    static vln_http_upstream_rr_peers_t *list(vln_http_upstream_srv_conf_t *g)
    {
        return (vln_http_upstream_rr_peers_t *) g->peer.data;
    }

    /* The peer of a list by its port. */
    static vln_http_upstream_rr_peer_t *peer(vln_http_upstream_rr_peers_t *l,
                                             int port)
    {
        // Walks the given list alone, so a backup is found by passing the list's next.
        for (auto *p = l->peer; p; p = p->next) {
            if (vln_inet_get_port(p->sockaddr) == port) {
                return p;
            }
        }
        ADD_FAILURE() << "no peer of port " << port;
        return nullptr;
    }

    // The request points at the upstream beside it, so a Req must stay where it was built. That is
    // why start() hands it out by unique_ptr and tests keep those pointers, not Req values, in
    // vectors.
    struct Req {
        vln_http_request_t  r{};
        vln_http_upstream_t u{};
    };

    std::unique_ptr<Req> start(vln_http_upstream_srv_conf_t *g,
                               vln_str_t *sid = nullptr)
    {
        auto q = std::make_unique<Req>();
        q->r.pool = pool_;
        q->r.connection = &conn_;
        q->r.upstream = &q->u;
        q->u.peer.log = log_.get();
        q->u.peer.requested_sid = sid;
        // init sees just the request and the group, so the pool, connection, upstream and log have
        // to be in place before it. It installs the get, free and data that get() and release() go
        // through.
        EXPECT_EQ(g->peer.init(&q->r, g), VLN_OK);
        return q;
    }

    /* The port of the chosen peer, or 0 for VLN_BUSY. */
    static int get(Req *q)
    {
        // A peer that is returned counts as connected until release(). No server here uses port 0,
        // so 0 cannot be mistaken for a choice.
        vln_int_t rc = q->u.peer.get(&q->u.peer, q->u.peer.data);
        if (rc == VLN_BUSY) {
            return 0;
        }
        EXPECT_EQ(rc, VLN_OK);
        return vln_inet_get_port(q->u.peer.sockaddr);
    }

    // Pairs with one successful get(); a request that got VLN_BUSY has no peer to give back. State
    // 0 reports no failure.
    static void release(Req *q, vln_uint_t state = 0)
    {
        q->u.peer.free(&q->u.peer, q->u.peer.data, state);
    }

    // Chooses and gives back at once, so no connection stays counted, but the balancer's weights
    // do move on: repeated calls on a round-robin group step through its sequence.
    int once(vln_http_upstream_srv_conf_t *g)
    {
        auto q = start(g);
        int port = get(q.get());
        if (port) {
            release(q.get());
        }
        return port;
    }

    vln_time_sec_t      saved_time_ = 0;
    struct sockaddr_in  sin_{};
    struct sockaddr_in6 sin6_{};
};


/* The server a weighted position falls on (ports 1..n, weights w). */
int weighted(const std::vector<int> &w, uint64_t pos)
{
    uint64_t total = 0;
    for (int x : w) {
        total += x;
    }
    // The weights must have a positive sum. With { 1, 3, 2 } and pos 10: 10 % 6 = 4, less 1 is 3,
    // less 3 is 0, and 0 < 2 gives port 3.
    pos %= total;
    for (size_t i = 0; i < w.size(); i++) {
        if (pos < (uint64_t) w[i]) {
            return (int) i + 1;
        }
        pos -= w[i];
    }
    return (int) w.size();
}


/* The plain hash as documented: rounds over "N" + key until a server
 * outside skip comes up. */
int model_hash(const std::string &key, const std::vector<int> &w,
               const std::vector<int> &skip)
{
    // The sum carries over from round to round and is not started again. Round 0 hashes the bare
    // key, round 1 "1" + key, round 2 "2" + key, each adding 15 bits of its CRC. After 21 rounds
    // that all land in skip the result is -1, which no server's port equals.
    uint32_t hash = 0;
    for (unsigned rehash = 0; rehash < 21; rehash++) {
        std::string text = (rehash ? std::to_string(rehash) : "") + key;
        uint32_t crc = crc32(0, (const Bytef *) text.data(), text.size());
        hash += (crc >> 16) & 0x7fff;
        int port = weighted(w, hash);
        if (std::find(skip.begin(), skip.end(), port) == skip.end()) {
            return port;
        }
    }
    return -1;
}


TEST_F(Balancers, PlainHashFollowsTheRehashRounds)
{
    const std::vector<std::string> keys = {
        "a", "b", "user-17", "/index.html", "x y z", "0", "k" };
    const std::vector<int> w = { 1, 3, 2 };

    std::string conf;
    for (const auto &k : keys) {
        // The vector is contiguous, so the address difference is the key's index. Every key has a
        // group of its own, so taking a server down for one key leaves the others alone.
        conf += "upstream g" + std::to_string(&k - &keys[0])
                + " { hash \"" + k + "\"; server 127.0.0.1:1;"
                  " server 127.0.0.1:2 weight=3; server 127.0.0.1:3 weight=2; }\n";
    }
    http(conf);
    ASSERT_TRUE(ok()) << messages();

    for (size_t i = 0; i < keys.size(); i++) {
        int first = model_hash(keys[i], w, {});
        EXPECT_EQ(once(group(i)), first) << keys[i];
        // The second call must agree with the first: a hashed choice depends on the key and not on
        // earlier picks, unlike round robin.
        EXPECT_EQ(once(group(i)), first) << keys[i];

        /* the key's server down: the next round that avoids it */
        peer(list(group(i)), first)->down = 1;
        // The down server keeps its share of the total: positions are still taken modulo 6, and a
        // round that lands on it is passed over. So keys on other servers do not move when one
        // goes down.
        EXPECT_EQ(once(group(i)), model_hash(keys[i], w, { first }))
            << keys[i];
    }
}


TEST_F(Balancers, HashFallsBackToRoundRobin)
{
    /* an empty key, a single server, every server down */
    http("upstream e { hash \"\"; server 127.0.0.1:1; server 127.0.0.1:2; }\n"
         "upstream s { hash k; server 127.0.0.1:5; }\n"
         "upstream d { hash k; server 127.0.0.1:1 down;"
         " server 127.0.0.1:2 down; }\n"
         "upstream c { hash k consistent; server 127.0.0.1:1 down;"
         " server 127.0.0.1:2 down; }");
    ASSERT_TRUE(ok()) << messages();

    // Calls inside a braced list run from left to right, so these are the first, second and third
    // pick in that order.
    EXPECT_EQ((std::vector<int>{ once(group(0)), once(group(0)),
                                 once(group(0)) }),
              (std::vector<int>{ 1, 2, 1 }));
    EXPECT_EQ(once(group(1)), 5);
    EXPECT_EQ(once(group(2)), 0);
    EXPECT_EQ(once(group(3)), 0);
}


/* The ring as documented, built apart from the server's code. */
struct Point { uint32_t hash; std::string server; };

// Gives the ring sorted by hash with one point per hash value. A server's points depend on its
// name and weight and not on the other servers.
std::vector<Point> model_ring(
    const std::vector<std::pair<std::string, int>> &servers)
{
    std::vector<Point> ring;
    for (const auto &[server, weight] : servers) {
        std::string host = server, port;
        if (server.size() >= 5 && strncasecmp(server.c_str(), "unix:", 5) == 0)
        {
            host = server.substr(5);
        } else {
            // Steps back over trailing digits and takes them for a port if a colon stands before
            // them: "[::1]:9000" splits into "[::1]" and "9000", while "backend.example" stays
            // whole with an empty port. A unix path is never split.
            size_t j = server.size();
            while (j > 0 && isdigit((unsigned char) server[j - 1])) {
                j--;
            }
            if (j > 0 && server[j - 1] == ':') {
                host = server.substr(0, j - 1);
                port = server.substr(j);
            }
        }
        // The zero byte is built by count because a "\0" literal would be read as an empty string
        // and add nothing.
        std::string base = host + std::string(1, '\0') + port;
        uint32_t prev = 0;
        // Each weight unit gives 160 points, and each point's text ends in the previous hash,
        // lowest byte first, the first one in four zero bytes. The points form a chain, so a
        // server of weight 2 has all the points it would have at weight 1 and 160 more.
        for (int i = 0; i < weight * 160; i++) {
            std::string text = base;
            for (int b = 0; b < 4; b++) {
                text.push_back((char) ((prev >> (8 * b)) & 0xff));
            }
            uint32_t h = crc32(0, (const Bytef *) text.data(), text.size());
            ring.push_back({ h, server });
            prev = h;
        }
    }
    // The sort must be stable: where two servers share a hash, the loop below keeps the first of
    // them, which is then the one listed earlier.
    std::stable_sort(ring.begin(), ring.end(),
                     [](const Point &a, const Point &b) {
                         return a.hash < b.hash;
                     });
    std::vector<Point> out;
    for (const auto &p : ring) {
        if (out.empty() || out.back().hash != p.hash) {
            out.push_back(p);
        }
    }
    return out;
}


TEST_F(Balancers, RingPointsMatchAnIndependentCrc32)
{
    // The weights add up to 8, so 1280 points are made. The names cover a port, no port, an
    // upper-case unix prefix and a bracketed IPv6 address, one for each way a name is split.
    const std::vector<std::pair<std::string, int>> servers = {
        { "127.0.0.1:8080", 1 }, { "backend.example", 2 },
        { "backend.example:81", 1 }, { "UNIX:/run/app.sock", 1 },
        { "[::1]:9000", 3 } };

    uint64_t total = 0;
    for (const auto &s : servers) {
        total += s.second;
    }

    size_t size;
    ASSERT_EQ(vln_upstream_chash_size(total, &size), VLN_OK);
    std::vector<char> mem(size);
    auto *points = (vln_upstream_chash_points_t *) mem.data();
    // Adding appends at number, so it has to be 0 before the first call. The size was computed for
    // the total weight, and adding more than that would run past the buffer.
    points->number = 0;

    std::vector<vln_str_t> names;
    for (const auto &s : servers) {
        // The names point into the strings of servers without a copy, and carry a length, not a
        // terminator.
        names.push_back({ s.first.size(), (u_char *) s.first.data() });
    }
    for (size_t i = 0; i < servers.size(); i++) {
        vln_upstream_chash_add(points, &names[i], servers[i].second);
    }
    ASSERT_EQ(points->number, total * 160);
    vln_upstream_chash_sort(points);

    auto ring = model_ring(servers);
    // Before sorting, number counts every point added. Sorting also drops repeated hashes, so
    // afterwards it must be compared with the model's reduced ring and not with total * 160.
    ASSERT_EQ(points->number, ring.size());
    for (size_t i = 0; i < ring.size(); i++) {
        ASSERT_EQ(points->point[i].hash, ring[i].hash) << i;
    }

    /* the search: exact, between, past the last point (wraps) */
    EXPECT_EQ(vln_upstream_chash_find(points, ring[7].hash), 7u);
    // The search gives the first point whose hash is not below the one asked for. Hashes are
    // distinct after sorting, so one past point 7 lands on point 8 whatever its value.
    EXPECT_EQ(vln_upstream_chash_find(points, ring[7].hash + 1), 8u);
    EXPECT_EQ(vln_upstream_chash_find(points, 0), 0u);
    if (ring.back().hash != UINT32_MAX) {
        // Past the last point the result is the number of points, not 0, so it has to be reduced
        // modulo that number before it is used as an index. The condition above leaves out a ring
        // whose last point is UINT32_MAX itself, which would be found exactly.
        EXPECT_EQ(vln_upstream_chash_find(points, UINT32_MAX), ring.size());
    }

    /* a point count past memory arithmetic is refused, not wrapped */
    EXPECT_EQ(vln_upstream_chash_size(SIZE_MAX / 100, &size), VLN_ERROR);
}


TEST_F(Balancers, ConsistentHashPicksTheKeysPointAndWalksOnWhenDown)
{
    const std::vector<std::string> keys = { "a", "b", "c", "d", "/x", "42" };
    std::string conf;
    for (size_t i = 0; i < keys.size(); i++) {
        conf += "upstream g" + std::to_string(i) + " { hash \"" + keys[i]
                + "\" consistent; server 127.0.0.1:1; server 127.0.0.1:2;"
                  " server 127.0.0.1:3 weight=2; }\n";
    }
    http(conf);
    ASSERT_TRUE(ok()) << messages();

    auto ring = model_ring({ { "127.0.0.1:1", 1 }, { "127.0.0.1:2", 1 },
                             { "127.0.0.1:3", 2 } });

    for (size_t i = 0; i < keys.size(); i++) {
        // The consistent method looks up the whole 32-bit CRC of the key, where the plain hash
        // takes 15 bits of it.
        uint32_t h = crc32(0, (const Bytef *) keys[i].data(), keys[i].size());
        size_t at = std::lower_bound(ring.begin(), ring.end(), h,
                                     [](const Point &p, uint32_t v) {
                                         return p.hash < v;
                                     }) - ring.begin();
        // The last character of the name is the port, which holds as long as the ports have one
        // digit.
        int first = ring[at % ring.size()].server.back() - '0';
        EXPECT_EQ(once(group(i)), first) << keys[i];

        peer(list(group(i)), first)->down = 1;
        size_t j = at;
        // The points that follow may belong to the same server, so the walk goes on to the first
        // one of another server, round the end of the ring if need be. It ends because three
        // servers have points.
        while (ring[j % ring.size()].server.back() - '0' == first) {
            j++;
        }
        EXPECT_EQ(once(group(i)), ring[j % ring.size()].server.back() - '0')
            << keys[i];
    }
}


// Ports start at 1, so a skip of 0 leaves no server out.
int model_ip_hash(const std::vector<uint8_t> &addr, const std::vector<int> &w,
                  int skip)
{
    // The hash is not set back between rounds, so each round gives a new value from the same
    // bytes. For 10.0.7.x: (89 * 113 + 10) % 6271 = 3796, then 2520, then 2572. With weights { 1,
    // 2, 1, 1 } the position is 2572 % 5 = 2, which is port 2.
    unsigned hash = 89;
    for (int round = 0; round < 21; round++) {
        for (uint8_t b : addr) {
            hash = (hash * 113 + b) % 6271;
        }
        int port = weighted(w, hash);
        if (port != skip) {
            return port;
        }
    }
    return -1;
}


TEST_F(Balancers, IpHashUsesThreeBytesOfIpv4AndSixteenOfIpv6)
{
    http("upstream g { ip_hash; server 127.0.0.1:1; server 127.0.0.1:2"
         " weight=2; server 127.0.0.1:3; server 127.0.0.1:4; }");
    ASSERT_TRUE(ok()) << messages();
    const std::vector<int> w = { 1, 2, 1, 1 };

    std::map<int, int> seen;
    for (int b = 0; b < 40; b++) {
        std::string net = "10." + std::to_string(b) + ".7.";
        client(net + "1");
        int first = once(group(0));
        EXPECT_EQ(first, model_ip_hash({ 10, (uint8_t) b, 7 }, w, 0)) << net;
        // An address that differs in the last octet alone must reach the same server, as that
        // octet is not hashed for IPv4.
        client(net + "254");
        EXPECT_EQ(once(group(0)), first) << net;
        seen[first]++;
    }
    // The 40 networks between them reach all four servers; otherwise the comparisons above could
    // pass with a server that is never chosen.
    EXPECT_EQ(seen.size(), 4u);

    client("2001:db8::1");
    // All sixteen bytes count, so the final 1 of the address has to be in the model's input as
    // well.
    std::vector<uint8_t> a6(16, 0);
    a6[0] = 0x20; a6[1] = 0x01; a6[2] = 0x0d; a6[3] = 0xb8; a6[15] = 1;
    int v6 = once(group(0));
    EXPECT_EQ(v6, model_ip_hash(a6, w, 0));

    /* the client's server down: the next hash, stable while it stays */
    peer(list(group(0)), v6)->down = 1;
    int next = model_ip_hash(a6, w, v6);
    EXPECT_EQ(once(group(0)), next);
    EXPECT_EQ(once(group(0)), next);
}


TEST_F(Balancers, LeastConnPrefersFewerConnectionsPerWeight)
{
    http("upstream g { least_conn; server 127.0.0.1:1 weight=2;"
         " server 127.0.0.1:2; }");
    ASSERT_TRUE(ok()) << messages();

    /* held requests: 1 takes two before 2 gets its first */
    std::vector<std::unique_ptr<Req>> held;
    std::vector<int> ports;
    for (int i = 0; i < 6; i++) {
        // The requests stay in held, unreleased, so each choice sees the connections of those
        // before it.
        held.push_back(start(group(0)));
        ports.push_back(get(held.back().get()));
    }
    // Connections settle in proportion to the weights: 4 / 2 equals 2 / 1. The totals are checked
    // and not the order.
    EXPECT_EQ(std::count(ports.begin(), ports.end(), 1), 4);
    EXPECT_EQ(std::count(ports.begin(), ports.end(), 2), 2);

    /* freeing the second's connections makes it the choice */
    for (auto &q : held) {
        if (vln_inet_get_port(q->u.peer.sockaddr) == 2) {
            release(q.get());
        }
    }
    // The first server still holds four, a ratio of 4 / 2 = 2, against 0 / 1 for the second.
    EXPECT_EQ(once(group(0)), 2);
}


TEST_F(Balancers, LeastConnTiesShareBySmoothWeightsAndBackupsTakeOver)
{
    http("upstream g { least_conn; server 127.0.0.1:1 weight=5;"
         " server 127.0.0.1:2; server 127.0.0.1:3;"
         " server 127.0.0.1:9 backup; }");
    ASSERT_TRUE(ok()) << messages();

    /* with nothing held every ratio is 0: the round-robin interleave */
    std::vector<int> seq;
    for (int i = 0; i < 7; i++) {
        seq.push_back(once(group(0)));
    }
    // Each round adds 5, 1, 1 to the running weights and takes 7 off the largest. They go 5 1 1, 3
    // 2 2, 1 3 3, 6 -3 4, 4 -2 5, 9 -1 -1, 7 0 0, which picks 1, 1, 2, 1, 3, 1, 1. After seven
    // picks all are back at 0 and the cycle starts again.
    EXPECT_EQ(seq, (std::vector<int>{ 1, 1, 2, 1, 3, 1, 1 }));

    for (int p : { 1, 2, 3 }) {
        // With a limit of one connection each, three held requests fill the primary list, and the
        // fourth can go nowhere but to the backup.
        peer(list(group(0)), p)->max_conns = 1;
    }
    std::vector<std::unique_ptr<Req>> held;
    for (int i = 0; i < 3; i++) {
        held.push_back(start(group(0)));
        EXPECT_NE(get(held.back().get()), 9);
    }
    EXPECT_EQ(once(group(0)), 9);

    list(group(0))->next->peer->down = 1;
    auto q = start(group(0));
    EXPECT_EQ(get(q.get()), 0);
    // When no list has a usable peer, the name left for the logs is the group's and not that of a
    // server tried last.
    EXPECT_EQ(std::string((char *) q->u.peer.name->data,
                          q->u.peer.name->len), "g");
}


TEST_F(Balancers, LeastTimeScoresAveragesAndConnections)
{
    /* a fresh peer scores 20 x (conns + 1); averages above 5000 count as
     * 5000, exactly 5000 as 5020 */
    EXPECT_EQ(vln_upstream_time_score(0, 100, 100, 10, 0, 0, 0), 20u);
    // The arguments run: average, now, time last checked, fail_timeout, the in-flight pair,
    // connections. Two connections give 20 * (2 + 1) = 60.
    EXPECT_EQ(vln_upstream_time_score(0, 100, 100, 10, 0, 0, 2), 60u);
    EXPECT_EQ(vln_upstream_time_score(5000, 100, 100, 10, 0, 0, 0), 5020u);
    EXPECT_EQ(vln_upstream_time_score(9000, 100, 100, 10, 0, 0, 0), 5000u);
    // The average moves up to the next multiple of 20 above it: 39 gives 40, 0 gives 20 and 400
    // gives 420. Peers whose averages fall in the same step of 20 therefore tie.
    EXPECT_EQ(vln_upstream_time_score(39, 100, 100, 10, 0, 0, 0), 40u);
    /* unchosen for 22 s past fail_timeout 10: shifted by 22 / 11 = 2 */
    EXPECT_EQ(vln_upstream_time_score(400, 122, 100, 10, 0, 0, 0), 120u);
    /* a clock stepped back counts as no time passed */
    EXPECT_EQ(vln_upstream_time_score(400, 50, 100, 10, 0, 0, 0), 420u);
    /* requests in flight raise the average to their estimate */
    EXPECT_EQ(vln_upstream_time_score(100, 100, 100, 10, 1, 900, 0), 920u);

    // An average of 0 means no sample yet, so the first one is taken whole. Later samples weigh a
    // twentieth: 100 + (300 - 100) / 20 = 110.
    EXPECT_EQ(vln_upstream_time_average(0, 300), 300u);
    EXPECT_EQ(vln_upstream_time_average(100, 300), 110u);

    /* in-flight figures never go below 0, even with the clock back */
    uint64_t total = 0, last = 0, count = 0;
    // The three counters together stand for the summed age of the requests in flight, the time of
    // the last update and their number. Each update first adds number * elapsed to the sum.
    vln_upstream_inflight_t f = { &total, &last, &count };
    vln_upstream_inflight_enter(&f, 1000);
    vln_upstream_inflight_enter(&f, 1100);
    EXPECT_EQ(total, 100u);
    // One request aged 100 ms by the second enter. By 1200 two have aged 100 more each: 100 + 2 *
    // 100 = 300, and over 2 requests that is 150.
    EXPECT_EQ(vln_upstream_inflight_sample(&f, 1200), 150u);
    // The last argument is the leaving request's own age, taken off the sum. Here it is more than
    // the sum, which must stop at 0 because the counters are unsigned and would wrap to a huge
    // value.
    vln_upstream_inflight_leave(&f, 900, 5000);
    EXPECT_EQ(total, 0u);
    EXPECT_EQ(count, 1u);
    vln_upstream_inflight_leave(&f, 900, 1);
    // One leave more than there were enters: the count stays at 0 as well.
    vln_upstream_inflight_leave(&f, 900, 1);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(total, 0u);
}


TEST_F(Balancers, LeastTimeGoesToTheFasterPeerPerWeight)
{
    http("upstream g { least_time header; server 127.0.0.1:1;"
         " server 127.0.0.1:2; server 127.0.0.1:3 backup; }\n"
         "upstream w { least_time last_byte inflight; server 127.0.0.1:1"
         " weight=4; server 127.0.0.1:2; }");
    ASSERT_TRUE(ok()) << messages();

    /* checked now: no decay of the averages yet */
    auto *l = list(group(0));
    for (auto *lp : { l, list(group(1)) }) {
        for (auto *p = lp->peer; p; p = p->next) {
            p->checked = vln_time();
        }
    }
    peer(l, 1)->header_time = 300;
    peer(l, 2)->header_time = 100;
    // Scores with nothing held: 320 for the first and 120 for the second.
    EXPECT_EQ(once(group(0)), 2);

    /* held connections count: 120 x 2 < 320, then 120 x 3 > 320 */
    auto q1 = start(group(0));
    EXPECT_EQ(get(q1.get()), 2);
    auto q2 = start(group(0));
    EXPECT_EQ(get(q2.get()), 2);
    // This probe goes to the first server and is given back at once, so it leaves the held
    // connections of the second as they were for the next steps.
    EXPECT_EQ(once(group(0)), 1);
    release(q1.get());
    EXPECT_EQ(once(group(0)), 2);
    release(q2.get());

    peer(l, 1)->down = 1;
    peer(l, 2)->down = 1;
    // The backup is tried after every primary is out, however good its own score.
    EXPECT_EQ(once(group(0)), 3);

    /* weight 4 against a four times faster peer: equal, shared */
    auto *lw = list(group(1));
    // 380 scores 400 and 400 / 4 = 100; 95 scores 100 and 100 / 1 = 100. The tie is shared by the
    // smooth weights, four to one, so ten picks split 8 and 2.
    peer(lw, 1)->response_time = 380;
    peer(lw, 2)->response_time = 95;
    std::map<int, int> seen;
    for (int i = 0; i < 10; i++) {
        seen[once(group(1))]++;
    }
    EXPECT_EQ(seen[1], 8);
    EXPECT_EQ(seen[2], 2);
    /* inflight: each request entered and left its figures */
    EXPECT_EQ(peer(lw, 1)->inflight_count + peer(lw, 2)->inflight_count, 0u);
}


TEST_F(Balancers, RandomDrawsInProportionAndTwoTakesTheLessLoaded)
{
    http("upstream g { random; server 127.0.0.1:1 weight=3;"
         " server 127.0.0.1:2; }\n"
         "upstream t { random two least_conn; server 127.0.0.1:1;"
         " server 127.0.0.1:2; }\n"
         "upstream d { random; server 127.0.0.1:1 down;"
         " server 127.0.0.1:2 down; }");
    ASSERT_TRUE(ok()) << messages();

    srand(7);
    int ones = 0;
    for (int i = 0; i < 8000; i++) {
        ones += once(group(0)) == 1;
    }
    // The share expected is 3 / 4. Over 8000 independent draws its standard deviation is about
    // 0.005, so 0.03 leaves room for some six of them.
    EXPECT_NEAR(ones / 8000.0, 0.75, 0.03);

    /* two: the held one has a connection, the other always wins */
    auto q = start(group(1));
    int busy = get(q.get());
    for (int i = 0; i < 20; i++) {
        // The ports are 1 and 2, so 3 - busy is the other one. once() gives its connection back
        // each time, so the comparison stays one against none in all 20 rounds.
        EXPECT_EQ(once(group(1)), 3 - busy);
    }
    release(q.get());

    EXPECT_EQ(once(group(2)), 0);
}


TEST_F(Balancers, RandomPointsReachTheWholeOfHugeWeights)
{
    // Each entry holds where its range starts: 0 to 9, 10 alone, and 11 upwards. The search gives
    // the last entry that starts at or below x and reads no peer, so null ones will do.
    vln_upstream_random_range_t r[3] = {
        { nullptr, 0 }, { nullptr, 10 }, { nullptr, 11 } };
    EXPECT_EQ(vln_upstream_random_bisect(r, 3, 0), 0u);
    EXPECT_EQ(vln_upstream_random_bisect(r, 3, 9), 0u);
    EXPECT_EQ(vln_upstream_random_bisect(r, 3, 10), 1u);
    EXPECT_EQ(vln_upstream_random_bisect(r, 3, 11), 2u);
    EXPECT_EQ(vln_upstream_random_bisect(r, 3, 400), 2u);

    /* a weight sum past 31 bits: draws above 2^31 come up too */
    srand(3);
    const uint64_t total = (uint64_t) 1 << 40;
    int high = 0;
    for (int i = 0; i < 200; i++) {
        uint64_t x = vln_upstream_random_point(total);
        EXPECT_LT(x, total);
        // Out of 2^40 values just one in 512 lies at or below 2^31 - 1, so nearly all of the 200
        // draws should count. A generator of 31 bits would never get here.
        high += x > 0x7fffffff;
    }
    EXPECT_GT(high, 150);
}


// The arguments are two fractions, a / b against c / d, with a result of -1, 0 or 1. In the last
// check the plain 64-bit products would wrap to 1 and 4 and turn the answer round, though the
// first fraction is above 1 and the second below it.
TEST_F(Balancers, RatioComparisonsDoNotOverflow)
{
    EXPECT_EQ(vln_upstream_ratio_cmp(1, 2, 1, 1), -1);
    EXPECT_EQ(vln_upstream_ratio_cmp(2, 2, 1, 1), 0);
    EXPECT_EQ(vln_upstream_ratio_cmp(3, 2, 1, 1), 1);
    /* 64-bit products would wrap here */
    EXPECT_EQ(vln_upstream_ratio_cmp(UINT64_MAX, UINT64_MAX - 1,
                                     UINT64_MAX - 1, UINT64_MAX), 1);
}


TEST_F(Balancers, DirectiveMessages)
{
    // fails is kept apart from message because a redefined balancing method gives a warning and
    // leaves the configuration valid.
    struct Case { const char *conf; bool fails; const char *message; };
    // In the hash points case 10^17 * 160 = 1.6 * 10^19 points still fits in 64 bits, but their
    // size in bytes does not.
    const Case cases[] = {
        { "upstream g { hash $uri wrong; server 127.0.0.1; }", true,
          "invalid parameter \"wrong\"" },
        { "upstream g { least_conn; hash $uri; server 127.0.0.1; }", false,
          "[warn] load balancing method redefined" },
        { "upstream g { ip_hash; server 127.0.0.1 backup; }", true,
          "balancing method does not support parameter \"backup\"" },
        { "upstream g { random; server 127.0.0.1 backup; }", true,
          "balancing method does not support parameter \"backup\"" },
        { "upstream g { hash $uri; server 127.0.0.1 backup; }", true,
          "balancing method does not support parameter \"backup\"" },
        { "upstream g { random one; server 127.0.0.1; }", true,
          "invalid parameter \"one\"" },
        { "upstream g { random two most_conn; server 127.0.0.1; }", true,
          "invalid parameter \"most_conn\"" },
        { "upstream g { least_time first_byte; server 127.0.0.1; }", true,
          "invalid value \"first_byte\"" },
        { "upstream g { least_time header outflight; server 127.0.0.1; }",
          true, "invalid parameter \"outflight\"" },
        { "upstream g { least_time header; least_time header;"
          " server 127.0.0.1; }", true, "is duplicate" },
        { "upstream g { hash $uri consistent;"
          " server 127.0.0.1 weight=100000000000000000; }", true,
          "too many hash points for upstream \"g\"" },
        { "upstream g { zone \"\" 64k; server 127.0.0.1; }", true,
          "invalid zone name \"\"" },
        { "upstream g { zone z 64x; server 127.0.0.1; }", true,
          "invalid zone size \"64x\"" },
        { "upstream g { zone z 16k; server 127.0.0.1; }", true,
          "zone \"z\" is too small" },
        { "upstream g { zone z 64k; server 127.0.0.1; }\n"
          "upstream h { zone z 128k; server 127.0.0.1; }", true,
          "conflicts with already declared size" },
        { "upstream g { zone z 64k; server localhost resolve; }", true,
          "no resolver defined to resolve names at run time in upstream" },
        { "upstream g { zone z 64k; resolver 127.0.0.1; ip_hash;"
          " server localhost resolve; }", false, "" },
    };

    for (const Case &c : cases) {
        reset();
        http(c.conf);
        EXPECT_EQ(ok(), !c.fails) << c.conf << "\n" << messages();
        EXPECT_NE(messages().find(c.message), std::string::npos)
            << c.conf << "\n" << messages();
    }
}

}  // namespace


using zonetest::HeapZone;


TEST_F(Balancers, ZoneCopiesTheListsAndWorkersAttachToThem)
{
    const char *conf =
        "upstream g { zone z 256k; server 127.0.0.1:1 weight=5;"
        " server 127.0.0.1:2; server 127.0.0.1:3 route=r3;"
        " server 127.0.0.1:9 backup; }\n"
        "upstream h { zone z; least_conn; server 127.0.0.1:4;"
        " server 127.0.0.1:5; }\n"
        "upstream plain { server 127.0.0.1:6; }";
    http(conf);
    ASSERT_TRUE(ok()) << messages();

    auto *zone = (vln_shm_zone_t *) cycle_->shared_memory.part.elts;
    ASSERT_EQ(cycle_->shared_memory.part.nelts, 1u);
    HeapZone heap(zone->shm.size);
    // Heap memory stands in for the shared mapping. The address must be set before init, which
    // builds the zone's contents there.
    zone->shm.addr = heap.mem;
    ASSERT_EQ(zone->init(zone, NULL), VLN_OK);

    auto *g = list(group(0));
    ASSERT_EQ(g->shpool, heap.pool());
    EXPECT_EQ(*g->config, 4u);               /* three peers, one backup */
    // One change counter serves the primaries and the backups, so a change to either list is seen
    // by requests that began with the group.
    EXPECT_EQ(g->next->config, g->config);
    EXPECT_EQ(g->next->name, g->name);
    EXPECT_EQ(std::string((char *) g->name->data, g->name->len), "g");
    // Groups in the same zone are chained in the order of the configuration; the second names the
    // zone without a size and joins it.
    EXPECT_EQ(g->zone_next, list(group(1)));
    EXPECT_EQ(list(group(2))->shpool, nullptr);
    EXPECT_EQ(std::string((char *) heap.pool()->log_ctx),
              " in upstream zone \"z\"");
    // The peers and the strings they point to must both have been copied. A pointer left into
    // configuration memory would mean nothing to another process.
    for (auto *p = g->peer; p; p = p->next) {
        EXPECT_GE((u_char *) p, heap.mem);
        EXPECT_LT((u_char *) p->name.data, heap.mem + heap.size);
        EXPECT_LT((u_char *) p->sid.data, heap.mem + heap.size);
    }
    EXPECT_EQ(std::string((char *) peer(g, 3)->sid.data, peer(g, 3)->sid.len),
              "r3");

    /* the exact sequence through the zone's locks and counter */
    std::vector<int> seq;
    for (int i = 0; i < 7; i++) {
        seq.push_back(once(group(0)));
    }
    EXPECT_EQ(seq, (std::vector<int>{ 1, 1, 2, 1, 3, 1, 1 }));
    // Picks eight and nine open a new cycle, 1 and 1. The tenth is made further down, after the
    // configuration is read again, and must be 2.
    EXPECT_EQ(once(group(0)), 1);
    EXPECT_EQ(once(group(0)), 1);

    /* another process of the same configuration attaches to the chain */
    auto *mine = list(group(0));
    // The heap belongs to the test and outlives this, so mine stays valid while the configuration
    // side is rebuilt.
    reset();
    ASSERT_EQ(vln_list_init(&cycle_->shared_memory, pool_, 1,
                            sizeof(vln_shm_zone_t)), VLN_OK);
    http(conf);
    ASSERT_TRUE(ok()) << messages();
    zone = (vln_shm_zone_t *) cycle_->shared_memory.part.elts;
    zone->shm.addr = heap.mem;
    // Marks the mapping as already filled, so init looks up the lists in it instead of copying the
    // configuration's over them.
    zone->shm.exists = 1;
    ASSERT_EQ(zone->init(zone, NULL), VLN_OK);
    EXPECT_EQ(list(group(0)), mine);
    EXPECT_EQ(once(group(0)), 2);            /* goes on where the other left */

    /* a list that changed since the request began is not chosen from */
    {
        // The request notes the counter when it starts. Raising it afterwards makes the next
        // choice come back busy, with the group's name, as the noted state no longer matches.
        auto stale = start(group(1));
        (*list(group(1))->config)++;
        EXPECT_EQ(get(stale.get()), 0);
        EXPECT_EQ(std::string((char *) stale->u.peer.name->data,
                              stale->u.peer.name->len), "h");
    }

    /* a request's peer unlinked meanwhile goes with its last release */
    auto q = start(group(1));
    int port = get(q.get());
    auto *h = list(group(1));
    auto *victim = peer(h, port);
    // Walks the links and not the peers, so the first peer and a later one are unlinked in the
    // same way.
    for (auto **pp = &h->peer; *pp; pp = &(*pp)->next) {
        if (*pp == victim) {
            *pp = victim->next;
            break;
        }
    }
    h->number--;
    // The request still holds this peer, so it cannot be freed yet; the mark leaves that to the
    // release that drops the last connection.
    victim->zombie = 1;
    // Read after the unlinking and before the release, so any growth comes from the release.
    vln_uint_t before = heap.pool()->pfree;
    size_t used = 0;
    for (auto *p = h->peer; p; p = p->next) {
        used++;
    }
    EXPECT_EQ(used, 1u);
    release(q.get());
    /* its buffers are back in the zone */
    EXPECT_GT(heap.pool()->pfree, before);
}


#include "vln_http_upstream_sticky.h"

TEST_F(Balancers, LearnedSessionsRefreshExpireAndMakeRoomWhenFull)
{
    http("upstream g { server 127.0.0.1:1; server 127.0.0.1:2;"
         " sticky learn create=$upstream_cookie_s lookup=$cookie_s"
         " zone=sess:32k timeout=10s; }");
    ASSERT_TRUE(ok()) << messages();

    auto *zone = (vln_shm_zone_t *) cycle_->shared_memory.part.elts;
    HeapZone heap(zone->shm.size);
    zone->shm.addr = heap.mem;
    ASSERT_EQ(zone->init(zone, NULL), VLN_OK);
    auto *ctx = (vln_http_upstream_sticky_zone_t *) zone->data;
    EXPECT_EQ(ctx->timeout, 10000u);
    EXPECT_EQ(sizeof(vln_http_upstream_sticky_node_t), 144u);

    // Wraps the text without copying it, so the string must live as long as the result. In find
    // and store it is a parameter and lasts for the call.
    auto s = [](const std::string &t) {
        return vln_str_t{ t.size(), (u_char *) t.data() };
    };
    auto find = [&](const std::string &key) {
        u_char buf[VLN_HTTP_STICKY_SID_ROOM];
        // The session's server id is copied out into this buffer, and from there into the returned
        // string before the buffer goes. "-" stands for no session.
        vln_str_t k = s(key), sid = { 0, buf };
        if (vln_http_upstream_sticky_find(ctx, &k, &sid) != VLN_OK) {
            return std::string("-");
        }
        return std::string((char *) sid.data, sid.len);
    };
    // With create 1 a missing session is added. With 0 an existing one is refreshed and may change
    // its server, but an unknown key is left out.
    auto store = [&](const std::string &key, const std::string &sid,
                     vln_uint_t create) {
        vln_str_t k = s(key), v = s(sid);
        vln_http_upstream_sticky_store(ctx, &k, &v, create, log_.get());
    };
    // The expiry call expects its caller to hold the zone's mutex, unlike find and store, which
    // are called without it. It returns the milliseconds until the next session is due, or 0 when
    // none is left.
    auto expire = [&](vln_uint_t force) {
        vln_shmtx_lock(&ctx->shpool->mutex);
        vln_msec_t left = vln_http_upstream_sticky_expire(ctx, force);
        vln_shmtx_unlock(&ctx->shpool->mutex);
        return left;
    };

    vln_cached_time->msec = 0;
    store("a", "sid-a", 1);
    store("b", "sid-b", 0);                      /* a lookup alone: nothing */
    EXPECT_EQ(find("a"), "sid-a");
    EXPECT_EQ(find("b"), "-");

    vln_cached_time->sec += 4;
    store("c", "sid-c", 1);
    store("a", "sid-a2", 0);                     /* refreshed and moved */
    EXPECT_EQ(find("a"), "sid-a2");

    vln_cached_time->sec += 7;                   /* c is 7 s old, a too */
    // Both were last stored 7 s ago, and 10000 - 7000 = 3000. Without its refresh a would be 11 s
    // old and already gone.
    EXPECT_EQ(expire(0), 3000u);
    vln_cached_time->sec += 3;
    // An age of exactly the timeout is enough to expire.
    EXPECT_EQ(expire(0), 0u);
    EXPECT_EQ(find("a"), "-");
    EXPECT_EQ(find("c"), "-");

    /* a full zone gives up its least recently used session */
    int n = 0;
    // Even 2000 stores move the clock by less than 3 s, well inside the 10 s timeout, so a session
    // that disappears here was pushed out for room and not for age.
    for (; n < 2000 && log_.text().find("expiring least recently used")
                       == std::string::npos; n++) {
        vln_cached_time->msec = n % 1000;
        if (n % 1000 == 999) {
            vln_cached_time->sec++;
        }
        store("k" + std::to_string(n), "s", 1);
    }
    ASSERT_LT(n, 2000) << "the zone never filled";
    EXPECT_NE(messages().find("[warn] could not allocate node in sticky "
                              "session zone \"sess\", expiring least "
                              "recently used session"), std::string::npos)
        << messages();
    EXPECT_EQ(find("k0"), "-");
    EXPECT_EQ(find("k1"), "s");
    // n has already moved past the last key stored, so n - 1 is the one that met the full zone. It
    // must have been kept after the eviction, and k1 shows that a single old session was enough.
    EXPECT_EQ(find("k" + std::to_string(n - 1)), "s");
}


TEST_F(Balancers, StickyDirectiveMessages)
{
    struct Case { const char *conf; const char *message; };
    // Each text goes inside an upstream that already has a server. A repeated parameter is refused
    // even if both values agree, as with samesite=lax twice.
    const Case cases[] = {
        { "sticky cookie \"\";", "empty cookie name" },
        { "sticky cookie c domain=a domain=b;",
          "parameter \"domain\" is duplicate" },
        { "sticky cookie c domain=;", "no value for \"domain\"" },
        { "sticky cookie c path=/ path=/a;", "parameter \"path\" is duplicate" },
        { "sticky cookie c path=;", "no value for \"path\"" },
        { "sticky cookie c expires=1h expires=max;",
          "parameter \"expires\" is duplicate" },
        { "sticky cookie c expires=soon;", "invalid \"expires\" parameter value" },
        { "sticky cookie c httponly httponly;",
          "parameter \"httponly\" is duplicate" },
        { "sticky cookie c secure secure;", "parameter \"secure\" is duplicate" },
        { "sticky cookie c samesite=lax samesite=lax;",
          "parameter \"samesite\" is duplicate" },
        { "sticky cookie c samesite=sometimes;",
          "invalid \"samesite\" parameter value" },
        { "sticky cookie c color=red;", "unknown parameter \"color=red\"" },
        { "sticky route $arg_a b;", "invalid variable name \"b\"" },
        { "sticky learn create=$arg_a lookup=$arg_b;",
          "\"zone\" parameter is not specified" },
        { "sticky learn lookup=$arg_b zone=z:64k;",
          "\"create\" parameter is not specified" },
        { "sticky learn create=$arg_a zone=z:64k;",
          "\"lookup\" parameter is not specified" },
        { "sticky learn create=a lookup=$arg_b zone=z:64k;",
          "missing variable in the \"create\" parameter" },
        { "sticky learn create=$arg_a lookup=b zone=z:64k;",
          "missing variable in the \"lookup\" parameter" },
        { "sticky learn create=$arg_a lookup=$arg_b zone=z;",
          "zone size is not specified" },
        { "sticky learn create=$arg_a lookup=$arg_b zone=:64k;",
          "zone name is not specified" },
        { "sticky learn create=$arg_a lookup=$arg_b zone=z:lots;", "invalid zone size" },
        { "sticky learn create=$arg_a lookup=$arg_b zone=z:4k;", "zone is too small" },
        { "sticky learn create=$arg_a lookup=$arg_b zone=z:64k zone=y:64k;",
          "duplicate zone" },
        { "sticky learn create=$arg_a lookup=$arg_b zone=z:64k timeout=0;",
          "invalid timeout" },
        { "sticky learn create=$arg_a lookup=$arg_b zone=z:64k timeout=1 timeout=2;",
          "duplicate timeout" },
        { "sticky learn create=$arg_a lookup=$arg_b zone=z:64k bold;",
          "unknown parameter \"bold\"" },
        { "sticky forever x;", "unknown parameter \"forever\"" },
        { "sticky route $arg_a; sticky route $arg_b;", "is duplicate" },
    };

    for (const Case &c : cases) {
        reset();
        // The zone list is set up again for each case, so a zone declared by one is not met by the
        // next, where the same name would be a conflict.
        ASSERT_EQ(vln_list_init(&cycle_->shared_memory, pool_, 1,
                                sizeof(vln_shm_zone_t)), VLN_OK);
        http(std::string("upstream g { server 127.0.0.1; ") + c.conf + " }");
        EXPECT_FALSE(ok()) << c.conf;
        EXPECT_NE(messages().find(c.message), std::string::npos)
            << c.conf << "\n" << messages();
    }

    /* two blocks on one learn zone */
    reset();
    ASSERT_EQ(vln_list_init(&cycle_->shared_memory, pool_, 1,
                            sizeof(vln_shm_zone_t)), VLN_OK);
    http("upstream g { server 127.0.0.1; sticky learn create=$arg_a lookup=$arg_b"
         " zone=z:64k; }\nupstream h { server 127.0.0.1; sticky learn"
         " create=$arg_a lookup=$arg_b zone=z:64k; }");
    EXPECT_FALSE(ok());
    EXPECT_NE(messages().find("sticky zone \"z\" is already used in upstream"
                              " \"g\""), std::string::npos) << messages();

    /* a balancer after sticky replaces it, with the warning */
    reset();
    ASSERT_EQ(vln_list_init(&cycle_->shared_memory, pool_, 1,
                            sizeof(vln_shm_zone_t)), VLN_OK);
    // The order is the reverse of the usual: sticky wraps the balancer it finds, so one named
    // after it takes its place.
    http("upstream g { sticky route $arg_a; hash $arg_b; server 127.0.0.1; }");
    EXPECT_TRUE(ok()) << messages();
    EXPECT_NE(messages().find("[warn] load balancing method redefined"),
              std::string::npos);
}


#include "vln_http_upstream_zone.h"

TEST_F(Balancers, TheMasterReleasesTheLocksOfAWorkerThatDied)
{
    http("upstream g { zone z 256k; server 127.0.0.1:1; server 127.0.0.1:2; }");
    ASSERT_TRUE(ok()) << messages();
    auto *zone = (vln_shm_zone_t *) cycle_->shared_memory.part.elts;
    HeapZone heap(zone->shm.size);
    zone->shm.addr = heap.mem;
    ASSERT_EQ(zone->init(zone, NULL), VLN_OK) << messages();
    EXPECT_EQ(zone->reap, vln_http_upstream_zone_reap);

    auto *l = list(group(0));
    ASSERT_NE(l->holds, nullptr);
    // A process must claim its note before it takes locks: the reaper goes by these notes to tell
    // whose locks it finds.
    ASSERT_EQ(vln_http_upstream_zone_claim(l->holds), VLN_OK);

    /* a request's choice and release leave nothing noted or held */
    EXPECT_EQ(once(group(0)), 1);
    EXPECT_EQ(l->rwlock, 0u);

    // Two ways to die: with the list locked for writing, or with the list locked for reading and
    // one peer locked as well.
    struct Case { bool write; bool peer; };
    for (const Case c : { Case{ true, false }, Case{ false, true } }) {
        // The alert about the list is expected in both rounds, so the first round's text must not
        // be there to satisfy the second.
        log_.clear();
        if (c.write) {
            vln_http_upstream_rr_peers_wlock(l);
        } else {
            vln_http_upstream_rr_peers_rlock(l);
        }
        if (c.peer) {
            vln_http_upstream_rr_peer_lock(l, l->peer);
        }
        EXPECT_NE(l->rwlock, 0u);

        // The test gives its own process id as the dead one, since the locks above were noted
        // under it.
        vln_http_upstream_zone_reap(zone, vln_pid, log_.get());

        EXPECT_EQ(l->rwlock, 0u);
        EXPECT_EQ(l->peer->lock, 0u);
        EXPECT_NE(messages().find("[alert] a peer list of upstream zone \"z\""
                                  " was locked by"), std::string::npos);
        // The alert about a peer must appear in the second round and be absent in the first, where
        // no peer was locked.
        EXPECT_EQ(messages().find("[alert] a peer of") != std::string::npos,
                  c.peer) << messages();
        /* the note went with the process: a new one takes it */
        ASSERT_EQ(vln_http_upstream_zone_claim(l->holds), VLN_OK);
    }

    /* a live process's locks are not another's to release */
    vln_http_upstream_rr_peers_rlock(l);
    vln_http_upstream_zone_reap(zone, vln_pid + 1, log_.get());
    // The lock still counts one reader. Releasing it for another process's death would let a
    // writer in while this one is reading.
    EXPECT_EQ(l->rwlock, 1u);
    vln_http_upstream_rr_peers_unlock(l);
    EXPECT_EQ(l->rwlock, 0u);
}
