/*
 * The timer tree.  Finding the next expiry walks only the left spine, and
 * expiring stops at the first node that is not due yet, so an idle tree of
 * thousands of keepalive timers costs a few steps per pass of the loop.
 */
#include "vln_core.h"


// Keeps armed timers in a red-black tree and runs the handlers of those that are due. Arming
// places a node at vln_current_msec plus the delay, the search for the next expiry reads the
// leftmost node, and expiring removes due nodes before calling their handlers. The timer_set flag
// of an event tells whether its node is linked. Nothing here advances vln_current_msec, and the
// tree must be initialised before any other call.
vln_rbtree_t              vln_event_timer_rbtree;
// Stands for every missing child; a root equal to it means an empty tree.
static vln_rbtree_node_t  vln_event_timer_sentinel;


vln_int_t
vln_event_timer_init(vln_log_t *log)
{
    (void) log;

    vln_rbtree_init(&vln_event_timer_rbtree, &vln_event_timer_sentinel,
                    vln_rbtree_insert_timer_value);

    return VLN_OK;
}


vln_msec_t
vln_event_find_timer(void)
{
    vln_msec_int_t      timer;
    vln_rbtree_node_t  *node, *root, *sentinel;

    if (vln_event_timer_rbtree.root == &vln_event_timer_sentinel) {
        return VLN_TIMER_INFINITE;
    }

    root = vln_event_timer_rbtree.root;
    sentinel = vln_event_timer_rbtree.sentinel;

    node = vln_rbtree_min(root, sentinel);

    // With key 1500 and the clock at 1200 this gives 300. At 1600 it gives -100, returned as 0
    // rather than as a huge unsigned wait.
    timer = (vln_msec_int_t) (node->key - vln_current_msec);

    return (vln_msec_t) (timer > 0 ? timer : 0);
}


/* Unlinks the armed timer of ev; shared by disarming and expiring. */
static void
vln_event_timer_unlink(vln_event_t *ev)
{
    vln_log_debug(VLN_LOG_DEBUG_EVENT, ev->log, 0,
                  "event timer del: %d: %M",
                  (int) vln_event_ident(ev), (vln_msec_t) ev->timer.key);

    vln_rbtree_delete(&vln_event_timer_rbtree, &ev->timer);

    // The links are cleared only after the delete, which needs them.
    ev->timer.left = NULL;
    ev->timer.right = NULL;
    ev->timer.parent = NULL;

    ev->timer_set = 0;
}


void
vln_event_expire_timers(void)
{
    vln_event_t        *ev;
    vln_rbtree_node_t  *node, *root, *sentinel;

    sentinel = vln_event_timer_rbtree.sentinel;

    for ( ;; ) {
        // The root is read again each time, since the delete and the handler can both change it.
        root = vln_event_timer_rbtree.root;

        if (root == sentinel) {
            return;
        }

        node = vln_rbtree_min(root, sentinel);

        if ((vln_msec_int_t) (node->key - vln_current_msec) > 0) {
            return;
        }

        ev = vln_queue_data(node, vln_event_t, timer);

        // Unlinked first, so that the handler may arm the same timer again or give up its record.
        vln_event_timer_unlink(ev);

        ev->timedout = 1;

        ev->handler(ev);
    }
}


vln_int_t
vln_event_no_timers_left(void)
{
    vln_event_t        *ev;
    vln_rbtree_node_t  *node, *root, *sentinel;

    sentinel = vln_event_timer_rbtree.sentinel;
    root = vln_event_timer_rbtree.root;

    if (root == sentinel) {
        return VLN_OK;
    }

    // One timer that is not cancelable settles the answer, however far off its expiry is.
    for (node = vln_rbtree_min(root, sentinel);
         node;
         node = vln_rbtree_next(&vln_event_timer_rbtree, node))
    {
        ev = vln_queue_data(node, vln_event_t, timer);

        if (!ev->cancelable) {
            return VLN_AGAIN;
        }
    }

    /* only cancelable timers are left: the worker need not wait for them */
    return VLN_OK;
}


// The timer must be armed; timer_set is not tested here.
void
vln_event_timer_disarm(vln_event_t *ev)
{
    vln_event_timer_unlink(ev);
}


void
vln_event_timer_arm(vln_event_t *ev, vln_msec_t timer)
{
    vln_msec_t      key;
    vln_msec_int_t  diff;

    key = vln_current_msec + timer;

    if (ev->timer_set) {

        diff = (vln_msec_int_t) (key - ev->timer.key);

        // A timer due at 5000 and re-armed for 5299 stays at 5000; for 5300 it is moved. The same
        // goes for earlier times: re-armed for 4800, it still fires at 5000.
        if (vln_abs(diff) < VLN_TIMER_LAZY_DELAY) {
            vln_log_debug(VLN_LOG_DEBUG_EVENT, ev->log, 0,
                          "event timer: %d, old: %M, new: %M",
                          (int) vln_event_ident(ev),
                          (vln_msec_t) ev->timer.key, key);
            return;
        }

        vln_event_timer_unlink(ev);
    }

    // The key may change only while the node is out of the tree, because its place depends on it.
    ev->timer.key = key;

    vln_log_debug(VLN_LOG_DEBUG_EVENT, ev->log, 0,
                  "event timer add: %d: %M:%M",
                  (int) vln_event_ident(ev), timer,
                  (vln_msec_t) ev->timer.key);

    vln_rbtree_insert(&vln_event_timer_rbtree, &ev->timer);

    ev->timer_set = 1;
}
