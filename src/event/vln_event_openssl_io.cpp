/*
 * Reading and writing over TLS: the receive and send entries a
 * connection gets after its handshake, early data, and the buffered
 * chain send that turns small writes into full records.
 */
#include "vln_core.h"
#include "velno.h"
#include "vln_event_openssl_internal.h"


// A TLS read may first need the socket to be writable, and a write may need it readable. These two
// handlers then stand in for the event's own one and run the opposite direction's handler, which
// repeats the blocked call. The original waits in c->ssl until a restore function puts it back.
static void vln_ssl_write_handler(vln_event_t *wev);
static void vln_ssl_read_handler(vln_event_t *rev);
static ssize_t vln_ssl_recv_early(vln_connection_t *c, u_char *buf,
    size_t size);
static ssize_t vln_ssl_write_early(vln_connection_t *c, u_char *data,
    size_t size);


/* A receive that needed the write event made progress: give the write
 * event its own handler back and let it run. */
static void
vln_ssl_restore_write_handler(vln_connection_t *c)
{
    if (c->ssl->saved_write_handler == NULL) {
        return;
    }

    c->write->handler = c->ssl->saved_write_handler;
    c->ssl->saved_write_handler = NULL;
    c->write->ready = 1;

    if (vln_handle_write_event(c->write, 0) != VLN_OK) {
        return;
    }

    // The event is posted and not run directly, so the owner's write handler does not start in the
    // middle of a receive.
    vln_event_post(c->write, &vln_posted_events);
}


// The mirror case, used by vln_ssl_handle_write: the read event gets its own handler back and is
// posted, since data may have arrived while it was serving the write.
static void
vln_ssl_restore_read_handler(vln_connection_t *c)
{
    if (c->ssl->saved_read_handler == NULL) {
        return;
    }

    c->read->handler = c->ssl->saved_read_handler;
    c->ssl->saved_read_handler = NULL;
    c->read->ready = 1;

    if (vln_handle_read_event(c->read, 0) != VLN_OK) {
        return;
    }

    vln_event_post(c->read, &vln_posted_events);
}


/* The step after each library read of n: VLN_OK, VLN_AGAIN, VLN_DONE
 * (the peer closed TLS) or VLN_ERROR. */
static vln_int_t
vln_ssl_handle_recv(vln_connection_t *c, int n)
{
    int        sslerr;
    vln_err_t  err;

    if (n > 0) {
        vln_ssl_restore_write_handler(c);
        return VLN_OK;
    }

    sslerr = SSL_get_error(c->ssl->connection, n);

    // The system error is fetched before anything is logged, because further calls could overwrite
    // it. It has meaning only for SSL_ERROR_SYSCALL.
    err = (sslerr == SSL_ERROR_SYSCALL) ? win32::WSAGetLastErrorOfLibrary()
                                        : 0;

    vln_log_debug(VLN_LOG_DEBUG_EVENT, c->log, 0, "SSL_get_error: %d",
                  sslerr);

    // The library now waits for input and no longer for output, so a borrowed write event is given
    // back even though nothing was read.
    if (sslerr == SSL_ERROR_WANT_READ) {
        vln_ssl_restore_write_handler(c);
        c->read->ready = 0;
        return VLN_AGAIN;
    }

    if (sslerr == SSL_ERROR_WANT_WRITE) {
        c->write->ready = 0;

        if (vln_handle_write_event(c->write, 0) != VLN_OK) {
            return VLN_ERROR;
        }

        // Saved only when nothing is saved yet. A second WANT_WRITE would otherwise store
        // vln_ssl_write_handler as the original, and the owner's handler would be lost.
        if (c->ssl->saved_write_handler == NULL) {
            vln_log_debug(VLN_LOG_DEBUG_EVENT, c->log, 0,
                          "SSL write handler");

            c->ssl->saved_write_handler = c->write->handler;
            c->write->handler = vln_ssl_write_handler;
        }

        return VLN_AGAIN;
    }

    c->ssl->no_wait_shutdown = 1;
    c->ssl->no_send_shutdown = 1;

    // An empty error queue counts as a close too, not only a proper TLS one. That works because
    // the receive functions clear the queue before they read, so older errors cannot be mistaken
    // for this one.
    if (sslerr == SSL_ERROR_ZERO_RETURN || ERR_peek_error() == 0) {
        vln_log_debug(VLN_LOG_DEBUG_EVENT, c->log, 0,
                      "peer shutdown SSL cleanly");
        return VLN_DONE;
    }

    vln_ssl_connection_error(c, sslerr, err, "SSL_read() failed");

    return VLN_ERROR;
}


/* A full buffer: data may still wait inside the library although the
 * socket shows nothing, so the next pass of the loop reads again. */
static ssize_t
vln_ssl_recv_full(vln_connection_t *c, ssize_t bytes)
{
    int32_t  n;

    c->read->ready = 1;

    if (c->read->available < 0) {
        /* not known: what the socket holds now is the count from here */
        if (vln_socket_nread(c->fd, &n) == -1) {
            c->read->ready = 0;
            c->read->error = 1;
            vln_connection_error(c, vln_socket_errno,
                                 vln_socket_nread_n " failed");
            return VLN_ERROR;
        }

        c->read->available = n;

    } else {
        // With 5000 bytes expected and 4096 read, 904 remain and ready stays 1. With 100 expected
        // and 300 read, the count falls below zero and is reset to 0; ready is cleared and the
        // event is posted for the next pass.
        c->read->available -= (int32_t) bytes;

        if (c->read->available < 0) {
            c->read->available = 0;
            c->read->ready = 0;

            // An event sits in one queue at a time, so it has to leave its present one before it
            // can join the queue for the next pass.
            if (c->read->posted) {
                vln_event_unpost(c->read);
            }

            vln_event_post(c->read, &vln_posted_next_events);
        }
    }

    vln_log_debug(VLN_LOG_DEBUG_EVENT, c->log, 0, "SSL_read: avail:%d",
                  c->read->available);

    return bytes;
}


/* A receive that stopped before the buffer was full: what was read, or
 * what the last step says. */
static ssize_t
vln_ssl_recv_end(vln_connection_t *c, ssize_t bytes)
{
    // Data already read goes out first, and the close or error stays in c->ssl->last. Setting
    // ready makes the caller come back, and that next call returns the end.
    if (bytes) {
        if (c->ssl->last != VLN_AGAIN) {
            c->read->ready = 1;
        }

        return bytes;
    }

    switch (c->ssl->last) {

    case VLN_DONE:
        c->read->ready = 0;
        c->read->eof = 1;
        return 0;

    case VLN_ERROR:
        c->read->ready = 0;
        c->read->error = 1;
        return VLN_ERROR;

    default:
        return VLN_AGAIN;
    }
}


// Reads until the buffer is full or the library stops, because one SSL_read returns at most one
// record, up to 16384 bytes. The size is passed as an int and must fit one. The result is the byte
// count, 0 at the end, VLN_AGAIN or VLN_ERROR.
ssize_t
vln_ssl_recv(vln_connection_t *c, u_char *buf, size_t size)
{
    int      n;
    ssize_t  bytes;

    if (c->ssl->in_early) {
        return vln_ssl_recv_early(c, buf, size);
    }

    if (c->ssl->last == VLN_ERROR || c->ssl->last == VLN_DONE) {
        /* the stream ended for good: the same answer every time */
        return vln_ssl_recv_end(c, 0);
    }

    bytes = 0;

    vln_ssl_clear_error(c->log);

    for ( ;; ) {
        n = SSL_read(c->ssl->connection, buf, (int) size);

        vln_log_debug(VLN_LOG_DEBUG_EVENT, c->log, 0, "SSL_read: %d", n);

        if (n > 0) {
            bytes += n;
        }

        c->ssl->last = vln_ssl_handle_recv(c, n);

        if (c->ssl->last == VLN_OK) {
            size -= n;

            if (size == 0) {
                return vln_ssl_recv_full(c, bytes);
            }

            buf += n;
            continue;
        }

        return vln_ssl_recv_end(c, bytes);
    }
}


// Serves vln_ssl_recv while in_early is set. It follows the same rules, but the library reports a
// status and puts the byte count in readbytes.
static ssize_t
vln_ssl_recv_early(vln_connection_t *c, u_char *buf, size_t size)
{
    int      n;
    size_t   readbytes;
    ssize_t  bytes;

    if (c->ssl->last == VLN_ERROR || c->ssl->last == VLN_DONE) {
        /* the stream ended for good: the same answer every time */
        return vln_ssl_recv_end(c, 0);
    }

    bytes = 0;

    vln_ssl_clear_error(c->log);

    // One byte of early data was already taken from the library and kept in early_buf. It has to
    // be delivered before anything else to keep the stream in order.
    if (c->ssl->early_preread) {
        if (size == 0) {
            c->read->ready = 0;
            c->read->eof = 1;
            return 0;
        }

        *buf = c->ssl->early_buf;

        c->ssl->early_preread = 0;

        bytes = 1;
        size -= 1;
        buf += 1;
    }

    // While an early write is unfinished, no library read is tried. vln_ssl_handle_write clears
    // the flag and posts the read event once the write goes through.
    if (c->ssl->write_blocked) {
        return bytes ? bytes : VLN_AGAIN;
    }

    for ( ;; ) {
        readbytes = 0;

        n = SSL_read_early_data(c->ssl->connection, buf, size, &readbytes);

        vln_log_debug(VLN_LOG_DEBUG_EVENT, c->log, 0,
                      "SSL_read_early_data: %d, %uz", n, readbytes);

        if (n == SSL_READ_EARLY_DATA_SUCCESS) {
            // The 1 stands for success here, not for a length: it makes the shared step restore a
            // borrowed write handler and return VLN_OK.
            c->ssl->last = vln_ssl_handle_recv(c, 1);

            bytes += readbytes;
            size -= readbytes;

            if (size == 0) {
                c->read->ready = 1;
                return bytes;
            }

            buf += readbytes;
            continue;
        }

        // Early data is over, so clearing in_early sends later reads and writes down the normal
        // path. If nothing was collected, buf and size are still as passed in, and an ordinary
        // receive continues at once.
        if (n == SSL_READ_EARLY_DATA_FINISH) {
            c->ssl->last = vln_ssl_handle_recv(c, 1);
            c->ssl->in_early = 0;

            if (bytes) {
                c->read->ready = 1;
                return bytes;
            }

            return vln_ssl_recv(c, buf, size);
        }

        /* SSL_READ_EARLY_DATA_ERROR */

        c->ssl->last = vln_ssl_handle_recv(c, 0);

        return vln_ssl_recv_end(c, bytes);
    }
}


static void
vln_ssl_write_handler(vln_event_t *wev)
{
    vln_connection_t  *c;

    c = (vln_connection_t *) wev->data;

    c->read->handler(c->read);
}


static void
vln_ssl_read_handler(vln_event_t *rev)
{
    vln_connection_t  *c;

    c = (vln_connection_t *) rev->data;

    c->write->handler(c->write);
}


// Fills the chain's buffers one after another without moving their last pointers; the caller has
// to do that from the returned count. A limit of 0 means no limit.
ssize_t
vln_ssl_recv_chain(vln_connection_t *c, vln_chain_t *cl, vln_off_t limit)
{
    u_char     *last;
    ssize_t     n, bytes, size;
    vln_buf_t  *b;

    bytes = 0;

    b = cl->buf;
    last = b->last;

    for ( ;; ) {
        size = b->end - last;

        if (limit) {
            if (bytes >= limit) {
                return bytes;
            }

            // With a limit of 5000 and two empty buffers of 4096 bytes, the first takes 4096 and
            // the second is cut to 5000 - 4096 = 904.
            if (bytes + size > limit) {
                size = (ssize_t) (limit - bytes);
            }
        }

        n = vln_ssl_recv(c, last, size);

        if (n > 0) {
            last += n;
            bytes += n;

            if (!c->read->ready) {
                return bytes;
            }

            if (last == b->end) {
                cl = cl->next;

                if (cl == NULL) {
                    return bytes;
                }

                b = cl->buf;
                last = b->last;
            }

            continue;
        }

        // Bytes from earlier rounds take precedence over a close or an error. Ready is set so that
        // the caller reads again and then gets that result.
        if (bytes) {
            if (n == 0 || n == VLN_ERROR) {
                c->read->ready = 1;
            }

            return bytes;
        }

        return n;
    }
}


/* A send that needed the read event made progress, or a send failed. */
static ssize_t
vln_ssl_handle_write(vln_connection_t *c, int n, const char *text,
    vln_uint_t early)
{
    int        sslerr;
    vln_err_t  err;

    if (n > 0) {
        // Reads were held back while the early write was blocked, and data may have come in
        // meanwhile, so the read event is posted to catch up.
        if (early && c->ssl->write_blocked) {
            c->ssl->write_blocked = 0;
            vln_event_post(c->read, &vln_posted_events);
        }

        vln_ssl_restore_read_handler(c);

        c->sent += n;

        return n;
    }

    sslerr = SSL_get_error(c->ssl->connection, n);

    if (sslerr == SSL_ERROR_ZERO_RETURN) {
        /* the peer closed TLS: there is no one to write to */
        sslerr = SSL_ERROR_SYSCALL;
    }

    err = (sslerr == SSL_ERROR_SYSCALL) ? win32::WSAGetLastErrorOfLibrary()
                                        : 0;

    vln_log_debug(VLN_LOG_DEBUG_EVENT, c->log, 0, "SSL_get_error: %d",
                  sslerr);

    // Nothing was sent, and the same data has to be offered again once the socket is writable. For
    // early data the write is also marked as blocked, which stops vln_ssl_recv_early from reading
    // in between.
    if (sslerr == SSL_ERROR_WANT_WRITE) {
        if (early) {
            vln_log_debug(VLN_LOG_DEBUG_EVENT, c->log, 0,
                          "SSL_write_early_data: want write");
            c->ssl->write_blocked = 1;
        }

        vln_ssl_restore_read_handler(c);

        c->write->ready = 0;
        return VLN_AGAIN;
    }

    if (sslerr == SSL_ERROR_WANT_READ) {
        vln_log_debug(VLN_LOG_DEBUG_EVENT, c->log, 0, "%s: want read",
                      early ? "SSL_write_early_data" : "SSL_write");

        c->read->ready = 0;

        if (vln_handle_read_event(c->read, 0) != VLN_OK) {
            return VLN_ERROR;
        }

        if (c->ssl->saved_read_handler == NULL) {
            vln_log_debug(VLN_LOG_DEBUG_EVENT, c->log, 0, "SSL read handler");

            c->ssl->saved_read_handler = c->read->handler;
            c->read->handler = vln_ssl_read_handler;
        }

        return VLN_AGAIN;
    }

    c->ssl->no_wait_shutdown = 1;
    c->ssl->no_send_shutdown = 1;
    c->write->error = 1;

    vln_ssl_connection_error(c, sslerr, err, text);

    return VLN_ERROR;
}


ssize_t
vln_ssl_write(vln_connection_t *c, u_char *data, size_t size)
{
    int  n;

    if (c->ssl->in_early) {
        return vln_ssl_write_early(c, data, size);
    }

    vln_ssl_clear_error(c->log);

    vln_log_debug(VLN_LOG_DEBUG_EVENT, c->log, 0, "SSL to write: %uz", size);

    n = SSL_write(c->ssl->connection, data, (int) size);

    vln_log_debug(VLN_LOG_DEBUG_EVENT, c->log, 0, "SSL_write: %d", n);

    return vln_ssl_handle_write(c, n, "SSL_write() failed", 0);
}


static ssize_t
vln_ssl_write_early(vln_connection_t *c, u_char *data, size_t size)
{
    int     n;
    size_t  written;

    vln_ssl_clear_error(c->log);

    vln_log_debug(VLN_LOG_DEBUG_EVENT, c->log, 0, "SSL to write: %uz", size);

    written = 0;

    n = SSL_write_early_data(c->ssl->connection, data, size, &written);

    vln_log_debug(VLN_LOG_DEBUG_EVENT, c->log, 0,
                  "SSL_write_early_data: %d, %uz", n, written);

    // Unlike SSL_write, the early call returns only a status, so on success the count from written
    // takes its place. The shared step can then add it to c->sent.
    return vln_ssl_handle_write(c, n > 0 ? (int) written : n,
                                "SSL_write_early_data() failed", 1);
}


/* The plain form: every buffer written as it comes. */
static vln_chain_t *
vln_ssl_send_chain_direct(vln_connection_t *c, vln_chain_t *in)
{
    ssize_t  n;

    while (in) {
        if (vln_buf_special(in->buf) || in->buf->pos == in->buf->last) {
            in = in->next;
            continue;
        }

        n = vln_ssl_write(c, in->buf->pos, in->buf->last - in->buf->pos);

        if (n == VLN_ERROR) {
            return VLN_CHAIN_ERROR;
        }

        // The current link is returned with pos at the first unsent byte, so a later call with
        // this chain continues exactly there.
        if (n == VLN_AGAIN) {
            return in;
        }

        in->buf->pos += n;

        if (in->buf->pos == in->buf->last) {
            in = in->next;
        }
    }

    return in;
}


/* Copies from in into buf while it has room and send stays below limit;
 * flush is set by a buffer marked flush or last. */
static vln_chain_t *
vln_ssl_send_chain_copy(vln_buf_t *buf, vln_chain_t *in, vln_off_t limit,
    ssize_t *send, vln_uint_t *flush)
{
    ssize_t  size;

    while (in && buf->last < buf->end && *send < limit) {
        // Looked at before the special-buffer test, because a buffer without data may be there
        // just to carry a flush or last mark.
        if (in->buf->last_buf || in->buf->flush) {
            *flush = 1;
        }

        if (vln_buf_special(in->buf)) {
            in = in->next;
            continue;
        }

        size = in->buf->last - in->buf->pos;

        // The smallest of three amounts is copied. With 5000 bytes in the buffer, room for 3000
        // and 2000 left to the limit, 2000 are taken, and pos marks where the next copy starts.
        if (size > buf->end - buf->last) {
            size = buf->end - buf->last;
        }

        if (*send + size > limit) {
            size = (ssize_t) (limit - *send);
        }

        vln_log_debug(VLN_LOG_DEBUG_EVENT, vln_cycle->log, 0,
                      "SSL buf copy: %z", size);

        vln_memcpy(buf->last, in->buf->pos, size);

        buf->last += size;
        in->buf->pos += size;
        *send += size;

        if (in->buf->pos == in->buf->last) {
            in = in->next;
        }
    }

    return in;
}


// Gathers small buffers in c->ssl->buf and writes when it is full, when the limit is reached or
// when a flush is due. Returns the part of the chain not yet copied, so null does not mean
// everything was sent; VLN_SSL_BUFFERED in c->buffered tells that bytes are still held.
vln_chain_t *
vln_ssl_send_chain(vln_connection_t *c, vln_chain_t *in, vln_off_t limit)
{
    ssize_t      n, size, send;
    vln_buf_t   *buf;
    vln_uint_t   flush;

    if (!c->ssl->buffer) {
        return vln_ssl_send_chain_direct(c, in);
    }

    if (limit == 0 || limit > (vln_off_t) (VLN_MAX_INT32_VALUE
                                           - vln_pagesize))
    {
        limit = VLN_MAX_INT32_VALUE - vln_pagesize;
    }

    buf = c->ssl->buf;

    if (buf == NULL) {
        buf = vln_create_temp_buf(c->pool, c->ssl->buffer_size);
        if (buf == NULL) {
            return VLN_CHAIN_ERROR;
        }

        c->ssl->buf = buf;
    }

    // vln_ssl_free_buffer may have released the memory but left the descriptor, so only the memory
    // is allocated again and all pointers are set anew.
    if (buf->start == NULL) {
        buf->start = (u_char *) vln_palloc(c->pool, c->ssl->buffer_size);
        if (buf->start == NULL) {
            return VLN_CHAIN_ERROR;
        }

        buf->pos = buf->start;
        buf->last = buf->start;
        buf->end = buf->start + c->ssl->buffer_size;
    }

    // Bytes left from an earlier call count towards this call's limit, since they are sent first.
    send = buf->last - buf->pos;

    // A call without a chain means send what is held. Otherwise a flush that could not be finished
    // last time is still due.
    flush = (in == NULL) ? 1 : buf->flush;

    for ( ;; ) {
        in = vln_ssl_send_chain_copy(buf, in, limit, &send, &flush);

        // There is room left and nobody asked for a flush, so the bytes wait for more data to fill
        // the record.
        if (!flush && send < limit && buf->last < buf->end) {
            break;
        }

        size = buf->last - buf->pos;

        // A flush with nothing to send is complete, and its mark must be cleared or it would be
        // carried into the next call.
        if (size == 0) {
            buf->flush = 0;
            c->buffered &= ~VLN_SSL_BUFFERED;
            return in;
        }

        // With a buffer of 16384 and one last buffer of 40000 bytes, the loop writes 16384, 16384
        // and 7232. The final short part goes out because copying from the last buffer sets flush
        // again in each round.
        n = vln_ssl_write(c, buf->pos, size);

        if (n == VLN_ERROR) {
            return VLN_CHAIN_ERROR;
        }

        // The data stays at the same address and can only grow at its end, as the library requires
        // when a write is repeated. The flush state is kept for the next call.
        if (n == VLN_AGAIN) {
            break;
        }

        buf->pos += n;

        if (n < size) {
            break;
        }

        flush = 0;

        buf->pos = buf->start;
        buf->last = buf->start;

        if (in == NULL || send >= limit) {
            break;
        }
    }

    buf->flush = flush;

    if (buf->pos < buf->last) {
        c->buffered |= VLN_SSL_BUFFERED;

    } else {
        c->buffered &= ~VLN_SSL_BUFFERED;
    }

    return in;
}


// Meant for a time when nothing is held, since unsent bytes would go with the memory. start
// becomes null only if the pool really released the block, and that null makes vln_ssl_send_chain
// allocate again.
void
vln_ssl_free_buffer(vln_connection_t *c)
{
    if (c->ssl->buf && c->ssl->buf->start) {
        if (vln_pfree(c->pool, c->ssl->buf->start) == VLN_OK) {
            c->ssl->buf->start = NULL;
        }
    }
}
