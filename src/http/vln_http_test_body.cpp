/*
 * Test build only:
 *
 *     test_value TEXT;    drops any body, then answers 200 text/plain
 *                         with TEXT, evaluated before any status is set
 *     test_body TEXT;     the same once the body has been read, so TEXT
 *                         may show $request_body, $request_body_file
 */
#include "vln_http_test_body.h"

#if VLN_TEST_HANDLER

// Answers a request with a configured text, either at once or after its body has been read. At
// configuration time both directives go through vln_http_test_set_value, which compiles the text,
// records in read_body which of them was used, and installs one handler for the location. At
// request time that handler either answers directly or passes vln_http_test_body_read as the
// callback that answers later.
static vln_str_t  vln_http_test_text_plain = vln_string("text/plain");


/* Answers r with the value evaluated now.  A status or the result of
 * sending. */
static vln_int_t
vln_http_test_value_answer(vln_http_request_t *r)
{
    vln_http_complex_value_t   cv;
    vln_http_test_body_conf_t *tbcf;

    tbcf = vln_http_test_body_loc_conf(r);

    vln_memzero(&cv, sizeof(vln_http_complex_value_t));

    // Evaluated before the response is started, so a failure can still be returned as a plain 500.
    if (vln_http_complex_value(r, tbcf->value, &cv.value) != VLN_OK) {
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    return vln_http_send_response(r, VLN_HTTP_OK, &vln_http_test_text_plain,
                                  &cv);
}


static void
vln_http_test_body_read(vln_http_request_t *r)
{
    // The handler has already returned VLN_DONE or may be about to, so the result of the answer
    // has to be passed to finalising here.
    vln_http_finalize_request(r, vln_http_test_value_answer(r));
}


static vln_int_t
vln_http_test_value_handler(vln_http_request_t *r)
{
    vln_int_t  rc;

    if (!vln_http_test_body_loc_conf(r)->read_body) {
        return vln_http_test_value_answer(r);
    }

    rc = vln_http_read_client_request_body(r, vln_http_test_body_read);

    // An error status from reading goes back to the caller to be answered; for other results the
    // callback does the answering.
    if (rc >= VLN_HTTP_SPECIAL_RESPONSE) {
        return rc;
    }

    return VLN_DONE;
}


static char *
vln_http_test_set_value(vln_conf_t *cf, vln_command_t *cmd, void *conf,
    vln_flag_t read_body)
{
    vln_str_t                         *value;
    vln_http_test_body_conf_t         *tbcf;
    vln_http_core_loc_conf_t          *clcf;
    vln_http_compile_complex_value_t   ccv;

    tbcf = (vln_http_test_body_conf_t *) ((char *) conf + cmd->offset);

    // A non-null value marks the directive as already given, so this field must start out null.
    if (tbcf->value) {
        return (char *) "is duplicate";
    }

    tbcf->value = (vln_http_complex_value_t *)
                      vln_palloc(cf->pool, sizeof(vln_http_complex_value_t));
    if (tbcf->value == NULL) {
        return VLN_CONF_ERROR;
    }

    value = (vln_str_t *) cf->args->elts;

    vln_memzero(&ccv, sizeof(vln_http_compile_complex_value_t));

    ccv.cf = cf;
    // Argument 0 is the directive's own name; the text is argument 1.
    ccv.value = &value[1];
    ccv.complex_value = tbcf->value;

    if (vln_http_compile_complex_value(&ccv) != VLN_OK) {
        return VLN_CONF_ERROR;
    }

    tbcf->read_body = read_body;

    clcf = (vln_http_core_loc_conf_t *)
               vln_http_conf_get_module_loc_conf(cf, vln_http_core_module);
    clcf->handler = vln_http_test_value_handler;

    return VLN_CONF_OK;
}


char *
vln_http_test_value(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    return vln_http_test_set_value(cf, cmd, conf, 0);
}


char *
vln_http_test_body(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    return vln_http_test_set_value(cf, cmd, conf, 1);
}

#endif /* VLN_TEST_HANDLER */
