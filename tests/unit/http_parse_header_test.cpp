/*
 * The header-line parser: a table of single lines fed whole and in
 * pieces, where each line starts, and a status line among an upstream's
 * headers.
 */
#include "http_parse_test_util.h"

using vln_test::HttpParse;

namespace {

// Fixes the last argument at 0, underscores not allowed, to give the two-argument form that feed
// takes.
vln_int_t
parse_plain(vln_http_request_t *r, vln_buf_t *b)
{
    return vln_http_parse_header_line(r, b, 0);
}

// The same with underscores allowed: "My_Header" is then a valid name with a hash and a
// lower-cased copy.
vln_int_t
parse_underscores(vln_http_request_t *r, vln_buf_t *b)
{
    return vln_http_parse_header_line(r, b, 1);
}

// Builds the hash expected of the parser, from 0 and one byte at a time. The caller must pass the
// name already in lower case, as nothing is folded here.
vln_uint_t
name_hash(const std::string &lower)
{
    vln_uint_t  h = 0;

    // Taken as unsigned so that a byte of 0x80 or more would not enter the hash as a negative
    // number.
    for (unsigned char ch : lower) {
        h = vln_hash(h, ch);
    }
    return h;
}

struct header_case {
    const char  *line;
    // Needed for lines with a zero byte inside, where strlen would stop early: "Name: a\0b\r\n" is
    // 11 bytes and strlen sees 7.
    size_t       len;         /* 0: strlen(line) */
    bool         underscores;
    vln_int_t    rc;
    const char  *name;        /* for VLN_OK */
    const char  *value;
    const char  *lower;       /* the lower-cased name; "" when invalid */
    // Marks a line that parses with VLN_OK but has a bad name, such as "X@Y" or, with underscores
    // off, "_x". That differs from VLN_HTTP_PARSE_INVALID_HEADER, where the line itself fails.
    bool         invalid;
    // The offset of the offending byte: 2 for the space in "Na me", 7 for the zero byte in "Name:
    // a\0b". In "Name: v\rX" it is 7, the CR, and not the X that shows the CR to be wrong.
    long         end_at;      /* header_end for INVALID_HEADER, -1: skip */
};

// Spaces around a value are trimmed and those inside it stay, so "   a b  \t c  " becomes "a b  \t
// c". A name without a colon is accepted with an empty value. Bytes of 0x80 and more, and control
// bytes such as 0x01, may stand in a value, but a zero byte may not.
const header_case  header_cases[] = {
    { "Host: example.com\r\n", 0, false, VLN_OK, "Host", "example.com",
      "host", false, -1 },
    { "Host:example.com\n", 0, false, VLN_OK, "Host", "example.com", "host",
      false, -1 },
    { "X-A:   a b  \t c  \r\n", 0, false, VLN_OK, "X-A", "a b  \t c",
      "x-a", false, -1 },
    { "X-Empty:   \r\n", 0, false, VLN_OK, "X-Empty", "", "x-empty", false,
      -1 },
    { "X-Bare\r\n", 0, false, VLN_OK, "X-Bare", "", "x-bare", false, -1 },
    { "X-Bare\n", 0, false, VLN_OK, "X-Bare", "", "x-bare", false, -1 },
    { "X-CR: v\r\r\n", 0, false, VLN_OK, "X-CR", "v", "x-cr", false, -1 },
    { "My_Header: v\r\n", 0, false, VLN_OK, "My_Header", "v", "", true, -1 },
    { "My_Header: v\r\n", 0, true, VLN_OK, "My_Header", "v", "my_header",
      false, -1 },
    { "_x: v\r\n", 0, false, VLN_OK, "_x", "v", "", true, -1 },
    { "_x: v\r\n", 0, true, VLN_OK, "_x", "v", "_x", false, -1 },
    { "N\xc3\xa4me: v\r\n", 0, false, VLN_OK, "N\xc3\xa4me", "v", "", true,
      -1 },
    { "X@Y: v\r\n", 0, false, VLN_OK, "X@Y", "v", "", true, -1 },
    { "X: \xff\x80 \x01\r\n", 0, false, VLN_OK, "X", "\xff\x80 \x01", "x",
      false, -1 },

    { "\r\n", 0, false, VLN_HTTP_PARSE_HEADER_DONE, "", "", "", false, -1 },
    { "\n", 0, false, VLN_HTTP_PARSE_HEADER_DONE, "", "", "", false, -1 },

    { " folded\r\n", 0, false, VLN_HTTP_PARSE_INVALID_HEADER, "", "", "",
      false, 0 },
    { "\tfolded\r\n", 0, false, VLN_HTTP_PARSE_INVALID_HEADER, "", "", "",
      false, 0 },
    { ": v\r\n", 0, false, VLN_HTTP_PARSE_INVALID_HEADER, "", "", "", false,
      0 },
    { "Na me: v\r\n", 0, false, VLN_HTTP_PARSE_INVALID_HEADER, "", "", "",
      false, 2 },
    { "Name\x01: v\r\n", 0, false, VLN_HTTP_PARSE_INVALID_HEADER, "", "", "",
      false, 4 },
    { "Name\x7f: v\r\n", 0, false, VLN_HTTP_PARSE_INVALID_HEADER, "", "", "",
      false, 4 },
    { "Name: a\0b\r\n", 11, false, VLN_HTTP_PARSE_INVALID_HEADER, "", "", "",
      false, 7 },
    { "Name: \0\r\n", 9, false, VLN_HTTP_PARSE_INVALID_HEADER, "", "", "",
      false, 6 },
    { "Name: a \0\r\n", 11, false, VLN_HTTP_PARSE_INVALID_HEADER, "", "", "",
      false, 8 },
    { "Name: v\rX", 0, false, VLN_HTTP_PARSE_INVALID_HEADER, "", "", "",
      false, 7 },
    { "\rX", 0, false, VLN_HTTP_PARSE_INVALID_HEADER, "", "", "", false, 0 },
    { "\x01x: v\r\n", 0, false, VLN_HTTP_PARSE_INVALID_HEADER, "", "", "",
      false, 0 },
};

}  // namespace


TEST(HttpParseHeaderLine, TableWholeAndInPieces)
{
    HttpParse  t;

    for (const header_case &c : header_cases) {
        // Built with an explicit length, so that the zero bytes in some rows reach the parser.
        std::string line(c.line, c.len ? c.len : strlen(c.line));

        for (size_t piece : vln_test::http_pieces()) {
            SCOPED_TRACE(testing::Message() << "line \"" << line
                         << "\" piece " << piece << " underscores "
                         << c.underscores);
            t.reset();
            t.input(line);

            vln_int_t rc = t.feed(c.underscores ? parse_underscores
                                                : parse_plain, piece);
            vln_http_request_t *r = t.r();

            ASSERT_EQ(rc, c.rc);
            // The state is back at 0 after every outcome in the table, errors included, so the
            // next line starts from the beginning.
            EXPECT_EQ(r->state, 0u);

            /* every line, whatever it holds, starts at its first byte */
            EXPECT_EQ(t.at(r->header_name_start), 0);

            if (rc == VLN_HTTP_PARSE_INVALID_HEADER) {
                // After an error only the place of the bad byte is checked; the name, value and
                // hash mean nothing then.
                EXPECT_EQ(t.at(r->header_end), c.end_at);
                continue;
            }

            EXPECT_EQ(t.buf()->pos, t.buf()->end);

            if (rc == VLN_HTTP_PARSE_HEADER_DONE) {
                // The empty line that ends the headers has its start and its end both at the first
                // byte.
                EXPECT_EQ(t.at(r->header_end), 0);
                continue;
            }

            EXPECT_EQ(HttpParse::span(r->header_name_start,
                                      r->header_name_end), c.name);
            EXPECT_EQ(HttpParse::span(r->header_start, r->header_end),
                      c.value);
            EXPECT_EQ((bool) r->invalid_header, c.invalid);

            // The hash and the lower-cased copy are compared for valid names alone; rows with a
            // bad name have no expected lower-case form.
            if (!c.invalid) {
                std::string lower(c.lower);
                EXPECT_EQ(r->header_hash, name_hash(lower));
                // These names are all shorter than the copy's 32 bytes, so the index equals the
                // name's length. LongNameHashesEveryByte covers the case where it does not.
                EXPECT_EQ(r->lowcase_index, lower.size());
                EXPECT_EQ(std::string((char *) r->lowcase_header,
                                      r->lowcase_index), lower);
            }
        }
    }
}


TEST(HttpParseHeaderLine, LongNameHashesEveryByte)
{
    HttpParse    t;
    std::string  name = "X-A-Rather-Long-Header-Name-Of-40-Bytes-";
    std::string  lower;

    // Guards the test's premise: the name has to be longer than the 32-byte copy for the index to
    // wrap.
    ASSERT_EQ(name.size(), 40u);
    for (char ch : name) {
        lower += (char) vln_tolower((u_char) ch);
    }

    t.input(name + ": v\r\n");
    // Pieces of 3 bytes cut the name many times, so the hash and the index have to carry over from
    // call to call.
    ASSERT_EQ(t.feed(parse_plain, 3), VLN_OK);

    /* the hash covers all 40 bytes; the 32-byte copy wrapped, so the
     * index does not match the name's length and the reader lowers the
     * name again */
    EXPECT_EQ(t.r()->header_hash, name_hash(lower));
    // With a 32-byte copy this is 40 % 32 = 8.
    EXPECT_EQ(t.r()->lowcase_index, 40u % VLN_HTTP_LC_HEADER_LEN);
    EXPECT_NE(t.r()->lowcase_index, name.size());
}


TEST(HttpParseHeaderLine, EachLineStartsAfresh)
{
    HttpParse  t;
    vln_buf_t *b;
    vln_http_request_t *r;

    /*
     * After a good line, an invalid first byte, an invalid name and the
     * empty last line each start at their own first byte: a stale start
     * would quote, count or copy the previous line.
     */
    struct { const char *in; vln_int_t second; long start; } cases[] = {
        { "Accept: */*\r\n\x01x\r\n", VLN_HTTP_PARSE_INVALID_HEADER, 13 },
        { "Accept: */*\r\n folded\r\n", VLN_HTTP_PARSE_INVALID_HEADER, 13 },
        { "Accept: */*\r\n_x: 1\r\n", VLN_OK, 13 },
        { "Accept: */*\r\n\xc3x: 1\r\n", VLN_OK, 13 },
        { "Accept: */*\r\n\r\n", VLN_HTTP_PARSE_HEADER_DONE, 13 },
        { "Accept: */*\n\n", VLN_HTTP_PARSE_HEADER_DONE, 12 },
    };

    for (auto &c : cases) {
        SCOPED_TRACE(c.in);
        t.reset();
        t.input(c.in);
        b = t.buf();
        // The parser is called directly here and not through feed, so the whole input has to be
        // made visible by hand.
        b->last = b->end;
        r = t.r();

        ASSERT_EQ(vln_http_parse_header_line(r, b, 0), VLN_OK);
        EXPECT_FALSE(r->invalid_header);

        // The second call goes on from where the first left b->pos; there is no reset in between,
        // as a leftover from the first line is exactly what this looks for.
        ASSERT_EQ(vln_http_parse_header_line(r, b, 0), c.second);
        EXPECT_EQ(t.at(r->header_name_start), c.start);

        /* the length the reader adds for the line */
        if (c.second != VLN_HTTP_PARSE_INVALID_HEADER) {
            // The length includes the line end: for "_x: 1\r\n" the position is 20 and the start
            // 13, which gives 7.
            EXPECT_EQ(b->pos - r->header_name_start,
                      (long) (strlen(c.in) - c.start));
        }
    }
}


TEST(HttpParseHeaderLine, InvalidFlagIsClearedOnTheNextLine)
{
    HttpParse  t;
    vln_buf_t *b;

    t.input("X@Y: 1\r\nGood: 2\r\n");
    b = t.buf();
    b->last = b->end;

    // A bad name does not fail the call, so the flag is the one sign of it, and a flag left set
    // would condemn the good line that follows.
    ASSERT_EQ(vln_http_parse_header_line(t.r(), b, 0), VLN_OK);
    EXPECT_TRUE(t.r()->invalid_header);
    ASSERT_EQ(vln_http_parse_header_line(t.r(), b, 0), VLN_OK);
    EXPECT_FALSE(t.r()->invalid_header);
    EXPECT_EQ(HttpParse::span(t.r()->header_start, t.r()->header_end), "2");
}


TEST(HttpParseHeaderLine, StatusLineAmongUpstreamHeaders)
{
    HttpParse  t;
    vln_buf_t *b;
    // Only the address is used. This is no real upstream object, so the test holds only as long as
    // the parser checks the pointer without reading through it.
    int        upstream;      /* any non-null pointer marks a response */

    for (size_t piece : vln_test::http_pieces()) {
        SCOPED_TRACE(piece);

        t.reset();
        // Set after the reset in each round, and before the first byte is parsed.
        t.r()->upstream = (vln_http_upstream_t *) &upstream;
        t.input("HTTP/1.1 100 Continue\r\nServer: x\r\n");
        // A single VLN_OK comes back, and it is for "Server": the status line is passed over
        // inside the same parse and is not reported as a header of its own.
        ASSERT_EQ(t.feed(parse_plain, piece), VLN_OK);
        EXPECT_EQ(HttpParse::span(t.r()->header_name_start,
                                  t.r()->header_name_end), "Server");
        EXPECT_EQ(HttpParse::span(t.r()->header_start, t.r()->header_end),
                  "x");
    }

    /* in a request the same bytes are an invalid line */
    t.reset();
    t.input("HTTP/1.1 100 Continue\r\n");
    b = t.buf();
    b->last = b->end;
    // The pointer is not set after this reset, so the "/" after "HTTP" is an invalid byte in a
    // name, like any other.
    EXPECT_EQ(vln_http_parse_header_line(t.r(), b, 0),
              VLN_HTTP_PARSE_INVALID_HEADER);

    /* only the exact name "HTTP" is skipped */
    t.reset();
    t.r()->upstream = (vln_http_upstream_t *) &upstream;
    t.input("XHTTP/1 x\r\n");
    b = t.buf();
    b->last = b->end;
    // The name ends in "HTTP" but has a byte before it, so even with the pointer set the "/" makes
    // the line invalid.
    EXPECT_EQ(vln_http_parse_header_line(t.r(), b, 0),
              VLN_HTTP_PARSE_INVALID_HEADER);
}
