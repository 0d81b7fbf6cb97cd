/*
 * Discarding a request body: what came with the header is skipped in
 * place, the rest read into a stack buffer and dropped — in the
 * background after the response when the client is slow, holding a
 * reference of the request so the connection can still be kept alive
 * once the body has gone by.  Also the "100 Continue" interim response.
 */
#include "vln_http.h"
#include "vln_http_request_body.h"
#include "vln_http_v2.h"
#include "vln_event_core.h"
#include "vln_event_timer.h"


// Disposes of a request body that no handler will read, so that what follows it on the connection
// can still be found. vln_http_discard_request_body passes the bytes already in the header buffer
// through the filter, then reads the socket; when that runs dry,
// vln_http_discarded_request_body_handler carries on at later read events. The filter advances
// b->pos past body bytes, leaving any bytes beyond the body in the buffer. Progress is kept in
// headers_in.content_length_n: 0 means the body has ended, while for an unfinished chunked body it
// is only an estimate that sizes the next read.
#define VLN_HTTP_DISCARD_BUFFER_SIZE  4096


static vln_int_t vln_http_read_discarded_request_body(vln_http_request_t *r);


vln_int_t
vln_http_test_expect(vln_http_request_t *r)
{
    ssize_t     n;
    vln_str_t  *expect;

    // Answered at most once per request. HTTP/1.0 clients do not know interim responses, and on a
    // stream raw bytes written to the connection would break the framing.
    if (r->expect_tested
        || r->headers_in.expect == NULL
        || r->http_version < VLN_HTTP_VERSION_11
        || r->stream)
    {
        return VLN_OK;
    }

    r->expect_tested = 1;

    expect = &r->headers_in.expect->value;

    // Comparing the length first keeps a longer value with the same beginning from matching.
    if (expect->len != sizeof("100-continue") - 1
        || vln_strncasecmp(expect->data, (u_char *) "100-continue",
                           sizeof("100-continue") - 1)
           != 0)
    {
        return VLN_OK;
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "send 100 Continue");

    n = r->connection->send(r->connection, (u_char *) VLN_HTTP_CONTINUE_LINE,
                            sizeof(VLN_HTTP_CONTINUE_LINE) - 1);

    if (n == sizeof(VLN_HTTP_CONTINUE_LINE) - 1) {
        return VLN_OK;
    }

    /* a full socket buffer at this point is as good as a failure */
    r->connection->error = 1;

    return VLN_ERROR;
}


// VLN_OK means the caller may go on with its response, even if the body is still going by in the
// background; otherwise the result is an HTTP status.
vln_int_t
vln_http_discard_request_body(vln_http_request_t *r)
{
    vln_int_t     rc;
    vln_event_t  *rev;

    // The filter sets request_body for a chunked body, so a repeated call stops here as well.
    if (r != r->main || r->discard_body || r->request_body) {
        return VLN_OK;
    }

    if (r->stream) {
        /* the stream's DATA frames are dropped as they come */
        r->stream->skip_data = 1;
        return VLN_OK;
    }

    // A client waiting for the interim response may hold its body back, so this must come before
    // any reading.
    if (vln_http_test_expect(r) != VLN_OK) {
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    rev = r->connection->read;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, rev->log, 0, "http set discard body");

    if (rev->timer_set) {
        vln_event_timer_disarm(rev);
    }

    // Covers a length of zero and a negative one, unless the body is chunked.
    if (r->headers_in.content_length_n <= 0 && !r->headers_in.chunked) {
        return VLN_OK;
    }

    // A chunked body goes through the filter even with an empty buffer, because that creates the
    // parser state and sets the content_length_n which sizes the reads.
    if (r->header_in->last > r->header_in->pos || r->headers_in.chunked) {
        rc = vln_http_discard_request_body_filter(r, r->header_in);

        if (rc != VLN_OK) {
            return rc;
        }

        // With a length of 100 and 30 bytes buffered, 70 remain to be read; with 100 or more
        // buffered, it is 0 and no read is needed.
        if (r->headers_in.content_length_n == 0) {
            return VLN_OK;
        }
    }

    rc = vln_http_read_discarded_request_body(r);

    if (rc == VLN_OK) {
        r->lingering_close = 0;
        return VLN_OK;
    }

    if (rc >= VLN_HTTP_SPECIAL_RESPONSE) {
        return rc;
    }

    /* VLN_AGAIN: the rest goes by in the background */

    r->read_event_handler = vln_http_discarded_request_body_handler;

    if (vln_handle_read_event(rev, 0) != VLN_OK) {
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    // This reference keeps r alive once the response is finalised; the background handler gives it
    // up by finalising r. discard_body tells vln_http_finalize_connection to start the lingering
    // clock.
    r->count++;
    r->discard_body = 1;

    return VLN_OK;
}


// Each run either finalises r and returns at once, since r may then be gone, or leaves the read
// event armed for another run.
void
vln_http_discarded_request_body_handler(vln_http_request_t *r)
{
    vln_int_t                  rc;
    vln_msec_t                 timer;
    vln_event_t               *rev;
    vln_time_sec_t             now;
    vln_connection_t          *c;
    vln_http_core_loc_conf_t  *clcf;

    c = r->connection;
    rev = c->read;

    if (rev->timedout) {
        c->timedout = 1;
        c->error = 1;
        vln_http_finalize_request(r, VLN_ERROR);
        return;
    }

    // lingering_time is an absolute deadline in seconds, 0 until the response is done. Testing it
    // against now before subtracting keeps the unsigned timer from wrapping.
    if (r->lingering_time) {
        now = vln_time();

        if (r->lingering_time <= now) {
            r->discard_body = 0;
            r->lingering_close = 0;
            vln_http_finalize_request(r, VLN_ERROR);
            return;
        }

        timer = (vln_msec_t) (r->lingering_time - now) * 1000;

    } else {
        timer = 0;
    }

    rc = vln_http_read_discarded_request_body(r);

    if (rc == VLN_OK) {
        // Cleared before finalising, as vln_http_finalize_connection looks at these to choose what
        // happens to the connection.
        r->discard_body = 0;
        r->lingering_close = 0;
        r->lingering_time = 0;
        vln_http_finalize_request(r, VLN_DONE);
        return;
    }

    if (rc >= VLN_HTTP_SPECIAL_RESPONSE) {
        c->error = 1;
        vln_http_finalize_request(r, VLN_ERROR);
        return;
    }

    /* VLN_AGAIN */

    if (vln_handle_read_event(rev, 0) != VLN_OK) {
        c->error = 1;
        vln_http_finalize_request(r, VLN_ERROR);
        return;
    }

    if (timer) {
        clcf = (vln_http_core_loc_conf_t *)
                   r->loc_conf[vln_http_core_module.ctx_index];

        // Waits for one silence but not past the deadline: with 3 seconds left and a timeout of
        // 5000 ms, the timer is 3000.
        timer = vln_min(timer, clcf->lingering_timeout);

        vln_event_timer_arm(rev, timer);
    }
}


/* Reads and drops what the client still sends of the body.  VLN_OK when
 * it has gone by (or the connection failed), VLN_AGAIN, or a status. */
static vln_int_t
vln_http_read_discarded_request_body(vln_http_request_t *r)
{
    size_t     size;
    ssize_t    n;
    vln_int_t  rc;
    vln_buf_t  b;
    u_char     buffer[VLN_HTTP_DISCARD_BUFFER_SIZE];

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "http read discarded body");

    vln_memzero(&b, sizeof(vln_buf_t));

    b.temporary = 1;

    for ( ;; ) {
        if (r->headers_in.content_length_n == 0) {
            break;
        }

        if (!r->connection->read->ready) {
            return VLN_AGAIN;
        }

        // A plain body is never read past its end: 10000 bytes left are asked for as 4096, 4096
        // and 1808 if each read is filled.
        size = (size_t) vln_min(r->headers_in.content_length_n,
                                VLN_HTTP_DISCARD_BUFFER_SIZE);

        n = r->connection->recv(r->connection, buffer, size);

        // Reported as VLN_OK because there is no more body to wait for; connection->error makes
        // finalising terminate the request.
        if (n == VLN_ERROR) {
            r->connection->error = 1;
            return VLN_OK;
        }

        if (n == VLN_AGAIN) {
            return VLN_AGAIN;
        }

        if (n == 0) {
            return VLN_OK;
        }

        b.pos = buffer;
        b.last = buffer + n;

        rc = vln_http_discard_request_body_filter(r, &b);

        if (rc != VLN_OK) {
            return rc;
        }
    }

    // A chunked read may have taken bytes beyond the body. They lie in a stack buffer, so they
    // must be handed on before returning.
    if (vln_http_request_body_save_pipelined(r, &b) != VLN_OK) {
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    r->read_event_handler = vln_http_block_reading;

    return VLN_OK;
}


vln_int_t
vln_http_discard_request_body_filter(vln_http_request_t *r, vln_buf_t *b)
{
    size_t                     size;
    vln_int_t                  rc;
    vln_http_request_body_t   *rb;
    vln_http_core_srv_conf_t  *cscf;

    if (!r->headers_in.chunked) {
        size = (size_t) vln_min(r->headers_in.content_length_n,
                                b->last - b->pos);

        b->pos += size;
        r->headers_in.content_length_n -= size;

        return VLN_OK;
    }

    rb = r->request_body;

    // Kept on the request because a chunk header may be split between two reads and parsing has to
    // resume in the middle of it.
    if (rb == NULL) {
        rb = (vln_http_request_body_t *)
                 vln_pcalloc(r->pool, sizeof(vln_http_request_body_t));
        if (rb == NULL) {
            return VLN_HTTP_INTERNAL_SERVER_ERROR;
        }

        rb->chunked = (vln_http_chunked_t *)
                          vln_pcalloc(r->pool, sizeof(vln_http_chunked_t));
        if (rb->chunked == NULL) {
            return VLN_HTTP_INTERNAL_SERVER_ERROR;
        }

        r->request_body = rb;
    }

    cscf = (vln_http_core_srv_conf_t *)
               r->srv_conf[vln_http_core_module.ctx_index];

    // For "5 CRLF hello CRLF 0 CRLF CRLF" the parser first stops with size 5, the five bytes are
    // skipped, and the next call reaches the last chunk and returns VLN_DONE.
    for ( ;; ) {

        rc = vln_http_parse_chunked(r, b, rb->chunked, 0);

        if (rc == VLN_OK) {
            /* the data is skipped where it lies */
            size = (size_t) vln_min(rb->chunked->size, b->last - b->pos);

            b->pos += size;
            rb->chunked->size -= size;

            continue;
        }

        if (rc == VLN_DONE) {
            r->headers_in.content_length_n = 0;
            return VLN_OK;
        }

        // The total is unknown, so the larger of the two values stands in for it: 10 against 8192
        // gives 8192, which the reader then caps at its own buffer size.
        if (rc == VLN_AGAIN) {
            r->headers_in.content_length_n =
                vln_max(rb->chunked->length,
                        (vln_off_t) cscf->large_client_header_buffers.size);
            return VLN_OK;
        }

        vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                      "client sent invalid chunked body");

        return VLN_HTTP_BAD_REQUEST;
    }
}
