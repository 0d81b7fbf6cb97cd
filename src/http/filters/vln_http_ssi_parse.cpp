/*
 * The SSI parser: a state machine over one byte at a time that finds
 * "<!--#name param="value" ... -->" across buffer boundaries.  It keeps
 * its state, the bytes of "<!--" matched and the command read so far in
 * the context, so a buffer may end anywhere.
 */
#include "vln_http_ssi_filter.h"


// The states form three runs: start to sharp match "<!--#", precommand to comment_end1 read the
// command, and the error states skip to "-->". Zero is the search for "<", so a context with a
// zero state begins there.
enum {
    ssi_start_state = 0,
    ssi_tag_state,
    ssi_comment0_state,
    ssi_comment1_state,
    ssi_sharp_state,
    ssi_precommand_state,
    ssi_command_state,
    ssi_preparam_state,
    ssi_param_state,
    ssi_preequal_state,
    ssi_prevalue_state,
    ssi_double_quoted_value_state,
    ssi_quoted_value_state,
    ssi_quoted_symbol_state,
    ssi_postparam_state,
    ssi_comment_end0_state,
    ssi_comment_end1_state,
    ssi_error_state,
    ssi_error_end0_state,
    ssi_error_end1_state
};


static vln_int_t vln_http_ssi_new_param(vln_http_request_t *r,
    vln_http_ssi_ctx_t *ctx, u_char ch);
static vln_int_t vln_http_ssi_keep_value(vln_http_request_t *r,
    vln_http_ssi_ctx_t *ctx);


static inline vln_uint_t
vln_http_ssi_space(u_char ch)
{
    return ch == ' ' || ch == CR || ch == LF || ch == '\t';
}


/* Leaves the parser at the end of the buffer or after a command. */
static inline vln_int_t
vln_http_ssi_stop(vln_http_ssi_ctx_t *ctx, vln_uint_t state, u_char *pos,
    size_t looked, u_char *copy_end, vln_int_t rc)
{
    ctx->state = state;
    ctx->pos = pos;
    ctx->looked = looked;
    ctx->copy_end = copy_end;

    // A NULL copy_end means there is no plain text to pass on, so copy_start is not set either. A
    // copy_start already set is kept; otherwise the text begins where the buffer does.
    if (ctx->copy_start == NULL && ctx->copy_end) {
        ctx->copy_start = ctx->buf->pos;
    }

    return rc;
}


// Returns VLN_AGAIN at the end of the buffer, VLN_OK after the "-->" of a well-formed command and
// VLN_HTTP_SSI_ERROR after that of a broken one. In the last two cases ctx->pos is just past the
// ">", so another call goes on in the same buffer. On VLN_ERROR, a failed allocation, the position
// and state in the context are not updated.
vln_int_t
vln_http_ssi_parse(vln_http_request_t *r, vln_http_ssi_ctx_t *ctx)
{
    u_char      *p, *last, *copy_end, ch;
    size_t       looked;
    vln_uint_t   state;

    state = ctx->state;
    looked = ctx->looked;
    last = ctx->buf->last;
    copy_end = ctx->copy_end;

    for (p = ctx->pos; p < last; p++) {

        ch = *p;

        if (state == ssi_start_state) {

            /* the search for "<" */

            for ( ;; ) {
                if (ch == '<') {
                    // The "<" is held back: text before it can be copied, and looked counts the
                    // bytes of "<!--" seen until they prove to be a command or plain text.
                    copy_end = p;
                    looked = 1;
                    state = ssi_tag_state;
                    goto tag_started;
                }

                if (++p == last) {
                    break;
                }

                ch = *p;
            }

            return vln_http_ssi_stop(ctx, state, p, looked, p, VLN_AGAIN);

        tag_started:

            continue;
        }

        switch (state) {

        case ssi_start_state:
            /* handled above */
            break;

        case ssi_tag_state:
            switch (ch) {
            case '!':
                looked = 2;
                state = ssi_comment0_state;
                break;

            case '<':
                // In "<<!--#" the first "<" is plain text after all. copy_end moves to the second,
                // and looked stays 1 for it.
                copy_end = p;
                break;

            default:
                copy_end = p;
                looked = 0;
                state = ssi_start_state;
                break;
            }

            break;

        case ssi_comment0_state:
        case ssi_comment1_state:
        case ssi_sharp_state:
            if (state == ssi_comment0_state && ch == '-') {
                looked = 3;
                state = ssi_comment1_state;
                break;
            }

            if (state == ssi_comment1_state && ch == '-') {
                looked = 4;
                state = ssi_sharp_state;
                break;
            }

            if (state == ssi_sharp_state && ch == '#') {
                // ctx->pos is still where this call began, so the distance tells how many of the
                // four bytes of "<!--" lie in this buffer. With "#" at offset 2 only "--" is here
                // and "<!" came earlier; at offset 4 or more the whole opening is here and
                // ctx->saved is kept.
                if (p - ctx->pos < 4) {
                    /* "<!--" began in the last buffer: the command's */
                    ctx->saved = 0;
                }

                looked = 0;
                state = ssi_precommand_state;
                break;
            }

            // A mismatch turns the held bytes into text: in "<!-x" copy_end moves up to the "x". A
            // "<" may itself open a command, as in "<!-<!--#", so it is counted as the first
            // matched byte.
            copy_end = p;

            if (ch == '<') {
                looked = 1;
                state = ssi_tag_state;

            } else {
                looked = 0;
                state = ssi_start_state;
            }

            break;

        case ssi_precommand_state:
            if (vln_http_ssi_space(ch)) {
                break;
            }

            ctx->command.data = (u_char *) vln_pnalloc(r->pool,
                                                    VLN_HTTP_SSI_COMMAND_LEN);
            if (ctx->command.data == NULL) {
                return VLN_ERROR;
            }

            ctx->command.data[0] = ch;
            ctx->command.len = 1;
            ctx->key = ch;

            // The array is reused, so the parameters of the last command are overwritten from here
            // on and must have been used before the next command is parsed.
            ctx->params.nelts = 0;

            state = ssi_command_state;
            break;

        case ssi_command_state:
            if (vln_http_ssi_space(ch)) {
                state = ssi_preparam_state;
                break;
            }

            // A "-" right after the name is allowed, as in "<!--#endif-->", which is why a name
            // cannot hold one past its first byte.
            if (ch == '-') {
                state = ssi_comment_end0_state;
                break;
            }

            // Tested before the store, so a name of exactly VLN_HTTP_SSI_COMMAND_LEN bytes still
            // fits and the next byte is the one refused.
            if (ctx->command.len == VLN_HTTP_SSI_COMMAND_LEN) {
                vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                              "the \"%V%c...\" SSI command is too long",
                              &ctx->command, (int) ch);

                state = ssi_error_state;
                break;
            }

            ctx->command.data[ctx->command.len++] = ch;
            ctx->key = vln_hash(ctx->key, ch);
            break;

        case ssi_preparam_state:
            if (vln_http_ssi_space(ch)) {
                break;
            }

            if (ch == '-') {
                state = ssi_comment_end0_state;
                break;
            }

            if (vln_http_ssi_new_param(r, ctx, ch) != VLN_OK) {
                return VLN_ERROR;
            }

            state = ssi_param_state;
            break;

        case ssi_param_state:
            if (vln_http_ssi_space(ch)) {
                state = ssi_preequal_state;
                break;
            }

            if (ch == '=') {
                state = ssi_prevalue_state;
                break;
            }

            if (ch == '-') {
                vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                              "unexpected \"-\" symbol after \"%V\" "
                              "parameter in \"%V\" SSI command",
                              &ctx->param->name, &ctx->command);

                state = ssi_error_end0_state;
                break;
            }

            if (ctx->param->name.len == VLN_HTTP_SSI_PARAM_LEN) {
                vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                              "too long \"%V%c...\" parameter in "
                              "\"%V\" SSI command",
                              &ctx->param->name, (int) ch, &ctx->command);

                state = ssi_error_state;
                break;
            }

            ctx->param->name.data[ctx->param->name.len++] = ch;
            break;

        case ssi_preequal_state:
        case ssi_prevalue_state:
            if (vln_http_ssi_space(ch)) {
                break;
            }

            if (state == ssi_preequal_state && ch == '=') {
                state = ssi_prevalue_state;
                break;
            }

            if (state == ssi_prevalue_state && (ch == '"' || ch == '\'')) {
                state = ch == '"' ? ssi_double_quoted_value_state
                                  : ssi_quoted_value_state;
                break;
            }

            if (state == ssi_preequal_state) {
                vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                              "unexpected \"%c\" symbol after \"%V\" "
                              "parameter in \"%V\" SSI command",
                              (int) ch, &ctx->param->name, &ctx->command);

            } else {
                vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                              "unexpected \"%c\" symbol before value of "
                              "\"%V\" parameter in \"%V\" SSI command",
                              (int) ch, &ctx->param->name, &ctx->command);
            }

            // A "-" may be the first byte of "-->", so it counts towards the end of the broken
            // command. Otherwise that end would be missed and the text after it skipped.
            state = ch == '-' ? ssi_error_end0_state : ssi_error_state;
            break;

        case ssi_double_quoted_value_state:
        case ssi_quoted_value_state:
        case ssi_quoted_symbol_state:

            if (state == ssi_quoted_symbol_state) {
                // The byte after a backslash is stored whatever it is, so an escaped quote does
                // not close the value: a\"b is kept as four bytes. saved_state tells which kind of
                // quote is still open.
                state = ctx->saved_state;

            } else if ((state == ssi_double_quoted_value_state && ch == '"')
                       || (state == ssi_quoted_value_state && ch == '\''))
            {
                // Must come before the next parameter starts, because vln_http_ssi_new_param()
                // takes its value buffer from ctx->value_buf, which is settled here.
                if (vln_http_ssi_keep_value(r, ctx) != VLN_OK) {
                    return VLN_ERROR;
                }

                state = ssi_postparam_state;
                break;

            } else if (ch == '\\') {
                /* the backslash stays: values are unescaped when they
                 * are evaluated */
                ctx->saved_state = state;
                state = ssi_quoted_symbol_state;
            }

            // Reached by plain, escaped and backslash bytes alike, so backslashes count towards
            // value_len. An overflow replaces the state chosen above.
            if (ctx->param->value.len == ctx->value_len) {
                vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                              "too long \"%V%c...\" value of \"%V\" "
                              "parameter in \"%V\" SSI command",
                              &ctx->param->value, (int) ch, &ctx->param->name,
                              &ctx->command);

                state = ssi_error_state;
                break;
            }

            ctx->param->value.data[ctx->param->value.len++] = ch;
            break;

        // A value must be followed by a space or "-": a="1"b="2" fails at the "b".
        case ssi_postparam_state:
            if (vln_http_ssi_space(ch)) {
                state = ssi_preparam_state;
                break;
            }

            if (ch == '-') {
                state = ssi_comment_end0_state;
                break;
            }

            vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                          "unexpected \"%c\" symbol after \"%V\" value "
                          "of \"%V\" parameter in \"%V\" SSI command",
                          (int) ch, &ctx->param->value, &ctx->param->name,
                          &ctx->command);

            state = ssi_error_state;
            break;

        case ssi_comment_end0_state:
        case ssi_comment_end1_state:
            if (state == ssi_comment_end0_state && ch == '-') {
                state = ssi_comment_end1_state;
                break;
            }

            if (state == ssi_comment_end1_state && ch == '>') {
                // When the command began in this buffer, copy_end still marks its "<", so the text
                // before it can go out while the command itself is left out.
                return vln_http_ssi_stop(ctx, ssi_start_state, p + 1, looked,
                                         copy_end, VLN_OK);
            }

            vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                          "unexpected \"%c\" symbol in \"%V\" SSI command",
                          (int) ch, &ctx->command);

            state = ssi_error_state;
            break;

        // The message was logged on the way in; the rest of the command is skipped in silence.
        // Quotes have no meaning here, so a "-->" inside a value ends the skip too.
        case ssi_error_state:
            if (ch == '-') {
                state = ssi_error_end0_state;
            }

            break;

        case ssi_error_end0_state:
            state = ch == '-' ? ssi_error_end1_state : ssi_error_state;
            break;

        case ssi_error_end1_state:
            if (ch == '>') {
                return vln_http_ssi_stop(ctx, ssi_start_state, p + 1, looked,
                                         copy_end, VLN_HTTP_SSI_ERROR);
            }

            state = ssi_error_state;
            break;
        }
    }

    // In the start state the last bytes turned out to be text, so everything up to p may be
    // copied: a buffer ending in "<p" has copy_end at the "p", one byte short. In the other states
    // copy_end must stay where it is, as the bytes after it are undecided or belong to a command.
    return vln_http_ssi_stop(ctx, state, p, looked,
                             state == ssi_start_state ? p : copy_end,
                             VLN_AGAIN);
}


/* Starts a parameter whose name begins with ch. */
static vln_int_t
vln_http_ssi_new_param(vln_http_request_t *r, vln_http_ssi_ctx_t *ctx,
    u_char ch)
{
    vln_header_line_t  *param;

    param = (vln_header_line_t *) vln_array_push(&ctx->params);
    if (param == NULL) {
        return VLN_ERROR;
    }

    ctx->param = param;

    param->name.data = (u_char *) vln_pnalloc(r->pool,
                                              VLN_HTTP_SSI_PARAM_LEN);
    if (param->name.data == NULL) {
        return VLN_ERROR;
    }

    param->name.data[0] = ch;
    param->name.len = 1;
    param->hash = ch;
    param->next = NULL;
    param->lowcase_name = NULL;

    param->value.len = 0;

    // A value_buf left by vln_http_ssi_keep_value() is free again, its value having been copied
    // out, so it is used instead of another allocation.
    if (ctx->value_buf) {
        param->value.data = ctx->value_buf;

    } else {
        param->value.data = (u_char *) vln_pnalloc(r->pool,
                                                   ctx->value_len + 1);
        if (param->value.data == NULL) {
            return VLN_ERROR;
        }
    }

    return VLN_OK;
}


/*
 * A short value moves into an allocation of its own, and its big buffer
 * is kept for the next parameter; a long one keeps the buffer.
 */
static vln_int_t
vln_http_ssi_keep_value(vln_http_request_t *r, vln_http_ssi_ctx_t *ctx)
{
    u_char  *value;

    // With a value_len of 256 a value of 126 bytes is copied, as 127 is below 128, while one of
    // 127 bytes stays in the big buffer.
    if (ctx->param->value.len + 1 < ctx->value_len / 2) {
        value = (u_char *) vln_pnalloc(r->pool, ctx->param->value.len + 1);
        if (value == NULL) {
            return VLN_ERROR;
        }

        vln_memcpy(value, ctx->param->value.data, ctx->param->value.len);

        ctx->value_buf = ctx->param->value.data;
        ctx->param->value.data = value;

    } else {
        // Forgetting the buffer makes the next parameter allocate its own; otherwise it would
        // write over this value.
        ctx->value_buf = NULL;
    }

    return VLN_OK;
}
