/*
 * Checks the string functions of vln_core.h: copying, comparing, searching, number parsing,
 * sorting, encoding, UTF-8, escaping and the string tree. Most tests run a table of inputs and
 * wanted results through one function, with rows placed just inside and just outside a limit.
 * Small helpers turn literals and std::string objects into the library's types without copying.
 * Output buffers are often filled with a known byte first, so that a write past the end shows. The
 * escape functions are called twice, once with a null output to measure and once to write, and the
 * two answers must agree. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "vln_core.h"

namespace {

// Casts the const away without copying, so the result may only go to functions that read it;
// writing into a literal is undefined. The pointer carries no length, and callers with bytes after
// a NUL pass their own.
u_char *
U(const char *s)
{
    return (u_char *) s;
}

// A view of the string's own bytes. The string must outlive it and stay unchanged, which is why
// callers keep a named std::string next to each view instead of passing a temporary.
vln_str_t
S(const std::string &s)
{
    vln_str_t  r;

    r.len = s.size();
    r.data = (u_char *) s.data();
    return r;
}

// Brings a comparison result to -1, 0 or 1, for tables that fix only the sign: 'a' - 'c' is -2 and
// becomes -1.
int
sgn(vln_int_t v)
{
    return (v > 0) - (v < 0);
}

} // namespace


/* Copies and compares ---------------------------------------------------- */

TEST(StringCopy, Strlow)
{
    u_char  dst[8];

    // "@" and "[" are the ASCII neighbours of "A" and "Z", so they show that the range folded is
    // exact at both ends. The length is 7 and no NUL is expected, so the result is read by length.
    vln_strlow(dst, U("AbZ@[z9"), 7);
    EXPECT_EQ(std::string((char *) dst, 7), "abz@[z9");
}

TEST(StringCopy, Cpystrn)
{
    // n is the size of the destination with the NUL counted in: 4 lets three bytes of "abcdef"
    // through, and 1 leaves room for the NUL alone.
    struct {
        const char *src;
        size_t      n;
        const char *want;
    } const cases[] = {
        { "abcdef", 1, "" },
        { "abcdef", 4, "abc" },
        { "ab", 10, "ab" },
        { "abc", 4, "abc" },
    };

    for (const auto &c : cases) {
        u_char  dst[16];

        memset(dst, 'x', sizeof(dst));
        u_char *p = vln_cpystrn(dst, U(c.src), c.n);
        EXPECT_EQ(*p, '\0') << c.src << " " << c.n;
        EXPECT_EQ(std::string((char *) dst, p - dst), c.want);
        // p points at the NUL, so the byte after it must still hold the fill. That also rules out
        // padding the rest with zeros as strncpy does.
        EXPECT_EQ(dst[p - dst + 1], 'x') << "wrote past the NUL";
    }

    // With a size of zero there is no room even for the NUL, so the byte must stay as it was and
    // the start is returned.
    u_char  one = 'x';
    EXPECT_EQ(vln_cpystrn(&one, U("abc"), 0), &one);
    EXPECT_EQ(one, 'x');
}

TEST(StringCopy, Strnlen)
{
    EXPECT_EQ(vln_strnlen(U("abc"), 10), 3u);
    // The limit comes before any NUL, and then the limit itself is the answer.
    EXPECT_EQ(vln_strnlen(U("abcdef"), 4), 4u);
    EXPECT_EQ(vln_strnlen(U(""), 4), 0u);
    EXPECT_EQ(vln_strnlen(U("abc"), 0), 0u);
}

TEST(StringCopy, Pstrdup)
{
    vln_log_t   log;
    vln_str_t   src = vln_string("a\0bc");
    vln_str_t   empty = vln_null_string;

    // A zeroed log is enough here, as the pool only needs one to report to.
    memset(&log, 0, sizeof(log));
    vln_pool_t *pool = vln_create_pool(1024, &log);
    ASSERT_NE(pool, nullptr);

    u_char *p = vln_pstrdup(pool, &src);
    ASSERT_NE(p, nullptr);
    EXPECT_NE(p, src.data);
    // The copy goes by length and not by NUL: all four bytes arrive, the zero among them.
    EXPECT_EQ(std::string((char *) p, 4), std::string("a\0bc", 4));
    // An empty source must still give a pointer, so that callers can take null to mean a failed
    // allocation.
    EXPECT_NE(vln_pstrdup(pool, &empty), nullptr);

    vln_destroy_pool(pool);
}

TEST(StringCompare, Caseless)
{
    // "[" and "{" differ by 0x20, just as the two cases of a letter do, so folding by that bit
    // alone would wrongly make them equal. A string that is the beginning of the other sorts
    // first.
    struct {
        const char *a;
        const char *b;
        int         sign;
    } const cases[] = {
        { "Host", "hOST", 0 }, { "abc", "abd", -1 }, { "b", "A", 1 },
        { "ab", "abc", -1 }, { "", "", 0 }, { "[", "{", -1 },
        { "\xC4", "\xE4", -1 },                 /* no folding beyond ASCII */
    };

    for (const auto &c : cases) {
        EXPECT_EQ(sgn(vln_strcasecmp(U(c.a), U(c.b))), c.sign)
            << c.a << " " << c.b;
    }

    EXPECT_EQ(vln_strncasecmp(U("HeaderX"), U("headerY"), 6), 0);
    // The seventh byte decides, "x" against "y"; the call above stops one byte before it.
    EXPECT_LT(vln_strncasecmp(U("HeaderX"), U("headerY"), 7), 0);
    // Both strings end before the limit of 10, and the comparison must stop at their NULs.
    EXPECT_EQ(vln_strncasecmp(U("ab"), U("AB"), 10), 0);
    // The value is the difference of the lower-cased bytes, -2 here, and not only a sign.
    EXPECT_EQ(vln_strcasecmp(U("A"), U("c")), 'a' - 'c');
}

TEST(StringCompare, Backwards)
{
    // The bytes in front of the pointers differ, so a result of zero shows that the backward walk
    // stops at the start it was given.
    EXPECT_EQ(vln_rstrncmp(U("xxabc") + 2, U("yyabc") + 2, 3), 0);
    EXPECT_EQ(vln_rstrncmp(U("abc"), U("abc"), 3), 0);
    // Only the first bytes differ, and the walk from the end reaches them last.
    EXPECT_EQ(vln_rstrncmp(U("xabc"), U("yabc"), 4), 'x' - 'y');
    /* the mismatch found first is the last one */
    EXPECT_EQ(vln_rstrncmp(U("az"), U("by"), 2), 'z' - 'y');
    EXPECT_EQ(vln_rstrncmp(U("a"), U("b"), 0), 0);
    EXPECT_EQ(vln_rstrncasecmp(U(".EXAMPLE.com"), U(".example.COM"), 12), 0);
    /* upper-cased: "_" (0x5F) is above "A" but below "a" */
    EXPECT_GT(vln_rstrncasecmp(U("_"), U("a"), 1), 0);
}

TEST(StringCompare, Memn2cmp)
{
    // The common part is compared first and the length decides only when that is equal. The result
    // is then exactly -1 or 1.
    EXPECT_EQ(vln_memn2cmp(U("ab"), U("abc"), 2, 3), -1);
    EXPECT_EQ(vln_memn2cmp(U("abc"), U("ab"), 3, 2), 1);
    EXPECT_EQ(vln_memn2cmp(U("abc"), U("abc"), 3, 3), 0);
    EXPECT_LT(vln_memn2cmp(U("abc"), U("abd"), 3, 3), 0);
    // A differing byte outweighs the lengths: "b" is shorter than "abc" but still sorts after it.
    EXPECT_GT(vln_memn2cmp(U("b"), U("abc"), 1, 3), 0);
    // A null pointer is allowed along with a length of zero, as no byte of it is read.
    EXPECT_EQ(vln_memn2cmp(nullptr, nullptr, 0, 0), 0);
    EXPECT_EQ(vln_memn2cmp(nullptr, U("a"), 0, 1), -1);
}

TEST(StringCompare, DnsOrder)
{
    // The dot ranks below any other character, though in ASCII "-" (0x2D) and "!" (0x21) come
    // before it (0x2E). Only the end of a string ranks lower, so "a" comes before "a.".
    struct {
        const char *a;
        const char *b;
        int         sign;
    } const cases[] = {
        { "a.example", "a-b.example", -1 },
        { "a.b", "a!b", -1 },
        { "Example.COM", "example.com", 0 },
        { "a", "a.", -1 },
        { "b.x", "a.x", 1 },
    };

    for (const auto &c : cases) {
        EXPECT_EQ(sgn(vln_dns_strcmp(U(c.a), U(c.b))), c.sign)
            << c.a << " " << c.b;
    }
}

TEST(StringCompare, FilenameOrder)
{
    // Here the slash is the lowest character, so what lies in "/dir" sorts ahead of "/dir-x"
    // although "-" is below "/" in ASCII. Letter case is ignored. n limits the bytes compared:
    // with 3, "/abc" and "/abd" are both "/ab".
    struct {
        const char *a;
        const char *b;
        size_t      n;
        int         sign;
    } const cases[] = {
        { "/dir/x", "/dir-x", 10, -1 },
        { "/dir/x", "/dir!x", 10, -1 },
        { "/DIR/File", "/dir/file", 20, 0 },
        { "/dir", "/dir/", 10, -1 },
        { "/abc", "/abd", 3, 0 },
        { "/b", "/a", 5, 1 },
    };

    for (const auto &c : cases) {
        EXPECT_EQ(sgn(vln_filename_cmp(U(c.a), U(c.b), c.n)), c.sign)
            << c.a << " " << c.b;
    }
}

TEST(StringCompare, ExplicitMemzero)
{
    u_char  key[48];

    memset(key, 0x5a, sizeof(key));
    // One byte less than the array, so that the last one can show that nothing past the length is
    // cleared.
    vln_explicit_memzero(key, sizeof(key) - 1);

    for (size_t i = 0; i < sizeof(key) - 1; i++) {
        ASSERT_EQ(key[i], 0) << i;
    }
    EXPECT_EQ(key[sizeof(key) - 1], 0x5a);
}


/* Searches --------------------------------------------------------------- */

TEST(StringSearch, Strnstr)
{
    u_char  *hay = U("GET /index.html HTTP/1.1");

    // The whole needle must lie within len. "index" starts at 5 and takes 5 bytes, so a len of 10
    // finds it and 9 does not. An empty needle is found at the start.
    struct {
        const char *needle;
        size_t      len;
        long        at;                         /* -1: not found */
    } const cases[] = {
        { "index", 24, 5 },
        { "index", 10, 5 },
        { "index", 9, -1 },                     /* the match passes len */
        { "HTTP/1.1", 24, 16 },
        { "HTTP/1.1", 23, -1 },
        { "nothere", 24, -1 },
        { "G", 1, 0 },
        { "G", 0, -1 },
        { "", 5, 0 },
    };

    for (const auto &c : cases) {
        u_char *p = vln_strnstr(hay, c.needle, c.len);
        EXPECT_EQ(p ? p - hay : -1, c.at) << c.needle << " " << c.len;
    }

    /* the haystack also ends at its NUL */
    EXPECT_EQ(vln_strnstr(U("ab\0cd"), "cd", 5), nullptr);
}

TEST(StringSearch, Strstrn)
{
    u_char  *hay = U("text/HTML; charset=utf-8");

    // The last argument is the needle's length less one, that is, the bytes after the first.
    // sizeof counts the NUL too, hence the 2: 9 - 2 = 7 for the eight bytes of "charset=".
    u_char *p = vln_strstrn(hay, "charset=", sizeof("charset=") - 2);
    EXPECT_EQ(p ? p - hay : -1, 11);
    // This search minds the case, unlike vln_strcasestrn below.
    EXPECT_EQ(vln_strstrn(hay, "CHARSET", 6), nullptr);
    p = vln_strcasestrn(hay, "html", 3);
    EXPECT_EQ(p ? p - hay : -1, 5);
    /* the needle need not be terminated: n bytes after the first count */
    p = vln_strcasestrn(hay, "UTF-8xyz", 4);
    EXPECT_EQ(p ? p - hay : -1, 19);
    EXPECT_EQ(vln_strcasestrn(hay, "zz", 1), nullptr);
}

TEST(StringSearch, Strlcasestrn)
{
    const char  text[] = "xx--BOUNDARYyy";
    u_char     *s = U(text);
    // Points just past the last "y" and leaves out the literal's NUL.
    u_char     *last = s + sizeof(text) - 1;

    // The needle's ten bytes start at 2 and end at 12, so a range of 12 is the shortest that finds
    // it. "Yy" starts at 11 and needs 13.
    struct {
        const char *needle;
        size_t      range;
        long        at;
    } const cases[] = {
        { "--boundary", 14, 2 },
        { "--boundary", 12, 2 },                /* ends exactly at last */
        { "--boundary", 11, -1 },
        { "yy", 14, 11 },                       /* caseless: "Yy" */
        { "yy", 12, -1 },
        { "x", 1, 0 },
        { "--boundary", 3, -1 },                /* range shorter than s2 */
    };

    for (const auto &c : cases) {
        u_char *p = vln_strlcasestrn(s, s + c.range, U(c.needle),
                                     strlen(c.needle) - 1);
        EXPECT_EQ(p ? p - s : -1, c.at) << c.needle << " " << c.range;
    }

    /* NUL bytes inside the range are ordinary bytes */
    const char  bin[] = "a\0b\0c";
    // Bytes "\0c" start at offset 3 and end exactly at the range's end. A search that stopped at
    // the first NUL would miss them.
    u_char *p = vln_strlcasestrn(U(bin), U(bin) + 5, U("\0C"), 1);
    EXPECT_EQ(p ? p - U(bin) : -1, 3);
    // An n of zero means a needle of one byte.
    EXPECT_EQ(vln_strlcasestrn(s, last, U("q"), 0), nullptr);
}


/* Numbers ---------------------------------------------------------------- */

TEST(StringNumber, Decimal)
{
    // Malformed text and overflow both give -1. INT64_MAX is the last number accepted; the rows
    // after it are one above, a few above and one digit longer. Signs and blanks are refused, so
    // the "-1" row is an error and not a number read.
    struct {
        const char *text;
        int64_t     want;
    } const cases[] = {
        { "0", 0 }, { "42", 42 }, { "007", 7 },
        { "9223372036854775807", INT64_MAX },
        { "9223372036854775808", -1 },
        { "9223372036854775810", -1 },
        { "92233720368547758070", -1 },
        { "", -1 }, { "12a", -1 }, { "-1", -1 }, { "+1", -1 }, { " 1", -1 },
    };

    for (const auto &c : cases) {
        size_t  n = strlen(c.text);

        // One table serves the four functions because their result types are all taken to be 64
        // bits wide here.
        EXPECT_EQ(vln_atoi(U(c.text), n), c.want) << c.text;
        EXPECT_EQ(vln_atosz(U(c.text), n), (ssize_t) c.want) << c.text;
        EXPECT_EQ(vln_atoof(U(c.text), n), c.want) << c.text;
        EXPECT_EQ(vln_atotm(U(c.text), n), c.want) << c.text;
    }

    /* n bounds the text: digits after it are not read */
    EXPECT_EQ(vln_atoi(U("123x"), 3), 123);
}

TEST(StringNumber, FixedPoint)
{
    // The result is the number times ten to the power of point: "1.5" with 2 gives 150, and
    // missing decimals count as zeros. More decimals than point are refused, not rounded, so "1.0"
    // fails with 0. 922337203685477580 times ten still fits below INT64_MAX; one more would need
    // ...810, which does not.
    struct {
        const char *text;
        size_t      point;
        vln_int_t   want;
    } const cases[] = {
        { "1.5", 2, 150 }, { "0.5", 2, 50 }, { "1.234", 2, -1 },
        { "3", 3, 3000 }, { "3", 0, 3 }, { "3.", 1, 30 }, { ".25", 2, 25 },
        { "1.2.3", 3, -1 }, { "", 2, -1 }, { ".", 2, -1 }, { "1a", 2, -1 },
        { "1.0", 0, -1 },
        { "922337203685477580", 1, 9223372036854775800 },
        { "922337203685477581", 1, -1 },        /* overflow while scaling */
        { "9223372036854775807", 0, INT64_MAX },
        { "9223372036854775808", 0, -1 },
    };

    for (const auto &c : cases) {
        EXPECT_EQ(vln_atofp(U(c.text), strlen(c.text), c.point), c.want)
            << c.text << " point " << c.point;
    }
}

TEST(StringNumber, Hex)
{
    // Overflow is judged by value and not by the number of digits: a leading zero makes 17 digits
    // that still fit, while 17 digits starting with 1 do not. There is no "0x" prefix, as "x" is
    // not a digit.
    struct {
        const char *text;
        vln_int_t   want;
    } const cases[] = {
        { "fF", 255 }, { "0", 0 }, { "DeadBeef", 0xdeadbeef },
        { "7fffffffffffffff", INT64_MAX }, { "8000000000000000", -1 },
        { "07fffffffffffffff", INT64_MAX }, { "1ffffffffffffffff", -1 },
        { "", -1 }, { "g", -1 }, { "0x1", -1 },
    };

    for (const auto &c : cases) {
        EXPECT_EQ(vln_hextoi(U(c.text), strlen(c.text)), c.want) << c.text;
    }
}


/* Sorting ---------------------------------------------------------------- */

namespace {

// The sort looks at key alone; order keeps the index before the sort, so that equal keys can be
// checked for stability.
struct item_t {
    int   key;
    int   order;
};

// An element of over 300 bytes, to take the sort through large copies. The pad is filled from the
// index, so a partly moved element can be told.
struct big_t {
    int    key;
    int    order;
    u_char pad[300];
};

// order is left out on purpose: equal keys must compare as 0, or the test could not see whether
// the sort keeps their order. The keys are small, so the subtraction cannot overflow.
vln_int_t
cmp_item(const void *a, const void *b)
{
    return ((const item_t *) a)->key - ((const item_t *) b)->key;
}

vln_int_t
cmp_big(const void *a, const void *b)
{
    return ((const big_t *) a)->key - ((const big_t *) b)->key;
}

// Looks at neighbours only, which is enough for the whole vector. The ASSERT macros need a void
// function and leave just this helper, so the calling test goes on after a failure.
template <typename T>
void
check_sorted_stable(const std::vector<T> &v)
{
    for (size_t i = 1; i < v.size(); i++) {
        ASSERT_LE(v[i - 1].key, v[i].key) << i;
        if (v[i - 1].key == v[i].key) {
            ASSERT_LT(v[i - 1].order, v[i].order) << i;
        }
    }
}

} // namespace

TEST(StringSort, StableSmallAndLargeElements)
{
    // 5 comes three times, 3 four times and 1 twice, far apart. The two ones, at 3 and 8, must
    // come out in that order.
    const int  keys[] = { 5, 3, 5, 1, 3, 9, 0, 5, 1, 7, 3, 3, 2 };
    size_t     n = sizeof(keys) / sizeof(keys[0]);

    std::vector<item_t>  small;
    std::vector<big_t>   big;

    for (size_t i = 0; i < n; i++) {
        small.push_back({ keys[i], (int) i });
        big_t  b;
        b.key = keys[i];
        b.order = (int) i;
        memset(b.pad, (int) i, sizeof(b.pad));
        big.push_back(b);
    }

    vln_sort(small.data(), small.size(), sizeof(item_t), cmp_item);
    check_sorted_stable(small);

    vln_sort(big.data(), big.size(), sizeof(big_t), cmp_big);
    check_sorted_stable(big);
    for (const auto &b : big) {
        // order lies at the front of the element and this byte at its very end, so they agree only
        // if the element moved as one.
        EXPECT_EQ(b.pad[299], (u_char) b.order) << "element torn apart";
    }

    item_t  one = { 1, 0 };
    vln_sort(&one, 1, sizeof(one), cmp_item);
    // With no elements the base may be null, and the comparison must not be called.
    vln_sort(nullptr, 0, sizeof(one), cmp_item);
    EXPECT_EQ(one.key, 1);
}


/* Encodings -------------------------------------------------------------- */

TEST(StringEncode, HexDump)
{
    u_char  src[] = { 0x00, 0x0f, 0xa5, 0xff };
    u_char  dst[9];

    // The ninth byte is a guard: four bytes give eight digits and no NUL after them.
    memset(dst, 'x', sizeof(dst));
    u_char *p = vln_hex_dump(dst, src, sizeof(src));
    EXPECT_EQ(p - dst, 8);
    EXPECT_EQ(std::string((char *) dst, 8), "000fa5ff");
    EXPECT_EQ(dst[8], 'x');
}

TEST(StringEncode, Base64RoundTrip)
{
    // The lengths cover all three remainders by 3, and so two, one and no "=". The bytes FB FF BF
    // split into the values 62, 63, 62, 63, the two where the alphabets differ.
    struct {
        const char *plain;
        const char *std;
        const char *url;
    } const cases[] = {
        { "", "", "" },
        { "f", "Zg==", "Zg" },
        { "fo", "Zm8=", "Zm8" },
        { "foo", "Zm9v", "Zm9v" },
        { "foob", "Zm9vYg==", "Zm9vYg" },
        { "\xfb\xff\xbf", "+/+/", "-_-_" },
        { "\xfb\xff", "+/8=", "-_8" },
    };

    for (const auto &c : cases) {
        std::string  plain(c.plain);
        vln_str_t    src = S(plain);
        u_char       out[64];
        vln_str_t    dst = { 0, out };

        // Checked before encoding, so that the macro is known to cover the padded form, the longer
        // of the two.
        ASSERT_LE(strlen(c.std), vln_base64_encoded_length(plain.size()));

        vln_encode_base64(&dst, &src);
        EXPECT_EQ(std::string((char *) out, dst.len), c.std);

        dst.len = 0;
        vln_encode_base64url(&dst, &src);
        EXPECT_EQ(std::string((char *) out, dst.len), c.url);

        std::string  enc(c.std);
        vln_str_t    esrc = S(enc);
        // A wrong length on purpose: the decoder has to set it and must neither read it nor add to
        // it.
        dst.len = 12345;
        ASSERT_EQ(vln_decode_base64(&dst, &esrc), VLN_OK) << c.std;
        EXPECT_EQ(std::string((char *) out, dst.len), plain);
        // The macro gives a size to allocate and may exceed the real length, as for "Zg==", which
        // decodes to one byte.
        EXPECT_LE(dst.len, vln_base64_decoded_length(enc.size()));

        std::string  uenc(c.url);
        vln_str_t    usrc = S(uenc);
        ASSERT_EQ(vln_decode_base64url(&dst, &usrc), VLN_OK) << c.url;
        EXPECT_EQ(std::string((char *) out, dst.len), plain);
    }
}

TEST(StringEncode, Base64DecodeRules)
{
    // "YQ" carries 12 bits, of which 8 make "a"; "YR" differs only in the 4 left over. One
    // character over a multiple of four carries six bits, too few for a byte, and is an error.
    // Each variant refuses the two special characters of the other.
    struct {
        const char *text;
        bool        url;
        vln_int_t   rc;
        const char *want;
    } const cases[] = {
        { "YQ", false, VLN_OK, "a" },
        { "YQ=", false, VLN_OK, "a" },
        { "YQ=!", false, VLN_OK, "a" },         /* all after "=" ignored */
        { "YR", false, VLN_OK, "a" },           /* low bits not checked */
        { "Y", false, VLN_ERROR, "" },
        { "YQ-", false, VLN_ERROR, "" },
        { "YQ_", false, VLN_ERROR, "" },
        { "YQ+", true, VLN_ERROR, "" },
        { "YQ/", true, VLN_ERROR, "" },
        { "Y Q", false, VLN_ERROR, "" },
        { "YWJjZ", false, VLN_ERROR, "" },      /* 5 mod 4 is 1 */
        { "=", false, VLN_OK, "" },
        { "YWI", false, VLN_OK, "ab" },
        { "-_8", true, VLN_OK, "\xfb\xff" },
    };

    for (const auto &c : cases) {
        std::string  text(c.text);
        vln_str_t    src = S(text);
        u_char       out[16];
        vln_str_t    dst = { 0, out };

        vln_int_t rc = c.url ? vln_decode_base64url(&dst, &src)
                             : vln_decode_base64(&dst, &src);
        ASSERT_EQ(rc, c.rc) << c.text;
        // After an error the output is not defined, so only a success is compared.
        if (rc == VLN_OK) {
            EXPECT_EQ(std::string((char *) out, dst.len), c.want) << c.text;
        }
    }
}


/* UTF-8 ------------------------------------------------------------------ */

TEST(StringUtf8, Decode)
{
    // E2 82 AC gives 2, 02 and 2C, which join to 0x20AC. An incomplete sequence leaves the pointer
    // in place, so a caller can try again with more bytes. An invalid one moves it: by 1 for a bad
    // lead byte, by 2 when the second byte is wrong, and by the full length for an overlong form.
    struct {
        const char *bytes;
        size_t      n;
        uint32_t    want;
        size_t      advance;
    } const cases[] = {
        { "\xC3\xA9", 2, 0xE9, 2 },
        { "\xE2\x82\xAC", 3, 0x20AC, 3 },
        { "\xF0\x9F\x98\x80", 4, 0x1F600, 4 },
        { "\xF4\x90\x80\x80", 4, 0x110000, 4 },     /* returned as it is */
        { "\xED\xA0\x80", 3, 0xD800, 3 },           /* surrogate too */
        { "\xC0\x80", 2, VLN_UTF8_INVALID, 1 },     /* lead below C2 */
        { "\xC1\xBF", 2, VLN_UTF8_INVALID, 1 },
        { "\x80", 1, VLN_UTF8_INVALID, 1 },
        { "A", 1, VLN_UTF8_INVALID, 1 },
        { "\xF8\x88\x80\x80\x80", 5, VLN_UTF8_INVALID, 1 },
        { "\xFF", 1, VLN_UTF8_INVALID, 1 },
        { "\xE0\x80\xAF", 3, VLN_UTF8_INVALID, 3 },   /* overlong */
        { "\xF0\x8F\xBF\xBF", 4, VLN_UTF8_INVALID, 4 },
        { "\xE2\x82", 2, VLN_UTF8_INCOMPLETE, 0 },
        { "\xF0\x9F\x98", 3, VLN_UTF8_INCOMPLETE, 0 },
        { "\xC3", 1, VLN_UTF8_INCOMPLETE, 0 },
        { "\xC3", 0, VLN_UTF8_INCOMPLETE, 0 },
        { "\xE2\x41\xAC", 3, VLN_UTF8_INVALID, 2 },   /* ASCII as trail */
        { "\xC3\xE9", 2, 0xE9, 2 },                  /* C0-FF accepted */
    };

    for (const auto &c : cases) {
        // The decoder moves this pointer, so each row starts from a fresh one.
        u_char *p = U(c.bytes);

        EXPECT_EQ(vln_utf8_decode(&p, c.n), c.want) << c.bytes;
        EXPECT_EQ((size_t) (p - U(c.bytes)), c.advance) << c.bytes;
    }
}

TEST(StringUtf8, Length)
{
    // Counts characters, but if any sequence is broken the answer is the number of bytes: "a\x80z"
    // gives 3. A value beyond 10FFFF counts as broken here, although vln_utf8_decode returns it.
    struct {
        const char *text;
        size_t      want;
    } const cases[] = {
        { "abc", 3 }, { "", 0 }, { "caf\xC3\xA9", 4 },
        { "\xE2\x82\xAC\xF0\x9F\x98\x80", 2 },
        { "ab\xC3", 3 },                            /* cut: n */
        { "a\xF4\x90\x80\x80", 5 },                 /* beyond 10FFFF: n */
        { "a\x80z", 3 },
    };

    for (const auto &c : cases) {
        EXPECT_EQ(vln_utf8_length(U(c.text), strlen(c.text)), c.want)
            << c.text;
    }
}

TEST(StringUtf8, Cpystrn)
{
    // n counts characters with the NUL included, while len counts source bytes. In the first row n
    // is 3, so two characters of five bytes in all are copied. A destination therefore needs up to
    // four bytes for each character. A sequence is copied whole or not at all.
    struct {
        const char *src;
        size_t      n;
        size_t      len;
        const char *want;
    } const cases[] = {
        { "\xE2\x82\xAC\xC3\xA9x", 3, 6, "\xE2\x82\xAC\xC3\xA9" },
        { "ab\xF0\x9F\x98\x80z", 3, 7, "ab" },
        { "a\xF0\x9F\x98\x80z", 3, 6, "a\xF0\x9F\x98\x80" },
        { "ab", 10, 3, "ab" },                      /* stops at the NUL */
        { "a\xC0\x80z", 10, 4, "a" },               /* stops when invalid */
        { "a\xE2\x82", 10, 3, "a" },                /* cut sequence */
        { "abcdef", 10, 3, "abc" },                 /* end of the source */
        { "abc", 1, 3, "" },
    };

    for (const auto &c : cases) {
        u_char  dst[32];

        memset(dst, 'x', sizeof(dst));
        u_char *p = vln_utf8_cpystrn(dst, U(c.src), c.n, c.len);
        EXPECT_EQ(*p, '\0') << c.src;
        EXPECT_EQ(std::string((char *) dst, p - dst), c.want) << c.src;
        EXPECT_EQ(dst[p - dst + 1], 'x');
    }

    u_char  one = 'x';
    // As with vln_cpystrn, a size of zero writes nothing, not even the NUL.
    EXPECT_EQ(vln_utf8_cpystrn(&one, U("a"), 0, 1), &one);
    EXPECT_EQ(one, 'x');
}


/* Escapes ---------------------------------------------------------------- */

namespace {

std::string
escape_uri(const std::string &src, vln_uint_t kind)
{
    // An escape turns one byte into three, so the source may be 341 bytes long at most.
    u_char  out[1024];

    // With a null destination the call returns how many bytes need escaping and writes nothing.
    uintptr_t n = vln_escape_uri(nullptr, (u_char *) src.data(), src.size(),
                                 kind);
    u_char *end = (u_char *) vln_escape_uri(out, (u_char *) src.data(),
                                            src.size(), kind);
    // Each escape adds two bytes to the one it replaces. "a b&c" as arguments has two of them: 5 +
    // 2 * 2 = 9.
    EXPECT_EQ((size_t) (end - out), src.size() + 2 * n) << src;
    return std::string((char *) out, end - out);
}

/* The bytes of 0x20..0x7E, and DEL and 0x80, that a kind leaves alone. */
std::string
kept(vln_uint_t kind)
{
    std::string  r;

    // All 256 values are tried, one at a time, so control bytes and the upper half are tested too.
    // The result is in byte order, which the comparisons with ready-made strings depend on.
    for (int c = 0; c < 256; c++) {
        std::string  one(1, (char) c);
        if (escape_uri(one, kind) == one) {
            r += (char) c;
        }
    }
    return r;
}

std::string
printable_except(const std::string &out)
{
    std::string  r;

    // Goes upwards like kept, so that the two strings can be compared directly.
    for (int c = 0x20; c < 0x7f; c++) {
        if (out.find((char) c) == std::string::npos) {
            r += (char) c;
        }
    }
    return r;
}

} // namespace

TEST(StringEscape, UriKindsEscapeExactlyTheirBytes)
{
    // delhigh tells whether DEL and the bytes from 0x80 up are escaped as well. Control bytes are
    // never added to the wanted string, so every kind listed must escape them.
    struct {
        vln_uint_t   kind;
        const char  *escaped;                   /* printable bytes */
        bool         delhigh;
    } const kinds[] = {
        { VLN_ESCAPE_URI, " \"#%<>?\\^{}`|", true },
        { VLN_ESCAPE_ARGS, " \"#%&+;<>?\\^{}`|", true },
        { VLN_ESCAPE_HTML_URL, " \"#%'<>\\^{}`|", true },
        { VLN_ESCAPE_REFRESH, " \"'<>\\^{~`|", true },
        { VLN_ESCAPE_MEMCACHED, " %", false },
        { VLN_ESCAPE_MAIL_AUTH, " %", false },
        { VLN_ESCAPE_XTEXT, " +=", true },
    };

    for (const auto &k : kinds) {
        std::string  want = printable_except(k.escaped);
        if (!k.delhigh) {
            for (int c = 0x7f; c < 0x100; c++) {
                want += (char) c;
            }
        }
        EXPECT_EQ(kept(k.kind), want) << "kind " << k.kind;
    }

    // Stated the other way round, as the list of bytes kept, because this kind escapes nearly
    // everything. The characters stand in byte order to match kept.
    EXPECT_EQ(kept(VLN_ESCAPE_URI_COMPONENT),
              "-.0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_"
              "abcdefghijklmnopqrstuvwxyz~");
}

TEST(StringEscape, UriForms)
{
    // Hex digits come out in upper case. The xtext form marks an escape with "+" where the others
    // use "%", but it is three bytes long as well, so the size check in escape_uri holds for it.
    struct {
        const char  *src;
        vln_uint_t   kind;
        const char  *want;
    } const cases[] = {
        { "a b&c", VLN_ESCAPE_ARGS, "a%20b%26c" },
        { "a b&c", VLN_ESCAPE_URI, "a%20b&c" },
        { "k=v", VLN_ESCAPE_XTEXT, "k+3Dv" },
        { "/p\xC3\xA9\x7f\x01", VLN_ESCAPE_URI, "/p%C3%A9%7F%01" },
        { "a/b c", VLN_ESCAPE_URI_COMPONENT, "a%2Fb%20c" },
        { "100%\xFF", VLN_ESCAPE_MEMCACHED, "100%25\xFF" },
        { "", VLN_ESCAPE_URI, "" },
    };

    for (const auto &c : cases) {
        EXPECT_EQ(escape_uri(c.src, c.kind), c.want) << c.src;
    }
}

TEST(StringEscape, Unescape)
{
    // A broken escape loses its "%" and its bad digits do not raise an error: "%zz" gives "zz".
    // With either flag decoding ends after the first "?", plain or escaped, so "a%3fb" uses up 4
    // bytes. For a redirect, escapes stay as they are where the decoded byte could not stand in a
    // URI, such as %20 or %0a.
    struct {
        const char  *src;
        vln_uint_t   type;
        const char  *want;
        size_t       consumed;                  /* 0: all of it */
    } const cases[] = {
        { "%41%62c", 0, "Abc", 0 },
        { "%zz", 0, "zz", 0 },
        { "%4z", 0, "", 0 },
        { "a%4", 0, "a", 0 },                   /* cut escape dropped */
        { "a%", 0, "a", 0 },
        { "%2f%2F", 0, "//", 0 },
        { "a?b", 0, "a?b", 0 },
        { "a?b", VLN_UNESCAPE_URI, "a?", 2 },
        { "a?b", VLN_UNESCAPE_REDIRECT, "a?", 2 },
        { "a%3fb", VLN_UNESCAPE_URI, "a?", 4 },
        { "a%3Fb", VLN_UNESCAPE_REDIRECT, "a?", 4 },
        { "a%3fb", 0, "a?b", 0 },
        { "%20%2F%25%26%7E%7F%0a", VLN_UNESCAPE_REDIRECT,
          "%20/%25&~%7F%0a", 0 },
        { "%20%09", VLN_UNESCAPE_URI, " \t", 0 },
        { "%e9%C3", VLN_UNESCAPE_REDIRECT, "%e9%C3", 0 },
        { "%e9", VLN_UNESCAPE_URI, "\xE9", 0 },
    };

    for (const auto &c : cases) {
        std::string  src(c.src);
        u_char       out[64];
        u_char      *d = out;
        u_char      *s = (u_char *) src.data();

        // Both pointers are moved by the call: d to the end of the output and s to the first byte
        // not consumed.
        vln_unescape_uri(&d, &s, src.size(), c.type);
        EXPECT_EQ(std::string((char *) out, d - out), c.want) << c.src;
        EXPECT_EQ((size_t) (s - (u_char *) src.data()),
                  c.consumed ? c.consumed : src.size()) << c.src;
    }
}

TEST(StringEscape, Html)
{
    struct {
        const char *src;
        const char *want;
    } const cases[] = {
        { "<a href=\"x\">&</a>",
          "&lt;a href=&quot;x&quot;&gt;&amp;&lt;/a&gt;" },
        { "plain 'text'", "plain 'text'" },
        { "", "" },
    };

    for (const auto &c : cases) {
        std::string  src(c.src);
        u_char       out[128];

        // Unlike vln_escape_uri, the measuring call returns the bytes added, not the number of
        // escapes. The first row grows from 17 bytes by 26: 3 for each angle bracket, 5 for each
        // quote and 4 for the ampersand.
        uintptr_t n = vln_escape_html(nullptr, (u_char *) src.data(),
                                      src.size());
        u_char *end = (u_char *) vln_escape_html(out, (u_char *) src.data(),
                                                 src.size());
        EXPECT_EQ(std::string((char *) out, end - out), c.want);
        EXPECT_EQ(src.size() + n, strlen(c.want));
    }
}

TEST(StringEscape, Json)
{
    // The source is a std::string because it may hold a NUL, which a plain literal would end at.
    struct {
        std::string  src;
        const char  *want;
    } const cases[] = {
        { std::string("a\"b\\c"), "a\\\"b\\\\c" },
        { std::string("\b\t\n\f\r"), "\\b\\t\\n\\f\\r" },
        { std::string("\x1f\x01\x0b", 3), "\\u001F\\u0001\\u000B" },
        { std::string("\0", 1), "\\u0000" },
        { std::string("\x7f\xC3\xA9/"), "\x7f\xC3\xA9/" },
    };

    for (const auto &c : cases) {
        u_char  out[128];

        uintptr_t n = vln_escape_json(nullptr, (u_char *) c.src.data(),
                                      c.src.size());
        u_char *end = (u_char *) vln_escape_json(out, (u_char *) c.src.data(),
                                                 c.src.size());
        EXPECT_EQ(std::string((char *) out, end - out), c.want);
        EXPECT_EQ(c.src.size() + n, strlen(c.want));
    }
}


/* String trees ----------------------------------------------------------- */

TEST(StringTree, InsertLookupAndOrder)
{
    struct {
        const char *text;
        uint32_t    hash;                       /* collisions on purpose */
    } const cases[] = {
        { "beta", 7 }, { "alpha", 7 }, { "gamma", 7 }, { "x", 7 },
        { "delta", 3 }, { "", 3 }, { "zz", 0xffffffff }, { "alpha", 9 },
        { "aa", 7 }, { "ab", 7 },
    };
    size_t  n = sizeof(cases) / sizeof(cases[0]);

    vln_rbtree_t                 tree;
    vln_rbtree_node_t            sentinel;
    // Sized once before anything is inserted. The tree links the nodes themselves, so a vector
    // that grew would leave it pointing at freed memory. The extra node is for the duplicate
    // below.
    std::vector<vln_str_node_t>  nodes(n + 1);

    vln_rbtree_init(&tree, &sentinel, vln_str_rbtree_insert_value);

    for (size_t i = 0; i < n; i++) {
        nodes[i].node.key = cases[i].hash;
        nodes[i].str.len = strlen(cases[i].text);
        nodes[i].str.data = U(cases[i].text);
        vln_rbtree_insert(&tree, &nodes[i].node);
    }

    for (size_t i = 0; i < n; i++) {
        vln_str_t  name = { strlen(cases[i].text), U(cases[i].text) };

        // Compares addresses and not text, as "alpha" is in the tree twice, under 7 and under 9,
        // and the hash must pick the right one.
        EXPECT_EQ(vln_str_rbtree_lookup(&tree, &name, cases[i].hash),
                  &nodes[i]) << cases[i].text;
    }

    vln_str_t  missing = vln_string("alpha");
    // The text is known but not under this hash. The next lookup is the reverse: a known hash,
    // with a text as long as "alpha" that differs in its last byte.
    EXPECT_EQ(vln_str_rbtree_lookup(&tree, &missing, 8), nullptr);
    missing = vln_string("alphb");
    EXPECT_EQ(vln_str_rbtree_lookup(&tree, &missing, 7), nullptr);

    /* a duplicate goes right: found after the first one in order */
    nodes[n].node.key = 7;
    nodes[n].str = nodes[0].str;
    vln_rbtree_insert(&tree, &nodes[n].node);

    std::vector<const vln_str_node_t *>  order;
    for (vln_rbtree_node_t *p = vln_rbtree_min(tree.root, &sentinel);
         p != nullptr; p = vln_rbtree_next(&tree, p))
    {
        // The cast is valid only while node is the first member of vln_str_node_t.
        order.push_back((const vln_str_node_t *) p);
    }

    // A node lost or reached twice while rebalancing would change this count.
    ASSERT_EQ(order.size(), n + 1);

    for (size_t i = 1; i < order.size(); i++) {
        const vln_str_node_t  *a = order[i - 1], *b = order[i];

        // The order is hash first, then length, then bytes. Under hash 7, "x" therefore comes
        // before "aa", and "beta" before "alpha".
        ASSERT_LE(a->node.key, b->node.key) << i;
        if (a->node.key == b->node.key) {
            ASSERT_LE(a->str.len, b->str.len) << i;
            if (a->str.len == b->str.len) {
                ASSERT_LE(vln_memcmp(a->str.data, b->str.data, a->str.len),
                          0) << i;
            }
        }
    }

    auto first = std::find(order.begin(), order.end(), &nodes[0]);
    ASSERT_NE(first, order.end());
    EXPECT_EQ(*(first + 1), &nodes[n]);
}
