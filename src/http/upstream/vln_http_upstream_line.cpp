/*
 * Keeping a parsed response header line.
 */
#include "vln_http_upstream_line.h"
#include "vln_http_proxy_module.h"


// Stores the parsed line in the upstream's header list, then looks its lower-case name up in the
// hash of known headers. A name found there hands the stored line and its row's offset to the
// row's handler; an unknown name stays stored and counts as success.
vln_int_t
vln_http_upstream_header_line(vln_http_request_t *r)
{
    vln_header_line_t              *h;
    vln_http_upstream_t            *u;
    vln_http_upstream_header_t     *hh;
    vln_http_upstream_main_conf_t  *umcf;

    u = r->upstream;

    h = vln_http_proxy_push_line(r, &u->headers_in.headers,
                                 r->header_name_start,
                                 r->header_name_end - r->header_name_start,
                                 r->header_start,
                                 r->header_end - r->header_start);
    if (h == NULL) {
        return VLN_ERROR;
    }

    umcf = (vln_http_upstream_main_conf_t *)
               r->main_conf[vln_http_upstream_module.ctx_index];

    // h->hash must come from the same function that hashed the table's keys.
    hh = (vln_http_upstream_header_t *)
             vln_hash_find(&umcf->headers_in_hash, h->hash, h->lowcase_name,
                           h->name.len);

    if (hh) {
        return hh->handler(r, h, hh->offset);
    }

    return VLN_OK;
}
