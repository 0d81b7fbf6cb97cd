/*
 * The request-line parser and the whole-path check.
 */
#include "vln_http_parse_internal.h"


namespace {

// Builds two byte tables at compile time and walks a request path byte by byte without changing
// it. vln_http_parse_uri drives the walk and hands each returned state back in for the next byte,
// while vln_http_parse_path_byte notes in r what it meets: escapes, "+", the extension, the
// arguments and anything that makes the path complex. Once the state is vln_http_path_uri it stays
// so, and only a "#" still has an effect.
constexpr bool
usual_byte(unsigned c)
{
    if (c < 0x21 || c == 0x7f) {
        return false;
    }

    switch (c) {
    case '#': case '%': case '+': case '.': case '/': case '?': case '\\':
        return false;
    }

    return true;
}

struct usual_table {
    uint32_t  bits[8];

    constexpr usual_table() : bits()
    {
        for (unsigned c = 0; c < 256; c++) {
            if (usual_byte(c)) {
                // The upper three bits of c pick the word and the lower five the bit: "0" is 0x30,
                // so word 1, bit 16.
                bits[c >> 5] |= 1U << (c & 0x1f);
            }
        }
    }
};

struct lowcase_table {
    u_char  map[256];

    constexpr lowcase_table() : map()
    {
        for (unsigned c = 0; c < 256; c++) {
            if (c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) {
                map[c] = (u_char) c;

            } else if (c >= 'A' && c <= 'Z') {
                map[c] = (u_char) (c | 0x20);
            }
        }
    }
};

constexpr usual_table    usual_bits;
constexpr lowcase_table  lowcase_map;

}  // namespace

const uint32_t *const  vln_http_usual = usual_bits.bits;
const u_char *const    vln_http_lowcase = lowcase_map.map;


vln_uint_t
vln_http_parse_path_byte(vln_http_request_t *r, vln_uint_t state, u_char *p)
{
    u_char  ch = *p;

    if (state == vln_http_path_uri) {
        if (ch == '#') {
            r->complex_uri = 1;
        }
        return state;
    }

    if (vln_http_is_usual(ch)) {
        return vln_http_path_check;
    }

    switch (ch) {
    case '%':
        r->quoted_uri = 1;
        // After the first "%" a "?" is no longer noted here; vln_http_parse_complex_uri finds the
        // arguments itself.
        return vln_http_path_uri;
    case '+':
        r->plus_in_uri = 1;
        return state;
    case '?':
        r->args_start = p + 1;
        return vln_http_path_uri;
    case '#':
        r->complex_uri = 1;
        return vln_http_path_uri;
    }

    if (state == vln_http_path_after_slash) {
        /* ".", "/" or "\\" right after a "/" */
        r->complex_uri = 1;
        return vln_http_path_uri;
    }

    switch (ch) {
    case '.':
        r->uri_ext = p + 1;
        return state;
    case '/':
        /* a segment ending in "." is cut by the decoder */
        if (r->uri_ext == p) {
            r->complex_uri = 1;
            return vln_http_path_uri;
        }
        r->uri_ext = NULL;
        return vln_http_path_after_slash;
    default: /* "\\" */
        r->complex_uri = 1;
        return vln_http_path_after_slash;
    }
}


vln_int_t
vln_http_parse_uri(vln_http_request_t *r)
{
    u_char      *p;
    vln_uint_t   state;

    p = r->uri_start;

    if (p == r->uri_end || *p != '/') {
        return VLN_ERROR;
    }

    // The leading "/" is already checked, so the walk begins just past a slash.
    state = vln_http_path_after_slash;

    for (p++; p < r->uri_end; p++) {
        if (vln_http_is_path_stop(*p)) {
            return VLN_ERROR;
        }

        state = vln_http_parse_path_byte(r, state, p);
    }

    return VLN_OK;
}
