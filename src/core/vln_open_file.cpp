/*
 * Opening and examining a file by name for the open file cache, and the
 * lookup without a cache.
 */
#include "vln_core.h"
#include "vln_open_file_cache.h"


/* Files at most this large get no read-ahead. */
#define VLN_MIN_READ_AHEAD  131072


void
vln_open_file_close_fd(vln_fd_t fd, vln_str_t *name, vln_log_t *log)
{
    if (vln_close_file(fd) == VLN_FILE_ERROR) {
        vln_log_error(VLN_LOG_ALERT, log, vln_errno,
                      vln_close_file_n " \"%V\" failed", name);
    }
}


/* Fills what a lookup tells of the file from its information. */
static void
vln_open_file_examine(vln_open_file_info_t *of, vln_file_info_t *fi)
{
    of->mtime = vln_file_mtime(fi);
    of->size = vln_file_size(fi);
    of->fs_size = vln_file_fs_size(fi);
    of->is_dir = vln_is_dir(fi);
    // Whatever is not a directory counts as a file here. The link and exec bits are cleared, so no
    // value from an earlier lookup survives.
    of->is_file = !of->is_dir;
    of->is_link = 0;
    of->is_exec = 0;
}


static vln_int_t
vln_open_file_failed(vln_open_file_info_t *of, const char *failed)
{
    of->err = vln_errno;
    of->failed = failed;
    // A handle passed in for revalidation is forgotten here, not closed: the cache entry still
    // holds it in file->fd, so a caller cleaning up through of->fd cannot close it a second time.
    of->fd = VLN_INVALID_FILE;

    return VLN_ERROR;
}


vln_int_t
vln_open_and_stat_file(vln_str_t *name, vln_open_file_info_t *of,
    vln_log_t *log)
{
    vln_fd_t         fd;
    vln_file_info_t  fi;

    // Revalidation asks for the identity by path. If it equals of->uniq, the handle passed in
    // stays and only the size, times and kind are refreshed; if not, control falls through and
    // opens the file that now has the name.
    if (of->fd != VLN_INVALID_FILE) {
        if (vln_file_info(name->data, &fi) == 0) {
            /* a log that went away (rotated) is made again below */
            if (!of->log) {
                return vln_open_file_failed(of, vln_file_info_n);
            }

        } else if (vln_file_uniq(&fi) == of->uniq) {
            vln_open_file_examine(of, &fi);
            return VLN_OK;
        }

    } else if (of->test_dir) {
        if (vln_file_info(name->data, &fi) == 0) {
            return vln_open_file_failed(of, vln_file_info_n);
        }

        if (vln_is_dir(&fi)) {
            of->uniq = 0;
            vln_open_file_examine(of, &fi);
            return VLN_OK;
        }
    }

    if (!of->log) {
        fd = vln_open_file(name->data, VLN_FILE_RDONLY|VLN_FILE_NONBLOCK,
                           VLN_FILE_OPEN, 0);

    } else {
        fd = vln_open_file(name->data, VLN_FILE_APPEND,
                           VLN_FILE_CREATE_OR_OPEN, VLN_FILE_DEFAULT_ACCESS);
    }

    if (fd == VLN_INVALID_FILE) {
        return vln_open_file_failed(of, "CreateFile()");
    }

    // From here a failure or a directory leaves no handle in of; the old one, if any, is left to
    // its cache entry.
    of->fd = VLN_INVALID_FILE;

    if (vln_fd_info(fd, &fi) == 0) {
        vln_log_error(VLN_LOG_CRIT, log, vln_errno,
                      vln_fd_info_n " \"%V\" failed", name);
        vln_open_file_close_fd(fd, name, log);
        // With err 0, vln_open_file_uncacheable refuses the result even when of->errors is set, so
        // an internal failure is not cached as the file's state.
        of->err = 0;
        return VLN_ERROR;
    }

    if (vln_is_dir(&fi)) {
        vln_open_file_close_fd(fd, name, log);

    } else {
        of->fd = fd;

        if (of->read_ahead && vln_file_size(&fi) > VLN_MIN_READ_AHEAD) {
            /* a hint the platform may not take: nothing to report */
            (void) vln_read_ahead(fd, of->read_ahead);
        }

        // The limit is inclusive: with directio 4096, a file of 4096 bytes switches and one of
        // 4095 does not. If switching fails, the handle is still returned, with is_directio left
        // as it came in.
        if (of->directio <= vln_file_size(&fi)) {
            if (vln_directio_on(fd) == VLN_FILE_ERROR) {
                vln_log_error(VLN_LOG_ALERT, log, vln_errno,
                              vln_directio_on_n " \"%V\" failed", name);

            } else {
                of->is_directio = 1;
            }
        }
    }

    of->uniq = vln_file_uniq(&fi);
    vln_open_file_examine(of, &fi);

    return VLN_OK;
}


vln_int_t
vln_open_uncached_file(vln_str_t *name, vln_open_file_info_t *of,
    vln_pool_t *pool)
{
    vln_int_t                 rc;
    vln_file_info_t           fi;
    vln_pool_cleanup_t       *cln;
    vln_pool_cleanup_file_t  *clnf;

    if (of->test_only) {
        if (vln_file_info(name->data, &fi) == 0) {
            return vln_open_file_failed(of, vln_file_info_n);
        }

        of->uniq = 0;
        vln_open_file_examine(of, &fi);

        return VLN_OK;
    }

    // Reserved before the open, so that running out of memory cannot leave an open handle without
    // an owner.
    cln = vln_pool_cleanup_add(pool, sizeof(vln_pool_cleanup_file_t));
    if (cln == NULL) {
        return VLN_ERROR;
    }

    rc = vln_open_and_stat_file(name, of, pool->log);

    if (rc == VLN_OK && !of->is_dir) {
        cln->handler = vln_pool_cleanup_file;
        clnf = (vln_pool_cleanup_file_t *) cln->data;

        clnf->fd = of->fd;
        // Only the pointer is stored, so the name's bytes must last until the pool's cleanups run.
        clnf->name = name->data;
        clnf->log = pool->log;
    }

    return rc;
}
