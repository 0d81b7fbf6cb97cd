/*
 * The wall clock, the calendar of the runtime and the time zone.
 */
#include "vln_core.h"

/* 100 ns intervals from 1601-01-01 to 1970-01-01, both UTC */
#define VLN_FILETIME_UNIX_EPOCH  116444736000000000ULL


void
vln_gettimeofday(int64_t *sec, int64_t *usec)
{
    uint64_t         t;
    win32::FILETIME  ft;

    win32::GetSystemTimeAsFileTime(&ft);

    t = ((uint64_t) ft.dwHighDateTime << 32) | ft.dwLowDateTime;
    t -= VLN_FILETIME_UNIX_EPOCH;

    *sec = (int64_t) (t / 10000000);
    *usec = (int64_t) ((t % 10000000) / 10);
}


/* A time the runtime cannot convert leaves a zeroed record rather than
 * stale fields: the callers format whatever they get. */
void
vln_libc_localtime(vln_time_sec_t s, vln_libc_tm_t *tm)
{
    win32::__time64_t  t = s;

    if (win32::_localtime64_s(tm, &t) != 0) {
        vln_memzero(tm, sizeof(vln_libc_tm_t));
    }
}


void
vln_libc_gmtime(vln_time_sec_t s, vln_libc_tm_t *tm)
{
    win32::__time64_t  t = s;

    if (win32::_gmtime64_s(tm, &t) != 0) {
        vln_memzero(tm, sizeof(vln_libc_tm_t));
    }
}


vln_time_sec_t
vln_mktime(vln_libc_tm_t *tm)
{
    return (vln_time_sec_t) win32::_mktime64(tm);
}


vln_int_t
vln_gettimezone(void)
{
    win32::TIME_ZONE_INFORMATION  tz;

    switch (win32::GetTimeZoneInformation(&tz)) {

    case win32::TIME_ZONE_ID_UNKNOWN:
        return -tz.Bias;

    case win32::TIME_ZONE_ID_STANDARD:
        return -(tz.Bias + tz.StandardBias);

    case win32::TIME_ZONE_ID_DAYLIGHT:
        return -(tz.Bias + tz.DaylightBias);

    default: /* TIME_ZONE_ID_INVALID */
        return 0;
    }
}
