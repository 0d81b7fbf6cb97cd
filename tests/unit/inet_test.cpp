/*
 * Checks how network addresses, CIDR blocks and URLs are parsed, printed, compared and resolved.
 * Most tests walk a table of texts and expected results; where both sides follow the same rules,
 * the expected value comes from the C library's inet_pton, inet_ntop or getaddrinfo. Small helpers
 * turn addresses and masks into text, so that a failed comparison shows their content. Tests that
 * allocate build on one fixture, which gives each test its own memory pool and releases everything
 * parsed into it at the end. Random comparisons use fixed seeds, so a failure can be repeated.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "vln_core.h"

namespace {

// The parsers take a pointer to unsigned, writable bytes, so the const of the literal is cast
// away. Writing through the result is undefined, so it suits only functions that read their input.
u_char *
U(const char *s)
{
    return (u_char *) s;
}

std::string
bytes_text(const u_char *p, size_t n)
{
    std::string  s;
    // Two hexadecimal digits and the terminating zero need three of these bytes.
    char         b[4];

    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof(b), "%02x", p[i]);
        s += b;
    }
    return s;
}

std::string
sock_text(struct sockaddr *sa, socklen_t len)
{
    u_char  buf[VLN_SOCKADDR_STRLEN];
    // The final 1 asks for the port as well. The printed length is used to build the string, so
    // the result does not depend on a terminating zero.
    size_t  n = vln_sock_ntop(sa, len, buf, sizeof(buf), 1);
    return std::string((char *) buf, n);
}

// Base for tests whose subject allocates. Results parsed into the pool stay valid until TearDown,
// so test bodies free nothing themselves.
class InetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The log is cleared before the pool is created because the pool keeps a reference to it.
        log_ = {};
        pool_ = vln_create_pool(4096, &log_);
        ASSERT_NE(pool_, nullptr);
    }

    void TearDown() override
    {
        vln_destroy_pool(pool_);
    }

    vln_log_t    log_;
    vln_pool_t  *pool_;
};


/* IPv4 literals ---------------------------------------------------------- */

TEST(InetAddr, Table)
{
    struct {
        const char  *text;
        bool         ok;
        const char  *addr;     /* what it stands for, as inet_pton reads */
    } cases[] = {
        { "1.2.3.4",          true,  "1.2.3.4" },
        { "0.0.0.0",          true,  "0.0.0.0" },
        { "10.20.30.40",      true,  "10.20.30.40" },
        { "1.2.3.",           true,  "1.2.3.0" },     /* empty octet: 0 */
        { "1..3.4",           true,  "1.0.3.4" },
        { "...",              true,  "0.0.0.0" },
        { "001.02.3.4",       true,  "1.2.3.4" },
        { "255.255.255.254",  true,  "255.255.255.254" },
        { "1.2.3",            false, nullptr },       /* two dots */
        { "1.2.3.4.5",        false, nullptr },
        { "1.2.3.256",        false, nullptr },
        { "256.1.1.1",        false, nullptr },
        { "99999999999.1.1.1", false, nullptr },
        { "",                 false, nullptr },
        { "1.2.3.4 ",         false, nullptr },
        { " 1.2.3.4",         false, nullptr },
        { "1.2.3.a",          false, nullptr },
        { "1.2.3.-4",         false, nullptr },
        { "::1",              false, nullptr },
    };

    for (const auto &c : cases) {
        // Both forms of the parser are run on each text. They must agree on what is valid and
        // differ only in how failure is reported.
        in_addr_t  a = vln_inet_addr(U(c.text), strlen(c.text));
        in_addr_t  b = 0;
        vln_int_t  rc = vln_inet4_addr(U(c.text), strlen(c.text), &b);

        if (!c.ok) {
            EXPECT_EQ(a, INADDR_NONE) << c.text;
            EXPECT_EQ(rc, VLN_ERROR) << c.text;
            continue;
        }

        struct in_addr  want;
        // The C library reads a plain spelling of the same address, since it refuses texts such as
        // "1.2.3." that are accepted here.
        ASSERT_EQ(inet_pton(AF_INET, c.addr, &want), 1);
        EXPECT_EQ(a, want.s_addr) << c.text;
        EXPECT_EQ(rc, VLN_OK) << c.text;
        EXPECT_EQ(b, want.s_addr) << c.text;
    }
}

TEST(InetAddr, BroadcastIsTellableFromFailure)
{
    in_addr_t  a = 0;

    // The all-ones address equals INADDR_NONE, so only this form, which returns the status apart
    // from the address, can report it as valid.
    EXPECT_EQ(vln_inet4_addr(U("255.255.255.255"), 15, &a), VLN_OK);
    EXPECT_EQ(a, (in_addr_t) 0xffffffff);
    /* the plain form cannot tell it apart, by its nature */
    EXPECT_EQ(vln_inet_addr(U("255.255.255.255"), 15), INADDR_NONE);
}

TEST(InetAddr, LengthBoundsTheText)
{
    /* the text goes on past len: only len bytes count */
    in_addr_t  a = vln_inet_addr(U("1.2.3.45"), 7);
    struct in_addr  want;

    ASSERT_EQ(inet_pton(AF_INET, "1.2.3.4", &want), 1);
    EXPECT_EQ(a, want.s_addr);
}


/* IPv6 literals ---------------------------------------------------------- */

TEST(Inet6Addr, AgreesWithTheCLibraryOnValidTexts)
{
    // Covers "::" at the start, in the middle and at the end, standing for as little as one group,
    // as in "1:2:3:4:5:6:7::". A dotted tail takes the place of the last two groups, so six groups
    // may come before it.
    const char *valid[] = {
        "::", "::1", "1::", "1::2", "::ffff:1.2.3.4", "::1.2.3.4",
        "1:2:3:4:5:6:7:8", "2001:db8::ff00:42:8329", "fe80::1:2",
        "ABCD:EF01:2345:6789:abcd:ef01:2345:6789", "0:0:0:0:0:0:0:0",
        "1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:7::", "::2:3:4:5:6:7:8",
        "1:0:0:2::3", "64:ff9b::192.0.2.33", "fFfF::", "1:2::7:8",
    };

    for (const char *t : valid) {
        u_char  got[16], want[16];

        // The buffer starts with a visible pattern, so bytes that the parser forgets to clear for
        // the "::" gap do not pass as zeros.
        memset(got, 0xaa, sizeof(got));
        ASSERT_EQ(inet_pton(AF_INET6, t, want), 1) << t;
        EXPECT_EQ(vln_inet6_addr(U(t), strlen(t), got), VLN_OK) << t;
        EXPECT_EQ(bytes_text(got, 16), bytes_text(want, 16)) << t;
    }
}

TEST(Inet6Addr, RefusesMalformedTexts)
{
    // The less obvious refusals: "::" must replace at least one group, so it cannot appear beside
    // eight others; seven groups before a dotted tail make nine; a dotted address alone has no
    // colon; a single colon may neither open nor close the text. Brackets belong to URLs and are
    // not accepted here.
    const char *invalid[] = {
        "", ":", ":::", "1:2:3:4:5:6:7:8:9", "1::2::3", "12345::",
        "1:", "1::2:", "1:2:3:4:5:6:7", ":1", ":1::", "1.2.3.4",
        "1:2:3:4:5:6:7:1.2.3.4", "::ffff:1.2.3", "::ffff:1.2.3.256",
        "g::", "1:2:3:4::5:6:7:8", "::1 ", "[::1]", "1:2:3:4:5:6:7:8::",
        "::ffff:1.2.3.4:5", "1::2:3:4:5:6:7:8",
    };

    for (const char *t : invalid) {
        u_char  got[16];
        EXPECT_EQ(vln_inet6_addr(U(t), strlen(t), got), VLN_ERROR) << t;
    }
}

TEST(Inet6Addr, DottedTailAcceptsEmptyAndPaddedOctets)
{
    /* the IPv4 rules hold inside the tail too */
    struct { const char *text; const char *want; } cases[] = {
        { "::ffff:1.2.3.",    "::ffff:1.2.3.0" },
        { "::ffff:001.2.3.4", "::ffff:1.2.3.4" },
        { "::ffff:255.255.255.255", "::ffff:255.255.255.255" },
    };

    for (const auto &c : cases) {
        u_char  got[16], want[16];

        ASSERT_EQ(inet_pton(AF_INET6, c.want, want), 1);
        ASSERT_EQ(vln_inet6_addr(U(c.text), strlen(c.text), got), VLN_OK)
            << c.text;
        EXPECT_EQ(bytes_text(got, 16), bytes_text(want, 16)) << c.text;
    }
}


/* Printing --------------------------------------------------------------- */

std::string
ntop6(const char *text)
{
    u_char  a[16], buf[VLN_INET6_ADDRSTRLEN];

    EXPECT_EQ(inet_pton(AF_INET6, text, a), 1) << text;
    // The buffer has exactly the minimum size the printer accepts, so each row of the table also
    // checks that this size is enough.
    size_t n = vln_inet6_ntop(a, buf, sizeof(buf));
    return std::string((char *) buf, n);
}

TEST(Inet6Ntop, Table)
{
    struct { const char *addr; const char *text; } cases[] = {
        { "::ffff:1.2.3.4",       "::ffff:1.2.3.4" },
        { "::1",                  "::1" },
        { "::",                   "::" },
        { "1:0:0:2:0:0:0:3",      "1:0:0:2::3" },   /* the longer run */
        { "1:0:0:2:0:0:3:4",      "1::2:0:0:3:4" }, /* equal: the first */
        { "1:0:2:3:4:5:6:7",      "1:0:2:3:4:5:6:7" }, /* one group stays */
        { "1::",                  "1::" },
        { "2001:DB8::FF00:42:8329", "2001:db8::ff00:42:8329" },
        { "::1.2.3.4",            "::1.2.3.4" },    /* IPv4-compatible */
        { "::2",                  "::2" },          /* byte 14 is 0 */
        { "::0.0.1.2",            "::0.0.1.2" },    /* byte 14 set */
        { "::0.0.1.1",            "::101" },        /* byte 15 is 1 */
        { "::ffff:0:1.2.3.4",     "::ffff:0:102:304" },
        { "0:0:1::",              "0:0:1::" },
        { "1:2:3:4:5:6:7:8",      "1:2:3:4:5:6:7:8" },
    };

    for (const auto &c : cases) {
        EXPECT_EQ(ntop6(c.addr), c.text) << c.addr;
    }
}

TEST(Inet6Ntop, ShortBufferWritesNothing)
{
    // The zero address prints as "::", only two characters.
    u_char  a[16] = { 0 }, buf[64];

    memset(buf, 'x', sizeof(buf));
    // Room is checked against the longest possible address and not against the text at hand, so
    // one byte too few gives 0 even for a two-character result.
    EXPECT_EQ(vln_inet6_ntop(a, buf, VLN_INET6_ADDRSTRLEN - 1), 0u);
    // The fill byte is still in place, so the size is checked before anything is written.
    EXPECT_EQ(buf[0], 'x');
    EXPECT_EQ(vln_inet6_ntop(a, buf, VLN_INET6_ADDRSTRLEN), 2u);
}

/* A run of seven zero groups at the start is printed by other rules in
 * the C library; everything else must agree with it. */
bool
rules_agree(const u_char *a)
{
    // best and best_at describe the longest run of zero groups seen so far, run the one that is
    // being counted.
    unsigned  best = 0, best_at = 0, run = 0;

    for (unsigned i = 0; i < 8; i++) {
        if (a[2 * i] == 0 && a[2 * i + 1] == 0) {
            // The strict comparison keeps the first of two equally long runs, the choice the
            // printer makes too.
            if (++run > best) {
                best = run;
                // The start is worked out backwards from the current group: a run of 7 that ends
                // at index 6 starts at 6 + 1 - 7 = 0.
                best_at = i + 1 - run;
            }
        } else {
            run = 0;
        }
    }

    // Exactly seven groups are excluded. The all-zero address gives a run of 8 and is compared
    // like the others.
    return !(best == 7 && best_at == 0);
}

TEST(Inet6Ntop, AgreesWithTheCLibrary)
{
    // A constant seed gives the same addresses on every run.
    std::mt19937  rng(20240611);
    unsigned      compared = 0;

    for (int i = 0; i < 20000; i++) {
        u_char  a[16];
        char    want[INET6_ADDRSTRLEN];
        u_char  got[VLN_INET6_ADDRSTRLEN];

        /* mostly zero groups, so runs of every length and place occur */
        for (int g = 0; g < 8; g++) {
            unsigned  r = rng();
            // One value in three gives a random group, one in seven of the others gives ffff, and
            // the rest are zero, about four groups in seven. The ffff groups are there so that the
            // ::ffff: form of mapped addresses can come up.
            unsigned  w = (r % 3 == 0) ? (r >> 8) & 0xffff
                          : (r % 7 == 1) ? 0xffff : 0;
            a[2 * g] = (u_char) (w >> 8);
            a[2 * g + 1] = (u_char) w;
        }

        if (!rules_agree(a)) {
            continue;
        }

        ASSERT_NE(inet_ntop(AF_INET6, a, want, sizeof(want)), nullptr);
        size_t n = vln_inet6_ntop(a, got, sizeof(got));
        // A fatal assertion stops at the first difference, which keeps one broken rule from
        // printing thousands of messages.
        ASSERT_EQ(std::string((char *) got, n), want) << bytes_text(a, 16);
        compared++;
    }

    // Skipped addresses are not counted. This fails if the filter ever excludes so much that the
    // comparison means little.
    EXPECT_GT(compared, 10000u);
}

TEST(InetNtop, Ipv4AgreesWithTheCLibrary)
{
    std::mt19937  rng(20261226);

    for (int i = 0; i < 20000; i++) {
        struct in_addr  in4;
        char            want[INET_ADDRSTRLEN];
        u_char          got[VLN_INET6_ADDRSTRLEN];

        /* small and large octets alike, so every digit count occurs */
        uint32_t  r = rng();
        // Random bytes mostly have three digits. Every fourth address is masked so that each octet
        // lies between 0 and 15 and has one or two.
        if (i % 4 == 0) {
            r &= 0x0f0f0f0f;
        }
        // The byte order of the random number does not matter, since both printers read the same
        // four bytes.
        in4.s_addr = r;

        ASSERT_NE(inet_ntop(AF_INET, &in4, want, sizeof(want)), nullptr);
        size_t n = vln_inet_ntop(AF_INET, &in4, got, sizeof(got));
        ASSERT_EQ(std::string((char *) got, n), want);

        /* and the printed text parses back to the same address */
        EXPECT_EQ(vln_inet_addr(got, n), in4.s_addr) << want;
    }
}

TEST(InetNtop, Families)
{
    u_char          buf[VLN_INET6_ADDRSTRLEN];
    struct in_addr  in4;
    // Sixteen raw bytes serve as the IPv6 address, since the function receives it through an
    // untyped pointer.
    u_char          in6[16];

    ASSERT_EQ(inet_pton(AF_INET, "192.0.2.10", &in4), 1);
    size_t n = vln_inet_ntop(AF_INET, &in4, buf, sizeof(buf));
    EXPECT_EQ(std::string((char *) buf, n), "192.0.2.10");

    /* cut at len */
    n = vln_inet_ntop(AF_INET, &in4, buf, 5);
    EXPECT_EQ(std::string((char *) buf, n), "192.0");

    ASSERT_EQ(inet_pton(AF_INET6, "fe80::1", in6), 1);
    n = vln_inet_ntop(AF_INET6, in6, buf, sizeof(buf));
    EXPECT_EQ(std::string((char *) buf, n), "fe80::1");

    // An unknown family yields length 0, and the address bytes are not interpreted.
    EXPECT_EQ(vln_inet_ntop(AF_UNIX, in6, buf, sizeof(buf)), 0u);
}

TEST(InetSockNtop, Table)
{
    struct sockaddr_in   sin = {};
    struct sockaddr_in6  sin6 = {};
    // Eight spare bytes make sure that buf[c.len] exists, even for the rows that offer the full
    // VLN_SOCKADDR_STRLEN.
    u_char               buf[VLN_SOCKADDR_STRLEN + 8];

    sin.sin_family = AF_INET;
    sin.sin_port = htons(8080);
    ASSERT_EQ(inet_pton(AF_INET, "255.255.255.255", &sin.sin_addr), 1);

    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(65535);
    ASSERT_EQ(inet_pton(AF_INET6, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
                        &sin6.sin6_addr), 1);

    // The longest IPv4 text with this port has 15 + 1 + 4 = 20 characters, and a length of 21
    // holds it whole. The IPv6 address takes 39 characters and 2 more for the brackets, which are
    // printed only with a port. With one byte less than VLN_INET6_ADDRSTRLEN the address is not
    // printed at all.
    struct {
        struct sockaddr  *sa;
        size_t            len;
        vln_uint_t        port;
        const char       *text;
    } cases[] = {
        { (struct sockaddr *) &sin, VLN_SOCKADDR_STRLEN, 0,
          "255.255.255.255" },
        { (struct sockaddr *) &sin, VLN_SOCKADDR_STRLEN, 1,
          "255.255.255.255:8080" },
        { (struct sockaddr *) &sin, 21, 1, "255.255.255.255:8080" },
        { (struct sockaddr *) &sin, 10, 1, "255.255.25" },
        { (struct sockaddr *) &sin6, VLN_SOCKADDR_STRLEN, 0,
          "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff" },
        { (struct sockaddr *) &sin6, VLN_SOCKADDR_STRLEN, 1,
          "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:65535" },
        /* short of room for the port: cut, never written past len */
        { (struct sockaddr *) &sin6, VLN_INET6_ADDRSTRLEN, 1,
          "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:655" },
        { (struct sockaddr *) &sin6, VLN_INET6_ADDRSTRLEN - 1, 0, "" },
    };

    for (const auto &c : cases) {
        memset(buf, 'x', sizeof(buf));
        // The same socket length is passed for both families, so the choice of format must come
        // from the family stored in the address.
        size_t n = vln_sock_ntop(c.sa, sizeof(sin6), buf, c.len, c.port);
        EXPECT_EQ(std::string((char *) buf, n), c.text);
        EXPECT_LE(n, c.len);
        // The byte just after the allowed length must still hold the fill pattern, which shows a
        // write that goes one too far.
        EXPECT_EQ(buf[c.len], 'x') << c.text;
    }

    struct sockaddr  other = {};
    other.sa_family = AF_UNIX;
    // A family that is neither IPv4 nor IPv6 prints nothing, even when the port is asked for.
    EXPECT_EQ(vln_sock_ntop(&other, sizeof(other), buf, sizeof(buf), 1), 0u);
}


/* CIDR ------------------------------------------------------------------- */

std::string
mask_for(int family, unsigned bits)
{
    u_char  m[16] = { 0 };
    size_t  n = family == AF_INET ? 4 : 16;

    for (unsigned i = 0; i < bits; i++) {
        // Bits are set from the most significant end. For /10 the first eight fill byte 0 with ff,
        // and bits 8 and 9 put 80 and 40 into byte 1, giving c0.
        m[i / 8] |= (u_char) (0x80 >> (i % 8));
    }
    return bytes_text(m, n);
}

std::string
cidr_addr(const vln_cidr_t &c)
{
    // The fields hold network byte order, so reading them as plain bytes gives the octets in the
    // order they are written in text.
    return c.family == AF_INET
           ? bytes_text((const u_char *) &c.u.in.addr, 4)
           : bytes_text(c.u.in6.addr.s6_addr, 16);
}

std::string
cidr_mask(const vln_cidr_t &c)
{
    return c.family == AF_INET
           ? bytes_text((const u_char *) &c.u.in.mask, 4)
           : bytes_text(c.u.in6.mask.s6_addr, 16);
}

std::string
addr_bytes(int family, const char *text)
{
    u_char  a[16];
    // A text the C library cannot read is reported as a mistake in the table, apart from any
    // result of the parser.
    EXPECT_EQ(inet_pton(family, text, a), 1) << text;
    return bytes_text(a, family == AF_INET ? 4 : 16);
}

TEST(InetPtocidr, Table)
{
    struct {
        const char  *text;
        vln_int_t    rc;
        int          family;
        const char  *addr;
        unsigned     bits;
    } cases[] = {
        { "192.168.1.1/24",   VLN_DONE,  AF_INET,  "192.168.1.0", 24 },
        { "192.168.1.0/24",   VLN_OK,    AF_INET,  "192.168.1.0", 24 },
        { "10.0.0.0/8",       VLN_OK,    AF_INET,  "10.0.0.0", 8 },
        { "10.1.2.3",         VLN_OK,    AF_INET,  "10.1.2.3", 32 },
        { "1.2.3.4/0",        VLN_DONE,  AF_INET,  "0.0.0.0", 0 },
        { "0.0.0.0/0",        VLN_OK,    AF_INET,  "0.0.0.0", 0 },
        { "1.2.3.4/32",       VLN_OK,    AF_INET,  "1.2.3.4", 32 },
        { "1.2.3.255/31",     VLN_DONE,  AF_INET,  "1.2.3.254", 31 },
        { "255.255.255.255/32", VLN_OK,  AF_INET,  "255.255.255.255", 32 },
        { "::/0",             VLN_OK,    AF_INET6, "::", 0 },
        { "::1",              VLN_OK,    AF_INET6, "::1", 128 },
        { "::1/128",          VLN_OK,    AF_INET6, "::1", 128 },
        { "fe80::/10",        VLN_OK,    AF_INET6, "fe80::", 10 },
        { "fe80::1/10",       VLN_DONE,  AF_INET6, "fe80::", 10 },
        { "2001:db8:ffff::/33", VLN_DONE, AF_INET6, "2001:db8:8000::", 33 },
        { "2001:db8::/127",   VLN_OK,    AF_INET6, "2001:db8::", 127 },
        { "10.0.0.0/33",      VLN_ERROR, 0, nullptr, 0 },
        { "::/129",           VLN_ERROR, 0, nullptr, 0 },
        { "10.0.0.0/",        VLN_ERROR, 0, nullptr, 0 },
        { "10.0.0.0/-1",      VLN_ERROR, 0, nullptr, 0 },
        { "10.0.0.0/8x",      VLN_ERROR, 0, nullptr, 0 },
        { "10.0.0/8",         VLN_ERROR, 0, nullptr, 0 },
        { "example/8",        VLN_ERROR, 0, nullptr, 0 },
        { "/8",               VLN_ERROR, 0, nullptr, 0 },
        { "",                 VLN_ERROR, 0, nullptr, 0 },
    };

    for (const auto &c : cases) {
        vln_str_t   t = { strlen(c.text), U(c.text) };
        vln_cidr_t  cidr;

        // The structure starts filled with a pattern, so a mask or address byte left unset by the
        // parser shows up. The /0 rows need this most, as their expected bytes are all zero.
        memset(&cidr, 0x5a, sizeof(cidr));
        ASSERT_EQ(vln_ptocidr(&t, &cidr), c.rc) << c.text;

        // After an error the content of the structure is unspecified, so nothing more is compared.
        if (c.rc == VLN_ERROR) {
            continue;
        }

        EXPECT_EQ(cidr.family, (vln_uint_t) c.family) << c.text;
        EXPECT_EQ(cidr_addr(cidr), addr_bytes(c.family, c.addr)) << c.text;
        EXPECT_EQ(cidr_mask(cidr), mask_for(c.family, c.bits)) << c.text;
    }
}

// Adds a list of blocks to the pool of the base fixture, filled by add() before each match.
class InetCidrMatchTest : public InetTest {
protected:
    void add(const char *text)
    {
        vln_str_t    t = { strlen(text), U(text) };
        // The new element is parsed in place inside the array.
        vln_cidr_t  *c = (vln_cidr_t *) vln_array_push(cidrs_);
        ASSERT_NE(c, nullptr);
        // Only an error is refused: VLN_DONE is fine here, since blocks with host bits set are
        // part of the match test.
        ASSERT_NE(vln_ptocidr(&t, c), VLN_ERROR) << text;
    }

    void SetUp() override
    {
        // The base must run first, as the array is allocated from its pool. The array is released
        // with that pool and needs no TearDown of its own.
        InetTest::SetUp();
        cidrs_ = vln_array_create(pool_, 4, sizeof(vln_cidr_t));
        ASSERT_NE(cidrs_, nullptr);
    }

    vln_array_t  *cidrs_;
};

vln_sockaddr_t
sockaddr_of(const char *text)
{
    vln_sockaddr_t  sa;

    // Clearing the whole union sets the port to 0 and leaves no stray bytes behind the shorter
    // IPv4 form.
    memset(&sa, 0, sizeof(sa));
    // A colon occurs in every IPv6 text and in no IPv4 one, so it decides the family.
    if (strchr(text, ':')) {
        sa.sockaddr_in6.sin6_family = AF_INET6;
        EXPECT_EQ(inet_pton(AF_INET6, text, &sa.sockaddr_in6.sin6_addr), 1);
    } else {
        sa.sockaddr_in.sin_family = AF_INET;
        EXPECT_EQ(inet_pton(AF_INET, text, &sa.sockaddr_in.sin_addr), 1);
    }
    return sa;
}

TEST_F(InetCidrMatchTest, EmptyListNeverMatches)
{
    vln_sockaddr_t  sa = sockaddr_of("10.1.2.3");

    EXPECT_EQ(vln_cidr_match(&sa.sockaddr, cidrs_), VLN_DECLINED);
    // A list that was not configured at all is treated like an empty one, so callers need not
    // check for null first.
    EXPECT_EQ(vln_cidr_match(&sa.sockaddr, nullptr), VLN_DECLINED);
}

TEST_F(InetCidrMatchTest, Table)
{
    add("10.0.0.0/8");
    add("192.168.1.1/24");
    add("2001:db8::/32");
    add("::1");

    struct { const char *addr; vln_int_t rc; } cases[] = {
        { "10.1.2.3",            VLN_OK },
        { "10.255.255.255",      VLN_OK },
        { "11.0.0.0",            VLN_DECLINED },
        { "192.168.1.200",       VLN_OK },
        { "192.168.2.1",         VLN_DECLINED },
        { "::ffff:10.1.2.3",     VLN_OK },       /* mapped: as IPv4 */
        { "::ffff:11.1.2.3",     VLN_DECLINED },
        { "::10.1.2.3",          VLN_DECLINED }, /* compatible: IPv6 */
        { "2001:db8:1::5",       VLN_OK },
        { "2001:db9::",          VLN_DECLINED },
        { "::1",                 VLN_OK },
        { "::2",                 VLN_DECLINED },
    };

    for (const auto &c : cases) {
        vln_sockaddr_t  sa = sockaddr_of(c.addr);
        EXPECT_EQ(vln_cidr_match(&sa.sockaddr, cidrs_), c.rc) << c.addr;
    }
}

TEST_F(InetCidrMatchTest, FamiliesDoNotMix)
{
    // A mask of zero bits accepts every address of its own family, so only the family can be the
    // reason why the IPv4 address is declined.
    add("::/0");

    vln_sockaddr_t  v4 = sockaddr_of("10.1.2.3");
    vln_sockaddr_t  v6 = sockaddr_of("2001:db8::1");

    EXPECT_EQ(vln_cidr_match(&v4.sockaddr, cidrs_), VLN_DECLINED);
    EXPECT_EQ(vln_cidr_match(&v6.sockaddr, cidrs_), VLN_OK);
}


/* Literals with ports ---------------------------------------------------- */

TEST_F(InetTest, ParseAddrAndAddrPort)
{
    // vln_parse_addr takes a bare address, while vln_parse_addr_port takes an optional port from 1
    // to 65535 as well. IPv6 needs brackets only when a port follows, so "::1" alone is read as an
    // address with port 0. Everything else is declined and not reported as an error, host names
    // included.
    struct {
        const char  *text;
        bool         with_port;    /* vln_parse_addr_port, else parse_addr */
        vln_int_t    rc;
        const char  *printed;      /* vln_sock_ntop with the port */
    } cases[] = {
        { "1.2.3.4",            false, VLN_OK,       "1.2.3.4:0" },
        { "::1",                false, VLN_OK,       "[::1]:0" },
        { "255.255.255.255",    false, VLN_OK,       "255.255.255.255:0" },
        { "1.2.3.4:80",         false, VLN_DECLINED, nullptr },
        { "localhost",          false, VLN_DECLINED, nullptr },
        { "",                   false, VLN_DECLINED, nullptr },
        { "1.2.3.4",            true,  VLN_OK,       "1.2.3.4:0" },
        { "1.2.3.4:8080",       true,  VLN_OK,       "1.2.3.4:8080" },
        { "1.2.3.4:65535",      true,  VLN_OK,       "1.2.3.4:65535" },
        { "[::1]:443",          true,  VLN_OK,       "[::1]:443" },
        { "[::1]",              true,  VLN_OK,       "[::1]:0" },
        { "::1",                true,  VLN_OK,       "[::1]:0" },
        { "1.2.3.4:0",          true,  VLN_DECLINED, nullptr },
        { "1.2.3.4:65536",      true,  VLN_DECLINED, nullptr },
        { "1.2.3.4:",           true,  VLN_DECLINED, nullptr },
        { "1.2.3.4:x",          true,  VLN_DECLINED, nullptr },
        { "[::1]443",           true,  VLN_DECLINED, nullptr },
        { "[::1",               true,  VLN_DECLINED, nullptr },
        { "[]",                 true,  VLN_DECLINED, nullptr },
        { "[::1]:",             true,  VLN_DECLINED, nullptr },
        { "localhost:80",       true,  VLN_DECLINED, nullptr },
        { "localhost",          true,  VLN_DECLINED, nullptr },
        { ":80",                true,  VLN_DECLINED, nullptr },
        { "",                   true,  VLN_DECLINED, nullptr },
    };

    for (const auto &c : cases) {
        vln_addr_t  addr = {};
        vln_int_t   rc = c.with_port
            ? vln_parse_addr_port(pool_, &addr, U(c.text), strlen(c.text))
            : vln_parse_addr(pool_, &addr, U(c.text), strlen(c.text));

        // A fatal assertion comes first, since the address is looked at below only when the call
        // succeeded.
        ASSERT_EQ(rc, c.rc) << c.text;

        if (rc != VLN_OK) {
            continue;
        }

        EXPECT_EQ(sock_text(addr.sockaddr, addr.socklen), c.printed)
            << c.text;
        // The length must fit the family exactly and not be that of a union large enough for both.
        EXPECT_EQ(addr.socklen, addr.sockaddr->sa_family == AF_INET
                                ? sizeof(struct sockaddr_in)
                                : sizeof(struct sockaddr_in6));
        // The name is left to the caller; these functions set only the socket address and its
        // length.
        EXPECT_EQ(addr.name.data, nullptr);
    }
}


/* Socket address helpers ------------------------------------------------- */

TEST(InetSockaddr, PortsWildcardsAndCompare)
{
    struct {
        const char  *addr;
        vln_uint_t   wildcard;
    } cases[] = {
        { "0.0.0.0", 1 }, { "127.0.0.1", 0 }, { "::", 1 }, { "::1", 0 },
        { "::ffff:0.0.0.0", 0 },
    };

    for (const auto &c : cases) {
        vln_sockaddr_t  sa = sockaddr_of(c.addr);

        EXPECT_EQ(vln_inet_wildcard(&sa.sockaddr), c.wildcard) << c.addr;

        // Setting the port comes after the wildcard check, and reading it back must give the same
        // number in host order.
        vln_inet_set_port(&sa.sockaddr, 8443);
        EXPECT_EQ(vln_inet_get_port(&sa.sockaddr), 8443) << c.addr;

        /* stored in network order, where the C library looks */
        in_port_t  raw = sa.sockaddr.sa_family == AF_INET
                         ? sa.sockaddr_in.sin_port
                         : sa.sockaddr_in6.sin6_port;
        // The round trip alone would also pass if both functions forgot the byte order. The raw
        // field shows it: 8443 is 20fb in hexadecimal and must be stored as the bytes 20, fb.
        EXPECT_EQ(ntohs(raw), 8443) << c.addr;
    }

    struct sockaddr  other = {};
    other.sa_family = AF_UNIX;
    // For other families setting a port does nothing and reading one gives 0, so callers may pass
    // any socket address.
    vln_inet_set_port(&other, 1);
    EXPECT_EQ(vln_inet_get_port(&other), 0);
    EXPECT_EQ(vln_inet_wildcard(&other), 0u);
}

TEST(InetSockaddr, Compare)
{
    // With cmp_port 0 a different port does not matter. Families are compared before addresses, so
    // a mapped IPv6 address does not equal its IPv4 counterpart here, although the CIDR match
    // above treats them alike.
    struct {
        const char  *a;
        in_port_t    pa;
        const char  *b;
        in_port_t    pb;
        vln_uint_t   cmp_port;
        vln_int_t    rc;
    } cases[] = {
        { "1.2.3.4", 80, "1.2.3.4", 80, 1, VLN_OK },
        { "1.2.3.4", 80, "1.2.3.4", 81, 1, VLN_DECLINED },
        { "1.2.3.4", 80, "1.2.3.4", 81, 0, VLN_OK },
        { "1.2.3.4", 80, "1.2.3.5", 80, 0, VLN_DECLINED },
        { "::1", 80, "::1", 80, 1, VLN_OK },
        { "::1", 80, "::1", 90, 1, VLN_DECLINED },
        { "::1", 80, "::1", 90, 0, VLN_OK },
        { "::1", 80, "::2", 80, 0, VLN_DECLINED },
        { "::ffff:1.2.3.4", 80, "1.2.3.4", 80, 0, VLN_DECLINED },
    };

    for (const auto &c : cases) {
        vln_sockaddr_t  a = sockaddr_of(c.a), b = sockaddr_of(c.b);

        // sockaddr_of() leaves the port at 0, so both ports are set before the comparison.
        vln_inet_set_port(&a.sockaddr, c.pa);
        vln_inet_set_port(&b.sockaddr, c.pb);

        // Both lengths are those of the whole union, so they are equal even when the families
        // differ and cannot decide the result.
        EXPECT_EQ(vln_cmp_sockaddr(&a.sockaddr, sizeof(a), &b.sockaddr,
                                   sizeof(b), c.cmp_port), c.rc)
            << c.a << " " << c.b;
    }
}


/* URLs ------------------------------------------------------------------- */

enum { LISTEN = 1, URI = 2, NORES = 4 };

// One text to parse with everything expected from it. Rows for errors end after the message; the
// remaining members are then zero or null, and check() returns before it reads them.
struct url_case {
    const char                *url;
    unsigned                   opts;
    in_port_t                  default_port;
    vln_int_t                  rc;
    const char                *err;          /* with VLN_ERROR */
    const char                *host;
    in_port_t                  port;
    // Zero unless the text gives a range, even one of a single port: "65535-65535" sets both ends.
    in_port_t                  last_port;
    // The port as typed, a range included, and empty when the default port was used.
    const char                *port_text;
    const char                *uri;
    bool                       no_port;
    bool                       wildcard;
    // One "address:port" text for each address and port, in the order the parser lists them. It is
    // empty when the name was left unresolved.
    std::vector<std::string>   addrs;
};

std::string
str(const vln_str_t &s)
{
    return std::string((char *) s.data, s.len);
}

class InetUrlTest : public InetTest {
protected:
    vln_int_t parse(const char *text, unsigned opts, in_port_t def)
    {
        // The structure is cleared for each text, so no result or error of the row before can be
        // taken for a new one.
        u_ = {};
        u_.url.len = strlen(text);
        u_.url.data = U(text);
        u_.default_port = def;
        u_.listen = (opts & LISTEN) != 0;
        u_.uri_part = (opts & URI) != 0;
        u_.no_resolve = (opts & NORES) != 0;
        // The list of addresses is allocated from the fixture's pool and stays valid for the
        // checks that follow.
        return vln_parse_url(pool_, &u_);
    }

    void check(const url_case &c)
    {
        vln_int_t  rc = parse(c.url, c.opts, c.default_port);

        // The assertion leaves only check(), so the loops in the tests go on with the next row.
        // The parser's own message is printed to explain an unexpected failure.
        ASSERT_EQ(rc, c.rc) << c.url << " err: " << (u_.err ? u_.err : "-");

        if (rc != VLN_OK) {
            ASSERT_NE(u_.err, nullptr) << c.url;
            EXPECT_STREQ(u_.err, c.err) << c.url;
            return;
        }

        // Success must leave no message behind, since callers read err to explain a failure.
        EXPECT_EQ(u_.err, nullptr) << c.url;
        EXPECT_EQ(str(u_.host), c.host) << c.url;
        EXPECT_EQ(u_.port, c.port) << c.url;
        EXPECT_EQ(u_.last_port, c.last_port) << c.url;
        EXPECT_EQ(str(u_.port_text), c.port_text) << c.url;
        EXPECT_EQ(str(u_.uri), c.uri) << c.url;
        EXPECT_EQ((bool) u_.no_port, c.no_port) << c.url;
        EXPECT_EQ((bool) u_.wildcard, c.wildcard) << c.url;

        std::vector<std::string>  got;
        for (vln_uint_t i = 0; i < u_.naddrs; i++) {
            got.push_back(str(u_.addrs[i].name));
            // The stored name has to be the printed form of its own socket address, port included,
            // whatever the table expects.
            EXPECT_EQ(sock_text(u_.addrs[i].sockaddr, u_.addrs[i].socklen),
                      got.back());
        }
        EXPECT_EQ(got, c.addrs) << c.url;

        // The single address kept in the structure is a copy of the first list entry. Without any
        // list entry there is nothing to compare it with.
        if (!c.addrs.empty()) {
            /* the first address, with the first port */
            EXPECT_EQ(sock_text(&u_.sockaddr.sockaddr, u_.socklen),
                      c.addrs[0]) << c.url;
            EXPECT_EQ(u_.family, u_.sockaddr.sockaddr.sa_family);
        }
    }

    vln_url_t  u_;
};

TEST_F(InetUrlTest, Errors)
{
    // Texts that begin with "unix:" get this message whatever the options are, and the prefix is
    // recognised in upper case too.
    const char  *unix_err =
        "the unix domain sockets are not supported on this platform";

    // A path is accepted only with the URI option and not together with LISTEN. Port ranges are
    // accepted only with LISTEN; a range that runs backwards has its own message, while an end
    // outside 1 to 65535 is an invalid port. With LISTEN a bare number is a port, so "70000" is a
    // bad port and not an unknown host. The name under .invalid belongs to a domain reserved so
    // that it does not resolve.
    url_case cases[] = {
        { "unix:/run/app.sock", 0, 80, VLN_ERROR, unix_err },
        { "UNIX:/run/app.sock", LISTEN, 80, VLN_ERROR, unix_err },
        { "unix:", URI, 80, VLN_ERROR, unix_err },
        { "127.0.0.1/path", 0, 80, VLN_ERROR, "invalid host" },
        { "127.0.0.1?x", 0, 80, VLN_ERROR, "invalid host" },
        { "127.0.0.1/path", LISTEN | URI, 80, VLN_ERROR, "invalid host" },
        { "[::1]/path", 0, 80, VLN_ERROR, "invalid host" },
        { "[::1]:80/path", LISTEN | URI, 80, VLN_ERROR, "invalid host" },
        { "[::1", 0, 80, VLN_ERROR, "invalid host" },
        { "[::1]80", 0, 80, VLN_ERROR, "invalid host" },
        { "127.0.0.1:0", 0, 80, VLN_ERROR, "invalid port" },
        { "127.0.0.1:65536", 0, 80, VLN_ERROR, "invalid port" },
        { "127.0.0.1:", 0, 80, VLN_ERROR, "invalid port" },
        { "127.0.0.1:http", 0, 80, VLN_ERROR, "invalid port" },
        { "127.0.0.1:80:90", 0, 80, VLN_ERROR, "invalid port" },
        { "127.0.0.1:8000-8001", 0, 80, VLN_ERROR, "invalid port" },
        { "127.0.0.1:8000-70000", LISTEN, 80, VLN_ERROR, "invalid port" },
        { "127.0.0.1:0-10", LISTEN, 80, VLN_ERROR, "invalid port" },
        { "127.0.0.1:80-70", LISTEN, 80, VLN_ERROR, "invalid port range" },
        { "[::1]:0", 0, 80, VLN_ERROR, "invalid port" },
        { "[::1]:8000-8001", 0, 80, VLN_ERROR, "invalid port" },
        { "[::1]:90-80", LISTEN, 80, VLN_ERROR, "invalid port range" },
        { "0", LISTEN, 80, VLN_ERROR, "invalid port" },
        { "70000", LISTEN, 80, VLN_ERROR, "invalid port" },
        { "8000-70000", LISTEN, 80, VLN_ERROR, "invalid port" },
        { "80-70", LISTEN, 80, VLN_ERROR, "invalid port range" },
        { "", 0, 80, VLN_ERROR, "no host" },
        { "", LISTEN, 80, VLN_ERROR, "no host" },
        { ":80", 0, 80, VLN_ERROR, "no host" },
        { ":80", LISTEN, 80, VLN_ERROR, "no host" },
        { "/path", URI, 80, VLN_ERROR, "no host" },
        { "[]:80", 0, 80, VLN_ERROR, "no host" },
        { "[]", 0, 80, VLN_ERROR, "no host" },
        { "[zz]:80", 0, 80, VLN_ERROR, "invalid IPv6 address" },
        { "[1.2.3.4]:80", 0, 80, VLN_ERROR, "invalid IPv6 address" },
        { "[::1::]", 0, 80, VLN_ERROR, "invalid IPv6 address" },
        { "nonexistent.invalid", 0, 80, VLN_ERROR, "host not found" },
        { "nonexistent.invalid:8080", LISTEN, 80, VLN_ERROR,
          "host not found" },
    };

    for (const auto &c : cases) {
        check(c);
    }
}

TEST_F(InetUrlTest, ListenForms)
{
    // A bare number or range listens on all IPv4 addresses, with an empty host and the wildcard
    // flag set. A range yields one address per port. The row "65535-65535" tests the top of the
    // range, where a 16-bit counter would wrap to 0 and not end its loop. Rows without a port
    // often use the default 8000, which keeps it apart from a port typed as 80.
    url_case cases[] = {
        { "8080", LISTEN, 80, VLN_OK, nullptr, "", 8080, 0, "8080", "",
          false, true, { "0.0.0.0:8080" } },
        { "8000-8002", LISTEN, 80, VLN_OK, nullptr, "", 8000, 8002,
          "8000-8002", "", false, true,
          { "0.0.0.0:8000", "0.0.0.0:8001", "0.0.0.0:8002" } },
        { "65535-65535", LISTEN, 80, VLN_OK, nullptr, "", 65535, 65535,
          "65535-65535", "", false, true, { "0.0.0.0:65535" } },
        { "*:80", LISTEN, 8000, VLN_OK, nullptr, "*", 80, 0, "80", "",
          false, true, { "0.0.0.0:80" } },
        { "*", LISTEN, 8000, VLN_OK, nullptr, "*", 8000, 0, "", "",
          true, true, { "0.0.0.0:8000" } },
        { "[::]:443", LISTEN, 80, VLN_OK, nullptr, "[::]", 443, 0, "443",
          "", false, true, { "[::]:443" } },
        { "[::1]:8000-8001", LISTEN, 80, VLN_OK, nullptr, "[::1]", 8000,
          8001, "8000-8001", "", false, false,
          { "[::1]:8000", "[::1]:8001" } },
        { "127.0.0.1:8000-8001", LISTEN, 80, VLN_OK, nullptr, "127.0.0.1",
          8000, 8001, "8000-8001", "", false, false,
          { "127.0.0.1:8000", "127.0.0.1:8001" } },
        { "0.0.0.0:80", LISTEN, 8000, VLN_OK, nullptr, "0.0.0.0", 80, 0,
          "80", "", false, true, { "0.0.0.0:80" } },
        { "127.0.0.1", LISTEN, 8000, VLN_OK, nullptr, "127.0.0.1", 8000, 0,
          "", "", true, false, { "127.0.0.1:8000" } },
        /* not a number: a name, left unresolved */
        { "8080x", LISTEN | NORES, 80, VLN_OK, nullptr, "8080x", 80, 0, "",
          "", true, false, {} },
        { "web-1", LISTEN | NORES, 80, VLN_OK, nullptr, "web-1", 80, 0, "",
          "", true, false, {} },
        { "8000-", LISTEN | NORES, 80, VLN_OK, nullptr, "8000-", 80, 0, "",
          "", true, false, {} },
        /* "*" is a listen form only */
        { "*:80", NORES, 8000, VLN_OK, nullptr, "*", 80, 0, "80", "",
          false, false, {} },
    };

    for (const auto &c : cases) {
        check(c);
    }
}

TEST_F(InetUrlTest, UpstreamForms)
{
    url_case cases[] = {
        { "127.0.0.1", 0, 80, VLN_OK, nullptr, "127.0.0.1", 80, 0, "", "",
          true, false, { "127.0.0.1:80" } },
        { "127.0.0.1:65535", 0, 80, VLN_OK, nullptr, "127.0.0.1", 65535, 0,
          "65535", "", false, false, { "127.0.0.1:65535" } },
        { "255.255.255.255:1", 0, 80, VLN_OK, nullptr, "255.255.255.255",
          1, 0, "1", "", false, false, { "255.255.255.255:1" } },
        { "127.0.0.1:8080/app/x", URI, 80, VLN_OK, nullptr, "127.0.0.1",
          8080, 0, "8080", "/app/x", false, false, { "127.0.0.1:8080" } },
        { "127.0.0.1/a:b", URI, 80, VLN_OK, nullptr, "127.0.0.1", 80, 0, "",
          "/a:b", true, false, { "127.0.0.1:80" } },
        { "127.0.0.1?a=b/c", URI, 80, VLN_OK, nullptr, "127.0.0.1", 80, 0,
          "", "?a=b/c", true, false, { "127.0.0.1:80" } },
        { "127.0.0.1:81?q", URI, 80, VLN_OK, nullptr, "127.0.0.1", 81, 0,
          "81", "?q", false, false, { "127.0.0.1:81" } },
        { "[::1]", 0, 80, VLN_OK, nullptr, "[::1]", 80, 0, "", "", true,
          false, { "[::1]:80" } },
        { "[::ffff:1.2.3.4]:8080", 0, 80, VLN_OK, nullptr,
          "[::ffff:1.2.3.4]", 8080, 0, "8080", "", false, false,
          { "[::ffff:1.2.3.4]:8080" } },
        { "[2001:db8::1]:443/p?q", URI, 80, VLN_OK, nullptr,
          "[2001:db8::1]", 443, 0, "443", "/p?q", false, false,
          { "[2001:db8::1]:443" } },
        { "[::1]/x", URI, 80, VLN_OK, nullptr, "[::1]", 80, 0, "", "/x",
          true, false, { "[::1]:80" } },
        { "backend", NORES, 80, VLN_OK, nullptr, "backend", 80, 0, "", "",
          true, false, {} },
        { "backend:9000/x", URI | NORES, 80, VLN_OK, nullptr, "backend",
          9000, 0, "9000", "/x", false, false, {} },
        { "unix", NORES, 80, VLN_OK, nullptr, "unix", 80, 0, "", "", true,
          false, {} },
        { "nonexistent.invalid", NORES, 80, VLN_OK, nullptr,
          "nonexistent.invalid", 80, 0, "", "", true, false, {} },
    };

    for (const auto &c : cases) {
        // Each row is parsed into the same structure, which parse() clears first.
        check(c);
    }
}

/* What the C library's resolver gives for name, as the parser should list
 * it: every IPv4 and IPv6 result, in order, once per port. */
std::vector<std::string>
resolved(const char *name, in_port_t first, in_port_t last)
{
    std::vector<std::string>  out;
    struct addrinfo           hints = {}, *res, *rp;

    // Without a socket type the resolver would list each address several times, once for every
    // type, and the expected list would be too long.
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(name, nullptr, &hints, &res) != 0) {
        // An empty result stands for a failed lookup; the caller checks for it before using the
        // list.
        return out;
    }

    for (rp = res; rp; rp = rp->ai_next) {
        char  text[INET6_ADDRSTRLEN];

        // The ports run inside the addresses, so two addresses with two ports give a:1, a:2, b:1,
        // b:2. The counter is wider than a port, so a last port of 65535 still ends the loop.
        for (unsigned p = first; p <= last; p++) {
            if (rp->ai_family == AF_INET) {
                inet_ntop(AF_INET, &((sockaddr_in *) rp->ai_addr)->sin_addr,
                          text, sizeof(text));
                out.push_back(std::string(text) + ":" + std::to_string(p));

            } else if (rp->ai_family == AF_INET6) {
                inet_ntop(AF_INET6,
                          &((sockaddr_in6 *) rp->ai_addr)->sin6_addr,
                          text, sizeof(text));
                // IPv6 addresses are bracketed to keep their colons apart from the one before the
                // port, as vln_sock_ntop prints them.
                out.push_back("[" + std::string(text) + "]:"
                              + std::to_string(p));
            }
        }
    }

    // The resolver's list is released only after the loop, as rp points into it. The texts have
    // been copied by then.
    freeaddrinfo(res);
    return out;
}

TEST_F(InetUrlTest, NamesAreResolvedInTheResolversOrder)
{
    std::vector<std::string>  want = resolved("localhost", 8080, 8080);
    // The test depends on the machine's own resolver. This separates a host that cannot resolve
    // localhost from a parser that lists it wrongly.
    ASSERT_FALSE(want.empty()) << "localhost does not resolve here";

    check({ "localhost:8080", 0, 80, VLN_OK, nullptr, "localhost", 8080, 0,
            "8080", "", false, false, want });

    // Three ports multiply the list: with both an IPv4 and an IPv6 result there would be six
    // entries, three for each address.
    want = resolved("localhost", 8000, 8002);
    check({ "localhost:8000-8002", LISTEN, 80, VLN_OK, nullptr, "localhost",
            8000, 8002, "8000-8002", "", false, false, want });

    /* resolve_host alone: the host as parsed, the default port */
    vln_url_t  u = {};
    vln_str_set(&u.host, "localhost");
    // The resolver function reads the host and port fields directly, so the test fills them as the
    // parser would have done.
    u.port = 53;
    ASSERT_EQ(vln_inet_resolve_host(pool_, &u), VLN_OK);
    // The count is asserted before the first element is read, because a wrong count makes the list
    // itself doubtful.
    ASSERT_EQ(u.naddrs, resolved("localhost", 53, 53).size());
    EXPECT_EQ(str(u.addrs[0].name), resolved("localhost", 53, 53)[0]);
}

TEST_F(InetUrlTest, ResolveHostReportsUnknownNames)
{
    vln_url_t  u = {};

    vln_str_set(&u.host, "nonexistent.invalid");
    EXPECT_EQ(vln_inet_resolve_host(pool_, &u), VLN_ERROR);
    EXPECT_STREQ(u.err, "host not found");
    // A failed lookup leaves the count at 0, so a caller that loops over the addresses finds none.
    EXPECT_EQ(u.naddrs, 0u);
}

} /* namespace */
