/*
 * Plain receive of one datagram.
 */
#include "vln_core.h"


// Makes one non-overlapped WSARecv call and turns its outcome into a byte count, VLN_AGAIN or
// VLN_ERROR, clearing the read event's ready flag on failure.
ssize_t
vln_udp_wsarecv(vln_connection_t *c, u_char *buf, size_t size)
{
    int             rc;
    vln_err_t       err;
    vln_event_t    *rev;
    win32::DWORD    bytes, flags;
    win32::WSABUF   wsabuf;

    wsabuf.buf = (char *) buf;
    // Without the cap, the cast would turn a 4 GiB size into 0.
    wsabuf.len = (win32::ULONG) vln_min(size, (size_t) UINT32_MAX);

    flags = 0;
    bytes = 0;

    rc = win32::WSARecv(c->fd, &wsabuf, 1, &bytes, &flags, NULL, NULL);

    vln_log_debug(VLN_LOG_DEBUG_EVENT, c->log, 0,
                  "WSARecv: fd:%d rc:%d %ul of %z",
                  (int) c->fd, rc, (uint32_t) bytes, size);

    // Zero bytes is an empty datagram, so eof stays unset.
    if (rc == 0) {
        return (ssize_t) bytes;
    }

    rev = c->read;
    rev->ready = 0;
    err = vln_socket_errno;

    if (err == win32::WSAEWOULDBLOCK) {
        vln_log_debug(VLN_LOG_DEBUG_EVENT, c->log, err,
                      "WSARecv() not ready");
        return VLN_AGAIN;
    }

    // Set whatever vln_connection_error returns.
    rev->error = 1;
    (void) vln_connection_error(c, err, "WSARecv() failed");

    return VLN_ERROR;
}
