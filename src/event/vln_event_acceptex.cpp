/*
 * Accepting under the completion port: each listening socket keeps a
 * number of AcceptEx operations posted, each with a prepared connection
 * of its own (socket, record, pool, buffer).  A completed one becomes an
 * accepted connection and is replaced at once; a failed one gives its
 * record and socket back and is replaced too, after accept_mutex_delay
 * when the system ran short, as accept() backs off.
 */
#include "vln_core.h"
#include "velno.h"
#include "vln_process_cycle.h"


static void vln_event_acceptex_close(vln_connection_t *c);
static void vln_event_acceptex_withdraw(vln_listening_t *ls);
static void vln_event_acceptex_replace(vln_listening_t *ls, vln_uint_t n,
    vln_uint_t later, vln_uint_t retry);


/* vln_event_acceptex_replace's later: after the share's delay rather
 * than accept_mutex_delay. */
#define VLN_ACCEPTEX_SHARE_LATER  2


/* The room AcceptEx needs for one address after the data. */
#define vln_acceptex_addr_len(ls)  ((win32::DWORD) ((ls)->socklen + 16))


/* The prepared connection's pool, log, buffer and address room, its I/O
 * entries and handlers.  VLN_OK or VLN_ERROR. */
static vln_int_t
vln_event_acceptex_prepare(vln_listening_t *ls, vln_connection_t *c)
{
    size_t      size;
    vln_log_t  *log;

    c->pool = vln_create_pool(ls->pool_size, &ls->log);
    if (c->pool == NULL) {
        return VLN_ERROR;
    }

    log = (vln_log_t *) vln_palloc(c->pool, sizeof(vln_log_t));
    if (log == NULL) {
        return VLN_ERROR;
    }

    *log = ls->log;
    c->log = log;
    c->pool->log = log;

    size = ls->post_accept_buffer_size + 2 * vln_acceptex_addr_len(ls);

    c->buffer = vln_create_temp_buf(c->pool, size);
    if (c->buffer == NULL) {
        return VLN_ERROR;
    }

    c->local_sockaddr = (struct sockaddr *) vln_palloc(c->pool, ls->socklen);
    c->sockaddr = (struct sockaddr *) vln_palloc(c->pool, ls->socklen);

    if (c->local_sockaddr == NULL || c->sockaddr == NULL) {
        return VLN_ERROR;
    }

    c->recv = vln_io.recv;
    c->send = vln_io.send;
    c->recv_chain = vln_io.recv_chain;
    c->send_chain = vln_io.send_chain;

    c->type = ls->type;
    c->listening = ls;

    c->read->ovlp.event = c->read;
    c->write->ovlp.event = c->write;
    c->read->handler = vln_event_acceptex;

    c->read->log = log;
    c->write->log = log;

    /* the write side can go as soon as the connection exists; the read
     * side is ready only when the accept brought data */
    c->write->ready = 1;

    return VLN_OK;
}


/* Posts one AcceptEx on ls.  VLN_OK; VLN_BUSY when the system or the
 * connection array ran short (worth a later try); VLN_ERROR. */
static vln_int_t
vln_event_post_one(vln_listening_t *ls)
{
    vln_err_t          err;
    vln_socket_t       s;
    win32::DWORD       bytes;
    vln_connection_t  *c;

    s = vln_socket(ls->sockaddr->sa_family, ls->type, 0);

    vln_log_debug(VLN_LOG_DEBUG_EVENT, &ls->log, 0, "WSASocketW() s:%d",
                  (int) s);

    if (s == VLN_INVALID_SOCKET) {
        err = vln_socket_errno;
        vln_log_error(VLN_LOG_ALERT, &ls->log, err, vln_socket_n " failed");
        return (err == win32::WSAEMFILE || err == win32::WSAENOBUFS)
               ? VLN_BUSY : VLN_ERROR;
    }

    c = vln_get_connection(s, &ls->log);

    if (c == NULL) {
        if (vln_close_socket(s) == -1) {
            vln_log_error(VLN_LOG_ALERT, &ls->log, vln_socket_errno,
                          vln_close_socket_n " failed");
        }

        return VLN_BUSY;
    }

    /*
     * The connection reads and writes without waiting, as connections
     * accepted by accept() do; the wait for readiness is posted.
     */
    if (vln_nonblocking(s) == -1) {
        vln_log_error(VLN_LOG_ALERT, &ls->log, vln_socket_errno,
                      vln_nonblocking_n " failed");
        vln_event_acceptex_close(c);
        return VLN_ERROR;
    }

    if (vln_event_acceptex_prepare(ls, c) != VLN_OK
        || vln_add_event(c->read, 0, VLN_IOCP_IO) != VLN_OK)
    {
        vln_event_acceptex_close(c);
        return VLN_ERROR;
    }

    bytes = 0;

    if (vln_acceptex(ls->fd, s, c->buffer->pos,
                     (win32::DWORD) ls->post_accept_buffer_size,
                     vln_acceptex_addr_len(ls), vln_acceptex_addr_len(ls),
                     &bytes, &c->read->ovlp.ovlp)
        == 0)
    {
        err = vln_socket_errno;

        if (err != win32::WSA_IO_PENDING) {
            /* out of sockets is crit, as for accept() */
            vln_log_error((err == win32::WSAEMFILE) ? VLN_LOG_CRIT
                                                    : VLN_LOG_ALERT,
                          &ls->log, err, "AcceptEx() %V failed",
                          &ls->addr_text);
            vln_event_acceptex_close(c);
            return (err == win32::WSAEMFILE || err == win32::WSAENOBUFS)
                   ? VLN_BUSY : VLN_ERROR;
        }
    }

    c->read->active = 1;

    return VLN_OK;
}


vln_int_t
vln_event_post_acceptex(vln_listening_t *ls, vln_uint_t count)
{
    vln_uint_t  i;

    for (i = 0; i < count; i++) {
        if (vln_event_post_one(ls) != VLN_OK) {
            return VLN_ERROR;
        }
    }

    return VLN_OK;
}


/* Takes the addresses AcceptEx stored after the data into the
 * connection's own room. */
static void
vln_event_acceptex_addrs(vln_connection_t *c, vln_listening_t *ls)
{
    int               llen, rlen;
    struct sockaddr  *local, *remote;

    local = NULL;
    remote = NULL;
    llen = 0;
    rlen = 0;

    vln_getacceptexsockaddrs(c->buffer->pos,
                             (win32::DWORD) ls->post_accept_buffer_size,
                             vln_acceptex_addr_len(ls),
                             vln_acceptex_addr_len(ls),
                             &local, &llen, &remote, &rlen);

    llen = vln_min(llen, (int) ls->socklen);
    rlen = vln_min(rlen, (int) ls->socklen);

    vln_memcpy(c->local_sockaddr, local, (size_t) llen);
    vln_memcpy(c->sockaddr, remote, (size_t) rlen);

    c->local_socklen = (socklen_t) llen;
    c->socklen = (socklen_t) rlen;
}


void
vln_event_acceptex(vln_event_t *rev)
{
    vln_err_t          err;
    vln_listening_t   *ls;
    vln_connection_t  *c;
    vln_event_conf_t  *ecf;

    c = (vln_connection_t *) rev->data;
    ls = c->listening;

    c->log->handler = vln_accept_log_error;
    c->log->data = &ls->addr_text;

    vln_log_debug(VLN_LOG_DEBUG_EVENT, c->log, 0, "AcceptEx: %d",
                  (int) rev->available);

    if (rev->ovlp.error) {
        err = rev->ovlp.error;
        rev->ovlp.error = 0;

        if (err == win32::ERROR_OPERATION_ABORTED) {
            /* withdrawn by this worker while over its share */
            vln_event_acceptex_close(c);
            vln_event_acceptex_replace(ls, 1, VLN_ACCEPTEX_SHARE_LATER, 0);
            return;
        }

        vln_log_error(VLN_LOG_CRIT, c->log, err, "AcceptEx() %V failed",
                      &ls->addr_text);

        /* the system could not take the connection: what replaces this
         * one would fail the same way at once */
        vln_event_acceptex_close(c);
        vln_event_acceptex_replace(ls, 1, 1, 0);
        return;
    }

    if (win32::setsockopt(c->fd, SOL_SOCKET, win32::SO_UPDATE_ACCEPT_CONTEXT,
                          (const char *) &ls->fd, sizeof(vln_socket_t))
        == -1)
    {
        vln_log_error(VLN_LOG_CRIT, c->log, vln_socket_errno,
                      "setsockopt(SO_UPDATE_ACCEPT_CONTEXT) failed for %V",
                      &c->addr_text);
        vln_event_acceptex_close(c);
        vln_event_acceptex_replace(ls, 1, 0, 0);
        return;
    }

    vln_event_acceptex_addrs(c, ls);

    /*
     * The bytes that came with the connection stay where AcceptEx put
     * them, at the start of the buffer; the first receive returns their
     * count (the read event holds it), so they are parsed at once.
     */
    if (ls->post_accept_buffer_size) {
        c->buffer->last = c->buffer->pos;
        c->buffer->end = c->buffer->start + ls->post_accept_buffer_size;

    } else {
        c->buffer = NULL;
    }

    (void) vln_atomic_fetch_add(vln_stat_accepted, 1);
    vln_event_active_add(1);

    if (vln_event_accept_over_share()) {
        vln_event_acceptex_withdraw(ls);
    }

    vln_event_acceptex_replace(ls, 1, 0, 0);

    ecf = (vln_event_conf_t *) vln_event_get_conf(vln_cycle->conf_ctx,
                                                  vln_event_core_module);

    if (vln_event_accept_start(ecf, c, ls) != VLN_OK) {
        vln_event_acceptex_close(c);
        vln_event_active_add(-1);
    }
}


/*
 * Posts n AcceptEx on ls in place of operations that ended, at once or,
 * with later, when the listening slot's timer fires after
 * accept_mutex_delay (VLN_ACCEPTEX_SHARE_LATER: after the share's
 * delay); posts that fail for want of resources wait for the timer too.
 * A quitting worker posts nothing.
 */
static void
vln_event_acceptex_replace(vln_listening_t *ls, vln_uint_t n,
    vln_uint_t later, vln_uint_t retry)
{
    vln_int_t          posted;
    vln_msec_t         delay;
    vln_event_t       *ev;
    vln_iocp_conf_t   *icf;
    vln_event_conf_t  *ecf;

    if (vln_exiting || ls->connection == NULL) {
        return;
    }

    ev = ls->connection->read;

    delay = (later == VLN_ACCEPTEX_SHARE_LATER) ? VLN_ACCEPT_SHARE_DELAY : 0;

    /*
     * A worker holding more than its share leaves the next connections
     * to the others (every worker sharing the socket sees it ready) and
     * posts its replacements when it looks again a little later.  A
     * worker left with no AcceptEx posts one even so when its timer
     * fires, so connections already queued are never left to a worker
     * that is not woken for them.
     */
    if (vln_event_accept_over_share()) {
        icf = vln_iocp_get_conf(vln_cycle);
        posted = icf ? icf->post_acceptex - ev->available - (vln_int_t) n
                     : 1;

        if (!later && (posted > 0 || !retry)) {
            later = 1;
            delay = VLN_ACCEPT_SHARE_DELAY;

        } else if (!later && n > 1) {
            /* one now, the rest later */
            ev->available += (int32_t) (n - 1);
            n = 1;
            delay = VLN_ACCEPT_SHARE_DELAY;
        }
    }

    /* whatever failed is tried again when the timer fires: a posting
     * that keeps failing costs one try per accept_mutex_delay */
    while (n && !later) {
        if (vln_event_post_one(ls) != VLN_OK) {
            break;
        }

        n--;
    }

    ev->available += (int32_t) n;

    if (ev->available > 0 && delay == VLN_ACCEPT_SHARE_DELAY) {
        vln_event_accept_held = 1;
    }

    if (ev->available > 0 && !ev->timer_set) {
        ecf = (vln_event_conf_t *) vln_event_get_conf(vln_cycle->conf_ctx,
                                                      vln_event_core_module);
        vln_event_timer_arm(ev, delay ? delay : ecf->accept_mutex_delay);
    }
}


/*
 * Cancels the AcceptEx this worker keeps posted on ls: one holding more
 * than its share would otherwise take as many connections again as it
 * has posted before any replacement is held back.  Each cancelled one
 * completes with 995 and is replaced when the worker looks again; one
 * that took a connection already completes as it is.
 */
static void
vln_event_acceptex_withdraw(vln_listening_t *ls)
{
    vln_uint_t         i;
    vln_connection_t  *c;

    c = vln_cycle->connections;

    for (i = 0; i < vln_cycle->connection_n; i++) {
        if (c[i].fd == VLN_INVALID_SOCKET
            || c[i].listening != ls
            || c[i].read->handler != vln_event_acceptex
            || !c[i].read->active)
        {
            continue;
        }

        if (win32::CancelIoEx(ls->fd, &c[i].read->ovlp.ovlp)) {
            c[i].read->active = 0;
        }
    }
}


void
vln_event_acceptex_resume(void)
{
    vln_uint_t        i;
    vln_event_t      *ev;
    vln_listening_t  *ls;

    ls = (vln_listening_t *) vln_cycle->listening.elts;

    for (i = 0; i < vln_cycle->listening.nelts; i++) {
        if (ls[i].connection == NULL) {
            continue;
        }

        ev = ls[i].connection->read;

        /* replacements waiting for the timer are posted now */
        if (ev->available > 0 && ev->timer_set) {
            vln_event_timer_disarm(ev);
            ev->timedout = 1;
            vln_event_acceptex_retry(ev);
        }
    }
}


void
vln_event_acceptex_retry(vln_event_t *ev)
{
    vln_uint_t         n;
    vln_connection_t  *lc;

    if (!ev->timedout) {
        return;
    }

    ev->timedout = 0;

    lc = (vln_connection_t *) ev->data;

    n = (vln_uint_t) ev->available;
    ev->available = 0;

    vln_log_debug(VLN_LOG_DEBUG_EVENT, ev->log, 0,
                  "AcceptEx repost: %ui on %V", n, &lc->listening->addr_text);

    vln_event_acceptex_replace(lc->listening, n, 0, 1);
}


static void
vln_event_acceptex_close(vln_connection_t *c)
{
    vln_socket_t  fd;

    fd = c->fd;

    c->read->active = 0;
    c->read->complete = 0;
    c->read->ready = 0;
    c->read->available = 0;
    c->write->ready = 0;

    vln_free_connection(c);

    c->fd = VLN_INVALID_SOCKET;

    if (vln_close_socket(fd) == -1) {
        vln_log_error(VLN_LOG_ALERT, c->log, vln_socket_errno,
                      vln_close_socket_n " failed");
    }

    if (c->pool) {
        /* the log was in the pool */
        c->log = &c->listening->log;
        vln_destroy_pool(c->pool);
        c->pool = NULL;
    }

    c->buffer = NULL;
}


void
vln_event_acceptex_cancel(vln_cycle_t *cycle)
{
    vln_uint_t         i;
    vln_connection_t  *c;

    /* an AcceptEx that completed already holds a live connection */
    (void) vln_iocp_drain(cycle, cycle->connection_n * 2);

    c = cycle->connections;

    for (i = 0; i < cycle->connection_n; i++) {
        if (c[i].fd == VLN_INVALID_SOCKET
            || c[i].read->handler != vln_event_acceptex
            || !c[i].read->active)
        {
            continue;
        }

        vln_event_acceptex_close(&c[i]);
    }
}


u_char *
vln_acceptex_log_error(vln_log_t *log, u_char *buf, size_t len)
{
    return vln_snprintf(buf, len, " while posting AcceptEx() on %V",
                        (vln_str_t *) log->data);
}
