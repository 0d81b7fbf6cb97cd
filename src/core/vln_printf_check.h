/*
 * The compile-time format checker behind vln_fmt_t.
 *
 * vln_fmt_check walks a literal format exactly as vln_vslprintf does and
 * matches each argument the formatter will read against the type of the
 * argument passed.  The formatter reads fixed widths with va_arg, so a
 * wrong width or a missing argument would read garbage at run time; here
 * it stops the build instead.  A mismatch calls one of the non-constexpr
 * functions below, which the compiler reports by name:
 *
 *   vln_format_argument_mismatch   an argument of the wrong kind or width
 *   vln_format_too_few_arguments   the format reads more than was passed
 *   vln_format_too_many_arguments  arguments left over at the format's end
 *
 * Rules: integer conversions take an integral or enum type of exactly the
 * conversion's width (the u, x and X modifiers pick the signedness, so
 * either is accepted); "*" takes an unsigned size; %V a vln_str_t pointer;
 * %v a vln_variable_value_t pointer; %s a char or u_char pointer; %p any
 * pointer; %f a double or float; %c an int-width integer.  bool is never
 * a number here, and nullptr is accepted wherever a pointer is.
 */
#ifndef VLN_PRINTF_CHECK_H
#define VLN_PRINTF_CHECK_H

#include <type_traits>


/* Not constexpr on purpose: reaching one during the check is the error. */
inline void vln_format_argument_mismatch() {}
inline void vln_format_too_few_arguments() {}
inline void vln_format_too_many_arguments() {}


typedef enum {
    VLN_FMT_INT32 = 0,
    VLN_FMT_INT64,
    VLN_FMT_SIZE,
    VLN_FMT_DOUBLE,
    VLN_FMT_STR,
    VLN_FMT_VARIABLE,
    VLN_FMT_BYTES,
    VLN_FMT_POINTER
} vln_fmt_want_e;


template <typename T>
constexpr bool
vln_fmt_is_number(size_t width)
{
    using U = std::remove_cv_t<T>;

    if constexpr (std::is_same_v<U, bool>) {
        return false;

    } else if constexpr (std::is_integral_v<U> || std::is_enum_v<U>) {
        return sizeof(U) == width;

    } else {
        return false;
    }
}


/* T is a pointer to one of P... (any qualification), or nullptr. */
template <typename T, typename... P>
constexpr bool
vln_fmt_points_to()
{
    using U = std::remove_cv_t<T>;

    if constexpr (std::is_null_pointer_v<U>) {
        return true;

    } else if constexpr (std::is_pointer_v<U>) {
        using E = std::remove_cv_t<std::remove_pointer_t<U>>;
        return (std::is_same_v<E, P> || ...);

    } else {
        return false;
    }
}


template <typename T>
constexpr bool
vln_fmt_accepts(vln_fmt_want_e want)
{
    using U = std::remove_cv_t<T>;

    switch (want) {

    case VLN_FMT_INT32:
        return vln_fmt_is_number<U>(4);

    case VLN_FMT_INT64:
        return vln_fmt_is_number<U>(8);

    case VLN_FMT_SIZE:
        if constexpr (std::is_integral_v<U> && !std::is_same_v<U, bool>) {
            return std::is_unsigned_v<U> && sizeof(U) == sizeof(size_t);
        } else {
            return false;
        }

    case VLN_FMT_DOUBLE:
        return std::is_same_v<U, double> || std::is_same_v<U, float>;

    case VLN_FMT_STR:
        return vln_fmt_points_to<U, vln_str_t>();

    case VLN_FMT_VARIABLE:
        return vln_fmt_points_to<U, vln_variable_value_t>();

    case VLN_FMT_BYTES:
        return vln_fmt_points_to<U, char, u_char>();

    case VLN_FMT_POINTER:
        return std::is_pointer_v<U> || std::is_null_pointer_v<U>;
    }

    return false;
}


/* Whether the i-th of A... is accepted for want. */
template <typename... A>
constexpr bool
vln_fmt_argument_ok(size_t i, vln_fmt_want_e want)
{
    size_t  k = 0;
    bool    ok = false;

    (void) want;                     /* unused when there are no arguments */

    ((k++ == i ? (void) (ok = vln_fmt_accepts<A>(want)) : (void) 0), ...);

    return ok;
}


template <typename... A>
consteval bool
vln_fmt_check(const char *fmt)
{
    size_t  arg = 0;

    auto take = [&arg](vln_fmt_want_e want) {
        if (arg >= sizeof...(A)) {
            vln_format_too_few_arguments();
        }

        if (!vln_fmt_argument_ok<A...>(arg, want)) {
            vln_format_argument_mismatch();
        }

        arg++;
    };

    while (*fmt) {

        if (*fmt++ != '%') {
            continue;
        }

        /* padding choice and width */
        while (*fmt >= '0' && *fmt <= '9') {
            fmt++;
        }

        /* modifiers; nothing is read after a fraction width */
        for ( ;; ) {
            if (*fmt == 'u' || *fmt == 'm' || *fmt == 'x' || *fmt == 'X') {
                fmt++;
                continue;
            }

            if (*fmt == '*') {
                take(VLN_FMT_SIZE);
                fmt++;
                continue;
            }

            if (*fmt == '.') {
                fmt++;
                while (*fmt >= '0' && *fmt <= '9') {
                    fmt++;
                }
            }

            break;
        }

        switch (*fmt) {

        case '\0':
            /* the formatter stops at a trailing "%" */
            continue;

        case 'V':
            take(VLN_FMT_STR);
            break;

        case 'v':
            take(VLN_FMT_VARIABLE);
            break;

        case 's':
            take(VLN_FMT_BYTES);
            break;

        case 'O': case 'T': case 'M': case 'z': case 'i': case 'L':
            take(VLN_FMT_INT64);
            break;

        case 'P': case 'd': case 'l': case 'D': case 'A': case 'c':
            take(VLN_FMT_INT32);
            break;

        case 'f':
            take(VLN_FMT_DOUBLE);
            break;

        case 'p':
            take(VLN_FMT_POINTER);
            break;

        default:
            /* Z, N, %% and every other letter take nothing */
            break;
        }

        fmt++;
    }

    if (arg != sizeof...(A)) {
        vln_format_too_many_arguments();
    }

    return true;
}

#endif /* VLN_PRINTF_CHECK_H */
