/*
 * The time cache.
 *
 * Several threads of a process may refresh the cache at once; a try-lock
 * lets one of them do the work and the others go on with what is already
 * published.  Readers never lock: each new second goes to the next slot
 * of a ring, and its texts are complete before the pointers that readers
 * follow are switched to them.
 */
#include "vln_core.h"

vln_time_t          *vln_cached_time;
volatile vln_msec_t  vln_current_msec;

vln_str_t  vln_cached_err_log_time;
vln_str_t  vln_cached_http_time;
vln_str_t  vln_cached_http_log_time;
vln_str_t  vln_cached_http_log_iso8601;
vln_str_t  vln_cached_syslog_time;

volatile uint32_t  vln_time_lock;

static vln_uint_t  slot;
static vln_time_t  cached_time[VLN_TIME_SLOTS];

static u_char  cached_err_log_time[VLN_TIME_SLOTS]
                   [sizeof("1970/09/28 12:00:00")];
static u_char  cached_http_time[VLN_TIME_SLOTS]
                   [sizeof("Mon, 28 Sep 1970 06:00:00 GMT")];
static u_char  cached_http_log_time[VLN_TIME_SLOTS]
                   [sizeof("28/Sep/1970:12:00:00 +0600")];
static u_char  cached_http_log_iso8601[VLN_TIME_SLOTS]
                   [sizeof("1970-09-28T12:00:00+06:00")];
static u_char  cached_syslog_time[VLN_TIME_SLOTS]
                   [sizeof("Sep 28 12:00:00")];

static u_char  *week[] = {
    (u_char *) "Sun", (u_char *) "Mon", (u_char *) "Tue", (u_char *) "Wed",
    (u_char *) "Thu", (u_char *) "Fri", (u_char *) "Sat"
};

static u_char  *months[] = {
    (u_char *) "Jan", (u_char *) "Feb", (u_char *) "Mar", (u_char *) "Apr",
    (u_char *) "May", (u_char *) "Jun", (u_char *) "Jul", (u_char *) "Aug",
    (u_char *) "Sep", (u_char *) "Oct", (u_char *) "Nov", (u_char *) "Dec"
};

/* 9999-12-31, the last day with a four-digit year */
#define VLN_TIME_MAX_DAYS  2932896


void
vln_time_init(void)
{
    vln_cached_err_log_time.len = sizeof("1970/09/28 12:00:00") - 1;
    vln_cached_http_time.len = sizeof("Mon, 28 Sep 1970 06:00:00 GMT") - 1;
    vln_cached_http_log_time.len = sizeof("28/Sep/1970:12:00:00 +0600") - 1;
    vln_cached_http_log_iso8601.len = sizeof("1970-09-28T12:00:00+06:00") - 1;
    vln_cached_syslog_time.len = sizeof("Sep 28 12:00:00") - 1;

    /* the ring restarts at slot 0, which the refresh below then leaves */
    slot = 0;
    cached_time[0].sec = 0;
    vln_cached_time = &cached_time[0];

    vln_time_update();
}


static void
vln_time_write_texts(vln_uint_t n, vln_time_t *tp)
{
    u_char      *p;
    vln_int_t    off;
    vln_tm_t     gmt, tm;

    vln_gmtime(tp->sec, &gmt);

    p = cached_http_time[n];
    vln_slprintf(p, p + sizeof(cached_http_time[0]) - 1,
                 "%s, %02d %s %4d %02d:%02d:%02d GMT",
                 week[gmt.wday], (int) gmt.mday, months[gmt.mon - 1],
                 (int) gmt.year, (int) gmt.hour, (int) gmt.min,
                 (int) gmt.sec);

    tp->gmtoff = vln_gettimezone();
    off = tp->gmtoff;

    vln_gmtime(tp->sec + off * 60, &tm);

    p = cached_err_log_time[n];
    vln_slprintf(p, p + sizeof(cached_err_log_time[0]) - 1,
                 "%4d/%02d/%02d %02d:%02d:%02d",
                 (int) tm.year, (int) tm.mon, (int) tm.mday,
                 (int) tm.hour, (int) tm.min, (int) tm.sec);

    p = cached_http_log_time[n];
    vln_slprintf(p, p + sizeof(cached_http_log_time[0]) - 1,
                 "%02d/%s/%d:%02d:%02d:%02d %c%02i%02i",
                 (int) tm.mday, months[tm.mon - 1], (int) tm.year,
                 (int) tm.hour, (int) tm.min, (int) tm.sec,
                 (int) (off < 0 ? '-' : '+'),
                 (vln_int_t) vln_abs(off / 60), (vln_int_t) vln_abs(off % 60));

    p = cached_http_log_iso8601[n];
    vln_slprintf(p, p + sizeof(cached_http_log_iso8601[0]) - 1,
                 "%4d-%02d-%02dT%02d:%02d:%02d%c%02i:%02i",
                 (int) tm.year, (int) tm.mon, (int) tm.mday,
                 (int) tm.hour, (int) tm.min, (int) tm.sec,
                 (int) (off < 0 ? '-' : '+'),
                 (vln_int_t) vln_abs(off / 60), (vln_int_t) vln_abs(off % 60));

    p = cached_syslog_time[n];
    vln_slprintf(p, p + sizeof(cached_syslog_time[0]) - 1,
                 "%s %2d %02d:%02d:%02d",
                 months[tm.mon - 1], (int) tm.mday,
                 (int) tm.hour, (int) tm.min, (int) tm.sec);
}


void
vln_time_update(void)
{
    int64_t      sec, usec;
    vln_uint_t   n;
    vln_msec_t   msec;
    vln_time_t  *tp;

    /* one refresher is enough: the others go on with what is published */
    if (!vln_trylock(&vln_time_lock)) {
        return;
    }

    vln_gettimeofday(&sec, &usec);
    msec = (vln_msec_t) usec / 1000;

    vln_current_msec = (vln_msec_t) sec * 1000 + msec;

    tp = &cached_time[slot];

    if (tp->sec == sec) {
        tp->msec = msec;
        vln_unlock(&vln_time_lock);
        return;
    }

    slot = (slot == VLN_TIME_SLOTS - 1) ? 0 : slot + 1;

    tp = &cached_time[slot];
    tp->sec = sec;
    tp->msec = msec;

    n = slot;

    vln_time_write_texts(n, tp);

    /* the slot and its texts are complete before anyone can reach them */
    vln_atomic_store_release(&vln_cached_time, tp);
    vln_atomic_store_release(&vln_cached_http_time.data,
                             cached_http_time[n]);
    vln_atomic_store_release(&vln_cached_err_log_time.data,
                             cached_err_log_time[n]);
    vln_atomic_store_release(&vln_cached_http_log_time.data,
                             cached_http_log_time[n]);
    vln_atomic_store_release(&vln_cached_http_log_iso8601.data,
                             cached_http_log_iso8601[n]);
    vln_atomic_store_release(&vln_cached_syslog_time.data,
                             cached_syslog_time[n]);

    vln_unlock(&vln_time_lock);
}


void
vln_gmtime(vln_time_sec_t t, vln_tm_t *tp)
{
    vln_int_t  yday;
    vln_uint_t sec, min, hour, mday, mon, year, wday, days, leap;

    if (t < 0) {
        t = 0;
    }

    days = (vln_uint_t) t / 86400;
    sec = (vln_uint_t) t % 86400;

    if (days > VLN_TIME_MAX_DAYS) {
        days = VLN_TIME_MAX_DAYS;
        sec = 86399;
    }

    /* 1 January 1970 was a Thursday */
    wday = (4 + days) % 7;

    hour = sec / 3600;
    sec %= 3600;
    min = sec / 60;
    sec %= 60;

    /*
     * Count from 1 March of 1 BC so that the leap day ends the year; the
     * +2 pushes a few 1 March days into the year before, which the
     * negative yday below catches.
     */
    days += 719468;

    /* 146097 days in 400 years */
    year = (days + 2) * 400 / 146097;

    yday = (vln_int_t) days
           - (vln_int_t) (365 * year + year / 4 - year / 100 + year / 400);

    if (yday < 0) {
        leap = (year % 4 == 0) && (year % 100 || (year % 400 == 0));
        yday = 365 + (vln_int_t) leap + yday;
        year--;
    }

    /* March-based month: 306 days from March to December */
    mon = (vln_uint_t) (yday + 31) * 10 / 306;

    mday = (vln_uint_t) yday - (367 * mon / 12 - 30) + 1;

    if (yday >= 306) {
        year++;
        mon -= 10;
    } else {
        mon += 2;
    }

    tp->year = (uint16_t) year;
    tp->mon = (uint16_t) mon;
    tp->wday = (uint16_t) wday;
    tp->mday = (uint16_t) mday;
    tp->hour = (uint16_t) hour;
    tp->min = (uint16_t) min;
    tp->sec = (uint16_t) sec;
}


u_char *
vln_http_time(u_char *buf, vln_time_sec_t t)
{
    vln_tm_t  tm;

    vln_gmtime(t, &tm);

    return vln_sprintf(buf, "%s, %02d %s %4d %02d:%02d:%02d GMT",
                       week[tm.wday], (int) tm.mday, months[tm.mon - 1],
                       (int) tm.year, (int) tm.hour, (int) tm.min,
                       (int) tm.sec);
}


u_char *
vln_http_cookie_time(u_char *buf, vln_time_sec_t t)
{
    vln_tm_t  tm;

    vln_gmtime(t, &tm);

    /* two-digit years stay unambiguous only up to 2037 */
    if (tm.year > 2037) {
        return vln_sprintf(buf, "%s, %02d-%s-%d %02d:%02d:%02d GMT",
                           week[tm.wday], (int) tm.mday, months[tm.mon - 1],
                           (int) tm.year, (int) tm.hour, (int) tm.min,
                           (int) tm.sec);
    }

    return vln_sprintf(buf, "%s, %02d-%s-%02d %02d:%02d:%02d GMT",
                       week[tm.wday], (int) tm.mday, months[tm.mon - 1],
                       (int) (tm.year % 100), (int) tm.hour, (int) tm.min,
                       (int) tm.sec);
}


vln_time_sec_t
vln_next_time(vln_time_sec_t when)
{
    vln_time_sec_t  now, next;
    vln_libc_tm_t   tm;

    now = vln_time();

    vln_libc_localtime(now, &tm);

    tm.tm_hour = (int) (when / 3600);
    tm.tm_min = (int) (when % 3600 / 60);
    tm.tm_sec = (int) (when % 60);

    /* today's daylight-saving state may not hold at that time of day */
    tm.tm_isdst = -1;

    next = vln_mktime(&tm);

    if (next == -1) {
        return -1;
    }

    if (next > now) {
        return next;
    }

    tm.tm_mday++;
    tm.tm_isdst = -1;

    /* mktime normalises the day: 32 January is 1 February */
    return vln_mktime(&tm);
}
