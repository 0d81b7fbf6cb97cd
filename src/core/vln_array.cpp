/*
 * Growable arrays in a pool.
 */
#include "vln_core.h"

static void *vln_array_grow(vln_array_t *a, vln_uint_t n);

vln_array_t *
vln_array_create(vln_pool_t *p, vln_uint_t n, size_t size)
{
    vln_array_t  *a;

    a = (vln_array_t *) vln_palloc(p, sizeof(vln_array_t));
    if (a == NULL) {
        return NULL;
    }

    if (vln_array_init(a, p, n, size) != VLN_OK) {
        return NULL;
    }

    return a;
}

void
vln_array_destroy(vln_array_t *a)
{
    vln_pool_t  *p;

    p = a->pool;

    /* the storage first: when the record was allocated just before it,
     * giving the storage back makes the record the newest allocation */

    if ((u_char *) a->elts + a->size * a->nalloc == p->d.last) {
        p->d.last -= a->size * a->nalloc;
    }

    if ((u_char *) a + sizeof(vln_array_t) == p->d.last) {
        p->d.last = (u_char *) a;
    }
}

void *
vln_array_push(vln_array_t *a)
{
    void  *elt;

    if (a->nelts == a->nalloc) {
        if (vln_array_grow(a, 1) == NULL) {
            return NULL;
        }
    }

    elt = (u_char *) a->elts + a->size * a->nelts;
    a->nelts++;

    return elt;
}

void *
vln_array_push_n(vln_array_t *a, vln_uint_t n)
{
    void  *elt;

    if (n > a->nalloc - a->nelts) {
        if (vln_array_grow(a, n) == NULL) {
            return NULL;
        }
    }

    elt = (u_char *) a->elts + a->size * a->nelts;
    a->nelts += n;

    return elt;
}

/*
 * Makes room for n more elements.  Growing in place only works while the
 * storage is the newest allocation of the pool's first block, the usual
 * case while a configuration is parsed; otherwise the elements move to a
 * copy of twice the capacity and the old storage stays in the pool.
 */
static void *
vln_array_grow(vln_array_t *a, vln_uint_t n)
{
    void        *p;
    size_t       size;
    vln_uint_t   nalloc;
    vln_pool_t  *pool;

    if (a->size != 0 && n > VLN_MAX_SIZE_T_VALUE / a->size) {
        return NULL;
    }

    size = n * a->size;
    pool = a->pool;

    if ((u_char *) a->elts + a->size * a->nalloc == pool->d.last
        && (size_t) (pool->d.end - pool->d.last) >= size)
    {
        pool->d.last += size;
        a->nalloc += n;

        return a->elts;
    }

    nalloc = vln_max(n, a->nalloc);

    if (nalloc > VLN_MAX_SIZE_T_VALUE / 2 / (a->size ? a->size : 1)) {
        return NULL;
    }

    /* an array created for no element still doubles to at least one */
    nalloc = nalloc ? 2 * nalloc : 1;

    p = vln_palloc(pool, nalloc * a->size);
    if (p == NULL) {
        return NULL;
    }

    vln_memcpy(p, a->elts, a->nelts * a->size);

    a->elts = p;
    a->nalloc = nalloc;

    return p;
}
