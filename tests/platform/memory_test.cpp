/*
 * File mappings and views; the private object directory.
 */
#include "proc_test_util.h"
#include "win32_object.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>

using namespace win32;
using namespace proc_test;

namespace {

// 262144 bytes, four times the 65536-byte alignment that views are checked against, so offset
// 65536 still lies inside a view and ZONE - 1 is its last byte.
const DWORD ZONE = 256 * 1024;

HANDLE
named_mapping(const std::string &name, DWORD size = ZONE)
{
    // INVALID_HANDLE_VALUE asks for memory with no caller's file behind it. The size goes in the
    // low half, with the high half zero. Callers read GetLastError() straight after this returns,
    // because a valid handle alone doesn't tell a new object from one that already existed.
    return CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                              0, size, name.c_str());
}

/* The file of a named mapping in the object directory. */
std::string
map_file(const std::string &name)
{
    char file[256];
    // Only the path is computed here, nothing is created, so this can be called before an object
    // exists or after it is gone. A name that object_name() rejects gives an empty string.
    if (!object_name("map", name.c_str(), file, sizeof(file))) {
        return "";
    }
    return std::string(object_dir_path()) + "/" + file;
}

bool
exists(const std::string &path)
{
    // lstat() looks at the entry itself, so a dangling symlink would still count as existing.
    // Every failure reads as absent, not just a missing entry.
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

TEST(Memory, ObjectDirectoryIsPrivate)
{
    ASSERT_TRUE(object_dir_init());
    struct stat st;
    ASSERT_EQ(lstat(object_dir_path(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask keeps the setuid, setgid and sticky bits besides the permissions, so a mode such as
    // 01700 would fail here too.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, geteuid());
}

TEST(Memory, UnnamedMappingViewsShareContents)
{
    HANDLE m = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr,
                                  PAGE_READWRITE, 0, ZONE, nullptr);
    ASSERT_NE(m, 0);
    EXPECT_GE(m, 3);
    // A length of 0 maps everything from the offset to the end, so this view and the next, which
    // names ZONE explicitly, cover the same bytes.
    char *a = (char *) MapViewOfFile(m, FILE_MAP_WRITE, 0, 0, 0);
    char *b = (char *) MapViewOfFile(m, FILE_MAP_WRITE, 0, 0, ZONE);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ((uintptr_t) a % 65536, 0u);
    EXPECT_EQ((uintptr_t) b % 65536, 0u);
    EXPECT_EQ(a[ZONE - 1], 0);
    a[ZONE - 1] = 'x';
    EXPECT_EQ(b[ZONE - 1], 'x');

    /* Views outlive the handle. */
    CloseHandle(m);
    // With the handle closed, only the two views keep the memory alive. Writing through one and
    // reading through the other shows they still share it.
    b[0] = 'y';
    EXPECT_EQ(a[0], 'y');
    EXPECT_TRUE(UnmapViewOfFile(a));
    EXPECT_TRUE(UnmapViewOfFile(b));
}

TEST(Memory, BadMappingArguments)
{
    EXPECT_EQ(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr,
                                 PAGE_READWRITE, 0, 0, nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    HANDLE m = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr,
                                  PAGE_READWRITE, 0, ZONE, nullptr);
    ASSERT_NE(m, 0);
    // 4096 is a whole page but not a multiple of 65536, so an offset that plain mmap() would take
    // must be refused here.
    EXPECT_EQ(MapViewOfFile(m, FILE_MAP_WRITE, 0, 4096, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MAPPED_ALIGNMENT);
    // One byte past the end of the mapping. Only the null result is checked for this case, not the
    // error code.
    EXPECT_EQ(MapViewOfFile(m, FILE_MAP_WRITE, 0, 0, ZONE + 1), nullptr);
    EXPECT_EQ(MapViewOfFileEx(m, FILE_MAP_WRITE, 0, 0, 0,
                              (LPVOID) (SHM_PLACEMENT_BASE + 4096)), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MAPPED_ALIGNMENT);
    EXPECT_EQ(MapViewOfFile(12345, FILE_MAP_WRITE, 0, 0, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    CloseHandle(m);
}

TEST(Memory, NamedMappingLastCloseRemovesTheName)
{
    std::string name = unique_name("last");
    HANDLE a = named_mapping(name);
    ASSERT_NE(a, 0);
    // This must come before any other call that could set the last error. ERROR_SUCCESS means the
    // name was new, where the second creation below must report ERROR_ALREADY_EXISTS.
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    std::string path = map_file(name);
    EXPECT_TRUE(exists(path));

    HANDLE b = named_mapping(name);
    ASSERT_NE(b, 0);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    char *pa = (char *) MapViewOfFile(a, FILE_MAP_WRITE, 0, 0, 0);
    char *pb = (char *) MapViewOfFile(b, FILE_MAP_WRITE, 0, 0, 0);
    ASSERT_TRUE(pa && pb);
    pa[100] = 42;
    EXPECT_EQ(pb[100], 42);

    // Two handles and two views hold the object, and they are released in mixed order: handle a,
    // view pa, handle b, view pb. The name has to survive the first three releases and vanish with
    // the fourth.
    CloseHandle(a);
    UnmapViewOfFile(pa);
    EXPECT_TRUE(exists(path));
    CloseHandle(b);
    EXPECT_TRUE(exists(path));   /* the view still holds it */
    // The name can still be opened while just a view remains. This handle is one more holder, so
    // it is closed before pb is unmapped; otherwise that unmap would not be the last release.
    HANDLE o = OpenFileMappingA(FILE_MAP_WRITE, FALSE, name.c_str());
    EXPECT_NE(o, 0);
    CloseHandle(o);
    UnmapViewOfFile(pb);
    EXPECT_FALSE(exists(path));

    EXPECT_EQ(OpenFileMappingA(FILE_MAP_WRITE, FALSE, name.c_str()), 0);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(Memory, TwoProcessesShareAMappingAndTheSecondSeesExists)
{
    std::string name = unique_name("share");
    HANDLE m = named_mapping(name);
    ASSERT_NE(m, 0);
    ASSERT_EQ(GetLastError(), ERROR_SUCCESS);
    char *p = (char *) MapViewOfFile(m, FILE_MAP_WRITE, 0, 0, 0);
    ASSERT_NE(p, nullptr);
    memcpy(p, "ping", 4);

    PROCESS_INFORMATION pi;
    ASSERT_TRUE(spawn_helper({ "map-open", name, std::to_string(ZONE) },
                             &pi));
    // Waiting for the helper to exit comes before the memory is read, so the comparison can't race
    // with its write. The reply is expected at offset 4, beside the "ping" and not over it.
    EXPECT_EQ(wait_exit(pi), 0u);
    close_pi(pi);
    EXPECT_EQ(memcmp(p + 4, "pong", 4), 0);

    UnmapViewOfFile(p);
    CloseHandle(m);
}

TEST(Memory, KilledCreatorsLeftoversAreNewAndZeroed)
{
    std::string name = unique_name("stale");
    std::string ready = unique_name("ready");
    // Manual reset and initially unset. It is created before the helper is spawned, so the name
    // already exists when the helper needs it to report that it is ready.
    HANDLE rev = CreateEventA(nullptr, TRUE, FALSE, ready.c_str());
    ASSERT_NE(rev, 0);

    PROCESS_INFORMATION pi;
    ASSERT_TRUE(spawn_helper({ "map-hold", name, std::to_string(ZONE),
                               ready }, &pi));
    ASSERT_EQ(WaitForSingleObject(rev, LONG_WAIT_MS), WAIT_OBJECT_0);

    /* While the creator lives, the name is in use. */
    HANDLE live = named_mapping(name);
    ASSERT_NE(live, 0);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    unsigned char *lp = (unsigned char *) MapViewOfFile(live, FILE_MAP_READ,
                                                        0, 0, 0);
    ASSERT_NE(lp, nullptr);
    EXPECT_EQ(lp[ZONE - 1], 0xAB);
    // This process must drop its own view and handle before the kill. Either one would keep the
    // object in use, and the name would then rightly count as live.
    UnmapViewOfFile(lp);
    CloseHandle(live);

    kill_and_wait(pi);
    close_pi(pi);
    /* The killed creator could not remove its name.  (A test process
     * starting meanwhile may sweep it away; what follows must hold in
     * both cases.) */

    EXPECT_EQ(OpenFileMappingA(FILE_MAP_WRITE, FALSE, name.c_str()), 0);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    HANDLE m = named_mapping(name);
    ASSERT_NE(m, 0);
    // ERROR_SUCCESS, not ERROR_ALREADY_EXISTS: a file left by a dead creator must not make the
    // caller believe that someone else has set up the contents.
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    unsigned char *p = (unsigned char *) MapViewOfFile(m, FILE_MAP_WRITE,
                                                       0, 0, 0);
    ASSERT_NE(p, nullptr);
    size_t nonzero = 0;
    for (size_t i = 0; i < ZONE; i++) {
        // Adds one for each byte that isn't zero. Counting first gives a single failure with a
        // total instead of up to 262144 separate ones.
        nonzero += p[i] != 0;
    }
    EXPECT_EQ(nonzero, 0u);
    UnmapViewOfFile(p);
    CloseHandle(m);
    CloseHandle(rev);
}

TEST(Memory, TakenAddressFailsWithoutClobberingAndPlacementFallsBack)
{
    /* Occupy a granule-aligned range with memory that is not a view. */
    size_t span = ZONE + 65536;
    char *probe = (char *) mmap(nullptr, span, PROT_READ | PROT_WRITE,
                                MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(probe, MAP_FAILED);
    char *taken = (char *) (((uintptr_t) probe + 65535) & ~(uintptr_t) 65535);
    memset(taken, 0x5A, ZONE);

    HANDLE m = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr,
                                  PAGE_READWRITE, 0, ZONE, nullptr);
    ASSERT_NE(m, 0);
    // The address is properly aligned, so the refusal can come only from the range being occupied.
    // The pattern bytes checked next would be lost if the view had been placed over it.
    EXPECT_EQ(MapViewOfFileEx(m, FILE_MAP_WRITE, 0, 0, 0, taken), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
    EXPECT_EQ(taken[0], 0x5A);
    EXPECT_EQ(taken[ZONE - 1], 0x5A);

    /* Anywhere else works, and that address can be asked for again. */
    char *v = (char *) MapViewOfFile(m, FILE_MAP_WRITE, 0, 0, 0);
    ASSERT_NE(v, nullptr);
    // The value belongs to the mapping, not to this view. The open handle m keeps it across the
    // unmap, and it must reappear in the view mapped again below.
    v[7] = 7;
    ASSERT_TRUE(UnmapViewOfFile(v));
    char *again = (char *) MapViewOfFileEx(m, FILE_MAP_WRITE, 0, 0, 0, v);
    EXPECT_EQ(again, v);
    if (again) {
        EXPECT_EQ(again[7], 7);
        UnmapViewOfFile(again);
    }
    CloseHandle(m);
    munmap(probe, span);
}

TEST(Memory, ViewAtThePlacementBase)
{
    HANDLE m = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr,
                                  PAGE_READWRITE, 0, ZONE, nullptr);
    ASSERT_NE(m, 0);
    void *base = (void *) SHM_PLACEMENT_BASE;
    void *v = MapViewOfFileEx(m, FILE_MAP_WRITE, 0, 0, 0, base);
    /* The base is normally free; if some other test holds it, the call
     * must have failed cleanly instead. */
    if (v == nullptr) {
        EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
    } else {
        EXPECT_EQ(v, base);
        EXPECT_TRUE(UnmapViewOfFile(v));
    }
    CloseHandle(m);
}

TEST(Memory, ForeignAddressesAreNeverUnmapped)
{
    char *heap = (char *) malloc(100000);
    ASSERT_NE(heap, nullptr);
    char *own = (char *) mmap(nullptr, 65536, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(own, MAP_FAILED);
    own[0] = 1;

    HANDLE m = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr,
                                  PAGE_READWRITE, 0, ZONE, nullptr);
    char *v = (char *) MapViewOfFile(m, FILE_MAP_WRITE, 0, 0, 0);
    ASSERT_NE(v, nullptr);

    // A heap block, a plain mmap() region, an aligned address inside the view, an unaligned one
    // inside it, and null. Just the exact start of a live view may be accepted.
    const void *foreign[] = { heap, own, v + 65536, v + 1, nullptr };
    for (const void *p : foreign) {
        EXPECT_FALSE(UnmapViewOfFile(p)) << p;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
    }
    own[0] = 2;                  /* still mapped */
    // Would fault if the attempts with v + 65536 or v + 1 had taken away part of the view.
    v[ZONE - 1] = 3;
    EXPECT_TRUE(UnmapViewOfFile(v));
    EXPECT_FALSE(UnmapViewOfFile(v));   /* not twice */

    munmap(own, 65536);
    free(heap);
    CloseHandle(m);
}

TEST(Memory, NamesCannotLeaveTheObjectDirectory)
{
    // The process id keeps names from separate runs apart, so a file made by another run can't
    // upset the checks outside the directory.
    std::string tag = std::to_string(getpid());
    const std::string names[] = {
        "../vlnescape" + tag, "a/../../vlnescape" + tag, "Global\\..",
        "Global\\x/y" + tag, "..\\..\\vlnescape" + tag
    };
    for (const std::string &name : names) {
        char file[256];
        // These names are accepted, not refused: each must become a single path component without
        // a slash or "..", and must then work for a real mapping.
        ASSERT_TRUE(object_name("map", name.c_str(), file, sizeof(file)));
        EXPECT_EQ(strchr(file, '/'), nullptr) << file;
        EXPECT_EQ(strstr(file, ".."), nullptr) << file;

        HANDLE m = named_mapping(name, 65536);
        ASSERT_NE(m, 0) << name;
        EXPECT_TRUE(exists(map_file(name)));
        CloseHandle(m);
    }
    // From a directory directly under /dev/shm, one ".." would land in /dev/shm and two in /dev,
    // so both places are checked.
    EXPECT_FALSE(exists("/dev/shm/vlnescape" + tag));
    EXPECT_FALSE(exists("/dev/vlnescape" + tag));

    char file[256];
    // The prefix with nothing after it names no object.
    EXPECT_FALSE(object_name("map", "Global\\", file, sizeof(file)));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
    // A name that is too long must fail outright. Cutting it short could make two different names
    // meet in one file.
    EXPECT_FALSE(object_name("map", std::string(300, 'x').c_str(), file,
                             sizeof(file)));
    EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
}

TEST(Memory, ObjectOfAnotherUserIsRefused)
{
    std::string name = unique_name("foreign");
    std::string path = map_file(name);
    // O_EXCL makes sure the file is planted by this test and was not there already. Giving it away
    // with fchown() needs root.
    int fd = open(path.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
    ASSERT_NE(fd, -1);
    ASSERT_EQ(fchown(fd, 65534, 65534), 0);
    close(fd);

    EXPECT_EQ(named_mapping(name), 0);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(OpenFileMappingA(FILE_MAP_WRITE, FALSE, name.c_str()), 0);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

    /* Ours, but readable by others: refused too. */
    ASSERT_EQ(chown(path.c_str(), geteuid(), getegid()), 0);
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    EXPECT_EQ(named_mapping(name), 0);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    unlink(path.c_str());
}

// Each refused row differs from the "private" row in just one of mode, owner or link, so a failing
// case points to the rule that broke.
struct dir_case {
    const char *label;
    mode_t      mode;
    uid_t       owner;       /* (uid_t) -1: the test's own user */
    bool        link;
    bool        ok;
};

class ObjectDirCheck : public ::testing::TestWithParam<dir_case> {};

TEST_P(ObjectDirCheck, OwnerModeAndLink)
{
    const dir_case &c = GetParam();
    std::string base = scratch_dir();
    std::string dir = base + "/objects";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    // mkdir() filters its mode through the umask, and chmod() does not, so the exact mode of the
    // row is set separately.
    ASSERT_EQ(chmod(dir.c_str(), c.mode), 0);
    if (c.owner != (uid_t) -1) {
        ASSERT_EQ(chown(dir.c_str(), c.owner, c.owner), 0);
    }
    std::string probe = dir;
    if (c.link) {
        // The link leads to a directory that would pass by itself, so the refusal must come from
        // the link.
        probe = base + "/link";
        ASSERT_EQ(symlink(dir.c_str(), probe.c_str()), 0);
    }

    int fd = object_dir_open(probe.c_str(), false);
    if (c.ok) {
        // Descriptors 0 to 2 are the standard streams; the directory must not take one of their
        // places.
        EXPECT_GE(fd, 3);
    } else {
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    }
    if (fd != -1) {
        close(fd);
    }
    // Fails harmlessly in the rows without a link. The entries have to go before rmdir(), which
    // removes only empty directories.
    unlink((base + "/link").c_str());
    rmdir(dir.c_str());
    rmdir(base.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Memory, ObjectDirCheck,
    ::testing::Values(dir_case{ "private", 0700, (uid_t) -1, false, true },
                      dir_case{ "group_readable", 0750, (uid_t) -1, false,
                                false },
                      dir_case{ "world_open", 0777, (uid_t) -1, false, false },
                      dir_case{ "sticky", 01700, (uid_t) -1, false, false },
                      dir_case{ "other_owner", 0700, 65534, false, false },
                      dir_case{ "symlink", 0700, (uid_t) -1, true, false }),
    [](const ::testing::TestParamInfo<dir_case> &i) {
        // The label becomes part of the test's name, so labels must be unique and use only
        // letters, digits and underscores.
        return std::string(i.param.label);
    });

TEST(Memory, ObjectDirectoryCreatedWhenMissing)
{
    std::string base = scratch_dir();
    std::string dir = base + "/fresh";
    // With no umask, the 0700 seen below must come from object_dir_open() itself and not from an
    // inherited mask. The mask belongs to the whole process, so it is put back right after the
    // call.
    mode_t old = umask(0);
    int fd = object_dir_open(dir.c_str(), true);
    umask(old);
    ASSERT_GE(fd, 3);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    close(fd);
    rmdir(dir.c_str());
    rmdir(base.c_str());
}

TEST(Memory, AnotherUserCannotEnterTheObjectDirectory)
{
    /* Tests run as root, whom no mode stops; a child that drops to
     * another user shows what that user meets. */
    std::string name = unique_name("peek");
    HANDLE m = named_mapping(name, 65536);
    ASSERT_NE(m, 0);
    std::string path = map_file(name);

    pid_t pid = fork();
    if (pid == 0) {
        // The group goes first: once setuid() has given up root, setgid() would no longer be
        // permitted.
        if (setgid(65534) != 0 || setuid(65534) != 0) {
            // _exit() keeps the forked copy from running the test framework's exit work. Status 10
            // means the user could not be changed, 11 that at least one open succeeded, and 0 that
            // all three were refused.
            _exit(10);
        }
        int fd = open(path.c_str(), O_RDONLY);
        int dfd = open(object_dir_path(), O_RDONLY | O_DIRECTORY);
        int nfd = open((std::string(object_dir_path()) + "/x").c_str(),
                       O_CREAT | O_RDWR, 0600);
        _exit(fd == -1 && dfd == -1 && nfd == -1 ? 0 : 11);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    CloseHandle(m);
}

TEST(Memory, FullShmFailsAtCreation)
{
    /* Far more than /dev/shm can hold: refused now, not with SIGBUS later. */
    std::string name = unique_name("huge");
    // The size is split into halves: 0x4000 in the high one is 0x4000 * 2^32 bytes, or 64 TiB.
    // Code that looked only at the low half would see 0.
    HANDLE m = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr,
                                  PAGE_READWRITE, 0x4000, 0, name.c_str());
    EXPECT_EQ(m, 0);
    EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
    EXPECT_FALSE(exists(map_file(name)));
}

TEST(Memory, FileMapping)
{
    std::string dir = scratch_dir();
    std::string path = dir + "/data";
    int fd = open(path.c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_NE(fd, -1);
    ASSERT_EQ(write(fd, "hello", 5), 5);

    // A plain descriptor serves as the file handle. With both size halves 0, the mapping takes the
    // file's present size, five bytes here.
    HANDLE m = CreateFileMappingA(fd, nullptr, PAGE_READONLY, 0, 0, nullptr);
    ASSERT_NE(m, 0);
    const char *p = (const char *) MapViewOfFile(m, FILE_MAP_READ, 0, 0, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(memcmp(p, "hello", 5), 0);
    // A view can't ask for more access than its mapping was created with.
    EXPECT_EQ(MapViewOfFile(m, FILE_MAP_WRITE, 0, 0, 0), nullptr);
    UnmapViewOfFile(p);
    CloseHandle(m);

    /* A larger size grows the file, as Windows does. */
    m = CreateFileMappingA(fd, nullptr, PAGE_READWRITE, 0, 65536, nullptr);
    ASSERT_NE(m, 0);
    struct stat st;
    fstat(fd, &st);
    EXPECT_EQ(st.st_size, 65536);
    CloseHandle(m);

    int empty = open((dir + "/empty").c_str(), O_CREAT | O_RDWR, 0600);
    // Size 0 means the file's own size, and an empty file leaves nothing to map.
    EXPECT_EQ(CreateFileMappingA(empty, nullptr, PAGE_READONLY, 0, 0,
                                 nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_FILE_INVALID);
    close(empty);
    close(fd);
    unlink((dir + "/empty").c_str());
    unlink(path.c_str());
    rmdir(dir.c_str());
}

TEST(Memory, ExitProcessReleasesNamedObjects)
{
    std::string name = unique_name("exitproc");
    PROCESS_INFORMATION pi;
    ASSERT_TRUE(spawn_helper({ "exit-process", name }, &pi));
    EXPECT_EQ(wait_exit(pi), 5u);
    close_pi(pi);
    // Unlike a killed process, one that ends through its exit call must take its names with it.
    // This process never opened the name, so it cannot have kept or removed it.
    EXPECT_FALSE(exists(map_file(name)));
}

TEST(Memory, LeftoversOfDeadProcessesAreSweptAtStart)
{
    std::string dir = object_dir_path();
    std::string stale_map = unique_name("swept_map");
    std::string stale_event = unique_name("swept_event");
    std::string live_map = unique_name("kept_map");
    std::string live_event = unique_name("kept_event");
    char file[256];

    /* Leftovers: files nobody holds, as a killed process leaves them. */
    ASSERT_TRUE(object_name("map", stale_map.c_str(), file, sizeof(file)));
    std::string stale_map_path = dir + "/" + file;
    // Created directly and not through the API, so once closed the file has no holder. The event
    // leftover below is a FIFO for the same reason.
    int fd = open(stale_map_path.c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_NE(fd, -1);
    close(fd);
    ASSERT_TRUE(object_name("event", stale_event.c_str(), file,
                            sizeof(file)));
    std::string stale_event_path = dir + "/" + file;
    ASSERT_EQ(mkfifo(stale_event_path.c_str(), 0600), 0);

    // Held open until after the helper has run, so the sweep meets live objects and dead ones side
    // by side.
    HANDLE m = named_mapping(live_map, 65536);
    HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, live_event.c_str());
    ASSERT_TRUE(m && ev);

    /* A process that starts using the directory cleans up. */
    PROCESS_INFORMATION pi;
    ASSERT_TRUE(spawn_helper({ "open-dir" }, &pi));
    EXPECT_EQ(wait_exit(pi), 0u);
    close_pi(pi);

    EXPECT_FALSE(exists(stale_map_path));
    EXPECT_FALSE(exists(stale_event_path));
    EXPECT_TRUE(exists(map_file(live_map)));
    // Opening the event by name shows that it still works, which a check for its file alone would
    // not.
    HANDLE op = OpenEventA(EVENT_MODIFY_STATE, FALSE, live_event.c_str());
    EXPECT_NE(op, 0);
    CloseHandle(op);
    CloseHandle(ev);
    CloseHandle(m);
}

} /* namespace */
