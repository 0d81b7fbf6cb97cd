/*
 * The SSI filter: which responses are processed, the body filter that
 * runs the parser over each buffer, passes the text between commands by
 * reference and runs the commands, and the date variables.  The
 * directives and the command hash are in vln_http_ssi_conf.cpp.
 */
#include "vln_http_ssi_filter.h"
#include "vln_time.h"


// Rewrites a response as it streams, replacing server-side include commands with their results.
// The header filter decides whether a response is processed and hangs a context on the request;
// the body filter passes everything through when there is none. Input queues in the context and is
// parsed one buffer at a time, each parser result leading to text output, a command run or the
// error text, and the resulting buffers go to the next filter together. A command may stop the
// work halfway, so position, parser state and the awaited subrequest live in the context and the
// next call resumes from them.
static vln_int_t vln_http_ssi_buffer(vln_http_request_t *r,
    vln_http_ssi_ctx_t *ctx, vln_http_ssi_loc_conf_t *slcf);
static vln_int_t vln_http_ssi_text(vln_http_request_t *r,
    vln_http_ssi_ctx_t *ctx, vln_http_ssi_loc_conf_t *slcf,
    vln_buf_t **last);
static vln_int_t vln_http_ssi_command(vln_http_request_t *r,
    vln_http_ssi_ctx_t *ctx);
static vln_int_t vln_http_ssi_capture_command(vln_http_request_t *r,
    vln_http_ssi_ctx_t *ctx);
static vln_int_t vln_http_ssi_block_append(vln_http_request_t *r,
    vln_http_ssi_ctx_t *ctx, vln_buf_t *b);
static vln_buf_t *vln_http_ssi_emit(vln_http_request_t *r,
    vln_http_ssi_ctx_t *ctx);
static vln_int_t vln_http_ssi_output(vln_http_request_t *r,
    vln_http_ssi_ctx_t *ctx);


vln_http_output_header_filter_t  vln_http_ssi_next_header_filter;
vln_http_output_body_filter_t    vln_http_ssi_next_body_filter;


// Bytes held over between buffers are a prefix of this string, so a count is enough to restore
// them: a count of 2 gives "<!".
static u_char  vln_http_ssi_string[] = "<!--";

// The format a page starts with, and the one the date variables use for a request that has no SSI
// context.
static vln_str_t  vln_http_ssi_timefmt =
    vln_string("%A, %d-%b-%Y %H:%M:%S %Z");

/* the result of a command that says where the body filter goes next */
#define VLN_HTTP_SSI_NEXT  (-100)


// Null until this request or one of its subrequests has passed the header filter with SSI in
// effect. The slot may hold a subrequest's context rather than the main request's own; that one
// has shared set.
vln_http_ssi_ctx_t *
vln_http_ssi_main_ctx(vln_http_request_t *r)
{
    return (vln_http_ssi_ctx_t *)
               r->main->ctx[vln_http_ssi_filter_module.ctx_index];
}


// Sets up the context that the body filter needs and adjusts the headers of the main response,
// then calls the next header filter. VLN_ERROR means the context could not be allocated.
vln_int_t
vln_http_ssi_header_filter(vln_http_request_t *r)
{
    vln_http_ssi_ctx_t       *ctx, *mctx;
    vln_http_ssi_loc_conf_t  *slcf;

    slcf = (vln_http_ssi_loc_conf_t *)
               r->loc_conf[vln_http_ssi_filter_module.ctx_index];

    // No context is made for these responses, and its absence is what later makes the body filter
    // hand their buffers on untouched.
    if (!slcf->enable
        || r->headers_out.content_length_n == 0
        || vln_http_test_content_type(r, &slcf->types) == NULL)
    {
        return vln_http_ssi_next_header_filter(r);
    }

    // Has to be read before the new context is stored below: when r is the main request both use
    // the same slot, and a context left there by a subrequest would be lost.
    mctx = vln_http_ssi_main_ctx(r);

    ctx = (vln_http_ssi_ctx_t *) vln_pcalloc(r->pool,
                                             sizeof(vln_http_ssi_ctx_t));
    if (ctx == NULL) {
        return VLN_ERROR;
    }

    r->ctx[vln_http_ssi_filter_module.ctx_index] = ctx;

    // The allocation is zeroed, so state 0, no pending input, no wait and no open block need no
    // assignment here; what follows sets the fields whose start value is not zero.
    ctx->value_len = slcf->value_len;
    // An empty output chain has its tail pointer at its own head, so the first buffer is linked as
    // out.
    ctx->chains.last_out = &ctx->chains.out;

    ctx->encoding = VLN_HTTP_SSI_ENTITY_ENCODING;
    ctx->output = 1;

    // The parameter array starts on the storage inside the context, with room for 4 entries, so a
    // command with few parameters needs no allocation.
    ctx->params.elts = ctx->params_array;
    ctx->params.size = sizeof(vln_header_line_t);
    ctx->params.nalloc = VLN_HTTP_SSI_PARAMS_N;
    ctx->params.pool = r->pool;

    ctx->timefmt = vln_http_ssi_timefmt;
    vln_str_set(&ctx->errmsg,
                "[an error occurred while processing the directive]");

    // The parser reads the body byte by byte, so buffers that exist only in a file would be of no
    // use to it.
    r->filter_need_in_memory = 1;

    if (r == r->main) {

        // The context that subrequests shared has just been replaced in the main slot, so its
        // variables, blocks, captures and include count survive only through these copies.
        if (mctx && mctx->shared) {
            /* a subrequest got here first: its variables are ours */
            ctx->variables = mctx->variables;
            ctx->blocks = mctx->blocks;
            ctx->ncaptures = mctx->ncaptures;
            ctx->captures = mctx->captures;
            ctx->captures_data = mctx->captures_data;
            ctx->includes = mctx->includes;
        }

        // Commands change the size of the body, and the final size is unknown when the header is
        // sent. Byte ranges are turned off below for the same reason: offsets would refer to a
        // body that does not exist yet.
        vln_http_text_drop_length(r);

        r->allow_ranges = 0;

        // The header record and the pointer to it are cleared together, so later code does not
        // find a range header through the pointer.
        if (r->headers_out.accept_ranges) {
            r->headers_out.accept_ranges->hash = 0;
            r->headers_out.accept_ranges = NULL;
        }

        r->preserve_body = 1;

        vln_http_text_drop_validators(r, slcf->last_modified);

    } else if (mctx == NULL) {
        /* the main request keeps what SSI subrequests share */
        ctx->shared = 1;
        r->main->ctx[vln_http_ssi_filter_module.ctx_index] = ctx;
    }

    return vln_http_ssi_next_header_filter(r);
}


// Queues the input, then parses until it runs out or a command stops it. A call with a null chain
// is a request to go on with whatever is pending. VLN_AGAIN and VLN_DONE come from a command and
// leave the remaining input in the context for a later call.
vln_int_t
vln_http_ssi_body_filter(vln_http_request_t *r, vln_chain_t *in)
{
    vln_int_t                 rc;
    vln_http_ssi_ctx_t       *ctx;
    vln_http_ssi_loc_conf_t  *slcf;

    ctx = (vln_http_ssi_ctx_t *)
              r->ctx[vln_http_ssi_filter_module.ctx_index];

    // A shared context in the main slot belongs to a subrequest; parsing the main body with it
    // would mix two parser states.
    if (ctx == NULL || (ctx->shared && r == r->main)) {
        return vln_http_ssi_next_body_filter(r, in);
    }

    if (in) {
        if (vln_chain_add_copy(r->pool, &ctx->in, in) != VLN_OK) {
            return VLN_ERROR;
        }

    } else if (ctx->in == NULL && ctx->buf == NULL && ctx->chains.busy == NULL) {
        return vln_http_ssi_next_body_filter(r, in);
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "http ssi filter \"%V?%V\"", &r->uri, &r->args);

    if (ctx->wait) {

        // Only the request that is current on the connection may go on. The others keep their
        // input queued, so that the parts of the page stay in order.
        if (r != r->connection->data) {
            vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                          "http ssi filter wait \"%V?%V\" non-active",
                          &ctx->wait->uri, &ctx->wait->args);
            return VLN_AGAIN;
        }

        // The awaited subrequest has ended, so parsing resumes right after the command that
        // started it, with any variable it filled now in place.
        if (ctx->wait->done) {
            vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                          "http ssi filter wait \"%V?%V\" done",
                          &ctx->wait->uri, &ctx->wait->args);
            ctx->wait = NULL;

        } else {
            vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                          "http ssi filter wait \"%V?%V\"",
                          &ctx->wait->uri, &ctx->wait->args);
            // The wait is not over: the new input stays in ctx->in, and the null chain lets the
            // later filters push on what they already hold.
            return vln_http_ssi_next_body_filter(r, NULL);
        }
    }

    slcf = (vln_http_ssi_loc_conf_t *)
               r->loc_conf[vln_http_ssi_filter_module.ctx_index];

    while (ctx->in || ctx->buf) {

        // A buffer that a command interrupted is still in ctx->buf and keeps its ctx->pos. Only
        // when it is finished is the next one taken from the queue.
        if (ctx->buf == NULL) {
            ctx->buf = ctx->in->buf;
            ctx->in = ctx->in->next;
            ctx->pos = ctx->buf->pos;
        }

        // In state 0 the parser is in plain text, so the text to copy starts here. In another
        // state the buffer opens inside a possible command begun earlier, and the copy range must
        // stay empty until the parser sets it.
        if (ctx->state == 0) {
            ctx->copy_start = ctx->pos;
            ctx->copy_end = ctx->pos;
        }

        rc = vln_http_ssi_buffer(r, ctx, slcf);

        // The buffered flag tells the rest of the server that this filter still holds input. It is
        // set when a command stopped the parsing with data left, and cleared when none is left.
        if (rc != VLN_OK) {
            if (rc == VLN_DONE || rc == VLN_AGAIN || rc == VLN_ERROR) {
                if (ctx->in || ctx->buf) {
                    r->buffered |= VLN_HTTP_SSI_BUFFERED;
                } else {
                    r->buffered &= ~VLN_HTTP_SSI_BUFFERED;
                }
            }

            return rc;
        }
    }

    // Parsing may yield nothing to send, and no earlier output is waiting either, so the next
    // filter is not called.
    if (ctx->chains.out == NULL && ctx->chains.busy == NULL) {
        return VLN_OK;
    }

    return vln_http_ssi_output(r, ctx);
}


/*
 * Parses the rest of the current buffer, passing its text and running
 * its commands.  VLN_OK when the buffer is done; a command's VLN_DONE,
 * VLN_AGAIN or VLN_ERROR stops it where it is.
 */
static vln_int_t
vln_http_ssi_buffer(vln_http_request_t *r, vln_http_ssi_ctx_t *ctx,
    vln_http_ssi_loc_conf_t *slcf)
{
    vln_int_t   rc;
    vln_buf_t  *b, *last;

    /* the last thing this buffer gave that may carry its flags */
    last = NULL;

    while (ctx->pos < ctx->buf->last) {

        vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                      "saved: %uz state: %ui", ctx->saved, ctx->state);

        rc = vln_http_ssi_parse(r, ctx);

        vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                      "parse: %i, looked: %uz %p-%p",
                      rc, ctx->looked, ctx->copy_start, ctx->copy_end);

        // Only the hard failure leaves here; VLN_HTTP_SSI_ERROR, a malformed command, goes on so
        // that the text before it is still sent.
        if (rc == VLN_ERROR) {
            return rc;
        }

        /* held "<!--" bytes are text once the parser moved on without a
         * command, even when no byte of this buffer goes with them */
        if (ctx->copy_start != ctx->copy_end
            || (ctx->saved && ctx->copy_end))
        {
            if (vln_http_ssi_text(r, ctx, slcf, &last) != VLN_OK) {
                return VLN_ERROR;
            }
        }

        // The text just handled must not be sent twice. Back in plain text the next range begins
        // at the current position, while inside an unfinished command there is no range at all.
        if (ctx->state == 0) {
            ctx->copy_start = ctx->pos;
            ctx->copy_end = ctx->pos;

        } else {
            ctx->copy_start = NULL;
            ctx->copy_end = NULL;
        }

        // The parser has used up the buffer, so the loop condition ends the loop.
        if (rc == VLN_AGAIN) {
            continue;
        }

        if (rc == VLN_OK) {
            rc = vln_http_ssi_command(r, ctx);

            if (rc == VLN_HTTP_SSI_NEXT) {
                /* a command's own output cannot carry the buffer's end */
                last = NULL;
                continue;
            }

            // The handler stopped the filter or failed hard. ctx->buf stays set, which is how the
            // body filter knows that this buffer has to be resumed.
            if (rc != VLN_HTTP_SSI_ERROR) {
                return rc;
            }
        }

        /* a failed command: its place gets the error text */

        if (slcf->silent_errors) {
            continue;
        }

        b = vln_http_ssi_emit(r, ctx);
        if (b == NULL) {
            return VLN_ERROR;
        }

        b->memory = 1;
        // The message is referenced and not copied, so its bytes must stay unchanged until the
        // buffer has been sent.
        b->pos = ctx->errmsg.data;
        b->last = ctx->errmsg.data + ctx->errmsg.len;

        last = b;
    }

    // No later buffer can complete the opening, so the matched bytes are put out from the constant
    // string: with looked at 3 the page ends in "<!-". Clearing looked keeps them from being
    // carried over as saved below.
    if (ctx->buf->last_buf && ctx->looked && ctx->state <= 4) {
        /* "<", "<!", "<!-" or "<!--" ends the response: it is text */
        b = vln_http_ssi_emit(r, ctx);
        if (b == NULL) {
            return VLN_ERROR;
        }

        b->memory = 1;
        b->pos = vln_http_ssi_string;
        b->last = vln_http_ssi_string + ctx->looked;
        last = b;
        ctx->looked = 0;
    }

    // The end-of-response flag and the link to the input buffer must go on even if the buffer gave
    // no output, as when it holds only the middle of a long command. An empty sync buffer then
    // carries them.
    if (ctx->buf->last_buf || vln_buf_in_memory(ctx->buf)) {
        if (last == NULL) {
            last = vln_http_ssi_emit(r, ctx);
            if (last == NULL) {
                return VLN_ERROR;
            }

            last->sync = 1;
        }

        // Only the final output buffer gets these. Set on an earlier one, they would end the
        // response or give up the input buffer while later text still points into it.
        last->last_buf = ctx->buf->last_buf;
        last->shadow = ctx->buf;

        if (!slcf->ignore_recycled_buffers) {
            last->recycled = ctx->buf->recycled;
        }
    }

    ctx->buf = NULL;
    // Openings can be split between buffers. If this one ends in "<!-", saved becomes 3; should
    // the next one start with "x", those 3 bytes are sent first as text, and otherwise the match
    // goes on.
    ctx->saved = ctx->looked;

    return VLN_OK;
}


/* The text before a command (and "<!--" bytes held over) goes out, or
 * into the block being captured. */
static vln_int_t
vln_http_ssi_text(vln_http_request_t *r, vln_http_ssi_ctx_t *ctx,
    vln_http_ssi_loc_conf_t *slcf, vln_buf_t **last)
{
    size_t      len;
    vln_buf_t  *b;

    // Zero when only held-over bytes are due, since the caller also comes here with an empty
    // range.
    len = ctx->copy_end - ctx->copy_start;

    if (ctx->output) {

        // The buffer these bytes came from is already finished, so they are taken from the
        // constant string. They go first because they stood before this buffer's text.
        if (ctx->saved) {
            vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                          "saved: %uz", ctx->saved);

            b = vln_http_ssi_emit(r, ctx);
            if (b == NULL) {
                return VLN_ERROR;
            }

            b->memory = 1;
            b->pos = vln_http_ssi_string;
            b->last = vln_http_ssi_string + ctx->saved;

            ctx->saved = 0;
            *last = b;
        }

        if (len == 0) {
            return VLN_OK;
        }

        b = vln_http_ssi_emit(r, ctx);
        if (b == NULL) {
            return VLN_ERROR;
        }

        // The whole record is copied to inherit the memory and file flags, then narrowed to the
        // text. The shadow, end and recycled marks are removed because several pieces may come
        // from one buffer, and only the last may carry them.
        vln_memcpy(b, ctx->buf, sizeof(vln_buf_t));

        b->pos = ctx->copy_start;
        b->last = ctx->copy_end;
        b->shadow = NULL;
        b->last_buf = 0;
        b->recycled = 0;
        *last = b;

        if (b->in_file) {
            // Memory and file ranges must describe the same bytes. With the input at pos 1000 and
            // file_pos 500, a piece from 1200 to 1800 gets file_last 500 + 800 = 1300 and then
            // file_pos 500 + 200 = 700, again 600 bytes. file_last is worked out first because it
            // needs the old file_pos. Pieces no longer than min_file_chunk are sent from memory
            // only.
            if (slcf->min_file_chunk < (size_t) (b->last - b->pos)) {
                b->file_last = b->file_pos + (b->last - ctx->buf->pos);
                b->file_pos += b->pos - ctx->buf->pos;

            } else {
                b->in_file = 0;
            }
        }

        return VLN_OK;
    }

    // A captured block is used later, when the input buffer may be gone, so here the text is
    // copied into pool memory instead of referenced.
    if (ctx->block) {
        b = vln_create_temp_buf(r->pool, ctx->saved + len);
        if (b == NULL) {
            return VLN_ERROR;
        }

        if (ctx->saved) {
            b->last = vln_cpymem(b->pos, vln_http_ssi_string, ctx->saved);
        }

        if (len) {
            b->last = vln_cpymem(b->last, ctx->copy_start, len);
        }

        if (vln_http_ssi_block_append(r, ctx, b) != VLN_OK) {
            return VLN_ERROR;
        }
    }

    // Reached with output off. Without an open block the text is dropped, and the held bytes must
    // go with it, or they would turn up before some later text.
    ctx->saved = 0;

    return VLN_OK;
}


/*
 * Looks the command up, checks its context and parameters and runs it.
 * VLN_HTTP_SSI_NEXT to go on parsing, VLN_HTTP_SSI_ERROR for the error
 * text, or the handler's VLN_DONE, VLN_AGAIN, VLN_ERROR.
 */
static vln_int_t
vln_http_ssi_command(vln_http_request_t *r, vln_http_ssi_ctx_t *ctx)
{
    vln_int_t                  rc;
    vln_str_t                 *params[VLN_HTTP_SSI_MAX_PARAMS + 1];
    vln_uint_t                 i;
    vln_header_line_t         *param;
    vln_http_ssi_param_t      *prm;
    vln_http_ssi_command_t    *cmd;
    vln_http_ssi_main_conf_t  *smcf;

    smcf = (vln_http_ssi_main_conf_t *)
               r->main_conf[vln_http_ssi_filter_module.ctx_index];

    cmd = (vln_http_ssi_command_t *) vln_hash_find(&smcf->hash, ctx->key,
                                                   ctx->command.data,
                                                   ctx->command.len);

    // An unknown command counts as an error only where output is on; in a branch that is not taken
    // it is passed over without a message.
    if (cmd == NULL) {
        if (ctx->output) {
            vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                          "invalid SSI command: \"%V\"", &ctx->command);
            return VLN_HTTP_SSI_ERROR;
        }

        return VLN_HTTP_SSI_NEXT;
    }

    // With output off, ordinary commands do not run. Block commands still do, and so do
    // conditional ones unless a block is being captured, in which case they are stored as text
    // like the rest.
    if (!ctx->output && !cmd->block) {

        if (ctx->block) {
            return vln_http_ssi_capture_command(r, ctx);
        }

        if (cmd->conditional == 0) {
            return VLN_HTTP_SSI_NEXT;
        }
    }

    // The command's value is the latest stage at which it may stand. One with conditional 1 is
    // accepted while ctx->conditional is 1 and refused once it is 2; one with 2 is accepted in
    // both. Outside an if, where the context has 0, either is refused.
    if (cmd->conditional
        && (ctx->conditional == 0 || ctx->conditional > cmd->conditional))
    {
        vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                      "invalid context of SSI command: \"%V\"",
                      &ctx->command);
        return VLN_HTTP_SSI_ERROR;
    }

    if (ctx->params.nelts > VLN_HTTP_SSI_MAX_PARAMS) {
        vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                      "too many SSI command parameters: \"%V\"",
                      &ctx->command);
        return VLN_HTTP_SSI_ERROR;
    }

    // A null slot means that the parameter was not given. The duplicate and mandatory checks
    // below, and handlers such as include, depend on that.
    vln_memzero(params, sizeof(params));

    param = (vln_header_line_t *) ctx->params.elts;

    for (i = 0; i < ctx->params.nelts; i++) {

        // The table ends with an entry whose name is empty. Lengths are compared first, so a name
        // that merely begins like a known one does not match.
        for (prm = cmd->params; prm->name.len; prm++) {
            if (param[i].name.len == prm->name.len
                && vln_strncmp(param[i].name.data, prm->name.data,
                               prm->name.len) == 0)
            {
                break;
            }
        }

        if (prm->name.len == 0) {
            vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                          "invalid parameter name: \"%V\" "
                          "in \"%V\" SSI command",
                          &param[i].name, &ctx->command);
            return VLN_HTTP_SSI_ERROR;
        }

        if (params[prm->index]) {
            vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                          "duplicate \"%V\" parameter in \"%V\" SSI command",
                          &param[i].name, &ctx->command);
            return VLN_HTTP_SSI_ERROR;
        }

        // The slot comes from the table and not from the order in the page, so handlers find a
        // parameter at a fixed index. It points at the parsed value itself, which a handler may
        // rewrite in place.
        params[prm->index] = &param[i].value;
    }

    for (prm = cmd->params; prm->name.len; prm++) {
        if (prm->mandatory && params[prm->index] == NULL) {
            vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                          "mandatory \"%V\" parameter is absent "
                          "in \"%V\" SSI command",
                          &prm->name, &ctx->command);
            return VLN_HTTP_SSI_ERROR;
        }
    }

    // Text that precedes the command is sent before the handler runs, so output that the handler
    // starts by another route cannot overtake it. A result other than VLN_ERROR does not hold the
    // command back.
    if (cmd->flush && ctx->chains.out) {
        vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                      "ssi flush");

        if (vln_http_ssi_output(r, ctx) == VLN_ERROR) {
            return VLN_ERROR;
        }
    }

    rc = cmd->handler(r, ctx, params);

    if (rc == VLN_OK) {
        return VLN_HTTP_SSI_NEXT;
    }

    // These three travel up to the body filter. Any other result of a handler is turned into the
    // error text in the page.
    if (rc == VLN_DONE || rc == VLN_AGAIN || rc == VLN_ERROR) {
        return rc;
    }

    return VLN_HTTP_SSI_ERROR;
}


/* A command inside a block being captured: its text goes in as read. */
static vln_int_t
vln_http_ssi_capture_command(vln_http_request_t *r, vln_http_ssi_ctx_t *ctx)
{
    u_char             *p;
    size_t              len;
    vln_buf_t          *b;
    vln_uint_t          i;
    vln_header_line_t  *param;

    param = (vln_header_line_t *) ctx->params.elts;

    // The sum must match the bytes written below exactly. For echo with var="x" it is 5 + 4 + 4 =
    // 13, plus 1 + 3 + 2 + 1 + 1 = 8 for the parameter, 21 in all.
    len = sizeof("<!--#") - 1 + ctx->command.len + sizeof(" -->") - 1;

    for (i = 0; i < ctx->params.nelts; i++) {
        len += 1 + param[i].name.len + 2 + param[i].value.len + 1;
    }

    b = vln_create_temp_buf(r->pool, len);
    if (b == NULL) {
        return VLN_ERROR;
    }

    p = vln_cpymem(b->pos, "<!--#", sizeof("<!--#") - 1);
    p = vln_cpymem(p, ctx->command.data, ctx->command.len);

    for (i = 0; i < ctx->params.nelts; i++) {
        *p++ = ' ';
        p = vln_cpymem(p, param[i].name.data, param[i].name.len);
        *p++ = '=';
        *p++ = '"';
        // An empty value may have no data pointer, so the copy is skipped and only the quotes are
        // written.
        if (param[i].value.len) {
            p = vln_cpymem(p, param[i].value.data, param[i].value.len);
        }
        *p++ = '"';
    }

    p = vln_cpymem(p, " -->", sizeof(" -->") - 1);
    b->last = p;

    if (vln_http_ssi_block_append(r, ctx, b) != VLN_OK) {
        return VLN_ERROR;
    }

    return VLN_HTTP_SSI_NEXT;
}


/* Appends b to the content of the last block of the main context. */
static vln_int_t
vln_http_ssi_block_append(vln_http_request_t *r, vln_http_ssi_ctx_t *ctx,
    vln_buf_t *b)
{
    vln_chain_t           *cl, **ll;
    vln_http_ssi_ctx_t    *mctx;
    vln_http_ssi_block_t  *bl;

    (void) ctx;

    mctx = vln_http_ssi_main_ctx(r);

    // Without a block to add to, the content is dropped and this still counts as success.
    if (mctx == NULL || mctx->blocks == NULL || mctx->blocks->nelts == 0) {
        return VLN_OK;
    }

    bl = (vln_http_ssi_block_t *) mctx->blocks->elts;
    bl += mctx->blocks->nelts - 1;

    cl = vln_alloc_chain_link(r->pool);
    if (cl == NULL) {
        return VLN_ERROR;
    }

    cl->buf = b;
    cl->next = NULL;

    // The block keeps no tail pointer, so each append walks the chain to its end, which keeps the
    // pieces in page order.
    for (ll = &bl->bufs; *ll; ll = &(*ll)->next) { /* void */ }
    *ll = cl;

    return VLN_OK;
}


// The returned buffer is already queued for output. The caller only fills it in, and has to give
// it content or mark it sync before the chain is sent.
static vln_buf_t *
vln_http_ssi_emit(vln_http_request_t *r, vln_http_ssi_ctx_t *ctx)
{
    return vln_http_text_emit(r, &ctx->chains, &vln_http_ssi_filter_module);
}


/* Appends a memory buffer of text to the output (a command's own). */
vln_int_t
vln_http_ssi_append_text(vln_http_request_t *r, vln_http_ssi_ctx_t *ctx,
    vln_str_t *text)
{
    vln_buf_t  *b;

    b = vln_http_ssi_emit(r, ctx);
    if (b == NULL) {
        return VLN_ERROR;
    }

    // The bytes are referenced, not copied, so the caller's text has to outlive the sending of the
    // buffer.
    if (text->len) {
        b->memory = 1;
        b->pos = text->data;
        b->last = text->data + text->len;

    } else {
        b->sync = 1;
    }

    return VLN_OK;
}


// The last argument says whether input remains. During a flush before a command ctx->buf is still
// set, so it is true; at the end of the body filter both are null and it is false.
static vln_int_t
vln_http_ssi_output(vln_http_request_t *r, vln_http_ssi_ctx_t *ctx)
{
    return vln_http_text_output(r, &ctx->chains, vln_http_ssi_next_body_filter,
                                "ssi", VLN_HTTP_SSI_BUFFERED,
                                ctx->in || ctx->buf);
}


/* $date_local (data 0) and $date_gmt (1), in the page's timefmt. */
vln_int_t
vln_http_ssi_date_gmt_local_variable(vln_http_request_t *r,
    vln_http_variable_value_t *v, uintptr_t gmt)
{
    char                 buf[2048];
    size_t               len;
    vln_str_t           *timefmt;
    vln_libc_tm_t        tm;
    vln_http_ssi_ctx_t  *ctx;

    ctx = (vln_http_ssi_ctx_t *)
              r->ctx[vln_http_ssi_filter_module.ctx_index];

    timefmt = ctx ? &ctx->timefmt : &vln_http_ssi_timefmt;

    // "%s", seconds since the epoch, is not a standard strftime conversion, so it is written
    // directly. The number is the same for both variables, since it has no time zone.
    if (timefmt->len == 2 && timefmt->data[0] == '%'
        && timefmt->data[1] == 's')
    {
        v->data = (u_char *) vln_pnalloc(r->pool, VLN_TIME_T_LEN);
        if (v->data == NULL) {
            return VLN_ERROR;
        }

        v->len = vln_sprintf(v->data, "%T", vln_time()) - v->data;
        v->valid = 1;
        v->no_cacheable = 0;
        v->not_found = 0;

        return VLN_OK;
    }

    if (gmt) {
        vln_libc_gmtime(vln_time(), &tm);

    } else {
        vln_libc_localtime(vln_time(), &tm);
    }

    /* strftime needs the format NUL-terminated: config copies it so, and
     * the initial format is a literal */
    len = strftime(buf, sizeof(buf), (char *) timefmt->data, &tm);

    // strftime returns 0 both when the result does not fit in the 2048 bytes and when it is empty,
    // so a format that yields nothing is also reported as an error.
    if (len == 0) {
        return VLN_ERROR;
    }

    // buf is on the stack, so the value needs a copy in the request's pool. It is not
    // NUL-terminated; readers must use v->len.
    v->data = (u_char *) vln_pnalloc(r->pool, len);
    if (v->data == NULL) {
        return VLN_ERROR;
    }

    vln_memcpy(v->data, buf, len);
    v->len = len;
    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;

    return VLN_OK;
}
