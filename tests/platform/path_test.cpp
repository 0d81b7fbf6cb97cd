/*
 * Operations on names through the layer: delete, rename, directories,
 * long names, disk figures, the current directory, standard handles.
 */
#include "win32.h"
#include "layer_test_util.h"

#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <libgen.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace win32;
using layer_test::TempDir;
using layer_test::W;
using layer_test::read_text;
using layer_test::write_text;
using layer_test::exists;

namespace {

// The pointer borrows the string's storage. A temporary passed as wide(W(x)) lives until the end
// of the full call expression, which is long enough for the call, but the pointer must not be kept
// beyond it.
LPCWSTR
wide(const std::u16string &s)
{
    return (LPCWSTR) s.c_str();
}

TEST(LayerPath, DeleteFile)
{
    TempDir  tmp;

    write_text(tmp / "f", "x");
    ASSERT_EQ(mkdir((tmp / "d").c_str(), 0700), 0);

    // The rows depend on their order: the first deletes f, so the second finds the same name gone.
    // A missing last component and a missing parent give different codes.
    const struct { std::string name; BOOL ok; DWORD err; } cases[] = {
        { tmp / "f", TRUE, 0 },
        { tmp / "f", FALSE, ERROR_FILE_NOT_FOUND },
        { tmp / "d", FALSE, ERROR_ACCESS_DENIED },
        { tmp / "no/f", FALSE, ERROR_PATH_NOT_FOUND },
    };

    for (const auto &c : cases) {
        // Cleared before each call so that a code left by an earlier row cannot pass for this
        // one's.
        SetLastError(0);
        EXPECT_EQ(DeleteFileW(wide(W(c.name))), c.ok) << c.name;
        if (!c.ok) {
            EXPECT_EQ(GetLastError(), c.err) << c.name;
        }
    }
    EXPECT_FALSE(exists(tmp / "f"));
    EXPECT_TRUE(exists(tmp / "d"));

    write_text(tmp / "n", "x");
    EXPECT_TRUE(DeleteFileA((tmp / "n").c_str()));
    EXPECT_FALSE(exists(tmp / "n"));
}

// POSIX rename would silently replace the target file, so a plain pass-through would fail here.
// Both files are read back to show that the refusal changed neither.
TEST(LayerPath, MoveFileNeverReplaces)
{
    TempDir  tmp;

    write_text(tmp / "from", "new");
    write_text(tmp / "to", "old");

    SetLastError(0);
    EXPECT_FALSE(MoveFileW(wide(W(tmp / "from")), wide(W(tmp / "to"))));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(read_text(tmp / "from"), "new");
    EXPECT_EQ(read_text(tmp / "to"), "old");

    /* onto an existing directory too */
    ASSERT_EQ(mkdir((tmp / "dir").c_str(), 0700), 0);
    SetLastError(0);
    EXPECT_FALSE(MoveFileW(wide(W(tmp / "from")), wide(W(tmp / "dir"))));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);

    EXPECT_TRUE(MoveFileW(wide(W(tmp / "from")), wide(W(tmp / "moved"))));
    EXPECT_FALSE(exists(tmp / "from"));
    EXPECT_EQ(read_text(tmp / "moved"), "new");

    /* directories move as well */
    EXPECT_TRUE(MoveFileW(wide(W(tmp / "dir")), wide(W(tmp / "dir2"))));
    EXPECT_TRUE(exists(tmp / "dir2"));
}

TEST(LayerPath, MoveFileFailures)
{
    TempDir  tmp;

    write_text(tmp / "f", "x");

    // The last row uses a regular file as a parent directory, which must be reported like a parent
    // that does not exist.
    const struct { std::string from, to; DWORD err; } cases[] = {
        { tmp / "missing", tmp / "t", ERROR_FILE_NOT_FOUND },
        { tmp / "no/missing", tmp / "t", ERROR_PATH_NOT_FOUND },
        { tmp / "f", tmp / "no/t", ERROR_PATH_NOT_FOUND },
        { tmp / "f", tmp / "f/t", ERROR_PATH_NOT_FOUND },
    };

    for (const auto &c : cases) {
        SetLastError(0);
        EXPECT_FALSE(MoveFileW(wide(W(c.from)), wide(W(c.to))))
            << c.from << " " << c.to;
        EXPECT_EQ(GetLastError(), c.err) << c.from << " " << c.to;
    }
    EXPECT_EQ(read_text(tmp / "f"), "x");
}

TEST(LayerPath, MoveFileExReplacesWhenAsked)
{
    TempDir  tmp;

    write_text(tmp / "from", "new");
    write_text(tmp / "to", "old");

    // The refusal has to be tried first, since the successful move uses up the source.
    EXPECT_FALSE(MoveFileExW(wide(W(tmp / "from")), wide(W(tmp / "to")), 0));
    EXPECT_TRUE(MoveFileExW(wide(W(tmp / "from")), wide(W(tmp / "to")),
                            MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(read_text(tmp / "to"), "new");
    EXPECT_FALSE(exists(tmp / "from"));
}

TEST(LayerPath, Directories)
{
    TempDir  tmp;

    // Fixes the mask so that the modes below can be compared exactly. Neither 0700 nor 0750 has a
    // bit in common with 022, so both come through whole.
    umask(022);
    ASSERT_TRUE(CreateDirectoryW(wide(W(tmp / "d")), nullptr));

    struct stat  st;

    ASSERT_EQ(stat((tmp / "d").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Without security attributes or an explicit mode, the new directory is open to its owner
    // alone.
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    ASSERT_TRUE(CreateDirectoryModeW(wide(W(tmp / "e")), nullptr, 0750));
    ASSERT_EQ(stat((tmp / "e").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);

    write_text(tmp / "d/inside", "x");
    write_text(tmp / "file", "x");

    // Every row fails, so d and file still stand for the later ones. The file inside d is what
    // makes its removal fail as not empty. A regular file in the way means already exists when
    // creating, but path not found when removing.
    const struct { bool create; std::string name; DWORD err; } cases[] = {
        { true, tmp / "d", ERROR_ALREADY_EXISTS },
        { true, tmp / "file", ERROR_ALREADY_EXISTS },
        { true, tmp / "no/d", ERROR_PATH_NOT_FOUND },
        { false, tmp / "d", ERROR_DIR_NOT_EMPTY },
        { false, tmp / "missing", ERROR_FILE_NOT_FOUND },
        { false, tmp / "no/missing", ERROR_PATH_NOT_FOUND },
        { false, tmp / "file", ERROR_PATH_NOT_FOUND },
    };

    for (const auto &c : cases) {
        SetLastError(0);
        EXPECT_FALSE(c.create ? CreateDirectoryW(wide(W(c.name)), nullptr)
                              : RemoveDirectoryW(wide(W(c.name))))
            << c.create << " " << c.name;
        EXPECT_EQ(GetLastError(), c.err) << c.create << " " << c.name;
    }

    // Nothing was put into e, so this removal succeeds where the one of d was refused.
    EXPECT_TRUE(RemoveDirectoryW(wide(W(tmp / "e"))));
    EXPECT_FALSE(exists(tmp / "e"));
}

TEST(LayerPath, LongPathNameIsTheNameItself)
{
    TempDir  tmp;

    write_text(tmp / "file.txt", "x");

    // The last separator is a backslash on purpose: the layer must find the file through it and
    // still hand the name back with the backslash in place.
    std::u16string  name = W(tmp.path() + "\\file.txt");
    DWORD           len = (DWORD) name.size();
    WCHAR           buf[PATH_MAX];

    /* room for the name and its NUL: the length without the NUL */
    std::fill(buf, buf + PATH_MAX, u'#');
    // The two return values differ by one. For a name of 20 units, a buffer of 21 returns 20,
    // while a buffer of 20 returns 21. A caller thus knows the name did not fit when the result is
    // larger than the size it passed.
    EXPECT_EQ(GetLongPathNameW(wide(name), buf, len + 1), len);
    EXPECT_EQ(std::u16string((const char16_t *) buf), name);

    /* one unit short: the size needed, buffer untouched */
    std::fill(buf, buf + PATH_MAX, u'#');
    EXPECT_EQ(GetLongPathNameW(wide(name), buf, len), len + 1);
    EXPECT_EQ(buf[0], u'#');
    EXPECT_EQ(GetLongPathNameW(wide(name), nullptr, 0), len + 1);

    /* in place */
    std::u16string  copy = name;
    // Source and destination are the same memory here. The string keeps a terminator after its
    // last unit, so len + 1 units are there to be written.
    EXPECT_EQ(GetLongPathNameW(wide(copy), (LPWSTR) copy.data(), len + 1),
              len);
    EXPECT_EQ(copy, name);

    SetLastError(0);
    EXPECT_EQ(GetLongPathNameW(wide(W(tmp / "missing")), buf, PATH_MAX), 0u);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    SetLastError(0);
    EXPECT_EQ(GetLongPathNameW(wide(W(tmp / "no/missing")), buf, PATH_MAX),
              0u);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST(LayerPath, DiskFigures)
{
    TempDir         tmp;
    struct statvfs  vfs;

    ASSERT_EQ(statvfs(tmp.path().c_str(), &vfs), 0);

    ULARGE_INTEGER  avail, total, free_bytes;

    ASSERT_TRUE(GetDiskFreeSpaceExW(wide(W(tmp.path())), &avail, &total,
                                    &free_bytes));
    // statvfs counts f_blocks in units of f_frsize, not f_bsize. The total can be compared
    // exactly, whereas the free figures may change between calls and are only checked for their
    // order.
    EXPECT_EQ(total.QuadPart, (ULONGLONG) vfs.f_blocks * vfs.f_frsize);
    EXPECT_LE(avail.QuadPart, free_bytes.QuadPart);
    EXPECT_LE(free_bytes.QuadPart, total.QuadPart);

    DWORD  spc = 0, bps = 0, nfree = 0, ntotal = 0;

    ASSERT_TRUE(GetDiskFreeSpaceW(wide(W(tmp.path())), &spc, &bps, &nfree,
                                  &ntotal));
    // Only the product is fixed, not how it is split: 8 sectors of 512 bytes and 1 of 4096 both
    // make a block of 4096.
    EXPECT_EQ((unsigned long) spc * bps, vfs.f_bsize);
    EXPECT_GT(ntotal, 0u);

    SetLastError(0);
    EXPECT_FALSE(GetDiskFreeSpaceExW(wide(W(tmp / "no/such")), &avail,
                                     nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST(LayerPath, CurrentDirectory)
{
    char  cwd[PATH_MAX];

    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);

    // This is a count of bytes, and it equals the count of UTF-16 units only while the path is
    // plain ASCII.
    DWORD  len = (DWORD) strlen(cwd);
    WCHAR  w[PATH_MAX];
    char   a[PATH_MAX];

    EXPECT_EQ(GetCurrentDirectoryW(PATH_MAX, w), len);
    EXPECT_EQ(std::u16string((const char16_t *) w), W(cwd));
    // A buffer of len units has no room for the NUL, so the size needed comes back instead of the
    // length. The contents of w were compared before this call.
    EXPECT_EQ(GetCurrentDirectoryW(len, w), len + 1);
    EXPECT_EQ(GetCurrentDirectoryA(PATH_MAX, a), len);
    EXPECT_STREQ(a, cwd);
    EXPECT_EQ(GetCurrentDirectoryA(0, nullptr), len + 1);
}

TEST(LayerStdHandles, InitialAndInvalid)
{
    // The initial standard handles have the same values as the descriptors they stand for.
    EXPECT_EQ(GetStdHandle(STD_INPUT_HANDLE), 0);
    EXPECT_EQ(GetStdHandle(STD_OUTPUT_HANDLE), 1);

    SetLastError(0);
    EXPECT_EQ(GetStdHandle(7), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(SetStdHandle(7, 1));
}

// Setting the handle must also redirect descriptor 2, so that code writing straight to it reaches
// the log, while the getter returns the handle that was set and not 2.
TEST(LayerStdHandles, StandardErrorIsDuplicatedOntoTwo)
{
    TempDir      tmp;
    std::string  log = tmp / "error.log";
    HANDLE       old = GetStdHandle(STD_ERROR_HANDLE);
    // Keeps the test binary's real standard error, because descriptor 2 refers to the log until it
    // is put back below.
    int          saved = dup(2);
    HANDLE       h = CreateFileW(wide(W(log)), FILE_APPEND_DATA,
                                 FILE_SHARE_READ, nullptr, OPEN_ALWAYS, 0, 0);

    ASSERT_GE(saved, 0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(SetStdHandle(STD_ERROR_HANDLE, h));
    EXPECT_EQ(GetStdHandle(STD_ERROR_HANDLE), h);

    // Bypasses the layer, so the text reaches the log only if descriptor 2 was really redirected.
    // The write through the handle then shows that h is still open in its own right.
    ASSERT_EQ(write(2, "via fd 2\n", 9), 9);
    DWORD  n;
    EXPECT_TRUE(WriteFile(h, "via handle\n", 11, &n, nullptr));

    /* a failed duplication keeps the old handle */
    SetLastError(0);
    // 1 << 20 is 1048576, a number that no open descriptor is expected to have.
    EXPECT_FALSE(SetStdHandle(STD_ERROR_HANDLE, 1 << 20));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(GetStdHandle(STD_ERROR_HANDLE), h);

    // Descriptor 2 is restored from the copy first, and the old handle is set back before h is
    // closed, so the standard error slot does not name a closed handle.
    dup2(saved, 2);
    close(saved);
    SetStdHandle(STD_ERROR_HANDLE, old);
    CloseHandle(h);

    EXPECT_EQ(read_text(log), "via fd 2\nvia handle\n");
}

/* The helper starts with 0-2 closed and checks what the layer made of
 * them; its exit status says which check failed. */
TEST(LayerStdHandles, ClosedStandardDescriptorsAreReopened)
{
    char     self[PATH_MAX];
    // readlink adds no terminator, so one byte is held back for the NUL written below.
    ssize_t  n = readlink("/proc/self/exe", self, sizeof(self) - 1);

    ASSERT_GT(n, 0);
    self[n] = '\0';

    // dirname may change the buffer it is given, so self must not be used as the full path after
    // this.
    std::string  helper = std::string(dirname(self)) + "/helper_stdfds";
    TempDir      tmp;

    // Checked before the fork, so that a helper that was not built is reported by its path and not
    // as exit status 127.
    ASSERT_EQ(access(helper.c_str(), X_OK), 0) << helper;

    pid_t  pid = fork();

    ASSERT_GE(pid, 0);
    // The descriptors are closed in the child alone, and exec carries that state into the helper.
    // The parent's own streams are untouched.
    if (pid == 0) {
        close(0);
        close(1);
        close(2);
        execl(helper.c_str(), helper.c_str(), tmp.path().c_str(),
              (char *) nullptr);
        // Reached only when exec fails. _exit skips the exit handlers and the stdio buffers copied
        // from the parent, which would otherwise be run or flushed a second time.
        _exit(127);
    }

    int  status = 0;

    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A helper killed by a signal has no exit status to read, so this is settled first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} /* namespace */
