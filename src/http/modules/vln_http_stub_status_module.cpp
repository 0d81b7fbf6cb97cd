/*
 * stub_status: a plain-text page of the connection and request counters
 * every worker keeps in the shared zone, and the $connections_* gauges.
 * The counters are read one by one without a lock, so a page is not a
 * consistent snapshot; each figure is exact at the moment it was read.
 */
#include "vln_http.h"
#include "vln_http_variables_getters.h"


/* The page with seven counters of 10 digits each. */
#define VLN_HTTP_STUB_STATUS_SIZE  170


static vln_int_t vln_http_stub_status_add_variables(vln_conf_t *cf);
static vln_int_t vln_http_stub_status_variable(vln_http_request_t *r,
    vln_http_variable_value_t *v, uintptr_t data);
static char *vln_http_set_stub_status(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);


// The directive may be written with or without an argument; the setter never reads it. The setter
// also ignores conf, as it stores its result in the core module's location configuration, so no
// offset is needed.
static vln_command_t  vln_http_status_commands[] = {

    { vln_string("stub_status"),
      VLN_HTTP_LOC_CONF|VLN_HTTP_LIF_CONF|VLN_CONF_NOARGS|VLN_CONF_TAKE1,
      vln_http_set_stub_status,
      0,
      0,
      NULL },

    vln_null_command
};


// The variables are registered by the preconfiguration hook and the page handler by the directive,
// so the $connections_* names exist even when no location uses stub_status.
static vln_http_module_t  vln_http_stub_status_module_ctx = {
    vln_http_stub_status_add_variables,    /* preconfiguration */
    NULL,                                  /* postconfiguration */

    NULL,                                  /* create main configuration */
    NULL,                                  /* init main configuration */

    NULL,                                  /* create server configuration */
    NULL,                                  /* merge server configuration */

    NULL,                                  /* create location configuration */
    NULL                                   /* merge location configuration */
};


vln_module_t  vln_http_stub_status_module = {
    VLN_MODULE_V1,
    &vln_http_stub_status_module_ctx,      /* module context */
    vln_http_status_commands,              /* module directives */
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


// The number in each entry is handed to the shared handler as data and must match a case of its
// switch. The counters move while a request runs, so each is registered as not cacheable.
static vln_http_variable_t  vln_http_stub_status_vars[] = {

    { vln_string("connections_active"), NULL, vln_http_stub_status_variable,
      0, VLN_HTTP_VAR_NOCACHEABLE, 0 },

    { vln_string("connections_reading"), NULL, vln_http_stub_status_variable,
      1, VLN_HTTP_VAR_NOCACHEABLE, 0 },

    { vln_string("connections_writing"), NULL, vln_http_stub_status_variable,
      2, VLN_HTTP_VAR_NOCACHEABLE, 0 },

    { vln_string("connections_waiting"), NULL, vln_http_stub_status_variable,
      3, VLN_HTTP_VAR_NOCACHEABLE, 0 },

    vln_http_null_variable
};


// Builds the whole page in one memory buffer before sending the header, so the length is known in
// advance. The type, status and length must all be set before vln_http_send_header.
static vln_int_t
vln_http_stub_status_handler(vln_http_request_t *r)
{
    size_t             size;
    vln_int_t          rc;
    vln_buf_t         *b;
    vln_chain_t        out;
    vln_atomic_uint_t  ap, hn, ac, rq, rd, wr, wa;

    if (!(r->method & (VLN_HTTP_GET|VLN_HTTP_HEAD))) {
        return VLN_HTTP_NOT_ALLOWED;
    }

    // The page takes no input, but body bytes left on the connection would be read as the next
    // request.
    rc = vln_http_discard_request_body(r);

    if (rc != VLN_OK) {
        return rc;
    }

    // The length leaves out the NUL of the literal, giving 10. The lowercase form is reset so that
    // one derived from an earlier type cannot be used.
    r->headers_out.content_type_len = sizeof("text/plain") - 1;
    vln_str_set(&r->headers_out.content_type, "text/plain");
    r->headers_out.content_type_lowcase = NULL;

    size = VLN_HTTP_STUB_STATUS_SIZE;

    b = vln_create_temp_buf(r->pool, size);
    if (b == NULL) {
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    out.buf = b;
    out.next = NULL;

    // All seven counters are copied before any formatting, which keeps the reads close together. A
    // connection counted between the first two reads can still make handled one higher than
    // accepts.
    ap = *vln_stat_accepted;
    hn = *vln_stat_handled;
    ac = *vln_stat_active;
    rq = *vln_stat_requests;
    rd = *vln_stat_reading;
    wr = *vln_stat_writing;
    wa = *vln_stat_waiting;

    b->last = vln_sprintf(b->last, "Active connections: %uA \n", ac);

    b->last = vln_cpymem(b->last, "server accepts handled requests\n",
                         sizeof("server accepts handled requests\n") - 1);

    // The three figures follow the order of the words in the line above: accepts, handled,
    // requests. Values 12, 12 and 30 give " 12 12 30 " and a newline.
    b->last = vln_sprintf(b->last, " %uA %uA %uA \n", ap, hn, rq);

    b->last = vln_sprintf(b->last, "Reading: %uA Writing: %uA Waiting: %uA \n",
                          rd, wr, wa);

    r->headers_out.status = VLN_HTTP_OK;
    // Taken from the text really written, since the digits vary: with seven one-digit counters the
    // page is 97 bytes.
    r->headers_out.content_length_n = b->last - b->pos;

    // Only the main request may end the response; when the page is included as a subrequest, just
    // its own chain ends here.
    b->last_buf = (r == r->main) ? 1 : 0;
    b->last_in_chain = 1;

    rc = vln_http_send_header(r);

    // For HEAD the header, with the full page length, is the whole answer.
    if (rc == VLN_ERROR || rc > VLN_OK || r->header_only) {
        return rc;
    }

    return vln_http_output_filter(r, &out);
}


// The digits are written to request pool memory, because the value has to outlive this call. The
// text has no terminating NUL; its length is the distance the formatter advanced.
static vln_int_t
vln_http_stub_status_variable(vln_http_request_t *r,
    vln_http_variable_value_t *v, uintptr_t data)
{
    u_char            *p;
    vln_atomic_uint_t  value;

    p = (u_char *) vln_pnalloc(r->pool, VLN_ATOMIC_T_LEN);
    if (p == NULL) {
        return VLN_ERROR;
    }

    // Each call reads the shared counter again, so two uses in one request can differ.
    switch (data) {
    case 0:
        value = *vln_stat_active;
        break;

    case 1:
        value = *vln_stat_reading;
        break;

    case 2:
        value = *vln_stat_writing;
        break;

    case 3:
        value = *vln_stat_waiting;
        break;

    /* suppress warning */
    default:
        value = 0;
        break;
    }

    v->len = vln_sprintf(p, "%uA", value) - p;
    v->valid = 1;
    // This field stays 0; the uncached behaviour is asked for by the flag given at registration.
    v->no_cacheable = 0;
    v->not_found = 0;
    v->data = p;

    return VLN_OK;
}


static vln_int_t
vln_http_stub_status_add_variables(vln_conf_t *cf)
{
    vln_http_variable_t  *var, *v;

    // The table is only a template: handler and selector are copied into the variable that
    // registration returns.
    for (v = vln_http_stub_status_vars; v->name.len; v++) {
        var = vln_http_add_variable(cf, &v->name, v->flags);
        if (var == NULL) {
            return VLN_ERROR;
        }

        var->get_handler = v->get_handler;
        var->data = v->data;
    }

    return VLN_OK;
}


// Makes the page the content handler of the location being configured. It runs while the
// configuration is read, and the handler then replaces the usual content handlers for that
// location.
static char *
vln_http_set_stub_status(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_http_core_loc_conf_t  *clcf;

    (void) cmd;
    (void) conf;

    clcf = (vln_http_core_loc_conf_t *)
               vln_http_conf_get_module_loc_conf(cf, vln_http_core_module);
    clcf->handler = vln_http_stub_status_handler;

    return VLN_CONF_OK;
}
