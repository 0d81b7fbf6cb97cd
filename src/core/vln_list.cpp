/*
 * Lists grown part by part.
 */
#include "vln_core.h"

// Allocates list records and hands out element slots from the last part, linking another part of
// the same capacity once that one is full.
vln_list_t *
vln_list_create(vln_pool_t *pool, vln_uint_t n, size_t size)
{
    vln_list_t  *list;

    list = (vln_list_t *) vln_palloc(pool, sizeof(vln_list_t));
    if (list == NULL) {
        return NULL;
    }

    if (vln_list_init(list, pool, n, size) != VLN_OK) {
        return NULL;
    }

    return list;
}

void *
vln_list_push(vln_list_t *l)
{
    void             *elt;
    vln_list_part_t  *last;

    last = l->last;

    if (last->nelts == l->nalloc) {

        /* parts of no element would never make room */
        if (l->nalloc == 0) {
            return NULL;
        }

        last = (vln_list_part_t *) vln_palloc(l->pool,
                                              sizeof(vln_list_part_t));
        if (last == NULL) {
            return NULL;
        }

        last->elts = vln_palloc(l->pool, l->nalloc * l->size);
        if (last->elts == NULL) {
            return NULL;
        }

        last->nelts = 0;
        last->next = NULL;

        // Linked only after both allocations succeeded, so a refused push leaves the list as it
        // was.
        l->last->next = last;
        l->last = last;
    }

    // With nalloc 4, the fifth push finds nelts 4, starts a part and returns its offset 0.
    elt = (u_char *) last->elts + l->size * last->nelts;
    last->nelts++;

    return elt;
}
