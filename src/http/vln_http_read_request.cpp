/*
 * Reading the request line and the header lines into the request
 * record.  A line that reaches the end of header_in moves, with the
 * parser's positions, into a large header buffer of the connection;
 * every client error is logged at info and answered through
 * vln_http_finalize_request.
 */
#include "vln_http.h"
#include "vln_event_core.h"
#include "vln_event_timer.h"


// Turns the bytes a client sends into a filled request record, driven by read events on the
// connection. vln_http_create_request makes the record; vln_http_wait_request_line then reads and
// parses until the request line is complete, and vln_http_request_line_done hands the connection
// to vln_http_process_request_headers, or straight to processing when the protocol has no header.
// Parser state and positions live in the request, so a line split over several events resumes
// where it stopped. Parsed strings point into header_in instead of being copied, so the buffers
// must outlive their use. A failure ends the request where it is found, and the callers then only
// stop.
#define VLN_HTTP_LONG_LINE_QUOTE  1748

static void vln_http_process_request_headers(vln_event_t *rev);
static vln_int_t vln_http_process_request_header(vln_http_request_t *r);


// Everything is taken from one pool made for the request, so a failure after that point is undone
// by destroying the pool, and NULL is returned. On entry c->data must hold the
// vln_http_connection_t. The new request is not stored there, yet both read handlers take it from
// c->data, so it has to be put there before they run.
vln_http_request_t *
vln_http_alloc_request(vln_connection_t *c)
{
    vln_pool_t                 *pool;
    vln_time_t                 *tp;
    vln_http_request_t         *r;
    vln_http_log_ctx_t         *ctx;
    vln_http_connection_t      *hc;
    vln_http_core_srv_conf_t   *cscf;
    vln_http_core_loc_conf_t   *clcf;
    vln_http_core_main_conf_t  *cmcf;

    hc = (vln_http_connection_t *) c->data;

    cscf = (vln_http_core_srv_conf_t *)
               hc->conf_ctx->srv_conf[vln_http_core_module.ctx_index];

    pool = vln_create_pool(cscf->request_pool_size, c->log);
    if (pool == NULL) {
        return NULL;
    }

    // The zeroed memory matters: vln_http_move_positions skips a position that is still NULL, and
    // state 0 means that no line has been begun.
    r = (vln_http_request_t *) vln_pcalloc(pool, sizeof(vln_http_request_t));
    if (r == NULL) {
        vln_destroy_pool(pool);
        return NULL;
    }

    r->pool = pool;
    r->http_connection = hc;
    r->signature = VLN_HTTP_REQUEST_SIGNATURE;
    r->connection = c;

    // Until a host is known the request runs under the configuration held by the connection.
    // vln_http_set_virtual_server may change it later, so a pointer read from r->srv_conf is not
    // to be kept across that call.
    r->main_conf = hc->conf_ctx->main_conf;
    r->srv_conf = hc->conf_ctx->srv_conf;
    r->loc_conf = hc->conf_ctx->loc_conf;

    r->read_event_handler = vln_http_block_reading;

    // A busy large buffer is where reading left off, so it wins over c->buffer. The head of the
    // list is the right one because vln_http_alloc_large_header_buffer adds at the front.
    r->header_in = hc->busy ? hc->busy->buf : c->buffer;

    cmcf = (vln_http_core_main_conf_t *)
               r->main_conf[vln_http_core_module.ctx_index];

    if (vln_list_init(&r->headers_out.headers, r->pool,
                      VLN_HTTP_HEADERS_PART, sizeof(vln_header_line_t))
        != VLN_OK
        || vln_list_init(&r->headers_out.trailers, r->pool,
                         VLN_HTTP_TRAILERS_PART, sizeof(vln_header_line_t))
           != VLN_OK)
    {
        vln_destroy_pool(r->pool);
        return NULL;
    }

    r->ctx = (void **) vln_pcalloc(r->pool,
                                   sizeof(void *) * vln_http_max_module);
    if (r->ctx == NULL) {
        vln_destroy_pool(r->pool);
        return NULL;
    }

    // One zeroed slot for each indexed variable. vln_http_regex_exec writes to these slots by
    // index, so the array must cover the whole of cmcf->variables.
    if (cmcf->variables.nelts) {
        r->variables = (vln_http_variable_value_t *)
            vln_pcalloc(r->pool, cmcf->variables.nelts
                                 * sizeof(vln_http_variable_value_t));
        if (r->variables == NULL) {
            vln_destroy_pool(r->pool);
            return NULL;
        }
    }

    r->main = r;
    r->count = 1;

    tp = vln_timeofday();
    r->start_sec = tp->sec;
    r->start_msec = tp->msec;

    r->method = VLN_HTTP_UNKNOWN;
    r->http_version = VLN_HTTP_VERSION_10;

    // -1 says that no value is known, which keeps an absent length apart from a real 0. The two
    // headers_in fields are overwritten in vln_http_process_request_header only when the client
    // sent the matching header.
    r->headers_in.content_length_n = -1;
    r->headers_in.keep_alive_n = -1;
    r->headers_out.content_length_n = -1;
    r->headers_out.last_modified_time = -1;

    r->uri_changes = 11;
    r->subrequests = 51;

    r->log_handler = vln_http_log_error_handler;

    clcf = (vln_http_core_loc_conf_t *)
               r->loc_conf[vln_http_core_module.ctx_index];
    vln_http_set_connection_log(c, clcf->error_log);

    // The log context belongs to the connection and outlives the request. It is pointed at r only
    // here, when no later step can fail, so it is not left referring to a pool destroyed above.
    ctx = (vln_http_log_ctx_t *) c->log->data;
    ctx->request = r;
    ctx->current_request = r;

    return r;
}


// The counters move only after the allocation has succeeded, so a NULL return leaves c->requests
// and the statistics as they were.
vln_http_request_t *
vln_http_create_request(vln_connection_t *c)
{
    vln_http_request_t  *r;

    r = vln_http_alloc_request(c);
    if (r == NULL) {
        return NULL;
    }

    c->requests++;

    (void) vln_atomic_fetch_add(vln_stat_reading, 1);
    // Records that this request is included in vln_stat_reading, which the shared counter alone
    // cannot tell.
    r->stat_reading = 1;
    (void) vln_atomic_fetch_add(vln_stat_requests, 1);

    return r;
}


/*
 * More bytes of the header: those already in header_in, else what the
 * socket has.  The count, VLN_AGAIN to wait (timer and event armed), or
 * VLN_ERROR after the request was finalised or closed.
 */
static ssize_t
vln_http_read_request_header(vln_http_request_t *r)
{
    ssize_t                    n;
    vln_event_t               *rev;
    vln_connection_t          *c;
    vln_http_core_srv_conf_t  *cscf;

    c = r->connection;
    rev = c->read;

    // Bytes can be left over when one recv brought the request line together with header lines.
    // With pos at offset 120 and last at 200 this returns 80 at once; waiting for the socket
    // instead could stall, as no new event need come for data already read.
    n = r->header_in->last - r->header_in->pos;

    if (n > 0) {
        return n;
    }

    if (rev->ready) {
        n = c->recv(c, r->header_in->last,
                    r->header_in->end - r->header_in->last);
    } else {
        n = VLN_AGAIN;
    }

    if (n == VLN_AGAIN) {
        // A timer that is already running is left alone, so a client sending a few bytes at a time
        // does not extend its limit with each arrival.
        if (!rev->timer_set) {
            cscf = (vln_http_core_srv_conf_t *)
                       r->srv_conf[vln_http_core_module.ctx_index];
            vln_event_timer_arm(rev, cscf->client_header_timeout);
        }

        // Without a registered event nothing would wake this request for new data, so a failure
        // here closes it.
        if (vln_handle_read_event(rev, 0) != VLN_OK) {
            vln_http_close_request(r, VLN_HTTP_INTERNAL_SERVER_ERROR);
            return VLN_ERROR;
        }

        return VLN_AGAIN;
    }

    if (n == 0) {
        vln_log_error(VLN_LOG_INFO, c->log, 0,
                      "client prematurely closed connection");
    }

    if (n == 0 || n == VLN_ERROR) {
        // Set before finalising, so that the code run from there already finds the connection
        // marked as failed.
        c->error = 1;
        c->log->action = "reading client request headers";

        vln_http_finalize_request(r, VLN_HTTP_BAD_REQUEST);
        return VLN_ERROR;
    }

    // recv wrote behind last, and moving last is what shows the new bytes to the parser. pos is
    // not touched here.
    r->header_in->last += n;

    return n;
}


/* Moves each set position of the line being parsed by the distance of
 * the copy into the new buffer. */
static void
vln_http_move_positions(vln_http_request_t *r, vln_uint_t request_line,
    u_char *old, u_char *now)
{
    u_char  **p;
    size_t    i, n;

    // The entries are addresses of fields of r, so the correction is written back to the request.
    // A position added to the parser has to be added here as well, or it would go on pointing into
    // the old buffer after a move.
    u_char **line[] = {
        &r->request_start, &r->request_end, &r->method_end, &r->uri_start,
        &r->uri_end, &r->schema_start, &r->schema_end, &r->host_start,
        &r->host_end, &r->uri_ext, &r->args_start, &r->http_protocol.data
    };
    u_char **header[] = {
        &r->header_name_start, &r->header_name_end, &r->header_start,
        &r->header_end
    };

    n = request_line ? sizeof(line) / sizeof(line[0])
                     : sizeof(header) / sizeof(header[0]);

    for (i = 0; i < n; i++) {
        p = request_line ? line[i] : header[i];

        // NULL means that the parser has not reached that part. Shifting it would make it
        // non-NULL, and later tests such as the one of r->host_end would take the part as present.
        // For "GET /a" uri_start is old + 4 and becomes now + 4.
        if (*p) {
            *p = now + (*p - old);
        }
    }
}


/*
 * Gives the line being parsed a large header buffer of the connection.
 * VLN_OK, VLN_DECLINED when the line is too long or every buffer is
 * busy, VLN_ERROR when memory is refused.
 */
static vln_int_t
vln_http_alloc_large_header_buffer(vln_http_request_t *r,
    vln_uint_t request_line)
{
    u_char                    *old, *now;
    vln_buf_t                 *b;
    vln_chain_t               *cl;
    vln_http_connection_t     *hc;
    vln_http_core_srv_conf_t  *cscf;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "http alloc large header buffer");

    // Rewinding the same buffer lets a run of leading line ends pass without using up one of the
    // limited large buffers.
    if (request_line && r->state == 0) {
        /* only line ends so far */
        r->header_in->pos = r->header_in->start;
        r->header_in->last = r->header_in->start;
        return VLN_OK;
    }

    // Only the unfinished line is moved. Lines already stored stay in the old buffer, where their
    // names and values still point.
    old = request_line ? r->request_start : r->header_name_start;

    cscf = (vln_http_core_srv_conf_t *)
               r->srv_conf[vln_http_core_module.ctx_index];

    // The part read so far must be smaller than a buffer, so that at least one byte is free after
    // the copy. With a size of 8192, a part of 8191 bytes goes on and one of 8192 is declined. In
    // state 0 there is no open line, and old may belong to an earlier one, so the length is not
    // tested.
    if (r->state != 0
        && (size_t) (r->header_in->pos - old)
           >= cscf->large_client_header_buffers.size)
    {
        return VLN_DECLINED;
    }

    hc = r->http_connection;

    if (hc->free) {
        cl = hc->free;
        hc->free = cl->next;
        b = cl->buf;

        vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                      "http large header free: %p %uz",
                      b->pos, (size_t) (b->end - b->last));

    } else if (hc->nbusy < cscf->large_client_header_buffers.num) {

        // Buffer and chain link come from the connection's pool, not the request's, so a later
        // request on the same connection can take them from hc->free.
        b = vln_create_temp_buf(r->connection->pool,
                                cscf->large_client_header_buffers.size);
        if (b == NULL) {
            return VLN_ERROR;
        }

        cl = vln_alloc_chain_link(r->connection->pool);
        if (cl == NULL) {
            return VLN_ERROR;
        }

        cl->buf = b;

        vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                      "http large header alloc: %p %uz",
                      b->pos, (size_t) (b->end - b->last));

    } else {
        return VLN_DECLINED;
    }

    // Allocation failures have returned before this point, so they leave the list and its count
    // unchanged. nbusy limits the buffers in use at one time, whether new or taken from the free
    // list.
    cl->next = hc->busy;
    hc->busy = cl;
    hc->nbusy++;

    if (r->state == 0) {
        /* between lines: nothing to carry over */
        r->header_in = b;
        return VLN_OK;
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "http large header copy: %uz",
                  (size_t) (r->header_in->pos - old));

    // The length was tested above against the size of the current server, but a buffer from the
    // free list may have been made under another server's size, so its real room is checked before
    // the copy.
    if ((size_t) (r->header_in->pos - old) > (size_t) (b->end - b->start)) {
        vln_log_error(VLN_LOG_ALERT, r->connection->log, 0,
                      "too large header to copy");
        return VLN_ERROR;
    }

    now = b->start;

    vln_memcpy(now, old, (size_t) (r->header_in->pos - old));

    // The old buffer was parsed to its end, so nothing unread is lost by setting pos and last to
    // the same place. After a copy of 300 bytes both are at start + 300: parsing resumes there and
    // the next recv writes there.
    b->pos = now + (r->header_in->pos - old);
    b->last = now + (r->header_in->pos - old);

    vln_http_move_positions(r, request_line, old, now);

    // Switched only now, because the copy length and the new positions are computed from the old
    // header_in.
    r->header_in = b;

    return VLN_OK;
}


// Both read handlers come here before reading anything when their event reports a timeout. The
// connection is marked first, so the code run by the close can see the cause.
void
vln_http_request_timed_out(vln_http_request_t *r)
{
    vln_log_error(VLN_LOG_INFO, r->connection->log, win32::WSAETIMEDOUT,
                  "client timed out");

    r->connection->timedout = 1;

    vln_http_close_request(r, VLN_HTTP_REQUEST_TIME_OUT);
}


/* The info text and status of a request-line parser error code. */
static void
vln_http_request_line_error(vln_http_request_t *r, vln_int_t rc)
{
    const char  *text;

    switch (rc) {
    case VLN_HTTP_PARSE_INVALID_METHOD:
        text = "client sent invalid method";
        break;
    case VLN_HTTP_PARSE_INVALID_VERSION:
        text = "client sent invalid version";
        break;
    case VLN_HTTP_PARSE_INVALID_09_METHOD:
        text = "client sent invalid method in HTTP/0.9 request";
        break;
    default:
        text = "client sent invalid request";
        break;
    }

    vln_log_error(VLN_LOG_INFO, r->connection->log, 0, "%s", text);

    // Only an unsupported version has a status of its own. Every other code, including those that
    // fall into the default case, is answered as a bad request.
    vln_http_finalize_request(r, rc == VLN_HTTP_PARSE_INVALID_VERSION
                                 ? VLN_HTTP_VERSION_NOT_SUPPORTED
                                 : VLN_HTTP_BAD_REQUEST);
}


/* The request line is parsed: its parts, its host, then the header or
 * (HTTP/0.9) the request itself. */
static void
vln_http_request_line_done(vln_http_request_t *r)
{
    vln_str_t          host;
    vln_int_t          rc;
    vln_connection_t  *c;

    c = r->connection;

    r->request_line.len = r->request_end - r->request_start;
    r->request_line.data = r->request_start;
    // Measured up to pos, not request_end, so that the line end is counted too. The header lines
    // add their own lengths to this later.
    r->request_length = r->header_in->pos - r->request_start;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, c->log, 0,
                  "http request line: \"%V\"", &r->request_line);

    // method_end is on the last letter, not behind it: for "GET" it is request_start + 2, and 2 +
    // 1 gives the length 3.
    r->method_name.len = r->method_end - r->request_start + 1;
    r->method_name.data = r->request_start;

    // data stays NULL when the line names no protocol, and then there is no length to compute.
    if (r->http_protocol.data) {
        r->http_protocol.len = r->request_end - r->http_protocol.data;
    }

    // Nothing here answers the client on failure, so this relies on the called function having
    // ended the request. The same holds for vln_http_set_virtual_server below.
    if (vln_http_process_request_uri(r) != VLN_OK) {
        return;
    }

    if (r->schema_end) {
        r->schema.len = r->schema_end - r->schema_start;
        r->schema.data = r->schema_start;
    }

    // A request line with a full URI names its host, so the server is chosen before the first
    // header line and the header limits already come from that server.
    if (r->host_end) {

        host.len = r->host_end - r->host_start;
        host.data = r->host_start;

        rc = vln_http_validate_host(&host, &r->port, r->pool, 0);

        if (rc == VLN_DECLINED) {
            vln_log_error(VLN_LOG_INFO, c->log, 0,
                          "client sent invalid host in request line");
            vln_http_finalize_request(r, VLN_HTTP_BAD_REQUEST);
            return;
        }

        if (rc == VLN_ERROR) {
            vln_http_close_request(r, VLN_HTTP_INTERNAL_SERVER_ERROR);
            return;
        }

        if (vln_http_set_virtual_server(r, &host) == VLN_ERROR) {
            return;
        }

        // A non-empty name keeps vln_http_process_request_header from selecting a server again
        // with an empty one.
        r->headers_in.server = host;
    }

    // No header follows in this protocol, so vln_http_process_request_header will not run and its
    // choice of a server for a nameless request has to be made here.
    if (r->http_version < VLN_HTTP_VERSION_10) {

        if (r->headers_in.server.len == 0
            && vln_http_set_virtual_server(r, &r->headers_in.server)
               == VLN_ERROR)
        {
            return;
        }

        vln_http_process_request(r);
        return;
    }

    // vln_http_store_header_line pushes into this list, so it must exist before the first header
    // line is parsed.
    if (vln_list_init(&r->headers_in.headers, r->pool, VLN_HTTP_HEADERS_PART,
                      sizeof(vln_header_line_t))
        != VLN_OK)
    {
        vln_http_close_request(r, VLN_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    c->log->action = "reading client request headers";

    // The handler is replaced for later events and also called directly, because the header may
    // already be in header_in and no further event would announce it.
    c->read->handler = vln_http_process_request_headers;
    vln_http_process_request_headers(c->read);
}


// Read handler while the request line is incomplete. It alternates between reading and parsing: rc
// starts as VLN_AGAIN to force a first read, and any other parser result ends the loop. c->data
// must already be the request.
void
vln_http_wait_request_line(vln_event_t *rev)
{
    ssize_t              n;
    vln_int_t            rc, rv;
    vln_connection_t    *c;
    vln_http_request_t  *r;

    c = (vln_connection_t *) rev->data;
    r = (vln_http_request_t *) c->data;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, rev->log, 0,
                  "http process request line");

    if (rev->timedout) {
        vln_http_request_timed_out(r);
        return;
    }

    rc = VLN_AGAIN;

    for ( ;; ) {

        if (rc == VLN_AGAIN) {
            n = vln_http_read_request_header(r);

            // The two results stop the loop for different reasons: after VLN_AGAIN the event is
            // armed and the request waits intact, while after VLN_ERROR it has been ended and must
            // not be touched.
            if (n == VLN_AGAIN || n == VLN_ERROR) {
                break;
            }
        }

        rc = vln_http_parse_request_line(r, r->header_in);

        if (rc == VLN_OK) {
            vln_http_request_line_done(r);
            break;
        }

        if (rc != VLN_AGAIN) {
            vln_http_request_line_error(r, rc);
            break;
        }

        // The parser wanting more is normal while header_in has room. A new buffer is needed only
        // when the bytes parsed reach the very end.
        if (r->header_in->pos == r->header_in->end) {

            rv = vln_http_alloc_large_header_buffer(r, 1);

            if (rv == VLN_ERROR) {
                vln_http_close_request(r, VLN_HTTP_INTERNAL_SERVER_ERROR);
                break;
            }

            // vln_http_request_line_done has not run for this line, so the received part is stored
            // here for code that looks at request_line while the request is finalised.
            if (rv == VLN_DECLINED) {
                r->request_line.len = r->header_in->end - r->request_start;
                r->request_line.data = r->request_start;

                vln_log_error(VLN_LOG_INFO, c->log, 0,
                              "client sent too long URI");
                vln_http_finalize_request(r, VLN_HTTP_REQUEST_URI_TOO_LARGE);
                break;
            }
        }
    }

    // Reached on each way out of the loop, also after failures. It is given c because r may have
    // been closed by then.
    vln_http_run_posted_requests(c);
}


/* The header line is too long, or every large buffer busy: 494. */
static void
vln_http_header_too_large(vln_http_request_t *r)
{
    size_t  len;

    // The client may still be sending the rest of its header. Closing with input unread can reset
    // a TCP connection and lose the reply on its way.
    r->lingering_close = 1;

    // In state 0 no line is open and header_name_start may point into another buffer, where the
    // distance to the end of header_in would mean nothing.
    if (r->header_name_start && r->state != 0) {
        len = r->header_in->end - r->header_name_start;
        // Caps the quoted text to keep the log message bounded: of an 8000-byte line the first
        // 1748 bytes are shown.
        len = vln_min(len, VLN_HTTP_LONG_LINE_QUOTE);

        vln_log_error(VLN_LOG_INFO, r->connection->log, 0,
                      "client sent too long header line: \"%*s...\"",
                      len, r->header_name_start);

    } else {
        vln_log_error(VLN_LOG_INFO, r->connection->log, 0,
                      "client sent too large request");
    }

    vln_http_finalize_request(r, VLN_HTTP_LC_ERROR);
}


/*
 * Stores the header line just parsed and runs its known-header handler.
 * VLN_OK to go on, VLN_ERROR when r was finalised or closed.
 */
static vln_int_t
vln_http_store_header_line(vln_http_request_t *r)
{
    vln_header_line_t          *h;
    vln_http_header_t          *hh;
    vln_http_core_srv_conf_t   *cscf;
    vln_http_core_main_conf_t  *cmcf;

    cscf = (vln_http_core_srv_conf_t *)
               r->srv_conf[vln_http_core_module.ctx_index];

    // A line dropped here is not counted against max_headers. When the server does not ignore such
    // lines, they are stored like the others.
    if (r->invalid_header && cscf->ignore_invalid_headers) {
        vln_log_error(VLN_LOG_INFO, r->connection->log, 0,
                      "client sent invalid header line: \"%*s\"",
                      (size_t) (r->header_end - r->header_name_start),
                      r->header_name_start);
        return VLN_OK;
    }

    // The old count is compared: with max_headers 100 the first 100 lines see 0 to 99 and pass,
    // and the next one sees 100 and is refused.
    if (r->headers_in.count++ >= cscf->max_headers) {
        r->lingering_close = 1;
        vln_log_error(VLN_LOG_INFO, r->connection->log, 0,
                      "client sent too many header lines");
        vln_http_finalize_request(r, VLN_HTTP_LC_ERROR);
        return VLN_ERROR;
    }

    h = (vln_header_line_t *) vln_list_push(&r->headers_in.headers);
    if (h == NULL) {
        vln_http_close_request(r, VLN_HTTP_INTERNAL_SERVER_ERROR);
        return VLN_ERROR;
    }

    h->hash = r->header_hash;

    h->name.len = r->header_name_end - r->header_name_start;
    h->name.data = r->header_name_start;
    // The zero byte is written into header_in itself, over the byte behind the name, which the
    // parser has already passed. The value is ended the same way below, so neither string needs a
    // copy.
    h->name.data[h->name.len] = '\0';

    h->value.len = r->header_end - r->header_start;
    h->value.data = r->header_start;
    h->value.data[h->value.len] = '\0';

    h->next = NULL;

    h->lowcase_name = (u_char *) vln_pnalloc(r->pool, h->name.len);
    if (h->lowcase_name == NULL) {
        vln_http_close_request(r, VLN_HTTP_INTERNAL_SERVER_ERROR);
        return VLN_ERROR;
    }

    // Equal lengths mean that the parser's lower-case copy holds the whole name and its hash can
    // be used. Otherwise the name is lowered and hashed again, since the lookup needs both to
    // agree.
    if (h->name.len == r->lowcase_index) {
        vln_memcpy(h->lowcase_name, r->lowcase_header, h->name.len);
    } else {
        h->hash = vln_hash_strlow(h->lowcase_name, h->name.data, h->name.len);
    }

    cmcf = (vln_http_core_main_conf_t *)
               r->main_conf[vln_http_core_module.ctx_index];

    hh = (vln_http_header_t *) vln_hash_find(&cmcf->headers_in_hash, h->hash,
                                             h->lowcase_name, h->name.len);

    // A header without an entry or a handler simply stays in the list. The handler runs last
    // because it is given the finished h, and its failure must mean that it has ended the request,
    // as nothing here does so.
    if (hh && hh->handler && hh->handler(r, h, hh->offset) != VLN_OK) {
        return VLN_ERROR;
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "http header: \"%V: %V\"", &h->name, &h->value);

    return VLN_OK;
}


// Read handler from the end of the request line to the end of the header. One read can bring many
// lines, so new bytes are fetched only when the parser has run out of them; after a complete line
// the loop parses on in the same buffer.
static void
vln_http_process_request_headers(vln_event_t *rev)
{
    ssize_t                    n;
    vln_int_t                  rc, rv;
    vln_connection_t          *c;
    vln_http_request_t        *r;
    vln_http_core_srv_conf_t  *cscf;

    c = (vln_connection_t *) rev->data;
    r = (vln_http_request_t *) c->data;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, rev->log, 0,
                  "http process request header line");

    if (rev->timedout) {
        vln_http_request_timed_out(r);
        return;
    }

    cscf = (vln_http_core_srv_conf_t *)
               r->srv_conf[vln_http_core_module.ctx_index];

    rc = VLN_AGAIN;

    for ( ;; ) {

        if (rc == VLN_AGAIN) {

            // Tested before each read, because the request line or the last header line may have
            // ended exactly at the end of header_in. A recv with no room would return 0, which is
            // taken for a closed connection.
            if (r->header_in->pos == r->header_in->end) {

                rv = vln_http_alloc_large_header_buffer(r, 0);

                if (rv == VLN_ERROR) {
                    vln_http_close_request(r, VLN_HTTP_INTERNAL_SERVER_ERROR);
                    break;
                }

                if (rv == VLN_DECLINED) {
                    vln_http_header_too_large(r);
                    break;
                }
            }

            n = vln_http_read_request_header(r);

            if (n == VLN_AGAIN || n == VLN_ERROR) {
                break;
            }
        }

        /* the server may have changed with "Host" */
        cscf = (vln_http_core_srv_conf_t *)
                   r->srv_conf[vln_http_core_module.ctx_index];

        rc = vln_http_parse_header_line(r, r->header_in,
                                        cscf->underscores_in_headers);

        if (rc == VLN_OK) {
            // Counted before the line is stored, so a line dropped as invalid still adds to the
            // size of the request.
            r->request_length += r->header_in->pos - r->header_name_start;

            if (vln_http_store_header_line(r) != VLN_OK) {
                break;
            }

            continue;
        }

        if (rc == VLN_HTTP_PARSE_HEADER_DONE) {

            vln_log_debug(VLN_LOG_DEBUG_HTTP, rev->log, 0,
                          "http header done");

            // The empty line that ends the header belongs to the request's length as well.
            r->request_length += r->header_in->pos - r->header_name_start;

            if (vln_http_process_request_header(r) != VLN_OK) {
                break;
            }

            vln_http_process_request(r);
            break;
        }

        if (rc == VLN_AGAIN) {
            continue;
        }

        /* rc == VLN_HTTP_PARSE_INVALID_HEADER: the bad byte is just
         * before pos */

        vln_log_error(VLN_LOG_INFO, c->log, 0,
                      "client sent invalid header line: \"%*s\\x%02xd...\"",
                      (size_t) (r->header_in->pos - 1 - r->header_name_start),
                      r->header_name_start, (int) *(r->header_in->pos - 1));

        vln_http_finalize_request(r, VLN_HTTP_BAD_REQUEST);
        break;
    }

    vln_http_run_posted_requests(c);
}


/*
 * The checks of the whole header: the server, Host on HTTP/1.1, the
 * body's length or coding, Keep-Alive, CONNECT and TRACE.  VLN_OK, or
 * VLN_ERROR after r was finalised.
 */
static vln_int_t
vln_http_process_request_header(vln_http_request_t *r)
{
    vln_log_t                 *log;
    vln_header_line_t         *te;
    vln_http_core_srv_conf_t  *cscf;

    log = r->connection->log;

    // Done before the other checks because the CONNECT test below reads allow_connect from the
    // server selected here.
    if (r->headers_in.server.len == 0
        && vln_http_set_virtual_server(r, &r->headers_in.server) == VLN_ERROR)
    {
        return VLN_ERROR;
    }

    // The test is of the header itself, not of headers_in.server, so a host in the request line
    // does not make up for a missing "Host".
    if (r->headers_in.host == NULL && r->http_version > VLN_HTTP_VERSION_10) {
        vln_log_error(VLN_LOG_INFO, log, 0,
                      "client sent HTTP/1.1 request without \"Host\" header");
        vln_http_finalize_request(r, VLN_HTTP_BAD_REQUEST);
        return VLN_ERROR;
    }

    if (r->headers_in.content_length) {
        r->headers_in.content_length_n =
            vln_atoof(r->headers_in.content_length->value.data,
                      r->headers_in.content_length->value.len);

        // A length that cannot be read is refused and not taken as "no body", since the end of the
        // body, and so the start of the next request, would be unknown.
        if (r->headers_in.content_length_n == VLN_ERROR) {
            vln_log_error(VLN_LOG_INFO, log, 0,
                          "client sent invalid \"Content-Length\" header");
            vln_http_finalize_request(r, VLN_HTTP_BAD_REQUEST);
            return VLN_ERROR;
        }
    }

    te = r->headers_in.transfer_encoding;

    if (te) {
        if (r->http_version < VLN_HTTP_VERSION_11) {
            vln_log_error(VLN_LOG_INFO, log, 0,
                          "client sent HTTP/1.0 request with "
                          "\"Transfer-Encoding\" header");
            vln_http_finalize_request(r, VLN_HTTP_BAD_REQUEST);
            return VLN_ERROR;
        }

        // The length test makes this an exact match in any letter case: "Chunked" passes, while
        // "gzip, chunked" with its 13 characters is refused as not implemented.
        if (te->value.len != 7
            || vln_strncasecmp(te->value.data, (u_char *) "chunked", 7) != 0)
        {
            vln_log_error(VLN_LOG_INFO, log, 0,
                          "client sent unknown \"Transfer-Encoding\": \"%V\"",
                          &te->value);
            vln_http_finalize_request(r, VLN_HTTP_NOT_IMPLEMENTED);
            return VLN_ERROR;
        }

        // The two headers could give different ends of the body, and another server on the path
        // might choose the other one. Once this test has passed, a chunked request keeps
        // content_length_n at -1.
        if (r->headers_in.content_length) {
            vln_log_error(VLN_LOG_INFO, log, 0,
                          "client sent \"Content-Length\" and "
                          "\"Transfer-Encoding\" headers at the same time");
            vln_http_finalize_request(r, VLN_HTTP_BAD_REQUEST);
            return VLN_ERROR;
        }

        r->headers_in.chunked = 1;
    }

    // Without a keep-alive connection the header is ignored and keep_alive_n stays -1. A value
    // that cannot be converted does not fail the request here.
    if (r->headers_in.connection_type == VLN_HTTP_CONNECTION_KEEP_ALIVE
        && r->headers_in.keep_alive)
    {
        r->headers_in.keep_alive_n =
            vln_atotm(r->headers_in.keep_alive->value.data,
                      r->headers_in.keep_alive->value.len);
    }

    // Needs both HTTP/1.1 and the server's permission; TRACE below is refused whatever the
    // configuration.
    if (r->method == VLN_HTTP_CONNECT) {
        cscf = (vln_http_core_srv_conf_t *)
                   r->srv_conf[vln_http_core_module.ctx_index];

        if (r->http_version != VLN_HTTP_VERSION_11 || !cscf->allow_connect) {
            vln_log_error(VLN_LOG_INFO, log, 0, "client sent CONNECT method");
            vln_http_finalize_request(r, VLN_HTTP_NOT_ALLOWED);
            return VLN_ERROR;
        }
    }

    if (r->method == VLN_HTTP_TRACE) {
        vln_log_error(VLN_LOG_INFO, log, 0, "client sent TRACE method");
        vln_http_finalize_request(r, VLN_HTTP_NOT_ALLOWED);
        return VLN_ERROR;
    }

    return VLN_OK;
}
