/*
 * The open file cache: what a lookup of a path found (identity, size,
 * time, kind, or the error) and the open handle, kept per configuration
 * level so that a popular file is opened once per worker and a missing
 * one is not looked for on every request.  vln_open_cached_file is the
 * one way to open a file by name for serving, logging or caching; with
 * no cache it opens and examines the file.
 *
 * A cache belongs to one configuration level in one process and is used
 * from the event thread only: it takes no locks.
 */
#ifndef VLN_OPEN_FILE_CACHE_H
#define VLN_OPEN_FILE_CACHE_H

/* Filled by the caller before a lookup (in) and by the lookup (out). */
typedef struct {
    vln_fd_t          fd;           /* out; the caller never closes it */
    /* in: 0, or the identity the caller expects; out: the identity */
    vln_file_uniq_t   uniq;
    vln_time_sec_t    mtime;
    vln_off_t         size;
    vln_off_t         fs_size;
    vln_off_t         directio;     /* files this large use direct I/O */
    size_t            read_ahead;

    vln_err_t         err;          /* out: 0 on success */
    const char       *failed;       /* out: the call that failed */

    vln_time_sec_t    valid;        /* a cached answer is trusted so long */
    vln_uint_t        min_uses;     /* lookups before a handle is kept */

    unsigned          test_dir:1;   /* in: look for a directory first */
    unsigned          test_only:1;  /* in: examine, never open */
    unsigned          log:1;        /* in: append, creating the file */
    unsigned          errors:1;     /* in: cache failed lookups too */
    unsigned          events:1;     /* in: change notification wanted */

    unsigned          is_dir:1;
    unsigned          is_file:1;
    unsigned          is_link:1;
    unsigned          is_exec:1;
    unsigned          is_directio:1;
} vln_open_file_info_t;

typedef struct vln_cached_open_file_s  vln_cached_open_file_t;

struct vln_cached_open_file_s {
    vln_rbtree_node_t   node;       /* key: CRC-32 of the name */
    vln_queue_t         queue;      /* most recently used first */

    u_char             *name;       /* heap, NUL-terminated */
    vln_time_sec_t      created;    /* last (re)validated */
    vln_time_sec_t      accessed;   /* last used */

    /* invalid when not kept open, for directories and for errors */
    vln_fd_t            fd;
    vln_file_uniq_t     uniq;
    vln_time_sec_t      mtime;
    vln_off_t           size;
    vln_err_t           err;

    uint32_t            uses;

    unsigned            count:24;   /* requests holding the handle */
    unsigned            close:1;    /* freed when the last holder leaves */
    unsigned            use_event:1;
    unsigned            is_dir:1;
    unsigned            is_file:1;
    unsigned            is_link:1;
    unsigned            is_exec:1;
    unsigned            is_directio:1;

    /* change notification; no event method here offers it, so null */
    vln_event_t        *event;
};

typedef struct {
    vln_rbtree_t        rbtree;
    vln_rbtree_node_t   sentinel;
    vln_queue_t         expire_queue;

    vln_uint_t          current;
    vln_uint_t          max;
    vln_time_sec_t      inactive;
} vln_open_file_cache_t;

/*
 * A cache of at most max entries, each dropped after inactive seconds
 * without use, with a cleanup on pool that closes and frees every entry.
 * Null when memory is refused.
 */
vln_open_file_cache_t *vln_open_file_cache_init(vln_pool_t *pool,
    vln_uint_t max, vln_time_sec_t inactive);

/*
 * Looks name up (its bytes followed by a NUL) through cache, or directly
 * when cache is null, as of asks, and fills of.  VLN_OK: for a file,
 * of->fd is open (unless test_only) and a cleanup on pool gives it back
 * when the pool goes; a directory has no handle and no cleanup.
 * VLN_ERROR with of->err and of->failed set ("CreateFile()" or
 * "GetFileAttributesEx()"), or with err 0 after an internal failure
 * (logged).  A log lookup (of->log) creates a file that went missing
 * since it was cached, instead of failing.
 */
vln_int_t vln_open_cached_file(vln_open_file_cache_t *cache, vln_str_t *name,
    vln_open_file_info_t *of, vln_pool_t *pool);


/* For the cache itself. */

/*
 * Opens and examines name as of asks (test_dir, log, read_ahead,
 * directio).  A handle already in of->fd (a cached one being
 * revalidated) is kept while the path still names the file of identity
 * of->uniq; a log that went missing is created again.  VLN_OK, or
 * VLN_ERROR with err and failed set (err 0 after a logged internal
 * failure).  On failure of->fd is invalid: a handle passed in still
 * belongs to the caller.
 */
vln_int_t vln_open_and_stat_file(vln_str_t *name, vln_open_file_info_t *of,
    vln_log_t *log);

/* The lookup without a cache: test_only only examines; otherwise a
 * file's handle is closed by a cleanup on pool.  VLN_OK or VLN_ERROR. */
vln_int_t vln_open_uncached_file(vln_str_t *name, vln_open_file_info_t *of,
    vln_pool_t *pool);

/* Closes fd of the file name; a failure is logged at alert. */
void vln_open_file_close_fd(vln_fd_t fd, vln_str_t *name, vln_log_t *log);

#endif /* VLN_OPEN_FILE_CACHE_H */
