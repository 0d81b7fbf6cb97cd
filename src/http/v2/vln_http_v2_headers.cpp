/*
 * Reading a header block: the HEADERS frame that opens a stream, the
 * stream limits, the field representations of HPACK one field at a time,
 * string literals (raw or Huffman, decoded as they arrive), joining
 * CONTINUATION frames, and handing each field to the stream's request.
 *
 * A refused stream's block is still decoded, without a request, so that
 * the HPACK table stays in step with the client's; its strings are then
 * skipped but their lengths still count toward the block's limit.
 */
#include "vln_http_v2.h"
#include "vln_event_timer.h"


// These steps share one signature because most of them are also resume points: a step that runs
// out of input or of frame passes itself to the save or CONTINUATION code, and is later entered
// again from its top with a new pos and end. Anything that must survive the break therefore lives
// in h2c->state, not in locals.
static u_char *vln_http_v2_state_field_len(vln_http_v2_connection_t *h2c,
    u_char *pos, u_char *end);
static u_char *vln_http_v2_state_field_huff(vln_http_v2_connection_t *h2c,
    u_char *pos, u_char *end);
static u_char *vln_http_v2_state_field_raw(vln_http_v2_connection_t *h2c,
    u_char *pos, u_char *end);
static u_char *vln_http_v2_state_field_skip(vln_http_v2_connection_t *h2c,
    u_char *pos, u_char *end);
static u_char *vln_http_v2_state_process_header(
    vln_http_v2_connection_t *h2c, u_char *pos, u_char *end);
static u_char *vln_http_v2_state_header_complete(
    vln_http_v2_connection_t *h2c, u_char *pos, u_char *end);
static u_char *vln_http_v2_state_headers_priority(
    vln_http_v2_connection_t *h2c, u_char *pos, u_char *end);


// Checks only what the frame header already tells, the flags and the length, so no payload byte is
// read here and this step never has to wait for input.
u_char *
vln_http_v2_state_headers(vln_http_v2_connection_t *h2c, u_char *pos,
    u_char *end)
{
    size_t  size;

    // The bytes that come before the header block: one for the pad length and five for dependency
    // and weight. With both flags set, size is 6, a frame of 5 is too short and one of 6 has no
    // block.
    size = 0;

    if (h2c->state.flags & VLN_HTTP_V2_PADDED_FLAG) {
        size = 1;
    }

    if (h2c->state.flags & VLN_HTTP_V2_PRIORITY_FLAG) {
        size += 5;
    }

    if (h2c->state.length < size) {
        vln_log_error(VLN_LOG_INFO, h2c->connection->log, 0,
                      "client sent HEADERS frame with incorrect length %uz",
                      h2c->state.length);

        return vln_http_v2_connection_error(h2c, VLN_HTTP_V2_SIZE_ERROR);
    }

    if (h2c->state.length == size) {
        vln_log_error(VLN_LOG_INFO, h2c->connection->log, 0,
                      "client sent HEADERS frame with empty header block");

        return vln_http_v2_connection_error(h2c, VLN_HTTP_V2_SIZE_ERROR);
    }

    // Once the connection is going away, the frame is dropped whole: no pool, no stream, and
    // last_sid does not advance.
    if (h2c->goaway) {
        vln_log_debug(VLN_LOG_DEBUG_HTTP, h2c->connection->log, 0,
                      "skipping http2 HEADERS frame");
        return vln_http_v2_state_skip(h2c, pos, end);
    }

    return vln_http_v2_state_headers_priority(h2c, pos, end);
}


/* The pad length and priority prefix, once all of it is here. */
static u_char *
vln_http_v2_state_headers_priority(vln_http_v2_connection_t *h2c,
    u_char *pos, u_char *end)
{
    size_t                   size;
    vln_uint_t               padded, priority, depend, dependency, excl;
    vln_uint_t               weight, status;
    vln_http_v2_node_t      *node;
    vln_http_v2_stream_t    *stream;
    vln_http_v2_srv_conf_t  *h2scf;

    padded = h2c->state.flags & VLN_HTTP_V2_PADDED_FLAG;
    priority = h2c->state.flags & VLN_HTTP_V2_PRIORITY_FLAG;

    size = (padded ? 1 : 0) + (priority ? 5 : 0);

    // Nothing has been consumed or changed yet, so the step can be repeated from the start when
    // more input comes.
    if ((size_t) (end - pos) < size) {
        return vln_http_v2_state_save(h2c, pos, end,
                                      vln_http_v2_state_headers_priority);
    }

    h2c->state.length -= size;

    if (padded) {
        h2c->state.padding = *pos++;

        // The padding has to fit in what is left after the prefix, otherwise the subtraction below
        // would wrap around. For a frame of 20 with both flags, 14 remain; a padding of 4 leaves
        // state.length at 10, the block alone, while the 4 are kept in state.padding to be dropped
        // later.
        if (h2c->state.padding > h2c->state.length) {
            vln_log_error(VLN_LOG_INFO, h2c->connection->log, 0,
                          "client sent padded HEADERS frame "
                          "with incorrect length: %uz, padding: %uz",
                          h2c->state.length, h2c->state.padding);

            return vln_http_v2_connection_error(h2c,
                                                VLN_HTTP_V2_PROTOCOL_ERROR);
        }

        h2c->state.length -= h2c->state.padding;

    } else {
        h2c->state.padding = 0;
    }

    // Defaults for a frame without the priority prefix: the root as parent, not exclusive, default
    // weight.
    depend = 0;
    excl = 0;
    weight = VLN_HTTP_V2_DEFAULT_WEIGHT;

    if (priority) {
        // The top bit is the exclusive flag and the other 31 are the stream number, so 0x80000003
        // gives depend 3 and excl 1. The weight byte 0..255 stands for 1..256.
        dependency = vln_http_v2_parse_uint32(pos);

        depend = dependency & 0x7fffffff;
        excl = dependency >> 31;
        weight = pos[4] + 1;

        pos += 5;
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, h2c->connection->log, 0,
                  "http2 HEADERS frame sid:%ui "
                  "depends on %ui excl:%ui weight:%ui",
                  (vln_uint_t) h2c->state.sid, depend, excl, weight);

    // Client streams have odd numbers that only grow. After stream 5, number 7 is accepted, while
    // 3, 5 and 6 end the connection.
    if (h2c->state.sid % 2 == 0 || h2c->state.sid <= h2c->last_sid) {
        vln_log_error(VLN_LOG_INFO, h2c->connection->log, 0,
                      "client sent HEADERS frame with incorrect identifier "
                      "%ui, the last was %ui",
                      (vln_uint_t) h2c->state.sid, h2c->last_sid);

        return vln_http_v2_connection_error(h2c, VLN_HTTP_V2_PROTOCOL_ERROR);
    }

    // A stream cannot be its own parent. Without a prefix depend is 0, which never equals the odd
    // number checked above.
    if (depend == h2c->state.sid) {
        vln_log_error(VLN_LOG_INFO, h2c->connection->log, 0,
                      "client sent HEADERS frame for stream %ui "
                      "with incorrect dependency",
                      (vln_uint_t) h2c->state.sid);

        return vln_http_v2_connection_error(h2c, VLN_HTTP_V2_PROTOCOL_ERROR);
    }

    // Advanced before the limits are checked, so a refused stream uses up its number too.
    h2c->last_sid = h2c->state.sid;

    // Needed before the refusal checks, since a refused block is decoded as well and uses the same
    // pool and limit.
    if (vln_http_v2_state_header_block_begin(h2c, 0) != VLN_OK) {
        return vln_http_v2_connection_error(h2c, VLN_HTTP_V2_INTERNAL_ERROR);
    }

    h2scf = vln_http_v2_srv_conf(h2c);

    status = 0;

    // The three tests run in order and the first that matches decides. new_streams is counted only
    // for streams that passed the first one; with a limit of 128, it lets 256 through and refuses
    // the next, as the old value is compared.
    if (h2c->processing >= h2scf->concurrent_streams) {
        vln_log_error(VLN_LOG_INFO, h2c->connection->log, 0,
                      "concurrent streams exceeded %ui", h2c->processing);
        status = VLN_HTTP_V2_REFUSED_STREAM;

    } else if (h2c->new_streams++ >= 2 * h2scf->concurrent_streams) {
        vln_log_error(VLN_LOG_INFO, h2c->connection->log, 0,
                      "client sent too many streams at once");
        status = VLN_HTTP_V2_REFUSED_STREAM;

    } else if (!h2c->settings_ack
               && !(h2c->state.flags & VLN_HTTP_V2_END_STREAM_FLAG)
               && h2scf->preread_size < VLN_HTTP_V2_DEFAULT_WINDOW)
    {
        vln_log_error(VLN_LOG_INFO, h2c->connection->log, 0,
                      "client sent stream with data "
                      "before settings were acknowledged");
        status = VLN_HTTP_V2_REFUSED_STREAM;
    }

    if (status) {
        // Refusals are tolerated up to a point. The old value is compared, so with a limit of 10
        // the bound is 100: 101 refusals are answered with a reset and the 102nd closes the
        // connection.
        if (h2c->refused_streams++ > vln_max(h2scf->concurrent_streams, 100)) {
            vln_log_error(VLN_LOG_INFO, h2c->connection->log, 0,
                          "client sent too many refused streams");
            return vln_http_v2_connection_error(h2c, VLN_HTTP_V2_NO_ERROR);
        }

        if (vln_http_v2_send_rst_stream(h2c, h2c->state.sid, status)
            != VLN_OK)
        {
            return vln_http_v2_connection_error(h2c,
                                                VLN_HTTP_V2_INTERNAL_ERROR);
        }

        // state.stream is not set on this path, and later steps take that as the sign to decode
        // without a request.
        return vln_http_v2_state_header_block(h2c, pos, end);
    }

    node = vln_http_v2_get_node_by_id(h2c, h2c->state.sid, 1);

    if (node == NULL) {
        return vln_http_v2_connection_error(h2c, VLN_HTTP_V2_INTERNAL_ERROR);
    }

    if (node->parent) {
        /* placed by an earlier PRIORITY frame: no longer closed */
        vln_queue_remove(&node->reuse);
        h2c->closed_nodes--;
    }

    stream = vln_http_v2_create_stream(h2c);
    if (stream == NULL) {
        return vln_http_v2_connection_error(h2c, VLN_HTTP_V2_INTERNAL_ERROR);
    }

    // From here on the fields of this block go to the stream's request.
    h2c->state.stream = stream;

    // The stream takes over the pool that holds the decoded strings; keep_pool stops the end of
    // the block from destroying it.
    stream->pool = h2c->state.pool;
    h2c->state.keep_pool = 1;

    // Counts the block without prefix and padding; each CONTINUATION adds its own length later.
    stream->request->request_length = h2c->state.length;

    stream->in_closed = h2c->state.flags & VLN_HTTP_V2_END_STREAM_FLAG;
    stream->node = node;

    node->stream = stream;

    // A node placed by an earlier PRIORITY frame keeps its place and weight unless this frame
    // brings its own. A new node has no parent and must be put into the tree in either case, with
    // the defaults if need be.
    if (priority || node->parent == NULL) {
        node->weight = weight;
        vln_http_v2_set_dependency(h2c, node, depend, excl);
    }

    // Checked after the stream is set up, so the stream that reaches the limit is still served and
    // only later HEADERS frames are skipped.
    if (vln_http_v2_keepalive_limits_reached(h2c)) {
        h2c->goaway = 1;

        if (vln_http_v2_send_goaway(h2c, VLN_HTTP_V2_NO_ERROR) == VLN_ERROR) {
            return vln_http_v2_connection_error(h2c,
                                                VLN_HTTP_V2_INTERNAL_ERROR);
        }
    }

    return vln_http_v2_state_header_block(h2c, pos, end);
}


// Gives the block its own pool and a fresh allowance for the total size of its fields. On
// VLN_ERROR there is no pool, and the caller has to close the connection.
vln_int_t
vln_http_v2_state_header_block_begin(vln_http_v2_connection_t *h2c,
    vln_uint_t status)
{
    vln_http_core_srv_conf_t  *cscf;

    (void) status;

    h2c->state.pool = vln_create_pool(1024, h2c->connection->log);
    if (h2c->state.pool == NULL) {
        return VLN_ERROR;
    }

    cscf = vln_http_v2_core_srv_conf(h2c);

    // The allowance is the total of all the large buffers: 4 buffers of 8192 bytes allow 32768
    // bytes of names and values in one block.
    h2c->state.header_limit = cscf->large_client_header_buffers.size
                              * cscf->large_client_header_buffers.num;

    return VLN_OK;
}


// Reads the first byte of one field, picks the representation by its highest set bit and parses
// the integer that shares this byte. Each field of the block starts here, also after a pause or a
// CONTINUATION.
u_char *
vln_http_v2_state_header_block(vln_http_v2_connection_t *h2c, u_char *pos,
    u_char *end)
{
    u_char      ch;
    vln_int_t   value;
    vln_uint_t  indexed, size_update, prefix;

    if (end - pos < 1) {
        return vln_http_v2_state_headers_save(h2c, pos, end,
                                              vln_http_v2_state_header_block);
    }

    // An integer may be cut by the end of the frame. While more frames are to follow and fewer
    // bytes are left than an integer can take, the next frame is joined first, so that the parser
    // sees it in one piece. In the last frame the short rest is parsed as it is.
    if (!(h2c->state.flags & VLN_HTTP_V2_END_HEADERS_FLAG)
        && h2c->state.length < VLN_HTTP_V2_INT_OCTETS)
    {
        return vln_http_v2_handle_continuation(h2c, pos, end,
                                               vln_http_v2_state_header_block);
    }

    size_update = 0;
    indexed = 0;

    ch = *pos;

    // The tests go from the top bit down, and prefix masks off the bits that named the form. 0x82
    // is indexed with value 2, 0x41 is a literal to be indexed whose name is entry 1, 0x20 is a
    // size update to 0, and 0x10 is a literal with value 0, so its name follows as a string.
    if (ch >= (1 << 7)) {
        /* indexed header field */
        indexed = 1;
        prefix = 0x7f;

    } else if (ch >= (1 << 6)) {
        /* literal header field with incremental indexing */
        h2c->state.index = 1;
        prefix = 0x3f;

    } else if (ch >= (1 << 5)) {
        /* dynamic table size update */
        size_update = 1;
        prefix = 0x1f;

    } else {
        /* literal header field without indexing or never indexed */
        prefix = 0x0f;
    }

    value = vln_http_v2_parse_int(h2c, &pos, end, prefix);

    if (value < 0) {
        if (value == VLN_HTTP_V2_PARSE_AGAIN) {
            return vln_http_v2_state_headers_save(h2c, pos, end,
                                               vln_http_v2_state_header_block);
        }

        if (value == VLN_HTTP_V2_PARSE_TOO_LONG) {
            vln_log_error(VLN_LOG_INFO, h2c->connection->log, 0,
                          "client sent header block with too long %s value",
                          size_update ? "size update" : "header index");

            return vln_http_v2_connection_error(h2c, VLN_HTTP_V2_COMP_ERROR);
        }

        vln_log_error(VLN_LOG_INFO, h2c->connection->log, 0,
                      "client sent header block with incorrect length");

        return vln_http_v2_connection_error(h2c, VLN_HTTP_V2_SIZE_ERROR);
    }

    // Both name and value come from the table. No parse flag is set, so the next step uses
    // state.header as it was filled here.
    if (indexed) {
        if (vln_http_v2_get_indexed_header(h2c, value, 0) != VLN_OK) {
            return vln_http_v2_connection_error(h2c, VLN_HTTP_V2_COMP_ERROR);
        }

        return vln_http_v2_state_process_header(h2c, pos, end);
    }

    // A size update is not a field: it skips the field processing and takes nothing from the
    // limit.
    if (size_update) {
        if (vln_http_v2_table_size(h2c, value) != VLN_OK) {
            return vln_http_v2_connection_error(h2c, VLN_HTTP_V2_COMP_ERROR);
        }

        return vln_http_v2_state_header_complete(h2c, pos, end);
    }

    // Index 0 means the name is sent as a string too; otherwise only the name is taken from the
    // table.
    if (value == 0) {
        h2c->state.parse_name = 1;

    } else if (vln_http_v2_get_indexed_header(h2c, value, 1) != VLN_OK) {
        return vln_http_v2_connection_error(h2c, VLN_HTTP_V2_COMP_ERROR);
    }

    // With a new name both flags are set, and the name is read first: the processing step clears
    // parse_name and comes back for the value.
    h2c->state.parse_value = 1;

    return vln_http_v2_state_field_len(h2c, pos, end);
}


// Reads the length of a name or a value and chooses how its bytes are consumed: skipped, decoded
// or copied. Which of the two strings it is matters only later, to the processing step.
static u_char *
vln_http_v2_state_field_len(vln_http_v2_connection_t *h2c, u_char *pos,
    u_char *end)
{
    size_t                     alloc;
    vln_int_t                  len;
    vln_uint_t                 huff;
    vln_http_core_srv_conf_t  *cscf;

    if (!(h2c->state.flags & VLN_HTTP_V2_END_HEADERS_FLAG)
        && h2c->state.length < VLN_HTTP_V2_INT_OCTETS)
    {
        return vln_http_v2_handle_continuation(h2c, pos, end,
                                               vln_http_v2_state_field_len);
    }

    // Only the last frame can get here with nothing left: a string is still due but the block has
    // ended.
    if (h2c->state.length < 1) {
        vln_log_error(VLN_LOG_INFO, h2c->connection->log, 0,
                      "client sent header block with incorrect length");

        return vln_http_v2_connection_error(h2c, VLN_HTTP_V2_SIZE_ERROR);
    }

    if (end - pos < 1) {
        return vln_http_v2_state_headers_save(h2c, pos, end,
                                              vln_http_v2_state_field_len);
    }

    // The Huffman flag is the top bit of the length's first byte, so it has to be taken before
    // parsing moves pos.
    huff = *pos >> 7;
    len = vln_http_v2_parse_int(h2c, &pos, end, 0x7f);

    if (len < 0) {
        if (len == VLN_HTTP_V2_PARSE_AGAIN) {
            return vln_http_v2_state_headers_save(h2c, pos, end,
                                                  vln_http_v2_state_field_len);
        }

        if (len == VLN_HTTP_V2_PARSE_TOO_LONG) {
            vln_log_error(VLN_LOG_INFO, h2c->connection->log, 0,
                          "client sent header field with too long length "
                          "value");

            return vln_http_v2_connection_error(h2c, VLN_HTTP_V2_COMP_ERROR);
        }

        vln_log_error(VLN_LOG_INFO, h2c->connection->log, 0,
                      "client sent header block with incorrect length");

        return vln_http_v2_connection_error(h2c, VLN_HTTP_V2_SIZE_ERROR);
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, h2c->connection->log, 0,
                  "http2 %s string, len:%i",
                  huff ? "encoded" : "raw", len);

    cscf = vln_http_v2_core_srv_conf(h2c);

    // Bounds one string before memory is taken for it; header_limit bounds the sum over the block.
    if ((size_t) len > cscf->large_client_header_buffers.size) {
        vln_log_error(VLN_LOG_INFO, h2c->connection->log, 0,
                      "client sent too large header field");

        return vln_http_v2_connection_error(h2c,
                                            VLN_HTTP_V2_ENHANCE_YOUR_CALM);
    }

    h2c->state.field_rest = len;

    // The bytes are needed by a request or by the table. With neither, they are passed over; a
    // literal to be indexed is stored even for a refused stream, as the table needs its text.
    if (h2c->state.stream == NULL && !h2c->state.index) {
        /* nothing is kept, yet the length counts toward the limit */
        h2c->state.field_start = NULL;
        h2c->state.field_end = NULL;
        h2c->state.field_skip = len;
        return vln_http_v2_state_field_skip(h2c, pos, end);
    }

    // The shortest Huffman code has 5 bits, so len bytes can give at most len * 8 / 5 characters:
    // 10 bytes give up to 16, and 17 are allocated. The extra byte is for the closing zero.
    alloc = (huff ? len * 8 / 5 : len) + 1;

    h2c->state.field_start = (u_char *) vln_pnalloc(h2c->state.pool, alloc);
    if (h2c->state.field_start == NULL) {
        return vln_http_v2_connection_error(h2c, VLN_HTTP_V2_INTERNAL_ERROR);
    }

    h2c->state.field_end = h2c->state.field_start;

    if (huff) {
        return vln_http_v2_state_field_huff(h2c, pos, end);
    }

    return vln_http_v2_state_field_raw(h2c, pos, end);
}


/* How many bytes of the string the input and the frame hold now; 0 with
 * *next set when the step must wait or join a CONTINUATION. */
static size_t
vln_http_v2_field_piece(vln_http_v2_connection_t *h2c, u_char *pos,
    u_char *end)
{
    // The least of three bounds: the input at hand, the rest of the string and the rest of the
    // frame. With 100, 30 and 12 bytes it gives 12. It may be 0, for an empty string or when the
    // input is used up; the callers then consume nothing and leave the decision to the step that
    // ends the piece.
    size_t  size;

    size = end - pos;

    if (size > h2c->state.field_rest) {
        size = h2c->state.field_rest;
    }

    if (size > h2c->state.length) {
        size = h2c->state.length;
    }

    return size;
}


/* The end of a string's piece: complete, more in a CONTINUATION, a
 * frame too short, or more input to wait for. */
static u_char *
vln_http_v2_field_piece_done(vln_http_v2_connection_t *h2c, u_char *pos,
    u_char *end, vln_http_v2_handler_pt handler)
{
    if (h2c->state.field_rest == 0) {
        // A skipped string has no buffer to terminate.
        if (h2c->state.field_start) {
            *h2c->state.field_end = '\0';
        }

        return vln_http_v2_state_process_header(h2c, pos, end);
    }

    // The string is not complete though the frame has bytes left, so it was the input that ran
    // out. The handler is resumed with field_rest and field_end where they stand.
    if (h2c->state.length) {
        return vln_http_v2_state_headers_save(h2c, pos, end, handler);
    }

    // The frame is used up in the middle of a string and no other may follow.
    if (h2c->state.flags & VLN_HTTP_V2_END_HEADERS_FLAG) {
        vln_log_error(VLN_LOG_INFO, h2c->connection->log, 0,
                      "client sent header field with incorrect length");

        return vln_http_v2_connection_error(h2c, VLN_HTTP_V2_SIZE_ERROR);
    }

    // state.length is 0 here, so there are no leftover bytes to carry over to the next frame.
    return vln_http_v2_handle_continuation(h2c, pos, end, handler);
}


// Decodes one piece of a Huffman string. A code may be split between pieces, so the decoder's
// state is kept in field_state, and field_end moves on by what was written.
static u_char *
vln_http_v2_state_field_huff(vln_http_v2_connection_t *h2c, u_char *pos,
    u_char *end)
{
    size_t  size;

    size = vln_http_v2_field_piece(h2c, pos, end);

    if (vln_http_huff_decode(&h2c->state.field_state, pos, size,
                             &h2c->state.field_end,
                             h2c->state.field_rest == size,
                             h2c->connection->log)
        != VLN_OK)
    {
        vln_log_error(VLN_LOG_INFO, h2c->connection->log, 0,
                      "client sent invalid encoded header field");

        return vln_http_v2_connection_error(h2c, VLN_HTTP_V2_COMP_ERROR);
    }

    pos += size;

    h2c->state.field_rest -= size;
    h2c->state.length -= size;

    return vln_http_v2_field_piece_done(h2c, pos, end,
                                        vln_http_v2_state_field_huff);
}


// Appends one piece of a raw string at field_end; the buffer was sized for the whole string, and a
// piece is never longer than field_rest.
static u_char *
vln_http_v2_state_field_raw(vln_http_v2_connection_t *h2c, u_char *pos,
    u_char *end)
{
    size_t  size;

    size = vln_http_v2_field_piece(h2c, pos, end);

    h2c->state.field_end = vln_cpymem(h2c->state.field_end, pos, size);

    pos += size;

    h2c->state.field_rest -= size;
    h2c->state.length -= size;

    return vln_http_v2_field_piece_done(h2c, pos, end,
                                        vln_http_v2_state_field_raw);
}


// Consumes the string with the same accounting as the other two readers, so the block stays in
// step; the full length was saved in field_skip, as field_rest runs down to 0.
static u_char *
vln_http_v2_state_field_skip(vln_http_v2_connection_t *h2c, u_char *pos,
    u_char *end)
{
    size_t  size;

    size = vln_http_v2_field_piece(h2c, pos, end);

    pos += size;

    h2c->state.field_rest -= size;
    h2c->state.length -= size;

    return vln_http_v2_field_piece_done(h2c, pos, end,
                                        vln_http_v2_state_field_skip);
}


/* The length of the string just read; a skipped one was not kept. */
static size_t
vln_http_v2_field_len(vln_http_v2_connection_t *h2c)
{
    if (h2c->state.field_start == NULL) {
        return h2c->state.field_skip;
    }

    return h2c->state.field_end - h2c->state.field_start;
}


// Entered after each string and after each fully indexed field. A name only gets recorded and
// sends control back for its value; once the field is whole, it is charged to the limit, added to
// the table if asked, and then given to the request, in that order.
static u_char *
vln_http_v2_state_process_header(vln_http_v2_connection_t *h2c, u_char *pos,
    u_char *end)
{
    size_t                  len;
    vln_int_t               rc;
    vln_http_request_t     *r;
    vln_http_v2_header_t   *header;

    header = &h2c->state.header;

    if (h2c->state.parse_name) {
        h2c->state.parse_name = 0;

        header->name.len = vln_http_v2_field_len(h2c);
        header->name.data = h2c->state.field_start;

        // A skipped name is tested as well, by its saved length.
        if (header->name.len == 0) {
            vln_log_error(VLN_LOG_INFO, h2c->connection->log, 0,
                          "client sent zero header name length");

            return vln_http_v2_connection_error(h2c,
                                                VLN_HTTP_V2_PROTOCOL_ERROR);
        }

        return vln_http_v2_state_field_len(h2c, pos, end);
    }

    if (h2c->state.parse_value) {
        h2c->state.parse_value = 0;

        header->value.len = vln_http_v2_field_len(h2c);
        header->value.data = h2c->state.field_start;
    }

    len = header->name.len + header->value.len;

    // Indexed fields are charged in full too: one byte that refers to an entry with a name of 6
    // and a value of 4000 takes 4006 from the limit. Testing first keeps the unsigned subtraction
    // from wrapping.
    if (len > h2c->state.header_limit) {
        vln_log_error(VLN_LOG_INFO, h2c->connection->log, 0,
                      "client sent too large header");

        return vln_http_v2_connection_error(h2c,
                                            VLN_HTTP_V2_ENHANCE_YOUR_CALM);
    }

    h2c->state.header_limit -= len;

    // Done before the stream is looked at and before validation, because the client has added the
    // entry on its side whatever becomes of the request.
    if (h2c->state.index) {
        if (vln_http_v2_add_header(h2c, header) != VLN_OK) {
            return vln_http_v2_connection_error(h2c,
                                                VLN_HTTP_V2_INTERNAL_ERROR);
        }

        // Cleared for the next field, which sets it only if it is itself to be indexed.
        h2c->state.index = 0;
    }

    if (h2c->state.stream == NULL) {
        return vln_http_v2_state_header_complete(h2c, pos, end);
    }

    r = h2c->state.stream->request;

    rc = vln_http_v2_validate_header(r, header);

    if (rc != VLN_OK) {
        if (rc == VLN_DECLINED) {
            /* the request was finalized: decode the rest without it */
            goto error;
        }

        return vln_http_v2_connection_error(h2c, VLN_HTTP_V2_INTERNAL_ERROR);
    }

    // Pseudo headers such as ":path" start with a colon. The first byte can be read here, as names
    // are not skipped while there is a stream.
    if (header->name.data[0] == ':') {
        rc = vln_http_v2_pseudo_header(r, header);

        if (rc == VLN_OK) {
            vln_log_debug(VLN_LOG_DEBUG_HTTP, h2c->connection->log, 0,
                          "http2 header: \":%V: %V\"",
                          &header->name, &header->value);

            return vln_http_v2_state_header_complete(h2c, pos, end);
        }

        if (rc == VLN_ABORT) {
            goto error;
        }

        // Of the failures that leave the connection open, this is the one where the request is
        // finalized here; for VLN_ABORT it is only detached.
        if (rc == VLN_DECLINED) {
            vln_http_finalize_request(r, VLN_HTTP_BAD_REQUEST);
            goto error;
        }

        return vln_http_v2_connection_error(h2c, VLN_HTTP_V2_INTERNAL_ERROR);
    }

    rc = vln_http_v2_add_header_line(r, header);

    if (rc == VLN_OK) {
        return vln_http_v2_state_header_complete(h2c, pos, end);
    }

    if (rc == VLN_ABORT) {
        goto error;
    }

    return vln_http_v2_connection_error(h2c, VLN_HTTP_V2_INTERNAL_ERROR);

error:

    // Detaches the request but goes on with the block: later fields still update the table, plain
    // literals are skipped, and the request is not run at the end.
    h2c->state.stream = NULL;

    return vln_http_v2_state_header_complete(h2c, pos, end);
}


// Decides what follows a field: another field, a CONTINUATION frame or the end of the block.
static u_char *
vln_http_v2_state_header_complete(vln_http_v2_connection_t *h2c,
    u_char *pos, u_char *end)
{
    vln_http_v2_stream_t  *stream;

    if (h2c->state.length) {
        // Returning to the caller, rather than calling the next step directly, keeps the stack
        // from growing with the number of fields.
        if (end - pos > 0) {
            h2c->state.handler = vln_http_v2_state_header_block;
            return pos;
        }

        return vln_http_v2_state_headers_save(h2c, pos, end,
                                              vln_http_v2_state_header_block);
    }

    // The frame ended exactly between two fields. This step is resumed after the join: if the new
    // frame has bytes, it goes on to the next field, and if it is empty, it looks at the flags
    // again.
    if (!(h2c->state.flags & VLN_HTTP_V2_END_HEADERS_FLAG)) {
        return vln_http_v2_handle_continuation(h2c, pos, end,
                                             vln_http_v2_state_header_complete);
    }

    stream = h2c->state.stream;

    // The request is run only when its whole block has been read, and not at all if it was refused
    // or detached.
    if (stream) {
        vln_http_v2_run_request(stream->request);
    }

    // Without a stream to own it, the pool of a refused block ends here.
    if (!h2c->state.keep_pool) {
        vln_destroy_pool(h2c->state.pool);
    }

    h2c->state.pool = NULL;
    h2c->state.keep_pool = 0;

    // What is left of the padding still lies ahead of the next frame in the input.
    if (h2c->state.padding) {
        return vln_http_v2_state_skip_padded(h2c, pos, end);
    }

    return vln_http_v2_state_complete(h2c, pos, end);
}


// Joins the next frame to the current one, so that the interrupted step sees a single unbroken
// block. Up to len unread bytes of the old frame are moved over the padding and the new frame
// header, until they touch the new payload.
u_char *
vln_http_v2_handle_continuation(vln_http_v2_connection_t *h2c, u_char *pos,
    u_char *end, vln_http_v2_handler_pt handler)
{
    u_char    *p;
    size_t     len, skip;
    uint32_t   head;

    len = h2c->state.length;

    // The padding lies between the unread bytes and the next frame header. With len 2, padding 5
    // and 20 bytes of input, pos moves on by 5 and the 2 bytes are copied to just before the
    // header. If only 4 bytes are here, 2 of the padding are dropped and the other 3 wait for the
    // next call.
    if (h2c->state.padding && (size_t) (end - pos) > len) {
        skip = vln_min(h2c->state.padding, (end - pos) - len);

        h2c->state.padding -= skip;

        p = pos;
        pos += skip;
        // The two ranges overlap when len is greater than skip, hence memmove.
        vln_memmove(pos, p, len);
    }

    // The whole frame header must be here, behind the unread bytes. The padding dropped so far is
    // already taken off state.padding, so a repeated call does not drop it twice.
    if ((size_t) (end - pos) < len + VLN_HTTP_V2_FRAME_HEADER_SIZE) {
        return vln_http_v2_state_headers_save(h2c, pos, end, handler);
    }

    p = pos + len;

    head = vln_http_v2_parse_uint32(p);

    if (vln_http_v2_parse_type(head) != VLN_HTTP_V2_CONTINUATION_FRAME) {
        vln_log_error(VLN_LOG_INFO, h2c->connection->log, 0,
                      "client sent inappropriate frame while CONTINUATION "
                      "was expected");

        return vln_http_v2_connection_error(h2c, VLN_HTTP_V2_PROTOCOL_ERROR);
    }

    // Flags are added, not replaced: END_HEADERS may come with any of these frames, while those of
    // the HEADERS frame stay in force.
    h2c->state.flags |= p[4];

    if (h2c->state.sid != vln_http_v2_parse_sid(&p[5])) {
        vln_log_error(VLN_LOG_INFO, h2c->connection->log, 0,
                      "client sent CONTINUATION frame with incorrect "
                      "identifier");

        return vln_http_v2_connection_error(h2c, VLN_HTTP_V2_PROTOCOL_ERROR);
    }

    /* the rest of the frame moves next to the new payload */

    head = vln_http_v2_parse_length(p);

    p = pos;
    pos += VLN_HTTP_V2_FRAME_HEADER_SIZE;

    // With 2 unread bytes and a header of 9, they go from offsets 0 and 1 to 9 and 10, and the new
    // payload starts at 11. state.length then covers both parts.
    vln_memmove(pos, p, len);

    h2c->state.length += head;

    if (h2c->state.stream) {
        h2c->state.stream->request->request_length += head;
    }

    // Possible only when no bytes were carried over and none of the payload has arrived: the
    // handler must wait, as it would have nothing to read.
    if (pos == end) {
        return vln_http_v2_state_headers_save(h2c, pos, end, handler);
    }

    /* the reader's loop goes on with the interrupted step */
    h2c->state.handler = handler;

    return pos;
}
