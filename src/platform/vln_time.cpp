/*
 * The wall clock and thread identity.
 */
#include "vln_core.h"

void
vln_gettimeofday(int64_t *sec, int64_t *usec)
{
    win32::FILETIME  ft;
    uint64_t         t;

    win32::GetSystemTimeAsFileTime(&ft);

    t = ((uint64_t) ft.dwHighDateTime << 32) | ft.dwLowDateTime;
    t -= 116444736000000000ULL;

    *sec = (int64_t) (t / 10000000);
    *usec = (int64_t) ((t % 10000000) / 10);
}

vln_tid_t
vln_thread_tid(void)
{
    return win32::GetCurrentThreadId();
}
