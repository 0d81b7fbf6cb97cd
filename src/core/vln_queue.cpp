/*
 * The middle of a queue and the stable merge sort.
 */
#include "vln_core.h"

static void vln_queue_merge(vln_queue_t *queue, vln_queue_t *tail,
    vln_queue_cmp_pt cmp);

vln_queue_t *
vln_queue_middle(vln_queue_t *queue)
{
    vln_queue_t  *middle, *next;

    middle = vln_queue_head(queue);

    if (middle == vln_queue_last(queue)) {
        return middle;
    }

    next = middle;

    /* the fast cursor takes two steps per step of the slow one, testing
     * for the end after each, so an even count ends one past the half */
    for ( ;; ) {
        middle = vln_queue_next(middle);

        next = vln_queue_next(next);

        if (next == vln_queue_last(queue)) {
            return middle;
        }

        next = vln_queue_next(next);

        if (next == vln_queue_last(queue)) {
            return middle;
        }
    }
}

void
vln_queue_sort(vln_queue_t *queue, vln_queue_cmp_pt cmp)
{
    vln_queue_t  *q, tail;

    q = vln_queue_head(queue);

    if (q == vln_queue_last(queue)) {
        return;
    }

    q = vln_queue_middle(queue);

    vln_queue_split(queue, q, &tail);

    vln_queue_sort(queue, cmp);
    vln_queue_sort(&tail, cmp);

    vln_queue_merge(queue, &tail, cmp);
}

/*
 * Moves the elements of the sorted tail into the sorted queue.  An element
 * of the tail goes in front of q1 only when it is strictly smaller, so of
 * equal elements those of the first half stay first: that is what makes
 * the sort stable.
 */
static void
vln_queue_merge(vln_queue_t *queue, vln_queue_t *tail, vln_queue_cmp_pt cmp)
{
    vln_queue_t  *q1, *q2;

    q1 = vln_queue_head(queue);
    q2 = vln_queue_head(tail);

    for ( ;; ) {
        if (q1 == vln_queue_sentinel(queue)) {
            vln_queue_add(queue, tail);
            break;
        }

        if (q2 == vln_queue_sentinel(tail)) {
            break;
        }

        if (cmp(q1, q2) <= 0) {
            q1 = vln_queue_next(q1);
            continue;
        }

        vln_queue_remove(q2);
        vln_queue_insert_before(q1, q2);

        q2 = vln_queue_head(tail);
    }
}
