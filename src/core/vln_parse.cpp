/*
 * Sizes, file offsets and times of configuration values.
 */
#include "vln_core.h"
#include "vln_parse.h"


/* A unit letter (lower case; either case is accepted) and its scale. */
typedef struct {
    u_char   unit;
    int64_t  scale;
} vln_parse_unit_t;


/*
 * Splits a last unit letter off the text: returns the scale it stands
 * for, sets max to the largest number that can be scaled without
 * overflow and len to the length of the digits.
 */
static int64_t
vln_parse_unit(vln_str_t *line, const vln_parse_unit_t *units, size_t *len,
    int64_t *max)
{
    u_char  c;

    *len = line->len;
    c = vln_tolower(line->data[line->len - 1]);

    for ( /* void */ ; units->unit; units++) {
        if (c == units->unit) {
            (*len)--;
            *max = INT64_MAX / units->scale;
            return units->scale;
        }
    }

    *max = INT64_MAX;
    return 1;
}


static const vln_parse_unit_t  vln_size_units[] = {
    { 'k', 1024 },
    { 'm', 1024 * 1024 },
    { 0, 0 }
};

static const vln_parse_unit_t  vln_offset_units[] = {
    { 'k', 1024 },
    { 'm', 1024 * 1024 },
    { 'g', 1024 * 1024 * 1024 },
    { 0, 0 }
};


ssize_t
vln_parse_size(vln_str_t *line)
{
    size_t   len;
    ssize_t  size;
    int64_t  scale, max;

    if (line->len == 0) {
        return VLN_ERROR;
    }

    scale = vln_parse_unit(line, vln_size_units, &len, &max);

    size = vln_atosz(line->data, len);
    if (size == VLN_ERROR || size > max) {
        return VLN_ERROR;
    }

    return size * scale;
}


vln_off_t
vln_parse_offset(vln_str_t *line)
{
    size_t     len;
    vln_off_t  offset;
    int64_t    scale, max;

    if (line->len == 0) {
        return VLN_ERROR;
    }

    scale = vln_parse_unit(line, vln_offset_units, &len, &max);

    offset = vln_atoof(line->data, len);
    if (offset == VLN_ERROR || offset > max) {
        return VLN_ERROR;
    }

    return offset * scale;
}


/* The steps of a time value, in the order its units must come. */
typedef enum {
    vln_time_start = 0,
    vln_time_year,
    vln_time_month,
    vln_time_week,
    vln_time_day,
    vln_time_hour,
    vln_time_min,
    vln_time_sec,
    vln_time_msec,
    /* a number ended by a space: only one more bare number may follow */
    vln_time_last
} vln_time_step_e;


typedef struct {
    u_char           unit;
    vln_time_step_e  step;
    int64_t          seconds;
} vln_time_unit_t;

static const vln_time_unit_t  vln_time_units[] = {
    { 'y', vln_time_year,  31536000 },
    { 'M', vln_time_month, 2592000 },
    { 'w', vln_time_week,  604800 },
    { 'd', vln_time_day,   86400 },
    { 'h', vln_time_hour,  3600 },
    { 'm', vln_time_min,   60 },
    { 's', vln_time_sec,   1 },
    { 0, vln_time_start, 0 }
};


/*
 * Reads the unit at *p (advancing past "ms"), checks that it comes
 * later than step and gives its multiplier in the unit of the result.
 * Returns the new step, or vln_time_start for a unit refused here.
 */
static vln_time_step_e
vln_parse_time_unit(u_char **p, u_char *last, vln_time_step_e step,
    vln_uint_t is_sec, int64_t *scale)
{
    u_char                 *c;
    const vln_time_unit_t  *u;

    c = *p;

    if (*c == 'm' && c + 1 < last && c[1] == 's') {
        if (is_sec || step >= vln_time_msec) {
            return vln_time_start;
        }

        *p = c + 1;
        *scale = 1;
        return vln_time_msec;
    }

    if (*c == ' ') {
        /* a bare number ended by a space counts as seconds */
        if (step >= vln_time_sec) {
            return vln_time_start;
        }

        *scale = is_sec ? 1 : 1000;
        return vln_time_last;
    }

    for (u = vln_time_units; u->unit; u++) {
        if (*c == u->unit) {
            break;
        }
    }

    if (u->unit == 0 || step >= u->step) {
        return vln_time_start;
    }

    *scale = is_sec ? u->seconds : u->seconds * 1000;
    return u->step;
}


vln_int_t
vln_parse_time(vln_str_t *line, vln_uint_t is_sec)
{
    u_char           *p, *last;
    int64_t           value, total, scale, cutoff, cutlim;
    vln_uint_t        valid;
    vln_time_step_e   step;

    valid = 0;
    value = 0;
    total = 0;
    cutoff = INT64_MAX / 10;
    cutlim = INT64_MAX % 10;

    /* milliseconds values are short: years and months are refused */
    step = is_sec ? vln_time_start : vln_time_month;

    p = line->data;
    last = p + line->len;

    while (p < last) {

        if (*p >= '0' && *p <= '9') {
            if (value >= cutoff && (value > cutoff || *p - '0' > cutlim)) {
                return VLN_ERROR;
            }

            value = value * 10 + (*p++ - '0');
            valid = 1;
            continue;
        }

        step = vln_parse_time_unit(&p, last, step, is_sec, &scale);
        if (step == vln_time_start) {
            return VLN_ERROR;
        }

        p++;

        if (value > INT64_MAX / scale) {
            return VLN_ERROR;
        }

        value *= scale;

        if (total > INT64_MAX - value) {
            return VLN_ERROR;
        }

        total += value;
        value = 0;

        while (p < last && *p == ' ') {
            p++;
        }
    }

    if (!valid) {
        return VLN_ERROR;
    }

    if (!is_sec) {
        if (value > INT64_MAX / 1000) {
            return VLN_ERROR;
        }

        value *= 1000;
    }

    if (total > INT64_MAX - value) {
        return VLN_ERROR;
    }

    return total + value;
}
