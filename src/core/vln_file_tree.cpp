/*
 * Walking directory trees (cache loading and purging).
 */
#include "vln_core.h"


// Walks a directory tree depth first, handing its entries to the callbacks held in ctx.
// vln_walk_tree opens one directory and vln_walk_tree_entries reads it, passing subdirectories to
// vln_walk_tree_dir, which calls vln_walk_tree again between the pre and post handlers. The levels
// share one ctx, so its access, mtime and size fields fit an entry only during the handler call
// they were set for. A VLN_ABORT from a handler stops the whole walk, while a VLN_ERROR from a
// nested directory ends just that directory.
static vln_uint_t
vln_tree_dot_entry(u_char *name, size_t len)
{
    return (len == 1 && name[0] == '.')
           || (len == 2 && name[0] == '.' && name[1] == '.');
}


/* tree + "/" + name in buf, which grows only when it must; VLN_ERROR when
 * the heap refuses memory. */
static vln_int_t
vln_tree_path(vln_str_t *buf, vln_str_t *tree, u_char *name, size_t len,
    vln_str_t *file, vln_log_t *log)
{
    u_char  *p;

    file->len = tree->len + 1 + len;

    // The old contents are dropped, not copied, because the path is rebuilt from tree. With tree
    // "cache" and name "a1" the length is 8 and 9 bytes are allocated, the last for the zero.
    if (file->len > buf->len) {
        if (buf->data != NULL) {
            vln_free(buf->data);
        }

        buf->len = file->len;

        buf->data = (u_char *) vln_alloc(buf->len + 1, log);
        if (buf->data == NULL) {
            buf->len = 0;
            return VLN_ERROR;
        }
    }

    p = vln_cpymem(buf->data, tree->data, tree->len);
    *p++ = '/';
    // Copying len + 1 bytes brings the name's terminating zero along; the path is later printed
    // with %s.
    vln_memcpy(p, name, len + 1);

    file->data = buf->data;

    return VLN_OK;
}


static vln_int_t
vln_walk_tree_dir(vln_tree_ctx_t *ctx, vln_dir_t *dir, vln_str_t *file)
{
    vln_int_t  rc;

    vln_log_debug(VLN_LOG_DEBUG_CORE, ctx->log, 0,
                  "tree enter dir \"%s\"", file->data);

    ctx->access = vln_de_access(dir);
    ctx->mtime = vln_de_mtime(dir);

    rc = ctx->pre_tree_handler(ctx, file);

    if (rc == VLN_ABORT) {
        return VLN_ABORT;
    }

    if (rc == VLN_DECLINED) {
        vln_log_debug(VLN_LOG_DEBUG_CORE, ctx->log, 0,
                      "tree skip dir \"%s\"", file->data);
        return VLN_OK;
    }

    // VLN_ERROR, as for a directory that cannot be opened, is let through: the post handler still
    // runs and the walk goes on with the next entry.
    if (vln_walk_tree(ctx, file) == VLN_ABORT) {
        return VLN_ABORT;
    }

    // The nested walk may have overwritten these fields with those of its own entries, so they are
    // loaded again from dir.
    ctx->access = vln_de_access(dir);
    ctx->mtime = vln_de_mtime(dir);

    if (ctx->post_tree_handler(ctx, file) == VLN_ABORT) {
        return VLN_ABORT;
    }

    return VLN_OK;
}


/* Everything that is not a directory, symlinks included, is a file here:
 * listings never show a symlink as a directory. */
static vln_int_t
vln_walk_tree_file(vln_tree_ctx_t *ctx, vln_dir_t *dir, vln_str_t *file)
{
    vln_log_debug(VLN_LOG_DEBUG_CORE, ctx->log, 0,
                  "tree file \"%s\"", file->data);

    ctx->size = vln_de_size(dir);
    ctx->fs_size = vln_de_fs_size(dir);
    ctx->access = vln_de_access(dir);
    ctx->mtime = vln_de_mtime(dir);

    if (ctx->file_handler(ctx, file) == VLN_ABORT) {
        return VLN_ABORT;
    }

    return VLN_OK;
}


static vln_int_t
vln_walk_tree_entries(vln_tree_ctx_t *ctx, vln_dir_t *dir, vln_str_t *tree,
    vln_str_t *buf)
{
    u_char     *name;
    size_t      len;
    vln_err_t   err;
    vln_int_t   rc;
    vln_str_t   file;

    for ( ;; ) {

        if (vln_read_dir(dir) == VLN_ERROR) {
            // The end of the listing also arrives as an error code, so it is saved before another
            // call can change it.
            err = vln_errno;

            if (err == win32::ERROR_NO_MORE_FILES) {
                return VLN_OK;
            }

            vln_log_error(VLN_LOG_CRIT, ctx->log, err,
                          "FindNextFile() \"%s\" failed", tree->data);
            return VLN_ERROR;
        }

        len = vln_de_namelen(dir);
        name = vln_de_name(dir);

        vln_log_debug(VLN_LOG_DEBUG_CORE, ctx->log, 0,
                      "tree name %uz:\"%s\"", len, name);

        // Entering "." or ".." would walk this directory or its parent again without end.
        if (vln_tree_dot_entry(name, len)) {
            continue;
        }

        if (vln_tree_path(buf, tree, name, len, &file, ctx->log) != VLN_OK) {
            return VLN_ABORT;
        }

        vln_log_debug(VLN_LOG_DEBUG_CORE, ctx->log, 0,
                      "tree path \"%s\"", file.data);

        if (vln_de_is_dir(dir)) {
            rc = vln_walk_tree_dir(ctx, dir, &file);

        } else {
            rc = vln_walk_tree_file(ctx, dir, &file);
        }

        if (rc == VLN_ABORT) {
            return VLN_ABORT;
        }
    }
}


vln_int_t
vln_walk_tree(vln_tree_ctx_t *ctx, vln_str_t *tree)
{
    void       *data, *prev;
    vln_int_t   rc;
    vln_dir_t   dir;
    vln_str_t   buf;

    vln_log_debug(VLN_LOG_DEBUG_CORE, ctx->log, 0,
                  "walk tree \"%V\"", tree);

    if (vln_open_dir(tree, &dir) == VLN_ERROR) {
        vln_log_error(VLN_LOG_CRIT, ctx->log, vln_errno,
                      "FindFirstFile() \"%s\" failed", tree->data);
        return VLN_ERROR;
    }

    prev = ctx->data;
    data = NULL;

    buf.len = 0;
    buf.data = NULL;

    // Both gotos below leave before an entry is read and have to report an abort.
    rc = VLN_ABORT;

    if (ctx->alloc) {
        data = vln_alloc(ctx->alloc, ctx->log);
        if (data == NULL) {
            goto done;
        }

        if (ctx->init_handler(data, prev) == VLN_ABORT) {
            goto done;
        }

        // Handlers see this level's data from here on; the pre and post handlers of a subdirectory
        // get the data of the directory that holds it.
        ctx->data = data;
    }

    rc = vln_walk_tree_entries(ctx, &dir, tree, &buf);

done:

    if (buf.data != NULL) {
        vln_free(buf.data);
    }

    if (data != NULL) {
        vln_free(data);
        ctx->data = prev;
    }

    if (vln_close_dir(&dir) == -1) {
        vln_log_error(VLN_LOG_CRIT, ctx->log, vln_errno,
                      "FindClose() \"%s\" failed", tree->data);
    }

    return rc;
}
