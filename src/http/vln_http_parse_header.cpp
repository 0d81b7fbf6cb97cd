/*
 * The header-line parser, for request headers and for the headers of
 * upstream responses.
 */
#include "vln_http_parse_internal.h"

namespace {

enum {
    sw_start = 0,
    sw_name,
    sw_space_before_value,
    sw_value,
    sw_space_after_value,
    sw_ignore_line,
    sw_almost_done,
    sw_header_almost_done
};

/* The lower-cased name byte of ch, or 0 for a byte names do not hold. */
inline u_char
name_byte(u_char ch, vln_uint_t allow_underscores)
{
    // The table maps "_" to 0, so an allowed underscore is answered before the lookup.
    if (ch == '_' && allow_underscores) {
        return ch;
    }

    return vln_http_lowcase[ch];
}

// These bytes reject the line at once. Another byte outside the table, such as "(" or an
// underscore that is not allowed, only sets invalid_header, and the line is parsed on to its end.
inline bool
is_invalid_in_name(u_char ch)
{
    return ch < 0x20 || ch == ' ' || ch == 0x7f;
}

}  // namespace


// A call ends at the first complete header line, at the empty line, at a bad byte or at the end of
// the buffer. In the last case it returns VLN_AGAIN, and the next call goes on from the saved
// state. Name and value are not copied: r keeps pointers into the buffer.
vln_int_t
vln_http_parse_header_line(vln_http_request_t *r, vln_buf_t *b,
    vln_uint_t allow_underscores)
{
    u_char      c, ch, *p;
    vln_int_t   rc;
    vln_uint_t  hash, i, state;

    state = r->state;
    hash = r->header_hash;
    i = r->lowcase_index;

    for (p = b->pos; p < b->last; p++) {
        ch = *p;

        switch (state) {

        case sw_start:
            /*
             * Every line, the empty last one and an invalid one included,
             * starts here: its length, its quote in a message and the move
             * to a large buffer all count from this byte.
             */
            r->header_name_start = p;
            r->invalid_header = 0;

            switch (ch) {
            case CR:
                r->header_end = p;
                state = sw_header_almost_done;
                continue;
            case LF:
                r->header_end = p;
                goto header_done;
            }

            state = sw_name;

            c = name_byte(ch, allow_underscores);

            if (c) {
                hash = vln_hash(0, c);
                r->lowcase_header[0] = c;
                i = 1;
                continue;
            }

            if (ch == ':' || is_invalid_in_name(ch)) {
                r->header_end = p;
                goto invalid;
            }

            hash = 0;
            i = 0;
            r->invalid_header = 1;
            continue;

        case sw_name:
            c = name_byte(ch, allow_underscores);

            if (c) {
                hash = vln_hash(hash, c);
                r->lowcase_header[i++] = c;
                // The mask keeps the index inside lowcase_header, which works only while
                // VLN_HTTP_LC_HEADER_LEN is a power of two. A longer name wraps and overwrites the
                // start, so lowcase_index is then not its length, while the hash still covers
                // every accepted byte.
                i &= (VLN_HTTP_LC_HEADER_LEN - 1);
                continue;
            }

            switch (ch) {
            case ':':
                r->header_name_end = p;
                state = sw_space_before_value;
                continue;
            case CR:
                r->header_name_end = p;
                // A line without a colon is no error: its value is empty, with start and end both
                // on the line end.
                r->header_start = p;
                r->header_end = p;
                state = sw_almost_done;
                continue;
            case LF:
                r->header_name_end = p;
                r->header_start = p;
                r->header_end = p;
                goto done;
            }

            /* a status line among an upstream's headers is skipped */
            if (ch == '/' && r->upstream
                && p - r->header_name_start == 4
                && vln_memcmp(r->header_name_start, "HTTP", 4) == 0)
            {
                state = sw_ignore_line;
                continue;
            }

            if (is_invalid_in_name(ch)) {
                r->header_end = p;
                goto invalid;
            }

            r->invalid_header = 1;
            continue;

        case sw_space_before_value:
            switch (ch) {
            case ' ':
                continue;
            case CR:
                r->header_start = p;
                r->header_end = p;
                state = sw_almost_done;
                continue;
            case LF:
                r->header_start = p;
                r->header_end = p;
                goto done;
            case '\0':
                r->header_end = p;
                goto invalid;
            }
            // Only spaces are skipped, so a tab becomes the first byte of the value.
            r->header_start = p;
            state = sw_value;
            continue;

        case sw_value:
            switch (ch) {
            case ' ':
                // This end is provisional. In "a b  " it is set at offset 1, the "b" leads back to
                // sw_value, and the next space moves it to 3. The value is then "a b" without its
                // trailing spaces.
                r->header_end = p;
                state = sw_space_after_value;
                continue;
            case CR:
                r->header_end = p;
                state = sw_almost_done;
                continue;
            case LF:
                r->header_end = p;
                goto done;
            case '\0':
                r->header_end = p;
                goto invalid;
            }
            continue;

        case sw_space_after_value:
            switch (ch) {
            case ' ':
                continue;
            case CR:
                state = sw_almost_done;
                continue;
            case LF:
                goto done;
            case '\0':
                r->header_end = p;
                goto invalid;
            }
            state = sw_value;
            continue;

        case sw_ignore_line:
            if (ch == LF) {
                state = sw_start;
            }
            continue;

        case sw_almost_done:
            if (ch == LF) {
                goto done;
            }
            // Repeated CRs are accepted before the LF here, though not after the CR of the empty
            // line.
            if (ch == CR) {
                continue;
            }
            goto invalid;

        default: /* sw_header_almost_done */
            if (ch == LF) {
                goto header_done;
            }
            goto invalid;
        }
    }

    // The buffer ran out inside a line. State, hash and index go back to r together, as the next
    // call starts from all three.
    b->pos = p;
    r->state = state;
    r->header_hash = hash;
    r->lowcase_index = i;

    return VLN_AGAIN;

done:

    r->header_hash = hash;
    r->lowcase_index = i;
    rc = VLN_OK;
    goto next_line;

header_done:

    rc = VLN_HTTP_PARSE_HEADER_DONE;
    goto next_line;

invalid:

    rc = VLN_HTTP_PARSE_INVALID_HEADER;

next_line:

    // At the end of a line p is on its LF, so the next call begins with the first byte after it,
    // in sw_start.
    b->pos = p + 1;
    r->state = sw_start;

    return rc;
}
