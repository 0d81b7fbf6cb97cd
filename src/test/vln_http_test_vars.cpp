/*
 * Test build only: test_vars, which answers the values of variables so
 * that end-to-end tests can read what a request saw.
 */
#include "vln_http_test_text.h"

#if VLN_TEST_HANDLER

// One variable to print: the name as written in the directive, and the index found for it while
// the configuration is read. vln_http_test_vars fills an array of these once, and
// vln_http_test_vars_handler only reads it, looking values up by index for each request.
typedef struct {
    vln_str_t     name;
    vln_int_t     index;
} vln_http_test_var_t;


vln_int_t
vln_http_test_send_text(vln_http_request_t *r, vln_uint_t status,
    u_char *text, size_t len)
{
    vln_int_t     rc;
    vln_buf_t    *b;
    vln_chain_t   out;

    (void) vln_http_discard_request_body(r);

    r->headers_out.status = status;
    r->headers_out.content_length_n = (off_t) len;
    vln_str_set(&r->headers_out.content_type, "text/plain");
    r->headers_out.content_type_len = r->headers_out.content_type.len;

    rc = vln_http_send_header(r);

    // Stop here if the header failed, if a status above VLN_OK came back in place of a plain
    // success, or if the response may carry no body. The caller gets that result unchanged.
    if (rc == VLN_ERROR || rc > VLN_OK || r->header_only) {
        return rc;
    }

    b = (vln_buf_t *) vln_calloc_buf(r->pool);
    if (b == NULL) {
        return VLN_ERROR;
    }

    b->pos = text;
    b->last = text + len;
    // An empty answer has no bytes in memory, so the buffer then carries only the end flags.
    b->memory = len ? 1 : 0;
    // Only the main request may end the whole response. In a subrequest, last_in_chain alone marks
    // the end of its part.
    b->last_buf = (r == r->main) ? 1 : 0;
    b->last_in_chain = 1;

    out.buf = b;
    out.next = NULL;

    return vln_http_output_filter(r, &out);
}


// Works in two passes over the same array: the first adds up the exact size, the second writes
// into a single allocation of that size.
static vln_int_t
vln_http_test_vars_handler(vln_http_request_t *r)
{
    u_char                     *p, *text;
    size_t                      len;
    vln_uint_t                  i;
    vln_array_t                *vars;
    vln_http_test_var_t        *var;
    vln_http_variable_value_t  *v;

    vars = (vln_array_t *) vln_http_test_text_data(r);
    var = (vln_http_test_var_t *) vars->elts;

    len = 0;

    for (i = 0; i < vars->nelts; i++) {
        // Both outcomes fit one sum. A variable "host" with value "a" takes 4 + 2 + 1 = 7 bytes,
        // "host=a" and a line feed; one not found takes 4 + 2 + 1 as well, for "host -" and a line
        // feed.
        v = vln_http_get_indexed_variable(r, (vln_uint_t) var[i].index);
        len += var[i].name.len + sizeof("=\n") - 1
               + ((v && !v->not_found) ? v->len : 1);
    }

    text = (u_char *) vln_pnalloc(r->pool, len ? len : 1);
    if (text == NULL) {
        return VLN_ERROR;
    }

    p = text;

    for (i = 0; i < vars->nelts; i++) {
        v = vln_http_get_indexed_variable(r, (vln_uint_t) var[i].index);
        p = vln_cpymem(p, var[i].name.data, var[i].name.len);

        // Written with a space and no equals sign, so a test can tell a missing variable from one
        // whose value is empty or is itself a dash.
        if (v == NULL || v->not_found) {
            p = vln_cpymem(p, " -\n", 3);
            continue;
        }

        *p++ = '=';
        p = vln_cpymem(p, v->data, v->len);
        *p++ = '\n';
    }

    return vln_http_test_send_text(r, VLN_HTTP_OK, text, p - text);
}


char *
vln_http_test_vars(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_str_t                 *value;
    vln_uint_t                 i;
    vln_array_t               *vars;
    vln_http_test_var_t       *var;
    vln_http_core_loc_conf_t  *clcf;

    vars = vln_array_create(cf->pool, cf->args->nelts, sizeof(*var));
    if (vars == NULL) {
        return VLN_CONF_ERROR;
    }

    value = (vln_str_t *) cf->args->elts;

    // Argument 0 is the directive's own name, so the variables start at 1.
    for (i = 1; i < cf->args->nelts; i++) {
        var = (vln_http_test_var_t *) vln_array_push(vars);
        if (var == NULL) {
            return VLN_CONF_ERROR;
        }

        var->name = value[i];
        var->index = vln_http_get_variable_index(cf, &value[i]);

        // A name that cannot be given an index fails the configuration here, so the request
        // handler never meets a bad index.
        if (var->index == VLN_ERROR) {
            return VLN_CONF_ERROR;
        }
    }

    *(vln_array_t **) ((char *) conf + cmd->offset) = vars;

    clcf = (vln_http_core_loc_conf_t *)
               vln_http_conf_get_module_loc_conf(cf, vln_http_core_module);
    clcf->handler = vln_http_test_vars_handler;

    return VLN_CONF_OK;
}

#endif
