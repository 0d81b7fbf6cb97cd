/*
 * The file cache's own parts on a small keys zone: the key, its CRC and
 * header start, the file header's bytes, hashed names, the entry
 * machine (min_uses, counts, the update mark, freeing), forced expiry of
 * a full zone, the Vary variant hash, the open checks on crafted files,
 * and `*_cache_valid`.
 */
#include "vln_http.h"
#include "velno.h"

#include "vln_http_upstream.h"
#include "vln_http_cache.h"
#include "log_capture_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The high nibble comes first, so the byte 0x9c gives "9c" and a 16-byte hash gives 32 lower-case
// digits, the same order that the hashed file names use.
std::string hex(const u_char *p, size_t n)
{
    static const char  d[] = "0123456789abcdef";
    std::string        s;

    for (size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }

    return s;
}


// The fixture lays a private keys zone over heap memory and runs the cache's own init on it, so
// tests can read cache_.sh and the nodes directly. One request object, r_, serves every record: a
// test that needs several records keeps the pointers it got, since r_.cache is replaced by the
// next call.
class FileCache : public ::testing::Test {
protected:
    // Twelve pages of 4096 bytes, 49152 in all, are few enough for the full-zone test to run out
    // of room well within its limit of 10000 entries.
    static constexpr size_t  kZone = 12 * 4096;

    void SetUp() override
    {
        if (vln_cached_time == NULL) {
            vln_time_init();
        }

        // The process-wide page size is fixed at 4096 (shift 12, as 1 << 12 is 4096) so that the
        // zone holds the same layout on any machine. It must be set before vln_slab_sizes_init(),
        // and the old values are kept for TearDown().
        saved_pagesize_ = vln_pagesize;
        saved_shift_ = vln_pagesize_shift;
        vln_pagesize = 4096;
        vln_pagesize_shift = 12;
        vln_slab_sizes_init();
        vln_crc32_table_init();

        saved_cycle_ = vln_cycle;
        cycle_ = {};
        cycle_.log = log_.get();
        vln_cycle = &cycle_;

        pool_ = vln_create_pool(16384, log_.get());
        ASSERT_NE(pool_, nullptr);

        // The size is a multiple of the alignment, as aligned_alloc() requires. The memory comes
        // uninitialised, so it is cleared before the pool header at its start is filled in.
        zone_ = (u_char *) aligned_alloc(4096, kZone);
        ASSERT_NE(zone_, nullptr);
        memset(zone_, 0, kZone);

        vln_slab_pool_t *sp = (vln_slab_pool_t *) zone_;
        // The pool header occupies the first bytes of the zone itself. Its bounds, smallest shift
        // and mutex are set before vln_slab_init() takes over the rest.
        sp->end = zone_ + kZone;
        sp->min_shift = 3;
        sp->addr = zone_;
        vln_shmtx_create(&sp->mutex, &sp->lock, nullptr);
        vln_slab_init(sp);
        sp->log_ctx = (u_char *) "";

        path_ = {};
        path_.name.data = (u_char *) "/tmp/c";
        path_.name.len = 6;
        // Two directory levels, of one and two hex digits. len counts what they add to a name, a
        // digit and a slash plus two digits and a slash: 2 + 3 = 5 bytes, as in "/c/29".
        path_.level[0] = 1;
        path_.level[1] = 2;
        path_.len = 2 + 3;

        cache_ = {};
        cache_.path = &path_;
        cache_.inactive = 600;
        // The largest offset keeps the size limit out of the way; the trimming test lowers it to 2
        // after its entries are made.
        cache_.max_size = VLN_MAX_OFF_T_VALUE;
        cache_.manager_files = 100;
        cache_.manager_threshold = 200;

        shm_ = {};
        shm_.shm.addr = zone_;
        shm_.shm.size = kZone;
        shm_.shm.name.data = (u_char *) "z";
        shm_.shm.name.len = 1;
        shm_.shm.log = log_.get();
        shm_.data = &cache_;
        cache_.shm_zone = &shm_;

        // The null second argument means there is no earlier zone to take over, so init must build
        // the shared part itself. The checks below pin the starting state, with the watermark at
        // its unset value until a forced expiry lowers it.
        ASSERT_EQ(vln_http_file_cache_init(&shm_, nullptr), VLN_OK);
        ASSERT_NE(cache_.sh, nullptr);
        EXPECT_EQ(cache_.sh->cold, 1u);
        EXPECT_EQ(cache_.sh->watermark, (vln_uint_t) -1);
    }

    void TearDown() override
    {
        // The pool and zone go first, then the globals. The slab sizes are computed again last
        // because they depend on the page size just restored.
        vln_destroy_pool(pool_);
        free(zone_);
        vln_cycle = saved_cycle_;
        vln_pagesize = saved_pagesize_;
        vln_pagesize_shift = saved_shift_;
        vln_slab_sizes_init();
    }

    /* A record with the key parts (the request's pool). */
    vln_http_cache_t *record(const std::vector<std::string> &parts,
                             vln_uint_t min_uses = 1)
    {
        conn_.log = log_.get();
        conn_.pool = pool_;
        // Clearing the request drops its previous cache pointer and header lists. Anything a test
        // puts in r_ therefore has to be set after this call, as the variant test does with its
        // header list.
        r_ = {};
        r_.connection = &conn_;
        r_.pool = pool_;

        EXPECT_EQ(vln_http_file_cache_new(&r_), VLN_OK);

        // The parts are stored as counted strings without a terminator; the extra byte only keeps
        // the allocation non-empty for an empty part.
        for (const std::string &p : parts) {
            vln_str_t *k = (vln_str_t *) vln_array_push(&r_.cache->keys);
            k->len = p.size();
            k->data = (u_char *) vln_pnalloc(pool_, p.size() + 1);
            memcpy(k->data, p.data(), p.size());
        }

        // The key is hashed over the parts in order, so this has to follow the pushes. It also
        // fixes header_start, which depends on their total length.
        vln_http_file_cache_create_key(&r_);

        r_.cache->file_cache = &cache_;
        r_.cache->min_uses = min_uses;
        // body_start is set here as the upper bound for a header, and the file name "F" is what
        // the open checks print in their messages.
        r_.cache->body_start = 4096;
        r_.cache->file.name.data = (u_char *) "F";
        r_.cache->file.name.len = 1;

        return r_.cache;
    }

    vln_http_file_cache_node_t *node(const std::string &key)
    {
        // The lookup takes no reference, so a test can ask for a node without changing its count.
        // It does go through record(), which replaces r_.cache, and it gives null once the entry
        // is gone.
        vln_http_cache_t *c = record({ key });
        return vln_http_file_cache_lookup(&cache_, c->key);
    }

    vln_test::Log                log_;
    vln_pool_t                 *pool_ = nullptr;
    u_char                     *zone_ = nullptr;
    vln_path_t                  path_;
    vln_http_file_cache_t       cache_;
    vln_shm_zone_t              shm_;
    vln_connection_t            conn_ {};
    vln_http_request_t          r_ {};
    vln_cycle_t                 cycle_;
    vln_cycle_t                *saved_cycle_ = nullptr;
    vln_uint_t                  saved_pagesize_ = 0;
    vln_uint_t                  saved_shift_ = 0;
};


TEST_F(FileCache, KeyCrcMd5AndHeaderStart)
{
    // The parts are hashed as one run of bytes, with no separator, so "1234" and "56789" must give
    // the values of "123456789".
    vln_http_cache_t *c = record({ "1234", "56789" });

    /* the standard check values of CRC-32 and MD5 over "123456789" */
    EXPECT_EQ(c->crc32, 0xcbf43926u);
    EXPECT_EQ(hex(c->key, 16), "25f9e794323b453885f5181f1b624d0b");
    EXPECT_EQ(memcmp(c->main, c->key, 16), 0);
    // The fixed header takes 336 bytes, "\nKEY: " 6, the key 9 and the closing newline 1, so the
    // response header starts at 352.
    EXPECT_EQ(c->header_start, 336u + 6 + 9 + 1);
}


TEST_F(FileCache, HashedNamesTakeTheLevelsFromTheEnd)
{
    u_char   key[16], name[64];

    for (int i = 0; i < 16; i++) {
        key[i] = (u_char) (0x10 + i);
    }

    // The last two bytes are chosen so that the levels cross a byte boundary. The digits end in 0,
    // 2, 9, c: the first level takes "c", the second the two before it, "29", and the file name
    // still carries all 32 digits.
    key[14] = 0x02;
    key[15] = 0x9c;

    vln_http_file_cache_name_of(&path_, key, name);

    EXPECT_STREQ((char *) name,
                 "/tmp/c/c/29/101112131415161718191a1b1c1d029c");
}


TEST_F(FileCache, TheHeaderIsWrittenByteForByte)
{
    vln_http_cache_t *c = record({ "http://h", "/a" });

    // Eight different bytes make a swapped or shortened field visible, where a small number would
    // leave most of them zero.
    c->valid_sec = 0x0102030405060708LL;
    c->updating_sec = 7;
    c->error_sec = 9;
    c->last_modified = -1;
    c->date = 1000;
    c->body_start = 500;
    c->etag.data = (u_char *) "\"e\"";
    c->etag.len = 3;

    // The buffer starts as 0xee and is one byte longer than the header. Zeros found later must
    // therefore have been written by the call, and the last byte shows that nothing ran past
    // header_start.
    std::vector<u_char> buf(c->header_start + 1, 0xee);

    ASSERT_EQ(vln_http_file_cache_set_header(&r_, buf.data()), VLN_OK);

    // Bytes are gathered from the highest offset down, so the lowest address ends up least
    // significant. This spells out little-endian order without depending on the host or on the
    // struct's layout.
    auto u64 = [&](size_t at) {
        uint64_t v = 0;
        for (int i = 7; i >= 0; i--) { v = (v << 8) | buf[at + i]; }
        return v;
    };
    auto u16 = [&](size_t at) { return buf[at] | (buf[at + 1] << 8); };

    // The first field is the format version, 5. The crafted file that puts 4 here is refused for a
    // version mismatch.
    EXPECT_EQ(u64(0), 5u);
    EXPECT_EQ(u64(8), 0x0102030405060708ULL);
    EXPECT_EQ(u64(16), 7u);
    EXPECT_EQ(u64(24), 9u);
    EXPECT_EQ(u64(32), ~0ULL);
    EXPECT_EQ(u64(40), 1000u);
    EXPECT_EQ(buf[48] | (buf[49] << 8) | (buf[50] << 16)
              | ((uint32_t) buf[51] << 24), c->crc32);
    EXPECT_EQ(u16(52), 0);
    EXPECT_EQ(u16(54), (int) c->header_start);
    // 500 is 0x01f4, stored as f4 01. The tag's length follows in one byte at 58 and its text from
    // 59, so a 3-byte tag ends at 61.
    EXPECT_EQ(u16(56), 500);
    EXPECT_EQ(buf[58], 3);
    EXPECT_EQ(std::string((char *) &buf[59], 3), "\"e\"");

    /* unused bytes of the tag and vary, and the tail, are zero */
    for (size_t i = 62; i < 336; i++) {
        ASSERT_EQ(buf[i], 0) << i;
    }

    // The key line holds both parts joined, 6 + 10 + 1 = 17 bytes, which fills the space exactly
    // up to header_start.
    EXPECT_EQ(std::string((char *) &buf[336], c->header_start - 336),
              "\nKEY: http://h/a\n");
    EXPECT_EQ(buf[c->header_start], 0xee);
}


TEST_F(FileCache, EntriesCountUsesAndMinUses)
{
    vln_http_cache_t *a = record({ "k" }, 2);

    /* new: nothing to read; uses 1 of 2 */
    EXPECT_EQ(vln_http_file_cache_exists(&cache_, a), VLN_DECLINED);
    // The node belongs to the zone and not to the record, so the pointer can still be read after
    // the record is released, as long as the entry stays.
    vln_http_file_cache_node_t *n = a->node;
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->count, 1u);
    EXPECT_EQ(n->uses, 1u);
    EXPECT_EQ(cache_.sh->count, 1u);

    /* a second look by the same record changes no counts */
    EXPECT_EQ(vln_http_file_cache_exists(&cache_, a), VLN_AGAIN);
    EXPECT_EQ(n->count, 1u);

    /* released: a node min_uses keeps waiting stays in the zone */
    vln_http_file_cache_free(a, nullptr);
    EXPECT_EQ(n->count, 0u);
    EXPECT_EQ(node("k"), n);

    // A second record of the same key finds the waiting node. Its use is number 2 of 2, which
    // meets min_uses, so the answer changes from declined to OK.
    vln_http_cache_t *b = record({ "k" }, 2);
    EXPECT_EQ(vln_http_file_cache_exists(&cache_, b), VLN_OK);
    EXPECT_EQ(n->uses, 2u);
    EXPECT_EQ(n->count, 1u);

    /* with min_uses 1 an unused node without a file goes on release */
    b->min_uses = 1;
    vln_http_file_cache_free(b, nullptr);
    EXPECT_EQ(node("k"), nullptr);
    EXPECT_EQ(cache_.sh->count, 0u);
}


TEST_F(FileCache, TheUpdateMarkIsClearedOnlyByItsHolder)
{
    vln_http_cache_t *a = record({ "u" });
    vln_http_cache_t *b;

    ASSERT_EQ(vln_http_file_cache_exists(&cache_, a), VLN_DECLINED);
    vln_http_file_cache_node_t *n = a->node;

    // The node is put by hand into the state of a file being refreshed. The mark is tied to
    // lock_time: the node says 5000 while the first record still holds 4000, so that record no
    // longer owns it.
    n->exists = 1;
    n->updating = 1;
    n->lock_time = 5000;
    a->updating = 1;
    a->lock_time = 4000;    /* a lock another request took over since */

    b = record({ "u" });
    ASSERT_EQ(vln_http_file_cache_exists(&cache_, b), VLN_OK);
    EXPECT_EQ(b->exists, 1u);
    EXPECT_EQ(n->count, 2u);

    // The late holder gives back its reference, taking the count from 2 to 1, and is flagged as
    // updated, but the mark stays because 4000 does not match 5000. The second record's 5000 does
    // match and clears it.
    vln_http_file_cache_free(a, nullptr);
    EXPECT_EQ(n->updating, 1u);
    EXPECT_TRUE(a->updated);

    b->updating = 1;
    b->lock_time = 5000;
    vln_http_file_cache_free(b, nullptr);
    EXPECT_EQ(n->updating, 0u);
    EXPECT_EQ(n->count, 0u);

    /* a file entry stays */
    EXPECT_EQ(node("u"), n);
}


TEST_F(FileCache, CachedErrorsLiveUntilTheirValidity)
{
    vln_http_cache_t *a = record({ "e" });

    ASSERT_EQ(vln_http_file_cache_exists(&cache_, a), VLN_DECLINED);
    // The error and its end time are set on the record only; releasing it copies them to the node,
    // where the next record of the key finds them.
    a->error = 502;
    a->valid_sec = vln_time() + 10;
    vln_http_file_cache_free(a, nullptr);

    vln_http_cache_t *b = record({ "e" });
    EXPECT_EQ(vln_http_file_cache_exists(&cache_, b), VLN_OK);
    EXPECT_EQ(b->error, 502u);
    // The entry has to survive this release, since the next step writes its valid_sec through a
    // fresh lookup.
    vln_http_file_cache_free(b, nullptr);

    /* expired: the entry is renewed and asked for again */
    node("e")->valid_sec = vln_time() - 1;
    vln_http_cache_t *c = record({ "e" });
    EXPECT_EQ(vln_http_file_cache_exists(&cache_, c), VLN_DECLINED);
    EXPECT_EQ(c->error, 0u);
    EXPECT_EQ(c->node->error, 0u);
}


TEST_F(FileCache, AFullZoneExpiresTheOldestUnusedEntryOnce)
{
    std::vector<std::string>  keys;
    vln_int_t                 rc;

    /* fill the zone with entries nobody uses (min_uses keeps them) */
    for (int i = 0; ; i++) {
        std::string k = "key" + std::to_string(i);
        vln_http_cache_t *c = record({ k }, 2);

        // With N entries before, a plain insert leaves N + 1. Once the zone is full one old entry
        // is freed for the new one, the count stays at N and the loop ends.
        vln_uint_t before = cache_.sh->count;
        rc = vln_http_file_cache_exists(&cache_, c);
        ASSERT_EQ(rc, VLN_DECLINED) << i;
        vln_http_file_cache_free(c, nullptr);
        keys.push_back(k);

        if (cache_.sh->count == before) {
            break;      /* one went to make room */
        }

        ASSERT_LT(i, 10000);
    }

    EXPECT_NE(cache_.sh->watermark, (vln_uint_t) -1);
    // The watermark is set an eighth below the count: 100 entries, for example, would give 100 -
    // 12 = 88.
    EXPECT_EQ(cache_.sh->watermark,
              cache_.sh->count - cache_.sh->count / 8);
    // The first key is gone and the second still there, so exactly one entry was given up, from
    // the oldest end.
    EXPECT_EQ(node(keys[0]), nullptr);
    EXPECT_NE(node(keys[1]), nullptr);
    EXPECT_NE(node(keys.back()), nullptr);
}


TEST_F(FileCache, ForcedExpiryMovesHeldEntriesAside)
{
    // This record is not released, so its count stays at 1 and the entry may not be freed,
    // although it is the oldest in the queue.
    vln_http_cache_t *held = record({ "held" });
    ASSERT_EQ(vln_http_file_cache_exists(&cache_, held), VLN_DECLINED);

    vln_http_cache_t *idle = record({ "idle" }, 2);
    ASSERT_EQ(vln_http_file_cache_exists(&cache_, idle), VLN_DECLINED);
    vln_http_file_cache_free(idle, nullptr);

    /* the held entry is the oldest: moved to the head, then idle goes */
    EXPECT_EQ(vln_http_file_cache_forced_expire(&cache_), 0);
    EXPECT_EQ(log_.count("ignore long locked inactive cache entry",
                         "count:1"), 1u);
    EXPECT_EQ(node("idle"), nullptr);
    EXPECT_NE(node("held"), nullptr);

    /* only the held one is left: nothing can go */
    EXPECT_EQ(vln_http_file_cache_forced_expire(&cache_), 1);
}


TEST_F(FileCache, TheVariantHashSplitsTheNegotiationHeaders)
{
    vln_http_cache_t *c = record({ "v" });

    // The list is made after record(), which clears the whole request.
    ASSERT_EQ(vln_list_init(&r_.headers_in.headers, pool_, 4,
                            sizeof(vln_header_line_t)), VLN_OK);

    // The line points straight at the given strings, so they must outlive the request; the calls
    // below pass literals.
    auto add = [&](const char *name, const char *value) {
        vln_header_line_t *h =
            (vln_header_line_t *) vln_list_push(&r_.headers_in.headers);
        *h = {};
        h->hash = 1;
        h->name.data = (u_char *) name;
        h->name.len = strlen(name);
        h->value.data = (u_char *) value;
        h->value.len = strlen(value);
    };

    auto variant = [&](const char *vary) {
        u_char hash[16];
        vln_http_file_cache_vary(&r_, (u_char *) vary, strlen(vary),
                                 c->main, hash);
        return hex(hash, 16);
    };

    // The expected hash is built with plain MD5 calls over the 16 bytes of the main key and then
    // the text, which ties a variant to its key and spells out the exact bytes that were hashed.
    auto expect = [&](const std::string &text) {
        vln_md5_t  md5;
        u_char     hash[16];

        vln_md5_init(&md5);
        vln_md5_update(&md5, c->main, 16);
        vln_md5_update(&md5, text.data(), text.size());
        vln_md5_final(hash, &md5);
        return hex(hash, 16);
    };

    // The spaces after the comma are dropped for this header, giving "gzip,br", while "a, b" in
    // X-Two keeps its own. The second X-Two line, spelled in lower case, is joined to the first
    // with a comma: "a, b,c".
    add("Accept-Encoding", "gzip,  br");
    add("X-Two", "a, b");
    add("x-two", "c");

    EXPECT_EQ(variant("Accept-Encoding"), expect("accept-encoding:gzip,br\r\n"));
    // The names are trimmed and lower-cased but keep the order of the Vary value. A header the
    // request lacks still adds its name with an empty value, as Cookie shows next.
    EXPECT_EQ(variant(" X-Two , accept-encoding"),
              expect("x-two:a, b,c\r\naccept-encoding:gzip,br\r\n"));
    EXPECT_EQ(variant("Cookie"), expect("cookie:\r\n"));
    EXPECT_NE(variant("Accept-Encoding"), variant("X-Two"));
}


/* A file of the record's key: header, key line, a response header and
 * body; then a change to make. */
struct Crafted {
    const char                  *what;
    // Null leaves the sound bytes alone. The lambdas in the table capture nothing, so they convert
    // to this plain function pointer.
    void                       (*change)(std::vector<u_char> &f);
    size_t                       cut;      /* bytes read; 0: all */
    vln_int_t                    rc;
    // Null means that the check has to pass without logging anything.
    const char                  *message;
};


TEST_F(FileCache, OpenChecksOnCraftedFiles)
{
    // The offsets are those of the header test: version at 0, CRC at 48, body start at 56 and 57
    // with the low byte first, and the first key byte at 336 + 6 = 342. ff 7f therefore reads as
    // 32767, far over the limit of 1000.
    static const Crafted  cases[] = {
        { "sound", nullptr, 0, VLN_OK, nullptr },
        { "under the fixed header", nullptr, 300, VLN_DECLINED,
          "is too small" },
        { "cut in the key line", nullptr, 345, VLN_DECLINED,
          "is too small" },
        { "version 4",
          [](std::vector<u_char> &f) { f[0] = 4; }, 0, VLN_DECLINED,
          "version mismatch" },
        { "other crc",
          [](std::vector<u_char> &f) { f[48] ^= 1; }, 0, VLN_DECLINED,
          "has md5 collision" },
        { "other key, same crc",
          [](std::vector<u_char> &f) { f[342] = 'x'; }, 0, VLN_DECLINED,
          "has md5 collision" },
        { "body start beyond the buffer",
          [](std::vector<u_char> &f) { f[56] = 0xff; f[57] = 0x7f; }, 0,
          VLN_DECLINED, "has too long header" },
        { "body start below the header start (wrapped)",
          [](std::vector<u_char> &f) { f[56] = 10; f[57] = 0; }, 0,
          VLN_DECLINED, "is too small" },
        { "body start beyond the bytes read", nullptr, 370, VLN_DECLINED,
          "is too small" },
        { "vary length 129",
          [](std::vector<u_char> &f) { f[187] = 129; }, 0, VLN_DECLINED,
          "has incorrect vary length" },
    };

    // The key "/key" puts header_start at 336 + 6 + 4 + 1 = 347. The response header is 38 bytes,
    // so the body starts at 385 and the file ends at 389. Cuts at 300, 345 and 370 thus fall in
    // the fixed header, the key line and the response header.
    vln_http_cache_t *c = record({ "/k", "ey" });
    c->body_start = 1000;

    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n";
    std::vector<u_char> sound(c->header_start + head.size() + 4);
    // The record's body_start is what set_header() stores, so it holds the true 385 just for that
    // call and goes back to the reader's limit of 1000 before the checks.
    c->body_start = c->header_start + head.size();
    ASSERT_EQ(vln_http_file_cache_set_header(&r_, sound.data()), VLN_OK);
    memcpy(&sound[c->header_start], head.data(), head.size());
    memcpy(&sound[c->body_start], "body", 4);
    c->body_start = 1000;

    for (const Crafted &t : cases) {
        // Each case changes its own copy, and the log is cleared as well, so a message counted
        // below belongs to this case alone.
        std::vector<u_char> f = sound;

        if (t.change) {
            t.change(f);
        }

        size_t n = t.cut ? t.cut : f.size();
        log_.clear();

        EXPECT_EQ(vln_http_file_cache_check(c, f.data(), n, log_.get()),
                  t.rc) << t.what;

        if (t.message) {
            EXPECT_EQ(log_.count(std::string("cache file \"F\" ")
                                 + t.message), 1u) << t.what << log_.text();
        } else {
            EXPECT_EQ(log_.text(), "") << t.what;
        }
    }
}


TEST_F(FileCache, ValidityByStatus)
{
    vln_conf_t     cf {};
    // The slot handler tells a first directive by the unset value and creates the array then;
    // later lines add to it. With an offset of 0, &valid itself stands in for the configuration
    // structure.
    vln_array_t    args, *valid = (vln_array_t *) VLN_CONF_UNSET_PTR;
    vln_command_t  cmd {};

    cf.pool = pool_;
    cf.args = &args;
    cmd.offset = 0;

    // The words are laid out as the configuration parser leaves them, with the directive's name
    // first. A failed ASSERT leaves only this lambda, not the test.
    auto line = [&](std::vector<std::string> words) {
        ASSERT_EQ(vln_array_init(&args, pool_, 4, sizeof(vln_str_t)),
                  VLN_OK);
        words.insert(words.begin(), "x_cache_valid");
        for (const std::string &w : words) {
            vln_str_t *s = (vln_str_t *) vln_array_push(&args);
            s->len = w.size();
            s->data = (u_char *) vln_pnalloc(pool_, w.size() + 1);
            memcpy(s->data, w.c_str(), w.size() + 1);
        }
        ASSERT_EQ(vln_http_file_cache_valid_set_slot(&cf, &cmd, &valid),
                  VLN_CONF_OK);
    };

    // A time without a status covers 200, 301 and 302, here for 600 seconds. 404 has its own 60,
    // and "any" gives 5 to whatever no earlier line named, such as 500 and 204.
    line({ "10m" });
    line({ "404", "1m" });
    line({ "any", "5s" });

    static const struct { vln_uint_t status; vln_time_sec_t valid; } t[] = {
        { 200, 600 }, { 301, 600 }, { 302, 600 }, { 404, 60 },
        { 500, 5 }, { 204, 5 },
    };

    for (auto &e : t) {
        EXPECT_EQ(vln_http_file_cache_valid(valid, e.status), e.valid)
            << e.status;
    }

    EXPECT_EQ(vln_http_file_cache_valid(nullptr, 200), 0);
}

}  // namespace


namespace {

/* The manager on entries with real files in a directory of their own. */
class FileCacheManager : public FileCache {
protected:
    void SetUp() override
    {
        // The base comes first because it fills in path_, which is then pointed at a directory of
        // its own.
        FileCache::SetUp();

        // mkdtemp() writes the final name over the X's, so the template has to be a writable
        // array. path_ then points into dir_, which must not change while the cache is in use.
        char tmpl[] = "/tmp/vln-file-cache-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_.name.data = (u_char *) dir_.data();
        path_.name.len = dir_.size();
        // Without levels the files lie directly in the directory, so no subdirectories have to be
        // made.
        path_.level[0] = 0;
        path_.len = 0;
    }

    void TearDown() override
    {
        std::string cmd = "rm -rf " + dir_;
        (void) system(cmd.c_str());
        FileCache::TearDown();
    }

    /* An idle entry of key with a file of one block. */
    std::string entry(const std::string &key)
    {
        vln_http_cache_t *c = record({ key });
        EXPECT_EQ(vln_http_file_cache_exists(&cache_, c), VLN_DECLINED);
        // The node is marked as having a file before it is released; otherwise the release would
        // free it. The zone's total grows by the same 1 as fs_size, since the manager takes that
        // amount off again when it deletes the entry.
        c->node->exists = 1;
        c->node->fs_size = 1;
        cache_.sh->size += 1;
        vln_http_file_cache_free(c, nullptr);

        u_char name[256];
        vln_http_file_cache_name_of(&path_, c->key, name);
        FILE *f = fopen((char *) name, "w");
        EXPECT_NE(f, nullptr);
        fclose(f);

        return (char *) name;
    }

    static bool exists(const std::string &name)
    {
        return access(name.c_str(), F_OK) == 0;
    }

    std::string  dir_;
};


TEST_F(FileCacheManager, MaxSizeTrimsTheLeastRecentlyUsed)
{
    // The declarations run from left to right, so a is the oldest entry and c the newest.
    std::string a = entry("a"), b = entry("b"), c = entry("c");

    cache_.max_size = 2;

    vln_msec_t next = vln_http_file_cache_manager(&cache_);

    EXPECT_FALSE(exists(a));
    EXPECT_FALSE(exists(b));
    EXPECT_TRUE(exists(c));
    // Three entries of size 1 stand against a limit of 2. Reaching the limit is not enough: the
    // manager goes on from 3 to 2 to 1, so two files are deleted.
    EXPECT_EQ(cache_.sh->size, 1);
    EXPECT_EQ(cache_.sh->count, 1u);
    EXPECT_GT(next, 0u);
    EXPECT_LE(next, 10000u);
}


TEST_F(FileCacheManager, InactiveEntriesGoAndHeldOnesAreMovedAside)
{
    std::string a = entry("a"), b = entry("b");

    vln_http_cache_t *held = record({ "b" });
    ASSERT_EQ(vln_http_file_cache_exists(&cache_, held), VLN_OK);

    // Both entries are made overdue by hand, so only the reference on b tells them apart.
    node("a")->expire = vln_time() - 1;
    node("b")->expire = vln_time() - 1;
    cache_.manager_sleep = 50;

    /* the tail is a (b was looked up last); then b, still held */
    (void) vln_http_file_cache_manager(&cache_);

    EXPECT_FALSE(exists(a));
    EXPECT_TRUE(exists(b));
    EXPECT_EQ(log_.count("ignore long locked inactive cache entry"), 1u);
    // The held entry gets a new expiry in the future instead of being deleted, so its file
    // survives until its user lets go.
    EXPECT_GT(node("b")->expire, vln_time());
    vln_http_file_cache_free(held, nullptr);
}

}  // namespace
