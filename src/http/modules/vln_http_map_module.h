/*
 * The reader of `map` blocks, shared by the HTTP and stream map modules:
 * the block's lines, its shared value records and its hash build.  The
 * caller gives the compilers of values and expressions of its block.
 */
#ifndef VLN_HTTP_MAP_MODULE_H
#define VLN_HTTP_MAP_MODULE_H

#include "vln_http.h"

typedef struct {
    vln_uint_t                   hash_max_size;
    vln_uint_t                   hash_bucket_size;
} vln_http_map_conf_t;

typedef struct {
    /*
     * Compiles text (in cf->pool) as a value into *v: a constant
     * (valid, data and len the text) or, for a text with variables, not
     * valid with data the caller's complex value record.  VLN_OK or
     * VLN_ERROR after logging.
     */
    vln_int_t  (*value)(vln_conf_t *cf, vln_str_t *text,
                        vln_variable_value_t *v);

    /* Compiles rc for the caller's block: its regex record, or null
     * after logging. */
    void      *(*regex)(vln_conf_t *cf, vln_regex_compile_t *rc);
} vln_http_map_compiler_t;

/* An expression of a block: the caller's regex record and its value
 * (the layout of vln_http_map_regex_t and vln_stream_map_regex_t). */
typedef struct {
    void                        *regex;
    void                        *value;
} vln_http_map_block_regex_t;

/* What a block read gives. */
typedef struct {
    vln_hash_combined_t          hash;
    vln_http_map_block_regex_t  *regex;
    vln_uint_t                   nregex;

    vln_variable_value_t        *default_value;   /* null: none given */
    unsigned                     hostnames:1;
    unsigned                     no_cacheable:1;
} vln_http_map_block_t;

/* A main configuration whose sizes the first block fixes. */
void *vln_http_map_create_conf(vln_conf_t *cf);

/*
 * Reads the block of the `map` directive being handled (its lines:
 * "hostnames", "volatile", "include", "default", keys, "~" expressions)
 * and builds its tables into *out with the sizes of mcf.  VLN_CONF_OK
 * or VLN_CONF_ERROR after logging.
 */
char *vln_http_map_read_block(vln_conf_t *cf, vln_http_map_conf_t *mcf,
    const vln_http_map_compiler_t *cc, vln_http_map_block_t *out);

#endif /* VLN_HTTP_MAP_MODULE_H */
