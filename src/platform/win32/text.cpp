/*
 * Text conversion between the Windows wide names (UTF-16) and the UTF-8
 * names of the file system, and the Windows length rules for results.
 */
#include "win32_internal.h"

#include <cstring>

namespace win32 {

// Converts text between UTF-16 and UTF-8, and to UTF-32, and returns results under the Windows
// length rules. All UTF-8 input is read by utf8_next, so the validity check and both decoders
// accept exactly the same text. The plain converters just return false on bad input and may leave
// partial output; the path and copy_out functions set the last error as well. wide_length needs a
// string that is not null and ends in a zero unit, so its callers test for null first.
size_t
wide_length(LPCWSTR s)
{
    size_t  n = 0;

    while (s[n] != 0) {
        n++;
    }
    return n;
}

/* Decodes one UTF-8 sequence at s[i]; returns the code point and advances
 * i, or returns -1 for an invalid or truncated sequence. */
static int32_t
utf8_next(const unsigned char *s, size_t n, size_t *i)
{
    unsigned char  c = s[*i];
    // min is the smallest code point that needs the chosen length; a smaller result means an
    // overlong form.
    uint32_t       cp, min;
    size_t         len;

    if (c < 0x80) {
        (*i)++;
        return c;
    }

    // The lead byte gives the length and the top bits: 0xc3 0xa9 starts with 3, then (3 << 6) |
    // 0x29 makes 0xe9.
    if ((c & 0xe0) == 0xc0) {
        len = 2; cp = c & 0x1f; min = 0x80;
    } else if ((c & 0xf0) == 0xe0) {
        len = 3; cp = c & 0x0f; min = 0x800;
    } else if ((c & 0xf8) == 0xf0) {
        len = 4; cp = c & 0x07; min = 0x10000;
    } else {
        return -1;
    }

    // The caller guarantees *i < n, so this subtraction cannot wrap.
    if (n - *i < len) {
        return -1;
    }

    for (size_t k = 1; k < len; k++) {
        unsigned char  cc = s[*i + k];

        if ((cc & 0xc0) != 0x80) {
            return -1;
        }
        cp = (cp << 6) | (cc & 0x3f);
    }

    /* overlong forms would let two spellings name one file */
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
        // 0xc0 0xaf would give 0x2f, below 0x80, and is refused. Surrogates are refused because
        // they would become lone halves in UTF-16. *i has not moved on any failure.
        return -1;
    }

    *i += len;
    return (int32_t) cp;
}

// Empty text is valid, and so is a zero byte within n.
bool
utf8_valid(const char *s, size_t n)
{
    const unsigned char  *p = (const unsigned char *) s;
    size_t                i = 0;

    while (i < n) {
        if (utf8_next(p, n, &i) < 0) {
            return false;
        }
    }
    return true;
}

// Expects a code point already checked by the caller. 0x20ac takes the three-byte branch and gives
// e2 82 ac.
static void
utf8_put(uint32_t cp, std::string *out)
{
    if (cp < 0x80) {
        out->push_back((char) cp);
    } else if (cp < 0x800) {
        out->push_back((char) (0xc0 | (cp >> 6)));
        out->push_back((char) (0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
        out->push_back((char) (0xe0 | (cp >> 12)));
        out->push_back((char) (0x80 | ((cp >> 6) & 0x3f)));
        out->push_back((char) (0x80 | (cp & 0x3f)));
    } else {
        out->push_back((char) (0xf0 | (cp >> 18)));
        out->push_back((char) (0x80 | ((cp >> 12) & 0x3f)));
        out->push_back((char) (0x80 | ((cp >> 6) & 0x3f)));
        out->push_back((char) (0x80 | (cp & 0x3f)));
    }
}

bool
utf16_to_utf8(LPCWSTR s, size_t n, std::string *out)
{
    out->clear();
    out->reserve(n);

    for (size_t i = 0; i < n; i++) {
        uint32_t  u = s[i];

        // A low surrogate here has no high one before it, since a proper pair is consumed together
        // below.
        if (u >= 0xdc00 && u <= 0xdfff) {
            return false;
        }

        if (u >= 0xd800 && u <= 0xdbff) {
            // The bound is tested first, so a high surrogate at the end never causes a read past
            // n.
            if (i + 1 >= n || s[i + 1] < 0xdc00 || s[i + 1] > 0xdfff) {
                return false;
            }
            // For d83d de00: 0x10000 + (0x3d << 10) + 0x200 = 0x1f600.
            u = 0x10000 + ((u - 0xd800) << 10) + (s[i + 1] - 0xdc00);
            i++;
        }

        utf8_put(u, out);
    }
    return true;
}

bool
utf8_to_utf16(const char *s, size_t n, std::u16string *out)
{
    const unsigned char  *p = (const unsigned char *) s;
    size_t                i = 0;

    out->clear();
    out->reserve(n);

    while (i < n) {
        int32_t  cp = utf8_next(p, n, &i);

        if (cp < 0) {
            return false;
        }

        if (cp >= 0x10000) {
            // The reverse of the pairing above: 0x1f600 leaves 0xf600, which splits into 0x3d and
            // 0x200, hence d83d de00.
            cp -= 0x10000;
            out->push_back((char16_t) (0xd800 + (cp >> 10)));
            out->push_back((char16_t) (0xdc00 + (cp & 0x3ff)));
        } else {
            out->push_back((char16_t) cp);
        }
    }
    return true;
}

bool
utf8_to_utf32(const char *s, size_t n, std::u32string *out)
{
    const unsigned char  *p = (const unsigned char *) s;
    size_t                i = 0;

    out->clear();
    out->reserve(n);

    while (i < n) {
        int32_t  cp = utf8_next(p, n, &i);

        if (cp < 0) {
            return false;
        }
        out->push_back((char32_t) cp);
    }
    return true;
}

// Works bytewise on UTF-8, where bytes of a multi-byte sequence have the top bit set and so cannot
// equal a backslash.
static void
backslash_to_slash(std::string *s)
{
    for (char &c : *s) {
        if (c == '\\') {
            c = '/';
        }
    }
}

bool
path_from_wide(LPCWSTR name, std::string *out)
{
    if (name == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }

    if (!utf16_to_utf8(name, wide_length(name), out)) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return false;
    }

    backslash_to_slash(out);
    return true;
}

bool
path_from_narrow(LPCSTR name, std::string *out)
{
    if (name == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }

    size_t  n = strlen(name);

    // Checked before out is assigned, so a refused name leaves out as it was.
    if (!utf8_valid(name, n)) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return false;
    }

    out->assign(name, n);
    backslash_to_slash(out);
    return true;
}

DWORD
copy_out_wide(const char *text, size_t n, LPWSTR buf, DWORD size)
{
    std::u16string  w;

    if (!utf8_to_utf16(text, n, &w)) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }

    // Equal is too small as well, because the terminator needs a unit: three units need size 4.
    if (buf == nullptr || w.size() >= size) {
        return (DWORD) w.size() + 1;
    }

    memcpy(buf, w.data(), w.size() * sizeof(WCHAR));
    buf[w.size()] = 0;
    return (DWORD) w.size();
}

// Same contract as copy_out_wide, counted in bytes. A return of 0 means either empty text or a
// failed check.
DWORD
copy_out_narrow(const char *text, size_t n, LPSTR buf, DWORD size)
{
    if (!utf8_valid(text, n)) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }

    if (buf == nullptr || n >= size) {
        return (DWORD) n + 1;
    }

    memcpy(buf, text, n);
    buf[n] = '\0';
    return (DWORD) n;
}

} /* namespace win32 */
