/*
 * Checks the formatter behind vln_slprintf, vln_snprintf, vln_sprintf and vln_slprintf_raw by
 * comparing the bytes it writes with literal strings. Most checks go through fmt, which hands over
 * to fmtn; that formats into an out_t of a chosen room and also verifies that the returned end is
 * in range and that the bytes past the room are unchanged, so each of them tests the bounds too.
 * The last test runs a C++ compiler over small sources and reads its exit status and diagnostics,
 * because a refused argument type cannot be observed at run time.
 */
#include <gtest/gtest.h>

#include <string>

#include "vln_core.h"

namespace {

/* Formats into a buffer with "room" bytes and guards the bytes after it. */
struct out_t {
    // Room must stay within these 256 bytes; the default of 200 leaves 56 guard bytes behind it.
    u_char   buf[256];
    u_char  *end;
    size_t   room;

    explicit out_t(size_t r = 200) : end(nullptr), room(r)
    {
        memset(buf, 0xEE, sizeof(buf));
    }

    u_char *last() { return buf + room; }

    std::string str() const
    {
        // Needs end to be set first, as it starts out null. The length comes from the pointers and
        // not from a terminator, so zero bytes in the output survive into the comparison.
        return std::string((const char *) buf, (size_t) (end - buf));
    }

    bool untouched_after() const
    {
        for (size_t i = room; i < sizeof(buf); i++) {
            if (buf[i] != 0xEE) {
                return false;
            }
        }
        return true;
    }
};

template <typename... A>
std::string
fmtn(size_t room, vln_fmt<A...> f, A... args)
{
    out_t  o(room);

    o.end = vln_slprintf(o.buf, o.last(), f, args...);
    // These are EXPECT and not ASSERT because a fatal assertion returns without a value, which a
    // function returning a string cannot do.
    EXPECT_TRUE(o.untouched_after());
    EXPECT_LE(o.end, o.last());
    EXPECT_GE(o.end, o.buf);
    return o.str();
}

template <typename... A>
std::string
fmt(vln_fmt<A...> f, A... args)
{
    // The format is already bound to A..., so the pack is named to keep exactly the types the
    // caller passed; the casts in the tests choose those types.
    return fmtn<A...>(200, f, args...);
}

} // namespace


TEST(PrintfInt, SignedAndUnsigned32)
{
    int32_t  min = INT32_MIN;

    EXPECT_EQ(fmt("%d", min), "-2147483648");
    // The same bits, 0x80000000, read as unsigned give 2^31.
    EXPECT_EQ(fmt("%ud", (uint32_t) min), "2147483648");
    EXPECT_EQ(fmt("%d", (int32_t) 0), "0");
    EXPECT_EQ(fmt("%D", (int32_t) -7), "-7");
    EXPECT_EQ(fmt("%l", (int32_t) 123), "123");
    EXPECT_EQ(fmt("%uD", (uint32_t) 4294967295u), "4294967295");
    EXPECT_EQ(fmt("%Xd", (uint32_t) 0x80000001u), "80000001");
    // Eight digits, not sixteen: the signed value is cut to 32 bits and not sign-extended to 64
    // before the hex digits are made.
    EXPECT_EQ(fmt("%xd", (int32_t) -1), "ffffffff");
    EXPECT_EQ(fmt("%08XD", (uint32_t) 0x2au), "0000002A");
}

TEST(PrintfInt, SixtyFourBit)
{
    EXPECT_EQ(fmt("%L", (int64_t) INT64_MIN), "-9223372036854775808");
    EXPECT_EQ(fmt("%uL", (uint64_t) UINT64_MAX), "18446744073709551615");
    EXPECT_EQ(fmt("%i", (vln_int_t) -42), "-42");
    EXPECT_EQ(fmt("%ui", (vln_uint_t) 42), "42");
    // The value is above 2^32, so a path that kept 32 bits would print 705032704 here.
    EXPECT_EQ(fmt("%uz", (size_t) 5000000000ull), "5000000000");
    EXPECT_EQ(fmt("%z", (ssize_t) -1), "-1");
    EXPECT_EQ(fmt("%xi", (vln_uint_t) 0xdeadbeefcafeull), "deadbeefcafe");
    EXPECT_EQ(fmt("%O", (vln_off_t) -5), "-5");
    EXPECT_EQ(fmt("%T", (vln_time_sec_t) 1700000000), "1700000000");
    /* O keeps its sign even with u, and still takes hex digits */
    EXPECT_EQ(fmt("%uO", (vln_off_t) -5), "-5");
    EXPECT_EQ(fmt("%xO", (vln_off_t) -255), "-ff");
    // Above INT32_MAX: a signed 32-bit reading would print -294967296.
    EXPECT_EQ(fmt("%P", (vln_pid_t) 4000000000u), "4000000000");
}

TEST(PrintfInt, Milliseconds)
{
    // Only the all-ones value is shown as -1; the value just below it prints as a plain unsigned
    // number, as the third check shows.
    EXPECT_EQ(fmt("%M", (uint64_t) -1), "-1");
    EXPECT_EQ(fmt("%M", (uint64_t) 1500), "1500");
    EXPECT_EQ(fmt("%M", (uint64_t) -2), "18446744073709551614");
}

TEST(PrintfInt, WidthAndPadding)
{
    EXPECT_EQ(fmt("%010uD", (uint32_t) 42), "0000000042");
    // The width is a minimum, so a longer number is not cut.
    EXPECT_EQ(fmt("%3d", (int32_t) 12345), "12345");
    // The sign goes out before the padding and is not counted in the width: "-" and then five
    // places, six characters in all. With blanks as padding this leaves the gap seen in the next
    // check.
    EXPECT_EQ(fmt("%05d", (int32_t) -3), "-00003");
    EXPECT_EQ(fmt("%5d", (int32_t) -3), "-    3");
    // For this type m stands for a width of 11, here ten zeros and the digit.
    EXPECT_EQ(fmt("%0muA", (uint32_t) 7), "00000000007");
    EXPECT_EQ(fmt("%muA", (uint32_t) 7), "          7");
    // For this type m means 20 places, 19 of them padding; the negative value below takes 21
    // characters, since the sign comes on top.
    EXPECT_EQ(fmt("%mi", (vln_int_t) 7), std::string(19, ' ') + "7");
    EXPECT_EQ(fmt("%0mi", (vln_int_t) -7), "-" + std::string(19, '0') + "7");
    /* modifiers repeat and come in any order */
    EXPECT_EQ(fmt("%0xmui", (vln_uint_t) 255), std::string(18, '0') + "ff");
}

TEST(PrintfPtr, SixteenUpperHexDigits)
{
    void  *p = (void *) (uintptr_t) 0xabcdef12ull;

    EXPECT_EQ(fmt("%p", p), "00000000ABCDEF12");
    // A pointer has a fixed form of 16 digits, and the width given is ignored.
    EXPECT_EQ(fmt("%30p", p), "00000000ABCDEF12");
    EXPECT_EQ(fmt("%p", (void *) nullptr), "0000000000000000");
}

TEST(PrintfDouble, FractionAndTruncation)
{
    // The first row needs a carry: .9996 rounds to 1000 thousandths, which must become one more in
    // the integer part and not "1.1000".
    struct { const char *want; double v; } const w3[] = {
        { "2.000", 1.9996 }, { "-1.500", -1.5 }, { "0.000", 0.0 },
        { "3.142", 3.14159 },
    };

    for (const auto &c : w3) {
        EXPECT_EQ(fmt("%.3f", c.v), c.want) << c.v;
    }

    // 0.125 is exact in binary, so this is a true tie, and it is rounded up; rounding half to even
    // would give 0.12.
    EXPECT_EQ(fmt("%.2f", 0.125), "0.13");
    // Without a precision the fraction is dropped, not rounded, and negative values go toward
    // zero.
    EXPECT_EQ(fmt("%f", 2.9), "2");
    EXPECT_EQ(fmt("%f", -2.9), "-2");
    // The width covers the integer part alone: five places for 2, then the point and the rounded
    // digit.
    EXPECT_EQ(fmt("%05.1f", 2.25), "00002.3");
    EXPECT_EQ(fmt("%.2f", 1.0f), "1.00");
    // 22 digits are more than a 64-bit integer can hold, so the fraction cannot be scaled in one
    // such step.
    EXPECT_EQ(fmt("%.22f", 0.5), "0.5000000000000000000000");
    // A value beyond 64 bits is held at the largest unsigned one.
    EXPECT_EQ(fmt("%f", 1e300), "18446744073709551615");
}

TEST(PrintfStr, CountedAndHex)
{
    vln_str_t             s = vln_string("name");
    u_char                bin[] = { 0x01, 0xAB };
    vln_str_t             b = { 2, bin };
    vln_variable_value_t  vv;

    // One less than the four characters in data, so a "w" in the output would mean that len was
    // not respected.
    vv.len = 3;
    vv.valid = 1;
    vv.no_cacheable = 1;
    vv.not_found = 1;
    vv.escape = 1;
    vv.data = (u_char *) "xyzw";

    EXPECT_EQ(fmt("[%V]", &s), "[name]");
    EXPECT_EQ(fmt("%xV", &b), "01ab");
    EXPECT_EQ(fmt("%XV", &b), "01AB");
    EXPECT_EQ(fmt("%v", &vv), "xyz");
    EXPECT_EQ(fmt("%Xv", &vv), "78797A");
    EXPECT_EQ(fmt("%*s", (size_t) 3, "abcdef"), "abc");
    EXPECT_EQ(fmt("%s", "abc"), "abc");
    EXPECT_EQ(fmt("%xs", "ab"), "6162");
    // The array has no terminating zero, so the count is what ends the read.
    EXPECT_EQ(fmt("%*xs", (size_t) 2, bin), "01ab");
    // With a count, a zero byte is copied like any other; the expected string needs its explicit
    // length for the same reason.
    EXPECT_EQ(fmt("%*s", (size_t) 3, "a\0b"), std::string("a\0b", 3));
    EXPECT_EQ(fmt("<%*s>", (size_t) 0, (u_char *) nullptr), "<>");
}

TEST(PrintfMisc, LettersWithoutArguments)
{
    // An unknown letter is written as itself, without the percent sign.
    EXPECT_EQ(fmt("%q"), "q");
    EXPECT_EQ(fmt("100%%"), "100%");
    EXPECT_EQ(fmt("a%Nb"), "a\nb");
    // Only the low byte of the int is used: 0x169 gives 0x69, which is "i".
    EXPECT_EQ(fmt("%c%c", (int) 'h', (int) 0x169), "hi");
    EXPECT_EQ(fmt("x%Zy"), std::string("x\0y", 3));
    EXPECT_EQ(fmt("%P#%ud: ", (vln_pid_t) 12, (uint32_t) 3), "12#3: ");
}

TEST(PrintfBounds, CutAtLast)
{
    vln_str_t  s = vln_string("abcdef");

    struct {
        size_t        room;
        const char   *want;
    } const hexcut[] = {
        { 0, "" }, { 1, "" }, { 2, "61" }, { 3, "61" }, { 4, "6162" },
    };

    for (const auto &c : hexcut) {
        // Hex output is cut by whole bytes: with a room of 3 the second pair does not fit, so one
        // place stays unused.
        EXPECT_EQ(fmtn(c.room, "%xs", "abc"), c.want) << c.room;
    }

    EXPECT_EQ(fmtn(1, "%N"), "\n");
    EXPECT_EQ(fmtn(1, "%d", (int32_t) -5), "-");
    EXPECT_EQ(fmtn(3, "%d", (int32_t) 12345), "123");
    // Padding uses up the room first, so the digit itself is lost.
    EXPECT_EQ(fmtn(4, "%08d", (int32_t) 1), "0000");
    EXPECT_EQ(fmtn(3, "%V", &s), "abc");
    EXPECT_EQ(fmtn(3, "%*s", (size_t) 6, "abcdef"), "abc");
    EXPECT_EQ(fmtn(3, "%s", "abcdef"), "abc");
    // The address differs from run to run, so only the length is compared.
    EXPECT_EQ(fmtn(5, "%p", (void *) &s).size(), 5u);
    EXPECT_EQ(fmtn(2, "%.3f", 1.5), "1.");
    EXPECT_EQ(fmtn(0, "%d", (int32_t) 5), "");
}

TEST(PrintfBounds, SnprintfZeroAndSprintf)
{
    u_char  buf[32];

    buf[0] = 'k';
    // A size of zero returns the start of the buffer and writes nothing.
    EXPECT_EQ(vln_snprintf(buf, 0, "%d", (int32_t) 5), buf);
    EXPECT_EQ(buf[0], 'k');

    // No limit is passed here, so the output must fit buf. The %Z supplies the terminator that the
    // string comparison below needs, and it is counted: four characters and the zero make 5.
    u_char  *p = vln_sprintf(buf, "%ud-%s%Z", (uint32_t) 9, "ok");
    EXPECT_EQ(p - buf, 5);
    EXPECT_STREQ((char *) buf, "9-ok");

    // The result points to where the output was cut, not to where the full text would have ended.
    p = vln_snprintf(buf, 3, "%s", "abcdef");
    EXPECT_EQ(p - buf, 3);
}

TEST(PrintfBounds, TrailingPercentStops)
{
    EXPECT_EQ(fmtn<>(10, "ab%"), "ab");
    // A width without a letter after it ends the output just as a lone percent sign does.
    EXPECT_EQ(fmtn<>(10, "ab%05"), "ab");
}

TEST(PrintfRaw, NonLiteralFormat)
{
    u_char       buf[32];
    const char  *f = "%ud/%V";
    vln_str_t    s = vln_string("x");

    // The format is a run-time pointer here, so the argument types have to be matched to it by
    // hand.
    u_char *p = vln_slprintf_raw(buf, buf + sizeof(buf), f, (uint32_t) 1,
                                 &s);
    EXPECT_EQ(std::string((char *) buf, p - buf), "1/x");
}


/*
 * The typed front end refuses a wrong argument at compile time.  Each file
 * of compile_fail/ names on its first line what the compiler must say:
 * "expect: compiles" for the control case, otherwise the name of the
 * checker's error function that must appear in the diagnostics.
 */

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace {

// Runs the compiler on src through the shell and returns what it printed. The status is the one
// from pclose, or -1 if the command could not be started.
std::string
compile(const std::filesystem::path &root, const std::filesystem::path &src,
    int *status)
{
    static const char  *dirs[] = {
        "src/core", "src/event", "src/event/methods", "src/platform",
        "src/platform/win32", "src/http", "src/http/filters",
        "src/http/modules", "src/http/upstream", "src/http/http2",
        "src/http/proxy", "src/stream", "src/mail",
    };

    const char  *cxx = getenv("CXX");
    std::string  cmd = std::string(cxx ? cxx : "c++")
                       + " -std=c++20 -fsyntax-only -fno-exceptions"
                         " -fno-rtti -Wall -Wextra";

    for (const char *d : dirs) {
        cmd += " -I" + (root / d).string();
    }

    // The pipe carries standard output only, while compilers print diagnostics to standard error.
    cmd += " " + src.string() + " 2>&1";

    std::string  out;
    FILE        *p = popen(cmd.c_str(), "r");

    if (p == nullptr) {
        *status = -1;
        return "popen failed";
    }

    char    chunk[4096];
    size_t  n;

    // Reads to the end before pclose, since closing the pipe early could kill the compiler while
    // it writes and change its status.
    while ((n = fread(chunk, 1, sizeof(chunk), p)) > 0) {
        out.append(chunk, n);
    }

    *status = pclose(p);
    return out;
}

} // namespace

TEST(PrintfCheck, WrongArgumentsDoNotCompile)
{
    namespace fs = std::filesystem;

    /* not __FILE__: a compiler cache may make it relative to the build */
    fs::path  here = fs::path(VLN_UNIT_TEST_DIR);
    // Two levels up from tests/unit; the directory must be given without a trailing slash, which
    // would use up one of the steps.
    fs::path  root = here.parent_path().parent_path();
    size_t    failing = 0, control = 0;

    ASSERT_TRUE(fs::is_directory(here / "compile_fail")) << here;

    for (const auto &e : fs::directory_iterator(here / "compile_fail")) {
        if (e.path().extension() != ".cpp") {
            continue;
        }

        std::ifstream  in(e.path());
        std::string    first;
        std::getline(in, first);

        const std::string  tag = "// expect: ";
        // Must be fatal: substr below throws if the line is shorter than the tag.
        ASSERT_EQ(first.compare(0, tag.size(), tag), 0) << e.path();
        std::string  expect = first.substr(tag.size());

        int          status;
        std::string  out = compile(root, e.path(), &status);

        // The control case shows that the flags and include paths work; without it a missing
        // header could pass for a refused argument.
        if (expect == "compiles") {
            EXPECT_EQ(status, 0) << e.path() << "\n" << out;
            control++;
            continue;
        }

        EXPECT_NE(status, 0) << e.path() << " compiled";
        EXPECT_NE(out.find("error"), std::string::npos) << e.path();
        EXPECT_NE(out.find(expect), std::string::npos)
            << e.path() << " lacks " << expect << "\n" << out;
        failing++;
    }

    // The counts keep an empty or misplaced directory from passing with nothing checked.
    EXPECT_EQ(control, 1u);
    EXPECT_GE(failing, 2u);
}
