/*
 * The browser version reader and classification, and both modes of the
 * signed-link check.
 */
#include <gtest/gtest.h>

#include <string>

#include "vln_http_browser.h"
#include "vln_md5.h"


namespace {

TEST(Browser, ConfiguredVersions)
{
    struct { const char *text; vln_int_t rc; vln_uint_t version; } cases[] = {
        { "6.0", VLN_OK, 6000000 }, { "4.10", VLN_OK, 4100000 },
        { "1.2.3.4", VLN_OK, 1020304 }, { "5", VLN_OK, 5000000 },
        { "6.x", VLN_ERROR, 0 }, { "99999999999", VLN_ERROR, 0 },
    };

    for (auto &c : cases) {
        vln_uint_t  v = 0;
        EXPECT_EQ(vln_http_browser_parse_version((u_char *) c.text,
                                                 strlen(c.text), &v), c.rc)
            << c.text;
        if (c.rc == VLN_OK) {
            EXPECT_EQ(v, c.version) << c.text;
        }
    }
}

// The header reader uses the same weights but stops at the first foreign character, such as the
// semicolon in "5.5; Win", and gives 0 for empty text instead of an error. A fifth part is
// ignored, so 1.9.2.3.4 stays 1090203.
TEST(Browser, VersionsInTheHeader)
{
    struct { const char *text; vln_uint_t limit, want, over; } cases[] = {
        { "5.5; Win", 6000000, 5050000, 0 },
        { "6.01)", 6000000, 6010000, 0 },
        { "7.0", 6000000, 7000000, 1 },
        { "1.9.2.3.4", 0xffffffffffff, 1090203, 0 },
        { "", 1, 0, 0 },
    };

    for (auto &c : cases) {
        // Left unset on purpose of the check: the call has to write 0 as well as 1.
        vln_uint_t  over;
        u_char     *p = (u_char *) c.text;
        EXPECT_EQ(vln_http_browser_version(p, p + strlen(c.text), c.limit,
                                           &over), c.want) << c.text;
        EXPECT_EQ(over, c.over) << c.text;
    }

    /* thirty digits saturate instead of wrapping to a small version */
    std::string  big(30, '9');
    vln_uint_t   over;
    vln_uint_t   v = vln_http_browser_version((u_char *) big.data(),
                         (u_char *) big.data() + big.size(), 6000000, &over);
    // The exact value is left open; it must not fall below 4294967295.
    EXPECT_GE(v, (vln_uint_t) 0xffffffff);
}

std::string
hex_md5(const std::string &text)
{
    u_char     d[16];
    vln_md5_t  md5;
    // Room for 32 digits and a NUL. snprintf ends each pair with a NUL that the next pair
    // overwrites, and the last one lands in out[32].
    char       out[33];

    vln_md5_init(&md5);
    vln_md5_update(&md5, text.data(), text.size());
    vln_md5_final(d, &md5);
    for (int i = 0; i < 16; i++) {
        snprintf(out + 2 * i, 3, "%02x", d[i]);
    }
    return std::string(out, 32);
}

TEST(SecureLink, SecretMode)
{
    vln_str_t    secret = vln_string("s3");
    // The two literals join to "a/b.txts3": the digest covers the path behind the hash, without
    // its leading slash, and then the secret.
    std::string  h = hex_md5("a/b.txt" "s3");

    // The hash has to be 32 hex digits with a non-empty path behind it, so 31 digits, 33 digits
    // and a z are all declined.
    struct { std::string uri; vln_int_t rc; } cases[] = {
        { "/p/" + h + "/a/b.txt", VLN_OK },
        { "/p/" + h.substr(0, 31) + "/a/b.txt", VLN_DECLINED },
        { "/p/" + h + "0/a/b.txt", VLN_DECLINED },
        { "/p/" + h.substr(0, 31) + "z/a/b.txt", VLN_DECLINED },
        { "/p/" + h + "/", VLN_DECLINED },
        { "/p/" + h, VLN_DECLINED },
        { "/", VLN_DECLINED },
        { "", VLN_DECLINED },
    };

    for (auto &c : cases) {
        vln_str_t  uri, rest;
        uri.data = (u_char *) c.uri.data();
        uri.len = c.uri.size();
        EXPECT_EQ(vln_http_secure_link_secret_check(&uri, &secret, &rest),
                  c.rc) << c.uri;
        if (c.rc == VLN_OK) {
            EXPECT_EQ(std::string((char *) rest.data, rest.len), "a/b.txt");
        }
    }
}

TEST(SecureLink, Md5Mode)
{
    /* base64url of MD5("text"): 22 characters */
    u_char     d[16];
    vln_md5_t  md5;
    vln_md5_init(&md5);
    vln_md5_update(&md5, "text", 4);
    vln_md5_final(d, &md5);

    u_char     enc[32];
    vln_str_t  src = { 16, d }, sig = { 0, enc };
    // 16 bytes are 128 bits, which at six bits a character take 22 characters without padding. The
    // encoder sets sig.len.
    vln_encode_base64url(&sig, &src);
    std::string  s((char *) sig.data, sig.len);
    ASSERT_EQ(s.size(), 22u);

    // The time given to the check is 1000, so 2000 lies ahead and 500 is past. A past time still
    // returns VLN_OK and is told by expired; 0 and "abc" are declined. The + is not in the URL
    // alphabet.
    struct { std::string link; vln_int_t rc; vln_uint_t expired; } cases[] = {
        { s, VLN_OK, 0 },
        { s + ",2000", VLN_OK, 0 },
        { s + ",500", VLN_OK, 1 },
        { s + ",0", VLN_DECLINED, 0 },
        { s + ",abc", VLN_DECLINED, 0 },
        { s.substr(0, 21), VLN_DECLINED, 0 },
        { s + "AAA", VLN_DECLINED, 0 },
        { s.substr(0, 21) + "+", VLN_DECLINED, 0 },
    };

    for (auto &c : cases) {
        vln_str_t   link, text = vln_string("text"), expires;
        // 7 is neither of the valid results, so a flag the check left unwritten would show.
        vln_uint_t  expired = 7;
        link.data = (u_char *) c.link.data();
        link.len = c.link.size();
        EXPECT_EQ(vln_http_secure_link_md5_check(&link, &text, 1000,
                                                 &expired, &expires),
                  c.rc) << c.link;
        if (c.rc == VLN_OK) {
            EXPECT_EQ(expired, c.expired) << c.link;
        }
    }
}

} // namespace
