/*
 * The shutdown timer: a graceful worker exit waits for the connections
 * still at work, but not longer than worker_shutdown_timeout.
 */
#include "vln_core.h"
#include "vln_core_module.h"
#include "vln_connection.h"
#include "vln_event.h"
#include "vln_event_timer.h"
#include "vln_pidfile.h"


static void vln_shutdown_timer_handler(vln_event_t *ev);

/* one per process: only the event thread arms it, once */
static vln_event_t  vln_shutdown_event;


void
vln_set_shutdown_timer(vln_cycle_t *cycle)
{
    vln_core_conf_t  *ccf;

    ccf = (vln_core_conf_t *) vln_get_conf(cycle->conf_ctx, vln_core_module);

    if (ccf->shutdown_timeout == 0) {
        return;
    }

    vln_shutdown_event.handler = vln_shutdown_timer_handler;
    vln_shutdown_event.data = cycle;
    vln_shutdown_event.log = cycle->log;
    vln_shutdown_event.cancelable = 1;

    vln_event_timer_arm(&vln_shutdown_event, ccf->shutdown_timeout);
}


/* Every connection still open is told to close; its owner does the
 * closing in its own read handler, as for any other error. */

static void
vln_shutdown_timer_handler(vln_event_t *ev)
{
    vln_uint_t         i;
    vln_cycle_t       *cycle;
    vln_connection_t  *c;

    cycle = (vln_cycle_t *) ev->data;

    c = cycle->connections;

    for (i = 0; c != NULL && i < cycle->connection_n; i++) {

        if (c[i].fd == (vln_socket_t) -1
            || c[i].read == NULL
            || c[i].read->accept
            || c[i].read->channel
            || c[i].read->resolver)
        {
            continue;
        }

        vln_log_debug(VLN_LOG_DEBUG_CORE, ev->log, 0,
                      "*%uA shutdown timeout", c[i].number);

        c[i].close = 1;
        c[i].error = 1;

        c[i].read->handler(c[i].read);
    }
}
