/*
 * The shared session cache and session tickets: the zone's sessions,
 * their size limit and eviction, ticket key files, the rotation of
 * shared keys and which keys may decrypt.
 */
#include "ssl_test_util.h"

#include "vln_event_openssl_internal.h"

#include <cstdlib>

namespace {

// Runs the session cache and ticket keys without a handshake: the tests call the context's session
// callbacks and the key rotation directly, on a zone laid out in process memory. make_zone() must
// come first where a zone is used, since it also creates the connection that session(), store()
// and cached() work with. Time is the process-wide cached clock, which stands still until a test
// moves it, or a number passed to the rotation. The ticket tests build on the same fixture and
// look at the key array kept in the SSL context.
class SslSession : public ssltest::ConfFixture {
protected:
    void SetUp() override
    {
        ssltest::ConfFixture::SetUp();

        ssl_ = {};
        ssl_.log = log_.get();
        ASSERT_EQ(vln_ssl_create(&ssl_, VLN_SSL_TLSv1_2 | VLN_SSL_TLSv1_3,
                                 nullptr), VLN_OK);

        // Tests push this process-wide clock forward, so its value is kept here and put back in
        // TearDown().
        saved_time_ = vln_cached_time->sec;
        vln_pid = (vln_pid_t) getpid();
    }

    void TearDown() override
    {
        vln_cached_time->sec = saved_time_;
        // Tests that make no zone have no connection and a null zone_mem_, which free() accepts.
        // The zone memory goes after the connection and the context, because the context's session
        // callbacks work on it.
        if (conn_) {
            SSL_free(conn_);
        }
        vln_ssl_cleanup_ctx(&ssl_);
        free(zone_mem_);
        ssltest::ConfFixture::TearDown();
    }

    /* A session cache zone of size bytes in process memory. */
    void make_zone(size_t size)
    {
        // aligned_alloc() wants a size that is a multiple of the alignment, so callers pass whole
        // pages.
        zone_mem_ = (u_char *) aligned_alloc(vln_pagesize, size);
        ASSERT_NE(zone_mem_, nullptr);

        auto *pool = (vln_slab_pool_t *) zone_mem_;
        // The slab header lies at the start of the zone, in memory that aligned_alloc() does not
        // clear. These fields are therefore set before the mutex is created and vln_slab_init()
        // builds on them. A min_shift of 3 makes the smallest chunk 1 << 3 = 8 bytes.
        pool->lock.lock = 0;
        pool->end = zone_mem_ + size;
        pool->min_shift = 3;
        pool->addr = zone_mem_;
        pool->mutex.spin = 0;
        vln_shmtx_create(&pool->mutex, &pool->lock, nullptr);
        vln_slab_init(pool);

        zone_ = {};
        zone_.shm.addr = zone_mem_;
        zone_.shm.size = size;
        vln_str_set(&zone_.shm.name, "S");
        ASSERT_EQ(vln_ssl_session_cache_init(&zone_, nullptr), VLN_OK);

        vln_str_t ctx = ssltest::str(cf_.pool, "TEST");
        // The 300 is the timeout in seconds that the tests count with: a session is gone after
        // 301, and a ticket key made at 1000 expires at 1300.
        ASSERT_EQ(vln_ssl_session_cache(&ssl_, &ctx, nullptr,
                                        VLN_SSL_NO_BUILTIN_SCACHE, &zone_,
                                        300), VLN_OK);

        conn_ = SSL_new(ssl_.ctx);
        /* a fresh object reads as TLS 1.3: without tickets its sessions
         * go to the cache */
        SSL_set_options(conn_, SSL_OP_NO_TICKET);
        sc_ = {};
        sc_.session_ctx = ssl_.ctx;
        sc_.connection = conn_;
        c_ = {};
        c_.ssl = &sc_;
        c_.log = log_.get();
        // The session callbacks are handed only the SSL object. This slot leads them from it to
        // the connection and its log.
        SSL_set_ex_data(conn_, vln_ssl_connection_index, &c_);
    }

    vln_slab_pool_t *shpool() { return (vln_slab_pool_t *) zone_mem_; }

    /* A session with a 32-byte id from tag whose encoding is der bytes
     * long (padded with application data). */
    SSL_SESSION *session(u_char tag, int der)
    {
        // i2d_SSL_SESSION() encodes nothing for a session without a cipher, so one is looked up
        // before the tries.
        const SSL_CIPHER *cipher = SSL_CIPHER_find(conn_,
                                                   (const u_char *) "\xc0\x2f");
        u_char id[32];
        memset(id, tag, sizeof(id));

        // DER length fields grow with their contents, so the padding is searched for instead of
        // computed. For der 300 the tries run from 100 to 299 bytes, each on a new session, and
        // the first exact length wins. Below 200 the first tries are negative and count as no
        // padding. The caller owns the result, which is null when no try fits.
        for (int pad = der - 200; pad < der; pad++) {
            SSL_SESSION *s = SSL_SESSION_new();
            SSL_SESSION_set1_id(s, id, sizeof(id));
            SSL_SESSION_set_protocol_version(s, TLS1_2_VERSION);
            SSL_SESSION_set1_master_key(s, id, sizeof(id));
            SSL_SESSION_set_cipher(s, cipher);
            std::string data(pad > 0 ? pad : 0, 'p');
            SSL_SESSION_set1_ticket_appdata(s, data.data(), data.size());
            // With a null output pointer only the length is computed.
            if (i2d_SSL_SESSION(s, nullptr) == der) {
                return s;
            }
            SSL_SESSION_free(s);
        }
        return nullptr;
    }

    void store(SSL_SESSION *s)
    {
        // Calls the new-session callback as the library would after a handshake. Its result is
        // ignored: cached() tells whether the session got in, and the caller still has to free its
        // own.
        SSL_CTX_sess_get_new_cb(ssl_.ctx)(conn_, s);
    }

    bool cached(u_char tag)
    {
        u_char id[32];
        int    copy;

        memset(id, tag, sizeof(id));
        SSL_SESSION *s = SSL_CTX_sess_get_get_cb(ssl_.ctx)(conn_, id,
                                                           sizeof(id), &copy);
        // A hit is a session built for this lookup, so it is freed here. Freeing null does
        // nothing, which covers a miss.
        SSL_SESSION_free(s);
        return s != nullptr;
    }

    vln_ssl_t              ssl_;
    vln_shm_zone_t         zone_;
    u_char                *zone_mem_ = nullptr;
    SSL                   *conn_ = nullptr;
    vln_ssl_connection_t   sc_;
    vln_connection_t       c_;
    vln_time_sec_t         saved_time_;
};

TEST_F(SslSession, SessionsUpTo8192BytesAreCached)
{
    // The zone has ample room for both sessions, so the second can only be turned away for its
    // length.
    make_zone(64 * vln_pagesize);

    SSL_SESSION *fits = session('a', 8192);
    SSL_SESSION *big = session('b', 8193);
    ASSERT_NE(fits, nullptr);
    ASSERT_NE(big, nullptr);

    store(fits);
    store(big);

    EXPECT_TRUE(cached('a'));
    EXPECT_FALSE(cached('b'));
    // No session with this id was stored, so this is the plain miss to compare with.
    EXPECT_FALSE(cached('c'));

    /* removal takes it out of the zone as well */
    vln_ssl_remove_cached_session(ssl_.ctx, fits);
    EXPECT_FALSE(cached('a'));

    SSL_SESSION_free(fits);
    SSL_SESSION_free(big);
}

TEST_F(SslSession, ExpiredSessionIsAMissAndGoes)
{
    make_zone(16 * vln_pagesize);

    SSL_SESSION *s = session('e', 300);
    store(s);
    EXPECT_TRUE(cached('e'));

    auto *cache = (vln_ssl_session_cache_t *) zone_.data;
    EXPECT_FALSE(vln_queue_empty(&cache->expire_queue));

    // One second past the timeout of 300. The failed lookup below also takes the entry off the
    // expire queue, with no separate cleanup call.
    vln_cached_time->sec += 301;
    EXPECT_FALSE(cached('e'));
    EXPECT_TRUE(vln_queue_empty(&cache->expire_queue));

    SSL_SESSION_free(s);
}

TEST_F(SslSession, FullZoneEvictsTheOldest)
{
    make_zone(16 * vln_pagesize);

    std::vector<SSL_SESSION *> all;
    // With 4096-byte pages the zone has 65536 bytes in all. Twenty encodings take 60000 before the
    // slab header, the nodes and any rounding, so the last ones get in only at the cost of the
    // first.
    for (u_char t = 'A'; t < 'A' + 20; t++) {
        all.push_back(session(t, 3000));
        store(all.back());
    }

    /* nothing expired, yet the newest got in and the oldest made room */
    EXPECT_TRUE(cached('A' + 19));
    EXPECT_FALSE(cached('A'));
    // Eviction is the normal way to make room and must not warn.
    EXPECT_EQ(log_.count("could not allocate new session"), 0u);

    for (auto *s : all) {
        SSL_SESSION_free(s);
    }
}

TEST_F(SslSession, NoRoomIsWarnedOnceASecond)
{
    make_zone(16 * vln_pagesize);

    /* nothing left to give and nothing to evict */
    while (vln_slab_alloc(shpool(), 2048) != nullptr) { }

    SSL_SESSION *s = session('w', 3000);
    // The cached clock does not move between these two calls, so both fall into one second and the
    // second failure stays silent.
    store(s);
    store(s);
    EXPECT_EQ(log_.count("[warn]", "could not allocate new session in SSL "
                                   "session shared cache \"S\""), 1u)
        << log_.text();

    vln_cached_time->sec += 1;
    store(s);
    // The count runs over the whole log: the earlier warning and one for the new second.
    EXPECT_EQ(log_.count("could not allocate new session"), 2u);
    EXPECT_FALSE(cached('w'));

    SSL_SESSION_free(s);
}

// Adds ticket key files and access to the context's keys. Tests with key files need no zone, while
// shared keys need make_zone() first.
class SslTicket : public SslSession {
protected:
    vln_int_t keys_from(const std::vector<std::string> &files)
    {
        vln_array_t *paths = vln_array_create(cf_.pool, 2, sizeof(vln_str_t));
        int i = 0;
        for (const auto &f : files) {
            // Files are named t0, t1 and so on in the order given, which is also the order of the
            // keys and the name that messages show.
            std::string name = "t" + std::to_string(i++);
            ssltest::write_file(path(name), f);
            *(vln_str_t *) vln_array_push(paths) = ssltest::str(cf_.pool,
                                                                name);
        }
        return vln_ssl_session_ticket_keys(&cf_, &ssl_, paths);
    }

    vln_array_t *keys()
    {
        // The array belongs to the layer and is only borrowed here.
        return (vln_array_t *) SSL_CTX_get_ex_data(ssl_.ctx,
                                                   vln_ssl_ticket_keys_index);
    }

    static std::string bytes(u_char from, size_t n)
    {
        std::string s;
        for (size_t i = 0; i < n; i++) {
            // Consecutive values make each slice of a key file recognizable: in bytes(100, 80) the
            // part at offset 16 starts with 116.
            s += (char) (from + i);
        }
        return s;
    }
};

TEST_F(SslTicket, KeyFilesOf48And80Bytes)
{
    ASSERT_EQ(keys_from({ bytes(0, 48), bytes(100, 80) }), VLN_OK)
        << log_.text();

    vln_array_t *a = keys();
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->nelts, 2u);
    auto *k = (vln_ssl_ticket_key_t *) a->elts;

    EXPECT_EQ(k[0].size, 48u);
    EXPECT_EQ(std::string((char *) k[0].name, 16), bytes(0, 16));
    // A 48-byte file holds name, AES key and HMAC key, 16 bytes each. In the 80-byte form below
    // the HMAC key comes before the AES key, and both have 32 bytes.
    EXPECT_EQ(std::string((char *) k[0].aes_key, 16), bytes(16, 16));
    EXPECT_EQ(std::string((char *) k[0].hmac_key, 16), bytes(32, 16));
    // Keys from files get a nonzero expire at once, whereas a shared key's placeholder has 0 and
    // is refused.
    EXPECT_EQ(k[0].expire, 1);
    EXPECT_FALSE(k[0].shared);

    EXPECT_EQ(k[1].size, 80u);
    EXPECT_EQ(std::string((char *) k[1].name, 16), bytes(100, 16));
    EXPECT_EQ(std::string((char *) k[1].hmac_key, 32), bytes(116, 32));
    EXPECT_EQ(std::string((char *) k[1].aes_key, 32), bytes(148, 32));

    vln_uint_t i;
    std::string n = bytes(100, 16);
    // The lookup gives a pointer into the array and, through i, the position, which tells the
    // first key from the later ones.
    EXPECT_EQ(vln_ssl_ticket_key_find(a, (u_char *) n.data(), &i), &k[1]);
    EXPECT_EQ(i, 1u);
}

TEST_F(SslTicket, KeyFileOfAnyOtherSizeFails)
{
    EXPECT_EQ(keys_from({ bytes(0, 64) }), VLN_ERROR);
    EXPECT_EQ(log_.count("[emerg]", "\"" + path("t0")
                         + "\" must be 48 or 80 bytes"), 1u) << log_.text();

    log_.clear();
    vln_array_t *paths = vln_array_create(cf_.pool, 1, sizeof(vln_str_t));
    *(vln_str_t *) vln_array_push(paths) = ssltest::str(cf_.pool, "none");
    EXPECT_EQ(vln_ssl_session_ticket_keys(&cf_, &ssl_, paths), VLN_ERROR);
    EXPECT_EQ(log_.count("CreateFile() \"" + path("none")
                         + "\" failed (2: No such file or directory)"), 1u)
        << log_.text();
}

TEST_F(SslTicket, SharedKeysRotateAndPlaceholdersNeverDecrypt)
{
    make_zone(16 * vln_pagesize);
    // Null instead of a list of files asks for keys shared through the zone.
    ASSERT_EQ(vln_ssl_session_ticket_keys(&cf_, &ssl_, nullptr), VLN_OK);

    vln_array_t *a = keys();
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->nelts, 3u);
    auto *k = (vln_ssl_ticket_key_t *) a->elts;

    u_char zero[16] = {};
    vln_uint_t i;

    /* before the first ticket: nothing may decrypt, least of all the
     * all-zero placeholders */
    EXPECT_EQ(vln_ssl_ticket_key_find(a, zero, &i), nullptr);

    ASSERT_EQ(vln_ssl_rotate_ticket_keys(&c_, ssl_.ctx, a, 1000), VLN_OK);
    // Copied, because later rotations overwrite the slots that k points to.
    std::string first((char *) k[0].name, 16);
    // The time passed in plus the timeout: 1000 + 300.
    EXPECT_EQ(k[0].expire, 1300);
    EXPECT_EQ(k[0].size, 80u);
    EXPECT_NE(first, std::string(16, '\0'));

    /* key 2 of the context stays a placeholder: still refused */
    EXPECT_EQ(k[2].expire, 0);
    EXPECT_EQ(vln_ssl_ticket_key_find(a, zero, &i), nullptr);
    EXPECT_EQ(vln_ssl_ticket_key_find(a, (u_char *) first.data(), &i), &k[0]);

    /* still current a little later: only its lifetime grows */
    ASSERT_EQ(vln_ssl_rotate_ticket_keys(&c_, ssl_.ctx, a, 1100), VLN_OK);
    EXPECT_EQ(std::string((char *) k[0].name, 16), first);
    EXPECT_EQ(k[0].expire, 1400);

    /* the previous key's time is over: a new current key, the old one
     * still decrypts as the previous */
    ASSERT_EQ(vln_ssl_rotate_ticket_keys(&c_, ssl_.ctx, a, 1500), VLN_OK);
    // Both 1300 and 1400 lie before 1500, so the first key moves to slot 1 and slot 0 gets a new
    // one, good until 1800.
    std::string second((char *) k[0].name, 16);
    EXPECT_NE(second, first);
    EXPECT_EQ(k[0].expire, 1800);
    EXPECT_EQ(std::string((char *) k[1].name, 16), first);
    EXPECT_EQ(vln_ssl_ticket_key_find(a, (u_char *) first.data(), &i), &k[1]);
    EXPECT_EQ(i, 1u);

    /* and once more: the first key is gone */
    ASSERT_EQ(vln_ssl_rotate_ticket_keys(&c_, ssl_.ctx, a, 1790), VLN_OK);
    // The current key was good until 1800, but the previous one kept its 1400, which 1790 has
    // passed. So the previous key's time decides when the keys move on.
    EXPECT_EQ(std::string((char *) k[1].name, 16), second);
    EXPECT_EQ(vln_ssl_ticket_key_find(a, (u_char *) first.data(), &i),
              nullptr);

    /* another worker's context sees the same keys in the zone */
    vln_ssl_t other = {};
    other.log = log_.get();
    ASSERT_EQ(vln_ssl_create(&other, VLN_SSL_TLSv1_3, nullptr), VLN_OK);
    vln_str_t ctx = ssltest::str(cf_.pool, "TEST");
    ASSERT_EQ(vln_ssl_session_cache(&other, &ctx, nullptr,
                                    VLN_SSL_NO_BUILTIN_SCACHE, &zone_, 300),
              VLN_OK);
    ASSERT_EQ(vln_ssl_session_ticket_keys(&cf_, &other, nullptr), VLN_OK);
    auto *ka = (vln_array_t *) SSL_CTX_get_ex_data(other.ctx,
                                                   vln_ssl_ticket_keys_index);
    // A new context has only placeholders until a rotation copies the zone's keys into it. The
    // same time as above is passed, so nothing moves on and both contexts show the same current
    // key.
    ASSERT_EQ(vln_ssl_rotate_ticket_keys(&c_, other.ctx, ka, 1790), VLN_OK);
    EXPECT_EQ(memcmp(((vln_ssl_ticket_key_t *) ka->elts)[0].name, k[0].name,
                     16), 0);
    vln_ssl_cleanup_ctx(&other);
}

}  // namespace
