/*
 * The HTTP/2 connection: taking a client connection over, the read and
 * write handlers, idle and keepalive handling, GOAWAY on errors,
 * lingering close, and the frame reader's plumbing with the steps of the
 * connection-level frames (preface, SETTINGS, PING, GOAWAY, PUSH_PROMISE,
 * a stray CONTINUATION).
 */
#include "vln_http_v2.h"
#include "vln_event_core.h"
#include "vln_event_posted.h"
#include "vln_event_timer.h"
#include "vln_process_cycle.h"
#include "vln_event_openssl.h"
#include "velno.h"


// The client's opening bytes are checked in two halves, 16 bytes and then 8, each by its own
// state. A sizeof of these strings counts the closing NUL, so every use subtracts 1.
#define VLN_HTTP_V2_PREFACE_START  "PRI * HTTP/2.0\r\n"
#define VLN_HTTP_V2_PREFACE_END    "\r\nSM\r\n\r\n"

/* the read-volume flood: more than 8 bytes read per byte of body, past
 * the first mebibyte */
#define VLN_HTTP_V2_FLOOD_SLACK    1048576

/* bytes read and dropped at a time while lingering */
#define VLN_HTTP_V2_LINGERING_BUFFER  4096


static void vln_http_v2_write_handler(vln_event_t *wev);
static void vln_http_v2_idle_handler(vln_event_t *rev);
static void vln_http_v2_lingering_close(vln_connection_t *c);
static void vln_http_v2_lingering_close_handler(vln_event_t *rev);
static void vln_http_v2_pool_cleanup(void *data);
static u_char *vln_http_v2_state_preface(vln_http_v2_connection_t *h2c,
    u_char *pos, u_char *end);
static u_char *vln_http_v2_state_preface_end(vln_http_v2_connection_t *h2c,
    u_char *pos, u_char *end);
static u_char *vln_http_v2_state_settings_params(
    vln_http_v2_connection_t *h2c, u_char *pos, u_char *end);
static vln_int_t vln_http_v2_adjust_windows(vln_http_v2_connection_t *h2c,
    ssize_t delta);


// Indexed by the type number in the frame header, so the order has to match HTTP/2's own numbering
// from 0 to 9. A PING arrives as type 6 and lands on the seventh entry.
static vln_http_v2_handler_pt  vln_http_v2_frame_states[] = {
    vln_http_v2_state_data,               /* DATA */
    vln_http_v2_state_headers,            /* HEADERS */
    vln_http_v2_state_priority,           /* PRIORITY */
    vln_http_v2_state_rst_stream,         /* RST_STREAM */
    vln_http_v2_state_settings,           /* SETTINGS */
    vln_http_v2_state_push_promise,       /* PUSH_PROMISE */
    vln_http_v2_state_ping,               /* PING */
    vln_http_v2_state_goaway,             /* GOAWAY */
    vln_http_v2_state_window_update,      /* WINDOW_UPDATE */
    vln_http_v2_state_continuation        /* CONTINUATION */
};

// The bound state_head checks before it indexes the table. It follows the table's length, so a
// type of 10 or above is skipped instead of reading past the end.
#define VLN_HTTP_V2_FRAME_STATES                                              \
    (sizeof(vln_http_v2_frame_states) / sizeof(vln_http_v2_handler_pt))


/* Runs the reader's steps over [p, end); false after a connection
 * error (the connection may be gone). */
static bool
vln_http_v2_run_states(vln_http_v2_connection_t *h2c, u_char *p,
    u_char *end)
{
    // A step returns the position after what it consumed, or end when it saved a partial piece for
    // later. The loop therefore stops both when a frame ends exactly at end and when one is cut
    // short; state.incomplete tells the two apart afterwards. The first step runs even on an empty
    // range, so callers pass at least one byte.
    do {
        p = h2c->state.handler(h2c, p, end);

        if (p == NULL) {
            return false;
        }

    } while (p != end);

    return true;
}


// Sets the connection record up, queues the server's first frames and then reads. Until c->data
// points at the record, failures close the connection directly through vln_http_close_connection;
// the finalize path becomes usable only after that, since lingering close takes the record from
// c->data.
void
vln_http_v2_init(vln_event_t *rev)
{
    u_char                    *p, *end;
    vln_connection_t          *c;
    vln_pool_cleanup_t        *cln;
    vln_http_connection_t     *hc;
    vln_http_v2_srv_conf_t    *h2scf;
    vln_http_v2_main_conf_t   *h2mcf;
    vln_http_v2_connection_t  *h2c;
    vln_http_core_srv_conf_t  *cscf;

    c = (vln_connection_t *) rev->data;
    hc = (vln_http_connection_t *) c->data;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, c->log, 0, "init http2 connection");

    c->log->action = "processing HTTP/2 connection";

    h2mcf = (vln_http_v2_main_conf_t *)
                hc->conf_ctx->main_conf[vln_http_v2_module.ctx_index];

    // One receive buffer, made by the first HTTP/2 connection to need it, serves the connections
    // that share this main configuration. Nothing may stay in it between events, which is why
    // unfinished input is copied into each connection's state.buffer.
    if (h2mcf->recv_buffer == NULL) {
        h2mcf->recv_buffer = (u_char *) vln_palloc(vln_cycle->pool,
                                                   h2mcf->recv_buffer_size);
        if (h2mcf->recv_buffer == NULL) {
            vln_http_close_connection(c);
            return;
        }
    }

    // Taken from the client connection's pool and not from h2c->pool, which is destroyed whenever
    // the connection goes idle. The zero fill matters too: flags, counters, lingering_time and
    // state.buffer_used all start from 0.
    h2c = (vln_http_v2_connection_t *)
              vln_pcalloc(c->pool, sizeof(vln_http_v2_connection_t));
    if (h2c == NULL) {
        vln_http_close_connection(c);
        return;
    }

    h2c->connection = c;
    h2c->http_connection = hc;

    h2scf = vln_http_v2_srv_conf(h2c);

    // HTTP/2 starts both directions with the default window. The receive side is recorded at the
    // maximum straight away because the WINDOW_UPDATE queued below grants the client the
    // difference.
    h2c->send_window = VLN_HTTP_V2_DEFAULT_WINDOW;
    h2c->recv_window = VLN_HTTP_V2_MAX_WINDOW;
    h2c->init_window = VLN_HTTP_V2_DEFAULT_WINDOW;
    h2c->frame_size = VLN_HTTP_V2_DEFAULT_FRAME_SIZE;

    // The limit never drops below 100: 32 concurrent streams give 100, while 128 give 128.
    h2c->priority_limit = vln_max(h2scf->concurrent_streams, 100);

    h2c->pool = vln_create_pool(h2scf->pool_size, h2c->connection->log);
    if (h2c->pool == NULL) {
        vln_http_close_connection(c);
        return;
    }

    // Registered right after h2c->pool exists, so every later failure that closes the connection
    // also frees that pool. If the registration itself fails, the pool has to be destroyed by
    // hand.
    cln = vln_pool_cleanup_add(c->pool, 0);
    if (cln == NULL) {
        vln_destroy_pool(h2c->pool);
        vln_http_close_connection(c);
        return;
    }

    cln->handler = vln_http_v2_pool_cleanup;
    cln->data = h2c;

    // An array of list heads, one for each value the mask allows: a mask of 31 gives 32 slots. It
    // sits in the connection's pool so that it survives idle periods, and the zero fill makes
    // every list start empty.
    h2c->streams_index = (vln_http_v2_node_t **)
                             vln_pcalloc(c->pool,
                                         (h2scf->streams_index_mask + 1)
                                         * sizeof(vln_http_v2_node_t *));
    if (h2c->streams_index == NULL) {
        vln_http_close_connection(c);
        return;
    }

    if (vln_http_v2_send_settings(h2c) == VLN_ERROR) {
        vln_http_close_connection(c);
        return;
    }

    // Stream 0 means the connection as a whole. SETTINGS cannot change the connection window, so
    // it is raised with this frame; from the standard 65535 to 2147483647 the increment is
    // 2147418112.
    if (vln_http_v2_send_window_update(h2c, 0, VLN_HTTP_V2_MAX_WINDOW
                                               - VLN_HTTP_V2_DEFAULT_WINDOW)
        == VLN_ERROR)
    {
        vln_http_close_connection(c);
        return;
    }

    h2c->state.handler = vln_http_v2_state_preface;

    vln_queue_init(&h2c->waiting);
    vln_queue_init(&h2c->dependencies);
    vln_queue_init(&h2c->closed);

    c->data = h2c;

    // A worker that is shutting down takes no requests here: with nothing in processing, finalize
    // sends GOAWAY and goes on to close.
    if (vln_exiting) {
        vln_http_v2_finalize_connection(h2c, VLN_HTTP_V2_NO_ERROR);
        return;
    }

    rev->handler = vln_http_v2_read_handler;
    c->write->handler = vln_http_v2_write_handler;

    // A timer that is already running is left alone, so the switch to HTTP/2 does not give the
    // client extra time.
    if (!rev->timer_set) {
        cscf = vln_http_v2_core_srv_conf(h2c);
        vln_event_timer_arm(rev, cscf->client_header_timeout);
    }

    c->idle = 1;
    vln_reusable_connection(c, 0);

    // Bytes read before the handover may hold the preface and even whole frames. They go through
    // the same steps as later input and count towards total_bytes, so the flood check sees them.
    if (c->buffer) {
        p = c->buffer->pos;
        end = c->buffer->last;

        if (p != end) {
            // After false the connection may already be gone, so neither h2c nor c may be touched.
            if (!vln_http_v2_run_states(h2c, p, end)) {
                return;
            }

            h2c->total_bytes += end - p;
            c->buffer->pos = end;
        }
    }

    // Called without waiting for an event, because more input may already be in the socket. The
    // call also sends the SETTINGS and WINDOW_UPDATE frames queued above.
    vln_http_v2_read_handler(rev);
}


/* The connection pool and a header-block pool die with the client
 * connection's pool. */
static void
vln_http_v2_pool_cleanup(void *data)
{
    vln_http_v2_connection_t  *h2c;

    h2c = (vln_http_v2_connection_t *) data;

    // Either pool may be absent: state.pool when no header block is being read, and h2c->pool
    // while the connection is idle. Clearing the pointers keeps a destroyed pool from being
    // destroyed again.
    if (h2c->state.pool) {
        vln_destroy_pool(h2c->state.pool);
        h2c->state.pool = NULL;
    }

    if (h2c->pool) {
        vln_destroy_pool(h2c->pool);
        h2c->pool = NULL;
    }
}


// Reads until the socket has no more, running the frame steps over each portion, then sends what
// those steps queued and lets handle_connection decide what the connection does next. Every path
// through finalize returns at once, since the connection may no longer exist.
void
vln_http_v2_read_handler(vln_event_t *rev)
{
    u_char                    *p, *end;
    size_t                     available;
    ssize_t                    n;
    vln_connection_t          *c;
    vln_http_v2_main_conf_t   *h2mcf;
    vln_http_v2_connection_t  *h2c;

    c = (vln_connection_t *) rev->data;
    h2c = (vln_http_v2_connection_t *) c->data;

    if (rev->timedout) {
        vln_log_error(VLN_LOG_INFO, c->log, win32::WSAETIMEDOUT,
                      "client timed out");
        // c->error is not set here, so finalize still tries to send GOAWAY and may linger. A
        // failed read, further down, sets the flag and skips both.
        vln_http_v2_finalize_connection(h2c, VLN_HTTP_V2_PROTOCOL_ERROR);
        return;
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, c->log, 0, "http2 read handler");

    // Raised while frames are processed and output is sent, and lowered again before
    // handle_connection runs. The new_streams count starts afresh with each read pass.
    h2c->blocked = 1;
    h2c->new_streams = 0;

    // A request to close does not cut off running streams. GOAWAY is sent once and the handler
    // returns; when the last stream is done, handle_connection sees goaway set and closes. With no
    // streams, or after an error, the connection is finalized at once.
    if (c->close) {
        c->close = 0;

        if (c->error || h2c->processing == 0) {
            vln_http_v2_finalize_connection(h2c, VLN_HTTP_V2_NO_ERROR);
            return;
        }

        if (!h2c->goaway) {
            h2c->goaway = 1;

            if (vln_http_v2_send_goaway(h2c, VLN_HTTP_V2_NO_ERROR)
                == VLN_ERROR)
            {
                vln_http_v2_finalize_connection(h2c, VLN_HTTP_V2_NO_ERROR);
                return;
            }

            if (vln_http_v2_send_output_queue(h2c) == VLN_ERROR) {
                vln_http_v2_finalize_connection(h2c, VLN_HTTP_V2_NO_ERROR);
                return;
            }
        }

        h2c->blocked = 0;

        return;
    }

    h2mcf = (vln_http_v2_main_conf_t *)
                h2c->http_connection->conf_ctx
                    ->main_conf[vln_http_v2_module.ctx_index];

    // Leaves room in front for the bytes carried over. state_save refuses more than
    // VLN_HTTP_V2_STATE_BUFFER_SIZE, so the saved bytes and a full read together still fit the
    // buffer.
    available = h2mcf->recv_buffer_size - VLN_HTTP_V2_STATE_BUFFER_SIZE;

    do {
        p = h2mcf->recv_buffer;
        // The tail of the previous read goes first and new bytes follow it directly, so a step
        // sees its piece unbroken. With 5 bytes of a header saved and 20 received, the steps run
        // over 25.
        end = vln_cpymem(p, h2c->state.buffer, h2c->state.buffer_used);

        n = c->recv(c, end, available);

        // buffer_used has not been reset yet, so the saved bytes remain valid in state.buffer for
        // the next event.
        if (n == VLN_AGAIN) {
            break;
        }

        if (n == 0 && (h2c->state.incomplete || h2c->processing)) {
            vln_log_error(VLN_LOG_INFO, c->log, 0,
                          "client prematurely closed connection");
        }

        // The flag makes finalize skip GOAWAY and close without lingering, as the peer can no
        // longer be talked to.
        if (n == 0 || n == VLN_ERROR) {
            c->error = 1;
            vln_http_v2_finalize_connection(h2c, VLN_HTTP_V2_NO_ERROR);
            return;
        }

        end += n;

        // Cleared only after a successful read. A step that runs out of input sets both again
        // through state_save.
        h2c->state.buffer_used = 0;
        h2c->state.incomplete = 0;

        if (!vln_http_v2_run_states(h2c, p, end)) {
            return;
        }

        // Counts the received bytes only; the carried-over ones were counted when they first
        // arrived.
        h2c->total_bytes += n;

        // Catches clients that send many frames but little body. With no body at all, 8388616
        // bytes trip it, since that total divided by 8 is 1048577.
        if (h2c->total_bytes / 8 > h2c->payload_bytes
                                   + VLN_HTTP_V2_FLOOD_SLACK)
        {
            vln_log_error(VLN_LOG_INFO, c->log, 0, "http2 flood detected");
            vln_http_v2_finalize_connection(h2c, VLN_HTTP_V2_NO_ERROR);
            return;
        }

    } while (rev->ready);

    // The event has to be armed again before the handler returns, or later input would go
    // unnoticed.
    if (vln_handle_read_event(rev, 0) != VLN_OK) {
        vln_http_v2_finalize_connection(h2c, VLN_HTTP_V2_INTERNAL_ERROR);
        return;
    }

    // Replies queued by the steps, such as PING answers and SETTINGS acknowledgements, leave here
    // together, after all available input has been handled.
    if (h2c->last_out && vln_http_v2_send_output_queue(h2c) == VLN_ERROR) {
        vln_http_v2_finalize_connection(h2c, VLN_HTTP_V2_NO_ERROR);
        return;
    }

    h2c->blocked = 0;

    vln_http_v2_handle_connection(h2c);
}


static void
vln_http_v2_write_handler(vln_event_t *wev)
{
    vln_int_t                  rc;
    vln_connection_t          *c;
    vln_http_v2_connection_t  *h2c;

    c = (vln_connection_t *) wev->data;
    h2c = (vln_http_v2_connection_t *) c->data;

    if (wev->timedout) {
        vln_log_debug(VLN_LOG_DEBUG_HTTP, c->log, 0,
                      "http2 write event timed out");
        // With the flag set, finalize does not try to write GOAWAY to a peer that has stopped
        // reading.
        c->error = 1;
        c->timedout = 1;
        vln_http_v2_finalize_connection(h2c, VLN_HTTP_V2_NO_ERROR);
        return;
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, c->log, 0, "http2 write handler");

    // Nothing is left in the frame queue or in the layer below it, so a running write timer would
    // only report a false timeout.
    if (h2c->last_out == NULL && !c->buffered) {

        if (wev->timer_set) {
            vln_event_timer_disarm(wev);
        }

        vln_http_v2_handle_connection(h2c);
        return;
    }

    h2c->blocked = 1;

    rc = vln_http_v2_send_output_queue(h2c);

    if (rc == VLN_ERROR) {
        vln_http_v2_finalize_connection(h2c, VLN_HTTP_V2_NO_ERROR);
        return;
    }

    h2c->blocked = 0;

    // Output is still pending; the next write event returns here, and the connection is not judged
    // idle before then.
    if (rc == VLN_AGAIN) {
        return;
    }

    vln_http_v2_handle_connection(h2c);
}


// Decides what happens to a connection that has neither queued frames nor running streams: close
// it after an error, linger after GOAWAY, or keep it alive and, between frames, shrink it to its
// idle form. With work left it does nothing, so it can be called after any event.
void
vln_http_v2_handle_connection(vln_http_v2_connection_t *h2c)
{
    vln_int_t                  rc;
    vln_connection_t          *c;
    vln_http_core_loc_conf_t  *clcf;

    if (h2c->last_out || h2c->processing) {
        return;
    }

    c = h2c->connection;

    if (c->error) {
        vln_http_close_connection(c);
        return;
    }

    // The frame queue can be empty while the layer beneath, such as TLS, still holds unsent bytes.
    // These have to go out before the connection lingers or drops its buffers.
    if (c->buffered) {
        h2c->blocked = 1;

        rc = vln_http_v2_send_output_queue(h2c);

        h2c->blocked = 0;

        if (rc == VLN_ERROR) {
            vln_http_close_connection(c);
            return;
        }

        if (rc == VLN_AGAIN) {
            return;
        }

        /* rc == VLN_OK */
    }

    if (h2c->goaway) {
        vln_http_v2_lingering_close(c);
        return;
    }

    clcf = vln_http_v2_core_loc_conf(h2c);

    // Repeated passes do not push a running deadline forward.
    if (!c->read->timer_set) {
        vln_event_timer_arm(c->read, clcf->keepalive_timeout);
    }

    vln_reusable_connection(c, 1);

    // Part of a frame has been read. The connection may be reclaimed, but it keeps h2c->pool and
    // the normal read handler, so that the next bytes resume the saved step.
    if (h2c->state.incomplete) {
        return;
    }

    /* idle: only the record, the streams index and the HPACK table stay */

    vln_destroy_pool(h2c->pool);

    // The lists of reusable frames and fake connections are reset with the pool, so that nothing
    // taken from them later points into freed memory. The frame count restarts to match.
    h2c->pool = NULL;
    h2c->free_frames = NULL;
    h2c->frames = 0;
    h2c->free_fake_connections = NULL;

    if (c->ssl) {
        vln_ssl_free_buffer(c);
    }

    c->destroyed = 1;

    // No output is expected while idle, so write events are ignored. The next read event goes to
    // the idle handler, which has to rebuild the pool before any frame step runs.
    c->write->handler = vln_http_empty_handler;
    c->read->handler = vln_http_v2_idle_handler;

    if (c->write->timer_set) {
        vln_event_timer_disarm(c->write);
    }
}


// Wakes an idle connection: it restores what handle_connection gave up, then passes the event on
// to the read handler. A timeout or a request to close ends the connection without rebuilding
// anything.
static void
vln_http_v2_idle_handler(vln_event_t *rev)
{
    vln_connection_t          *c;
    vln_http_v2_srv_conf_t    *h2scf;
    vln_http_v2_connection_t  *h2c;
    vln_http_core_loc_conf_t  *clcf;

    c = (vln_connection_t *) rev->data;
    h2c = (vln_http_v2_connection_t *) c->data;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, c->log, 0, "http2 idle handler");

    if (rev->timedout || c->close) {
        vln_http_v2_finalize_connection(h2c, VLN_HTTP_V2_NO_ERROR);
        return;
    }

    clcf = vln_http_v2_core_loc_conf(h2c);

    // Limits how often a connection may wake. The old value is compared, so with
    // keepalive_requests at 100 the first 1001 wakeups pass and the next one, which finds 1001 in
    // the counter, closes the connection.
    if (h2c->idle++ > 10 * clcf->keepalive_requests) {
        vln_log_error(VLN_LOG_INFO, c->log, 0, "http2 flood detected");
        vln_http_v2_finalize_connection(h2c, VLN_HTTP_V2_NO_ERROR);
        return;
    }

    c->destroyed = 0;
    vln_reusable_connection(c, 0);

    h2scf = vln_http_v2_srv_conf(h2c);

    // Created before the handlers are switched back, because the frame steps and the output code
    // rely on it.
    h2c->pool = vln_create_pool(h2scf->pool_size, h2c->connection->log);
    if (h2c->pool == NULL) {
        vln_http_v2_finalize_connection(h2c, VLN_HTTP_V2_INTERNAL_ERROR);
        return;
    }

    c->write->handler = vln_http_v2_write_handler;

    rev->handler = vln_http_v2_read_handler;
    vln_http_v2_read_handler(rev);
}


// Stands in as the read handler for a single run, so that handle_connection can be reached from an
// event. It puts the normal read handler back before anything else can happen.
void
vln_http_v2_handle_connection_handler(vln_event_t *rev)
{
    vln_connection_t          *c;
    vln_http_v2_connection_t  *h2c;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, rev->log, 0,
                  "http2 handle connection handler");

    c = (vln_connection_t *) rev->data;
    h2c = (vln_http_v2_connection_t *) c->data;

    if (c->error) {
        vln_http_v2_finalize_connection(h2c, VLN_HTTP_V2_NO_ERROR);
        return;
    }

    rev->handler = vln_http_v2_read_handler;

    // Input may have arrived while this handler was in place. The read handler takes it now and
    // does the sending and the final handle_connection call itself.
    if (rev->ready) {
        vln_http_v2_read_handler(rev);
        return;
    }

    if (h2c->last_out && vln_http_v2_send_output_queue(h2c) == VLN_ERROR) {
        vln_http_v2_finalize_connection(h2c, VLN_HTTP_V2_NO_ERROR);
        return;
    }

    vln_http_v2_handle_connection(h2c);
}


// Ends the connection with the given HTTP/2 error code. GOAWAY is sent at most once, running
// streams are failed, and the connection is then closed or left to linger. If some streams cannot
// finish now, it stays open with c->error set, and a later call to handle_connection closes it.
void
vln_http_v2_finalize_connection(vln_http_v2_connection_t *h2c,
    vln_uint_t status)
{
    vln_uint_t               i, size;
    vln_event_t             *ev;
    vln_connection_t        *c, *fc;
    vln_http_request_t      *r;
    vln_http_v2_node_t      *node;
    vln_http_v2_stream_t    *stream;
    vln_http_v2_srv_conf_t  *h2scf;

    c = h2c->connection;

    h2c->blocked = 1;

    if (!c->error && !h2c->goaway) {
        h2c->goaway = 1;

        if (vln_http_v2_send_goaway(h2c, status) != VLN_ERROR) {
            (void) vln_http_v2_send_output_queue(h2c);
        }
    }

    if (!h2c->processing) {
        goto done;
    }

    // The streams' handlers are about to run, and events on the real connection must not re-enter
    // the frame reader meanwhile.
    c->read->handler = vln_http_empty_handler;
    c->write->handler = vln_http_empty_handler;

    // Frames still queued are dropped. handle_connection takes a non-null last_out as work in
    // progress and would otherwise never close the connection.
    h2c->last_out = NULL;

    h2scf = vln_http_v2_srv_conf(h2c);

    size = h2scf->streams_index_mask + 1;

    // Visits every stream through the index. A node may have no stream, in which case there is
    // nothing to stop. The index link is followed after the stream's handler returns, so closing a
    // stream has to leave its node in place.
    for (i = 0; i < size; i++) {

        for (node = h2c->streams_index[i]; node; node = node->index) {
            stream = node->stream;

            if (stream == NULL) {
                continue;
            }

            stream->waiting = 0;

            r = stream->request;
            fc = r->connection;

            fc->error = 1;

            // This stream was waiting for frames that have just been dropped. The count is cleared
            // and its write event is made to look ready, so that its writer runs and finds the
            // error. Other streams are woken through their read event.
            if (stream->queued) {
                stream->queued = 0;

                ev = fc->write;
                ev->active = 0;
                ev->ready = 1;

            } else {
                ev = fc->read;
            }

            ev->eof = 1;
            ev->handler(ev);
        }
    }

    h2c->blocked = 0;

    // Some requests are still unfinished, for example waiting on something other than the client.
    // Their memory depends on this connection, so closing is put off until processing reaches 0.
    if (h2c->processing) {
        c->error = 1;
        return;
    }

done:

    if (c->error) {
        vln_http_close_connection(c);
        return;
    }

    vln_http_v2_lingering_close(c);
}


// Lets a step report a fatal error in one return statement. The NULL travels back through the
// steps to run_states, which stops without touching the connection again.
u_char *
vln_http_v2_connection_error(vln_http_v2_connection_t *h2c, vln_uint_t err)
{
    vln_log_debug(VLN_LOG_DEBUG_HTTP, h2c->connection->log, 0,
                  "http2 state connection error");

    vln_http_v2_finalize_connection(h2c, err);

    return NULL;
}


// Stops sending but goes on reading for a while. Closing a socket that has unread input can make
// TCP reset the connection, and the client could then lose the last response or the GOAWAY.
static void
vln_http_v2_lingering_close(vln_connection_t *c)
{
    vln_int_t                  rc;
    vln_event_t               *rev, *wev;
    vln_http_v2_connection_t  *h2c;
    vln_http_core_loc_conf_t  *clcf;

    h2c = (vln_http_v2_connection_t *) c->data;

    clcf = vln_http_v2_core_loc_conf(h2c);

    if (clcf->lingering_close == VLN_HTTP_LINGERING_OFF) {
        vln_http_close_connection(c);
        return;
    }

    // This function can run twice, since the TLS shutdown calls it again when it has to wait. The
    // deadline is set only the first time, so waiting does not extend it. A lingering_time of
    // 30000 ms gives a deadline 30 seconds ahead.
    if (h2c->lingering_time == 0) {
        h2c->lingering_time = vln_time()
                              + (time_t) (clcf->lingering_time / 1000);
    }

    if (c->ssl) {
        // Input is still read after the TLS shutdown, so the shutdown is asked not to free c->ssl.
        c->ssl->shutdown_without_free = 1;

        rc = vln_ssl_shutdown(c);

        if (rc == VLN_ERROR) {
            vln_http_close_connection(c);
            return;
        }

        if (rc == VLN_AGAIN) {
            c->ssl->handler = vln_http_v2_lingering_close;
            return;
        }
    }

    rev = c->read;
    rev->handler = vln_http_v2_lingering_close_handler;

    if (vln_handle_read_event(rev, 0) != VLN_OK) {
        vln_http_close_connection(c);
        return;
    }

    wev = c->write;
    wev->handler = vln_http_empty_handler;

    // A level-triggered method would keep reporting the writable socket although nobody writes to
    // it any more.
    if (wev->active && (vln_event_flags & VLN_USE_LEVEL_EVENT)) {
        if (vln_del_event(wev, VLN_WRITE_EVENT, 0) != VLN_OK) {
            vln_http_close_connection(c);
            return;
        }
    }

    if (vln_shutdown_socket(c->fd, VLN_WRITE_SHUTDOWN) == -1) {
        (void) vln_connection_error(c, vln_socket_errno,
                                    vln_shutdown_socket_n " failed");
        vln_http_close_connection(c);
        return;
    }

    // An earlier request to close has been answered by getting here. The lingering handler reads
    // the flag as an order to close at once, so it has to start at 0.
    c->close = 0;
    vln_reusable_connection(c, 1);

    vln_event_timer_arm(rev, clcf->lingering_timeout);

    // Input already known to be waiting may bring no new event, so it is drained now.
    if (rev->ready) {
        vln_http_v2_lingering_close_handler(rev);
    }
}


// Reads and discards input until the client closes, a read fails, the wait times out or the
// overall deadline is reached. The bytes go to a local buffer and never reach the frame steps.
static void
vln_http_v2_lingering_close_handler(vln_event_t *rev)
{
    ssize_t                    n;
    vln_msec_t                 timer;
    vln_connection_t          *c;
    vln_http_v2_connection_t  *h2c;
    vln_http_core_loc_conf_t  *clcf;
    u_char                     buffer[VLN_HTTP_V2_LINGERING_BUFFER];

    c = (vln_connection_t *) rev->data;
    h2c = (vln_http_v2_connection_t *) c->data;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, c->log, 0,
                  "http2 lingering close handler");

    if (rev->timedout || c->close) {
        vln_http_close_connection(c);
        return;
    }

    // Holds whole seconds up to the multiplication further down. When none are left the connection
    // is closed.
    timer = (vln_msec_t) (h2c->lingering_time - vln_time());

    if ((vln_int_t) timer <= 0) {
        vln_http_close_connection(c);
        return;
    }

    do {
        n = c->recv(c, buffer, VLN_HTTP_V2_LINGERING_BUFFER);

        vln_log_debug(VLN_LOG_DEBUG_HTTP, c->log, 0, "lingering read: %z", n);

        if (n == VLN_AGAIN) {
            break;
        }

        if (n == VLN_ERROR || n == 0) {
            vln_http_close_connection(c);
            return;
        }

    } while (rev->ready);

    if (vln_handle_read_event(rev, 0) != VLN_OK) {
        vln_http_close_connection(c);
        return;
    }

    clcf = vln_http_v2_core_loc_conf(h2c);

    // The next wait is the shorter of the time left and lingering_timeout. With a timeout of 5000
    // ms, 3 seconds left give 3000 and 12 seconds left give 5000.
    timer *= 1000;

    if (timer > clcf->lingering_timeout) {
        timer = clcf->lingering_timeout;
    }

    vln_event_timer_arm(rev, timer);
}


/* ---- the reader's plumbing ---- */


u_char *
vln_http_v2_state_save(vln_http_v2_connection_t *h2c, u_char *pos,
    u_char *end, vln_http_v2_handler_pt handler)
{
    size_t  size;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, h2c->connection->log, 0,
                  "http2 frame state save pos:%p end:%p handler:%p",
                  pos, end, (void *) handler);

    // Only a short, indivisible piece is meant to be saved, such as a frame header or one setting.
    // A step given a long payload has to consume what it can and save the rest as a count, as
    // state_skip does.
    size = end - pos;

    if (size > VLN_HTTP_V2_STATE_BUFFER_SIZE) {
        vln_log_error(VLN_LOG_ALERT, h2c->connection->log, 0,
                      "state buffer overflow: %uz bytes required", size);

        return vln_http_v2_connection_error(h2c, VLN_HTTP_V2_INTERNAL_ERROR);
    }

    vln_memcpy(h2c->state.buffer, pos, size);

    // The handler is called again with these bytes placed before the new ones, so it must be able
    // to start over from pos. Parsed header fields stay in h2c->state between the calls.
    h2c->state.buffer_used = size;
    h2c->state.handler = handler;
    h2c->state.incomplete = 1;

    return end;
}


// Saves like state_save and also limits how long a stream may take to deliver its headers. The
// timer is armed once and not renewed by later fragments, so a slow trickle of bytes gains no
// time. With no stream attached, the bytes are just saved.
u_char *
vln_http_v2_state_headers_save(vln_http_v2_connection_t *h2c, u_char *pos,
    u_char *end, vln_http_v2_handler_pt handler)
{
    vln_event_t               *ev;
    vln_http_request_t        *r;
    vln_http_core_srv_conf_t  *cscf;

    if (h2c->state.stream) {
        r = h2c->state.stream->request;
        ev = r->connection->read;

        if (!ev->timer_set) {
            cscf = (vln_http_core_srv_conf_t *)
                       r->srv_conf[vln_http_core_module.ctx_index];
            vln_event_timer_arm(ev, cscf->client_header_timeout);
        }
    }

    return vln_http_v2_state_save(h2c, pos, end, handler);
}


// Every finished frame ends here, which points the reader at the next frame header and lets go of
// the stream. The position may equal end, but a position past it means that a step consumed more
// than was received.
u_char *
vln_http_v2_state_complete(vln_http_v2_connection_t *h2c, u_char *pos,
    u_char *end)
{
    if (pos > end) {
        vln_log_error(VLN_LOG_ALERT, h2c->connection->log, 0,
                      "receive buffer overrun");

        return vln_http_v2_connection_error(h2c, VLN_HTTP_V2_INTERNAL_ERROR);
    }

    h2c->state.stream = NULL;
    h2c->state.handler = vln_http_v2_state_head;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, h2c->connection->log, 0,
                  "http2 frame complete pos:%p end:%p", pos, end);

    return pos;
}


// Padding is counted apart from the payload, so it is added back before skipping: 10 bytes left
// with 4 of padding make 14.
u_char *
vln_http_v2_state_skip_padded(vln_http_v2_connection_t *h2c, u_char *pos,
    u_char *end)
{
    h2c->state.length += h2c->state.padding;
    h2c->state.padding = 0;

    return vln_http_v2_state_skip(h2c, pos, end);
}


u_char *
vln_http_v2_state_skip(vln_http_v2_connection_t *h2c, u_char *pos,
    u_char *end)
{
    size_t  size;

    size = end - pos;

    // The unread part is remembered as a number, not as data. With 100 bytes to skip and 40 at
    // hand, length becomes 60 and an empty range is saved, so a long frame never fills the state
    // buffer.
    if (size < h2c->state.length) {
        vln_log_debug(VLN_LOG_DEBUG_HTTP, h2c->connection->log, 0,
                      "http2 frame skip %uz of %uz", size, h2c->state.length);

        h2c->state.length -= size;
        return vln_http_v2_state_save(h2c, end, end, vln_http_v2_state_skip);
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, h2c->connection->log, 0,
                  "http2 frame skip %uz", h2c->state.length);

    return vln_http_v2_state_complete(h2c, pos + h2c->state.length, end);
}


// Waits for the whole first half before comparing, so a short first packet is saved and not taken
// for a bad preface. On a match the second half is tried in the same call.
static u_char *
vln_http_v2_state_preface(vln_http_v2_connection_t *h2c, u_char *pos,
    u_char *end)
{
    if ((size_t) (end - pos) < sizeof(VLN_HTTP_V2_PREFACE_START) - 1) {
        return vln_http_v2_state_save(h2c, pos, end,
                                      vln_http_v2_state_preface);
    }

    if (vln_memcmp(pos, VLN_HTTP_V2_PREFACE_START,
                   sizeof(VLN_HTTP_V2_PREFACE_START) - 1)
        != 0)
    {
        vln_log_error(VLN_LOG_INFO, h2c->connection->log, 0,
                      "invalid connection preface");

        return vln_http_v2_connection_error(h2c, VLN_HTTP_V2_PROTOCOL_ERROR);
    }

    return vln_http_v2_state_preface_end(h2c,
               pos + sizeof(VLN_HTTP_V2_PREFACE_START) - 1, end);
}


static u_char *
vln_http_v2_state_preface_end(vln_http_v2_connection_t *h2c, u_char *pos,
    u_char *end)
{
    if ((size_t) (end - pos) < sizeof(VLN_HTTP_V2_PREFACE_END) - 1) {
        return vln_http_v2_state_save(h2c, pos, end,
                                      vln_http_v2_state_preface_end);
    }

    if (vln_memcmp(pos, VLN_HTTP_V2_PREFACE_END,
                   sizeof(VLN_HTTP_V2_PREFACE_END) - 1)
        != 0)
    {
        vln_log_error(VLN_LOG_INFO, h2c->connection->log, 0,
                      "invalid connection preface");

        return vln_http_v2_connection_error(h2c, VLN_HTTP_V2_PROTOCOL_ERROR);
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, h2c->connection->log, 0,
                  "http2 preface verified");

    // Goes straight on to the first frame. If no bytes follow, state_head saves an empty range and
    // waits.
    return vln_http_v2_state_head(h2c,
               pos + sizeof(VLN_HTTP_V2_PREFACE_END) - 1, end);
}


// Parses a frame header into h2c->state and hands the payload to the step for its type. The
// payload need not have arrived yet: each step checks for itself what it has.
u_char *
vln_http_v2_state_head(vln_http_v2_connection_t *h2c, u_char *pos,
    u_char *end)
{
    uint32_t    head;
    vln_uint_t  type;

    if (end - pos < VLN_HTTP_V2_FRAME_HEADER_SIZE) {
        return vln_http_v2_state_save(h2c, pos, end, vln_http_v2_state_head);
    }

    // The first four bytes hold a 24-bit length followed by the type. The bytes 00 00 08 06 read
    // as 0x00000806, which is length 8 and type 6, a PING.
    head = vln_http_v2_parse_uint32(pos);

    h2c->state.length = vln_http_v2_parse_length(pos);
    h2c->state.flags = pos[4];

    h2c->state.sid = vln_http_v2_parse_sid(&pos[5]);

    pos += VLN_HTTP_V2_FRAME_HEADER_SIZE;

    type = vln_http_v2_parse_type(head);

    vln_log_debug(VLN_LOG_DEBUG_HTTP, h2c->connection->log, 0,
                  "http2 frame type:%ui f:%Xd l:%uz sid:%ui",
                  type, (int) h2c->state.flags, h2c->state.length,
                  (vln_uint_t) h2c->state.sid);

    // HTTP/2 has receivers ignore frame types they do not know, so this is no error; the payload
    // is stepped over.
    if (type >= VLN_HTTP_V2_FRAME_STATES) {
        vln_log_error(VLN_LOG_INFO, h2c->connection->log, 0,
                      "client sent frame with unknown type %ui", type);
        return vln_http_v2_state_skip(h2c, pos, end);
    }

    return vln_http_v2_frame_states[type](h2c, pos, end);
}


/* ---- connection-level frames ---- */


u_char *
vln_http_v2_state_settings(vln_http_v2_connection_t *h2c, u_char *pos,
    u_char *end)
{
    if (h2c->state.sid) {
        vln_log_error(VLN_LOG_INFO, h2c->connection->log, 0,
                      "client sent SETTINGS frame with incorrect identifier");

        return vln_http_v2_connection_error(h2c, VLN_HTTP_V2_PROTOCOL_ERROR);
    }

    if (h2c->state.flags == VLN_HTTP_V2_ACK_FLAG) {

        if (h2c->state.length != 0) {
            vln_log_error(VLN_LOG_INFO, h2c->connection->log, 0,
                          "client sent SETTINGS frame with the ACK flag "
                          "and nonzero length");

            return vln_http_v2_connection_error(h2c, VLN_HTTP_V2_SIZE_ERROR);
        }

        h2c->settings_ack = 1;

        return vln_http_v2_state_complete(h2c, pos, end);
    }

    // A parameter takes 6 bytes, a 2-byte identifier and a 4-byte value. A length of 18 holds
    // three, while 20 leaves 2 over and is refused. A length of 0 is valid and just gets
    // acknowledged.
    if (h2c->state.length % VLN_HTTP_V2_SETTINGS_PARAM_SIZE) {
        vln_log_error(VLN_LOG_INFO, h2c->connection->log, 0,
                      "client sent SETTINGS frame with incorrect length %uz",
                      h2c->state.length);

        return vln_http_v2_connection_error(h2c, VLN_HTTP_V2_SIZE_ERROR);
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, h2c->connection->log, 0,
                  "http2 send SETTINGS frame ack");

    /* the window change of the frame, applied after its last parameter;
     * kept in the padding field, unused by SETTINGS frames */
    h2c->state.padding = 0;

    return vln_http_v2_state_settings_params(h2c, pos, end);
}


// Can be left and entered again in the middle of a frame. length falls by one parameter only when
// that parameter is complete: with 12 bytes declared and 9 at hand, one is applied, 3 bytes are
// saved and length stays at 6.
static u_char *
vln_http_v2_state_settings_params(vln_http_v2_connection_t *h2c,
    u_char *pos, u_char *end)
{
    ssize_t     window_delta;
    vln_uint_t  id, value;

    window_delta = (ssize_t) h2c->state.padding;

    while (h2c->state.length) {
        if (end - pos < VLN_HTTP_V2_SETTINGS_PARAM_SIZE) {
            return vln_http_v2_state_save(h2c, pos, end,
                                          vln_http_v2_state_settings_params);
        }

        h2c->state.length -= VLN_HTTP_V2_SETTINGS_PARAM_SIZE;

        id = vln_http_v2_parse_uint16(pos);
        value = vln_http_v2_parse_uint32(&pos[2]);

        vln_log_debug(VLN_LOG_DEBUG_HTTP, h2c->connection->log, 0,
                      "http2 setting %ui:%ui", id, value);

        switch (id) {

        case VLN_HTTP_V2_INIT_WINDOW_SIZE_SETTING:

            if (value > VLN_HTTP_V2_MAX_WINDOW) {
                vln_log_error(VLN_LOG_INFO, h2c->connection->log, 0,
                              "client sent SETTINGS frame with incorrect "
                              "INITIAL_WINDOW_SIZE value %ui", value);

                return vln_http_v2_connection_error(h2c,
                                                 VLN_HTTP_V2_FLOW_CTRL_ERROR);
            }

            // Measured against the old init_window, which does not change until the frame ends, so
            // the last of several values wins. From 65535, a value of 100000 gives 34465; a
            // following 70000 replaces that with 4465.
            window_delta = (ssize_t) value - (ssize_t) h2c->init_window;
            h2c->state.padding = (size_t) window_delta;
            break;

        case VLN_HTTP_V2_MAX_FRAME_SIZE_SETTING:

            if (value > VLN_HTTP_V2_MAX_FRAME_SIZE
                || value < VLN_HTTP_V2_DEFAULT_FRAME_SIZE)
            {
                vln_log_error(VLN_LOG_INFO, h2c->connection->log, 0,
                              "client sent SETTINGS frame with incorrect "
                              "MAX_FRAME_SIZE value %ui", value);

                return vln_http_v2_connection_error(h2c,
                                                    VLN_HTTP_V2_PROTOCOL_ERROR);
            }

            // Takes effect at once, unlike the window, because no open stream has to be adjusted.
            h2c->frame_size = value;
            break;

        case VLN_HTTP_V2_ENABLE_PUSH_SETTING:

            if (value > 1) {
                vln_log_error(VLN_LOG_INFO, h2c->connection->log, 0,
                              "client sent SETTINGS frame with incorrect "
                              "ENABLE_PUSH value %ui", value);

                return vln_http_v2_connection_error(h2c,
                                                    VLN_HTTP_V2_PROTOCOL_ERROR);
            }

            break;

        case VLN_HTTP_V2_HEADER_TABLE_SIZE_SETTING:

            // Only the fact that the client sent this setting is recorded, not its value.
            h2c->table_update = 1;
            break;

        // Identifiers that are not known are passed over, as HTTP/2 requires.
        default:
            break;
        }

        pos += VLN_HTTP_V2_SETTINGS_PARAM_SIZE;
    }

    // The field goes back to its usual meaning before the next frame, where skip_padded would add
    // a leftover value to the length.
    h2c->state.padding = 0;

    // Acknowledged once for the whole frame, and before adjust_windows can wake streams that then
    // send data under the new window.
    if (vln_http_v2_settings_ack(h2c) == VLN_ERROR) {
        return vln_http_v2_connection_error(h2c, VLN_HTTP_V2_INTERNAL_ERROR);
    }

    if (window_delta) {
        h2c->init_window += window_delta;

        if (vln_http_v2_adjust_windows(h2c, window_delta) != VLN_OK) {
            return vln_http_v2_connection_error(h2c,
                                                VLN_HTTP_V2_INTERNAL_ERROR);
        }
    }

    return vln_http_v2_state_complete(h2c, pos, end);
}


// Applies a change of the initial window to every open stream. The change may be negative and may
// take a window below 0, which HTTP/2 allows: moving from 65535 to 16384 is -49151, so a stream
// with 10000 left ends at -39151 and has to wait for updates.
static vln_int_t
vln_http_v2_adjust_windows(vln_http_v2_connection_t *h2c, ssize_t delta)
{
    vln_uint_t               i, size;
    vln_http_v2_node_t      *node;
    vln_http_v2_stream_t    *stream;
    vln_http_v2_srv_conf_t  *h2scf;

    h2scf = vln_http_v2_srv_conf(h2c);

    size = h2scf->streams_index_mask + 1;

    for (i = 0; i < size; i++) {

        for (node = h2c->streams_index[i]; node; node = node->index) {
            stream = node->stream;

            if (stream == NULL) {
                continue;
            }

            // Compares against the maximum less delta, so the sum that would exceed the limit is
            // never formed. With a limit of 2147483647 and a delta of 65537, a window above
            // 2147418110 is too large. Only that stream is terminated; the others are still
            // adjusted.
            if (delta > 0
                && stream->send_window
                   > (ssize_t) (VLN_HTTP_V2_MAX_WINDOW - delta))
            {
                if (vln_http_v2_terminate_stream(h2c, stream,
                                                 VLN_HTTP_V2_FLOW_CTRL_ERROR)
                    == VLN_ERROR)
                {
                    return VLN_ERROR;
                }

                continue;
            }

            stream->send_window += delta;

            vln_log_debug(VLN_LOG_DEBUG_HTTP, h2c->connection->log, 0,
                          "http2:%ui adjusted window: %z",
                          node->id, stream->send_window);

            // Only streams stopped by an empty window are woken. The flag is cleared first, so
            // that the stream can set it again if it uses up the new window while it runs.
            if (stream->send_window > 0 && stream->exhausted) {
                stream->exhausted = 0;
                vln_http_v2_wake_stream(stream);
            }
        }
    }

    return VLN_OK;
}


u_char *
vln_http_v2_state_ping(vln_http_v2_connection_t *h2c, u_char *pos,
    u_char *end)
{
    u_char                   *p;
    vln_buf_t                *buf;
    vln_http_v2_out_frame_t  *frame;

    if (h2c->state.length != 8) {
        vln_log_error(VLN_LOG_INFO, h2c->connection->log, 0,
                      "client sent PING frame with incorrect length %uz",
                      h2c->state.length);

        return vln_http_v2_connection_error(h2c, VLN_HTTP_V2_SIZE_ERROR);
    }

    // The 8 bytes are taken as one piece; a partial payload is saved and this step starts again
    // with the header fields unchanged.
    if (end - pos < 8) {
        return vln_http_v2_state_save(h2c, pos, end, vln_http_v2_state_ping);
    }

    if (h2c->state.sid) {
        vln_log_error(VLN_LOG_INFO, h2c->connection->log, 0,
                      "client sent PING frame with incorrect identifier");

        return vln_http_v2_connection_error(h2c, VLN_HTTP_V2_PROTOCOL_ERROR);
    }

    // An acknowledgement must not be answered, or the two ends would echo each other without end.
    if (h2c->state.flags & VLN_HTTP_V2_ACK_FLAG) {
        return vln_http_v2_state_skip(h2c, pos, end);
    }

    frame = vln_http_v2_get_frame(h2c, 8, VLN_HTTP_V2_PING_FRAME,
                                  VLN_HTTP_V2_ACK_FLAG, 0);
    if (frame == NULL) {
        return vln_http_v2_connection_error(h2c, VLN_HTTP_V2_INTERNAL_ERROR);
    }

    buf = frame->first->buf;

    p = vln_cpymem(buf->last, pos, 8);
    buf->last = p;

    // The reply is only queued here. The read handler sends it once the available input has been
    // processed.
    vln_http_v2_queue_blocked_frame(h2c, frame);

    return vln_http_v2_state_complete(h2c, pos + 8, end);
}


u_char *
vln_http_v2_state_goaway(vln_http_v2_connection_t *h2c, u_char *pos,
    u_char *end)
{
    // The two fixed fields, the last stream identifier and the error code, take 8 bytes. Anything
    // after them is optional debug data.
    if (h2c->state.length < 8) {
        vln_log_error(VLN_LOG_INFO, h2c->connection->log, 0,
                      "client sent GOAWAY frame with incorrect length %uz",
                      h2c->state.length);

        return vln_http_v2_connection_error(h2c, VLN_HTTP_V2_SIZE_ERROR);
    }

    if (end - pos < 8) {
        return vln_http_v2_state_save(h2c, pos, end,
                                      vln_http_v2_state_goaway);
    }

    if (h2c->state.sid) {
        vln_log_error(VLN_LOG_INFO, h2c->connection->log, 0,
                      "client sent GOAWAY frame with incorrect identifier");

        return vln_http_v2_connection_error(h2c, VLN_HTTP_V2_PROTOCOL_ERROR);
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, h2c->connection->log, 0,
                  "http2 GOAWAY frame: last sid %ui, error %ui",
                  (vln_uint_t) vln_http_v2_parse_sid(pos),
                  (vln_uint_t) vln_http_v2_parse_uint32(&pos[4]));

    // The frame is logged and changes nothing else, so running streams carry on. With a length of
    // 20, the remaining 12 bytes are skipped, however many reads that takes.
    pos += 8;
    h2c->state.length -= 8;

    return vln_http_v2_state_skip(h2c, pos, end);
}


// Only servers may push in HTTP/2, so this frame from a client ends the connection before its
// payload is looked at.
u_char *
vln_http_v2_state_push_promise(vln_http_v2_connection_t *h2c, u_char *pos,
    u_char *end)
{
    (void) pos;
    (void) end;

    vln_log_error(VLN_LOG_INFO, h2c->connection->log, 0,
                  "client sent PUSH_PROMISE frame");

    return vln_http_v2_connection_error(h2c, VLN_HTTP_V2_PROTOCOL_ERROR);
}


// HTTP/2 allows CONTINUATION only directly after an unfinished header block. One that state_head
// meets as an ordinary frame has no block to extend, and ignoring it could leave the two ends with
// different header compression state.
u_char *
vln_http_v2_state_continuation(vln_http_v2_connection_t *h2c, u_char *pos,
    u_char *end)
{
    (void) pos;
    (void) end;

    vln_log_error(VLN_LOG_INFO, h2c->connection->log, 0,
                  "client sent unexpected CONTINUATION frame");

    return vln_http_v2_connection_error(h2c, VLN_HTTP_V2_PROTOCOL_ERROR);
}
