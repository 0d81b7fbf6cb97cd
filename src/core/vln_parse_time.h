/*
 * Dates of HTTP headers (If-Modified-Since, Expires, Last-Modified).
 */
#ifndef VLN_PARSE_TIME_H
#define VLN_PARSE_TIME_H

/*
 * Seconds since 1970-01-01 00:00:00 UTC of a date in the RFC 1123
 * ("Sun, 06 Nov 1994 08:49:37 GMT"), RFC 850
 * ("Sunday, 06-Nov-94 08:49:37 GMT") or asctime
 * ("Sun Nov  6 08:49:37 1994") form; the zone is not read and the time
 * is taken as UTC.  -1 for a malformed or impossible date, and for any
 * date before 1970, so no valid value is negative.
 */
vln_time_sec_t vln_parse_http_time(u_char *value, size_t len);

#endif /* VLN_PARSE_TIME_H */
