/*
 * The restart rule of the master's process slots and the pid file.
 */
#include "file_test_util.h"

#include "velno.h"
#include "vln_pidfile.h"
#include "vln_process.h"

namespace {

using vln_test::LogCapture;
using vln_test::TempDir;

/* Feeds one exit to the rule; the delay asked for, or -1 for give up. */
long long
exit_with(vln_respawn_t *rs, win32::DWORD code, vln_msec_t now)
{
    // A value that no test expects, so a policy that accepts the restart but leaves the delay
    // unset is noticed.
    vln_msec_t  delay = 12345;

    if (vln_respawn_policy(rs, code, now, &delay) == VLN_DECLINED) {
        return -1;
    }

    return (long long) delay;
}

// None of these codes counts as a failed start: the delay is 0 and the counter does not move. The
// tests below use code 2 for the failures that do count.
TEST(RespawnPolicy, OtherExitCodesRestartAtOnce)
{
    vln_respawn_t  rs = {};

    EXPECT_EQ(exit_with(&rs, 0, 1000), 0);
    EXPECT_EQ(exit_with(&rs, 1, 2000), 0);
    EXPECT_EQ(exit_with(&rs, 137, 3000), 0);
    EXPECT_EQ(rs.fails, 0u);
}

TEST(RespawnPolicy, FailedStartsBackOffThenGiveUp)
{
    vln_respawn_t  rs = {};
    vln_msec_t     now = 500000;

    // The delay doubles from one second. Each step of the clock is the delay just given plus 100
    // ms, as if the process had been restarted on time and failed soon after; the fifth exit comes
    // 15400 ms after the first.
    EXPECT_EQ(exit_with(&rs, 2, now), 1000);
    EXPECT_EQ(exit_with(&rs, 2, now += 1100), 2000);
    EXPECT_EQ(exit_with(&rs, 2, now += 2100), 4000);
    EXPECT_EQ(exit_with(&rs, 2, now += 4100), 8000);
    /* the fifth in a row, well within a minute of the first */
    EXPECT_EQ(exit_with(&rs, 2, now += 8100), -1);

    /* the slot starts with a clean record afterwards */
    EXPECT_EQ(exit_with(&rs, 2, now += 100), 1000);
}

TEST(RespawnPolicy, DelayIsCappedAtOneMinute)
{
    vln_respawn_t  rs = {};
    vln_msec_t     now = 0;

    // Sets up a run with three failures behind it, so the next exit is the fourth and still below
    // the fifth, which gives up. The stored delay is the one to be handed out next.
    rs.fails = 3;
    rs.first = now;
    rs.delay = 32000;

    // The call returns the stored 32000 and then doubles it for the next time; 64000 is over the
    // limit, so the limit is stored.
    EXPECT_EQ(exit_with(&rs, 2, now += 1000), 32000);
    EXPECT_EQ(rs.delay, (vln_msec_t) VLN_RESPAWN_DELAY_MAX);
}

TEST(RespawnPolicy, SpreadOutFailuresNeverGiveUp)
{
    vln_respawn_t  rs = {};
    vln_msec_t     now = 1000;
    int            i;

    /* one failed start every two minutes is a fresh run each time */
    for (i = 0; i < 10; i++) {
        // Ten rounds are twice the number that gives up in a quick run, so a counter that was not
        // reset would show here, as would a delay that kept growing.
        EXPECT_EQ(exit_with(&rs, 2, now), 1000) << "exit " << i;
        now += 120000;
    }
}

TEST(RespawnPolicy, AnotherExitBreaksTheRun)
{
    vln_respawn_t  rs = {};
    vln_msec_t     now = 1000;

    EXPECT_EQ(exit_with(&rs, 2, now), 1000);
    EXPECT_EQ(exit_with(&rs, 2, now += 10), 2000);
    EXPECT_EQ(exit_with(&rs, 2, now += 10), 4000);
    EXPECT_EQ(exit_with(&rs, 2, now += 10), 8000);
    // This would be the fifth failure in a row, but another code ends the run: the restart is
    // immediate, and the next failure begins again at 1000.
    EXPECT_EQ(exit_with(&rs, 9, now += 10), 0);
    EXPECT_EQ(exit_with(&rs, 2, now += 10), 1000);
}

TEST(RespawnPolicy, WrappingClockStillCounts)
{
    vln_respawn_t  rs = {};
    // Two seconds before the clock wraps to zero. Adding 3000 brings it to 1000, a smaller number
    // than the first time, so the age of the run is right only if it is taken as a difference that
    // wraps as well. A count of 2 shows that the run was not taken for a new one.
    vln_msec_t     now = (vln_msec_t) -2000;

    EXPECT_EQ(exit_with(&rs, 2, now), 1000);
    EXPECT_EQ(exit_with(&rs, 2, now += 3000), 2000);
    EXPECT_EQ(rs.fails, 2u);
}


// Fixture for the pid file tests. They steer the code through process-wide variables, which are
// saved before and put back after each test so that later tests do not inherit a role or pid.
class Pidfile : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_process_ = vln_process;
        saved_test_ = vln_test_config;
        saved_pid_ = vln_pid;
    }

    void TearDown() override
    {
        vln_process = saved_process_;
        vln_test_config = saved_test_;
        vln_pid = saved_pid_;
    }

    // The result points into path_, so a further call makes the earlier name invalid and also
    // changes the path that the checks read.
    vln_str_t name(const std::string &path)
    {
        path_ = path;
        return { path_.size(), (u_char *) path_.c_str() };
    }

    TempDir      dir_;
    LogCapture   log_;
    std::string  path_;

private:
    vln_uint_t   saved_process_;
    vln_uint_t   saved_test_;
    vln_pid_t    saved_pid_;
};

TEST_F(Pidfile, MasterWritesItsPidAndLf)
{
    vln_str_t  n = name(dir_.path("velno.pid"));

    vln_process = VLN_PROCESS_MASTER;
    vln_test_config = 0;
    vln_pid = 4242;

    // Longer than the new content on purpose: if the file were not truncated, the tail of this
    // line would remain after the pid.
    vln_test::write_text(path_, "a much longer leftover line\r\n");

    ASSERT_EQ(vln_create_pidfile(&n, log_.log()), VLN_OK);
    EXPECT_EQ(vln_test::read_text(path_), "4242\n");
}

TEST_F(Pidfile, TestRunKeepsWhatIsThere)
{
    vln_str_t  n = name(dir_.path("velno.pid"));

    vln_process = VLN_PROCESS_SINGLE;
    vln_test_config = 1;
    vln_pid = 99;

    vln_test::write_text(path_, "1234\n");
    ASSERT_EQ(vln_create_pidfile(&n, log_.log()), VLN_OK);
    EXPECT_EQ(vln_test::read_text(path_), "1234\n");

    // From here on both n and path_ mean the new file. A test run creates it when it is absent but
    // writes no pid into it.
    n = name(dir_.path("new.pid"));
    ASSERT_EQ(vln_create_pidfile(&n, log_.log()), VLN_OK);
    EXPECT_TRUE(vln_test::exists(path_));
    EXPECT_EQ(vln_test::read_text(path_), "");
}

TEST_F(Pidfile, WorkersAndSignallersLeaveItAlone)
{
    vln_str_t  n = name(dir_.path("velno.pid"));

    vln_test_config = 0;
    vln_pid = 7;

    // Both roles report success although nothing is written, so a caller does not see this as a
    // failure.
    vln_process = VLN_PROCESS_WORKER;
    EXPECT_EQ(vln_create_pidfile(&n, log_.log()), VLN_OK);
    vln_process = VLN_PROCESS_SIGNALLER;
    EXPECT_EQ(vln_create_pidfile(&n, log_.log()), VLN_OK);

    EXPECT_FALSE(vln_test::exists(path_));
}

TEST_F(Pidfile, UnwritableNameIsAnEmergency)
{
    // The directory does not exist and is not created on the way, so opening the file fails.
    vln_str_t  n = name(dir_.path("missing/velno.pid"));

    vln_process = VLN_PROCESS_MASTER;
    vln_test_config = 0;

    EXPECT_EQ(vln_create_pidfile(&n, log_.log()), VLN_ERROR);

    std::string  text = log_.take();

    EXPECT_NE(text.find("[emerg]"), std::string::npos) << text;
    EXPECT_NE(text.find("CreateFile() \"" + path_ + "\" failed"),
              std::string::npos) << text;
}


/* Zones as the master's cycle has them: one list of three zones, two with
 * a slab header and one laid out by its owner. */
class ZoneUnlock : public ::testing::Test {
protected:
    void SetUp() override
    {
        pool_ = vln_create_pool(4096, log_.log());
        ASSERT_NE(pool_, nullptr);

        cycle_ = {};
        cycle_.log = log_.log();
        cycle_.pool = pool_;
        // Two elements a part, so that the third zone needs a second part.
        ASSERT_EQ(vln_list_init(&cycle_.shared_memory, pool_, 2,
                                sizeof(vln_shm_zone_t)), VLN_OK);

        add("one", &sp_[0], 0);
        add("raw", &raw_, 1);
        add("two", &sp_[1], 0);

        // The zones hold only addresses, so the pools can be cleared after they were added. The
        // clearing has to come before the mutex is tied to its lock word.
        for (auto &sp : sp_) {
            sp = {};
            vln_shmtx_create(&sp.mutex, &sp.lock, NULL);
        }
    }

    void TearDown() override { vln_destroy_pool(pool_); }

    // Neither the name nor the memory behind addr is copied, so both must outlive the zone; the
    // tests pass literals and members of the fixture.
    void add(const char *name, void *addr, vln_uint_t noslab)
    {
        auto *z = (vln_shm_zone_t *) vln_list_push(&cycle_.shared_memory);
        ASSERT_NE(z, nullptr);
        *z = {};
        z->shm.addr = (u_char *) addr;
        z->shm.name.len = strlen(name);
        z->shm.name.data = (u_char *) name;
        z->noslab = noslab;
    }

    LogCapture        log_;
    vln_pool_t       *pool_ = nullptr;
    vln_cycle_t       cycle_;
    vln_slab_pool_t   sp_[2];
    /* an owner's own layout: its first word is no lock word */
    uint32_t          raw_[16] = { 4242 };
};

TEST_F(ZoneUnlock, OnlyTheDeadProcessHoldIsFreed)
{
    // The lock word holds the pid of its holder. The first word of raw_ has the same number, so
    // code that ignored noslab would clear it and be caught below.
    sp_[0].lock.lock = 4242;
    sp_[1].lock.lock = 777;

    vln_master_unlock_zones(&cycle_, 4242);

    EXPECT_EQ(sp_[0].lock.lock, 0u);
    /* a live holder keeps its lock, an owner's own layout is untouched */
    EXPECT_EQ(sp_[1].lock.lock, 777u);
    EXPECT_EQ(raw_[0], 4242u);

    std::string  text = log_.take();

    EXPECT_NE(text.find("[alert]"), std::string::npos) << text;
    EXPECT_NE(text.find("shared memory zone \"one\" was locked by 4242"),
              std::string::npos) << text;
    // Only the zone that was really released may be named in the log.
    EXPECT_EQ(text.find("\"two\""), std::string::npos) << text;
    EXPECT_EQ(text.find("\"raw\""), std::string::npos) << text;
}

TEST_F(ZoneUnlock, ZonesInLaterPartsOfTheListToo)
{
    /* the list holds two zones a part: "two" sits in the second part */
    sp_[1].lock.lock = 99;

    // A walk that ended with the first part would see "one" and "raw" and leave this lock held.
    vln_master_unlock_zones(&cycle_, 99);

    EXPECT_EQ(sp_[1].lock.lock, 0u);
    EXPECT_NE(log_.take().find("\"two\" was locked by 99"),
              std::string::npos);
}

}  // namespace
