/*
 * random_index: a URI that ends in "/" is restarted on a regular file of
 * the directory picked at random (names starting with "." are left out).
 */
#include "vln_http.h"
#include "vln_http_file.h"
#include "vln_http_internal_redirect.h"

#include <stdlib.h>


// Serves a directory URI by redirecting the request internally to one of the directory's files,
// chosen at random. The content handler declines requests it does not apply to, maps the URI to a
// path and opens the directory; the collect step then copies the usable names into an array in the
// request pool. The listing is closed before a name is picked and appended to the URI. Once the
// directory is open, each failure path must close it exactly once: collect does so for its own
// errors, the handler for the others. The per-location switch starts unset and is settled by the
// merge.
typedef struct {
    vln_flag_t  enable;
} vln_http_random_index_conf_t;


/* Room for the name of a listing's entry (bytes). */
#define VLN_HTTP_RANDOM_INDEX_PREALLOCATE  50


static vln_int_t vln_http_random_index_handler(vln_http_request_t *r);
static vln_int_t vln_http_random_index_collect(vln_http_request_t *r,
    vln_dir_t *dir, vln_str_t *path, vln_array_t *names);
static vln_int_t vln_http_random_index_error(vln_http_request_t *r,
    vln_dir_t *dir, vln_str_t *name);
static void *vln_http_random_index_create_loc_conf(vln_conf_t *cf);
static char *vln_http_random_index_merge_loc_conf(vln_conf_t *cf,
    void *parent, void *child);
static vln_int_t vln_http_random_index_init(vln_conf_t *cf);


// The generic flag setter writes straight into the location configuration at the given offset, so
// enable has to stay a vln_flag_t.
static vln_command_t  vln_http_random_index_commands[] = {

    { vln_string("random_index"),
      VLN_HTTP_LOC_CONF|VLN_CONF_FLAG,
      vln_conf_set_flag_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_random_index_conf_t, enable),
      NULL },

    vln_null_command
};


static vln_http_module_t  vln_http_random_index_module_ctx = {
    NULL,                                  /* preconfiguration */
    vln_http_random_index_init,            /* postconfiguration */

    NULL,                                  /* create main configuration */
    NULL,                                  /* init main configuration */

    NULL,                                  /* create server configuration */
    NULL,                                  /* merge server configuration */

    vln_http_random_index_create_loc_conf, /* create location configuration */
    vln_http_random_index_merge_loc_conf   /* merge location configuration */
};


vln_module_t  vln_http_random_index_module = {
    VLN_MODULE_V1,
    &vln_http_random_index_module_ctx,     /* module context */
    vln_http_random_index_commands,        /* module directives */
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


// Scales a 31-bit random number to an index from 0 to n - 1 by multiplying and shifting instead of
// taking a remainder. With n = 5, r = 0x40000000 gives (5 * 2^30) >> 31 = 2, and the largest r,
// 0x7fffffff, gives 4, so n itself is not reached. An n of 0 would also give 0, which is no valid
// index into an empty array; the handler rules that out first.
vln_uint_t
vln_http_random_index_pick(vln_uint_t n)
{
    // Needs 64 bits, as the product of n and a 31-bit number can exceed 32 bits. With 15-bit
    // results the shifted calls cover bits 16-30, 8-22 and 0-14, which leaves no gap below bit 31.
    uint64_t  r;

    /* 31 random bits from three calls: rand() may give only 15 */
    r = (uint64_t) (((vln_uint_t) rand() << 16) ^ ((vln_uint_t) rand() << 8)
                    ^ (vln_uint_t) rand()) & 0x7fffffff;

    return (vln_uint_t) (((uint64_t) n * r) >> 31);
}


static vln_int_t
vln_http_random_index_handler(vln_http_request_t *r)
{
    u_char                        *last;
    size_t                         root;
    vln_int_t                      rc;
    vln_str_t                      path, uri, *name;
    vln_dir_t                      dir;
    vln_uint_t                     n;
    vln_array_t                    names;
    vln_http_random_index_conf_t  *rlcf;

    // The redirected URI ends in a file name rather than a slash, so this test also stops the
    // handler from picking a second time for its own redirect.
    if (r->uri.data[r->uri.len - 1] != '/') {
        return VLN_DECLINED;
    }

    if (!(r->method & (VLN_HTTP_GET|VLN_HTTP_HEAD|VLN_HTTP_POST))) {
        return VLN_DECLINED;
    }

    rlcf = (vln_http_random_index_conf_t *)
               r->loc_conf[vln_http_random_index_module.ctx_index];

    if (!rlcf->enable) {
        return VLN_DECLINED;
    }

    last = vln_http_map_uri_to_path(r, &path, &root,
                                    VLN_HTTP_RANDOM_INDEX_PREALLOCATE);
    if (last == NULL) {
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    // last points at the end of the mapped path, so the length leaves out the terminating zero.
    path.len = last - path.data;

    /* the listing is of the directory, not of "dir/" */
    if (path.len > 1) {
        // "/var/www/" of 9 bytes becomes "/var/www" of 8. The zero is written as well because the
        // debug line below prints the path as a C string. A path of one character is left as it
        // is.
        path.len--;
        path.data[path.len] = '\0';
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "http random index: \"%s\"", path.data);

    // Nothing is open yet when this fails, so the handler returns without the error helper, which
    // would close the listing.
    if (vln_open_dir(&path, &dir) == VLN_ERROR) {
        return vln_http_open_dir_status(r, &path);
    }

    if (vln_array_init(&names, r->pool, 32, sizeof(vln_str_t)) != VLN_OK) {
        return vln_http_random_index_error(r, &dir, &path);
    }

    rc = vln_http_random_index_collect(r, &dir, &path, &names);
    // Collect has already closed the listing when it returns a status; closing it here again would
    // be a double close.
    if (rc != VLN_OK) {
        return rc;
    }

    // Closed before the empty check, so both outcomes release the listing. A failed close is only
    // logged, since the names are already copied.
    if (vln_close_dir(&dir) == VLN_ERROR) {
        vln_log_error(VLN_LOG_ALERT, r->connection->log, vln_errno,
                      vln_close_dir_n " \"%V\" failed", &path);
    }

    n = names.nelts;

    // Declining leaves the request to the content handlers that follow, for instance when the
    // directory holds only subdirectories or dot files.
    if (n == 0) {
        return VLN_DECLINED;
    }

    name = (vln_str_t *) names.elts;
    name += vln_http_random_index_pick(n);

    // The URI already ends in a slash, so the name follows directly: "/img/" and "a.png" make 5 +
    // 5 = 10 bytes. The length travels with the string, so no terminating zero is added.
    uri.len = r->uri.len + name->len;

    uri.data = (u_char *) vln_pnalloc(r->pool, uri.len);
    if (uri.data == NULL) {
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    last = vln_cpymem(uri.data, r->uri.data, r->uri.len);
    vln_memcpy(last, name->data, name->len);

    // Passing the arguments on keeps the query string of the original request.
    return vln_http_internal_redirect(r, &uri, &r->args);
}


/* The regular files of the listing into names.  VLN_OK, or a status
 * after closing the listing. */
static vln_int_t
vln_http_random_index_collect(vln_http_request_t *r, vln_dir_t *dir,
    vln_str_t *path, vln_array_t *names)
{
    size_t      len;
    vln_err_t   err;
    vln_str_t  *name;

    for ( ;; ) {
        // The end of the listing is reported as an error too and is told apart by its code alone,
        // so a code left by an earlier call must not remain.
        vln_set_errno(0);

        if (vln_read_dir(dir) == VLN_ERROR) {
            err = vln_errno;

            if (err != win32::ERROR_NO_MORE_FILES) {
                vln_log_error(VLN_LOG_CRIT, r->connection->log, err,
                              vln_read_dir_n " \"%V\" failed", path);
                return vln_http_random_index_error(r, dir, path);
            }

            return VLN_OK;
        }

        len = vln_de_namelen(dir);

        vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                      "http random index file: \"%s\"", vln_de_name(dir));

        // This also drops the "." and ".." entries.
        if (vln_de_name(dir)[0] == '.') {
            continue;
        }

        /* the listing carries the attributes: nothing to ask again */
        if (vln_de_is_dir(dir)) {
            continue;
        }

        // The slot counts as an element before its name is allocated. If that allocation fails the
        // array holds an unfinished entry, but the handler then returns without reading the array.
        name = (vln_str_t *) vln_array_push(names);
        if (name == NULL) {
            return vln_http_random_index_error(r, dir, path);
        }

        name->len = len;
        // The name is copied to the request pool because the handler uses it after closing the
        // listing.
        name->data = (u_char *) vln_pnalloc(r->pool, len);
        if (name->data == NULL) {
            return vln_http_random_index_error(r, dir, path);
        }

        vln_memcpy(name->data, vln_de_name(dir), len);
    }
}


// Closes the listing and gives the 500 status, so a caller can return its result directly. A
// failing close is logged and does not change the status.
static vln_int_t
vln_http_random_index_error(vln_http_request_t *r, vln_dir_t *dir,
    vln_str_t *name)
{
    if (vln_close_dir(dir) == VLN_ERROR) {
        vln_log_error(VLN_LOG_ALERT, r->connection->log, vln_errno,
                      vln_close_dir_n " \"%V\" failed", name);
    }

    return VLN_HTTP_INTERNAL_SERVER_ERROR;
}


static void *
vln_http_random_index_create_loc_conf(vln_conf_t *cf)
{
    vln_http_random_index_conf_t  *conf;

    conf = (vln_http_random_index_conf_t *)
               vln_palloc(cf->pool, sizeof(vln_http_random_index_conf_t));
    if (conf == NULL) {
        return NULL;
    }

    // vln_palloc does not zero the memory, so a field added to the structure has to be set here
    // too. The unset mark lets the merge tell a missing directive from "off".
    conf->enable = VLN_CONF_UNSET;

    return conf;
}


static char *
vln_http_random_index_merge_loc_conf(vln_conf_t *cf, void *parent,
    void *child)
{
    vln_http_random_index_conf_t  *prev, *conf;

    (void) cf;

    prev = (vln_http_random_index_conf_t *) parent;
    conf = (vln_http_random_index_conf_t *) child;

    // A location without the directive takes the value of the enclosing level, and "off" if that
    // has none either.
    vln_conf_merge_value(conf->enable, prev->enable, 0);

    return VLN_CONF_OK;
}


static vln_int_t
vln_http_random_index_init(vln_conf_t *cf)
{
    return vln_http_add_content_handler(cf, vln_http_random_index_handler);
}
