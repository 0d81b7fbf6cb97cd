/*
 * The leaky buckets of limit_req on a clock the test sets: the worked
 * arithmetic, burst and delay, clock steps, saturation, holds, expiry
 * and the tree under equal hashes.
 */
#include "vln_http.h"
#include "velno.h"

#include "vln_http_limit_req_module.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

class LimitReq : public ::testing::Test {
protected:
    static constexpr size_t  kZone = 16 * 4096;

    void SetUp() override
    {
        saved_pagesize_ = vln_pagesize;
        saved_shift_ = vln_pagesize_shift;
        vln_pagesize = 4096;
        vln_pagesize_shift = 12;
        vln_slab_sizes_init();

        log_ = {};
        log_.log_level = VLN_LOG_EMERG;

        /* the zone mutex logs through the running cycle */
        saved_cycle_ = vln_cycle;
        cycle_ = {};
        cycle_.log = &log_;
        vln_cycle = &cycle_;

        zone_ = (u_char *) aligned_alloc(4096, kZone);
        ASSERT_NE(zone_, nullptr);
        memset(zone_, 0, kZone);

        vln_slab_pool_t *pool = (vln_slab_pool_t *) zone_;
        pool->end = zone_ + kZone;
        pool->min_shift = 3;
        pool->addr = zone_;
        vln_shmtx_create(&pool->mutex, &pool->lock, nullptr);
        vln_slab_init(pool);
        pool->log_nomem = 0;
        pool->log_ctx = (u_char *) "";

        ctx_ = {};
        ctx_.shpool = pool;
        ctx_.rate = 1000;
        ctx_.sh = vln_http_limit_req_init_shctx(pool);
        ASSERT_NE(ctx_.sh, nullptr);
    }

    void TearDown() override
    {
        free(zone_);
        vln_cycle = saved_cycle_;
        vln_pagesize = saved_pagesize_;
        vln_pagesize_shift = saved_shift_;
        vln_slab_sizes_init();
    }

    /* One lookup of key at now; the result, the excess in *excess. */
    vln_int_t lookup(const std::string &key, vln_int_t burst, vln_msec_t now,
                     vln_int_t *excess, vln_uint_t account = 1,
                     uint32_t hash = 0)
    {
        vln_str_t  k;

        k.len = key.size();
        k.data = (u_char *) key.data();

        if (hash == 0) {
            hash = vln_crc32_short(k.data, k.len);
        }

        return vln_http_limit_req_lookup(&ctx_, burst, &k, hash, excess,
                                         account, now, &log_);
    }

    size_t nodes()
    {
        size_t        n = 0;
        vln_queue_t  *q;

        for (q = vln_queue_head(&ctx_.sh->queue);
             q != vln_queue_sentinel(&ctx_.sh->queue);
             q = vln_queue_next(q))
        {
            n++;
        }

        return n;
    }

    vln_uint_t                 saved_pagesize_ = 0;
    vln_uint_t                 saved_shift_ = 0;
    vln_log_t                  log_;
    vln_cycle_t                cycle_;
    vln_cycle_t               *saved_cycle_ = nullptr;
    u_char                    *zone_ = nullptr;
    vln_http_limit_req_ctx_t   ctx_;
};

/* A time after a long idle period, far from the epoch. */
constexpr vln_msec_t  T0 = 1800000000000ULL;

TEST_F(LimitReq, WorkedExample)
{
    vln_int_t  e;

    /* 1 r/s, burst 5: the first passes at 0, the next 200 ms later at 800
     * and is held 800 ms with delay 0 */
    EXPECT_EQ(lookup("a", 5000, T0, &e), VLN_OK);
    EXPECT_EQ(e, 0);
    EXPECT_EQ(lookup("a", 5000, T0 + 200, &e), VLN_OK);
    EXPECT_EQ(e, 800);
    EXPECT_EQ(vln_http_limit_req_delay_ms(e, 0, 1000), 800u);

    /* seven at one instant after an idle period: 0 .. 5000 pass (the
     * burst itself is not above it), the seventh at 6000 is refused and
     * leaves the bucket as it was */
    for (vln_int_t i = 0; i < 6; i++) {
        EXPECT_EQ(lookup("b", 5000, T0, &e), VLN_OK) << i;
        EXPECT_EQ(e, i * 1000);
    }
    EXPECT_EQ(lookup("b", 5000, T0, &e), VLN_BUSY);
    EXPECT_EQ(e, 6000);
    EXPECT_EQ(lookup("b", 5000, T0, &e), VLN_BUSY);
    EXPECT_EQ(e, 6000);
}

TEST_F(LimitReq, BurstAndDelay)
{
    vln_int_t   e;
    vln_msec_t  want[] = { 0, 0, 0, 0, 1000, 2000 };

    /* burst 5 delay 3: four at once, then 1 s and 2 s of waiting */
    for (int i = 0; i < 6; i++) {
        ASSERT_EQ(lookup("k", 5000, T0, &e), VLN_OK);
        EXPECT_EQ(vln_http_limit_req_delay_ms(e, 3000, 1000), want[i]) << i;
    }

    /* nodelay: no excess a burst allows ever waits */
    EXPECT_EQ(vln_http_limit_req_delay_ms(5000, VLN_HTTP_LIMIT_REQ_MAX * 1000,
                                          1000), 0u);
}

TEST_F(LimitReq, ClockSteps)
{
    struct { vln_msec_t now, last; vln_msec_int_t ms; } cases[] = {
        { 1000, 0, 1000 },
        { 0, 61000, 1 },           /* back more than a minute */
        { 0, 60001, 1 },
        { 0, 60000, 0 },           /* back a minute or less: no drain */
        { 0, 30000, 0 },
        { 5, 5, 0 },
    };

    for (auto &c : cases) {
        EXPECT_EQ(vln_http_limit_req_elapsed(c.now, c.last), c.ms)
            << c.now << " " << c.last;
    }

    vln_int_t  e;

    ASSERT_EQ(lookup("s", 10000, T0, &e), VLN_OK);
    ASSERT_EQ(lookup("s", 10000, T0, &e), VLN_OK);
    EXPECT_EQ(e, 1000);
    /* 30 s back: nothing drains and last stays */
    ASSERT_EQ(lookup("s", 10000, T0 - 30000, &e), VLN_OK);
    EXPECT_EQ(e, 2000);
    /* 61 s back: one millisecond's worth drains (1 of 1000 a second) */
    ASSERT_EQ(lookup("s", 10000, T0 - 61000, &e), VLN_OK);
    EXPECT_EQ(e, 2999);
}

TEST_F(LimitReq, DrainSaturates)
{
    /* 10000 r/s over the whole epoch overflows 64 bits: it saturates and
     * drains everything, the request itself included */
    EXPECT_EQ(vln_http_limit_req_next_excess(5000, 10000000,
                                             (vln_msec_int_t) T0), 0);
    EXPECT_EQ(vln_http_limit_req_next_excess(VLN_HTTP_LIMIT_REQ_MAX,
                                             VLN_HTTP_LIMIT_REQ_MAX,
                                             INT64_MAX), 1000);
    EXPECT_EQ(vln_http_limit_req_next_excess(0, 1000, 0), 1000);
    EXPECT_EQ(vln_http_limit_req_delay_ms(VLN_HTTP_LIMIT_REQ_MAX * 2, 0, 16),
              (vln_msec_t) (VLN_HTTP_LIMIT_REQ_MAX / 16 * 1000));
}

TEST_F(LimitReq, HoldsOfEarlierLimits)
{
    vln_int_t  e;

    ctx_.rate = 10000000;

    /* a limit that is not the last one holds its new node at last 0 */
    ASSERT_EQ(lookup("h", 5000, T0, &e, 0), VLN_AGAIN);
    ASSERT_NE(ctx_.node, nullptr);
    EXPECT_EQ(ctx_.node->count, 1u);
    EXPECT_EQ(ctx_.node->last, 0u);

    /* accounted, the epoch's worth of drain saturates: it ends at 0 */
    EXPECT_EQ(vln_http_limit_req_account_node(&ctx_, T0), 0);
    EXPECT_EQ(ctx_.node, nullptr);

    /* released without accounting: the excess is as it was */
    ASSERT_EQ(lookup("h", 5000, T0, &e, 0), VLN_AGAIN);
    vln_http_limit_req_node_t *lr = ctx_.node;
    vln_http_limit_req_release(&ctx_);
    EXPECT_EQ(lr->count, 0u);
    EXPECT_EQ(lr->excess, 0);
    EXPECT_EQ(lr->last, T0);
}

TEST_F(LimitReq, ExpiryFreesIdleDrainedUnheldNodes)
{
    vln_int_t  e;

    ASSERT_EQ(lookup("old1", 5000, T0, &e), VLN_OK);
    ASSERT_EQ(lookup("old2", 5000, T0, &e, 0), VLN_AGAIN);   /* held */
    ASSERT_EQ(lookup("old3", 5000, T0, &e), VLN_OK);
    EXPECT_EQ(nodes(), 3u);

    /* a minute later a new key frees up to two idle, drained nodes from
     * the tail, stopping at the held one */
    ASSERT_EQ(lookup("new", 5000, T0 + 59999, &e), VLN_OK);
    EXPECT_EQ(nodes(), 4u);
    ASSERT_EQ(lookup("new2", 5000, T0 + 60000, &e), VLN_OK);
    EXPECT_EQ(nodes(), 4u);          /* old1 went, old2 is held */

    vln_http_limit_req_release(&ctx_);
    ASSERT_EQ(lookup("new3", 5000, T0 + 60000, &e), VLN_OK);
    EXPECT_EQ(nodes(), 3u);          /* old2 and old3 went: two at most */
}

TEST_F(LimitReq, FullZoneForcesTheOldestOut)
{
    vln_int_t    e, rc = VLN_OK;
    std::string  big(3000, 'x');
    int          n;

    /* fill the zone at one instant: nothing is idle, so the forced pass
     * frees the oldest node for each new one */
    for (n = 0; n < 200; n++) {
        rc = lookup(big + std::to_string(n), 5000, T0, &e);
        ASSERT_EQ(rc, VLN_OK) << n;
    }

    size_t count = nodes();
    EXPECT_LT(count, 200u);

    /* the first keys are gone: they start again at 0 */
    ASSERT_EQ(lookup(big + "0", 5000, T0, &e), VLN_OK);
    EXPECT_EQ(e, 0);
    ASSERT_EQ(lookup(big + "199", 5000, T0, &e), VLN_OK);
    EXPECT_EQ(e, 1000);
}

TEST_F(LimitReq, EqualHashesKeepKeysApart)
{
    vln_int_t    e;
    const char  *keys[] = { "b", "a", "ab", "aa", "abc", "" "z" };

    /* one hash for all: the key bytes place and find them */
    for (const char *k : keys) {
        ASSERT_EQ(lookup(k, 50000, T0, &e, 1, 42), VLN_OK);
        EXPECT_EQ(e, 0) << k;
    }

    for (const char *k : keys) {
        ASSERT_EQ(lookup(k, 50000, T0, &e, 1, 42), VLN_OK);
        EXPECT_EQ(e, 1000) << k;
    }

    EXPECT_EQ(nodes(), 6u);
}

}  // namespace
