/*
 * Fetching a response in slices: $slice_range names the range the
 * upstream part asks for; each slice's 206 is checked (status, entity
 * tag, the expected range) and turned into a response of the whole
 * resource served from the slice's offset, whose ranges the range
 * filter cuts for the client.
 * After each slice a clone subrequest fetches the next one.
 */
#include "vln_http_slice_filter.h"


static vln_int_t vln_http_slice_header_filter(vln_http_request_t *r);
static vln_int_t vln_http_slice_body_filter(vln_http_request_t *r,
    vln_chain_t *in);
static vln_int_t vln_http_slice_range_variable(vln_http_request_t *r,
    vln_http_variable_value_t *v, uintptr_t data);
static void *vln_http_slice_create_loc_conf(vln_conf_t *cf);
static char *vln_http_slice_merge_loc_conf(vln_conf_t *cf, void *parent,
    void *child);
static vln_int_t vln_http_slice_add_variables(vln_conf_t *cf);
static vln_int_t vln_http_slice_init(vln_conf_t *cf);


static vln_command_t  vln_http_slice_filter_commands[] = {

    { vln_string("slice"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_TAKE1,
      vln_conf_set_size_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_slice_loc_conf_t, size),
      NULL },

    vln_null_command
};


static vln_http_module_t  vln_http_slice_filter_module_ctx = {
    vln_http_slice_add_variables,          /* preconfiguration */
    vln_http_slice_init,                   /* postconfiguration */
    NULL,                                  /* create main configuration */
    NULL,                                  /* init main configuration */
    NULL,                                  /* create server configuration */
    NULL,                                  /* merge server configuration */
    vln_http_slice_create_loc_conf,        /* create location configuration */
    vln_http_slice_merge_loc_conf          /* merge location configuration */
};


vln_module_t  vln_http_slice_filter_module = {
    VLN_MODULE_V1,
    &vln_http_slice_filter_module_ctx,     /* module context */
    vln_http_slice_filter_commands,        /* module directives */
    VLN_HTTP_MODULE,                       /* module type */
    NULL,                                  /* init master */
    NULL,                                  /* init module */
    NULL,                                  /* init process */
    NULL,                                  /* init thread */
    NULL,                                  /* exit thread */
    NULL,                                  /* exit process */
    NULL,                                  /* exit master */
    VLN_MODULE_V1_PADDING
};


static vln_str_t  vln_http_slice_range_name = vln_string("slice_range");

// The filters that headed the two chains before vln_http_slice_init put this module in front; both
// slice filters pass their work on through these.
static vln_http_output_header_filter_t  vln_http_next_header_filter;
static vln_http_output_body_filter_t    vln_http_next_body_filter;


// Runs for the main request and again for each clone, on one shared context. With slices of 100
// and a resource of 250, "bytes 0-99/250" matches start 0, moves start to 100 and goes on as a 200
// of length 250 at offset 0. The last slice asks for 200-299 but must come back as 200-249, as the
// expected end is cut to the complete length.
static vln_int_t
vln_http_slice_header_filter(vln_http_request_t *r)
{
    vln_int_t                        rc;
    vln_off_t                        end;
    vln_http_slice_ctx_t            *ctx;
    vln_http_slice_loc_conf_t       *slcf;
    vln_http_slice_content_range_t   cr;

    ctx = (vln_http_slice_ctx_t *)
              r->ctx[vln_http_slice_filter_module.ctx_index];
    if (ctx == NULL) {
        return vln_http_next_header_filter(r);
    }

    // Only the main request may fall back to a plain response. By the time a clone answers, the
    // header and earlier slices have been passed on, so another status can only be an error.
    // Dropping the context also makes the body filter pass everything through.
    if (r->headers_out.status != VLN_HTTP_PARTIAL_CONTENT) {
        if (r == r->main) {
            /* the origin ignored the range: the response goes whole */
            r->ctx[vln_http_slice_filter_module.ctx_index] = NULL;
            return vln_http_next_header_filter(r);
        }

        vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                      "unexpected status code %ui in slice response",
                      r->headers_out.status);
        return VLN_ERROR;
    }

    // The tag is empty until a slice brings one. From then on each slice must carry the same tag,
    // byte for byte, or parts of two versions of the resource would be joined in one body.
    if (ctx->etag.len) {
        if (r->headers_out.etag == NULL
            || ctx->etag.len != r->headers_out.etag->value.len
            || vln_strncmp(ctx->etag.data, r->headers_out.etag->value.data,
                           ctx->etag.len) != 0)
        {
            vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                          "etag mismatch in slice response");
            return VLN_ERROR;
        }
    }

    if (r->headers_out.etag) {
        ctx->etag = r->headers_out.etag->value;
    }

    if (r->headers_out.content_range == NULL
        || vln_http_slice_parse_content_range(
               &r->headers_out.content_range->value, &cr) != VLN_OK)
    {
        vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                      "invalid range in slice response");
        return VLN_ERROR;
    }

    // The complete length is needed for the response length, for the end of the last slice and for
    // knowing when to stop, so "*" cannot be accepted here although the parser allows it.
    if (cr.complete == -1) {
        vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                      "no complete length in slice response");
        return VLN_ERROR;
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "http slice response range: %O-%O/%O",
                  cr.start, cr.end, cr.complete);

    slcf = (vln_http_slice_loc_conf_t *)
               r->loc_conf[vln_http_slice_filter_module.ctx_index];

    /* every slice is measured against the first one's length: a resource
     * that grows between slices would send more than was announced */
    if (ctx->complete == 0) {
        ctx->complete = cr.complete;
    }

    // The test comes before the addition so that the sum cannot overflow.
    end = ctx->start > VLN_MAX_OFF_T_VALUE - (vln_off_t) slcf->size
          ? VLN_MAX_OFF_T_VALUE : ctx->start + (vln_off_t) slcf->size;
    end = vln_min(end, ctx->complete);

    if (cr.start != ctx->start || cr.end != end
        || cr.complete != ctx->complete)
    {
        vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                      "unexpected range in slice response: %O-%O, "
                      "expected: %O-%O",
                      cr.start, cr.end, ctx->start, end);
        return VLN_ERROR;
    }

    // The next slice begins where this one ends. The active flag tells the body filter that the
    // latest fetch brought a valid header; it is cleared again when a clone is created.
    ctx->start = end;
    ctx->active = 1;

    // The status line text received with the 206 would contradict the new status, so it is emptied
    // too. The length is that of the whole resource, while the offset says where this slice's
    // bytes lie in it.
    r->headers_out.status = VLN_HTTP_OK;
    r->headers_out.status_line.len = 0;
    r->headers_out.content_length_n = cr.complete;
    r->headers_out.content_offset = cr.start;
    r->headers_out.content_range->hash = 0;
    r->headers_out.content_range = NULL;

    if (r->headers_out.accept_ranges) {
        r->headers_out.accept_ranges->hash = 0;
        r->headers_out.accept_ranges = NULL;
    }

    r->allow_ranges = 1;
    r->subrequest_ranges = 1;
    r->single_range = 1;

    // The rest of the chain may change the status, offset and length to fit the client's range.
    // The main request's code below reads those results, so it has to stay after this call.
    rc = vln_http_next_header_filter(r);

    if (r != r->main) {
        return rc;
    }

    r->preserve_body = 1;

    if (r->headers_out.status == VLN_HTTP_PARTIAL_CONTENT) {
        /* the range filter serves the client's range: slicing starts at
         * the slice that holds its first byte */
        if (ctx->start + (vln_off_t) slcf->size
            <= r->headers_out.content_offset)
        {
            ctx->start = (vln_off_t) slcf->size
                         * (r->headers_out.content_offset
                            / (vln_off_t) slcf->size);
        }

        ctx->end = r->headers_out.content_offset
                   + r->headers_out.content_length_n;

    } else {
        ctx->end = cr.complete;
    }

    return rc;
}


// Drives the slicing from the main request: when a slice's output has gone down the chain and its
// fetch is done, it either ends the response or creates the next clone. At most one clone is in
// progress at a time.
static vln_int_t
vln_http_slice_body_filter(vln_http_request_t *r, vln_chain_t *in)
{
    vln_int_t                   rc;
    vln_chain_t                *cl;
    vln_http_slice_ctx_t       *ctx;
    vln_http_slice_loc_conf_t  *slcf;

    ctx = (vln_http_slice_ctx_t *)
              r->ctx[vln_http_slice_filter_module.ctx_index];

    // Clone bodies go straight on; only the main request decides what to fetch next.
    if (ctx == NULL || r != r->main) {
        return vln_http_next_body_filter(r, in);
    }

    // The end of the main request's own body is only the end of the first slice. The mark for the
    // end of the response is taken off, because later slices still have to follow, and is sent
    // separately after the last one. The last flag stays set, so later calls without such a buffer
    // still reach the steps below.
    for (cl = in; cl; cl = cl->next) {
        if (cl->buf->last_buf) {
            cl->buf->last_buf = 0;
            cl->buf->last_in_chain = 1;
            cl->buf->sync = 1;
            ctx->last = 1;
        }
    }

    rc = vln_http_next_body_filter(r, in);

    if (rc == VLN_ERROR || !ctx->last) {
        return rc;
    }

    if (ctx->sr && !ctx->sr->done) {
        return rc;
    }

    // The previous fetch has finished, but the header filter never accepted a slice from it. Going
    // on would leave a hole in the body.
    if (!ctx->active) {
        vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                      "missing slice response");
        return VLN_ERROR;
    }

    // The context is removed before the final buffer is sent. Were it still set, the loop above
    // would strip the end mark from that buffer if it came through here.
    if (ctx->start >= ctx->end) {
        r->ctx[vln_http_slice_filter_module.ctx_index] = NULL;
        vln_http_send_special(r, VLN_HTTP_LAST);
        return rc;
    }

    // Output is still pending, so the next slice is not requested yet; a later call gets here
    // again, which keeps fetching in step with sending.
    if (r->buffered) {
        return rc;
    }

    if (vln_http_subrequest(r, &r->uri, &r->args, &ctx->sr, NULL,
                            VLN_HTTP_SUBREQUEST_CLONE)
        != VLN_OK)
    {
        return VLN_ERROR;
    }

    // Sharing the context lets the clone's $slice_range return the new range and lets its header
    // filter check the answer against the same start, tag and length.
    ctx->sr->ctx[vln_http_slice_filter_module.ctx_index] = ctx;

    slcf = (vln_http_slice_loc_conf_t *)
               r->loc_conf[vln_http_slice_filter_module.ctx_index];

    // Start was already advanced by the header filter, so the text now names the following slice.
    // Clearing active makes the clone prove itself with a valid header before another one is
    // created.
    vln_http_slice_set_range(ctx, slcf->size);
    ctx->active = 0;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "http slice subrequest: \"%V\"", &ctx->range);

    return rc;
}


// Reads three numbers, with spaces allowed around each. "bytes 0-99/250" gives start 0, end 100
// and complete 250. The output record is written only on success. Each read is bounded by the
// value's length, so no terminating zero is needed.
vln_int_t
vln_http_slice_parse_content_range(vln_str_t *value,
    vln_http_slice_content_range_t *cr)
{
    u_char     *p, *last;
    vln_off_t   n[3], cutoff, cutlim;
    vln_uint_t  i;

    p = value->data;
    last = p + value->len;

    if (value->len < 6 || vln_strncmp(p, "bytes ", 6) != 0) {
        return VLN_ERROR;
    }

    p += 6;

    cutoff = VLN_MAX_OFF_T_VALUE / 10;
    cutlim = VLN_MAX_OFF_T_VALUE % 10;

    for (i = 0; i < 3; i++) {

        while (p < last && *p == ' ') {
            p++;
        }

        // Only the complete length may be "*"; the first two numbers are required.
        if (i == 2 && p < last && *p == '*') {
            n[i] = -1;
            p++;

        } else {
            if (p == last || *p < '0' || *p > '9') {
                return VLN_ERROR;
            }

            n[i] = 0;

            while (p < last && *p >= '0' && *p <= '9') {
                // Checked before multiplying, so the number never overflows. If the limit were
                // 127, cutoff would be 12 and cutlim 7: after 12, a 7 is accepted and an 8
                // refused.
                if (n[i] > cutoff || (n[i] == cutoff && *p - '0' > cutlim)) {
                    return VLN_ERROR;
                }

                n[i] = n[i] * 10 + (*p++ - '0');
            }
        }

        while (p < last && *p == ' ') {
            p++;
        }

        if (i < 2) {
            if (p == last || *p != (i == 0 ? '-' : '/')) {
                return VLN_ERROR;
            }

            p++;
        }
    }

    // Trailing characters and reversed ranges are refused. A last byte equal to the limit is
    // refused as well, since adding one to it below would overflow.
    if (p != last || n[1] < n[0] || n[1] == VLN_MAX_OFF_T_VALUE) {
        return VLN_ERROR;
    }

    cr->start = n[0];
    cr->end = n[1] + 1;
    cr->complete = n[2];

    return VLN_OK;
}


// Rounds the first byte of the client's range down to a slice boundary: "bytes=250-" with slices
// of 100 gives 200. Whatever cannot be used gives 0, and slicing then begins at the start of the
// resource. Size must not be zero, as it is the divisor.
vln_off_t
vln_http_slice_get_start(vln_http_request_t *r, size_t size)
{
    u_char     *p, *last;
    vln_off_t   start, cutoff, cutlim;

    // With If-Range the client may have to get the whole resource instead of the range, so the
    // first slice cannot skip anything.
    if (r->headers_in.if_range || r->headers_in.range == NULL) {
        return 0;
    }

    p = r->headers_in.range->value.data;
    last = p + r->headers_in.range->value.len;

    if (r->headers_in.range->value.len < 7
        || vln_strncasecmp(p, (u_char *) "bytes=", 6) != 0)
    {
        return 0;
    }

    if (vln_strlchr(p, last, ',')) {
        return 0;
    }

    p += 6;

    while (p < last && *p == ' ') {
        p++;
    }

    // A suffix range such as "bytes=-10" has no known offset until the complete length arrives;
    // the header filter moves start forward then.
    if (p == last || *p == '-') {
        return 0;
    }

    cutoff = VLN_MAX_OFF_T_VALUE / 10;
    cutlim = VLN_MAX_OFF_T_VALUE % 10;
    start = 0;

    while (p < last && *p >= '0' && *p <= '9') {
        if (start > cutoff || (start == cutoff && *p - '0' > cutlim)) {
            return 0;
        }

        start = start * 10 + (*p++ - '0');
    }

    return (vln_off_t) size * (start / (vln_off_t) size);
}


// Rewrites the text in place, so range.data must already have room for two offsets. Start 200 and
// size 100 give "bytes=200-299"; the end is inclusive here, unlike the ends kept in the context.
// Size must be at least 1.
void
vln_http_slice_set_range(vln_http_slice_ctx_t *ctx, size_t size)
{
    vln_off_t  end;

    /* the offsets saturate at the limit rather than overflow */
    end = ctx->start > VLN_MAX_OFF_T_VALUE - ((vln_off_t) size - 1)
          ? VLN_MAX_OFF_T_VALUE : ctx->start + ((vln_off_t) size - 1);

    ctx->range.len = vln_sprintf(ctx->range.data, "bytes=%O-%O", ctx->start,
                                 end)
                     - ctx->range.data;
}


// Evaluating the variable is what turns slicing on: the first use in a main request creates the
// context that both filters look for. Without it they pass the response through unchanged.
static vln_int_t
vln_http_slice_range_variable(vln_http_request_t *r,
    vln_http_variable_value_t *v, uintptr_t data)
{
    vln_http_slice_ctx_t       *ctx;
    vln_http_slice_loc_conf_t  *slcf;

    (void) data;

    ctx = (vln_http_slice_ctx_t *)
              r->ctx[vln_http_slice_filter_module.ctx_index];

    if (ctx == NULL) {
        slcf = (vln_http_slice_loc_conf_t *)
                   r->loc_conf[vln_http_slice_filter_module.ctx_index];

        // A new context is made only for a main request with a slice size set and no response
        // status yet; otherwise the first range could no longer shape the request.
        if (r != r->main || r->headers_out.status || slcf->size == 0) {
            v->not_found = 1;
            return VLN_OK;
        }

        // Zeroed memory matters: an empty tag, a complete length of 0 and a null subrequest all
        // mean that no slice has been seen yet.
        ctx = (vln_http_slice_ctx_t *) vln_pcalloc(r->pool,
                                                sizeof(vln_http_slice_ctx_t));
        if (ctx == NULL) {
            return VLN_ERROR;
        }

        ctx->range.data = (u_char *) vln_pnalloc(r->pool,
                                      sizeof("bytes=-") - 1
                                      + 2 * VLN_OFF_T_LEN);
        if (ctx->range.data == NULL) {
            return VLN_ERROR;
        }

        r->ctx[vln_http_slice_filter_module.ctx_index] = ctx;

        ctx->start = vln_http_slice_get_start(r, slcf->size);
        vln_http_slice_set_range(ctx, slcf->size);
    }

    v->data = ctx->range.data;
    v->len = ctx->range.len;
    v->valid = 1;
    // The text changes with every slice, so a value kept from an earlier evaluation would ask for
    // the wrong range.
    v->no_cacheable = 1;
    v->not_found = 0;

    return VLN_OK;
}


static void *
vln_http_slice_create_loc_conf(vln_conf_t *cf)
{
    vln_http_slice_loc_conf_t  *slcf;

    slcf = (vln_http_slice_loc_conf_t *) vln_palloc(cf->pool,
                                          sizeof(vln_http_slice_loc_conf_t));
    if (slcf == NULL) {
        return NULL;
    }

    // Marks the size as not configured, so that the merge can tell it from an explicit 0.
    slcf->size = VLN_CONF_UNSET_SIZE;

    return slcf;
}


static char *
vln_http_slice_merge_loc_conf(vln_conf_t *cf, void *parent, void *child)
{
    vln_http_slice_loc_conf_t  *prev = (vln_http_slice_loc_conf_t *) parent;
    vln_http_slice_loc_conf_t  *conf = (vln_http_slice_loc_conf_t *) child;

    (void) cf;

    // An unset size is inherited from the enclosing level, and 0 is the final default, which the
    // variable handler treats as slicing switched off.
    vln_conf_merge_size_value(conf->size, prev->size, 0);

    return VLN_CONF_OK;
}


static vln_int_t
vln_http_slice_add_variables(vln_conf_t *cf)
{
    vln_http_variable_t  *var;

    var = vln_http_add_variable(cf, &vln_http_slice_range_name,
                                VLN_HTTP_VAR_NOCACHEABLE);
    if (var == NULL) {
        return VLN_ERROR;
    }

    var->get_handler = vln_http_slice_range_variable;

    return VLN_OK;
}


// Puts both filters at the head of their chains, so they run before those registered earlier. The
// old head must be saved before it is replaced, or the rest of the chain would be lost.
static vln_int_t
vln_http_slice_init(vln_conf_t *cf)
{
    (void) cf;

    vln_http_next_header_filter = vln_http_top_header_filter;
    vln_http_top_header_filter = vln_http_slice_header_filter;

    vln_http_next_body_filter = vln_http_top_body_filter;
    vln_http_top_body_filter = vln_http_slice_body_filter;

    return VLN_OK;
}
