/*
 * Subrequests: requests a request starts for other URIs of its server
 * (includes, checks, mirrors), sharing its pool, connection, headers,
 * body and variables.
 */
#ifndef VLN_HTTP_SUBREQUEST_H
#define VLN_HTTP_SUBREQUEST_H

#include "vln_http_request.h"

/* Flags of vln_http_subrequest. */
#define VLN_HTTP_SUBREQUEST_IN_MEMORY   0x2    /* output kept for the parent */
#define VLN_HTTP_SUBREQUEST_WAITED      0x4    /* the parent waits for it */
#define VLN_HTTP_SUBREQUEST_CLONE       0x8    /* goes on in r's location */
#define VLN_HTTP_SUBREQUEST_BACKGROUND  0x10   /* output dropped, unordered */

/* What a subrequest's finalising runs first: returns the result the
 * finalising goes on with. */
typedef vln_int_t (*vln_http_post_subrequest_pt)(vln_http_request_t *r,
    void *data, vln_int_t rc);

struct vln_http_post_subrequest_s {
    vln_http_post_subrequest_pt   handler;
    void                         *data;
};

/* An entry of a request's output order: a subrequest, or (request null)
 * output held for later. */
struct vln_http_postponed_request_s {
    vln_http_request_t             *request;
    vln_chain_t                    *out;
    vln_http_postponed_request_t   *next;
};

/*
 * Starts a subrequest of r for uri (and args, or none) and posts it to
 * run; *psr is the new request.  Refused (VLN_ERROR, logged) when r has
 * no levels of subrequests left (50 in all), when the main request has
 * more than 64534 references, and below an in-memory subrequest.
 * VLN_OK, or VLN_ERROR.
 */
vln_int_t vln_http_subrequest(vln_http_request_t *r, vln_str_t *uri,
    vln_str_t *args, vln_http_request_t **psr, vln_http_post_subrequest_t *ps,
    vln_uint_t flags);

#endif /* VLN_HTTP_SUBREQUEST_H */
