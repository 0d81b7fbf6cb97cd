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


void
vln_libc_localtime(vln_time_sec_t s, vln_libc_tm_t *tm)
{
    time_t  t = (time_t) s;

    if (localtime_r(&t, tm) == NULL) {
        vln_memzero(tm, sizeof(vln_libc_tm_t));
    }
}


void
vln_libc_gmtime(vln_time_sec_t s, vln_libc_tm_t *tm)
{
    time_t  t = (time_t) s;

    if (gmtime_r(&t, tm) == NULL) {
        vln_memzero(tm, sizeof(vln_libc_tm_t));
    }
}


vln_time_sec_t
vln_mktime(vln_libc_tm_t *tm)
{
    return (vln_time_sec_t) mktime(tm);
}


vln_int_t
vln_gettimezone(void)
{
    time_t     now;
    struct tm  tm;

    /* TODO: the system's time-zone information through the layer (bias,
     * standard and daylight bias) once it provides it */
    now = time(NULL);

    if (localtime_r(&now, &tm) == NULL) {
        return 0;
    }

    return (vln_int_t) (tm.tm_gmtoff / 60);
}
