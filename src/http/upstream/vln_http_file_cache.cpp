/*
 * The file cache per request: the key, the entry in the keys zone, the
 * cache lock, opening and checking the cache file, and the Vary
 * variants.  Writing, sending and releasing are in
 * vln_http_file_cache_write.cpp.
 */
#include "vln_http_upstream.h"
#include "vln_http_cache.h"
#include "vln_http_read.h"


// Finds a request's stored response and decides whether it is served, refreshed or fetched.
// vln_http_file_cache_open takes the zone's node, names and opens the file, and the read step
// checks it and returns fresh, stale or updating. When there is no file, the lock step can let one
// request fetch while others poll on a timer and then run the open again. Node fields are shared
// between threads and change under the zone's mutex, while the record c belongs to its request.
// The key has to be created first; a Vary mismatch replaces it and restarts the open once.
static vln_int_t vln_http_file_cache_open_file(vln_http_request_t *r,
    vln_http_cache_t *c, vln_uint_t test, vln_int_t rv);
static vln_int_t vln_http_file_cache_lock(vln_http_request_t *r,
    vln_http_cache_t *c);
static void vln_http_file_cache_lock_wait_handler(vln_event_t *ev);
static void vln_http_file_cache_lock_wait(vln_http_request_t *r,
    vln_http_cache_t *c);
static vln_int_t vln_http_file_cache_read(vln_http_request_t *r,
    vln_http_cache_t *c);
static vln_int_t vln_http_file_cache_reopen(vln_http_request_t *r,
    vln_http_cache_t *c);
static vln_int_t vln_http_file_cache_name(vln_http_request_t *r,
    vln_path_t *path);
static void vln_http_file_cache_cleanup(void *data);


// The struct is copied to and from file bytes as a whole, so its size is part of the format. The
// six 64-bit fields take 48 bytes, variant ends at 332, and the 4 zero bytes bring the total to
// 336, a multiple of 8 with no hidden tail padding.
static_assert(sizeof(vln_http_file_cache_header_t)
              == VLN_HTTP_CACHE_HEADER_LEN,
              "the cache file header is 336 bytes");

/* Longest wait between two looks at a lock held by another request. */
#define VLN_HTTP_CACHE_LOCK_POLL  500


vln_int_t
vln_http_file_cache_new(vln_http_request_t *r)
{
    vln_http_cache_t  *c;

    c = (vln_http_cache_t *) vln_pcalloc(r->pool, sizeof(vln_http_cache_t));
    if (c == NULL) {
        return VLN_ERROR;
    }

    if (vln_array_init(&c->keys, r->pool, 4, sizeof(vln_str_t)) != VLN_OK) {
        return VLN_ERROR;
    }

    // Attached only after both allocations succeeded, so a failure leaves r->cache as it was.
    r->cache = c;
    // The zeroed record would otherwise hold 0, which does not mean "no file".
    c->file.fd = VLN_INVALID_FILE;
    c->file.log = r->connection->log;
    // -1 means unknown, since 0 is itself a valid time.
    c->last_modified = -1;

    return VLN_OK;
}


vln_int_t
vln_http_file_cache_create(vln_http_request_t *r)
{
    vln_http_cache_t    *c;
    vln_pool_cleanup_t  *cln;

    c = r->cache;

    // Registered before the node is taken, so the node is released with the pool even if a later
    // step fails.
    cln = vln_pool_cleanup_add(r->pool, 0);
    if (cln == NULL) {
        return VLN_ERROR;
    }

    cln->handler = vln_http_file_cache_cleanup;
    cln->data = c;

    // Only VLN_ERROR matters here: the file is not going to be opened, so an unknown or little
    // used entry is no obstacle.
    if (vln_http_file_cache_exists(c->file_cache, c) == VLN_ERROR) {
        return VLN_ERROR;
    }

    if (vln_http_file_cache_name(r, c->file_cache->path) != VLN_OK) {
        return VLN_ERROR;
    }

    return VLN_OK;
}


// The parts are hashed as one run of bytes, so only their concatenation counts. The parts must all
// be pushed before this call, as the sums and header_start are final afterwards.
void
vln_http_file_cache_create_key(vln_http_request_t *r)
{
    size_t             len;
    vln_str_t         *key;
    vln_uint_t         i;
    vln_md5_t          md5;
    vln_http_cache_t  *c;

    c = r->cache;

    len = 0;

    vln_crc32_init(&c->crc32);
    vln_md5_init(&md5);

    key = (vln_str_t *) c->keys.elts;
    for (i = 0; i < c->keys.nelts; i++) {
        vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                      "http cache key: \"%V\"", &key[i]);

        len += key[i].len;

        vln_crc32_update(&c->crc32, key[i].data, key[i].len);
        vln_md5_update(&md5, key[i].data, key[i].len);
    }

    // The last 1 is the line feed after the key. Key parts of 20 bytes in total give 336 + 6 + 20
    // + 1 = 363.
    c->header_start = VLN_HTTP_CACHE_HEADER_LEN + VLN_HTTP_CACHE_KEY_LINE_LEN
                      + len + 1;

    vln_crc32_final(&c->crc32);
    vln_md5_final(c->key, &md5);

    // main keeps the base key, because vln_http_file_cache_reopen overwrites key with the
    // variant's, and variant hashes start from main.
    vln_memcpy(c->main, c->key, VLN_HTTP_CACHE_KEY_LEN);
}


vln_int_t
vln_http_file_cache_open(vln_http_request_t *r)
{
    vln_int_t                 rc, rv;
    vln_uint_t                test;
    vln_http_cache_t         *c;
    vln_pool_cleanup_t       *cln;
    vln_http_file_cache_t    *cache;

    c = r->cache;

    // The wait timer is still pending; another pass would take the node and the lock a second
    // time.
    if (c->waiting) {
        return VLN_AGAIN;
    }

    // A record that already has its node also has its cleanup, so a run repeated after a lock wait
    // does not add another.
    if (c->node == NULL) {
        cln = vln_pool_cleanup_add(r->pool, 0);
        if (cln == NULL) {
            return VLN_ERROR;
        }

        cln->handler = vln_http_file_cache_cleanup;
        cln->data = c;
    }

    // Until the file is read, body_start is the number of bytes to read; afterwards it is the
    // body's offset. The first meaning is saved here for vln_http_file_cache_reopen.
    c->buffer_size = c->body_start;

    rc = vln_http_file_cache_exists(c->file_cache, c);

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "http file cache exists: %i e:%d", rc, c->exists);

    if (rc == VLN_ERROR) {
        return rc;
    }

    if (rc == VLN_AGAIN) {
        return VLN_HTTP_CACHE_SCARCE;
    }

    cache = c->file_cache;

    if (rc == VLN_OK) {

        // A cached error status is the whole answer, and no file is opened for it.
        if (c->error) {
            return (vln_int_t) c->error;
        }

        c->temp_file = 1;
        // A node may be known without having a file yet; the open is then skipped and the request
        // goes straight to the lock.
        test = c->exists ? 1 : 0;
        rv = VLN_DECLINED;

    } else { /* rc == VLN_DECLINED */

        /* a file the loader has not reached yet is unknown to the zone */
        test = cache->sh->cold ? 1 : 0;

        // The entry has not reached min_uses, so a new response is not stored. While the zone is
        // cold a file may still be on disk and is served if found: with min_uses 3, a missing file
        // gives VLN_HTTP_CACHE_SCARCE instead of a fetch that stores.
        if (c->min_uses > 1) {

            if (!test) {
                return VLN_HTTP_CACHE_SCARCE;
            }

            rv = VLN_HTTP_CACHE_SCARCE;

        } else {
            c->temp_file = 1;
            rv = VLN_DECLINED;
        }
    }

    if (vln_http_file_cache_name(r, cache->path) != VLN_OK) {
        return VLN_ERROR;
    }

    return vln_http_file_cache_open_file(r, c, test, rv);
}


/* Opens and reads the file when test says so; then the lock. */
static vln_int_t
vln_http_file_cache_open_file(vln_http_request_t *r, vln_http_cache_t *c,
    vln_uint_t test, vln_int_t rv)
{
    vln_open_file_info_t       of;
    vln_http_core_loc_conf_t  *clcf;

    if (!test) {
        goto done;
    }

    clcf = (vln_http_core_loc_conf_t *)
               r->loc_conf[vln_http_core_module.ctx_index];

    vln_memzero(&of, sizeof(vln_open_file_info_t));

    of.uniq = c->uniq;
    of.valid = clcf->open_file_cache_valid;
    of.min_uses = clcf->open_file_cache_min_uses;
    of.events = clcf->open_file_cache_events;
    // The threshold is the largest offset, so direct I/O is not chosen for a file because of its
    // size.
    of.directio = VLN_MAX_OFF_T_VALUE;
    of.read_ahead = clcf->read_ahead;

    if (vln_open_cached_file(clcf->open_file_cache, &c->file.name, &of,
                             r->pool)
        != VLN_OK)
    {
        switch (of.err) {

        // The open failed without a system error code, so there is nothing to report here.
        case 0:
            return VLN_ERROR;

        // A missing file is an ordinary miss and takes the same way as an entry that has none.
        case win32::ERROR_FILE_NOT_FOUND:
        case win32::ERROR_PATH_NOT_FOUND:
            goto done;

        default:
            vln_log_error(VLN_LOG_CRIT, r->connection->log, of.err,
                          "%s \"%s\" failed", of.failed, c->file.name.data);
            return VLN_ERROR;
        }
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "http file cache fd: %d", (int) of.fd);

    c->file.fd = of.fd;
    c->file.log = r->connection->log;
    c->uniq = of.uniq;
    c->length = of.size;
    // Rounds up to whole blocks, the unit of the zone's size counter: 10000 bytes with a bsize of
    // 4096 give 14095 / 4096 = 3.
    c->fs_size = (of.fs_size + c->file_cache->bsize - 1)
                 / c->file_cache->bsize;

    // Room for the cache file's header, key line and response header only; the body's offset is
    // checked against this same limit.
    c->buf = vln_create_temp_buf(r->pool, c->body_start);
    if (c->buf == NULL) {
        return VLN_ERROR;
    }

    return vln_http_file_cache_read(r, c);

done:

    // Only a request that will store its response needs the lock; VLN_HTTP_CACHE_SCARCE fetches
    // without it.
    if (rv == VLN_DECLINED) {
        return vln_http_file_cache_lock(r, c);
    }

    return rv;
}


// Claims the node's update mark or starts waiting for it. VLN_DECLINED means that this request
// fetches, either as the holder or because locking is off.
static vln_int_t
vln_http_file_cache_lock(vln_http_request_t *r, vln_http_cache_t *c)
{
    vln_msec_t              now, timer;
    vln_http_file_cache_t  *cache;

    if (!c->lock) {
        return VLN_DECLINED;
    }

    now = vln_current_msec;

    cache = c->file_cache;

    vln_shmtx_lock(&cache->shpool->mutex);

    // The times are unsigned, so the difference is judged as signed: a lock_time of 5000 at 5200
    // gives -200, an expired claim, and this also holds when the clock wraps.
    timer = c->node->lock_time - now;

    // A claim older than its lock_age is taken over, so a holder that never finishes cannot block
    // the entry for good.
    if (!c->node->updating || (vln_msec_int_t) timer <= 0) {
        c->node->updating = 1;
        c->node->lock_time = now + c->lock_age;
        c->updating = 1;
        // The record keeps the time of its own claim, since a later taker overwrites the node's.
        c->lock_time = c->node->lock_time;
    }

    vln_shmtx_unlock(&cache->shpool->mutex);

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "http file cache lock u:%d wt:%M",
                  c->updating, c->wait_time);

    if (c->updating) {
        return VLN_DECLINED;
    }

    // Zero is either the configured value or the mark that vln_http_file_cache_lock_wait leaves
    // after a timeout; in both cases the request fetches without storing.
    if (c->lock_timeout == 0) {
        return VLN_HTTP_CACHE_SCARCE;
    }

    c->waiting = 1;

    // The deadline is set once. A request that wakes, loses the lock to another and waits again
    // keeps its first deadline.
    if (c->wait_time == 0) {
        c->wait_time = now + c->lock_timeout;

        c->wait_event.handler = vln_http_file_cache_lock_wait_handler;
        c->wait_event.data = r;
        c->wait_event.log = r->connection->log;
    }

    timer = c->wait_time - now;

    // The holder does not signal the waiters, so they look again at least every 500 ms. With 300
    // ms left until the deadline the timer is armed for 300.
    vln_event_timer_arm(&c->wait_event,
                        (timer > VLN_HTTP_CACHE_LOCK_POLL)
                        ? VLN_HTTP_CACHE_LOCK_POLL : timer);

    // Counted while the timer holds a pointer to r; vln_http_file_cache_lock_wait takes it back on
    // waking.
    r->main->blocked++;

    return VLN_AGAIN;
}


static void
vln_http_file_cache_lock_wait_handler(vln_event_t *ev)
{
    vln_connection_t    *c;
    vln_http_request_t  *r;

    r = (vln_http_request_t *) ev->data;
    c = r->connection;

    ((vln_http_log_ctx_t *) c->log->data)->current_request = r;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, c->log, 0,
                  "http file cache wait: \"%V?%V\"", &r->uri, &r->args);

    vln_http_file_cache_lock_wait(r, r->cache);

    // The resumed request may have posted others on this connection, and they are run here because
    // this is a timer event.
    vln_http_run_posted_requests(c);
}


// Decides at each tick whether the wait is over. It only looks at the mark and does not claim it;
// the claim is made when the request runs the open again, so of several waiters one wins and the
// others wait again.
static void
vln_http_file_cache_lock_wait(vln_http_request_t *r, vln_http_cache_t *c)
{
    vln_uint_t              wait;
    vln_msec_t              now, timer;
    vln_http_file_cache_t  *cache;

    now = vln_current_msec;

    timer = c->wait_time - now;

    if ((vln_msec_int_t) timer <= 0) {
        vln_log_error(VLN_LOG_INFO, r->connection->log, 0,
                      "cache lock timeout");
        // Without this the repeated open would begin another wait.
        c->lock_timeout = 0;
        goto wakeup;
    }

    cache = c->file_cache;
    wait = 0;

    vln_shmtx_lock(&cache->shpool->mutex);

    timer = c->node->lock_time - now;

    if (c->node->updating && (vln_msec_int_t) timer > 0) {
        wait = 1;
    }

    vln_shmtx_unlock(&cache->shpool->mutex);

    if (wait) {
        // timer now holds what is left of the holder's claim, not of this request's deadline: 3000
        // ms left arm 500, 120 left arm 120.
        vln_event_timer_arm(&c->wait_event,
                            (timer > VLN_HTTP_CACHE_LOCK_POLL)
                            ? VLN_HTTP_CACHE_LOCK_POLL : timer);
        return;
    }

wakeup:

    // Cleared before the request resumes, or vln_http_file_cache_open would return VLN_AGAIN at
    // once.
    c->waiting = 0;
    r->main->blocked--;

    if (r->main->terminated) {
        /* the connection's write handler finishes the terminated request */
        r->connection->write->handler(r->connection->write);
        return;
    }

    r->write_event_handler(r);
}


/*
 * The checks of a file's first n bytes in buf against the record: only a
 * complete file of this very key, whose stored offsets lie within what
 * was read, may be served.
 */
vln_int_t
vln_http_file_cache_check(vln_http_cache_t *c, u_char *buf, size_t n,
    vln_log_t *log)
{
    u_char                        *p;
    vln_str_t                     *key;
    vln_uint_t                     i;
    vln_http_file_cache_header_t   h;

    // header_start covers the fixed header, the key line and its line feed, so the comparisons
    // below stay within the n bytes read.
    if (n < c->header_start || n < sizeof(vln_http_file_cache_header_t)) {
        vln_log_error(VLN_LOG_CRIT, log, 0,
                      "cache file \"%s\" is too small", c->file.name.data);
        return VLN_DECLINED;
    }

    // A local copy gives aligned access to the fields wherever buf lies.
    vln_memcpy(&h, buf, sizeof(vln_http_file_cache_header_t));

    if (h.version != VLN_HTTP_CACHE_VERSION) {
        vln_log_error(VLN_LOG_INFO, log, 0,
                      "cache file \"%s\" version mismatch",
                      c->file.name.data);
        return VLN_DECLINED;
    }

    // A cheap first test of the key by checksum and length; the bytes themselves are compared
    // next, since different keys can share a checksum.
    if (h.crc32 != c->crc32 || (size_t) h.header_start != c->header_start) {
        vln_log_error(VLN_LOG_CRIT, log, 0,
                      "cache file \"%s\" has md5 collision",
                      c->file.name.data);
        return VLN_DECLINED;
    }

    p = buf + sizeof(vln_http_file_cache_header_t);

    if (vln_memcmp(p, VLN_HTTP_CACHE_KEY_LINE, VLN_HTTP_CACHE_KEY_LINE_LEN)
        != 0)
    {
        goto collision;
    }

    p += VLN_HTTP_CACHE_KEY_LINE_LEN;

    key = (vln_str_t *) c->keys.elts;
    for (i = 0; i < c->keys.nelts; i++) {
        if (vln_memcmp(p, key[i].data, key[i].len) != 0) {
            goto collision;
        }

        p += key[i].len;
    }

    // This is the byte at header_start - 1, so the stored key ends exactly where the record's key
    // does.
    if (*p != LF) {
        goto collision;
    }

    // The response header has to fit into the read buffer: with room for 4096 bytes, a stored
    // offset of 5000 is refused.
    if ((size_t) h.body_start > c->body_start) {
        vln_log_error(VLN_LOG_CRIT, log, 0,
                      "cache file \"%s\" has too long header",
                      c->file.name.data);
        return VLN_DECLINED;
    }

    /* a wrapped or torn offset would send header bytes as the body */
    if ((size_t) h.body_start < c->header_start || (size_t) h.body_start > n)
    {
        vln_log_error(VLN_LOG_CRIT, log, 0,
                      "cache file \"%s\" is too small", c->file.name.data);
        return VLN_DECLINED;
    }

    // The length is one byte and can hold up to 255, while the field has 128; the caller hashes
    // this many bytes of it.
    if (h.vary_len > VLN_HTTP_CACHE_VARY_LEN) {
        vln_log_error(VLN_LOG_CRIT, log, 0,
                      "cache file \"%s\" has incorrect vary length",
                      c->file.name.data);
        return VLN_DECLINED;
    }

    // The caller uses this length for an etag that points into the buffer, where a larger one
    // would run on into the Vary fields.
    if (h.etag_len > VLN_HTTP_CACHE_ETAG_LEN) {
        vln_log_error(VLN_LOG_CRIT, log, 0,
                      "cache file \"%s\" has incorrect etag length",
                      c->file.name.data);
        return VLN_DECLINED;
    }

    return VLN_OK;

collision:

    vln_log_error(VLN_LOG_CRIT, log, 0,
                  "cache file \"%s\" has md5 collision", c->file.name.data);
    return VLN_DECLINED;
}


// Reads the start of the file, checks it, matches the variant and only then fills the record, so
// that a rejected file leaves the record's times and body_start alone. An expired entry also
// settles here who updates it.
static vln_int_t
vln_http_file_cache_read(vln_http_request_t *r, vln_http_cache_t *c)
{
    ssize_t                         n;
    vln_int_t                       rc;
    vln_time_sec_t                  now;
    vln_http_file_cache_t          *cache;
    vln_http_file_cache_header_t    h;

    n = vln_read_file(&c->file, c->buf->pos, c->body_start, 0);

    if (n == VLN_ERROR) {
        return VLN_ERROR;
    }

    rc = vln_http_file_cache_check(c, c->buf->pos, (size_t) n,
                                   r->connection->log);
    if (rc != VLN_OK) {
        return rc;
    }

    c->buf->last += n;

    vln_memcpy(&h, c->buf->pos, sizeof(vln_http_file_cache_header_t));

    // The file names the request headers its response depends on. This request's values for them
    // are hashed over main and compared with the hash stored for the request that filled the file.
    if (h.vary_len) {
        vln_http_file_cache_vary(r, h.vary, h.vary_len, c->main, c->variant);

        if (vln_memcmp(c->variant, h.variant, VLN_HTTP_CACHE_KEY_LEN) != 0) {
            vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                          "http file cache vary mismatch");
            return vln_http_file_cache_reopen(r, c);
        }
    }

    c->valid_sec = h.valid_sec;
    c->updating_sec = h.updating_sec;
    c->error_sec = h.error_sec;
    c->last_modified = h.last_modified;
    c->date = h.date;
    c->valid_msec = h.valid_msec;
    // From here on body_start is the offset of the body in the file.
    c->body_start = h.body_start;
    c->etag.len = h.etag_len;
    // Points into c->buf without a copy, so the etag lives as long as that buffer.
    c->etag.data = c->buf->pos + offsetof(vln_http_file_cache_header_t, etag);

    r->cached = 1;

    cache = c->file_cache;

    // While the loader has not finished, the node may not know of this file. The test of exists
    // under the mutex keeps its blocks from being added to the zone's size twice.
    if (cache->sh->cold) {

        vln_shmtx_lock(&cache->shpool->mutex);

        if (!c->node->exists) {
            c->node->uses = 1;
            c->node->body_start = c->body_start;
            c->node->exists = 1;
            c->node->uniq = c->uniq;
            c->node->fs_size = c->fs_size;

            cache->sh->size += c->fs_size;
        }

        vln_shmtx_unlock(&cache->shpool->mutex);
    }

    now = vln_time();

    // The second of valid_sec itself still counts as fresh.
    if (c->valid_sec < now) {
        // With valid_sec 1000, updating_sec 30 and error_sec 10, at 1020 stale_updating is 1 (1030
        // >= 1020) and stale_error is 0 (1010 < 1020).
        c->stale_updating = c->valid_sec + c->updating_sec >= now;
        c->stale_error = c->valid_sec + c->error_sec >= now;

        vln_shmtx_lock(&cache->shpool->mutex);

        // Another request holds a claim that has not run out. Unlike a miss, this path uses the
        // mark even when c->lock is off, so that one request refreshes the entry at a time.
        if (c->node->updating
            && (vln_msec_int_t) (c->node->lock_time - vln_current_msec) > 0)
        {
            rc = VLN_HTTP_CACHE_UPDATING_RC;

        } else {
            /* a worker that died while updating loses the mark once its
             * lock age has passed */
            c->node->updating = 1;
            c->node->lock_time = vln_current_msec + c->lock_age;
            c->updating = 1;
            c->lock_time = c->node->lock_time;
            rc = VLN_HTTP_CACHE_STALE_RC;
        }

        vln_shmtx_unlock(&cache->shpool->mutex);

        vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                      "http file cache expired: %i %T %T",
                      rc, c->valid_sec, now);

        return rc;
    }

    return VLN_OK;
}


/* The stored Vary does not match this request: the variant's own key. */
static vln_int_t
vln_http_file_cache_reopen(vln_http_request_t *r, vln_http_cache_t *c)
{
    vln_http_file_cache_t  *cache;

    // The variant's own file does not match either. Stopping here limits the reopening to one
    // round.
    if (c->secondary) {
        vln_log_error(VLN_LOG_CRIT, r->connection->log, 0,
                      "cache file \"%s\" has incorrect vary hash",
                      c->file.name.data);
        return VLN_DECLINED;
    }

    cache = c->file_cache;

    vln_shmtx_lock(&cache->shpool->mutex);

    // Gives back the use of the base entry's node; the null node makes the next open look one up
    // by the new key.
    c->node->count--;
    c->node = NULL;

    vln_shmtx_unlock(&cache->shpool->mutex);

    c->secondary = 1;
    // A zero length makes vln_http_file_cache_name build the variant's file name instead of
    // keeping the old one.
    c->file.name.len = 0;
    // Restores the read limit, which vln_http_file_cache_open saves and uses again.
    c->body_start = c->buffer_size;

    vln_memcpy(c->key, c->variant, VLN_HTTP_CACHE_KEY_LEN);

    return vln_http_file_cache_open(r);
}


// The caller provides the room, including the NUL. The same key and path give the same name, so
// the name is not stored in the node.
void
vln_http_file_cache_name_of(vln_path_t *path, u_char *key, u_char *name)
{
    u_char  *p;

    /* the slash and the level directories are filled in from the name */
    p = vln_cpymem(name, path->name.data, path->name.len);
    // Leaves a gap for a slash and path->len bytes of levels. With a path name of 11 bytes and
    // path->len 5, the digits fill offsets 17 to 48 and the NUL is at 49.
    p = vln_hex_dump(p + 1 + path->len, key, VLN_HTTP_CACHE_KEY_LEN);
    *p = '\0';

    vln_create_hashed_filename(path, name,
                               path->name.len + 1 + path->len
                               + VLN_HTTP_CACHE_NAME_LEN);
}


static vln_int_t
vln_http_file_cache_name(vln_http_request_t *r, vln_path_t *path)
{
    vln_http_cache_t  *c;

    c = r->cache;

    // The name is kept when the open runs again after a lock wait.
    if (c->file.name.len) {
        return VLN_OK;
    }

    c->file.name.len = path->name.len + 1 + path->len
                       + VLN_HTTP_CACHE_NAME_LEN;

    c->file.name.data = (u_char *) vln_pnalloc(r->pool, c->file.name.len + 1);
    if (c->file.name.data == NULL) {
        return VLN_ERROR;
    }

    vln_http_file_cache_name_of(path, c->key, c->file.name.data);

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "cache file: \"%s\"", c->file.name.data);

    return VLN_OK;
}


// Runs when the request's pool is destroyed and gives the node back if nothing has settled the
// record before.
static void
vln_http_file_cache_cleanup(void *data)
{
    vln_http_cache_t  *c;

    c = (vln_http_cache_t *) data;

    if (c->updated) {
        return;
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, c->file.log, 0,
                  "http file cache cleanup");

    // The claim was neither completed nor given up before the request ended. Background updates
    // are left out of this alert.
    if (c->updating && !c->background) {
        vln_log_error(VLN_LOG_ALERT, c->file.log, 0,
                      "stalled cache updating, error:%ui", c->error);
    }

    vln_http_file_cache_free(c, NULL);
}


/* The tokens of one request header value for the variant hash: the
 * negotiation headers are split into their items. */
static void
vln_http_file_cache_vary_value(vln_md5_t *md5, vln_str_t *name,
    vln_str_t *value, vln_uint_t *first)
{
    u_char  *p, *last, *start;

    // The names compare in lower case because the caller has lowered them; the lengths are tested
    // first, as the names have no terminating NUL.
    if (!((name->len == 14 && vln_strncmp(name->data, "accept-charset", 14)
           == 0)
          || (name->len == 15 && vln_strncmp(name->data, "accept-encoding",
                                             15) == 0)
          || (name->len == 15 && vln_strncmp(name->data, "accept-language",
                                             15) == 0)))
    {
        // first is shared by all lines of one header, so a repeated header is hashed as one
        // comma-separated list.
        if (!*first) {
            vln_md5_update(md5, ",", 1);
        }

        vln_md5_update(md5, value->data, value->len);
        *first = 0;
        return;
    }

    p = value->data;
    last = p + value->len;

    // Spaces and empty items drop out: "gzip, br" and "gzip,,br" both hash as "gzip,br". The order
    // still counts, so "br, gzip" is another variant.
    while (p < last) {

        while (p < last && (*p == ' ' || *p == ',')) { p++; }

        start = p;

        while (p < last && *p != ' ' && *p != ',') { p++; }

        if (p > start) {
            if (!*first) {
                vln_md5_update(md5, ",", 1);
            }

            vln_md5_update(md5, start, p - start);
            *first = 0;
        }
    }
}


// Hashes main, then for each name in vary the name, a colon, the request's values and a line end.
// For "Accept-Encoding" and a request with "gzip, br" the input after main is
// "accept-encoding:gzip,br" and CR LF.
void
vln_http_file_cache_vary(vln_http_request_t *r, u_char *vary, size_t len,
    u_char *main, u_char *hash)
{
    u_char              *p, *last, buf[VLN_HTTP_CACHE_VARY_LEN];
    vln_str_t            name;
    vln_uint_t           i, first;
    vln_md5_t            md5;
    vln_list_part_t     *part;
    vln_header_line_t   *h;

    vln_md5_init(&md5);
    vln_md5_update(&md5, main, VLN_HTTP_CACHE_KEY_LEN);

    // buf holds 128 bytes, so names beyond them do not take part in the hash.
    len = vln_min(len, (size_t) VLN_HTTP_CACHE_VARY_LEN);
    vln_strlow(buf, vary, len);

    p = buf;
    last = buf + len;

    for ( ;; ) {

        while (p < last && (*p == ' ' || *p == ',')) { p++; }

        name.data = p;

        while (p < last && *p != ',' && *p != ' ') { p++; }

        name.len = p - name.data;

        // Separators were skipped just before, so an empty name means that the list has ended.
        if (name.len == 0) {
            break;
        }

        vln_md5_update(&md5, name.data, name.len);
        vln_md5_update(&md5, ":", 1);

        first = 1;

        part = &r->headers_in.headers.part;
        h = (vln_header_line_t *) part->elts;

        for (i = 0; /* void */; i++) {

            // The request's headers lie in a list of arrays; at the end of one part the index
            // starts again in the next.
            if (i >= part->nelts) {
                if (part->next == NULL) {
                    break;
                }

                part = part->next;
                h = (vln_header_line_t *) part->elts;
                i = 0;
            }

            if (h[i].hash == 0 || h[i].name.len != name.len
                || vln_strncasecmp(h[i].name.data, name.data, name.len) != 0)
            {
                continue;
            }

            vln_http_file_cache_vary_value(&md5, &name, &h[i].value, &first);
        }

        // Written even when the request lacks the header, so its absence is part of the variant
        // too and the names stay apart in the hash.
        vln_md5_update(&md5, "\r\n", 2);
    }

    vln_md5_final(hash, &md5);
}
