/*
 * Shared pieces of the process, event, mutex and mapping tests: starting
 * helper_proc through the layer, unique object names, bounded waits.
 */
#ifndef VLN_PROC_TEST_UTIL_H
#define VLN_PROC_TEST_UTIL_H

#include "win32.h"
#include "win32_cmdline.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace proc_test {

/* Generous: only a broken layer makes a test wait this long. */
const win32::DWORD LONG_WAIT_MS = 20000;

/* The directory of the running test binary; helpers are built there. */
inline std::string
test_dir()
{
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    buf[n > 0 ? n : 0] = '\0';
    std::string path = buf;
    return path.substr(0, path.rfind('/'));
}

inline std::string
helper_path()
{
    return test_dir() + "/helper_proc";
}

/* A name no other test (or run) uses. */
inline std::string
unique_name(const std::string &tag)
{
    static int counter;
    return "Global\\vlntest_" + std::to_string(getpid()) + "_"
           + std::to_string(++counter) + "_" + tag;
}

/* Starts helper_proc with the given arguments (after its name). */
inline bool
spawn_helper(const std::vector<std::string> &args,
             win32::PROCESS_INFORMATION *pi, const char *env = nullptr)
{
    std::vector<std::string> argv = { "helper_proc" };
    argv.insert(argv.end(), args.begin(), args.end());
    std::string line = win32::cmdline_join(argv);
    win32::STARTUPINFOA si;
    memset(&si, 0, sizeof(si));
    si.cb = sizeof(si);
    return win32::CreateProcessA(helper_path().c_str(), line.data(), nullptr,
                                 nullptr, FALSE, win32::CREATE_NO_WINDOW,
                                 (win32::LPVOID) env, nullptr, &si, pi)
           != FALSE;
}

/* Waits for the process to end and returns its exit code; 0xFFFFFFFF
 * when it did not end in time. */
inline win32::DWORD
wait_exit(const win32::PROCESS_INFORMATION &pi,
          win32::DWORD ms = LONG_WAIT_MS)
{
    if (win32::WaitForSingleObject(pi.hProcess, ms) != win32::WAIT_OBJECT_0) {
        return 0xFFFFFFFF;
    }
    win32::DWORD code = 0xFFFFFFFF;
    win32::GetExitCodeProcess(pi.hProcess, &code);
    return code;
}

inline void
close_pi(const win32::PROCESS_INFORMATION &pi)
{
    win32::CloseHandle(pi.hThread);
    win32::CloseHandle(pi.hProcess);
}

/* Kills the process (if still running) and waits for its end. */
inline void
kill_and_wait(const win32::PROCESS_INFORMATION &pi)
{
    win32::TerminateProcess(pi.hProcess, 1);
    win32::WaitForSingleObject(pi.hProcess, LONG_WAIT_MS);
}

inline std::string
read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

/* A fresh directory for files of one test. */
inline std::string
scratch_dir()
{
    char tmpl[] = "/tmp/vlntest-XXXXXX";
    const char *d = mkdtemp(tmpl);
    return d ? d : "/tmp";
}

} /* namespace proc_test */

#endif /* VLN_PROC_TEST_UTIL_H */
