/*
 * Helpers of the TLS layer's tests: certificates and keys made in
 * memory, a configuration-reading setup with the cycle's object cache,
 * and a TLS connection pair over loopback whose server end is driven
 * through the layer.
 */
#ifndef VLN_SSL_TEST_UTIL_H
#define VLN_SSL_TEST_UTIL_H

#include "vln_core.h"
#include "velno.h"
#include "vln_event_openssl.h"

#include "conn_test_util.h"
#include "file_test_util.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace ssltest {

/* The library started as the server starts it, once per process. */
inline void
start()
{
    static bool  started;

    if (!started) {
        vln_time_init();
        vln_test::Log log;
        ASSERT_EQ(vln_ssl_init(log.get()), VLN_OK);
        started = true;
    }
}

/* A PEM key and a certificate signed by issuer (self-signed when null),
 * valid from now for seconds. */
struct Pem {
    std::string  cert;
    std::string  key;
    X509        *x509 = nullptr;
    EVP_PKEY    *pkey = nullptr;

    Pem() = default;
    Pem(const Pem &) = delete;
    Pem &operator=(const Pem &) = delete;

    ~Pem()
    {
        X509_free(x509);
        EVP_PKEY_free(pkey);
    }
};

inline std::string
bio_text(BIO *bio)
{
    char  *data;
    long   len = BIO_get_mem_data(bio, &data);

    return std::string(data, len);
}

inline void
make_cert(Pem *out, const char *cn, long seconds = 86400 * 30,
          const Pem *issuer = nullptr, const char *pass = nullptr)
{
    /* a fixture that prepares again replaces what it made before */
    X509_free(out->x509);
    EVP_PKEY_free(out->pkey);
    out->x509 = nullptr;

    out->pkey = EVP_EC_gen("P-256");
    ASSERT_NE(out->pkey, nullptr);

    out->x509 = X509_new();
    X509_set_version(out->x509, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(out->x509), 0x1234);
    X509_gmtime_adj(X509_getm_notBefore(out->x509), -60);
    X509_gmtime_adj(X509_getm_notAfter(out->x509), seconds);
    X509_set_pubkey(out->x509, out->pkey);

    X509_NAME *name = X509_get_subject_name(out->x509);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, (u_char *) cn, -1,
                               -1, 0);
    X509_set_issuer_name(out->x509, issuer ? X509_get_subject_name(issuer->x509)
                                           : name);

    if (issuer == nullptr) {
        /* a self-signed certificate may sign others */
        X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, nullptr,
                                                  NID_basic_constraints,
                                                  "critical,CA:TRUE");
        X509_add_ext(out->x509, ext, -1);
        X509_EXTENSION_free(ext);
    }
    ASSERT_GT(X509_sign(out->x509, issuer ? issuer->pkey : out->pkey,
                        EVP_sha256()), 0);

    BIO *b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, out->x509);
    out->cert = bio_text(b);
    BIO_free(b);

    b = BIO_new(BIO_s_mem());
    if (pass) {
        PEM_write_bio_PrivateKey(b, out->pkey, EVP_aes_128_cbc(),
                                 (u_char *) pass, (int) strlen(pass), nullptr,
                                 nullptr);
    } else {
        PEM_write_bio_PrivateKey(b, out->pkey, nullptr, nullptr, 0, nullptr,
                                 nullptr);
    }
    out->key = bio_text(b);
    BIO_free(b);
}

inline void
write_file(const std::string &path, const std::string &text)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

inline vln_str_t
str(vln_pool_t *pool, const std::string &s)
{
    vln_str_t  v;

    v.len = s.size();
    v.data = (u_char *) vln_pnalloc(pool, s.size() + 1);
    memcpy(v.data, s.c_str(), s.size() + 1);
    return v;
}

inline std::string
text(const vln_str_t &s)
{
    return std::string((char *) s.data, s.len);
}

/*
 * A cycle being configured, with the object cache as its module
 * configuration, a scratch directory as its configuration prefix and a
 * log that keeps its lines.
 */
class ConfFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        start();

        ASSERT_EQ(vln_preinit_modules(), VLN_OK);

        saved_cycle_ = vln_cycle;
        cycle_ = make_cycle(nullptr);
        vln_cycle = cycle_;

        conf_file_ = {};
        conf_file_.file.fd = 0;
        vln_str_set(&conf_file_.file.name, "/tmp/velno.conf");
        conf_file_.line = 3;

        cf_ = {};
        cf_.cycle = cycle_;
        cf_.pool = cycle_->pool;
        cf_.temp_pool = vln_create_pool(4096, log_.get());
        cf_.log = log_.get();
        cf_.conf_file = &conf_file_;
        cf_.args = vln_array_create(cycle_->pool, 8, sizeof(vln_str_t));
    }

    void TearDown() override
    {
        vln_destroy_pool(cf_.temp_pool);
        for (auto *c : cycles_) {
            vln_destroy_pool(c->pool);
        }
        vln_cycle = saved_cycle_;
    }

    /* A cycle whose object cache follows old's. */
    vln_cycle_t *make_cycle(vln_cycle_t *old)
    {
        vln_pool_t   *pool = vln_create_pool(16384, log_.get());
        vln_cycle_t  *c = (vln_cycle_t *) vln_pcalloc(pool,
                                                      sizeof(vln_cycle_t));
        c->pool = pool;
        c->log = log_.get();
        c->old_cycle = old;

        c->conf_prefix = str(pool, dir_.path() + "/");
        c->prefix = c->conf_prefix;

        c->conf_ctx = (void ****) vln_pcalloc(pool, (vln_max_module + 1)
                                                    * sizeof(void *));
        vln_ssl_cache_t *cache = vln_ssl_cache_init(pool, 0, 0, 0);
        cache->inheritable = 1;
        c->conf_ctx[vln_openssl_cache_module.index] = (void ***) cache;

        cycles_.push_back(c);
        return c;
    }

    /* The next configuration generation, as a reload reads it. */
    void next_cycle()
    {
        vln_cycle_t *c = make_cycle(cycle_);
        cycle_ = c;
        cf_.cycle = c;
        cf_.pool = c->pool;
    }

    vln_ssl_cache_t *cache()
    {
        return (vln_ssl_cache_t *) vln_get_conf(cycle_->conf_ctx,
                                                vln_openssl_cache_module);
    }

    std::string path(const std::string &name) { return dir_.path(name); }

    vln_test::Log                  log_{VLN_LOG_DEBUG};
    vln_test::TempDir              dir_;
    vln_cycle_t                   *cycle_ = nullptr;
    vln_cycle_t                   *saved_cycle_ = nullptr;
    std::vector<vln_cycle_t *>     cycles_;
    vln_conf_file_t                conf_file_;
    vln_conf_t                     cf_;
};

} /* namespace ssltest */

#endif /* VLN_SSL_TEST_UTIL_H */
