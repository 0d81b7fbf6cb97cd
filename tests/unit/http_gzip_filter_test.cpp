/*
 * The gzip filter: the sizing of zlib's block, $gzip_ratio, which
 * responses are compressed, and bodies that inflate back to the input
 * through flushes and a slow connection.
 */
#include "http_filters_util.h"
#include "vln_http_gzip_filter.h"

#include <zlib.h>

using httptest::FilterOut;


// The fixture clears a process-wide sizing flag around each test and supplies the two kinds of
// input, text() and noise(), along with inflate_all(), which turns what the peer received back
// into plain bytes. The tests judge a body by that round trip and not by its exact compressed
// bytes, which depend on the zlib in use.
class GzipFilter : public FilterOut {
protected:
    void SetUp() override
    {
        // The base fixture is set up first and torn down last, so the flag is changed and put back
        // while the base is in place. Clearing the flag makes sizes independent of what an earlier
        // test in the same process left behind.
        FilterOut::SetUp();
        saved_large_state_ = vln_http_gzip_assume_large_state;
        vln_http_gzip_assume_large_state = 0;
    }

    void TearDown() override
    {
        // Put back before the base teardown, so a test that makes the filter change the flag
        // cannot alter the sizing seen by later tests.
        vln_http_gzip_assume_large_state = saved_large_state_;
        FilterOut::TearDown();
    }

    /* start() with a client that accepts gzip */
    bool gzip(const std::string &conf)
    {
        // On false no request may be used, hence the callers wrap gzip() in ASSERT_TRUE.
        if (!start(conf)) {
            return false;
        }
        // The header has to be added after start(), since it goes into the request that r_ points
        // to from then on.
        in(&r_->headers_in.accept_encoding, "Accept-Encoding", "gzip");
        return true;
    }

    /* data inflated as a gzip stream; *end tells whether the stream
     * ended, and at the data's end */
    static std::string inflate_all(const std::string &data, bool *end)
    {
        // Zeroed fields make zlib use its default allocators and start with no input, as
        // inflateInit2() requires.
        z_stream     z = {};
        std::string  out;
        u_char       buf[4096];
        int          rc = Z_OK;

        // 31 is 15 + 16: the largest window, which also reads streams made with a smaller one, and
        // a gzip wrapper required. A raw deflate or zlib stream would fail here.
        EXPECT_EQ(inflateInit2(&z, 31), Z_OK);
        z.next_in = (Bytef *) data.data();
        z.avail_in = (uInt) data.size();

        // Each round offers a fresh 4096-byte buffer and appends what was filled. 10000 bytes of
        // plain data take three rounds: 4096, 4096 and 1808.
        while (rc == Z_OK) {
            z.next_out = buf;
            z.avail_out = sizeof(buf);
            rc = inflate(&z, Z_SYNC_FLUSH);
            out.append((char *) buf, sizeof(buf) - z.avail_out);
            // No input left and no progress possible: the data stops before the stream's end, as
            // it does after a sync flush. This is not an error for the caller, who sees it as *end
            // being false.
            if (rc == Z_BUF_ERROR && z.avail_in == 0) {
                break;
            }
        }

        *end = (rc == Z_STREAM_END && z.avail_in == 0);
        inflateEnd(&z);
        return out;
    }

    /* deterministic text that compresses a few times */
    static std::string text(size_t n)
    {
        std::string  s;
        uint32_t     x = 12345;

        while (s.size() < n) {
            // Unsigned arithmetic wraps modulo 2^32, which keeps the sequence the same on all
            // platforms. The first step gives 13, so the text begins with "word13 ".
            x = x * 1103515245 + 12345;
            s += "word" + std::to_string((x >> 16) % 97) + " ";
        }

        // The loop can overshoot by part of a word; the cut makes the length exactly n.
        return s.substr(0, n);
    }

    /* bytes that do not compress */
    static std::string noise(size_t n)
    {
        std::string  s(n, '\0');
        // The state must not be zero, because shifts and xors of zero stay zero and the bytes
        // would then compress very well. As with text(), a shorter result is a prefix of a longer
        // one.
        uint64_t     x = 88172645463325252ULL;

        for (auto &c : s) {
            x ^= x << 13; x ^= x >> 7; x ^= x << 17;
            c = (char) (x >> 24);
        }

        return s;
    }

    // The flag's value from before the test, valid between SetUp() and TearDown().
    vln_uint_t  saved_large_state_ = 0;
};


TEST_F(GzipFilter, Sizing)
{
    // The sizes follow 2^(wbits + 2) + 2^(memlevel + 9) + 8208. For 250 bytes that is 4096 + 4096
    // + 8208 = 16400. A known length shrinks the window and takes the memory level down with it,
    // from 15 and 8 to 9 and 2 at the smallest. A length of -1 or 0 keeps the full size. The step
    // from 15 to 14 bits lies between 16122 and 16121, 262 bytes short of half the full window.
    struct {
        vln_off_t   length;
        vln_int_t   memlevel_conf;
        vln_int_t   wbits;
        vln_int_t   memlevel;
        size_t      allocated;
    } cases[] = {
        { 1, 8, 9, 2, 12304 },
        { 100, 8, 9, 2, 12304 },
        { 250, 8, 10, 3, 16400 },
        { 251, 8, 10, 3, 16400 },
        { 16121, 8, 14, 7, 139280 },
        { 16122, 8, 15, 8, 270352 },
        { 102400, 8, 15, 8, 270352 },
        { -1, 8, 15, 8, 270352 },
        { 0, 8, 15, 8, 270352 },
        /* gzip_hash 512: the level stays at 1 */
        { 100, 1, 9, 1, 2048 + 1024 + 8208 },
        { -1, 1, 15, 1, 131072 + 1024 + 8208 },
    };

    for (auto &t : cases) {
        SCOPED_TRACE(t.length);
        vln_http_gzip_size_t size;
        vln_http_gzip_size(t.length, 15, t.memlevel_conf, 6, 0, &size);
        EXPECT_EQ(size.wbits, t.wbits);
        EXPECT_EQ(size.memlevel, t.memlevel);
        EXPECT_EQ(size.allocated, t.allocated);
        EXPECT_FALSE(size.large_state);
    }

    /* the large-state formula; level 1 keeps a window of 2^13 or more */
    vln_http_gzip_size_t size;
    // The reported wbits is still 9, but the block is counted with 2^(13 + 2) = 32768 for the
    // window. At level 6 the same length needs just 2^(9 + 2) = 2048.
    vln_http_gzip_size(100, 15, 8, 1, 1, &size);
    EXPECT_EQ(size.wbits, 9);
    EXPECT_EQ(size.allocated, (size_t) (32768 + 5 * 256 + 139568));
    EXPECT_TRUE(size.large_state);

    vln_http_gzip_size(100, 15, 8, 6, 1, &size);
    EXPECT_EQ(size.allocated, (size_t) (2048 + 5 * 256 + 139568));

    // With the length unknown nothing shrinks: 2^(15 + 2) for the window, and 2^(8 + 6) = 16384 as
    // the factor of five instead of 256.
    vln_http_gzip_size(-1, 15, 8, 1, 1, &size);
    EXPECT_EQ(size.allocated, (size_t) (131072 + 5 * 16384 + 139568));
}


TEST_F(GzipFilter, RatioText)
{
    // Two decimals, rounded half up on the third: 2125/1000 is 2.125 and becomes 2.13, while 2.124
    // becomes 2.12. 5/1000 shows that the smallest value to round up gives 0.01 and not 0.00.
    struct {
        uint64_t     zin, zout;
        const char  *text;
    } cases[] = {
        { 1000, 333, "3.00" },
        { 2125, 1000, "2.13" },
        { 2124, 1000, "2.12" },
        { 1995, 1000, "2.00" },        /* the carry into the whole number */
        { 999, 1000, "1.00" },
        { 1, 3, "0.33" },
        { 5, 1000, "0.01" },
        { 100000, 1, "100000.00" },
    };

    for (auto &t : cases) {
        u_char buf[32];
        u_char *end = vln_http_gzip_ratio_text(buf, t.zin, t.zout);
        // The function returns the end of the text, so the length is taken from that and no
        // terminating NUL is assumed.
        EXPECT_EQ(std::string((char *) buf, (size_t) (end - buf)), t.text)
            << t.zin << "/" << t.zout;
    }
}


TEST_F(GzipFilter, WhichResponsesAreCompressed)
{
    // A "-" in vary means that no such line was sent. The rows at 19 and 20 bytes fix the default
    // minimum length, and 1000 bytes fall short of 1k, which is 1024. Vary appears with gzip_vary
    // on even for a client that does not accept gzip, since the answer would differ for one that
    // does.
    struct {
        const char  *conf;
        vln_uint_t   status;
        size_t       length;
        const char  *type;
        const char  *encoding;
        bool         accepts;
        bool         head;
        bool         gzipped;
        const char  *vary;
    } cases[] = {
        { "", 200, 100, "text/html", nullptr, true, false, true, "-" },
        { "", 403, 100, "text/html", nullptr, true, false, true, "-" },
        { "", 404, 100, "text/html", nullptr, true, false, true, "-" },
        { "", 500, 100, "text/html", nullptr, true, false, false, "-" },
        { "", 206, 100, "text/html", nullptr, true, false, false, "-" },
        { "", 200, 19, "text/html", nullptr, true, false, false, "-" },
        { "", 200, 20, "text/html", nullptr, true, false, true, "-" },
        { "gzip_min_length 1k;", 200, 1000, "text/html", nullptr, true,
          false, false, "-" },
        { "", 200, 100, "text/plain", nullptr, true, false, false, "-" },
        { "gzip_types text/plain;", 200, 100, "text/plain", nullptr, true,
          false, true, "-" },
        { "gzip_types *;", 200, 100, "image/x-any", nullptr, true, false,
          true, "-" },
        { "", 200, 100, "text/html", "gzip", true, false, false, "-" },
        /* an empty Content-Encoding line gives way to the new one */
        { "", 200, 100, "text/html", "", true, false, true, "-" },
        { "", 200, 100, "text/html", nullptr, false, false, false, "-" },
        { "gzip_vary on;", 200, 100, "text/html", nullptr, false, false,
          false, "Accept-Encoding" },
        { "gzip_vary on;", 200, 100, "text/html", nullptr, true, false,
          true, "Accept-Encoding" },
        { "", 200, 100, "text/html", nullptr, true, true, false, "-" },
        { "gzip off;", 200, 100, "text/html", nullptr, true, false, false,
          "-" },
    };

    for (auto &t : cases) {
        SCOPED_TRACE(::testing::Message() << t.conf << " " << t.status << " "
                     << t.length << " " << t.type << " "
                     << (t.encoding ? t.encoding : "-")
                     << (t.accepts ? "" : " refused")
                     << (t.head ? " HEAD" : ""));
        // The search includes the trailing space, so "gzip off;" is found but "gzip_types" and
        // "gzip_vary" are not. Rows without a gzip directive of their own get "gzip on;" in front.
        ASSERT_TRUE(start(strstr(t.conf, "gzip ") ? std::string(t.conf)
                          : std::string("gzip on;") + t.conf));
        if (t.accepts) {
            in(&r_->headers_in.accept_encoding, "Accept-Encoding", "gzip");
        }
        r_->headers_out.status = t.status;
        r_->headers_out.content_type = str(t.type);
        r_->headers_out.content_type_len = strlen(t.type);
        if (t.encoding) {
            r_->headers_out.content_encoding = add("Content-Encoding",
                                                   t.encoding);
        }
        if (t.head) {
            r_->method = VLN_HTTP_HEAD;
            r_->header_only = 1;
        }

        std::string data = text(t.length);
        respond(data);

        // A response that came with "gzip" as its own encoding shows the same line without having
        // been compressed here, so that row is excluded. The row with an empty encoding still
        // counts.
        EXPECT_EQ(line("Content-Encoding") == "gzip"
                  && (!t.encoding || !*t.encoding), t.gzipped);
        EXPECT_EQ(line("Vary"), t.vary);

        if (t.gzipped) {
            bool end;
            // The compressed size is not known when the header goes out, so the plain length must
            // be gone.
            EXPECT_EQ(line("Content-Length"), "-");
            EXPECT_EQ(inflate_all(body(), &end), data);
            EXPECT_TRUE(end);
        } else if (!t.head) {
            EXPECT_EQ(body(), data);
        }
    }
}


// Compression changes the bytes of the body, so what was promised about the plain bytes no longer
// holds: the strong ETag turns weak and byte ranges are withdrawn.
TEST_F(GzipFilter, HeaderBecomesThatOfTheEncodedBody)
{
    ASSERT_TRUE(gzip("gzip on;"));
    etag("\"abc\"");
    r_->headers_out.accept_ranges = add("Accept-Ranges", "bytes");

    respond(text(500));
    EXPECT_EQ(line("Content-Encoding"), "gzip");
    EXPECT_EQ(line("ETag"), "W/\"abc\"");
    EXPECT_EQ(line("Accept-Ranges"), "-");
    EXPECT_FALSE(r_->allow_ranges);
    EXPECT_TRUE(r_->main_filter_need_in_memory);
}


TEST_F(GzipFilter, BodiesOfManySizesFitTheBlock)
{
    // By the sizing rules these lengths lead to windows of 9, 9, 10, 14 and 15 bits under the
    // default configuration. The minimum length is lowered to 1 because the default of 20 would
    // let the one-byte body through uncompressed.
    for (size_t n : { 1, 100, 250, 16121, 102400 }) {
        SCOPED_TRACE(n);
        for (const char *conf : { "gzip on; gzip_min_length 1;",
                                  "gzip on; gzip_min_length 1; "
                                  "gzip_comp_level 9;",
                                  "gzip on; gzip_min_length 1; "
                                  "gzip_window 512; gzip_hash 512;" })
        {
            ASSERT_TRUE(gzip(conf));
            std::string data = text(n);
            respond(data);

            bool end;
            EXPECT_EQ(inflate_all(body(), &end), data);
            EXPECT_TRUE(end);
        }
    }

    /* Debian's zlib needs no more than the normal block */
    EXPECT_EQ(messages().find("preallocated"), std::string::npos)
        << messages();
    // Still zero, so none of these streams made the filter switch to the larger estimate.
    EXPECT_EQ(vln_http_gzip_assume_large_state, 0u);
}


TEST_F(GzipFilter, FlushSendsWhatIsCompressedSoFar)
{
    ASSERT_TRUE(gzip("gzip on;"));
    // The header is sent on its own, so that the body can follow in separate calls.
    ASSERT_EQ(vln_http_send_header(r_), VLN_OK);

    std::string first = text(3000);
    // The second argument of chain() marks the end of the response and the third asks for a flush.
    // Here there is a flush but no end.
    EXPECT_EQ(vln_http_output_filter(r_, chain(first, false, true)), VLN_OK);

    /* a sync flush: the bytes so far inflate to the first part */
    bool end;
    EXPECT_EQ(inflate_all(body(), &end), first);
    EXPECT_FALSE(end);

    std::string second = text(5000).substr(3000);
    EXPECT_EQ(vln_http_output_filter(r_, chain(second, true)), VLN_OK);
    // body() again covers the stream from its first byte, so both parts come out together. That
    // also shows the flush did not start a new stream.
    EXPECT_EQ(inflate_all(body(), &end),
              first + second);
    EXPECT_TRUE(end);
    EXPECT_EQ(r_->connection->buffered & VLN_HTTP_GZIP_BUFFERED, 0);
}


TEST_F(GzipFilter, SlowConnectionHoldsCompressionBack)
{
    // Two buffers of 1k limit the compressed data the filter can hold to 2048 bytes.
    ASSERT_TRUE(gzip("gzip on; gzip_buffers 2 1k;"));
    ASSERT_EQ(vln_http_send_header(r_), VLN_OK);
    size_t header = peer_.received.size();

    /* the peer takes 100 bytes a call: both output buffers fill up */
    peer_.room = 100;
    // Noise keeps its size under compression, so 20000 bytes cannot fit into the two buffers. Text
    // might shrink enough to weaken the test.
    std::string data = noise(20000);
    EXPECT_EQ(vln_http_output_filter(r_, chain(data, true)), VLN_AGAIN);
    EXPECT_LT(peer_.received.size() - header, 2048u);
    // The context's count of allocated buffers must not exceed the configured two. Without a
    // context the value is 99, which fails the comparison instead of following a null pointer.
    EXPECT_LE(r_->ctx[vln_http_gzip_filter_module.ctx_index] != nullptr
              ? ((vln_http_gzip_ctx_t *)
                     r_->ctx[vln_http_gzip_filter_module.ctx_index])->bufs
              : 99, 2);

    vln_int_t rc = VLN_AGAIN;
    // A null chain brings no new input and just pushes on what is held. The bound turns a stall
    // into a failed test rather than an endless loop; at 100 bytes a write the body needs a little
    // over 200 writes.
    for (int i = 0; i < 10000 && rc == VLN_AGAIN; i++) {
        rc = vln_http_output_filter(r_, nullptr);
    }
    EXPECT_EQ(rc, VLN_OK);

    bool end;
    EXPECT_EQ(inflate_all(body(), &end), data);
    EXPECT_TRUE(end);
}


TEST_F(GzipFilter, PostponedAndUnbufferedOutput)
{
    /* held back until more than 100 bytes came, then one stream */
    ASSERT_TRUE(gzip("gzip on; postpone_gzipping 100;"));
    ASSERT_EQ(vln_http_send_header(r_), VLN_OK);
    size_t header = peer_.received.size();

    EXPECT_EQ(vln_http_output_filter(r_, chain("0123456789")), VLN_OK);
    EXPECT_EQ(peer_.received.size(), header);
    // The bit shows that the filter holds data although nothing was sent, so the response must not
    // be taken as finished.
    EXPECT_TRUE(r_->connection->buffered & VLN_HTTP_GZIP_BUFFERED);
    // 10 + 200 bytes pass the limit of 100, and the ten held bytes must come first in the stream.
    EXPECT_EQ(vln_http_output_filter(r_, chain(text(200), true)), VLN_OK);

    bool end;
    EXPECT_EQ(inflate_all(body(), &end),
              "0123456789" + text(200));
    EXPECT_TRUE(end);

    /* gzip_no_buffer passes output on when the input runs dry */
    ASSERT_TRUE(gzip("gzip on; gzip_no_buffer on;"));
    ASSERT_EQ(vln_http_send_header(r_), VLN_OK);
    header = peer_.received.size();
    EXPECT_EQ(vln_http_output_filter(r_, chain(noise(3000))), VLN_OK);
    // Output has grown although the chain carried neither a flush nor the end.
    EXPECT_GT(peer_.received.size(), header);
    EXPECT_EQ(vln_http_output_filter(r_, chain(noise(100), true)), VLN_OK);
    EXPECT_EQ(inflate_all(body(), &end),
              noise(3000) + noise(100));
    EXPECT_TRUE(end);
}


TEST_F(GzipFilter, RatioVariable)
{
    // Using $gzip_ratio somewhere in the configuration puts it into the table of indexed
    // variables, where the loop below looks for it.
    ASSERT_TRUE(gzip("gzip on; location / {}"
                     "location /other { add_header R $gzip_ratio; }"));

    vln_http_core_main_conf_t *cmcf = (vln_http_core_main_conf_t *)
        r_->main_conf[vln_http_core_module.ctx_index];
    vln_http_variable_t *v = (vln_http_variable_t *) cmcf->variables.elts;
    // One past the last index stands for "not found", which the assertion after the loop then
    // catches.
    vln_uint_t index = cmcf->variables.nelts;
    for (vln_uint_t i = 0; i < cmcf->variables.nelts; i++) {
        // Names are counted strings, so the length is compared first and memcmp() stays within the
        // name.
        if (v[i].name.len == 10
            && memcmp(v[i].name.data, "gzip_ratio", 10) == 0)
        {
            index = i;
        }
    }
    ASSERT_LT(index, cmcf->variables.nelts);

    // One repeated letter compresses extremely well. A ratio above 50 means that fewer than 200
    // bytes came out for these 10000.
    std::string data(10000, 'a');
    respond(data);

    vln_http_gzip_ctx_t *ctx = (vln_http_gzip_ctx_t *)
        r_->ctx[vln_http_gzip_filter_module.ctx_index];
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->zin, 10000u);

    // Read after the whole response has passed, when both byte counts are final.
    vln_http_variable_value_t *vv = vln_http_get_indexed_variable(r_, index);
    ASSERT_NE(vv, nullptr);
    ASSERT_FALSE(vv->not_found);

    u_char buf[32];
    u_char *end = vln_http_gzip_ratio_text(buf, ctx->zin, ctx->zout);
    EXPECT_EQ(std::string((char *) vv->data, vv->len),
              std::string((char *) buf, (size_t) (end - buf)));
    // The value has a length of its own, so it is copied into a string to give atof() a terminated
    // one.
    EXPECT_GT(atof(std::string((char *) vv->data, vv->len).c_str()), 50.0);
}
