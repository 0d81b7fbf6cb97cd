/*
 * Subrequest output order.  Only the request active on the connection
 * writes; the others keep their output in their postponed lists, in
 * document order among their subrequests.  When the active request's
 * output up to a subrequest's place is out, that subrequest becomes
 * active and is posted to run.  A subrequest whose body is wanted in
 * memory never writes: its body is collected in one buffer instead.
 */
#include "vln_http.h"
#include "vln_http_filters.h"


// Orders the output of a request and its subrequests on one connection, using c->data as the mark
// of whose turn it is. Output of a waiting request is appended to its postponed list, whose
// entries are either output or a subrequest holding a place. The active request drains its list
// from the front, sending output through the main request, until it meets a subrequest, to which
// it gives the turn. Subrequests collected in memory leave this path at once and fill the buffer
// kept in r->out.
static vln_int_t vln_http_postpone_filter_add(vln_http_request_t *r,
    vln_chain_t *in);
static vln_int_t vln_http_postpone_filter_in_memory(vln_http_request_t *r,
    vln_chain_t *in);
static vln_int_t vln_http_postpone_filter_init(vln_conf_t *cf);


static vln_http_module_t  vln_http_postpone_filter_module_ctx = {
    NULL,                                   /* preconfiguration */
    vln_http_postpone_filter_init,          /* postconfiguration */

    NULL, NULL, NULL, NULL, NULL, NULL
};


vln_module_t  vln_http_postpone_filter_module = {
    VLN_MODULE_V1,
    &vln_http_postpone_filter_module_ctx,
    NULL,
    VLN_HTTP_MODULE,
    NULL, NULL, NULL, NULL, NULL, NULL, NULL,
    VLN_MODULE_V1_PADDING
};


static vln_http_output_body_filter_t  vln_http_next_body_filter;


vln_int_t
vln_http_postpone_filter(vln_http_request_t *r, vln_chain_t *in)
{
    vln_connection_t              *c;
    vln_http_postponed_request_t  *pr;

    c = r->connection;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, c->log, 0,
                  "http postpone filter \"%V?%V\" %p", &r->uri, &r->args, in);

    // Tested before the turn, as collecting into memory does not depend on which request is
    // active.
    if (r->subrequest_in_memory) {
        return vln_http_postpone_filter_in_memory(r, in);
    }

    if (r != c->data) {

        /* not our turn: keep it at our place */

        if (in) {
            if (vln_http_postpone_filter_add(r, in) != VLN_OK) {
                return VLN_ERROR;
            }
        }

        return VLN_OK;
    }

    if (r->postponed == NULL) {

        // Without new output the call still goes on while the connection has buffered data, giving
        // the later filters a chance to send what they hold.
        if (in || c->buffered) {
            return vln_http_next_body_filter(r->main, in);
        }

        return VLN_OK;
    }

    // Even the active request queues its new output here, since sending it directly would overtake
    // the entries already waiting.
    if (in) {
        if (vln_http_postpone_filter_add(r, in) != VLN_OK) {
            return VLN_ERROR;
        }
    }

    do {
        pr = r->postponed;

        if (pr->request) {

            vln_log_debug(VLN_LOG_DEBUG_HTTP, c->log, 0,
                          "http postpone filter wake \"%V?%V\"",
                          &pr->request->uri, &pr->request->args);

            // The entry comes off the list before the turn passes, so when r is active again it
            // goes on with what follows the subrequest. The remaining entries stay until then.
            r->postponed = pr->next;

            c->data = pr->request;

            return vln_http_post_request(pr->request, NULL);
        }

        if (pr->out == NULL) {
            vln_log_error(VLN_LOG_ALERT, c->log, 0,
                          "http postpone filter NULL output");

        } else {
            vln_log_debug(VLN_LOG_DEBUG_HTTP, c->log, 0,
                          "http postpone filter output \"%V?%V\"",
                          &r->uri, &r->args);

            // Results other than VLN_ERROR do not stop the loop, so a later filter that could not
            // send everything still receives the next entries.
            if (vln_http_next_body_filter(r->main, pr->out) == VLN_ERROR) {
                return VLN_ERROR;
            }
        }

        r->postponed = pr->next;

    } while (r->postponed);

    return VLN_OK;
}


/* Appends copies of in's links at the end of r's postponed list, to the
 * last entry when it holds output already. */
static vln_int_t
vln_http_postpone_filter_add(vln_http_request_t *r, vln_chain_t *in)
{
    vln_http_postponed_request_t  *pr, **ppr;

    if (r->postponed) {
        for (pr = r->postponed; pr->next; pr = pr->next) { /* void */ }

        // Only a trailing output entry can be extended. With the list A, subrequest S, adding B
        // makes A, S, B; adding C then extends B's entry and leaves S in its place.
        if (pr->request == NULL) {
            goto found;
        }

        ppr = &pr->next;

    } else {
        ppr = &r->postponed;
    }

    pr = (vln_http_postponed_request_t *) vln_palloc(r->pool, sizeof(*pr));
    if (pr == NULL) {
        return VLN_ERROR;
    }

    *ppr = pr;

    // A null request marks an entry of output, and the null out gives the copy below an empty
    // chain to append to.
    pr->request = NULL;
    pr->out = NULL;
    pr->next = NULL;

found:

    if (vln_chain_add_copy(r->pool, &pr->out, in) == VLN_OK) {
        return VLN_OK;
    }

    return VLN_ERROR;
}


static vln_int_t
vln_http_postpone_filter_in_memory(vln_http_request_t *r, vln_chain_t *in)
{
    size_t                     len;
    vln_buf_t                 *b;
    vln_connection_t          *c;
    vln_http_core_loc_conf_t  *clcf;

    c = r->connection;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, c->log, 0,
                  "http postpone filter in memory");

    // The buffer is made at the first call and found again through r->out at later ones, so a body
    // may arrive in several pieces.
    if (r->out == NULL) {
        clcf = (vln_http_core_loc_conf_t *)
                   r->loc_conf[vln_http_core_module.ctx_index];

        // A known length sizes the buffer exactly but may not exceed the configured limit; an
        // unknown one takes the whole limit. With a limit of 4096, a length of 1000 allocates 1000
        // and a length of 5000 fails.
        if (r->headers_out.content_length_n != -1) {
            len = (size_t) r->headers_out.content_length_n;

            if (len > clcf->subrequest_output_buffer_size) {
                vln_log_error(VLN_LOG_ERR, c->log, 0,
                              "too big subrequest response: %uz", len);
                return VLN_ERROR;
            }

        } else {
            len = clcf->subrequest_output_buffer_size;
        }

        b = vln_create_temp_buf(r->pool, len);
        if (b == NULL) {
            return VLN_ERROR;
        }

        b->last_buf = 1;

        r->out = vln_alloc_chain_link(r->pool);
        if (r->out == NULL) {
            return VLN_ERROR;
        }

        r->out->buf = b;
        r->out->next = NULL;
    }

    b = r->out->buf;

    for ( /* void */ ; in; in = in->next) {

        // Special buffers carry flags and no body bytes; the end mark is already set on the
        // collecting buffer.
        if (vln_buf_special(in->buf)) {
            continue;
        }

        len = (size_t) (in->buf->last - in->buf->pos);

        // The buffer does not grow, so a body longer than its announced length or the limit fails
        // here before anything of this piece is copied.
        if (len > (size_t) (b->end - b->last)) {
            vln_log_error(VLN_LOG_ERR, c->log, 0,
                          "too big subrequest response");
            return VLN_ERROR;
        }

        vln_log_debug(VLN_LOG_DEBUG_HTTP, c->log, 0,
                      "http postpone filter in memory %uz bytes", len);

        b->last = vln_cpymem(b->last, in->buf->pos, len);
        // Marks the input as consumed, so its producer can see that the bytes were taken.
        in->buf->pos = in->buf->last;
    }

    return VLN_OK;
}


static vln_int_t
vln_http_postpone_filter_init(vln_conf_t *cf)
{
    (void) cf;

    // Filters installed later run earlier, so the saved top is what this filter passes its output
    // to.
    vln_http_next_body_filter = vln_http_top_body_filter;
    vln_http_top_body_filter = vln_http_postpone_filter;

    return VLN_OK;
}
