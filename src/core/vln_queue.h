/*
 * Intrusive doubly linked rings.  A queue is a sentinel link (the head)
 * plus links embedded in the owners' records; an empty queue is a head
 * whose prev and next point to itself.  The head's next is the first
 * element, its prev the last.  Nothing here allocates.
 */
#ifndef VLN_QUEUE_H
#define VLN_QUEUE_H

typedef struct vln_queue_s  vln_queue_t;

struct vln_queue_s {
    vln_queue_t  *prev;
    vln_queue_t  *next;
};

/* Ordering callback of vln_queue_sort: negative, 0 or positive as a sorts
 * before, with or after b. */
typedef vln_int_t (*vln_queue_cmp_pt)(const vln_queue_t *a,
    const vln_queue_t *b);

/* Makes q an empty queue (or a detached link). */
inline void
vln_queue_init(vln_queue_t *q)
{
    q->prev = q;
    q->next = q;
}

/* Nonzero when the queue headed by h has no element. */
inline bool
vln_queue_empty(const vln_queue_t *h)
{
    return h == h->prev;
}

/* Links x right after h: at the head when h is a queue head. */
inline void
vln_queue_insert_head(vln_queue_t *h, vln_queue_t *x)
{
    x->next = h->next;
    x->next->prev = x;
    x->prev = h;
    h->next = x;
}

/* Links x right after the link q. */
inline void
vln_queue_insert_after(vln_queue_t *q, vln_queue_t *x)
{
    vln_queue_insert_head(q, x);
}

/* Links x right before h: at the tail when h is a queue head. */
inline void
vln_queue_insert_tail(vln_queue_t *h, vln_queue_t *x)
{
    x->prev = h->prev;
    x->prev->next = x;
    x->next = h;
    h->prev = x;
}

/* Links x right before the link q. */
inline void
vln_queue_insert_before(vln_queue_t *q, vln_queue_t *x)
{
    vln_queue_insert_tail(q, x);
}

/* The first element; the head itself when the queue is empty. */
inline vln_queue_t *
vln_queue_head(const vln_queue_t *h)
{
    return h->next;
}

/* The last element; the head itself when the queue is empty. */
inline vln_queue_t *
vln_queue_last(const vln_queue_t *h)
{
    return h->prev;
}

/* The end marker of a walk along next (or prev): the head. */
inline vln_queue_t *
vln_queue_sentinel(vln_queue_t *h)
{
    return h;
}

inline vln_queue_t *
vln_queue_next(const vln_queue_t *q)
{
    return q->next;
}

inline vln_queue_t *
vln_queue_prev(const vln_queue_t *q)
{
    return q->prev;
}

/* Unlinks x from its queue.  Its pointers are cleared so that a second
 * removal or a walk from a stale link faults at once instead of quietly
 * corrupting the queue it left. */
inline void
vln_queue_remove(vln_queue_t *x)
{
    x->next->prev = x->prev;
    x->prev->next = x->next;
    x->prev = NULL;
    x->next = NULL;
}

/* Cuts the queue h before its element q: q and every element after it
 * move, in order, to the queue n (whose old contents are dropped). */
inline void
vln_queue_split(vln_queue_t *h, vln_queue_t *q, vln_queue_t *n)
{
    n->prev = h->prev;
    n->prev->next = n;
    n->next = q;
    h->prev = q->prev;
    h->prev->next = h;
    q->prev = n;
}

/* Appends every element of n, in order, to the tail of h; n is left
 * empty, so it can be reused and never points into h. */
inline void
vln_queue_add(vln_queue_t *h, vln_queue_t *n)
{
    if (vln_queue_empty(n)) {
        return;
    }

    h->prev->next = n->next;
    n->next->prev = h->prev;
    h->prev = n->prev;
    h->prev->next = h;

    vln_queue_init(n);
}

/* The record of type `type` whose member `link` is the link q. */
#define vln_queue_data(q, type, link)                                         \
    ((type *) ((u_char *) (q) - offsetof(type, link)))

/* The middle element: of an even count the first of the second half, of
 * one element that element. */
vln_queue_t *vln_queue_middle(vln_queue_t *queue);

/* Sorts the queue in place by cmp; stable (equal elements keep their
 * order).  Allocates nothing; recursion depth is log2 of the length. */
void vln_queue_sort(vln_queue_t *queue, vln_queue_cmp_pt cmp);

#endif /* VLN_QUEUE_H */
