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

vln_pool_t *vln_create_pool(size_t size, vln_log_t *log);
void vln_destroy_pool(vln_pool_t *pool);
void vln_reset_pool(vln_pool_t *pool);

void *vln_palloc(vln_pool_t *pool, size_t size);
void *vln_pnalloc(vln_pool_t *pool, size_t size);
void *vln_pcalloc(vln_pool_t *pool, size_t size);
void *vln_pmemalign(vln_pool_t *pool, size_t size, size_t alignment);
vln_int_t vln_pfree(vln_pool_t *pool, void *p);

vln_pool_cleanup_t *vln_pool_cleanup_add(vln_pool_t *p, size_t size);
void vln_pool_run_cleanup_file(vln_pool_t *p, vln_fd_t fd);
void vln_pool_cleanup_file(void *data);
void vln_pool_delete_file(void *data);

#endif /* VLN_PALLOC_H */
