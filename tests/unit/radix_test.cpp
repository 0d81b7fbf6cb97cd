/*
 * Exercises a radix tree that maps address prefixes to values, through its insert, delete and find
 * calls for 32-bit and 128-bit keys. Helpers turn address text and prefix lengths into the keys
 * and masks the tree takes, and a fixture supplies a new pool for each test. Several tests also
 * read the tree's own fields, such as the unused rest of the current block, the free list and the
 * child links, to pin down how nodes are allocated, pruned and reused. A randomized test compares
 * lookups with a linear search.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "vln_core.h"

namespace {

uint32_t
ip4(const char *text)
{
    struct in_addr  a;

    EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
    return ntohl(a.s_addr);
}

uint32_t
mask4(unsigned bits)
{
    // Zero is handled apart because shifting a 32-bit value by 32 is undefined. For 8 bits the
    // shift is 24 and the mask 0xff000000.
    return bits ? ~(uint32_t) 0 << (32 - bits) : 0;
}

/* A 16-byte key on the heap, so a read past its end is caught. */
std::unique_ptr<u_char[]>
ip6(const char *text)
{
    std::unique_ptr<u_char[]> p(new u_char[16]);
    EXPECT_EQ(inet_pton(AF_INET6, text, p.get()), 1) << text;
    return p;
}

std::unique_ptr<u_char[]>
mask6(unsigned bits)
{
    std::unique_ptr<u_char[]> p(new u_char[16]);
    for (unsigned i = 0; i < 16; i++) {
        // Counts the mask bits left for byte i, stopping at 0 where the unsigned subtraction would
        // wrap. With bits = 20, bytes 0 and 1 are full, byte 2 has b = 4 and keeps the low byte of
        // 0x0ff0, which is 0xf0, and byte 3 has b = 0 and becomes 0x00.
        unsigned b = bits > 8 * i ? bits - 8 * i : 0;
        p[i] = b >= 8 ? 0xff : (u_char) (0xff00 >> b);
    }
    return p;
}

class RadixTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_pagesize_ = vln_pagesize;
        // The block sizes and node counts expected below assume 4096-byte pages. The variable is
        // global and tests change it, so TearDown() puts the old value back.
        vln_pagesize = 4096;
        log_ = {};
        pool_ = vln_create_pool(4096, &log_);
        ASSERT_NE(pool_, nullptr);
    }

    void TearDown() override
    {
        vln_destroy_pool(pool_);
        vln_pagesize = saved_pagesize_;
    }

    vln_uint_t   saved_pagesize_;
    vln_log_t    log_;
    vln_pool_t  *pool_;
};

TEST_F(RadixTest, LongestPrefixWinsAndDeleteFallsBack)
{
    vln_radix_tree_t *tree = vln_radix_tree_create(pool_, -1);
    ASSERT_NE(tree, nullptr);

    EXPECT_EQ(vln_radix32tree_find(tree, ip4("10.1.2.3")), VLN_RADIX_NO_VALUE);

    EXPECT_EQ(vln_radix32tree_insert(tree, ip4("10.0.0.0"), mask4(8), 8), VLN_OK);
    EXPECT_EQ(vln_radix32tree_insert(tree, ip4("10.1.0.0"), mask4(16), 16),
              VLN_OK);

    EXPECT_EQ(vln_radix32tree_find(tree, ip4("10.1.2.3")), 16u);
    EXPECT_EQ(vln_radix32tree_find(tree, ip4("10.2.0.1")), 8u);
    EXPECT_EQ(vln_radix32tree_find(tree, ip4("11.0.0.1")), VLN_RADIX_NO_VALUE);

    EXPECT_EQ(vln_radix32tree_insert(tree, ip4("10.0.0.0"), mask4(8), 99),
              VLN_BUSY);
    EXPECT_EQ(vln_radix32tree_find(tree, ip4("10.2.0.1")), 8u);

    EXPECT_EQ(vln_radix32tree_delete(tree, ip4("10.1.0.0"), mask4(16)), VLN_OK);
    EXPECT_EQ(vln_radix32tree_find(tree, ip4("10.1.2.3")), 8u);

    /* gone prefixes and prefixes never given a value are refused */
    EXPECT_EQ(vln_radix32tree_delete(tree, ip4("10.1.0.0"), mask4(16)),
              VLN_ERROR);
    EXPECT_EQ(vln_radix32tree_delete(tree, ip4("10.0.0.0"), mask4(7)),
              VLN_ERROR);
    EXPECT_EQ(vln_radix32tree_delete(tree, ip4("192.168.0.0"), mask4(16)),
              VLN_ERROR);
}

TEST_F(RadixTest, MaskZeroIsTheDefault)
{
    // Covers the root alone, a depth derived from the page size and three levels made in advance;
    // the results must be the same.
    for (vln_int_t prealloc : { 0, -1, 3 }) {
        vln_radix_tree_t *tree = vln_radix_tree_create(pool_, prealloc);
        ASSERT_NE(tree, nullptr);

        // A zero mask consumes no key bits, so the value sits at the root and answers for keys
        // without a longer match.
        ASSERT_EQ(vln_radix32tree_insert(tree, 0, 0, 7), VLN_OK);
        ASSERT_EQ(vln_radix32tree_insert(tree, ip4("1.2.3.4"), mask4(32), 9),
                  VLN_OK);

        EXPECT_EQ(vln_radix32tree_find(tree, ip4("1.2.3.4")), 9u);
        EXPECT_EQ(vln_radix32tree_find(tree, ip4("1.2.3.5")), 7u);
        EXPECT_EQ(vln_radix32tree_find(tree, ip4("255.255.255.255")), 7u);
        EXPECT_EQ(vln_radix32tree_insert(tree, 0, 0, 8), VLN_BUSY);

        /* the root is kept when its default goes, also without children */
        EXPECT_EQ(vln_radix32tree_delete(tree, ip4("1.2.3.4"), mask4(32)),
                  VLN_OK);
        // With nothing preallocated, the 32-bit prefix has already taken its whole chain with it,
        // so the root stands alone here. It must survive, because the same tree is filled again
        // below.
        EXPECT_EQ(vln_radix32tree_delete(tree, 0, 0), VLN_OK);
        EXPECT_EQ(vln_radix32tree_delete(tree, 0, 0), VLN_ERROR);
        EXPECT_EQ(vln_radix32tree_find(tree, ip4("1.2.3.5")),
                  VLN_RADIX_NO_VALUE);

        EXPECT_EQ(vln_radix32tree_insert(tree, 0, 0, 1), VLN_OK);
        EXPECT_EQ(vln_radix32tree_find(tree, 12345), 1u);
    }
}

TEST_F(RadixTest, PreallocationFillsTheFirstPage)
{
    // Levels follow from 32-byte nodes: a 4096-byte page holds 128, and 6 levels below the root
    // need 127, while a seventh would need 255. Doubling the page adds one level.
    struct { vln_uint_t pagesize; vln_int_t levels; } cases[] = {
        { 4096, 6 }, { 8192, 7 }, { 16384, 8 },
    };

    for (const auto &c : cases) {
        vln_pagesize = c.pagesize;

        vln_radix_tree_t *tree = vln_radix_tree_create(pool_, -1);
        ASSERT_NE(tree, nullptr);

        /* the root and every node of the top levels: 2^(levels+1) - 1 */
        size_t nodes = ((size_t) 2 << c.levels) - 1;
        // The field size is the unused rest of the current block: 4096 - 127 * 32 leaves 32 bytes,
        // room for one node.
        EXPECT_EQ(tree->size,
                  c.pagesize - nodes * sizeof(vln_radix_node_t))
            << "page " << c.pagesize;

        /* the deepest preallocated level exists and the next does not */
        vln_radix_node_t *n = tree->root;
        for (vln_int_t i = 0; i < c.levels; i++) {
            ASSERT_NE(n->left, nullptr);
            ASSERT_NE(n->right, nullptr);
            EXPECT_EQ(n->value, VLN_RADIX_NO_VALUE);
            n = n->right;
        }
        EXPECT_EQ(n->left, nullptr);
        EXPECT_EQ(n->right, nullptr);

        EXPECT_EQ(vln_radix32tree_find(tree, 0xdeadbeef), VLN_RADIX_NO_VALUE);
    }

    EXPECT_EQ(sizeof(vln_radix_node_t), 32u);
}

TEST_F(RadixTest, DeletedNodesAreReused)
{
    vln_radix_tree_t *tree = vln_radix_tree_create(pool_, 0);
    ASSERT_NE(tree, nullptr);

    ASSERT_EQ(vln_radix32tree_insert(tree, ip4("192.168.1.0"), mask4(24), 1),
              VLN_OK);
    u_char *start = tree->start;

    ASSERT_EQ(vln_radix32tree_delete(tree, ip4("192.168.1.0"), mask4(24)),
              VLN_OK);
    // The 24 nodes below the root go to the free list, since none of them has a value or another
    // child left.
    EXPECT_NE(tree->free, nullptr);
    EXPECT_EQ(tree->root->left, nullptr);
    EXPECT_EQ(tree->root->right, nullptr);

    ASSERT_EQ(vln_radix32tree_insert(tree, ip4("172.16.5.0"), mask4(24), 2),
              VLN_OK);
    // The second prefix also needs 24 nodes, so it empties the free list exactly and cuts nothing
    // new from the block.
    EXPECT_EQ(tree->free, nullptr);
    EXPECT_EQ(tree->start, start);
    EXPECT_EQ(vln_radix32tree_find(tree, ip4("172.16.5.77")), 2u);
    EXPECT_EQ(vln_radix32tree_find(tree, ip4("192.168.1.1")),
              VLN_RADIX_NO_VALUE);
}

TEST_F(RadixTest, DeleteKeepsAncestorsThatStillMatter)
{
    vln_radix_tree_t *tree = vln_radix_tree_create(pool_, 0);
    ASSERT_NE(tree, nullptr);

    ASSERT_EQ(vln_radix32tree_insert(tree, ip4("10.0.0.0"), mask4(8), 8), VLN_OK);
    ASSERT_EQ(vln_radix32tree_insert(tree, ip4("10.1.1.0"), mask4(24), 24),
              VLN_OK);
    ASSERT_EQ(vln_radix32tree_insert(tree, ip4("10.1.2.0"), mask4(24), 25),
              VLN_OK);

    /* an inner prefix with children only loses its value */
    EXPECT_EQ(vln_radix32tree_delete(tree, ip4("10.0.0.0"), mask4(8)), VLN_OK);
    EXPECT_EQ(vln_radix32tree_find(tree, ip4("10.1.1.1")), 24u);
    EXPECT_EQ(vln_radix32tree_find(tree, ip4("10.9.9.9")), VLN_RADIX_NO_VALUE);

    EXPECT_EQ(vln_radix32tree_delete(tree, ip4("10.1.1.0"), mask4(24)), VLN_OK);
    EXPECT_EQ(vln_radix32tree_find(tree, ip4("10.1.2.1")), 25u);
    EXPECT_EQ(vln_radix32tree_find(tree, ip4("10.1.1.1")), VLN_RADIX_NO_VALUE);

    EXPECT_EQ(vln_radix32tree_delete(tree, ip4("10.1.2.0"), mask4(24)), VLN_OK);
    EXPECT_EQ(tree->root->left, nullptr);
    EXPECT_EQ(tree->root->right, nullptr);
}

/* The value of the longest of prefixes matching key, by brute force. */
struct prefix4 {
    uint32_t    key;
    unsigned    bits;
    vln_uint_t  value;
};

vln_uint_t
brute4(const std::vector<prefix4> &set, uint32_t key)
{
    // Starts below 0 so that a prefix of 0 bits can still win. The comparison is strict, and the
    // caller keeps prefixes unique, so no tie arises.
    int         best = -1;
    vln_uint_t  value = VLN_RADIX_NO_VALUE;

    for (const auto &p : set) {
        if ((key & mask4(p.bits)) == p.key && (int) p.bits > best) {
            best = (int) p.bits;
            value = p.value;
        }
    }
    return value;
}

TEST_F(RadixTest, RandomPrefixesMatchBruteForce)
{
    std::mt19937 rng(2024);
    vln_radix_tree_t *tree = vln_radix_tree_create(pool_, -1);
    ASSERT_NE(tree, nullptr);

    std::vector<prefix4> set;

    for (vln_uint_t v = 0; v < 400; v++) {
        unsigned bits = rng() % 33;
        uint32_t key = (uint32_t) rng() & mask4(bits);
        bool dup = false;
        for (const auto &p : set) {
            dup = dup || (p.bits == bits && p.key == key);
        }

        vln_int_t rc = vln_radix32tree_insert(tree, key, mask4(bits), v);
        ASSERT_EQ(rc, dup ? VLN_BUSY : VLN_OK);
        if (!dup) {
            set.push_back({ key, bits, v });
        }
    }

    /* drop every third prefix again */
    std::vector<prefix4> kept;
    // The full set is left unchanged so that the lookups below also probe inside prefixes that
    // were deleted.
    for (size_t i = 0; i < set.size(); i++) {
        if (i % 3 == 0) {
            ASSERT_EQ(vln_radix32tree_delete(tree, set[i].key,
                                             mask4(set[i].bits)), VLN_OK);
        } else {
            kept.push_back(set[i]);
        }
    }

    for (int i = 0; i < 20000; i++) {
        uint32_t key = (uint32_t) rng();
        /* also probe inside the known prefixes */
        if (i % 2) {
            const auto &p = set[rng() % set.size()];
            // Keeps the prefix bits and randomizes the rest, for 24 bits just the last octet. A
            // purely random key would seldom land in a long prefix.
            key = p.key | ((uint32_t) rng() & ~mask4(p.bits));
        }
        ASSERT_EQ(vln_radix32tree_find(tree, key), brute4(kept, key))
            << std::hex << key;
    }
}

TEST_F(RadixTest, Ipv6PrefixesAndFullLengthKeys)
{
    vln_radix_tree_t *tree = vln_radix_tree_create(pool_, -1);
    ASSERT_NE(tree, nullptr);

    auto k32 = ip6("2001:db8::");
    auto k48 = ip6("2001:db8:1::");
    auto k128 = ip6("2001:db8:1::1");
    auto m32 = mask6(32), m48 = mask6(48), m128 = mask6(128), m0 = mask6(0);

    EXPECT_EQ(vln_radix128tree_insert(tree, k32.get(), m32.get(), 32), VLN_OK);
    EXPECT_EQ(vln_radix128tree_insert(tree, k48.get(), m48.get(), 48), VLN_OK);
    EXPECT_EQ(vln_radix128tree_insert(tree, k128.get(), m128.get(), 128),
              VLN_OK);
    EXPECT_EQ(vln_radix128tree_insert(tree, k48.get(), m48.get(), 1), VLN_BUSY);

    // 2001:db9:: differs from 2001:db8:: only in bit 32, the last one the shortest prefix checks,
    // and so matches nothing.
    struct { const char *addr; vln_uint_t want; } cases[] = {
        { "2001:db8:1::1", 128 },
        { "2001:db8:1::2", 48 },
        { "2001:db8:1:ffff::", 48 },
        { "2001:db8:2::1", 32 },
        { "2001:db9::", VLN_RADIX_NO_VALUE },
        { "::", VLN_RADIX_NO_VALUE },
    };

    for (const auto &c : cases) {
        auto key = ip6(c.addr);
        EXPECT_EQ(vln_radix128tree_find(tree, key.get()), c.want) << c.addr;
    }

    EXPECT_EQ(vln_radix128tree_insert(tree, k32.get(), m0.get(), 5), VLN_OK);
    auto other = ip6("fe80::1");
    EXPECT_EQ(vln_radix128tree_find(tree, other.get()), 5u);

    // Deleting from the longest prefix down exposes the next shorter one: 128, then 48, then 32.
    // The default of 5 stays hidden.
    EXPECT_EQ(vln_radix128tree_delete(tree, k128.get(), m128.get()), VLN_OK);
    EXPECT_EQ(vln_radix128tree_find(tree, k128.get()), 48u);
    EXPECT_EQ(vln_radix128tree_delete(tree, k128.get(), m128.get()), VLN_ERROR);
    EXPECT_EQ(vln_radix128tree_delete(tree, k48.get(), m48.get()), VLN_OK);
    EXPECT_EQ(vln_radix128tree_find(tree, k128.get()), 32u);
}

TEST_F(RadixTest, NodesComeFromPageBlocksOfThePool)
{
    vln_radix_tree_t *tree = vln_radix_tree_create(pool_, 0);
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(tree->size, 4096 - sizeof(vln_radix_node_t));

    /* 128 nodes to a page: a /32 below the root takes 32 more */
    size_t before = 0;
    // The tree's first page is already among the large allocations counted here, hence the + 1 in
    // the comparison below.
    for (vln_pool_large_t *l = pool_->large; l; l = l->next) {
        before++;
    }

    for (uint32_t i = 0; i < 8; i++) {
        // The shift puts the three bits of i at the top of the key, so the eight paths part within
        // three levels and share nothing below.
        ASSERT_EQ(vln_radix32tree_insert(tree, i << 29, mask4(32), i), VLN_OK);
    }

    size_t after = 0;
    for (vln_pool_large_t *l = pool_->large; l; l = l->next) {
        after++;
    }

    /* the root, two shared levels, then 30 levels of one node per prefix */
    size_t nodes = 1 + 2 + 4 + 8 * 30;
    size_t pages = (nodes + 127) / 128;
    EXPECT_EQ(after - before + 1, pages);
    EXPECT_EQ(tree->size, pages * 4096 - nodes * sizeof(vln_radix_node_t));
}

}  // namespace
