/*
 * Basic authentication: the scan of a password file for one user's
 * entry, kept apart from the request so that it can be fed any source.
 */
#ifndef VLN_HTTP_AUTH_BASIC_MODULE_H
#define VLN_HTTP_AUTH_BASIC_MODULE_H

#include "vln_http.h"

/* The scan's buffer: a hash field must fit it whole. */
#define VLN_HTTP_AUTH_BUF_SIZE  2048

/* Reads at most size bytes at offset into buf: the count, 0 at the end,
 * VLN_ERROR (logged by the reader). */
typedef ssize_t (*vln_http_auth_basic_read_pt)(void *data, u_char *buf,
    size_t size, vln_off_t offset);

/*
 * Scans the lines "name:hash[:ignored]" read through reader for the first
 * whose name is user (byte for byte), or for the first entry at all when
 * user is null.  Lines starting with "#" or CR are skipped, and an LF
 * always ends a line, also inside a name.  buf is VLN_HTTP_AUTH_BUF_SIZE
 * bytes; the hash ends at ":", CR, LF or the end of the file.
 * VLN_OK with *hash NUL-terminated inside buf; VLN_DECLINED when there is
 * no such entry; VLN_ABORT when the entry's hash does not fit buf (it
 * can match nothing); VLN_ERROR when a read failed.
 */
vln_int_t vln_http_auth_basic_scan(vln_str_t *user,
    vln_http_auth_basic_read_pt reader, void *data, u_char *buf,
    vln_str_t *hash);

#endif /* VLN_HTTP_AUTH_BASIC_MODULE_H */
