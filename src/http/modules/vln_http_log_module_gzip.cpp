/*
 * Gzip members of buffered access logs: every flush appends one complete
 * member, so the file stays readable by gzip at any time and a worker
 * that dies loses at most its buffer.
 */
#include "vln_http_log_module.h"

#include <zlib.h>


/* zlib takes its memory from a pool destroyed after the member. */
static void *
vln_http_log_gzip_alloc(void *opaque, u_int items, u_int size)
{
    vln_pool_t  *pool;

    pool = (vln_pool_t *) opaque;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, pool->log, 0,
                  "gzip alloc: n:%ud s:%ud", (uint32_t) items,
                  (uint32_t) size);

    return vln_palloc(pool, (size_t) items * size);
}


static void
vln_http_log_gzip_free(void *opaque, void *address)
{
    /* the pool goes as a whole */
    (void) opaque;
    (void) address;
}


ssize_t
vln_http_log_gzip(vln_fd_t fd, u_char *buf, size_t len, vln_int_t level,
    vln_log_t *log)
{
    int          rc, wbits, memlevel;
    u_char      *out;
    size_t       size;
    ssize_t      n;
    z_stream     zstream;
    vln_err_t    err;
    vln_pool_t  *pool;

    wbits = MAX_WBITS;
    memlevel = MAX_MEM_LEVEL - 1;

    /*
     * A smaller window for smaller data.  The comparison is signed: at 9
     * bits the bound goes negative, and zlib refuses a window of 8 bits
     * with the gzip wrapper, so a short line must stop the loop there.
     */
    while ((ssize_t) len < ((1 << (wbits - 1)) - 262)) {
        wbits--;
        memlevel--;
    }

    if (memlevel < 1) {
        memlevel = 1;
    }

    pool = vln_create_pool(256, log);
    if (pool == NULL) {
        /* simulate successful logging */
        return (ssize_t) len;
    }

    pool->log = log;

    zstream.zalloc = vln_http_log_gzip_alloc;
    zstream.zfree = vln_http_log_gzip_free;
    zstream.opaque = pool;

    size = len + ((len + 7) >> 3) + ((len + 63) >> 6) + 23;

    out = (u_char *) vln_palloc(pool, size);
    if (out == NULL) {
        goto done;
    }

    zstream.next_in = buf;
    zstream.avail_in = (uInt) len;
    zstream.next_out = out;
    zstream.avail_out = (uInt) size;

    rc = deflateInit2(&zstream, (int) level, Z_DEFLATED, wbits + 16,
                      memlevel, Z_DEFAULT_STRATEGY);

    if (rc != Z_OK) {
        vln_log_error(VLN_LOG_ALERT, log, 0, "deflateInit2() failed: %d",
                      rc);
        goto done;
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, log, 0,
                  "deflate in: ni:%p no:%p ai:%ud ao:%ud",
                  (void *) zstream.next_in, (void *) zstream.next_out,
                  (uint32_t) zstream.avail_in, (uint32_t) zstream.avail_out);

    rc = deflate(&zstream, Z_FINISH);

    if (rc != Z_STREAM_END) {
        vln_log_error(VLN_LOG_ALERT, log, 0,
                      "deflate(Z_FINISH) failed: %d", rc);
        (void) deflateEnd(&zstream);
        goto done;
    }

    size = zstream.next_out - out;

    rc = deflateEnd(&zstream);

    if (rc != Z_OK) {
        vln_log_error(VLN_LOG_ALERT, log, 0, "deflateEnd() failed: %d", rc);
        goto done;
    }

    n = vln_write_fd(fd, out, size);

    if (n != (ssize_t) size) {
        err = (n == -1) ? vln_errno : 0;

        vln_destroy_pool(pool);

        vln_set_errno(err);
        return -1;
    }

done:

    vln_destroy_pool(pool);

    /* the data is gone either way: callers count it as written */
    return (ssize_t) len;
}
