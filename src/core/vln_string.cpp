/*
 * Copies, compares, searches, number parsing and sorting of byte strings.
 * The escapes and encodings live in vln_string_escape.cpp.
 */

#include "vln_core.h"


/* Elements up to this size are moved through a scratch copy on the stack;
 * larger ones are swapped byte-wise, so sorting never needs the heap. */
#define VLN_SORT_SCRATCH  256


void
vln_strlow(u_char *dst, u_char *src, size_t n)
{
    while (n) {
        *dst = vln_tolower(*src);
        dst++;
        src++;
        n--;
    }
}


u_char *
vln_cpystrn(u_char *dst, u_char *src, size_t n)
{
    if (n == 0) {
        return dst;
    }

    while (--n) {
        *dst = *src;

        if (*dst == '\0') {
            return dst;
        }

        dst++;
        src++;
    }

    *dst = '\0';

    return dst;
}


size_t
vln_strnlen(u_char *p, size_t n)
{
    size_t  i;

    for (i = 0; i < n; i++) {
        if (p[i] == '\0') {
            return i;
        }
    }

    return n;
}


u_char *
vln_pstrdup(vln_pool_t *pool, vln_str_t *src)
{
    u_char  *dst;

    dst = (u_char *) vln_pnalloc(pool, src->len);
    if (dst == NULL) {
        return NULL;
    }

    if (src->len) {
        vln_memcpy(dst, src->data, src->len);
    }

    return dst;
}


/*
 * Walks at most n bytes of s1 and s2 caselessly while they agree.  At the
 * first difference stores both lowered bytes and returns 1; 0 when the
 * strings agree up to their end or for all n bytes.
 */
static vln_uint_t
vln_casediff(u_char *s1, u_char *s2, size_t n, vln_uint_t *c1,
    vln_uint_t *c2)
{
    while (n) {
        *c1 = vln_tolower(*s1);
        *c2 = vln_tolower(*s2);
        s1++;
        s2++;

        if (*c1 != *c2) {
            return 1;
        }

        if (*c1 == 0) {
            return 0;
        }

        n--;
    }

    return 0;
}


vln_int_t
vln_strcasecmp(u_char *s1, u_char *s2)
{
    /* both strings end at a NUL long before the count could */
    return vln_strncasecmp(s1, s2, (size_t) -1);
}


vln_int_t
vln_strncasecmp(u_char *s1, u_char *s2, size_t n)
{
    vln_uint_t  c1, c2;

    if (!vln_casediff(s1, s2, n, &c1, &c2)) {
        return 0;
    }

    return (vln_int_t) c1 - (vln_int_t) c2;
}


u_char *
vln_strnstr(u_char *s1, const char *s2, size_t len)
{
    u_char  c1, c2;
    size_t  n;

    c2 = *(const u_char *) s2;

    /* the rest of an empty needle would lie past its terminator */
    if (c2 == '\0') {
        return s1;
    }

    s2++;
    n = vln_strlen(s2);

    do {
        do {
            if (len-- == 0) {
                return NULL;
            }

            c1 = *s1++;

            if (c1 == '\0') {
                return NULL;
            }

        } while (c1 != c2);

        if (n > len) {
            return NULL;
        }

    } while (vln_strncmp(s1, s2, n) != 0);

    return --s1;
}


u_char *
vln_strstrn(u_char *s1, const char *s2, size_t n)
{
    u_char  c1, c2;

    c2 = *(const u_char *) s2++;

    do {
        do {
            c1 = *s1++;

            if (c1 == '\0') {
                return NULL;
            }

        } while (c1 != c2);

    } while (vln_strncmp(s1, s2, n) != 0);

    return --s1;
}


u_char *
vln_strcasestrn(u_char *s1, const char *s2, size_t n)
{
    vln_uint_t  c1, c2;

    c2 = vln_tolower(*(const u_char *) s2);
    s2++;

    do {
        do {
            c1 = vln_tolower(*s1);
            s1++;

            if (c1 == '\0') {
                return NULL;
            }

        } while (c1 != c2);

    } while (vln_strncasecmp(s1, (u_char *) s2, n) != 0);

    return --s1;
}


/* Caseless compare of exactly n bytes; NUL is an ordinary byte. */
static vln_int_t
vln_memncasecmp(const u_char *s1, const u_char *s2, size_t n)
{
    vln_uint_t  c1, c2;

    while (n--) {
        c1 = vln_tolower(*s1);
        c2 = vln_tolower(*s2);
        s1++;
        s2++;

        if (c1 != c2) {
            return (vln_int_t) c1 - (vln_int_t) c2;
        }
    }

    return 0;
}


u_char *
vln_strlcasestrn(u_char *s1, u_char *last, u_char *s2, size_t n)
{
    vln_uint_t  c1, c2;

    c2 = vln_tolower(*s2);
    s2++;

    /* a match needs n bytes after its first one; counted as lengths so
     * that a short range never forms a pointer before s1 */
    while (s1 < last && (size_t) (last - s1) > n) {
        c1 = vln_tolower(*s1);
        s1++;

        if (c1 == c2 && vln_memncasecmp(s1, s2, n) == 0) {
            return s1 - 1;
        }
    }

    return NULL;
}


vln_int_t
vln_rstrncmp(u_char *s1, u_char *s2, size_t n)
{
    while (n) {
        n--;

        if (s1[n] != s2[n]) {
            return (vln_int_t) s1[n] - (vln_int_t) s2[n];
        }
    }

    return 0;
}


vln_int_t
vln_rstrncasecmp(u_char *s1, u_char *s2, size_t n)
{
    vln_uint_t  c1, c2;

    while (n) {
        n--;

        c1 = vln_toupper(s1[n]);
        c2 = vln_toupper(s2[n]);

        if (c1 != c2) {
            return (vln_int_t) c1 - (vln_int_t) c2;
        }
    }

    return 0;
}


vln_int_t
vln_memn2cmp(u_char *s1, u_char *s2, size_t n1, size_t n2)
{
    size_t     n;
    vln_int_t  m, z;

    if (n1 <= n2) {
        n = n1;
        z = -1;

    } else {
        n = n2;
        z = 1;
    }

    /* empty strings may have null data, which memcmp must not see */
    m = n ? vln_memcmp(s1, s2, n) : 0;

    if (m || n1 == n2) {
        return m;
    }

    return z;
}


vln_int_t
vln_dns_strcmp(u_char *s1, u_char *s2)
{
    vln_uint_t  c1, c2;

    if (!vln_casediff(s1, s2, (size_t) -1, &c1, &c2)) {
        return 0;
    }

    /* in ASCII "." is above "-", but it must sort lowest */
    c1 = (c1 == '.') ? ' ' : c1;
    c2 = (c2 == '.') ? ' ' : c2;

    return (vln_int_t) c1 - (vln_int_t) c2;
}


vln_int_t
vln_filename_cmp(u_char *s1, u_char *s2, size_t n)
{
    vln_uint_t  c1, c2;

    if (!vln_casediff(s1, s2, n, &c1, &c2)) {
        return 0;
    }

    if (c1 == 0 || c2 == 0) {
        return (vln_int_t) c1 - (vln_int_t) c2;
    }

    /* "/" sorts lowest, so a directory's entries follow it directly */
    c1 = (c1 == '/') ? 0 : c1;
    c2 = (c2 == '/') ? 0 : c2;

    return (vln_int_t) c1 - (vln_int_t) c2;
}


void
vln_explicit_memzero(void *buf, size_t n)
{
    vln_memzero(buf, n);

    /* the compiler must assume the zeros are read, so it keeps them */
    __asm__ __volatile__ ("" : : "r" (buf) : "memory");
}


/*
 * The common decimal parser: the overflow check comes before each
 * multiplication, so no wider arithmetic is needed.
 */
static int64_t
vln_atoi64(u_char *line, size_t n)
{
    int64_t  value, cutoff, cutlim;

    if (n == 0) {
        return VLN_ERROR;
    }

    cutoff = INT64_MAX / 10;
    cutlim = INT64_MAX % 10;

    for (value = 0; n--; line++) {
        if (*line < '0' || *line > '9') {
            return VLN_ERROR;
        }

        if (value >= cutoff && (value > cutoff || *line - '0' > cutlim)) {
            return VLN_ERROR;
        }

        value = value * 10 + (*line - '0');
    }

    return value;
}


vln_int_t
vln_atoi(u_char *line, size_t n)
{
    return (vln_int_t) vln_atoi64(line, n);
}


ssize_t
vln_atosz(u_char *line, size_t n)
{
    return (ssize_t) vln_atoi64(line, n);
}


vln_off_t
vln_atoof(u_char *line, size_t n)
{
    return (vln_off_t) vln_atoi64(line, n);
}


vln_time_sec_t
vln_atotm(u_char *line, size_t n)
{
    return (vln_time_sec_t) vln_atoi64(line, n);
}


vln_int_t
vln_atofp(u_char *line, size_t n, size_t point)
{
    vln_int_t   value, cutoff, cutlim;
    vln_uint_t  dot, digits;

    if (n == 0) {
        return VLN_ERROR;
    }

    cutoff = VLN_MAX_INT_T_VALUE / 10;
    cutlim = VLN_MAX_INT_T_VALUE % 10;

    dot = 0;
    digits = 0;

    for (value = 0; n--; line++) {

        if (*line == '.') {
            if (dot) {
                return VLN_ERROR;
            }

            dot = 1;
            continue;
        }

        if (*line < '0' || *line > '9') {
            return VLN_ERROR;
        }

        /* only a fraction digit can exhaust the point; "3" with point 0
         * is simply 3 */
        if (dot && point == 0) {
            return VLN_ERROR;
        }

        if (value >= cutoff && (value > cutoff || *line - '0' > cutlim)) {
            return VLN_ERROR;
        }

        value = value * 10 + (*line - '0');
        point -= dot;
        digits++;
    }

    if (digits == 0) {
        return VLN_ERROR;
    }

    while (point--) {
        if (value > cutoff) {
            return VLN_ERROR;
        }

        value = value * 10;
    }

    return value;
}


vln_int_t
vln_hextoi(u_char *line, size_t n)
{
    u_char     c, ch;
    vln_int_t  value, cutoff;

    if (n == 0) {
        return VLN_ERROR;
    }

    cutoff = VLN_MAX_INT_T_VALUE / 16;

    for (value = 0; n--; line++) {
        if (value > cutoff) {
            return VLN_ERROR;
        }

        ch = *line;

        if (ch >= '0' && ch <= '9') {
            value = value * 16 + (ch - '0');
            continue;
        }

        c = (u_char) (ch | 0x20);

        if (c >= 'a' && c <= 'f') {
            value = value * 16 + (c - 'a' + 10);
            continue;
        }

        return VLN_ERROR;
    }

    return value;
}


static void
vln_sort_swap(u_char *a, u_char *b, size_t size)
{
    u_char  t;

    while (size--) {
        t = *a;
        *a++ = *b;
        *b++ = t;
    }
}


void
vln_sort(void *base, size_t n, size_t size,
    vln_int_t (*cmp)(const void *a, const void *b))
{
    u_char  *p1, *p2, *first, *end;
    u_char   scratch[VLN_SORT_SCRATCH];

    if (n < 2 || size == 0) {
        return;
    }

    first = (u_char *) base;
    end = first + n * size;

    for (p1 = first + size; p1 < end; p1 += size) {

        if (size <= VLN_SORT_SCRATCH) {
            vln_memcpy(scratch, p1, size);

            /* only strictly greater elements move: equal ones keep their
             * order, which makes the sort stable */
            for (p2 = p1; p2 > first && cmp(p2 - size, scratch) > 0;
                 p2 -= size)
            {
                vln_memcpy(p2, p2 - size, size);
            }

            if (p2 != p1) {
                vln_memcpy(p2, scratch, size);
            }

            continue;
        }

        for (p2 = p1; p2 > first && cmp(p2 - size, p2) > 0; p2 -= size) {
            vln_sort_swap(p2 - size, p2, size);
        }
    }
}
