/*
 * The chunked-coding parser, run the way a body reader runs it, and the
 * response status line.
 */
#include "http_parse_test_util.h"

using vln_test::HttpParse;

namespace {

// What one run leaves behind: the last return code, the collected data bytes, the parser's context
// as it stood at the end, and the buffer position as an offset into the body.
struct chunked_run {
    vln_int_t           rc;
    std::string         data;
    vln_http_chunked_t  ctx;
    long                pos;
};

/*
 * Parses body made visible piece bytes at a time, taking the data bytes
 * each VLN_OK announces, until the body ends, fails, or the input runs
 * out (VLN_AGAIN).
 */
chunked_run
run_chunked(HttpParse &t, const std::string &body, size_t piece,
    bool keep_trailers)
{
    // The parser starts from a zeroed context, and that same context is handed to every call of
    // the run, so it carries the state from one piece to the next.
    chunked_run  run = {};
    vln_buf_t   *b;

    t.reset();
    t.input(body);
    b = t.buf();

    for ( ;; ) {
        // More input is shown only when the parser asked for it or has used up what was visible. A
        // piece of 0 shows all the rest at once, and a last short piece is cut to what is left:
        // "5\r\nhel" in pieces of 4 is shown as 4 bytes and then 2.
        if (run.rc == VLN_AGAIN || b->last == b->pos) {
            size_t left = b->end - b->last;
            b->last += (piece == 0 || piece > left) ? left : piece;
        }

        run.rc = vln_http_parse_chunked(t.r(), b, &run.ctx, keep_trailers);

        if (run.rc == VLN_OK) {
            // The size in the context is what remains of the current chunk and can exceed the
            // visible bytes, so the smaller of the two is taken. With 5 announced and 2 visible, 2
            // are taken and 3 remain.
            size_t n = vln_min((size_t) run.ctx.size,
                               (size_t) (b->last - b->pos));
            run.data.append((char *) b->pos, n);
            b->pos += n;
            // The reader, not the parser, counts off the data. Without this the next call would
            // still expect the whole chunk, and the length hint would be too large.
            run.ctx.size -= n;
            continue;
        }

        // VLN_AGAIN ends the run only once the whole body has been shown; before that it just
        // means that the next piece is due.
        if (run.rc == VLN_AGAIN && b->last < b->end) {
            continue;
        }

        run.pos = t.at(b->pos);
        return run;
    }
}

// The position is compared for VLN_DONE alone, so the 0 in the error rows is a filler. The data is
// compared for every outcome, including what was taken before an error.
struct chunked_case {
    const char  *body;
    bool         keep_trailers;
    vln_int_t    rc;
    const char  *data;
    long         pos;          /* b->pos after VLN_DONE, -1: the end */
};

// With trailers kept the parser stops right after "0\r\n", at 3. Without them it stops after the
// final empty line: "2\r\n", "ab\r\n", "0\r\n" and "\r\n" make 3 + 4 + 3 + 2 = 12, and "GET /"
// stays unread. Among the large sizes, 10000000000000005 is 2^64 + 5, which would look like 5 if
// the sum were allowed to wrap in 64 bits.
const chunked_case  chunked_cases[] = {
    { "5\r\nhello\r\n0\r\n\r\n", false, VLN_DONE, "hello", -1 },
    { "5;ext=1\r\nhello\r\n6 \r\n world\r\n0\r\n\r\n", false, VLN_DONE,
      "hello world", -1 },
    { "5\t\r\nhello\r\n0\r\n\r\n", false, VLN_DONE, "hello", -1 },
    { "A\r\n0123456789\r\na\r\nabcdefghij\r\n0\r\n\r\n", false, VLN_DONE,
      "0123456789abcdefghij", -1 },
    { "0005\r\nhello\r\n0\r\n\r\n", false, VLN_DONE, "hello", -1 },
    { "0\r\n\r\n", false, VLN_DONE, "", -1 },
    { "0;last\r\n\r\n", false, VLN_DONE, "", -1 },
    { "000\r\n\r\n", false, VLN_DONE, "", -1 },
    { "0\r\nT: x\r\nT2: y\r\n\r\n", false, VLN_DONE, "", -1 },
    { "0\r\nT: x\r\n\r\n", true, VLN_DONE, "", 3 },
    { "2\r\nab\r\n0\r\n\r\nGET /", false, VLN_DONE, "ab", 12 },

    { "5\nhello\r\n0\r\n\r\n", false, VLN_ERROR, "", 0 },
    { "5;a\nhello\r\n0\r\n\r\n", false, VLN_ERROR, "", 0 },
    { "5\r\nhello\n0\r\n\r\n", false, VLN_ERROR, "hello", 0 },
    { "5\r\nhelloX\r\n", false, VLN_ERROR, "hello", 0 },
    { "5\r\nhello\rX", false, VLN_ERROR, "hello", 0 },
    { "5\rX", false, VLN_ERROR, "", 0 },
    { "0\n\r\n", false, VLN_ERROR, "", 0 },
    { "0;x\n\r\n", false, VLN_ERROR, "", 0 },
    { "0\r\n\n", false, VLN_ERROR, "", 0 },
    { "0\r\n\rX", false, VLN_ERROR, "", 0 },
    { "0\r\nT: x\n\r\n", false, VLN_ERROR, "", 0 },
    { "0\r\nT: x\rX", false, VLN_ERROR, "", 0 },
    { "g\r\n", false, VLN_ERROR, "", 0 },
    { "\r\n", false, VLN_ERROR, "", 0 },
    { " 5\r\n", false, VLN_ERROR, "", 0 },
    { "-5\r\n", false, VLN_ERROR, "", 0 },
    { "5x\r\n", false, VLN_ERROR, "", 0 },

    /* sizes at the limit: 2^63 - 10 is the largest taken, so the hint
     * (the size and up to 9 bytes of coding) stays an offset */
    { "7ffffffffffffff6\r\n", false, VLN_AGAIN, "", -1 },
    { "7ffffffffffffff7\r\n", false, VLN_ERROR, "", 0 },
    { "7ffffffffffffffa\r\n", false, VLN_ERROR, "", 0 },
    { "7ffffffffffffffb\r\n", false, VLN_ERROR, "", 0 },
    { "7fffffffffffffff\r\n", false, VLN_ERROR, "", 0 },
    { "8000000000000000\r\n", false, VLN_ERROR, "", 0 },
    { "10000000000000005\r\n", false, VLN_ERROR, "", 0 },
    { "ffffffffffffffffffff\r\n", false, VLN_ERROR, "", 0 },
    { "00000000000000000000000001\r\nx\r\n0\r\n\r\n", false, VLN_DONE, "x",
      -1 },

    { "5\r\nhel", false, VLN_AGAIN, "hel", -1 },
};

}  // namespace


TEST(HttpParseChunked, TableWholeAndInPieces)
{
    HttpParse  t;

    for (const chunked_case &c : chunked_cases) {
        // Each body is run again for every piece size, so a result that depends on where the input
        // is cut fails here.
        for (size_t piece : vln_test::http_pieces()) {
            SCOPED_TRACE(testing::Message() << "body \"" << c.body
                         << "\" piece " << piece);

            chunked_run run = run_chunked(t, c.body, piece, c.keep_trailers);

            // A wrong return code stops the test, as the checks below make sense only for the
            // expected outcome.
            ASSERT_EQ(run.rc, c.rc);
            EXPECT_EQ(run.data, c.data);

            if (c.rc == VLN_DONE) {
                EXPECT_EQ(run.pos, c.pos < 0 ? (long) strlen(c.body) : c.pos);
                // A finished body leaves the state at 0, the value it had when the run began.
                EXPECT_EQ(run.ctx.state, 0u);
            }
        }
    }
}


TEST(HttpParseChunked, LengthHints)
{
    HttpParse  t;

    /* the least number of bytes the rest of the body can take */
    struct { const char *body; vln_off_t length; } cases[] = {
        { "", 5 },
        { "5", 14 },
        { "0", 4 },
        { "5;", 14 },
        { "5;x", 14 },
        { "5\r", 13 },
        { "5\r\n", 12 },
        { "5\r\nhel", 9 },
        { "5\r\nhello", 7 },
        { "5\r\nhello\r", 6 },
        { "5\r\nhello\r\n", 5 },
        { "0;", 4 },
        { "0\r", 3 },
        { "0\r\n", 2 },
        { "0\r\nT", 4 },
        { "0\r\nT\r", 3 },
        { "0\r\n\r", 1 },

        /* at the size limit the hint reaches the largest offset */
        { "7ffffffffffffff6", VLN_MAX_OFF_T_VALUE },
        { "7ffffffffffffff6;", VLN_MAX_OFF_T_VALUE },
        { "7ffffffffffffff6\r", VLN_MAX_OFF_T_VALUE - 1 },
        { "7ffffffffffffff6\r\n", VLN_MAX_OFF_T_VALUE - 2 },
        { "7ffffffffffffff0\r\n", 0x7ffffffffffffff7 },
    };

    // For "5" the hint is 2 for the line end, 5 of data, 2 after the data and 5 for "0\r\n\r\n",
    // 14 in all. Extension bytes add nothing, so "5;x" gives 14 too. At the limit, 2^63 - 10 plus
    // those 9 bytes of coding is 2^63 - 1.
    for (auto &c : cases) {
        SCOPED_TRACE(c.body);

        // The bodies are all unfinished and shown at once, so each run ends with VLN_AGAIN. For
        // the empty body the parser is called with no bytes and must still set the hint.
        chunked_run run = run_chunked(t, c.body, 0, false);

        ASSERT_EQ(run.rc, VLN_AGAIN);
        EXPECT_EQ(run.ctx.length, c.length);
    }
}


TEST(HttpParseChunked, HintIsAchievable)
{
    HttpParse  t;

    /* after "5\r\nhel" the shortest rest is "lo\r\n0\r\n\r\n": 9 bytes */
    chunked_run run = run_chunked(t, "5\r\nhel", 0, false);
    ASSERT_EQ(run.rc, VLN_AGAIN);
    std::string rest = "lo\r\n0\r\n\r\n";
    // The hint counts the 2 data bytes still missing, not the chunk's 5, which relies on
    // run_chunked lowering the size as it takes data.
    EXPECT_EQ(run.ctx.length, (vln_off_t) rest.size());

    // This is a new run over the joined body, not a continuation of the first one; it shows that
    // the 9 bytes do complete the body.
    run = run_chunked(t, "5\r\nhel" + rest, 0, false);
    EXPECT_EQ(run.rc, VLN_DONE);
    EXPECT_EQ(run.data, "hello");
}


namespace {

// The version is the major number times 1000 plus the minor one: 1.1 is 1001 and 100.99 is 100099.
// The code, version and text matter for VLN_OK rows alone.
struct status_case {
    const char  *line;
    vln_int_t    rc;
    vln_uint_t   code;
    vln_uint_t   version;
    const char  *text;        /* start .. end */
};

// The code is exactly three digits, followed by a space, a dot or the line end: "403.1" gives 403
// while the text keeps "403.1", and "200OK" fails. Each part of the version may have up to three
// digits, so 100.99 passes and 1000.1 does not.
const status_case  status_cases[] = {
    { "HTTP/1.1 200 OK\r\n", VLN_OK, 200, 1001, "200 OK" },
    { "HTTP/1.0 404\n", VLN_OK, 404, 1000, "404" },
    { "HTTP/1.0 404\r\n", VLN_OK, 404, 1000, "404" },
    { "HTTP/1.1 403.1 Forbidden\r\n", VLN_OK, 403, 1001, "403.1 Forbidden" },
    { "HTTP/1.1   302 Found\r\n", VLN_OK, 302, 1001, "302 Found" },
    { "HTTP/1.1 200 \xff\x01\t\n", VLN_OK, 200, 1001, "200 \xff\x01\t" },
    { "HTTP/100.99 200 OK\r\n", VLN_OK, 200, 100099, "200 OK" },
    { "HTTP/2 200 OK\r\n", VLN_ERROR, 0, 0, "" },
    { "HTTP/1.1 20 OK\r\n", VLN_ERROR, 0, 0, "" },
    { "HTTP/1.1 2000\r\n", VLN_ERROR, 0, 0, "" },
    { "HTTP/1.1 200OK\r\n", VLN_ERROR, 0, 0, "" },
    { "HTTP/1.1 x\r\n", VLN_ERROR, 0, 0, "" },
    { "HTTP/1.1200\r\n", VLN_ERROR, 0, 0, "" },
    { "HTTP/0.9 200\r\n", VLN_ERROR, 0, 0, "" },
    { "HTTP/1000.1 200\r\n", VLN_ERROR, 0, 0, "" },
    { "HTTP/1.1000 200\r\n", VLN_ERROR, 0, 0, "" },
    { "HTTP/1. 200\r\n", VLN_ERROR, 0, 0, "" },
    { "HTTP/1.1 200 OK\rX", VLN_ERROR, 0, 0, "" },
    { "http/1.1 200 OK\r\n", VLN_ERROR, 0, 0, "" },
    { "ICY 200 OK\r\n", VLN_ERROR, 0, 0, "" },
    { "HTTP/1.1 200 O", VLN_AGAIN, 0, 0, "" },
};

// Kept outside the test because the function given to feed takes only the request and the buffer,
// which leaves no way to pass the record along.
vln_http_status_t  status_record;

// Uses the one shared record on every call, so the fields gathered from one piece are still there
// for the next.
vln_int_t
parse_status(vln_http_request_t *r, vln_buf_t *b)
{
    return vln_http_parse_status_line(r, b, &status_record);
}

}  // namespace


TEST(HttpParseStatusLine, TableWholeAndInPieces)
{
    HttpParse  t;

    for (const status_case &c : status_cases) {
        for (size_t piece : vln_test::http_pieces()) {
            SCOPED_TRACE(testing::Message() << "line \"" << c.line
                         << "\" piece " << piece);
            t.reset();
            t.input(c.line);
            // Cleared before each run, as resetting t does not touch this record and the values of
            // the previous line could otherwise pass the checks.
            vln_memzero(&status_record, sizeof(status_record));

            ASSERT_EQ(t.feed(parse_status, piece), c.rc);
            if (c.rc != VLN_OK) {
                continue;
            }

            EXPECT_EQ(status_record.code, c.code);
            // The count is that of the code's digits; it stays at 3 for "403.1", where the digit
            // after the dot is not counted.
            EXPECT_EQ(status_record.count, 3u);
            EXPECT_EQ(status_record.http_version, c.version);
            EXPECT_EQ(t.at(status_record.line_start), 0);
            // The text begins at the code, not at "HTTP", and ends before the CR or LF, so a line
            // without a reason gives just "404".
            EXPECT_EQ(HttpParse::span(status_record.start, status_record.end),
                      c.text);
            // An accepted line is consumed through its LF, and the state is back at 0.
            EXPECT_EQ(t.buf()->pos, t.buf()->end);
            EXPECT_EQ(t.r()->state, 0u);
        }
    }
}
