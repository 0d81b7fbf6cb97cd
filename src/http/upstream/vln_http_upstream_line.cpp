/*
 * Keeping a parsed response header line.
 */
#include "vln_http_upstream_line.h"


vln_int_t
vln_http_upstream_header_line(vln_http_request_t *r)
{
    vln_header_line_t              *h;
    vln_http_upstream_t            *u;
    vln_http_upstream_header_t     *hh;
    vln_http_upstream_main_conf_t  *umcf;

    u = r->upstream;

    h = (vln_header_line_t *) vln_list_push(&u->headers_in.headers);
    if (h == NULL) {
        return VLN_ERROR;
    }

    h->hash = r->header_hash;
    h->next = NULL;

    h->name.len = r->header_name_end - r->header_name_start;
    h->value.len = r->header_end - r->header_start;

    /* one allocation: name, NUL, value, NUL, lower-case name */
    h->name.data = (u_char *) vln_pnalloc(r->pool,
                                          h->name.len + 1 + h->value.len + 1
                                          + h->name.len);
    if (h->name.data == NULL) {
        h->hash = 0;
        return VLN_ERROR;
    }

    h->value.data = h->name.data + h->name.len + 1;
    h->lowcase_name = h->value.data + h->value.len + 1;

    vln_memcpy(h->name.data, r->header_name_start, h->name.len);
    h->name.data[h->name.len] = '\0';
    vln_memcpy(h->value.data, r->header_start, h->value.len);
    h->value.data[h->value.len] = '\0';

    if (h->name.len == r->lowcase_index) {
        vln_memcpy(h->lowcase_name, r->lowcase_header, h->name.len);

    } else {
        vln_strlow(h->lowcase_name, h->name.data, h->name.len);
    }

    umcf = (vln_http_upstream_main_conf_t *)
               r->main_conf[vln_http_upstream_module.ctx_index];

    hh = (vln_http_upstream_header_t *)
             vln_hash_find(&umcf->headers_in_hash, h->hash, h->lowcase_name,
                           h->name.len);

    if (hh) {
        return hh->handler(r, h, hh->offset);
    }

    return VLN_OK;
}
