/*
 * HTTP/2 to upstream servers for the HTTP proxy: the handler, the
 * request (the proxy's method, URI, :authority and header table written
 * as an HTTP/2 block) and the buffered relay's input filter.  The rest
 * of the exchange is the gRPC module's framing.
 */
#include "vln_http_proxy_v2_module.h"


static vln_int_t vln_http_proxy_v2_create_request(vln_http_request_t *r);
static vln_int_t vln_http_proxy_v2_filter_init(void *data);
static vln_int_t vln_http_proxy_v2_filter(void *data, ssize_t bytes);
static void vln_http_proxy_v2_abort_request(vln_http_request_t *r);
static void vln_http_proxy_v2_finalize_request(vln_http_request_t *r,
    vln_int_t rc);


/* The proxy's header rows are read as the framing's rows. */
static_assert(sizeof(vln_http_proxy_header_t)
              == sizeof(vln_http_grpc_header_t), "header row layout");
// Equal sizes alone would miss two swapped members, so the place of the value is pinned as well.
// The create_request function hands the proxy's rows over to the framing without converting them.
static_assert(offsetof(vln_http_proxy_header_t, value)
              == offsetof(vln_http_grpc_header_t, value), "header row layout");


// Every hook is empty and the module below has no directives, as the settings are read from the
// proxy's own location configuration. The module is still needed for its ctx_index, which gives
// the request a context slot, and for its address, which serves as the buffer tag.
static vln_http_module_t  vln_http_proxy_v2_module_ctx = {
    NULL,                                  /* preconfiguration */
    NULL,                                  /* postconfiguration */
    NULL,                                  /* create main configuration */
    NULL,                                  /* init main configuration */
    NULL,                                  /* create server configuration */
    NULL,                                  /* merge server configuration */
    NULL,                                  /* create location configuration */
    NULL                                   /* merge location configuration */
};


vln_module_t  vln_http_proxy_v2_module = {
    VLN_MODULE_V1,
    &vln_http_proxy_v2_module_ctx,         /* module context */
    NULL,                                  /* module directives */
    VLN_HTTP_MODULE,                       /* module type */
    NULL,                                  /* init master */
    NULL,                                  /* init module */
    NULL,                                  /* init process */
    NULL,                                  /* init thread */
    NULL,                                  /* exit thread */
    NULL,                                  /* exit process */
    NULL,                                  /* exit master */
    VLN_MODULE_V1_PADDING
};


// Fills the request's upstream with callbacks from three places: cache key, URL and redirect
// handling from the proxy, reply parsing from the gRPC framing, and request building from this
// module. Failures before the body is read return 500.
vln_int_t
vln_http_proxy_v2_handler(vln_http_request_t *r)
{
    vln_int_t                   rc;
    vln_event_pipe_t           *p;
    vln_http_upstream_t        *u;
    vln_http_proxy_v2_ctx_t    *ctx;
    vln_http_proxy_loc_conf_t  *plcf;

    if (vln_http_upstream_create(r) != VLN_OK) {
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    ctx = (vln_http_proxy_v2_ctx_t *)
              vln_pcalloc(r->pool, sizeof(vln_http_proxy_v2_ctx_t));
    if (ctx == NULL) {
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    // The zeroed context would claim a known length of 0, so -1 marks the length as unknown until
    // create_request decides it.
    ctx->proxy.internal_body_length = -1;
    ctx->h2.request = r;
    ctx->h2.proxy = 1;

    // One allocation fills three slots. Shared proxy code looks under the proxy module and the
    // framing under the gRPC module, so each finds its own part without knowing of the other,
    // while create_request reaches both through this module's slot. The two inner pointers live
    // exactly as long as the whole.
    r->ctx[vln_http_proxy_v2_module.ctx_index] = ctx;
    r->ctx[vln_http_proxy_module.ctx_index] = &ctx->proxy;
    r->ctx[vln_http_grpc_module.ctx_index] = &ctx->h2;

    plcf = (vln_http_proxy_loc_conf_t *)
               r->loc_conf[vln_http_proxy_module.ctx_index];

    u = r->upstream;

    /* the request writer stays on after the header: acknowledgements */
    plcf->upstream.preserve_output = 1;

    // Without proxy_lengths the target holds no variables, so the values prepared with the
    // configuration are used as they are. Otherwise the target is evaluated for this request, and
    // a failure ends it with 500.
    if (plcf->proxy_lengths == NULL) {
        ctx->proxy.vars = plcf->vars;
        u->schema = plcf->vars.schema;
        u->ssl = plcf->ssl.enable ? 1 : 0;

    } else if (vln_http_proxy_eval(r, &ctx->proxy, plcf) != VLN_OK) {
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    // The protocol name to offer in the TLS handshake. It is set whether or not this upstream uses
    // TLS.
    vln_str_set(&u->ssl_alpn, VLN_HTTP_V2_ALPN_PROTO);

    u->output.tag = (vln_buf_tag_t) &vln_http_proxy_v2_module;
    u->conf = &plcf->upstream;

    u->caches = &((vln_http_proxy_main_conf_t *)
                      r->main_conf[vln_http_proxy_module.ctx_index])->caches;

    u->create_key = vln_http_proxy_create_key;
    u->create_request = vln_http_proxy_v2_create_request;
    u->reinit_request = vln_http_grpc_reinit_request;
    u->process_header = vln_http_grpc_process_header;
    u->abort_request = vln_http_proxy_v2_abort_request;
    u->finalize_request = vln_http_proxy_v2_finalize_request;

    // The rewrite hooks are set only where the location has rules, so other locations do not pay
    // for a call per header.
    if (vln_http_proxy_rewrite_has_redirects(&plcf->rewrite)) {
        u->rewrite_redirect = vln_http_proxy_rewrite_redirect;
    }

    if (vln_http_proxy_rewrite_has_cookies(&plcf->rewrite)) {
        u->rewrite_cookie = vln_http_proxy_rewrite_cookie;
    }

    u->buffering = plcf->upstream.buffering;

    p = (vln_event_pipe_t *) vln_pcalloc(r->pool, sizeof(vln_event_pipe_t));
    if (p == NULL) {
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    // Both ways of relaying are prepared here: the pipe's filter serves the buffered one, and the
    // upstream's input_filter pair below serves the unbuffered one. All of them get the request as
    // context and look up the stream's state from it.
    p->input_filter = vln_http_proxy_v2_copy_filter;
    p->input_ctx = r;
    u->pipe = p;

    u->input_filter_init = vln_http_proxy_v2_filter_init;
    u->input_filter = vln_http_proxy_v2_filter;
    u->input_filter_ctx = r;

    u->output.output_filter = vln_http_grpc_body_output_filter;
    u->output.filter_ctx = r;

    u->accel = 1;

    // Streaming makes sense only when the client's own body is what goes upstream. With a
    // configured body, or with body passing off, there is nothing to stream. The create_request
    // function reads this flag again to choose how the body is attached.
    if (!plcf->upstream.request_buffering
        && plcf->body == NULL
        && plcf->upstream.pass_request_body)
    {
        r->request_body_no_buffering = 1;
    }

    // The exchange starts from the callback given here, so everything above must be set before
    // this call. A result below 300 is turned into VLN_DONE, since the request goes on through
    // that callback.
    rc = vln_http_read_client_request_body(r, vln_http_upstream_init);

    if (rc >= VLN_HTTP_SPECIAL_RESPONSE) {
        return rc;
    }

    return VLN_DONE;
}


// Collects method, path, authority, header rows and body into rq, then lets the framing write them
// all in one call at the end.
static vln_int_t
vln_http_proxy_v2_create_request(vln_http_request_t *r)
{
    vln_str_t                   body;
    vln_http_upstream_t        *u;
    vln_http_proxy_v2_ctx_t    *ctx;
    vln_http_grpc_request_t     rq;
    vln_http_proxy_loc_conf_t  *plcf;

    u = r->upstream;

    plcf = (vln_http_proxy_loc_conf_t *)
               r->loc_conf[vln_http_proxy_module.ctx_index];
    ctx = (vln_http_proxy_v2_ctx_t *)
              r->ctx[vln_http_proxy_v2_module.ctx_index];

    // Fields that no branch below sets must read as absent, above all the three alternative body
    // fields.
    vln_memzero(&rq, sizeof(vln_http_grpc_request_t));

    // A method already set in the upstream wins over the configured one, and the client's own is
    // the last resort.
    if (u->method.len) {
        rq.method = u->method;

    } else if (plcf->method) {
        if (vln_http_complex_value(r, plcf->method, &rq.method) != VLN_OK) {
            return VLN_ERROR;
        }

    } else {
        rq.method = r->method_name;
    }

    // A configured method made of variables can evaluate to an empty string, which cannot be sent
    // as a request method.
    if (rq.method.len == 0) {
        vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                      "empty method to proxy");
        return VLN_ERROR;
    }

    // The length is tested first, because comparing four characters alone would also accept a
    // longer method such as "HEADX". Proxy and framing keep separate state, so both must learn
    // that no response body will follow.
    if (rq.method.len == 4
        && vln_strncasecmp(rq.method.data, (u_char *) "HEAD", 4) == 0)
    {
        ctx->proxy.head = 1;
        ctx->h2.head = 1;
    }

    switch (vln_http_proxy_request_uri(r, plcf, &ctx->proxy, &rq.path)) {
    case VLN_OK:
        break;
    case VLN_DECLINED:
        vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                      "zero length URI to proxy");
        return VLN_ERROR;
    default:
        return VLN_ERROR;
    }

    u->uri = rq.path;

    body.len = 0;

    if (plcf->body) {
        if (vln_http_complex_value(r, plcf->body, &body) != VLN_OK) {
            return VLN_ERROR;
        }

        ctx->proxy.internal_body_length = body.len;
        // This points to a local variable, so the framing must be done with it before this
        // function returns.
        rq.set_body = &body;

    } else if (r->headers_in.chunked && r->reading_body) {
        ctx->proxy.internal_body_length = -1;

    } else if (plcf->upstream.pass_request_body) {
        ctx->proxy.internal_body_length = r->headers_in.content_length_n;

    } else {
        ctx->proxy.internal_body_length = -1;
    }

    rq.host = plcf->host_set ? NULL : &ctx->proxy.vars.host_header;
    // Rows and hash describe one table and must be switched together. Mixing the two tables would
    // pair the rows with a lookup built for others.
    if (u->cacheable) {
        rq.rows = plcf->headers_cache.rows;
        rq.hash = &plcf->headers_cache.hash;

    } else {
        rq.rows = plcf->headers.rows;
        rq.hash = &plcf->headers.hash;
    }
    rq.pass_headers = plcf->upstream.pass_request_headers;
    rq.hop_fields = 1;

    // While the body is streamed it may be incomplete here, so it is only announced. Otherwise the
    // buffers already read are attached. A configured body has gone into set_body above and
    // excludes both.
    if (plcf->body == NULL && plcf->upstream.pass_request_body) {
        if (r->request_body_no_buffering) {
            rq.body_follows = 1;

        } else {
            rq.body = u->request_bufs;
        }
    }

    return vln_http_grpc_build_request(r, &rq);
}


// Turns each piece of body data into a buffer that points into the read buffer, without copying,
// and appends it to the pipe's input list. Frame headers and other bytes between the pieces are
// left out.
vln_int_t
vln_http_proxy_v2_copy_filter(vln_event_pipe_t *p, vln_buf_t *buf)
{
    vln_int_t             rc;
    vln_buf_t            *b, **prev;
    vln_str_t             run;
    vln_chain_t          *cl;
    vln_http_request_t   *r;
    vln_http_grpc_ctx_t  *ctx;

    r = (vln_http_request_t *) p->input_ctx;
    ctx = (vln_http_grpc_ctx_t *) r->ctx[vln_http_grpc_module.ctx_index];

    if (buf->pos == buf->last) {
        return VLN_OK;
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "http proxy filter bytes:%z", buf->last - buf->pos);

    b = NULL;
    prev = &buf->shadow;

    // Each turn takes one run of data. VLN_DONE ends the body and sets the pipe's remaining length
    // to 0, while VLN_AGAIN means this buffer is used up and the next one continues. Runs found
    // before either result stay queued.
    for ( ;; ) {
        rc = vln_http_grpc_parse_body(r, ctx, buf, &run);

        if (rc == VLN_ERROR) {
            return VLN_ERROR;
        }

        if (rc == VLN_DONE) {
            p->length = 0;
            break;
        }

        if (rc == VLN_AGAIN) {
            break;
        }

        /* a run of DATA: a shadow of the read buffer */

        cl = vln_chain_get_free_buf(p->pool, &p->free);
        if (cl == NULL) {
            return VLN_ERROR;
        }

        b = cl->buf;

        // The buffer may come from the free list, so flags and links of its last use must be
        // cleared.
        vln_memzero(b, sizeof(vln_buf_t));

        b->pos = run.data;
        b->last = run.data + run.len;
        // The bounds are those of the whole read buffer, while pos and last cover just this run.
        b->start = buf->start;
        b->end = buf->end;
        b->tag = p->tag;
        b->temporary = 1;
        b->recycled = 1;

        *prev = b;
        prev = &b->shadow;

        vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                      "http proxy copy buf %p", b->pos);

        // The tail pointer is followed only while the list has entries. For an empty list the head
        // is set instead, since last_in may be left over from entries already taken.
        if (p->in) {
            *p->last_in = cl;

        } else {
            p->in = cl;
        }

        p->last_in = &cl->next;
    }

    // Closes the chain of shadows. With two runs, buf leads to the first, the first to the second,
    // and the second back to buf with last_shadow set. That mark shows which piece must be
    // finished before the read buffer's memory can be used again.
    if (b) {
        b->shadow = buf;
        b->last_shadow = 1;

        vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                      "input buf %p %z", b->pos, b->last - b->pos);

        return VLN_OK;
    }

    /* nothing of the buffer is body: it is free again */

    return vln_event_pipe_add_free_buf(p, buf);
}


/* The framing's body filters, called with the request (the pipe's
 * context and the unbuffered relay's alike). */
static vln_int_t
vln_http_proxy_v2_filter_init(void *data)
{
    vln_http_request_t  *r = (vln_http_request_t *) data;

    return vln_http_grpc_filter_init(r->ctx[vln_http_grpc_module.ctx_index]);
}


static vln_int_t
vln_http_proxy_v2_filter(void *data, ssize_t bytes)
{
    vln_http_request_t  *r = (vln_http_request_t *) data;

    return vln_http_grpc_filter(r->ctx[vln_http_grpc_module.ctx_index],
                                bytes);
}


// Only logs: the contexts come from the request's pool, so nothing is released here.
static void
vln_http_proxy_v2_abort_request(vln_http_request_t *r)
{
    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "abort proxy http2 request");
}


static void
vln_http_proxy_v2_finalize_request(vln_http_request_t *r, vln_int_t rc)
{
    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "finalize proxy http2 request");

    // Control frames still waiting are written only after a successful end. After a failure
    // nothing more is sent from here.
    if (rc == VLN_OK) {
        vln_http_grpc_flush_control(r, (vln_http_grpc_ctx_t *)
                                    r->ctx[vln_http_grpc_module.ctx_index]);
    }
}
