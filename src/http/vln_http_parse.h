/*
 * The byte-level HTTP/1.x parsers: request line, header lines, the path
 * decoder, the response status line, the chunked transfer coding, and
 * the lookups in arguments, repeated header lines and cookies.
 *
 * The request-line, header-line and status-line parsers resume where the
 * last call stopped: their state lives in r->state and every position
 * they find in the request record, so they can be fed any split of the
 * input.  On VLN_AGAIN the whole buffer was consumed.
 */
#ifndef VLN_HTTP_PARSE_H
#define VLN_HTTP_PARSE_H

#include "vln_http_request.h"

/* Results of the request-line and header-line parsers besides VLN_OK
 * and VLN_AGAIN. */
#define VLN_HTTP_PARSE_HEADER_DONE         1
#define VLN_HTTP_PARSE_INVALID_METHOD      10
#define VLN_HTTP_PARSE_INVALID_REQUEST     11
#define VLN_HTTP_PARSE_INVALID_VERSION     12
#define VLN_HTTP_PARSE_INVALID_09_METHOD   13
#define VLN_HTTP_PARSE_INVALID_HEADER      14

/* vln_http_parse_unsafe_uri flags */
#define VLN_HTTP_LOG_UNSAFE                1


/* A parsed response status line; the caller zeroes it before a line. */
typedef struct {
    vln_uint_t   http_version;
    vln_uint_t   code;
    vln_uint_t   count;        /* digits of the code seen */
    u_char      *line_start;
    u_char      *start;        /* first digit of the code */
    u_char      *end;          /* end of the line, without its line end */
} vln_http_status_t;

/* The state of a chunked body; zeroed before the body starts. */
typedef struct {
    vln_uint_t   state;
    vln_off_t    size;         /* data bytes still to come in this chunk */
    vln_off_t    length;       /* the least bytes still needed: a size hint */
} vln_http_chunked_t;


/*
 * Parses the request line from b->pos.  VLN_OK with b->pos after the
 * line end, the positions and r->method, r->http_version set;
 * VLN_AGAIN when the line goes on past b->last; else one of the
 * VLN_HTTP_PARSE_INVALID_* codes 10 to 13.
 */
vln_int_t vln_http_parse_request_line(vln_http_request_t *r, vln_buf_t *b);

/*
 * Parses one header line from b->pos: VLN_OK for a line (its name,
 * value, hash and lower-cased name prefix in r), VLN_HTTP_PARSE_HEADER_DONE
 * at the empty line, VLN_HTTP_PARSE_INVALID_HEADER, or VLN_AGAIN.
 * header_name_start is set at the first byte of every line, so the caller
 * can always count, quote and move the line from there.
 */
vln_int_t vln_http_parse_header_line(vln_http_request_t *r, vln_buf_t *b,
    vln_uint_t allow_underscores);

/*
 * Decodes and normalises r->uri_start .. r->uri_end into r->uri.data,
 * which holds at least uri_end - uri_start bytes (one more with
 * empty_path_in_uri); sets uri.len, exten, args and plus_in_uri.
 * VLN_OK, or VLN_HTTP_PARSE_INVALID_REQUEST for a bad escape, a NUL or a
 * path that climbs above the root.
 */
vln_int_t vln_http_parse_complex_uri(vln_http_request_t *r,
    vln_uint_t merge_slashes);

/* Checks the whole path r->uri_start .. r->uri_end given at once and sets
 * the same bits as the request-line parser.  VLN_OK or VLN_ERROR. */
vln_int_t vln_http_parse_uri(vln_http_request_t *r);

/* Parses a response status line: VLN_OK, VLN_AGAIN (state in r), or
 * VLN_ERROR when the bytes are not a status line. */
vln_int_t vln_http_parse_status_line(vln_http_request_t *r, vln_buf_t *b,
    vln_http_status_t *status);

/*
 * Parses chunked coding from b->pos.  VLN_OK: ctx->size data bytes start
 * at b->pos (fewer may be in the buffer); the caller consumes them,
 * lowers ctx->size and calls again.  VLN_AGAIN: the buffer was used up.
 * VLN_DONE: the body ended, b->pos after it (with keep_trailers, at the
 * first trailer line).  VLN_ERROR for invalid coding or a size past the
 * limit.  ctx->length is the least number of bytes still needed.
 */
vln_int_t vln_http_parse_chunked(vln_http_request_t *r, vln_buf_t *b,
    vln_http_chunked_t *ctx, vln_uint_t keep_trailers);

/*
 * Checks a URI given by a response header or a command: splits the
 * arguments off at "?" into args, decodes escapes into a copy from the
 * request pool (uri then points at it), and refuses a URI that is empty,
 * starts with "?", holds a NUL or climbs with a ".." segment.  VLN_OK,
 * or VLN_ERROR (logged when flags has VLN_HTTP_LOG_UNSAFE).
 */
vln_int_t vln_http_parse_unsafe_uri(vln_http_request_t *r, vln_str_t *uri,
    vln_str_t *args, vln_uint_t flags);

/*
 * The first line of the chain headers (linked by next) whose value holds
 * an item named name, compared caselessly.  With value, only "name=..."
 * counts and value gets the text after "=" and its spaces up to the next
 * separator; without, the bare name must end the item.  Null: none.
 * Items are separated by "," here and by ";" for cookies.
 */
vln_header_line_t *vln_http_parse_multi_header_lines(vln_http_request_t *r,
    vln_header_line_t *headers, vln_str_t *name, vln_str_t *value);
vln_header_line_t *vln_http_parse_cookie_lines(vln_http_request_t *r,
    vln_header_line_t *headers, vln_str_t *name, vln_str_t *value);

/* The first Set-Cookie line of the chain that sets cookie name, with its
 * value up to the first ";"; null when none does. */
vln_header_line_t *vln_http_parse_set_cookie_lines(vln_http_request_t *r,
    vln_header_line_t *headers, vln_str_t *name, vln_str_t *value);

/* The value of the argument name (len bytes, caseless) in r->args, not
 * unescaped: VLN_OK, or VLN_DECLINED when there is none. */
vln_int_t vln_http_arg(vln_http_request_t *r, u_char *name, size_t len,
    vln_str_t *value);

/* Cuts uri at its first "?"; args gets the rest, or is empty. */
void vln_http_split_args(vln_http_request_t *r, vln_str_t *uri,
    vln_str_t *args);

#endif /* VLN_HTTP_PARSE_H */
