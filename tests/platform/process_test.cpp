/*
 * Processes, the command line, and what a child starts with.
 */
#include "proc_test_util.h"

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/stat.h>

using namespace win32;
using namespace proc_test;

namespace {

/* Started as its own child by the /proc/self/exe test, this binary only
 * reports which file it runs and ends before any test. */
int
child_mode()
{
    // An ordinary test run does not have this variable set, so the function returns 0 and the
    // program goes on to its tests. OwnImageRunsAsProcSelfExe sets it to the path of the file to
    // write.
    const char *out = getenv("VLN_PROCESS_TEST_EXE_REPORT");
    if (out == nullptr) {
        return 0;
    }
    // readlink does not terminate its result, so one byte is held back for the zero. A failed call
    // gives -1, and the report is then an empty string.
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    exe[n > 0 ? n : 0] = '\0';
    FILE *f = fopen(out, "w");
    if (f) {
        fputs(exe, f);
        fclose(f);
    }
    // Ends without running exit handlers or static destructors, so gtest in this child does not
    // start. The report is already on disk, because fclose flushed it.
    _exit(0);
}
// The initialiser is what calls child_mode, which places the check ahead of main. The stored 0
// carries no meaning.
int child_mode_run = child_mode();

// Turns two hex digits into one byte, so "612062" becomes "a b". A single "-" stands for the empty
// string, which keeps an empty argument visible in the report. std::stoi throws if a pair does not
// begin with a hex digit.
std::string
unhex(const std::string &h)
{
    std::string out;
    if (h == "-") {
        return out;
    }
    // Comparing i + 1 with the size keeps substr on whole pairs; an odd last digit is dropped.
    for (size_t i = 0; i + 1 < h.size(); i += 2) {
        out.push_back((char) std::stoi(h.substr(i, 2), nullptr, 16));
    }
    return out;
}

/* The helper's report: key → values, one per line, in order. */
std::multimap<std::string, std::string>
parse_report(const std::string &text)
{
    std::multimap<std::string, std::string> r;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // The cut is made at the first space, so a value may contain spaces itself: "fd 5 listen
        // 40001" gives key "fd" and value "5 listen 40001". Without a space the whole line is the
        // key and the value is empty.
        size_t sp = line.find(' ');
        r.emplace(line.substr(0, sp),
                  sp == std::string::npos ? "" : line.substr(sp + 1));
    }
    return r;
}

// A multimap keeps equal keys in the order they were inserted, so the "arg" lines come back in
// argument order. An absent key gives an empty vector, which the callers catch with their size
// checks.
std::vector<std::string>
values(const std::multimap<std::string, std::string> &r, const char *key)
{
    std::vector<std::string> v;
    auto range = r.equal_range(key);
    for (auto it = range.first; it != range.second; ++it) {
        v.push_back(it->second);
    }
    return v;
}

/* Runs the report role and parses what it wrote. */
std::multimap<std::string, std::string>
run_report(const std::vector<std::string> &extra, const char *env = nullptr)
{
    std::string dir = scratch_dir();
    std::string out = dir + "/report";
    std::vector<std::string> args = { "report", out };
    args.insert(args.end(), extra.begin(), extra.end());

    PROCESS_INFORMATION pi;
    if (!spawn_helper(args, &pi, env)) {
        // The function returns a value, so a fatal ASSERT cannot be used here. The failure is
        // recorded and the empty map makes the caller's later checks fail as well.
        ADD_FAILURE() << "CreateProcessA failed: " << GetLastError();
        return {};
    }
    // The report is read after the helper has ended, since before that the file could be missing
    // or half written.
    EXPECT_EQ(wait_exit(pi), 0u);
    close_pi(pi);
    auto r = parse_report(read_file(out));
    // The file has to go first, because rmdir removes empty directories only.
    unlink(out.c_str());
    rmdir(dir.c_str());
    return r;
}

// Backslashes matter where they stand before a quote or at the end of a quoted argument. The path
// with "Program Files" has both a space, which calls for quotes, and a final backslash, which
// would swallow the closing quote unless it is doubled.
const std::vector<std::vector<std::string>> tricky_args = {
    { "plain", "two words", "" },
    { "tab\there", "new\nline", "quote\"inside", "\"" },
    { "back\\slash", "trailing\\", "trailing\\\\", "\\\"", "\\\\\"x" },
    { "C:\\Program Files\\velno\\", "a\\\\b c", "\\", "\"\"" },
    { "--opt=\"a b\"", "-g", "daemon off; worker_processes 2;" },
};

// Checks that splitting undoes joining. The exact quoting that cmdline_join picks is left open,
// and the joined line is printed when a case fails.
TEST(Process, CommandLineRoundTrip)
{
    for (const auto &args : tricky_args) {
        std::string line = cmdline_join(args);
        EXPECT_EQ(cmdline_split(line.c_str()), args) << line;
    }
}

// One command line and the argument list that splitting it must give.
struct split_case {
    const char               *line;
    std::vector<std::string>  args;
};

TEST(Process, CommandLineSplitsByWindowsRules)
{
    // An even run of backslashes before a quote gives half as many, and the quote then opens or
    // closes a quoted part; an odd run gives half, rounded down, plus a literal quote. So three
    // backslashes and a quote become one backslash and a quote, while two and a quote become one
    // backslash and start the quoted "b c".
    const split_case cases[] = {
        { "a b\tc", { "a", "b", "c" } },
        { "  lead  trail  ", { "lead", "trail" } },
        { "\"a b\" c", { "a b", "c" } },
        { "a\\\\\\\"b", { "a\\\"b" } },       /* 3 backslashes + quote */
        { "a\\\\\"b c\"", { "a\\b c" } },     /* 2 backslashes + quote */
        { "a\\b\\\\c", { "a\\b\\\\c" } },     /* no quote: literal */
        { "\"a\"\"b\"", { "a\"b" } },         /* "" inside quotes */
        { "\"\"", { "" } },
        { "x\"y z\"w", { "xy zw" } },
        { "", {} },
    };
    for (const split_case &c : cases) {
        EXPECT_EQ(cmdline_split(c.line), c.args) << c.line;
    }
}

TEST(Process, ChildGetsArgumentsExactlyAndJoinsThemBack)
{
    for (const auto &args : tricky_args) {
        // The arguments travel through CreateProcessA into a real child here, whereas
        // CommandLineRoundTrip stays within this process.
        auto r = run_report(args);
        std::vector<std::string> got;
        for (const std::string &h : values(r, "arg")) {
            got.push_back(unhex(h));
        }
        std::vector<std::string> want = { "helper_proc", "report" };
        // run_report chooses the report path itself and does not hand it back, so the expected
        // list borrows it from the child's own third argument. The size check has to come before
        // got[2] is read.
        ASSERT_GE(got.size(), 3u);
        want.push_back(got[2]);   /* the report file */
        want.insert(want.end(), args.begin(), args.end());
        EXPECT_EQ(got, want);

        auto line = values(r, "cmdline");
        ASSERT_EQ(line.size(), 1u);
        // The child's line is compared after splitting, because two lines with different quoting
        // can mean the same arguments.
        EXPECT_EQ(cmdline_split(unhex(line[0]).c_str()), want);
    }
}

/* A listening socket on a loopback port; the port in *port. */
int
listener(unsigned *port)
{
    // With close-on-exec set, a plain exec would drop this socket, so one that reaches the child
    // was kept on purpose.
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof(sin));
    // The port stays 0 from the memset, which lets the kernel pick a free one. getsockname reads
    // the choice back, so tests do not collide on a fixed number.
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sin);
    if (s == -1 || ::bind(s, (struct sockaddr *) &sin, sizeof(sin)) != 0
        || ::listen(s, 8) != 0
        || getsockname(s, (struct sockaddr *) &sin, &len) != 0)
    {
        return -1;
    }
    *port = ntohs(sin.sin_port);
    return s;
}

TEST(Process, ChildHoldsOnlyStdFdsAndTheSocketsNamedInVelno)
{
    unsigned pa = 0, pb = 0, pc = 0;
    int named = listener(&pa);        /* marked and named: kept */
    int unmarked = listener(&pb);     /* named only: closed */
    int marked = listener(&pc);       /* marked only: closed */
    // A number of at least 3 rules out the -1 of a failed listener and also a clash with
    // descriptors 0 to 2, which the child's report lists separately.
    ASSERT_TRUE(named >= 3 && unmarked >= 3 && marked >= 3);
    ASSERT_TRUE(SetHandleInformation(named, HANDLE_FLAG_INHERIT,
                                     HANDLE_FLAG_INHERIT));
    ASSERT_TRUE(SetHandleInformation(marked, HANDLE_FLAG_INHERIT,
                                     HANDLE_FLAG_INHERIT));
    DWORD flags = 0;
    ASSERT_TRUE(GetHandleInformation(named, &flags));
    EXPECT_EQ(flags, HANDLE_FLAG_INHERIT);

    int leak[2];                      /* not close-on-exec: still closed */
    ASSERT_EQ(pipe(leak), 0);

    // An environment block is a run of zero-terminated strings closed by one more zero. The zeros
    // are added with push_back because appending a "\0" literal would add nothing. With sockets 5
    // and 6 the first string is "VELNO=5;6;".
    std::string env = "VELNO=" + std::to_string(named) + ";"
                      + std::to_string(unmarked) + ";";
    env.push_back('\0');
    env += "PATH=/usr/bin:/bin";
    env.push_back('\0');
    env.push_back('\0');

    /* The mask a child must not inherit. */
    sigset_t usr1, old;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    // A blocked signal stays blocked across both fork and exec, so without a reset in between
    // SIGUSR1 would show up in the child's "sigblk" line. The old mask is put back as soon as the
    // child has reported.
    pthread_sigmask(SIG_BLOCK, &usr1, &old);
    auto r = run_report({}, env.data());
    pthread_sigmask(SIG_SETMASK, &old, nullptr);

    std::map<int, std::string> fds;
    for (const std::string &v : values(r, "fd")) {
        // Each value is a number followed by a description: "5 listen 40001" is stored as fds[5] =
        // "listen 40001".
        size_t sp = v.find(' ');
        fds[std::stoi(v.substr(0, sp))] = v.substr(sp + 1);
    }
    std::string seen;
    for (const auto &kv : fds) {
        seen += std::to_string(kv.first) + "=" + kv.second + " ";
    }
    // The four are 0, 1, 2 and the named socket. The count must be checked before the lookups
    // below, since operator[] would add an entry for a missing number.
    ASSERT_EQ(fds.size(), 4u) << seen;
    EXPECT_EQ(fds[0], "null");
    EXPECT_EQ(fds[1], "null");
    EXPECT_EQ(fds[named], "listen " + std::to_string(pa));

    // Device and inode together identify a file, so equal pairs show that the child's stderr leads
    // to the same file as the parent's.
    struct stat st;
    fstat(2, &st);
    auto fd2 = values(r, "fd2");
    ASSERT_EQ(fd2.size(), 1u);
    EXPECT_EQ(fd2[0], std::to_string(st.st_dev) + ":"
                      + std::to_string(st.st_ino));

    // Sixteen hex digits hold 64 signal bits, and all zeros means that none is blocked.
    EXPECT_EQ(values(r, "sigblk"), std::vector<std::string>{
                                       "0000000000000000" });
    EXPECT_EQ(values(r, "sid"), std::vector<std::string>{ "1" });

    close(leak[0]);
    close(leak[1]);
    close(named);
    close(unmarked);
    close(marked);
}

// The inherit mark belongs to the socket that was marked, not to its number: a new socket that
// lands on the same number must start without it.
TEST(Process, ReusedDescriptorNumberDoesNotInherit)
{
    unsigned port = 0;
    int s = listener(&port);
    ASSERT_GE(s, 3);
    ASSERT_TRUE(SetHandleInformation(s, HANDLE_FLAG_INHERIT,
                                     HANDLE_FLAG_INHERIT));
    close(s);
    int again = listener(&port);
    ASSERT_EQ(again, s);   /* the lowest free number comes back */
    // Starts as 1, the value of HANDLE_FLAG_INHERIT, so a call that succeeded without writing the
    // flags would fail the check below.
    DWORD flags = 1;
    ASSERT_TRUE(GetHandleInformation(again, &flags));
    EXPECT_EQ(flags, 0u);
    close(again);
}

// What the helper is told to do and the exit code that GetExitCodeProcess must then give.
struct exit_case {
    std::vector<std::string>  args;
    DWORD                     code;
};

TEST(Process, ExitCodes)
{
    // A normal exit keeps its own code. Death by a signal is reported as 128 plus the signal
    // number, as shells do, so SIGTERM (15) gives 143.
    const exit_case cases[] = {
        { { "exit", "0" }, 0 },
        { { "exit", "7" }, 7 },
        { { "exit", "200" }, 200 },
        { { "signal", std::to_string(SIGUSR1) }, 128 + SIGUSR1 },
        { { "signal", std::to_string(SIGTERM) }, 128 + SIGTERM },
    };
    for (const exit_case &c : cases) {
        PROCESS_INFORMATION pi;
        ASSERT_TRUE(spawn_helper(c.args, &pi));
        EXPECT_GE(pi.hProcess, 3);
        EXPECT_EQ(wait_exit(pi), c.code) << c.args[0] << " " << c.args[1];
        /* Once reaped, the code stays readable. */
        DWORD code = 0;
        EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
        EXPECT_EQ(code, c.code);
        close_pi(pi);
    }
}

TEST(Process, StillActiveThenTerminateCode)
{
    PROCESS_INFORMATION pi;
    ASSERT_TRUE(spawn_helper({ "sleep" }, &pi));
    EXPECT_NE(pi.dwProcessId, 0u);

    DWORD code = 0;
    // The order of steps matters: the running state has to be seen on both handles before the
    // process is terminated, and the helper sleeps so that it is still there.
    ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    ASSERT_TRUE(GetExitCodeThread(pi.hThread, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    // The 50 ms wait must run out, which shows that the handle is not signalled while the child
    // lives.
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 50), WAIT_TIMEOUT);

    // The code given here must come back as it is, rather than as 128 plus the number of some
    // signal.
    ASSERT_TRUE(TerminateProcess(pi.hProcess, 42));
    EXPECT_EQ(wait_exit(pi), 42u);
    // A zero timeout does not wait, so the thread handle must already be signalled once the
    // process is known to have ended.
    EXPECT_EQ(WaitForSingleObject(pi.hThread, 0), WAIT_OBJECT_0);

    /* An ended process cannot be terminated again. */
    EXPECT_FALSE(TerminateProcess(pi.hProcess, 1));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    close_pi(pi);
}

TEST(Process, ProgramThatCannotRunFailsTheCall)
{
    // CreateProcessA takes a writable command line, so the text lives in a std::string and not in
    // a literal.
    std::string line = "nothing-here";
    STARTUPINFOA si;
    PROCESS_INFORMATION pi;
    memset(&si, 0, sizeof(si));

    EXPECT_FALSE(CreateProcessA("/nonexistent/velno-test", line.data(),
                                nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                &si, &pi));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    // Without an application name the program is taken from the first word of the line, here
    // "nothing-here".
    EXPECT_FALSE(CreateProcessA(nullptr, line.data(), nullptr, nullptr,
                                FALSE, 0, nullptr, nullptr, &si, &pi));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    /* A file that is not a program. */
    std::string dir = scratch_dir();
    std::string path = dir + "/text";
    FILE *f = fopen(path.c_str(), "w");
    fputs("\x01\x02 not a program\n", f);
    fclose(f);
    // With the execute bit set the attempt gets past the permission check, so the content of the
    // file decides the error.
    chmod(path.c_str(), 0700);
    EXPECT_FALSE(CreateProcessA(path.c_str(), line.data(), nullptr, nullptr,
                                FALSE, 0, nullptr, nullptr, &si, &pi));
    EXPECT_EQ(GetLastError(), ERROR_BAD_EXE_FORMAT);
    unlink(path.c_str());
    rmdir(dir.c_str());
}

TEST(Process, OwnImageRunsAsProcSelfExe)
{
    /* A second name for this very binary: the child must run the binary
     * of the running process, not the file that name leads to. */
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    ASSERT_GT(n, 0);
    // n is at most sizeof(exe) - 1, so the zero fits.
    exe[n] = '\0';
    std::string alias = test_dir() + "/process_test_alias_"
                        + std::to_string(getpid());
    // A hard link gives the same inode a second path, and needs both names on one file system.
    // /proc/self/exe in the child then tells which of the two paths was run.
    ASSERT_EQ(link(exe, alias.c_str()), 0);

    std::string dir = scratch_dir();
    std::string out = dir + "/exe";
    // This variable makes the child stop in child_mode and write its path to out. The two zeros
    // end the string and the block.
    std::string env = "VLN_PROCESS_TEST_EXE_REPORT=" + out;
    env.push_back('\0');
    env.push_back('\0');
    std::string line = "platform_tests";
    STARTUPINFOA si;
    PROCESS_INFORMATION pi;
    memset(&si, 0, sizeof(si));
    ASSERT_TRUE(CreateProcessA(alias.c_str(), line.data(), nullptr, nullptr,
                               FALSE, 0, env.data(), nullptr, &si, &pi));
    EXPECT_EQ(wait_exit(pi), 0u);
    close_pi(pi);
    // Had the child been started through the link, it would have reported the alias path instead.
    EXPECT_EQ(read_file(out), std::string(exe));

    unlink(alias.c_str());
    unlink(out.c_str());
    rmdir(dir.c_str());
}

TEST(Process, ProgramWhoseFileWasReplacedStartsItselfAgain)
{
    std::string alias = test_dir() + "/helper_proc_alias_"
                        + std::to_string(getpid());
    // The helper runs under an extra link, so helper_path() stays in place for the other tests.
    ASSERT_EQ(link(helper_path().c_str(), alias.c_str()), 0);

    // The path is put into the line without quotes, which relies on a test directory without
    // spaces. The helper does the rest itself and gives its verdict as the exit code.
    std::string line = "helper_proc respawn-deleted " + alias;
    STARTUPINFOA si;
    PROCESS_INFORMATION pi;
    memset(&si, 0, sizeof(si));
    ASSERT_TRUE(CreateProcessA(alias.c_str(), line.data(), nullptr, nullptr,
                               FALSE, 0, nullptr, nullptr, &si, &pi));
    EXPECT_EQ(wait_exit(pi), 0u);
    close_pi(pi);
    unlink(alias.c_str());
}

TEST(Process, KillingTheParentKillsTheChild)
{
    std::string dir = scratch_dir();
    std::string out = dir + "/pid";
    PROCESS_INFORMATION pi;
    ASSERT_TRUE(spawn_helper({ "spawn-sleeper", out }, &pi));

    std::string text;
    // Waits until the helper has written its child's pid, for at most 400 rounds of 50 ms, about
    // 20 seconds.
    for (int i = 0; i < 400 && text.empty(); i++) {
        Sleep(50);
        text = read_file(out);
    }
    ASSERT_FALSE(text.empty());
    pid_t grandchild = (pid_t) std::stoi(text);
    // A pidfd stays tied to this one process even if its number is used again, and it becomes
    // readable when the process ends. It also works for a process that is not a child of the
    // caller, as here.
    int pfd = (int) syscall(SYS_pidfd_open, grandchild, 0);
    ASSERT_GE(pfd, 0);

    struct pollfd p = { pfd, LINUX_POLLIN, 0 };
    EXPECT_EQ(poll(&p, 1, 0), 0);   /* alive while its parent lives */

    kill_and_wait(pi);
    close_pi(pi);
    // The result is 1 once the grandchild has ended, and 0 if it is still running when the time is
    // up.
    EXPECT_EQ(poll(&p, 1, (int) LONG_WAIT_MS), 1);
    close(pfd);
    unlink(out.c_str());
    rmdir(dir.c_str());
}

TEST(Process, ClosedHandleOfRunningChildLeavesNoZombie)
{
    PROCESS_INFORMATION pi;
    ASSERT_TRUE(spawn_helper({ "exit", "3" }, &pi));
    // The number is saved because the handles are given up next, and the loop below has just the
    // pid to go by.
    pid_t pid = (pid_t) pi.dwProcessId;
    close_pi(pi);               /* possibly still running */

    /* Within the wait, a later call reaps it. */
    bool gone = false;
    // Each round starts and collects another child, which gives the platform layer a chance to
    // reap the first one. Together the sleeps allow at least 20 seconds.
    for (int i = 0; i < 400 && !gone; i++) {
        Sleep(50);
        PROCESS_INFORMATION other;
        ASSERT_TRUE(spawn_helper({ "exit", "0" }, &other));
        wait_exit(other);
        close_pi(other);
        // Signal 0 delivers nothing and just looks for the process. A zombie still counts as
        // existing, so ESRCH shows that it was reaped and did not merely exit.
        gone = kill(pid, 0) == -1 && errno == ESRCH;
    }
    EXPECT_TRUE(gone);
}

/* Runs the helper in role with a file to write and returns what it wrote
 * ("" when it did not end with 0). */
std::string
helper_report(const char *role)
{
    std::string dir = scratch_dir();
    std::string out = dir + "/report";
    PROCESS_INFORMATION pi;
    if (!spawn_helper({ role, out }, &pi)) {
        return "";
    }
    DWORD code = wait_exit(pi);
    close_pi(pi);
    std::string text = code == 0 ? read_file(out) : "";
    unlink(out.c_str());
    rmdir(dir.c_str());
    return text;
}

TEST(Process, FreeConsoleIgnoresTerminalSignals)
{
    std::string text = helper_report("freeconsole");
    ASSERT_FALSE(text.empty());

    // The helper writes its mask of ignored signals in hex, with signal n at bit n - 1: SIGINT (2)
    // is 0x2 and SIGTERM (15) is 0x4000.
    unsigned long long mask = std::stoull(text, nullptr, 16);
    for (int sig : { SIGINT, SIGQUIT, SIGHUP, SIGTSTP, SIGTTIN, SIGTTOU }) {
        EXPECT_TRUE(mask & (1ULL << (sig - 1))) << sig;
    }
    // SIGTERM must stay out of the mask, or a detached process could not be asked to stop.
    EXPECT_FALSE(mask & (1ULL << (SIGTERM - 1)));
}

TEST(Process, TerminateAndHangUpStillReachHandlersAfterFreeConsole)
{
    std::string text = helper_report("detached-handler");
    // The first line holds the events the handler saw, in order, and the second the mask of
    // ignored signals. An empty text from a failed helper has no newline and stops the test here.
    size_t nl = text.find('\n');
    ASSERT_NE(nl, std::string::npos);
    /* the SIGINT raised first was ignored, not delivered; the SIGHUP
     * of a process without a terminal asks for a reload */
    EXPECT_EQ(text.substr(0, nl),
              std::to_string(CTRL_RELOAD_EVENT) + " "
              + std::to_string(CTRL_SHUTDOWN_EVENT));
    unsigned long long mask = std::stoull(text.substr(nl + 1), nullptr, 16);
    EXPECT_TRUE(mask & (1ULL << (SIGINT - 1)));
    // In the test before this one SIGHUP is ignored; with a handler in place it has to get
    // through.
    EXPECT_FALSE(mask & (1ULL << (SIGHUP - 1)));
    EXPECT_FALSE(mask & (1ULL << (SIGTERM - 1)));
}

TEST(Process, UnhandledControlEventRunsTheDefaultAction)
{
    PROCESS_INFORMATION pi;
    ASSERT_TRUE(spawn_helper({ "ctrl-default" }, &pi));
    // The default action ends the process as SIGTERM would, which reads as 128 + 15 = 143.
    EXPECT_EQ(wait_exit(pi), 128u + SIGTERM);
    close_pi(pi);
}

} /* namespace */
