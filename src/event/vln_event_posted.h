/*
 * Posted events.  The select and poll methods never run handlers inside
 * the wait: they append the ready events to a queue, and the loop runs the
 * queues after the wait, accept events first, so that new connections are
 * taken before the timers and the other events of the pass.
 */
#ifndef VLN_EVENT_POSTED_H
#define VLN_EVENT_POSTED_H

/* Read events of listening sockets made ready by the wait. */
extern vln_queue_t  vln_posted_accept_events;
/* Every other ready event. */
extern vln_queue_t  vln_posted_events;
/* Events a handler wants to see again on the next pass, as if newly
 * ready; a non-empty queue makes the next wait return at once. */
extern vln_queue_t  vln_posted_next_events;

/* Empties the three queues (the events in them are forgotten). */
void vln_event_posted_init(void);

/*
 * Appends ev to the tail of queue and sets posted; an event already posted
 * keeps its place (in whichever queue it is).
 */
void vln_event_post(vln_event_t *ev, vln_queue_t *queue);

/* Takes the posted event ev out of its queue and clears posted. */
void vln_event_unpost(vln_event_t *ev);

/*
 * Runs the queue to exhaustion, oldest first: each event is unposted,
 * then handed to its handler.  Events a handler posts to the same queue
 * run in the same call.
 */
void vln_event_process_posted(vln_cycle_t *cycle, vln_queue_t *posted);

/*
 * Makes every event of the posted-next queue ready (available unknown) and
 * moves them, in order and still posted, to the tail of the posted queue.
 */
void vln_event_move_posted_next(vln_cycle_t *cycle);

/*
 * Takes ev out of the timer tree and out of its posted queue, whichever
 * of the two holds it.  Whoever frees a record holding an event (a closed
 * listening socket's slot, a timer's owner) calls this first: a node left
 * in the tree or a queue would be linked again when the record is reused,
 * and corrupt the tree or the queue.
 */
void vln_event_cancel(vln_event_t *ev);

#endif /* VLN_EVENT_POSTED_H */
