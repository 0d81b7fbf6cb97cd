/*
 * Conditional requests: the entity-tag list test and the 304 and 412
 * decisions on complete responses.
 */
#include "http_filters_util.h"

using httptest::FilterOut;


// Sets validators on a response and conditional headers on its request, then checks whether the
// answer goes out whole, as 304 or as 412. The first test calls the list matcher directly; the
// others prepare r_, attach request lines with in(), send, and mostly read the outcome back
// through status(), line() and body(). start() has to run before r_ is touched, and where a table
// row sends a response it gets a start() of its own, so that one sent answer cannot affect the
// next.
class NotModified : public FilterOut {};


// One request serves all rows: each row adds another If-Match line, but the matcher is handed only
// that row's h, and the ETag is set anew each time.
TEST_F(NotModified, EntityTagLists)
{
    struct {
        const char  *list;
        // nullptr means the response has no ETag: "*" still matches then, a listed tag does not.
        const char  *etag;
        // With 0 the values are compared as they stand, so W/"a" matches an identical W/"a" but
        // not "a".
        vln_uint_t   weak;
        vln_uint_t   match;
    } cases[] = {
        { "*", nullptr, 0, 1 },
        { "\"a\"", nullptr, 1, 0 },
        { "\"a\"", "\"a\"", 0, 1 },
        { "\"b\", \"a\"", "\"a\"", 0, 1 },
        { "\"b\",\t \"a\" \t", "\"a\"", 0, 1 },
        { "\"b\" ,,, \"a\"", "\"a\"", 0, 1 },
        { ", \"a\"", "\"a\"", 0, 1 },
        { "\"ab\"", "\"a\"", 0, 0 },          /* a prefix is not the tag */
        { "\"a\"x", "\"a\"", 0, 0 },
        { "\"a", "\"a\"", 0, 0 },             /* an open quote */
        { "\"", "\"a\"", 1, 0 },
        { "", "\"a\"", 1, 0 },
        /* weak comparison ignores W/ on both sides, strong does not */
        { "W/\"a\"", "\"a\"", 1, 1 },
        { "W/\"a\"", "W/\"a\"", 1, 1 },
        { "\"a\"", "W/\"a\"", 1, 1 },
        { "W/\"a\"", "\"a\"", 0, 0 },
        { "\"a\"", "W/\"a\"", 0, 0 },
        { "W/\"a\"", "W/\"a\"", 0, 1 },
        { "\"x\", W/\"a\"", "\"a\"", 1, 1 },
    };

    ASSERT_TRUE(start(""));

    for (auto &t : cases) {
        SCOPED_TRACE(std::string(t.list) + " / " + (t.etag ? t.etag : "none")
                     + (t.weak ? " weak" : " strong"));
        r_->headers_out.etag = t.etag ? add("ETag", t.etag) : nullptr;
        vln_header_line_t *h = add("If-Match", t.list, false);
        EXPECT_EQ(vln_http_test_if_match(r_, h, t.weak), t.match);
    }
}


TEST_F(NotModified, Decisions)
{
    // 16 * 60 + 40 = 1000 seconds after the epoch, the time given to the response below; the other
    // two dates lie one second to either side.
    const char *lm = "Thu, 01 Jan 1970 00:16:40 GMT";       /* 1000 */
    const char *later = "Thu, 01 Jan 1970 00:16:41 GMT";
    const char *earlier = "Thu, 01 Jan 1970 00:16:39 GMT";

    struct {
        // With no directive the date has to equal the response's time, so even the later one gives
        // 200. Under "before" the later date gives 304 and the earlier one 200.
        const char  *conf;
        const char  *ims;
        // Compared weakly: W/"e" finds the response's "e" and gives 304.
        const char  *inm;
        // An unreadable date, or a response without a time, fails this precondition with 412; the
        // same cases for If-Modified-Since leave the answer at 200.
        const char  *iums;
        // Compared strongly, so W/"e" does not match "e" and gives 412.
        const char  *im;
        // False leaves the time as start() set it, which the expected results treat as unknown.
        bool         modified_time;
        int          status;
    } cases[] = {
        { "", nullptr, nullptr, nullptr, nullptr, true, 200 },
        { "", lm, nullptr, nullptr, nullptr, true, 304 },
        { "", later, nullptr, nullptr, nullptr, true, 200 },
        { "if_modified_since before;", later, nullptr, nullptr, nullptr,
          true, 304 },
        { "if_modified_since before;", earlier, nullptr, nullptr, nullptr,
          true, 200 },
        { "if_modified_since off;", lm, nullptr, nullptr, nullptr, true,
          200 },
        { "", lm, nullptr, nullptr, nullptr, false, 200 },
        { "", "not a date", nullptr, nullptr, nullptr, true, 200 },
        { "", nullptr, "*", nullptr, nullptr, true, 304 },
        { "", nullptr, "W/\"e\"", nullptr, nullptr, true, 304 },
        { "", nullptr, "\"f\"", nullptr, nullptr, true, 200 },
        /* both present: each must agree */
        { "", lm, "\"f\"", nullptr, nullptr, true, 200 },
        { "", lm, "\"e\"", nullptr, nullptr, true, 304 },
        { "", later, "\"e\"", nullptr, nullptr, true, 200 },
        /* preconditions */
        { "", nullptr, nullptr, lm, nullptr, true, 200 },
        { "", nullptr, nullptr, later, nullptr, true, 200 },
        { "", nullptr, nullptr, earlier, nullptr, true, 412 },
        { "", nullptr, nullptr, lm, nullptr, false, 412 },
        { "", nullptr, nullptr, "garbage", nullptr, true, 412 },
        { "", nullptr, nullptr, nullptr, "\"e\"", true, 200 },
        { "", nullptr, nullptr, nullptr, "*", true, 200 },
        { "", nullptr, nullptr, nullptr, "W/\"e\"", true, 412 },
        { "", nullptr, nullptr, nullptr, "\"f\", \"g\"", true, 412 },
    };

    for (auto &t : cases) {
        SCOPED_TRACE(::testing::Message()
                     << t.conf << " ims=" << (t.ims ? t.ims : "-")
                     << " inm=" << (t.inm ? t.inm : "-")
                     << " iums=" << (t.iums ? t.iums : "-")
                     << " im=" << (t.im ? t.im : "-"));
        ASSERT_TRUE(start(t.conf));
        if (t.modified_time) {
            r_->headers_out.last_modified_time = 1000;
        }
        // All rows share this tag, so "e" is the matching value in the table and "f" the differing
        // one.
        etag("\"e\"");
        if (t.ims) in(&r_->headers_in.if_modified_since, "If-Modified-Since",
                      t.ims);
        if (t.inm) in(&r_->headers_in.if_none_match, "If-None-Match", t.inm);
        if (t.iums) in(&r_->headers_in.if_unmodified_since,
                       "If-Unmodified-Since", t.iums);
        if (t.im) in(&r_->headers_in.if_match, "If-Match", t.im);

        respond("0123456789");
        EXPECT_EQ(status(), t.status);
    }
}


TEST_F(NotModified, NotModifiedKeepsOnlyTheValidators)
{
    ASSERT_TRUE(start(""));
    r_->headers_out.last_modified_time = 1000;
    etag("\"e\"");
    // Planted so that its absence from the 304 below shows it was removed, not merely never set.
    r_->headers_out.content_encoding = add("Content-Encoding", "x-test");
    in(&r_->headers_in.if_none_match, "If-None-Match", "\"e\"");

    respond("0123456789");
    EXPECT_EQ(status(), 304);
    EXPECT_EQ(line("ETag"), "\"e\"");
    EXPECT_EQ(line("Last-Modified"), "Thu, 01 Jan 1970 00:16:40 GMT");
    EXPECT_EQ(line("Content-Type"), "-");
    EXPECT_EQ(line("Content-Length"), "-");
    EXPECT_EQ(line("Accept-Ranges"), "-");
    EXPECT_EQ(line("Content-Encoding"), "-");
    EXPECT_EQ(body(), "");
    EXPECT_TRUE(r_->response_sent);
}


TEST_F(NotModified, PreconditionFailedIsTheBuiltInPage)
{
    ASSERT_TRUE(start(""));
    // No modification time is set here, so the precondition fails whatever date is given.
    in(&r_->headers_in.if_unmodified_since, "If-Unmodified-Since",
       "Thu, 01 Jan 1970 00:16:40 GMT");

    respond("0123456789");
    EXPECT_EQ(status(), 412);
    // The size of the built-in page, not of the ten-byte body; it has to follow a change of the
    // page's text.
    EXPECT_EQ(line("Content-Length"), "173");
    EXPECT_NE(body().find("412 Precondition Failed"), std::string::npos);
    EXPECT_EQ(body().find("0123456789"), std::string::npos);
}


TEST_F(NotModified, OnlyCompleteMainResponses)
{
    // Each row breaks one condition only: the status is not 200, the request is a subrequest, or
    // the checks are disabled.
    struct {
        vln_uint_t  status;
        bool        sub;
        bool        disabled;
    } cases[] = {
        { 206, false, false },
        { 404, false, false },
        { 200, true, false },
        { 200, false, true },
    };

    for (auto &t : cases) {
        SCOPED_TRACE(t.status);
        ASSERT_TRUE(start(""));
        r_->headers_out.status = t.status;
        r_->disable_not_modified = t.disabled;
        r_->headers_out.last_modified_time = 1000;
        in(&r_->headers_in.if_modified_since, "If-Modified-Since",
           "Thu, 01 Jan 1970 00:16:40 GMT");
        // 1 is before 1000, so this line alone would give 412, and the one above 304, if the
        // checks ran; an unchanged status therefore proves that both were skipped.
        in(&r_->headers_in.if_unmodified_since, "If-Unmodified-Since",
           "Thu, 01 Jan 1970 00:00:01 GMT");

        if (t.sub) {
            /* a subrequest's header is not written; its status stays */
            vln_http_request_t *main = (vln_http_request_t *)
                vln_pcalloc(pool_, sizeof(vln_http_request_t));
            *main = *r_;
            // A request whose main is not itself is a subrequest. The copy gives the stand-alone
            // main request the same connection and configuration.
            r_->main = main;
            EXPECT_EQ(vln_http_send_header(r_), VLN_OK);
            EXPECT_EQ(r_->headers_out.status, 200u);
            continue;
        }

        respond("0123456789");
        EXPECT_EQ(status(), (int) t.status);
    }
}
