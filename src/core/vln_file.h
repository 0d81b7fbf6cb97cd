/*
 * File records, temporary-file paths with hashed level directories,
 * temporary files, renames into place, copies and tree walks, above the
 * platform's file operations.
 */
#ifndef VLN_FILE_H
#define VLN_FILE_H

struct vln_file_s {
    vln_fd_t                   fd;          /* VLN_INVALID_FILE when closed */
    vln_str_t                  name;        /* NUL-terminated in practice */
    vln_file_info_t            info;        /* filled on demand */

    vln_off_t                  offset;      /* current write offset */
    vln_off_t                  sys_offset;

    vln_log_t                 *log;

    unsigned                   valid_info:1;
    unsigned                   directio:1;
};

#define VLN_MAX_PATH_LEVEL  3

typedef vln_msec_t (*vln_path_manager_pt)(void *data);
typedef vln_msec_t (*vln_path_purger_pt)(void *data);
typedef void (*vln_path_loader_pt)(void *data);

/* A directory for temporary or cache files, shared by name across the
 * cycle. */
typedef struct {
    vln_str_t                  name;        /* absolute, no trailing "/" */
    size_t                     len;         /* of the level directories */
    size_t                     level[VLN_MAX_PATH_LEVEL];  /* 0 ends */

    vln_path_manager_pt        manager;
    vln_path_purger_pt         purger;
    vln_path_loader_pt         loader;
    void                      *data;        /* owner of the slots */

    u_char                    *conf_file;   /* null for a default */
    vln_uint_t                 line;
} vln_path_t;

/* A module's default for a path directive. */
typedef struct {
    vln_str_t                  name;
    size_t                     level[VLN_MAX_PATH_LEVEL];
} vln_path_init_t;

typedef struct {
    vln_file_t                 file;
    vln_off_t                  offset;      /* next write position */
    vln_path_t                *path;
    vln_pool_t                *pool;
    char                      *warn;        /* logged when it is created */

    vln_uint_t                 access;

    unsigned                   log_level:8; /* of warn; 0: no message */
    unsigned                   persistent:1;
    unsigned                   clean:1;     /* deleted with the pool */
    unsigned                   thread_write:1;
} vln_temp_file_t;

typedef struct {
    vln_uint_t                 access;      /* of a copy */
    vln_uint_t                 path_access; /* of created directories */
    vln_time_sec_t             time;        /* -1: leave it */
    vln_fd_t                   fd;          /* to set the time through */

    unsigned                   create_path:1;
    unsigned                   delete_file:1;

    vln_log_t                 *log;
} vln_ext_rename_file_t;

typedef struct {
    vln_off_t                  size;        /* -1: the source's */
    size_t                     buf_size;    /* 0: 65536 */

    vln_uint_t                 access;      /* 0: the default */
    vln_time_sec_t             time;        /* -1: the source's */

    vln_log_t                 *log;
} vln_copy_file_t;

typedef struct vln_tree_ctx_s  vln_tree_ctx_t;

typedef vln_int_t (*vln_tree_init_handler_pt)(void *ctx, void *prev);
typedef vln_int_t (*vln_tree_handler_pt)(vln_tree_ctx_t *ctx,
    vln_str_t *name);

struct vln_tree_ctx_s {
    vln_off_t                  size;
    vln_off_t                  fs_size;
    vln_uint_t                 access;
    vln_time_sec_t             mtime;

    vln_tree_init_handler_pt   init_handler;
    vln_tree_handler_pt        file_handler;
    vln_tree_handler_pt        pre_tree_handler;
    vln_tree_handler_pt        post_tree_handler;
    vln_tree_handler_pt        spec_handler;  /* never called here */

    void                      *data;        /* this level's */
    size_t                     alloc;       /* bytes of data per level */

    vln_log_t                 *log;
};


/* Where temporary numbers come from: a process-local counter until the
 * event module points this at its slot of the shared zone. */
extern vln_atomic_t  *vln_temp_number;

/* The step after a name collision. */
extern vln_atomic_uint_t  vln_random_number;


/*
 * Makes name absolute in place: a name that begins with "/" is kept, any
 * other is joined to prefix (which ends in "/" or is empty).  The new
 * name comes from pool and is NUL-terminated.  VLN_OK or VLN_ERROR.
 */
vln_int_t vln_get_full_name(vln_pool_t *pool, vln_str_t *prefix,
    vln_str_t *name);

/*
 * Fills in the level directories of file (len bytes without the NUL, laid
 * out as path, "/", the levels and the file's own name): each level is
 * taken from the end of the own name.
 */
void vln_create_hashed_filename(vln_path_t *path, u_char *file, size_t len);

/* Creates the level directories of file->name (0700).  VLN_OK or
 * VLN_ERROR after "CreateDirectory() \"%s\" failed" at crit. */
vln_int_t vln_create_path(vln_file_t *file, vln_path_t *path);

/* Advances the shared counter by 1, or after a collision by
 * vln_random_number, and returns its new value. */
uint32_t vln_next_temp_number(vln_uint_t collision);

/*
 * Creates a uniquely numbered temporary file: next to file->name when it
 * has one, else under path with its level directories (made when
 * missing).  A pool cleanup closes it, or with clean deletes it.  VLN_OK,
 * or VLN_ERROR after "CreateFile() \"%s\" failed" at crit.
 */
vln_int_t vln_create_temp_file(vln_file_t *file, vln_path_t *path,
    vln_pool_t *pool, vln_uint_t persistent, vln_uint_t clean,
    vln_uint_t access);

/* Writes chain at tf->offset, creating the file first (and logging its
 * warn text) when it is not open.  The bytes written, or VLN_ERROR. */
ssize_t vln_write_chain_to_temp_file(vln_temp_file_t *tf, vln_chain_t *chain);

/*
 * Creates every directory along dir (NUL-terminated, changed in place)
 * with rights access: at each "/" after the leading one.  Existing ones
 * are fine.  0, or the system error that stopped the walk with dir cut
 * at the directory that failed.
 */
vln_err_t vln_create_full_path(u_char *dir, vln_uint_t access);

/*
 * Copies from to to (created or truncated), then sets its modification
 * time.  A copy that fails is removed.  VLN_OK, or VLN_ERROR after
 * logging.
 */
vln_int_t vln_copy_file(u_char *from, u_char *to, vln_copy_file_t *cf);

/*
 * Renames src into place as to: creating missing directories
 * (create_path), moving an existing target aside, or copying across
 * volumes.  On failure src goes when delete_file is set.  VLN_OK, or
 * VLN_ERROR after logging at crit.
 */
vln_int_t vln_ext_rename_file(vln_str_t *src, vln_str_t *to,
    vln_ext_rename_file_t *ext);

/*
 * Walks the directory tree under tree, calling ctx's handlers for each
 * file and around each directory (a handler's VLN_DECLINED before a
 * directory skips it).  Symlinks are files: the walk never leaves the
 * tree.  VLN_OK, VLN_ERROR, or VLN_ABORT when a handler aborted.
 */
vln_int_t vln_walk_tree(vln_tree_ctx_t *ctx, vln_str_t *tree);

#endif /* VLN_FILE_H */
