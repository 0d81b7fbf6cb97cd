/*
 * A protocol module of the test build on the upstream cycle:
 *
 *     test_upstream TARGET [ssl];
 *
 * TARGET is host:port, an `upstream` name, or a text with variables
 * evaluated per request.  The request is the line "METHOD URI LENGTH"
 * (LENGTH -1 for a body of unknown length) and LF, then the body; the
 * answer an HTTP/1.x status line and header lines (known ones through
 * the upstream header table), then a body by Content-Length or up to the
 * close.  103 gives early hints.  A response whose length ended exactly
 * leaves the connection to the group's cache.
 *
 * The common upstream directives come under the prefix test_upstream_,
 * with test_upstream_alpn LIST (comma-separated protocol names), and the
 * proxy's rewriting directives as test_upstream_redirect,
 * test_upstream_cookie_domain, _cookie_path and _cookie_flags (the
 * "default" redirect takes TARGET as the URL, without a URI part).
 */
#include "vln_http_upstream_common.h"
#include "vln_http_core_handlers.h"
#include "vln_http_proxy_rewrite.h"

#if VLN_TEST_HANDLER

// Plugs a small line-based protocol into the common upstream code. While the configuration is
// read, the directive either names a fixed upstream or compiles a target with variables, and the
// merge fills in defaults. For each request the handler creates the upstream object, attaches the
// callbacks and lets the reading of the client's body start the upstream. The callbacks then build
// the request, parse the answer's status and headers, set the body's length and decide whether the
// connection can be used again. Parsing can stop and resume between reads, so its position is kept
// in the request's state and in a context that a retry must reset.
typedef struct {
    vln_http_upstream_conf_t       upstream;
    vln_http_upstream_ssl_conf_t   ssl;

    // Set only when TARGET has variables; the handler then evaluates it for each request.
    // Otherwise upstream.upstream is set, and a directive that finds either one set is a
    // duplicate.
    vln_array_t                   *target_lengths;
    vln_array_t                   *target_values;

    // Without a value the request's unparsed URI is the key.
    vln_http_complex_value_t       cache_key;

    vln_http_proxy_rewrite_conf_t  rewrite;
} vln_http_test_upstream_loc_conf_t;


// One list for the whole http block; the handler hands its address to each request's upstream.
typedef struct {
    vln_array_t                    caches;  /* vln_http_file_cache_t * */
} vln_http_test_upstream_main_conf_t;


// How far the status line of one answer has been parsed. Zeroed at allocation, before a retry and
// after early hints.
typedef struct {
    vln_http_status_t              status;
    // Tells a repeated call of the header parser to go straight on with the header lines.
    vln_uint_t                     status_done;
} vln_http_test_upstream_ctx_t;


static char *vln_http_test_upstream(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);
static char *vln_http_test_upstream_alpn(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);
static void *vln_http_test_upstream_create_main_conf(vln_conf_t *cf);
static void *vln_http_test_upstream_create_loc_conf(vln_conf_t *cf);
static char *vln_http_test_upstream_merge_loc_conf(vln_conf_t *cf,
    void *parent, void *child);


// Declared ahead of its definition because the command table below takes its address.
extern vln_module_t  vln_http_test_upstream_module;


// The two own rows have offset 0 because their handlers work on the whole location configuration.
// The macros add the shared directives under the given prefix and are told by offsetof where this
// module keeps their settings.
static vln_command_t  vln_http_test_upstream_commands[] = {

    { vln_string("test_upstream"),
      VLN_HTTP_LOC_CONF|VLN_CONF_TAKE12,
      vln_http_test_upstream,
      VLN_HTTP_LOC_CONF_OFFSET,
      0,
      NULL },

    { vln_string("test_upstream_alpn"),
      VLN_HTTP_UPSTREAM_HSL|VLN_CONF_TAKE1,
      vln_http_test_upstream_alpn,
      VLN_HTTP_LOC_CONF_OFFSET,
      0,
      NULL },

    VLN_HTTP_UPSTREAM_COMMANDS("test_upstream"),

    VLN_HTTP_UPSTREAM_CACHE_COMMANDS("test_upstream",
        &vln_http_test_upstream_module,
        offsetof(vln_http_test_upstream_main_conf_t, caches),
        offsetof(vln_http_test_upstream_loc_conf_t, cache_key),
        &vln_http_upstream_next_upstream_masks),

    VLN_HTTP_UPSTREAM_SSL_COMMANDS("test_upstream",
        offsetof(vln_http_test_upstream_loc_conf_t, ssl)),

    VLN_HTTP_PROXY_REWRITE_ROWS("test_upstream",
        offsetof(vln_http_test_upstream_loc_conf_t, rewrite)),

    vln_null_command
};


static vln_http_module_t  vln_http_test_upstream_module_ctx = {
    NULL,                                  /* preconfiguration */
    NULL,                                  /* postconfiguration */
    vln_http_test_upstream_create_main_conf,
    NULL,                                  /* init main configuration */
    NULL,                                  /* create server configuration */
    NULL,                                  /* merge server configuration */
    vln_http_test_upstream_create_loc_conf,
    vln_http_test_upstream_merge_loc_conf
};


vln_module_t  vln_http_test_upstream_module = {
    VLN_MODULE_V1,
    &vln_http_test_upstream_module_ctx,    /* module context */
    vln_http_test_upstream_commands,       /* module directives */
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


// Default list of answer headers kept from the client, handed to the common merge. The null string
// ends it, so new names go before that entry.
static vln_str_t  vln_http_test_upstream_hide_headers[] = {
    vln_string("Date"),
    vln_string("Server"),
    vln_string("X-Pad"),
    vln_string("X-Accel-Expires"),
    vln_string("X-Accel-Redirect"),
    vln_string("X-Accel-Limit-Rate"),
    vln_string("X-Accel-Buffering"),
    vln_string("X-Accel-Charset"),
    vln_null_string
};


// Default place for temporary files, with subdirectory levels of one and two characters; the merge
// applies it.
static vln_path_init_t  vln_http_test_upstream_temp_path = {
    vln_string("temp/test_upstream_temp"), { 1, 2, 0 }
};


// Builds the chain to send: a buffer with the request line, then copies of the body's buffers. The
// result replaces u->request_bufs.
static vln_int_t
vln_http_test_upstream_create_request(vln_http_request_t *r)
{
    u_char               *p;
    size_t                len;
    vln_str_t             method;
    vln_buf_t            *b, *nb;
    vln_chain_t          *cl, *body, **ll;
    vln_http_upstream_t  *u;

    u = r->upstream;

    // The upstream code can ask for another method than the client's; that one wins when it is
    // set.
    method = u->method.len ? u->method : r->method_name;

    // Room for the method, a blank, the URI, a blank, the longest decimal offset and the LF. "GET
    // /a 5" and its LF take 9 bytes, and the rest of the number's room stays unused.
    len = method.len + 1 + r->unparsed_uri.len + 1 + VLN_OFF_T_LEN + 1;

    b = vln_create_temp_buf(r->pool, len);
    if (b == NULL) {
        return VLN_ERROR;
    }

    p = vln_cpymem(b->last, method.data, method.len);
    *p++ = ' ';
    p = vln_cpymem(p, r->unparsed_uri.data, r->unparsed_uri.len);
    // Moving b->last makes the buffer cover exactly the bytes written, not the size reserved.
    b->last = vln_sprintf(p, " %O\n", r->headers_in.content_length_n);

    cl = vln_alloc_chain_link(r->pool);
    if (cl == NULL) {
        return VLN_ERROR;
    }

    cl->buf = b;
    cl->next = NULL;
    // ll is the place where the next link is to be stored, so the loop appends without treating
    // the first body link as a special case.
    ll = &cl->next;

    /* the body links are copied, so that a retry rewinds them to the
     * bytes of the body alone */

    for (body = u->request_bufs; body; body = body->next) {
        nb = vln_calloc_buf(r->pool);
        *ll = vln_alloc_chain_link(r->pool);
        // Both allocations are tested together; links made before a failure belong to the
        // request's pool and need no undoing.
        if (nb == NULL || *ll == NULL) {
            return VLN_ERROR;
        }

        *nb = *body->buf;
        // A rewind sets pos back to start. The original's start may lie before the body, for
        // instance where a buffer also holds the client's header, and those bytes would then be
        // sent too.
        nb->start = nb->pos;
        // The copy must not pass for the buffer that the original shadows.
        nb->shadow = NULL;

        (*ll)->buf = nb;
        (*ll)->next = NULL;
        ll = &(*ll)->next;
    }

    /* a TLS connection buffers its writes until a flush */
    for (body = cl; body->next; body = body->next) { /* void */ }
    // Set on the last buffer of the chain, which is the request line's own when there is no body.
    body->buf->flush = 1;

    u->request_bufs = cl;

    // The status line parser keeps its position here and has to begin at its first state.
    r->state = 0;

    return VLN_OK;
}


/* The cache key: test_upstream_cache_key, or the request's URI. */
static vln_int_t
vln_http_test_upstream_create_key(vln_http_request_t *r)
{
    vln_str_t                          *key;
    vln_http_test_upstream_loc_conf_t  *tlcf;

    tlcf = (vln_http_test_upstream_loc_conf_t *)
               r->loc_conf[vln_http_test_upstream_module.ctx_index];

    // The key directive was given, or inherited by the merge: its text is evaluated for this
    // request.
    if (tlcf->cache_key.value.data) {
        return vln_http_upstream_cache_push_key(r, &tlcf->cache_key);
    }

    key = (vln_str_t *) vln_array_push(&r->cache->keys);
    if (key == NULL) {
        return VLN_ERROR;
    }

    *key = r->unparsed_uri;

    return VLN_OK;
}


// Called before the request goes to another server: what was parsed of the failed answer is
// dropped, so the next one starts at its status line.
static vln_int_t
vln_http_test_upstream_reinit_request(vln_http_request_t *r)
{
    vln_http_test_upstream_ctx_t  *ctx;

    ctx = (vln_http_test_upstream_ctx_t *)
              r->ctx[vln_http_test_upstream_module.ctx_index];

    vln_memzero(ctx, sizeof(vln_http_test_upstream_ctx_t));
    r->state = 0;

    return VLN_OK;
}


/* One header line of the answer into headers_in, through the known
 * headers' handlers.  VLN_OK, or their result. */
static vln_int_t
vln_http_test_upstream_header_line(vln_http_request_t *r)
{
    vln_header_line_t              *h;
    vln_http_upstream_t            *u;
    vln_http_upstream_header_t     *hh;
    vln_http_upstream_main_conf_t  *umcf;

    u = r->upstream;

    // The list's entry is filled from the positions the header parser left in r, which hold only
    // until the next line is parsed.
    h = (vln_header_line_t *) vln_list_push(&u->headers_in.headers);
    if (h == NULL) {
        return VLN_ERROR;
    }

    h->hash = r->header_hash;
    h->next = NULL;

    h->name.len = r->header_name_end - r->header_name_start;
    h->value.len = r->header_end - r->header_start;

    // One block holds the name, a NUL, the value, a NUL and the lowercase name. "Age: 10" takes
    // 3+1+2+1+3 = 10 bytes, with the value at offset 4 and the lowercase name at 7; that last part
    // has no NUL, so use it with its length.
    h->name.data = (u_char *) vln_pnalloc(r->pool,
                                          h->name.len + 1 + h->value.len + 1
                                          + h->name.len);
    if (h->name.data == NULL) {
        return VLN_ERROR;
    }

    h->value.data = h->name.data + h->name.len + 1;
    h->lowcase_name = h->value.data + h->value.len + 1;

    // Copied, so that the entry does not depend on the read buffer.
    vln_memcpy(h->name.data, r->header_name_start, h->name.len);
    h->name.data[h->name.len] = '\0';
    vln_memcpy(h->value.data, r->header_start, h->value.len);
    h->value.data[h->value.len] = '\0';

    // The parser has already lowered the name if its count matches the length. Otherwise its
    // buffer does not hold the whole name, and the copy is lowered here.
    if (h->name.len == r->lowcase_index) {
        vln_memcpy(h->lowcase_name, r->lowcase_header, h->name.len);

    } else {
        vln_strlow(h->lowcase_name, h->name.data, h->name.len);
    }

    umcf = (vln_http_upstream_main_conf_t *)
               r->main_conf[vln_http_upstream_module.ctx_index];

    // The table is looked up by the lowercase name, so the case the server used does not matter.
    hh = (vln_http_upstream_header_t *)
             vln_hash_find(&umcf->headers_in_hash, h->hash, h->lowcase_name,
                           h->name.len);

    // A known header's handler records its meaning in headers_in. An unknown one needs nothing
    // more than its place in the list.
    if (hh) {
        return hh->handler(r, h, hh->offset);
    }

    return VLN_OK;
}


/* Whether the request went upstream as HEAD (a cached HEAD goes as GET). */
static vln_uint_t
vln_http_test_upstream_head(vln_http_request_t *r)
{
    vln_http_upstream_t  *u;

    u = r->upstream;

    // An overriding method decides alone; r->method still holds the client's and would give the
    // wrong answer for a cached HEAD.
    if (u->method.len) {
        return u->method.len == 4
               && vln_strncmp(u->method.data, "HEAD", 4) == 0;
    }

    return (r->method & VLN_HTTP_HEAD) ? 1 : 0;
}


// Called again whenever more of the answer has been read. VLN_AGAIN asks for more bytes, and the
// next call resumes where this one stopped.
static vln_int_t
vln_http_test_upstream_process_header(vln_http_request_t *r)
{
    vln_int_t                      rc;
    vln_http_upstream_t           *u;
    vln_http_test_upstream_ctx_t  *ctx;

    u = r->upstream;

    ctx = (vln_http_test_upstream_ctx_t *)
              r->ctx[vln_http_test_upstream_module.ctx_index];

    if (!ctx->status_done) {
        rc = vln_http_parse_status_line(r, &u->buffer, &ctx->status);

        if (rc == VLN_AGAIN) {
            return VLN_AGAIN;
        }

        if (rc == VLN_ERROR) {
            vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                          "upstream sent no valid HTTP/1.0 header");
            return VLN_HTTP_UPSTREAM_INVALID_HEADER;
        }

        // From here on a call that resumes must not look for a status line again.
        ctx->status_done = 1;

        u->headers_in.status_n = ctx->status.code;

        if (u->state && u->state->status == 0) {
            u->state->status = ctx->status.code;
        }
        u->headers_in.status_line.len = ctx->status.end - ctx->status.start;
        // Copied to the pool with its exact length and no NUL, so it must be used together with
        // its len.
        u->headers_in.status_line.data = (u_char *)
            vln_pnalloc(r->pool, u->headers_in.status_line.len);
        if (u->headers_in.status_line.data == NULL) {
            return VLN_ERROR;
        }

        vln_memcpy(u->headers_in.status_line.data, ctx->status.start,
                   u->headers_in.status_line.len);

        // The header line parser uses the same state field and must not start from the status
        // parser's last value.
        r->state = 0;
    }

    for ( ;; ) {

        rc = vln_http_parse_header_line(r, &u->buffer, 1);

        // A whole line was read: it is stored and the loop goes on, as the buffer may hold
        // several.
        if (rc == VLN_OK) {
            rc = vln_http_test_upstream_header_line(r);

            if (rc != VLN_OK) {
                return rc;
            }

            continue;
        }

        if (rc == VLN_HTTP_PARSE_HEADER_DONE) {
            // The empty line was reached; u->buffer.pos now stands at the first byte after the
            // header.
            break;
        }

        if (rc == VLN_AGAIN) {
            return VLN_AGAIN;
        }

        vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                      "upstream sent invalid header");

        return VLN_HTTP_UPSTREAM_INVALID_HEADER;
    }

    // Cleared so that another header, such as the one following a 103, can be parsed from the
    // start.
    r->state = 0;

    if (u->headers_in.status_n == VLN_HTTP_EARLY_HINTS) {
        // Early hints are followed by the real answer, so the status is forgotten and the next
        // call reads a new status line.
        ctx->status_done = 0;
        vln_memzero(&ctx->status, sizeof(vln_http_status_t));
        return VLN_HTTP_UPSTREAM_EARLY_HINTS;
    }

    if (u->headers_in.status_n == VLN_HTTP_SWITCHING_PROTOCOLS) {
        // After a 101 the connection carries another protocol. The return comes before the
        // keepalive test, so the connection is not marked reusable here.
        u->upgrade = 1;
        u->headers_in.content_length_n = 0;
        return VLN_OK;
    }

    /*
     * A response without a body leaves the connection reusable here: a
     * header-only answer to the client never reaches the body filters.
     * Bytes after such a header are no part of it.
     */
    if (vln_http_test_upstream_head(r)
        || u->headers_in.status_n == VLN_HTTP_NO_CONTENT
        || u->headers_in.status_n == VLN_HTTP_NOT_MODIFIED
        || u->headers_in.content_length_n == 0)
    {
        // Reusable only if the server did not announce a close and nothing follows the header. A
        // 204 with 3 stray bytes has pos short of last and is not reused.
        u->keepalive = !u->headers_in.connection_close
                       && u->buffer.pos == u->buffer.last;
    }

    return VLN_OK;
}


/*
 * The body's length for the relay: Content-Length, none for a HEAD
 * request, a 204 or a 304, or up to the close.  A connection is left
 * reusable once a known length ended exactly with the bytes read and the
 * server did not say "Connection: close".
 */
static vln_int_t
vln_http_test_upstream_input_filter_init(void *data)
{
    vln_off_t             length;
    vln_http_request_t   *r;
    vln_http_upstream_t  *u;

    r = (vln_http_request_t *) data;
    u = r->upstream;

    length = u->headers_in.content_length_n;

    // Such an answer may still state a length: a HEAD reply with Content-Length 500 has no body,
    // and waiting for 500 bytes would hang until the timeout or the close.
    if (vln_http_test_upstream_head(r)
        || u->headers_in.status_n == VLN_HTTP_NO_CONTENT
        || u->headers_in.status_n == VLN_HTTP_NOT_MODIFIED)
    {
        length = 0;
    }

    // Each relay mode keeps its own count. -1 stays as it is and means that the body runs to the
    // close.
    if (u->buffering) {
        u->pipe->length = length;

    } else {
        u->length = length;
    }

    return VLN_OK;
}


// Wraps the pipe's copy filter for buffered answers and settles the reuse of the connection from
// the length that is left.
static vln_int_t
vln_http_test_upstream_copy_filter(vln_event_pipe_t *p, vln_buf_t *buf)
{
    vln_int_t             rc;
    vln_http_request_t   *r;
    vln_http_upstream_t  *u;

    r = (vln_http_request_t *) p->input_ctx;
    u = r->upstream;

    // Only the close ends such a body, so there is no connection left to reuse and keepalive is
    // not touched.
    if (p->length == -1) {
        return vln_event_pipe_copy_input_filter(p, buf);
    }

    if (buf->last - buf->pos > p->length) {
        /* bytes past the length: the connection is not reused */
        u->keepalive = 0;
        return vln_event_pipe_copy_input_filter(p, buf);
    }

    rc = vln_event_pipe_copy_input_filter(p, buf);

    // The copy filter has lowered p->length. For a length of 10 in reads of 6 and 4 it is 4 after
    // the first and 0 after the second, which allows the reuse.
    if (p->length == 0 && rc == VLN_OK) {
        u->keepalive = !u->headers_in.connection_close;
    }

    return rc;
}


// The same decision for unbuffered answers, where the count is u->length and data is the request
// itself.
static vln_int_t
vln_http_test_upstream_non_buffered_filter(void *data, ssize_t bytes)
{
    vln_int_t             rc;
    vln_off_t             before;
    vln_http_request_t   *r;
    vln_http_upstream_t  *u;

    r = (vln_http_request_t *) data;
    u = r->upstream;

    // Kept because the common filter changes u->length, and the comparison below needs the value
    // from before this read.
    before = u->length;

    rc = vln_http_upstream_non_buffered_filter(data, bytes);

    if (before == -1 || rc != VLN_OK) {
        return rc;
    }

    // True only for a read that ends the body exactly. With 10 bytes left, a read of 6 is not the
    // end yet and one of 12 has bytes too many; both clear the flag.
    u->keepalive = (bytes == before) && !u->headers_in.connection_close;

    return rc;
}


// Supplies this location's rewrite rules, which the upstream code's callback does not carry.
// Attached only when there are redirect rules.
static vln_int_t
vln_http_test_upstream_rewrite_redirect(vln_http_request_t *r,
    vln_header_line_t *h, size_t prefix)
{
    vln_http_test_upstream_loc_conf_t  *tlcf;

    tlcf = (vln_http_test_upstream_loc_conf_t *)
               r->loc_conf[vln_http_test_upstream_module.ctx_index];

    return vln_http_proxy_rewrite_location(r, &tlcf->rewrite, h, prefix);
}


// The counterpart for Set-Cookie, attached only when there are cookie rules.
static vln_int_t
vln_http_test_upstream_rewrite_cookie(vln_http_request_t *r,
    vln_header_line_t *h)
{
    vln_http_test_upstream_loc_conf_t  *tlcf;

    tlcf = (vln_http_test_upstream_loc_conf_t *)
               r->loc_conf[vln_http_test_upstream_module.ctx_index];

    return vln_http_proxy_rewrite_set_cookie(r, &tlcf->rewrite, h);
}


// The protocol has nothing of its own to undo, but the callback slot is filled all the same.
static void
vln_http_test_upstream_abort_request(vln_http_request_t *r)
{
    (void) r;
}


// The context comes from the request's pool and goes with it, so only a debug line is left to do.
static void
vln_http_test_upstream_finalize_request(vln_http_request_t *r, vln_int_t rc)
{
    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "finalize test upstream request %i", rc);
}


/* The evaluated target: an address with a port, or a name and port. */
static vln_int_t
vln_http_test_upstream_eval(vln_http_request_t *r,
    vln_http_test_upstream_loc_conf_t *tlcf)
{
    u_char                        *colon;
    vln_int_t                      port;
    vln_str_t                      target;
    vln_addr_t                     addr;
    vln_http_upstream_t           *u;
    vln_http_upstream_resolved_t  *ur;

    u = r->upstream;

    // Only the arrays' elements are passed, without a count, so the codes have to carry their own
    // end marks; see the complete_ flags in the directive.
    if (vln_http_script_run(r, &target, tlcf->target_lengths->elts, 0,
                            tlcf->target_values->elts)
        == NULL)
    {
        return VLN_ERROR;
    }

    ur = (vln_http_upstream_resolved_t *)
             vln_pcalloc(r->pool, sizeof(vln_http_upstream_resolved_t));
    if (ur == NULL) {
        return VLN_ERROR;
    }

    u->resolved = ur;

    if (vln_parse_addr_port(r->pool, &addr, target.data, target.len)
        == VLN_OK)
    {
        ur->sockaddr = addr.sockaddr;
        ur->socklen = addr.socklen;
        ur->name = target;
        ur->host = target;
        ur->port = vln_inet_get_port(addr.sockaddr);
        ur->naddrs = 1;
        return VLN_OK;
    }

    colon = (u_char *) vln_strlchr(target.data, target.data + target.len, ':');

    ur->host = target;
    // "backend" keeps no_port 1 and port 0, while "backend:81" is split into the host "backend"
    // and port 81.
    ur->no_port = 1;

    if (colon) {
        ur->host.len = colon - target.data;

        port = vln_atoi(colon + 1, target.data + target.len - colon - 1);
        // The lower bound also refuses a port of 0 and a negative result from a failed parse.
        if (port < 1 || port > 65535) {
            return VLN_ERROR;
        }

        ur->port = (in_port_t) port;
        ur->no_port = 0;
    }

    return VLN_OK;
}


// Sets up the upstream of one request. All callbacks and the pipe must be in place before the body
// is read, since that call may start the upstream before it returns.
static vln_int_t
vln_http_test_upstream_handler(vln_http_request_t *r)
{
    vln_int_t                           rc;
    vln_event_pipe_t                   *p;
    vln_http_upstream_t                *u;
    vln_http_test_upstream_ctx_t       *ctx;
    vln_http_test_upstream_loc_conf_t  *tlcf;
    vln_http_test_upstream_main_conf_t *tmcf;

    if (vln_http_upstream_create(r) != VLN_OK) {
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    ctx = (vln_http_test_upstream_ctx_t *)
              vln_pcalloc(r->pool, sizeof(vln_http_test_upstream_ctx_t));
    if (ctx == NULL) {
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    // The status and header callbacks fetch the context from this slot without testing it.
    r->ctx[vln_http_test_upstream_module.ctx_index] = ctx;

    tlcf = (vln_http_test_upstream_loc_conf_t *)
               r->loc_conf[vln_http_test_upstream_module.ctx_index];

    u = r->upstream;

    // A fixed target was resolved to an upstream by the directive and needs no work here.
    if (tlcf->target_lengths
        && vln_http_test_upstream_eval(r, tlcf) != VLN_OK)
    {
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    u->conf = &tlcf->upstream;
    u->output.tag = (vln_buf_tag_t) &vln_http_test_upstream_module;
    vln_str_set(&u->schema, "test://");
    u->uri = r->unparsed_uri;

    u->create_key = vln_http_test_upstream_create_key;
    u->create_request = vln_http_test_upstream_create_request;
    u->reinit_request = vln_http_test_upstream_reinit_request;
    u->process_header = vln_http_test_upstream_process_header;
    u->abort_request = vln_http_test_upstream_abort_request;
    u->finalize_request = vln_http_test_upstream_finalize_request;

    // These serve the unbuffered relay; the pipe below gets its own filter. Both are prepared
    // whichever mode is chosen at first.
    u->input_filter_init = vln_http_test_upstream_input_filter_init;
    u->input_filter = vln_http_test_upstream_non_buffered_filter;
    u->input_filter_ctx = r;

    tmcf = (vln_http_test_upstream_main_conf_t *)
               r->main_conf[vln_http_test_upstream_module.ctx_index];
    u->caches = &tmcf->caches;

    // Without rules the callback stays unset, so the rewriting is not entered for such a location.
    if (vln_http_proxy_rewrite_has_redirects(&tlcf->rewrite)) {
        u->rewrite_redirect = vln_http_test_upstream_rewrite_redirect;
    }

    if (vln_http_proxy_rewrite_has_cookies(&tlcf->rewrite)) {
        u->rewrite_cookie = vln_http_test_upstream_rewrite_cookie;
    }

    u->buffering = tlcf->upstream.buffering;
    u->ssl = tlcf->ssl.enable ? 1 : 0;
    u->ssl_alpn = tlcf->ssl.alpn;

    // Zeroed, with only the filter and its context set here. The copy filter reads input_ctx as
    // the request, so the two belong together.
    p = (vln_event_pipe_t *) vln_pcalloc(r->pool, sizeof(vln_event_pipe_t));
    if (p == NULL) {
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    p->input_filter = vln_http_test_upstream_copy_filter;
    p->input_ctx = r;
    u->pipe = p;

    // The body may be passed on while it is still arriving, which makes sense only if it is sent
    // upstream at all.
    if (!tlcf->upstream.request_buffering && tlcf->upstream.pass_request_body) {
        r->request_body_no_buffering = 1;
    }

    rc = vln_http_read_client_request_body(r, vln_http_upstream_init);

    // An error status goes back to the caller to be answered. Otherwise the request goes on
    // through the upstream callback, and VLN_DONE says that this handler has no answer of its own.
    if (rc >= VLN_HTTP_SPECIAL_RESPONSE) {
        return rc;
    }

    return VLN_DONE;
}


static char *
vln_http_test_upstream(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_url_t                           u;
    vln_str_t                          *value;
    vln_array_t                        *flushes = NULL;
    vln_http_script_compile_t           sc;
    vln_http_core_loc_conf_t           *clcf;
    vln_http_test_upstream_loc_conf_t  *tlcf;

    (void) cmd;

    tlcf = (vln_http_test_upstream_loc_conf_t *) conf;
    value = (vln_str_t *) cf->args->elts;

    // One of the two is set by an earlier directive of this location, depending on whether its
    // target had variables.
    if (tlcf->upstream.upstream || tlcf->target_lengths) {
        return (char *) "is duplicate";
    }

    // The count includes the directive's name, so 3 means that the optional parameter is there.
    if (cf->args->nelts == 3) {
        if (vln_strcmp(value[2].data, "ssl") != 0) {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                               "invalid parameter \"%V\"", &value[2]);
            return VLN_CONF_ERROR;
        }

        tlcf->ssl.enable = 1;
    }

    clcf = (vln_http_core_loc_conf_t *)
               vln_http_conf_get_module_loc_conf(cf, vln_http_core_module);
    clcf->handler = vln_http_test_upstream_handler;

    // Kept as written, because the "default" redirect is derived from it later.
    tlcf->rewrite.pass_url = value[1];

    if (vln_http_script_variables_count(&value[1])) {
        tlcf->rewrite.pass_variables = 1;

        vln_memzero(&sc, sizeof(vln_http_script_compile_t));

        sc.cf = cf;
        sc.flushes = &flushes;
        sc.source = &value[1];
        sc.lengths = &tlcf->target_lengths;
        sc.values = &tlcf->target_values;
        sc.variables = vln_http_script_variables_count(&value[1]);
        // Adds the end marks that vln_http_script_run relies on to stop.
        sc.complete_lengths = 1;
        sc.complete_values = 1;

        if (vln_http_script_compile(&sc) != VLN_OK) {
            return VLN_CONF_ERROR;
        }

        // Leaves upstream.upstream unset: the server is chosen per request by the evaluation.
        return VLN_CONF_OK;
    }

    vln_memzero(&u, sizeof(vln_url_t));

    u.url = value[1];
    // The name may be that of an upstream block, so it is not looked up as a host here.
    u.no_resolve = 1;

    tlcf->upstream.upstream = vln_http_upstream_add(cf, &u, 0);
    if (tlcf->upstream.upstream == NULL) {
        return VLN_CONF_ERROR;
    }

    return VLN_CONF_OK;
}


/* "h2,http/1.1" into the wire form of length-prefixed names. */
static char *
vln_http_test_upstream_alpn(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    u_char                             *p, *start, *last, *lenp;
    vln_str_t                          *value;
    vln_http_test_upstream_loc_conf_t  *tlcf;

    (void) cmd;

    tlcf = (vln_http_test_upstream_loc_conf_t *) conf;
    value = (vln_str_t *) cf->args->elts;

    // Tested by the pointer, which is set even for an empty list.
    if (tlcf->ssl.alpn.data) {
        return (char *) "is duplicate";
    }

    // Each comma gives way to the length byte of the name after it, and the first name needs one
    // more. "h2,http/1.1" is 11 bytes and becomes 12: 2, "h2", 8, "http/1.1".
    p = (u_char *) vln_pnalloc(cf->pool, value[1].len + 1);
    if (p == NULL) {
        return VLN_CONF_ERROR;
    }

    tlcf->ssl.alpn.data = p;

    start = value[1].data;
    last = value[1].data + value[1].len;

    while (start < last) {
        // Leaves a place for the length, which is known only after the name has been copied.
        lenp = p++;

        while (start < last && *start != ',') {
            *p++ = *start++;
        }

        // The length has to fit into one byte, and an empty name, as in "h2,,h3", is refused.
        if (p - lenp - 1 == 0 || p - lenp - 1 > 255) {
            return (char *) "has an empty or too long protocol name";
        }

        *lenp = (u_char) (p - lenp - 1);
        // Steps over the comma. After the last name it goes one past the end, which the "less
        // than" test of the loop allows for; a single trailing comma is accepted.
        start++;
    }

    tlcf->ssl.alpn.len = p - tlcf->ssl.alpn.data;

    return VLN_CONF_OK;
}


static void *
vln_http_test_upstream_create_main_conf(vln_conf_t *cf)
{
    vln_http_test_upstream_main_conf_t  *conf;

    conf = (vln_http_test_upstream_main_conf_t *)
               vln_pcalloc(cf->pool,
                           sizeof(vln_http_test_upstream_main_conf_t));
    if (conf == NULL) {
        return NULL;
    }

    // The cache directives add to this array while the configuration is read, so it must be ready
    // before any of them. It starts with room for 4 pointers.
    if (vln_array_init(&conf->caches, cf->pool, 4,
                       sizeof(vln_http_file_cache_t *))
        != VLN_OK)
    {
        return NULL;
    }

    return conf;
}


static void *
vln_http_test_upstream_create_loc_conf(vln_conf_t *cf)
{
    vln_http_test_upstream_loc_conf_t  *conf;

    conf = (vln_http_test_upstream_loc_conf_t *)
               vln_pcalloc(cf->pool, sizeof(vln_http_test_upstream_loc_conf_t));
    if (conf == NULL) {
        return NULL;
    }

    // These put the shared settings into their initial state, which the merge later combines with
    // the outer level's.
    vln_http_upstream_conf_init(&conf->upstream, "test_upstream");
    vln_http_upstream_ssl_conf_init(&conf->ssl);
    vln_http_proxy_rewrite_conf_init(&conf->rewrite);

    // Fixed for this module and set after the common initialisation, so that it does not overwrite
    // them.
    conf->upstream.pass_early_hints = 1;
    conf->upstream.change_buffering = 1;
    conf->upstream.cyclic_temp_file = 0;

    return conf;
}


// Completes a location from its outer level and the module's defaults. The first part that fails
// stops the configuration.
static char *
vln_http_test_upstream_merge_loc_conf(vln_conf_t *cf, void *parent,
    void *child)
{
    vln_http_test_upstream_loc_conf_t  *prev, *conf;
    vln_http_upstream_defaults_t        defaults;

    prev = (vln_http_test_upstream_loc_conf_t *) parent;
    conf = (vln_http_test_upstream_loc_conf_t *) child;

    defaults.temp_path = &vln_http_test_upstream_temp_path;
    defaults.hide_headers = vln_http_test_upstream_hide_headers;
    defaults.hash_max_size = 512;
    defaults.hash_bucket_size = 64;
    defaults.hash_name = "test_upstream_headers_hash";

    if (vln_http_upstream_merge_conf(cf, &conf->upstream, &prev->upstream,
                                     &defaults)
        != VLN_CONF_OK)
    {
        return VLN_CONF_ERROR;
    }

    if (vln_http_upstream_merge_cache_key(cf, &conf->upstream,
                                          &conf->cache_key, &prev->cache_key,
                                          0)
        != VLN_CONF_OK)
    {
        return VLN_CONF_ERROR;
    }

    // A location without its own list shares the outer one; the bytes are not copied, so they must
    // not be edited in place.
    if (conf->ssl.alpn.data == NULL) {
        conf->ssl.alpn = prev->ssl.alpn;
    }

    if (vln_http_proxy_rewrite_merge(cf, &conf->rewrite, &prev->rewrite)
        != VLN_CONF_OK)
    {
        return VLN_CONF_ERROR;
    }

    // Comes last, when the ALPN list and the common upstream settings it is given are already
    // merged; its result is the result of the whole merge.
    return vln_http_upstream_merge_ssl(cf, &conf->upstream, &prev->upstream,
                                       &conf->ssl, &prev->ssl);
}

#endif /* VLN_TEST_HANDLER */
