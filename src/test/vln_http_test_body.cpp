/*
 * Test build only:
 *
 *     test_value TEXT;    drops any body, then answers 200 text/plain
 *                         with TEXT, evaluated before any status is set
 *     test_body TEXT;     the same once the body has been read, so TEXT
 *                         may show $request_body, $request_body_file
 *     test_subrequest URI [in_memory|background];
 *                         starts one subrequest of URI (as does each
 *                         subrequest on such a location); subrequests
 *                         send nothing, the main request answers
 *                         "levels=N" once they are done
 */
#include "vln_http_test_body.h"

#if VLN_TEST_HANDLER

extern vln_module_t  vln_http_test_module;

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

    if (vln_http_complex_value(r, tbcf->value, &cv.value) != VLN_OK) {
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    return vln_http_send_response(r, VLN_HTTP_OK, &vln_http_test_text_plain,
                                  &cv);
}


static void
vln_http_test_body_read(vln_http_request_t *r)
{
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


/*
 * test_subrequest: every request on the location starts one subrequest
 * of the URI.  A subrequest sends nothing; the main request waits until
 * the last reference of the tree but its own is gone, then answers
 * "levels=N" with N the subrequests created.
 */
typedef struct {
    vln_uint_t   created;
} vln_http_test_sub_ctx_t;


/* Each finalising of a subrequest wakes the main request to look. */
static vln_int_t
vln_http_test_subrequest_done(vln_http_request_t *r, void *data,
    vln_int_t rc)
{
    (void) data;

    if (vln_http_post_request(r->main, NULL) != VLN_OK) {
        return VLN_ERROR;
    }

    return rc;
}


static vln_int_t
vln_http_test_subrequest_levels(vln_http_request_t *r)
{
    u_char                    *p;
    vln_http_complex_value_t   cv;
    vln_http_test_sub_ctx_t   *ctx;

    ctx = (vln_http_test_sub_ctx_t *) r->ctx[vln_http_test_module.ctx_index];

    p = (u_char *) vln_pnalloc(r->pool, sizeof("levels=\r\n") + VLN_INT_T_LEN);
    if (p == NULL) {
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    vln_memzero(&cv, sizeof(vln_http_complex_value_t));

    cv.value.data = p;
    cv.value.len = vln_sprintf(p, "levels=%ui\r\n", ctx ? ctx->created : 0)
                   - p;

    return vln_http_send_response(r, VLN_HTTP_OK, &vln_http_test_text_plain,
                                  &cv);
}


/*
 * The write handler of a request waiting for its subrequests: a
 * subrequest waits for the one it made (which wakes it when done), the
 * main request until no reference but its own and a background
 * discard's is left.  (The reference the handler took went with its
 * VLN_DONE.)
 */
static void
vln_http_test_subrequest_wait(vln_http_request_t *r)
{
    if (r->postponed
        || (r == r->main && r->count > 1 + (r->discard_body ? 1 : 0)))
    {
        return;
    }

    r->write_event_handler = vln_http_request_empty_handler;

    vln_http_finalize_request(r, r == r->main
                                 ? vln_http_test_subrequest_levels(r)
                                 : VLN_OK);
}


static vln_int_t
vln_http_test_subrequest_handler(vln_http_request_t *r)
{
    vln_uint_t                   created;
    vln_http_request_t          *sr;
    vln_http_request_t          *mr;
    vln_http_test_sub_ctx_t     *ctx;
    vln_http_test_body_conf_t   *tbcf;
    vln_http_post_subrequest_t  *ps;

    tbcf = vln_http_test_body_loc_conf(r);
    mr = r->main;

    ctx = (vln_http_test_sub_ctx_t *) mr->ctx[vln_http_test_module.ctx_index];

    if (ctx == NULL) {
        ctx = (vln_http_test_sub_ctx_t *)
                  vln_pcalloc(mr->pool, sizeof(vln_http_test_sub_ctx_t));
        if (ctx == NULL) {
            return VLN_HTTP_INTERNAL_SERVER_ERROR;
        }

        mr->ctx[vln_http_test_module.ctx_index] = ctx;
    }

    if (r == mr && vln_http_discard_request_body(r) != VLN_OK) {
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    ps = (vln_http_post_subrequest_t *)
             vln_palloc(r->pool, sizeof(vln_http_post_subrequest_t));
    if (ps == NULL) {
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    ps->handler = vln_http_test_subrequest_done;
    ps->data = NULL;

    /* a refused subrequest is logged; the levels tell how far it went */
    created = (vln_http_subrequest(r, &tbcf->subrequest, NULL, &sr, ps,
                                   tbcf->subrequest_flags)
               == VLN_OK);

    if (created) {
        ctx->created++;
    }

    /* a subrequest with nothing in its own output order is done */
    if (r != mr
        && (!created || (tbcf->subrequest_flags
                         & VLN_HTTP_SUBREQUEST_BACKGROUND)))
    {
        return VLN_OK;
    }

    mr->count++;
    r->write_event_handler = vln_http_test_subrequest_wait;

    return VLN_DONE;
}


char *
vln_http_test_subrequest(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_str_t                 *value;
    vln_http_test_body_conf_t *tbcf;
    vln_http_core_loc_conf_t  *clcf;

    tbcf = (vln_http_test_body_conf_t *) ((char *) conf + cmd->offset);
    value = (vln_str_t *) cf->args->elts;

    if (tbcf->subrequest.data) {
        return (char *) "is duplicate";
    }

    tbcf->subrequest = value[1];
    tbcf->subrequest_flags = 0;

    if (cf->args->nelts == 3) {
        if (vln_strcmp(value[2].data, "in_memory") == 0) {
            tbcf->subrequest_flags = VLN_HTTP_SUBREQUEST_IN_MEMORY;

        } else if (vln_strcmp(value[2].data, "background") == 0) {
            tbcf->subrequest_flags = VLN_HTTP_SUBREQUEST_BACKGROUND;

        } else {
            return (char *) "has an invalid value";
        }
    }

    clcf = (vln_http_core_loc_conf_t *)
               vln_http_conf_get_module_loc_conf(cf, vln_http_core_module);
    clcf->handler = vln_http_test_subrequest_handler;

    return VLN_CONF_OK;
}

#endif /* VLN_TEST_HANDLER */
