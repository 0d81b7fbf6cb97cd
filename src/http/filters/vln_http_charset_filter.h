/*
 * The charset filter's records, shared by its configuration
 * (vln_http_charset_conf.cpp), its filters (vln_http_charset_filter.cpp),
 * the recoders (vln_http_charset_recode.cpp) and their tests.
 */
#ifndef VLN_HTTP_CHARSET_FILTER_H
#define VLN_HTTP_CHARSET_FILTER_H

#include "vln_http.h"


/* charset values of a location: an index into the charsets, or these */
#define VLN_HTTP_CHARSET_OFF   -2
#define VLN_HTTP_NO_CHARSET    -3          /* at run time: not in the list */
#define VLN_HTTP_CHARSET_VAR   0x10000     /* + the index of a variable */

/* the room of one numeric character reference, "&#1114111;" */
#define VLN_HTTP_CHARSET_ENTITY_LEN  10

/* a leading run of unchanged bytes longer than this goes by reference */
#define VLN_HTTP_CHARSET_RUN   512

/* one entry of a table to UTF-8: a length, then up to three bytes */
#define VLN_HTTP_CHARSET_UTF_LEN  4


typedef struct {
    u_char                   **tables;   /* by destination charset */
    vln_str_t                  name;
    unsigned                   length:16;  /* UTF-8 bytes a character */
    unsigned                   utf8:1;
} vln_http_charset_t;

typedef struct {
    vln_int_t                  src;
    vln_int_t                  dst;
} vln_http_charset_recode_t;

typedef struct {
    vln_int_t                  src;
    vln_int_t                  dst;
    u_char                    *src2dst;
    u_char                    *dst2src;
} vln_http_charset_tables_t;

typedef struct {
    vln_array_t                charsets;   /* of vln_http_charset_t */
    vln_array_t                tables;     /* of vln_http_charset_tables_t */
    vln_array_t                recodes;    /* of vln_http_charset_recode_t */
} vln_http_charset_main_conf_t;

typedef struct {
    vln_int_t                  charset;
    vln_int_t                  source_charset;
    vln_flag_t                 override_charset;

    vln_hash_t                 types;
    vln_array_t               *types_keys;
} vln_http_charset_loc_conf_t;

typedef struct {
    u_char                    *table;
    vln_int_t                  charset;
    vln_str_t                  charset_name;

    vln_chain_t               *busy;
    vln_chain_t               *free_bufs;     /* records without memory */
    vln_chain_t               *free_buffers;  /* buffers with memory */

    size_t                     saved_len;
    u_char                     saved[4];      /* a UTF-8 sequence cut */

    unsigned                   length:16;
    unsigned                   from_utf8:1;
    unsigned                   to_utf8:1;
} vln_http_charset_ctx_t;


extern vln_module_t  vln_http_charset_filter_module;

/* the filters after this one (set at postconfiguration) */
extern vln_http_output_header_filter_t  vln_http_charset_next_header_filter;
extern vln_http_output_body_filter_t    vln_http_charset_next_body_filter;

/* The charset list's index of name (caseless), or VLN_HTTP_NO_CHARSET. */
vln_int_t vln_http_get_charset(vln_http_request_t *r, vln_str_t *name);

vln_int_t vln_http_charset_header_filter(vln_http_request_t *r);
vln_int_t vln_http_charset_body_filter(vln_http_request_t *r,
    vln_chain_t *in);

/*
 * The recoders of one buffer of a response: the links of its output
 * (one or more; the last has buf as shadow), or null when memory is
 * refused.  Bytes of one UTF-8 sequence cut by a buffer end are kept in
 * the context for the next buffer.
 */
vln_chain_t *vln_http_charset_recode_to_utf8(vln_pool_t *pool,
    vln_buf_t *buf, vln_http_charset_ctx_t *ctx);
vln_chain_t *vln_http_charset_recode_from_utf8(vln_pool_t *pool,
    vln_buf_t *buf, vln_http_charset_ctx_t *ctx);

/*
 * Recodes buf between two single-byte charsets by table.  A buffer the
 * request owns (temporary) is rewritten in place and null returned; any
 * other is copied into a new temporary buffer, which is returned, and
 * marked consumed.  (vln_buf_t *) -1 when memory is refused.
 */
vln_buf_t *vln_http_charset_recode(vln_pool_t *pool, vln_buf_t *buf,
    u_char *table);

#endif /* VLN_HTTP_CHARSET_FILTER_H */
