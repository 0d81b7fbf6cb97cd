/*
 * The posted queues.
 */
#include "vln_core.h"


/* Initialised statically so that a queue is valid (empty) even before the
 * event core starts, e.g. in tools and tests that post nothing. */
vln_queue_t  vln_posted_accept_events = {
    &vln_posted_accept_events, &vln_posted_accept_events
};
vln_queue_t  vln_posted_events = { &vln_posted_events, &vln_posted_events };
vln_queue_t  vln_posted_next_events = {
    &vln_posted_next_events, &vln_posted_next_events
};


void
vln_event_posted_init(void)
{
    vln_queue_init(&vln_posted_accept_events);
    vln_queue_init(&vln_posted_events);
    vln_queue_init(&vln_posted_next_events);
}


void
vln_event_post(vln_event_t *ev, vln_queue_t *queue)
{
    if (ev->posted) {
        vln_log_debug(VLN_LOG_DEBUG_CORE, ev->log, 0,
                      "update posted event %p", (void *) ev);
        return;
    }

    // The flag tells whether the node is linked; inserting a linked node again would break the
    // queue it is in.
    ev->posted = 1;
    vln_queue_insert_tail(queue, &ev->queue);

    vln_log_debug(VLN_LOG_DEBUG_CORE, ev->log, 0,
                  "post event %p", (void *) ev);
}


// The event must be in a queue: posted is not tested here, callers do that or take the event from
// a queue.
void
vln_event_unpost(vln_event_t *ev)
{
    ev->posted = 0;
    vln_queue_remove(&ev->queue);

    vln_log_debug(VLN_LOG_DEBUG_CORE, ev->log, 0,
                  "delete posted event %p", (void *) ev);
}


void
vln_event_process_posted(vln_cycle_t *cycle, vln_queue_t *posted)
{
    vln_queue_t  *q;
    vln_event_t  *ev;

    // The head is read anew on each pass, since a handler may post or cancel other events and a
    // saved next link could be stale.
    while (!vln_queue_empty(posted)) {

        q = vln_queue_head(posted);
        ev = vln_queue_data(q, vln_event_t, queue);

        vln_log_debug(VLN_LOG_DEBUG_CORE, cycle->log, 0,
                      "posted event %p", (void *) ev);

        // Unposted before the handler runs, so that the handler may post the same event again or
        // give up its record.
        vln_event_unpost(ev);

        ev->handler(ev);
    }
}


void
vln_event_move_posted_next(vln_cycle_t *cycle)
{
    vln_queue_t  *q;
    vln_event_t  *ev;

    for (q = vln_queue_head(&vln_posted_next_events);
         q != vln_queue_sentinel(&vln_posted_next_events);
         q = vln_queue_next(q))
    {
        ev = vln_queue_data(q, vln_event_t, queue);

        vln_log_debug(VLN_LOG_DEBUG_CORE, cycle->log, 0,
                      "posted next event %p", (void *) ev);

        // posted stays set, because the nodes go from one queue to another without being unposted.
        ev->ready = 1;
        ev->available = -1;
    }

    vln_queue_add(&vln_posted_events, &vln_posted_next_events);
}


void
vln_event_cancel(vln_event_t *ev)
{
    // The two tests are independent, as an event can be in the tree and in a queue at once, and
    // each removal requires a linked node.
    if (ev->timer_set) {
        vln_event_timer_disarm(ev);
    }

    if (ev->posted) {
        vln_event_unpost(ev);
    }
}
