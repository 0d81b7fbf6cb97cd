/*
 * The request-body filters without a socket: chunked bodies fed in every
 * split and byte by byte give the same bytes, small chunks are packed
 * into few records but never across input buffers, and the chunked limit
 * at its edges.
 */
#include "http_output_util.h"

#include <vector>

using httptest::HttpOut;


namespace {

// Runs vln_http_request_body_filter on a request prepared by hand. A test calls chunked() for a
// fresh request, pushes coded bytes through feed() and reads the outcome with saved(), which walks
// request_body->bufs. The three share r_, so another run needs a new chunked() first; otherwise it
// would go on in a body that has already ended.
class Body : public HttpOut {
protected:
    /* A request with a chunked body on the location of conf. */
    bool chunked(const std::string &conf)
    {
        if (!request(conf)) {
            return false;
        }

        // The length of a chunked body is unknown at the start, hence -1. The filter has put the
        // decoded total there by the end of the body, 11 for "hello world".
        r_->headers_in.chunked = 1;
        r_->headers_in.content_length_n = -1;
        r_->request_body = (vln_http_request_body_t *)
            vln_pcalloc(pool_, sizeof(vln_http_request_body_t));
        // -1 marks a body the filter has not started on. The zeroed allocation would leave 0,
        // which is the value of a finished body.
        r_->request_body->rest = -1;
        return true;
    }

    /* Passes each piece in a buffer of its own memory, one call each,
     * or all in one chain of one call.  The last filter result. */
    vln_int_t feed(const std::vector<std::string> &pieces, bool one_call)
    {
        // ll points to the place for the next link, at first to in itself, so pieces are joined in
        // order with no special case for the first one.
        vln_chain_t  *in = nullptr, **ll = &in;
        vln_int_t     rc = VLN_OK;

        for (auto &p : pieces) {
            vln_chain_t *cl = vln_alloc_chain_link(pool_);
            // The extra byte keeps the size above zero for an empty piece, as the splits at either
            // end produce. Such a buffer has pos equal to last and must pass as no input.
            cl->buf = vln_create_temp_buf(pool_, p.size() + 1);
            cl->buf->last = vln_cpymem(cl->buf->pos, p.data(), p.size());
            cl->next = nullptr;

            if (one_call) {
                *ll = cl;
                ll = &cl->next;
                continue;
            }

            // cl is a chain of one link here. The first result other than VLN_OK ends the feeding,
            // so a call that stops in the middle of a body has to return VLN_OK too.
            rc = vln_http_request_body_filter(r_, cl);
            if (rc != VLN_OK) {
                return rc;
            }
        }

        if (one_call) {
            rc = vln_http_request_body_filter(r_, in);
        }

        return rc;
    }

    // Joins the saved bytes in chain order. Buffers without data are skipped and not counted, so
    // records is the number of buffers that carry bytes. A null pointer leaves the count out.
    std::string saved(size_t *records = nullptr)
    {
        std::string  out;
        size_t       n = 0;

        for (vln_chain_t *cl = r_->request_body->bufs; cl; cl = cl->next) {
            if (cl->buf->last != cl->buf->pos) {
                out.append((char *) cl->buf->pos, cl->buf->last - cl->buf->pos);
                n++;
            }
        }

        if (records) {
            *records = n;
        }

        return out;
    }
};

// The samples hold an upper-case hex size (A is 10), a chunk extension (2;x=y), a trailer line (T:
// v) and a body with no data. None contains a NUL, on which strlen and the byte loop below depend.
const struct {
    const char  *coded;
    const char  *data;
} samples[] = {
    { "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", "hello world" },
    { "1\r\na\r\n1\r\nb\r\n1\r\nc\r\n2;x=y\r\nde\r\n0\r\nT: v\r\n\r\n",
      "abcde" },
    { "0\r\n\r\n", "" },
    { "A\r\n0123456789\r\n0\r\n\r\n", "0123456789" },
};

} // namespace


TEST_F(Body, ChunkedInEverySplitGivesTheSameBytes)
{
    for (auto &s : samples) {
        std::string coded = s.coded;

        // The bound includes coded.size(), so the first buffer is empty at 0 and the second at the
        // far end. The first sample has 26 bytes, which makes 27 splits and, run both ways, 54
        // requests.
        for (size_t at = 0; at <= coded.size(); at++) {
            for (bool one_call : { false, true }) {
                SCOPED_TRACE(testing::Message() << coded << " at " << at
                             << (one_call ? " one call" : " two calls"));
                ASSERT_TRUE(chunked(""));

                EXPECT_EQ(feed({ coded.substr(0, at), coded.substr(at) },
                               one_call), VLN_OK);
                EXPECT_EQ(saved(), s.data);
                // VLN_OK alone does not show that the end was seen, as an unfinished body returns
                // it too. last_saved and a rest of 0 do.
                EXPECT_TRUE(r_->request_body->last_saved);
                EXPECT_EQ(r_->request_body->rest, 0);
                EXPECT_EQ(r_->headers_in.content_length_n,
                          (vln_off_t) strlen(s.data));
            }
        }
    }
}


TEST_F(Body, ChunkedByteByByte)
{
    for (auto &s : samples) {
        SCOPED_TRACE(s.coded);
        std::vector<std::string>  bytes;

        // A one-character string per byte puts the CR and the LF of a line, and the digits of a
        // size, into different buffers, so the parser must keep its state between them.
        for (const char *p = s.coded; *p; p++) {
            bytes.emplace_back(1, *p);
        }

        for (bool one_call : { false, true }) {
            ASSERT_TRUE(chunked(""));
            EXPECT_EQ(feed(bytes, one_call), VLN_OK);
            EXPECT_EQ(saved(), s.data);
            EXPECT_TRUE(r_->request_body->last_saved);
        }
    }
}


TEST_F(Body, SmallChunksArePackedWithinTheirBuffer)
{
    std::string  coded, data;

    // A round adds six coded bytes for one byte of data, so 200 rounds give 1200 coded bytes and
    // 200 letters. Neighbouring letters differ, which makes bytes moved to a wrong place visible.
    for (int i = 0; i < 200; i++) {
        coded += "1\r\n" + std::string(1, 'a' + i % 26) + "\r\n";
        data += std::string(1, 'a' + i % 26);
    }

    size_t records;

    /* one buffer: one record however many chunks */
    ASSERT_TRUE(chunked(""));
    EXPECT_EQ(feed({ coded + "0\r\n\r\n" }, false), VLN_OK);
    EXPECT_EQ(saved(&records), data);
    EXPECT_EQ(records, 1u);

    /* the same split over two buffers of one call: a record each, and
     * nothing of the second moved into the first's memory */
    size_t half = coded.size() / 2;
    // half is 600, a multiple of six, so the cut falls between two chunks and leaves 100 letters
    // on either side.
    ASSERT_TRUE(chunked(""));
    EXPECT_EQ(feed({ coded.substr(0, half), coded.substr(half) + "0\r\n\r\n" },
                   true), VLN_OK);
    EXPECT_EQ(saved(&records), data);
    EXPECT_EQ(records, 2u);

    /* a chunk over 128 bytes keeps a record of its own */
    ASSERT_TRUE(chunked(""));
    // Hex 81 is 129, the first size over 128. Three data chunks end in two records, so one of the
    // single letters still shares a record with the 129 bytes.
    EXPECT_EQ(feed({ "1\r\nx\r\n81\r\n" + std::string(129, 'y') + "\r\n"
                     "1\r\nz\r\n0\r\n\r\n" }, false), VLN_OK);
    EXPECT_EQ(saved(&records), "x" + std::string(129, 'y') + "z");
    EXPECT_EQ(records, 2u);
}


// The limit of 10 applies to decoded bytes: one chunk of a (10) passes, as do chunks of 4 and 6,
// while b (11) is refused. In the logged sum the left number is what earlier chunks brought and
// the right one is the size just read.
TEST_F(Body, ChunkedLimitAtItsEdges)
{
    // 7ffffffffffffff6 is 9223372036854775798. Ten more would exceed the signed 64-bit maximum,
    // 9223372036854775807, so the limit has to be tested without forming that sum. A size larger
    // by one is refused as invalid, with the other status.
    struct {
        const char  *coded;
        vln_int_t    rc;
        const char  *message;
    } cases[] = {
        { "a\r\n0123456789\r\n0\r\n\r\n", VLN_OK, nullptr },
        { "4\r\n0123\r\n6\r\n456789\r\n0\r\n\r\n", VLN_OK, nullptr },
        { "b\r\n0", VLN_HTTP_REQUEST_ENTITY_TOO_LARGE,
          "client intended to send too large chunked body: 0+11 bytes" },
        { "a\r\n0123456789\r\n1\r\nx", VLN_HTTP_REQUEST_ENTITY_TOO_LARGE,
          "client intended to send too large chunked body: 10+1 bytes" },
        /* the largest size taken, behind ten bytes: no sum wraps */
        { "a\r\n0123456789\r\n7ffffffffffffff6\r\nx",
          VLN_HTTP_REQUEST_ENTITY_TOO_LARGE,
          "client intended to send too large chunked body: "
          "10+9223372036854775798 bytes" },
        { "7ffffffffffffff7\r\nx", VLN_HTTP_BAD_REQUEST,
          "client sent invalid chunked body" },
        { "5\nhello\n0\n\n", VLN_HTTP_BAD_REQUEST,
          "client sent invalid chunked body" },
    };

    for (auto &t : cases) {
        SCOPED_TRACE(t.coded);
        ASSERT_TRUE(chunked("client_max_body_size 10;"));

        // The case with b brings one of its eleven bytes, so the refusal comes from the announced
        // size and does not wait for the data.
        EXPECT_EQ(feed({ t.coded }, false), t.rc);

        if (t.message) {
            EXPECT_NE(log_.text().find(t.message), std::string::npos)
                << log_.text();
        }

        // Lingering close is expected for the bodies that are too large, whose sender may still be
        // writing, but not for malformed ones.
        EXPECT_EQ(r_->lingering_close,
                  t.rc == VLN_HTTP_REQUEST_ENTITY_TOO_LARGE);
    }
}


TEST_F(Body, LengthFilterTakesNoMoreThanTheBody)
{
    ASSERT_TRUE(request(""));
    r_->headers_in.content_length_n = 5;
    r_->request_body = (vln_http_request_body_t *)
        vln_pcalloc(pool_, sizeof(vln_http_request_body_t));
    r_->request_body->rest = -1;

    vln_chain_t *cl = vln_alloc_chain_link(pool_);
    vln_str_t in = str("helloGET");
    // The buffer points straight into in, with no copy, so the test can show the filter a part of
    // the text and widen it later.
    cl->buf = vln_calloc_buf(pool_);
    cl->buf->pos = in.data;
    cl->buf->last = in.data + 3;
    cl->next = nullptr;

    // Three of the five bytes are visible in the first call, which leaves a rest of 2.
    EXPECT_EQ(vln_http_request_body_filter(r_, cl), VLN_OK);
    EXPECT_EQ(r_->request_body->rest, 2);
    EXPECT_FALSE(r_->request_body->last_saved);

    // The same link is passed again. The first call moved pos behind "hel", so raising last offers
    // "loGET", of which two bytes still belong to the body.
    cl->buf->last = in.data + in.len;
    EXPECT_EQ(vln_http_request_body_filter(r_, cl), VLN_OK);
    EXPECT_EQ(r_->request_body->rest, 0);
    EXPECT_TRUE(r_->request_body->last_saved);
    EXPECT_EQ(saved(), "hello");
    /* what follows the body stays for the next request */
    EXPECT_EQ(std::string((char *) cl->buf->pos,
                          cl->buf->last - cl->buf->pos), "GET");
}


TEST_F(Body, PipelinedBytesAfterTheBodyGoBackToTheHeaderBuffer)
{
    // The sizes lie on both sides of two limits: 64 bytes just fill the room in header_in and 65
    // need a large buffer; 1024 just fill a 1k buffer and 1025 are too many.
    struct {
        size_t       room;       /* free bytes left in header_in */
        size_t       n;          /* bytes behind the body */
        vln_int_t    rc;
        bool         moved;      /* into a large header buffer */
    } cases[] = {
        { 64, 64, VLN_OK, false },
        { 64, 65, VLN_OK, true },
        { 0, 1024, VLN_OK, true },
        { 0, 1025, VLN_ERROR, true },
    };

    for (auto &t : cases) {
        SCOPED_TRACE(testing::Message() << t.room << " " << t.n);
        ASSERT_TRUE(request("large_client_header_buffers 2 1k;"));

        vln_http_connection_t hc = {};
        // hc is zeroed in each round, so nbusy counts the large buffers taken in that round.
        r_->http_connection = &hc;
        r_->request_length = 5000;

        vln_buf_t *hin = vln_create_temp_buf(pool_, 16 + t.room);
        // Sixteen bytes stand for a header already read: pos equals last, so nothing is pending,
        // and room bytes are free behind them.
        hin->pos = hin->last = hin->start + 16;
        r_->header_in = hin;

        std::string next(t.n, 'G');
        vln_buf_t *b = vln_create_temp_buf(pool_, t.n + 8);
        // vln_cpymem returns the end of the copy, so pos lands behind the eight body bytes and the
        // buffer spans just the n bytes that follow.
        b->pos = vln_cpymem(b->pos, "body....", 8);
        b->last = vln_cpymem(b->pos, next.data(), next.size());

        EXPECT_EQ(vln_http_request_body_save_pipelined(r_, b), t.rc);
        // These hold for the failing case as well: with 1025 bytes header_in has been switched and
        // one large buffer is busy, although the call returns VLN_ERROR.
        EXPECT_EQ(r_->header_in != hin, t.moved);
        EXPECT_EQ(hc.nbusy, t.moved ? 1 : 0);

        if (t.rc == VLN_OK) {
            EXPECT_EQ(std::string((char *) r_->header_in->pos,
                                  r_->header_in->last - r_->header_in->pos),
                      next);
            // The bytes given back are taken off this request's length, 5000 - 64 = 4936 in the
            // first case, and b is left empty so that they are not read twice.
            EXPECT_EQ(r_->request_length, (vln_off_t) (5000 - t.n));
            EXPECT_EQ(b->pos, b->last);
        } else {
            EXPECT_NE(messages().find("[alert] too large pipelined header "
                                      "after reading body"),
                      std::string::npos) << messages();
        }
    }
}
