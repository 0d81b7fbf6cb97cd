/*
 * The request's response-cache record, as far as the upstream framework
 * reads and writes it while processing a response header.  The cache
 * keeps the rest of its state behind these fields.
 */
#ifndef VLN_HTTP_CACHE_H
#define VLN_HTTP_CACHE_H

#include "vln_http.h"


struct vln_http_cache_s {
    /* when the response stops being fresh; 0: not known yet */
    vln_time_sec_t                   valid_sec;
    /* seconds a stale entry may be served while it is updated, or after
     * an upstream error */
    vln_time_sec_t                   updating_sec;
    vln_time_sec_t                   error_sec;

    /* the response's Vary value, for the variant key */
    vln_str_t                        vary;

    /* room kept before the response header for the cache file header */
    size_t                           header_start;
};

#endif /* VLN_HTTP_CACHE_H */
