/*
 * TLS contexts: protocol options, loading certificates and keys, and
 * what a key name looks like in the log.
 */
#include "ssl_test_util.h"

namespace {

class SslCtx : public ssltest::ConfFixture {
protected:
    void SetUp() override
    {
        ssltest::ConfFixture::SetUp();
        ssl_ = {};
        ssl_.log = log_.get();
    }

    void TearDown() override
    {
        if (ssl_.ctx) {
            vln_ssl_cleanup_ctx(&ssl_);
        }
        ssltest::ConfFixture::TearDown();
    }

    vln_int_t load(const std::string &cert, const std::string &key)
    {
        vln_str_t c = ssltest::str(cf_.pool, cert);
        vln_str_t k = ssltest::str(cf_.pool, key);
        return vln_ssl_certificate(&cf_, &ssl_, &c, &k,
                                   &vln_ssl_empty_passwords);
    }

    vln_ssl_t  ssl_;
};

TEST_F(SslCtx, ProtocolBitsBecomeOptions)
{
    const uint64_t all = SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1
                         | SSL_OP_NO_TLSv1_2 | SSL_OP_NO_TLSv1_3;

    const struct {
        vln_uint_t  protocols;
        uint64_t    off;
    } cases[] = {
        { VLN_SSL_TLSv1_2 | VLN_SSL_TLSv1_3,
          SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 },
        { 0, all },
        { VLN_SSL_SSLv2 | VLN_SSL_TLSv1_3, all & ~SSL_OP_NO_TLSv1_3 },
        { VLN_SSL_TLSv1 | VLN_SSL_TLSv1_1 | VLN_SSL_TLSv1_2,
          SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1_3 },
    };

    for (const auto &c : cases) {
        vln_ssl_t ssl = {};
        ssl.log = log_.get();
        ASSERT_EQ(vln_ssl_create(&ssl, c.protocols, this), VLN_OK);

        uint64_t opts = SSL_CTX_get_options(ssl.ctx);
        EXPECT_EQ(opts & all, c.off) << c.protocols;
        EXPECT_TRUE(opts & SSL_OP_NO_COMPRESSION);
        EXPECT_TRUE(opts & SSL_OP_IGNORE_UNEXPECTED_EOF);
        EXPECT_TRUE(SSL_CTX_get_mode(ssl.ctx) & SSL_MODE_RELEASE_BUFFERS);
        EXPECT_EQ(SSL_CTX_get_ex_data(ssl.ctx, vln_ssl_index), &ssl);
        EXPECT_EQ(SSL_CTX_get_ex_data(ssl.ctx, vln_ssl_server_conf_index),
                  this);
        EXPECT_EQ(ssl.buffer_size, 16384u);

        vln_ssl_cleanup_ctx(&ssl);
    }
}

TEST_F(SslCtx, CertificateAndKey)
{
    ssltest::Pem a;
    ssltest::make_cert(&a, "a.example");
    ssltest::write_file(path("a.crt"), a.cert);
    ssltest::write_file(path("a.key"), a.key);

    ASSERT_EQ(vln_ssl_create(&ssl_, VLN_SSL_TLSv1_2 | VLN_SSL_TLSv1_3,
                             nullptr), VLN_OK);
    ASSERT_EQ(load("a.crt", "a.key"), VLN_OK) << log_.text();
    ASSERT_NE(ssl_.certs, nullptr);
    EXPECT_EQ(ssl_.certs->nelts, 1u);
    EXPECT_EQ(X509_cmp(((X509 **) ssl_.certs->elts)[0], a.x509), 0);

    EXPECT_EQ(load("none.crt", "a.key"), VLN_ERROR);
    EXPECT_NE(log_.text().find("cannot load certificate \"" + path("none.crt")
                               + "\": BIO_new_file() failed (SSL: error:"
                                 "80000002:system library::No such file or "
                                 "directory:calling fopen(" + path("none.crt")
                               + ", r) error:10000080:BIO routines::no such "
                                 "file)"),
              std::string::npos) << log_.text();
}

TEST_F(SslCtx, KeyMismatchReadsBothAgainOnce)
{
    ssltest::Pem a, b;
    ssltest::make_cert(&a, "a.example");
    ssltest::make_cert(&b, "b.example");
    ssltest::write_file(path("x.crt"), a.cert);
    ssltest::write_file(path("x.key"), a.key);

    ASSERT_EQ(vln_ssl_create(&ssl_, VLN_SSL_TLSv1_3, nullptr), VLN_OK);

    /* the cycle already holds the old certificate; the key on disk has
     * moved on to the new pair */
    char      *err;
    vln_str_t  n = ssltest::str(cf_.pool, "x.crt");
    auto *chain = (STACK_OF(X509) *) vln_ssl_cache_fetch(
                      &cf_, VLN_SSL_CACHE_CERT, &err, &n, nullptr);
    ASSERT_NE(chain, nullptr);
    sk_X509_pop_free(chain, X509_free);

    ssltest::write_file(path("x.crt"), b.cert);
    ssltest::write_file(path("x.key"), b.key);

    ASSERT_EQ(load("x.crt", "x.key"), VLN_OK) << log_.text();
    EXPECT_EQ(ssl_.certs->nelts, 1u);
    EXPECT_EQ(X509_cmp(((X509 **) ssl_.certs->elts)[0], b.x509), 0);

    /* a key that never fits is reported after the second try */
    ssltest::write_file(path("y.crt"), a.cert);
    ssltest::write_file(path("y.key"), b.key);
    vln_ssl_t other = {};
    other.log = log_.get();
    ASSERT_EQ(vln_ssl_create(&other, VLN_SSL_TLSv1_3, nullptr), VLN_OK);
    vln_str_t c = ssltest::str(cf_.pool, "y.crt");
    vln_str_t k = ssltest::str(cf_.pool, "y.key");
    EXPECT_EQ(vln_ssl_certificate(&cf_, &other, &c, &k,
                                  &vln_ssl_empty_passwords), VLN_ERROR);
    EXPECT_EQ(log_.count("SSL_CTX_use_PrivateKey(\"" + path("y.key")
                         + "\") failed", "key values mismatch"), 1u)
        << log_.text();
    vln_ssl_cleanup_ctx(&other);
}

TEST_F(SslCtx, InlineKeysNeverReachTheLog)
{
    ssltest::Pem a, b;
    ssltest::make_cert(&a, "a.example");
    ssltest::make_cert(&b, "b.example");

    ASSERT_EQ(vln_ssl_create(&ssl_, VLN_SSL_TLSv1_3, nullptr), VLN_OK);

    /* a key of another pair: refused twice, logged by a short hash */
    EXPECT_EQ(load("data:" + a.cert, "data:" + b.key), VLN_ERROR);

    std::string body = b.key.substr(28, 40);
    EXPECT_EQ(log_.text().find(body), std::string::npos) << log_.text();
    EXPECT_EQ(log_.count("SSL_CTX_use_PrivateKey(\"data:", "\") failed"), 1u)
        << log_.text();

    u_char buf[24];
    std::string name = "data:" + b.key;
    const char *shown = vln_ssl_key_log_name((u_char *) name.data(),
                                             name.size(), buf);
    EXPECT_EQ(strlen(shown), 13u);
    EXPECT_EQ(std::string(shown).substr(0, 5), "data:");

    std::string file = "/etc/key.pem";
    EXPECT_EQ(vln_ssl_key_log_name((u_char *) file.data(), file.size(), buf),
              (char *) file.data());

    /* a broken inline key: the reason, and still no key text */
    log_.clear();
    EXPECT_EQ(load("data:" + a.cert, "data:-----BEGIN PRIVATE KEY-----\nAAAA"),
              VLN_ERROR);
    EXPECT_EQ(log_.count("cannot load certificate key \"data:",
                         "PEM_read_bio_PrivateKey() failed"), 1u)
        << log_.text();
    EXPECT_EQ(log_.text().find("BEGIN PRIVATE"), std::string::npos);
}

TEST_F(SslCtx, ClientCertificateListsEachCaOnce)
{
    ssltest::Pem ca1, ca2;
    ssltest::make_cert(&ca1, "CA one");
    ssltest::make_cert(&ca2, "CA two");
    ssltest::write_file(path("ca.crt"), ca1.cert + ca2.cert + ca1.cert);

    ASSERT_EQ(vln_ssl_create(&ssl_, VLN_SSL_TLSv1_3, nullptr), VLN_OK);
    vln_str_t n = ssltest::str(cf_.pool, "ca.crt");
    ASSERT_EQ(vln_ssl_client_certificate(&cf_, &ssl_, &n, 2), VLN_OK)
        << log_.text();

    STACK_OF(X509_NAME) *names = SSL_CTX_get_client_CA_list(ssl_.ctx);
    ASSERT_EQ(sk_X509_NAME_num(names), 2);
    EXPECT_EQ(X509_NAME_cmp(sk_X509_NAME_value(names, 0),
                            X509_get_subject_name(ca1.x509)), 0);
    EXPECT_EQ(SSL_CTX_get_verify_mode(ssl_.ctx), SSL_VERIFY_PEER);
    EXPECT_EQ(SSL_CTX_get_verify_depth(ssl_.ctx), 2);

    /* "auto" keeps the library's groups; a bad list fails */
    vln_str_t curves = ssltest::str(cf_.pool, "auto");
    EXPECT_EQ(vln_ssl_ecdh_curve(&cf_, &ssl_, &curves), VLN_OK);
    curves = ssltest::str(cf_.pool, "nosuchgroup");
    EXPECT_EQ(vln_ssl_ecdh_curve(&cf_, &ssl_, &curves), VLN_ERROR);
    EXPECT_EQ(log_.count("SSL_CTX_set1_curves_list(\"nosuchgroup\") failed"),
              1u);
}

TEST_F(SslCtx, SettersThatNeverFailAndCommands)
{
    ASSERT_EQ(vln_ssl_create(&ssl_, VLN_SSL_TLSv1_2 | VLN_SSL_TLSv1_3,
                             nullptr), VLN_OK);

    /* no certificate compression in this library: a warning only */
    EXPECT_EQ(vln_ssl_certificate_compression(&cf_, &ssl_, 1), VLN_OK);
    EXPECT_EQ(log_.count("[warn]", "SSL_CTX_compress_certs() failed, "
                                   "ignored"), 1u);
    EXPECT_EQ(vln_ssl_ech_files(&cf_, &ssl_, cf_.args), VLN_OK);
    EXPECT_EQ(log_.count("[warn]", "\"ssl_ech_file\" is not supported on "
                                   "this platform, ignored"), 1u);

    vln_array_t *cmds = vln_array_create(cf_.pool, 2, sizeof(vln_keyval_t));
    auto *kv = (vln_keyval_t *) vln_array_push(cmds);
    kv->key = ssltest::str(cf_.pool, "MinProtocol");
    kv->value = ssltest::str(cf_.pool, "TLSv1.3");
    ASSERT_EQ(vln_ssl_conf_commands(&cf_, &ssl_, cmds), VLN_OK)
        << log_.text();
    EXPECT_EQ(SSL_CTX_get_min_proto_version(ssl_.ctx), TLS1_3_VERSION);

    kv->key = ssltest::str(cf_.pool, "NoSuchCommand");
    EXPECT_EQ(vln_ssl_conf_commands(&cf_, &ssl_, cmds), VLN_ERROR);
    EXPECT_EQ(log_.count("SSL_CONF_cmd(\"NoSuchCommand\", \"TLSv1.3\") "
                         "failed"), 1u) << log_.text();

    vln_str_t dh = ssltest::str(cf_.pool, "dh.pem");
    EXPECT_EQ(vln_ssl_dhparam(&cf_, &ssl_, &dh), VLN_ERROR);
    EXPECT_EQ(log_.count("BIO_new_file(\"" + path("dh.pem") + "\") failed"),
              1u);

    vln_str_t ciphers = ssltest::str(cf_.pool, "NOSUCHCIPHER");
    EXPECT_EQ(vln_ssl_ciphers(&cf_, &ssl_, &ciphers, 1), VLN_ERROR);
    EXPECT_EQ(log_.count("SSL_CTX_set_cipher_list(\"NOSUCHCIPHER\") failed"),
              1u);
    ciphers = ssltest::str(cf_.pool, "HIGH");
    EXPECT_EQ(vln_ssl_ciphers(&cf_, &ssl_, &ciphers, 1), VLN_OK);
    EXPECT_TRUE(SSL_CTX_get_options(ssl_.ctx)
                & SSL_OP_CIPHER_SERVER_PREFERENCE);
    ERR_clear_error();
}

}  // namespace
