/*
 * Finalising a request: the result of its last handler decides between
 * a special response, waiting for output still held, terminating, and
 * — once the main request is done — keepalive, lingering close or
 * close (vln_http_keepalive.cpp).
 */
#include "vln_http.h"
#include "vln_http_v2.h"
#include "vln_event_core.h"
#include "vln_event_posted.h"
#include "vln_event_timer.h"
#include "vln_process_cycle.h"
#include "vln_event_openssl.h"


// Decides what becomes of a request when a handler is done with it. vln_http_finalize_request
// judges the result code and may resume the phases, build a special response, terminate, wake a
// subrequest's parent, or install vln_http_writer, which finalises again once held output has
// gone. References are counted in main->count, and keepalive or lingering is considered only when
// one is left. c->data names the request whose turn it is to send and moves from a finished
// subrequest to its parent. A request may be gone after these calls, so callers return without
// touching it.
static void vln_http_finalize_connection(vln_http_request_t *r);
static vln_int_t vln_http_set_write_handler(vln_http_request_t *r);
static void vln_http_writer(vln_http_request_t *r);
static void vln_http_terminate_handler(vln_http_request_t *r);
static void vln_http_finalizer(vln_http_request_t *r);


/*
 * Runs the location's post_action once the response is done: the
 * request goes on in that URI or named location without sending
 * anything.  VLN_OK when it started, VLN_DECLINED when there is none
 * (or it would start again with no redirects left).
 */
static vln_int_t
vln_http_post_action(vln_http_request_t *r)
{
    vln_http_core_loc_conf_t  *clcf;

    clcf = (vln_http_core_loc_conf_t *)
               r->loc_conf[vln_http_core_module.ctx_index];

    if (clcf->post_action.data == NULL || clcf->post_action.len == 0) {
        return VLN_DECLINED;
    }

    // Stops a post_action whose location leads back to itself from going round for ever.
    if (r->post_action && r->uri_changes == 0) {
        return VLN_DECLINED;
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "post action: \"%V\"", &clcf->post_action);

    // Gives back the finished handler's reference; on VLN_OK the callers return without finalising
    // again.
    r->main->count--;

    // HTTP/0.9 has no response header and header_only suppresses the body, so the client receives
    // nothing from this pass.
    r->http_version = VLN_HTTP_VERSION_9;
    r->header_only = 1;
    r->post_action = 1;

    r->read_event_handler = vln_http_block_reading;

    // A leading slash marks a URI; anything else is taken as a named location.
    if (clcf->post_action.data[0] == '/') {
        (void) vln_http_internal_redirect(r, &clcf->post_action, NULL);

    } else {
        (void) vln_http_named_location(r, &clcf->post_action);
    }

    return VLN_OK;
}


/* Runs the log phase for r now (subrequests with log_subrequest). */
static void
vln_http_log_subrequest(vln_http_request_t *r)
{
    vln_uint_t                  i;
    vln_http_handler_t         *log_handler;
    vln_http_core_main_conf_t  *cmcf;

    cmcf = (vln_http_core_main_conf_t *)
               r->main_conf[vln_http_core_module.ctx_index];

    log_handler = (vln_http_handler_t *)
                      cmcf->phases[VLN_HTTP_LOG_PHASE].handlers.elts;

    for (i = 0; i < cmcf->phases[VLN_HTTP_LOG_PHASE].handlers.nelts; i++) {
        // The handlers' results are ignored, so one that fails does not keep the next from
        // running.
        log_handler[i](r);
    }
}


/*
 * A subrequest is done with its part: the parent is woken, and the
 * subrequest's reference given back once it is the active one (or in
 * the background); one finalised while another is active waits for its
 * turn in the finalizer.
 */
static void
vln_http_finalize_subrequest(vln_http_request_t *r)
{
    vln_connection_t           *c;
    vln_http_request_t         *pr;
    vln_http_core_loc_conf_t   *clcf;

    c = r->connection;

    // Output is still held, so the parent is not told yet; vln_http_writer finalises the
    // subrequest again when it has drained.
    if (r->buffered || r->postponed) {
        if (vln_http_set_write_handler(r) != VLN_OK) {
            vln_http_terminate_request(r, 0);
        }

        return;
    }

    pr = r->parent;

    if (r == (vln_http_request_t *) c->data || r->background) {

        if (!r->logged) {
            clcf = (vln_http_core_loc_conf_t *)
                       r->loc_conf[vln_http_core_module.ctx_index];

            if (clcf->log_subrequest) {
                vln_http_log_subrequest(r);
            }

            // Set even when log_subrequest is off, so it marks that this point was passed, not
            // that a log line was written.
            r->logged = 1;

        } else {
            vln_log_error(VLN_LOG_ALERT, c->log, 0,
                          "subrequest: \"%V?%V\" logged again",
                          &r->uri, &r->args);
        }

        r->done = 1;

        // A background subrequest has no place in the parent's output, so the parent is neither
        // woken nor made active.
        if (r->background) {
            vln_http_finalize_connection(r);
            return;
        }

        r->main->count--;

        // Takes the finished subrequest off the head of the parent's list, so whatever was queued
        // behind it is next to go out.
        if (pr->postponed && pr->postponed->request == r) {
            pr->postponed = pr->postponed->next;
        }

        // Done before the parent is posted, so that it finds itself active when it runs.
        c->data = pr;

    } else {
        vln_log_debug(VLN_LOG_DEBUG_HTTP, c->log, 0,
                      "http finalize non-active request: \"%V?%V\"",
                      &r->uri, &r->args);

        // The reference is kept for now. When its turn comes, the finalizer brings r back here and
        // the active branch above completes it.
        r->write_event_handler = vln_http_finalizer;

        // Lets code that waits on done proceed without r having had its turn to send.
        if (r->waited) {
            r->done = 1;
        }
    }

    if (vln_http_post_request(pr, NULL) != VLN_OK) {
        // Makes up for the reference given back on the active path, as termination still has to
        // close the request.
        r->main->count++;
        vln_http_terminate_request(r, 0);
        return;
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, c->log, 0,
                  "http wake parent request: \"%V?%V\"",
                  &pr->uri, &pr->args);
}


// rc is either a VLN_ code or an HTTP status. The tests run in a fixed order, and the special
// response branch calls this function again with the result of sending.
void
vln_http_finalize_request(vln_http_request_t *r, vln_int_t rc)
{
    vln_connection_t  *c;

    c = r->connection;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, c->log, 0,
                  "http finalize request: %i, \"%V?%V\" a:%d, c:%d",
                  rc, &r->uri, &r->args, (int) (r == (vln_http_request_t *) c->data),
                  (int) r->main->count);

    // The handler has dealt with the response itself; only its reference is left to settle.
    if (rc == VLN_DONE) {
        vln_http_finalize_connection(r);
        return;
    }

    if (rc == VLN_OK && r->filter_finalize) {
        // Sends the request into the terminating branch below although rc is VLN_OK.
        c->error = 1;
    }

    if (rc == VLN_DECLINED) {
        // Cleared so that the resumed phases do not pick the handler that has just declined.
        r->content_handler = NULL;
        r->write_event_handler = vln_http_core_run_phases;
        vln_http_core_run_phases(r);
        return;
    }

    // The callback may replace rc, so it runs before rc is judged. It runs on each pass that gets
    // this far: a subrequest that waited for output has it called again when the writer finalises.
    if (r != r->main && r->post_subrequest) {
        rc = r->post_subrequest->handler(r, r->post_subrequest->data, rc);
    }

    // Nothing more can usefully be sent to this client, but a post_action still gets its chance
    // before the request is terminated.
    if (rc == VLN_ERROR || rc == VLN_HTTP_REQUEST_TIME_OUT
        || rc == VLN_HTTP_CLIENT_CLOSED_REQUEST || c->error)
    {
        if (vln_http_post_action(r) == VLN_OK) {
            return;
        }

        vln_http_terminate_request(r, rc);
        return;
    }

    // CREATED and NO_CONTENT are named beside the range test because their responses are built by
    // the special response handler too.
    if (rc >= VLN_HTTP_SPECIAL_RESPONSE || rc == VLN_HTTP_CREATED
        || rc == VLN_HTTP_NO_CONTENT)
    {
        if (rc == VLN_HTTP_CLOSE) {
            c->timedout = 1;
            vln_http_terminate_request(r, rc);
            return;
        }

        // A subrequest shares these timers with the main request, so it leaves them alone.
        if (r == r->main) {
            if (c->read->timer_set) {
                vln_event_timer_disarm(c->read);
            }

            if (c->write->timer_set) {
                vln_event_timer_disarm(c->write);
            }
        }

        // The connection may still have handlers from an earlier stage; events during the special
        // response must reach the request's own handlers.
        c->read->handler = vln_http_request_handler;
        c->write->handler = vln_http_request_handler;

        vln_http_finalize_request(r, vln_http_special_response_handler(r, rc));
        return;
    }

    if (r != r->main) {
        vln_http_finalize_subrequest(r);
        return;
    }

    // c->buffered counts here as well: the main request is not finished while the connection
    // itself still holds output.
    if (r->buffered || c->buffered || r->postponed) {
        if (vln_http_set_write_handler(r) != VLN_OK) {
            vln_http_terminate_request(r, 0);
        }

        return;
    }

    // Another request has its turn to send, so nothing is finalised and the references stay as
    // they are.
    if (r != (vln_http_request_t *) c->data) {
        vln_log_error(VLN_LOG_ALERT, c->log, 0,
                      "http finalize non-active request: \"%V?%V\"",
                      &r->uri, &r->args);
        return;
    }

    r->done = 1;

    r->read_event_handler = vln_http_block_reading;
    r->write_event_handler = vln_http_request_empty_handler;

    // Left unset on a post_action pass, which is not the client's own request.
    if (!r->post_action) {
        r->request_complete = 1;
    }

    if (vln_http_post_action(r) == VLN_OK) {
        return;
    }

    // The response timers must not outlive the response; keepalive, lingering and discarding each
    // work with their own times.
    if (c->read->timer_set) {
        vln_event_timer_disarm(c->read);
    }

    if (c->write->timer_set) {
        // The timer removed next is the one that would have ended the delay, so the flag goes with
        // it.
        c->write->delayed = 0;
        vln_event_timer_disarm(c->write);
    }

    vln_http_finalize_connection(r);
}


// Ends the main request whichever request r is and however many references are held. Cleanups run
// at once, while closing may be put off to a posted handler.
void
vln_http_terminate_request(vln_http_request_t *r, vln_int_t rc)
{
    vln_http_cleanup_t  *cln;
    vln_http_request_t  *mr;

    mr = r->main;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "http terminate request count:%d", (int) mr->count);

    mr->terminated = 1;

    // Records a status only if none was chosen or no byte was sent, so a status the client has
    // already seen is not overwritten.
    if (rc > 0 && (mr->headers_out.status == 0 || mr->connection->sent == 0)) {
        mr->headers_out.status = rc;
    }

    // Detached before the walk, so a cleanup handler that leads back here finds an empty list and
    // none runs twice.
    cln = mr->cleanup;
    mr->cleanup = NULL;

    while (cln) {
        if (cln->handler) {
            cln->handler(cln->data);
        }

        cln = cln->next;
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "http terminate cleanup count:%d blk:%d",
                  (int) mr->count, (int) mr->blocked);

    // Code further up the call stack may still be using the request, so it is not closed here but
    // later, from the posted handler.
    if (mr->write_event_handler) {

        // An operation is still using the request's memory. The error flag and the finalizer make
        // the next write event finalise again, which then ends in termination.
        if (mr->blocked) {
            r = (vln_http_request_t *) r->connection->data;

            r->connection->error = 1;
            r->write_event_handler = vln_http_finalizer;

            return;
        }

        /* the node lives in the record: terminating needs no memory */
        mr->posted_requests = NULL;
        mr->write_event_handler = vln_http_terminate_handler;
        (void) vln_http_post_request(mr, &mr->terminal_posted);
        return;
    }

    vln_http_close_request(mr, rc);
}


static void
vln_http_terminate_handler(vln_http_request_t *r)
{
    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "http terminate handler count:%d", (int) r->count);

    // Outstanding references no longer matter, so the count is forced to 1 and the close below
    // gives up the last one.
    r->count = 1;

    vln_http_close_request(r, 0);
}


/* Finalises a request that could not be when it was asked to. */
static void
vln_http_finalizer(vln_http_request_t *r)
{
    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "http finalizer done: \"%V?%V\"", &r->uri, &r->args);

    // The state left behind decides the outcome: a connection in error is terminated, while a
    // subrequest that has become active is completed.
    vln_http_finalize_request(r, 0);
}


static void
vln_http_finalize_connection(vln_http_request_t *r)
{
    vln_http_core_loc_conf_t  *clcf;

    clcf = (vln_http_core_loc_conf_t *)
               r->loc_conf[vln_http_core_module.ctx_index];

    if (r->stream) {
        /* keepalive and lingering belong to the stream's connection */
        vln_http_close_request(r, 0);
        return;
    }

    // Others still hold the request, so only this reference is given up and the connection stays
    // with them.
    if (r->main->count != 1) {

        if (r->discard_body) {
            // Finalising may just have set the read handler to block reading; unless it is put
            // back, the rest of the body would not be drained.
            r->read_event_handler = vln_http_discarded_request_body_handler;
            vln_event_timer_arm(r->connection->read, clcf->lingering_timeout);

            // The deadline is set once, so a second pass cannot extend it. With lingering_time
            // 30000 ms at second 1000 it becomes 1030.
            if (r->lingering_time == 0) {
                r->lingering_time = vln_time()
                                    + (vln_time_sec_t) (clcf->lingering_time
                                                        / 1000);
            }
        }

        vln_http_close_request(r, 0);
        return;
    }

    // r may be a subrequest, and what follows has to go by the main request's flags and location,
    // hence the second lookup.
    r = r->main;

    clcf = (vln_http_core_loc_conf_t *)
               r->loc_conf[vln_http_core_module.ctx_index];

    // The client has closed its side, so there is neither another request nor a remaining body to
    // wait for.
    if (r->connection->read->eof) {
        vln_http_close_request(r, 0);
        return;
    }

    // Unread body bytes would be taken for the next request if the connection were reused, so it
    // lingers instead.
    if (r->reading_body) {
        r->keepalive = 0;
        r->lingering_close = 1;
    }

    if (!vln_terminate && !vln_exiting && r->keepalive
        && clcf->keepalive_timeout > 0)
    {
        vln_http_set_keepalive(r);
        return;
    }

    // Reached with keepalive set when the worker is stopping or keepalive_timeout is 0; a minimum
    // timeout keeps the connection open even then.
    if (r->keepalive && clcf->keepalive_min_timeout > 0) {
        vln_http_set_keepalive(r);
        return;
    }

    // Closing a socket with unread input can reset the connection and destroy a response the
    // client has not read yet. The ON setting therefore lingers only on a sign of more input.
    if (clcf->lingering_close == VLN_HTTP_LINGERING_ALWAYS
        || (clcf->lingering_close == VLN_HTTP_LINGERING_ON
            && (r->lingering_close
                || r->header_in->pos < r->header_in->last
                || r->connection->read->ready
                || r->connection->pipeline)))
    {
        vln_http_set_lingering_close(r->connection);
        return;
    }

    vln_http_close_request(r, 0);
}


static vln_int_t
vln_http_set_write_handler(vln_http_request_t *r)
{
    vln_event_t               *wev;
    vln_http_core_loc_conf_t  *clcf;

    // While output waits, the read side either goes on dropping the body or watches for the client
    // leaving.
    r->read_event_handler = r->discard_body
                            ? vln_http_discarded_request_body_handler
                            : vln_http_test_reading;
    r->write_event_handler = vln_http_writer;

    /*
     * A readiness method keeps reporting the socket it read the request
     * from, so a client that leaves while the response is written is
     * seen; under the completion port the read side waits only when
     * armed.
     */
    if ((vln_event_flags & VLN_USE_IOCP_EVENT) && !r->discard_body
        && vln_handle_read_event(r->connection->read, 0) != VLN_OK)
    {
        vln_http_close_request(r, 0);
        return VLN_ERROR;
    }

    wev = r->connection->write;

    // The socket could take more but sending is held back by a delay; the timer of that delay will
    // wake the writer.
    if (wev->ready && wev->delayed) {
        return VLN_OK;
    }

    clcf = (vln_http_core_loc_conf_t *)
               r->loc_conf[vln_http_core_module.ctx_index];

    // During a delay the write timer already measures the delay, so the send timeout must not
    // replace it.
    if (!wev->delayed) {
        vln_event_timer_arm(wev, clcf->send_timeout);
    }

    if (vln_handle_write_event(wev, clcf->send_lowat) != VLN_OK) {
        vln_http_close_request(r, 0);
        return VLN_ERROR;
    }

    return VLN_OK;
}


static void
vln_http_writer(vln_http_request_t *r)
{
    vln_int_t                  rc;
    vln_event_t               *wev;
    vln_connection_t          *c;
    vln_http_core_loc_conf_t  *clcf;

    c = r->connection;
    wev = c->write;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, wev->log, 0,
                  "http writer handler: \"%V?%V\"", &r->uri, &r->args);

    // Taken from the main request, so a subrequest's location does not change the send timeout.
    clcf = (vln_http_core_loc_conf_t *)
               r->main->loc_conf[vln_http_core_module.ctx_index];

    if (wev->timedout) {
        vln_log_error(VLN_LOG_INFO, c->log, win32::WSAETIMEDOUT,
                      "client timed out");
        c->timedout = 1;

        vln_http_finalize_request(r, VLN_HTTP_REQUEST_TIME_OUT);
        return;
    }

    if (wev->delayed) {
        vln_log_debug(VLN_LOG_DEBUG_HTTP, wev->log, 0,
                      "http writer delayed");

        if (!wev->delayed) {
            vln_event_timer_arm(wev, clcf->send_timeout);
        }

        if (vln_handle_write_event(wev, clcf->send_lowat) != VLN_OK) {
            vln_http_close_request(r, 0);
        }

        return;
    }

    // A null chain adds nothing new; it makes the filters push out what they still hold.
    rc = vln_http_output_filter(r, NULL);

    vln_log_debug(VLN_LOG_DEBUG_HTTP, c->log, 0,
                  "http writer output filter: %i, \"%V?%V\"",
                  rc, &r->uri, &r->args);

    if (rc == VLN_ERROR) {
        vln_http_finalize_request(r, rc);
        return;
    }

    // Output held by the connection delays only the main request; a subrequest may finish once its
    // own output has been passed on.
    if (r->buffered || r->postponed || (r == r->main && c->buffered)) {

        if (!wev->delayed) {
            vln_event_timer_arm(wev, clcf->send_timeout);
        }

        if (vln_handle_write_event(wev, clcf->send_lowat) != VLN_OK) {
            vln_http_close_request(r, 0);
        }

        return;
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, wev->log, 0,
                  "http writer done: \"%V?%V\"", &r->uri, &r->args);

    // Set before finalising, so a late write event does not run the writer again on a finished
    // request.
    r->write_event_handler = vln_http_request_empty_handler;

    vln_http_finalize_request(r, rc);
}


// Sends a buffer without data that only carries flags; LAST and FLUSH may be combined in it.
vln_int_t
vln_http_send_special(vln_http_request_t *r, vln_uint_t flags)
{
    vln_buf_t    *b;
    vln_chain_t   out;

    b = (vln_buf_t *) vln_pcalloc(r->pool, sizeof(vln_buf_t));
    if (b == NULL) {
        return VLN_ERROR;
    }

    if (flags & VLN_HTTP_LAST) {

        // last_buf would end the client's response, which a subrequest must not do while its
        // parent has more to send. It marks the end of its own chain instead.
        if (r == r->main && !r->post_action) {
            b->last_buf = 1;

        } else {
            b->sync = 1;
            b->last_in_chain = 1;
        }
    }

    if (flags & VLN_HTTP_FLUSH) {
        b->flush = 1;
    }

    // The link lives on the stack for this call only, whereas the buffer comes from the pool and
    // remains valid if a filter holds on to it.
    out.buf = b;
    out.next = NULL;

    return vln_http_output_filter(r, &out);
}


void
vln_http_test_reading(vln_http_request_t *r)
{
    int                n;
    char               buf[1];
    vln_err_t          err;
    vln_event_t       *rev;
    vln_connection_t  *c;

    c = r->connection;
    rev = c->read;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, c->log, 0, "http test reading");

    if (r->stream) {
        /* the client is gone only when its connection failed */
        if (c->error) {
            err = 0;
            goto closed;
        }

        return;
    }

    // Peeking leaves the byte in place for whoever reads next. 0 means the client closed, 1 that
    // it sent more, and -1 with WSAEWOULDBLOCK that it is still there but quiet.
    n = win32::recv(c->fd, buf, 1, MSG_PEEK);

    if (n == 0) {
        rev->eof = 1;
        c->error = 1;
        err = 0;

    } else if (n == -1) {
        err = vln_socket_errno;

        if (err != win32::WSAEWOULDBLOCK) {
            rev->eof = 1;
            rev->error = 1;
            c->error = 1;

        } else {
            err = 0;
        }

    } else {
        err = 0;
    }

    if (!c->error) {
        /* a level-triggered method would report the data on every pass */
        if ((vln_event_flags & VLN_USE_LEVEL_EVENT) && rev->active) {
            if (vln_del_event(rev, VLN_READ_EVENT, 0) != VLN_OK) {
                vln_http_close_request(r, 0);
            }
        }

        return;
    }

closed:

    // The peer is gone, so the TLS closing alert is not to be sent to it.
    if (c->ssl) {
        c->ssl->no_send_shutdown = 1;
    }

    vln_log_error(VLN_LOG_INFO, c->log, err,
                  "client prematurely closed connection");

    // This status takes the terminating branch, and being positive it can be recorded as the
    // request's status.
    vln_http_finalize_request(r, VLN_HTTP_CLIENT_CLOSED_REQUEST);
}
