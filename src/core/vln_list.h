/*
 * Lists of fixed-size elements in a pool, grown part by part: an element
 * never moves once pushed.
 *
 * To walk a list: for each part from &list->part along next, elements
 * 0 .. nelts - 1 of part->elts.
 */
#ifndef VLN_LIST_H
#define VLN_LIST_H

typedef struct vln_list_part_s  vln_list_part_t;

struct vln_list_part_s {
    void             *elts;
    vln_uint_t        nelts;
    vln_list_part_t  *next;
};

typedef struct {
    vln_list_part_t  *last;
    vln_list_part_t   part;
    size_t            size;
    vln_uint_t        nalloc;
    vln_pool_t       *pool;
} vln_list_t;

/* A new list whose parts hold n elements of size bytes each, with its
 * first part allocated; null when the pool refuses the memory. */
vln_list_t *vln_list_create(vln_pool_t *pool, vln_uint_t n, size_t size);

/* The address of one new, uninitialised element, or null. */
void *vln_list_push(vln_list_t *list);

/* Fills an embedded list record and its first part.  VLN_OK, or
 * VLN_ERROR when the part's storage cannot be allocated. */
inline vln_int_t
vln_list_init(vln_list_t *list, vln_pool_t *pool, vln_uint_t n, size_t size)
{
    list->part.nelts = 0;
    list->part.next = NULL;
    list->last = &list->part;
    list->size = size;
    list->nalloc = n;
    list->pool = pool;

    if (size != 0 && n > VLN_MAX_SIZE_T_VALUE / size) {
        list->part.elts = NULL;
        return VLN_ERROR;
    }

    list->part.elts = vln_palloc(pool, n * size);
    if (list->part.elts == NULL) {
        return VLN_ERROR;
    }

    return VLN_OK;
}

#endif /* VLN_LIST_H */
