/*
 * Dates of HTTP headers in the three forms clients and upstreams send.
 */
#include "vln_core.h"
#include "vln_parse_time.h"


typedef enum {
    vln_http_time_rfc1123 = 0,
    vln_http_time_rfc850,
    vln_http_time_asctime
} vln_http_time_form_e;


static const vln_uint_t  vln_http_mday[] = {
    31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31
};


#define vln_http_time_digit(c)  ((c) >= '0' && (c) <= '9')


/* Two digits at p as a number, or -1. */
static vln_int_t
vln_http_time_2digits(u_char *p)
{
    if (!vln_http_time_digit(p[0]) || !vln_http_time_digit(p[1])) {
        return -1;
    }

    return (p[0] - '0') * 10 + (p[1] - '0');
}


/* Four digits at p as a number, or -1. */
static vln_int_t
vln_http_time_4digits(u_char *p)
{
    vln_int_t  hi, lo;

    hi = vln_http_time_2digits(p);
    lo = vln_http_time_2digits(p + 2);

    if (hi < 0 || lo < 0) {
        return -1;
    }

    return hi * 100 + lo;
}


/*
 * The month (0 for January) from its first three letters.  Only the
 * letters that tell the months apart are looked at, as clients are known
 * to misspell the rest.
 */
static vln_int_t
vln_http_time_month(u_char *p)
{
    switch (p[0]) {

    case 'J':
        if (p[1] == 'a') {
            return 0;
        }
        return (p[2] == 'n') ? 5 : 6;

    case 'F':
        return 1;

    case 'M':
        return (p[2] == 'r') ? 2 : 4;

    case 'A':
        return (p[1] == 'p') ? 3 : 7;

    case 'S':
        return 8;

    case 'O':
        return 9;

    case 'N':
        return 10;

    case 'D':
        return 11;

    default:
        return -1;
    }
}


/* " HH:MM:SS" at p into the three fields; p moves past it.  -1 when the
 * text deviates. */
static vln_int_t
vln_http_time_clock(u_char **pp, vln_int_t *hour, vln_int_t *min,
    vln_int_t *sec)
{
    u_char  *p;

    p = *pp;

    if (p[0] != ' ' || p[3] != ':' || p[6] != ':') {
        return -1;
    }

    *hour = vln_http_time_2digits(p + 1);
    *min = vln_http_time_2digits(p + 4);
    *sec = vln_http_time_2digits(p + 7);

    if (*hour < 0 || *min < 0 || *sec < 0) {
        return -1;
    }

    *pp = p + 9;

    return 0;
}


/* The day of the asctime form: one or two digits at *pp, after one
 * optional extra space. */
static vln_int_t
vln_http_time_asctime_day(u_char **pp)
{
    u_char     *p;
    vln_int_t   day;

    p = *pp;

    if (*p == ' ') {
        p++;
    }

    if (!vln_http_time_digit(*p)) {
        return -1;
    }

    day = *p++ - '0';

    if (*p != ' ') {
        if (!vln_http_time_digit(*p)) {
            return -1;
        }

        day = day * 10 + (*p++ - '0');
    }

    *pp = p;

    return day;
}


/* Whether the calendar has this day; days are bounded above only. */
static vln_uint_t
vln_http_time_valid(vln_int_t year, vln_int_t month, vln_int_t day,
    vln_int_t hour, vln_int_t min, vln_int_t sec)
{
    if (hour > 23 || min > 59 || sec > 59) {
        return 0;
    }

    if (month == 1 && day == 29) {
        return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    }

    return day <= (vln_int_t) vln_http_mday[month];
}


/* Seconds since the epoch, counting months from March so that the leap
 * day falls at the end of the counted year. */
static vln_time_sec_t
vln_http_time_seconds(vln_int_t year, vln_int_t month, vln_int_t day,
    vln_int_t hour, vln_int_t min, vln_int_t sec)
{
    int64_t  days;

    if (--month <= 0) {
        month += 12;
        year -= 1;
    }

    days = 365 * (int64_t) year + year / 4 - year / 100 + year / 400
           + 367 * month / 12 + day - 719499;

    return days * 86400 + hour * 3600 + min * 60 + sec;
}


/*
 * The form from the first "," or " " of the text; p is left on the
 * first character after it and the spaces that follow.  -1 when the text
 * has neither.
 */
static vln_int_t
vln_http_time_form(u_char **pp, u_char *end)
{
    u_char     *p;
    vln_int_t   form;

    for (p = *pp; p < end; p++) {
        if (*p == ',' || *p == ' ') {
            break;
        }
    }

    if (p == end) {
        return -1;
    }

    form = (*p == ' ') ? vln_http_time_asctime : vln_http_time_rfc1123;

    for (p++; p < end && *p == ' '; p++) {
        /* void */
    }

    *pp = p;

    return form;
}


vln_time_sec_t
vln_parse_http_time(u_char *value, size_t len)
{
    u_char          *p, *end;
    vln_int_t        form, day, month, year, hour, min, sec;
    vln_time_sec_t   time;

    p = value;
    end = value + len;

    form = vln_http_time_form(&p, end);
    if (form < 0 || end - p < 18) {
        return -1;
    }

    day = 0;

    if (form != vln_http_time_asctime) {
        day = vln_http_time_2digits(p);
        if (day < 0) {
            return -1;
        }

        p += 2;

        if (*p == ' ') {
            if (end - p < 18) {
                return -1;
            }

        } else if (*p == '-') {
            form = vln_http_time_rfc850;

        } else {
            return -1;
        }

        p++;
    }

    month = vln_http_time_month(p);
    if (month < 0) {
        return -1;
    }

    p += 3;

    switch (form) {

    case vln_http_time_rfc1123:
        if (*p != ' ') {
            return -1;
        }

        year = vln_http_time_4digits(p + 1);
        p += 5;
        break;

    case vln_http_time_rfc850:
        if (*p != '-') {
            return -1;
        }

        year = vln_http_time_2digits(p + 1);
        if (year >= 0) {
            year += (year < 70) ? 2000 : 1900;
        }

        p += 3;
        break;

    default: /* asctime */
        if (*p != ' ') {
            return -1;
        }

        p++;

        day = vln_http_time_asctime_day(&p);
        if (day < 0 || end - p < 14) {
            return -1;
        }

        year = 0;
        break;
    }

    if (form != vln_http_time_asctime && year < 0) {
        return -1;
    }

    if (vln_http_time_clock(&p, &hour, &min, &sec) != 0) {
        return -1;
    }

    if (form == vln_http_time_asctime) {
        if (*p != ' ') {
            return -1;
        }

        year = vln_http_time_4digits(p + 1);
        if (year < 0) {
            return -1;
        }
    }

    if (!vln_http_time_valid(year, month, day, hour, min, sec)) {
        return -1;
    }

    time = vln_http_time_seconds(year, month, day, hour, min, sec);

    /* the formula runs on below 1970; such dates are not valid times here,
     * and -1 must stay the one failure value */
    if (time < 0) {
        return -1;
    }

    return time;
}
