/*
 * The chain writer: an output stage that queues chains and sends them
 * with the connection's send_chain, keeping what could not be sent.
 */
#include "vln_core.h"


static vln_int_t vln_chain_writer_check(vln_chain_writer_ctx_t *ctx,
    vln_buf_t *b);


vln_int_t
vln_chain_writer(void *data, vln_chain_t *in)
{
    vln_int_t                rc;
    vln_off_t                size;
    vln_chain_t             *cl, *ln, *chain;
    vln_connection_t        *c;
    vln_chain_writer_ctx_t  *ctx;

    ctx = (vln_chain_writer_ctx_t *) data;
    c = ctx->connection;

    for (size = 0; in; in = in->next) {

        rc = vln_chain_writer_check(ctx, in->buf);

        if (rc == VLN_ERROR) {
            return VLN_ERROR;
        }

        if (rc == VLN_DECLINED) {
            continue;
        }

        size += vln_buf_size(in->buf);

        vln_log_debug(VLN_LOG_DEBUG_CORE, c->log, 0,
                      "chain writer buf fl:%d s:%uO",
                      (int) in->buf->flush, vln_buf_size(in->buf));

        cl = vln_alloc_chain_link(ctx->pool);
        if (cl == NULL) {
            return VLN_ERROR;
        }

        cl->buf = in->buf;
        cl->next = NULL;
        *ctx->last = cl;
        ctx->last = &cl->next;
    }

    vln_log_debug(VLN_LOG_DEBUG_CORE, c->log, 0,
                  "chain writer in: %p", ctx->out);

    for (cl = ctx->out; cl; cl = cl->next) {

        rc = vln_chain_writer_check(ctx, cl->buf);

        if (rc == VLN_ERROR) {
            return VLN_ERROR;
        }

        if (rc == VLN_DECLINED) {
            continue;
        }

        size += vln_buf_size(cl->buf);
    }

    if (size == 0 && !c->buffered) {
        return VLN_OK;
    }

    chain = c->send_chain(c, ctx->out, ctx->limit);

    vln_log_debug(VLN_LOG_DEBUG_CORE, c->log, 0,
                  "chain writer out: %p", chain);

    if (chain == VLN_CHAIN_ERROR) {
        return VLN_ERROR;
    }

    if (chain && c->write->ready) {
        /* the socket can take more: go on in the next round of the loop
         * instead of waiting for the network to say so */
        vln_event_post(c->write, &vln_posted_next_events);
    }

    for (cl = ctx->out; cl && cl != chain; /* void */ ) {
        ln = cl;
        cl = cl->next;
        vln_free_chain(ctx->pool, ln);
    }

    ctx->out = chain;

    if (ctx->out == NULL) {
        ctx->last = &ctx->out;

        if (!c->buffered) {
            return VLN_OK;
        }
    }

    return VLN_AGAIN;
}


/* As vln_buf_check_size, the alerts naming the chain writer. */
static vln_int_t
vln_chain_writer_check(vln_chain_writer_ctx_t *ctx, vln_buf_t *b)
{
    return vln_buf_check_size(b, vln_buf_size(b), ctx->pool->log,
                              "chain writer");
}
