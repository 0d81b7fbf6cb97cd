/*
 * Counted strings and the byte-string utilities.
 *
 * Text is mostly held as counted strings pointing into buffers, pools or
 * the configuration text, without terminators.  Every compare here is
 * byte-wise; the caseless ones fold the ASCII letters only, never by
 * locale.
 */
#ifndef VLN_STRING_H
#define VLN_STRING_H

#include "vln_rbtree.h"

/* Not NUL-terminated in general; len 0 with null data is the unset string. */
typedef struct {
    size_t      len;
    u_char     *data;
} vln_str_t;

typedef struct {
    vln_str_t   key;
    vln_str_t   value;
} vln_keyval_t;

/*
 * A variable's value.  len is the low 28 bits of the first 32-bit word so
 * that the flags share it; %v reads it that way.
 */
typedef struct {
    unsigned    len:28;

    unsigned    valid:1;
    unsigned    no_cacheable:1;
    unsigned    not_found:1;
    unsigned    escape:1;

    u_char     *data;
} vln_variable_value_t;

#define vln_string(str)     { sizeof(str) - 1, (u_char *) str }
#define vln_null_string     { 0, NULL }
#define vln_str_set(str, text)                                               \
    (str)->len = sizeof(text) - 1; (str)->data = (u_char *) text
#define vln_str_null(str)   (str)->len = 0; (str)->data = NULL

#define vln_tolower(c)                                                        \
    (u_char) (((c) >= 'A' && (c) <= 'Z') ? ((c) | 0x20) : (c))
#define vln_toupper(c)                                                        \
    (u_char) (((c) >= 'a' && (c) <= 'z') ? ((c) & ~0x20) : (c))

#define vln_strncmp(s1, s2, n)  strncmp((const char *) s1, (const char *) s2, n)
#define vln_strcmp(s1, s2)  strcmp((const char *) s1, (const char *) s2)
#define vln_strstr(s1, s2)  strstr((const char *) s1, (const char *) s2)
#define vln_strlen(s)       strlen((const char *) s)
#define vln_strchr(s1, c)   strchr((const char *) s1, (int) c)

#define vln_memzero(buf, n)       (void) memset(buf, 0, n)
#define vln_memset(buf, c, n)     (void) memset(buf, c, n)
#define vln_memcpy(dst, src, n)   (void) memcpy(dst, src, n)
#define vln_cpymem(dst, src, n)   (((u_char *) memcpy(dst, src, n)) + (n))
#define vln_memmove(dst, src, n)  (void) memmove(dst, src, n)
#define vln_movemem(dst, src, n)  (((u_char *) memmove(dst, src, n)) + (n))
#define vln_memcmp(s1, s2, n)     memcmp((const char *) s1, (const char *) s2, n)


/* First c in p..last, or null. */
static inline u_char *
vln_strlchr(u_char *p, u_char *last, u_char c)
{
    while (p < last) {
        if (*p == c) {
            return p;
        }
        p++;
    }

    return NULL;
}


/* Copies and compares ---------------------------------------------------- */

/* Copies n bytes of src to dst, lowering A-Z. */
void vln_strlow(u_char *dst, u_char *src, size_t n);

/*
 * Copies at most n - 1 bytes, stopping after a NUL, and always leaves a
 * NUL.  Returns the address of that NUL; n 0 writes nothing and returns
 * dst.
 */
u_char *vln_cpystrn(u_char *dst, u_char *src, size_t n);

/* Bytes before the first NUL, at most n. */
size_t vln_strnlen(u_char *p, size_t n);

/* A copy of src's bytes in the pool, unaligned and without a terminator;
 * null when the pool is exhausted. */
u_char *vln_pstrdup(vln_pool_t *pool, vln_str_t *src);

/* Difference of the lowered bytes at the first mismatch, 0 when equal. */
vln_int_t vln_strcasecmp(u_char *s1, u_char *s2);

/* As vln_strcasecmp over at most n bytes, stopping at a common NUL. */
vln_int_t vln_strncasecmp(u_char *s1, u_char *s2, size_t n);

/*
 * The first s2 (NUL-terminated) that lies wholly within the first len
 * bytes of s1; s1 also ends at a NUL.  An empty s2 matches at s1.
 */
u_char *vln_strnstr(u_char *s1, const char *s2, size_t len);

/*
 * The first place in s1 (NUL-terminated) holding s2, where n is the
 * length of s2 minus one: s2 need not be terminated.
 */
u_char *vln_strstrn(u_char *s1, const char *s2, size_t n);

/* As vln_strstrn, caseless. */
u_char *vln_strcasestrn(u_char *s1, const char *s2, size_t n);

/*
 * Caseless search for the n + 1 bytes of s2 in s1..last: the match lies
 * wholly before last.  NUL bytes are ordinary bytes here.
 */
u_char *vln_strlcasestrn(u_char *s1, u_char *last, u_char *s2, size_t n);

/* Compares n bytes from the last one backwards: the difference at the
 * first mismatch met, 0 when equal. */
vln_int_t vln_rstrncmp(u_char *s1, u_char *s2, size_t n);

/* As vln_rstrncmp, comparing the upper-cased bytes. */
vln_int_t vln_rstrncasecmp(u_char *s1, u_char *s2, size_t n);

/*
 * Compares the common length; when equal, 0 for equal lengths, -1 when
 * s1 is the shorter, 1 when it is the longer.
 */
vln_int_t vln_memn2cmp(u_char *s1, u_char *s2, size_t n1, size_t n2);

/* Caseless; "." sorts before every other printable character, so that
 * names order label by label. */
vln_int_t vln_dns_strcmp(u_char *s1, u_char *s2);

/*
 * Caseless like the platform's file names, over at most n bytes and
 * stopping at a common NUL; "/" sorts before every other byte so that a
 * directory's entries follow it directly.
 */
vln_int_t vln_filename_cmp(u_char *s1, u_char *s2, size_t n);

/* Zero-fills buf in a way the compiler cannot drop; for secrets that are
 * no longer needed. */
void vln_explicit_memzero(void *buf, size_t n);


/* Numbers ---------------------------------------------------------------- */

/*
 * Decimal digits only.  Each returns -1 (VLN_ERROR) on empty input, on
 * any other byte, or when the value would pass 9223372036854775807, so
 * no valid value is negative.
 */
vln_int_t vln_atoi(u_char *line, size_t n);
ssize_t vln_atosz(u_char *line, size_t n);
vln_off_t vln_atoof(u_char *line, size_t n);
vln_time_sec_t vln_atotm(u_char *line, size_t n);

/*
 * A decimal with at most one ".", scaled by 10 to the point: "0.5" with
 * point 2 gives 50.  -1 for more fraction digits than point, a second
 * ".", no digit at all, another byte, or overflow while scaling.
 */
vln_int_t vln_atofp(u_char *line, size_t n, size_t point);

/* Hexadecimal digits of either case; -1 on error as vln_atoi. */
vln_int_t vln_hextoi(u_char *line, size_t n);


/* Encodings -------------------------------------------------------------- */

/* Writes 2 * len lower-case hex digits; returns the end. */
u_char *vln_hex_dump(u_char *dst, u_char *src, size_t len);

#define vln_base64_encoded_length(len)  (((len) + 2) / 3 * 4)
#define vln_base64_decoded_length(len)  (((len) + 3) / 4 * 3)

/*
 * Standard alphabet with "=" padding; dst->data has room for
 * vln_base64_encoded_length(src->len) bytes; dst->len is set.
 */
void vln_encode_base64(vln_str_t *dst, vln_str_t *src);

/* The URL-safe alphabet ("-" and "_"), without padding. */
void vln_encode_base64url(vln_str_t *dst, vln_str_t *src);

/*
 * Decodes up to the first "=" (the rest is ignored; padding is optional).
 * VLN_ERROR for a byte outside the alphabet before it or a length that
 * leaves one lone character; dst->data has room for
 * vln_base64_decoded_length(src->len) bytes; dst->len is set.
 */
vln_int_t vln_decode_base64(vln_str_t *dst, vln_str_t *src);

/* As vln_decode_base64 with the URL-safe alphabet only. */
vln_int_t vln_decode_base64url(vln_str_t *dst, vln_str_t *src);

#define VLN_UTF8_INVALID     0xffffffff
#define VLN_UTF8_INCOMPLETE  0xfffffffe

/*
 * Decodes the multi-byte sequence at *p, n bytes available, and advances
 * *p past it.  VLN_UTF8_INVALID for a lead byte that starts no sequence
 * (ASCII included: callers copy bytes below 0x80 themselves), a bad
 * continuation or an overlong form; VLN_UTF8_INCOMPLETE, without
 * advancing, when fewer bytes are available than the sequence needs.
 * Values above 0x10FFFF are returned as they are; callers treat them as
 * invalid.
 */
uint32_t vln_utf8_decode(u_char **p, size_t n);

/* Characters in p..p+n, or n when the text is not valid UTF-8. */
size_t vln_utf8_length(u_char *p, size_t n);

/*
 * Copies at most n - 1 whole characters (n counts the terminator) out of
 * len source bytes, stopping at a NUL, an invalid or cut sequence or the
 * end of the source; always NUL-terminates and returns the address of
 * the NUL (dst when n is 0).
 */
u_char *vln_utf8_cpystrn(u_char *dst, u_char *src, size_t n, size_t len);

#define VLN_ESCAPE_URI            0
#define VLN_ESCAPE_ARGS           1
#define VLN_ESCAPE_URI_COMPONENT  2
#define VLN_ESCAPE_HTML_URL       3
#define VLN_ESCAPE_REFRESH        4
#define VLN_ESCAPE_MEMCACHED      5
#define VLN_ESCAPE_MAIL_AUTH      6
#define VLN_ESCAPE_XTEXT          7

#define VLN_UNESCAPE_URI       1
#define VLN_UNESCAPE_REDIRECT  2

/*
 * Escapes the bytes of the kind (VLN_ESCAPE_*) as a prefix ("%", or "+"
 * for xtext) and two upper-case hex digits.  With a null dst it returns
 * the number of bytes to escape, so the output needs size + 2 * count
 * bytes; otherwise it writes and returns the end of the output (as an
 * integer).
 */
uintptr_t vln_escape_uri(u_char *dst, u_char *src, size_t size,
    vln_uint_t type);

/*
 * Decodes %XX escapes of size bytes at *src into *dst and advances both.
 * With either flag decoding ends after a "?" (literal, or escaped with a
 * hex-letter second digit); VLN_UNESCAPE_REDIRECT keeps escapes of bytes
 * outside 0x26..0x7E as they stood.  A bad or cut escape is dropped.
 * The output is never longer than the input.
 */
void vln_unescape_uri(u_char **dst, u_char **src, size_t size,
    vln_uint_t type);

/*
 * Replaces " & < > by their entities.  With a null dst returns the extra
 * bytes needed (output size + count); otherwise writes and returns the
 * end of the output.
 */
uintptr_t vln_escape_html(u_char *dst, u_char *src, size_t size);

/*
 * Escapes for the content of a JSON string: " and \ get a backslash,
 * control bytes become \b \t \n \f \r or \u00XX.  With a null dst
 * returns the extra bytes needed; otherwise writes and returns the end.
 */
uintptr_t vln_escape_json(u_char *dst, u_char *src, size_t size);


/* Sorting and string trees ----------------------------------------------- */

/*
 * A red-black tree node keyed by a string: key holds the string's 32-bit
 * hash.  Owners embed it at the start of their records.
 */
typedef struct {
    vln_rbtree_node_t   node;
    vln_str_t           str;
} vln_str_node_t;

/* The insert callback for trees of vln_str_node_t: by hash, then length,
 * then bytes; equal strings go right. */
void vln_str_rbtree_insert_value(vln_rbtree_node_t *temp,
    vln_rbtree_node_t *node, vln_rbtree_node_t *sentinel);

/* The node holding the string with that hash, or null. */
vln_str_node_t *vln_str_rbtree_lookup(vln_rbtree_t *rbtree, vln_str_t *name,
    uint32_t hash);

/*
 * Stable in-place insertion sort of n elements of size bytes; cmp returns
 * > 0 when a goes after b.  Needs no heap memory, so it cannot fail.
 */
void vln_sort(void *base, size_t n, size_t size,
    vln_int_t (*cmp)(const void *a, const void *b));

#endif /* VLN_STRING_H */
