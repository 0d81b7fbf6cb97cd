/*
 * File-name patterns (the file masks of "include"): matches come from a
 * directory search in the system's byte order of names.
 */
#include "vln_files_internal.h"


// Walks the matches of a file mask with the system's directory search. Opening already fetches the
// first entry, so gl->ready marks it as unread and vln_glob_next hands it out before asking for
// another. vln_read_glob joins the pattern's directory part and the entry name in a heap string
// owned by gl; the caller's name shares those bytes, which the next read or the close frees. Set
// pattern, test and log first, then open, read until the result is not VLN_OK, and close.
vln_int_t
vln_open_glob(vln_glob_t *gl)
{
    u_char       *p;
    vln_err_t     err;
    vln_wname_t   wn;

    // Set before anything can fail, so that vln_close_glob finds no handle after a failed open.
    gl->dir = win32::INVALID_HANDLE_VALUE;
    gl->ready = 0;
    gl->no_match = 0;
    gl->name.len = 0;
    gl->name.data = NULL;

    if (vln_wname_init(&wn, gl->pattern, 0) != VLN_OK) {
        return VLN_ERROR;
    }

    gl->dir = win32::FindFirstFileW(wn.name, &gl->finddata);

    vln_wname_free(&wn);

    if (gl->dir == win32::INVALID_HANDLE_VALUE) {
        err = vln_errno;

        if ((err == win32::ERROR_FILE_NOT_FOUND
             || err == win32::ERROR_PATH_NOT_FOUND)
            && gl->test)
        {
            gl->no_match = 1;
            return VLN_OK;
        }

        return VLN_ERROR;
    }

    /* the matches are names in the pattern's directory */
    gl->last = 0;

    for (p = gl->pattern; *p; p++) {
        if (vln_path_separator(*p)) {
            gl->last = p - gl->pattern + 1;
        }
    }

    gl->ready = 1;

    return VLN_OK;
}


// Matches exactly "." and ".."; names such as ".htaccess" or "..a" are kept.
static vln_uint_t
vln_glob_dot_entry(win32::WCHAR *name)
{
    return name[0] == '.'
           && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}


/* Finds the next entry that is a match: "." and ".." are the directory
 * itself and its parent, never files a pattern means. */
static vln_int_t
vln_glob_next(vln_glob_t *gl)
{
    vln_err_t  err;

    for ( ;; ) {
        if (gl->ready) {
            gl->ready = 0;

        } else if (win32::FindNextFileW(gl->dir, &gl->finddata) == 0) {
            err = vln_errno;

            if (err == win32::ERROR_NO_MORE_FILES) {
                return VLN_DONE;
            }

            vln_log_error(VLN_LOG_ALERT, gl->log, err,
                          "FindNextFile(%s) failed", gl->pattern);
            return VLN_ERROR;
        }

        if (!vln_glob_dot_entry(gl->finddata.cFileName)) {
            return VLN_OK;
        }
    }
}


vln_int_t
vln_read_glob(vln_glob_t *gl, vln_str_t *name)
{
    u_char     *p, *entry;
    size_t      len;
    vln_int_t   rc;
    u_char      buf[VLN_UTF8_BUFLEN];

    if (gl->no_match) {
        return VLN_DONE;
    }

    if (gl->name.data != NULL) {
        vln_free(gl->name.data);
        gl->name.data = NULL;
        gl->name.len = 0;
    }

    rc = vln_glob_next(gl);
    if (rc != VLN_OK) {
        return rc;
    }

    len = sizeof(buf);

    entry = vln_wide_to_utf8(buf, gl->finddata.cFileName, &len, NULL);
    if (entry == NULL) {
        return VLN_ERROR;
    }

    len--;

    // For "conf/" and "a.conf" this is 5 + 6 + 1 = 12 bytes, the last for the NUL.
    p = (u_char *) vln_alloc(gl->last + len + 1, gl->log);
    if (p == NULL) {
        rc = VLN_ERROR;
        goto done;
    }

    gl->name.data = p;
    gl->name.len = gl->last + len;

    p = vln_cpymem(p, gl->pattern, gl->last);
    p = vln_cpymem(p, entry, len);
    *p = '\0';

    *name = gl->name;

    rc = VLN_OK;

done:

    // Only a name too long for buf was put on the heap.
    if (entry != buf) {
        vln_free(entry);
    }

    return rc;
}


void
vln_close_glob(vln_glob_t *gl)
{
    if (gl->name.data != NULL) {
        vln_free(gl->name.data);
        gl->name.data = NULL;
    }

    // No search handle exists after a failed open or one without matches.
    if (gl->dir == win32::INVALID_HANDLE_VALUE) {
        return;
    }

    if (win32::FindClose(gl->dir) == 0) {
        vln_log_error(VLN_LOG_ALERT, gl->log, vln_errno,
                      "FindClose(%s) failed", gl->pattern);
    }

    gl->dir = win32::INVALID_HANDLE_VALUE;
}
