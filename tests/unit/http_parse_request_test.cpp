/*
 * The request-line parser: every outcome of a table of lines, each line
 * fed whole and in pieces with the same result.
 */
#include "http_parse_test_util.h"

using vln_test::HttpParse;

namespace {

// For most error codes only rc is compared, and the remaining columns of those rows are fillers.
// VLN_HTTP_PARSE_INVALID_09_METHOD is the exception: its method, version and URI are checked as
// for VLN_OK.
struct line_case {
    const char  *line;
    vln_int_t    rc;
    vln_uint_t   method;
    // The major number times 1000 plus the minor one, so 1.1 is 1001 and 1.100 is 1100. A line
    // without a version counts as 0.9 and gives 9.
    vln_uint_t   version;
    // Includes the arguments, question mark and all: "/a?b=1&c".
    const char  *uri;        /* uri_start .. uri_end */
    const char  *args;       /* args_start .. uri_end */
    const char  *host;       /* host_start .. host_end */
    const char  *schema;
    // The letters must stand in the order c, q, p, e, because flags_of builds its string in that
    // order and the two are compared whole.
    const char  *flags;      /* c complex, q quoted, p plus, e empty path */
};

// The text expected from span for a part that the line does not have, such as the host of a plain
// path.
const char  *N = "(null)";

const line_case  line_cases[] = {
    { "GET / HTTP/1.1\r\n", VLN_OK, VLN_HTTP_GET, 1001, "/", N, N, N, "" },
    { "\r\n\n\r\nHEAD /a HTTP/1.0\r\n", VLN_OK, VLN_HTTP_HEAD, 1000,
      "/a", N, N, N, "" },
    { "GET /index.html\n", VLN_OK, VLN_HTTP_GET, 9, "/index.html", N, N, N,
      "" },
    { "GET /a\r\n", VLN_OK, VLN_HTTP_GET, 9, "/a", N, N, N, "" },
    { "GET /a \r\n", VLN_OK, VLN_HTTP_GET, 9, "/a", N, N, N, "" },
    { "GET  /x  HTTP/1.1  \r\n", VLN_OK, VLN_HTTP_GET, 1001, "/x", N, N, N,
      "" },
    { "GET / HTTP/1.1\n", VLN_OK, VLN_HTTP_GET, 1001, "/", N, N, N, "" },
    { "GET / HTTP/1.100\r\n", VLN_OK, VLN_HTTP_GET, 1100, "/", N, N, N, "" },
    { "FOO-BAR_1 / HTTP/1.1\r\n", VLN_HTTP_PARSE_INVALID_METHOD, 0, 0,
      N, N, N, N, "" },
    { "FOO-BAR_ / HTTP/1.1\r\n", VLN_OK, VLN_HTTP_UNKNOWN, 1001, "/", N, N,
      N, "" },
    { "PROPPATCH /d HTTP/1.1\r\n", VLN_OK, VLN_HTTP_PROPPATCH, 1001, "/d",
      N, N, N, "" },
    { "DELETE /d HTTP/1.1\r\n", VLN_OK, VLN_HTTP_DELETE, 1001, "/d", N, N,
      N, "" },
    { "Get / HTTP/1.1\r\n", VLN_HTTP_PARSE_INVALID_METHOD, 0, 0, N, N, N, N,
      "" },
    { "get / HTTP/1.1\r\n", VLN_HTTP_PARSE_INVALID_METHOD, 0, 0, N, N, N, N,
      "" },
    { " GET / HTTP/1.1\r\n", VLN_HTTP_PARSE_INVALID_METHOD, 0, 0, N, N, N,
      N, "" },
    { "POST /x\r\n", VLN_HTTP_PARSE_INVALID_09_METHOD, VLN_HTTP_POST, 9,
      "/x", N, N, N, "" },
    { "GETS /x\r\n", VLN_HTTP_PARSE_INVALID_09_METHOD, VLN_HTTP_UNKNOWN, 9,
      "/x", N, N, N, "" },
    { "GET / HTTP/2.0\r\n", VLN_HTTP_PARSE_INVALID_VERSION, 0, 0, N, N, N,
      N, "" },
    { "GET / HTTP/10.1\r\n", VLN_HTTP_PARSE_INVALID_VERSION, 0, 0, N, N, N,
      N, "" },
    { "GET / HTTP/01.1\r\n", VLN_HTTP_PARSE_INVALID_REQUEST, 0, 0, N, N, N,
      N, "" },
    { "GET / HTTP/1.1000\r\n", VLN_HTTP_PARSE_INVALID_REQUEST, 0, 0, N, N,
      N, N, "" },
    { "GET / HTTP/1.\r\n", VLN_HTTP_PARSE_INVALID_REQUEST, 0, 0, N, N, N,
      N, "" },
    { "GET / HTTP/1\r\n", VLN_HTTP_PARSE_INVALID_REQUEST, 0, 0, N, N, N, N,
      "" },
    { "GET / HTTX/1.1\r\n", VLN_HTTP_PARSE_INVALID_REQUEST, 0, 0, N, N, N,
      N, "" },
    { "GET / http/1.1\r\n", VLN_HTTP_PARSE_INVALID_REQUEST, 0, 0, N, N, N,
      N, "" },
    { "GET / HTTP/1.1 x\r\n", VLN_HTTP_PARSE_INVALID_REQUEST, 0, 0, N, N,
      N, N, "" },
    { "GET / HTTP/1.1\rX", VLN_HTTP_PARSE_INVALID_REQUEST, 0, 0, N, N, N,
      N, "" },
    { "GET /a b HTTP/1.1\r\n", VLN_HTTP_PARSE_INVALID_REQUEST, 0, 0, N, N,
      N, N, "" },
    { "GET /a\x01 HTTP/1.1\r\n", VLN_HTTP_PARSE_INVALID_REQUEST, 0, 0, N, N,
      N, N, "" },
    { "GET /a\x7f HTTP/1.1\r\n", VLN_HTTP_PARSE_INVALID_REQUEST, 0, 0, N, N,
      N, N, "" },
    { "GET /a\tb HTTP/1.1\r\n", VLN_HTTP_PARSE_INVALID_REQUEST, 0, 0, N, N,
      N, N, "" },
    { "GET * HTTP/1.1\r\n", VLN_HTTP_PARSE_INVALID_REQUEST, 0, 0, N, N, N,
      N, "" },
    { "PRI * HTTP/2.0\r\n", VLN_HTTP_PARSE_INVALID_REQUEST, 0, 0, N, N, N,
      N, "" },

    /* the path's bits */
    { "GET /a/./b HTTP/1.1\r\n", VLN_OK, VLN_HTTP_GET, 1001, "/a/./b", N, N,
      N, "c" },
    { "GET //a HTTP/1.1\r\n", VLN_OK, VLN_HTTP_GET, 1001, "//a", N, N, N,
      "c" },
    { "GET /a./b HTTP/1.1\r\n", VLN_OK, VLN_HTTP_GET, 1001, "/a./b", N, N,
      N, "c" },
    { "GET /a.b/c HTTP/1.1\r\n", VLN_OK, VLN_HTTP_GET, 1001, "/a.b/c", N, N,
      N, "" },
    { "GET /a\\b HTTP/1.1\r\n", VLN_OK, VLN_HTTP_GET, 1001, "/a\\b", N, N, N,
      "c" },
    { "GET /a#f HTTP/1.1\r\n", VLN_OK, VLN_HTTP_GET, 1001, "/a#f", N, N, N,
      "c" },
    { "GET /a?b#f HTTP/1.1\r\n", VLN_OK, VLN_HTTP_GET, 1001, "/a?b#f",
      "b#f", N, N, "c" },
    { "GET /a%20b HTTP/1.1\r\n", VLN_OK, VLN_HTTP_GET, 1001, "/a%20b", N, N,
      N, "q" },
    { "GET /+a+b HTTP/1.1\r\n", VLN_OK, VLN_HTTP_GET, 1001, "/+a+b", N, N,
      N, "p" },
    { "GET /a?b=1&c HTTP/1.1\r\n", VLN_OK, VLN_HTTP_GET, 1001, "/a?b=1&c",
      "b=1&c", N, N, "" },
    { "GET /?b HTTP/1.1\r\n", VLN_OK, VLN_HTTP_GET, 1001, "/?b", "b", N, N,
      "" },
    { "GET /\xc3\xa9t\xc3\xa9 HTTP/1.1\r\n", VLN_OK, VLN_HTTP_GET, 1001,
      "/\xc3\xa9t\xc3\xa9", N, N, N, "" },

    /* absolute targets */
    { "GET http://Example.com/p HTTP/1.1\r\n", VLN_OK, VLN_HTTP_GET, 1001,
      "/p", N, "Example.com", "http", "" },
    { "GET http://example.com HTTP/1.1\r\n", VLN_OK, VLN_HTTP_GET, 1001,
      "/", N, "example.com", "http", "" },
    { "GET http://example.com?a=1 HTTP/1.1\r\n", VLN_OK, VLN_HTTP_GET, 1001,
      "?a=1", "a=1", "example.com", "http", "e" },
    { "GET https+x.1://h:8080/ HTTP/1.1\r\n", VLN_OK, VLN_HTTP_GET, 1001,
      "/", N, "h:8080", "https+x.1", "" },
    { "GET http://[::1]:81/p HTTP/1.1\r\n", VLN_OK, VLN_HTTP_GET, 1001,
      "/p", N, "[::1]:81", "http", "" },
    { "GET http://[::1]/p HTTP/1.1\r\n", VLN_OK, VLN_HTTP_GET, 1001, "/p",
      N, "[::1]", "http", "" },
    { "GET http://h:/p HTTP/1.1\r\n", VLN_OK, VLN_HTTP_GET, 1001, "/p", N,
      "h:", "http", "" },
    { "GET http://h:80 HTTP/1.1\r\n", VLN_OK, VLN_HTTP_GET, 1001, "/", N,
      "h:80", "http", "" },
    { "GET http://[::1 HTTP/1.1\r\n", VLN_HTTP_PARSE_INVALID_REQUEST, 0, 0,
      N, N, N, N, "" },
    { "GET http://[::1]x/ HTTP/1.1\r\n", VLN_HTTP_PARSE_INVALID_REQUEST, 0,
      0, N, N, N, N, "" },
    { "GET http://h_x/ HTTP/1.1\r\n", VLN_HTTP_PARSE_INVALID_REQUEST, 0, 0,
      N, N, N, N, "" },
    { "GET http://h:8x/ HTTP/1.1\r\n", VLN_HTTP_PARSE_INVALID_REQUEST, 0, 0,
      N, N, N, N, "" },
    { "GET http:/h/ HTTP/1.1\r\n", VLN_HTTP_PARSE_INVALID_REQUEST, 0, 0, N,
      N, N, N, "" },
    { "GET http//h/ HTTP/1.1\r\n", VLN_HTTP_PARSE_INVALID_REQUEST, 0, 0, N,
      N, N, N, "" },
    { "GET 1http://h/ HTTP/1.1\r\n", VLN_HTTP_PARSE_INVALID_REQUEST, 0, 0,
      N, N, N, N, "" },

    /* CONNECT: an authority with a port, the path "/" */
    { "CONNECT example.com:443 HTTP/1.1\r\n", VLN_OK, VLN_HTTP_CONNECT, 1001,
      "/", N, "example.com:443", N, "" },
    { "CONNECT   [::1]:443 HTTP/1.1\r\n", VLN_OK, VLN_HTTP_CONNECT, 1001,
      "/", N, "[::1]:443", N, "" },
    { "CONNECT example.com HTTP/1.1\r\n", VLN_HTTP_PARSE_INVALID_REQUEST, 0,
      0, N, N, N, N, "" },
    { "CONNECT example.com: HTTP/1.1\r\n", VLN_HTTP_PARSE_INVALID_REQUEST, 0,
      0, N, N, N, N, "" },
    { "CONNECT example.com:443/ HTTP/1.1\r\n",
      VLN_HTTP_PARSE_INVALID_REQUEST, 0, 0, N, N, N, N, "" },
    { "CONNECT http://h:1/ HTTP/1.1\r\n", VLN_HTTP_PARSE_INVALID_REQUEST, 0,
      0, N, N, N, N, "" },
    { "CONNECT h:1\r\n", VLN_HTTP_PARSE_INVALID_REQUEST, 0, 0, N, N, N, N,
      "" },
};


// Sums up the four URI bits as a string, so that one comparison checks both the bits that must be
// set and those that must not. No bits give an empty string.
std::string
flags_of(vln_http_request_t *r)
{
    std::string  f;

    if (r->complex_uri) f += 'c';
    if (r->quoted_uri) f += 'q';
    if (r->plus_in_uri) f += 'p';
    if (r->empty_path_in_uri) f += 'e';
    return f;
}

}  // namespace


TEST(HttpParseRequestLine, TableWholeAndInPieces)
{
    HttpParse  t;

    for (const line_case &c : line_cases) {
        // Every line runs once per piece size from a fresh request, so a field that is lost or set
        // wrongly at a cut shows up as a difference from the table.
        for (size_t piece : vln_test::http_pieces()) {
            SCOPED_TRACE(testing::Message() << "line \"" << c.line
                         << "\" piece " << piece);
            t.reset();
            t.input(c.line);

            vln_int_t rc = t.feed(vln_http_parse_request_line, piece);
            vln_http_request_t *r = t.r();

            ASSERT_EQ(rc, c.rc);

            // A 0.9 line with a method other than GET is refused only after the whole line is
            // parsed, so for "POST /x" the fields below are filled and worth checking.
            if (rc != VLN_OK && rc != VLN_HTTP_PARSE_INVALID_09_METHOD) {
                continue;
            }

            EXPECT_EQ(r->method, c.method);
            EXPECT_EQ(r->http_version, c.version);
            EXPECT_EQ(HttpParse::span(r->uri_start, r->uri_end), c.uri);
            // The arguments share their end with the URI. Without a question mark there is no
            // start, and span gives "(null)".
            EXPECT_EQ(HttpParse::span(r->args_start, r->uri_end), c.args);
            // The host keeps its case, its brackets and its port: "Example.com", "[::1]:81", and
            // "h:" where the port is empty.
            EXPECT_EQ(HttpParse::span(r->host_start, r->host_end), c.host);
            EXPECT_EQ(HttpParse::span(r->schema_start, r->schema_end),
                      c.schema);
            EXPECT_EQ(flags_of(r), c.flags);
            EXPECT_EQ(r->state, 0u);
            // The line is consumed through its LF, along with any blank lines before it.
            EXPECT_EQ(t.buf()->pos, t.buf()->end);
        }
    }
}


TEST(HttpParseRequestLine, PositionsOfTheLine)
{
    HttpParse   t;
    vln_http_request_t *r;

    /* request_end is the CR of a CR LF, the LF of a bare LF; blank lines
     * before the line are passed over */
    struct { const char *in; const char *line; const char *method;
             // The text from the start of the protocol to the end of the request line, so it
             // includes trailing spaces, as in "HTTP/1.1  ".
             const char *protocol_start; } cases[] = {
        { "\r\nGET /a HTTP/1.1\r\n", "GET /a HTTP/1.1", "GET", "HTTP/1.1" },
        { "\nPUT /a HTTP/1.0\n", "PUT /a HTTP/1.0", "PUT", "HTTP/1.0" },
        { "GET /a\r\n", "GET /a", "GET", "(null)" },
        { "OPTIONS /a HTTP/1.1  \r\n", "OPTIONS /a HTTP/1.1  ", "OPTIONS",
          "HTTP/1.1  " },
    };

    for (auto &c : cases) {
        SCOPED_TRACE(c.in);
        t.reset();
        t.input(c.in);
        // One byte at a time is the hardest split: each position has to be recorded in one call
        // and still be right many calls later.
        ASSERT_EQ(t.feed(vln_http_parse_request_line, 1), VLN_OK);
        r = t.r();
        EXPECT_EQ(HttpParse::span(r->request_start, r->request_end), c.line);
        // method_end is the method's last byte and not the one after it, hence the + 1: in
        // "\r\nGET /a" the method is at 2 to 4 and method_end is 4.
        EXPECT_EQ(HttpParse::span(r->request_start, r->method_end + 1),
                  c.method);
        // A line without a version has no protocol start, so "GET /a" expects "(null)".
        EXPECT_EQ(HttpParse::span(r->http_protocol.data, r->request_end),
                  c.protocol_start);
    }
}


TEST(HttpParseRequestLine, ExtensionAndCut)
{
    HttpParse  t;
    vln_http_request_t *r;

    // The extension starts after the last dot, "gz" in "/a.tar.gz", and a slash after the dot
    // cancels it, so "/a.b/c" has none.
    struct { const char *in; const char *ext; } cases[] = {
        { "GET /a/b.html HTTP/1.1\r\n", "html" },
        { "GET /a.b/c HTTP/1.1\r\n", "(null)" },
        { "GET /a.tar.gz?x HTTP/1.1\r\n", "gz?x" },
    };

    for (auto &c : cases) {
        SCOPED_TRACE(c.in);
        t.reset();
        t.input(c.in);
        ASSERT_EQ(t.feed(vln_http_parse_request_line), VLN_OK);
        r = t.r();
        // No separate end is compared for the extension. It is measured up to the end of the URI,
        // which is why the arguments show up in "gz?x".
        EXPECT_EQ(HttpParse::span(r->uri_ext, r->uri_end), c.ext);
    }
}


TEST(HttpParseRequestLine, AgainKeepsStateAndResumes)
{
    HttpParse  t;
    vln_buf_t *b;

    t.input("GET /abc HTTP/1.1\r\n");
    b = t.buf();

    /* stop inside the path: all bytes consumed, the state saved */
    b->last = b->start + 6;
    // The six visible bytes are "GET /a", so the input stops after the first letter of the path.
    EXPECT_EQ(vln_http_parse_request_line(t.r(), b), VLN_AGAIN);
    EXPECT_EQ(b->pos, b->last);
    // A nonzero state is what tells the next call that it is in the middle of a line.
    EXPECT_NE(t.r()->state, 0u);

    /* an empty call changes nothing */
    EXPECT_EQ(vln_http_parse_request_line(t.r(), b), VLN_AGAIN);

    // The rest is shown without moving b->pos or touching the request, so parsing goes on from the
    // saved state.
    b->last = b->end;
    EXPECT_EQ(vln_http_parse_request_line(t.r(), b), VLN_OK);
    // The URI starts in the bytes of the first call and ends in those of the last one, and must
    // come out whole.
    EXPECT_EQ(HttpParse::span(t.r()->uri_start, t.r()->uri_end), "/abc");

    /* a second line in the same buffer, a pipelined request, starts from
     * the first parser state */
    t.reset();
    t.input("GET /1 HTTP/1.1\r\n\r\nGET /2 HTTP/1.1\r\n");
    b = t.buf();
    b->last = b->end;
    ASSERT_EQ(vln_http_parse_request_line(t.r(), b), VLN_OK);
    // "GET /1 HTTP/1.1" is 15 bytes and its CR LF makes 17. The parser stops there and leaves the
    // blank line and the second request unread.
    EXPECT_EQ(t.at(b->pos), 17);
}


TEST(HttpParseUri, WholePath)
{
    HttpParse  t;
    vln_http_request_t *r;

    // A path must begin with a slash, so the empty one and "a/b" fail. A space, a CR or 0x7f is an
    // error, and a space is refused after the question mark as well. The flags and arguments of
    // the error rows are fillers.
    struct { const char *path; vln_int_t rc; const char *flags;
             const char *args; } cases[] = {
        { "/a/b", VLN_OK, "", "(null)" },
        { "/a/./b", VLN_OK, "c", "(null)" },
        { "/a%41", VLN_OK, "q", "(null)" },
        { "/a+b", VLN_OK, "p", "(null)" },
        { "/a?x=1", VLN_OK, "", "x=1" },
        { "/", VLN_OK, "", "(null)" },
        { "", VLN_ERROR, "", "" },
        { "a/b", VLN_ERROR, "", "" },
        { "/a b", VLN_ERROR, "", "" },
        { "/a?b c", VLN_ERROR, "", "" },
        { "/a\r", VLN_ERROR, "", "" },
        { "/a\x7f", VLN_ERROR, "", "" },
    };

    for (auto &c : cases) {
        SCOPED_TRACE(c.path);
        t.reset();
        // The buffer only provides the storage here, as vln_http_parse_uri takes no buffer.
        t.input(c.path);
        r = t.r();
        // The two ends of the path are the parser's whole input and have to be set by hand, after
        // the reset; in the other tests of this file the request-line parser fills them.
        r->uri_start = t.buf()->start;
        r->uri_end = t.buf()->end;

        // There is no VLN_AGAIN here: the path is complete when the call is made, so the answer is
        // either VLN_OK or VLN_ERROR.
        ASSERT_EQ(vln_http_parse_uri(r), c.rc);
        if (c.rc == VLN_OK) {
            EXPECT_EQ(flags_of(r), c.flags);
            EXPECT_EQ(HttpParse::span(r->args_start, r->uri_end), c.args);
        }
    }
}
