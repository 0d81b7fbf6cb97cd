/*
 * The ssl_* directives of HTTP servers read by the real parser: defaults
 * and inheritance, the messages of bad arguments and missing files, the
 * checks of TLS addresses, the choice of a server by the ClientHello's
 * name and the ALPN choice.
 */
#include "http_conf_util.h"
#include "ssl_test_util.h"
#include "vln_http_ssl_module.h"

namespace {

// Fixture that lets the real parser read TLS directives against a test cycle. The global vln_cycle
// points to that cycle while a test runs, so each path that ends or restarts a configuration has
// to put the old value back first.
class HttpSsl : public httptest::HttpConf {
protected:
    // The TLS library is started before the base set-up. prepare() comes last because it uses
    // pool_ and cycle_, and it needs the library to make a certificate.
    void SetUp() override
    {
        ssltest::start();
        HttpConf::SetUp();
        prepare();
    }

    // The global is restored before the base class tears down, so it doesn't keep pointing to the
    // test's cycle.
    void TearDown() override
    {
        vln_cycle = saved_;
        HttpConf::TearDown();
    }

    // Adds what these tests need on the cycle: a certificate cache, a list for shared memory zones
    // and the PEM files. It must run while vln_cycle still holds the outside value, because it
    // saves that value in saved_.
    void prepare()
    {
        vln_ssl_cache_t *cache = vln_ssl_cache_init(pool_, 0, 0, 0);
        // The cache is put by hand in the slot of its module, found through the module's index.
        cycle_->conf_ctx[vln_openssl_cache_module.index] = (void ***) cache;
        ASSERT_EQ(vln_list_init(&cycle_->shared_memory, pool_, 1,
                                sizeof(vln_shm_zone_t)), VLN_OK);
        saved_ = vln_cycle;
        vln_cycle = cycle_;

        // Both file names get the same certificate and key. Tests can therefore tell two servers
        // apart only by their contexts and settings, not by the certificate they present.
        ssltest::make_cert(&a_, "a.example");
        write("a.crt", a_.cert);
        write("a.key", a_.key);
        write("b.crt", a_.cert);
        write("b.key", a_.key);
    }

    // Starts over with an empty configuration within one test. The global goes back first:
    // otherwise prepare() would save the test's own cycle in saved_, and TearDown() would leave
    // the global pointing to it.
    void fresh()
    {
        vln_cycle = saved_;
        reset();
        prepare();
    }

    // Index i follows the order of the server blocks in the text: with kTwo, sscf(1) is the server
    // named b.example.
    vln_http_ssl_srv_conf_t *sscf(vln_uint_t i)
    {
        return vln_http_ssl_srv_conf(server(i)->ctx->srv_conf);
    }

    // The settings of the http level itself, from which the servers inherit.
    vln_http_ssl_srv_conf_t *main_sscf()
    {
        return vln_http_ssl_srv_conf(main_ctx()->srv_conf);
    }

    ssltest::Pem   a_;
    // Value of vln_cycle from before prepare(), put back by fresh() and TearDown().
    vln_cycle_t   *saved_ = nullptr;
};


// Smallest server that can complete its TLS setup. The relative file names are looked up under
// prefix_, where prepare() writes them.
const char  *kServer = "server { listen 127.0.0.1:8443 ssl; "
                       "ssl_certificate a.crt; ssl_certificate_key a.key; }";


TEST_F(HttpSsl, DefaultsOfAServerWithACertificate)
{
    EXPECT_EQ(http(kServer), "");
    ASSERT_TRUE(ok());

    vln_http_ssl_srv_conf_t *s = sscf(0);

    // Fatal on failure, since the option checks further down read through this context.
    ASSERT_NE(s->ssl.ctx, nullptr);
    EXPECT_EQ(s->protocols, 0x61u);
    EXPECT_EQ(s->buffer_size, 16384u);
    // The size is held both in the server's settings and in its ssl object, so both places are
    // checked.
    EXPECT_EQ(s->ssl.buffer_size, 16384u);
    EXPECT_EQ(s->verify, 0u);
    EXPECT_EQ(s->verify_depth, 1u);
    EXPECT_EQ(ssltest::text(s->ciphers), "HIGH:!aNULL:!MD5");
    EXPECT_EQ(ssltest::text(s->ecdh_curve), "auto");
    // The timeout is in seconds: the next test reads 1m as 60.
    EXPECT_EQ(s->session_timeout, 300);
    EXPECT_EQ(s->session_tickets, 1);
    EXPECT_EQ(s->builtin_session_cache, VLN_SSL_NONE_SCACHE);
    EXPECT_EQ(s->shm_zone, nullptr);
    EXPECT_EQ(s->reject_handshake, 0);
    EXPECT_EQ(s->early_data, 0);
    EXPECT_EQ(s->stapling, 0);
    EXPECT_EQ(s->ocsp, 0u);
    EXPECT_EQ(s->passwords, nullptr);
    EXPECT_EQ(s->certificate_cache, nullptr);

    /* TLSv1.2 and 1.3 only, tickets on */
    EXPECT_EQ(SSL_CTX_get_min_proto_version(s->ssl.ctx) == TLS1_2_VERSION
              || (SSL_CTX_get_options(s->ssl.ctx) & SSL_OP_NO_TLSv1_1), true);
    // The option is a negative one: a clear bit means that tickets are allowed.
    EXPECT_EQ(SSL_CTX_get_options(s->ssl.ctx) & SSL_OP_NO_TICKET, 0u);

    /* the http level itself has no certificate and no context */
    EXPECT_EQ(main_sscf()->ssl.ctx, nullptr);
}


// The http level sets nearly everything. The first server adds only ciphers and a timeout, while
// the second replaces the buffer size and the session cache, so every value checked below shows
// which level it came from.
TEST_F(HttpSsl, InnerLevelsInheritAndOverride)
{
    EXPECT_EQ(http("ssl_protocols TLSv1.3; ssl_buffer_size 4k; "
                   "ssl_session_tickets off; ssl_session_cache builtin:1000 "
                   "shared:S:10m; ssl_certificate a.crt; "
                   "ssl_certificate_key a.key;\n"
                   "server { listen 127.0.0.1:8443 ssl; "
                   "ssl_ciphers HIGH; ssl_session_timeout 1m; }\n"
                   "server { listen 127.0.0.1:8444 ssl; "
                   "ssl_buffer_size 1k; ssl_session_cache none; }"), "");
    ASSERT_TRUE(ok());

    vln_http_ssl_srv_conf_t *s0 = sscf(0), *s1 = sscf(1);

    EXPECT_EQ(s0->protocols, (vln_uint_t) VLN_SSL_TLSv1_3);
    EXPECT_EQ(s0->buffer_size, 4096u);
    EXPECT_EQ(ssltest::text(s0->ciphers), "HIGH");
    EXPECT_EQ(s0->session_timeout, 60);
    // One directive names both a builtin and a shared cache, and each part lands in its own field.
    EXPECT_EQ(s0->builtin_session_cache, 1000);
    // Without this check the later comparison of the two zones would also pass if both were null.
    ASSERT_NE(s0->shm_zone, nullptr);
    EXPECT_NE(SSL_CTX_get_options(s0->ssl.ctx) & SSL_OP_NO_TICKET, 0u);

    EXPECT_EQ(s1->buffer_size, 1024u);
    EXPECT_EQ(s1->ssl.buffer_size, 1024u);
    // The word none replaces the inherited builtin:1000, though it does not clear the inherited
    // zone.
    EXPECT_EQ(s1->builtin_session_cache, VLN_SSL_NONE_SCACHE);
    /* a level naming no zone keeps the enclosing one */
    EXPECT_EQ(s1->shm_zone, s0->shm_zone);
    // The ciphers set in the first server must not reach its sibling, which gets the default.
    EXPECT_EQ(ssltest::text(s1->ciphers), "HIGH:!aNULL:!MD5");
}


// Each row is parsed from a clean start, and its whole log is compared, so an extra or lost
// message fails the row as well. The expected line numbers begin at 2 for the first line of a
// row's text, and each newline in the text adds one.
TEST_F(HttpSsl, Messages)
{
    // Fields are the text inside the http block, whether parsing succeeds, and the exact log. A
    // row may succeed and still log a warning. {F} is already in the text that http() returns,
    // while {P} is put in by the loop below.
    static const struct { const char *conf; bool ok; const char *log; }
    cases[] = {
        { "server { listen 127.0.0.1:8443 ssl; }", false,
          "[emerg] no \"ssl_certificate\" is defined for the \"listen ... "
          "ssl\" directive in {F}:2\n" },
        { "server { listen 8443 ssl; ssl_reject_handshake on; }\n"
          "server { listen 8443 ssl; server_name b; }", false,
          "[emerg] no \"ssl_certificate\" is defined for the \"listen ... "
          "ssl\" directive in {F}:3\n" },
        { "server { listen 8443 ssl; ssl_reject_handshake on; }\n"
          "server { listen 8443 ssl; server_name b; "
          "ssl_certificate a.crt; ssl_certificate_key a.key; }", true, "" },
        { "server { ssl_certificate a.crt; ssl_certificate b.crt; "
          "ssl_certificate_key a.key; }", false,
          "[emerg] no \"ssl_certificate_key\" is defined for certificate "
          "\"b.crt\"\n" },
        { "ssl_session_cache shared:S:1k;", false,
          "[emerg] session cache \"shared:S:1k\" is too small in {F}:2\n" },
        { "ssl_session_cache shared::10m;", false,
          "[emerg] invalid session cache \"shared::10m\" in {F}:2\n" },
        { "ssl_session_cache builtin:x;", false,
          "[emerg] invalid session cache \"builtin:x\" in {F}:2\n" },
        { "ssl_session_cache bogus;", false,
          "[emerg] invalid session cache \"bogus\" in {F}:2\n" },
        { "ssl_ocsp_cache shared:O:1k;", false,
          "[emerg] OCSP cache \"shared:O:1k\" is too small in {F}:2\n" },
        { "ssl_ocsp_cache bogus;", false,
          "[emerg] invalid OCSP cache \"bogus\" in {F}:2\n" },
        { "ssl_ocsp_cache off; ssl_ocsp_cache off;", false,
          "[emerg] \"ssl_ocsp_cache\" directive is duplicate in {F}:2\n" },
        { "ssl_certificate_cache inactive=5s;", false,
          "[emerg] \"ssl_certificate_cache\" must have the \"max\" "
          "parameter in {F}:2\n" },
        { "ssl_certificate_cache max=0;", false,
          "[emerg] invalid parameter \"max=0\" in {F}:2\n" },
        { "ssl_certificate_cache max=4 valid=x;", false,
          "[emerg] invalid parameter \"valid=x\" in {F}:2\n" },
        { "ssl_certificate_cache off; ssl_certificate_cache off;", false,
          "[emerg] \"ssl_certificate_cache\" directive is duplicate "
          "in {F}:2\n" },
        { "ssl_certificate_cache max=4 inactive=1m valid=2m;", true, "" },
        { "ssl_password_file missing.pass;", false,
          "[emerg] CreateFile() \"{P}missing.pass\" failed (2: No such file or "
          "directory) in {F}:2\n" },
        { "ssl_protocols TLSv1.2 SSLv9;", false,
          "[emerg] invalid value \"SSLv9\" in {F}:2\n" },
        { "ssl_verify_client maybe;", false,
          "[emerg] invalid value \"maybe\" in {F}:2\n" },
        { "server { ssl_certificate a.crt; ssl_certificate_key a.key; "
          "ssl_verify_client on; }", false,
          "[emerg] no ssl_client_certificate or ssl_trusted_certificate "
          "for ssl_verify_client\n" },
        { "server { ssl_certificate a.crt; ssl_certificate_key a.key; "
          "ssl_verify_client optional_no_ca; }", true, "" },
        { "server { ssl_certificate a.crt; ssl_certificate_key a.key; "
          "ssl_verify_client optional_no_ca; ssl_ocsp on; }", false,
          "[emerg] \"ssl_ocsp\" is incompatible with \"ssl_verify_client "
          "optional_no_ca\"\n" },
        { "server { ssl_certificate a.crt; ssl_certificate_key a.key; "
          "ssl_verify_client on; ssl_client_certificate a.crt; "
          "ssl_ocsp leaf; }", true, "" },
        /* a self-signed certificate has no issuer to ask about */
        { "server { ssl_certificate a.crt; ssl_certificate_key a.key; "
          "ssl_stapling on; }", true,
          "[warn] \"ssl_stapling\" ignored, issuer certificate not found "
          "for certificate \"{P}a.crt\"\n" },
        { "server { ssl_certificate a.crt; ssl_certificate_key a.key; "
          "ssl_stapling on; ssl_certificate_compression on; }", false,
          "[warn] SSL_CTX_compress_certs() failed, ignored\n"
          "[emerg] \"ssl_stapling\" is incompatible with "
          "\"ssl_certificate_compression\"\n" },
        /* names with variables load per handshake: nothing is read now,
         * but a bad variable is refused */
        { "server { ssl_certificate $ssl_server_name.crt; "
          "ssl_certificate_key a.key; }", true, "" },
        { "server { ssl_certificate $ssl_nonesuch.crt; "
          "ssl_certificate_key a.key; }", false,
          "[emerg] unknown \"ssl_nonesuch\" variable in {F}:3\n" },
        { "server { ssl_stapling on; }", true, "" },
        { "server { ssl_certificate a.crt; ssl_certificate_key a.key; "
          "ssl_ech_file a.key; }", true,
          "[warn] \"ssl_ech_file\" is not supported on this platform, "
          "ignored\n" },
    };

    for (auto &t : cases) {
        // Servers, zones and "duplicate" marks of one row must not be seen by the next.
        fresh();
        std::string got = http(t.conf);
        // Replaces every occurrence of the temporary directory. The search restarts from the
        // beginning each time, so it ends only because prefix_ is not empty and does not occur
        // within "{P}".
        for (size_t at; (at = got.find(prefix_)) != std::string::npos; ) {
            got.replace(at, prefix_.size(), "{P}");
        }
        EXPECT_EQ(got, t.log) << t.conf;
        EXPECT_EQ(ok(), t.ok) << t.conf;
    }
}


TEST_F(HttpSsl, AMissingCertificateFailsWithTheLibraryReason)
{
    // Only the start of the message is compared, because the text after it comes from the TLS
    // library and can differ between its releases.
    EXPECT_NE(http("server { ssl_certificate x.crt; "
                   "ssl_certificate_key a.key; }")
                  .find("[emerg] cannot load certificate \"" + prefix_
                        + "x.crt\": BIO_new_file() failed"),
              std::string::npos);
    EXPECT_FALSE(ok());
}


/* A connection on the first listening address, mid-handshake. */
class HttpSslConn : public HttpSsl {
protected:
    // Parses conf and builds a connection as it stands before a server is chosen. It overwrites
    // sslc_ without freeing the old SSL, so a test that opens twice must call SSL_free() and
    // fresh() first. A failed ASSERT here leaves only this function, not the test that called it.
    void open(const char *conf, const char *log = "")
    {
        ASSERT_EQ(http(conf), log);
        ASSERT_TRUE(ok());

        addr_ = addr_conf(0, "127.0.0.1");
        ASSERT_NE(addr_, nullptr);

        hc_.addr_conf = addr_;
        // The connection starts with the settings of the address's default server; choosing by
        // name may replace them.
        hc_.conf_ctx = addr_->default_server->ctx;

        // Clears flags left by an earlier connection, such as handshaked and handshake_rejected.
        sslc_ = {};
        sslc_.connection = SSL_new(sscf(0)->ssl.ctx);
        sslc_.session_ctx = sscf(0)->ssl.ctx;
        conn_.ssl = &sslc_;
        conn_.pool = pool_;
        // The callbacks are handed only the SSL object, so the connection is attached to it under
        // this index.
        SSL_set_ex_data(sslc_.connection, vln_ssl_connection_index, &conn_);
    }

    void TearDown() override
    {
        // SSL_free() accepts null, so this also works when no connection was opened.
        SSL_free(sslc_.connection);
        HttpSsl::TearDown();
    }

    // Calls the server name callback directly, with the name passed as its argument, so no
    // ClientHello has to be built. An alert code comes back through ad.
    int choose(const char *name, int *ad)
    {
        vln_str_t  n;

        n.len = strlen(name);
        // The copy is writable, unlike the literals the tests pass, and lives as long as the pool.
        // It includes the final zero byte, which n.len does not count; an empty name copies just
        // that byte.
        n.data = (u_char *) vln_pnalloc(pool_, n.len + 1);
        memcpy(n.data, name, n.len + 1);

        return vln_http_ssl_servername(sslc_.connection, ad, &n);
    }

    // Belongs to the parsed configuration, so open() must look it up again after each fresh().
    vln_http_addr_conf_t     *addr_ = nullptr;
    vln_ssl_connection_t      sslc_ = {};
};


// Three servers share one address, and the first is its default. The 2k buffer marks the second,
// so that a switch shows on the connection, and the third needs no certificate because it rejects
// handshakes.
const char  *kTwo = "server { listen 127.0.0.1:8443 ssl; server_name a; "
                    "ssl_certificate a.crt; ssl_certificate_key a.key; }\n"
                    "server { listen 127.0.0.1:8443 ssl; "
                    "server_name b.example; ssl_buffer_size 2k; "
                    "ssl_certificate b.crt; ssl_certificate_key b.key; }\n"
                    "server { listen 127.0.0.1:8443 ssl; server_name r; "
                    "ssl_reject_handshake on; }";


TEST_F(HttpSslConn, TheNameChoosesTheServerAndItsContext)
{
    int  ad = 0;

    open(kTwo);

    // The name is sent in mixed case with a final dot, yet must match b.example and be stored in
    // that plain form.
    EXPECT_EQ(choose("B.Example.", &ad), SSL_TLSEXT_ERR_OK);
    EXPECT_EQ(hc_.conf_ctx, server(1)->ctx);
    ASSERT_NE(hc_.ssl_servername, nullptr);
    EXPECT_EQ(ssltest::text(*hc_.ssl_servername), "b.example");
    // The SSL object itself has to move to the chosen server's context; changing hc_.conf_ctx
    // alone would leave the handshake with the default server's certificate and options.
    EXPECT_EQ(SSL_get_SSL_CTX(sslc_.connection), sscf(1)->ssl.ctx);
    EXPECT_EQ(sslc_.buffer_size, 2048u);
    EXPECT_EQ(sslc_.sni_accepted, 1u);

    /* a second call (the library's own callback) keeps the choice */
    EXPECT_EQ(choose("a", &ad), SSL_TLSEXT_ERR_OK);
    // The name "a" belongs to the first server, so a choice made anew would show here.
    EXPECT_EQ(hc_.conf_ctx, server(1)->ctx);
}


TEST_F(HttpSslConn, NamesThatChooseNothingKeepTheDefault)
{
    // Two names hold a slash and so are no valid host names, one is well formed but not
    // configured, and one is empty.
    static const char *names[] = { "../a", "unknown.example", "a/b", "" };

    for (const char *name : names) {
        int  ad = 0;

        SSL_free(sslc_.connection);
        // Set to null so that TearDown() doesn't free it a second time if open() fails before
        // making a new one.
        sslc_.connection = nullptr;
        fresh();
        open(kTwo);

        // A name that matches nothing is no error: the handshake goes on with the default server.
        EXPECT_EQ(choose(name, &ad), SSL_TLSEXT_ERR_OK) << name;
        EXPECT_EQ(hc_.conf_ctx, server(0)->ctx) << name;
        EXPECT_EQ(hc_.ssl_servername, nullptr) << name;
        EXPECT_EQ(SSL_get_SSL_CTX(sslc_.connection), sscf(0)->ssl.ctx);
    }
}


TEST_F(HttpSslConn, RejectingServersAndRenegotiationGetAlerts)
{
    int  ad = 0;

    open(kTwo);
    // The server named r matches, but it rejects handshakes, so the callback asks for a fatal
    // alert and sets its code in ad.
    EXPECT_EQ(choose("r", &ad), SSL_TLSEXT_ERR_ALERT_FATAL);
    EXPECT_EQ(ad, SSL_AD_UNRECOGNIZED_NAME);
    EXPECT_EQ(sslc_.handshake_rejected, 1u);

    /* once rejected, every later call is refused too */
    ad = 0;
    // On a new connection "a" would be accepted; it is refused here only because of the earlier
    // rejection.
    EXPECT_EQ(choose("a", &ad), SSL_TLSEXT_ERR_ALERT_FATAL);
    EXPECT_EQ(ad, SSL_AD_UNRECOGNIZED_NAME);

    SSL_free(sslc_.connection);
    sslc_.connection = nullptr;
    fresh();
    open(kTwo);
    // Pretends that the handshake is complete, which makes the next call a renegotiation. It has
    // to follow open(), which clears sslc_.
    sslc_.handshaked = 1;
    EXPECT_EQ(choose("a", &ad), SSL_TLSEXT_ERR_ALERT_FATAL);
    // ad still held the code of the previous alert, so this also shows that the callback wrote a
    // new one.
    EXPECT_EQ(ad, SSL_AD_NO_RENEGOTIATION);

    /* a default server that rejects refuses a hello without a name */
    SSL_free(sslc_.connection);
    sslc_.connection = nullptr;
    fresh();
    open("server { listen 127.0.0.1:8443 ssl; ssl_reject_handshake on; }\n"
         "server { listen 127.0.0.1:8443 ssl; server_name a; "
         "ssl_certificate a.crt; ssl_certificate_key a.key; }");
    ad = 0;
    // A null argument stands for a hello without a name, which choose() cannot express.
    EXPECT_EQ(vln_http_ssl_servername(sslc_.connection, &ad, nullptr),
              SSL_TLSEXT_ERR_ALERT_FATAL);
    EXPECT_EQ(ad, SSL_AD_UNRECOGNIZED_NAME);
}


TEST_F(HttpSslConn, AlpnOffersH2FirstOnlyWhereHttp2IsOn)
{
    // An offer is in wire form, each protocol after a byte with its length, so len is given by
    // hand: 1 + 8 + 1 + 2 = 12 for http/1.1 and h2. The last two fields are the protocol expected
    // without and with HTTP/2. An rc of -1 means that the result depends on the setup.
    static const struct { const char *offer; size_t len; int rc;
                          const char *without, *with; }
    cases[] = {
        { "\x02h2", 3, -1, "", "h2" },
        { "\x08http/1.1\x02h2", 12, SSL_TLSEXT_ERR_OK, "http/1.1", "h2" },
        { "\x08http/1.0\x08http/1.1", 18, SSL_TLSEXT_ERR_OK, "http/1.1",
          "http/1.1" },
        { "\x08http/0.9", 9, SSL_TLSEXT_ERR_OK, "http/0.9", "http/0.9" },
        { "\x06spdy/3", 7, SSL_TLSEXT_ERR_ALERT_FATAL, "", "" },
    };

    /* off; on by the address's flag; on by the http2 directive */
    static const struct { const char *conf; bool flag, on; } setups[] = {
        { "server { listen 127.0.0.1:8443 ssl; "
          "ssl_certificate a.crt; ssl_certificate_key a.key; }",
          false, false },
        { "server { listen 127.0.0.1:8443 ssl; "
          "ssl_certificate a.crt; ssl_certificate_key a.key; }",
          true, true },
        { "server { listen 127.0.0.1:8443 ssl; http2 on; "
          "ssl_certificate a.crt; ssl_certificate_key a.key; }",
          false, true },
    };

    // On the first pass SetUp() has already prepared the state, and there is no connection to
    // free.
    bool first = true;

    for (auto &s : setups) {
        if (!first) {
            SSL_free(sslc_.connection);
            sslc_.connection = nullptr;
            fresh();
        }
        first = false;

        open(s.conf, "");
        // A failure in open() returns only from open(), so the pointer is checked again before it
        // is used.
        ASSERT_NE(addr_, nullptr);
        // The address's flag is set directly rather than through listen. The third setup leaves it
        // false, so there HTTP/2 can come only from the http2 directive.
        addr_->http2 = s.flag;

        for (auto &t : cases) {
            const unsigned char  *out = nullptr;
            unsigned char         outlen = 0;
            const char           *want = s.on ? t.with : t.without;
            int                   rc_want = t.rc;

            // For the offer of h2 alone, an empty want means a fatal alert where HTTP/2 is off,
            // and "h2" means success where it is on.
            if (rc_want == -1) {
                rc_want = *want ? SSL_TLSEXT_ERR_OK
                                : SSL_TLSEXT_ERR_ALERT_FATAL;
            }

            int rc = vln_http_ssl_alpn_select(sslc_.connection, &out,
                                              &outlen,
                                              (const unsigned char *) t.offer,
                                              (unsigned int) t.len, nullptr);
            EXPECT_EQ(rc, rc_want) << s.conf << " " << want;
            if (rc == SSL_TLSEXT_ERR_OK) {
                // The selected name has no final zero byte, so the string is built from its
                // length.
                EXPECT_EQ(std::string((const char *) out, outlen), want);
            }
        }
    }
}

} // namespace
