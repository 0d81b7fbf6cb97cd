/*
 * Slices: the range $slice_range asks for (aligned, ignored Range forms,
 * offsets saturating at the limit), the Content-Range reader, and the
 * header filter's checks of a slice response.
 */
#include "http_output_util.h"
#include "filters/vln_http_slice_filter.h"

using httptest::HttpOut;


// Tests the slice code at three points: the $slice_range variable, the Content-Range parser and
// the header filter. The fixture makes a request with no response yet, evaluates the variable,
// then fills headers_out as a 206 from the origin would and sends the header. The order matters:
// the filter compares the response with the range kept in the request's slice context, so tests
// that send a header evaluate the variable first. A later slice shares that context, whose start
// moves on as responses are accepted.
class SliceFilter : public HttpOut {
protected:
    /* A request whose response has not begun. */
    bool start(const std::string &conf)
    {
        if (!request(conf)) {
            return false;
        }

        // Zero marks the response as not begun; with 200 here the variable would be not found, as
        // the end of RangeOfTheFirstSlice shows.
        r_->headers_out.status = 0;
        return true;
    }

    std::string slice_range()
    {
        vln_str_t  name = vln_string("slice_range");

        vln_http_variable_value_t *vv = vln_http_get_variable(r_, &name,
            vln_hash_key(name.data, name.len));
        if (vv == nullptr) {
            return "<error>";
        }

        if (vv->not_found) {
            return "<none>";
        }

        return std::string((char *) vv->data, vv->len);
    }

    // Reads through r_, so it gives the context of whichever request r_ points to at the moment.
    // It is null once the filter has dropped out.
    vln_http_slice_ctx_t *ctx()
    {
        return (vln_http_slice_ctx_t *)
                   r_->ctx[vln_http_slice_filter_module.ctx_index];
    }

    /* A 206 of the slice with the given Content-Range (and ETag). */
    void partial(const std::string &range, const std::string &etag = "")
    {
        r_->headers_out.status = VLN_HTTP_PARTIAL_CONTENT;
        r_->headers_out.content_range = add("Content-Range", range);
        // Without an ETag the field is left as it was, not cleared, so a caller that reuses
        // headers must null it first.
        if (!etag.empty()) {
            r_->headers_out.etag = add("ETag", etag);
        }
        r_->headers_out.content_type = str("text/plain");
        r_->headers_out.content_type_len = 10;
    }
};


// The start is the client's offset rounded down to a multiple of the slice size: 1500000 / 1048576
// is 1, so the slice runs from 1048576 to 2097151. A suffix range, several ranges, If-Range,
// another unit or a number too large for an offset fall back to the first slice. With 1000k
// (1024000) the last slice would end at 9223372036854783999, past the largest offset, so its end
// is cut to 9223372036854775807.
TEST_F(SliceFilter, RangeOfTheFirstSlice)
{
    struct {
        const char  *conf;
        const char  *range;      /* the client's, "" for none */
        bool         if_range;
        const char  *want;
    } cases[] = {
        { "slice 1m;", "", false, "bytes=0-1048575" },
        { "slice 1m;", "bytes=1500000-", false, "bytes=1048576-2097151" },
        { "slice 1m;", "BYTES=1048576-1048577", false,
          "bytes=1048576-2097151" },
        { "slice 1m;", "bytes=1500000-", true, "bytes=0-1048575" },
        { "slice 1m;", "bytes=1500000-1600000,5-6", false,
          "bytes=0-1048575" },
        { "slice 1m;", "bytes=-500", false, "bytes=0-1048575" },
        { "slice 1m;", "bytes=", false, "bytes=0-1048575" },
        { "slice 1m;", "items=1500000-", false, "bytes=0-1048575" },
        { "slice 1m;", "bytes=99999999999999999999-", false,
          "bytes=0-1048575" },
        /* the last slice ends at the offset limit, not past it */
        { "slice 1000k;", "bytes=9223372036854775000-", false,
          "bytes=9223372036853760000-9223372036854775807" },
        { "slice 1;", "bytes=9223372036854775807-", false,
          "bytes=9223372036854775807-9223372036854775807" },
        { "", "", false, "<none>" },
        { "slice 0;", "", false, "<none>" },
    };

    for (auto &t : cases) {
        SCOPED_TRACE(std::string(t.conf) + " " + t.range);
        ASSERT_TRUE(start(t.conf));
        // The client's headers must be in place before slice_range() runs, because the variable
        // depends on them when it is evaluated.
        if (*t.range) {
            r_->headers_in.range = add("Range", t.range, false);
        }
        if (t.if_range) {
            r_->headers_in.if_range = add("If-Range", "\"x\"", false);
        }

        EXPECT_EQ(slice_range(), t.want);
    }

    /* a response begun, or a subrequest without the slice's context,
     * has none */
    ASSERT_TRUE(start("slice 1m;"));
    r_->headers_out.status = 200;
    EXPECT_EQ(slice_range(), "<none>");
}


// The parsed end is exclusive, one more than the last byte in the header: "0-9" gives 0 and 10. So
// a last byte of 9223372036854775806 still fits, with end at the largest offset, and
// 9223372036854775808 fails. An unknown complete length, "*", comes back as -1. Unlike in the
// client's Range, the unit is case-sensitive.
TEST_F(SliceFilter, ContentRangeReader)
{
    struct {
        const char  *value;
        bool         ok;
        vln_off_t    start, end, complete;
    } cases[] = {
        { "bytes 0-9/100", true, 0, 10, 100 },
        { "bytes  0 - 9 / 100 ", true, 0, 10, 100 },
        { "bytes 5-9/*", true, 5, 10, -1 },
        { "bytes 0-9223372036854775806/9223372036854775807", true,
          0, 9223372036854775807, 9223372036854775807 },
        { "bytes 0-9223372036854775808/1", false, 0, 0, 0 },
        { "bytes 0-9/92233720368547758070", false, 0, 0, 0 },
        { "bytes=0-9/100", false, 0, 0, 0 },
        { "Bytes 0-9/100", false, 0, 0, 0 },
        { "bytes 9-0/100", false, 0, 0, 0 },
        { "bytes 0-9", false, 0, 0, 0 },
        { "bytes -9/100", false, 0, 0, 0 },
        { "bytes 0-9/100x", false, 0, 0, 0 },
        { "bytes 0-9/*/", false, 0, 0, 0 },
    };

    for (auto &t : cases) {
        SCOPED_TRACE(t.value);
        vln_str_t                       v;
        vln_http_slice_content_range_t  cr;

        v.data = (u_char *) t.value;
        v.len = strlen(t.value);

        ASSERT_EQ(vln_http_slice_parse_content_range(&v, &cr) == VLN_OK,
                  t.ok);
        // The zeros in the failing rows are fillers; cr is not looked at after a failed parse.
        if (t.ok) {
            EXPECT_EQ(cr.start, t.start);
            EXPECT_EQ(cr.end, t.end);
            EXPECT_EQ(cr.complete, t.complete);
        }
    }
}


// The expected end is the slice's end or the complete length, whichever is smaller: with 10-byte
// slices "bytes 0-4/5" passes because min(10, 5) is 5, while "bytes 0-8/25" ends at 9 and fails.
// The messages print exclusive ends, so "1-10" is logged as 1-11.
TEST_F(SliceFilter, SliceResponsesAreChecked)
{
    struct {
        const char  *status_or_range;   /* "200" or a Content-Range */
        const char  *message;           /* null: accepted */
    } cases[] = {
        { "bytes 0-9/25", nullptr },
        { "bytes 0-4/5", nullptr },
        { "bytes 0-9/*", "no complete length in slice response" },
        { "bytes 0-9", "invalid range in slice response" },
        { "bytes 1-10/25", "unexpected range in slice response: 1-11, "
                           "expected: 0-10" },
        { "bytes 0-8/25", "unexpected range in slice response: 0-9, "
                          "expected: 0-10" },
    };

    for (auto &t : cases) {
        SCOPED_TRACE(t.status_or_range);
        // The cases share one log, and the count below expects the message exactly once.
        log_.clear();
        ASSERT_TRUE(start("slice 10;"));
        ASSERT_EQ(slice_range(), "bytes=0-9");

        partial(t.status_or_range, "\"e1\"");
        vln_int_t rc = vln_http_send_header(r_);

        if (t.message) {
            EXPECT_EQ(rc, VLN_ERROR);
            EXPECT_EQ(log_.count(t.message), 1u) << log_.text();
            continue;
        }

        /* the whole resource, served from the slice's offset */
        EXPECT_EQ(rc, VLN_OK);
        EXPECT_EQ(r_->headers_out.status, 200u);
        EXPECT_EQ(r_->headers_out.content_offset, 0);
        EXPECT_EQ(r_->headers_out.content_range, nullptr);
        EXPECT_TRUE(r_->allow_ranges && r_->subrequest_ranges
                    && r_->single_range);
        // start has moved to where the next slice would begin: 10 for the 25-byte resource, and 5
        // for the 5-byte one, where start equals end and nothing remains.
        EXPECT_EQ(ctx()->start, vln_min(10, r_->headers_out.content_length_n));
        EXPECT_EQ(ctx()->end, r_->headers_out.content_length_n);
    }

    /* an origin that ignores the range: the response goes unchanged */
    ASSERT_TRUE(start("slice 10;"));
    ASSERT_EQ(slice_range(), "bytes=0-9");
    // The status stays at the 0 that start() set, so the filter does not see a 206. It gives up
    // its context instead of failing the response.
    r_->headers_out.content_length_n = 25;
    r_->headers_out.content_type = str("text/plain");
    r_->headers_out.content_type_len = 10;
    EXPECT_EQ(vln_http_send_header(r_), VLN_OK);
    EXPECT_EQ(ctx(), nullptr);
    EXPECT_EQ(r_->headers_out.content_length_n, 25);
}


// The first slice leaves start at 10 and fixes the ETag and the complete length, so the next
// response must be 10-19 of 25 with "e1". A missing ETag is a mismatch too once the first slice
// had one.
TEST_F(SliceFilter, LaterSlicesMatchTheFirst)
{
    struct {
        const char  *etag;
        const char  *range;
        const char  *message;
    } cases[] = {
        { "\"e1\"", "bytes 10-19/25", nullptr },
        { "\"e2\"", "bytes 10-19/25", "etag mismatch in slice response" },
        { "", "bytes 10-19/25", "etag mismatch in slice response" },
        /* another complete length than the first slice's */
        { "\"e1\"", "bytes 10-19/26", "unexpected range in slice response" },
        { "\"e1\"", "bytes 20-24/25", "unexpected range in slice response" },
    };

    for (auto &t : cases) {
        SCOPED_TRACE(std::string(t.etag) + " " + t.range);
        log_.clear();
        ASSERT_TRUE(start("slice 10;"));
        ASSERT_EQ(slice_range(), "bytes=0-9");
        partial("bytes 0-9/25", "\"e1\"");
        ASSERT_EQ(vln_http_send_header(r_), VLN_OK);

        /* the next slice, a subrequest sharing the context */
        vln_http_slice_ctx_t *sctx = ctx();
        vln_http_request_t   *main = r_;

        // The struct copy brings over main's flags and pointers, so what must differ is reset
        // after it: header_sent, the ctx array, so that only the slice context is shared, and the
        // header list, so that new lines do not go into main's.
        r_ = (vln_http_request_t *) vln_pcalloc(pool_, sizeof(*r_));
        *r_ = *main;
        r_->main = main;
        r_->header_sent = 0;
        r_->ctx = (void **) vln_pcalloc(pool_,
                                        sizeof(void *) * vln_http_max_module);
        r_->ctx[vln_http_slice_filter_module.ctx_index] = sctx;
        EXPECT_EQ(vln_list_init(&r_->headers_out.headers, pool_, 20,
                                sizeof(vln_header_line_t)), VLN_OK);
        // partial() leaves etag alone for an empty string, so a pointer copied from main would
        // hide the case without an ETag.
        r_->headers_out.etag = nullptr;
        r_->headers_out.content_range = nullptr;

        partial(t.range, t.etag);
        vln_int_t rc = vln_http_send_header(r_);

        if (t.message) {
            EXPECT_EQ(rc, VLN_ERROR);
            EXPECT_EQ(log_.count(t.message), 1u) << log_.text();
        } else {
            EXPECT_EQ(rc, VLN_OK);
            EXPECT_EQ(sctx->start, 20);
        }
    }
}
