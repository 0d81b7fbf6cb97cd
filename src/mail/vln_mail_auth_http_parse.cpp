/*
 * The authentication server's answer: an optional status line (skipped
 * whatever its code) and header lines, read as they arrive.  This is not
 * the HTTP server's parser: only what the answer needs is accepted.
 */
#include "vln_mail_auth_http.h"


// Matches byte by byte and keeps its place in ctx->state, so a status line split over several
// reads resumes where it stopped. VLN_AGAIN means the bytes so far are used up and more are
// needed. VLN_OK leaves b->pos where the header parser must start and ctx->state at 0, which that
// parser reads as its own sw_start.
vln_int_t
vln_mail_auth_http_parse_status_line(vln_mail_auth_http_ctx_t *ctx)
{
    u_char      ch, *p;
    vln_buf_t  *b;

    enum {
        sw_start = 0,
        sw_H,
        sw_HT,
        sw_HTT,
        sw_HTTP,
        sw_skip,
        sw_almost_done
    } state;

    // Indexed by the state itself: sw_start (0) expects 'H' and sw_HTTP (4) expects '/', after
    // which adding one gives sw_skip. The first five states must keep these values.
    static const u_char  http[] = "HTTP/";

    b = ctx->response;
    state = (decltype(state)) ctx->state;

    for (p = b->pos; p < b->last; p++) {
        ch = *p;

        switch (state) {

        case sw_start:
        case sw_H:
        case sw_HT:
        case sw_HTT:
        case sw_HTTP:

            // A mismatch can come late: after "HT" in one read and "X" in the next, all three
            // bytes belong to a header name, so going back one byte would not be enough.
            if (ch != http[state]) {
                /* no status line: the header starts at the first byte */
                b->pos = b->start;
                ctx->state = 0;
                return VLN_OK;
            }

            state = (decltype(state)) (state + 1);
            break;

        case sw_skip:

            if (ch == CR) {
                state = sw_almost_done;

            } else if (ch == LF) {
                goto done;
            }

            break;

        case sw_almost_done:

            if (ch == LF) {
                goto done;
            }

            return VLN_ERROR;
        }
    }

    b->pos = p;
    ctx->state = state;

    return VLN_AGAIN;

done:

    b->pos = p + 1;
    ctx->state = 0;

    return VLN_OK;
}


// The first byte of a header name must pass this test; '-' is accepted by the caller from the
// second byte on.
static vln_uint_t
vln_mail_auth_http_name_char(u_char ch)
{
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z')
           || (ch >= '0' && ch <= '9');
}


// Returns VLN_OK for each complete line, VLN_DONE for the blank line that ends the header and
// VLN_AGAIN when the bytes run out. Name and value are pointers into the response buffer, so its
// bytes must stay in place between calls. In "Auth-Wait: 3 " with CR LF, the name spans offsets 0
// to 9, the value 11 to 12, and b->pos ends at 15.
vln_int_t
vln_mail_auth_http_parse_header_line(vln_mail_auth_http_ctx_t *ctx)
{
    u_char      ch, *p;
    vln_buf_t  *b;

    enum {
        sw_start = 0,
        sw_name,
        sw_space_before_value,
        sw_value,
        sw_space_after_value,
        sw_almost_done,
        sw_header_almost_done
    } state;

    b = ctx->response;
    state = (decltype(state)) ctx->state;

    for (p = b->pos; p < b->last; p++) {
        ch = *p;

        switch (state) {

        case sw_start:

            if (ch == CR) {
                ctx->header_end = p;
                state = sw_header_almost_done;
                break;
            }

            if (ch == LF) {
                ctx->header_end = p;
                goto header_done;
            }

            if (!vln_mail_auth_http_name_char(ch)) {
                return VLN_ERROR;
            }

            ctx->header_name_start = p;
            state = sw_name;
            break;

        case sw_name:

            if (vln_mail_auth_http_name_char(ch) || ch == '-') {
                break;
            }

            ctx->header_name_end = p;

            if (ch == ':') {
                state = sw_space_before_value;
                break;
            }

            // A name without a colon counts as a header with an empty value: start and end both
            // point at the line end.
            if (ch == CR || ch == LF) {
                ctx->header_start = p;
                ctx->header_end = p;

                if (ch == LF) {
                    goto done;
                }

                state = sw_almost_done;
                break;
            }

            return VLN_ERROR;

        case sw_space_before_value:

            switch (ch) {
            case ' ':
                break;
            case CR:
                ctx->header_start = p;
                ctx->header_end = p;
                state = sw_almost_done;
                break;
            case LF:
                ctx->header_start = p;
                ctx->header_end = p;
                goto done;
            default:
                ctx->header_start = p;
                state = sw_value;
                break;
            }

            break;

        case sw_value:

            switch (ch) {
            // The end is provisional: if more text follows the spaces, sw_value sets it again, so
            // inner spaces stay in the value and trailing ones are dropped.
            case ' ':
                ctx->header_end = p;
                state = sw_space_after_value;
                break;
            case CR:
                ctx->header_end = p;
                state = sw_almost_done;
                break;
            case LF:
                ctx->header_end = p;
                goto done;
            }

            break;

        case sw_space_after_value:

            switch (ch) {
            case ' ':
                break;
            case CR:
                state = sw_almost_done;
                break;
            case LF:
                goto done;
            default:
                state = sw_value;
                break;
            }

            break;

        case sw_almost_done:

            if (ch == LF) {
                goto done;
            }

            return VLN_ERROR;

        case sw_header_almost_done:

            if (ch == LF) {
                goto header_done;
            }

            return VLN_ERROR;
        }
    }

    b->pos = p;
    ctx->state = state;

    return VLN_AGAIN;

done:

    b->pos = p + 1;
    ctx->state = sw_start;

    return VLN_OK;

header_done:

    b->pos = p + 1;
    ctx->state = sw_start;

    return VLN_DONE;
}
