/*
 * Creating subrequests.  A subrequest is a request record of its
 * parent's pool: it looks its location up afresh (or, as a clone, goes
 * on where the parent is) and holds a reference of the main request
 * until it is finalised.  Output order among subrequests is kept by the
 * postponed lists: a subrequest that is not in the background is
 * appended to its parent's and becomes the active request when the
 * parent had nothing pending.
 */
#include "vln_http.h"
#include "vln_times.h"


/* Refuses what would nest too deep, count too many references, or nest
 * below an in-memory subrequest.  VLN_OK or VLN_ERROR after logging. */
static vln_int_t
vln_http_subrequest_allowed(vln_http_request_t *r, vln_str_t *uri)
{
    if (r->subrequests == 0) {
        vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                      "subrequests cycle while processing \"%V\"", uri);
        return VLN_ERROR;
    }

    /* the 16-bit count keeps room for the references a request takes
     * besides its subrequests */
    if (r->main->count > 64534) {
        vln_log_error(VLN_LOG_CRIT, r->connection->log, 0,
                      "request reference counter overflow "
                      "while processing \"%V\"", uri);
        return VLN_ERROR;
    }

    if (r->subrequest_in_memory) {
        vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                      "nested in-memory subrequest \"%V\"", uri);
        return VLN_ERROR;
    }

    return VLN_OK;
}


/* Appends sr to r's output order; it becomes the active request when r
 * is and had nothing pending.  VLN_OK or VLN_ERROR. */
static vln_int_t
vln_http_subrequest_postpone(vln_http_request_t *r, vln_http_request_t *sr)
{
    vln_http_postponed_request_t  *pr, *p;

    if (r->connection->data == r && r->postponed == NULL) {
        r->connection->data = sr;
    }

    pr = (vln_http_postponed_request_t *)
             vln_palloc(r->pool, sizeof(vln_http_postponed_request_t));
    if (pr == NULL) {
        return VLN_ERROR;
    }

    pr->request = sr;
    pr->out = NULL;
    pr->next = NULL;

    if (r->postponed) {
        for (p = r->postponed; p->next; p = p->next) { /* void */ }
        p->next = pr;

    } else {
        r->postponed = pr;
    }

    return VLN_OK;
}


/* A clone goes on in r's location and phase with r's captures. */
static void
vln_http_subrequest_clone(vln_http_request_t *r, vln_http_request_t *sr)
{
    sr->method = r->method;
    sr->method_name = r->method_name;
    sr->loc_conf = r->loc_conf;
    sr->valid_location = r->valid_location;
    sr->valid_unparsed_uri = r->valid_unparsed_uri;
    sr->content_handler = r->content_handler;
    sr->phase_handler = r->phase_handler;
    sr->write_event_handler = vln_http_core_run_phases;

    /* both keep the array; the next match of either takes a new one */
    sr->ncaptures = r->ncaptures;
    sr->captures = r->captures;
    sr->captures_data = r->captures_data;
    sr->realloc_captures = 1;
    r->realloc_captures = 1;

    vln_http_update_location_config(sr);
}


vln_int_t
vln_http_subrequest(vln_http_request_t *r, vln_str_t *uri, vln_str_t *args,
    vln_http_request_t **psr, vln_http_post_subrequest_t *ps,
    vln_uint_t flags)
{
    vln_time_t                *tp;
    vln_connection_t          *c;
    vln_http_request_t        *sr;
    vln_http_core_srv_conf_t  *cscf;

    if (vln_http_subrequest_allowed(r, uri) != VLN_OK) {
        return VLN_ERROR;
    }

    sr = (vln_http_request_t *) vln_pcalloc(r->pool,
                                            sizeof(vln_http_request_t));
    if (sr == NULL) {
        return VLN_ERROR;
    }

    c = r->connection;

    sr->signature = VLN_HTTP_REQUEST_SIGNATURE;
    sr->connection = c;

    sr->ctx = (void **) vln_pcalloc(r->pool,
                                    sizeof(void *) * vln_http_max_module);
    if (sr->ctx == NULL) {
        return VLN_ERROR;
    }

    if (vln_list_init(&sr->headers_out.headers, r->pool,
                      VLN_HTTP_HEADERS_PART, sizeof(vln_header_line_t))
        != VLN_OK
        || vln_list_init(&sr->headers_out.trailers, r->pool,
                         VLN_HTTP_TRAILERS_PART, sizeof(vln_header_line_t))
           != VLN_OK)
    {
        return VLN_ERROR;
    }

    cscf = (vln_http_core_srv_conf_t *)
               r->srv_conf[vln_http_core_module.ctx_index];

    sr->main_conf = cscf->ctx->main_conf;
    sr->srv_conf = cscf->ctx->srv_conf;
    sr->loc_conf = cscf->ctx->loc_conf;

    sr->pool = r->pool;

    sr->headers_in = r->headers_in;

    sr->headers_out.content_length_n = -1;
    sr->headers_out.last_modified_time = -1;
    sr->allow_ranges = 0;

    sr->request_body = r->request_body;
    sr->stream = r->stream;
    sr->header_in = r->header_in;
    sr->http_connection = r->http_connection;

    sr->method = VLN_HTTP_GET;
    sr->http_version = r->http_version;
    sr->port = r->port;

    sr->request_line = r->request_line;
    sr->uri = *uri;

    if (args) {
        sr->args = *args;
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, c->log, 0,
                  "http subrequest \"%V?%V\"", uri, &sr->args);

    sr->subrequest_in_memory = (flags & VLN_HTTP_SUBREQUEST_IN_MEMORY) != 0;
    sr->waited = (flags & VLN_HTTP_SUBREQUEST_WAITED) != 0;
    sr->background = (flags & VLN_HTTP_SUBREQUEST_BACKGROUND) != 0;

    sr->unparsed_uri = r->unparsed_uri;
    sr->method_name = vln_http_core_get_method;
    sr->http_protocol = r->http_protocol;
    sr->schema = r->schema;

    vln_http_set_exten(sr);

    sr->main = r->main;
    sr->parent = r;
    sr->post_subrequest = ps;
    sr->read_event_handler = vln_http_request_empty_handler;
    sr->write_event_handler = vln_http_handler;

    sr->variables = r->variables;
    sr->log_handler = r->log_handler;

    if (!sr->background && vln_http_subrequest_postpone(r, sr) != VLN_OK) {
        return VLN_ERROR;
    }

    sr->internal = 1;
    sr->discard_body = r->discard_body;
    sr->expect_tested = 1;
    sr->main_filter_need_in_memory = r->main_filter_need_in_memory;
    sr->filter_need_in_memory = sr->subrequest_in_memory;

    sr->uri_changes = 11;
    sr->subrequests = r->subrequests - 1;

    tp = vln_timeofday();
    sr->start_sec = tp->sec;
    sr->start_msec = tp->msec;

    r->main->count++;

    *psr = sr;

    if (flags & VLN_HTTP_SUBREQUEST_CLONE) {
        vln_http_subrequest_clone(r, sr);
    }

    return vln_http_post_request(sr, NULL);
}
