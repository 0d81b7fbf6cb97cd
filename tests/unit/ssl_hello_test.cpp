/*
 * The server-name checks of a ClientHello and the host form of
 * $ssl_server_name.
 */
#include "ssl_test_util.h"

namespace {

/* A server-name extension: the list length, then each (type, name). */
std::string
sni_ext(const std::vector<std::pair<int, std::string>> &names)
{
    std::string list;

    for (const auto &n : names) {
        list += (char) n.first;
        list += (char) (n.second.size() >> 8);
        list += (char) (n.second.size() & 0xff);
        list += n.second;
    }

    std::string ext;
    ext += (char) (list.size() >> 8);
    ext += (char) (list.size() & 0xff);
    return ext + list;
}

TEST(SslHello, ServerNameExtension)
{
    const struct {
        std::string  ext;
        int          alert;
        std::string  name;
    } cases[] = {
        { sni_ext({ { 0, "example.com" } }), 0, "example.com" },
        { sni_ext({ { 0, std::string(255, 'a') } }), 0,
          std::string(255, 'a') },
        { sni_ext({ { 0, std::string(256, 'a') } }), 112, "" },
        { sni_ext({ { 0, std::string("a\0b", 3) } }), 112, "" },
        { sni_ext({ { 0, "a.example" }, { 0, "b.example" } }), 50, "" },
        { sni_ext({ { 1, "example.com" } }), 50, "" },
        { std::string("\x00\x01\x00", 3), 50, "" },
        { sni_ext({ { 0, "x" } }).substr(0, 5), 50, "" },
        { std::string(), 50, "" },
    };

    for (const auto &c : cases) {
        vln_str_t name = vln_null_string;

        int alert = vln_ssl_parse_server_name((const u_char *) c.ext.data(),
                                              c.ext.size(), &name);
        EXPECT_EQ(alert, c.alert) << c.ext.size();
        if (alert == 0) {
            EXPECT_EQ(ssltest::text(name), c.name);
        }
    }
}

TEST(SslHello, ServerNameAsHost)
{
    vln_test::Log  log;
    vln_pool_t    *pool = vln_create_pool(4096, log.get());

    const struct {
        const char  *in;
        vln_int_t    rc;
        const char  *out;
    } cases[] = {
        { "example.com", VLN_OK, "example.com" },
        { "Example.COM.", VLN_OK, "example.com" },
        { "a-b_c.example", VLN_OK, "a-b_c.example" },
        { "[::1]", VLN_OK, "[::1]" },
        { "example.com:443", VLN_OK, "example.com" },
        { "example.com:65535", VLN_OK, "example.com" },
        { "example.com:65536", VLN_DECLINED, "" },
        { "../etc/passwd", VLN_DECLINED, "" },
        { "a/b", VLN_DECLINED, "" },
        { "a..b", VLN_DECLINED, "" },
        { "a\\b", VLN_DECLINED, "" },
        { "[::1", VLN_DECLINED, "" },
        { "[::1]x", VLN_DECLINED, "" },
        { "a:b", VLN_DECLINED, "" },
        { ".", VLN_DECLINED, "" },
        { "caf\xc3\xa9", VLN_DECLINED, "" },
    };

    for (const auto &c : cases) {
        vln_str_t s = ssltest::str(pool, c.in);

        vln_int_t rc = vln_http_validate_host(&s, NULL, pool, 0);
        EXPECT_EQ(rc, c.rc) << c.in;
        if (rc == VLN_OK) {
            EXPECT_EQ(ssltest::text(s), c.out) << c.in;
        }
    }

    vln_destroy_pool(pool);
}

}  // namespace
