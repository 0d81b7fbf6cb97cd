/*
 * Server-side includes: the records shared by the filter
 * (vln_http_ssi_filter.cpp), its parser (vln_http_ssi_parse.cpp), the
 * commands (vln_http_ssi_commands.cpp, vln_http_ssi_eval.cpp) and their
 * tests.
 */
#ifndef VLN_HTTP_SSI_FILTER_H
#define VLN_HTTP_SSI_FILTER_H

#include "vln_http_text_filter.h"


#define VLN_HTTP_SSI_MAX_PARAMS       16

#define VLN_HTTP_SSI_COMMAND_LEN      32
#define VLN_HTTP_SSI_PARAM_LEN        32
#define VLN_HTTP_SSI_PARAMS_N         4

/* conditional of a command: where in an if construct it may stand */
#define VLN_HTTP_SSI_COND_IF          1
#define VLN_HTTP_SSI_COND_ELSE        2

/* a malformed or failed command: the error text goes in its place */
#define VLN_HTTP_SSI_ERROR            1

/* echo encodings */
#define VLN_HTTP_SSI_NO_ENCODING      0
#define VLN_HTTP_SSI_URL_ENCODING     1
#define VLN_HTTP_SSI_ENTITY_ENCODING  2

/* includes of one main request, its subrequests' included */
#define VLN_HTTP_SSI_MAX_INCLUDES     4096

/* parameter slots of the include command */
#define VLN_HTTP_SSI_INCLUDE_VIRTUAL  0
#define VLN_HTTP_SSI_INCLUDE_FILE     1
#define VLN_HTTP_SSI_INCLUDE_WAIT     2
#define VLN_HTTP_SSI_INCLUDE_SET      3
#define VLN_HTTP_SSI_INCLUDE_STUB     4

/* flags of string evaluation */
#define VLN_HTTP_SSI_ADD_PREFIX       1
#define VLN_HTTP_SSI_ADD_ZERO         2


typedef struct {
    vln_hash_t                 hash;
    vln_hash_keys_arrays_t     commands;
} vln_http_ssi_main_conf_t;

typedef struct {
    vln_flag_t                 enable;
    vln_flag_t                 silent_errors;
    vln_flag_t                 ignore_recycled_buffers;
    vln_flag_t                 last_modified;

    vln_hash_t                 types;

    size_t                     min_file_chunk;
    size_t                     value_len;

    vln_array_t               *types_keys;
} vln_http_ssi_loc_conf_t;

typedef struct {
    vln_str_t                  name;
    vln_uint_t                 key;
    vln_str_t                  value;
} vln_http_ssi_var_t;

typedef struct {
    vln_str_t                  name;
    vln_chain_t               *bufs;
    vln_uint_t                 count;
} vln_http_ssi_block_t;

typedef struct {
    vln_buf_t                 *buf;

    u_char                    *pos;
    u_char                    *copy_start;
    u_char                    *copy_end;

    vln_uint_t                 key;
    vln_str_t                  command;
    vln_array_t                params;       /* of vln_header_line_t */
    vln_header_line_t         *param;
    vln_header_line_t          params_array[VLN_HTTP_SSI_PARAMS_N];

    vln_chain_t               *in;
    vln_http_text_out_t        chains;    /* out, last_out, busy, free */

    vln_uint_t                 state;
    vln_uint_t                 saved_state;
    size_t                     saved;        /* "<!--" bytes held over */
    size_t                     looked;       /* "<!--" bytes matched */

    size_t                     value_len;

    vln_list_t                *variables;    /* of vln_http_ssi_var_t */
    vln_array_t               *blocks;       /* of vln_http_ssi_block_t */

    vln_uint_t                 ncaptures;
    int                       *captures;
    u_char                    *captures_data;

    unsigned                   shared:1;
    unsigned                   conditional:2;
    unsigned                   encoding:2;
    unsigned                   block:1;
    unsigned                   output:1;
    unsigned                   output_chosen:1;
    /* the main request has had all its includes: the rest are refused
     * at once, and said once */
    unsigned                   includes_refused:1;

    vln_uint_t                 includes;     /* of the main request */

    vln_http_request_t        *wait;
    u_char                    *value_buf;
    vln_str_t                  timefmt;
    vln_str_t                  errmsg;
} vln_http_ssi_ctx_t;


typedef vln_int_t (*vln_http_ssi_command_pt)(vln_http_request_t *r,
    vln_http_ssi_ctx_t *ctx, vln_str_t **params);

typedef struct {
    vln_str_t                  name;
    vln_uint_t                 index;

    unsigned                   mandatory:1;
    unsigned                   multiple:1;
} vln_http_ssi_param_t;

typedef struct {
    vln_str_t                  name;
    vln_http_ssi_command_pt    handler;
    vln_http_ssi_param_t      *params;

    unsigned                   conditional:2;
    unsigned                   block:1;
    unsigned                   flush:1;
} vln_http_ssi_command_t;


extern vln_module_t            vln_http_ssi_filter_module;
extern vln_http_ssi_command_t  vln_http_ssi_commands[];

/* the body filter after this one (set at postconfiguration) */
extern vln_http_output_body_filter_t  vln_http_ssi_next_body_filter;

vln_int_t vln_http_ssi_header_filter(vln_http_request_t *r);
vln_int_t vln_http_ssi_body_filter(vln_http_request_t *r, vln_chain_t *in);

/* the header filter after this one (set at postconfiguration) */
extern vln_http_output_header_filter_t  vln_http_ssi_next_header_filter;

/* $date_local (gmt 0) and $date_gmt (gmt 1) in the page's timefmt */
vln_int_t vln_http_ssi_date_gmt_local_variable(vln_http_request_t *r,
    vln_http_variable_value_t *v, uintptr_t gmt);

/* Appends a command's text to the output (a sync buffer when empty).
 * VLN_OK or VLN_ERROR. */
vln_int_t vln_http_ssi_append_text(vln_http_request_t *r,
    vln_http_ssi_ctx_t *ctx, vln_str_t *text);

/* The include command and what its subrequests run when they end
 * (vln_http_ssi_include.cpp): the body collected into a variable, the
 * block that stands in for the output. */
vln_int_t vln_http_ssi_include(vln_http_request_t *r, vln_http_ssi_ctx_t *ctx,
    vln_str_t **params);
vln_int_t vln_http_ssi_set_variable(vln_http_request_t *r, void *data,
    vln_int_t rc);
vln_int_t vln_http_ssi_stub_output(vln_http_request_t *r, void *data,
    vln_int_t rc);

/* The SSI variable name of the main context (lower-cased), made with an
 * empty value when absent; null when memory is refused. */
vln_str_t *vln_http_ssi_set_slot(vln_http_request_t *r, vln_str_t *name);

/*
 * Parses ctx->buf from ctx->pos.  VLN_AGAIN: the buffer is consumed
 * without a whole command; VLN_OK: a command was read (ctx->command and
 * ctx->params); VLN_HTTP_SSI_ERROR: a malformed command was skipped;
 * VLN_ERROR.  copy_start..copy_end is the text before the command or up
 * to where one may begin.
 */
vln_int_t vln_http_ssi_parse(vln_http_request_t *r, vln_http_ssi_ctx_t *ctx);

/* The value of an SSI variable or capture of the main request, or null. */
vln_str_t *vln_http_ssi_get_variable(vln_http_request_t *r, vln_str_t *name,
    vln_uint_t key);

/*
 * Replaces *text by its expansion (variables, unescaped backslashes; the
 * URI's directory in front with VLN_HTTP_SSI_ADD_PREFIX, a NUL after it
 * with VLN_HTTP_SSI_ADD_ZERO).  VLN_OK, VLN_HTTP_SSI_ERROR, VLN_ERROR.
 */
vln_int_t vln_http_ssi_evaluate_string(vln_http_request_t *r,
    vln_http_ssi_ctx_t *ctx, vln_str_t *text, vln_uint_t flags);

/*
 * Matches str against the NUL-terminated pattern and keeps the
 * captures, named ones as SSI variables.  VLN_OK, VLN_DECLINED (no
 * match), VLN_HTTP_SSI_ERROR, VLN_ERROR.
 */
vln_int_t vln_http_ssi_regex_match(vln_http_request_t *r, vln_str_t *pattern,
    vln_str_t *str);

/* The SSI context that holds variables, blocks and captures. */
vln_http_ssi_ctx_t *vln_http_ssi_main_ctx(vln_http_request_t *r);

#endif /* VLN_HTTP_SSI_FILTER_H */
