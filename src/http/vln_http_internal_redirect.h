/*
 * Restarting a request elsewhere: on a new URI (index files, error
 * pages) or in a named location, and the cleanups modules hang on the
 * main request.
 */
#ifndef VLN_HTTP_INTERNAL_REDIRECT_H
#define VLN_HTTP_INTERNAL_REDIRECT_H

#include "vln_http_request.h"

/*
 * Restarts r on uri (with args, or none when args is null) from the
 * server-rewrite phase, with a fresh location and fresh module contexts.
 * One of r's 10 URI changes; the eleventh ends r with 500.  Always
 * VLN_DONE: the extra reference it takes is what the caller's own
 * finalising with VLN_DONE drops.
 */
vln_int_t vln_http_internal_redirect(vln_http_request_t *r, vln_str_t *uri,
    vln_str_t *args);

/*
 * Restarts r in the server's named location name (compared byte for
 * byte, case-sensitive) from the location-rewrite phase; the URI and
 * arguments stay.  A URI change as above; an unknown name or an empty
 * URI ends r with 500.  Always VLN_DONE, as above.
 */
vln_int_t vln_http_named_location(vln_http_request_t *r, vln_str_t *name);

/*
 * A new cleanup on r's main request, run when it ends (newest first),
 * with size bytes of data from the main request's pool when size is not
 * 0.  The handler is null until the caller sets it.  Null when memory is
 * refused.
 */
vln_http_cleanup_t *vln_http_cleanup_add(vln_http_request_t *r, size_t size);

#endif /* VLN_HTTP_INTERNAL_REDIRECT_H */
