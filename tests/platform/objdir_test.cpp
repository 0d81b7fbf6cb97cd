/*
 * Where the object directory is put: a place no other user can take
 * first, chosen from the uid and the file system alone.
 */
#include "proc_test_util.h"
#include "win32_object.h"

#include <gtest/gtest.h>

#include <linux/magic.h>
#include <string>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

using namespace win32;

namespace {

/* A scratch root on a memory file system, as /run is on a real host. */
std::string
memory_root()
{
    // mkdtemp writes the generated suffix into this array, so it cannot be a string literal. The
    // pointer it returns points into the same array, and the return copies the name out before the
    // array goes away. A failure comes back as an empty string, which callers must test before
    // they build paths on it.
    char tmpl[] = "/dev/shm/vlnchoose-XXXXXX";
    const char *d = mkdtemp(tmpl);
    return d ? d : "";
}

// Giving a directory to another uid needs privilege, so the tests that use this helper expect to
// run as root. The parent must exist already, since a single level is made. A failed step ends
// this helper alone, not the test that called it.
void
make_dir(const std::string &path, mode_t mode, uid_t owner)
{
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
    // mkdir filters its mode through the umask and chmod does not. With a umask of 022, asking
    // mkdir for 01777 would lose the write bits that the open-to-all case depends on.
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    ASSERT_EQ(chown(path.c_str(), owner, owner), 0);
}

void
remove_tree(const std::string &root)
{
    std::string cmd = "rm -rf '" + root + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
}

// Cuts the scratch root off the front of the result, so that expected values need not know its
// random name: a root R and a result of R/run/velno give /run/velno. The result must begin with
// the root, and one shorter than the root would make substr throw.
std::string
choose(const std::string &root, unsigned uid)
{
    char out[OBJECT_DIR_PATH_LEN];
    object_dir_choose(root.c_str(), uid, out, sizeof(out));
    return std::string(out).substr(root.size());
}

// One row describes the tree to build and the answer expected from it. A row with a user_mode
// needs a run_mode too, because run/user is made inside run.
struct place_case {
    const char *label;
    unsigned    uid;
    mode_t      run_mode;        /* 0: no run/ */
    mode_t      user_mode;       /* 0: no run/user/<uid> */
    uid_t       user_owner;      /* (uid_t) -1: uid */
    bool        user_link;       /* run/user/<uid> is a link to a good one */
    const char *expected;
};

class ObjectDirPlace : public ::testing::TestWithParam<place_case> {};

// The tree holds at most run and what is below it. The rows that expect a place under /dev/shm get
// that answer although no dev directory was made in the root.
TEST_P(ObjectDirPlace, Chosen)
{
    const place_case &c = GetParam();
    std::string root = memory_root();
    ASSERT_FALSE(root.empty());
    std::string uid = std::to_string(c.uid);

    if (c.run_mode) {
        make_dir(root + "/run", c.run_mode, 0);
    }
    if (c.user_mode) {
        make_dir(root + "/run/user", 0755, 0);
        uid_t owner = c.user_owner == (uid_t) -1 ? c.uid : c.user_owner;
        std::string dir = root + "/run/user/" + uid;
        if (c.user_link) {
            // The target has the mode and owner of the good case, so being reached through a link
            // is the one thing that can rule it out.
            make_dir(root + "/run/user/real", c.user_mode, owner);
            ASSERT_EQ(symlink((root + "/run/user/real").c_str(),
                              dir.c_str()), 0);
        } else {
            make_dir(dir, c.user_mode, owner);
        }
    }

    EXPECT_EQ(choose(root, c.uid), c.expected);
    remove_tree(root);
}

// The rows for uid 1000 start from one accepted directory, mode 0700 and owned by the user, and
// spoil one property at a time: mode 0750, owner 1001, a link, or no directory.
INSTANTIATE_TEST_SUITE_P(
    ObjectDir, ObjectDirPlace,
    ::testing::Values(
        place_case{ "root_run", 0, 0755, 0, (uid_t) -1, false,
                    "/run/velno" },
        place_case{ "root_run_open_to_all", 0, 01777, 0, (uid_t) -1, false,
                    "/dev/shm/velno-0" },
        place_case{ "root_no_run", 0, 0, 0, (uid_t) -1, false,
                    "/dev/shm/velno-0" },
        place_case{ "user_runtime_dir", 1000, 0755, 0700, (uid_t) -1, false,
                    "/run/user/1000/velno" },
        place_case{ "user_dir_not_private", 1000, 0755, 0750, (uid_t) -1,
                    false, "/dev/shm/velno-1000" },
        place_case{ "user_dir_of_another", 1000, 0755, 0700, 1001, false,
                    "/dev/shm/velno-1000" },
        place_case{ "user_dir_a_link", 1000, 0755, 0700, (uid_t) -1, true,
                    "/dev/shm/velno-1000" },
        place_case{ "user_without_runtime_dir", 1000, 0755, 0, (uid_t) -1,
                    false, "/dev/shm/velno-1000" }),
    [](const ::testing::TestParamInfo<place_case> &i) {
        // The label becomes part of the test name, so it must be unique within the suite and hold
        // only letters, digits and underscores.
        return std::string(i.param.label);
    });

TEST(ObjectDir, ParentOnADiskIsPassedOver)
{
    std::string root = proc_test::scratch_dir();
    struct statfs fs;
    ASSERT_EQ(statfs(root.c_str(), &fs), 0);
    // The tree built below is the same as in the root_run row, which yields /run/velno in memory.
    // The different answer here therefore comes from the file system type, and the test means
    // nothing if /tmp is itself in memory.
    if (fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC) {
        // GTEST_SKIP returns from the test, so the cleanup has to come first.
        remove_tree(root);
        GTEST_SKIP() << "no disk file system under /tmp here";
    }
    make_dir(root + "/run", 0755, 0);
    EXPECT_EQ(choose(root, 0), "/dev/shm/velno-0");
    remove_tree(root);
}

TEST(ObjectDir, DescribesWhatStandsThere)
{
    std::string root = memory_root();
    ASSERT_FALSE(root.empty());
    OBJECT_DIR_INFO info;

    object_dir_describe((root + "/none").c_str(), &info);
    EXPECT_FALSE(info.exists);

    make_dir(root + "/foreign", 0755, 65534);
    object_dir_describe((root + "/foreign").c_str(), &info);
    EXPECT_TRUE(info.exists && info.directory && !info.link);
    EXPECT_EQ(info.owner, 65534u);
    EXPECT_EQ(info.mode, 0755u);

    // The link leads to a real directory, yet the description must be of the link itself and not
    // of what it points to.
    ASSERT_EQ(symlink("foreign", (root + "/link").c_str()), 0);
    object_dir_describe((root + "/link").c_str(), &info);
    EXPECT_TRUE(info.exists && info.link && !info.directory);
    remove_tree(root);
}

TEST(ObjectDir, TheProcessUsesTheChosenPlace)
{
    char expected[OBJECT_DIR_PATH_LEN];
    // An empty root makes the choice on the real file system, with the effective uid. The
    // directory this process uses must then agree in path, owner and mode.
    object_dir_choose("", geteuid(), expected, sizeof(expected));

    OBJECT_DIR_INFO info;
    ASSERT_TRUE(GetObjectDirectoryInfo(&info));
    EXPECT_TRUE(info.usable);
    EXPECT_STREQ(info.path, expected);
    EXPECT_STREQ(object_dir_path(), expected);
    EXPECT_EQ(info.mode, 0700u);
    EXPECT_EQ(info.owner, (DWORD) geteuid());
}

} /* namespace */
