/*
 * Building and placing the lines of one owner (an HTTP request or a
 * stream session) in each of a level's logs: the if= test, the length
 * pass over the format's ops, syslog datagrams, the file's buffer and
 * direct writes.
 */
#include "vln_http_log_module.h"


/* The length of the line ops write for sub. */
static size_t
vln_http_log_line_len(vln_http_log_subject_t *sub, vln_http_log_fmt_t *fmt)
{
    size_t              len;
    vln_uint_t          i;
    vln_http_log_op_t  *op;

    /* null for "combined", whose variables are taken as they are;
     * a null list would flush every variable of the owner */
    if (fmt->flushes) {
        sub->kind->flush(sub->data, fmt->flushes);
    }

    len = 0;
    op = (vln_http_log_op_t *) fmt->ops->elts;

    for (i = 0; i < fmt->ops->nelts; i++) {
        len += op[i].len ? op[i].len : op[i].getlen(sub, op[i].data);
    }

    return len;
}


static u_char *
vln_http_log_run_ops(vln_http_log_subject_t *sub, vln_http_log_fmt_t *fmt,
    u_char *p)
{
    vln_uint_t          i;
    vln_http_log_op_t  *op;

    op = (vln_http_log_op_t *) fmt->ops->elts;

    for (i = 0; i < fmt->ops->nelts; i++) {
        p = op[i].run(sub, p, &op[i]);
    }

    return p;
}


/* One datagram with the peer's own facility and severity. */
static vln_int_t
vln_http_log_syslog(vln_http_log_subject_t *sub, vln_http_log_t *log,
    size_t len)
{
    u_char             *line, *p;
    size_t              size;
    ssize_t             n;
    vln_syslog_peer_t  *peer;

    peer = log->syslog_peer;

    /* "<191>Mar  7 14:05:09 host tag: " at the longest */
    len += sizeof("<191>") - 1 + vln_cached_syslog_time.len + 2
           + peer->hostname->len + peer->tag.len + 2;

    line = (u_char *) vln_pnalloc(sub->pool, len);
    if (line == NULL) {
        return VLN_ERROR;
    }

    p = vln_syslog_add_header(peer, line);
    p = vln_http_log_run_ops(sub, log->format, p);

    size = p - line;

    /* what a receiver takes in one datagram, as error-log lines */
    if (size > VLN_SYSLOG_MAX_STR) {
        size = VLN_SYSLOG_MAX_STR;
    }

    n = vln_syslog_send(peer, line, size);

    if (n < 0) {
        vln_log_error(VLN_LOG_WARN, sub->log, 0, "send() to syslog failed");

    } else if ((size_t) n != size) {
        vln_log_error(VLN_LOG_WARN, sub->log, 0,
                      "send() to syslog has written only %z of %uz",
                      n, size);
    }

    return VLN_OK;
}


/* A line into the file's buffer; 0 when it does not fit even an empty
 * buffer and is to be written directly. */
static vln_uint_t
vln_http_log_buffered(vln_http_log_subject_t *sub, vln_http_log_t *log,
    vln_http_log_buf_t *buffer, size_t len)
{
    u_char  *p;

    if (len > (size_t) (buffer->last - buffer->pos)) {

        if (buffer->pos != buffer->start) {
            vln_http_log_write(sub, log, buffer->start,
                               buffer->pos - buffer->start);
            buffer->pos = buffer->start;
        }

        if (len > (size_t) (buffer->last - buffer->pos)) {
            if (buffer->event && buffer->event->timer_set) {
                vln_event_timer_disarm(buffer->event);
            }

            return 0;
        }
    }

    p = buffer->pos;

    if (buffer->event && p == buffer->start) {
        vln_event_timer_arm(buffer->event, buffer->flush);
    }

    p = vln_http_log_run_ops(sub, log->format, p);
    p = vln_cpymem(p, VLN_LINEFEED, VLN_LINEFEED_SIZE);

    buffer->pos = p;

    return 1;
}


/* The condition of if=: an empty value or "0" skips the log. */
static vln_int_t
vln_http_log_filter(vln_http_log_subject_t *sub, vln_http_log_t *log)
{
    vln_str_t  val;

    if (log->filter == NULL) {
        return VLN_OK;
    }

    if (sub->kind->filter(sub->data, log->filter, &val) != VLN_OK) {
        return VLN_ERROR;
    }

    if (val.len == 0 || (val.len == 1 && val.data[0] == '0')) {
        return VLN_DECLINED;
    }

    return VLN_OK;
}


vln_int_t
vln_http_log_lines(vln_http_log_subject_t *sub, vln_array_t *logs)
{
    u_char              *line, *p;
    size_t               len;
    vln_int_t            rc;
    vln_uint_t           l;
    vln_http_log_t      *log;
    vln_http_log_buf_t  *buffer;

    log = (vln_http_log_t *) logs->elts;

    for (l = 0; l < logs->nelts; l++) {

        rc = vln_http_log_filter(sub, &log[l]);

        if (rc == VLN_ERROR) {
            return VLN_ERROR;
        }

        if (rc == VLN_DECLINED) {
            continue;
        }

        if (vln_time() == log[l].disk_full_time) {
            /* a full disk is not tried again within the same second */
            continue;
        }

        len = vln_http_log_line_len(sub, log[l].format);

        if (log[l].syslog_peer) {
            if (vln_http_log_syslog(sub, &log[l], len) != VLN_OK) {
                return VLN_ERROR;
            }

            continue;
        }

        len += VLN_LINEFEED_SIZE;

        buffer = log[l].file ? (vln_http_log_buf_t *) log[l].file->data
                             : NULL;

        if (buffer && vln_http_log_buffered(sub, &log[l], buffer, len)) {
            continue;
        }

        line = (u_char *) vln_pnalloc(sub->pool, len);
        if (line == NULL) {
            return VLN_ERROR;
        }

        p = vln_http_log_run_ops(sub, log[l].format, line);
        p = vln_cpymem(p, VLN_LINEFEED, VLN_LINEFEED_SIZE);

        vln_http_log_write(sub, &log[l], line, p - line);
    }

    return VLN_OK;
}
