/*
 * The test build's relay mode: one line from the client is sent, with
 * LF, to a peer connected through vln_event_connect_peer, and the answer
 * is "200" LF and whatever the peer sends until it closes, relayed
 * through the event pipe (to the temporary file when the client is
 * slow).  A connect that fails, at once or on the write event, is logged
 * "connect() to %V failed" and answered "502" LF.
 */
#include "vln_core.h"

#if VLN_TEST_HANDLER

#include "velno.h"
#include "vln_test_handler.h"
#include "vln_event_connect.h"
#include "vln_event_pipe.h"


// Takes a listener's settings from its directive, then moves bytes between two connections without
// blocking, driven by their events. The line handler connects, the connected handler sends the
// request, and the start step hands both connections to the event pipe. From then on peer reads
// and client writes each run the pipe and then the check step, which drops the peer first and
// drains the client last. The client connection, the peer connection and the pipe's output context
// all lead to one state object. The status line must enter the output chain before the pipe does,
// as both share it.
#define VLN_TEST_RELAY_TIMEOUT  60000


// One per listener, filled while the directive is parsed and then shared by its connections, which
// only read it.
struct vln_test_relay_conf_s {
    vln_addr_t               peer;
    vln_bufs_t               bufs;
    vln_off_t                max_temp;
    ssize_t                  write_size;
    // -1 means the option was not given; negative values from the directive are refused.
    vln_off_t                length;
    size_t                   rate;
    vln_uint_t               cacheable;
    vln_path_t              *temp_path;
};

// Lives in the client connection's pool, zeroed, so both flags start off. They are never set
// together: piping covers the time the event pipe runs, flushing the final drain, and with neither
// set a client write event does nothing.
typedef struct {
    /* first: the client connection's data is the pipe's output ctx */
    vln_output_chain_ctx_t   out;
    vln_chain_writer_ctx_t   writer;
    vln_event_pipe_t         pipe;
    vln_peer_connection_t    peer;
    vln_connection_t        *c;
    vln_test_relay_conf_t   *conf;
    u_char                  *req;
    size_t                   nreq;
    // Bytes of req the peer has taken so far, from 0 to nreq.
    size_t                   sent;
    unsigned                 piping:1;
    unsigned                 flushing:1;
} vln_test_relay_t;


static char *vln_test_relay_option(vln_conf_t *cf, vln_test_relay_conf_t *rc,
    vln_str_t *v);
static void vln_test_relay_connected(vln_event_t *wev);
static void vln_test_relay_start(vln_test_relay_t *tr);
static vln_int_t vln_test_relay_output(void *data, vln_chain_t *in);
static void vln_test_relay_upstream(vln_event_t *rev);
static void vln_test_relay_client(vln_event_t *wev);
static void vln_test_relay_check(vln_test_relay_t *tr);
static void vln_test_relay_answer(vln_test_relay_t *tr, const char *text);
static void vln_test_relay_finish(vln_test_relay_t *tr);
static void vln_test_relay_ignore(vln_event_t *ev);


// The arguments are the listening address, the peer and then options in any order. The listener is
// added last, so a bad peer or option leaves none behind.
char *
vln_test_relay(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    char                   *rv;
    vln_str_t              *value;
    vln_url_t               u;
    vln_uint_t              i;
    vln_test_listen_t      *tl;
    vln_test_relay_conf_t  *rc;

    (void) cmd;

    value = (vln_str_t *) cf->args->elts;

    tl = (vln_test_listen_t *) vln_pcalloc(cf->pool, sizeof(vln_test_listen_t));
    rc = (vln_test_relay_conf_t *) vln_pcalloc(cf->pool,
                                               sizeof(vln_test_relay_conf_t));
    if (tl == NULL || rc == NULL) {
        return VLN_CONF_ERROR;
    }

    (void) conf;

    tl->mode = VLN_TEST_RELAY;
    tl->relay = rc;

    // Defaults for options left out; they have to be set before the option loop, which overwrites
    // them.
    rc->bufs.num = 8;
    rc->bufs.size = 4096;
    rc->max_temp = 1024 * 1024 * 1024;
    rc->write_size = 8192;
    rc->length = -1;

    vln_memzero(&u, sizeof(vln_url_t));
    u.url = value[2];

    if (vln_parse_url(cf->pool, &u) != VLN_OK || u.naddrs == 0) {
        return (char *) "has an invalid peer";
    }

    // A name may resolve to several addresses; only the first is used, and there is no fallback to
    // the others.
    rc->peer = u.addrs[0];

    for (i = 3; i < cf->args->nelts; i++) {
        rv = vln_test_relay_option(cf, rc, &value[i]);
        if (rv != VLN_CONF_OK) {
            return rv;
        }
    }

    return vln_test_add_listening(cf, &value[1], tl);
}


// Matches one "name=value" argument by its prefix. The length tests require at least one byte of
// value: "length=" is exactly 7 bytes, so it fails the test for more than 7 and ends at the final
// error.
static char *
vln_test_relay_option(vln_conf_t *cf, vln_test_relay_conf_t *rc, vln_str_t *v)
{
    u_char     *colon;
    vln_str_t   s;

    if (v->len > 5 && vln_strncmp(v->data, "bufs=", 5) == 0) {
        colon = (u_char *) vln_strlchr(v->data + 5, v->data + v->len, ':');
        if (colon == NULL) {
            return (char *) "has an invalid \"bufs=\"";
        }

        // For "bufs=4:8192" the colon is at offset 6, so one digit gives num 4, and the 4 bytes
        // after the colon give size 8192.
        rc->bufs.num = vln_atoi(v->data + 5, colon - (v->data + 5));
        s.data = colon + 1;
        s.len = v->data + v->len - s.data;
        rc->bufs.size = (size_t) vln_parse_size(&s);

        // The cast makes a negative parse result visible again after it was stored as a size_t,
        // where it would look like a huge size.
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
        rc->length = vln_atoi(v->data + 7, v->len - 7);
        return rc->length < 0 ? (char *) "has an invalid \"length=\""
                              : VLN_CONF_OK;
    }

    if (v->len > 5 && vln_strncmp(v->data, "rate=", 5) == 0) {
        // Checked in a signed variable because rc->rate is a size_t and could not show a negative
        // result.
        vln_int_t rate = vln_atoi(v->data + 5, v->len - 5);
        rc->rate = (size_t) rate;
        return rate < 0 ? (char *) "has an invalid \"rate=\"" : VLN_CONF_OK;
    }

    if (v->len == 9 && vln_strncmp(v->data, "cacheable", 9) == 0) {
        rc->cacheable = 1;
        return VLN_CONF_OK;
    }

    if (v->len > 5 && vln_strncmp(v->data, "temp=", 5) == 0) {
        rc->temp_path = (vln_path_t *) vln_pcalloc(cf->pool,
                                                   sizeof(vln_path_t));
        if (rc->temp_path == NULL) {
            return VLN_CONF_ERROR;
        }

        // The name points into the directive's own argument, then is made a full path in place.
        rc->temp_path->name.data = v->data + 5;
        rc->temp_path->name.len = v->len - 5;

        if (vln_conf_full_name(cf->cycle, &rc->temp_path->name, 0) != VLN_OK)
        {
            return VLN_CONF_ERROR;
        }

        return VLN_CONF_OK;
    }

    return (char *) "has an invalid option";
}


// Called with one complete line without its end. Sets up the state and both output contexts before
// connecting, since even a failed connect is answered through them.
void
vln_test_relay_line(vln_connection_t *c, u_char *line, size_t len)
{
    vln_int_t           rc;
    vln_test_relay_t   *tr;
    vln_test_listen_t  *tl;

    tl = (vln_test_listen_t *) c->listening->servers;

    tr = (vln_test_relay_t *) vln_pcalloc(c->pool, sizeof(vln_test_relay_t));
    if (tr == NULL) {
        vln_test_close(c);
        return;
    }

    tr->c = c;
    tr->conf = tl->relay;

    // The line is copied because sending it may continue from later write events; the extra byte
    // holds the LF.
    tr->req = (u_char *) vln_pnalloc(c->pool, len + 1);
    if (tr->req == NULL) {
        vln_test_close(c);
        return;
    }

    vln_memcpy(tr->req, line, len);
    tr->req[len] = LF;
    tr->nreq = len + 1;

    // From here the client's handlers find the relay state in c->data, so it is set before they
    // are.
    c->data = tr;
    c->read->handler = vln_test_relay_ignore;
    c->write->handler = vln_test_relay_client;

    // An empty chain: last must point at the head pointer itself, so the first link appended
    // becomes writer.out.
    tr->writer.last = &tr->writer.out;
    tr->writer.connection = c;
    tr->writer.pool = c->pool;

    tr->out.pool = c->pool;
    tr->out.bufs.num = 2;
    tr->out.bufs.size = 32768;
    // The address of a function serves as a unique tag; the pipe is given the same one.
    tr->out.tag = (vln_buf_tag_t) &vln_test_relay;
    tr->out.output_filter = vln_chain_writer;
    tr->out.filter_ctx = &tr->writer;

    tr->peer.sockaddr = tr->conf->peer.sockaddr;
    tr->peer.socklen = tr->conf->peer.socklen;
    tr->peer.name = &tr->conf->peer.name;
    tr->peer.get = vln_event_get_peer;
    tr->peer.log = c->log;
    tr->peer.log_error = VLN_ERROR_ERR;

    rc = vln_event_connect_peer(&tr->peer);

    if (rc == VLN_DECLINED || rc == VLN_ERROR || rc == VLN_BUSY) {
        /* logged by the connect */
        vln_test_relay_answer(tr, "502\n");
        return;
    }

    tr->peer.connection->data = tr;
    tr->peer.connection->read->handler = vln_test_relay_ignore;
    tr->peer.connection->write->handler = vln_test_relay_connected;

    // The connect is still in progress. The write event or this timer will call the connected
    // handler, whereas an immediate success calls it directly below.
    if (rc == VLN_AGAIN) {
        vln_event_timer_arm(tr->peer.connection->write,
                            VLN_TEST_RELAY_TIMEOUT);
        return;
    }

    vln_test_relay_connected(tr->peer.connection->write);
}


/* The connect has ended: a refusal shows in SO_ERROR; then the line goes
 * to the peer. */

static void
vln_test_relay_connected(vln_event_t *wev)
{
    int                 err, len;
    ssize_t             n;
    vln_connection_t   *u;
    vln_test_relay_t   *tr;

    u = (vln_connection_t *) wev->data;
    tr = (vln_test_relay_t *) u->data;

    // The one timer covers both the connect and a stalled send, so either wait can end here with a
    // 502.
    if (wev->timedout) {
        vln_log_error(VLN_LOG_ERR, tr->c->log, win32::WSAETIMEDOUT,
                      "connect() to %V failed", tr->peer.name);
        goto bad_gateway;
    }

    // Once a byte has gone out the connect has clearly succeeded, so the socket's error is looked
    // at only before that.
    if (tr->sent == 0) {
        err = 0;
        len = sizeof(int);

        if (win32::getsockopt(u->fd, SOL_SOCKET, SO_ERROR, (char *) &err,
                              &len)
            == -1)
        {
            err = (int) vln_socket_errno;
        }

        if (err) {
            vln_log_error(VLN_LOG_ERR, tr->c->log, (vln_err_t) err,
                          "connect() to %V failed", tr->peer.name);
            goto bad_gateway;
        }
    }

    while (tr->sent < tr->nreq) {
        // A send may take part of the line. With 6 bytes to send and 4 taken, sent becomes 4 and
        // the next call offers the 2 bytes at offset 4. After VLN_AGAIN a later write event enters
        // the function again and resumes from the same offset.
        n = u->send(u, tr->req + tr->sent, tr->nreq - tr->sent);

        if (n == VLN_AGAIN) {
            vln_event_timer_arm(wev, VLN_TEST_RELAY_TIMEOUT);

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

    // The request is out, so its timer must not stay armed while the pipe uses the connection.
    if (wev->timer_set) {
        vln_event_timer_disarm(wev);
    }

    vln_test_relay_start(tr);
    return;

bad_gateway:

    vln_close_connection(u);
    // Cleared so that the finish step does not close the peer a second time.
    tr->peer.connection = NULL;

    vln_test_relay_answer(tr, "502\n");
}


// Runs once per relay, after the whole request has been sent. Queues the status line, fills in the
// pipe and makes its first pass at once, since the peer may already have answered.
static void
vln_test_relay_start(vln_test_relay_t *tr)
{
    vln_buf_t         *b;
    vln_chain_t        cl;
    vln_event_pipe_t  *p;
    vln_temp_file_t   *tf;

    /* the status line goes first, through the same output chain */
    b = vln_calloc_buf(tr->c->pool);
    if (b == NULL) {
        vln_test_relay_finish(tr);
        return;
    }

    b->pos = (u_char *) "200\n";
    b->last = b->pos + 4;
    // The bytes are a string literal, so the buffer is marked as memory that must not be changed.
    b->memory = 1;

    cl.buf = b;
    cl.next = NULL;

    // Only VLN_ERROR is fatal. If the client cannot take the bytes yet, they stay queued ahead of
    // the peer's answer.
    if (vln_test_relay_output(tr, &cl) == VLN_ERROR) {
        vln_test_relay_finish(tr);
        return;
    }

    tf = (vln_temp_file_t *) vln_pcalloc(tr->c->pool, sizeof(vln_temp_file_t));
    if (tf == NULL) {
        vln_test_relay_finish(tr);
        return;
    }

    // Marks the file as not opened yet; the zero left by the allocation would not say that.
    tf->file.fd = VLN_INVALID_FILE;
    tf->file.log = tr->c->log;
    tf->path = tr->conf->temp_path;
    tf->pool = tr->c->pool;
    tf->clean = 1;
    tf->log_level = VLN_LOG_WARN;
    tf->warn = (char *) "a relayed answer is buffered to a temporary file";

    p = &tr->pipe;

    p->upstream = tr->peer.connection;
    p->downstream = tr->c;
    p->input_filter = vln_event_pipe_copy_input_filter;
    p->input_ctx = p;
    p->output_filter = vln_test_relay_output;
    p->output_ctx = tr;
    p->bufs = tr->conf->bufs;
    p->busy_size = tr->conf->bufs.size;
    p->length = tr->conf->length;
    // Without a "temp=" path there is nowhere to write, so the file limit becomes 0 whatever
    // "max_temp=" said, and cacheable is switched off below for the same reason.
    p->max_temp_file_size = tr->conf->temp_path ? tr->conf->max_temp : 0;
    p->temp_file_write_size = tr->conf->write_size;
    p->cacheable = tr->conf->cacheable && tr->conf->temp_path;
    p->limit_rate = tr->conf->rate;
    p->start_sec = vln_time();
    p->read_timeout = VLN_TEST_RELAY_TIMEOUT;
    p->send_timeout = VLN_TEST_RELAY_TIMEOUT;
    p->pool = tr->c->pool;
    p->log = tr->c->log;
    p->tag = (vln_buf_tag_t) &vln_test_relay;
    p->temp_file = tf;
    // The input list is empty, so its tail pointer starts at its own head.
    p->last_in = &p->in;

    tr->piping = 1;

    // Peer reads now drive the pipe. Nothing more is sent to the peer, so its write events are
    // ignored.
    tr->peer.connection->read->handler = vln_test_relay_upstream;
    tr->peer.connection->write->handler = vln_test_relay_ignore;

    if (vln_event_pipe(p, 0) != VLN_OK) {
        vln_test_relay_finish(tr);
        return;
    }

    vln_test_relay_check(tr);
}


/* The pipe's output filter: the output chain over the chain writer. */

static vln_int_t
vln_test_relay_output(void *data, vln_chain_t *in)
{
    vln_test_relay_t  *tr = (vln_test_relay_t *) data;

    return vln_output_chain(&tr->out, in);
}


// A timeout here has two meanings: with delayed set it ends a pause in reading, otherwise the peer
// has been silent too long and the relay is dropped.
static void
vln_test_relay_upstream(vln_event_t *rev)
{
    vln_connection_t  *u;
    vln_test_relay_t  *tr;

    u = (vln_connection_t *) rev->data;
    tr = (vln_test_relay_t *) u->data;

    if (rev->timedout) {
        if (rev->delayed) {
            /* the rate limit's pause is over */
            rev->timedout = 0;
            // Both marks are cleared and the event made ready so that the pipe pass below reads
            // again instead of seeing a timeout.
            rev->delayed = 0;
            rev->ready = 1;

        } else {
            vln_test_relay_finish(tr);
            return;
        }
    }

    if (vln_event_pipe(&tr->pipe, 0) != VLN_OK) {
        vln_test_relay_finish(tr);
        return;
    }

    vln_test_relay_check(tr);
}


// The client's write handler for the whole relay, also called directly to begin the final drain.
// What it does depends on the two flags.
static void
vln_test_relay_client(vln_event_t *wev)
{
    vln_int_t          rc;
    vln_connection_t  *c;
    vln_test_relay_t  *tr;

    c = (vln_connection_t *) wev->data;
    tr = (vln_test_relay_t *) c->data;

    if (wev->timedout) {
        vln_test_relay_finish(tr);
        return;
    }

    if (tr->flushing) {
        // A null input adds nothing and only pushes out what the chain still holds.
        rc = vln_test_relay_output(tr, NULL);

        if (rc == VLN_AGAIN) {
            vln_event_timer_arm(wev, VLN_TEST_RELAY_TIMEOUT);

            if (vln_handle_write_event(wev, 0) != VLN_OK) {
                vln_test_relay_finish(tr);
            }

            return;
        }

        // Reached both when everything was sent and on an error; either way the relay is over.
        vln_test_relay_finish(tr);
        return;
    }

    if (!tr->piping) {
        return;
    }

    // The 1 asks for a pass that starts with writing, while the peer's read handler passes 0.
    if (vln_event_pipe(&tr->pipe, 1) != VLN_OK) {
        vln_test_relay_finish(tr);
        return;
    }

    vln_test_relay_check(tr);
}


/* After each pass of the pipe: the upstream goes once it is done, the
 * client once everything held for it has been sent. */

static void
vln_test_relay_check(vln_test_relay_t *tr)
{
    vln_event_pipe_t  *p = &tr->pipe;

    // Runs once at most, because the upstream pointer is cleared inside and tested first.
    if (p->upstream
        && (p->upstream_done || p->upstream_eof || p->upstream_error))
    {
        vln_close_connection(p->upstream);
        p->upstream = NULL;
        tr->peer.connection = NULL;

        /* the client side learns of the end on its next write pass */
        if (vln_event_pipe(p, 1) != VLN_OK) {
            vln_test_relay_finish(tr);
            return;
        }
    }

    if (p->downstream_error) {
        // With the client gone the relay still waits for the peer to end; until then each peer
        // event comes back here.
        if (p->upstream == NULL) {
            vln_test_relay_finish(tr);
        }

        return;
    }

    if (p->downstream_done) {
        // The pipe is finished but the output chain may still hold bytes, so the client handler is
        // switched to draining and called now instead of waiting for an event.
        tr->piping = 0;
        tr->flushing = 1;
        vln_test_relay_client(tr->c->write);
    }
}


// Sends a fixed text as the whole answer and closes once it is out. Used only before the pipe
// starts; text must stay valid until sent, as the buffer points at it without a copy.
static void
vln_test_relay_answer(vln_test_relay_t *tr, const char *text)
{
    vln_buf_t    *b;
    vln_chain_t   cl;

    b = vln_calloc_buf(tr->c->pool);
    if (b == NULL) {
        vln_test_relay_finish(tr);
        return;
    }

    b->pos = (u_char *) text;
    b->last = b->pos + vln_strlen(text);
    b->memory = 1;

    cl.buf = b;
    cl.next = NULL;

    if (vln_test_relay_output(tr, &cl) == VLN_ERROR) {
        vln_test_relay_finish(tr);
        return;
    }

    tr->flushing = 1;
    vln_test_relay_client(tr->c->write);
}


// The single way out once the state is set up. It closes the peer if it is still open, then the
// client.
static void
vln_test_relay_finish(vln_test_relay_t *tr)
{
    if (tr->peer.connection) {
        vln_close_connection(tr->peer.connection);
        tr->peer.connection = NULL;
    }

    // The state was allocated from the client connection's pool, so callers return without
    // touching it after this.
    vln_test_close(tr->c);
}


// Stands in wherever an event needs no action, on either connection, and acts only on the close
// mark.
static void
vln_test_relay_ignore(vln_event_t *ev)
{
    vln_connection_t  *c = (vln_connection_t *) ev->data;

    if (c->close) {
        /* a graceful exit: only the client connection is ever marked */
        vln_test_relay_finish((vln_test_relay_t *) c->data);
    }
}

#endif /* VLN_TEST_HANDLER */
