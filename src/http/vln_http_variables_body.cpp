/*
 * The variables of the request body: the body itself while it is wholly
 * in memory, and the name of its temporary file.
 */
#include "vln_http_variables_getters.h"


VLN_HTTP_VAR_GETTER(vln_http_variable_request_body)
{
    u_char                   *p;
    size_t                    len;
    vln_chain_t              *cl;
    vln_http_request_body_t  *rb;

    (void) data;

    rb = r->request_body;

    if (rb == NULL || rb->bufs == NULL || rb->temp_file) {
        /* a body still being read may yet be found */
        v->not_found = 1;
        v->no_cacheable = 1;
        return VLN_OK;
    }

    cl = rb->bufs;

    if (cl->next == NULL) {
        /* the empty last buffer of an empty body points nowhere */
        vln_http_variable_set(v, cl->buf->pos ? cl->buf->pos : (u_char *) "",
                              cl->buf->last - cl->buf->pos);
        return VLN_OK;
    }

    len = 0;

    for ( /* void */ ; cl; cl = cl->next) {
        len += cl->buf->last - cl->buf->pos;
    }

    p = (u_char *) vln_pnalloc(r->pool, len);
    if (p == NULL) {
        return VLN_ERROR;
    }

    vln_http_variable_set(v, p, len);

    for (cl = rb->bufs; cl; cl = cl->next) {
        if (cl->buf->pos != cl->buf->last) {
            p = vln_cpymem(p, cl->buf->pos, cl->buf->last - cl->buf->pos);
        }
    }

    return VLN_OK;
}


VLN_HTTP_VAR_GETTER(vln_http_variable_request_body_file)
{
    (void) data;

    if (r->request_body == NULL || r->request_body->temp_file == NULL) {
        v->not_found = 1;
        v->no_cacheable = 1;
        return VLN_OK;
    }

    vln_http_variable_set(v, r->request_body->temp_file->file.name.data,
                          r->request_body->temp_file->file.name.len);

    return VLN_OK;
}
