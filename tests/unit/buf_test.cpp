/*
 * Runs the buffer predicates, the allocation helpers and the chain functions on buffers built by
 * hand in a pool. The fixture makes a fresh pool for each test, and its helpers build buffers of a
 * chosen kind and link them in a given order. A test then sets positions by hand to play the part
 * of a sender, calls one chain function and checks which links remain, where they went and how far
 * the positions moved. No file is opened: file buffers carry only a descriptor number and a range
 * of offsets.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "vln_core.h"

namespace {

/* What a test buffer holds. */
enum kind_e { MEM, FILE_ONLY, BOTH, SPECIAL };

// One buffer of an UpdateSent row, from which make() builds the real one.
struct buf_desc {
    kind_e     kind;
    vln_off_t  size;
};

class BufTest : public ::testing::Test {
protected:
    // The page size is a global, so its old value is kept here and put back in TearDown; otherwise
    // the 4096 set below would leak into tests that run later.
    void SetUp() override
    {
        saved_pagesize_ = vln_pagesize;
        // A fixed page size makes the rounded totals in CoalesceFile, such as 8192, the same on a
        // machine with larger pages.
        vln_pagesize = 4096;
        log_ = {};
        pool_ = vln_create_pool(4096, &log_);
        ASSERT_NE(pool_, nullptr);

        // The two records differ in address and in descriptor, so buffers that point to one and
        // the other belong to different files.
        file_a_ = {};
        file_a_.fd = 10;
        file_b_ = {};
        file_b_.fd = 11;
    }

    void TearDown() override
    {
        vln_destroy_pool(pool_);
        vln_pagesize = saved_pagesize_;
    }

    // Builds a full, unsent buffer. file_pos and file matter only for the kinds with a file range,
    // and file defaults to file_a_. With BOTH the two ranges have the same length: make(BOTH, 100,
    // 5000) gives 100 bytes of memory and the file range 5000 to 5100.
    vln_buf_t *make(kind_e kind, vln_off_t size, vln_off_t file_pos = 0,
        vln_file_t *file = nullptr)
    {
        vln_buf_t *b = vln_calloc_buf(pool_);

        if (kind == MEM || kind == BOTH) {
            // A size of zero still allocates one byte, so an empty memory buffer has a real start
            // with pos equal to last. UpdateSent uses such a buffer.
            b->start = (u_char *) vln_palloc(pool_, size ? size : 1);
            b->pos = b->start;
            b->last = b->start + size;
            // The end sits at last, so the buffer has no spare room; its bytes are left unset
            // because the tests look only at positions.
            b->end = b->last;
            b->temporary = 1;
        }

        if (kind == FILE_ONLY || kind == BOTH) {
            b->in_file = 1;
            b->file = file ? file : &file_a_;
            b->file_pos = file_pos;
            b->file_last = file_pos + size;
        }

        // A flush flag with neither a memory flag nor in_file is what makes the buffer special, as
        // the Predicates table shows.
        if (kind == SPECIAL) {
            b->flush = 1;
        }

        return b;
    }

    vln_chain_t *link(vln_buf_t *b, vln_chain_t *next = nullptr)
    {
        vln_chain_t *cl = vln_alloc_chain_link(pool_);
        cl->buf = b;
        cl->next = next;
        return cl;
    }

    // Links the buffers in the order given. ll holds the address where the next link goes, first
    // head and then the next field of the last link, so the first buffer needs no separate case
    // and an empty vector gives null.
    vln_chain_t *chain(const std::vector<vln_buf_t *> &bufs)
    {
        vln_chain_t  *head = nullptr, **ll = &head;

        for (vln_buf_t *b : bufs) {
            *ll = link(b);
            ll = &(*ll)->next;
        }
        return head;
    }

    // Counts the links kept for reuse on the pool's own list, which shows whether a call gave a
    // link back to the pool or moved it to another chain.
    size_t pool_free_links()
    {
        size_t n = 0;
        for (vln_chain_t *cl = pool_->chain; cl; cl = cl->next) {
            n++;
        }
        return n;
    }

    vln_uint_t   saved_pagesize_;
    vln_log_t    log_;
    vln_pool_t  *pool_;
    vln_file_t   file_a_;
    vln_file_t   file_b_;
};

// Number of links in a chain; null counts as 0.
size_t
length(vln_chain_t *cl)
{
    size_t n = 0;
    for ( ; cl; cl = cl->next) {
        n++;
    }
    return n;
}


/* Predicates ------------------------------------------------------------- */

TEST_F(BufTest, Predicates)
{
    // The memory range is 100 bytes and the file range 1024 - 24 = 1000, so the size tells which
    // one was measured. A temporary, memory or mmap flag selects memory even beside in_file;
    // without them the file range is used, even with no flag set. A special buffer has flush, sync
    // or last_buf and no data flag, and sync_only also needs sync to stand alone: sync with flush
    // is special but not sync-only.
    struct {
        unsigned    temporary, memory, mmap, in_file, flush, sync, last_buf;
        bool        in_memory, in_memory_only, special, sync_only;
        vln_off_t   size;     /* memory 100 bytes, file 1000 */
    } cases[] = {
        { 1, 0, 0, 0, 0, 0, 0,  true,  true,  false, false, 100 },
        { 0, 1, 0, 0, 0, 0, 0,  true,  true,  false, false, 100 },
        { 0, 0, 1, 0, 0, 0, 0,  true,  true,  false, false, 100 },
        { 1, 0, 0, 1, 0, 0, 0,  true,  false, false, false, 100 },
        { 0, 0, 0, 1, 0, 0, 0,  false, false, false, false, 1000 },
        { 0, 0, 0, 0, 1, 0, 0,  false, false, true,  false, 1000 },
        { 0, 0, 0, 0, 0, 1, 0,  false, false, true,  true,  1000 },
        { 0, 0, 0, 0, 0, 0, 1,  false, false, true,  false, 1000 },
        { 0, 0, 0, 0, 1, 1, 0,  false, false, true,  false, 1000 },
        { 0, 0, 0, 0, 0, 1, 1,  false, false, true,  false, 1000 },
        { 1, 0, 0, 0, 1, 0, 0,  true,  true,  false, false, 100 },
        { 0, 0, 0, 1, 0, 1, 0,  false, false, false, false, 1000 },
        { 0, 0, 0, 0, 0, 0, 0,  false, false, false, false, 1000 },
    };

    u_char  mem[100];

    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        const auto &c = cases[i];
        // Zeroed for every row, so that no flag or position carries over from the row before.
        vln_buf_t   b = {};

        b.pos = mem;
        b.last = mem + 100;
        b.file_pos = 24;
        b.file_last = 1024;
        b.temporary = c.temporary;
        b.memory = c.memory;
        b.mmap = c.mmap;
        b.in_file = c.in_file;
        b.flush = c.flush;
        b.sync = c.sync;
        b.last_buf = c.last_buf;

        EXPECT_EQ(vln_buf_in_memory(&b), c.in_memory) << i;
        EXPECT_EQ(vln_buf_in_memory_only(&b), c.in_memory_only) << i;
        EXPECT_EQ(vln_buf_special(&b), c.special) << i;
        EXPECT_EQ(vln_buf_sync_only(&b), c.sync_only) << i;
        EXPECT_EQ(vln_buf_size(&b), c.size) << i;
    }
}

TEST_F(BufTest, FlagsAreOneWordInTheirOrder)
{
    // Indexed by bit number, to name the flag when a comparison fails.
    const char *names[] = {
        "temporary", "memory", "mmap", "recycled", "in_file", "flush",
        "sync", "last_buf", "last_in_chain", "last_shadow", "temp_file",
    };

    for (unsigned bit = 0; bit < 11; bit++) {
        vln_buf_t  b = {};

        // A bit-field has no address and cannot be indexed, so each flag is set by name in its own
        // case.
        switch (bit) {
        case 0: b.temporary = 1; break;
        case 1: b.memory = 1; break;
        case 2: b.mmap = 1; break;
        case 3: b.recycled = 1; break;
        case 4: b.in_file = 1; break;
        case 5: b.flush = 1; break;
        case 6: b.sync = 1; break;
        case 7: b.last_buf = 1; break;
        case 8: b.last_in_chain = 1; break;
        case 9: b.last_shadow = 1; break;
        case 10: b.temp_file = 1; break;
        }

        uint32_t  word;
        // The flags are read as the four bytes right after shadow. Equality with 1u << bit checks
        // both the place of the flag and that the other bits are clear: in_file is case 4, so the
        // word must be 16. Moving a flag in the structure breaks this.
        memcpy(&word, (u_char *) &b.shadow + sizeof(b.shadow), 4);
        EXPECT_EQ(word, 1u << bit) << names[bit];
    }

    // Eight bytes of pointer and four of flags put num 12 bytes after the start of shadow, with no
    // padding between.
    EXPECT_EQ(offsetof(vln_buf_t, num), offsetof(vln_buf_t, shadow) + 12);
}


/* Allocation ------------------------------------------------------------- */

TEST_F(BufTest, CreateTempBuf)
{
    vln_buf_t  *b = vln_create_temp_buf(pool_, 300);

    ASSERT_NE(b, nullptr);
    // A new buffer holds no data, as pos equals last, and the whole 300 bytes lie between last and
    // end.
    EXPECT_EQ(b->pos, b->start);
    EXPECT_EQ(b->last, b->start);
    EXPECT_EQ(b->end - b->start, 300);
    EXPECT_TRUE(b->temporary);
    EXPECT_FALSE(b->memory || b->in_file || b->recycled || b->last_buf);
    EXPECT_EQ(b->tag, nullptr);
    EXPECT_EQ(b->file, nullptr);
    EXPECT_EQ(b->shadow, nullptr);

    /* the whole block is writable (the sanitizer checks the bounds) */
    memset(b->start, 'x', 300);
}

TEST_F(BufTest, ChainLinksAreReusedThroughThePool)
{
    vln_chain_t  *a = vln_alloc_chain_link(pool_);
    vln_chain_t  *b = vln_alloc_chain_link(pool_);

    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    // Two fresh links come from pool memory and leave the reuse list empty; only vln_free_chain
    // puts links there.
    EXPECT_EQ(pool_->chain, nullptr);

    // Each freed link goes to the head of the list, so freeing a and then b leaves b, a, and the
    // allocations below take them in that order.
    vln_free_chain(pool_, a);
    vln_free_chain(pool_, b);
    EXPECT_EQ(pool_free_links(), 2u);

    /* newest first */
    EXPECT_EQ(vln_alloc_chain_link(pool_), b);
    EXPECT_EQ(vln_alloc_chain_link(pool_), a);
    EXPECT_EQ(pool_->chain, nullptr);
}

TEST_F(BufTest, CreateChainOfBufs)
{
    // Four buffers of 1000 bytes each.
    vln_bufs_t    bufs = { 4, 1000 };
    vln_chain_t  *cl = vln_create_chain_of_bufs(pool_, &bufs);

    ASSERT_NE(cl, nullptr);
    ASSERT_EQ(length(cl), 4u);

    // Kept before the loop moves cl, as the base of the offsets: the third buffer must start at
    // first + 2000.
    u_char *first = cl->buf->start;

    for (int i = 0; cl; cl = cl->next, i++) {
        vln_buf_t *b = cl->buf;

        /* one allocation, cut in order */
        EXPECT_EQ(b->start, first + i * 1000) << i;
        EXPECT_EQ(b->end, b->start + 1000) << i;
        EXPECT_EQ(b->pos, b->start) << i;
        EXPECT_EQ(b->last, b->start) << i;
        EXPECT_TRUE(b->temporary) << i;
        EXPECT_FALSE(b->recycled || b->in_file) << i;
    }

    // A count of zero gives null, the same result as the request below that cannot be met.
    vln_bufs_t  none = { 0, 1000 };
    EXPECT_EQ(vln_create_chain_of_bufs(pool_, &none), nullptr);

    // The largest vln_int_t times 2^20 does not fit in 64 bits, so the call has to return null and
    // not a chain.
    vln_bufs_t  huge = { VLN_MAX_INT_T_VALUE, 1 << 20 };
    EXPECT_EQ(vln_create_chain_of_bufs(pool_, &huge), nullptr);
}

TEST_F(BufTest, ChainAddCopySharesBuffers)
{
    vln_buf_t    *b1 = make(MEM, 1), *b2 = make(MEM, 2), *b3 = make(MEM, 3);
    vln_chain_t  *dst = chain({ b1 });
    vln_chain_t  *in = chain({ b2, b3 });

    // The copies go behind the last link of dst, giving b1, b2, b3. The links are new but the
    // buffers are the same objects, so a position moved through one chain shows in the other.
    ASSERT_EQ(vln_chain_add_copy(pool_, &dst, in), VLN_OK);
    ASSERT_EQ(length(dst), 3u);
    EXPECT_EQ(dst->buf, b1);
    EXPECT_EQ(dst->next->buf, b2);
    EXPECT_EQ(dst->next->next->buf, b3);

    /* new links, the input chain left as it was */
    EXPECT_NE(dst->next, in);
    EXPECT_EQ(length(in), 2u);

    // With an empty destination the call has to set the head itself, which is why it takes the
    // chain by address. A null input then succeeds and changes nothing.
    vln_chain_t  *empty = nullptr;
    ASSERT_EQ(vln_chain_add_copy(pool_, &empty, in), VLN_OK);
    EXPECT_EQ(length(empty), 2u);
    ASSERT_EQ(vln_chain_add_copy(pool_, &empty, nullptr), VLN_OK);
    EXPECT_EQ(length(empty), 2u);
}

TEST_F(BufTest, ChainGetFreeBuf)
{
    vln_buf_t    *own = make(MEM, 5);
    vln_chain_t  *free = chain({ own, make(MEM, 6) });

    // The first link is taken off the list together with its buffer, and its next is cleared so
    // that it does not pull the rest of the list along.
    vln_chain_t *cl = vln_chain_get_free_buf(pool_, &free);
    ASSERT_NE(cl, nullptr);
    EXPECT_EQ(cl->buf, own);
    EXPECT_EQ(cl->next, nullptr);
    EXPECT_EQ(length(free), 1u);

    vln_chain_t *none = nullptr;
    cl = vln_chain_get_free_buf(pool_, &none);
    ASSERT_NE(cl, nullptr);
    ASSERT_NE(cl->buf, nullptr);
    EXPECT_EQ(cl->next, nullptr);

    // With an empty list both the link and the buffer are new. The byte comparison covers the
    // whole structure, so no field of a new buffer may start with a value.
    vln_buf_t  zero = {};
    EXPECT_EQ(memcmp(cl->buf, &zero, sizeof(zero)), 0);
}


/* update_chains ---------------------------------------------------------- */

int  own_tag, other_tag;

// The call joins out behind busy and walks the result from its head. A link whose buffer has
// another tag goes back to the pool even with data left, an empty own buffer is rewound and goes
// to free, and the first own buffer with data ends the walk.
TEST_F(BufTest, UpdateChainsForeignAheadOfEmptyOwn)
{
    vln_buf_t  *foreign = make(MEM, 10);     /* still has data */
    vln_buf_t  *own = make(MEM, 10);

    // A tag is compared as an address, so the values of the two integers do not matter.
    foreign->tag = &other_tag;
    own->tag = &own_tag;
    own->pos = own->last;                    /* sent */

    vln_chain_t  *free = nullptr, *busy = nullptr;
    vln_chain_t  *out = chain({ foreign, own });

    vln_chain_update_chains(pool_, &free, &busy, &out, &own_tag);

    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(busy, nullptr);
    ASSERT_EQ(length(free), 1u);
    EXPECT_EQ(free->buf, own);
    EXPECT_EQ(own->pos, own->start);
    EXPECT_EQ(own->last, own->start);

    /* the foreign buffer is untouched; only its link went back */
    EXPECT_EQ(foreign->last - foreign->pos, 10);
    // Only the foreign link is on the pool's list; the own link moved to free along with its
    // buffer.
    EXPECT_EQ(pool_free_links(), 1u);
    EXPECT_EQ(pool_->chain->buf, foreign);
}

TEST_F(BufTest, UpdateChainsNonEmptyOwnBlocksTheRest)
{
    vln_buf_t  *a = make(MEM, 10), *b = make(MEM, 10), *c = make(MEM, 10);

    for (vln_buf_t *x : { a, b, c }) {
        x->tag = &own_tag;
    }

    // The joined chain is a, b, c. The walk frees a and stops at b, which still has 10 bytes, so c
    // stays busy although it is sent.
    a->pos = a->last;
    c->pos = c->last;        /* sent, but behind b which is not */

    vln_chain_t  *free = nullptr, *busy = chain({ a });
    vln_chain_t  *out = chain({ b, c });

    vln_chain_update_chains(pool_, &free, &busy, &out, &own_tag);

    EXPECT_EQ(out, nullptr);
    ASSERT_EQ(length(free), 1u);
    EXPECT_EQ(free->buf, a);
    ASSERT_EQ(length(busy), 2u);
    EXPECT_EQ(busy->buf, b);
    EXPECT_EQ(busy->next->buf, c);
    EXPECT_EQ(c->last, c->pos);      /* not rewound yet */

    /* once b goes, both follow, in order: c lands on top */
    b->pos = b->last;
    // Here out is null, and the call only walks busy again. It pushes b and then c on the head of
    // free, above a, which gives c, b, a.
    vln_chain_update_chains(pool_, &free, &busy, &out, &own_tag);

    EXPECT_EQ(busy, nullptr);
    ASSERT_EQ(length(free), 3u);
    EXPECT_EQ(free->buf, c);
    EXPECT_EQ(free->next->buf, b);
    EXPECT_EQ(free->next->next->buf, a);
}

TEST_F(BufTest, UpdateChainsAppendsOutBehindBusy)
{
    vln_buf_t  *a = make(MEM, 10), *b = make(FILE_ONLY, 100);

    a->tag = &own_tag;
    b->tag = &own_tag;

    vln_chain_t  *free = nullptr, *busy = chain({ a });
    vln_chain_t  *out = chain({ b });

    // Neither buffer is sent, so nothing is freed, and the new output queues behind the older
    // buffer.
    vln_chain_update_chains(pool_, &free, &busy, &out, &own_tag);

    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(free, nullptr);
    ASSERT_EQ(length(busy), 2u);
    EXPECT_EQ(busy->buf, a);
    EXPECT_EQ(busy->next->buf, b);

    /* a file buffer is busy by its file range */
    a->pos = a->last;
    vln_chain_update_chains(pool_, &free, &busy, &out, &own_tag);
    EXPECT_EQ(length(busy), 1u);
    // Until now the range 0 to 100 kept b busy; moving file_pos to file_last makes its size zero.
    b->file_pos = b->file_last;
    vln_chain_update_chains(pool_, &free, &busy, &out, &own_tag);
    EXPECT_EQ(busy, nullptr);
    EXPECT_EQ(length(free), 2u);
}


/* coalesce_file ---------------------------------------------------------- */

TEST_F(BufTest, CoalesceFile)
{
    // file picks the file record: 0 is file_a_, anything else file_b_.
    struct range { int file; vln_off_t pos, size; };
    // A cut is rounded up to a page of the file offset, so the total may pass the limit. Limit
    // 5000 from offset 0 becomes 8192, and from offset 100 the cut at 5100 moves to 8192, a total
    // of 8092. In a 6000-byte buffer 8192 lies past the end, so the cut stays at 5000. With 3000
    // bytes taken from a first buffer, the second is cut at 8192 and adds 5192. The cut buffer
    // itself still counts in rest.
    struct {
        const char          *what;
        std::vector<range>   ranges;
        vln_off_t            limit;
        vln_off_t            total;
        size_t               rest;       /* links left from *in on */
    } cases[] = {
        { "adjacent ranges of one file add up",
          { { 0, 0, 1000 }, { 0, 1000, 2000 } }, 1 << 20, 3000, 0 },
        { "another file stops it",
          { { 0, 0, 1000 }, { 1, 1000, 2000 } }, 1 << 20, 1000, 1 },
        { "a gap stops it",
          { { 0, 0, 1000 }, { 0, 1001, 2000 } }, 1 << 20, 1000, 1 },
        { "going backwards stops it",
          { { 0, 1000, 1000 }, { 0, 0, 1000 } }, 1 << 20, 1000, 1 },
        { "a cut is rounded up to the page",
          { { 0, 0, 10000 } }, 5000, 8192, 1 },
        { "a cut short of the next page stays at the limit",
          { { 0, 0, 6000 } }, 5000, 5000, 1 },
        { "a cut ends on the page boundary from an unaligned start",
          { { 0, 100, 10000 } }, 5000, 8092, 1 },
        { "an exact page boundary needs no rounding",
          { { 0, 0, 10000 } }, 4096, 4096, 1 },
        { "the limit is met at a buffer's end",
          { { 0, 0, 1000 }, { 0, 1000, 1000 }, { 0, 2000, 10 } }, 2000,
          2000, 1 },
        { "a second buffer is cut on the page",
          { { 0, 0, 3000 }, { 0, 3000, 9000 } }, 5000, 8192, 1 },
    };

    for (const auto &c : cases) {
        std::vector<vln_buf_t *>  bufs;

        for (const auto &r : c.ranges) {
            bufs.push_back(make(FILE_ONLY, r.size, r.pos,
                                r.file ? &file_b_ : &file_a_));
        }

        vln_chain_t  *in = chain(bufs);
        vln_chain_t  *cl = in;

        EXPECT_EQ(vln_chain_coalesce_file(&cl, c.limit), c.total) << c.what;
        EXPECT_EQ(length(cl), c.rest) << c.what;

        /* nothing is consumed: the positions stay for the sender */
        for (size_t i = 0; i < bufs.size(); i++) {
            EXPECT_EQ(bufs[i]->file_pos, c.ranges[i].pos) << c.what;
        }
    }
}

TEST_F(BufTest, CoalesceFileStopsAtAMemoryBuffer)
{
    vln_chain_t *in = chain({ make(FILE_ONLY, 1000, 0), make(MEM, 50) });
    vln_chain_t *cl = in;

    EXPECT_EQ(vln_chain_coalesce_file(&cl, 1 << 20), 1000);
    // The memory buffer is not skipped: cl is left on it as the next thing to send.
    EXPECT_EQ(cl, in->next);
}


/* update_sent ------------------------------------------------------------ */

TEST_F(BufTest, UpdateSent)
{
    // sent is used up buffer by buffer in chain order, and special buffers are passed over on the
    // way. With 10 bytes, a special and 7 bytes, sending 12 takes all of the first and 2 of the
    // third, leaving 5 at index 2. The result is the first non-special link not passed, which may
    // be an empty memory buffer, since that one is not special.
    struct {
        const char              *what;
        std::vector<buf_desc>    bufs;
        vln_off_t                sent;
        int                      stop;       /* index returned, -1: null */
        std::vector<vln_off_t>   left;       /* vln_buf_size after */
    } cases[] = {
        { "all sent", { { MEM, 10 }, { FILE_ONLY, 20 }, { SPECIAL, 0 } },
          30, -1, { 0, 0, 0 } },
        { "nothing sent", { { SPECIAL, 0 }, { MEM, 10 }, { MEM, 5 } },
          0, 1, { 0, 10, 5 } },
        { "inside the second", { { MEM, 10 }, { FILE_ONLY, 20 } },
          15, 1, { 0, 15 } },
        { "at a boundary", { { MEM, 10 }, { MEM, 20 } },
          10, 1, { 0, 20 } },
        { "specials are skipped", { { MEM, 10 }, { SPECIAL, 0 },
          { MEM, 7 } }, 12, 2, { 0, 0, 5 } },
        { "memory and file alike", { { BOTH, 100 } }, 40, 0, { 60 } },
        { "an empty buffer after the sent bytes stops it", { { MEM, 10 }, { MEM, 0 } },
          10, 1, { 0, 0 } },
    };

    for (const auto &c : cases) {
        std::vector<vln_buf_t *>  bufs;

        for (const auto &s : c.bufs) {
            bufs.push_back(make(s.kind, s.size, 1000));
        }

        vln_chain_t  *in = chain(bufs);
        vln_chain_t  *rest = vln_chain_update_sent(in, c.sent);

        if (c.stop < 0) {
            EXPECT_EQ(rest, nullptr) << c.what;
        } else {
            ASSERT_NE(rest, nullptr) << c.what;
            EXPECT_EQ(rest->buf, bufs[c.stop]) << c.what;
        }

        for (size_t i = 0; i < bufs.size(); i++) {
            // For a BOTH buffer this size is that of the memory range; the file side is checked in
            // the next test.
            EXPECT_EQ(vln_buf_size(bufs[i]), c.left[i]) << c.what << " " << i;
        }
    }
}

TEST_F(BufTest, UpdateSentMovesBothRangesTogether)
{
    vln_buf_t  *b = make(BOTH, 100, 5000);
    u_char     *pos = b->pos;

    vln_chain_t *in = chain({ b });

    // A partly sent buffer stays at the head: 30 bytes move the file offset from 5000 to 5030, and
    // the next 70 reach the end at 5100, after which nothing is left.
    EXPECT_EQ(vln_chain_update_sent(in, 30), in);
    EXPECT_EQ(b->pos, pos + 30);
    EXPECT_EQ(b->file_pos, 5030);

    EXPECT_EQ(vln_chain_update_sent(in, 70), nullptr);
    EXPECT_EQ(b->pos, b->last);
    EXPECT_EQ(b->file_pos, b->file_last);
}

} /* namespace */
