/*
 * FastCGI records: the parameter lengths, the start of a request, STDIN
 * records over memory and file buffers, the record header parser fed a
 * byte at a time with each refusal, STDERR logging; and the request the
 * module builds from a configuration (parameters, header lines, the
 * size limit), plus the directives' refusals.
 */
#include "http_request_util.h"
#include "vln_http_fastcgi.h"

#include <string>
#include <vector>

namespace {

using httptest::HttpReq;

// Takes an explicit length because the records contain NUL bytes, at which a plain C string would
// end.
std::string bytes(u_char *p, size_t n) { return std::string((char *) p, n); }

// Builds the expected 8-byte record header: version 1, the type, request id 1 in two bytes, the
// content length with its high byte first, the padding length and a zero byte. For example, hdr(6,
// 0x0102, 5) gives 01 06 00 01 01 02 05 00.
std::string hdr(int type, size_t len, size_t padding)
{
    std::string s = { 1, (char) type, 0, 1, (char) (len >> 8),
                      (char) (len & 0xff), (char) padding, 0 };
    return s;
}


// A length up to 127 takes one byte. From 128 on it takes four, high byte first, with the top bit
// of the first byte set as the mark, so 128 becomes 80 00 00 80.
TEST(FastcgiRecord, ParameterLengths)
{
    struct { size_t len; std::string wire; } cases[] = {
        { 0, std::string(1, '\0') },
        { 127, "\x7f" },
        { 128, std::string("\x80\x00\x00\x80", 4) },
        { 65535, std::string("\x80\x00\xff\xff", 4) },
        { 65536, std::string("\x80\x01\x00\x00", 4) },
    };

    for (auto &c : cases) {
        u_char buf[8];
        // The returned pointer is the end of what was written, so p - buf also checks how many
        // bytes the length took.
        u_char *p = vln_http_fastcgi_write_length(buf, c.len);
        EXPECT_EQ(bytes(buf, p - buf), c.wire) << c.len;
    }

    // The size counts both length fields as well as the name and value. 127 and 127 give 1 + 1 +
    // 254 = 256; a name of 128 makes its own length field four bytes, giving 4 + 1 + 255 = 260.
    EXPECT_EQ(vln_http_fastcgi_param_size(127, 127), 2u + 254);
    EXPECT_EQ(vln_http_fastcgi_param_size(128, 127), 5u + 255);
    EXPECT_EQ(vln_http_fastcgi_param_size(127, 128), 5u + 255);
    EXPECT_EQ(vln_http_fastcgi_param_size(128, 128), 8u + 256);
}


// The fixed 24 bytes are three groups of eight: the header of the begin record, its body, and the
// header of the PARAMS record whose content the caller appends.
TEST(FastcgiRecord, StartOfTheRequest)
{
    u_char buf[24];

    // The length 0x1234 lands in bytes 20 and 21 and the padding 4 in byte 22. The request tests
    // below read the same offsets.
    vln_http_fastcgi_write_start(buf, 0, 0x1234, 4);
    EXPECT_EQ(bytes(buf, 24),
              std::string("\x01\x01\x00\x01\x00\x08\x00\x00"
                          "\x00\x01\x00\x00\x00\x00\x00\x00"
                          "\x01\x04\x00\x01\x12\x34\x04\x00", 24));

    // The second argument asks to keep the connection, which sets the flags byte of the begin
    // body: offset 8 for the header plus 2 for the role.
    vln_http_fastcgi_write_start(buf, 1, 8, 0);
    EXPECT_EQ(buf[10], 1);
    EXPECT_EQ(bytes(buf + 16, 8), hdr(4, 8, 0));

    // Padding fills the content up to a multiple of 8 and is never a full 8: a length of 1 needs
    // 7, 8 needs 0, 65535 needs 1.
    for (size_t len : { 0, 1, 7, 8, 9, 65535 }) {
        EXPECT_EQ((len + vln_http_fastcgi_padding(len)) % 8, 0u) << len;
        EXPECT_LT(vln_http_fastcgi_padding(len), 8u);
    }
}


// Frames a body as STDIN records and decodes the result again, so tests can state just the
// expected content and padding lengths.
class FastcgiStdin : public ::testing::Test {
protected:
    void SetUp() override
    {
        pool_ = vln_create_pool(4096, log_.get());
    }

    // Buffers and chain links all come from the pool, so destroying it is the only cleanup.
    void TearDown() override { vln_destroy_pool(pool_); }

    /* The records of bufs as (content length, padding) pairs, checking
     * that each content is the body's next bytes, and the whole wire. */
    std::vector<std::pair<size_t, size_t>> records(vln_chain_t *bufs,
                                                   const std::string &body)
    {
        // Room for exactly one record header. With an empty body no other buffer is added, and the
        // closing empty record is written into this one.
        vln_buf_t *first = vln_create_temp_buf(pool_, 8);
        // ll points at the place where the next link is to be hooked in; the call moves both ll
        // and last forward as it appends.
        vln_chain_t *head = vln_alloc_chain_link(pool_), **ll = &head->next;
        head->buf = first;
        head->next = NULL;
        vln_buf_t *last = first;

        EXPECT_EQ(vln_http_fastcgi_stdin_records(pool_, bufs, &last, &ll,
                                                 (vln_buf_tag_t) this),
                  VLN_OK);
        // Must follow the framing, since it writes the empty record that ends STDIN into whichever
        // buffer is now last.
        vln_http_fastcgi_stdin_end(last);
        EXPECT_TRUE(last->last_buf);

        std::string wire;
        for (vln_chain_t *cl = head; cl; cl = cl->next) {
            vln_buf_t *b = cl->buf;
            // No file is opened: the offsets of a file buffer are applied to body, which plays the
            // file's content.
            if (b->in_file) {
                wire += body.substr(b->file_pos, b->file_last - b->file_pos);
            } else {
                wire += bytes(b->pos, b->last - b->pos);
            }
        }

        std::vector<std::pair<size_t, size_t>> out;
        std::string content;
        size_t at = 0;
        for (;;) {
            EXPECT_GE(wire.size(), at + 8);
            // The expectation alone would not stop the loop, and the reads below need a full
            // header.
            if (wire.size() < at + 8) break;
            EXPECT_EQ(wire.substr(at, 4), std::string("\x01\x05\x00\x01", 4));
            // The casts to u_char matter where char is signed: 32768 is sent as 80 00, and the 80
            // would otherwise turn negative.
            size_t len = ((u_char) wire[at + 4] << 8) | (u_char) wire[at + 5];
            size_t pad = (u_char) wire[at + 6];
            at += 8;
            // The empty record ends the stream and is not reported to the caller; the check after
            // the loop then makes sure that it was the last thing on the wire.
            if (len == 0) break;
            content += wire.substr(at, len);
            // Padding must be zeros, not leftovers of the buffer's memory.
            EXPECT_EQ(wire.substr(at + len, pad), std::string(pad, '\0'));
            at += len + pad;
            out.push_back({ len, pad });
        }
        EXPECT_EQ(at, wire.size()) << "bytes after the empty record";
        EXPECT_EQ(content, body);
        return out;
    }

    // Wraps a copy of s in a chain of a single link. The buffer is sized to fit exactly, so the
    // copy fills it.
    vln_chain_t *memory(const std::string &s)
    {
        vln_buf_t *b = vln_create_temp_buf(pool_, s.size());
        memcpy(b->pos, s.data(), s.size());
        b->last += s.size();
        vln_chain_t *cl = vln_alloc_chain_link(pool_);
        cl->buf = b;
        cl->next = NULL;
        return cl;
    }

    vln_pool_t    *pool_;
    vln_test::Log   log_;
};


TEST_F(FastcgiStdin, SplitsIntoRecordsOfAtMost32768)
{
    std::string body(70000, 'x');
    // Varying bytes make content that is shifted by a few positions fail the comparison.
    for (size_t i = 0; i < body.size(); i++) body[i] = (char) (i * 7);

    using R = std::vector<std::pair<size_t, size_t>>;

    // 70000 is 32768 + 32768 + 4464, and both sizes are multiples of 8, so no padding is needed.
    // One byte more leaves 4465, which takes 7 bytes of padding.
    EXPECT_EQ(records(memory(body), body),
              (R{ { 32768, 0 }, { 32768, 0 }, { 4464, 0 } }));

    std::string odd = body + "y";
    EXPECT_EQ(records(memory(odd), odd),
              (R{ { 32768, 0 }, { 32768, 0 }, { 4465, 7 } }));

    // Without a body, only the closing empty record is sent.
    EXPECT_EQ(records(NULL, ""), R{});

    /* two buffers are framed one after the other */
    vln_chain_t *two = memory("abc");
    // Records do not span buffers: the 3 bytes get a record of their own with padding 5, and 32770
    // splits into 32768 and 2, the latter with padding 6.
    two->next = memory(std::string(32770, 'z'));
    EXPECT_EQ(records(two, "abc" + std::string(32770, 'z')),
              (R{ { 3, 5 }, { 32768, 0 }, { 2, 6 } }));
}


// The buffer carries just a range of offsets, with no bytes in memory, so its framing has to be
// worked out from file_pos and file_last: 40000 is 32768 + 7232.
TEST_F(FastcgiStdin, FileRangesAreFramedWithoutReading)
{
    std::string body(40000, 'f');
    vln_buf_t *b = vln_calloc_buf(pool_);
    b->in_file = 1;
    b->file_pos = 0;
    b->file_last = body.size();
    vln_chain_t *cl = vln_alloc_chain_link(pool_);
    cl->buf = b;
    cl->next = NULL;

    using R = std::vector<std::pair<size_t, size_t>>;
    EXPECT_EQ(records(cl, body), (R{ { 32768, 0 }, { 7232, 0 } }));
}


class FastcgiParser : public ::testing::Test {
protected:
    /* Feeds s a byte at a time; the last result. */
    vln_int_t feed(vln_http_fastcgi_ctx_t *f, const std::string &s)
    {
        vln_int_t rc = VLN_AGAIN;
        std::string copy = s;
        for (size_t i = 0; i < copy.size(); i++) {
            f->pos = (u_char *) &copy[i];
            f->last = f->pos + 1;
            rc = vln_http_fastcgi_process_record(f, log_.get());
            if (rc != VLN_AGAIN) {
                EXPECT_EQ(i, copy.size() - 1) << "ended early";
                break;
            }
        }
        return rc;
    }

    vln_test::Log  log_;
};


// Covers the three accepted types first, then a refusal at each of the first four header bytes.
// The two bytes of the length 0x0102 differ, so reading them in the wrong order would give 0x0201.
TEST_F(FastcgiParser, HeadersAcrossReadsAndEveryRefusal)
{
    for (int type : { 6, 7, 3 }) {
        // The parser begins at the first header byte only if the state is zero.
        vln_http_fastcgi_ctx_t f = {};
        ASSERT_EQ(feed(&f, hdr(type, 0x0102, 5)), VLN_OK);
        EXPECT_EQ(f.type, (vln_uint_t) type);
        EXPECT_EQ(f.length, 0x0102u);
        EXPECT_EQ(f.padding, 5u);
        // After a full header, the next bytes are the record's content.
        EXPECT_EQ(f.state, (vln_uint_t) vln_http_fastcgi_st_data);
    }

    // The explicit counts keep the NUL bytes, which would otherwise cut a record short. Each
    // record ends at the byte that must be refused.
    struct { std::string rec; const char *message; } bad[] = {
        { std::string("\x02", 1),
          "upstream sent unsupported FastCGI protocol version: 2" },
        { std::string("\x01\x04", 2),
          "upstream sent invalid FastCGI record type: 4" },
        { std::string("\x01\x02", 2),
          "upstream sent invalid FastCGI record type: 2" },
        { std::string("\x01\x06\x01", 3),
          "upstream sent unexpected FastCGI request id high byte: 1" },
        { std::string("\x01\x06\x00\x02", 4),
          "upstream sent unexpected FastCGI request id low byte: 2" },
    };

    for (auto &c : bad) {
        vln_http_fastcgi_ctx_t f = {};
        // Drops the previous row's message, which could otherwise satisfy the search.
        log_.clear();
        /* the refusal comes at the byte that is wrong, the last one */
        std::string rec = c.rec;
        // The loop is written out, not left to feed(), because the position is checked afterwards
        // and rec has to be still alive.
        vln_int_t rc = VLN_AGAIN;
        for (size_t i = 0; i < rec.size() && rc == VLN_AGAIN; i++) {
            f.pos = (u_char *) &rec[i];
            f.last = f.pos + 1;
            rc = vln_http_fastcgi_process_record(&f, log_.get());
        }
        EXPECT_EQ(rc, VLN_ERROR) << c.message;
        // A refusal leaves pos on the offending byte, not past it. This also shows that the bytes
        // before it were accepted.
        EXPECT_EQ((u_char *) f.pos, (u_char *) &rec[0] + rec.size() - 1);
        EXPECT_NE(log_.text().find(c.message), std::string::npos)
            << log_.text();
    }
}


TEST(FastcgiStderr, TrimmedAndCaught)
{
    vln_test::Log log;
    vln_pool_t *pool = vln_create_pool(1024, log.get());
    // The texts to look for in STDERR output; finding one turns the result from VLN_OK into
    // VLN_ERROR.
    vln_array_t *catches = vln_array_create(pool, 1, sizeof(vln_str_t));
    vln_str_t *s = (vln_str_t *) vln_array_push(catches);
    vln_str_set(s, "Fatal");

    // The 26 bytes include a NUL at offset 9, so the length is given by hand.
    std::string text("PHP said \0 Fatal error. \r\n", 26);
    u_char *p = (u_char *) text.data();

    // With no list to search, the text is logged and nothing else can come of it.
    EXPECT_EQ(vln_http_fastcgi_stderr(log.get(), p, p + text.size(), NULL),
              VLN_OK);
    /* the log shows the NUL escaped; the trailing ". \r\n" is gone */
    EXPECT_NE(log.text().find(
                  "FastCGI sent in stderr: \"PHP said \\x00 Fatal error\""),
              std::string::npos) << log.text();

    /* a text past a NUL is still found */
    EXPECT_EQ(vln_http_fastcgi_stderr(log.get(), p, p + text.size(), catches),
              VLN_ERROR);
    // The first 12 bytes end at the "F" of "Fatal". The rest of the word follows in memory, so the
    // search must respect the end it is given.
    EXPECT_EQ(vln_http_fastcgi_stderr(log.get(), p, p + 12, catches), VLN_OK);

    vln_destroy_pool(pool);
}


/* The request the module builds for a location's configuration. */
class FastcgiRequest : public HttpReq {
protected:
    /* Parses server text; the request's bytes for uri with headers, or
     * "" when create_request failed. */
    std::string build(const std::string &uri,
        const std::vector<std::pair<std::string, std::string>> &headers = {})
    {
        // The configuration must be loaded by http() before this call; only the uri and headers
        // are passed here.
        vln_http_request_t *r = request(uri, headers);
        r->method_name = text("GET");
        r->headers_in.server = text("site.test");

        // The upstream and the module's context are set up by hand because create_request is
        // called directly. Both start zeroed, and the context must sit at the module's own index.
        vln_http_upstream_t *u = (vln_http_upstream_t *)
            vln_pcalloc(pool_, sizeof(vln_http_upstream_t));
        r->upstream = u;
        r->ctx[vln_http_fastcgi_module.ctx_index] =
            vln_pcalloc(pool_, sizeof(vln_http_fastcgi_ctx_t));

        if (vln_http_fastcgi_create_request(r) != VLN_OK) {
            return "";
        }

        std::string out;
        // The request is spread over a chain of memory buffers, joined here into one string.
        for (vln_chain_t *cl = u->request_bufs; cl; cl = cl->next) {
            out += bytes(cl->buf->pos, cl->buf->last - cl->buf->pos);
        }
        return out;
    }

    /* The parameters of a request's bytes, in order. */
    static std::vector<std::pair<std::string, std::string>>
    params(const std::string &wire)
    {
        std::vector<std::pair<std::string, std::string>> out;
        // Bytes 20 and 21 hold the content length of the PARAMS record, and its content starts at
        // 24, after the fixed start of the request.
        size_t len = ((u_char) wire[20] << 8) | (u_char) wire[21];
        size_t at = 24, end = 24 + len;

        // Reads one length and moves at past it. A set top bit means four bytes, and the mask
        // removes that bit: 80 00 00 80 gives 128.
        auto length = [&](size_t &n) {
            if ((u_char) wire[at] & 0x80) {
                n = (((u_char) wire[at] & 0x7f) << 24)
                    | ((u_char) wire[at + 1] << 16)
                    | ((u_char) wire[at + 2] << 8) | (u_char) wire[at + 3];
                at += 4;
            } else {
                n = (u_char) wire[at++];
            }
        };

        while (at < end) {
            size_t n, v;
            // Both lengths come before the name, so they are read in this order ahead of either
            // text.
            length(n);
            length(v);
            out.push_back({ wire.substr(at, n), wire.substr(at + n, v) });
            at += n + v;
        }
        // A last entry running over the record's stated length would leave at beyond end.
        EXPECT_EQ(at, end);
        return out;
    }
};


TEST_F(FastcgiRequest, ParametersHeadersAndTheEnd)
{
    // The three empty values behave differently. EMPTY is left out because of if_not_empty, KEPT
    // is sent with an empty value, and HTTP_X_SECRET is not sent and also suppresses the client's
    // X-Secret header. V127 and V128 lie on either side of the change in length encoding.
    ASSERT_EQ(http("server { server_name site.test;\n"
                   "  location / { fastcgi_pass 127.0.0.1:9;\n"
                   "    fastcgi_param SCRIPT_NAME $uri;\n"
                   "    fastcgi_param EMPTY \"\" if_not_empty;\n"
                   "    fastcgi_param KEPT \"\";\n"
                   "    fastcgi_param HTTP_X_SECRET \"\";\n"
                   "    fastcgi_param V127 " + std::string(127, 'a') + ";\n"
                   "    fastcgi_param V128 " + std::string(128, 'b') + ";\n"
                   "  }\n"
                   "}\n"), "");

    std::string wire = build("/a.php", {
        { "Host", "client.test" }, { "Cookie", "a=1" },
        { "X-Secret", "s" }, { "Accept-Encoding", "gzip" },
        { "cookie", "b=2" }, { "accept-encoding", "br" },
        { "x_odd-Name", "v" } });

    ASSERT_FALSE(wire.empty()) << log_.text();
    EXPECT_EQ(wire.substr(0, 8), hdr(1, 8, 0));

    using P = std::vector<std::pair<std::string, std::string>>;
    // Configured parameters come first in their order, then the header lines. Names match without
    // regard to case, and repeated headers are joined: cookies with "; ", Accept-Encoding with ",
    // ". A header name is upper-cased and its dash becomes an underscore, so x_odd-Name turns into
    // HTTP_X_ODD_NAME. HTTP_HOST is the server's name, not the client's "client.test".
    EXPECT_EQ(params(wire), (P{
        { "SCRIPT_NAME", "/a.php" },
        { "KEPT", "" },
        { "V127", std::string(127, 'a') },
        { "V128", std::string(128, 'b') },
        { "HTTP_HOST", "site.test" },
        { "HTTP_COOKIE", "a=1; b=2" },
        { "HTTP_ACCEPT_ENCODING", "gzip, br" },
        { "HTTP_X_ODD_NAME", "v" } }));

    /* the 127-byte value has a one-byte length, the 128-byte one four */
    EXPECT_NE(wire.find("\x04\x7fV127"), std::string::npos);
    EXPECT_NE(wire.find(std::string("\x04\x80\x00\x00\x80V128", 9)),
              std::string::npos);

    /* padding to 8, the empty PARAMS record, the empty STDIN record */
    size_t len = ((u_char) wire[20] << 8) | (u_char) wire[21];
    size_t pad = (u_char) wire[22];
    EXPECT_EQ((len + pad) % 8, 0u);
    EXPECT_EQ(wire.substr(24 + len, pad), std::string(pad, '\0'));
    // The comparison runs to the end of the wire, so nothing may follow the two empty records.
    EXPECT_EQ(wire.substr(24 + len + pad), hdr(4, 0, 0) + hdr(5, 0, 0));
}


// A record's length field has 16 bits, so 65535 is the largest block that fits and one byte more
// must fail.
TEST_F(FastcgiRequest, TheParameterRecordLimit)
{
    /* HTTP_HOST "site.test" takes 1 + 1 + 9 + 9 bytes; BIG's value
     * brings the block to 65535 exactly (name 3 and 8 length bytes) */
    const size_t value = 65535 - 20 - (1 + 4 + 3);

    for (size_t extra : { 0, 1 }) {
        reset();
        ASSERT_EQ(http("server { server_name site.test;\n"
                       "  location / { fastcgi_pass 127.0.0.1:9;\n"
                       "    fastcgi_param BIG $arg_v;\n  }\n}\n"), "");
        std::string wire = build("/x?v=" + std::string(value + extra, 'v'));

        if (extra == 0) {
            ASSERT_FALSE(wire.empty()) << log_.text();
            // Length ff ff, followed by padding 1, since 65535 + 1 is a multiple of 8.
            EXPECT_EQ(wire.substr(20, 3), std::string("\xff\xff\x01", 3));
        } else {
            // The request is refused, not cut short, and the log names the size that was reached.
            EXPECT_EQ(wire, "");
            EXPECT_NE(log_.text().find(
                          "fastcgi request record is too big: 65536"),
                      std::string::npos) << log_.text();
        }
    }
}


// The parameters set at server level reach both locations, and HTTP_HOST is sent even with the
// client's headers turned off. In the pattern, ".+?" takes as little as it can, so the first
// ".php" followed by a slash or the end closes the script: "/s/x.php/y/z.php/w" splits after
// "x.php". The second group is optional, which lets "/s/a.php" match with empty path info.
TEST_F(FastcgiRequest, ScriptNameAndPathInfo)
{
    /* the variables are not hashed: a table reads them by index */
    ASSERT_EQ(http("server { server_name site.test;\n"
                   "  fastcgi_pass_request_headers off;\n"
                   "  fastcgi_param SN $fastcgi_script_name;\n"
                   "  fastcgi_param PI $fastcgi_path_info;\n"
                   "  location /s/ { fastcgi_pass 127.0.0.1:9;\n"
                   "    fastcgi_index index.php;\n"
                   "    fastcgi_split_path_info ^(/s/.+?\\.php)(/.*)?$; }\n"
                   "  location /plain/ { fastcgi_pass 127.0.0.1:9;\n"
                   "    fastcgi_index i.php; }\n"
                   "}\n"), "");

    struct { const char *uri, *script, *info; } cases[] = {
        { "/s/a.php/b", "/s/a.php", "/b" },
        { "/s/a.php", "/s/a.php", "" },
        { "/s/x.php/y/z.php/w", "/s/x.php", "/y/z.php/w" },
        { "/s/dir/", "/s/dir/index.php", "" },       /* no match, "/" */
        { "/plain/d/", "/plain/d/i.php", "" },
        { "/plain/a.php/b", "/plain/a.php/b", "" },  /* no regex */
    };

    using P = std::vector<std::pair<std::string, std::string>>;

    // The configuration is loaded once and serves all the rows; each build() makes a new request.
    for (auto &c : cases) {
        EXPECT_EQ(params(build(c.uri)), (P{ { "SN", c.script },
                                            { "PI", c.info },
                                            { "HTTP_HOST", "site.test" } }))
            << c.uri;
    }
}


// Messages are searched for as a part of the log, so the rows leave out the level and position.
// The last row is a warning for an ignored directive and not a refusal.
TEST_F(FastcgiRequest, DirectiveRefusals)
{
    struct { std::string conf; const char *message; } cases[] = {
        { "fastcgi_split_path_info ^(.+\\.php)$;",
          "pattern \"^(.+\\.php)$\" must have 2 captures" },
        { "fastcgi_cache zone;",
          "\"fastcgi_cache\" zone \"zone\" is unknown" },
        { "fastcgi_cache_use_stale error http_502;",
          "invalid value \"http_502\"" },
        { "fastcgi_next_upstream error http_502;",
          "invalid value \"http_502\"" },
        { "fastcgi_pass 127.0.0.1:9; fastcgi_pass 127.0.0.1:9;",
          "is duplicate" },
        { "fastcgi_send_lowat 1k;",
          "\"fastcgi_send_lowat\" is not supported, ignored" },
    };

    for (auto &c : cases) {
        reset();
        std::string msg = http("server { location / { " + c.conf + " } }");
        EXPECT_NE(msg.find(c.message), std::string::npos)
            << c.conf << ": " << msg;
    }

    /* FastCGI has no default key */
    reset();
    // The zone is declared here, so the complaint is about the missing key and not about an
    // unknown zone.
    std::string msg = http("fastcgi_cache_path c keys_zone=a:1m;"
                           " server { location / { fastcgi_pass 127.0.0.1:9;"
                           " fastcgi_cache a; } }");
    EXPECT_NE(msg.find("no \"fastcgi_cache_key\" for \"fastcgi_cache\""),
              std::string::npos) << msg;

    reset();
    // With the cache off, neither a zone nor a key is required. http_503 is accepted where the
    // table's http_502 was not.
    EXPECT_EQ(http("server { location / { fastcgi_cache off;"
                   " fastcgi_next_upstream error http_503; } }"), "");
    EXPECT_TRUE(ok());
}

} // namespace
