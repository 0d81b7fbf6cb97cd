/*
 * The connection cache of upstream groups: its settings per block, the
 * queues (newest first, the oldest making room), the match of a cached
 * connection by address, owner, protocol and TLS checks, and the test a
 * released connection passes before it is kept.
 */
#include "http_conf_util.h"
#include "vln_http_upstream_keepalive.h"

#include <vector>

namespace {

// Exercises the connection cache of upstream groups without opening a socket or making a TLS
// handshake. Groups come from configuration text parsed by http(); kcf() then reaches a group's
// settings and queues. save() takes an item and fills it in as for a released connection, and
// find() asks for a match. An item moves from the free queue to the cache queue when taken and
// goes back when it is found or dropped. Connections are bare records told apart by address, and
// conns_ keeps them alive while the queues point at them.
class UpstreamKeepalive : public httptest::HttpConf {
protected:
    void SetUp() override
    {
        httptest::HttpConf::SetUp();
        // The cached clock is global and set up only once; the reuse test measures connection ages
        // from vln_current_msec.
        if (vln_cached_time == NULL) {
            vln_time_init();
        }
    }

    vln_http_upstream_srv_conf_t *group(vln_uint_t i)
    {
        // Groups are indexed in the order they were added: the upstream blocks as written, then
        // the implicit group of a literal target.
        vln_http_upstream_main_conf_t *umcf =
            (vln_http_upstream_main_conf_t *)
                main_ctx()->main_conf[vln_http_upstream_module.ctx_index];
        // i must be a valid index, since this check reports a bad one but does not stop the read
        // below.
        EXPECT_LT(i, umcf->upstreams.nelts);
        return ((vln_http_upstream_srv_conf_t **) umcf->upstreams.elts)[i];
    }

    vln_http_upstream_keepalive_srv_conf_t *kcf(vln_uint_t i)
    {
        vln_http_upstream_srv_conf_t *g = group(i);

        // The implicit group has no per-module settings, so there is nothing to index; callers
        // read NULL as "no cache".
        if (g->srv_conf == NULL) {
            return NULL;
        }

        return (vln_http_upstream_keepalive_srv_conf_t *)
                   g->srv_conf[vln_http_upstream_keepalive_module.ctx_index];
    }

    static size_t count(vln_queue_t *q)
    {
        size_t n = 0;

        // The queue is a ring whose sentinel is q itself, so the walk ends on coming back to it
        // and an empty queue gives 0.
        for (vln_queue_t *l = vln_queue_head(q); l != vln_queue_sentinel(q);
             l = vln_queue_next(l))
        {
            n++;
        }

        return n;
    }

    /* A connection record saved in the cache of k for owner, to the
     * IPv4 loopback port. */
    struct Cached {
        vln_connection_t  c{};
        vln_event_t       rev{}, wev{};
        sockaddr_in       sin{};
    };

    Cached *save(vln_http_upstream_keepalive_srv_conf_t *k, void *owner,
                 int port, vln_connection_t **evicted,
                 vln_http_upstream_keepalive_tls_t *tls = nullptr)
    {
        // Each record is allocated on its own, so growth of the vector moves only the owning
        // pointers and the addresses stored in the queues stay valid.
        conns_.emplace_back(new Cached);
        Cached *x = conns_.back().get();

        x->c.read = &x->rev;
        x->c.write = &x->wev;
        x->sin.sin_family = AF_INET;
        x->sin.sin_port = htons(port);
        x->sin.sin_addr.s_addr = htonl(0x7f000001);

        // With no free item left, this reuses the oldest cached one and reports its connection
        // through evicted, which is null otherwise.
        vln_http_upstream_keepalive_cache_t *item =
            vln_http_upstream_keepalive_take(k, evicted);
        item->connection = &x->c;
        item->owner = owner;
        // Only the address of tag_ matters; it stands for the protocol module that made the
        // connection.
        item->tag = (vln_buf_tag_t) &tag_;
        item->socklen = sizeof(sockaddr_in);
        memcpy(&item->sockaddr, &x->sin, sizeof(sockaddr_in));
        if (tls) {
            item->tls = *tls;
        } else {
            // The item may have served before, so its TLS data is cleared explicitly; otherwise a
            // plain connection could carry the context and name of an earlier one.
            item->tls = {};
        }

        return x;
    }

    vln_connection_t *find(vln_http_upstream_keepalive_srv_conf_t *k,
                           void *owner, int port,
                           vln_http_upstream_keepalive_tls_t *tls = nullptr,
                           void *tag = nullptr)
    {
        vln_http_upstream_keepalive_tls_t  none = {};
        // Zeroed and filled just as in save(), so the two addresses are equal in the padding as
        // well.
        sockaddr_in                        sin = {};

        sin.sin_family = AF_INET;
        sin.sin_port = htons(port);
        sin.sin_addr.s_addr = htonl(0x7f000001);

        return vln_http_upstream_keepalive_find(
            k, owner, (vln_buf_tag_t) (tag ? tag : &tag_), tls ? tls : &none,
            (struct sockaddr *) &sin, sizeof(sin));
    }

    int tag_ = 0;
    // The values are not used; the two addresses serve as different owners.
    int owner_a_ = 0, owner_b_ = 0;
    std::vector<std::unique_ptr<Cached>> conns_;
};


TEST_F(UpstreamKeepalive, SettingsPerBlock)
{
    ASSERT_EQ(http("upstream dflt { server 127.0.0.1:1; }\n"
                   "upstream set { server 127.0.0.1:1; keepalive 3;\n"
                   "  keepalive_requests 7; keepalive_time 2s;\n"
                   "  keepalive_timeout 5s; }\n"
                   "upstream off { server 127.0.0.1:1; keepalive 0;\n"
                   "  keepalive_timeout 5s; }\n"
                   "server { location / { test_upstream 127.0.0.1:2; } }"),
              "");
    ASSERT_TRUE(ok());

    // Groups 0, 1 and 2 are dflt, set and off.
    vln_http_upstream_keepalive_srv_conf_t *d = kcf(0), *s = kcf(1),
                                           *o = kcf(2);

    // A group without a keepalive directive still gets a cache, of 32 connections.
    EXPECT_EQ(d->max_cached, 32u);
    // Local mode belongs to that default: an explicit "keepalive 3" below gives 0.
    EXPECT_EQ(d->local, 1u);
    EXPECT_EQ(d->requests, 1000u);
    // Times are in milliseconds, so this is one hour and the timeout below is 60 seconds.
    EXPECT_EQ(d->time, 3600000u);
    EXPECT_EQ(d->timeout, 60000u);
    // Every item exists from the start and waits in the free queue, so its length equals the
    // limit.
    EXPECT_EQ(count(&d->free), 32u);
    EXPECT_TRUE(vln_queue_empty(&d->cache));

    EXPECT_EQ(s->max_cached, 3u);
    EXPECT_EQ(s->local, 0u);
    EXPECT_EQ(s->requests, 7u);
    EXPECT_EQ(s->time, 2000u);
    EXPECT_EQ(s->timeout, 5000u);
    EXPECT_EQ(count(&s->free), 3u);

    /* off: the group's balancer is left alone */
    EXPECT_EQ(o->max_cached, 0u);
    EXPECT_NE(group(2)->peer.init, group(0)->peer.init);

    /* the implicit group of a literal target has no cache */
    EXPECT_EQ(kcf(3), nullptr);
}

TEST_F(UpstreamKeepalive, DirectiveErrors)
{
    // Each text goes into an otherwise valid upstream block, so the directive under test is the
    // only reason to fail.
    static const struct { const char *text, *message; } cases[] = {
        { "keepalive 2; keepalive 3;",
          "\"keepalive\" directive is duplicate" },
        { "keepalive -1;", "invalid value \"-1\" in \"keepalive\" directive" },
        { "keepalive x;", "invalid value \"x\" in \"keepalive\" directive" },
        { "keepalive 2 global;", "invalid parameter \"global\"" },
        { "keepalive_timeout forever;", "\"keepalive_timeout\" directive "
                                        "invalid value" },
    };

    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        reset();
        std::string got = http(std::string("upstream u { server 127.0.0.1; ")
                               + c.text + " }");
        EXPECT_FALSE(ok());
        EXPECT_NE(got.find(c.message), std::string::npos) << got;
    }
}

TEST_F(UpstreamKeepalive, QueuesKeepTheNewestAndEvictTheOldest)
{
    // Two is the smallest limit that shows both the eviction and the order of reuse.
    ASSERT_EQ(http("upstream u { server 127.0.0.1:1; keepalive 2; }"), "");
    ASSERT_TRUE(ok());
    vln_http_upstream_keepalive_srv_conf_t *k = kcf(0);
    vln_connection_t *evicted;

    // All three saves use the same owner and port, so nothing but their order can decide which one
    // is evicted or found.
    Cached *one = save(k, &owner_a_, 10, &evicted);
    EXPECT_EQ(evicted, nullptr);
    Cached *two = save(k, &owner_a_, 10, &evicted);
    EXPECT_EQ(evicted, nullptr);
    EXPECT_TRUE(vln_queue_empty(&k->free));

    /* a third one makes room by taking the least recently saved */
    Cached *three = save(k, &owner_a_, 10, &evicted);
    EXPECT_EQ(evicted, &one->c);
    EXPECT_EQ(count(&k->cache), 2u);

    /* the most recently saved is handed out first; its item is free */
    EXPECT_EQ(find(k, &owner_b_, 10), &three->c);
    EXPECT_EQ(count(&k->free), 1u);
    // An explicit keepalive turns local mode off, so owner_b_ gets connections that owner_a_
    // saved.
    EXPECT_EQ(find(k, &owner_b_, 10), &two->c);
    // Both items were handed out and the evicted connection is gone, so a third request finds
    // nothing.
    EXPECT_EQ(find(k, &owner_b_, 10), nullptr);
    EXPECT_EQ(count(&k->free), 2u);

    /* dropping an item (the close handler) frees it */
    Cached *four = save(k, &owner_a_, 11, &evicted);
    (void) four;
    // drop takes the item, not the connection. The only cached item is at the head, and
    // vln_queue_data gets from the embedded queue link back to the structure around it.
    vln_http_upstream_keepalive_drop(vln_queue_data(
        vln_queue_head(&k->cache), vln_http_upstream_keepalive_cache_t,
        queue));
    EXPECT_TRUE(vln_queue_empty(&k->cache));
    EXPECT_EQ(find(k, &owner_a_, 11), nullptr);
}

TEST_F(UpstreamKeepalive, MatchByAddressOwnerProtocolAndTls)
{
    ASSERT_EQ(http("upstream loc { server 127.0.0.1:1; }\n"
                   "upstream any { server 127.0.0.1:1; keepalive 8; }"), "");
    ASSERT_TRUE(ok());
    vln_connection_t *evicted;

    /* local mode: only the settings that released it */
    Cached *a = save(kcf(0), &owner_a_, 10, &evicted);
    // Group 0 has no keepalive directive and so is local. The two misses must leave the item
    // cached, or the matching request after them would fail.
    EXPECT_EQ(find(kcf(0), &owner_b_, 10), nullptr);
    EXPECT_EQ(find(kcf(0), &owner_a_, 11), nullptr);
    EXPECT_EQ(find(kcf(0), &owner_a_, 10), &a->c);

    /* any settings otherwise, but never another protocol module's */
    Cached *b = save(kcf(1), &owner_a_, 10, &evicted);
    int other_tag;
    // other_tag needs no value, as only its address differs from that of tag_.
    EXPECT_EQ(find(kcf(1), &owner_b_, 10, nullptr, &other_tag), nullptr);
    EXPECT_EQ(find(kcf(1), &owner_b_, 10), &b->c);

    /* TLS: the context, the checks and the name must do */
    vln_ssl_t ctx_one, ctx_two;
    // The contexts declared above are never used for TLS; their addresses alone tell one from the
    // other.
    vln_http_upstream_keepalive_tls_t plain = {}, made = {};
    made.ssl = &ctx_one;
    // The name goes with its length and no NUL. "a.tests" begins with the same 6 bytes but has
    // length 7, so comparing the bytes alone would not be enough.
    made.name_len = 6;
    memcpy(made.name, "a.test", 6);

    // What the new request asks for, against a connection made with ctx_one, no checks and the
    // name "a.test". From the third row on, just one property differs.
    struct { const char *what; vln_ssl_t *ssl; int verified, sni;
             const char *name; bool reuse; } cases[] = {
        { "the same", &ctx_one, 0, 0, "a.test", true },
        { "plain TCP", nullptr, 0, 0, "", false },
        { "another context", &ctx_two, 0, 0, "a.test", false },
        { "a check it did not make", &ctx_one, 1, 0, "a.test", false },
        { "a name it did not send", &ctx_one, 0, 1, "a.test", false },
        { "another name", &ctx_one, 0, 0, "b.test", false },
        { "a longer name", &ctx_one, 0, 0, "a.tests", false },
    };

    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A match removes the item, so each case saves its own. The last find of the loop asks for
        // exactly what was saved and takes out whatever a mismatch left behind, so the next case
        // starts without it; its result is discarded because the matching case has nothing left to
        // take.
        Cached *x = save(kcf(1), &owner_a_, 20, &evicted, &made);
        vln_http_upstream_keepalive_tls_t want = {};
        want.ssl = c.ssl;
        want.verified = c.verified;
        want.server_name = c.sni;
        want.name_len = strlen(c.name);
        memcpy(want.name, c.name, want.name_len);

        EXPECT_EQ(find(kcf(1), &owner_a_, 20, &want),
                  c.reuse ? &x->c : nullptr);
        /* a plain connection is never handed to a TLS request either */
        EXPECT_EQ(find(kcf(1), &owner_a_, 20, &plain), nullptr);
        (void) find(kcf(1), &owner_a_, 20, &made);
    }

    /* a checked connection may serve a request that does not check */
    made.verified = 1;
    made.server_name = 1;
    Cached *v = save(kcf(1), &owner_a_, 21, &evicted, &made);
    // Same context and name, with both checks no longer required. The rule works one way: a
    // connection may have passed more checks than a request wants, but not fewer.
    vln_http_upstream_keepalive_tls_t lax = made;
    lax.verified = 0;
    lax.server_name = 0;
    EXPECT_EQ(find(kcf(1), &owner_a_, 21, &lax), &v->c);
}

TEST_F(UpstreamKeepalive, OnlyAHealthyReusableConnectionIsKept)
{
    ASSERT_EQ(http("upstream u { server 127.0.0.1:1; keepalive_requests 3;"
                   " keepalive_time 10s; }"), "");
    ASSERT_TRUE(ok());
    vln_http_upstream_keepalive_srv_conf_t *k = kcf(0);

    // EOF is a macro of the standard library, hence the trailing underscore.
    enum { EOF_, ERR, TIMEDOUT, WERR, WTIMEDOUT, REQS, AGE, NOKEEP, NOBODY,
           NONE };
    // A row adds at most one fault to an otherwise healthy connection, so a refusal has a single
    // cause. state tells how the attempt ended: VLN_PEER_NEXT alone does not prevent keeping,
    // VLN_PEER_FAILED does.
    struct { const char *what; int fault; vln_uint_t state; bool kept; }
    cases[] = {
        { "a clean response", NONE, 0, true },
        { "a 404 passed to the next server", NONE, VLN_PEER_NEXT, true },
        { "a failed attempt", NONE, VLN_PEER_FAILED, false },
        { "the end of the stream", EOF_, 0, false },
        { "a read error", ERR, 0, false },
        { "a read timeout", TIMEDOUT, 0, false },
        { "a write error", WERR, 0, false },
        { "a write timeout", WTIMEDOUT, 0, false },
        { "keepalive_requests reached", REQS, 0, false },
        { "older than keepalive_time", AGE, 0, false },
        { "a response not judged reusable", NOKEEP, 0, false },
        { "a request body not sent", NOBODY, 0, false },
    };

    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        vln_connection_t       conn = {};
        vln_event_t            rev = {}, wev = {};
        vln_http_upstream_t    u = {};

        conn.read = &rev;
        conn.write = &wev;
        // The limit is 3: a connection that has served 3 requests is refused, one with 2 is kept.
        conn.requests = c.fault == REQS ? 3 : 2;
        // keepalive_time 10s is 10000 ms. An age of exactly 10000 still passes and 10001 does not.
        conn.start_time = vln_current_msec - (c.fault == AGE ? 10001 : 10000);
        rev.eof = c.fault == EOF_;
        rev.error = c.fault == ERR;
        rev.timedout = c.fault == TIMEDOUT;
        wev.error = c.fault == WERR;
        wev.timedout = c.fault == WTIMEDOUT;
        // Both flags must be set for a connection to be kept; a zeroed upstream would be refused.
        u.keepalive = c.fault != NOKEEP;
        u.request_body_sent = c.fault != NOBODY;
        u.peer.connection = &conn;

        // The result is turned into a bool so that it compares with kept whatever nonzero value
        // comes back.
        EXPECT_EQ(vln_http_upstream_keepalive_reusable(k, &u, &u.peer,
                                                       c.state) != 0,
                  c.kept);
    }

    // peer.connection stays null here while both flags are set, so the missing connection alone
    // must give 0.
    vln_http_upstream_t u = {};
    u.keepalive = 1;
    u.request_body_sent = 1;
    EXPECT_EQ(vln_http_upstream_keepalive_reusable(k, &u, &u.peer, 0), 0u);
}

} // namespace
