/*
 * Timers: every timeout of a worker is an event whose timer node sits in
 * one red-black tree keyed by the absolute expiry time in milliseconds.
 * Keys wrap; every comparison is made on the difference taken as signed.
 * Only the event thread touches the tree.
 */
#ifndef VLN_EVENT_TIMER_H
#define VLN_EVENT_TIMER_H

/* What vln_event_find_timer gives for an empty tree. */
#define VLN_TIMER_INFINITE    ((vln_msec_t) -1)

/*
 * A timer re-armed with an expiry closer than this to the armed one stays
 * where it is: busy connections re-arm their timeouts on every read, and
 * moving the node each time would cost a delete and an insert for a
 * difference nobody notices.
 */
#define VLN_TIMER_LAZY_DELAY  300

/* Empties the tree and sets its placement callback; always VLN_OK. */
vln_int_t vln_event_timer_init(vln_log_t *log);

/*
 * Milliseconds until the nearest expiry: VLN_TIMER_INFINITE when no timer
 * is armed, 0 when the nearest one is already due.
 */
vln_msec_t vln_event_find_timer(void);

/*
 * Fires every timer that is due at vln_current_msec, nearest first: each
 * is taken out of the tree, marked timedout and handed to its handler.  A
 * handler may arm timers again; one armed with delay 0 fires in the same
 * call.
 */
void vln_event_expire_timers(void);

/*
 * VLN_OK when the tree is empty or holds only cancelable timers (a worker
 * shutting down gracefully may then leave), else VLN_AGAIN.
 */
vln_int_t vln_event_no_timers_left(void);

/*
 * Arms ev's timer to expire timer milliseconds from vln_current_msec.  An
 * armed timer whose new expiry lies less than VLN_TIMER_LAZY_DELAY from
 * the armed one keeps its old expiry; otherwise it is moved.
 */
void vln_event_timer_arm(vln_event_t *ev, vln_msec_t timer);

#endif /* VLN_EVENT_TIMER_H */
