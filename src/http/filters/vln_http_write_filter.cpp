/*
 * The write filter: the last body filter.  It keeps the request's unsent
 * links in r->out, holds small output back until postpone_output bytes,
 * a flush or the last buffer come, paces the connection by limit_rate
 * and hands the rest to the connection's send_chain.
 */
#include "vln_http.h"


static vln_int_t vln_http_write_filter_init(vln_conf_t *cf);
static vln_int_t vln_http_write_filter_queue(vln_http_request_t *r,
    vln_chain_t *in, vln_chain_t ***ll, vln_off_t *size, vln_uint_t *flags);
static vln_int_t vln_http_write_filter_count(vln_connection_t *c,
    vln_buf_t *b, const char *which, vln_off_t *size, vln_uint_t *flags);
static void vln_http_write_filter_delay(vln_http_request_t *r, vln_off_t sent);
static vln_off_t vln_http_write_filter_pass_room(vln_http_request_t *r,
    vln_off_t chunk);


#define VLN_HTTP_WRITE_FLUSH  0x01
#define VLN_HTTP_WRITE_SYNC   0x02
#define VLN_HTTP_WRITE_LAST   0x04


static vln_http_module_t  vln_http_write_filter_module_ctx = {
    NULL,                                   /* preconfiguration */
    vln_http_write_filter_init,             /* postconfiguration */

    NULL, NULL, NULL, NULL, NULL, NULL
};


vln_module_t  vln_http_write_filter_module = {
    VLN_MODULE_V1,
    &vln_http_write_filter_module_ctx,
    NULL,
    VLN_HTTP_MODULE,
    NULL, NULL, NULL, NULL, NULL, NULL, NULL,
    VLN_MODULE_V1_PADDING
};


vln_int_t
vln_http_write_filter(vln_http_request_t *r, vln_chain_t *in)
{
    vln_off_t                  size, sent, limit, room;
    vln_uint_t                 flags;
    vln_chain_t               *cl, *ln, **ll, *chain;
    vln_connection_t          *c;
    vln_http_core_loc_conf_t  *clcf;

    c = r->connection;

    if (c->error) {
        return VLN_ERROR;
    }

    size = 0;
    flags = 0;
    ll = &r->out;

    /* the links left from earlier calls */
    for (cl = r->out; cl; cl = cl->next) {
        ll = &cl->next;

        if (vln_http_write_filter_count(c, cl->buf, "old", &size, &flags)
            != VLN_OK)
        {
            return VLN_ERROR;
        }
    }

    if (vln_http_write_filter_queue(r, in, &ll, &size, &flags) != VLN_OK) {
        return VLN_ERROR;
    }

    *ll = NULL;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, c->log, 0,
                  "http write filter: l:%ui f:%ui s:%O",
                  (vln_uint_t) ((flags & VLN_HTTP_WRITE_LAST) != 0),
                  (vln_uint_t) ((flags & VLN_HTTP_WRITE_FLUSH) != 0), size);

    clcf = (vln_http_core_loc_conf_t *)
               r->loc_conf[vln_http_core_module.ctx_index];

    /* small output waits for more, unless told to go now */
    if (!(flags & (VLN_HTTP_WRITE_LAST | VLN_HTTP_WRITE_FLUSH))
        && in != NULL
        && size < (vln_off_t) clcf->postpone_output)
    {
        return VLN_OK;
    }

    if (c->write->delayed) {
        c->buffered |= VLN_HTTP_WRITE_BUFFERED;
        return VLN_AGAIN;
    }

    if (size == 0
        && !(c->buffered & VLN_LOWLEVEL_BUFFERED)
        && !((flags & VLN_HTTP_WRITE_LAST) && c->need_last_buf)
        && !((flags & VLN_HTTP_WRITE_FLUSH) && c->need_flush_buf))
    {
        if (flags) {
            for (cl = r->out; cl; /* void */) {
                ln = cl;
                cl = cl->next;
                vln_free_chain(r->pool, ln);
            }

            r->out = NULL;
            c->buffered &= ~VLN_HTTP_WRITE_BUFFERED;

            if (flags & VLN_HTTP_WRITE_LAST) {
                r->response_sent = 1;
            }

            return VLN_OK;
        }

        vln_log_error(VLN_LOG_ALERT, c->log, 0,
                      "the http output chain is empty");
        return VLN_ERROR;
    }

    if (!r->limit_rate_set) {
        r->limit_rate = vln_http_complex_value_size(r, clcf->limit_rate, 0);
        r->limit_rate_set = 1;
    }

    if (r->limit_rate) {

        if (!r->limit_rate_after_set) {
            r->limit_rate_after = vln_http_complex_value_size(r,
                                   clcf->limit_rate_after, 0);
            r->limit_rate_after_set = 1;
        }

        limit = (vln_off_t) r->limit_rate * (vln_time() - r->start_sec + 1)
                - (c->sent - (vln_off_t) r->limit_rate_after);

        if (limit <= 0) {
            c->write->delayed = 1;
            vln_event_timer_arm(c->write,
                (vln_msec_t) (-limit * 1000 / (vln_off_t) r->limit_rate + 1));
            c->buffered |= VLN_HTTP_WRITE_BUFFERED;
            return VLN_AGAIN;
        }

        if (clcf->sendfile_max_chunk
            && (vln_off_t) clcf->sendfile_max_chunk < limit)
        {
            limit = clcf->sendfile_max_chunk;
        }

    } else {
        limit = clcf->sendfile_max_chunk;
    }

    if (clcf->sendfile_max_chunk) {
        room = vln_http_write_filter_pass_room(r,
                                   (vln_off_t) clcf->sendfile_max_chunk);

        if (room == 0) {
            /* as if the socket had taken part: the rest goes after the
             * other connections had their turn */
            if (c->write->ready && !c->write->posted) {
                vln_event_post(c->write, &vln_posted_next_events);
            }

            c->buffered |= VLN_HTTP_WRITE_BUFFERED;
            return VLN_AGAIN;
        }

        limit = vln_min(limit, room);
    }

    sent = c->sent;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, c->log, 0,
                  "http write filter limit %O", limit);

    chain = c->send_chain(c, r->out, limit);

    vln_log_debug(VLN_LOG_DEBUG_HTTP, c->log, 0,
                  "http write filter %p", chain);

    if (chain == VLN_CHAIN_ERROR) {
        c->error = 1;
        return VLN_ERROR;
    }

    if (r->limit_rate) {
        vln_http_write_filter_delay(r, sent);
    }

    if (chain && c->write->ready && !c->write->delayed) {
        /* the socket can take more: try again after the next pass of
         * the loop instead of waiting for the network to say so */
        vln_event_post(c->write, &vln_posted_next_events);
    }

    for (cl = r->out; cl && cl != chain; /* void */) {
        ln = cl;
        cl = cl->next;
        vln_free_chain(r->pool, ln);
    }

    r->out = chain;

    if (chain) {
        c->buffered |= VLN_HTTP_WRITE_BUFFERED;
        return VLN_AGAIN;
    }

    c->buffered &= ~VLN_HTTP_WRITE_BUFFERED;

    if (flags & VLN_HTTP_WRITE_LAST) {
        r->response_sent = 1;
    }

    if ((c->buffered & VLN_LOWLEVEL_BUFFERED) && r->postponed == NULL) {
        return VLN_AGAIN;
    }

    return VLN_OK;
}


/* Appends a link per buffer of in at **ll, checking and counting each
 * as the held ones.  VLN_OK or VLN_ERROR. */
static vln_int_t
vln_http_write_filter_queue(vln_http_request_t *r, vln_chain_t *in,
    vln_chain_t ***ll, vln_off_t *size, vln_uint_t *flags)
{
    vln_chain_t       *cl;
    vln_connection_t  *c;

    c = r->connection;

    for ( /* void */ ; in; in = in->next) {
        cl = vln_alloc_chain_link(r->pool);
        if (cl == NULL) {
            return VLN_ERROR;
        }

        cl->buf = in->buf;
        cl->next = NULL;
        **ll = cl;
        *ll = &cl->next;

        if (vln_http_write_filter_count(c, cl->buf, "new", size, flags)
            != VLN_OK)
        {
            return VLN_ERROR;
        }
    }

    return VLN_OK;
}


/* Checks a buffer of the out chain (which: "old" or "new") and adds
 * its size and signals.  VLN_OK, or VLN_ERROR after the alert. */
static vln_int_t
vln_http_write_filter_count(vln_connection_t *c, vln_buf_t *b,
    const char *which, vln_off_t *size, vln_uint_t *flags)
{
    (void) which;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, c->log, 0,
                  "write %s buf t:%d f:%d %p, pos %p, size: %z "
                  "file: %O, size: %O",
                  which, (int) b->temporary, (int) b->in_file,
                  b->start, b->pos, (size_t) (b->last - b->pos),
                  b->file_pos, b->file_last - b->file_pos);

    if (vln_buf_check_size(b, vln_buf_size(b), c->log, "writer") != VLN_OK) {
        return VLN_ERROR;
    }

    *size += vln_buf_size(b);
    *flags |= (b->flush || b->recycled) ? VLN_HTTP_WRITE_FLUSH : 0;
    *flags |= b->sync ? VLN_HTTP_WRITE_SYNC : 0;
    *flags |= b->last_buf ? VLN_HTTP_WRITE_LAST : 0;

    return VLN_OK;
}


/* After a send under limit_rate: holds the write event back for the
 * time the bytes just sent take at the rate. */
static void
vln_http_write_filter_delay(vln_http_request_t *r, vln_off_t sent)
{
    vln_off_t          before, after;
    vln_msec_t         delay;
    vln_connection_t  *c;

    c = r->connection;
    before = sent;
    after = c->sent;

    if (r->limit_rate_after) {
        before -= (vln_off_t) r->limit_rate_after;
        after -= (vln_off_t) r->limit_rate_after;
        before = before < 0 ? 0 : before;
        after = after < 0 ? 0 : after;
    }

    delay = (vln_msec_t) ((after - before) * 1000 / (vln_off_t) r->limit_rate);

    if (delay > 0) {
        c->write->delayed = 1;
        vln_event_timer_arm(c->write, delay);
    }
}


/*
 * What the response may still send in this pass of the event loop: chunk
 * (sendfile_max_chunk) in all.  The limit of one send alone never bites
 * when earlier filters hand on one buffer after another, each smaller
 * than it, to a client that reads as fast as they come (a large file, a
 * gunzipped bomb): that response would keep the worker from every other
 * connection until it ended.  0 once the pass has had its share.
 */
static vln_off_t
vln_http_write_filter_pass_room(vln_http_request_t *r, vln_off_t chunk)
{
    vln_off_t            spent;
    vln_http_request_t  *m;

    m = vln_http_pass_begin(r);

    spent = r->connection->sent - m->pass_sent;

    return spent >= chunk ? 0 : chunk - spent;
}


static vln_int_t
vln_http_write_filter_init(vln_conf_t *cf)
{
    (void) cf;

    vln_http_top_body_filter = vln_http_write_filter;

    return VLN_OK;
}
