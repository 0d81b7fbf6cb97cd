/*
 * Connection slots: taking, freeing, closing and reusing them, and the
 * error classification every protocol's socket errors go through.
 */
#include "vln_core.h"
#include "velno.h"
#include "vln_event_posted.h"


static void vln_drain_connections(vln_cycle_t *cycle);
static void vln_close_connection_events(vln_connection_t *c);


vln_connection_t *
vln_get_connection(vln_socket_t s, vln_log_t *log)
{
    vln_uint_t         instance;
    vln_event_t       *rev, *wev;
    vln_connection_t  *c;

    if (vln_cycle->free_connection_n <= vln_cycle->connection_n / 16) {
        vln_drain_connections(vln_cycle);
    }

    c = vln_cycle->free_connections;

    if (c == NULL) {
        vln_log_error(VLN_LOG_ALERT, log, 0,
                      "%ui worker_connections are not enough",
                      vln_cycle->connection_n);
        return NULL;
    }

    vln_cycle->free_connections = (vln_connection_t *) c->data;
    vln_cycle->free_connection_n--;

    rev = c->read;
    wev = c->write;

    vln_memzero(c, sizeof(vln_connection_t));

    c->read = rev;
    c->write = wev;
    c->fd = s;
    c->log = log;

    instance = rev->instance;

    vln_memzero(rev, sizeof(vln_event_t));
    vln_memzero(wev, sizeof(vln_event_t));

    rev->instance = !instance;
    wev->instance = !instance;

    rev->index = VLN_INVALID_INDEX;
    wev->index = VLN_INVALID_INDEX;

    rev->data = c;
    wev->data = c;

    wev->write = 1;

    return c;
}


/* Few slots are left: idle connections make room for new ones. */

static void
vln_drain_connections(vln_cycle_t *cycle)
{
    if (vln_queue_empty(&cycle->reusable_connections_queue)) {
        return;
    }

    if (cycle->connections_reuse_time != vln_time()) {
        cycle->connections_reuse_time = vln_time();

        vln_log_error(VLN_LOG_WARN, cycle->log, 0,
                      "%ui worker_connections are not enough, "
                      "reusing connections", cycle->connection_n);
    }

    vln_drain_reusable_connections(cycle, NULL);
}


/*
 * Asks the longest-waiting reusable connections to close: one eighth of
 * the queue, at least 1 and at most 32.  Their owners close them from
 * the read handler, which frees the slots and their registrations.
 */

void
vln_drain_reusable_connections(vln_cycle_t *cycle, vln_connection_t *keep)
{
    vln_uint_t         i, n, kept;
    vln_queue_t       *q;
    vln_connection_t  *c;

    /* the connection that asks for room is busy now: it stays */
    kept = keep && keep->reusable;

    if (kept) {
        vln_reusable_connection(keep, 0);
    }

    c = NULL;
    n = vln_max(vln_min(32, cycle->reusable_connections_n / 8), 1);

    for (i = 0; i < n; i++) {
        if (vln_queue_empty(&cycle->reusable_connections_queue)) {
            break;
        }

        q = vln_queue_last(&cycle->reusable_connections_queue);
        c = vln_queue_data(q, vln_connection_t, queue);

        vln_log_debug(VLN_LOG_DEBUG_CORE, c->log, 0, "reusing connection");

        c->close = 1;
        c->read->handler(c->read);
    }

    /* a lingering close may keep the connection reusable; ask again */
    if (cycle->free_connection_n == 0 && c && c->reusable) {
        vln_log_debug(VLN_LOG_DEBUG_CORE, c->log, 0,
                      "reusing connection again");

        c->close = 1;
        c->read->handler(c->read);
    }

    if (kept) {
        vln_reusable_connection(keep, 1);
    }
}


void
vln_free_connection(vln_connection_t *c)
{
    c->data = vln_cycle->free_connections;
    vln_cycle->free_connections = c;
    vln_cycle->free_connection_n++;
}


void
vln_close_connection(vln_connection_t *c)
{
    vln_err_t     err;
    vln_uint_t    level;
    vln_socket_t  fd;

    if (c->fd == VLN_INVALID_SOCKET) {
        vln_log_error(VLN_LOG_ALERT, c->log, 0, "connection already closed");
        return;
    }

    vln_close_connection_events(c);

    vln_reusable_connection(c, 0);

    vln_free_connection(c);

    fd = c->fd;
    c->fd = VLN_INVALID_SOCKET;

    if (c->shared) {
        return;
    }

    if (vln_close_socket(fd) == -1) {
        err = vln_socket_errno;

        if (err == win32::WSAECONNRESET || err == win32::WSAENOTCONN) {
            switch (c->log_error) {

            case VLN_ERROR_INFO:
                level = VLN_LOG_INFO;
                break;

            case VLN_ERROR_ERR:
                level = VLN_LOG_ERR;
                break;

            default:
                level = VLN_LOG_CRIT;
            }

        } else {
            level = VLN_LOG_CRIT;
        }

        vln_log_error(level, c->log, err, vln_close_socket_n " %d failed",
                      (int) fd);
    }
}


/* Nothing may refer to the slot's events once it is free: no timer, no
 * registration with the method, no place in a posted queue. */

static void
vln_close_connection_events(vln_connection_t *c)
{
    if (c->read->timer_set) {
        vln_event_timer_disarm(c->read);
    }

    if (c->write->timer_set) {
        vln_event_timer_disarm(c->write);
    }

    if (!c->shared) {
        if (vln_del_conn) {
            (void) vln_del_conn(c, VLN_CLOSE_EVENT);

        } else {
            if (c->read->active || c->read->disabled) {
                (void) vln_del_event(c->read, VLN_READ_EVENT,
                                     VLN_CLOSE_EVENT);
            }

            if (c->write->active || c->write->disabled) {
                (void) vln_del_event(c->write, VLN_WRITE_EVENT,
                                     VLN_CLOSE_EVENT);
            }
        }
    }

    if (c->read->posted) {
        vln_event_unpost(c->read);
    }

    if (c->write->posted) {
        vln_event_unpost(c->write);
    }

    c->read->closed = 1;
    c->write->closed = 1;
}


void
vln_reusable_connection(vln_connection_t *c, vln_uint_t reusable)
{
    vln_log_debug(VLN_LOG_DEBUG_CORE, c->log, 0,
                  "reusable connection: %ui", reusable);

    if (c->reusable) {
        vln_queue_remove(&c->queue);
        vln_cycle->reusable_connections_n--;

        (void) vln_atomic_fetch_add(vln_stat_waiting, -1);
    }

    c->reusable = reusable ? 1 : 0;

    if (reusable) {
        /* the head holds the newest; draining takes from the tail */
        vln_queue_insert_head(&vln_cycle->reusable_connections_queue,
                              &c->queue);
        vln_cycle->reusable_connections_n++;

        (void) vln_atomic_fetch_add(vln_stat_waiting, 1);
    }
}


void
vln_close_idle_connections(vln_cycle_t *cycle)
{
    vln_uint_t         i;
    vln_connection_t  *c;

    c = cycle->connections;

    for (i = 0; i < cycle->connection_n; i++) {

        /* the handler may close other connections: each slot is looked
         * at afresh */
        if (c[i].fd != VLN_INVALID_SOCKET && c[i].idle) {
            c[i].close = 1;
            c[i].read->handler(c[i].read);
        }
    }
}
