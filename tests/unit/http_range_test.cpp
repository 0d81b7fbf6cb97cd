/*
 * Byte ranges: the parser's results and guards, and 206, multipart and
 * 416 responses through the real chains.
 */
#include "http_filters_util.h"

#include <sstream>

using httptest::FilterOut;


// Two routes are tested here. parse() calls the parser directly and turns its array into text; the
// other tests put headers on r_, send a body through the filters and read back the status, header
// lines and body. Either way start() comes first, because it applies the location's configuration
// to the request under test.
class Range : public FilterOut {
protected:
    /* Parses value (after "bytes=") against length; the ranges as
     * "first-last" items joined by ",". */
    vln_int_t parse(const std::string &value, vln_off_t length,
                    std::string *ranges, vln_uint_t allowed = 0x7fffffff)
    {
        // The context is new for each call, so no range is left from an earlier value. Its array
        // starts with room for one range, so longer lists also make it grow.
        vln_http_range_filter_ctx_t  ctx = {};

        // The parser has no length argument; it takes the length from the response headers, so
        // this must be set before the call.
        r_->headers_out.content_length_n = length;
        EXPECT_EQ(vln_array_init(&ctx.ranges, pool_, 1,
                                 sizeof(vln_http_range_t)), VLN_OK);

        // The value goes in as a start and an end pointer, without the "bytes=" prefix.
        vln_str_t v = str(value);
        vln_int_t rc = vln_http_range_parse(r_, &ctx, v.data, v.data + v.len,
                                            allowed);

        std::ostringstream  out;
        vln_http_range_t   *range = (vln_http_range_t *) ctx.ranges.elts;

        // The stored end is exclusive, hence the minus one: "-1" of 300 bytes is kept as start 299
        // and end 300 and printed as "299-299".
        for (vln_uint_t i = 0; i < ctx.ranges.nelts; i++) {
            out << (i ? "," : "") << range[i].start << "-"
                << range[i].end - 1;
        }

        *ranges = out.str();
        // The text is filled in whatever the result, so a declined list such as "0-5,3-9" can be
        // checked too.
        return rc;
    }

    /* n one-byte ranges: "0-0,2-2,4-4..." */
    static std::string bytes(int n)
    {
        // A one-byte gap follows each range, so none touch or overlap. The last one starts at 2n -
        // 2: bytes(55) ends at 108, far inside a response of 10000 bytes.
        std::string  s;

        for (int i = 0; i < n; i++) {
            s += (i ? "," : "") + std::to_string(2 * i) + "-"
                 + std::to_string(2 * i);
        }

        return s;
    }
};


TEST_F(Range, ParserResults)
{
    // VLN_DECLINED leads to the whole response with a 200, while the third result leads to a 416.
    const vln_int_t OK = VLN_OK, NO = VLN_DECLINED,
                    BAD = VLN_HTTP_RANGE_NOT_SATISFIABLE;

    struct {
        const char  *value;
        vln_off_t    length;
        vln_int_t    rc;
        // Compared only when rc is not BAD. After a failure the array may still hold the ranges
        // stored before the bad one, and their number is no part of the result.
        const char  *ranges;
    } cases[] = {
        { "0-", 0, NO, "" },                  /* an empty response */
        { "-500", 300, OK, "0-299" },         /* suffix longer than it */
        { "-1", 300, OK, "299-299" },
        { "1000-", 300, BAD, "" },
        { "0-0,-1", 10, OK, "0-0,9-9" },
        { "2-5", 10, OK, "2-5" },
        { "2-", 10, OK, "2-9" },
        { "5-100", 10, OK, "5-9" },
        { " 0 - 1 , 5 - 6", 10, OK, "0-1,5-6" },
        { "0-9223372036854775807", 10, OK, "0-9" },
        { "9223372036854775807-", 10, BAD, "" },
        { "9223372036854775808-", 10, BAD, "" },
        { "0-99999999999999999999", 10, BAD, "" },
        { "-99999999999999999999", 10, BAD, "" },
        { "abc", 10, BAD, "" },
        { "-", 10, BAD, "" },
        { "5-3", 10, BAD, "" },               /* nothing kept */
        { "5-3,1-2", 10, OK, "1-2" },         /* the empty one is skipped */
        { "0-0,", 10, BAD, "0-0" },
        { "0-1;", 10, BAD, "" },
        { "0-1 2", 10, BAD, "" },
        { "1-2-3", 10, BAD, "" },
        { "0-5,3-9", 10, NO, "0-5,3-9" },     /* 13 bytes of 10 */
        { "0-4,5-9", 10, OK, "0-4,5-9" },
    };

    // One request serves the whole table, since parse() sets the length and builds its context
    // again for each row.
    ASSERT_TRUE(start(""));

    for (auto &t : cases) {
        SCOPED_TRACE(t.value);
        std::string ranges;
        EXPECT_EQ(parse(t.value, t.length, &ranges), t.rc);
        if (t.rc != BAD) {
            EXPECT_EQ(ranges, t.ranges);
        }
    }
}


// The limits are tried one by one. 5000000000000000000 fits a signed 64-bit offset, but twice that
// is above 9223372036854775807, so the sum of two whole ranges has to be refused before it wraps.
TEST_F(Range, SumsAndCountsAreBounded)
{
    std::string ranges;

    ASSERT_TRUE(start(""));

    /* two whole ranges of a huge response pass the offset limit */
    EXPECT_EQ(parse("0-,0-", 5000000000000000000LL, &ranges),
              VLN_HTTP_RANGE_NOT_SATISFIABLE);

    /* sum + 256 per range may exceed the length by 4096 at most:
     * 54 * 257 = 13878 fits 10000 + 4096, 55 * 257 = 14135 does not */
    EXPECT_EQ(parse(bytes(54), 10000, &ranges), VLN_OK);
    EXPECT_EQ(parse(bytes(55), 10000, &ranges), VLN_DECLINED);
    // 600 * 257 = 154200, against a limit of 14096.
    EXPECT_EQ(parse(bytes(600), 10000, &ranges), VLN_DECLINED);

    /* the allowance: one more range than allowed declines */
    EXPECT_EQ(parse("0-0,2-2", 10, &ranges, 2), VLN_OK);
    // The sizes alone would pass, as 3 * 257 = 771 is below 10 + 4096, so it is the allowance of 2
    // that declines the third range.
    EXPECT_EQ(parse("0-0,2-2,4-4", 10, &ranges, 2), VLN_DECLINED);

    /* 10,000 ranges stop at the count guard, not in a long walk */
    EXPECT_EQ(parse(bytes(10000), 100000, &ranges, 1000), VLN_DECLINED);

    /* a max_ranges of its own lifts the amplification guard */
    ASSERT_TRUE(start("max_ranges 100;"));
    // These are the 55 ranges declined above. The allowance argument is the same as before, so the
    // changed result comes from the location's max_ranges alone.
    EXPECT_EQ(parse(bytes(55), 10000, &ranges), VLN_OK);
}


TEST_F(Range, SinglePart)
{
    ASSERT_TRUE(start(""));
    // Bytes 2, 3 and 4 are wanted, so the new length is 3 while Content-Range still names the full
    // 10.
    in(&r_->headers_in.range, "Range", "bytes=2-4");

    respond("0123456789");
    EXPECT_EQ(status(), 206);
    EXPECT_EQ(line("Content-Range"), "bytes 2-4/10");
    EXPECT_EQ(line("Content-Length"), "3");
    // A partial response does not offer ranges again; a 200 that allows them is expected to say
    // "bytes".
    EXPECT_EQ(line("Accept-Ranges"), "-");
    EXPECT_EQ(body(), "234");
    // The tail "56789" is dropped, yet the response must still be marked as finished.
    EXPECT_TRUE(r_->response_sent);
}


TEST_F(Range, MultipartBody)
{
    ASSERT_TRUE(start(""));
    // The charset is kept apart from the type, so the filter has to join the two in the header of
    // each part.
    r_->headers_out.charset = str("utf-8");
    // The upper-case unit shows that "bytes=" is matched without regard to case. The suffix "-1"
    // becomes 9-9.
    in(&r_->headers_in.range, "Range", "BYTES=0-0,-1");

    respond("0123456789");
    EXPECT_EQ(status(), 206);

    std::string type = line("Content-Type");
    // The prefix is 31 characters long and the boundary 11, so the type has 42. This is an ASSERT
    // because the substr() below relies on the size.
    ASSERT_EQ(type.size(), sizeof("multipart/byteranges; boundary=") - 1 + 11)
        << type;
    // The boundary is taken from the header rather than assumed, so the body must use the very one
    // that was announced.
    std::string b = type.substr(type.size() - 11);

    // Each part opens with a line break and the delimiter, and an empty line ends its header. The
    // closing delimiter has two more dashes and a line break after it.
    std::string expect =
        "\r\n--" + b + "\r\nContent-Type: text/html; charset=utf-8\r\n"
        "Content-Range: bytes 0-0/10\r\n\r\n0"
        "\r\n--" + b + "\r\nContent-Type: text/html; charset=utf-8\r\n"
        "Content-Range: bytes 9-9/10\r\n\r\n9"
        "\r\n--" + b + "--\r\n";

    EXPECT_EQ(body(), expect);
    // The header leaves before the body, so the filter must work out the size of all delimiters
    // and part headers in advance.
    EXPECT_EQ(line("Content-Length"), std::to_string(expect.size()));
    EXPECT_TRUE(r_->response_sent);
}


TEST_F(Range, MultipartWithoutType)
{
    ASSERT_TRUE(start(""));
    // Both lengths are cleared, so that no type is left; the parts must then carry Content-Range
    // only.
    r_->headers_out.content_type.len = 0;
    r_->headers_out.content_type_len = 0;
    in(&r_->headers_in.range, "Range", "bytes=1-2,4-4");

    respond("abcdef");
    // 31 is the length of "multipart/byteranges; boundary=". A shorter value would make substr()
    // throw.
    std::string b = line("Content-Type").substr(31);
    std::string expect = "\r\n--" + b + "\r\nContent-Range: bytes 1-2/6\r\n"
                         "\r\nbc\r\n--" + b + "\r\nContent-Range: bytes "
                         "4-4/6\r\n\r\ne\r\n--" + b + "--\r\n";
    EXPECT_EQ(body(), expect);
    EXPECT_EQ(line("Content-Length"), std::to_string(expect.size()));
}


TEST_F(Range, MultipartNeedsTheWholeBodyInOneBuffer)
{
    ASSERT_TRUE(start(""));
    in(&r_->headers_in.range, "Range", "bytes=0-0,8-9");
    // The header and the body are sent separately here, so the length is set by hand: 10 bytes are
    // announced, but the buffer below holds only 5 and cannot contain 8-9.
    r_->headers_out.content_length_n = 10;

    // The ranges fit the announced length, so the header passes; the error can only appear with
    // the body.
    ASSERT_EQ(vln_http_send_header(r_), VLN_OK);
    EXPECT_EQ(vln_http_output_filter(r_, chain("01234")), VLN_ERROR);
    EXPECT_NE(messages().find("[alert] range in overlapped buffers"),
              std::string::npos) << messages();
}


TEST_F(Range, NotSatisfiable)
{
    vln_int_t rc;

    ASSERT_TRUE(start(""));
    in(&r_->headers_in.range, "Range", "bytes=20-");
    // A ready Content-Length line is added so that the test can see it dropped.
    r_->headers_out.content_length = add("Content-Length", "10");

    respond("0123456789", &rc);
    EXPECT_EQ(rc, VLN_HTTP_RANGE_NOT_SATISFIABLE);
    EXPECT_EQ(r_->headers_out.status, 416u);
    ASSERT_NE(r_->headers_out.content_range, nullptr);
    EXPECT_EQ(std::string((char *) r_->headers_out.content_range->value.data,
                          r_->headers_out.content_range->value.len),
              "bytes */10");
    // The 10 bytes belonged to the refused body, so neither the number nor the header line may
    // reach the error response.
    EXPECT_EQ(r_->headers_out.content_length_n, -1);
    EXPECT_EQ(r_->headers_out.content_length, nullptr);
}


TEST_F(Range, WhenRangesAreOfferedAndTaken)
{
    struct {
        const char  *conf;
        const char  *range;
        vln_uint_t   status;
        bool         allow;
        // With single_range a request for one range gives 206, but one for two gives the full 200.
        bool         single;
        int          sent_status;
        // Not tied to the status alone: max_ranges 0 withdraws the offer, while a list over
        // max_ranges 1 gets a 200 that still offers ranges.
        const char  *accept;
    } cases[] = {
        { "", nullptr, 200, true, false, 200, "bytes" },
        { "", "bytes=0-1", 404, true, false, 404, "-" },
        { "", "bytes=0-1", 200, false, false, 200, "-" },
        { "max_ranges 0;", "bytes=0-1", 200, true, false, 200, "-" },
        { "max_ranges 1;", "bytes=0-1,3-4", 200, true, false, 200, "bytes" },
        { "", "bytes=0-1,3-4", 200, true, true, 200, "bytes" },
        { "", "bytes=0-1", 200, true, true, 206, "-" },
        { "", "bytes=", 200, true, false, 200, "bytes" },
        { "", "items=0-1", 200, true, false, 200, "bytes" },
        { "", "bytes=0-", 200, true, false, 206, "-" },
    };

    for (auto &t : cases) {
        SCOPED_TRACE(std::string(t.conf) + (t.range ? t.range : "none"));
        // Each row starts again, because the response sent for the previous row has already
        // changed the request's status and headers.
        ASSERT_TRUE(start(t.conf));
        if (t.range) {
            in(&r_->headers_in.range, "Range", t.range);
        }
        r_->headers_out.status = t.status;
        r_->allow_ranges = t.allow;
        r_->single_range = t.single;

        respond("0123456789");
        EXPECT_EQ(status(), t.sent_status);
        EXPECT_EQ(line("Accept-Ranges"), t.accept);
    }
}


TEST_F(Range, IfRangeComparesStrongly)
{
    struct {
        const char  *if_range;
        const char  *etag;
        int          status;
    } cases[] = {
        { "\"abc\"", "\"abc\"", 206 },
        { "\"abd\"", "\"abc\"", 200 },
        { "\"abc\"", nullptr, 200 },
        /* a weak tag never matches, on either side */
        { "W/\"abc\"", "W/\"abc\"", 200 },
        { "\"abc\"", "W/\"abc\"", 200 },
        { "W/\"abc\"", "\"abc\"", 200 },
        { "Thu, 01 Jan 1970 00:16:40 GMT", "\"abc\"", 206 },
        { "Thu, 01 Jan 1970 00:16:41 GMT", "\"abc\"", 200 },
        { "not a date", "\"abc\"", 200 },
    };

    for (auto &t : cases) {
        SCOPED_TRACE(std::string(t.if_range) + " / "
                     + (t.etag ? t.etag : "none"));
        ASSERT_TRUE(start(""));
        // 1000 seconds after the epoch is 00:16:40. The row with 00:16:41 expects 200, so the date
        // must be equal; a later one is not enough.
        r_->headers_out.last_modified_time = 1000;
        if (t.etag) {
            etag(t.etag);
        }
        in(&r_->headers_in.range, "Range", "bytes=0-1");
        in(&r_->headers_in.if_range, "If-Range", t.if_range);

        respond("0123456789");
        EXPECT_EQ(status(), t.status);
    }

    /* a date without a modification time cannot match */
    ASSERT_TRUE(start(""));
    // Neither an entity tag nor last_modified_time is set for this request.
    in(&r_->headers_in.range, "Range", "bytes=0-1");
    in(&r_->headers_in.if_range, "If-Range", "Thu, 01 Jan 1970 00:16:40 GMT");
    respond("0123456789");
    EXPECT_EQ(status(), 200);
}
