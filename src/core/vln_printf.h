/*
 * The formatted-output family.  The conversions are the server's own; each
 * takes an argument of a fixed width (a 32-bit conversion a 32-bit
 * argument).  The typed front end checks, at compile time, every argument
 * of a literal format against its conversion, so a wrong width never
 * reaches the variadic formatter.  vln_vslprintf is the one formatter; use
 * vln_slprintf_raw for formats that are not literals.
 *
 * A conversion is "%", an optional width (a leading "0" pads numbers with
 * zeros, else spaces; the width counts digits, not a minus sign), any of
 * the modifiers u (unsigned), x / X (lower / upper hex; hex pairs for
 * strings), m (largest width of %i or %A), * (a size_t length for %s,
 * passed before the string), .N (fraction digits of %f), then a letter:
 *
 *   %V  vln_str_t *              %O  vln_off_t (always signed)
 *   %v  vln_variable_value_t *   %T  vln_time_sec_t (always signed)
 *   %s  u_char * / char *        %M  64-bit msec, all ones as "-1"
 *   %P  vln_pid_t                %z  ssize_t / size_t (with u, x, X)
 *   %i  vln_int_t / vln_uint_t   %d  %l  %D  %A  32-bit integers
 *   %L  int64_t / uint64_t       %f  double
 *   %p  pointer, 16 hex digits   %c  int, its low byte
 *   %Z  a NUL byte               %N  CR LF
 *   %%  "%"                      any other letter: the letter itself
 *
 * Output is never NUL-terminated unless %Z asks for it, and nothing is
 * ever written at or past last.
 */
#ifndef VLN_PRINTF_H
#define VLN_PRINTF_H

#include <type_traits>

/* Compile-time check of a format against its argument types; a mismatch
 * makes the consteval constructor of vln_fmt_t ill-formed. */
template <typename... A>
consteval bool vln_fmt_check(const char *fmt);

template <typename... A>
struct vln_fmt_t {
    const char  *fmt;

    template <typename S>
    consteval vln_fmt_t(const S &s) : fmt(s)
    {
        if (!vln_fmt_check<A...>(s)) {
            /* not a constant expression: reported by the compiler */
            fmt = nullptr;
        }
    }
};

template <typename... A>
using vln_fmt = vln_fmt_t<std::type_identity_t<A>...>;

/*
 * Formats into buf..last (last: one past the last byte that may be
 * written) and returns one past the last byte written.  No check of the
 * arguments: every argument must have the width of its conversion.
 */
u_char *vln_vslprintf(u_char *buf, u_char *last, const char *fmt, va_list args);
u_char *vln_slprintf_raw(u_char *buf, u_char *last, const char *fmt, ...);

/* As vln_vslprintf with a checked literal format. */
template <typename... A>
inline u_char *
vln_slprintf(u_char *buf, u_char *last, vln_fmt<A...> fmt, A... args)
{
    return vln_slprintf_raw(buf, last, fmt.fmt, args...);
}

/* As vln_slprintf with last = buf + max; max 0 writes nothing. */
template <typename... A>
inline u_char *
vln_snprintf(u_char *buf, size_t max, vln_fmt<A...> fmt, A... args)
{
    return vln_slprintf_raw(buf, buf + max, fmt.fmt, args...);
}

/* As vln_slprintf without a limit: the caller sized buf. */
template <typename... A>
inline u_char *
vln_sprintf(u_char *buf, vln_fmt<A...> fmt, A... args)
{
    return vln_slprintf_raw(buf, (u_char *) -1, fmt.fmt, args...);
}

#include "vln_printf_check.h"

#endif /* VLN_PRINTF_H */
