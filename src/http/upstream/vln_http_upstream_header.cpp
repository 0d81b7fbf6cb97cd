/*
 * Reading the response header: the reads into the header buffer, the
 * protocol module's parser, early hints, the retry and intercept tests
 * on the status, and copying the accepted header to the client.
 */
#include "vln_http_upstream_internal.h"
#include "vln_http_cache.h"


// Carries an upstream answer from its first bytes to the point where it is accepted, retried on
// another peer, replaced from the cache or by an error page, or redirected.
// vln_http_upstream_process_header fills u->buffer and runs the parser,
// vln_http_upstream_header_done acts on the verdict, and vln_http_upstream_process_headers moves
// the lines to r->headers_out. The progress is kept in u, so reading can stop for lack of data and
// resume at the next event. A function that has already passed the request on or finalized it says
// so by its result, and the caller must then stop.
static vln_int_t vln_http_upstream_early_hints(vln_http_request_t *r,
    vln_http_upstream_t *u);
static void vln_http_upstream_early_hints_writer(vln_http_request_t *r);
static void vln_http_upstream_header_done(vln_http_request_t *r,
    vln_http_upstream_t *u, vln_int_t rc);
static vln_int_t vln_http_upstream_test_next(vln_http_request_t *r,
    vln_http_upstream_t *u);
static vln_int_t vln_http_upstream_intercept_errors(vln_http_request_t *r,
    vln_http_upstream_t *u);

vln_int_t vln_http_upstream_copy_header_line(vln_http_request_t *r,
    vln_header_line_t *h, vln_uint_t offset);


// Pairs a status with the bit that is tested against both next_upstream and cache_use_stale. A
// status of 0 ends the table.
typedef struct {
    vln_uint_t  status;
    vln_uint_t  mask;
} vln_http_upstream_next_t;


/* The statuses a retry may be asked for, with their failure bits. */
static vln_http_upstream_next_t  vln_http_upstream_next_errors[] = {
    { 500, VLN_HTTP_UPSTREAM_FT_HTTP_500 },
    { 502, VLN_HTTP_UPSTREAM_FT_HTTP_502 },
    { 503, VLN_HTTP_UPSTREAM_FT_HTTP_503 },
    { 504, VLN_HTTP_UPSTREAM_FT_HTTP_504 },
    { 403, VLN_HTTP_UPSTREAM_FT_HTTP_403 },
    { 404, VLN_HTTP_UPSTREAM_FT_HTTP_404 },
    { 429, VLN_HTTP_UPSTREAM_FT_HTTP_429 },
    { 0, 0 }
};


// Puts headers_in back to its state before parsing. It is used for the first buffer of an attempt
// and again after each 103, so that nothing from the hint remains when the final header is parsed.
vln_int_t
vln_http_upstream_reset_headers_in(vln_http_request_t *r,
    vln_http_upstream_t *u)
{
    vln_memzero(&u->headers_in, sizeof(vln_http_upstream_headers_in_t));
    // -1 stands for not known, because 0 is a real length and a real time.
    u->headers_in.content_length_n = -1;
    u->headers_in.last_modified_time = -1;

    // The clearing above wiped the list heads as well, so both lists must be set up again before
    // the parser can add lines.
    if (vln_list_init(&u->headers_in.headers, r->pool, 8,
                      sizeof(vln_header_line_t))
        != VLN_OK
        || vln_list_init(&u->headers_in.trailers, r->pool, 2,
                         sizeof(vln_header_line_t))
           != VLN_OK)
    {
        return VLN_ERROR;
    }

    return VLN_OK;
}


/* The header buffer and lists of the first read of an attempt.  VLN_OK
 * or VLN_ERROR. */
static vln_int_t
vln_http_upstream_header_buffer(vln_http_request_t *r, vln_http_upstream_t *u)
{
    u->buffer.start = (u_char *) vln_palloc(r->pool, u->conf->buffer_size);
    if (u->buffer.start == NULL) {
        return VLN_ERROR;
    }

    u->buffer.pos = u->buffer.start;
    u->buffer.last = u->buffer.start;
    u->buffer.end = u->buffer.start + u->conf->buffer_size;
    u->buffer.temporary = 1;
    u->buffer.tag = u->output.tag;

    if (vln_http_upstream_reset_headers_in(r, u) != VLN_OK) {
        return VLN_ERROR;
    }

    // With a cache the first header_start bytes stay free in front of the response. For a buffer
    // of 4096 and a header_start of 300, reading begins at offset 300 and 3796 bytes are left.
    // vln_http_upstream_early_hints computes the same starting place.
    if (r->cache) {
        u->buffer.pos += r->cache->header_start;
        u->buffer.last = u->buffer.pos;
    }

    return VLN_OK;
}


// Can run several times for one attempt, each time appending at buffer.last. Only VLN_AGAIN from
// recv leaves the header pending; the other ways out go to the next peer, finalize the request or
// hand a verdict to vln_http_upstream_header_done.
void
vln_http_upstream_process_header(vln_http_request_t *r, vln_http_upstream_t *u)
{
    ssize_t            n;
    vln_int_t          rc;
    vln_connection_t  *c;

    c = u->peer.connection;

    c->log->action = (char *) "reading response header from upstream";

    if (c->read->timedout) {
        vln_http_upstream_next(r, u, VLN_HTTP_UPSTREAM_FT_TIMEOUT);
        return;
    }

    // Before the request has been sent, the event may just as well report a failed connect, so
    // that is checked first.
    if (!u->request_sent && vln_http_upstream_test_connect(c) != VLN_OK) {
        vln_http_upstream_next(r, u, VLN_HTTP_UPSTREAM_FT_ERROR);
        return;
    }

    // A NULL start marks the first read of an attempt. On later events the buffer already holds
    // part of the header and must be kept.
    if (u->buffer.start == NULL
        && vln_http_upstream_header_buffer(r, u) != VLN_OK)
    {
        vln_http_upstream_finalize_request(r, u,
                                           VLN_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    // The parser is called once and nothing is read here, so it has to give its final verdict at
    // once. vln_http_upstream_header_done treats a request for more data as an invalid header.
    if (u->conf->immediate_header) {
        vln_http_upstream_header_done(r, u, u->process_header(r));
        return;
    }

    for ( ;; ) {

        n = c->recv(c, u->buffer.last, u->buffer.end - u->buffer.last);

        if (n == VLN_AGAIN) {
            // The read event is armed again so that the remaining bytes bring control back here;
            // buffer and lists stay as they are.
            if (vln_handle_read_event(c->read, 0) != VLN_OK) {
                vln_http_upstream_finalize_request(r, u,
                                            VLN_HTTP_INTERNAL_SERVER_ERROR);
            }

            return;
        }

        if (n == 0) {
            vln_log_error(VLN_LOG_ERR, c->log, 0,
                          "upstream prematurely closed connection");
        }

        // A close before the end of the header counts as a failure of the peer, just like a read
        // error, and the next peer may be tried.
        if (n == VLN_ERROR || n == 0) {
            vln_http_upstream_next(r, u, VLN_HTTP_UPSTREAM_FT_ERROR);
            return;
        }

        // The connection is meant to use TLS but has no TLS state yet, so these bytes arrived in
        // the clear and are not taken as a response.
        if (u->ssl && c->ssl == NULL) {
            vln_log_error(VLN_LOG_ERR, c->log, 0,
                          "upstream prematurely sent response");
            vln_http_upstream_next(r, u, VLN_HTTP_UPSTREAM_FT_ERROR);
            return;
        }

        u->state->bytes_received += n;
        u->buffer.last += n;
        u->response_received = 1;

        // One read can bring several 103 answers and the final header together. After each hint
        // the rest of the buffer has been moved up, and the parser runs again on it until it
        // reports something else.
        for ( ;; ) {
            rc = u->process_header(r);

            if (rc != VLN_HTTP_UPSTREAM_EARLY_HINTS) {
                break;
            }

            if (vln_http_upstream_early_hints(r, u) != VLN_OK) {
                vln_http_upstream_finalize_request(r, u,
                                            VLN_HTTP_INTERNAL_SERVER_ERROR);
                return;
            }
        }

        if (rc == VLN_AGAIN) {

            // The buffer is full and the header still incomplete, so it cannot fit. The test comes
            // after the loop above because handling a hint makes room. It also ensures that the
            // next recv has space to read into.
            if (u->buffer.last == u->buffer.end) {
                vln_log_error(VLN_LOG_ERR, c->log, 0,
                              "upstream sent too big header");
                vln_http_upstream_next(r, u,
                                       VLN_HTTP_UPSTREAM_FT_INVALID_HEADER);
                return;
            }

            continue;
        }

        break;
    }

    vln_http_upstream_header_done(r, u, rc);
}


/* A complete 103 in the buffer: passed on (within buffer_size in all),
 * then the rest of the buffer moved up for the real header. */
static vln_int_t
vln_http_upstream_early_hints(vln_http_request_t *r, vln_http_upstream_t *u)
{
    u_char             *start;
    size_t              rest;
    vln_int_t           rc;
    vln_connection_t   *c;

    c = r->connection;

    // The header area begins after the part reserved for the cache, as
    // vln_http_upstream_header_buffer laid it out.
    start = u->buffer.start + (r->cache ? r->cache->header_start : 0);

    // The lengths add up over successive hints, so many small ones are bounded like a single large
    // one. With a buffer_size of 4096, a first hint of 3000 bytes may pass, while a second of 2000
    // makes 5000 and is dropped with a log line.
    u->early_hints_length += u->buffer.pos - start;

    if (u->conf->pass_early_hints
        && u->early_hints_length <= (vln_off_t) u->conf->buffer_size)
    {
        if (vln_http_upstream_copy_unhidden(u, &u->headers_in.headers,
                                            &r->headers_out.headers)
            != VLN_OK)
        {
            return VLN_ERROR;
        }

        rc = vln_http_send_early_hints(r);

        if (rc == VLN_ERROR) {
            return VLN_ERROR;
        }

        // The client has not taken the whole hint yet. A write handler sends the remainder while
        // reading from the upstream goes on.
        if (c->buffered) {
            if (vln_handle_write_event(c->write, 0) != VLN_OK) {
                return VLN_ERROR;
            }

            r->write_event_handler = vln_http_upstream_early_hints_writer;
        }

    } else if (u->early_hints_length > (vln_off_t) u->conf->buffer_size) {
        vln_log_error(VLN_LOG_INFO, c->log, 0,
                      "upstream sent too big early hints");
    }

    // The hint's lines went into the same headers_out that the final header will use, so they are
    // cleared before that header is copied.
    vln_http_clean_header(r);

    if (vln_http_upstream_reset_headers_in(r, u) != VLN_OK) {
        return VLN_ERROR;
    }

    rest = u->buffer.last - u->buffer.pos;

    // Source and target can overlap, hence memmove: 500 bytes at offset 200 moved to offset 0
    // share the range from 200 to 499.
    vln_memmove(start, u->buffer.pos, rest);

    u->buffer.pos = start;
    u->buffer.last = start + rest;

    return VLN_OK;
}


/* Flushes a 103 the client has not taken yet, then gives the request its
 * usual write handler back. */
static void
vln_http_upstream_early_hints_writer(vln_http_request_t *r)
{
    vln_connection_t     *c;
    vln_http_upstream_t  *u;

    c = r->connection;
    u = r->upstream;

    c->log->action = (char *) "sending early hints to client";

    // The NULL chain adds no data and only pushes out what is still waiting.
    if (vln_http_write_filter(r, NULL) == VLN_ERROR) {
        vln_http_upstream_finalize_request(r, u,
                                           VLN_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    if (c->buffered) {
        if (vln_handle_write_event(c->write, 0) != VLN_OK) {
            vln_http_upstream_finalize_request(r, u,
                                            VLN_HTTP_INTERNAL_SERVER_ERROR);
        }

        return;
    }

    // In these cases the upstream response is wanted even if the client goes away, so the handler
    // that watches for a broken client connection is not installed.
    if (u->store || r->post_action || u->conf->ignore_client_abort) {
        r->write_event_handler = vln_http_request_empty_handler;

    } else {
        r->write_event_handler = vln_http_upstream_wr_check_broken_connection;
    }
}


// Acts on the parser's verdict. For an error status the order counts: another peer or a stale copy
// comes first, then revalidation, then the 404 case and the error pages, so that an error page is
// shown only when the retry test has declined.
static void
vln_http_upstream_header_done(vln_http_request_t *r, vln_http_upstream_t *u,
    vln_int_t rc)
{
    // VLN_AGAIN and early hints can arrive here only from the immediate_header path, where no
    // further reading would follow.
    if (rc == VLN_HTTP_UPSTREAM_INVALID_HEADER
        || rc == VLN_AGAIN
        || rc == VLN_HTTP_UPSTREAM_EARLY_HINTS)
    {
        vln_http_upstream_next(r, u, VLN_HTTP_UPSTREAM_FT_INVALID_HEADER);
        return;
    }

    // This is a failure on our own side and not the peer's, so no other peer is tried.
    if (rc == VLN_ERROR) {
        vln_http_upstream_finalize_request(r, u,
                                           VLN_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    /* rc == VLN_OK */

    u->state->header_time = vln_current_msec - u->start_time;

    // A 304 is handled inside this block, so the threshold must not lie above that status.
    if (u->headers_in.status_n >= VLN_HTTP_SPECIAL_RESPONSE) {

        if (vln_http_upstream_test_next(r, u) == VLN_OK) {
            return;
        }

        // The cached copy had expired and the upstream confirms that it is still current, so the
        // copy answers the request and the 304 is not passed to the client.
        if (u->headers_in.status_n == VLN_HTTP_NOT_MODIFIED
            && u->cache_status == VLN_HTTP_CACHE_EXPIRED
            && u->conf->cache_revalidate)
        {
            vln_http_upstream_cache_revalidate(r, u);
            return;
        }

        if (u->headers_in.status_n == VLN_HTTP_NOT_FOUND
            && u->conf->intercept_404)
        {
            vln_http_upstream_finalize_request(r, u, VLN_HTTP_NOT_FOUND);
            return;
        }

        if (vln_http_upstream_intercept_errors(r, u) == VLN_OK) {
            return;
        }
    }

    // Reached only by a header that was neither retried, revalidated nor intercepted above.
    if (u->peer.notify) {
        u->peer.notify(&u->peer, u->peer.data, 1);
    }

    // Any other result means that the request has been finalized or redirected, so no response may
    // be started here.
    if (vln_http_upstream_process_headers(r, u) != VLN_OK) {
        return;
    }

    vln_http_upstream_send_response(r, u);
}


/* VLN_OK when the status asks for the next peer and it was tried. */
static vln_int_t
vln_http_upstream_test_next(vln_http_request_t *r, vln_http_upstream_t *u)
{
    vln_msec_t                 timeout;
    vln_uint_t                 status, mask;
    vln_http_upstream_next_t  *un;

    status = u->headers_in.status_n;

    for (un = vln_http_upstream_next_errors; un->status; un++) {

        if (status != un->status) {
            continue;
        }

        mask = un->mask;

        // A sent POST, LOCK or PATCH may already have taken effect, so a second bit is required.
        // If next_upstream allows only 502, a GET answered with 502 can move on, but such a POST
        // cannot, because both bits of mask must be present.
        if (u->request_sent
            && (r->method & (VLN_HTTP_POST|VLN_HTTP_LOCK|VLN_HTTP_PATCH)))
        {
            mask |= VLN_HTTP_UPSTREAM_FT_NON_IDEMPOTENT;
        }

        timeout = u->conf->next_upstream_timeout;

        // Another peer is also ruled out when an unbuffered request body has begun to go out, as
        // it cannot be sent again, or when the time for retries is used up. A timeout of 0 sets no
        // limit.
        if (u->peer.tries > 1
            && ((u->conf->next_upstream & mask) == mask)
            && !(u->request_sent && r->request_body_no_buffering)
            && !(timeout && vln_current_msec - u->peer.start_time >= timeout))
        {
            vln_http_upstream_next(r, u, un->mask);
            return VLN_OK;
        }

        // Considered only when no other peer was tried: the expired cache entry answers if the
        // configuration allows stale use for this status.
        if (r->cache && u->cache_status == VLN_HTTP_CACHE_EXPIRED
            && (u->conf->cache_use_stale & un->mask))
        {
            vln_http_upstream_cache_stale(r, u);
            return VLN_OK;
        }

        return VLN_DECLINED;
    }

    return VLN_DECLINED;
}


/* VLN_OK when an error page of the location takes the status over. */
static vln_int_t
vln_http_upstream_intercept_errors(vln_http_request_t *r,
    vln_http_upstream_t *u)
{
    vln_uint_t                 i, status;
    vln_header_line_t         *h, *ho, **ph;
    vln_http_err_page_t       *err_page;
    vln_http_core_loc_conf_t  *clcf;

    status = u->headers_in.status_n;

    clcf = (vln_http_core_loc_conf_t *)
               r->loc_conf[vln_http_core_module.ctx_index];

    if (!u->conf->intercept_errors || clcf->error_pages == NULL) {
        return VLN_DECLINED;
    }

    err_page = (vln_http_err_page_t *) clcf->error_pages->elts;

    for (i = 0; i < clcf->error_pages->nelts; i++) {

        if ((vln_uint_t) err_page[i].status != status) {
            continue;
        }

        if (status == VLN_HTTP_UNAUTHORIZED
            && u->headers_in.www_authenticate)
        {
            /* every challenge of the upstream stays with the answer */

            ph = &r->headers_out.www_authenticate;

            // The chain is copied and not shared. next is cleared in each copy and linked again
            // through ph, so the client's chain holds only copies, in the upstream's order.
            for (h = u->headers_in.www_authenticate; h; h = h->next) {
                ho = (vln_header_line_t *)
                         vln_list_push(&r->headers_out.headers);
                if (ho == NULL) {
                    vln_http_upstream_finalize_request(r, u,
                                            VLN_HTTP_INTERNAL_SERVER_ERROR);
                    // VLN_OK despite the failure, because the request is already finalized and the
                    // caller has to stop.
                    return VLN_OK;
                }

                *ho = *h;
                ho->next = NULL;

                *ph = ho;
                ph = &ho->next;
            }
        }

        if (r->cache) {
            // This path does not reach vln_http_upstream_process_headers, which makes the same
            // check, so it is made here before the error is offered to the cache.
            if (u->headers_in.no_cache || u->headers_in.expired) {
                u->cacheable = 0;
            }

            vln_http_upstream_cache_error(r, u, status);
        }

        vln_http_upstream_finalize_request(r, u, status);
        return VLN_OK;
    }

    return VLN_DECLINED;
}


/* The redirect of X-Accel-Redirect: VLN_DONE in every case. */
static vln_int_t
vln_http_upstream_accel_redirect(vln_http_request_t *r,
    vln_http_upstream_t *u)
{
    vln_str_t                    uri, args;
    vln_uint_t                   i, flags;
    vln_list_part_t             *part;
    vln_header_line_t           *h;
    vln_http_upstream_header_t  *hh;
    vln_http_upstream_main_conf_t  *umcf;

    umcf = (vln_http_upstream_main_conf_t *)
               r->main_conf[vln_http_upstream_module.ctx_index];

    // The upstream side is closed before the redirect starts. The headers stay readable below
    // because their lists were allocated from r->pool.
    vln_http_upstream_finalize_request(r, u, VLN_DECLINED);

    part = &u->headers_in.headers.part;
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

        if (h[i].hash == 0) {
            continue;
        }

        hh = (vln_http_upstream_header_t *)
                 vln_hash_find(&umcf->headers_in_hash, h[i].hash,
                               h[i].lowcase_name, h[i].name.len);

        // Only lines whose handler entry is marked for redirects are carried over; the others are
        // dropped, as the redirect target produces its own header.
        if (hh && hh->redirect) {
            if (hh->copy_handler(r, &h[i], hh->conf) != VLN_OK) {
                vln_http_finalize_request(r, VLN_HTTP_INTERNAL_SERVER_ERROR);
                return VLN_DONE;
            }
        }
    }

    uri = u->headers_in.x_accel_redirect->value;

    // A leading @ names a location and anything else is parsed as a URI. The length is tested
    // first so that an empty value is not indexed.
    if (uri.len && uri.data[0] == '@') {
        vln_http_named_location(r, &uri);

    } else {
        vln_str_null(&args);
        flags = VLN_HTTP_LOG_UNSAFE;

        if (vln_http_parse_unsafe_uri(r, &uri, &args, flags) != VLN_OK) {
            vln_http_finalize_request(r, VLN_HTTP_NOT_FOUND);
            return VLN_DONE;
        }

        // The body and method were meant for the upstream, so the target is asked with GET. HEAD
        // is kept because the client expects no body.
        if (r->method != VLN_HTTP_HEAD) {
            r->method = VLN_HTTP_GET;
            r->method_name = vln_http_core_get_method;
        }

        vln_http_internal_redirect(r, &uri, &args);
    }

    vln_http_finalize_request(r, VLN_DONE);

    return VLN_DONE;
}


// Moves the accepted header into r->headers_out, line by line. Returns VLN_OK when the response
// may be sent, and VLN_DONE when the request has been redirected or finalized.
vln_int_t
vln_http_upstream_process_headers(vln_http_request_t *r,
    vln_http_upstream_t *u)
{
    vln_uint_t                      i;
    vln_list_part_t                *part;
    vln_header_line_t              *h;
    vln_http_upstream_header_t     *hh;
    vln_http_upstream_main_conf_t  *umcf;

    umcf = (vln_http_upstream_main_conf_t *)
               r->main_conf[vln_http_upstream_module.ctx_index];

    // Done before the redirect test, so that cacheable is right on both ways out.
    if (u->headers_in.no_cache || u->headers_in.expired) {
        u->cacheable = 0;
    }

    if (u->headers_in.x_accel_redirect
        && !(u->conf->ignore_headers & VLN_HTTP_UPSTREAM_IGN_XA_REDIRECT))
    {
        return vln_http_upstream_accel_redirect(r, u);
    }

    part = &u->headers_in.headers.part;
    h = (vln_header_line_t *) part->elts;

    for (i = 0; /* void */; i++) {

        // The list stores its lines in linked parts, so i restarts at 0 whenever the next part
        // begins.
        if (i >= part->nelts) {
            if (part->next == NULL) {
                break;
            }

            part = part->next;
            h = (vln_header_line_t *) part->elts;
            i = 0;
        }

        // A hash of 0 marks a line that has been taken out of the header.
        if (h[i].hash == 0) {
            continue;
        }

        // Hiding is tested before the handlers are looked up, so the copy handler of a hidden line
        // does not run.
        if (vln_hash_find(&u->conf->hide_headers_hash, h[i].hash,
                          h[i].lowcase_name, h[i].name.len))
        {
            continue;
        }

        hh = (vln_http_upstream_header_t *)
                 vln_hash_find(&umcf->headers_in_hash, h[i].hash,
                               h[i].lowcase_name, h[i].name.len);

        // A name with an entry in the table is copied by its own handler; other names are copied
        // unchanged by the general function below.
        if (hh) {
            if (hh->copy_handler(r, &h[i], hh->conf) != VLN_OK) {
                vln_http_upstream_finalize_request(r, u,
                                            VLN_HTTP_INTERNAL_SERVER_ERROR);
                return VLN_DONE;
            }

            continue;
        }

        if (vln_http_upstream_copy_header_line(r, &h[i], 0) != VLN_OK) {
            vln_http_upstream_finalize_request(r, u,
                                            VLN_HTTP_INTERNAL_SERVER_ERROR);
            return VLN_DONE;
        }
    }

    // An empty value removes the line by clearing its hash, while the pointer in headers_out stays
    // set. Date is treated the same way.
    if (r->headers_out.server && r->headers_out.server->value.len == 0) {
        r->headers_out.server->hash = 0;
    }

    if (r->headers_out.date && r->headers_out.date->value.len == 0) {
        r->headers_out.date->hash = 0;
    }

    r->headers_out.status = u->headers_in.status_n;
    r->headers_out.status_line = u->headers_in.status_line;

    r->headers_out.content_length_n = u->headers_in.content_length_n;

    // An answer that may not be cached is not to be turned into a 304 for the client.
    r->disable_not_modified = !u->cacheable;

    if (u->conf->force_ranges) {
        r->allow_ranges = 1;
        r->single_range = 1;
    }

    // The body length starts out as unknown, which -1 expresses, since 0 would mean an empty body.
    u->length = -1;

    return VLN_OK;
}
