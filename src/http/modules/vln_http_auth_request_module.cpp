/*
 * auth_request, auth_request_set: access is decided by the status of a
 * subrequest that runs to completion first: 2xx grants, 401 and 403
 * refuse with that status (401 with the subrequest's challenges), and
 * anything else is a server error.  Values computed in the subrequest
 * can be copied into the main request's variables.
 */
#include "vln_http.h"
#include "vln_http_upstream.h"
#include "vln_http_subrequest.h"


// One auth_request_set line. index is the variable's place in the request's variables array, value
// is compiled once at configuration time, and setter is null for a variable without a set handler.
typedef struct {
    vln_uint_t                 index;
    vln_http_complex_value_t   value;
    vln_http_set_variable_pt   setter;
} vln_http_auth_request_set_t;

typedef struct {
    vln_str_t                  uri;        /* data null: unset; "": off */
    vln_array_t               *variables;  /* of vln_http_auth_request_set_t */
} vln_http_auth_request_conf_t;

// Links the two requests: the handler allocates it for the main request, and the subrequest's
// completion handler writes done and status. While done is 0 the status must not be read.
typedef struct {
    vln_uint_t                 done;
    vln_uint_t                 status;
    vln_http_request_t        *subrequest;
} vln_http_auth_request_state_t;


static vln_int_t vln_http_auth_request_handler(vln_http_request_t *r);
static vln_int_t vln_http_auth_request_done(vln_http_request_t *r,
    void *data, vln_int_t rc);
static vln_int_t vln_http_auth_request_set_variables(vln_http_request_t *r,
    vln_http_auth_request_conf_t *arcf, vln_http_auth_request_state_t *ctx);
static vln_int_t vln_http_auth_request_variable(vln_http_request_t *r,
    vln_http_variable_value_t *v, uintptr_t data);
static void *vln_http_auth_request_create_conf(vln_conf_t *cf);
static char *vln_http_auth_request_merge_conf(vln_conf_t *cf, void *parent,
    void *child);
static vln_int_t vln_http_auth_request_init(vln_conf_t *cf);
static char *vln_http_auth_request(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);
static char *vln_http_auth_request_set(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);


static vln_command_t  vln_http_auth_request_commands[] = {

    { vln_string("auth_request"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_TAKE1,
      vln_http_auth_request,
      VLN_HTTP_LOC_CONF_OFFSET,
      0,
      NULL },

    { vln_string("auth_request_set"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_TAKE2,
      vln_http_auth_request_set,
      VLN_HTTP_LOC_CONF_OFFSET,
      0,
      NULL },

    vln_null_command
};


static vln_http_module_t  vln_http_auth_request_module_ctx = {
    NULL,                                  /* preconfiguration */
    vln_http_auth_request_init,            /* postconfiguration */

    NULL,                                  /* create main configuration */
    NULL,                                  /* init main configuration */

    NULL,                                  /* create server configuration */
    NULL,                                  /* merge server configuration */

    vln_http_auth_request_create_conf,     /* create location configuration */
    vln_http_auth_request_merge_conf       /* merge location configuration */
};


vln_module_t  vln_http_auth_request_module = {
    VLN_MODULE_V1,
    &vln_http_auth_request_module_ctx,     /* module context */
    vln_http_auth_request_commands,        /* module directives */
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


/* Appends the WWW-Authenticate lines of list to r's response, in order,
 * linked after those already there; *n counts them.  VLN_OK or
 * VLN_ERROR. */
static vln_int_t
vln_http_auth_request_copy_list(vln_http_request_t *r, vln_list_t *list,
    vln_header_line_t ***ph, vln_uint_t *n)
{
    vln_uint_t          i;
    vln_list_part_t    *part;
    vln_header_line_t  *h, *ho;

    part = &list->part;
    h = (vln_header_line_t *) part->elts;

    for (i = 0; /* void */; i++) {

        if (i >= part->nelts) {
            if (part->next == NULL) {
                break;
            }

            part = part->next;
            h = (vln_header_line_t *) part->elts;
            i = 0;
        }

        // Entries with hash 0 are marked as unused. The length test comes first, so the case-blind
        // comparison is reached only by names of exactly 16 bytes.
        if (h[i].hash == 0
            || h[i].name.len != sizeof("WWW-Authenticate") - 1
            || vln_strncasecmp(h[i].name.data, (u_char *) "WWW-Authenticate",
                               h[i].name.len)
               != 0)
        {
            continue;
        }

        // Each line gets an entry of its own in r's list, since next can belong to only one chain.
        // Name and value are copied as pointer and length, not as bytes, so their memory must last
        // as long as r's response.
        ho = (vln_header_line_t *) vln_list_push(&r->headers_out.headers);
        if (ho == NULL) {
            return VLN_ERROR;
        }

        ho->hash = h[i].hash;
        ho->name = h[i].name;
        ho->value = h[i].value;
        ho->lowcase_name = h[i].lowcase_name;
        ho->next = NULL;

        **ph = ho;
        *ph = &ho->next;
        (*n)++;
    }

    return VLN_OK;
}


/* Copies the subrequest's WWW-Authenticate lines into r's response, in
 * order; without any, those of the upstream response the subrequest
 * got (a response the subrequest did not pass on as it came, such as an
 * intercepted error, still carries the service's challenges).  VLN_OK
 * or VLN_ERROR. */
static vln_int_t
vln_http_auth_request_copy_challenges(vln_http_request_t *r,
    vln_http_request_t *sr)
{
    vln_uint_t           n;
    // Addresses the link to fill next, at first www_authenticate itself. A copied line is stored
    // through it and then moves it to that line's own next, so with two lines www_authenticate
    // leads to the first, the first to the second, and the second to null.
    vln_header_line_t  **ph;

    ph = &r->headers_out.www_authenticate;
    n = 0;

    if (vln_http_auth_request_copy_list(r, &sr->headers_out.headers, &ph, &n)
        != VLN_OK)
    {
        return VLN_ERROR;
    }

    // A subrequest need not have an upstream, and the upstream's header list may have no storage
    // yet, which elts shows; both are tested before the list is walked.
    if (n == 0 && sr->upstream && sr->upstream->headers_in.headers.part.elts) {
        return vln_http_auth_request_copy_list(r,
                                               &sr->upstream->headers_in.headers,
                                               &ph, &n);
    }

    return VLN_OK;
}


// Called several times for one request when the check is on. The first call starts the subrequest,
// stores the state and returns VLN_AGAIN; calls made while it runs find done unset and return
// VLN_AGAIN too; once done is set, the recorded status gives the result. Failures on the way
// return VLN_ERROR, so VLN_OK comes only from a 2xx status.
static vln_int_t
vln_http_auth_request_handler(vln_http_request_t *r)
{
    vln_http_request_t             *sr;
    vln_http_post_subrequest_t     *ps;
    vln_http_auth_request_conf_t   *arcf;
    vln_http_auth_request_state_t  *ctx;

    arcf = (vln_http_auth_request_conf_t *)
               r->loc_conf[vln_http_auth_request_module.ctx_index];

    if (arcf->uri.len == 0) {
        return VLN_DECLINED;
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "auth request handler");

    ctx = (vln_http_auth_request_state_t *)
              r->ctx[vln_http_auth_request_module.ctx_index];

    if (ctx != NULL) {
        if (!ctx->done) {
            return VLN_AGAIN;
        }

        // Done before the status is looked at, so the variables are set for refusals too, for
        // instance for use in an error page.
        if (vln_http_auth_request_set_variables(r, arcf, ctx) != VLN_OK) {
            return VLN_ERROR;
        }

        if (ctx->status == VLN_HTTP_FORBIDDEN) {
            return (vln_int_t) ctx->status;
        }

        if (ctx->status == VLN_HTTP_UNAUTHORIZED) {
            if (vln_http_auth_request_copy_challenges(r, ctx->subrequest)
                != VLN_OK)
            {
                return VLN_ERROR;
            }

            return (vln_int_t) ctx->status;
        }

        // The upper bound is exclusive: 200 and 204 grant, while a redirect such as 302 falls
        // through to the error below, as does a status of 0.
        if (ctx->status >= VLN_HTTP_OK
            && ctx->status < VLN_HTTP_SPECIAL_RESPONSE)
        {
            return VLN_OK;
        }

        vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                      "auth request unexpected status: %ui", ctx->status);

        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    ctx = (vln_http_auth_request_state_t *)
              vln_pcalloc(r->pool, sizeof(vln_http_auth_request_state_t));
    if (ctx == NULL) {
        return VLN_ERROR;
    }

    ps = (vln_http_post_subrequest_t *)
             vln_palloc(r->pool, sizeof(vln_http_post_subrequest_t));
    if (ps == NULL) {
        return VLN_ERROR;
    }

    // The completion handler gets the state through data, not through the subrequest's own ctx, so
    // it can record the result without looking up the main request.
    ps->handler = vln_http_auth_request_done;
    ps->data = ctx;

    if (vln_http_subrequest(r, &arcf->uri, NULL, &sr, ps,
                            VLN_HTTP_SUBREQUEST_WAITED)
        != VLN_OK)
    {
        return VLN_ERROR;
    }

    /* the subrequest must not read or see the client's body */
    sr->request_body = (vln_http_request_body_t *)
                           vln_pcalloc(r->pool,
                                       sizeof(vln_http_request_body_t));
    if (sr->request_body == NULL) {
        return VLN_ERROR;
    }

    sr->header_only = 1;

    ctx->subrequest = sr;

    // From here on the handler takes the branch that waits for done. The state is stored only when
    // the subrequest is fully set up, so a failure above leaves no half-filled state for a later
    // call to find.
    r->ctx[vln_http_auth_request_module.ctx_index] = ctx;

    return VLN_AGAIN;
}


// Called with the subrequest as r when it ends. The decision rests on the response status alone;
// rc is handed back unchanged and does not enter the state.
static vln_int_t
vln_http_auth_request_done(vln_http_request_t *r, void *data, vln_int_t rc)
{
    vln_http_auth_request_state_t  *ctx;

    ctx = (vln_http_auth_request_state_t *) data;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "auth request done s:%ui", r->headers_out.status);

    ctx->done = 1;
    ctx->status = r->headers_out.status;

    return rc;
}


// Evaluates each value in the subrequest, where its response headers can be seen, and stores the
// result in r, the main request. Entries run in the order of the directives, so for a variable
// named twice the last one wins.
static vln_int_t
vln_http_auth_request_set_variables(vln_http_request_t *r,
    vln_http_auth_request_conf_t *arcf, vln_http_auth_request_state_t *ctx)
{
    vln_str_t                     val;
    vln_uint_t                    i;
    vln_http_variable_t          *v;
    vln_http_variable_value_t    *vv;
    vln_http_auth_request_set_t  *av;
    vln_http_core_main_conf_t    *cmcf;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "auth request set variables");

    if (arcf->variables == NULL) {
        return VLN_OK;
    }

    cmcf = (vln_http_core_main_conf_t *)
               r->main_conf[vln_http_core_module.ctx_index];
    v = (vln_http_variable_t *) cmcf->variables.elts;

    av = (vln_http_auth_request_set_t *) arcf->variables->elts;

    for (i = 0; i < arcf->variables->nelts; i++) {

        if (vln_http_complex_value(ctx->subrequest, &av[i].value, &val)
            != VLN_OK)
        {
            return VLN_ERROR;
        }

        vv = &r->variables[av[i].index];

        // Marked valid, found and cacheable, so a later read takes this value and does not call
        // the get handler, which for a variable created here would report it as not found.
        vv->valid = 1;
        vv->not_found = 0;
        vv->no_cacheable = 0;
        vv->len = val.len;
        // Points at the evaluated bytes; no copy is made, so they must live as long as the main
        // request uses the variable.
        vv->data = val.data;

        // Some variables stand for a field kept elsewhere; their set handler carries the new value
        // there, which writing the slot alone would not do.
        if (av[i].setter) {
            av[i].setter(r, vv, v[av[i].index].data);
        }
    }

    return VLN_OK;
}


/* Before the subrequest has finished the variable is not found. */
static vln_int_t
vln_http_auth_request_variable(vln_http_request_t *r,
    vln_http_variable_value_t *v, uintptr_t data)
{
    (void) data;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "auth request variable");

    v->not_found = 1;

    return VLN_OK;
}


static void *
vln_http_auth_request_create_conf(vln_conf_t *cf)
{
    vln_http_auth_request_conf_t  *conf;

    conf = (vln_http_auth_request_conf_t *)
               vln_pcalloc(cf->pool, sizeof(vln_http_auth_request_conf_t));
    if (conf == NULL) {
        return NULL;
    }

    // uri needs no marker: zeroed memory leaves uri.data null, which already means unset. For the
    // array null is a valid merged result, so absence needs the separate marker.
    conf->variables = (vln_array_t *) VLN_CONF_UNSET_PTR;

    return conf;
}


static char *
vln_http_auth_request_merge_conf(vln_conf_t *cf, void *parent, void *child)
{
    vln_http_auth_request_conf_t  *prev;
    vln_http_auth_request_conf_t  *conf;

    (void) cf;

    prev = (vln_http_auth_request_conf_t *) parent;
    conf = (vln_http_auth_request_conf_t *) child;

    // A location with "off" has a non-null uri.data and so keeps length 0 even under a server that
    // sets auth_request; with data null it takes the server's URI.
    vln_conf_merge_str_value(conf->uri, prev->uri, "");
    // Inherited whole or not at all: one auth_request_set at this level hides all those of the
    // level above.
    vln_conf_merge_ptr_value(conf->variables, prev->variables, NULL);

    return VLN_CONF_OK;
}


static vln_int_t
vln_http_auth_request_init(vln_conf_t *cf)
{
    vln_http_handler_t         *h;
    vln_http_core_main_conf_t  *cmcf;

    cmcf = (vln_http_core_main_conf_t *)
               vln_http_conf_get_module_main_conf(cf, vln_http_core_module);

    h = (vln_http_handler_t *)
            vln_array_push(&cmcf->phases[VLN_HTTP_ACCESS_PHASE].handlers);
    if (h == NULL) {
        return VLN_ERROR;
    }

    *h = vln_http_auth_request_handler;

    return VLN_OK;
}


static char *
vln_http_auth_request(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_str_t                     *value;
    vln_http_auth_request_conf_t  *arcf;

    (void) cmd;

    arcf = (vln_http_auth_request_conf_t *) conf;

    // Tests data and not len, so a second directive is refused after "off" as well.
    if (arcf->uri.data != NULL) {
        return (char *) "is duplicate";
    }

    value = (vln_str_t *) cf->args->elts;

    if (vln_strcmp(value[1].data, "off") == 0) {
        // An empty string and not null: null would mean unset and let the merge bring back the
        // outer URI.
        arcf->uri.len = 0;
        arcf->uri.data = (u_char *) "";

        return VLN_CONF_OK;
    }

    arcf->uri = value[1];

    return VLN_CONF_OK;
}


static char *
vln_http_auth_request_set(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_str_t                         *value;
    vln_int_t                          index;
    vln_http_variable_t               *v;
    vln_http_auth_request_set_t       *av;
    vln_http_auth_request_conf_t      *arcf;
    vln_http_compile_complex_value_t   ccv;

    (void) cmd;

    arcf = (vln_http_auth_request_conf_t *) conf;
    value = (vln_str_t *) cf->args->elts;

    if (value[1].data[0] != '$') {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "invalid variable name \"%V\"", &value[1]);
        return VLN_CONF_ERROR;
    }

    // Drops the "$" in the argument itself, since variables are registered by bare name: "$user"
    // of length 5 becomes "user" of length 4.
    value[1].len--;
    value[1].data++;

    if (arcf->variables == VLN_CONF_UNSET_PTR) {
        arcf->variables = vln_array_create(cf->pool, 1,
                                           sizeof(vln_http_auth_request_set_t));
        if (arcf->variables == NULL) {
            return VLN_CONF_ERROR;
        }
    }

    av = (vln_http_auth_request_set_t *) vln_array_push(arcf->variables);
    if (av == NULL) {
        return VLN_CONF_ERROR;
    }

    // The flag permits the same name to be added again, which several auth_request_set lines for
    // one variable need.
    v = vln_http_add_variable(cf, &value[1], VLN_HTTP_VAR_CHANGEABLE);
    if (v == NULL) {
        return VLN_CONF_ERROR;
    }

    index = vln_http_get_variable_index(cf, &value[1]);
    if (index == VLN_ERROR) {
        return VLN_CONF_ERROR;
    }

    // A variable that already has a get handler, such as a built-in one, keeps it; only a name
    // without one gets the handler that reports not found.
    if (v->get_handler == NULL) {
        v->get_handler = vln_http_auth_request_variable;
        v->data = (uintptr_t) av;
    }

    av->index = (vln_uint_t) index;
    av->setter = v->set_handler;

    vln_memzero(&ccv, sizeof(vln_http_compile_complex_value_t));

    ccv.cf = cf;
    ccv.value = &value[2];
    ccv.complex_value = &av->value;

    if (vln_http_compile_complex_value(&ccv) != VLN_OK) {
        return VLN_CONF_ERROR;
    }

    return VLN_CONF_OK;
}
