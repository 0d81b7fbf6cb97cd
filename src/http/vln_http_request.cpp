/*
 * The tables of known header names and the posted-request list.  The
 * request table is looked up by the lower-cased name in the hash the
 * http block builds from it; the handlers live with the request
 * reading.
 */
#include "vln_http_request.h"
#include "vln_http_read.h"

// Ties header names to the struct fields that hold their lines, and queues requests on their main
// request. A row gives a name and, through offsetof, the place of a pointer in headers_in or
// headers_out. Request rows add a handler that takes this offset as an argument, so one handler
// can serve many headers. The queue is a singly linked list that a main request shares with its
// subrequests.
#define vln_http_in(name, field, handler)                                     \
    { vln_string(name), offsetof(vln_http_headers_in_t, field), handler }

#define vln_http_out(name, field)                                             \
    { vln_string(name), offsetof(vln_http_headers_out_t, field) }


// Offset 0 is where the headers list itself lies, so the Proxy-Connection handler must not store a
// line pointer through its offset. New rows go above the empty name, which ends a walk of the
// table.
vln_http_header_t  vln_http_headers_in[] = {
    vln_http_in("Host", host,
                vln_http_process_host),
    vln_http_in("Connection", connection,
                vln_http_process_connection),
    { vln_string("Proxy-Connection"), 0, vln_http_process_proxy_connection },
    vln_http_in("If-Modified-Since", if_modified_since,
                vln_http_process_unique_header_line),
    vln_http_in("If-Unmodified-Since", if_unmodified_since,
                vln_http_process_unique_header_line),
    vln_http_in("If-Match", if_match,
                vln_http_process_unique_header_line),
    vln_http_in("If-None-Match", if_none_match,
                vln_http_process_unique_header_line),
    vln_http_in("User-Agent", user_agent,
                vln_http_process_user_agent),
    vln_http_in("Referer", referer,
                vln_http_process_header_line),
    vln_http_in("Content-Length", content_length,
                vln_http_process_unique_header_line),
    vln_http_in("Content-Range", content_range,
                vln_http_process_unique_header_line),
    vln_http_in("Content-Type", content_type,
                vln_http_process_header_line),
    vln_http_in("Range", range,
                vln_http_process_header_line),
    vln_http_in("If-Range", if_range,
                vln_http_process_unique_header_line),
    vln_http_in("Transfer-Encoding", transfer_encoding,
                vln_http_process_unique_header_line),
    vln_http_in("TE", te,
                vln_http_process_header_line),
    vln_http_in("Expect", expect,
                vln_http_process_unique_header_line),
    vln_http_in("Upgrade", upgrade,
                vln_http_process_header_line),
    vln_http_in("Accept-Encoding", accept_encoding,
                vln_http_process_header_line),
    vln_http_in("Via", via,
                vln_http_process_header_line),
    vln_http_in("Authorization", authorization,
                vln_http_process_unique_header_line),
    vln_http_in("Proxy-Authorization", proxy_authorization,
                vln_http_process_unique_header_line),
    vln_http_in("Keep-Alive", keep_alive,
                vln_http_process_header_line),
    vln_http_in("X-Forwarded-For", x_forwarded_for,
                vln_http_process_header_line),
    vln_http_in("X-Real-IP", x_real_ip,
                vln_http_process_header_line),
    vln_http_in("Depth", depth,
                vln_http_process_header_line),
    vln_http_in("Destination", destination,
                vln_http_process_header_line),
    vln_http_in("Overwrite", overwrite,
                vln_http_process_header_line),
    vln_http_in("Date", date,
                vln_http_process_header_line),
    vln_http_in("Cookie", cookie,
                vln_http_process_header_line),
    { vln_null_string, 0, NULL }
};


// Some pointers of vln_http_headers_out_t, such as refresh and www_authenticate, have no row here,
// so a search of this table does not find them.
vln_http_header_out_t  vln_http_headers_out[] = {
    vln_http_out("Server", server),
    vln_http_out("Date", date),
    vln_http_out("Content-Length", content_length),
    vln_http_out("Content-Encoding", content_encoding),
    vln_http_out("Location", location),
    vln_http_out("Last-Modified", last_modified),
    vln_http_out("Accept-Ranges", accept_ranges),
    vln_http_out("Expires", expires),
    vln_http_out("Cache-Control", cache_control),
    vln_http_out("ETag", etag),
    { vln_null_string, 0 }
};


// Requests stay in the order they were posted, at the cost of a walk over the list. A node passed
// in must not be on the list already: clearing its next would cut off what follows, and the walk
// would then link it to itself.
vln_int_t
vln_http_post_request(vln_http_request_t *r, vln_http_posted_request_t *node)
{
    vln_http_posted_request_t  **p;

    // The memory comes from r's own pool, not from the main request by name. On failure the list
    // has not been touched yet.
    if (node == NULL) {
        node = (vln_http_posted_request_t *)
                   vln_palloc(r->pool, sizeof(vln_http_posted_request_t));
        if (node == NULL) {
            return VLN_ERROR;
        }
    }

    node->request = r;
    node->next = NULL;

    // p is the address of a link, not of a node, so an empty list needs no case of its own: p
    // stays at the head and the store below sets it.
    for (p = &r->main->posted_requests; *p; p = &(*p)->next) {
        /* void */
    }

    *p = node;

    return VLN_OK;
}
