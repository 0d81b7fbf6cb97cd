/*
 * The SSI include command: its parameters, the URI it names (relative
 * to the page's directory, checked as a URI given by a command), the
 * subrequest that produces the included output in place, waited for or
 * collected into a variable, and the named block that stands in for it
 * while it runs.
 */
#include "vln_http_ssi_filter.h"


// Starts a subrequest for each include command and arranges what happens when it ends. Its
// parameters are checked first, then the URI is expanded and checked, and only then is a
// completion handler chosen: one stores the body in a variable, the other sends a named block as
// the subrequest's output. The include count, blocks and variables belong to the main context, so
// nested includes share them. A waited subrequest is recorded in the page's own context, where the
// body filter finds it and holds the parsing until it is done.
static vln_http_ssi_block_t *vln_http_ssi_find_block(vln_http_ssi_ctx_t *mctx,
    vln_str_t *name);
static vln_chain_t *vln_http_ssi_copy_block(vln_http_request_t *r,
    vln_http_ssi_ctx_t *ctx, vln_chain_t *bufs);



// VLN_OK lets the parser go on at once, VLN_AGAIN makes it wait for the subrequest,
// VLN_HTTP_SSI_ERROR puts the error text in the page and VLN_ERROR is a hard failure.
vln_int_t
vln_http_ssi_include(vln_http_request_t *r, vln_http_ssi_ctx_t *ctx,
    vln_str_t **params)
{
    vln_int_t                    rc;
    vln_str_t                   *uri, *file, *wait, *set, *stub, args;
    vln_uint_t                   flags;
    vln_http_request_t          *sr;
    vln_http_ssi_ctx_t          *mctx;
    vln_http_ssi_block_t        *bl;
    vln_http_post_subrequest_t  *psr;

    mctx = vln_http_ssi_main_ctx(r);

    /* every include of the page and of what it includes counts: a page
     * that includes itself twice would otherwise make 2^50 requests, and
     * each of the includes that follow the last one allowed (thousands
     * for a page that includes itself four times) is refused unread,
     * without a line of its own in the log */
    if (mctx->includes >= VLN_HTTP_SSI_MAX_INCLUDES) {
        if (!mctx->includes_refused) {
            mctx->includes_refused = 1;
            vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                          "too many SSI includes while processing \"%V\", "
                          "the rest are refused", &r->main->uri);
        }

        return VLN_HTTP_SSI_ERROR;
    }

    uri = params[VLN_HTTP_SSI_INCLUDE_VIRTUAL];
    file = params[VLN_HTTP_SSI_INCLUDE_FILE];
    wait = params[VLN_HTTP_SSI_INCLUDE_WAIT];
    set = params[VLN_HTTP_SSI_INCLUDE_SET];
    stub = params[VLN_HTTP_SSI_INCLUDE_STUB];

    if (uri && file) {
        vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                      "inclusion may be either virtual=\"%V\" or file=\"%V\"",
                      uri, file);
        return VLN_HTTP_SSI_ERROR;
    }

    if (uri == NULL && file == NULL) {
        vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                      "no parameter in \"include\" SSI command");
        return VLN_HTTP_SSI_ERROR;
    }

    // Both need a completion handler, and a subrequest takes only one.
    if (set && stub) {
        vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                      "\"set\" and \"stub\" cannot be used together "
                      "in \"include\" SSI command");
        return VLN_HTTP_SSI_ERROR;
    }

    if (wait) {
        if (uri == NULL) {
            vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                          "\"wait\" cannot be used with file=\"%V\"", file);
            return VLN_HTTP_SSI_ERROR;
        }

        // The length is tested before the letters, so "YES" passes and "yesterday" does not. After
        // this check a length of 3 can only mean yes, which the flag test further down relies on.
        if (!(wait->len == 2
              && vln_strncasecmp(wait->data, (u_char *) "no", 2) == 0)
            && !(wait->len == 3
                 && vln_strncasecmp(wait->data, (u_char *) "yes", 3) == 0))
        {
            vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                          "invalid value \"%V\" in the \"wait\" parameter",
                          wait);
            return VLN_HTTP_SSI_ERROR;
        }
    }

    if (uri == NULL) {
        uri = file;
    }

    // Expansion rewrites the parameter value in place, so uri is the final address from here on.
    rc = vln_http_ssi_evaluate_string(r, ctx, uri, VLN_HTTP_SSI_ADD_PREFIX);

    if (rc != VLN_OK) {
        return rc;
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "ssi include: \"%V\"", uri);

    vln_str_null(&args);

    // Checked after the expansion, because variables may have added parts that were not in the
    // page. The query string comes back separately in args.
    if (vln_http_parse_unsafe_uri(r, uri, &args, VLN_HTTP_LOG_UNSAFE)
        != VLN_OK)
    {
        return VLN_HTTP_SSI_ERROR;
    }

    // Counted once the URI is accepted and before anything is started, so an include whose stub or
    // subrequest then fails still uses up one of those allowed.
    mctx->includes++;

    psr = NULL;
    flags = 0;

    if (stub) {
        bl = vln_http_ssi_find_block(mctx, stub);

        if (bl == NULL) {
            vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                          "\"stub\"=\"%V\" for \"include\" not found", stub);
            return VLN_HTTP_SSI_ERROR;
        }

        psr = (vln_http_post_subrequest_t *) vln_palloc(r->pool,
                                          sizeof(vln_http_post_subrequest_t));
        if (psr == NULL) {
            return VLN_ERROR;
        }

        psr->handler = vln_http_ssi_stub_output;

        // Sending moves the positions in a buffer record, so one set of records serves one use.
        // The first include with this stub takes the block's own; the second finds count at 1 and
        // gets copies.
        if (bl->count++ == 0) {
            psr->data = bl->bufs;

        } else {
            psr->data = vln_http_ssi_copy_block(r, ctx, bl->bufs);
            // An empty block gives a null chain without any failure, so null is an error only when
            // there was something to copy.
            if (psr->data == NULL && bl->bufs) {
                return VLN_ERROR;
            }
        }
    }

    if (wait && wait->len == 3) {
        flags |= VLN_HTTP_SUBREQUEST_WAITED;
    }

    if (file) {
        /* a file include always waits */
        flags |= VLN_HTTP_SUBREQUEST_WAITED;
    }

    if (set) {
        // The body is kept in memory and not sent, and the wait makes sure that commands after
        // this one see the finished variable.
        flags |= VLN_HTTP_SUBREQUEST_IN_MEMORY|VLN_HTTP_SUBREQUEST_WAITED;

        psr = (vln_http_post_subrequest_t *) vln_palloc(r->pool,
                                          sizeof(vln_http_post_subrequest_t));
        if (psr == NULL) {
            return VLN_ERROR;
        }

        psr->handler = vln_http_ssi_set_variable;
        // The slot exists before the subrequest starts, so its end handler only has to fill it in
        // and cannot run out of memory there.
        psr->data = vln_http_ssi_set_slot(r, set);
        if (psr->data == NULL) {
            return VLN_ERROR;
        }
    }

    if (vln_http_subrequest(r, uri, &args, &sr, psr, flags) != VLN_OK) {
        return VLN_HTTP_SSI_ERROR;
    }

    if (!(flags & VLN_HTTP_SUBREQUEST_WAITED)) {
        return VLN_OK;
    }

    // The body filter clears this field once the subrequest is done. VLN_AGAIN stops the parser
    // directly after this command, with the rest of the buffer kept.
    if (ctx->wait == NULL) {
        ctx->wait = sr;
        return VLN_AGAIN;
    }

    vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                  "can only wait for one subrequest at a time");

    // The subrequest has been started and will still run; the page just does not wait for it.
    return VLN_OK;
}


/* The block of the main context named name, or null. */
static vln_http_ssi_block_t *
vln_http_ssi_find_block(vln_http_ssi_ctx_t *mctx, vln_str_t *name)
{
    vln_uint_t             i;
    vln_http_ssi_block_t  *bl;

    if (mctx->blocks == NULL) {
        return NULL;
    }

    bl = (vln_http_ssi_block_t *) mctx->blocks->elts;

    // Names are compared by length and then by case, and the first block with the name is the one
    // used.
    for (i = 0; i < mctx->blocks->nelts; i++) {
        if (name->len == bl[i].name.len
            && vln_strncmp(name->data, bl[i].name.data, name->len) == 0)
        {
            return &bl[i];
        }
    }

    return NULL;
}


/* A copy of a block's records for a later use of it, rewound. */
static vln_chain_t *
vln_http_ssi_copy_block(vln_http_request_t *r, vln_http_ssi_ctx_t *ctx,
    vln_chain_t *bufs)
{
    vln_buf_t    *b;
    vln_chain_t  *out, **ll, *cl;

    out = NULL;
    ll = &out;

    for ( /* void */ ; bufs; bufs = bufs->next) {

        cl = vln_chain_get_free_buf(r->pool, &ctx->chains.free);
        if (cl == NULL) {
            return NULL;
        }

        b = cl->buf;
        // Only the record is copied; the text itself is shared with the block, which must
        // therefore stay unchanged.
        vln_memcpy(b, bufs->buf, sizeof(vln_buf_t));
        // The original may already have been sent, with pos moved to its end, so the copy starts
        // again from the beginning of the memory.
        b->pos = b->start;

        *ll = cl;
        ll = &cl->next;
    }

    return out;
}


// Runs for the subrequest when it ends; data is the variable's slot. The value points into the
// subrequest's first output buffer without copying. With an error status or no output the slot
// keeps what it had, and rc is passed on unchanged.
vln_int_t
vln_http_ssi_set_variable(vln_http_request_t *r, void *data, vln_int_t rc)
{
    vln_str_t  *value = (vln_str_t *) data;

    if (r->headers_out.status < VLN_HTTP_SPECIAL_RESPONSE
        && r->out && r->out->buf)
    {
        value->len = r->out->buf->last - r->out->buf->pos;
        value->data = r->out->buf->pos;
    }

    return rc;
}


// Runs for the subrequest, with the block's chain as data. Sending the block as the subrequest's
// own output puts it in the page where the include stood.
vln_int_t
vln_http_ssi_stub_output(vln_http_request_t *r, void *data, vln_int_t rc)
{
    vln_chain_t  *out = (vln_chain_t *) data;

    // After a failure, or on a broken connection, there is no use in sending anything.
    if (rc == VLN_ERROR || r->connection->error) {
        return rc;
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "ssi stub output: \"%V?%V\"", &r->uri, &r->args);

    // If the subrequest has not sent a header yet, one has to go before the body. The block is a
    // piece of the page, so it takes the parent's content type.
    if (!r->header_sent) {
        r->headers_out.content_type_len =
                                    r->parent->headers_out.content_type_len;
        r->headers_out.content_type = r->parent->headers_out.content_type;

        if (vln_http_send_header(r) == VLN_ERROR) {
            return VLN_ERROR;
        }
    }

    if (out == NULL) {
        return rc;
    }

    return vln_http_output_filter(r, out);
}
