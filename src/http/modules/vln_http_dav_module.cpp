/*
 * WebDAV without properties or locks: PUT, DELETE, MKCOL, COPY and MOVE
 * over the location's files.  A collection is a URI ending in "/"; a
 * request must name a directory with it and a file without it.  Methods
 * not enabled by dav_methods pass on to the next content handler.
 *
 * Symlinks are never followed by a removal: deleting one (or replacing
 * one with Overwrite) removes the link, not what it points to.
 */
#include "vln_http.h"
#include "vln_http_dav.h"
#include "vln_http_file.h"
#include "vln_http_request_body.h"
#include "vln_parse_time.h"


// Serves file-changing requests for a location straight from the content handler chain. The
// handler checks the method against the location's enabled mask, then either runs the operation at
// once and returns a status, or, for PUT, starts reading the body and lets a callback finish the
// request. URIs are mapped to disk paths whose length counts the closing NUL, so code that needs
// the bare name shortens it first. The file calls used here return zero on failure, and the error
// is then read from vln_errno and mostly turned into an HTTP status by vln_http_dav_fail().
// Removal, Depth parsing and the Location header are non-static helpers, so other sources can call
// them.
static vln_int_t vln_http_dav_handler(vln_http_request_t *r);
static void vln_http_dav_put_handler(vln_http_request_t *r);
static vln_int_t vln_http_dav_delete_handler(vln_http_request_t *r);
static vln_int_t vln_http_dav_mkcol_handler(vln_http_request_t *r,
    vln_http_dav_loc_conf_t *dlcf);
static vln_int_t vln_http_dav_delete_path(vln_http_request_t *r,
    vln_str_t *path, vln_uint_t dir);
static vln_int_t vln_http_dav_delete_dir(vln_tree_ctx_t *ctx,
    vln_str_t *path);
static vln_int_t vln_http_dav_delete_file(vln_tree_ctx_t *ctx,
    vln_str_t *path);
static vln_int_t vln_http_dav_noop(vln_tree_ctx_t *ctx, vln_str_t *path);
static void *vln_http_dav_create_loc_conf(vln_conf_t *cf);
static char *vln_http_dav_merge_loc_conf(vln_conf_t *cf, void *parent,
    void *child);
static vln_int_t vln_http_dav_init(vln_conf_t *cf);


// Words accepted by dav_methods and the bit each one adds to the mask; the null entry ends the
// table. The bits are the same constants r->method is compared with, so the handler can test them
// with a single AND.
static vln_conf_bitmask_t  vln_http_dav_methods_mask[] = {
    { vln_string("off"), VLN_HTTP_DAV_OFF },
    { vln_string("put"), VLN_HTTP_PUT },
    { vln_string("delete"), VLN_HTTP_DELETE },
    { vln_string("mkcol"), VLN_HTTP_MKCOL },
    { vln_string("copy"), VLN_HTTP_COPY },
    { vln_string("move"), VLN_HTTP_MOVE },
    { vln_null_string, 0 }
};


// Each directive is written by a generic setter at the offsetof() position in the location
// configuration, so a field and its entry here must keep matching types: bitmask, flag, number,
// access. All four may stand at main, server or location level, which is why the merge below is
// needed.
static vln_command_t  vln_http_dav_commands[] = {

    { vln_string("dav_methods"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_1MORE,
      vln_conf_set_bitmask_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_dav_loc_conf_t, methods),
      &vln_http_dav_methods_mask },

    { vln_string("create_full_put_path"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_FLAG,
      vln_conf_set_flag_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_dav_loc_conf_t, create_full_put_path),
      NULL },

    { vln_string("min_delete_depth"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_TAKE1,
      vln_conf_set_num_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_dav_loc_conf_t, min_delete_depth),
      NULL },

    { vln_string("dav_access"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_TAKE123,
      vln_conf_set_access_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_dav_loc_conf_t, access),
      NULL },

    vln_null_command
};


// Only location hooks are set: the settings live entirely in the location configuration, and
// values given at outer levels reach it through the merge.
static vln_http_module_t  vln_http_dav_module_ctx = {
    NULL,                                  /* preconfiguration */
    vln_http_dav_init,                     /* postconfiguration */

    NULL,                                  /* create main configuration */
    NULL,                                  /* init main configuration */

    NULL,                                  /* create server configuration */
    NULL,                                  /* merge server configuration */

    vln_http_dav_create_loc_conf,          /* create location configuration */
    vln_http_dav_merge_loc_conf            /* merge location configuration */
};


vln_module_t  vln_http_dav_module = {
    VLN_MODULE_V1,
    &vln_http_dav_module_ctx,              /* module context */
    vln_http_dav_commands,                 /* module directives */
    VLN_HTTP_MODULE,                       /* module type */
    NULL,                                  /* init master */
    NULL,                                  /* init module */
    NULL,                                  /* init process */
    NULL,                                  /* init thread */
    NULL,                                  /* exit thread */
    NULL,                                  /* exit process */
    NULL,                                  /* exit master */
    VLN_MODULE_V1_PADDING
};


// A Content-Length of 0 counts as no body. A chunked request counts as having one even if it turns
// out empty, since its size is not known from the headers.
static vln_uint_t
vln_http_dav_has_body(vln_http_request_t *r)
{
    return r->headers_in.content_length_n > 0 || r->headers_in.chunked;
}


// Returns VLN_DECLINED to pass the request on, VLN_DONE when the PUT callback owns it, or
// otherwise the result of the method's own handler.
static vln_int_t
vln_http_dav_handler(vln_http_request_t *r)
{
    vln_int_t                 rc;
    vln_http_dav_loc_conf_t  *dlcf;

    dlcf = (vln_http_dav_loc_conf_t *)
               r->loc_conf[vln_http_dav_module.ctx_index];

    // Tested before anything else, so a request for a method that is not enabled is neither logged
    // nor answered here.
    if (!(r->method & dlcf->methods)) {
        return VLN_DECLINED;
    }

    switch (r->method) {

    case VLN_HTTP_PUT:

        // Reading the last byte relies on the URI holding at least one character.
        if (r->uri.data[r->uri.len - 1] == '/') {
            vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                          "cannot PUT to a collection");
            return VLN_HTTP_CONFLICT;
        }

        // The callback replaces the whole target by a rename, so a partial body would wipe out the
        // rest of the file; it is refused before any of the body is read.
        if (r->headers_in.content_range) {
            vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                          "PUT with range is unsupported");
            return VLN_HTTP_NOT_IMPLEMENTED;
        }

        // These flags must be set before the read starts. The callback needs the body in a file
        // whatever its size, and that file has to stay under its name until the callback renames
        // or deletes it.
        r->request_body_in_file_only = 1;
        r->request_body_in_persistent_file = 1;
        r->request_body_in_clean_file = 1;
        r->request_body_file_group_access = 1;
        r->request_body_file_log_level = 0;

        rc = vln_http_read_client_request_body(r, vln_http_dav_put_handler);

        // Only an error status goes back to the caller. In the other cases the callback finalizes
        // the request, perhaps after this function has returned, so VLN_DONE keeps the caller from
        // answering it as well.
        if (rc >= VLN_HTTP_SPECIAL_RESPONSE) {
            return rc;
        }

        return VLN_DONE;

    case VLN_HTTP_DELETE:

        return vln_http_dav_delete_handler(r);

    case VLN_HTTP_MKCOL:

        return vln_http_dav_mkcol_handler(r, dlcf);

    case VLN_HTTP_COPY:
    case VLN_HTTP_MOVE:

        return vln_http_dav_copy_move(r);
    }

    // Reached when a method's bit is in the mask but no case above handles it.
    return VLN_DECLINED;
}


/* The body is in its temporary file: it replaces the target in one
 * rename, so a reader of the old file keeps reading the old bytes. */
static void
vln_http_dav_put_handler(vln_http_request_t *r)
{
    size_t                    root;
    vln_err_t                 err;
    vln_str_t                *temp, path;
    vln_uint_t                status;
    vln_file_info_t           fi;
    vln_ext_rename_file_t     ext;
    vln_http_dav_loc_conf_t  *dlcf;

    // Nobody looks at a return value from this callback, so each exit has to finalize the request
    // itself, and exactly once.
    if (r->request_body == NULL) {
        vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                      "PUT request body is unavailable");
        vln_http_finalize_request(r, VLN_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    if (r->request_body->temp_file == NULL) {
        vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                      "PUT request body must be in a file");
        vln_http_finalize_request(r, VLN_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    if (vln_http_map_uri_to_path(r, &path, &root, 0) == NULL) {
        vln_http_finalize_request(r, VLN_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    // Drops the NUL from the count; the byte itself stays in place, so path.data is still usable
    // as a C string.
    path.len--;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "http put filename: \"%s\"", path.data);

    temp = &r->request_body->temp_file->file.name;

    // The status must be chosen before the rename, because afterwards the target exists in both
    // cases. A failed lookup means a new file and 201; a successful one means a replacement and
    // 204.
    if (vln_file_info(path.data, &fi) == 0) {
        status = VLN_HTTP_CREATED;

    } else {
        status = VLN_HTTP_NO_CONTENT;

        // A file cannot replace a directory, so the request ends with 409. The temporary file has
        // no further use and is deleted here by name.
        if (vln_is_dir(&fi)) {
            vln_log_error(VLN_LOG_ERR, r->connection->log,
                          VLN_HTTP_DAV_CANNOT_MAKE,
                          "\"%s\" could not be created", path.data);

            if (vln_delete_file(temp->data) == 0) {
                vln_log_error(VLN_LOG_CRIT, r->connection->log, vln_errno,
                              vln_delete_file_n " \"%s\" failed",
                              temp->data);
            }

            vln_http_finalize_request(r, VLN_HTTP_CONFLICT);
            return;
        }
    }

    dlcf = (vln_http_dav_loc_conf_t *)
               r->loc_conf[vln_http_dav_module.ctx_index];

    // Settings for the rename. With create_path set from create_full_put_path, missing parent
    // directories may be made using path_access, the directory form of dav_access. A time of -1
    // stands for no timestamp to apply.
    ext.access = dlcf->access;
    ext.path_access = vln_http_dav_dir_access(dlcf->access);
    ext.time = -1;
    ext.create_path = dlcf->create_full_put_path;
    ext.delete_file = 1;
    ext.log = r->connection->log;
    ext.fd = r->request_body->temp_file->file.fd;

    // A Date header supplies the time for the stored file. One that cannot be parsed is treated as
    // if it were absent, so it does not fail the upload.
    if (r->headers_in.date) {
        ext.time = vln_parse_http_time(r->headers_in.date->value.data,
                                       r->headers_in.date->value.len);

        if (ext.time == VLN_ERROR) {
            ext.time = -1;
        }
    }

    /* the rights of dav_access, set through the handle before the name
     * appears, so the file is never visible with the temporary rights */
    if (vln_set_file_access(ext.fd, dlcf->access) == 0) {
        // The error is saved first, since the logging and deletion that follow may change
        // vln_errno.
        err = vln_errno;
        vln_log_error(VLN_LOG_CRIT, r->connection->log, err,
                      vln_set_file_access_n " \"%s\" failed", temp->data);
        (void) vln_delete_file(temp->data);
        vln_http_finalize_request(r, VLN_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    if (vln_ext_rename_file(temp, &path, &ext) != VLN_OK) {
        vln_http_finalize_request(r, VLN_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    // Only a newly created file gets a Location header and an explicit zero length; 204 has no
    // body by definition.
    if (status == VLN_HTTP_CREATED) {
        if (vln_http_dav_location(r) != VLN_OK) {
            vln_http_finalize_request(r, VLN_HTTP_INTERNAL_SERVER_ERROR);
            return;
        }

        r->headers_out.content_length_n = 0;
    }

    r->headers_out.status = status;
    r->header_only = 1;

    vln_http_finalize_request(r, vln_http_send_header(r));
}


// Works out whether the name is a directory, a link or a plain file, checks the trailing slash and
// Depth against that, and then leaves the removal to vln_http_dav_delete_path(). Success becomes
// 204.
static vln_int_t
vln_http_dav_delete_handler(vln_http_request_t *r)
{
    size_t                    root;
    vln_err_t                 err;
    vln_int_t                 rc, depth;
    vln_uint_t                i, d, dir;
    vln_str_t                 path;
    vln_file_info_t           fi;
    vln_http_dav_loc_conf_t  *dlcf;

    if (vln_http_dav_has_body(r)) {
        vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                      "DELETE with body is unsupported");
        return VLN_HTTP_UNSUPPORTED_MEDIA_TYPE;
    }

    dlcf = (vln_http_dav_loc_conf_t *)
               r->loc_conf[vln_http_dav_module.ctx_index];

    if (dlcf->min_delete_depth) {
        d = 0;

        // Counts slashes and accepts once enough are seen with something after the last one
        // counted. With a minimum of 2, "/a/b" passes: the second slash leaves i at 3, below the
        // length 4. "/a/" is refused, because its second slash leaves i at 3, equal to the length.
        for (i = 0; i < r->uri.len; /* void */) {
            if (r->uri.data[i++] == '/') {
                if (++d >= dlcf->min_delete_depth && i < r->uri.len) {
                    goto ok;
                }
            }
        }

        vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                      "insufficient URI depth:%i to DELETE", d);
        return VLN_HTTP_CONFLICT;
    }

ok:

    if (vln_http_map_uri_to_path(r, &path, &root, 0) == NULL) {
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "http delete filename: \"%s\"", path.data);

    /* drop a trailing "/", so a symlink named "link/" is looked at and
     * not the directory it points to */
    if (path.len > 2 && path.data[path.len - 2] == '/') {
        // As path.len counts the NUL, the last character is at len - 2. For "/d/a/" the length is
        // 6, the slash at index 4 becomes the NUL and the length drops to 5. The test for more
        // than 2 leaves a bare "/" alone.
        path.data[path.len - 2] = '\0';
        path.len--;
        dir = 1;

    } else {
        dir = 0;
    }

    if (vln_link_info(path.data, &fi) == 0) {
        err = vln_errno;

        // A missing parent gives 409 and a missing last name 404. This is only the answer for
        // not-found errors; vln_http_dav_fail() overrides it for others, such as denied access.
        rc = (err == win32::ERROR_PATH_NOT_FOUND) ? VLN_HTTP_CONFLICT
                                                 : VLN_HTTP_NOT_FOUND;

        return vln_http_dav_fail(r, err, rc, vln_link_info_n, path.data);
    }

    /* "file/" names no file: only a directory or a link may end so */
    if (dir && !vln_is_dir(&fi) && !vln_is_link(&fi)) {
        return vln_http_dav_fail(r, win32::ERROR_PATH_NOT_FOUND,
                                 VLN_HTTP_CONFLICT, vln_link_info_n,
                                 path.data);
    }

    if (vln_is_dir(&fi)) {

        // A directory asked for without its slash is refused with 409, so a whole tree is not
        // removed through a URI that reads like a file.
        if (!dir) {
            vln_log_error(VLN_LOG_ERR, r->connection->log,
                          VLN_HTTP_DAV_CANNOT_MAKE,
                          "DELETE \"%s\" failed", path.data);
            return VLN_HTTP_CONFLICT;
        }

        // A directory is deleted with all it holds, so only infinity fits. A missing header
        // defaults to that, while 0, 1 and malformed values end in 400.
        depth = vln_http_dav_depth(r, VLN_HTTP_DAV_INFINITY_DEPTH);

        if (depth != VLN_HTTP_DAV_INFINITY_DEPTH) {
            vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                          "\"Depth\" header must be infinity");
            return VLN_HTTP_BAD_REQUEST;
        }

        dir = 1;

    } else {

        // A single name has nothing below it, so 0 and infinity mean the same here; 1 and
        // malformed values are refused.
        depth = vln_http_dav_depth(r, 0);

        if (depth != 0 && depth != VLN_HTTP_DAV_INFINITY_DEPTH) {
            vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                          "\"Depth\" header must be 0 or infinity");
            return VLN_HTTP_BAD_REQUEST;
        }

        // Also clears the flag for a link that was asked for as "link/", so it is removed as a
        // single name and not walked as a tree.
        dir = 0;
    }

    rc = vln_http_dav_delete_path(r, &path, dir);

    if (rc == VLN_OK) {
        return VLN_HTTP_NO_CONTENT;
    }

    return rc;
}


// Entry for callers that have not looked at the target themselves. If the link lookup fails, dir
// is kept as passed and the removal itself reports the error. The path must be NUL-terminated with
// the NUL counted in its length.
vln_int_t
vln_http_dav_remove(vln_http_request_t *r, vln_str_t *path, vln_uint_t dir)
{
    vln_file_info_t  fi;

    /* a symlink is a name to remove, whatever it points to */
    if (dir && vln_link_info(path->data, &fi) != 0 && vln_is_link(&fi)) {
        dir = 0;
    }

    return vln_http_dav_delete_path(r, path, dir);
}


// Returns VLN_OK or an HTTP status. A directory is emptied by the tree walk and then removed
// itself; anything else takes a single delete call.
static vln_int_t
vln_http_dav_delete_path(vln_http_request_t *r, vln_str_t *path,
    vln_uint_t dir)
{
    u_char          *name;
    vln_tree_ctx_t   tree;

    if (dir) {

        // Directories are removed in the post handler, once their contents are gone, as a
        // directory must be empty to be deleted. Special entries are deleted like files. The
        // handlers share no state, hence no data and a zero alloc.
        tree.init_handler = NULL;
        tree.file_handler = vln_http_dav_delete_file;
        tree.pre_tree_handler = vln_http_dav_noop;
        tree.post_tree_handler = vln_http_dav_delete_dir;
        tree.spec_handler = vln_http_dav_delete_file;
        tree.data = NULL;
        tree.alloc = 0;
        tree.log = r->connection->log;

        /* the tree's name without its NUL */
        path->len--;

        if (vln_walk_tree(&tree, path) != VLN_OK) {
            // The length is restored on this exit as well as on success, so the caller's path
            // comes back unchanged.
            path->len++;
            return VLN_HTTP_INTERNAL_SERVER_ERROR;
        }

        path->len++;

        // The walk deletes what is inside; the top directory goes here. If some entry could not be
        // deleted, the directory is not empty and this call fails, which is how the client learns
        // of the failure.
        if (vln_delete_dir(path->data) != 0) {
            return VLN_OK;
        }

        name = (u_char *) vln_delete_dir_n;

    } else {

        if (vln_delete_file(path->data) != 0) {
            return VLN_OK;
        }

        name = (u_char *) vln_delete_file_n;
    }

    return vln_http_dav_fail(r, vln_errno, VLN_HTTP_NOT_FOUND,
                             (const char *) name, path->data);
}


// Called after a nested directory's contents were handled. A failure is logged but VLN_OK is still
// returned, so the walk goes on and removes as much as it can.
static vln_int_t
vln_http_dav_delete_dir(vln_tree_ctx_t *ctx, vln_str_t *path)
{
    vln_log_debug(VLN_LOG_DEBUG_HTTP, ctx->log, 0,
                  "http delete dir: \"%s\"", path->data);

    if (vln_delete_dir(path->data) == 0) {
        vln_log_error(VLN_LOG_CRIT, ctx->log, vln_errno,
                      vln_delete_dir_n " \"%s\" failed", path->data);
    }

    return VLN_OK;
}


// Used for both files and special entries. As with nested directories, a failure is only logged
// and the walk continues; the final delete of the top directory then shows that something was
// left.
static vln_int_t
vln_http_dav_delete_file(vln_tree_ctx_t *ctx, vln_str_t *path)
{
    vln_log_debug(VLN_LOG_DEBUG_HTTP, ctx->log, 0,
                  "http delete file: \"%s\"", path->data);

    if (vln_delete_file(path->data) == 0) {
        vln_log_error(VLN_LOG_CRIT, ctx->log, vln_errno,
                      vln_delete_file_n " \"%s\" failed", path->data);
    }

    return VLN_OK;
}


// Fills the hook that runs before a directory is entered; nothing may be deleted at that point,
// and VLN_OK lets the walk go in.
static vln_int_t
vln_http_dav_noop(vln_tree_ctx_t *ctx, vln_str_t *path)
{
    (void) ctx;
    (void) path;

    return VLN_OK;
}


// Creates one directory and no missing parents: a missing parent comes back as 409 through
// vln_http_dav_fail().
static vln_int_t
vln_http_dav_mkcol_handler(vln_http_request_t *r,
    vln_http_dav_loc_conf_t *dlcf)
{
    u_char    *p;
    size_t     root;
    vln_str_t  path;

    if (vln_http_dav_has_body(r)) {
        vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                      "MKCOL with body is unsupported");
        return VLN_HTTP_UNSUPPORTED_MEDIA_TYPE;
    }

    if (r->uri.data[r->uri.len - 1] != '/') {
        vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                      "MKCOL can create a collection only");
        return VLN_HTTP_CONFLICT;
    }

    // p is the end of the mapped path. The slash check above ensures that the byte before it is
    // the "/", which is overwritten so that the directory is created by its bare name.
    p = vln_http_map_uri_to_path(r, &path, &root, 0);
    if (p == NULL) {
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    *(p - 1) = '\0';

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "http mkcol path: \"%s\"", path.data);

    if (vln_create_dir(path.data, vln_http_dav_dir_access(dlcf->access)) != 0) {
        if (vln_http_dav_location(r) != VLN_OK) {
            return VLN_HTTP_INTERNAL_SERVER_ERROR;
        }

        return VLN_HTTP_CREATED;
    }

    return vln_http_dav_fail(r, vln_errno, VLN_HTTP_CONFLICT,
                             vln_create_dir_n, path.data);
}


// Logs the failure and returns the status for it. The not_found argument is the answer for missing
// or malformed paths, which differs by caller: 404 for a removal, 409 for MKCOL. The other
// branches reuse that variable for their own fixed status.
vln_int_t
vln_http_dav_fail(vln_http_request_t *r, vln_err_t err, vln_int_t not_found,
    const char *failed, u_char *path)
{
    vln_uint_t  level;

    // A name that cannot be converted to Unicode is a bad name from the client, so it is handled
    // and logged as a bad path instead of falling through to 500.
    if (err == win32::ERROR_NO_UNICODE_TRANSLATION) {
        err = win32::ERROR_BAD_PATHNAME;
    }

    if (err == win32::ERROR_FILE_NOT_FOUND
        || err == win32::ERROR_PATH_NOT_FOUND
        || err == win32::ERROR_BAD_PATHNAME)
    {
        level = VLN_LOG_ERR;

    } else if (err == win32::ERROR_ACCESS_DENIED) {
        level = VLN_LOG_ERR;
        not_found = VLN_HTTP_FORBIDDEN;

    } else if (err == win32::ERROR_ALREADY_EXISTS) {
        // Makes MKCOL on an existing name answer 405.
        level = VLN_LOG_ERR;
        not_found = VLN_HTTP_NOT_ALLOWED;

    } else if (err == win32::ERROR_DISK_FULL) {
        level = VLN_LOG_CRIT;
        not_found = VLN_HTTP_INSUFFICIENT_STORAGE;

    } else {
        // Includes a directory that is still not empty after a tree walk, which therefore answers
        // 500.
        level = VLN_LOG_CRIT;
        not_found = VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    vln_log_error(level, r->connection->log, err,
                  "%s \"%s\" failed", failed, path);

    return not_found;
}


// Returns 0, 1 or the infinity constant, or dflt when the header is absent. Anything else is
// logged and gives VLN_HTTP_DAV_INVALID_DEPTH, which callers have to reject themselves.
vln_int_t
vln_http_dav_depth(vln_http_request_t *r, vln_int_t dflt)
{
    vln_header_line_t  *depth;

    depth = r->headers_in.depth;

    if (depth == NULL) {
        return dflt;
    }

    // Other single characters, such as "2", match neither test and fall through to the error
    // below; so does an empty value, whose length is not 8. The comparison with "infinity" is
    // case-sensitive.
    if (depth->value.len == 1) {

        if (depth->value.data[0] == '0') {
            return 0;
        }

        if (depth->value.data[0] == '1') {
            return 1;
        }

    } else {

        if (depth->value.len == sizeof("infinity") - 1
            && vln_strcmp(depth->value.data, "infinity") == 0)
        {
            return VLN_HTTP_DAV_INFINITY_DEPTH;
        }
    }

    vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                  "client sent invalid \"Depth\" header: \"%V\"",
                  &depth->value);

    return VLN_HTTP_DAV_INVALID_DEPTH;
}


// Adds a Location header holding the request URI in escaped form. Returns VLN_ERROR only when
// memory runs out.
vln_int_t
vln_http_dav_location(vln_http_request_t *r)
{
    u_char             *p;
    size_t              len;
    uintptr_t           escape;
    vln_header_line_t  *h;

    h = (vln_header_line_t *) vln_list_push(&r->headers_out.headers);
    if (h == NULL) {
        return VLN_ERROR;
    }

    h->hash = 1;
    h->next = NULL;
    vln_str_set(&h->name, "Location");

    // With a NULL destination the call only counts the bytes to escape. Each grows from one byte
    // to three, so two extra are needed: "/a b" has length 4 and one such byte, giving 4 + 2 = 6
    // for "/a%20b".
    escape = 2 * vln_escape_uri(NULL, r->uri.data, r->uri.len,
                                VLN_ESCAPE_URI);

    if (escape) {
        len = r->uri.len + escape;

        p = (u_char *) vln_pnalloc(r->pool, len);
        if (p == NULL) {
            // The entry is already on the header list but has no value, so the hash set above is
            // cleared to mark it as unused.
            h->hash = 0;
            return VLN_ERROR;
        }

        h->value.len = len;
        h->value.data = p;

        vln_escape_uri(p, r->uri.data, r->uri.len, VLN_ESCAPE_URI);

    } else {
        // With nothing to escape, the header shares the bytes of r->uri instead of copying them.
        h->value = r->uri;
    }

    r->headers_out.location = h;

    return VLN_OK;
}


// Squeezes runs of "/" into one, in place. The write position d never passes the read position p,
// so no unread byte is overwritten. "/a//b/" of length 6 becomes "/a/b/" of length 5. No NUL is
// added; one is moved along only if the length counted it.
void
vln_http_dav_collapse_slashes(vln_str_t *path)
{
    u_char  *p, *d, *last;

    last = path->data + path->len;

    for (p = path->data, d = p; p < last; p++) {
        if (*p == '/' && d > path->data && *(d - 1) == '/') {
            continue;
        }

        *d++ = *p;
    }

    path->len = d - path->data;
}


// Numbers and flags start as unset markers so that the merge can tell a value given as 0 from one
// not given at all. For methods, zero itself plays that part.
static void *
vln_http_dav_create_loc_conf(vln_conf_t *cf)
{
    vln_http_dav_loc_conf_t  *conf;

    conf = (vln_http_dav_loc_conf_t *)
               vln_pcalloc(cf->pool, sizeof(vln_http_dav_loc_conf_t));
    if (conf == NULL) {
        return NULL;
    }

    /*
     * set by vln_pcalloc():
     *
     *     conf->methods = 0;
     */

    conf->min_delete_depth = VLN_CONF_UNSET_UINT;
    conf->access = VLN_CONF_UNSET_UINT;
    conf->create_full_put_path = VLN_CONF_UNSET;

    return conf;
}


// A value set in the location wins, then the enclosing level's, then the default: methods off, no
// minimum depth, owner-only read and write, and no creation of parent directories. A depth of 0
// makes DELETE skip its URI check.
static char *
vln_http_dav_merge_loc_conf(vln_conf_t *cf, void *parent, void *child)
{
    vln_http_dav_loc_conf_t  *prev = (vln_http_dav_loc_conf_t *) parent;
    vln_http_dav_loc_conf_t  *conf = (vln_http_dav_loc_conf_t *) child;

    (void) cf;

    vln_conf_merge_bitmask_value(conf->methods, prev->methods,
                                 (VLN_CONF_BITMASK_SET|VLN_HTTP_DAV_OFF));

    vln_conf_merge_uint_value(conf->min_delete_depth,
                              prev->min_delete_depth, 0);

    vln_conf_merge_uint_value(conf->access, prev->access, 0600);

    vln_conf_merge_value(conf->create_full_put_path,
                         prev->create_full_put_path, 0);

    return VLN_CONF_OK;
}


// Registers one handler for all locations; whether it acts is decided per request from that
// location's mask.
static vln_int_t
vln_http_dav_init(vln_conf_t *cf)
{
    return vln_http_add_content_handler(cf, vln_http_dav_handler);
}
