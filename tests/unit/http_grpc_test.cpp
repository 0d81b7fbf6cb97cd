/*
 * The HTTP/2 framing of grpc_pass: the response reader fed every split
 * of a recorded exchange, the HPACK subset as a table of blocks, the
 * request block's bytes and its CONTINUATION cuts, the window arithmetic
 * of SETTINGS and WINDOW_UPDATE, and the stream id rewrite of a reused
 * connection.
 */
#include "http_request_util.h"
#include "vln_http_grpc_module.h"

#include <string>
#include <utility>
#include <vector>

namespace {

// The pairs keep their order and repeats, so comparing two lists also catches fields that were
// swapped or doubled.
typedef std::vector<std::pair<std::string, std::string>> Fields;

// Builds the 9-byte HTTP/2 frame head, a 24-bit length, type, flags and a 31-bit stream id, high
// byte first, and adds the payload. The types used below are 0 DATA, 1 HEADERS, 3 RST_STREAM, 4
// SETTINGS, 5 PUSH_PROMISE, 6 PING, 7 GOAWAY, 8 WINDOW_UPDATE and 9 CONTINUATION. Flag 0x01 is
// END_STREAM or ACK, 0x04 END_HEADERS, 0x08 PADDED and 0x20 PRIORITY.
std::string
frame(u_char type, u_char flags, uint32_t sid, const std::string &payload)
{
    std::string  f;

    f += (char) (payload.size() >> 16);
    f += (char) (payload.size() >> 8);
    f += (char) payload.size();
    f += (char) type;
    f += (char) flags;
    f += (char) ((sid >> 24) & 0x7f);
    f += (char) (sid >> 16);
    f += (char) (sid >> 8);
    f += (char) sid;

    return f + payload;
}

// Network byte order, one character at a time, so zero bytes are kept where a C string would end.
std::string
u32(uint32_t v)
{
    std::string  s;

    s += (char) (v >> 24);
    s += (char) (v >> 16);
    s += (char) (v >> 8);
    s += (char) v;

    return s;
}

/* A literal field without indexing, raw strings (lengths below 127). */
std::string
lit(const std::string &name, const std::string &value)
{
    // The leading zero octet announces a literal field with a new name that is not to be indexed.
    // It is built with a count because a "\0" literal would convert to an empty string.
    return std::string(1, '\0') + (char) name.size() + name
           + (char) value.size() + value;
}

/* The same with a Huffman-coded value. */
std::string
huff(const std::string &name, const std::string &value)
{
    u_char  out[256];
    size_t  n;

    // Only the value is coded. The top bit of its length octet marks Huffman and the other seven
    // hold the coded length, so that length has to stay below 127.
    n = vln_http_huff_encode((u_char *) value.data(), value.size(), out, 0);

    return std::string(1, '\0') + (char) name.size() + name
           + (char) (0x80 | n) + std::string((char *) out, n);
}


// The fixture calls the module's functions directly, in the place of the upstream framework.
// fresh() builds the request, upstream, context and connection records, a test puts frames into
// the upstream buffer, and the reader, filter or request writer is run on them.
class Grpc : public httptest::HttpReq {
protected:
    void SetUp() override
    {
        httptest::HttpReq::SetUp();

        // The location is there for the module's merged configuration, which fresh() picks up; the
        // address is not needed by the calls made here.
        ASSERT_EQ(http("server { location / { grpc_pass 127.0.0.1:9;\n"
                       "grpc_set_header X-Set $arg_x; } }"), "");
        ASSERT_TRUE(ok());

        fresh("/x");
    }

    /* A request with an upstream record as the handler leaves it. */
    void fresh(const std::string &uri,
               const Fields &headers = {})
    {
        // Everything a test set on the previous request, context or connection is lost here, so
        // special windows or flags have to be set after this call. body_ is not reset and is
        // cleared by the tests that run several exchanges.
        r_ = request(uri, {});

        for (auto &h : headers) {
            header(h.first, h.second);
        }

        r_->method = VLN_HTTP_POST;
        r_->method_name = text("POST");
        r_->valid_unparsed_uri = 1;

        glcf_ = (vln_http_grpc_loc_conf_t *)
                    r_->loc_conf[vln_http_grpc_module.ctx_index];

        u_ = (vln_http_upstream_t *) vln_pcalloc(pool_,
                                                 sizeof(vln_http_upstream_t));
        r_->upstream = u_;
        u_->conf = &glcf_->upstream;
        u_->output.tag = (vln_buf_tag_t) &vln_http_grpc_module;
        // -1 stands for a length not yet known. The zeroed record would otherwise claim an empty
        // body.
        u_->headers_in.content_length_n = -1;

        ASSERT_EQ(vln_list_init(&u_->headers_in.headers, pool_, 8,
                                sizeof(vln_header_line_t)), VLN_OK);
        ASSERT_EQ(vln_list_init(&u_->headers_in.trailers, pool_, 2,
                                sizeof(vln_header_line_t)), VLN_OK);

        // 131072 bytes hold the longest input of these tests whole, which matters because put()
        // and feed() copy without checking the room left.
        size_t size = 1 << 17;
        u_char *p = (u_char *) vln_palloc(pool_, size);
        u_->buffer.start = p;
        u_->buffer.pos = p;
        u_->buffer.last = p;
        u_->buffer.end = p + size;

        ctx_ = (vln_http_grpc_ctx_t *) vln_pcalloc(pool_,
                                                   sizeof(vln_http_grpc_ctx_t));
        ctx_->request = r_;
        ctx_->host = text("up.test:9");
        r_->ctx[vln_http_grpc_module.ctx_index] = ctx_;

        // The send windows start at the protocol's default of 65535 and the receive windows at the
        // largest value, 2147483647, so flow control stays silent unless a test lowers one. Stream
        // 1 is the first a client may open.
        h2c_ = {};
        h2c_.init_window = 65535;
        h2c_.send_window = 65535;
        h2c_.recv_window = 0x7fffffff;
        h2c_.id = 1;
        ctx_->connection = &h2c_;
        ctx_->id = 1;
        ctx_->send_window = 65535;
        ctx_->recv_window = 0x7fffffff;

        // The log is emptied last, so messages from the setup cannot satisfy a later search.
        log_.clear();
    }

    /* A client header line as the parser leaves it. */
    void header(const std::string &name, const std::string &value)
    {
        vln_header_line_t *h = add_header(&r_->headers_in.headers, name,
                                          value);
        // The request writer drops fields by looking up the lower-cased name and its hash, so both
        // are filled in as the client parser would. The copy is counted and has no terminator.
        h->lowcase_name = (u_char *) vln_pnalloc(pool_, name.size());
        vln_strlow(h->lowcase_name, h->name.data, name.size());
        h->hash = vln_hash_key(h->lowcase_name, name.size());

        // The TE line is also reached through its own pointer, which the decision about trailers
        // depends on. The comparison is exact, so a test must spell the name "TE".
        if (name == "TE") {
            r_->headers_in.te = h;
        }
    }

    void put(const std::string &bytes)
    {
        // New bytes go after those already there and pos is left alone, so a frame cut in the
        // middle continues where the reader stopped.
        memcpy(u_->buffer.last, bytes.data(), bytes.size());
        u_->buffer.last += bytes.size();
    }

    /* The exchange in pieces cut at the given points, as the framework
     * hands them over: the header reader until its block is done, the
     * rest to the body filter.  The result of the step that stopped. */
    vln_int_t feed(const std::string &in, const std::vector<size_t> &cuts)
    {
        size_t     from = 0;
        vln_int_t  rc = VLN_AGAIN;
        bool       header = true;

        // The loop runs once more than there are cuts, the last piece reaching to the end: a cut
        // at 3 in 10 bytes gives 0 to 3 and 3 to 10. No cuts give one whole piece.
        for (size_t k = 0; k <= cuts.size(); k++) {
            size_t to = k < cuts.size() ? cuts[k] : in.size();
            std::string piece = in.substr(from, to - from);
            from = to;

            if (header) {
                put(piece);
                rc = vln_http_grpc_process_header(r_);

                // The header block is not complete yet; the next piece is appended and the reader
                // called again.
                if (rc == VLN_AGAIN) {
                    continue;
                }

                if (rc != VLN_OK) {
                    return rc;
                }

                header = false;

                // The filter is set up once, between the last header byte and the first body byte,
                // since it depends on what the header said, such as the content length.
                if (vln_http_grpc_filter_init(ctx_) != VLN_OK) {
                    return VLN_ERROR;
                }

                // Bytes that came along with the header are still unread. The filter expects its
                // new bytes at last and their number as an argument, so last is moved back to pos
                // and the n bytes are handed over as if just received.
                size_t n = u_->buffer.last - u_->buffer.pos;
                u_->buffer.last = u_->buffer.pos;
                rc = vln_http_grpc_filter(ctx_, (ssize_t) n);

            } else {
                // The piece is placed at last without moving it, which is the state a read leaves
                // for the filter.
                memcpy(u_->buffer.last, piece.data(), piece.size());
                rc = vln_http_grpc_filter(ctx_, (ssize_t) piece.size());
            }

            if (rc != VLN_OK) {
                return rc;
            }

            // The output is collected after each step and the list emptied, so no part is appended
            // twice.
            take_body();
        }

        // When the pieces run out before the header is complete, the answer is to wait for more,
        // whatever the split was.
        return header ? VLN_AGAIN : rc;
    }

    void take_body()
    {
        for (vln_chain_t *cl = u_->out_bufs; cl; cl = cl->next) {
            body_.append((char *) cl->buf->pos, cl->buf->last - cl->buf->pos);
        }
        u_->out_bufs = NULL;
    }

    static Fields fields(vln_list_t *list)
    {
        Fields            out;
        vln_list_part_t  *part = &list->part;

        // The list keeps its elements in parts, each an array of nelts lines, so both levels are
        // walked to get the fields in order of arrival.
        for ( ; part; part = part->next) {
            vln_header_line_t *h = (vln_header_line_t *) part->elts;
            for (vln_uint_t i = 0; i < part->nelts; i++) {
                out.emplace_back(
                    std::string((char *) h[i].name.data, h[i].name.len),
                    std::string((char *) h[i].value.data, h[i].value.len));
            }
        }

        return out;
    }

    /* The control frames queued for the upstream, as bytes. */
    std::string queued()
    {
        // The chain is only read and stays queued, so a second call gives the same bytes and
        // frames added later show up after the earlier ones.
        std::string out;
        for (vln_chain_t *cl = ctx_->out; cl; cl = cl->next) {
            out.append((char *) cl->buf->pos, cl->buf->last - cl->buf->pos);
        }
        return out;
    }

    std::string request_bytes()
    {
        // The buffers are joined in sending order, so the tests can use fixed offsets however the
        // head and body were split over the chain.
        std::string out;
        for (vln_chain_t *cl = u_->request_bufs; cl; cl = cl->next) {
            out.append((char *) cl->buf->pos, cl->buf->last - cl->buf->pos);
        }
        return out;
    }

    vln_http_request_t        *r_;
    vln_http_upstream_t       *u_;
    vln_http_grpc_ctx_t       *ctx_;
    vln_http_grpc_loc_conf_t  *glcf_;
    vln_http_grpc_conn_t       h2c_;
    std::string                body_;
};


/* A recorded answer: settings, a window update and a ping before the
 * header, the header in HEADERS and CONTINUATION (priority and padding
 * included), two DATA frames (one padded), a ping in between, and the
 * trailers ending the stream. */
std::string
recorded()
{
    // 0x88 is entry 8 of the static table, ":status: 200". The other two fields cover both string
    // forms, Huffman and raw.
    std::string block = std::string("\x88", 1)
                        + huff("content-type", "application/grpc")
                        + lit("x-meta", "v1");

    // Setting 4 is the initial window size and 3 the limit of concurrent streams. The padded
    // HEADERS frame carries a pad length of 3, five priority octets, the first 5 bytes of the
    // block and the padding. Those 5 bytes are the status, the literal mark, the name length 12
    // and "co", so the CONTINUATION starts in the middle of a field name.
    return frame(4, 0, 0, std::string("\x00\x04", 2) + u32(100000)
                          + std::string("\x00\x03", 2) + u32(100))
           + frame(8, 0, 0, u32(1000))
           + frame(6, 0, 0, "12345678")
           + frame(1, 0x20 | 0x08, 1, std::string(1, '\x03')
                                      + u32(0) + "\x10"
                                      + block.substr(0, 5) + "pad")
           + frame(9, 0x04, 1, block.substr(5))
           + frame(0, 0x08, 1, std::string(1, '\x02') + "hello" + "zz")
           + frame(6, 0, 0, "abcdefgh")
           + frame(0, 0, 1, " world")
           + frame(1, 0x05, 1, lit("grpc-status", "0")
                               + huff("grpc-message", "fine"))
           + frame(3, 0, 1, u32(0));
}


TEST_F(Grpc, ReaderTakesEverySplitOfARecordedExchange)
{
    std::string in = recorded();

    // Both ends are included but make no cut, so the whole exchange is also fed in one piece. The
    // cuts between reach inside frame heads, padding, strings and payloads, where the reader has
    // to save its state.
    for (size_t cut = 0; cut <= in.size(); cut++) {
        SCOPED_TRACE(cut);
        body_.clear();
        fresh("/x");

        std::vector<size_t> cuts;
        if (cut > 0 && cut < in.size()) {
            cuts.push_back(cut);
        }

        ASSERT_EQ(feed(in, cuts), VLN_OK) << log_.text();

        EXPECT_EQ(u_->headers_in.status_n, 200u);
        EXPECT_EQ(fields(&u_->headers_in.headers),
                  (Fields{{"content-type", "application/grpc"},
                          {"x-meta", "v1"}}));
        EXPECT_EQ(body_, "hello world");
        EXPECT_EQ(fields(&u_->headers_in.trailers),
                  (Fields{{"grpc-status", "0"}, {"grpc-message", "fine"}}));
        EXPECT_TRUE(ctx_->done);
        EXPECT_TRUE(ctx_->rst);
        // State 0 is the reader between two frames: nothing of a frame is left half read.
        EXPECT_EQ(ctx_->state, 0u);

        /* the initial window moved the stream's by the difference; the
         * acknowledgements wait, in order */
        EXPECT_EQ(ctx_->send_window, 100000);
        // The connection's window follows only the WINDOW_UPDATE on stream 0, 65535 + 1000 =
        // 66535. The stream's moved by 100000 - 65535 through SETTINGS, which leaves the
        // connection's alone.
        EXPECT_EQ(h2c_.send_window, 65535u + 1000);
        // SETTINGS is acknowledged with an empty frame and a ping with its own 8 bytes; the window
        // update gets no answer.
        EXPECT_EQ(queued(), frame(4, 1, 0, "") + frame(6, 1, 0, "12345678")
                            + frame(6, 1, 0, "abcdefgh"));
    }

    /* and a byte at a time */
    body_.clear();
    fresh("/x");
    std::vector<size_t> every;
    // A cut before every byte but the first gives the reader single bytes, so no frame head or
    // string ever arrives whole.
    for (size_t i = 1; i < in.size(); i++) {
        every.push_back(i);
    }
    ASSERT_EQ(feed(in, every), VLN_OK) << log_.text();
    EXPECT_EQ(body_, "hello world");
    EXPECT_TRUE(ctx_->done);
}


/* A stored answer replayed without a connection: control frames are
 * skipped, not answered, and frames of any stream id are taken. */
TEST_F(Grpc, ReplayWithoutConnection)
{
    ctx_->connection = NULL;
    ctx_->proxy = 1;

    // The control frames would show if they were applied: the setting would lower the stream's
    // window to 1 and the update would add 5. Stream 7 differs from the id 1 set by fresh().
    std::string in = frame(4, 0, 0, std::string("\x00\x04", 2) + u32(1))
                     + frame(6, 0, 0, "12345678")
                     + frame(1, 0x04, 7, std::string("\x88", 1)
                                         + lit("content-length", "2"))
                     + frame(8, 0, 7, u32(5))
                     + frame(0, 0x01, 7, "ok");

    for (size_t cut = 1; cut < in.size(); cut += 7) {
        SCOPED_TRACE(cut);
        body_.clear();
        fresh("/x");
        // Set after fresh(), which links a connection again each time.
        ctx_->connection = NULL;
        ctx_->proxy = 1;

        ASSERT_EQ(feed(in, {cut}), VLN_OK) << log_.text();
        EXPECT_EQ(ctx_->id, 0u);
        EXPECT_EQ(body_, "ok");
        EXPECT_TRUE(ctx_->done);
        // No acknowledgements are queued for SETTINGS or the ping, as there is no peer to send
        // them to, and the send window keeps its starting value.
        EXPECT_EQ(queued(), "");
        EXPECT_EQ(ctx_->send_window, 65535);
        /* the proxy keeps the length the answer gave */
        EXPECT_EQ(u_->headers_in.content_length_n, 2);
    }
}


TEST_F(Grpc, TrailersOnlyAnswerEndsWithLengthZero)
{
    // Flags 0x05 are END_STREAM and END_HEADERS together, so this one block is both header and
    // end. Its grpc-status is then passed on as a header field and not as a trailer, and the body
    // length is known to be 0.
    std::string in = frame(1, 0x05, 1, std::string("\x88", 1)
                                       + lit("grpc-status", "5"));

    ASSERT_EQ(feed(in, {}), VLN_OK) << log_.text();
    EXPECT_EQ(u_->headers_in.content_length_n, 0);
    EXPECT_TRUE(ctx_->done);
    EXPECT_EQ(u_->length, 0);
    EXPECT_EQ(fields(&u_->headers_in.headers),
              (Fields{{"grpc-status", "5"}}));
}


TEST_F(Grpc, EarlyHintsComeBeforeTheHeader)
{
    // 0x08 is a literal whose name is entry 8 of the static table, ":status", followed by the
    // length 3 and the digits.
    put(frame(1, 0x04, 1, std::string("\x08\x03", 2) + "103"
                          + lit("link", "</a>")));
    EXPECT_EQ(vln_http_grpc_process_header(r_), VLN_HTTP_UPSTREAM_EARLY_HINTS);
    EXPECT_EQ(u_->headers_in.status_n, 103u);
    // The status seen so far is forgotten after the hints. Without that the 200 that follows would
    // be refused as a duplicate :status.
    EXPECT_FALSE(ctx_->status);

    put(frame(1, 0x04, 1, "\x88"));
    EXPECT_EQ(vln_http_grpc_process_header(r_), VLN_OK);
    EXPECT_EQ(u_->headers_in.status_n, 200u);
}


/* Header blocks out of the subset, or invalid: each refused with its
 * message before the header is taken. */
TEST_F(Grpc, HpackSubsetTable)
{
    struct Case {
        std::string  block;
        const char  *message;   /* null: accepted */
        // 0x04 completes the block; 0x05 also ends the stream, which makes a 103 with nothing
        // after it an error.
        u_char       flags;
    };

    const std::string status = "\x88";
    // The static table has 61 entries, so 62 is the first index refused. It is reached as 0xbe
    // (0x80 + 62) and, with a 4-bit prefix, as 0x0f 0x2f (15 + 47); 0x7f is 0x40 + 63. Accepted
    // forms name entry 31: 0x5f is 0x40 + 31, and 0x0f 0x10 is 15 + 16. A table size update may
    // only say 0 (0x20), so 0x21 fails.
    const std::vector<Case> cases = {
        { status + lit("a", "b"), nullptr, 0x04 },
        { std::string("\x20", 1) + status, nullptr, 0x04 },
        { status + std::string("\x5f\x02" "ab", 4), nullptr, 0x04 },
        { status + std::string("\x0f\x10\x01v", 4), nullptr, 0x04 },
        { status + std::string("\x1f\x10\x01v", 4), nullptr, 0x04 },
        { status + lit("e", ""), nullptr, 0x04 },
        { "\xbe", "upstream sent invalid http2 table index: 62", 0x04 },
        { std::string("\x80", 1), "upstream sent invalid http2 table index: 0",
          0x04 },
        { "\x7f", "upstream sent invalid http2 table index: 63", 0x04 },
        { status + std::string("\x0f\x2f", 2),
          "upstream sent invalid http2 table index: 62", 0x04 },
        { status + std::string("\x0f\x80", 2),
          "upstream sent http2 table index with continuation flag", 0x04 },
        { "\x21\x88", "upstream sent invalid http2 dynamic table size "
                      "update: 1", 0x04 },
        { "\x3f\xe1\x1f", "upstream sent invalid http2 dynamic table size "
                          "update: 31", 0x04 },
        { status + std::string("\x00\x00", 2),
          "upstream sent zero http2 header name length", 0x04 },
        /* four length octets: past the three continuation octets */
        { status + std::string("\x00\x7f\xff\xff\xff\x01", 6),
          "upstream sent too large http2 header name length", 0x04 },
        /* 127 + 1 + 32 * 128 = 4224: past the 4096-byte buffer, refused
         * before room is made */
        { status + std::string("\x00\x7f\x81\x20", 4),
          "upstream sent too large http2 header name length", 0x04 },
        { status + std::string("\x00\x01x\x7f\x81\x20", 6),
          "upstream sent too large http2 header value length", 0x04 },
        { status + std::string("\x00\x81\xff\x01v", 5),
          "upstream sent invalid encoded header", 0x04 },
        { status + lit("X-Up", "v"),
          "upstream sent invalid header: \"X-Up: v\"", 0x04 },
        { status + lit("a:b", "v"),
          "upstream sent invalid header: \"a:b: v\"", 0x04 },
        { status + lit("a b", "v"),
          "upstream sent invalid header: \"a b: v\"", 0x04 },
        { status + lit("a", "x\ry"),
          "upstream sent invalid header: \"a: x", 0x04 },
        { status + lit("a", std::string("x\0y", 3)),
          "upstream sent invalid header", 0x04 },
        { status + status, "upstream sent duplicate :status header", 0x04 },
        { lit("a", "b"), "upstream sent no :status header", 0x04 },
        { "", "upstream sent no :status header", 0x04 },
        { lit(":status", "20x"), "upstream sent invalid :status \"20x\"",
          0x04 },
        { lit(":status", "2000"), "upstream sent invalid :status \"2000\"",
          0x04 },
        { lit(":status", "199"), "upstream sent unexpected :status \"199\"",
          0x04 },
        { status + std::string("\x84", 1),
          "upstream sent invalid header \":path: /\"", 0x04 },
        { lit(":status", "103"), "upstream prematurely closed stream",
          0x05 },
        { status + std::string("\x00\x03", 2) + "ab",
          "upstream sent truncated http2 header", 0x04 },
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.block);
        // A new request for each block, since a refused one leaves the reader in the middle of its
        // work.
        fresh("/x");

        put(frame(1, c.flags, 1, c.block));
        vln_int_t rc = vln_http_grpc_process_header(r_);

        if (c.message == nullptr) {
            EXPECT_EQ(rc, VLN_OK) << log_.text();
        } else {
            EXPECT_EQ(rc, VLN_HTTP_UPSTREAM_INVALID_HEADER);
            // The message is looked for as a part of the log, because the logged line carries more
            // text around it.
            EXPECT_NE(log_.text().find(c.message), std::string::npos)
                << log_.text();
        }
    }
}


/* Frames refused by the reader, one message each. */
TEST_F(Grpc, FrameChecksTable)
{
    struct Case {
        std::string  in;
        // True for frames that belong after a complete response header, which the loop then puts
        // in front.
        bool         after_header;
        const char  *message;
    };

    const std::string ok = frame(1, 0x04, 1, "\x88");
    // 16385 is one byte over the default largest frame of 16384. A padding length is compared with
    // what is left: 0x10 followed by one byte claims 16 in a frame of 2, and "\x05xx" claims 5 in
    // a frame of 3. The priority flag needs five octets where one is given, and a SETTINGS payload
    // must be a multiple of 6.
    const std::vector<Case> cases = {
        { frame(0, 0, 1, std::string(16385, 'x')), false,
          "upstream sent too large http2 frame: 16385" },
        { frame(0, 0, 1, "x"), false,
          "upstream sent unexpected http2 frame: 0" },
        { frame(9, 4, 1, "\x88"), false,
          "upstream sent unexpected http2 frame: 9" },
        { frame(1, 0, 1, "\x88") + frame(4, 0, 0, ""), false,
          "upstream sent unexpected http2 frame: 4" },
        { frame(1, 4, 3, "\x88"), false,
          "upstream sent frame for unknown stream 3" },
        { frame(3, 0, 1, u32(7)), false,
          "upstream rejected request with error 7" },
        { frame(3, 0, 1, "abc"), false,
          "upstream sent rst stream frame with invalid length: 3" },
        { frame(4, 0, 1, ""), false,
          "upstream sent settings frame with non-zero stream id: 1" },
        { frame(4, 1, 0, "x"), false,
          "upstream sent settings frame with ack flag and non-zero "
          "length: 1" },
        { frame(4, 0, 0, "12345"), false,
          "upstream sent settings frame with invalid length: 5" },
        { frame(4, 0, 0, std::string("\x00\x04", 2) + u32(0x80000000)),
          false, "upstream sent settings frame with too large initial "
                 "window size: 2147483648" },
        { frame(6, 0, 1, "12345678"), false,
          "upstream sent ping frame with non-zero stream id: 1" },
        { frame(6, 0, 0, "1234567"), false,
          "upstream sent ping frame with invalid length: 7" },
        { frame(6, 1, 0, "12345678"), false,
          "upstream sent ping frame with ack flag" },
        { frame(7, 0, 1, u32(1) + u32(0)), false,
          "upstream sent goaway frame with non-zero stream id: 1" },
        { frame(7, 0, 0, u32(1)), false,
          "upstream sent goaway frame with invalid length: 4" },
        { frame(7, 0, 0, u32(0) + u32(2)), false,
          "upstream sent goaway with error 2" },
        { frame(8, 0, 0, "abc"), false,
          "upstream sent window update frame with invalid length: 3" },
        { frame(8, 0, 0, u32(0x7fffffff)), false,
          "upstream sent too large window update" },
        { frame(5, 4, 1, u32(2) + "\x82"), false,
          "upstream sent unexpected push promise frame" },
        { frame(1, 0x0c, 1, std::string("\x10\x88", 2)), false,
          "upstream sent http2 frame with too long padding: 16 in frame 2" },
        { frame(1, 0x24, 1, "\x88"), false,
          "upstream sent headers frame with invalid length: 1" },
        /* after the header */
        { frame(0, 0, 3, "x"), true,
          "upstream sent data frame for unknown stream 3" },
        { frame(0, 0, 0, "x"), true,
          "upstream sent data frame for unknown stream 0" },
        { frame(0, 0x08, 1, ""), true, "upstream sent too short http2 frame" },
        { frame(0, 0x08, 1, "\x05xx"), true,
          "upstream sent http2 frame with too long padding: 5 in frame 3" },
        { frame(1, 0x04, 1, lit("grpc-status", "0")), true,
          "upstream sent trailer without end stream flag" },
        { frame(1, 0x05, 1, lit(":path", "/")), true,
          "upstream sent invalid trailer \":path: /\"" },
        { frame(1, 0x05, 1, "\xbe"), true, "upstream sent invalid trailer" },
        { frame(0, 1, 1, "") + frame(0, 0, 1, "x"), true,
          "upstream sent frame for closed stream 1" },
        { frame(0, 1, 1, "") + frame(3, 0, 1, u32(0))
          + frame(3, 0, 1, u32(0)), true,
          "upstream sent frame for closed stream 1" },
        { frame(3, 0, 1, u32(2)), true,
          "upstream rejected request with error 2" },
        { frame(0, 0, 1, std::string(10, 'x')), true,
          "upstream sent response body larger than indicated content "
          "length" },
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        fresh("/x");

        std::string in = c.in;
        // The last case alone gets a content-length, 3, so that its 10 bytes are too many. It is
        // recognised by comparing message pointers with the last row, so it has to stay last when
        // rows are added.
        if (c.after_header) {
            in = frame(1, 0x04, 1, std::string("\x88", 1)
                                   + (c.message == cases.back().message
                                      ? lit("content-length", "3") : ""))
                 + in;
        }

        vln_int_t rc = feed(in, {});

        // An unfinished exchange would also be something other than OK, so the message checked
        // next is what proves the refusal.
        EXPECT_NE(rc, VLN_OK);
        EXPECT_NE(log_.text().find(c.message), std::string::npos)
            << log_.text();
    }
}


TEST_F(Grpc, FlowControlOfTheResponse)
{
    std::string head = frame(1, 0x04, 1, "\x88");

    /* a frame past the stream window */
    ctx_->recv_window = 10;
    // One byte more than the stream's window of 10, while the connection's is still at its
    // largest, so the stream's check is the one that fails.
    EXPECT_NE(feed(head + frame(0, 0, 1, std::string(11, 'x')), {}), VLN_OK);
    EXPECT_NE(log_.text().find("upstream violated stream flow control, "
                               "received 11 data frame with window 10"),
              std::string::npos);

    fresh("/x");
    // fresh() has set the stream's window back to the largest, so here only the connection's can
    // be exceeded.
    h2c_.recv_window = 10;
    EXPECT_NE(feed(head + frame(0, 0, 1, std::string(11, 'x')), {}), VLN_OK);
    EXPECT_NE(log_.text().find("upstream violated connection flow control, "
                               "received 11 data frame with window 10"),
              std::string::npos);

    /* below 536870911 both windows are refilled by two WINDOW_UPDATEs */
    fresh("/x");
    // 536870911 is a quarter of the largest window. The 10 bytes take the connection to 536870906,
    // below it, while the stream is still above at 536871001; one low window is enough to refill
    // both.
    h2c_.recv_window = 536870911 + 5;
    ctx_->recv_window = 536870911 + 100;
    ASSERT_EQ(feed(head + frame(0, 0, 1, std::string(10, 'x')), {}), VLN_OK);
    // Each update adds just what is missing to 2147483647, the connection's on stream 0 first and
    // then the stream's. Adding more would overflow the peer's window.
    EXPECT_EQ(queued(), frame(8, 0, 0, u32(0x7fffffff - 536870906))
                        + frame(8, 0, 1, u32(0x7fffffff - 536871001)));
    EXPECT_EQ(h2c_.recv_window, 0x7fffffffu);
    EXPECT_EQ(ctx_->recv_window, 0x7fffffffu);
}


TEST_F(Grpc, WindowArithmetic)
{
    /* the initial window shrinks below what was sent: negative */
    ctx_->send_window = 50;
    put(frame(4, 0, 0, std::string("\x00\x04", 2) + u32(0)));
    EXPECT_EQ(vln_http_grpc_process_header(r_), VLN_AGAIN);
    // The change of the initial window, 0 - 65535, is added to what the stream has left, giving
    // -65485. The value has to be signed: sending resumes only when updates bring it above zero.
    EXPECT_EQ(ctx_->send_window, 50 - 65535);
    EXPECT_EQ(h2c_.init_window, 0u);

    /* a stream WINDOW_UPDATE moves it back up; the connection's apart */
    put(frame(8, 0, 1, u32(65535)) + frame(8, 0, 0, u32(7)));
    EXPECT_EQ(vln_http_grpc_process_header(r_), VLN_AGAIN);
    EXPECT_EQ(ctx_->send_window, 50);
    EXPECT_EQ(h2c_.send_window, 65542u);

    /* a change taking a positive window past the largest is refused */
    fresh("/x");
    // The window stands 10 below the largest. The setting raises the initial size by 11, from
    // 65535 to 65546, which is one too many.
    ctx_->send_window = 0x7fffffff - 10;
    put(frame(4, 0, 0, std::string("\x00\x04", 2) + u32(65535 + 11)));
    EXPECT_EQ(vln_http_grpc_process_header(r_),
              VLN_HTTP_UPSTREAM_INVALID_HEADER);

    /* a stream update past the largest is refused */
    fresh("/x");
    // Added to the 65535 the stream has, this increment gives exactly 2147483648, the smallest sum
    // past the limit.
    put(frame(8, 0, 1, u32(0x7fffffff - 65535 + 1)));
    EXPECT_EQ(vln_http_grpc_process_header(r_),
              VLN_HTTP_UPSTREAM_INVALID_HEADER);
    EXPECT_NE(log_.text().find("upstream sent too large window update"),
              std::string::npos);
}


TEST_F(Grpc, TooManyPingsWhileNoBufferIsFree)
{
    std::string in;
    // The pings arrive in one go, so none of the queued answers is sent and its buffer reused.
    // Each needs a new one, and the last of the 1001 goes over the limit of 1000.
    for (int i = 0; i < 1001; i++) {
        in += frame(6, 0, 0, "abcdefgh");
    }

    put(in);
    EXPECT_EQ(vln_http_grpc_process_header(r_),
              VLN_HTTP_UPSTREAM_INVALID_HEADER);
    EXPECT_NE(log_.text().find("upstream sent too many ping frames"),
              std::string::npos);

    fresh("/x");
    // A ping is 9 + 8 = 17 bytes, so this feeds exactly 1000 of them. That is still accepted and
    // the reader goes on waiting for a header.
    put(in.substr(0, 1000 * 17));
    EXPECT_EQ(vln_http_grpc_process_header(r_), VLN_AGAIN);
}


TEST_F(Grpc, EndlessTrailerBlockIsCutAtTheBufferSize)
{
    // The trailer frame has END_STREAM but not END_HEADERS, and the CONTINUATION frames after it
    // do not set that flag either, so the block would go on for as long as the peer sends.
    std::string in = frame(1, 0x04, 1, "\x88")
                     + frame(1, 0x01, 1, lit("x-a", std::string(100, 'v')));

    for (int i = 0; i < 100; i++) {
        in += frame(9, 0, 1, lit("x-a", std::string(100, 'v')));
    }

    EXPECT_NE(feed(in, {}), VLN_OK);
    EXPECT_NE(log_.text().find("upstream sent too big trailers"),
              std::string::npos);
    // A name of 3 and a value of 100 bytes make 103 for each field, so 40 fields would need 4120
    // bytes, more than a 4096-byte buffer. Of the 101 sent, fewer than 40 may have been stored.
    EXPECT_LT(fields(&u_->headers_in.trailers).size(), 40u);
}


/* The request block: the pseudo-header bytes, the lower-cased names
 * and the fields left out. */
TEST_F(Grpc, RequestBlockBytes)
{
    struct Case {
        int          method;
        std::string  name;
        std::string  uri;
        // False makes the writer ignore the client's raw URI and build the path from the parsed
        // uri and args.
        bool         valid;
        std::string  start;     /* the first bytes of the block */
    };

    u_char  tmp[64];
    size_t  n = vln_http_huff_encode((u_char *) "up.test:9", 9, tmp, 0);
    // 0x41 is a literal with the name of entry 1, ":authority", and the host follows as a Huffman
    // string. The host is the one in the context, not the client's Host field.
    std::string authority = std::string("\x41", 1) + (char) (0x80 | n)
                            + std::string((char *) tmp, n);

    u_char  pbuf[64];
    // The encoder returns the end of what it wrote, so the length is the difference from the
    // buffer's start.
    std::string path((char *) pbuf,
                     vln_http_v2_string_encode(pbuf, (u_char *) "/a%20b?q", 8,
                                               tmp, 0) - pbuf);

    // Static entries 2 and 3 are the methods GET and POST, 4 is the path "/" and 6 the scheme
    // http, so 0x82, 0x83, 0x84 and 0x86 each send a whole field in one byte. Another method or
    // path is a literal with that entry's name: 0x42 for PUT and 0x44 for the longer path.
    const std::vector<Case> cases = {
        { VLN_HTTP_GET, "GET", "/", true, "\x82\x86\x84" + authority },
        { VLN_HTTP_POST, "POST", "/", true, "\x83\x86\x84" + authority },
        { VLN_HTTP_PUT, "PUT", "/", true,
          std::string("\x42\x03PUT\x86\x84", 7) + authority },
        { VLN_HTTP_GET, "GET", "/a%20b?q", true,
          "\x82\x86\x44" + path + authority },
        /* an unusable client URI: the parsed one, escaped */
        { VLN_HTTP_GET, "GET", "/a b?q", false,
          "\x82\x86\x44" + path + authority },
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.uri);
        fresh(c.uri, {{"Connection", "close"}, {"X-Client", "One"},
                      {"Host", "h"}, {"TE", "gzip, trailers"}});
        r_->method = c.method;
        r_->method_name = text(c.name);
        r_->valid_unparsed_uri = c.valid;
        // The parsed form has the space decoded. Escaping it again gives "/a%20b?q", so both this
        // case and the one before it expect the same bytes.
        if (!c.valid) {
            r_->uri = text("/a b");
            r_->args = text("q");
        }

        ASSERT_EQ(vln_http_grpc_create_request(r_), VLN_OK) << log_.text();

        std::string out = request_bytes();
        // A new connection starts with 64 bytes of its own, the 24-byte preface and the frames
        // after it. The 9-byte head of the HEADERS frame follows, so the block begins at 73.
        ASSERT_GT(out.size(), 73u);
        EXPECT_EQ(out.substr(0, 24), "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");

        /* no body: END_STREAM and END_HEADERS on the one HEADERS frame */
        std::string head = out.substr(64, 9);
        size_t len = ((u_char) head[0] << 16) | ((u_char) head[1] << 8)
                     | (u_char) head[2];
        EXPECT_EQ(head.substr(3), std::string("\x01\x05\x00\x00\x00\x01", 6));
        // The frame's length reaches to the very end of the output, so no DATA frame follows a
        // request without a body.
        EXPECT_EQ(len, out.size() - 73);

        std::string blk = out.substr(73);
        EXPECT_EQ(blk.substr(0, c.start.size()), c.start);

        /* TE from $grpc_internal_trailers; the client's fields of the
         * table's names not passed, others lower-cased */
        std::string rest = blk.substr(c.start.size());
        u_char buf[128];
        // The one buffer is used for each string in turn, which works because the result is copied
        // before the next call. The last argument is 1 for names, which are lower-cased, and 0 for
        // values.
        std::string te((char *) buf,
                       vln_http_v2_string_encode(buf, (u_char *) "te", 2,
                                                 tmp, 1) - buf);
        std::string tr((char *) buf,
                       vln_http_v2_string_encode(buf, (u_char *) "trailers",
                                                 8, tmp, 0) - buf);
        std::string xc((char *) buf,
                       vln_http_v2_string_encode(buf, (u_char *) "x-client",
                                                 8, tmp, 1) - buf);
        // The name and value have to be neighbours: the client's "gzip, trailers" is cut down to
        // "trailers", the one TE value that HTTP/2 allows.
        EXPECT_NE(rest.find(std::string(1, '\0') + te + tr),
                  std::string::npos);
        EXPECT_NE(rest.find(std::string(1, '\0') + xc), std::string::npos);
        EXPECT_EQ(rest.find("close"), std::string::npos);
        EXPECT_EQ(rest.find("gzip"), std::string::npos);
    }

    /* a client that does not take trailers: no TE at all */
    fresh("/", {{"TE", "gzip"}});
    r_->method = VLN_HTTP_GET;
    ASSERT_EQ(vln_http_grpc_create_request(r_), VLN_OK);
    u_char buf[16];
    std::string te((char *) buf,
                   vln_http_v2_string_encode(buf, (u_char *) "te", 2, tmp, 1)
                   - buf);
    EXPECT_EQ(request_bytes().find(std::string(1, '\0') + te),
              std::string::npos);
}


/* The HTTP proxy's request on the same writer: a HEAD as a literal,
 * the hop's fields and the default Host left out, a configured body in
 * a DATA frame of its own. */
TEST_F(Grpc, ProxyRequestLeavesTheHopBehind)
{
    fresh("/", {{"Keep-Alive", "5"}, {"X-Client", "c"}});

    vln_array_t *rows = vln_array_create(pool_, 4,
                                         sizeof(vln_http_grpc_header_t));
    // The value is a cleared complex value with just its text set, so it holds no variables and
    // evaluates to that text.
    auto row = [&](const char *name, const char *value) {
        vln_http_grpc_header_t *h =
            (vln_http_grpc_header_t *) vln_array_push(rows);
        h->name = text(name);
        h->value = (vln_http_complex_value_t *)
                       vln_pcalloc(pool_, sizeof(vln_http_complex_value_t));
        h->value->value = text(value);
    };
    // The first three rows have to be left out, Host because the request names its own host and
    // the other two because HTTP/2 has no such connection fields. Only X-Set remains.
    row("Host", "default.host");
    row("Connection", "close");
    row("Transfer-Encoding", "chunked");
    row("X-Set", "s");

    vln_str_t host = text("a.test"), set_body = text("body!");

    vln_http_grpc_request_t rq;
    // Fields not set below stay zero, which the writer takes as not asked for.
    vln_memzero(&rq, sizeof(rq));
    rq.method = text("HEAD");
    rq.path = text("/p");
    rq.host = &host;
    rq.rows = rows;
    // The location's hash of header names decides which client fields are held back, as it does
    // for grpc_pass itself.
    rq.hash = &glcf_->headers.hash;
    rq.pass_headers = 1;
    rq.hop_fields = 1;
    rq.set_body = &set_body;

    ASSERT_EQ(vln_http_grpc_build_request(r_, &rq), VLN_OK) << log_.text();

    std::string out = request_bytes();
    // The block is taken from behind the first HEADERS head up to the 5 bytes of the body. The
    // head of the DATA frame is still at its end, which does not disturb the searches below.
    std::string blk = out.substr(73, out.size() - 73 - 5);

    // 0x42 is a literal with the name ":method" and 4 is the length of HEAD; the static table has
    // entries for GET and POST only.
    EXPECT_EQ(blk.substr(0, 6), std::string("\x42\x04HEAD", 6));
    EXPECT_EQ(out.substr(out.size() - 5), "body!");
    /* the HEADERS frame does not end the stream: the body follows */
    EXPECT_EQ((u_char) out[64 + 4], 0x04);

    for (const char *gone : {"default.host", "close", "chunked", "5"}) {
        EXPECT_EQ(blk.find(gone), std::string::npos) << gone;
    }

    u_char tmp[32], buf[32];
    std::string xs((char *) buf,
                   vln_http_v2_string_encode(buf, (u_char *) "x-set", 5, tmp,
                                             1) - buf);
    EXPECT_NE(blk.find(xs), std::string::npos);
}


TEST_F(Grpc, LongBlockIsCutIntoContinuationFrames)
{
    // A block of 40000 bytes needs three frames of up to 16384. The cut happens in place, so the
    // buffer must have room for the extra heads; two are needed, 18 bytes, and there is space for
    // three.
    vln_buf_t  *b = vln_create_temp_buf(pool_, 9 + 40000 + 9 * 3);
    u_char     *head = b->last;

    // The head has a length and flags of zero, which the cut fills in. The stream id 1 is already
    // there and has to be copied to each new head.
    memcpy(head, "\0\0\0\x01\0\0\0\0\x01", 9);
    for (int i = 0; i < 40000; i++) {
        // The pattern repeats every 251 bytes, which does not divide the frame size, so a piece
        // that was moved to the wrong place or overwritten shows up as a wrong byte.
        head[9 + i] = (u_char) (i % 251);
    }
    b->last = head + 9 + 40000;

    vln_http_grpc_cut_block(head, b, 1);

    ASSERT_EQ(b->last - head, 9 + 40000 + 18);

    // 40000 - 2 * 16384 leaves 7232. The first frame keeps the type HEADERS, the others are
    // CONTINUATION, and END_HEADERS is set on the last one only.
    struct { size_t len; u_char type, flags; } want[] = {
        { 16384, 1, 0 }, { 16384, 9, 0 }, { 7232, 9, 4 }
    };

    u_char *p = head;
    std::string payload;
    for (auto &w : want) {
        size_t len = ((size_t) p[0] << 16) | ((size_t) p[1] << 8) | p[2];
        EXPECT_EQ(len, w.len);
        EXPECT_EQ(p[3], w.type);
        EXPECT_EQ(p[4], w.flags);
        EXPECT_EQ(vln_http_v2_parse_sid(&p[5]), 1u);
        payload.append((char *) p + 9, len);
        // The next head is found from the length just read, so a wrong length would also break the
        // checks of the frames after it.
        p += 9 + len;
    }

    ASSERT_EQ(payload.size(), 40000u);
    for (int i = 0; i < 40000; i++) {
        ASSERT_EQ((u_char) payload[i], (u_char) (i % 251)) << i;
    }
}


TEST_F(Grpc, ReusedConnectionGetsItsIdInEveryHead)
{
    // The Huffman code of this character is longer than a byte, so the value does not shrink. At
    // 30000 bytes the block is over 16384 and needs more than one frame.
    fresh("/x", {{"X-Big", std::string(30000, '\x7e')}});
    ASSERT_EQ(vln_http_grpc_create_request(r_), VLN_OK);

    vln_buf_t *b = u_->request_bufs->buf;
    ctx_->id = 5;
    vln_http_grpc_rewrite_ids(ctx_, b);

    /* no preface on a reused connection, and stream 5 in each head */
    EXPECT_EQ(b->pos, b->start + 64);
    int heads = 0;
    // The walk goes from head to head by the lengths, so an id written at a wrong place would
    // leave some head with its old one.
    for (u_char *p = b->pos; p < b->last; heads++) {
        EXPECT_EQ(vln_http_v2_parse_sid(&p[5]), 5u);
        p += 9 + vln_http_v2_parse_length(p);
    }
    EXPECT_GE(heads, 2);

    // The same buffer may have to go to a new connection afterwards. With id 1 the start is put
    // back to the preface, so the rewrite can be repeated in either direction.
    ctx_->id = 1;
    vln_http_grpc_rewrite_ids(ctx_, b);
    EXPECT_EQ(b->pos, b->start);
    EXPECT_EQ(vln_http_v2_parse_sid(&b->start[64 + 5]), 1u);
}


TEST_F(Grpc, KeepaliveOnlyWhenCleanAndIdsRemain)
{
    // The smallest state that allows reuse: the response is complete and the request fully sent,
    // with the other flags clear from fresh().
    ctx_->done = 1;
    ctx_->output_closed = 1;
    vln_http_grpc_keepalive_check(r_, ctx_);
    EXPECT_TRUE(u_->keepalive);

    /* indexing asked after the peer said its table is empty */
    fresh("/x");
    ctx_->done = 1;
    ctx_->output_closed = 1;
    ctx_->indexing = 1;
    ctx_->connection->table_cleared = 1;
    vln_http_grpc_keepalive_check(r_, ctx_);
    EXPECT_TRUE(u_->keepalive);

    // Each row takes away one condition from that state, so a check missing from the function
    // fails under its own name.
    struct { const char *what; void (*spoil)(vln_http_grpc_ctx_t *); } rows[] = {
        { "goaway", [](vln_http_grpc_ctx_t *c) { c->goaway = 1; } },
        { "output open", [](vln_http_grpc_ctx_t *c) { c->output_closed = 0; } },
        { "blocked", [](vln_http_grpc_ctx_t *c) { c->output_blocked = 1; } },
        { "mid-frame", [](vln_http_grpc_ctx_t *c) { c->state = 3; } },
        { "not done", [](vln_http_grpc_ctx_t *c) { c->done = 0; } },
        { "ids used up", [](vln_http_grpc_ctx_t *c) {
              // Client stream ids go up by 2 and have 31 bits, so from here the next one would be
              // past the largest, 2147483647.
              c->connection->id = 0x7fffffff - 1; } },
        { "indexing, table not cleared", [](vln_http_grpc_ctx_t *c) {
              // Without a cleared table the peer's entries may still be in use, and the next
              // request on this connection could not interpret them.
              c->indexing = 1; c->connection->table_cleared = 0; } },
    };

    for (auto &row : rows) {
        SCOPED_TRACE(row.what);
        fresh("/x");
        // Both flags are set again for each row before it is spoiled, because fresh() has just
        // replaced the context.
        ctx_->done = 1;
        ctx_->output_closed = 1;
        row.spoil(ctx_);
        vln_http_grpc_keepalive_check(r_, ctx_);
        EXPECT_FALSE(u_->keepalive);
    }
}


} // namespace
