/*
 * The formatter behind every message, log line and generated text.
 *
 * The conversions are the server's own; each reads an argument of a fixed
 * width (a 32-bit conversion reads a 32-bit argument).  Nothing is ever
 * written at or past "last", and the output is not NUL-terminated unless
 * the format asks for it with %Z.
 */

#include "vln_core.h"


/* The all-ones millisecond value that %M writes as -1. */
#define VLN_PRINTF_MSEC_INFINITE  ((uint64_t) -1)

/* 10^19 is the largest power of ten that fits in 64 bits. */
#define VLN_PRINTF_MAX_FRACTION   19


static u_char *vln_sprintf_num(u_char *buf, u_char *last, uint64_t ui64,
    u_char zero, vln_uint_t hexadecimal, vln_uint_t width);
static u_char *vln_sprintf_str(u_char *buf, u_char *last, const u_char *src,
    size_t len, vln_uint_t hexadecimal);
static u_char *vln_sprintf_double(u_char *buf, u_char *last, double f,
    u_char zero, vln_uint_t width, vln_uint_t frac_width);


/*
 * Bytes that may still be written.  Computed on integers because "last"
 * is often the highest address (vln_sprintf), which no object contains.
 */
static inline size_t
vln_printf_room(const u_char *buf, const u_char *last)
{
    return (uintptr_t) buf < (uintptr_t) last
           ? (size_t) ((uintptr_t) last - (uintptr_t) buf) : 0;
}


u_char *
vln_slprintf_raw(u_char *buf, u_char *last, const char *fmt, ...)
{
    u_char   *p;
    va_list   args;

    va_start(args, fmt);
    p = vln_vslprintf(buf, last, fmt, args);
    va_end(args);

    return p;
}


u_char *
vln_vslprintf(u_char *buf, u_char *last, const char *fmt, va_list args)
{
    u_char                 zero;
    int64_t                i64;
    uint64_t               ui64;
    size_t                 slen;
    vln_str_t             *v;
    vln_variable_value_t  *vv;
    vln_uint_t             width, sign, hex, max_width, frac_width, n;

    while (*fmt && buf < last) {

        if (*fmt != '%') {
            *buf++ = (u_char) *fmt++;
            continue;
        }

        i64 = 0;
        ui64 = 0;

        zero = (u_char) ((*++fmt == '0') ? '0' : ' ');
        width = 0;
        sign = 1;
        hex = 0;
        max_width = 0;
        frac_width = 0;
        slen = (size_t) -1;

        while (*fmt >= '0' && *fmt <= '9') {
            width = width * 10 + (vln_uint_t) (*fmt++ - '0');
        }

        for ( ;; ) {
            switch (*fmt) {

            case 'u':
                sign = 0;
                fmt++;
                continue;

            case 'm':
                max_width = 1;
                fmt++;
                continue;

            case 'X':
                hex = 2;
                sign = 0;
                fmt++;
                continue;

            case 'x':
                hex = 1;
                sign = 0;
                fmt++;
                continue;

            case '.':
                fmt++;
                while (*fmt >= '0' && *fmt <= '9') {
                    frac_width = frac_width * 10 + (vln_uint_t) (*fmt++ - '0');
                }
                break;

            case '*':
                slen = va_arg(args, size_t);
                fmt++;
                continue;

            default:
                break;
            }

            break;
        }

        switch (*fmt) {

        case '\0':
            /* a trailing "%" has no letter: stop without reading past it */
            return buf;

        case 'V':
            v = va_arg(args, vln_str_t *);
            if (v != NULL) {
                buf = vln_sprintf_str(buf, last, v->data, v->len, hex);
            }
            fmt++;
            continue;

        case 'v':
            vv = va_arg(args, vln_variable_value_t *);
            if (vv != NULL) {
                buf = vln_sprintf_str(buf, last, vv->data, vv->len, hex);
            }
            fmt++;
            continue;

        case 's':
            buf = vln_sprintf_str(buf, last, va_arg(args, u_char *), slen,
                                  hex);
            fmt++;
            continue;

        case 'O':
        case 'T':
            i64 = va_arg(args, int64_t);
            sign = 1;
            break;

        case 'M':
            ui64 = va_arg(args, uint64_t);
            if (ui64 == VLN_PRINTF_MSEC_INFINITE) {
                sign = 1;
                i64 = -1;
            } else {
                sign = 0;
            }
            break;

        case 'P':
            ui64 = va_arg(args, uint32_t);
            sign = 0;
            break;

        case 'z':
        case 'i':
        case 'L':
            if (sign) {
                i64 = va_arg(args, int64_t);
            } else {
                ui64 = va_arg(args, uint64_t);
            }

            if (max_width && *fmt == 'i') {
                width = VLN_INT64_LEN;
            }
            break;

        case 'd':
        case 'l':
        case 'D':
        case 'A':
            if (sign) {
                i64 = va_arg(args, int32_t);
            } else {
                ui64 = va_arg(args, uint32_t);
            }

            if (max_width && *fmt == 'A') {
                width = VLN_ATOMIC_T_LEN;
            }
            break;

        case 'f':
            buf = vln_sprintf_double(buf, last, va_arg(args, double), zero,
                                     width, frac_width);
            fmt++;
            continue;

        case 'p':
            ui64 = (uintptr_t) va_arg(args, void *);
            hex = 2;
            sign = 0;
            zero = '0';
            width = 2 * sizeof(void *);
            break;

        case 'c':
            n = (vln_uint_t) va_arg(args, int);
            *buf++ = (u_char) (n & 0xff);
            fmt++;
            continue;

        case 'Z':
            *buf++ = '\0';
            fmt++;
            continue;

        case 'N':
            *buf++ = LF;
            fmt++;
            continue;

        default:
            /* "%%" and every unknown letter write the letter itself */
            *buf++ = (u_char) *fmt++;
            continue;
        }

        if (sign) {
            if (i64 < 0) {
                *buf++ = '-';
                /* through unsigned arithmetic: -INT64_MIN does not exist */
                ui64 = (uint64_t) 0 - (uint64_t) i64;
            } else {
                ui64 = (uint64_t) i64;
            }
        }

        buf = vln_sprintf_num(buf, last, ui64, zero, hex, width);

        fmt++;
    }

    return buf;
}


/*
 * The digits are produced backwards into a scratch area, then the padding
 * is written and the digits copied; when they do not fit, the leading
 * digits are kept.  Width never truncates.
 */
static u_char *
vln_sprintf_num(u_char *buf, u_char *last, uint64_t ui64, u_char zero,
    vln_uint_t hexadecimal, vln_uint_t width)
{
    u_char         *p, temp[VLN_INT64_LEN + 1];
    size_t          len, room;
    uint32_t        ui32;
    static u_char   hex[] = "0123456789abcdef";
    static u_char   HEX[] = "0123456789ABCDEF";

    p = temp + VLN_INT64_LEN;

    if (hexadecimal == 0) {

        if (ui64 <= (uint64_t) VLN_MAX_UINT32_VALUE) {
            /* 32-bit division is much cheaper where it is enough */
            ui32 = (uint32_t) ui64;

            do {
                *--p = (u_char) (ui32 % 10 + '0');
            } while (ui32 /= 10);

        } else {
            do {
                *--p = (u_char) (ui64 % 10 + '0');
            } while (ui64 /= 10);
        }

    } else {
        const u_char  *digits = (hexadecimal == 1) ? hex : HEX;

        do {
            *--p = digits[(uint32_t) (ui64 & 0xf)];
        } while (ui64 >>= 4);
    }

    len = (size_t) ((temp + VLN_INT64_LEN) - p);

    while (len++ < width && buf < last) {
        *buf++ = zero;
    }

    len = (size_t) ((temp + VLN_INT64_LEN) - p);

    room = vln_printf_room(buf, last);
    if (len > room) {
        len = room;
    }

    return vln_cpymem(buf, p, len);
}


/*
 * len (size_t) -1 means "up to the first NUL".  A hex dump writes whole
 * pairs only, so the output never ends in half a byte.  A null pointer
 * writes nothing: "%*s" of 0 and NULL is a common way to print nothing.
 */
static u_char *
vln_sprintf_str(u_char *buf, u_char *last, const u_char *src, size_t len,
    vln_uint_t hexadecimal)
{
    size_t          room;
    const u_char   *digits;
    static u_char   hex[] = "0123456789abcdef";
    static u_char   HEX[] = "0123456789ABCDEF";

    if (src == NULL) {
        return buf;
    }

    if (hexadecimal == 0) {

        if (len == (size_t) -1) {
            while (*src && buf < last) {
                *buf++ = *src++;
            }
            return buf;
        }

        room = vln_printf_room(buf, last);
        if (len > room) {
            len = room;
        }

        if (len == 0) {
            return buf;
        }

        return vln_cpymem(buf, src, len);
    }

    digits = (hexadecimal == 1) ? hex : HEX;

    while (len != 0 && vln_printf_room(buf, last) >= 2) {

        if (len == (size_t) -1 && *src == '\0') {
            break;
        }

        *buf++ = digits[*src >> 4];
        *buf++ = digits[*src & 0xf];
        src++;

        if (len != (size_t) -1) {
            len--;
        }
    }

    return buf;
}


/*
 * Without a fraction width the value is truncated, not rounded.  Values
 * beyond 64 bits and NaN have no 64-bit integer part; they are clamped so
 * the conversion stays defined.
 */
static u_char *
vln_sprintf_double(u_char *buf, u_char *last, double f, u_char zero,
    vln_uint_t width, vln_uint_t frac_width)
{
    uint64_t    ui64, frac, scale;
    vln_uint_t  n, digits;

    if (f < 0) {
        *buf++ = '-';
        f = -f;
    }

    if (!(f >= 0)) {
        f = 0;                                    /* NaN */
    }

    if (f >= 18446744073709551616.0) {
        ui64 = UINT64_MAX;
        f = 0;
    } else {
        ui64 = (uint64_t) f;
    }

    frac = 0;
    digits = frac_width;

    if (digits > VLN_PRINTF_MAX_FRACTION) {
        digits = VLN_PRINTF_MAX_FRACTION;
    }

    if (digits) {
        scale = 1;
        for (n = digits; n; n--) {
            scale *= 10;
        }

        if (f != 0) {
            frac = (uint64_t) ((f - (double) ui64) * (double) scale + 0.5);
        }

        if (frac >= scale) {
            ui64++;
            frac = 0;
        }
    }

    buf = vln_sprintf_num(buf, last, ui64, zero, 0, width);

    if (digits && buf < last) {
        *buf++ = '.';
        buf = vln_sprintf_num(buf, last, frac, '0', 0, digits);

        /* digits past what 64 bits can scale are zeros */
        for (n = digits; n < frac_width && buf < last; n++) {
            *buf++ = '0';
        }
    }

    return buf;
}
