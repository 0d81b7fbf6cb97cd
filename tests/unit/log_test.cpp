/*
 * The error log: line format, limits, chains, targets and the start-up
 * echo.  Output is captured through pipes.
 */
#include "vln_core.h"
#include "file_test_util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <regex>
#include <string>
#include <thread>
#include <unistd.h>
#include <sys/syscall.h>
#include <vector>

namespace {

using Capture = vln_test::PipeFile;

/* Points the process's standard error at a pipe for the test's life. */
class StderrCapture {
public:
    // The constructor duplicates descriptor 2 into saved_ before dup2 replaces it; in the other
    // order the original standard error would be lost. Everything the process writes to descriptor
    // 2 then lands in the pipe, whichever code writes it.
    StderrCapture()
    {
        saved_ = dup(2);
        dup2(cap_.write_end(), 2);
    }

    ~StderrCapture()
    {
        // Descriptor 2 goes back to its old target in the destructor body, which runs before cap_
        // is destroyed, so standard error does not point at the pipe once the capture is gone.
        // saved_ is owned here and must be closed, or each capture would leak a descriptor.
        dup2(saved_, 2);
        close(saved_);
    }

    std::string take() { return cap_.take(); }

private:
    Capture  cap_;
    int      saved_;
};

// Builds a record with only level and file set. The zeroed rest means no handler, no writer, no
// next record and connection 0, so a test turns on just what it needs. The file is borrowed and
// must outlive the record.
vln_log_t
make_log(vln_uint_t level, vln_open_file_t *file)
{
    vln_log_t log = {};
    log.log_level = level;
    log.file = file;
    return log;
}

// vln_strerror returns the end of the text it wrote, so the length is end - buf and no terminating
// NUL is relied on. Expected lines are built from this text, which keeps the tests independent of
// the wording of system messages.
std::string
error_text(vln_err_t err)
{
    u_char buf[512];
    u_char *end = vln_strerror(err, buf, sizeof(buf));
    return std::string((char *) buf, end - buf);
}

// The tests share process-wide state: the time cache, vln_pid and vln_use_stderr. The fixture
// fills the first two, which go into a line's prefix, and turns the echo to standard error off,
// putting the old setting back afterwards.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        vln_time_init();
        saved_use_stderr_ = vln_use_stderr;
        vln_use_stderr = 0;
        vln_pid = (vln_pid_t) getpid();
    }

    void TearDown() override
    {
        vln_use_stderr = saved_use_stderr_;
    }

    vln_uint_t  saved_use_stderr_;
};

// Appends the context at buf, within len bytes, and returns the new end of the text. log->data
// must be a NUL-terminated string, since it is printed with %s.
u_char *
context_handler(vln_log_t *log, u_char *buf, size_t len)
{
    return vln_snprintf(buf, len, ", client: %s", (u_char *) log->data);
}

}  // namespace


/* ---- the line ---- */

TEST_F(LogTest, LineFormat)
{
    Capture cap;
    vln_log_t log = make_log(VLN_LOG_INFO, cap.file());

    // The connection is still 0 here, so this line must carry no "*N" part; the next one, with 42,
    // must show "*42 " before its message.
    vln_log_error(VLN_LOG_ERR, &log, 0, "open \"%s\" %d", (u_char *) "x", 5);

    log.connection = 42;
    vln_log_error(VLN_LOG_WARN, &log, 0, "second");

    // The test logs from its own thread, so the thread id read here is the one that the line must
    // hold after the "#".
    std::string tid = std::to_string((long) syscall(SYS_gettid));
    std::string pid = std::to_string((long) getpid());
    std::regex line1("\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d \\[error\\] "
                     + pid + "#" + tid + ": open \"x\" 5\n");
    std::regex line2("\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d \\[warn\\] "
                     + pid + "#" + tid + ": \\*42 second\n");

    std::string out = cap.take();
    // The split keeps the LF on the first piece. Were there no LF at all, npos + 1 would wrap to 0
    // and the empty first piece would fail its match. regex_match must cover the whole string, so
    // a third line would fail the second match.
    size_t split = out.find("\n") + 1;
    EXPECT_TRUE(std::regex_match(out.substr(0, split), line1)) << out;
    EXPECT_TRUE(std::regex_match(out.substr(split), line2)) << out;
}

TEST_F(LogTest, LevelNames)
{
    // The index is the level number. Level 0 has an empty name, so its line must hold " [] ". A
    // new level needs an entry here, because the loop below runs up to VLN_LOG_DEBUG.
    static const char *names[] = {
        "", "emerg", "alert", "crit", "error", "warn", "notice", "info", "debug"
    };

    Capture cap;
    vln_log_t log = make_log(VLN_LOG_DEBUG, cap.file());

    for (vln_uint_t level = 0; level <= VLN_LOG_DEBUG; level++) {
        vln_log_error(level, &log, 0, "m");
        std::string out = cap.take();
        EXPECT_NE(out.find(std::string(" [") + names[level] + "] "),
                  std::string::npos) << out;
    }
}

TEST_F(LogTest, LevelAdmitsMoreSevereOnly)
{
    Capture cap;
    vln_log_t log = make_log(VLN_LOG_WARN, cap.file());

    for (vln_uint_t level = VLN_LOG_EMERG; level <= VLN_LOG_DEBUG; level++) {
        vln_log_error(level, &log, 0, "m");
        // A smaller number is more severe, so with the record at warn, levels 1 to 5 must give
        // output and 6 to 8 none. Taking the output on each pass ties it to the level just logged.
        EXPECT_EQ(!cap.take().empty(), level <= VLN_LOG_WARN) << level;
    }

    /* debug lines go out when the caller's mask is set, whatever the level */
    log.log_level = VLN_LOG_DEBUG_HTTP;
    // The level is now a mask with the HTTP bit alone: the first call matches it and is written,
    // the second asks for the event bit and must leave nothing.
    vln_log_debug(VLN_LOG_DEBUG_HTTP, &log, 0, "http");
    vln_log_debug(VLN_LOG_DEBUG_EVENT, &log, 0, "event");
    std::string out = cap.take();
    EXPECT_NE(out.find("[debug]"), std::string::npos);
    EXPECT_NE(out.find("http"), std::string::npos);
    EXPECT_EQ(out.find("event"), std::string::npos);
}

TEST_F(LogTest, LongMessageIsCutToTheBufferWithLineEnd)
{
    Capture cap;
    vln_log_t log = make_log(VLN_LOG_INFO, cap.file());
    // The message alone is longer than VLN_MAX_ERROR_STR, so the cut must happen inside the
    // argument.
    std::string msg(3000, 'a');

    vln_log_error(VLN_LOG_ERR, &log, 0, "%s", (u_char *) msg.c_str());

    std::string out = cap.take();
    // The line end counts towards the limit: the output fills the buffer exactly, its last byte is
    // the LF and the byte before it still belongs to the message.
    ASSERT_EQ(out.size(), (size_t) VLN_MAX_ERROR_STR);
    EXPECT_EQ(out.substr(out.size() - 1), "\n");
    EXPECT_EQ(out[out.size() - 2], 'a');
    EXPECT_EQ(out.find('\n'), out.size() - 1);
}

/* The text of one line before its line end; fails unless out is one
 * line ended by its line end alone. */
static std::string
one_line(const std::string &out)
{
    // Everything from the first CR or LF onwards must be the line end itself. For "a\nb\n" that
    // rest is "\nb\n", which fails, and so does output with no line end. The expectation does not
    // stop the test, so the text before that point is returned either way.
    size_t end = out.find_first_of("\r\n");
    std::string eol = end == std::string::npos ? "" : out.substr(end);
    EXPECT_TRUE(eol == "\r\n" || eol == "\n") << out;
    return out.substr(0, end);
}

/* A message argument or context holding CR, LF or another control byte
 * must not end the line early and write a forged line of its own. */
TEST_F(LogTest, ControlBytesOfArgumentsAreEscaped)
{
    Capture cap;
    vln_log_t log = make_log(VLN_LOG_INFO, cap.file());

    // The context comes from a handler and not from the format arguments, so its tab checks that
    // text added by the handler is escaped as well.
    log.handler = context_handler;
    log.data = (void *) "a\tb";

    vln_log_error(VLN_LOG_ERR, &log, 0, "uri \"%s\"",
                  (u_char *) "/x\r\n2026/01/01 00:00:00 [emerg] 1#1: \x7f\x01");

    std::string line = one_line(cap.take());
    // Each control byte becomes a backslash, an x and two upper-case hex digits: CR gives \x0D, LF
    // \x0A, DEL \x7F and the tab of the context \x09. Printable bytes such as the quotes stay as
    // they are.
    EXPECT_NE(line.find("uri \"/x\\x0D\\x0A2026/01/01 00:00:00 [emerg] 1#1: "
                        "\\x7F\\x01\", client: a\\x09b"), std::string::npos)
        << line;
    EXPECT_EQ(line.back(), 'b') << line;

    /* a long escaped line is cut before its end, never inside an escape */
    std::string many(1000, '\n');
    // Without the handler the line ends in the message itself, so its last four characters show
    // where the cut fell. The 1000 LFs need 4000 bytes once escaped, well over the limit.
    log.handler = NULL;
    vln_log_error(VLN_LOG_ERR, &log, 0, "%s", (u_char *) many.c_str());

    std::string out = cap.take();
    ASSERT_LE(out.size(), (size_t) VLN_MAX_ERROR_STR);
    line = one_line(out);
    // The cut may cost only the line end and the part of an escape that no longer fits, so the
    // line must still come within 8 bytes of the limit.
    EXPECT_GT(line.size(), (size_t) VLN_MAX_ERROR_STR - 8);
    EXPECT_EQ(line.substr(line.size() - 4), "\\x0A") << line;

    /* the console form escapes the same way */
    StderrCapture err;
    vln_log_stderr(0, "bad \"%s\"", (u_char *) "a\nb");
    EXPECT_EQ(one_line(err.take()), "velno: bad \"a\\x0Ab\"");
}

TEST_F(LogTest, LongMessageKeepsTheSystemError)
{
    Capture cap;
    vln_log_t log = make_log(VLN_LOG_INFO, cap.file());
    std::string msg(3000, 'a');

    vln_log_error(VLN_LOG_ERR, &log, win32::ERROR_ACCESS_DENIED, "%s",
                  (u_char *) msg.c_str());

    std::string out = cap.take();
    // The tail holds the dots, the code with its text, and the LF. The message gives way to it, so
    // a long argument cannot push out the reason for the failure.
    std::string tail = "... (5: " + error_text(win32::ERROR_ACCESS_DENIED)
                       + ")\n";

    /* "..." starts 50 bytes before the end of the 2048-byte buffer */
    ASSERT_GE(out.size(), tail.size());
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
    // With the 2048-byte buffer the dots must start at offset 2048 - 50 = 1998, whatever the
    // length of the error text.
    EXPECT_EQ(out.size() - tail.size(), (size_t) VLN_MAX_ERROR_STR - 50);
}

TEST_F(LogTest, SystemErrorCodes)
{
    // Codes below 0x80000000 are printed in decimal and those from there up in upper-case hex
    // without a 0x. 0x7fffffff is the last decimal one, 2147483647, while 0x80000005 becomes
    // 80000005.
    struct {
        vln_err_t    err;
        const char  *code;
    } cases[] = {
        { 2,          " (2: " },
        { 10054,      " (10054: " },
        { 0x7fffffff, " (2147483647: " },
        { 0x80000005, " (80000005: " },
        { 0xc000001d, " (C000001D: " },
    };

    Capture cap;
    vln_log_t log = make_log(VLN_LOG_INFO, cap.file());

    for (const auto &c : cases) {
        vln_log_error(VLN_LOG_ERR, &log, c.err, "failed");
        std::string expect = std::string("failed") + c.code
                             + error_text(c.err) + ")\n";
        std::string out = cap.take();
        // Guards the subtraction below: if the output were shorter than expected, the unsigned
        // difference would wrap and substr would throw.
        ASSERT_GE(out.size(), expect.size());
        EXPECT_EQ(out.substr(out.size() - expect.size()), expect);
    }
}

TEST(LogErrno, ShortRoomPutsDotsFiftyBeforeTheEnd)
{
    u_char buf[200];
    std::string text = error_text(2);

    // The values sit around the limit of 50 free bytes. With 150 used, 50 are left and the error
    // follows directly; with 151 used, 49 are left, so the dots go back to offset 200 - 50 = 150
    // and overwrite what was there.
    for (size_t used : {0, 100, 149, 150, 151, 180, 199}) {
        // The filler stands for text already in the buffer. Comparing from the start of buf shows
        // that bytes before the error, or before the dots, are untouched.
        memset(buf, '-', sizeof(buf));
        u_char *end = vln_log_errno(buf + used, buf + sizeof(buf), 2);

        std::string out((char *) buf, end - buf);
        std::string part = " (2: " + text + ")";

        if (sizeof(buf) - used >= 50) {
            EXPECT_EQ(out, std::string(used, '-') + part) << used;
        } else {
            EXPECT_EQ(out, std::string(150, '-') + "..." + part) << used;
        }
    }
}

TEST_F(LogTest, HandlerAddsContextExceptToDebugLines)
{
    Capture cap;
    // This mask lets both the error line and the debug line through, so the missing context on the
    // second comes from its being a debug line and not from a filter.
    vln_log_t log = make_log(VLN_LOG_DEBUG_ALL, cap.file());
    log.handler = context_handler;
    log.data = (void *) "10.0.0.1";

    vln_log_error(VLN_LOG_ERR, &log, 0, "oops");
    std::string out = cap.take();
    std::string expect = ": oops, client: 10.0.0.1\n";
    ASSERT_GT(out.size(), expect.size());
    EXPECT_EQ(out.substr(out.size() - expect.size()), expect);

    vln_log_debug(VLN_LOG_DEBUG_CORE, &log, 0, "step");
    out = cap.take();
    ASSERT_GT(out.size(), 8u);
    EXPECT_EQ(out.substr(out.size() - 7), ": step\n");
}


/* ---- chains ---- */

TEST(LogChain, InsertKeepsDescendingOrderAndHeadAddress)
{
    // The first level belongs to the head and the others are inserted from left to right. The rows
    // cover a new highest level, a new lowest one, one in the middle, equal levels and a debug
    // mask, which sorts as a large number.
    struct {
        std::vector<vln_uint_t>  levels;   /* head first, then insertions */
        std::vector<vln_uint_t>  order;
    } cases[] = {
        { {4, 7},          {7, 4} },
        { {7, 4},          {7, 4} },
        { {4, 4},          {4, 4} },
        { {4, 7, 6, 8, 1}, {8, 7, 6, 4, 1} },
        { {5, 5, 5, 2},    {5, 5, 5, 2} },
        { {2, VLN_LOG_DEBUG_ALL, 4}, {VLN_LOG_DEBUG_ALL, 4, 2} },
    };

    for (const auto &c : cases) {
        // The vector gets its full size at once: the chain links point into it, so growing it
        // later would leave them dangling.
        std::vector<vln_log_t> logs(c.levels.size());
        for (size_t i = 0; i < logs.size(); i++) {
            logs[i] = {};
            logs[i].log_level = c.levels[i];
            logs[i].connection = (uint32_t) i + 1;   /* identifies a record */
        }

        vln_log_t *head = &logs[0];
        // head is not reassigned after an insertion. For {4, 7} the walk must still start at
        // logs[0] and find 7 there first, so inserting a higher level changes the contents of the
        // head record. Holders of the head pointer can therefore keep it.
        for (size_t i = 1; i < logs.size(); i++) {
            vln_log_insert(head, &logs[i]);
        }

        std::vector<vln_uint_t> got;
        std::vector<uint32_t> ids;
        for (vln_log_t *l = head; l; l = l->next) {
            got.push_back(l->log_level);
            ids.push_back(l->connection);
        }
        EXPECT_EQ(got, c.order);

        /* records of equal level keep the order they were inserted in */
        for (size_t i = 1; i < got.size(); i++) {
            if (got[i] == got[i - 1]) {
                // The ids start at 1 in insertion order, so {5, 5, 5, 2} must give ids 1, 2, 3 for
                // the three equal levels.
                EXPECT_LT(ids[i - 1], ids[i]);
            }
        }
    }
}

TEST_F(LogTest, LineGoesDownTheChainWhileLevelsAdmitIt)
{
    Capture info_file, error_file;

    vln_log_t head = make_log(VLN_LOG_ERR, error_file.file());
    vln_log_t info = make_log(VLN_LOG_INFO, info_file.file());

    vln_log_insert(&head, &info);
    // The info record has the higher number, so after the insertion the variable head holds the
    // info level and its line reaches info_file first; the error record comes second.
    ASSERT_EQ(head.log_level, (vln_uint_t) VLN_LOG_INFO);

    // Notice is 6: the first record at 7 admits it, the second at 4 does not. Crit is 3, so the
    // later line passes both.
    vln_log_error(VLN_LOG_NOTICE, &head, 0, "notice line");
    EXPECT_NE(info_file.take().find("notice line"), std::string::npos);
    EXPECT_EQ(error_file.take(), "");

    vln_log_error(VLN_LOG_CRIT, &head, 0, "crit line");
    EXPECT_NE(info_file.take().find("crit line"), std::string::npos);
    EXPECT_NE(error_file.take().find("crit line"), std::string::npos);
}

TEST_F(LogTest, DebugConnectionReachesEveryRecord)
{
    Capture first, second;

    vln_log_t tail = make_log(VLN_LOG_EMERG, second.file());
    vln_log_t head = make_log(VLN_LOG_DEBUG_CONNECTION | VLN_LOG_ERR,
                              first.file());
    // The tail admits only emerg by its own level, so an info line can reach it only because the
    // debug-connection bit in the head lifts the level check for the whole chain.
    head.next = &tail;

    vln_log_error(VLN_LOG_INFO, &head, 0, "selected");

    EXPECT_NE(first.take().find("selected"), std::string::npos);
    EXPECT_NE(second.take().find("selected"), std::string::npos);
}

struct writer_record {
    vln_uint_t   level;
    std::string  line;
};

static void
record_writer(vln_log_t *log, vln_uint_t level, u_char *buf, size_t len)
{
    // wdata must point to a writer_record. Each call overwrites it, so it shows the last line
    // only.
    auto *rec = (writer_record *) log->wdata;
    rec->level = level;
    rec->line.assign((char *) buf, len);
}

TEST_F(LogTest, WriterTakesTheLineInsteadOfTheFile)
{
    Capture cap;
    writer_record rec = {};

    vln_log_t log = make_log(VLN_LOG_INFO, cap.file());
    // The record has both a file and a writer. The writer must win: the line with its LF goes to
    // rec and the pipe stays empty.
    log.writer = record_writer;
    log.wdata = &rec;

    vln_log_error(VLN_LOG_WARN, &log, 0, "to writer");

    EXPECT_EQ(rec.level, (vln_uint_t) VLN_LOG_WARN);
    EXPECT_EQ(rec.line.substr(rec.line.size() - 10), "to writer\n");
    EXPECT_EQ(cap.take(), "");
}

TEST(LogChain, GetFileLog)
{
    vln_open_file_t file = {};
    vln_log_t c = make_log(VLN_LOG_INFO, &file);
    vln_log_t b = make_log(VLN_LOG_INFO, nullptr);
    vln_log_t a = make_log(VLN_LOG_INFO, nullptr);
    a.next = &b;

    // Neither a nor b has a file, so the search runs to the end of the chain and gives null. Once
    // c is linked it is found from a, and also when the search starts at c itself.
    EXPECT_EQ(vln_log_get_file_log(&a), nullptr);

    b.next = &c;
    EXPECT_EQ(vln_log_get_file_log(&a), &c);
    EXPECT_EQ(vln_log_get_file_log(&c), &c);
}

TEST_F(LogTest, FullDiskSkipsTheRestOfThatSecond)
{
    // A write to /dev/full fails with "no space left on device", which stands in for a full disk;
    // systems without the device skip the test.
    int full = open("/dev/full", O_WRONLY);
    if (full == -1) {
        GTEST_SKIP() << "no /dev/full";
    }

    Capture cap;
    vln_open_file_t file = {};
    file.fd = full;
    vln_log_t log = make_log(VLN_LOG_INFO, &file);

    // The cached second is set by hand so that the test decides when it changes. The failed write
    // must store this value in disk_full_time.
    vln_cached_time->sec = 1000000;

    vln_log_error(VLN_LOG_ERR, &log, 0, "lost");
    EXPECT_EQ(log.disk_full_time, 1000000);

    /* the disk has room again, but this second is skipped */
    file.fd = cap.write_end();
    vln_log_error(VLN_LOG_ERR, &log, 0, "skipped");
    EXPECT_EQ(cap.take(), "");

    // One second later the stored time no longer matches, so writing is tried again and the line
    // reaches the pipe.
    vln_cached_time->sec = 1000001;
    vln_log_error(VLN_LOG_ERR, &log, 0, "written");
    EXPECT_NE(cap.take().find("written"), std::string::npos);

    close(full);
    // The time cache is shared by the process, so the made-up second must be replaced by the real
    // time before other tests run.
    vln_cached_time->sec = 0;
    vln_time_update();
}

TEST_F(LogTest, ConcurrentLinesStayWhole)
{
    Capture cap;
    vln_log_t log = make_log(VLN_LOG_INFO, cap.file());
    const int threads = 8, lines = 200;

    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++) {
        // t is captured by value because the loop goes on changing it. log is shared by reference,
        // which holds because all threads are joined before it goes out of scope.
        pool.emplace_back([&log, t] {
            // Each thread has its own letter and length, from 100 times 'a' for thread 0 to 359
            // times 'h' for thread 7, so a mixed or cut line cannot match.
            std::string body(100 + t * 37, (char) ('a' + t));
            for (int i = 0; i < lines; i++) {
                vln_log_error(VLN_LOG_ERR, &log, 0, "%d %s", t,
                              (u_char *) body.c_str());
            }
        });
    }
    for (auto &th : pool) {
        th.join();
    }

    std::string out = cap.take();
    std::vector<int> counts(threads);
    size_t pos = 0, end;
    while ((end = out.find("\n", pos)) != std::string::npos) {
        std::string line = out.substr(pos, end - pos);
        // The time in the prefix has colons without a space, so the first ": " is the one before
        // the message. The thread number there is a single digit, which holds only up to ten
        // threads; the body starts two characters later.
        size_t m = line.find(": ") + 2;
        int t = line[m] - '0';
        ASSERT_TRUE(t >= 0 && t < threads) << line;
        EXPECT_EQ(line.substr(m + 2), std::string(100 + t * 37, 'a' + t));
        counts[t]++;
        pos = end + 1;
    }
    // Nothing may follow the last LF, or a piece of a line would go unnoticed.
    EXPECT_EQ(pos, out.size());
    for (int t = 0; t < threads; t++) {
        EXPECT_EQ(counts[t], lines);
    }
}


/* ---- the memory ring ---- */

TEST(LogMemory, LinesWrapRoundTheRing)
{
    u_char area[8 + 100];
    memset(area, ' ', sizeof(area));
    memcpy(area, "HEADER\r\n", 8);

    // The ring is the 100 bytes from pos to end. start lies 8 bytes earlier, on the header, which
    // the writer must not touch when it wraps.
    vln_log_memory_buf_t mem = {};
    mem.start = area;
    mem.pos = area + 8;
    mem.end = area + sizeof(area);

    vln_log_t log = {};
    log.wdata = &mem;

    std::string expect(100, ' ');
    for (int i = 0; i < 5; i++) {
        std::string line(30, (char) ('A' + i));
        vln_log_memory_writer(&log, VLN_LOG_ERR, (u_char *) line.data(),
                              line.size());
        for (size_t k = 0; k < line.size(); k++) {
            expect[(i * 30 + k) % 100] = line[k];
        }
    }

    // written counts all 5 * 30 bytes and is not reduced when the ring wraps. pos must still mark
    // the start of the ring, as it is read from there below.
    EXPECT_EQ(mem.written, 150u);
    EXPECT_EQ(std::string((char *) area, 8), "HEADER\r\n");
    EXPECT_EQ(std::string((char *) mem.pos, 100), expect);

    /* a buffer that is gone takes nothing */
    log.wdata = nullptr;
    vln_log_memory_writer(&log, VLN_LOG_ERR, (u_char *) "x", 1);
}

TEST_F(LogTest, MemoryRingThroughTheChain)
{
    std::vector<u_char> area(4096, ' ');
    vln_log_memory_buf_t mem = {};
    mem.start = area.data();
    mem.pos = area.data();
    mem.end = area.data() + area.size();

    vln_log_t log = make_log(VLN_LOG_INFO, nullptr);
    log.writer = vln_log_memory_writer;
    log.wdata = &mem;

    vln_log_error(VLN_LOG_ERR, &log, 0, "in memory");

    // written can serve as the length because a single line is far from filling the 4096 bytes;
    // after a wrap it would exceed the ring.
    std::string ring((char *) area.data(), mem.written);
    EXPECT_EQ(ring.substr(ring.size() - 10), "in memory\n");
}

TEST(LogMemory, ConcurrentLinesLandApart)
{
    const int threads = 8, lines = 500, len = 40;
    // The ring holds exactly 8 * 500 * 40 = 160000 bytes, so it fills once without wrapping. Two
    // writers given the same place would leave a piece mixed or a thread's count short.
    std::vector<u_char> area(threads * lines * len);

    vln_log_memory_buf_t mem = {};
    mem.start = area.data();
    mem.pos = area.data();
    mem.end = area.data() + area.size();

    vln_log_t log = {};
    log.wdata = &mem;

    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++) {
        pool.emplace_back([&log, t] {
            std::string line(len, (char) ('a' + t));
            for (int i = 0; i < lines; i++) {
                vln_log_memory_writer(&log, VLN_LOG_ERR,
                                      (u_char *) line.data(), line.size());
            }
        });
    }
    for (auto &th : pool) {
        th.join();
    }

    EXPECT_EQ(mem.written, (uint32_t) area.size());

    /* every 40-byte piece is one thread's whole line */
    std::vector<int> counts(threads);
    for (size_t off = 0; off < area.size(); off += len) {
        int t = area[off] - 'a';
        ASSERT_TRUE(t >= 0 && t < threads);
        EXPECT_EQ(std::string((char *) &area[off], len),
                  std::string(len, (char) ('a' + t)));
        counts[t]++;
    }
    for (int t = 0; t < threads; t++) {
        EXPECT_EQ(counts[t], lines);
    }
}


/* ---- standard error ---- */

TEST_F(LogTest, StartUpEcho)
{
    // The echo needs three things: use_stderr set, a level of warn or more severe, and a record
    // that does not already write to standard error. In the fifth row the last one fails, so one
    // copy is expected rather than two.
    struct {
        vln_uint_t   use_stderr;
        vln_uint_t   level;
        bool         record_on_stderr;
        int          copies;           /* of the message on standard error */
        bool         echo_prefix;
    } cases[] = {
        { 1, VLN_LOG_WARN,   false, 1, true },
        { 1, VLN_LOG_EMERG,  false, 1, true },
        { 1, VLN_LOG_NOTICE, false, 0, false },
        { 0, VLN_LOG_WARN,   false, 0, false },
        { 1, VLN_LOG_WARN,   true,  1, false },
        { 1, VLN_LOG_INFO,   true,  1, false },
    };
    static const char *names[] = {
        "", "emerg", "alert", "crit", "error", "warn", "notice", "info"
    };

    for (const auto &c : cases) {
        StderrCapture err;
        Capture file;
        vln_open_file_t on_stderr = {};
        on_stderr.fd = vln_stderr;

        vln_log_t log = make_log(VLN_LOG_INFO,
                                 c.record_on_stderr ? &on_stderr : file.file());
        log.handler = context_handler;
        log.data = (void *) "1.2.3.4";
        log.connection = 9;

        // The echo is on for this one call only.
        vln_use_stderr = c.use_stderr;
        vln_log_error(c.level, &log, win32::ERROR_FILE_NOT_FOUND, "msg %d", 1);
        vln_use_stderr = 0;

        std::string out = err.take();
        std::string part = "msg 1 (2: " + error_text(2)
                           + "), client: 1.2.3.4\n";

        int copies = 0;
        for (size_t p = out.find(part); p != std::string::npos;
             p = out.find(part, p + 1))
        {
            copies++;
        }
        EXPECT_EQ(copies, c.copies) << out;

        if (c.echo_prefix) {
            // The comparison covers the whole output, so the echo must have neither time nor
            // process id, and no "*9 " although the connection is set. The error text and the
            // handler's context do appear.
            EXPECT_EQ(out, std::string("velno: [") + names[c.level] + "] "
                           + part);
        }
    }
}

TEST(LogStderr, WritesPrefixMessageAndError)
{
    StderrCapture err;

    vln_log_stderr(0, "configuration file %s test is successful",
                   (u_char *) "/etc/velno.conf");
    EXPECT_EQ(err.take(), "velno: configuration file /etc/velno.conf test "
                          "is successful\n");

    vln_log_stderr(win32::ERROR_ACCESS_DENIED, "[alert] could not open");
    EXPECT_EQ(err.take(), "velno: [alert] could not open (5: "
                          + error_text(5) + ")\n");

    std::string msg(3000, 'z');
    vln_log_stderr(0, "%s", (u_char *) msg.c_str());
    std::string out = err.take();
    // The prefix and the line end count towards the limit, so the console form is cut to the same
    // size as a line in the file.
    EXPECT_EQ(out.size(), (size_t) VLN_MAX_ERROR_STR);
    EXPECT_EQ(out.substr(out.size() - 2), "z\n");
}


/* ---- the built-in log ---- */

TEST(LogInit, BuiltInLogStartsAtNotice)
{
    // The rows cover an empty name, a null one, a relative name with a prefix that lacks its
    // closing slash, and an absolute name.
    struct {
        const char  *prefix;
        const char  *name;
    } cases[] = {
        { nullptr, "" },
        { nullptr, nullptr },
        { "/nonexistent-velno", "logs/e.log" },
        { "/nonexistent-velno/", "/nonexistent-velno/e.log" },
    };

    for (const auto &c : cases) {
        /* names that cannot be opened fall back to standard error: the
         * record is still complete, and nothing is created anywhere */
        StderrCapture err;
        vln_log_t *log = vln_log_init((u_char *) c.prefix, (u_char *) c.name);
        ASSERT_NE(log, nullptr);
        EXPECT_EQ(log->log_level, (vln_uint_t) VLN_LOG_NOTICE);
        ASSERT_NE(log->file, nullptr);
        EXPECT_NE(log->file->fd, VLN_INVALID_FILE);
        EXPECT_EQ(log->next, nullptr);
    }

    /* -e stderr writes to standard error itself */
    vln_log_t *log = vln_log_init(nullptr, (u_char *) "");
    EXPECT_EQ(log->file->fd, vln_stderr);
}

TEST_F(LogTest, LinesBeforeTheTimeCacheGoWithoutTime)
{
    StderrCapture err;
    Capture cap;
    vln_log_t log = make_log(VLN_LOG_INFO, cap.file());

    u_char *saved = vln_cached_err_log_time.data;
    // A null data pointer marks the cache as not yet filled. It is put back before the checks, so
    // a failing one cannot leave it null.
    vln_cached_err_log_time.data = nullptr;

    vln_use_stderr = 1;
    vln_log_error(VLN_LOG_WARN, &log, 0, "early");
    vln_use_stderr = 0;

    vln_cached_err_log_time.data = saved;

    std::string out = cap.take();
    // rfind with position 0 can match only at the start, so the line must begin with the level and
    // have no time before it.
    EXPECT_EQ(out.rfind(" [warn] ", 0), 0u) << out;
    EXPECT_EQ(out.substr(out.size() - 8), ": early\n");
    EXPECT_EQ(err.take(), "velno: [warn] early\n");
}


/* ---- system error texts ---- */

TEST(LogStrerror, BoundedAndTrimmed)
{
    u_char buf[256];

    memset(buf, '#', sizeof(buf));
    // With size 0 there is no room for anything: the returned end equals buf and the first byte
    // keeps its filler.
    EXPECT_EQ(vln_strerror(5, buf, 0), buf);
    EXPECT_EQ(buf[0], '#');

    u_char *end = vln_strerror(5, buf, sizeof(buf));
    std::string full((char *) buf, end - buf);
    // The checks below call back(), which needs a non-empty string. They hold the text to having
    // no closing full stop or line end, since it is put inside brackets in the middle of a line.
    ASSERT_FALSE(full.empty());
    EXPECT_NE(full.back(), '.');
    EXPECT_NE(full.back(), '\n');
    EXPECT_NE(full.back(), '\r');
    EXPECT_EQ(full.find('\0'), std::string::npos);

    /* a short buffer is never overrun */
    for (size_t size = 1; size < 8; size++) {
        memset(buf, '#', sizeof(buf));
        end = vln_strerror(5, buf, size);
        EXPECT_LE((size_t) (end - buf), size);
        // buf[size] is the first byte past the room given, so a single byte written too far, such
        // as a terminating NUL, would replace the filler.
        EXPECT_EQ(buf[size], '#') << size;
    }
}
