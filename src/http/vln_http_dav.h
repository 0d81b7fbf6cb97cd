/*
 * WebDAV: what the method handlers share across their files, and the
 * Destination reader offered to tests.
 */
#ifndef VLN_HTTP_DAV_H
#define VLN_HTTP_DAV_H

#include "vln_http.h"

typedef struct {
    vln_uint_t   methods;
    vln_uint_t   access;
    vln_uint_t   min_delete_depth;
    vln_flag_t   create_full_put_path;
} vln_http_dav_loc_conf_t;

#define VLN_HTTP_DAV_OFF           2

/* The platform's "cannot make" error, logged with a name that stands as
 * the other kind (a directory where a file is asked for). */
#define VLN_HTTP_DAV_CANNOT_MAKE   82

/* Directories get the search right wherever the read right is given. */
#define vln_http_dav_dir_access(a)  ((a) | (((a) & 0444) >> 2))

#define VLN_HTTP_DAV_NO_DEPTH      -3
#define VLN_HTTP_DAV_INVALID_DEPTH -2
#define VLN_HTTP_DAV_INFINITY_DEPTH -1

extern vln_module_t  vln_http_dav_module;

/*
 * The status of a failed file-system call, after logging "%s \"%s\"
 * failed" with its name and path: not_found for 2, 3 and 161; 403 for
 * 5; 405 for 183; 507 for 112 (crit); 500 for any other (crit).
 */
vln_int_t vln_http_dav_fail(vln_http_request_t *r, vln_err_t err,
    vln_int_t not_found, const char *failed, u_char *path);

/* The Depth header: dflt when absent, 0, 1, infinity, or invalid after
 * logging. */
vln_int_t vln_http_dav_depth(vln_http_request_t *r, vln_int_t dflt);

/* Pushes the Location of r's URI (escaped when it needs it).  VLN_OK or
 * VLN_ERROR. */
vln_int_t vln_http_dav_location(vln_http_request_t *r);

/*
 * Removes path (NUL-terminated; its length counts the NUL): a directory
 * tree when dir, else one name.  A symlink is always removed as a name,
 * never walked into.  VLN_OK or a status.
 */
vln_int_t vln_http_dav_remove(vln_http_request_t *r, vln_str_t *path,
    vln_uint_t dir);

/* Runs of "/" in the NUL-terminated path become one; its length becomes
 * the new length and its NUL. */
void vln_http_dav_collapse_slashes(vln_str_t *path);

/* COPY and MOVE (the body is refused first). */
vln_int_t vln_http_dav_copy_move(vln_http_request_t *r);

/*
 * The URI an absolute or server-relative Destination dest names on this
 * server: dest itself when it starts with "/"; otherwise its scheme must
 * be "https://" when ssl, else "http://", and its host must be exactly
 * host (ASCII case ignored), then ":" and a port or "/".  VLN_OK with
 * *uri set; VLN_DECLINED for another host (another repository);
 * VLN_ERROR for a malformed value.
 */
vln_int_t vln_http_dav_destination(vln_str_t *dest, vln_str_t *host,
    vln_uint_t ssl, vln_str_t *uri);

#endif /* VLN_HTTP_DAV_H */
