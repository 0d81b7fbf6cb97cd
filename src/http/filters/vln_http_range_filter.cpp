/*
 * Byte ranges.  The range header filter decides, from Range and If-Range
 * and the length of a complete response, between a 206 of one part, a
 * 206 of multipart/byteranges, a 416, or the whole response advertised
 * with "Accept-Ranges: bytes", and rewrites the header to match.  The
 * range body filter, which owns the context, cuts the body: to its one
 * range, or into the parts of a multipart body cut from one buffer
 * holding the whole response.
 */
#include "vln_http.h"
#include "vln_http_filters.h"


// Answers byte range requests in two phases. The header filter checks that ranges apply, parses
// them into a context, and rewrites status, length and type; the body filter later finds that
// context under its own module's index and cuts the body to match. A context is stored after a
// successful parse, so a declined request keeps its full body without further flags. Ranges are
// held with an exclusive end, and ctx->offset follows the position in the complete response across
// body calls. Lengths computed in the header phase must equal what the body phase emits.
static vln_uint_t vln_http_range_if_range(vln_http_request_t *r);
static vln_int_t vln_http_range_singlepart_header(vln_http_request_t *r,
    vln_http_range_filter_ctx_t *ctx);
static vln_int_t vln_http_range_multipart_header(vln_http_request_t *r,
    vln_http_range_filter_ctx_t *ctx);
static vln_int_t vln_http_range_not_satisfiable(vln_http_request_t *r);
static vln_int_t vln_http_range_header_filter_init(vln_conf_t *cf);


static vln_http_module_t  vln_http_range_header_filter_module_ctx = {
    NULL,                                   /* preconfiguration */
    vln_http_range_header_filter_init,      /* postconfiguration */

    NULL, NULL, NULL, NULL, NULL, NULL
};


vln_module_t  vln_http_range_header_filter_module = {
    VLN_MODULE_V1,
    &vln_http_range_header_filter_module_ctx,
    NULL,
    VLN_HTTP_MODULE,
    NULL, NULL, NULL, NULL, NULL, NULL, NULL,
    VLN_MODULE_V1_PADDING
};


static vln_http_output_header_filter_t  vln_http_next_header_filter;
static vln_http_output_body_filter_t    vln_http_next_body_filter;

static vln_str_t  vln_http_accept_ranges_name = vln_string("Accept-Ranges");
static vln_str_t  vln_http_accept_ranges_value = vln_string("bytes");
static vln_str_t  vln_http_content_range_name = vln_string("Content-Range");
static vln_str_t  vln_http_range_no_value = vln_null_string;

/* the closing line of a multipart body: CR LF "--" boundary "--" CR LF */
#define VLN_HTTP_RANGE_CLOSING_LEN  (2 + 2 + VLN_ATOMIC_T_LEN + 2 + 2)


static vln_int_t
vln_http_range_header_filter(vln_http_request_t *r)
{
    vln_int_t                     rc;
    vln_uint_t                    allowed;
    vln_header_line_t            *range, *h;
    vln_http_range_filter_ctx_t  *ctx;
    vln_http_core_loc_conf_t     *clcf;

    clcf = (vln_http_core_loc_conf_t *)
               r->loc_conf[vln_http_core_module.ctx_index];

    // Responses stopped here go out without even Accept-Ranges. A length of -1 leaves nothing to
    // clip ranges against, a subrequest takes part only with subrequest_ranges set, and max_ranges
    // of 0 turns ranges off.
    if (r->http_version < VLN_HTTP_VERSION_10
        || r->headers_out.status != VLN_HTTP_OK
        || (r != r->main && !r->subrequest_ranges)
        || r->headers_out.content_length_n == -1
        || !r->allow_ranges
        || clcf->max_ranges == 0)
    {
        return vln_http_next_header_filter(r);
    }

    range = r->headers_in.range;

    // Seven bytes are "bytes=" and at least one more. Another unit is not an error: the whole
    // response is sent.
    if (range == NULL
        || range->value.len < 7
        || vln_strncasecmp(range->value.data, (u_char *) "bytes=", 6) != 0)
    {
        goto next_filter;
    }

    if (r->headers_in.if_range && !vln_http_range_if_range(r)) {
        goto next_filter;
    }

    ctx = (vln_http_range_filter_ctx_t *) vln_pcalloc(r->pool, sizeof(*ctx));
    if (ctx == NULL) {
        return VLN_ERROR;
    }

    // The body's first byte may lie past byte 0 of the complete response, so the body filter
    // starts counting from there.
    ctx->offset = r->headers_out.content_offset;

    // The number of non-empty ranges the parser accepts before it gives up and lets the whole
    // response go out.
    allowed = r->single_range ? 1 : clcf->max_ranges;

    if (r != r->main
        && r->main->ctx[vln_http_range_body_filter_module.ctx_index])
    {
        /* a slice of a ranged main request serves the main's ranges */
        vln_http_range_filter_ctx_t *mctx = (vln_http_range_filter_ctx_t *)
            r->main->ctx[vln_http_range_body_filter_module.ctx_index];

        // The array header is copied and the elements are shared. The subrequest's own Range value
        // is not parsed, as the ranges already refer to the complete response.
        ctx->ranges = mctx->ranges;
        rc = VLN_OK;

    } else {
        if (vln_array_init(&ctx->ranges, r->pool, 1, sizeof(vln_http_range_t))
            != VLN_OK)
        {
            return VLN_ERROR;
        }

        rc = vln_http_range_parse(r, ctx, range->value.data + 6,
                                  range->value.data + range->value.len,
                                  allowed);
    }

    switch (rc) {

    case VLN_OK:
        // Storing the context is what turns the body filter on for this request, so it is done for
        // VLN_OK alone.
        r->ctx[vln_http_range_body_filter_module.ctx_index] = ctx;

        r->headers_out.status = VLN_HTTP_PARTIAL_CONTENT;
        r->headers_out.status_line.len = 0;

        if (ctx->ranges.nelts == 1) {
            return vln_http_range_singlepart_header(r, ctx);
        }

        return vln_http_range_multipart_header(r, ctx);

    case VLN_HTTP_RANGE_NOT_SATISFIABLE:
        return vln_http_range_not_satisfiable(r);

    case VLN_ERROR:
        return VLN_ERROR;

    // The context was not stored, so the body passes uncut with the 200.
    default: /* VLN_DECLINED */
        break;
    }

next_filter:

    // Reached when the whole response is sent although ranges would be possible; the 206 and 416
    // paths return earlier and do not add this line.
    h = vln_http_filter_push_line(&r->headers_out.headers,
                                  &vln_http_accept_ranges_name,
                                  &vln_http_accept_ranges_value);
    if (h == NULL) {
        return VLN_ERROR;
    }

    r->headers_out.accept_ranges = h;

    return vln_http_next_header_filter(r);
}


/*
 * Whether If-Range lets the ranges through.  An entity tag must be the
 * response's own, compared strongly: a weak tag on either side names a
 * representation whose bytes may differ, so splicing ranges of it would
 * mix two bodies.  A date must equal the modification time exactly.
 */
static vln_uint_t
vln_http_range_if_range(vln_http_request_t *r)
{
    vln_str_t       *ir, *etag;
    vln_time_sec_t   t;

    ir = &r->headers_in.if_range->value;

    // A closing quote tells an entity tag from a date.
    if (ir->len >= 2 && ir->data[ir->len - 1] == '"') {

        if (r->headers_out.etag == NULL) {
            return 0;
        }

        etag = &r->headers_out.etag->value;

        vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                      "http ir:%V etag:%V", ir, etag);

        if (ir->data[0] == 'W' || (etag->len && etag->data[0] == 'W')) {
            return 0;
        }

        return ir->len == etag->len
               && vln_strncmp(ir->data, etag->data, ir->len) == 0;
    }

    // With no modification time to compare, the date cannot confirm the client's copy, and the
    // whole response is sent.
    if (r->headers_out.last_modified_time == (vln_time_sec_t) -1) {
        return 0;
    }

    t = vln_parse_http_time(ir->data, ir->len);

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "http ir:%T lm:%T", t, r->headers_out.last_modified_time);

    return t == r->headers_out.last_modified_time;
}


/* Reads the decimal number at *pp into *n; 0 past the offset limit. */
static vln_uint_t
vln_http_range_number(u_char **pp, u_char *last, vln_off_t *n)
{
    u_char     *p;
    vln_off_t   cutoff, cutlim;

    // The limit is split so the test comes before the multiplication. If the largest value were
    // 127, cutoff would be 12 and cutlim 7: after 12 a digit 7 is accepted and an 8 refused, with
    // no overflow in between.
    cutoff = VLN_MAX_OFF_T_VALUE / 10;
    cutlim = VLN_MAX_OFF_T_VALUE % 10;

    *n = 0;

    // Having no digit at all yields 0 and success, so the parser tests for a digit first. On
    // overflow *pp stays where it was.
    for (p = *pp; p < last && *p >= '0' && *p <= '9'; p++) {
        if (*n >= cutoff && (*n > cutoff || *p - '0' > cutlim)) {
            return 0;
        }

        *n = *n * 10 + (*p - '0');
    }

    *pp = p;

    return 1;
}


static u_char *
vln_http_range_spaces(u_char *p, u_char *last)
{
    while (p < last && *p == ' ') {
        p++;
    }

    return p;
}


// The bound is tested before the byte is read. The argument p is evaluated up to three times, so
// it must have no side effects.
#define vln_http_range_digit(p, last)                                        \
    ((p) < (last) && *(p) >= '0' && *(p) <= '9')


// Parses the list after "bytes=" into ctx->ranges, clipping each range to the response length.
// VLN_OK means the ranges are to be served, VLN_DECLINED that the whole response should go out
// instead, and VLN_HTTP_RANGE_NOT_SATISFIABLE covers bad syntax as well as ranges that all miss
// the response. Ranges already pushed stay in the array on failure, so the caller must not use the
// context then.
vln_int_t
vln_http_range_parse(vln_http_request_t *r, vln_http_range_filter_ctx_t *ctx,
    u_char *p, u_char *last, vln_uint_t allowed)
{
    vln_uint_t                 suffix;
    vln_off_t                  start, end, size, content_length, number;
    vln_http_range_t          *range;
    vln_http_core_loc_conf_t  *clcf;

    size = 0;
    content_length = r->headers_out.content_length_n;

    for ( ;; ) {
        start = 0;
        end = 0;
        suffix = 0;

        p = vln_http_range_spaces(p, last);

        // A leading dash asks for the last bytes of the response, so the number that follows is a
        // count and not a position.
        if (p < last && *p == '-') {
            suffix = 1;
            p++;

        } else {
            if (!vln_http_range_digit(p, last)) {
                return VLN_HTTP_RANGE_NOT_SATISFIABLE;
            }

            if (!vln_http_range_number(&p, last, &start)) {
                return VLN_HTTP_RANGE_NOT_SATISFIABLE;
            }

            p = vln_http_range_spaces(p, last);

            if (p == last || *p++ != '-') {
                return VLN_HTTP_RANGE_NOT_SATISFIABLE;
            }

            p = vln_http_range_spaces(p, last);

            // An open range such as "100-" runs to the end; its end is already exclusive and skips
            // the adjustment below.
            if (p == last || *p == ',') {
                end = content_length;
                goto found;
            }
        }

        if (!vln_http_range_digit(p, last)
            || !vln_http_range_number(&p, last, &number))
        {
            return VLN_HTTP_RANGE_NOT_SATISFIABLE;
        }

        p = vln_http_range_spaces(p, last);

        // After the number only a comma or the end of the value may follow.
        if (p < last && *p != ',') {
            return VLN_HTTP_RANGE_NOT_SATISFIABLE;
        }

        end = number;

        // For "-500" on 1200 bytes start is 700 and end 1199, which becomes 1200 below. A count of
        // at least the full length starts at 0 and covers everything.
        if (suffix) {
            start = (number < content_length) ? content_length - number : 0;
            end = content_length - 1;
        }

        // Turns the inclusive last position into an exclusive end. The comparison comes first, so
        // a number at the offset limit is clipped and not incremented: on 1000 bytes "0-99" ends
        // at 100 and "0-5000" at 1000.
        end = (end >= content_length) ? content_length : end + 1;

    found:

        // A range that is empty after clipping, such as "900-950" on 800 bytes or "50-20", is left
        // out while the rest of the list is still read.
        if (start < end) {
            range = (vln_http_range_t *) vln_array_push(&ctx->ranges);
            if (range == NULL) {
                return VLN_ERROR;
            }

            range->start = start;
            range->end = end;

            // The sum is tested by subtraction, as the addition itself could overflow.
            if (size > VLN_MAX_OFF_T_VALUE - (end - start)) {
                return VLN_HTTP_RANGE_NOT_SATISFIABLE;
            }

            size += end - start;

            // With allowed at 1 the first range lowers it to 0 and the second one declines.
            if (allowed-- == 0) {
                return VLN_DECLINED;
            }

        } else if (start == 0) {
            // An empty range starting at 0 arises only when the response has no bytes; it is then
            // sent whole instead of being refused.
            return VLN_DECLINED;
        }

        if (p == last) {
            break;
        }

        // A comma promises another range, so a list that ends with one fails at the digit test of
        // the next round.
        p++;    /* the comma */
    }

    // The syntax was good but no range touched the response, as with "bytes=500-" on 100 bytes.
    if (ctx->ranges.nelts == 0) {
        return VLN_HTTP_RANGE_NOT_SATISFIABLE;
    }

    if (ctx->ranges.nelts == 1) {
        return VLN_OK;
    }

    // Ranges adding up to more than the response must overlap, and sending it whole is shorter.
    if (size > content_length) {
        return VLN_DECLINED;
    }

    /* overlapping or tiny ranges must not make the answer much larger
     * than the response itself */
    clcf = (vln_http_core_loc_conf_t *)
               r->loc_conf[vln_http_core_module.ctx_index];

    // Each part is charged 256 bytes for its framing. On a response of 1000 bytes the limit is
    // 5096: 19 ranges of 10 bytes give 190 + 4864 = 5054 and pass, 20 give 200 + 5120 = 5320 and
    // are declined. Any other max_ranges value skips this test.
    if (clcf->max_ranges == VLN_MAX_INT32_VALUE && !r->single_range
        && size + 256 * (vln_off_t) ctx->ranges.nelts > content_length + 4096)
    {
        return VLN_DECLINED;
    }

    return VLN_OK;
}


/* Makes h (a new line when null) the response's Content-Range. */
static vln_header_line_t *
vln_http_range_content_range(vln_http_request_t *r)
{
    vln_header_line_t  *h;

    // A Content-Range line set earlier is retired by its zero hash, so the response does not carry
    // two.
    if (r->headers_out.content_range) {
        r->headers_out.content_range->hash = 0;
    }

    /* the value is written by the caller */
    h = vln_http_filter_push_line(&r->headers_out.headers,
                                  &vln_http_content_range_name,
                                  &vln_http_range_no_value);
    if (h == NULL) {
        return NULL;
    }

    r->headers_out.content_range = h;

    return h;
}


static vln_int_t
vln_http_range_singlepart_header(vln_http_request_t *r,
    vln_http_range_filter_ctx_t *ctx)
{
    vln_header_line_t  *h;
    vln_http_range_t   *range;

    // A subrequest's header goes on with its length and Content-Range as they are; its body is
    // still cut by the stored context.
    if (r != r->main) {
        return vln_http_next_header_filter(r);
    }

    h = vln_http_range_content_range(r);
    if (h == NULL) {
        return VLN_ERROR;
    }

    h->value.data = (u_char *) vln_pnalloc(r->pool,
        sizeof("bytes -/") - 1 + 3 * VLN_OFF_T_LEN);
    if (h->value.data == NULL) {
        // The line is already in the header list, so it has to be disabled before the error
        // returns, or it would remain with no value.
        h->hash = 0;
        r->headers_out.content_range = NULL;
        return VLN_ERROR;
    }

    range = (vln_http_range_t *) ctx->ranges.elts;

    // Uses the full length, so it has to run before content_length_n is replaced below. A range
    // from 100 to 300 of 1000 bytes gives "bytes 100-299/1000" and a new length of 200.
    h->value.len = (size_t) (vln_sprintf(h->value.data, "bytes %O-%O/%O",
                                         range->start, range->end - 1,
                                         r->headers_out.content_length_n)
                             - h->value.data);

    r->headers_out.content_length_n = range->end - range->start;
    r->headers_out.content_offset = range->start;

    // A ready-made Content-Length line would still state the full size; from here content_length_n
    // holds the valid one.
    if (r->headers_out.content_length) {
        r->headers_out.content_length->hash = 0;
        r->headers_out.content_length = NULL;
    }

    return vln_http_next_header_filter(r);
}


static vln_int_t
vln_http_range_multipart_header(vln_http_request_t *r,
    vln_http_range_filter_ctx_t *ctx)
{
    u_char            *p;
    size_t             len;
    uint32_t           boundary;
    vln_off_t          total;
    vln_uint_t         i;
    vln_http_range_t  *range;

    // An upper bound for the longest of the three formats below; the actual length is set from the
    // end of the written text.
    len = sizeof(CRLF "--") - 1 + VLN_ATOMIC_T_LEN
          + sizeof(CRLF "Content-Type: ") - 1
          + r->headers_out.content_type.len
          + sizeof("; charset=") - 1 + r->headers_out.charset.len
          + sizeof(CRLF "Content-Range: bytes ") - 1;

    ctx->boundary_header.data = (u_char *) vln_pnalloc(r->pool, len);
    if (ctx->boundary_header.data == NULL) {
        return VLN_ERROR;
    }

    boundary = vln_next_temp_number(0);

    // The charset is added when content_type_len covers the whole type. If the two lengths differ,
    // the type is written as it stands.
    if (r->headers_out.content_type.len
        && r->headers_out.content_type_len == r->headers_out.content_type.len
        && r->headers_out.charset.len)
    {
        p = vln_sprintf(ctx->boundary_header.data,
                        CRLF "--%0muA" CRLF "Content-Type: %V; charset=%V" CRLF
                        "Content-Range: bytes ",
                        boundary, &r->headers_out.content_type,
                        &r->headers_out.charset);

    } else if (r->headers_out.content_type.len) {
        p = vln_sprintf(ctx->boundary_header.data,
                        CRLF "--%0muA" CRLF "Content-Type: %V" CRLF
                        "Content-Range: bytes ",
                        boundary, &r->headers_out.content_type);

    } else {
        p = vln_sprintf(ctx->boundary_header.data,
                        CRLF "--%0muA" CRLF "Content-Range: bytes ",
                        boundary);
    }

    ctx->boundary_header.len = (size_t) (p - ctx->boundary_header.data);

    // The original type has to be in boundary_header by now, since from here headers_out describes
    // the multipart body and the old type is no longer reachable there.
    r->headers_out.content_type.data = (u_char *) vln_pnalloc(r->pool,
        sizeof("multipart/byteranges; boundary=") - 1 + VLN_ATOMIC_T_LEN);
    if (r->headers_out.content_type.data == NULL) {
        return VLN_ERROR;
    }

    p = vln_sprintf(r->headers_out.content_type.data,
                    "multipart/byteranges; boundary=%0muA", boundary);

    r->headers_out.content_type.len =
        (size_t) (p - r->headers_out.content_type.data);
    r->headers_out.content_type_len = r->headers_out.content_type.len;
    // The charset belongs to the parts and is already in their headers; left set, it could be
    // attached to the multipart type. The lowercase form is cleared because it described the old
    // type.
    r->headers_out.charset.len = 0;
    r->headers_out.content_type_lowcase = NULL;

    total = VLN_HTTP_RANGE_CLOSING_LEN;
    range = (vln_http_range_t *) ctx->ranges.elts;

    for (i = 0; i < ctx->ranges.nelts; i++) {
        // Room for three numbers, the "-" and "/" between them, and two line ends. The blank line
        // finishes the part's header, so the data can follow directly.
        range[i].content_range.data = (u_char *) vln_pnalloc(r->pool,
            3 * VLN_OFF_T_LEN + 2 + 4);
        if (range[i].content_range.data == NULL) {
            return VLN_ERROR;
        }

        p = vln_sprintf(range[i].content_range.data, "%O-%O/%O" CRLF CRLF,
                        range[i].start, range[i].end - 1,
                        r->headers_out.content_length_n);

        range[i].content_range.len =
            (size_t) (p - range[i].content_range.data);

        // Ranges 0-99 and 900-999 of 1000 bytes have content range texts of 13 and 16 bytes with
        // their line ends, so the total is the closing line, twice the boundary header, 29 and 200
        // bytes of data.
        total += (vln_off_t) (ctx->boundary_header.len
                              + range[i].content_range.len)
                 + (range[i].end - range[i].start);
    }

    // Assigned after the loop, as each part's text above still needs the full length.
    r->headers_out.content_length_n = total;

    if (r->headers_out.content_length) {
        r->headers_out.content_length->hash = 0;
        r->headers_out.content_length = NULL;
    }

    // In a multipart response each part states its own range, so the response as a whole must not
    // have the line.
    if (r->headers_out.content_range) {
        r->headers_out.content_range->hash = 0;
        r->headers_out.content_range = NULL;
    }

    return vln_http_next_header_filter(r);
}


static vln_int_t
vln_http_range_not_satisfiable(vln_http_request_t *r)
{
    vln_header_line_t  *h;

    r->headers_out.status = VLN_HTTP_RANGE_NOT_SATISFIABLE;

    h = vln_http_range_content_range(r);
    if (h == NULL) {
        return VLN_ERROR;
    }

    h->value.data = (u_char *) vln_pnalloc(r->pool,
                                           sizeof("bytes */") - 1
                                           + VLN_OFF_T_LEN);
    if (h->value.data == NULL) {
        h->hash = 0;
        r->headers_out.content_range = NULL;
        return VLN_ERROR;
    }

    h->value.len = (size_t) (vln_sprintf(h->value.data, "bytes */%O",
                                         r->headers_out.content_length_n)
                             - h->value.data);

    // The length described the full body, which is not what a 416 sends; it is cleared after the
    // value above has used it.
    vln_http_clear_content_length(r);

    return VLN_HTTP_RANGE_NOT_SATISFIABLE;
}


static vln_int_t
vln_http_range_header_filter_init(vln_conf_t *cf)
{
    (void) cf;

    // Header and body filters are installed separately, each saving the top of its own chain
    // before replacing it.
    vln_http_next_header_filter = vln_http_top_header_filter;
    vln_http_top_header_filter = vln_http_range_header_filter;

    return VLN_OK;
}


static vln_int_t vln_http_range_singlepart_body(vln_http_request_t *r,
    vln_http_range_filter_ctx_t *ctx, vln_chain_t *in);
static vln_int_t vln_http_range_multipart_body(vln_http_request_t *r,
    vln_http_range_filter_ctx_t *ctx, vln_chain_t *in);
static vln_int_t vln_http_range_body_filter_init(vln_conf_t *cf);


static vln_http_module_t  vln_http_range_body_filter_module_ctx = {
    NULL,                                   /* preconfiguration */
    vln_http_range_body_filter_init,        /* postconfiguration */

    NULL, NULL, NULL, NULL, NULL, NULL
};


vln_module_t  vln_http_range_body_filter_module = {
    VLN_MODULE_V1,
    &vln_http_range_body_filter_module_ctx,
    NULL,
    VLN_HTTP_MODULE,
    NULL, NULL, NULL, NULL, NULL, NULL, NULL,
    VLN_MODULE_V1_PADDING
};




// Chooses the way to cut by the number of ranges. A null chain, a request without a context, and a
// multipart call that begins with a special buffer all go on unchanged.
static vln_int_t
vln_http_range_body_filter(vln_http_request_t *r, vln_chain_t *in)
{
    vln_http_range_filter_ctx_t  *ctx;

    if (in == NULL) {
        return vln_http_next_body_filter(r, in);
    }

    ctx = (vln_http_range_filter_ctx_t *)
              r->ctx[vln_http_range_body_filter_module.ctx_index];

    if (ctx == NULL) {
        return vln_http_next_body_filter(r, in);
    }

    if (ctx->ranges.nelts == 1) {
        return vln_http_range_singlepart_body(r, ctx, in);
    }

    if (vln_buf_special(in->buf)) {
        return vln_http_next_body_filter(r, in);
    }

    return vln_http_range_multipart_body(r, ctx, in);
}


// Cuts one range out of a body arriving in any number of buffers and calls. The buffers are
// trimmed in place, and new links gather the ones that are kept, so the incoming chain keeps its
// shape.
static vln_int_t
vln_http_range_singlepart_body(vln_http_request_t *r,
    vln_http_range_filter_ctx_t *ctx, vln_chain_t *in)
{
    vln_int_t          rc;
    vln_off_t          start, last;
    vln_buf_t         *buf;
    vln_chain_t       *out, *cl, *tl, **ll;
    vln_http_range_t  *range;

    out = NULL;
    ll = &out;
    range = (vln_http_range_t *) ctx->ranges.elts;

    for (cl = in; cl; cl = cl->next) {

        buf = cl->buf;

        // Start and last are positions in the complete response, with last exclusive. For a
        // subrequest starting at content offset 1000, a first buffer of 500 bytes covers 1000 to
        // 1500.
        start = ctx->offset;
        last = ctx->offset + vln_buf_size(buf);

        ctx->offset = last;

        vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                      "http range body buf: %O-%O", start, last);

        if (vln_buf_special(buf)) {

            // Flag-only buffers are kept before and within the range, but dropped once its end is
            // reached, because the end flags went out with the last data.
            if (range->end <= start) {
                continue;
            }

            tl = vln_alloc_chain_link(r->pool);
            if (tl == NULL) {
                return VLN_ERROR;
            }

            tl->buf = buf;
            tl->next = NULL;

            *ll = tl;
            ll = &tl->next;

            continue;
        }

        // A buffer that just touches the range has no byte in it: with start 100, one covering 0
        // to 100 is skipped.
        if (range->end <= start || range->start >= last) {

            vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                          "http range body skip");

            // Emptied in file and memory alike, so the producer sees it as used up even though
            // nothing is sent.
            if (buf->in_file) {
                buf->file_pos = buf->file_last;
            }

            buf->pos = buf->last;
            buf->sync = 1;

            continue;
        }

        // File and memory positions are moved by the same amount, so a buffer that has both keeps
        // them in step.
        if (range->start > start) {

            if (buf->in_file) {
                buf->file_pos += range->start - start;
            }

            if (vln_buf_in_memory(buf)) {
                buf->pos += (size_t) (range->start - start);
            }
        }

        // The range ends in this buffer. For an end of 300 and a buffer covering 200 to 350, the
        // last 50 bytes are taken off.
        if (range->end <= last) {

            if (buf->in_file) {
                buf->file_last -= last - range->end;
            }

            if (vln_buf_in_memory(buf)) {
                buf->last -= (size_t) (last - range->end);
            }

            // Later data is skipped, so this buffer has to close the output; a subrequest must not
            // end the main response.
            buf->last_buf = (r == r->main) ? 1 : 0;
            buf->last_in_chain = 1;
        }

        tl = vln_alloc_chain_link(r->pool);
        if (tl == NULL) {
            return VLN_ERROR;
        }

        tl->buf = buf;
        tl->next = NULL;

        *ll = tl;
        ll = &tl->next;
    }

    rc = vln_http_next_body_filter(r, out);

    // The links are freed as soon as the next filter returns, so a later filter that needs the
    // buffers longer must hold them by links of its own.
    while (out) {
        cl = out;
        out = out->next;
        vln_free_chain(r->pool, cl);
    }

    return rc;
}


// Works in one call from one buffer, with no state carried between parts. The order of the parts
// is the order in which the client listed the ranges.
static vln_int_t
vln_http_range_multipart_body(vln_http_request_t *r,
    vln_http_range_filter_ctx_t *ctx, vln_chain_t *in)
{
    vln_buf_t         *b, *buf;
    vln_uint_t         i;
    vln_chain_t       *out, **ll;
    vln_http_range_t  *range;

    /* every byte of the response must be in this one buffer */
    buf = in->buf;
    range = (vln_http_range_t *) ctx->ranges.elts;

    // Range positions are used below as distances from the buffer's start, which holds only if the
    // buffer begins at byte 0 and is the first one.
    if (ctx->offset) {
        goto overlapped;
    }

    for (i = 0; i < ctx->ranges.nelts; i++) {
        if (range[i].start < 0 || range[i].end > vln_buf_size(buf)) {
            goto overlapped;
        }
    }

    // The nonzero offset turns away a second data buffer, whose parts would otherwise be sent as
    // another complete multipart body.
    ctx->offset = vln_buf_size(buf);

    out = NULL;
    ll = &out;

    for (i = 0; i < ctx->ranges.nelts; i++) {

        /* "CR LF --boundary CR LF Content-Type ... Content-Range: bytes " */

        b = vln_calloc_buf(r->pool);
        if (b == NULL) {
            return VLN_ERROR;
        }

        // All parts point at the same boundary text, so it is flagged as memory that later filters
        // may not change.
        b->memory = 1;
        b->pos = ctx->boundary_header.data;
        b->last = ctx->boundary_header.data + ctx->boundary_header.len;

        if (vln_http_filter_link(r->pool, &ll, b) != VLN_OK) {
            return VLN_ERROR;
        }

        /* "start-end/length CR LF CR LF" */

        b = vln_calloc_buf(r->pool);
        if (b == NULL) {
            return VLN_ERROR;
        }

        b->temporary = 1;
        b->pos = range[i].content_range.data;
        b->last = range[i].content_range.data + range[i].content_range.len;

        if (vln_http_filter_link(r->pool, &ll, b) != VLN_OK) {
            return VLN_ERROR;
        }

        /* the bytes of the range */

        b = vln_calloc_buf(r->pool);
        if (b == NULL) {
            return VLN_ERROR;
        }

        // Last_buf is deliberately absent from the copied flags: with it the response would end
        // after the first part.
        b->in_file = buf->in_file;
        b->temporary = buf->temporary;
        b->memory = buf->memory;
        b->mmap = buf->mmap;
        b->file = buf->file;

        if (buf->in_file) {
            b->file_pos = buf->file_pos + range[i].start;
            b->file_last = buf->file_pos + range[i].end;
        }

        // Both ends are taken from the source's pos, which stays unmoved, so ranges may overlap or
        // come in any order.
        if (vln_buf_in_memory(buf)) {
            b->pos = buf->pos + (size_t) range[i].start;
            b->last = buf->pos + (size_t) range[i].end;
        }

        if (vln_http_filter_link(r->pool, &ll, b) != VLN_OK) {
            return VLN_ERROR;
        }
    }

    /* "CR LF --boundary-- CR LF" */

    b = vln_create_temp_buf(r->pool,
                            sizeof(CRLF "--") - 1 + VLN_ATOMIC_T_LEN
                            + sizeof("--" CRLF) - 1);
    if (b == NULL) {
        return VLN_ERROR;
    }

    // This line's size is counted in advance by VLN_HTTP_RANGE_CLOSING_LEN, so a change to either
    // must be made in both.
    b->last = vln_cpymem(b->pos, ctx->boundary_header.data,
                         sizeof(CRLF "--") - 1 + VLN_ATOMIC_T_LEN);
    *b->last++ = '-';
    *b->last++ = '-';
    *b->last++ = CR;
    *b->last++ = LF;
    // The only buffer here that ends the response, so it must be the last one linked.
    b->last_buf = 1;

    if (vln_http_filter_link(r->pool, &ll, b) != VLN_OK) {
        return VLN_ERROR;
    }

    return vln_http_next_body_filter(r, out);

overlapped:

    vln_log_error(VLN_LOG_ALERT, r->connection->log, 0,
                  "range in overlapped buffers");

    return VLN_ERROR;
}


static vln_int_t
vln_http_range_body_filter_init(vln_conf_t *cf)
{
    (void) cf;

    // The same pointer is used by both cutting paths, so it has to be saved before the first body
    // is sent.
    vln_http_next_body_filter = vln_http_top_body_filter;
    vln_http_top_body_filter = vln_http_range_body_filter;

    return VLN_OK;
}
