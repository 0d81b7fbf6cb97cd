/*
 * The upstream cycle's use of the file cache: the cache step before the
 * upstream is asked (zone, key, look-up, lock, background update), the
 * sending of a cached response, revalidation on a 304, stale entries in
 * place of failures, the decision to store a new response, and cached
 * error statuses.
 */
#include "vln_http_upstream_internal.h"
#include "vln_http_cache.h"
#include "vln_http_subrequest.h"


/* The room a response header needs in the buffer beside the key. */
#define VLN_HTTP_CACHE_HEADER_ROOM  256

/* The file header keeps its offsets in 16 bits. */
#define VLN_HTTP_CACHE_MAX_START    65535


/* The cache of the request: VLN_OK with *cache, VLN_DECLINED (off), or
 * VLN_ERROR / 500. */
static vln_int_t
vln_http_upstream_cache_get(vln_http_request_t *r, vln_http_upstream_t *u,
    vln_http_file_cache_t **cache)
{
    vln_str_t                *name, val;
    vln_uint_t                i;
    vln_http_file_cache_t   **caches;

    // The merge has already refused a zone whose data is NULL, so the pointer is used here without
    // a test. A cache name with variables leaves cache_zone unset and takes the per-request path
    // below.
    if (u->conf->cache_zone) {
        *cache = (vln_http_file_cache_t *) u->conf->cache_zone->data;
        return VLN_OK;
    }

    if (vln_http_complex_value(r, u->conf->cache_value, &val) != VLN_OK) {
        return VLN_ERROR;
    }

    // An empty value counts as off, so a variable can turn caching off for one request. The length
    // is tested first because val is a counted string: "offline" must not be taken for "off".
    if (val.len == 0
        || (val.len == 3 && vln_strncmp(val.data, "off", 3) == 0))
    {
        return VLN_DECLINED;
    }

    if (u->caches) {
        caches = (vln_http_file_cache_t **) u->caches->elts;

        for (i = 0; i < u->caches->nelts; i++) {
            name = &caches[i]->shm_zone->shm.name;

            // Equal lengths are required before the bytes are compared, so "zone1" does not match
            // "zone10".
            if (name->len == val.len
                && vln_strncmp(name->data, val.data, val.len) == 0)
            {
                *cache = caches[i];
                return VLN_OK;
            }
        }
    }

    vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                  "cache \"%V\" not found", &val);

    // A name that matches no zone fails the request with a 500 instead of quietly running it
    // uncached.
    return VLN_HTTP_INTERNAL_SERVER_ERROR;
}


/* The record, its key and settings for a request that may use the
 * cache.  VLN_OK, VLN_DECLINED (no caching) or an error. */
static vln_int_t
vln_http_upstream_cache_setup(vln_http_request_t *r, vln_http_upstream_t *u)
{
    size_t                  need;
    vln_int_t               rc;
    vln_http_cache_t       *c;
    vln_http_file_cache_t  *cache;

    static vln_str_t  get = vln_string("GET");

    if (!(r->method & u->conf->cache_methods)) {
        return VLN_DECLINED;
    }

    rc = vln_http_upstream_cache_get(r, u, &cache);
    if (rc != VLN_OK) {
        return rc;
    }

    // HEAD is sent to the upstream as GET so that the stored entry also has a body for later GET
    // requests. This comes after the cache is found, so a request with caching off keeps its own
    // method.
    if (r->method == VLN_HTTP_HEAD && u->conf->cache_convert_head) {
        u->method = get;
    }

    // The record must exist before create_key runs, since vln_http_upstream_cache_push_key appends
    // to r->cache->keys.
    if (vln_http_file_cache_new(r) != VLN_OK) {
        return VLN_ERROR;
    }

    if (u->create_key(r) != VLN_OK) {
        return VLN_ERROR;
    }

    vln_http_file_cache_create_key(r);

    c = r->cache;

    // With header_start 3900 and a 4096-byte buffer, 3900 + 256 = 4156 does not fit, and the log
    // suggests 4156 rounded up to a multiple of 1024, that is 5120.
    if (c->header_start + VLN_HTTP_CACHE_HEADER_ROOM > u->conf->buffer_size) {
        need = vln_align(c->header_start + VLN_HTTP_CACHE_HEADER_ROOM, 1024);

        vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                      "%V_buffer_size %uz is not enough for cache key, "
                      "it should be increased to at least %uz",
                      &u->conf->module, u->conf->buffer_size, need);

        // Without a record the rest of the cycle runs uncached: vln_http_upstream_cache_store
        // returns at once and vln_http_upstream_cache_use_stale answers no.
        r->cache = NULL;
        return VLN_DECLINED;
    }

    // Set before the bypass test, so a bypassed request can still have its response stored.
    u->cacheable = 1;

    // The real header length is not known yet, so the whole buffer size stands in for it until
    // vln_http_upstream_cache_store sets the true offset.
    c->body_start = u->conf->buffer_size;
    c->min_uses = u->conf->cache_min_uses;
    c->file_cache = cache;

    switch (vln_http_test_predicates(r, u->conf->cache_bypass)) {

    case VLN_ERROR:
        return VLN_ERROR;

    // A bypass skips the look-up but keeps the record. The BYPASS status later tells
    // vln_http_upstream_cache_store that the entry has still to be created.
    case VLN_DECLINED:
        u->cache_status = VLN_HTTP_CACHE_BYPASS;
        return VLN_DECLINED;

    default: /* VLN_OK */
        break;
    }

    c->lock = u->conf->cache_lock;
    c->lock_timeout = u->conf->cache_lock_timeout;
    c->lock_age = u->conf->cache_lock_age;

    u->cache_status = VLN_HTTP_CACHE_MISS;

    return VLN_OK;
}


/* A background subrequest that refreshes the entry while the stale one
 * is served. */
static vln_int_t
vln_http_upstream_cache_background_update(vln_http_request_t *r)
{
    vln_http_request_t  *sr;

    if (r == r->main) {
        r->preserve_body = 1;
    }

    if (vln_http_subrequest(r, &r->uri, &r->args, &sr, NULL,
                            VLN_HTTP_SUBREQUEST_CLONE
                            |VLN_HTTP_SUBREQUEST_BACKGROUND)
        != VLN_OK)
    {
        return VLN_ERROR;
    }

    // The client gets its answer from the main request, so the subrequest sends no body. The flag
    // also lets vln_http_upstream_cache_store end it early when the new response is not to be
    // stored.
    sr->header_only = 1;

    return VLN_OK;
}


/* Whether the Range of the request keeps the response from the cache. */
static void
vln_http_upstream_cache_check_range(vln_http_request_t *r,
    vln_http_upstream_t *u)
{
    u_char             *p, *start, *last;
    vln_off_t           offset;
    vln_header_line_t  *h;

    h = r->headers_in.range;

    // VLN_MAX_OFF_T_VALUE is the merged default and means that no offset is too large.
    if (h == NULL || !u->cacheable
        || u->conf->cache_max_range_offset == VLN_MAX_OFF_T_VALUE)
    {
        return;
    }

    if (u->conf->cache_max_range_offset == 0) {
        u->cacheable = 0;
        return;
    }

    if (h->value.len < 7
        || vln_strncasecmp(h->value.data, (u_char *) "bytes=", 6) != 0)
    {
        return;
    }

    p = h->value.data + 6;
    last = h->value.data + h->value.len;

    while (p < last && *p == ' ') { p++; }

    // A suffix range such as "bytes=-500" has a start that depends on the unknown length of the
    // response, so it is never cached under a limit.
    if (p < last && *p == '-') {
        u->cacheable = 0;
        return;
    }

    start = p;
    offset = 0;

    while (p < last && *p >= '0' && *p <= '9') {
        // The test comes before the multiplication so that it cannot overflow. With a 64-bit
        // offset the largest value let through is 922337203685477579, and ten times that plus 9
        // still fits.
        if (offset >= VLN_MAX_OFF_T_VALUE / 10) {
            u->cacheable = 0;
            return;
        }

        offset = offset * 10 + (*p++ - '0');
    }

    // Only the start of the first range counts. With a limit of 1000, "bytes=999-" stays cacheable
    // and "bytes=1000-" does not. A range without digits leaves the flag as it was.
    if (p > start && offset >= u->conf->cache_max_range_offset) {
        u->cacheable = 0;
    }
}


// VLN_OK means an entry is ready for vln_http_upstream_cache_send, VLN_DECLINED that the upstream
// has to be asked, and VLN_BUSY that the step must be run again later. Other values are an error
// or a cached error status to answer with.
vln_int_t
vln_http_upstream_cache(vln_http_request_t *r, vln_http_upstream_t *u)
{
    vln_int_t          rc;
    vln_http_cache_t  *c;

    c = r->cache;

    // When the step is run again after VLN_BUSY the record is already there, so the key and the
    // bypass predicates are not evaluated twice.
    if (c == NULL) {
        rc = vln_http_upstream_cache_setup(r, u);
        if (rc != VLN_OK) {
            return rc;
        }

        c = r->cache;
    }

    rc = vln_http_file_cache_open(r);

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "http upstream cache: %i", rc);

    switch (rc) {

    case VLN_HTTP_CACHE_STALE_RC:

        // The stale entry may be served if the configuration or the entry itself allows it. A
        // background request is excluded, or the refresh would serve the stale entry too and start
        // another refresh. The status is set only once the subrequest exists.
        if (((u->conf->cache_use_stale & VLN_HTTP_UPSTREAM_FT_UPDATING)
             || c->stale_updating)
            && !r->background && u->conf->cache_background_update)
        {
            if (vln_http_upstream_cache_background_update(r) != VLN_OK) {
                return VLN_ERROR;
            }

            c->background = 1;
            u->cache_status = (unsigned) rc;
            return VLN_OK;
        }

        break;

    case VLN_HTTP_CACHE_UPDATING_RC:

        // Another request is already refreshing the entry, so no subrequest is started here. If
        // stale content is not allowed, or this is a background request, the entry is handled as
        // expired and the upstream is asked.
        if (((u->conf->cache_use_stale & VLN_HTTP_UPSTREAM_FT_UPDATING)
             || c->stale_updating)
            && !r->background)
        {
            u->cache_status = (unsigned) rc;
            return VLN_OK;
        }

        rc = VLN_HTTP_CACHE_STALE_RC;
        break;

    case VLN_OK:
        u->cache_status = VLN_HTTP_CACHE_HIT;
        return VLN_OK;
    }

    switch (rc) {

    case VLN_HTTP_CACHE_STALE_RC:

        // The old times are cleared so that a non-zero value found later can only have come from
        // the new response. Both vln_http_upstream_cache_store and
        // vln_http_upstream_cache_revalidate read zero as "not stated".
        c->valid_sec = 0;
        c->updating_sec = 0;
        c->error_sec = 0;

        // The buffer belongs to the look-up of the old entry and is given up. The EXPIRED status
        // is what vln_http_upstream_cache_use_stale looks for when the upstream then fails.
        u->buffer.start = NULL;
        u->cache_status = VLN_HTTP_CACHE_EXPIRED;

        break;

    case VLN_DECLINED:

        // A buffer smaller than buffer_size is dropped. A large enough one is reused, with reading
        // placed after the first header_start bytes, because vln_http_file_cache_set_header later
        // fills in the space at its start.
        if (u->buffer.start
            && (size_t) (u->buffer.end - u->buffer.start)
               < u->conf->buffer_size)
        {
            u->buffer.start = NULL;

        } else if (u->buffer.start) {
            u->buffer.pos = u->buffer.start + c->header_start;
            u->buffer.last = u->buffer.pos;
        }

        break;

    case VLN_HTTP_CACHE_SCARCE:

        // The request still goes to the upstream, but its response is not stored.
        u->cacheable = 0;

        break;

    case VLN_AGAIN:

        return VLN_BUSY;

    case VLN_ERROR:

        return VLN_ERROR;

    default:

        /* a cached error status */
        u->cache_status = VLN_HTTP_CACHE_HIT;

        return rc;
    }

    // Reached only when the upstream will be asked, so a Range never keeps a stored entry from
    // being served.
    vln_http_upstream_cache_check_range(r, u);

    r->cached = 0;

    return VLN_DECLINED;
}


// VLN_DONE means the request has already been ended and must not be finalized again. With any
// other result the caller still has to finalize it or fetch the entry anew.
vln_int_t
vln_http_upstream_cache_send(vln_http_request_t *r, vln_http_upstream_t *u)
{
    vln_int_t          rc;
    vln_http_cache_t  *c;

    r->cached = 1;
    c = r->cache;

    // Equal offsets mean that no response header was stored, as for an HTTP/0.9 response, so there
    // is nothing to parse.
    if (c->header_start == c->body_start) {
        r->http_version = VLN_HTTP_VERSION_9;
        return vln_http_cache_send(r);
    }

    /* the stored header is parsed as if the upstream had just sent it */

    u->buffer = *c->buf;
    // u->buffer is a copy of the structure, so moving pos past the file header and the key leaves
    // c->buf itself unmoved.
    u->buffer.pos += c->header_start;

    if (vln_http_upstream_reset_headers_in(r, u) != VLN_OK) {
        return VLN_ERROR;
    }

    rc = u->process_header(r);

    if (rc == VLN_OK) {

        /* a torn or foreign file must not be served as this response */
        if (u->headers_in.content_length_n != -1
            && u->headers_in.content_length_n
               != c->length - (vln_off_t) c->body_start)
        {
            // With a 1600-byte file whose body starts at 600 the body is 1000 bytes, so a stored
            // Content-Length of 1200 ends up here.
            vln_log_error(VLN_LOG_CRIT, r->connection->log, 0,
                          "cache file \"%s\" contains invalid header",
                          c->file.name.data);
            return VLN_HTTP_UPSTREAM_INVALID_HEADER;
        }

        if (vln_http_upstream_process_headers(r, u) != VLN_OK) {
            return VLN_DONE;
        }

        return vln_http_cache_send(r);
    }

    if (rc == VLN_ERROR) {
        return VLN_ERROR;
    }

    // An incomplete header is an error here, since no more data will follow as it might from an
    // upstream.
    vln_log_error(VLN_LOG_CRIT, r->connection->log, 0,
                  "cache file \"%s\" contains invalid header",
                  c->file.name.data);

    return VLN_HTTP_UPSTREAM_INVALID_HEADER;
}


// Clears what a look-up that found an entry has left behind, and returns VLN_DECLINED just as a
// miss does, so the normal upstream path can follow.
vln_int_t
vln_http_upstream_cache_refetch(vln_http_request_t *r, vln_http_upstream_t *u)
{
    vln_http_cache_t  *c;

    c = r->cache;

    /* the entry is fetched again and its file replaced */

    r->cached = 0;
    u->buffer.start = NULL;
    u->cache_status = VLN_HTTP_CACHE_MISS;
    u->request_sent = 1;

    c->valid_sec = 0;
    c->updating_sec = 0;
    c->error_sec = 0;
    // body_start described the old file and goes back to the buffer size until the new header is
    // known.
    c->body_start = c->buffer_size;
    c->temp_file = 1;

    return VLN_DECLINED;
}


void
vln_http_upstream_cache_stale(vln_http_request_t *r, vln_http_upstream_t *u)
{
    vln_int_t  rc;

    // The module's parsing state from the failed response has to be reset before the stored header
    // goes through process_header.
    rc = u->reinit_request(r);

    if (rc != VLN_OK) {
        vln_http_upstream_finalize_request(r, u, rc);
        return;
    }

    u->cache_status = VLN_HTTP_CACHE_STALE;

    rc = vln_http_upstream_cache_send(r, u);

    if (rc == VLN_DONE) {
        return;
    }

    // This code is internal and not an HTTP status, so it is turned into a 500 before it reaches
    // the finalizing call.
    if (rc == VLN_HTTP_UPSTREAM_INVALID_HEADER) {
        rc = VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    vln_http_upstream_finalize_request(r, u, rc);
}


// Only EXPIRED qualifies, because that status proves a stored entry was found; after a miss there
// is nothing to send. ft is the bit of the failure at hand, and stale_error lets the entry permit
// stale use where the configuration does not.
vln_uint_t
vln_http_upstream_cache_use_stale(vln_http_request_t *r,
    vln_http_upstream_t *u, vln_uint_t ft)
{
    return r->cache && u->cache_status == VLN_HTTP_CACHE_EXPIRED
           && ((u->conf->cache_use_stale & ft) || r->cache->stale_error);
}


void
vln_http_upstream_cache_revalidate(vln_http_request_t *r,
    vln_http_upstream_t *u)
{
    vln_int_t          rc;
    vln_time_sec_t     valid, updating, error, now;
    vln_http_cache_t  *c;

    c = r->cache;

    /* what the 304 said about the entry */
    valid = c->valid_sec;
    updating = c->updating_sec;
    error = c->error_sec;

    rc = u->reinit_request(r);

    if (rc != VLN_OK) {
        vln_http_upstream_finalize_request(r, u, rc);
        return;
    }

    u->cache_status = VLN_HTTP_CACHE_REVALIDATED;

    rc = vln_http_upstream_cache_send(r, u);

    if (rc == VLN_DONE) {
        return;
    }

    if (rc == VLN_HTTP_UPSTREAM_INVALID_HEADER) {
        rc = VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    now = vln_time();

    // The validity comes from the 304 first, then from the stored headers parsed again by
    // vln_http_upstream_cache_send, then from cache_valid. The first two are absolute times, the
    // last a duration: 60 at time 1000 becomes 1060.
    if (valid == 0) {
        valid = c->valid_sec;
        updating = c->updating_sec;
        error = c->error_sec;
    }

    if (valid == 0) {
        valid = vln_http_file_cache_valid(u->conf->cache_valid,
                                          u->headers_in.status_n);
        if (valid) {
            valid = now + valid;
        }
    }

    // With no validity from any source the file header is left alone, so the entry keeps its old
    // times.
    if (valid) {
        c->valid_sec = valid;
        c->updating_sec = updating;
        c->error_sec = error;
        c->date = now;

        vln_http_file_cache_update_header(r);
    }

    vln_http_upstream_finalize_request(r, u, rc);
}


// VLN_OK lets the response be relayed whether or not it is stored. VLN_DONE means it was finalized
// here, while VLN_ERROR leaves that to the caller.
vln_int_t
vln_http_upstream_cache_store(vln_http_request_t *r, vln_http_upstream_t *u)
{
    vln_time_sec_t     now, valid;
    vln_http_cache_t  *c;

    c = r->cache;

    if (c == NULL) {
        return VLN_OK;
    }

    // The file opened by the look-up holds the old entry. Its descriptor is marked invalid after
    // closing so that it is not closed a second time.
    if (c->file.fd != VLN_INVALID_FILE) {
        vln_pool_run_cleanup_file(r->pool, c->file.fd);
        c->file.fd = VLN_INVALID_FILE;
    }

    switch (vln_http_test_predicates(r, u->conf->no_cache)) {

    case VLN_ERROR:
        return VLN_ERROR;

    case VLN_DECLINED:
        u->cacheable = 0;
        break;

    default: /* VLN_OK */

        if (u->cache_status == VLN_HTTP_CACHE_BYPASS) {
            /* a bypass refreshes the entry */
            c->min_uses = u->conf->cache_min_uses;
            c->body_start = u->conf->buffer_size;
            c->temp_file = 1;

            if (vln_http_file_cache_create(r) != VLN_OK) {
                return VLN_ERROR;
            }
        }

        break;
    }

    if (u->cacheable) {
        now = vln_time();

        // A non-zero valid_sec is an absolute time and a value from cache_valid a duration, so
        // valid is used below only as a yes or no.
        valid = c->valid_sec;

        if (valid == 0) {
            valid = vln_http_file_cache_valid(u->conf->cache_valid,
                                              u->headers_in.status_n);
            if (valid) {
                c->valid_sec = now + valid;
            }
        }

        if (valid) {
            c->date = now;
            // Counts everything before the body: the file header, the key and the response header.
            // With 300 bytes reserved and a 500-byte response header it is 800.
            c->body_start = u->buffer.pos - u->buffer.start;

            if (u->headers_in.status_n == VLN_HTTP_OK
                || u->headers_in.status_n == VLN_HTTP_PARTIAL_CONTENT)
            {
                c->last_modified = u->headers_in.last_modified_time;

                if (u->headers_in.etag) {
                    c->etag = u->headers_in.etag->value;

                } else {
                    vln_str_null(&c->etag);
                }

            } else {
                // Only 200 and 206 responses keep their validators, so an entry with another
                // status carries nothing to revalidate it by.
                c->last_modified = -1;
                vln_str_null(&c->etag);
            }

            if (c->header_start > VLN_HTTP_CACHE_MAX_START
                || c->body_start > VLN_HTTP_CACHE_MAX_START)
            {
                /* the file's 16-bit offsets could not point at them */
                vln_log_error(VLN_LOG_WARN, r->connection->log, 0,
                              "response header of %uz bytes is too long "
                              "to be cached", c->body_start);
                // The response still reaches the client; it is only not stored.
                u->cacheable = 0;

            } else if (vln_http_file_cache_set_header(r, u->buffer.start)
                       != VLN_OK)
            {
                return VLN_ERROR;
            }

        } else {
            u->cacheable = 0;
        }
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "http cacheable: %d", u->cacheable);

    if (!u->cacheable) {
        vln_http_file_cache_free(c, u->pipe ? u->pipe->temp_file : NULL);
    }

    // Without a body to send or to keep, there is no point in reading the rest of the response.
    if (r->header_only && !u->cacheable && !u->store) {
        vln_http_upstream_finalize_request(r, u, 0);
        return VLN_DONE;
    }

    return VLN_OK;
}


// Needs a record, a pipe and its temporary file. While none of the three end flags is set it does
// nothing, so it may be called before the body has ended.
void
vln_http_upstream_cache_body_done(vln_http_request_t *r,
    vln_http_upstream_t *u)
{
    vln_event_pipe_t  *p;
    vln_temp_file_t   *tf;

    p = u->pipe;
    tf = p->temp_file;

    if (p->upstream_done) {
        vln_http_file_cache_update(r, tf);
        return;
    }

    if (p->upstream_eof) {

        // A closed connection alone does not prove a whole body. With Content-Length 1000 and
        // body_start 800 the file must have reached 1800; at 1500 it holds only 700 bytes of body
        // and is dropped.
        if (p->length == -1
            && (u->headers_in.content_length_n == -1
                || u->headers_in.content_length_n
                   == tf->offset - (vln_off_t) r->cache->body_start))
        {
            vln_http_file_cache_update(r, tf);

        } else {
            vln_http_file_cache_free(r->cache, tf);
        }

        return;
    }

    if (p->upstream_error) {
        vln_http_file_cache_free(r->cache, tf);
    }
}


void
vln_http_upstream_cache_limit(vln_http_request_t *r, vln_http_upstream_t *u)
{
    vln_event_pipe_t       *p;
    vln_http_file_cache_t  *cache;

    p = u->pipe;
    // max_size is counted in blocks of bsize. With 4096-byte blocks and a max_size of 256, a file
    // of 1048576 bytes is still kept and one of 1052672 bytes, 257 blocks, is given up.
    cache = r->cache->file_cache;

    /* the pipe writes a cacheable body past max_temp_file_size: one that
     * outgrows the whole cache is relayed without being kept */

    if (p->temp_file->offset / (vln_off_t) cache->bsize <= cache->max_size) {
        return;
    }

    vln_log_error(VLN_LOG_WARN, r->connection->log, 0,
                  "cache file \"%s\" would exceed the cache's max_size, "
                  "not cached", r->cache->file.name.data);

    vln_http_file_cache_free(r->cache, p->temp_file);

    u->cacheable = 0;

    // A response that is also being stored still needs its file, so the pipe keeps writing then.
    if (!u->store) {
        p->cacheable = 0;
    }
}


// Remembers a failure under the key, so later look-ups can get the status from
// vln_http_upstream_cache without asking the upstream. It is recorded only if a validity is known,
// and before the record is freed.
void
vln_http_upstream_cache_error(vln_http_request_t *r, vln_http_upstream_t *u,
    vln_uint_t status)
{
    vln_time_sec_t  valid;

    if (u->cacheable) {
        valid = r->cache->valid_sec;

        if (valid == 0) {
            valid = vln_http_file_cache_valid(u->conf->cache_valid, status);

            if (valid) {
                r->cache->valid_sec = vln_time() + valid;
            }
        }

        if (valid) {
            r->cache->error = status;
        }
    }

    vln_http_file_cache_free(r->cache, u->pipe ? u->pipe->temp_file : NULL);
}


void
vln_http_upstream_cache_temp_file(vln_http_request_t *r,
    vln_http_upstream_t *u)
{
    vln_event_pipe_t       *p;
    vln_http_cache_t       *c;

    p = u->pipe;
    c = r->cache;

    // The function returns nothing, so a failed allocation shows only as a NULL buf_to_file.
    p->buf_to_file = vln_calloc_buf(r->pool);
    if (p->buf_to_file == NULL) {
        return;
    }

    // Covers the bytes from the buffer's start to the body, exactly the body_start bytes that must
    // precede the body in the file.
    p->buf_to_file->start = u->buffer.start;
    p->buf_to_file->pos = u->buffer.start;
    p->buf_to_file->last = u->buffer.pos;
    p->buf_to_file->temporary = 1;

    if (!c->file_cache->use_temp_path) {
        /* NAME.NNNNNNNNNN beside the entry's own name, renamed over it */
        p->temp_file->path = c->file_cache->path;
        p->temp_file->file.name = c->file.name;

        (void) vln_create_path(&c->file, c->file_cache->path);
    }
}
