/*
 * Checks the vln hash tables through their calls: the key functions, the exact-name build and
 * lookup, the key arrays with wildcard names, and the combined exact, head and tail lookup. The
 * base fixture gives a test two pools and a log whose lines are captured, so both the return code
 * and the message of a build can be compared. Names become key arrays that point into the test's
 * own strings, the build fills the table, and lookups hash the name with a separate reference
 * function. The wildcard tests add their names first and build afterwards, since building sorts
 * the collected arrays.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "vln_core.h"
#include "log_capture_util.h"

namespace {

using vln_test::captured_log;
using vln_test::capture_writer;

/* 4-byte aligned values for the wildcard tags: value i is &vals[i]. */
uint32_t  vals[64];

// Only the address matters, not what is stored there. The index must stay within 0..63, so longer
// name lists take it modulo 64.
void *
val(int i)
{
    return &vals[i];
}

// Computes h * 31 + c per byte in unsigned 64-bit arithmetic, where overflow wraps and is well
// defined. Bytes are read as unsigned char, so 0xff adds 255 and not -1. For "ab" the result is 97
// * 31 + 98 = 3105.
uint64_t
ref_hash(const std::string &s)
{
    uint64_t  h = 0;

    for (unsigned char c : s) {
        h = h * 31 + c;
    }
    return h;
}

class HashTest : public ::testing::Test {
protected:
    // The log is filled in before the pools are created because both are given its address. A
    // failed ASSERT here keeps the test body from running.
    void SetUp() override
    {
        log_ = {};
        log_.log_level = VLN_LOG_DEBUG;
        log_.writer = capture_writer;
        log_.wdata = &cap_;
        pool_ = vln_create_pool(16384, &log_);
        temp_pool_ = vln_create_pool(16384, &log_);
        ASSERT_NE(pool_, nullptr);
        ASSERT_NE(temp_pool_, nullptr);

        hinit_ = {};
        hinit_.hash = &hash_;
        hinit_.key = vln_hash_key;
        hinit_.max_size = 512;
        hinit_.bucket_size = 64;
        // This name becomes the prefix of the settings in messages, as in test_hash_max_size, so
        // the expected texts further down depend on it.
        hinit_.name = (char *) "test_hash";
        hinit_.pool = pool_;
        hinit_.temp_pool = temp_pool_;
    }

    // The pools were created with the address of log_, so they go here, while log_ and cap_ still
    // exist.
    void TearDown() override
    {
        vln_destroy_pool(temp_pool_);
        vln_destroy_pool(pool_);
    }

    /* Keys for names; the strings must outlive the hash. */
    std::vector<vln_hash_key_t> keys(std::vector<std::string> &names)
    {
        std::vector<vln_hash_key_t> k;
        for (size_t i = 0; i < names.size(); i++) {
            vln_hash_key_t hk;
            hk.key.len = names[i].size();
            // The key points at the string's own bytes. Changing or moving names[i] afterwards
            // leaves the key stale.
            hk.key.data = (u_char *) names[i].data();
            // The hash is taken over the name as spelled, so "Alpha" gets another hash than
            // "alpha".
            hk.key_hash = vln_hash_key(hk.key.data, hk.key.len);
            hk.value = val((int) (i % 64));
            k.push_back(hk);
        }
        return k;
    }

    // Because the hash comes from ref_hash and not from the library, a hit also shows that both
    // compute the same number. The name is passed as given; no case folding happens here.
    void *find(const std::string &name)
    {
        return vln_hash_find(&hash_, ref_hash(name), (u_char *) name.data(),
                             name.size());
    }

    // A substring search over the captured lines, so callers need not know the prefix the log puts
    // before the message.
    bool logged(const std::string &text)
    {
        for (const auto &l : cap_.lines) {
            if (l.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    captured_log     cap_;
    vln_log_t        log_;
    vln_pool_t      *pool_;
    vln_pool_t      *temp_pool_;
    vln_hash_t       hash_ = {};
    vln_hash_init_t  hinit_;
};

TEST_F(HashTest, KeyFunctionsUseTheStep)
{
    std::string s = "Www.Example.COM-0123";
    std::string lower = "www.example.com-0123";

    EXPECT_EQ(vln_hash_key((u_char *) s.data(), s.size()), ref_hash(s));
    EXPECT_EQ(vln_hash_key_lc((u_char *) s.data(), s.size()), ref_hash(lower));

    // Filled with '?' so that a byte the call fails to write shows up in the comparison with
    // lower.
    std::string dst(s.size(), '?');
    EXPECT_EQ(vln_hash_strlow((u_char *) dst.data(), (u_char *) s.data(),
                              s.size()), ref_hash(lower));
    EXPECT_EQ(dst, lower);

    /* long texts wrap in 64 bits */
    std::string longer(1000, '\xff');
    // 31 to the power 13 already exceeds 2^64, so 1000 bytes overflow many times. The 0xff bytes
    // also tell unsigned reads from signed ones.
    EXPECT_EQ(vln_hash_key((u_char *) longer.data(), longer.size()),
              ref_hash(longer));
}

TEST_F(HashTest, EveryNameIsFoundAndOthersAreNot)
{
    std::vector<std::string> names;
    for (int i = 0; i < 2000; i++) {
        // The numbers are multiples of 7919, which keeps the names distinct and leaves
        // "name-1.example" out of the set for the negative lookup below.
        names.push_back("name-" + std::to_string(i * 7919) + ".example");
    }
    auto k = keys(names);
    hinit_.max_size = 4096;
    hinit_.bucket_size = 128;

    ASSERT_EQ(vln_hash_init(&hinit_, k.data(), k.size()), VLN_OK);
    EXPECT_LE(hash_.size, 4096u);
    // An empty log means that the size search succeeded within both limits; a build that has to
    // ignore bucket_size also returns VLN_OK, but warns.
    EXPECT_TRUE(cap_.lines.empty());

    for (size_t i = 0; i < names.size(); i++) {
        ASSERT_EQ(find(names[i]), val((int) (i % 64))) << names[i];
    }
    EXPECT_EQ(find("name-1.example"), nullptr);
    // A stored name with its last byte cut off: a lookup must compare lengths and not accept a
    // prefix.
    EXPECT_EQ(find("name-0.exampl"), nullptr);
    EXPECT_EQ(find(""), nullptr);

    /* buckets start on cache lines and fit the bucket size */
    for (vln_uint_t b = 0; b < hash_.size; b++) {
        vln_hash_entry_t *e = hash_.buckets[b];
        if (e == nullptr) {
            continue;
        }
        EXPECT_EQ((uintptr_t) e % vln_cacheline_size, 0u);
        u_char *p = (u_char *) e;
        // A null value marks the end of a bucket, and only that pointer may be read there, since
        // no len or name need follow it.
        while (e->value) {
            // An entry is a pointer, a 2-byte length and the name, padded to pointer size. With
            // 8-byte pointers a 14-byte name takes 8 + align(16, 8) = 24 bytes.
            p += sizeof(void *) + vln_align(e->len + 2, sizeof(void *));
            e = (vln_hash_entry_t *) p;
        }
        // After the loop p stands on the terminator, so its pointer is added to the bytes used by
        // the entries.
        EXPECT_LE((size_t) (p - (u_char *) hash_.buckets[b]) + sizeof(void *),
                  hinit_.bucket_size);
    }
}

TEST_F(HashTest, NoNamesGiveOneEmptyBucket)
{
    ASSERT_EQ(vln_hash_init(&hinit_, nullptr, 0), VLN_OK);
    EXPECT_EQ(hash_.size, 1u);
    // With one bucket every hash leads to index 0, so the lookups below do reach this null bucket
    // and have to cope with it.
    EXPECT_EQ(hash_.buckets[0], nullptr);
    EXPECT_EQ(find("anything"), nullptr);
    EXPECT_EQ(find(""), nullptr);
}

TEST_F(HashTest, NamesSharingABucketAndCase)
{
    std::vector<std::string> names = { "Alpha", "beta", "gamma", "delta" };
    auto k = keys(names);
    hinit_.max_size = 1;          /* all in one bucket */
    hinit_.bucket_size = 256;

    ASSERT_EQ(vln_hash_init(&hinit_, k.data(), k.size()), VLN_OK);
    EXPECT_EQ(hash_.size, 1u);

    /* entries are stored lower-cased; lookups must be lower case */
    std::string lower = "alpha", upper = "Alpha";
    // Both lookups use the hash of "Alpha", the one the entry was built with, so only the compared
    // bytes differ between them.
    EXPECT_EQ(vln_hash_find(&hash_, k[0].key_hash, (u_char *) lower.data(), 5),
              val(0));
    EXPECT_EQ(vln_hash_find(&hash_, k[0].key_hash, (u_char *) upper.data(), 5),
              nullptr);
    EXPECT_EQ(find("beta"), val(1));
    EXPECT_EQ(find("gamma"), val(2));
    EXPECT_EQ(find("delta"), val(3));
}

TEST_F(HashTest, NullKeysAreSkipped)
{
    std::vector<std::string> names = { "one", "two", "three" };
    auto k = keys(names);
    // Only the data pointer is cleared; length, hash and value stay set, and the count passed to
    // the build is still 3. The null pointer alone makes the build leave the entry out.
    k[1].key.data = nullptr;

    ASSERT_EQ(vln_hash_init(&hinit_, k.data(), k.size()), VLN_OK);
    EXPECT_EQ(find("one"), val(0));
    EXPECT_EQ(find("two"), nullptr);
    EXPECT_EQ(find("three"), val(2));
}

TEST_F(HashTest, BuildFailuresNameTheSetting)
{
    std::string long_name(100, 'x');
    std::vector<std::string> names = { "short", long_name };

    // The last row fails on the 100-byte name: 8 + align(102, 8) + 8 = 120 bytes against a limit
    // of 64. That name does not fit in the first row either, so its message also shows that
    // max_size is checked earlier.
    struct {
        vln_uint_t   max_size;
        vln_uint_t   bucket_size;
        const char  *message;
    } cases[] = {
        { 0, 64, "could not build test_hash, you should increase "
                 "test_hash_max_size: 0" },
        { 512, 65536 - 64 + 1, "could not build test_hash, too large "
                               "test_hash_bucket_size: 65473" },
        { 512, 64, "could not build test_hash, you should increase "
                   "test_hash_bucket_size: 64" },
    };

    for (const auto &c : cases) {
        // Lines pile up across cases, and the check for exactly one line needs a fresh start.
        cap_.lines.clear();
        auto k = keys(names);
        hinit_.max_size = c.max_size;
        hinit_.bucket_size = c.bucket_size;

        EXPECT_EQ(vln_hash_init(&hinit_, k.data(), k.size()), VLN_ERROR);
        EXPECT_TRUE(logged(c.message)) << c.message;
        ASSERT_EQ(cap_.lines.size(), 1u);
        EXPECT_NE(cap_.lines[0].find("[emerg]"), std::string::npos)
            << cap_.lines[0];
    }
}

TEST_F(HashTest, SmallMaxSizeBuildsAfterWarning)
{
    std::vector<std::string> names;
    for (int i = 0; i < 100; i++) {
        names.push_back("host" + std::to_string(i));
    }
    auto k = keys(names);
    hinit_.max_size = 4;
    // An entry here takes 16 bytes, so a 32-byte bucket holds one of them plus the 8-byte
    // terminator. Four buckets have room for 4 of the 100 names, which forces the build to exceed
    // bucket_size.
    hinit_.bucket_size = 32;

    ASSERT_EQ(vln_hash_init(&hinit_, k.data(), k.size()), VLN_OK);
    EXPECT_EQ(hash_.size, 4u);
    ASSERT_EQ(cap_.lines.size(), 1u);
    EXPECT_TRUE(logged("[warn]"));
    EXPECT_TRUE(logged("could not build optimal test_hash, you should "
                       "increase either test_hash_max_size: 4 or "
                       "test_hash_bucket_size: 32; ignoring "
                       "test_hash_bucket_size"));

    for (size_t i = 0; i < names.size(); i++) {
        EXPECT_EQ(find(names[i]), val((int) (i % 64))) << names[i];
    }
}

/*
 * Buckets of long names pass 64K bytes: a 16-bit count would wrap, pass
 * the limit check and undersize the buckets (the sanitizer catches the
 * overflow while the entries are written).
 */
TEST_F(HashTest, LongNamesBeyondSixteenBitCounts)
{
    // An entry takes 8 + align(40002, 8) = 40016 bytes, two take 80032. Cut to 16 bits that would
    // be 14496, well below the limit.
    std::vector<std::string> names = { std::string(40000, 'a'),
                                       std::string(40000, 'b') };
    auto k = keys(names);
    hinit_.max_size = 1;
    // 65472 is the largest value accepted; one more is refused as too large in
    // BuildFailuresNameTheSetting. A single name fits, so the failure comes from the two sharing a
    // bucket.
    hinit_.bucket_size = 65536 - 64;

    EXPECT_EQ(vln_hash_init(&hinit_, k.data(), k.size()), VLN_ERROR);
    EXPECT_TRUE(logged("could not build optimal test_hash"));
    EXPECT_TRUE(logged("could not build test_hash, you should increase "
                       "test_hash_max_size: 1"));

    /* with room for more buckets the size search must keep them apart */
    std::vector<std::string> more;
    for (char c = 'a'; c < 'e'; c++) {
        // Names of 33001 bytes give entries of 33016. Two of them need 66032 bytes plus the
        // terminator, over 65472, so the four names need a bucket each.
        more.push_back(std::string(33000, c) + c);
    }
    auto k2 = keys(more);
    hinit_.max_size = 64;
    cap_.lines.clear();

    ASSERT_EQ(vln_hash_init(&hinit_, k2.data(), k2.size()), VLN_OK);
    EXPECT_TRUE(cap_.lines.empty());
    EXPECT_GE(hash_.size, 4u);

    std::vector<vln_uint_t> used;
    for (size_t i = 0; i < more.size(); i++) {
        EXPECT_EQ(find(more[i]), val((int) i));
        used.push_back(k2[i].key_hash % hash_.size);
    }
    // std::unique only compares neighbours, so the bucket numbers are sorted first. It returns
    // end() when no two names share a bucket.
    std::sort(used.begin(), used.end());
    EXPECT_EQ(std::unique(used.begin(), used.end()), used.end());
}

TEST_F(HashTest, EntryLayout)
{
    EXPECT_EQ(offsetof(vln_hash_entry_t, len), sizeof(void *));
    EXPECT_EQ(offsetof(vln_hash_entry_t, name), sizeof(void *) + 2);
    // 24 bytes holds for 8-byte pointers, as do the sums in the rest of this test.
    EXPECT_EQ(sizeof(vln_hash_wildcard_t), 24u);

    /* a name whose entry exactly fills the bucket (with the terminator) */
    std::vector<std::string> names = { std::string(46, 'q') };
    auto k = keys(names);
    hinit_.bucket_size = 64;       /* 8 + align(48, 8) + 8 */
    ASSERT_EQ(vln_hash_init(&hinit_, k.data(), k.size()), VLN_OK);
    EXPECT_EQ(find(names[0]), val(0));

    names[0].push_back('q');       /* one byte more needs 72 */
    // The keys are made again because push_back changed the length and may have moved the string's
    // bytes. The entry is now 8 + align(49, 8) = 64 bytes, and the terminator no longer fits.
    k = keys(names);
    EXPECT_EQ(vln_hash_init(&hinit_, k.data(), k.size()), VLN_ERROR);
}

/* Keys arrays and the wildcard forms ------------------------------------ */

class HashKeysTest : public HashTest {
protected:
    // The base SetUp has to run first, as the key arrays take their memory from its pools.
    void SetUp() override
    {
        HashTest::SetUp();
        ha_ = {};
        ha_.pool = pool_;
        ha_.temp_pool = temp_pool_;
        ASSERT_EQ(vln_hash_keys_array_init(&ha_, VLN_HASH_SMALL), VLN_OK);
    }

    /* Adds a copy of text (kept alive by the test) and returns the code. */
    vln_int_t add(const std::string &text, int v,
        vln_uint_t flags = VLN_HASH_WILDCARD_KEY)
    {
        // Each text sits in its own heap string. Growing the vector then moves only the pointers,
        // while the bytes that earlier keys refer to stay in place. The copy is also writable,
        // which matters because adding a key may lower its case in place.
        texts_.push_back(std::make_unique<std::string>(text));
        vln_str_t key;
        key.len = texts_.back()->size();
        key.data = (u_char *) texts_.back()->data();
        return vln_hash_add_key(&ha_, &key, val(v), flags);
    }

    // Static, since qsort takes a plain function pointer. No lengths are passed to the comparison,
    // so it relies on how the stored keys are terminated.
    static int cmp_dns(const void *a, const void *b)
    {
        return (int) vln_dns_strcmp(((vln_hash_key_t *) a)->key.data,
                                    ((vln_hash_key_t *) b)->key.data);
    }

    /* Builds the combined hash from what was added. */
    void build()
    {
        // Redirects the exact build from hash_ to the combined hash, so find() does not see these
        // names; lookup() does.
        hinit_.hash = &combined_.hash;
        hinit_.bucket_size = 128;
        ASSERT_EQ(vln_hash_init(&hinit_, (vln_hash_key_t *) ha_.keys.elts,
                                ha_.keys.nelts), VLN_OK);

        struct { vln_array_t *a; vln_hash_wildcard_t **to; } wc[] = {
            { &ha_.dns_wc_head, &combined_.wc_head },
            { &ha_.dns_wc_tail, &combined_.wc_tail },
        };

        for (auto &w : wc) {
            // Skipping an empty array leaves the matching pointer in combined_ null, which is how
            // a lookup knows that the part is absent.
            if (w.a->nelts == 0) {
                continue;
            }
            qsort(w.a->elts, w.a->nelts, sizeof(vln_hash_key_t), cmp_dns);
            // The wildcard build hands its result back through this field. It is cleared on each
            // pass, or the tail build would start with the head's table still set.
            hinit_.hash = nullptr;
            ASSERT_EQ(vln_hash_wildcard_init(&hinit_,
                                             (vln_hash_key_t *) w.a->elts,
                                             w.a->nelts), VLN_OK);
            *w.to = (vln_hash_wildcard_t *) hinit_.hash;
        }
    }

    void *lookup(const std::string &name)
    {
        return vln_hash_find_combined(&combined_, ref_hash(name),
                                      (u_char *) name.data(), name.size());
    }

    // Reads the stored form of the i-th head wildcard. The index follows the order of adding only
    // until build() sorts the array.
    std::string head(size_t i)
    {
        auto *k = (vln_hash_key_t *) ha_.dns_wc_head.elts;
        return std::string((char *) k[i].key.data, k[i].key.len);
    }

    vln_hash_keys_arrays_t                     ha_;
    vln_hash_combined_t                        combined_ = {};
    std::vector<std::unique_ptr<std::string>>  texts_;
};

TEST_F(HashKeysTest, ArraysInit)
{
    EXPECT_EQ(ha_.hsize, 107u);
    EXPECT_EQ(ha_.keys.nalloc, 4u);
    EXPECT_EQ(ha_.dns_wc_head.size, sizeof(vln_hash_key_t));

    vln_hash_keys_arrays_t large = {};
    large.pool = pool_;
    large.temp_pool = temp_pool_;
    ASSERT_EQ(vln_hash_keys_array_init(&large, VLN_HASH_LARGE), VLN_OK);
    EXPECT_EQ(large.hsize, 10007u);
    EXPECT_EQ(large.keys.nalloc, 16384u);
    EXPECT_EQ(large.dns_wc_tail.nalloc, 16384u);
    // With 10007 slots, 10006 is the last index, so this and the next check show that the slot
    // arrays are zeroed to their end.
    EXPECT_EQ(large.keys_hash[10006].elts, nullptr);
    EXPECT_EQ(large.dns_wc_tail_hash[10006].nelts, 0u);
}

TEST_F(HashKeysTest, DuplicatesAreBusy)
{
    EXPECT_EQ(add("B.c", 1), VLN_OK);
    EXPECT_EQ(add("b.C", 2), VLN_BUSY);
    // A leading dot covers the name itself as well as the names below it, so ".b.c" collides with
    // the exact "b.c". "*.p.q" covers only names below, which is why "p.q" can still be added
    // later.
    EXPECT_EQ(add(".b.c", 3), VLN_BUSY);

    EXPECT_EQ(add(".x.y", 4), VLN_OK);
    EXPECT_EQ(add("x.y", 5), VLN_BUSY);
    EXPECT_EQ(add("*.x.y", 6), VLN_BUSY);

    EXPECT_EQ(add("*.p.q", 7), VLN_OK);
    EXPECT_EQ(add("*.P.Q", 8), VLN_BUSY);
    EXPECT_EQ(add("p.q", 9), VLN_OK);

    EXPECT_EQ(add("a.b.*", 10), VLN_OK);
    EXPECT_EQ(add("A.B.*", 11), VLN_BUSY);

    // Refused names leave nothing behind. The exact keys are "b.c" and "p.q"; ".x.y" blocks the
    // exact "x.y" but is stored among the head wildcards only.
    EXPECT_EQ(ha_.keys.nelts, 2u);
    EXPECT_EQ(ha_.dns_wc_head.nelts, 2u);
    EXPECT_EQ(ha_.dns_wc_tail.nelts, 1u);
}

TEST_F(HashKeysTest, UnsupportedWildcardsAreDeclined)
{
    // A "*" has to be a whole first or last label, used once and with a name beside it, and ".."
    // is refused anywhere. The text with a NUL byte needs the explicit length 3, since the literal
    // alone would end after "a".
    const std::string bad[] = {
        "*.*.b", "a*.b.c", "*a.b.c", "a.*.c", "b..c", "*.b..c",
        "a.b*", "*", "*.", std::string("a\0b", 3), "*.b.c..",
    };

    for (const auto &b : bad) {
        EXPECT_EQ(add(b, 1), VLN_DECLINED) << b;
    }

    EXPECT_EQ(ha_.keys.nelts, 0u);
    EXPECT_EQ(ha_.dns_wc_head.nelts, 0u);
    EXPECT_EQ(ha_.dns_wc_tail.nelts, 0u);

    /* without the wildcard flag a "*" is just a byte of an exact name */
    EXPECT_EQ(add("a*.b", 1, 0), VLN_OK);
    /* a dot at the very end is an exact name */
    EXPECT_EQ(add("b.c.", 2), VLN_OK);
    EXPECT_EQ(ha_.keys.nelts, 2u);
}

TEST_F(HashKeysTest, BytesAfterTheKeyAreNotRead)
{
    /* the key is "ab." inside a longer buffer whose next byte is a dot */
    std::string buf = "ab..";
    // Length 3 ends the key at the first dot. Looking one byte further would find ".." and decline
    // the name.
    vln_str_t key = { 3, (u_char *) buf.data() };

    EXPECT_EQ(vln_hash_add_key(&ha_, &key, val(1), VLN_HASH_WILDCARD_KEY),
              VLN_OK);
    EXPECT_EQ(ha_.keys.nelts, 1u);
}

TEST_F(HashKeysTest, WildcardsAreStoredInLabelOrder)
{
    ASSERT_EQ(add("*.Example.COM", 1), VLN_OK);
    ASSERT_EQ(add(".sub.org", 2), VLN_OK);
    ASSERT_EQ(add("WWW.Example.*", 3), VLN_OK);

    // Head names are stored with their labels reversed. The final dot in "com.example." means that
    // only names below match; "org.sub" has none, as the name itself matches too.
    EXPECT_EQ(head(0), "com.example.");
    EXPECT_EQ(head(1), "org.sub");
    EXPECT_EQ(head(0).c_str()[head(0).size()], '\0');

    auto *t = (vln_hash_key_t *) ha_.dns_wc_tail.elts;
    // Tail names keep their label order and just lose the ".*".
    EXPECT_EQ(std::string((char *) t[0].key.data, t[0].key.len), "www.example");
    EXPECT_EQ(t[0].key.data[t[0].key.len], '\0');
    EXPECT_EQ(t[0].value, val(3));

    /* the read-only flag leaves exact names as given */
    std::string ro = "MiXeD";
    vln_str_t key = { ro.size(), (u_char *) ro.data() };
    EXPECT_EQ(vln_hash_add_key(&ha_, &key, val(4), VLN_HASH_READONLY_KEY),
              VLN_OK);
    EXPECT_EQ(ro, "MiXeD");
    // Without the read-only flag the caller's buffer itself is lowered, so it must be writable.
    std::string lc = "LoWeR";
    key = { lc.size(), (u_char *) lc.data() };
    EXPECT_EQ(vln_hash_add_key(&ha_, &key, val(5), 0), VLN_OK);
    EXPECT_EQ(lc, "lower");
}

TEST_F(HashKeysTest, CombinedLookups)
{
    ASSERT_EQ(add("*.b.c", 1), VLN_OK);
    ASSERT_EQ(add("a.b.*", 2), VLN_OK);
    ASSERT_EQ(add(".d.e", 3), VLN_OK);
    ASSERT_EQ(add("exact.b.c", 4), VLN_OK);
    ASSERT_EQ(add("*.x.b.c", 5), VLN_OK);
    ASSERT_EQ(add("*.c", 6), VLN_OK);
    ASSERT_EQ(add("www.*", 7), VLN_OK);
    ASSERT_EQ(add("www.q.*", 8), VLN_OK);
    ASSERT_EQ(add(".e", 9), VLN_OK);
    // Comes after the last add, because names added later would not be in the built tables.
    build();

    struct { const char *name; int want; } cases[] = {
        { "x.b.c", 1 },
        { "deep.y.b.c", 1 },
        { "b.c", 6 },             /* below c, not below b.c */
        { "c", -1 },
        { "a.b.y", 2 },
        { "a.b", -1 },
        { "a.b.y.z", 2 },
        { "d.e", 3 },
        { "x.y.d.e", 3 },
        { "e", 9 },
        { "zz.e", 9 },
        { "exact.b.c", 4 },       /* exact before the wildcards */
        { "x.x.b.c", 5 },
        { "x.b.c.d", -1 },
        { "www.z", 7 },
        { "www.q.r", 8 },
        { "www.q", 7 },
        { "www", -1 },
        { "", -1 },
        { "f", -1 },
    };

    for (const auto &c : cases) {
        // val(-1) would point before the array, so the negative marker is turned into a null
        // pointer first.
        void *want = c.want < 0 ? nullptr : val(c.want);
        EXPECT_EQ(lookup(c.name), want) << c.name;
    }

    /* the two wildcard forms with both hashes present */
    EXPECT_EQ(vln_hash_find_wc_head(combined_.wc_head, (u_char *) "q.b.c", 5),
              val(1));
    // "a.b.c" fits both "*.b.c" and "a.b.*". Asking the tail table directly gives 2 whatever the
    // head table holds.
    EXPECT_EQ(vln_hash_find_wc_tail(combined_.wc_tail, (u_char *) "a.b.c", 5),
              val(2));
    EXPECT_EQ(vln_hash_find_wc_tail(combined_.wc_tail, (u_char *) "nodot", 5),
              nullptr);
}

TEST_F(HashKeysTest, CombinedWithOnlySomeParts)
{
    ASSERT_EQ(add("only.exact", 1), VLN_OK);
    build();
    EXPECT_EQ(combined_.wc_head, nullptr);
    EXPECT_EQ(lookup("only.exact"), val(1));
    EXPECT_EQ(lookup("other.exact"), nullptr);

    vln_hash_combined_t empty = {};
    // A zeroed hash has size 0 and no buckets, so the lookup must not get as far as choosing a
    // bucket.
    EXPECT_EQ(vln_hash_find_combined(&empty, 0, (u_char *) "x", 1), nullptr);
}

}  // namespace
