/*
 * The store setting: a complete 200 response kept as a file under the
 * location's root (or a name of the store script), by renaming the
 * relay's temporary file into place.
 */
#include "vln_http_upstream_internal.h"


/* A ".." segment anywhere in the path (the name may come from request
 * variables, which must not climb out of the root). */
static vln_uint_t
vln_http_upstream_store_path_climbs(vln_str_t *path)
{
    u_char  *p, *last;

    p = path->data;
    last = path->data + path->len;

    while (p < last) {

        if (p + 2 <= last && p[0] == '.' && p[1] == '.'
            && (p + 2 == last || p[2] == '/' || p[2] == '\0'))
        {
            if (p == path->data || p[-1] == '/') {
                return 1;
            }
        }

        p++;
    }

    return 0;
}


void
vln_http_upstream_store(vln_http_request_t *r, vln_http_upstream_t *u)
{
    size_t                  root;
    vln_str_t               path;
    vln_temp_file_t        *tf;
    vln_ext_rename_file_t   ext;

    tf = u->pipe->temp_file;

    if (tf->file.fd == VLN_INVALID_FILE) {

        /* an empty 200 response */

        tf->file.fd = VLN_INVALID_FILE;

        if (vln_create_temp_file(&tf->file, tf->path, tf->pool, 1, 0,
                                 u->conf->store_access)
            != VLN_OK)
        {
            return;
        }

        u->pipe->temp_file = tf;
    }

    ext.access = u->conf->store_access;
    ext.path_access = u->conf->store_access;
    ext.time = -1;
    ext.create_path = 1;
    ext.delete_file = 1;
    ext.log = r->connection->log;

    if (u->headers_in.last_modified) {
        ext.time = vln_parse_http_time(u->headers_in.last_modified->value.data,
                                       u->headers_in.last_modified->value.len);
    }

    ext.fd = tf->file.fd;

    if (u->conf->store_lengths == NULL) {

        if (vln_http_map_uri_to_path(r, &path, &root, 0) == NULL) {
            return;
        }

        path.len--;

    } else {
        if (vln_http_script_run(r, &path, u->conf->store_lengths->elts, 0,
                                u->conf->store_values->elts)
            == NULL)
        {
            return;
        }

        if (path.len && path.data[path.len - 1] == '\0') {
            path.len--;
        }
    }

    if (path.len == 0) {
        return;
    }

    if (vln_http_upstream_store_path_climbs(&path)) {
        /* the temporary file goes with the finalising (store stays set) */
        vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                      "store path \"%V\" has a \"..\" segment, not stored",
                      &path);
        return;
    }

    /* renamed, or removed by the failed rename: nothing left to delete */
    (void) vln_ext_rename_file(&tf->file.name, &path, &ext);

    u->store = 0;
}
