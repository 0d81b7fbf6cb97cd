/*
 * Plain receive into one buffer.
 */
#include "vln_core.h"


static ssize_t vln_wsarecv_count(vln_connection_t *c, size_t bytes,
    size_t size);


ssize_t
vln_wsarecv(vln_connection_t *c, u_char *buf, size_t size)
{
    int             rc;
    ssize_t         n;
    vln_err_t       err;
    vln_event_t    *rev;
    win32::DWORD    bytes, flags;
    win32::WSABUF   wsabuf;

    /* the system's length is 32-bit: a larger buffer is filled in part */
    wsabuf.buf = (char *) buf;
    wsabuf.len = (win32::ULONG) vln_min(size, (size_t) UINT32_MAX);

    flags = 0;
    bytes = 0;

    rc = win32::WSARecv(c->fd, &wsabuf, 1, &bytes, &flags, NULL, NULL);

    vln_log_debug(VLN_LOG_DEBUG_EVENT, c->log, 0,
                  "WSARecv: fd:%d rc:%d %ul of %z",
                  (int) c->fd, rc, (uint32_t) bytes, size);

    rev = c->read;

    if (rc == win32::SOCKET_ERROR) {
        rev->ready = 0;
        err = vln_socket_errno;

        if (err == win32::WSAEWOULDBLOCK) {
            vln_log_debug(VLN_LOG_DEBUG_EVENT, c->log, err,
                          "WSARecv() not ready");
            return VLN_AGAIN;
        }

        n = vln_connection_error(c, err, "WSARecv() failed");

        if (n == VLN_ERROR) {
            rev->error = 1;
        }

        return n;
    }

    return vln_wsarecv_count(c, bytes, wsabuf.len);
}


/*
 * Keeps the read event's count of waiting bytes: known counts go down
 * by what was read, and a full buffer asks the socket, so the caller
 * learns without another call whether more is there.
 */

static ssize_t
vln_wsarecv_count(vln_connection_t *c, size_t bytes, size_t size)
{
    ssize_t       n;
    vln_event_t  *rev;

    rev = c->read;

    if (bytes > 0 && rev->available >= 0) {
        rev->available -= (int32_t) vln_min(bytes, (size_t) INT32_MAX);

        /* more arrived between the count and the receive */
        if (rev->available < 0) {
            rev->available = 0;
            rev->ready = 0;
        }

        vln_log_debug(VLN_LOG_DEBUG_EVENT, c->log, 0,
                      "WSARecv: avail:%d", rev->available);

    } else if (bytes == size) {

        if (vln_socket_nread(c->fd, &rev->available) == -1) {
            n = vln_connection_error(c, vln_socket_errno,
                                     vln_socket_nread_n " failed");

            if (n == VLN_ERROR) {
                rev->ready = 0;
                rev->error = 1;
            }

            return n;
        }

        vln_log_debug(VLN_LOG_DEBUG_EVENT, c->log, 0,
                      "WSARecv: avail:%d", rev->available);
    }

    if (bytes < size) {
        rev->ready = 0;
    }

    if (bytes == 0) {
        rev->eof = 1;
    }

    return (ssize_t) bytes;
}
