/*
 * What the filters that rewrite response text share (see the header).
 */
#include "vln_http_text_filter.h"


// Edits headers for a response whose body is rewritten, and manages the output buffers of the
// filters that do it. A filter appends buffers with vln_http_text_emit, which reuses links from
// free, then calls vln_http_text_output to send them. Links travel from out to busy and, once
// sent, mostly back to free.
void
vln_http_text_drop_length(vln_http_request_t *r)
{
    r->headers_out.content_length_n = -1;

    if (r->headers_out.content_length) {
        r->headers_out.content_length->hash = 0;
        r->headers_out.content_length = NULL;
    }
}


void
vln_http_text_drop_validators(vln_http_request_t *r, vln_flag_t keep)
{
    if (keep) {
        vln_http_weak_etag(r);
        return;
    }

    r->headers_out.last_modified_time = -1;

    if (r->headers_out.last_modified) {
        r->headers_out.last_modified->hash = 0;
        r->headers_out.last_modified = NULL;
    }

    if (r->headers_out.etag) {
        r->headers_out.etag->hash = 0;
        r->headers_out.etag = NULL;
    }
}


vln_buf_t *
vln_http_text_emit(vln_http_request_t *r, vln_http_text_out_t *o,
    vln_module_t *module)
{
    vln_buf_t    *b;
    vln_chain_t  *cl;

    cl = vln_chain_get_free_buf(r->pool, &o->free);
    if (cl == NULL) {
        return NULL;
    }

    b = cl->buf;
    // A reused buffer still has its old positions, flags and shadow, so it is cleared before
    // tagging.
    vln_memzero(b, sizeof(vln_buf_t));
    b->tag = (vln_buf_tag_t) module;

    *o->last_out = cl;
    o->last_out = &cl->next;

    return b;
}


vln_int_t
vln_http_text_output(vln_http_request_t *r, vln_http_text_out_t *o,
    vln_http_output_body_filter_t next, const char *name, vln_uint_t bit,
    vln_uint_t pending)
{
    vln_int_t     rc;
    vln_buf_t    *b;
    vln_chain_t  *cl;

    for (cl = o->out; cl; cl = cl->next) {
        vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                      "%s out: %p %p", name, cl->buf, cl->buf->pos);

        if (cl->next && cl->buf == cl->next->buf) {
            vln_log_error(VLN_LOG_ALERT, r->connection->log, 0,
                          "the same buf was used in %s", name);
            return VLN_ERROR;
        }
    }

    rc = next(r, o->out);

    // Done whatever next returned, so the links stay tracked after an error too. New output goes
    // behind older unsent links to keep the order.
    if (o->busy == NULL) {
        o->busy = o->out;

    } else {
        for (cl = o->busy; cl->next; cl = cl->next) { /* void */ }
        cl->next = o->out;
    }

    o->out = NULL;
    // last_out pointed into the chain now in busy; the next emit must start a fresh one.
    o->last_out = &o->out;

    while (o->busy) {

        cl = o->busy;
        b = cl->buf;

        // Buffers are finished in order, so the first one with bytes left ends the reclaiming.
        if (vln_buf_size(b) != 0) {
            break;
        }

        if (b->shadow) {
            b->shadow->pos = b->shadow->last;
        }

        o->busy = cl->next;

        if (vln_buf_in_memory(b) || b->in_file) {
            cl->next = o->free;
            o->free = cl;
        }
    }

    if (pending) {
        r->buffered |= bit;

    } else {
        r->buffered &= ~bit;
    }

    return rc;
}
