/*
 * The end of the header chain: the HTTP/1.x status line and header block
 * of a response, written into one buffer that goes to the write filter;
 * and the end of the early-hints chain, the 103 response.
 */
#include "vln_http.h"
#include "vln_process_cycle.h"


// Turns r->headers_out into the bytes sent ahead of the body in two passes: one adds up an upper
// bound, the other writes into a buffer of that size, so a line added to the writer has to be
// counted in the length too. The status is settled before both, as it can make the response
// header-only and clear fields they read. The early-hints path shares the code for listed lines
// and leaves header_sent alone, so the real header can follow. Both paths end in
// vln_http_write_filter.
static vln_int_t vln_http_header_filter_init(vln_conf_t *cf);
static vln_str_t *vln_http_header_status(vln_http_request_t *r);
static size_t vln_http_header_length(vln_http_request_t *r,
    vln_str_t *status, vln_str_t *host);
static u_char *vln_http_header_write(vln_http_request_t *r, u_char *p,
    vln_str_t *status, vln_str_t *host);
static u_char *vln_http_header_location(vln_http_request_t *r, u_char *p,
    vln_str_t *host);
static u_char *vln_http_header_lines(vln_http_request_t *r, u_char *p);
static size_t vln_http_header_lines_length(vln_http_request_t *r,
    vln_uint_t *n);
static vln_int_t vln_http_header_send(vln_http_request_t *r, vln_buf_t *b);


static vln_http_module_t  vln_http_header_filter_module_ctx = {
    NULL,                                   /* preconfiguration */
    vln_http_header_filter_init,            /* postconfiguration */

    NULL, NULL, NULL, NULL, NULL, NULL
};


vln_module_t  vln_http_header_filter_module = {
    VLN_MODULE_V1,
    &vln_http_header_filter_module_ctx,
    NULL,
    VLN_HTTP_MODULE,
    NULL, NULL, NULL, NULL, NULL, NULL, NULL,
    VLN_MODULE_V1_PADDING
};


// Both strings are complete lines with their line end, so the writer copies them as they stand.
static vln_str_t  vln_http_server_string =
    vln_string("Server: velno\r\n");
static vln_str_t  vln_http_server_full_string =
    vln_string("Server: " VELNO_VER "\r\n");

/* the room of a local address text in a Location */


vln_int_t
vln_http_header_filter(vln_http_request_t *r)
{
    size_t                     len;
    // host may point into this array, which works because the writer copies the text before this
    // function returns.
    u_char                     addr[VLN_HTTP_LOCATION_ADDR_LEN];
    vln_buf_t                 *b;
    vln_str_t                 *status, host;
    vln_http_core_loc_conf_t  *clcf;

    if (r->header_sent) {
        return VLN_OK;
    }

    r->header_sent = 1;

    // A subrequest has no header of its own, and versions before 1.0 have no header block.
    // header_sent is already set, so later calls return at once in these cases too.
    if (r != r->main || r->http_version < VLN_HTTP_VERSION_10) {
        return VLN_OK;
    }

    if (r->method == VLN_HTTP_HEAD) {
        r->header_only = 1;
    }

    // The date belongs to the resource, not to an error page or redirect in its place. With the
    // time at -1 no Last-Modified line is generated.
    if (r->headers_out.last_modified_time != -1
        && r->headers_out.status != VLN_HTTP_OK
        && r->headers_out.status != VLN_HTTP_PARTIAL_CONTENT
        && r->headers_out.status != VLN_HTTP_NOT_MODIFIED)
    {
        r->headers_out.last_modified_time = -1;
        r->headers_out.last_modified = NULL;
    }

    // A process that is shutting down does not keep the connection open. This is settled before
    // the length is taken, since both passes choose the Connection line by keepalive.
    if (r->keepalive && (vln_terminate || vln_exiting)) {
        r->keepalive = 0;
    }

    // Has to come before the length is taken: for a 204 it clears the type, length and date fields
    // that both passes look at.
    status = vln_http_header_status(r);

    clcf = (vln_http_core_loc_conf_t *)
               r->loc_conf[vln_http_core_module.ctx_index];

    vln_str_null(&host);

    // A Location beginning with "/" is made absolute; a full URL stays among the listed lines as
    // it is. From here on a non-null host.data is the sign for both passes that the line is
    // generated.
    if (r->headers_out.location
        && r->headers_out.location->value.len
        && r->headers_out.location->value.data[0] == '/'
        && clcf->absolute_redirect)
    {
        if (vln_http_header_location_host(r, &host, addr) != VLN_OK) {
            return VLN_ERROR;
        }
    }

    len = vln_http_header_length(r, status, &host);

    b = vln_create_temp_buf(r->pool, len);
    if (b == NULL) {
        return VLN_ERROR;
    }

    b->last = vln_http_header_write(r, b->last, status, &host);

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "%*s", (size_t) (b->last - b->pos), b->pos);

    return vln_http_header_send(r, b);
}


// Gives NULL for a code without a text, and the writer then sends the number alone. The table
// packs four ranges of codes, with null strings in the gaps: 404 is found at 404 - 400 + 15 = 19,
// while 418 falls on a gap and gives NULL.
vln_str_t *
vln_http_status_line(vln_uint_t status)
{
    static vln_str_t  lines[] = {
        vln_string("200 OK"),
        vln_string("201 Created"),
        vln_string("202 Accepted"),
        vln_null_string,
        vln_string("204 No Content"),
        vln_null_string,
        vln_string("206 Partial Content"),

        vln_string("301 Moved Permanently"),
        vln_string("302 Moved Temporarily"),
        vln_string("303 See Other"),
        vln_string("304 Not Modified"),
        vln_null_string,
        vln_null_string,
        vln_string("307 Temporary Redirect"),
        vln_string("308 Permanent Redirect"),

        vln_string("400 Bad Request"),
        vln_string("401 Unauthorized"),
        vln_string("402 Payment Required"),
        vln_string("403 Forbidden"),
        vln_string("404 Not Found"),
        vln_string("405 Not Allowed"),
        vln_string("406 Not Acceptable"),
        vln_string("407 Proxy Authentication Required"),
        vln_string("408 Request Time-out"),
        vln_string("409 Conflict"),
        vln_string("410 Gone"),
        vln_string("411 Length Required"),
        vln_string("412 Precondition Failed"),
        vln_string("413 Request Entity Too Large"),
        vln_string("414 Request-URI Too Large"),
        vln_string("415 Unsupported Media Type"),
        vln_string("416 Requested Range Not Satisfiable"),
        vln_null_string, vln_null_string, vln_null_string, vln_null_string,
        vln_string("421 Misdirected Request"),
        vln_null_string, vln_null_string, vln_null_string, vln_null_string,
        vln_null_string, vln_null_string, vln_null_string,
        vln_string("429 Too Many Requests"),

        vln_string("500 Internal Server Error"),
        vln_string("501 Not Implemented"),
        vln_string("502 Bad Gateway"),
        vln_string("503 Service Temporarily Unavailable"),
        vln_string("504 Gateway Time-out"),
        vln_string("505 HTTP Version Not Supported"),
        vln_null_string,
        vln_string("507 Insufficient Storage"),
    };

    // The groups have 7, 8, 30 and 8 entries, which is where the offsets 7, 15 and 45 below come
    // from. Lengthening a group means changing its range test, the offsets after it and this
    // count.
    static_assert(sizeof(lines) / sizeof(lines[0]) == 53,
                  "four groups of status lines");

    vln_uint_t  i;

    if (status >= 200 && status <= 206) {
        i = status - 200;

    } else if (status >= 301 && status <= 308) {
        i = status - 301 + 7;

    } else if (status >= 400 && status <= 429) {
        i = status - 400 + 15;

    } else if (status >= 500 && status <= 507) {
        i = status - 500 + 45;

    } else {
        return NULL;
    }

    return lines[i].len ? &lines[i] : NULL;
}


/* The status text of the response, null for the numeric form; 204 and
 * 304 make the response header-only on the way. */
static vln_str_t *
vln_http_header_status(vln_http_request_t *r)
{
    vln_uint_t  status;

    // A status line set earlier is sent unchanged, and the checks by code below are not reached.
    if (r->headers_out.status_line.len) {
        return &r->headers_out.status_line;
    }

    status = r->headers_out.status;

    // A 204 has no body, so the fields that would describe one are cleared; -1 stands for an
    // absent length or time.
    if (status == VLN_HTTP_NO_CONTENT) {
        r->header_only = 1;
        vln_str_null(&r->headers_out.content_type);
        r->headers_out.last_modified_time = -1;
        r->headers_out.last_modified = NULL;
        r->headers_out.content_length = NULL;
        r->headers_out.content_length_n = -1;

    } else if (status == VLN_HTTP_NOT_MODIFIED) {
        r->header_only = 1;
    }

    return vln_http_status_line(status);
}


/* The bytes the header block takes, deciding as the writer does. */
static size_t
vln_http_header_length(vln_http_request_t *r, vln_str_t *status,
    vln_str_t *host)
{
    size_t                     len;
    vln_uint_t                 n;
    vln_http_core_loc_conf_t  *clcf;

    clcf = (vln_http_core_loc_conf_t *)
               r->loc_conf[vln_http_core_module.ctx_index];

    // The total may exceed what is written but must not fall short, because the writer does not
    // check for room.
    len = sizeof("HTTP/1.1 ") - 1 + sizeof(CRLF) - 1
          /* the final line end */
          + sizeof(CRLF) - 1;

    // The numeric form is a number and a space, such as "599 "; room is kept for the longest
    // integer.
    len += status ? status->len : VLN_INT_T_LEN + 1;

    if (r->headers_out.server == NULL) {
        len += clcf->server_tokens == VLN_HTTP_SERVER_TOKENS_OFF
               ? vln_http_server_string.len : vln_http_server_full_string.len;
    }

    // The sample date stands for its width: an HTTP date takes 29 characters.
    if (r->headers_out.date == NULL) {
        len += sizeof("Date: Mon, 28 Sep 1970 06:00:00 GMT" CRLF) - 1;
    }

    if (r->headers_out.content_type.len) {
        len += sizeof("Content-Type: ") - 1
               + r->headers_out.content_type.len + 2;

        // The two lengths differ when the value has parameters after the bare type, and then no
        // charset is added. The writer makes the same test.
        if (r->headers_out.content_type_len
                == r->headers_out.content_type.len
            && r->headers_out.charset.len)
        {
            len += sizeof("; charset=") - 1 + r->headers_out.charset.len;
        }
    }

    if (r->headers_out.content_length == NULL
        && r->headers_out.content_length_n >= 0)
    {
        len += sizeof("Content-Length: ") - 1 + VLN_OFF_T_LEN + 2;
    }

    if (r->headers_out.last_modified == NULL
        && r->headers_out.last_modified_time != -1)
    {
        len += sizeof("Last-Modified: Mon, 28 Sep 1970 06:00:00 GMT" CRLF) - 1;
    }

    // Counts the longest form, https with a five-digit port. The relative line leaves the list in
    // the writer, after this count, so it is counted there as well and some of the room stays
    // unused.
    if (host->data) {
        len += sizeof("Location: https://:65535" CRLF) - 1 + host->len
               + r->headers_out.location->value.len;
    }

    if (r->chunked) {
        len += sizeof("Transfer-Encoding: chunked" CRLF) - 1;
    }

    if (r->headers_out.status == VLN_HTTP_SWITCHING_PROTOCOLS) {
        len += sizeof("Connection: upgrade" CRLF) - 1;

    } else if (r->keepalive) {
        // The Keep-Alive line is counted even if keepalive_header is 0 and the writer leaves it
        // out.
        len += sizeof("Connection: keep-alive" CRLF) - 1
               + sizeof("Keep-Alive: timeout=" CRLF) - 1 + VLN_TIME_T_LEN;

    } else {
        len += sizeof("Connection: close" CRLF) - 1;
    }

    // Counted by the request's flag alone; the writer may still drop the line because of the
    // location's setting.
    if (r->gzip_vary) {
        len += sizeof("Vary: Accept-Encoding" CRLF) - 1;
    }

    return len + vln_http_header_lines_length(r, &n);
}


static u_char *
vln_http_header_write(vln_http_request_t *r, u_char *p, vln_str_t *status,
    vln_str_t *host)
{
    u_char                    *type;
    vln_http_core_loc_conf_t  *clcf;

    clcf = (vln_http_core_loc_conf_t *)
               r->loc_conf[vln_http_core_module.ctx_index];

    p = vln_cpymem(p, "HTTP/1.1 ", sizeof("HTTP/1.1 ") - 1);

    if (status) {
        p = vln_cpymem(p, status->data, status->len);
    } else {
        // The space ends the code as the status line requires, even though no reason text follows.
        p = vln_sprintf(p, "%03ui ", r->headers_out.status);
    }

    *p++ = CR; *p++ = LF;

    if (r->headers_out.server == NULL) {
        vln_str_t *s = clcf->server_tokens == VLN_HTTP_SERVER_TOKENS_OFF
                       ? &vln_http_server_string : &vln_http_server_full_string;
        p = vln_cpymem(p, s->data, s->len);
    }

    if (r->headers_out.date == NULL) {
        p = vln_cpymem(p, "Date: ", sizeof("Date: ") - 1);
        p = vln_cpymem(p, vln_cached_http_time.data, vln_cached_http_time.len);
        *p++ = CR; *p++ = LF;
    }

    if (r->headers_out.content_type.len) {
        p = vln_cpymem(p, "Content-Type: ", sizeof("Content-Type: ") - 1);
        // Remembered so that content_type can be pointed at the combined text. That text lies in a
        // buffer from the request's pool, so it stays readable after this function returns.
        type = p;
        p = vln_cpymem(p, r->headers_out.content_type.data,
                       r->headers_out.content_type.len);

        if (r->headers_out.content_type_len
                == r->headers_out.content_type.len
            && r->headers_out.charset.len)
        {
            p = vln_cpymem(p, "; charset=", sizeof("; charset=") - 1);
            p = vln_cpymem(p, r->headers_out.charset.data,
                           r->headers_out.charset.len);

            /* later readers see the whole value as written */
            r->headers_out.content_type.len = p - type;
            r->headers_out.content_type.data = type;
        }

        *p++ = CR; *p++ = LF;
    }

    // A content_length line that is already set goes out with the listed lines, and a second one
    // here would repeat it. A length of 0 is written; -1 is not.
    if (r->headers_out.content_length == NULL
        && r->headers_out.content_length_n >= 0)
    {
        p = vln_sprintf(p, "Content-Length: %O" CRLF,
                        r->headers_out.content_length_n);
    }

    if (r->headers_out.last_modified == NULL
        && r->headers_out.last_modified_time != -1)
    {
        p = vln_cpymem(p, "Last-Modified: ", sizeof("Last-Modified: ") - 1);
        p = vln_http_time(p, r->headers_out.last_modified_time);
        *p++ = CR; *p++ = LF;
    }

    // Has to run before vln_http_header_lines, which would otherwise send the relative Location as
    // well.
    if (host->data) {
        p = vln_http_header_location(r, p, host);
    }

    if (r->chunked) {
        p = vln_cpymem(p, "Transfer-Encoding: chunked" CRLF,
                       sizeof("Transfer-Encoding: chunked" CRLF) - 1);
    }

    // Status 101 is tested before keepalive because the connection leaves HTTP after it, so
    // keep-alive would say the wrong thing.
    if (r->headers_out.status == VLN_HTTP_SWITCHING_PROTOCOLS) {
        p = vln_cpymem(p, "Connection: upgrade" CRLF,
                       sizeof("Connection: upgrade" CRLF) - 1);

    } else if (r->keepalive) {
        p = vln_cpymem(p, "Connection: keep-alive" CRLF,
                       sizeof("Connection: keep-alive" CRLF) - 1);

        if (clcf->keepalive_header) {
            p = vln_sprintf(p, "Keep-Alive: timeout=%T" CRLF,
                            clcf->keepalive_header);
        }

    } else {
        p = vln_cpymem(p, "Connection: close" CRLF,
                       sizeof("Connection: close" CRLF) - 1);
    }

    // A filter may have asked for the line, but the location's setting decides. Clearing the flag
    // keeps it in step with what was sent.
    if (r->gzip_vary) {
        if (clcf->gzip_vary) {
            p = vln_cpymem(p, "Vary: Accept-Encoding" CRLF,
                           sizeof("Vary: Accept-Encoding" CRLF) - 1);
        } else {
            r->gzip_vary = 0;
        }
    }

    p = vln_http_header_lines(r, p);

    *p++ = CR; *p++ = LF;

    return p;
}


/*
 * The host of an absolute Location: the server's name, the request's
 * host, else the local address (addr holds its text).  VLN_OK or
 * VLN_ERROR when the local address cannot be had.
 */
vln_int_t
vln_http_header_location_host(vln_http_request_t *r, vln_str_t *host,
    u_char *addr)
{
    vln_http_core_srv_conf_t  *cscf;
    vln_http_core_loc_conf_t  *clcf;

    clcf = (vln_http_core_loc_conf_t *)
               r->loc_conf[vln_http_core_module.ctx_index];

    if (clcf->server_name_in_redirect) {
        cscf = (vln_http_core_srv_conf_t *)
                   r->srv_conf[vln_http_core_module.ctx_index];
        *host = cscf->server_name;

    } else if (r->headers_in.server.len) {
        *host = r->headers_in.server;

    } else {
        /* room for the brackets of an IPv6 address around the text */
        host->len = VLN_HTTP_LOCATION_ADDR_LEN - 2;
        host->data = addr + 1;

        if (vln_connection_local_sockaddr(r->connection, host, 0) != VLN_OK) {
            return VLN_ERROR;
        }

        // The text was written from addr + 1 so that the brackets fit without moving it. For ::1
        // the length is 3, the brackets go to addr[0] and addr[4], and host becomes [::1] with
        // length 5.
        if (r->connection->local_sockaddr->sa_family == AF_INET6) {
            addr[0] = '[';
            addr[host->len + 1] = ']';
            host->data = addr;
            host->len += 2;
        }
    }

    if (host->data == NULL) {
        /* an empty server name still makes the Location absolute */
        host->data = addr;
    }

    return VLN_OK;
}


/* "Location: http[s]://host[:port]/..." of a location beginning with
 * "/"; the line's value becomes the absolute URL, which the list of
 * lines no longer writes. */
static u_char *
vln_http_header_location(vln_http_request_t *r, u_char *p, vln_str_t *host)
{
    u_char                    *start;
    in_port_t                  port;
    vln_connection_t          *c;
    vln_header_line_t         *h;
    vln_http_core_loc_conf_t  *clcf;

    c = r->connection;
    h = r->headers_out.location;

    clcf = (vln_http_core_loc_conf_t *)
               r->loc_conf[vln_http_core_module.ctx_index];

    // Listed lines with hash 0 are skipped, so the line is written here and not a second time with
    // the others.
    h->hash = 0;

    port = 0;

    // No text is asked for; the call makes sure that c->local_sockaddr is filled in before the
    // port is read. If it fails, the redirect still goes out, without a port.
    if (clcf->port_in_redirect
        && vln_connection_local_sockaddr(c, NULL, 0) == VLN_OK)
    {
        port = vln_inet_get_port(c->local_sockaddr);

        // The scheme's own port is left out: 443 under TLS adds nothing, while 443 on a plain
        // connection gives ":443" and 8080 gives ":8080".
        if (port == (c->ssl ? 443 : 80)) {
            port = 0;
        }
    }

    p = vln_cpymem(p, "Location: ", sizeof("Location: ") - 1);
    start = p;

    p = vln_cpymem(p, "http", sizeof("http") - 1);

    if (c->ssl) {
        *p++ = 's';
    }

    *p++ = ':'; *p++ = '/'; *p++ = '/';

    p = vln_cpymem(p, host->data, host->len);

    if (port) {
        p = vln_sprintf(p, ":%ui", (vln_uint_t) port);
    }

    p = vln_cpymem(p, h->value.data, h->value.len);

    // Done after the old value has been copied, since this replaces the pointer to it. The new
    // value runs from the scheme up to the line end, without the name.
    h->value.len = p - start;
    h->value.data = start;
    vln_str_set(&h->name, "Location");

    *p++ = CR; *p++ = LF;

    return p;
}


/* The bytes of the list's lines (hash not zero); *n their count. */
static size_t
vln_http_header_lines_length(vln_http_request_t *r, vln_uint_t *n)
{
    size_t              len;
    vln_uint_t          i;
    vln_list_part_t    *part;
    vln_header_line_t  *h;

    len = 0;
    *n = 0;

    for (part = &r->headers_out.headers.part; part; part = part->next) {
        h = (vln_header_line_t *) part->elts;

        for (i = 0; i < part->nelts; i++) {
            // A hash of 0 marks a line as removed. vln_http_header_lines makes the same test; if
            // the two differed, the buffer could come out too small.
            if (h[i].hash == 0) {
                continue;
            }

            // A line "X-A: 1" counts 3 + 2 + 1 + 2 = 8 bytes.
            len += h[i].name.len + sizeof(": ") - 1 + h[i].value.len
                   + sizeof(CRLF) - 1;
            (*n)++;
        }
    }

    return len;
}


// Writes without checking for room, so the caller has to have counted the same lines with
// vln_http_header_lines_length first. Returns the position after the last line written, or p
// itself if there are none.
static u_char *
vln_http_header_lines(vln_http_request_t *r, u_char *p)
{
    vln_uint_t          i;
    vln_list_part_t    *part;
    vln_header_line_t  *h;

    for (part = &r->headers_out.headers.part; part; part = part->next) {
        h = (vln_header_line_t *) part->elts;

        for (i = 0; i < part->nelts; i++) {
            if (h[i].hash == 0) {
                continue;
            }

            p = vln_cpymem(p, h[i].name.data, h[i].name.len);
            *p++ = ':'; *p++ = ' ';
            p = vln_cpymem(p, h[i].value.data, h[i].value.len);
            *p++ = CR; *p++ = LF;
        }
    }

    return p;
}


/* The header buffer, alone in a chain, to the write filter. */
static vln_int_t
vln_http_header_send(vln_http_request_t *r, vln_buf_t *b)
{
    vln_chain_t  out;

    r->header_size = b->last - b->pos;

    // No body buffer will follow to carry the end mark, so the header's own buffer has to.
    if (r->header_only) {
        b->last_buf = 1;
    }

    out.buf = b;
    out.next = NULL;

    return vln_http_write_filter(r, &out);
}


// Sends the lines now in headers_out ahead of the real header. For a subrequest, a version below
// HTTP/1.1 or an empty set of lines it sends nothing and still returns VLN_OK, so the request goes
// on as usual.
vln_int_t
vln_http_early_hints_filter(vln_http_request_t *r)
{
    size_t      len;
    vln_uint_t  n;
    vln_buf_t  *b;

    if (r != r->main || r->http_version < VLN_HTTP_VERSION_11) {
        return VLN_OK;
    }

    len = vln_http_header_lines_length(r, &n);

    // Counts lines and not bytes: if all of them have hash 0, no bare 103 is sent.
    if (n == 0) {
        return VLN_OK;
    }

    len += sizeof("HTTP/1.1 103 Early Hints" CRLF) - 1 + sizeof(CRLF) - 1;

    b = vln_create_temp_buf(r->pool, len);
    if (b == NULL) {
        return VLN_ERROR;
    }

    b->last = vln_cpymem(b->last, "HTTP/1.1 103 Early Hints" CRLF,
                         sizeof("HTTP/1.1 103 Early Hints" CRLF) - 1);
    b->last = vln_http_header_lines(r, b->last);
    *b->last++ = CR; *b->last++ = LF;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "%*s", (size_t) (b->last - b->pos), b->pos);

    r->header_size = b->last - b->pos;
    // The real header may come much later, so the hints are pushed out now. last_buf stays unset
    // because the response has yet to follow.
    b->flush = 1;

    vln_chain_t  out = { b, NULL };

    return vln_http_write_filter(r, &out);
}


static vln_int_t
vln_http_header_filter_init(vln_conf_t *cf)
{
    (void) cf;

    // The former heads are not kept, because these two filters end their chains. They have to be
    // installed before filters such as gzip, which save the head they find as their next;
    // installed later, they would cut those filters off.
    vln_http_top_header_filter = vln_http_header_filter;
    vln_http_top_early_hints_filter = vln_http_early_hints_filter;

    return VLN_OK;
}
