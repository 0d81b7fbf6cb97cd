/*
 * What the static handler offers the other file handlers.
 */
#ifndef VLN_HTTP_STATIC_H
#define VLN_HTTP_STATIC_H

#include "vln_http.h"

/* Status 200, the length and time of the file opened as of, its ETag
 * and the type by the URI; ranges allowed.  VLN_OK or 500. */
vln_int_t vln_http_file_headers(vln_http_request_t *r,
    vln_open_file_info_t *of);

/*
 * Sends the header, then one buffer over the whole file opened as of
 * (path without its NUL), none when the response is header-only.  The
 * result of the header or of the body filters, or 500.
 */
vln_int_t vln_http_send_file(vln_http_request_t *r, vln_str_t *path,
    vln_open_file_info_t *of);

#endif /* VLN_HTTP_STATIC_H */
