/*
 * Plain send of one buffer.
 */
#include "vln_core.h"


// Makes one send attempt and leaves the write event telling whether another is worth trying.
// vln_wsasend adds one rule to vln_wsasend_one: a count below size clears ready, so later calls
// return VLN_AGAIN without a system call until ready is set again.
ssize_t
vln_wsasend(vln_connection_t *c, u_char *buf, size_t size)
{
    ssize_t  n;

    n = vln_wsasend_one(c, buf, size);

    if (n >= 0 && (size_t) n < size) {
        c->write->ready = 0;
    }

    return n;
}


ssize_t
vln_wsasend_one(vln_connection_t *c, u_char *buf, size_t size)
{
    int             rc;
    vln_err_t       err;
    vln_event_t    *wev;
    win32::DWORD    sent;
    win32::WSABUF   wsabuf;

    wev = c->write;

    if (!wev->ready) {
        return VLN_AGAIN;
    }

    /* the system's length is 32-bit: a larger buffer goes in part, as a
     * short send the caller already handles */
    wsabuf.buf = (char *) buf;
    wsabuf.len = (win32::ULONG) vln_min(size, (size_t) UINT32_MAX);

    sent = 0;

    rc = win32::WSASend(c->fd, &wsabuf, 1, &sent, 0, NULL, NULL);

    vln_log_debug(VLN_LOG_DEBUG_EVENT, c->log, 0,
                  "WSASend: fd:%d, %d, %ul of %uz",
                  (int) c->fd, rc, (uint32_t) sent, size);

    if (rc == 0) {
        // Only the bytes the system took are counted. After a short send ready is still set here,
        // so a direct caller of vln_wsasend_one must compare the count with size itself.
        c->sent += sent;
        return (ssize_t) sent;
    }

    err = vln_socket_errno;

    if (err == win32::WSAEWOULDBLOCK) {
        vln_log_debug(VLN_LOG_DEBUG_EVENT, c->log, err,
                      "WSASend() not ready");
        wev->ready = 0;
        return VLN_AGAIN;
    }

    wev->error = 1;
    (void) vln_connection_error(c, err, "WSASend() failed");

    return VLN_ERROR;
}
