/*
 * The relay of a proxied stream session: one buffer per direction, read
 * into and written from without copying, the rate budgets, the idle
 * timer, the half-close and the end of the session.
 */
#include "vln_stream_proxy.h"


/* The fields of one direction. */
typedef struct {
    // NULL for the direction from the upstream until the upstream is connected.
    vln_connection_t   *src;
    // NULL for the direction from the client until the upstream is connected; data read meanwhile
    // waits in b.
    vln_connection_t   *dst;
    vln_buf_t          *b;
    // Bytes per second, 0 for no limit.
    size_t              rate;
    vln_off_t          *received;
    vln_uint_t         *packets;
    // Links queued by vln_stream_proxy_read and not yet given to the filter.
    vln_chain_t       **out;
    // Links the filter has taken but not written completely. They point into b, so b may be
    // rewound only when this list is empty.
    vln_chain_t       **busy;
    const char         *recv_action;
    const char         *send_action;
} vln_stream_proxy_dir_t;


static void vln_stream_proxy_process_connection(vln_event_t *ev,
    vln_uint_t from_upstream);
static vln_int_t vln_stream_proxy_read(vln_stream_session_t *s,
    vln_stream_proxy_dir_t *d, vln_uint_t from_upstream);


// A writable client can take data that came from the upstream, and a readable client has data for
// it, so the write flag itself gives the direction.
void
vln_stream_proxy_downstream_handler(vln_event_t *ev)
{
    vln_stream_proxy_process_connection(ev, ev->write);
}


// The reverse of the client's handler: a readable upstream feeds the direction to the client, a
// writable one drains the direction from it.
void
vln_stream_proxy_upstream_handler(vln_event_t *ev)
{
    vln_stream_proxy_process_connection(ev, !ev->write);
}


// The budget counts the current second as already granted, so a session can read at once. With
// rate 1000, elapsed 2 and received 3500 the budget is 3000 and the limit -500, giving a delay of
// 500 * 1000 / 1000 + 1 = 501 ms.
int64_t
vln_stream_proxy_rate_limit(uint64_t rate, int64_t elapsed, int64_t received,
    vln_msec_t *delay)
{
    __int128  budget, limit, ms;

    /* a rate may be near 2^63: the products are taken in 128 bits and
     * the results saturate */

    if (elapsed < 0) {
        // The wall clock may be set back during a session; a negative value would shrink the
        // budget below the first second's.
        elapsed = 0;
    }

    budget = (__int128) rate * ((__int128) elapsed + 1);
    limit = budget - received;

    *delay = 0;

    if (limit > 0) {
        return limit > INT64_MAX ? INT64_MAX : (int64_t) limit;
    }

    // The added millisecond keeps the delay above 0 even when the budget is used up exactly, and
    // makes up for the division rounding down. A rate of 0 is divided as 1.
    ms = (-limit) * 1000 / (__int128) (rate ? rate : 1) + 1;

    *delay = ms > (__int128) INT32_MAX ? (vln_msec_t) INT32_MAX
                                       : (vln_msec_t) ms;

    return limit < INT64_MIN ? INT64_MIN : (int64_t) limit;
}


// The time that n bytes are worth at this rate: 16384 bytes at 100000 per second give 163 ms.
vln_msec_t
vln_stream_proxy_rate_delay(uint64_t rate, uint64_t n)
{
    __int128  ms;

    // Less than a full millisecond is not worth a timer. Testing for rate 0 first also protects
    // the division below.
    if (rate == 0 || (__int128) n * 1000 < (__int128) rate) {
        return 0;
    }

    ms = (__int128) n * 1000 / rate;

    return ms > (__int128) INT32_MAX ? (vln_msec_t) INT32_MAX
                                     : (vln_msec_t) ms;
}


// Without half_close the end of one side is enough, once the output held for the side still open
// is gone. With c_eof 1, u_eof 0 and u_buffered 1 the result is 0, and it becomes 1 when
// u_buffered drops to 0.
vln_uint_t
vln_stream_proxy_session_done(vln_uint_t c_eof, vln_uint_t u_eof,
    vln_uint_t c_buffered, vln_uint_t u_buffered, vln_uint_t half_close)
{
    if (!c_eof && !u_eof) {
        return 0;
    }

    /* what one side still has to write is written before any end */
    if ((!c_eof && c_buffered) || (!u_eof && u_buffered)) {
        return 0;
    }

    if (half_close) {
        // The test above skips output held for a side whose own reading has ended, so both are
        // checked again here: a client that has shut down its sending may still be receiving.
        return c_eof && u_eof && !c_buffered && !u_buffered;
    }

    return 1;
}


// Sorts out why the event fired before any data is moved. A timer on a read event marked delayed
// is the end of a rate pause; any other timeout is the idle timer and ends the session. What
// remains is real readiness, which goes to vln_stream_proxy_process.
static void
vln_stream_proxy_process_connection(vln_event_t *ev,
    vln_uint_t from_upstream)
{
    vln_connection_t             *c, *pc, *ec;
    vln_stream_session_t         *s;
    vln_stream_upstream_t        *u;
    vln_stream_proxy_srv_conf_t  *pscf;

    ec = (vln_connection_t *) ev->data;
    s = (vln_stream_session_t *) ec->data;
    u = s->upstream;

    if (ec->close) {
        vln_log_error(VLN_LOG_INFO, ec->log, 0, "shutdown timeout");
        vln_stream_proxy_finalize(s, VLN_STREAM_OK);
        return;
    }

    c = s->connection;
    pc = u->peer.connection;

    pscf = (vln_stream_proxy_srv_conf_t *)
               vln_stream_get_module_srv_conf(s, vln_stream_proxy_module);

    if (ev->timedout) {
        ev->timedout = 0;

        if (ev->delayed) {
            ev->delayed = 0;

            // The pause is over but no data is waiting, so the event is registered again and the
            // idle timer restarted. If data is waiting, control falls through and reads it now.
            if (!ev->ready) {
                if (vln_handle_read_event(ev, 0) != VLN_OK) {
                    vln_stream_proxy_finalize(s,
                                            VLN_STREAM_INTERNAL_SERVER_ERROR);
                    return;
                }

                // The idle timer must not run while either direction is still paused. u->connected
                // is tested first, before the upstream's events are looked at.
                if (u->connected && !c->read->delayed && !pc->read->delayed) {
                    vln_event_timer_arm(c->write, pscf->timeout);
                }

                return;
            }

        } else {
            (void) vln_connection_error(c, win32::WSAETIMEDOUT,
                                        "connection timed out");
            vln_stream_proxy_finalize(s, VLN_STREAM_OK);
            return;
        }

    } else if (ev->delayed) {
        vln_log_debug(VLN_LOG_DEBUG_STREAM, c->log, 0,
                      "stream connection delayed");

        // Data arrived during a rate pause. It is left unread, and the running timer brings the
        // direction back.
        if (vln_handle_read_event(ev, 0) != VLN_OK) {
            vln_stream_proxy_finalize(s, VLN_STREAM_INTERNAL_SERVER_ERROR);
        }

        return;
    }

    // Until the connection is established there is nothing to relay from the upstream.
    if (from_upstream && !u->connected) {
        return;
    }

    vln_stream_proxy_process(s, from_upstream, ev->write);
}


/* The direction from_upstream of s. */
static void
vln_stream_proxy_direction(vln_stream_session_t *s, vln_uint_t from_upstream,
    vln_stream_proxy_dir_t *d)
{
    vln_connection_t       *pc;
    vln_stream_upstream_t  *u;

    u = s->upstream;
    // A NULL here is what tells vln_stream_proxy_process that one end of the direction is missing.
    pc = u->connected ? u->peer.connection : NULL;

    if (from_upstream) {
        d->src = pc;
        d->dst = s->connection;
        // Buffers are named after the side the data comes from, the out and busy lists after the
        // side it goes to.
        d->b = &u->upstream_buf;
        d->rate = u->download_rate;
        d->received = &u->received;
        d->packets = &u->responses;
        d->out = &u->downstream_out;
        d->busy = &u->downstream_busy;
        d->recv_action = "proxying and reading from upstream";
        d->send_action = "proxying and sending to client";
        return;
    }

    d->src = s->connection;
    d->dst = pc;
    d->b = &u->downstream_buf;
    d->rate = u->upload_rate;
    d->received = &s->received;
    d->packets = &u->requests;
    d->out = &u->upstream_out;
    d->busy = &u->upstream_busy;
    d->recv_action = "proxying and reading from client";
    d->send_action = "proxying and sending to upstream";
}


/* Ends the session when the relay is over: VLN_DONE when it ended. */
static vln_int_t
vln_stream_proxy_test_finalize(vln_stream_session_t *s,
    vln_uint_t from_upstream)
{
    vln_log_handler_pt            handler;
    vln_connection_t             *c, *pc;
    vln_stream_upstream_t        *u;
    vln_stream_proxy_srv_conf_t  *pscf;

    c = s->connection;
    u = s->upstream;
    pc = u->connected ? u->peer.connection : NULL;

    // Before the connection there are no two ends to compare, and datagrams have no end of stream
    // to detect.
    if (pc == NULL || c->type != SOCK_STREAM) {
        return VLN_OK;
    }

    pscf = (vln_stream_proxy_srv_conf_t *)
               vln_stream_get_module_srv_conf(s, vln_stream_proxy_module);

    if (!vln_stream_proxy_session_done(c->read->eof, pc->read->eof,
                                       c->buffered, pc->buffered,
                                       pscf->half_close))
    {
        return VLN_OK;
    }

    // The line below carries its own counters, so the log's handler is taken off for it and put
    // back before the session is finalized.
    handler = c->log->handler;
    c->log->handler = NULL;

    vln_log_error(VLN_LOG_INFO, c->log, 0,
                  "%s disconnected"
                  ", bytes from/to client:%O/%O"
                  ", bytes from/to upstream:%O/%O",
                  from_upstream ? "upstream" : "client",
                  s->received, c->sent, u->received, pc->sent);

    c->log->handler = handler;

    vln_stream_proxy_finalize(s, VLN_STREAM_OK);

    // The session is over at this point, so the caller must return without touching s.
    return VLN_DONE;
}


// Alternates writing and reading until a read yields nothing, then checks for the end, registers
// both events again and sets the idle timer. Each path that finalizes the session returns at once.
void
vln_stream_proxy_process(vln_stream_session_t *s, vln_uint_t from_upstream,
    vln_uint_t do_write)
{
    vln_int_t                     rc;
    vln_connection_t             *c, *pc;
    vln_stream_upstream_t        *u;
    vln_stream_proxy_dir_t        d;
    vln_stream_proxy_srv_conf_t  *pscf;

    c = s->connection;
    u = s->upstream;

    pscf = (vln_stream_proxy_srv_conf_t *)
               vln_stream_get_module_srv_conf(s, vln_stream_proxy_module);

    vln_stream_proxy_direction(s, from_upstream, &d);

    if (d.src == NULL) {
        return;
    }

    for ( ;; ) {

        if (do_write && d.dst) {

            // The filter is also called with an empty out list when earlier output is still
            // pending, to push that on.
            if (*d.out || *d.busy || d.dst->buffered) {
                c->log->action = d.send_action;

                rc = vln_stream_top_filter(s, *d.out, from_upstream);

                if (rc == VLN_ERROR) {
                    vln_stream_proxy_finalize(s, VLN_STREAM_OK);
                    return;
                }

                vln_chain_update_chains(c->pool, &u->free, d.busy, d.out,
                                        (vln_buf_tag_t)
                                            &vln_stream_proxy_module);

                // The links point straight into the buffer, so its space is reused only after the
                // last one has been written. Rewinding earlier would let the next read overwrite
                // unsent bytes.
                if (*d.busy == NULL) {
                    d.b->pos = d.b->start;
                    d.b->last = d.b->start;
                }
            }
        }

        rc = vln_stream_proxy_read(s, &d, from_upstream);

        if (rc == VLN_ERROR) {
            vln_stream_proxy_finalize(s, VLN_STREAM_INTERNAL_SERVER_ERROR);
            return;
        }

        if (rc != VLN_OK) {
            break;
        }

        // Whatever event started the call, the data just read is offered to the other side on the
        // next pass without waiting for a write event.
        do_write = 1;
    }

    c->log->action = "proxying connection";

    if (vln_stream_proxy_test_finalize(s, from_upstream) == VLN_DONE) {
        return;
    }

    pc = u->connected ? u->peer.connection : NULL;

    if (vln_handle_read_event(d.src->read,
                              d.src->read->eof ? VLN_CLOSE_EVENT : 0)
        != VLN_OK)
    {
        vln_stream_proxy_finalize(s, VLN_STREAM_INTERNAL_SERVER_ERROR);
        return;
    }

    // Past this point both connections exist, which the use of pc below relies on.
    if (d.dst == NULL) {
        return;
    }

    /*
     * The end of one side's data goes on to the other only once
     * everything read before it has been written there, so that the
     * peer's half-closed reading loses nothing.
     */
    if (d.dst->type == SOCK_STREAM && pscf->half_close
        && d.src->read->eof && !u->half_closed
        && !d.dst->buffered && *d.out == NULL && *d.busy == NULL)
    {
        if (win32::shutdown(d.dst->fd, win32::SD_SEND) == -1) {
            (void) vln_connection_error(c, vln_socket_errno,
                                        "shutdown() failed");
            vln_stream_proxy_finalize(s, VLN_STREAM_INTERNAL_SERVER_ERROR);
            return;
        }

        // Keeps later calls from shutting down again. The flag is shared by both directions; when
        // the second side ends too, the session finishes through vln_stream_proxy_test_finalize.
        u->half_closed = 1;

        vln_log_debug(VLN_LOG_DEBUG_STREAM, c->log, 0,
                      "stream proxy %s socket shutdown",
                      from_upstream ? "client" : "upstream");
    }

    if (vln_handle_write_event(d.dst->write, 0) != VLN_OK) {
        vln_stream_proxy_finalize(s, VLN_STREAM_INTERNAL_SERVER_ERROR);
        return;
    }

    // The client's write event holds the one idle timer for both directions, restarted after each
    // pass. During a rate pause the silence is the proxy's own doing, so the timer is removed.
    if (!c->read->delayed && !pc->read->delayed) {
        vln_event_timer_arm(c->write, pscf->timeout);

    } else if (c->write->timer_set) {
        vln_event_timer_disarm(c->write);
    }
}


/*
 * One read of a direction into its buffer, the link that queues what
 * was read: VLN_OK when something (data or the end) was queued, VLN_AGAIN
 * when nothing more can be read now, VLN_ERROR when no link can be had.
 */
static vln_int_t
vln_stream_proxy_read(vln_stream_session_t *s, vln_stream_proxy_dir_t *d,
    vln_uint_t from_upstream)
{
    size_t                  size;
    ssize_t                 n;
    int64_t                 limit;
    vln_msec_t              delay;
    vln_chain_t            *cl, **ll;
    vln_event_t            *rev;
    vln_connection_t       *c;
    vln_stream_upstream_t  *u;

    c = s->connection;
    u = s->upstream;
    rev = d->src->read;

    // Just the space behind the data already read is free. A full buffer gives 0, and reading
    // stops until a complete write rewinds it.
    size = d->b->end - d->b->last;

    if (size == 0 || !rev->ready || rev->delayed || rev->eof || rev->error) {
        return VLN_AGAIN;
    }

    if (d->rate) {
        limit = vln_stream_proxy_rate_limit(d->rate,
                                            vln_time() - u->start_sec,
                                            *d->received, &delay);
        if (limit <= 0) {
            // The flag makes vln_stream_proxy_process_connection treat the timeout as the end of a
            // pause, not as an idle session.
            rev->delayed = 1;
            vln_event_timer_arm(rev, delay);
            return VLN_AGAIN;
        }

        // A stream read can be cut to the budget and continued later. A datagram cannot, because
        // the part that does not fit would be lost.
        if (d->src->type == SOCK_STREAM && (uint64_t) limit < size) {
            size = (size_t) limit;
        }
    }

    c->log->action = d->recv_action;

    n = d->src->recv(d->src, d->b->last, size);

    if (n == VLN_AGAIN) {
        return VLN_AGAIN;
    }

    // A failed read is handled as the end of the data, so what was queued before still goes out
    // and the session ends the usual way.
    if (n == VLN_ERROR) {
        rev->eof = 1;
        n = 0;
    }

    if (n < 0) {
        return VLN_AGAIN;
    }

    // Spreads reads within a second: 16384 bytes at a rate of 8192 pause the direction for 2000
    // ms.
    if (d->rate && n > 0) {
        delay = vln_stream_proxy_rate_delay(d->rate, (uint64_t) n);

        if (delay) {
            rev->delayed = 1;
            vln_event_timer_arm(rev, delay);
        }
    }

    // The value -1 marks that nothing has been received yet, so the time is taken and the peer
    // notified once per state.
    if (from_upstream && u->state->first_byte_time == (vln_msec_t) -1) {
        u->state->first_byte_time = vln_current_msec - u->start_msec;

        if (u->peer.notify) {
            u->peer.notify(&u->peer, u->peer.data,
                           VLN_STREAM_UPSTREAM_NOTIFY_FIRST_BYTE);
        }
    }

    // Finds the tail, so that links are sent in the order they were read.
    for (ll = d->out; *ll; ll = &(*ll)->next) { /* void */ }

    cl = vln_chain_get_free_buf(c->pool, &u->free);
    if (cl == NULL) {
        return VLN_ERROR;
    }

    *ll = cl;

    cl->buf->pos = d->b->last;
    cl->buf->last = d->b->last + n;
    cl->buf->tag = (vln_buf_tag_t) &vln_stream_proxy_module;

    // At the end of the data n is 0 and the link is empty; it exists to carry last_buf through the
    // filter.
    cl->buf->temporary = (n ? 1 : 0);
    cl->buf->last_buf = rev->eof;
    cl->buf->flush = !rev->eof;

    (*d->packets)++;
    *d->received += n;
    // The next read continues behind these bytes, which the link still refers to.
    d->b->last += n;

    return VLN_OK;
}
