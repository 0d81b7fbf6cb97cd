/*
 * The HTTP geo module's records, shared by its block reader and its
 * binary base include.
 */
#ifndef VLN_HTTP_GEO_MODULE_H
#define VLN_HTTP_GEO_MODULE_H

#include "vln_http.h"
#include "vln_geo_base.h"

/* More range lines than this in one include write a binary base. */
#define VLN_HTTP_GEO_BINARY_MIN_ENTRIES  100000

typedef struct {
    union {
        struct {
            vln_radix_tree_t   *tree;
            vln_radix_tree_t   *tree6;
        } trees;
        vln_geo_high_ranges_t   high;
    } u;

    vln_array_t                *proxies;
    unsigned                    proxy_recursive:1;
    unsigned                    ranges:1;  /* u is high, else trees */

    vln_int_t                   index;    /* -1: the client's address */
} vln_http_geo_ctx_t;

/* The state while a block is read. */
typedef struct {
    vln_geo_ranges_t            ranges;   /* values, and ranges in mode */
    vln_str_t                  *net;      /* the current line's network */
    vln_radix_tree_t           *tree;
    vln_radix_tree_t           *tree6;
    vln_array_t                *proxies;
    vln_variable_value_t       *null_value;  /* the block's empty value */

    vln_str_t                   include_name;
    vln_uint_t                  includes;
    vln_uint_t                  entries;

    unsigned                    ranges_mode:1;
    unsigned                    outside_entries:1;
    unsigned                    allow_binary_include:1;
    unsigned                    binary_include:1;
    unsigned                    proxy_recursive:1;
    unsigned                    no_cacheable:1;
    unsigned                    proxy_lines:1;  /* "proxy" is a keyword */
} vln_http_geo_conf_ctx_t;

/*
 * The "include" of a geo block: a pattern through the configuration's
 * include, else in ranges mode the binary base beside the file when it
 * may be used, else the text.  VLN_CONF_OK or VLN_CONF_ERROR.
 */
char *vln_http_geo_include(vln_conf_t *cf, vln_http_geo_conf_ctx_t *ctx,
    vln_str_t *name);

/*
 * Reads the block of the `geo` directive being handled into geo (index
 * set by the caller): its lines ("ranges", "volatile", "include",
 * "default", "delete", networks or ranges, and with proxy_lines "proxy"
 * and "proxy_recursive"), null_value the value where none is given,
 * *no_cacheable set for "volatile".  conf is the include's handler
 * record.  VLN_CONF_OK or VLN_CONF_ERROR after logging.
 */
char *vln_http_geo_read_block(vln_conf_t *cf, void *conf,
    vln_http_geo_ctx_t *geo, vln_uint_t proxy_lines,
    vln_variable_value_t *null_value, vln_uint_t *no_cacheable);

/* The value geo gives addr (null: no address, looked up as
 * 255.255.255.255). */
vln_variable_value_t *vln_http_geo_find(vln_http_geo_ctx_t *geo,
    vln_addr_t *addr);

#endif /* VLN_HTTP_GEO_MODULE_H */
