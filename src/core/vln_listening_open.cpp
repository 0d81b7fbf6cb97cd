/*
 * Listening sockets of a cycle: opening them with retries while their
 * addresses are taken, applying their options, closing them.
 */
#include "vln_core.h"
#include "velno.h"


/* Passes over the listening records while addresses are still in use,
 * and the pause between them. */
#define VLN_LISTEN_TRIES       5
#define VLN_LISTEN_RETRY_MSEC  500


static vln_int_t vln_open_listening_socket(vln_cycle_t *cycle,
    vln_listening_t *ls, vln_uint_t *failed);
static vln_int_t vln_prepare_listening_socket(vln_cycle_t *cycle,
    vln_listening_t *ls, vln_socket_t s);
static vln_int_t vln_listening_failed(vln_cycle_t *cycle,
    vln_listening_t *ls, vln_socket_t s, vln_uint_t listen,
    vln_uint_t *failed);
static void vln_configure_listening_socket(vln_cycle_t *cycle,
    vln_listening_t *ls);


vln_int_t
vln_open_listening_sockets(vln_cycle_t *cycle)
{
    vln_uint_t        i, tries, failed;
    vln_listening_t  *ls;

    failed = 0;

    for (tries = VLN_LISTEN_TRIES; tries; tries--) {
        failed = 0;

        ls = (vln_listening_t *) cycle->listening.elts;

        for (i = 0; i < cycle->listening.nelts; i++) {
            if (vln_open_listening_socket(cycle, &ls[i], &failed)
                != VLN_OK)
            {
                return VLN_ERROR;
            }
        }

        if (!failed) {
            break;
        }

        vln_log_error(VLN_LOG_NOTICE, cycle->log, 0,
                      "try again to " vln_bind_n " after 500ms");

        win32::Sleep(VLN_LISTEN_RETRY_MSEC);
    }

    if (failed) {
        vln_log_error(VLN_LOG_EMERG, cycle->log, 0,
                      "still could not " vln_bind_n);
        return VLN_ERROR;
    }

    return VLN_OK;
}


/* Opens one record's socket when it needs one.  An address in use sets
 * *failed outside a configuration test and leaves the record without a
 * socket; VLN_ERROR for every other failure. */

static vln_int_t
vln_open_listening_socket(vln_cycle_t *cycle, vln_listening_t *ls,
    vln_uint_t *failed)
{
    vln_socket_t  s;

    if (ls->ignore || ls->inherited) {
        return VLN_OK;
    }

    /* a socket taken over for another protocol is replaced, but only
     * once: a later pass must not replace the replacement */
    if (ls->fd != VLN_INVALID_SOCKET && (!ls->protocol_changed || ls->open)) {
        return VLN_OK;
    }

    s = vln_socket(ls->sockaddr->sa_family, ls->type, ls->protocol);

    if (s == VLN_INVALID_SOCKET) {
        vln_log_error(VLN_LOG_EMERG, cycle->log, vln_socket_errno,
                      vln_socket_n " %V failed", &ls->addr_text);
        return VLN_ERROR;
    }

    if (vln_prepare_listening_socket(cycle, ls, s) != VLN_OK) {
        return VLN_ERROR;
    }

    vln_log_debug(VLN_LOG_DEBUG_CORE, cycle->log, 0,
                  vln_bind_n " %V #%d ", &ls->addr_text, (int) s);

    if (win32::bind(s, ls->sockaddr, (int) ls->socklen)
        == win32::SOCKET_ERROR)
    {
        return vln_listening_failed(cycle, ls, s, 0, failed);
    }

    if (ls->type != SOCK_STREAM) {
        ls->fd = s;
        ls->open = 1;
        return VLN_OK;
    }

    if (win32::listen(s, ls->backlog) == win32::SOCKET_ERROR) {
        return vln_listening_failed(cycle, ls, s, 1, failed);
    }

    ls->listen = 1;

    ls->fd = s;
    ls->open = 1;

    return VLN_OK;
}


/* The options a new socket needs before bind(); on VLN_ERROR s is
 * closed. */

static vln_int_t
vln_prepare_listening_socket(vln_cycle_t *cycle, vln_listening_t *ls,
    vln_socket_t s)
{
    int  reuseaddr, ipv6only;

    /* a test must not take a datagram address from a running server */
    if (!(ls->type == SOCK_DGRAM && vln_test_config)) {
        reuseaddr = 1;

        if (win32::setsockopt(s, SOL_SOCKET, SO_REUSEADDR,
                              (const char *) &reuseaddr, sizeof(int))
            == win32::SOCKET_ERROR)
        {
            vln_log_error(VLN_LOG_EMERG, cycle->log, vln_socket_errno,
                          vln_setsockopt_n "(SO_REUSEADDR) %V failed",
                          &ls->addr_text);
            goto failed;
        }
    }

    if (ls->sockaddr->sa_family == AF_INET6) {
        ipv6only = ls->ipv6only;

        if (win32::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY,
                              (const char *) &ipv6only, sizeof(int))
            == win32::SOCKET_ERROR)
        {
            vln_log_error(VLN_LOG_EMERG, cycle->log, vln_socket_errno,
                          vln_setsockopt_n "(IPV6_V6ONLY) %V failed, ignored",
                          &ls->addr_text);
        }
    }

    /* under the completion port sockets are used only through
     * overlapped operations */
    if (!(vln_event_flags & VLN_USE_IOCP_EVENT)) {
        if (vln_nonblocking(s) == -1) {
            vln_log_error(VLN_LOG_EMERG, cycle->log, vln_socket_errno,
                          vln_nonblocking_n " %V failed", &ls->addr_text);
            goto failed;
        }
    }

    return VLN_OK;

failed:

    if (vln_close_socket(s) == -1) {
        vln_log_error(VLN_LOG_EMERG, cycle->log, vln_socket_errno,
                      vln_close_socket_n " %V failed", &ls->addr_text);
    }

    return VLN_ERROR;
}


/*
 * A failed bind() (listen 0) or listen() on s: s is closed.  During a
 * configuration test an address in use is expected (the running server
 * holds it) and passes in silence; outside one it asks for another pass.
 */

static vln_int_t
vln_listening_failed(vln_cycle_t *cycle, vln_listening_t *ls,
    vln_socket_t s, vln_uint_t listen, vln_uint_t *failed)
{
    vln_err_t  err;

    err = vln_socket_errno;

    if (err != win32::WSAEADDRINUSE || !vln_test_config) {
        if (listen) {
            vln_log_error(VLN_LOG_EMERG, cycle->log, err,
                          vln_listen_n " to %V, backlog %d failed",
                          &ls->addr_text, ls->backlog);
        } else {
            vln_log_error(VLN_LOG_EMERG, cycle->log, err,
                          vln_bind_n " to %V failed", &ls->addr_text);
        }
    }

    if (vln_close_socket(s) == -1) {
        vln_log_error(VLN_LOG_EMERG, cycle->log, vln_socket_errno,
                      vln_close_socket_n " %V failed", &ls->addr_text);
    }

    if (err != win32::WSAEADDRINUSE) {
        return VLN_ERROR;
    }

    if (!vln_test_config) {
        *failed = 1;
    }

    return VLN_OK;
}


void
vln_configure_listening_sockets(vln_cycle_t *cycle)
{
    vln_uint_t        i;
    vln_listening_t  *ls;

    ls = (vln_listening_t *) cycle->listening.elts;

    for (i = 0; i < cycle->listening.nelts; i++) {
        vln_configure_listening_socket(cycle, &ls[i]);
    }
}


static void
vln_configure_listening_socket(vln_cycle_t *cycle, vln_listening_t *ls)
{
    int  value;

    ls->log = *ls->logp;

    if (ls->rcvbuf != -1
        && win32::setsockopt(ls->fd, SOL_SOCKET, SO_RCVBUF,
                             (const char *) &ls->rcvbuf, sizeof(int))
           == win32::SOCKET_ERROR)
    {
        vln_log_error(VLN_LOG_ALERT, cycle->log, vln_socket_errno,
                      vln_setsockopt_n "(SO_RCVBUF, %d) %V failed, ignored",
                      ls->rcvbuf, &ls->addr_text);
    }

    if (ls->sndbuf != -1
        && win32::setsockopt(ls->fd, SOL_SOCKET, SO_SNDBUF,
                             (const char *) &ls->sndbuf, sizeof(int))
           == win32::SOCKET_ERROR)
    {
        vln_log_error(VLN_LOG_ALERT, cycle->log, vln_socket_errno,
                      vln_setsockopt_n "(SO_SNDBUF, %d) %V failed, ignored",
                      ls->sndbuf, &ls->addr_text);
    }

    if (ls->keepalive) {
        value = (ls->keepalive == 1) ? 1 : 0;

        if (win32::setsockopt(ls->fd, SOL_SOCKET, SO_KEEPALIVE,
                              (const char *) &value, sizeof(int))
            == win32::SOCKET_ERROR)
        {
            vln_log_error(VLN_LOG_ALERT, cycle->log, vln_socket_errno,
                          vln_setsockopt_n "(SO_KEEPALIVE, %d) %V failed, "
                          "ignored",
                          value, &ls->addr_text);
        }
    }

    /* a backlog changed by a reload takes effect on the same socket */
    if (ls->listen) {
        if (win32::listen(ls->fd, ls->backlog) == win32::SOCKET_ERROR) {
            vln_log_error(VLN_LOG_ALERT, cycle->log, vln_socket_errno,
                          vln_listen_n " to %V, backlog %d failed, ignored",
                          &ls->addr_text, ls->backlog);
        }
    }
}


void
vln_close_listening_sockets(vln_cycle_t *cycle)
{
    vln_uint_t         i;
    vln_listening_t   *ls;
    vln_connection_t  *c;

    /*
     * Under the completion port the prepared connections of the posted
     * AcceptEx operations go first: closing the listening socket alone
     * would leave their sockets and records behind.
     */
    if (vln_event_flags & VLN_USE_IOCP_EVENT) {
        vln_event_acceptex_cancel(cycle);
    }

    vln_accept_mutex_held = 0;
    vln_use_accept_mutex = 0;

    ls = (vln_listening_t *) cycle->listening.elts;

    for (i = 0; i < cycle->listening.nelts; i++) {

        c = ls[i].connection;

        if (c) {
            if (c->read->active && vln_del_event) {
                (void) vln_del_event(c->read, VLN_READ_EVENT,
                                     VLN_CLOSE_EVENT);
            }

            /* the back-off timer of an accept that ran out of sockets
             * may be armed: a freed slot must hold no timer */
            vln_event_cancel(c->read);

            vln_free_connection(c);

            c->fd = VLN_INVALID_SOCKET;
        }

        /* a -t run may have left an address it found in use unopened */
        if (ls[i].fd == VLN_INVALID_SOCKET) {
            continue;
        }

        vln_log_debug(VLN_LOG_DEBUG_CORE, cycle->log, 0,
                      "close listening %V #%d ", &ls[i].addr_text,
                      (int) ls[i].fd);

        if (vln_close_socket(ls[i].fd) == -1) {
            vln_log_error(VLN_LOG_EMERG, cycle->log, vln_socket_errno,
                          vln_close_socket_n " %V failed", &ls[i].addr_text);
        }

        ls[i].fd = VLN_INVALID_SOCKET;
    }

    cycle->listening.nelts = 0;
}
