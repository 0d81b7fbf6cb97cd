/*
 * The I/O table of the completion-port method.
 *
 * The sockets are non-blocking underneath, so every receive and send is
 * tried at once, as the plain table does.  Only a call that would block
 * posts an operation, and that operation is a zero-byte receive or send:
 * it completes through the port when the socket is readable or writable
 * and holds none of the caller's memory, so a buffer may be freed, moved
 * or compacted while the connection waits.  The call after the
 * completion reads or writes for real; a receive therefore still gives
 * VLN_AGAIN first and the byte count after the completion.
 */
#include "vln_core.h"


vln_os_io_t  vln_iocp_io = {
    vln_overlapped_wsarecv,
    vln_overlapped_wsarecv_chain,
    vln_udp_overlapped_wsarecv,
    vln_overlapped_wsasend,
    NULL,
    NULL,
    vln_overlapped_wsasend_chain,
    0
};


vln_int_t
vln_iocp_post_wait(vln_event_t *ev)
{
    int                rc;
    vln_err_t          err;
    win32::DWORD       bytes, flags;
    win32::WSABUF      wsabuf;
    vln_connection_t  *c;

    c = (vln_connection_t *) ev->data;

    wsabuf.buf = NULL;
    wsabuf.len = 0;
    bytes = 0;
    flags = 0;

    ev->ovlp.event = ev;
    vln_memzero(&ev->ovlp.ovlp, sizeof(win32::OVERLAPPED));

    if (ev->write) {
        rc = win32::WSASend(c->fd, &wsabuf, 1, &bytes, 0, &ev->ovlp.ovlp,
                            NULL);
    } else {
        rc = win32::WSARecv(c->fd, &wsabuf, 1, &bytes, &flags,
                            &ev->ovlp.ovlp, NULL);
    }

    if (rc == win32::SOCKET_ERROR) {
        err = vln_socket_errno;

        /* a socket of no port (syslog): its callers only try once */
        if (err == win32::WSAEOPNOTSUPP) {
            return VLN_DECLINED;
        }

        if (err != win32::WSA_IO_PENDING) {
            ev->error = 1;
            (void) vln_connection_error(c, err, ev->write ? "WSASend() failed"
                                                          : "WSARecv() failed");
            return VLN_ERROR;
        }
    }

    vln_log_debug(VLN_LOG_DEBUG_EVENT, c->log, 0, "%s() posted: fd:%d rc:%d",
                  ev->write ? "WSASend" : "WSARecv", (int) c->fd, rc);

    ev->ready = 0;
    ev->active = 1;

    return VLN_OK;
}


/*
 * Consumes the completion the port left on the read event rev.
 * VLN_DECLINED to go on with a receive; VLN_AGAIN while a wait is still
 * posted; the count of bytes an accept brought (they are in the caller's
 * buffer already); or the failure result.
 */
static ssize_t
vln_overlapped_recv_completed(vln_connection_t *c, vln_event_t *rev,
    size_t size)
{
    ssize_t    n;
    vln_err_t  err;

    vln_log_debug(VLN_LOG_DEBUG_EVENT, c->log, 0, "rev->complete: %d",
                  (int) rev->complete);

    if (!rev->complete) {
        return rev->active ? VLN_AGAIN : VLN_DECLINED;
    }

    rev->complete = 0;

    if (rev->ovlp.error) {
        err = rev->ovlp.error;
        rev->ovlp.error = 0;
        rev->ready = 0;

        n = vln_connection_error(c, err, "WSARecv() failed");

        if (n == VLN_ERROR) {
            rev->error = 1;
        }

        return n;
    }

    if (rev->available > 0) {
        n = (ssize_t) vln_min((size_t) rev->available, size);
        rev->available = -1;

        /* as a plain receive that did not fill the buffer */
        if ((size_t) n < size) {
            rev->ready = 0;
        }

        vln_log_debug(VLN_LOG_DEBUG_EVENT, c->log, 0,
                      "WSARecv ovlp: fd:%d %z of %z", (int) c->fd, n, size);
        return n;
    }

    return VLN_DECLINED;
}


ssize_t
vln_overlapped_wsarecv(vln_connection_t *c, u_char *buf, size_t size)
{
    ssize_t  n;

    n = vln_overlapped_recv_completed(c, c->read, size);
    if (n != VLN_DECLINED) {
        return n;
    }

    n = vln_wsarecv(c, buf, size);

    if (n == VLN_AGAIN && vln_iocp_post_wait(c->read) == VLN_ERROR) {
        return VLN_ERROR;
    }

    return n;
}


ssize_t
vln_overlapped_wsarecv_chain(vln_connection_t *c, vln_chain_t *chain,
    vln_off_t limit)
{
    ssize_t  n;

    /* an accept with data has a single buffer: never a chain */
    n = vln_overlapped_recv_completed(c, c->read, 0);
    if (n != VLN_DECLINED) {
        return n;
    }

    n = vln_wsarecv_chain(c, chain, limit);

    if (n == VLN_AGAIN && vln_iocp_post_wait(c->read) == VLN_ERROR) {
        return VLN_ERROR;
    }

    return n;
}


ssize_t
vln_udp_overlapped_wsarecv(vln_connection_t *c, u_char *buf, size_t size)
{
    ssize_t  n;

    n = vln_overlapped_recv_completed(c, c->read, 0);
    if (n != VLN_DECLINED) {
        /* a datagram receive reports every failure as an error */
        return (n == VLN_AGAIN) ? n : VLN_ERROR;
    }

    n = vln_udp_wsarecv(c, buf, size);

    if (n == VLN_AGAIN && vln_iocp_post_wait(c->read) == VLN_ERROR) {
        return VLN_ERROR;
    }

    return n;
}


/* The write-side twin: VLN_OK to go on, or VLN_ERROR for a completion
 * that carried an error. */
static vln_int_t
vln_overlapped_send_completed(vln_connection_t *c, vln_event_t *wev)
{
    vln_err_t  err;

    vln_log_debug(VLN_LOG_DEBUG_EVENT, c->log, 0, "wev->complete: %d",
                  (int) wev->complete);

    if (!wev->complete) {
        return VLN_OK;
    }

    wev->complete = 0;

    if (wev->ovlp.error) {
        err = wev->ovlp.error;
        wev->ovlp.error = 0;
        wev->error = 1;
        (void) vln_connection_error(c, err, "WSASend() failed");
        return VLN_ERROR;
    }

    return VLN_OK;
}


/* After a send that left something: wait for the socket to take more. */
static vln_int_t
vln_overlapped_send_wait(vln_event_t *wev)
{
    if (wev->ready || wev->active) {
        return VLN_OK;
    }

    return (vln_iocp_post_wait(wev) == VLN_ERROR) ? VLN_ERROR : VLN_OK;
}


ssize_t
vln_overlapped_wsasend(vln_connection_t *c, u_char *buf, size_t size)
{
    ssize_t  n;

    if (vln_overlapped_send_completed(c, c->write) != VLN_OK) {
        return VLN_ERROR;
    }

    n = vln_wsasend(c, buf, size);

    if (n != VLN_ERROR && vln_overlapped_send_wait(c->write) != VLN_OK) {
        return VLN_ERROR;
    }

    return n;
}


vln_chain_t *
vln_overlapped_wsasend_chain(vln_connection_t *c, vln_chain_t *in,
    vln_off_t limit)
{
    vln_chain_t  *rest;

    if (vln_overlapped_send_completed(c, c->write) != VLN_OK) {
        return VLN_CHAIN_ERROR;
    }

    rest = vln_wsasend_chain(c, in, limit);

    if (rest != VLN_CHAIN_ERROR
        && vln_overlapped_send_wait(c->write) != VLN_OK)
    {
        return VLN_CHAIN_ERROR;
    }

    return rest;
}
