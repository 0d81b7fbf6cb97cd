/*
 * UTF-8 and UTF-16 conversion of file names.  The system's file interface
 * takes UTF-16; a name is converted exactly or not at all, so that no
 * malformed name reaches a file under another name.
 */
#include "vln_files_internal.h"
#include "velno.h"

#define VLN_UTF16_HIGH_FIRST  0xd800
#define VLN_UTF16_LOW_FIRST   0xdc00
#define VLN_UTF16_LOW_LAST    0xdfff

/* Heap failures before any cycle exists are not logged. */
static vln_log_t  vln_files_silent_log;


vln_log_t *
vln_files_log(void)
{
    if (vln_cycle != NULL && vln_cycle->log != NULL) {
        return vln_cycle->log;
    }

    return &vln_files_silent_log;
}


void
vln_free_keep_error(void *p)
{
    vln_err_t  err;

    err = vln_errno;
    vln_free(p);
    vln_set_errno(err);
}


static size_t
vln_wide_length(win32::WCHAR *u)
{
    size_t  n;

    for (n = 0; u[n] != 0; n++) { /* void */ }

    return n;
}


/*
 * The code point of the non-ASCII sequence at *p, advancing *p; a value
 * above 0x10ffff for anything malformed.  The decoder is stricter here
 * than the general one: every continuation byte must be 10xxxxxx and
 * encoded surrogates are refused, since a lenient reading would turn a
 * malformed name into a different valid one.
 */
static uint32_t
vln_utf8_name_decode(u_char **p)
{
    u_char    *s;
    size_t     n, i;
    uint32_t   c;

    s = *p;

    if (s[0] >= 0xf0) {
        n = 4;

    } else if (s[0] >= 0xe0) {
        n = 3;

    } else {
        n = 2;
    }

    for (i = 1; i < n; i++) {
        /* a NUL ends the check before the text's end is passed */
        if ((s[i] & 0xc0) != 0x80) {
            return VLN_UTF8_INVALID;
        }
    }

    c = vln_utf8_decode(p, n);

    if (c >= VLN_UTF16_HIGH_FIRST && c <= VLN_UTF16_LOW_LAST) {
        return VLN_UTF8_INVALID;
    }

    return c;
}


win32::WCHAR *
vln_utf8_to_wide(win32::WCHAR *utf16, u_char *utf8, size_t *len,
    size_t reserved)
{
    u_char        *p;
    uint32_t       c;
    win32::WCHAR  *u, *last, *heap;

    p = utf8;
    u = utf16;
    heap = NULL;

    /* the reserve stays free after the NUL in whichever buffer is used */
    last = (*len > reserved) ? utf16 + *len - reserved : utf16;

    for ( ;; ) {

        if (heap == NULL && (u == last || (*p >= 0x80 && u + 1 == last))) {

            heap = (win32::WCHAR *) vln_alloc(((p - utf8) + vln_strlen(p)
                                               + 1 + reserved)
                                              * sizeof(win32::WCHAR),
                                              vln_files_log());
            if (heap == NULL) {
                vln_set_errno(win32::ERROR_NOT_ENOUGH_MEMORY);
                return NULL;
            }

            if (u != utf16) {
                vln_memcpy(heap, utf16, (u - utf16) * sizeof(win32::WCHAR));
            }

            u = heap + (u - utf16);
            utf16 = heap;
        }

        if (*p < 0x80) {
            *u++ = (win32::WCHAR) *p;

            if (*p == '\0') {
                *len = u - utf16;
                return utf16;
            }

            p++;
            continue;
        }

        c = vln_utf8_name_decode(&p);

        if (c > 0x10ffff) {
            if (heap != NULL) {
                vln_free(heap);
            }

            vln_set_errno(win32::ERROR_NO_UNICODE_TRANSLATION);
            return NULL;
        }

        if (c > 0xffff) {
            c -= 0x10000;
            *u++ = (win32::WCHAR) (VLN_UTF16_HIGH_FIRST + (c >> 10));
            *u++ = (win32::WCHAR) (VLN_UTF16_LOW_FIRST + (c & 0x3ff));

        } else {
            *u++ = (win32::WCHAR) c;
        }
    }
}


static u_char *
vln_utf8_put(u_char *p, uint32_t c)
{
    if (c < 0x800) {
        *p++ = (u_char) (0xc0 | (c >> 6));

    } else if (c < 0x10000) {
        *p++ = (u_char) (0xe0 | (c >> 12));
        *p++ = (u_char) (0x80 | ((c >> 6) & 0x3f));

    } else {
        *p++ = (u_char) (0xf0 | (c >> 18));
        *p++ = (u_char) (0x80 | ((c >> 12) & 0x3f));
        *p++ = (u_char) (0x80 | ((c >> 6) & 0x3f));
    }

    *p++ = (u_char) (0x80 | (c & 0x3f));

    return p;
}


u_char *
vln_wide_to_utf8(u_char *utf8, win32::WCHAR *utf16, size_t *len,
    size_t *allocated)
{
    u_char        *p, *last, *heap;
    size_t         size;
    uint32_t       c;
    win32::WCHAR  *u;

    p = utf8;
    u = utf16;
    last = utf8 + *len;
    heap = NULL;

    for ( ;; ) {

        /* a non-ASCII character needs up to 4 bytes besides the NUL */
        if (heap == NULL && (p == last || (*u >= 0x80 && last - p <= 4))) {

            size = 4 * ((u - utf16) + vln_wide_length(u) + 1) + 1;

            heap = (u_char *) vln_alloc(size, vln_files_log());
            if (heap == NULL) {
                vln_set_errno(win32::ERROR_NOT_ENOUGH_MEMORY);
                return NULL;
            }

            if (allocated != NULL) {
                *allocated = size;
            }

            if (p != utf8) {
                vln_memcpy(heap, utf8, p - utf8);
            }

            p = heap + (p - utf8);
            utf8 = heap;
        }

        if (*u < 0x80) {
            *p++ = (u_char) *u;

            if (*u == 0) {
                *len = p - utf8;
                return utf8;
            }

            u++;
            continue;
        }

        /* the NUL ends the text, so two units can always be looked at */
        c = vln_utf16_decode(&u, 2);

        if (c > 0x10ffff) {
            if (heap != NULL) {
                vln_free(heap);
            }

            vln_set_errno(win32::ERROR_NO_UNICODE_TRANSLATION);
            return NULL;
        }

        p = vln_utf8_put(p, c);
    }
}


uint32_t
vln_utf16_decode(win32::WCHAR **u, size_t n)
{
    uint32_t  k, m;

    k = **u;

    if (k < VLN_UTF16_HIGH_FIRST || k > VLN_UTF16_LOW_LAST) {
        (*u)++;
        return k;
    }

    if (k >= VLN_UTF16_LOW_FIRST) {
        (*u)++;
        return VLN_UTF16_INVALID;
    }

    if (n < 2) {
        return VLN_UTF16_INCOMPLETE;
    }

    (*u)++;

    m = **u;

    if (m < VLN_UTF16_LOW_FIRST || m > VLN_UTF16_LOW_LAST) {
        return VLN_UTF16_INVALID;
    }

    (*u)++;

    return ((k - VLN_UTF16_HIGH_FIRST) << 10)
           + (m - VLN_UTF16_LOW_FIRST) + 0x10000;
}


vln_int_t
vln_wname_init(vln_wname_t *wn, u_char *name, size_t reserved)
{
    wn->len = VLN_UTF16_BUFLEN;

    wn->name = vln_utf8_to_wide(wn->buf, name, &wn->len, reserved);

    return (wn->name == NULL) ? VLN_ERROR : VLN_OK;
}


void
vln_wname_free(vln_wname_t *wn)
{
    if (wn->name != NULL && wn->name != wn->buf) {
        vln_free_keep_error(wn->name);
    }

    wn->name = NULL;
}
