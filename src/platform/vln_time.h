/*
 * The platform's calendar: the runtime's 64-bit broken-down local and UTC
 * time, its mktime and the local offset from UTC.  The clock itself is
 * vln_gettimeofday (vln_os.h): the system file time less the 1601-1970
 * interval.
 */
#ifndef VLN_TIME_H
#define VLN_TIME_H

#include <ctime>

typedef struct tm  vln_libc_tm_t;

/* Local broken-down time of Unix seconds s, daylight-saving flag
 * included; all zeroes when the runtime cannot convert s. */
void vln_libc_localtime(vln_time_sec_t s, vln_libc_tm_t *tm);

/* UTC broken-down time of Unix seconds s; all zeroes when the runtime
 * cannot convert s. */
void vln_libc_gmtime(vln_time_sec_t s, vln_libc_tm_t *tm);

/* Unix seconds of a local broken-down time, normalising out-of-range
 * fields (32 January is 1 February) and updating tm to match; -1 when the
 * time cannot be represented. */
vln_time_sec_t vln_mktime(vln_libc_tm_t *tm);

/* Minutes east of UTC now in effect, from the system's time-zone
 * information: minus the bias, plus the standard or daylight bias when
 * the system says which one is in effect; 0 when it cannot tell. */
vln_int_t vln_gettimezone(void);

#endif /* VLN_TIME_H */
