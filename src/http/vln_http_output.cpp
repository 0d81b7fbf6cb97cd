/*
 * The entry points of a response: the header, early hints and body go
 * into their filter chains from the heads the filter modules set up.
 */
#include "vln_http.h"


vln_http_output_header_filter_t  vln_http_top_header_filter;
vln_http_output_body_filter_t    vln_http_top_body_filter;
vln_http_output_header_filter_t  vln_http_top_early_hints_filter;
vln_http_request_body_filter_t   vln_http_top_request_body_filter;


static vln_int_t vln_http_header_may_go(vln_http_request_t *r);
static vln_int_t vln_http_early_hints_wanted(vln_http_request_t *r);


vln_int_t
vln_http_send_header(vln_http_request_t *r)
{
    vln_int_t  rc;

    rc = vln_http_header_may_go(r);

    if (rc != VLN_DECLINED) {
        return rc;
    }

    if (r->err_status) {
        r->headers_out.status = r->err_status;
        r->headers_out.status_line.len = 0;
    }

    return vln_http_top_header_filter(r);
}


vln_int_t
vln_http_send_early_hints(vln_http_request_t *r)
{
    vln_int_t  rc;

    rc = vln_http_header_may_go(r);

    if (rc != VLN_DECLINED) {
        return rc;
    }

    rc = vln_http_early_hints_wanted(r);

    if (rc != VLN_DECLINED) {
        return rc;
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "http send early hints \"%V?%V\"", &r->uri, &r->args);

    return vln_http_top_early_hints_filter(r);
}


/* VLN_DECLINED when a header may be sent now; VLN_OK for a post_action
 * request, which sends none; VLN_ERROR after the header went. */
static vln_int_t
vln_http_header_may_go(vln_http_request_t *r)
{
    if (r->post_action) {
        return VLN_OK;
    }

    if (r->header_sent) {
        vln_log_error(VLN_LOG_ALERT, r->connection->log, 0,
                      "header already sent");
        return VLN_ERROR;
    }

    return VLN_DECLINED;
}


/*
 * The test of the location's early_hints values: VLN_DECLINED when one
 * is neither empty nor "0" (hints are wanted), VLN_OK when none is,
 * VLN_ERROR.
 */
static vln_int_t
vln_http_early_hints_wanted(vln_http_request_t *r)
{
    vln_http_core_loc_conf_t  *clcf;

    clcf = (vln_http_core_loc_conf_t *)
               r->loc_conf[vln_http_core_module.ctx_index];

    if (clcf->early_hints == VLN_CONF_UNSET_PTR) {
        return VLN_OK;
    }

    return vln_http_test_predicates(r, clcf->early_hints);
}


vln_int_t
vln_http_output_filter(vln_http_request_t *r, vln_chain_t *in)
{
    vln_int_t          rc;
    vln_connection_t  *c;

    c = r->connection;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, c->log, 0,
                  "http output filter \"%V?%V\"", &r->uri, &r->args);

    rc = vln_http_top_body_filter(r, in);

    if (rc == VLN_ERROR) {
        /* a failed filter leaves the connection unusable */
        c->error = 1;
    }

    return rc;
}


vln_http_request_t *
vln_http_pass_begin(vln_http_request_t *r)
{
    vln_http_request_t  *m;

    m = r->main;

    if (m->pass != vln_event_pass) {
        m->pass = vln_event_pass;
        m->pass_sent = r->connection->sent;
        m->pass_copied = 0;
    }

    return m;
}


vln_int_t
vln_http_set_disable_symlinks(vln_http_request_t *r, void *clcf,
    vln_str_t *path, void *of)
{
    (void) r;
    (void) clcf;
    (void) path;
    (void) of;

    return VLN_OK;
}
