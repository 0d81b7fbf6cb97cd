/*
 * Tests how shared memory zones are created, placed at predictable addresses, shared by name and
 * moved to another address, first within one process and then between a parent and helper
 * processes it starts. A fixture points the global settings at the test's own values, hands out
 * zone records whose log lines are captured in memory, and frees the zones before it puts the
 * globals back. The tests then compare addresses, handles, contents and captured log text. The
 * next base address carries over from one test to the next in the same process, so tests read it
 * first and check relative to it. A derived fixture adds a scratch directory and starts the
 * helper, whose own log goes to a file and not to the captured lines.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "velno.h"
#include "log_capture_util.h"
#include "win32_object.h"
#include "../platform/proc_test_util.h"
#include "../platform/shm_test_util.h"

namespace {

using vln_test::captured_line;

bool
contains(const std::string &s, const std::string &part)
{
    return s.find(part) != std::string::npos;
}

// Formats a pointer the way the expected log lines show it: 16 upper-case hex digits, zero padded,
// without a 0x prefix. 0x47047e00000 becomes 0000047047E00000.
std::string
hex_ptr(const void *p)
{
    char buf[32];
    snprintf(buf, sizeof(buf), "%016llX", (unsigned long long) (uintptr_t) p);
    return buf;
}

class ShmemTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        win32::SYSTEM_INFO  si;

        // These globals are shared by all tests in the process, so they are saved before the first
        // change and restored in TearDown.
        saved_granularity_ = vln_allocation_granularity;
        saved_use_stderr_ = vln_use_stderr;
        memcpy(saved_unique_, vln_unique, sizeof(saved_unique_));

        win32::GetSystemInfo(&si);
        // aligned() rounds with this same value, so the expected addresses follow the granularity
        // the layer reports and not a fixed number.
        vln_allocation_granularity = si.dwAllocationGranularity;
        vln_use_stderr = 0;

        /* as a master does: its pid, also handed down to its children */
        snprintf(vln_unique, sizeof(vln_unique), "%d", (int) getpid());
        win32::SetEnvironmentVariableA("vln_unique", vln_unique);

        // The captured lines belong to the fixture object, which is new for each test, so counts
        // start at zero every time. The debug level must be on, because the retry without a base
        // address is logged there.
        log_ = {};
        log_.log_level = VLN_LOG_DEBUG | VLN_LOG_DEBUG_CORE;
        log_.writer = vln_test::capture_line_writer;
        log_.wdata = &lines_;
    }

    void TearDown() override
    {
        // Zones are freed while log_ and the globals still hold the test's values, since freeing a
        // zone may log through shm.log. A record whose view or handle is already gone can be
        // passed again, so tests may free zones themselves.
        for (zone_rec *z : zones_) {
            vln_shm_free(&z->shm);
            delete z;
        }
        // A null value removes the variable, so nothing started later inherits this test's value.
        win32::SetEnvironmentVariableA("vln_unique", nullptr);
        memcpy(vln_unique, saved_unique_, sizeof(saved_unique_));
        vln_use_stderr = saved_use_stderr_;
        vln_allocation_granularity = saved_granularity_;
    }

    /* A zone record that TearDown frees. */
    vln_shm_t *zone(const std::string &name, size_t size)
    {
        // The record lives on the heap because shm.name.data points into its own string. A short
        // string keeps its characters inside the object, so moving or copying the record would
        // leave that pointer dangling.
        zone_rec *z = new zone_rec();
        z->name = name;
        z->shm.name.data = (u_char *) z->name.data();
        z->shm.name.len = z->name.size();
        z->shm.size = size;
        z->shm.log = &log_;
        zones_.push_back(z);
        return &z->shm;
    }

    // Returns names such as shmtest_first_1. The counter is shared by all tests in the process, so
    // a name is not met again even if an earlier object still exists; vln_unique separates runs in
    // different processes.
    std::string fresh_name(const std::string &tag)
    {
        static int counter;
        return "shmtest_" + tag + "_" + std::to_string(++counter);
    }

    // Counts captured lines whose level equals the given one exactly and whose text contains the
    // part. Tests expect 1 to prove that a message came once, or 0 to prove that a step neither
    // failed nor ran.
    size_t count(vln_uint_t level, const std::string &part)
    {
        size_t n = 0;
        for (const captured_line &l : lines_) {
            n += (l.level == level && contains(l.text, part)) ? 1 : 0;
        }
        return n;
    }

    size_t count_level(vln_uint_t level)
    {
        size_t n = 0;
        for (const captured_line &l : lines_) {
            n += l.level == level ? 1 : 0;
        }
        return n;
    }

    // Size a zone takes up in the address range: with a granularity of 65536, 100000 gives 131072
    // and 65536 stays 65536.
    size_t aligned(size_t size)
    {
        return vln_align(size, vln_allocation_granularity);
    }

    // Path of the file behind a zone's mapping object. It is built from the current vln_unique, so
    // call it before a test changes that value.
    std::string object_file(const std::string &zone_name)
    {
        char file[256];
        std::string full = zone_name + "_" + vln_unique;
        EXPECT_TRUE(win32::object_name("map", full.c_str(), file,
                                       sizeof(file)));
        return std::string(win32::object_dir_path()) + "/" + file;
    }

    std::vector<captured_line>  lines_;
    vln_log_t                   log_;

private:
    // Owns the characters that shm.name.data refers to, so both must live and die together.
    struct zone_rec {
        vln_shm_t    shm;
        std::string  name;
    };

    std::vector<zone_rec *>     zones_;
    vln_uint_t                  saved_granularity_;
    vln_uint_t                  saved_use_stderr_;
    char                        saved_unique_[VLN_UNIQUE_LEN];
};


TEST_F(ShmemTest, PlacementStartsAtTheBuildsAddress)
{
#if defined(VLN_SANITIZER_BUILD) && VLN_SANITIZER_BUILD
    EXPECT_EQ(VLN_SHM_START, (uintptr_t) 0x7e8000000000ULL);
#else
    EXPECT_EQ(VLN_SHM_START, (uintptr_t) 0x47047e00000ULL);
#endif
    /* the layer keeps its own copy for its checks; both must agree */
    EXPECT_EQ(VLN_SHM_START, win32::SHM_PLACEMENT_BASE);
    // Earlier tests in the same process may already have moved the next base on, hence at least
    // the start and not equal to it.
    EXPECT_GE((uintptr_t) vln_shm_next_base(), VLN_SHM_START);
}

TEST_F(ShmemTest, ZonesArePlacedOneAfterAnotherByGranules)
{
    u_char *base = vln_shm_next_base();

    vln_shm_t *a = zone(fresh_name("first"), 100000);
    ASSERT_EQ(vln_shm_alloc(a), VLN_OK);
    EXPECT_EQ(a->addr, base);
    EXPECT_EQ(a->exists, 0u);
    EXPECT_NE(a->handle, 0);
    // The size is not a whole number of granules here, so this shows that the next base moves by
    // the rounded size and not by the 100000 bytes asked for.
    EXPECT_EQ(vln_shm_next_base(), base + aligned(100000));

    vln_shm_t *b = zone(fresh_name("second"), 65536);
    ASSERT_EQ(vln_shm_alloc(b), VLN_OK);
    EXPECT_EQ(b->addr, base + aligned(100000));
    EXPECT_EQ(vln_shm_next_base(), base + aligned(100000) + aligned(65536));

    /* both whole views are writable and separate */
    memset(a->addr, 0xa5, a->size);
    memset(b->addr, 0x5a, b->size);
    EXPECT_EQ(a->addr[a->size - 1], 0xa5);
    EXPECT_EQ(b->addr[0], 0x5a);
    EXPECT_EQ(count_level(VLN_LOG_ALERT), 0u);
}

TEST_F(ShmemTest, TakenBaseMapsElsewhereAndLeavesTheBase)
{
    u_char *base = vln_shm_next_base();
    // MAP_FIXED_NOREPLACE fails instead of replacing an existing mapping, so the test cannot wipe
    // out something in use. The address is still checked, because a kernel that does not know the
    // flag treats it as a mere hint.
    void *block = mmap(base, 65536, PROT_READ,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE,
                       -1, 0);
    ASSERT_EQ(block, (void *) base);

    std::string name = fresh_name("displaced");
    vln_shm_t *a = zone(name, 65536);
    ASSERT_EQ(vln_shm_alloc(a), VLN_OK);
    EXPECT_NE(a->addr, nullptr);
    EXPECT_NE(a->addr, base);
    // A view that landed elsewhere must not advance the base, or the zones after it would no
    // longer sit where another process with the same sizes puts them.
    EXPECT_EQ(vln_shm_next_base(), base);
    EXPECT_EQ(count(VLN_LOG_DEBUG,
                    "MapViewOfFileEx(65536, " + hex_ptr(base)
                    + ") of file mapping \"" + name
                    + "\" failed, retry without a base address"),
              1u);
    a->addr[0] = 1;

    munmap(block, 65536);

    /* the next zone takes the place the displaced one could not */
    vln_shm_t *b = zone(fresh_name("next"), 65536);
    ASSERT_EQ(vln_shm_alloc(b), VLN_OK);
    EXPECT_EQ(b->addr, base);
    EXPECT_EQ(vln_shm_next_base(), base + 65536);
}

TEST_F(ShmemTest, MappingIsNamedAfterZoneAndMasterAndOwnerOnly)
{
    std::string name = fresh_name("named");
    vln_shm_t *a = zone(name, 65536);
    ASSERT_EQ(vln_shm_alloc(a), VLN_OK);

    std::string full = name + "_" + vln_unique;
    // Opens the object by its full name, independently of the zone code. The write through a->addr
    // seen in this view proves that the name leads to the same memory and not just to some object.
    win32::HANDLE h = win32::OpenFileMappingA(win32::FILE_MAP_WRITE, FALSE,
                                              full.c_str());
    ASSERT_NE(h, 0) << full;
    void *view = win32::MapViewOfFile(h, win32::FILE_MAP_WRITE, 0, 0, 65536);
    ASSERT_NE(view, nullptr);
    a->addr[100] = 77;
    EXPECT_EQ(((u_char *) view)[100], 77);
    EXPECT_TRUE(win32::UnmapViewOfFile(view));
    EXPECT_TRUE(win32::CloseHandle(h));

    struct stat st;
    ASSERT_EQ(stat(object_file(name).c_str(), &st), 0);
    // The mask keeps the set-id and sticky bits too, so the check fails on those as well as on
    // group or other access.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());

    /* another master's zone of the same name is another object */
    char other[VLN_UNIQUE_LEN];
    memcpy(other, vln_unique, sizeof(other));
    // Only the suffix of the mapping name changes, to the pid plus one. The object must therefore
    // be new: exists is 0, and byte 100 reads 0 although the first zone holds 77 there.
    snprintf(vln_unique, sizeof(vln_unique), "%d", (int) getpid() + 1);
    vln_shm_t *b = zone(name, 65536);
    ASSERT_EQ(vln_shm_alloc(b), VLN_OK);
    EXPECT_EQ(b->exists, 0u);
    EXPECT_EQ(b->addr[100], 0);
    memcpy(vln_unique, other, sizeof(other));
}

TEST_F(ShmemTest, SecondMappingOfANameExistsAndSharesContents)
{
    // Both records stay mapped in one process, so the second cannot get the first one's address.
    // One write goes in each direction, and offset 131071 is the last byte of the 131072, so the
    // views share their full length.
    std::string name = fresh_name("twice");
    vln_shm_t *a = zone(name, 131072);
    vln_shm_t *b = zone(name, 131072);
    ASSERT_EQ(vln_shm_alloc(a), VLN_OK);
    EXPECT_EQ(a->exists, 0u);
    ASSERT_EQ(vln_shm_alloc(b), VLN_OK);
    EXPECT_EQ(b->exists, 1u);
    EXPECT_NE(a->addr, b->addr);

    a->addr[131071] = 42;
    b->addr[0] = 24;
    EXPECT_EQ(b->addr[131071], 42);
    EXPECT_EQ(a->addr[0], 24);
}

TEST_F(ShmemTest, RemapMovesTheViewAndKeepsContents)
{
    std::string name = fresh_name("move");
    vln_shm_t *a = zone(name, 65536);
    vln_shm_t *b = zone(name, 65536);
    ASSERT_EQ(vln_shm_alloc(a), VLN_OK);
    ASSERT_EQ(vln_shm_alloc(b), VLN_OK);
    // Plays a worker that mapped the zone at one address and must move to the address its creator
    // recorded. The recorded place has to be vacated by freeing the first zone before the remap.
    u_char *recorded = a->addr;
    u_char *old = b->addr;
    a->addr[10] = 99;

    /* the creator's view goes; b's handle keeps the object alive */
    vln_shm_free(a);
    EXPECT_EQ(a->addr, nullptr);
    EXPECT_EQ(a->handle, 0);

    ASSERT_EQ(vln_shm_remap(b, recorded), VLN_OK);
    EXPECT_EQ(b->addr, recorded);
    EXPECT_EQ(b->addr[10], 99);
    /* the old view is no longer there */
    EXPECT_FALSE(win32::UnmapViewOfFile(old));
    EXPECT_EQ(win32::GetLastError(), win32::ERROR_INVALID_ADDRESS);
    EXPECT_EQ(count_level(VLN_LOG_ALERT), 0u);
}

TEST_F(ShmemTest, FailedRemapLeavesNoViewToUnmapTwice)
{
    std::string name = fresh_name("taken");
    vln_shm_t *a = zone(name, 65536);
    vln_shm_t *b = zone(name, 65536);
    ASSERT_EQ(vln_shm_alloc(a), VLN_OK);
    ASSERT_EQ(vln_shm_alloc(b), VLN_OK);
    ASSERT_EQ(b->exists, 1u);
    a->addr[0] = 7;

    /* a's own view holds the recorded address */
    EXPECT_EQ(vln_shm_remap(b, a->addr), VLN_ERROR);
    EXPECT_EQ(count(VLN_LOG_ALERT,
                    "MapViewOfFileEx(65536, " + hex_ptr(a->addr)
                    + ") of file mapping \"" + name + "\" failed"),
              1u);
    // The remap gives up the old view before it tries the new address, so a failure leaves the
    // record with no view but with its handle. The null address is what tells a later free or
    // remap that there is nothing to unmap.
    EXPECT_EQ(b->addr, nullptr);
    EXPECT_NE(b->handle, 0);

    /* what a rollback does next: nothing is unmapped twice */
    vln_shm_free(b);
    // The first free closes the handle and clears it, so the second finds neither a view nor a
    // handle and logs nothing.
    EXPECT_EQ(b->handle, 0);
    vln_shm_free(b);
    EXPECT_EQ(count(VLN_LOG_ALERT, "UnmapViewOfFile("), 0u);
    EXPECT_EQ(count(VLN_LOG_ALERT, "CloseHandle("), 0u);
    EXPECT_EQ(a->addr[0], 7);
}

TEST_F(ShmemTest, RecordWithoutViewCanBeRemappedAgain)
{
    std::string name = fresh_name("retry");
    vln_shm_t *a = zone(name, 65536);
    vln_shm_t *b = zone(name, 65536);
    ASSERT_EQ(vln_shm_alloc(a), VLN_OK);
    ASSERT_EQ(vln_shm_alloc(b), VLN_OK);
    u_char *recorded = a->addr;
    recorded[5] = 55;

    // The first attempt is made to fail while the other zone still occupies the address. It leaves
    // a record with a handle and a null address, the state the second attempt starts from.
    ASSERT_EQ(vln_shm_remap(b, recorded), VLN_ERROR);
    ASSERT_EQ(b->addr, nullptr);

    vln_shm_free(a);
    // Once the address is free the kept handle is enough to map again. The unmap step must be
    // skipped for the null address, which the zero count of unmap alerts below confirms.
    ASSERT_EQ(vln_shm_remap(b, recorded), VLN_OK);
    EXPECT_EQ(b->addr, recorded);
    EXPECT_EQ(b->addr[5], 55);
    EXPECT_EQ(count(VLN_LOG_ALERT, "UnmapViewOfFile("), 0u);
}

TEST_F(ShmemTest, RemapOfAnAddressThatIsNoViewFailsAndKeepsIt)
{
    std::string name = fresh_name("noview");
    vln_shm_t *a = zone(name, 131072);
    ASSERT_EQ(vln_shm_alloc(a), VLN_OK);
    u_char *real = a->addr;

    /* inside the view, but not its base: the layer refuses it */
    a->addr = real + 65536;
    // The target is the next base and not an occupied address, so the failure comes from unmapping
    // the current one. The remap stops there and leaves addr as it was, instead of mapping a
    // second view.
    EXPECT_EQ(vln_shm_remap(a, vln_shm_next_base()), VLN_ERROR);
    EXPECT_EQ(count(VLN_LOG_ALERT,
                    "UnmapViewOfFile(" + hex_ptr(real + 65536)
                    + ") of file mapping \"" + name + "\" failed"),
              1u);
    EXPECT_EQ(a->addr, real + 65536);
    // Puts back the true base so that TearDown can unmap the view.
    a->addr = real;
}

// Creates the object's file beforehand and gives it to another user. Changing the owner needs root
// rights, so the test fails at fchown without them.
TEST_F(ShmemTest, ObjectOfAnotherUserIsRefused)
{
    std::string name = fresh_name("foreign");
    std::string path = object_file(name);
    // O_EXCL makes sure that the test itself made this file and may remove it. Mode 0600 matches
    // what the zone code uses, which leaves the owner as the difference.
    int fd = open(path.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
    ASSERT_NE(fd, -1) << path;
    // Removes the file on every way out of the test, including the early return of a failed
    // ASSERT.
    struct remover {
        std::string path;
        ~remover() { unlink(path.c_str()); }
    } remove_later{ path };
    ASSERT_EQ(fchown(fd, 65534, 65534), 0);
    close(fd);

    vln_shm_t *a = zone(name, 65536);
    u_char *base = vln_shm_next_base();
    EXPECT_EQ(vln_shm_alloc(a), VLN_ERROR);
    EXPECT_EQ(a->addr, nullptr);
    EXPECT_EQ(a->handle, 0);
    // A zone that failed takes no address space, so the next one still gets this base.
    EXPECT_EQ(vln_shm_next_base(), base);

    std::string full = name + "_" + vln_unique;
    ASSERT_EQ(count(VLN_LOG_ALERT,
                    "CreateFileMapping(65536, " + full + ") failed ("
                    + std::to_string(win32::ERROR_ACCESS_DENIED) + ": "),
              1u);

    /* the foreign object is left as it was */
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
}

TEST_F(ShmemTest, ExistingSmallerObjectFailsAndClosesTheMapping)
{
    std::string name = fresh_name("short");
    vln_shm_t *a = zone(name, 65536);
    ASSERT_EQ(vln_shm_alloc(a), VLN_OK);

    /* a view of the larger size would run past the object's end */
    vln_shm_t *b = zone(name, 131072);
    EXPECT_EQ(vln_shm_alloc(b), VLN_ERROR);
    EXPECT_EQ(b->addr, nullptr);
    // Opening the existing object succeeds and only the mapping fails, so the allocation has a
    // handle to close before it returns. The record ends up with neither view nor handle, and
    // closing raised no alert.
    EXPECT_EQ(b->handle, 0);
    EXPECT_EQ(count(VLN_LOG_ALERT, "MapViewOfFile(131072) of file mapping \""
                                   + name + "\" failed"),
              1u);
    EXPECT_EQ(count(VLN_LOG_ALERT, "CloseHandle("), 0u);
}


/* Two processes of one master: helper_shm plays the other one. */

class ShmemProcessTest : public ShmemTest {
protected:
    void SetUp() override
    {
        // The base part runs first, since it puts vln_unique into the environment. The helper
        // needs that value to build the same mapping names.
        ShmemTest::SetUp();
        dir_ = proc_test::scratch_dir();
        helper_log_ = dir_ + "/helper.log";
        cycle_ = {};
        cycle_.log = &log_;
    }

    void TearDown() override
    {
        // The helper's log goes first, because rmdir removes only an empty directory.
        unlink(helper_log_.c_str());
        rmdir(dir_.c_str());
        ShmemTest::TearDown();
    }

    /* Starts helper_shm with the role and arguments, as a master starts
     * a worker; the handle in *child. */
    vln_pid_t start(const std::vector<std::string> &args, win32::HANDLE *child)
    {
        std::vector<std::string> argv = { "helper_shm" };
        argv.insert(argv.end(), args.begin(), args.end());
        line_ = win32::cmdline_join(argv);
        path_ = proc_test::test_dir() + "/helper_shm";

        vln_exec_ctx_t ctx = {};
        // The context holds bare pointers into path_ and line_, so neither string may change until
        // vln_execute has returned.
        ctx.path = path_.data();
        ctx.name = (char *) "worker";
        ctx.args = line_.data();
        vln_pid_t pid = vln_execute(&cycle_, &ctx);
        *child = ctx.child;
        return pid;
    }

    // Waits for the helper and returns its exit code. One that hangs is terminated with code 1,
    // and the second wait lets it really end before the code is read, so a stuck helper gives a
    // failed comparison and not a stuck test run.
    win32::DWORD finish(win32::HANDLE child)
    {
        // Stays as the result if the exit code cannot be read.
        win32::DWORD code = 0xFFFFFFFF;
        if (win32::WaitForSingleObject(child, proc_test::LONG_WAIT_MS)
            != win32::WAIT_OBJECT_0)
        {
            win32::TerminateProcess(child, 1);
            win32::WaitForSingleObject(child, proc_test::LONG_WAIT_MS);
        }
        win32::GetExitCodeProcess(child, &code);
        win32::CloseHandle(child);
        return code;
    }

    std::string   dir_;
    // File the helper writes its log to. Its messages do not reach lines_, so tests read this file
    // to check what happened in the child.
    std::string   helper_log_;
    vln_cycle_t   cycle_;

private:
    std::string   line_;
    std::string   path_;
};

TEST_F(ShmemProcessTest, TwoWorkersSeeTheZoneAtOneAddress)
{
    std::string name = fresh_name("shared");
    std::string size = std::to_string(sizeof(shm_test::probe));
    std::string ready = proc_test::unique_name("ready");
    std::string go = proc_test::unique_name("go");

    win32::HANDLE ready_ev = win32::CreateEventA(nullptr, TRUE, FALSE,
                                                 ready.c_str());
    ASSERT_NE(ready_ev, 0);

    win32::HANDLE creator;
    ASSERT_NE(start({ "create", helper_log_, name, size, ready, go },
                    &creator), 0u);
    // The attacher may start only after the creator has signalled, otherwise it could come first
    // and create the zone itself.
    ASSERT_EQ(win32::WaitForSingleObject(ready_ev, proc_test::LONG_WAIT_MS),
              win32::WAIT_OBJECT_0);

    /* the attacher is a fresh process too: same sizes, same addresses */
    win32::HANDLE attacher;
    ASSERT_NE(start({ "attach", helper_log_, name, size }, &attacher), 0u);
    EXPECT_EQ(finish(attacher), (win32::DWORD) shm_test::HELPER_OK);

    // The event must exist by now, since it is opened here and not created. It is set only after
    // the attacher has ended, so the creator, and with it the zone, outlasts the attacher.
    win32::HANDLE go_ev = win32::OpenEventA(win32::EVENT_MODIFY_STATE, FALSE,
                                            go.c_str());
    ASSERT_NE(go_ev, 0);
    EXPECT_TRUE(win32::SetEvent(go_ev));
    EXPECT_EQ(finish(creator), (win32::DWORD) shm_test::HELPER_OK);

    std::string log = proc_test::read_file(helper_log_);
    // Both a retry at another address and a failed remap would log this call, so its absence shows
    // that the two processes got the same address at the first try.
    EXPECT_FALSE(contains(log, "MapViewOfFileEx(")) << log;
    EXPECT_EQ(count(VLN_LOG_NOTICE, "start worker process "), 2u);

    win32::CloseHandle(go_ev);
    win32::CloseHandle(ready_ev);
}

TEST_F(ShmemProcessTest, WorkerAtAnotherAddressMovesToTheRecordedOne)
{
    /* put the master's zone past the start, where a fresh worker's first
     * zone will not be */
    ASSERT_EQ(vln_shm_alloc(zone(fresh_name("pad"), 65536)), VLN_OK);

    std::string name = fresh_name("moved");
    vln_shm_t *a = zone(name, sizeof(shm_test::probe));
    ASSERT_EQ(vln_shm_alloc(a), VLN_OK);
    ASSERT_NE((uintptr_t) a->addr, VLN_SHM_START);

    // The parent takes the creator's role here and fills in the record for the helper to verify.
    // The pattern depends on the creator's pid, so bytes left by another process would not match.
    shm_test::probe *p = (shm_test::probe *) a->addr;
    p->creator_pid = (uint32_t) getpid();
    for (size_t i = 0; i < shm_test::PATTERN_LEN; i++) {
        p->pattern[i] = shm_test::pattern_byte(i, p->creator_pid);
    }
    p->recorded = (uint64_t) (uintptr_t) a->addr;
    p->pattern_ptr = (uint64_t) (uintptr_t) p->pattern;
    // The magic is stored last and with release order, so a process that reads it with acquire
    // order also sees the fields written before it.
    __atomic_store_n(&p->magic, shm_test::CREATOR_MAGIC, __ATOMIC_RELEASE);

    win32::HANDLE child;
    ASSERT_NE(start({ "attach", helper_log_, name, std::to_string(a->size) },
                    &child), 0u);
    ASSERT_EQ(finish(child), (win32::DWORD) shm_test::HELPER_OK)
        << proc_test::read_file(helper_log_);

    EXPECT_EQ(__atomic_load_n(&p->reply, __ATOMIC_ACQUIRE),
              shm_test::ATTACHER_MAGIC);
    // The helper's first mapping was at the start of the range and its final one at the recorded
    // address. The two differ, because the padding zone pushed the parent's zone further on, so
    // the view was really moved.
    EXPECT_EQ(p->attacher_first, (uint64_t) VLN_SHM_START);
    EXPECT_EQ(p->attacher_final, p->recorded);
    EXPECT_NE(p->attacher_pid, (uint32_t) getpid());
}

TEST_F(ShmemProcessTest, WorkerWhoseAddressIsTakenFailsWithoutAView)
{
    std::string name = fresh_name("blocked");
    vln_shm_t *a = zone(name, 65536);
    ASSERT_EQ(vln_shm_alloc(a), VLN_OK);

    // The helper gets the address as text on its command line, with a 0x prefix, unlike the form
    // of hex_ptr() used in the log.
    char addr[32];
    snprintf(addr, sizeof(addr), "0x%llx",
             (unsigned long long) (uintptr_t) a->addr);

    win32::HANDLE child;
    ASSERT_NE(start({ "attach-blocked", helper_log_, name, "65536", addr },
                    &child), 0u);
    win32::DWORD code = finish(child);
    std::string log = proc_test::read_file(helper_log_);
    ASSERT_EQ(code, (win32::DWORD) shm_test::HELPER_OK) << log;

    EXPECT_TRUE(contains(log, "[alert] "));
    EXPECT_TRUE(contains(log, "MapViewOfFileEx(65536, " + hex_ptr(a->addr)
                              + ") of file mapping \"" + name + "\" failed"))
        << log;
    // The failed remap leaves a null address, so the clean-up in the child must not try a second
    // unmap or report a failed close.
    EXPECT_FALSE(contains(log, "UnmapViewOfFile(")) << log;
    EXPECT_FALSE(contains(log, "CloseHandle(")) << log;
}

TEST_F(ShmemProcessTest, ExecuteLogsKindAndPidAndGivesTheHandle)
{
    win32::HANDLE child;
    vln_pid_t pid = start({ "exit", helper_log_, "7" }, &child);
    ASSERT_NE(pid, 0u);
    ASSERT_NE(child, 0);
    EXPECT_EQ(finish(child), 7u);
    // The newline closes the number: without it, pid 123 would also match a line for pid 1234.
    EXPECT_EQ(count(VLN_LOG_NOTICE,
                    "start worker process " + std::to_string(pid) + "\n"),
              1u);
}

TEST_F(ShmemProcessTest, ExecutedProcessHasNoConsole)
{
    win32::HANDLE child;
    ASSERT_NE(start({ "console", helper_log_ }, &child), 0u);
    EXPECT_EQ(finish(child), 0u);
}

TEST_F(ShmemProcessTest, ExecuteFailureNamesTheProgram)
{
    // The failure message takes the program name from vln_argv and not from the context's path, so
    // a made-up name shows which one was used.
    char *fake_argv[] = { (char *) "velno-under-test", nullptr };
    char **saved = vln_argv;
    vln_argv = fake_argv;

    std::string path = dir_ + "/missing";
    std::string line = "missing";
    vln_exec_ctx_t ctx = {};
    ctx.path = path.data();
    ctx.name = (char *) "worker";
    ctx.args = line.data();
    vln_pid_t pid = vln_execute(&cycle_, &ctx);
    // Restored before the first check, because fake_argv is a local array and the global must not
    // keep pointing at it.
    vln_argv = saved;

    EXPECT_EQ(pid, 0u);
    EXPECT_EQ(ctx.child, 0);
    EXPECT_EQ(count(VLN_LOG_CRIT,
                    "CreateProcess(\"velno-under-test\") failed ("
                    + std::to_string(win32::ERROR_FILE_NOT_FOUND) + ": "),
              1u);
    // The notice belongs to a successful start only, so a failed one must not log it.
    EXPECT_EQ(count(VLN_LOG_NOTICE, "start worker process"), 0u);
}

} /* namespace */
