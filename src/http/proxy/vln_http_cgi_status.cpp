/*
 * The status of a CGI-style response header, shared by the FastCGI,
 * uwsgi and SCGI modules.
 */
#include "vln_http_cgi_status.h"


// Settles which status a backend's response has and refuses those that cannot be final.
// vln_http_cgi_status finds the number and stores it in u->headers_in.status_n, and the check
// reads it from there, taking text only for the error message. The check accepts 200 to 999, and
// 101 only for a requested upgrade.
static vln_int_t
vln_http_cgi_status_check(vln_http_request_t *r, vln_http_upstream_t *u,
    vln_uint_t flags, vln_str_t *text)
{
    vln_uint_t  status;

    status = u->headers_in.status_n;

    if (status >= 200 && status < 1000) {
        return VLN_OK;
    }

    if (status == VLN_HTTP_SWITCHING_PROTOCOLS
        && (flags & VLN_HTTP_CGI_UPGRADE)
        && r->headers_in.upgrade)
    {
        u->upgrade = 1;
        return VLN_OK;
    }

    vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                  "upstream sent invalid status \"%V\"", text);

    return VLN_HTTP_UPSTREAM_INVALID_HEADER;
}


vln_int_t
vln_http_cgi_status(vln_http_request_t *r, vln_http_upstream_t *u,
    vln_uint_t flags)
{
    vln_int_t            status;
    vln_str_t            text;
    vln_header_line_t   *h;

    // The number was parsed before the call, so here it is only checked, and status_line stays as
    // it is.
    if (flags & VLN_HTTP_CGI_HAD_STATUS_LINE) {
        text = u->headers_in.status_line;
        if (vln_http_cgi_status_check(r, u, flags, &text) != VLN_OK) {
            return VLN_HTTP_UPSTREAM_INVALID_HEADER;
        }

        goto done;
    }

    h = u->headers_in.status;

    if (h) {
        /* the first three bytes are the code; a shorter value would have
         * the number read past it */
        status = h->value.len >= 3 ? vln_atoi(h->value.data, 3) : VLN_ERROR;

        if (status == VLN_ERROR) {
            vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                          "upstream sent invalid status \"%V\"", &h->value);
            return VLN_HTTP_UPSTREAM_INVALID_HEADER;
        }

        // Stored before the check, which reads it from u. A value of "099" gives 99 and is
        // refused.
        u->headers_in.status_n = status;

        if (vln_http_cgi_status_check(r, u, flags, &h->value) != VLN_OK) {
            return VLN_HTTP_UPSTREAM_INVALID_HEADER;
        }

        if (h->value.len > 3) {
            u->headers_in.status_line = h->value;
        }

    } else if (u->headers_in.location) {
        u->headers_in.status_n = 302;
        vln_str_set(&u->headers_in.status_line, "302 Moved Temporarily");

    } else {
        u->headers_in.status_n = 200;
        vln_str_set(&u->headers_in.status_line, "200 OK");
    }

done:

    // A status already recorded for the attempt is kept.
    if (u->state && u->state->status == 0) {
        u->state->status = u->headers_in.status_n;
    }

    return VLN_OK;
}
