/*
 * "include" inside a geo block: a text file of lines, or, for a ranges
 * block, the binary base written beside it by an earlier load.  A base
 * that is stale, mixed with other lines, damaged or crafted is never
 * used: the text is read instead.
 */
#include "vln_http_geo_module.h"


/* Reads the text file of an include as more lines of the block. */
static char *
vln_http_geo_include_text(vln_conf_t *cf, vln_http_geo_conf_ctx_t *ctx,
    vln_str_t *file)
{
    char  *rv;

    ctx->include_name = *file;

    if (ctx->outside_entries) {
        ctx->allow_binary_include = 0;
    }

    rv = vln_conf_parse(cf, file);
    if (rv != VLN_CONF_OK) {
        return rv;
    }

    ctx->includes++;
    ctx->outside_entries = 0;

    return VLN_CONF_OK;
}


/* The bytes of the open base fd (of size bytes) in the configuration
 * pool, or null after logging. */
static u_char *
vln_http_geo_read_base(vln_conf_t *cf, vln_http_geo_conf_ctx_t *ctx,
    vln_fd_t fd, vln_str_t *bin, size_t size)
{
    u_char      *base;
    ssize_t      n;
    vln_file_t   file;

    base = (u_char *) vln_palloc(ctx->ranges.pool, size ? size : 1);
    if (base == NULL) {
        return NULL;
    }

    vln_memzero(&file, sizeof(vln_file_t));
    file.fd = fd;
    file.name = *bin;
    file.log = cf->log;

    n = vln_read_file(&file, base, size, 0);

    if (n == VLN_ERROR) {
        return NULL;
    }

    if ((size_t) n != size) {
        vln_conf_log_error(VLN_LOG_CRIT, cf, 0,
                           "ReadFile() \"%s\" returned only %z bytes "
                           "instead of %z", bin->data, n, (ssize_t) size);
        return NULL;
    }

    return base;
}


/*
 * Uses the base bin of the text file when it may: VLN_OK (used),
 * VLN_DECLINED (not used, the text is read), VLN_ERROR (the
 * configuration fails).
 */
static vln_int_t
vln_http_geo_include_binary_base(vln_conf_t *cf, vln_http_geo_conf_ctx_t *ctx,
    vln_str_t *file, vln_str_t *bin)
{
    u_char                 *base;
    size_t                  size;
    vln_fd_t                fd;
    vln_err_t               err;
    vln_int_t               rc;
    const char             *why;
    vln_time_sec_t          mtime;
    vln_file_info_t         fi;
    vln_geo_high_ranges_t   high;

    fd = vln_open_file(bin->data, VLN_FILE_RDONLY, VLN_FILE_OPEN, 0);

    if (fd == VLN_INVALID_FILE) {
        err = vln_errno;

        if (err != win32::ERROR_FILE_NOT_FOUND
            && err != win32::ERROR_PATH_NOT_FOUND)
        {
            vln_conf_log_error(VLN_LOG_CRIT, cf, err,
                               "CreateFile() \"%s\" failed", bin->data);
        }

        return VLN_DECLINED;
    }

    rc = VLN_DECLINED;

    if (ctx->outside_entries) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "binary geo range base \"%s\" cannot be mixed "
                           "with usual entries", bin->data);
        rc = VLN_ERROR;
        goto done;
    }

    if (ctx->binary_include) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "second binary geo range base \"%s\" cannot be "
                           "mixed with \"%V\"", bin->data, &ctx->include_name);
        rc = VLN_ERROR;
        goto done;
    }

    if (vln_fd_info(fd, &fi) == 0) {
        vln_conf_log_error(VLN_LOG_CRIT, cf, vln_errno,
                           vln_fd_info_n " \"%s\" failed", bin->data);
        goto done;
    }

    if (!vln_is_file(&fi)) {
        vln_conf_log_error(VLN_LOG_WARN, cf, 0,
                           "incompatible binary geo range base \"%s\"",
                           bin->data);
        goto done;
    }

    size = (size_t) vln_file_size(&fi);
    mtime = vln_file_mtime(&fi);

    if (vln_file_info(file->data, &fi) == 0) {
        vln_conf_log_error(VLN_LOG_CRIT, cf, vln_errno,
                           vln_file_info_n " \"%s\" failed", file->data);
        goto done;
    }

    /* both through the same conversion, in whole seconds */
    if (mtime < vln_file_mtime(&fi)) {
        vln_conf_log_error(VLN_LOG_WARN, cf, 0,
                           "stale binary geo range base \"%s\"", bin->data);
        goto done;
    }

    base = vln_http_geo_read_base(cf, ctx, fd, bin, size);
    if (base == NULL) {
        goto done;
    }

    rc = vln_geo_base_decode(base, size, ctx->ranges.pool, &high, &why);

    if (rc == VLN_DECLINED) {
        if (why == vln_geo_base_bad_crc) {
            vln_conf_log_error(VLN_LOG_WARN, cf, 0,
                               "CRC32 mismatch in binary geo range base "
                               "\"%s\"", bin->data);
        } else {
            vln_conf_log_error(VLN_LOG_WARN, cf, 0,
                               "incompatible binary geo range base \"%s\"",
                               bin->data);
            vln_log_debug(VLN_LOG_DEBUG_CORE, cf->log, 0,
                          "geo range base: %s", why);
        }

        goto done;
    }

    if (rc == VLN_OK) {
        vln_conf_log_error(VLN_LOG_NOTICE, cf, 0,
                           "using binary geo range base \"%s\"", bin->data);

        ctx->ranges.high.low = high.low;
        ctx->include_name = *bin;
        ctx->binary_include = 1;
    }

done:

    if (vln_close_file(fd) == 0) {
        vln_log_error(VLN_LOG_ALERT, cf->log, vln_errno,
                      vln_close_file_n " \"%s\" failed", bin->data);
    }

    return rc;
}


char *
vln_http_geo_include(vln_conf_t *cf, vln_http_geo_conf_ctx_t *ctx,
    vln_str_t *name)
{
    vln_int_t  rc;
    vln_str_t  file, bin;

    if (strpbrk((char *) name->data, "*?[")) {
        /* every match, and never a base */
        return vln_conf_include(cf, NULL, NULL);
    }

    file = *name;

    if (vln_conf_full_name(cf->cycle, &file, 1) != VLN_OK) {
        return VLN_CONF_ERROR;
    }

    if (ctx->ranges_mode) {
        bin.len = file.len + 4;
        bin.data = (u_char *) vln_pnalloc(cf->pool, bin.len + 1);
        if (bin.data == NULL) {
            return VLN_CONF_ERROR;
        }

        vln_memcpy(vln_cpymem(bin.data, file.data, file.len), ".bin", 5);

        rc = vln_http_geo_include_binary_base(cf, ctx, &file, &bin);

        if (rc == VLN_OK) {
            return VLN_CONF_OK;
        }

        if (rc == VLN_ERROR) {
            return VLN_CONF_ERROR;
        }
    }

    return vln_http_geo_include_text(cf, ctx, &file);
}
