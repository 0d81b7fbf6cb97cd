#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "vln_core.h"

namespace {

TEST(AtomicTest, CmpSetOnWordsOfEachWidth)
{
    volatile uint32_t    w32 = 0;
    volatile uint64_t    w64 = 7;
    volatile int32_t     rw = 0;

    EXPECT_EQ(vln_atomic_cmp_set(&w32, 0, 1234), 1u);
    EXPECT_EQ(w32, 1234u);
    EXPECT_EQ(vln_atomic_cmp_set(&w32, 0, 99), 0u);
    EXPECT_EQ(w32, 1234u);

    EXPECT_EQ(vln_atomic_cmp_set(&w64, 7, 0x100000000ULL), 1u);
    EXPECT_EQ(w64, 0x100000000ULL);
    EXPECT_EQ(vln_atomic_cmp_set(&w64, 7, 8), 0u);

    /* the write-locked value of a read-write word is all ones */
    EXPECT_EQ(vln_atomic_cmp_set(&rw, 0, -1), 1u);
    EXPECT_EQ(rw, -1);
    EXPECT_EQ(vln_atomic_cmp_set(&rw, -1, 0), 1u);
    EXPECT_EQ(rw, 0);
}

TEST(AtomicTest, FetchAddReturnsPreviousValue)
{
    vln_atomic_t       counter = 10;
    volatile int32_t   readers = 2;

    EXPECT_EQ(vln_atomic_fetch_add(&counter, 5), 10u);
    EXPECT_EQ(counter, 15u);

    EXPECT_EQ(vln_atomic_fetch_add(&readers, -1), 2);
    EXPECT_EQ(readers, 1);
}

TEST(AtomicTest, TrylockTakesFreeWordOnce)
{
    volatile uint32_t  lock = 0;

    EXPECT_NE(vln_trylock(&lock), 0u);
    EXPECT_EQ(lock, 1u);
    EXPECT_EQ(vln_trylock(&lock), 0u);

    vln_unlock(&lock);
    EXPECT_EQ(lock, 0u);
    EXPECT_NE(vln_trylock(&lock), 0u);
}

TEST(AtomicTest, LoadsAndStoresCarryValuesAndPointers)
{
    static int         slots[2] = { 1, 2 };
    int *volatile      published = &slots[0];
    volatile uint64_t  word = 0;

    vln_atomic_store_release(&published, &slots[1]);
    EXPECT_EQ(vln_atomic_load_acquire(&published), &slots[1]);

    vln_atomic_store(&word, 42);
    EXPECT_EQ(vln_atomic_load(&word), 42u);
    vln_memory_barrier();
    vln_compiler_barrier();
}

TEST(AtomicTest, ConcurrentAddsAreNotLost)
{
    const int      threads = 4, rounds = 50000;
    vln_atomic_t   counter = 0;

    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++) {
        pool.emplace_back([&counter] {
            for (int i = 0; i < rounds; i++) {
                vln_atomic_fetch_add(&counter, 1);
            }
        });
    }
    for (auto &th : pool) {
        th.join();
    }

    EXPECT_EQ(counter, (vln_atomic_uint_t) threads * rounds);
}

/* A plain counter guarded by a try-lock word: the lock's release and
 * acquire ordering is what keeps the increments from being lost. */
TEST(AtomicTest, TrylockExcludesOtherThreads)
{
    const int          threads = 4, rounds = 20000;
    volatile uint32_t  lock = 0;
    uint64_t           guarded = 0;

    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++) {
        pool.emplace_back([&lock, &guarded] {
            for (int i = 0; i < rounds; i++) {
                while (!vln_trylock(&lock)) {
                    vln_cpu_pause();
                }
                guarded++;
                vln_unlock(&lock);
            }
        });
    }
    for (auto &th : pool) {
        th.join();
    }

    EXPECT_EQ(guarded, (uint64_t) threads * rounds);
}

/* An order set by one thread reaches a thread that keeps reading it, with
 * what was written before it: the reader's loop may neither be hoisted
 * nor see the order before the data. */
TEST(AtomicTest, OrderSetInOneThreadIsSeenInAnother)
{
    static vln_order_t  order;
    uint64_t            data = 0;

    order = 0;
    std::thread reader([&data] {
        while (!order) {
            vln_cpu_pause();
        }
        EXPECT_EQ(data, 42u);
        order = 2;
    });
    data = 42;
    order = 1;
    reader.join();
    EXPECT_EQ((vln_uint_t) order, 2u);
}

} /* namespace */
