/*
 * The substitution filter's records, shared by its configuration and
 * header side (vln_http_sub_filter.cpp), its matcher and body side
 * (vln_http_sub_parse.cpp) and their tests.
 */
#ifndef VLN_HTTP_SUB_FILTER_H
#define VLN_HTTP_SUB_FILTER_H

#include "vln_http_text_filter.h"


/* at most this many search strings at one level */
#define VLN_HTTP_SUB_MAX_MATCHES  255


typedef struct {
    vln_http_complex_value_t   match;
    vln_http_complex_value_t   value;
} vln_http_sub_pair_t;

typedef struct {
    vln_str_t                  match;   /* lower-cased */
    vln_http_complex_value_t  *value;
} vln_http_sub_match_t;

/*
 * The scan tables of a set of search strings: shift[c] is how far the
 * window may move when it ends in byte c; the matches to try at a window
 * ending in c (sorted by their byte at min_match_len - 1) are those from
 * index[c] up to index[c + 1].
 */
typedef struct {
    vln_uint_t                 min_match_len;
    vln_uint_t                 max_match_len;
    u_char                     index[257];
    u_char                     shift[256];
} vln_http_sub_tables_t;

typedef struct {
    vln_uint_t                 dynamic;   /* some search has variables */
    vln_array_t               *pairs;     /* of vln_http_sub_pair_t */
    vln_http_sub_tables_t     *tables;
    vln_hash_t                 types;
    vln_flag_t                 once;
    vln_flag_t                 last_modified;
    vln_array_t               *types_keys;
    vln_array_t               *matches;   /* of vln_http_sub_match_t */
} vln_http_sub_loc_conf_t;

typedef struct {
    vln_str_t                  saved;     /* held bytes known to be text */
    vln_str_t                  looked;    /* held bytes that may start one */

    vln_uint_t                 once;      /* all searches were applied */

    vln_buf_t                 *buf;
    u_char                    *pos;
    u_char                    *copy_start;
    u_char                    *copy_end;

    vln_chain_t               *in;
    vln_http_text_out_t        chains;    /* out, last_out, busy, free */

    vln_str_t                 *sub;       /* replacements, once evaluated */
    vln_uint_t                 applied;

    /* the byte ending the window, relative to pos; below 0 in looked */
    ssize_t                    offset;
    vln_uint_t                 index;

    vln_http_sub_tables_t     *tables;
    vln_array_t               *matches;
} vln_http_sub_ctx_t;


extern vln_module_t  vln_http_sub_filter_module;

/* the filter after this one in the body chain (set at postconfiguration) */
extern vln_http_output_body_filter_t  vln_http_sub_next_body_filter;

/*
 * Sorts the matches (n of them) and fills the tables for them.  The
 * matches must not be empty.
 */
void vln_http_sub_init_tables(vln_http_sub_tables_t *tables,
    vln_http_sub_match_t *match, vln_uint_t n);

/*
 * The body filter: passes text through, holds bytes that may start a
 * search string until the next buffer decides, and puts replacements in
 * place of the matches.  The next filter's result or VLN_ERROR.
 */
vln_int_t vln_http_sub_body_filter(vln_http_request_t *r, vln_chain_t *in);

#endif /* VLN_HTTP_SUB_FILTER_H */
