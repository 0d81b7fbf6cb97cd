/*
 * The formatted-output family.  The conversions are the server's own (see
 * vln_printf.cpp); each takes an argument of a fixed width.  The typed
 * front end checks, at compile time, every argument of a literal format
 * against its conversion, so a wrong width never reaches the variadic
 * formatter.  vln_vslprintf is the one formatter; use it directly for
 * formats that are not literals.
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

u_char *vln_vslprintf(u_char *buf, u_char *last, const char *fmt, va_list args);
u_char *vln_slprintf_raw(u_char *buf, u_char *last, const char *fmt, ...);

/* Writes at most up to last; returns one past the last byte written. */
template <typename... A>
inline u_char *
vln_slprintf(u_char *buf, u_char *last, vln_fmt<A...> fmt, A... args)
{
    return vln_slprintf_raw(buf, last, fmt.fmt, args...);
}

template <typename... A>
inline u_char *
vln_snprintf(u_char *buf, size_t max, vln_fmt<A...> fmt, A... args)
{
    return vln_slprintf_raw(buf, buf + max, fmt.fmt, args...);
}

template <typename... A>
inline u_char *
vln_sprintf(u_char *buf, vln_fmt<A...> fmt, A... args)
{
    return vln_slprintf_raw(buf, (u_char *) -1, fmt.fmt, args...);
}

#include "vln_printf_check.h"

#endif /* VLN_PRINTF_H */
