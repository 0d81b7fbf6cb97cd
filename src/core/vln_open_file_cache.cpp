/*
 * The open file cache: entries on the heap, found by the CRC-32 of the
 * path in a red-black tree (equal keys ordered by the name), dropped
 * least recently used first, and handed to requests with a holder count
 * so that a handle is closed only when its last holder leaves.
 */
#include "vln_core.h"
#include "vln_open_file_cache.h"


/* The cache's own cleanup: the configuration pool's log, for the end. */
typedef struct {
    vln_open_file_cache_t   *cache;
    vln_log_t               *log;
} vln_open_file_cache_end_t;

typedef struct {
    vln_open_file_cache_t   *cache;
    vln_cached_open_file_t  *file;
    vln_uint_t               min_uses;
    vln_log_t               *log;
} vln_open_file_cache_cleanup_t;


static void vln_open_file_cache_cleanup(void *data);
static void vln_open_file_cleanup(void *data);
static void vln_close_cached_file(vln_open_file_cache_t *cache,
    vln_cached_open_file_t *file, vln_uint_t min_uses, vln_log_t *log);
static void vln_expire_old_cached_files(vln_open_file_cache_t *cache,
    vln_uint_t n, vln_log_t *log);


static void
vln_open_file_cache_rbtree_insert_value(vln_rbtree_node_t *temp,
    vln_rbtree_node_t *node, vln_rbtree_node_t *sentinel)
{
    vln_rbtree_node_t       **p;
    vln_cached_open_file_t   *file, *file_temp;

    for ( ;; ) {
        if (node->key < temp->key) {
            p = &temp->left;

        } else if (node->key > temp->key) {
            p = &temp->right;

        } else {
            file = (vln_cached_open_file_t *) node;
            file_temp = (vln_cached_open_file_t *) temp;

            p = vln_strcmp(file->name, file_temp->name) < 0 ? &temp->left
                                                             : &temp->right;
        }

        if (*p == sentinel) {
            break;
        }

        temp = *p;
    }

    *p = node;
    node->parent = temp;
    node->left = sentinel;
    node->right = sentinel;
    vln_rbt_red(node);
}


vln_open_file_cache_t *
vln_open_file_cache_init(vln_pool_t *pool, vln_uint_t max,
    vln_time_sec_t inactive)
{
    vln_pool_cleanup_t         *cln;
    vln_open_file_cache_t      *cache;
    vln_open_file_cache_end_t  *end;

    cache = (vln_open_file_cache_t *) vln_palloc(pool,
                                                 sizeof(vln_open_file_cache_t));
    if (cache == NULL) {
        return NULL;
    }

    vln_rbtree_init(&cache->rbtree, &cache->sentinel,
                    vln_open_file_cache_rbtree_insert_value);

    vln_queue_init(&cache->expire_queue);

    cache->current = 0;
    cache->max = max;
    cache->inactive = inactive;

    cln = vln_pool_cleanup_add(pool, sizeof(vln_open_file_cache_end_t));
    if (cln == NULL) {
        return NULL;
    }

    cln->handler = vln_open_file_cache_cleanup;
    end = (vln_open_file_cache_end_t *) cln->data;
    end->cache = cache;
    end->log = pool->log;

    return cache;
}


static void
vln_open_file_free(vln_cached_open_file_t *file)
{
    vln_free(file->name);
    vln_free(file);
}


/* Takes file out of the queue and the tree; a file's handle is closed
 * and the entry freed once no request holds it, anything else now. */
static void
vln_open_file_evict(vln_open_file_cache_t *cache,
    vln_cached_open_file_t *file, vln_log_t *log)
{
    vln_queue_remove(&file->queue);
    vln_rbtree_delete(&cache->rbtree, &file->node);
    cache->current--;

    if (!file->err && !file->is_dir) {
        file->close = 1;
        vln_close_cached_file(cache, file, 0, log);

    } else {
        vln_open_file_free(file);
    }
}


static void
vln_open_file_cache_cleanup(void *data)
{
    vln_log_t                  *log;
    vln_queue_t                *q;
    vln_open_file_cache_t      *cache;
    vln_cached_open_file_t     *file;
    vln_open_file_cache_end_t  *end;

    end = (vln_open_file_cache_end_t *) data;
    cache = end->cache;
    log = end->log;

    vln_log_debug(VLN_LOG_DEBUG_CORE, log, 0, "open file cache cleanup");

    while (!vln_queue_empty(&cache->expire_queue)) {
        q = vln_queue_last(&cache->expire_queue);
        file = vln_queue_data(q, vln_cached_open_file_t, queue);

        vln_log_debug(VLN_LOG_DEBUG_CORE, log, 0,
                      "delete cached open file: %s", file->name);

        /* nobody may hold a handle of a cache that ends */
        file->count = 0;
        vln_open_file_evict(cache, file, log);
    }

    if (cache->current) {
        vln_log_error(VLN_LOG_ALERT, log, 0,
                      "%ui items still left in open file cache",
                      cache->current);
    }

    if (cache->rbtree.root != cache->rbtree.sentinel) {
        vln_log_error(VLN_LOG_ALERT, log, 0,
                      "rbtree still is not empty in open file cache");
    }
}


static vln_cached_open_file_t *
vln_open_file_lookup(vln_open_file_cache_t *cache, vln_str_t *name,
    uint32_t hash)
{
    vln_int_t                rc;
    vln_rbtree_node_t       *node, *sentinel;
    vln_cached_open_file_t  *file;

    node = cache->rbtree.root;
    sentinel = cache->rbtree.sentinel;

    while (node != sentinel) {
        if (hash < node->key) {
            node = node->left;
            continue;
        }

        if (hash > node->key) {
            node = node->right;
            continue;
        }

        file = (vln_cached_open_file_t *) node;

        rc = vln_strcmp(name->data, file->name);

        if (rc == 0) {
            return file;
        }

        node = rc < 0 ? node->left : node->right;
    }

    return NULL;
}


/* A lookup's failure that is not to be cached. */
static vln_uint_t
vln_open_file_uncacheable(vln_int_t rc, vln_open_file_info_t *of)
{
    return rc != VLN_OK && (of->err == 0 || !of->errors);
}


/* What the cached entry file tells, for a trusted answer. */
static void
vln_open_file_from_entry(vln_open_file_info_t *of,
    vln_cached_open_file_t *file)
{
    if (file->err) {
        of->err = file->err;
        of->failed = "CreateFile()";
        return;
    }

    of->fd = file->fd;
    of->uniq = file->uniq;
    of->mtime = file->mtime;
    of->size = file->size;
    of->fs_size = file->size;

    of->is_dir = file->is_dir;
    of->is_file = file->is_file;
    of->is_link = file->is_link;
    of->is_exec = file->is_exec;
    of->is_directio = file->is_directio;

    if (!file->is_dir) {
        file->count++;
    }
}


/* The entry takes what a lookup found. */
static void
vln_open_file_update(vln_cached_open_file_t *file, vln_open_file_info_t *of,
    vln_time_sec_t now)
{
    file->fd = of->fd;
    file->err = of->err;

    if (of->err == 0) {
        file->uniq = of->uniq;
        file->mtime = of->mtime;
        file->size = of->size;

        file->close = 0;

        file->is_dir = of->is_dir;
        file->is_file = of->is_file;
        file->is_link = of->is_link;
        file->is_exec = of->is_exec;
        file->is_directio = of->is_directio;

        if (!of->is_dir) {
            file->count++;
        }
    }

    file->created = now;
}


static vln_cached_open_file_t *
vln_open_file_create(vln_open_file_cache_t *cache, vln_str_t *name,
    uint32_t hash, vln_log_t *log)
{
    vln_cached_open_file_t  *file;

    if (cache->current >= cache->max) {
        vln_expire_old_cached_files(cache, 0, log);
    }

    file = (vln_cached_open_file_t *) vln_alloc(sizeof(vln_cached_open_file_t),
                                                log);
    if (file == NULL) {
        return NULL;
    }

    file->name = (u_char *) vln_alloc(name->len + 1, log);
    if (file->name == NULL) {
        vln_free(file);
        return NULL;
    }

    vln_cpystrn(file->name, name->data, name->len + 1);

    file->node.key = hash;
    vln_rbtree_insert(&cache->rbtree, &file->node);
    cache->current++;

    file->uses = 1;
    file->count = 0;
    file->close = 0;
    file->use_event = 0;
    file->is_dir = 0;
    file->is_file = 0;
    file->is_link = 0;
    file->is_exec = 0;
    file->is_directio = 0;
    file->event = NULL;

    return file;
}


/* Takes the entry out of the cache: freed now unless a request holds
 * it, then when the last holder leaves. */
static void
vln_open_file_drop(vln_open_file_cache_t *cache, vln_cached_open_file_t *file,
    vln_log_t *log)
{
    vln_rbtree_delete(&cache->rbtree, &file->node);
    cache->current--;

    if (file->count) {
        file->close = 1;
        return;
    }

    if (file->fd != VLN_INVALID_FILE) {
        if (vln_close_file(file->fd) == VLN_FILE_ERROR) {
            vln_log_error(VLN_LOG_ALERT, log, vln_errno,
                          vln_close_file_n " \"%s\" failed", file->name);
        }
    }

    vln_open_file_free(file);
}


/*
 * Revalidates the entry file against the disk.  Returns the entry the
 * lookup goes on with: file itself, or null when the file changed and
 * requests still hold the old entry (a new one is to be made); *rc is
 * the lookup's result, *update whether the entry takes it.
 */
static vln_cached_open_file_t *
vln_open_file_retest(vln_open_file_cache_t *cache, vln_str_t *name,
    vln_open_file_info_t *of, vln_cached_open_file_t *file, vln_log_t *log,
    vln_int_t *rc)
{
    vln_log_debug(VLN_LOG_DEBUG_CORE, log, 0,
                  "retest open file: %s, fd:%d, c:%d, e:%d",
                  file->name, (int) file->fd, (int) file->count,
                  (int) file->err);

    if (file->is_dir) {
        /* a directory is no longer looked for by opening it */
        of->test_dir = 1;
    }

    of->fd = file->fd;
    of->uniq = file->uniq;

    *rc = vln_open_and_stat_file(name, of, log);

    if (vln_open_file_uncacheable(*rc, of)) {
        return file;
    }

    if (of->is_dir) {
        if (file->is_dir || file->err) {
            return file;
        }

        /* the file became a directory */

    } else if (of->err == 0) {
        if (file->is_dir || file->err) {
            return file;
        }

        if (of->uniq == file->uniq) {
            if (file->event) {
                file->use_event = 1;
            }

            of->is_directio = file->is_directio;
            return file;
        }

        /* another file now has the name */

    } else {
        if (file->err || file->is_dir) {
            return file;
        }

        /* the file is gone */
    }

    if (file->count) {
        vln_rbtree_delete(&cache->rbtree, &file->node);
        cache->current--;
        file->close = 1;
        return NULL;
    }

    if (file->fd != VLN_INVALID_FILE) {
        vln_open_file_close_fd(file->fd, name, log);
        file->fd = VLN_INVALID_FILE;
    }

    return file;
}


vln_int_t
vln_open_cached_file(vln_open_file_cache_t *cache, vln_str_t *name,
    vln_open_file_info_t *of, vln_pool_t *pool)
{
    uint32_t                        hash;
    vln_int_t                       rc;
    vln_time_sec_t                  now;
    vln_pool_cleanup_t             *cln;
    vln_cached_open_file_t         *file;
    vln_open_file_cache_cleanup_t  *ofcln;

    of->fd = VLN_INVALID_FILE;
    of->err = 0;

    if (cache == NULL) {
        return vln_open_uncached_file(name, of, pool);
    }

    cln = vln_pool_cleanup_add(pool, sizeof(vln_open_file_cache_cleanup_t));
    if (cln == NULL) {
        return VLN_ERROR;
    }

    now = vln_time();

    hash = vln_crc32_long(name->data, name->len);

    file = vln_open_file_lookup(cache, name, hash);

    if (file) {
        file->uses++;

        vln_queue_remove(&file->queue);

        if (file->fd == VLN_INVALID_FILE && file->err == 0 && !file->is_dir) {
            /* not used often enough to be kept open: open it again */
            rc = vln_open_and_stat_file(name, of, pool->log);
            if (vln_open_file_uncacheable(rc, of)) {
                goto failed;
            }

            goto update;
        }

        if (file->use_event
            || (file->event == NULL
                && (of->uniq == 0 || of->uniq == file->uniq)
                && now - file->created < of->valid))
        {
            vln_open_file_from_entry(of, file);
            goto found;
        }

        file = vln_open_file_retest(cache, name, of, file, pool->log, &rc);

        if (file && vln_open_file_uncacheable(rc, of)) {
            goto failed;
        }

        if (file) {
            goto update;
        }

    } else {
        rc = vln_open_and_stat_file(name, of, pool->log);
        if (vln_open_file_uncacheable(rc, of)) {
            goto failed;
        }
    }

    file = vln_open_file_create(cache, name, hash, pool->log);
    if (file == NULL) {
        goto failed;
    }

update:

    vln_open_file_update(file, of, now);

found:

    file->accessed = now;

    vln_queue_insert_head(&cache->expire_queue, &file->queue);

    vln_log_debug(VLN_LOG_DEBUG_CORE, pool->log, 0,
                  "cached open file: %s, fd:%d, c:%d, e:%d, u:%d",
                  file->name, (int) file->fd, (int) file->count,
                  (int) file->err, (int) file->uses);

    if (of->err) {
        return VLN_ERROR;
    }

    if (!of->is_dir) {
        cln->handler = vln_open_file_cleanup;
        ofcln = (vln_open_file_cache_cleanup_t *) cln->data;

        ofcln->cache = cache;
        ofcln->file = file;
        ofcln->min_uses = of->min_uses;
        ofcln->log = pool->log;
    }

    return VLN_OK;

failed:

    if (file) {
        vln_open_file_drop(cache, file, pool->log);
    }

    if (of->fd != VLN_INVALID_FILE) {
        vln_open_file_close_fd(of->fd, name, pool->log);
        of->fd = VLN_INVALID_FILE;
    }

    return VLN_ERROR;
}


/* A request gives its handle back. */
static void
vln_open_file_cleanup(void *data)
{
    vln_open_file_cache_cleanup_t  *c;

    c = (vln_open_file_cache_cleanup_t *) data;

    c->file->count--;

    vln_close_cached_file(c->cache, c->file, c->min_uses, c->log);

    /* drop what has been idle too long, a little at a time */
    vln_expire_old_cached_files(c->cache, 1, c->log);
}


static void
vln_close_cached_file(vln_open_file_cache_t *cache,
    vln_cached_open_file_t *file, vln_uint_t min_uses, vln_log_t *log)
{
    vln_log_debug(VLN_LOG_DEBUG_CORE, log, 0,
                  "close cached open file: %s, fd:%d, c:%d, u:%d, %d",
                  file->name, (int) file->fd, (int) file->count,
                  (int) file->uses, (int) file->close);

    if (!file->close) {
        file->accessed = vln_time();

        vln_queue_remove(&file->queue);
        vln_queue_insert_head(&cache->expire_queue, &file->queue);

        if (file->uses >= min_uses || file->count) {
            return;
        }
    }

    /* no change notification to drop: no entry ever gets one here */
    file->use_event = 0;

    if (file->count) {
        return;
    }

    if (file->fd != VLN_INVALID_FILE) {
        if (vln_close_file(file->fd) == VLN_FILE_ERROR) {
            vln_log_error(VLN_LOG_ALERT, log, vln_errno,
                          vln_close_file_n " \"%s\" failed", file->name);
        }

        file->fd = VLN_INVALID_FILE;
    }

    if (!file->close) {
        return;
    }

    vln_open_file_free(file);
}


/* n 0: the oldest entry goes whatever its age; then, as for n 1, up to
 * two more that have been idle longer than the cache's inactive time. */
static void
vln_expire_old_cached_files(vln_open_file_cache_t *cache, vln_uint_t n,
    vln_log_t *log)
{
    vln_time_sec_t           now;
    vln_queue_t             *q;
    vln_cached_open_file_t  *file;

    now = vln_time();

    while (n < 3) {
        if (vln_queue_empty(&cache->expire_queue)) {
            return;
        }

        q = vln_queue_last(&cache->expire_queue);
        file = vln_queue_data(q, vln_cached_open_file_t, queue);

        if (n++ != 0 && now - file->accessed <= cache->inactive) {
            return;
        }

        vln_log_debug(VLN_LOG_DEBUG_CORE, log, 0,
                      "expire cached open file: %s", file->name);

        vln_open_file_evict(cache, file, log);
    }
}
