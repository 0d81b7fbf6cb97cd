/*
 * Accepting connections on the listening sockets under the readiness
 * methods.  Several workers share each listening socket; every one of
 * them wakes for a new connection and the losers of the race see "would
 * block", which ends their loop without a word.
 */
#include "vln_core.h"
#include "velno.h"
#include "vln_process_cycle.h"
#include "vln_core_module.h"


/* accept() fills at most an IPv6 socket address */
#define VLN_ACCEPT_SOCKLEN  ((socklen_t) sizeof(struct sockaddr_in6))


vln_err_t  (*vln_event_accept_fault)(vln_event_t *ev);

vln_uint_t  vln_event_accept_held;

/* the listening event whose timer ends a hold-back of the readiness
 * methods */
static vln_event_t  *vln_event_accept_held_ev;


static void vln_event_accept_close(vln_connection_t *c);


/*
 * accept() failed with err.  The connection a peer aborted is gone from
 * the queue, so accepting may go on.  Any other failure would be met
 * again at once: a level-triggered method reports the socket readable on
 * every pass while the connection waits, so accepting backs off for
 * accept_mutex_delay instead of spinning on the same error.  VLN_OK when
 * the loop may go on.
 */
static vln_int_t
vln_event_accept_failed(vln_event_t *ev, vln_event_conf_t *ecf,
    vln_err_t err)
{
    vln_uint_t  level;

    if (err == win32::WSAECONNABORTED) {
        vln_log_error(VLN_LOG_ERR, ev->log, err, vln_accept_n " failed");
        return VLN_OK;
    }

    level = (err == win32::WSAEMFILE) ? VLN_LOG_CRIT : VLN_LOG_ALERT;

    vln_log_error(level, ev->log, err, vln_accept_n " failed");

    if (vln_disable_accept_events((vln_cycle_t *) vln_cycle) != VLN_OK) {
        return VLN_ERROR;
    }

    vln_event_timer_arm(ev, ecf->accept_mutex_delay);

    return VLN_ERROR;
}


/* Takes the listening sockets out of the wait for a while: this worker
 * holds more than its share, and every worker is woken for a new
 * connection, so the others take it. */
static void
vln_event_accept_hold_back(vln_event_t *ev)
{
    if (vln_disable_accept_events((vln_cycle_t *) vln_cycle) == VLN_OK) {
        vln_event_timer_arm(ev, VLN_ACCEPT_SHARE_DELAY);
        vln_event_accept_held_ev = ev;
        vln_event_accept_held = 1;
    }
}


void
vln_event_accept_resume(void)
{
    vln_event_t  *ev;

    if (vln_exiting) {
        vln_event_accept_held = 0;
        return;
    }

    if (vln_event_accept_over_share()) {
        return;
    }

    vln_event_accept_held = 0;

    if (vln_event_flags & VLN_USE_IOCP_EVENT) {
        vln_event_acceptex_resume();
        return;
    }

    ev = vln_event_accept_held_ev;
    vln_event_accept_held_ev = NULL;

    /* the listening sockets go back into the wait; the next pass finds
     * what is queued */
    if (ev != NULL && ev->timer_set) {
        vln_event_timer_disarm(ev);
        (void) vln_enable_accept_events((vln_cycle_t *) vln_cycle);
    }
}


/* One accept() into sa, or the socket error it failed with. */
static vln_socket_t
vln_event_accept_one(vln_event_t *ev, vln_sockaddr_t *sa,
    socklen_t *socklen, vln_err_t *err)
{
    int                sl;
    vln_socket_t       s;
    vln_connection_t  *lc;

    lc = (vln_connection_t *) ev->data;

    if (vln_event_accept_fault) {
        *err = vln_event_accept_fault(ev);
        if (*err) {
            return VLN_INVALID_SOCKET;
        }
    }

    sl = (int) VLN_ACCEPT_SOCKLEN;

    s = win32::accept(lc->fd, &sa->sockaddr, &sl);

    if (s == VLN_INVALID_SOCKET) {
        *err = vln_socket_errno;
        return s;
    }

    /* the layer reports the full length of a longer address it cut */
    *socklen = (sl > (int) VLN_ACCEPT_SOCKLEN) ? VLN_ACCEPT_SOCKLEN
                                               : (socklen_t) sl;
    *err = 0;

    return s;
}


/*
 * Gives the accepted connection its pool, peer address, log and I/O
 * functions.  The socket keeps the non-blocking mode it inherited from
 * the listening socket.  VLN_OK or VLN_ERROR.
 */
static vln_int_t
vln_event_accept_init(vln_connection_t *c, vln_listening_t *ls,
    vln_sockaddr_t *sa, socklen_t socklen)
{
    vln_log_t  *log;

    c->pool = vln_create_pool(ls->pool_size, c->log);
    if (c->pool == NULL) {
        return VLN_ERROR;
    }

    c->sockaddr = (struct sockaddr *) vln_palloc(c->pool, socklen);
    if (c->sockaddr == NULL) {
        return VLN_ERROR;
    }

    vln_memcpy(c->sockaddr, sa, socklen);

    log = (vln_log_t *) vln_palloc(c->pool, sizeof(vln_log_t));
    if (log == NULL) {
        return VLN_ERROR;
    }

    *log = ls->log;

    c->recv = vln_io.recv;
    c->send = vln_io.send;
    c->recv_chain = vln_io.recv_chain;
    c->send_chain = vln_io.send_chain;

    c->log = log;
    c->pool->log = log;

    c->socklen = socklen;
    c->listening = ls;
    c->local_sockaddr = ls->sockaddr;
    c->local_socklen = ls->socklen;

    c->write->ready = 1;

    c->read->log = log;
    c->write->log = log;

    /* a quitting worker accepts what is queued this way under the port */
    if ((vln_event_flags & VLN_USE_IOCP_EVENT)
        && vln_add_event(c->read, 0, VLN_IOCP_IO) != VLN_OK)
    {
        return VLN_ERROR;
    }

    return VLN_OK;
}


vln_int_t
vln_event_accept_start(vln_event_conf_t *ecf, vln_connection_t *c,
    vln_listening_t *ls)
{
    size_t  len;
    u_char  text[VLN_SOCKADDR_STRLEN];

    c->number = vln_atomic_fetch_add(vln_connection_counter, 1);
    c->start_time = vln_current_msec;

    (void) vln_atomic_fetch_add(vln_stat_handled, 1);

    if (ls->addr_ntop) {
        c->addr_text.data = (u_char *) vln_pnalloc(c->pool,
                                                   ls->addr_text_max_len);
        if (c->addr_text.data == NULL) {
            return VLN_ERROR;
        }

        c->addr_text.len = vln_sock_ntop(c->sockaddr, c->socklen,
                                         c->addr_text.data,
                                         ls->addr_text_max_len, 0);
        if (c->addr_text.len == 0) {
            return VLN_ERROR;
        }
    }

    vln_debug_accepted_connection(ecf, c);

    if (c->log->log_level & VLN_LOG_DEBUG_EVENT) {
        len = vln_sock_ntop(c->sockaddr, c->socklen, text,
                            VLN_SOCKADDR_STRLEN, 1);

        vln_log_debug_core(c->log, 0, "*%uA accept: %*s fd:%d",
                           (vln_atomic_uint_t) c->number, len,
                           (u_char *) text, (int) c->fd);
    }

    c->log->data = NULL;
    c->log->handler = NULL;

    ls->handler(c);

    return VLN_OK;
}


/*
 * Accepts until none is waiting, an error stops it, or limit connections
 * were taken (limit 0: no limit).
 */
static void
vln_event_accept_loop(vln_event_t *ev, vln_uint_t limit)
{
    vln_err_t          err;
    vln_uint_t         taken;
    socklen_t          socklen;
    vln_socket_t       s;
    vln_sockaddr_t     sa;
    vln_listening_t   *ls;
    vln_connection_t  *c, *lc;
    vln_event_conf_t  *ecf;

    ecf = (vln_event_conf_t *) vln_event_get_conf(vln_cycle->conf_ctx,
                                                  vln_event_core_module);

    lc = (vln_connection_t *) ev->data;
    ls = lc->listening;

    ev->available = (int32_t) (limit != 1);
    ev->ready = 0;

    vln_log_debug(VLN_LOG_DEBUG_EVENT, ev->log, 0,
                  "accept on %V, ready: %d", &ls->addr_text,
                  (int) ev->available);

    for (taken = 0; limit == 0 || taken < limit; taken++) {

        /* a burst taken whole would go to the worker woken first: one
         * that reached its share leaves the rest to the others */
        if (taken > 0 && vln_event_accept_over_share()) {
            vln_event_accept_hold_back(ev);
            return;
        }

        s = vln_event_accept_one(ev, &sa, &socklen, &err);

        if (s == VLN_INVALID_SOCKET) {

            if (err == win32::WSAEWOULDBLOCK) {
                vln_log_debug(VLN_LOG_DEBUG_EVENT, ev->log, err,
                              vln_accept_n " not ready");
                return;
            }

            if (vln_event_accept_failed(ev, ecf, err) != VLN_OK) {
                return;
            }

            continue;
        }

        (void) vln_atomic_fetch_add(vln_stat_accepted, 1);

        c = vln_get_connection(s, ev->log);

        if (c == NULL) {
            if (vln_close_socket(s) == -1) {
                vln_log_error(VLN_LOG_ALERT, ev->log, vln_socket_errno,
                              "closesocket() failed");
            }

            return;
        }

        c->type = SOCK_STREAM;

        vln_event_active_add(1);

        if (vln_event_accept_init(c, ls, &sa, socklen) != VLN_OK
            || vln_event_accept_start(ecf, c, ls) != VLN_OK)
        {
            vln_event_accept_close(c);
            return;
        }

        if (vln_terminate) {
            return;
        }
    }
}


vln_uint_t
vln_event_accept_over_share(void)
{
    vln_int_t         workers, total, share;
    vln_core_conf_t  *ccf;

    if (vln_process != VLN_PROCESS_WORKER) {
        return 0;
    }

    ccf = (vln_core_conf_t *) vln_get_conf(vln_cycle->conf_ctx,
                                           vln_core_module);

    workers = ccf ? ccf->worker_processes : 1;

    if (workers < 2) {
        return 0;
    }

    total = (vln_int_t) (vln_atomic_int_t) *vln_stat_active;
    share = total / workers;

    /*
     * The parts add up to the total, so some worker is always under.  A
     * part above the whole means a count changed behind
     * vln_event_active_add: then nobody is held back, rather than every
     * worker at once.
     */
    return vln_event_active_here > share + share / 4 + 2
           && vln_event_active_here <= total;
}


void
vln_event_accept(vln_event_t *ev)
{
    vln_event_conf_t  *ecf;

    if (ev->timedout) {
        /* the back-off is over */
        vln_event_accept_held = 0;
        vln_event_accept_held_ev = NULL;

        if (vln_enable_accept_events((vln_cycle_t *) vln_cycle) != VLN_OK) {
            return;
        }

        ev->timedout = 0;
    }

    ecf = (vln_event_conf_t *) vln_event_get_conf(vln_cycle->conf_ctx,
                                                  vln_event_core_module);

    /*
     * Every worker is woken for a new connection; one holding more than
     * its share leaves it to the others and looks again a little later
     * (its listening sockets out of the wait, so it does not spin).
     */
    if (vln_event_accept_over_share()) {
        vln_event_accept_hold_back(ev);
        return;
    }

    vln_event_accept_loop(ev, ecf->multi_accept ? 0 : 1);
}


void
vln_event_accept_queued(vln_event_t *ev, vln_uint_t limit)
{
    if (limit) {
        vln_event_accept_loop(ev, limit);
    }
}


vln_int_t
vln_enable_accept_events(vln_cycle_t *cycle)
{
    vln_uint_t         i;
    vln_listening_t   *ls;
    vln_connection_t  *c;

    ls = (vln_listening_t *) cycle->listening.elts;

    for (i = 0; i < cycle->listening.nelts; i++) {

        c = ls[i].connection;

        /* datagram sockets are never armed (see the event core) */
        if (c == NULL || c->read->active || ls[i].type != SOCK_STREAM) {
            continue;
        }

        if (vln_add_event(c->read, VLN_READ_EVENT, 0) == VLN_ERROR) {
            return VLN_ERROR;
        }
    }

    return VLN_OK;
}


vln_int_t
vln_disable_accept_events(vln_cycle_t *cycle)
{
    vln_uint_t         i;
    vln_listening_t   *ls;
    vln_connection_t  *c;

    ls = (vln_listening_t *) cycle->listening.elts;

    for (i = 0; i < cycle->listening.nelts; i++) {

        c = ls[i].connection;

        if (c == NULL || !c->read->active) {
            continue;
        }

        if (vln_del_event(c->read, VLN_READ_EVENT, VLN_DISABLE_EVENT)
            == VLN_ERROR)
        {
            return VLN_ERROR;
        }
    }

    return VLN_OK;
}


static void
vln_event_accept_close(vln_connection_t *c)
{
    vln_socket_t  fd;

    fd = c->fd;

    vln_free_connection(c);

    c->fd = VLN_INVALID_SOCKET;

    if (vln_close_socket(fd) == -1) {
        vln_log_error(VLN_LOG_ALERT, c->log, vln_socket_errno,
                      "closesocket() failed");
    }

    if (c->pool) {
        vln_destroy_pool(c->pool);
    }

    vln_event_active_add(-1);
}


u_char *
vln_accept_log_error(vln_log_t *log, u_char *buf, size_t len)
{
    return vln_snprintf(buf, len, " while accepting new connection on %V",
                        (vln_str_t *) log->data);
}


void
vln_debug_accepted_connection(vln_event_conf_t *ecf, vln_connection_t *c)
{
    vln_uint_t            i, n;
    vln_cidr_t           *cidr;
    struct sockaddr_in   *sin;
    struct sockaddr_in6  *sin6;

    cidr = (vln_cidr_t *) ecf->debug_connection.elts;

    for (i = 0; i < ecf->debug_connection.nelts; i++) {
        if (cidr[i].family != (vln_uint_t) c->sockaddr->sa_family) {
            continue;
        }

        if (cidr[i].family == AF_INET6) {
            sin6 = (struct sockaddr_in6 *) c->sockaddr;

            for (n = 0; n < 16; n++) {
                if ((sin6->sin6_addr.s6_addr[n]
                     & cidr[i].u.in6.mask.s6_addr[n])
                    != cidr[i].u.in6.addr.s6_addr[n])
                {
                    break;
                }
            }

            if (n < 16) {
                continue;
            }

        } else if (cidr[i].family == AF_INET) {
            sin = (struct sockaddr_in *) c->sockaddr;

            if ((sin->sin_addr.s_addr & cidr[i].u.in.mask)
                != cidr[i].u.in.addr)
            {
                continue;
            }

        } else {
            continue;
        }

        c->log->log_level = VLN_LOG_DEBUG_CONNECTION|VLN_LOG_DEBUG_ALL;
        return;
    }
}
