/*
 * $invalid_referer: missing and scheme-less referers, exact and wildcard
 * hosts with URI prefixes, the server's names, regexes, the 11- and
 * 256-byte rules, inheritance and the configuration's refusals.
 */
#include "http_request_util.h"

namespace {

using httptest::HttpReq;

// One row of the table: the header as sent and the value that $invalid_referer must have for it.
struct referer_case {
    const char  *referer;      /* null: no header */
    const char  *want;         /* "" valid, "1" invalid */
};

// Requests are made against a configuration loaded by http(), which each test has to call before
// check().
class HttpReferer : public HttpReq {
protected:
    std::string check(const char *uri, const char *referer)
    {
        vln_http_request_t *r = request(uri);

        // A null referer leaves the header out, which is the "none" case, unlike a header with a
        // short or odd value.
        if (referer) {
            r->headers_in.referer = add_header(&r->headers_in.headers,
                                               "Referer", referer);
        }

        return var(r, "invalid_referer");
    }
};

TEST_F(HttpReferer, Table)
{
    // The server's list mixes all kinds of entries. server_names brings in both site.test and the
    // regex name, so these hosts pass without being listed themselves.
    ASSERT_EQ(http("server {\n"
                   "  server_name site.test ~^re\\d+\\.test$;\n"
                   "  valid_referers none blocked server_names\n"
                   "                 *.d.example www.e.example/pics\n"
                   "                 ~/images/;\n"
                   "  location / { }\n"
                   "  location /own { valid_referers x.example; }\n"
                   "}\n"), "");
    ASSERT_TRUE(ok());

    // ".test" adds 5 bytes, so the hosts come to exactly 256 and 257 bytes.
    std::string h256(256 - 5, 'h'), h257(257 - 5, 'h');
    h256 += ".test";
    h257 += ".test";

    // The host is within the length limit, but no entry matches it, so the row still expects "1".
    const std::string long_ok = "http://" + h256 + "/";
    const std::string long_bad = "http://" + h257 + "/";

    // The strings built above are used by pointer, so they must live as long as this table.
    const referer_case cases[] = {
        { nullptr, "" },                                  /* none */
        { "site.test", "" },                              /* blocked */
        { "ftp://site.test/", "" },                       /* blocked */
        { "http://a.b.d.example/x", "" },
        { "http://d.example/x", "1" },                    /* "*." needs one */
        { "https://www.e.example/pics/1.png", "" },
        { "http://www.e.example/other", "1" },
        { "http://www.e.example", "1" },                  /* no path */
        { "http://WWW.E.EXAMPLE:8080/pics/z", "" },
        { "http://www.e.example/Pics/z", "1" },           /* case counts */
        { "http://site.test/", "" },                      /* server_names */
        { "http://re42.test/", "" },                      /* a regex name */
        { "http://other.test/x/IMAGES/y", "" },           /* ~/images/ */
        { "http://other.test/x", "1" },
        { "http://abc", "" },                             /* 10 bytes */
        { "http://abcd", "1" },                           /* 11 bytes */
        { long_ok.c_str(), "1" },                         /* looked up */
        { long_bad.c_str(), "1" },
    };

    for (const referer_case &c : cases) {
        EXPECT_EQ(check("/", c.referer), c.want)
            << (c.referer ? c.referer : "(none)");
    }

    /* a level with its own list takes nothing of the server's */
    EXPECT_EQ(check("/own", "http://x.example/"), "");
    // /own lists only x.example, so neither the server's names nor its "none" apply there, and a
    // request without the header is invalid too.
    EXPECT_EQ(check("/own", "http://site.test/"), "1");
    EXPECT_EQ(check("/own", nullptr), "1");
}

TEST_F(HttpReferer, LongHostsAndNoLists)
{
    std::string h256(256 - 5, 'h');
    h256 += ".test";

    // A name of 256 bytes has to fit into one bucket of the hash, hence the size of 512.
    ASSERT_EQ(http("server {\n"
                   "  location /l { referer_hash_bucket_size 512;\n"
                   "               valid_referers " + h256 + "; }\n"
                   "  location /n { }\n"
                   "}\n"), "");
    ASSERT_TRUE(ok());

    /* a host of exactly 256 bytes is looked up, 257 never */
    EXPECT_EQ(check("/l", ("http://" + h256 + "/x").c_str()), "");
    // One more "x" makes the host 257 bytes long.
    EXPECT_EQ(check("/l", ("http://" + h256 + "x/x").c_str()), "1");
    /* no lists anywhere: every request is valid */
    EXPECT_EQ(check("/n", "junk"), "");
}

TEST_F(HttpReferer, Refusals)
{
    // Each message is only a part of the expected error. "none" and "blocked" alone are refused in
    // either order, since they name no referer to compare with.
    struct { const char *conf; const char *message; } cases[] = {
        { "valid_referers none;",
          "without any valid referer" },
        { "valid_referers blocked none;",
          "without any valid referer" },
        { "valid_referers ~;", "empty regex in \"~\"" },
        { "valid_referers \"\";", "invalid referer \"\"" },
        { "valid_referers a.test a.test;",
          "conflicting parameter \"a.test\"" },
        { "valid_referers *.a.*;", "invalid hostname or wildcard" },
        { "valid_referers ~(;", "missing closing parenthesis" },
    };

    for (auto &c : cases) {
        // Every row needs a new start, because the previous one ended in a failed configuration.
        reset();
        std::string msg = http(std::string("server { location / { ")
                               + c.conf + " } }");
        EXPECT_FALSE(ok()) << c.conf;
        // The text is searched for, not compared as a whole, so what surrounds the message may
        // change freely.
        EXPECT_NE(msg.find(c.message), std::string::npos)
            << c.conf << ": " << msg;
    }
}

}  // namespace
