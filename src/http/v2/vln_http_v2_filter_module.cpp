/*
 * The response of a stream request as HTTP/2 frames: the header into a
 * HEADERS block (with CONTINUATION frames at the client's frame size), a
 * 103 header into its own block, and the trailers into a last HEADERS
 * block.  The body goes out through the stream connection's chain
 * sender (vln_http_v2_send.cpp).
 *
 * Responses are encoded without a dynamic table: static names indexed,
 * values as literals, Huffman coded when that is shorter.
 */
#include "vln_http_v2.h"


/* "velno" Huffman coded */
#define VLN_HTTP_V2_SERVER_OFF   "\x84\xee\x5a\x2a\x3f"

/* "Accept-Encoding" Huffman coded */
#define VLN_HTTP_V2_VARY_ACCEPT_ENCODING                                      \
    "\x8b\x84\x84\x2d\x69\x5b\x05\x44\x3c\x86\xaa\x6f"

// Positions in the static table of HPACK. Entries 8 to 14 hold :status with the values 200, 204,
// 206, 304, 400, 404 and 500, in that order; of the other entries listed here the code uses the
// name alone.
#define VLN_HTTP_V2_STATUS_INDEX          8
#define VLN_HTTP_V2_CONTENT_LENGTH_INDEX  28
#define VLN_HTTP_V2_CONTENT_TYPE_INDEX    31
#define VLN_HTTP_V2_DATE_INDEX            33
#define VLN_HTTP_V2_LAST_MODIFIED_INDEX   44
#define VLN_HTTP_V2_LOCATION_INDEX        46
#define VLN_HTTP_V2_SERVER_INDEX          54
#define VLN_HTTP_V2_VARY_INDEX            59

// One byte stands for name and value: index 8 gives 136, which is :status 200. The second form
// gives the name by index and a literal value follows; its index must stay below 63 to fit in the
// byte, and 59 is the largest used.
#define vln_http_v2_indexed(i)      (128 + (i))
#define vln_http_v2_inc_indexed(i)  (64 + (i))

// The top bit of the length byte tells Huffman code from plain text, so RAW | 3 is simply the
// length 3. Such a single byte holds lengths up to 126.
#define VLN_HTTP_V2_ENCODE_RAW   0
#define VLN_HTTP_V2_ENCODE_HUFF  0x80


static vln_int_t vln_http_v2_header_filter(vln_http_request_t *r);
static vln_int_t vln_http_v2_early_hints_filter(vln_http_request_t *r);
static vln_int_t vln_http_v2_filter_module_init(vln_conf_t *cf);


// Nothing is configured here: the module's one hook is the postconfiguration step that links the
// filters in.
static vln_http_module_t  vln_http_v2_filter_module_ctx = {
    NULL,                                  /* preconfiguration */
    vln_http_v2_filter_module_init,        /* postconfiguration */

    NULL,                                  /* create main configuration */
    NULL,                                  /* init main configuration */

    NULL,                                  /* create server configuration */
    NULL,                                  /* merge server configuration */

    NULL,                                  /* create location configuration */
    NULL                                   /* merge location configuration */
};


vln_module_t  vln_http_v2_filter_module = {
    VLN_MODULE_V1,
    &vln_http_v2_filter_module_ctx,        /* module context */
    NULL,                                  /* module directives */
    VLN_HTTP_MODULE,                       /* module type */
    NULL,                                  /* init master */
    NULL,                                  /* init module */
    NULL,                                  /* init process */
    NULL,                                  /* init thread */
    NULL,                                  /* exit thread */
    NULL,                                  /* exit process */
    NULL,                                  /* exit master */
    VLN_MODULE_V1_PADDING
};


// The filters that were on top before; requests without a stream are passed on to them.
static vln_http_output_header_filter_t  vln_http_next_header_filter;
static vln_http_output_header_filter_t  vln_http_next_early_hints_filter;


/* The encoded Server value: made once per process. */
static u_char   vln_http_v2_server_full[1 + sizeof(VELNO_VER)];
// Zero means that the value has not been encoded yet.
static size_t   vln_http_v2_server_full_len;


// Gives the Server value in encoded form, its length byte included, so the caller can copy it
// behind the name index as it is. *len leaves out the terminating zero of the constant.
static const u_char *
vln_http_v2_server_value(vln_http_core_loc_conf_t *clcf, size_t *len)
{
    u_char  tmp[sizeof(VELNO_VER)];

    if (clcf->server_tokens == VLN_HTTP_SERVER_TOKENS_OFF) {
        *len = sizeof(VLN_HTTP_V2_SERVER_OFF) - 1;
        return (const u_char *) VLN_HTTP_V2_SERVER_OFF;
    }

    /* "on" and "build" give the same text in this server */

    if (vln_http_v2_server_full_len == 0) {
        vln_http_v2_server_full_len =
            vln_http_v2_string_encode(vln_http_v2_server_full,
                                      (u_char *) VELNO_VER,
                                      sizeof(VELNO_VER) - 1, tmp, 0)
            - vln_http_v2_server_full;
    }

    *len = vln_http_v2_server_full_len;
    return vln_http_v2_server_full;
}


// First of two passes over a header list: adds an upper bound for the encoded size to *len and
// raises *tmp_len to the longest single string, since the Huffman scratch is reused. The callers
// set both beforehand. It must skip the same entries as vln_http_v2_write_header_list(), or the
// block could outgrow its memory.
vln_int_t
vln_http_v2_measure_header_list(vln_http_request_t *r, vln_list_t *list,
    size_t *len, size_t *tmp_len, const char *kind)
{
    vln_uint_t          i;
    vln_list_part_t    *part;
    vln_header_line_t  *header;

    part = &list->part;
    header = (vln_header_line_t *) part->elts;

    for (i = 0; /* void */; i++) {

        // The list is stored in parts; at the end of one the index restarts at 0 in the next.
        if (i >= part->nelts) {
            if (part->next == NULL) {
                break;
            }

            part = part->next;
            header = (vln_header_line_t *) part->elts;
            i = 0;
        }

        // A zero hash marks a field as not to be sent. Location is hidden this way because the
        // header filter writes it itself.
        if (header[i].hash == 0) {
            continue;
        }

        // The size below reserves a fixed number of bytes for each encoded length, so the strings
        // must stay within a limit.
        if (header[i].name.len > VLN_HTTP_V2_MAX_FIELD) {
            vln_log_error(VLN_LOG_CRIT, r->connection->log, 0,
                          "too long response %s name: \"%V\"",
                          kind, &header[i].name);
            return VLN_ERROR;
        }

        if (header[i].value.len > VLN_HTTP_V2_MAX_FIELD) {
            vln_log_error(VLN_LOG_CRIT, r->connection->log, 0,
                          "too long response %s value: \"%V: %V\"",
                          kind, &header[i].name, &header[i].value);
            return VLN_ERROR;
        }

        *len += 1 + VLN_HTTP_V2_INT_OCTETS + header[i].name.len
                + VLN_HTTP_V2_INT_OCTETS + header[i].value.len;

        // Names of 4 and 12 bytes with values of 300 and 20 need a scratch of 300, not the sum.
        if (header[i].name.len > *tmp_len) {
            *tmp_len = header[i].name.len;
        }

        if (header[i].value.len > *tmp_len) {
            *tmp_len = header[i].value.len;
        }
    }

    return VLN_OK;
}


// Second pass: writes the fields at pos, which must have the room counted by the first, and
// returns the new end. A field starts with a zero byte, for a literal that is not to be indexed
// and has its name spelled out; name and value follow as strings with a length.
u_char *
vln_http_v2_write_header_list(vln_http_request_t *r, u_char *pos,
    vln_list_t *list, u_char *tmp, const char *kind)
{
    vln_uint_t          i;
    vln_list_part_t    *part;
    vln_header_line_t  *header;

    (void) r;
    (void) kind;

    part = &list->part;
    header = (vln_header_line_t *) part->elts;

    for (i = 0; /* void */; i++) {

        if (i >= part->nelts) {
            if (part->next == NULL) {
                break;
            }

            part = part->next;
            header = (vln_header_line_t *) part->elts;
            i = 0;
        }

        if (header[i].hash == 0) {
            continue;
        }

        vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                      "http2 output %s: \"%V: %V\"",
                      kind, &header[i].name, &header[i].value);

        *pos++ = 0;

        pos = vln_http_v2_string_encode(pos, header[i].name.data,
                                        header[i].name.len, tmp, 1);

        pos = vln_http_v2_string_encode(pos, header[i].value.data,
                                        header[i].value.len, tmp, 0);
    }

    return pos;
}


// Builds the HEADERS block of the final response in two passes: the first sums up an upper bound
// in len, the second writes the fields. Both have to test the same conditions, so a field added to
// one must be added to the other. The frame is then queued and the sender started. For streams
// this is the end of the header filters, as the next one is not called.
static vln_int_t
vln_http_v2_header_filter(vln_http_request_t *r)
{
    u_char                    *pos, *start, *tmp, status_byte, *p;
    u_char                    *start_ct;
    size_t                     len, tmp_len, server_len;
    vln_str_t                  host, location;
    vln_uint_t                 status, fin, port;
    const u_char              *server;
    vln_connection_t          *fc;
    vln_http_v2_stream_t      *stream;
    vln_http_v2_out_frame_t   *frame;
    vln_http_core_loc_conf_t  *clcf;
    vln_http_v2_connection_t  *h2c;
    u_char                     addr[VLN_HTTP_LOCATION_ADDR_LEN];

    if (!r->stream) {
        return vln_http_next_header_filter(r);
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "http2 header filter");

    // A repeated call does nothing, and a subrequest is marked as sent without writing anything,
    // since the stream has one final response header.
    if (r->header_sent) {
        return VLN_OK;
    }

    r->header_sent = 1;

    if (r != r->main) {
        return VLN_OK;
    }

    fc = r->connection;

    if (fc->error) {
        return VLN_ERROR;
    }

    // A response without a body must end the stream with its HEADERS frame; header_only leads to
    // fin below.
    if (r->method == VLN_HTTP_HEAD) {
        r->header_only = 1;
    }

    // Chooses the one-byte form for the seven statuses of the static table; status_byte 0 stands
    // for the others, which are spelled out. For 304 the index is 8 + 3 = 11 and the byte 139.
    switch (r->headers_out.status) {

    case VLN_HTTP_OK:
        status_byte = vln_http_v2_indexed(VLN_HTTP_V2_STATUS_INDEX);
        break;

    case VLN_HTTP_NO_CONTENT:
        r->header_only = 1;

        // A 204 has no content, so what describes content is dropped before the size is counted.
        vln_str_null(&r->headers_out.content_type);

        r->headers_out.content_length = NULL;
        r->headers_out.content_length_n = -1;

        r->headers_out.last_modified_time = -1;
        r->headers_out.last_modified = NULL;

        status_byte = vln_http_v2_indexed(VLN_HTTP_V2_STATUS_INDEX + 1);
        break;

    case VLN_HTTP_PARTIAL_CONTENT:
        status_byte = vln_http_v2_indexed(VLN_HTTP_V2_STATUS_INDEX + 2);
        break;

    case VLN_HTTP_NOT_MODIFIED:
        r->header_only = 1;
        status_byte = vln_http_v2_indexed(VLN_HTTP_V2_STATUS_INDEX + 3);
        break;

    default:
        // Last-Modified is kept for 200, 206 and 304 and dropped for the remaining statuses.
        r->headers_out.last_modified_time = -1;
        r->headers_out.last_modified = NULL;

        switch (r->headers_out.status) {

        case VLN_HTTP_BAD_REQUEST:
            status_byte = vln_http_v2_indexed(VLN_HTTP_V2_STATUS_INDEX + 4);
            break;

        case VLN_HTTP_NOT_FOUND:
            status_byte = vln_http_v2_indexed(VLN_HTTP_V2_STATUS_INDEX + 5);
            break;

        case VLN_HTTP_INTERNAL_SERVER_ERROR:
            status_byte = vln_http_v2_indexed(VLN_HTTP_V2_STATUS_INDEX + 6);
            break;

        default:
            status_byte = 0;
        }
    }

    status = r->headers_out.status;

    h2c = r->stream->connection;

    clcf = (vln_http_core_loc_conf_t *)
               r->loc_conf[vln_http_core_module.ctx_index];

    len = h2c->table_update ? 1 : 0;

    // The long form is the name index, a length byte and three digits.
    len += status_byte ? 1 : 1 + 1 + 3;

    server = NULL;
    server_len = 0;

    if (r->headers_out.server == NULL) {
        server = vln_http_v2_server_value(clcf, &server_len);
        len += 1 + server_len;
    }

    // One length byte is enough for the date, as it stays far below 127 characters.
    if (r->headers_out.date == NULL) {
        len += 1 + 1 + vln_cached_http_time.len;
    }

    if (r->headers_out.content_type.len) {
        len += 1 + VLN_HTTP_V2_INT_OCTETS + r->headers_out.content_type.len;

        // The lengths are equal if the type has no parameters of its own, and then the charset is
        // appended. The second pass repeats this test.
        if (r->headers_out.content_type_len == r->headers_out.content_type.len
            && r->headers_out.charset.len)
        {
            len += sizeof("; charset=") - 1 + r->headers_out.charset.len;
        }

        if (r->headers_out.content_type.len > VLN_HTTP_V2_MAX_FIELD) {
            vln_log_error(VLN_LOG_CRIT, fc->log, 0,
                          "too long response header value: "
                          "\"Content-Type: %V\"",
                          &r->headers_out.content_type);
            return VLN_ERROR;
        }
    }

    if (r->headers_out.content_length == NULL
        && r->headers_out.content_length_n >= 0)
    {
        len += 1 + 1 + VLN_OFF_T_LEN;
    }

    if (r->headers_out.last_modified == NULL
        && r->headers_out.last_modified_time != -1)
    {
        len += 1 + 1 + sizeof("Wed, 31 Dec 1986 18:00:00 GMT") - 1;
    }

    vln_str_null(&location);

    if (r->headers_out.location && r->headers_out.location->value.len) {

        // A path is turned into an absolute URL when the configuration asks for it; other values
        // are sent as they are.
        if (r->headers_out.location->value.data[0] == '/'
            && clcf->absolute_redirect)
        {
            if (vln_http_header_location_host(r, &host, addr) != VLN_OK) {
                return VLN_ERROR;
            }

            port = 0;

            if (clcf->port_in_redirect
                && vln_connection_local_sockaddr(fc, NULL, 0) == VLN_OK)
            {
                port = vln_inet_get_port(fc->local_sockaddr);

                // The default port is left out: 443 with TLS and 80 without. A TLS listener on
                // 8443 adds ":8443".
                if (port == (vln_uint_t) (fc->ssl ? 443 : 80)) {
                    port = 0;
                }
            }

            // Reserves the longer scheme for both cases. With host example.org and value /x that
            // is 8 + 11 + 2 = 21 bytes, while plain http fills 20; the real length is taken from
            // the write position.
            location.len = sizeof("https://") - 1 + host.len
                           + r->headers_out.location->value.len;

            if (port) {
                location.len += sizeof(":65535") - 1;
            }

            location.data = (u_char *) vln_pnalloc(r->pool, location.len);
            if (location.data == NULL) {
                return VLN_ERROR;
            }

            p = vln_cpymem(location.data, "http", sizeof("http") - 1);

            if (fc->ssl) {
                *p++ = 's';
            }

            *p++ = ':'; *p++ = '/'; *p++ = '/';
            p = vln_cpymem(p, host.data, host.len);

            if (port) {
                p = vln_sprintf(p, ":%ui", port);
            }

            p = vln_cpymem(p, r->headers_out.location->value.data,
                           r->headers_out.location->value.len);

            /* the log sees the absolute value too */

            r->headers_out.location->value.len = p - location.data;
            r->headers_out.location->value.data = location.data;
            vln_str_set(&r->headers_out.location->name, "Location");
        }

        // Takes the field out of the generic list passes, or it would be sent twice.
        r->headers_out.location->hash = 0;

        len += 1 + VLN_HTTP_V2_INT_OCTETS + r->headers_out.location->value.len;

        if (r->headers_out.location->value.len > VLN_HTTP_V2_MAX_FIELD) {
            vln_log_error(VLN_LOG_CRIT, fc->log, 0,
                          "too long response header value: "
                          "\"Location: %V\"",
                          &r->headers_out.location->value);
            return VLN_ERROR;
        }
    }

    /* the scratch of the Huffman coder; the Last-Modified text and its
     * code share it */
    tmp_len = len + 64;

    // Clearing the flag when the option is off lets the second pass test r->gzip_vary alone. The
    // encoded value has its length byte in front already.
    if (r->gzip_vary) {
        if (clcf->gzip_vary) {
            len += 1 + sizeof(VLN_HTTP_V2_VARY_ACCEPT_ENCODING) - 1;

        } else {
            r->gzip_vary = 0;
        }
    }

    if (vln_http_v2_measure_header_list(r, &r->headers_out.headers, &len,
                                        &tmp_len, "header")
        != VLN_OK)
    {
        return VLN_ERROR;
    }

    // The frame will point into the block instead of copying it, so the memory comes from the
    // request pool and must last until the frame is sent.
    tmp = (u_char *) vln_palloc(r->pool, tmp_len);
    pos = (u_char *) vln_pnalloc(r->pool, len);

    if (pos == NULL || tmp == NULL) {
        return VLN_ERROR;
    }

    start = pos;

    // A table size update has to stand at the start of a header block, and clearing the flag keeps
    // it out of the next one. Size 0 means that the client stores none of the fields sent in the
    // indexing form.
    if (h2c->table_update) {
        vln_log_debug(VLN_LOG_DEBUG_HTTP, fc->log, 0,
                      "http2 table size update: 0");
        *pos++ = (1 << 5) | 0;
        h2c->table_update = 0;
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, fc->log, 0,
                  "http2 output header: \":status: %03ui\"", status);

    if (status_byte) {
        *pos++ = status_byte;

    } else {
        *pos++ = vln_http_v2_inc_indexed(VLN_HTTP_V2_STATUS_INDEX);
        *pos++ = VLN_HTTP_V2_ENCODE_RAW | 3;
        pos = vln_sprintf(pos, "%03ui", status);
    }

    if (server) {
        vln_log_debug(VLN_LOG_DEBUG_HTTP, fc->log, 0,
                      "http2 output header: \"server: %s\"",
                      clcf->server_tokens == VLN_HTTP_SERVER_TOKENS_OFF
                      ? "velno" : VELNO_VER);

        *pos++ = vln_http_v2_inc_indexed(VLN_HTTP_V2_SERVER_INDEX);
        pos = vln_cpymem(pos, server, server_len);
    }

    if (r->headers_out.date == NULL) {
        vln_log_debug(VLN_LOG_DEBUG_HTTP, fc->log, 0,
                      "http2 output header: \"date: %V\"",
                      &vln_cached_http_time);

        *pos++ = vln_http_v2_inc_indexed(VLN_HTTP_V2_DATE_INDEX);
        pos = vln_http_v2_string_encode(pos, vln_cached_http_time.data,
                                        vln_cached_http_time.len, tmp, 0);
    }

    if (r->headers_out.content_type.len) {
        *pos++ = vln_http_v2_inc_indexed(VLN_HTTP_V2_CONTENT_TYPE_INDEX);

        if (r->headers_out.content_type_len == r->headers_out.content_type.len
            && r->headers_out.charset.len)
        {
            // Here len is reused for the joined value: text/html with utf-8 makes 9 + 10 + 5 = 24.
            // The result replaces headers_out.content_type, so later readers see the charset too.
            len = r->headers_out.content_type.len + sizeof("; charset=") - 1
                  + r->headers_out.charset.len;

            p = (u_char *) vln_pnalloc(r->pool, len);
            if (p == NULL) {
                return VLN_ERROR;
            }

            start_ct = r->headers_out.content_type.data;
            r->headers_out.content_type.data = p;

            p = vln_cpymem(p, start_ct, r->headers_out.content_type.len);

            p = vln_cpymem(p, "; charset=", sizeof("; charset=") - 1);

            p = vln_cpymem(p, r->headers_out.charset.data,
                           r->headers_out.charset.len);

            r->headers_out.content_type.len = len;
        }

        vln_log_debug(VLN_LOG_DEBUG_HTTP, fc->log, 0,
                      "http2 output header: \"content-type: %V\"",
                      &r->headers_out.content_type);

        pos = vln_http_v2_string_encode(pos, r->headers_out.content_type.data,
                                        r->headers_out.content_type.len, tmp,
                                        0);
    }

    if (r->headers_out.content_length == NULL
        && r->headers_out.content_length_n >= 0)
    {
        vln_log_debug(VLN_LOG_DEBUG_HTTP, fc->log, 0,
                      "http2 output header: \"content-length: %O\"",
                      r->headers_out.content_length_n);

        *pos++ = vln_http_v2_inc_indexed(VLN_HTTP_V2_CONTENT_LENGTH_INDEX);

        // The length byte is filled in after the digits are printed, when their number is known:
        // 1234 leaves pos 5 bytes behind p, so the byte is 4.
        p = pos;
        pos = vln_sprintf(pos + 1, "%O", r->headers_out.content_length_n);
        *p = (u_char) (VLN_HTTP_V2_ENCODE_RAW | (pos - p - 1));
    }

    if (r->headers_out.last_modified == NULL
        && r->headers_out.last_modified_time != -1)
    {
        *pos++ = vln_http_v2_inc_indexed(VLN_HTTP_V2_LAST_MODIFIED_INDEX);

        // There is room for text and code, since this field alone adds 31 to len and tmp_len is at
        // least 64 more: 95 bytes, of which the text takes 29.
        vln_http_time(tmp, r->headers_out.last_modified_time);
        len = sizeof("Wed, 31 Dec 1986 18:00:00 GMT") - 1;

        vln_log_debug(VLN_LOG_DEBUG_HTTP, fc->log, 0,
                      "http2 output header: \"last-modified: %*s\"",
                      len, tmp);

        /* the Huffman code is written after the text in tmp */
        pos = vln_http_v2_string_encode(pos, tmp, len, tmp + len, 0);
    }

    if (r->headers_out.location && r->headers_out.location->value.len) {
        vln_log_debug(VLN_LOG_DEBUG_HTTP, fc->log, 0,
                      "http2 output header: \"location: %V\"",
                      &r->headers_out.location->value);

        *pos++ = vln_http_v2_inc_indexed(VLN_HTTP_V2_LOCATION_INDEX);
        pos = vln_http_v2_string_encode(pos,
                                        r->headers_out.location->value.data,
                                        r->headers_out.location->value.len,
                                        tmp, 0);
    }

    if (r->gzip_vary) {
        vln_log_debug(VLN_LOG_DEBUG_HTTP, fc->log, 0,
                      "http2 output header: \"vary: Accept-Encoding\"");

        *pos++ = vln_http_v2_inc_indexed(VLN_HTTP_V2_VARY_INDEX);
        pos = vln_cpymem(pos, VLN_HTTP_V2_VARY_ACCEPT_ENCODING,
                         sizeof(VLN_HTTP_V2_VARY_ACCEPT_ENCODING) - 1);
    }

    pos = vln_http_v2_write_header_list(r, pos, &r->headers_out.headers, tmp,
                                        "header");

    // END_STREAM goes on the HEADERS frame if nothing follows. Expected trailers still need the
    // stream, so a content length of 0 does not end it by itself.
    fin = r->header_only
          || (r->headers_out.content_length_n == 0 && !r->expect_trailers);

    frame = vln_http_v2_create_headers_frame(r, start, pos, fin, 0);
    if (frame == NULL) {
        return VLN_ERROR;
    }

    // Queued before the sender is started, so that the header goes ahead of any body data.
    vln_http_v2_queue_blocked_frame(h2c, frame);

    stream = r->stream;

    stream->queued++;

    if (fin) {
        /* the empty last buffer that may follow must not become a second
         * END_STREAM while this frame still waits for the socket */
        stream->out_closed = 1;
    }

    if (vln_http_v2_filter_init(r) != VLN_OK) {
        return VLN_ERROR;
    }

    return vln_http_v2_filter_send(fc, stream);
}


// Sends the fields collected so far as a 103 block ahead of the final one. header_sent stays
// untouched and the frame does not end the stream, so the real header can follow. The frame asks
// for a flush, because a hint is of use just while the final response is still pending.
static vln_int_t
vln_http_v2_early_hints_filter(vln_http_request_t *r)
{
    u_char                    *pos, *start, *tmp;
    size_t                     len, tmp_len;
    vln_connection_t          *fc;
    vln_http_v2_stream_t      *stream;
    vln_http_v2_out_frame_t   *frame;
    vln_http_v2_connection_t  *h2c;

    if (!r->stream) {
        return vln_http_next_early_hints_filter(r);
    }

    if (r != r->main) {
        return VLN_OK;
    }

    fc = r->connection;

    if (fc->error) {
        return VLN_ERROR;
    }

    len = 0;
    tmp_len = 0;

    if (vln_http_v2_measure_header_list(r, &r->headers_out.headers, &len,
                                        &tmp_len, "header")
        != VLN_OK)
    {
        return VLN_ERROR;
    }

    // Tested before the status is added to len, or a 103 without fields would go out.
    if (len == 0) {
        return VLN_OK;
    }

    h2c = r->stream->connection;

    len += h2c->table_update ? 1 : 0;
    len += 1 + 1 + 3;

    tmp = (u_char *) vln_palloc(r->pool, tmp_len ? tmp_len : 1);
    pos = (u_char *) vln_pnalloc(r->pool, len);

    if (pos == NULL || tmp == NULL) {
        return VLN_ERROR;
    }

    start = pos;

    // Whichever block is written first carries the table size update; if it is this one, the final
    // header finds the flag cleared.
    if (h2c->table_update) {
        *pos++ = (1 << 5) | 0;
        h2c->table_update = 0;
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, fc->log, 0,
                  "http2 output header: \":status: %03ui\"",
                  (vln_uint_t) 103);

    *pos++ = vln_http_v2_inc_indexed(VLN_HTTP_V2_STATUS_INDEX);
    *pos++ = VLN_HTTP_V2_ENCODE_RAW | 3;
    pos = vln_cpymem(pos, "103", 3);

    pos = vln_http_v2_write_header_list(r, pos, &r->headers_out.headers, tmp,
                                        "header");

    frame = vln_http_v2_create_headers_frame(r, start, pos, 0, 1);
    if (frame == NULL) {
        return VLN_ERROR;
    }

    vln_http_v2_queue_blocked_frame(h2c, frame);

    stream = r->stream;

    stream->queued++;

    if (vln_http_v2_filter_init(r) != VLN_OK) {
        return VLN_ERROR;
    }

    return vln_http_v2_filter_send(fc, stream);
}


// Builds the last HEADERS frame of a response with trailers, which ends the stream in place of the
// body. With no fields to send it returns NULL; a failed measurement or allocation in this
// function gives VLN_CHAIN_ERROR. The block has no :status, as HTTP/2 forbids pseudo-header fields
// in trailers.
vln_http_v2_out_frame_t *
vln_http_v2_create_trailers_frame(vln_http_request_t *r)
{
    u_char     *pos, *start, *tmp;
    size_t      len, tmp_len;

    len = 0;
    tmp_len = 0;

    if (vln_http_v2_measure_header_list(r, &r->headers_out.trailers, &len,
                                        &tmp_len, "trailer")
        != VLN_OK)
    {
        return (vln_http_v2_out_frame_t *) VLN_CHAIN_ERROR;
    }

    if (len == 0) {
        return NULL;
    }

    tmp = (u_char *) vln_palloc(r->pool, tmp_len);
    pos = (u_char *) vln_pnalloc(r->pool, len);

    if (pos == NULL || tmp == NULL) {
        return (vln_http_v2_out_frame_t *) VLN_CHAIN_ERROR;
    }

    start = pos;

    pos = vln_http_v2_write_header_list(r, pos, &r->headers_out.trailers, tmp,
                                        "trailer");

    return vln_http_v2_create_headers_frame(r, start, pos, 1, 0);
}


// Cuts an encoded block into one HEADERS frame and as many CONTINUATION frames as the client's
// frame size requires. They form a single output frame, since nothing else may come between them
// on the connection. With a block of 40000 and a frame size of 16384 the pieces are 16384, 16384
// and 7232, and length is 40000 + 2 * 9 = 40018.
vln_http_v2_out_frame_t *
vln_http_v2_create_headers_frame(vln_http_request_t *r, u_char *pos,
    u_char *end, vln_uint_t fin, vln_uint_t flush)
{
    u_char                    type, flags;
    size_t                    rest, frame_size;
    vln_buf_t                *b;
    vln_chain_t              *cl, **ll;
    vln_http_v2_stream_t     *stream;
    vln_http_v2_out_frame_t  *frame;

    stream = r->stream;
    rest = end - pos;

    frame = (vln_http_v2_out_frame_t *)
                vln_palloc(r->pool, sizeof(vln_http_v2_out_frame_t));
    if (frame == NULL) {
        return NULL;
    }

    frame->handler = NULL;   /* set below: the sender's completion handler */
    frame->stream = stream;
    // Counts the block and, further down, the headers of the CONTINUATION frames, but not the
    // header of the first frame.
    frame->length = rest;
    frame->blocked = 1;
    frame->fin = fin;
    frame->next = NULL;

    ll = &frame->first;

    type = VLN_HTTP_V2_HEADERS_FRAME;
    // END_STREAM belongs on the HEADERS frame even if CONTINUATION frames follow; END_HEADERS goes
    // on the last piece.
    flags = fin ? VLN_HTTP_V2_END_STREAM_FLAG : VLN_HTTP_V2_NO_FLAG;
    frame_size = stream->connection->frame_size;

    for ( ;; ) {
        if (rest <= frame_size) {
            frame_size = rest;
            flags |= VLN_HTTP_V2_END_HEADERS_FLAG;
        }

        b = vln_calloc_buf(r->pool);
        if (b == NULL) {
            return NULL;
        }

        b->pos = (u_char *) vln_pnalloc(r->pool,
                                        VLN_HTTP_V2_FRAME_HEADER_SIZE);
        if (b->pos == NULL) {
            return NULL;
        }

        b->start = b->pos;
        b->end = b->pos + VLN_HTTP_V2_FRAME_HEADER_SIZE;
        b->temporary = 1;
        b->tag = (vln_buf_tag_t) &vln_http_v2_module;

        // Nine bytes in all: three of length, then type, flags and a four-byte stream id.
        b->last = vln_http_v2_write_len_and_type(b->pos, (uint32_t) frame_size,
                                                 type);
        *b->last++ = flags;
        b->last = vln_http_v2_write_sid(b->last, (uint32_t) stream->node->id);

        cl = vln_alloc_chain_link(r->pool);
        if (cl == NULL) {
            return NULL;
        }

        cl->buf = b;

        *ll = cl;
        ll = &cl->next;

        b = vln_calloc_buf(r->pool);
        if (b == NULL) {
            return NULL;
        }

        b->pos = pos;
        b->last = pos + frame_size;
        b->start = b->pos;
        b->end = b->last;
        b->temporary = 1;

        pos += frame_size;
        rest -= frame_size;

        cl = vln_alloc_chain_link(r->pool);
        if (cl == NULL) {
            return NULL;
        }

        cl->buf = b;

        *ll = cl;
        ll = &cl->next;

        if (rest) {
            frame->length += VLN_HTTP_V2_FRAME_HEADER_SIZE;

            type = VLN_HTTP_V2_CONTINUATION_FRAME;
            flags = VLN_HTTP_V2_NO_FLAG;
            continue;
        }

        // At this point b is the last piece, so the end mark and the flush apply after the whole
        // block.
        b->last_buf = fin;
        b->flush = flush;

        cl->next = NULL;
        frame->last = cl;

        vln_http_v2_set_headers_frame_handler(frame);

        vln_log_debug(VLN_LOG_DEBUG_HTTP, stream->request->connection->log, 0,
                      "http2:%ui create HEADERS frame %p: len:%uz fin:%ui",
                      stream->node->id, frame, frame->length, fin);

        return frame;
    }
}


// Puts both filters on top of their chains. The old top has to be saved before it is replaced, or
// requests without a stream would have nowhere to go.
static vln_int_t
vln_http_v2_filter_module_init(vln_conf_t *cf)
{
    (void) cf;

    vln_http_next_header_filter = vln_http_top_header_filter;
    vln_http_top_header_filter = vln_http_v2_header_filter;

    vln_http_next_early_hints_filter = vln_http_top_early_hints_filter;
    vln_http_top_early_hints_filter = vln_http_v2_early_hints_filter;

    return VLN_OK;
}
