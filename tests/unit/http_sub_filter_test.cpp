/*
 * The substitution filter: caseless matches, once and every time, matches
 * and partial matches cut by buffer boundaries, replacements with
 * variables, dynamic searches, inheritance and the directive errors.
 */
#include "text_filter_util.h"
#include "filters/vln_http_sub_filter.h"

using httptest::TextFilter;


class SubFilter : public TextFilter {
protected:
    /* The body the filter makes of in, cut as pieces says. */
    std::string run(const std::string &conf,
                    const std::vector<std::string> &pieces,
                    const std::string &args = "")
    {
        if (!start(conf, "text/html", "/", args)) {
            return "<no start>";
        }

        auto rec = feed(vln_http_sub_body_filter,
                        &vln_http_sub_next_body_filter, pieces);
        EXPECT_EQ(rec.last_bufs, 1) << join(pieces);
        EXPECT_EQ(r_->buffered & VLN_HTTP_SUB_BUFFERED, 0);
        return rec.body;
    }
};


TEST_F(SubFilter, EverySplitGivesTheSameBody)
{
    struct {
        const char  *conf;
        const char  *body;
        const char  *want;
    } cases[] = {
        /* caseless both ways; the replacement keeps its own case */
        { "sub_filter Abc XyZ;", "1aBC2", "1XyZ2" },
        /* once: the first occurrence of each */
        { "sub_filter ab 1; sub_filter cd 2;", "ab cd ab cd", "1 2 ab cd" },
        { "sub_filter_once off; sub_filter ab 1; sub_filter cd 2;",
          "ab cd abcd", "1 2 12" },
        /* a body ending in a partial match keeps those bytes */
        { "sub_filter abc X;", "xxab", "xxab" },
        { "sub_filter_once off; sub_filter abc X;", "abcab", "Xab" },
        /* a body of nothing but prefixes of the search */
        { "sub_filter_once off; sub_filter aab X;", "aaaaaa", "aaaaaa" },
        { "sub_filter_once off; sub_filter aab X;", "aaaaab", "aaaX" },
        /* an empty replacement removes the match */
        { "sub_filter_once off; sub_filter <b> '';", "<b>a<B>b", "ab" },
        /* overlapping candidates: the earlier start wins */
        { "sub_filter_once off; sub_filter abcd 1; sub_filter bc 2;",
          "abcdbc abce", "12 a2e" },
        /* searches of different lengths ending in the same byte */
        { "sub_filter_once off; sub_filter xay 1; sub_filter ay 2;",
          "xay ay xxay", "1 2 x1" },
        { "sub_filter_once off; sub_filter a b;", "aAaA", "bbbb" },
        /* a search longer than a byte-by-byte buffer and than the body */
        { "sub_filter abcdefgh X;", "abcdefg", "abcdefg" },
        { "sub_filter abcdefgh X;", "zabcdefghz", "zXz" },
    };

    for (auto &t : cases) {
        for (auto &pieces : splits(t.body)) {
            SCOPED_TRACE(std::string(t.conf) + " " + join(pieces));
            EXPECT_EQ(run(t.conf, pieces), t.want);
        }
    }
}


TEST_F(SubFilter, ReplacementsAndSearchesWithVariables)
{
    struct {
        const char  *conf;
        const char  *args;
        const char  *body;
        const char  *want;
    } cases[] = {
        { "sub_filter x $arg_a;", "a=VAL", "[x]", "[VAL]" },
        /* the search evaluated, lowered, then matched without case */
        { "sub_filter $arg_s R;", "s=HeLLo", "say hello", "say R" },
        /* an empty search is dropped; the other still works */
        { "sub_filter $arg_s R; sub_filter b B;", "", "abc", "aBc" },
        /* every search empty: the response goes unchanged */
        { "sub_filter $arg_s R;", "", "abc", "abc" },
    };

    for (auto &t : cases) {
        for (auto &pieces : splits(t.body)) {
            SCOPED_TRACE(std::string(t.conf) + " " + join(pieces));
            EXPECT_EQ(run(t.conf, pieces, t.args), t.want);
        }
    }
}


TEST_F(SubFilter, HeaderDropsLengthAndValidators)
{
    struct {
        const char  *conf;
        const char  *type;
        bool         filtered;
        bool         keeps_etag;
    } cases[] = {
        { "sub_filter a b;", "text/html", true, false },
        { "sub_filter a b; sub_filter_last_modified on;", "text/html",
          true, true },
        { "sub_filter a b;", "text/plain", false, true },
        { "sub_filter a b; sub_filter_types text/plain;", "text/plain",
          true, false },
        { "", "text/html", false, true },
    };

    for (auto &t : cases) {
        SCOPED_TRACE(std::string(t.conf) + " " + t.type);
        ASSERT_TRUE(request(t.conf));
        r_->ctx = (void **) vln_pcalloc(pool_,
                                        sizeof(void *) * vln_http_max_module);
        r_->headers_out.content_type = str(t.type);
        r_->headers_out.content_type_len = strlen(t.type);
        r_->headers_out.content_length_n = 10;
        r_->headers_out.last_modified_time = 1000;
        r_->headers_out.etag = add("ETag", "\"x\"");

        ASSERT_EQ(vln_http_send_header(r_), VLN_OK);

        EXPECT_EQ(r_->ctx[vln_http_sub_filter_module.ctx_index] != nullptr,
                  t.filtered);
        EXPECT_EQ(r_->headers_out.content_length_n, t.filtered ? -1 : 10);
        EXPECT_EQ(r_->headers_out.etag != nullptr, t.keeps_etag);
        if (t.filtered && t.keeps_etag) {
            EXPECT_EQ(std::string((char *) r_->headers_out.etag->value.data,
                                  r_->headers_out.etag->value.len),
                      "W/\"x\"");
        }
        EXPECT_EQ(r_->headers_out.last_modified_time,
                  t.filtered && !t.keeps_etag ? -1 : 1000);
    }
}


TEST_F(SubFilter, EmptyBodyIsNotScanned)
{
    ASSERT_TRUE(request("sub_filter a b;"));
    r_->ctx = (void **) vln_pcalloc(pool_,
                                    sizeof(void *) * vln_http_max_module);
    r_->headers_out.content_type = str("text/html");
    r_->headers_out.content_type_len = 9;
    r_->headers_out.content_length_n = 0;

    ASSERT_EQ(vln_http_send_header(r_), VLN_OK);
    EXPECT_EQ(r_->ctx[vln_http_sub_filter_module.ctx_index], nullptr);
}


TEST_F(SubFilter, PairsAreInheritedAsAWhole)
{
    /* the location's own pair replaces the server's; another location
     * takes the server's pairs */
    const char *conf =
        "sub_filter a A; sub_filter b B;\n"
        "location /own/ { sub_filter c C; }\n"
        "location /inh/ { }\n";

    struct {
        const char  *path;
        const char  *want;
    } cases[] = {
        { "/own/", "abC" },
        { "/inh/", "ABc" },
    };

    for (auto &t : cases) {
        SCOPED_TRACE(t.path);
        ASSERT_TRUE(start(conf, "text/html", t.path));
        auto rec = feed(vln_http_sub_body_filter,
                        &vln_http_sub_next_body_filter, { "abc" });
        EXPECT_EQ(rec.body, t.want);
    }
}


TEST_F(SubFilter, DirectiveErrors)
{
    struct {
        std::string  conf;
        const char  *message;
    } cases[] = {
        { "sub_filter '' x;", "empty search pattern" },
        { "", "number of search patterns exceeds 255" },
    };

    for (int i = 0; i < 256; i++) {
        cases[1].conf += "sub_filter s" + std::to_string(i) + " r;\n";
    }

    for (auto &t : cases) {
        SCOPED_TRACE(t.message);
        reset();
        http("server {\nlisten 127.0.0.1:8080;\n" + t.conf + "\n}\n");
        EXPECT_FALSE(ok());
        EXPECT_NE(messages().find(t.message), std::string::npos)
            << messages();
    }

    /* 255 are allowed */
    std::string conf;
    for (int i = 0; i < 255; i++) {
        conf += "sub_filter s" + std::to_string(i) + " r;\n";
    }
    reset();
    http("server {\nlisten 127.0.0.1:8080;\n" + conf + "\n}\n");
    EXPECT_TRUE(ok()) << messages();
}
