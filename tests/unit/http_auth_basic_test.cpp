/*
 * The password file scan: names matched whole and byte for byte, skipped
 * lines, line ends, hashes across the buffer's chunks, overlong hashes
 * and read errors.
 */
#include "vln_http.h"
#include "velno.h"

#include "vln_http_auth_basic_module.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct source {
    std::string  text;
    bool         fail = false;
    size_t       reads = 0;
};

ssize_t
read_source(void *data, u_char *buf, size_t size, vln_off_t offset)
{
    source *s = (source *) data;

    s->reads++;

    if (s->fail) {
        return VLN_ERROR;
    }

    if ((size_t) offset >= s->text.size()) {
        return 0;
    }

    size_t n = std::min(size, s->text.size() - (size_t) offset);
    memcpy(buf, s->text.data() + offset, n);

    return (ssize_t) n;
}

/* The hash found for user in text, "<declined>", "<abort>" or "<error>". */
std::string
scan(const std::string &text, const char *user, bool fail = false)
{
    source      src;
    vln_str_t   u, hash;
    u_char      buf[VLN_HTTP_AUTH_BUF_SIZE];
    vln_int_t   rc;

    src.text = text;
    src.fail = fail;

    if (user) {
        u.len = strlen(user);
        u.data = (u_char *) user;
    }

    rc = vln_http_auth_basic_scan(user ? &u : NULL, read_source, &src, buf,
                                  &hash);

    switch (rc) {
    case VLN_OK:
        EXPECT_EQ(hash.data[hash.len], '\0');
        EXPECT_EQ(strlen((char *) hash.data), hash.len);
        return std::string((char *) hash.data, hash.len);
    case VLN_DECLINED:
        return "<declined>";
    case VLN_ABORT:
        return "<abort>";
    default:
        return "<error>";
    }
}

struct scan_case {
    const char  *text;
    const char  *user;
    const char  *want;
};

TEST(AuthBasicScan, Lines)
{
    static const scan_case cases[] = {
        { "alice:h1\nbob:h2\n", "bob", "h2" },
        { "alice:h1\nbob:h2\n", "alice", "h1" },
        { "bobby:h1\nbob:h2\n", "bob", "h2" },          /* a longer name */
        { "bob:h1\n", "bo", "<declined>" },             /* a shorter one */
        { "Bob:h1\nbob:h2", "bob", "h2" },              /* case counts */
        { "bob:h1:comment:more\n", "bob", "h1" },       /* third field */
        { "# bob:x\n\n\r\nbob:h3\r\n", "bob", "h3" },   /* skipped lines */
        { "bob:h4\rjunk\n", "bob", "h4" },              /* CR ends a hash */
        { "x:1\nbob:last", "bob", "last" },             /* no final LF */
        { "bob:\n", "bob", "" },                        /* an empty hash */
        { "bob:h1\nbob:h2\n", "bob", "h1" },            /* the first wins */
        { "", "bob", "<declined>" },
        { "bob", "bob", "<declined>" },
        { " bob:h\n", "bob", "<declined>" },
        /* an LF always ends a line: a line "bo" does not swallow "bob" */
        { "bo\nbob:h5\n", "bob", "h5" },
        { "b\nbob:h6", "bob", "h6" },
        /* a name holding LF can match nothing across lines */
        { "bo\nb:h7\n", "bo\nb", "<declined>" },
        { "bob\n:h8\n", "bob\n", "<declined>" },
        /* NUL and CR in names are compared as bytes */
        { "bo\rb:h9\n", "bo\rb", "h9" },
        { "#bob:x\nbob:\0nul\n", "bob", "" },
    };

    for (const scan_case &c : cases) {
        EXPECT_EQ(scan(c.text, c.user), c.want)
            << "text [" << c.text << "] user [" << c.user << "]";
    }
}

TEST(AuthBasicScan, FirstEntry)
{
    EXPECT_EQ(scan("# c\n\nfirst:$6$x$y\nsecond:z\n", NULL), "$6$x$y");
    EXPECT_EQ(scan(":empty-name\n", NULL), "empty-name");
    EXPECT_EQ(scan("# only comments\n", NULL), "<declined>");
}

TEST(AuthBasicScan, HashesAcrossChunks)
{
    /* the hash starts right before the first 2048-byte boundary and is
     * carried to the buffer's start for the next read */
    for (size_t pad : { 2040u, 2043u, 2044u, 2045u, 2046u, 2047u, 2048u,
                        2050u, 4090u })
    {
        std::string text(pad, 'p');
        text += "\nbob:" + std::string(1500, 'h') + "\nrest:x\n";
        EXPECT_EQ(scan(text, "bob"), std::string(1500, 'h')) << pad;
    }

    /* a name across the boundary */
    std::string text(2046, '#');
    text += "\nalice:h\n";
    EXPECT_EQ(scan(text, "alice"), "h");

    /* the longest hash that fits, with and without a final LF */
    std::string big(2047, 'H');
    EXPECT_EQ(scan("bob:" + big, "bob"), big);
    EXPECT_EQ(scan(std::string(3000, '#') + "\nbob:" + big + "\n", "bob"),
              big);
}

TEST(AuthBasicScan, OverlongHashesAndErrors)
{
    /* 3000 bytes of hash never fit: it is refused, not cut short */
    EXPECT_EQ(scan("bob:" + std::string(3000, 'H') + "\n", "bob"), "<abort>");
    EXPECT_EQ(scan("bob:" + std::string(2048, 'H'), "bob"), "<abort>");
    /* 100 KB lines of other users are skipped */
    EXPECT_EQ(scan("eve:" + std::string(100000, 'e') + "\nbob:ok\n", "bob"),
              "ok");
    EXPECT_EQ(scan("bob:x\n", "bob", true), "<error>");
}

}  // namespace
