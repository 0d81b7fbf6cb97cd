/*
 * Pass-phrase files and keys that need a pass phrase.
 */
#include "ssl_test_util.h"

namespace {

// Writes pass-phrase files into the scratch directory, has the layer read them and follows the
// phrases from there: into the pool that holds them, into a preserved copy and into the decryption
// of a PEM key. read() returns the layer's array, or null when the file is refused, and list()
// turns an array into strings that compare in one step. Reading works through the fixture's cf_,
// whose temporary pool one test swaps for its own. Messages pile up in log_, so it is cleared
// before a second failure is checked.
class SslPassword : public ssltest::ConfFixture {
protected:
    vln_array_t *read(const std::string &text)
    {
        ssltest::write_file(path("pw"), text);
        vln_str_t name = ssltest::str(cf_.pool, "pw");
        return vln_ssl_read_password_file(&cf_, &name);
    }

    static std::vector<std::string> list(vln_array_t *a)
    {
        std::vector<std::string> out;
        auto *s = (vln_str_t *) a->elts;
        for (vln_uint_t i = 0; i < a->nelts; i++) {
            out.push_back(ssltest::text(s[i]));
        }
        return out;
    }
};

TEST_F(SslPassword, LinesOfTheFile)
{
    // Lines may end in LF or CR LF, empty lines are skipped, and a file without any phrase gives
    // one empty phrase. The last case has 5001 bytes in lines of 3000 and 2000, so the limit holds
    // for a line, not for the file.
    const struct {
        std::string               text;
        std::vector<std::string>  phrases;
    } cases[] = {
        { "a\r\n\r\nb", { "a", "b" } },
        { "", { "" } },
        { "\n\r\n\n", { "" } },
        { "one\ntwo\nthree\n", { "one", "two", "three" } },
        { "with blank \n", { "with blank " } },
        { std::string(4095, 'x') + "\n", { std::string(4095, 'x') } },
        { std::string(5000, 'y').insert(3000, "\n"),
          { std::string(3000, 'y'), std::string(2000, 'y') } },
    };

    for (const auto &c : cases) {
        vln_array_t *a = read(c.text);
        ASSERT_NE(a, nullptr) << log_.text();
        EXPECT_EQ(list(a), c.phrases);
    }
}

TEST_F(SslPassword, Failures)
{
    // One byte more than the longest line accepted above, 4095.
    EXPECT_EQ(read(std::string(4096, 'z')), nullptr);
    EXPECT_NE(log_.text().find("too long line in \"" + path("pw") + "\""),
              std::string::npos) << log_.text();

    log_.clear();
    vln_str_t name = ssltest::str(cf_.pool, "missing");
    EXPECT_EQ(vln_ssl_read_password_file(&cf_, &name), nullptr);
    EXPECT_NE(log_.text().find("CreateFile() \"" + path("missing")
                               + "\" failed (2: No such file or directory)"),
              std::string::npos) << log_.text();
}

TEST_F(SslPassword, PhrasesAreZeroedWithTheirPool)
{
    vln_pool_t *pool = vln_create_pool(4096, log_.get());
    vln_pool_t *saved = cf_.temp_pool;
    cf_.temp_pool = pool;

    /* cleanups run newest first: this one, added before the list's,
     * sees the phrase after the list's cleanup ran */
    struct watch { u_char *p; std::string seen; };
    static watch  w;
    vln_pool_cleanup_t *cln = vln_pool_cleanup_add(pool, 0);
    // The handler is a plain function pointer, so the lambda cannot capture and reaches w through
    // its static storage.
    cln->handler = [](void *) { w.seen.assign((char *) w.p, 6); };

    vln_array_t *a = read("secret\n");
    ASSERT_NE(a, nullptr);
    u_char *p = ((vln_str_t *) a->elts)[0].data;

    /* the copy lives on in the configuration pool */
    vln_array_t *kept = vln_ssl_preserve_passwords(&cf_, a);
    ASSERT_NE(kept, nullptr);

    // The fixture destroys cf_.temp_pool at the end, so its own pool must be back before this one
    // goes.
    cf_.temp_pool = saved;

    w.p = p;
    vln_destroy_pool(pool);

    EXPECT_EQ(w.seen, std::string(6, '\0'));
    EXPECT_EQ(list(kept), std::vector<std::string>{ "secret" });

    EXPECT_EQ(vln_ssl_preserve_passwords(&cf_, nullptr),
              &vln_ssl_empty_passwords);
}

TEST_F(SslPassword, KeyTriedWithEachPhraseAndNeverCached)
{
    ssltest::Pem pem;
    // The key opens with the second of three phrases, so one failure must not end the search.
    ssltest::make_cert(&pem, "locked", 86400, nullptr, "second");
    ssltest::write_file(path("k.key"), pem.key);

    char *err;
    vln_str_t name = ssltest::str(cf_.pool, "k.key");

    vln_array_t *a = read("first\nsecond\nthird\n");
    ASSERT_NE(a, nullptr);

    auto *key = (EVP_PKEY *) vln_ssl_cache_fetch(&cf_, VLN_SSL_CACHE_PKEY,
                                                 &err, &name, a);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(EVP_PKEY_eq(key, pem.pkey), 1);
    EVP_PKEY_free(key);

    /* asked for a pass phrase: not kept */
    EXPECT_EQ(cache()->rbtree.root, cache()->rbtree.sentinel);

    a = read("wrong\n");
    name = ssltest::str(cf_.pool, "k.key");
    EXPECT_EQ(vln_ssl_cache_fetch(&cf_, VLN_SSL_CACHE_PKEY, &err, &name, a),
              nullptr);
    EXPECT_STREQ(err, "PEM_read_bio_PrivateKey() failed");

    /* no pass phrases at all: a failure, never a prompt */
    name = ssltest::str(cf_.pool, "k.key");
    EXPECT_EQ(vln_ssl_cache_fetch(&cf_, VLN_SSL_CACHE_PKEY, &err, &name,
                                  &vln_ssl_empty_passwords),
              nullptr);
    EXPECT_STREQ(err, "PEM_read_bio_PrivateKey() failed");
    // Failed reads leave entries in the thread's OpenSSL error queue, where later tests would find
    // them.
    ERR_clear_error();
}

}  // namespace
