/*
 * Renaming onto an existing file.  The system's rename never replaces a
 * target, so the target is moved aside first and removed once the new
 * file is in its place.
 */
#include "vln_files_internal.h"

/* ".", ten digits, ".DELETE" and the NUL */
#define VLN_RENAME_ASIDE_LEN  20


/* Moves the set-aside target back after the new file could not take its
 * place: a failed replacement must not lose the old file. */
static void
vln_win32_rename_restore(u_char *aside, u_char *to, vln_log_t *log)
{
    if (vln_rename_file(aside, to) == 0) {
        vln_log_error(VLN_LOG_CRIT, log, vln_errno,
                      "MoveFile() \"%s\" to \"%s\" failed", aside, to);
    }
}


vln_err_t
vln_win32_rename_file(vln_str_t *from, vln_str_t *to, vln_log_t *log)
{
    u_char      *name;
    uint32_t     num;
    vln_err_t    err;
    vln_uint_t   collision;

    name = (u_char *) vln_alloc(to->len + VLN_RENAME_ASIDE_LEN, log);
    if (name == NULL) {
        return win32::ERROR_NOT_ENOUGH_MEMORY;
    }

    collision = 0;

    for ( ;; ) {
        num = vln_next_temp_number(collision);

        (void) vln_sprintf(name, "%*s.%0muA.DELETE%Z", to->len, to->data, num);

        if (vln_rename_file(to->data, name) != 0) {
            break;
        }

        err = vln_errno;

        if (err == win32::ERROR_ALREADY_EXISTS
            || err == win32::ERROR_FILE_EXISTS)
        {
            collision = 1;
            continue;
        }

        vln_log_error(VLN_LOG_CRIT, log, err,
                      "MoveFile() \"%s\" to \"%s\" failed", to->data, name);
        goto failed;
    }

    if (vln_rename_file(from->data, to->data) == 0) {
        err = vln_errno;

        vln_win32_rename_restore(name, to->data, log);
        goto failed;
    }

    err = 0;

    if (vln_delete_file(name) == 0) {
        vln_log_error(VLN_LOG_CRIT, log, vln_errno,
                      "DeleteFile() \"%s\" failed", name);
    }

failed:

    vln_free(name);

    return err;
}
