/*
 * The request writers of the uwsgi and SCGI modules, for the tests: r
 * has an upstream record, its location the module's pass directive.
 * The request goes into r->upstream->request_bufs.  VLN_OK or VLN_ERROR
 * (logged when the packet would be too big).
 */
#ifndef VLN_HTTP_UWSGI_H
#define VLN_HTTP_UWSGI_H

#include "vln_http_upstream.h"


extern vln_module_t  vln_http_uwsgi_module;
extern vln_module_t  vln_http_scgi_module;

vln_int_t vln_http_uwsgi_create_request(vln_http_request_t *r);
vln_int_t vln_http_scgi_create_request(vln_http_request_t *r);

#endif /* VLN_HTTP_UWSGI_H */
