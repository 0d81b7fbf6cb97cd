/*
 * Paths above the platform's file layer: full names, hashed level
 * directories, temporary files, directory creation, copies, renames into
 * place and tree walks.
 */
#include "file_test_util.h"

#include <regex>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace vln_test;

namespace {

// The fixture gives a test a pool, a scratch directory and a log whose lines it can read back. The
// tests call the path functions on real files, then compare names, modes, times and contents on
// disk with what the log captured. Tests that destroy the pool early must set pool_ to null, since
// TearDown destroys whatever is still there. The tree-walk callbacks lie outside the fixture and
// share their state through one global pointer, set before the walk starts.
class FilePathsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        vln_time_init();
        // The flag is global and outlives the fixture, so its value is kept here and put back in
        // TearDown.
        saved_use_stderr_ = vln_use_stderr;
        vln_use_stderr = 0;
        pool_ = vln_create_pool(1024, cap_.log());
        ASSERT_NE(pool_, nullptr);
    }

    void TearDown() override
    {
        // Null means that SetUp got no pool or that the test has already destroyed it. The pool
        // goes here, before the members are destructed, so the log it was created with still
        // exists.
        if (pool_ != nullptr) {
            vln_destroy_pool(pool_);
        }
        vln_use_stderr = saved_use_stderr_;
    }

    // The level arguments are digit counts, with 0 for an unused level. The returned path points
    // into path_name_ and not into the argument, so a temporary string may be passed, but a second
    // call overwrites the name behind an earlier result.
    vln_path_t make_path(const std::string &name, size_t l0, size_t l1,
        size_t l2)
    {
        vln_path_t path = {};
        path_name_ = name;
        path.name.data = u(path_name_);
        path.name.len = path_name_.size();
        path.level[0] = l0;
        path.level[1] = l1;
        path.level[2] = l2;
        // Each used level takes its digits plus one slash: levels 1, 2, 0 give 2 + 3 + 0 = 5, the
        // length of "3/12/".
        path.len = (l0 ? l0 + 1 : 0) + (l1 ? l1 + 1 : 0) + (l2 ? l2 + 1 : 0);
        return path;
    }

    LogCapture   cap_;
    TempDir      dir_;
    vln_pool_t  *pool_ = nullptr;
    std::string  path_name_;
    vln_uint_t   saved_use_stderr_;
};

// Only the permission bits are kept, so the result compares directly with an octal mode. A failed
// stat is reported with the file name, but the test goes on.
mode_t
mode_of(const std::string &name)
{
    struct stat st;
    EXPECT_EQ(stat(name.c_str(), &st), 0) << name;
    return st.st_mode & 0777;
}

time_t
mtime_of(const std::string &name)
{
    struct stat st;
    EXPECT_EQ(stat(name.c_str(), &st), 0) << name;
    return st.st_mtime;
}

}  // namespace


/* ---- full names ---- */

TEST_F(FilePathsTest, FullNamesFollowTheAbsolutePathRule)
{
    // A leading slash alone makes a name absolute, so "D:/x" is joined to the prefix like any
    // relative name. An empty name yields the bare prefix.
    struct {
        const char  *prefix;
        const char  *name;
        const char  *full;
        bool         unchanged;
    } cases[] = {
        { "/srv/", "/logs", "/logs", true },
        { "/srv/", "//host/share", "//host/share", true },
        { "/srv/", "/etc/velno.conf", "/etc/velno.conf", true },
        { "/srv/", "logs/a", "/srv/logs/a", false },
        { "/srv/", "D:/x", "/srv/D:/x", false },
        { "/srv/", "", "/srv/", false },
        { "", "logs/a", "logs/a", false },
    };

    for (auto &c : cases) {
        vln_str_t prefix = { strlen(c.prefix), u(c.prefix) };
        vln_str_t name = { strlen(c.name), u(c.name) };
        // The old pointer tells a name left alone from one rebuilt. Text alone could not: with an
        // empty prefix "logs/a" reads the same afterwards but must still have moved to new memory.
        u_char *before = name.data;

        ASSERT_EQ(vln_get_full_name(pool_, &prefix, &name), VLN_OK);
        EXPECT_EQ(std::string((char *) name.data, name.len), c.full);
        EXPECT_EQ(name.data == before, c.unchanged) << c.name;
        if (!c.unchanged) {
            // The terminator lies just past len, so a joined name can also be passed to calls that
            // take a C string.
            EXPECT_EQ(name.data[name.len], '\0');
        }
    }
}


/* ---- hashed names ---- */

TEST_F(FilePathsTest, HashedNamesTakeLevelsFromTheEnd)
{
    // Levels are cut from the number's right end, the first level taking the last digits. With 1,
    // 2 and 0000000123, the first directory is "3" and the second is the two digits before it,
    // "12".
    struct {
        size_t       l0, l1, l2;
        const char  *number;
        const char  *name;
    } cases[] = {
        { 1, 2, 0, "0000000123", "/p/3/12/0000000123" },
        { 1, 0, 0, "0000000123", "/p/3/0000000123" },
        { 2, 2, 0, "0000004321", "/p/21/43/0000004321" },
        { 3, 3, 3, "0123456789", "/p/789/456/123/0123456789" },
        { 0, 0, 0, "0000000007", "/p/0000000007" },
    };

    for (auto &c : cases) {
        vln_path_t path = make_path("/p", c.l0, c.l1, c.l2);
        // The caller supplies a buffer of the final size with the number already at its end, and
        // the call fills in only the level part. For levels 1 and 2, six marks follow "/p"; the
        // first becomes the slash and the other five are replaced by "3/12/".
        std::string buf = "/p" + std::string(1 + path.len, '?') + c.number;
        buf[2] = '/';

        vln_create_hashed_filename(&path, (u_char *) buf.data(), buf.size());
        EXPECT_EQ(buf, c.name);
    }
}


/* ---- temporary files ---- */

TEST_F(FilePathsTest, TempFileUnderLevelsCreatesMissingDirectories)
{
    // The umask is cleared so that the modes checked below are those the code asked for, not ones
    // trimmed by the environment.
    mode_t old = umask(0);
    vln_path_t path = make_path(dir_.path("tmp"), 1, 2, 0);
    mkdir(dir_.path("tmp").c_str(), 0700);

    vln_file_t file = {};
    file.fd = VLN_INVALID_FILE;
    file.log = cap_.log();

    // The last three arguments are persistent, clean and access. With access 0 the file is
    // expected to get mode 0600.
    ASSERT_EQ(vln_create_temp_file(&file, &path, pool_, 1, 0, 0), VLN_OK);
    umask(old);

    std::string name((char *) file.name.data, file.name.len);
    std::smatch m;
    // Groups 1 and 2 are the directories, group 3 the ten-digit number, and groups 4 and 5 the
    // digits inside it that must match them. A file numbered 0000000123 would have to lie in
    // /3/12/.
    ASSERT_TRUE(std::regex_match(name, m, std::regex(
        dir_.path("tmp") + "/(\\d)/(\\d\\d)/(\\d{7}(\\d\\d)(\\d))")))
        << name;
    EXPECT_EQ(m[1], m[5]);
    EXPECT_EQ(m[2], m[4]);

    EXPECT_EQ(mode_of(name), 0600u);
    EXPECT_EQ(mode_of(dir_.path("tmp/") + m[1].str()), 0700u);

    /* the pool closes it; it is persistent and not cleaned */
    vln_destroy_pool(pool_);
    pool_ = nullptr;
    EXPECT_TRUE(exists(name));
    // F_GETFD fails on a descriptor that is no longer open, which shows that destroying the pool
    // closed the file.
    EXPECT_EQ(fcntl(file.fd, F_GETFD), -1);
}

TEST_F(FilePathsTest, TempFileCollisionMovesOnByTheRandomStep)
{
    vln_path_t path = make_path(dir_.path("tmp"), 1, 0, 0);
    mkdir(dir_.path("tmp").c_str(), 0700);
    mkdir(dir_.path("tmp/1").c_str(), 0700);
    /* the first number is taken by a file left from an earlier run */
    write_text(dir_.path("tmp/1/0000000001"), "old");

    // A local counter starting at 0 makes the first number tried 1, whatever earlier tests used.
    // Its last digit is 1, hence the blocking file in tmp/1.
    vln_atomic_t counter = 0;
    vln_atomic_t *saved = vln_temp_number;
    vln_temp_number = &counter;

    vln_file_t file = {};
    file.fd = VLN_INVALID_FILE;
    file.log = cap_.log();
    vln_int_t rc = vln_create_temp_file(&file, &path, pool_, 1, 1, 0);
    // Put back before the assertion, because a failed ASSERT returns at once and would leave the
    // global pointing at a dead local.
    vln_temp_number = saved;
    ASSERT_EQ(rc, VLN_OK);

    // The second try is the taken number plus the random step. If the step were 123456, the number
    // would be 123457 and the file /7/0000123457, in another level directory than the first try.
    uint32_t n = 1 + vln_random_number;
    char expect[64];
    snprintf(expect, sizeof(expect), "/%u/%010u", n % 10, n);
    EXPECT_EQ(std::string((char *) file.name.data, file.name.len),
              dir_.path("tmp") + expect);
    EXPECT_EQ(read_text(dir_.path("tmp/1/0000000001")), "old");

    /* clean: the file goes with the pool */
    std::string name((char *) file.name.data);
    EXPECT_TRUE(exists(name));
    vln_destroy_pool(pool_);
    pool_ = nullptr;
    EXPECT_FALSE(exists(name));
}

TEST_F(FilePathsTest, TempFileNextToItsFinalName)
{
    std::string final_name = dir_.path("final");
    vln_file_t file = {};
    file.fd = VLN_INVALID_FILE;
    file.log = cap_.log();
    file.name.data = u(final_name);
    file.name.len = final_name.size();

    // This directory is never created. With file.name already set, the temporary name is built
    // from it, a dot and ten digits, so the call succeeds without touching the path.
    vln_path_t path = make_path(dir_.path("unused"), 1, 2, 0);
    ASSERT_EQ(vln_create_temp_file(&file, &path, pool_, 0, 0, 0), VLN_OK);

    std::string name((char *) file.name.data, file.name.len);
    EXPECT_TRUE(std::regex_match(name, std::regex(final_name + "\\.\\d{10}")))
        << name;
    /* not persistent: the name is already gone, the handle still works */
    EXPECT_FALSE(exists(name));
    // An unlinked file lives on while a descriptor to it is open, so the write must still succeed.
    EXPECT_EQ(write(file.fd, "x", 1), 1);
}

TEST_F(FilePathsTest, TempFileFailuresAreLogged)
{
    /* the path itself is missing: its level directories cannot be made */
    vln_path_t path = make_path(dir_.path("none"), 1, 0, 0);
    vln_file_t file = {};
    file.fd = VLN_INVALID_FILE;
    file.log = cap_.log();

    EXPECT_EQ(vln_create_temp_file(&file, &path, pool_, 1, 0, 0), VLN_ERROR);
    std::string out = cap_.take();
    EXPECT_NE(out.find("[crit]"), std::string::npos);
    EXPECT_NE(out.find("CreateDirectory() \"" + dir_.path("none") + "/"),
              std::string::npos) << out;

    /* no levels: the failure is the file's own */
    path = make_path(dir_.path("none"), 0, 0, 0);
    file = {};
    file.fd = VLN_INVALID_FILE;
    file.log = cap_.log();
    EXPECT_EQ(vln_create_temp_file(&file, &path, pool_, 1, 0, 0), VLN_ERROR);
    out = cap_.take();
    EXPECT_NE(out.find("CreateFile() \"" + dir_.path("none") + "/"),
              std::string::npos) << out;
    // The log carries the Win32 error number, here 3 for a path not found, and not the errno of
    // the host.
    EXPECT_NE(out.find("(3: "), std::string::npos) << out;
}


/* ---- directories along a path ---- */

TEST_F(FilePathsTest, CreateFullPathMakesEveryDirectory)
{
    mode_t old = umask(0);
    std::string name = dir_.path("a/b/c/file");

    // The function needs a writable buffer because it cuts the name at a slash while it works. On
    // success the name is whole again, as the next check shows. The last component is taken as a
    // file name and is not created.
    EXPECT_EQ(vln_create_full_path((u_char *) name.data(), 0750), 0u);
    EXPECT_EQ(name, dir_.path("a/b/c/file"));
    EXPECT_EQ(mode_of(dir_.path("a/b/c")), 0750u);
    EXPECT_FALSE(exists(dir_.path("a/b/c/file")));

    /* again: everything exists already */
    EXPECT_EQ(vln_create_full_path((u_char *) name.data(), 0750), 0u);
    umask(old);

    /* a file on the way stops the walk, the name cut where it failed */
    write_text(dir_.path("f.txt"), "x");
    std::string through = dir_.path("f.txt/b/file");
    EXPECT_EQ(vln_create_full_path((u_char *) through.data(), 0700),
              (vln_err_t) win32::ERROR_PATH_NOT_FOUND);
    // Compared as C strings: the cut puts a zero into the buffer, but the std::string keeps its
    // old size, so an ordinary comparison would see the full length.
    EXPECT_STREQ(through.c_str(), dir_.path("f.txt/b").c_str());
}


/* ---- copies ---- */

TEST_F(FilePathsTest, CopyKeepsDataAndTime)
{
    std::string from = dir_.path("from"), to = dir_.path("to");
    std::string data;
    // The digits add up to 88890 bytes, so a 4096-byte buffer must be filled many times and the
    // last read is a partial one.
    for (int i = 0; i < 20000; i++) {
        data += std::to_string(i);
    }
    write_text(from, data);
    // Both times lie well in the past, so a copy that merely got the current time would be
    // noticed.
    struct timespec ts[2] = { { 1500000000, 0 }, { 1500000000, 0 } };
    utimensat(AT_FDCWD, from.c_str(), ts, 0);

    // Size -1 copies the whole file and time -1 keeps the source's time. Ten bytes through a
    // 3-byte buffer go as 3, 3, 3 and 1, so the last piece must be cut to what is left.
    struct {
        vln_off_t       size;
        size_t          buf_size;
        vln_time_sec_t  time;
        size_t          expect_len;
        time_t          expect_time;
    } cases[] = {
        { -1, 0, -1, data.size(), 1500000000 },
        { -1, 4096, 1600000000, data.size(), 1600000000 },
        { 10, 3, -1, 10, 1500000000 },
    };

    // The target is the same in each round. The last case therefore writes 10 bytes over an
    // 88890-byte file, and also checks that the old tail is gone.
    for (auto &c : cases) {
        vln_copy_file_t cf = {};
        cf.size = c.size;
        cf.buf_size = c.buf_size;
        cf.time = c.time;
        cf.log = cap_.log();

        ASSERT_EQ(vln_copy_file(u(from), u(to), &cf), VLN_OK);
        EXPECT_EQ(read_text(to), data.substr(0, c.expect_len));
        EXPECT_EQ(mtime_of(to), c.expect_time);
    }

    EXPECT_EQ(cap_.take(), "");
}

TEST_F(FilePathsTest, FailedCopyLeavesNothingHalfWritten)
{
    std::string from = dir_.path("from"), to = dir_.path("to");
    write_text(from, "short");

    /* the source is shorter than the size asked for: a short read */
    vln_copy_file_t cf = {};
    cf.size = 100;
    cf.time = -1;
    cf.log = cap_.log();
    EXPECT_EQ(vln_copy_file(u(from), u(to), &cf), VLN_ERROR);
    EXPECT_FALSE(exists(to));
    std::string out = cap_.take();
    EXPECT_NE(out.find("[alert]"), std::string::npos);
    EXPECT_NE(out.find("ReadFile() has read only 5 of 100 from " + from),
              std::string::npos) << out;

    /* a full disk: the device itself is never removed */
    cf.size = -1;
    // On Linux, /dev/full opens normally but refuses writes for lack of space, which the log
    // reports as Win32 error 112.
    EXPECT_EQ(vln_copy_file(u(from), u("/dev/full"), &cf), VLN_ERROR);
    out = cap_.take();
    EXPECT_NE(out.find("WriteFile() \"/dev/full\" failed (112: "),
              std::string::npos) << out;
    EXPECT_TRUE(exists("/dev/full"));

    // The temporary string lives until the end of this full expression, long enough for the call.
    // Storing its pointer in a vln_str_t would leave it dangling, which is why other tests keep
    // their names in variables.
    EXPECT_EQ(vln_copy_file(u(dir_.path("none")), u(to), &cf), VLN_ERROR);
    out = cap_.take();
    EXPECT_NE(out.find("[crit]"), std::string::npos);
    EXPECT_NE(out.find("CreateFile() \"" + dir_.path("none") + "\" failed"),
              std::string::npos) << out;
}


/* ---- renames into place ---- */

namespace {

// The starting point is a rename with no time to set, no open handle, and delete_file and
// create_path off. Tests then change only the fields they are about.
vln_ext_rename_file_t
make_ext(vln_log_t *log)
{
    vln_ext_rename_file_t ext = {};
    ext.time = -1;
    ext.fd = VLN_INVALID_FILE;
    ext.log = log;
    return ext;
}

}  // namespace

TEST_F(FilePathsTest, ExtRenameFallbacks)
{
    std::string src = dir_.path("src");
    std::string to_new = dir_.path("new");
    std::string to_deep = dir_.path("x/y/z");
    std::string to_missing = dir_.path("m/n");

    // One ext serves all the steps, so a flag set for one step stays on until it is cleared.
    vln_ext_rename_file_t ext = make_ext(cap_.log());

    /* a plain rename */
    write_text(src, "1");
    vln_str_t s = { src.size(), u(src) };
    vln_str_t t = { to_new.size(), u(to_new) };
    EXPECT_EQ(vln_ext_rename_file(&s, &t, &ext), VLN_OK);
    EXPECT_EQ(read_text(to_new), "1");

    /* onto an existing file: replaced, nothing left aside */
    write_text(src, "2");
    EXPECT_EQ(vln_ext_rename_file(&s, &t, &ext), VLN_OK);
    EXPECT_EQ(read_text(to_new), "2");
    EXPECT_FALSE(exists(src));

    /* missing directories without create_path: failed, src kept */
    write_text(src, "3");
    t = { to_missing.size(), u(to_missing) };
    EXPECT_EQ(vln_ext_rename_file(&s, &t, &ext), VLN_ERROR);
    EXPECT_TRUE(exists(src));
    std::string out = cap_.take();
    EXPECT_NE(out.find("[crit]"), std::string::npos);
    EXPECT_NE(out.find("MoveFile() \"" + src + "\" to \"" + to_missing
                       + "\" failed (3: "), std::string::npos) << out;

    /* with delete_file the source goes */
    ext.delete_file = 1;
    EXPECT_EQ(vln_ext_rename_file(&s, &t, &ext), VLN_ERROR);
    EXPECT_FALSE(exists(src));
    ext.delete_file = 0;
    // Drops the lines of the expected failure, so that the empty log checked at the end speaks
    // only for the step with create_path.
    cap_.take();

    /* with create_path the directories are made */
    mode_t old = umask(0);
    write_text(src, "4");
    ext.create_path = 1;
    ext.path_access = 0750;
    t = { to_deep.size(), u(to_deep) };
    EXPECT_EQ(vln_ext_rename_file(&s, &t, &ext), VLN_OK);
    umask(old);
    EXPECT_EQ(read_text(to_deep), "4");
    EXPECT_EQ(mode_of(dir_.path("x/y")), 0750u);
    // The missing directories are repaired on the way to a successful rename, so nothing about
    // them may reach the log.
    EXPECT_EQ(cap_.take(), "");
}

TEST_F(FilePathsTest, ExtRenameSetsTheTimeFirst)
{
    std::string src = dir_.path("src"), to = dir_.path("to");
    write_text(src, "t");

    vln_ext_rename_file_t ext = make_ext(cap_.log());
    ext.time = 1234567890;
    // The time is set through this handle, which has to be open on the source before the rename.
    // It stays the caller's to close.
    ext.fd = vln_open_file(u(src), VLN_FILE_RDWR, VLN_FILE_OPEN, 0);
    ASSERT_NE(ext.fd, VLN_INVALID_FILE);

    vln_str_t s = { src.size(), u(src) };
    vln_str_t t = { to.size(), u(to) };
    EXPECT_EQ(vln_ext_rename_file(&s, &t, &ext), VLN_OK);
    vln_close_file(ext.fd);

    // A rename keeps the file's modification time, so the value set on the source shows up under
    // the new name.
    EXPECT_EQ(mtime_of(to), 1234567890);
}

TEST_F(FilePathsTest, ExtRenameDirectoryFailureKeepsTheTargetName)
{
    std::string src = dir_.path("src");
    write_text(src, "s");
    write_text(dir_.path("f.txt"), "x");
    std::string to = dir_.path("f.txt/b/file");

    vln_ext_rename_file_t ext = make_ext(cap_.log());
    ext.create_path = 1;
    vln_str_t s = { src.size(), u(src) };
    // The name must be writable: it is cut at the directory that failed, which is the form the log
    // shows, and then restored.
    vln_str_t t = { to.size(), (u_char *) to.data() };
    EXPECT_EQ(vln_ext_rename_file(&s, &t, &ext), VLN_ERROR);

    std::string out = cap_.take();
    EXPECT_NE(out.find("CreateDirectory() \"" + dir_.path("f.txt/b")
                       + "\" failed (3: "), std::string::npos) << out;
    /* the caller's name is whole again */
    EXPECT_STREQ(to.c_str(), dir_.path("f.txt/b/file").c_str());
    EXPECT_TRUE(exists(src));
}

TEST_F(FilePathsTest, ExtRenameCopiesAcrossVolumes)
{
    std::string other = "/dev/shm";
    struct stat a, b;
    // A rename fails between file systems, which is what forces the copy. If both directories are
    // on the same device, a plain rename would succeed and prove nothing, so the test is skipped.
    if (stat(other.c_str(), &a) != 0 || stat(dir_.path().c_str(), &b) != 0
        || a.st_dev == b.st_dev)
    {
        GTEST_SKIP() << "no second file system to rename across";
    }

    char tmpl[] = "/dev/shm/vln-files-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string src_dir = tmpl;
    std::string src = src_dir + "/src";
    std::string to = dir_.path("to");

    // The order matters: the first round creates the target that the second one must replace.
    struct {
        bool         target_exists;
        const char  *data;
    } cases[] = { { false, "first" }, { true, "second" } };

    for (auto &c : cases) {
        write_text(src, c.data);
        if (c.target_exists) {
            EXPECT_TRUE(exists(to));
        }

        vln_ext_rename_file_t ext = make_ext(cap_.log());
        // A copied file would get a fresh time of its own, so this checks that the requested time
        // survives the copy as well.
        ext.time = 1400000000;
        ext.fd = vln_open_file(u(src), VLN_FILE_RDWR, VLN_FILE_OPEN, 0);
        vln_str_t s = { src.size(), u(src) };
        vln_str_t t = { to.size(), u(to) };
        EXPECT_EQ(vln_ext_rename_file(&s, &t, &ext), VLN_OK);
        vln_close_file(ext.fd);

        EXPECT_EQ(read_text(to), c.data);
        EXPECT_EQ(mtime_of(to), 1400000000);
        EXPECT_FALSE(exists(src));
        /* no copy left next to the target */
        std::vector<std::string> names;
        for (auto &e : std::filesystem::directory_iterator(dir_.path())) {
            names.push_back(e.path().filename().string());
        }
        // Listing the whole directory catches a leftover under any name, since the test need not
        // know what an intermediate copy would be called.
        EXPECT_EQ(names, std::vector<std::string>{ "to" });
    }

    EXPECT_EQ(cap_.take(), "");
    // This directory lies outside dir_, so the fixture does not remove it.
    std::filesystem::remove_all(src_dir);
}


/* ---- tree walks ---- */

namespace {

// Events are kept in call order, which lets one comparison check both what was visited and when.
// The levels field counts calls of the init handler.
struct WalkLog {
    std::string               root;
    std::vector<std::string>  events;
    std::string               abort_at;
    vln_off_t                 f1_size = -1;
    int                       levels = 0;
};

// Points at a local of the running test, so it must be set before a walk and the object must
// outlive it.
WalkLog *walk_log;

// Strips the root and the slash after it: with root /t/root, "/t/root/d1/f2" becomes "d1/f2". The
// name must lie below the root; for the root itself substr would start past the end and throw.
std::string
rel(vln_str_t *name)
{
    std::string full((char *) name->data, name->len);
    return full.substr(walk_log->root.size() + 1);
}

// Serves as both file and special-entry handler, so symlinks are logged as "file:" too. The event
// is recorded before the abort check, so the entry that stops the walk is still in the list.
vln_int_t
walk_file(vln_tree_ctx_t *ctx, vln_str_t *name)
{
    std::string r = rel(name);
    walk_log->events.push_back("file:" + r);
    if (r == "f1") {
        walk_log->f1_size = ctx->size;
    }
    return r == walk_log->abort_at ? VLN_ABORT : VLN_OK;
}

// Declining "skip" keeps the walk out of that directory: its file f4 is not reported and no post
// event follows.
vln_int_t
walk_pre(vln_tree_ctx_t *ctx, vln_str_t *name)
{
    (void) ctx;
    std::string r = rel(name);
    walk_log->events.push_back("pre:" + r);
    return r == "skip" ? VLN_DECLINED : VLN_OK;
}

vln_int_t
walk_post(vln_tree_ctx_t *ctx, vln_str_t *name)
{
    (void) ctx;
    walk_log->events.push_back("post:" + rel(name));
    return VLN_OK;
}

// Writes an int into the block it is given, so ctx.alloc must be at least sizeof(int).
vln_int_t
walk_init(void *data, void *prev)
{
    (void) prev;
    walk_log->levels++;
    *(int *) data = walk_log->levels;
    return VLN_OK;
}

}  // namespace

TEST_F(FilePathsTest, WalkTreeSkipsDeclinedDirsAndNeverFollowsSymlinks)
{
    std::string r = dir_.path("root");
    mkdir(r.c_str(), 0700);
    write_text(r + "/f1", "abc");
    mkdir((r + "/d1").c_str(), 0700);
    write_text(r + "/d1/f2", "");
    mkdir((r + "/d1/d2").c_str(), 0700);
    write_text(r + "/d1/d2/f3", "");
    mkdir((r + "/skip").c_str(), 0700);
    write_text(r + "/skip/f4", "");
    // Both links have relative targets inside the tree. If the walk followed "link", d1's contents
    // would appear a second time under that name.
    symlink("d1", (r + "/link").c_str());
    symlink("f1", (r + "/flink").c_str());

    WalkLog wl;
    wl.root = r;
    walk_log = &wl;

    int top = 0;
    vln_tree_ctx_t ctx = {};
    ctx.init_handler = walk_init;
    ctx.file_handler = walk_file;
    ctx.pre_tree_handler = walk_pre;
    ctx.post_tree_handler = walk_post;
    ctx.spec_handler = walk_file;
    ctx.alloc = sizeof(int);
    // The caller's own data pointer. The walk gives deeper levels their own data and must have put
    // this one back when it returns, even after an abort.
    ctx.data = &top;
    ctx.log = cap_.log();

    vln_str_t tree = { r.size(), u(r) };
    EXPECT_EQ(vln_walk_tree(&ctx, &tree), VLN_OK);

    // Entries come in name order, not creation order, and a directory's contents lie between its
    // pre and post events. Thus d2 is finished before f2, and d1 before f1.
    std::vector<std::string> expect = {
        "pre:d1", "pre:d1/d2", "file:d1/d2/f3", "post:d1/d2", "file:d1/f2",
        "post:d1", "file:f1", "file:flink", "file:link", "pre:skip",
    };
    EXPECT_EQ(wl.events, expect);
    EXPECT_EQ(wl.f1_size, 3);
    /* the root and d1 and d2; the declined directory gets no level */
    EXPECT_EQ(wl.levels, 3);
    EXPECT_EQ(ctx.data, &top);

    /* an abort stops everything at once */
    wl.events.clear();
    // By this point d2 has been left but d1 has not, so the shortened list has "post:d1/d2" and no
    // "post:d1".
    wl.abort_at = "d1/f2";
    EXPECT_EQ(vln_walk_tree(&ctx, &tree), VLN_ABORT);
    std::vector<std::string> aborted = {
        "pre:d1", "pre:d1/d2", "file:d1/d2/f3", "post:d1/d2", "file:d1/f2",
    };
    EXPECT_EQ(wl.events, aborted);
    EXPECT_EQ(ctx.data, &top);

    vln_str_t missing = { 0, nullptr };
    std::string m = dir_.path("missing");
    missing = { m.size(), u(m) };
    EXPECT_EQ(vln_walk_tree(&ctx, &missing), VLN_ERROR);
    std::string out = cap_.take();
    EXPECT_NE(out.find("[crit]"), std::string::npos);
    EXPECT_NE(out.find("FindFirstFile() \"" + m + "\" failed"),
              std::string::npos) << out;
}
