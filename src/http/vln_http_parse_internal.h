/*
 * What the parser files share: the byte classes of paths and header
 * names, and the step of the path scan that the request line and the
 * whole-path check both take.
 */
#ifndef VLN_HTTP_PARSE_INTERNAL_H
#define VLN_HTTP_PARSE_INTERNAL_H

#include "vln_http_parse.h"

/* Bytes that need no attention in a path: 0x21 to 0xFF but 0x7F and
 * "#", "%", "+", ".", "/", "?", "\\". */
extern const uint32_t *const  vln_http_usual;

/* Header-name bytes: "-", digits and lower-case letters map to
 * themselves, capitals to lower case, everything else to 0. */
extern const u_char *const    vln_http_lowcase;

static inline bool
vln_http_is_usual(u_char ch)
{
    return (vln_http_usual[ch >> 5] & (1U << (ch & 0x1f))) != 0;
}

/* The value of a hexadecimal digit of either case, or -1. */
static inline int
vln_http_hex_value(u_char ch)
{
    u_char  c;

    if (ch >= '0' && ch <= '9') {
        return ch - '0';
    }

    c = (u_char) (ch | 0x20);

    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }

    return -1;
}

/* Bytes that never stand in a path: controls, space and 0x7F. */
static inline bool
vln_http_is_path_stop(u_char ch)
{
    return ch <= 0x20 || ch == 0x7f;
}

/* The three states of a path scan, numbered as in the request line. */
enum {
    vln_http_path_after_slash = 13,
    vln_http_path_check = 14,
    vln_http_path_uri = 15
};

/*
 * One byte p of a path in the given scan state: records complex_uri,
 * quoted_uri, plus_in_uri, uri_ext and args_start and returns the next
 * state.  The byte must not be a path stop.
 */
vln_uint_t vln_http_parse_path_byte(vln_http_request_t *r, vln_uint_t state,
    u_char *p);

#endif /* VLN_HTTP_PARSE_INTERNAL_H */
