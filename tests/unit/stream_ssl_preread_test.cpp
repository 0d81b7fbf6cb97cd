/*
 * The ClientHello reader of ssl_preread: crafted hellos (and one OpenSSL
 * writes) fed whole, byte by byte and cut in two at every point, which
 * must all give the same result.
 */
#include "vln_core.h"
#include "vln_stream_ssl_preread_parse.h"
#include "log_capture_util.h"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

std::string
u8(size_t v)
{
    // The cast keeps the low eight bits only. A caller passes a value that fits in a byte, or
    // wants its upper bits dropped.
    return std::string(1, (char) v);
}

std::string
u16(size_t v)
{
    // High byte first, as TLS orders its numbers: u16(0x0123) gives 01 23. Bits above the
    // sixteenth are lost in u8, so a body over 65535 bytes would get a wrong length.
    return u8(v >> 8) + u8(v & 0xff);
}

std::string
u24(size_t v)
{
    // The lower two bytes go through u16: u24(0x012345) gives 01, then 23 45.
    return u8(v >> 16) + u16(v & 0xffff);
}

std::string
ext(int type, const std::string &body)
{
    // The outer length is taken from the body and so is true. A malformed extension must carry its
    // wrong length inside the body, or have its header written by hand as ext_long does.
    return u16(type) + u16(body.size()) + body;
}

std::string
sni(const std::string &name, int type = 0)
{
    // Three lengths are nested here. For "a.b" the name length is 3, the entry and so the list
    // take 6 bytes, and the extension body takes 8. The type argument is there to write a name
    // type other than 0.
    std::string entry = u8(type) + u16(name.size()) + name;
    return ext(0, u16(entry.size()) + entry);
}

std::string
alpn(const std::vector<std::string> &names)
{
    std::string list;
    // A name has a one-byte length, so it may hold 255 bytes at most, and an empty name becomes a
    // lone zero byte. {"h2", "http/1.1"} makes a list of 3 + 9 = 12 bytes.
    for (const auto &n : names) {
        list += u8(n.size()) + n;
    }
    return ext(16, u16(list.size()) + list);
}

/* A ClientHello handshake message; exts null: no extensions block. */
std::string
hello_msg(const std::string *exts, const std::string &version = "\x03\x03",
    int type = 1)
{
    // The part before the extensions is 2 + 32 + 5 + 6 + 2 = 47 bytes with the default version.
    // The cipher suites need the s suffix, since they hold a zero byte at which a plain literal
    // would end.
    std::string body = version + std::string(32, 'R')
                       + u8(4) + "SSID"            /* session id */
                       + u16(4) + "\x13\x01\x00\x2f"s
                       + u8(1) + u8(0);             /* no compression */
    // Null leaves out the two length bytes as well, while an empty string writes a length of zero.
    // These are two different hellos, and Hellos feeds both.
    if (exts) {
        body += u16(exts->size()) + *exts;
    }
    // The length counts the body without the four bytes of this header.
    return u8(type) + u24(body.size()) + body;
}

std::string
record(const std::string &payload, int type = 22)
{
    // The record version is fixed at 3.1, so a protocol of TLSv1.2 or TLSv1.3 in a result can only
    // come from the message inside.
    return u8(type) + "\x03\x01"s + u16(payload.size()) + payload;
}

/* The message in records of at most cut bytes each. */
std::string
records(const std::string &msg, size_t cut)
{
    std::string out;
    // The cut must not be zero, or the loop would not advance. substr clips the last piece to what
    // is left. With a cut of 7 the first record ends inside the random bytes, and later borders
    // fall within names and lengths.
    for (size_t i = 0; i < msg.size(); i += cut) {
        out += record(msg.substr(i, cut));
    }
    return out;
}

// What one parse left behind, copied into strings because the buffer and the context end with
// feed. The two flags tell a name that was never set from one that is set but empty.
struct Result {
    vln_int_t    rc;
    std::string  host, alpn, protocol;
    bool         host_known, alpn_known;

    bool operator==(const Result &o) const
    {
        return rc == o.rc && host == o.host && alpn == o.alpn
               && protocol == o.protocol && host_known == o.host_known
               && alpn_known == o.alpn_known;
    }
};

// Lets gtest print both sides of a mismatch; "-" stands for a name that was not set.
std::ostream &
operator<<(std::ostream &os, const Result &r)
{
    return os << "rc=" << r.rc << " host=" << (r.host_known ? r.host : "-")
              << " alpn=" << (r.alpn_known ? r.alpn : "-")
              << " protocol=" << r.protocol;
}


// Gives each test its own log and pool. All feeds of a test share the pool, and what they take
// from it is released in TearDown, before log_ is destroyed.
class SslPreread : public ::testing::Test {
protected:
    void SetUp() override { pool_ = vln_create_pool(1024, log_.get()); }
    void TearDown() override { vln_destroy_pool(pool_); }

    /* Feeds bytes in the pieces ending at the given offsets, then whole,
     * into a buffer of room bytes, as the preread phase does. */
    Result feed(const std::string &bytes, std::vector<size_t> cuts,
        size_t room = 16384)
    {
        // The larger of the two sizes, so that copying the input cannot overrun the string when
        // room is small. The parser is told of room alone.
        std::string buf(std::max(room, bytes.size()), '\0');
        u_char *start = (u_char *) buf.data();
        vln_stream_ssl_preread_ctx_t ctx;
        vln_int_t rc = VLN_AGAIN;

        vln_stream_ssl_preread_init(&ctx, start, start + room, pool_,
                                    log_.get());
        // The total length is always the last cut, so an empty list feeds everything in one call.
        cuts.push_back(bytes.size());
        size_t have = 0;
        for (size_t cut : cuts) {
            // Cuts must rise and stay within the input, since the difference is unsigned. Earlier
            // bytes stay where they are, so pointers into the buffer hold from call to call.
            memcpy(start + have, bytes.data() + have, cut - have);
            have = cut;
            // The second argument is the end of all the bytes so far, not of this piece alone.
            rc = vln_stream_ssl_preread_parse(&ctx, start + have);
            // An answer other than VLN_AGAIN is final, and the remaining pieces are not even
            // copied.
            if (rc != VLN_AGAIN) {
                break;
            }
        }

        Result r{rc, "", "", "", ctx.host.data != NULL,
                 ctx.alpn.data != NULL};
        if (r.host_known) {
            r.host.assign((char *) ctx.host.data, ctx.host.len);
        }
        if (r.alpn_known) {
            r.alpn.assign((char *) ctx.alpn.data, ctx.alpn.len);
        }
        vln_str_t name;
        // Asked after a declined parse too. A version without a name must give a zero length,
        // which leaves protocol empty.
        vln_stream_ssl_preread_protocol(&ctx, &name);
        if (name.len) {
            r.protocol.assign((char *) name.data, name.len);
        }
        return r;
    }

    /* Whole, then byte by byte, then cut in two at every point: the same
     * result each time. */
    Result check(const std::string &bytes, size_t room = 16384)
    {
        Result whole = feed(bytes, {}, room);

        std::vector<size_t> each;
        // Stops one short of the end, because feed adds the last offset itself.
        for (size_t i = 1; i < bytes.size(); i++) {
            each.push_back(i);
        }
        EXPECT_EQ(feed(bytes, each, room), whole) << "byte by byte";

        for (size_t i = 1; i < bytes.size(); i++) {
            Result two = feed(bytes, {i}, room);
            EXPECT_EQ(two, whole) << "cut at " << i;
            // One differing cut is enough; going on could print the same mismatch for hundreds of
            // offsets.
            if (!(two == whole)) {
                break;
            }
        }
        return whole;
    }

    // Stream debug output is let through, so that the tests can look for the parser's messages by
    // text.
    vln_test::Log  log_{VLN_LOG_DEBUG | VLN_LOG_DEBUG_STREAM};
    vln_pool_t    *pool_ = nullptr;
};


TEST_F(SslPreread, Hellos)
{
    std::string both = sni("Example.COM") + alpn({"h2", "http/1.1"});
    // The version field of this hello stays 3.3, so TLSv1.3 can only be read from extension 43.
    std::string tls13 = ext(43, u8(2) + "\x03\x04"s) + sni("a.b");
    std::string none = "";
    std::string two_names = ext(0, [] {
        std::string l = u8(0) + u16(5) + "first" + u8(0) + u16(6) + "second";
        return u16(l.size()) + l;
    }());
    /* bytes past the SNI list inside its extension are skipped with it */
    std::string padded_sni = ext(0, u16(6) + u8(0) + u16(3) + "x.y"
                                    + "PAD") + alpn({"z"});
    std::string repeated = sni("one") + sni("two") + alpn({"a"})
                           + alpn({"b"});

    struct {
        const char   *what;
        std::string   bytes;
        Result        want;
    } cases[] = {
        { "SNI and ALPN", record(hello_msg(&both)),
          { VLN_OK, "Example.COM", "h2,http/1.1", "TLSv1.2", true, true } },
        { "over records of 7 bytes", records(hello_msg(&both), 7),
          { VLN_OK, "Example.COM", "h2,http/1.1", "TLSv1.2", true, true } },
        { "supported_versions", record(hello_msg(&tls13)),
          { VLN_OK, "a.b", "", "TLSv1.3", true, false } },
        { "no extensions", record(hello_msg(nullptr, "\x03\x01")),
          { VLN_OK, "", "", "TLSv1", false, false } },
        { "empty extensions", record(hello_msg(&none)),
          { VLN_OK, "", "", "TLSv1.2", false, false } },
        { "first name of a list", record(hello_msg(&two_names)),
          { VLN_OK, "first", "", "TLSv1.2", true, false } },
        { "extension longer than its list", record(hello_msg(&padded_sni)),
          { VLN_OK, "x.y", "z", "TLSv1.2", true, true } },
        { "repeated extensions: the first", record(hello_msg(&repeated)),
          { VLN_OK, "one", "a", "TLSv1.2", true, true } },
        { "zero-length record between",
          record(hello_msg(&both).substr(0, 20)) + record("")
          + record(hello_msg(&both).substr(20)),
          { VLN_OK, "Example.COM", "h2,http/1.1", "TLSv1.2", true, true } },
        { "unknown client version", record(hello_msg(&none, "\x03\x09")),
          { VLN_OK, "", "", "", false, false } },
        { "SSLv2 hello 0.2", "\x80\x2e\x01\x00\x02"s + std::string(20, 'x'),
          { VLN_OK, "", "", "SSLv2", false, false } },
        { "SSLv2 hello 3.1", "\x80\x2e\x01\x03\x01"s,
          { VLN_OK, "", "", "TLSv1", false, false } },
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // check compares the split feeds with the whole one, so comparing its return value here
        // covers them as well.
        EXPECT_EQ(check(c.bytes), c.want);
    }
}


TEST_F(SslPreread, DeclinesWithItsReason)
{
    std::string e = "";
    std::string empty_proto = alpn({"h2", "", "x"});
    std::string type1 = sni("host", 1);
    /* SNI list longer than its extension */
    std::string list_long = ext(0, u16(9) + u8(0) + u16(3) + "a.b");
    /* name longer than its list */
    std::string name_long = ext(0, u16(6) + u8(0) + u16(4) + "a.b");
    /* ALPN list longer than its extension */
    std::string alpn_long = ext(16, u16(8) + u8(2) + "h2");
    // The list length of 3 is right, but the name claims 5 bytes with only 2 left in the list.
    std::string alpn_proto_long = ext(16, u16(3) + u8(5) + "h2");
    std::string sni_tiny = ext(0, u8(0));
    /* an extension past the end of the message */
    std::string ext_long = u16(99) + u16(4000) + "abc";

    struct {
        const char   *what;
        std::string   bytes;
        const char   *message;
    } cases[] = {
        { "plain text", "GET / HTTP/1.1\r\n\r\n", "not a handshake" },
        { "alert record", record("\x02\x28"s, 21), "not a handshake" },
        { "SSLv2 other message", "\x80\x2e\x02\x00\x02"s, "not a handshake" },
        { "major version 2", "\x16\x02\x00\x00\x05hello"s,
          "unsupported SSL version" },
        { "server hello", record(hello_msg(&e, "\x03\x03", 2)),
          "not a client hello" },
        { "empty ALPN name", record(hello_msg(&empty_proto)),
          "ALPN empty protocol" },
        { "SNI name type 1", record(hello_msg(&type1)),
          "SNI hostname type is not DNS" },
        { "SNI list past extension", record(hello_msg(&list_long)),
          "SNI format error" },
        { "SNI name past list", record(hello_msg(&name_long)),
          "SNI format error" },
        { "SNI extension of one byte", record(hello_msg(&sni_tiny)),
          "SNI format error" },
        { "ALPN list past extension", record(hello_msg(&alpn_long)),
          "ALPN format error" },
        { "ALPN name past list", record(hello_msg(&alpn_proto_long)),
          "ALPN format error" },
        { "extension past message", record(hello_msg(&ext_long)),
          "failed to parse handshake" },
        { "session id past message",
          record("\x01\x00\x00\x24\x03\x03"s + std::string(32, 'R')
                 + u8(200) + "abc"),
          "failed to parse handshake" },
        { "second record not a handshake",
          record(hello_msg(&e).substr(0, 10))
          + record(hello_msg(&e).substr(10), 23),
          "not a handshake" },
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Without this a message from an earlier case could satisfy the count below.
        log_.clear();
        Result r = check(c.bytes);
        EXPECT_EQ(r.rc, VLN_DECLINED);
        // check parses the same bytes many times and each run may log, so the count is only
        // required not to be zero.
        EXPECT_NE(log_.count("ssl preread: "s + c.message), 0u) << log_.text();
    }
}


/* A 100-byte hello claiming a 16 MB message with a 64 KB name: the name
 * can never arrive within the buffer, so it is refused before its room
 * is taken from the pool. */
TEST_F(SslPreread, LyingLengthsCostNothing)
{
    // The message claims 0xffffff bytes and its extensions 65535, while the record around it
    // states its true, short length.
    std::string head = "\x01\xff\xff\xff\x03\x03"s + std::string(32, 'R')
                       + u8(0) + u16(2) + "\x13\x01"s + u8(1) + u8(0)
                       + u16(65535);
    struct {
        const char   *what;
        std::string   exts;
        const char   *message;
    } cases[] = {
        { "SNI", u16(0) + u16(65535) + u16(65533) + u8(0) + u16(65530)
                 + "ab", "SNI format error" },
        { "ALPN", u16(16) + u16(65535) + u16(65533) + u8(200) + "ab",
          "ALPN format error" },
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        log_.clear();
        // Free bytes in the pool's first block. If they are unchanged and the large list is still
        // empty, neither a small nor a large allocation was made.
        size_t before = pool_->d.end - pool_->d.last;
        Result r = check(record(head + c.exts), 4096);
        EXPECT_EQ(r.rc, VLN_DECLINED);
        EXPECT_FALSE(r.host_known || r.alpn_known);
        EXPECT_NE(log_.count("ssl preread: "s + c.message), 0u);
        EXPECT_EQ((size_t) (pool_->d.end - pool_->d.last), before);
        EXPECT_EQ(pool_->large, nullptr);
    }

    /* a name that does fit the room is read as usual */
    std::string ok = sni(std::string(3000, 'n'));
    // The hello takes 4 + 47 + 2 + 3009 bytes and the record header 5, which makes 3067 of the
    // 4096.
    EXPECT_EQ(check(record(hello_msg(&ok)), 4096).host,
              std::string(3000, 'n'));
}


/* What OpenSSL itself sends, with a server name and two protocols. */
TEST_F(SslPreread, OpensslClientHello)
{
    SSL_CTX *sctx = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(sctx, nullptr);
    SSL *ssl = SSL_new(sctx);
    BIO *rbio = BIO_new(BIO_s_mem()), *wbio = BIO_new(BIO_s_mem());
    // The SSL object takes over both BIOs, so SSL_free releases them and they must not be freed
    // here.
    SSL_set_bio(ssl, rbio, wbio);
    SSL_set_tlsext_host_name(ssl, "Mixed.Example.org");
    // Names in wire form, each after its length byte. The call below passes sizeof - 1 to leave
    // out the literal's closing NUL.
    static const unsigned char protos[] = "\x02h2\x08http/1.1";
    SSL_set_alpn_protos(ssl, protos, sizeof(protos) - 1);
    SSL_set_connect_state(ssl);
    // The handshake cannot finish because the read side is empty, but by then the ClientHello is
    // in wbio.
    EXPECT_LE(SSL_do_handshake(ssl), 0);

    char *data;
    long n = BIO_get_mem_data(wbio, &data);
    ASSERT_GT(n, 100);
    // Copied, since data points into the memory of wbio, which goes away with SSL_free.
    std::string hello(data, n);
    SSL_free(ssl);
    SSL_CTX_free(sctx);

    Result want{VLN_OK, "Mixed.Example.org", "h2,http/1.1", "TLSv1.3",
                true, true};
    EXPECT_EQ(check(hello), want);
    /* the bytes past the hello (none here) and the hello are untouched:
     * the parse reads the buffer in place */
    EXPECT_EQ(feed(hello + "trailing", {}), want);
}

}  // namespace
