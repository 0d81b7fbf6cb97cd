/*
 * The request towards a gRPC upstream: the preface and HEADERS block
 * built in one buffer sized in advance, and the output filter that sends
 * it, the queued control frames and the body as DATA frames within the
 * peer's windows.
 *
 * Body bytes are never copied: each DATA frame is a 9-byte head and a
 * narrowed copy of the body buffer record.  The body's own buffer is
 * marked consumed only once the copy reaching its end has been sent,
 * since the body reader refills a buffer as soon as it looks empty.
 */
#include "vln_http_grpc_module.h"


// Turns a proxied request into HTTP/2 bytes in two stages. First, vln_http_grpc_create_request
// gathers method, path, host, header rows and body into a vln_http_grpc_request_t, and
// vln_http_grpc_build_request measures and writes them, leaving the chain in u->request_bufs with
// stream id 1. Later the output filter binds the request to its connection's record, patches the
// stream ids and moves buffers from ctx->in through the writer to ctx->busy, and from there heads
// and control frames return to ctx->free. The connection record holds the shared send window and
// the last stream id for successive requests, while ctx holds one stream's window and queues.
static const u_char  vln_http_grpc_preface[VLN_HTTP_GRPC_PREFACE_LEN] = {
    'P', 'R', 'I', ' ', '*', ' ', 'H', 'T', 'T', 'P', '/', '2', '.', '0',
    '\r', '\n', '\r', '\n', 'S', 'M', '\r', '\n', '\r', '\n',

    /* SETTINGS: no dynamic table, no push, the largest stream window */
    0x00, 0x00, 0x12, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x02, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x04, 0x7f, 0xff, 0xff, 0xff,

    /* WINDOW_UPDATE: the connection window raised to the largest */
    0x00, 0x00, 0x04, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x7f, 0xff, 0x00, 0x00
};


static void
vln_http_grpc_conn_cleanup(void *data)
{
    /* only a marker: the record is found again by this handler */
    (void) data;
}


/* Fields that describe one hop of HTTP/1.x and have no place in an
 * HTTP/2 request. */
static vln_uint_t
vln_http_grpc_hop_field(vln_str_t *name)
{
    static vln_str_t  hop[] = {
        vln_string("connection"), vln_string("proxy-connection"),
        vln_string("keep-alive"), vln_string("transfer-encoding"),
        vln_string("upgrade"), vln_null_string
    };

    vln_str_t  *h;

    // The null string at the end has length 0, which stops the loop. Lengths are compared first,
    // so a mere prefix such as "keep" does not match, while "Keep-Alive" does whatever its case.
    for (h = hop; h->len; h++) {
        if (h->len == name->len
            && vln_strncasecmp(h->data, name->data, name->len) == 0)
        {
            return 1;
        }
    }

    return 0;
}


/* The values of the header table for this request (empty: not sent),
 * and the bytes they need.  VLN_OK or VLN_ERROR. */
static vln_int_t
vln_http_grpc_eval_headers(vln_http_request_t *r, vln_http_grpc_request_t *rq,
    vln_str_t **values, size_t *len, size_t *longest)
{
    size_t                   j;
    vln_uint_t               i, n;
    vln_str_t               *v;
    vln_http_grpc_header_t  *h;

    n = rq->rows->nelts;
    h = (vln_http_grpc_header_t *) rq->rows->elts;

    // Zeroed, so a row skipped below keeps length 0, which vln_http_grpc_write_fields reads as
    // "not sent". The extra element keeps the size above zero when the table is empty.
    v = (vln_str_t *) vln_pcalloc(r->pool, (n + 1) * sizeof(vln_str_t));
    if (v == NULL) {
        return VLN_ERROR;
    }

    for (i = 0; i < n; i++) {
        if (h[i].value == NULL) {
            continue;
        }

        if (rq->hop_fields && vln_http_grpc_hop_field(&h[i].name)) {
            continue;
        }

        if (rq->host && h[i].name.len == 4
            && vln_strncasecmp(h[i].name.data, (u_char *) "host", 4) == 0)
        {
            /* :authority carries the host */
            continue;
        }

        if (vln_http_complex_value(r, h[i].value, &v[i]) != VLN_OK) {
            return VLN_ERROR;
        }

        // A bad value drops its field and the request goes on, unlike the length checks below,
        // which fail the request. Setting the length to 0 before the bytes are counted keeps the
        // measured and the written fields the same.
        for (j = 0; j < v[i].len; j++) {
            if (v[i].data[j] == CR || v[i].data[j] == LF
                || v[i].data[j] == '\0')
            {
                /* a decoded variable must not make a field HTTP/2
                 * forbids */
                vln_log_error(VLN_LOG_WARN, r->connection->log, 0,
                              "header \"%V\" not sent upstream: its value "
                              "holds CR, LF or NUL", &h[i].name);
                v[i].len = 0;
                break;
            }
        }

        if (v[i].len == 0) {
            continue;
        }

        // Past these two checks the field is charged its name, its value and 9 bytes: one leading
        // byte and eight for the two length prefixes. For name "x-a" with value "1" that is 3 + 1
        // + 9 = 13, while 7 are enough when both strings go plain, so the sum is an upper bound.
        if (h[i].name.len > VLN_HTTP_GRPC_MAX_FIELD) {
            vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                          "too long http2 header name");
            return VLN_ERROR;
        }

        if (v[i].len > VLN_HTTP_GRPC_MAX_FIELD) {
            vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                          "too long http2 header value");
            return VLN_ERROR;
        }

        *len += h[i].name.len + v[i].len + 9;
        *longest = vln_max(*longest, vln_max(h[i].name.len, v[i].len));
    }

    *values = v;

    return VLN_OK;
}


/* Whether a client field goes upstream: not one the table names. */
static vln_uint_t
vln_http_grpc_pass_field(vln_http_grpc_request_t *rq, vln_header_line_t *h)
{
    if (rq->hop_fields && vln_http_grpc_hop_field(&h->name)) {
        return 0;
    }

    // The lookup does not consult the evaluated values: a client field named in the hash stays out
    // even when the table's own row came out empty for this request.
    return vln_hash_find(rq->hash, vln_hash_key(h->lowcase_name, h->name.len),
                         h->lowcase_name, h->name.len)
           == NULL;
}


/* The client fields' bytes.  VLN_OK or VLN_ERROR. */
static vln_int_t
vln_http_grpc_measure_client(vln_http_request_t *r,
    vln_http_grpc_request_t *rq, size_t *len, size_t *longest)
{
    vln_uint_t          i;
    vln_list_part_t    *part;
    vln_header_line_t  *h;

    // The list is kept in parts: i counts within the current part and restarts at 0 when the walk
    // moves to the next one. vln_http_grpc_write_fields walks the list in the same way.
    part = &r->headers_in.headers.part;
    h = (vln_header_line_t *) part->elts;

    for (i = 0; /* void */; i++) {

        if (i >= part->nelts) {
            if (part->next == NULL) {
                break;
            }

            part = part->next;
            h = (vln_header_line_t *) part->elts;
            i = 0;
        }

        // The same test decides in vln_http_grpc_write_fields. If the two differed, fields would
        // be written for which no room was counted in the request buffer.
        if (!vln_http_grpc_pass_field(rq, &h[i])) {
            continue;
        }

        if (h[i].name.len > VLN_HTTP_GRPC_MAX_FIELD) {
            vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                          "too long http2 header name: \"%V\"", &h[i].name);
            return VLN_ERROR;
        }

        if (h[i].value.len > VLN_HTTP_GRPC_MAX_FIELD) {
            vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                          "too long http2 header value: \"%V: %V\"",
                          &h[i].name, &h[i].value);
            return VLN_ERROR;
        }

        *len += h[i].name.len + h[i].value.len + 9;
        *longest = vln_max(*longest, vln_max(h[i].name.len, h[i].value.len));
    }

    return VLN_OK;
}


/* The :path of a gRPC request: the client's URI as it came when it is
 * usable, else the parsed URI escaped where needed, with the
 * arguments. */
static vln_int_t
vln_http_grpc_path(vln_http_request_t *r, vln_str_t *path)
{
    size_t   escape;
    u_char  *p;

    // The path then shares the bytes of r->unparsed_uri; nothing is allocated or copied.
    if (r->valid_unparsed_uri) {
        *path = r->unparsed_uri;
        return VLN_OK;
    }

    // With a null destination the call counts the characters to escape, and each grows from one
    // byte to three, hence the factor 2. For URI "/a b" with arguments "x=1" the escape is 2 and
    // the length 4 + 2 + 4 = 10, which is "/a%20b?x=1".
    escape = 2 * vln_escape_uri(NULL, r->uri.data, r->uri.len,
                                VLN_ESCAPE_URI);

    path->len = r->uri.len + escape
                + (r->args.len ? r->args.len + 1 : 0);

    p = (u_char *) vln_pnalloc(r->pool, path->len + 1);
    if (p == NULL) {
        return VLN_ERROR;
    }

    path->data = p;

    if (escape) {
        p = (u_char *) vln_escape_uri(p, r->uri.data, r->uri.len,
                                      VLN_ESCAPE_URI);

    } else {
        p = vln_cpymem(p, r->uri.data, r->uri.len);
    }

    if (r->args.len) {
        *p++ = '?';
        p = vln_cpymem(p, r->args.data, r->args.len);
    }

    path->len = p - path->data;

    return VLN_OK;
}


// Cuts the header block that starts at head and ends at b->last into one HEADERS frame and as many
// CONTINUATION frames as needed, in place. The caller must have written the stream id and flags of
// the first head, and must leave room after b->last for one frame head per extra frame. With
// 16384-byte frames a 40000-byte block becomes pieces of 16384, 16384 and 7232 bytes.
void
vln_http_grpc_cut_block(u_char *head, vln_buf_t *b, uint32_t sid)
{
    u_char  *p, *last_head;
    size_t   len, chunk;

    len = b->last - head - VLN_HTTP_V2_FRAME_HEADER_SIZE;

    // Tracks the head of the final frame, since END_HEADERS may be set on that one alone. Its
    // flags are byte 4 of the head, after three length bytes and one type byte.
    last_head = head;

    if (len <= VLN_HTTP_V2_DEFAULT_FRAME_SIZE) {
        (void) vln_http_v2_write_len_and_type(head, (uint32_t) len,
                                              VLN_HTTP_V2_HEADERS_FRAME);
        head[4] |= VLN_HTTP_V2_END_HEADERS_FLAG;
        return;
    }

    (void) vln_http_v2_write_len_and_type(head, VLN_HTTP_V2_DEFAULT_FRAME_SIZE,
                                          VLN_HTTP_V2_HEADERS_FRAME);

    // The first byte that no longer fits the HEADERS frame; the first CONTINUATION head goes here.
    p = head + VLN_HTTP_V2_FRAME_HEADER_SIZE + VLN_HTTP_V2_DEFAULT_FRAME_SIZE;
    len -= VLN_HTTP_V2_DEFAULT_FRAME_SIZE;

    while (len) {
        chunk = vln_min(len, (size_t) VLN_HTTP_V2_DEFAULT_FRAME_SIZE);

        // Shifts the whole remaining tail by one frame head to open a gap at p. Source and
        // destination overlap, so a plain forward copy could destroy bytes not yet moved.
        vln_memmove(p + VLN_HTTP_V2_FRAME_HEADER_SIZE, p, b->last - p);
        b->last += VLN_HTTP_V2_FRAME_HEADER_SIZE;

        last_head = p;

        p = vln_http_v2_write_len_and_type(p, (uint32_t) chunk,
                                           VLN_HTTP_V2_CONTINUATION_FRAME);
        *p++ = VLN_HTTP_V2_NO_FLAG;
        p = vln_http_v2_write_sid(p, sid);

        p += chunk;
        len -= chunk;
    }

    // A block that reaches this point was longer than one frame, so the loop ran at least once and
    // last_head is a CONTINUATION frame.
    last_head[4] |= VLN_HTTP_V2_END_HEADERS_FLAG;
}


/* The header fields of the block at p.  Returns the end written. */
static u_char *
vln_http_grpc_write_fields(vln_http_request_t *r, vln_http_grpc_request_t *rq,
    u_char *p, vln_str_t *values, u_char *tmp)
{
    vln_uint_t               i;
    vln_list_part_t         *part;
    vln_header_line_t       *h;
    vln_http_grpc_header_t  *th;

    // The pseudo-header fields come first because HTTP/2 requires them ahead of regular fields.
    // GET and POST take one byte; another method takes one byte and an encoded string, which is
    // the case the caller reserved room for.
    if (rq->method.len == 3 && vln_strncmp(rq->method.data, "GET", 3) == 0) {
        *p++ = 0x82;

    } else if (rq->method.len == 4
               && vln_strncmp(rq->method.data, "POST", 4) == 0)
    {
        *p++ = 0x83;

    } else {
        *p++ = 0x42;
        p = vln_http_v2_string_encode(p, rq->method.data, rq->method.len,
                                      tmp, 0);
    }

    *p++ = r->upstream->ssl ? 0x87 : 0x86;

    if (rq->path.len == 1 && rq->path.data[0] == '/') {
        *p++ = 0x84;

    } else {
        *p++ = 0x44;
        p = vln_http_v2_string_encode(p, rq->path.data, rq->path.len, tmp, 0);
    }

    if (rq->host) {
        *p++ = 0x41;
        p = vln_http_v2_string_encode(p, rq->host->data, rq->host->len, tmp,
                                      0);
    }

    th = (vln_http_grpc_header_t *) rq->rows->elts;

    for (i = 0; i < rq->rows->nelts; i++) {
        // Covers rows that were skipped, evaluated to nothing or were rejected, none of which were
        // counted in the buffer size.
        if (values[i].len == 0) {
            continue;
        }

        vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                      "grpc header: \"%V: %V\"", &th[i].name, &values[i]);

        *p++ = 0;
        p = vln_http_v2_string_encode(p, th[i].name.data, th[i].name.len,
                                      tmp, 1);
        p = vln_http_v2_string_encode(p, values[i].data, values[i].len, tmp,
                                      0);
    }

    // The caller measures the client's fields under this same flag, so without it there is no room
    // for them in the buffer.
    if (!rq->pass_headers) {
        return p;
    }

    part = &r->headers_in.headers.part;
    h = (vln_header_line_t *) part->elts;

    for (i = 0; /* void */; i++) {

        if (i >= part->nelts) {
            if (part->next == NULL) {
                break;
            }

            part = part->next;
            h = (vln_header_line_t *) part->elts;
            i = 0;
        }

        if (!vln_http_grpc_pass_field(rq, &h[i])) {
            continue;
        }

        vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                      "grpc header: \"%V: %V\"", &h[i].name, &h[i].value);

        *p++ = 0;
        p = vln_http_v2_string_encode(p, h[i].name.data, h[i].name.len, tmp,
                                      1);
        p = vln_http_v2_string_encode(p, h[i].value.data, h[i].value.len, tmp,
                                      0);
    }

    return p;
}


/* Copies of the body's buffer records after cl (the whole body was
 * read); the last one ends the request.  VLN_OK or VLN_ERROR. */
static vln_int_t
vln_http_grpc_chain_body(vln_http_request_t *r, vln_chain_t *cl,
    vln_chain_t *body)
{
    vln_buf_t     *nb;
    vln_chain_t  **ll;

    ll = &cl->next;

    for ( /* void */ ; body; body = body->next) {
        // Both allocations are made before the single check. A failed link leaves a null in *ll,
        // so the chain stays properly ended.
        nb = vln_calloc_buf(r->pool);
        *ll = vln_alloc_chain_link(r->pool);
        if (nb == NULL || *ll == NULL) {
            return VLN_ERROR;
        }

        /* start at the data, so that a retry rewinds to the body alone */
        *nb = *body->buf;
        // These copies are the records the output filter later marks consumed through shadow, so
        // the positions in the request body's own buffers stay untouched and the body can be sent
        // again.
        nb->start = nb->pos;
        nb->shadow = NULL;
        // An end mark copied from the original record is cleared here, so that the one set after
        // the loop is the sole end of the request.
        nb->last_buf = 0;

        (*ll)->buf = nb;
        (*ll)->next = NULL;
        cl = *ll;
        ll = &(*ll)->next;
    }

    cl->buf->last_buf = 1;

    return VLN_OK;
}


// Works in two passes, measuring and then writing, and relies on both picking the same fields. The
// body source is chosen in the order set_body, body, body_follows, none. On VLN_ERROR
// u->request_bufs is left as it was, since it is assigned after the last step that can fail.
vln_int_t
vln_http_grpc_build_request(vln_http_request_t *r, vln_http_grpc_request_t *rq)
{
    size_t                     len, longest;
    u_char                    *p, *head, *tmp;
    vln_buf_t                 *b, *sb;
    vln_str_t                 *values;
    vln_chain_t               *cl, *last;
    vln_http_upstream_t       *u;

    u = r->upstream;

    // Counts the connection preface and the head of the HEADERS frame; the fields are added below.
    len = VLN_HTTP_GRPC_PREFACE_LEN + VLN_HTTP_V2_FRAME_HEADER_SIZE;
    longest = 0;

    if (rq->method.len > VLN_HTTP_GRPC_MAX_FIELD) {
        vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                      "too long http2 method: \"%V\"", &rq->method);
        return VLN_ERROR;
    }

    // Room for the longest form of the method: a leading byte, a length prefix and the text. GET
    // and POST use just one of these bytes.
    len += 1 + VLN_HTTP_V2_INT_OCTETS + rq->method.len;
    longest = rq->method.len;

    len += 1;   /* :scheme */

    if (rq->path.len > VLN_HTTP_GRPC_MAX_FIELD) {
        vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                      "too long http2 URI");
        return VLN_ERROR;
    }

    len += 1 + VLN_HTTP_V2_INT_OCTETS + rq->path.len;
    longest = vln_max(longest, rq->path.len);

    if (rq->host) {
        if (rq->host->len > VLN_HTTP_GRPC_MAX_FIELD) {
            vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                          "too long http2 host: \"%V\"", rq->host);
            return VLN_ERROR;
        }

        len += 1 + VLN_HTTP_V2_INT_OCTETS + rq->host->len;
        longest = vln_max(longest, rq->host->len);
    }

    if (vln_http_grpc_eval_headers(r, rq, &values, &len, &longest)
        != VLN_OK)
    {
        return VLN_ERROR;
    }

    if (rq->pass_headers
        && vln_http_grpc_measure_client(r, rq, &len, &longest) != VLN_OK)
    {
        return VLN_ERROR;
    }

    /* room for the CONTINUATION heads of a long block */
    len += VLN_HTTP_V2_FRAME_HEADER_SIZE
           * (len / VLN_HTTP_V2_DEFAULT_FRAME_SIZE + 1);

    // The reserve added above is generous. A total of 40000 gains 9 * (2 + 1) = 27 bytes, while
    // cutting it opens at most two gaps of 9 bytes.
    b = vln_create_temp_buf(r->pool, len);
    // One scratch area, as large as the longest string met while measuring, is shared by all the
    // string encodings, which run one after another.
    tmp = (u_char *) vln_pnalloc(r->pool, longest + 1);
    if (b == NULL || tmp == NULL) {
        return VLN_ERROR;
    }

    b->last = vln_cpymem(b->last, vln_http_grpc_preface,
                         VLN_HTTP_GRPC_PREFACE_LEN);

    // The head's place is kept because the block's length is not known yet: it is written with
    // length 0, and vln_http_grpc_cut_block fills in the real one.
    head = b->last;

    p = vln_http_v2_write_len_and_type(head, 0, VLN_HTTP_V2_HEADERS_FRAME);
    *p++ = VLN_HTTP_V2_NO_FLAG;
    // Stream id 1 is provisional. vln_http_grpc_rewrite_ids replaces it once the connection, and
    // so the real id, is known.
    p = vln_http_v2_write_sid(p, 1);

    b->last = vln_http_grpc_write_fields(r, rq, p, values, tmp);

    vln_http_grpc_cut_block(head, b, 1);

    cl = vln_alloc_chain_link(r->pool);
    if (cl == NULL) {
        return VLN_ERROR;
    }

    cl->buf = b;
    cl->next = NULL;

    // The buffer points at the configured bytes without copying them. With an empty string its
    // size is 0 and last_buf is set, so the output filter ends the stream with an empty DATA
    // frame.
    if (rq->set_body) {
        /* the configured body follows in a buffer of its own */
        sb = vln_calloc_buf(r->pool);
        cl->next = vln_alloc_chain_link(r->pool);
        if (sb == NULL || cl->next == NULL) {
            return VLN_ERROR;
        }

        sb->start = rq->set_body->data;
        sb->pos = sb->start;
        sb->last = sb->start + rq->set_body->len;
        sb->memory = 1;
        sb->last_buf = 1;

        cl->next->buf = sb;
        cl->next->next = NULL;

    } else if (rq->body) {
        if (vln_http_grpc_chain_body(r, cl, rq->body) != VLN_OK) {
            return VLN_ERROR;
        }

    } else if (!rq->body_follows) {
        /* no body: the HEADERS frame ends the stream */
        head[4] |= VLN_HTTP_V2_END_STREAM_FLAG;
        // On the header buffer last_buf makes the output filter set output_closed at once. With
        // body_follows neither mark is set here, and the stream stays open until a later body
        // buffer carries last_buf.
        b->last_buf = 1;
    }

    for (last = cl; last->next; last = last->next) { /* void */ }
    last->buf->flush = 1;

    u->request_bufs = cl;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "grpc header: %uz bytes", (size_t) (b->last - b->pos));

    return VLN_OK;
}


// Needs the module context in place with its host, as a pointer to ctx->host is handed on. The
// finished chain is in r->upstream->request_bufs on VLN_OK.
vln_int_t
vln_http_grpc_create_request(vln_http_request_t *r)
{
    vln_http_grpc_ctx_t       *ctx;
    vln_http_grpc_request_t    rq;
    vln_http_grpc_loc_conf_t  *glcf;

    glcf = (vln_http_grpc_loc_conf_t *)
               r->loc_conf[vln_http_grpc_module.ctx_index];

    ctx = (vln_http_grpc_ctx_t *) r->ctx[vln_http_grpc_module.ctx_index];

    // Zeroing matters for the members not assigned below: set_body and hop_fields stay off for a
    // proxied request.
    vln_memzero(&rq, sizeof(vln_http_grpc_request_t));

    rq.method = r->method_name;

    if (vln_http_grpc_path(r, &rq.path) != VLN_OK) {
        return VLN_ERROR;
    }

    // When the configuration sets its own host, no :authority is written, and a "host" row of the
    // table is then sent as an ordinary field.
    rq.host = glcf->host_set ? NULL : &ctx->host;
    rq.rows = glcf->headers.entries;
    rq.hash = &glcf->headers.hash;
    rq.pass_headers = glcf->upstream.pass_request_headers;

    if (r->request_body_no_buffering) {
        /* the body reaches the output filter as it arrives */
        rq.body_follows = 1;

    } else if (r->request_body && r->request_body->bufs) {
        rq.body = r->request_body->bufs;
    }

    return vln_http_grpc_build_request(r, &rq);
}


// Binds the request to a connection record and gives the stream its id and windows. Three cases:
// no connection (a private record on the request pool), a cached connection (its existing record,
// next id), or a fresh one (a new record on the connection pool). Null means failed memory or a
// cached connection without a record.
vln_http_grpc_conn_t *
vln_http_grpc_get_connection_data(vln_http_request_t *r,
    vln_http_grpc_ctx_t *ctx, vln_peer_connection_t *pc)
{
    vln_connection_t      *c;
    vln_pool_cleanup_t    *cln;
    vln_http_grpc_conn_t  *h2c;

    c = pc->connection;

    if (c == NULL) {
        /* a stored answer replayed without a connection: stream id 0
         * takes frames of any stream */
        h2c = (vln_http_grpc_conn_t *) vln_pcalloc(r->pool,
                                                   sizeof(vln_http_grpc_conn_t));
        if (h2c == NULL) {
            return NULL;
        }

        h2c->init_window = VLN_HTTP_V2_DEFAULT_WINDOW;
        h2c->send_window = VLN_HTTP_V2_DEFAULT_WINDOW;
        h2c->recv_window = VLN_HTTP_V2_MAX_WINDOW;

        ctx->connection = h2c;
        ctx->id = 0;
        ctx->send_window = VLN_HTTP_V2_DEFAULT_WINDOW;
        ctx->recv_window = VLN_HTTP_V2_MAX_WINDOW;

        return h2c;
    }

    if (pc->cached) {

        /* a connection from the cache keeps its record on its pool */

        for (cln = c->pool->cleanup; cln; cln = cln->next) {
            // The cleanup handler's address serves as the key: it singles out this module's record
            // among the other cleanups on the connection pool.
            if (cln->handler == vln_http_grpc_conn_cleanup) {
                h2c = (vln_http_grpc_conn_t *) cln->data;
                goto found;
            }
        }

        vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                      "no connection data found for keepalive http2 "
                      "connection");
        return NULL;
    }

    // Allocated on the connection's pool, not the request's, so the record outlives this request
    // and can be found again when the connection is reused.
    cln = vln_pool_cleanup_add(c->pool, sizeof(vln_http_grpc_conn_t));
    if (cln == NULL) {
        return NULL;
    }

    cln->handler = vln_http_grpc_conn_cleanup;
    h2c = (vln_http_grpc_conn_t *) cln->data;

    h2c->init_window = VLN_HTTP_V2_DEFAULT_WINDOW;
    h2c->send_window = VLN_HTTP_V2_DEFAULT_WINDOW;
    h2c->recv_window = VLN_HTTP_V2_MAX_WINDOW;
    h2c->id = 1;
    h2c->table_cleared = 0;

    ctx->connection = h2c;
    ctx->id = 1;
    ctx->send_window = VLN_HTTP_V2_DEFAULT_WINDOW;
    ctx->recv_window = VLN_HTTP_V2_MAX_WINDOW;

    return h2c;

found:

    // Client streams have odd ids that must rise within a connection, so successive requests use
    // 1, 3, 5 and so on.
    h2c->id += 2;

    ctx->connection = h2c;
    ctx->id = h2c->id;
    // A new stream starts from the connection's init_window, while the connection's own send
    // window continues from what earlier streams left. The signed type lets the stream's window go
    // below zero.
    ctx->send_window = (int64_t) h2c->init_window;
    ctx->recv_window = VLN_HTTP_V2_MAX_WINDOW;

    return h2c;
}


// Hands out an empty 26-byte buffer, reused from ctx->free when possible. It holds control frames
// as well as DATA heads, and flush is set by default. Null means failed memory.
vln_chain_t *
vln_http_grpc_get_buf(vln_http_request_t *r, vln_http_grpc_ctx_t *ctx)
{
    u_char       *start;
    vln_buf_t    *b;
    vln_chain_t  *cl;

    cl = vln_chain_get_free_buf(r->pool, &ctx->free);
    if (cl == NULL) {
        return NULL;
    }

    b = cl->buf;
    start = b->start;

    if (start == NULL) {

        /* room for two WINDOW_UPDATE frames */

        start = (u_char *) vln_palloc(r->pool, 26);
        if (start == NULL) {
            return NULL;
        }
    }

    // Clears flags left from an earlier use, such as last_buf; the start address was saved above
    // so that the memory is kept.
    vln_memzero(b, sizeof(vln_buf_t));

    b->start = start;
    b->pos = start;
    b->last = start;
    b->end = start + 26;

    b->tag = (vln_buf_tag_t) &vln_http_grpc_body_output_filter;
    b->temporary = 1;
    b->flush = 1;

    return cl;
}


// Marks the connection reusable when the exchange has ended on both sides and nothing is queued or
// partly written. It can set keepalive but does not clear it, and it is called again after later
// sends because a condition may come true late.
void
vln_http_grpc_keepalive_check(vln_http_request_t *r, vln_http_grpc_ctx_t *ctx)
{
    // The next request on this connection would take id + 2, so that is the value compared with
    // the limit.
    if (ctx->done && ctx->in == NULL && ctx->out == NULL
        && ctx->output_closed && !ctx->output_blocked && !ctx->goaway
        && ctx->state == 0
        && ctx->connection
        && (!ctx->indexing || ctx->connection->table_cleared)
        && ctx->connection->id + 2 <= VLN_HTTP_GRPC_MAX_STREAM_ID)
    {
        /* a stream id past the largest would end the connection anyway */
        r->upstream->keepalive = 1;
    }
}


// Patches the stream id into each frame of the header buffer and chooses where sending starts. It
// works from b->start, not b->pos, so it can be repeated for a retry on another connection. The
// buffer must hold the preface followed by whole frames up to b->last.
void
vln_http_grpc_rewrite_ids(vln_http_grpc_ctx_t *ctx, vln_buf_t *b)
{
    u_char  *p;
    size_t   len;

    p = b->start + VLN_HTTP_GRPC_PREFACE_LEN;

    while (p + VLN_HTTP_V2_FRAME_HEADER_SIZE <= b->last) {
        len = vln_http_v2_parse_length(p);
        (void) vln_http_v2_write_sid(p + 5, (uint32_t) ctx->id);
        p += VLN_HTTP_V2_FRAME_HEADER_SIZE + len;
    }

    // Stream 1 is the first on its connection, so the preface must be sent. For id 3 it has
    // already gone out on that connection, and sending starts at the HEADERS frame.
    b->pos = b->start + (ctx->id == 1 ? 0 : VLN_HTTP_GRPC_PREFACE_LEN);
}


/* Cursor copies of the incoming records at the end of ctx->in: cutting
 * moves the copies on, the records themselves stay as the body reader
 * gave them.  VLN_OK or VLN_ERROR. */
static vln_int_t
vln_http_grpc_take_input(vln_http_request_t *r, vln_http_grpc_ctx_t *ctx,
    vln_chain_t *in)
{
    vln_buf_t     *b;
    vln_chain_t   *cl, **ll;

    // Finds the tail, so that new input queues behind bytes still waiting for window.
    for (ll = &ctx->in; *ll; ll = &(*ll)->next) { /* void */ }

    for ( /* void */ ; in; in = in->next) {
        cl = vln_alloc_chain_link(r->pool);
        b = vln_calloc_buf(r->pool);
        if (cl == NULL || b == NULL) {
            return VLN_ERROR;
        }

        *b = *in->buf;
        // The link back to the record is copied into each piece cut later, and lets
        // vln_http_grpc_release mark the record consumed.
        b->shadow = in->buf;
        b->tag = (vln_buf_tag_t) &vln_http_grpc_body_output_filter;
        b->last_shadow = 0;

        cl->buf = b;
        cl->next = NULL;
        *ll = cl;
        ll = &cl->next;
    }

    return VLN_OK;
}


/* A DATA frame head on the output chain.  Null: memory. */
static vln_chain_t *
vln_http_grpc_data_head(vln_http_request_t *r, vln_http_grpc_ctx_t *ctx,
    size_t len, u_char flags)
{
    u_char       *p;
    vln_chain_t  *cl;

    cl = vln_http_grpc_get_buf(r, ctx);
    if (cl == NULL) {
        return NULL;
    }

    p = cl->buf->last;
    p = vln_http_v2_write_len_and_type(p, (uint32_t) len,
                                       VLN_HTTP_V2_DATA_FRAME);
    *p++ = flags;
    p = vln_http_v2_write_sid(p, (uint32_t) ctx->id);
    cl->buf->last = p;
    // vln_http_grpc_get_buf sets flush, which would push the 9-byte head out apart from its data;
    // the output filter sets flush on the end of the chain instead.
    cl->buf->flush = 0;

    return cl;
}


/* Cuts a piece of size bytes off the front of the cursor b into a
 * narrowed copy.  Null: memory. */
static vln_chain_t *
vln_http_grpc_data_piece(vln_http_request_t *r, vln_buf_t *b, size_t size)
{
    vln_buf_t    *nb;
    vln_chain_t  *cl;

    cl = vln_alloc_chain_link(r->pool);
    nb = vln_calloc_buf(r->pool);
    if (cl == NULL || nb == NULL) {
        return NULL;
    }

    *nb = *b;
    nb->last_buf = 0;
    nb->flush = 0;
    // Decided before the cursor moves, while its size is still what remains. A record of 20000
    // bytes gives pieces of 16384 and 3616 bytes, and the second one gets the mark.
    nb->last_shadow = ((size_t) vln_buf_size(b) == size);

    if (vln_buf_in_memory(b)) {
        nb->last = nb->pos + size;
        b->pos += size;

        // A buffer may be in memory and in a file at once; both ranges advance together so that
        // they keep describing the same bytes.
        if (b->in_file) {
            nb->file_last = nb->file_pos + size;
            b->file_pos += size;
        }

    } else {
        nb->file_last = nb->file_pos + size;
        b->file_pos += size;
    }

    cl->buf = nb;
    cl->next = NULL;

    return cl;
}


/* Sent buffers back: control-frame buffers to free, narrowed copies
 * dropped (the one that reached a record's end marks it consumed). */
static void
vln_http_grpc_release(vln_http_request_t *r, vln_http_grpc_ctx_t *ctx)
{
    vln_buf_t    *b;
    vln_chain_t  *cl;

    while (ctx->busy) {
        cl = ctx->busy;
        b = cl->buf;

        // The busy chain is in sending order, so the first buffer with bytes left means that those
        // behind it are not done either.
        if (vln_buf_size(b) != 0) {
            break;
        }

        ctx->busy = cl->next;

        // The header buffer's copy also takes this branch, but its last_shadow is 0, so the
        // original record is not marked consumed and can be sent again on a retry.
        if (b->shadow) {
            if (b->last_shadow) {
                b->shadow->pos = b->shadow->last;
                b->shadow->file_pos = b->shadow->file_last;
            }

            vln_free_chain(r->pool, cl);
            continue;
        }

        // Puts heads and control frames back for vln_http_grpc_get_buf, which keeps their memory
        // and resets the rest.
        if (b->start && b->end - b->start == 26) {
            cl->next = ctx->free;
            ctx->free = cl;
            continue;
        }

        vln_free_chain(r->pool, cl);
    }
}


// Sends what the windows allow and keeps the rest in ctx->in. A null in is valid: it resumes
// queued body bytes and control frames. VLN_AGAIN means that the writer is blocked or that body
// bytes still wait for window.
vln_int_t
vln_http_grpc_body_output_filter(void *data, vln_chain_t *in)
{
    off_t                  size, limit;
    vln_int_t              rc;
    vln_uint_t             last, first;
    vln_buf_t             *b;
    vln_chain_t           *cl, *out, **ll, *last_head;
    vln_http_request_t    *r;
    vln_http_upstream_t   *u;
    vln_http_grpc_ctx_t   *ctx;

    r = (vln_http_request_t *) data;
    u = r->upstream;

    ctx = (vln_http_grpc_ctx_t *) r->ctx[vln_http_grpc_module.ctx_index];

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "grpc output filter");

    if (ctx->connection == NULL
        && vln_http_grpc_get_connection_data(r, ctx, &u->peer) == NULL)
    {
        return VLN_ERROR;
    }

    out = NULL;
    ll = &out;

    first = 0;

    if (!ctx->header_sent && in) {
        ctx->header_sent = 1;
        first = 1;

        // Must come before vln_http_grpc_take_input, whose copy takes over the start position
        // chosen here.
        vln_http_grpc_rewrite_ids(ctx, in->buf);

        if (in->buf->last_buf) {
            ctx->output_closed = 1;
        }
    }

    if (vln_http_grpc_take_input(r, ctx, in) != VLN_OK) {
        return VLN_ERROR;
    }

    /* the header block goes first, then the control frames */

    if (first) {
        // Taken out of ctx->in before the DATA loop, which would otherwise wrap the header block
        // in DATA frames and charge it to the windows.
        cl = ctx->in;
        ctx->in = cl->next;
        cl->next = NULL;
        cl->buf->flush = 1;
        *ll = cl;
        ll = &cl->next;
    }

    // Control frames are not subject to flow control, so they go out even when the limit below is
    // 0.
    if (ctx->out) {
        *ll = ctx->out;
        for (cl = ctx->out; cl->next; cl = cl->next) { /* void */ }
        ll = &cl->next;
        ctx->out = NULL;
    }

    // Body bytes must fit both windows. The stream's may be negative and then counts as 0: with
    // 65535 on the connection and -100 on the stream the limit is 0 and the body waits.
    limit = (off_t) vln_min(ctx->connection->send_window,
                            (uint64_t) vln_max(ctx->send_window, 0));

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "grpc output limit: %uz w:%z:%uz", (size_t) limit,
                  (ssize_t) ctx->send_window,
                  (size_t) ctx->connection->send_window);

    last = 0;
    last_head = NULL;

    while (ctx->in) {
        b = ctx->in->buf;
        size = vln_buf_size(b);

        // An emptied cursor is dropped before the limit is tested. With a limit of 100 and a final
        // record of 100 bytes, one piece uses up the window, and the next round still sees the end
        // of the body and lets the stream close.
        if (size == 0) {
            if (b->last_buf) {
                last = 1;
            }

            cl = ctx->in;
            ctx->in = cl->next;
            vln_free_chain(r->pool, cl);
            continue;
        }

        if (limit == 0) {
            break;
        }

        size = vln_min(size, (off_t) VLN_HTTP_V2_DEFAULT_FRAME_SIZE);
        size = vln_min(size, limit);

        last_head = vln_http_grpc_data_head(r, ctx, (size_t) size, 0);
        if (last_head == NULL) {
            return VLN_ERROR;
        }

        *ll = last_head;
        ll = &last_head->next;

        cl = vln_http_grpc_data_piece(r, b, (size_t) size);
        if (cl == NULL) {
            return VLN_ERROR;
        }

        *ll = cl;
        ll = &cl->next;

        // The size was cut to the limit, so neither window falls below zero here.
        limit -= size;
        ctx->send_window -= size;
        ctx->connection->send_window -= size;
    }

    if (last && ctx->in == NULL) {
        vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                      "grpc output last");

        ctx->output_closed = 1;

        if (last_head) {
            /* the last DATA frame is the tail of out: it ends the stream */
            last_head->buf->pos[4] |= VLN_HTTP_V2_END_STREAM_FLAG;

        } else {
            // No DATA frame was made in this call, as when the body's end arrives in an empty
            // buffer. A frame of length 0 uses no window, so it can go out even when the limit is
            // 0.
            cl = vln_http_grpc_data_head(r, ctx, 0,
                                         VLN_HTTP_V2_END_STREAM_FLAG);
            if (cl == NULL) {
                return VLN_ERROR;
            }

            *ll = cl;
            ll = &cl->next;
        }
    }

    if (out) {
        // The tail carries the flush for the whole chain, and last_buf once the request has been
        // sent in full.
        for (cl = out; cl->next; cl = cl->next) { /* void */ }
        cl->buf->flush = 1;

        if (ctx->output_closed && ctx->in == NULL) {
            cl->buf->last_buf = 1;
        }
    }

    rc = vln_chain_writer(&u->writer, out);

    if (rc == VLN_ERROR) {
        return VLN_ERROR;
    }

    /* the sent buffers, ours and the narrowed copies, are given back */

    for (ll = &ctx->busy; *ll; ll = &(*ll)->next) { /* void */ }
    *ll = out;

    vln_http_grpc_release(r, ctx);

    ctx->output_blocked = (rc == VLN_AGAIN);

    // The answer had already ended while the request was still being sent. Nothing more is to be
    // read, so the lengths are zeroed, reuse is checked again now that output has moved, and the
    // read event is posted so that the reading side runs once more.
    if (ctx->done) {
        u->length = 0;

        if (u->buffering && u->pipe) {
            u->pipe->length = 0;
        }

        vln_http_grpc_keepalive_check(r, ctx);
        vln_event_post(u->peer.connection->read, &vln_posted_events);
    }

    // The writer may have taken all it was given, but the request is not complete while body bytes
    // wait for window.
    if (ctx->in) {
        return VLN_AGAIN;
    }

    return rc;
}


// Sends control frames still queued when the answer is done; a non-empty ctx->out would otherwise
// keep vln_http_grpc_keepalive_check from allowing reuse.
void
vln_http_grpc_flush_control(vln_http_request_t *r, vln_http_grpc_ctx_t *ctx)
{
    vln_int_t             rc;
    vln_chain_t          *cl, *out, **ll;
    vln_http_upstream_t  *u;

    u = r->upstream;

    // With body bytes still queued or the writer blocked, the frames are left in ctx->out, which
    // the output filter sends on its next call.
    if (ctx == NULL || !ctx->done || ctx->out == NULL || ctx->in
        || ctx->output_blocked || u->peer.connection == NULL)
    {
        return;
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "grpc flush control frames");

    out = ctx->out;
    ctx->out = NULL;

    for (cl = out; cl->next; cl = cl->next) { /* void */ }
    cl->buf->flush = 1;

    rc = vln_chain_writer(&u->writer, out);

    for (ll = &ctx->busy; *ll; ll = &(*ll)->next) { /* void */ }
    *ll = out;

    vln_http_grpc_release(r, ctx);

    // VLN_AGAIN counts as failure here too. Setting output_blocked makes later keepalive checks
    // refuse the connection.
    if (rc != VLN_OK) {
        /* a partly written frame: the connection cannot serve another */
        ctx->output_blocked = 1;
        return;
    }

    vln_http_grpc_keepalive_check(r, ctx);
}
