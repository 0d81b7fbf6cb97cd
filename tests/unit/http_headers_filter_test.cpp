/*
 * expires, add_header and add_trailer: the expires parser, the
 * directives' errors, the lines a response gets and how levels inherit
 * them.
 */
#include "http_filters_util.h"

using httptest::FilterOut;


// The helpers turn a sent header into short strings to compare: date() writes an expected time as
// an HTTP date, and lines() collects the values of one name in the order they went out.
class HeadersFilter : public FilterOut {
protected:
    /* The HTTP date of t. */
    static std::string date(vln_time_sec_t t)
    {
        u_char buf[64];
        // vln_http_time() returns the end of what it wrote, which gives the length.
        return std::string((char *) buf,
                           (size_t) (vln_http_time(buf, t) - buf));
    }

    /* Every sent header line of name, joined by "|". */
    std::string lines(const std::string &name)
    {
        // Cuts the response at the empty line, so the body cannot match. The 2 keeps the line
        // break of the last header line, which the loop needs to find the end of its value.
        std::string  s = peer_.received.substr(0,
                             peer_.received.find("\r\n\r\n") + 2);
        // The leading line break anchors the name at the start of a line: "A" does not match
        // inside "X-A". The comparison is case-sensitive.
        std::string  out, key = "\r\n" + name + ": ";

        for (size_t at = s.find(key); at != std::string::npos;
             at = s.find(key, at + 1))
        {
            size_t from = at + key.size();
            out += (out.empty() ? "" : "|")
                   + s.substr(from, s.find("\r\n", from) - from);
        }

        // A name that was not sent gives "-", which the tables use as their expected value for a
        // missing line.
        return out.empty() ? "-" : out;
    }
};


TEST_F(HeadersFilter, ExpiresParser)
{
    const vln_uint_t A = VLN_HTTP_EXPIRES_ACCESS, M = VLN_HTTP_EXPIRES_MODIFIED;

    // mode goes into the parser as access or modified and comes out as the kind of time found. The
    // "@" form is a time of day, so @15h is 15 * 3600 = 54000; 24 hours exactly is still accepted
    // and one second more is not. The keywords epoch, max and off are valid just on their own, not
    // after modified.
    struct {
        const char      *value;
        vln_uint_t       mode;
        const char      *err;
        vln_uint_t       result;
        vln_time_sec_t   time;
    } cases[] = {
        { "epoch", A, nullptr, VLN_HTTP_EXPIRES_EPOCH, 0 },
        { "max", A, nullptr, VLN_HTTP_EXPIRES_MAX, 0 },
        { "off", A, nullptr, VLN_HTTP_EXPIRES_OFF, 0 },
        { "1h", A, nullptr, A, 3600 },
        { "+1h 30m", A, nullptr, A, 5400 },
        { "-1", A, nullptr, A, -1 },
        { "0", A, nullptr, A, 0 },
        { "@15h", A, nullptr, VLN_HTTP_EXPIRES_DAILY, 54000 },
        { "@24h", A, nullptr, VLN_HTTP_EXPIRES_DAILY, 86400 },
        { "@24h1s", A, "daily time value must be less than 24 hours", 0, 0 },
        { "@1h", M, "daily time cannot be used with \"modified\" parameter",
          0, 0 },
        { "1d", M, nullptr, M, 86400 },
        { "epoch", M, "invalid value", 0, 0 },    /* a time after modified */
        { "abc", A, "invalid value", 0, 0 },
        { "", A, "invalid value", 0, 0 },
        { "-", A, "invalid value", 0, 0 },
    };

    ASSERT_TRUE(start(""));

    for (auto &t : cases) {
        SCOPED_TRACE(t.value);
        // A copy, because the parser overwrites it. The time starts at 0, which is also what the
        // keyword rows expect to find.
        vln_uint_t mode = t.mode;
        vln_time_sec_t time = 0;
        vln_str_t v = str(t.value);

        const char *err = vln_http_parse_expires(&v, &mode, &time);
        // A null return means success. After an error the mode and time have no meaning and are
        // not compared.
        if (t.err) {
            EXPECT_STREQ(err, t.err);
            continue;
        }
        EXPECT_EQ(err, nullptr);
        EXPECT_EQ(mode, t.result);
        EXPECT_EQ(time, t.time);
    }
}


TEST_F(HeadersFilter, DirectiveErrors)
{
    struct {
        const char  *conf;
        const char  *message;
    } cases[] = {
        { "expires 1h; expires 2h;", "\"expires\" directive is duplicate" },
        { "expires later 1h;", "\"expires\" directive invalid value" },
        { "expires modified @1h;", "\"expires\" directive daily time cannot "
          "be used with \"modified\" parameter" },
        { "expires 1x;", "\"expires\" directive invalid value" },
        { "add_header X y sometimes;", "invalid parameter \"sometimes\"" },
        { "add_header_inherit maybe;", "invalid value \"maybe\"" },
    };

    for (auto &t : cases) {
        SCOPED_TRACE(t.conf);
        // All rows share one test, so the configuration fixture is renewed by hand for each.
        // Otherwise the messages of one row could satisfy the check of the next.
        HttpConf::TearDown();
        HttpConf::SetUp();
        http(std::string("server { location / { ") + t.conf + " } }");
        EXPECT_FALSE(ok());
        // The text is looked up within the messages, since the log adds its own words around it.
        EXPECT_NE(messages().find(t.message), std::string::npos)
            << messages();
    }
}


TEST_F(HeadersFilter, ExpiresLines)
{
    // All relative dates below are counted from this one reading.
    vln_time_sec_t now = vln_time();

    // The time given to modified is added to the response's modification time of 1000: 1000 + 3600
    // = 4600 is long past and gives no-cache. 100000 days are 8640000000 seconds, far enough ahead
    // for a positive max-age, which is what remains from now. A negative time gives no-cache,
    // while zero gives max-age=0.
    struct {
        const char  *conf;
        vln_uint_t   status;
        std::string  expires;
        std::string  cache_control;
    } cases[] = {
        { "expires 1h;", 200, date(now + 3600), "max-age=3600" },
        { "expires 1h;", 404, "-", "-" },
        { "expires 1h;", 304, date(now + 3600), "max-age=3600" },
        { "expires -1;", 200, date(now - 1), "no-cache" },
        { "expires 0;", 200, date(now), "max-age=0" },
        { "expires epoch;", 200, "Thu, 01 Jan 1970 00:00:01 GMT",
          "no-cache" },
        { "expires max;", 200, "Thu, 31 Dec 2037 23:55:55 GMT",
          "max-age=315360000" },
        { "expires off;", 200, "-", "-" },
        /* modified long ago: expired, so no-cache */
        { "expires modified 1h;", 200, date(4600), "no-cache" },
        { "expires modified 100000d;", 200, date(1000 + 8640000000LL),
          "max-age=" + std::to_string(1000 + 8640000000LL - now) },
    };

    for (auto &t : cases) {
        SCOPED_TRACE(t.conf);
        ASSERT_TRUE(start(t.conf));
        // Both fields belong to the request that start() has just made, so they are set after it
        // and before the header goes out.
        r_->headers_out.status = t.status;
        r_->headers_out.last_modified_time = 1000;

        respond("x");
        EXPECT_EQ(lines("Expires"), t.expires);
        EXPECT_EQ(lines("Cache-Control"), t.cache_control);
    }

    /* without a modification time, modified counts from now */
    ASSERT_TRUE(start("expires modified +1h;"));
    respond("x");
    EXPECT_EQ(lines("Expires"), date(now + 3600));
    EXPECT_EQ(lines("Cache-Control"), "max-age=3600");

    /* a time of day: its next occurrence in the local zone */
    ASSERT_TRUE(start("expires @15h;"));
    respond("x");
    vln_time_sec_t next = vln_next_time(15 * 3600);
    EXPECT_GT(next, now);
    // The extra hour allows for a day of 25 hours, when the local clock is set back.
    EXPECT_LE(next, now + 86400 + 3600);
    EXPECT_EQ(lines("Expires"), date(next));
    // The age is the distance from now to that moment, not the 54000 seconds of the directive.
    EXPECT_EQ(lines("Cache-Control"), "max-age=" + std::to_string(next - now));

    /* existing Cache-Control lines give way to one */
    ASSERT_TRUE(start("expires 1h;"));
    r_->headers_out.cache_control = add("Cache-Control", "private");
    // Links the second line to the first, the form in which repeated lines are kept. Both have to
    // go, not just the one the field points to.
    r_->headers_out.cache_control->next = add("Cache-Control", "no-store");
    respond("x");
    EXPECT_EQ(lines("Cache-Control"), "max-age=3600");
}


TEST_F(HeadersFilter, ExpiresWithVariables)
{
    // A value with variables can be parsed only when a response is made, so an error in it cannot
    // stop the configuration from loading. A bad value, like a word or a time of day above 24
    // hours, just leaves the lines out.
    struct {
        const char  *args;
        const char  *cache_control;
    } cases[] = {
        { "e=2h", "max-age=7200" },
        { "e=epoch", "no-cache" },
        { "e=off", "-" },
        { "e=soon", "-" },      /* not a time: left out for this response */
        { "e=@25h", "-" },
    };

    for (auto &t : cases) {
        SCOPED_TRACE(t.args);
        ASSERT_TRUE(start("expires $arg_e;"));
        // The arguments belong to the new request and must be in place before respond(), when
        // $arg_e is evaluated.
        r_->args = str(t.args);
        respond("x");
        EXPECT_EQ(lines("Cache-Control"), t.cache_control);
    }
}


TEST_F(HeadersFilter, AddedLines)
{
    // An empty value adds no line. Cache-Control and Link may occur more than once, so their
    // values are kept side by side in the configured order.
    ASSERT_TRUE(start("add_header X-A 1; add_header X-B 2 always;"
                      "add_header X-Empty \"\";"
                      "add_header Cache-Control a; add_header Cache-Control b;"
                      "add_header Link <l1>; add_header Link <l2>;"));
    respond("x");
    EXPECT_EQ(lines("X-A"), "1");
    EXPECT_EQ(lines("X-B"), "2");
    EXPECT_EQ(lines("X-Empty"), "-");
    EXPECT_EQ(lines("Cache-Control"), "a|b");
    EXPECT_EQ(lines("Link"), "<l1>|<l2>");

    /* the lines of one name are linked for later readers */
    ASSERT_NE(r_->headers_out.cache_control, nullptr);
    ASSERT_NE(r_->headers_out.cache_control->next, nullptr);
    // The second element is the "b" line, one character long, so the chain follows the order on
    // the wire.
    EXPECT_EQ(r_->headers_out.cache_control->next->value.len, 1u);
    ASSERT_NE(r_->headers_out.link, nullptr);
    EXPECT_NE(r_->headers_out.link->next, nullptr);

    /* an unsafe status keeps only the "always" lines */
    ASSERT_TRUE(start("add_header X-A 1; add_header X-B 2 always;"));
    r_->headers_out.status = 404;
    respond("x");
    EXPECT_EQ(lines("X-A"), "-");
    EXPECT_EQ(lines("X-B"), "2");
}


// ETag and Last-Modified can occur just once, so add_header replaces the existing line, and an
// empty value removes it. The request's own fields must follow the change, since later code reads
// those and not the sent text.
TEST_F(HeadersFilter, SingleLinesReplaceOrRemove)
{
    ASSERT_TRUE(start("add_header ETag \"\";"));
    etag("\"e\"");
    respond("x");
    EXPECT_EQ(lines("ETag"), "-");
    EXPECT_EQ(r_->headers_out.etag, nullptr);

    ASSERT_TRUE(start("add_header ETag W/\"w\";"));
    etag("\"e\"");
    respond("x");
    EXPECT_EQ(lines("ETag"), "W/\"w\"");

    ASSERT_TRUE(start("add_header Last-Modified "
                      "\"Thu, 01 Jan 1970 00:16:40 GMT\";"));
    r_->headers_out.last_modified_time = 5;
    respond("x");
    EXPECT_EQ(lines("Last-Modified"), "Thu, 01 Jan 1970 00:16:40 GMT");
    // 16 minutes and 40 seconds are 1000 seconds: the given date was parsed back into the time
    // field.
    EXPECT_EQ(r_->headers_out.last_modified_time, 1000);

    ASSERT_TRUE(start("add_header Last-Modified \"\";"));
    r_->headers_out.last_modified_time = 5;
    respond("x");
    EXPECT_EQ(lines("Last-Modified"), "-");
    // -1 stands for no modification time.
    EXPECT_EQ(r_->headers_out.last_modified_time, -1);
}


TEST_F(HeadersFilter, InheritModes)
{
    // By default a location with lines of its own drops those of the server, and one without any
    // takes them over. With off nothing is inherited, and with merge both sets are sent. The last
    // row shows that merge works without lines of the location's own.
    struct {
        const char  *server;
        const char  *location;
        const char  *a;
        const char  *b;
        size_t       a_first;
    } cases[] = {
        { "", "add_header B 2;", "-", "2", 0 },
        { "", "", "1", "-", 0 },
        { "add_header_inherit off;", "", "-", "-", 0 },
        { "add_header_inherit merge;", "add_header B 2;", "1", "2", 0 },
        { "", "add_header_inherit merge;", "1", "-", 0 },
    };

    for (auto &t : cases) {
        SCOPED_TRACE(std::string(t.server) + " / " + t.location);
        // The server level contributes A in each row, so the columns show what became of the
        // inherited line.
        ASSERT_TRUE(start(std::string("add_header A 1;") + t.server
                          + "location / {" + t.location + "}"));
        respond("x");
        EXPECT_EQ(lines("A"), t.a);
        EXPECT_EQ(lines("B"), t.b);
    }

    /* merge: the location's own lines come first */
    ASSERT_TRUE(start("add_header A 1; location / { add_header_inherit merge;"
                      "add_header B 2; }"));
    respond("x");
    // Compares positions in the raw header, since lines() looks at one name at a time.
    EXPECT_LT(peer_.received.find("\r\nB: 2"), peer_.received.find("\r\nA: 1"));
}


// A line break inside a value would end the header line early and turn the rest into a line of its
// own. Such a header or trailer is dropped whole, with an error in the log, and the others are
// still sent.
TEST_F(HeadersFilter, ValuesThatWouldSplitTheResponseAreLeftOut)
{
    ASSERT_TRUE(start("add_header X-Uri $uri; add_header X-Ok fine;"
                      "add_trailer T-Uri $uri;"));
    // Written out unchanged, this value would produce a separate Set-Cookie line, which the check
    // below looks for.
    r_->uri = str("/a\r\nSet-Cookie: evil");
    r_->chunked = 1;

    respond("x");
    EXPECT_EQ(lines("X-Uri"), "-");
    EXPECT_EQ(lines("Set-Cookie"), "-");
    EXPECT_EQ(lines("X-Ok"), "fine");
    EXPECT_EQ(r_->headers_out.trailers.part.nelts, 0u);
    EXPECT_NE(messages().find("[error] header \"X-Uri\" not added: its value "
                              "holds CR, LF or NUL"), std::string::npos)
        << messages();
    EXPECT_NE(messages().find("header \"T-Uri\" not added"),
              std::string::npos);

    // One forbidden byte is enough, in each of its three forms, without a complete line break.
    for (const char *uri : { "/a\nb", "/a\rb", "/a\0b" }) {
        ASSERT_TRUE(start("add_header X-Uri $uri;"));
        // All three values are 4 bytes long. The length is passed explicitly, because a plain
        // conversion would stop at the NUL and leave a harmless "/a".
        r_->uri = str(std::string(uri, 4));
        respond("x");
        EXPECT_EQ(lines("X-Uri"), "-") << uri;
    }
}


// Trailers are announced when the header is sent but are built only when the last buffer passes,
// so their variables can depend on the finished body.
TEST_F(HeadersFilter, Trailers)
{
    ASSERT_TRUE(start("add_trailer T-A 1; add_trailer T-B $arg_b;"
                      "add_trailer T-C 3 always;"));
    r_->args = str("b=two");
    ASSERT_EQ(vln_http_send_header(r_), VLN_OK);
    // Set with the header, before any body, so that the later stages know trailers will follow.
    EXPECT_TRUE(r_->expect_trailers);

    /* nothing until the last buffer */
    EXPECT_EQ(vln_http_output_filter(r_, chain("ab")), VLN_OK);
    EXPECT_EQ(r_->headers_out.trailers.part.nelts, 0u);
    EXPECT_EQ(vln_http_output_filter(r_, chain("c", true)), VLN_OK);

    vln_header_line_t *t =
        (vln_header_line_t *) r_->headers_out.trailers.part.elts;
    ASSERT_EQ(r_->headers_out.trailers.part.nelts, 3u);
    // Index 1 is the second add_trailer, so the list keeps the configured order, and its variable
    // has been evaluated.
    EXPECT_EQ(std::string((char *) t[1].name.data, t[1].name.len), "T-B");
    EXPECT_EQ(std::string((char *) t[1].value.data, t[1].value.len), "two");

    /* an unsafe status keeps the "always" trailer */
    ASSERT_TRUE(start("add_trailer T-A 1; add_trailer T-C 3 always;"));
    r_->headers_out.status = 500;
    respond("x");
    EXPECT_TRUE(r_->expect_trailers);
    // Just T-C is left, as it is marked "always".
    ASSERT_EQ(r_->headers_out.trailers.part.nelts, 1u);

    ASSERT_TRUE(start("add_trailer T-A 1;"));
    r_->headers_out.status = 500;
    respond("x");
    // When the status rules out all configured trailers, none may be announced either.
    EXPECT_FALSE(r_->expect_trailers);
    EXPECT_EQ(r_->headers_out.trailers.part.nelts, 0u);
}
