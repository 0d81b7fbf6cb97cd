/*
 * Growable arrays of fixed-size elements in a pool.  Storage moves when an
 * array grows (unless it can grow in place), so element addresses are only
 * stable while nothing is pushed.
 */
#ifndef VLN_ARRAY_H
#define VLN_ARRAY_H

typedef struct {
    void        *elts;
    vln_uint_t   nelts;
    size_t       size;
    vln_uint_t   nalloc;
    vln_pool_t  *pool;
} vln_array_t;

/* A new array record and storage for n elements of size bytes, both from
 * pool; null when the pool refuses the memory. */
vln_array_t *vln_array_create(vln_pool_t *p, vln_uint_t n, size_t size);

/* Gives the array's memory back to its pool when it is the newest
 * allocation of the pool's first block; otherwise does nothing.  The
 * array must not be used afterwards. */
void vln_array_destroy(vln_array_t *a);

/* The address of one new, uninitialised element at the end, or null (the
 * array is then unchanged).  May move the elements. */
void *vln_array_push(vln_array_t *a);

/* The address of n new, contiguous, uninitialised elements at the end, or
 * null (the array is then unchanged).  May move the elements. */
void *vln_array_push_n(vln_array_t *a, vln_uint_t n);

/* Fills an embedded array record with storage for n elements from pool.
 * VLN_OK, or VLN_ERROR when the storage cannot be allocated. */
inline vln_int_t
vln_array_init(vln_array_t *array, vln_pool_t *pool, vln_uint_t n,
    size_t size)
{
    /* set before the allocation so a failed init still leaves a record
     * that reads as empty */
    array->nelts = 0;
    array->size = size;
    array->nalloc = n;
    array->pool = pool;

    if (size != 0 && n > VLN_MAX_SIZE_T_VALUE / size) {
        array->elts = NULL;
        return VLN_ERROR;
    }

    array->elts = vln_palloc(pool, n * size);
    if (array->elts == NULL) {
        return VLN_ERROR;
    }

    return VLN_OK;
}

#endif /* VLN_ARRAY_H */
