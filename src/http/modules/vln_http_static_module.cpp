/*
 * The static handler: the last handler of the content phase.  A URI that
 * names a file gets the file as its body; one that names a directory
 * without the trailing "/" gets a permanent redirect to the name with it.
 * The body is one buffer over the whole file; the copy filter reads it
 * through the output buffers.
 */
#include "vln_http.h"
#include "vln_http_file.h"
#include "vln_http_static.h"


// Maps the URI to a path, opens it through the open file cache and then either redirects a
// directory or sends the file. The handler runs the steps in order, and vln_http_file_headers has
// to come before vln_http_send_file, which sends the header it filled in. The redirect depends on
// the pointer to the path's end that the mapping returned, because it may build the Location value
// inside the path buffer itself.
static vln_int_t vln_http_static_handler(vln_http_request_t *r);
static vln_int_t vln_http_static_redirect(vln_http_request_t *r,
    vln_http_core_loc_conf_t *clcf, u_char *last);
static vln_int_t vln_http_static_init(vln_conf_t *cf);


static vln_http_module_t  vln_http_static_module_ctx = {
    NULL,                                  /* preconfiguration */
    vln_http_static_init,                  /* postconfiguration */

    NULL,                                  /* create main configuration */
    NULL,                                  /* init main configuration */

    NULL,                                  /* create server configuration */
    NULL,                                  /* merge server configuration */

    NULL,                                  /* create location configuration */
    NULL                                   /* merge location configuration */
};


vln_module_t  vln_http_static_module = {
    VLN_MODULE_V1,
    &vln_http_static_module_ctx,           /* module context */
    NULL,                                  /* module directives */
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
vln_http_static_handler(vln_http_request_t *r)
{
    u_char                    *last;
    size_t                     root;
    vln_int_t                  rc;
    vln_str_t                  path;
    vln_open_file_info_t       of;
    vln_http_core_loc_conf_t  *clcf;

    // POST passes this first test so that a POST to a directory still gets its redirect; for a
    // file it is refused after the open.
    if (!(r->method & (VLN_HTTP_GET|VLN_HTTP_HEAD|VLN_HTTP_POST))) {
        return VLN_HTTP_NOT_ALLOWED;
    }

    // A URI ending in "/" is left to other handlers. The test reads the last byte, so the URI must
    // not be empty.
    if (r->uri.data[r->uri.len - 1] == '/') {
        return VLN_DECLINED;
    }

    rc = vln_http_map_uri_to_file(r, &path, &root, 0, &last);
    if (rc != VLN_OK) {
        return rc;
    }

    // last points at the NUL that ends the mapped path, so the length leaves the NUL out.
    path.len = last - path.data;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "http filename: \"%s\"", path.data);

    clcf = (vln_http_core_loc_conf_t *)
               r->loc_conf[vln_http_core_module.ctx_index];

    vln_http_open_file_info_init(clcf, &of);

    if (vln_http_set_disable_symlinks(r, clcf, &path, &of) != VLN_OK) {
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    if (vln_open_cached_file(clcf->open_file_cache, &path, &of, r->pool)
        != VLN_OK)
    {
        return vln_http_open_file_status(r, clcf, &of, path.data);
    }

    // Set only after a successful open, and left 0 while an error page is being served.
    r->root_tested = !r->error_page;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "http static fd: %d", (int) of.fd);

    if (of.is_dir) {
        vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0, "http dir");
        return vln_http_static_redirect(r, clcf, last);
    }

    if (r->method == VLN_HTTP_POST) {
        return VLN_HTTP_NOT_ALLOWED;
    }

    // An unread body has to be dropped before the answer, or its bytes would be taken for the next
    // request on a kept-alive connection.
    rc = vln_http_discard_request_body(r);
    if (rc != VLN_OK) {
        return rc;
    }

    rc = vln_http_file_headers(r, &of);
    if (rc != VLN_OK) {
        return rc;
    }

    return vln_http_send_file(r, &path, &of);
}


/* 301 to the URI with "/" added, the arguments kept. */
static vln_int_t
vln_http_static_redirect(vln_http_request_t *r,
    vln_http_core_loc_conf_t *clcf, u_char *last)
{
    u_char             *p, *location;
    size_t              len;
    uintptr_t           escape;
    vln_header_line_t  *h;

    // A zero hash takes a header out of the response without removing it from the list, so an
    // earlier Location is not sent beside the new one.
    if (r->headers_out.location) {
        r->headers_out.location->hash = 0;
    }

    h = (vln_header_line_t *) vln_list_push(&r->headers_out.headers);
    if (h == NULL) {
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    h->hash = 1;
    h->next = NULL;
    vln_str_set(&h->name, "Location");

    // With no destination the call only counts the bytes to escape. Each grows from one byte to
    // three ("%20"), hence escape * 2 below.
    escape = vln_escape_uri(NULL, r->uri.data, r->uri.len, VLN_ESCAPE_URI);

    // With an alias the path need not end with the URI, and arguments or escapes change the text,
    // so those cases need a buffer of their own.
    if (!clcf->alias && r->args.len == 0 && escape == 0) {
        /* the mapped path ends with the URI: its NUL becomes the "/" */
        len = r->uri.len + 1;
        // For "/docs" mapped to "/srv/www/docs", len is 6 and location is last - 5, the "/" before
        // "docs". Overwriting the NUL yields "/docs/", which is no longer terminated and is valid
        // only with its length.
        location = last - len + 1;
        *last = '/';

    } else {
        // "/a b" with the arguments "x=1" needs 4 + 2 + 1 = 7 bytes, then 3 + 1 more for the "?":
        // the 11 bytes of "/a%20b/?x=1".
        len = r->uri.len + escape * 2 + 1;

        if (r->args.len) {
            len += r->args.len + 1;
        }

        location = (u_char *) vln_pnalloc(r->pool, len);
        if (location == NULL) {
            // The header is already in the list but has no value yet, so it is disabled before the
            // error response is built.
            h->hash = 0;
            return VLN_HTTP_INTERNAL_SERVER_ERROR;
        }

        if (escape) {
            p = (u_char *) vln_escape_uri(location, r->uri.data, r->uri.len,
                                          VLN_ESCAPE_URI);
        } else {
            p = vln_cpymem(location, r->uri.data, r->uri.len);
        }

        *p++ = '/';

        if (r->args.len) {
            *p++ = '?';
            p = vln_cpymem(p, r->args.data, r->args.len);
        }

        len = p - location;
    }

    h->value.len = len;
    h->value.data = location;

    r->headers_out.location = h;

    return VLN_HTTP_MOVED_PERMANENTLY;
}


// Size and time are stored first because the ETag call receives nothing but r.
vln_int_t
vln_http_file_headers(vln_http_request_t *r, vln_open_file_info_t *of)
{
    r->connection->log->action = "sending response to client";

    r->headers_out.status = VLN_HTTP_OK;
    r->headers_out.content_length_n = of->size;
    r->headers_out.last_modified_time = of->mtime;

    if (vln_http_set_etag(r) != VLN_OK) {
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    if (vln_http_set_content_type(r) != VLN_OK) {
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    r->allow_ranges = 1;

    return VLN_OK;
}


vln_int_t
vln_http_send_file(vln_http_request_t *r, vln_str_t *path,
    vln_open_file_info_t *of)
{
    vln_int_t    rc;
    vln_buf_t   *b;
    vln_chain_t  out;

    // The buffer and file objects are allocated before the header goes out, while a failure can
    // still become a 500 response.
    b = vln_calloc_buf(r->pool);
    if (b == NULL) {
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    b->file = (vln_file_t *) vln_pcalloc(r->pool, sizeof(vln_file_t));
    if (b->file == NULL) {
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    rc = vln_http_send_header(r);

    // No body follows a failed header, a header that ended in a special status, or a header-only
    // response such as one to HEAD.
    if (rc == VLN_ERROR || rc > VLN_OK || r->header_only) {
        return rc;
    }

    b->file_pos = 0;
    b->file_last = of->size;

    // An empty file has no file part to send. In the main request last_buf still gives the buffer
    // a purpose; in a subrequest neither flag is set, so sync marks the buffer as deliberately
    // empty.
    b->in_file = b->file_last ? 1 : 0;
    // A subrequest must not end the whole response, so it only closes its own chain.
    b->last_buf = (r == r->main) ? 1 : 0;
    b->last_in_chain = 1;
    b->sync = (b->last_buf || b->in_file) ? 0 : 1;

    b->file->fd = of->fd;
    b->file->name = *path;
    b->file->log = r->connection->log;
    b->file->directio = of->is_directio;

    // The chain link is on the stack and is valid only during the filter call; the buffer and the
    // file object come from the request pool.
    out.buf = b;
    out.next = NULL;

    return vln_http_output_filter(r, &out);
}


static vln_int_t
vln_http_static_init(vln_conf_t *cf)
{
    return vln_http_add_content_handler(cf, vln_http_static_handler);
}
