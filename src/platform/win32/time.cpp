/*
 * Time: file times, calendar times, the time zone, the runtime's 64-bit
 * conversions, Sleep and SwitchToThread.
 */
#include "win32.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <sched.h>
#include <unistd.h>

namespace win32 {

namespace {

/* 100 ns intervals between 1601-01-01 and 1970-01-01. */
const uint64_t EPOCH_DIFF = 116444736000000000ULL;
const uint64_t TICKS_PER_SEC = 10000000ULL;

// Built by shifting, since a FILETIME holds two 32-bit halves and need not be aligned for a 64-bit
// read.
uint64_t
filetime_value(const FILETIME *ft)
{
    return ((uint64_t) ft->dwHighDateTime << 32) | ft->dwLowDateTime;
}

void
set_filetime(FILETIME *ft, uint64_t t)
{
    ft->dwLowDateTime = (DWORD) t;
    ft->dwHighDateTime = (DWORD) (t >> 32);
}

// struct tm counts years from 1900 and months from 0: 124 and 0 become 2024 and 1. The weekday
// needs no change, Sunday being 0 in both.
void
tm_to_systemtime(const struct tm *tm, WORD ms, SYSTEMTIME *st)
{
    st->wYear = (WORD) (tm->tm_year + 1900);
    st->wMonth = (WORD) (tm->tm_mon + 1);
    st->wDayOfWeek = (WORD) tm->tm_wday;
    st->wDay = (WORD) tm->tm_mday;
    st->wHour = (WORD) tm->tm_hour;
    st->wMinute = (WORD) tm->tm_min;
    st->wSecond = (WORD) tm->tm_sec;
    st->wMilliseconds = ms;
}

void
now(struct timespec *ts)
{
    clock_gettime(CLOCK_REALTIME, ts);
}

// Widens byte by byte, at most 31 characters and a terminator. A null name gives an empty one.
void
copy_zone_name(WCHAR *out, const char *name)
{
    size_t i = 0;
    for ( ; name && name[i] && i < 31; i++) {
        out[i] = (WCHAR) (unsigned char) name[i];
    }
    out[i] = 0;
}

} /* namespace */

void
GetSystemTimeAsFileTime(FILETIME *ft)
{
    struct timespec ts;
    now(&ts);
    set_filetime(ft, (uint64_t) ts.tv_sec * TICKS_PER_SEC
                     + (uint64_t) ts.tv_nsec / 100 + EPOCH_DIFF);
}

void
GetSystemTime(SYSTEMTIME *st)
{
    struct timespec ts;
    struct tm tm;

    now(&ts);
    gmtime_r(&ts.tv_sec, &tm);
    tm_to_systemtime(&tm, (WORD) (ts.tv_nsec / 1000000), st);
}

void
GetLocalTime(SYSTEMTIME *st)
{
    struct timespec ts;
    struct tm tm;

    // localtime_r is not required to read TZ itself, so tzset comes first to pick up a changed
    // zone.
    tzset();
    now(&ts);
    localtime_r(&ts.tv_sec, &tm);
    tm_to_systemtime(&tm, (WORD) (ts.tv_nsec / 1000000), st);
}

BOOL
FileTimeToSystemTime(const FILETIME *ft, SYSTEMTIME *st)
{
    uint64_t t = filetime_value(ft);
    struct tm tm;

    /* Windows refuses values with the top bit set. */
    if (t >> 63) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Signed, because times before 1970 are negative here: a file time of 0 gives -11644473600,
    // the start of 1601.
    int64_t secs = (int64_t) (t / TICKS_PER_SEC) - (int64_t) (EPOCH_DIFF
                                                              / TICKS_PER_SEC);
    time_t tt = (time_t) secs;
    // The same last year that SystemTimeToFileTime accepts, so the two directions agree.
    if (gmtime_r(&tt, &tm) == nullptr || tm.tm_year + 1900 > 30827) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // t counts from 1601 and is never negative, so the remainder also holds before 1970; 15000
    // ticks left over give 1 ms.
    tm_to_systemtime(&tm, (WORD) (t % TICKS_PER_SEC / 10000), st);
    return TRUE;
}

BOOL
SystemTimeToFileTime(const SYSTEMTIME *st, FILETIME *ft)
{
    // The weekday is not checked, because it follows from the date and is not used below.
    if (st->wYear < 1601 || st->wYear > 30827 || st->wMonth < 1
        || st->wMonth > 12 || st->wDay < 1 || st->wDay > 31
        || st->wHour > 23 || st->wMinute > 59 || st->wSecond > 59
        || st->wMilliseconds > 999)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }

    struct tm tm;
    memset(&tm, 0, sizeof(tm));
    tm.tm_year = st->wYear - 1900;
    tm.tm_mon = st->wMonth - 1;
    tm.tm_mday = st->wDay;
    tm.tm_hour = st->wHour;
    tm.tm_min = st->wMinute;
    tm.tm_sec = st->wSecond;

    // timegm reads the fields as UTC and normalises tm in place, which the day check relies on.
    // Its -1 is also the valid second before 1970, so it is not taken as an error.
    time_t secs = timegm(&tm);
    if (tm.tm_mday != st->wDay) {
        /* 31 April and the like: timegm moved it to another month. */
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The sum is made in signed arithmetic, as secs is negative before 1970; the start of 1601
    // comes out as exactly 0.
    set_filetime(ft, (uint64_t) ((int64_t) secs * (int64_t) TICKS_PER_SEC
                                 + (int64_t) EPOCH_DIFF)
                     + (uint64_t) st->wMilliseconds * 10000);
    return TRUE;
}

DWORD
GetTimeZoneInformation(TIME_ZONE_INFORMATION *tzi)
{
    time_t t = time(nullptr);
    struct tm tm;

    tzset();
    memset(tzi, 0, sizeof(*tzi));
    if (localtime_r(&t, &tm) == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return TIME_ZONE_ID_INVALID;
    }

    // tm_gmtoff is seconds east of UTC, Bias the minutes to add to local time to get UTC: one hour
    // east is 3600 and gives -60. Summer time in force is already included, and DaylightBias stays
    // 0.
    tzi->Bias = (LONG) (-tm.tm_gmtoff / 60);
    copy_zone_name(tzi->StandardName, tzname[0]);
    copy_zone_name(tzi->DaylightName, tzname[1]);

    if (tm.tm_isdst > 0) {
        return TIME_ZONE_ID_DAYLIGHT;
    }
    // A negative tm_isdst means the C library cannot tell, which is reported as unknown.
    return tm.tm_isdst == 0 ? TIME_ZONE_ID_STANDARD : TIME_ZONE_ID_UNKNOWN;
}

errno_t
_localtime64_s(struct tm *out, const __time64_t *t)
{
    if (out == nullptr || t == nullptr) {
        return EINVAL;
    }
    time_t tt = (time_t) *t;
    tzset();
    return localtime_r(&tt, out) ? 0 : EINVAL;
}

errno_t
_gmtime64_s(struct tm *out, const __time64_t *t)
{
    if (out == nullptr || t == nullptr) {
        return EINVAL;
    }
    time_t tt = (time_t) *t;
    return gmtime_r(&tt, out) ? 0 : EINVAL;
}

// mktime also writes to tm, bringing its fields into range, and returns -1 for a time it cannot
// express.
__time64_t
_mktime64(struct tm *tm)
{
    tzset();
    return (__time64_t) mktime(tm);
}

void
Sleep(DWORD ms)
{
    if (ms == INFINITE) {
        // pause returns after a handled signal, so it is called again without end.
        for ( ;; ) {
            pause();
        }
    }
    // 1500 ms becomes 1 s and 500000000 ns, keeping the nanoseconds below one second as nanosleep
    // requires.
    struct timespec req = { (time_t) (ms / 1000), (long) (ms % 1000) * 1000000 };
    // An interrupted nanosleep stores the time left in req, so the next round sleeps only for the
    // rest.
    while (nanosleep(&req, &req) == -1 && errno == EINTR) {
    }
}

BOOL
SwitchToThread()
{
    sched_yield();
    // Reported even if no other thread ran, since sched_yield does not tell.
    return TRUE;
}

} /* namespace win32 */
