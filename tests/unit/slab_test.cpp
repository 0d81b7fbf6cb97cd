/*
 * Checks the slab allocator by building zones in ordinary or shared memory and comparing returned
 * addresses, page records, free runs and statistics with values worked out by hand. A test calls
 * make_zone, which fills the memory with junk, lays out the pool and remembers it, after which the
 * helpers turn pointers into page numbers and read the free list. Making another zone releases the
 * one before, so pointers into it must not be kept. Log lines go to a captured list, which is how
 * refused frees and failed allocations are told apart. Page size is a global that the fixture
 * fixes at 4096, so the expected offsets do not depend on the machine. The last tests add random
 * traffic and several processes sharing one zone.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "velno.h"

namespace {

// One log call: its level and its full text, including the newline at the end.
struct captured_line {
    vln_uint_t   level;
    std::string  text;
};

struct captured_log {
    std::vector<captured_line>  lines;
};

// The log's wdata must point at a captured_log. The text is copied by length, so buf needs no
// terminator and may be reused after the call.
void
capture_writer(vln_log_t *log, vln_uint_t level, u_char *buf, size_t len)
{
    ((captured_log *) log->wdata)->lines.push_back(
        { level, std::string((char *) buf, len) });
}

// Only the end is compared, so whatever the log writes before the message is ignored; the size
// test keeps the subtraction from wrapping.
bool
ends_with(const std::string &s, const std::string &tail)
{
    return s.size() >= tail.size()
           && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

/* A deterministic generator, so that a failing sequence can be replayed. */
struct lcg {
    uint64_t  state;

    uint32_t next()
    {
        // The 64-bit overflow is intended and acts as the modulus. The low bits of such a
        // generator repeat quickly, so only the top 31 are returned.
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return (uint32_t) (state >> 33);
    }
};

/* Chunk shifts of a 4096-byte page: 8 to 2048 bytes. */
const vln_uint_t  CLASSES_4K = 9;

/* The child's exit code, or -1 when it was killed or did not end within
 * 30 seconds (it is then killed). */
int
reap(pid_t pid)
{
    // Polls about once a millisecond, so a child stuck on the zone's mutex ends as a failed test
    // instead of a hang.
    int  status;

    for (int waited = 0; waited < 30000; waited++) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        usleep(1000);
    }

    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

// Each page costs its own bytes plus one such record, which is why zone sizes here are counted in
// units of 4096 + PAGE_RECORD.
const size_t  PAGE_RECORD = sizeof(vln_slab_page_t);

/* Bytes a zone gives to its header, class heads and statistics. */
size_t
zone_head_size(vln_uint_t classes)
{
    return sizeof(vln_slab_pool_t)
           + classes * (sizeof(vln_slab_page_t) + sizeof(vln_slab_stat_t));
}


// Builds and tears down one zone at a time, with the page size, process id, cycle and log under
// the test's control. zone_ and pool_ are the same address, as raw bytes and as the pool header.
class SlabTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_pagesize_ = vln_pagesize;
        saved_shift_ = vln_pagesize_shift;
        saved_pid_ = vln_pid;
        saved_cycle_ = vln_cycle;
        saved_use_stderr_ = vln_use_stderr;
        vln_use_stderr = 0;
        saved_ncpu_ = vln_ncpu;

        use_pagesize(4096, 12);
        vln_pid = (vln_pid_t) getpid();

        log_ = {};
        log_.log_level = VLN_LOG_NOTICE;
        log_.writer = capture_writer;
        log_.wdata = &cap_;
        cycle_ = {};
        cycle_.log = &log_;
        vln_cycle = &cycle_;
    }

    // The zone goes first; the page size goes back last, through use_pagesize, so that the
    // allocator's derived sizes match the restored value again.
    void TearDown() override
    {
        release_zone();
        vln_pid = saved_pid_;
        vln_cycle = saved_cycle_;
        vln_use_stderr = saved_use_stderr_;
        vln_ncpu = saved_ncpu_;
        use_pagesize(saved_pagesize_, saved_shift_);
    }

    // shift must be the base-two logarithm of size, as 12 is for 4096 and 13 for 8192. The derived
    // sizes are computed after both globals are set, and a zone laid out under another page size
    // must not be used afterwards.
    void use_pagesize(vln_uint_t size, vln_uint_t shift)
    {
        vln_pagesize = size;
        vln_pagesize_shift = shift;
        vln_slab_sizes_init();
    }

    /* Lays out a zone of size bytes as a cycle does for a new mapping;
     * the memory is filled with junk first, as a reused heap block may
     * be, so the layout cannot rely on zeroes it did not write. */
    vln_slab_pool_t *make_zone(size_t size, bool shared = false)
    {
        // Lets a test loop over many layouts without freeing each zone itself.
        release_zone();

        if (shared) {
            void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                           MAP_SHARED | MAP_ANONYMOUS, -1, 0);
            zone_ = p == MAP_FAILED ? nullptr : (u_char *) p;
        } else {
            // The size is rounded up to a multiple of the alignment, as aligned_alloc asks for;
            // the pool's end still follows the size the caller wanted.
            zone_ = (u_char *) aligned_alloc(vln_pagesize,
                                             vln_align(size, vln_pagesize));
        }
        if (zone_ == nullptr) {
            return nullptr;
        }

        zone_size_ = size;
        zone_shared_ = shared;
        memset(zone_, 0xa5, size);

        vln_slab_pool_t *pool = (vln_slab_pool_t *) zone_;
        // Left as junk, the word would read as a lock held by someone.
        pool->lock.lock = 0;
        pool->end = zone_ + size;
        // Smallest chunk is 1 << 3 = 8 bytes. This field, like end, is filled in before
        // vln_slab_init, which lays the zone out.
        pool->min_shift = 3;
        pool->addr = zone_;
        // Create looks at the old spin value, so the junk must be cleared before the call.
        pool->mutex.spin = 0;
        vln_shmtx_create(&pool->mutex, &pool->lock, nullptr);
        vln_slab_init(pool);

        pool_ = pool;
        return pool;
    }

    // Does nothing when there is no zone, so it can be called before the first one and again at
    // the end. Mapped and heap memory need different release calls, hence the stored flag and
    // size.
    void release_zone()
    {
        if (zone_ == nullptr) {
            return;
        }
        if (zone_shared_) {
            munmap(zone_, zone_size_);
        } else {
            free(zone_);
        }
        zone_ = nullptr;
        pool_ = nullptr;
    }

    // With 4096-byte pages, index 2 is start + (2 << 12) = start + 8192.
    u_char *page_addr(vln_uint_t index)
    {
        return pool_->start + (index << vln_pagesize_shift);
    }

    // Rounds down, so an address anywhere inside a page gives that page. The pointer must not lie
    // below start, or the unsigned difference wraps.
    vln_uint_t page_index(void *p)
    {
        return (vln_uint_t) ((u_char *) p - pool_->start) >> vln_pagesize_shift;
    }

    // last is one past the final record, so the difference is the number of usable pages.
    vln_uint_t page_count()
    {
        return (vln_uint_t) (pool_->last - pool_->pages);
    }

    /* (first record index, length) of each free run, in list order. */
    std::vector<std::pair<vln_uint_t, vln_uint_t>> free_runs()
    {
        std::vector<std::pair<vln_uint_t, vln_uint_t>> runs;
        // The list is circular, with pool_->free as its head. The guard ends the walk after
        // page_count() + 1 entries, so a damaged list that never returns to its head still lets
        // the test finish and fail.
        vln_uint_t guard = 0;

        for (vln_slab_page_t *p = pool_->free.next;
             p != &pool_->free && guard++ <= page_count();
             p = p->next)
        {
            // For a free run the first record's slab field holds the run's length in pages.
            runs.emplace_back((vln_uint_t) (p - pool_->pages), p->slab);
        }
        return runs;
    }

    /* Free runs add up to pfree, never touch each other, and each run of
     * several pages has its last record pointing back at its first. */
    void expect_free_list_sound()
    {
        auto runs = free_runs();
        // Sorting by start puts neighbours side by side whatever the list order, and a start
        // listed twice collapses into one entry.
        std::map<vln_uint_t, vln_uint_t> by_start(runs.begin(), runs.end());
        vln_uint_t sum = 0;

        EXPECT_EQ(by_start.size(), runs.size()) << "a run listed twice";

        // No real run starts at this value, so the first one cannot look adjacent. Later, a run of
        // 3 at page 0 gives 3, and another run starting at page 3 would be reported as unmerged.
        vln_uint_t prev_end = (vln_uint_t) -1;
        for (const auto &[start, len] : by_start) {
            sum += len;
            EXPECT_GE(len, 1u);
            EXPECT_LE(start + len, page_count());
            EXPECT_NE(start, prev_end) << "adjacent free runs at " << start;
            if (len > 1) {
                EXPECT_EQ(pool_->pages[start + len - 1].prev,
                          (uintptr_t) &pool_->pages[start]);
            }
            prev_end = start + len;
        }
        EXPECT_EQ(sum, pool_->pfree);
    }

    // The level has to match as well as the text, so a message logged with the wrong severity is
    // not counted.
    size_t count_logged(vln_uint_t level, const std::string &text)
    {
        size_t n = 0;
        for (const auto &l : cap_.lines) {
            if (l.level == level && ends_with(l.text, text + "\n")) {
                n++;
            }
        }
        return n;
    }

    vln_uint_t       saved_pagesize_;
    vln_uint_t       saved_shift_;
    vln_pid_t        saved_pid_;
    vln_cycle_t     *saved_cycle_;
    vln_uint_t       saved_use_stderr_;
    vln_int_t        saved_ncpu_;
    vln_cycle_t      cycle_;
    vln_log_t        log_;
    captured_log     cap_;
    u_char          *zone_ = nullptr;
    size_t           zone_size_ = 0;
    bool             zone_shared_ = false;
    vln_slab_pool_t *pool_ = nullptr;
};


TEST_F(SlabTest, InitLaysOutHeadsStatisticsRecordsAndPages)
{
    const size_t size = 64 * 4096;
    vln_slab_pool_t *pool = make_zone(size);
    ASSERT_NE(pool, nullptr);

    EXPECT_EQ(pool->min_size, (size_t) 8);

    vln_slab_page_t *slots = (vln_slab_page_t *) (pool + 1);
    for (vln_uint_t i = 0; i < CLASSES_4K; i++) {
        // An empty class is a list head that points to itself.
        EXPECT_EQ(slots[i].next, &slots[i]) << "class " << i;
        EXPECT_EQ(slots[i].slab, 0u);
    }

    // The heads start right behind the header, the statistics follow them, and the page records
    // come next, with no gaps in between.
    EXPECT_EQ((u_char *) pool->stats, (u_char *) &slots[CLASSES_4K]);
    for (vln_uint_t i = 0; i < CLASSES_4K; i++) {
        EXPECT_EQ(pool->stats[i].total, 0u);
        EXPECT_EQ(pool->stats[i].used, 0u);
        EXPECT_EQ(pool->stats[i].reqs, 0u);
        EXPECT_EQ(pool->stats[i].fails, 0u);
    }

    EXPECT_EQ((u_char *) pool->pages, (u_char *) &pool->stats[CLASSES_4K]);

    // The most pages that could fit if the start needed no alignment.
    size_t records = (size - zone_head_size(CLASSES_4K)) / (4096 + PAGE_RECORD);
    u_char *records_end = (u_char *) (pool->pages + records);
    EXPECT_EQ(pool->start, vln_align_ptr(records_end, 4096));

    /* every page lies inside the zone, and no further page would fit */
    vln_uint_t n = page_count();
    EXPECT_LE(n, records);
    EXPECT_LE(pool->start + n * 4096, pool->end);
    // Rounding the start up may cost a page. The count must therefore be either the full number of
    // records or one where the next page would cross the end.
    EXPECT_TRUE(n == records || pool->start + (n + 1) * 4096 > pool->end);
    EXPECT_GT(n, 50u);

    EXPECT_EQ(pool->pfree, n);
    ASSERT_EQ(free_runs().size(), 1u);
    EXPECT_EQ(free_runs()[0], std::make_pair((vln_uint_t) 0, n));
    EXPECT_EQ(pool->pages[0].prev, (uintptr_t) &pool->free);

    // Out-of-memory messages are on by default, and the context string is empty until an owner
    // sets one.
    EXPECT_EQ(pool->log_nomem, 1u);
    EXPECT_EQ(pool->log_ctx, &pool->zero);
    EXPECT_EQ(pool->zero, '\0');
    EXPECT_EQ(pool->addr, (void *) pool);
    EXPECT_EQ(pool->lock.lock, 0u);
}

TEST_F(SlabTest, AZoneWithFewerAlignedPagesThanRecordsGetsTheSmallerCount)
{
    /* seven records fit, but after rounding start up to a page only six
     * whole pages remain before the end */
    const vln_uint_t records = 7;
    size_t size = zone_head_size(CLASSES_4K) + records * (4096 + PAGE_RECORD);
    // The heads and seven records stay within the first page, so the start rounds up to one page
    // into the zone. What is left is six whole pages plus a remainder of less than 4096 bytes.
    ASSERT_LT(zone_head_size(CLASSES_4K) + records * PAGE_RECORD, 4096u);

    vln_slab_pool_t *pool = make_zone(size);
    ASSERT_NE(pool, nullptr);

    EXPECT_EQ(pool->start, zone_ + 4096);
    EXPECT_EQ(page_count(), records - 1);
    EXPECT_EQ(pool->pfree, records - 1);
    EXPECT_EQ(pool->pages[0].slab, records - 1);

    std::vector<void *> got;
    for (vln_uint_t i = 0; i < records - 1; i++) {
        void *p = vln_slab_alloc(pool, 4096);
        ASSERT_NE(p, nullptr) << "page " << i;
        EXPECT_LE((u_char *) p + 4096, pool->end);
        got.push_back(p);
    }
    // The smaller count must be the real limit: six pages are handed out and the seventh request
    // fails with one critical line.
    EXPECT_EQ(vln_slab_alloc(pool, 4096), nullptr);
    EXPECT_EQ(count_logged(VLN_LOG_CRIT, "vln_slab_alloc() failed: no memory"),
              1u);
}

TEST_F(SlabTest, AZoneTooSmallForAPageHasNone)
{
    // The header and class tables use up part of these 4096 bytes, so no whole page remains.
    vln_slab_pool_t *pool = make_zone(4096);
    ASSERT_NE(pool, nullptr);

    EXPECT_EQ(page_count(), 0u);
    EXPECT_EQ(pool->pfree, 0u);
    EXPECT_EQ(pool->free.next, &pool->free);

    pool->log_nomem = 0;
    EXPECT_EQ(vln_slab_alloc(pool, 8), nullptr);
    EXPECT_EQ(vln_slab_alloc(pool, 4096), nullptr);
    // Only the 8-byte request counts here; the 4096-byte one belongs to no class.
    EXPECT_EQ(pool->stats[0].fails, 1u);
    EXPECT_TRUE(cap_.lines.empty());
}


struct class_case {
    size_t      size;
    vln_uint_t  slot;       /* class counted, or -1 for whole pages */
    vln_uint_t  pages;      /* pages taken from the free list */
};

// Class i holds chunks of 8 << i bytes, and a request takes the first that fits: 9 goes to class 1
// (16 bytes), 1000 to class 7 (1024), and 0 shares the smallest. Above half a page, whole pages
// are used, rounded up: 3 * 4096 + 1 takes four.
TEST_F(SlabTest, RequestSizesPickTheirClassOrWholePages)
{
    const vln_uint_t PAGES = (vln_uint_t) -1;
    const class_case table[] = {
        { 0, 0, 1 }, { 1, 0, 1 }, { 8, 0, 1 }, { 9, 1, 1 }, { 16, 1, 1 },
        { 17, 2, 1 }, { 32, 2, 1 }, { 33, 3, 1 }, { 64, 3, 1 },
        { 65, 4, 1 }, { 128, 4, 1 }, { 129, 5, 1 }, { 256, 5, 1 },
        { 257, 6, 1 }, { 1000, 7, 1 }, { 1025, 8, 1 }, { 2048, 8, 1 },
        { 2049, PAGES, 1 }, { 4096, PAGES, 1 }, { 4097, PAGES, 2 },
        { 8192, PAGES, 2 }, { 3 * 4096 + 1, PAGES, 4 },
    };

    for (const auto &c : table) {
        // A new zone for every row, so the counters start at zero and the first page taken is page
        // 0.
        vln_slab_pool_t *pool = make_zone(64 * 4096);
        ASSERT_NE(pool, nullptr);
        vln_uint_t before = pool->pfree;

        void *p = vln_slab_alloc(pool, c.size);
        ASSERT_NE(p, nullptr) << c.size;

        EXPECT_EQ(pool->pfree, before - c.pages) << c.size;
        for (vln_uint_t i = 0; i < CLASSES_4K; i++) {
            // For whole pages no index equals the slot, so every class must stay at zero.
            vln_uint_t want = i == c.slot ? 1 : 0;
            EXPECT_EQ(pool->stats[i].reqs, want) << c.size << " class " << i;
            EXPECT_EQ(pool->stats[i].used, want) << c.size << " class " << i;
        }
        if (c.slot == PAGES) {
            EXPECT_EQ(p, (void *) page_addr(0)) << c.size;
            // The first record of an allocated run holds its length with the top bit set to mark
            // it as a start.
            EXPECT_EQ(pool->pages[0].slab,
                      (uintptr_t) c.pages | ((uintptr_t) 1 << 63));
        }
    }
}


// Where chunks of one size lie in their page, given the page size of the table.
struct placement_case {
    size_t      chunk;
    size_t      first;      /* offset of the first chunk in a fresh page */
    vln_uint_t  per_page;   /* chunks a page hands out */
};

// Below 64 bytes the page starts with its own bitmap, one bit per chunk. For 8 bytes that is 512
// bits, or 64 bytes, which takes 8 chunks and leaves 504; for 16 it is 32 bytes, or 2 chunks,
// leaving 254; for 32 it is 16 bytes, which still costs a whole chunk. From 64 bytes up no room in
// the page is lost.
const placement_case placements_4k[] = {
    { 8, 64, 504 }, { 16, 32, 254 }, { 32, 32, 127 }, { 64, 0, 64 },
    { 128, 0, 32 }, { 256, 0, 16 }, { 512, 0, 8 }, { 1024, 0, 4 },
    { 2048, 0, 2 },
};

TEST_F(SlabTest, ChunksFillTheirPageInOrderAfterTheMap)
{
    for (const auto &c : placements_4k) {
        vln_slab_pool_t *pool = make_zone(64 * 4096);
        ASSERT_NE(pool, nullptr);

        for (vln_uint_t i = 0; i < c.per_page; i++) {
            u_char *p = (u_char *) vln_slab_alloc(pool, c.chunk);
            ASSERT_EQ(p, page_addr(0) + c.first + i * c.chunk)
                << c.chunk << "-byte chunk " << i;
        }

        /* the full page has left its class; the next chunk opens a page */
        u_char *next = (u_char *) vln_slab_alloc(pool, c.chunk);
        EXPECT_EQ(next, page_addr(1) + c.first) << c.chunk;
        // A null link shows that the record is on no list, so a full page is not searched again.
        EXPECT_EQ(pool->pages[0].next, nullptr) << c.chunk;

        // The class is the chunk's power of two less the minimum shift: 64 is 1 << 6, giving class
        // 3.
        vln_uint_t slot = (vln_uint_t) __builtin_ctzl(c.chunk) - 3;
        // total counts the places in both opened pages and used only those handed out; for 64-byte
        // chunks that is 128 and 65.
        EXPECT_EQ(pool->stats[slot].total, 2 * c.per_page) << c.chunk;
        EXPECT_EQ(pool->stats[slot].used, c.per_page + 1) << c.chunk;
        EXPECT_EQ(pool->pfree, page_count() - 2) << c.chunk;
    }
}

TEST_F(SlabTest, AFreedChunkOfAFullPageIsHandedOutNext)
{
    for (const auto &c : placements_4k) {
        vln_slab_pool_t *pool = make_zone(64 * 4096);
        ASSERT_NE(pool, nullptr);

        std::vector<u_char *> got;
        // One chunk more than a page holds, so page 0 is full and page 1 is the page in use.
        for (vln_uint_t i = 0; i < c.per_page + 1; i++) {
            got.push_back((u_char *) vln_slab_alloc(pool, c.chunk));
        }
        ASSERT_EQ(page_index(got.back()), 1u);

        /* the full first page comes back to the front of its class */
        u_char *middle = got[c.per_page / 2];
        vln_slab_free(pool, middle);
        EXPECT_NE(pool->pages[0].next, nullptr) << c.chunk;
        // Page 1 still has room, so getting this very chunk back shows that page 0 was put ahead
        // of it.
        EXPECT_EQ(vln_slab_alloc(pool, c.chunk), middle) << c.chunk;

        EXPECT_TRUE(cap_.lines.empty()) << c.chunk;
    }
}

TEST_F(SlabTest, FreeingTheLastChunkReturnsThePageAndItsTotal)
{
    for (const auto &c : placements_4k) {
        vln_slab_pool_t *pool = make_zone(64 * 4096);
        ASSERT_NE(pool, nullptr);
        vln_uint_t slot = (vln_uint_t) __builtin_ctzl(c.chunk) - 3;

        void *a = vln_slab_alloc(pool, c.chunk);
        void *b = vln_slab_alloc(pool, c.chunk);
        ASSERT_EQ(page_index(a), page_index(b));
        EXPECT_EQ(pool->stats[slot].total, c.per_page);
        EXPECT_EQ(pool->pfree, page_count() - 1);

        vln_slab_free(pool, a);
        EXPECT_EQ(pool->stats[slot].used, 1u);
        // One chunk is still in use, so the page must stay with its class.
        EXPECT_EQ(pool->pfree, page_count() - 1) << c.chunk;

        vln_slab_free(pool, b);
        EXPECT_EQ(pool->stats[slot].used, 0u) << c.chunk;
        // total falls with the page that left, while reqs counts requests ever made and is not
        // lowered by a free.
        EXPECT_EQ(pool->stats[slot].total, 0u) << c.chunk;
        EXPECT_EQ(pool->stats[slot].reqs, 2u) << c.chunk;
        EXPECT_EQ(pool->pfree, page_count()) << c.chunk;

        /* the class is empty again and the zone one free run */
        vln_slab_page_t *slots = (vln_slab_page_t *) (pool + 1);
        EXPECT_EQ(slots[slot].next, &slots[slot]) << c.chunk;
        ASSERT_EQ(free_runs().size(), 1u) << c.chunk;
        EXPECT_EQ(free_runs()[0].second, page_count());
        expect_free_list_sound();
    }
}

// With 8192-byte pages, 128 is the size at which 64 chunks fill a page. An 8-byte class needs 1024
// bits, or 128 bytes, which are 16 chunks; a 64-byte class needs 16 bytes and so loses one chunk,
// leaving 127.
TEST_F(SlabTest, ChunkSizesFollowTheSystemPageSize)
{
    use_pagesize(8192, 13);

    /* exact size 128; 4096-byte requests are still chunks */
    const placement_case table[] = {
        { 8, 128, 1024 - 16 }, { 32, 32, 255 }, { 64, 64, 127 },
        { 128, 0, 64 }, { 256, 0, 32 }, { 4096, 0, 2 },
    };

    for (const auto &c : table) {
        vln_slab_pool_t *pool = make_zone(64 * 8192);
        ASSERT_NE(pool, nullptr);
        ASSERT_EQ((uintptr_t) pool->start % 8192, 0u);

        for (vln_uint_t i = 0; i < c.per_page; i++) {
            u_char *p = (u_char *) vln_slab_alloc(pool, c.chunk);
            ASSERT_EQ(p, page_addr(0) + c.first + i * c.chunk)
                << c.chunk << "-byte chunk " << i;
        }
        EXPECT_EQ(page_index(vln_slab_alloc(pool, c.chunk)), 1u) << c.chunk;
    }

    vln_slab_pool_t *pool = make_zone(64 * 8192);
    ASSERT_NE(pool, nullptr);
    vln_uint_t before = pool->pfree;
    // Just over half a page takes one page, and just over a page takes two, so the free count
    // drops by 1 and then by 3 in all.
    EXPECT_EQ(vln_slab_alloc(pool, 4097), (void *) page_addr(0));
    EXPECT_EQ(pool->pfree, before - 1);
    EXPECT_EQ(vln_slab_alloc(pool, 8193), (void *) page_addr(1));
    EXPECT_EQ(pool->pfree, before - 3);
    // There are ten classes here, from 8 to 4096 bytes, and whole-page requests must count in none
    // of them.
    for (vln_uint_t i = 0; i < 10; i++) {
        EXPECT_EQ(pool->stats[i].reqs, 0u);
    }
}


TEST_F(SlabTest, PageRunsAreTakenFirstFitAndSplit)
{
    vln_slab_pool_t *pool = make_zone(64 * 4096);
    ASSERT_NE(pool, nullptr);
    vln_uint_t n = page_count();

    u_char *a = (u_char *) vln_slab_alloc(pool, 2 * 4096);
    u_char *b = (u_char *) vln_slab_alloc(pool, 3 * 4096);
    EXPECT_EQ(a, page_addr(0));
    EXPECT_EQ(b, page_addr(2));

    EXPECT_EQ(pool->pages[2].slab, (uintptr_t) 3 | ((uintptr_t) 1 << 63));
    // The later pages of a run have all bits set, which sets them apart from the first one.
    EXPECT_EQ(pool->pages[3].slab, (uintptr_t) -1);
    EXPECT_EQ(pool->pages[4].slab, (uintptr_t) -1);
    EXPECT_EQ(pool->pfree, n - 5);

    ASSERT_EQ(free_runs().size(), 1u);
    EXPECT_EQ(free_runs()[0], std::make_pair((vln_uint_t) 5, n - 5));
    expect_free_list_sound();

    /* a hole of two pages: a one-page run takes it before the tail */
    vln_slab_free(pool, a);
    EXPECT_EQ(vln_slab_alloc(pool, 4096), (void *) page_addr(0));
    // The one page left of the hole is too short, so this request goes on to the tail at page 5;
    // the next single page then takes the rest of the hole.
    EXPECT_EQ(vln_slab_alloc(pool, 2 * 4096), (void *) page_addr(5));
    EXPECT_EQ(vln_slab_alloc(pool, 4096), (void *) page_addr(1));
    expect_free_list_sound();
}

TEST_F(SlabTest, ThreeNeighbouringPagesFreedOutOfOrderMergeIntoOneRun)
{
    vln_slab_pool_t *pool = make_zone(64 * 4096);
    ASSERT_NE(pool, nullptr);
    vln_uint_t n = page_count();

    void *first = vln_slab_alloc(pool, 4096);
    void *second = vln_slab_alloc(pool, 4096);
    void *third = vln_slab_alloc(pool, 4096);
    // Keeps page 2 from joining the free tail, so that the merges below can be counted.
    void *fence = vln_slab_alloc(pool, 4096);
    ASSERT_EQ(page_index(fence), 3u);

    vln_slab_free(pool, first);
    vln_slab_free(pool, third);
    // Page 0, page 2 and the tail from page 4 on.
    EXPECT_EQ(free_runs().size(), 3u);
    expect_free_list_sound();

    // Has a free neighbour on both sides, so a single free must join all three pages.
    vln_slab_free(pool, second);

    auto runs = free_runs();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0], std::make_pair((vln_uint_t) 0, (vln_uint_t) 3));
    EXPECT_EQ(runs[1], std::make_pair((vln_uint_t) 4, n - 4));
    EXPECT_EQ(pool->pfree, n - 1);
    expect_free_list_sound();

    /* the merged run serves a three-page request in place */
    EXPECT_EQ(vln_slab_alloc(pool, 3 * 4096), first);

    /* freeing the fence merges the three-page hole with the tail too */
    vln_slab_free(pool, first);
    vln_slab_free(pool, fence);
    runs = free_runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0], std::make_pair((vln_uint_t) 0, n));
    expect_free_list_sound();
}

TEST_F(SlabTest, AChunkPageLeavingMergesWithFreeNeighbours)
{
    vln_slab_pool_t *pool = make_zone(64 * 4096);
    ASSERT_NE(pool, nullptr);
    vln_uint_t n = page_count();

    void *before = vln_slab_alloc(pool, 4096);
    // Opens a page for the 128-byte class between two whole-page blocks.
    void *chunk = vln_slab_alloc(pool, 100);
    void *after = vln_slab_alloc(pool, 4096);
    ASSERT_EQ(page_index(chunk), 1u);

    vln_slab_free(pool, before);
    vln_slab_free(pool, after);
    vln_slab_free(pool, chunk);

    auto runs = free_runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0], std::make_pair((vln_uint_t) 0, n));
    // The low bits of prev tell how a page is used. They must no longer name the chunk kind once
    // the page is inside a free run.
    EXPECT_EQ(pool->pages[1].prev & VLN_SLAB_PAGE_MASK, (uintptr_t) VLN_SLAB_PAGE);
    expect_free_list_sound();
}


TEST_F(SlabTest, CallocZeroesTheChunk)
{
    vln_slab_pool_t *pool = make_zone(64 * 4096);
    ASSERT_NE(pool, nullptr);

    for (size_t size : { (size_t) 24, (size_t) 64, (size_t) 700, (size_t) 5000 }) {
        u_char *p = (u_char *) vln_slab_alloc(pool, size);
        ASSERT_NE(p, nullptr);
        memset(p, 0xee, size);
        vln_slab_free(pool, p);

        u_char *q = (u_char *) vln_slab_calloc(pool, size);
        // The same block has to come back, since only then does a zero prove that the 0xee bytes
        // were cleared.
        ASSERT_EQ(q, p) << size;
        for (size_t i = 0; i < size; i++) {
            ASSERT_EQ(q[i], 0) << size << " at " << i;
        }
        vln_slab_free(pool, q);

        // The caller holds the mutex around the _locked form. It is released before the plain free
        // below, because the mutex is not recursive.
        vln_shmtx_lock(&pool->mutex);
        u_char *r = (u_char *) vln_slab_calloc_locked(pool, size);
        vln_shmtx_unlock(&pool->mutex);
        ASSERT_EQ(r, p) << size;
        EXPECT_EQ(r[size - 1], 0) << size;
        vln_slab_free(pool, r);
    }

    EXPECT_EQ(pool->lock.lock, 0u);
    EXPECT_TRUE(cap_.lines.empty());
}


TEST_F(SlabTest, ExhaustionReturnsNullCountsFailuresAndSaysSoOnce)
{
    vln_slab_pool_t *pool = make_zone(16 * 4096);
    ASSERT_NE(pool, nullptr);

    // Static, because the pool keeps only the pointer. It starts with a space since the log puts
    // it straight after the message.
    static u_char ctx[] = " in test zone \"z1\"";
    pool->log_ctx = ctx;

    vln_uint_t n = page_count();
    for (vln_uint_t i = 0; i < n; i++) {
        // 3000 bytes is over half a page, so each call uses up a whole page and n calls empty the
        // zone.
        ASSERT_NE(vln_slab_alloc(pool, 3000), nullptr);
    }
    EXPECT_EQ(pool->pfree, 0u);
    EXPECT_TRUE(cap_.lines.empty());

    EXPECT_EQ(vln_slab_alloc(pool, 3000), nullptr);
    EXPECT_EQ(count_logged(VLN_LOG_CRIT,
                           "vln_slab_alloc() failed: no memory in test zone \"z1\""),
              1u);

    EXPECT_EQ(vln_slab_alloc(pool, 40), nullptr);
    // A 40-byte request belongs to class 3. The failed call counts both as a request and as a
    // failure, but not as used.
    EXPECT_EQ(pool->stats[3].reqs, 1u);
    EXPECT_EQ(pool->stats[3].fails, 1u);
    EXPECT_EQ(pool->stats[3].used, 0u);
    EXPECT_EQ(cap_.lines.size(), 2u);

    /* an owner that handles exhaustion itself keeps the log quiet */
    pool->log_nomem = 0;
    EXPECT_EQ(vln_slab_alloc(pool, 40), nullptr);
    EXPECT_EQ(vln_slab_alloc(pool, 9000), nullptr);
    // Failures are still counted while the log is quiet; the 9000-byte request needs whole pages
    // and so adds nothing to a class.
    EXPECT_EQ(pool->stats[3].fails, 2u);
    EXPECT_EQ(cap_.lines.size(), 2u);

    /* a freed page serves a chunk class again */
    vln_slab_free(pool, page_addr(n / 2));
    // 64-byte chunks start at offset 0, so the chunk's address is that of the freed page.
    EXPECT_EQ(vln_slab_alloc(pool, 40), (void *) page_addr(n / 2));
    EXPECT_EQ(pool->stats[3].used, 1u);
}


/* A misuse is reported, and the zone stays byte for byte as it was. */
struct misuse_case {
    const char  *what;
    const char  *message;
};

// Starts every test with a ready zone whose context string is set, so each report can be matched
// to its very end.
class SlabMisuseTest : public SlabTest {
protected:
    // Frees a bad pointer and demands exactly one alert with the given message. Comparing the
    // whole zone covers lists, counters, bitmaps and also the lock word, which must be free again
    // after the refusal.
    void expect_refused(void *p, const char *message, const char *what)
    {
        std::vector<u_char> before(zone_, zone_ + zone_size_);
        size_t lines = cap_.lines.size();

        vln_slab_free(pool_, p);

        ASSERT_EQ(cap_.lines.size(), lines + 1) << what;
        EXPECT_EQ(cap_.lines.back().level, (vln_uint_t) VLN_LOG_ALERT) << what;
        EXPECT_TRUE(ends_with(cap_.lines.back().text,
                              std::string(message) + " in test zone\n"))
            << what << ": " << cap_.lines.back().text;
        EXPECT_TRUE(memcmp(before.data(), zone_, zone_size_) == 0)
            << what << " changed the zone";
    }

    void SetUp() override
    {
        // Must come first, because make_zone needs the page size and the log set up there.
        SlabTest::SetUp();
        // A failure returns from SetUp at once, and GoogleTest then skips the test body, so pool_
        // is not used while null.
        ASSERT_NE(make_zone(64 * 4096), nullptr);
        static u_char ctx[] = " in test zone";
        pool_->log_ctx = ctx;
    }
};

// The message without the zone's context, which expect_refused adds.
const char  WRONG_CHUNK[] = "vln_slab_free(): pointer to wrong chunk";
const char  CHUNK_FREE[] = "vln_slab_free(): chunk is already free";

// The sizes cover chunks with the map in the page (8 to 32), the 64-byte size, and larger chunks.
TEST_F(SlabMisuseTest, FreeingAChunkTwiceIsReported)
{
    for (size_t size : { (size_t) 8, (size_t) 16, (size_t) 32, (size_t) 64,
                         (size_t) 128, (size_t) 2048 })
    {
        // Keeps the page in its class; without it the first free would return the page, and the
        // second would be reported as a free page instead.
        void *keep = vln_slab_alloc(pool_, size);
        void *p = vln_slab_alloc(pool_, size);
        ASSERT_EQ(page_index(keep), page_index(p));

        vln_slab_free(pool_, p);
        expect_refused(p, CHUNK_FREE, "double free");

        /* a chunk of the page that was never handed out */
        u_char *unused = (u_char *) p + size;
        // Two 2048-byte chunks fill the page, so there the next address falls into another page
        // and this check is skipped.
        if (page_index(unused) == page_index(p)) {
            expect_refused(unused, CHUNK_FREE, "never allocated");
        }
        vln_slab_free(pool_, keep);
        EXPECT_EQ(pool_->pfree, page_count()) << size;
    }
}

TEST_F(SlabMisuseTest, FreeingAPageRunTwiceIsReported)
{
    void *p = vln_slab_alloc(pool_, 2 * 4096);
    vln_slab_free(pool_, p);
    expect_refused(p, "vln_slab_free(): page is already free", "run");

    /* a page inside a free run, and one that never was allocated */
    expect_refused(page_addr(1), "vln_slab_free(): page is already free",
                   "inside a free run");
    expect_refused(page_addr(20), "vln_slab_free(): page is already free",
                   "never allocated");
}

TEST_F(SlabMisuseTest, APointerIntoTheMiddleOfARunIsTheWrongPage)
{
    u_char *p = (u_char *) vln_slab_alloc(pool_, 2 * 4096);
    ASSERT_NE(p, nullptr);
    // The second page belongs to a live block but is not its start, so freeing there must not cut
    // the run in two.
    expect_refused(p + 4096, "vln_slab_free(): pointer to wrong page",
                   "second page");

    // The block is still whole after the refusal, and its true address frees both pages.
    vln_slab_free(pool_, p);
    EXPECT_EQ(pool_->pfree, page_count());
}

// One pointer for each way a page can be used, as each has its own boundary: multiples of 16, 64
// and 256, and the page start for a run.
TEST_F(SlabMisuseTest, PointersOffAChunkBoundaryAreTheWrongChunk)
{
    u_char *c16 = (u_char *) vln_slab_alloc(pool_, 16);
    u_char *c64 = (u_char *) vln_slab_alloc(pool_, 64);
    u_char *c256 = (u_char *) vln_slab_alloc(pool_, 256);
    u_char *run = (u_char *) vln_slab_alloc(pool_, 4096);

    expect_refused(c16 + 4, WRONG_CHUNK, "4 bytes into a 16-byte chunk");
    expect_refused(c64 + 8, WRONG_CHUNK, "8 bytes into an exact chunk");
    expect_refused(c256 + 128, WRONG_CHUNK, "half into a big chunk");
    expect_refused(run + 8, WRONG_CHUNK, "8 bytes into a page");
}

TEST_F(SlabMisuseTest, TheMapOfASmallChunkPageIsNoChunk)
{
    /* freeing the map's own chunks would let later chunks overlap it */
    struct { size_t size; size_t map_chunks; } table[] = {
        { 8, 8 }, { 16, 2 }, { 32, 1 },
    };

    for (const auto &t : table) {
        // A live chunk keeps the page in its class while the map's places are tried.
        u_char *p = (u_char *) vln_slab_alloc(pool_, t.size);
        u_char *page = page_addr(page_index(p));
        // The first chunk handed out lies right behind the map: 8 * 8, 2 * 16 and 1 * 32 bytes
        // into the page.
        ASSERT_EQ(p, page + t.map_chunks * t.size);

        for (size_t k = 0; k < t.map_chunks; k++) {
            expect_refused(page + k * t.size, WRONG_CHUNK, "map chunk");
        }
        vln_slab_free(pool_, p);
    }
}

TEST_F(SlabMisuseTest, PointersOutsideThePagesAreOutsideOfThePool)
{
    const char outside[] = "vln_slab_free(): outside of pool";

    // The limits are checked from both sides: the byte before start and the header lie inside the
    // zone but hold no chunks, and end itself is already outside.
    expect_refused(pool_->start - 1, outside, "before the first page");
    expect_refused(pool_, outside, "the header");
    expect_refused(pool_->end, outside, "the end");
    expect_refused(pool_->end + 4096, outside, "beyond the end");
    expect_refused(nullptr, outside, "null");
}

TEST_F(SlabMisuseTest, TheSlackBehindTheLastPageIsOutsideOfThePool)
{
    /* records for 7 pages but room for 6: the 7th page's place, inside
     * the zone, has no record of its own */
    size_t size = zone_head_size(CLASSES_4K) + 7 * (4096 + PAGE_RECORD);
    ASSERT_NE(make_zone(size), nullptr);
    // make_zone replaced the zone that SetUp prepared, so the context must be set again.
    static u_char ctx[] = " in test zone";
    pool_->log_ctx = ctx;
    ASSERT_EQ(page_count(), 6u);

    u_char *slack = page_addr(6);
    // Shows that comparing with the end alone would accept this address; the number of records has
    // to limit it too.
    ASSERT_LT(slack, pool_->end);
    expect_refused(slack, "vln_slab_free(): outside of pool", "slack");
}

TEST_F(SlabMisuseTest, AFullPageStillOnItsListIsReportedBusy)
{
    void *p = vln_slab_alloc(pool_, 64);
    ASSERT_EQ(p, (void *) page_addr(0));

    /* damage: the page's map says full, yet it is first on its list */
    pool_->pages[0].slab = (uintptr_t) -1;

    // All 64 bits set means that no chunk is left. The allocator must report the page, pass over
    // it and serve the request from a new one instead of handing out a chunk in use.
    void *q = vln_slab_alloc(pool_, 64);
    EXPECT_EQ(count_logged(VLN_LOG_ALERT,
                           "vln_slab_alloc(): page is busy in test zone"), 1u);
    EXPECT_EQ(q, (void *) page_addr(1));
    EXPECT_EQ(pool_->stats[3].used, 2u);
}


// A chunk request writes a line with its size and class and then one with the address; a
// whole-page request has no class in its first line. Two allocations and one free make five lines.
TEST_F(SlabTest, DebugLinesTraceAllocAndFree)
{
    vln_slab_pool_t *pool = make_zone(64 * 4096);
    ASSERT_NE(pool, nullptr);
    log_.log_level = VLN_LOG_NOTICE | VLN_LOG_DEBUG_ALLOC;

    void *c = vln_slab_alloc(pool, 9);
    void *r = vln_slab_alloc(pool, 5000);
    vln_slab_free(pool, c);

    std::vector<std::string> want;
    char buf[128];
    u_char *e;

    want.push_back("slab alloc: 9 slot: 1");
    // vln_snprintf returns the end of what it wrote, so the length comes from that pointer and not
    // from a terminator.
    e = vln_snprintf((u_char *) buf, sizeof(buf), "slab alloc: %p", c);
    want.emplace_back(buf, (char *) e - buf);
    want.push_back("slab alloc: 5000");
    e = vln_snprintf((u_char *) buf, sizeof(buf), "slab alloc: %p", r);
    want.emplace_back(buf, (char *) e - buf);
    e = vln_snprintf((u_char *) buf, sizeof(buf), "slab free: %p", c);
    want.emplace_back(buf, (char *) e - buf);

    ASSERT_EQ(cap_.lines.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(cap_.lines[i].level, (vln_uint_t) VLN_LOG_DEBUG);
        EXPECT_TRUE(ends_with(cap_.lines[i].text, want[i] + "\n"))
            << cap_.lines[i].text << " wanted " << want[i];
    }

    /* without the alloc mask, nothing */
    log_.log_level = VLN_LOG_NOTICE | VLN_LOG_DEBUG_HTTP;
    // The run was left allocated for this step, so a real free takes place while another debug bit
    // is set.
    vln_slab_free_locked(pool, r);
    EXPECT_EQ(cap_.lines.size(), want.size());
}


/* Random allocations and frees: no two live blocks overlap, every block
 * keeps what was written to it, the counters match, and once all is
 * freed the zone is one free run again. */
TEST_F(SlabTest, RandomTrafficKeepsTheZoneConsistent)
{
    /* room for 200 blocks of up to three pages: nothing may fail */
    vln_slab_pool_t *pool = make_zone(1024 * 4096);
    ASSERT_NE(pool, nullptr);
    vln_uint_t n = page_count();

    lcg rnd = { 12345 };
    // Ordered by address, so a new block need only be compared with the nearest live block on each
    // side.
    std::map<u_char *, size_t> live;

    // Mixes four ranges so that tiny chunks, middle sizes, sizes around half a page and runs of up
    // to three pages all occur often.
    auto size_of = [&rnd]() -> size_t {
        switch (rnd.next() % 4) {
        case 0:  return rnd.next() % 65;
        case 1:  return rnd.next() % 600;
        case 2:  return rnd.next() % 2100;
        default: return rnd.next() % 10000;
        }
    };

    for (int op = 0; op < 6000; op++) {
        // Allocates about two times in three, always when nothing is live, and never beyond 200
        // live blocks.
        if (live.size() < 200 && (live.empty() || rnd.next() % 3 != 0)) {
            size_t size = size_of();
            u_char *p = (u_char *) vln_slab_alloc(pool, size);
            ASSERT_NE(p, nullptr) << "op " << op << " size " << size;
            ASSERT_GE(p, pool->start);
            ASSERT_LE(p + size, pool->end);

            // The first live block at or above p: the new block must end before it, and the block
            // before it must end at or below p.
            auto next = live.lower_bound(p);
            if (next != live.end()) {
                ASSERT_LE(p + size, next->first) << "op " << op;
            }
            if (next != live.begin()) {
                auto prev = std::prev(next);
                ASSERT_LE(prev->first + prev->second, p) << "op " << op;
            }
            // The fill byte comes from the address, so it can be worked out again at the free, and
            // chunks 8 bytes apart get different values.
            memset(p, (int) ((uintptr_t) p >> 3) & 0xff, size);
            live[p] = size;

        } else {
            auto it = live.begin();
            std::advance(it, rnd.next() % live.size());
            u_char fill = (u_char) (((uintptr_t) it->first >> 3) & 0xff);
            // Any write by the allocator or through another block since the allocation would show
            // here.
            for (size_t i = 0; i < it->second; i++) {
                ASSERT_EQ(it->first[i], fill) << "op " << op;
            }
            vln_slab_free(pool, it->first);
            live.erase(it);
        }

        // The walk covers the whole free list, so it runs only now and then.
        if (op % 500 == 0) {
            expect_free_list_sound();
        }
    }

    EXPECT_TRUE(cap_.lines.empty());

    for (auto &[p, size] : live) {
        vln_slab_free(pool, p);
    }

    EXPECT_TRUE(cap_.lines.empty());
    for (vln_uint_t i = 0; i < CLASSES_4K; i++) {
        EXPECT_EQ(pool->stats[i].used, 0u) << "class " << i;
        EXPECT_EQ(pool->stats[i].total, 0u) << "class " << i;
        EXPECT_EQ(pool->stats[i].fails, 0u) << "class " << i;
    }
    auto runs = free_runs();
    ASSERT_EQ(runs.size(), 1u);
    // All pages are back and merged, whatever the order of the frees.
    EXPECT_EQ(runs[0], std::make_pair((vln_uint_t) 0, n));
    expect_free_list_sound();
}


/* Processes sharing a zone through its mutex: every block a child gets
 * keeps the child's pattern until the child frees it. */
TEST_F(SlabTest, ProcessesShareAZoneUnderItsMutex)
{
    // A shared mapping made before the forks sits at the same address in every child, so the
    // pointers stored inside the zone are valid in all of them.
    vln_slab_pool_t *pool = make_zone(256 * 4096, true);
    ASSERT_NE(pool, nullptr);
    vln_uint_t n = page_count();
    vln_ncpu = (vln_int_t) sysconf(_SC_NPROCESSORS_ONLN);

    const int children = 4, rounds = 3000;
    std::vector<pid_t> kids;

    for (int k = 0; k < children; k++) {
        pid_t pid = fork();
        if (pid == 0) {
            // Each child must lock under its own id; the copied variable still holds the parent's.
            vln_pid = (vln_pid_t) getpid();
            // Seeds 1 to 4 give each child its own sequence of requests.
            lcg rnd = { (uint64_t) k + 1 };
            u_char *held[16] = {};
            size_t sizes[16] = {};
            int bad = 0;

            for (int i = 0; i < rounds; i++) {
                int s = (int) (rnd.next() % 16);
                // A slot in use is checked against the child's own byte and freed, and an empty
                // one is filled. A block given to two children at once would show the other's
                // byte.
                if (held[s]) {
                    for (size_t b = 0; b < sizes[s]; b++) {
                        if (held[s][b] != (u_char) (k + 1)) {
                            bad = 1;
                        }
                    }
                    vln_slab_free(pool, held[s]);
                    held[s] = nullptr;
                    continue;
                }
                // 1 to 3000 bytes never need more than one page. Four children with 16 slots hold
                // at most 64 blocks, far fewer than the zone's pages, so a null result is an
                // error.
                sizes[s] = 1 + rnd.next() % 3000;
                held[s] = (u_char *) vln_slab_alloc(pool, sizes[s]);
                if (held[s] == nullptr) {
                    bad = 2;
                    break;
                }
                memset(held[s], k + 1, sizes[s]);
            }
            // Returns what is left, so that the parent can expect an empty zone.
            for (int s = 0; s < 16; s++) {
                if (held[s]) {
                    vln_slab_free(pool, held[s]);
                }
            }
            // A failed expectation in a child would not reach the parent, so the outcome is passed
            // as the exit code: 1 for damaged bytes, 2 for a failed allocation.
            _exit(bad);
        }
        ASSERT_GT(pid, 0);
        kids.push_back(pid);
    }

    for (pid_t pid : kids) {
        EXPECT_EQ(reap(pid), 0);
    }

    // Read only after every child has ended. A lost update to the lists or counters would leave
    // pages missing or a class not at zero.
    EXPECT_EQ(pool->lock.lock, 0u);
    EXPECT_EQ(pool->pfree, n);
    for (vln_uint_t i = 0; i < CLASSES_4K; i++) {
        EXPECT_EQ(pool->stats[i].used, 0u) << "class " << i;
        EXPECT_EQ(pool->stats[i].total, 0u) << "class " << i;
    }
    auto runs = free_runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0], std::make_pair((vln_uint_t) 0, n));
}

} /* namespace */
