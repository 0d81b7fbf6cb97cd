/*
 * Writing access-log lines: to a fixed file (plain or as gzip members),
 * to the file a path with variables names, and the buffers in front of
 * fixed files with their flush timers.
 */
#include "vln_http_log_module.h"


static void vln_http_log_flush_handler(vln_event_t *ev);


vln_int_t
vln_http_log_init_buffer(vln_conf_t *cf, vln_open_file_t *file, ssize_t size,
    vln_msec_t flush, vln_int_t gzip)
{
    vln_http_log_buf_t  *buffer;

    buffer = (vln_http_log_buf_t *) vln_pcalloc(cf->pool,
                                                sizeof(vln_http_log_buf_t));
    if (buffer == NULL) {
        return VLN_ERROR;
    }

    buffer->start = (u_char *) vln_pnalloc(cf->pool, size);
    if (buffer->start == NULL) {
        return VLN_ERROR;
    }

    buffer->pos = buffer->start;
    buffer->last = buffer->start + size;

    if (flush) {
        buffer->event = (vln_event_t *) vln_pcalloc(cf->pool,
                                                    sizeof(vln_event_t));
        if (buffer->event == NULL) {
            return VLN_ERROR;
        }

        buffer->event->data = file;
        buffer->event->handler = vln_http_log_flush_handler;
        buffer->event->log = &cf->cycle->new_log;
        /* a quitting worker does not wait for it: exit flushes anyway */
        buffer->event->cancelable = 1;

        buffer->flush = flush;
    }

    buffer->gzip = gzip;

    file->flush = vln_http_log_flush;
    file->data = buffer;

    return VLN_OK;
}


vln_uint_t
vln_http_log_unsafe_name(u_char *name, size_t len)
{
    u_char  *p, *last;

    last = name + len;

    for (p = name; p < last; p++) {

        /* the system would stop the name there, dropping the suffix the
         * configuration put after the variable ("$var.log") */
        if (p[0] == '\0') {
            return 1;
        }

        if (p[0] != '.' || p + 1 >= last || p[1] != '.') {
            continue;
        }

        if ((p == name || p[-1] == '/' || p[-1] == '\\')
            && (p + 2 == last || p[2] == '/' || p[2] == '\\'))
        {
            return 1;
        }
    }

    return 0;
}


/*
 * Writes to the file that log's path names for sub; *name becomes the
 * name.  A line that cannot be placed is dropped and reported as
 * written, so that only write errors reach the caller.
 */
static ssize_t
vln_http_log_script_write(vln_http_log_subject_t *sub,
    vln_http_log_script_t *script, u_char **name, u_char *buf, size_t len)
{
    vln_str_t                   log;
    vln_open_file_info_t        of;
    vln_http_log_file_cache_t  *files;

    if (sub->kind->path(sub->data, script, &log) != VLN_OK) {
        return (ssize_t) len;
    }

    *name = log.data;

    /* a value such as $arg_f must not walk out of the log directory */
    if (vln_http_log_unsafe_name(log.data, log.len)) {
        vln_log_error(VLN_LOG_ERR, sub->log, 0,
                      "unsafe log file name \"%s\"", log.data);
        return (ssize_t) len;
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, sub->log, 0, "log \"%s\"", log.data);

    files = sub->files;

    vln_memzero(&of, sizeof(vln_open_file_info_t));

    of.fd = VLN_INVALID_FILE;
    of.log = 1;
    of.valid = files->valid;
    of.min_uses = files->min_uses;
    of.directio = VLN_MAX_OFF_T_VALUE;

    if (vln_open_cached_file(files->cache, &log, &of, sub->pool) != VLN_OK) {
        if (of.err) {
            vln_log_error(VLN_LOG_CRIT, sub->log, of.err,
                          "%s \"%s\" failed", of.failed, log.data);
        }

        return (ssize_t) len;
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, sub->log, 0, "log #%d", of.fd);

    return vln_write_fd(of.fd, buf, len);
}


void
vln_http_log_write(vln_http_log_subject_t *sub, vln_http_log_t *log,
    u_char *buf, size_t len)
{
    u_char              *name;
    ssize_t              n;
    vln_err_t            err;
    vln_time_sec_t       now;
    vln_http_log_buf_t  *buffer;

    if (log->script == NULL) {
        name = log->file->name.data;
        buffer = (vln_http_log_buf_t *) log->file->data;

        if (buffer && buffer->gzip) {
            n = vln_http_log_gzip(log->file->fd, buf, len, buffer->gzip,
                                  sub->log);

        } else {
            n = vln_write_fd(log->file->fd, buf, len);
        }

    } else {
        name = NULL;
        n = vln_http_log_script_write(sub, log->script, &name, buf, len);
    }

    if (n == (ssize_t) len) {
        return;
    }

    err = (n == -1) ? vln_errno : 0;
    now = vln_time();

    if (err == win32::ERROR_DISK_FULL) {
        /* not tried again within this second */
        log->disk_full_time = now;
    }

    if (now - log->error_log_time < VLN_HTTP_LOG_ERROR_INTERVAL) {
        return;
    }

    if (n == -1) {
        vln_log_error(VLN_LOG_ALERT, sub->log, err,
                      "WriteFile() to \"%s\" failed", name);

    } else {
        vln_log_error(VLN_LOG_ALERT, sub->log, 0,
                      "WriteFile() to \"%s\" was incomplete: %z of %uz",
                      name, n, len);
    }

    log->error_log_time = now;
}


void
vln_http_log_flush(vln_open_file_t *file, vln_log_t *log)
{
    size_t               len;
    ssize_t              n;
    vln_http_log_buf_t  *buffer;

    buffer = (vln_http_log_buf_t *) file->data;

    len = buffer->pos - buffer->start;

    if (len == 0) {
        return;
    }

    if (buffer->gzip) {
        n = vln_http_log_gzip(file->fd, buffer->start, len, buffer->gzip,
                              log);

    } else {
        n = vln_write_fd(file->fd, buffer->start, len);
    }

    if (n == -1) {
        vln_log_error(VLN_LOG_ALERT, log, vln_errno,
                      "WriteFile() to \"%s\" failed", file->name.data);

    } else if ((size_t) n != len) {
        vln_log_error(VLN_LOG_ALERT, log, 0,
                      "WriteFile() to \"%s\" was incomplete: %z of %uz",
                      file->name.data, n, len);
    }

    buffer->pos = buffer->start;

    if (buffer->event && buffer->event->timer_set) {
        vln_event_timer_disarm(buffer->event);
    }
}


static void
vln_http_log_flush_handler(vln_event_t *ev)
{
    vln_log_debug(VLN_LOG_DEBUG_EVENT, ev->log, 0,
                  "http log buffer flush handler");

    vln_http_log_flush((vln_open_file_t *) ev->data, ev->log);
}
