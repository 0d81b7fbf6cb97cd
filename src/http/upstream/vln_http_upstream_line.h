/*
 * A response header line a protocol module's parser just found, kept in
 * the upstream record.
 */
#ifndef VLN_HTTP_UPSTREAM_LINE_H
#define VLN_HTTP_UPSTREAM_LINE_H

#include "vln_http_upstream.h"


/*
 * Copies the line vln_http_parse_header_line found (r's header_* marks)
 * into r->upstream->headers_in.headers and runs the handler of its row
 * in the known-header table.  VLN_OK, VLN_ERROR (memory), or the
 * handler's result (VLN_HTTP_UPSTREAM_INVALID_HEADER for a line that
 * contradicts an earlier one).
 */
vln_int_t vln_http_upstream_header_line(vln_http_request_t *r);

#endif /* VLN_HTTP_UPSTREAM_LINE_H */
