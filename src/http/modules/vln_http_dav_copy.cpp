/*
 * WebDAV COPY and MOVE.  The Destination must name this server and a
 * URI that stays inside the tree; the source and the destination must
 * not be one object, nor one inside the other, whether by their names or
 * through a link (file identity decides), since overwriting the
 * destination would then destroy the source.
 */
#include "vln_http.h"
#include "vln_http_dav.h"


// Carries out COPY and MOVE on the file system. vln_http_dav_copy_move() checks the headers, maps
// both URIs to paths and compares the two objects; nothing on disk changes until those checks have
// passed. A plain file then goes to one copy or rename call. A directory is renamed if MOVE can do
// so, and otherwise walked by vln_http_dav_copy_tree(), whose callbacks share a
// vln_http_dav_copy_t through ctx->data and rebuild names below the destination. Mapped paths
// count their closing NUL in len, while names from the walk do not, so lengths need care at each
// hand-over.
typedef struct {
    vln_str_t    path;      /* the destination directory, NUL-terminated */
    size_t       len;       /* the source directory's length, no "/" */
    vln_uint_t   access;
} vln_http_dav_copy_t;


static vln_int_t vln_http_dav_copy_tree(vln_http_request_t *r,
    vln_str_t *path, vln_http_dav_copy_t *copy, vln_uint_t access);
static vln_int_t vln_http_dav_copy_dir(vln_tree_ctx_t *ctx, vln_str_t *path);
static vln_int_t vln_http_dav_copy_dir_time(vln_tree_ctx_t *ctx,
    vln_str_t *path);
static vln_int_t vln_http_dav_copy_file(vln_tree_ctx_t *ctx,
    vln_str_t *path);
static vln_int_t vln_http_dav_copy_skip(vln_tree_ctx_t *ctx,
    vln_str_t *path);


vln_int_t
vln_http_dav_destination(vln_str_t *dest, vln_str_t *host, vln_uint_t ssl,
    vln_str_t *uri)
{
    u_char  *p, *last, *h;
    size_t   scheme;

    p = dest->data;
    last = p + dest->len;

    if (dest->len && p[0] == '/') {
        *uri = *dest;
        return VLN_OK;
    }

    if (ssl) {
        scheme = sizeof("https://") - 1;
        if (dest->len < scheme
            || vln_strncasecmp(p, (u_char *) "https://", scheme) != 0)
        {
            return VLN_ERROR;
        }

    } else {
        scheme = sizeof("http://") - 1;
        if (dest->len < scheme
            || vln_strncasecmp(p, (u_char *) "http://", scheme) != 0)
        {
            return VLN_ERROR;
        }
    }

    h = p + scheme;

    /* the whole host, not a prefix: "localhost.evil.test" is another
     * server than "localhost" */
    if ((size_t) (last - h) < host->len
        || vln_strncasecmp(h, host->data, host->len) != 0
        || (h + host->len < last && h[host->len] != ':'
            && h[host->len] != '/'))
    {
        return VLN_DECLINED;
    }

    p = h + host->len;

    if (p == last) {
        return VLN_ERROR;
    }

    if (*p == ':') {
        for (p++; p < last && *p >= '0' && *p <= '9'; p++) {
            /* void */
        }
    }

    if (p == last || *p != '/') {
        return VLN_ERROR;
    }

    uri->data = p;
    uri->len = last - p;

    return VLN_OK;
}


/* The length of a path without its NUL and a trailing "/". */
static size_t
vln_http_dav_bare_len(vln_str_t *path)
{
    size_t  len;

    // "/d/a/" has len 6 with its NUL and gives 4. A path of just "/" keeps its slash.
    len = path->len - 1;

    if (len > 1 && path->data[len - 1] == '/') {
        len--;
    }

    return len;
}


/* The length of the parent of path[0..len): 1 for "/", 0 above it. */
static size_t
vln_http_dav_parent_len(u_char *path, size_t len)
{
    if (len <= 1) {
        return 0;
    }

    // From "/d/a" the scan stops behind the last slash at 3 and 2 is returned; the next calls give
    // 1 for "/" and then 0, which ends the loop in vln_http_dav_inside(). A name without a slash
    // gives 0 at once.
    while (len > 0 && path[len - 1] != '/') {
        len--;
    }

    if (len <= 1) {
        return len;
    }

    return len - 1;
}


/*
 * Whether any existing ancestor of path[0..len) is the object fi.  Names
 * are followed, so a symlink or a hard-linked directory on the way is
 * seen for what it is.
 */
static vln_uint_t
vln_http_dav_inside(u_char *path, size_t len, vln_file_info_t *fi)
{
    u_char           saved;
    vln_uint_t       found;
    vln_file_info_t  ai;

    // The climb starts at the parent, so path itself is not compared. It must come without a
    // trailing slash, or the first parent would be the path itself.
    for (len = vln_http_dav_parent_len(path, len);
         len;
         len = vln_http_dav_parent_len(path, len))
    {
        // The buffer is cut in place to name the ancestor and put back before the result is used,
        // so the caller finds its path unchanged. An ancestor that does not exist counts as no
        // match and the climb goes on.
        saved = path[len];
        path[len] = '\0';
        found = vln_file_info(path, &ai) != 0 && vln_file_same(&ai, fi);
        path[len] = saved;

        if (found) {
            return 1;
        }
    }

    return 0;
}


static vln_int_t
vln_http_dav_invalid(vln_http_request_t *r, vln_str_t *dest)
{
    vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                  "client sent invalid \"Destination\" header: \"%V\"", dest);

    return VLN_HTTP_BAD_REQUEST;
}


// Shared refusal for a destination that clashes with a collection. The caller picks the status:
// forbidden for one tree inside the other, conflict for a directory named without its slash.
static vln_int_t
vln_http_dav_to_collection(vln_http_request_t *r, vln_str_t *dest,
    vln_int_t status)
{
    vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                  "\"%V\" could not be %Ved to collection \"%V\"",
                  &r->uri, &r->method_name, dest);

    return status;
}


/* The destination URI of r, checked.  VLN_OK or a status. */
static vln_int_t
vln_http_dav_destination_uri(vln_http_request_t *r, vln_str_t *duri)
{
    vln_int_t                  rc;
    vln_str_t                 *dest, args;
    vln_uint_t                 ssl;
    vln_http_core_loc_conf_t  *clcf;

    dest = &r->headers_in.destination->value;

    // The host is needed only to check an absolute URI; a Destination that starts with a slash
    // works without a Host header.
    if (dest->len == 0 || dest->data[0] != '/') {
        if (r->headers_in.server.len == 0) {
            vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                          "client sent no \"Host\" header");
            return VLN_HTTP_BAD_REQUEST;
        }
    }

#if (VLN_HTTP_SSL)
    ssl = r->connection->ssl ? 1 : 0;
#else
    ssl = 0;
#endif

    rc = vln_http_dav_destination(dest, &r->headers_in.server, ssl, duri);

    if (rc == VLN_DECLINED) {
        vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                      "\"Destination\" URI \"%V\" is handled by "
                      "different repository than the source URI", dest);
        return VLN_HTTP_BAD_REQUEST;
    }

    if (rc != VLN_OK) {
        return vln_http_dav_invalid(r, dest);
    }

    args.len = 0;
    args.data = NULL;

    if (vln_http_parse_unsafe_uri(r, duri, &args, VLN_HTTP_LOG_UNSAFE)
        != VLN_OK)
    {
        return vln_http_dav_invalid(r, dest);
    }

    // Both URIs end in a slash or neither does. vln_http_dav_copy_move() builds on this, taking
    // the slash on the destination path as the sign that a collection is meant.
    if ((r->uri.data[r->uri.len - 1] == '/')
        != (duri->data[duri->len - 1] == '/'))
    {
        vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                      "both URI \"%V\" and \"Destination\" URI \"%V\" "
                      "should be either collections or non-collections",
                      &r->uri, dest);
        return VLN_HTTP_CONFLICT;
    }

    clcf = (vln_http_core_loc_conf_t *)
               r->loc_conf[vln_http_core_module.ctx_index];

    // VLN_MAX_SIZE_T_VALUE has to be excepted: practically any length is below it, so the
    // comparison would refuse each Destination.
    if (clcf->alias && clcf->alias != VLN_MAX_SIZE_T_VALUE
        && duri->len < clcf->alias)
    {
        return vln_http_dav_invalid(r, dest);
    }

    return VLN_OK;
}


/* Depth and Overwrite of r.  VLN_OK with *overwrite, or a status. */
static vln_int_t
vln_http_dav_copy_headers(vln_http_request_t *r, vln_uint_t *overwrite)
{
    vln_int_t           depth;
    vln_header_line_t  *h;

    depth = vln_http_dav_depth(r, VLN_HTTP_DAV_INFINITY_DEPTH);

    if (r->method == VLN_HTTP_MOVE) {
        if (depth != VLN_HTTP_DAV_INFINITY_DEPTH) {
            vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                          "\"Depth\" header must be infinity");
            return VLN_HTTP_BAD_REQUEST;
        }

    } else if (depth != 0 && depth != VLN_HTTP_DAV_INFINITY_DEPTH) {
        vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                      "\"Depth\" header must be 0 or infinity");
        return VLN_HTTP_BAD_REQUEST;
    }

    h = r->headers_in.overwrite;
    *overwrite = 1;

    if (h) {
        if (h->value.len == 1) {
            // Setting bit 0x20 folds the case: 'T' is 0x54 and becomes 0x74, which is 't'. A value
            // of another length or letter is refused, and no header at all means overwrite.
            switch (h->value.data[0] | 0x20) {
            case 't':
                return VLN_OK;
            case 'f':
                *overwrite = 0;
                return VLN_OK;
            }
        }

        vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                      "client sent invalid \"Overwrite\" header: \"%V\"",
                      &h->value);
        return VLN_HTTP_BAD_REQUEST;
    }

    return VLN_OK;
}


vln_int_t
vln_http_dav_copy_move(vln_http_request_t *r)
{
    size_t                    len, root;
    vln_int_t                 rc;
    vln_err_t                 err;
    vln_str_t                 path, duri, uri, *dest;
    vln_uint_t                overwrite, slash, dir, exists, link;
    vln_file_info_t           fi, di, li;
    vln_copy_file_t           cf;
    vln_ext_rename_file_t     ext;
    vln_http_dav_copy_t       copy;
    vln_http_dav_loc_conf_t  *dlcf;

    if (r->headers_in.content_length_n > 0 || r->headers_in.chunked) {
        vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                      "COPY and MOVE with body are unsupported");
        return VLN_HTTP_UNSUPPORTED_MEDIA_TYPE;
    }

    if (r->headers_in.destination == NULL) {
        vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                      "client sent no \"Destination\" header");
        return VLN_HTTP_BAD_REQUEST;
    }

    dest = &r->headers_in.destination->value;

    rc = vln_http_dav_destination_uri(r, &duri);
    if (rc != VLN_OK) {
        return rc;
    }

    rc = vln_http_dav_copy_headers(r, &overwrite);
    if (rc != VLN_OK) {
        return rc;
    }

    if (vln_http_map_uri_to_path(r, &path, &root, 0) == NULL) {
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    // The mapping works from r->uri, so the destination is put there for one call. It is restored
    // on the failure path too, because the messages and the slash test below need the source URI.
    uri = r->uri;
    r->uri = duri;

    if (vln_http_map_uri_to_path(r, &copy.path, &root, 0) == NULL) {
        r->uri = uri;
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    r->uri = uri;

    // Done before lengths are taken and names compared, so that a doubled slash does not make
    // equal paths look different.
    vln_http_dav_collapse_slashes(&path);
    vln_http_dav_collapse_slashes(&copy.path);

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "http copy from: \"%s\"", path.data);

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "http copy to: \"%s\"", copy.path.data);

    // The destination loses its trailing slash and the variable remembers it. "/d/b/" with len 6
    // becomes "/d/b" with len 5, so copy.path.len - 1 remains the string length.
    slash = 0;
    len = copy.path.len - 1;

    if (len > 1 && copy.path.data[len - 1] == '/') {
        slash = 1;
        copy.path.len--;
        copy.path.data[copy.path.len - 1] = '\0';
    }

    len = vln_http_dav_bare_len(&path);

    if (len == copy.path.len - 1
        && vln_strncmp(path.data, copy.path.data, len) == 0)
    {
        goto same;
    }

    // Settled by name, before any file is looked at. With "/d/a" and "/d/a/b" the byte after the
    // shorter name is '/', so one holds the other; with "/d/a" and "/d/ab" it is 'b' and they are
    // separate.
    if (slash) {
        size_t  dlen = copy.path.len - 1;

        if ((len < dlen && vln_strncmp(path.data, copy.path.data, len) == 0
             && copy.path.data[len] == '/')
            || (dlen < len
                && vln_strncmp(path.data, copy.path.data, dlen) == 0
                && path.data[dlen] == '/'))
        {
            return vln_http_dav_to_collection(r, dest, VLN_HTTP_FORBIDDEN);
        }
    }

    /* the destination name itself: a symlink there is replaced, never
     * written through */
    exists = 0;
    link = 0;
    dir = 0;

    if (vln_link_info(copy.path.data, &li) != 0) {
        exists = 1;
        link = vln_is_link(&li);
        dir = vln_is_dir(&li);

        if (dir && !slash) {
            return vln_http_dav_to_collection(r, dest, VLN_HTTP_CONFLICT);
        }

        if (!overwrite) {
            vln_log_error(VLN_LOG_ERR, r->connection->log,
                          win32::ERROR_ALREADY_EXISTS,
                          "\"%s\" could not be created", copy.path.data);
            return VLN_HTTP_PRECONDITION_FAILED;
        }

    } else {
        // Saved at once, before another call can replace it. Only a missing name lets the request
        // go on, and overwrite is then cleared because there is nothing to remove.
        err = vln_errno;

        if (err != win32::ERROR_FILE_NOT_FOUND) {
            return vln_http_dav_fail(r, err, VLN_HTTP_NOT_FOUND,
                                     vln_link_info_n, copy.path.data);
        }

        overwrite = 0;
    }

    // Unlike vln_link_info() this follows a link, so a linked source is judged by what it points
    // to. Zero means failure here, as with the other calls that report through vln_errno in this
    // function.
    if (vln_file_info(path.data, &fi) == 0) {
        return vln_http_dav_fail(r, vln_errno, VLN_HTTP_NOT_FOUND,
                                 vln_file_info_n, path.data);
    }

    /* the same object under another name (a hard or symbolic link) */
    if (exists && vln_file_info(copy.path.data, &di) != 0
        && vln_file_same(&fi, &di))
    {
        goto same;
    }

    if (vln_is_dir(&fi)) {

        if (r->uri.data[r->uri.len - 1] != '/') {
            vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                          "\"%V\" is collection", &r->uri);
            return VLN_HTTP_BAD_REQUEST;
        }

        /* one tree inside the other through a link */
        if (vln_http_dav_inside(copy.path.data, copy.path.len - 1, &fi)
            || (exists && !link && vln_file_info(copy.path.data, &di) != 0
                && vln_http_dav_inside(path.data, len, &di)))
        {
            // A destination that is a link is left out of the second test, because only the link
            // would be removed and not the tree behind it.
            return vln_http_dav_to_collection(r, dest, VLN_HTTP_FORBIDDEN);
        }
    }

    dlcf = (vln_http_dav_loc_conf_t *)
               r->loc_conf[vln_http_dav_module.ctx_index];

    // The old destination goes only now, after the checks. A link is removed so that nothing is
    // written through it, and whatever is there is removed when a directory takes its place. A
    // plain file replaced by a plain file is left to the copy or rename call below.
    if (overwrite && (link || vln_is_dir(&fi))) {
        vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                      "http delete: \"%s\"", copy.path.data);

        rc = vln_http_dav_remove(r, &copy.path, dir && !link);

        if (rc != VLN_OK) {
            return rc;
        }
    }

    if (vln_is_dir(&fi)) {

        // The source's slash is cut here and len again counts the NUL, the form in which
        // vln_http_dav_copy_tree() and vln_http_dav_remove() are given the path.
        path.len = len + 1;
        path.data[len] = '\0';

        // A rename moves the whole tree in one step. If it fails, for example across volumes, no
        // error is reported and the request goes on with a copy.
        if (r->method == VLN_HTTP_MOVE) {
            if (vln_rename_file(path.data, copy.path.data) != 0) {
                return VLN_HTTP_CREATED;
            }
        }

        // A failure to make the top directory ends the request, whereas vln_http_dav_copy_dir()
        // logs one further down and goes on.
        if (vln_create_dir(copy.path.data,
                           vln_http_dav_dir_access(dlcf->access))
            == 0)
        {
            return vln_http_dav_fail(r, vln_errno, VLN_HTTP_NOT_FOUND,
                                     vln_create_dir_n, copy.path.data);
        }

        copy.len = len;

        rc = vln_http_dav_copy_tree(r, &path, &copy, dlcf->access);
        if (rc != VLN_OK) {
            return rc;
        }

        if (r->method == VLN_HTTP_MOVE) {
            rc = vln_http_dav_remove(r, &path, 1);

            if (rc != VLN_OK) {
                return rc;
            }
        }

        return VLN_HTTP_CREATED;
    }

    if (r->method == VLN_HTTP_MOVE) {

        dlcf = (vln_http_dav_loc_conf_t *)
                   r->loc_conf[vln_http_dav_module.ctx_index];

        ext.access = 0;
        ext.path_access = vln_http_dav_dir_access(dlcf->access);
        ext.time = -1;
        ext.create_path = 1;
        ext.delete_file = 0;
        ext.log = r->connection->log;

        // vln_ext_rename_file() is given lengths without the NUL, which both paths have counted
        // until now.
        path.len--;
        copy.path.len--;

        if (vln_ext_rename_file(&path, &copy.path, &ext) == VLN_OK) {
            return VLN_HTTP_NO_CONTENT;
        }

        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    /* the source's whole current size and time, not a listing's */
    cf.size = -1;
    cf.buf_size = 0;
    cf.access = dlcf->access;
    cf.time = -1;
    cf.log = r->connection->log;

    if (vln_copy_file(path.data, copy.path.data, &cf) == VLN_OK) {
        return VLN_HTTP_NO_CONTENT;
    }

    return VLN_HTTP_INTERNAL_SERVER_ERROR;

// Reached from the comparison by name and from the one by identity, in both cases before the
// destination is touched.
same:

    vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                  "both URI \"%V\" and \"Destination\" URI \"%V\" point to "
                  "the same location", &r->uri, dest);

    return VLN_HTTP_FORBIDDEN;
}


// Runs one walk over the source with the callbacks below. path must come without its slash, so
// that its length equals copy->len and the callbacks cut the right prefix. copy belongs to the
// caller and has to last only until the walk returns. A failed walk becomes an internal server
// error.
static vln_int_t
vln_http_dav_copy_tree(vln_http_request_t *r, vln_str_t *path,
    vln_http_dav_copy_t *copy, vln_uint_t access)
{
    vln_str_t       tree;
    vln_tree_ctx_t  ctx;

    copy->access = access;

    ctx.init_handler = NULL;
    ctx.file_handler = vln_http_dav_copy_file;
    ctx.pre_tree_handler = vln_http_dav_copy_dir;
    ctx.post_tree_handler = vln_http_dav_copy_dir_time;
    ctx.spec_handler = vln_http_dav_copy_skip;
    ctx.data = copy;
    ctx.alloc = 0;
    ctx.log = r->connection->log;

    tree.data = path->data;
    tree.len = path->len - 1;

    if (vln_walk_tree(&ctx, &tree) != VLN_OK) {
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    return VLN_OK;
}


/* The destination name of a walked entry (heap, NUL-terminated), or
 * null. */
static u_char *
vln_http_dav_copy_name(vln_tree_ctx_t *ctx, vln_str_t *path)
{
    u_char               *p, *name;
    size_t                len;
    vln_http_dav_copy_t  *copy;

    copy = (vln_http_dav_copy_t *) ctx->data;

    // With source "/d/a" (copy->len 4), destination "/x/b" (path.len 5) and entry "/d/a/s/f" (len
    // 8), 4 bytes of the destination are followed by "/s/f" and its NUL, giving "/x/b/s/f". The
    // sum of both lengths is more than is needed, as the source prefix is dropped. The caller
    // frees the result.
    len = copy->path.len + path->len;

    name = (u_char *) vln_alloc(len + 1, ctx->log);
    if (name == NULL) {
        return NULL;
    }

    p = vln_cpymem(name, copy->path.data, copy->path.len - 1);
    (void) vln_cpystrn(p, path->data + copy->len, path->len - copy->len + 1);

    return name;
}


// Set as the pre-tree handler, so that a directory exists before its entries are copied into it.
// Lack of memory aborts the walk; a failed create is logged and the walk continues.
static vln_int_t
vln_http_dav_copy_dir(vln_tree_ctx_t *ctx, vln_str_t *path)
{
    u_char               *dir;
    vln_http_dav_copy_t  *copy;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, ctx->log, 0,
                  "http copy dir: \"%s\"", path->data);

    dir = vln_http_dav_copy_name(ctx, path);
    if (dir == NULL) {
        return VLN_ABORT;
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, ctx->log, 0,
                  "http copy dir to: \"%s\"", dir);

    copy = (vln_http_dav_copy_t *) ctx->data;

    if (vln_create_dir(dir, vln_http_dav_dir_access(copy->access)) == 0) {
        vln_log_error(VLN_LOG_CRIT, ctx->log, vln_errno,
                      vln_create_dir_n " \"%s\" failed", dir);
    }

    vln_free(dir);

    return VLN_OK;
}


// Gives the copied directory the time held in ctx->mtime. As the post-tree handler it runs after
// the contents are in place, because adding entries would change the directory's time again. Only
// lack of memory stops the walk; other failures are logged.
static vln_int_t
vln_http_dav_copy_dir_time(vln_tree_ctx_t *ctx, vln_str_t *path)
{
    u_char    *dir;
    vln_fd_t   fd;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, ctx->log, 0,
                  "http copy dir time: \"%s\"", path->data);

    dir = vln_http_dav_copy_name(ctx, path);
    if (dir == NULL) {
        return VLN_ABORT;
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, ctx->log, 0,
                  "http copy dir time to: \"%s\"", dir);

    fd = vln_open_file(dir, VLN_FILE_RDWR, VLN_FILE_OPEN, 0);

    if (fd == VLN_INVALID_FILE) {
        vln_log_error(VLN_LOG_CRIT, ctx->log, vln_errno,
                      "CreateFile() \"%s\" failed", dir);
        // There is no handle to close, only the name to free.
        goto failed;
    }

    if (vln_set_file_time(NULL, fd, ctx->mtime) != VLN_OK) {
        vln_log_error(VLN_LOG_ALERT, ctx->log, vln_errno,
                      vln_set_file_time_n " \"%s\" failed", dir);
    }

    if (vln_close_file(fd) == 0) {
        vln_log_error(VLN_LOG_ALERT, ctx->log, vln_errno,
                      vln_close_file_n " \"%s\" failed", dir);
    }

failed:

    vln_free(dir);

    return VLN_OK;
}


// Copies one walked file with the access chosen for the request. The destination name is freed
// here for each entry, so memory does not grow with the size of the tree.
static vln_int_t
vln_http_dav_copy_file(vln_tree_ctx_t *ctx, vln_str_t *path)
{
    u_char               *file;
    vln_copy_file_t       cf;
    vln_http_dav_copy_t  *copy;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, ctx->log, 0,
                  "http copy file: \"%s\"", path->data);

    file = vln_http_dav_copy_name(ctx, path);
    if (file == NULL) {
        return VLN_ABORT;
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, ctx->log, 0,
                  "http copy file to: \"%s\"", file);

    copy = (vln_http_dav_copy_t *) ctx->data;

    /* the size and time of the file itself: a listed symlink shows its
     * own, which would cut the copy of what it points to */
    cf.size = -1;
    cf.buf_size = 0;
    cf.access = copy->access;
    cf.time = -1;
    cf.log = ctx->log;

    (void) vln_copy_file(path->data, file, &cf);

    vln_free(file);

    return VLN_OK;
}


// Takes what the walk passes to spec_handler. Returning VLN_OK without doing anything leaves such
// entries out of the copy and lets the walk continue.
static vln_int_t
vln_http_dav_copy_skip(vln_tree_ctx_t *ctx, vln_str_t *path)
{
    (void) ctx;
    (void) path;

    return VLN_OK;
}
