/*
 * Memory pools.
 *
 * A pool is a chain of equal-sized blocks; small requests bump the free
 * pointer of a block, large ones go to the heap and are listed in the
 * pool.  Nothing carved from a block is freed before the pool itself.
 */
#include "vln_core.h"

static void *vln_palloc_small(vln_pool_t *pool, size_t size,
    vln_uint_t align);
static void *vln_palloc_block(vln_pool_t *pool, size_t size);
static void *vln_palloc_large(vln_pool_t *pool, size_t size);
static void *vln_palloc_large_list(vln_pool_t *pool, void *p);
static void vln_pool_close_file(vln_pool_cleanup_file_t *c);

vln_pool_t *
vln_create_pool(size_t size, vln_log_t *log)
{
    vln_pool_t  *p;

    p = (vln_pool_t *) vln_alloc(size, log);
    if (p == NULL) {
        return NULL;
    }

    p->d.last = (u_char *) p + sizeof(vln_pool_t);
    p->d.end = (u_char *) p + size;
    p->d.next = NULL;
    p->d.failed = 0;

    size = size - sizeof(vln_pool_t);
    p->max = (size < VLN_MAX_ALLOC_FROM_POOL) ? size : VLN_MAX_ALLOC_FROM_POOL;

    p->current = p;
    p->chain = NULL;
    p->large = NULL;
    p->cleanup = NULL;
    p->log = log;

    return p;
}

void
vln_destroy_pool(vln_pool_t *pool)
{
    vln_pool_t          *p, *n;
    vln_pool_large_t    *l;
    vln_pool_cleanup_t  *c;

    /* cleanups first, while every block and large allocation they may
     * point into is still there */

    for (c = pool->cleanup; c; c = c->next) {
        if (c->handler) {
            vln_log_debug(VLN_LOG_DEBUG_ALLOC, pool->log, 0,
                          "run cleanup: %p", (void *) c);
            c->handler(c->data);
        }
    }

    if (pool->log->log_level & VLN_LOG_DEBUG_ALLOC) {

        for (l = pool->large; l; l = l->next) {
            vln_log_debug_core(pool->log, 0, "free: %p", l->alloc);
        }

        for (p = pool, n = pool->d.next; /* void */; p = n, n = n->d.next) {
            vln_log_debug_core(pool->log, 0, "free: %p, unused: %uz",
                               (void *) p, (size_t) (p->d.end - p->d.last));

            if (n == NULL) {
                break;
            }
        }
    }

    for (l = pool->large; l; l = l->next) {
        if (l->alloc) {
            vln_free(l->alloc);
        }
    }

    /* the first block holds the header: its successor is read before the
     * block is freed */

    for (p = pool, n = pool->d.next; /* void */; p = n, n = n->d.next) {
        vln_free(p);

        if (n == NULL) {
            break;
        }
    }
}

void
vln_reset_pool(vln_pool_t *pool)
{
    vln_pool_t        *p;
    vln_pool_large_t  *l;

    for (l = pool->large; l; l = l->next) {
        if (l->alloc) {
            vln_free(l->alloc);
        }
    }

    /* later blocks only carry the short block header, but every block is
     * reset to the full header's size: one rule for all, a few bytes lost */

    for (p = pool; p; p = p->d.next) {
        p->d.last = (u_char *) p + sizeof(vln_pool_t);
        p->d.failed = 0;
    }

    pool->current = pool;
    pool->chain = NULL;
    pool->large = NULL;

    /* the cleanup records live in the memory just made free: kept, they
     * would be overwritten by the next allocations and a later destroy
     * would run whatever landed there */
    pool->cleanup = NULL;
}

void *
vln_palloc(vln_pool_t *pool, size_t size)
{
    if (size <= pool->max) {
        return vln_palloc_small(pool, size, 1);
    }

    return vln_palloc_large(pool, size);
}

void *
vln_pnalloc(vln_pool_t *pool, size_t size)
{
    if (size <= pool->max) {
        return vln_palloc_small(pool, size, 0);
    }

    return vln_palloc_large(pool, size);
}

void *
vln_pcalloc(vln_pool_t *pool, size_t size)
{
    void  *p;

    p = vln_palloc(pool, size);
    if (p) {
        vln_memzero(p, size);
    }

    return p;
}

static void *
vln_palloc_small(vln_pool_t *pool, size_t size, vln_uint_t align)
{
    u_char      *m;
    vln_pool_t  *p;

    for (p = pool->current; p; p = p->d.next) {
        m = p->d.last;

        if (align) {
            m = vln_align_ptr(m, VLN_ALIGNMENT);
        }

        /* aligning can step past the end of a block whose size is not a
         * multiple of the alignment: such a block has no room at all */

        if (m <= p->d.end && (size_t) (p->d.end - m) >= size) {
            p->d.last = m + size;

            return m;
        }
    }

    return vln_palloc_block(pool, size);
}

static void *
vln_palloc_block(vln_pool_t *pool, size_t size)
{
    u_char      *m;
    size_t       psize;
    vln_pool_t  *p, *block;

    psize = (size_t) (pool->d.end - (u_char *) pool);

    m = (u_char *) vln_alloc(psize, pool->log);
    if (m == NULL) {
        return NULL;
    }

    block = (vln_pool_t *) m;

    block->d.end = m + psize;
    block->d.next = NULL;
    block->d.failed = 0;

    m += sizeof(vln_pool_data_t);
    m = vln_align_ptr(m, VLN_ALIGNMENT);
    block->d.last = m + size;

    /* every block passed over here failed once more; one that failed more
     * than five times is not searched again */

    for (p = pool->current; p->d.next; p = p->d.next) {
        if (p->d.failed++ > 4) {
            pool->current = p->d.next;
        }
    }

    p->d.next = block;

    return m;
}

/*
 * A heap allocation listed in the pool.  Records emptied by vln_pfree are
 * reused, but only among the newest few, so a long list is never scanned.
 */
static void *
vln_palloc_large(vln_pool_t *pool, size_t size)
{
    void              *p;
    vln_uint_t         n;
    vln_pool_large_t  *large;

    p = vln_alloc(size, pool->log);
    if (p == NULL) {
        return NULL;
    }

    n = 0;

    for (large = pool->large; large; large = large->next) {
        if (large->alloc == NULL) {
            large->alloc = p;
            return p;
        }

        if (n++ > 3) {
            break;
        }
    }

    return vln_palloc_large_list(pool, p);
}

/* Lists the heap allocation p in a new record at the head of the pool's
 * large list; p, or null with p freed when no record can be had. */
static void *
vln_palloc_large_list(vln_pool_t *pool, void *p)
{
    vln_pool_large_t  *large;

    large = (vln_pool_large_t *) vln_palloc_small(pool,
                                                  sizeof(vln_pool_large_t), 1);
    if (large == NULL) {
        vln_free(p);
        return NULL;
    }

    large->alloc = p;
    large->next = pool->large;
    pool->large = large;

    return p;
}

void *
vln_pmemalign(vln_pool_t *pool, size_t size, size_t alignment)
{
    void  *p;

    (void) alignment;

    p = vln_alloc(size, pool->log);
    if (p == NULL) {
        return NULL;
    }

    return vln_palloc_large_list(pool, p);
}

vln_int_t
vln_pfree(vln_pool_t *pool, void *p)
{
    vln_pool_large_t  *l;

    for (l = pool->large; l; l = l->next) {
        if (p == l->alloc) {
            vln_log_debug(VLN_LOG_DEBUG_ALLOC, pool->log, 0,
                          "free: %p", l->alloc);
            vln_free(l->alloc);
            l->alloc = NULL;

            return VLN_OK;
        }
    }

    return VLN_DECLINED;
}

vln_pool_cleanup_t *
vln_pool_cleanup_add(vln_pool_t *p, size_t size)
{
    vln_pool_cleanup_t  *c;

    c = (vln_pool_cleanup_t *) vln_palloc(p, sizeof(vln_pool_cleanup_t));
    if (c == NULL) {
        return NULL;
    }

    if (size) {
        c->data = vln_palloc(p, size);
        if (c->data == NULL) {
            return NULL;
        }

    } else {
        c->data = NULL;
    }

    c->handler = NULL;
    c->next = p->cleanup;

    p->cleanup = c;

    vln_log_debug(VLN_LOG_DEBUG_ALLOC, p->log, 0, "add cleanup: %p",
                  (void *) c);

    return c;
}

void
vln_pool_run_cleanup_file(vln_pool_t *p, vln_fd_t fd)
{
    vln_pool_cleanup_t       *c;
    vln_pool_cleanup_file_t  *cf;

    for (c = p->cleanup; c; c = c->next) {
        if (c->handler == vln_pool_cleanup_file) {

            cf = (vln_pool_cleanup_file_t *) c->data;

            if (cf->fd == fd) {
                c->handler(cf);
                c->handler = NULL;
                return;
            }
        }
    }
}

void
vln_pool_cleanup_file(void *data)
{
    vln_pool_cleanup_file_t  *c = (vln_pool_cleanup_file_t *) data;

    vln_log_debug(VLN_LOG_DEBUG_ALLOC, c->log, 0, "file cleanup: fd:%d",
                  c->fd);

    vln_pool_close_file(c);
}

void
vln_pool_delete_file(void *data)
{
    vln_pool_cleanup_file_t  *c = (vln_pool_cleanup_file_t *) data;

    vln_err_t  err;

    vln_log_debug(VLN_LOG_DEBUG_ALLOC, c->log, 0, "file cleanup: fd:%d %s",
                  c->fd, c->name);

    /* the file is opened with shared delete access, so it can go while
     * the handle is still open */

    if (vln_delete_file(c->name) == 0) {
        err = vln_errno;

        if (err != win32::ERROR_FILE_NOT_FOUND) {
            vln_log_error(VLN_LOG_CRIT, c->log, err,
                          "DeleteFile() \"%s\" failed", c->name);
        }
    }

    vln_pool_close_file(c);
}

static void
vln_pool_close_file(vln_pool_cleanup_file_t *c)
{
    if (win32::CloseHandle(c->fd) == 0) {
        vln_log_error(VLN_LOG_ALERT, c->log, vln_errno,
                      "CloseHandle() \"%s\" failed", c->name);
    }
}
