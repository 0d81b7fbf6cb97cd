/*
 * Starts a thread through vln_create_thread and checks it from both sides: record_tid stores its
 * thread id and a mark in a thread_arg on the test's stack, and the test waits on the handle
 * before it reads them. The fixture turns stderr output off and captures log lines in lines_, so
 * the creation message can be compared.
 */
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "velno.h"
#include "log_capture_util.h"

namespace {

using vln_test::captured_line;

struct thread_arg {
    std::atomic<vln_tid_t>  tid{0};
    std::atomic<int>        ran{0};
};

vln_thread_value_t
record_tid(void *data)
{
    thread_arg *arg = (thread_arg *) data;
    arg->tid = vln_thread_tid();
    arg->ran = 1;
    return 42;
}

class OsThreadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The switch is global, so it is saved here and put back in TearDown for the tests that
        // follow.
        saved_use_stderr_ = vln_use_stderr;
        vln_use_stderr = 0;
        log_ = {};
        log_.log_level = VLN_LOG_NOTICE;
        log_.writer = vln_test::capture_line_writer;
        log_.wdata = &lines_;
    }

    void TearDown() override
    {
        vln_use_stderr = saved_use_stderr_;
    }

    std::vector<captured_line>  lines_;
    vln_log_t                   log_;

private:
    vln_uint_t                  saved_use_stderr_;
};


TEST_F(OsThreadTest, CreateThreadRunsTheFunctionAndLogsItsId)
{
    thread_arg    arg;
    vln_thread_t  tid = 0;

    ASSERT_EQ(vln_create_thread(&tid, record_tid, &arg, &log_), 0u);
    ASSERT_NE(tid, 0);

    /* the handle is signalled when the thread has ended */
    ASSERT_EQ(win32::WaitForSingleObject(tid, 20000), win32::WAIT_OBJECT_0);
    EXPECT_EQ(arg.ran.load(), 1);

    win32::DWORD code = 0;
    ASSERT_TRUE(win32::GetExitCodeThread(tid, &code));
    EXPECT_EQ(code, 42u);
    EXPECT_TRUE(win32::CloseHandle(tid));

    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0].level, (vln_uint_t) VLN_LOG_NOTICE);
    std::string want = "create thread " + std::to_string(arg.tid.load())
                       + "\n";
    // The logger may put other text before the message, so just the last want.size() characters
    // are compared.
    EXPECT_GE(lines_[0].text.size(), want.size());
    EXPECT_EQ(lines_[0].text.substr(lines_[0].text.size() - want.size()),
              want);
}

TEST_F(OsThreadTest, ThreadIdIsTheKernelsAndDiffersPerThread)
{
    thread_arg    arg;
    vln_thread_t  tid = 0;

    EXPECT_EQ(vln_thread_tid(), (vln_tid_t) syscall(SYS_gettid));

    ASSERT_EQ(vln_create_thread(&tid, record_tid, &arg, &log_), 0u);
    // The thread writes into arg on this stack frame, so the wait has to come before the reads and
    // the return.
    ASSERT_EQ(win32::WaitForSingleObject(tid, 20000), win32::WAIT_OBJECT_0);
    win32::CloseHandle(tid);

    EXPECT_NE(arg.tid.load(), 0u);
    EXPECT_NE(arg.tid.load(), vln_thread_tid());
}

} /* namespace */
