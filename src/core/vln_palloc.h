/*
 * Memory pools: region allocators freed as a whole, with cleanups.
 */
#ifndef VLN_PALLOC_H
#define VLN_PALLOC_H

#define VLN_MAX_ALLOC_FROM_POOL  (vln_pagesize - 1)
#define VLN_DEFAULT_POOL_SIZE    (16 * 1024)
#define VLN_POOL_ALIGNMENT       16
#define VLN_MIN_POOL_SIZE                                                     \
    vln_align((sizeof(vln_pool_t) + 2 * sizeof(vln_pool_large_t)),            \
              VLN_POOL_ALIGNMENT)

typedef void (*vln_pool_cleanup_pt)(void *data);

typedef struct vln_pool_cleanup_s  vln_pool_cleanup_t;

struct vln_pool_cleanup_s {
    vln_pool_cleanup_pt   handler;
    void                 *data;
    vln_pool_cleanup_t   *next;
};

typedef struct vln_pool_large_s  vln_pool_large_t;

struct vln_pool_large_s {
    vln_pool_large_t     *next;
    void                 *alloc;
};

typedef struct {
    u_char               *last;
    u_char               *end;
    vln_pool_t           *next;
    vln_uint_t            failed;
} vln_pool_data_t;

struct vln_pool_s {
    vln_pool_data_t       d;
    size_t                max;
    vln_pool_t           *current;
    vln_chain_t          *chain;
    vln_pool_large_t     *large;
    vln_pool_cleanup_t   *cleanup;
    vln_log_t            *log;
};

typedef struct {
    vln_fd_t              fd;
    u_char               *name;
    vln_log_t            *log;
} vln_pool_cleanup_file_t;

/* A pool whose first block has size bytes (the header included), logging
 * to log; null when the heap refuses the block. */
vln_pool_t *vln_create_pool(size_t size, vln_log_t *log);

/* Runs the cleanups, newest first, while all of the pool's memory is
 * still valid; then frees the large allocations and every block. */
void vln_destroy_pool(vln_pool_t *pool);

/* Empties the pool without giving its blocks back: the large allocations
 * are freed and every block is empty again.  The cleanups are dropped
 * without being run, since their records lived in the reused memory; an
 * owner that needs them run destroys the pool instead. */
void vln_reset_pool(vln_pool_t *pool);

/* size bytes aligned to 8, from a block when size <= max, else from the
 * heap as a large allocation; null when the heap refuses memory. */
void *vln_palloc(vln_pool_t *pool, size_t size);

/* As vln_palloc without the alignment: for texts and byte buffers. */
void *vln_pnalloc(vln_pool_t *pool, size_t size);

/* As vln_palloc, the bytes zero-filled. */
void *vln_pcalloc(vln_pool_t *pool, size_t size);

/* size bytes from the heap, listed as a large allocation of the pool.
 * The heap's own alignment (16 bytes) is what the caller gets; alignment
 * is not passed on. */
void *vln_pmemalign(vln_pool_t *pool, size_t size, size_t alignment);

/* Frees the large allocation p early: VLN_OK, or VLN_DECLINED when p is
 * not a large allocation of the pool (memory carved from a block is never
 * freed singly). */
vln_int_t vln_pfree(vln_pool_t *pool, void *p);

/* A new cleanup record, newest first in the pool's list, with a data area
 * of size bytes (size 0: data is null) and a null handler that the caller
 * sets; null when memory is refused (nothing is then registered). */
vln_pool_cleanup_t *vln_pool_cleanup_add(vln_pool_t *p, size_t size);

/* Runs at once the close cleanup registered for fd and disarms it, so the
 * file is not closed again when the pool goes. */
void vln_pool_run_cleanup_file(vln_pool_t *p, vln_fd_t fd);

/* Cleanup handler over a vln_pool_cleanup_file_t: closes the file. */
void vln_pool_cleanup_file(void *data);

/* Cleanup handler over a vln_pool_cleanup_file_t: deletes the file by name
 * (a missing file is not an error), then closes it. */
void vln_pool_delete_file(void *data);

#endif /* VLN_PALLOC_H */
