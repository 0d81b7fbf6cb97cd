/*
 * Relaying the response body once the header is accepted: buffered
 * through the event pipe (which may spill to a temporary file and feeds
 * the store setting), unbuffered through the header buffer, or, after a
 * protocol switch, both ways between client and upstream.
 */
#include "vln_http_upstream_internal.h"
#include "vln_http_cache.h"


// Carries an upstream response to the client after the header goes out, and decides when the
// request is finished and with what code. vln_http_upstream_send_response picks one of three
// relays, and each installs its own event handlers before making a first pass by hand, since bytes
// already read with the header raise no new event. From then on read and write events lead into
// one routine per relay, which moves data, tests for the end and finalizes. The relays share
// u->buffer, whose pos and last mark pending bytes. After a finalize call the functions return at
// once and leave r and u alone.
static void vln_http_upstream_send_buffered(vln_http_request_t *r,
    vln_http_upstream_t *u);
static void vln_http_upstream_process_upstream(vln_http_request_t *r,
    vln_http_upstream_t *u);
static void vln_http_upstream_process_downstream(vln_http_request_t *r);
static void vln_http_upstream_process_request(vln_http_request_t *r,
    vln_http_upstream_t *u);
static void vln_http_upstream_send_unbuffered(vln_http_request_t *r,
    vln_http_upstream_t *u);
static void vln_http_upstream_process_non_buffered_request(
    vln_http_request_t *r, vln_uint_t do_write);
static void vln_http_upstream_process_non_buffered_upstream(
    vln_http_request_t *r, vln_http_upstream_t *u);
static void vln_http_upstream_process_non_buffered_downstream(
    vln_http_request_t *r);
static void vln_http_upstream_upgrade(vln_http_request_t *r,
    vln_http_upstream_t *u);


// Sends the header first, as the choice of relay depends on it having gone out. The order of the
// tests matters: an upgrade is taken before header_only and before the buffering setting, so
// neither affects an upgraded connection.
void
vln_http_upstream_send_response(vln_http_request_t *r, vln_http_upstream_t *u)
{
    vln_int_t                 rc;
    vln_http_request_body_t  *rb;

    rc = vln_http_send_header(r);

    // A result above VLN_OK is a status code rather than success, so no body follows. A
    // post_action request ends here too, even if its header was sent well.
    if (rc == VLN_ERROR || rc > VLN_OK || r->post_action) {
        vln_http_upstream_finalize_request(r, u, rc);
        return;
    }

    u->header_sent = 1;

    if (u->upgrade) {
        if (r->cache) {
            vln_http_file_cache_free(r->cache, NULL);
        }

        vln_http_upstream_upgrade(r, u);
        return;
    }

    if (r->header_only) {

        // With no client body to send, reading on is worthwhile only if a buffered relay will fill
        // the cache or the store. An unbuffered relay can do neither, so it ends here as well.
        if (!u->buffering || (!u->cacheable && !u->store)) {
            vln_http_upstream_finalize_request(r, u, rc);
            return;
        }

        /* the body is read for the store, nothing goes to the client */
        u->pipe->downstream_error = 1;
    }

    rb = r->request_body;

    // The request body's temporary file is no longer needed at this point, so it is given up
    // before what may be a long response. Subrequests are left out because the body belongs to the
    // main request, and either preserve flag keeps the file. The descriptor is then marked invalid
    // so that it isn't used again after the cleanup has run.
    if (rb && rb->temp_file && r == r->main && !r->preserve_body
        && !u->conf->preserve_output)
    {
        vln_pool_run_cleanup_file(r->pool, rb->temp_file->file.fd);
        rb->temp_file->file.fd = VLN_INVALID_FILE;
    }

    if (!u->buffering) {
        // The unbuffered relay writes no cache file, so the cache entry is released before it
        // starts.
        if (r->cache) {
            vln_http_file_cache_free(r->cache, NULL);
        }

        vln_http_upstream_send_unbuffered(r, u);
        return;
    }

    vln_http_upstream_send_buffered(r, u);
}


/* The pipe's output filter: the request's body filters. */
static vln_int_t
vln_http_upstream_output_filter(void *data, vln_chain_t *chain)
{
    vln_http_request_t  *r;

    r = (vln_http_request_t *) data;

    return vln_http_output_filter(r, chain);
}


// Fills in the event pipe from the configuration and the connection, then starts it. Everything
// the pipe reads must be set before the last call, because that call may already move data. A
// failed allocation or setup step finalizes the request with VLN_ERROR.
static void
vln_http_upstream_send_buffered(vln_http_request_t *r, vln_http_upstream_t *u)
{
    vln_connection_t          *c;
    vln_event_pipe_t          *p;
    vln_http_core_loc_conf_t  *clcf;

    c = r->connection;
    p = u->pipe;

    clcf = (vln_http_core_loc_conf_t *)
               r->loc_conf[vln_http_core_module.ctx_index];

    switch (vln_http_upstream_cache_store(r, u)) {

    case VLN_ERROR:
        vln_http_upstream_finalize_request(r, u, VLN_ERROR);
        return;

    // VLN_DONE means the request has been dealt with by the call, so this returns without
    // finalizing it a second time.
    case VLN_DONE:
        return;

    default: /* VLN_OK */
        break;
    }

    p->output_filter = vln_http_upstream_output_filter;
    p->output_ctx = r;
    p->tag = u->output.tag;
    p->bufs = u->conf->bufs;
    p->busy_size = u->conf->busy_buffers_size;
    p->upstream = u->peer.connection;
    p->downstream = c;
    p->pool = r->pool;
    p->log = c->log;
    p->limit_rate = vln_http_complex_value_size(r, u->conf->limit_rate, 0);
    p->start_sec = vln_time();

    // For the pipe, cacheable means that the body must be kept in the file, so it covers the store
    // setting as well as the cache.
    p->cacheable = u->cacheable || u->store;

    p->temp_file = (vln_temp_file_t *)
                       vln_pcalloc(r->pool, sizeof(vln_temp_file_t));
    if (p->temp_file == NULL) {
        vln_http_upstream_finalize_request(r, u, VLN_ERROR);
        return;
    }

    // The structure was zeroed, and zero is not the mark for a closed file, so the descriptor is
    // set to invalid explicitly to show that no file is open yet.
    p->temp_file->file.fd = VLN_INVALID_FILE;
    p->temp_file->file.log = c->log;
    p->temp_file->path = u->conf->temp_path;
    p->temp_file->pool = r->pool;

    if (p->cacheable) {
        // A file meant for the cache or the store has to outlive its use as a mere overflow
        // buffer, hence persistent. In the other branch the file is just an overflow, and its use
        // is logged as a warning.
        p->temp_file->persistent = 1;

        if (u->store) {
            /* the file is renamed into place as it is */
            p->temp_file->access = u->conf->store_access;
        }

    } else {
        p->temp_file->log_level = VLN_LOG_WARN;
        p->temp_file->warn = (char *) "an upstream response is buffered "
                                      "to a temporary file";
    }

    p->max_temp_file_size = u->conf->max_temp_file_size;
    p->temp_file_write_size = u->conf->temp_file_write_size;

    // The body bytes that arrived with the header sit in u->buffer between pos and last. They are
    // handed to the pipe as a preread chain, so they are relayed without another read from the
    // socket.
    p->preread_bufs = vln_alloc_chain_link(r->pool);
    if (p->preread_bufs == NULL) {
        vln_http_upstream_finalize_request(r, u, VLN_ERROR);
        return;
    }

    p->preread_bufs->buf = &u->buffer;
    p->preread_bufs->next = NULL;
    u->buffer.recycled = 1;

    // The size has to be taken before last is moved back below. With pos at offset 300 and last at
    // 500, preread_size becomes 200 and the buffer then looks empty until the pipe accounts for
    // those bytes.
    p->preread_size = u->buffer.last - u->buffer.pos;

    if (u->cacheable) {
        // This call reports no result of its own. A buf_to_file still NULL afterwards is taken as
        // its failure.
        vln_http_upstream_cache_temp_file(r, u);

        if (p->buf_to_file == NULL) {
            vln_http_upstream_finalize_request(r, u, VLN_ERROR);
            return;
        }
    }

    if (vln_event_flags & VLN_USE_IOCP_EVENT) {
        /* one buffer at a time under the completion port */
        p->single_buf = 1;
    }

    p->free_bufs = 1;

    /* the pipe counts the preread bytes as read */
    u->buffer.last = u->buffer.pos;

    // A cyclic file is overwritten from the start while earlier parts may still be on their way
    // out. Sendfile could then pick up the new contents from the same file pages, so it is turned
    // off for this client connection.
    if (u->conf->cyclic_temp_file) {
        p->cyclic_temp_file = 1;
        c->sendfile = 0;

    } else {
        p->cyclic_temp_file = 0;
    }

    p->read_timeout = u->conf->read_timeout;
    p->send_timeout = clcf->send_timeout;
    p->send_lowat = clcf->send_lowat;

    // A length of -1 means that the end of the body is marked by the upstream closing. It is set
    // before input_filter_init runs so that the filter can replace it with a known length.
    p->length = -1;
    // The in list is empty, so its tail pointer refers to the list head itself and the first
    // append lands there.
    p->last_in = &p->in;

    // The init hook is optional here, whereas the unbuffered relay calls it unconditionally after
    // making sure a default is present.
    if (u->input_filter_init
        && u->input_filter_init(p->input_ctx) != VLN_OK)
    {
        vln_http_upstream_finalize_request(r, u, VLN_ERROR);
        return;
    }

    u->read_event_handler = vln_http_upstream_process_upstream;
    r->write_event_handler = vln_http_upstream_process_downstream;

    vln_http_upstream_process_upstream(r, u);
}


// Runs the pipe in its reading direction (second argument 0) and then lets process_request judge
// the flags the pipe left behind. It also serves as the first pass, called directly by the setup.
static void
vln_http_upstream_process_upstream(vln_http_request_t *r,
    vln_http_upstream_t *u)
{
    vln_event_t       *rev;
    vln_connection_t  *c;
    vln_event_pipe_t  *p;

    c = u->peer.connection;
    p = u->pipe;
    rev = c->read;

    c->log->action = (char *) "reading upstream";

    if (rev->timedout) {
        // A timeout doesn't finalize here. Raising upstream_error lets process_request close the
        // cache entry first and then end the request with a bad gateway status.
        p->upstream_error = 1;
        (void) vln_connection_error(c, win32::WSAETIMEDOUT,
                                    (char *) "upstream timed out");

    } else {

        // Reading is being held back for now, so the event is just rearmed and the pipe is left
        // untouched.
        if (rev->delayed) {
            if (vln_handle_read_event(rev, 0) != VLN_OK) {
                vln_http_upstream_finalize_request(r, u, VLN_ERROR);
            }

            return;
        }

        if (vln_event_pipe(p, 0) == VLN_ABORT) {
            vln_http_upstream_finalize_request(r, u, VLN_ERROR);
            return;
        }
    }

    vln_http_upstream_process_request(r, u);
}


// The writing counterpart, passing 1 to the pipe. A client timeout only sets downstream_error,
// because the upstream may still have to be read to the end for the cache or the store.
static void
vln_http_upstream_process_downstream(vln_http_request_t *r)
{
    vln_event_t          *wev;
    vln_connection_t     *c;
    vln_event_pipe_t     *p;
    vln_http_upstream_t  *u;

    c = r->connection;
    u = r->upstream;
    p = u->pipe;
    wev = c->write;

    c->log->action = (char *) "sending to client";

    if (wev->timedout) {
        p->downstream_error = 1;
        c->timedout = 1;
        (void) vln_connection_error(c, win32::WSAETIMEDOUT,
                                    (char *) "client timed out");

    } else {

        if (wev->delayed) {
            if (vln_handle_write_event(wev, p->send_lowat) != VLN_OK) {
                vln_http_upstream_finalize_request(r, u, VLN_ERROR);
            }

            return;
        }

        if (vln_event_pipe(p, 1) == VLN_ABORT) {
            vln_http_upstream_finalize_request(r, u, VLN_ERROR);
            return;
        }
    }

    vln_http_upstream_process_request(r, u);
}


/* Whether the buffered relay is over, and with what. */
static void
vln_http_upstream_process_request(vln_http_request_t *r,
    vln_http_upstream_t *u)
{
    vln_event_pipe_t  *p;

    p = u->pipe;

    // Without an upstream connection there is nothing left to decide, and the flags below must not
    // lead to another finalize.
    if (u->peer.connection == NULL) {
        return;
    }

    if (u->store) {

        if (p->upstream_eof || p->upstream_done) {

            // Only a complete 200 response is stored. Completeness is checked twice: by how the
            // pipe ended, and against the announced length if there is one. With a content length
            // of 5000 and a file offset of 4200 the file is not stored; with -1 the second check
            // is passed over.
            if (u->headers_in.status_n == VLN_HTTP_OK
                && (p->upstream_done || p->length == -1)
                && (u->headers_in.content_length_n == -1
                    || u->headers_in.content_length_n
                       == p->temp_file->offset))
            {
                vln_http_upstream_store(r, u);
            }
        }
    }

    if (u->cacheable) {

        // The cache is told about any kind of ending, failures included, and this must come before
        // the finalize calls below. While the body is still arriving, the cache limit is checked
        // on each pass instead.
        if (p->upstream_done || p->upstream_eof || p->upstream_error) {
            vln_http_upstream_cache_body_done(r, u);

        } else {
            vln_http_upstream_cache_limit(r, u);
        }
    }

    if (p->upstream_done || p->upstream_eof || p->upstream_error) {

        // An ending counts as good if the pipe saw the whole body, or if the upstream closed and
        // no length was being tracked. A close with p->length at any other value is a truncated
        // body and falls through to the error.
        if (p->upstream_done
            || (p->upstream_eof && p->length == -1))
        {
            vln_http_upstream_finalize_request(r, u, 0);
            return;
        }

        if (p->upstream_eof) {
            vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                          "upstream prematurely closed connection");
        }

        vln_http_upstream_finalize_request(r, u, VLN_HTTP_BAD_GATEWAY);
        return;
    }

    // A lost client ends the relay only if nobody else needs the body. For a cacheable or stored
    // response, reading goes on until the upstream finishes.
    if (p->downstream_error && !u->cacheable && !u->store) {
        vln_http_upstream_finalize_request(r, u, VLN_ERROR);
    }
}


// Needs no preparation, but it must exist because the unbuffered setup calls input_filter_init
// without testing for NULL.
vln_int_t
vln_http_upstream_non_buffered_filter_init(void *data)
{
    (void) data;

    return VLN_OK;
}


// Turns freshly received bytes into an output link without copying them. The caller must have put
// the bytes at u->buffer.last and must not have advanced last, since that is done here. The new
// link points into u->buffer, so that memory can't be reused until the link has been sent.
vln_int_t
vln_http_upstream_non_buffered_filter(void *data, ssize_t bytes)
{
    vln_buf_t            *b;
    vln_chain_t          *cl, **ll;
    vln_http_request_t   *r;
    vln_http_upstream_t  *u;

    r = (vln_http_request_t *) data;
    u = r->upstream;

    // The body was already complete, so these bytes are dropped: last stays where it was and no
    // link is made. The result is still VLN_OK, so surplus data doesn't fail the request.
    if (u->length == 0) {
        vln_log_error(VLN_LOG_WARN, r->connection->log, 0,
                      "upstream sent more data than specified in "
                      "\"Content-Length\" header");
        return VLN_OK;
    }

    // Walks to the tail so that new data is queued behind output not yet sent, keeping the byte
    // order.
    for (cl = u->out_bufs, ll = &u->out_bufs; cl; cl = cl->next) {
        ll = &cl->next;
    }

    cl = vln_chain_get_free_buf(r->pool, &u->free_bufs);
    if (cl == NULL) {
        return VLN_ERROR;
    }

    *ll = cl;

    // The flush flag asks the output filters not to hold this piece back, which is the point of
    // relaying unbuffered.
    cl->buf->flush = 1;
    cl->buf->memory = 1;

    b = &u->buffer;

    cl->buf->pos = b->last;
    b->last += bytes;
    cl->buf->last = b->last;
    cl->buf->tag = u->output.tag;

    // With no known length there is nothing to count down, and the end is recognised by the
    // upstream closing.
    if (u->length == -1) {
        return VLN_OK;
    }

    // Cuts the link at the announced end. If 100 bytes were expected and 60 arrive, length drops
    // to 40; if 50 more arrive, the link is trimmed to 40 bytes and length becomes 0, which the
    // relay loop takes as the end.
    if (bytes > u->length) {
        vln_log_error(VLN_LOG_WARN, r->connection->log, 0,
                      "upstream sent more data than specified in "
                      "\"Content-Length\" header");

        cl->buf->last = cl->buf->pos + u->length;
        u->length = 0;

        return VLN_OK;
    }

    u->length -= bytes;

    return VLN_OK;
}


static void
vln_http_upstream_send_unbuffered(vln_http_request_t *r,
    vln_http_upstream_t *u)
{
    ssize_t                    n;
    vln_connection_t          *c;
    vln_http_core_loc_conf_t  *clcf;

    c = r->connection;

    // The default filter is used only if none was set. It casts its context back to a request, so
    // the context must be r.
    if (u->input_filter == NULL) {
        u->input_filter_init = vln_http_upstream_non_buffered_filter_init;
        u->input_filter = vln_http_upstream_non_buffered_filter;
        u->input_filter_ctx = r;
    }

    u->read_event_handler = vln_http_upstream_process_non_buffered_upstream;
    r->write_event_handler = vln_http_upstream_process_non_buffered_downstream;

    // Turns rate limiting off for this response and marks the rate as set.
    r->limit_rate = 0;
    r->limit_rate_set = 1;

    if (u->input_filter_init(u->input_filter_ctx) == VLN_ERROR) {
        vln_http_upstream_finalize_request(r, u, VLN_ERROR);
        return;
    }

    clcf = (vln_http_core_loc_conf_t *)
               r->loc_conf[vln_http_core_module.ctx_index];

    if (clcf->tcp_nodelay && vln_tcp_nodelay(c) != VLN_OK) {
        vln_http_upstream_finalize_request(r, u, VLN_ERROR);
        return;
    }

    // Body bytes that came with the header go through the input filter like any others. The filter
    // advances last itself, so last is first moved back to pos: with pos at 300 and last at 500,
    // it goes to 300 and the filter brings it back to 500.
    n = u->buffer.last - u->buffer.pos;

    if (n) {
        u->buffer.last = u->buffer.pos;

        u->state->response_length += n;

        if (u->input_filter(u->input_filter_ctx, n) == VLN_ERROR) {
            vln_http_upstream_finalize_request(r, u, VLN_ERROR);
            return;
        }

        vln_http_upstream_process_non_buffered_downstream(r);

    } else {
        // Nothing is pending, so the space the header took can be reused from the start. The flush
        // pushes the response header out now, as no body bytes are there to carry it along.
        u->buffer.pos = u->buffer.start;
        u->buffer.last = u->buffer.start;

        if (vln_http_send_special(r, VLN_HTTP_FLUSH) == VLN_ERROR) {
            vln_http_upstream_finalize_request(r, u, VLN_ERROR);
            return;
        }

        vln_http_upstream_process_non_buffered_upstream(r, u);
    }
}


// Called on client write events and for the first pass with preread bytes. A timeout ends the
// request here, since no cache or store depends on the rest of the body.
static void
vln_http_upstream_process_non_buffered_downstream(vln_http_request_t *r)
{
    vln_event_t          *wev;
    vln_connection_t     *c;
    vln_http_upstream_t  *u;

    c = r->connection;
    u = r->upstream;
    wev = r->connection->write;

    c->log->action = (char *) "sending to client";

    if (wev->timedout) {
        c->timedout = 1;
        (void) vln_connection_error(c, win32::WSAETIMEDOUT,
                                    (char *) "client timed out");
        vln_http_upstream_finalize_request(r, u, VLN_HTTP_REQUEST_TIME_OUT);
        return;
    }

    vln_http_upstream_process_non_buffered_request(r, 1);
}


static void
vln_http_upstream_process_non_buffered_upstream(vln_http_request_t *r,
    vln_http_upstream_t *u)
{
    vln_connection_t  *c;

    c = u->peer.connection;

    c->log->action = (char *) "reading upstream";

    if (c->read->timedout) {
        (void) vln_connection_error(c, win32::WSAETIMEDOUT,
                                    (char *) "upstream timed out");
        vln_http_upstream_finalize_request(r, u, VLN_HTTP_GATEWAY_TIME_OUT);
        return;
    }

    vln_http_upstream_process_non_buffered_request(r, 0);
}


/* Rearms both sides after a pass of the unbuffered loop.  VLN_OK or
 * VLN_ERROR. */
static vln_int_t
vln_http_upstream_non_buffered_arm(vln_http_request_t *r,
    vln_http_upstream_t *u)
{
    vln_event_t               *wev, *rev;
    vln_connection_t          *downstream, *upstream;
    vln_http_core_loc_conf_t  *clcf;

    downstream = r->connection;
    upstream = u->peer.connection;

    wev = downstream->write;
    rev = upstream->read;

    clcf = (vln_http_core_loc_conf_t *)
               r->loc_conf[vln_http_core_module.ctx_index];

    // Only the request that currently owns the client connection may arm its write event; another
    // one would interfere with the output of the owner.
    if (downstream->data == r) {
        if (vln_handle_write_event(wev, clcf->send_lowat) != VLN_OK) {
            return VLN_ERROR;
        }
    }

    // A timer runs only while the event is armed and the socket isn't ready, that is, while
    // something is really being waited for. Otherwise a leftover timer is removed so that it can't
    // fire during normal progress.
    if (wev->active && !wev->ready) {
        vln_event_timer_arm(wev, clcf->send_timeout);

    } else if (wev->timer_set) {
        vln_event_timer_disarm(wev);
    }

    // After an end of file or an error no further data is expected, so the read event is handed
    // over for closing rather than rearmed.
    if (vln_handle_read_event(rev, (rev->eof || rev->error)
                                   ? VLN_CLOSE_EVENT : 0)
        != VLN_OK)
    {
        return VLN_ERROR;
    }

    if (rev->active && !rev->ready) {
        vln_event_timer_arm(rev, u->conf->read_timeout);

    } else if (rev->timer_set) {
        vln_event_timer_disarm(rev);
    }

    return VLN_OK;
}


// Alternates between sending queued links and receiving into the free part of u->buffer until
// neither can go on, then rearms the events. do_write tells whether the first round starts by
// sending.
static void
vln_http_upstream_process_non_buffered_request(vln_http_request_t *r,
    vln_uint_t do_write)
{
    size_t                size;
    ssize_t               n;
    vln_int_t             rc;
    vln_buf_t            *b;
    vln_connection_t     *downstream, *upstream;
    vln_http_upstream_t  *u;

    u = r->upstream;
    downstream = r->connection;
    upstream = u->peer.connection;

    b = &u->buffer;

    // A body that is already complete must enter the write branch even on a read event, because
    // the test that finishes the request is in there.
    do_write = do_write || u->length == 0;

    for ( ;; ) {

        if (do_write) {

            // Also runs with no new links if earlier ones are still busy or the connection holds
            // buffered output, so that these get drained.
            if (u->out_bufs || u->busy_bufs || downstream->buffered) {
                rc = vln_http_output_filter(r, u->out_bufs);

                if (rc == VLN_ERROR) {
                    vln_http_upstream_finalize_request(r, u, VLN_ERROR);
                    return;
                }

                // Sent links move to the free list for the filter to reuse, and unsent ones stay
                // busy. The tag picks out the links that belong to this relay.
                vln_chain_update_chains(r->pool, &u->free_bufs, &u->busy_bufs,
                                        &u->out_bufs, u->output.tag);
            }

            // The ending tests wait until no link is busy, so the client gets everything received
            // before the request is finalized, even if the upstream failed in the meantime.
            if (u->busy_bufs == NULL) {

                if (u->length == 0
                    || (upstream->read->eof && u->length == -1))
                {
                    vln_http_upstream_finalize_request(r, u, 0);
                    return;
                }

                if (upstream->read->eof) {
                    vln_log_error(VLN_LOG_ERR, upstream->log, 0,
                                  "upstream prematurely closed connection");

                    vln_http_upstream_finalize_request(r, u,
                                                       VLN_HTTP_BAD_GATEWAY);
                    return;
                }

                if (upstream->read->error || u->error) {
                    vln_http_upstream_finalize_request(r, u,
                                                       VLN_HTTP_BAD_GATEWAY);
                    return;
                }

                // Rewinding is allowed only here: a busy link still points into this buffer, and
                // receiving over it would corrupt data not yet sent.
                b->pos = b->start;
                b->last = b->start;
            }
        }

        // A full buffer gives a size of 0, and the loop stops reading until the client has taken
        // the data. This is what slows a fast upstream down to the speed of the client.
        size = b->end - b->last;

        if (size && upstream->read->ready) {

            n = upstream->recv(upstream, b->last, size);

            if (n == VLN_AGAIN) {
                break;
            }

            if (n > 0) {
                u->state->bytes_received += n;
                u->state->response_length += n;

                if (u->input_filter(u->input_filter_ctx, n) == VLN_ERROR) {
                    vln_http_upstream_finalize_request(r, u, VLN_ERROR);
                    return;
                }
            }

            // Set after an end of file or error too, so the next round flushes what is queued and
            // then looks at the connection's flags.
            do_write = 1;

            continue;
        }

        break;
    }

    if (vln_http_upstream_non_buffered_arm(r, u) != VLN_OK) {
        vln_http_upstream_finalize_request(r, u, VLN_ERROR);
    }
}


/* The two ways of an upgraded connection. */

static void vln_http_upstream_upgraded_read_downstream(vln_http_request_t *r);
static void vln_http_upstream_upgraded_write_downstream(vln_http_request_t *r);
static void vln_http_upstream_upgraded_read_upstream(vln_http_request_t *r,
    vln_http_upstream_t *u);
static void vln_http_upstream_upgraded_write_upstream(vln_http_request_t *r,
    vln_http_upstream_t *u);
static void vln_http_upstream_process_upgraded(vln_http_request_t *r,
    vln_uint_t from_upstream, vln_uint_t do_write);


// Switches both connections to raw forwarding. All four handlers are replaced, as from now on
// either side may speak at any time.
static void
vln_http_upstream_upgrade(vln_http_request_t *r, vln_http_upstream_t *u)
{
    vln_connection_t          *c;
    vln_http_core_loc_conf_t  *clcf;

    c = r->connection;

    clcf = (vln_http_core_loc_conf_t *)
               r->loc_conf[vln_http_core_module.ctx_index];

    // The upgrade takes over the client connection as a whole, which a subrequest shares with its
    // parent, so it is refused there.
    if (r != r->main) {
        vln_log_error(VLN_LOG_ERR, c->log, 0,
                      "connection upgrade in subrequest");
        vln_http_upstream_finalize_request(r, u, VLN_ERROR);
        return;
    }

    // The connection no longer carries HTTP after this, so it can't be kept for another request.
    r->keepalive = 0;
    c->log->action = (char *) "proxying upgraded connection";

    u->read_event_handler = vln_http_upstream_upgraded_read_upstream;
    u->write_event_handler = vln_http_upstream_upgraded_write_upstream;
    r->read_event_handler = vln_http_upstream_upgraded_read_downstream;
    r->write_event_handler = vln_http_upstream_upgraded_write_downstream;

    if (clcf->tcp_nodelay) {

        if (vln_tcp_nodelay(c) != VLN_OK) {
            vln_http_upstream_finalize_request(r, u, VLN_ERROR);
            return;
        }

        if (vln_tcp_nodelay(u->peer.connection) != VLN_OK) {
            vln_http_upstream_finalize_request(r, u, VLN_ERROR);
            return;
        }
    }

    // The peer waits for the header of the switch before it speaks the new protocol, so the header
    // is flushed at once.
    if (vln_http_send_special(r, VLN_HTTP_FLUSH) == VLN_ERROR) {
        vln_http_upstream_finalize_request(r, u, VLN_ERROR);
        return;
    }

    // If upstream data is at hand, that direction goes first. The client's read event is posted as
    // well, because bytes that came with the request header raise no event of their own.
    if (u->peer.connection->read->ready
        || u->buffer.pos != u->buffer.last)
    {
        vln_event_post(c->read, &vln_posted_events);
        vln_http_upstream_process_upgraded(r, 1, 1);
        return;
    }

    vln_http_upstream_process_upgraded(r, 0, 1);
}


// The four handlers differ only in two flags, direction and whether to start by sending. Client
// readable is (0, 0), client writable (1, 1), upstream readable (1, 0) and upstream writable (0,
// 1): a writable side is the destination, so the data flows from the other one.
static void
vln_http_upstream_upgraded_read_downstream(vln_http_request_t *r)
{
    vln_http_upstream_process_upgraded(r, 0, 0);
}


static void
vln_http_upstream_upgraded_write_downstream(vln_http_request_t *r)
{
    vln_http_upstream_process_upgraded(r, 1, 1);
}


static void
vln_http_upstream_upgraded_read_upstream(vln_http_request_t *r,
    vln_http_upstream_t *u)
{
    (void) u;

    vln_http_upstream_process_upgraded(r, 1, 0);
}


static void
vln_http_upstream_upgraded_write_upstream(vln_http_request_t *r,
    vln_http_upstream_t *u)
{
    (void) u;

    vln_http_upstream_process_upgraded(r, 0, 1);
}


/* Rearms the four events and their timers of an upgraded connection.
 * VLN_OK or VLN_ERROR. */
static vln_int_t
vln_http_upstream_upgraded_arm(vln_http_request_t *r, vln_http_upstream_t *u)
{
    vln_connection_t          *c, *uc;
    vln_http_core_loc_conf_t  *clcf;

    c = r->connection;
    uc = u->peer.connection;

    clcf = (vln_http_core_loc_conf_t *)
               r->loc_conf[vln_http_core_module.ctx_index];

    if (vln_handle_write_event(uc->write, u->conf->send_lowat) != VLN_OK) {
        return VLN_ERROR;
    }

    if (uc->write->active && !uc->write->ready) {
        vln_event_timer_arm(uc->write, u->conf->send_timeout);

    } else if (uc->write->timer_set) {
        vln_event_timer_disarm(uc->write);
    }

    if (vln_handle_read_event(uc->read, (uc->read->eof || uc->read->error)
                                        ? VLN_CLOSE_EVENT : 0)
        != VLN_OK)
    {
        return VLN_ERROR;
    }

    if (uc->read->active && !uc->read->ready) {
        vln_event_timer_arm(uc->read, u->conf->read_timeout);

    } else if (uc->read->timer_set) {
        vln_event_timer_disarm(uc->read);
    }

    if (vln_handle_write_event(c->write, clcf->send_lowat) != VLN_OK) {
        return VLN_ERROR;
    }

    // The client's read event gets no timer, unlike the upstream's. A silent client alone
    // therefore doesn't end the connection, while a silent upstream does after read_timeout.
    if (vln_handle_read_event(c->read, (c->read->eof || c->read->error)
                                       ? VLN_CLOSE_EVENT : 0)
        != VLN_OK)
    {
        return VLN_ERROR;
    }

    if (c->write->active && !c->write->ready) {
        vln_event_timer_arm(c->write, clcf->send_timeout);

    } else if (c->write->timer_set) {
        vln_event_timer_disarm(c->write);
    }

    return VLN_OK;
}


// Moves data one way per call. Each direction has its own buffer, so a stalled receiver holds up
// only its own direction.
static void
vln_http_upstream_process_upgraded(vln_http_request_t *r,
    vln_uint_t from_upstream, vln_uint_t do_write)
{
    size_t                size;
    ssize_t               n;
    vln_buf_t            *b;
    vln_connection_t     *c, *downstream, *upstream, *dst, *src;
    vln_http_upstream_t  *u;

    c = r->connection;
    u = r->upstream;

    downstream = c;
    upstream = u->peer.connection;

    if (downstream->write->timedout) {
        c->timedout = 1;
        (void) vln_connection_error(c, win32::WSAETIMEDOUT,
                                    (char *) "client timed out");
        vln_http_upstream_finalize_request(r, u, VLN_HTTP_REQUEST_TIME_OUT);
        return;
    }

    if (upstream->read->timedout || upstream->write->timedout) {
        (void) vln_connection_error(c, win32::WSAETIMEDOUT,
                                    (char *) "upstream timed out");
        vln_http_upstream_finalize_request(r, u, VLN_HTTP_GATEWAY_TIME_OUT);
        return;
    }

    if (from_upstream) {
        src = upstream;
        dst = downstream;
        b = &u->buffer;

    } else {
        src = downstream;
        dst = upstream;
        b = &u->from_client;

        if (r->header_in->last > r->header_in->pos) {
            /* what the client sent right after its request header */
            b = r->header_in;
            // Closing the free space behind the leftover bytes keeps new client data from being
            // read in after them. They are sent first, hence do_write is forced on.
            b->end = b->last;
            do_write = 1;
        }

        // The client buffer is allocated on first need and kept for later calls, so bytes left
        // unsent survive between events.
        if (b->start == NULL) {
            b->start = (u_char *) vln_palloc(r->pool, u->conf->buffer_size);
            if (b->start == NULL) {
                vln_http_upstream_finalize_request(r, u, VLN_ERROR);
                return;
            }

            b->pos = b->start;
            b->last = b->start;
            b->end = b->start + u->conf->buffer_size;
            b->temporary = 1;
            b->tag = u->output.tag;
        }
    }

    for ( ;; ) {

        if (do_write) {

            size = b->last - b->pos;

            if (size && dst->write->ready) {

                n = dst->send(dst, b->pos, size);

                if (n == VLN_ERROR) {
                    vln_http_upstream_finalize_request(r, u, VLN_ERROR);
                    return;
                }

                if (n > 0) {
                    b->pos += n;

                    // A partly sent buffer keeps its place: after 200 of 300 bytes, pos is at 200
                    // and the last 100 wait for the next write event. Only an emptied buffer is
                    // rewound, which makes its whole size available again.
                    if (b->pos == b->last) {
                        b->pos = b->start;
                        b->last = b->start;
                    }
                }
            }
        }

        size = b->end - b->last;

        if (size && src->read->ready) {

            n = src->recv(src, b->last, size);

            if (n == VLN_AGAIN || n == 0) {
                break;
            }

            if (n > 0) {
                do_write = 1;
                b->last += n;

                if (from_upstream) {
                    u->state->bytes_received += n;
                }

                continue;
            }

            // A receive error is treated as an end of file, so the closing test below applies to
            // it as well.
            if (n == VLN_ERROR) {
                src->read->eof = 1;
            }
        }

        break;
    }

    // One side closing is enough once its buffer has been emptied towards the other side. If bytes
    // are still pending, the connection stays up to deliver them, unless both sides have closed.
    if ((upstream->read->eof && u->buffer.pos == u->buffer.last)
        || (downstream->read->eof && u->from_client.pos == u->from_client.last)
        || (downstream->read->eof && upstream->read->eof))
    {
        vln_log_debug(VLN_LOG_DEBUG_HTTP, c->log, 0,
                      "http upstream upgraded done");
        vln_http_upstream_finalize_request(r, u, 0);
        return;
    }

    if (vln_http_upstream_upgraded_arm(r, u) != VLN_OK) {
        vln_http_upstream_finalize_request(r, u, VLN_ERROR);
    }
}
