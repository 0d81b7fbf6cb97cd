/*
 * The path decoder and the check of URIs from responses and commands.
 */
#include "http_parse_test_util.h"

using vln_test::HttpParse;

namespace {

// Runs the path decoder and the unsafe-URI check over two tables of inputs and expected outcomes,
// with separate tests for the debug trace and the log flag. One HttpParse serves a whole table,
// and its reset() gives each row a zeroed request record. The decoder reads the range between
// uri_start and uri_end and writes into room the test supplies through r->uri, while the check
// works on a pair of strings. Outputs are compared after VLN_OK but not after a failure.
struct complex_case {
    const char  *path;
    bool         merge_slashes;
    bool         empty_path;
    vln_int_t    rc;
    const char  *uri;
    // Set when a fragment follows the arguments: "/a?x=1#f" gives "x=1" here and a null
    // args_start, since a span up to uri_end would take in "#f".
    const char  *args;        /* r->args */
    const char  *args_start;  /* args_start .. uri_end */
    // Empty and null differ: "/a." ends in a dot and gives "", while the dots in "/a.b/c" and
    // "/a/.b" start no extension and give null.
    const char  *exten;
    // True for a literal "+" and also for one decoded from "%2B".
    bool         plus;
};

// Must stay equal to what HttpParse::span() and str() return for a null pointer; it lets a row
// tell null from an empty string.
const char  *N = "(null)";
const vln_int_t  BAD = VLN_HTTP_PARSE_INVALID_REQUEST;

// Escapes are decoded once, and decoded dots and slashes still count as path syntax:
// "/a/b%2F%2E%2E%2Fc" becomes "/a/b/../c" and then "/a/c", but "/a%2541" stops at "/a%41". A climb
// above the root, a zero byte and a broken or cut escape give BAD.
const complex_case  complex_cases[] = {
    { "/a/b/../c", true, false, VLN_OK, "/a/c", N, N, N, false },
    { "/a/b/..", true, false, VLN_OK, "/a/", N, N, N, false },
    { "/a/b/c/../../d", true, false, VLN_OK, "/a/d", N, N, N, false },
    { "/..", true, false, BAD, "", N, N, N, false },
    { "/../a", true, false, BAD, "", N, N, N, false },
    { "/a/../../b", true, false, BAD, "", N, N, N, false },
    { "/a/..?x=1", true, false, VLN_OK, "/", N, "x=1", N, false },
    { "/a/..#f", true, false, VLN_OK, "/", N, N, N, false },
    { "/a/b%2F%2E%2E%2Fc", true, false, VLN_OK, "/a/c", N, N, N, false },
    { "/a/%2e%2e/b", true, false, VLN_OK, "/b", N, N, N, false },
    { "/%2e%2e", true, false, BAD, "", N, N, N, false },
    { "/a/./b", true, false, VLN_OK, "/a/b", N, N, N, false },
    { "/a/.", true, false, VLN_OK, "/a/", N, N, N, false },
    { "/a/.?x", true, false, VLN_OK, "/a/", N, "x", N, false },
    { "/a/.#x", true, false, VLN_OK, "/a/", N, N, N, false },
    { "/a/.b", true, false, VLN_OK, "/a/.b", N, N, N, false },
    { "/a/..b", true, false, VLN_OK, "/a/..b", N, N, N, false },
    { "/a/.b.c", true, false, VLN_OK, "/a/.b.c", N, N, "c", false },
    { "/a./b", true, false, VLN_OK, "/a/b", N, N, N, false },
    { "/a..//b", true, false, VLN_OK, "/a../b", N, N, N, false },
    { "/a.", true, false, VLN_OK, "/a.", N, N, "", false },
    { "//a///b", true, false, VLN_OK, "/a/b", N, N, N, false },
    { "//a///b", false, false, VLN_OK, "//a///b", N, N, N, false },
    { "/a\\b", true, false, VLN_OK, "/a/b", N, N, N, false },
    { "/a\\\\b", true, false, VLN_OK, "/a/b", N, N, N, false },
    { "/a\\", true, false, VLN_OK, "/a", N, N, N, false },
    { "/a\\?x", true, false, VLN_OK, "/a", N, "x", N, false },
    { "/a.\\", true, false, VLN_OK, "/a", N, N, N, false },
    { "/a\\..\\b", true, false, VLN_OK, "/b", N, N, N, false },
    { "/a%3Fb", true, false, VLN_OK, "/a?b", N, N, N, false },
    { "/a%3fb?c", true, false, VLN_OK, "/a?b", N, "c", N, false },
    { "/a%25b", true, false, VLN_OK, "/a%b", N, N, N, false },
    { "/a%2541", true, false, VLN_OK, "/a%41", N, N, N, false },
    { "/a%23b", true, false, VLN_OK, "/a#b", N, N, N, false },
    { "/a%41%62", true, false, VLN_OK, "/aAb", N, N, N, false },
    { "/a+b", true, false, VLN_OK, "/a+b", N, N, N, true },
    { "/a%2Bb", true, false, VLN_OK, "/a+b", N, N, N, true },
    { "/%2B", true, false, VLN_OK, "/+", N, N, N, true },
    { "/a%00", true, false, BAD, "", N, N, N, false },
    { "/a%zz", true, false, BAD, "", N, N, N, false },
    { "/a%4g", true, false, BAD, "", N, N, N, false },
    { "/a%4", true, false, BAD, "", N, N, N, false },
    { "/a%", true, false, BAD, "", N, N, N, false },
    { "/a?x=1#f", true, false, VLN_OK, "/a", "x=1", N, N, false },
    { "/a?x=1", true, false, VLN_OK, "/a", N, "x=1", N, false },
    { "/a#frag", true, false, VLN_OK, "/a", N, N, N, false },
    { "/a/b.txt", true, false, VLN_OK, "/a/b.txt", N, N, "txt", false },
    { "/a.b/c", true, false, VLN_OK, "/a.b/c", N, N, N, false },
    { "/a.tar.gz?x", true, false, VLN_OK, "/a.tar.gz", N, "x", "gz",
      false },
    { "?a=1", true, true, VLN_OK, "/", N, "a=1", N, false },
    { "", true, true, VLN_OK, "/", N, N, N, false },
};

std::string
args_start(HttpParse &t)
{
    return HttpParse::span(t.r()->args_start, t.r()->uri_end);
}

}  // namespace


TEST(HttpParseComplexUri, Table)
{
    HttpParse  t;

    for (const complex_case &c : complex_cases) {
        SCOPED_TRACE(testing::Message() << "path \"" << c.path
                     << "\" merge " << c.merge_slashes);
        // reset() also drops the input, so it has to come before input().
        t.reset();
        t.input(c.path);

        vln_http_request_t *r = t.r();
        // The decoder is not handed the buffer, so the range goes into the record.
        r->uri_start = t.buf()->start;
        r->uri_end = t.buf()->end;
        r->empty_path_in_uri = c.empty_path;

        /* the room the reader gives it, one more byte for an empty path */
        size_t room = strlen(c.path) + (c.empty_path ? 1 : 0);
        // Allocated at exactly that size, so that a memory checker can catch a write past the
        // room.
        std::unique_ptr<u_char[]> out(new u_char[room]);
        r->uri.data = out.get();
        r->uri.len = room;

        ASSERT_EQ(vln_http_parse_complex_uri(r, c.merge_slashes), c.rc);
        if (c.rc != VLN_OK) {
            continue;
        }

        EXPECT_EQ(HttpParse::str(r->uri), c.uri);
        EXPECT_EQ(HttpParse::str(r->args), c.args);
        EXPECT_EQ(args_start(t), c.args_start);
        EXPECT_EQ(HttpParse::str(r->exten), c.exten);
        EXPECT_EQ((bool) r->plus_in_uri, c.plus);
        // Null even where an extension was found, as in "/a/b.txt"; the result is in exten.
        EXPECT_EQ(r->uri_ext, nullptr);
    }
}


TEST(HttpParseComplexUri, TracesEachByteAtDebug)
{
    HttpParse  t(VLN_LOG_DEBUG | VLN_LOG_DEBUG_HTTP);
    u_char     out[8];

    t.input("/a%41");
    t.r()->uri_start = t.buf()->start;
    t.r()->uri_end = t.buf()->end;
    t.r()->uri.data = out;

    ASSERT_EQ(vln_http_parse_complex_uri(t.r(), 1), VLN_OK);
    EXPECT_EQ(HttpParse::str(t.r()->uri), "/aA");
    EXPECT_EQ(t.log().count("s:0 in:'2F:/'"), 1u);
    // The input's second hex digit, '1' (31), is read in state 5 and completes the byte 41.
    EXPECT_EQ(t.log().count("s:5 in:'31:1'"), 1u);
    /* the decoded byte is looked at once more in the state before "%" */
    EXPECT_EQ(t.log().count("in:'41:A'"), 1u);
}


namespace {

struct unsafe_case {
    const char  *uri;
    vln_int_t    rc;
    const char  *out;          /* the URI after the call */
    const char  *args;
};

// Dots are a climb only as a whole segment, so "/a..b/..c" passes, and the test is made on decoded
// bytes, so "/a%2f.." fails. A cut escape is dropped without an error: "/a%2" gives "/a" and "%"
// gives an empty URI with VLN_OK, although an empty input is refused.
const unsafe_case  unsafe_cases[] = {
    { "/a/b", VLN_OK, "/a/b", "" },
    { "a", VLN_OK, "a", "" },
    { "..a", VLN_OK, "..a", "" },
    { "/a..b/..c", VLN_OK, "/a..b/..c", "" },
    { "/a?b=../..", VLN_OK, "/a", "b=../.." },
    { "/a?", VLN_OK, "/a", "" },
    { "/a%20b", VLN_OK, "/a b", "" },
    { "/a%2e%2eb", VLN_OK, "/a..b", "" },
    { "/a%2", VLN_OK, "/a", "" },
    { "%", VLN_OK, "", "" },
    { "", VLN_ERROR, "", "" },
    { "?a", VLN_ERROR, "", "" },
    { "..", VLN_ERROR, "", "" },
    { "../a", VLN_ERROR, "", "" },
    { "..\\a", VLN_ERROR, "", "" },
    { "/a/../b", VLN_ERROR, "", "" },
    { "/a/..", VLN_ERROR, "", "" },
    { "/a\\..\\b", VLN_ERROR, "", "" },
    { "/a\\..", VLN_ERROR, "", "" },
    { "/%2e%2e/b", VLN_ERROR, "", "" },
    { "%2e%2e", VLN_ERROR, "", "" },
    { "%2e%2e/a", VLN_ERROR, "", "" },
    { "/a%2f..", VLN_ERROR, "", "" },
    { "/a%5c%2e%2e", VLN_ERROR, "", "" },
    { "/a%00", VLN_ERROR, "", "" },

    /* the arguments do not hide a climb at the end of the path */
    { "..?a", VLN_ERROR, "", "" },
    { "/a/..?x", VLN_ERROR, "", "" },
    { "/a\\..?", VLN_ERROR, "", "" },
    { "/a/..b?x", VLN_OK, "/a/..b", "x" },
    /* a decoded "?" is a byte of the name */
    { "/a/..%3F", VLN_OK, "/a/..?", "" },
};

}  // namespace


TEST(HttpParseUnsafeUri, Table)
{
    HttpParse  t;

    for (const unsafe_case &c : unsafe_cases) {
        SCOPED_TRACE(c.uri);
        t.reset();
        // reset() leaves the log alone, so it is cleared here for the check below to see this
        // row's output.
        t.log().clear();

        // A writable copy of the literal; it has to outlive the comparisons, as uri may still
        // point into it.
        std::string in(c.uri);
        vln_str_t uri = { in.size(), (u_char *) in.data() };
        vln_str_t args = { 0, NULL };

        ASSERT_EQ(vln_http_parse_unsafe_uri(t.r(), &uri, &args, 0), c.rc);
        // Without VLN_HTTP_LOG_UNSAFE even a refused URI must log nothing.
        EXPECT_EQ(t.log().text(), "");

        if (c.rc == VLN_OK) {
            EXPECT_EQ(std::string((char *) uri.data, uri.len), c.out);
            EXPECT_EQ(std::string((char *) args.data, args.len), c.args);
        }
    }
}


TEST(HttpParseUnsafeUri, NulInTheNameAndTheLogFlag)
{
    HttpParse  t;
    // The explicit length keeps the zero byte and the "b" after it; without it the string would
    // end at "/a" and be accepted.
    std::string in("/a\0b", 4);
    vln_str_t uri = { in.size(), (u_char *) in.data() };
    vln_str_t args = { 0, NULL };

    EXPECT_EQ(vln_http_parse_unsafe_uri(t.r(), &uri, &args, 0), VLN_ERROR);

    std::string up("/x/../y");
    uri = { up.size(), (u_char *) up.data() };
    EXPECT_EQ(vln_http_parse_unsafe_uri(t.r(), &uri, &args,
                                        VLN_HTTP_LOG_UNSAFE), VLN_ERROR);
    // The message quotes the URI as it was passed in.
    EXPECT_EQ(t.log().count("[error]",
                            "unsafe URI \"/x/../y\" was detected"), 1u);
}
