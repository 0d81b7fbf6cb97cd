/*
 * The file cache per request, the writing side: the fixed header in
 * front of a new response, putting a complete file in place, rewriting
 * the header after a revalidation, sending a cached body, and releasing
 * the request's use of its entry.
 */
#include "vln_http_upstream.h"
#include "vln_http_cache.h"


/* The fixed header of the record into h (zeroed first). */
static void
vln_http_file_cache_fill_header(vln_http_request_t *r, vln_http_cache_t *c,
    vln_http_file_cache_header_t *h)
{
    // The whole structure is written to disk, so unused tails of the etag and vary arrays must not
    // carry stack contents.
    vln_memzero(h, sizeof(vln_http_file_cache_header_t));

    h->version = VLN_HTTP_CACHE_VERSION;
    h->valid_sec = c->valid_sec;
    h->updating_sec = c->updating_sec;
    h->error_sec = c->error_sec;
    h->last_modified = c->last_modified;
    h->date = c->date;
    h->crc32 = c->crc32;
    // These three fields are 16 bits wide in the file, so the values have to stay below 65536 to
    // be read back unchanged.
    h->valid_msec = (uint16_t) c->valid_msec;
    h->header_start = (uint16_t) c->header_start;
    h->body_start = (uint16_t) c->body_start;

    // An etag that is too long is left out altogether, with etag_len 0, because a shortened one
    // would no longer equal the real tag.
    if (c->etag.len && c->etag.len <= VLN_HTTP_CACHE_ETAG_LEN) {
        h->etag_len = (u_char) c->etag.len;
        vln_memcpy(h->etag, c->etag.data, c->etag.len);
    }

    if (c->vary.len) {
        if (c->vary.len > VLN_HTTP_CACHE_VARY_LEN) {
            /* should not happen */
            c->vary.len = VLN_HTTP_CACHE_VARY_LEN;
        }

        h->vary_len = (u_char) c->vary.len;
        vln_memcpy(h->vary, c->vary.data, c->vary.len);

        // The variant is computed afresh from the main key and the new response's Vary.
        // vln_http_file_cache_set_header() then compares c->variant with the key in use, so this
        // has to run first.
        vln_http_file_cache_vary(r, c->vary.data, c->vary.len, c->main,
                                 c->variant);
        vln_memcpy(h->variant, c->variant, VLN_HTTP_CACHE_KEY_LEN);
    }
}


/* The record used its variant key but the new response has another (or
 * no) Vary: the entry is written under the main key instead. */
static vln_int_t
vln_http_file_cache_main_key(vln_http_request_t *r, vln_http_cache_t *c)
{
    vln_http_file_cache_t  *cache;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "http file cache main key");

    cache = c->file_cache;

    vln_shmtx_lock(&cache->shpool->mutex);

    // Gives up the variant's entry as a release would: the reference is returned and the updating
    // mark cleared, so that other requests are not held up by an update that will not reach this
    // entry.
    c->node->count--;
    c->node->updating = 0;
    // With a null node, vln_http_file_cache_exists() looks the entry up by the new key and counts
    // this request on it.
    c->node = NULL;

    vln_shmtx_unlock(&cache->shpool->mutex);

    c->file.name.len = 0;
    c->update_variant = 1;

    vln_memcpy(c->key, c->main, VLN_HTTP_CACHE_KEY_LEN);

    // Only VLN_ERROR matters here; the response is going to be stored whether the main entry is
    // new, known or still short of its uses.
    if (vln_http_file_cache_exists(cache, c) == VLN_ERROR) {
        return VLN_ERROR;
    }

    c->file.name.len = cache->path->name.len + 1 + cache->path->len
                       + VLN_HTTP_CACHE_NAME_LEN;

    // The extra byte is for the terminating zero, since the name is later used as a C string.
    c->file.name.data = (u_char *) vln_pnalloc(r->pool, c->file.name.len + 1);
    if (c->file.name.data == NULL) {
        return VLN_ERROR;
    }

    vln_http_file_cache_name_of(cache->path, c->key, c->file.name.data);

    return VLN_OK;
}


// Writes the fixed header, the key line marker, the key parts and a line feed to buf, which must
// have room for all of them. It may also move the request to another entry and file name, so it
// has to run before the temporary file is renamed.
vln_int_t
vln_http_file_cache_set_header(vln_http_request_t *r, u_char *buf)
{
    u_char                        *p;
    vln_str_t                     *key;
    vln_uint_t                     i;
    vln_http_cache_t              *c;
    vln_http_file_cache_header_t   h;

    c = r->cache;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "http file cache set header");

    vln_http_file_cache_fill_header(r, c, &h);

    // A secondary key stays right only if the response still has a Vary and it yields that same
    // key. The header built above remains valid after the switch, as it does not contain the key
    // itself.
    if (c->secondary
        && (c->vary.len == 0
            || vln_memcmp(c->variant, c->key, VLN_HTTP_CACHE_KEY_LEN) != 0))
    {
        if (vln_http_file_cache_main_key(r, c) != VLN_OK) {
            return VLN_ERROR;
        }
    }

    vln_memcpy(buf, &h, sizeof(vln_http_file_cache_header_t));

    p = vln_cpymem(buf + sizeof(vln_http_file_cache_header_t),
                   VLN_HTTP_CACHE_KEY_LINE, VLN_HTTP_CACHE_KEY_LINE_LEN);

    // The parts are joined without separators: "ab" and "cd" are written as "abcd".
    key = (vln_str_t *) c->keys.elts;
    for (i = 0; i < c->keys.nelts; i++) {
        p = vln_cpymem(p, key[i].data, key[i].len);
    }

    *p = LF;

    return VLN_OK;
}


/* Renames tf over the cache file, making the level directories when
 * they are missing.  VLN_OK, or VLN_ERROR with tf deleted. */
static vln_int_t
vln_http_file_cache_rename(vln_http_cache_t *c, vln_temp_file_t *tf)
{
    vln_err_t  err;

    // Non-zero means success here, as with the Windows file calls.
    if (vln_replace_file(tf->file.name.data, c->file.name.data) != 0) {
        return VLN_OK;
    }

    err = vln_errno;

    // The directories are created only after a failed rename, so the usual case costs no extra
    // call; the rename is then tried once more.
    if (err == win32::ERROR_PATH_NOT_FOUND
        && vln_create_path(&c->file, c->file_cache->path) == VLN_OK
        && vln_replace_file(tf->file.name.data, c->file.name.data) != 0)
    {
        return VLN_OK;
    }

    // Read again so that the log shows the error of the last step tried, not that of the first
    // rename.
    err = vln_errno;

    vln_log_error(VLN_LOG_CRIT, c->file.log, err,
                  vln_replace_file_n " \"%s\" to \"%s\" failed",
                  tf->file.name.data, c->file.name.data);

    if (vln_delete_file(tf->file.name.data) == 0) {
        vln_log_error(VLN_LOG_CRIT, c->file.log, vln_errno,
                      vln_delete_file_n " \"%s\" failed",
                      tf->file.name.data);
    }

    return VLN_ERROR;
}


// Puts the finished temporary file in place and then publishes it in the shared entry. The file
// work is done before the mutex is taken, so other processes do not wait for the disk. Setting
// c->updated makes a later vln_http_file_cache_free() return at once, so the reference is not
// dropped twice.
void
vln_http_file_cache_update(vln_http_request_t *r, vln_temp_file_t *tf)
{
    vln_int_t               rc;
    vln_off_t               fs_size;
    vln_file_info_t         fi;
    vln_file_uniq_t         uniq;
    vln_http_cache_t       *c;
    vln_http_file_cache_t  *cache;

    c = r->cache;

    if (c->updated) {
        return;
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "http file cache update");

    cache = c->file_cache;

    c->updated = 1;
    c->updating = 0;

    uniq = 0;
    fs_size = 0;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "http file cache rename: \"%s\" to \"%s\"",
                  tf->file.name.data, c->file.name.data);

    rc = vln_http_file_cache_rename(c, tf);

    if (rc == VLN_OK) {
        // The handle still refers to the same file after the rename, so its identity and size can
        // be read without opening it by the new name.
        if (vln_fd_info(tf->file.fd, &fi) == 0) {
            vln_log_error(VLN_LOG_CRIT, r->connection->log, vln_errno,
                          vln_fd_info_n " \"%s\" failed", tf->file.name.data);
            rc = VLN_ERROR;

        } else {
            uniq = vln_file_uniq(&fi);
            // Rounded up to whole blocks: with a bsize of 4096, 10000 bytes count as 3.
            fs_size = (vln_file_fs_size(&fi) + cache->bsize - 1)
                      / cache->bsize;
        }
    }

    vln_shmtx_lock(&cache->shpool->mutex);

    c->node->count--;
    c->node->error = 0;
    c->node->uniq = uniq;
    c->node->body_start = c->body_start;

    // Only the difference is added, so replacing a file of 5 blocks with one of 3 lowers the total
    // by 2. The entry's old fs_size must be used before it is overwritten below.
    cache->sh->size += fs_size - c->node->fs_size;
    c->node->fs_size = fs_size;

    if (rc == VLN_OK) {
        c->node->exists = 1;
    }

    c->node->updating = 0;

    vln_shmtx_unlock(&cache->shpool->mutex);
}


// Rewrites only the fixed header in place, leaving the key, the response headers and the body
// untouched. That is correct only if the file is still the one this request opened, so identity,
// length and header fields are checked first; on a mismatch the file is left as it is.
void
vln_http_file_cache_update_header(vln_http_request_t *r)
{
    ssize_t                        n;
    vln_err_t                      err;
    vln_file_t                     file;
    vln_file_info_t                fi;
    vln_http_cache_t              *c;
    vln_http_file_cache_header_t   h, nh;

    c = r->cache;

    vln_memzero(&file, sizeof(vln_file_t));

    file.name = c->file.name;
    file.log = r->connection->log;

    file.fd = vln_open_file(file.name.data, VLN_FILE_RDWR, VLN_FILE_OPEN, 0);

    if (file.fd == VLN_INVALID_FILE) {
        err = vln_errno;

        if (err == win32::ERROR_FILE_NOT_FOUND
            || err == win32::ERROR_PATH_NOT_FOUND)
        {
            vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                          "http file cache \"%s\" not found",
                          file.name.data);
            return;
        }

        vln_log_error(VLN_LOG_CRIT, r->connection->log, err,
                      "CreateFile() \"%s\" failed", file.name.data);
        return;
    }

    /* another worker may have put a new file in place meanwhile */

    if (vln_fd_info(file.fd, &fi) == 0) {
        vln_log_error(VLN_LOG_CRIT, r->connection->log, vln_errno,
                      vln_fd_info_n " \"%s\" failed", file.name.data);
        goto done;
    }

    // The identity catches a file replaced under the same name, and the length one whose contents
    // no longer have the expected size.
    if (c->uniq != vln_file_uniq(&fi) || c->length != vln_file_size(&fi)) {
        vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                      "http file cache \"%s\" changed", file.name.data);
        goto done;
    }

    n = vln_read_file(&file, (u_char *) &h,
                      sizeof(vln_http_file_cache_header_t), 0);

    if (n == VLN_ERROR) {
        goto done;
    }

    if ((size_t) n != sizeof(vln_http_file_cache_header_t)) {
        vln_log_error(VLN_LOG_CRIT, r->connection->log, 0,
                      "ReadFile() read only %z of %z from \"%s\"",
                      n, sizeof(vln_http_file_cache_header_t),
                      file.name.data);
        goto done;
    }

    // The offsets and the checksum tie the header to the data behind it, so a header with other
    // values must not be overwritten.
    if (h.version != VLN_HTTP_CACHE_VERSION
        || h.last_modified != c->last_modified
        || h.crc32 != c->crc32
        || (size_t) h.header_start != c->header_start
        || (size_t) h.body_start != c->body_start)
    {
        vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                      "http file cache \"%s\" content changed",
                      file.name.data);
        goto done;
    }

    /* the stored Vary and variant stay as they are */
    c->vary.len = 0;

    // With an empty Vary the fill skips that part and does not recompute c->variant; the stored
    // values are copied in afterwards.
    vln_http_file_cache_fill_header(r, c, &nh);

    nh.vary_len = h.vary_len;
    vln_memcpy(nh.vary, h.vary, VLN_HTTP_CACHE_VARY_LEN);
    vln_memcpy(nh.variant, h.variant, VLN_HTTP_CACHE_KEY_LEN);

    (void) vln_write_file(&file, (u_char *) &nh,
                          sizeof(vln_http_file_cache_header_t), 0);

done:

    if (vln_close_file(file.fd) == 0) {
        vln_log_error(VLN_LOG_ALERT, r->connection->log, vln_errno,
                      vln_close_file_n " \"%s\" failed", file.name.data);
    }
}


// Sends the response header and then the body as a single file buffer, without reading the file
// into memory here.
vln_int_t
vln_http_cache_send(vln_http_request_t *r)
{
    vln_int_t          rc;
    vln_buf_t         *b;
    vln_chain_t        out;
    vln_http_cache_t  *c;

    c = r->cache;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "http file cache send: %s", c->file.name.data);

    /* we need to allocate all before the header would be sent */

    b = vln_calloc_buf(r->pool);
    if (b == NULL) {
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    b->file = (vln_file_t *) vln_pcalloc(r->pool, sizeof(vln_file_t));
    if (b->file == NULL) {
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    rc = vln_http_send_header(r);

    // An error, a special response status or a header-only request ends here, before any body is
    // passed on.
    if (rc == VLN_ERROR || rc > VLN_OK || r->header_only) {
        return rc;
    }

    // The range leaves out everything stored before the body: with body_start 500 and length 2500,
    // bytes 500 to 2499 are sent.
    b->file_pos = c->body_start;
    b->file_last = c->length;

    b->in_file = (c->length - c->body_start) ? 1 : 0;
    b->last_buf = (r == r->main) ? 1 : 0;
    b->last_in_chain = 1;
    // An empty body in a subrequest has neither file data nor the last mark, so sync is set to
    // keep the buffer from being without any purpose.
    b->sync = (b->last_buf || b->in_file) ? 0 : 1;

    b->file->fd = c->file.fd;
    b->file->name = c->file.name;
    b->file->log = r->connection->log;

    out.buf = b;
    out.next = NULL;

    return vln_http_output_filter(r, &out);
}


// Releases the entry when no complete file was put in place. It does nothing after an update or an
// earlier call, so it may be called repeatedly. A cached error is recorded in the entry for later
// requests.
void
vln_http_file_cache_free(vln_http_cache_t *c, vln_temp_file_t *tf)
{
    vln_http_file_cache_t       *cache;
    vln_http_file_cache_node_t  *fcn;

    if (c->updated || c->node == NULL) {
        return;
    }

    cache = c->file_cache;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, c->file.log, 0,
                  "http file cache free, fd: %d", (int) c->file.fd);

    vln_shmtx_lock(&cache->shpool->mutex);

    fcn = c->node;
    fcn->count--;

    /* the mark is this request's only while it holds the lock it took */
    if (c->updating && fcn->lock_time == c->lock_time) {
        fcn->updating = 0;
    }

    if (c->error) {
        fcn->error = c->error;

        // A zero valid_sec leaves the entry's earlier validity time unchanged.
        if (c->valid_sec) {
            fcn->valid_sec = c->valid_sec;
            fcn->valid_msec = c->valid_msec;
        }

    } else if (!fcn->exists && fcn->count == 0 && c->min_uses == 1) {
        // Nobody else uses this entry and it has no file, so nothing is lost. With a larger
        // min_uses it is kept, because its use count is still needed to reach that limit.
        vln_http_file_cache_drop_node_locked(cache, fcn);
        c->node = NULL;
    }

    vln_shmtx_unlock(&cache->shpool->mutex);

    // Set outside the mutex, as these fields belong to the request and not to the shared entry.
    c->updated = 1;
    c->updating = 0;

    if (c->temp_file && tf && tf->file.fd != VLN_INVALID_FILE) {
        vln_log_debug(VLN_LOG_DEBUG_HTTP, c->file.log, 0,
                      "http file cache incomplete: \"%s\"",
                      tf->file.name.data);

        if (vln_delete_file(tf->file.name.data) == 0) {
            vln_log_error(VLN_LOG_CRIT, c->file.log, vln_errno,
                          vln_delete_file_n " \"%s\" failed",
                          tf->file.name.data);
        }
    }

    // A timer left armed could fire for a request that has already let go of its entry.
    if (c->wait_event.timer_set) {
        vln_event_timer_disarm(&c->wait_event);
    }
}


// Returns the time of the first rule that matches, so order matters: with 200 for 600 and then
// status 0 for 60, a 200 gets 600 and a 404 gets 60. Status 0 matches everything, and rules after
// it are not reached. The result is 0 when there is no list or no match.
vln_time_sec_t
vln_http_file_cache_valid(vln_array_t *cache_valid, vln_uint_t status)
{
    vln_uint_t               i;
    vln_http_cache_valid_t  *valid;

    if (cache_valid == NULL) {
        return 0;
    }

    valid = (vln_http_cache_valid_t *) cache_valid->elts;
    for (i = 0; i < cache_valid->nelts; i++) {

        if (valid[i].status == 0) {
            return valid[i].valid;
        }

        if (valid[i].status == status) {
            return valid[i].valid;
        }
    }

    return 0;
}
