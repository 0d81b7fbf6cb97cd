/*
 * The Destination reader: this server's own URIs pass, another host
 * (a longer name with this one as its prefix included) is another
 * repository, and malformed values are refused.
 */
#include <gtest/gtest.h>

#include <string>

#include "vln_http_dav.h"


namespace {

TEST(DavDestination, HostMustMatchWhole)
{
    struct { const char *dest; vln_uint_t ssl; vln_int_t rc;
             const char *uri; } cases[] = {
        { "/x/y", 0, VLN_OK, "/x/y" },
        { "http://localhost/x", 0, VLN_OK, "/x" },
        { "HTTP://LocalHost:8080/x/", 0, VLN_OK, "/x/" },
        { "https://localhost/x", 1, VLN_OK, "/x" },
        { "http://localhost.evil.test/x", 0, VLN_DECLINED, nullptr },
        { "http://localhostx/x", 0, VLN_DECLINED, nullptr },
        { "http://other/x", 0, VLN_DECLINED, nullptr },
        { "http://local/x", 0, VLN_DECLINED, nullptr },
        { "http://localhost/x", 1, VLN_ERROR, nullptr },
        { "https://localhost/x", 0, VLN_ERROR, nullptr },
        { "ftp://localhost/x", 0, VLN_ERROR, nullptr },
        { "http://localhost", 0, VLN_ERROR, nullptr },
        { "http://localhost:80", 0, VLN_ERROR, nullptr },
        { "http://localhost:8x/", 0, VLN_ERROR, nullptr },
        { "", 0, VLN_ERROR, nullptr },
    };

    vln_str_t  host = vln_string("localhost");

    for (auto &c : cases) {
        vln_str_t  dest, uri;
        dest.data = (u_char *) c.dest;
        dest.len = strlen(c.dest);
        EXPECT_EQ(vln_http_dav_destination(&dest, &host, c.ssl, &uri), c.rc)
            << c.dest;
        // Rows that are not VLN_OK hold a null uri, which must not reach the string comparison.
        if (c.rc == VLN_OK) {
            EXPECT_EQ(std::string((char *) uri.data, uri.len), c.uri)
                << c.dest;
        }
    }
}

TEST(DavDestination, SlashesCollapse)
{
    struct { const char *in, *out; } cases[] = {
        { "/a//b///c", "/a/b/c" }, { "//", "/" }, { "/a/", "/a/" },
    };

    for (auto &c : cases) {
        // The slashes are collapsed in place, so the literal is copied into writable memory first.
        std::string  s(c.in);
        vln_str_t    p;
        p.data = (u_char *) s.data();
        // "/a//b///c" goes in as 10 bytes and "/a/b/c" must come out as 7.
        p.len = s.size() + 1;   /* the NUL counts */
        vln_http_dav_collapse_slashes(&p);
        EXPECT_EQ(std::string((char *) p.data), c.out) << c.in;
        EXPECT_EQ(p.len, strlen(c.out) + 1) << c.in;
    }
}

} // namespace
