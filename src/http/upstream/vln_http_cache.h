/*
 * The file cache of upstream responses: the request's cache record, the
 * entries of the shared keys zone, the cache a `*_cache_path` declares,
 * and the operations the upstream cycle calls.
 *
 * A cache file is a 336-byte fixed header (vln_http_file_cache_header_t,
 * little-endian), the line "\nKEY: " with the key parts and a line feed,
 * the upstream's response header as received, then the body.  The keys
 * zone indexes the files by the MD5 of the key; every change of a node
 * or of the zone's counters happens under the zone's slab mutex, which
 * the event thread and the worker's cache threads share.
 */
#ifndef VLN_HTTP_CACHE_H
#define VLN_HTTP_CACHE_H

#include "vln_http.h"


#define VLN_HTTP_CACHE_KEY_LEN       16
#define VLN_HTTP_CACHE_ETAG_LEN      128
#define VLN_HTTP_CACHE_VARY_LEN      128
#define VLN_HTTP_CACHE_VERSION       5

/* Results of vln_http_file_cache_open besides the usual ones. */
#define VLN_HTTP_CACHE_STALE_RC      4
#define VLN_HTTP_CACHE_UPDATING_RC   5
#define VLN_HTTP_CACHE_SCARCE        8

/* The fixed header's size and the key line's start. */
#define VLN_HTTP_CACHE_HEADER_LEN    336
#define VLN_HTTP_CACHE_KEY_LINE      "\nKEY: "
#define VLN_HTTP_CACHE_KEY_LINE_LEN  6

/* Hex digits of a file name. */
#define VLN_HTTP_CACHE_NAME_LEN      (2 * VLN_HTTP_CACHE_KEY_LEN)


/* One `*_cache_valid` entry: status 0 stands for any. */
typedef struct {
    vln_uint_t                       status;
    vln_time_sec_t                   valid;
} vln_http_cache_valid_t;


/* One entry of the keys zone. */
typedef struct {
    vln_rbtree_node_t                node;
    vln_queue_t                      queue;

    u_char                           key[VLN_HTTP_CACHE_KEY_LEN
                                         - sizeof(vln_rbtree_key_t)];

    unsigned                         count:20;
    unsigned                         uses:10;
    unsigned                         valid_msec:10;
    unsigned                         error:10;
    unsigned                         exists:1;
    unsigned                         updating:1;
    unsigned                         deleting:1;

    uint64_t                         uniq;
    vln_time_sec_t                   expire;
    vln_time_sec_t                   valid_sec;
    size_t                           body_start;
    vln_off_t                        fs_size;
    vln_msec_t                       lock_time;
} vln_http_file_cache_node_t;


/* The head of a keys zone, kept across reloads. */
typedef struct {
    vln_rbtree_t                     rbtree;
    vln_rbtree_node_t                sentinel;
    vln_queue_t                      queue;
    vln_atomic_t                     cold;
    vln_atomic_t                     loading;
    vln_off_t                        size;
    vln_uint_t                       count;
    vln_uint_t                       watermark;
} vln_http_file_cache_shared_t;


/* One cache: a `*_cache_path` line. */
typedef struct {
    vln_http_file_cache_shared_t    *sh;
    vln_slab_pool_t                 *shpool;

    vln_path_t                      *path;

    vln_off_t                        min_free;
    vln_off_t                        max_size;
    size_t                           bsize;

    vln_time_sec_t                   inactive;
    vln_time_sec_t                   fail_time;

    /* the loader's run and the manager's run are counted apart: they
     * live in two threads */
    vln_uint_t                       files;
    vln_uint_t                       loader_files;
    vln_msec_t                       last;
    vln_msec_t                       loader_sleep;
    vln_msec_t                       loader_threshold;

    vln_uint_t                       manager_files_done;
    vln_uint_t                       manager_files;
    vln_msec_t                       manager_last;
    vln_msec_t                       manager_sleep;
    vln_msec_t                       manager_threshold;

    vln_shm_zone_t                  *shm_zone;

    vln_uint_t                       use_temp_path;  /* unsigned :1 */
} vln_http_file_cache_t;


/* The request's cache record. */
struct vln_http_cache_s {
    vln_file_t                       file;
    vln_array_t                      keys;
    uint32_t                         crc32;
    u_char                           key[VLN_HTTP_CACHE_KEY_LEN];
    u_char                           main[VLN_HTTP_CACHE_KEY_LEN];

    uint64_t                         uniq;

    /* when the response stops being fresh; 0: not known yet */
    vln_time_sec_t                   valid_sec;
    /* seconds a stale entry may be served while it is updated, or after
     * an upstream error */
    vln_time_sec_t                   updating_sec;
    vln_time_sec_t                   error_sec;
    vln_time_sec_t                   last_modified;
    vln_time_sec_t                   date;

    vln_str_t                        etag;
    /* the response's Vary value, for the variant key */
    vln_str_t                        vary;
    u_char                           variant[VLN_HTTP_CACHE_KEY_LEN];

    size_t                           buffer_size;
    /* room kept before the response header for the cache file header */
    size_t                           header_start;
    size_t                           body_start;
    vln_off_t                        length;
    vln_off_t                        fs_size;

    vln_uint_t                       min_uses;
    vln_uint_t                       error;
    vln_uint_t                       valid_msec;

    vln_buf_t                       *buf;

    vln_http_file_cache_t           *file_cache;
    vln_http_file_cache_node_t      *node;

    vln_msec_t                       lock_timeout;
    vln_msec_t                       lock_age;
    vln_msec_t                       lock_time;
    vln_msec_t                       wait_time;

    vln_event_t                      wait_event;

    unsigned                         lock:1;
    unsigned                         waiting:1;
    unsigned                         updated:1;
    unsigned                         updating:1;
    unsigned                         exists:1;
    unsigned                         temp_file:1;
    unsigned                         secondary:1;
    unsigned                         update_variant:1;
    unsigned                         background:1;
    unsigned                         stale_updating:1;
    unsigned                         stale_error:1;
};


/* The fixed header at the start of a cache file. */
typedef struct {
    uint64_t                         version;
    int64_t                          valid_sec;
    int64_t                          updating_sec;
    int64_t                          error_sec;
    int64_t                          last_modified;
    int64_t                          date;
    uint32_t                         crc32;
    uint16_t                         valid_msec;
    uint16_t                         header_start;
    uint16_t                         body_start;
    u_char                           etag_len;
    u_char                           etag[VLN_HTTP_CACHE_ETAG_LEN];
    u_char                           vary_len;
    u_char                           vary[VLN_HTTP_CACHE_VARY_LEN];
    u_char                           variant[VLN_HTTP_CACHE_KEY_LEN];
    u_char                           zero[4];
} vln_http_file_cache_header_t;


/* --- per request (vln_http_file_cache.cpp, _write.cpp) ------------------ */

/* A zeroed record for r (room for 4 key parts), file closed, the client
 * log; it becomes r->cache.  VLN_OK or VLN_ERROR. */
vln_int_t vln_http_file_cache_new(vln_http_request_t *r);

/* crc32, key, main and header_start from the key parts pushed so far. */
void vln_http_file_cache_create_key(vln_http_request_t *r);

/* For a record made before a bypass: the release cleanup, the node and
 * the file name.  VLN_OK or VLN_ERROR. */
vln_int_t vln_http_file_cache_create(vln_http_request_t *r);

/*
 * Looks the entry up, takes the lock when asked, opens and checks the
 * file: VLN_OK (fresh entry read), VLN_HTTP_CACHE_STALE_RC (expired,
 * this request updates it), VLN_HTTP_CACHE_UPDATING_RC (expired, another
 * updates it), VLN_HTTP_CACHE_SCARCE (fetch without storing),
 * VLN_DECLINED (fetch and store), VLN_AGAIN (waiting for the lock; the
 * request's write handler runs again), VLN_ERROR, or a cached error
 * status.
 */
vln_int_t vln_http_file_cache_open(vln_http_request_t *r);

/* Writes the fixed header and the key line at buf (header_start bytes
 * of room).  VLN_OK or VLN_ERROR. */
vln_int_t vln_http_file_cache_set_header(vln_http_request_t *r, u_char *buf);

/* Puts the complete temporary file tf in place (one replacing rename)
 * and records it in the node. */
void vln_http_file_cache_update(vln_http_request_t *r, vln_temp_file_t *tf);

/* Rewrites the fixed header of the file in place after a revalidation,
 * when the file is still the one that was read. */
void vln_http_file_cache_update_header(vln_http_request_t *r);

/* Sends the response header, then the body from the file. */
vln_int_t vln_http_cache_send(vln_http_request_t *r);

/* Releases the request's use of the node; an unfinished tf (may be
 * null) that this request was writing is deleted. */
void vln_http_file_cache_free(vln_http_cache_t *c, vln_temp_file_t *tf);

/* The seconds of the first entry for status (or for any); 0 when none. */
vln_time_sec_t vln_http_file_cache_valid(vln_array_t *cache_valid,
    vln_uint_t status);

/* The variant MD5 of r for the Vary value vary, over main. */
void vln_http_file_cache_vary(vln_http_request_t *r, u_char *vary, size_t len,
    u_char *main, u_char *hash);

/* The zone step of a record: finds or adds its node (Algorithms of the
 * node machine).  VLN_OK, VLN_AGAIN (not popular enough yet),
 * VLN_DECLINED (no usable file), or VLN_ERROR. */
vln_int_t vln_http_file_cache_exists(vln_http_file_cache_t *cache,
    vln_http_cache_t *c);

/*
 * Checks the first n bytes of a cache file read into c->buf against the
 * record (size, version, key, header lengths, vary length; and when
 * length >= 0, the stored Content-Length).  VLN_OK, or VLN_DECLINED
 * after the message naming name.  The record is not changed.
 */
vln_int_t vln_http_file_cache_check(vln_http_cache_t *c, u_char *buf,
    size_t n, vln_log_t *log);

/* "path/levels/hex" of key into name (path->name.len + 1 + path->len +
 * 32 bytes and a NUL). */
void vln_http_file_cache_name_of(vln_path_t *path, u_char *key, u_char *name);

/* Puts a new node of key into the tree and counts it (zone mutex held). */
void vln_http_file_cache_insert_node(vln_http_file_cache_t *cache,
    vln_http_file_cache_node_t *fcn, u_char *key);

/* The 16 key bytes of a node. */
void vln_http_file_cache_node_key(vln_http_file_cache_node_t *fcn,
    u_char *key);

/* Removes the node from the queue and the tree and frees it (zone
 * mutex held). */
void vln_http_file_cache_drop_node_locked(vln_http_file_cache_t *cache,
    vln_http_file_cache_node_t *fcn);

/* The cache's tree insert: by the first key bytes as a number, then the
 * rest as bytes. */
void vln_http_file_cache_rbtree_insert_value(vln_rbtree_node_t *temp,
    vln_rbtree_node_t *node, vln_rbtree_node_t *sentinel);

/* The node of key, or null (zone mutex held). */
vln_http_file_cache_node_t *vln_http_file_cache_lookup(
    vln_http_file_cache_t *cache, u_char *key);


/* --- the caches (vln_http_file_cache_manager.cpp) ---------------------- */

/* `*_cache_path PATH [levels=] keys_zone=NAME:SIZE ...`: post is the
 * module (the zone's tag), offset the module main record's array of
 * vln_http_file_cache_t *. */
char *vln_http_file_cache_set_slot(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);

/* `*_cache_valid [status ...] time` into a vln_array_t * slot. */
char *vln_http_file_cache_valid_set_slot(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);

/* One forced expiry (a full zone): 0 when an entry went, else the
 * seconds to wait (1 or 10). */
vln_time_sec_t vln_http_file_cache_forced_expire(vln_http_file_cache_t *cache);

/* The watermark after a failed node allocation (zone mutex held). */
void vln_http_file_cache_set_watermark(vln_http_file_cache_t *cache);

/* The manager and the loader of a cache path (cache threads). */
vln_msec_t vln_http_file_cache_manager(void *data);
void vln_http_file_cache_loader(void *data);

/* The zone's init callback. */
vln_int_t vln_http_file_cache_init(vln_shm_zone_t *shm_zone, void *data);

#endif /* VLN_HTTP_CACHE_H */
