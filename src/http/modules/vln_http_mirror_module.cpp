/*
 * mirror, mirror_request_body: a main request is copied to mirror URIs
 * as background subrequests whose responses are dropped, so the client's
 * answer never waits for them.  With the body mirrored it is read once,
 * before the subrequests start, and kept for them.
 */
#include "vln_http.h"
#include "vln_http_subrequest.h"


// Sends copies of a main request to configured URIs from the precontent phase, then lets that
// request go on. Without body mirroring, vln_http_mirror_handler starts the subrequests directly
// and declines. With it, the first call stores a context and starts reading the body;
// vln_http_mirror_body_handler then starts the subrequests, records the outcome in the context and
// runs the phases again, so that the second call returns the recorded status. The URI list is
// collected by vln_http_mirror and inherited through the location merge.
typedef struct {
    vln_array_t  *mirror;       /* of vln_str_t; null: off */
    vln_flag_t    request_body;
} vln_http_mirror_loc_conf_t;

// Present when the body is mirrored; its existence tells the phase handler that the body read was
// already begun.
typedef struct {
    // VLN_DONE while the body is being read, afterwards the result of starting the subrequests.
    vln_int_t     status;
} vln_http_mirror_ctx_t;


static vln_int_t vln_http_mirror_handler(vln_http_request_t *r);
static void vln_http_mirror_body_handler(vln_http_request_t *r);
static vln_int_t vln_http_mirror_handler_internal(vln_http_request_t *r);
static void *vln_http_mirror_create_loc_conf(vln_conf_t *cf);
static char *vln_http_mirror_merge_loc_conf(vln_conf_t *cf, void *parent,
    void *child);
static char *vln_http_mirror(vln_conf_t *cf, vln_command_t *cmd, void *conf);
static vln_int_t vln_http_mirror_init(vln_conf_t *cf);


static vln_command_t  vln_http_mirror_commands[] = {

    { vln_string("mirror"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_TAKE1,
      vln_http_mirror,
      VLN_HTTP_LOC_CONF_OFFSET,
      0,
      NULL },

    { vln_string("mirror_request_body"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_FLAG,
      vln_conf_set_flag_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_mirror_loc_conf_t, request_body),
      NULL },

    vln_null_command
};


static vln_http_module_t  vln_http_mirror_module_ctx = {
    NULL,                                  /* preconfiguration */
    vln_http_mirror_init,                  /* postconfiguration */

    NULL,                                  /* create main configuration */
    NULL,                                  /* init main configuration */

    NULL,                                  /* create server configuration */
    NULL,                                  /* merge server configuration */

    vln_http_mirror_create_loc_conf,       /* create location configuration */
    vln_http_mirror_merge_loc_conf         /* merge location configuration */
};


vln_module_t  vln_http_mirror_module = {
    VLN_MODULE_V1,
    &vln_http_mirror_module_ctx,           /* module context */
    vln_http_mirror_commands,              /* module directives */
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


// Can run twice for one request when the body is mirrored: once to begin the read, and again from
// the body handler's phase run to report the result.
static vln_int_t
vln_http_mirror_handler(vln_http_request_t *r)
{
    vln_int_t                    rc;
    vln_http_mirror_ctx_t       *ctx;
    vln_http_mirror_loc_conf_t  *mlcf;

    // Subrequests are left alone. The mirror copies are subrequests themselves, so without this
    // test a mirror location with its own mirror setting would start further copies.
    if (r != r->main) {
        return VLN_DECLINED;
    }

    mlcf = (vln_http_mirror_loc_conf_t *)
               r->loc_conf[vln_http_mirror_module.ctx_index];

    if (mlcf->mirror == NULL) {
        return VLN_DECLINED;
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "mirror handler");

    if (!mlcf->request_body) {
        return vln_http_mirror_handler_internal(r);
    }

    ctx = (vln_http_mirror_ctx_t *)
              r->ctx[vln_http_mirror_module.ctx_index];

    // A later pass must not read the body or start the copies again. A status of VLN_DECLINED lets
    // the phases continue, while an error status ends the request with it.
    if (ctx) {
        return ctx->status;
    }

    ctx = (vln_http_mirror_ctx_t *)
              vln_pcalloc(r->pool, sizeof(vln_http_mirror_ctx_t));
    if (ctx == NULL) {
        return VLN_ERROR;
    }

    ctx->status = VLN_DONE;

    // Stored before the read starts, because the body handler finds its context here and uses it
    // without a null test.
    r->ctx[vln_http_mirror_module.ctx_index] = ctx;

    rc = vln_http_read_client_request_body(r, vln_http_mirror_body_handler);
    // An error code from the read is passed on as it is; otherwise the request is left to the body
    // handler, and VLN_DONE keeps this phase run from going further.
    if (rc >= VLN_HTTP_SPECIAL_RESPONSE) {
        return rc;
    }

    vln_http_finalize_request(r, VLN_DONE);

    return VLN_DONE;
}


// Continues the request once the body is there. The status has to be recorded before the phases
// run, since that run enters vln_http_mirror_handler again and returns it.
static void
vln_http_mirror_body_handler(vln_http_request_t *r)
{
    vln_http_mirror_ctx_t  *ctx;

    ctx = (vln_http_mirror_ctx_t *)
              r->ctx[vln_http_mirror_module.ctx_index];

    ctx->status = vln_http_mirror_handler_internal(r);

    // The subrequests may still need the body after the main request has moved on, so it is marked
    // to be kept.
    r->preserve_body = 1;

    // Later write events resume the phases too, in case the run below cannot finish at once.
    r->write_event_handler = vln_http_core_run_phases;
    vln_http_core_run_phases(r);
}


// Starts one background subrequest per URI, in the order of the configuration, and returns
// VLN_DECLINED so that the main request proceeds. It needs a non-null list, which its callers have
// checked.
static vln_int_t
vln_http_mirror_handler_internal(vln_http_request_t *r)
{
    vln_str_t                   *name;
    vln_uint_t                   i;
    vln_http_request_t          *sr;
    vln_http_mirror_loc_conf_t  *mlcf;

    mlcf = (vln_http_mirror_loc_conf_t *)
               r->loc_conf[vln_http_mirror_module.ctx_index];

    name = (vln_str_t *) mlcf->mirror->elts;

    for (i = 0; i < mlcf->mirror->nelts; i++) {
        if (vln_http_subrequest(r, &name[i], &r->args, &sr, NULL,
                                VLN_HTTP_SUBREQUEST_BACKGROUND)
            != VLN_OK)
        {
            // Stops at the first failure; copies already started for earlier URIs are not taken
            // back.
            return VLN_HTTP_INTERNAL_SERVER_ERROR;
        }

        // The copy carries the client's method, and its response is limited to the header because
        // no one reads the body.
        sr->header_only = 1;
        sr->method = r->method;
        sr->method_name = r->method_name;
    }

    return VLN_DECLINED;
}


static void *
vln_http_mirror_create_loc_conf(vln_conf_t *cf)
{
    vln_http_mirror_loc_conf_t  *mlcf;

    mlcf = (vln_http_mirror_loc_conf_t *)
               vln_pcalloc(cf->pool, sizeof(vln_http_mirror_loc_conf_t));
    if (mlcf == NULL) {
        return NULL;
    }

    // Unset and null differ: unset inherits the list from the outer level, null means that "off"
    // was given here and stops the inheritance.
    mlcf->mirror = (vln_array_t *) VLN_CONF_UNSET_PTR;
    mlcf->request_body = VLN_CONF_UNSET;

    return mlcf;
}


static char *
vln_http_mirror_merge_loc_conf(vln_conf_t *cf, void *parent, void *child)
{
    vln_http_mirror_loc_conf_t  *prev = (vln_http_mirror_loc_conf_t *) parent;
    vln_http_mirror_loc_conf_t  *conf = (vln_http_mirror_loc_conf_t *) child;

    (void) cf;

    // A list is inherited as a whole and shared by pointer. A location with its own mirror lines
    // therefore replaces the outer list instead of adding to it.
    vln_conf_merge_ptr_value(conf->mirror, prev->mirror, NULL);
    // Body mirroring is on when no level sets it.
    vln_conf_merge_value(conf->request_body, prev->request_body, 1);

    return VLN_CONF_OK;
}


// Handles one mirror line. Repeated URIs add up, so "mirror /a" and "mirror /b" give two copies,
// but "off" cannot be mixed with URIs or be repeated at the same level.
static char *
vln_http_mirror(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_str_t                   *value, *s;
    vln_http_mirror_loc_conf_t  *mlcf;

    (void) cmd;

    mlcf = (vln_http_mirror_loc_conf_t *) conf;
    value = (vln_str_t *) cf->args->elts;

    if (vln_strcmp(value[1].data, "off") == 0) {
        // Anything but unset means an earlier line of this level gave a URI or "off".
        if (mlcf->mirror != VLN_CONF_UNSET_PTR) {
            return (char *) "is duplicate";
        }

        mlcf->mirror = NULL;
        return VLN_CONF_OK;
    }

    // Null here can come just from an earlier "off", since the field starts unset.
    if (mlcf->mirror == NULL) {
        return (char *) "is duplicate";
    }

    // The list is created by the first URI of a level, so that levels without one stay unset.
    if (mlcf->mirror == VLN_CONF_UNSET_PTR) {
        mlcf->mirror = vln_array_create(cf->pool, 4, sizeof(vln_str_t));
        if (mlcf->mirror == NULL) {
            return VLN_CONF_ERROR;
        }
    }

    s = (vln_str_t *) vln_array_push(mlcf->mirror);
    if (s == NULL) {
        return VLN_CONF_ERROR;
    }

    *s = value[1];

    return VLN_CONF_OK;
}


// Adds the handler to the precontent phase, so the copies start before the content of the main
// request is produced.
static vln_int_t
vln_http_mirror_init(vln_conf_t *cf)
{
    vln_http_handler_t         *h;
    vln_http_core_main_conf_t  *cmcf;

    cmcf = (vln_http_core_main_conf_t *)
               vln_http_conf_get_module_main_conf(cf, vln_http_core_module);

    h = (vln_http_handler_t *)
            vln_array_push(&cmcf->phases[VLN_HTTP_PRECONTENT_PHASE].handlers);
    if (h == NULL) {
        return VLN_ERROR;
    }

    *h = vln_http_mirror_handler;

    return VLN_OK;
}
