/*
 * The stream write filter: the last and only link of the stream output
 * chain.  It keeps what a connection could not take yet, per direction,
 * and sends it with the connection's chain sender.
 */
#include "vln_stream.h"


// Sends stream data to the client or to the upstream server and keeps what could not be sent. A
// context made on a session's first call holds one pending list per direction, so leftovers of one
// never mix with the other. A call appends the new buffers to its list, totals what is pending and
// hands the whole list to the connection's send_chain. It returns VLN_OK when nothing is left,
// VLN_AGAIN while data waits, or VLN_ERROR.
typedef struct {
    vln_chain_t  *from_upstream;
    vln_chain_t  *from_downstream;
} vln_stream_write_filter_ctx_t;


static vln_int_t vln_stream_write_filter_init(vln_conf_t *cf);


// Null until postconfiguration sets it, so it cannot be called while the configuration is still
// being read.
vln_stream_filter_pt  vln_stream_top_filter;


static vln_stream_module_t  vln_stream_write_filter_module_ctx = {
    NULL,                                  /* preconfiguration */
    vln_stream_write_filter_init,          /* postconfiguration */
    NULL,                                  /* create main configuration */
    NULL,                                  /* init main configuration */
    NULL,                                  /* create server configuration */
    NULL                                   /* merge server configuration */
};


vln_module_t  vln_stream_write_filter_module = {
    VLN_MODULE_V1,
    &vln_stream_write_filter_module_ctx,   /* module context */
    NULL,                                  /* module directives */
    VLN_STREAM_MODULE,                     /* module type */
    NULL,                                  /* init master */
    NULL,                                  /* init module */
    NULL,                                  /* init process */
    NULL,                                  /* init thread */
    NULL,                                  /* exit thread */
    NULL,                                  /* exit process */
    NULL,                                  /* exit master */
    VLN_MODULE_V1_PADDING
};


/* An alert for a buffer the relay should never have queued. */
static vln_int_t
vln_stream_write_bad_buf(vln_connection_t *c, vln_buf_t *b, const char *what)
{
    // Always returns VLN_ERROR, so that the caller can log and fail in one statement.
    vln_log_error(VLN_LOG_ALERT, c->log, 0,
                  "%s size buf in writer t:%d r:%d f:%d %p %p-%p %p %O-%O",
                  what, b->temporary, b->recycled, b->in_file, b->start,
                  b->pos, b->last, b->file, b->file_pos, b->file_last);

    return VLN_ERROR;
}


/* Adds b's size and marks to what the filter has to send. */
static void
vln_stream_write_count(vln_buf_t *b, vln_off_t *size, vln_uint_t *flush,
    vln_uint_t *sync, vln_uint_t *last)
{
    *size += vln_buf_size(b);

    // A recycled buffer counts as a flush, since its owner waits to use the memory again. The
    // marks are raised but never lowered here, so they cover the whole list.
    if (b->flush || b->recycled) {
        *flush = 1;
    }

    if (b->sync) {
        *sync = 1;
    }

    if (b->last_buf) {
        *last = 1;
    }
}


static vln_int_t
vln_stream_write_filter(vln_stream_session_t *s, vln_chain_t *in,
    vln_uint_t from_upstream)
{
    vln_off_t                       size;
    vln_uint_t                      last, flush, sync;
    vln_chain_t                    *cl, *ln, **ll, **out, *chain;
    vln_connection_t               *c;
    vln_stream_write_filter_ctx_t  *ctx;

    ctx = (vln_stream_write_filter_ctx_t *)
              vln_stream_get_module_ctx(s, vln_stream_write_filter_module);

    // Zeroed memory makes both lists start empty. It comes from the client connection's pool even
    // when the first call writes to the upstream.
    if (ctx == NULL) {
        ctx = (vln_stream_write_filter_ctx_t *)
                  vln_pcalloc(s->connection->pool,
                              sizeof(vln_stream_write_filter_ctx_t));
        if (ctx == NULL) {
            return VLN_ERROR;
        }

        vln_stream_set_ctx(s, ctx, vln_stream_write_filter_module);
    }

    if (from_upstream) {
        c = s->connection;
        out = &ctx->from_upstream;

    } else {
        // This direction needs s->upstream and its peer connection to be set already.
        c = s->upstream->peer.connection;
        out = &ctx->from_downstream;
    }

    // A failed send below sets this mark, so later calls for the same connection stop here.
    if (c->error) {
        return VLN_ERROR;
    }

    size = 0;
    flush = 0;
    sync = 0;
    last = 0;
    ll = out;

    // Finds the tail of the list and counts the leftovers afresh, as an earlier send may have
    // taken part of a buffer. With an empty list ll still points at the head.
    for (cl = *out; cl; cl = cl->next) {
        ll = &cl->next;
        vln_stream_write_count(cl->buf, &size, &flush, &sync, &last);
    }

    for (ln = in; ln; ln = ln->next) {

        if (vln_buf_size(ln->buf) == 0 && !vln_buf_special(ln->buf)) {
            return vln_stream_write_bad_buf(c, ln->buf, "zero");
        }

        if (vln_buf_size(ln->buf) < 0) {
            return vln_stream_write_bad_buf(c, ln->buf, "negative");
        }

        // The new link shares the caller's buffer, so the caller may drop its own links but must
        // leave the buffer alone until it is sent.
        cl = vln_alloc_chain_link(c->pool);
        if (cl == NULL) {
            return VLN_ERROR;
        }

        cl->buf = ln->buf;
        *ll = cl;
        ll = &cl->next;

        vln_stream_write_count(cl->buf, &size, &flush, &sync, &last);
    }

    *ll = NULL;

    // True when a send would achieve nothing: no bytes here or in the lower layer, and no last or
    // flush mark that this connection asks to be given.
    if (size == 0
        && !(c->buffered & VLN_LOWLEVEL_BUFFERED)
        && !(last && c->need_last_buf)
        && !(flush && c->need_flush_buf))
    {
        // A list of marks alone, such as a single flush buffer, is used up without a send. With no
        // marks either, the call had no purpose and raises the alert.
        if (last || flush || sync) {
            for (cl = *out; cl; /* void */) {
                ln = cl;
                cl = cl->next;
                vln_free_chain(c->pool, ln);
            }

            *out = NULL;
            c->buffered &= ~VLN_STREAM_WRITE_BUFFERED;

            return VLN_OK;
        }

        vln_log_error(VLN_LOG_ALERT, c->log, 0,
                      "the stream output chain is empty");

        return VLN_ERROR;
    }

    // Returns the first link not fully sent, or null when everything went out.
    chain = c->send_chain(c, *out, 0);

    if (chain == VLN_CHAIN_ERROR) {
        c->error = 1;
        return VLN_ERROR;
    }

    // Frees the links that were sent: if chain is the third link, the first two go. Their buffers
    // still belong to the caller.
    for (cl = *out; cl && cl != chain; /* void */) {
        ln = cl;
        cl = cl->next;
        vln_free_chain(c->pool, ln);
    }

    *out = chain;

    if (chain) {
        // A shared connection may not be left with data waiting, so leftovers are an error here
        // instead of VLN_AGAIN.
        if (c->shared) {
            vln_log_error(VLN_LOG_ALERT, c->log, 0,
                          "shared connection is busy");
            return VLN_ERROR;
        }

        c->buffered |= VLN_STREAM_WRITE_BUFFERED;
        return VLN_AGAIN;
    }

    c->buffered &= ~VLN_STREAM_WRITE_BUFFERED;

    // This filter's list is empty, but a lower layer may still hold bytes, so the caller has to
    // keep waiting for the connection to become writable.
    if (c->buffered & VLN_LOWLEVEL_BUFFERED) {
        return VLN_AGAIN;
    }

    return VLN_OK;
}


static vln_int_t
vln_stream_write_filter_init(vln_conf_t *cf)
{
    (void) cf;

    // No earlier top is saved, because this filter calls no next one.
    vln_stream_top_filter = vln_stream_write_filter;

    return VLN_OK;
}
