/*
 * Processes, threads, environment, command line, time, version, console,
 * modules, registry and event log.
 */
#include "win32.h"

#include <ctime>
#include <unistd.h>
#include <sys/syscall.h>

namespace win32 {

void GetSystemTimeAsFileTime(FILETIME *ft)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    uint64_t t = (uint64_t) ts.tv_sec * 10000000 + (uint64_t) ts.tv_nsec / 100
                 + 116444736000000000ULL;
    ft->dwLowDateTime = (DWORD) t;
    ft->dwHighDateTime = (DWORD) (t >> 32);
}

DWORD GetCurrentProcessId() { return (DWORD) getpid(); }
DWORD GetCurrentThreadId() { return (DWORD) syscall(SYS_gettid); }

} /* namespace win32 */
