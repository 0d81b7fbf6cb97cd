/*
 * What error-log lines of HTTP connections add after the message: the
 * action, the client, and the server and request the line is about.
 */
#include "vln_http.h"
#include "vln_http_upstream.h"


// Appends context to an error-log message in the caller's buffer. Each write starts at p, is
// bounded by last and moves p on, and the returned pointer is the end of the text. The
// connection-level part comes first; once the context holds a request, the rest goes through
// r->log_handler, which gets only the room left and is called with the arguments
// vln_http_log_error_handler takes.
u_char *
vln_http_log_error(vln_log_t *log, u_char *buf, size_t len)
{
    u_char              *p, *last;
    vln_http_request_t  *r;
    vln_http_log_ctx_t  *ctx;

    p = buf;
    last = buf + len;

    if (log->action) {
        p = vln_slprintf(p, last, " while %s", log->action);
    }

    ctx = (vln_http_log_ctx_t *) log->data;

    p = vln_slprintf(p, last, ", client: %V", &ctx->connection->addr_text);

    r = ctx->request;

    // Without a request there is no server configuration to name, so the listening address stands
    // in for the server name.
    if (r) {
        return r->log_handler(r, ctx->current_request, p, last - p);
    }

    return vln_slprintf(p, last, ", server: %V",
                        &ctx->connection->listening->addr_text);
}


/* The request line as far as it was read, when it is not complete. */
static void
vln_http_log_partial_line(vln_http_request_t *r)
{
    u_char  *p;

    // A line already set, whether by parsing or by an earlier call here, is kept, so the scan runs
    // at most once with a result.
    if (r->request_line.data || r->request_start == NULL
        || r->header_in == NULL)
    {
        return;
    }

    for (p = r->request_start; p < r->header_in->last; p++) {
        if (*p == CR || *p == LF) {
            break;
        }
    }

    // The text is not copied: it points into the header buffer and stays on r for later log lines.
    // With "GET /a" received and no line end yet, the length is 6.
    r->request_line.len = p - r->request_start;
    r->request_line.data = r->request_start;
}


u_char *
vln_http_log_error_handler(vln_http_request_t *r, vln_http_request_t *sr,
    u_char *buf, size_t len)
{
    u_char                    *p, *last;
    vln_http_upstream_t       *u;
    vln_http_core_srv_conf_t  *cscf;

    p = buf;
    last = buf + len;

    cscf = (vln_http_core_srv_conf_t *)
               r->srv_conf[vln_http_core_module.ctx_index];

    p = vln_slprintf(p, last, ", server: %V", &cscf->server_name);

    vln_http_log_partial_line(r);

    if (r->request_line.len) {
        p = vln_slprintf(p, last, ", request: \"%V\"", &r->request_line);
    }

    if (sr && sr != r) {
        p = vln_slprintf(p, last, ", subrequest: \"%V\"", &sr->uri);
    }

    // An upstream belongs to the request that opened it, so a subrequest's own is reported rather
    // than its parent's.
    u = (sr ? sr : r)->upstream;

    if (u && u->peer.name) {
        p = vln_slprintf(p, last, ", upstream: \"%V%V%s%V\"",
                         &u->schema, u->peer.name, "", &u->uri);
    }

    if (r->headers_in.host) {
        p = vln_slprintf(p, last, ", host: \"%V\"",
                         &r->headers_in.host->value);
    }

    if (r->headers_in.referer) {
        p = vln_slprintf(p, last, ", referrer: \"%V\"",
                         &r->headers_in.referer->value);
    }

    return p;
}
