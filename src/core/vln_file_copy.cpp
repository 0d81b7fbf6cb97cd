/*
 * Putting files in place: creating the directories on the way, copying,
 * and renaming with every fallback a rename may need.
 */
#include "vln_core.h"

// Moves files to their final names, with a chain of fallbacks behind a plain rename.
// vln_ext_rename_file tries the rename first and lets the system error choose the next step: make
// the missing directories, replace an existing target, or copy across volumes. The copy goes to a
// numbered name beside the target and is then renamed, so a partly written file does not appear
// under the final name. Failures are logged where they happen, and a zeroed err keeps them from
// being logged twice.
#define VLN_COPY_BUF_SIZE  65536


// What follows the last slash is taken as the file's own name and is not created: "/a/b/f" makes
// "/a" and "/a/b".
vln_err_t
vln_create_full_path(u_char *dir, vln_uint_t access)
{
    u_char     *p;
    vln_err_t   err;

    err = 0;

    /* the leading "/" is the root, which always exists */
    for (p = dir + 1; *p; p++) {

        if (*p != '/') {
            continue;
        }

        *p = '\0';

        if (vln_create_dir(dir, access) == 0) {
            err = vln_errno;

            switch (err) {

            case win32::ERROR_ALREADY_EXISTS:
                // This also forgets an earlier access refusal: if a deeper directory exists, the
                // refused one above it must exist as well.
                err = 0;
                break;

            /* a directory we may not create can still exist below us */
            case win32::ERROR_ACCESS_DENIED:
                break;

            default:
                // Returns with the slash still replaced by a NUL, so that the caller can log the
                // directory that failed and must then repair the name.
                return err;
            }
        }

        *p = '/';
    }

    return err;
}


// Settles the size and time of the copy, taking from the open source whatever the caller left at
// -1.
static vln_int_t
vln_copy_file_figures(vln_fd_t fd, u_char *from, vln_copy_file_t *cf,
    vln_off_t *size, vln_time_sec_t *time)
{
    vln_file_info_t  fi;

    *size = cf->size;
    *time = cf->time;

    if (cf->size != -1 && cf->access != 0 && cf->time != -1) {
        return VLN_OK;
    }

    if (vln_fd_info(fd, &fi) == 0) {
        vln_log_error(VLN_LOG_ALERT, cf->log, vln_errno,
                      "GetFileInformationByHandle() \"%s\" failed", from);
        return VLN_ERROR;
    }

    if (cf->size == -1) {
        *size = vln_file_size(&fi);
    }

    if (cf->time == -1) {
        *time = vln_file_mtime(&fi);
    }

    return VLN_OK;
}


// Copies exactly size bytes in blocks of at most len. With 150000 bytes and a 65536-byte buffer
// the blocks are 65536, 65536 and 18928. A size of zero does nothing and succeeds.
static vln_int_t
vln_copy_file_data(vln_fd_t fd, u_char *from, vln_fd_t nfd, u_char *to,
    u_char *buf, size_t len, vln_off_t size, vln_log_t *log)
{
    size_t   n;
    ssize_t  r;

    while (size > 0) {

        n = (size_t) vln_min((vln_off_t) len, size);

        r = vln_read_fd(fd, buf, n);

        if (r == -1) {
            vln_log_error(VLN_LOG_ALERT, log, vln_errno,
                          "ReadFile() \"%s\" failed", from);
            return VLN_ERROR;
        }

        // A short read means the source holds less than the size settled before; going on would
        // leave a copy of the wrong length.
        if ((size_t) r != n) {
            vln_log_error(VLN_LOG_ALERT, log, 0,
                          "ReadFile() has read only %z of %O from %s",
                          r, (vln_off_t) n, from);
            return VLN_ERROR;
        }

        r = vln_write_fd(nfd, buf, n);

        if (r == -1) {
            vln_log_error(VLN_LOG_ALERT, log, vln_errno,
                          "WriteFile() \"%s\" failed", to);
            return VLN_ERROR;
        }

        if ((size_t) r != n) {
            vln_log_error(VLN_LOG_ALERT, log, 0,
                          "WriteFile() has written only %z of %O to %s",
                          r, (vln_off_t) n, to);
            return VLN_ERROR;
        }

        size -= n;
    }

    return VLN_OK;
}


/* Only a regular file is removed after a failed copy: the target may be
 * a device such as /dev/full, which must never be unlinked. */
static vln_uint_t
vln_copy_file_removable(vln_fd_t fd)
{
    vln_file_info_t  fi;

    // When the handle cannot be queried the answer is no: a leftover file is preferred to deleting
    // something unknown.
    if (vln_fd_info(fd, &fi) == 0) {
        return 0;
    }

    return (fi.dwFileAttributes
            & (win32::FILE_ATTRIBUTE_DEVICE | win32::FILE_ATTRIBUTE_DIRECTORY))
           == 0;
}


// A failed close is only logged and does not change the result of the copy.
static void
vln_copy_file_close(vln_fd_t fd, u_char *name, vln_log_t *log)
{
    if (vln_close_file(fd) == 0) {
        vln_log_error(VLN_LOG_ALERT, log, vln_errno,
                      "CloseHandle() \"%s\" failed", name);
    }
}


vln_int_t
vln_copy_file(u_char *from, u_char *to, vln_copy_file_t *cf)
{
    size_t           len;
    u_char          *buf;
    vln_fd_t         fd, nfd;
    vln_int_t        rc;
    vln_uint_t       removable;
    vln_off_t        size;
    vln_time_sec_t   time;

    // Stays an error until the last step has succeeded, so each jump to the shared exit reports
    // failure and triggers the removal of the partial copy.
    rc = VLN_ERROR;
    buf = NULL;
    nfd = VLN_INVALID_FILE;

    fd = vln_open_file(from, VLN_FILE_RDONLY, VLN_FILE_OPEN, 0);

    if (fd == VLN_INVALID_FILE) {
        vln_log_error(VLN_LOG_CRIT, cf->log, vln_errno,
                      "CreateFile() \"%s\" failed", from);
        return VLN_ERROR;
    }

    if (vln_copy_file_figures(fd, from, cf, &size, &time) != VLN_OK) {
        goto failed;
    }

    len = cf->buf_size ? cf->buf_size : VLN_COPY_BUF_SIZE;

    // A small file needs no full buffer. An empty one brings len to 0, and the allocation below
    // then asks for one byte so that its result is not ambiguous.
    if ((vln_off_t) len > size) {
        len = (size_t) size;
    }

    buf = (u_char *) vln_alloc(len ? len : 1, cf->log);
    if (buf == NULL) {
        goto failed;
    }

    // Opening truncates an existing target, so it waits until the source, its figures and the
    // buffer are all in hand.
    nfd = vln_open_file(to, VLN_FILE_WRONLY, VLN_FILE_TRUNCATE, cf->access);

    if (nfd == VLN_INVALID_FILE) {
        vln_log_error(VLN_LOG_CRIT, cf->log, vln_errno,
                      "CreateFile() \"%s\" failed", to);
        goto failed;
    }

    if (vln_copy_file_data(fd, from, nfd, to, buf, len, size, cf->log)
        != VLN_OK)
    {
        goto failed;
    }

    // Comes after the data, since later writes would move the modification time again.
    if (vln_set_file_time(to, nfd, time) != VLN_OK) {
        vln_log_error(VLN_LOG_ALERT, cf->log, vln_errno,
                      "SetFileTime() \"%s\" failed", to);
        goto failed;
    }

    rc = VLN_OK;

failed:

    if (nfd != VLN_INVALID_FILE) {
        // Asked before the close because the query needs the open handle; the deletion itself
        // follows the close.
        removable = (rc != VLN_OK) && vln_copy_file_removable(nfd);

        vln_copy_file_close(nfd, to, cf->log);

        /* a copy cut short (a full disk) must not pass for the file */
        if (removable && vln_delete_file(to) == 0) {
            vln_log_error(VLN_LOG_CRIT, cf->log, vln_errno,
                          "DeleteFile() \"%s\" failed", to);
        }
    }

    vln_copy_file_close(fd, from, cf->log);

    if (buf != NULL) {
        vln_free(buf);
    }

    return rc;
}


/* Moves src into place through a copy next to the target: a rename
 * cannot cross volumes.  VLN_OK; VLN_ERROR with nothing left over; or
 * VLN_DONE when the copy is in place but src could not be removed
 * (logged). */
static vln_int_t
vln_ext_rename_copy(vln_str_t *src, vln_str_t *to, vln_ext_rename_file_t *ext)
{
    u_char           *name;
    vln_err_t         err;
    vln_str_t         copy;
    vln_copy_file_t   cf;

    // Room for the target name, a dot, ten digits and the NUL: "/c/a" needs 4 + 1 + 10 + 1 = 16
    // bytes.
    name = (u_char *) vln_alloc(to->len + 1 + 10 + 1, ext->log);
    if (name == NULL) {
        return VLN_ERROR;
    }

    (void) vln_sprintf(name, "%*s.%010uD%Z", to->len, to->data,
                       vln_next_temp_number(0));

    cf.size = -1;
    cf.buf_size = 0;
    cf.access = ext->access;
    cf.time = ext->time;
    cf.log = ext->log;

    if (vln_copy_file(src->data, name, &cf) != VLN_OK) {
        vln_free(name);
        return VLN_ERROR;
    }

    err = 0;

    // Source and destination now share a directory, so this rename avoids the volume boundary that
    // stopped the first one.
    if (vln_rename_file(name, to->data) == 0) {
        err = vln_errno;

        /* the target may be there already: replace it as a rename would */
        if (err == win32::ERROR_ALREADY_EXISTS
            || err == win32::ERROR_FILE_EXISTS)
        {
            copy.len = vln_strlen(name);
            copy.data = name;

            err = vln_win32_rename_file(&copy, to, ext->log);
        }
    }

    if (err != 0) {
        vln_log_error(VLN_LOG_CRIT, ext->log, err,
                      "MoveFile() \"%s\" to \"%s\" failed", name, to->data);

        if (vln_delete_file(name) == 0) {
            vln_log_error(VLN_LOG_CRIT, ext->log, vln_errno,
                          "DeleteFile() \"%s\" failed", name);
        }

        vln_free(name);
        return VLN_ERROR;
    }

    vln_free(name);

    // The source goes last, once the copy has its final name, so a failure before this point
    // leaves it intact.
    if (vln_delete_file(src->data) == 0) {
        vln_log_error(VLN_LOG_CRIT, ext->log, vln_errno,
                      "DeleteFile() \"%s\" failed", src->data);
        return VLN_DONE;
    }

    return VLN_OK;
}


/* Creates the directories of to and renames again.  0 when the rename
 * worked, the rename's error, or VLN_ERROR_NO_RENAME (logged) when a
 * directory could not be made. */
#define VLN_ERROR_NO_RENAME  ((vln_err_t) -1)

static vln_err_t
vln_ext_rename_create_path(vln_str_t *src, vln_str_t *to,
    vln_ext_rename_file_t *ext)
{
    u_char     *p;
    vln_err_t   err;

    err = vln_create_full_path(to->data, ext->path_access);

    if (err != 0) {
        vln_log_error(VLN_LOG_CRIT, ext->log, err,
                      "CreateDirectory() \"%s\" failed", to->data);

        /* the caller's name was cut at the directory that failed */
        p = to->data + vln_strlen(to->data);

        // An access refusal can also be returned after the whole name was walked. Then p is at the
        // final NUL, which must stay in place.
        if (p < to->data + to->len) {
            *p = '/';
        }

        return VLN_ERROR_NO_RENAME;
    }

    if (vln_rename_file(src->data, to->data) != 0) {
        return 0;
    }

    // The second rename can fail for a new reason, such as an existing target or another volume,
    // and the caller runs this error through its remaining fallbacks.
    return vln_errno;
}


vln_int_t
vln_ext_rename_file(vln_str_t *src, vln_str_t *to, vln_ext_rename_file_t *ext)
{
    vln_err_t  err;

    // Done while the file still has its source name, so it arrives with the right time.
    if (ext->time != -1) {
        if (vln_set_file_time(src->data, ext->fd, ext->time) != VLN_OK) {
            vln_log_error(VLN_LOG_CRIT, ext->log, vln_errno,
                          "SetFileTime() \"%s\" failed", src->data);
            // Already logged, and no rename was tried, so the final message is suppressed.
            err = 0;
            goto failed;
        }
    }

    if (vln_rename_file(src->data, to->data) != 0) {
        return VLN_OK;
    }

    err = vln_errno;

    if (err == win32::ERROR_PATH_NOT_FOUND) {

        if (!ext->create_path) {
            goto failed;
        }

        err = vln_ext_rename_create_path(src, to, ext);

        if (err == 0) {
            return VLN_OK;
        }

        if (err == VLN_ERROR_NO_RENAME) {
            err = 0;
            goto failed;
        }
    }

    // These tests are separate and not an else chain, because each fallback may leave an error
    // that the next one handles.
    if (err == win32::ERROR_ALREADY_EXISTS || err == win32::ERROR_FILE_EXISTS) {
        err = vln_win32_rename_file(src, to, ext->log);

        if (err == 0) {
            return VLN_OK;
        }
    }

    if (err == win32::ERROR_NOT_SAME_DEVICE) {
        switch (vln_ext_rename_copy(src, to, ext)) {

        case VLN_OK:
            return VLN_OK;

        // The target is in place but the source could not be deleted; returning here avoids a
        // second attempt under the failed label.
        case VLN_DONE:
            return VLN_ERROR;

        default:
            // The copy has logged its own failure; only the optional removal of the source is left
            // to do.
            err = 0;
        }
    }

failed:

    if (ext->delete_file) {
        if (vln_delete_file(src->data) == 0) {
            vln_log_error(VLN_LOG_CRIT, ext->log, vln_errno,
                          "DeleteFile() \"%s\" failed", src->data);
        }
    }

    if (err) {
        vln_log_error(VLN_LOG_CRIT, ext->log, err,
                      "MoveFile() \"%s\" to \"%s\" failed",
                      src->data, to->data);
    }

    return VLN_ERROR;
}
