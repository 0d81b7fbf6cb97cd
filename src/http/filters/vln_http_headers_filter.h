/*
 * The headers filter's configuration, between its directives and its
 * filters: expires, add_header and add_trailer lines per location.
 */
#ifndef VLN_HTTP_HEADERS_FILTER_H
#define VLN_HTTP_HEADERS_FILTER_H

#include "vln_http_filters.h"


typedef struct vln_http_header_val_s  vln_http_header_val_t;

/* Puts one evaluated line into the response.  VLN_OK or VLN_ERROR. */
typedef vln_int_t (*vln_http_set_header_pt)(vln_http_request_t *r,
    vln_http_header_val_t *hv, vln_str_t *value);

struct vln_http_header_val_s {
    vln_http_complex_value_t   value;
    vln_str_t                  key;
    vln_http_set_header_pt     handler;
    vln_uint_t                 offset;    /* of a line pointer in headers_out */
    unsigned                   always:1;
};

/* add_header_inherit and add_trailer_inherit */
#define VLN_HTTP_HEADERS_INHERIT_OFF    0
#define VLN_HTTP_HEADERS_INHERIT_ON     1
#define VLN_HTTP_HEADERS_INHERIT_MERGE  2

typedef struct {
    vln_uint_t                 expires;
    vln_time_sec_t             expires_time;
    vln_http_complex_value_t  *expires_value;   /* a time with variables */
    vln_array_t               *headers;         /* of vln_http_header_val_t */
    vln_array_t               *trailers;
    vln_uint_t                 headers_inherit;
    vln_uint_t                 trailers_inherit;
} vln_http_headers_conf_t;


extern vln_module_t   vln_http_headers_filter_module;
extern vln_command_t  vln_http_headers_filter_commands[];

void *vln_http_headers_create_conf(vln_conf_t *cf);
char *vln_http_headers_merge_conf(vln_conf_t *cf, void *parent, void *child);

/* The handler and line offset add_header gives a name ("Cache-Control",
 * "Link", "Last-Modified", "ETag" have their own). */
void vln_http_headers_handler(vln_http_header_val_t *hv);

#endif /* VLN_HTTP_HEADERS_FILTER_H */
