/*
 * The PROXY protocol header: reading both versions (a table of good,
 * skipped and broken headers), extension lookups by name and number,
 * and writing the text version, read back by the reader.
 */
#include "vln_core.h"
#include "vln_proxy_protocol.h"
#include "log_capture_util.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string>
#include <sys/un.h>

namespace {

using namespace std::string_literals;

// The s suffix matters: the signature has a zero as its fifth byte, and a plain literal would be
// cut there instead of giving all 12 bytes.
const std::string V2SIG = "\r\n\r\n\0\r\nQUIT\n"s;

// Network byte order, high byte first: 443 becomes 01 bb. Larger values lose their upper bits, so
// v must be below 65536.
std::string
u16(size_t v)
{
    return std::string(1, (char) (v >> 8)) + std::string(1, (char) v);
}

/* A binary header: version/command, family/transport, then body. */
std::string
v2(int vc, int ft, const std::string &body, size_t len = std::string::npos)
{
    // The length field normally matches the body; passing len lets a test announce more bytes than
    // follow.
    return V2SIG + std::string(1, (char) vc) + std::string(1, (char) ft)
           + u16(len == std::string::npos ? body.size() : len) + body;
}

// One type byte, two length bytes and the value, so tlv(5, "id") is 5 bytes long: 05 00 02 and the
// two letters.
std::string
tlv(int type, const std::string &value)
{
    return std::string(1, (char) type) + u16(value.size()) + value;
}

/* 192.0.2.1:51234 -> 198.51.100.2:443 */
const std::string INET4 = "\xc0\x00\x02\x01\xc6\x33\x64\x02\xc8\x22\x01\xbb"s;

// The address block for IPv6: two addresses of 16 bytes and two ports of 2, 36 bytes in all. The
// ports are the small 1 and the largest possible one.
std::string
inet6_block()
{
    std::string b;
    in6_addr a;
    inet_pton(AF_INET6, "2001:db8::1", &a);
    b.append((char *) &a, 16);
    inet_pton(AF_INET6, "::ffff:10.0.0.1", &a);
    b.append((char *) &a, 16);
    return b + u16(1) + u16(65535);
}


// Common base of the fixtures here: a connection with a pool and a log but no socket, as the
// header is read from memory. Tests call read with the bytes and then look at c_.proxy_protocol
// for the record and at log_ for the messages.
class ProxyProtocol : public ::testing::Test {
protected:
    void SetUp() override
    {
        pool_ = vln_create_pool(1024, log_.get());
        ASSERT_NE(pool_, nullptr);
        c_ = {};
        c_.pool = pool_;
        c_.log = log_.get();
        c_.fd = VLN_INVALID_SOCKET;
    }

    void TearDown() override { vln_destroy_pool(pool_); }

    /* Bytes consumed, or -1 for a null result. */
    long read(std::string &data)
    {
        // Clears the record of an earlier read, so that one found afterwards was made by this
        // call. Its memory stays with the pool until TearDown.
        c_.proxy_protocol = nullptr;
        u_char *p = (u_char *) data.data();
        u_char *r = vln_proxy_protocol_read(&c_, p, p + data.size());
        // A skipped header also gives a count, so the result alone does not tell whether there is
        // a record.
        return r ? (long) (r - p) : -1;
    }

    static std::string str(const vln_str_t &s)
    {
        return std::string((char *) s.data, s.len);
    }

    vln_test::Log      log_{VLN_LOG_DEBUG_ALL};
    vln_pool_t        *pool_ = nullptr;
    vln_connection_t   c_;
};


TEST_F(ProxyProtocol, Read)
{
    const std::string v1 =
        "PROXY TCP4 192.0.2.1 198.51.100.2 51234 443\r\n";

    // Each row is one input with all that is expected from it. For the binary form the bytes
    // consumed are 16 for the fixed part plus the announced length: 28 with IPv4 addresses, 33
    // with a 5-byte extension after them, 52 with IPv6. Bytes of a request behind the header are
    // not counted.
    const struct {
        std::string  in;
        long         consumed;    /* -1: null */
        // False with a positive count means a header that was skipped: the connection goes on, but
        // no addresses are taken from it.
        bool         record;
        const char  *src, *dst;
        int          sport, dport;
        // The size of the extension block in bytes, not the number of extensions.
        size_t       tlvs;
        const char  *log;         /* a line that must be logged, or "" */
    } cases[] = {
        { v1, (long) v1.size(), true, "192.0.2.1", "198.51.100.2",
          51234, 443, 0, "PROXY protocol src: 192.0.2.1 51234, "
                         "dst: 198.51.100.2 443" },
        /* the request follows the header */
        { v1 + "GET / HTTP/1.1\r\n", (long) v1.size(), true, "192.0.2.1",
          "198.51.100.2", 51234, 443, 0, "" },
        { "PROXY TCP6 2001:DB8::1 ::1 0 65535\r\n", 36, true,
          "2001:DB8::1", "::1", 0, 65535, 0, "" },
        /* the family named is not compared with the texts */
        { "PROXY TCP6 10.0.0.1 10.0.0.2 1 2\r\n", 34, true, "10.0.0.1",
          "10.0.0.2", 1, 2, 0, "" },
        { "PROXY UNKNOWN whatever here\r\nrest", 29, false, "", "", 0, 0, 0,
          "PROXY protocol unknown protocol" },
        { "PROXY UNKNOWN\r\n", 15, false, "", "", 0, 0, 0, "" },

        { "PROXY TCP4 192.0.2.1 198.51.100.2 51234 443\n", -1, false, "", "",
          0, 0, 0, "broken header: \"PROXY TCP4 192.0.2.1 198.51.100.2 "
                   "51234 443\"" },
        { "PROXY TCP4 192.0.2.1 198.51.100.2 51234 65536\r\n", -1, false,
          "", "", 0, 0, 0, "broken header" },
        { "PROXY TCP4 192.0.2.1 198.51.100.2 -1 443\r\n", -1, false, "", "",
          0, 0, 0, "broken header" },
        { "PROXY TCP4 192.0.2.1 198.51.100.2  443\r\n", -1, false, "", "",
          0, 0, 0, "broken header" },
        { "PROXY TCP4 192.0.2.1 198.51.100.2 51234 443\r", -1, false, "", "",
          0, 0, 0, "broken header" },
        { "PROXY TCP4 192.0.2.1 198.51.100.2 51234 443", -1, false, "", "",
          0, 0, 0, "broken header" },
        { "PROXY TCP4 192.0.2.1x 198.51.100.2 1 2\r\n", -1, false, "", "",
          0, 0, 0, "broken header" },
        { "PROXY TCP4 192.0.2.1", -1, false, "", "", 0, 0, 0,
          "broken header" },
        { "PROXY TCP5 1 2 3 4\r\n", -1, false, "", "", 0, 0, 0,
          "broken header" },
        { "PROXY TCP4\r\n", -1, false, "", "", 0, 0, 0, "broken header" },
        { "PROXY UNKNOWN", -1, false, "", "", 0, 0, 0, "broken header" },
        { "PROXY T", -1, false, "", "", 0, 0, 0, "broken header: \"PROXY T\"" },
        { "GET / HTTP/1.1\r\nHost: x\r\n", -1, false, "", "", 0, 0, 0,
          "broken header: \"GET / HTTP/1.1\"" },
        { "", -1, false, "", "", 0, 0, 0, "broken header: \"\"" },

        /* binary: addresses, LOCAL and what is skipped */
        { v2(0x21, 0x11, INET4), 28, true, "192.0.2.1", "198.51.100.2",
          51234, 443, 0, "PROXY protocol v2 src: 192.0.2.1 51234, "
                         "dst: 198.51.100.2 443" },
        { v2(0x21, 0x11, INET4 + tlv(5, "id")) + "GET", 33, true,
          "192.0.2.1", "198.51.100.2", 51234, 443, 5, "" },
        { v2(0x21, 0x21, inet6_block()), 52, true, "2001:db8::1",
          "::ffff:10.0.0.1", 1, 65535, 0, "" },
        { v2(0x21, 0x11, INET4.substr(0, 11)), -1, false, "", "", 0, 0, 0,
          "" },
        { v2(0x21, 0x21, inet6_block().substr(0, 35)), -1, false, "", "",
          0, 0, 0, "" },
        { v2(0x20, 0x11, INET4), 28, false, "", "", 0, 0, 0,
          "PROXY protocol v2 unsupported command 0" },
        { v2(0x20, 0x00, ""), 16, false, "", "", 0, 0, 0, "" },
        { v2(0x21, 0x12, INET4), 28, false, "", "", 0, 0, 0,
          "PROXY protocol v2 unsupported transport 2" },
        { v2(0x21, 0x31, "xyz"), 19, false, "", "", 0, 0, 0,
          "PROXY protocol v2 unsupported address family 3" },
        { v2(0x11, 0x11, INET4), -1, false, "", "", 0, 0, 0,
          "unknown PROXY protocol version: 1" },
        { v2(0x21, 0x11, INET4, 13), -1, false, "", "", 0, 0, 0,
          "header is too large" },
        { v2(0x21, 0x11, "", 65535), -1, false, "", "", 0, 0, 0,
          "header is too large" },
        /* fewer than 16 bytes of a binary header are no binary header */
        { V2SIG + "\x21\x11\x00", -1, false, "", "", 0, 0, 0,
          "broken header: \"\"" },
    };

    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        const auto &t = cases[i];
        // The table is const and read takes a modifiable string, so each case works on a copy.
        std::string in = t.in;
        // The counts below are for one case, so lines of the case before must be gone.
        log_.clear();

        EXPECT_EQ(read(in), t.consumed) << "case " << i;
        // Fatal, because the checks that follow use the record through its pointer.
        ASSERT_EQ(c_.proxy_protocol != nullptr, t.record) << "case " << i;
        if (t.record) {
            vln_proxy_protocol_t *pp = c_.proxy_protocol;
            EXPECT_EQ(str(pp->src_addr), t.src) << "case " << i;
            EXPECT_EQ(str(pp->dst_addr), t.dst) << "case " << i;
            EXPECT_EQ(pp->src_port, t.sport) << "case " << i;
            EXPECT_EQ(pp->dst_port, t.dport) << "case " << i;
            EXPECT_EQ(pp->tlvs.len, t.tlvs) << "case " << i;
        }
        // An empty text means that no particular line is demanded; the next check still applies to
        // such a row.
        if (*t.log) {
            EXPECT_EQ(log_.count(t.log), 1u) << "case " << i << "\n"
                                             << log_.text();
        }
        if (t.consumed != -1 || t.log[0] == '\0') {
            /* nothing above debug for a header that is fine or dropped
             * silently */
            EXPECT_EQ(log_.count("[error]"), 0u) << "case " << i;
        }
    }
}


TEST_F(ProxyProtocol, BrokenLineCutAtLineEnd)
{
    /* the logged text stops at the first CR or LF, so the client cannot
     * add lines of its own to the log */
    std::string in = "PROXY TCP4 1.2.3.4\nforged [alert] line\r\n";
    // A lone LF is not a valid line end here, so the header is refused even though a CRLF comes
    // later.
    EXPECT_EQ(read(in), -1);
    // The closing quote directly after the address shows that the text was cut at the LF.
    EXPECT_EQ(log_.count("broken header: \"PROXY TCP4 1.2.3.4\""), 1u);
    EXPECT_EQ(log_.count("forged"), 0u);
}


// Starts every test with one binary header already read, holding three complete extensions and a
// broken tail. Lookups by get then run against the record in c_, unless a test reads another
// header over it.
class ProxyProtocolTlv : public ProxyProtocol {
protected:
    void SetUp() override
    {
        // Must come first, as it makes the pool and the connection that read uses.
        ProxyProtocol::SetUp();
        // The value of the ssl extension: one byte of flags, a four-byte verify result and then
        // extensions of its own, in the same type, length and value form.
        std::string ssl = "\x01"s + "\x00\x00\x00\x00"s
                          + tlv(0x21, "TLSv1.3") + tlv(0x22, "client");
        // The last byte is a type with no length after it. Reading the header accepts this, since
        // the extension block is stored whole and walked only by a lookup.
        header_ = v2(0x21, 0x11, INET4 + tlv(0x01, "h2") + tlv(0x05, "abc")
                                 + tlv(0x20, ssl) + "\x30");
        ASSERT_EQ(read(header_), (long) header_.size());
    }

    vln_int_t get(const std::string &name, std::string *value)
    {
        // The name is passed by length; the result starts empty so that nothing left over can be
        // taken for a value.
        vln_str_t n, v{};
        n.data = (u_char *) name.data();
        n.len = name.size();
        vln_int_t rc = vln_proxy_protocol_get_tlv(&c_, &n, &v);
        *value = rc == VLN_OK ? str(v) : "";
        return rc;
    }

    // A member and not a local, so the bytes of the header stay in place as long as the tests use
    // the record.
    std::string header_;
};


TEST_F(ProxyProtocolTlv, Lookups)
{
    // Names and numbers lead to the same extension: "alpn" and "0x01" both give "h2". Digits after
    // a lower-case "0x" are hexadecimal, with one or two of them. The prefix "ssl_" moves the
    // search inside the ssl extension, and that inner list ends cleanly, so a missing "ssl_cipher"
    // is declined, while a missing "netns" walks the outer list into its broken tail and is an
    // error.
    const struct {
        std::string  name;
        vln_int_t    rc;
        std::string  value;
        const char  *log;
    } cases[] = {
        { "alpn", VLN_OK, "h2", "" },
        { "0x01", VLN_OK, "h2", "PROXY protocol v2 lookup tlv:01" },
        { "unique_id", VLN_OK, "abc", "" },
        { "0x05", VLN_OK, "abc", "" },
        { "0x5", VLN_OK, "abc", "" },
        { "0X05", VLN_DECLINED, "", "unknown PROXY protocol TLV \"0X05\"" },
        { "ssl_verify", VLN_OK, "0", "" },
        { "ssl_version", VLN_OK, "TLSv1.3", "" },
        { "ssl_cn", VLN_OK, "client", "" },
        { "ssl_0x22", VLN_OK, "client", "" },
        { "ssl_cipher", VLN_DECLINED, "", "" },
        { "ssl_alpn", VLN_DECLINED, "",
          "unknown PROXY protocol TLV \"ssl_alpn\"" },
        /* the lone byte at the end is reached only by a lookup that
         * passes everything before it */
        { "netns", VLN_ERROR, "", "broken PROXY protocol TLV" },
        { "0x30", VLN_ERROR, "", "broken PROXY protocol TLV" },
        { "authority", VLN_ERROR, "", "broken PROXY protocol TLV" },
        { "0x", VLN_ERROR, "", "invalid PROXY protocol TLV \"0x\"" },
        { "0xzz", VLN_ERROR, "", "invalid PROXY protocol TLV \"0xzz\"" },
        { "nope", VLN_DECLINED, "", "unknown PROXY protocol TLV \"nope\"" },
        { "", VLN_DECLINED, "", "unknown PROXY protocol TLV \"\"" },
    };

    for (const auto &t : cases) {
        std::string value;
        log_.clear();
        EXPECT_EQ(get(t.name, &value), t.rc) << t.name;
        // On a failed lookup get leaves an empty string, so this also holds for the rows with an
        // error.
        EXPECT_EQ(value, t.value) << t.name;
        if (*t.log) {
            EXPECT_EQ(log_.count(t.log), 1u) << t.name << "\n" << log_.text();
        }
    }
}


TEST_F(ProxyProtocolTlv, VerifyResultAsDecimal)
{
    // The four bytes are read high byte first: 01 02 03 04 is 16777216 + 131072 + 768 + 4 =
    // 16909060. The second row makes sure the number is printed as unsigned and not as -1.
    const struct {
        std::string  bytes;
        const char  *text;
    } cases[] = {
        { "\x01\x02\x03\x04"s, "16909060" },
        { "\xff\xff\xff\xff"s, "4294967295" },
    };

    for (const auto &t : cases) {
        // The zero in front fills the place of the flags; the result starts at the second byte of
        // the value.
        std::string h = v2(0x21, 0x11, INET4 + tlv(0x20, "\x00"s + t.bytes));
        ASSERT_EQ(read(h), (long) h.size());
        std::string value;
        EXPECT_EQ(get("ssl_verify", &value), VLN_OK);
        EXPECT_EQ(value, t.text);
    }
}


TEST_F(ProxyProtocolTlv, ShortSslOrNoRecord)
{
    std::string value;

    /* an ssl extension without room for its flags and result */
    std::string h = v2(0x21, 0x11, INET4 + tlv(0x20, "\x01\x00"s));
    // This replaces the record made in SetUp, so the lookups below see only the short extension.
    ASSERT_EQ(read(h), (long) h.size());
    // The verify result needs five bytes of value, flags included, and there are two. Asking for
    // the whole extension still works, as that does not look inside it.
    EXPECT_EQ(get("ssl_verify", &value), VLN_ERROR);
    EXPECT_EQ(get("ssl", &value), VLN_OK);
    EXPECT_EQ(value.size(), 2u);

    /* a header without extensions has nothing to find */
    h = v2(0x21, 0x11, INET4);
    ASSERT_EQ(read(h), (long) h.size());
    // Reaching the end of an empty block is a plain miss, not a broken header, and so is asking
    // for a part of an absent ssl extension.
    EXPECT_EQ(get("alpn", &value), VLN_DECLINED);
    EXPECT_EQ(get("ssl_cn", &value), VLN_DECLINED);

    // A connection that never had such a header: the lookup is declined and writes nothing to the
    // log, not even at debug level.
    c_.proxy_protocol = nullptr;
    log_.clear();
    EXPECT_EQ(get("alpn", &value), VLN_DECLINED);
    EXPECT_EQ(log_.text(), "");
}


// Adds the writing side. The write helper fills both addresses of the connection, calls the writer
// with a buffer of exactly the given room and returns the header as a string, so that a test can
// compare it or pass it to read.
class ProxyProtocolWrite : public ProxyProtocol {
protected:
    /* The header written for a client at peer on a local address. */
    std::string write(const char *peer, int pport, const char *local,
        int lport, size_t room = VLN_PROXY_PROTOCOL_V1_MAX_HEADER)
    {
        set(&peer_, peer, pport, &c_.sockaddr, &c_.socklen);
        set(&local_, local, lport, &c_.local_sockaddr, &c_.local_socklen);
        std::string buf(room, '\0');
        u_char *p = (u_char *) buf.data();
        u_char *e = vln_proxy_protocol_write(&c_, p, p + room);
        // The writer adds no terminator, so the length comes from its end pointer. The marker for
        // a null result cannot be confused with a header, which starts with "PROXY".
        return e ? buf.substr(0, e - p) : "<null>";
    }

    // A colon in the text selects IPv6, anything else is taken as IPv4. The connection is given a
    // pointer to sa and not a copy, so sa has to live as long as the connection is used; this is
    // why peer_ and local_ are members.
    static void set(vln_sockaddr_t *sa, const char *text, int port,
        struct sockaddr **to, socklen_t *len)
    {
        // Clears what an earlier call left, which may have been an address of the other family in
        // the same storage.
        memset(sa, 0, sizeof(*sa));
        if (strchr(text, ':')) {
            sa->sockaddr_in6.sin6_family = AF_INET6;
            inet_pton(AF_INET6, text, &sa->sockaddr_in6.sin6_addr);
            sa->sockaddr_in6.sin6_port = htons(port);
            *len = sizeof(sockaddr_in6);
        } else {
            sa->sockaddr_in.sin_family = AF_INET;
            inet_pton(AF_INET, text, &sa->sockaddr_in.sin_addr);
            sa->sockaddr_in.sin_port = htons(port);
            *len = sizeof(sockaddr_in);
        }
        *to = &sa->sockaddr;
    }

    vln_sockaddr_t  peer_, local_;
};


TEST_F(ProxyProtocolWrite, Forms)
{
    EXPECT_EQ(write("192.0.2.1", 51234, "198.51.100.2", 443),
              "PROXY TCP4 192.0.2.1 198.51.100.2 51234 443\r\n");
    EXPECT_EQ(write("2001:db8::1", 1, "::1", 8080),
              "PROXY TCP6 2001:db8::1 ::1 1 8080\r\n");

    /* the longest addresses and ports fit the least room */
    const char *f = "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";
    // This line is 104 bytes: 11 for the start, twice 39 for the addresses, twice 5 for the ports,
    // three spaces and CRLF. It has to fit in the default room.
    std::string longest = write(f, 65535, f, 65535);
    EXPECT_EQ(longest, "PROXY TCP6 "s + f + " " + f + " 65535 65535\r\n");

    /* a client address of the other family than the local one (from a
     * PROXY header or realip) puts both on one TCP6 line, the IPv4 side
     * IPv4-mapped: a mixed line is refused by receivers */
    EXPECT_EQ(write("2001:db8::1", 5555, "127.0.0.1", 80),
              "PROXY TCP6 2001:db8::1 ::ffff:127.0.0.1 5555 80\r\n");
    // The same mapping with the sides swapped: now the client is the IPv4 one.
    EXPECT_EQ(write("192.0.2.7", 5555, "::1", 80),
              "PROXY TCP6 ::ffff:192.0.2.7 ::1 5555 80\r\n");
    EXPECT_EQ(write("255.255.255.255", 65535, f, 65535),
              "PROXY TCP6 ::ffff:255.255.255.255 "s + f + " 65535 65535\r\n");

    /* what was written reads back */
    std::string h = write("203.0.113.9", 40000, "10.1.2.3", 80);
    // The string is named because read needs a modifiable one. The reader sets a new record on the
    // same connection that the writer took its addresses from.
    ASSERT_EQ(read(h), (long) h.size());
    EXPECT_EQ(str(c_.proxy_protocol->src_addr), "203.0.113.9");
    EXPECT_EQ(str(c_.proxy_protocol->dst_addr), "10.1.2.3");
    EXPECT_EQ(c_.proxy_protocol->src_port, 40000);
    EXPECT_EQ(c_.proxy_protocol->dst_port, 80);
}


TEST_F(ProxyProtocolWrite, OtherFamilyAndSmallRoom)
{
    sockaddr_un un;
    memset(&un, 0, sizeof(un));
    un.sun_family = AF_UNIX;
    set(&local_, "127.0.0.1", 80, &c_.local_sockaddr, &c_.local_socklen);
    // Only the client side is a UNIX-domain address here, the local side stays IPv4; one side
    // without an IP address is enough for the UNKNOWN form.
    c_.sockaddr = (struct sockaddr *) &un;
    c_.socklen = sizeof(un);

    char buf[VLN_PROXY_PROTOCOL_V1_MAX_HEADER];
    u_char *e = vln_proxy_protocol_write(&c_, (u_char *) buf,
                                         (u_char *) buf + sizeof(buf));
    // Fatal, since the length below is computed from this pointer.
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(std::string(buf, (char *) e - buf), "PROXY UNKNOWN\r\n");

    /* an IP client on a local UNIX-domain socket has no TCP line either */
    set(&peer_, "192.0.2.1", 1, &c_.sockaddr, &c_.socklen);
    // The other way round: the client has an IP address and the local side has none.
    c_.local_sockaddr = (struct sockaddr *) &un;
    c_.local_socklen = sizeof(un);
    e = vln_proxy_protocol_write(&c_, (u_char *) buf,
                                 (u_char *) buf + sizeof(buf));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(std::string(buf, (char *) e - buf), "PROXY UNKNOWN\r\n");

    log_.clear();
    // The line itself would take only 36 bytes, yet one byte less than the maximum is refused: the
    // room is compared with the longest possible header before anything is written, so a caller
    // must provide the full size whatever the addresses are.
    EXPECT_EQ(write("192.0.2.1", 1, "192.0.2.2", 2,
                    VLN_PROXY_PROTOCOL_V1_MAX_HEADER - 1), "<null>");
    EXPECT_EQ(log_.count("[alert]", "too small buffer for PROXY protocol"),
              1u);
}

}  // namespace
