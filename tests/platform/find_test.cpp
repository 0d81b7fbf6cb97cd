/*
 * Directory searches through the layer.
 */
#include "win32.h"
#include "layer_test_util.h"

#include <algorithm>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace win32;
using layer_test::TempDir;
using layer_test::W;
using layer_test::write_text;

namespace {

/* UTF-8 of a found name (the test names are BMP characters). */
std::string
utf8(const WCHAR *w)
{
    std::string  s;

    for (; *w; w++) {
        // A WCHAR is one 16-bit unit. It is held unsigned so that the range checks and shifts
        // below work on its plain value.
        char16_t  c = *w;

        if (c < 0x80) {
            s.push_back((char) c);
        } else if (c < 0x800) {
            // Two bytes carry 5 + 6 bits: U+00E4 gives 0xc0 | 3 = 0xc3 and 0x80 | 0x24 = 0xa4, the
            // "\xc3\xa4" the tests use as a file name.
            s.push_back((char) (0xc0 | (c >> 6)));
            s.push_back((char) (0x80 | (c & 0x3f)));
        } else {
            // Three bytes carry 4 + 6 + 6 bits: U+20AC becomes 0xe2 0x82 0xac.
            s.push_back((char) (0xe0 | (c >> 12)));
            s.push_back((char) (0x80 | ((c >> 6) & 0x3f)));
            s.push_back((char) (0x80 | (c & 0x3f)));
        }
    }
    return s;
}

// A copy of the fields the tests compare, because each FindNextFileW overwrites the one
// WIN32_FIND_DATAW that list() reads from.
struct found {
    std::string  name;
    DWORD        attributes;
    uint64_t     size;
};

/* Every entry the search for pattern lists; empty with *err set when
 * FindFirstFileW fails. */
std::vector<found>
list(const std::string &pattern, DWORD *err = nullptr)
{
    std::vector<found>  out;
    WIN32_FIND_DATAW    fd;
    std::u16string      w = W(pattern);
    HANDLE              h = FindFirstFileW((LPCWSTR) w.c_str(), &fd);

    if (h == INVALID_HANDLE_VALUE) {
        if (err) {
            *err = GetLastError();
        }
        return out;
    }

    // FindFirstFileW has already filled fd with the first entry, so the body must run once before
    // FindNextFileW is called.
    do {
        // The high half is widened before the shift, since shifting a 32-bit value by 32 is
        // undefined. High 1 and low 0 give 4294967296.
        out.push_back({ utf8(fd.cFileName), fd.dwFileAttributes,
                        ((uint64_t) fd.nFileSizeHigh << 32)
                        | fd.nFileSizeLow });
    } while (FindNextFileW(h, &fd));

    // FindNextFileW also returns FALSE on a real failure, so the code tells a complete listing
    // from a broken one. It is read before FindClose, which could change it.
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    EXPECT_TRUE(FindClose(h));
    return out;
}

// Keeps the order of the search, so callers can check sorting as well as content.
std::vector<std::string>
names(const std::vector<found> &v)
{
    std::vector<std::string>  n;

    for (const found &f : v) {
        n.push_back(f.name);
    }
    return n;
}

TEST(LayerFind, EmptyDirectoryStillLists)
{
    TempDir  tmp;

    EXPECT_EQ(names(list(tmp / "*")),
              (std::vector<std::string>{ ".", ".." }));
}

TEST(LayerFind, ListingIsInByteOrder)
{
    TempDir                   tmp;
    // The names separate byte order from other orders: "-dash" (0x2d) comes even before "."
    // (0x2e), "B2" and "C" before "_x", and "_x" before "a".
    std::vector<std::string>  made = { "b", "a", "C", "_x", "a1", "~",
                                       "\xc3\xa4", "-dash", "B2" };

    for (const std::string &n : made) {
        // Each file contains its own name, so its size must equal the name's length in bytes;
        // "\xc3\xa4" gives 2.
        write_text(tmp / n, n);
    }

    std::vector<std::string>  expected = made;

    expected.push_back(".");
    expected.push_back("..");
    std::sort(expected.begin(), expected.end(),
              [](const std::string &a, const std::string &b) {
                  // Bytes are compared as unsigned: 0xc3 counts as 195 and sorts after "~" (126).
                  // As a signed char it would be -61 and sort first.
                  return std::lexicographical_compare(
                      (const unsigned char *) a.data(),
                      (const unsigned char *) a.data() + a.size(),
                      (const unsigned char *) b.data(),
                      (const unsigned char *) b.data() + b.size());
              });

    std::vector<found>  got = list(tmp / "*");

    EXPECT_EQ(names(got), expected);
    for (const found &f : got) {
        // The two dot entries are directories, whose size has nothing to do with their names.
        if (f.name != "." && f.name != "..") {
            EXPECT_EQ(f.size, f.name.size()) << f.name;
        }
    }
}

TEST(LayerFind, OnlyStarAndQuestionMarkAreWildcards)
{
    TempDir  tmp;

    for (const char *n : { "a.txt", "b.txt", "ab.txt", "[ab].txt",
                           "\xc3\xa4.txt", "a.log", "notes" })
    {
        write_text(tmp / n, "x");
    }

    // "?" stands for one character, not one byte, so it matches the two-byte "\xc3\xa4". Brackets
    // are literal: "[ab].txt" finds only the file of that name, not "a.txt" or "b.txt".
    const struct { const char *mask; std::set<std::string> expect; } cases[] = {
        { "*.txt", { "a.txt", "b.txt", "ab.txt", "[ab].txt",
                     "\xc3\xa4.txt" } },
        { "?.txt", { "a.txt", "b.txt", "\xc3\xa4.txt" } },
        { "[ab].txt", { "[ab].txt" } },
        { "a*", { "a.txt", "ab.txt", "a.log" } },
        { "*b*", { "b.txt", "ab.txt", "[ab].txt" } },
        { "notes", { "notes" } },
        { "a.*", { "a.txt", "a.log" } },
        { "*s", { "notes" } },
    };

    for (const auto &c : cases) {
        std::vector<std::string>  got = names(list(tmp / c.mask));

        // The set checks which names match; the order is checked separately on the vector.
        EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), c.expect)
            << c.mask;
        EXPECT_TRUE(std::is_sorted(got.begin(), got.end())) << c.mask;
    }
}

TEST(LayerFind, FailuresAndHandleRules)
{
    TempDir  tmp;
    DWORD    err = 0;

    write_text(tmp / "file", "x");

    // No match in an existing directory is FILE_NOT_FOUND. A parent that is missing, or is a file,
    // is PATH_NOT_FOUND.
    const struct { std::string pattern; DWORD err; } cases[] = {
        { tmp / "*.none", ERROR_FILE_NOT_FOUND },
        { tmp / "missing", ERROR_FILE_NOT_FOUND },
        { tmp / "", ERROR_FILE_NOT_FOUND },
        { tmp / "no/*", ERROR_PATH_NOT_FOUND },
        { tmp / "file/*", ERROR_PATH_NOT_FOUND },
    };

    for (const auto &c : cases) {
        // Cleared for each case, so the previous case's code cannot satisfy the check.
        err = 0;
        EXPECT_TRUE(list(c.pattern, &err).empty()) << c.pattern;
        EXPECT_EQ(err, c.err) << c.pattern;
    }

    WIN32_FIND_DATAW  fd;
    HANDLE            h = FindFirstFileW((LPCWSTR) W(tmp / "*").c_str(), &fd);

    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // A search handle is a descriptor number, which is why fcntl accepts it directly. It must stay
    // above 0-2 and must not survive an exec.
    EXPECT_GE(h, 3);
    EXPECT_TRUE(fcntl(h, F_GETFD) & FD_CLOEXEC);
    while (FindNextFileW(h, &fd)) {
    }
    // Clearing the error first proves that a further call past the end sets ERROR_NO_MORE_FILES
    // again.
    SetLastError(0);
    EXPECT_FALSE(FindNextFileW(h, &fd));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    EXPECT_TRUE(FindClose(h));

    SetLastError(0);
    EXPECT_FALSE(FindNextFileW(h, &fd));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    /* a plain file handle is not a search */
    HANDLE  f = CreateFileW((LPCWSTR) W(tmp / "file").c_str(), GENERIC_READ,
                            0, nullptr, OPEN_EXISTING, 0, 0);

    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    SetLastError(0);
    // The refused FindClose must leave the file open, as the CloseHandle below still succeeds.
    EXPECT_FALSE(FindClose(f));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_TRUE(CloseHandle(f));
}

TEST(LayerFind, SymlinksAreNeverDirectories)
{
    TempDir  tmp;

    ASSERT_EQ(mkdir((tmp / "dir").c_str(), 0700), 0);
    write_text(tmp / "file", "abc");
    ASSERT_EQ(symlink("dir", (tmp / "dirlink").c_str()), 0);
    ASSERT_EQ(symlink("file", (tmp / "filelink").c_str()), 0);
    ASSERT_EQ(symlink("/nonexistent", (tmp / "dangling").c_str()), 0);

    // The attributes are compared for equality, so a link to a directory must not carry the
    // directory bit as well.
    const struct { const char *name; DWORD attr; } cases[] = {
        { "dir", FILE_ATTRIBUTE_DIRECTORY },
        { "file", FILE_ATTRIBUTE_NORMAL },
        { "dirlink", FILE_ATTRIBUTE_REPARSE_POINT },
        { "filelink", FILE_ATTRIBUTE_REPARSE_POINT },
        { "dangling", FILE_ATTRIBUTE_REPARSE_POINT },
        { ".", FILE_ATTRIBUTE_DIRECTORY },
    };

    std::vector<found>  got = list(tmp / "*");

    for (const auto &c : cases) {
        auto  it = std::find_if(got.begin(), got.end(), [&](const found &f) {
            return f.name == c.name;
        });

        // Must be an ASSERT, as the next line dereferences the iterator.
        ASSERT_NE(it, got.end()) << c.name;
        EXPECT_EQ(it->attributes, c.attr) << c.name;
    }
}

TEST(LayerFind, NamesThatAreNotUtf8AreSkipped)
{
    TempDir  tmp;

    write_text(tmp / "good", "x");
    write_text(tmp / "bad\xff", "x");
    // 0xc0 0xaf is an overlong form of "/", which is not valid UTF-8, and neither is the 0xff
    // above. The literal is split because "b", "a" and "d" would otherwise be read as further hex
    // digits of the escape.
    write_text(tmp / "also\xc0\xaf" "bad", "x");

    EXPECT_EQ(names(list(tmp / "*")),
              (std::vector<std::string>{ ".", "..", "good" }));
}

TEST(LayerFind, BackslashPatterns)
{
    TempDir  tmp;

    ASSERT_EQ(mkdir((tmp / "sub").c_str(), 0700), 0);
    write_text(tmp / "sub/one", "x");

    // Only the tail uses backslashes; the pattern mixes them with the separators already in the
    // directory's own path.
    EXPECT_EQ(names(list(tmp.path() + "\\sub\\o*")),
              (std::vector<std::string>{ "one" }));
}

} /* namespace */
