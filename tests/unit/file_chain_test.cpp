/*
 * Writing chains of buffers to files and temporary files.
 */
#include "file_test_util.h"

#include <string>
#include <vector>

using namespace vln_test;

namespace {

/* A chain over pieces of one text: pieces that follow each other in the
 * text are contiguous in memory. */
class Chain {
public:
    // Each part is an offset into the text and a length; { 5, 5 }, { 0, 5 } over ten digits gives
    // the second half and then the first. The vectors get their full size up front, since the
    // links keep addresses of their elements. The buffers point into the object's own copy of the
    // text, so the chain is valid only while the object lives.
    Chain(const std::string &text, std::vector<std::pair<size_t, size_t>> parts)
        : text_(text), bufs_(parts.size()), links_(parts.size())
    {
        for (size_t i = 0; i < parts.size(); i++) {
            bufs_[i] = {};
            bufs_[i].pos = (u_char *) text_.data() + parts[i].first;
            // last is one past the end, so a part of length 0 gives pos equal to last, an empty
            // buffer.
            bufs_[i].last = bufs_[i].pos + parts[i].second;
            bufs_[i].memory = 1;
            links_[i].buf = &bufs_[i];
            links_[i].next = (i + 1 < parts.size()) ? &links_[i + 1] : nullptr;
        }
    }

    vln_chain_t *head() { return links_.empty() ? nullptr : &links_[0]; }

private:
    std::string               text_;
    std::vector<vln_buf_t>    bufs_;
    std::vector<vln_chain_t>  links_;
};

class FileChainTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        vln_time_init();
        saved_use_stderr_ = vln_use_stderr;
        vln_use_stderr = 0;
        pool_ = vln_create_pool(1024, cap_.log());
        ASSERT_NE(pool_, nullptr);
    }

    void TearDown() override
    {
        // Done while cap_ still exists, as the pool was given its log.
        vln_destroy_pool(pool_);
        vln_use_stderr = saved_use_stderr_;
    }

    LogCapture   cap_;
    TempDir      dir_;
    vln_pool_t  *pool_ = nullptr;
    vln_uint_t   saved_use_stderr_;
};

}  // namespace


TEST_F(FileChainTest, ChainLandsAtTheOffsetInOrder)
{
    std::string name = dir_.path("out");
    vln_file_t file = {};
    file.name.data = u(name);
    file.log = cap_.log();
    file.fd = vln_open_file(file.name.data, VLN_FILE_RDWR, VLN_FILE_TRUNCATE,
                            0);
    ASSERT_NE(file.fd, VLN_INVALID_FILE);

    struct {
        std::vector<std::pair<size_t, size_t>>  parts;
        std::string                             expect;
    } cases[] = {
        /* contiguous pieces */
        { { { 0, 3 }, { 3, 4 }, { 7, 3 } }, "0123456789" },
        /* out of order: each run goes where the previous ended */
        { { { 5, 5 }, { 0, 5 } }, "5678901234" },
        /* empty buffers (signals) in between */
        { { { 0, 2 }, { 2, 0 }, { 8, 2 } }, "0189" },
    };

    for (auto &c : cases) {
        Chain chain("0123456789", c.parts);
        // All cases share one open file. Without the truncation a shorter result, such as "0189",
        // would keep the tail of the one before.
        ASSERT_EQ(ftruncate(file.fd, 0), 0);
        file.offset = 0;

        EXPECT_EQ(vln_write_chain_to_file(&file, chain.head(), 0, pool_),
                  (ssize_t) c.expect.size());
        EXPECT_EQ(read_text(name), c.expect);
        // The write moves file.offset on by the bytes written, which is why it is set to 0 before
        // each case.
        EXPECT_EQ(file.offset, (vln_off_t) c.expect.size());
    }

    /* at an offset */
    Chain tail("abc", { { 0, 3 } });
    // The last case left the four bytes "0189", so offset 4 appends right behind them.
    EXPECT_EQ(vln_write_chain_to_file(&file, tail.head(), 4, pool_), 3);
    EXPECT_EQ(read_text(name), "0189abc");

    EXPECT_EQ(vln_write_chain_to_file(&file, nullptr, 0, pool_), 0);
    vln_close_file(file.fd);
    EXPECT_EQ(cap_.take(), "");
}

TEST_F(FileChainTest, FullDiskFailsTheChain)
{
    vln_file_t file = {};
    file.name.data = u("/dev/full");
    file.log = cap_.log();
    file.fd = vln_open_file(file.name.data, VLN_FILE_WRONLY, VLN_FILE_OPEN, 0);
    ASSERT_NE(file.fd, VLN_INVALID_FILE);

    // The parts leave a gap in the text, so they are two runs in memory rather than one.
    Chain chain("0123456789", { { 0, 5 }, { 7, 3 } });
    // On Linux /dev/full can be opened but refuses writes for lack of space.
    EXPECT_EQ(vln_write_chain_to_file(&file, chain.head(), 0, pool_),
              VLN_ERROR);
    // Checked before anything else runs that could change the last error; 112 in the logged line
    // is the number of this code.
    EXPECT_EQ(vln_errno, (vln_err_t) win32::ERROR_DISK_FULL);
    EXPECT_NE(cap_.take().find("WriteFile() \"/dev/full\" failed (112: "),
              std::string::npos);
    vln_close_file(file.fd);
}

TEST_F(FileChainTest, TempFileIsCreatedOnTheFirstWriteAndWarns)
{
    std::string pname = dir_.path("tmp");
    mkdir(pname.c_str(), 0700);
    vln_path_t path = {};
    path.name.data = u(pname);
    path.name.len = pname.size();
    path.level[0] = 1;
    // One level, one character wide, plus its separator.
    path.len = 2;

    vln_temp_file_t tf = {};
    // Zeroing would leave descriptor 0, which is a valid one. The invalid value is what tells the
    // writer that the file has yet to be created.
    tf.file.fd = VLN_INVALID_FILE;
    tf.file.log = cap_.log();
    tf.path = &path;
    tf.pool = pool_;
    tf.persistent = 1;
    tf.clean = 1;
    tf.log_level = VLN_LOG_WARN;
    tf.warn = (char *) "a client request body is buffered to a temporary file";

    Chain first("hello ", { { 0, 6 } });
    EXPECT_EQ(vln_write_chain_to_temp_file(&tf, first.head()), 6);
    ASSERT_NE(tf.file.fd, VLN_INVALID_FILE);

    std::string name((char *) tf.file.name.data, tf.file.name.len);
    std::string out = cap_.take();
    EXPECT_NE(out.find("[warn]"), std::string::npos);
    EXPECT_NE(out.find("a client request body is buffered to a temporary "
                       "file " + name + "\n"), std::string::npos) << out;

    Chain second("world", { { 0, 5 } });
    EXPECT_EQ(vln_write_chain_to_temp_file(&tf, second.head()), 5);
    // The second chain went behind the first: 6 + 5.
    EXPECT_EQ(tf.offset, 11);
    EXPECT_EQ(read_text(name), "hello world");
    /* written once, told once */
    EXPECT_EQ(cap_.take().find("buffered"), std::string::npos);

    /* without a level, nothing is told */
    vln_temp_file_t quiet = tf;
    // The copy still carries the first file's descriptor and name; with them it would write into
    // that file instead of creating its own. The warning text stays set, so it is the level of 0
    // alone that keeps it quiet.
    quiet.file = {};
    quiet.file.fd = VLN_INVALID_FILE;
    quiet.file.log = cap_.log();
    quiet.offset = 0;
    quiet.log_level = 0;
    EXPECT_EQ(vln_write_chain_to_temp_file(&quiet, first.head()), 6);
    EXPECT_EQ(cap_.take().find("buffered"), std::string::npos);
}
