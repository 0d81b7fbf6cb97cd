/*
 * The HTTP/1.x response header as it goes on the wire: status lines,
 * the order and forms of the lines, absolute Locations, and the 103
 * response.
 */
#include "http_output_util.h"

using httptest::HttpOut;


// Adds nothing to the base; it gives these tests a suite name of their own.
class HeaderFilter : public HttpOut {};


TEST_F(HeaderFilter, StatusLines)
{
    // A status without a known reason phrase still gets the space after its number. The number is
    // padded to three digits, so 7 is written as 007.
    struct {
        vln_uint_t   status;
        const char  *line;
    } cases[] = {
        { 200, "HTTP/1.1 200 OK\r\n" },
        { 203, "HTTP/1.1 203 \r\n" },
        { 205, "HTTP/1.1 205 \r\n" },
        { 206, "HTTP/1.1 206 Partial Content\r\n" },
        { 302, "HTTP/1.1 302 Moved Temporarily\r\n" },
        { 305, "HTTP/1.1 305 \r\n" },
        { 308, "HTTP/1.1 308 Permanent Redirect\r\n" },
        { 401, "HTTP/1.1 401 Unauthorized\r\n" },
        { 418, "HTTP/1.1 418 \r\n" },
        { 421, "HTTP/1.1 421 Misdirected Request\r\n" },
        { 429, "HTTP/1.1 429 Too Many Requests\r\n" },
        { 444, "HTTP/1.1 444 \r\n" },
        { 503, "HTTP/1.1 503 Service Temporarily Unavailable\r\n" },
        { 506, "HTTP/1.1 506 \r\n" },
        { 507, "HTTP/1.1 507 Insufficient Storage\r\n" },
        { 599, "HTTP/1.1 599 \r\n" },
        { 7, "HTTP/1.1 007 \r\n" },
    };

    for (auto &t : cases) {
        SCOPED_TRACE(t.status);
        // A header can be sent once per request, so each row needs a new one.
        ASSERT_TRUE(request(""));
        r_->headers_out.status = t.status;

        EXPECT_EQ(vln_http_send_header(r_), VLN_OK);
        // The other header lines follow, so the comparison covers just the length of the expected
        // status line.
        EXPECT_EQ(peer_.received.substr(0, strlen(t.line)), t.line);
        // Emptying the peer puts the next row's status line at offset 0 again.
        peer_ = {};
    }
}


TEST_F(HeaderFilter, WholeBlockInOrder)
{
    // The second number is the one announced to the client: the Keep-Alive line below says 10, not
    // 75.
    ASSERT_TRUE(request("keepalive_timeout 75 10;"));

    /* even an HTTP/1.0 request is answered with HTTP/1.1 */
    r_->http_version = VLN_HTTP_VERSION_10;
    // The flags and fields are set directly, without the filters that would normally decide them.
    // That is why a length and chunked encoding can appear together here, which lets one test fix
    // the place of both lines.
    r_->keepalive = 1;
    r_->chunked = 1;
    r_->headers_out.content_type = str("text/plain");
    // 10 is the length of "text/plain". The charset is appended because this equals the full
    // length of the type.
    r_->headers_out.content_type_len = 10;
    r_->headers_out.charset = str("utf-8");
    r_->headers_out.content_length_n = 12;
    // Zero is a valid time, the start of 1970, and must be written; it does not mean that the time
    // is unknown.
    r_->headers_out.last_modified_time = 0;
    add("X-One", "1");
    // A line whose hash is zero counts as deleted. It stays in the list but must not reach the
    // wire, and its neighbours must.
    add("X-Gone", "x")->hash = 0;
    add("X-Two", "2");

    EXPECT_EQ(vln_http_send_header(r_), VLN_OK);
    // sent() gives the changing date as "D", so the whole block can be compared as one string.
    EXPECT_EQ(sent(),
              "HTTP/1.1 200 OK\r\n"
              "Server: velno/1.31.2\r\n"
              "Date: D\r\n"
              "Content-Type: text/plain; charset=utf-8\r\n"
              "Content-Length: 12\r\n"
              "Last-Modified: Thu, 01 Jan 1970 00:00:00 GMT\r\n"
              "Transfer-Encoding: chunked\r\n"
              "Connection: keep-alive\r\n"
              "Keep-Alive: timeout=10\r\n"
              "X-One: 1\r\n"
              "X-Two: 2\r\n"
              "\r\n");

    /* later readers see the type with its charset */
    EXPECT_EQ(std::string((char *) r_->headers_out.content_type.data,
                          r_->headers_out.content_type.len),
              "text/plain; charset=utf-8");
    // The recorded size covers the complete block, with the status line and the final empty line.
    EXPECT_EQ(r_->header_size, peer_.received.size());
    EXPECT_TRUE(r_->header_sent);
    // The body is still to come, so only the header is marked as sent.
    EXPECT_FALSE(r_->response_sent);
}


TEST_F(HeaderFilter, ServerTokensAndOwnLines)
{
    /* a body of unknown length, not chunked: only the header's own lines */
    ASSERT_TRUE(request("server_tokens off; chunked_transfer_encoding off;"));
    EXPECT_EQ(vln_http_send_header(r_), VLN_OK);
    EXPECT_EQ(sent(), "HTTP/1.1 200 OK\r\nServer: velno\r\nDate: D\r\n"
                      "Connection: close\r\n\r\n");

    /* a Server and Date of the response's own replace the built-in ones */
    ASSERT_TRUE(request("server_tokens build; "
                        "chunked_transfer_encoding off;"));
    // The line is both in the list and pointed to by its own field. The field suppresses the
    // built-in line, and the list is what gets the line written, after Connection instead of at
    // the top.
    r_->headers_out.server = add("Server", "other");
    r_->headers_out.date = add("Date", "yesterday");
    EXPECT_EQ(vln_http_send_header(r_), VLN_OK);
    // The raw bytes are compared here, since the date is the test's own fixed text.
    EXPECT_EQ(peer_.received, "HTTP/1.1 200 OK\r\nConnection: close\r\n"
                              "Server: other\r\nDate: yesterday\r\n\r\n");
    EXPECT_EQ(peer_.received.find("velno"), std::string::npos);
}


// A 204 has no body, so the type, length and modification time set below must all disappear from
// the header.
TEST_F(HeaderFilter, NoContentDropsBodyLines)
{
    ASSERT_TRUE(request(""));
    r_->headers_out.status = VLN_HTTP_NO_CONTENT;
    r_->headers_out.content_type = str("text/html");
    r_->headers_out.content_type_len = 9;
    r_->headers_out.content_length_n = 5;
    r_->headers_out.last_modified_time = 1000;

    EXPECT_EQ(vln_http_send_header(r_), VLN_OK);
    EXPECT_EQ(sent(), "HTTP/1.1 204 No Content\r\nServer: velno/1.31.2\r\n"
                      "Date: D\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(r_->header_only);
    // The length is reset to -1, so later code does not take the 5 for the size of a body.
    EXPECT_EQ(r_->headers_out.content_length_n, -1);
    /* the header ends the response */
    EXPECT_TRUE(r_->response_sent);
}


// Unlike a 204, an answer to HEAD keeps its Content-Length, which describes the body a GET would
// get.
TEST_F(HeaderFilter, HeadSendsLengthAndEnds)
{
    ASSERT_TRUE(request(""));
    r_->method = VLN_HTTP_HEAD;
    r_->headers_out.content_length_n = 42;

    EXPECT_EQ(vln_http_send_header(r_), VLN_OK);
    EXPECT_NE(peer_.received.find("Content-Length: 42\r\n"),
              std::string::npos);
    // The test sets just the method; the flag comes from sending the header.
    EXPECT_TRUE(r_->header_only);
    EXPECT_TRUE(r_->response_sent);
}


TEST_F(HeaderFilter, LastModifiedOnlyForFullAnswers)
{
    // 86400 seconds are exactly one day, so the expected date is 2 January 1970. An error page or
    // a redirect must not carry the date of the resource it stands in for.
    struct {
        vln_uint_t  status;
        bool        kept;
    } cases[] = { { 200, true }, { 206, true }, { 304, true },
                  { 404, false }, { 301, false } };

    for (auto &t : cases) {
        SCOPED_TRACE(t.status);
        ASSERT_TRUE(request(""));
        r_->headers_out.status = t.status;
        r_->headers_out.last_modified_time = 86400;

        EXPECT_EQ(vln_http_send_header(r_), VLN_OK);
        // The search result is compared with kept, so the line is checked for absence as well as
        // presence.
        EXPECT_EQ(peer_.received.find("Last-Modified: Fri, 02 Jan 1970 "
                                      "00:00:00 GMT\r\n") != std::string::npos,
                  t.kept);
        peer_ = {};
    }
}


TEST_F(HeaderFilter, CharsetOnlyOnTheTypeItWasMadeFor)
{
    ASSERT_TRUE(request(""));
    /* the type changed after the charset was attached */
    r_->headers_out.content_type = str("text/html");
    // "text/html" has 9 characters, so a recorded length of 4 cannot belong to it. The mismatch
    // drops the charset, while the type itself is still written in full.
    r_->headers_out.content_type_len = 4;
    r_->headers_out.charset = str("koi8-r");

    EXPECT_EQ(vln_http_send_header(r_), VLN_OK);
    EXPECT_NE(peer_.received.find("Content-Type: text/html\r\n"),
              std::string::npos);
    EXPECT_EQ(peer_.received.find("charset"), std::string::npos);
}


TEST_F(HeaderFilter, ConnectionLines)
{
    // The expected lines include the empty line that ends the header, so they must be its very
    // last bytes. A 101 is answered with "upgrade" even though keepalive is set, and without
    // keepalive no Keep-Alive line appears in spite of the configured timeout.
    struct {
        const char  *conf;
        vln_uint_t   status;
        bool         keepalive;
        bool         vary;
        const char  *lines;
    } cases[] = {
        { "", 101, true, false, "Connection: upgrade\r\n\r\n" },
        { "", 200, true, false, "Connection: keep-alive\r\n\r\n" },
        { "keepalive_timeout 75 10;", 200, false, false,
          "Connection: close\r\n\r\n" },
        { "gzip_vary on;", 200, false, true,
          "Connection: close\r\nVary: Accept-Encoding\r\n\r\n" },
        { "gzip_vary off;", 200, false, true, "Connection: close\r\n\r\n" },
    };

    for (auto &t : cases) {
        SCOPED_TRACE(t.lines);
        ASSERT_TRUE(request(t.conf));
        r_->headers_out.status = t.status;
        r_->keepalive = t.keepalive;
        r_->gzip_vary = t.vary;

        EXPECT_EQ(vln_http_send_header(r_), VLN_OK);
        std::string s = peer_.received;
        // Compares the tail of the block, which leaves the lines before it out of the check.
        EXPECT_EQ(s.substr(s.size() - strlen(t.lines)), t.lines);
        // The first "Connection:" has to begin exactly where the tail does, so there is no earlier
        // one.
        EXPECT_EQ(s.find("Connection:"), s.size() - strlen(t.lines));
        // With gzip_vary off the request's flag is cleared as well as the line left out, so later
        // readers see what was really sent.
        EXPECT_EQ(r_->gzip_vary, strstr(t.lines, "Vary") != nullptr);
        peer_ = {};
    }
}


TEST_F(HeaderFilter, LocationForms)
{
    // A path starting with a slash is completed with scheme, host and port. The port is left out
    // when it is the default of the scheme: 443 disappears with TLS but stays without it. With no
    // host in the request the local address takes its place.
    struct {
        const char  *conf;
        const char  *ip;
        in_port_t    port;
        bool         tls;
        const char  *host;       /* the request's, "" for none */
        const char  *value;
        const char  *line;
    } cases[] = {
        { "", "127.0.0.1", 8080, false, "www.example.org", "/a",
          "Location: http://www.example.org:8080/a\r\n" },
        { "", "127.0.0.1", 80, false, "h", "/a?b=1",
          "Location: http://h/a?b=1\r\n" },
        { "", "127.0.0.1", 8080, true, "h", "/a",
          "Location: https://h:8080/a\r\n" },
        { "", "127.0.0.1", 443, true, "h", "/a",
          "Location: https://h/a\r\n" },
        { "", "127.0.0.1", 443, false, "h", "/a",
          "Location: http://h:443/a\r\n" },
        { "port_in_redirect off;", "127.0.0.1", 8080, false, "h", "/a",
          "Location: http://h/a\r\n" },
        { "server_name_in_redirect on;", "127.0.0.1", 80, false, "h", "/a",
          "Location: http://example.com/a\r\n" },
        { "", "10.1.2.3", 8080, false, "", "/a",
          "Location: http://10.1.2.3:8080/a\r\n" },
        /* an IPv6 local address is bracketed */
        { "", "::1", 8080, false, "", "/a",
          "Location: http://[::1]:8080/a\r\n" },
        { "", "fe80::1", 80, false, "", "/",
          "Location: http://[fe80::1]/\r\n" },
        /* absolute URLs and relative paths go as they are */
        { "", "127.0.0.1", 8080, false, "h", "http://x/y",
          "Location: http://x/y\r\n" },
        { "", "127.0.0.1", 8080, false, "h", "a/b",
          "Location: a/b\r\n" },
        { "absolute_redirect off;", "127.0.0.1", 8080, false, "h", "/a",
          "Location: /a\r\n" },
    };

    for (auto &t : cases) {
        SCOPED_TRACE(t.line);
        ASSERT_TRUE(request(t.conf));
        // Sets the address and port on which the connection was accepted, the source of the port
        // in these URLs.
        local(t.ip, t.port);
        // A non-null pointer is enough to make the connection count as TLS. The address used is
        // not a TLS connection, so it must not be followed as one.
        conn_.ssl = t.tls ? (vln_ssl_connection_t *) &peer_ : nullptr;
        r_->headers_in.server = str(t.host);
        // The length decides whether the request named a host; zero means that it did not.
        r_->headers_in.server.len = strlen(t.host);
        r_->headers_out.status = VLN_HTTP_MOVED_TEMPORARILY;
        r_->headers_out.location = add("Location", t.value);

        EXPECT_EQ(vln_http_send_header(r_), VLN_OK);
        std::string s = peer_.received;
        // The line break in front ties the match to the start of a line.
        EXPECT_NE(s.find(std::string("\r\n") + t.line), std::string::npos)
            << s;
        /* written once */
        EXPECT_EQ(s.find("Location:"), s.rfind("Location:"));

        /* the line now holds what was written, for the access log */
        std::string v((char *) r_->headers_out.location->value.data,
                      r_->headers_out.location->value.len);
        // The stored value is the complete URL and not the "/a" that was put in, wherever the line
        // was completed.
        EXPECT_EQ("Location: " + v + "\r\n", t.line);
        // Taken back before the next row, so that no later code finds the made-up pointer.
        conn_.ssl = nullptr;
        peer_ = {};
    }
}


TEST_F(HeaderFilter, NothingForSubrequestsAndHttp09)
{
    vln_http_request_t  other;

    ASSERT_TRUE(request(""));
    // HTTP/0.9 has no response header. The call succeeds and marks the header as sent, so the
    // caller can go on to the body.
    r_->http_version = VLN_HTTP_VERSION_9;
    EXPECT_EQ(vln_http_send_header(r_), VLN_OK);
    EXPECT_TRUE(r_->header_sent);

    ASSERT_TRUE(request(""));
    other = {};
    // The main request gets a context array with one slot per module, because modules may look up
    // their context there.
    other.ctx = (void **) vln_pcalloc(pool_,
                                      sizeof(void *) * vln_http_max_module);
    // A request whose main is another one counts as a subrequest, and its header is not part of
    // the response.
    r_->main = &other;
    EXPECT_EQ(vln_http_send_header(r_), VLN_OK);

    // Counts both cases above: not even an empty write reached the peer.
    EXPECT_EQ(peer_.calls, 0);
    EXPECT_EQ(peer_.received, "");
}


TEST_F(HeaderFilter, SecondHeaderIsRefused)
{
    ASSERT_TRUE(request(""));
    EXPECT_EQ(vln_http_send_header(r_), VLN_OK);
    // The size after the first header, to show that the refused call adds no bytes.
    size_t once = peer_.received.size();

    EXPECT_EQ(vln_http_send_header(r_), VLN_ERROR);
    EXPECT_NE(log_.text().find("[alert]"), std::string::npos);
    EXPECT_NE(log_.text().find("header already sent"), std::string::npos);
    EXPECT_EQ(peer_.received.size(), once);
}


TEST_F(HeaderFilter, ChosenErrorStatusReplacesStatusLine)
{
    ASSERT_TRUE(request(""));
    r_->headers_out.status = 200;
    r_->headers_out.status_line = str("200 Fine");
    // An error status wins over the status and also over the ready-made status line, which would
    // otherwise still say 200.
    r_->err_status = 404;
    EXPECT_EQ(vln_http_send_header(r_), VLN_OK);
    // 24 is the length of the whole expected line: 9 for the version and space, 13 for the status
    // and 2 for the line end.
    EXPECT_EQ(peer_.received.substr(0, 24), "HTTP/1.1 404 Not Found\r\n");

    /* a status line of the response's own is written as it is */
    ASSERT_TRUE(request(""));
    r_->headers_out.status = 200;
    r_->headers_out.status_line = str("200 Fine");
    peer_ = {};
    EXPECT_EQ(vln_http_send_header(r_), VLN_OK);
    EXPECT_EQ(peer_.received.substr(0, 19), "HTTP/1.1 200 Fine\r\n");
}


// A request in its post action has already been answered. The call succeeds but, unlike the
// HTTP/0.9 case, leaves header_sent unset.
TEST_F(HeaderFilter, PostActionSendsNothing)
{
    ASSERT_TRUE(request(""));
    r_->post_action = 1;
    EXPECT_EQ(vln_http_send_header(r_), VLN_OK);
    EXPECT_FALSE(r_->header_sent);
    EXPECT_EQ(peer_.calls, 0);
}


// Whether hints go out depends on the directive's values, the protocol version, the presence of
// lines to send and the header not being sent yet. The sections below vary one of these at a time.
TEST_F(HeaderFilter, EarlyHints)
{
    /* without early_hints nothing is ever sent */
    ASSERT_TRUE(request(""));
    add("Link", "</s.css>; rel=preload");
    EXPECT_EQ(vln_http_send_early_hints(r_), VLN_OK);
    EXPECT_EQ(peer_.calls, 0);

    /* values that are empty or "0" do not ask for hints */
    ASSERT_TRUE(request("early_hints \"\" 0;"));
    add("Link", "</s.css>; rel=preload");
    EXPECT_EQ(vln_http_send_early_hints(r_), VLN_OK);
    EXPECT_EQ(peer_.calls, 0);

    /* a value with variables counts as it evaluates: no such header */
    ASSERT_TRUE(request("early_hints $http_x_hint;"));
    add("Link", "</s.css>; rel=preload");
    EXPECT_EQ(vln_http_send_early_hints(r_), VLN_OK);
    EXPECT_EQ(peer_.calls, 0);

    // One value that is neither empty nor "0" is enough, whatever comes before it.
    ASSERT_TRUE(request("early_hints 0 1;"));
    add("Link", "</s.css>; rel=preload");
    // Deleted lines are left out of the hints just as they are from the final header.
    add("X-Gone", "x")->hash = 0;
    EXPECT_EQ(vln_http_send_early_hints(r_), VLN_OK);
    EXPECT_EQ(peer_.received, "HTTP/1.1 103 Early Hints\r\n"
                              "Link: </s.css>; rel=preload\r\n\r\n");
    // The hints are not the final header, so the request must still be able to send one.
    EXPECT_FALSE(r_->header_sent);

    /* several may go before the final header */
    EXPECT_EQ(vln_http_send_early_hints(r_), VLN_OK);
    EXPECT_EQ(vln_http_send_header(r_), VLN_OK);
    // sizeof counts the closing NUL of the literal, hence the 1 taken off. Two equal blocks were
    // sent, so the final header starts at twice this length.
    size_t hints = sizeof("HTTP/1.1 103 Early Hints\r\n"
                          "Link: </s.css>; rel=preload\r\n\r\n") - 1;
    EXPECT_EQ(peer_.received.find("HTTP/1.1 200 OK\r\n"), 2 * hints);

    /* not to HTTP/1.0, and not without lines */
    ASSERT_TRUE(request("early_hints 1;"));
    peer_ = {};
    r_->http_version = VLN_HTTP_VERSION_10;
    // A line is present here, so it is the version that prevents the hints. In the next request
    // the version is fine but there are no lines.
    add("Link", "</s.css>");
    EXPECT_EQ(vln_http_send_early_hints(r_), VLN_OK);
    ASSERT_TRUE(request("early_hints 1;"));
    EXPECT_EQ(vln_http_send_early_hints(r_), VLN_OK);
    EXPECT_EQ(peer_.calls, 0);

    /* after the header it is too late */
    EXPECT_EQ(vln_http_send_header(r_), VLN_OK);
    // A 103 behind the final header would land in the body, so the call fails instead of quietly
    // doing nothing.
    EXPECT_EQ(vln_http_send_early_hints(r_), VLN_ERROR);
}
