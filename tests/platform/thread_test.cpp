/*
 * Threads and console control handlers.
 */
#include "proc_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

using namespace win32;
using namespace proc_test;

namespace {

struct thread_report {
    DWORD              seen_tid;
    std::atomic<bool>  release;
};

DWORD
report_tid(LPVOID p)
{
    thread_report *r = (thread_report *) p;
    r->seen_tid = GetCurrentThreadId();
    while (!r->release.load()) {
        Sleep(1);
    }
    return 77;
}

TEST(Thread, IdIsKnownAtCreationAndExitCodeAfterwards)
{
    thread_report r;
    r.seen_tid = 0;
    r.release = false;
    DWORD tid = 0;
    HANDLE t = CreateThread(nullptr, 0, report_tid, &r, 0, &tid);
    ASSERT_NE(t, 0);
    EXPECT_GE(t, 3);
    EXPECT_NE(tid, 0u);
    EXPECT_NE(tid, GetCurrentThreadId());

    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT);

    r.release = true;
    ASSERT_EQ(WaitForSingleObject(t, LONG_WAIT_MS), WAIT_OBJECT_0);
    EXPECT_EQ(r.seen_tid, tid);
    ASSERT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 77u);
    /* An ended thread stays signalled for every later wait. */
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0);
    CloseHandle(t);
}

DWORD
exit_early(LPVOID)
{
    ExitThread(31);
}

DWORD
quick(LPVOID p)
{
    return (DWORD) (uintptr_t) p;
}

TEST(Thread, ExitThreadCodeAndLowestEndedThreadWins)
{
    HANDLE a = CreateThread(nullptr, 64 * 1024, exit_early, nullptr, 0,
                            nullptr);
    ASSERT_NE(a, 0);
    ASSERT_EQ(WaitForSingleObject(a, LONG_WAIT_MS), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeThread(a, &code);
    EXPECT_EQ(code, 31u);

    HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE set[2] = { ev, a };
    EXPECT_EQ(WaitForMultipleObjects(2, set, FALSE, 0), WAIT_OBJECT_0 + 1);
    CloseHandle(ev);
    CloseHandle(a);
}

TEST(Thread, HandleClosedWhileRunningIsHarmless)
{
    for (int i = 0; i < 20; i++) {
        HANDLE t = CreateThread(nullptr, 0, quick, (LPVOID) (uintptr_t) i, 0,
                                nullptr);
        ASSERT_NE(t, 0);
        CloseHandle(t);
    }
    /* The descriptors those threads signal through are their own: a new
     * event reusing a closed number must not get their writes. */
    HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    Sleep(100);
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
    CloseHandle(ev);
}

TEST(Thread, RefusedCreation)
{
    EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(CreateThread(nullptr, 0, quick, nullptr, CREATE_SUSPENDED,
                           nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
}

/* Console control handlers: a record of the calls, in order. */
std::atomic<int>    calls[3];
std::atomic<int>    order;
std::atomic<DWORD>  last_type;

BOOL
older(DWORD type)
{
    last_type = type;
    calls[0] = ++order;
    return TRUE;
}

BOOL
newer(DWORD type)
{
    last_type = type;
    calls[1] = ++order;
    return FALSE;
}

bool
wait_for(std::atomic<int> &v)
{
    for (int i = 0; i < 2000 && v.load() == 0; i++) {
        Sleep(10);
    }
    return v.load() != 0;
}

struct ctrl_case {
    int    sig;
    DWORD  type;
};

TEST(Thread, ConsoleHandlersRunNewestFirstInTheirOwnThread)
{
    ASSERT_TRUE(SetConsoleCtrlHandler(older, TRUE));
    ASSERT_TRUE(SetConsoleCtrlHandler(newer, TRUE));

    /* a hang-up closes the console only where there is one; the test
     * may run with or without a controlling terminal */
    int tty = open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
    DWORD hup = tty == -1 ? CTRL_RELOAD_EVENT : CTRL_CLOSE_EVENT;
    if (tty != -1) {
        close(tty);
    }

    const ctrl_case cases[] = {
        { SIGINT, CTRL_C_EVENT }, { SIGQUIT, CTRL_BREAK_EVENT },
        { SIGHUP, hup }, { SIGTERM, CTRL_SHUTDOWN_EVENT },
    };
    for (const ctrl_case &c : cases) {
        calls[0] = calls[1] = 0;
        order = 0;
        raise(c.sig);
        ASSERT_TRUE(wait_for(calls[0])) << c.sig;
        EXPECT_EQ(calls[1].load(), 1) << c.sig;   /* newest went first */
        EXPECT_EQ(calls[0].load(), 2) << c.sig;
        EXPECT_EQ(last_type.load(), c.type);
    }

    ASSERT_TRUE(SetConsoleCtrlHandler(newer, FALSE));
    EXPECT_FALSE(SetConsoleCtrlHandler(newer, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    /* A null handler makes Ctrl-C ignored: nothing is called. */
    ASSERT_TRUE(SetConsoleCtrlHandler(nullptr, TRUE));
    calls[0] = 0;
    raise(SIGINT);
    raise(SIGHUP);               /* still delivered, after the SIGINT */
    ASSERT_TRUE(wait_for(calls[0]));
    EXPECT_EQ(last_type.load(), hup);
    ASSERT_TRUE(SetConsoleCtrlHandler(nullptr, FALSE));

    /* Leave the process with a handler that takes every event, so no
     * later test's signal can end the test run. */
}

} /* namespace */
