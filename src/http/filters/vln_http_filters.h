/*
 * What the response filters share with each other and with their tests:
 * small header edits several filters make, the entity-tag list test,
 * the range parser and its records, the expires parser, and the gzip
 * filter's sizing and ratio.
 */
#ifndef VLN_HTTP_FILTERS_H
#define VLN_HTTP_FILTERS_H

#include "vln_http.h"


/* A new line of the list (the response's header or trailer lines), sent
 * (hash 1), name and value as given; null when memory is refused. */
static inline vln_header_line_t *
vln_http_filter_push_line(vln_list_t *list, vln_str_t *name,
    vln_str_t *value)
{
    vln_header_line_t  *h;

    h = (vln_header_line_t *) vln_list_push(list);
    if (h == NULL) {
        return NULL;
    }

    h->hash = 1;
    h->name = *name;
    h->value = *value;
    h->lowcase_name = NULL;
    h->next = NULL;

    return h;
}


/* Appends b in a new link of the pool at *ll, which moves to the link's
 * next field.  VLN_OK or VLN_ERROR. */
static inline vln_int_t
vln_http_filter_link(vln_pool_t *pool, vln_chain_t ***ll, vln_buf_t *b)
{
    vln_chain_t  *cl;

    cl = vln_alloc_chain_link(pool);
    if (cl == NULL) {
        return VLN_ERROR;
    }

    cl->buf = b;
    cl->next = NULL;

    **ll = cl;
    *ll = &cl->next;

    return VLN_OK;
}


/* The response no longer has a known length: drops it and its line. */
static inline void
vln_http_clear_content_length(vln_http_request_t *r)
{
    r->headers_out.content_length_n = -1;

    if (r->headers_out.content_length) {
        r->headers_out.content_length->hash = 0;
        r->headers_out.content_length = NULL;
    }
}


/* The response may not be answered with ranges: no bit, no line. */
static inline void
vln_http_clear_accept_ranges(vln_http_request_t *r)
{
    r->allow_ranges = 0;

    if (r->headers_out.accept_ranges) {
        r->headers_out.accept_ranges->hash = 0;
        r->headers_out.accept_ranges = NULL;
    }
}


/*
 * Whether the comma-separated entity-tag list of header names the
 * response's ETag: "*" always does; with weak, "W/" is ignored on both
 * sides, else the bytes must be equal.  1 or 0.
 */
vln_uint_t vln_http_test_if_match(vln_http_request_t *r,
    vln_header_line_t *header, vln_uint_t weak);


/* One accepted range: bytes start to end - 1 of the full response. */
typedef struct {
    vln_off_t        start;
    vln_off_t        end;
    vln_str_t        content_range;    /* multipart: the part's range line */
} vln_http_range_t;

/* The range body module's context of a response answered with ranges. */
typedef struct {
    vln_off_t        offset;           /* of the next body byte */
    vln_str_t        boundary_header;  /* multipart: before each range line */
    vln_array_t      ranges;           /* of vln_http_range_t */
} vln_http_range_filter_ctx_t;

/*
 * Parses the Range value after "bytes=" (text to last) against the
 * response's length into ctx->ranges (created by the caller), at most
 * allowed ranges.  VLN_OK; VLN_HTTP_RANGE_NOT_SATISFIABLE (syntax,
 * numbers past the offset limit, nothing inside the response);
 * VLN_DECLINED (answer the whole response: too many ranges, an empty
 * response, ranges that together outweigh it); VLN_ERROR (memory).
 */
vln_int_t vln_http_range_parse(vln_http_request_t *r,
    vln_http_range_filter_ctx_t *ctx, u_char *p, u_char *last,
    vln_uint_t allowed);

extern vln_module_t  vln_http_range_body_filter_module;


/* Modes of expires. */
#define VLN_HTTP_EXPIRES_OFF       0
#define VLN_HTTP_EXPIRES_EPOCH     1
#define VLN_HTTP_EXPIRES_MAX       2
#define VLN_HTTP_EXPIRES_ACCESS    3
#define VLN_HTTP_EXPIRES_MODIFIED  4
#define VLN_HTTP_EXPIRES_DAILY     5
#define VLN_HTTP_EXPIRES_UNSET     6

/*
 * Parses an expires time into *expires_time, moving *expires (which holds
 * the mode the directive chose: access or modified) to epoch, max, off or
 * daily as the value says.  null, or the text of what is wrong.
 */
const char *vln_http_parse_expires(vln_str_t *value,
    vln_uint_t *expires, vln_time_sec_t *expires_time);


/* The window bits, memory level and zlib block of one gzip response. */
typedef struct {
    vln_int_t        wbits;
    vln_int_t        memlevel;
    size_t           allocated;
    unsigned         large_state:1;
} vln_http_gzip_size_t;

/*
 * The sizing of a response of content_length bytes (-1: not known) at
 * the location's window bits, memory level and level: both shrink for
 * a short body; the block is 2^(wbits+2) + 2^(memlevel+9) + 8208, or
 * the large-state formula once large_state (the process-wide flag) is
 * set.
 */
void vln_http_gzip_size(vln_off_t content_length, vln_int_t wbits,
    vln_int_t memlevel, vln_int_t level, vln_uint_t large_state,
    vln_http_gzip_size_t *size);

/* Writes zin / zout as "%ui.%02ui" rounded to hundredths (zout > 0). */
u_char *vln_http_gzip_ratio_text(u_char *p, uint64_t zin, uint64_t zout);

/* The gzip filter's process-wide flag: zlib asked for more than the
 * normal block once, so every later block uses the larger formula. */
extern vln_uint_t  vln_http_gzip_assume_large_state;


/*
 * The gunzip filter: a response whose Content-Encoding is "gzip" is
 * inflated for a client that does not accept gzip (with gunzip on).
 * The next filter's result, or VLN_ERROR for a stream that breaks or
 * ends before the response does.
 */
vln_int_t vln_http_gunzip_header_filter(vln_http_request_t *r);
vln_int_t vln_http_gunzip_body_filter(vln_http_request_t *r,
    vln_chain_t *in);


/*
 * The postpone filter: passes r's output on when r is the connection's
 * active request (with what it held before), else keeps it at r's place;
 * collects the body of an in-memory subrequest in r->out.  VLN_OK,
 * VLN_AGAIN, VLN_ERROR.
 */
vln_int_t vln_http_postpone_filter(vln_http_request_t *r, vln_chain_t *in);

#endif /* VLN_HTTP_FILTERS_H */
