/*
 * Connecting to peers: one non-blocking attempt per call, the owner
 * waiting for the write event while the connect is under way.
 */
#include "vln_core.h"
#include "vln_event_connect.h"


vln_err_t  (*vln_event_connect_fault)(const char *call);


static int vln_event_connect_setopt(vln_socket_t s, int opt, int value,
    const char *call);
static vln_int_t vln_event_connect_start(vln_peer_connection_t *pc,
    vln_connection_t *c);
static void vln_event_connect_fail(vln_peer_connection_t *pc,
    vln_connection_t *c);


// Until a connection record exists the bare socket belongs to this function and is closed here;
// once vln_get_connection has succeeded, failures go through vln_event_connect_fail, which closes
// the record and clears pc->connection.
vln_int_t
vln_event_connect_peer(vln_peer_connection_t *pc)
{
    int                type;
    vln_int_t          rc;
    vln_socket_t       s;
    vln_connection_t  *c;

    // The balancer goes first because it may fill the sockaddr, socklen and name used below. Any
    // result but VLN_OK returns before a socket is opened, so VLN_DONE leaves the cached
    // connection in pc->connection untouched.
    rc = pc->get(pc, pc->data);
    if (rc != VLN_OK) {
        return rc;
    }

    type = pc->type ? pc->type : SOCK_STREAM;

    s = vln_socket(pc->sockaddr->sa_family, type, 0);

    vln_log_debug(VLN_LOG_DEBUG_EVENT, pc->log, 0, "%s socket %d",
                  (type == SOCK_STREAM) ? "stream" : "dgram", (int) s);

    if (s == VLN_INVALID_SOCKET) {
        vln_log_error(VLN_LOG_ALERT, pc->log, vln_socket_errno,
                      vln_socket_n " failed");
        return VLN_ERROR;
    }

    c = vln_get_connection(s, pc->log);

    if (c == NULL) {
        if (vln_close_socket(s) == -1) {
            vln_log_error(VLN_LOG_ALERT, pc->log, vln_socket_errno,
                          vln_close_socket_n " failed");
        }

        return VLN_ERROR;
    }

    c->type = type;

    // The receive buffer has to be set before connect(), since TCP settles its window scale during
    // the handshake. A failure here ends the attempt, while a failed SO_KEEPALIVE below is only
    // logged.
    if (pc->rcvbuf
        && vln_event_connect_setopt(s, SO_RCVBUF, pc->rcvbuf,
                                    "setsockopt(SO_RCVBUF)")
           == -1)
    {
        vln_log_error(VLN_LOG_ALERT, pc->log, vln_socket_errno,
                      "setsockopt(SO_RCVBUF) failed");
        vln_event_connect_fail(pc, c);
        return VLN_ERROR;
    }

    if (pc->so_keepalive
        && vln_event_connect_setopt(s, SO_KEEPALIVE, 1,
                                    "setsockopt(SO_KEEPALIVE)")
           == -1)
    {
        vln_log_error(VLN_LOG_ALERT, pc->log, vln_socket_errno,
                      "setsockopt(SO_KEEPALIVE) failed, ignored");
    }

    // This must come before connect(), which would otherwise hold up the event thread, and every
    // connection on it, until the peer answers.
    if (vln_nonblocking(s) == -1) {
        vln_log_error(VLN_LOG_ALERT, pc->log, vln_socket_errno,
                      vln_nonblocking_n " failed");
        vln_event_connect_fail(pc, c);
        return VLN_ERROR;
    }

    // Binding before connect() fixes the source address; without pc->local the system picks one
    // itself.
    if (pc->local
        && win32::bind(s, pc->local->sockaddr, (int) pc->local->socklen)
           == -1)
    {
        vln_log_error(VLN_LOG_CRIT, pc->log, vln_socket_errno,
                      "bind(%V) failed", &pc->local->name);
        vln_event_connect_fail(pc, c);
        return VLN_ERROR;
    }

    if (type == SOCK_STREAM) {
        c->recv = vln_io.recv;
        c->send = vln_io.send;
        c->recv_chain = vln_io.recv_chain;
        c->send_chain = vln_io.send_chain;

        c->sendfile = 1;

        // The TCP push and delay options mean nothing on a Unix-domain socket, so both are marked
        // disabled and not left to be tried later.
        if (pc->sockaddr->sa_family == AF_UNIX) {
            c->tcp_nopush = VLN_TCP_NOPUSH_DISABLED;
            c->tcp_nodelay = VLN_TCP_NODELAY_DISABLED;
        }

    } else {
        c->recv = vln_io.udp_recv;
        // A datagram socket is connected too, which fixes its destination, so the plain send
        // serves here without an address.
        c->send = vln_io.send;
        c->send_chain = vln_io.udp_send_chain;

        c->need_flush_buf = 1;
    }

    c->log_error = pc->log_error;

    c->read->log = pc->log;
    c->write->log = pc->log;

    // Published before the connect starts; vln_event_connect_start sets it back to null on each of
    // its failure paths.
    pc->connection = c;

    // The addition yields the value before it: with the counter at its initial 1, the first
    // connection gets number 1 and the counter moves to 2.
    c->number = vln_atomic_fetch_add(vln_connection_counter, 1);
    c->start_time = vln_current_msec;

    return vln_event_connect_start(pc, c);
}


/* Connects c and arms its events: the tail of vln_event_connect_peer. */

static vln_int_t
vln_event_connect_start(vln_peer_connection_t *pc, vln_connection_t *c)
{
    int        rc;
    vln_err_t  err, fault;

    vln_log_debug(VLN_LOG_DEBUG_EVENT, pc->log, 0, "connect to %V, fd:%d #%uA",
                  pc->name, (int) c->fd, (vln_atomic_uint_t) c->number);

    // A hook result other than VLN_CONNECT_NO_FAULT replaces the real call but follows the same
    // paths: WSAECONNREFUSED gives rc -1 and err WSAECONNREFUSED, and so ends in VLN_DECLINED,
    // while 0 gives rc 0 and counts as connected.
    fault = vln_event_connect_fault ? vln_event_connect_fault("connect()")
                                    : VLN_CONNECT_NO_FAULT;

    if (fault == VLN_CONNECT_NO_FAULT) {
        rc = win32::connect(c->fd, pc->sockaddr, (int) pc->socklen);
        // The error is read straight after the call, before any other socket call or logging can
        // overwrite it.
        err = (rc == -1) ? vln_socket_errno : 0;

    } else {
        rc = (fault == 0) ? 0 : -1;
        err = fault;
    }

    // Winsock reports a non-blocking connect under way as WSAEWOULDBLOCK. From here on, rc == -1
    // can only mean that the connect is still in progress.
    if (rc == -1 && err != win32::WSAEWOULDBLOCK
        && err != win32::WSAEINPROGRESS)
    {
        vln_log_error(vln_event_connect_error_level(err), c->log, err,
                      "connect() to %V failed", pc->name);

        vln_close_connection(c);
        pc->connection = NULL;

        return VLN_DECLINED;
    }

    /*
     * The socket stays non-blocking under the completion port too: it is
     * associated under the connect key, and a connect under way posts a
     * wait for writability whose completion ends it.  Either way a
     * refusal shows through SO_ERROR once the write event is ready.  The
     * read side waits from the start, as under the readiness methods, so
     * an owner that only writes still hears the answer.
     */

    if (vln_event_flags & VLN_USE_IOCP_EVENT) {
        vln_log_debug(VLN_LOG_DEBUG_EVENT, pc->log, 0, "connect(): %d", rc);

        // The read event is added first in both cases; the write event follows only when rc is -1,
        // because a finished connect has no completion left to wait for.
        if (vln_event_actions.add(c->read, VLN_READ_EVENT, VLN_IOCP_CONNECT)
            != VLN_OK
            || (rc == -1
                && vln_event_actions.add(c->write, VLN_WRITE_EVENT,
                                         VLN_IOCP_CONNECT)
                   != VLN_OK))
        {
            vln_event_connect_fail(pc, c);
            return VLN_ERROR;
        }

        if (rc == -1) {
            return VLN_AGAIN;
        }

        // No write event was armed to report this, so the socket is marked writable by hand.
        c->write->ready = 1;

        return VLN_OK;
    }

    // Under the readiness methods the order is the same, read and then write, but the events are
    // added without the connect key.
    if (vln_event_actions.add(c->read, VLN_READ_EVENT, 0) != VLN_OK) {
        vln_event_connect_fail(pc, c);
        return VLN_ERROR;
    }

    if (rc == -1) {
        /* in progress */

        if (vln_event_actions.add(c->write, VLN_WRITE_EVENT, 0) != VLN_OK) {
            vln_event_connect_fail(pc, c);
            return VLN_ERROR;
        }

        return VLN_AGAIN;
    }

    vln_log_debug(VLN_LOG_DEBUG_EVENT, pc->log, 0, "connected");

    c->write->ready = 1;

    return VLN_OK;
}


/* setsockopt with the test hook in front of it: 0, or -1 with the socket
 * error set. */

static int
vln_event_connect_setopt(vln_socket_t s, int opt, int value, const char *call)
{
    vln_err_t  fault;

    if (vln_event_connect_fault) {
        fault = vln_event_connect_fault(call);

        if (fault != VLN_CONNECT_NO_FAULT) {
            if (fault == 0) {
                return 0;
            }

            // Callers log vln_socket_errno after a -1, so the injected error has to be put where a
            // real failure would leave it.
            vln_set_socket_errno(fault);
            return -1;
        }
    }

    return win32::setsockopt(s, SOL_SOCKET, opt, (const char *) &value,
                             sizeof(int));
}


// Clearing the pointer along with the close keeps the owner from reaching a record that has been
// given back.
static void
vln_event_connect_fail(vln_peer_connection_t *pc, vln_connection_t *c)
{
    vln_close_connection(c);
    pc->connection = NULL;
}


// Only the log level depends on this choice; vln_event_connect_start returns VLN_DECLINED either
// way. For example, WSAECONNREFUSED is logged as an error, WSAEADDRNOTAVAIL as critical.
vln_uint_t
vln_event_connect_error_level(vln_err_t err)
{
    switch (err) {
    case win32::WSAENETDOWN:
    case win32::WSAENETUNREACH:
    case win32::WSAECONNRESET:
    case win32::WSAECONNREFUSED:
    case win32::WSAEHOSTDOWN:
    case win32::WSAEHOSTUNREACH:
        return VLN_LOG_ERR;

    default:
        return VLN_LOG_CRIT;
    }
}


vln_int_t
vln_event_get_peer(vln_peer_connection_t *pc, void *data)
{
    (void) pc;
    (void) data;

    // Nothing in pc changes, so vln_event_connect_peer goes on with the address the owner put
    // there.
    return VLN_OK;
}


void
vln_delete_udp_connection(void *data)
{
    (void) data;
}
