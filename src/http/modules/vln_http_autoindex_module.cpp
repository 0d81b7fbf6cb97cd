/*
 * autoindex: a URI ending in "/" that no index page answered gets a
 * listing of the directory in HTML, JSON, JSONP or XML.  The header goes
 * out before the directory is read (so HEAD never reads it); the body is
 * built in one buffer of its computed size once every entry is known.
 */
#include "vln_http.h"
#include "vln_http_autoindex.h"
#include "vln_http_file.h"

#include <stdlib.h>


// Answers a request for a directory with a listing, as the settings of its location say. Settings
// start unset, are filled by the directives and fall back to the outer level when merged. For each
// request the handler checks that it applies, maps the URI to a path, opens the directory, sends
// the header, then reads, sorts, sizes and writes the entries. A failure before the header can
// still become an HTTP status; after it only VLN_ERROR is left. Once opened, the directory has to
// be closed exactly once on each path.
typedef struct {
    vln_flag_t     enable;
    vln_uint_t     format;
    vln_flag_t     localtime;
    vln_flag_t     exact_size;
} vln_http_autoindex_loc_conf_t;


/* Room for the name of an entry appended to the path (bytes). */
#define VLN_HTTP_AUTOINDEX_PREALLOCATE  50

/* The longest JSONP callback name. */
#define VLN_HTTP_AUTOINDEX_CALLBACK_LEN  128


static vln_int_t vln_http_autoindex_handler(vln_http_request_t *r);
static vln_int_t vln_http_autoindex_callback(vln_http_request_t *r,
    vln_str_t *callback);
static vln_int_t vln_http_autoindex_read(vln_http_request_t *r,
    vln_dir_t *dir, vln_str_t *path, vln_http_autoindex_page_t *page,
    vln_array_t *entries);
static vln_int_t vln_http_autoindex_error(vln_http_request_t *r,
    vln_dir_t *dir, vln_str_t *name);
static void *vln_http_autoindex_create_loc_conf(vln_conf_t *cf);
static char *vln_http_autoindex_merge_loc_conf(vln_conf_t *cf,
    void *parent, void *child);
static vln_int_t vln_http_autoindex_init(vln_conf_t *cf);


// Maps the words the directive accepts to the constants kept in format; the null string ends the
// table.
static vln_conf_enum_t  vln_http_autoindex_format[] = {
    { vln_string("html"), VLN_HTTP_AUTOINDEX_HTML },
    { vln_string("json"), VLN_HTTP_AUTOINDEX_JSON },
    { vln_string("jsonp"), VLN_HTTP_AUTOINDEX_JSONP },
    { vln_string("xml"), VLN_HTTP_AUTOINDEX_XML },
    { vln_null_string, 0 }
};


// Each setter writes to the field at the given offset, so the field's type has to fit the setter:
// vln_flag_t for the flags, vln_uint_t for the enum.
static vln_command_t  vln_http_autoindex_commands[] = {

    { vln_string("autoindex"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_FLAG,
      vln_conf_set_flag_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_autoindex_loc_conf_t, enable),
      NULL },

    { vln_string("autoindex_format"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_TAKE1,
      vln_conf_set_enum_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_autoindex_loc_conf_t, format),
      &vln_http_autoindex_format },

    { vln_string("autoindex_localtime"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_FLAG,
      vln_conf_set_flag_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_autoindex_loc_conf_t, localtime),
      NULL },

    { vln_string("autoindex_exact_size"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_FLAG,
      vln_conf_set_flag_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_autoindex_loc_conf_t, exact_size),
      NULL },

    vln_null_command
};


// All settings belong to a location, so the main and server hooks stay NULL.
static vln_http_module_t  vln_http_autoindex_module_ctx = {
    NULL,                                  /* preconfiguration */
    vln_http_autoindex_init,               /* postconfiguration */

    NULL,                                  /* create main configuration */
    NULL,                                  /* init main configuration */

    NULL,                                  /* create server configuration */
    NULL,                                  /* merge server configuration */

    vln_http_autoindex_create_loc_conf,    /* create location configuration */
    vln_http_autoindex_merge_loc_conf      /* merge location configuration */
};


// The handler finds its settings through this structure's ctx_index.
vln_module_t  vln_http_autoindex_module = {
    VLN_MODULE_V1,
    &vln_http_autoindex_module_ctx,        /* module context */
    vln_http_autoindex_commands,           /* module directives */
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


// Must run before the header is sent and with the final format, as JSONP may have fallen back to
// JSON.
static void
vln_http_autoindex_set_type(vln_http_request_t *r, vln_uint_t format)
{
    switch (format) {

    case VLN_HTTP_AUTOINDEX_JSON:
        vln_str_set(&r->headers_out.content_type, "application/json");
        break;

    case VLN_HTTP_AUTOINDEX_JSONP:
        vln_str_set(&r->headers_out.content_type, "application/javascript");
        break;

    case VLN_HTTP_AUTOINDEX_XML:
        vln_str_set(&r->headers_out.content_type, "text/xml");
        // XML fixes its charset itself; for HTML the handler looks at what the header filters
        // left.
        vln_str_set(&r->headers_out.charset, "utf-8");
        break;

    default: /* HTML */
        vln_str_set(&r->headers_out.content_type, "text/html");
        break;
    }

    // The length has to follow the new type, and NULL clears a lower-case form that may belong to
    // another one.
    r->headers_out.content_type_len = r->headers_out.content_type.len;
    r->headers_out.content_type_lowcase = NULL;
}


// The checks up to enable only read the request, so VLN_DECLINED leaves it untouched for another
// handler.
static vln_int_t
vln_http_autoindex_handler(vln_http_request_t *r)
{
    u_char                         *last;
    size_t                          root, size;
    vln_int_t                       rc;
    vln_str_t                       path;
    vln_dir_t                       dir;
    vln_buf_t                      *b;
    vln_chain_t                     out;
    vln_array_t                     entries;
    vln_http_autoindex_page_t       page;
    vln_http_autoindex_loc_conf_t  *alcf;

    if (r->uri.data[r->uri.len - 1] != '/') {
        return VLN_DECLINED;
    }

    if (!(r->method & (VLN_HTTP_GET|VLN_HTTP_HEAD))) {
        return VLN_DECLINED;
    }

    alcf = (vln_http_autoindex_loc_conf_t *)
               r->loc_conf[vln_http_autoindex_module.ctx_index];

    if (!alcf->enable) {
        return VLN_DECLINED;
    }

    // Done only once this handler is sure to answer, since GET and HEAD requests may carry a body
    // as well.
    rc = vln_http_discard_request_body(r);

    if (rc != VLN_OK) {
        return rc;
    }

    rc = vln_http_map_uri_to_file(r, &path, &root,
                                  VLN_HTTP_AUTOINDEX_PREALLOCATE, &last);
    if (rc != VLN_OK) {
        return rc;
    }

    // Cuts the final slash: "html/docs/" goes from 10 bytes to 9, with a NUL in the slash's place.
    // A path of one byte is kept, as cutting "/" would leave nothing to open.
    path.len = last - path.data;

    if (path.len > 1) {
        path.len--;
        path.data[path.len] = '\0';
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "http autoindex: \"%s\"", path.data);

    // Zeroing leaves utf8 and gmtoff at 0 and the callback empty until a later step sets them.
    vln_memzero(&page, sizeof(vln_http_autoindex_page_t));

    page.format = alcf->format;
    page.exact_size = alcf->exact_size;
    page.uri = r->uri;

    // Settled before the directory is opened, so a refused callback can return with nothing to
    // close.
    if (page.format == VLN_HTTP_AUTOINDEX_JSONP) {
        rc = vln_http_autoindex_callback(r, &page.callback);
        if (rc != VLN_OK) {
            return rc;
        }

        // With no function to call, the listing becomes plain JSON, and its content type changes
        // with it.
        if (page.callback.len == 0) {
            page.format = VLN_HTTP_AUTOINDEX_JSON;
        }
    }

    // Opening before the header lets a directory that cannot be opened still get an error status,
    // for HEAD too.
    if (vln_open_dir(&path, &dir) == VLN_ERROR) {
        return vln_http_open_dir_status(r, &path);
    }

    if (vln_array_init(&entries, r->pool, 40,
                       sizeof(vln_http_autoindex_entry_t))
        != VLN_OK)
    {
        // The directory is open by now and has to be closed here; the header is not out yet, so
        // the status can still be used.
        return vln_http_autoindex_error(r, &dir, &path);
    }

    r->headers_out.status = VLN_HTTP_OK;
    vln_http_autoindex_set_type(r, page.format);

    rc = vln_http_send_header(r);

    // No body follows an error, a status from the header step or a HEAD request. The reader, which
    // otherwise closes the directory, will not run, so it is closed here.
    if (rc == VLN_ERROR || rc > VLN_OK || r->header_only) {
        if (vln_close_dir(&dir) == VLN_ERROR) {
            vln_log_error(VLN_LOG_ALERT, r->connection->log, vln_errno,
                          vln_close_dir_n " \"%V\" failed", &path);
        }

        return rc;
    }

    /* the charset is known once the header filters ran */
    page.utf8 = (r->headers_out.charset.len == 5
                 && vln_strncasecmp(r->headers_out.charset.data,
                                    (u_char *) "utf-8", 5) == 0);

    if (alcf->localtime) {
        page.gmtoff = vln_cached_time->gmtoff;
    }

    // The reader closes the directory whether it succeeds or fails, so nothing after this call may
    // close it again.
    if (vln_http_autoindex_read(r, &dir, &path, &page, &entries) != VLN_OK) {
        return VLN_ERROR;
    }

    // Whole entries are moved, so each name keeps the lengths measured for it.
    if (entries.nelts > 1) {
        qsort(entries.elts, (size_t) entries.nelts,
              sizeof(vln_http_autoindex_entry_t), vln_http_autoindex_compare);
    }

    size = vln_http_autoindex_size(&page,
                                   (vln_http_autoindex_entry_t *) entries.elts,
                                   entries.nelts);
    // Zero means the size overflowed, and it is too late for an error status.
    if (size == 0) {
        return VLN_ERROR;
    }

    b = vln_create_temp_buf(r->pool, size);
    if (b == NULL) {
        return VLN_ERROR;
    }

    // The end comes from the builder, not from size, which is an upper bound and often more than
    // is written.
    b->last = vln_http_autoindex_build(&page,
                                (vln_http_autoindex_entry_t *) entries.elts,
                                entries.nelts, b->pos);

    // Only the main request may end the response; a subrequest's listing is one part of it and
    // ends just its own chain.
    b->last_buf = (r == r->main) ? 1 : 0;
    b->last_in_chain = 1;

    out.buf = b;
    out.next = NULL;

    return vln_http_output_filter(r, &out);
}


/* The "callback" argument of a JSONP listing: empty when absent; 400
 * when too long or made of other bytes than letters, digits, "_" and
 * ".", which keeps it a plain name in the script. */
static vln_int_t
vln_http_autoindex_callback(vln_http_request_t *r, vln_str_t *callback)
{
    u_char      ch;
    vln_uint_t  i;

    // An absent argument and an empty one both leave length 0, which the handler answers with
    // plain JSON.
    if (vln_http_arg(r, (u_char *) "callback", 8, callback) != VLN_OK) {
        callback->len = 0;
        return VLN_OK;
    }

    // Checked before the loop, which then looks at 128 bytes at most: 128 pass, 129 are refused.
    if (callback->len > VLN_HTTP_AUTOINDEX_CALLBACK_LEN) {
        vln_log_error(VLN_LOG_INFO, r->connection->log, 0,
                      "client sent too long callback name: \"%V\"", callback);
        return VLN_HTTP_BAD_REQUEST;
    }

    for (i = 0; i < callback->len; i++) {
        ch = callback->data[i];

        // "app.show_1" is accepted, while "show(1)" is refused at the "(".
        if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z')
            || (ch >= '0' && ch <= '9') || ch == '_' || ch == '.')
        {
            continue;
        }

        vln_log_error(VLN_LOG_INFO, r->connection->log, 0,
                      "client sent invalid callback name: \"%V\"", callback);
        return VLN_HTTP_BAD_REQUEST;
    }

    return VLN_OK;
}


/* Every entry not starting with "." into entries, then the listing
 * closed.  VLN_OK, or VLN_ERROR (the header is out) after logging. */
static vln_int_t
vln_http_autoindex_read(vln_http_request_t *r, vln_dir_t *dir,
    vln_str_t *path, vln_http_autoindex_page_t *page, vln_array_t *entries)
{
    size_t                       len;
    vln_err_t                    err;
    vln_http_autoindex_entry_t  *entry;

    for ( ;; ) {
        // Cleared first so that the code looked at after a failed read does not stem from an
        // earlier call.
        vln_set_errno(0);

        if (vln_read_dir(dir) == VLN_ERROR) {
            err = vln_errno;

            // The end of the directory is reported as a failed read too, and this code tells it
            // apart. With any other code the whole listing is given up instead of sent in part.
            if (err != win32::ERROR_NO_MORE_FILES) {
                vln_log_error(VLN_LOG_CRIT, r->connection->log, err,
                              vln_read_dir_n " \"%V\" failed", path);
                (void) vln_http_autoindex_error(r, dir, path);
                return VLN_ERROR;
            }

            break;
        }

        vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                      "http autoindex file: \"%s\"", vln_de_name(dir));

        len = vln_de_namelen(dir);

        // Drops "." and ".." along with other dotted names; the parent link in HTML comes from the
        // fixed head.
        if (vln_de_name(dir)[0] == '.') {
            continue;
        }

        entry = (vln_http_autoindex_entry_t *) vln_array_push(entries);
        if (entry == NULL) {
            (void) vln_http_autoindex_error(r, dir, path);
            return VLN_ERROR;
        }

        entry->name.len = len;
        // One byte more than the length, for the NUL that the comparison relies on when sorting.
        entry->name.data = (u_char *) vln_pnalloc(r->pool, len + 1);
        if (entry->name.data == NULL) {
            (void) vln_http_autoindex_error(r, dir, path);
            return VLN_ERROR;
        }

        vln_cpystrn(entry->name.data, vln_de_name(dir), len + 1);

        // Exactly one of the two flags is set. The size is stored for directories as well, but the
        // builders print it only for files.
        entry->dir = vln_de_is_dir(dir);
        entry->file = !entry->dir;
        entry->mtime = vln_de_mtime(dir);
        entry->size = vln_de_size(dir);

        // Needs the name in place and page->format and page->utf8 already final, which is why
        // reading starts only after the header was sent.
        vln_http_autoindex_measure(page, entry);
    }

    // A failed close is only logged: the entries are all in memory and the listing can still go
    // out.
    if (vln_close_dir(dir) == VLN_ERROR) {
        vln_log_error(VLN_LOG_ALERT, r->connection->log, vln_errno,
                      vln_close_dir_n " \"%V\" failed", path);
    }

    return VLN_OK;
}


// Closes the directory after a failure and gives the status to answer with. The handler returns it
// while the header is still unsent; the reader runs later, so it drops the value and returns
// VLN_ERROR.
static vln_int_t
vln_http_autoindex_error(vln_http_request_t *r, vln_dir_t *dir,
    vln_str_t *name)
{
    if (vln_close_dir(dir) == VLN_ERROR) {
        vln_log_error(VLN_LOG_ALERT, r->connection->log, vln_errno,
                      vln_close_dir_n " \"%V\" failed", name);
    }

    return VLN_HTTP_INTERNAL_SERVER_ERROR;
}


static void *
vln_http_autoindex_create_loc_conf(vln_conf_t *cf)
{
    vln_http_autoindex_loc_conf_t  *conf;

    conf = (vln_http_autoindex_loc_conf_t *)
               vln_palloc(cf->pool, sizeof(vln_http_autoindex_loc_conf_t));
    if (conf == NULL) {
        return NULL;
    }

    // The unset marks let the merge tell a directive that was left out from one set to "off".
    conf->enable = VLN_CONF_UNSET;
    conf->format = VLN_CONF_UNSET_UINT;
    conf->localtime = VLN_CONF_UNSET;
    conf->exact_size = VLN_CONF_UNSET;

    return conf;
}


static char *
vln_http_autoindex_merge_loc_conf(vln_conf_t *cf, void *parent, void *child)
{
    vln_http_autoindex_loc_conf_t  *prev, *conf;

    (void) cf;

    prev = (vln_http_autoindex_loc_conf_t *) parent;
    conf = (vln_http_autoindex_loc_conf_t *) child;

    // A value unset here takes the outer level's, and if that is unset too, the default: listings
    // off, HTML, no shift to local time, sizes in exact bytes.
    vln_conf_merge_value(conf->enable, prev->enable, 0);
    vln_conf_merge_uint_value(conf->format, prev->format,
                              VLN_HTTP_AUTOINDEX_HTML);
    vln_conf_merge_value(conf->localtime, prev->localtime, 0);
    vln_conf_merge_value(conf->exact_size, prev->exact_size, 1);

    return VLN_CONF_OK;
}


// No location is looked at here, so the handler itself has to check enable on each request.
static vln_int_t
vln_http_autoindex_init(vln_conf_t *cf)
{
    return vln_http_add_content_handler(cf, vln_http_autoindex_handler);
}
