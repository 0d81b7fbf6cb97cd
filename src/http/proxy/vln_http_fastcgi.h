/*
 * FastCGI to an application server in the responder role.
 *
 * The request is one BEGIN_REQUEST record, the parameters as one PARAMS
 * record and an empty one, the body as STDIN records of at most 32768
 * bytes and an empty STDIN record.  The response is STDOUT (a CGI-style
 * header block, then the body), STDERR (logged) and END_REQUEST.
 *
 * vln_http_fastcgi_record.cpp writes records and parses record headers,
 * vln_http_fastcgi_request.cpp builds the request and sends an
 * unbuffered body, vln_http_fastcgi_response.cpp reads the header and
 * the body, vln_http_fastcgi_module.cpp holds the directives, the
 * handler and the variables.
 */
#ifndef VLN_HTTP_FASTCGI_H
#define VLN_HTTP_FASTCGI_H

#include "vln_http_upstream_common.h"
#include "vln_http_cgi_params.h"


#define VLN_HTTP_FASTCGI_RESPONDER       1

#define VLN_HTTP_FASTCGI_KEEP_CONN       1

#define VLN_HTTP_FASTCGI_BEGIN_REQUEST   1
#define VLN_HTTP_FASTCGI_ABORT_REQUEST   2
#define VLN_HTTP_FASTCGI_END_REQUEST     3
#define VLN_HTTP_FASTCGI_PARAMS          4
#define VLN_HTTP_FASTCGI_STDIN           5
#define VLN_HTTP_FASTCGI_STDOUT          6
#define VLN_HTTP_FASTCGI_STDERR          7
#define VLN_HTTP_FASTCGI_DATA            8

/* the bytes of one record header */
#define VLN_HTTP_FASTCGI_HEADER_SIZE     8

/* the BEGIN_REQUEST record and the PARAMS record's header */
#define VLN_HTTP_FASTCGI_START_SIZE      24

/* the most content bytes of one STDIN record this side writes */
#define VLN_HTTP_FASTCGI_MAX_STDIN       32768

/* the most content bytes of one record */
#define VLN_HTTP_FASTCGI_MAX_RECORD      65535


typedef enum {
    vln_http_fastcgi_st_version = 0,
    vln_http_fastcgi_st_type,
    vln_http_fastcgi_st_request_id_hi,
    vln_http_fastcgi_st_request_id_lo,
    vln_http_fastcgi_st_content_length_hi,
    vln_http_fastcgi_st_content_length_lo,
    vln_http_fastcgi_st_padding_length,
    vln_http_fastcgi_st_reserved,
    vln_http_fastcgi_st_data,
    vln_http_fastcgi_st_padding
} vln_http_fastcgi_state_e;


typedef struct {
    vln_http_upstream_conf_t       upstream;

    vln_str_t                      index;

    vln_http_cgi_params_conf_t     params;
    vln_array_t                   *catch_stderr;

    vln_array_t                   *fastcgi_lengths;
    vln_array_t                   *fastcgi_values;

    vln_flag_t                     keep_conn;

    vln_http_complex_value_t       cache_key;

    vln_regex_t                   *split_regex;
    vln_str_t                      split_name;
} vln_http_fastcgi_loc_conf_t;


/* The module's caches, searched by name when fastcgi_cache has
 * variables. */
typedef struct {
    vln_array_t                    caches;       /* vln_http_file_cache_t * */
} vln_http_fastcgi_main_conf_t;


/* One part of a header line split over STDOUT records. */
typedef struct {
    u_char                        *start;
    u_char                        *end;
} vln_http_fastcgi_split_part_t;


typedef struct {
    vln_uint_t                     state;  /* vln_http_fastcgi_state_e */
    u_char                        *pos;
    u_char                        *last;
    vln_uint_t                     type;
    size_t                         length;
    size_t                         padding;

    /* body bytes still to come by Content-Length: -1 no length, -2 the
     * length is taken from the header later (HEAD) */
    vln_off_t                      rest;

    /* the body output filter's small records and body pieces */
    vln_chain_t                   *free;
    vln_chain_t                   *busy;
    vln_chain_t                   *free_pieces;

    unsigned                       fastcgi_stdout:1;
    unsigned                       large_stderr:1;
    unsigned                       header_sent:1;
    unsigned                       closed:1;

    vln_array_t                   *split_parts;
    /* where the current STDOUT record's data began in the buffer */
    u_char                        *part_start;

    vln_str_t                      script_name;
    vln_str_t                      path_info;
} vln_http_fastcgi_ctx_t;


extern vln_module_t  vln_http_fastcgi_module;


/* Record layer (vln_http_fastcgi_record.cpp) */

/* The bytes a parameter takes: both lengths (1 byte below 128, else 4)
 * and the name and value bytes. */
size_t vln_http_fastcgi_param_size(size_t name_len, size_t value_len);

/* Writes a parameter length at p (1 or 4 bytes, the latter with the top
 * bit set); the position after it. */
u_char *vln_http_fastcgi_write_length(u_char *p, size_t len);

/* Writes an 8-byte record header (version 1, request id 1). */
u_char *vln_http_fastcgi_write_header(u_char *p, vln_uint_t type,
    size_t len, size_t padding);

/* Writes the BEGIN_REQUEST record and the header of the PARAMS record
 * of len bytes with padding (24 bytes). */
u_char *vln_http_fastcgi_write_start(u_char *p, vln_uint_t keep_conn,
    size_t len, size_t padding);

/* The zero bytes that pad len to a multiple of 8. */
size_t vln_http_fastcgi_padding(size_t len);

/*
 * Appends the body bufs as STDIN records after *last, a buffer whose
 * memory has 8 bytes of room at its end for the next record header:
 * each buffer's data (memory or file range) is cut into pieces of at
 * most 32768 bytes, each piece gets a record of its own (a copy of the
 * buffer record over the same bytes), its header in the room of the
 * buffer before it, its padding and the next room in a new small
 * buffer.  *ll is the chain end; both are moved.  tag marks the new
 * buffers.  VLN_OK or VLN_ERROR (memory).
 */
vln_int_t vln_http_fastcgi_stdin_records(vln_pool_t *pool, vln_chain_t *bufs,
    vln_buf_t **last, vln_chain_t ***ll, vln_buf_tag_t tag);

/* Writes the empty STDIN record into the room at the end of b. */
void vln_http_fastcgi_stdin_end(vln_buf_t *b);

/*
 * Runs the record header parser over ctx->pos..ctx->last.  VLN_OK with
 * ctx->type, length and padding set and the state data once a header is
 * complete; VLN_AGAIN when the bytes ran out (the state is kept, so a
 * header may span reads); VLN_ERROR after an error message for a
 * version other than 1, a type other than STDOUT, STDERR and
 * END_REQUEST, or a request id other than 1.
 */
vln_int_t vln_http_fastcgi_process_record(vln_http_fastcgi_ctx_t *ctx,
    vln_log_t *log);

/* Logs STDERR content (trailing CR, LF, "." and space left out); VLN_OK,
 * or VLN_ERROR when it holds one of the catch_stderr texts. */
vln_int_t vln_http_fastcgi_stderr(vln_log_t *log, u_char *start, u_char *end,
    vln_array_t *catch_stderr);


/* Request (vln_http_fastcgi_request.cpp) */

vln_int_t vln_http_fastcgi_create_request(vln_http_request_t *r);
vln_int_t vln_http_fastcgi_body_output_filter(void *data, vln_chain_t *in);


/* Response (vln_http_fastcgi_response.cpp) */

vln_int_t vln_http_fastcgi_process_header(vln_http_request_t *r);
vln_int_t vln_http_fastcgi_input_filter_init(void *data);
vln_int_t vln_http_fastcgi_input_filter(vln_event_pipe_t *p, vln_buf_t *buf);
vln_int_t vln_http_fastcgi_non_buffered_filter(void *data, ssize_t bytes);

#endif /* VLN_HTTP_FASTCGI_H */
