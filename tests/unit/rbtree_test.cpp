/*
 * Tests a red-black tree whose nodes belong to the caller, under plain key order and under a timer
 * order that survives counter wrap. The fixture holds one tree with its sentinel, and its checker
 * verifies colours, black heights, parent links and the in-order walk against a list of node
 * pointers. Tests change the tree, keep that list or a model in step and hand it to the checker;
 * the long loops then stop at the first failing step. The shuffled timer test also swaps the
 * fixture's comparison to suit the other insert routine.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "vln_core.h"

namespace {

class RbtreeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        vln_rbtree_init(&tree_, &sentinel_, vln_rbtree_insert_value);
    }

    /*
     * Checks every red-black rule and the links below node; returns the
     * black height, or -1 after a failed expectation.
     */
    int check(vln_rbtree_node_t *node, vln_rbtree_node_t *parent)
    {
        // A leaf counts as one black node, so a tree with a single black node has height 2, and -1
        // stays free to mean failure.
        if (node == &sentinel_) {
            return 1;
        }

        EXPECT_EQ(node->parent, parent);
        // Stops before descending through a wrong link, which might lead round in a circle.
        if (node->parent != parent) {
            return -1;
        }

        if (vln_rbt_is_red(node)) {
            EXPECT_TRUE(vln_rbt_is_black(node->left));
            EXPECT_TRUE(vln_rbt_is_black(node->right));
            if (vln_rbt_is_red(node->left) || vln_rbt_is_red(node->right)) {
                return -1;
            }
        }

        // Only strict misorder fails: an equal key may sit on the left, because rotations can move
        // it there.
        if (node->left != &sentinel_) {
            EXPECT_FALSE(cmp_(node, node->left));
        }
        if (node->right != &sentinel_) {
            EXPECT_FALSE(cmp_(node->right, node));
        }

        int lh = check(node->left, node);
        int rh = check(node->right, node);

        EXPECT_EQ(lh, rh);
        if (lh < 0 || lh != rh) {
            return -1;
        }

        return lh + (vln_rbt_is_black(node) ? 1 : 0);
    }

    /* Checks the whole tree and that an in-order walk yields want. */
    void check_tree(const std::vector<vln_rbtree_node_t *> &want)
    {
        ASSERT_TRUE(vln_rbt_is_black(&sentinel_));

        if (tree_.root == &sentinel_) {
            EXPECT_TRUE(want.empty());
            return;
        }

        EXPECT_TRUE(vln_rbt_is_black(tree_.root));
        // A fatal assertion returns from this method only, so callers test HasFailure() to stop
        // their own loops.
        ASSERT_GT(check(tree_.root, nullptr), 0);

        std::vector<vln_rbtree_node_t *> got;
        for (vln_rbtree_node_t *n = vln_rbtree_min(tree_.root, &sentinel_);
             n != nullptr; n = vln_rbtree_next(&tree_, n))
        {
            got.push_back(n);
            // Bounds the walk, so bad links that form a loop fail here instead of running forever.
            ASSERT_LE(got.size(), want.size());
        }

        // Compares pointers, not keys, which also checks the order among equal keys.
        EXPECT_EQ(got, want);
    }

    /* true when a must sort strictly before b in the tree */
    bool (*cmp_)(const vln_rbtree_node_t *a, const vln_rbtree_node_t *b) =
        [](const vln_rbtree_node_t *a, const vln_rbtree_node_t *b) {
            return a->key < b->key;
        };

    vln_rbtree_t       tree_;
    vln_rbtree_node_t  sentinel_;
};

TEST_F(RbtreeTest, EmptyTreeAndSingleNode)
{
    EXPECT_EQ(tree_.root, &sentinel_);
    EXPECT_EQ(tree_.sentinel, &sentinel_);
    EXPECT_EQ(tree_.insert, &vln_rbtree_insert_value);

    vln_rbtree_node_t n = {};
    n.key = 42;
    vln_rbtree_insert(&tree_, &n);

    EXPECT_EQ(tree_.root, &n);
    EXPECT_EQ(n.parent, nullptr);
    EXPECT_TRUE(vln_rbt_is_black(&n));
    EXPECT_EQ(vln_rbtree_next(&tree_, &n), nullptr);

    vln_rbtree_delete(&tree_, &n);
    EXPECT_EQ(tree_.root, &sentinel_);
    // Deletion wipes the node, key included, so a caller that still needs the key must read it
    // first.
    EXPECT_EQ(n.key, 0u);
    EXPECT_EQ(n.left, nullptr);
    EXPECT_EQ(n.right, nullptr);
    EXPECT_EQ(n.parent, nullptr);
}

TEST_F(RbtreeTest, InOrderInsertsAndShuffledDeletesKeepInvariants)
{
    std::vector<vln_rbtree_node_t> nodes(1000);
    std::vector<vln_rbtree_node_t *> live;

    for (size_t i = 0; i < nodes.size(); i++) {
        nodes[i] = {};
        // Rising keys go to the far right, which would turn a tree without rebalancing into a
        // chain of 1000 nodes.
        nodes[i].key = i + 1;
        vln_rbtree_insert(&tree_, &nodes[i]);
        live.push_back(&nodes[i]);
        check_tree(live);
        ASSERT_FALSE(HasFailure()) << "after inserting " << i + 1;
    }

    std::mt19937_64 rng(7);
    std::vector<vln_rbtree_node_t *> order = live;
    std::shuffle(order.begin(), order.end(), rng);

    for (vln_rbtree_node_t *n : order) {
        vln_rbtree_delete(&tree_, n);
        live.erase(std::find(live.begin(), live.end(), n));
        EXPECT_EQ(n->parent, nullptr);
        EXPECT_EQ(n->left, nullptr);
        EXPECT_EQ(n->right, nullptr);
        check_tree(live);
        ASSERT_FALSE(HasFailure()) << "after deleting " << live.size();
    }

    EXPECT_EQ(tree_.root, &sentinel_);
}

TEST_F(RbtreeTest, RandomInsertsAndDeletesWithDuplicateKeys)
{
    std::mt19937_64 rng(12345);
    std::vector<vln_rbtree_node_t> nodes(3000);
    std::vector<bool> in_tree(nodes.size(), false);
    /* expected in-order walk: by key, equal keys in insertion order */
    std::multimap<uint64_t, vln_rbtree_node_t *> model;

    for (int step = 0; step < 20000; step++) {
        size_t i = rng() % nodes.size();

        if (!in_tree[i]) {
            nodes[i] = {};
            nodes[i].key = rng() % 500;   /* many equal keys */
            vln_rbtree_insert(&tree_, &nodes[i]);
            // The multimap puts an equal key after those already present, the same place the tree
            // gives it.
            model.emplace(nodes[i].key, &nodes[i]);

        } else {
            // The model is updated before the tree because deletion clears the node's key, which
            // this lookup needs. Several nodes can share a key, so the right entry is found by its
            // pointer.
            auto range = model.equal_range(nodes[i].key);
            for (auto it = range.first; it != range.second; ++it) {
                if (it->second == &nodes[i]) {
                    model.erase(it);
                    break;
                }
            }
            vln_rbtree_delete(&tree_, &nodes[i]);
        }

        in_tree[i] = !in_tree[i];

        // A full check walks the whole tree, so it runs at every 97th step and at each of the last
        // 99.
        if (step % 97 == 0 || step > 19900) {
            std::vector<vln_rbtree_node_t *> want;
            for (auto &kv : model) {
                want.push_back(kv.second);
            }
            check_tree(want);
            ASSERT_FALSE(HasFailure()) << "at step " << step;
        }
    }
}

TEST_F(RbtreeTest, EqualKeysGoRightOfExistingOnes)
{
    vln_rbtree_node_t a = {}, b = {}, c = {};
    a.key = b.key = c.key = 5;

    vln_rbtree_insert(&tree_, &a);
    vln_rbtree_insert(&tree_, &b);
    EXPECT_EQ(a.right, &b);
    EXPECT_EQ(b.parent, &a);

    // Two red nodes in a row force a rotation that makes b the root with a on its left, so equal
    // keys end up on both sides while the walk still gives a, b, c.
    vln_rbtree_insert(&tree_, &c);
    check_tree({ &a, &b, &c });
}

TEST_F(RbtreeTest, NextOfLargestIsNull)
{
    std::vector<vln_rbtree_node_t> nodes(10);
    vln_rbtree_node_t *largest = nullptr;

    for (size_t i = 0; i < nodes.size(); i++) {
        nodes[i] = {};
        // Since 7 and 10 share no factor, this yields each key from 0 to 9 once, starting 0, 7, 4,
        // 1.
        nodes[i].key = (i * 7) % 10;
        vln_rbtree_insert(&tree_, &nodes[i]);
        if (nodes[i].key == 9) {
            largest = &nodes[i];
        }
    }

    ASSERT_NE(largest, nullptr);
    EXPECT_EQ(vln_rbtree_next(&tree_, largest), nullptr);
    EXPECT_EQ(vln_rbtree_min(tree_.root, &sentinel_)->key, 0u);
}

TEST_F(RbtreeTest, DeletingTheRootKeepsParentLinksSound)
{
    vln_rbtree_node_t a = {}, b = {};
    a.key = 1;
    b.key = 2;

    vln_rbtree_insert(&tree_, &a);
    vln_rbtree_insert(&tree_, &b);
    ASSERT_EQ(tree_.root, &a);

    vln_rbtree_delete(&tree_, &a);
    EXPECT_EQ(tree_.root, &b);
    // The node that moves up must lose its link to a, or an upward walk would enter a deleted
    // node.
    EXPECT_EQ(b.parent, nullptr);
    check_tree({ &b });
}

TEST_F(RbtreeTest, TimerPlacementOrdersAcrossTheWrap)
{
    vln_rbtree_init(&tree_, &sentinel_, vln_rbtree_insert_timer_value);
    cmp_ = [](const vln_rbtree_node_t *a, const vln_rbtree_node_t *b) {
        // Takes the difference modulo 2^64 and reads its sign: UINT64_MAX - 0 is -1 as a signed
        // number, so UINT64_MAX sorts before 0. The order is consistent while keys lie less than
        // 2^63 apart.
        return (int64_t) (a->key - b->key) < 0;
    };

    /* expiry times counted from just before the wrap, inserted shuffled */
    const uint64_t base = UINT64_MAX - 500;
    std::vector<vln_rbtree_node_t> nodes(1000);
    std::vector<size_t> order(nodes.size());

    for (size_t i = 0; i < nodes.size(); i++) {
        nodes[i] = {};
        // Index 500 gets UINT64_MAX and index 501 gets 0, so array order is expiry order and
        // serves as the expected walk.
        nodes[i].key = base + i;     /* i > 500 wraps to small values */
        order[i] = i;
    }

    std::mt19937_64 rng(99);
    std::shuffle(order.begin(), order.end(), rng);

    for (size_t i : order) {
        vln_rbtree_insert(&tree_, &nodes[i]);
    }

    std::vector<vln_rbtree_node_t *> want;
    for (auto &n : nodes) {
        want.push_back(&n);
    }
    check_tree(want);

    /* the earliest expiry is the one before the wrap */
    EXPECT_EQ(vln_rbtree_min(tree_.root, &sentinel_), &nodes[0]);
}

TEST_F(RbtreeTest, TimerKeyAfterWrapSortsAfterKeyBeforeIt)
{
    // The last pair does not wrap but crosses the sign bit: comparing the keys themselves as
    // signed numbers would order it wrongly.
    struct { uint64_t before, after; } cases[] = {
        { UINT64_MAX, 0 },
        { UINT64_MAX - 10, 5 },
        { (uint64_t) INT64_MAX, (uint64_t) INT64_MAX + 1 },
    };

    for (const auto &c : cases) {
        for (int first_after = 0; first_after < 2; first_after++) {
            // Each round needs an empty tree, because the nodes of the previous one have gone out
            // of scope.
            vln_rbtree_init(&tree_, &sentinel_, vln_rbtree_insert_timer_value);

            vln_rbtree_node_t b = {}, a = {};
            b.key = c.before;
            a.key = c.after;

            if (first_after) {
                vln_rbtree_insert(&tree_, &a);
                vln_rbtree_insert(&tree_, &b);
            } else {
                vln_rbtree_insert(&tree_, &b);
                vln_rbtree_insert(&tree_, &a);
            }

            EXPECT_EQ(vln_rbtree_min(tree_.root, &sentinel_), &b)
                << c.before << " vs " << c.after;
            EXPECT_EQ(vln_rbtree_next(&tree_, &b), &a);
        }
    }
}

}  // namespace
