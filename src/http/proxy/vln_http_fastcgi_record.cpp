/*
 * FastCGI records: writing the request's records and parsing the
 * headers of the response's records.
 */
#include "vln_http_fastcgi.h"


// Converts between bytes in memory and FastCGI records. On the way out, small writers each return
// the position after their bytes, and the body is cut into pieces with a header before and padding
// after each one; a buffer holding one piece's padding also has room for the next header. On the
// way in, a state machine reads record headers byte by byte, keeping its place in the context
// between reads, and leaves the content to its caller. Parameter sizes must be measured with the
// same 127-byte limit that the length writer uses.
size_t
vln_http_fastcgi_param_size(size_t name_len, size_t value_len)
{
    return (name_len > 127 ? 4 : 1) + (value_len > 127 ? 4 : 1)
           + name_len + value_len;
}


// Lengths up to 127 take one byte; longer ones take four, with the top bit of the first as the
// mark. 200 is written as 80 00 00 C8 in hexadecimal. The mark leaves 31 bits for the length.
u_char *
vln_http_fastcgi_write_length(u_char *p, size_t len)
{
    if (len > 127) {
        *p++ = (u_char) (((len >> 24) & 0x7f) | 0x80);
        *p++ = (u_char) ((len >> 16) & 0xff);
        *p++ = (u_char) ((len >> 8) & 0xff);
        *p++ = (u_char) (len & 0xff);

    } else {
        *p++ = (u_char) len;
    }

    return p;
}


// Writes the 8 bytes of a record header: version, type, request id 1, content length, padding
// length and a reserved byte. The content length has 16 bits and higher bits are dropped, so
// callers must keep len within 65535.
u_char *
vln_http_fastcgi_write_header(u_char *p, vln_uint_t type, size_t len,
    size_t padding)
{
    *p++ = 1;
    *p++ = (u_char) type;
    *p++ = 0;
    *p++ = 1;
    *p++ = (u_char) ((len >> 8) & 0xff);
    *p++ = (u_char) (len & 0xff);
    *p++ = (u_char) padding;
    *p++ = 0;

    return p;
}


// Writes 24 bytes: an 8-byte header, the 8-byte BEGIN_REQUEST body and the header of the PARAMS
// record. The len bytes of parameters must follow directly, so this can be called after they are
// written, once their size is known.
u_char *
vln_http_fastcgi_write_start(u_char *p, vln_uint_t keep_conn, size_t len,
    size_t padding)
{
    p = vln_http_fastcgi_write_header(p, VLN_HTTP_FASTCGI_BEGIN_REQUEST, 8, 0);

    *p++ = 0;
    *p++ = VLN_HTTP_FASTCGI_RESPONDER;
    *p++ = keep_conn ? VLN_HTTP_FASTCGI_KEEP_CONN : 0;
    // The reserved end of the body: 2 bytes of role, 1 of flags and these 5 make the 8 announced
    // above.
    vln_memzero(p, 5);
    p += 5;

    return vln_http_fastcgi_write_header(p, VLN_HTTP_FASTCGI_PARAMS, len,
                                         padding);
}


// Bytes needed to reach a multiple of 8: 13 gives 3. The outer remainder turns the 8 that a length
// of 16 would give into 0.
size_t
vln_http_fastcgi_padding(size_t len)
{
    return (8 - (len % 8)) % 8;
}


/* A piece of b from its current position: memory or a file range. */
static vln_buf_t *
vln_http_fastcgi_piece(vln_pool_t *pool, vln_buf_t *b, off_t *pos, size_t *len)
{
    vln_buf_t  *piece;
    vln_off_t   size;

    piece = vln_calloc_buf(pool);
    if (piece == NULL) {
        return NULL;
    }

    *piece = *b;
    // The copied flags describe the whole source buffer. Left on a piece, they could end or flush
    // the output before the remaining records.
    piece->shadow = NULL;
    piece->last_buf = 0;
    piece->last_in_chain = 0;
    piece->flush = 0;

    if (b->in_file) {
        // For a file, pos is an absolute file offset; for memory, below, it counts from b->pos.
        // The caller starts it to match.
        size = b->file_last - *pos;
        *len = size > VLN_HTTP_FASTCGI_MAX_STDIN ? VLN_HTTP_FASTCGI_MAX_STDIN
                                                 : (size_t) size;
        piece->file_pos = *pos;
        piece->file_last = *pos + *len;

        if (vln_buf_in_memory(b)) {
            /* the same bytes in memory: keep both views in step */
            piece->pos = b->pos + (*pos - b->file_pos);
            piece->last = piece->pos + *len;
            piece->start = piece->pos;
        }

    } else {
        size = b->last - b->pos - *pos;
        *len = size > VLN_HTTP_FASTCGI_MAX_STDIN ? VLN_HTTP_FASTCGI_MAX_STDIN
                                                 : (size_t) size;
        piece->pos = b->pos + *pos;
        piece->last = piece->pos + *len;
        /* a retry rewinds each buffer to its start */
        piece->start = piece->pos;
    }

    *pos += *len;

    return piece;
}


// Appends the body to the chain as STDIN records. On entry *last must have room for one header
// after its data, and on return it is again such a buffer, ready for the next record or the
// closing one.
vln_int_t
vln_http_fastcgi_stdin_records(vln_pool_t *pool, vln_chain_t *bufs,
    vln_buf_t **last, vln_chain_t ***ll, vln_buf_tag_t tag)
{
    off_t         pos, end;
    size_t        len, padding;
    vln_buf_t    *b, *piece, *room;
    vln_chain_t  *cl;

    for ( /* void */ ; bufs; bufs = bufs->next) {
        b = bufs->buf;

        if (b->in_file) {
            pos = b->file_pos;
            end = b->file_last;

        } else if (vln_buf_in_memory(b)) {
            pos = 0;
            end = b->last - b->pos;

        } else {
            // A buffer with neither memory nor file data carries no body bytes.
            continue;
        }

        // An empty buffer makes no record, which matters because an empty STDIN record means the
        // end of the body.
        while (pos < end) {
            piece = vln_http_fastcgi_piece(pool, b, &pos, &len);
            if (piece == NULL) {
                return VLN_ERROR;
            }

            padding = vln_http_fastcgi_padding(len);

            (*last)->last = vln_http_fastcgi_write_header((*last)->last,
                                                         VLN_HTTP_FASTCGI_STDIN,
                                                         len, padding);

            // For a piece of 13 bytes this is 3 + 8 = 11 bytes. The padding is filled now and the
            // header only when the next piece, or the end, is known.
            room = vln_create_temp_buf(pool,
                                       padding + VLN_HTTP_FASTCGI_HEADER_SIZE);
            if (room == NULL) {
                return VLN_ERROR;
            }

            room->tag = tag;
            vln_memzero(room->last, padding);
            room->last += padding;

            cl = vln_alloc_chain_link(pool);
            if (cl == NULL) {
                return VLN_ERROR;
            }

            cl->buf = piece;
            **ll = cl;
            *ll = &cl->next;

            // The link of the piece has no next pointer yet; storing this link through *ll sets
            // it.
            cl = vln_alloc_chain_link(pool);
            if (cl == NULL) {
                return VLN_ERROR;
            }

            cl->buf = room;
            cl->next = NULL;
            **ll = cl;
            *ll = &cl->next;

            *last = room;
        }
    }

    return VLN_OK;
}


// An empty STDIN record closes the body. The buffer needs 8 free bytes, and it must be the last
// one of the request.
void
vln_http_fastcgi_stdin_end(vln_buf_t *b)
{
    b->last = vln_http_fastcgi_write_header(b->last, VLN_HTTP_FASTCGI_STDIN,
                                            0, 0);
    b->last_buf = 1;
}


// Reads one record header from ctx->pos. VLN_OK means that type, length and padding are known and
// pos is at the content; VLN_AGAIN means the bytes ran out, and the saved state lets the next call
// continue. It does not go back to the version state itself, so the caller must do so after the
// content and padding.
vln_int_t
vln_http_fastcgi_process_record(vln_http_fastcgi_ctx_t *ctx, vln_log_t *log)
{
    u_char      ch, *p;
    vln_uint_t  state;

    state = ctx->state;

    for (p = ctx->pos; p < ctx->last; p++) {

        ch = *p;

        vln_log_debug(VLN_LOG_DEBUG_HTTP, log, 0,
                      "http fastcgi record byte: %02Xd", (int) ch);

        switch (state) {

        case vln_http_fastcgi_st_version:
            if (ch != 1) {
                vln_log_error(VLN_LOG_ERR, log, 0,
                              "upstream sent unsupported FastCGI "
                              "protocol version: %d", (int) ch);
                return VLN_ERROR;
            }
            state = vln_http_fastcgi_st_type;
            break;

        case vln_http_fastcgi_st_type:
            // Just the types a response can carry are accepted; the value is kept for the caller.
            switch (ch) {
            case VLN_HTTP_FASTCGI_STDOUT:
            case VLN_HTTP_FASTCGI_STDERR:
            case VLN_HTTP_FASTCGI_END_REQUEST:
                ctx->type = ch;
                break;
            default:
                vln_log_error(VLN_LOG_ERR, log, 0,
                              "upstream sent invalid FastCGI "
                              "record type: %d", (int) ch);
                return VLN_ERROR;
            }
            state = vln_http_fastcgi_st_request_id_hi;
            break;

        case vln_http_fastcgi_st_request_id_hi:
            if (ch != 0) {
                vln_log_error(VLN_LOG_ERR, log, 0,
                              "upstream sent unexpected FastCGI "
                              "request id high byte: %d", (int) ch);
                return VLN_ERROR;
            }
            state = vln_http_fastcgi_st_request_id_lo;
            break;

        case vln_http_fastcgi_st_request_id_lo:
            // The id must be 1, the one that vln_http_fastcgi_write_header puts in the request.
            if (ch != 1) {
                vln_log_error(VLN_LOG_ERR, log, 0,
                              "upstream sent unexpected FastCGI "
                              "request id low byte: %d", (int) ch);
                return VLN_ERROR;
            }
            state = vln_http_fastcgi_st_content_length_hi;
            break;

        case vln_http_fastcgi_st_content_length_hi:
            // The high byte overwrites the length of the previous record and the low byte is then
            // added: 01 and 2C give 256 + 44 = 300.
            ctx->length = (size_t) ch << 8;
            state = vln_http_fastcgi_st_content_length_lo;
            break;

        case vln_http_fastcgi_st_content_length_lo:
            ctx->length |= (size_t) ch;
            state = vln_http_fastcgi_st_padding_length;
            break;

        case vln_http_fastcgi_st_padding_length:
            ctx->padding = (size_t) ch;
            state = vln_http_fastcgi_st_reserved;
            break;

        case vln_http_fastcgi_st_reserved:
            state = vln_http_fastcgi_st_data;

            vln_log_debug(VLN_LOG_DEBUG_HTTP, log, 0,
                          "http fastcgi record length: %z", ctx->length);

            // The reserved byte is consumed too, so pos is at the first byte of content.
            ctx->pos = p + 1;
            ctx->state = state;

            return VLN_OK;

        default:
            /* the caller handles data and padding */
            ctx->pos = p;
            ctx->state = state;
            return VLN_OK;
        }
    }

    ctx->pos = p;
    ctx->state = state;

    return VLN_AGAIN;
}


/* The first n bytes of s within start..end; NUL is an ordinary byte. */
static u_char *
vln_http_fastcgi_find(u_char *start, u_char *end, u_char *s, size_t n)
{
    u_char  *p;

    // The size test comes before the loop so that end - n cannot fall before start. An empty
    // string is found at once.
    if (n == 0 || (size_t) (end - start) < n) {
        return n == 0 ? start : NULL;
    }

    for (p = start; p <= end - n; p++) {
        if (*p == *s && vln_memcmp(p, s, n) == 0) {
            return p;
        }
    }

    return NULL;
}


// Logs a piece of stderr output and returns VLN_ERROR if it contains one of the
// fastcgi_catch_stderr strings.
vln_int_t
vln_http_fastcgi_stderr(vln_log_t *log, u_char *start, u_char *end,
    vln_array_t *catch_stderr)
{
    u_char      *p;
    vln_str_t   *line;
    vln_uint_t   i;

    // Trims line ends, dots and spaces from the logged text only: "failed.\r\n" is logged as
    // "failed". The search below still covers the full range up to end.
    for (p = end; p > start; p--) {
        if (p[-1] != CR && p[-1] != LF && p[-1] != '.' && p[-1] != ' ') {
            break;
        }
    }

    vln_log_error(VLN_LOG_ERR, log, 0, "FastCGI sent in stderr: \"%*s\"",
                  (size_t) (p - start), start);

    if (catch_stderr == NULL) {
        return VLN_OK;
    }

    line = (vln_str_t *) catch_stderr->elts;

    // One match is enough, and the order of the strings does not affect the result.
    for (i = 0; i < catch_stderr->nelts; i++) {
        if (vln_http_fastcgi_find(start, end, line[i].data, line[i].len)) {
            return VLN_ERROR;
        }
    }

    return VLN_OK;
}
