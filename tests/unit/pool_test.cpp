/*
 * Tests the memory pool by calling its functions and then reading the pool's own fields: the free
 * range and failure count of each block, the block where searches start, and the lists of large
 * allocations and cleanups. A fixture fixes the page size, supplies the log that pools point to
 * and gives each test a scratch directory. Small helpers turn the internal lists, descriptors and
 * captured log lines into values to compare. Cleanup handlers run while the pool is being
 * destroyed, so they leave their traces in memory outside it, where the test reads them
 * afterwards.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "vln_core.h"
#include "log_capture_util.h"

namespace {

using vln_test::captured_log;
using vln_test::capture_writer;

// Counts matching lines, not matches: a line that holds the text twice still adds one.
size_t
count_lines_with(const captured_log &cap, const std::string &text)
{
    size_t  n = 0;

    for (const auto &l : cap.lines) {
        if (l.find(text) != std::string::npos) {
            n++;
        }
    }
    return n;
}

// Tests a single block, not the chain behind it. The range begins at the header and stops before
// d.end, so a pointer equal to d.end is outside.
bool
in_block(const vln_pool_t *block, const void *p)
{
    return (const u_char *) p >= (const u_char *) block
           && (const u_char *) p < block->d.end;
}

// Counts records, including those whose memory was freed and whose alloc is null. That makes it
// possible to tell a reused record from a new one.
size_t
large_count(const vln_pool_t *pool)
{
    size_t  n = 0;

    for (vln_pool_large_t *l = pool->large; l; l = l->next) {
        n++;
    }
    return n;
}

// F_GETFD changes nothing and fails on a closed descriptor. It knows only the number, so a number
// since given to another file also counts as open.
bool
fd_is_open(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

class PoolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The page size is a global that limits pool->max. Fixing it at 4096 makes the expected
        // 4095 hold on machines with larger pages.
        saved_pagesize_ = vln_pagesize;
        vln_pagesize = 4096;
        log_ = {};
        log_.log_level = 0;
        snprintf(dir_, sizeof(dir_), "/tmp/vln-pool-test-XXXXXX");
        // mkdtemp replaces the X characters in dir_ itself, so path() must not be used before
        // this. A fatal failure here keeps the test body from running.
        ASSERT_NE(mkdtemp(dir_), nullptr);
    }

    void TearDown() override
    {
        // Other tests in the same process read this global, so the real value has to come back.
        vln_pagesize = saved_pagesize_;
        std::string cmd = std::string("rm -rf ") + dir_;
        (void) system(cmd.c_str());
    }

    /* A log whose lines land in cap, at the given level and debug mask. */
    void capture(captured_log *cap, vln_uint_t level)
    {
        // Pools keep a pointer to log_, so this also affects pools that already exist. Destroying
        // a pool can still write lines, so cap has to live until that is done.
        log_.log_level = level;
        log_.writer = capture_writer;
        log_.wdata = cap;
    }

    std::string path(const char *name)
    {
        return std::string(dir_) + "/" + name;
    }

    /* A file cleanup of the given kind for a freshly created file. */
    vln_pool_cleanup_file_t *add_file_cleanup(vln_pool_t *pool,
        const std::string &name, vln_pool_cleanup_pt handler)
    {
        // Without O_EXCL an existing file is simply opened again. The deletion test relies on
        // this, as its second round uses the same handle file as its first.
        int fd = open(name.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
        // The fatal ASSERT forms need a function returning void, so this helper can only use
        // EXPECT.
        EXPECT_GE(fd, 0);

        vln_pool_cleanup_t *cln =
            vln_pool_cleanup_add(pool, sizeof(vln_pool_cleanup_file_t));
        EXPECT_NE(cln, nullptr);

        auto *cf = (vln_pool_cleanup_file_t *) cln->data;
        cf->fd = fd;
        // The name is copied into the pool with its terminator, because the handler reads it at
        // destruction, when the caller's string may be gone.
        cf->name = (u_char *) vln_pnalloc(pool, name.size() + 1);
        memcpy(cf->name, name.c_str(), name.size() + 1);
        cf->log = pool->log;
        // Until this line the handler is null and the record would be skipped, so a half-filled
        // record never runs. The returned pointer lies in pool memory: read fd from it before
        // destroying the pool.
        cln->handler = handler;

        return cf;
    }

    vln_uint_t  saved_pagesize_;
    vln_log_t   log_;
    char        dir_[64];
};

TEST_F(PoolTest, MaxIsBoundedByBlockAndPage)
{
    // max is the smaller of the block's room after the header and the page size less one. A size
    // of 4096 plus the header leaves 4096 bytes and is cut to 4095; one byte less reaches 4095
    // without a cut.
    struct { size_t size; size_t max; } cases[] = {
        { 1024, 1024 - sizeof(vln_pool_t) },
        { 16384, 4095 },
        { 4096 + sizeof(vln_pool_t), 4095 },
        { 4095 + sizeof(vln_pool_t), 4095 },
        { VLN_MIN_POOL_SIZE, VLN_MIN_POOL_SIZE - sizeof(vln_pool_t) },
    };

    for (const auto &c : cases) {
        vln_pool_t *pool = vln_create_pool(c.size, &log_);
        ASSERT_NE(pool, nullptr);

        EXPECT_EQ(pool->max, c.max) << "pool size " << c.size;
        EXPECT_EQ(pool->d.last, (u_char *) pool + sizeof(vln_pool_t));
        EXPECT_EQ(pool->d.end, (u_char *) pool + c.size);
        EXPECT_EQ(pool->current, pool);
        EXPECT_EQ(pool->d.next, nullptr);
        EXPECT_EQ(pool->large, nullptr);
        EXPECT_EQ(pool->cleanup, nullptr);
        EXPECT_EQ(pool->log, &log_);

        vln_destroy_pool(pool);
    }
}

TEST_F(PoolTest, ExactMaxComesFromBlockOneMoreFromHeap)
{
    // With 16384 the block still has plenty of room after the first request, so the second size
    // shows that the choice of the heap depends on max, not on free space.
    for (size_t size : { (size_t) 1024, (size_t) 16384 }) {
        vln_pool_t *pool = vln_create_pool(size, &log_);
        ASSERT_NE(pool, nullptr);

        void *a = vln_palloc(pool, pool->max);
        ASSERT_NE(a, nullptr);
        EXPECT_TRUE(in_block(pool, a));
        EXPECT_EQ(pool->large, nullptr);
        // Filling the whole range lets a memory checker notice if fewer bytes were reserved than
        // asked for.
        memset(a, 0xa5, pool->max);

        void *b = vln_pnalloc(pool, pool->max + 1);
        ASSERT_NE(b, nullptr);
        EXPECT_FALSE(in_block(pool, b));
        ASSERT_EQ(large_count(pool), 1u);
        EXPECT_EQ(pool->large->alloc, b);
        memset(b, 0x5a, pool->max + 1);

        vln_destroy_pool(pool);
    }
}

TEST_F(PoolTest, PallocAlignsPnallocDoesNot)
{
    vln_pool_t *pool = vln_create_pool(1024, &log_);
    ASSERT_NE(pool, nullptr);

    u_char *s = (u_char *) vln_pnalloc(pool, 3);
    u_char *t = (u_char *) vln_pnalloc(pool, 1);
    EXPECT_EQ(t, s + 3);

    u_char *a = (u_char *) vln_palloc(pool, 1);
    EXPECT_EQ((uintptr_t) a % 8, 0u);
    // If s is a multiple of 8, the two byte requests end at s + 4 and the aligned one starts at s
    // + 8. The free pointer then moves by the 1 byte asked for, not by a rounded size.
    EXPECT_EQ(a, vln_align_ptr(t + 1, 8));
    EXPECT_EQ(pool->d.last, a + 1);

    vln_destroy_pool(pool);
}

TEST_F(PoolTest, PcallocZeroFillsReusedMemory)
{
    vln_pool_t *pool = vln_create_pool(1024, &log_);
    ASSERT_NE(pool, nullptr);

    u_char *a = (u_char *) vln_palloc(pool, 200);
    // The bytes are dirtied first and then handed out again by the reset. Without the check that a
    // equals b, fresh memory that happened to be zero could pass.
    memset(a, 0xff, 200);
    vln_reset_pool(pool);

    u_char *b = (u_char *) vln_pcalloc(pool, 200);
    ASSERT_EQ(a, b);
    for (int i = 0; i < 200; i++) {
        ASSERT_EQ(b[i], 0) << i;
    }

    vln_destroy_pool(pool);
}

TEST_F(PoolTest, FullBlockAddsBlockOfSameSize)
{
    vln_pool_t *pool = vln_create_pool(1024, &log_);
    ASSERT_NE(pool, nullptr);

    (void) vln_palloc(pool, pool->max - 4);
    // Only 4 bytes are left, so 16 do not fit and a second block is appended.
    u_char *p = (u_char *) vln_palloc(pool, 16);

    vln_pool_t *b1 = pool->d.next;
    ASSERT_NE(b1, nullptr);
    EXPECT_EQ(b1->d.next, nullptr);
    EXPECT_EQ(b1->d.end - (u_char *) b1, 1024);
    // A later block starts with just the vln_pool_data_t part of the header, so a new one has
    // slightly more room than the first.
    EXPECT_EQ(p, vln_align_ptr((u_char *) b1 + sizeof(vln_pool_data_t), 8));
    EXPECT_EQ(b1->d.last, p + 16);
    // The block that was last when the walk ended is not charged with a failure, so the first
    // append leaves both counts at 0.
    EXPECT_EQ(pool->d.failed, 0u);
    EXPECT_EQ(b1->d.failed, 0u);

    /* the first block still has its 4 bytes and gets them */
    u_char *q = (u_char *) vln_pnalloc(pool, 4);
    EXPECT_TRUE(in_block(pool, q));

    vln_destroy_pool(pool);
}

/* A block whose size is not a multiple of 8 must not hand out the bytes
 * past its end that rounding the free pointer up reaches. */
TEST_F(PoolTest, AlignmentNeverStepsPastBlockEnd)
{
    vln_pool_t *pool = vln_create_pool(1001, &log_);
    ASSERT_NE(pool, nullptr);

    // Taking exactly the remaining room puts the free pointer at offset 1001. Rounding that up to
    // a multiple of 8 gives 1008, which is 7 bytes past the end.
    size_t room = (size_t) (pool->d.end - pool->d.last);
    ASSERT_LE(room, pool->max);
    (void) vln_pnalloc(pool, room);
    ASSERT_EQ(pool->d.last, pool->d.end);

    // Size 0 is the sharpest case: it needs no room at all, so only a comparison that copes with a
    // start beyond the end turns it away.
    for (size_t size : { (size_t) 0, (size_t) 1, (size_t) 8 }) {
        u_char *p = (u_char *) vln_palloc(pool, size);
        ASSERT_NE(p, nullptr);
        EXPECT_FALSE(p >= pool->d.end && p < pool->d.end + 8)
            << "size " << size;
        EXPECT_LE(pool->d.last, pool->d.end);
        memset(p, 0, size);
    }

    vln_destroy_pool(pool);
}

/*
 * Every allocation of `big` bytes needs a new block.  The first block is
 * passed over by every block-path walk after the first; the walk that
 * finds its count already at 5 (the sixth) moves current past it.
 */
TEST_F(PoolTest, CurrentMovesPastBlockOnSixthWalk)
{
    vln_pool_t *pool = vln_create_pool(1024, &log_);
    ASSERT_NE(pool, nullptr);

    // What remains in a block is far smaller than big, so a block never takes two of them, yet a
    // small request still fits.
    const size_t big = pool->max - 40;   /* leaves room in every block */

    ASSERT_TRUE(in_block(pool, vln_palloc(pool, big)));
    ASSERT_GE(pool->d.end - pool->d.last, 16);

    /* the walk that appends the second block passes nothing */
    (void) vln_palloc(pool, big);
    vln_pool_t *b1 = pool->d.next;
    ASSERT_NE(b1, nullptr);
    EXPECT_EQ(pool->d.failed, 0u);

    for (vln_uint_t walk = 1; walk <= 6; walk++) {
        // Checked before every walk, so a move that comes one walk too early fails here.
        EXPECT_EQ(pool->current, pool) << "before walk " << walk;
        (void) vln_palloc(pool, big);
        EXPECT_EQ(pool->d.failed, walk);
    }

    // Walk 1 finds b1 as the last block and does not charge it; walks 2 to 6 pass it, which gives
    // 5. One more pass would move current beyond b1 too.
    EXPECT_EQ(pool->current, b1);

    /* the first block still has room, but searches start after it now */
    void *small = vln_palloc(pool, 8);
    EXPECT_FALSE(in_block(pool, small));
    EXPECT_TRUE(in_block(b1, small));

    /* counts of later blocks: b1 was passed by five walks */
    EXPECT_EQ(b1->d.failed, 5u);

    vln_destroy_pool(pool);
}

TEST_F(PoolTest, SearchStartsAtCurrentBeforeItMoves)
{
    vln_pool_t *pool = vln_create_pool(1024, &log_);
    ASSERT_NE(pool, nullptr);

    const size_t big = pool->max - 40;

    // The first request fits, the second appends a block, and the other four pass the first block.
    // Its count is 4, below what moves current, so the small request still lands there.
    for (int i = 0; i < 6; i++) {
        (void) vln_palloc(pool, big);
    }
    ASSERT_EQ(pool->current, pool);

    void *small = vln_palloc(pool, 8);
    EXPECT_TRUE(in_block(pool, small));

    vln_destroy_pool(pool);
}

TEST_F(PoolTest, PfreeOfBlockMemoryIsDeclined)
{
    vln_pool_t *pool = vln_create_pool(1024, &log_);
    ASSERT_NE(pool, nullptr);

    void *small = vln_palloc(pool, 32);
    void *big = vln_palloc(pool, 2000);
    u_char *last = pool->d.last;

    // Freeing looks only through the large list. Block memory is not found there, so the call
    // declines and the free pointer stays where it was.
    EXPECT_EQ(vln_pfree(pool, small), VLN_DECLINED);
    EXPECT_EQ(pool->d.last, last);
    EXPECT_EQ(pool->large->alloc, big);

    EXPECT_EQ(vln_pfree(pool, big), VLN_OK);
    // The record stays in the list with a null alloc, so a second call with the same pointer
    // matches nothing and cannot free it twice.
    EXPECT_EQ(pool->large->alloc, nullptr);
    EXPECT_EQ(vln_pfree(pool, big), VLN_DECLINED);

    vln_destroy_pool(pool);
}

/* An emptied record is reused only when it is among the newest five. */
TEST_F(PoolTest, FreedLargeRecordReusedAmongFirstFive)
{
    // Positions count from the head of the list, where the newest record is. Positions 0 to 4 are
    // searched for an empty record; 5 and 6 are too far back.
    struct { size_t position; bool reused; } cases[] = {
        { 0, true }, { 2, true }, { 4, true }, { 5, false }, { 6, false },
    };

    for (const auto &c : cases) {
        vln_pool_t *pool = vln_create_pool(1024, &log_);
        ASSERT_NE(pool, nullptr);

        for (int i = 0; i < 7; i++) {
            ASSERT_NE(vln_palloc(pool, 2000), nullptr);
        }

        vln_pool_large_t *rec = pool->large;
        for (size_t i = 0; i < c.position; i++) {
            rec = rec->next;
        }
        ASSERT_EQ(vln_pfree(pool, rec->alloc), VLN_OK);

        // The size differs from the freed one on purpose: only the record is reused, not the old
        // memory.
        void *p = vln_palloc(pool, 3000);
        ASSERT_NE(p, nullptr);
        memset(p, 1, 3000);

        if (c.reused) {
            EXPECT_EQ(rec->alloc, p) << "position " << c.position;
            EXPECT_EQ(large_count(pool), 7u);
        } else {
            // The empty record is left alone and a new one is put at the head, which makes 7 + 1 =
            // 8.
            EXPECT_EQ(rec->alloc, nullptr) << "position " << c.position;
            EXPECT_EQ(pool->large->alloc, p);
            EXPECT_EQ(large_count(pool), 8u);
        }

        vln_destroy_pool(pool);
    }
}

TEST_F(PoolTest, PmemalignListsWithoutReuse)
{
    vln_pool_t *pool = vln_create_pool(1024, &log_);
    ASSERT_NE(pool, nullptr);

    // 100 bytes would fit in the block, but an aligned request goes to the heap whatever its size.
    void *a = vln_pmemalign(pool, 100, 16);
    ASSERT_NE(a, nullptr);
    EXPECT_FALSE(in_block(pool, a));
    EXPECT_EQ(pool->large->alloc, a);
    EXPECT_EQ((uintptr_t) a % 16, 0u);

    ASSERT_EQ(vln_pfree(pool, a), VLN_OK);

    void *b = vln_pmemalign(pool, 100, 16);
    ASSERT_NE(b, nullptr);
    // Unlike vln_palloc, this path does not look for an empty record, even one at the head, so the
    // list grows to two.
    EXPECT_EQ(large_count(pool), 2u);
    EXPECT_EQ(pool->large->alloc, b);
    EXPECT_EQ(pool->large->next->alloc, nullptr);

    vln_destroy_pool(pool);
}

struct order_log {
    std::vector<int>  ran;
};

// Lives in the room that comes with the cleanup record, while the log it points to belongs to the
// test and outlasts the pool.
struct order_data {
    order_log  *log;
    int         id;
};

void
record_order(void *data)
{
    auto *d = (order_data *) data;
    d->log->ran.push_back(d->id);
}

TEST_F(PoolTest, CleanupsRunNewestFirstAndSkipNullHandlers)
{
    order_log   ran;
    vln_pool_t *pool = vln_create_pool(1024, &log_);
    ASSERT_NE(pool, nullptr);

    for (int id = 1; id <= 4; id++) {
        vln_pool_cleanup_t *c = vln_pool_cleanup_add(pool, sizeof(order_data));
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(pool->cleanup, c);
        EXPECT_EQ(c->handler, nullptr);
        ASSERT_NE(c->data, nullptr);
        EXPECT_EQ((uintptr_t) c->data % 8, 0u);

        auto *d = (order_data *) c->data;
        d->log = &ran;
        d->id = id;
        // Record 3 keeps a null handler. It must be passed over without ending the walk, so 2 and
        // 1 still run after it.
        c->handler = (id == 3) ? nullptr : record_order;
    }

    // With size 0 no room is reserved and data is null. This record also has no handler, so
    // destruction has to skip it at the very head of the list.
    vln_pool_cleanup_t *none = vln_pool_cleanup_add(pool, 0);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->data, nullptr);

    vln_destroy_pool(pool);

    EXPECT_EQ(ran.ran, (std::vector<int>{ 4, 2, 1 }));
}

struct peek_data {
    u_char  *block_memory;
    u_char  *large_memory;
    int      sum;
};

/* Reads memory of both kinds: under the address sanitizer this fails if
 * the pool frees anything before its cleanups ran. */
void
peek_memory(void *data)
{
    auto *d = (peek_data *) data;
    d->sum = d->block_memory[0] + d->large_memory[0];
}

TEST_F(PoolTest, CleanupsSeeAllMemoryStillValid)
{
    vln_pool_t *pool = vln_create_pool(1024, &log_);
    ASSERT_NE(pool, nullptr);

    // Allocated with malloc because sum is read after the pool is gone. The handler adds 3 and 4,
    // one byte from a block and one from the heap.
    auto *d = (peek_data *) malloc(sizeof(peek_data));
    d->block_memory = (u_char *) vln_palloc(pool, 16);
    d->large_memory = (u_char *) vln_palloc(pool, 5000);
    d->block_memory[0] = 3;
    d->large_memory[0] = 4;

    vln_pool_cleanup_t *c = vln_pool_cleanup_add(pool, 0);
    c->handler = peek_memory;
    c->data = d;

    vln_destroy_pool(pool);
    EXPECT_EQ(d->sum, 7);
    free(d);
}

TEST_F(PoolTest, ResetEmptiesBlocksAndFreesLarge)
{
    vln_pool_t *pool = vln_create_pool(1024, &log_);
    ASSERT_NE(pool, nullptr);

    // Each max - 40 request needs its own block, so twelve rounds give twelve blocks. The
    // 3000-byte ones go to the heap and fill the large list.
    for (int i = 0; i < 12; i++) {
        (void) vln_palloc(pool, pool->max - 40);
        (void) vln_palloc(pool, 3000);
    }
    // The checks after the reset would prove nothing about current if it had never moved.
    ASSERT_NE(pool->current, pool);

    vln_reset_pool(pool);

    EXPECT_EQ(pool->large, nullptr);
    EXPECT_EQ(pool->chain, nullptr);
    EXPECT_EQ(pool->current, pool);

    size_t blocks = 0;
    for (vln_pool_t *b = pool; b; b = b->d.next) {
        // After a reset, later blocks too start behind the size of the full header. They then have
        // less room than when new, but still enough for max bytes.
        EXPECT_EQ(b->d.last, (u_char *) b + sizeof(vln_pool_t));
        EXPECT_EQ(b->d.failed, 0u);
        blocks++;
    }
    EXPECT_EQ(blocks, 12u);

    /* the blocks are used again before any new one is taken; a later
     * block is emptied down to the full header's size too */
    vln_pool_t *b1 = pool->d.next;
    // Taking max bytes fills the first block completely, which forces the next request into b1.
    // The block after b1 must remain untouched.
    EXPECT_TRUE(in_block(pool, vln_palloc(pool, pool->max)));
    void *p = vln_palloc(pool, pool->max - 48);
    EXPECT_EQ(p, (u_char *) b1 + sizeof(vln_pool_t));
    EXPECT_EQ(b1->d.next->d.last, (u_char *) b1->d.next + sizeof(vln_pool_t));

    vln_destroy_pool(pool);
}

// The handler gets no data here, so it counts in a global. A test that reads the count must set it
// to 0 first.
int reset_cleanup_runs;

void
count_run(void *data)
{
    (void) data;
    reset_cleanup_runs++;
}

TEST_F(PoolTest, DestroyAfterResetRunsNoStaleCleanup)
{
    vln_pool_t *pool = vln_create_pool(1024, &log_);
    ASSERT_NE(pool, nullptr);

    reset_cleanup_runs = 0;

    for (int i = 0; i < 3; i++) {
        vln_pool_cleanup_t *c = vln_pool_cleanup_add(pool, 16);
        ASSERT_NE(c, nullptr);
        c->handler = count_run;
    }

    // A reset drops the cleanups without running them. Anything they were meant to release is not
    // released by the pool afterwards.
    vln_reset_pool(pool);
    EXPECT_EQ(reset_cleanup_runs, 0);
    EXPECT_EQ(pool->cleanup, nullptr);

    /* overwrite the memory the old records lived in */
    u_char *junk = (u_char *) vln_palloc(pool, pool->max);
    // The old records lay in the first block, which is now all 0xff. If destruction still walked
    // them, it would follow broken pointers.
    memset(junk, 0xff, pool->max);

    /* a cleanup registered after the reset still runs */
    vln_pool_cleanup_t *c = vln_pool_cleanup_add(pool, 0);
    ASSERT_NE(c, nullptr);
    c->handler = count_run;

    vln_destroy_pool(pool);
    // The one run comes from the cleanup added after the reset; a count of 4 would mean the three
    // old ones ran as well.
    EXPECT_EQ(reset_cleanup_runs, 1);
}

TEST_F(PoolTest, RunCleanupFileClosesOnce)
{
    vln_pool_t *pool = vln_create_pool(1024, &log_);
    ASSERT_NE(pool, nullptr);

    vln_pool_cleanup_file_t *other =
        add_file_cleanup(pool, path("other"), vln_pool_cleanup_file);
    vln_pool_cleanup_file_t *cf =
        add_file_cleanup(pool, path("a"), vln_pool_cleanup_file);
    int fd = cf->fd;
    int other_fd = other->fd;

    // Only the record with this descriptor is run. Its handler is then set to null, which marks it
    // as done for later calls and for destruction.
    vln_pool_run_cleanup_file(pool, fd);
    EXPECT_FALSE(fd_is_open(fd));
    EXPECT_TRUE(fd_is_open(other_fd));
    EXPECT_EQ(pool->cleanup->handler, nullptr);

    /* the descriptor number comes back for a new file: destroying the
     * pool must not close it */
    int b = open(path("b").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(b, 0);
    int reused = b;
    // When open already returned the wanted number, dup2 would change nothing and the close would
    // shut the file under test.
    if (b != fd) {
        reused = dup2(b, fd);
        close(b);
    }
    ASSERT_EQ(reused, fd);

    // The number matches the old record again, but its handler is null, so the new file stays
    // open.
    vln_pool_run_cleanup_file(pool, fd);
    EXPECT_TRUE(fd_is_open(reused));

    vln_destroy_pool(pool);
    EXPECT_TRUE(fd_is_open(reused));
    EXPECT_FALSE(fd_is_open(other_fd));

    // The pool never owned this descriptor, so the test closes it.
    close(reused);
}

TEST_F(PoolTest, RunCleanupFileIgnoresDeleteCleanups)
{
    vln_pool_t *pool = vln_create_pool(1024, &log_);
    ASSERT_NE(pool, nullptr);

    std::string name = path("temp");
    vln_pool_cleanup_file_t *cf =
        add_file_cleanup(pool, name, vln_pool_delete_file);
    int fd = cf->fd;

    // The descriptor matches, but the record's handler is vln_pool_delete_file. The early run acts
    // on plain close cleanups only, so the file stays open and on disk until the pool is
    // destroyed.
    vln_pool_run_cleanup_file(pool, fd);
    EXPECT_TRUE(fd_is_open(fd));
    EXPECT_EQ(access(name.c_str(), F_OK), 0);

    vln_destroy_pool(pool);
    EXPECT_FALSE(fd_is_open(fd));
    EXPECT_NE(access(name.c_str(), F_OK), 0);
}

TEST_F(PoolTest, DeleteFileLogsOnlyRealFailures)
{
    // A file that is already gone is an accepted result and stays silent. A directory cannot be
    // removed by a file delete, so that failure has to be logged.
    struct { const char *what; bool make_dir; bool logged; } cases[] = {
        { "missing file", false, false },
        { "directory", true, true },
    };

    for (const auto &c : cases) {
        captured_log cap;
        capture(&cap, VLN_LOG_CRIT);

        vln_pool_t *pool = vln_create_pool(1024, &log_);
        ASSERT_NE(pool, nullptr);

        std::string name = path(c.what[0] == 'm' ? "gone" : "dir");
        vln_pool_cleanup_file_t *cf =
            add_file_cleanup(pool, path("handle"), vln_pool_delete_file);

        /* point the name elsewhere: the handle stays a real open file */
        cf->name = (u_char *) vln_pnalloc(pool, name.size() + 1);
        memcpy(cf->name, name.c_str(), name.size() + 1);
        if (c.make_dir) {
            ASSERT_EQ(mkdir(name.c_str(), 0700), 0);
        }

        int fd = cf->fd;
        vln_destroy_pool(pool);

        // The descriptor must be closed even when the delete failed.
        EXPECT_FALSE(fd_is_open(fd)) << c.what;
        EXPECT_EQ(count_lines_with(cap, "DeleteFile() \"" + name
                                        + "\" failed"),
                  c.logged ? 1u : 0u) << c.what;
        EXPECT_EQ(count_lines_with(cap, "CloseHandle()"), 0u) << c.what;
    }
}

TEST_F(PoolTest, CloseFailureIsLoggedAtAlert)
{
    captured_log cap;
    capture(&cap, VLN_LOG_ALERT);

    vln_pool_t *pool = vln_create_pool(1024, &log_);
    ASSERT_NE(pool, nullptr);

    vln_pool_cleanup_file_t *cf =
        add_file_cleanup(pool, path("closed"), vln_pool_cleanup_file);
    // Closed behind the pool's back, so the handler's own close must fail. No file is opened in
    // between, as the number could be taken again and the close would succeed.
    close(cf->fd);

    vln_destroy_pool(pool);

    EXPECT_EQ(count_lines_with(cap, "CloseHandle() \"" + path("closed")
                                    + "\" failed"), 1u);
}

TEST_F(PoolTest, AllocDebugLinesFollowTheMask)
{
    struct { vln_uint_t level; bool lines; } cases[] = {
        { VLN_LOG_DEBUG | VLN_LOG_DEBUG_ALLOC, true },
        { VLN_LOG_DEBUG | VLN_LOG_DEBUG_CORE, false },
    };

    for (const auto &c : cases) {
        captured_log cap;
        capture(&cap, c.level);

        vln_pool_t *pool = vln_create_pool(1024, &log_);
        ASSERT_NE(pool, nullptr);

        // The records of the two large requests take space in the first block, so a request for
        // max bytes no longer fits there and more blocks are needed.
        void *big = vln_palloc(pool, 2000);
        (void) vln_palloc(pool, 2000);
        (void) vln_palloc(pool, pool->max);
        (void) vln_palloc(pool, pool->max);
        ASSERT_EQ(vln_pfree(pool, big), VLN_OK);
        vln_pool_cleanup_t *cln = vln_pool_cleanup_add(pool, 0);
        cln->handler = count_run;

        size_t blocks = 0;
        // Counted before destruction, since the chain is gone afterwards, and after the last
        // allocation, since the cleanup record could have added a block.
        for (vln_pool_t *b = pool; b; b = b->d.next) {
            blocks++;
        }
        ASSERT_GE(blocks, 2u);

        vln_destroy_pool(pool);

        // Used as a factor: without the alloc bit every expected count becomes 0. With it and
        // three blocks, for example, there are 1 + 2 + 3 = 6 "free: " lines and 3 with ", unused:
        // ".
        size_t want = c.lines ? 1 : 0;
        EXPECT_EQ(count_lines_with(cap, "add cleanup: "), want);
        EXPECT_EQ(count_lines_with(cap, "run cleanup: "), want);
        /* the pfree, both large records (the freed one too), each block */
        EXPECT_EQ(count_lines_with(cap, "free: "), want * (1 + 2 + blocks));
        EXPECT_EQ(count_lines_with(cap, ", unused: "), want * blocks);
    }
}

} /* namespace */
