/*
 * The three rewrite handlers an entry of the rewriting lists runs: the
 * setters choose one, the run-time functions call it.
 */
#ifndef VLN_HTTP_PROXY_REWRITE_INTERNAL_H
#define VLN_HTTP_PROXY_REWRITE_INTERNAL_H

#include "vln_http_proxy_rewrite.h"

/* The part begins with the evaluated pattern (byte-exact): that
 * beginning is replaced. */
vln_int_t vln_http_proxy_rewrite_prefix(vln_http_request_t *r,
    vln_str_t *value, size_t prefix, size_t len, vln_http_proxy_rewrite_t *pr);

/* The regex matches the part: the whole part is replaced (the
 * replacement may use the match's captures). */
vln_int_t vln_http_proxy_rewrite_regex(vln_http_request_t *r,
    vln_str_t *value, size_t prefix, size_t len, vln_http_proxy_rewrite_t *pr);

/* The part, without one leading ".", equals the pattern ignoring case:
 * it is replaced and the dot stays. */
vln_int_t vln_http_proxy_rewrite_domain(vln_http_request_t *r,
    vln_str_t *value, size_t prefix, size_t len, vln_http_proxy_rewrite_t *pr);

#endif /* VLN_HTTP_PROXY_REWRITE_INTERNAL_H */
