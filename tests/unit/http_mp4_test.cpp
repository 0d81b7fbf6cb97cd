/*
 * The time arguments of MP4 requests and the scaling of times to track
 * units, which must refuse a product past 64 bits instead of wrapping.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "vln_http_mp4.h"


namespace {

TEST(Mp4, ParseTime)
{
    // Times come out in thousandths, and digits past the third are dropped, not rounded: "1.2345"
    // gives 1234. 9223372036854775 is the largest whole number of seconds that fits, as its
    // product with 1000 is 807 below the signed 64-bit maximum. A bad or too large time gives -1.
    struct { const char *text; vln_int_t want; } cases[] = {
        { "12.5", 12500 }, { ".5", 500 }, { "7", 7000 }, { "1.2345", 1234 },
        { "0", 0 }, { "0.001", 1 }, { "10.", 10000 },
        { "", -1 }, { "1.2.3", -1 }, { "abc", -1 }, { "-1", -1 },
        { "1e3", -1 }, { "9223372036854775807", -1 },
        { "9223372036854775", 9223372036854775000LL },
        { "99999999999999999999", -1 },
    };

    for (auto &c : cases) {
        EXPECT_EQ(vln_http_mp4_parse_time((u_char *) c.text, strlen(c.text),
                                          3), c.want) << c.text;
    }
}

TEST(Mp4, ScaleRefusesWrapping)
{
    uint64_t  out = 0;

    // Milliseconds times the timescale, divided by 1000: 5000 * 90000 / 1000 = 450000.
    EXPECT_EQ(vln_http_mp4_scale(5000, 90000, &out), VLN_OK);
    EXPECT_EQ(out, 450000u);
    // The product is far past 64 bits here, yet the quotient fits exactly, so what counts is the
    // result after the division. With 1001 the result itself no longer fits and the call must
    // fail.
    EXPECT_EQ(vln_http_mp4_scale(UINT64_MAX, 1000, &out), VLN_OK);
    EXPECT_EQ(out, UINT64_MAX);
    EXPECT_EQ(vln_http_mp4_scale(UINT64_MAX, 1001, &out), VLN_ERROR);
    EXPECT_EQ(vln_http_mp4_scale(9223372036854775807ULL, 0xffffffff, &out),
              VLN_ERROR);
}

} // namespace


/*
 * A synthetic file of one video track: 10 samples of 100 ms at
 * timescale 1000, 10 bytes each, 2 samples a chunk (5 chunks), sync
 * samples 1 and 6, composition offsets (5, 0) (5, 50).  The crops are
 * checked entry by entry.
 */
#include <sys/mman.h>
#include <unistd.h>

#include <vector>

#include "log_capture_util.h"

namespace {

using bytes = std::vector<u_char>;

// Appends the value with its highest byte first, the order MP4 uses for its numbers.
void
be32(bytes &b, uint32_t v)
{
    for (int i = 3; i >= 0; i--) {
        b.push_back((u_char) (v >> (8 * i)));
    }
}

// Wraps a payload in an atom. The size counts the 8-byte header as well, and name must have four
// characters, copied without the terminating zero.
bytes
atom(const char *name, const bytes &data)
{
    bytes  b;
    be32(b, (uint32_t) (8 + data.size()));
    b.insert(b.end(), name, name + 4);
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

// Joins finished atoms into the payload of their parent. Nesting works from the inside out,
// because a parent's size can be written only when its children are complete.
bytes
cat(std::initializer_list<bytes> parts)
{
    bytes  b;
    for (auto &p : parts) {
        b.insert(b.end(), p.begin(), p.end());
    }
    return b;
}

// Builds the payload of a sample table. The caller's words include the entry count: { 1, 10, 100 }
// is one stts entry of 10 samples lasting 100 each.
bytes
table(std::initializer_list<uint32_t> words)
{
    bytes  b;
    be32(b, 0);   /* version and flags */
    for (uint32_t w : words) {
        be32(b, w);
    }
    return b;
}

// Makes n zero bytes with two big-endian words at offset at, used for the timescale and duration
// of mvhd and mdhd. There is no bounds check, so at + 8 must not exceed n.
bytes
fixed(size_t n, size_t at, uint32_t a, uint32_t b)
{
    bytes  d(n, 0);
    for (int i = 0; i < 4; i++) {
        d[at + i] = (u_char) (a >> (24 - 8 * i));
        d[at + 4 + i] = (u_char) (b >> (24 - 8 * i));
    }
    return d;
}

/* The file with its media data starting at *mdat. */
bytes
synthetic(uint32_t *mdat)
{
    bytes  ftyp = atom("ftyp", bytes { 'i', 's', 'o', 'm', 0, 0, 0, 0 });

    // The chunk offsets depend on the size of moov, which contains them. The first pass builds it
    // with the caller's value just to measure it, the second with the right base. This works
    // because an offset takes four bytes whatever its value, so both passes give the same size: 16
    // for ftyp, 589 for moov and 8 for the mdat header put the media at 613.
    for (int pass = 0; pass < 2; pass++) {
        uint32_t  base = *mdat;
        bytes     tkhd(84, 0);
        tkhd[23] = 0xe8; tkhd[22] = 0x03;   /* duration 1000 at 20 */

        // The first word of these tables is the entry count, except in stsz, where 0 says that
        // sizes are listed one by one and 10 is their count. Two samples of 10 bytes make a chunk,
        // hence offsets 20 apart.
        bytes stbl = cat({
            atom("stsd", bytes(16, 0)),
            atom("stts", table({ 1, 10, 100 })),
            atom("stss", table({ 2, 1, 6 })),
            atom("ctts", table({ 2, 5, 0, 5, 50 })),
            atom("stsc", table({ 1, 1, 2, 1 })),
            atom("stsz", table({ 0, 10, 10, 10, 10, 10, 10, 10, 10, 10,
                                 10, 10 })),
            atom("stco", table({ 5, base, base + 20, base + 40, base + 60,
                                 base + 80 })) });

        bytes moov = atom("moov", cat({
            atom("mvhd", fixed(100, 12, 1000, 1000)),
            atom("trak", cat({
                atom("tkhd", tkhd),
                atom("mdia", cat({
                    atom("mdhd", fixed(24, 12, 1000, 1000)),
                    atom("hdlr", bytes(25, 0)),
                    atom("minf", cat({
                        atom("vmhd", bytes(12, 0)),
                        atom("dinf", bytes(28, 0)),
                        atom("stbl", stbl) })) })) })) }));

        bytes data(100);
        for (size_t i = 0; i < data.size(); i++) {
            data[i] = (u_char) (i / 10);   /* the sample's number */
        }

        *mdat = (uint32_t) (ftyp.size() + moov.size() + 8);

        if (pass == 1) {
            return cat({ ftyp, moov, atom("mdat", data) });
        }
    }

    return {};
}

// Keeps the synthetic file in an anonymous memory file, so the module reads it through a real
// descriptor and nothing is left on disk. Log lines are captured for the tests to inspect.
class Mp4Crop : public ::testing::Test {
protected:
    void SetUp() override
    {
        log_.log_level = VLN_LOG_EMERG;
        log_.writer = vln_test::capture_writer;
        log_.wdata = &captured_;
        pool_ = vln_create_pool(4096, &log_);
        fd_ = memfd_create("mp4", 0);
        ASSERT_GE(fd_, 0);
        // The offset starts at 0 and is filled in by synthetic(); the tests then express file
        // positions relative to it.
        uint32_t  mdat = 0;
        file_ = synthetic(&mdat);
        mdat_ = mdat;
        ASSERT_EQ(pwrite(fd_, file_.data(), file_.size(), 0),
                  (ssize_t) file_.size());
    }

    void TearDown() override
    {
        vln_destroy_pool(pool_);
        close(fd_);
    }

    // Crops the file from start for length milliseconds; a length of 0 means up to the end. The
    // checks in here are non-fatal, so a record is returned even after a failure and the test goes
    // on with it.
    vln_http_mp4_file_t *run(vln_uint_t start, vln_uint_t length,
                             vln_uint_t key)
    {
        auto *mp4 = (vln_http_mp4_file_t *)
                        vln_pcalloc(pool_, sizeof(vln_http_mp4_file_t));
        mp4->file.fd = fd_;
        mp4->file.name.data = (u_char *) "t.mp4";
        mp4->file.name.len = 5;
        mp4->file.log = &log_;
        mp4->end = (vln_off_t) file_.size();
        mp4->start = start;
        mp4->length = length;
        mp4->start_key_frame = key;
        // Far more than the 713 bytes of the file, so these tests do not exercise refilling or
        // growing the buffer.
        mp4->buffer_size = 512 * 1024;
        mp4->max_buffer_size = 1024 * 1024;
        mp4->pool = pool_;
        mp4->log = &log_;
        mp4->main = 1;

        EXPECT_EQ(vln_http_mp4_read_file(mp4), VLN_OK);
        EXPECT_EQ(vln_http_mp4_process(mp4), VLN_OK);
        return mp4;
    }

    // Decodes an output buffer into 32-bit words. A null buffer gives an empty list, so a missing
    // table shows up as a failed comparison rather than a crash.
    static std::vector<uint32_t> words(vln_buf_t *b)
    {
        std::vector<uint32_t>  w;
        for (u_char *p = b ? b->pos : nullptr; b && p < b->last; p += 4) {
            w.push_back(vln_mp4_get_32value(p));
        }
        return w;
    }

    vln_log_t                 log_ {};
    vln_test::captured_log    captured_;
    vln_pool_t               *pool_ = nullptr;
    int                       fd_ = -1;
    bytes                     file_;
    uint32_t                  mdat_ = 0;
};

TEST_F(Mp4Crop, SpanInsideChunksAndEntries)
{
    /* 0.25 s to 0.75 s: samples 2 to 6 (0-based) */
    vln_http_mp4_file_t  *mp4 = run(250, 500, 0);
    vln_http_mp4_trak_t  *t = (vln_http_mp4_trak_t *) mp4->trak.elts;

    // The bounds match 250 / 100 and 750 / 100 rounded down, and the end is exclusive, leaving
    // five samples. The data buffers hold just the entries, without the count. Sync sample 6
    // becomes 6 - 2 = 4, while sample 1 lies before the start and is dropped.
    EXPECT_EQ(t->start_sample, 2u);
    EXPECT_EQ(t->end_sample, 7u);
    EXPECT_EQ(words(t->out[VLN_HTTP_MP4_STTS_DATA].buf),
              (std::vector<uint32_t> { 5, 100 }));
    EXPECT_EQ(words(t->out[VLN_HTTP_MP4_STSS_DATA].buf),
              (std::vector<uint32_t> { 4 }));
    EXPECT_EQ(words(t->out[VLN_HTTP_MP4_CTTS_DATA].buf),
              (std::vector<uint32_t> { 3, 0, 2, 50 }));
    /* chunks 1 to 3 kept; the last holds one sample */
    EXPECT_EQ(words(t->out[VLN_HTTP_MP4_STSC_DATA].buf),
              (std::vector<uint32_t> { 1, 2, 1 }));
    EXPECT_EQ(words(t->out[VLN_HTTP_MP4_STSC_END].buf),
              (std::vector<uint32_t> { 3, 1, 1 }));
    // The span begins on a chunk boundary, so no separate entry for a partial first chunk is
    // needed.
    EXPECT_EQ(t->out[VLN_HTTP_MP4_STSC_START].buf, nullptr);
    EXPECT_EQ(words(t->out[VLN_HTTP_MP4_STSZ_DATA].buf).size(), 5u);

    /* the media range is exactly samples 2 to 6 */
    EXPECT_EQ(mp4->mdat_data.buf->file_pos, (vln_off_t) mdat_ + 20);
    EXPECT_EQ(mp4->mdat_data.buf->file_last, (vln_off_t) mdat_ + 70);

    /* chunk offsets point into the new file's mdat */
    std::vector<uint32_t>  co = words(t->out[VLN_HTTP_MP4_STCO_DATA].buf);
    ASSERT_EQ(co.size(), 3u);
    // The media is the last thing in the response, so its start is found by taking the five
    // samples of 10 bytes off the total length.
    vln_off_t  new_mdat = mp4->content_length - 50;
    EXPECT_EQ(co[0], (uint32_t) new_mdat);
    EXPECT_EQ(co[1], (uint32_t) new_mdat + 20);
    EXPECT_EQ(co[2], (uint32_t) new_mdat + 40);
    EXPECT_EQ(t->out[VLN_HTTP_MP4_EDTS_ATOM].buf, nullptr);
}

TEST_F(Mp4Crop, StartInsideAChunkSynthesizesAnEntry)
{
    /* from 0.3 s: sample 3, the second of chunk 1 */
    vln_http_mp4_file_t  *mp4 = run(300, 0, 0);
    vln_http_mp4_trak_t  *t = (vln_http_mp4_trak_t *) mp4->trak.elts;

    // Chunks count from 0 here but from 1 in the stsc entries. With one sample of the first chunk
    // skipped, that chunk needs an entry of its own with one sample, and the old entry now starts
    // at chunk 2.
    EXPECT_EQ(t->start_chunk, 1u);
    EXPECT_EQ(t->start_chunk_samples, 1u);
    EXPECT_EQ(words(t->out[VLN_HTTP_MP4_STSC_START].buf),
              (std::vector<uint32_t> { 1, 1, 1 }));
    EXPECT_EQ(words(t->out[VLN_HTTP_MP4_STSC_DATA].buf),
              (std::vector<uint32_t> { 2, 2, 1 }));
    /* the first chunk offset moved past the skipped sample */
    EXPECT_EQ(mp4->mdat_data.buf->file_pos, (vln_off_t) mdat_ + 30);
    EXPECT_EQ(mp4->mdat_data.buf->file_last, (vln_off_t) mdat_ + 100);
    /* sync sample 6 is the fourth sample left, the ctts split */
    EXPECT_EQ(words(t->out[VLN_HTTP_MP4_STSS_DATA].buf),
              (std::vector<uint32_t> { 3 }));
    // The first composition entry covered samples 0 to 4; with three of them gone its count falls
    // from 5 to 2, and the second entry stays whole.
    EXPECT_EQ(words(t->out[VLN_HTTP_MP4_CTTS_DATA].buf),
              (std::vector<uint32_t> { 2, 0, 5, 50 }));
}

TEST_F(Mp4Crop, KeyFrameStartAddsAnEditList)
{
    /* from 0.75 s with the key-frame option: sample 7 goes back to 5 */
    vln_http_mp4_file_t  *mp4 = run(750, 0, 1);
    vln_http_mp4_trak_t  *t = (vln_http_mp4_trak_t *) mp4->trak.elts;

    EXPECT_EQ(t->start_sample, 5u);
    // The two samples added in front, 5 and 6, last 100 each. A player decodes them but must not
    // show them, which is what the edit list is for.
    EXPECT_EQ(t->prefix, 200u);
    EXPECT_EQ(words(t->out[VLN_HTTP_MP4_STTS_DATA].buf),
              (std::vector<uint32_t> { 5, 100 }));
    ASSERT_NE(t->out[VLN_HTTP_MP4_ELST_ATOM].buf, nullptr);
    u_char  *elst = t->out[VLN_HTTP_MP4_ELST_ATOM].buf->pos;
    // Past the 8-byte header, 4 bytes of version and flags, 4 of entry count and an 8-byte
    // duration.
    EXPECT_EQ(vln_mp4_get_64value(elst + 24), 200u);   /* media time */
    /* the media duration counts the prefix: 250 + 200 */
    EXPECT_EQ(t->duration, 450u);
    /* the sync sample table: sample 6 is now the first */
    EXPECT_EQ(words(t->out[VLN_HTTP_MP4_STSS_DATA].buf),
              (std::vector<uint32_t> { 1 }));
}

TEST_F(Mp4Crop, ZeroSyncSampleIsRefused)
{
    /* sync sample numbers are 1-based: 0 is a broken table */
    auto   pos = std::search(file_.begin(), file_.end(), "stss", "stss" + 4);
    // The match is at the atom's name, so 4 skips the name and 8 the version, flags and entry
    // count.
    size_t at = pos - file_.begin() + 4 + 8;   /* the first entry */
    u_char zero[4] = { 0, 0, 0, 0 };
    // The zero goes into the memory file alone; its length does not change, so the size of file_
    // is still the right end.
    ASSERT_EQ(pwrite(fd_, zero, 4, at), 4);

    // The record is filled by hand because run() expects processing to succeed. The key-frame
    // option matters: it makes the module look through the sync table for a frame at or before the
    // start.
    auto *mp4 = (vln_http_mp4_file_t *)
                    vln_pcalloc(pool_, sizeof(vln_http_mp4_file_t));
    mp4->file.fd = fd_;
    mp4->file.name.data = (u_char *) "t.mp4";
    mp4->file.name.len = 5;
    mp4->file.log = &log_;
    mp4->end = (vln_off_t) file_.size();
    mp4->start = 750;
    mp4->start_key_frame = 1;
    mp4->buffer_size = 512 * 1024;
    mp4->max_buffer_size = 1024 * 1024;
    mp4->pool = pool_;
    mp4->log = &log_;
    // The fixture's level lets through emergencies alone, so it has to be lowered to errors before
    // processing for the message to be captured.
    log_.log_level = VLN_LOG_ERR;

    // Reading must succeed, since a broken entry is noticed only when the tables are cropped.
    ASSERT_EQ(vln_http_mp4_read_file(mp4), VLN_OK);
    EXPECT_EQ(vln_http_mp4_process(mp4), VLN_ERROR);
    ASSERT_FALSE(captured_.lines.empty());
    EXPECT_NE(captured_.lines.back().find("zero sync sample in \"t.mp4\""),
              std::string::npos) << captured_.lines.back();
}

} // namespace
