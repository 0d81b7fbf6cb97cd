/*
 * The end of a CGI-style response header (FastCGI, uwsgi, SCGI): the
 * status comes from a "Status" line, else a "Location" line makes it a
 * redirect, else it is 200.
 */
#ifndef VLN_HTTP_CGI_STATUS_H
#define VLN_HTTP_CGI_STATUS_H

#include "vln_http_upstream.h"


/* The response began with an HTTP status line already parsed into
 * u->headers_in.status_n (uwsgi, SCGI): Status and Location are not
 * consulted, only the final-status check applies. */
#define VLN_HTTP_CGI_HAD_STATUS_LINE  0x01

/* The protocol may switch protocols: 101 is accepted when the client's
 * request carried Upgrade, and then sets u->upgrade. */
#define VLN_HTTP_CGI_UPGRADE          0x02


/*
 * Called once the header block is complete.  Sets u->headers_in.status_n
 * and status_line from "Status" (its first three bytes; the whole value
 * as the status line when longer), "Location" (302 "302 Moved
 * Temporarily") or 200 "200 OK", and the attempt's status when still 0.
 *
 * A Status value shorter than three bytes or not a number, and a status
 * below 200 (other than an allowed 101), are refused: an interim status
 * followed by a body would let the backend forge a second response.
 * VLN_OK, or VLN_HTTP_UPSTREAM_INVALID_HEADER after an error message.
 */
vln_int_t vln_http_cgi_status(vln_http_request_t *r, vln_http_upstream_t *u,
    vln_uint_t flags);

#endif /* VLN_HTTP_CGI_STATUS_H */
