/*
 * Drives vln_output_chain and vln_chain_writer with hand-built buffer chains and checks what comes
 * out. For the first, stage_filter acts as the next stage: it copies each buffer's state into
 * stage_.calls and then optionally consumes the buffer. For the second, peer_send_chain acts as
 * the connection and takes as many bytes as its budget allows. Both contexts carry state from call
 * to call, so a null input continues with what is held, and loops over cases reset that state
 * first. Buffers, links and file records come from one pool per test.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "vln_core.h"

namespace {

/* One buffer as the next stage saw it. */
struct piece {
    // Kept to compare identity. The other fields are copies, because a reused buffer has different
    // contents and positions by the time the test looks at it.
    vln_buf_t    *buf;
    std::string   data;        /* the memory range, when in memory */
    bool          in_memory;
    bool          in_file;
    vln_off_t     file_pos, file_last;
    size_t        block;       /* end - start */
    void         *tag;
    bool          temporary, recycled, flush, last_buf, last_in_chain;
};

/* The next stage: records each call and, when asked, sends all. */
struct stage {
    // One entry per call, holding one piece per buffer, so tests can tell several buffers in one
    // call from several calls with one buffer.
    std::vector<std::vector<piece>>  calls;
    std::vector<vln_chain_t *>       chains;
    // When false the positions stay where they were, so the buffer still has unsent data and
    // counts as busy for the caller.
    bool                             consume = true;
    vln_int_t                        rc = VLN_OK;
};

vln_int_t
stage_filter(void *data, vln_chain_t *in)
{
    stage               *st = (stage *) data;
    std::vector<piece>   call;

    st->chains.push_back(in);

    for (vln_chain_t *cl = in; cl; cl = cl->next) {
        vln_buf_t  *b = cl->buf;
        piece       p;

        p.buf = b;
        p.in_memory = vln_buf_in_memory(b);
        if (p.in_memory) {
            p.data.assign((char *) b->pos, b->last - b->pos);
        }
        p.in_file = b->in_file;
        p.file_pos = b->file_pos;
        p.file_last = b->file_last;
        // The size of the whole allocation, not of the data in it. It shows whether a full-size
        // buffer or one cut to fit was used.
        p.block = b->end - b->start;
        p.tag = b->tag;
        p.temporary = b->temporary;
        p.recycled = b->recycled;
        p.flush = b->flush;
        p.last_buf = b->last_buf;
        p.last_in_chain = b->last_in_chain;
        call.push_back(p);

        // Consuming comes after the copy above, since it moves pos and file_pos to the end. Both
        // are moved because a buffer may name memory and a file range at once; a size of zero is
        // what marks it as sent.
        if (st->consume) {
            b->pos = b->last;
            b->file_pos = b->file_last;
        }
    }

    st->calls.push_back(call);

    return st->rc;
}

// Stores a copy of exactly len bytes for each log line. The level is dropped, so a test that cares
// about severity looks for its text, such as "[alert]", in the line.
void
capture_writer(vln_log_t *log, vln_uint_t level, u_char *buf, size_t len)
{
    (void) level;
    ((std::vector<std::string> *) log->wdata)->emplace_back((char *) buf, len);
}

// The addresses serve as tags and the values are not used. A buffer with own_tag was made by the
// output chain, one with producer_tag by a test helper.
int  own_tag, producer_tag;

class OutputChainTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        log_ = {};
        log_.log_level = VLN_LOG_INFO;
        log_.writer = capture_writer;
        log_.wdata = &lines_;

        pool_ = vln_create_pool(4096, &log_);
        ASSERT_NE(pool_, nullptr);

        // mkdtemp replaces the X characters in place, so dir_ holds the real directory name from
        // here on.
        snprintf(dir_, sizeof(dir_), "/tmp/vln-output-chain-XXXXXX");
        ASSERT_NE(mkdtemp(dir_), nullptr);

        ctx_ = {};
        ctx_.pool = pool_;
        ctx_.tag = &own_tag;
        ctx_.output_filter = stage_filter;
        ctx_.filter_ctx = &stage_;
        // Direct I/O reads are laid out on this boundary; the expected sizes in
        // DirectIoReadsAreAligned follow from it.
        ctx_.alignment = 512;
    }

    void TearDown() override
    {
        // The file records live in the pool, so the descriptors have to be closed before the pool
        // is destroyed.
        for (vln_file_t *f : files_) {
            vln_close_file(f->fd);
        }
        vln_destroy_pool(pool_);
        std::string cmd = std::string("rm -rf ") + dir_;
        (void) system(cmd.c_str());
    }

    /* A file of size bytes of a position-dependent pattern, opened. */
    vln_file_t *make_file(const char *name, size_t size)
    {
        std::string  path = std::string(dir_) + "/" + name;

        // content_ describes the file made last. A test that makes several files has to compare
        // with it before the next call.
        content_.resize(size);
        for (size_t i = 0; i < size; i++) {
            // The step of 7 alone would repeat every 26 bytes, so the i / 251 term shifts the
            // pattern along the file and a piece read from a wrong offset is likely to show. Byte
            // 1 is 'h' and byte 251 is 'q', from (1757 + 1) % 26 = 16.
            content_[i] = (char) ('a' + (i * 7 + i / 251) % 26);
        }

        int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, content_.data(), size), (ssize_t) size);
        close(fd);

        vln_file_t *f = (vln_file_t *) vln_pcalloc(pool_, sizeof(vln_file_t));
        f->name.len = path.size();
        f->name.data = (u_char *) vln_pnalloc(pool_, path.size() + 1);
        // The terminating zero is copied as well, because the name is used as a C string, while
        // name.len leaves it out.
        memcpy(f->name.data, path.c_str(), path.size() + 1);
        f->log = &log_;
        f->fd = vln_open_file(f->name.data, VLN_FILE_RDONLY, VLN_FILE_OPEN, 0);
        EXPECT_NE(f->fd, VLN_INVALID_FILE);
        files_.push_back(f);
        return f;
    }

    vln_buf_t *file_buf(vln_file_t *f, vln_off_t pos, vln_off_t last)
    {
        vln_buf_t *b = vln_calloc_buf(pool_);
        b->in_file = 1;
        b->file = f;
        b->file_pos = pos;
        b->file_last = last;
        b->tag = &producer_tag;
        return b;
    }

    vln_buf_t *mem_buf(const std::string &text, bool fixed = false)
    {
        // The extra byte gives even an empty text a real block, and leaves room for the tests that
        // set pos one past last.
        vln_buf_t *b = vln_create_temp_buf(pool_, text.size() + 1);
        memcpy(b->pos, text.data(), text.size());
        b->last = b->pos + text.size();
        // Fixed memory is readable but must not be changed, which is what forces a copy when
        // need_in_temp is set.
        if (fixed) {
            b->temporary = 0;
            b->memory = 1;
        }
        b->tag = &producer_tag;
        return b;
    }

    vln_chain_t *chain(std::initializer_list<vln_buf_t *> bufs)
    {
        // ll points at the pointer to fill next, first head and then the next field of the newest
        // link, so the order of bufs is kept without a special case for the first.
        vln_chain_t  *head = nullptr, **ll = &head;

        for (vln_buf_t *b : bufs) {
            vln_chain_t *cl = vln_alloc_chain_link(pool_);
            cl->buf = b;
            cl->next = nullptr;
            *ll = cl;
            ll = &cl->next;
        }
        return head;
    }

    /* Every data piece the stage got, in order. */
    std::string sent_data()
    {
        std::string s;
        for (const auto &call : stage_.calls) {
            for (const auto &p : call) {
                s += p.data;
            }
        }
        return s;
    }

    size_t count_lines(const std::string &text)
    {
        // Counts lines that contain the text, so a line that holds it twice still counts once.
        size_t n = 0;
        for (const auto &l : lines_) {
            if (l.find(text) != std::string::npos) {
                n++;
            }
        }
        return n;
    }

    vln_log_t                   log_;
    std::vector<std::string>    lines_;
    vln_pool_t                 *pool_;
    char                        dir_[64];
    std::vector<vln_file_t *>   files_;
    std::string                 content_;
    vln_output_chain_ctx_t      ctx_;
    stage                       stage_;
};


TEST_F(OutputChainTest, OneBufferTheStageTakesGoesStraightThrough)
{
    ctx_.bufs = { 0, 0 };     /* whatever bufs says */

    vln_chain_t  *in = chain({ mem_buf("hello") });
    void         *free_links = pool_->chain;

    // No ordinary status has to match this number; it shows that the stage's own return value
    // comes back unchanged.
    stage_.rc = 1234;
    EXPECT_EQ(vln_output_chain(&ctx_, in), 1234);

    ASSERT_EQ(stage_.chains.size(), 1u);
    EXPECT_EQ(stage_.chains[0], in);            /* the caller's own chain */
    EXPECT_EQ(pool_->chain, free_links);        /* no link taken or given */
    EXPECT_EQ(ctx_.allocated, 0);
    EXPECT_EQ(ctx_.in, nullptr);

    /* and a null input with nothing held reaches the stage as null */
    EXPECT_EQ(vln_output_chain(&ctx_, nullptr), 1234);
    ASSERT_EQ(stage_.chains.size(), 2u);
    EXPECT_EQ(stage_.chains[1], nullptr);
}

TEST_F(OutputChainTest, FileIsReadInPiecesWithoutSendfile)
{
    vln_file_t  *f = make_file("body", 100000);

    ctx_.bufs = { 1, 32768 };

    ASSERT_EQ(vln_output_chain(&ctx_, chain({ file_buf(f, 0, 100000) })),
              VLN_OK);

    /* one buffer, reused: each piece passed on before the next read */
    ASSERT_EQ(stage_.calls.size(), 4u);
    // The last piece is 100000 - 98304 = 1696 bytes. Its block is still 32768, because it reuses
    // the one buffer and the input is not marked last_in_chain.
    vln_off_t  want[] = { 32768, 32768, 32768, 100000 - 3 * 32768 };

    for (size_t i = 0; i < 4; i++) {
        ASSERT_EQ(stage_.calls[i].size(), 1u) << i;
        const piece &p = stage_.calls[i][0];

        EXPECT_EQ((vln_off_t) p.data.size(), want[i]) << i;
        EXPECT_EQ(p.buf, stage_.calls[0][0].buf) << i;
        EXPECT_FALSE(p.in_file) << i;
        EXPECT_TRUE(p.temporary && p.recycled) << i;
        EXPECT_EQ(p.tag, &own_tag) << i;
        EXPECT_EQ(p.block, 32768u) << i;
    }

    EXPECT_EQ(sent_data(), content_);
    EXPECT_EQ(ctx_.allocated, 1);
    EXPECT_EQ(ctx_.in, nullptr);
}

TEST_F(OutputChainTest, BusyBufferMakesItWait)
{
    vln_file_t  *f = make_file("body", 100000);

    ctx_.bufs = { 1, 32768 };
    // The stage keeps the first piece unsent, and with a limit of one buffer there is nowhere to
    // read the next one into.
    stage_.consume = false;
    stage_.rc = VLN_AGAIN;

    EXPECT_EQ(vln_output_chain(&ctx_, chain({ file_buf(f, 0, 100000) })),
              VLN_AGAIN);
    ASSERT_EQ(stage_.calls.size(), 1u);
    EXPECT_EQ(sent_data(), content_.substr(0, 32768));

    /* still busy: nothing more is read */
    EXPECT_EQ(vln_output_chain(&ctx_, nullptr), VLN_AGAIN);
    EXPECT_EQ(sent_data(), content_.substr(0, 32768));
    EXPECT_EQ(ctx_.allocated, 1);

    /* once the stage has sent it, the same buffer carries the rest */
    stage_.consume = true;
    stage_.rc = VLN_OK;
    // Stands in for the stage finishing its send later: the held buffer becomes empty, so the next
    // call can take it back and read the remaining 67232 bytes as 32768, 32768 and 1696.
    ctx_.busy->buf->pos = ctx_.busy->buf->last;

    EXPECT_EQ(vln_output_chain(&ctx_, nullptr), VLN_OK);
    EXPECT_EQ(sent_data(), content_);
    EXPECT_EQ(ctx_.allocated, 1);
}

TEST_F(OutputChainTest, OwnBuffersNeverPassTheirNumber)
{
    vln_file_t  *f = make_file("body", 10000);

    // Two buffers of 1000 bytes that are never sent allow 2000 of the 10000 bytes to be read. The
    // second call checks that a retry does not allocate a third.
    ctx_.bufs = { 2, 1000 };
    stage_.consume = false;
    stage_.rc = VLN_AGAIN;

    EXPECT_EQ(vln_output_chain(&ctx_, chain({ file_buf(f, 0, 10000) })),
              VLN_AGAIN);
    EXPECT_EQ(ctx_.allocated, 2);
    EXPECT_EQ(sent_data(), content_.substr(0, 2000));

    EXPECT_EQ(vln_output_chain(&ctx_, nullptr), VLN_AGAIN);
    EXPECT_EQ(ctx_.allocated, 2);
    EXPECT_EQ(sent_data(), content_.substr(0, 2000));
}

TEST_F(OutputChainTest, LastPieceGetsABufferOfItsOwnSize)
{
    // blocks lists the allocation size behind each piece in order, and recycled_last tells whether
    // the final piece sits in a full-size buffer meant for reuse. A buffer cut to the size of the
    // rest is not marked recycled.
    struct {
        vln_off_t   size;
        vln_int_t   num;
        bool        consume;
        std::vector<size_t>  blocks;
        bool        recycled_last;
    } cases[] = {
        { 40000, 1, true, { 40000 }, false },         /* below 32768 + 8192 */
        { 20000, 1, true, { 20000 }, false },         /* below one buffer */
        { 40960, 1, true, { 32768, 32768 }, true },   /* a quarter more */
        /* with two buffers the rest takes a new one only while the first
         * is busy; a free one is reused first */
        { 40000, 2, false, { 32768, 7232 }, false },
        { 40000, 2, true, { 32768, 32768 }, true },
    };

    for (const auto &c : cases) {
        stage_ = {};
        stage_.consume = c.consume;
        // Buffers left from the case before would be reused or counted against bufs.num, and the
        // block sizes would then depend on the order of the cases.
        ctx_.free = ctx_.busy = ctx_.in = nullptr;
        ctx_.buf = nullptr;
        ctx_.allocated = 0;
        ctx_.bufs = { c.num, 32768 };

        vln_file_t  *f = make_file("last", (size_t) c.size);
        vln_buf_t   *b = file_buf(f, 0, c.size);
        // The flag permits a buffer of the exact size, since no later data needs room. With one
        // buffer, 40000 is below 32768 + 32768 / 4 = 40960 and goes out whole; 40960 itself is not
        // below it and is split into 32768 and 8192.
        b->last_in_chain = 1;

        ASSERT_EQ(vln_output_chain(&ctx_, chain({ b })), VLN_OK) << c.size;

        std::vector<size_t>  blocks;
        for (const auto &call : stage_.calls) {
            for (const auto &p : call) {
                blocks.push_back(p.block);
            }
        }
        EXPECT_EQ(blocks, c.blocks) << c.size;
        EXPECT_EQ(sent_data(), content_) << c.size;

        const piece &last = stage_.calls.back().back();
        EXPECT_EQ(last.recycled, c.recycled_last) << c.size;
        EXPECT_TRUE(last.last_in_chain) << c.size;
    }
}

TEST_F(OutputChainTest, ZeroSizeBufferIsLoggedAndDropped)
{
    vln_buf_t  *empty = mem_buf("");

    // The data behind the empty buffer shows that it is skipped without ending the call.
    ctx_.bufs = { 1, 100 };

    EXPECT_EQ(vln_output_chain(&ctx_, chain({ empty, mem_buf("data") })),
              VLN_OK);

    ASSERT_EQ(stage_.calls.size(), 1u);
    ASSERT_EQ(stage_.calls[0].size(), 1u);
    EXPECT_EQ(stage_.calls[0][0].data, "data");
    EXPECT_EQ(count_lines("[alert]"), 1u);
    EXPECT_EQ(count_lines("zero size buf in output t:1 r:0 f:0 "), 1u);
}

TEST_F(OutputChainTest, NegativeSizeFails)
{
    vln_buf_t  *bad = mem_buf("abc");
    // The size becomes last - pos = -1. Unlike an empty buffer, which is dropped, this makes the
    // whole call fail.
    bad->pos = bad->last + 1;

    ctx_.bufs = { 1, 100 };

    EXPECT_EQ(vln_output_chain(&ctx_, chain({ mem_buf("x"), bad })),
              VLN_ERROR);
    EXPECT_EQ(count_lines("negative size buf in output t:1 r:0 f:0 "), 1u);
}

TEST_F(OutputChainTest, ShortReadFails)
{
    vln_file_t  *f = make_file("short", 1000);

    // The buffer is larger than the claimed range, so a single read asks for all 2000 bytes and
    // gets 1000. The stage must not see the partial data.
    ctx_.bufs = { 1, 4096 };

    /* the range claims more than the file holds */
    EXPECT_EQ(vln_output_chain(&ctx_, chain({ file_buf(f, 0, 2000) })),
              VLN_ERROR);

    std::string  want = "ReadFile() read only 1000 of 2000 from \""
                        + std::string((char *) f->name.data) + "\"";
    EXPECT_EQ(count_lines(want), 1u);
    EXPECT_EQ(stage_.calls.size(), 0u);
}

TEST_F(OutputChainTest, ReadErrorFails)
{
    vln_file_t  *f = make_file("gone", 1000);
    // The bad descriptor goes into a copy, so the record in files_ keeps the open one for TearDown
    // to close.
    vln_file_t   closed = *f;

    closed.fd = VLN_INVALID_FILE;
    ctx_.bufs = { 1, 4096 };

    EXPECT_EQ(vln_output_chain(&ctx_, chain({ file_buf(&closed, 0, 100) })),
              VLN_ERROR);
    EXPECT_EQ(stage_.calls.size(), 0u);
}

// The forms of input. BOTH and FIXED_BOTH hold the same bytes in memory and as a file range, and
// differ in whether the memory may be changed. DIRECTIO is a file range whose file has directio
// set.
enum kind_e { FILE_ONLY, BOTH, MEM, FIXED, FIXED_BOTH, DIRECTIO };

TEST_F(OutputChainTest, SendfileAndMemoryRules)
{
    // as_is false means the data was copied or read into a new buffer. in_file is about what
    // reaches the stage: a copy may still name the file range when sendfile is on, and may not
    // when it is off.
    struct {
        const char  *what;
        kind_e       kind;
        bool         sendfile, need_in_memory, need_in_temp;
        bool         as_is;        /* the input buffer itself goes on */
        bool         in_file;      /* what goes on names the file range */
    } cases[] = {
        { "file with sendfile", FILE_ONLY, 1, 0, 0, true, true },
        { "file without sendfile is read", FILE_ONLY, 0, 0, 0, false, false },
        { "file read for memory keeps its range", FILE_ONLY, 1, 1, 0,
          false, true },
        { "both without sendfile go from memory", BOTH, 0, 0, 0, true, false },
        { "both with sendfile", BOTH, 1, 0, 0, true, true },
        { "temporary memory may be changed", MEM, 0, 0, 1, true, false },
        { "fixed memory is copied for changes", FIXED, 0, 0, 1, false, false },
        { "fixed memory as it is", FIXED, 1, 0, 0, true, false },
        { "fixed memory and file, copied, keeps the range", FIXED_BOTH, 1, 0,
          1, false, true },
        { "fixed memory and file, copied, no sendfile", FIXED_BOTH, 0, 0, 1,
          false, false },
        { "direct I/O is never sent from the file", DIRECTIO, 1, 0, 0,
          false, false },
    };

    for (const auto &c : cases) {
        stage_ = {};
        ctx_.free = ctx_.busy = ctx_.in = nullptr;
        ctx_.buf = nullptr;
        ctx_.allocated = 0;
        // Set again by the direct I/O case alone, which the last check of the loop relies on.
        ctx_.directio = 0;
        ctx_.bufs = { 1, 8192 };
        ctx_.sendfile = c.sendfile;
        ctx_.need_in_memory = c.need_in_memory;
        ctx_.need_in_temp = c.need_in_temp;

        vln_file_t  *f = make_file("rules", 5000);
        vln_buf_t   *b;

        switch (c.kind) {
        case FILE_ONLY:
            b = file_buf(f, 1000, 4000);
            break;
        case DIRECTIO:
            f->directio = 1;
            // Both ends are multiples of the 512-byte alignment, so no leading piece is split off,
            // and the 3072 bytes fit in one buffer of 8192.
            b = file_buf(f, 1024, 4096);
            break;
        case MEM:
        case FIXED:
            b = mem_buf(content_.substr(1000, 3000), c.kind == FIXED);
            break;
        default:
            b = mem_buf(content_.substr(1000, 3000), c.kind == FIXED_BOTH);
            b->in_file = 1;
            b->file = f;
            b->file_pos = 1000;
            b->file_last = 4000;
            break;
        }

        // Range, size and contents are taken before the call, because the stage consumes its
        // buffers and moves the positions of b when b itself is passed on.
        vln_off_t    from = b->file_pos;
        vln_off_t    size = vln_buf_size(b);
        std::string  want = vln_buf_in_memory(b)
                            ? std::string((char *) b->pos, b->last - b->pos)
                            : content_.substr((size_t) from, (size_t) size);

        /* a flush behind it keeps the call off the one-buffer path */
        vln_buf_t  *flush = vln_calloc_buf(pool_);
        flush->flush = 1;

        ASSERT_EQ(vln_output_chain(&ctx_, chain({ b, flush })), VLN_OK)
            << c.what;
        ASSERT_EQ(stage_.calls.size(), 1u) << c.what;
        ASSERT_EQ(stage_.calls[0].size(), 2u) << c.what;

        const piece &p = stage_.calls[0][0];

        EXPECT_EQ(p.buf == b, c.as_is) << c.what;
        EXPECT_EQ(p.in_file, c.in_file) << c.what;
        EXPECT_EQ(stage_.calls[0][1].buf, flush) << c.what;

        if (!c.as_is) {
            // The direct I/O range is smaller than a full buffer, so it gets one of its own
            // without a tag, which keeps it out of later reuse.
            EXPECT_EQ(p.tag, c.kind == DIRECTIO ? nullptr : &own_tag)
                << c.what;
            EXPECT_TRUE(p.temporary) << c.what;
            EXPECT_EQ(p.data, want) << c.what;
        }

        if (p.in_file) {
            EXPECT_EQ(p.file_pos, from) << c.what;
            EXPECT_EQ(p.file_last, from + size) << c.what;
        }

        EXPECT_EQ((bool) ctx_.directio, c.kind == DIRECTIO) << c.what;
    }
}

TEST_F(OutputChainTest, DirectIoReadsAreAligned)
{
    vln_file_t  *f = make_file("direct", 5000);

    f->directio = 1;
    // From offset 100 the first piece is 512 - 100 = 412 bytes. Four whole buffers then cover 512
    // to 4608, and 5000 - 4608 = 392 bytes remain.
    ctx_.bufs = { 1, 1024 };
    ctx_.alignment = 512;

    ASSERT_EQ(vln_output_chain(&ctx_, chain({ file_buf(f, 100, 5000) })),
              VLN_OK);

    std::vector<size_t>  sizes;
    std::vector<void *>  tags;
    vln_off_t            offset = 100;

    for (const auto &call : stage_.calls) {
        for (const auto &p : call) {
            sizes.push_back(p.data.size());
            tags.push_back(p.tag);
        }
    }

    /* up to the first aligned offset, then whole buffers, then the rest
     * in a buffer of its own; those two carry no tag and are not kept,
     * and the rest goes out with the last whole buffer */
    EXPECT_EQ(stage_.calls.size(), 5u);
    EXPECT_EQ(sizes, (std::vector<size_t> { 412, 1024, 1024, 1024, 1024,
                                            392 }));
    EXPECT_EQ(tags, (std::vector<void *> { nullptr, &own_tag, &own_tag,
                                           &own_tag, &own_tag, nullptr }));
    EXPECT_EQ(sent_data(), content_.substr((size_t) offset));
    // The first and last pieces use buffers outside the limit of one, so they are not counted
    // here.
    EXPECT_EQ(ctx_.allocated, 1);
    EXPECT_TRUE(ctx_.directio);
}

TEST_F(OutputChainTest, FlagsTravelWithTheFinalPiece)
{
    vln_file_t  *f = make_file("flags", 2500);
    vln_buf_t   *b = file_buf(f, 0, 2500);

    b->flush = 1;
    b->last_buf = 1;
    // The 2500 bytes go out as 1000, 1000 and 500. A flush or last_buf on an earlier piece would
    // announce the end while data is still to come.
    ctx_.bufs = { 1, 1000 };

    ASSERT_EQ(vln_output_chain(&ctx_, chain({ b })), VLN_OK);
    ASSERT_EQ(stage_.calls.size(), 3u);

    for (size_t i = 0; i < 3; i++) {
        const piece &p = stage_.calls[i][0];
        EXPECT_EQ(p.flush, i == 2) << i;
        EXPECT_EQ(p.last_buf, i == 2) << i;
        EXPECT_FALSE(p.last_in_chain) << i;
    }

    EXPECT_EQ(sent_data(), content_);
}

TEST_F(OutputChainTest, StageFailureAndDoneEndTheCall)
{
    vln_int_t  results[] = { VLN_ERROR, VLN_DONE };

    for (vln_int_t rc : results) {
        stage_ = {};
        stage_.rc = rc;
        ctx_.free = ctx_.busy = ctx_.in = nullptr;
        ctx_.allocated = 0;
        // Three reads would be needed for 3000 bytes, so a single recorded call proves that the
        // loop stopped at the stage's answer.
        ctx_.bufs = { 1, 1000 };

        vln_file_t  *f = make_file("fail", 3000);

        EXPECT_EQ(vln_output_chain(&ctx_, chain({ file_buf(f, 0, 3000) })),
                  rc);
        /* nothing more was read after the stage's answer */
        EXPECT_EQ(stage_.calls.size(), 1u) << rc;
    }
}

TEST_F(OutputChainTest, ForeignBuffersPassedOnAreNotKept)
{
    ctx_.bufs = { 1, 1000 };

    vln_buf_t  *a = mem_buf("first ");
    vln_buf_t  *b = mem_buf("second");

    // Both buffers are consumed, yet neither joins ctx_.free, since their tag is producer_tag.
    // Reusing them would overwrite memory that belongs to the producer.
    ASSERT_EQ(vln_output_chain(&ctx_, chain({ a, b })), VLN_OK);
    EXPECT_EQ(sent_data(), "first second");
    EXPECT_EQ(ctx_.free, nullptr);
    EXPECT_EQ(ctx_.busy, nullptr);
    EXPECT_EQ(ctx_.allocated, 0);
}


/* The chain writer ------------------------------------------------------- */


/* The connection's send side: sends up to budget bytes per call. */
struct peer {
    vln_off_t                    budget = -1;    /* -1: everything */
    bool                         fail = false;
    std::vector<vln_chain_t *>   chains;
    std::vector<vln_off_t>       limits;
    std::string                  received;
};

// Takes up to budget bytes from the front of the chain and returns the first link with data left,
// or null when all is sent. The limit is recorded but does not cut the amount. Data is read
// through pos, so the buffers have to be in memory.
vln_chain_t *
peer_send_chain(vln_connection_t *c, vln_chain_t *in, vln_off_t limit)
{
    peer  *p = (peer *) c->data;

    p->chains.push_back(in);
    p->limits.push_back(limit);

    if (p->fail) {
        return VLN_CHAIN_ERROR;
    }

    vln_off_t  total = 0;
    for (vln_chain_t *cl = in; cl; cl = cl->next) {
        total += vln_buf_size(cl->buf);
    }

    vln_off_t  sent = p->budget < 0 ? total : vln_min(total, p->budget);
    vln_off_t  left = sent;

    for (vln_chain_t *cl = in; cl && left; cl = cl->next) {
        vln_buf_t  *b = cl->buf;
        vln_off_t   n = vln_min(vln_buf_size(b), left);

        // The bytes are copied first, because vln_chain_update_sent below moves pos past them.
        p->received.append((char *) b->pos, (size_t) n);
        left -= n;
    }

    return vln_chain_update_sent(in, sent);
}

class ChainWriterTest : public OutputChainTest {
protected:
    void SetUp() override
    {
        OutputChainTest::SetUp();

        vln_queue_init(&vln_posted_next_events);

        conn_ = {};
        wev_ = {};
        wev_.write = 1;
        wev_.data = &conn_;
        wev_.log = &log_;
        conn_.write = &wev_;
        conn_.data = &peer_;
        conn_.log = &log_;
        conn_.pool = pool_;
        conn_.send_chain = peer_send_chain;

        wctx_ = {};
        // last points at the place for the next link, which is out itself while the queue is
        // empty. The two have to be reset together.
        wctx_.last = &wctx_.out;
        wctx_.connection = &conn_;
        wctx_.pool = pool_;
    }

    void TearDown() override
    {
        // wev_ is a member of the fixture and may still be linked in the global queue. Emptying
        // the queue keeps it from pointing at a destroyed event.
        vln_queue_init(&vln_posted_next_events);
        OutputChainTest::TearDown();
    }

    size_t out_length()
    {
        size_t n = 0;
        for (vln_chain_t *cl = wctx_.out; cl; cl = cl->next) {
            n++;
        }
        return n;
    }

    vln_connection_t         conn_;
    vln_event_t              wev_;
    peer                     peer_;
    vln_chain_writer_ctx_t   wctx_;
};

TEST_F(ChainWriterTest, NothingToSendIsDoneWithoutSending)
{
    EXPECT_EQ(vln_chain_writer(&wctx_, nullptr), VLN_OK);
    EXPECT_TRUE(peer_.chains.empty());
}

TEST_F(ChainWriterTest, ConnectionBufferedDataIsFlushed)
{
    conn_.buffered = 0x01;     /* held by TLS, say */

    // With no chain to send, the writer still calls send_chain with null so that the lower layer
    // can push its own data. The answer stays VLN_AGAIN while buffered is set.
    EXPECT_EQ(vln_chain_writer(&wctx_, nullptr), VLN_AGAIN);
    ASSERT_EQ(peer_.chains.size(), 1u);
    EXPECT_EQ(peer_.chains[0], nullptr);

    conn_.buffered = 0;
    EXPECT_EQ(vln_chain_writer(&wctx_, nullptr), VLN_OK);
    EXPECT_EQ(peer_.chains.size(), 1u);
}

TEST_F(ChainWriterTest, SendsEverythingAndGivesTheLinksBack)
{
    wctx_.limit = 4096;

    vln_chain_t  *in = chain({ mem_buf("GET / "), mem_buf("HTTP/1.1") });

    EXPECT_EQ(vln_chain_writer(&wctx_, in), VLN_OK);
    EXPECT_EQ(peer_.received, "GET / HTTP/1.1");
    EXPECT_EQ(wctx_.out, nullptr);
    EXPECT_EQ(wctx_.last, &wctx_.out);
    ASSERT_EQ(peer_.limits.size(), 1u);
    EXPECT_EQ(peer_.limits[0], 4096);

    /* its own links, not the caller's */
    EXPECT_NE(peer_.chains[0], in);

    // The pool's free list was empty before, so the two links on it are those the writer took for
    // its own queue.
    size_t  free_links = 0;
    for (vln_chain_t *cl = pool_->chain; cl; cl = cl->next) {
        free_links++;
    }
    EXPECT_EQ(free_links, 2u);
}

TEST_F(ChainWriterTest, KeepsWhatWasNotSent)
{
    // When the event is still ready, no new readiness notice need follow, so the writer posts it
    // to be run again. When it is not ready, nothing is posted.
    struct { bool ready; bool posted; } cases[] = {
        { true, true }, { false, false },
    };

    for (const auto &c : cases) {
        // The first case posts the event, and the second expects both the mark and the queue to be
        // clear.
        vln_queue_init(&vln_posted_next_events);
        wev_.posted = 0;
        wev_.ready = c.ready;
        wctx_.out = nullptr;
        wctx_.last = &wctx_.out;
        peer_ = {};
        // Four bytes cover "abc" and the "d" of the second buffer. The first link is then dropped,
        // and b stays queued with "efg" left.
        peer_.budget = 4;

        vln_buf_t  *a = mem_buf("abc"), *b = mem_buf("defg");

        EXPECT_EQ(vln_chain_writer(&wctx_, chain({ a, b })), VLN_AGAIN);
        EXPECT_EQ(peer_.received, "abcd");
        ASSERT_EQ(out_length(), 1u);
        EXPECT_EQ(wctx_.out->buf, b);
        EXPECT_EQ(wctx_.last, &wctx_.out->next);

        EXPECT_EQ((bool) wev_.posted, c.posted);
        EXPECT_EQ(!vln_queue_empty(&vln_posted_next_events), c.posted);

        /* more input queues behind the rest, in order */
        peer_.budget = -1;
        EXPECT_EQ(vln_chain_writer(&wctx_, chain({ mem_buf("hi") })), VLN_OK);
        EXPECT_EQ(peer_.received, "abcdefghi");
        EXPECT_EQ(wctx_.out, nullptr);
    }
}

TEST_F(ChainWriterTest, SendFailureIsAnError)
{
    // The peer answers VLN_CHAIN_ERROR, a chain pointer value, which the writer has to turn into a
    // status code.
    peer_.fail = true;
    EXPECT_EQ(vln_chain_writer(&wctx_, chain({ mem_buf("x") })), VLN_ERROR);
}

TEST_F(ChainWriterTest, BadSizes)
{
    vln_buf_t  *empty = mem_buf("");

    EXPECT_EQ(vln_chain_writer(&wctx_, chain({ empty, mem_buf("ok") })),
              VLN_OK);
    EXPECT_EQ(peer_.received, "ok");
    EXPECT_EQ(count_lines("zero size buf in chain writer t:1 r:0 f:0 "), 1u);

    /* an empty buffer alone sends nothing */
    EXPECT_EQ(vln_chain_writer(&wctx_, chain({ mem_buf("") })), VLN_OK);
    // The one recorded call is from the send of "ok" above; the lone empty buffer added none.
    EXPECT_EQ(peer_.chains.size(), 1u);

    vln_buf_t  *bad = mem_buf("abc");
    bad->pos = bad->last + 1;
    EXPECT_EQ(vln_chain_writer(&wctx_, chain({ bad })), VLN_ERROR);
    EXPECT_EQ(count_lines("negative size buf in chain writer t:1 r:0 f:0 "),
              1u);
}

TEST_F(ChainWriterTest, DebugLines)
{
    // Both bits are set after SetUp, which leaves the level at VLN_LOG_INFO, so that the writer's
    // debug messages reach lines_.
    log_.log_level = VLN_LOG_DEBUG | VLN_LOG_DEBUG_CORE;

    vln_buf_t  *b = mem_buf("hello");
    b->flush = 1;

    EXPECT_EQ(vln_chain_writer(&wctx_, chain({ b })), VLN_OK);
    EXPECT_EQ(count_lines("chain writer buf fl:1 s:5"), 1u);
    EXPECT_EQ(count_lines("chain writer in: "), 1u);
    // The sixteen zeros are a null 64-bit pointer: the queue is empty after the send.
    EXPECT_EQ(count_lines("chain writer out: 0000000000000000"), 1u);
}

} /* namespace */
