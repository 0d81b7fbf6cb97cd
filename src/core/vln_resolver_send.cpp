/*
 * Talking to the name servers: one connected UDP socket per server,
 * a TCP connection after a truncated answer, and the resend timer that
 * asks the next server every resend timeout while requests wait.
 */
#include "vln_resolver_internal.h"
#include "vln_event_connect.h"


// Carries resolver queries to the name servers and hands their answers to
// vln_resolver_process_response. vln_resolver_send_query takes the server record named by the
// node's last_connection and sends each pending query over UDP or TCP, opening the connection on
// first use. Connections stay open between queries; an I/O handler that fails closes its
// connection and sets the pointer in the server record to NULL, so that the next query opens a new
// one. Retries come from the resend handler, which walks four queues, sends again for nodes with
// waiters and frees the others.
static u_char *vln_resolver_log_error(vln_log_t *log, u_char *buf,
    size_t len);
static vln_int_t vln_resolver_send_udp_query(vln_resolver_t *r,
    vln_resolver_connection_t *rec, u_char *query, u_short qlen);
static vln_int_t vln_resolver_open(vln_resolver_connection_t *rec, int type,
    vln_connection_t **cp);
static vln_int_t vln_resolver_tcp_connect(vln_resolver_connection_t *rec);
static vln_buf_t *vln_resolver_tcp_buf(vln_resolver_t *r, vln_buf_t **bp,
    size_t size);
static void vln_resolver_udp_read(vln_event_t *rev);
static void vln_resolver_tcp_write(vln_event_t *wev);
static void vln_resolver_tcp_read(vln_event_t *rev);
static time_t vln_resolver_resend(vln_resolver_t *r, vln_rbtree_t *tree,
    vln_queue_t *queue);


// Sends whichever of the node's two queries is still unanswered. The first failure ends the call,
// so the second query is then not tried; the resend pass queues the node again whatever is
// returned here.
vln_int_t
vln_resolver_send_query(vln_resolver_t *r, vln_resolver_node_t *rn)
{
    vln_int_t                   rc;
    vln_resolver_connection_t  *rec;

    rec = (vln_resolver_connection_t *) r->connections.elts;
    rec = &rec[rn->last_connection];

    // The log is set up once per server. It is a copy because the handler and data differ for each
    // server, and it lives in the record because the connections keep pointers to it.
    if (rec->log.handler == NULL) {
        rec->log = *r->log;
        rec->log.handler = vln_resolver_log_error;
        rec->log.data = rec;
        rec->log.action = "resolving";
    }

    // Once an answer has replaced the pending mark in naddrs, a resend for the other query no
    // longer repeats this one. Each query has its own TCP flag, so one may go over TCP while the
    // other stays on UDP.
    if (rn->query && rn->naddrs == VLN_RESOLVER_PENDING) {
        rc = rn->tcp ? vln_resolver_send_tcp_query(r, rec, rn->query, rn->qlen)
                     : vln_resolver_send_udp_query(r, rec, rn->query,
                                                   rn->qlen);
        if (rc != VLN_OK) {
            return rc;
        }
    }

    if (rn->query6 && rn->naddrs6 == VLN_RESOLVER_PENDING) {
        rc = rn->tcp6 ? vln_resolver_send_tcp_query(r, rec, rn->query6,
                                                    rn->qlen)
                      : vln_resolver_send_udp_query(r, rec, rn->query6,
                                                    rn->qlen);
        if (rc != VLN_OK) {
            return rc;
        }
    }

    return VLN_OK;
}


// Appends the action and the server name to a log line and returns the new end of the text. With
// neither present it returns buf unchanged.
static u_char *
vln_resolver_log_error(vln_log_t *log, u_char *buf, size_t len)
{
    u_char                     *p;
    vln_resolver_connection_t  *rec;

    p = buf;

    if (log->action) {
        p = vln_snprintf(buf, len, " while %s", log->action);
        // The second print continues where the first ended, so len has to shrink by what was
        // written before buf moves forward.
        len -= p - buf;
        buf = p;
    }

    rec = (vln_resolver_connection_t *) log->data;

    if (rec) {
        p = vln_snprintf(buf, len, ", resolver: %V", &rec->server);
    }

    return p;
}


static vln_int_t
vln_resolver_send_udp_query(vln_resolver_t *r, vln_resolver_connection_t *rec,
    u_char *query, u_short qlen)
{
    ssize_t  n;

    (void) r;

    // The socket is opened by the first query and reused by later ones. The handler is installed
    // here, after the read event was armed, and it finds the server record through the
    // connection's data.
    if (rec->udp == NULL) {
        if (vln_resolver_open(rec, SOCK_DGRAM, &rec->udp) != VLN_OK) {
            return VLN_ERROR;
        }

        rec->udp->data = rec;
        rec->udp->read->handler = vln_resolver_udp_read;
        rec->udp->read->resolver = 1;
    }

    n = vln_send(rec->udp, query, qlen);

    if (n == VLN_ERROR) {
        goto failed;
    }

    // A datagram cannot be continued by a second send, so a count other than qlen is a failure,
    // not a reason to send the rest.
    if ((size_t) n != (size_t) qlen) {
        vln_log_error(VLN_LOG_CRIT, &rec->log, 0, "send() incomplete");
        goto failed;
    }

    return VLN_OK;

failed:

    // Clearing the pointer makes the next query open a fresh socket; left in place, it would lead
    // to a closed connection.
    vln_close_connection(rec->udp);
    rec->udp = NULL;

    return VLN_ERROR;
}


/*
 * A non-blocking socket of the type to the name server with a connection
 * record numbered like every other.  A datagram socket is connected and
 * its read event armed; a stream socket is left for the caller to
 * connect.
 */

static vln_int_t
vln_resolver_open(vln_resolver_connection_t *rec, int type,
    vln_connection_t **cp)
{
    vln_socket_t       s;
    vln_connection_t  *c;

    s = vln_socket(rec->sockaddr->sa_family, type, 0);

    vln_log_debug(VLN_LOG_DEBUG_EVENT, &rec->log, 0, "%s socket %d",
                  (type == SOCK_DGRAM) ? "UDP" : "TCP", (int) s);

    if (s == VLN_INVALID_SOCKET) {
        vln_log_error(VLN_LOG_ALERT, &rec->log, vln_socket_errno,
                      vln_socket_n " failed");
        return VLN_ERROR;
    }

    c = vln_get_connection(s, &rec->log);

    if (c == NULL) {
        // No connection record owns the socket yet, so it is closed directly. The later failure
        // paths close it through the connection instead.
        if (vln_close_socket(s) == -1) {
            vln_log_error(VLN_LOG_ALERT, &rec->log, vln_socket_errno,
                          vln_close_socket_n " failed");
        }

        return VLN_ERROR;
    }

    if (vln_nonblocking(s) == -1) {
        vln_log_error(VLN_LOG_ALERT, &rec->log, vln_socket_errno,
                      vln_nonblocking_n " failed");
        goto failed;
    }

    c->type = type;
    c->read->log = &rec->log;
    c->write->log = &rec->log;

    c->number = vln_atomic_fetch_add(vln_connection_counter, 1);
    c->start_time = vln_current_msec;

    vln_log_debug(VLN_LOG_DEBUG_EVENT, &rec->log, 0,
                  "connect to %V, fd:%d #%uA", &rec->server, (int) s,
                  (vln_atomic_uint_t) c->number);

    *cp = c;

    if (type != SOCK_DGRAM) {
        return VLN_OK;
    }

    // Connecting a datagram socket sends nothing. It fixes the peer, which lets vln_send work
    // without an address and makes the system drop datagrams from other addresses.
    if (win32::connect(s, rec->sockaddr, (int) rec->socklen) == -1) {
        vln_log_error(VLN_LOG_CRIT, &rec->log, vln_socket_errno,
                      "connect() failed");
        goto failed;
    }

    /* a datagram socket can always be written */
    c->write->ready = 1;

    if (vln_event_actions.add(c->read, VLN_READ_EVENT, VLN_USE_LEVEL_EVENT)
        != VLN_OK)
    {
        goto failed;
    }

    return VLN_OK;

failed:

    vln_close_connection(c);
    *cp = NULL;

    return VLN_ERROR;
}


// Queues one query for TCP, where each message is preceded by its length in two bytes, high byte
// first. For a qlen of 300 the bytes 1 and 44 go before the query. VLN_OK means that the query was
// queued, not that it has been sent.
vln_int_t
vln_resolver_send_tcp_query(vln_resolver_t *r, vln_resolver_connection_t *rec,
    u_char *query, u_short qlen)
{
    vln_buf_t  *b;

    // The buffers are prepared only when a new connection is needed. Emptying them drops unsent
    // queries and partial answers of the previous connection, which would break the message
    // framing on the new one.
    if (rec->tcp == NULL) {
        b = vln_resolver_tcp_buf(r, &rec->write_buf, VLN_RESOLVER_TCP_WSIZE);
        if (b == NULL) {
            return VLN_ERROR;
        }

        b = vln_resolver_tcp_buf(r, &rec->read_buf, VLN_RESOLVER_TCP_RSIZE);
        if (b == NULL) {
            return VLN_ERROR;
        }

        if (vln_resolver_tcp_connect(rec) != VLN_OK) {
            return VLN_ERROR;
        }
    }

    b = rec->write_buf;

    // The length prefix and the query must fit together, since nothing is written unless all of it
    // can be. A 300-byte query needs 302 free bytes.
    if ((size_t) (b->end - b->last) < 2 + (size_t) qlen) {
        vln_log_error(VLN_LOG_CRIT, &rec->log, 0, "buffer overflow");
        return VLN_ERROR;
    }

    *b->last++ = (u_char) (qlen >> 8);
    *b->last++ = (u_char) qlen;
    b->last = vln_cpymem(b->last, query, qlen);

    if (rec->tcp->write->ready) {
        /* established: no need to wait for the connect */
        vln_resolver_tcp_write(rec->tcp->write);
    }

    return VLN_OK;
}


/* The name server's TCP buffer, made on first use and emptied. */

static vln_buf_t *
vln_resolver_tcp_buf(vln_resolver_t *r, vln_buf_t **bp, size_t size)
{
    vln_buf_t  *b;

    b = *bp;

    if (b == NULL) {
        b = (vln_buf_t *) vln_resolver_calloc(r, sizeof(vln_buf_t));
        if (b == NULL) {
            return NULL;
        }

        b->start = (u_char *) vln_resolver_alloc(r, size);
        if (b->start == NULL) {
            // The descriptor is released and *bp stays NULL, so a later call starts the allocation
            // again from the beginning.
            vln_resolver_free(r, b);
            return NULL;
        }

        b->end = b->start + size;
        *bp = b;
    }

    b->pos = b->start;
    b->last = b->start;

    return b;
}


// Starts a non-blocking connect and leaves rec->tcp set while it is still in progress. Queries
// wait in write_buf until the write handler runs.
static vln_int_t
vln_resolver_tcp_connect(vln_resolver_connection_t *rec)
{
    int                rc;
    vln_err_t          err;
    vln_resolver_t    *r;
    vln_connection_t  *c;

    r = rec->resolver;

    if (vln_resolver_open(rec, SOCK_STREAM, &rec->tcp) != VLN_OK) {
        return VLN_ERROR;
    }

    c = rec->tcp;

    // Where the event method can register a whole connection, this is done before connect(), so
    // that the completion is reported through it.
    if (vln_event_actions.add_conn && vln_event_actions.add_conn(c) != VLN_OK)
    {
        goto failed;
    }

    rc = win32::connect(c->fd, rec->sockaddr, (int) rec->socklen);

    if (rc == -1) {
        err = vln_socket_errno;

        // These two errors only say that the connect is still under way; any other one ends the
        // attempt.
        if (err != win32::WSAEWOULDBLOCK && err != win32::WSAEINPROGRESS) {
            vln_log_error(vln_event_connect_error_level(err), &rec->log, err,
                          "connect() to %V failed", &rec->server);
            goto failed;
        }
    }

    // Without add_conn the events are added one by one. The write event is needed only while the
    // connect is pending, because its completion is reported as writability.
    if (vln_event_actions.add_conn == NULL) {
        if (vln_event_actions.add(c->read, VLN_READ_EVENT, VLN_USE_LEVEL_EVENT)
            != VLN_OK)
        {
            goto failed;
        }

        if (rc == -1
            && vln_event_actions.add(c->write, VLN_WRITE_EVENT,
                                     VLN_USE_LEVEL_EVENT)
               != VLN_OK)
        {
            goto failed;
        }
    }

    if (rc == 0) {
        vln_log_debug(VLN_LOG_DEBUG_EVENT, &rec->log, 0, "connected");
        c->write->ready = 1;
    }

    c->data = rec;
    c->write->handler = vln_resolver_tcp_write;
    c->read->handler = vln_resolver_tcp_read;
    c->read->resolver = 1;

    // The timer first limits the connect. The write handler restarts it after each successful
    // send, so it later closes a connection on which nothing has been sent for tcp_timeout
    // seconds.
    vln_event_timer_arm(c->write, (vln_msec_t) r->tcp_timeout * 1000);

    return VLN_OK;

failed:

    vln_close_connection(c);
    rec->tcp = NULL;

    return VLN_ERROR;
}


// Closes both connections of a server. With free_bufs zero the TCP buffers are kept for the next
// connection, which empties and reuses them. Each pointer is cleared after its release, so a
// repeated call does nothing.
void
vln_resolver_close_connections(vln_resolver_connection_t *rec,
    vln_uint_t free_bufs)
{
    if (rec->udp) {
        vln_close_connection(rec->udp);
        rec->udp = NULL;
    }

    if (rec->tcp) {
        vln_close_connection(rec->tcp);
        rec->tcp = NULL;
    }

    if (!free_bufs) {
        return;
    }

    if (rec->read_buf) {
        vln_free(rec->read_buf->start);
        vln_free(rec->read_buf);
        rec->read_buf = NULL;
    }

    if (rec->write_buf) {
        vln_free(rec->write_buf->start);
        vln_free(rec->write_buf);
        rec->write_buf = NULL;
    }
}


// Each receive takes one datagram, passed on as one complete response with a last argument of 0
// for UDP. The buffer is on the stack and is overwritten by the next datagram.
static void
vln_resolver_udp_read(vln_event_t *rev)
{
    ssize_t                     n;
    vln_connection_t           *c;
    vln_resolver_connection_t  *rec;
    u_char                      buf[VLN_RESOLVER_UDP_SIZE];

    c = (vln_connection_t *) rev->data;
    rec = (vln_resolver_connection_t *) c->data;

    do {
        n = vln_udp_recv(c, buf, VLN_RESOLVER_UDP_SIZE);

        if (n == VLN_AGAIN) {
            break;
        }

        if (n == VLN_ERROR) {
            goto failed;
        }

        vln_resolver_process_response(rec->resolver, buf, (size_t) n, 0);

    } while (rev->ready);

    if (vln_handle_read_event(rev, 0) != VLN_OK) {
        goto failed;
    }

    return;

failed:

    vln_close_connection(rec->udp);
    rec->udp = NULL;
}


// Runs from the event loop, on timeout, and directly from vln_resolver_send_tcp_query when the
// connection is already writable. It sends as much of write_buf as the socket takes.
static void
vln_resolver_tcp_write(vln_event_t *wev)
{
    ssize_t                     n;
    vln_uint_t                  sent;
    vln_buf_t                  *b;
    vln_resolver_t             *r;
    vln_connection_t           *c;
    vln_resolver_connection_t  *rec;

    c = (vln_connection_t *) wev->data;
    rec = (vln_resolver_connection_t *) c->data;
    b = rec->write_buf;
    r = rec->resolver;

    if (wev->timedout) {
        goto failed;
    }

    sent = 0;

    while (wev->ready && b->pos < b->last) {
        n = vln_send(c, b->pos, b->last - b->pos);

        if (n == VLN_AGAIN) {
            break;
        }

        if (n == VLN_ERROR) {
            goto failed;
        }

        b->pos += n;
        sent = 1;
    }

    // The unsent tail moves to the start, so that new queries can use all the remaining space. If
    // 100 of 302 bytes were sent, 202 are moved and last becomes start + 202.
    if (b->pos != b->start) {
        b->last = vln_movemem(b->start, b->pos, b->last - b->pos);
        b->pos = b->start;
    }

    if (sent) {
        vln_event_timer_arm(wev, (vln_msec_t) r->tcp_timeout * 1000);
    }

    if (vln_handle_write_event(wev, 0) != VLN_OK) {
        goto failed;
    }

    return;

failed:

    vln_close_connection(c);
    rec->tcp = NULL;
}


// TCP is a byte stream, so one receive may hold part of an answer or several answers. Complete
// ones are processed in turn and an incomplete tail waits in read_buf for more bytes.
static void
vln_resolver_tcp_read(vln_event_t *rev)
{
    size_t                      qlen;
    ssize_t                     n;
    vln_buf_t                  *b;
    vln_resolver_t             *r;
    vln_connection_t           *c;
    vln_resolver_connection_t  *rec;

    c = (vln_connection_t *) rev->data;
    rec = (vln_resolver_connection_t *) c->data;
    b = rec->read_buf;
    r = rec->resolver;

    while (rev->ready) {
        n = vln_recv(c, b->last, b->end - b->last);

        if (n == VLN_AGAIN) {
            break;
        }

        // Zero means that the server closed its side, which is handled like an error: the
        // connection is dropped and a later TCP query makes a new one.
        if (n == VLN_ERROR || n == 0) {
            goto failed;
        }

        b->last += n;

        for ( ;; ) {
            if (b->last - b->pos < 2) {
                break;
            }

            // The prefix counts only the message after it. Bytes 1 and 44 give 256 + 44 = 300, so
            // the answer is complete once 302 bytes are buffered, and pos then advances by 302.
            qlen = ((size_t) b->pos[0] << 8) + b->pos[1];

            if ((size_t) (b->last - b->pos) < 2 + qlen) {
                break;
            }

            vln_resolver_process_response(r, b->pos + 2, qlen, 1);

            b->pos += 2 + qlen;
        }

        if (b->pos != b->start) {
            b->last = vln_movemem(b->start, b->pos, b->last - b->pos);
            b->pos = b->start;
        }
    }

    if (vln_handle_read_event(rev, 0) != VLN_OK) {
        goto failed;
    }

    return;

failed:

    vln_close_connection(c);
    rec->tcp = NULL;
}


// Runs one pass over each queue and rearms the timer for the earliest resend. With all queues
// empty the timer is left unarmed.
void
vln_resolver_resend_handler(vln_event_t *ev)
{
    time_t           timer, t;
    vln_resolver_t  *r;

    r = (vln_resolver_t *) ev->data;

    vln_log_debug(VLN_LOG_DEBUG_CORE, r->log, 0, "resolver resend handler");

    vln_rbtree_t  *trees[] = { &r->name_rbtree, &r->srv_rbtree,
                               &r->addr_rbtree, &r->addr6_rbtree };
    vln_queue_t   *queues[] = { &r->name_resend_queue, &r->srv_resend_queue,
                                &r->addr_resend_queue,
                                &r->addr6_resend_queue };

    timer = 0;

    for (vln_uint_t i = 0; i < 4; i++) {
        t = vln_resolver_resend(r, trees[i], queues[i]);

        // Zero stands for an empty queue and must not win the minimum: results of 0, 5, 3 and 0
        // seconds arm the timer for 3000 ms.
        if (t && (timer == 0 || t < timer)) {
            timer = t;
        }
    }

    if (timer) {
        vln_event_timer_arm(r->event, (vln_msec_t) timer * 1000);
    }
}


/* One pass over a resend queue from its oldest node: the seconds until
 * the next resend is due, 0 when the queue is empty. */

static time_t
vln_resolver_resend(vln_resolver_t *r, vln_rbtree_t *tree, vln_queue_t *queue)
{
    time_t                now;
    vln_queue_t          *q;
    vln_resolver_node_t  *rn;

    // The time is read once. With a positive resend_timeout a node queued again below expires
    // after now, so the loop stops on reaching it instead of sending twice.
    now = vln_time();

    for ( ;; ) {
        if (vln_queue_empty(queue)) {
            return 0;
        }

        // New entries go in at the head, so the tail is the oldest. The pass stops at the first
        // node not yet due and relies on the tail having the earliest expire.
        q = vln_queue_last(queue);

        rn = vln_queue_data(q, vln_resolver_node_t, queue);

        // A node expiring exactly now is due, so the difference returned is at least 1 and cannot
        // be confused with the empty result. With now 100 and expire 103 it is 3.
        if (now < rn->expire) {
            return rn->expire - now;
        }

        vln_log_debug(VLN_LOG_DEBUG_CORE, r->log, 0,
                      "resolver resend \"%*s\" %p", (size_t) rn->nlen,
                      rn->name, rn->waiting);

        vln_queue_remove(q);

        if (rn->waiting) {
            // The server is changed before sending, since vln_resolver_send_query reads
            // last_connection. A failed send is ignored because the node gets a new deadline
            // either way.
            vln_resolver_next_connection(r, &rn->last_connection);

            (void) vln_resolver_send_query(r, rn);

            rn->expire = now + r->resend_timeout;

            vln_queue_insert_head(queue, q);

            continue;
        }

        // Nobody waits for this node any more. It has already left the queue and must leave the
        // tree too before its memory is freed.
        vln_rbtree_delete(tree, &rn->node);

        vln_resolver_free_node(r, rn);
    }
}
