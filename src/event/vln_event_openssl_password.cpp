/*
 * Pass-phrase files: one pass phrase a line, kept in pools that zero
 * them when they go.
 */
#include "vln_core.h"
#include "vln_event_openssl_internal.h"


// The buffer must hold a whole line with its line end, because lines are split in place: 4095
// bytes and an LF fit, while 4096 bytes with no LF end the read as too long.
#define VLN_SSL_PASSWORD_BUFFER_SIZE  4096


// Works on the list as it stands when the pool goes: elts and nelts are read here, not at
// registration, since later pushes may have moved and grown the array.
static void
vln_ssl_passwords_cleanup(void *data)
{
    vln_str_t    *pwd;
    vln_uint_t    i;
    vln_array_t  *passwords;

    passwords = (vln_array_t *) data;
    pwd = (vln_str_t *) passwords->elts;

    for (i = 0; i < passwords->nelts; i++) {
        vln_explicit_memzero(pwd[i].data, pwd[i].len);
    }
}


/* A list of room n in pool, zeroed when the pool goes. */
static vln_array_t *
vln_ssl_passwords_create(vln_pool_t *pool, vln_uint_t n)
{
    vln_array_t         *passwords;
    vln_pool_cleanup_t  *cln;

    passwords = vln_array_create(pool, n, sizeof(vln_str_t));
    if (passwords == NULL) {
        return NULL;
    }

    // The cleanup is registered while the list is still empty, so when a later push fails, the
    // pass phrases already copied are still zeroed.
    cln = vln_pool_cleanup_add(pool, 0);
    if (cln == NULL) {
        return NULL;
    }

    cln->handler = vln_ssl_passwords_cleanup;
    cln->data = passwords;

    return passwords;
}


static vln_int_t
vln_ssl_password_push(vln_array_t *passwords, vln_pool_t *pool, u_char *p,
    size_t len)
{
    vln_str_t  *pwd;

    pwd = (vln_str_t *) vln_array_push(passwords);
    if (pwd == NULL) {
        return VLN_ERROR;
    }

    pwd->len = len;
    // The extra byte takes a NUL that len does not count, so data can also be used as a C string.
    pwd->data = (u_char *) vln_pnalloc(pool, len + 1);
    if (pwd->data == NULL) {
        // The slot already counts in nelts; with the old len the cleanup would write through a
        // null pointer.
        pwd->len = 0;
        return VLN_ERROR;
    }

    vln_memcpy(pwd->data, p, len);
    pwd->data[len] = '\0';

    return VLN_OK;
}


/* Splits the lines of buf[0..n); what is left of an unfinished line is
 * moved to the front, its length returned.  last: the file ended. */
static ssize_t
vln_ssl_password_lines(vln_array_t *passwords, vln_pool_t *pool, u_char *buf,
    size_t n, vln_uint_t last)
{
    u_char  *p, *start, *end, *lf;
    size_t   len;

    start = buf;
    end = buf + n;

    // With "ab", CR, LF, "cd" (n = 6) the first turn pushes "ab" and start becomes 4; then no LF
    // is left, so "cd" moves to the front and 2 is returned. With last set, "cd" is pushed too and
    // 0 returned.
    for ( ;; ) {
        lf = (u_char *) vln_strlchr(start, end, LF);

        if (lf == NULL) {
            if (!last) {
                break;
            }

            lf = end;
        }

        p = lf;
        // A CR that ends one read stays in the unfinished part, so it is still dropped when its LF
        // comes with the next read.
        if (p > start && p[-1] == CR) {
            p--;
        }

        len = p - start;

        // Empty lines are skipped here; an empty pass phrase enters the list just through the
        // caller's fallback.
        if (len && vln_ssl_password_push(passwords, pool, start, len)
                   != VLN_OK)
        {
            return VLN_ERROR;
        }

        if (lf == end) {
            return 0;
        }

        start = lf + 1;
    }

    len = end - start;
    vln_memmove(buf, start, len);

    return (ssize_t) len;
}


vln_array_t *
vln_ssl_read_password_file(vln_conf_t *cf, vln_str_t *file)
{
    u_char        buf[VLN_SSL_PASSWORD_BUFFER_SIZE];
    size_t        have;
    ssize_t       left;
    vln_fd_t      fd;
    win32::DWORD  n;
    vln_array_t  *passwords, *result;

    result = NULL;

    if (vln_ssl_full_name(cf, file) != VLN_OK) {
        return NULL;
    }

    passwords = vln_ssl_passwords_create(cf->temp_pool, 4);
    if (passwords == NULL) {
        return NULL;
    }

    fd = vln_open_file(file->data, VLN_FILE_RDONLY, VLN_FILE_OPEN, 0);

    if (fd == VLN_INVALID_FILE) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, vln_errno,
                           "CreateFile() \"%s\" failed", file->data);
        return NULL;
    }

    have = 0;

    for ( ;; ) {
        if (!win32::ReadFile(fd, buf + have, sizeof(buf) - have, &n, NULL)) {
            vln_conf_log_error(VLN_LOG_EMERG, cf, vln_errno,
                               "ReadFile() \"%s\" failed", file->data);
            goto done;
        }

        left = vln_ssl_password_lines(passwords, cf->temp_pool, buf,
                                      have + n, n == 0);
        if (left == VLN_ERROR) {
            goto done;
        }

        if (n == 0) {
            break;
        }

        have = (size_t) left;

        // With no room left the next ReadFile() would ask for 0 bytes and get 0, which would look
        // like the end of the file.
        if (have == sizeof(buf)) {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                               "too long line in \"%s\"", file->data);
            goto done;
        }
    }

    // A file without a pass phrase yields one empty entry, so a returned list has at least one
    // element.
    if (passwords->nelts == 0
        && vln_ssl_password_push(passwords, cf->temp_pool, buf, 0) != VLN_OK)
    {
        goto done;
    }

    result = passwords;

done:

    if (!vln_close_file(fd)) {
        vln_conf_log_error(VLN_LOG_ALERT, cf, vln_errno,
                           "CloseHandle() \"%s\" failed", file->data);
    }

    // Success and failure both pass here once the file is open, as buf still holds pass phrases in
    // clear.
    vln_explicit_memzero(buf, sizeof(buf));

    return result;
}


// Deep copy from the list's own pool into cf->pool, for use after the temporary pool is gone. NULL
// input gives the shared empty list, because a NULL result means failure.
vln_array_t *
vln_ssl_preserve_passwords(vln_conf_t *cf, vln_array_t *passwords)
{
    vln_str_t    *pwd;
    vln_uint_t    i;
    vln_array_t  *copy;

    if (passwords == NULL) {
        return &vln_ssl_empty_passwords;
    }

    copy = vln_ssl_passwords_create(cf->pool, passwords->nelts ? passwords->nelts : 1);
    if (copy == NULL) {
        return NULL;
    }

    pwd = (vln_str_t *) passwords->elts;

    for (i = 0; i < passwords->nelts; i++) {
        if (vln_ssl_password_push(copy, cf->pool, pwd[i].data, pwd[i].len)
            != VLN_OK)
        {
            return NULL;
        }
    }

    return copy;
}
