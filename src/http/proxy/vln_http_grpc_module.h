/*
 * gRPC to upstream servers: each request is one HTTP/2 stream over a
 * plain (prior knowledge) or TLS (ALPN "h2") connection, with the
 * request body and the response relayed unbuffered both ways.
 *
 * The HTTP/2 framing towards the upstream lives in the files of this
 * module: the request block writer and the body output filter
 * (vln_http_grpc_module_request.cpp), the frame reader with its HPACK
 * subset and control frames (vln_http_grpc_module_frames.cpp) and the
 * response header and body (vln_http_grpc_module_response.cpp).
 */
#ifndef VLN_HTTP_GRPC_MODULE_H
#define VLN_HTTP_GRPC_MODULE_H

#include "vln_http_upstream_common.h"
#include "vln_http_v2.h"


/* The longest method, URI, host, header name or value sent: what a
 * 4-byte HPACK length prefix holds (127 + 2^21 - 1 + ...). */
#define VLN_HTTP_GRPC_MAX_FIELD   2097278

/* Bytes of the connection preface: the magic, SETTINGS, WINDOW_UPDATE. */
#define VLN_HTTP_GRPC_PREFACE_LEN  64

/* Both receive windows are refilled to the maximum below this. */
#define VLN_HTTP_GRPC_WINDOW_LOW   536870911

/* Control frames taken while no output buffer is free, at most. */
#define VLN_HTTP_GRPC_MAX_PENDING  1000

/* The highest stream id; a connection would pass it is not reused. */
#define VLN_HTTP_GRPC_MAX_STREAM_ID  0x7fffffff


/* One `grpc_set_header` entry (or default) compiled: the name as sent
 * (lower case) and its value; a null value is never sent. */
typedef struct {
    vln_str_t                        name;
    vln_http_complex_value_t        *value;
} vln_http_grpc_header_t;


/* The compiled header table: entries in order and the hash of the
 * lower-cased names of all of them (client fields of these names are
 * not passed). */
typedef struct {
    vln_array_t                     *entries;   /* vln_http_grpc_header_t */
    vln_hash_t                       hash;
} vln_http_grpc_headers_t;


typedef struct {
    vln_http_upstream_conf_t         upstream;
    vln_http_upstream_ssl_conf_t     ssl_conf;

    vln_http_grpc_headers_t          headers;
    vln_array_t                     *headers_source;   /* vln_keyval_t */

    vln_str_t                        host;
    vln_uint_t                       host_set;

    vln_array_t                     *grpc_lengths;
    vln_array_t                     *grpc_values;

    vln_uint_t                       ssl;
} vln_http_grpc_loc_conf_t;


/* The HTTP/2 state of one upstream connection, kept on its pool so
 * that it survives in the connection cache. */
typedef struct {
    uint64_t                         init_window;
    uint64_t                         send_window;
    uint64_t                         recv_window;
    uint64_t                         id;

    /* the upstream said its table is 0 bytes, as we asked */
    vln_uint_t                       table_cleared;
} vln_http_grpc_conn_t;


typedef struct {
    vln_uint_t                       state;
    vln_uint_t                       frame_state;
    vln_uint_t                       fragment_state;

    vln_chain_t                     *in;
    vln_chain_t                     *out;

    vln_chain_t                     *free;
    vln_chain_t                     *busy;

    vln_http_grpc_conn_t            *connection;

    uint64_t                         id;

    uint64_t                         pings;
    uint64_t                         settings;

    int64_t                          length;

    int64_t                          send_window;
    uint64_t                         recv_window;

    uint64_t                         rest;
    uint64_t                         stream_id;
    u_char                           type;
    u_char                           flags;
    u_char                           padding;

    uint64_t                         error;
    uint64_t                         window_update;

    uint64_t                         setting_id;
    uint64_t                         setting_value;

    u_char                           ping_data[8];

    uint64_t                         index;
    vln_str_t                        name;
    vln_str_t                        value;

    u_char                          *field_end;
    uint64_t                         field_length;
    uint64_t                         field_rest;
    u_char                           field_state;

    /* the sizes of the trailer fields taken so far */
    uint64_t                         trailers_size;

    unsigned                         literal:1;
    unsigned                         field_huffman:1;

    unsigned                         header_sent:1;
    unsigned                         output_closed:1;
    unsigned                         output_blocked:1;
    unsigned                         parsing_headers:1;
    unsigned                         end_stream:1;
    unsigned                         done:1;
    unsigned                         status:1;
    unsigned                         rst:1;
    unsigned                         goaway:1;

    /* the upstream asked to index a field: unless it has said its
     * table is 0 bytes, it may be a peer that ignores our setting and
     * refers to the field in a later answer, so the connection is not
     * kept */
    unsigned                         indexing:1;

    /* the HTTP proxy's stream: a header with END_STREAM keeps its
     * Content-Length; head: a HEAD went out, no body is expected */
    unsigned                         proxy:1;
    unsigned                         head:1;

    vln_http_request_t              *request;

    vln_str_t                        host;
} vln_http_grpc_ctx_t;


extern vln_module_t  vln_http_grpc_module;


/* ---- the request (vln_http_grpc_module_request.cpp) ---- */

/* What the request block is built from. */
typedef struct {
    vln_str_t                        method;
    vln_str_t                        path;
    vln_str_t                       *host;        /* :authority; null: none */
    vln_array_t                     *rows;        /* vln_http_grpc_header_t */
    vln_hash_t                      *hash;        /* the rows' names */
    vln_chain_t                     *body;        /* the whole body, or null */
    vln_str_t                       *set_body;    /* a configured body */
    vln_uint_t                       pass_headers;
    /* the body comes later, as it is read */
    unsigned                         body_follows:1;
    /* leave out the fields of an HTTP/1.x hop (Connection...) */
    unsigned                         hop_fields:1;
} vln_http_grpc_request_t;

/*
 * Builds u->request_bufs from rq: the preface, the HEADERS block (cut
 * into CONTINUATION frames past 16384 bytes; END_STREAM when no body
 * comes) and the body records or the configured body.  Header values
 * holding CR, LF or NUL are not sent.  VLN_OK or VLN_ERROR.
 */
vln_int_t vln_http_grpc_build_request(vln_http_request_t *r,
    vln_http_grpc_request_t *rq);

/*
 * Builds the request into u->request_bufs: the preface, the HEADERS
 * block (cut into CONTINUATION frames past 16384 bytes) and, when the
 * whole body is at hand, copies of its buffers.  VLN_OK or VLN_ERROR.
 */
vln_int_t vln_http_grpc_create_request(vln_http_request_t *r);

/*
 * The upstream output filter (data: the request): the header block,
 * queued control frames, then the body as DATA frames under both send
 * windows, END_STREAM on the last.  VLN_OK, VLN_AGAIN or VLN_ERROR.
 */
vln_int_t vln_http_grpc_body_output_filter(void *data, vln_chain_t *in);

/*
 * The connection record of the request's upstream connection, found on
 * a cached connection's pool or made for a new one; the stream's id and
 * windows are set on first use.  Null after an error line.
 */
vln_http_grpc_conn_t *vln_http_grpc_get_connection_data(vln_http_request_t *r,
    vln_http_grpc_ctx_t *ctx, vln_peer_connection_t *pc);

/*
 * The block after the HEADERS head at head, up to b->last, as frames:
 * up to 16384 bytes in the HEADERS frame, the rest cut into CONTINUATION
 * frames of 16384 and a last one (heads inserted in place: b needs room
 * for them), END_HEADERS on the last frame.
 */
void vln_http_grpc_cut_block(u_char *head, vln_buf_t *b, uint32_t sid);

/* Writes ctx->id into every frame head of the header buffer b (a reused
 * connection has its next id) and skips the preface unless the stream
 * is the connection's first. */
void vln_http_grpc_rewrite_ids(vln_http_grpc_ctx_t *ctx, vln_buf_t *b);

/* A 26-byte control-frame buffer from ctx->free or new.  Null: memory. */
vln_chain_t *vln_http_grpc_get_buf(vln_http_request_t *r,
    vln_http_grpc_ctx_t *ctx);

/*
 * At the end of a response: control frames still queued (the SETTINGS
 * acknowledgement to a peer that answered at once) are written before
 * the connection is released, so that a complete exchange leaves it
 * reusable.  Nothing is done unless the stream is done and its output
 * idle; the connection is kept only when all of them went.
 */
void vln_http_grpc_flush_control(vln_http_request_t *r,
    vln_http_grpc_ctx_t *ctx);

/* Marks the connection reusable when the exchange ended cleanly. */
void vln_http_grpc_keepalive_check(vln_http_request_t *r,
    vln_http_grpc_ctx_t *ctx);


/* ---- the frame reader (vln_http_grpc_module_frames.cpp) ---- */

/* Reads a frame head.  VLN_OK (complete), VLN_AGAIN or VLN_ERROR. */
vln_int_t vln_http_grpc_parse_frame(vln_http_request_t *r,
    vln_http_grpc_ctx_t *ctx, vln_buf_t *b);

/*
 * The payload of a header block frame: one field per VLN_OK (in
 * ctx->name, ctx->value), VLN_HTTP_PARSE_HEADER_DONE at the end of the
 * block, VLN_AGAIN at the end of the frame or the input, VLN_ERROR.
 */
vln_int_t vln_http_grpc_parse_header(vln_http_request_t *r,
    vln_http_grpc_ctx_t *ctx, vln_buf_t *b);

/* The control frames, each possibly across reads.  VLN_OK when the
 * frame is complete, VLN_AGAIN, VLN_ERROR after an error line. */
vln_int_t vln_http_grpc_parse_rst_stream(vln_http_request_t *r,
    vln_http_grpc_ctx_t *ctx, vln_buf_t *b);
vln_int_t vln_http_grpc_parse_goaway(vln_http_request_t *r,
    vln_http_grpc_ctx_t *ctx, vln_buf_t *b);
vln_int_t vln_http_grpc_parse_window_update(vln_http_request_t *r,
    vln_http_grpc_ctx_t *ctx, vln_buf_t *b);
vln_int_t vln_http_grpc_parse_settings(vln_http_request_t *r,
    vln_http_grpc_ctx_t *ctx, vln_buf_t *b);
vln_int_t vln_http_grpc_parse_ping(vln_http_request_t *r,
    vln_http_grpc_ctx_t *ctx, vln_buf_t *b);

/* Queues the acknowledgement of the SETTINGS just read.  VLN_OK or
 * VLN_ERROR. */
vln_int_t vln_http_grpc_send_settings_ack(vln_http_request_t *r,
    vln_http_grpc_ctx_t *ctx);

/* Queues the PING acknowledgement.  VLN_OK or VLN_ERROR. */
vln_int_t vln_http_grpc_send_ping_ack(vln_http_request_t *r,
    vln_http_grpc_ctx_t *ctx);

/* Queues two WINDOW_UPDATEs refilling both receive windows.  VLN_OK or
 * VLN_ERROR. */
vln_int_t vln_http_grpc_send_window_update(vln_http_request_t *r,
    vln_http_grpc_ctx_t *ctx);

/* A control frame outside the header and body: acted on as both the
 * header reader and the body filter do.  VLN_OK, VLN_AGAIN, VLN_ERROR,
 * or VLN_DECLINED for a frame the caller handles itself. */
vln_int_t vln_http_grpc_control_frame(vln_http_request_t *r,
    vln_http_grpc_ctx_t *ctx, vln_buf_t *b);

/* Posts the upstream's write event (acknowledgements, window updates). */
void vln_http_grpc_post_write(vln_http_request_t *r);


/* ---- the response (vln_http_grpc_module_response.cpp) ---- */

vln_int_t vln_http_grpc_process_header(vln_http_request_t *r);
vln_int_t vln_http_grpc_reinit_request(vln_http_request_t *r);
vln_int_t vln_http_grpc_filter_init(void *data);
vln_int_t vln_http_grpc_filter(void *data, ssize_t bytes);

/*
 * The body frames in b (pos to last): VLN_OK with run set to the next
 * piece of DATA payload (b->pos moved past it), VLN_DONE when the input
 * is used up with the stream complete and nothing left to send (the
 * connection marked reusable when clean), VLN_AGAIN when the input is
 * used up otherwise, VLN_ERROR after an error line.
 */
vln_int_t vln_http_grpc_parse_body(vln_http_request_t *r,
    vln_http_grpc_ctx_t *ctx, vln_buf_t *b, vln_str_t *run);

#endif /* VLN_HTTP_GRPC_MODULE_H */
