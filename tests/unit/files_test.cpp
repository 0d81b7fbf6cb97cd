/*
 * The platform's file layer: name conversion, the alias-name guard,
 * opening, positional I/O, renames, information, mappings, listings and
 * globs.
 */
#include "file_test_util.h"

#include <algorithm>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace vln_test;

namespace {

// The argument has to end in a zero unit, since the copy runs up to it. Returning a string makes
// the checks compare text rather than pointers.
std::u16string
wide(const win32::WCHAR *w)
{
    return std::u16string(w);
}

// A new fixture object is made for every test, so no test sees files left in dir_ by another.
// Global state is different: whatever a test changes outside the object has to be put back by
// hand, as TearDown() does for vln_use_stderr.
class FilesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        vln_time_init();
        saved_use_stderr_ = vln_use_stderr;
        vln_use_stderr = 0;
    }

    void TearDown() override { vln_use_stderr = saved_use_stderr_; }

    vln_uint_t  saved_use_stderr_;

    // As a member it is constructed before SetUp() and destroyed after TearDown(), so paths under
    // it are usable in the whole test body.
    TempDir  dir_;
};

}  // namespace


/* ---- conversion ---- */

TEST(Utf16, Utf8ToWideConvertsEveryLength)
{
    // One row for each UTF-8 sequence length, plus the empty name. The four-byte character turns
    // into two units, so "/", the pair and "x" make 4 units and a reported length of 5.
    struct {
        const char      *utf8;
        std::u16string   wide;
    } cases[] = {
        { "/srv/a.txt", u"/srv/a.txt" },
        { "/d/\xc3\xa9t\xc3\xa9", u"/d/\u00e9t\u00e9" },
        { "/\xe2\x82\xac", u"/\u20ac" },
        { "/\xf0\x9f\x98\x80x", u"/\U0001F600x" },
        { "", u"" },
    };

    for (auto &c : cases) {
        win32::WCHAR buf[VLN_UTF16_BUFLEN];
        // In and out: the room in units on entry, the units used with the terminating zero on
        // return. It must be set again before each call, or the next one would see the last result
        // as its room.
        size_t len = VLN_UTF16_BUFLEN;
        win32::WCHAR *w = vln_utf8_to_wide(buf, (u_char *) c.utf8, &len, 0);
        ASSERT_NE(w, nullptr) << c.utf8;
        // A result equal to buf means that nothing was allocated, so there is nothing to free.
        EXPECT_EQ(w, buf);
        EXPECT_EQ(wide(w), c.wide);
        EXPECT_EQ(len, c.wide.size() + 1);
    }
}

TEST(Utf16, InvalidUtf8Fails1113)
{
    // Apart from the comments' point, each row starts with valid characters, so the failure has to
    // be noticed in the middle of a name and not just at its first byte.
    const char *cases[] = {
        "/a\xc3",                 /* cut two-byte sequence */
        "/a\xc3(",                /* bad continuation */
        "/a\xc3\xc3",             /* a lead byte as continuation */
        "/a\xc0\xaf",             /* overlong "/" */
        "/a\xed\xa0\x80",         /* encoded surrogate */
        "/a\xf4\x90\x80\x80",     /* above 0x10ffff */
        "/a\xff",
        "/a\x80",
    };

    for (const char *c : cases) {
        win32::WCHAR buf[VLN_UTF16_BUFLEN];
        size_t len = VLN_UTF16_BUFLEN;
        // Cleared in each round, so that the code left by the previous row cannot satisfy the
        // check below.
        vln_set_errno(0);
        EXPECT_EQ(vln_utf8_to_wide(buf, (u_char *) c, &len, 0), nullptr) << c;
        EXPECT_EQ(vln_errno, (vln_err_t) win32::ERROR_NO_UNICODE_TRANSLATION);
    }
}

TEST(Utf16, LongNamesGoToTheHeapWithTheSameResult)
{
    /* 300 characters, each two bytes in UTF-8 */
    std::string utf8 = "/";
    std::u16string expect = u"/";
    for (int i = 0; i < 300; i++) {
        utf8 += "\xc3\xa9";
        expect += u'\u00e9';
    }

    win32::WCHAR buf[VLN_UTF16_BUFLEN];
    size_t len = VLN_UTF16_BUFLEN;
    // The last argument asks for spare units behind the terminating zero. The name has 301 units,
    // so len becomes 302, and with a reserve of 2 both w[len] and w[len + 1] may be written.
    win32::WCHAR *w = vln_utf8_to_wide(buf, (u_char *) utf8.c_str(), &len, 2);
    ASSERT_NE(w, nullptr);
    EXPECT_NE(w, buf);
    EXPECT_EQ(wide(w), expect);
    EXPECT_EQ(len, expect.size() + 1);
    /* the reserve is usable */
    w[len] = 'x';
    w[len + 1] = 0;
    // A result other than buf is the caller's to release with vln_free(); the stack buffer must
    // not be passed to it.
    vln_free(w);

    /* a non-ASCII character never starts in the last unit */
    std::string edge(VLN_UTF16_BUFLEN - 1, 'a');
    // The letters fill every unit but the last. The pair would put its first half at
    // VLN_UTF16_BUFLEN - 1 and its second half one past the end of buf, so the whole name has to
    // move.
    edge += "\xf0\x9f\x98\x80";
    len = VLN_UTF16_BUFLEN;
    w = vln_utf8_to_wide(buf, (u_char *) edge.c_str(), &len, 0);
    ASSERT_NE(w, nullptr);
    EXPECT_NE(w, buf);
    // The letters, two units for the pair and the terminating zero.
    EXPECT_EQ(len, (size_t) VLN_UTF16_BUFLEN - 1 + 2 + 1);
    // 0x1f600 less 0x10000 is 0xf600: its upper ten bits, 0x3d, give 0xd83d, and its lower ten,
    // 0x200, give 0xde00.
    EXPECT_EQ(w[VLN_UTF16_BUFLEN - 1], 0xd83d);
    EXPECT_EQ(w[VLN_UTF16_BUFLEN], 0xde00);
    vln_free(w);
}

TEST(Utf16, ReserveIsKeptInTheStackBuffer)
{
    /* fits only without the reserve: must move to the heap */
    std::string name(VLN_UTF16_BUFLEN - 2, 'a');
    win32::WCHAR buf[VLN_UTF16_BUFLEN];
    size_t len = VLN_UTF16_BUFLEN;
    win32::WCHAR *w = vln_utf8_to_wide(buf, (u_char *) name.c_str(), &len, 2);
    ASSERT_NE(w, nullptr);
    EXPECT_NE(w, buf);
    EXPECT_EQ(len, name.size() + 1);
    vln_free(w);

    // The call above left VLN_UTF16_BUFLEN - 1 here, which would understate the buffer by the one
    // unit this boundary depends on.
    len = VLN_UTF16_BUFLEN;
    // The longest name that may stay: VLN_UTF16_BUFLEN - 3 characters, the zero and the reserve of
    // 2 fill the buffer exactly.
    name.resize(VLN_UTF16_BUFLEN - 3);
    w = vln_utf8_to_wide(buf, (u_char *) name.c_str(), &len, 2);
    EXPECT_EQ(w, buf);
}

TEST(Utf16, WideToUtf8)
{
    struct {
        std::u16string  wide;
        const char     *utf8;
    } cases[] = {
        { u"/srv/a", "/srv/a" },
        { u"/\u00e9", "/\xc3\xa9" },
        { u"/\u20ac", "/\xe2\x82\xac" },
        { u"/\U0001F600", "/\xf0\x9f\x98\x80" },
    };

    for (auto &c : cases) {
        u_char buf[64];
        // Here the room is counted in bytes, not in units. The length given back includes the
        // zero: "/" and the three bytes of the euro sign make 5.
        size_t len = sizeof(buf);
        // The last parameter receives the size of a heap block and may be NULL when the caller
        // does not want it.
        u_char *p = vln_wide_to_utf8(buf, (win32::WCHAR *) c.wide.c_str(),
                                     &len, NULL);
        ASSERT_EQ(p, buf);
        EXPECT_STREQ((char *) p, c.utf8);
        EXPECT_EQ(len, strlen(c.utf8) + 1);
    }

    /* lone surrogates */
    std::u16string bad[] = { std::u16string(u"/a") + (char16_t) 0xd800 + u"b",
                             std::u16string(u"/a") + (char16_t) 0xdc00,
                             std::u16string(u"/a") + (char16_t) 0xd800 };
    for (auto &b : bad) {
        u_char buf[64];
        size_t len = sizeof(buf);
        vln_set_errno(0);
        EXPECT_EQ(vln_wide_to_utf8(buf, (win32::WCHAR *) b.c_str(), &len,
                                   NULL), nullptr);
        EXPECT_EQ(vln_errno, (vln_err_t) win32::ERROR_NO_UNICODE_TRANSLATION);
    }
}

// Two sizes come back and they differ: len is what the text uses, allocated is what the block
// holds. For these 101 units len is 1 + 300 + 1 = 302 bytes, while the block has 4 * 102 + 1 =
// 409.
TEST(Utf16, WideToUtf8HeapReportsItsSize)
{
    std::u16string w = u"/";
    std::string expect = "/";
    for (int i = 0; i < 100; i++) {
        w += u'\u20ac';
        expect += "\xe2\x82\xac";
    }

    u_char buf[16];
    size_t len = sizeof(buf), allocated = 0;
    u_char *p = vln_wide_to_utf8(buf, (win32::WCHAR *) w.c_str(), &len,
                                 &allocated);
    ASSERT_NE(p, nullptr);
    EXPECT_NE(p, buf);
    EXPECT_EQ(std::string((char *) p), expect);
    EXPECT_EQ(len, expect.size() + 1);
    EXPECT_EQ(allocated, 4 * (w.size() + 1) + 1);
    vln_free(p);

    /* no buffer at all */
    len = 0;
    // NULL with a length of 0 goes straight to the heap. Two units and the zero are counted at
    // four bytes each plus one, so 13 bytes are allocated for the 3 that "ab" needs.
    p = vln_wide_to_utf8(NULL, (win32::WCHAR *) u"ab", &len, &allocated);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ((char *) p, "ab");
    EXPECT_EQ(allocated, (size_t) 4 * 3 + 1);
    vln_free(p);
}

TEST(Utf16, Decode)
{
    // The pair 0xdbff, 0xdfff is the upper limit: 0x3ff * 0x400 + 0x3ff + 0x10000 = 0x10ffff. The
    // failures differ in what they consume. An invalid unit is stepped over, so the "x" after a
    // lone high surrogate can still be decoded; an incomplete pair consumes nothing, so the caller
    // can come back with more units.
    struct {
        std::u16string  units;
        // The units the decoder may look at. A high surrogate with n = 1 is incomplete rather than
        // invalid, because its other half may still follow.
        size_t          n;
        uint32_t        cp;
        size_t          used;
    } cases[] = {
        { u"A", 1, 'A', 1 },
        { u"\uffff", 1, 0xffff, 1 },
        { std::u16string() + (char16_t) 0xd83d + (char16_t) 0xde00, 2,
          0x1f600, 2 },
        { std::u16string() + (char16_t) 0xdbff + (char16_t) 0xdfff, 2,
          0x10ffff, 2 },
        { std::u16string() + (char16_t) 0xdc00, 1, VLN_UTF16_INVALID, 1 },
        { std::u16string() + (char16_t) 0xd800, 1, VLN_UTF16_INCOMPLETE, 0 },
        { std::u16string() + (char16_t) 0xd800 + u"x", 2, VLN_UTF16_INVALID,
          1 },
    };

    for (auto &c : cases) {
        win32::WCHAR *start = (win32::WCHAR *) c.units.c_str();
        // The decoder moves the pointer it is given; start stays behind to measure by how much.
        win32::WCHAR *p = start;
        EXPECT_EQ(vln_utf16_decode(&p, c.n), c.cp);
        EXPECT_EQ((size_t) (p - start), c.used);
    }
}


/* ---- the guard ---- */

TEST_F(FilesTest, GuardRefusesAliasNames)
{
    // Both entries have to exist under exactly these names, since the rows below are spellings of
    // them that differ in case, trailing dots or spaces, or a stream suffix.
    write_text(dir_.path("a.txt"), "x");
    mkdir(dir_.path("sub").c_str(), 0700);

    struct {
        std::string  name;
        // With 1 only the directory part has to exist, as for a file about to be created:
        // "sub/new" passes though there is no such file, and "nodir/new" fails on its directory.
        vln_uint_t   dirname;
        vln_int_t    rc;
        // An alias is reported as a missing file even where it stands in the directory part, as in
        // "sub./a.txt". ERROR_PATH_NOT_FOUND is left for a parent that is absent or, as in
        // "a.txt/x", is not a directory. A component that is just "." is not an alias, so
        // "sub/./a" passes.
        vln_err_t    err;
    } cases[] = {
        { dir_.path("a.txt"), 0, 0, 0 },
        { dir_.path("A.TXT"), 0, -1, win32::ERROR_FILE_NOT_FOUND },
        { dir_.path("a.txt."), 0, -1, win32::ERROR_FILE_NOT_FOUND },
        { dir_.path("a.txt "), 0, -1, win32::ERROR_FILE_NOT_FOUND },
        { dir_.path("a.txt. ."), 0, -1, win32::ERROR_FILE_NOT_FOUND },
        { dir_.path("a.txt:stream"), 0, -1, win32::ERROR_FILE_NOT_FOUND },
        { dir_.path("a.txt::$DATA"), 0, -1, win32::ERROR_FILE_NOT_FOUND },
        { dir_.path("sub./a.txt"), 0, -1, win32::ERROR_FILE_NOT_FOUND },
        { dir_.path("missing"), 0, -1, win32::ERROR_FILE_NOT_FOUND },
        { dir_.path("a.txt/x"), 0, -1, win32::ERROR_PATH_NOT_FOUND },
        { dir_.path("sub/new"), 1, 0, 0 },
        { dir_.path("nodir/new"), 1, -1, win32::ERROR_PATH_NOT_FOUND },
        { "/new-name-in-root", 1, 0, 0 },
        { dir_.path("sub/./a"), 1, 0, 0 },
    };

    for (auto &c : cases) {
        win32::WCHAR buf[VLN_UTF16_BUFLEN];
        size_t len = VLN_UTF16_BUFLEN;
        win32::WCHAR *w = vln_utf8_to_wide(buf, u(c.name), &len, 0);
        ASSERT_NE(w, nullptr);
        // The guard works on the caller's own buffer, and the caller goes on to use that name, so
        // a copy is taken to show that no unit is left changed.
        std::u16string before(w);

        vln_set_errno(0);
        EXPECT_EQ(vln_file_name_guard(w, len, c.dirname), c.rc) << c.name;
        // The error code is compared for refusals only; a call that succeeds promises nothing
        // about it.
        if (c.rc != 0) {
            EXPECT_EQ(vln_errno, c.err) << c.name;
        }
        /* the name is given back as it was */
        EXPECT_EQ(std::u16string(w), before);
    }
}

TEST_F(FilesTest, GuardDoesNotTestARelativePartBeforeTheFirstSlash)
{
    // Made with plain mkdir(), because a name with a trailing dot is one that the tested layer
    // refuses to create.
    mkdir(dir_.path("rel.").c_str(), 0700);
    write_text(dir_.path("rel./a.txt"), "x");

    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    // The working directory belongs to the whole process. It is changed so that "rel." can come
    // first in a name, with no slash before it, and is put back below before the absolute name is
    // tried.
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);

    win32::WCHAR buf[VLN_UTF16_BUFLEN];
    size_t len = VLN_UTF16_BUFLEN;
    win32::WCHAR *w = vln_utf8_to_wide(buf, u("rel./a.txt"), &len, 0);
    EXPECT_EQ(vln_file_name_guard(w, len, 0), 0);

    vln_fd_t fd = vln_open_file(u("rel./a.txt"), VLN_FILE_RDONLY,
                                VLN_FILE_OPEN, 0);
    EXPECT_NE(fd, VLN_INVALID_FILE);
    // The check above reports a failure but lets the test run on, so the descriptor is tested
    // before it is closed.
    if (fd != VLN_INVALID_FILE) {
        vln_close_file(fd);
    }

    ASSERT_EQ(chdir(cwd), 0);

    /* the same directory named absolutely is tested */
    fd = vln_open_file(u(dir_.path("rel./a.txt")), VLN_FILE_RDONLY,
                       VLN_FILE_OPEN, 0);
    EXPECT_EQ(fd, VLN_INVALID_FILE);
    EXPECT_EQ(vln_errno, (vln_err_t) win32::ERROR_FILE_NOT_FOUND);
}


/* ---- opening ---- */

TEST_F(FilesTest, OpenRefusesBadNamesWithTheirCodes)
{
    write_text(dir_.path("a.txt"), "data");
    // Opening a FIFO for reading waits for a writer under POSIX rules, and this one has none. A
    // layer that opened it in the ordinary way would hang the test instead of failing it.
    ASSERT_EQ(mkfifo(dir_.path("fifo").c_str(), 0600), 0);

    struct {
        std::string  name;
        // The code separates the reasons: a missing last component or an alias is a missing file,
        // a bad parent is a missing path, broken UTF-8 keeps the conversion's code, and anything
        // that exists but cannot be served as a file is denied.
        vln_err_t    err;
    } cases[] = {
        { dir_.path("a.txt."), win32::ERROR_FILE_NOT_FOUND },
        { dir_.path("a.txt "), win32::ERROR_FILE_NOT_FOUND },
        { dir_.path("a.txt:s"), win32::ERROR_FILE_NOT_FOUND },
        { dir_.path("a.txt/x"), win32::ERROR_PATH_NOT_FOUND },
        { dir_.path("none/x"), win32::ERROR_PATH_NOT_FOUND },
        { dir_.path("none"), win32::ERROR_FILE_NOT_FOUND },
        { dir_.path("bad\xc3(name"), win32::ERROR_NO_UNICODE_TRANSLATION },
        /* never blocks on a FIFO, never streams a device */
        { dir_.path("fifo"), win32::ERROR_ACCESS_DENIED },
        { "/dev/zero", win32::ERROR_ACCESS_DENIED },
    };

    for (auto &c : cases) {
        vln_set_errno(0);
        vln_fd_t fd = vln_open_file(u(c.name), VLN_FILE_RDONLY, VLN_FILE_OPEN,
                                    0);
        EXPECT_EQ(fd, VLN_INVALID_FILE) << c.name;
        EXPECT_EQ(vln_errno, c.err) << c.name;
    }
}

TEST_F(FilesTest, OpenCreatesWithTheRightsGiven)
{
    // Creation rights are cut by the process's umask, so it is fixed here to make the expected
    // modes independent of the environment.
    mode_t old = umask(022);

    struct {
        const char  *name;
        // 0 selects the default rights, which come out as 0644 under this mask. 0600 and 0640 have
        // no bit in common with 022 and arrive unchanged.
        vln_uint_t   access;
        mode_t       mode;
    } cases[] = {
        { "default", 0, 0644 },
        { "owner", VLN_FILE_OWNER_ACCESS, 0600 },
        { "group", 0640, 0640 },
    };

    for (auto &c : cases) {
        vln_fd_t fd = vln_open_file(u(dir_.path(c.name)), VLN_FILE_RDWR,
                                    VLN_FILE_CREATE_OR_OPEN, c.access);
        ASSERT_NE(fd, VLN_INVALID_FILE);
        vln_close_file(fd);

        struct stat st;
        // Read with plain stat() because the permission bits are wanted as the system stores them;
        // the mask 0777 below drops the file type.
        ASSERT_EQ(stat(dir_.path(c.name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, c.mode) << c.name;
    }

    umask(old);
}

TEST_F(FilesTest, LongPathsWorkThroughTheHeap)
{
    std::string name = dir_.path();
    std::string comp;
    // One component is 100 characters but 200 bytes, which stays below the usual limit of 255
    // bytes for a single name. Length has to come from depth, so three of them are nested.
    for (int i = 0; i < 100; i++) {
        comp += "\xc3\xa9";
    }
    for (int i = 0; i < 3; i++) {
        name += "/" + comp;
        ASSERT_EQ(mkdir(name.c_str(), 0700), 0);
    }
    name += "/file.txt";
    /* more than 255 characters, not only bytes */
    ASSERT_GT(vln_utf8_length(u(name), name.size()), (size_t) 255);

    vln_fd_t fd = vln_open_file(u(name), VLN_FILE_RDWR,
                                VLN_FILE_CREATE_OR_OPEN, 0);
    ASSERT_NE(fd, VLN_INVALID_FILE);
    vln_close_file(fd);

    EXPECT_TRUE(exists(name));

    vln_file_info_t fi;
    EXPECT_NE(vln_file_info(u(name), &fi), 0);

    // The alias guard has to cover names converted on the heap as well; here only the trailing dot
    // sets the name apart from the file just created.
    EXPECT_EQ(vln_open_file(u(name + "."), VLN_FILE_RDONLY, VLN_FILE_OPEN, 0),
              VLN_INVALID_FILE);
    EXPECT_EQ(vln_errno, (vln_err_t) win32::ERROR_FILE_NOT_FOUND);

    // Deleting follows the nonzero-on-success convention, the reverse of the 0 that POSIX calls
    // return.
    EXPECT_NE(vln_delete_file(u(name)), 0);
    EXPECT_FALSE(exists(name));
}

TEST_F(FilesTest, TempfileIsPrivateAndGoesWhenClosed)
{
    std::string gone = dir_.path("gone");
    std::string kept = dir_.path("kept");

    // The second argument says whether the file persists. With 0 the name is already gone while
    // the descriptor is still open; with 1 it stays after the close.
    vln_fd_t fd = vln_open_tempfile(u(gone), 0, 0);
    ASSERT_NE(fd, VLN_INVALID_FILE);
    EXPECT_FALSE(exists(gone));
    vln_close_file(fd);

    fd = vln_open_tempfile(u(kept), 1, 0);
    ASSERT_NE(fd, VLN_INVALID_FILE);
    vln_close_file(fd);
    struct stat st;
    ASSERT_EQ(stat(kept.c_str(), &st), 0);
    // No bit for the group or for others may be set, whatever the owner's bits are.
    EXPECT_EQ(st.st_mode & 0077, 0u);

    /* an existing name is a collision, not a reuse */
    EXPECT_EQ(vln_open_tempfile(u(kept), 1, 0), VLN_INVALID_FILE);
    EXPECT_EQ(vln_errno, (vln_err_t) win32::ERROR_FILE_EXISTS);

    EXPECT_EQ(vln_open_tempfile(u(dir_.path("no/x")), 1, 0), VLN_INVALID_FILE);
    EXPECT_EQ(vln_errno, (vln_err_t) win32::ERROR_PATH_NOT_FOUND);
}


/* ---- positional I/O ---- */

TEST_F(FilesTest, ReadAtAndPastTheEndGivesZero)
{
    write_text(dir_.path("f"), "0123456789");

    LogCapture cap;
    std::string name = dir_.path("f");
    // Zeroed so that file.offset starts at 0; the reads below add to it.
    vln_file_t file = {};
    file.name.data = u(name);
    file.name.len = name.size();
    file.log = cap.log();
    file.fd = vln_open_file(file.name.data, VLN_FILE_RDONLY, VLN_FILE_OPEN, 0);
    ASSERT_NE(file.fd, VLN_INVALID_FILE);

    // Asking for 10 bytes at offset 6 gives the 4 that are left, a short read and not an error. At
    // the end, 10, and far past it, 100, the result is 0.
    struct {
        vln_off_t    offset;
        size_t       size;
        ssize_t      n;
        const char  *data;
    } cases[] = {
        { 0, 4, 4, "0123" },
        { 6, 10, 4, "6789" },
        { 10, 4, 0, "" },
        { 100, 4, 0, "" },
    };

    vln_off_t total = 0;
    for (auto &c : cases) {
        u_char buf[16];
        ssize_t n = vln_read_file(&file, buf, c.size, c.offset);
        EXPECT_EQ(n, c.n);
        if (n > 0) {
            EXPECT_EQ(std::string((char *) buf, n), c.data);
            total += n;
        }
    }
    // The offset counts bytes read and does not follow the position asked for: after reads at 0
    // and 6 it is 4 + 4 = 8, and the two empty reads leave it alone.
    EXPECT_EQ(file.offset, total);
    EXPECT_EQ(cap.take(), "");

    vln_close_file(file.fd);
}

TEST_F(FilesTest, WriteAtOffsets)
{
    LogCapture cap;
    vln_file_t file = {};
    std::string name = dir_.path("w");
    file.name.data = u(name);
    file.log = cap.log();
    // No file "w" exists yet, so VLN_FILE_TRUNCATE has to create it as well as cut an old one.
    file.fd = vln_open_file(file.name.data, VLN_FILE_RDWR, VLN_FILE_TRUNCATE,
                            0);
    ASSERT_NE(file.fd, VLN_INVALID_FILE);

    EXPECT_EQ(vln_write_file(&file, u("hello"), 5, 0), 5);
    EXPECT_EQ(vln_write_file(&file, u("world"), 5, 10), 5);
    // Ten bytes were written, so the offset is 10, although the second write ended at position 15.
    EXPECT_EQ(file.offset, 10);
    vln_close_file(file.fd);

    // The gap from 5 to 9 reads as zeros. The length 15 is given because a string built from the
    // literal alone would stop at its first zero.
    EXPECT_EQ(read_text(name), std::string("hello\0\0\0\0\0world", 15));
}

TEST_F(FilesTest, WriteToAFullDiskFailsWith112)
{
    LogCapture cap;
    vln_file_t file = {};
    file.name.data = u("/dev/full");
    file.log = cap.log();
    // On Linux every write to this device fails for lack of space, which gives a full disk without
    // filling one. Opening a device for writing has to be allowed for that, whereas "/dev/zero" is
    // refused for reading in an earlier test.
    file.fd = vln_open_file(file.name.data, VLN_FILE_WRONLY, VLN_FILE_OPEN, 0);
    ASSERT_NE(file.fd, VLN_INVALID_FILE);

    EXPECT_EQ(vln_write_file(&file, u("data"), 4, 0), VLN_ERROR);
    EXPECT_EQ(vln_errno, (vln_err_t) win32::ERROR_DISK_FULL);
    // A failed write must not move the offset, or the count of bytes written would be wrong.
    EXPECT_EQ(file.offset, 0);

    std::string out = cap.take();
    EXPECT_NE(out.find("[error]"), std::string::npos);
    // The log line carries the file name, the numeric code and the text. The text comes from
    // error_text(), so the check does not depend on its wording.
    EXPECT_NE(out.find("WriteFile() \"/dev/full\" failed (112: "
                       + error_text(win32::ERROR_DISK_FULL) + ")"),
              std::string::npos) << out;

    // The descriptor variant reports the same condition by -1 and the error code; it is given no
    // vln_file_t and so has no name or log to use.
    EXPECT_EQ(vln_write_fd(file.fd, (void *) "x", 1), -1);
    EXPECT_EQ(vln_errno, (vln_err_t) win32::ERROR_DISK_FULL);

    vln_close_file(file.fd);
}

TEST_F(FilesTest, HandleIoAndConsole)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);

    // Both writes finish before the read starts. Ten bytes are far less than a pipe holds, so
    // neither write can block.
    EXPECT_EQ(vln_write_fd(fds[1], (void *) "abc", 3), 3);
    char text[] = "console";
    EXPECT_EQ(vln_write_console(fds[1], text, 7), 7);

    char buf[16];
    // A read from a pipe returns what is waiting, 3 + 7 bytes, and does not wait until all 16 are
    // there.
    EXPECT_EQ(vln_read_fd(fds[0], buf, sizeof(buf)), 10);
    EXPECT_EQ(std::string(buf, 10), "abcconsole");

    close(fds[0]);
    close(fds[1]);
}


/* ---- deleting and renaming ---- */

TEST_F(FilesTest, DeleteAndRenameFollowTheSystemConvention)
{
    write_text(dir_.path("a"), "A");
    write_text(dir_.path("b"), "B");

    // Renaming gives 0 on failure. An existing target is refused here, whereas POSIX rename()
    // would replace it; vln_win32_rename_file(), tested below, is the way to replace one.
    EXPECT_EQ(vln_rename_file(u(dir_.path("a")), u(dir_.path("b"))), 0);
    EXPECT_EQ(vln_errno, (vln_err_t) win32::ERROR_ALREADY_EXISTS);

    EXPECT_EQ(vln_rename_file(u(dir_.path("a")), u(dir_.path("no/c"))), 0);
    EXPECT_EQ(vln_errno, (vln_err_t) win32::ERROR_PATH_NOT_FOUND);

    EXPECT_EQ(vln_rename_file(u(dir_.path("a.")), u(dir_.path("c"))), 0);
    EXPECT_EQ(vln_errno, (vln_err_t) win32::ERROR_FILE_NOT_FOUND);

    // This can succeed only because the three refused attempts above left "a" where it was.
    EXPECT_NE(vln_rename_file(u(dir_.path("a")), u(dir_.path("c"))), 0);
    EXPECT_EQ(read_text(dir_.path("c")), "A");

    // If the trailing dot were dropped, this would delete "c"; the check after it shows that the
    // file is still there.
    EXPECT_EQ(vln_delete_file(u(dir_.path("c."))), 0);
    EXPECT_EQ(vln_errno, (vln_err_t) win32::ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(exists(dir_.path("c")));

    EXPECT_NE(vln_delete_file(u(dir_.path("c"))), 0);
    EXPECT_FALSE(exists(dir_.path("c")));

    EXPECT_EQ(vln_delete_file(u(dir_.path("c"))), 0);
    EXPECT_EQ(vln_errno, (vln_err_t) win32::ERROR_FILE_NOT_FOUND);
}

namespace {

// Sorted because directory_iterator promises no order. It also skips "." and "..", so an expected
// list names only real entries.
std::vector<std::string>
list_dir(const std::string &dir)
{
    std::vector<std::string> names;
    for (auto &e : std::filesystem::directory_iterator(dir)) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

char
num_text_buf[32];

// The result lives in one shared buffer and is overwritten by the next call, so callers append it
// to a string at once. For 42 it is ".00000000042.DELETE", 19 characters and a zero in the 32
// available.
const char *
aside_name(uint32_t n)
{
    /* the widest 32-bit number: 11 places */
    snprintf(num_text_buf, sizeof(num_text_buf), ".%011u.DELETE", n);
    return num_text_buf;
}

}  // namespace

TEST_F(FilesTest, RenameOntoAnExistingFileMovesItAsideAndDeletesIt)
{
    LogCapture cap;
    std::string from = dir_.path("new"), to = dir_.path("target");
    write_text(from, "new");
    write_text(to, "old");

    // The number is advanced before it is used, so 41 makes the first name tried end in 42.
    // Pointing vln_temp_number at a local counter makes that name predictable.
    vln_atomic_t counter = 41;
    vln_atomic_t *saved = vln_temp_number;
    vln_temp_number = &counter;

    /* the first name tried is taken: the next one moves on by the step */
    std::string taken = to + aside_name(42);
    // A directory holds the name, so moving the old file there fails and the rename has to try
    // another number.
    mkdir(taken.c_str(), 0700);

    vln_str_t f = { from.size(), u(from) };
    vln_str_t t = { to.size(), u(to) };
    EXPECT_EQ(vln_win32_rename_file(&f, &t, cap.log()), 0u);

    // One step of 1 for the first try, then one of vln_random_number after the collision. A third
    // attempt would show up as a larger sum.
    EXPECT_EQ((uint32_t) counter, 42 + vln_random_number);
    // The global must stop pointing at counter before this function returns and the variable is
    // gone.
    vln_temp_number = saved;

    EXPECT_EQ(read_text(to), "new");
    EXPECT_FALSE(exists(from));
    /* only the name that was taken before is left */
    std::vector<std::string> expect = { "target", std::string("target")
                                        + aside_name(42) };
    EXPECT_EQ(list_dir(dir_.path()), expect);
    EXPECT_EQ(cap.take(), "");
}

TEST_F(FilesTest, FailedSecondRenamePutsTheTargetBack)
{
    LogCapture cap;
    std::string from = dir_.path("missing"), to = dir_.path("target");
    write_text(to, "old");

    vln_str_t f = { from.size(), u(from) };
    vln_str_t t = { to.size(), u(to) };
    // Replacing takes two renames: the target goes aside, then the source takes its name. The
    // source is missing, so the second one fails, and its code is what the caller gets after the
    // first has been undone.
    EXPECT_EQ(vln_win32_rename_file(&f, &t, cap.log()),
              (vln_err_t) win32::ERROR_FILE_NOT_FOUND);

    EXPECT_EQ(read_text(to), "old");
    std::vector<std::string> expect = { "target" };
    // Not only the old text but the old name is back, and no ".DELETE" file remains.
    EXPECT_EQ(list_dir(dir_.path()), expect);
}

TEST_F(FilesTest, RenameAsideFailureIsLoggedAndReturned)
{
    LogCapture cap;
    std::string from = dir_.path("new"), to = dir_.path("gone");
    write_text(from, "new");

    vln_str_t f = { from.size(), u(from) };
    vln_str_t t = { to.size(), u(to) };
    // The target does not exist, so already the first step, moving it aside, fails. The source is
    // not touched then, as the last check shows.
    EXPECT_EQ(vln_win32_rename_file(&f, &t, cap.log()),
              (vln_err_t) win32::ERROR_FILE_NOT_FOUND);

    std::string out = cap.take();
    EXPECT_NE(out.find("[crit]"), std::string::npos);
    // The pattern stops at the dot because the number after it comes from the global counter,
    // which this test does not set.
    EXPECT_NE(out.find("MoveFile() \"" + to + "\" to \"" + to + "."),
              std::string::npos) << out;
    EXPECT_TRUE(exists(from));
}


/* ---- information and times ---- */

TEST_F(FilesTest, InfoAndFileTime)
{
    std::string name = dir_.path("f");
    write_text(name, "twelve bytes");

    vln_file_info_t fi;
    // Nonzero means success here, while vln_set_file_time() below returns 0 for success; the two
    // must not be tested alike.
    ASSERT_NE(vln_file_info(u(name), &fi), 0);
    EXPECT_EQ(vln_file_size(&fi), 12);
    EXPECT_TRUE(vln_is_file(&fi));
    EXPECT_FALSE(vln_is_dir(&fi));

    vln_fd_t fd = vln_open_file(u(name), VLN_FILE_RDWR, VLN_FILE_OPEN, 0);
    ASSERT_NE(fd, VLN_INVALID_FILE);
    // The time is set through the descriptor, so the name may be NULL and the file has to be open
    // for writing.
    EXPECT_EQ(vln_set_file_time(NULL, fd, 1000000000), 0);
    vln_close_file(fd);

    struct stat st;
    ASSERT_EQ(stat(name.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1000000000);
    ASSERT_NE(vln_file_info(u(name), &fi), 0);
    EXPECT_EQ(vln_file_mtime(&fi), 1000000000);

    ASSERT_NE(vln_file_info(u(dir_.path()), &fi), 0);
    EXPECT_TRUE(vln_is_dir(&fi));

    EXPECT_EQ(vln_file_info(u(name + ":x"), &fi), 0);
    EXPECT_EQ(vln_errno, (vln_err_t) win32::ERROR_FILE_NOT_FOUND);

    // The number stands for a descriptor that is not open, so the call has to report -1.
    EXPECT_EQ(vln_set_file_time(NULL, 1000000, 0), -1);
}

TEST_F(FilesTest, FileMapping)
{
    LogCapture cap;
    std::string name = dir_.path("map");
    // An old, larger file of another content, so that reusing it in place would show in the first
    // byte and in the size.
    write_text(name, std::string(100000, 'x'));

    vln_file_mapping_t fm = {};
    fm.name = u(name);
    fm.size = 8192;
    fm.log = cap.log();
    ASSERT_EQ(vln_create_file_mapping(&fm), VLN_OK);
    ASSERT_NE(fm.addr, nullptr);

    /* created anew at the size asked for */
    EXPECT_EQ(((u_char *) fm.addr)[0], 0);
    // Written through memory only; the bytes have to be in the file once the mapping is closed.
    memcpy(fm.addr, "mapped", 6);
    vln_close_file_mapping(&fm);

    std::string data = read_text(name);
    EXPECT_EQ(data.size(), (size_t) 8192);
    EXPECT_EQ(data.substr(0, 6), "mapped");
    EXPECT_EQ(cap.take(), "");

    // Cleared before reuse, since the fields still describe the mapping just closed.
    fm = {};
    std::string bad = dir_.path("no/map");
    fm.name = u(bad);
    fm.size = 4096;
    fm.log = cap.log();
    EXPECT_EQ(vln_create_file_mapping(&fm), VLN_ERROR);
    EXPECT_NE(cap.take().find("[crit]"), std::string::npos);
}

TEST_F(FilesTest, VolumeFiguresAndCurrentDirectory)
{
    EXPECT_GE(vln_fs_bsize(u(dir_.path())), (size_t) 512);
    // A volume that cannot be queried yields 512 as block size and, below, the largest offset as
    // free space, so a failed query does not look like a full disk.
    EXPECT_EQ(vln_fs_bsize(u("/no/such/dir")), (size_t) 512);

    EXPECT_GT(vln_fs_available(u(dir_.path())), 0);
    // Below the maximum, so this is a real figure and not the fallback.
    EXPECT_LT(vln_fs_available(u(dir_.path())), VLN_MAX_OFF_T_VALUE);
    EXPECT_EQ(vln_fs_available(u("/no/such/dir")), VLN_MAX_OFF_T_VALUE);

    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    u_char buf[win32::MAX_PATH];
    size_t n = vln_getcwd(buf, sizeof(buf));
    // The returned length leaves out the terminating zero.
    EXPECT_EQ(std::string((char *) buf, n), cwd);

    u_char small[2];
    // A length of 0 is the failure value, with the reason in the error code.
    EXPECT_EQ(vln_getcwd(small, sizeof(small)), (size_t) 0);
    EXPECT_EQ(vln_errno, (vln_err_t) win32::ERROR_INSUFFICIENT_BUFFER);

    // The name comes back as the very pointer passed in. The three calls after it always answer -1
    // for these arguments, so callers need a path that does without them.
    EXPECT_EQ(vln_realpath(buf, NULL), buf);
    EXPECT_EQ(vln_read_ahead(0, 1), -1);
    EXPECT_EQ(vln_directio_on(0), -1);
    EXPECT_EQ(vln_directio_off(0), -1);
}


/* ---- directories ---- */

TEST_F(FilesTest, ListingsKeepDotEntries)
{
    write_text(dir_.path("b"), "bb");
    mkdir(dir_.path("a").c_str(), 0700);
    // The link leads to a directory, yet below it is absent from dirs: an entry is classified by
    // what it is itself, not by what it points to.
    symlink("a", dir_.path("link").c_str());

    vln_dir_t d;
    vln_str_t name = { dir_.path().size(), u(dir_.path()) };
    ASSERT_EQ(vln_open_dir(&name, &d), VLN_OK);

    std::vector<std::string> names;
    std::vector<std::string> dirs;
    while (vln_read_dir(&d) == VLN_OK) {
        std::string n((char *) vln_de_name(&d), vln_de_namelen(&d));
        names.push_back(n);
        if (vln_de_is_dir(&d)) {
            dirs.push_back(n);
        }
        if (n == "b") {
            EXPECT_EQ(vln_de_size(&d), 2);
            EXPECT_TRUE(vln_de_is_file(&d));
        }
        if (n == "link") {
            EXPECT_TRUE(vln_de_is_link(&d));
        }
    }
    // The same return value ends the loop at the end of the listing and on a failure; only this
    // code tells them apart. It is read before vln_close_dir(), which might change it.
    EXPECT_EQ(vln_errno, (vln_err_t) win32::ERROR_NO_MORE_FILES);
    EXPECT_EQ(vln_close_dir(&d), 0);

    std::vector<std::string> expect = { ".", "..", "a", "b", "link" };
    // Compared without sorting, so the order of the entries is part of what is tested.
    EXPECT_EQ(names, expect);
    std::vector<std::string> expect_dirs = { ".", "..", "a" };
    EXPECT_EQ(dirs, expect_dirs);
}

TEST_F(FilesTest, EmptyDirectoryStillLists)
{
    std::string empty = dir_.path("empty");
    mkdir(empty.c_str(), 0700);

    vln_dir_t d;
    vln_str_t name = { empty.size(), u(empty) };
    ASSERT_EQ(vln_open_dir(&name, &d), VLN_OK);
    int n = 0;
    while (vln_read_dir(&d) == VLN_OK) {
        n++;
    }
    // The two are "." and "..". An empty directory therefore opens normally and differs from a
    // missing one, which fails in vln_open_dir() and needs no close.
    EXPECT_EQ(n, 2);
    vln_close_dir(&d);

    std::string missing = dir_.path("missing");
    name = { missing.size(), u(missing) };
    EXPECT_EQ(vln_open_dir(&name, &d), VLN_ERROR);
    EXPECT_EQ(vln_errno, (vln_err_t) win32::ERROR_FILE_NOT_FOUND);
}

TEST_F(FilesTest, CreateAndDeleteDirectories)
{
    // With nothing masked, the modes found are exactly those the layer asked for: 0 gives 0700,
    // and 0750 stays 0750.
    mode_t old = umask(0);

    std::string d = dir_.path("d");
    EXPECT_NE(vln_create_dir(u(d), 0), 0);
    struct stat st;
    ASSERT_EQ(stat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    EXPECT_EQ(vln_create_dir(u(d), 0), 0);
    EXPECT_EQ(vln_errno, (vln_err_t) win32::ERROR_ALREADY_EXISTS);

    std::string d2 = dir_.path("d2");
    EXPECT_NE(vln_create_dir(u(d2), 0750), 0);
    ASSERT_EQ(stat(d2.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u);

    EXPECT_EQ(vln_create_dir(u(dir_.path("no/d")), 0), 0);
    EXPECT_EQ(vln_errno, (vln_err_t) win32::ERROR_PATH_NOT_FOUND);

    // The file system would accept this name, so the refusal has to come from the layer, and
    // nothing may have been created by then.
    EXPECT_EQ(vln_create_dir(u(dir_.path("dot.")), 0), 0);
    EXPECT_FALSE(exists(dir_.path("dot.")));

    // One file inside is enough to keep "d" from being deleted, while the empty "d2" goes.
    write_text(dir_.path("d/f"), "x");
    EXPECT_EQ(vln_delete_dir(u(d)), 0);
    EXPECT_EQ(vln_errno, (vln_err_t) win32::ERROR_DIR_NOT_EMPTY);
    EXPECT_NE(vln_delete_dir(u(d2)), 0);
    EXPECT_FALSE(exists(d2));

    umask(old);
}


/* ---- globs ---- */

namespace {

// Runs one pattern from open to close. The result of opening is passed out separately because an
// empty list alone could mean a failure or simply no match.
std::vector<std::string>
glob_all(const std::string &pattern, vln_uint_t test, vln_int_t *open_rc,
    vln_log_t *log)
{
    std::vector<std::string> out;
    vln_glob_t gl = {};
    gl.pattern = u(pattern);
    gl.test = test;
    gl.log = log;

    *open_rc = vln_open_glob(&gl);
    // A glob that did not open is neither read nor closed.
    if (*open_rc != VLN_OK) {
        return out;
    }

    vln_str_t name;
    vln_int_t rc;
    while ((rc = vln_read_glob(&gl, &name)) == VLN_OK) {
        // The name is counted but must also be terminated, for callers that hand it on as a C
        // string.
        EXPECT_EQ(name.data[name.len], '\0');
        out.push_back(std::string((char *) name.data, name.len));
    }
    // Reading has to end with VLN_DONE; any other code would mean that the list was cut short by
    // an error.
    EXPECT_EQ(rc, VLN_DONE);
    vln_close_glob(&gl);
    return out;
}

}  // namespace

TEST_F(FilesTest, GlobsMatchWithoutDotEntries)
{
    LogCapture cap;
    std::string d = dir_.path();
    write_text(d + "/b.conf", "");
    write_text(d + "/a.conf", "");
    write_text(d + "/c.txt", "");
    mkdir((d + "/empty").c_str(), 0700);

    struct {
        std::string               pattern;
        // With 1 a pattern that finds nothing opens and gives an empty list; with 0 it is an
        // error, be it for want of a match or of the directory. An existing but empty directory
        // under "*" opens even with 0.
        vln_uint_t                test;
        vln_int_t                 rc;
        // Full paths in the order they are expected from the glob; a wrong order fails, although
        // the files were created with "b.conf" first.
        std::vector<std::string>  matches;
    } cases[] = {
        { d + "/*.conf", 0, VLN_OK, { d + "/a.conf", d + "/b.conf" } },
        { d + "/*", 0, VLN_OK,
          { d + "/a.conf", d + "/b.conf", d + "/c.txt", d + "/empty" } },
        { d + "/?.txt", 0, VLN_OK, { d + "/c.txt" } },
        { d + "/a.conf", 0, VLN_OK, { d + "/a.conf" } },
        { d + "/empty/*", 0, VLN_OK, {} },
        { d + "/*.none", 1, VLN_OK, {} },
        { d + "/*.none", 0, VLN_ERROR, {} },
        { d + "/missing/*", 1, VLN_OK, {} },
        { d + "/missing/*", 0, VLN_ERROR, {} },
    };

    for (auto &c : cases) {
        vln_int_t rc;
        std::vector<std::string> got = glob_all(c.pattern, c.test, &rc,
                                                cap.log());
        EXPECT_EQ(rc, c.rc) << c.pattern;
        EXPECT_EQ(got, c.matches) << c.pattern;
    }

    // The refused patterns log nothing themselves, so reporting them is up to the caller.
    EXPECT_EQ(cap.take(), "");
}
