/*
 * Plain send of a chain: its memory data in batches of ranges.
 */
#include "vln_core.h"


// Sends a chain in a loop: its data is described as memory ranges, WSASend takes them, the chain
// advances by the bytes taken, and the next batch follows as long as each one goes out whole. The
// caller gets back what is left to send, NULL when nothing is, or VLN_CHAIN_ERROR. A cleared ready
// flag on the write event stops the call at once, and a short send clears it. The limit covers all
// batches of a call together.
static vln_chain_t *vln_wsasend_rest(vln_chain_t *in, vln_off_t sent);


vln_chain_t *
vln_wsasend_chain(vln_connection_t *c, vln_chain_t *in, vln_off_t limit)
{
    int             rc;
    size_t          size;
    vln_err_t       err;
    vln_int_t       nbufs;
    vln_off_t       send;
    vln_event_t    *wev;
    win32::DWORD    sent;
    win32::WSABUF   wsabufs[VLN_WSABUFS];

    wev = c->write;

    if (!wev->ready) {
        return in;
    }

    limit = vln_wsasend_limit(limit);
    send = 0;

    for ( ;; ) {
        // The budget shrinks with each batch: with a limit of 100000 and 65536 bytes sent, the
        // next batch describes at most 34464. It stays above zero, as the loop returns once send
        // reaches limit.
        nbufs = vln_wsasend_describe(c, in, limit - send, wsabufs,
                                     vln_wsasend_nbufs(), &size);

        if (nbufs == VLN_ERROR) {
            return VLN_CHAIN_ERROR;
        }

        // With budget left, no ranges means that every remaining link counted as empty, so there
        // is nothing to pass to WSASend.
        if (nbufs == 0) {
            return vln_wsasend_rest(in, 0);
        }

        sent = 0;

        rc = win32::WSASend(c->fd, wsabufs, (win32::DWORD) nbufs, &sent, 0,
                            NULL, NULL);

        if (rc == win32::SOCKET_ERROR) {
            err = vln_socket_errno;

            if (err != win32::WSAEWOULDBLOCK) {
                wev->error = 1;
                (void) vln_connection_error(c, err, "WSASend() failed");
                return VLN_CHAIN_ERROR;
            }

            vln_log_debug(VLN_LOG_DEBUG_EVENT, c->log, err,
                          "WSASend() not ready");
            // A refused send goes on as one of 0 bytes. Since size is above 0 here, the test below
            // clears ready and returns the unsent chain.
            sent = 0;
        }

        vln_log_debug(VLN_LOG_DEBUG_EVENT, c->log, 0,
                      "WSASend: fd:%d, s:%ul", (int) c->fd, (uint32_t) sent);

        c->sent += sent;
        send += sent;

        in = vln_wsasend_rest(in, sent);

        if (sent < size) {
            wev->ready = 0;
            return in;
        }

        if (send >= limit || in == NULL) {
            return in;
        }
    }
}


// A limit of 0 or less means no limit and becomes the maximum, 4294963199 with 4096-byte pages.
vln_off_t
vln_wsasend_limit(vln_off_t limit)
{
    vln_off_t  max;

    /* every count of one call, and their sum, fits the system's 32-bit
     * length */
    max = (vln_off_t) UINT32_MAX - (vln_off_t) vln_pagesize;

    if (limit <= 0 || limit > max) {
        return max;
    }

    return limit;
}


// The result never exceeds VLN_WSABUFS, the size of the array in vln_wsasend_chain, so it can
// serve as nalloc there.
vln_uint_t
vln_wsasend_nbufs(void)
{
    /* 0 before the platform start-up has looked at the system */
    if (vln_max_wsabufs == 0 || vln_max_wsabufs > VLN_WSABUFS) {
        return VLN_WSABUFS;
    }

    return vln_max_wsabufs;
}


// Returns the number of ranges filled, or VLN_ERROR on a bad buffer, even if good ones came before
// it; *total is then left unset.
vln_int_t
vln_wsasend_describe(vln_connection_t *c, vln_chain_t *in, vln_off_t limit,
    win32::WSABUF *wsabufs, vln_uint_t nalloc, size_t *total)
{
    u_char      *prev;
    vln_off_t    size, send;
    vln_uint_t   nbufs;

    prev = NULL;
    nbufs = 0;
    send = 0;

    for ( /* void */ ; in && send < limit; in = in->next) {

        size = vln_send_buf_size(c, in->buf);

        if (size == VLN_ERROR) {
            return VLN_ERROR;
        }

        if (size == 0) {
            continue;
        }

        if (size > limit - send) {
            size = limit - send;
        }

        // Adjacent data extends the last range: 200 bytes at 1000 and 300 bytes at 1200 become one
        // range of 500. This needs no new entry, so it works even when all nalloc entries are in
        // use.
        if (nbufs > 0 && prev == in->buf->pos) {
            wsabufs[nbufs - 1].len += (win32::ULONG) size;

        } else {
            if (nbufs == nalloc) {
                break;
            }

            wsabufs[nbufs].buf = (char *) in->buf->pos;
            wsabufs[nbufs].len = (win32::ULONG) size;
            nbufs++;
        }

        prev = in->buf->pos + size;
        send += size;
    }

    *total = (size_t) send;

    return (vln_int_t) nbufs;
}


// A result of 0 makes vln_wsasend_describe skip the buffer, while VLN_ERROR fails the whole send.
vln_off_t
vln_send_buf_size(vln_connection_t *c, vln_buf_t *b)
{
    vln_off_t  size;

    if (vln_buf_special(b)) {
        return 0;
    }

    size = vln_buf_size(b);

    switch (vln_buf_check_size(b, size, c->log, "send chain")) {
    case VLN_DECLINED:
        return 0;
    case VLN_ERROR:
        return VLN_ERROR;
    default:
        break;
    }

    /* the table sends no files: file data must arrive read into memory */
    if (!vln_buf_in_memory(b)) {
        vln_log_error(VLN_LOG_ALERT, c->log, 0,
                      "bad buf in send chain "
                      "t:%d r:%d f:%d %p %p-%p %p %O-%O",
                      (int) b->temporary, (int) b->recycled,
                      (int) b->in_file, b->start, b->pos, b->last, b->file,
                      b->file_pos, b->file_last);
        return VLN_ERROR;
    }

    return size;
}


/*
 * The rest of the chain after sent bytes.  Zero-size links at its head
 * count as sent, so a chain holding nothing else is reported as done
 * rather than as data that can never leave.
 */

static vln_chain_t *
vln_wsasend_rest(vln_chain_t *in, vln_off_t sent)
{
    in = vln_chain_update_sent(in, sent);

    while (in && vln_buf_size(in->buf) == 0) {
        in = vln_chain_update_sent(in->next, 0);
    }

    return in;
}
