/*
 * index: a URI that ends in "/" is restarted (internal redirect) on the
 * first of the index names that exists in the directory.  A name that
 * starts with "/" is a URI of its own, taken without a look at the disk.
 */
#include "vln_http.h"
#include "vln_http_file.h"
#include "vln_http_internal_redirect.h"


// Finds the index page for a directory URI and restarts the request on it instead of sending the
// file itself. The directive fills an array of names, literals or compiled scripts; merging gives
// a parent's list to levels without one; the content handler walks it in order. A relative
// candidate is written behind the directory's path, in a buffer that later names reuse while it is
// large enough, and is opened as a test only. The first success becomes a redirect, an absent file
// moves on to the next name, and other errors end the search. Relative literals are stored with
// their NUL counted in the length, which the handler relies on.
typedef struct {
    vln_str_t     name;
    /* the compiled name when it holds variables, else null */
    vln_array_t  *lengths;
    vln_array_t  *values;
} vln_http_index_name_t;


typedef struct {
    vln_array_t  *names;        /* of vln_http_index_name_t */
    size_t        name_room;    /* the longest name without variables */
} vln_http_index_conf_t;


/* Room kept after a computed name beyond its own length and NUL. */
#define VLN_HTTP_INDEX_ROOM  16


static vln_int_t vln_http_index_handler(vln_http_request_t *r);
static vln_int_t vln_http_index_failed(vln_http_request_t *r,
    vln_http_core_loc_conf_t *clcf, vln_open_file_info_t *of, u_char *path,
    u_char *name, vln_uint_t *dir_tested);
static vln_int_t vln_http_index_test_dir(vln_http_request_t *r,
    vln_http_core_loc_conf_t *clcf, u_char *path, u_char *last);
static vln_int_t vln_http_index_redirect(vln_http_request_t *r,
    vln_http_core_loc_conf_t *clcf, vln_str_t *path, size_t root,
    u_char *name, size_t len);
static void *vln_http_index_create_loc_conf(vln_conf_t *cf);
static char *vln_http_index_merge_loc_conf(vln_conf_t *cf, void *parent,
    void *child);
static vln_int_t vln_http_index_init(vln_conf_t *cf);
static char *vln_http_index_set_index(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);


static vln_command_t  vln_http_index_commands[] = {

    { vln_string("index"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_1MORE,
      vln_http_index_set_index,
      VLN_HTTP_LOC_CONF_OFFSET,
      0,
      NULL },

    vln_null_command
};


static vln_http_module_t  vln_http_index_module_ctx = {
    NULL,                                  /* preconfiguration */
    vln_http_index_init,                   /* postconfiguration */

    NULL,                                  /* create main configuration */
    NULL,                                  /* init main configuration */

    NULL,                                  /* create server configuration */
    NULL,                                  /* merge server configuration */

    vln_http_index_create_loc_conf,        /* create location configuration */
    vln_http_index_merge_loc_conf          /* merge location configuration */
};


vln_module_t  vln_http_index_module = {
    VLN_MODULE_V1,
    &vln_http_index_module_ctx,            /* module context */
    vln_http_index_commands,               /* module directives */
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


// Returns VLN_DECLINED when the URI, the method or the list rules an index out, or when the names
// run out, so that another content handler can deal with the directory.
static vln_int_t
vln_http_index_handler(vln_http_request_t *r)
{
    u_char                    *name;
    size_t                     len, reserve, allocated, root;
    vln_int_t                  rc;
    vln_str_t                  path, uri;
    vln_uint_t                 i, dir_tested;
    vln_open_file_info_t       of;
    vln_http_index_name_t     *index;
    vln_http_index_conf_t     *ilcf;
    vln_http_core_loc_conf_t  *clcf;
    vln_http_script_engine_t   e;

    if (r->uri.data[r->uri.len - 1] != '/') {
        return VLN_DECLINED;
    }

    // POST is let through as well, since the redirect may end in a location that accepts it.
    if (!(r->method & (VLN_HTTP_GET|VLN_HTTP_HEAD|VLN_HTTP_POST))) {
        return VLN_DECLINED;
    }

    ilcf = (vln_http_index_conf_t *)
               r->loc_conf[vln_http_index_module.ctx_index];
    clcf = (vln_http_core_loc_conf_t *)
               r->loc_conf[vln_http_core_module.ctx_index];

    if (ilcf->names == NULL || ilcf->names->nelts == 0) {
        return VLN_DECLINED;
    }

    // With nothing allocated, the first relative name forces the mapping that sets path, root and
    // name.
    allocated = 0;
    root = 0;
    dir_tested = 0;
    name = NULL;
    path.data = NULL;
    path.len = 0;
    len = 0;

    index = (vln_http_index_name_t *) ilcf->names->elts;

    for (i = 0; i < ilcf->names->nelts; i++) {

        if (index[i].lengths == NULL) {

            // An absolute literal ends the walk at once, so names behind it are never tried. The
            // query string goes along unchanged.
            if (index[i].name.data[0] == '/') {
                return vln_http_internal_redirect(r, &index[i].name,
                                                  &r->args);
            }

            // The room of the longest literal is requested even for a short one, so that one
            // mapping can serve the literals that follow.
            reserve = ilcf->name_room;
            len = index[i].name.len;

        } else {
            vln_memzero(&e, sizeof(vln_http_script_engine_t));

            e.ip = (u_char *) index[i].lengths->elts;
            e.request = r;
            e.flushed = 1;

            /* one byte for the NUL */
            len = vln_http_script_run_lengths(&e) + 1;

            // A script that yields 8 bytes gives a len of 9 and a reserve of 25; the surplus lets
            // a slightly longer name later in the list use the same buffer.
            reserve = len + VLN_HTTP_INDEX_ROOM;
        }

        // The URI is mapped again only when the present buffer is too small. path.data and name
        // both move to the new buffer, so pointers into the old one must not be kept across this
        // step.
        if (reserve > allocated) {
            name = vln_http_map_uri_to_path(r, &path, &root, reserve);
            if (name == NULL) {
                return VLN_HTTP_INTERNAL_SERVER_ERROR;
            }

            // This needs path.len as the mapping left it; further down it is overwritten with the
            // length of the candidate's path.
            allocated = path.data + path.len - name;
        }

        if (index[i].values == NULL) {
            /* the stored name carries its NUL */
            vln_memcpy(name, index[i].name.data, index[i].name.len);

            // The stored length includes the NUL: "index.html" is kept as 11 bytes, the copy ends
            // the string, and the path ends 10 bytes after name.
            path.len = (name + index[i].name.len - 1) - path.data;

        } else {
            vln_memzero(&e, sizeof(vln_http_script_engine_t));

            // The second pass writes the value itself straight into the path buffer. Its limit is
            // len - 1, which keeps the last byte free for the NUL written below.
            e.ip = (u_char *) index[i].values->elts;
            e.request = r;
            e.flushed = 1;
            e.pos = name;
            e.buf.data = name;
            e.buf.len = len - 1;
            e.end = name + len - 1;

            if (vln_http_script_run_values(&e, &uri) != VLN_OK) {
                return VLN_HTTP_INTERNAL_SERVER_ERROR;
            }

            if (uri.data != name) {
                /* a full name: a path of its own, never a file here */
                return VLN_HTTP_INTERNAL_SERVER_ERROR;
            }

            // Whether a name with variables is absolute shows only after it has been evaluated, so
            // the test made for literals is repeated here.
            if (*name == '/') {
                return vln_http_internal_redirect(r, &uri, &r->args);
            }

            // len is set again from what was really written, with one byte for the NUL. Both
            // branches thus leave len counting the NUL, and the redirect below can take len - 1 in
            // either case.
            len = uri.len + 1;
            name[uri.len] = '\0';
            path.len = (name + uri.len) - path.data;
        }

        vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                      "open index \"%V\"", &path);

        vln_http_open_file_info_init(clcf, &of);
        // Only the file's existence matters here; serving it is left to the location that the
        // redirect ends in.
        of.test_only = 1;

        if (vln_http_set_disable_symlinks(r, clcf, &path, &of) != VLN_OK) {
            return VLN_HTTP_INTERNAL_SERVER_ERROR;
        }

        if (vln_open_cached_file(clcf->open_file_cache, &path, &of, r->pool)
            != VLN_OK)
        {
            rc = vln_http_index_failed(r, clcf, &of, path.data, name,
                                       &dir_tested);
            // Only VLN_DECLINED continues the walk; other results are final and become the
            // handler's own.
            if (rc == VLN_DECLINED) {
                continue;
            }

            return rc;
        }

        return vln_http_index_redirect(r, clcf, &path, root, name, len - 1);
    }

    return VLN_DECLINED;
}


/* An index name that could not be opened: VLN_DECLINED to try the next
 * name, or the status that ends the search. */
static vln_int_t
vln_http_index_failed(vln_http_request_t *r, vln_http_core_loc_conf_t *clcf,
    vln_open_file_info_t *of, u_char *path, u_char *name,
    vln_uint_t *dir_tested)
{
    vln_int_t  rc;
    vln_err_t  err;

    // Without an error code the failure is an internal one and says nothing about the file, so no
    // other name is tried.
    if (of->err == 0) {
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, of->err,
                  "%s \"%s\" failed", of->failed, path);

    err = vln_http_open_file_err(of);

    // A file that exists but may not be read ends the search with a 403, even if a later name
    // could be opened.
    if (err == win32::ERROR_ACCESS_DENIED) {
        vln_log_error(VLN_LOG_ERR, r->connection->log, of->err,
                      "\"%s\" is forbidden", path);
        return VLN_HTTP_FORBIDDEN;
    }

    // Here the path leading to the file does not resolve, so the 404 is given without the separate
    // directory test. log_not_found silences only the log line, not the status.
    if (err == win32::ERROR_PATH_NOT_FOUND
        || err == win32::ERROR_BAD_PATHNAME)
    {
        if (clcf->log_not_found) {
            vln_log_error(VLN_LOG_ERR, r->connection->log, of->err,
                          "\"%s\" is not found", path);
        }

        return VLN_HTTP_NOT_FOUND;
    }

    // The flag lives in the handler and spans the whole walk, so several absent names cost one
    // directory test. It is set only after success, because a failed test ends the search anyway.
    if (!*dir_tested) {
        rc = vln_http_index_test_dir(r, clcf, path, name - 1);
        if (rc != VLN_OK) {
            return rc;
        }

        *dir_tested = 1;
    }

    // This comes after the directory test on purpose: an absent name may lead to the next one only
    // once the directory has passed.
    if (err == win32::ERROR_FILE_NOT_FOUND) {
        return VLN_DECLINED;
    }

    vln_log_error(VLN_LOG_CRIT, r->connection->log, of->err,
                  "%s \"%s\" failed", of->failed, path);

    return VLN_HTTP_INTERNAL_SERVER_ERROR;
}


/*
 * Whether the directory the names are looked for in exists, once per
 * request: a missing directory is a 404 of its own rather than a
 * listing's or the core's 403.  last is the byte before the name.
 */
static vln_int_t
vln_http_index_test_dir(vln_http_request_t *r, vln_http_core_loc_conf_t *clcf,
    u_char *path, u_char *last)
{
    u_char                c;
    vln_str_t             dir;
    vln_open_file_info_t  of;

    /* an alias without its trailing "/" leaves no "/" before the name */
    if (*last != '/' || last == path) {
        last++;
    }

    // The buffer is cut in place, and the byte saved in c is put back on every way out because the
    // caller goes on using the path. For "C:/www/a/index.html" the cut falls on the "/" before the
    // name and leaves "C:/www/a". For an alias "C:/data" without its slash, last has moved to the
    // first byte of the name and "C:/data" is left.
    c = *last;
    *last = '\0';

    dir.len = last - path;
    dir.data = path;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "http index check dir: \"%V\"", &dir);

    vln_memzero(&of, sizeof(vln_open_file_info_t));

    // Zero is not the value for "no file", so the handle is set explicitly after the record is
    // cleared.
    of.fd = VLN_INVALID_FILE;
    of.test_dir = 1;
    of.test_only = 1;
    of.valid = clcf->open_file_cache_valid;
    of.errors = clcf->open_file_cache_errors ? 1 : 0;

    if (vln_http_set_disable_symlinks(r, clcf, &dir, &of) != VLN_OK) {
        *last = c;
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    if (vln_open_cached_file(clcf->open_file_cache, &dir, &of, r->pool)
        != VLN_OK)
    {
        if (of.err == 0) {
            *last = c;
            return VLN_HTTP_INTERNAL_SERVER_ERROR;
        }

        // The messages here and below print the directory as a NUL-terminated string, so they have
        // to come before the saved byte is restored.
        if (of.err == win32::ERROR_FILE_NOT_FOUND) {
            if (clcf->log_not_found) {
                vln_log_error(VLN_LOG_ERR, r->connection->log, of.err,
                              "\"%s\" is not found", dir.data);
            }

            *last = c;
            return VLN_HTTP_NOT_FOUND;
        }

        // A denied directory is taken as present: the search goes on, and the names decide the
        // result.
        if (of.err == win32::ERROR_ACCESS_DENIED) {
            *last = c;
            return VLN_OK;
        }

        vln_log_error(VLN_LOG_CRIT, r->connection->log, of.err,
                      "%s \"%s\" failed", of.failed, dir.data);

        *last = c;
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    if (of.is_dir) {
        *last = c;
        return VLN_OK;
    }

    /* the path is still cut at the directory's end: that is what to name */
    vln_log_error(VLN_LOG_ALERT, r->connection->log, 0,
                  "\"%s\" is not a directory", path);

    *last = c;

    return VLN_HTTP_INTERNAL_SERVER_ERROR;
}


/* Restarts r on its URI followed by the name found (len bytes). */
static vln_int_t
vln_http_index_redirect(vln_http_request_t *r, vln_http_core_loc_conf_t *clcf,
    vln_str_t *path, size_t root, u_char *name, size_t len)
{
    u_char     *p;
    vln_str_t   uri;

    uri.len = r->uri.len + len;

    // Without an alias the path is the root followed by the URI and the name, so the new URI
    // already stands in the buffer. With root "C:/www" (6 bytes), URI "/a/" and "index.html", the
    // text from offset 6 is "/a/index.html", 3 + 10 = 13 bytes.
    if (!clcf->alias) {
        uri.data = path->data + root;

    } else {
        // An alias replaces part of the URI in the path, so the new URI cannot be taken from there
        // and is joined from its two pieces. It is counted by length and gets no NUL.
        uri.data = (u_char *) vln_pnalloc(r->pool, uri.len);
        if (uri.data == NULL) {
            return VLN_HTTP_INTERNAL_SERVER_ERROR;
        }

        p = vln_cpymem(uri.data, r->uri.data, r->uri.len);
        vln_memcpy(p, name, len);
    }

    return vln_http_internal_redirect(r, &uri, &r->args);
}


static void *
vln_http_index_create_loc_conf(vln_conf_t *cf)
{
    vln_http_index_conf_t  *conf;

    conf = (vln_http_index_conf_t *)
               vln_palloc(cf->pool, sizeof(vln_http_index_conf_t));
    if (conf == NULL) {
        return NULL;
    }

    // A null list marks a level without the directive, which merging tests for; the pool memory is
    // not relied on to be zero.
    conf->names = NULL;
    conf->name_room = 0;

    return conf;
}


static char *
vln_http_index_merge_loc_conf(vln_conf_t *cf, void *parent, void *child)
{
    vln_http_index_conf_t  *prev, *conf;
    vln_http_index_name_t  *index;

    prev = (vln_http_index_conf_t *) parent;
    conf = (vln_http_index_conf_t *) child;

    // The default is stored in the parent, not in the child, so the levels below that parent share
    // one array instead of building one each.
    if (prev->names == NULL) {
        prev->names = vln_array_create(cf->pool, 1,
                                       sizeof(vln_http_index_name_t));
        if (prev->names == NULL) {
            return VLN_CONF_ERROR;
        }

        index = (vln_http_index_name_t *) vln_array_push(prev->names);
        if (index == NULL) {
            return VLN_CONF_ERROR;
        }

        /* with its NUL */
        index->name.len = sizeof("index.html");
        index->name.data = (u_char *) "index.html";
        index->lengths = NULL;
        index->values = NULL;

        prev->name_room = sizeof("index.html");
    }

    // A level's own list replaces the inherited one; the two are never joined. An inherited array
    // is shared by pointer, so adding to it after the merge would change the other levels too. The
    // room goes with it because the handler sizes its buffer by it.
    if (conf->names == NULL) {
        conf->names = prev->names;
        conf->name_room = prev->name_room;
    }

    return VLN_CONF_OK;
}


static vln_int_t
vln_http_index_init(vln_conf_t *cf)
{
    return vln_http_add_content_handler(cf, vln_http_index_handler);
}


/* Several index directives at one level make one list. */
static char *
vln_http_index_set_index(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_str_t                  *value;
    vln_uint_t                  i, n;
    vln_array_t                *flushes;
    vln_http_index_name_t      *index;
    vln_http_index_conf_t      *ilcf;
    vln_http_script_compile_t   sc;

    (void) cmd;

    ilcf = (vln_http_index_conf_t *) conf;

    if (ilcf->names == NULL) {
        ilcf->names = vln_array_create(cf->pool, 2,
                                       sizeof(vln_http_index_name_t));
        if (ilcf->names == NULL) {
            return VLN_CONF_ERROR;
        }
    }

    value = (vln_str_t *) cf->args->elts;

    // Counting starts at 1 because the first word is the directive's own name.
    for (i = 1; i < cf->args->nelts; i++) {

        // The handler redirects to an absolute name without testing it, so names after it in the
        // directive would have no effect. That earns a warning only, and loading goes on.
        if (value[i].data[0] == '/' && i != cf->args->nelts - 1) {
            vln_conf_log_error(VLN_LOG_WARN, cf, 0,
                               "only the last index in \"index\" "
                               "directive should be absolute");
        }

        if (value[i].len == 0) {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                               "index \"%V\" in \"index\" directive "
                               "is invalid", &value[i]);
            return VLN_CONF_ERROR;
        }

        index = (vln_http_index_name_t *) vln_array_push(ilcf->names);
        if (index == NULL) {
            return VLN_CONF_ERROR;
        }

        index->name.len = value[i].len;
        index->name.data = value[i].data;
        // Null scripts mark the name as a literal, and they stay null unless the compilation below
        // fills them.
        index->lengths = NULL;
        index->values = NULL;

        n = vln_http_script_variables_count(&value[i]);

        if (n == 0) {
            if (ilcf->name_room < index->name.len) {
                ilcf->name_room = index->name.len;
            }

            // An absolute name keeps its plain length because it is handed to the redirect as a
            // URI, where a counted NUL would become part of it.
            if (index->name.data[0] == '/') {
                continue;
            }

            /* the word is NUL-terminated by the parser: copied with it */
            index->name.len++;

            continue;
        }

        vln_memzero(&sc, sizeof(vln_http_script_compile_t));

        /* the names are evaluated afresh on every request */
        flushes = NULL;

        sc.cf = cf;
        sc.source = &value[i];
        sc.flushes = &flushes;
        // The compiler stores its results through these addresses inside the element just pushed,
        // so it has to finish before another push can move the array.
        sc.lengths = &index->lengths;
        sc.values = &index->values;
        sc.variables = n;
        sc.complete_lengths = 1;
        sc.complete_values = 1;

        if (vln_http_script_compile(&sc) != VLN_OK) {
            return VLN_CONF_ERROR;
        }
    }

    return VLN_CONF_OK;
}
