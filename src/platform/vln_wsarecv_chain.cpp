/*
 * Plain receive into the free space of a chain of buffers.
 */
#include "vln_core.h"


static vln_uint_t vln_wsarecv_describe(vln_chain_t *chain, vln_off_t limit,
    win32::WSABUF *wsabufs, size_t *total);
static ssize_t vln_wsarecv_chain_count(vln_connection_t *c, size_t bytes,
    size_t size);


ssize_t
vln_wsarecv_chain(vln_connection_t *c, vln_chain_t *chain, vln_off_t limit)
{
    int             rc;
    size_t          size;
    vln_err_t       err;
    vln_uint_t      nbufs;
    vln_event_t    *rev;
    win32::DWORD    bytes, flags;
    win32::WSABUF   wsabufs[VLN_WSABUFS];

    nbufs = vln_wsarecv_describe(chain, limit, wsabufs, &size);

    vln_log_debug(VLN_LOG_DEBUG_EVENT, c->log, 0,
                  "WSARecv: %d:%d", (int) nbufs, (int) size);

    flags = 0;
    bytes = 0;

    rc = win32::WSARecv(c->fd, wsabufs, (win32::DWORD) nbufs, &bytes,
                        &flags, NULL, NULL);

    rev = c->read;

    if (rc == win32::SOCKET_ERROR) {
        rev->ready = 0;
        err = vln_socket_errno;

        if (err == win32::WSAEWOULDBLOCK) {
            vln_log_debug(VLN_LOG_DEBUG_EVENT, c->log, err,
                          "WSARecv() not ready");
            return VLN_AGAIN;
        }

        rev->error = 1;
        (void) vln_connection_error(c, err, "WSARecv() failed");
        return VLN_ERROR;
    }

    return vln_wsarecv_chain_count(c, bytes, size);
}


/*
 * Describes [last, end) of each buffer, joining a buffer to the previous
 * range when its free space starts where that buffer ended.  At most
 * VLN_WSABUFS ranges and, with a limit, limit bytes in all.  Returns the
 * number of ranges; *total gets their bytes.
 */

static vln_uint_t
vln_wsarecv_describe(vln_chain_t *chain, vln_off_t limit,
    win32::WSABUF *wsabufs, size_t *total)
{
    u_char      *prev;
    size_t       n, size;
    vln_uint_t   nbufs;

    prev = NULL;
    nbufs = 0;
    size = 0;

    /* a 32-bit length must hold every range and the sum of them */
    if (limit <= 0 || limit > (vln_off_t) UINT32_MAX) {
        limit = (vln_off_t) UINT32_MAX;
    }

    for ( /* void */ ; chain; chain = chain->next) {

        if ((vln_off_t) size >= limit) {
            break;
        }

        n = chain->buf->end - chain->buf->last;

        if ((vln_off_t) (size + n) > limit) {
            n = (size_t) (limit - (vln_off_t) size);
        }

        if (nbufs > 0 && prev == chain->buf->last) {
            wsabufs[nbufs - 1].len += (win32::ULONG) n;

        } else {
            if (nbufs == VLN_WSABUFS) {
                break;
            }

            wsabufs[nbufs].buf = (char *) chain->buf->last;
            wsabufs[nbufs].len = (win32::ULONG) n;
            nbufs++;
        }

        size += n;
        prev = chain->buf->end;
    }

    *total = size;

    return nbufs;
}


/* As for one buffer, except that a failed count is an error whatever
 * the connection ignores. */

static ssize_t
vln_wsarecv_chain_count(vln_connection_t *c, size_t bytes, size_t size)
{
    vln_event_t  *rev;

    rev = c->read;

    if (bytes > 0 && rev->available >= 0) {
        rev->available -= (int32_t) vln_min(bytes, (size_t) INT32_MAX);

        if (rev->available < 0) {
            rev->available = 0;
            rev->ready = 0;
        }

        vln_log_debug(VLN_LOG_DEBUG_EVENT, c->log, 0,
                      "WSARecv: avail:%d", rev->available);

    } else if (bytes == size) {

        if (vln_socket_nread(c->fd, &rev->available) == -1) {
            rev->ready = 0;
            rev->error = 1;
            (void) vln_connection_error(c, vln_socket_errno,
                                        vln_socket_nread_n " failed");
            return VLN_ERROR;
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
