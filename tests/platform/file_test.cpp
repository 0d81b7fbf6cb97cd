/*
 * Opening, reading, writing and examining files through the layer.
 */
#include "win32.h"
#include "layer_test_util.h"

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace win32;
using layer_test::TempDir;
using layer_test::W;
using layer_test::read_text;
using layer_test::write_text;
using layer_test::exists;

namespace {

// All three share modes are passed so that a test can hold several handles on one file. The
// converted name is a temporary that lives until the call returns, so its pointer must not be
// stored.
HANDLE
open_w(const std::string &path, DWORD access, DWORD disposition,
       DWORD flags = 0)
{
    return CreateFileW((LPCWSTR) W(path).c_str(), access,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, disposition, flags, 0);
}

/* The umask is process-wide: fix it for the tests that check modes. */
class UmaskGuard {
public:
    // umask() sets the new mask and returns the previous one, so a single call does both. The
    // destructor puts it back even when a failed ASSERT leaves the test early.
    explicit UmaskGuard(mode_t m) : old_(umask(m)) {}
    ~UmaskGuard() { umask(old_); }
private:
    mode_t  old_;
};

struct disposition_case {
    DWORD        disposition;
    bool         existing;
    DWORD        error;        /* 0: success */
    DWORD        after_error;  /* last error after success */
    const char  *content;      /* what the file holds afterwards */
};

TEST(LayerFile, Dispositions)
{
    // CREATE_ALWAYS and OPEN_ALWAYS succeed on an existing file and still set
    // ERROR_ALREADY_EXISTS. They differ in the content: the first empties the file, the second
    // keeps "abc". "<missing>" is what read_text gives when there is no file.
    const disposition_case cases[] = {
        { CREATE_NEW, false, 0, 0, "" },
        { CREATE_NEW, true, ERROR_FILE_EXISTS, 0, "abc" },
        { CREATE_ALWAYS, false, 0, 0, "" },
        { CREATE_ALWAYS, true, 0, ERROR_ALREADY_EXISTS, "" },
        { OPEN_EXISTING, false, ERROR_FILE_NOT_FOUND, 0, "<missing>" },
        { OPEN_EXISTING, true, 0, 0, "abc" },
        { OPEN_ALWAYS, false, 0, 0, "" },
        { OPEN_ALWAYS, true, 0, ERROR_ALREADY_EXISTS, "abc" },
        { TRUNCATE_EXISTING, false, ERROR_FILE_NOT_FOUND, 0, "<missing>" },
        { TRUNCATE_EXISTING, true, 0, 0, "" },
    };

    for (const disposition_case &c : cases) {
        // A new directory for each case keeps a file created by one disposition from counting as
        // existing for the next.
        TempDir      tmp;
        std::string  f = tmp / "f";

        if (c.existing) {
            write_text(f, "abc");
        }

        // The value is neither 0 nor ERROR_ALREADY_EXISTS. When CREATE_ALWAYS or OPEN_ALWAYS makes
        // a new file, the open must therefore write 0 itself to pass.
        SetLastError(12345);
        HANDLE  h = open_w(f, GENERIC_READ | GENERIC_WRITE, c.disposition);

        if (c.error) {
            EXPECT_EQ(h, INVALID_HANDLE_VALUE) << c.disposition;
            EXPECT_EQ(GetLastError(), c.error) << c.disposition;
        } else {
            ASSERT_NE(h, INVALID_HANDLE_VALUE) << c.disposition;
            // Only these two dispositions use the last error to tell a new file from an existing
            // one, so after_error is not compared for the others.
            if (c.disposition == CREATE_ALWAYS
                || c.disposition == OPEN_ALWAYS)
            {
                EXPECT_EQ(GetLastError(), c.after_error) << c.disposition;
            }
            EXPECT_TRUE(CloseHandle(h));
        }
        // The content is checked after failures too: a refused CREATE_NEW must leave "abc" in
        // place, and a failed open must not create a file.
        EXPECT_EQ(read_text(f), c.content) << c.disposition;
    }
}

TEST(LayerFile, BadArgumentsGive87)
{
    TempDir  tmp;

    SetLastError(0);
    // Dispositions are numbered from 1 (CREATE_NEW) to 5 (TRUNCATE_EXISTING), so 0 is not one of
    // them.
    EXPECT_EQ(open_w(tmp / "f", GENERIC_READ, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    write_text(tmp / "f", "abc");
    SetLastError(0);
    // Truncating needs write access. The refusal has to come before the file is touched, which the
    // content check at the end proves.
    EXPECT_EQ(open_w(tmp / "f", GENERIC_READ, TRUNCATE_EXISTING),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(read_text(tmp / "f"), "abc");
}

TEST(LayerFile, MissingPathsGiveTwoOrThree)
{
    TempDir  tmp;

    write_text(tmp / "a.txt", "x");

    // Code 2 means that only the last component is missing. Code 3 means that something before it
    // is missing or, as with a.txt/x, is not a directory. The dispositions that create files
    // follow the same split.
    const struct { std::string name; DWORD disposition; DWORD code; } cases[] = {
        { tmp / "missing", OPEN_EXISTING, ERROR_FILE_NOT_FOUND },
        { tmp / "no/missing", OPEN_EXISTING, ERROR_PATH_NOT_FOUND },
        { tmp / "no/missing", CREATE_NEW, ERROR_PATH_NOT_FOUND },
        { tmp / "a.txt/x", OPEN_EXISTING, ERROR_PATH_NOT_FOUND },
        { tmp / "a.txt/x", CREATE_ALWAYS, ERROR_PATH_NOT_FOUND },
        { "", OPEN_EXISTING, ERROR_PATH_NOT_FOUND },
    };

    for (const auto &c : cases) {
        SetLastError(0);
        EXPECT_EQ(open_w(c.name, GENERIC_READ, c.disposition),
                  INVALID_HANDLE_VALUE) << c.name;
        EXPECT_EQ(GetLastError(), c.code) << c.name;
    }
}

TEST(LayerFile, BackslashesAreSeparators)
{
    TempDir  tmp;

    ASSERT_EQ(mkdir((tmp / "d").c_str(), 0700), 0);

    // A backslash is an ordinary character in a POSIX file name. Left unconverted, this would name
    // a single file next to the temporary directory, which is why the literal name is checked for
    // at the end.
    std::string  name = tmp.path() + "\\d\\f.txt";
    HANDLE       h = open_w(name, GENERIC_WRITE, CREATE_NEW);
    DWORD        n = 0;

    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(WriteFile(h, "hello", 5, &n, nullptr));
    CloseHandle(h);

    EXPECT_EQ(read_text(tmp / "d/f.txt"), "hello");
    EXPECT_FALSE(exists(name));
}

TEST(LayerFile, NamesThatDoNotConvertGive1113)
{
    TempDir  tmp;

    std::u16string  lone_high = W(tmp / "x");
    // A high surrogate with nothing after it, and below a low surrogate with no high one before
    // it. Neither has a UTF-8 form, so no file name can be made from them.
    lone_high.push_back(0xd800);
    std::u16string  lone_low = W(tmp / "y");
    lone_low.push_back(0xdc00);
    lone_low += u"z";

    for (const std::u16string &name : { lone_high, lone_low }) {
        SetLastError(0);
        EXPECT_EQ(CreateFileW((LPCWSTR) name.c_str(), GENERIC_WRITE, 0,
                              nullptr, CREATE_NEW, 0, 0),
                  INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
    }

    // Four ways to be malformed: a byte that UTF-8 never uses, an overlong form of the slash, an
    // encoded surrogate, and a three-byte sequence cut after two.
    for (const char *bad : { "\xff", "\xc0\xaf", "\xed\xa0\x80", "\xe2\x82" }) {
        std::string  name = tmp / (std::string("n") + bad);

        SetLastError(0);
        EXPECT_EQ(CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr,
                              CREATE_NEW, 0, 0), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
        // The raw bytes would be a valid name for the kernel, so this shows that the call stopped
        // before creating anything.
        EXPECT_FALSE(exists(name));
    }

    /* a valid non-ASCII name goes through both ways */
    std::u16string  wide = W(tmp.path() + "/") + u"caf\u00e9-\U0001F600";
    HANDLE          h = CreateFileW((LPCWSTR) wide.c_str(), GENERIC_WRITE, 0,
                                    nullptr, CREATE_NEW, 0, 0);

    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    // U+00E9 takes the two bytes c3 a9. U+1F600 is a surrogate pair in UTF-16 and must become one
    // four-byte sequence, not two of three bytes.
    EXPECT_TRUE(exists(tmp / "caf\xc3\xa9-\xf0\x9f\x98\x80"));
}

struct mode_case {
    DWORD  flags;
    DWORD  mode;       /* 0: CreateFileW */
    mode_t expected;
};

TEST(LayerFile, CreatedFilesGetTheirRights)
{
    UmaskGuard  um(022);

    // With mode 0 an ordinary file ends up as 0644 and a temporary one as 0600. An explicit mode
    // wins over the temporary flag, as 0604 shows. The umask then removes its bits: 0666 without
    // 022 is 0644.
    const mode_case cases[] = {
        { 0, 0, 0644 },
        { FILE_ATTRIBUTE_TEMPORARY, 0, 0600 },
        { 0, 0640, 0640 },
        { FILE_ATTRIBUTE_TEMPORARY, 0604, 0604 },
        { 0, 0666, 0644 },        /* the umask still applies */
    };

    for (const mode_case &c : cases) {
        TempDir      tmp;
        std::string  f = tmp / "f";
        HANDLE       h = CreateFileModeW((LPCWSTR) W(f).c_str(), GENERIC_WRITE,
                                         0, nullptr, CREATE_NEW, c.flags, 0,
                                         c.mode);
        struct stat  st;

        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        CloseHandle(h);
        ASSERT_EQ(stat(f.c_str(), &st), 0);
        // The mask drops the file type but keeps the setuid, setgid and sticky bits, so those must
        // be clear as well.
        EXPECT_EQ(st.st_mode & 07777, c.expected) << std::oct << c.mode;
    }
}

TEST(LayerFile, HandlesAreCloseOnExecBlockingAndAboveStdio)
{
    TempDir  tmp;
    HANDLE   h = open_w(tmp / "f", GENERIC_READ | GENERIC_WRITE, CREATE_NEW);

    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // A handle is the file descriptor itself, as the fcntl calls rely on. Numbers 0 to 2 must stay
    // free for the standard streams, or output meant for those would end up in this file.
    EXPECT_GE(h, 3);
    // Without close-on-exec, a program started by this process would inherit the open file.
    EXPECT_TRUE(fcntl(h, F_GETFD) & FD_CLOEXEC);
    EXPECT_FALSE(fcntl(h, F_GETFL) & O_NONBLOCK);
    CloseHandle(h);
}

TEST(LayerFile, AppendAccessWritesAtTheEnd)
{
    TempDir      tmp;
    std::string  f = tmp / "log";

    write_text(f, "abc");

    // Nothing seeks before the write. Append access alone must place "de" after "abc"; starting at
    // position 0 would give "dec".
    HANDLE  h = open_w(f, FILE_APPEND_DATA, OPEN_ALWAYS);
    DWORD   n = 0;

    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(WriteFile(h, "de", 2, &n, nullptr));
    EXPECT_EQ(n, 2u);
    CloseHandle(h);
    EXPECT_EQ(read_text(f), "abcde");
}

TEST(LayerFile, DirectoriesOpenOnlyWithBackupSemantics)
{
    TempDir  tmp;
    DWORD    n;
    char     c;

    SetLastError(0);
    EXPECT_EQ(open_w(tmp.path(), GENERIC_READ, OPEN_EXISTING),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

    // POSIX does not open a directory for writing, so the layer has to fall back to a read-only
    // descriptor even when write access is asked for. Neither reading nor writing data works
    // through it.
    for (DWORD access : { GENERIC_READ, GENERIC_READ | GENERIC_WRITE,
                          (DWORD) FILE_WRITE_ATTRIBUTES })
    {
        HANDLE  h = open_w(tmp.path(), access, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS);

        ASSERT_NE(h, INVALID_HANDLE_VALUE) << access;
        EXPECT_EQ(fcntl(h, F_GETFL) & O_ACCMODE, O_RDONLY);
        EXPECT_FALSE(WriteFile(h, "x", 1, &n, nullptr));
        EXPECT_FALSE(ReadFile(h, &c, 1, &n, nullptr));
        CloseHandle(h);
    }
}

TEST(LayerFile, FifoForReadingIsRefusedWithoutBlocking)
{
    TempDir      tmp;
    std::string  fifo = tmp / "fifo";

    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    // A plain open of a FIFO for reading waits until a writer appears, and there is none here. The
    // call has to refuse without waiting, and the time limit would show even a short delay.
    auto    start = std::chrono::steady_clock::now();
    HANDLE  h = open_w(fifo, GENERIC_READ, OPEN_EXISTING);
    // The code is saved at once, before later calls can change the last error.
    DWORD   err = GetLastError();
    auto    took = std::chrono::steady_clock::now() - start;

    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(err, ERROR_ACCESS_DENIED);
    EXPECT_LT(took, std::chrono::seconds(1));

    /* with a reader present, writing is allowed and the handle blocks */
    int  reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);

    // The reader must be open before the write side: a non-blocking open for writing fails while
    // nobody reads, and a blocking one would wait.
    ASSERT_GE(reader, 0);
    h = open_w(fifo, GENERIC_WRITE, OPEN_EXISTING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Whatever way the layer opened the FIFO, the caller gets a blocking handle, so a full pipe
    // makes a write wait and not fail.
    EXPECT_FALSE(fcntl(h, F_GETFL) & O_NONBLOCK);

    DWORD  n = 0;
    // The zeroed buffer is larger than the four bytes read, which gives EXPECT_STREQ its
    // terminator.
    char   buf[8] = {};

    EXPECT_TRUE(WriteFile(h, "ping", 4, &n, nullptr));
    EXPECT_EQ(read(reader, buf, sizeof(buf)), 4);
    EXPECT_STREQ(buf, "ping");
    CloseHandle(h);
    close(reader);
}

TEST(LayerFile, DevicesAreWritableButNotReadable)
{
    SetLastError(0);
    EXPECT_EQ(open_w("/dev/zero", GENERIC_READ, OPEN_EXISTING),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

    // Only reading from devices is refused. Write access has to work so that output can be sent to
    // /dev/null.
    HANDLE  h = open_w("/dev/null", GENERIC_WRITE, OPEN_EXISTING);
    DWORD   n = 0;

    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(WriteFile(h, "x", 1, &n, nullptr));
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(GetFileType(h), FILE_TYPE_CHAR);
    CloseHandle(h);
}

TEST(LayerFile, DeleteOnCloseLeavesNothing)
{
    TempDir      tmp;
    std::string  f = tmp / "tmpfile";
    HANDLE       h = open_w(f, GENERIC_READ | GENERIC_WRITE, CREATE_NEW,
                            FILE_ATTRIBUTE_TEMPORARY
                            | FILE_FLAG_DELETE_ON_CLOSE);
    // The zero offset makes both calls positional. The read therefore starts at the first byte
    // without a seek, although the write has just ended at byte 4.
    OVERLAPPED   ov = {};
    DWORD        n = 0;
    char         buf[8] = {};

    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The name is gone while the handle is still open. On POSIX systems the data stays usable
    // until the last descriptor is closed, so nothing is left behind even if the process dies.
    EXPECT_FALSE(exists(f));

    EXPECT_TRUE(WriteFile(h, "body", 4, &n, &ov));
    EXPECT_TRUE(ReadFile(h, buf, sizeof(buf), &n, &ov));
    EXPECT_EQ(std::string(buf, n), "body");
    CloseHandle(h);

    /* the directory holds nothing else: only "." and ".." remain */
    WIN32_FIND_DATAW  fd;
    HANDLE            s = FindFirstFileW((LPCWSTR) W(tmp / "*").c_str(), &fd);
    // The count starts at 1 because FindFirstFileW has already delivered the first entry.
    int               count = 1;

    ASSERT_NE(s, INVALID_HANDLE_VALUE);
    while (FindNextFileW(s, &fd)) {
        count++;
    }
    FindClose(s);
    EXPECT_EQ(count, 2);
}

TEST(LayerFile, PositionalReadAtEndGives38)
{
    TempDir      tmp;
    std::string  f = tmp / "f";

    write_text(f, "0123456789");

    HANDLE  h = open_w(f, GENERIC_READ, OPEN_EXISTING);
    char    buf[16];
    DWORD   n = 99;

    ASSERT_NE(h, INVALID_HANDLE_VALUE);

    // From offset 4 of the ten bytes, six are left. Offset 10 is exactly the end and already fails
    // with 38. The last offset has a low half of 0, so ignoring OffsetHigh would wrongly read the
    // file from the start.
    const struct { uint64_t offset; BOOL ok; DWORD n; DWORD err; } cases[] = {
        { 0, TRUE, 10, 0 },
        { 4, TRUE, 6, 0 },
        { 10, FALSE, 0, ERROR_HANDLE_EOF },
        { 1000, FALSE, 0, ERROR_HANDLE_EOF },
        { 0x100000000ULL, FALSE, 0, ERROR_HANDLE_EOF },
    };

    for (const auto &c : cases) {
        OVERLAPPED  ov = {};

        ov.Offset = (DWORD) c.offset;
        ov.OffsetHigh = (DWORD) (c.offset >> 32);
        SetLastError(0);
        EXPECT_EQ(ReadFile(h, buf, sizeof(buf), &n, &ov), c.ok) << c.offset;
        EXPECT_EQ(n, c.n) << c.offset;
        // The count is also stored in the OVERLAPPED and must be 0 after a failure, not the value
        // of an earlier read.
        EXPECT_EQ(ov.InternalHigh, c.n) << c.offset;
        if (!c.ok) {
            EXPECT_EQ(GetLastError(), c.err) << c.offset;
        } else {
            EXPECT_EQ(std::string(buf, n),
                      std::string("0123456789").substr(c.offset));
        }
    }

    /* positional reads leave the file position alone; a plain read at the
     * end succeeds with 0 bytes */
    EXPECT_TRUE(ReadFile(h, buf, 3, &n, nullptr));
    EXPECT_EQ(std::string(buf, n), "012");
    // This takes the remaining seven bytes and moves the position to 10, so the next read finds
    // the end. Without an OVERLAPPED that is success with n of 0, not error 38.
    EXPECT_TRUE(ReadFile(h, buf, sizeof(buf), &n, nullptr));
    EXPECT_TRUE(ReadFile(h, buf, sizeof(buf), &n, nullptr));
    EXPECT_EQ(n, 0u);
    CloseHandle(h);
}

TEST(LayerFile, PositionalWrite)
{
    TempDir      tmp;
    std::string  f = tmp / "f";
    HANDLE       h = open_w(f, GENERIC_READ | GENERIC_WRITE, CREATE_NEW);
    OVERLAPPED   ov = {};
    DWORD        n = 0;

    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The second half is written first. The result "headtail" can only come from obeying the
    // offsets, not from the order of the calls.
    ov.Offset = 4;
    EXPECT_TRUE(WriteFile(h, "tail", 4, &n, &ov));
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(ov.InternalHigh, 4u);
    ov.Offset = 0;
    EXPECT_TRUE(WriteFile(h, "head", 4, &n, &ov));
    CloseHandle(h);
    EXPECT_EQ(read_text(f), "headtail");

    SetLastError(0);
    // Handles are descriptor numbers, which the system reuses. Nothing may be left open between
    // the close and this write, or the byte would go into another file.
    EXPECT_FALSE(WriteFile(h, "x", 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(LayerFile, FilePointerAndEndOfFile)
{
    TempDir      tmp;
    std::string  f = tmp / "f";

    write_text(f, "0123456789");

    HANDLE         h = open_w(f, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
    LARGE_INTEGER  d, pos, size;

    ASSERT_NE(h, INVALID_HANDLE_VALUE);

    // Each move starts from the one before, so the order matters: 3, then 3 + 2 = 5, then 10 - 1 =
    // 9 from the end, then 9 - 4 = 5.
    const struct { LONGLONG dist; DWORD method; LONGLONG pos; } moves[] = {
        { 3, FILE_BEGIN, 3 },
        { 2, FILE_CURRENT, 5 },
        { -1, FILE_END, 9 },
        { -4, FILE_CURRENT, 5 },
    };

    for (const auto &m : moves) {
        d.QuadPart = m.dist;
        EXPECT_TRUE(SetFilePointerEx(h, d, &pos, m.method));
        EXPECT_EQ(pos.QuadPart, m.pos);
    }

    for (DWORD method : { FILE_BEGIN, FILE_CURRENT, FILE_END }) {
        // The distance is larger than the file, so the target is negative from each base: -100
        // from the start, and -90 from the end of the ten bytes.
        d.QuadPart = -100;
        SetLastError(0);
        EXPECT_FALSE(SetFilePointerEx(h, d, &pos, method));
        EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
    }

    d.QuadPart = 4;
    // The new position may be left out by passing null. SetEndOfFile takes its length from the
    // file position, so the seek has to come first.
    ASSERT_TRUE(SetFilePointerEx(h, d, nullptr, FILE_BEGIN));
    EXPECT_TRUE(SetEndOfFile(h));
    ASSERT_TRUE(GetFileSizeEx(h, &size));
    EXPECT_EQ(size.QuadPart, 4);

    d.QuadPart = 100;
    // Seeking past the end is allowed and does not change the size. Only SetEndOfFile then extends
    // the file from 4 to 100 bytes.
    ASSERT_TRUE(SetFilePointerEx(h, d, nullptr, FILE_BEGIN));
    EXPECT_TRUE(SetEndOfFile(h));
    ASSERT_TRUE(GetFileSizeEx(h, &size));
    EXPECT_EQ(size.QuadPart, 100);
    EXPECT_TRUE(FlushFileBuffers(h));
    CloseHandle(h);

    h = open_w(f, GENERIC_READ, OPEN_EXISTING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    SetLastError(0);
    EXPECT_FALSE(SetEndOfFile(h));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CloseHandle(h);
}

uint64_t
filetime_value(const FILETIME &ft)
{
    // The cast has to come before the shift, since shifting a 32-bit value by 32 is undefined.
    return ((uint64_t) ft.dwHighDateTime << 32) | ft.dwLowDateTime;
}

uint64_t
expected_filetime(const struct timespec &ts)
{
    // FILETIME counts 100 ns ticks from 1601, and the constant is the distance to 1970 in those
    // ticks. The division drops what is below one tick: 1234 ns counts as 12.
    return (uint64_t) ts.tv_sec * 10000000 + ts.tv_nsec / 100
           + 116444736000000000ULL;
}

TEST(LayerFile, InformationByHandle)
{
    TempDir      tmp;
    std::string  f = tmp / "f";

    write_text(f, "12345");
    // The second name for the same file raises the link count to the 2 expected below.
    ASSERT_EQ(link(f.c_str(), (tmp / "g").c_str()), 0);

    HANDLE                      h = open_w(f, GENERIC_READ, OPEN_EXISTING);
    BY_HANDLE_FILE_INFORMATION  info;
    struct stat                 st;

    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(GetFileInformationByHandle(h, &info));
    ASSERT_EQ(stat(f.c_str(), &st), 0);

    EXPECT_EQ(info.dwFileAttributes, FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(info.nFileSizeLow, 5u);
    EXPECT_EQ(info.nFileSizeHigh, 0u);
    EXPECT_EQ(info.nNumberOfLinks, 2u);
    // The file index is the inode number split into two halves. The volume serial number is the
    // device number cut to 32 bits, so stat() can confirm both.
    EXPECT_EQ(((uint64_t) info.nFileIndexHigh << 32) | info.nFileIndexLow,
              (uint64_t) st.st_ino);
    EXPECT_EQ(info.dwVolumeSerialNumber, (DWORD) st.st_dev);
    EXPECT_EQ(filetime_value(info.ftLastWriteTime),
              expected_filetime(st.st_mtim));
    EXPECT_EQ(GetFileType(h), FILE_TYPE_DISK);
    CloseHandle(h);

    h = open_w(tmp.path(), GENERIC_READ, OPEN_EXISTING,
               FILE_FLAG_BACKUP_SEMANTICS);
    ASSERT_TRUE(GetFileInformationByHandle(h, &info));
    EXPECT_TRUE(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    CloseHandle(h);

    SetLastError(0);
    EXPECT_FALSE(GetFileInformationByHandle(h, &info));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

/* The status the open took serves the first information call only, and
 * never one after this thread changed a file. */
TEST(LayerFile, InformationAfterOpenIsCurrent)
{
    TempDir                     tmp;
    std::string                 f = tmp / "f";
    BY_HANDLE_FILE_INFORMATION  info;

    write_text(f, "12345");

    HANDLE  h = open_w(f, GENERIC_READ, OPEN_EXISTING);
    HANDLE  w = open_w(f, GENERIC_WRITE, OPEN_EXISTING);
    DWORD   n = 0;

    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_NE(w, INVALID_HANDLE_VALUE);
    // h was opened when the file had 5 bytes. The write through w happens on the same thread and
    // must discard the status kept from that open, or the size would still be 5 and not 8.
    ASSERT_TRUE(WriteFile(w, "abcdefgh", 8, &n, nullptr));
    ASSERT_TRUE(GetFileInformationByHandle(h, &info));
    EXPECT_EQ(info.nFileSizeLow, 8u);
    CloseHandle(w);
    CloseHandle(h);

    h = open_w(f, GENERIC_READ, OPEN_EXISTING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(GetFileInformationByHandle(h, &info));
    EXPECT_EQ(info.nFileSizeLow, 8u);
    /* changed behind the layer, as another process would */
    ASSERT_EQ(truncate(f.c_str(), 3), 0);
    // truncate() bypasses the layer, so nothing tells it to drop a kept status. The size is 3 only
    // because the call before has used that status up and this one asks the system again.
    ASSERT_TRUE(GetFileInformationByHandle(h, &info));
    EXPECT_EQ(info.nFileSizeLow, 3u);
    CloseHandle(h);
}

TEST(LayerFile, InformationByName)
{
    TempDir      tmp;
    std::string  f = tmp / "f";

    write_text(f, "12345");
    ASSERT_EQ(symlink(f.c_str(), (tmp / "link").c_str()), 0);

    HANDLE                      h = open_w(f, GENERIC_READ, OPEN_EXISTING);
    BY_HANDLE_FILE_INFORMATION  by_handle, by_name;

    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(GetFileInformationByHandle(h, &by_handle));
    CloseHandle(h);

    /* the same record by name, and through a symlink */
    for (const std::string &name : { f, tmp / "link" }) {
        // Filling the record with 0xff makes any byte the call leaves unset show up in the memcmp,
        // which compares the whole structure.
        memset(&by_name, 0xff, sizeof(by_name));
        ASSERT_TRUE(GetFileInformationByNameW((LPCWSTR) W(name).c_str(),
                                              &by_name)) << name;
        // The records include the access time, so nothing may read the file's content between the
        // two calls.
        EXPECT_EQ(memcmp(&by_name, &by_handle, sizeof(by_name)), 0) << name;
    }

    // Looking up a directory by name works directly, without the backup flag that opening one
    // needs.
    ASSERT_TRUE(GetFileInformationByNameW((LPCWSTR) W(tmp.path()).c_str(),
                                          &by_name));
    EXPECT_TRUE(by_name.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);

    const struct {
        std::string  name;
        DWORD        err;
    } missing[] = {
        { tmp / "none", ERROR_FILE_NOT_FOUND },
        { tmp / "none/x", ERROR_PATH_NOT_FOUND },
        { f + "/x", ERROR_PATH_NOT_FOUND },
    };
    for (const auto &m : missing) {
        SetLastError(0);
        EXPECT_FALSE(GetFileInformationByNameW((LPCWSTR) W(m.name).c_str(),
                                               &by_name)) << m.name;
        EXPECT_EQ(GetLastError(), m.err) << m.name;
    }
}

TEST(LayerFile, SetFileTimeSetsLastWriteOnly)
{
    TempDir      tmp;
    std::string  f = tmp / "f";

    write_text(f, "x");

    struct stat  before, after;

    ASSERT_EQ(stat(f.c_str(), &before), 0);

    HANDLE    h = open_w(f, GENERIC_WRITE, OPEN_EXISTING);
    FILETIME  ft;
    // One billion seconds since 1970 in 100 ns ticks, moved to the 1601 base, plus 5 ticks. Those
    // 5 ticks must come back as 500 ns, so an implementation that keeps whole seconds fails.
    uint64_t  t = 1000000000ULL * 10000000 + 116444736000000000ULL + 5;

    ft.dwLowDateTime = (DWORD) t;
    ft.dwHighDateTime = (DWORD) (t >> 32);

    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // A null creation or access time means leaving it alone. The access time is compared with its
    // earlier value below to prove that.
    EXPECT_TRUE(SetFileTime(h, nullptr, nullptr, &ft));
    CloseHandle(h);

    ASSERT_EQ(stat(f.c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(after.st_mtim.tv_nsec, 500);
    EXPECT_EQ(after.st_atim.tv_sec, before.st_atim.tv_sec);
}

TEST(LayerFile, AttributesOfNames)
{
    TempDir  tmp;

    write_text(tmp / "a.txt", "abc");
    ASSERT_EQ(mkdir((tmp / "d").c_str(), 0700), 0);
    // The target is relative and resolves against the directory holding the link. The lookups
    // follow it, so the link shows the attributes of a.txt.
    ASSERT_EQ(symlink("a.txt", (tmp / "link").c_str()), 0);

    const struct { std::string name; BOOL ok; DWORD attr; DWORD err; } cases[] = {
        { tmp / "a.txt", TRUE, FILE_ATTRIBUTE_NORMAL, 0 },
        { tmp / "link", TRUE, FILE_ATTRIBUTE_NORMAL, 0 },
        { tmp / "d", TRUE, FILE_ATTRIBUTE_DIRECTORY, 0 },
        { tmp / "missing", FALSE, 0, ERROR_FILE_NOT_FOUND },
        { tmp / "no/missing", FALSE, 0, ERROR_PATH_NOT_FOUND },
        { tmp / "a.txt/x", FALSE, 0, ERROR_PATH_NOT_FOUND },
    };

    for (const auto &c : cases) {
        WIN32_FILE_ATTRIBUTE_DATA  fa;

        SetLastError(0);
        EXPECT_EQ(GetFileAttributesExW((LPCWSTR) W(c.name).c_str(),
                                       GetFileExInfoStandard, &fa), c.ok)
            << c.name;
        // fa is read only after success, because nothing has filled it otherwise.
        // GetFileAttributesW has no separate result flag and reports failure through
        // INVALID_FILE_ATTRIBUTES.
        if (c.ok) {
            EXPECT_EQ(fa.dwFileAttributes, c.attr) << c.name;
            EXPECT_EQ(GetFileAttributesW((LPCWSTR) W(c.name).c_str()),
                      c.attr);
        } else {
            EXPECT_EQ(GetLastError(), c.err) << c.name;
            EXPECT_EQ(GetFileAttributesW((LPCWSTR) W(c.name).c_str()),
                      INVALID_FILE_ATTRIBUTES);
        }
    }

    WIN32_FILE_ATTRIBUTE_DATA  fa;

    ASSERT_TRUE(GetFileAttributesExW((LPCWSTR) W(tmp / "a.txt").c_str(),
                                     GetFileExInfoStandard, &fa));
    EXPECT_EQ(fa.nFileSizeLow, 3u);
}

} /* namespace */
