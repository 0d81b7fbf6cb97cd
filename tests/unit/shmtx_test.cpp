/*
 * Checks the shared-memory mutex, the plain spinlock and the read-write lock by watching their
 * lock words directly. Single-process tests set or read a word by hand; contention tests map a
 * zeroed region, fork children that work on it, and judge them by their exit codes and by the
 * counters left in the region. The region has to be mapped before the fork, and every child reaped
 * before the totals are read or the region unmapped. The fixture swaps the library's process-wide
 * settings for its own and puts them back after each test. Checks that something has not happened
 * wait a fixed time first, while checks that something does happen poll up to a long limit.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "velno.h"
#include "log_capture_util.h"

namespace {

/* Bounds every wait on another process: only a broken lock takes this
 * long. */
const int  LONG_WAIT_MS = 30000;

/* Long enough for a waiter that could take the lock to have taken it. */
const int  SETTLE_MS = 150;

using vln_test::captured_log;
using vln_test::capture_writer;

// Compares only the end of each line, so whatever the log puts in front of the message does not
// matter. Because the whole text must match up to the newline, "shmtx unlock" does not count a
// line that ends in "shmtx forced unlock".
size_t
count_ending(const captured_log &cap, const std::string &text)
{
    size_t       n = 0;
    std::string  tail = text + "\n";

    for (const auto &l : cap.lines) {
        // The length is tested first, or the unsigned subtraction below would wrap for a line
        // shorter than the tail.
        if (l.size() >= tail.size()
            && l.compare(l.size() - tail.size(), tail.size(), tail) == 0)
        {
            n++;
        }
    }
    return n;
}

/* Zeroed memory that forked children share with the parent. */
template <typename T>
T *
map_shared()
{
    // A shared mapping keeps its address across fork, so children can use the same raw pointer the
    // parent captured. No constructor runs, so T must be valid as plain zero bytes.
    void *p = mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    // mmap reports failure with MAP_FAILED, which is not null; turning it into null lets callers
    // test for null alone.
    if (p == MAP_FAILED) {
        return nullptr;
    }
    memset(p, 0, sizeof(T));
    return (T *) p;
}

template <typename T>
void
unmap_shared(T *p)
{
    munmap((void *) p, sizeof(T));
}

/* Runs body in a child that knows its own id, as a worker does; the
 * child's exit code is what body returns. */
pid_t
spawn(const std::function<int()> &body)
{
    // The child gets a private copy of everything but the shared mappings, so log lines it
    // captures and failures it records never reach the parent. Results have to travel through the
    // region or the exit code.
    pid_t pid = fork();
    if (pid == 0) {
        // The copied variable still holds the parent's id, while the tests expect a child's lock
        // word to equal its own getpid().
        vln_pid = (vln_pid_t) getpid();
        // _exit ends the child here, so it neither runs the rest of the test program nor flushes
        // output buffers copied from the parent.
        _exit(body());
    }
    return pid;
}

/* The child's exit code, or -1 when it did not end in time (it is then
 * killed) or was killed. */
int
reap(pid_t pid, int ms = LONG_WAIT_MS)
{
    int  status;

    for (int waited = 0; waited < ms; waited++) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        usleep(1000);
    }

    kill(pid, SIGKILL);
    // Waits for the killed child to be collected, so none is left behind still using the shared
    // region.
    waitpid(pid, &status, 0);
    return -1;
}

// Tests the condition before the first sleep and once more after the last one, so a change during
// the final pause still counts.
bool
wait_until(const std::function<bool()> &done, int ms = LONG_WAIT_MS)
{
    for (int waited = 0; waited < ms; waited++) {
        if (done()) {
            return true;
        }
        usleep(1000);
    }
    return done();
}

// Used before asserting that a waiter is still blocked. On a slow machine the waiter may not have
// started yet, which can hide a fault but cannot make a correct lock fail.
void
settle()
{
    usleep(SETTLE_MS * 1000);
}


// Gives each test a known process id, processor count, log and cycle. The library reads these
// through globals, so SetUp saves the old values before it replaces them.
class ShmtxTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_pid_ = vln_pid;
        saved_cycle_ = vln_cycle;
        saved_use_stderr_ = vln_use_stderr;
        vln_use_stderr = 0;
        saved_ncpu_ = vln_ncpu;

        vln_pid = (vln_pid_t) getpid();
        vln_ncpu = (vln_int_t) sysconf(_SC_NPROCESSORS_ONLN);

        log_ = {};
        // Notice level alone keeps debug lines out of the capture; the test that wants them adds
        // the core debug bit.
        log_.log_level = VLN_LOG_NOTICE;
        log_.writer = capture_writer;
        log_.wdata = &cap_;
        cycle_ = {};
        cycle_.log = &log_;
        vln_cycle = &cycle_;
    }

    // vln_cycle points into this fixture object, which is destroyed after the test, so the old
    // pointer must be back before then.
    void TearDown() override
    {
        vln_pid = saved_pid_;
        vln_cycle = saved_cycle_;
        vln_use_stderr = saved_use_stderr_;
        vln_ncpu = saved_ncpu_;
    }

    vln_pid_t      saved_pid_;
    vln_cycle_t   *saved_cycle_;
    vln_uint_t     saved_use_stderr_;
    vln_int_t      saved_ncpu_;
    vln_cycle_t    cycle_;
    vln_log_t      log_;
    captured_log   cap_;
};


// Create replaces a preset spin value with 2048, except for the all-ones value, which it keeps as
// the mark of a try-only mutex. Handing it a name or null gives the same result.
TEST_F(ShmtxTest, CreatePointsAtTheWordAndSetsTheSpinBound)
{
    vln_shmtx_sh_t  sh = {};
    vln_shmtx_t     mtx = {};

    EXPECT_EQ(vln_shmtx_create(&mtx, &sh, (u_char *) "zone"), VLN_OK);
    EXPECT_EQ(mtx.lock, &sh.lock);
    EXPECT_EQ(mtx.spin, (vln_uint_t) 2048);

    /* any other preset is replaced */
    mtx.spin = 5;
    EXPECT_EQ(vln_shmtx_create(&mtx, &sh, nullptr), VLN_OK);
    EXPECT_EQ(mtx.spin, (vln_uint_t) 2048);

    vln_shmtx_t  try_only = {};
    try_only.spin = (vln_uint_t) -1;
    EXPECT_EQ(vln_shmtx_create(&try_only, &sh, nullptr), VLN_OK);
    EXPECT_EQ(try_only.spin, (vln_uint_t) -1);
    EXPECT_EQ(try_only.lock, &sh.lock);

    vln_shmtx_destroy(&mtx);
    EXPECT_EQ(sh.lock, 0u);
}

// A nonzero result means the lock was taken and the word now holds the caller's id. Only a zero
// word is free, so the holder's own retry fails as well.
TEST_F(ShmtxTest, TrylockTakesAFreeWordOnce)
{
    vln_shmtx_sh_t  sh = {};
    vln_shmtx_t     mtx = {};

    vln_shmtx_create(&mtx, &sh, nullptr);

    EXPECT_NE(vln_shmtx_trylock(&mtx), 0u);
    EXPECT_EQ(sh.lock, (uint32_t) getpid());

    /* not recursive: the holder's second try fails too */
    EXPECT_EQ(vln_shmtx_trylock(&mtx), 0u);
    EXPECT_EQ(sh.lock, (uint32_t) getpid());

    vln_shmtx_unlock(&mtx);
    EXPECT_EQ(sh.lock, 0u);

    // Written by hand to look like a foreign holder; no process with that id needs to exist.
    sh.lock = 77;
    EXPECT_EQ(vln_shmtx_trylock(&mtx), 0u);
    EXPECT_EQ(sh.lock, 77u);
}

TEST_F(ShmtxTest, LockStoresTheOwnProcessId)
{
    vln_shmtx_sh_t  sh = {};
    vln_shmtx_t     mtx = {};

    vln_shmtx_create(&mtx, &sh, nullptr);

    // Both processor counts are forced through the global, so the single- and multi-processor
    // settings are covered on any machine.
    for (vln_int_t ncpu : { (vln_int_t) 1, (vln_int_t) 8 }) {
        vln_ncpu = ncpu;
        vln_shmtx_lock(&mtx);
        EXPECT_EQ(sh.lock, (uint32_t) getpid());
        vln_shmtx_unlock(&mtx);
        EXPECT_EQ(sh.lock, 0u);
    }
}

// Unlock frees the word only if it holds the caller's id. An unlock that simply stored zero would
// fail here, as it would release a lock that someone else holds.
TEST_F(ShmtxTest, UnlockLeavesAnotherHoldersWord)
{
    vln_shmtx_sh_t  sh = {};
    vln_shmtx_t     mtx = {};

    vln_shmtx_create(&mtx, &sh, nullptr);

    sh.lock = (uint32_t) getpid() + 1;
    vln_shmtx_unlock(&mtx);
    EXPECT_EQ(sh.lock, (uint32_t) getpid() + 1);
}

TEST_F(ShmtxTest, DebugLinesNameEachStepExceptATryOnlyUnlock)
{
    vln_shmtx_sh_t  sh = {};
    vln_shmtx_t     mtx = {}, try_only = {};

    log_.log_level = VLN_LOG_NOTICE | VLN_LOG_DEBUG_CORE;

    vln_shmtx_create(&mtx, &sh, nullptr);
    vln_shmtx_lock(&mtx);
    vln_shmtx_unlock(&mtx);

    EXPECT_EQ(count_ending(cap_, "shmtx lock"), 1u);
    EXPECT_EQ(count_ending(cap_, "shmtx unlock"), 1u);

    try_only.spin = (vln_uint_t) -1;
    vln_shmtx_create(&try_only, &sh, nullptr);
    ASSERT_NE(vln_shmtx_trylock(&try_only), 0u);
    vln_shmtx_unlock(&try_only);
    EXPECT_EQ(sh.lock, 0u);
    // Still 1 from the first mutex: the try-only unlock freed the word without writing a line.
    EXPECT_EQ(count_ending(cap_, "shmtx unlock"), 1u);
    EXPECT_EQ(try_only.spin, (vln_uint_t) -1);

    // Forced unlock compares the word with the id it is given, so a made-up holder is enough to
    // make it succeed and log.
    sh.lock = 4242;
    EXPECT_NE(vln_shmtx_force_unlock(&mtx, 4242), 0u);
    EXPECT_EQ(count_ending(cap_, "shmtx forced unlock"), 1u);

    /* without the core mask nothing is written */
    log_.log_level = VLN_LOG_NOTICE;
    size_t before = cap_.lines.size();
    vln_shmtx_lock(&mtx);
    vln_shmtx_unlock(&mtx);
    EXPECT_EQ(cap_.lines.size(), before);
}

TEST_F(ShmtxTest, LocksWorkBeforeAnyCycleExists)
{
    vln_shmtx_sh_t  sh = {};
    vln_shmtx_t     mtx = {};

    // With no cycle there is no log to reach, so lock and unlock must work without following this
    // pointer.
    vln_cycle = nullptr;

    vln_shmtx_create(&mtx, &sh, nullptr);
    vln_shmtx_lock(&mtx);
    EXPECT_EQ(sh.lock, (uint32_t) getpid());
    vln_shmtx_unlock(&mtx);
    EXPECT_EQ(sh.lock, 0u);
}


// Lives in shared memory. inside is 1 only while a process is between lock and unlock, and
// overlaps counts entries that found it already set. volatile forces real loads and stores but
// gives no atomicity; that is left to the mutex under test.
struct counter_region {
    vln_shmtx_sh_t      lock;
    volatile uint32_t   inside;
    volatile uint32_t   overlaps;
    volatile uint64_t   counter;
};

/* Each child adds one per round by a read, a pause and a write back:
 * without exclusion the updates of racing processes are lost. */
int
count_under_mutex(counter_region *r, int rounds)
{
    // The handle is private to each process; only the word it points to is shared.
    vln_shmtx_t  mtx = {};

    vln_shmtx_create(&mtx, &r->lock, nullptr);

    for (int i = 0; i < rounds; i++) {
        vln_shmtx_lock(&mtx);

        if (r->inside != 0) {
            r->overlaps = r->overlaps + 1;
        }
        r->inside = 1;

        uint64_t c = r->counter;
        for (int k = 0; k < 20; k++) {
            vln_cpu_pause();
        }
        r->counter = c + 1;

        // Must be cleared before the unlock, or the next holder could see 1 and count an overlap
        // that never took place.
        r->inside = 0;
        vln_shmtx_unlock(&mtx);
    }

    // By now the word may be zero or carry another child's id, and both are fine. The child's own
    // id would mean that its last unlock did not free the word, reported as exit code 2.
    return r->lock.lock == (uint32_t) getpid() ? 2 : 0;
}

// One row of the contention test. The name becomes part of the test's name, so it must be unique
// and use only letters, digits and underscores.
struct counter_case {
    const char  *name;
    vln_int_t    ncpu;
    int          children;
    int          rounds;
};

// GoogleTest finds this through the argument's namespace and uses it to show a parameter by name
// instead of as raw bytes.
void
PrintTo(const counter_case &c, std::ostream *os)
{
    *os << c.name;
}

class ShmtxCounterTest : public ShmtxTest,
                         public ::testing::WithParamInterface<counter_case> {
};

TEST_P(ShmtxCounterTest, ProcessesIncrementingUnderTheMutexLoseNothing)
{
    const counter_case &c = GetParam();
    counter_region *r = map_shared<counter_region>();
    ASSERT_NE(r, nullptr);

    // Set before the forks, so that every child inherits it.
    vln_ncpu = c.ncpu;

    std::vector<pid_t> kids;
    for (int k = 0; k < c.children; k++) {
        pid_t pid = spawn([r, &c] { return count_under_mutex(r, c.rounds); });
        ASSERT_GT(pid, 0);
        kids.push_back(pid);
    }

    for (pid_t pid : kids) {
        EXPECT_EQ(reap(pid), 0);
    }

    // Six children with 20000 rounds must leave exactly 120000, and four with 5000 must leave
    // 20000; each lost update lowers the sum by one or more.
    EXPECT_EQ(r->counter, (uint64_t) c.children * (uint64_t) c.rounds);
    EXPECT_EQ(r->overlaps, 0u);
    EXPECT_EQ(r->lock.lock, 0u);

    unmap_shared(r);
}

INSTANTIATE_TEST_SUITE_P(
    Spin, ShmtxCounterTest,
    ::testing::Values(
        counter_case{ "multiprocessor", 8, 6, 20000 },
        counter_case{ "uniprocessor", 1, 4, 5000 }),
    [](const ::testing::TestParamInfo<counter_case> &info) {
        return std::string(info.param.name);
    });

// All threads share one process id, so the word looks the same whichever of them holds it.
// Exclusion must therefore rest on the word being nonzero, not on whose id it shows.
TEST_F(ShmtxTest, ThreadsOfOneProcessExcludeEachOther)
{
    vln_shmtx_sh_t  sh = {};
    uint64_t        counter = 0;
    // Constants with known values, which is why the lambda can use rounds without capturing it.
    const int       threads = 4, rounds = 20000;

    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++) {
        pool.emplace_back([&sh, &counter] {
            vln_shmtx_t mtx = {};
            vln_shmtx_create(&mtx, &sh, nullptr);
            for (int i = 0; i < rounds; i++) {
                vln_shmtx_lock(&mtx);
                // The volatile access makes each round really load and store the counter, so the
                // compiler cannot merge rounds and hide a lost update.
                volatile uint64_t *v = &counter;
                uint64_t c = *v;
                vln_cpu_pause();
                *v = c + 1;
                vln_shmtx_unlock(&mtx);
            }
        });
    }
    for (auto &t : pool) {
        t.join();
    }

    EXPECT_EQ(counter, (uint64_t) threads * rounds);
    EXPECT_EQ(sh.lock, 0u);
}

// The spinlock stores whatever value the caller passes, here 0xabcd and then 7, and takes the word
// only when it is zero.
TEST_F(ShmtxTest, SpinlockTakesAnyValueAndWaitsForZero)
{
    vln_atomic_t  word = 0;

    vln_spinlock(&word, 0xabcdu, 2048);
    EXPECT_EQ(word, 0xabcdu);

    volatile int  taken = 0;
    std::thread waiter([&word, &taken] {
        vln_spinlock(&word, 7u, 2048);
        taken = 1;
    });

    settle();
    EXPECT_EQ(taken, 0);
    EXPECT_EQ(word, 0xabcdu);

    // Frees the word as a holder would, with release order; the waiter must then put its own 7
    // there.
    vln_atomic_store_release(&word, 0);
    ASSERT_TRUE(wait_until([&taken] { return taken == 1; }));
    waiter.join();
    EXPECT_EQ(word, 7u);
}


// held tells the parent that the holder owns the lock, and waiter_got that a second process
// obtained it.
struct holder_region {
    vln_shmtx_sh_t      lock;
    volatile uint32_t   held;
    volatile uint32_t   waiter_got;
};

/* Takes the mutex, says so, and waits to be killed. */
int
hold_until_killed(holder_region *r)
{
    vln_shmtx_t  mtx = {};

    vln_shmtx_create(&mtx, &r->lock, nullptr);
    vln_shmtx_lock(&mtx);
    // Set only after the lock is taken, so a parent that sees 1 knows the word already carries the
    // holder's id.
    r->held = 1;

    // pause returns when a signal handler has run, hence the loop. The function never returns, so
    // its int type only serves to fit spawn.
    for ( ;; ) {
        pause();
    }
}

TEST_F(ShmtxTest, ForceUnlockFreesOnlyTheDeadHoldersWord)
{
    holder_region *r = map_shared<holder_region>();
    ASSERT_NE(r, nullptr);

    pid_t holder = spawn([r] { return hold_until_killed(r); });
    ASSERT_GT(holder, 0);
    // Killing the holder any earlier could find the word still zero and leave nothing to recover.
    ASSERT_TRUE(wait_until([r] { return r->held == 1; }));

    kill(holder, SIGKILL);
    EXPECT_EQ(reap(holder), -1);

    /* the dead process's id stays in the word */
    ASSERT_EQ(r->lock.lock, (uint32_t) holder);

    vln_shmtx_t  mtx = {};
    vln_shmtx_create(&mtx, &r->lock, nullptr);

    EXPECT_EQ(vln_shmtx_trylock(&mtx), 0u);

    // Neither a neighbouring id nor the caller's own id matches the word, so both calls return 0
    // and change nothing.
    EXPECT_EQ(vln_shmtx_force_unlock(&mtx, (vln_pid_t) holder + 1), 0u);
    EXPECT_EQ(r->lock.lock, (uint32_t) holder);
    EXPECT_EQ(vln_shmtx_force_unlock(&mtx, (vln_pid_t) getpid()), 0u);
    EXPECT_EQ(r->lock.lock, (uint32_t) holder);

    EXPECT_NE(vln_shmtx_force_unlock(&mtx, (vln_pid_t) holder), 0u);
    EXPECT_EQ(r->lock.lock, 0u);

    /* once freed, a second forced unlock finds nothing to free */
    EXPECT_EQ(vln_shmtx_force_unlock(&mtx, (vln_pid_t) holder), 0u);

    EXPECT_NE(vln_shmtx_trylock(&mtx), 0u);
    EXPECT_EQ(r->lock.lock, (uint32_t) getpid());

    /* a live holder's word is not freed on behalf of a dead one */
    EXPECT_EQ(vln_shmtx_force_unlock(&mtx, (vln_pid_t) holder), 0u);
    EXPECT_EQ(r->lock.lock, (uint32_t) getpid());
    vln_shmtx_unlock(&mtx);

    unmap_shared(r);
}

TEST_F(ShmtxTest, AWaiterGetsTheLockOnceTheDeadHoldersWordIsFreed)
{
    holder_region *r = map_shared<holder_region>();
    ASSERT_NE(r, nullptr);

    pid_t holder = spawn([r] { return hold_until_killed(r); });
    ASSERT_GT(holder, 0);
    ASSERT_TRUE(wait_until([r] { return r->held == 1; }));

    // Started while the holder is alive, so it meets a taken lock and has to wait through the
    // holder's death.
    pid_t waiter = spawn([r] {
        vln_shmtx_t mtx = {};
        vln_shmtx_create(&mtx, &r->lock, nullptr);
        vln_shmtx_lock(&mtx);
        r->waiter_got = 1;
        // Read before the unlock, because afterwards the word no longer belongs to this process.
        int rc = r->lock.lock == (uint32_t) getpid() ? 0 : 3;
        vln_shmtx_unlock(&mtx);
        return rc;
    });
    ASSERT_GT(waiter, 0);

    kill(holder, SIGKILL);
    EXPECT_EQ(reap(holder), -1);

    /* the holder's death alone frees nothing */
    settle();
    EXPECT_EQ(r->waiter_got, 0u);
    EXPECT_EQ(r->lock.lock, (uint32_t) holder);

    vln_shmtx_t  mtx = {};
    vln_shmtx_create(&mtx, &r->lock, nullptr);
    EXPECT_NE(vln_shmtx_force_unlock(&mtx, (vln_pid_t) holder), 0u);

    EXPECT_EQ(reap(waiter), 0);
    EXPECT_EQ(r->waiter_got, 1u);
    EXPECT_EQ(r->lock.lock, 0u);

    unmap_shared(r);
}


// The word is 0 when free, 0xffffffff under a writer, and otherwise the number of readers. Two
// read locks give 2, and each unlock takes one off.
TEST_F(ShmtxTest, RwlockWordValues)
{
    vln_atomic_t  word = 0;

    vln_rwlock_wlock(&word);
    EXPECT_EQ(word, 0xffffffffu);
    vln_rwlock_unlock(&word);
    EXPECT_EQ(word, 0u);

    vln_rwlock_rlock(&word);
    vln_rwlock_rlock(&word);
    EXPECT_EQ(word, 2u);
    vln_rwlock_unlock(&word);
    EXPECT_EQ(word, 1u);
    vln_rwlock_unlock(&word);
    EXPECT_EQ(word, 0u);

    /* a stray unlock of a free word must not turn it into a write lock */
    vln_rwlock_unlock(&word);
    EXPECT_EQ(word, 0u);
    vln_rwlock_wlock(&word);
    EXPECT_EQ(word, 0xffffffffu);
    vln_rwlock_unlock(&word);
    EXPECT_EQ(word, 0u);
}

// Only the writer value changes, to a single reader; a free word and reader counts such as 3 stay
// as they are.
TEST_F(ShmtxTest, DowngradeTurnsAWriterIntoOneReader)
{
    struct { uint32_t before, after; } table[] = {
        { 0xffffffffu, 1 },
        { 0, 0 },
        { 1, 1 },
        { 3, 3 },
    };

    for (const auto &t : table) {
        vln_atomic_t word = t.before;
        vln_rwlock_downgrade(&word);
        EXPECT_EQ(word, t.after) << "from " << t.before;
    }

    vln_atomic_t  word = 0;
    vln_rwlock_wlock(&word);
    vln_rwlock_downgrade(&word);
    // Would wait forever in this single process if the downgrade had left the writer value in the
    // word. Here it goes from 1 to 2, and two unlocks bring it to 0.
    vln_rwlock_rlock(&word);
    EXPECT_EQ(word, 2u);
    vln_rwlock_unlock(&word);
    vln_rwlock_unlock(&word);
    EXPECT_EQ(word, 0u);
}


// a and b change only under the write lock. torn and reads are atomic because several readers hold
// the lock at once and may add to them together.
struct rw_region {
    vln_atomic_t        word;
    volatile uint32_t   got;
    volatile uint64_t   a;
    volatile uint64_t   b;
    vln_atomic_t        torn;
    vln_atomic_t        reads;
};

TEST_F(ShmtxTest, AWriterWaitsForEveryReader)
{
    rw_region *r = map_shared<rw_region>();
    ASSERT_NE(r, nullptr);

    vln_rwlock_rlock(&r->word);
    vln_rwlock_rlock(&r->word);
    ASSERT_EQ(r->word, 2u);

    pid_t writer = spawn([r] {
        vln_rwlock_wlock(&r->word);
        r->got = 1;
        int rc = r->word == 0xffffffffu ? 0 : 3;
        vln_rwlock_unlock(&r->word);
        return rc;
    });
    ASSERT_GT(writer, 0);

    settle();
    EXPECT_EQ(r->got, 0u);
    vln_rwlock_unlock(&r->word);
    EXPECT_EQ(r->word, 1u);

    // One of two readers has left, so the word is 1; a writer that waited for just one unlock
    // would get in here.
    settle();
    EXPECT_EQ(r->got, 0u);
    vln_rwlock_unlock(&r->word);

    EXPECT_EQ(reap(writer), 0);
    EXPECT_EQ(r->got, 1u);
    EXPECT_EQ(r->word, 0u);

    unmap_shared(r);
}

TEST_F(ShmtxTest, AReaderWaitsWhileAWriterHoldsTheWord)
{
    rw_region *r = map_shared<rw_region>();
    ASSERT_NE(r, nullptr);

    vln_rwlock_wlock(&r->word);

    pid_t reader = spawn([r] {
        vln_rwlock_rlock(&r->word);
        r->got = 1;
        // The parent never takes a read lock here, so the only reader counted is this child.
        int rc = r->word == 1u ? 0 : 3;
        vln_rwlock_unlock(&r->word);
        return rc;
    });
    ASSERT_GT(reader, 0);

    settle();
    EXPECT_EQ(r->got, 0u);
    EXPECT_EQ(r->word, 0xffffffffu);

    vln_rwlock_unlock(&r->word);

    EXPECT_EQ(reap(reader), 0);
    EXPECT_EQ(r->got, 1u);
    EXPECT_EQ(r->word, 0u);

    unmap_shared(r);
}

/* Writers move a and b together, with a pause between the two; a reader
 * that sees them differ saw a write in progress. */
TEST_F(ShmtxTest, ReadersNeverSeeAWriteInProgress)
{
    const int writers = 3, readers = 4, rounds = 5000;
    rw_region *r = map_shared<rw_region>();
    ASSERT_NE(r, nullptr);

    std::vector<pid_t> kids;

    for (int k = 0; k < writers; k++) {
        kids.push_back(spawn([r] {
            for (int i = 0; i < rounds; i++) {
                vln_rwlock_wlock(&r->word);
                r->a = r->a + 1;
                for (int p = 0; p < 20; p++) {
                    vln_cpu_pause();
                }
                r->b = r->b + 1;
                vln_rwlock_unlock(&r->word);
            }
            return 0;
        }));
    }

    for (int k = 0; k < readers; k++) {
        kids.push_back(spawn([r] {
            for (int i = 0; i < rounds; i++) {
                vln_rwlock_rlock(&r->word);
                // Reads a, pauses, then reads b, so a writer let in meanwhile would have time to
                // move one of them.
                uint64_t a = r->a;
                for (int p = 0; p < 20; p++) {
                    vln_cpu_pause();
                }
                uint64_t b = r->b;
                if (a != b) {
                    vln_atomic_fetch_add(&r->torn, 1);
                }
                vln_atomic_fetch_add(&r->reads, 1);
                vln_rwlock_unlock(&r->word);
            }
            return 0;
        }));
    }

    for (pid_t pid : kids) {
        ASSERT_GT(pid, 0);
        EXPECT_EQ(reap(pid), 0);
    }

    // Three writers with 5000 rounds give 15000 in both a and b, and four readers give 20000
    // reads. A smaller sum would mean that two writers overlapped.
    EXPECT_EQ(r->a, (uint64_t) writers * rounds);
    EXPECT_EQ(r->b, (uint64_t) writers * rounds);
    EXPECT_EQ(r->torn, 0u);
    EXPECT_EQ(r->reads, (uint32_t) (readers * rounds));
    EXPECT_EQ(r->word, 0u);

    unmap_shared(r);
}

} /* namespace */
