/*
 * The HTTP/2 frame reader towards gRPC upstreams: frame heads, the
 * response header blocks in the HPACK subset the request allows (static
 * table only: the preface sets the dynamic table size to 0), and the
 * control frames with their acknowledgements.
 *
 * Every parser takes its input a byte run at a time (b->pos to b->last)
 * and keeps its place in the context, so any split of the upstream's
 * bytes gives the same result.  Nothing upstream sends is trusted: each
 * length is checked before it is used, and no string is given room
 * before it is known to fit the response buffer.
 */
#include "vln_http_grpc_module.h"


static vln_int_t vln_http_grpc_validate_field(vln_http_request_t *r,
    vln_http_grpc_ctx_t *ctx);
static vln_int_t vln_http_grpc_queue(vln_http_request_t *r,
    vln_http_grpc_ctx_t *ctx, vln_chain_t *cl);


// Reads the 9-byte frame head one byte per turn, with ctx->state as the count of bytes already in,
// so VLN_AGAIN may come between any two bytes and the next call goes on from there. On VLN_OK,
// rest holds the payload length and state stays at 9. The caller has to set it back to 0 before
// the next head, or the loop is skipped and the old values are taken for a new frame.
vln_int_t
vln_http_grpc_parse_frame(vln_http_request_t *r, vln_http_grpc_ctx_t *ctx,
    vln_buf_t *b)
{
    u_char  ch;

    while (ctx->state < VLN_HTTP_V2_FRAME_HEADER_SIZE) {

        if (b->pos == b->last) {
            return VLN_AGAIN;
        }

        ch = *b->pos++;

        // Lengths and stream ids come high byte first. The first byte of each number is assigned
        // and the later ones are or-ed in, which wipes what the previous frame left. Length bytes
        // 0, 1, 5 give 0 + 256 + 5 = 261.
        switch (ctx->state) {
        case 0:
            ctx->rest = (uint64_t) ch << 16;
            break;
        case 1:
            ctx->rest |= (uint64_t) ch << 8;
            break;
        case 2:
            ctx->rest |= ch;
            break;
        case 3:
            ctx->type = ch;
            break;
        case 4:
            ctx->flags = ch;
            break;
        case 5:
            // The top bit of the stream id is reserved, so it is masked off and the id stays
            // within 31 bits.
            ctx->stream_id = (uint64_t) (ch & 0x7f) << 24;
            break;
        case 6:
            ctx->stream_id |= (uint64_t) ch << 16;
            break;
        case 7:
            ctx->stream_id |= (uint64_t) ch << 8;
            break;
        default: /* 8 */
            ctx->stream_id |= ch;
            break;
        }

        ctx->state++;
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "grpc frame: %d, len: %uz, f:%d, i:%ui",
                  (int) ctx->type, (size_t) ctx->rest, (int) ctx->flags,
                  (vln_uint_t) ctx->stream_id);

    /* the preface does not raise the default maximum frame size */
    if (ctx->rest > VLN_HTTP_V2_DEFAULT_FRAME_SIZE) {
        vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                      "upstream sent too large http2 frame: %uz",
                      (size_t) ctx->rest);
        return VLN_ERROR;
    }

    // The payload parsers take frame_state 0 to mean that nothing of this frame has been read, and
    // make their length and stream id checks only then. Padding is cleared because only a HEADERS
    // prefix sets it here, and a CONTINUATION frame must not inherit it.
    ctx->frame_state = 0;
    ctx->padding = 0;

    return VLN_OK;
}


/* Bytes of the current frame's payload at hand, padding excluded. */
static size_t
vln_http_grpc_avail(vln_http_grpc_ctx_t *ctx, vln_buf_t *b)
{
    size_t  n;

    n = b->last - b->pos;

    if (n > ctx->rest - ctx->padding) {
        n = (size_t) (ctx->rest - ctx->padding);
    }

    return n;
}


/* The prefix of a HEADERS frame: pad length and priority.  VLN_OK when
 * read, VLN_AGAIN, VLN_ERROR. */
static vln_int_t
vln_http_grpc_headers_prefix(vln_http_request_t *r, vln_http_grpc_ctx_t *ctx,
    vln_buf_t *b)
{
    size_t  need;

    if (ctx->frame_state == 0) {
        need = ((ctx->flags & VLN_HTTP_V2_PADDED_FLAG) ? 1 : 0)
               + ((ctx->flags & VLN_HTTP_V2_PRIORITY_FLAG) ? 5 : 0);

        // With both flags set, need is 1 + 5 = 6. A shorter frame is refused here, so the
        // decrements of the unsigned rest below cannot wrap past zero.
        if (ctx->rest < need) {
            vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                          "upstream sent headers frame with invalid "
                          "length: %uz", (size_t) ctx->rest);
            return VLN_ERROR;
        }

        // Kept apart from ctx->flags because a CONTINUATION frame that follows overwrites the
        // flags with its own, and END_STREAM is carried by the HEADERS frame alone.
        if (ctx->flags & VLN_HTTP_V2_END_STREAM_FLAG) {
            ctx->end_stream = 1;
        }

        ctx->frame_state = (ctx->flags & VLN_HTTP_V2_PADDED_FLAG) ? 1 : 2;
    }

    if (ctx->frame_state == 1) {
        if (b->pos == b->last) {
            return VLN_AGAIN;
        }

        ctx->padding = *b->pos++;
        ctx->rest--;
        ctx->frame_state = 2;

        // The pad length byte has already been taken off rest, so the log message adds 1 to show
        // the payload length as it was sent.
        if (ctx->padding > ctx->rest) {
            vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                          "upstream sent http2 frame with too long "
                          "padding: %d in frame %uz",
                          (int) ctx->padding, (size_t) ctx->rest + 1);
            return VLN_ERROR;
        }
    }

    if (ctx->frame_state >= 2 && ctx->frame_state < 7) {
        if (!(ctx->flags & VLN_HTTP_V2_PRIORITY_FLAG)) {
            ctx->frame_state = 7;

        } else {
            // The priority values are of no use to a client, so the five bytes are only counted
            // off: frame_state runs from 2 to 7.
            while (ctx->frame_state < 7) {
                if (b->pos == b->last) {
                    return VLN_AGAIN;
                }

                b->pos++;
                ctx->rest--;
                ctx->frame_state++;
            }

            // Checked a second time because the priority bytes came off rest after the first
            // check. With a payload of 10 and a padding of 6, rest is 9 after the pad length and
            // passes, but 4 after the priority and fails.
            if (ctx->padding > ctx->rest) {
                vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                              "upstream sent http2 frame with too long "
                              "padding: %d in frame %uz",
                              (int) ctx->padding, (size_t) ctx->rest);
                return VLN_ERROR;
            }
        }
    }

    return VLN_OK;
}


/* Fragment states of the field parser. */
enum {
    // The order matters: the header parser tells name lengths from value lengths by comparing with
    // vln_grpc_field_name_len_more, so both name length states must stay below both value length
    // states.
    vln_grpc_field_start = 0,
    vln_grpc_field_index,
    vln_grpc_field_name_len,
    vln_grpc_field_name_len_more,
    vln_grpc_field_name,
    vln_grpc_field_value_len,
    vln_grpc_field_value_len_more,
    vln_grpc_field_value
};


/* The first byte of a field representation.  VLN_OK, VLN_DECLINED for a
 * table size update of 0 (nothing follows), VLN_ERROR. */
static vln_int_t
vln_http_grpc_field_start(vln_http_request_t *r, vln_http_grpc_ctx_t *ctx,
    u_char ch)
{
    vln_uint_t  size;

    // Cleared for each field, or a literal name seen earlier would make the next field's table
    // name go through the name check as well.
    ctx->literal = 0;
    ctx->index = 0;
    ctx->name.len = 0;
    ctx->value.len = 0;

    if (ch & 0x80) {
        /* indexed field: name and value from the static table */
        ctx->index = ch & 0x7f;

        // Byte 0x82 gives index 2. The static table ends at 61, and the dynamic table that would
        // follow is kept empty. The all-ones value 127, which announces a longer index, is past 61
        // too, so no continuation has to be read.
        if (ctx->index == 0 || ctx->index > 61) {
            goto invalid_index;
        }

        ctx->name = *vln_http_v2_get_static_name((vln_uint_t) ctx->index);
        ctx->value = *vln_http_v2_get_static_value((vln_uint_t) ctx->index);

        return VLN_DONE;
    }

    if (ch & 0x40) {
        /* with incremental indexing: nothing is indexed here */
        ctx->index = ch & 0x3f;
        ctx->indexing = 1;

        // The largest value of the 6-bit prefix, 63, would announce more index bytes; it fails
        // this check as well, so one byte is always enough for this form.
        if (ctx->index > 61) {
            goto invalid_index;
        }

        // An index names the table entry that lends its name, so only a value follows: 0x48 gives
        // index 8. Index 0 means that the name is sent as a string before the value.
        ctx->fragment_state = ctx->index ? vln_grpc_field_value_len
                                         : vln_grpc_field_name_len;
        goto name;
    }

    if (ch & 0x20) {
        size = ch & 0x1f;

        vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                      "grpc table size update: %ui", size);

        if (size != 0) {
            vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                          "upstream sent invalid http2 dynamic table size "
                          "update: %ui", size);
            return VLN_ERROR;
        }

        // The context may have no connection state attached, so the pointer is tested before the
        // update is noted there.
        if (ctx->connection) {
            ctx->connection->table_cleared = 1;
        }

        return VLN_DECLINED;
    }

    /* never indexed, or without indexing: a 4-bit prefix */

    ctx->index = ch & 0x0f;

    // Four set bits mean that the index goes on in the next byte. The name is not known yet, so
    // this returns before the lookup below, and the header parser makes it once it has the second
    // byte.
    if (ctx->index == 0x0f) {
        ctx->fragment_state = vln_grpc_field_index;
        return VLN_OK;
    }

    ctx->fragment_state = ctx->index ? vln_grpc_field_value_len
                                     : vln_grpc_field_name_len;

name:

    // A table name makes ctx->name point into the static table, so its bytes must not be written
    // to. Only a name sent as a string sets literal, and only such a name is checked for bad
    // characters.
    if (ctx->index) {
        ctx->name = *vln_http_v2_get_static_name((vln_uint_t) ctx->index);

    } else {
        ctx->literal = 1;
    }

    return VLN_OK;

invalid_index:

    vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                  "upstream sent invalid http2 table index: %ui",
                  (vln_uint_t) ctx->index);
    return VLN_ERROR;
}


/*
 * One byte of a string length (first or continuation).  VLN_OK when
 * the length is complete (room then made), VLN_AGAIN for more, VLN_ERROR.
 * A length past the response buffer is refused before any room is
 * given: the field could never fit the header anyway.
 */
static vln_int_t
vln_http_grpc_field_len(vln_http_request_t *r, vln_http_grpc_ctx_t *ctx,
    u_char ch, vln_uint_t first, vln_uint_t is_name)
{
    size_t     size;
    u_char    *p;
    vln_str_t *s;

    if (first) {
        ctx->field_huffman = (ch & 0x80) ? 1 : 0;
        ctx->field_length = ch & 0x7f;
        ctx->field_rest = 0;   /* continuation octets so far */

        // A 7-bit prefix of all ones means that the length goes on: 127 is the base to which the
        // later octets add. Anything lower is the length itself.
        if (ctx->field_length == 0x7f) {
            return VLN_AGAIN;
        }

    } else {
        // Low groups of seven bits come first. Bytes 0x7f, 0x81, 0x02 give 127 + 1 + (2 << 7) =
        // 384.
        ctx->field_length += (uint64_t) (ch & 0x7f) << (7 * ctx->field_rest);
        ctx->field_rest++;

        if (ch & 0x80) {
            // At most three continuation octets are taken: a third one that still asks for more is
            // refused. This bounds the shift to 14 and the sum to 127 + 2097151, so the arithmetic
            // cannot overflow.
            if (ctx->field_rest == 3) {
                goto too_large;
            }

            return VLN_AGAIN;
        }
    }

    // An empty value is allowed, an empty name is not. A name taken from the table never gets
    // here.
    if (is_name && ctx->field_length == 0) {
        vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                      "upstream sent zero http2 header name length");
        return VLN_ERROR;
    }

    if (ctx->field_length > r->upstream->conf->buffer_size) {
        goto too_large;
    }

    // The shortest Huffman code has 5 bits, so n coded bytes hold at most n * 8 / 5 characters: 10
    // bytes give 16, plus 1 for the closing zero. A plain string needs its own length plus that
    // zero.
    size = ctx->field_huffman ? (size_t) ctx->field_length * 8 / 5 + 1
                              : (size_t) ctx->field_length + 1;

    p = (u_char *) vln_pnalloc(r->pool, size);
    if (p == NULL) {
        return VLN_ERROR;
    }

    s = is_name ? &ctx->name : &ctx->value;
    s->data = p;
    s->len = 0;

    // field_end is the write position and moves on with each run of bytes. field_state is the
    // Huffman decoder's place between runs and has to start from 0 for every string.
    ctx->field_end = p;
    ctx->field_rest = ctx->field_length;
    ctx->field_state = 0;

    return VLN_OK;

too_large:

    if (is_name) {
        vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                      "upstream sent too large http2 header name length");

    } else {
        vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                      "upstream sent too large http2 header value length");
    }

    return VLN_ERROR;
}


/* The bytes of the current string at hand.  VLN_OK when it is complete,
 * VLN_AGAIN, VLN_ERROR for a bad Huffman code. */
static vln_int_t
vln_http_grpc_field_bytes(vln_http_request_t *r, vln_http_grpc_ctx_t *ctx,
    vln_buf_t *b, vln_str_t *s)
{
    size_t  n;

    // The run is bounded three ways: by the buffer, by the frame's payload without its padding,
    // and by what the string still lacks.
    n = vln_http_grpc_avail(ctx, b);

    if (n > ctx->field_rest) {
        n = (size_t) ctx->field_rest;
    }

    if (ctx->field_huffman) {
        // The decoder is told when this run ends the string, since only there may the leftover
        // bits be padding rather than part of a code.
        if (vln_http_huff_decode(&ctx->field_state, b->pos, n,
                                 &ctx->field_end, n == ctx->field_rest,
                                 r->connection->log)
            != VLN_OK)
        {
            vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                          "upstream sent invalid encoded header");
            return VLN_ERROR;
        }

    } else {
        ctx->field_end = vln_cpymem(ctx->field_end, b->pos, n);
    }

    b->pos += n;
    ctx->rest -= n;
    ctx->field_rest -= n;

    if (ctx->field_rest) {
        return VLN_AGAIN;
    }

    // Taken from the write position, because for a Huffman string the decoded length differs from
    // the length that was sent. The zero after it has its room from the extra byte in the
    // allocation.
    s->len = ctx->field_end - s->data;
    *ctx->field_end = '\0';

    return VLN_OK;
}


// Gives one field per call: VLN_OK leaves it in ctx->name and ctx->value, and the next call
// overwrites them, so the caller must use or copy the pair first. VLN_DONE means that the frame is
// used up but the block goes on in another one, VLN_HTTP_PARSE_HEADER_DONE that the block is
// complete, and VLN_AGAIN that the buffer is empty.
vln_int_t
vln_http_grpc_parse_header(vln_http_request_t *r, vln_http_grpc_ctx_t *ctx,
    vln_buf_t *b)
{
    u_char     ch;
    vln_int_t  rc;

    if (ctx->type == VLN_HTTP_V2_HEADERS_FRAME) {
        // Reached once per HEADERS frame, because the prefix parser moves frame_state on even if
        // no byte is at hand. For a CONTINUATION frame this is passed over, so a field cut by the
        // frame border goes on where it stopped.
        if (ctx->frame_state == 0) {
            vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                          "grpc parse header: start");

            ctx->parsing_headers = 1;
            ctx->fragment_state = vln_grpc_field_start;
        }

        rc = vln_http_grpc_headers_prefix(r, ctx, b);
        if (rc != VLN_OK) {
            return rc;
        }
    }

    // Each turn needs at least one byte in the buffer and one in the frame outside the padding, so
    // the cases may read a byte without a check of their own.
    while (ctx->rest > ctx->padding) {

        if (b->pos == b->last) {
            return VLN_AGAIN;
        }

        switch (ctx->fragment_state) {

        case vln_grpc_field_start:
            ch = *b->pos++;
            ctx->rest--;

            rc = vln_http_grpc_field_start(r, ctx, ch);

            // A table size update is no field: fragment_state is still at the start, and the next
            // byte opens a new representation.
            if (rc == VLN_DECLINED) {
                break;
            }

            // An indexed field comes whole from the static table, so it goes to the caller without
            // the character check.
            if (rc == VLN_DONE) {
                ctx->fragment_state = vln_grpc_field_start;
                return VLN_OK;
            }

            if (rc != VLN_OK) {
                return VLN_ERROR;
            }

            break;

        case vln_grpc_field_index:
            ch = *b->pos++;
            ctx->rest--;

            // One more byte is enough for every valid index: 15 plus at most 46 reaches 61. A
            // continuation flag would mean at least 15 + 128.
            if (ch & 0x80) {
                vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                              "upstream sent http2 table index with "
                              "continuation flag");
                return VLN_ERROR;
            }

            // The second byte adds to the full 4-bit prefix: 0x0f followed by 0x0d gives 15 + 13 =
            // 28.
            ctx->index = 0x0f + (uint64_t) ch;

            if (ctx->index > 61) {
                vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                              "upstream sent invalid http2 table index: %ui",
                              (vln_uint_t) ctx->index);
                return VLN_ERROR;
            }

            ctx->name = *vln_http_v2_get_static_name((vln_uint_t) ctx->index);
            ctx->fragment_state = vln_grpc_field_value_len;
            break;

        case vln_grpc_field_name_len:
        case vln_grpc_field_name_len_more:
        case vln_grpc_field_value_len:
        case vln_grpc_field_value_len_more:
            ch = *b->pos++;
            ctx->rest--;

            rc = vln_http_grpc_field_len(r, ctx, ch,
                     ctx->fragment_state == vln_grpc_field_name_len
                     || ctx->fragment_state == vln_grpc_field_value_len,
                     ctx->fragment_state <= vln_grpc_field_name_len_more);

            if (rc == VLN_ERROR) {
                return VLN_ERROR;
            }

            // The length goes on, so the state moves to its "more" form. The next byte is then
            // read as a continuation octet and not as a new first byte.
            if (rc == VLN_AGAIN) {
                ctx->fragment_state =
                    (ctx->fragment_state <= vln_grpc_field_name_len_more)
                    ? vln_grpc_field_name_len_more
                    : vln_grpc_field_value_len_more;
                break;
            }

            ctx->fragment_state =
                (ctx->fragment_state <= vln_grpc_field_name_len_more)
                ? vln_grpc_field_name : vln_grpc_field_value;

            // The string states expect at least one byte to come. An empty string must be finished
            // here, or the parser would wait for a byte that belongs to the next field.
            if (ctx->field_rest) {
                break;
            }

            /* an empty string: complete at once */
            if (ctx->fragment_state == vln_grpc_field_name) {
                ctx->fragment_state = vln_grpc_field_value_len;
                break;
            }

            ctx->value.len = 0;
            *ctx->field_end = '\0';
            // Set before the check so that, on VLN_OK, the next call starts with a new field.
            ctx->fragment_state = vln_grpc_field_start;

            return vln_http_grpc_validate_field(r, ctx);

        case vln_grpc_field_name:
            rc = vln_http_grpc_field_bytes(r, ctx, b, &ctx->name);

            if (rc == VLN_ERROR) {
                return VLN_ERROR;
            }

            // Only the name is in: nothing is returned to the caller until the value has been read
            // too.
            if (rc == VLN_OK) {
                ctx->fragment_state = vln_grpc_field_value_len;
            }

            break;

        default: /* vln_grpc_field_value */
            rc = vln_http_grpc_field_bytes(r, ctx, b, &ctx->value);

            if (rc == VLN_ERROR) {
                return VLN_ERROR;
            }

            if (rc == VLN_OK) {
                ctx->fragment_state = vln_grpc_field_start;
                return vln_http_grpc_validate_field(r, ctx);
            }

            break;
        }
    }

    /* the end of the frame's fields: the padding is skipped */

    while (ctx->rest) {
        if (b->pos == b->last) {
            return VLN_AGAIN;
        }

        b->pos++;
        ctx->rest--;
        // rest equals padding when this loop starts, and both are lowered together. If the buffer
        // ends in the middle, the next call finds rest not above padding, passes over the field
        // loop and goes on skipping.
        ctx->padding--;
    }

    // fragment_state is left alone, since a field may be cut anywhere between two frames.
    // parsing_headers stays set as well, so it still marks an open header block.
    if (!(ctx->flags & VLN_HTTP_V2_END_HEADERS_FLAG)) {
        return VLN_DONE;
    }

    // Only the last frame of the block is held to this: it has to end on a field border, with no
    // length, name or value half read.
    if (ctx->fragment_state != vln_grpc_field_start) {
        vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                      "upstream sent truncated http2 header");
        return VLN_ERROR;
    }

    ctx->parsing_headers = 0;

    return VLN_HTTP_PARSE_HEADER_DONE;
}


/* A literal name: no ':' but first, no control, space, upper case or
 * DEL; a literal value: no NUL, CR or LF.  VLN_OK or VLN_ERROR. */
static vln_int_t
vln_http_grpc_validate_field(vln_http_request_t *r, vln_http_grpc_ctx_t *ctx)
{
    size_t  i;
    u_char  ch;

    // Names from the static table are known to be well formed. The colon is allowed in front for
    // pseudo-headers such as ":status".
    if (ctx->literal) {
        for (i = 0; i < ctx->name.len; i++) {
            ch = ctx->name.data[i];

            if ((ch == ':' && i > 0) || ch <= 0x20 || ch == 0x7f
                || (ch >= 'A' && ch <= 'Z'))
            {
                goto invalid;
            }
        }
    }

    // Done for every field with a value string, whether or not its name came from the table. In
    // header lines written as text, a CR or LF inside a value would end the line early.
    for (i = 0; i < ctx->value.len; i++) {
        ch = ctx->value.data[i];

        if (ch == '\0' || ch == LF || ch == CR) {
            goto invalid;
        }
    }

    return VLN_OK;

invalid:

    vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                  "upstream sent invalid header: \"%V: %V\"",
                  &ctx->name, &ctx->value);
    return VLN_ERROR;
}


/* Reads n bytes of a fixed-size payload into *v (big-endian), counting
 * in frame_state.  VLN_OK when all n are in, else VLN_AGAIN. */
static vln_int_t
vln_http_grpc_read_u32(vln_http_grpc_ctx_t *ctx, vln_buf_t *b, uint64_t *v,
    vln_uint_t from, vln_uint_t n)
{
    while (ctx->frame_state < from + n) {
        if (b->pos == b->last) {
            return VLN_AGAIN;
        }

        // Cleared with the first byte only; on a later entry the bytes already gathered must
        // survive.
        if (ctx->frame_state == from) {
            *v = 0;
        }

        *v = (*v << 8) | *b->pos++;
        ctx->rest--;
        ctx->frame_state++;
    }

    return VLN_OK;
}


/* Skips the rest of the frame.  VLN_OK when done, else VLN_AGAIN. */
static vln_int_t
vln_http_grpc_skip(vln_http_grpc_ctx_t *ctx, vln_buf_t *b)
{
    size_t  n;

    n = b->last - b->pos;

    if (n > ctx->rest) {
        n = (size_t) ctx->rest;
    }

    b->pos += n;
    ctx->rest -= n;

    return ctx->rest ? VLN_AGAIN : VLN_OK;
}


// VLN_OK means that the frame was read, not that the stream ended well: the code is left in
// ctx->error for the caller to judge.
vln_int_t
vln_http_grpc_parse_rst_stream(vln_http_request_t *r,
    vln_http_grpc_ctx_t *ctx, vln_buf_t *b)
{
    // The length is compared only before the first byte, as rest shrinks with each byte read.
    if (ctx->frame_state == 0 && ctx->rest != 4) {
        vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                      "upstream sent rst stream frame with invalid "
                      "length: %uz", (size_t) ctx->rest);
        return VLN_ERROR;
    }

    if (vln_http_grpc_read_u32(ctx, b, &ctx->error, 0, 4) != VLN_OK) {
        return VLN_AGAIN;
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "grpc error: %ui", (vln_uint_t) ctx->error);

    return VLN_OK;
}


vln_int_t
vln_http_grpc_parse_goaway(vln_http_request_t *r, vln_http_grpc_ctx_t *ctx,
    vln_buf_t *b)
{
    // Both checks must come before any payload byte: the first read below overwrites
    // ctx->stream_id, which by then no longer tells the frame's own stream.
    if (ctx->frame_state == 0) {
        if (ctx->stream_id) {
            vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                          "upstream sent goaway frame with non-zero "
                          "stream id: %ui", (vln_uint_t) ctx->stream_id);
            return VLN_ERROR;
        }

        if (ctx->rest < 8) {
            vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                          "upstream sent goaway frame with invalid "
                          "length: %uz", (size_t) ctx->rest);
            return VLN_ERROR;
        }
    }

    /* the last stream id goes into stream_id: this frame's is 0 */

    if (vln_http_grpc_read_u32(ctx, b, &ctx->stream_id, 0, 4) != VLN_OK
        || vln_http_grpc_read_u32(ctx, b, &ctx->error, 4, 4) != VLN_OK)
    {
        return VLN_AGAIN;
    }

    // State 9 marks the two numbers as handled, so the mask and the log line come once even if the
    // debug data after them arrives in many pieces.
    if (ctx->frame_state == 8) {
        ctx->stream_id &= 0x7fffffff;
        ctx->frame_state = 9;

        vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                      "grpc goaway: %ui, stream %ui",
                      (vln_uint_t) ctx->error, (vln_uint_t) ctx->stream_id);
    }

    return vln_http_grpc_skip(ctx, b);
}


vln_int_t
vln_http_grpc_parse_window_update(vln_http_request_t *r,
    vln_http_grpc_ctx_t *ctx, vln_buf_t *b)
{
    if (ctx->frame_state == 0 && ctx->rest != 4) {
        vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                      "upstream sent window update frame with invalid "
                      "length: %uz", (size_t) ctx->rest);
        return VLN_ERROR;
    }

    if (vln_http_grpc_read_u32(ctx, b, &ctx->window_update, 0, 4) != VLN_OK) {
        return VLN_AGAIN;
    }

    ctx->window_update &= 0x7fffffff;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "grpc window update: %ui", (vln_uint_t) ctx->window_update);

    // The frame head's stream id selects the window: 0 is the one shared by the whole connection,
    // anything else is taken as this request's stream.
    if (ctx->stream_id) {
        // Signed arithmetic, because a settings change can push the stream's window below zero.
        // With a window of -100, an update of 300 leaves 200.
        if (ctx->send_window + (int64_t) ctx->window_update
            > (int64_t) VLN_HTTP_V2_MAX_WINDOW)
        {
            goto too_large;
        }

        ctx->send_window += ctx->window_update;

    } else {
        if (ctx->connection->send_window + ctx->window_update
            > VLN_HTTP_V2_MAX_WINDOW)
        {
            goto too_large;
        }

        ctx->connection->send_window += ctx->window_update;
    }

    return VLN_OK;

too_large:

    vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                  "upstream sent too large window update");
    return VLN_ERROR;
}


// Takes the parameters one by one, each 2 bytes of id and 4 of value, and acts on the initial
// window size alone. Each is applied as soon as it is complete, so after VLN_AGAIN the finished
// ones are not read again.
vln_int_t
vln_http_grpc_parse_settings(vln_http_request_t *r, vln_http_grpc_ctx_t *ctx,
    vln_buf_t *b)
{
    int64_t  change;

    if (ctx->frame_state == 0) {
        if (ctx->stream_id) {
            vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                          "upstream sent settings frame with non-zero "
                          "stream id: %ui", (vln_uint_t) ctx->stream_id);
            return VLN_ERROR;
        }

        // An acknowledgement is not answered; answering it would keep both sides acknowledging
        // each other.
        if (ctx->flags & VLN_HTTP_V2_ACK_FLAG) {
            vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                          "grpc settings ack");

            if (ctx->rest != 0) {
                vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                              "upstream sent settings frame with ack flag "
                              "and non-zero length: %uz",
                              (size_t) ctx->rest);
                return VLN_ERROR;
            }

            return VLN_OK;
        }

        // A whole number of parameters lets the loop below end exactly at rest 0. The test also
        // holds when the parser is entered again between two parameters, as only whole ones have
        // been taken off.
        if (ctx->rest % VLN_HTTP_V2_SETTINGS_PARAM_SIZE) {
            vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                          "upstream sent settings frame with invalid "
                          "length: %uz", (size_t) ctx->rest);
            return VLN_ERROR;
        }
    }

    while (ctx->rest) {

        if (vln_http_grpc_read_u32(ctx, b, &ctx->setting_id, 0, 2) != VLN_OK
            || vln_http_grpc_read_u32(ctx, b, &ctx->setting_value, 2, 4)
               != VLN_OK)
        {
            return VLN_AGAIN;
        }

        // Back to 0 so that the next parameter is read from its first byte.
        ctx->frame_state = 0;

        vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                      "grpc setting: %ui %ui", (vln_uint_t) ctx->setting_id,
                      (vln_uint_t) ctx->setting_value);

        if (ctx->setting_id != VLN_HTTP_V2_INIT_WINDOW_SIZE_SETTING) {
            continue;
        }

        if (ctx->setting_value > VLN_HTTP_V2_MAX_WINDOW) {
            goto too_large;
        }

        // The new size applies to the open stream as a difference, since part of its window may be
        // spent. With an initial window of 65535 and a new value of 16384 the change is -49151,
        // and a send window of 10000 becomes -39151, which later updates have to make up.
        change = (int64_t) ctx->setting_value
                 - (int64_t) ctx->connection->init_window;

        // Only a rise on top of a positive window can pass the limit: the value itself is within
        // it, so adding the change to a window of zero or less cannot.
        if (change > 0 && ctx->send_window > 0
            && ctx->send_window + change > (int64_t) VLN_HTTP_V2_MAX_WINDOW)
        {
            goto too_large;
        }

        ctx->send_window += change;
        // Stored at once, so that a second such parameter, even in the same frame, is measured
        // from this value and not from the older one.
        ctx->connection->init_window = ctx->setting_value;
    }

    /* a frame of no parameters, or all of them read: answered */

    ctx->frame_state = 1;

    return vln_http_grpc_send_settings_ack(r, ctx);

too_large:

    vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                  "upstream sent settings frame with too large initial "
                  "window size: %ui", (vln_uint_t) ctx->setting_value);
    return VLN_ERROR;
}


vln_int_t
vln_http_grpc_parse_ping(vln_http_request_t *r, vln_http_grpc_ctx_t *ctx,
    vln_buf_t *b)
{
    if (ctx->frame_state == 0) {
        if (ctx->stream_id) {
            vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                          "upstream sent ping frame with non-zero stream "
                          "id: %ui", (vln_uint_t) ctx->stream_id);
            return VLN_ERROR;
        }

        if (ctx->rest != 8) {
            vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                          "upstream sent ping frame with invalid length: %uz",
                          (size_t) ctx->rest);
            return VLN_ERROR;
        }

        // No ping is sent from this code, so an acknowledgement answers nothing and is refused.
        // Echoing it would also answer an answer.
        if (ctx->flags & VLN_HTTP_V2_ACK_FLAG) {
            vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                          "upstream sent ping frame with ack flag");
            return VLN_ERROR;
        }
    }

    while (ctx->frame_state < 8) {
        if (b->pos == b->last) {
            return VLN_AGAIN;
        }

        // The bytes are gathered in the context because they may arrive in pieces and have to be
        // sent back unchanged.
        ctx->ping_data[ctx->frame_state++] = *b->pos++;
        ctx->rest--;
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0, "grpc ping");

    return vln_http_grpc_send_ping_ack(r, ctx);
}


/* Appends cl to the control frames waiting; counts what came while no
 * buffer was free, so that a peer flooding the connection with frames to
 * answer faster than it reads the answers is cut off.  VLN_OK or
 * VLN_ERROR. */
static vln_int_t
vln_http_grpc_queue(vln_http_request_t *r, vln_http_grpc_ctx_t *ctx,
    vln_chain_t *cl)
{
    vln_chain_t  **ll;

    // Walks to the last link, so the frames leave in the order they were queued. ll ends up at the
    // empty next pointer, or at ctx->out itself when the list is empty, and no special case is
    // needed.
    for (ll = &ctx->out; *ll; ll = &(*ll)->next) { /* void */ }

    *ll = cl;
    cl->next = NULL;

    (void) r;

    return VLN_OK;
}


// Queues a bare 9-byte frame head with the ACK flag, on stream 0. It is only placed in ctx->out:
// sending is left to the write side.
vln_int_t
vln_http_grpc_send_settings_ack(vln_http_request_t *r,
    vln_http_grpc_ctx_t *ctx)
{
    u_char       *p;
    vln_chain_t  *cl;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "grpc send settings ack");

    // Counted only when there is no free link to reuse, that is, when this answer would take new
    // memory. The increment stands after the test on purpose: answers that reuse a buffer do not
    // count towards the limit.
    if (ctx->free == NULL
        && ++ctx->settings > VLN_HTTP_GRPC_MAX_PENDING)
    {
        vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                      "upstream sent too many settings frames");
        return VLN_ERROR;
    }

    cl = vln_http_grpc_get_buf(r, ctx);
    if (cl == NULL) {
        return VLN_ERROR;
    }

    p = cl->buf->last;

    p = vln_http_v2_write_len_and_type(p, 0, VLN_HTTP_V2_SETTINGS_FRAME);
    *p++ = VLN_HTTP_V2_ACK_FLAG;
    p = vln_http_v2_write_sid(p, 0);

    cl->buf->last = p;

    return vln_http_grpc_queue(r, ctx, cl);
}


vln_int_t
vln_http_grpc_send_ping_ack(vln_http_request_t *r, vln_http_grpc_ctx_t *ctx)
{
    u_char       *p;
    vln_chain_t  *cl;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "grpc send ping ack");

    // The same rule as for settings, with a counter of its own, so each kind of frame has its own
    // limit.
    if (ctx->free == NULL && ++ctx->pings > VLN_HTTP_GRPC_MAX_PENDING) {
        vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                      "upstream sent too many ping frames");
        return VLN_ERROR;
    }

    cl = vln_http_grpc_get_buf(r, ctx);
    if (cl == NULL) {
        return VLN_ERROR;
    }

    p = cl->buf->last;

    p = vln_http_v2_write_len_and_type(p, 8, VLN_HTTP_V2_PING_FRAME);
    *p++ = VLN_HTTP_V2_ACK_FLAG;
    p = vln_http_v2_write_sid(p, 0);
    // The answer must carry the same 8 bytes, by which the peer matches it to its ping. The frame
    // takes 9 + 8 = 17 bytes of the buffer.
    p = vln_cpymem(p, ctx->ping_data, 8);

    cl->buf->last = p;

    return vln_http_grpc_queue(r, ctx, cl);
}


// Refills both receive windows in one step: a frame for the connection and one for the stream go
// into the same buffer. They take 2 * (9 + 4) = 26 bytes, the most any control buffer filled here
// has to hold.
vln_int_t
vln_http_grpc_send_window_update(vln_http_request_t *r,
    vln_http_grpc_ctx_t *ctx)
{
    u_char       *p;
    size_t        n, m;
    vln_chain_t  *cl;

    // Each increment is what has been used up since the window was last full. If 100000 bytes were
    // taken from the connection's window and 40000 from the stream's, n is 100000 and m is 40000.
    n = (size_t) (VLN_HTTP_V2_MAX_WINDOW - ctx->connection->recv_window);
    m = (size_t) (VLN_HTTP_V2_MAX_WINDOW - ctx->recv_window);

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "grpc send window update: %uz %uz", n, m);

    cl = vln_http_grpc_get_buf(r, ctx);
    if (cl == NULL) {
        return VLN_ERROR;
    }

    p = cl->buf->last;

    p = vln_http_v2_write_len_and_type(p, 4, VLN_HTTP_V2_WINDOW_UPDATE_FRAME);
    *p++ = VLN_HTTP_V2_NO_FLAG;
    p = vln_http_v2_write_sid(p, 0);
    p = vln_http_v2_write_uint32(p, (uint32_t) n);

    p = vln_http_v2_write_len_and_type(p, 4, VLN_HTTP_V2_WINDOW_UPDATE_FRAME);
    *p++ = VLN_HTTP_V2_NO_FLAG;
    p = vln_http_v2_write_sid(p, (uint32_t) ctx->id);
    p = vln_http_v2_write_uint32(p, (uint32_t) m);

    cl->buf->last = p;

    // Booked as full only once the buffer is filled: after a failed allocation the counters still
    // show the real state.
    ctx->connection->recv_window = VLN_HTTP_V2_MAX_WINDOW;
    ctx->recv_window = VLN_HTTP_V2_MAX_WINDOW;

    return vln_http_grpc_queue(r, ctx, cl);
}


void
vln_http_grpc_post_write(vln_http_request_t *r)
{
    vln_connection_t  *c;

    c = r->upstream->peer.connection;

    // There may be no upstream connection, in which case there is nothing to wake. Otherwise the
    // write handler runs later from the posted queue, not from inside the parser.
    if (c) {
        vln_event_post(c->write, &vln_posted_events);
    }
}


// Dispatches on the frame type for everything that is not left to the caller. VLN_OK means that
// the payload is fully consumed, VLN_AGAIN that the same frame must be offered again with more
// bytes, and VLN_ERROR that the exchange cannot go on.
vln_int_t
vln_http_grpc_control_frame(vln_http_request_t *r, vln_http_grpc_ctx_t *ctx,
    vln_buf_t *b)
{
    vln_int_t  rc;

    if (ctx->id == 0) {
        /* a stored answer replayed: nobody to answer or to obey */
        return vln_http_grpc_skip(ctx, b);
    }

    switch (ctx->type) {

    case VLN_HTTP_V2_RST_STREAM_FRAME:
        return vln_http_grpc_parse_rst_stream(r, ctx, b);

    case VLN_HTTP_V2_SETTINGS_FRAME:
        rc = vln_http_grpc_parse_settings(r, ctx, b);
        if (rc == VLN_OK && ctx->in) {
            vln_http_grpc_post_write(r);
        }
        return rc;

    case VLN_HTTP_V2_WINDOW_UPDATE_FRAME:
        rc = vln_http_grpc_parse_window_update(r, ctx, b);
        // A wider window matters only if something still waits in ctx->in. It may have stopped for
        // lack of window, with no other event to start it again.
        if (rc == VLN_OK && ctx->in) {
            vln_http_grpc_post_write(r);
        }
        return rc;

    case VLN_HTTP_V2_PING_FRAME:
        rc = vln_http_grpc_parse_ping(r, ctx, b);
        // Posted whether or not ctx->in holds anything: the answer has to go out even when the
        // request itself has been sent in full.
        if (rc == VLN_OK) {
            vln_http_grpc_post_write(r);
        }
        return rc;

    case VLN_HTTP_V2_GOAWAY_FRAME:
        rc = vln_http_grpc_parse_goaway(r, ctx, b);

        if (rc != VLN_OK) {
            return rc;
        }

        /* streams above the last one the peer took are not processed */
        if (ctx->stream_id < ctx->id) {
            vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                          "upstream sent goaway with error %ui",
                          (vln_uint_t) ctx->error);
            return VLN_ERROR;
        }

        // Our stream is among those the peer still serves, so this request goes on and the flag
        // records that the connection is being closed. With id 1, a last stream of 1 gets here,
        // while 0 is an error.
        ctx->goaway = 1;
        return VLN_OK;

    case VLN_HTTP_V2_PUSH_PROMISE_FRAME:
        vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                      "upstream sent unexpected push promise frame");
        return VLN_ERROR;

    default:
        /* PRIORITY and unknown types are skipped */
        return vln_http_grpc_skip(ctx, b);
    }
}
