/*
 * The alias-name guard: a name must reach its file under exactly that
 * name.  Location rules and access rules match names as text, so a name
 * that the file system would resolve to another file (trailing dots or
 * blanks, "name:stream") could bypass them.
 */
#include "vln_files_internal.h"

typedef enum {
    vln_guard_start = 0,
    vln_guard_normal,
    vln_guard_after_slash,
    vln_guard_after_colon,
    vln_guard_after_dot
} vln_guard_state_e;


static vln_uint_t
vln_guard_is_slash(win32::WCHAR ch)
{
    return ch == '/' || ch == '\\';
}


/*
 * Scans the name: null when it is refused, else the last slash that
 * starts a component (null when there is none).  *refused tells the two
 * null results apart.
 */
static win32::WCHAR *
vln_guard_scan(win32::WCHAR *u, vln_uint_t *refused)
{
    win32::WCHAR       *p, *slash, ch;
    vln_guard_state_e   state;

    state = vln_guard_start;
    slash = NULL;
    *refused = 1;

    for (p = u; *p != 0; p++) {
        ch = *p;

        switch (state) {

        case vln_guard_start:
            if (vln_guard_is_slash(ch)) {
                slash = p;
                state = vln_guard_after_slash;
            }
            break;

        case vln_guard_normal:
            if (ch == ':') {
                state = vln_guard_after_colon;

            } else if (ch == '.' || ch == ' ') {
                state = vln_guard_after_dot;

            } else if (vln_guard_is_slash(ch)) {
                slash = p;
                state = vln_guard_after_slash;
            }
            break;

        case vln_guard_after_slash:
            if (ch == ':') {
                state = vln_guard_after_colon;

            } else if (!vln_guard_is_slash(ch) && ch != '.') {
                state = vln_guard_normal;
            }
            break;

        case vln_guard_after_colon:
            if (!vln_guard_is_slash(ch)) {
                return NULL;
            }

            slash = p;
            state = vln_guard_after_slash;
            break;

        case vln_guard_after_dot:
            if (vln_guard_is_slash(ch) || ch == ':') {
                return NULL;
            }

            if (ch != '.' && ch != ' ') {
                state = vln_guard_normal;
            }
            break;
        }
    }

    if (state == vln_guard_after_dot) {
        return NULL;
    }

    *refused = 0;

    return slash;
}


static vln_uint_t
vln_guard_same_name(win32::WCHAR *a, win32::WCHAR *b, size_t n)
{
    win32::WCHAR  ca, cb;

    while (n--) {
        ca = *a++;
        cb = *b++;

        if (ca >= 'A' && ca <= 'Z') {
            ca = (win32::WCHAR) (ca | 0x20);
        }

        if (cb >= 'A' && cb <= 'Z') {
            cb = (win32::WCHAR) (cb | 0x20);
        }

        if (ca != cb) {
            return 0;
        }
    }

    return 1;
}


/* Asks the system for the long form of the name u, len units with the
 * NUL: 0 when it is the name itself. */
static vln_int_t
vln_guard_long_name(win32::WCHAR *u, size_t len, vln_uint_t parent)
{
    vln_err_t      err;
    win32::DWORD   n;
    win32::WCHAR  *lu;

    lu = (win32::WCHAR *) vln_alloc(len * sizeof(win32::WCHAR),
                                    vln_files_log());
    if (lu == NULL) {
        vln_set_errno(win32::ERROR_NOT_ENOUGH_MEMORY);
        return -1;
    }

    n = win32::GetLongPathNameW(u, lu, (win32::DWORD) len);

    if (n == 0) {
        err = vln_errno;

        /* the missing object is the directory the name would go in */
        if (parent && err == win32::ERROR_FILE_NOT_FOUND) {
            err = win32::ERROR_PATH_NOT_FOUND;
        }

        vln_free(lu);
        vln_set_errno(err);
        return -1;
    }

    if (n != len - 1 || !vln_guard_same_name(u, lu, n)) {
        vln_free(lu);
        vln_set_errno(win32::ERROR_FILE_NOT_FOUND);
        return -1;
    }

    vln_free(lu);

    return 0;
}


vln_int_t
vln_file_name_guard_open(win32::WCHAR *u, size_t len)
{
    vln_uint_t  refused;

    if (win32::SHORT_NAME_ALIASES) {
        return vln_file_name_guard(u, len, 0);
    }

    /* without aliases the long form of an existing name is the name: the
     * open or status call that follows finds a missing one as the query
     * would, with the same code, so only the text is examined here */
    (void) vln_guard_scan(u, &refused);

    if (refused) {
        vln_set_errno(win32::ERROR_FILE_NOT_FOUND);
        return -1;
    }

    return 0;
}


vln_int_t
vln_file_name_guard(win32::WCHAR *u, size_t len, vln_uint_t dirname)
{
    vln_int_t      rc;
    vln_uint_t     refused;
    win32::WCHAR  *slash, *cut, saved;

    slash = vln_guard_scan(u, &refused);

    if (refused) {
        vln_set_errno(win32::ERROR_FILE_NOT_FOUND);
        return -1;
    }

    cut = NULL;
    saved = 0;

    if (dirname && slash != NULL) {
        /* a name in the root directory: the parent is "/" itself */
        cut = (slash == u) ? slash + 1 : slash;
        saved = *cut;
        *cut = 0;
        len = cut - u + 1;
    }

    rc = vln_guard_long_name(u, len, cut != NULL);

    if (cut != NULL) {
        *cut = saved;
    }

    return rc;
}
