/*
 * Test build only, so that connecting to peers and the event pipe can be
 * driven end to end before the proxy exists:
 *
 *     test_relay ADDRESS:PORT [bufs=N:SIZE] [max_temp=SIZE] [write=SIZE]
 *                [length=N] [cacheable] [rate=N];
 *
 * connects to the peer (vln_event_connect_peer), sends it the URI after
 * the location's prefix and LF, and answers 200 with whatever the peer
 * sends until it closes, relayed through the event pipe: its buffers
 * (bufs=, 8 of 4k), the temporary file under the location's
 * client_body_temp_path when the client is slower (up to max_temp=, 1g;
 * write= at a time, 8k), the Content-Length cut (length=), the cached
 * copy (cacheable) and the read rate limit (rate=, bytes a second).  A
 * connect that fails, at once or on the write event, is logged
 * "connect() to %V failed" and answered 502.
 */
#include "vln_http.h"
#include "vln_http_test_text.h"
#include "vln_event_connect.h"
#include "vln_event_pipe.h"

#if VLN_TEST_HANDLER

// Relays one request at a time between a client and a configured peer, in three phases that share
// one state block in the request's pool. The directive parses its options into a configuration
// that requests only read. The content handler starts the connect, the connected handler sends the
// request line, and the start function sends the response header, fills in the event pipe and
// swaps the event handlers. From then on, read events of the peer and write events of the client
// each run a pass of the pipe followed by a check for the end. Endings after the handler has taken
// its reference go through the finalising function, which acts once and gives that reference back.
#define VLN_HTTP_TEST_RELAY_TIMEOUT  60000


// Filled while the configuration is read and shared by the requests of the location, so a request
// must not change it.
typedef struct {
    vln_addr_t               peer;
    vln_bufs_t               bufs;
    vln_off_t                max_temp;
    // Signed, so that a failed size parse shows as a value that is not positive.
    ssize_t                  write_size;
    // -1 when no length= was given. The same number goes into the response header and into the
    // pipe, so both agree on where the body ends.
    vln_off_t                length;
    size_t                   rate;
    vln_uint_t               cacheable;
} vln_http_test_relay_conf_t;

// State of one relayed request, allocated zeroed. The pipe and the peer are embedded and pointed
// to from outside (the pipe is even its own input_ctx), so the block must stay where it was
// allocated.
typedef struct {
    vln_event_pipe_t             pipe;
    vln_peer_connection_t        peer;
    vln_http_request_t          *r;
    vln_http_test_relay_conf_t  *conf;
    u_char                      *req;
    size_t                       nreq;
    // Bytes of req the peer's socket has taken so far. Zero also means that the result of the
    // connect still has to be looked at.
    size_t                       sent;
    // Set by the finalising or by the request's cleanup, whichever comes first; a later finalising
    // then returns without touching the request.
    unsigned                     finalized:1;
} vln_http_test_relay_t;


static void vln_http_test_relay_connected(vln_event_t *wev);
static void vln_http_test_relay_start(vln_http_test_relay_t *tr);
static void vln_http_test_relay_upstream(vln_event_t *rev);
static void vln_http_test_relay_downstream(vln_http_request_t *r);
static void vln_http_test_relay_pass(vln_http_test_relay_t *tr,
    vln_int_t do_write);
static void vln_http_test_relay_check(vln_http_test_relay_t *tr);
static void vln_http_test_relay_finalize(vln_http_test_relay_t *tr,
    vln_int_t rc);
static void vln_http_test_relay_ignore(vln_event_t *ev);


extern vln_module_t  vln_http_test_module;


static void
vln_http_test_relay_close_peer(vln_http_test_relay_t *tr)
{
    // The pipe holds a second pointer to the same connection, so both are cleared together. A
    // repeated call finds NULL and does nothing, which lets the check, the finalising and the
    // cleanup all call this.
    if (tr->peer.connection) {
        vln_close_connection(tr->peer.connection);
        tr->peer.connection = NULL;
        tr->pipe.upstream = NULL;
    }
}


/* The request goes before the relay is done: its peer goes with it. */
static void
vln_http_test_relay_cleanup(void *data)
{
    vln_http_test_relay_t  *tr = (vln_http_test_relay_t *) data;

    // Set before the close, so that nothing finalises a request that is already being torn down.
    tr->finalized = 1;
    vln_http_test_relay_close_peer(tr);
}


static vln_int_t
vln_http_test_relay_handler(vln_http_request_t *r)
{
    vln_int_t                  rc;
    vln_str_t                  tail;
    vln_http_cleanup_t        *cln;
    vln_http_test_relay_t     *tr;

    if (vln_http_discard_request_body(r) != VLN_OK) {
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    tr = (vln_http_test_relay_t *)
             vln_pcalloc(r->pool, sizeof(vln_http_test_relay_t));
    // Taken before the connect, so that running out of memory here cannot leave an open peer
    // connection without an owner.
    cln = vln_http_cleanup_add(r, 0);
    if (tr == NULL || cln == NULL) {
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    tr->r = r;
    tr->conf = (vln_http_test_relay_conf_t *) vln_http_test_text_data(r);

    vln_http_test_uri_tail(r, &tail);

    // One byte more than the tail, for the LF: a tail of "abc" gives nreq 4 with the LF at req[3],
    // and an empty tail still gives 1, so there is always something to send.
    tr->nreq = tail.len + 1;
    tr->req = (u_char *) vln_pnalloc(r->pool, tr->nreq);
    if (tr->req == NULL) {
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    vln_memcpy(tr->req, tail.data, tail.len);
    tr->req[tr->nreq - 1] = LF;

    cln->handler = vln_http_test_relay_cleanup;
    cln->data = tr;
    // The client's write handler is given only the request and finds the relay through this slot.
    r->ctx[vln_http_test_module.ctx_index] = tr;

    tr->peer.sockaddr = tr->conf->peer.sockaddr;
    tr->peer.socklen = tr->conf->peer.socklen;
    tr->peer.name = &tr->conf->peer.name;
    tr->peer.get = vln_event_get_peer;
    tr->peer.log = r->connection->log;
    tr->peer.log_error = VLN_ERROR_ERR;

    rc = vln_event_connect_peer(&tr->peer);

    // Returned before the reference is taken below, so there is none to give back and the status
    // is answered in the ordinary way.
    if (rc == VLN_DECLINED || rc == VLN_ERROR || rc == VLN_BUSY) {
        /* logged by the connect */
        return VLN_HTTP_BAD_GATEWAY;
    }

    // Both event handlers reach the relay through the connection's data, so it is set before
    // either can run. Reads are ignored until the request line is out; the first pipe pass then
    // picks up what came meanwhile.
    tr->peer.connection->data = tr;
    tr->peer.connection->read->handler = vln_http_test_relay_ignore;
    tr->peer.connection->write->handler = vln_http_test_relay_connected;

    /* given back by the finalising of the relay, which may come before
     * this handler returns */
    r->main->count++;

    // The connect is still under way: its write event reports the outcome, and the timer bounds
    // the wait.
    if (rc == VLN_AGAIN) {
        vln_event_timer_arm(tr->peer.connection->write,
                            VLN_HTTP_TEST_RELAY_TIMEOUT);
        return VLN_DONE;
    }

    // Connected at once, so the handler is called directly instead of waiting for an event. It may
    // go as far as finalising the relay, so tr must not be used after it.
    vln_http_test_relay_connected(tr->peer.connection->write);

    return VLN_DONE;
}


/* The connect has ended: a refusal shows in SO_ERROR; then the line goes
 * to the peer. */

static void
vln_http_test_relay_connected(vln_event_t *wev)
{
    int                     err, len;
    ssize_t                 n;
    vln_connection_t       *u;
    vln_http_test_relay_t  *tr;

    u = (vln_connection_t *) wev->data;
    tr = (vln_http_test_relay_t *) u->data;

    // One timer serves both the pending connect and a blocked send, so either wait running out
    // ends here.
    if (wev->timedout) {
        vln_log_error(VLN_LOG_ERR, tr->r->connection->log,
                      win32::WSAETIMEDOUT, "connect() to %V failed",
                      tr->peer.name);
        goto bad_gateway;
    }

    // This handler runs again for each write event while the line is being sent; once some bytes
    // have gone the connection is known to work and the test is skipped.
    if (tr->sent == 0) {
        err = 0;
        len = sizeof(int);

        // A failed non-blocking connect leaves its error on the socket, from where it is read into
        // err. If the query itself fails, its own error is used, so both cases take the same path.
        if (win32::getsockopt(u->fd, SOL_SOCKET, SO_ERROR, (char *) &err,
                              &len)
            == -1)
        {
            err = (int) vln_socket_errno;
        }

        if (err) {
            vln_log_error(VLN_LOG_ERR, tr->r->connection->log,
                          (vln_err_t) err, "connect() to %V failed",
                          tr->peer.name);
            goto bad_gateway;
        }
    }

    // A send may take only part of the line. With nreq 4 and 3 bytes taken, sent becomes 3 and the
    // next round offers the one byte at offset 3.
    while (tr->sent < tr->nreq) {
        n = u->send(u, tr->req + tr->sent, tr->nreq - tr->sent);

        if (n == VLN_AGAIN) {
            // The socket is full: progress stays in tr->sent, the timer starts afresh, and the
            // next write event continues from there.
            vln_event_timer_arm(wev, VLN_HTTP_TEST_RELAY_TIMEOUT);

            if (vln_handle_write_event(wev, 0) != VLN_OK) {
                goto bad_gateway;
            }

            return;
        }

        if (n == VLN_ERROR) {
            goto bad_gateway;
        }

        tr->sent += n;
    }

    // The peer's write event is about to be ignored, so its timer has nothing left to guard.
    if (wev->timer_set) {
        vln_event_timer_disarm(wev);
    }

    vln_http_test_relay_start(tr);
    return;

bad_gateway:

    vln_http_test_relay_finalize(tr, VLN_HTTP_BAD_GATEWAY);
}


/* The pipe's output filter: the request's own output. */

static vln_int_t
vln_http_test_relay_output(void *data, vln_chain_t *in)
{
    // data is the request, because the start function sets output_ctx to r.
    return vln_http_output_filter((vln_http_request_t *) data, in);
}


// Moves from sending the line to relaying the answer. The header goes first, before a byte of the
// peer is read, so a later failure can no longer change the status the client sees.
static void
vln_http_test_relay_start(vln_http_test_relay_t *tr)
{
    vln_int_t                  rc;
    vln_event_pipe_t          *p;
    vln_temp_file_t           *tf;
    vln_http_request_t        *r;
    vln_http_core_loc_conf_t  *clcf;

    r = tr->r;

    clcf = (vln_http_core_loc_conf_t *)
               r->loc_conf[vln_http_core_module.ctx_index];

    r->headers_out.status = VLN_HTTP_OK;
    r->headers_out.content_length_n = tr->conf->length;

    rc = vln_http_send_header(r);

    // Either the header failed or there is no body to send, as for a HEAD; the peer's answer is
    // then left unread and its connection closed.
    if (rc == VLN_ERROR || rc > VLN_OK || r->header_only) {
        vln_http_test_relay_finalize(tr, rc);
        return;
    }

    tf = (vln_temp_file_t *) vln_pcalloc(r->pool, sizeof(vln_temp_file_t));
    if (tf == NULL) {
        vln_http_test_relay_finalize(tr, VLN_ERROR);
        return;
    }

    // Zeroed memory does not say "not opened", so the invalid mark is set by hand.
    tf->file.fd = VLN_INVALID_FILE;
    tf->file.log = r->connection->log;
    tf->path = clcf->client_body_temp_path;
    tf->pool = r->pool;
    tf->clean = 1;
    tf->log_level = VLN_LOG_WARN;
    tf->warn = (char *) "a relayed answer is buffered to a temporary file";

    p = &tr->pipe;

    p->upstream = tr->peer.connection;
    p->downstream = r->connection;
    // This filter takes the pipe itself as its context, hence input_ctx is p while output_ctx is
    // the request.
    p->input_filter = vln_event_pipe_copy_input_filter;
    p->input_ctx = p;
    p->output_filter = vln_http_test_relay_output;
    p->output_ctx = r;
    p->bufs = tr->conf->bufs;
    p->busy_size = tr->conf->bufs.size;
    // Counted down as the body arrives, so what is left at the end tells the check whether the
    // answer was cut. -1 means the peer's close ends the body.
    p->length = tr->conf->length;
    p->max_temp_file_size = tr->conf->max_temp;
    p->temp_file_write_size = tr->conf->write_size;
    p->cacheable = tr->conf->cacheable;
    p->limit_rate = tr->conf->rate;
    p->start_sec = vln_time();
    p->read_timeout = VLN_HTTP_TEST_RELAY_TIMEOUT;
    p->send_timeout = VLN_HTTP_TEST_RELAY_TIMEOUT;
    p->pool = r->pool;
    p->log = r->connection->log;
    p->tag = (vln_buf_tag_t) &vln_http_test_module;
    p->temp_file = tf;
    // The tail pointer of an empty chain points at its head, so the first buffer appended lands in
    // p->in.
    p->last_in = &p->in;

    r->write_event_handler = vln_http_test_relay_downstream;

    // The two sides of the peer swap roles: its reads now drive the relay, while its write events
    // have no more work.
    tr->peer.connection->read->handler = vln_http_test_relay_upstream;
    tr->peer.connection->write->handler = vln_http_test_relay_ignore;

    // Run at once, since the peer's bytes may have arrived while its read events were ignored and
    // no new event need follow.
    vln_http_test_relay_pass(tr, 0);
}


static void
vln_http_test_relay_upstream(vln_event_t *rev)
{
    vln_connection_t       *u;
    vln_http_test_relay_t  *tr;

    u = (vln_connection_t *) rev->data;
    tr = (vln_http_test_relay_t *) u->data;

    if (rev->timedout) {
        // The read timer has two uses. With delayed set it only ends a pause made by the rate
        // limit; without it the peer has been silent for too long.
        if (!rev->delayed) {
            vln_log_error(VLN_LOG_ERR, tr->r->connection->log,
                          win32::WSAETIMEDOUT, "upstream timed out");
            // The header is already out, so the client does not get a 504: the code makes the
            // finalising flush what there is and close the connection.
            vln_http_test_relay_finalize(tr, VLN_HTTP_GATEWAY_TIME_OUT);
            return;
        }

        /* the rate limit's pause is over */
        rev->timedout = 0;
        // Marked ready by hand, because the pause ended by a timer and not by a read event, and
        // the pipe should try the socket now.
        rev->delayed = 0;
        rev->ready = 1;
    }

    vln_http_test_relay_pass(tr, 0);
}


/* The client's write events, through the request. */

static void
vln_http_test_relay_downstream(vln_http_request_t *r)
{
    vln_connection_t       *c;
    vln_http_test_relay_t  *tr;

    c = r->connection;
    tr = (vln_http_test_relay_t *) r->ctx[vln_http_test_module.ctx_index];

    if (c->write->timedout) {
        c->timedout = 1;
        vln_log_error(VLN_LOG_INFO, c->log, win32::WSAETIMEDOUT,
                      "client timed out");
        // This code makes the finalising skip any further output, which a stalled client would not
        // take.
        vln_http_test_relay_finalize(tr, VLN_HTTP_REQUEST_TIME_OUT);
        return;
    }

    vln_http_test_relay_pass(tr, 1);
}


/* One pass of the pipe, from the peer's side or the client's. */

static void
vln_http_test_relay_pass(vln_http_test_relay_t *tr, vln_int_t do_write)
{
    // Both branches may finalise the request and release the pool tr lives in, so callers return
    // straight after this function.
    if (vln_event_pipe(&tr->pipe, do_write) != VLN_OK) {
        vln_http_test_relay_finalize(tr, VLN_ERROR);
        return;
    }

    vln_http_test_relay_check(tr);
}


/* After each pass of the pipe: the peer goes once it is done, the
 * request once everything it sent has been handed to the client. */

static void
vln_http_test_relay_check(vln_http_test_relay_t *tr)
{
    vln_event_pipe_t  *p = &tr->pipe;

    // Closing the peer clears p->upstream, so this block runs once even though its end flags stay
    // set for later passes.
    if (p->upstream
        && (p->upstream_done || p->upstream_eof || p->upstream_error))
    {
        vln_http_test_relay_close_peer(tr);

        /* the client side learns of the end on its next write pass */
        if (vln_event_pipe(p, 1) != VLN_OK) {
            vln_http_test_relay_finalize(tr, VLN_ERROR);
            return;
        }
    }

    if (p->downstream_error) {
        vln_http_test_relay_finalize(tr, VLN_HTTP_CLIENT_CLOSED_REQUEST);
        return;
    }

    // Data is still waiting for a slow client; its next write event brings the relay back here.
    if (!p->downstream_done) {
        return;
    }

    // With length=10 and a peer that closes after 6 bytes, 4 are left and the answer counts as
    // cut. Without length= the value stays -1 and the close is the normal end.
    if (p->upstream_error || p->length > 0) {
        vln_log_error(VLN_LOG_ERR, tr->r->connection->log, 0,
                      "upstream prematurely closed connection");
        vln_http_test_relay_finalize(tr, VLN_HTTP_BAD_GATEWAY);
        return;
    }

    vln_http_test_relay_finalize(tr, VLN_OK);
}


/*
 * Ends the relay with rc.  Before the header an error is answered as
 * such; after it, a complete answer gets its end, and a cut one is
 * flushed and its connection closed, so the client sees it is short.
 */
static void
vln_http_test_relay_finalize(vln_http_test_relay_t *tr, vln_int_t rc)
{
    vln_http_request_t  *r;

    if (tr->finalized) {
        return;
    }

    // Set before the calls below, so that anything they trigger finds the relay already ended.
    tr->finalized = 1;
    r = tr->r;

    // Closed before the request is finalised, because the connection's data points at tr, which
    // goes with the request's pool.
    vln_http_test_relay_close_peer(tr);

    // A late write event of the client must not start another pass on a finished relay.
    r->write_event_handler = vln_http_request_empty_handler;

    // With no header sent, rc itself becomes the answer, such as a 502. The three codes named here
    // end the request with no more output, even after the header.
    if (!r->header_sent || rc == VLN_ERROR
        || rc == VLN_HTTP_REQUEST_TIME_OUT
        || rc == VLN_HTTP_CLIENT_CLOSED_REQUEST)
    {
        vln_http_finalize_request(r, rc);
        return;
    }

    if (rc == VLN_OK) {
        rc = vln_http_send_special(r, VLN_HTTP_LAST);

    } else {
        // The client cannot tell where a cut body ends, so the connection must not carry another
        // response.
        r->keepalive = 0;
        rc = vln_http_send_special(r, VLN_HTTP_FLUSH);
    }

    // Gives back the reference the content handler took, as the call in the early branch above
    // does.
    vln_http_finalize_request(r, rc);
}


// Fills the handler of an event that has no work in the current phase: the peer's reads while the
// line is sent, its writes during the relay.
static void
vln_http_test_relay_ignore(vln_event_t *ev)
{
    (void) ev;
}


// Applies one option to rc and returns VLN_CONF_OK or an error text. Each prefix test asks for
// more than the prefix's own length, so an option with nothing after "=" falls through to the last
// return.
static char *
vln_http_test_relay_option(vln_http_test_relay_conf_t *rc, vln_str_t *v)
{
    u_char     *colon;
    vln_int_t   n;
    vln_str_t   s;

    if (v->len > 5 && vln_strncmp(v->data, "bufs=", 5) == 0) {
        colon = (u_char *) vln_strlchr(v->data + 5, v->data + v->len, ':');
        if (colon == NULL) {
            return (char *) "has an invalid \"bufs=\"";
        }

        // "bufs=4:8k" gives num 4 from the text before the colon and size 8192 from the text after
        // it.
        rc->bufs.num = vln_atoi(v->data + 5, colon - (v->data + 5));
        s.data = colon + 1;
        s.len = v->data + v->len - s.data;
        rc->bufs.size = (size_t) vln_parse_size(&s);

        // The signed cast brings back a negative parse result that the unsigned size would hide.
        if (rc->bufs.num < 2 || (ssize_t) rc->bufs.size <= 0) {
            return (char *) "has an invalid \"bufs=\"";
        }

        return VLN_CONF_OK;
    }

    if (v->len > 9 && vln_strncmp(v->data, "max_temp=", 9) == 0) {
        s.data = v->data + 9;
        s.len = v->len - 9;
        rc->max_temp = vln_parse_offset(&s);
        return rc->max_temp < 0 ? (char *) "has an invalid \"max_temp=\""
                                : VLN_CONF_OK;
    }

    if (v->len > 6 && vln_strncmp(v->data, "write=", 6) == 0) {
        s.data = v->data + 6;
        s.len = v->len - 6;
        rc->write_size = vln_parse_size(&s);
        return rc->write_size <= 0 ? (char *) "has an invalid \"write=\""
                                   : VLN_CONF_OK;
    }

    if (v->len > 7 && vln_strncmp(v->data, "length=", 7) == 0) {
        rc->length = vln_atoof(v->data + 7, v->len - 7);
        return rc->length < 0 ? (char *) "has an invalid \"length=\""
                              : VLN_CONF_OK;
    }

    if (v->len > 5 && vln_strncmp(v->data, "rate=", 5) == 0) {
        n = vln_atoi(v->data + 5, v->len - 5);
        rc->rate = (size_t) n;
        // Tested on the signed n, since the unsigned rate cannot show a failed parse.
        return n < 0 ? (char *) "has an invalid \"rate=\"" : VLN_CONF_OK;
    }

    if (v->len == 9 && vln_strncmp(v->data, "cacheable", 9) == 0) {
        rc->cacheable = 1;
        return VLN_CONF_OK;
    }

    return (char *) "has an invalid option";
}


// Parses the peer and its options, and stores the configuration and installs the handler only
// after all of them were accepted.
char *
vln_http_test_relay(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    char                        *rv;
    void                       **slot;
    vln_str_t                   *value;
    vln_url_t                    u;
    vln_uint_t                   i;
    vln_http_core_loc_conf_t    *clcf;
    vln_http_test_relay_conf_t  *rc;

    // The command's offset picks the field of the location's configuration that holds rc; the
    // handler gets it back through vln_http_test_text_data.
    slot = (void **) ((char *) conf + cmd->offset);

    if (*slot != NULL) {
        return (char *) "is duplicate";
    }

    value = (vln_str_t *) cf->args->elts;

    rc = (vln_http_test_relay_conf_t *)
             vln_pcalloc(cf->pool, sizeof(vln_http_test_relay_conf_t));
    if (rc == NULL) {
        return VLN_CONF_ERROR;
    }

    rc->bufs.num = 8;
    rc->bufs.size = 4096;
    rc->max_temp = (vln_off_t) 1024 * 1024 * 1024;
    rc->write_size = 8192;
    // Needed because zeroed memory would announce an empty body.
    rc->length = -1;

    vln_memzero(&u, sizeof(vln_url_t));
    u.url = value[1];

    // A parse that yields no address is refused too, so that addrs[0] below exists. Further
    // addresses of the same name are not used.
    if (vln_parse_url(cf->pool, &u) != VLN_OK || u.naddrs == 0) {
        return (char *) "has an invalid peer";
    }

    rc->peer = u.addrs[0];

    // Argument 0 is the directive and 1 the peer. An option given twice overwrites its earlier
    // value.
    for (i = 2; i < cf->args->nelts; i++) {
        rv = vln_http_test_relay_option(rc, &value[i]);
        if (rv != VLN_CONF_OK) {
            return rv;
        }
    }

    *slot = rc;

    clcf = (vln_http_core_loc_conf_t *)
               vln_http_conf_get_module_loc_conf(cf, vln_http_core_module);
    clcf->handler = vln_http_test_relay_handler;

    return VLN_CONF_OK;
}

#endif /* VLN_TEST_HANDLER */
