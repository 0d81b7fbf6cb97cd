/*
 * The HTTP/2 server side: one vln_http_v2_connection_t per client
 * connection owns the socket, the frame reader, the HPACK decoding table
 * and the output queue; each client stream is an ordinary request of the
 * HTTP core on a stream connection of its own.
 *
 * The reader is a chain of resumable steps: a step consumes bytes of a
 * contiguous range and returns where it stopped; a step that needs more
 * than the range holds saves the unread tail (at most 16 bytes) with
 * itself as the step to resume with.  Everything runs in the worker's
 * one event-loop thread, which is what lets all connections of a worker
 * share one receive buffer.
 */
#ifndef VLN_HTTP_V2_H
#define VLN_HTTP_V2_H

#include "vln_http.h"


#define VLN_HTTP_V2_ALPN_PROTO           "\x02h2"

/* the client connection preface */
#define VLN_HTTP_V2_PREFACE              "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"

#define VLN_HTTP_V2_STATE_BUFFER_SIZE    16

#define VLN_HTTP_V2_DEFAULT_FRAME_SIZE   (1 << 14)
#define VLN_HTTP_V2_MAX_FRAME_SIZE       ((1 << 24) - 1)

#define VLN_HTTP_V2_INT_OCTETS           4
#define VLN_HTTP_V2_MAX_FIELD                                                 \
    (127 + (1 << (VLN_HTTP_V2_INT_OCTETS - 1) * 7) - 1)

#define VLN_HTTP_V2_STREAM_ID_SIZE       4

#define VLN_HTTP_V2_FRAME_HEADER_SIZE    9

/* frame types */
#define VLN_HTTP_V2_DATA_FRAME           0x0
#define VLN_HTTP_V2_HEADERS_FRAME        0x1
#define VLN_HTTP_V2_PRIORITY_FRAME       0x2
#define VLN_HTTP_V2_RST_STREAM_FRAME     0x3
#define VLN_HTTP_V2_SETTINGS_FRAME       0x4
#define VLN_HTTP_V2_PUSH_PROMISE_FRAME   0x5
#define VLN_HTTP_V2_PING_FRAME           0x6
#define VLN_HTTP_V2_GOAWAY_FRAME         0x7
#define VLN_HTTP_V2_WINDOW_UPDATE_FRAME  0x8
#define VLN_HTTP_V2_CONTINUATION_FRAME   0x9

/* frame flags */
#define VLN_HTTP_V2_NO_FLAG              0x00
#define VLN_HTTP_V2_ACK_FLAG             0x01
#define VLN_HTTP_V2_END_STREAM_FLAG      0x01
#define VLN_HTTP_V2_END_HEADERS_FLAG     0x04
#define VLN_HTTP_V2_PADDED_FLAG          0x08
#define VLN_HTTP_V2_PRIORITY_FLAG        0x20

#define VLN_HTTP_V2_MAX_WINDOW           ((1U << 31) - 1)
#define VLN_HTTP_V2_DEFAULT_WINDOW       65535

#define VLN_HTTP_V2_DEFAULT_WEIGHT       16

/* error codes */
#define VLN_HTTP_V2_NO_ERROR             0x0
#define VLN_HTTP_V2_PROTOCOL_ERROR       0x1
#define VLN_HTTP_V2_INTERNAL_ERROR       0x2
#define VLN_HTTP_V2_FLOW_CTRL_ERROR      0x3
#define VLN_HTTP_V2_SETTINGS_TIMEOUT     0x4
#define VLN_HTTP_V2_STREAM_CLOSED        0x5
#define VLN_HTTP_V2_SIZE_ERROR           0x6
#define VLN_HTTP_V2_REFUSED_STREAM       0x7
#define VLN_HTTP_V2_CANCEL               0x8
#define VLN_HTTP_V2_COMP_ERROR           0x9
#define VLN_HTTP_V2_CONNECT_ERROR        0xa
#define VLN_HTTP_V2_ENHANCE_YOUR_CALM    0xb
#define VLN_HTTP_V2_INADEQUATE_SECURITY  0xc
#define VLN_HTTP_V2_HTTP_1_1_REQUIRED    0xd

/* SETTINGS identifiers */
#define VLN_HTTP_V2_HEADER_TABLE_SIZE_SETTING  0x1
#define VLN_HTTP_V2_ENABLE_PUSH_SETTING        0x2
#define VLN_HTTP_V2_MAX_STREAMS_SETTING        0x3
#define VLN_HTTP_V2_INIT_WINDOW_SIZE_SETTING   0x4
#define VLN_HTTP_V2_MAX_FRAME_SIZE_SETTING     0x5

#define VLN_HTTP_V2_SETTINGS_PARAM_SIZE  6

/* frame records a connection may hold before it is a flood */
#define VLN_HTTP_V2_MAX_FRAMES           10000

/* closed priority nodes kept before the oldest is reused */
#define VLN_HTTP_V2_MAX_CLOSED_NODES     32

/* control frame: the 9-byte head and at most 15 payload bytes */
#define VLN_HTTP_V2_CONTROL_BUF_SIZE     24

/* the 0x2 bit of a stream connection's buffered bits: frames queued */
#define VLN_HTTP_V2_BUFFERED             0x02

/* the HPACK decoding table's storage */
#define VLN_HTTP_V2_TABLE_SIZE           4096

#define VLN_HTTP_V2_ROOT                 ((vln_http_v2_node_t *) -1)

/* results of the prefix-integer reader besides the value */
#define VLN_HTTP_V2_PARSE_AGAIN          (-2)
#define VLN_HTTP_V2_PARSE_TOO_LONG       (-3)
#define VLN_HTTP_V2_PARSE_ERROR          (-1)


typedef struct vln_http_v2_connection_s   vln_http_v2_connection_t;
typedef struct vln_http_v2_node_s         vln_http_v2_node_t;
typedef struct vln_http_v2_out_frame_s    vln_http_v2_out_frame_t;

typedef u_char *(*vln_http_v2_handler_pt)(vln_http_v2_connection_t *h2c,
    u_char *pos, u_char *end);


typedef struct {
    vln_str_t                        name;
    vln_str_t                        value;
} vln_http_v2_header_t;


typedef struct {
    vln_flag_t                       enable;
    size_t                           pool_size;
    vln_uint_t                       concurrent_streams;
    size_t                           preread_size;
    vln_uint_t                       streams_index_mask;
} vln_http_v2_srv_conf_t;


typedef struct {
    size_t                           chunk_size;
} vln_http_v2_loc_conf_t;


typedef struct {
    size_t                           recv_buffer_size;
    u_char                          *recv_buffer;
} vln_http_v2_main_conf_t;


typedef struct {
    uint64_t                         sid;
    size_t                           length;
    size_t                           padding;

    unsigned                         flags:8;

    unsigned                         incomplete:1;
    unsigned                         keep_pool:1;

    /* HPACK */
    unsigned                         parse_name:1;
    unsigned                         parse_value:1;
    unsigned                         index:1;
    vln_http_v2_header_t             header;
    size_t                           header_limit;
    u_char                           field_state;
    u_char                          *field_start;
    u_char                          *field_end;
    size_t                           field_rest;
    size_t                           field_skip;
    vln_pool_t                      *pool;

    vln_http_v2_stream_t            *stream;

    u_char                           buffer[VLN_HTTP_V2_STATE_BUFFER_SIZE];
    size_t                           buffer_used;
    vln_http_v2_handler_pt           handler;
} vln_http_v2_state_t;


typedef struct {
    vln_http_v2_header_t           **entries;

    uint64_t                         added;
    uint64_t                         deleted;
    uint64_t                         reused;
    uint64_t                         allocated;

    size_t                           size;
    size_t                           free;
    u_char                          *storage;
    u_char                          *pos;
} vln_http_v2_hpack_t;


struct vln_http_v2_connection_s {
    vln_connection_t                *connection;
    vln_http_connection_t           *http_connection;

    off_t                            total_bytes;
    off_t                            payload_bytes;

    vln_uint_t                       processing;
    vln_uint_t                       frames;
    vln_uint_t                       idle;
    vln_uint_t                       new_streams;
    vln_uint_t                       refused_streams;
    vln_uint_t                       priority_limit;

    size_t                           send_window;
    size_t                           recv_window;
    size_t                           init_window;

    size_t                           frame_size;

    vln_queue_t                      waiting;

    vln_http_v2_state_t              state;

    vln_http_v2_hpack_t              hpack;

    vln_pool_t                      *pool;

    vln_http_v2_out_frame_t         *free_frames;
    vln_connection_t                *free_fake_connections;

    vln_http_v2_node_t             **streams_index;

    vln_http_v2_out_frame_t         *last_out;

    vln_queue_t                      dependencies;
    vln_queue_t                      closed;

    vln_uint_t                       closed_nodes;
    vln_uint_t                       last_sid;

    time_t                           lingering_time;

    unsigned                         settings_ack:1;
    unsigned                         table_update:1;
    unsigned                         blocked:1;
    unsigned                         goaway:1;
};


struct vln_http_v2_node_s {
    vln_uint_t                       id;
    vln_http_v2_node_t              *index;
    vln_http_v2_node_t              *parent;
    vln_queue_t                      queue;
    vln_queue_t                      children;
    vln_queue_t                      reuse;
    vln_uint_t                       rank;
    vln_uint_t                       weight;
    double                           rel_weight;
    vln_http_v2_stream_t            *stream;
};


struct vln_http_v2_stream_s {
    vln_http_request_t              *request;
    vln_http_v2_connection_t        *connection;
    vln_http_v2_node_t              *node;

    vln_uint_t                       queued;

    /* may be negative after a SETTINGS change of the initial window */
    ssize_t                          send_window;
    size_t                           recv_window;

    vln_buf_t                       *preread;

    vln_uint_t                       frames;

    vln_http_v2_out_frame_t         *free_frames;
    vln_chain_t                     *free_frame_headers;
    vln_chain_t                     *free_bufs;

    vln_queue_t                      queue;

    vln_array_t                     *cookies;

    vln_pool_t                      *pool;

    unsigned                         waiting:1;
    unsigned                         blocked:1;
    unsigned                         exhausted:1;
    unsigned                         in_closed:1;
    unsigned                         out_closed:1;
    unsigned                         rst_sent:1;
    unsigned                         no_flow_control:1;
    unsigned                         skip_data:1;
    unsigned                         initialized:1;
};


struct vln_http_v2_out_frame_s {
    vln_http_v2_out_frame_t         *next;
    vln_chain_t                     *first;
    vln_chain_t                     *last;
    vln_int_t                      (*handler)(vln_http_v2_connection_t *h2c,
                                        vln_http_v2_out_frame_t *frame);

    vln_http_v2_stream_t            *stream;
    size_t                           length;

    unsigned                         blocked:1;
    unsigned                         fin:1;
};


extern vln_module_t  vln_http_v2_module;
extern vln_module_t  vln_http_v2_filter_module;


/* The settings of the default server of the connection's address. */
inline vln_http_v2_srv_conf_t *
vln_http_v2_srv_conf(vln_http_v2_connection_t *h2c)
{
    return (vln_http_v2_srv_conf_t *)
               h2c->http_connection->conf_ctx
                   ->srv_conf[vln_http_v2_module.ctx_index];
}

inline vln_http_core_srv_conf_t *
vln_http_v2_core_srv_conf(vln_http_v2_connection_t *h2c)
{
    return (vln_http_core_srv_conf_t *)
               h2c->http_connection->conf_ctx
                   ->srv_conf[vln_http_core_module.ctx_index];
}

inline vln_http_core_loc_conf_t *
vln_http_v2_core_loc_conf(vln_http_v2_connection_t *h2c)
{
    return (vln_http_core_loc_conf_t *)
               h2c->http_connection->conf_ctx
                   ->loc_conf[vln_http_core_module.ctx_index];
}


/* ---- byte order helpers of frame heads and payloads ---- */

inline uint32_t
vln_http_v2_parse_uint16(const u_char *p)
{
    return ((uint32_t) p[0] << 8) | p[1];
}

inline uint32_t
vln_http_v2_parse_uint32(const u_char *p)
{
    return ((uint32_t) p[0] << 24) | ((uint32_t) p[1] << 16)
           | ((uint32_t) p[2] << 8) | p[3];
}

inline u_char *
vln_http_v2_write_uint16(u_char *p, uint32_t v)
{
    *p++ = (u_char) (v >> 8);
    *p++ = (u_char) v;
    return p;
}

inline u_char *
vln_http_v2_write_uint32(u_char *p, uint32_t v)
{
    *p++ = (u_char) (v >> 24);
    *p++ = (u_char) (v >> 16);
    *p++ = (u_char) (v >> 8);
    *p++ = (u_char) v;
    return p;
}

#define vln_http_v2_parse_length(p)  (vln_http_v2_parse_uint32(p) >> 8)
#define vln_http_v2_parse_type(p)    ((p) & 0xff)
#define vln_http_v2_parse_sid(p)     (vln_http_v2_parse_uint32(p) & 0x7fffffff)
#define vln_http_v2_parse_window(p)  (vln_http_v2_parse_uint32(p) & 0x7fffffff)

/* writes the 24-bit length and the 8-bit type of a frame head */
inline u_char *
vln_http_v2_write_len_and_type(u_char *p, uint32_t len, uint32_t type)
{
    return vln_http_v2_write_uint32(p, (len << 8) | type);
}

#define vln_http_v2_write_sid  vln_http_v2_write_uint32


/* ---- HPACK (vln_http_v2_table.cpp, vln_http_v2_huff.cpp) ---- */

/* Name or value of static entry index, 1 to 61 (the caller checks). */
vln_str_t *vln_http_v2_get_static_name(vln_uint_t index);
vln_str_t *vln_http_v2_get_static_value(vln_uint_t index);

/*
 * Puts entry index of the static or dynamic table into the reader's
 * current field (the name only when name_only); dynamic entries are
 * copied, NUL-terminated, into the header-block pool.  VLN_OK, or
 * VLN_ERROR for an index of 0 or past the table (logged) or memory.
 */
vln_int_t vln_http_v2_get_indexed_header(vln_http_v2_connection_t *h2c,
    vln_uint_t index, vln_uint_t name_only);

/* Adds header to the dynamic table.  VLN_OK, or VLN_ERROR (memory). */
vln_int_t vln_http_v2_add_header(vln_http_v2_connection_t *h2c,
    vln_http_v2_header_t *header);

/* Applies a dynamic table size update.  VLN_ERROR above 4096 (logged). */
vln_int_t vln_http_v2_table_size(vln_http_v2_connection_t *h2c, size_t size);

/*
 * Writes the HPACK string literal of src[0..len) at dst (Huffman coded
 * when shorter, lower-cased when lower) and returns the end written.
 * tmp must hold len bytes.
 */
u_char *vln_http_v2_string_encode(u_char *dst, u_char *src, size_t len,
    u_char *tmp, vln_uint_t lower);

/* Writes value as an HPACK integer with a prefix of prefix bits; the
 * first byte's upper bits are left as they are in *pos. */
u_char *vln_http_v2_write_int(u_char *pos, vln_uint_t prefix,
    vln_uint_t value);

/*
 * Writes the Huffman code of src[0..len) at dst (lower-cased when
 * lower) and returns its length, or 0 when the code would not be
 * shorter than the text or the text is empty.
 */
size_t vln_http_huff_encode(u_char *src, size_t len, u_char *dst,
    vln_uint_t lower);

/*
 * Decodes a piece of a Huffman string: src[0..len) appended at *dst,
 * which advances; *state carries the decoder between pieces; last says
 * the piece ends the string.  VLN_OK, or VLN_ERROR for a bad code, EOS
 * or bad padding (debug-logged on log).
 */
vln_int_t vln_http_huff_decode(u_char *state, u_char *src, size_t len,
    u_char **dst, vln_uint_t last, vln_log_t *log);


/* ---- connection (vln_http_v2.cpp) ---- */

/* Takes the connection of rev over as an HTTP/2 connection. */
void vln_http_v2_init(vln_event_t *rev);

/* Ends the connection with GOAWAY(err); returns null for the steps. */
u_char *vln_http_v2_connection_error(vln_http_v2_connection_t *h2c,
    vln_uint_t err);

/* Sends GOAWAY(status) once, ends the streams and closes or lingers. */
void vln_http_v2_finalize_connection(vln_http_v2_connection_t *h2c,
    vln_uint_t status);

/* Moves an idle connection to keepalive, idle or lingering close. */
void vln_http_v2_handle_connection(vln_http_v2_connection_t *h2c);

/* The read handler of the client connection. */
void vln_http_v2_read_handler(vln_event_t *rev);

/* Posted when the last stream closed: goes on with the connection. */
void vln_http_v2_handle_connection_handler(vln_event_t *rev);

/* Reader plumbing shared by the step files. */
u_char *vln_http_v2_state_save(vln_http_v2_connection_t *h2c, u_char *pos,
    u_char *end, vln_http_v2_handler_pt handler);
u_char *vln_http_v2_state_headers_save(vln_http_v2_connection_t *h2c,
    u_char *pos, u_char *end, vln_http_v2_handler_pt handler);
u_char *vln_http_v2_state_complete(vln_http_v2_connection_t *h2c,
    u_char *pos, u_char *end);
u_char *vln_http_v2_state_skip(vln_http_v2_connection_t *h2c, u_char *pos,
    u_char *end);
u_char *vln_http_v2_state_skip_padded(vln_http_v2_connection_t *h2c,
    u_char *pos, u_char *end);
u_char *vln_http_v2_state_head(vln_http_v2_connection_t *h2c, u_char *pos,
    u_char *end);

/* Reader steps of the frame types, by file. */
u_char *vln_http_v2_state_data(vln_http_v2_connection_t *h2c, u_char *pos,
    u_char *end);
u_char *vln_http_v2_state_headers(vln_http_v2_connection_t *h2c,
    u_char *pos, u_char *end);
u_char *vln_http_v2_state_priority(vln_http_v2_connection_t *h2c,
    u_char *pos, u_char *end);
u_char *vln_http_v2_state_rst_stream(vln_http_v2_connection_t *h2c,
    u_char *pos, u_char *end);
u_char *vln_http_v2_state_window_update(vln_http_v2_connection_t *h2c,
    u_char *pos, u_char *end);
u_char *vln_http_v2_state_settings(vln_http_v2_connection_t *h2c,
    u_char *pos, u_char *end);
u_char *vln_http_v2_state_push_promise(vln_http_v2_connection_t *h2c,
    u_char *pos, u_char *end);
u_char *vln_http_v2_state_ping(vln_http_v2_connection_t *h2c, u_char *pos,
    u_char *end);
u_char *vln_http_v2_state_goaway(vln_http_v2_connection_t *h2c,
    u_char *pos, u_char *end);
u_char *vln_http_v2_state_continuation(vln_http_v2_connection_t *h2c,
    u_char *pos, u_char *end);

/* The prefix-integer reader: the value, or VLN_HTTP_V2_PARSE_*. */
vln_int_t vln_http_v2_parse_int(vln_http_v2_connection_t *h2c,
    u_char **pos, u_char *end, vln_uint_t prefix);


/* ---- control frames and the output queue (vln_http_v2_output.cpp) ---- */

vln_http_v2_out_frame_t *vln_http_v2_get_frame(
    vln_http_v2_connection_t *h2c, size_t length, vln_uint_t type,
    u_char flags, vln_uint_t sid);

vln_int_t vln_http_v2_send_goaway(vln_http_v2_connection_t *h2c,
    vln_uint_t status);
vln_int_t vln_http_v2_send_window_update(vln_http_v2_connection_t *h2c,
    vln_uint_t sid, size_t window);
vln_int_t vln_http_v2_send_rst_stream(vln_http_v2_connection_t *h2c,
    vln_uint_t sid, vln_uint_t status);
vln_int_t vln_http_v2_send_settings(vln_http_v2_connection_t *h2c);
vln_int_t vln_http_v2_settings_ack(vln_http_v2_connection_t *h2c);

/* Flushes the output queue: VLN_OK, VLN_AGAIN or VLN_ERROR (failed). */
vln_int_t vln_http_v2_send_output_queue(vln_http_v2_connection_t *h2c);

/* Completion handler of control frames. */
vln_int_t vln_http_v2_frame_handler(vln_http_v2_connection_t *h2c,
    vln_http_v2_out_frame_t *frame);

/* The three queue rules. */
void vln_http_v2_queue_frame(vln_http_v2_connection_t *h2c,
    vln_http_v2_out_frame_t *frame);
void vln_http_v2_queue_blocked_frame(vln_http_v2_connection_t *h2c,
    vln_http_v2_out_frame_t *frame);
void vln_http_v2_queue_ordered_frame(vln_http_v2_connection_t *h2c,
    vln_http_v2_out_frame_t *frame);

vln_http_v2_node_t *vln_http_v2_get_node_by_id(vln_http_v2_connection_t *h2c,
    vln_uint_t sid, vln_uint_t alloc);
void vln_http_v2_set_dependency(vln_http_v2_connection_t *h2c,
    vln_http_v2_node_t *node, vln_uint_t depend, vln_uint_t exclusive);
void vln_http_v2_waiting_queue(vln_http_v2_connection_t *h2c,
    vln_http_v2_stream_t *stream);


/* ---- streams (vln_http_v2_stream.cpp, vln_http_v2_headers.cpp) ---- */

vln_http_v2_stream_t *vln_http_v2_create_stream(vln_http_v2_connection_t *h2c);
vln_int_t vln_http_v2_terminate_stream(vln_http_v2_connection_t *h2c,
    vln_http_v2_stream_t *stream, vln_uint_t status);
void vln_http_v2_close_stream(vln_http_v2_stream_t *stream, vln_int_t rc);
void vln_http_v2_close_stream_handler(vln_event_t *ev);
void vln_http_v2_run_request(vln_http_request_t *r);
vln_int_t vln_http_v2_pseudo_header(vln_http_request_t *r,
    vln_http_v2_header_t *header);
vln_int_t vln_http_v2_validate_header(vln_http_request_t *r,
    vln_http_v2_header_t *header);
vln_int_t vln_http_v2_add_header_line(vln_http_request_t *r,
    vln_http_v2_header_t *header);
vln_uint_t vln_http_v2_keepalive_limits_reached(
    vln_http_v2_connection_t *h2c);
vln_int_t vln_http_v2_state_header_block_begin(vln_http_v2_connection_t *h2c,
    vln_uint_t status);
u_char *vln_http_v2_state_header_block(vln_http_v2_connection_t *h2c,
    u_char *pos, u_char *end);
u_char *vln_http_v2_handle_continuation(vln_http_v2_connection_t *h2c,
    u_char *pos, u_char *end, vln_http_v2_handler_pt handler);


/* ---- bodies and windows (vln_http_v2_body.cpp) ---- */

vln_int_t vln_http_v2_read_request_body(vln_http_request_t *r);
vln_int_t vln_http_v2_read_unbuffered_request_body(vln_http_request_t *r);
u_char *vln_http_v2_state_read_data(vln_http_v2_connection_t *h2c,
    u_char *pos, u_char *end);
/* Wakes a stream stopped by its send window. */
void vln_http_v2_wake_stream(vln_http_v2_stream_t *stream);


/* ---- the response (vln_http_v2_filter_module.cpp, ..._send.cpp) ---- */

vln_chain_t *vln_http_v2_send_chain(vln_connection_t *fc, vln_chain_t *in,
    off_t limit);
vln_int_t vln_http_v2_filter_send(vln_connection_t *fc,
    vln_http_v2_stream_t *stream);
vln_int_t vln_http_v2_filter_init(vln_http_request_t *r);
vln_http_v2_out_frame_t *vln_http_v2_create_headers_frame(
    vln_http_request_t *r, u_char *pos, u_char *end, vln_uint_t fin,
    vln_uint_t flush);
void vln_http_v2_set_headers_frame_handler(vln_http_v2_out_frame_t *frame);
vln_http_v2_out_frame_t *vln_http_v2_create_trailers_frame(
    vln_http_request_t *r);
/* Bytes of one header list written as literals; 0 when over-long. */
u_char *vln_http_v2_write_header_list(vln_http_request_t *r, u_char *pos,
    vln_list_t *list, u_char *tmp, const char *kind);
vln_int_t vln_http_v2_measure_header_list(vln_http_request_t *r,
    vln_list_t *list, size_t *len, size_t *tmp_len, const char *kind);


/* Whether HTTP/2 is on for the address or the server of hc. */
vln_uint_t vln_http_v2_enabled(vln_http_connection_t *hc);

#endif /* VLN_HTTP_V2_H */
