/*
 * The slab allocator of shared-memory zones.
 *
 * A zone starts with its vln_slab_pool_t, then the heads of the chunk
 * size-class lists, their statistics, one page record per data page and,
 * aligned to the page size, the data pages.  Requests above half a page
 * get whole page runs; smaller ones get power-of-two chunks from pages
 * of their class.  Links are absolute addresses: every process maps the
 * zone at the address it was created at.
 */
#ifndef VLN_SLAB_H
#define VLN_SLAB_H

typedef struct vln_slab_page_s  vln_slab_page_t;

/* A page record, also the link of the lists a page is on. */
struct vln_slab_page_s {
    /* page runs: the length (first record) or a marker; chunk pages:
     * the chunk shift and/or the map of used chunks */
    uintptr_t          slab;
    vln_slab_page_t   *next;        /* null while on no list */
    uintptr_t          prev;        /* previous record | page type */
};

/* Counters of one chunk size class. */
typedef struct {
    vln_uint_t         total;       /* chunks the class's pages offer */
    vln_uint_t         used;        /* chunks handed out */
    vln_uint_t         reqs;
    vln_uint_t         fails;
} vln_slab_stat_t;

/* The zone header. */
typedef struct {
    vln_shmtx_sh_t     lock;

    size_t             min_size;    /* 1 << min_shift */
    size_t             min_shift;   /* 3: the smallest chunk is 8 bytes */

    vln_slab_page_t   *pages;
    vln_slab_page_t   *last;        /* just past the last page record */
    vln_slab_page_t    free;        /* head of the free page runs */

    vln_slab_stat_t   *stats;
    vln_uint_t         pfree;       /* free pages */

    u_char            *start;       /* the first data page */
    u_char            *end;         /* just past the zone */

    vln_shmtx_t        mutex;       /* over lock */

    /* appended to every message; names the zone once its owner sets it */
    u_char            *log_ctx;
    u_char             zero;

    unsigned           log_nomem:1; /* owners that handle exhaustion clear it */

    void              *data;        /* the owner's root record */
    void              *addr;        /* where the zone was created */
} vln_slab_pool_t;


/* Page types, in the low two bits of a record's prev. */
#define VLN_SLAB_PAGE_MASK   3
#define VLN_SLAB_PAGE        0
#define VLN_SLAB_BIG         1
#define VLN_SLAB_EXACT       2
#define VLN_SLAB_SMALL       3


/* Works out the chunk sizes from the page size; once, after the platform
 * has found the page size and before any zone is laid out. */
void vln_slab_sizes_init(void);

/*
 * Lays out a fresh zone: the caller has set end, min_shift, addr and
 * created the mutex over lock.  All data pages form one free run; the
 * "no memory" message is on and the log context is empty.
 */
void vln_slab_init(vln_slab_pool_t *pool);

/* vln_slab_alloc_locked under the zone mutex. */
void *vln_slab_alloc(vln_slab_pool_t *pool, size_t size);

/*
 * At least size bytes from the zone, or null when it has no room (the
 * class's failure counter then counts it; "no memory" is logged while
 * log_nomem is set).  The caller holds the zone mutex.
 */
void *vln_slab_alloc_locked(vln_slab_pool_t *pool, size_t size);

/* As vln_slab_alloc, with size bytes zeroed. */
void *vln_slab_calloc(vln_slab_pool_t *pool, size_t size);

/* As vln_slab_alloc_locked, with size bytes zeroed. */
void *vln_slab_calloc_locked(vln_slab_pool_t *pool, size_t size);

/* vln_slab_free_locked under the zone mutex. */
void vln_slab_free(vln_slab_pool_t *pool, void *p);

/*
 * Gives back a chunk or a page run; a page whose last chunk goes back
 * becomes free, and free runs merge with their neighbours.  A pointer
 * that is not one the zone handed out, or one already freed, is logged
 * at alert and changes nothing.  The caller holds the zone mutex.
 */
void vln_slab_free_locked(vln_slab_pool_t *pool, void *p);

#endif /* VLN_SLAB_H */
