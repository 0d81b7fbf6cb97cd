/*
 * The OCSP client's pieces: the responder's status line and headers, the
 * refresh of a staple, the answer cache's key, the request text, and the
 * checks of answers made by openssl ocsp.
 */
#include "ssl_test_util.h"

#include "vln_event_openssl_ocsp.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

int  handler_runs;

void
record_handler(vln_ssl_ocsp_ctx_t *ctx)
{
    (void) ctx;
    handler_runs++;
}


class SslOcsp : public ::testing::Test {
protected:
    void SetUp() override
    {
        ssltest::start();
        ctx_ = vln_ssl_ocsp_start(log_.get());
        ASSERT_NE(ctx_, nullptr);
        ctx_->handler = record_handler;
        ctx_->process = vln_ssl_ocsp_process_status_line;
        ctx_->response = vln_create_temp_buf(ctx_->pool,
                                             VLN_SSL_OCSP_BUFFER_SIZE);
        ASSERT_NE(ctx_->response, nullptr);
        handler_runs = 0;
    }

    void TearDown() override
    {
        if (ctx_) {
            vln_ssl_ocsp_done(ctx_);
        }
    }

    /* Feeds text all at once or byte by byte, then the end of stream;
     * the last result. */
    vln_int_t feed(const std::string &text, bool bytewise)
    {
        vln_buf_t  *b = ctx_->response;
        vln_int_t   rc = VLN_AGAIN;

        memcpy(b->last, text.data(), text.size());
        u_char *end = b->last + text.size();

        while (b->last < end) {
            b->last = bytewise ? b->last + 1 : end;
            rc = ctx_->process(ctx_);
            if (rc != VLN_AGAIN) {
                return rc;
            }
        }

        ctx_->done = 1;
        return ctx_->process(ctx_);
    }

    vln_test::Log        log_;
    vln_ssl_ocsp_ctx_t  *ctx_ = nullptr;
};


struct ParseCase {
    const char  *text;
    vln_int_t    rc;
    vln_uint_t   code;
    const char  *body;
};

const ParseCase  parse_cases[] = {
    { "HTTP/1.0 200 OK\r\nContent-Type: application/ocsp-response\r\n\r\nXY",
      VLN_DONE, 200, "XY" },
    { "HTTP/1.1 200\n\nB", VLN_DONE, 200, "B" },
    { "HTTP/1.0 404 Not Found\r\n\r\n", VLN_DONE, 404, "" },
    { "HTTP/10.25   2 0 0.x\r\nX-A:  b c  \r\nNoValue\r\n\r\nZ",
      VLN_DONE, 200, "Z" },
    { "HTTP/1.0 200 OK\r\ncontent-type: APPLICATION/OCSP-RESPONSE  \r\n\r\n",
      VLN_DONE, 200, "" },
    { "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n", VLN_ERROR, 200,
      nullptr },
    { "HTTP/1.0 200 OK\r\nContent-Type: application/ocsp-responsex\r\n\r\n",
      VLN_ERROR, 200, nullptr },
    { "HTTP/1.0 2OO OK\r\n\r\n", VLN_ERROR, 2, nullptr },
    { "HTTP/0.9 200 OK\r\n\r\n", VLN_ERROR, 0, nullptr },
    { "HTTP/1. 200 OK\r\n\r\n", VLN_ERROR, 0, nullptr },
    { "HTTP/1.0 2000\r\n\r\n", VLN_ERROR, 200, nullptr },
    { "HTTP/1.0 200\rX\r\n\r\n", VLN_ERROR, 200, nullptr },
    { "HTTP/1.0 200 OK\r\nX-A: b\rc\r\n\r\n", VLN_ERROR, 200, nullptr },
    { "HTTP/1.0 200 OK\r\nBad Name: x\r\n\r\n", VLN_ERROR, 200, nullptr },
    { "HTTP/1.0 200 OK\r\nA_B: x\r\n\r\n", VLN_ERROR, 200, nullptr },
    { "HTTP/1.0 200 OK\r\n\rX", VLN_ERROR, 200, nullptr },
    { "HTTP/1.0 200 OK\r\nX: y\r\n", VLN_AGAIN, 200, nullptr },
    { "ICY 200 OK\r\n\r\n", VLN_ERROR, 0, nullptr },
};


TEST_F(SslOcsp, StatusLineAndHeadersWholeAndByteByByte)
{
    for (const ParseCase &tc : parse_cases) {
        for (bool bytewise : { false, true }) {
            SCOPED_TRACE(std::string(tc.text) + (bytewise ? " (bytes)" : ""));

            vln_ssl_ocsp_done(ctx_);
            ctx_ = nullptr;
            SetUp();

            vln_int_t rc = feed(tc.text, bytewise);
            EXPECT_EQ(rc, tc.rc);
            EXPECT_EQ(ctx_->code, tc.code);
            EXPECT_EQ(handler_runs, rc == VLN_DONE ? 1 : 0);

            if (tc.body) {
                std::string body((char *) ctx_->response->pos,
                                 ctx_->response->last - ctx_->response->pos);
                EXPECT_EQ(body, tc.body);
            }
        }
    }
}


TEST(SslStapling, RefreshBetweenFiveMinutesAndAnHour)
{
    const vln_time_sec_t  now = 1800000000;

    struct { vln_time_sec_t valid, refresh; } cases[] = {
        { now + 600, now + 300 },              /* 10 minutes */
        { now + 3 * 86400, now + 3600 },       /* 3 days */
        { now + 1800, now + 1500 },            /* 5 minutes before */
        { now + 100, now + 300 },              /* almost expired */
        { VLN_MAX_TIME_T_VALUE, now + 3600 },  /* no nextUpdate */
    };

    for (const auto &tc : cases) {
        EXPECT_EQ(vln_ssl_stapling_refresh(tc.valid, now), tc.refresh)
            << tc.valid - now;
    }
}


/* Certificates and answers made with the openssl command. */
class SslOcspPki : public SslOcsp {
protected:
    static void SetUpTestSuite()
    {
        char tmpl[] = "/tmp/vln-ocsp-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;

        run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256"
            " -nodes -keyout ca.key -out ca.crt -subj /CN=ca -days 3"
            " -addext basicConstraints=critical,CA:TRUE");
        run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256"
            " -nodes -keyout other.key -out other.crt -subj /CN=other"
            " -days 3 -addext basicConstraints=critical,CA:TRUE");

        const char *serials[] = { "0x01", "0x0100", "0x" "0102030405060708"
            "090a0b0c0d0e0f1011121314", "0x" "0102030405060708090a0b0c0d0e"
            "0f101112131415", "0x02", "0x03" };

        for (int i = 0; i < 6; i++) {
            std::string n = "c" + std::to_string(i);
            run("openssl req -new -newkey ec -pkeyopt "
                "ec_paramgen_curve:P-256 -nodes -keyout " + n + ".key -out "
                + n + ".csr -subj /CN=" + n);
            run("openssl x509 -req -in " + n + ".csr -CA ca.crt -CAkey ca.key"
                " -set_serial " + serials[i] + " -out " + n + ".crt -days 2");
        }

        /* c0 good, c4 revoked, c5 unknown */
        std::ofstream(dir_ + "/index.txt")
            << "V\t301231235959Z\t\t01\tunknown\t/CN=c0\n"
            << "R\t301231235959Z\t200101000000Z\t02\tunknown\t/CN=c4\n";
    }

    static void TearDownTestSuite()
    {
        run("rm -rf " + dir_);
    }

    static void run(const std::string &cmd)
    {
        std::string full = "cd " + dir_ + " && " + cmd + " >/dev/null 2>&1";
        ASSERT_EQ(std::system(full.c_str()), 0) << cmd;
    }

    static X509 *load(const std::string &name)
    {
        BIO *bio = BIO_new_file((dir_ + "/" + name + ".crt").c_str(), "r");
        X509 *x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        return x;
    }

    static std::string read(const std::string &name)
    {
        std::ifstream f(dir_ + "/" + name, std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }

    SSL_CTX *ssl_ctx()
    {
        if (ssl_ctx_ == nullptr) {
            ssl_ctx_ = SSL_CTX_new(TLS_method());
        }
        return ssl_ctx_;
    }

    void TearDown() override
    {
        SslOcsp::TearDown();
        SSL_CTX_free(ssl_ctx_);
    }

    SSL_CTX             *ssl_ctx_ = nullptr;
    static std::string   dir_;
};

std::string  SslOcspPki::dir_;


TEST_F(SslOcspPki, CacheKeyCarriesTheSerialLength)
{
    X509 *ca = load("ca");
    u_char k0[VLN_SSL_OCSP_KEY_LEN], k1[VLN_SSL_OCSP_KEY_LEN];
    u_char k2[VLN_SSL_OCSP_KEY_LEN], k3[VLN_SSL_OCSP_KEY_LEN];

    X509 *c0 = load("c0"), *c1 = load("c1"), *c2 = load("c2");
    X509 *c3 = load("c3");

    ASSERT_EQ(vln_ssl_ocsp_cache_key(c0, ca, k0), VLN_OK);
    ASSERT_EQ(vln_ssl_ocsp_cache_key(c1, ca, k1), VLN_OK);
    EXPECT_NE(memcmp(k0, k1, sizeof(k0)), 0);   /* 01 against 01 00 */

    EXPECT_EQ(vln_ssl_ocsp_cache_key(c2, ca, k2), VLN_OK);   /* 20 bytes */
    EXPECT_EQ(k2[VLN_SSL_OCSP_KEY_LEN - 1], 20);
    EXPECT_EQ(vln_ssl_ocsp_cache_key(c3, ca, k3), VLN_ERROR); /* 21 */

    /* the same certificate gives the same key */
    ASSERT_EQ(vln_ssl_ocsp_cache_key(c0, ca, k1), VLN_OK);
    EXPECT_EQ(memcmp(k0, k1, sizeof(k0)), 0);

    for (X509 *x : { ca, c0, c1, c2, c3 }) {
        X509_free(x);
    }
}


TEST_F(SslOcspPki, RequestIsOneEscapedGet)
{
    X509 *ca = load("ca"), *c0 = load("c0");

    for (const char *uri : { "/", "/a/b", "/a/" }) {
        ctx_->cert = c0;
        ctx_->issuer = ca;
        vln_str_set(&ctx_->host, "ocsp.example");
        ctx_->uri.data = (u_char *) uri;
        ctx_->uri.len = strlen(uri);

        ASSERT_EQ(vln_ssl_ocsp_create_request(ctx_), VLN_OK);

        std::string req((char *) ctx_->request->pos,
                        ctx_->request->last - ctx_->request->pos);
        std::string head = std::string("GET ") + uri
                           + (uri[strlen(uri) - 1] == '/' ? "" : "/");
        ASSERT_EQ(req.compare(0, head.size(), head), 0) << req;

        std::string tail = " HTTP/1.0\r\nHost: ocsp.example\r\n\r\n";
        ASSERT_GT(req.size(), head.size() + tail.size());
        EXPECT_EQ(req.substr(req.size() - tail.size()), tail);

        std::string escaped = req.substr(head.size(),
                                         req.size() - head.size()
                                         - tail.size());
        EXPECT_EQ(escaped.find_first_of("+/= "), std::string::npos);

        /* unescape and decode: one certificate id, no nonce */
        std::string b64;
        for (size_t i = 0; i < escaped.size(); i++) {
            if (escaped[i] == '%') {
                b64 += (char) std::stoi(escaped.substr(i + 1, 2), nullptr, 16);
                i += 2;
            } else {
                b64 += escaped[i];
            }
        }

        std::vector<u_char> der(b64.size());
        vln_str_t src = { b64.size(), (u_char *) b64.data() };
        vln_str_t dst = { 0, der.data() };
        ASSERT_EQ(vln_decode_base64(&dst, &src), VLN_OK);

        const u_char *p = der.data();
        OCSP_REQUEST *ocsp = d2i_OCSP_REQUEST(nullptr, &p, dst.len);
        ASSERT_NE(ocsp, nullptr);
        EXPECT_EQ(OCSP_request_onereq_count(ocsp), 1);
        EXPECT_EQ(OCSP_REQUEST_get_ext_by_NID(ocsp, NID_id_pkix_OCSP_Nonce,
                                              -1), -1);
        OCSP_REQUEST_free(ocsp);
    }

    X509_free(ca);
    X509_free(c0);
}


TEST_F(SslOcspPki, VerifiesAnswersOfTheResponder)
{
    X509 *ca = load("ca");

    struct {
        const char  *cert;
        const char  *signer;
        vln_int_t    rc;
        int          status;
    } cases[] = {
        { "c0", "ca", VLN_OK, V_OCSP_CERTSTATUS_GOOD },
        { "c4", "ca", VLN_OK, V_OCSP_CERTSTATUS_REVOKED },
        { "c5", "ca", VLN_OK, V_OCSP_CERTSTATUS_UNKNOWN },
        { "c0", "other", VLN_ERROR, 0 },   /* wrong signer */
    };

    X509_STORE *store = SSL_CTX_get_cert_store(ssl_ctx());
    X509_STORE_add_cert(store, ca);

    for (const auto &tc : cases) {
        SCOPED_TRACE(std::string(tc.cert) + " signed by " + tc.signer);

        std::string c = tc.cert, s = tc.signer;
        run("openssl ocsp -issuer ca.crt -cert " + c + ".crt -no_nonce"
            " -reqout " + c + ".req");
        run("openssl ocsp -index index.txt -rsigner " + s + ".crt -rkey "
            + s + ".key -CA ca.crt -nmin 10 -reqin " + c + ".req -respout "
            + c + "." + s + ".der");

        std::string der = read(c + "." + s + ".der");
        memcpy(ctx_->response->start, der.data(), der.size());
        ctx_->response->pos = ctx_->response->start;
        ctx_->response->last = ctx_->response->start + der.size();

        X509 *cert = load(c);
        ctx_->ssl_ctx = ssl_ctx();
        ctx_->cert = cert;
        ctx_->issuer = ca;
        ctx_->flags = 0;
        ctx_->code = 200;

        EXPECT_EQ(vln_ssl_ocsp_verify(ctx_), tc.rc);

        if (tc.rc == VLN_OK) {
            EXPECT_EQ(ctx_->status, tc.status);
            /* nextUpdate ten minutes ahead */
            EXPECT_NEAR((double) ctx_->valid, (double) time(nullptr) + 600,
                        5);
        }

        /* not 200: failed before the body is looked at */
        ctx_->code = 404;
        EXPECT_EQ(vln_ssl_ocsp_verify(ctx_), VLN_ERROR);

        X509_free(cert);
    }

    /* another certificate's answer */
    std::string der = read("c0.ca.der");
    memcpy(ctx_->response->start, der.data(), der.size());
    ctx_->response->last = ctx_->response->start + der.size();
    X509 *c1 = load("c1");
    ctx_->cert = c1;
    ctx_->code = 200;
    EXPECT_EQ(vln_ssl_ocsp_verify(ctx_), VLN_ERROR);
    X509_free(c1);

    X509_free(ca);
}

}  // namespace
