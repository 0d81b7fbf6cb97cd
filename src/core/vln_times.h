/*
 * The time cache: the current second and millisecond, the local offset
 * from UTC and five ready-made texts of the current second, refreshed
 * explicitly and read without locks by every thread of the process.
 */
#ifndef VLN_TIMES_H
#define VLN_TIMES_H

typedef uint64_t  vln_msec_t;
typedef int64_t   vln_msec_int_t;

/* One slot of the cache. */
typedef struct {
    vln_time_sec_t  sec;      /* since 1970-01-01 00:00:00 UTC */
    vln_msec_t      msec;     /* within that second, 0 to 999 */
    vln_int_t       gmtoff;   /* local minus UTC in minutes, east positive */
} vln_time_t;

/* The broken-down time vln_gmtime fills, in the order of the system-time
 * record; msec is left untouched. */
typedef struct {
    uint16_t  year;           /* full year, 1970 to 9999 */
    uint16_t  mon;            /* 1 to 12 */
    uint16_t  wday;           /* 0 Sunday to 6 Saturday */
    uint16_t  mday;           /* 1 to 31 */
    uint16_t  hour;
    uint16_t  min;
    uint16_t  sec;
    uint16_t  msec;
} vln_tm_t;

#define VLN_TIME_SLOTS  64

/*
 * Readers load these once and may keep what they loaded: a slot and its
 * texts are rewritten only when the ring comes back to them, 64 distinct
 * seconds later.  The texts are not NUL-terminated.
 */
extern vln_time_t          *vln_cached_time;
extern volatile vln_msec_t  vln_current_msec;

extern vln_str_t  vln_cached_err_log_time;      /* 2024/03/07 14:05:09 */
extern vln_str_t  vln_cached_http_time;         /* RFC 1123, GMT */
extern vln_str_t  vln_cached_http_log_time;     /* 07/Mar/2024:14:05:09 +0100 */
extern vln_str_t  vln_cached_http_log_iso8601;  /* 2024-03-07T14:05:09+01:00 */
extern vln_str_t  vln_cached_syslog_time;       /* Mar  7 14:05:09 */

/* The refresh lock: 0 free, 1 held by the thread refreshing the cache. */
extern volatile uint32_t  vln_time_lock;

#define vln_time()        vln_cached_time->sec
#define vln_timeofday()   vln_cached_time

/* Sets the text lengths, points vln_cached_time at slot 0 and refreshes.
 * Called once at start, before anything logs. */
void vln_time_init(void);

/*
 * Re-reads the clock.  Within the same second only the milliseconds
 * change; on a new second the next slot and its texts are written and
 * then published.  Returns at once, changing nothing, when another thread
 * is refreshing.  Setting vln_cached_time->sec to 0 first forces the
 * texts and the UTC offset to be computed anew.
 */
void vln_time_update(void);

/* UTC calendar fields of t; a negative t counts as 0 and anything after
 * 9999-12-31 23:59:59 gives that moment. */
void vln_gmtime(vln_time_sec_t t, vln_tm_t *tp);

/* Writes "Thu, 07 Mar 2024 14:05:09 GMT" (29 bytes) for t; returns the
 * end of the text. */
u_char *vln_http_time(u_char *buf, vln_time_sec_t t);

/* Writes a cookie expiry date in UTC, "Thu, 07-Mar-24 14:05:09 GMT", with
 * the full year after 2037; returns the end of the text (at most 29
 * bytes). */
u_char *vln_http_cookie_time(u_char *buf, vln_time_sec_t t);

/* The next moment, in Unix seconds, at which local time reaches when
 * (seconds since midnight): later today or else tomorrow.  -1 when the
 * platform cannot convert it. */
vln_time_sec_t vln_next_time(vln_time_sec_t when);

#endif /* VLN_TIMES_H */
