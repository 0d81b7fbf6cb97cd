/*
 * HTTP/2 streams: the stream connection and request of a new stream,
 * pseudo-header and field validation, the checks that turn the decoded
 * block into an ordinary request of the HTTP core, RST_STREAM from the
 * client, and closing a stream when the core lets its request go.
 */
#include "vln_http_v2.h"
#include "vln_http_host.h"
#include "vln_event_posted.h"
#include "vln_event_timer.h"


// Gives each HTTP/2 stream a connection record copied from the client's connection, so that the
// HTTP core can handle its request as if it came over a connection of its own. Fields come in one
// at a time: the validator sets the flag that the field adder reads, the pseudo-header parsers
// fill the request, and cookie values wait on the stream. When the block is complete,
// vln_http_v2_run_request builds the request line and the cookie line, checks the whole and hands
// the request on. Resets from either side call the stream's read handler, which by default leads
// to vln_http_v2_close_stream. That method puts off the work while frames are queued, then frees
// the request and returns the record to the free list in h2c.
static void vln_http_v2_retry_close_stream_handler(vln_event_t *ev);
static vln_int_t vln_http_v2_parse_method(vln_http_request_t *r,
    vln_str_t *value);
static vln_int_t vln_http_v2_parse_scheme(vln_http_request_t *r,
    vln_str_t *value);
static vln_int_t vln_http_v2_parse_authority(vln_http_request_t *r,
    vln_str_t *value);
static vln_int_t vln_http_v2_parse_path(vln_http_request_t *r,
    vln_str_t *value);
static vln_int_t vln_http_v2_construct_request_line(vln_http_request_t *r);
static vln_int_t vln_http_v2_construct_cookie_header(vln_http_request_t *r);
static vln_int_t vln_http_v2_check_request(vln_http_request_t *r);


// True when keep-alive is switched off, when the connection has had its allowed number of
// requests, or when it has lived longer than allowed. The request test is inclusive: with a limit
// of 1000, the stream that raises the counter to 1000 already reaches it.
vln_uint_t
vln_http_v2_keepalive_limits_reached(vln_http_v2_connection_t *h2c)
{
    vln_http_core_loc_conf_t  *clcf;

    clcf = vln_http_v2_core_loc_conf(h2c);

    return clcf->keepalive_timeout == 0
           || h2c->connection->requests >= clcf->keepalive_requests
           || vln_current_msec - h2c->connection->start_time
              > clcf->keepalive_time;
}


/* A stream connection from the free list, or five new records. */
static vln_connection_t *
vln_http_v2_get_fake_connection(vln_http_v2_connection_t *h2c)
{
    vln_log_t           *log;
    vln_event_t         *ev;
    vln_connection_t    *fc;
    vln_http_log_ctx_t  *ctx;

    fc = h2c->free_fake_connections;

    if (fc) {
        // Free records are chained through their data field, which vln_http_v2_close_stream sets
        // when it gives one back.
        h2c->free_fake_connections = (vln_connection_t *) fc->data;

        // A recycled record keeps its events, log and log context. The context has to be fetched
        // here, because the log, with its data pointer, is overwritten below.
        ev = fc->read;
        log = fc->log;
        ctx = (vln_http_log_ctx_t *) log->data;

    } else {
        // These records come from the pool of the connection, not of a request, so they outlive
        // the stream and can be used again. For the same reason a failure halfway frees nothing
        // here.
        fc = (vln_connection_t *) vln_palloc(h2c->pool,
                                             sizeof(vln_connection_t));
        if (fc == NULL) {
            return NULL;
        }

        // Both events sit in one block, read first and write second, so fc->read alone is enough
        // to find the pair when the record is reused.
        ev = (vln_event_t *) vln_pcalloc(h2c->pool, 2 * sizeof(vln_event_t));
        if (ev == NULL) {
            return NULL;
        }

        log = (vln_log_t *) vln_palloc(h2c->pool, sizeof(vln_log_t));
        if (log == NULL) {
            return NULL;
        }

        ctx = (vln_http_log_ctx_t *)
                  vln_palloc(h2c->pool, sizeof(vln_http_log_ctx_t));
        if (ctx == NULL) {
            return NULL;
        }
    }

    *log = *h2c->connection->log;

    ctx->connection = fc;
    ctx->request = NULL;
    ctx->current_request = NULL;

    // The log was copied whole from the client connection and now points to that connection's
    // context. The stream needs its own, or its messages would describe the wrong request.
    log->data = ctx;
    log->action = "reading client request headers";

    // A recycled pair still carries the flags of its last stream, and a leftover timedout would
    // make the close handler report a timeout that never happened.
    vln_memzero(ev, 2 * sizeof(vln_event_t));

    ev[0].data = fc;
    ev[0].ready = 1;
    // Until another handler is installed, firing either event closes the stream. The reset paths
    // depend on this when they call the read handler directly.
    ev[0].handler = vln_http_v2_close_stream_handler;
    ev[0].log = log;

    // The write event is a copy of the finished read event, so this must come after all the fields
    // above are set; only the write flag then differs.
    ev[1] = ev[0];
    ev[1].write = 1;

    *fc = *h2c->connection;

    // The structure copy gave the stream all the values of the client connection, and the fields
    // from here on replace those that must be its own. For now data holds the HTTP connection;
    // vln_http_v2_create_stream puts the request there.
    fc->data = h2c->http_connection;
    fc->read = &ev[0];
    fc->write = &ev[1];
    fc->sent = 0;
    fc->log = log;
    fc->buffered = 0;
    fc->sndlowat = 1;
    fc->tcp_nodelay = VLN_TCP_NODELAY_DISABLED;

    return fc;
}


// Returns NULL on failure. The new stream has no node and no pool yet, and the caller has to set
// both before the stream can be closed, since vln_http_v2_close_stream uses them without a test.
vln_http_v2_stream_t *
vln_http_v2_create_stream(vln_http_v2_connection_t *h2c)
{
    vln_connection_t          *fc;
    vln_http_request_t        *r;
    vln_http_v2_stream_t      *stream;
    vln_http_v2_srv_conf_t    *h2scf;
    vln_http_core_srv_conf_t  *cscf;

    fc = vln_http_v2_get_fake_connection(h2c);
    if (fc == NULL) {
        return NULL;
    }

    r = vln_http_create_request(fc);
    if (r == NULL) {
        return NULL;
    }

    vln_str_set(&r->http_protocol, "HTTP/2.0");

    r->http_version = VLN_HTTP_VERSION_20;
    r->valid_location = 1;

    // The close handlers read the request from this field, so it must be switched from the HTTP
    // connection to the request before any event of the stream can fire.
    fc->data = r;
    h2c->connection->requests++;

    cscf = (vln_http_core_srv_conf_t *)
               r->srv_conf[vln_http_core_module.ctx_index];

    r->header_in = vln_create_temp_buf(r->pool,
                                       cscf->client_header_buffer_size);
    if (r->header_in == NULL) {
        // There is no stream yet, so vln_http_v2_close_stream cannot be used and the request is
        // freed directly.
        vln_http_free_request(r, 0);
        return NULL;
    }

    if (vln_list_init(&r->headers_in.headers, r->pool, 20,
                      sizeof(vln_header_line_t))
        != VLN_OK)
    {
        vln_http_free_request(r, 0);
        return NULL;
    }

    // A stream carries a single request, so the request is marked as not kept alive. How long the
    // client connection lives is decided by the count of open streams in h2c.
    r->headers_in.connection_type = VLN_HTTP_CONNECTION_CLOSE;

    // The stream lives in the pool of its request and disappears with it, so nothing may read the
    // stream once the request is freed.
    stream = (vln_http_v2_stream_t *)
                 vln_pcalloc(r->pool, sizeof(vln_http_v2_stream_t));
    if (stream == NULL) {
        vln_http_free_request(r, 0);
        return NULL;
    }

    r->stream = stream;

    stream->request = r;
    stream->connection = h2c;

    h2scf = vln_http_v2_srv_conf(h2c);

    // The send window starts from the connection's current initial window, the receive window from
    // this server's preread size.
    stream->send_window = h2c->init_window;
    stream->recv_window = h2scf->preread_size;

    // Raised after the last step that can fail, so the error exits above have nothing to undo.
    // vln_http_v2_close_stream lowers it again.
    h2c->processing++;

    h2c->priority_limit += h2scf->concurrent_streams;

    // With a stream open the connection is no longer idle, so its read timer must not run out and
    // close it under the stream.
    if (h2c->connection->read->timer_set) {
        vln_event_timer_disarm(h2c->connection->read);
    }

    return stream;
}


// Must run before the field is stored, because it sets the invalid_header flag that
// vln_http_v2_add_header_line reads. VLN_DECLINED means the request is already finalized with 400.
// The name must not be empty: its first byte is read without a length test.
vln_int_t
vln_http_v2_validate_header(vln_http_request_t *r,
    vln_http_v2_header_t *header)
{
    u_char                     ch;
    vln_uint_t                 i;
    vln_http_core_srv_conf_t  *cscf;

    r->invalid_header = 0;

    cscf = (vln_http_core_srv_conf_t *)
               r->srv_conf[vln_http_core_module.ctx_index];

    // The comparison gives 1 for a pseudo-header, so its leading colon is skipped: for ":path" the
    // loop looks at bytes 1 to 4. A colon further on is refused below.
    for (i = (header->name.data[0] == ':'); i != header->name.len; i++) {
        ch = header->name.data[i];

        if ((ch >= 'a' && ch <= 'z')
            || (ch == '-')
            || (ch >= '0' && ch <= '9')
            || (ch == '_' && cscf->underscores_in_headers))
        {
            continue;
        }

        // HTTP/2 field names are sent in lower case, so a capital letter is an error here rather
        // than something to convert. Control bytes, spaces and inner colons are refused as well.
        if (ch <= 0x20 || ch == 0x7f || ch == ':'
            || (ch >= 'A' && ch <= 'Z'))
        {
            vln_log_error(VLN_LOG_INFO, r->connection->log, 0,
                          "client sent invalid header name: \"%V\"",
                          &header->name);

            vln_http_finalize_request(r, VLN_HTTP_BAD_REQUEST);
            return VLN_DECLINED;
        }

        // Other odd bytes, such as a dot, or an underscore where the server does not allow it, are
        // not fatal. The name is only flagged, and the server's setting decides later whether the
        // field is dropped.
        r->invalid_header = 1;
    }

    for (i = 0; i != header->value.len; i++) {
        ch = header->value.data[i];

        // HTTP/2 carries values by length, so these bytes could arrive inside one. Written out
        // later as text header lines, such a value would break into several.
        if (ch == '\0' || ch == LF || ch == CR) {
            vln_log_error(VLN_LOG_INFO, r->connection->log, 0,
                          "client sent header \"%V\" with "
                          "invalid value: \"%V\"",
                          &header->name, &header->value);

            vln_http_finalize_request(r, VLN_HTTP_BAD_REQUEST);
            return VLN_DECLINED;
        }
    }

    return VLN_OK;
}


/* VLN_OK, VLN_DECLINED (a bad value: 400), VLN_ABORT (finalized or
 * closed already) or VLN_ERROR. */
vln_int_t
vln_http_v2_pseudo_header(vln_http_request_t *r, vln_http_v2_header_t *header)
{
    // The colon is cut off in the caller's header itself, so the names are compared without it and
    // the log message below has to add it back.
    header->name.len--;
    header->name.data++;

    // The length is matched before the bytes, so each comparison covers exactly the whole name and
    // cannot read past its end.
    switch (header->name.len) {
    case 4:
        if (vln_memcmp(header->name.data, "path", sizeof("path") - 1) == 0) {
            return vln_http_v2_parse_path(r, &header->value);
        }

        break;

    case 6:
        if (vln_memcmp(header->name.data, "method", sizeof("method") - 1)
            == 0)
        {
            return vln_http_v2_parse_method(r, &header->value);
        }

        if (vln_memcmp(header->name.data, "scheme", sizeof("scheme") - 1)
            == 0)
        {
            return vln_http_v2_parse_scheme(r, &header->value);
        }

        break;

    case 9:
        if (vln_memcmp(header->name.data, "authority",
                       sizeof("authority") - 1)
            == 0)
        {
            return vln_http_v2_parse_authority(r, &header->value);
        }

        break;
    }

    vln_log_error(VLN_LOG_INFO, r->connection->log, 0,
                  "client sent unknown pseudo-header \":%V\"",
                  &header->name);

    return VLN_DECLINED;
}


static vln_int_t
vln_http_v2_parse_path(vln_http_request_t *r, vln_str_t *value)
{
    // A non-empty unparsed_uri doubles as the mark that :path was seen. Since an empty value is
    // refused below, an accepted path leaves this mark.
    if (r->unparsed_uri.len) {
        vln_log_error(VLN_LOG_INFO, r->connection->log, 0,
                      "client sent duplicate :path header");

        return VLN_DECLINED;
    }

    if (value->len == 0) {
        vln_log_error(VLN_LOG_INFO, r->connection->log, 0,
                      "client sent empty :path header");

        return VLN_DECLINED;
    }

    // The parser takes its input from these two request fields, not from arguments, so they must
    // be set before the call.
    r->uri_start = value->data;
    r->uri_end = value->data + value->len;

    if (vln_http_parse_uri(r) != VLN_OK) {
        vln_log_error(VLN_LOG_INFO, r->connection->log, 0,
                      "client sent invalid :path header: \"%V\"", value);

        return VLN_DECLINED;
    }

    // From here a failure has already finalized the request. VLN_ABORT tells the caller so,
    // whereas VLN_DECLINED would have it answer 400 a second time.
    if (vln_http_process_request_uri(r) != VLN_OK) {
        /* finalized already */
        return VLN_ABORT;
    }

    return VLN_OK;
}


static vln_int_t
vln_http_v2_parse_method(vln_http_request_t *r, vln_str_t *value)
{
    size_t       k, len;
    vln_uint_t   n;
    const u_char  *p, *m;

    static const struct {
        u_char      len;
        const char  method[11];
        uint32_t    value;
    } tests[] = {
        { 3, "GET",       VLN_HTTP_GET },
        { 4, "POST",      VLN_HTTP_POST },
        { 4, "HEAD",      VLN_HTTP_HEAD },
        { 7, "OPTIONS",   VLN_HTTP_OPTIONS },
        { 8, "PROPFIND",  VLN_HTTP_PROPFIND },
        { 3, "PUT",       VLN_HTTP_PUT },
        { 5, "MKCOL",     VLN_HTTP_MKCOL },
        { 6, "DELETE",    VLN_HTTP_DELETE },
        { 4, "COPY",      VLN_HTTP_COPY },
        { 4, "MOVE",      VLN_HTTP_MOVE },
        { 9, "PROPPATCH", VLN_HTTP_PROPPATCH },
        { 4, "LOCK",      VLN_HTTP_LOCK },
        { 6, "UNLOCK",    VLN_HTTP_UNLOCK },
        { 5, "PATCH",     VLN_HTTP_PATCH },
        { 5, "TRACE",     VLN_HTTP_TRACE },
        { 7, "CONNECT",   VLN_HTTP_CONNECT }
    };

    // The name is kept even for a method missing from the table, so its length, not r->method,
    // shows whether :method was seen.
    if (r->method_name.len) {
        vln_log_error(VLN_LOG_INFO, r->connection->log, 0,
                      "client sent duplicate :method header");

        return VLN_DECLINED;
    }

    if (value->len == 0) {
        vln_log_error(VLN_LOG_INFO, r->connection->log, 0,
                      "client sent empty :method header");

        return VLN_DECLINED;
    }

    r->method_name.len = value->len;
    r->method_name.data = value->data;

    len = r->method_name.len;
    n = sizeof(tests) / sizeof(tests[0]);

    for (k = 0; k < n; k++) {
        // Comparing lengths first keeps memcmp inside both strings and stops a prefix from
        // matching. Case counts: "get" is not GET.
        if (len == tests[k].len
            && vln_memcmp(r->method_name.data, tests[k].method, len) == 0)
        {
            r->method = tests[k].value;
            return VLN_OK;
        }
    }

    p = r->method_name.data;
    m = p + len;

    // A method outside the table is accepted if it consists of capitals, '_' and '-'. "PURGE"
    // passes and leaves r->method as it was; "get" fails at its first letter.
    for ( /* void */ ; p != m; p++) {
        if ((*p < 'A' || *p > 'Z') && *p != '_' && *p != '-') {
            vln_log_error(VLN_LOG_INFO, r->connection->log, 0,
                          "client sent invalid method: \"%V\"",
                          &r->method_name);

            return VLN_DECLINED;
        }
    }

    return VLN_OK;
}


static vln_int_t
vln_http_v2_parse_scheme(vln_http_request_t *r, vln_str_t *value)
{
    u_char  c, ch;
    size_t  i;

    if (r->schema.len) {
        vln_log_error(VLN_LOG_INFO, r->connection->log, 0,
                      "client sent duplicate :scheme header");

        return VLN_DECLINED;
    }

    if (value->len == 0) {
        vln_log_error(VLN_LOG_INFO, r->connection->log, 0,
                      "client sent empty :scheme header");

        return VLN_DECLINED;
    }

    for (i = 0; i < value->len; i++) {
        ch = value->data[i];

        // Setting bit 0x20 folds capitals to lower case: 'H' (0x48) becomes 'h' (0x68). The
        // neighbours of the capitals stay outside the range: '@' (0x40) becomes 0x60, just below
        // 'a', and '[' (0x5b) becomes 0x7b, just above 'z'.
        c = (u_char) (ch | 0x20);
        if (c >= 'a' && c <= 'z') {
            continue;
        }

        // Digits and these signs are allowed after the first character, so "h2" passes and "2h" is
        // refused.
        if (((ch >= '0' && ch <= '9') || ch == '+' || ch == '-' || ch == '.')
            && i > 0)
        {
            continue;
        }

        vln_log_error(VLN_LOG_INFO, r->connection->log, 0,
                      "client sent invalid :scheme header: \"%V\"", value);

        return VLN_DECLINED;
    }

    r->schema = *value;

    return VLN_OK;
}


static vln_int_t
vln_http_v2_parse_authority(vln_http_request_t *r, vln_str_t *value)
{
    vln_str_t  host;
    in_port_t  port;

    // host_start serves as the mark that :authority was seen, both here and in
    // vln_http_v2_check_request, which uses it to decide whether Host must be compared or added.
    if (r->host_start) {
        vln_log_error(VLN_LOG_INFO, r->connection->log, 0,
                      "client sent duplicate \":authority\" header");

        return VLN_DECLINED;
    }

    r->host_start = value->data;
    r->host_end = value->data + value->len;

    // Validation works on a local copy of the string, so host_start and host_end keep marking the
    // value exactly as sent, for the later comparison with Host.
    host = *value;
    port = 0;

    switch (vln_http_validate_host(&host, &port, r->pool, 0)) {

    case VLN_DECLINED:
        vln_log_error(VLN_LOG_INFO, r->connection->log, 0,
                      "client sent invalid \":authority\" header");

        return VLN_DECLINED;

    // This is a failure of the server, not a bad value, so the stream is closed with 500 and the
    // caller is told to leave it alone.
    case VLN_ERROR:
        vln_http_v2_close_stream(r->stream, VLN_HTTP_INTERNAL_SERVER_ERROR);
        return VLN_ABORT;
    }

    if (vln_http_set_virtual_server(r, &host) == VLN_ERROR) {
        /* finalized already */
        return VLN_ABORT;
    }

    // Stored only after both steps above have succeeded. A non-empty server name is what the later
    // check takes as proof that the request names a host.
    r->headers_in.server = host;
    r->port = port;

    return VLN_OK;
}


/* A regular field: collected cookie, or a line of the incoming list.
 * VLN_OK, VLN_ABORT (the request is finalized) or VLN_ERROR. */
vln_int_t
vln_http_v2_add_header_line(vln_http_request_t *r,
    vln_http_v2_header_t *header)
{
    vln_str_t                  *val;
    vln_header_line_t          *h;
    vln_http_header_t          *hh;
    vln_http_v2_stream_t       *stream;
    vln_http_core_srv_conf_t   *cscf;
    vln_http_core_main_conf_t  *cmcf;

    cscf = (vln_http_core_srv_conf_t *)
               r->srv_conf[vln_http_core_module.ctx_index];

    // A field flagged by the validator is dropped and VLN_OK returned, so the request goes on
    // without it. With the setting off, the field is stored like any other.
    if (r->invalid_header && cscf->ignore_invalid_headers) {
        vln_log_error(VLN_LOG_INFO, r->connection->log, 0,
                      "client sent invalid header: \"%V\"", &header->name);

        return VLN_OK;
    }

    // An HTTP/2 client may split its cookies over several fields. The pieces are gathered here and
    // joined once the block is complete; they do not count towards max_headers.
    if (header->name.len == sizeof("cookie") - 1
        && vln_memcmp(header->name.data, "cookie", sizeof("cookie") - 1) == 0)
    {
        stream = r->stream;

        if (stream->cookies == NULL) {
            stream->cookies = vln_array_create(r->pool, 2, sizeof(vln_str_t));
            if (stream->cookies == NULL) {
                return VLN_ERROR;
            }
        }

        val = (vln_str_t *) vln_array_push(stream->cookies);
        if (val == NULL) {
            return VLN_ERROR;
        }

        *val = header->value;

        return VLN_OK;
    }

    // The old count is tested, so a limit of 100 lets 100 lines in: the 101st finds the count at
    // 100 and is refused.
    if (r->headers_in.count++ >= cscf->max_headers) {
        vln_log_error(VLN_LOG_INFO, r->connection->log, 0,
                      "client sent too many header lines");

        vln_http_finalize_request(r, VLN_HTTP_LC_ERROR);
        return VLN_ABORT;
    }

    h = (vln_header_line_t *) vln_list_push(&r->headers_in.headers);
    if (h == NULL) {
        return VLN_ERROR;
    }

    h->name = header->name;
    h->value = header->value;
    // The validator has refused capitals, so the name is already in lower case and needs no second
    // copy.
    h->lowcase_name = h->name.data;
    h->hash = vln_hash_key(h->name.data, h->name.len);
    h->next = NULL;

    cmcf = (vln_http_core_main_conf_t *)
               r->main_conf[vln_http_core_module.ctx_index];

    hh = (vln_http_header_t *) vln_hash_find(&cmcf->headers_in_hash, h->hash,
                                             h->lowcase_name, h->name.len);

    // Fields without an entry or a handler in the table are just kept in the list. A handler that
    // fails has finalized the request itself, hence VLN_ABORT.
    if (hh && hh->handler && hh->handler(r, h, hh->offset) != VLN_OK) {
        return VLN_ABORT;
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "http2 header: \"%V: %V\"", &h->name, &h->value);

    return VLN_OK;
}


// Call it once the header block is complete. The steps depend on each other: the body tests need
// the Content-Length parsed by vln_http_v2_check_request. Each failing step has finalized the
// request or closed the stream itself, so the jumps to the end add no response.
void
vln_http_v2_run_request(vln_http_request_t *r)
{
    vln_connection_t          *fc;
    vln_http_v2_stream_t      *stream;
    vln_http_v2_srv_conf_t    *h2scf;
    vln_http_v2_connection_t  *h2c;

    fc = r->connection;
    stream = r->stream;
    h2c = stream->connection;

    h2scf = (vln_http_v2_srv_conf_t *)
                r->srv_conf[vln_http_v2_module.ctx_index];

    // The server chosen for this request may differ from the one in force when the protocol was
    // negotiated, so HTTP/2 has to be allowed by this server or by the listening address.
    if (!h2scf->enable && !r->http_connection->addr_conf->http2) {
        vln_log_error(VLN_LOG_INFO, fc->log, 0,
                      "client attempted to request the server name "
                      "for which the negotiated protocol is disabled");

        vln_http_finalize_request(r, VLN_HTTP_MISDIRECTED_REQUEST);
        goto failed;
    }

    if (vln_http_v2_construct_request_line(r) != VLN_OK) {
        goto failed;
    }

    if (vln_http_v2_construct_cookie_header(r) != VLN_OK) {
        goto failed;
    }

    if (vln_http_v2_check_request(r) != VLN_OK) {
        goto failed;
    }

    // The client announced a body but ended its side of the stream, so the body can never arrive.
    if (r->headers_in.content_length_n > 0 && stream->in_closed) {
        vln_log_error(VLN_LOG_INFO, fc->log, 0,
                      "client prematurely closed stream");

        stream->skip_data = 1;

        vln_http_finalize_request(r, VLN_HTTP_BAD_REQUEST);
        goto failed;
    }

    // A length of -1 means none was given. With the client's side still open a body may follow, so
    // it is treated like a chunked one, whose size is known only at its end.
    if (r->headers_in.content_length_n == -1 && !stream->in_closed) {
        r->headers_in.chunked = 1;
    }

    if (r->method == VLN_HTTP_CONNECT) {
        vln_log_error(VLN_LOG_INFO, fc->log, 0, "client sent CONNECT method");
        vln_http_finalize_request(r, VLN_HTTP_NOT_ALLOWED);
        goto failed;
    }

    if (r->method == VLN_HTTP_TRACE) {
        vln_log_error(VLN_LOG_INFO, fc->log, 0, "client sent TRACE method");
        vln_http_finalize_request(r, VLN_HTTP_NOT_ALLOWED);
        goto failed;
    }

    h2c->payload_bytes += r->request_length;

    vln_http_process_request(r);

failed:

    // Run on the failure paths too, since finalizing a request can leave posted work behind.
    vln_http_run_posted_requests(fc);
}


static vln_int_t
vln_http_v2_construct_request_line(vln_http_request_t *r)
{
    u_char  *p;

    static const u_char ending[] = " HTTP/2.0";

    // The three pseudo-headers every request here needs are tested in turn, and only the first
    // missing one is logged. An absent :authority is left to the later check, as Host can stand in
    // for it.
    if (r->method_name.len == 0) {
        vln_log_error(VLN_LOG_INFO, r->connection->log, 0,
                      "client sent no :method header");

    } else if (r->schema.len == 0) {
        vln_log_error(VLN_LOG_INFO, r->connection->log, 0,
                      "client sent no :scheme header");

    } else if (r->unparsed_uri.len == 0) {
        vln_log_error(VLN_LOG_INFO, r->connection->log, 0,
                      "client sent no :path header");

    } else {
        goto done;
    }

    vln_http_finalize_request(r, VLN_HTTP_BAD_REQUEST);
    return VLN_ERROR;

done:

    // For GET and "/a" this gives 3 + 1 + 2 + 9 = 15, the length of "GET /a HTTP/2.0". The ending
    // brings its own leading space.
    r->request_line.len = r->method_name.len + 1
                          + r->unparsed_uri.len
                          + sizeof(ending) - 1;

    p = (u_char *) vln_pnalloc(r->pool, r->request_line.len + 1);
    if (p == NULL) {
        vln_http_v2_close_stream(r->stream, VLN_HTTP_INTERNAL_SERVER_ERROR);
        return VLN_ERROR;
    }

    r->request_line.data = p;

    p = vln_cpymem(p, r->method_name.data, r->method_name.len);

    *p++ = ' ';

    p = vln_cpymem(p, r->unparsed_uri.data, r->unparsed_uri.len);

    // Copies the terminating zero as well, which is the extra byte allocated above and is not part
    // of the length.
    vln_memcpy(p, ending, sizeof(ending));

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "http2 request line: \"%V\"", &r->request_line);

    return VLN_OK;
}


static vln_int_t
vln_http_v2_construct_cookie_header(vln_http_request_t *r)
{
    u_char                     *buf, *p, *end;
    size_t                      len;
    vln_str_t                  *vals;
    vln_uint_t                  i;
    vln_array_t                *cookies;
    vln_header_line_t          *h;
    vln_http_header_t          *hh;
    vln_http_core_main_conf_t  *cmcf;

    static vln_str_t cookie = vln_string("cookie");

    cookies = r->stream->cookies;

    if (cookies == NULL) {
        return VLN_OK;
    }

    vals = (vln_str_t *) cookies->elts;

    i = 0;
    len = 0;

    // Each value is counted with a two-byte separator and the last one is taken back below: "a=1"
    // and "b=2" give 5 + 5 - 2 = 8, the length of "a=1; b=2". The loop relies on at least one
    // cookie, as it reads the first before testing the count.
    do {
        len += vals[i].len + 2;
    } while (++i != cookies->nelts);

    len -= 2;

    buf = (u_char *) vln_pnalloc(r->pool, len + 1);
    if (buf == NULL) {
        vln_http_v2_close_stream(r->stream, VLN_HTTP_INTERNAL_SERVER_ERROR);
        return VLN_ERROR;
    }

    p = buf;
    end = buf + len;

    for (i = 0; /* void */ ; i++) {

        p = vln_cpymem(p, vals[i].data, vals[i].len);

        // The sum is exact, so reaching the end after a value means it was the last one. The loop
        // stops there before it can write another separator.
        if (p == end) {
            *p = '\0';
            break;
        }

        *p++ = ';'; *p++ = ' ';
    }

    h = (vln_header_line_t *) vln_list_push(&r->headers_in.headers);
    if (h == NULL) {
        vln_http_v2_close_stream(r->stream, VLN_HTTP_INTERNAL_SERVER_ERROR);
        return VLN_ERROR;
    }

    // Folds the letters of "cookie" into the hash one by one, giving the key under which the
    // header table is searched below.
    h->hash = vln_hash(vln_hash(vln_hash(vln_hash(
                                    vln_hash('c', 'o'), 'o'), 'k'), 'i'), 'e');

    h->name.len = cookie.len;
    h->name.data = cookie.data;

    h->value.len = len;
    h->value.data = buf;

    h->lowcase_name = cookie.data;
    h->next = NULL;

    cmcf = (vln_http_core_main_conf_t *)
               r->main_conf[vln_http_core_module.ctx_index];

    hh = (vln_http_header_t *) vln_hash_find(&cmcf->headers_in_hash, h->hash,
                                             h->lowcase_name, h->name.len);

    // An unknown name is fine for a client's field, but the joined cookie line needs its handler,
    // so a missing entry counts as a server error.
    if (hh == NULL) {
        vln_http_v2_close_stream(r->stream, VLN_HTTP_INTERNAL_SERVER_ERROR);
        return VLN_ERROR;
    }

    if (hh->handler(r, h, hh->offset) != VLN_OK) {
        /* the handler finalized the request */
        return VLN_ERROR;
    }

    return VLN_OK;
}


/* The whole block's checks: connection-specific fields, TE, Host against
 * :authority, Content-Length. */
static vln_int_t
vln_http_v2_check_request(vln_http_request_t *r)
{
    vln_log_t                  *log;
    vln_header_line_t          *h;
    vln_http_header_t          *hh;
    vln_http_core_main_conf_t  *cmcf;

    log = r->connection->log;

    // This field and the three after it manage a single HTTP/1 connection. HTTP/2 forbids them, so
    // their mere presence makes the request malformed.
    if (r->headers_in.connection) {
        vln_log_error(VLN_LOG_INFO, log, 0,
                      "client sent \"Connection\" header");
        goto failed;
    }

    if (r->headers_in.keep_alive) {
        vln_log_error(VLN_LOG_INFO, log, 0,
                      "client sent \"Keep-Alive\" header");
        goto failed;
    }

    if (r->headers_in.transfer_encoding) {
        vln_log_error(VLN_LOG_INFO, log, 0,
                      "client sent \"Transfer-Encoding\" header");
        goto failed;
    }

    if (r->headers_in.upgrade) {
        vln_log_error(VLN_LOG_INFO, log, 0,
                      "client sent \"Upgrade\" header");
        goto failed;
    }

    h = r->headers_in.te;

    // HTTP/2 allows TE with one value, "trailers". A second TE line, a list or another length is
    // refused; the case of the letters does not matter.
    if (h && (h->next != NULL
              || h->value.len != sizeof("trailers") - 1
              || vln_strncasecmp(h->value.data, (u_char *) "trailers",
                                 sizeof("trailers") - 1)
                 != 0))
    {
        vln_log_error(VLN_LOG_INFO, log, 0,
                      "client sent invalid \"TE\" header");
        goto failed;
    }

    // The name may have come from :authority or from a Host field, so one of the two is enough.
    if (r->headers_in.server.len == 0) {
        vln_log_error(VLN_LOG_INFO, log, 0,
                      "client sent neither \":authority\" nor \"Host\" "
                      "header");
        goto failed;
    }

    if (r->host_start) {
        /* :authority came; a Host must say the same, byte for byte */

        if (r->headers_in.host) {
            // Lengths are compared first so that memcmp stays within both values. The raw bytes
            // count: "Example.com" and "example.com" are treated as different.
            if ((size_t) (r->host_end - r->host_start)
                    != r->headers_in.host->value.len
                || vln_memcmp(r->host_start, r->headers_in.host->value.data,
                              r->headers_in.host->value.len)
                   != 0)
            {
                vln_log_error(VLN_LOG_INFO, log, 0,
                              "client sent \":authority\" and \"Host\" "
                              "headers with different values");
                goto failed;
            }

        } else {
            // Without a Host field one is made from :authority, so code that looks for Host in the
            // header list finds it in HTTP/2 requests as well.
            h = (vln_header_line_t *) vln_list_push(&r->headers_in.headers);
            if (h == NULL) {
                vln_http_v2_close_stream(r->stream,
                                         VLN_HTTP_INTERNAL_SERVER_ERROR);
                return VLN_ERROR;
            }

            h->name.len = sizeof("host") - 1;
            h->name.data = (u_char *) "host";
            h->value.len = r->host_end - r->host_start;
            h->value.data = r->host_start;
            h->lowcase_name = h->name.data;
            h->hash = vln_hash_key(h->name.data, h->name.len);
            h->next = NULL;

            cmcf = (vln_http_core_main_conf_t *)
                       r->main_conf[vln_http_core_module.ctx_index];

            hh = (vln_http_header_t *)
                     vln_hash_find(&cmcf->headers_in_hash, h->hash,
                                   h->lowcase_name, h->name.len);

            // The handler has dealt with the request when it fails, so this returns directly and
            // does not pass through the 400 below.
            if (hh && hh->handler(r, h, hh->offset) != VLN_OK) {
                return VLN_ERROR;
            }
        }
    }

    if (r->headers_in.content_length) {
        r->headers_in.content_length_n =
            vln_atoof(r->headers_in.content_length->value.data,
                      r->headers_in.content_length->value.len);

        // The parser reports a bad number with the error code, which must be caught here:
        // vln_http_v2_run_request would otherwise take it for a body of unknown length.
        if (r->headers_in.content_length_n == VLN_ERROR) {
            vln_log_error(VLN_LOG_INFO, log, 0,
                          "client sent invalid \"Content-Length\" header");
            goto failed;
        }
    }

    return VLN_OK;

failed:

    vln_http_finalize_request(r, VLN_HTTP_BAD_REQUEST);
    return VLN_ERROR;
}


u_char *
vln_http_v2_state_rst_stream(vln_http_v2_connection_t *h2c, u_char *pos,
    u_char *end)
{
    vln_uint_t             status;
    vln_event_t           *ev;
    vln_connection_t      *fc;
    vln_http_v2_node_t    *node;
    vln_http_v2_stream_t  *stream;

    // A wrong size means the framing itself cannot be relied on, so the whole connection fails,
    // not just the stream.
    if (h2c->state.length != 4) {
        vln_log_error(VLN_LOG_INFO, h2c->connection->log, 0,
                      "client sent RST_STREAM frame with incorrect length "
                      "%uz", h2c->state.length);

        return vln_http_v2_connection_error(h2c, VLN_HTTP_V2_SIZE_ERROR);
    }

    // With fewer than four bytes at hand nothing is consumed. The state is saved and this method
    // runs again from the start when more has arrived.
    if (end - pos < 4) {
        return vln_http_v2_state_save(h2c, pos, end,
                                      vln_http_v2_state_rst_stream);
    }

    status = vln_http_v2_parse_uint32(pos);

    pos += 4;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, h2c->connection->log, 0,
                  "http2 RST_STREAM frame, sid:%ui status:%ui",
                  (vln_uint_t) h2c->state.sid, status);

    // Stream 0 stands for the connection itself and cannot be reset.
    if (h2c->state.sid == 0) {
        vln_log_error(VLN_LOG_INFO, h2c->connection->log, 0,
                      "client sent RST_STREAM frame with incorrect "
                      "identifier");

        return vln_http_v2_connection_error(h2c, VLN_HTTP_V2_PROTOCOL_ERROR);
    }

    node = vln_http_v2_get_node_by_id(h2c, h2c->state.sid, 0);

    // A reset can cross with the server closing the stream. vln_http_v2_close_stream keeps the
    // node but clears its stream pointer, so a late reset is simply passed over.
    if (node == NULL || node->stream == NULL) {
        vln_log_debug(VLN_LOG_DEBUG_HTTP, h2c->connection->log, 0,
                      "unknown http2 stream");

        return vln_http_v2_state_complete(h2c, pos, end);
    }

    stream = node->stream;

    // With both directions marked closed, vln_http_v2_close_stream sends no RST_STREAM in answer
    // to this one.
    stream->in_closed = 1;
    stream->out_closed = 1;

    fc = stream->request->connection;
    fc->error = 1;

    switch (status) {

    case VLN_HTTP_V2_CANCEL:
        vln_log_error(VLN_LOG_INFO, fc->log, 0,
                      "client canceled stream %ui",
                      (vln_uint_t) h2c->state.sid);
        break;

    case VLN_HTTP_V2_INTERNAL_ERROR:
        vln_log_error(VLN_LOG_INFO, fc->log, 0,
                      "client terminated stream %ui due to internal error",
                      (vln_uint_t) h2c->state.sid);
        break;

    default:
        vln_log_error(VLN_LOG_INFO, fc->log, 0,
                      "client terminated stream %ui with status %ui",
                      (vln_uint_t) h2c->state.sid, status);
        break;
    }

    ev = fc->read;
    // The handler may close the stream and free the request, so neither stream nor fc is used
    // after this call.
    ev->handler(ev);

    return vln_http_v2_state_complete(h2c, pos, end);
}


// Resets a stream from the server's side and then lets its read handler end the request. Returns
// VLN_ERROR, with the stream untouched, if the frame could not be sent. After VLN_OK the caller
// must not rely on the stream still existing.
vln_int_t
vln_http_v2_terminate_stream(vln_http_v2_connection_t *h2c,
    vln_http_v2_stream_t *stream, vln_uint_t status)
{
    vln_event_t       *rev;
    vln_connection_t  *fc;

    if (stream->rst_sent) {
        return VLN_OK;
    }

    if (vln_http_v2_send_rst_stream(h2c, stream->node->id, status)
        == VLN_ERROR)
    {
        return VLN_ERROR;
    }

    // Set before the handler runs: it keeps vln_http_v2_close_stream from sending a second reset,
    // and makes a repeated call of this method return at once.
    stream->rst_sent = 1;
    stream->skip_data = 1;

    fc = stream->request->connection;
    fc->error = 1;

    rev = fc->read;
    rev->handler(rev);

    return VLN_OK;
}


// Frees the request with rc as its status and takes the stream out of h2c. The caller must not
// touch the stream or request afterwards, even though the work may have been put off.
void
vln_http_v2_close_stream(vln_http_v2_stream_t *stream, vln_int_t rc)
{
    vln_pool_t                *pool;
    vln_event_t               *ev;
    vln_connection_t          *fc;
    vln_http_v2_node_t        *node;
    vln_http_v2_connection_t  *h2c;

    h2c = stream->connection;
    node = stream->node;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, h2c->connection->log, 0,
                  "http2 close stream %ui, queued %ui, processing %ui",
                  node->id, stream->queued, h2c->processing);

    fc = stream->request->connection;

    // Frames still queued belong to this stream, so it cannot be freed yet. Both events are
    // redirected so that the next one to fire tries the close again.
    if (stream->queued) {
        fc->error = 1;
        fc->write->handler = vln_http_v2_retry_close_stream_handler;
        fc->read->handler = vln_http_v2_retry_close_stream_handler;
        return;
    }

    if (!stream->rst_sent && !h2c->connection->error) {

        // If the response was not finished, the client has to be told that it was cut off: a
        // protocol error after a timeout, an internal error otherwise.
        if (!stream->out_closed) {
            if (vln_http_v2_send_rst_stream(h2c, node->id,
                                      fc->timedout ? VLN_HTTP_V2_PROTOCOL_ERROR
                                                   : VLN_HTTP_V2_INTERNAL_ERROR)
                != VLN_OK)
            {
                h2c->connection->error = 1;
            }

        } else if (!stream->in_closed) {
            // The response is complete but the client may still be sending. NO_ERROR asks it to
            // stop without marking the response as failed.
            if (vln_http_v2_send_rst_stream(h2c, node->id,
                                            VLN_HTTP_V2_NO_ERROR)
                != VLN_OK)
            {
                h2c->connection->error = 1;
            }
        }
    }

    // The frame reader must not hand further payload to a stream that is about to be freed.
    if (h2c->state.stream == stream) {
        h2c->state.stream = NULL;
    }

    node->stream = NULL;

    // The node itself survives in the closed queue, where it can be reused, while its cleared
    // stream pointer marks the stream as gone.
    vln_queue_insert_tail(&h2c->closed, &node->reuse);
    h2c->closed_nodes++;

    /* the decoded header block lives in this pool: the log handlers of
     * vln_http_free_request still read it */
    pool = stream->pool;

    // This and the pool pointer have to be read before the request is freed, since the stream lies
    // in the request's own pool.
    h2c->frames -= stream->frames;

    vln_http_free_request(stream->request, rc);

    if (pool != h2c->state.pool) {
        vln_destroy_pool(pool);

    } else {
        /* the pool of the header block still being read: the reader
         * destroys it when the block ends */
        h2c->state.keep_pool = 0;
    }

    ev = fc->read;

    // The events are part of a record about to be recycled. A timer or posted entry left behind
    // would later fire on a free record or on another stream.
    if (ev->timer_set) {
        vln_event_timer_disarm(ev);
    }

    if (ev->posted) {
        vln_event_unpost(ev);
    }

    ev = fc->write;

    if (ev->timer_set) {
        vln_event_timer_disarm(ev);
    }

    if (ev->posted) {
        vln_event_unpost(ev);
    }

    // Done after the request is freed and the events are cleared, because from here data is the
    // link of the free list and no longer points to the request.
    fc->data = h2c->free_fake_connections;
    h2c->free_fake_connections = fc;

    h2c->processing--;

    // Goes on only for the last open stream, and not while the connection is blocked.
    if (h2c->processing || h2c->blocked) {
        return;
    }

    ev = h2c->connection->read;

    ev->handler = vln_http_v2_handle_connection_handler;
    // The connection's next step is posted, not called, so the methods now on the stack can return
    // before it runs and perhaps closes the connection.
    vln_event_post(ev, &vln_posted_events);
}


// Default handler for both events of a stream. Called directly by the reset paths it closes with
// status 0; after a timer it closes with 408.
void
vln_http_v2_close_stream_handler(vln_event_t *ev)
{
    vln_connection_t    *fc;
    vln_http_request_t  *r;

    fc = (vln_connection_t *) ev->data;
    r = (vln_http_request_t *) fc->data;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, fc->log, 0,
                  "http2 close stream handler");

    if (ev->timedout) {
        vln_log_error(VLN_LOG_INFO, fc->log, win32::WSAETIMEDOUT,
                      "client timed out");

        // Set before closing, as vln_http_v2_close_stream picks the error code of its reset from
        // this flag.
        fc->timedout = 1;

        vln_http_v2_close_stream(r->stream, VLN_HTTP_REQUEST_TIME_OUT);
        return;
    }

    vln_http_v2_close_stream(r->stream, 0);
}


static void
vln_http_v2_retry_close_stream_handler(vln_event_t *ev)
{
    vln_connection_t    *fc;
    vln_http_request_t  *r;

    fc = (vln_connection_t *) ev->data;
    r = (vln_http_request_t *) fc->data;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, fc->log, 0,
                  "http2 retry close stream handler");

    // Frames may still be queued at this point. The close then returns early again and leaves this
    // handler in place for the next event.
    vln_http_v2_close_stream(r->stream, 0);
}
