/*
 * Special responses: every built-in page, the tails and padding, the
 * refresh page, and error_page rules with URLs, over a recording
 * connection.
 */
#include "http_output_util.h"

#include <algorithm>
#include <vector>

using httptest::HttpOut;


namespace {

// Checks the pages a server sends in place of a failed or redirected response, against page text
// built here on its own. expected_page() finds a status in one of two tables and has page()
// assemble the HTML without its closing lines, which tests add as tail_full or tail_off. The first
// tests compare the built-in strings directly. Most of the others use the Special fixture: they
// make a request, set fields that steer the handler, such as keepalive, uri_changes or msie, call
// it, and look at the bytes that reached peer_.
std::string
page(const std::string &title, const std::string &h1,
     const std::string &why = "")
{
    std::string p = "<html>\r\n<head><title>" + title + "</title></head>\r\n"
                    "<body>\r\n<center><h1>" + h1 + "</h1></center>\r\n";
    if (!why.empty()) {
        p += "<center>" + why + "</center>\r\n";
    }
    return p;
}

// The closing lines are kept apart from the pages because they depend on server_tokens, while the
// page text does not.
const std::string  tail_full =
    "<hr><center>velno/1.31.2</center>\r\n</body>\r\n</html>\r\n";
const std::string  tail_off =
    "<hr><center>velno</center>\r\n</body>\r\n</html>\r\n";

/* The status and text of every status that has a page. */
const struct {
    vln_uint_t   status;
    // Used for both the title and the heading. The status line may word it differently: 302 is
    // "302 Found" here but "302 Moved Temporarily" on the status line, and 498 has the page of
    // 404.
    const char  *text;
} pages[] = {
    { 301, "301 Moved Permanently" }, { 302, "302 Found" },
    { 303, "303 See Other" }, { 307, "307 Temporary Redirect" },
    { 308, "308 Permanent Redirect" }, { 400, "400 Bad Request" },
    { 401, "401 Authorization Required" }, { 402, "402 Payment Required" },
    { 403, "403 Forbidden" }, { 404, "404 Not Found" },
    { 405, "405 Not Allowed" }, { 406, "406 Not Acceptable" },
    { 407, "407 Proxy Authentication Required" },
    { 408, "408 Request Time-out" }, { 409, "409 Conflict" },
    { 410, "410 Gone" }, { 411, "411 Length Required" },
    { 412, "412 Precondition Failed" },
    { 413, "413 Request Entity Too Large" },
    { 414, "414 Request-URI Too Large" },
    { 415, "415 Unsupported Media Type" },
    { 416, "416 Requested Range Not Satisfiable" },
    { 421, "421 Misdirected Request" }, { 429, "429 Too Many Requests" },
    { 498, "404 Not Found" },
    { 500, "500 Internal Server Error" }, { 501, "501 Not Implemented" },
    { 502, "502 Bad Gateway" },
    { 503, "503 Service Temporarily Unavailable" },
    { 504, "504 Gateway Time-out" },
    { 505, "505 HTTP Version Not Supported" },
    { 507, "507 Insufficient Storage" },
};

// These statuses reach the client as 400. The reason goes into the title after "400 " and into a
// line of its own, while the heading stays "400 Bad Request".
const struct {
    vln_uint_t   status;
    const char  *why;
} bad_requests[] = {
    { 494, "Request Header Or Cookie Too Large" },
    { 495, "The SSL certificate error" },
    { 496, "No required SSL certificate was sent" },
    { 497, "The plain HTTP request was sent to HTTPS port" },
};

// Gives an empty string for a status without a page, which EveryStatusHasItsPageOrNone turns into
// the expectation of a null pointer. No status is in both tables, so the order of the two loops
// does not matter.
std::string
expected_page(vln_uint_t status)
{
    for (auto &p : pages) {
        if (p.status == status) {
            return page(p.text, p.text);
        }
    }

    for (auto &b : bad_requests) {
        if (b.status == status) {
            return page(std::string("400 ") + b.why, "400 Bad Request", b.why);
        }
    }

    return "";
}

} // namespace


// The range goes well past the listed statuses, so a built-in page below 700 that has no row in
// the tables fails on the null check.
TEST(HttpSpecialPages, EveryStatusHasItsPageOrNone)
{
    size_t  n = 0;

    for (vln_uint_t status = 0; status < 700; status++) {
        SCOPED_TRACE(status);
        std::string  want = expected_page(status);
        vln_str_t   *p = vln_http_special_page(status);

        if (want.empty()) {
            EXPECT_EQ(p, nullptr);
            continue;
        }

        // ASSERT ends the test on a missing page, before p is dereferenced below.
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(std::string((char *) p->data, p->len), want);
        EXPECT_EQ(p->len, want.size());
        n++;
    }

    // The 4 is the number of rows in bad_requests and has to change with it. A status listed twice
    // in pages would make the row count larger than n.
    EXPECT_EQ(n, sizeof(pages) / sizeof(pages[0]) + 4);
}


// The build and the full setting must give the same object: the pointers are compared, not the
// text. The padding is six copies of a 67-byte line, 6 * 67 = 402.
TEST(HttpSpecialPages, TailsAndPadding)
{
    vln_str_t *on = vln_http_special_tail(VLN_HTTP_SERVER_TOKENS_ON);
    vln_str_t *build = vln_http_special_tail(VLN_HTTP_SERVER_TOKENS_BUILD);
    vln_str_t *off = vln_http_special_tail(VLN_HTTP_SERVER_TOKENS_OFF);

    EXPECT_EQ(std::string((char *) on->data, on->len), tail_full);
    EXPECT_EQ(on->len, 53u);
    EXPECT_EQ(build, on);
    EXPECT_EQ(std::string((char *) off->data, off->len), tail_off);
    EXPECT_EQ(off->len, 46u);

    std::string line = "<!-- a padding to disable MSIE and Chrome friendly "
                       "error page -->\r\n";
    std::string padding((char *) vln_http_msie_padding.data,
                        vln_http_msie_padding.len);
    EXPECT_EQ(padding, line + line + line + line + line + line);
    EXPECT_EQ(vln_http_msie_padding.len, 402u);
}


// head() goes through sent(), where the date reads "D", so a whole header block can be compared as
// text; body() takes the bytes of peer_.received. Both cut at the first blank line, whose four
// bytes end the header block, so they need a response whose header has arrived complete.
class Special : public HttpOut {
protected:
    /* What was sent: the header block and the body apart. */
    std::string head()
    {
        std::string s = sent();
        return s.substr(0, s.find("\r\n\r\n") + 4);
    }

    std::string body()
    {
        std::string s = peer_.received;
        return s.substr(s.find("\r\n\r\n") + 4);
    }
};


TEST_F(Special, BuiltInPageWithItsLength)
{
    ASSERT_TRUE(request(""));
    // Set before the call because the Connection line in the expected header follows it.
    r_->keepalive = 1;

    EXPECT_EQ(vln_http_special_response_handler(r_, 404), VLN_OK);

    // The page is 74 fixed bytes plus the 13-byte text twice, 100 in all, and the tail adds 53, so
    // the Content-Length is 153.
    std::string want = expected_page(404) + tail_full;
    EXPECT_EQ(head(), "HTTP/1.1 404 Not Found\r\n"
                      "Server: velno/1.31.2\r\nDate: D\r\n"
                      "Content-Type: text/html\r\n"
                      "Content-Length: " + std::to_string(want.size())
                      + "\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(body(), want);
    EXPECT_TRUE(r_->response_sent);
    EXPECT_TRUE(r_->expect_tested);
    EXPECT_EQ(r_->err_status, 404u);
}


// err_status is turned into 400 along with the status line, so after the call only the page text
// still tells which of the four errors it was.
TEST_F(Special, ClientErrorsOfThisServerAreBadRequests)
{
    for (auto &b : bad_requests) {
        SCOPED_TRACE(b.status);
        ASSERT_TRUE(request("server_tokens off;"));

        EXPECT_EQ(vln_http_special_response_handler(r_, b.status), VLN_OK);
        EXPECT_EQ(sent().substr(0, 26), "HTTP/1.1 400 Bad Request\r\n");
        EXPECT_EQ(body(), expected_page(b.status) + tail_off);
        EXPECT_EQ(r_->err_status, 400u);
    }
}


// There are three outcomes. 400, 495, 496 and 497 end both keepalive and the lingering close; 413,
// 414, 500 and 501 end keepalive only; 404, 502 and 494 leave both. As 494 keeps the connection
// although it is sent as 400, the choice must be made on the status before it is mapped.
TEST_F(Special, KeepaliveAndLingeringEndForBrokenRequests)
{
    struct {
        vln_uint_t  status;
        bool        keepalive;
        bool        lingering;
    } cases[] = {
        { 400, false, false }, { 413, false, true }, { 414, false, true },
        { 495, false, false }, { 496, false, false }, { 497, false, false },
        { 500, false, true }, { 501, false, true }, { 404, true, true },
        { 502, true, true }, { 494, true, true },
    };

    for (auto &t : cases) {
        SCOPED_TRACE(t.status);
        ASSERT_TRUE(request(""));
        // Both flags start set, so that one found clear afterwards was cleared by the handler.
        r_->keepalive = 1;
        r_->lingering_close = 1;

        (void) vln_http_special_response_handler(r_, t.status);
        EXPECT_EQ(r_->keepalive, t.keepalive);
        EXPECT_EQ(r_->lingering_close, t.lingering);
    }
}


// A status without a page gives a header and an empty body, and the response must still be marked
// as sent. 499 and 418 have no reason phrase; the space after the number stays.
TEST_F(Special, NoPageNoBody)
{
    struct {
        vln_uint_t   status;
        const char  *line;
    } cases[] = {
        { 499, "HTTP/1.1 499 \r\n" },
        { 304, "HTTP/1.1 304 Not Modified\r\n" },
        { 204, "HTTP/1.1 204 No Content\r\n" },
        { 201, "HTTP/1.1 201 Created\r\n" },
        { 418, "HTTP/1.1 418 \r\n" },
    };

    for (auto &t : cases) {
        SCOPED_TRACE(t.status);
        ASSERT_TRUE(request(""));

        EXPECT_EQ(vln_http_special_response_handler(r_, t.status), VLN_OK);
        EXPECT_EQ(sent().substr(0, strlen(t.line)), t.line);
        EXPECT_EQ(body(), "");
        EXPECT_EQ(sent().find("Content-Type"), std::string::npos);
        EXPECT_TRUE(r_->response_sent);
    }
}


// HEAD is told the length of the body that GET would have had, page and tail together, so the
// length must be worked out even though no body follows.
TEST_F(Special, HeadGetsTheLengthOnly)
{
    ASSERT_TRUE(request(""));
    r_->method = VLN_HTTP_HEAD;

    EXPECT_EQ(vln_http_special_response_handler(r_, 404), VLN_OK);
    std::string want = expected_page(404) + tail_full;
    EXPECT_NE(sent().find("Content-Length: " + std::to_string(want.size())
                          + "\r\n"), std::string::npos);
    EXPECT_EQ(body(), "");
    EXPECT_TRUE(r_->response_sent);
}


// Padding needs one of the two browsers, msie_padding not turned off, and an error status: a 302
// gets none, while 400 does.
TEST_F(Special, PaddingForMsieAndChromeOnErrors)
{
    struct {
        bool        msie;
        bool        chrome;
        const char *conf;
        vln_uint_t  version;
        vln_uint_t  status;
        bool        padded;
    } cases[] = {
        { true, false, "", VLN_HTTP_VERSION_11, 404, true },
        { false, true, "", VLN_HTTP_VERSION_11, 404, true },
        { false, false, "", VLN_HTTP_VERSION_11, 404, false },
        { true, false, "", VLN_HTTP_VERSION_11, 302, false },
        { true, false, "", VLN_HTTP_VERSION_11, 400, true },
        { true, false, "msie_padding off;", VLN_HTTP_VERSION_11, 404, false },
        { true, false, "", VLN_HTTP_VERSION_10, 500, true },
    };

    for (auto &t : cases) {
        SCOPED_TRACE(std::to_string(t.status) + " " + t.conf);
        ASSERT_TRUE(request(t.conf));
        r_->headers_in.msie = t.msie;
        r_->headers_in.chrome = t.chrome;
        r_->http_version = t.version;

        EXPECT_EQ(vln_http_special_response_handler(r_, t.status), VLN_OK);

        std::string want = expected_page(t.status) + tail_full;
        // The padding comes after the tail and counts in Content-Length, which grows by 402. A
        // length without it would make the client cut the page short.
        if (t.padded) {
            want += std::string((char *) vln_http_msie_padding.data,
                                vln_http_msie_padding.len);
        }
        EXPECT_EQ(body(), want);
        EXPECT_NE(sent().find("Content-Length: " + std::to_string(want.size())
                              + "\r\n"), std::string::npos);
    }
}


// A code given with "=" is kept when it is a redirect, such as 301 or 308. With =200, with an
// empty "=" and without "=", a URL gives 302. The body is then the page of the status sent, not of
// the error that matched.
TEST_F(Special, ErrorPageToUrl)
{
    struct {
        const char  *rule;
        vln_uint_t   status;
        vln_uint_t   sent;
        const char  *line;
    } cases[] = {
        { "error_page 404 http://e.example/nf;", 404, 302,
          "HTTP/1.1 302 Moved Temporarily\r\n" },
        { "error_page 500 =301 http://e.example/nf;", 500, 301,
          "HTTP/1.1 301 Moved Permanently\r\n" },
        { "error_page 500 =308 http://e.example/nf;", 500, 308,
          "HTTP/1.1 308 Permanent Redirect\r\n" },
        { "error_page 500 =200 http://e.example/nf;", 500, 302,
          "HTTP/1.1 302 Moved Temporarily\r\n" },
        { "error_page 500 = http://e.example/nf;", 500, 302,
          "HTTP/1.1 302 Moved Temporarily\r\n" },
        { "error_page 403 404 http://e.example/nf;", 404, 302,
          "HTTP/1.1 302 Moved Temporarily\r\n" },
    };

    for (auto &t : cases) {
        SCOPED_TRACE(t.rule);
        ASSERT_TRUE(request(t.rule));
        // A rule is followed only while the request has URI changes left; with 0 here the built-in
        // page would be sent.
        r_->uri_changes = 11;
        // A Location set earlier by someone else, which the rule's URL has to replace and not join
        // as a second line.
        r_->headers_out.location = add("Location", "/old");

        EXPECT_EQ(vln_http_special_response_handler(r_, t.status), VLN_OK);
        EXPECT_EQ(sent().substr(0, strlen(t.line)), t.line);
        EXPECT_NE(sent().find("\r\nLocation: http://e.example/nf\r\n"),
                  std::string::npos);
        /* the location it replaced is not sent */
        EXPECT_EQ(sent().find("/old"), std::string::npos);

        EXPECT_EQ(body(), expected_page(t.sent) + tail_full);
        // For the first rule this is 302 and no longer 404: err_status follows what was sent.
        EXPECT_EQ(r_->err_status, t.sent);
        EXPECT_TRUE(r_->expect_tested);
    }

    /* another status is not caught */
    ASSERT_TRUE(request("error_page 404 http://e.example/nf;"));
    r_->uri_changes = 11;
    EXPECT_EQ(vln_http_special_response_handler(r_, 403), VLN_OK);
    EXPECT_EQ(sent().substr(0, 24), "HTTP/1.1 403 Forbidden\r\n");
}


// The error_page flag records that a rule has been used; once it is set, the same request falls
// back to the built-in page. With recursive_error_pages on, the flag stays clear, so a later error
// can be matched against the rules again.
TEST_F(Special, ErrorPagesOncePerRequestUnlessRecursive)
{
    ASSERT_TRUE(request("error_page 404 http://e.example/nf;"));
    r_->uri_changes = 11;
    (void) vln_http_special_response_handler(r_, 404);
    EXPECT_TRUE(r_->error_page);

    /* a second error of the same request gets the built-in page */
    r_->header_sent = 0;
    // The request is used a second time, so what the redirect left is removed first: the sent
    // flag, its Location, and the bytes already received, which would otherwise stand in front of
    // the new status line.
    r_->headers_out.location = nullptr;
    peer_ = {};
    EXPECT_EQ(vln_http_special_response_handler(r_, 404), VLN_OK);
    EXPECT_EQ(sent().substr(0, 24), "HTTP/1.1 404 Not Found\r\n");

    ASSERT_TRUE(request("error_page 404 http://e.example/nf;"
                        "recursive_error_pages on;"));
    r_->uri_changes = 11;
    (void) vln_http_special_response_handler(r_, 404);
    EXPECT_FALSE(r_->error_page);

    /* no redirects left: the built-in page */
    ASSERT_TRUE(request("error_page 404 http://e.example/nf;"));
    r_->uri_changes = 0;
    EXPECT_EQ(vln_http_special_response_handler(r_, 404), VLN_OK);
    EXPECT_EQ(sent().substr(0, 24), "HTTP/1.1 404 Not Found\r\n");
}


// The refresh page goes out as 200 without a Location header, because the page itself takes the
// browser on. It needs msie_refresh, an MSIE client and a target URL; each of the last two is
// missing in one case at the end, and the plain redirect is sent.
TEST_F(Special, RefreshPageForMsie)
{
    std::string  url = "http://e.example/a b\"c";

    // The outer quotes and the backslash bring the space and the inner quote through the
    // configuration reader as parts of one URL.
    ASSERT_TRUE(request("error_page 404 \"" + std::string("http://e.example/"
                        "a b\\\"c") + "\"; msie_refresh on;"));
    r_->uri_changes = 11;
    r_->headers_in.msie = 1;

    EXPECT_EQ(vln_http_special_response_handler(r_, 404), VLN_OK);

    std::string escaped = "http://e.example/a%20b%22c";
    std::string want = "<html><head><meta http-equiv=\"Refresh\" "
                       "content=\"0; URL=" + escaped
                       + "\"></head><body></body></html>\r\n";
    EXPECT_EQ(sent().substr(0, 17), "HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(body(), want);
    // 86 fixed bytes, the 22 of the raw URL, and 4 more because the space and the quote each grow
    // from one byte to three: 112.
    EXPECT_EQ(want.size(), 86 + url.size() + 4);
    EXPECT_NE(sent().find("Content-Length: " + std::to_string(want.size())),
              std::string::npos);
    EXPECT_EQ(sent().find("Location"), std::string::npos);

    /* a redirect of the handler's own, without a rule */
    ASSERT_TRUE(request("msie_refresh on;"));
    r_->headers_in.msie = 1;
    r_->headers_out.location = add("Location", "http://x/");
    EXPECT_EQ(vln_http_special_response_handler(r_, 301), VLN_OK);
    EXPECT_EQ(sent().substr(0, 17), "HTTP/1.1 200 OK\r\n");
    // The search includes the closing quote, so it also shows that nothing follows the URL.
    EXPECT_NE(body().find("URL=http://x/\""), std::string::npos);

    /* a redirect without a Location has nothing to refresh to */
    ASSERT_TRUE(request("msie_refresh on;"));
    r_->headers_in.msie = 1;
    EXPECT_EQ(vln_http_special_response_handler(r_, 302), VLN_OK);
    EXPECT_EQ(sent().substr(0, 32), "HTTP/1.1 302 Moved Temporarily\r\n");
    EXPECT_EQ(body(), expected_page(302) + tail_full);

    /* not for other clients */
    ASSERT_TRUE(request("msie_refresh on;"));
    r_->headers_out.location = add("Location", "http://x/");
    EXPECT_EQ(vln_http_special_response_handler(r_, 301), VLN_OK);
    EXPECT_EQ(sent().substr(0, 32), "HTTP/1.1 301 Moved Permanently\r\n");
}


// Both forms of a header are set, the parsed field and the line in the list, because either one
// left behind would describe the old body.
TEST_F(Special, BodyLinesOfTheReplacedResponseGo)
{
    ASSERT_TRUE(request(""));
    r_->headers_out.content_length = add("Content-Length", "99");
    r_->headers_out.content_length_n = 99;
    r_->headers_out.last_modified = add("Last-Modified", "x");
    r_->headers_out.last_modified_time = 1;
    r_->headers_out.etag = add("ETag", "\"e\"");
    r_->allow_ranges = 1;

    EXPECT_EQ(vln_http_special_response_handler(r_, 500), VLN_OK);
    // The search covers the whole output. It works because the new length is 177: 74 + 2 * 25 for
    // the page and 53 for the tail.
    EXPECT_EQ(sent().find("99"), std::string::npos);
    EXPECT_EQ(sent().find("Last-Modified"), std::string::npos);
    EXPECT_EQ(sent().find("ETag"), std::string::npos);
    EXPECT_FALSE(r_->allow_ranges);
}


TEST_F(Special, FilterFinalizeReplacesTheResponse)
{
    ASSERT_TRUE(request(""));
    /* a slot for every HTTP module, the test build's own included */
    std::vector<void *> slots(std::max<size_t>(vln_http_max_module, 4),
                              nullptr);
    void **ctx = slots.data();
    r_->ctx = ctx;
    // Only being non-null matters for these two values. Slot 3 belongs to the module that asks for
    // the new response and is kept, while slot 0 is cleared.
    ctx[0] = &ctx;
    ctx[3] = &ctx;
    add("X-Old", "1");
    r_->headers_out.status = 200;
    r_->headers_out.content_length_n = 5;

    vln_module_t m = {};
    m.ctx_index = 3;

    // The 403 page has gone out even though the result is VLN_ERROR, so a caller cannot take this
    // result to mean that nothing was sent.
    EXPECT_EQ(vln_http_filter_finalize_request(r_, &m, 403), VLN_ERROR);
    EXPECT_TRUE(r_->filter_finalize);
    EXPECT_EQ(ctx[0], nullptr);
    EXPECT_EQ(ctx[3], (void *) &ctx);
    EXPECT_EQ(sent().substr(0, 24), "HTTP/1.1 403 Forbidden\r\n");
    EXPECT_EQ(sent().find("X-Old"), std::string::npos);
}


// Cleaning returns fields to their unset values. For the length and the modification time that is
// -1, since 0 would be a real length or time.
TEST_F(Special, CleanHeader)
{
    ASSERT_TRUE(request(""));
    r_->headers_out.status = 200;
    r_->headers_out.status_line = str("200 X");
    r_->headers_out.location = add("Location", "/a");
    r_->headers_out.content_type = str("text/plain");
    r_->headers_out.content_length_n = 5;
    r_->headers_out.last_modified_time = 5;
    add("X", "y");

    vln_http_clean_header(r_);

    EXPECT_EQ(r_->headers_out.status, 0u);
    EXPECT_EQ(r_->headers_out.status_line.len, 0u);
    EXPECT_EQ(r_->headers_out.location, nullptr);
    EXPECT_EQ(r_->headers_out.content_type.len, 0u);
    EXPECT_EQ(r_->headers_out.content_length_n, -1);
    EXPECT_EQ(r_->headers_out.last_modified_time, -1);
    EXPECT_EQ(r_->headers_out.headers.part.nelts, 0u);

    /* the list takes lines again */
    add("Z", "1");
    EXPECT_EQ(r_->headers_out.headers.part.nelts, 1u);
}


// The body must be skipped in header_in, or the next request on a kept connection would be read
// from inside it. With length 5, pos moves over "hello" and leaves "GET"; for a chunked body the
// chunks, the last chunk and a trailer line such as "T: v" go. A length of -1 without chunked
// means there is no body. "zz" is not a hexadecimal chunk size, so its end is unknown.
TEST_F(Special, AnUnreadBodyIsDroppedFromTheHeaderBuffer)
{
    struct {
        vln_off_t    length;
        bool         chunked;
        const char  *in;         /* what came with the header */
        const char  *left;       /* for the next request */
        bool         keepalive;
    } cases[] = {
        { -1, false, "GET", "GET", true },
        { 0, false, "GET", "GET", true },
        { 5, false, "helloGET", "GET", true },
        { -1, true, "5\r\nhello\r\n0\r\nT: v\r\n\r\nGET", "GET", true },
        { -1, true, "1\r\na\r\n1\r\nb\r\n0\r\n\r\n", "", true },
        /* a body that cannot be told from the next request ends the
         * connection */
        { -1, true, "zz\r\nGET", "GET", false },
    };

    for (auto &t : cases) {
        SCOPED_TRACE(t.in);

        /* with a page of its own, and with a rule's redirect */
        for (const char *conf : { "", "error_page 404 http://e.example/;" }) {
            ASSERT_TRUE(request(conf));
            r_->uri_changes = 11;
            r_->keepalive = 1;
            r_->headers_in.content_length_n = t.length;
            r_->headers_in.chunked = t.chunked;

            vln_str_t in = str(t.in);
            r_->header_in = vln_calloc_buf(pool_);
            r_->header_in->start = in.data;
            r_->header_in->pos = in.data;
            r_->header_in->last = in.data + in.len;
            // last equals end, so the buffer holds just the bytes that arrived.
            r_->header_in->end = in.data + in.len;

            EXPECT_EQ(vln_http_special_response_handler(r_, 404), VLN_OK);
            EXPECT_EQ(r_->keepalive, t.keepalive);
            EXPECT_NE(sent().find(t.keepalive ? "Connection: keep-alive"
                                              : "Connection: close"),
                      std::string::npos);
            // For a connection that closes, the table's left column is not compared, since no next
            // request will be read from the buffer.
            if (t.keepalive) {
                EXPECT_EQ(std::string((char *) r_->header_in->pos,
                                      r_->header_in->last
                                      - r_->header_in->pos), t.left);
                // The whole body was already in the buffer, so no further reading may be scheduled
                // to discard the rest.
                EXPECT_FALSE(r_->discard_body);
            }
        }
    }
}


// r_ becomes a subrequest because its main is another request: a copy on the stack that is its own
// main. 204 has no page either, so nothing at all is left to write.
TEST_F(Special, SubrequestEndsItsPartOnly)
{
    ASSERT_TRUE(request(""));
    /* the chain writes a subrequest's output on behalf of its main */
    vln_http_request_t main = *r_;
    main.main = &main;
    r_->main = &main;

    /* no header for a subrequest, and its end is not the response's */
    EXPECT_EQ(vln_http_special_response_handler(r_, 204), VLN_OK);
    EXPECT_EQ(peer_.received, "");
    EXPECT_FALSE(r_->response_sent);
}
