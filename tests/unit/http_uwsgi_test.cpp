/*
 * The uwsgi packet and the SCGI netstring as the modules write them:
 * the header bytes, 2-byte little-endian lengths (a 300-byte name is
 * 2C 01), skipped empty parameters, client header lines as HTTP_
 * variables with Cookie lines joined, uwsgi_string after the variables,
 * the size limit, and CONTENT_LENGTH first with NUL-terminated names.
 */
#include "http_request_util.h"
#include "vln_http_uwsgi.h"

#include <utility>
#include <vector>

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

/* A literal with its NUL bytes, without the final one. */
template <size_t N>
std::string bytes(const char (&s)[N])
{
    // N counts the terminator the compiler adds, so N - 1 keeps every byte that was written.
    // Passing only the pointer would end the string at the first embedded NUL.
    return std::string(s, N - 1);
}

// packet() runs a create function and joins what it wrote; le16() and vars() then read those bytes
// back, independently of the writer.
class UwsgiPacket : public httptest::HttpReq {
protected:
    /* The bytes create_request makes for uri with the given lines. */
    std::string packet(vln_int_t (*create)(vln_http_request_t *),
                       const std::string &uri, const Pairs &headers,
                       vln_int_t *rc = nullptr)
    {
        vln_http_request_t *r = request(uri, headers);
        r->method = VLN_HTTP_GET;
        // The SCGI test sends no Host line and still expects HTTP_HOST to be "box", so that value
        // has to come from this field.
        r->headers_in.server = text("box");

        // The create function leaves its result in r->upstream->request_bufs, so a zeroed upstream
        // must exist before the call.
        r->upstream = (vln_http_upstream_t *)
                          vln_pcalloc(pool_, sizeof(vln_http_upstream_t));

        vln_int_t got = create(r);
        if (rc) {
            *rc = got;
        }
        // A failure and an empty packet both give "", so a test that must tell them apart passes
        // rc.
        if (got != VLN_OK) {
            return "";
        }

        std::string out;
        // The output is a chain, and in each buffer only the bytes from pos to last count.
        for (vln_chain_t *cl = r->upstream->request_bufs; cl; cl = cl->next) {
            out.append((char *) cl->buf->pos, cl->buf->last - cl->buf->pos);
        }
        return out;
    }

    static size_t le16(const std::string &s, size_t at)
    {
        // The casts stop bytes of 0x80 and above from being sign-extended. For 2C 01 this gives 44
        // + 256 = 300.
        return (u_char) s[at] | ((size_t) (u_char) s[at + 1] << 8);
    }

    /* The variables of a packet body up to end. */
    static Pairs vars(const std::string &s, size_t at, size_t end)
    {
        Pairs out;
        // The smallest variable, with an empty name and value, is just its two lengths, 4 bytes.
        while (at + 4 <= end) {
            size_t kl = le16(s, at);
            std::string k = s.substr(at + 2, kl);
            at += 2 + kl;
            size_t vl = le16(s, at);
            out.emplace_back(k, s.substr(at + 2, vl));
            at += 2 + vl;
        }
        // The walk must land exactly on end; a wrong length leaves bytes over or runs past it.
        EXPECT_EQ(at, end);
        return out;
    }
};


TEST_F(UwsgiPacket, HeaderVariablesAndStringAreLaidOutByteForByte)
{
    // 300 needs both length bytes and they differ, so a swapped order would show.
    std::string longname(300, 'N');

    ASSERT_EQ(http("server { server_name box;\n"
                   "location / { uwsgi_pass 127.0.0.1:1;\n"
                   " uwsgi_modifier1 5; uwsgi_modifier2 9;\n"
                   " uwsgi_param " + longname + " v;\n"
                   " uwsgi_param EMPTY \"\" if_not_empty;\n"
                   " uwsgi_param KEPT \"\";\n"
                   " uwsgi_param Z $arg_z;\n"
                   " uwsgi_string RAW; } }"), "");

    // X-Y stands between the two Cookie lines, so joining them takes more than merging neighbours.
    std::string p = packet(vln_http_uwsgi_create_request, "/x?z=7",
                           { { "Host", "box" }, { "Cookie", "a=1" },
                             { "X-Y", "q" }, { "Cookie", "b=2" } });

    ASSERT_GE(p.size(), 4u);
    EXPECT_EQ((u_char) p[0], 5);
    EXPECT_EQ((u_char) p[3], 9);
    // The size field leaves out the 4-byte header itself but does count the trailing RAW.
    EXPECT_EQ(le16(p, 1), p.size() - 4);

    /* the first name's length in little-endian order */
    EXPECT_EQ((u_char) p[4], 0x2c);
    EXPECT_EQ((u_char) p[5], 0x01);

    // RAW carries no length of its own, so it has to be cut off before vars() parses the rest.
    ASSERT_EQ(p.substr(p.size() - 3), "RAW");

    // The order is part of the check: parameters as configured, then HTTP_HOST once, then the
    // client lines, with both cookies at the place of the first.
    Pairs want = { { longname, "v" }, { "KEPT", "" }, { "Z", "7" },
                   { "HTTP_HOST", "box" }, { "HTTP_COOKIE", "a=1; b=2" },
                   { "HTTP_X_Y", "q" } };
    EXPECT_EQ(vars(p, 4, p.size() - 3), want);
}


TEST_F(UwsgiPacket, APacketOverItsSixteenBitSizeFails)
{
    /* 65535 bytes after the header fit; one more does not.  The lines
     * are cut to what the configuration reader takes: 16 values of 4000
     * bytes (5 more each) and HTTP_HOST (16) leave 1439 for the last. */
    for (size_t extra : { (size_t) 0, (size_t) 1 }) {
        SCOPED_TRACE(extra);
        // Each pass loads a configuration of its own, so the previous one is dropped first.
        reset();

        std::string lines;
        // A variable here takes 2 + 1 + 2 + 4000 = 4005 bytes, so the sixteen named A to P take
        // 64080.
        for (char c = 'A'; c < 'A' + 16; c++) {
            lines += std::string(" uwsgi_param ") + c + " "
                     + std::string(4000, 'v') + ";\n";
        }
        // Q adds 5 + 1434 = 1439 bytes, and 64080 + 16 + 1439 = 65535. With extra at 1 the sum is
        // 65536, which would be 0 in a 16-bit field.
        lines += " uwsgi_param Q " + std::string(1434 + extra, 'v') + ";";

        ASSERT_EQ(http("server { server_name box;\n"
                       "location / { uwsgi_pass 127.0.0.1:1;\n"
                       " uwsgi_pass_request_headers off;\n"
                       + lines + " } }"), "");

        vln_int_t rc;
        std::string p = packet(vln_http_uwsgi_create_request, "/", {}, &rc);

        if (extra == 0) {
            ASSERT_EQ(rc, VLN_OK);
            EXPECT_EQ(p.size(), 65535u + 4);
            EXPECT_EQ(le16(p, 1), 65535u);

        } else {
            EXPECT_EQ(rc, VLN_ERROR);
            EXPECT_NE(messages().find("[alert] uwsgi request is too big: "
                                      "65536"), std::string::npos)
                << messages();
        }
    }
}


TEST_F(UwsgiPacket, ScgiNetstringStartsWithContentLength)
{
    ASSERT_EQ(http("server { server_name box;\n"
                   "location / { scgi_pass 127.0.0.1:1;\n"
                   " scgi_param SCGI 1; scgi_param GONE \"\" if_not_empty;\n"
                   " scgi_param HTTP_X_Y \"\"; } }"), "");

    // HTTP_X_Y is configured empty, and the block expected below has neither that parameter nor
    // the client's X-Y line.
    std::string p = packet(vln_http_scgi_create_request, "/",
                           { { "Cookie", "a=1" }, { "X-Y", "hidden" },
                             { "Cookie", "b=2" } });

    size_t colon = p.find(':');
    ASSERT_NE(colon, std::string::npos);
    size_t len = std::stoul(p.substr(0, colon));

    // The total is the digits, the colon, len bytes of block and the closing comma; len covers the
    // block alone.
    ASSERT_EQ(p.size(), colon + 1 + len + 1);
    EXPECT_EQ(p.back(), ',');

    std::string block = p.substr(colon + 1, len);
    // The literals are split after each \0 because a digit that followed directly would be read as
    // part of the octal escape.
    EXPECT_EQ(block, bytes("CONTENT_LENGTH\0" "0\0" "SCGI\0" "1\0"
                           "HTTP_HOST\0" "box\0"
                           "HTTP_COOKIE\0" "a=1; b=2\0"));
}


TEST_F(UwsgiPacket, ScgiSendsTheRequestsContentLength)
{
    ASSERT_EQ(http("server { location / { scgi_pass 127.0.0.1:1;\n"
                   " scgi_pass_request_headers off; } }"), "");

    vln_http_request_t *r = request("/");
    r->headers_in.server = text("box");
    // packet() has no way to set the body length, so this test prepares the request by hand.
    r->headers_in.content_length_n = 12345;
    r->upstream = (vln_http_upstream_t *)
                      vln_pcalloc(pool_, sizeof(vln_http_upstream_t));

    ASSERT_EQ(vln_http_scgi_create_request(r), VLN_OK);

    vln_buf_t *b = r->upstream->request_bufs->buf;
    std::string p((char *) b->pos, b->last - b->pos);

    // 35 is 15 + 6 for CONTENT_LENGTH and its value plus 10 + 4 for HTTP_HOST and its value, NULs
    // included.
    EXPECT_EQ(p, bytes("35:CONTENT_LENGTH\0" "12345\0"
                       "HTTP_HOST\0" "box\0,"));

    /* a body that is not passed is announced as none */
    reset();
    ASSERT_EQ(http("server { location / { scgi_pass 127.0.0.1:1;\n"
                   " scgi_pass_request_body off;"
                   " scgi_pass_request_headers off; } }"), "");

    r = request("/");
    r->headers_in.server = text("box");
    // The request still claims 12345 bytes, so the 0 expected below can only come from the
    // directive. The shorter value also brings the block from 35 to 31 bytes.
    r->headers_in.content_length_n = 12345;
    r->upstream = (vln_http_upstream_t *)
                      vln_pcalloc(pool_, sizeof(vln_http_upstream_t));

    ASSERT_EQ(vln_http_scgi_create_request(r), VLN_OK);

    b = r->upstream->request_bufs->buf;
    EXPECT_EQ(std::string((char *) b->pos, b->last - b->pos),
              bytes("31:CONTENT_LENGTH\0" "0\0" "HTTP_HOST\0" "box\0,"));
}

}  // namespace
