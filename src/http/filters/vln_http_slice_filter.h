/*
 * Fetching a response in slices: the records shared by the filter and
 * its tests.
 */
#ifndef VLN_HTTP_SLICE_FILTER_H
#define VLN_HTTP_SLICE_FILTER_H

#include "vln_http.h"


typedef struct {
    size_t           size;
} vln_http_slice_loc_conf_t;

typedef struct {
    vln_off_t        start;      /* of the next slice */
    vln_off_t        end;        /* where slicing stops */
    vln_off_t        complete;   /* the first slice's complete length */
    vln_str_t        range;      /* "bytes=%O-%O" */
    vln_str_t        etag;
    unsigned         last:1;
    unsigned         active:1;
    vln_http_request_t  *sr;
} vln_http_slice_ctx_t;

/* A slice's Content-Range, "bytes start-last/complete". */
typedef struct {
    vln_off_t        start;
    vln_off_t        end;        /* last + 1 */
    vln_off_t        complete;   /* -1: "*" */
} vln_http_slice_content_range_t;


extern vln_module_t  vln_http_slice_filter_module;

/*
 * Parses a Content-Range value of a slice.  VLN_OK, or VLN_ERROR when it
 * is not "bytes " first-last/complete-or-"*" with numbers up to the
 * offset limit.
 */
vln_int_t vln_http_slice_parse_content_range(vln_str_t *value,
    vln_http_slice_content_range_t *cr);

/* The first slice of a request for the client's Range, size-aligned. */
vln_off_t vln_http_slice_get_start(vln_http_request_t *r, size_t size);

/* "bytes=start-end" of a slice, end saturated at the offset limit. */
void vln_http_slice_set_range(vln_http_slice_ctx_t *ctx, size_t size);

#endif /* VLN_HTTP_SLICE_FILTER_H */
