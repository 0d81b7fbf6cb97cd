/*
 * Encodings of byte strings: hex dumps, base64, UTF-8 and the escapes for
 * URIs, HTML and JSON.
 *
 * The escapes are two-pass: the counting form (null dst) sizes the
 * output, then the writing form fills it; each pass is one table lookup
 * per byte.
 */

#include "vln_core.h"


// Converts byte strings between raw and encoded forms in memory that the caller has sized
// beforehand; nothing here allocates, checks the room in the output or keeps state between calls.
// Base64 and the URI escapes run shared loops over tables built at compile time, so their variants
// differ only in the table and the padding or prefix. The UTF-8 length and copy functions step
// through text with the decoder and stop on a result above 0x10ffff. The URI, HTML and JSON
// escapes expect the caller to count first, size the output, then call again with the same input.
static u_char  vln_hex_lower[] = "0123456789abcdef";
static u_char  vln_hex_upper[] = "0123456789ABCDEF";


// The high nibble goes first, so the byte 0x1f becomes "1f". No NUL is written; a caller that
// needs one adds it at the returned address.
u_char *
vln_hex_dump(u_char *dst, u_char *src, size_t len)
{
    while (len--) {
        *dst++ = vln_hex_lower[*src >> 4];
        *dst++ = vln_hex_lower[*src++ & 0xf];
    }

    return dst;
}


/* base64 ----------------------------------------------------------------- */

static void
vln_encode_base64_internal(vln_str_t *dst, vln_str_t *src, const u_char *basis,
    vln_uint_t padding)
{
    u_char  *d, *s;
    size_t   len;

    len = src->len;
    s = src->data;
    d = dst->data;

    // Each three bytes are regrouped into four 6-bit indexes: 4d 61 6e gives 19, 22, 5, 46, which
    // is "TWFu" in the standard alphabet.
    while (len > 2) {
        *d++ = basis[(s[0] >> 2) & 0x3f];
        *d++ = basis[((s[0] & 3) << 4) | (s[1] >> 4)];
        *d++ = basis[((s[1] & 0x0f) << 2) | (s[2] >> 6)];
        *d++ = basis[s[2] & 0x3f];

        s += 3;
        len -= 3;
    }

    // One or two bytes are left. Their last index is filled up with zero bits, so a lone 4d gives
    // 19 and 16: "TQ==" with padding, "TQ" without.
    if (len) {
        *d++ = basis[(s[0] >> 2) & 0x3f];

        if (len == 1) {
            *d++ = basis[(s[0] & 3) << 4];
            // A one-byte tail needs two "="; this is the first, and the one after the branch is
            // shared with the two-byte tail.
            if (padding) {
                *d++ = '=';
            }

        } else {
            *d++ = basis[((s[0] & 3) << 4) | (s[1] >> 4)];
            *d++ = basis[(s[1] & 0x0f) << 2];
        }

        if (padding) {
            *d++ = '=';
        }
    }

    dst->len = (size_t) (d - dst->data);
}


void
vln_encode_base64(vln_str_t *dst, vln_str_t *src)
{
    static u_char  basis64[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

    vln_encode_base64_internal(dst, src, basis64, 1);
}


void
vln_encode_base64url(vln_str_t *dst, vln_str_t *src)
{
    static u_char  basis64[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

    vln_encode_base64_internal(dst, src, basis64, 0);
}


/* 64 stands for "not in the alphabet". */
#define VLN_BASE64_BAD  64

// The array sits in a struct because a function cannot return a bare array, and the tables are
// built by a constexpr function.
struct vln_base64_basis_s {
    u_char  v[256];
};

static constexpr vln_base64_basis_s
vln_base64_basis(u_char c62, u_char c63)
{
    vln_base64_basis_s  b = {};
    unsigned            i;

    // The fill must come first: zero is the valid value of "A", so an entry left at zero would
    // make a foreign byte decode as "A".
    for (i = 0; i < 256; i++) {
        b.v[i] = VLN_BASE64_BAD;
    }

    for (i = 0; i < 26; i++) {
        b.v['A' + i] = (u_char) i;
        b.v['a' + i] = (u_char) (26 + i);
    }

    for (i = 0; i < 10; i++) {
        b.v['0' + i] = (u_char) (52 + i);
    }

    b.v[c62] = 62;
    b.v[c63] = 63;

    return b;
}

// The two tables differ only in the bytes for 62 and 63, so each decoder rejects the other
// alphabet's pair.
static constexpr vln_base64_basis_s  vln_basis64 = vln_base64_basis('+', '/');
static constexpr vln_base64_basis_s  vln_basis64url =
    vln_base64_basis('-', '_');


static vln_int_t
vln_decode_base64_internal(vln_str_t *dst, vln_str_t *src,
    const u_char *basis)
{
    size_t   len;
    u_char  *d, *s;

    // The whole input is checked before anything is written, so on VLN_ERROR dst is untouched.
    // From here on len counts only the characters before the first "=".
    for (len = 0; len < src->len; len++) {
        if (src->data[len] == '=') {
            break;
        }

        if (basis[src->data[len]] == VLN_BASE64_BAD) {
            return VLN_ERROR;
        }
    }

    // One character over a multiple of four carries 6 bits, too few for a byte. Remainders 2 and 3
    // yield one and two bytes.
    if (len % 4 == 1) {
        return VLN_ERROR;
    }

    s = src->data;
    d = dst->data;

    // Reverses the regrouping: for "TWFu" the first byte is 19 << 2 | 22 >> 4 = 77, or 4d. The
    // casts to u_char cut off the high bits that the shifts push out.
    while (len > 3) {
        *d++ = (u_char) (basis[s[0]] << 2 | basis[s[1]] >> 4);
        *d++ = (u_char) (basis[s[1]] << 4 | basis[s[2]] >> 2);
        *d++ = (u_char) (basis[s[2]] << 6 | basis[s[3]]);

        s += 4;
        len -= 4;
    }

    // Two or three characters may remain. The unused low bits of the last one are ignored, so "TQ"
    // and "TR" both decode to 4d.
    if (len > 1) {
        *d++ = (u_char) (basis[s[0]] << 2 | basis[s[1]] >> 4);
    }

    if (len > 2) {
        *d++ = (u_char) (basis[s[1]] << 4 | basis[s[2]] >> 2);
    }

    dst->len = (size_t) (d - dst->data);

    return VLN_OK;
}


vln_int_t
vln_decode_base64(vln_str_t *dst, vln_str_t *src)
{
    return vln_decode_base64_internal(dst, src, vln_basis64.v);
}


vln_int_t
vln_decode_base64url(vln_str_t *dst, vln_str_t *src)
{
    return vln_decode_base64_internal(dst, src, vln_basis64url.v);
}


/* UTF-8 ------------------------------------------------------------------ */

uint32_t
vln_utf8_decode(u_char **p, size_t n)
{
    size_t    len;
    uint32_t  u, i, valid;

    /* nothing to look at: the lead byte itself is missing */
    if (n == 0) {
        return VLN_UTF8_INCOMPLETE;
    }

    // From here u collects the code point, len is the number of bytes still to come after the lead
    // byte, and valid is the highest value that a shorter form could hold.
    u = **p;

    if (u >= 0xf8) {
        (*p)++;
        return VLN_UTF8_INVALID;
    }

    if (u >= 0xf0) {
        u &= 0x07;
        valid = 0xffff;
        len = 3;

    } else if (u >= 0xe0) {
        u &= 0x0f;
        valid = 0x7ff;
        len = 2;

    } else if (u >= 0xc2) {
        // The range starts at C2 because C0 and C1 could only begin overlong forms of ASCII. They
        // end in the error branch below, together with ASCII and stray continuation bytes.
        u &= 0x1f;
        valid = 0x7f;
        len = 1;

    } else {
        (*p)++;
        return VLN_UTF8_INVALID;
    }

    // n is at least 1 here, so the subtraction cannot wrap. The test precedes the advance of *p,
    // so a caller can retry from the same lead byte once more input has arrived.
    if (n - 1 < len) {
        return VLN_UTF8_INCOMPLETE;
    }

    (*p)++;

    while (len) {
        i = *(*p)++;

        if (i < 0x80) {
            return VLN_UTF8_INVALID;
        }

        // Each following byte adds six low bits: E2 82 AC goes from 2 to 0x82 to 0x20ac.
        u = (u << 6) | (i & 0x3f);

        len--;
    }

    // Rejects overlong forms: E0 80 AF would yield 0x2f, which is not above 0x7ff and so belongs
    // in a single byte.
    if (u > valid) {
        return u;
    }

    return VLN_UTF8_INVALID;
}


size_t
vln_utf8_length(u_char *p, size_t n)
{
    u_char  *last;
    size_t   len;

    last = p + n;

    for (len = 0; p < last; len++) {

        if (*p < 0x80) {
            p++;
            continue;
        }

        // Both error codes are larger than 0x10ffff, so this one comparison catches invalid,
        // incomplete and out-of-range sequences. On success the decoder has already moved p to the
        // next character.
        if (vln_utf8_decode(&p, (size_t) (last - p)) > 0x10ffff) {
            return n;
        }
    }

    return len;
}


u_char *
vln_utf8_cpystrn(u_char *dst, u_char *src, size_t n, size_t len)
{
    u_char  c, *next;

    // n limits characters, not bytes: with sequences of up to four bytes, dst may need 4 * (n - 1)
    // + 1 bytes.
    if (n == 0) {
        return dst;
    }

    /* len bounds the source too: a text without a NUL stops at its end */
    while (--n && len) {

        c = *src;

        if (c < 0x80) {
            if (c == '\0') {
                break;
            }

            *dst++ = c;
            src++;
            len--;
            continue;
        }

        // The decoder advances a copy of the pointer, so a bad or cut sequence leaves src in place
        // and none of its bytes reach dst.
        next = src;

        if (vln_utf8_decode(&next, len) > 0x10ffff) {
            break;
        }

        // len cannot wrap here: the decoder reports a sequence longer than len as incomplete, so
        // next never passes the end of the source.
        while (src < next) {
            *dst++ = *src++;
            len--;
        }
    }

    *dst = '\0';

    return dst;
}


/* URI escapes ------------------------------------------------------------ */

/* Bit b of word b / 32 is set for each byte the kind escapes. */
struct vln_escape_map_s {
    uint32_t  w[8];
};

static constexpr void
vln_escape_map_set(vln_escape_map_s &m, unsigned c)
{
    // The upper three bits of c pick the word and the lower five the bit: "%" is 0x25, so it is
    // bit 5 of w[1]. The constant is unsigned because the shift can reach bit 31.
    m.w[c >> 5] |= 1u << (c & 0x1f);
}

/*
 * Every kind escapes the control bytes 00-1F; "delhigh" adds DEL and
 * 80-FF; chars lists the printable bytes of the kind.
 */
static constexpr vln_escape_map_s
vln_escape_map(const char *chars, bool delhigh)
{
    vln_escape_map_s  m = {};
    unsigned          c;

    for (c = 0; c < 0x20; c++) {
        vln_escape_map_set(m, c);
    }

    if (delhigh) {
        for (c = 0x7f; c < 0x100; c++) {
            vln_escape_map_set(m, c);
        }
    }

    for ( ; *chars; chars++) {
        // The cast keeps a char that is signed on some platforms from turning into a huge index.
        vln_escape_map_set(m, (u_char) *chars);
    }

    return m;
}

/* Everything except the unreserved A-Z a-z 0-9 - . _ ~ */
static constexpr vln_escape_map_s
vln_escape_map_component()
{
    vln_escape_map_s  m = {};
    unsigned          c;

    for (c = 0; c < 0x100; c++) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')
            || (c >= '0' && c <= '9')
            || c == '-' || c == '.' || c == '_' || c == '~')
        {
            continue;
        }

        vln_escape_map_set(m, c);
    }

    return m;
}

// The type argument indexes this array directly, so the order must follow the VLN_ESCAPE_* values
// 0 to 7. A new kind needs an entry here and a character in vln_escape_prefix.
static constexpr vln_escape_map_s  vln_escape_maps[] = {
    /* VLN_ESCAPE_URI */
    vln_escape_map(" \"#%<>?\\^{}`|", true),
    /* VLN_ESCAPE_ARGS */
    vln_escape_map(" \"#%<>?\\^{}`|&+;", true),
    /* VLN_ESCAPE_URI_COMPONENT */
    vln_escape_map_component(),
    /* VLN_ESCAPE_HTML_URL */
    vln_escape_map(" \"#%'<>\\^{}`|", true),
    /* VLN_ESCAPE_REFRESH: "%" and "}" pass */
    vln_escape_map(" \"'<>\\^{~`|", true),
    /* VLN_ESCAPE_MEMCACHED */
    vln_escape_map(" %", false),
    /* VLN_ESCAPE_MAIL_AUTH */
    vln_escape_map(" %", false),
    /* VLN_ESCAPE_XTEXT */
    vln_escape_map(" +=", true),
};

// One prefix for each kind, in the same order: "%" for 0 to 6 and "+" for VLN_ESCAPE_XTEXT, which
// is 7.
static const u_char  vln_escape_prefix[] = "%%%%%%%+";


static inline bool
vln_escape_test(const vln_escape_map_s *m, u_char c)
{
    return (m->w[c >> 5] & (1u << (c & 0x1f))) != 0;
}


uintptr_t
vln_escape_uri(u_char *dst, u_char *src, size_t size, vln_uint_t type)
{
    u_char                   prefix;
    vln_uint_t               n;
    const vln_escape_map_s  *m;

    // Both passes test against the same map, so the count fits the output only if both calls pass
    // the same type. For "a b" as VLN_ESCAPE_URI the count is 1, and 3 + 2 * 1 bytes hold "a%20b".
    m = &vln_escape_maps[type];
    prefix = vln_escape_prefix[type];

    if (dst == NULL) {
        n = 0;

        while (size) {
            if (vln_escape_test(m, *src)) {
                n++;
            }
            src++;
            size--;
        }

        return (uintptr_t) n;
    }

    while (size) {
        if (vln_escape_test(m, *src)) {
            *dst++ = prefix;
            *dst++ = vln_hex_upper[*src >> 4];
            *dst++ = vln_hex_upper[*src & 0xf];
            src++;

        } else {
            *dst++ = *src++;
        }

        size--;
    }

    return (uintptr_t) dst;
}


// Nothing is written for an escape until its second digit arrives, which is why an escape cut off
// by the end of the input disappears. Each path writes no more bytes than it has read, so the
// output may start at the same address as the input.
void
vln_unescape_uri(u_char **dst, u_char **src, size_t size, vln_uint_t type)
{
    u_char  *d, *s, ch, c, decoded;
    enum {
        sw_usual = 0,
        sw_quoted,
        sw_quoted_second
    } state;

    d = *dst;
    s = *src;

    state = sw_usual;
    decoded = 0;

    while (size--) {

        ch = *s++;

        switch (state) {

        case sw_usual:
            if (ch == '?'
                && (type & (VLN_UNESCAPE_URI | VLN_UNESCAPE_REDIRECT)))
            {
                *d++ = ch;
                // Leaving here puts *src just after the "?", so the caller finds the undecoded
                // rest there.
                goto done;
            }

            if (ch == '%') {
                state = sw_quoted;
                break;
            }

            *d++ = ch;
            break;

        case sw_quoted:
            if (ch >= '0' && ch <= '9') {
                decoded = (u_char) (ch - '0');
                state = sw_quoted_second;
                break;
            }

            c = (u_char) (ch | 0x20);
            if (c >= 'a' && c <= 'f') {
                decoded = (u_char) (c - 'a' + 10);
                state = sw_quoted_second;
                break;
            }

            /* not an escape: the "%" goes, the byte stays */
            state = sw_usual;
            *d++ = ch;
            break;

        case sw_quoted_second:
            state = sw_usual;

            if (ch >= '0' && ch <= '9') {
                // No test for "?" is needed in this branch: it is 0x3f, whose second digit is a
                // letter.
                ch = (u_char) ((decoded << 4) + (ch - '0'));

                if ((type & VLN_UNESCAPE_REDIRECT)
                    && (ch <= '%' || ch >= 0x7f))
                {
                    /* a redirect target must not gain spaces, controls
                     * or new escapes: keep the escape as it stood */
                    *d++ = '%';
                    *d++ = *(s - 2);
                    *d++ = *(s - 1);
                    break;
                }

                *d++ = ch;
                break;
            }

            c = (u_char) (ch | 0x20);
            if (c >= 'a' && c <= 'f') {
                // decoded holds the first digit's value: for "%2F" this is (2 << 4) + 5 + 10 =
                // 0x2f, a "/".
                ch = (u_char) ((decoded << 4) + (c - 'a') + 10);

                if (type & VLN_UNESCAPE_URI) {
                    *d++ = ch;
                    if (ch == '?') {
                        goto done;
                    }
                    break;
                }

                if (type & VLN_UNESCAPE_REDIRECT) {
                    if (ch == '?') {
                        *d++ = ch;
                        goto done;
                    }

                    // The same rule as for a decimal second digit: "%2F" is decoded, while "%0A"
                    // is copied through as three bytes.
                    if (ch <= '%' || ch >= 0x7f) {
                        *d++ = '%';
                        *d++ = *(s - 2);
                        *d++ = *(s - 1);
                        break;
                    }
                }

                *d++ = ch;
                break;
            }

            /* a bad second digit: the whole escape is dropped */
            break;
        }
    }

done:

    *dst = d;
    *src = s;
}


/* HTML and JSON ---------------------------------------------------------- */

uintptr_t
vln_escape_html(u_char *dst, u_char *src, size_t size)
{
    u_char      ch;
    vln_uint_t  len;

    if (dst == NULL) {
        len = 0;

        while (size) {
            switch (*src++) {

            case '<':
                // sizeof counts the NUL, and the entity replaces one source byte, hence the 2:
                // "&lt;" adds 3 bytes. These cases must match those of the writing pass, or the
                // output outgrows its room.
                len += sizeof("&lt;") - 2;
                break;

            case '>':
                len += sizeof("&gt;") - 2;
                break;

            case '&':
                len += sizeof("&amp;") - 2;
                break;

            case '"':
                len += sizeof("&quot;") - 2;
                break;

            default:
                break;
            }
            size--;
        }

        return (uintptr_t) len;
    }

    while (size) {
        ch = *src++;

        switch (ch) {

        case '<':
            *dst++ = '&'; *dst++ = 'l'; *dst++ = 't'; *dst++ = ';';
            break;

        case '>':
            *dst++ = '&'; *dst++ = 'g'; *dst++ = 't'; *dst++ = ';';
            break;

        case '&':
            *dst++ = '&'; *dst++ = 'a'; *dst++ = 'm'; *dst++ = 'p';
            *dst++ = ';';
            break;

        case '"':
            *dst++ = '&'; *dst++ = 'q'; *dst++ = 'u'; *dst++ = 'o';
            *dst++ = 't'; *dst++ = ';';
            break;

        default:
            *dst++ = ch;
            break;
        }
        size--;
    }

    return (uintptr_t) dst;
}


/* The letter of the two-character escape of ch, or 0 when it has none. */
static u_char
vln_escape_json_short(u_char ch)
{
    switch (ch) {
    case '"':  return '"';
    case '\\': return '\\';
    case '\b': return 'b';
    case '\t': return 't';
    case '\n': return 'n';
    case '\f': return 'f';
    case '\r': return 'r';
    // 0 can mean "none" because no escape letter has that value. Both passes of vln_escape_json
    // rely on it.
    default:   return 0;
    }
}


uintptr_t
vln_escape_json(u_char *dst, u_char *src, size_t size)
{
    u_char      ch, e;
    vln_uint_t  len;

    if (dst == NULL) {
        len = 0;

        while (size) {
            ch = *src++;

            if (vln_escape_json_short(ch)) {
                len += 1;

            } else if (ch < 0x20) {
                // Six characters replace one byte, so 5 are added. The short escapes must be
                // tested first, since five of them are control bytes too.
                len += sizeof("\\u001F") - 2;
            }

            size--;
        }

        return (uintptr_t) len;
    }

    while (size) {
        ch = *src++;
        e = vln_escape_json_short(ch);

        if (e) {
            *dst++ = '\\';
            *dst++ = e;

        } else if (ch < 0x20) {
            *dst++ = '\\'; *dst++ = 'u'; *dst++ = '0'; *dst++ = '0';
            *dst++ = (u_char) ('0' + (ch >> 4));
            *dst++ = vln_hex_upper[ch & 0xf];

        } else {
            *dst++ = ch;
        }

        size--;
    }

    return (uintptr_t) dst;
}
