/*
 * The response status line of upstreams and the chunked transfer coding
 * as read from clients and upstreams.
 */
#include "vln_http_parse_internal.h"

namespace {

// Runs two resumable state machines over the input, one for a response status line, the other for
// the framing of a chunked body. The status parser keeps its state in r->state and its findings in
// r and status; the chunked parser keeps its own in ctx. On VLN_AGAIN both save the state and
// leave b->pos at b->last, so the next call goes on with the next byte. The chunked parser does
// not consume chunk data: it stops at the first data byte, and the caller takes the data, lowers
// ctx->size and calls again.
enum {
    st_start = 0,
    st_H,
    st_HT,
    st_HTT,
    st_HTTP,
    st_first_major_digit,
    st_major_digit,
    st_first_minor_digit,
    st_minor_digit,
    st_status,
    st_space_after_status,
    st_status_text,
    st_almost_done
};

// A zeroed context starts at sw_chunk_start, so that must be 0. The parser leaves both extension
// states and sw_trailer_header with state++, so each of them must be directly followed by its
// "_almost_done" state.
enum {
    sw_chunk_start = 0,
    sw_chunk_size,
    sw_chunk_extension,
    sw_chunk_extension_almost_done,
    sw_chunk_data,
    sw_after_data,
    sw_after_data_almost_done,
    sw_last_chunk_extension,
    sw_last_chunk_extension_almost_done,
    sw_trailer,
    sw_trailer_almost_done,
    sw_trailer_header,
    sw_trailer_header_almost_done
};

/* The size plus the bytes of coding still due after it, held at the
 * largest offset: sizes near the limit would pass it. */
inline vln_off_t
plus_coding(vln_off_t size, vln_off_t coding)
{
    return size > VLN_MAX_OFF_T_VALUE - coding ? VLN_MAX_OFF_T_VALUE
                                               : size + coding;
}

/* The least number of bytes a body needs after a stop in state. */
vln_off_t
chunked_length(vln_uint_t state, vln_off_t size)
{
    // Counts the shortest valid ending. After a non-zero size that is CRLF (2), the data, CRLF (2)
    // and "0" CRLF CRLF (5), so size + 9; coding bytes read since then are taken off. After a zero
    // size only CRLF CRLF is left, 4 bytes.
    switch (state) {
    case sw_chunk_start:
        return 5;                             /* "0" CRLF CRLF */
    case sw_chunk_size:
        return size ? plus_coding(size, 9) : 4;
    case sw_chunk_extension:
        return plus_coding(size, 9);
    case sw_chunk_extension_almost_done:
        return plus_coding(size, 8);
    case sw_chunk_data:
        return plus_coding(size, 7);
    case sw_after_data:
        return 7;
    case sw_after_data_almost_done:
        return 6;
    case sw_last_chunk_extension:
    case sw_trailer_header:
        return 4;
    case sw_last_chunk_extension_almost_done:
    case sw_trailer_header_almost_done:
        return 3;
    case sw_trailer:
        return 2;
    default: /* sw_trailer_almost_done */
        return 1;
    }
}

/* One more digit of a version number: false when it does not fit. */
inline bool
version_digit(uint16_t *v, u_char ch)
{
    // Only a number up to 99 takes another digit, so it never passes 999 and the minor number
    // stays below the factor 1000 used in http_version.
    if (*v > 99) {
        return false;
    }

    *v = (uint16_t) (*v * 10 + (ch - '0'));
    return true;
}

}  // namespace


// status must be zeroed before a new line: the code is built up across calls, and a null end is
// tested at done. On VLN_ERROR neither b->pos nor r->state is updated.
vln_int_t
vln_http_parse_status_line(vln_http_request_t *r, vln_buf_t *b,
    vln_http_status_t *status)
{
    u_char      ch, *p;
    vln_uint_t  state;

    state = r->state;

    for (p = b->pos; p < b->last; p++) {
        ch = *p;

        switch (state) {

        case st_start:
            if (ch != 'H') {
                return VLN_ERROR;
            }
            status->line_start = p;
            state = st_H;
            break;

        case st_H:
        case st_HT:
            if (ch != 'T') {
                return VLN_ERROR;
            }
            // Steps from st_H to st_HT or from st_HT to st_HTT, so the three must stay in
            // sequence.
            state++;
            break;

        case st_HTT:
            if (ch != 'P') {
                return VLN_ERROR;
            }
            state = st_HTTP;
            break;

        case st_HTTP:
            if (ch != '/') {
                return VLN_ERROR;
            }
            state = st_first_major_digit;
            break;

        case st_first_major_digit:
            // A leading zero is not accepted, so "HTTP/0.9" is refused.
            if (ch < '1' || ch > '9') {
                return VLN_ERROR;
            }
            r->http_major = ch - '0';
            state = st_major_digit;
            break;

        case st_major_digit:
            if (ch == '.') {
                state = st_first_minor_digit;
                break;
            }
            if (ch < '0' || ch > '9' || !version_digit(&r->http_major, ch)) {
                return VLN_ERROR;
            }
            break;

        case st_first_minor_digit:
            if (ch < '0' || ch > '9') {
                return VLN_ERROR;
            }
            r->http_minor = ch - '0';
            state = st_minor_digit;
            break;

        case st_minor_digit:
            if (ch == ' ') {
                state = st_status;
                break;
            }
            if (ch < '0' || ch > '9' || !version_digit(&r->http_minor, ch)) {
                return VLN_ERROR;
            }
            break;

        case st_status:
            if (ch == ' ') {
                break;
            }
            if (ch < '0' || ch > '9') {
                return VLN_ERROR;
            }
            status->code = status->code * 10 + (ch - '0');
            if (++status->count == 3) {
                state = st_space_after_status;
                // p is on the third digit: in "HTTP/1.1 200" that is offset 11, so start is 9.
                // Digits read in an earlier call must still lie right before this position.
                status->start = p - 2;
            }
            break;

        case st_space_after_status:
            switch (ch) {
            case ' ':
            case '.':   /* sub-codes such as "403.1" */
                state = st_status_text;
                break;
            case CR:
                state = st_almost_done;
                break;
            case LF:
                goto done;
            default:
                // A fourth digit ends up here too, so "2000" is refused.
                return VLN_ERROR;
            }
            break;

        case st_status_text:
            if (ch == CR) {
                state = st_almost_done;
            } else if (ch == LF) {
                goto done;
            }
            break;

        default: /* st_almost_done */
            // p - 1 is the CR, which end leaves out. A line that ends in a bare LF gets its end at
            // done instead.
            status->end = p - 1;
            if (ch != LF) {
                return VLN_ERROR;
            }
            goto done;
        }
    }

    b->pos = p;
    r->state = state;

    return VLN_AGAIN;

done:

    b->pos = p + 1;

    if (status->end == NULL) {
        status->end = p;
    }

    // HTTP/1.1 gives 1 * 1000 + 1 = 1001.
    status->http_version = r->http_major * 1000 + r->http_minor;
    r->state = st_start;

    return VLN_OK;
}


vln_int_t
vln_http_parse_chunked(vln_http_request_t *r, vln_buf_t *b,
    vln_http_chunked_t *ctx, vln_uint_t keep_trailers)
{
    u_char      ch, *pos;
    int         digit;
    vln_int_t   rc;
    vln_uint_t  state;

    state = ctx->state;

    // The caller has taken the whole chunk, so its CRLF is due next. This comes before the loop so
    // that a call with an empty buffer also stores the new state and gets the hint for it.
    if (state == sw_chunk_data && ctx->size == 0) {
        state = sw_after_data;
    }

    rc = VLN_AGAIN;

    for (pos = b->pos; pos < b->last; pos++) {
        ch = *pos;

        vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                      "http chunked byte: %02Xd s:%d", (int) ch, (int) state);

        switch (state) {

        case sw_chunk_start:
            digit = vln_http_hex_value(ch);
            if (digit < 0) {
                goto invalid;
            }
            state = sw_chunk_size;
            ctx->size = digit;
            break;

        case sw_chunk_size:
            digit = vln_http_hex_value(ch);
            if (digit >= 0) {
                // Keeps size * 16 + digit in range: with a largest offset of 2^63 - 1, sizes up to
                // 2^59 - 1 pass and give at most 2^63 - 1.
                if (ctx->size > VLN_MAX_OFF_T_VALUE / 16) {
                    goto invalid;
                }
                ctx->size = ctx->size * 16 + digit;
                break;
            }

            // A size of nothing but zeros, "0" or "000", makes this the last chunk.
            if (ctx->size == 0) {
                switch (ch) {
                case CR:
                    state = sw_last_chunk_extension_almost_done;
                    break;
                case ' ': case '\t': case ';':
                    state = sw_last_chunk_extension;
                    break;
                default:
                    goto invalid;
                }
                break;
            }

            switch (ch) {
            case CR:
                state = sw_chunk_extension_almost_done;
                break;
            case ' ': case '\t': case ';':
                state = sw_chunk_extension;
                break;
            default:
                goto invalid;
            }
            break;

        case sw_chunk_extension:
        case sw_last_chunk_extension:
        case sw_trailer_header:
            if (ch == CR) {
                state++;
            } else if (ch == LF) {
                goto invalid;
            }
            break;

        case sw_chunk_extension_almost_done:
            if (ch != LF) {
                goto invalid;
            }
            state = sw_chunk_data;
            break;

        case sw_chunk_data:
            // The first data byte is here; it is left unconsumed, so b->pos will point at it.
            rc = VLN_OK;
            goto data;

        case sw_after_data:
            if (ch != CR) {
                goto invalid;
            }
            state = sw_after_data_almost_done;
            break;

        case sw_after_data_almost_done:
            if (ch != LF) {
                goto invalid;
            }
            state = sw_chunk_start;
            break;

        case sw_last_chunk_extension_almost_done:
            if (ch != LF) {
                goto invalid;
            }
            if (keep_trailers) {
                // Stops after the LF of the last-chunk line; the trailer lines and the empty line
                // stay in the buffer for the caller.
                goto last;
            }
            state = sw_trailer;
            break;

        case sw_trailer:
            // A CR at the start of a line opens the empty line that ends the body; other bytes but
            // LF start a trailer line, which is skipped.
            if (ch == CR) {
                state = sw_trailer_almost_done;
            } else if (ch == LF) {
                goto invalid;
            } else {
                state = sw_trailer_header;
            }
            break;

        case sw_trailer_almost_done:
            if (ch != LF) {
                goto invalid;
            }
            goto last;

        default: /* sw_trailer_header_almost_done */
            if (ch != LF) {
                goto invalid;
            }
            state = sw_trailer;
            break;
        }
    }

data:

    ctx->state = state;
    b->pos = pos;

    /* the hint below adds up to 9 bytes of coding to the size: a size
     * that leaves no room for them is refused rather than held at the
     * limit, which no body can reach */
    if (ctx->size > VLN_MAX_OFF_T_VALUE - 9) {
        goto invalid;
    }

    // At the data of "5" CRLF "hello" the hint is 5 + 7 = 12: "hello", CRLF, "0", CRLF, CRLF.
    ctx->length = chunked_length(state, ctx->size);

    return rc;

last:

    // Leaves ctx ready for another body: ctx->size is already 0, as only a zero size leads to the
    // last chunk.
    ctx->state = sw_chunk_start;
    b->pos = pos + 1;

    return VLN_DONE;

invalid:

    return VLN_ERROR;
}
