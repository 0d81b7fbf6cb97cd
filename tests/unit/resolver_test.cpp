/*
 * The resolver against a name server the test answers by hand: the
 * directive's words, query messages, the cache (TTLs, valid=, joins,
 * rotation, no negative caching), CNAME chains, SRV order, timeouts,
 * identifiers, resends to the next server and names that cannot be
 * encoded.
 */
#include "resolver_test_util.h"

#include <algorithm>
#include <set>

namespace {

using namespace dnstest;

// Answers travel over real sockets here, so a test has to let the event loop run, mostly through
// wait(), before it looks at a request.
class Resolver : public ::testing::Test {
protected:
    Env     env_;
    Server  ns_;

    // The test server's address comes first and further directive words follow it.
    vln_resolver_t *make(std::vector<std::string> extra = {})
    {
        std::vector<std::string> w = { ns_.addr() };
        w.insert(w.end(), extra.begin(), extra.end());
        vln_resolver_t *r = env_.make(w);
        // An EXPECT, because the framework's ASSERT macros can be used only in functions that
        // return nothing. A caller goes on with a null pointer after a failure here.
        EXPECT_NE(r, nullptr) << env_.log().text();
        return r;
    }

    /* Answers the query q with records. */
    void answer(const Query &q, std::vector<RR> rrs, unsigned flags = 0x8180)
    {
        // The identifier, name and type are copied from the query, since an answer is matched by
        // them. Sending alone changes nothing in the request until the loop runs.
        ns_.send(response(q.ident, flags, q.qname, q.type, rrs));
    }

    void wait(Req &req, int calls = 1)
    {
        // The loop also gives up by itself when the condition stays false, so a missing callback
        // appears as a failed check after the wait and not as a hang.
        env_.run_until([&] { return req.calls >= calls; });
    }
};


TEST_F(Resolver, DirectiveWordsAndTheirMessages)
{
    struct {
        std::vector<std::string>  words;
        const char               *text;
    } cases[] = {
        { { "127.0.0.1", "valid=abc" }, "invalid parameter: valid=abc" },
        { { "127.0.0.1", "ipv4=maybe" }, "invalid parameter: ipv4=maybe" },
        { { "127.0.0.1", "ipv6=" }, "invalid parameter: ipv6=" },
        { { "127.0.0.1", "ipv4=off", "ipv6=off" },
          "\"ipv4\" and \"ipv6\" cannot both be \"off\"" },
        { { "valid=30s" }, "no name servers defined" },
        { { "127.0.0.1:99999" }, "in resolver \"127.0.0.1:99999\"" },
        { { "127.0.0.1:0" }, "in resolver \"127.0.0.1:0\"" },
    };

    for (auto &c : cases) {
        // Emptied for every row, so that the count of one belongs to this row's words.
        env_.log().clear();
        EXPECT_EQ(env_.make(c.words), nullptr) << c.text;
        EXPECT_EQ(env_.log().count("[emerg]", c.text), 1u)
            << c.text << "\n" << env_.log().text();
    }

    vln_resolver_t *r = env_.make({ "127.0.0.1", "[::1]:5353", "valid=30s",
                                    "ipv6=off" });
    ASSERT_NE(r, nullptr) << env_.log().text();
    ASSERT_EQ(r->connections.nelts, 2u);

    // The array's elements are untyped and have to be cast before they can be indexed.
    auto *rec = (vln_resolver_connection_t *) r->connections.elts;
    EXPECT_EQ(std::string((char *) rec[0].server.data, rec[0].server.len),
              "127.0.0.1:53");
    EXPECT_EQ(std::string((char *) rec[1].server.data, rec[1].server.len),
              "[::1]:5353");
    // "30s" is stored as a number of seconds.
    EXPECT_EQ(r->valid, 30);
    EXPECT_TRUE(r->ipv4);
    EXPECT_FALSE(r->ipv6);

    /* a host name gives one server per address */
    r = env_.make({ "localhost:5300" });
    ASSERT_NE(r, nullptr) << env_.log().text();
    // How many addresses localhost has depends on the machine, so only the minimum can be checked.
    EXPECT_GE(r->connections.nelts, 1u);
}


TEST_F(Resolver, WithoutNameServersOnlyDottedAddressesAreAnswered)
{
    vln_resolver_t *r = env_.make({});
    ASSERT_NE(r, nullptr);

    // Without a temporary context there is no name to look at, so the missing name servers decide
    // at once.
    EXPECT_EQ(vln_resolve_start(r, NULL), VLN_NO_RESOLVER);

    vln_resolver_ctx_t  temp = {};
    Req                 req;
    char                name[] = "192.0.2.7";

    // The name's length is counted explicitly and leaves out the terminating zero of the array.
    temp.name.data = (u_char *) name;
    temp.name.len = sizeof(name) - 1;

    vln_resolver_ctx_t *ctx = vln_resolve_start(r, &temp);
    // The caller's own context comes back instead of a new one, so it has to stay alive until the
    // request is done.
    ASSERT_EQ(ctx, &temp);
    EXPECT_TRUE(ctx->quick);

    ctx->handler = Req::handler;
    ctx->data = &req;
    // The handler has to be set beforehand, because it runs inside this call.
    EXPECT_EQ(vln_resolve_name(ctx), VLN_OK);
    EXPECT_EQ(req.calls, 1);
    EXPECT_EQ(req.addrs, std::vector<std::string>{ "192.0.2.7" });
    vln_resolve_name_done(ctx);

    char host[] = "example.test";
    // Cleared so that nothing of the finished request, such as its quick flag, carries over into
    // the next start.
    temp = {};
    temp.name.data = (u_char *) host;
    temp.name.len = sizeof(host) - 1;
    EXPECT_EQ(vln_resolve_start(r, &temp), VLN_NO_RESOLVER);
}


TEST_F(Resolver, AAndAaaaQueriesDifferOnlyInIdentifierAndType)
{
    vln_resolver_t *r = make();
    Req req;

    /* 20 characters: 38-byte messages */
    ASSERT_EQ(env_.resolve(r, req, "abcdefgh.example.com"), VLN_OK);
    EXPECT_EQ(req.ctx->state, VLN_AGAIN);

    auto q = env_.queries(ns_, 2);
    ASSERT_EQ(q.size(), 2u);

    // 12 header bytes, 22 for the name and 4 for type and class. Each dot's place is taken by a
    // length byte, so the encoded name is two bytes longer than its text: the first length and the
    // closing zero.
    EXPECT_EQ(q[0].raw.size(), 38u);
    EXPECT_EQ(q[1].raw.size(), 38u);
    EXPECT_EQ(q[0].type, (unsigned) VLN_RESOLVE_A);
    EXPECT_EQ(q[1].type, (unsigned) VLN_RESOLVE_AAAA);
    EXPECT_EQ(q[0].name, "abcdefgh.example.com");

    Bytes a = q[0].raw, b = q[1].raw;
    // Leaves out the identifier in front and the type and class at the end; the type is checked
    // above and the class below.
    EXPECT_EQ(Bytes(a.begin() + 2, a.end() - 4),
              Bytes(b.begin() + 2, b.end() - 4));
    /* recursion desired, one question, nothing else */
    EXPECT_EQ(Bytes(a.begin() + 2, a.begin() + 12),
              (Bytes{ 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0 }));
    EXPECT_EQ(Bytes(a.end() - 2, a.end()), (Bytes{ 0, 1 }));

    vln_resolve_name_done(req.ctx);
}


TEST_F(Resolver, PtrQueriesForIpv4AndIpv6)
{
    vln_resolver_t *r = make();
    Req r4, r6;

    ASSERT_EQ(env_.resolve_addr(r, r4, "192.0.2.1"), VLN_OK);
    auto q = env_.queries(ns_);
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].name, "1.2.0.192.in-addr.arpa");
    EXPECT_EQ(q[0].type, (unsigned) VLN_RESOLVE_PTR);

    // The mixed case in the answer shows that names are lowered before they are handed over.
    answer(q[0], { ptr_rr("Host.Example.test") });
    wait(r4);
    EXPECT_EQ(r4.state, VLN_OK);
    EXPECT_EQ(r4.name, "host.example.test");
    vln_resolve_addr_done(r4.ctx);

    ASSERT_EQ(env_.resolve_addr(r, r6, "::1"), VLN_OK);
    q = env_.queries(ns_);
    ASSERT_EQ(q.size(), 1u);
    // An IPv6 address is written as 32 hexadecimal digits, last one first: the 1, one zero here
    // and 30 more from the loop.
    std::string want = "1.0";
    for (int i = 0; i < 30; i++) {
        want += ".0";
    }
    EXPECT_EQ(q[0].name, want + ".ip6.arpa");

    answer(q[0], { ptr_rr("localhost") });
    wait(r6);
    EXPECT_EQ(r6.name, "localhost");
    vln_resolve_addr_done(r6.ctx);

    /* cached: answered at once */
    Req again;
    ASSERT_EQ(env_.resolve_addr(r, again, "192.0.2.1"), VLN_OK);
    EXPECT_EQ(again.calls, 1);
    EXPECT_FALSE(again.async);
    EXPECT_EQ(again.name, "host.example.test");
    vln_resolve_addr_done(again.ctx);
    // The hit must not have caused another query behind the scenes.
    EXPECT_TRUE(ns_.take().empty());
}


TEST_F(Resolver, AddressesOfBothFamiliesIpv4FirstWithTheSmallestTtl)
{
    vln_resolver_t *r = make();
    Req req;

    ASSERT_EQ(env_.resolve(r, req, "two.test"), VLN_OK);
    auto q = env_.queries(ns_, 2);
    ASSERT_EQ(q.size(), 2u);

    answer(q[0], { a_rr("192.0.2.1", 600), a_rr("192.0.2.2", 100) });
    // The condition is never met, so the loop runs for its full time and the A answer has surely
    // been read when the next line finds the request still waiting.
    env_.run_until([] { return false; });
    EXPECT_EQ(req.calls, 0);

    answer(q[1], { aaaa_rr("2001:db8::1", 200) });
    wait(req);

    ASSERT_EQ(req.state, VLN_OK);
    EXPECT_TRUE(req.async);
    EXPECT_EQ(req.addrs, (std::vector<std::string>{ "192.0.2.1", "192.0.2.2",
                                                    "2001:db8::1" }));
    // One lifetime covers the whole entry: the smallest of 600, 100 and 200.
    EXPECT_EQ(req.valid, env_.now() + 100);
    vln_resolve_name_done(req.ctx);
}


TEST_F(Resolver, CacheHitsShareOneEntryAndRotate)
{
    vln_resolver_t *r = make({ "ipv6=off" });
    Req first;

    // Capitals and a closing dot are both dropped before the name is asked, so all spellings lead
    // to one entry.
    ASSERT_EQ(env_.resolve(r, first, "Rot.Test."), VLN_OK);
    auto q = env_.queries(ns_);
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].name, "rot.test");

    answer(q[0], { a_rr("192.0.2.1"), a_rr("192.0.2.2"), a_rr("192.0.2.3") });
    wait(first);
    /* a fresh answer is not rotated */
    EXPECT_EQ(first.addrs, (std::vector<std::string>{ "192.0.2.1",
                                                      "192.0.2.2",
                                                      "192.0.2.3" }));
    vln_resolve_name_done(first.ctx);

    std::set<std::vector<std::string>> orders;

    for (unsigned seed = 1; seed <= 20; seed++) {
        Req hit;
        // Fixes the sequence of rand(), so that orders drawn from it are the same in every run of
        // the test.
        srand(seed);
        // Odd seeds use capitals and even ones a closing dot, and both have to find the entry made
        // above.
        ASSERT_EQ(env_.resolve(r, hit, seed % 2 ? "ROT.test" : "rot.test."),
                  VLN_OK);
        ASSERT_EQ(hit.calls, 1);
        EXPECT_FALSE(hit.async);
        // The first answer was already in ascending order, so sorting the hit and comparing shows
        // that rotation neither loses nor repeats an address.
        std::vector<std::string> sorted = hit.addrs;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted, first.addrs);
        orders.insert(hit.addrs);
        vln_resolve_name_done(hit.ctx);
    }

    // Only some variation is required, as which orders come up depends on the random numbers.
    EXPECT_GT(orders.size(), 1u);
    EXPECT_TRUE(ns_.take().empty());
}


TEST_F(Resolver, CachedNamesOfOneFamilyRotateWithoutDividingByZero)
{
    // Each row leaves one family with two addresses and the other with none. Two are needed, since
    // a single address offers nothing to rotate.
    struct {
        const char  *switch_word;
        RR           rr1, rr2;
        unsigned     qtype;
    } cases[] = {
        { "ipv6=off", a_rr("192.0.2.1"), a_rr("192.0.2.2"), VLN_RESOLVE_A },
        { "ipv4=off", aaaa_rr("2001:db8::1"), aaaa_rr("2001:db8::2"),
          VLN_RESOLVE_AAAA },
    };

    for (auto &c : cases) {
        vln_resolver_t *r = make({ c.switch_word });
        Req first, hit;

        ASSERT_EQ(env_.resolve(r, first, "one.test"), VLN_OK);
        auto q = env_.queries(ns_);
        ASSERT_EQ(q.size(), 1u);
        EXPECT_EQ(q[0].type, c.qtype);
        answer(q[0], { c.rr1, c.rr2 });
        wait(first);
        ASSERT_EQ(first.addrs.size(), 2u);
        vln_resolve_name_done(first.ctx);

        // The second request is the one that matters, because a fresh answer is handed over
        // unrotated.
        ASSERT_EQ(env_.resolve(r, hit, "one.test"), VLN_OK);
        EXPECT_EQ(hit.calls, 1);
        EXPECT_EQ(hit.addrs.size(), 2u);
        vln_resolve_name_done(hit.ctx);
    }
}


TEST_F(Resolver, OneAddressIsHandedInsideTheRequest)
{
    vln_resolver_t *r = make({ "ipv6=off" });
    Req first, hit;

    ASSERT_EQ(env_.resolve(r, first, "single.test"), VLN_OK);
    auto q = env_.queries(ns_);
    ASSERT_EQ(q.size(), 1u);
    answer(q[0], { a_rr("192.0.2.9") });
    wait(first);
    // A single address is held in the request itself rather than in a list; the cache hit below
    // has to take the same way.
    EXPECT_TRUE(first.inline_addr);
    vln_resolve_name_done(first.ctx);

    ASSERT_EQ(env_.resolve(r, hit, "single.test"), VLN_OK);
    EXPECT_TRUE(hit.inline_addr);
    EXPECT_EQ(hit.addrs, std::vector<std::string>{ "192.0.2.9" });
    vln_resolve_name_done(hit.ctx);
}


TEST_F(Resolver, RequestsJoinAPendingQueryLaterFirst)
{
    vln_resolver_t *r = make({ "ipv6=off" });
    std::vector<int> order;
    Req one, two;
    // Both requests write to one list, so it records the order in which their handlers run.
    one.order = two.order = &order;
    one.id = 1;
    two.id = 2;

    ASSERT_EQ(env_.resolve(r, one, "join.test"), VLN_OK);
    ASSERT_EQ(env_.resolve(r, two, "join.test"), VLN_OK);
    auto q = env_.queries(ns_);
    ASSERT_EQ(q.size(), 1u);
    // Gives a second query time to arrive, so that its absence means something.
    env_.run_until([] { return false; });
    EXPECT_TRUE(ns_.take().empty());

    answer(q[0], { a_rr("192.0.2.5") });
    // Waiting for the first request is enough: it is told last, so the second has been told by
    // then.
    wait(one);
    EXPECT_EQ(order, (std::vector<int>{ 2, 1 }));
    EXPECT_EQ(two.addrs, std::vector<std::string>{ "192.0.2.5" });

    vln_resolve_name_done(one.ctx);
    vln_resolve_name_done(two.ctx);
}


TEST_F(Resolver, ErrorsAreNotCached)
{
    vln_resolver_t *r = make({ "ipv6=off" });
    Req first, second;

    ASSERT_EQ(env_.resolve(r, first, "nx.test"), VLN_OK);
    auto q = env_.queries(ns_);
    ASSERT_EQ(q.size(), 1u);
    answer(q[0], {}, 0x8183);
    wait(first);
    EXPECT_EQ(first.state, VLN_RESOLVE_NXDOMAIN);
    // Even a failure carries a time until which the requester may use it, ten seconds ahead,
    // although the resolver itself keeps no entry.
    EXPECT_EQ(first.valid, env_.now() + 10);
    EXPECT_STREQ(vln_resolver_strerror(first.state), "Host not found");
    vln_resolve_name_done(first.ctx);

    ASSERT_EQ(env_.resolve(r, second, "nx.test"), VLN_OK);
    // No call yet means that the earlier failure was not reused; the new query below confirms it.
    EXPECT_EQ(second.calls, 0);
    q = env_.queries(ns_);
    ASSERT_EQ(q.size(), 1u);
    // 0x8182 is response code 2, a server failure. It differs from the first answer, so the state
    // also shows which answer was used.
    answer(q[0], {}, 0x8182);
    wait(second);
    EXPECT_EQ(second.state, VLN_RESOLVE_SERVFAIL);
    vln_resolve_name_done(second.ctx);
}


TEST_F(Resolver, TtlsOrValidDecideHowLongAnAnswerIsUsed)
{
    // A TTL with the top bit set counts as 0, and a configured valid time replaces the TTL, so 7
    // becomes 30 in the last row.
    struct {
        std::vector<std::string>  extra;
        uint32_t                  ttl;
        vln_time_sec_t            lasts;
    } cases[] = {
        { { "ipv6=off" }, 7, 7 },
        { { "ipv6=off" }, 0x80000001u, 0 },
        { { "ipv6=off", "valid=30s" }, 7, 30 },
    };

    for (auto &c : cases) {
        vln_resolver_t *r = make(c.extra);
        Req req;

        ASSERT_EQ(env_.resolve(r, req, "ttl.test"), VLN_OK);
        auto q = env_.queries(ns_);
        ASSERT_EQ(q.size(), 1u);
        answer(q[0], { a_rr("192.0.2.1", c.ttl) });
        wait(req);
        EXPECT_EQ(req.valid, env_.now() + c.lasts) << c.ttl;
        vln_resolve_name_done(req.ctx);

        /* used while valid, asked again afterwards */
        env_.advance(c.lasts);
        Req hit;
        ASSERT_EQ(env_.resolve(r, hit, "ttl.test"), VLN_OK);
        EXPECT_EQ(hit.calls, 1);
        vln_resolve_name_done(hit.ctx);

        env_.advance(1);
        Req stale;
        ASSERT_EQ(env_.resolve(r, stale, "ttl.test"), VLN_OK);
        EXPECT_EQ(stale.calls, 0);
        // The query proves that the entry was looked up anew and not merely withheld from the
        // request.
        EXPECT_EQ(env_.queries(ns_).size(), 1u);
        vln_resolve_name_done(stale.ctx);
    }
}


TEST_F(Resolver, ATimeoutTellsTheRequestWhileTheQueryGoesOn)
{
    vln_resolver_t *r = make({ "ipv6=off" });
    Req late, joined;

    // Timeouts are given in milliseconds and the clock is advanced in seconds, so the single
    // second below ends the first request and leaves the other two seconds.
    ASSERT_EQ(env_.resolve(r, late, "slow.test", "", 1000), VLN_OK);
    ASSERT_EQ(env_.resolve(r, joined, "slow.test", "", 3000), VLN_OK);
    auto q = env_.queries(ns_);
    ASSERT_EQ(q.size(), 1u);

    env_.advance(1);
    ASSERT_EQ(late.calls, 1);
    EXPECT_EQ(late.state, VLN_RESOLVE_TIMEDOUT);
    EXPECT_EQ(late.state, 10060);
    EXPECT_STREQ(vln_resolver_strerror(late.state), "Operation timed out");
    EXPECT_EQ(joined.calls, 0);
    // Finishing the timed-out request must not take the query with it, because the joined request
    // still depends on it.
    vln_resolve_name_done(late.ctx);
    EXPECT_TRUE(ns_.take().empty());

    // The answer is for the original query, whose identifier has to be still known after the
    // timeout.
    answer(q[0], { a_rr("192.0.2.4") });
    wait(joined);
    EXPECT_EQ(joined.state, VLN_OK);
    vln_resolve_name_done(joined.ctx);
}


TEST_F(Resolver, CnameChainsAreFollowedFiftySteps)
{
    struct {
        int        cnames;
        vln_int_t  state;
    } cases[] = { { 50, VLN_OK }, { 51, VLN_RESOLVE_NXDOMAIN } };

    for (auto &c : cases) {
        vln_resolver_t *r = make({ "ipv6=off" });
        Req req;
        // The prefix keeps the names of the two rounds apart, for example "c50-3.test" and
        // "c51-3.test".
        std::string base = "c" + std::to_string(c.cnames) + "-";
        int asked = 0;

        ASSERT_EQ(env_.resolve(r, req, base + "0.test"), VLN_OK);

        for (int i = 0; i <= c.cnames; i++) {
            auto q = env_.queries(ns_);
            // The resolver has stopped following the chain. This is how the round with 51 CNAMEs
            // ends, and the count below tells whether it stopped at the right step.
            if (q.empty()) {
                break;
            }

            ASSERT_EQ(q.size(), 1u) << i;
            EXPECT_EQ(q[0].name, base + std::to_string(i) + ".test");
            asked++;

            // Only the round with 50 CNAMEs gets this far and receives an address for its last
            // name.
            if (i == c.cnames) {
                answer(q[0], { a_rr("192.0.2.8") });
            } else {
                answer(q[0], { cname_rr(base + std::to_string(i + 1)
                                        + ".test") });
            }
        }

        wait(req);
        EXPECT_EQ(req.state, c.state) << c.cnames;
        // The same for both rounds. With 50 CNAMEs the names 0 to 50 are asked. With 51 the answer
        // for name 50 is one more CNAME, which is no longer followed, so name 51 is never asked.
        EXPECT_EQ(asked, 51) << c.cnames;
        vln_resolve_name_done(req.ctx);
    }
}


TEST_F(Resolver, NamesThatCannotBeEncodedEndAtOnce)
{
    vln_resolver_t *r = make();

    // A label may have 63 bytes and an encoded name 255. The first two break the label limit. The
    // third has valid labels, but its 255 characters need 257 bytes. The others contain an empty
    // label or no name at all.
    const std::string cases[] = {
        std::string(64, 'a') + ".test",
        std::string(300, 'a'),
        std::string(63, 'a') + "." + std::string(63, 'b') + "."
            + std::string(63, 'c') + "." + std::string(63, 'd'),
        "a..test",
        ".test",
        "",
    };

    for (const std::string &name : cases) {
        Req req;
        // The call itself succeeds; the failure reaches the request through its handler, before
        // the call returns.
        ASSERT_EQ(env_.resolve(r, req, name), VLN_OK);
        EXPECT_EQ(req.calls, 1) << name;
        EXPECT_EQ(req.state, VLN_RESOLVE_NXDOMAIN) << name;
        vln_resolve_name_done(req.ctx);
    }

    EXPECT_TRUE(env_.queries(ns_).empty());

    /* the longest name that fits: 253 characters */
    Req fits;
    // Three labels of 63, one of 61 and three dots make 253 characters, which encode to exactly
    // 255 bytes. One more character would be too many.
    std::string name = std::string(63, 'a') + "." + std::string(63, 'b')
                       + "." + std::string(63, 'c') + "."
                       + std::string(61, 'd');
    ASSERT_EQ(name.size(), 253u);
    ASSERT_EQ(env_.resolve(r, fits, name), VLN_OK);
    EXPECT_EQ(fits.calls, 0);
    EXPECT_EQ(env_.queries(ns_, 2).size(), 2u);
    vln_resolve_name_done(fits.ctx);
}


TEST_F(Resolver, SrvTargetsByPriorityThenWeight)
{
    vln_resolver_t *r = make({ "ipv6=off" });
    Req req;

    ASSERT_EQ(env_.resolve(r, req, "svc.test", "http"), VLN_OK);
    auto q = env_.queries(ns_);
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].name, "_http._tcp.svc.test");
    EXPECT_EQ(q[0].type, (unsigned) VLN_RESOLVE_SRV);

    // The least preferred target, with the highest priority number, is put first, so the answer's
    // own order cannot pass for the right one.
    answer(q[0], { srv_rr(20, 1, 8020, "low.test"),
                   srv_rr(10, 1, 8011, "w1.test"),
                   srv_rr(10, 3, 8013, "w3.test") });

    std::map<std::string, std::string> addr = {
        { "low.test", "192.0.2.20" }, { "w1.test", "192.0.2.11" },
        { "w3.test", "192.0.2.13" } };

    // The SRV answer has to be read first; only then does the resolver ask for the address of each
    // target.
    env_.run_until([] { return false; });
    auto t = env_.queries(ns_, 3);
    ASSERT_EQ(t.size(), 3u);

    // Addresses are looked up by the name in each query, so the order in which the targets are
    // asked does not matter.
    for (const Query &tq : t) {
        answer(tq, { a_rr(addr[tq.name].c_str()) });
    }

    wait(req);
    ASSERT_EQ(req.state, VLN_OK) << env_.log().text();
    ASSERT_EQ(req.addrs.size(), 3u);
    EXPECT_EQ(req.addrs[2], "192.0.2.20:8020 low.test 20 1");
    // Compared as a set, because the two targets of priority 10 may come in either order; their
    // weights only make one order more likely.
    std::set<std::string> top = { req.addrs[0], req.addrs[1] };
    EXPECT_EQ(top, (std::set<std::string>{ "192.0.2.11:8011 w1.test 10 1",
                                           "192.0.2.13:8013 w3.test 10 3" }));
    vln_resolve_name_done(req.ctx);

    /* cached now: the weight-3 target comes first about three times in
     * four */
    int w3 = 0;
    for (unsigned seed = 1; seed <= 400; seed++) {
        Req hit;
        srand(seed);
        ASSERT_EQ(env_.resolve(r, hit, "svc.test", "http"), VLN_OK);
        ASSERT_EQ(hit.calls, 1);
        ASSERT_EQ(hit.addrs.size(), 3u);
        // Adds 1 when the first address belongs to the weight-3 target.
        w3 += hit.addrs[0].find("w3.test") != std::string::npos;
        vln_resolve_name_done(hit.ctx);
    }

    // Weights 3 and 1 give an expected 300 of 400. The margin of 60 on each side leaves room for
    // chance, yet excludes an even split, which would give about 200.
    EXPECT_GT(w3, 240);
    EXPECT_LT(w3, 360);

    /* a service with a dot is joined as it is */
    Req dotted;
    ASSERT_EQ(env_.resolve(r, dotted, "svc.test", "_x._udp"), VLN_OK);
    q = env_.queries(ns_);
    ASSERT_EQ(q.size(), 1u);
    // Nothing is added around such a service, unlike "http" above, which became "_http._tcp".
    EXPECT_EQ(q[0].name, "_x._udp.svc.test");
    vln_resolve_name_done(dotted.ctx);
}


TEST_F(Resolver, IdentifiersDoNotFollowRand)
{
    vln_resolver_t *r = make({ "ipv6=off" });
    std::vector<unsigned> runs[2];

    for (int run = 0; run < 2; run++) {
        // Both runs start rand() from the same seed, so identifiers taken from it would repeat in
        // the second run.
        srand(1);

        for (int i = 0; i < 4; i++) {
            Req req;
            // Every name is new, as a cached or pending one would not cause a query with an
            // identifier of its own.
            ASSERT_EQ(env_.resolve(r, req, "id" + std::to_string(run) + "-"
                                           + std::to_string(i) + ".test"),
                      VLN_OK);
            auto q = env_.queries(ns_);
            ASSERT_EQ(q.size(), 1u);
            runs[run].push_back(q[0].ident);
            vln_resolve_name_done(req.ctx);
        }
    }

    // Four identifiers of 16 bits are compared together, so that equal runs by mere chance are
    // practically excluded.
    EXPECT_NE(runs[0], runs[1]);
}


TEST_F(Resolver, UnansweredQueriesGoToTheNextServerEveryFiveSeconds)
{
    Server second;
    vln_resolver_t *r = env_.make({ ns_.addr(), second.addr(), "ipv6=off" });
    ASSERT_NE(r, nullptr);
    Req req;

    ASSERT_EQ(env_.resolve(r, req, "resend.test"), VLN_OK);
    auto q = env_.queries(ns_);
    ASSERT_EQ(q.size(), 1u);

    env_.advance(4);
    // One second before the interval is over nothing may have been sent to the other server.
    EXPECT_TRUE(env_.queries(second).empty());

    env_.advance(1);
    auto q2 = env_.queries(second);
    ASSERT_EQ(q2.size(), 1u);
    // The resend is the same message byte for byte, identifier included, which is why an answer to
    // any copy can be matched.
    EXPECT_EQ(q2[0].raw, q[0].raw);

    env_.advance(5);
    // After the last server the turn comes back to the first.
    EXPECT_EQ(env_.queries(ns_).size(), 1u);

    /* the answer may come from any of them */
    answer(q[0], { a_rr("192.0.2.1") });
    wait(req);
    EXPECT_EQ(req.state, VLN_OK);
    vln_resolve_name_done(req.ctx);

    // Another full interval passes to show that the answered query has left the resend schedule.
    env_.advance(5);
    EXPECT_TRUE(env_.queries(second).empty());
    EXPECT_TRUE(env_.queries(ns_).empty());
}


TEST_F(Resolver, AQueryNobodyWaitsForIsDroppedByTheResend)
{
    vln_resolver_t *r = make({ "ipv6=off" });
    Req req;

    ASSERT_EQ(env_.resolve(r, req, "gone.test"), VLN_OK);
    // The query must have gone out before the request is given up, or there would be nothing for
    // the resend to drop.
    ASSERT_EQ(env_.queries(ns_).size(), 1u);
    vln_resolve_name_done(req.ctx);

    // Giving up the request leaves the query in place at first; the resend due after five seconds
    // finds nobody waiting and removes it.
    env_.advance(5);
    EXPECT_TRUE(env_.queries(ns_).empty());
    // A root equal to the sentinel means an empty tree, so the entry itself is gone and not just
    // its resend.
    EXPECT_EQ(r->name_rbtree.root, r->name_rbtree.sentinel);
    EXPECT_EQ(env_.log().count("could not cancel"), 0u);
}

}  // namespace
