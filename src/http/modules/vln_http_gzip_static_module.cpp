/*
 * gzip_static: serves "name.gz", stored beside a file, in place of the
 * file, labelled "Content-Encoding: gzip".  With on the client must take
 * gzip; with always every client gets it.  A missing ".gz" leaves the
 * request to the static handler.
 */
#include "vln_http.h"
#include "vln_http_file.h"
#include "vln_http_static.h"


// Answers GET and HEAD requests with the compressed copy of a file, as a content handler
// registered after the configuration is read. The cheap checks come first (method, URI, setting,
// client), then the URI is mapped to a path, the suffix is added and the result is opened through
// the open file cache. Once the file is open and is no directory, the request body is discarded,
// the headers are filled, the encoding header is added and the file is sent, in that order.
// VLN_DECLINED passes the request on, with at most the Vary mark set on it.
#define VLN_HTTP_GZIP_STATIC_OFF     0
#define VLN_HTTP_GZIP_STATIC_ON      1
#define VLN_HTTP_GZIP_STATIC_ALWAYS  2


typedef struct {
    vln_uint_t  enable;
} vln_http_gzip_static_conf_t;


static vln_int_t vln_http_gzip_static_handler(vln_http_request_t *r);
static vln_int_t vln_http_gzip_static_open_failed(vln_http_request_t *r,
    vln_open_file_info_t *of, u_char *path);
static vln_int_t vln_http_gzip_static_encoding(vln_http_request_t *r);
static void *vln_http_gzip_static_create_conf(vln_conf_t *cf);
static char *vln_http_gzip_static_merge_conf(vln_conf_t *cf, void *parent,
    void *child);
static vln_int_t vln_http_gzip_static_init(vln_conf_t *cf);


// The empty name ends the table, so new values go before it.
static vln_conf_enum_t  vln_http_gzip_static[] = {
    { vln_string("off"), VLN_HTTP_GZIP_STATIC_OFF },
    { vln_string("on"), VLN_HTTP_GZIP_STATIC_ON },
    { vln_string("always"), VLN_HTTP_GZIP_STATIC_ALWAYS },
    { vln_null_string, 0 }
};


static vln_command_t  vln_http_gzip_static_commands[] = {

    { vln_string("gzip_static"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_TAKE1,
      vln_conf_set_enum_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_gzip_static_conf_t, enable),
      &vln_http_gzip_static },

    vln_null_command
};


static vln_http_module_t  vln_http_gzip_static_module_ctx = {
    NULL,                                  /* preconfiguration */
    vln_http_gzip_static_init,             /* postconfiguration */

    NULL,                                  /* create main configuration */
    NULL,                                  /* init main configuration */

    NULL,                                  /* create server configuration */
    NULL,                                  /* merge server configuration */

    vln_http_gzip_static_create_conf,      /* create location configuration */
    vln_http_gzip_static_merge_conf        /* merge location configuration */
};


vln_module_t  vln_http_gzip_static_module = {
    VLN_MODULE_V1,
    &vln_http_gzip_static_module_ctx,      /* module context */
    vln_http_gzip_static_commands,         /* module directives */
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


static vln_int_t
vln_http_gzip_static_handler(vln_http_request_t *r)
{
    u_char                       *p;
    size_t                        root;
    vln_int_t                     rc, ok;
    vln_str_t                     path;
    vln_open_file_info_t          of;
    vln_http_core_loc_conf_t     *clcf;
    vln_http_gzip_static_conf_t  *gzcf;

    if (!(r->method & (VLN_HTTP_GET|VLN_HTTP_HEAD))) {
        return VLN_DECLINED;
    }

    // A URI that ends in "/" names a directory, which has no compressed copy to look for.
    if (r->uri.data[r->uri.len - 1] == '/') {
        return VLN_DECLINED;
    }

    gzcf = (vln_http_gzip_static_conf_t *)
               r->loc_conf[vln_http_gzip_static_module.ctx_index];

    if (gzcf->enable == VLN_HTTP_GZIP_STATIC_OFF) {
        return VLN_DECLINED;
    }

    clcf = (vln_http_core_loc_conf_t *)
               r->loc_conf[vln_http_core_module.ctx_index];

    if (gzcf->enable == VLN_HTTP_GZIP_STATIC_ON) {
        // The answer is kept in ok instead of being acted on at once: with gzip_vary on, a client
        // that cannot take gzip still needs the file looked up, to learn whether the response
        // varies.
        ok = vln_http_gzip_ok(r);

        /* without Vary there is nothing to learn from the file system */
        if (ok != VLN_OK && !clcf->gzip_vary) {
            return VLN_DECLINED;
        }

    } else {
        ok = VLN_OK;
    }

    // Three bytes are asked for behind the path, and p is left where the suffix has to start.
    rc = vln_http_map_uri_to_file(r, &path, &root, sizeof(".gz") - 1, &p);
    if (rc != VLN_OK) {
        return rc;
    }

    *p++ = '.';
    *p++ = 'g';
    *p++ = 'z';
    *p = '\0';

    // p stands on the NUL, so the length leaves it out: "C:/www/a.css" (12 bytes) becomes
    // "C:/www/a.css.gz" with a length of 15.
    path.len = p - path.data;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "http filename: \"%s\"", path.data);

    vln_http_open_file_info_init(clcf, &of);

    if (vln_http_set_disable_symlinks(r, clcf, &path, &of) != VLN_OK) {
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    if (vln_open_cached_file(clcf->open_file_cache, &path, &of, r->pool)
        != VLN_OK)
    {
        return vln_http_gzip_static_open_failed(r, &of, path.data);
    }

    // An open compressed file means that the response depends on what the client accepts, so Vary
    // is marked for both kinds of client before the one without gzip is declined. With always the
    // choice does not depend on the client and no mark is set.
    if (gzcf->enable == VLN_HTTP_GZIP_STATIC_ON) {
        r->gzip_vary = 1;

        if (ok != VLN_OK) {
            return VLN_DECLINED;
        }
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "http static fd: %d", (int) of.fd);

    // A directory whose name happens to end in ".gz" opens successfully too, and must not be sent
    // as a file.
    if (of.is_dir) {
        vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0, "http dir");
        return VLN_DECLINED;
    }

    r->root_tested = !r->error_page;

    // A GET or HEAD may carry a body that nothing here reads, so it is dropped before the response
    // starts.
    rc = vln_http_discard_request_body(r);
    if (rc != VLN_OK) {
        return rc;
    }

    // The headers are filled from the record of the compressed file, since that is the one sent.
    rc = vln_http_file_headers(r, &of);
    if (rc != VLN_OK) {
        return rc;
    }

    // This has to come before the send, which is the last step and takes the headers as they are.
    if (vln_http_gzip_static_encoding(r) != VLN_OK) {
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    return vln_http_send_file(r, &path, &of);
}


/* A ".gz" that cannot be opened leaves the request to the plain file;
 * only a failure other than its absence is worth a line. */
static vln_int_t
vln_http_gzip_static_open_failed(vln_http_request_t *r,
    vln_open_file_info_t *of, u_char *path)
{
    switch (vln_http_open_file_err(of)) {

    // No error code means that the failure did not come from the file system, so trying the plain
    // file is no answer to it.
    case 0:
        return VLN_HTTP_INTERNAL_SERVER_ERROR;

    // These codes all mean that there is no such file, an ordinary case that is passed on without
    // logging.
    case win32::ERROR_FILE_NOT_FOUND:
    case win32::ERROR_PATH_NOT_FOUND:
    case win32::ERROR_BAD_PATHNAME:
        return VLN_DECLINED;

    case win32::ERROR_ACCESS_DENIED:
        vln_log_error(VLN_LOG_ERR, r->connection->log, of->err,
                      "%s \"%s\" failed", of->failed, path);
        return VLN_DECLINED;

    // An unexpected error is logged at a higher level than a denied access, yet the plain file
    // still gets its chance.
    default:
        vln_log_error(VLN_LOG_CRIT, r->connection->log, of->err,
                      "%s \"%s\" failed", of->failed, path);
        return VLN_DECLINED;
    }
}


static vln_int_t
vln_http_gzip_static_encoding(vln_http_request_t *r)
{
    vln_header_line_t  *h;

    h = (vln_header_line_t *) vln_list_push(&r->headers_out.headers);
    if (h == NULL) {
        return VLN_ERROR;
    }

    h->hash = 1;
    h->next = NULL;
    vln_str_set(&h->name, "Content-Encoding");
    vln_str_set(&h->value, "gzip");

    // The header list and this pointer refer to the same entry, so a change to one has to keep the
    // other in step.
    r->headers_out.content_encoding = h;

    return VLN_OK;
}


static void *
vln_http_gzip_static_create_conf(vln_conf_t *cf)
{
    vln_http_gzip_static_conf_t  *conf;

    conf = (vln_http_gzip_static_conf_t *)
               vln_palloc(cf->pool, sizeof(vln_http_gzip_static_conf_t));
    if (conf == NULL) {
        return NULL;
    }

    // Unset is distinct from off, so that merging can tell a level without the directive from one
    // that turns it off.
    conf->enable = VLN_CONF_UNSET_UINT;

    return conf;
}


static char *
vln_http_gzip_static_merge_conf(vln_conf_t *cf, void *parent, void *child)
{
    vln_http_gzip_static_conf_t  *prev, *conf;

    (void) cf;

    prev = (vln_http_gzip_static_conf_t *) parent;
    conf = (vln_http_gzip_static_conf_t *) child;

    // The level's own value wins, then the parent's, then off: a location without the directive
    // under a server with on gets on, while an explicit off stays off.
    vln_conf_merge_uint_value(conf->enable, prev->enable,
                              VLN_HTTP_GZIP_STATIC_OFF);

    return VLN_CONF_OK;
}


static vln_int_t
vln_http_gzip_static_init(vln_conf_t *cf)
{
    return vln_http_add_content_handler(cf, vln_http_gzip_static_handler);
}
