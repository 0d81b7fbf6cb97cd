/*
 * What the handlers that serve files share: the open request filled
 * from the location, the way a failed open becomes a status, and the
 * check of an alias remainder.
 */
#ifndef VLN_HTTP_FILE_H
#define VLN_HTTP_FILE_H

#include "vln_http.h"

/* Zeroes of and fills it from the location's read_ahead, directio and
 * open_file_cache_* settings; fd starts invalid. */
void vln_http_open_file_info_init(vln_http_core_loc_conf_t *clcf,
    vln_open_file_info_t *of);

/*
 * The platform error of a failed open as the file handlers read it: a
 * name that is not valid UTF-8 (1113) cannot name any file, so it counts
 * as a bad path name (161) like a too long or looping one.
 */
vln_err_t vln_http_open_file_err(vln_open_file_info_t *of);

/*
 * The status of a failed open of path, logged as every file handler
 * does: 0 → 500 silent; 2, 3, 161 → 404, logged at error only with
 * log_not_found; 5 → 403 at error; any other → 500 at crit.  The line
 * is "%s \"%s\" failed" with the failed call and the path.
 */
vln_int_t vln_http_open_file_status(vln_http_request_t *r,
    vln_http_core_loc_conf_t *clcf, vln_open_file_info_t *of, u_char *path);

/*
 * Maps r's URI to a path as vln_http_map_uri_to_path does, telling the
 * failures apart: VLN_OK; 404 when the URI (or an evaluated root or
 * alias) would lead out of the configured directory, logged "unsafe
 * URI"; 500 for any other failure.  *last is the NUL's position.
 */
vln_int_t vln_http_map_uri_to_file(vln_http_request_t *r, vln_str_t *path,
    size_t *root, size_t reserved, u_char **last);

/*
 * The status of a failed vln_open_dir of path (the platform error still
 * set), logged "FindFirstFile() \"%s\" failed": 2, 3, 161 and 1113 →
 * 404 at error; 5 → 403 at error; any other → 500 at crit.
 */
vln_int_t vln_http_open_dir_status(vln_http_request_t *r, vln_str_t *path);

/* Appends handler to the content phase (a module's postconfiguration).
 * VLN_OK or VLN_ERROR. */
vln_int_t vln_http_add_content_handler(vln_conf_t *cf,
    vln_http_handler_t handler);

/* The name random_index takes among n: (n × r) >> 31, r being 31 bits
 * made of three rand() calls; always below n. */
vln_uint_t vln_http_random_index_pick(vln_uint_t n);

#endif /* VLN_HTTP_FILE_H */
