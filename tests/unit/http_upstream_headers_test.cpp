/*
 * The known upstream response headers: what each row's handler makes of
 * a line (its slot, the header bits, the cache record, the message and
 * result), the numbers of Cache-Control, Vary's limit, and the copies of
 * Content-Type to the client's response.
 */
#include "http_conf_util.h"
#include "vln_http_upstream.h"
#include "vln_http_cache.h"

#include <vector>

namespace {

// Sends single response header lines through the handlers in vln_http_upstream_headers_in and
// checks what they leave in the request, the upstream, the cache record and the log. The fixture
// holds those records as members linked by pointers. line() builds a header in the upstream's list
// and runs its row's handler; copy() then runs the copy handler of the same row, which writes to
// the client's response. State builds up from one line to the next, which is how duplicates and
// joined values are exercised, so fresh() has to separate cases that must not see each other.
class UpstreamHeaders : public httptest::HttpConf {
protected:
    void SetUp() override
    {
        httptest::HttpConf::SetUp();
        // The cached time is global, so it is set up only while still unset. The Cache-Control
        // cases add their ages to vln_time().
        if (vln_cached_time == NULL) {
            vln_time_init();
        }

        fresh();
    }

    /* New records for the next case (the pool stays). */
    void fresh()
    {
        log_.clear();
        conf_ = {};
        // The other settings stay zero, so no header is ignored unless a test asks for it.
        conf_.change_buffering = 1;

        cache_ = {};

        conn_.pool = pool_;
        // Zeroing also wipes the links between the records, so the pointers are set again after
        // it.
        r_ = {};
        r_.connection = &conn_;
        r_.pool = pool_;
        r_.cache = &cache_;
        u_ = {};
        u_.conf = &conf_;
        // Both flags start at 1 so that a handler clearing them can be seen.
        u_.cacheable = 1;
        u_.buffering = 1;
        // -1 means no such header was seen; 0 would be a valid length and a valid time.
        u_.headers_in.content_length_n = -1;
        u_.headers_in.last_modified_time = -1;
        r_.upstream = &u_;

        ASSERT_EQ(vln_list_init(&u_.headers_in.headers, pool_, 8,
                                sizeof(vln_header_line_t)), VLN_OK);
        // Eight elements per part are more than the copy test adds, so it can read nelts of the
        // first part as the total.
        ASSERT_EQ(vln_list_init(&r_.headers_out.headers, pool_, 8,
                                sizeof(vln_header_line_t)), VLN_OK);
    }

    static vln_http_upstream_header_t *row(const std::string &name)
    {
        // The table ends at a row with an empty name. Lengths are compared first, so a name that
        // is only a prefix of another does not match and neither string is read past its end.
        for (vln_http_upstream_header_t *h = vln_http_upstream_headers_in;
             h->name.len; h++)
        {
            if (h->name.len == name.size()
                && vln_strncasecmp(h->name.data, (u_char *) name.data(),
                                   name.size()) == 0)
            {
                return h;
            }
        }
        return nullptr;
    }

    /* One line through its row's handler, as a protocol module does. */
    vln_int_t line(const std::string &name, const std::string &value,
                   vln_header_line_t **out = nullptr)
    {
        vln_header_line_t *h = (vln_header_line_t *)
                                   vln_list_push(&u_.headers_in.headers);
        // One block holds the name with its NUL, the value with its NUL, and the lowercase name
        // without one. "Server" with "a" takes 6 + 1 + 6 + 2 = 15 bytes: the value starts at 7 and
        // the lowercase name at 9.
        u_char *p = (u_char *) vln_pnalloc(pool_, name.size() + value.size()
                                                  + name.size() + 2);
        memcpy(p, name.c_str(), name.size() + 1);
        h->name = { name.size(), p };
        p += name.size() + 1;
        memcpy(p, value.c_str(), value.size() + 1);
        h->value = { value.size(), p };
        h->lowcase_name = p + value.size() + 1;
        vln_strlow(h->lowcase_name, h->name.data, h->name.len);
        // The hash is filled in from the name, so the zero expected of a dropped line comes from
        // the handler.
        h->hash = vln_hash_key_lc(h->name.data, h->name.len);
        h->next = nullptr;
        if (out) {
            *out = h;
        }

        vln_http_upstream_header_t *hh = row(name);
        EXPECT_NE(hh, nullptr) << name;
        // An unknown name is reported above and ends as VLN_ERROR instead of a call through a null
        // row.
        return hh ? hh->handler(&r_, h, hh->offset) : VLN_ERROR;
    }

    vln_int_t copy(vln_header_line_t *h)
    {
        // The row is found by the line's own name and used without a null check, so h must carry a
        // name from the table.
        vln_http_upstream_header_t *hh = row(std::string(
            (char *) h->name.data, h->name.len));
        return hh->copy_handler(&r_, h, hh->conf);
    }

    vln_http_upstream_conf_t  conf_;
    vln_http_cache_t          cache_;
    vln_http_request_t        r_;
    vln_http_upstream_t       u_;
};


TEST_F(UpstreamHeaders, FramingLinesThatContradictAreInvalid)
{
    struct Case {
        std::vector<std::pair<std::string, std::string>> lines;
        // Result of the last line only; each earlier result is overwritten, so the offending line
        // goes last.
        vln_int_t   last;
        const char *message;
    };
    // Content-Length and Transfer-Encoding appear in both orders because either handler may be the
    // one to meet the conflict. The coding must be "chunked" alone, in any letter case; a list
    // that ends in it is refused.
    const Case cases[] = {
        { {{"Content-Length", "12"}}, VLN_OK, nullptr },
        { {{"Content-Length", "1"}, {"Content-Length", "2"}},
          VLN_HTTP_UPSTREAM_INVALID_HEADER,
          "[error] upstream sent duplicate header line: "
          "\"Content-Length: 2\", previous value: \"Content-Length: 1\"" },
        { {{"Content-Length", "1"}, {"Transfer-Encoding", "chunked"}},
          VLN_HTTP_UPSTREAM_INVALID_HEADER, "headers at the same time" },
        { {{"Transfer-Encoding", "chunked"}, {"Content-Length", "1"}},
          VLN_HTTP_UPSTREAM_INVALID_HEADER, "headers at the same time" },
        { {{"Transfer-Encoding", "gzip, chunked"}},
          VLN_HTTP_UPSTREAM_INVALID_HEADER,
          "upstream sent unknown \"Transfer-Encoding\": \"gzip, chunked\"" },
        { {{"Content-Length", "12x"}}, VLN_HTTP_UPSTREAM_INVALID_HEADER,
          "upstream sent invalid \"Content-Length\" header: "
          "\"Content-Length: 12x\"" },
        { {{"Content-Length", "-1"}}, VLN_HTTP_UPSTREAM_INVALID_HEADER,
          "invalid \"Content-Length\"" },
        { {{"Transfer-Encoding", "CHUNKED"}}, VLN_OK, nullptr },
    };

    for (const Case &c : cases) {
        // Clears the log and the slots too, so a message or a length from the previous case cannot
        // affect this one.
        fresh();
        vln_int_t rc = VLN_OK;
        for (auto &l : c.lines) {
            rc = line(l.first, l.second);
        }
        EXPECT_EQ(rc, c.last) << c.lines[0].second;
        if (c.message) {
            EXPECT_NE(messages().find(c.message), std::string::npos)
                << messages();
        }
    }

    fresh();
    ASSERT_EQ(line("Content-Length", "12"), VLN_OK);
    // The parsed number has replaced the initial -1; the table above checks only results and
    // messages.
    EXPECT_EQ(u_.headers_in.content_length_n, 12);
    ASSERT_EQ(line("Transfer-Encoding", "chunked"),
              VLN_HTTP_UPSTREAM_INVALID_HEADER);
}


TEST_F(UpstreamHeaders, ASecondSingleLineIsDroppedWithAWarning)
{
    vln_header_line_t *first, *second;

    ASSERT_EQ(line("Server", "a", &first), VLN_OK);
    ASSERT_EQ(line("server", "b", &second), VLN_OK);
    // The slot keeps the first line. The names differ in case but count as the same header, and
    // the warning quotes each as it was received.
    EXPECT_EQ(u_.headers_in.server, first);
    EXPECT_EQ(second->hash, 0u);
    EXPECT_NE(messages().find("[warn] upstream sent duplicate header line: "
                              "\"server: b\", previous value: "
                              "\"Server: a\", ignored"), std::string::npos)
        << messages();

    /* every WWW-Authenticate line stays, in order */
    ASSERT_EQ(line("WWW-Authenticate", "Basic", &first), VLN_OK);
    ASSERT_EQ(line("WWW-Authenticate", "Digest", &second), VLN_OK);
    EXPECT_EQ(u_.headers_in.www_authenticate, first);
    EXPECT_EQ(first->next, second);
}


TEST_F(UpstreamHeaders, CacheControlNumbersAndDirectives)
{
    // All expected times are sums from this one reading of the cached clock.
    vln_time_sec_t now = vln_time();
    struct Case {
        const char     *value;
        vln_time_sec_t  valid;      /* -1: now + offset below */
        vln_time_sec_t  offset;
        unsigned        no_cache, cacheable;
        vln_time_sec_t  updating, error;
    };
    // An empty number counts as zero and sets no_cache, while a malformed one clears cacheable. A
    // number too large is clamped, and ";" ends a number just as "," does. s-maxage wins over
    // max-age. stale-while-revalidate=7 fills both stale times until stale-if-error=9 replaces the
    // second. In the last row max-age has already set the time to now + 5 when the bad
    // stale-if-error clears cacheable.
    const Case cases[] = {
        { "max-age=60", -1, 60, 0, 1, 0, 0 },
        { "max-age=0", 0, 0, 1, 1, 0, 0 },
        { "max-age=60abc", 0, 0, 0, 0, 0, 0 },
        { "max-age=", 0, 0, 1, 1, 0, 0 },
        { "max-age=99999999999999999999", VLN_MAX_TIME_T_VALUE, 0, 0, 1,
          0, 0 },
        { "private, max-age=60", 0, 0, 1, 1, 0, 0 },
        { "No-Store", 0, 0, 1, 1, 0, 0 },
        { "s-maxage=10, max-age=20", -1, 10, 0, 1, 0, 0 },
        { "max-age=5;x", -1, 5, 0, 1, 0, 0 },
        { "max-age=5, stale-while-revalidate=7", -1, 5, 0, 1, 7, 7 },
        { "max-age=5, stale-while-revalidate=7, stale-if-error=9",
          -1, 5, 0, 1, 7, 9 },
        { "max-age=5, stale-if-error=x", -1, 5, 0, 0, 0, 0 },
    };

    for (const Case &c : cases) {
        fresh();
        ASSERT_EQ(line("Cache-Control", c.value), VLN_OK);
        // "max-age=60" has valid -1 and offset 60, so now + 60 is expected; "private" has valid 0,
        // which is compared as it stands.
        vln_time_sec_t want = c.valid == -1 ? now + c.offset : c.valid;
        EXPECT_EQ(cache_.valid_sec, want) << c.value;
        EXPECT_EQ(u_.headers_in.no_cache, c.no_cache) << c.value;
        EXPECT_EQ(u_.cacheable, c.cacheable) << c.value;
        EXPECT_EQ(cache_.updating_sec, c.updating) << c.value;
        EXPECT_EQ(cache_.error_sec, c.error) << c.value;
    }

    /* ignored, or without a cache record: only the chain */
    fresh();
    conf_.ignore_headers = VLN_HTTP_UPSTREAM_IGN_CACHE_CONTROL;
    ASSERT_EQ(line("Cache-Control", "max-age=60"), VLN_OK);
    EXPECT_EQ(cache_.valid_sec, 0);
    EXPECT_NE(u_.headers_in.cache_control, nullptr);
}


TEST_F(UpstreamHeaders, AccelExpiresWinsOverMaxAgeButNotTheStaleTimes)
{
    // The "@" form is an absolute time, stored without adding the current one.
    ASSERT_EQ(line("X-Accel-Expires", "@1700000000"), VLN_OK);
    EXPECT_EQ(cache_.valid_sec, 1700000000);
    // max-age=60 leaves the earlier time alone, yet stale-if-error=3 on the same line still takes
    // effect.
    ASSERT_EQ(line("Cache-Control", "max-age=60, stale-if-error=3"), VLN_OK);
    EXPECT_EQ(cache_.valid_sec, 1700000000);
    EXPECT_EQ(cache_.error_sec, 3);

    fresh();
    ASSERT_EQ(line("X-Accel-Expires", "0"), VLN_OK);
    EXPECT_EQ(u_.cacheable, 0u);

    fresh();
    // One second after the epoch is long past, so the response counts as expired.
    ASSERT_EQ(line("Expires", "Thu, 01 Jan 1970 00:00:01 GMT"), VLN_OK);
    EXPECT_EQ(u_.headers_in.expired, 1u);

    fresh();
    ASSERT_EQ(line("Set-Cookie", "a=1"), VLN_OK);
    EXPECT_EQ(u_.cacheable, 0u);
    fresh();
    // Set after fresh(), which zeroes conf_ and would erase the bit.
    conf_.ignore_headers = VLN_HTTP_UPSTREAM_IGN_SET_COOKIE;
    ASSERT_EQ(line("Set-Cookie", "a=1"), VLN_OK);
    EXPECT_EQ(u_.cacheable, 1u);
}


TEST_F(UpstreamHeaders, VaryJoinsItsLinesUpTo128Bytes)
{
    ASSERT_EQ(line("Vary", "Accept"), VLN_OK);
    ASSERT_EQ(line("Vary", "Cookie"), VLN_OK);
    EXPECT_EQ(std::string((char *) cache_.vary.data, cache_.vary.len),
              "Accept, Cookie");
    EXPECT_EQ(u_.cacheable, 1u);

    fresh();
    ASSERT_EQ(line("Vary", "*"), VLN_OK);
    EXPECT_EQ(u_.cacheable, 0u);

    /* 64 + 2 + 62 = 128 is kept; one more byte is not */
    for (size_t extra : {62, 63}) {
        fresh();
        // Neither line comes near the limit alone; the joined length counts, with its two-byte
        // separator. With 63 the sum is 129 and cacheable is cleared.
        ASSERT_EQ(line("Vary", std::string(64, 'a')), VLN_OK);
        ASSERT_EQ(line("Vary", std::string(extra, 'b')), VLN_OK);
        EXPECT_EQ(u_.cacheable, extra == 62 ? 1u : 0u) << extra;
    }
}


TEST_F(UpstreamHeaders, AccelControlsAndTheCharsetSplit)
{
    ASSERT_EQ(line("X-Accel-Buffering", "no"), VLN_OK);
    EXPECT_EQ(u_.buffering, 0u);
    ASSERT_EQ(line("X-Accel-Buffering", "YES"), VLN_OK);
    EXPECT_EQ(u_.buffering, 1u);
    // An unknown value leaves the flag as the previous line set it, here 1.
    ASSERT_EQ(line("X-Accel-Buffering", "maybe"), VLN_OK);
    EXPECT_EQ(u_.buffering, 1u);

    ASSERT_EQ(line("X-Accel-Limit-Rate", "1024"), VLN_OK);
    EXPECT_EQ(r_.limit_rate, 1024u);
    EXPECT_EQ(r_.limit_rate_set, 1u);

    // "close" is found inside a list and in any letter case.
    ASSERT_EQ(line("Connection", "Keep-Alive, Close"), VLN_OK);
    EXPECT_EQ(u_.headers_in.connection_close, 1u);

    vln_header_line_t *h;
    // The two spaces and the quotes must not end up in the charset.
    ASSERT_EQ(line("Content-Type", "text/html;  charset=\"utf-8\"", &h),
              VLN_OK);
    ASSERT_EQ(copy(h), VLN_OK);
    // content_type_len bounds the type without its parameters.
    EXPECT_EQ(std::string((char *) r_.headers_out.content_type.data,
                          r_.headers_out.content_type_len), "text/html");
    EXPECT_EQ(std::string((char *) r_.headers_out.charset.data,
                          r_.headers_out.charset.len), "utf-8");
    /* the type is written from the fields, not copied as a line */
    EXPECT_EQ(r_.headers_out.headers.part.nelts, 0u);

    ASSERT_EQ(line("Cache-Control", "a"), VLN_OK);
    ASSERT_EQ(copy(u_.headers_in.cache_control), VLN_OK);
    ASSERT_EQ(line("Cache-Control", "b", &h), VLN_OK);
    ASSERT_EQ(copy(h), VLN_OK);
    ASSERT_NE(r_.headers_out.cache_control, nullptr);
    ASSERT_NE(r_.headers_out.cache_control->next, nullptr);
    // Two entries are the two Cache-Control lines; Content-Type still adds none.
    EXPECT_EQ(r_.headers_out.headers.part.nelts, 2u);
}

}  // namespace
