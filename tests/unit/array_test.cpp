/*
 * Exercises the growable array, the chunked list and the intrusive queue, the first two on top of
 * a memory pool. Array and list tests get a fresh pool each, and the array tests compare the end
 * of the storage with the pool's d.last to tell growth in place from a move. An extra small
 * allocation is how a test stops an array from being the newest one. Queue tests use no pool: they
 * link records held by the test, then walk the links in both directions to catch a broken pointer
 * on either side.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "vln_core.h"

namespace {

class ArrayTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The log is zeroed before the pool is created because the pool is handed its address. As
        // a fixture member it lives until after the pool is destroyed.
        log_ = {};
        pool_ = vln_create_pool(4096, &log_);
        ASSERT_NE(pool_, nullptr);
    }

    void TearDown() override
    {
        // Frees the arrays and lists along with the pool, so the tests do not release them one by
        // one.
        vln_destroy_pool(pool_);
    }

    vln_log_t    log_;
    vln_pool_t  *pool_;
};

TEST_F(ArrayTest, CreateGivesEmptyArrayFromPool)
{
    vln_array_t *a = vln_array_create(pool_, 4, sizeof(uint32_t));
    ASSERT_NE(a, nullptr);

    EXPECT_EQ(a->nelts, 0u);
    EXPECT_EQ(a->nalloc, 4u);
    EXPECT_EQ(a->size, sizeof(uint32_t));
    EXPECT_EQ(a->pool, pool_);
    // The element storage is the last thing taken from the pool: 4 elements of 4 bytes end exactly
    // at d.last. Growth in place depends on this.
    EXPECT_EQ((u_char *) a->elts + 4 * sizeof(uint32_t), pool_->d.last);

    vln_array_t embedded;
    // Here the caller owns the record and only the element storage comes from the pool.
    ASSERT_EQ(vln_array_init(&embedded, pool_, 3, 24), VLN_OK);
    EXPECT_EQ(embedded.nelts, 0u);
    EXPECT_EQ(embedded.nalloc, 3u);
    EXPECT_EQ(embedded.size, 24u);
}

TEST_F(ArrayTest, NewestArrayGrowsInPlaceOneByOne)
{
    vln_array_t *a = vln_array_create(pool_, 1, sizeof(uint64_t));
    ASSERT_NE(a, nullptr);

    void *elts = a->elts;

    // While the array is the newest allocation, a push on a full array takes just one more element
    // from the pool. Capacity therefore goes 1, 2, 3 up to 20, and the address stays put.
    for (uint64_t i = 0; i < 20; i++) {
        auto *e = (uint64_t *) vln_array_push(a);
        ASSERT_NE(e, nullptr);
        *e = i * 7;

        EXPECT_EQ(a->elts, elts);
        EXPECT_EQ(a->nalloc, std::max<vln_uint_t>(1, i + 1));
        EXPECT_EQ((u_char *) a->elts + a->nalloc * a->size, pool_->d.last);
    }

    /* another allocation: the next push when full moves and doubles */
    (void) vln_palloc(pool_, 8);
    vln_uint_t nalloc = a->nalloc;
    // Makes sure the array is full, as otherwise the next push would use spare room and prove
    // nothing about moving.
    ASSERT_EQ(a->nelts, nalloc);

    auto *e = (uint64_t *) vln_array_push(a);
    ASSERT_NE(e, nullptr);
    *e = 999;

    EXPECT_NE(a->elts, elts);
    // The capacity doubles from 20 to 40, while only the 21st element is in use.
    EXPECT_EQ(a->nalloc, 2 * nalloc);
    EXPECT_EQ(a->nelts, nalloc + 1);

    auto *v = (uint64_t *) a->elts;
    for (uint64_t i = 0; i < 20; i++) {
        EXPECT_EQ(v[i], i * 7);
    }
    EXPECT_EQ(v[20], 999u);
}

TEST_F(ArrayTest, InPlaceGrowthStopsAtEndOfFirstBlock)
{
    /* place the array so that its storage ends exactly at the end of the
     * first block: the newest allocation, with no room to grow */
    size_t room = (size_t) (pool_->d.end - pool_->d.last);
    // Leaves room for just the array record and one 64-byte element. The fill must be a multiple
    // of 8, since vln_pnalloc does not align and padding would otherwise shift the array.
    size_t fill = room - sizeof(vln_array_t) - 64;
    ASSERT_EQ(fill % 8, 0u);
    ASSERT_NE(vln_pnalloc(pool_, fill), nullptr);

    vln_array_t *a = vln_array_create(pool_, 1, 64);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(pool_->d.last, pool_->d.end);

    auto *first = (u_char *) vln_array_push(a);
    ASSERT_NE(first, nullptr);
    memset(first, 0x42, 64);

    void *elts = a->elts;
    // The single slot is used and the block has no byte left, so being the newest allocation does
    // not help: the array has to move, from capacity 1 to 2.
    ASSERT_NE(vln_array_push(a), nullptr);
    EXPECT_NE(a->elts, elts);
    EXPECT_EQ(a->nalloc, 2u);
    // The last byte of the first element shows that the whole element was copied.
    EXPECT_EQ(((u_char *) a->elts)[63], 0x42);
}

TEST_F(ArrayTest, PushNGrowsToTwiceTheLarger)
{
    // The new capacity is twice the larger of the old capacity and the request: 4 and 10 give 20,
    // 4 and 3 give 8.
    struct { vln_uint_t nalloc; vln_uint_t n; vln_uint_t want; } cases[] = {
        { 4, 10, 20 },
        { 4, 3, 8 },
        { 8, 8, 16 },
    };

    for (const auto &c : cases) {
        vln_array_t *a = vln_array_create(pool_, c.nalloc, sizeof(uint32_t));
        ASSERT_NE(a, nullptr);

        // Fills the array completely, so the second request cannot be met from spare capacity.
        auto *first = (uint32_t *) vln_array_push_n(a, c.nalloc);
        ASSERT_NE(first, nullptr);
        for (vln_uint_t i = 0; i < c.nalloc; i++) {
            first[i] = (uint32_t) (100 + i);
        }

        (void) vln_palloc(pool_, 8);   /* no growing in place */

        auto *more = (uint32_t *) vln_array_push_n(a, c.n);
        ASSERT_NE(more, nullptr);
        EXPECT_EQ(a->nalloc, c.want) << c.nalloc << "+" << c.n;
        EXPECT_EQ(a->nelts, c.nalloc + c.n);
        // The result points at the first of the new elements, right behind the old ones, in the
        // moved storage.
        EXPECT_EQ(more, (uint32_t *) a->elts + c.nalloc);
        for (vln_uint_t i = 0; i < c.n; i++) {
            more[i] = 0;
        }

        auto *v = (uint32_t *) a->elts;
        for (vln_uint_t i = 0; i < c.nalloc; i++) {
            EXPECT_EQ(v[i], 100 + i);
        }
    }
}

TEST_F(ArrayTest, PushNGrowsInPlaceWhenNewest)
{
    vln_array_t *a = vln_array_create(pool_, 4, sizeof(uint32_t));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(vln_array_push_n(a, 3), nullptr);

    void *elts = a->elts;
    auto *p = (uint32_t *) vln_array_push_n(a, 10);
    ASSERT_NE(p, nullptr);

    EXPECT_EQ(a->elts, elts);
    // Capacity grows by the full request, 4 + 10 = 14, although one slot was still free; 3 + 10 =
    // 13 elements are in use.
    EXPECT_EQ(a->nalloc, 14u);
    EXPECT_EQ(a->nelts, 13u);
    EXPECT_EQ(p, (uint32_t *) elts + 3);

    /* fits in the capacity: nothing moves or grows */
    ASSERT_NE(vln_array_push_n(a, 1), nullptr);
    EXPECT_EQ(a->nalloc, 14u);
    EXPECT_EQ(a->nelts, 14u);
}

TEST_F(ArrayTest, EmptyCapacityStillGrows)
{
    // Doubling a capacity of 0 would leave it at 0, so growth has to cope with an empty array. The
    // allocation that follows rules out extending it in place.
    vln_array_t *a = vln_array_create(pool_, 0, sizeof(uint64_t));
    ASSERT_NE(a, nullptr);
    (void) vln_palloc(pool_, 8);

    for (uint64_t i = 0; i < 5; i++) {
        auto *e = (uint64_t *) vln_array_push(a);
        ASSERT_NE(e, nullptr);
        *e = i;
    }
    EXPECT_EQ(a->nelts, 5u);
    // Only a lower bound is checked, as later pushes may double the storage or extend it in place.
    EXPECT_GE(a->nalloc, 5u);
}

TEST_F(ArrayTest, OversizedRequestsFailAndLeaveArrayAlone)
{
    vln_array_t *a = vln_array_create(pool_, 2, 16);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(vln_array_push_n(a, 2), nullptr);

    void *elts = a->elts;
    // This many elements of 16 bytes come to about twice what size_t can hold. The request must
    // fail without changing the pointer, the count or the capacity.
    EXPECT_EQ(vln_array_push_n(a, VLN_MAX_SIZE_T_VALUE / 8), nullptr);
    EXPECT_EQ(a->elts, elts);
    EXPECT_EQ(a->nelts, 2u);
    EXPECT_EQ(a->nalloc, 2u);

    EXPECT_EQ(vln_array_create(pool_, VLN_MAX_SIZE_T_VALUE / 8, 16), nullptr);
}

TEST_F(ArrayTest, DestroyGivesBackNewestMemoryOnly)
{
    u_char *before = pool_->d.last;
    vln_array_t *a = vln_array_create(pool_, 8, 8);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(pool_->d.last, before);

    vln_array_destroy(a);
    // Both the elements and the array record go back, so d.last returns to where it stood before
    // the array was created.
    EXPECT_EQ(pool_->d.last, before);

    vln_array_t *b = vln_array_create(pool_, 8, 8);
    ASSERT_NE(b, nullptr);
    (void) vln_pnalloc(pool_, 1);
    // The one byte taken after b means its storage no longer ends at d.last. Moving the pointer
    // back would then free that byte too, so destroy has to leave it alone.
    u_char *last = pool_->d.last;

    vln_array_destroy(b);
    EXPECT_EQ(pool_->d.last, last);
}

// Adds nothing to the array fixture; it gives the list tests the same pool under their own name.
class ListTest : public ArrayTest {};

TEST_F(ListTest, NewPartStartsWhenFullAndElementsStay)
{
    vln_list_t *l = vln_list_create(pool_, 3, sizeof(int));
    ASSERT_NE(l, nullptr);
    // The first part is embedded in the list itself, so last starts out pointing inside it.
    EXPECT_EQ(l->last, &l->part);

    std::vector<int *> addrs;
    for (int i = 0; i < 3; i++) {
        int *e = (int *) vln_list_push(l);
        ASSERT_NE(e, nullptr);
        *e = i;
        addrs.push_back(e);
    }
    // A full part does not start a new one by itself; that waits for the next push.
    EXPECT_EQ(l->part.next, nullptr);

    for (int i = 3; i < 8; i++) {
        int *e = (int *) vln_list_push(l);
        ASSERT_NE(e, nullptr);
        *e = i;
        addrs.push_back(e);
    }

    ASSERT_NE(l->part.next, nullptr);
    EXPECT_EQ(l->part.nelts, 3u);
    // The fourth element opens the second part, while the earlier ones keep their addresses.
    // Unlike the array, the list never moves elements, so pointers to them stay valid.
    EXPECT_EQ(l->part.next->elts, (void *) addrs[3]);

    /* the documented walk sees every element in order at its address */
    std::vector<int> seen;
    size_t parts = 0, k = 0;
    for (vln_list_part_t *part = &l->part; part; part = part->next) {
        parts++;
        int *elts = (int *) part->elts;
        for (vln_uint_t i = 0; i < part->nelts; i++, k++) {
            EXPECT_EQ(&elts[i], addrs[k]);
            seen.push_back(elts[i]);
        }
    }
    // Eight elements at three to a part fill the parts with 3, 3 and 2.
    EXPECT_EQ(parts, 3u);
    EXPECT_EQ(seen, (std::vector<int>{ 0, 1, 2, 3, 4, 5, 6, 7 }));
}

TEST_F(ListTest, InitFillsEmbeddedRecord)
{
    vln_list_t l;
    ASSERT_EQ(vln_list_init(&l, pool_, 2, 40), VLN_OK);
    EXPECT_EQ(l.last, &l.part);
    EXPECT_EQ(l.part.nelts, 0u);
    EXPECT_EQ(l.part.next, nullptr);
    EXPECT_EQ(l.nalloc, 2u);
    EXPECT_EQ(l.size, 40u);
    EXPECT_NE(vln_list_push(&l), nullptr);

    vln_list_t empty;
    // A capacity of 0 is accepted at init, but the push then returns null, since a new part would
    // have no room either.
    ASSERT_EQ(vln_list_init(&empty, pool_, 0, 40), VLN_OK);
    EXPECT_EQ(vln_list_push(&empty), nullptr);
}

// The link sits inside the record but not at its start, so vln_queue_data has to subtract its
// offset to get from the link back to the item.
struct item {
    int          key;
    int          seq;
    vln_queue_t  link;
};

// Collects the seq numbers from head to tail. The queue is a ring closed by h itself, so the walk
// ends on reaching h and not on a null pointer.
std::vector<int>
seqs(vln_queue_t *h)
{
    std::vector<int> v;
    for (vln_queue_t *q = vln_queue_head(h); q != vln_queue_sentinel(h);
         q = vln_queue_next(q))
    {
        v.push_back(vln_queue_data(q, item, link)->seq);
    }
    return v;
}

/* The same walk backwards, so a broken prev link shows as well. */
std::vector<int>
seqs_backwards(vln_queue_t *h)
{
    std::vector<int> v;
    for (vln_queue_t *q = vln_queue_last(h); q != vln_queue_sentinel(h);
         q = vln_queue_prev(q))
    {
        // Inserting at the front turns the backward walk round, so the result can be compared
        // directly with that of seqs.
        v.insert(v.begin(), vln_queue_data(q, item, link)->seq);
    }
    return v;
}

// Negative, zero or positive as the first key is smaller, equal or larger. The stability tests
// rely on equal keys giving 0.
vln_int_t
by_key(const vln_queue_t *a, const vln_queue_t *b)
{
    return (vln_int_t) vln_queue_data(a, item, link)->key
           - (vln_int_t) vln_queue_data(b, item, link)->key;
}

class QueueTest : public ::testing::Test {
protected:
    void fill(vln_queue_t *h, size_t n)
    {
        // The vector gets its final size before anything is linked, because the queue points into
        // its elements. Resizing it while the queue is in use would leave those links dangling.
        items_.resize(n);
        vln_queue_init(h);
        for (size_t i = 0; i < n; i++) {
            items_[i].seq = (int) i;
            items_[i].key = 0;
            vln_queue_insert_tail(h, &items_[i].link);
        }
    }

    std::vector<item>  items_;
};

TEST_F(QueueTest, InsertRemoveAndWalk)
{
    vln_queue_t h;
    vln_queue_init(&h);
    EXPECT_TRUE(vln_queue_empty(&h));
    // An empty queue points at itself in both directions, so its head and last are the sentinel
    // and not null.
    EXPECT_EQ(vln_queue_head(&h), &h);
    EXPECT_EQ(vln_queue_last(&h), &h);

    item a{}, b{}, c{}, d{};
    a.seq = 1; b.seq = 2; c.seq = 3; d.seq = 4;

    vln_queue_insert_tail(&h, &b.link);
    vln_queue_insert_head(&h, &a.link);
    vln_queue_insert_tail(&h, &d.link);
    // The four inserts are made out of order, b, a, d and then c behind b, and must still give 1,
    // 2, 3, 4.
    vln_queue_insert_after(&b.link, &c.link);

    EXPECT_FALSE(vln_queue_empty(&h));
    EXPECT_EQ(seqs(&h), (std::vector<int>{ 1, 2, 3, 4 }));
    EXPECT_EQ(seqs_backwards(&h), seqs(&h));
    EXPECT_EQ(vln_queue_data(vln_queue_head(&h), item, link), &a);
    EXPECT_EQ(vln_queue_data(vln_queue_last(&h), item, link), &d);

    vln_queue_remove(&b.link);
    // Removal sets both links of the element to null, and the element can be inserted again, as b
    // is below.
    EXPECT_EQ(b.link.prev, nullptr);
    EXPECT_EQ(b.link.next, nullptr);
    EXPECT_EQ(seqs(&h), (std::vector<int>{ 1, 3, 4 }));
    EXPECT_EQ(seqs_backwards(&h), seqs(&h));

    vln_queue_insert_before(&a.link, &b.link);
    EXPECT_EQ(seqs(&h), (std::vector<int>{ 2, 1, 3, 4 }));

    vln_queue_remove(&b.link);
    vln_queue_remove(&a.link);
    vln_queue_remove(&c.link);
    vln_queue_remove(&d.link);
    EXPECT_TRUE(vln_queue_empty(&h));
}

TEST_F(QueueTest, SplitAndAdd)
{
    vln_queue_t h, n;
    fill(&h, 6);

    // The element named becomes the first of the new queue, and everything before it stays behind.
    // n needs no init beforehand, as the split sets it up.
    vln_queue_split(&h, &items_[2].link, &n);
    EXPECT_EQ(seqs(&h), (std::vector<int>{ 0, 1 }));
    EXPECT_EQ(seqs(&n), (std::vector<int>{ 2, 3, 4, 5 }));
    EXPECT_EQ(seqs_backwards(&h), seqs(&h));
    EXPECT_EQ(seqs_backwards(&n), seqs(&n));

    // The elements of h go behind those of n. h is left as a usable empty queue, which the next
    // add depends on.
    vln_queue_add(&n, &h);
    EXPECT_EQ(seqs(&n), (std::vector<int>{ 2, 3, 4, 5, 0, 1 }));
    EXPECT_EQ(seqs_backwards(&n), seqs(&n));
    EXPECT_TRUE(vln_queue_empty(&h));

    /* adding an empty queue changes nothing on either side */
    vln_queue_add(&n, &h);
    EXPECT_EQ(seqs(&n), (std::vector<int>{ 2, 3, 4, 5, 0, 1 }));
    EXPECT_EQ(seqs_backwards(&n), seqs(&n));
    EXPECT_TRUE(vln_queue_empty(&h));

    /* splitting before the first element moves everything */
    vln_queue_split(&n, vln_queue_head(&n), &h);
    EXPECT_TRUE(vln_queue_empty(&n));
    EXPECT_EQ(seqs(&h), (std::vector<int>{ 2, 3, 4, 5, 0, 1 }));
}

TEST_F(QueueTest, MiddleOfEachLength)
{
    /* 1-based position of the middle for a queue of n elements */
    struct { size_t n; int middle; } cases[] = {
        { 1, 1 }, { 2, 2 }, { 3, 2 }, { 4, 3 }, { 5, 3 }, { 6, 4 }, { 9, 5 },
    };

    for (const auto &c : cases) {
        vln_queue_t h;
        fill(&h, c.n);

        vln_queue_t *m = vln_queue_middle(&h);
        // seq counts from 0, hence the + 1. The middle is at n / 2 + 1, so an even length takes
        // the later of the two: 4 elements give 3.
        EXPECT_EQ(vln_queue_data(m, item, link)->seq + 1, c.middle)
            << c.n << " elements";
    }
}

TEST_F(QueueTest, SortIsStable)
{
    // The sizes cover the empty queue, a single element, odd lengths and a power of two.
    for (size_t n : { 0, 1, 2, 3, 7, 64, 1000 }) {
        vln_queue_t h;
        fill(&h, n);

        /* few distinct keys, so most elements have equal neighbours */
        uint32_t r = 12345;
        // The keys come from a fixed start value, so each run sorts the same data. The higher bits
        // are used because the low bits of such a generator repeat after short cycles.
        for (auto &it : items_) {
            r = r * 1103515245 + 12345;
            it.key = (int) ((r >> 16) % 5);
        }

        // The reference sort works on a copy, as sorting items_ itself would move the records the
        // queue links to. The links inside the copy are not used, only key and seq.
        std::vector<item> want = items_;
        std::stable_sort(want.begin(), want.end(),
                         [](const item &a, const item &b) {
                             return a.key < b.key;
                         });
        std::vector<int> want_seqs;
        for (const auto &it : want) {
            want_seqs.push_back(it.seq);
        }

        vln_queue_sort(&h, by_key);

        // Keys repeat, so comparing seq numbers and not keys is what reveals equal elements that
        // have swapped places.
        EXPECT_EQ(seqs(&h), want_seqs) << n << " elements";
        EXPECT_EQ(seqs_backwards(&h), want_seqs) << n << " elements";
    }
}

TEST_F(QueueTest, SortOfEqualKeysKeepsInsertionOrder)
{
    vln_queue_t h;
    fill(&h, 33);

    std::vector<int> before = seqs(&h);
    vln_queue_sort(&h, by_key);
    // fill gives every item key 0, so any change of order here would be a loss of stability.
    EXPECT_EQ(seqs(&h), before);
}

TEST_F(QueueTest, SortOfReversedKeys)
{
    vln_queue_t h;
    fill(&h, 17);
    for (auto &it : items_) {
        // Keys run from 100 down to 84, so the last element inserted has the smallest key and the
        // sort has to reverse the whole queue.
        it.key = 100 - it.seq;
    }

    vln_queue_sort(&h, by_key);

    std::vector<int> want;
    for (int i = 16; i >= 0; i--) {
        want.push_back(i);
    }
    EXPECT_EQ(seqs(&h), want);
    EXPECT_EQ(seqs_backwards(&h), want);
}

} /* namespace */
