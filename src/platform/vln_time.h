/*
 * The platform's calendar: the runtime's broken-down local and UTC time,
 * its mktime and the local offset from UTC.  The clock itself is
 * vln_gettimeofday (vln_os.h).
 */
#ifndef VLN_TIME_H
#define VLN_TIME_H

#include <ctime>

typedef struct tm  vln_libc_tm_t;

/* Local broken-down time of Unix seconds s, daylight-saving flag
 * included. */
void vln_libc_localtime(vln_time_sec_t s, vln_libc_tm_t *tm);

/* UTC broken-down time of Unix seconds s. */
void vln_libc_gmtime(vln_time_sec_t s, vln_libc_tm_t *tm);

/* Unix seconds of a local broken-down time, normalising out-of-range
 * fields (32 January is 1 February) and updating tm to match; -1 when the
 * time cannot be represented. */
vln_time_sec_t vln_mktime(vln_libc_tm_t *tm);

/* Minutes east of UTC now in effect (daylight saving included); 0 when
 * the system cannot tell. */
vln_int_t vln_gettimezone(void);

#endif /* VLN_TIME_H */
