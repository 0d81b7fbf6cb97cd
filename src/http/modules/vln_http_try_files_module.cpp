/*
 * try_files: the files (or, with a trailing "/", directories) of a list
 * are tested in turn; the first that exists becomes the URI the later
 * phases serve, and when none does, the request is restarted on the
 * last parameter (a URI or a named location) or ends with its "=code".
 * A name built from variables that climbs out with ".." is never tested,
 * and such a fallback URI is a bad request.
 */
#include "vln_http.h"
#include "vln_http_file.h"
#include "vln_http_internal_redirect.h"


/* Room kept after a name beyond its own length. */
#define VLN_HTTP_TRY_FILES_ROOM  16


// Turns the directive's parameters into an array of names at configuration time and, for each
// request, writes them one after another behind the document root in a single path buffer. Names
// with variables are compiled to scripts that are run twice, first for the length and then for the
// text. Each name but the last is looked up through the open file cache; a match rewrites the
// request URI and lets the later phases go on. The last name is never looked up: it is the
// fallback, or gives way to the status code kept in the closing entry.
typedef struct {
    vln_array_t           *lengths;     /* null for a plain name */
    vln_array_t           *values;
    vln_str_t              name;        /* a plain name counts its NUL */

    // Set only in the closing entry of the array; 10 bits hold up to 1023, and the parser accepts
    // no more than 999.
    unsigned               code:10;
    unsigned               test_dir:1;
} vln_http_try_file_t;

// Null means the location has no try_files. As the module has no merge function, a nested location
// does not take over the list of the outer one.
typedef struct {
    vln_http_try_file_t   *try_files;   /* ended by an entry of no name */
} vln_http_try_files_loc_conf_t;


static vln_int_t vln_http_try_files_handler(vln_http_request_t *r);
static char *vln_http_try_files(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);
static void *vln_http_try_files_create_loc_conf(vln_conf_t *cf);
static vln_int_t vln_http_try_files_init(vln_conf_t *cf);


static vln_command_t  vln_http_try_files_commands[] = {

    { vln_string("try_files"),
      VLN_HTTP_LOC_CONF|VLN_HTTP_LIF_CONF|VLN_CONF_2MORE,
      vln_http_try_files,
      VLN_HTTP_LOC_CONF_OFFSET,
      0,
      NULL },

    vln_null_command
};


static vln_http_module_t  vln_http_try_files_module_ctx = {
    NULL,                                  /* preconfiguration */
    vln_http_try_files_init,               /* postconfiguration */

    NULL,                                  /* create main configuration */
    NULL,                                  /* init main configuration */

    NULL,                                  /* create server configuration */
    NULL,                                  /* merge server configuration */

    vln_http_try_files_create_loc_conf,    /* create location configuration */
    NULL                                   /* merge location configuration */
};


vln_module_t  vln_http_try_files_module = {
    VLN_MODULE_V1,
    &vln_http_try_files_module_ctx,        /* module context */
    vln_http_try_files_commands,           /* module directives */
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


/* Restarts r on the fallback path (the root already cut off). */
static vln_int_t
vln_http_try_files_fallback(vln_http_request_t *r, vln_str_t *path,
    vln_uint_t from_variables)
{
    vln_str_t  uri, args;

    // A named location is looked up by its whole text, "@" included, and so skips the parent check
    // and the splitting of arguments.
    if (path->data[0] == '@') {
        (void) vln_http_named_location(r, path);

        /* drops the reference the restart took */
        vln_http_finalize_request(r, VLN_DONE);
        return VLN_DONE;
    }

    // Only text that came through variables is checked; a fallback written out in the
    // configuration may contain "..".
    if (from_variables && vln_http_path_has_parent(path->data, path->len)) {
        vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                      "unsafe URI \"%V\" was detected", path);
        return VLN_HTTP_BAD_REQUEST;
    }

    // The split works on a copy of the string header, so a "?" in the fallback starts the new
    // arguments while path keeps its full length.
    uri = *path;
    vln_http_split_args(r, &uri, &args);

    (void) vln_http_internal_redirect(r, &uri, &args);

    vln_http_finalize_request(r, VLN_DONE);
    return VLN_DONE;
}


/* The URI of a found path (the root cut off).  VLN_OK or VLN_ERROR. */
static vln_int_t
vln_http_try_files_found(vln_http_request_t *r, vln_str_t *path, size_t alias,
    vln_uint_t test_dir)
{
    u_char  *p;

    // This value is a marker and not a prefix length. The found name then replaces the URI and is
    // to be appended to the alias; for a directory the URI stays as it was.
    if (alias == VLN_MAX_SIZE_T_VALUE) {
        if (!test_dir) {
            r->uri = *path;
            r->add_uri_to_alias = 1;
        }

    } else if (alias) {
        // The mapped path lacks the location prefix, so it is put back. With the prefix "/img/"
        // (alias 5), the URI "/img/a.png" and the found name "b.png", the new URI is "/img/b.png",
        // 5 + 5 = 10 bytes.
        p = (u_char *) vln_pnalloc(r->pool, alias + path->len);
        if (p == NULL) {
            r->uri.len = 0;
            return VLN_ERROR;
        }

        vln_memcpy(p, r->uri.data, alias);
        vln_memcpy(p + alias, path->data, path->len);

        r->uri.len = alias + path->len;
        r->uri.data = p;

    } else {
        // Nothing is copied: the URI now points into the path buffer.
        r->uri = *path;
    }

    // The extension belongs to the old URI until this call, and the content type depends on it.
    vln_http_set_exten(r);

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "try file uri: \"%V\"", &r->uri);

    return VLN_OK;
}


// VLN_DECLINED means both "nothing configured" and "found": either way the next handler carries
// on, in the second case with the new URI. A fallback returns VLN_DONE, because the request has
// already been restarted.
static vln_int_t
vln_http_try_files_handler(vln_http_request_t *r)
{
    size_t                          len, root, alias, reserve, allocated;
    u_char                         *name;
    vln_str_t                       path, value;
    vln_uint_t                      test_dir, unsafe;
    vln_http_try_file_t            *tf;
    vln_open_file_info_t            of;
    vln_http_script_engine_t        e;
    vln_http_core_loc_conf_t       *clcf;
    vln_http_try_files_loc_conf_t  *tlcf;

    tlcf = (vln_http_try_files_loc_conf_t *)
               r->loc_conf[vln_http_try_files_module.ctx_index];

    if (tlcf->try_files == NULL) {
        return VLN_DECLINED;
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "try files handler");

    allocated = 0;
    root = 0;
    name = NULL;
    /* suppress warnings */
    path.data = NULL;
    path.len = 0;

    tf = tlcf->try_files;

    clcf = (vln_http_core_loc_conf_t *)
               r->loc_conf[vln_http_core_module.ctx_index];

    alias = clcf->alias;

    for ( ;; ) {

        if (tf->lengths) {
            vln_memzero(&e, sizeof(vln_http_script_engine_t));

            e.ip = (u_char *) tf->lengths->elts;
            e.request = r;
            e.flushed = 1;

            /* 1 is for the terminating NUL */
            len = vln_http_script_run_lengths(&e) + 1;

        } else {
            len = tf->name.len;
        }

        // The mapping makes room for the root, the URI and the reserve, and the name is written
        // over the URI part, so only the excess is needed. For the URI "/a" and the name
        // "/index.html", len is 12, reserve is 10 and, with the spare room, 26 bytes are asked
        // for.
        if (!alias) {
            reserve = len > r->uri.len ? len - r->uri.len : 0;

        } else if (alias == VLN_MAX_SIZE_T_VALUE) {
            reserve = len;

        } else {
            // Under an alias only the URI after the prefix is in the path: for "/img/a.png" and
            // alias 5 that is 5 bytes, so a len of 16 needs a reserve of 11.
            reserve = len > r->uri.len - alias ? len - (r->uri.len - alias)
                                               : 0;
        }

        // The first pass must map even when reserve is 0, since there is no buffer yet. Later
        // names reuse the buffer until one does not fit; mapping again gives new memory, so name
        // has to be computed anew.
        if (reserve > allocated || !allocated) {

            /* 16 bytes are preallocation */
            allocated = reserve + VLN_HTTP_TRY_FILES_ROOM;

            if (vln_http_map_uri_to_path(r, &path, &root, allocated) == NULL) {
                return VLN_HTTP_INTERNAL_SERVER_ERROR;
            }

            name = path.data + root;
        }

        unsafe = 0;

        if (tf->values == NULL) {

            /* tf->name.len includes the terminating NUL */
            vln_memcpy(name, tf->name.data, tf->name.len);

            path.len = (name + tf->name.len - 1) - path.data;

        } else {
            // lengths and values are compiled together, so e was zeroed and its request set in the
            // length pass above. The buffer is limited to len - 1 bytes, which keeps the last one
            // for the NUL.
            e.ip = (u_char *) tf->values->elts;
            e.pos = name;
            e.buf.data = name;
            e.buf.len = len - 1;
            e.end = name + len - 1;
            e.flushed = 1;

            if (vln_http_script_run_values(&e, &value) != VLN_OK) {
                return VLN_HTTP_INTERNAL_SERVER_ERROR;
            }

            if (value.data != name) {
                /* a full name is a path of its own, never tested here */
                return VLN_HTTP_INTERNAL_SERVER_ERROR;
            }

            len = value.len;
            name[len] = '\0';

            /* a client's value must not climb out of the root */
            unsafe = vln_http_path_has_parent(name, len);

            // A name such as "$uri" repeats the prefix that the alias already stands for. With
            // alias 5, "/img/b.png" becomes "b.png": 10 - 5 + 1 = 6 bytes move, NUL included, and
            // memmove is needed because the ranges overlap. The ".." check has already seen the
            // full name.
            if (alias && alias != VLN_MAX_SIZE_T_VALUE
                && len >= alias
                && vln_strncmp(name, r->uri.data, alias) == 0)
            {
                vln_memmove(name, name + alias, len - alias + 1);
                len -= alias;
            }

            path.len = (name + len) - path.data;
        }

        // Saved before the step, because from here on tf is the following entry.
        test_dir = tf->test_dir;

        tf++;

        vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                      "trying to use %s: \"%s\" \"%s\"",
                      test_dir ? "dir" : "file", name, path.data);

        // The closing entry comes next, so the name just built is the fallback and must not be
        // tested as a file.
        if (tf->lengths == NULL && tf->name.len == 0) {

            if (tf->code) {
                return (vln_int_t) tf->code;
            }

            // Cutting the root off leaves the name alone, which is what a restart needs as its
            // URI.
            path.len -= root;
            path.data += root;

            return vln_http_try_files_fallback(r, &path,
                                               (tf - 1)->lengths != NULL);
        }

        // The name is skipped like a missing file, and the search goes on with the next one.
        if (unsafe) {
            vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                          "unsafe URI \"%s\" was detected", name);
            continue;
        }

        vln_http_open_file_info_init(clcf, &of);
        of.test_dir = !test_dir;
        // Existence and type are all that is needed here; the content handler opens the file for
        // itself.
        of.test_only = 1;

        if (vln_http_set_disable_symlinks(r, clcf, &path, &of) != VLN_OK) {
            return VLN_HTTP_INTERNAL_SERVER_ERROR;
        }

        if (vln_open_cached_file(clcf->open_file_cache, &path, &of, r->pool)
            != VLN_OK)
        {
            // A failure without a system error is internal and ends the request. With one, the
            // name counts as absent: "not found" kinds pass silently, while others, such as access
            // denied, are logged before the next name is tried.
            if (of.err == 0) {
                return VLN_HTTP_INTERNAL_SERVER_ERROR;
            }

            if (vln_http_open_file_err(&of) != win32::ERROR_FILE_NOT_FOUND
                && vln_http_open_file_err(&of) != win32::ERROR_PATH_NOT_FOUND
                && vln_http_open_file_err(&of) != win32::ERROR_BAD_PATHNAME)
            {
                vln_log_error(VLN_LOG_CRIT, r->connection->log, of.err,
                              "%s \"%s\" failed", of.failed, path.data);
            }

            continue;
        }

        // The kind has to match as well: a directory "docs" does not satisfy "docs", nor a file
        // "docs" the entry "docs/".
        if (of.is_dir != test_dir) {
            continue;
        }

        path.len -= root;
        path.data += root;

        if (vln_http_try_files_found(r, &path, alias, test_dir) != VLN_OK) {
            return VLN_HTTP_INTERNAL_SERVER_ERROR;
        }

        return VLN_DECLINED;
    }
}


static char *
vln_http_try_files(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_str_t                      *value;
    vln_int_t                       code;
    vln_uint_t                      i, n;
    vln_http_try_file_t            *tf;
    vln_array_t                    *flushes;
    vln_http_script_compile_t       sc;
    vln_http_try_files_loc_conf_t  *tlcf;

    (void) cmd;

    tlcf = (vln_http_try_files_loc_conf_t *) conf;

    if (tlcf->try_files) {
        return (char *) "is duplicate";
    }

    // The argument count includes the directive's own name, which leaves exactly one spare entry:
    // "try_files $uri /index.html" has 3 arguments, hence 2 names and the closing entry. The
    // zeroed memory is what makes that entry recognizable.
    tf = (vln_http_try_file_t *)
             vln_pcalloc(cf->pool, cf->args->nelts * sizeof(vln_http_try_file_t));
    if (tf == NULL) {
        return VLN_CONF_ERROR;
    }

    tlcf->try_files = tf;

    value = (vln_str_t *) cf->args->elts;

    for (i = 0; i < cf->args->nelts - 1; i++) {

        tf[i].name = value[i + 1];

        // The "/" is cut from every name but the last, whose slash belongs to the fallback URI:
        // with 3 arguments the test holds for i = 0 (2 < 3) and fails for i = 1. A lone "/"
        // shrinks to length 0 but counts its NUL below, so it is not taken for the closing entry.
        if (tf[i].name.len > 0
            && tf[i].name.data[tf[i].name.len - 1] == '/'
            && i + 2 < cf->args->nelts)
        {
            tf[i].test_dir = 1;
            tf[i].name.len--;
            tf[i].name.data[tf[i].name.len] = '\0';
        }

        // Counted after the slash is removed, so "$uri/" is compiled as "$uri".
        n = vln_http_script_variables_count(&tf[i].name);

        if (n) {
            vln_memzero(&sc, sizeof(vln_http_script_compile_t));

            /* the names are evaluated afresh for every request */
            flushes = NULL;

            sc.cf = cf;
            sc.flushes = &flushes;
            sc.source = &tf[i].name;
            sc.lengths = &tf[i].lengths;
            sc.values = &tf[i].values;
            sc.variables = n;
            sc.complete_lengths = 1;
            sc.complete_values = 1;

            if (vln_http_script_compile(&sc) != VLN_OK) {
                return VLN_CONF_ERROR;
            }

        } else {
            /* add trailing '\0' to length */
            tf[i].name.len++;
        }
    }

    // After the loop i is the index of the closing entry and i - 1 that of the last parameter. A
    // name with variables is never read as a code.
    if (tf[i - 1].lengths == NULL && tf[i - 1].name.data[0] == '=') {

        // The length counts both the "=" and the NUL: "=404" has length 5, leaving 3 digits.
        code = vln_atoi(tf[i - 1].name.data + 1, tf[i - 1].name.len - 2);

        if (code == VLN_ERROR || code > 999) {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                               "invalid code \"%*s\"",
                               tf[i - 1].name.len - 1, tf[i - 1].name.data);
            return VLN_CONF_ERROR;
        }

        tf[i].code = (unsigned) code;
    }

    return VLN_CONF_OK;
}


// Zeroed memory leaves try_files null, which the handler reads as "not configured" and the parser
// as "not yet set".
static void *
vln_http_try_files_create_loc_conf(vln_conf_t *cf)
{
    return vln_pcalloc(cf->pool, sizeof(vln_http_try_files_loc_conf_t));
}


// The handler joins the phase before content, so that the content handlers see the URI it has
// chosen.
static vln_int_t
vln_http_try_files_init(vln_conf_t *cf)
{
    vln_http_handler_t         *h;
    vln_http_core_main_conf_t  *cmcf;

    cmcf = (vln_http_core_main_conf_t *)
               vln_http_conf_get_module_main_conf(cf, vln_http_core_module);

    h = (vln_http_handler_t *)
            vln_array_push(&cmcf->phases[VLN_HTTP_PRECONTENT_PHASE].handlers);
    if (h == NULL) {
        return VLN_ERROR;
    }

    *h = vln_http_try_files_handler;

    return VLN_OK;
}
