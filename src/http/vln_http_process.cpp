/*
 * From a read header to a running request: the URI's parts, the
 * virtual server of the host, the start of the phases, and the handlers
 * the connection's events run while the request is current.
 */
#include "vln_http.h"
#include "vln_event_core.h"
#include "vln_event_timer.h"
#include "modules/vln_http_ssl_module.h"


vln_int_t
vln_http_process_request_uri(vln_http_request_t *r)
{
    u_char                    *p;
    vln_http_core_srv_conf_t  *cscf;

    // args_start points just past the "?", so the extra 1 drops the mark: in "/a?b=1" it is at
    // offset 3 and the path length is 3 - 1 - 0 = 2.
    if (r->args_start) {
        r->uri.len = r->args_start - 1 - r->uri_start;
    } else {
        r->uri.len = r->uri_end - r->uri_start;
    }

    if (r->complex_uri || r->quoted_uri || r->empty_path_in_uri) {

        // With no path in the request the result gets one byte more than the raw text: for a
        // target that starts at its "?", the raw length is 0 and the buffer 1 byte.
        if (r->empty_path_in_uri) {
            r->uri.len++;
        }

        // The decoded path gets memory of its own, so the raw text stays as sent; unparsed_uri and
        // args below still point into it.
        r->uri.data = (u_char *) vln_pnalloc(r->pool, r->uri.len);
        if (r->uri.data == NULL) {
            vln_http_close_request(r, VLN_HTTP_INTERNAL_SERVER_ERROR);
            return VLN_ERROR;
        }

        cscf = (vln_http_core_srv_conf_t *)
                   r->srv_conf[vln_http_core_module.ctx_index];

        if (vln_http_parse_complex_uri(r, cscf->merge_slashes) != VLN_OK) {
            // The new buffer may be partly written, so the length is zeroed before finalising,
            // which keeps later readers of r->uri off it.
            r->uri.len = 0;

            vln_log_error(VLN_LOG_INFO, r->connection->log, 0,
                          "client sent invalid request");
            vln_http_finalize_request(r, VLN_HTTP_BAD_REQUEST);
            return VLN_ERROR;
        }

    } else {
        r->uri.data = r->uri_start;
    }

    r->unparsed_uri.len = r->uri_end - r->uri_start;
    r->unparsed_uri.data = r->uri_start;

    // Without a path the raw text can't stand in for the URI as it is, so it is marked unusable.
    r->valid_unparsed_uri = r->empty_path_in_uri ? 0 : 1;

    // For "/a.html?x=1", uri_ext is at offset 3 and args_start at 8, giving 8 - 1 - 3 = 4, "html".
    if (r->uri_ext) {
        if (r->args_start) {
            r->exten.len = r->args_start - 1 - r->uri_ext;
        } else {
            r->exten.len = r->uri_end - r->uri_ext;
        }

        r->exten.data = r->uri_ext;
    }

    // A bare trailing "?" puts args_start at uri_end, and args is then left alone.
    if (r->args_start && r->uri_end > r->args_start) {
        r->args.len = r->uri_end - r->args_start;
        r->args.data = r->args_start;
    }

    /* "name:$DATA" and the like name a stream of a file on Windows */
    if (r->uri.len > 1
        && vln_strlchr(r->uri.data, r->uri.data + r->uri.len, ':'))
    {
        // The bound p + 1 keeps the two-byte look inside the URI: "/a:$DATA" is refused with 400,
        // while "/a:" passes because nothing follows the colon.
        for (p = r->uri.data; p + 1 < r->uri.data + r->uri.len; p++) {
            if (p[0] == ':' && p[1] == '$') {
                vln_log_error(VLN_LOG_INFO, r->connection->log, 0,
                              "client sent unsafe win32 URI");
                vln_http_finalize_request(r, VLN_HTTP_BAD_REQUEST);
                return VLN_ERROR;
            }
        }
    }

    /* Windows drops trailing dots and spaces of a file name */
    p = r->uri.data + r->uri.len - 1;

    // The walk stops at the first byte, so the leading character survives: "/a. ." becomes "/a",
    // and "/..." becomes "/".
    while (p > r->uri.data) {
        if (*p == ' ' || *p == '.') {
            p--;
            continue;
        }

        break;
    }

    // The cut can change the extension, so it is worked out again from the shortened path: after
    // "/a.html." loses its dot, the part after the last dot is "html".
    if (p != r->uri.data + r->uri.len - 1) {
        r->uri.len = p + 1 - r->uri.data;
        vln_http_set_exten(r);
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "http uri: \"%V\"", &r->uri);
    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "http args: \"%V\"", &r->args);
    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "http exten: \"%V\"", &r->exten);

    return VLN_OK;
}


/* Whether the server of cscf asks clients for certificates. */
static vln_uint_t
vln_http_server_verifies(vln_http_core_srv_conf_t *cscf)
{
    return vln_http_ssl_srv_conf(cscf->ctx->srv_conf)->verify
           != VLN_HTTP_SSL_VERIFY_OFF;
}


/*
 * A TLS connection's client certificate was checked by the server of
 * the handshake: the negotiated name's, else the address's default
 * server.  A request for another server that checks certificates would
 * go unchecked, so it is refused.
 */
static vln_uint_t
vln_http_misdirected(vln_http_request_t *r, vln_int_t rc,
    vln_http_core_srv_conf_t *cscf)
{
    vln_http_connection_t  *hc;

    hc = r->http_connection;

    // Without a TLS session no certificate was checked at a handshake, so nothing can be bypassed
    // here.
    if (r->connection->ssl == NULL) {
        return 0;
    }

    // vln_http_set_virtual_server returns early when the host equals the negotiated name, so here
    // the two differ and what counts is whether the target server verifies. On VLN_DECLINED the
    // default server is that target, and cscf has to be replaced before it is read.
    if (hc->ssl_servername) {
        if (rc == VLN_DECLINED) {
            cscf = hc->addr_conf->default_server;
        }

        return vln_http_server_verifies(cscf);
    }

    // With no negotiated name the default server ran the handshake, so a request that stays on it
    // passes. rc is tested first because cscf has a meaning here only after VLN_OK.
    return rc == VLN_OK && cscf != hc->addr_conf->default_server
           && vln_http_server_verifies(cscf);
}


vln_int_t
vln_http_set_virtual_server(vln_http_request_t *r, vln_str_t *host)
{
    vln_int_t                  rc;
    vln_str_t                 *sn;
    vln_http_connection_t     *hc;
    vln_http_core_srv_conf_t  *cscf;
    vln_http_core_loc_conf_t  *clcf;

    hc = r->http_connection;
    sn = hc->ssl_servername;

    // A host equal to the negotiated name needs no lookup, and r keeps the server and location
    // records it already has.
    if (sn && sn->len == host->len
        && vln_memcmp(sn->data, host->data, sn->len) == 0)
    {
        // The name was chosen through this regex, so it is run again on behalf of r; any result
        // but VLN_OK is treated as an internal failure, not as an unknown host.
        if (hc->ssl_servername_regex
            && vln_http_regex_exec(r, hc->ssl_servername_regex, sn)
               != VLN_OK)
        {
            vln_http_close_request(r, VLN_HTTP_INTERNAL_SERVER_ERROR);
            return VLN_ERROR;
        }

        return VLN_OK;
    }

    rc = vln_http_find_virtual_server(r->connection,
                                      hc->addr_conf->virtual_names,
                                      host, r, &cscf);

    if (rc == VLN_ERROR) {
        vln_http_close_request(r, VLN_HTTP_INTERNAL_SERVER_ERROR);
        return VLN_ERROR;
    }

    // This comes before the records are switched, so a refused request is finalised under the
    // server it had until now.
    if (vln_http_misdirected(r, rc, cscf)) {
        vln_log_error(VLN_LOG_INFO, r->connection->log, 0,
                      "client attempted to request the server name "
                      "different from the one that was negotiated");
        vln_http_finalize_request(r, VLN_HTTP_MISDIRECTED_REQUEST);
        return VLN_ERROR;
    }

    // No server has this name: r goes on with its present records.
    if (rc == VLN_DECLINED) {
        return VLN_OK;
    }

    // Both records change together, and loc_conf starts at the server's own level; a mix would
    // pair one server's settings with another's locations.
    r->srv_conf = cscf->ctx->srv_conf;
    r->loc_conf = cscf->ctx->loc_conf;

    clcf = (vln_http_core_loc_conf_t *)
               r->loc_conf[vln_http_core_module.ctx_index];

    vln_http_set_connection_log(r->connection, clcf->error_log);

    return VLN_OK;
}


/*
 * The TLS checks of a request on a TLS address: a plain connection
 * (497), and the client certificate where the server asks for one
 * (495, 496).  VLN_OK, or VLN_ERROR after r was finalised.
 */
static vln_int_t
vln_http_process_request_ssl(vln_http_request_t *r)
{
    vln_int_t                 rc;
    vln_uint_t                status;
    vln_connection_t         *c;
    vln_http_ssl_srv_conf_t  *sscf;

    c = r->connection;

    // The caller has seen that the address expects TLS; c->ssl tells whether this connection
    // really has a session.
    if (c->ssl == NULL) {
        vln_log_error(VLN_LOG_INFO, c->log, 0,
                      "client sent plain HTTP request to HTTPS port");
        vln_http_finalize_request(r, VLN_HTTP_TO_HTTPS);
        return VLN_ERROR;
    }

    // The records are those of the server r uses now, so its verify mode decides, not that of the
    // handshake's server.
    sscf = vln_http_ssl_srv_conf(r->srv_conf);

    if (sscf->verify == VLN_HTTP_SSL_VERIFY_OFF) {
        return VLN_OK;
    }

    rc = vln_http_ssl_verify_client(c, sscf->verify);

    if (rc == VLN_OK) {
        return VLN_OK;
    }

    // VLN_DECLINED stands for a missing certificate; every other failure is reported as a
    // certificate error.
    status = (rc == VLN_DECLINED) ? VLN_HTTP_SSL_NO_CERT
                                  : VLN_HTTP_SSL_CERT_ERROR;

    vln_http_finalize_request(r, status);

    return VLN_ERROR;
}


void
vln_http_process_request(vln_http_request_t *r)
{
    vln_connection_t  *c;

    c = r->connection;

    // These checks go first: on failure r is already finalised, so its counters, timers and
    // handlers must not be touched any more.
    if (r->http_connection->ssl && vln_http_process_request_ssl(r) != VLN_OK) {
        return;
    }

    // The timer limited the reading of the header; left armed, it could fire while the request is
    // being processed.
    if (c->read->timer_set) {
        vln_event_timer_disarm(c->read);
    }

    (void) vln_atomic_fetch_add(vln_stat_reading, -1);
    // The flags follow the shared counters, recording which of them r is counted in at the moment.
    r->stat_reading = 0;
    (void) vln_atomic_fetch_add(vln_stat_writing, 1);
    r->stat_writing = 1;

    // Both events now go through one dispatcher, which picks the handler stored in r. Reading
    // stays blocked until something installs another read handler.
    c->read->handler = vln_http_request_handler;
    c->write->handler = vln_http_request_handler;
    r->read_event_handler = vln_http_block_reading;

    // The handlers must be in place before this call, since the phases may run at once and may
    // also finish r; r is not used afterwards.
    vln_http_handler(r);
}


void
vln_http_request_handler(vln_event_t *ev)
{
    vln_connection_t    *c;
    vln_http_request_t  *r;
    vln_http_log_ctx_t  *ctx;

    c = (vln_connection_t *) ev->data;
    r = (vln_http_request_t *) c->data;

    ctx = (vln_http_log_ctx_t *) c->log->data;
    ctx->current_request = r;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, c->log, 0,
                  "http run request: \"%V?%V\"", &r->uri, &r->args);

    // On a connection marked for closing neither handler of r is run: the request is terminated
    // under an extra reference, then the posted list is worked off.
    if (c->close) {
        r->main->count++;
        vln_http_terminate_request(r, 0);
        vln_http_run_posted_requests(c);
        return;
    }

    // For a delayed event the timer marks the end of the delay, not a silent client, so both flags
    // are cleared before a handler could take it for a timeout.
    if (ev->delayed && ev->timedout) {
        ev->delayed = 0;
        ev->timedout = 0;
    }

    if (ev->write) {
        r->write_event_handler(r);

    } else {
        r->read_event_handler(r);
    }

    // The handler may have ended r, so only c is passed on from here.
    vln_http_run_posted_requests(c);
}


void
vln_http_run_posted_requests(vln_connection_t *c)
{
    vln_http_request_t         *r;
    vln_http_log_ctx_t         *ctx;
    vln_http_posted_request_t  *pr;

    for ( ;; ) {

        // Checked on every round, because the handler just run may have closed the connection.
        if (c->destroyed) {
            return;
        }

        // Read afresh each time, since a handler may have changed the connection's current
        // request.
        r = (vln_http_request_t *) c->data;
        pr = r->main->posted_requests;

        if (pr == NULL) {
            return;
        }

        // The entry is unlinked before its handler runs, so whatever that handler posts goes onto
        // a consistent list and is picked up by a later round.
        r->main->posted_requests = pr->next;

        r = pr->request;

        ctx = (vln_http_log_ctx_t *) c->log->data;
        // Log lines written from here on belong to the posted request, not to the one that was
        // running before.
        ctx->current_request = r;

        vln_log_debug(VLN_LOG_DEBUG_HTTP, c->log, 0,
                      "http posted request: \"%V?%V\"", &r->uri, &r->args);

        r->write_event_handler(r);
    }
}


void
vln_http_block_reading(vln_http_request_t *r)
{
    vln_event_t  *rev;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "http reading blocked");

    rev = r->connection->read;

    /* a level-triggered method would report the socket on every pass */

    if ((vln_event_flags & VLN_USE_LEVEL_EVENT) && rev->active) {
        // Only an event still registered is removed; with other event methods it stays as it is.
        // If removal fails, r is closed.
        if (vln_del_event(rev, VLN_READ_EVENT, 0) != VLN_OK) {
            vln_http_close_request(r, 0);
        }
    }
}
