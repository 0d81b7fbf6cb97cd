/*
 * The chunked filter through the real chains: which responses it chunks
 * (and what that does to keepalive and the length), and the bytes each
 * body call turns into.  The copy filter's marks and its reading of a
 * file through the output buffers.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "http_output_util.h"
#include "file_test_util.h"

// Both modules are declared for their ctx_index, by which the tests find a filter's context in
// r_->ctx.
extern vln_module_t  vln_http_chunked_filter_module;
extern vln_module_t  vln_http_copy_filter_module;

namespace {

using httptest::HttpOut;


// Sends a response through vln_http_send_header and vln_http_output_filter and compares what the
// peer received. A header has to go out first, because body() looks for the blank line that ends
// it.
class ChunkedFilter : public HttpOut {
protected:
    /* The bytes after the header block. */
    std::string body()
    {
        // The first blank line is the end of the header; the four bytes skipped are its CR LF CR
        // LF. Without one the result is empty, the same as for a response with no body yet.
        size_t  n = peer_.received.find("\r\n\r\n");

        return n == std::string::npos ? std::string()
                                      : peer_.received.substr(n + 4);
    }
};


// A response is chunked when its length is unknown or trailers are expected, and then just for
// HTTP/1.1, a main request, chunking not switched off, and a status and method that allow a body.
// A successful CONNECT has none, but its 502 is an ordinary response and is chunked. Keepalive is
// lost where the length is unknown, a body is due and chunks cannot be used.
TEST_F(ChunkedFilter, HeaderDecisions)
{
    // Trailers on HTTP/1.0 change nothing: the length of 10 is kept and the connection stays
    // usable, because the client can still tell where the body ends.
    struct {
        const char  *conf;
        vln_uint_t   status;
        vln_uint_t   method;
        vln_uint_t   version;
        vln_off_t    length;
        bool         trailers;
        bool         subrequest;
        bool         chunked;      /* expected */
        bool         keepalive;    /* expected */
        vln_off_t    length_after; /* expected */
    } cases[] = {
        { "", 200, VLN_HTTP_GET, VLN_HTTP_VERSION_11, -1, false, false,
          true, true, -1 },
        /* HTTP/1.0 cannot take chunks: the end of the body is the close */
        { "", 200, VLN_HTTP_GET, VLN_HTTP_VERSION_10, -1, false, false,
          false, false, -1 },
        { "chunked_transfer_encoding off;", 200, VLN_HTTP_GET,
          VLN_HTTP_VERSION_11, -1, false, false, false, false, -1 },
        { "", 200, VLN_HTTP_GET, VLN_HTTP_VERSION_11, 10, false, false,
          false, true, 10 },
        /* trailers need chunks: the length goes */
        { "", 200, VLN_HTTP_GET, VLN_HTTP_VERSION_11, 10, true, false,
          true, true, -1 },
        { "", 200, VLN_HTTP_GET, VLN_HTTP_VERSION_10, 10, true, false,
          false, true, 10 },
        { "", 204, VLN_HTTP_GET, VLN_HTTP_VERSION_11, -1, false, false,
          false, true, -1 },
        { "", 304, VLN_HTTP_GET, VLN_HTTP_VERSION_11, -1, false, false,
          false, true, -1 },
        { "", 101, VLN_HTTP_GET, VLN_HTTP_VERSION_11, -1, false, false,
          false, true, -1 },
        { "", 200, VLN_HTTP_HEAD, VLN_HTTP_VERSION_11, -1, false, false,
          false, true, -1 },
        { "", 200, VLN_HTTP_CONNECT, VLN_HTTP_VERSION_11, -1, false, false,
          false, true, -1 },
        { "", 502, VLN_HTTP_CONNECT, VLN_HTTP_VERSION_11, -1, false, false,
          true, true, -1 },
        { "", 200, VLN_HTTP_GET, VLN_HTTP_VERSION_11, -1, false, true,
          false, true, -1 },
    };

    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.conf << " status " << c.status
                     << " method " << c.method << " version " << c.version
                     << " length " << c.length << " trailers " << c.trailers
                     << " subrequest " << c.subrequest);

        ASSERT_TRUE(request(c.conf));
        r_->headers_out.status = c.status;
        r_->method = c.method;
        r_->http_version = c.version;
        r_->headers_out.content_length_n = c.length;
        r_->expect_trailers = c.trailers;
        // Set beforehand, so that a 0 after the call shows a filter cleared it.
        r_->keepalive = 1;

        if (c.subrequest) {
            /* a main request of its own, already answered */
            auto *m = (vln_http_request_t *)
                vln_pcalloc(pool_, sizeof(vln_http_request_t));
            // The stand-alone main request shares the connection, pool and configuration of r_ but
            // has a zeroed context table of its own.
            m->connection = &conn_;
            m->main = m;
            m->pool = pool_;
            m->ctx = (void **) vln_pcalloc(pool_,
                                           sizeof(void *) * vln_http_max_module);
            m->main_conf = r_->main_conf;
            m->srv_conf = r_->srv_conf;
            m->loc_conf = r_->loc_conf;
            // r_ now differs from its main request, which is what makes it a subrequest.
            r_->main = m;
        }

        EXPECT_EQ(vln_http_send_header(r_), VLN_OK);
        EXPECT_EQ(r_->chunked, c.chunked);
        EXPECT_EQ(r_->keepalive, c.keepalive);
        EXPECT_EQ(r_->headers_out.content_length_n, c.length_after);
        // The context exists just for chunked responses, so its presence has to agree with the
        // flag.
        EXPECT_EQ(r_->ctx[vln_http_chunked_filter_module.ctx_index] != nullptr,
                  c.chunked);

        // A subrequest writes no header of its own, so there is nothing to look for in the sent
        // text.
        if (!c.subrequest) {
            EXPECT_EQ(sent().find("Transfer-Encoding: chunked\r\n")
                      != std::string::npos, c.chunked) << sent();
        }
    }
}


// The data of one body call becomes one chunk, however many buffers it came in: 10 + 20 + 5 bytes
// make 35, written as hex 23. The zero chunk follows when last_buf is seen, in the same call as
// data or alone in a later one.
TEST_F(ChunkedFilter, CallsBecomeChunks)
{
    /* each inner list is one body call; "" stands for a lone last_buf,
     * "|" ends a call's data with last_buf, "!" is an empty flush */
    struct {
        std::vector<std::vector<std::string>>  calls;
        std::string                            bytes;
    } cases[] = {
        { { { "aaaaaaaaaa", std::string(20, 'b'), "ccccc" } },
          "23\r\naaaaaaaaaa" + std::string(20, 'b') + "ccccc\r\n" },
        { { { "" } }, "0\r\n\r\n" },
        { { { "0123456789abcdef|" } },
          "10\r\n0123456789abcdef\r\n0\r\n\r\n" },
        { { { "abc" }, { "" } }, "3\r\nabc\r\n0\r\n\r\n" },
        /* a flush with no data frames nothing */
        { { { "!" }, { "xy|" } }, "2\r\nxy\r\n0\r\n\r\n" },
        { { { std::string(300, 'z') }, { "q" }, { "" } },
          "12c\r\n" + std::string(300, 'z') + "\r\n1\r\nq\r\n0\r\n\r\n" },
    };

    for (auto &c : cases) {
        SCOPED_TRACE(c.bytes);

        ASSERT_TRUE(request(""));
        ASSERT_EQ(vln_http_send_header(r_), VLN_OK);
        ASSERT_TRUE(r_->chunked);

        // The pieces of one inner list are linked into a single chain, so they reach the filter
        // together.
        for (auto &call : c.calls) {
            vln_chain_t  *in = nullptr, **ll = &in;

            for (auto &piece : call) {
                // The test for an empty piece comes first, since back() must not be called on an
                // empty string.
                bool last = piece.empty()
                            || (piece.back() == '|');
                bool flush = piece == "!";
                std::string data = piece;

                // The marker character is removed before the data is sent: "xy|" becomes "xy" with
                // last_buf, and "!" becomes an empty buffer with flush.
                if (!data.empty() && (data.back() == '|' || flush)) {
                    data.pop_back();
                }

                *ll = chain(data, last, flush);
                ll = &(*ll)->next;
            }

            // A result such as VLN_AGAIN is accepted here, as the bytes compared below decide the
            // case.
            EXPECT_NE(vln_http_output_filter(r_, in), VLN_ERROR);
        }

        EXPECT_EQ(body(), c.bytes);
    }
}


// Trailer lines go between the zero chunk and the final blank line. They are read from
// headers_out.trailers when the body ends, so the list has to be filled by then.
TEST_F(ChunkedFilter, TrailersEndTheBody)
{
    ASSERT_TRUE(request(""));
    ASSERT_EQ(vln_list_init(&r_->headers_out.trailers, pool_, 4,
                            sizeof(vln_header_line_t)), VLN_OK);

    // The lambda reads r_ at the time of the call, so after the second request() it adds to the
    // new request's list.
    auto trailer = [&](const char *name, const char *value, vln_uint_t hash) {
        auto *h = (vln_header_line_t *)
                      vln_list_push(&r_->headers_out.trailers);
        h->hash = hash;
        h->name = str(name);
        h->value = str(value);
        h->next = nullptr;
    };

    trailer("X-Sum", "abc", 1);
    trailer("X-Gone", "1", 0);     /* dropped lines are not written */
    trailer("X-Time", "5ms", 1);

    // The length is given both as a number and as a header line. Expecting trailers forces chunks,
    // and then the header line must go, as the two framings exclude each other.
    r_->headers_out.content_length_n = 4;
    r_->headers_out.content_length = add("Content-Length", "4");
    r_->expect_trailers = 1;

    ASSERT_EQ(vln_http_send_header(r_), VLN_OK);
    EXPECT_EQ(sent().find("Content-Length"), std::string::npos) << sent();
    EXPECT_EQ(r_->headers_out.content_length, nullptr);

    EXPECT_EQ(vln_http_output_filter(r_, chain("data", true)), VLN_OK);
    EXPECT_EQ(body(), "4\r\ndata\r\n0\r\nX-Sum: abc\r\nX-Time: 5ms\r\n\r\n");

    /* the marker alone: no data chunk to close before the trailers */
    ASSERT_TRUE(request(""));
    // The new request needs its own list before trailer() may push to it.
    ASSERT_EQ(vln_list_init(&r_->headers_out.trailers, pool_, 4,
                            sizeof(vln_header_line_t)), VLN_OK);
    trailer("X-Sum", "abc", 1);
    r_->expect_trailers = 1;

    ASSERT_EQ(vln_http_send_header(r_), VLN_OK);
    EXPECT_EQ(vln_http_output_filter(r_, chain("", true)), VLN_OK);
    EXPECT_EQ(body(), "0\r\nX-Sum: abc\r\n\r\n");
}


// The memory for a size line comes back to the filter's free list once it is sent. The test finds
// that buffer after one call and checks that the next call leaves it on the same block.
TEST_F(ChunkedFilter, SizeLineBuffersAreReused)
{
    ASSERT_TRUE(request(""));
    ASSERT_EQ(vln_http_send_header(r_), VLN_OK);

    EXPECT_EQ(vln_http_output_filter(r_, chain("a")), VLN_OK);

    // The context is read as an array of chain pointers, so this depends on the free list being
    // its first member and the busy list its second.
    auto *ctx = (vln_chain_t **)
                    r_->ctx[vln_http_chunked_filter_module.ctx_index];
    /* free, then busy: both sent, so both are back on the free list */
    ASSERT_NE(ctx[0], nullptr);
    vln_buf_t *size_line = nullptr;
    // Buffers with no start own no block and are passed over; the one that has a start is the size
    // line.
    for (vln_chain_t *cl = ctx[0]; cl; cl = cl->next) {
        if (cl->buf->start) {
            size_line = cl->buf;
        }
    }
    ASSERT_NE(size_line, nullptr);
    u_char *block = size_line->start;

    // These are 17 letters, so the size line grows from one digit to two, 11 in hex, and has to
    // fit the block used for the single digit.
    EXPECT_EQ(vln_http_output_filter(r_, chain("bcdefghijklmnopqr")), VLN_OK);
    EXPECT_EQ(size_line->start, block);
    EXPECT_EQ(body(), "1\r\na\r\n11\r\nbcdefghijklmnopqr\r\n");
}


// Adds a file as the source of the body. file_buf() makes the file and keeps its text in content_
// for the comparison; fd_ stays open for as long as the filters may read and is closed in
// TearDown(). There is one fd_, so a test calls file_buf() once.
class CopyFilter : public ChunkedFilter {
protected:
    /* A file of n bytes of a repeating pattern, open for reading. */
    vln_buf_t *file_buf(size_t n)
    {
        std::string data;

        for (size_t i = 0; i < n; i++) {
            data += (char) ('a' + i % 26);
        }

        content_ = data;
        std::string name = dir_.path("f");
        int fd = open(name.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::write(fd, data.data(), n), (ssize_t) n);
        close(fd);

        // Opened again for reading, as the first descriptor was for writing only.
        fd_ = open(name.c_str(), O_RDONLY);
        EXPECT_GE(fd_, 0);

        auto *f = (vln_file_t *) vln_pcalloc(pool_, sizeof(vln_file_t));
        f->fd = fd_;
        f->name = str(name);
        f->log = log_.get();

        vln_buf_t *b = vln_calloc_buf(pool_);
        b->file = f;
        // The buffer has no bytes in memory, just the range from file_pos to file_last, so the
        // data has to be read before it can be framed or copied.
        b->in_file = 1;
        b->file_pos = 0;
        b->file_last = n;
        // The file is the whole body, so its buffer also carries the end mark; for a chunked
        // response this brings the zero chunk.
        b->last_buf = 1;
        b->last_in_chain = 1;
        return b;
    }

    void TearDown() override
    {
        if (fd_ >= 0) {
            close(fd_);
        }
        ChunkedFilter::TearDown();
    }

    vln_test::TempDir  dir_;
    std::string        content_;
    int                fd_ = -1;
};


// An empty last buffer does not count as output, while two bytes of data do. Both responses have a
// fixed length, which keeps chunk framing out of the picture.
TEST_F(CopyFilter, EmptyFirstCallProducesNoOutputMark)
{
    ASSERT_TRUE(request(""));
    r_->headers_out.content_length_n = 0;
    ASSERT_EQ(vln_http_send_header(r_), VLN_OK);
    EXPECT_EQ(vln_http_output_filter(r_, chain("", true)), VLN_OK);
    EXPECT_FALSE(r_->request_output);

    ASSERT_TRUE(request(""));
    r_->headers_out.content_length_n = 2;
    ASSERT_EQ(vln_http_send_header(r_), VLN_OK);
    EXPECT_EQ(vln_http_output_filter(r_, chain("ok", true)), VLN_OK);
    EXPECT_TRUE(r_->request_output);
}


// 100000 bytes pass through one buffer of 32768, which takes four fills: three full ones make
// 98304 and 1696 bytes remain. A fill has to wait until the peer has taken the one before.
TEST_F(CopyFilter, FileIsReadThroughTheOutputBuffers)
{
    const size_t  n = 100000;

    ASSERT_TRUE(request("output_buffers 1 32k;"));
    r_->headers_out.content_length_n = n;
    ASSERT_EQ(vln_http_send_header(r_), VLN_OK);
    // Taken before any of the body is sent, so that the received text can be cut at the end of the
    // header.
    size_t header = peer_.received.size();

    vln_chain_t *in = vln_alloc_chain_link(pool_);
    in->buf = file_buf(n);
    in->next = nullptr;

    /* a slow peer: the one buffer is busy, the rest of the file waits */
    peer_.room = 1000;
    EXPECT_EQ(vln_http_output_filter(r_, in), VLN_AGAIN);
    // The bit says that the copy filter itself still holds input, here the part of the file not
    // yet read.
    EXPECT_TRUE(r_->buffered & VLN_HTTP_COPY_BUFFERED);
    // Less than one buffer has arrived, so the file was not pushed past the slow peer by other
    // means.
    EXPECT_LT(peer_.received.size() - header, (size_t) 32768);

    peer_.room = -1;
    // A null chain brings no new input and just continues what is pending. The bound of ten is
    // above the four fills needed and keeps a stalled output from looping for ever.
    for (int i = 0; i < 10 && (r_->buffered || conn_.buffered); i++) {
        EXPECT_NE(vln_http_output_filter(r_, nullptr), VLN_ERROR);
    }

    EXPECT_FALSE(r_->buffered & VLN_HTTP_COPY_BUFFERED);
    EXPECT_EQ(peer_.received.substr(header), content_);

    auto *ctx = (vln_output_chain_ctx_t *)
                    r_->ctx[vln_http_copy_filter_module.ctx_index];
    ASSERT_NE(ctx, nullptr);
    // One buffer was allocated for the whole file, so it was used again for each fill.
    EXPECT_EQ(ctx->allocated, 1);
    EXPECT_EQ(ctx->bufs.size, (size_t) 32768);
}


TEST_F(CopyFilter, DefaultBuffersAndChunkedFile)
{
    ASSERT_TRUE(request(""));
    ASSERT_EQ(vln_http_send_header(r_), VLN_OK);
    // No length was set, so this response is chunked and the framing shows where one buffer ended
    // and the next began.
    ASSERT_TRUE(r_->chunked);

    vln_chain_t *in = vln_alloc_chain_link(pool_);
    in->buf = file_buf(70000);
    in->next = nullptr;

    EXPECT_EQ(vln_http_output_filter(r_, in), VLN_OK);

    auto *ctx = (vln_output_chain_ctx_t *)
                    r_->ctx[vln_http_copy_filter_module.ctx_index];
    // With no output_buffers directive the defaults apply: two buffers of 32768 bytes.
    EXPECT_EQ(ctx->bufs.num, 2);
    EXPECT_EQ(ctx->bufs.size, (size_t) 32768);

    /* the chunks follow the buffers read from the file: 32768, 32768,
     * then the 4464 left */
    std::string want = "8000\r\n" + content_.substr(0, 32768) + "\r\n"
                       + "8000\r\n" + content_.substr(32768, 32768) + "\r\n"
                       + "1170\r\n" + content_.substr(65536) + "\r\n"
                       + "0\r\n\r\n";
    // 8000 is hex for 32768, and 1170 for the 4464 bytes left of 70000. The zero chunk comes from
    // last_buf on the file's buffer.
    EXPECT_EQ(body(), want);
}

} // namespace
