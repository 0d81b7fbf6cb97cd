/*
 * Plain sends of datagrams on connected sockets.
 */
#include "vln_core.h"


static vln_int_t vln_udp_describe(vln_connection_t *c, vln_chain_t *in,
    win32::WSABUF *wsabufs, size_t *total, vln_chain_t **next);
static vln_chain_t *vln_udp_consume(vln_chain_t *in, vln_chain_t *next);


ssize_t
vln_udp_wsasend(vln_connection_t *c, u_char *buf, size_t size)
{
    return vln_wsasend_one(c, buf, size);
}


vln_chain_t *
vln_udp_wsasend_chain(vln_connection_t *c, vln_chain_t *in, vln_off_t limit)
{
    int             rc;
    size_t          size;
    vln_err_t       err;
    vln_int_t       nbufs;
    vln_off_t       send;
    vln_chain_t    *next;
    vln_event_t    *wev;
    win32::DWORD    sent;
    win32::WSABUF   wsabufs[VLN_WSABUFS];

    wev = c->write;

    if (!wev->ready) {
        return in;
    }

    limit = vln_wsasend_limit(limit);
    send = 0;

    while (in) {
        nbufs = vln_udp_describe(c, in, wsabufs, &size, &next);

        if (nbufs == VLN_ERROR) {
            return VLN_CHAIN_ERROR;
        }

        if (nbufs == 0) {
            /* only marks: nothing to send for this datagram */
            in = vln_udp_consume(in, next);
            continue;
        }

        /* a datagram is never cut; the first one goes whatever its size */
        if (send > 0 && send + (vln_off_t) size > limit) {
            return in;
        }

        sent = 0;

        rc = win32::WSASend(c->fd, wsabufs, (win32::DWORD) nbufs, &sent, 0,
                            NULL, NULL);

        vln_log_debug(VLN_LOG_DEBUG_EVENT, c->log, 0,
                      "WSASend: fd:%d, %d, %ul of %uz",
                      (int) c->fd, rc, (uint32_t) sent, size);

        if (rc == win32::SOCKET_ERROR) {
            err = vln_socket_errno;

            if (err == win32::WSAEWOULDBLOCK) {
                vln_log_debug(VLN_LOG_DEBUG_EVENT, c->log, err,
                              "WSASend() not ready");
                wev->ready = 0;
                return in;
            }

            wev->error = 1;
            (void) vln_connection_error(c, err, "WSASend() failed");
            return VLN_CHAIN_ERROR;
        }

        c->sent += sent;
        send += size;

        in = vln_udp_consume(in, next);

        if (send >= limit) {
            return in;
        }
    }

    return NULL;
}


/*
 * Describes one datagram: the memory data from in up to and including
 * the first buffer with a flush or last_buf mark.  *next gets the link
 * after it.  The number of ranges, or VLN_ERROR after an alert.
 */

static vln_int_t
vln_udp_describe(vln_connection_t *c, vln_chain_t *in,
    win32::WSABUF *wsabufs, size_t *total, vln_chain_t **next)
{
    u_char      *prev;
    size_t       send;
    vln_off_t    size;
    vln_uint_t   nbufs;

    prev = NULL;
    nbufs = 0;
    send = 0;

    for ( /* void */ ; in; in = in->next) {

        size = vln_send_buf_size(c, in->buf);

        if (size == VLN_ERROR) {
            return VLN_ERROR;
        }

        if (size > 0) {
            if (nbufs > 0 && prev == in->buf->pos) {
                wsabufs[nbufs - 1].len += (win32::ULONG) size;

            } else {
                if (nbufs == vln_wsasend_nbufs()) {
                    vln_log_error(VLN_LOG_ALERT, c->log, 0,
                                  "too many parts in a datagram");
                    return VLN_ERROR;
                }

                wsabufs[nbufs].buf = (char *) in->buf->pos;
                wsabufs[nbufs].len = (win32::ULONG) size;
                nbufs++;
            }

            prev = in->buf->pos + size;
            send += (size_t) size;
        }

        if (in->buf->flush || in->buf->last_buf) {
            in = in->next;
            break;
        }
    }

    *total = send;
    *next = in;

    return (vln_int_t) nbufs;
}


/* Marks the memory data of the links from in to next as sent. */

static vln_chain_t *
vln_udp_consume(vln_chain_t *in, vln_chain_t *next)
{
    for ( /* void */ ; in != next; in = in->next) {
        if (vln_buf_in_memory(in->buf)) {
            in->buf->pos = in->buf->last;
        }
    }

    return next;
}
