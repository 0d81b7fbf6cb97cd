/*
 * The pick of random_index: (n × r) >> 31 over a 31-bit r made of three
 * rand() calls stays below n for every n, and reaches both ends.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "vln_http_file.h"


namespace {

TEST(RandomIndex, PickStaysBelowTheCount)
{
    srand(12345);

    for (vln_uint_t n : { 1ul, 2ul, 3ul, 7ul, 1000ul, 0x7ffffffful,
                          0xfffffffful })
    {
        for (int i = 0; i < 2000; i++) {
            ASSERT_LT(vln_http_random_index_pick(n), n) << n;
        }
    }
}

TEST(RandomIndex, EveryNameCanComeOut)
{
    std::set<vln_uint_t>  seen;

    srand(777);

    for (int i = 0; i < 400; i++) {
        seen.insert(vln_http_random_index_pick(4));
    }

    EXPECT_EQ(seen, (std::set<vln_uint_t>{ 0, 1, 2, 3 }));

    for (int i = 0; i < 100; i++) {
        EXPECT_EQ(vln_http_random_index_pick(1), 0u);
    }
}

} // namespace
