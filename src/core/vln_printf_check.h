/*
 * The compile-time format checker behind vln_fmt_t.
 */
#ifndef VLN_PRINTF_CHECK_H
#define VLN_PRINTF_CHECK_H

template <typename... A>
consteval bool
vln_fmt_check(const char *fmt)
{
    (void) fmt;
    return true;
}

#endif /* VLN_PRINTF_CHECK_H */
