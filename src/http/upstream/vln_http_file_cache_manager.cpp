/*
 * The caches themselves: the keys zone's start (kept across reloads),
 * the manager that expires inactive entries and keeps the cache within
 * max_size and min_free, and the loader that indexes the files already
 * on disk after a start.  The manager and the loader run in the
 * worker's cache threads; they share the zone mutex with the event
 * thread and delete files only outside it, under the node's count and
 * deleting mark.
 */
#include "vln_http_upstream.h"
#include "vln_http_cache.h"
#include "vln_process_cycle.h"
#include "velno.h"


/* The longest pause of the manager between two looks at a cache. */
#define VLN_HTTP_CACHE_MANAGER_WAIT  10

/* Tails in use a forced expiry moves aside before it gives up. */
#define VLN_HTTP_CACHE_FORCED_TRIES  20


// Compares every slot, not just those in use. Unused slots are zero, so "1" and "1:2" differ at
// the second one.
static vln_int_t
vln_http_file_cache_same_levels(vln_path_t *a, vln_path_t *b)
{
    vln_uint_t  i;

    for (i = 0; i < VLN_MAX_PATH_LEVEL; i++) {
        if (a->level[i] != b->level[i]) {
            return 0;
        }
    }

    return 1;
}


// Attaches a cache to its zone in one of three ways: it takes over the state of the previous
// configuration's cache (data), finds the state in a segment that exists already, or builds it in
// a new one. In each case max_size is turned from bytes into blocks exactly once.
vln_int_t
vln_http_file_cache_init(vln_shm_zone_t *shm_zone, void *data)
{
    size_t                  len;
    vln_http_file_cache_t  *ocache = (vln_http_file_cache_t *) data;
    vln_http_file_cache_t  *cache;

    cache = (vln_http_file_cache_t *) shm_zone->data;

    if (ocache) {
        // The nodes hold keys, not file names; names are rebuilt from the path and levels. Keeping
        // the zone under another path or other levels would make its nodes point at files that are
        // not there.
        if (vln_strcmp(cache->path->name.data, ocache->path->name.data)
            != 0)
        {
            vln_log_error(VLN_LOG_EMERG, shm_zone->shm.log, 0,
                          "cache \"%V\" uses the \"%V\" cache path "
                          "while previously it used the \"%V\" cache path",
                          &shm_zone->shm.name, &cache->path->name,
                          &ocache->path->name);
            return VLN_ERROR;
        }

        if (!vln_http_file_cache_same_levels(cache->path, ocache->path)) {
            vln_log_error(VLN_LOG_EMERG, shm_zone->shm.log, 0,
                          "cache \"%V\" had previously different levels",
                          &shm_zone->shm.name);
            return VLN_ERROR;
        }

        cache->sh = ocache->sh;
        cache->shpool = ocache->shpool;
        cache->bsize = ocache->bsize;

        // sh->size counts blocks, so the limit must as well: 1 GB with 4096-byte blocks becomes
        // 262144.
        cache->max_size /= cache->bsize;

        // A finished or running load needs no second one. If the earlier load was cut short, cold
        // is still set and loading is 0, so the loader stays in place and walks the files again.
        if (!cache->sh->cold || cache->sh->loading) {
            /* the files are indexed already */
            cache->path->loader = NULL;
        }

        return VLN_OK;
    }

    cache->shpool = (vln_slab_pool_t *) shm_zone->shm.addr;

    // The segment was set up before this call, and its shared state is found through shpool->data,
    // which the branch for a new segment fills in below.
    if (shm_zone->shm.exists) {
        cache->sh = (vln_http_file_cache_shared_t *) cache->shpool->data;
        cache->bsize = vln_fs_bsize(cache->path->name.data);
        cache->max_size /= cache->bsize;

        return VLN_OK;
    }

    cache->sh = (vln_http_file_cache_shared_t *)
                    vln_slab_alloc(cache->shpool,
                                   sizeof(vln_http_file_cache_shared_t));
    if (cache->sh == NULL) {
        return VLN_ERROR;
    }

    cache->shpool->data = cache->sh;

    vln_rbtree_init(&cache->sh->rbtree, &cache->sh->sentinel,
                    vln_http_file_cache_rbtree_insert_value);

    vln_queue_init(&cache->sh->queue);

    // cold stays set until a loader has walked the whole directory; an interrupted walk leaves it
    // at 1.
    cache->sh->cold = 1;
    cache->sh->loading = 0;
    cache->sh->size = 0;
    cache->sh->count = 0;
    // The largest unsigned value, so the entry count cannot reach it and sets no limit until an
    // allocation fails and the watermark is lowered.
    cache->sh->watermark = (vln_uint_t) -1;

    cache->bsize = vln_fs_bsize(cache->path->name.data);

    cache->max_size /= cache->bsize;

    // sizeof already counts the terminating zero that %Z writes: for a zone named "one" it is 23 +
    // 3 = 26 bytes.
    len = sizeof(" in cache keys zone \"\"") + shm_zone->shm.name.len;

    cache->shpool->log_ctx = (u_char *) vln_slab_alloc(cache->shpool, len);
    if (cache->shpool->log_ctx == NULL) {
        return VLN_ERROR;
    }

    vln_sprintf(cache->shpool->log_ctx, " in cache keys zone \"%V\"%Z",
                &shm_zone->shm.name);

    cache->shpool->log_nomem = 0;

    return VLN_OK;
}


// Called when the zone has no memory for another node. It puts the limit about an eighth below the
// present count, 875 for 1000 entries, so that the manager starts forcing entries out. The caller
// in this file holds the zone mutex.
void
vln_http_file_cache_set_watermark(vln_http_file_cache_t *cache)
{
    cache->sh->watermark = cache->sh->count - cache->sh->count / 8;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, cache->shm_zone->shm.log, 0,
                  "http file cache watermark: %ui", cache->sh->watermark);
}


/*
 * Deletes the entry's file and, when nobody took the node meanwhile, the
 * node (mutex held on entry and return; released around the deletion).
 */
static void
vln_http_file_cache_delete(vln_http_file_cache_t *cache,
    vln_http_file_cache_node_t *fcn, u_char *name)
{
    u_char  key[VLN_HTTP_CACHE_KEY_LEN];

    // An entry without a file has nothing on disk and no size to give back, so it goes straight to
    // the check of the count.
    if (fcn->exists) {
        cache->sh->size -= fcn->fs_size;

        // The key is read and the name built while the mutex is still held.
        vln_http_file_cache_node_key(fcn, key);

        vln_http_file_cache_name_of(cache->path, key, name);

        // The extra count keeps the node in memory while the mutex is released. The mark tells the
        // two expiry loops that the count is due to a deletion under way, so they wait a second
        // instead of logging a stuck entry.
        fcn->count++;
        fcn->deleting = 1;

        vln_shmtx_unlock(&cache->shpool->mutex);

        vln_log_debug(VLN_LOG_DEBUG_HTTP, cache->shm_zone->shm.log, 0,
                      "http file cache expire: \"%s\"", name);

        // vln_delete_file returns 0 on failure. This is only logged; the node is handled the same
        // way whether or not the file went.
        if (vln_delete_file(name) == 0) {
            vln_log_error(VLN_LOG_CRIT, cache->shm_zone->shm.log, vln_errno,
                          vln_delete_file_n " \"%s\" failed", name);
        }

        vln_shmtx_lock(&cache->shpool->mutex);

        fcn->count--;
        fcn->deleting = 0;
    }

    // The count is read again after relocking. If somebody took the node during the deletion, it
    // is still above zero and the node stays.
    if (fcn->count == 0) {
        vln_http_file_cache_drop_node_locked(cache, fcn);
    }
}


/* A name buffer for path, levels and hex key. */
static u_char *
vln_http_file_cache_name_buf(vln_http_file_cache_t *cache)
{
    // Room for the path, a slash, the level directories with their slashes, the hex key and the
    // terminating zero. The expiry functions allocate it before they take the mutex, use it for
    // every deletion and free it themselves.
    return (u_char *) vln_alloc(cache->path->name.len + 1 + cache->path->len
                                + VLN_HTTP_CACHE_NAME_LEN + 1,
                                cache->shm_zone->shm.log);
}


/* An entry somebody still holds, moved back to the head of the queue. */
static void
vln_http_file_cache_requeue(vln_http_file_cache_t *cache,
    vln_http_file_cache_node_t *fcn)
{
    u_char  key[2 * VLN_HTTP_CACHE_KEY_LEN];
    u_char  raw[VLN_HTTP_CACHE_KEY_LEN];

    // The queue is ordered by last use with the newest at the head. Left at the tail, a held entry
    // would block the expiry of everything before it, so it is given a full new inactive period.
    vln_queue_remove(&fcn->queue);
    fcn->expire = vln_time() + cache->inactive;
    vln_queue_insert_head(&cache->sh->queue, &fcn->queue);

    // Two hex digits per key byte fill the buffer exactly and leave no room for a terminating
    // zero, hence the explicit length in the message.
    vln_http_file_cache_node_key(fcn, raw);
    (void) vln_hex_dump(key, raw, VLN_HTTP_CACHE_KEY_LEN);

    vln_log_error(VLN_LOG_ALERT, cache->shm_zone->shm.log, 0,
                  "ignore long locked inactive cache entry %*s, count:%d",
                  (size_t) (2 * VLN_HTTP_CACHE_KEY_LEN), key,
                  (int) fcn->count);
}


// Tries to push out the least recently used entry whether it is due or not. Returns the seconds to
// wait: 0 after a deletion, so that the caller checks the limits again at once, 1 when the entries
// tried are in use, and 10 when the queue is empty or there is no memory for the name.
vln_time_sec_t
vln_http_file_cache_forced_expire(vln_http_file_cache_t *cache)
{
    u_char                      *name;
    vln_uint_t                   tries;
    vln_queue_t                 *q;
    vln_time_sec_t               wait;
    vln_http_file_cache_node_t  *fcn, *first;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, cache->shm_zone->shm.log, 0,
                  "http file cache forced expire");

    name = vln_http_file_cache_name_buf(cache);
    if (name == NULL) {
        return VLN_HTTP_CACHE_MANAGER_WAIT;
    }

    wait = VLN_HTTP_CACHE_MANAGER_WAIT;
    first = NULL;

    vln_shmtx_lock(&cache->shpool->mutex);

    for (tries = 0; tries < VLN_HTTP_CACHE_FORCED_TRIES; tries++) {

        if (vln_queue_empty(&cache->sh->queue)) {
            break;
        }

        q = vln_queue_last(&cache->sh->queue);

        fcn = vln_queue_data(q, vln_http_file_cache_node_t, queue);

        // The first entry moved aside is at the tail again, so the whole queue has been looked at.
        // With three held entries the fourth pass stops here, with wait at 1 from the moves.
        if (fcn == first) {
            break;
        }

        // At most one entry goes per call; the caller decides between calls whether more are
        // needed.
        if (fcn->count == 0) {
            vln_http_file_cache_delete(cache, fcn, name);
            wait = 0;
            break;
        }

        // This entry is already being deleted by another thread, so room should appear soon
        // without moving it.
        if (fcn->deleting) {
            wait = 1;
            break;
        }

        if (first == NULL) {
            first = fcn;
        }

        vln_http_file_cache_requeue(cache, fcn);
        wait = 1;
    }

    vln_shmtx_unlock(&cache->shpool->mutex);

    vln_free(name);

    return wait;
}


/* Whether this run of the manager has done its share. */
static vln_uint_t
vln_http_file_cache_manager_run_over(vln_http_file_cache_t *cache)
{
    // Both loops of the manager count through here, and vln_http_file_cache_manager resets the
    // counter once per run. The count is tested first, which saves the clock update when it
    // already ends the run.
    if (++cache->manager_files_done >= cache->manager_files) {
        return 1;
    }

    // vln_current_msec is a cached value; without the update the elapsed time would not grow
    // during a long run.
    vln_time_update();

    return vln_current_msec - cache->manager_last
           >= cache->manager_threshold;
}


/* Removes inactive entries: the seconds until the next is due (at most
 * 10), or 0 when the run ended on its limits. */
static vln_time_sec_t
vln_http_file_cache_expire(vln_http_file_cache_t *cache)
{
    u_char                      *name;
    vln_queue_t                 *q;
    vln_time_sec_t               now, wait;
    vln_http_file_cache_node_t  *fcn;

    name = vln_http_file_cache_name_buf(cache);
    if (name == NULL) {
        return VLN_HTTP_CACHE_MANAGER_WAIT;
    }

    // Read once, so entries are judged against the start of the run even if the deletions take a
    // while.
    now = vln_time();

    vln_shmtx_lock(&cache->shpool->mutex);

    for ( ;; ) {

        // Tested before each entry, so a long queue of expired files does not hold up a shutdown.
        if (vln_quit || vln_terminate || vln_exiting) {
            wait = 1;
            break;
        }

        if (vln_queue_empty(&cache->sh->queue)) {
            wait = VLN_HTTP_CACHE_MANAGER_WAIT;
            break;
        }

        q = vln_queue_last(&cache->sh->queue);

        fcn = vln_queue_data(q, vln_http_file_cache_node_t, queue);

        // Entries go to the head with a fresh expire time, so the tail is the one due first, and
        // the scan can stop at the first that is not due. One due in 3 seconds gives a wait of 3,
        // one due in 600 is cut to 10.
        wait = fcn->expire - now;

        if (wait > 0) {
            wait = vln_min(wait, (vln_time_sec_t) VLN_HTTP_CACHE_MANAGER_WAIT);
            break;
        }

        vln_log_debug(VLN_LOG_DEBUG_HTTP, cache->shm_zone->shm.log, 0,
                      "http file cache expire: #%d %d %02xd%02xd%02xd%02xd",
                      (int) fcn->count, (int) fcn->exists,
                      (int) ((u_char *) &fcn->node.key)[0],
                      (int) ((u_char *) &fcn->node.key)[1],
                      (int) ((u_char *) &fcn->node.key)[2],
                      (int) ((u_char *) &fcn->node.key)[3]);

        // The mutex is released inside the deletion, so the next turn must read the tail afresh
        // and not keep a pointer to a neighbour.
        if (fcn->count == 0) {
            vln_http_file_cache_delete(cache, fcn, name);

        } else if (fcn->deleting) {
            wait = 1;
            break;

        } else {
            vln_http_file_cache_requeue(cache, fcn);
        }

        // Moved entries count as well as deleted ones, so a queue full of held entries cannot keep
        // the manager in this loop.
        if (vln_http_file_cache_manager_run_over(cache)) {
            wait = 0;
            break;
        }
    }

    vln_shmtx_unlock(&cache->shpool->mutex);

    vln_free(name);

    return wait;
}


/* Whether the cache is within its size, count and free-space limits. */
static vln_uint_t
vln_http_file_cache_within_limits(vln_http_file_cache_t *cache)
{
    vln_off_t   size, free;
    vln_uint_t  count, watermark;

    // The three values are copied under the mutex as one consistent set; the logging and the query
    // of the file system then run without holding up the event thread.
    vln_shmtx_lock(&cache->shpool->mutex);

    size = cache->sh->size;
    count = cache->sh->count;
    watermark = cache->sh->watermark;

    vln_shmtx_unlock(&cache->shpool->mutex);

    vln_log_debug(VLN_LOG_DEBUG_HTTP, cache->shm_zone->shm.log, 0,
                  "http file cache size: %O c:%ui w:%i",
                  size, count, (vln_int_t) watermark);

    // Reaching a limit already counts as exceeding it. size and max_size are both in blocks here.
    if (size >= cache->max_size || count >= watermark) {
        return 0;
    }

    // Zero means that "min_free" was not set, and the file system is not asked at all.
    if (cache->min_free == 0) {
        return 1;
    }

    free = vln_fs_available(cache->path->name.data);

    vln_log_debug(VLN_LOG_DEBUG_HTTP, cache->shm_zone->shm.log, 0,
                  "http file cache free: %O", free);

    return free > cache->min_free;
}


// One run over a cache, returning the milliseconds until the next. Inactive entries go first, as
// that alone may bring the cache within its limits; only then are entries still in date forced
// out.
vln_msec_t
vln_http_file_cache_manager(void *data)
{
    vln_msec_t              elapsed, next;
    vln_time_sec_t          wait;
    vln_http_file_cache_t  *cache = (vln_http_file_cache_t *) data;

    cache->manager_last = vln_current_msec;
    cache->manager_files_done = 0;

    next = (vln_msec_t) vln_http_file_cache_expire(cache) * 1000;

    // Zero means that the run used up its files or its time with expired entries perhaps left, so
    // it continues after the short manager_sleep and leaves the limits to a later run.
    if (next == 0) {
        next = cache->manager_sleep;
        goto done;
    }

    for ( ;; ) {

        // Within the limits, next keeps the time computed from the inactive entries.
        if (vln_http_file_cache_within_limits(cache)) {
            break;
        }

        wait = vln_http_file_cache_forced_expire(cache);

        // Nothing could be removed just now, so looping on would only spin; the wait is turned
        // from seconds into milliseconds.
        if (wait > 0) {
            next = (vln_msec_t) wait * 1000;
            break;
        }

        if (vln_quit || vln_terminate || vln_exiting) {
            break;
        }

        if (vln_http_file_cache_manager_run_over(cache)) {
            next = cache->manager_sleep;
            break;
        }
    }

done:

    elapsed = vln_current_msec - cache->manager_last;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, cache->shm_zone->shm.log, 0,
                  "http file cache manager: %ui e:%M n:%M",
                  cache->manager_files_done, elapsed, next);

    return next;
}


/* --- the loader ---------------------------------------------------------- */

static vln_int_t
vln_http_file_cache_noop(vln_tree_ctx_t *ctx, vln_str_t *path)
{
    (void) ctx;
    (void) path;

    return VLN_OK;
}


static vln_int_t
vln_http_file_cache_skip_temp(vln_tree_ctx_t *ctx, vln_str_t *path)
{
    (void) ctx;

    // Keeps the loader out of a directory named "temp", whose files are not finished cache
    // entries. A level directory cannot be taken for it, as its name has only one or two
    // characters.
    if (path->len >= 5
        && vln_strncmp(path->data + path->len - 5, "/temp", 5) == 0)
    {
        return VLN_DECLINED;
    }

    return VLN_OK;
}


static void
vln_http_file_cache_delete_file(vln_http_file_cache_t *cache, vln_str_t *path)
{
    vln_log_debug(VLN_LOG_DEBUG_HTTP, cache->shm_zone->shm.log, 0,
                  "http file cache delete: \"%s\"", path->data);

    if (vln_delete_file(path->data) == 0) {
        vln_log_error(VLN_LOG_CRIT, cache->shm_zone->shm.log, vln_errno,
                      vln_delete_file_n " \"%s\" failed", path->data);
    }
}


/* The key of a cache file's name: VLN_OK, VLN_DECLINED for a temporary
 * file to leave alone, or VLN_ERROR for a name to delete. */
static vln_int_t
vln_http_file_cache_name_key(vln_str_t *path, u_char *key)
{
    u_char      *p, *name;
    size_t       len;
    vln_int_t    n;
    vln_uint_t   i;

    name = path->data;
    len = path->len;

    // Steps back to just after the last slash, or to the start if there is none, which leaves the
    // bare file name.
    for (p = name + len; p > name && p[-1] != '/'; p--) { /* void */ }

    len = name + len - p;
    name = p;

    if (len < VLN_HTTP_CACHE_NAME_LEN) {
        return VLN_ERROR;
    }

    // A temporary name is a key name, a dot and ten more characters, so the dot is eleventh from
    // the end. It may belong to a file still being written, so it must not be deleted as a bad
    // name.
    if (len >= VLN_HTTP_CACHE_NAME_LEN + 1 + 10 && name[len - 11] == '.') {
        return VLN_DECLINED;
    }

    // The key is taken from the end of the name, two hex digits per byte: "3f" becomes 63. A
    // single pair that is not hex rejects the whole name.
    p = name + len - VLN_HTTP_CACHE_NAME_LEN;

    for (i = 0; i < VLN_HTTP_CACHE_KEY_LEN; i++) {
        n = vln_hextoi(p, 2);

        if (n == VLN_ERROR) {
            return VLN_ERROR;
        }

        p += 2;
        key[i] = (u_char) n;
    }

    return VLN_OK;
}


/* One file the loader found into the zone. */
static vln_int_t
vln_http_file_cache_add(vln_http_file_cache_t *cache, u_char *key,
    vln_off_t fs_size)
{
    vln_http_file_cache_node_t  *fcn;

    // Lookup and insertion share one hold of the mutex; otherwise the event thread could add the
    // same key in between.
    vln_shmtx_lock(&cache->shpool->mutex);

    fcn = vln_http_file_cache_lookup(cache, key);

    if (fcn == NULL) {

        fcn = (vln_http_file_cache_node_t *)
                  vln_slab_calloc_locked(cache->shpool,
                                         sizeof(vln_http_file_cache_node_t));
        if (fcn == NULL) {
            // The lowered watermark makes the manager free nodes. The message appears at most once
            // per second, as a full zone can fail for file after file, and the error returned
            // makes the caller delete the file.
            vln_http_file_cache_set_watermark(cache);

            if (cache->fail_time != vln_time()) {
                cache->fail_time = vln_time();
                vln_log_error(VLN_LOG_ALERT, cache->shm_zone->shm.log, 0,
                              "could not allocate node%s",
                              cache->shpool->log_ctx);
            }

            vln_shmtx_unlock(&cache->shpool->mutex);
            return VLN_ERROR;
        }

        vln_http_file_cache_insert_node(cache, fcn, key);

        fcn->uses = 1;
        fcn->exists = 1;
        fcn->fs_size = fs_size;

        // Added only for a new node. For one that is already indexed the size is left alone, or
        // the file would be counted twice.
        cache->sh->size += fs_size;

    } else {
        // Taken out first because both branches insert at the head below; a node must not be
        // linked twice.
        vln_queue_remove(&fcn->queue);
    }

    fcn->expire = vln_time() + cache->inactive;

    vln_queue_insert_head(&cache->sh->queue, &fcn->queue);

    vln_shmtx_unlock(&cache->shpool->mutex);

    return VLN_OK;
}


/* Pauses between two runs of the loader. */
static vln_int_t
vln_http_file_cache_loader_pace(vln_http_file_cache_t *cache)
{
    vln_msec_t  elapsed;

    if (vln_quit || vln_terminate || vln_exiting) {
        return VLN_ABORT;
    }

    // Counts every file the walk hands over, including temporary ones and those deleted, since
    // each costs disk work.
    cache->files++;

    if (cache->files >= cache->loader_files) {
        goto sleep;
    }

    vln_time_update();

    elapsed = vln_current_msec - cache->last;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, cache->shm_zone->shm.log, 0,
                  "http file cache loader time elapsed: %M", elapsed);

    if (elapsed < cache->loader_threshold) {
        return VLN_OK;
    }

sleep:

    win32::Sleep((win32::DWORD) cache->loader_sleep);

    // The clock is refreshed before last is set, so that the sleep is not charged to the next
    // run's threshold.
    vln_time_update();

    cache->last = vln_current_msec;
    cache->files = 0;

    // A shutdown may have begun during the sleep. VLN_ABORT is passed on through the file handler
    // and stops the walk.
    return (vln_quit || vln_terminate || vln_exiting) ? VLN_ABORT : VLN_OK;
}


// Handles one file of the walk. A bad name, a file shorter than the cache header and a failed
// insertion all set rc to VLN_ERROR and so meet at the single deletion below; temporary files
// leave early and untouched.
static vln_int_t
vln_http_file_cache_manage_file(vln_tree_ctx_t *ctx, vln_str_t *path)
{
    vln_int_t               rc;
    vln_http_file_cache_t  *cache;
    u_char                  key[VLN_HTTP_CACHE_KEY_LEN];

    cache = (vln_http_file_cache_t *) ctx->data;

    rc = vln_http_file_cache_name_key(path, key);

    if (rc == VLN_DECLINED) {
        return vln_http_file_cache_loader_pace(cache);
    }

    if (rc == VLN_OK && ctx->size < VLN_HTTP_CACHE_HEADER_LEN) {
        vln_log_error(VLN_LOG_CRIT, cache->shm_zone->shm.log, 0,
                      "cache file \"%s\" is too small", path->data);
        rc = VLN_ERROR;
    }

    if (rc == VLN_OK
        && vln_http_file_cache_add(cache, key,
                                   (ctx->fs_size + cache->bsize - 1)
                                   / cache->bsize)
           != VLN_OK)
    {
        rc = VLN_ERROR;
    }

    if (rc == VLN_ERROR) {
        vln_http_file_cache_delete_file(cache, path);
    }

    return vln_http_file_cache_loader_pace(cache);
}


// Indexes the files on disk into the zone, once per cold start. It walks the tree in the calling
// thread and sleeps between batches, so it can run for long.
void
vln_http_file_cache_loader(void *data)
{
    vln_tree_ctx_t          tree;
    vln_http_file_cache_t  *cache = (vln_http_file_cache_t *) data;

    if (!cache->sh->cold || cache->sh->loading) {
        return;
    }

    // The test above only saves work; this atomic exchange from 0 to the process id decides which
    // of several callers does the loading.
    if (!vln_atomic_cmp_set(&cache->sh->loading, 0, vln_pid)) {
        return;
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, cache->shm_zone->shm.log, 0,
                  "http file cache loader");

    vln_memzero(&tree, sizeof(vln_tree_ctx_t));

    tree.init_handler = NULL;
    tree.file_handler = vln_http_file_cache_manage_file;
    tree.pre_tree_handler = vln_http_file_cache_skip_temp;
    tree.post_tree_handler = vln_http_file_cache_noop;
    tree.spec_handler = vln_http_file_cache_noop;
    tree.data = cache;
    tree.alloc = 0;
    tree.log = cache->shm_zone->shm.log;

    cache->last = vln_current_msec;
    cache->files = 0;

    if (vln_walk_tree(&tree, &cache->path->name) == VLN_ABORT) {
        // cold is left set, as only part of the files has been indexed, and clearing loading lets
        // a later loader start over.
        cache->sh->loading = 0;
        return;
    }

    // cold is cleared before loading. In the other order another loader could find the cache cold
    // and not loading for a moment and repeat the walk.
    cache->sh->cold = 0;
    cache->sh->loading = 0;

    // The size is turned back from blocks into megabytes: 512 blocks of 4096 bytes are printed as
    // 2.000M.
    vln_log_error(VLN_LOG_NOTICE, cache->shm_zone->shm.log, 0,
                  "http file cache: %V %.3fM, bsize: %uz",
                  &cache->path->name,
                  ((double) cache->sh->size * cache->bsize) / (1024 * 1024),
                  cache->bsize);
}
