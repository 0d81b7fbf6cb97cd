/*
 * The object cache: one load per cycle, inheritance across reloads, the
 * bounded run-time caches, and the loading failures.
 */
#include "ssl_test_util.h"

#include <sys/stat.h>
#include <unistd.h>

namespace {

class SslCache : public ssltest::ConfFixture {
protected:
    void SetUp() override
    {
        ssltest::ConfFixture::SetUp();
        ssltest::make_cert(&a_, "a.example");
        ssltest::make_cert(&b_, "b.example");
        ssltest::write_file(path("a.crt"), a_.cert);
        ssltest::write_file(path("b.crt"), b_.cert);
    }

    /* The leaf a certificate fetch hands out, or null; err kept. */
    X509 *leaf(const std::string &name, vln_uint_t flags = 0)
    {
        vln_str_t n = ssltest::str(cf_.pool, name);
        auto *chain = (STACK_OF(X509) *) vln_ssl_cache_fetch(
                          &cf_, VLN_SSL_CACHE_CERT | flags, &err_, &n,
                          nullptr);
        if (chain == nullptr) {
            return nullptr;
        }
        X509 *x = sk_X509_value(chain, 0);
        sk_X509_pop_free(chain, X509_free);
        return x;   /* still held by the cache */
    }

    X509 *runtime_leaf(vln_ssl_cache_t *cache, const std::string &name)
    {
        vln_str_t n = ssltest::str(cf_.pool, name);
        auto *chain = (STACK_OF(X509) *) vln_ssl_cache_connection_fetch(
                          cache, cf_.pool, VLN_SSL_CACHE_CERT, &err_, &n,
                          nullptr);
        if (chain == nullptr) {
            return nullptr;
        }
        X509 *x = sk_X509_value(chain, 0);
        sk_X509_pop_free(chain, X509_free);
        return x;
    }

    /* Rewrites a file in place, keeping its last-write time. */
    void rewrite_keep_mtime(const std::string &name, const std::string &text)
    {
        struct stat st;
        ASSERT_EQ(stat(path(name).c_str(), &st), 0);
        ssltest::write_file(path(name), text);
        struct timespec ts[2] = { st.st_atim, st.st_mtim };
        ASSERT_EQ(utimensat(AT_FDCWD, path(name).c_str(), ts, 0), 0);
    }

    ssltest::Pem  a_, b_;
    char         *err_ = nullptr;
};

TEST_F(SslCache, OneLoadPerCycle)
{
    X509 *first = leaf("a.crt");
    ASSERT_NE(first, nullptr) << err_;
    EXPECT_EQ(X509_cmp(first, a_.x509), 0);

    /* the same name from another context: the same object */
    EXPECT_EQ(leaf("a.crt"), first);
    EXPECT_EQ(leaf(path("a.crt")), first);
    EXPECT_NE(leaf("b.crt"), first);

    /* invalidation reads the file again */
    ssltest::write_file(path("a.crt"), b_.cert);
    X509 *again = leaf("a.crt", VLN_SSL_CACHE_INVALIDATE);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(X509_cmp(again, b_.x509), 0);
}

TEST_F(SslCache, InlineDataIsKeyedByItsText)
{
    X509 *x = leaf("data:" + a_.cert);
    ASSERT_NE(x, nullptr) << err_;
    EXPECT_EQ(X509_cmp(x, a_.x509), 0);
    EXPECT_EQ(leaf("data:" + a_.cert), x);

    /* never invalidated: the text is the object */
    EXPECT_EQ(leaf("data:" + a_.cert, VLN_SSL_CACHE_INVALIDATE), x);
}

TEST_F(SslCache, ReloadInheritsUnchangedFiles)
{
    X509 *a = leaf("a.crt");
    X509 *b = leaf("b.crt");
    X509 *d = leaf("data:" + b_.cert);
    ASSERT_NE(a, nullptr);

    /* b is replaced by a new file: another index */
    ASSERT_EQ(rename(path("b.crt").c_str(), path("old").c_str()), 0);
    ssltest::write_file(path("b.crt"), a_.cert);

    next_cycle();

    EXPECT_EQ(leaf("a.crt"), a);
    X509 *b2 = leaf("b.crt");
    EXPECT_NE(b2, b);
    EXPECT_EQ(X509_cmp(b2, a_.x509), 0);
    EXPECT_EQ(leaf("data:" + b_.cert), d);
}

TEST_F(SslCache, InPlaceRewriteKeepingTheTimeIsInheritedUnlessOff)
{
    X509 *a = leaf("a.crt");
    ASSERT_NE(a, nullptr);

    rewrite_keep_mtime("a.crt", b_.cert);

    next_cycle();
    /* same time, same index: the old object stands */
    EXPECT_EQ(leaf("a.crt"), a);

    next_cycle();
    cache()->inheritable = 0;
    next_cycle();
    X509 *fresh = leaf("a.crt");
    EXPECT_NE(fresh, a);
    EXPECT_EQ(X509_cmp(fresh, b_.x509), 0);
}

TEST_F(SslCache, LoadingFailures)
{
    vln_str_t n;

    const struct {
        vln_uint_t    kind;
        std::string   name;
        std::string   file;      /* written first when not empty */
        const char   *err;
    } cases[] = {
        { VLN_SSL_CACHE_CERT, "none.crt", "", "BIO_new_file() failed" },
        { VLN_SSL_CACHE_CERT, "junk.crt", "junk\n",
          "PEM_read_bio_X509_AUX() failed" },
        { VLN_SSL_CACHE_CA, "empty.crt", "\n",
          "PEM_read_bio_X509_AUX() failed" },
        { VLN_SSL_CACHE_CRL, "a.crt", "", "PEM_read_bio_X509_CRL() failed" },
        { VLN_SSL_CACHE_PKEY, "engine:nokeyid", "", "invalid syntax" },
        { VLN_SSL_CACHE_PKEY, "engine:none-such:key", "",
          "ENGINE_by_id() failed" },
        { VLN_SSL_CACHE_PKEY, "a.crt", "", "PEM_read_bio_PrivateKey() failed" },
        { VLN_SSL_CACHE_PKEY, "store:file:" + path("none"), "",
          "OSSL_STORE_open() failed" },
    };

    for (const auto &c : cases) {
        if (!c.file.empty()) {
            ssltest::write_file(path(c.name), c.file);
        }
        n = ssltest::str(cf_.pool, c.name);
        err_ = nullptr;
        EXPECT_EQ(vln_ssl_cache_fetch(&cf_, c.kind, &err_, &n,
                                      &vln_ssl_empty_passwords),
                  nullptr) << c.name;
        EXPECT_STREQ(err_, c.err) << c.name;
        ERR_clear_error();
    }
}

TEST_F(SslCache, ChainsAndCaListsKeepEveryCertificate)
{
    ssltest::write_file(path("both.crt"), a_.cert + b_.cert);
    vln_str_t n = ssltest::str(cf_.pool, "both.crt");

    for (vln_uint_t kind : { VLN_SSL_CACHE_CERT, VLN_SSL_CACHE_CA }) {
        auto *chain = (STACK_OF(X509) *) vln_ssl_cache_fetch(&cf_, kind,
                                                             &err_, &n,
                                                             nullptr);
        ASSERT_NE(chain, nullptr) << err_;
        EXPECT_EQ(sk_X509_num(chain), 2);
        EXPECT_EQ(X509_cmp(sk_X509_value(chain, 1), b_.x509), 0);
        sk_X509_pop_free(chain, X509_free);
    }
}

TEST_F(SslCache, RuntimeCacheKeepsTheMostRecentlyUsed)
{
    ssltest::write_file(path("c.crt"), a_.cert);

    vln_ssl_cache_t *rc = vln_ssl_cache_init(cf_.pool, 2, 3600, 3600);
    ASSERT_NE(rc, nullptr);

    ASSERT_NE(runtime_leaf(rc, "a.crt"), nullptr);
    ASSERT_NE(runtime_leaf(rc, "b.crt"), nullptr);

    /* Both files now hold another certificate: a fetch served from the
     * cache still gives the first one, a fresh load the new one.  (The
     * address of a freed certificate may come back for the next, so
     * pointers tell nothing.) */
    ssltest::Pem d;
    ssltest::make_cert(&d, "d.example");
    ssltest::write_file(path("a.crt"), d.cert);
    ssltest::write_file(path("b.crt"), d.cert);

    auto is = [&](const char *name, X509 *want) {
        X509 *x = runtime_leaf(rc, name);
        return x != nullptr && X509_cmp(x, want) == 0;
    };

    EXPECT_TRUE(is("a.crt", a_.x509));            /* a is the newest now */
    EXPECT_EQ(rc->current, 2u);

    /* a third name pushes out the least recently used: b */
    ASSERT_NE(runtime_leaf(rc, "c.crt"), nullptr);
    EXPECT_EQ(rc->current, 2u);
    EXPECT_TRUE(is("a.crt", a_.x509));
    EXPECT_TRUE(is("b.crt", d.x509));
    EXPECT_EQ(rc->current, 2u);

    /* without a cache every fetch loads */
    EXPECT_NE(runtime_leaf(nullptr, "a.crt"), nullptr);
}

TEST_F(SslCache, RuntimeRevalidationDropsANodeThatNoLongerLoads)
{
    vln_ssl_cache_t *rc = vln_ssl_cache_init(cf_.pool, 4, 0, 3600);
    ASSERT_NE(rc, nullptr);

    vln_time_update();
    X509 *a = runtime_leaf(rc, "a.crt");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(rc->current, 1u);

    /* valid 0: any later second checks the file again */
    sleep(1);
    vln_time_update();
    ssltest::write_file(path("a.crt"), "broken\n");
    EXPECT_EQ(runtime_leaf(rc, "a.crt"), nullptr);
    EXPECT_STREQ(err_, "PEM_read_bio_X509_AUX() failed");
    EXPECT_EQ(rc->current, 0u);
    EXPECT_TRUE(vln_queue_empty(&rc->expire_queue));
    EXPECT_EQ(rc->rbtree.root, rc->rbtree.sentinel);
    ERR_clear_error();

    /* a working file comes back as a new node */
    ssltest::write_file(path("a.crt"), b_.cert);
    X509 *b = runtime_leaf(rc, "a.crt");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(X509_cmp(b, b_.x509), 0);
    EXPECT_EQ(rc->current, 1u);
}

}  // namespace
