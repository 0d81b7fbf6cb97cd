/*
 * Additions before and after the body: a 200 main response of a listed
 * type is wrapped in the output of two subrequests, put in place by the
 * postpone filter.
 */
#include "vln_http.h"
#include "vln_http_filters.h"


// Wraps a response body in the output of two subrequests. The header filter decides whether a
// response qualifies and leaves a context in the request; the body filter acts only where it finds
// one. It starts the first subrequest before passing on any body, takes the end mark off the last
// body buffer, then starts the second subrequest and sends the end itself. Dropping the context
// marks the work as done, so later chains pass straight through. Both filters are put at the top
// of their chains during configuration.
typedef struct {
    vln_str_t     before_body;
    vln_str_t     after_body;

    vln_hash_t    types;
    vln_array_t  *types_keys;
} vln_http_addition_conf_t;


// Its presence in r->ctx means that the response is to be wrapped; the field keeps the first
// subrequest from being started again with the next body chain.
typedef struct {
    vln_uint_t    before_body_sent;
} vln_http_addition_ctx_t;


static void *vln_http_addition_create_conf(vln_conf_t *cf);
static char *vln_http_addition_merge_conf(vln_conf_t *cf, void *parent,
    void *child);
static vln_int_t vln_http_addition_filter_init(vln_conf_t *cf);


// All three directives are stored per location, so the merge can pass a value from an outer level
// to an inner one.
static vln_command_t  vln_http_addition_commands[] = {

    { vln_string("add_before_body"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_TAKE1,
      vln_conf_set_str_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_addition_conf_t, before_body),
      NULL },

    { vln_string("add_after_body"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_TAKE1,
      vln_conf_set_str_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_addition_conf_t, after_body),
      NULL },

    { vln_string("addition_types"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_1MORE,
      vln_http_types_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_addition_conf_t, types_keys),
      &vln_http_html_default_types[0] },

    vln_null_command
};


static vln_http_module_t  vln_http_addition_filter_module_ctx = {
    NULL,                                   /* preconfiguration */
    vln_http_addition_filter_init,          /* postconfiguration */

    NULL,                                   /* create main configuration */
    NULL,                                   /* init main configuration */

    NULL,                                   /* create server configuration */
    NULL,                                   /* merge server configuration */

    vln_http_addition_create_conf,          /* create location configuration */
    vln_http_addition_merge_conf            /* merge location configuration */
};


vln_module_t  vln_http_addition_filter_module = {
    VLN_MODULE_V1,
    &vln_http_addition_filter_module_ctx,
    vln_http_addition_commands,
    VLN_HTTP_MODULE,
    NULL, NULL, NULL, NULL, NULL, NULL, NULL,
    VLN_MODULE_V1_PADDING
};


// The filters that were on top when this module was installed; both functions below hand their
// work on to them.
static vln_http_output_header_filter_t  vln_http_next_header_filter;
static vln_http_output_body_filter_t    vln_http_next_body_filter;


vln_int_t
vln_http_addition_header_filter(vln_http_request_t *r)
{
    vln_http_addition_ctx_t   *ctx;
    vln_http_addition_conf_t  *conf;

    // The added parts are subrequests themselves; wrapping them too would start further
    // subrequests without end.
    if (r->headers_out.status != VLN_HTTP_OK || r != r->main) {
        return vln_http_next_header_filter(r);
    }

    conf = (vln_http_addition_conf_t *)
               r->loc_conf[vln_http_addition_filter_module.ctx_index];

    if (conf->before_body.len == 0 && conf->after_body.len == 0) {
        return vln_http_next_header_filter(r);
    }

    if (vln_http_test_content_type(r, &conf->types) == NULL) {
        return vln_http_next_header_filter(r);
    }

    // Zeroed memory, so before_body_sent starts at 0.
    ctx = (vln_http_addition_ctx_t *) vln_pcalloc(r->pool, sizeof(*ctx));
    if (ctx == NULL) {
        return VLN_ERROR;
    }

    r->ctx[vln_http_addition_filter_module.ctx_index] = ctx;

    // The final length is not known yet, ranges of the bare body would not fit the wrapped one,
    // and the entity tag can no longer vouch for identical bytes, so the first two are dropped and
    // the tag is made weak.
    vln_http_clear_content_length(r);
    vln_http_clear_accept_ranges(r);
    vln_http_weak_etag(r);

    r->preserve_body = 1;

    return vln_http_next_header_filter(r);
}


vln_int_t
vln_http_addition_body_filter(vln_http_request_t *r, vln_chain_t *in)
{
    vln_int_t                  rc;
    vln_uint_t                 last;
    vln_chain_t               *cl;
    vln_http_request_t        *sr;
    vln_http_addition_ctx_t   *ctx;
    vln_http_addition_conf_t  *conf;

    // A call without a chain brings no body, so it must not start the first part.
    if (in == NULL || r->header_only) {
        return vln_http_next_body_filter(r, in);
    }

    ctx = (vln_http_addition_ctx_t *)
              r->ctx[vln_http_addition_filter_module.ctx_index];

    if (ctx == NULL) {
        return vln_http_next_body_filter(r, in);
    }

    conf = (vln_http_addition_conf_t *)
               r->loc_conf[vln_http_addition_filter_module.ctx_index];

    if (!ctx->before_body_sent) {
        // Set even when before_body is empty, so the question is settled on the first chain.
        ctx->before_body_sent = 1;

        if (conf->before_body.len) {
            // Created before the body is passed on, so that its output takes its place ahead of
            // the body.
            if (vln_http_subrequest(r, &conf->before_body, NULL, &sr, NULL, 0)
                != VLN_OK)
            {
                return VLN_ERROR;
            }
        }
    }

    if (conf->after_body.len == 0) {
        // With no after part the last buffer keeps its end mark and nothing remains to be done for
        // this request.
        r->ctx[vln_http_addition_filter_module.ctx_index] = NULL;
        return vln_http_next_body_filter(r, in);
    }

    /* the body no longer ends the response: the after part does */

    last = 0;

    for (cl = in; cl; cl = cl->next) {
        if (cl->buf->last_buf) {
            // Left set, last_buf would end the response before the after part. last_in_chain still
            // marks the end of this request's own output, and sync covers a last buffer that holds
            // no data.
            cl->buf->last_buf = 0;
            cl->buf->last_in_chain = 1;
            cl->buf->sync = 1;
            last = 1;
        }
    }

    rc = vln_http_next_body_filter(r, in);

    // Until the last buffer has come through, the context stays and the next chain is handled here
    // again. Any result other than VLN_ERROR lets the after part go ahead.
    if (rc == VLN_ERROR || !last) {
        return rc;
    }

    if (vln_http_subrequest(r, &conf->after_body, NULL, &sr, NULL, 0)
        != VLN_OK)
    {
        return VLN_ERROR;
    }

    // Dropped before the end is sent: if that final buffer comes through this filter, it must keep
    // its last_buf and must not start the after part again.
    r->ctx[vln_http_addition_filter_module.ctx_index] = NULL;

    return vln_http_send_special(r, VLN_HTTP_LAST);
}


static void *
vln_http_addition_create_conf(vln_conf_t *cf)
{
    vln_http_addition_conf_t  *conf;

    conf = (vln_http_addition_conf_t *) vln_pcalloc(cf->pool, sizeof(*conf));
    if (conf == NULL) {
        return NULL;
    }

    /* before_body, after_body, types and types_keys: empty, unset */

    return conf;
}


static char *
vln_http_addition_merge_conf(vln_conf_t *cf, void *parent, void *child)
{
    vln_http_addition_conf_t  *prev = (vln_http_addition_conf_t *) parent;
    vln_http_addition_conf_t  *conf = (vln_http_addition_conf_t *) child;

    // A level without its own value takes the one of the enclosing level; the two strings are
    // inherited independently.
    vln_conf_merge_str_value(conf->before_body, prev->before_body, "");
    vln_conf_merge_str_value(conf->after_body, prev->after_body, "");

    // Builds the types table that the header filter tests, from the HTML defaults when no level
    // lists its own.
    return vln_http_merge_types(cf, &conf->types_keys, &conf->types,
                                &prev->types_keys, &prev->types,
                                vln_http_html_default_types);
}


static vln_int_t
vln_http_addition_filter_init(vln_conf_t *cf)
{
    (void) cf;

    // The old top must be saved before it is replaced; in the other order the filter would call
    // itself endlessly.
    vln_http_next_header_filter = vln_http_top_header_filter;
    vln_http_top_header_filter = vln_http_addition_header_filter;

    vln_http_next_body_filter = vln_http_top_body_filter;
    vln_http_top_body_filter = vln_http_addition_body_filter;

    return VLN_OK;
}
