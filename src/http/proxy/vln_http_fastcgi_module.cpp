/*
 * The FastCGI module: its directives, the location settings and their
 * merge, the content handler that puts a request on the upstream cycle,
 * and the variables $fastcgi_script_name and $fastcgi_path_info.
 */
#include "vln_http_fastcgi.h"
#include "vln_http_core_handlers.h"


// Connects FastCGI to the server's configuration and request cycle. While the configuration is
// read, directives fill a location record, and the merge completes it from the outer level;
// fastcgi_pass also installs the content handler. For each request the handler gets or creates the
// request context, works out the target if it contains variables, hangs the FastCGI callbacks on
// the upstream object and starts reading the body, after which the upstream code takes over. The
// two variables and the handler share that context, so whichever runs first allocates it. The URI
// split stored there is computed once and survives a retry.
static vln_int_t vln_http_fastcgi_add_variables(vln_conf_t *cf);
static void *vln_http_fastcgi_create_loc_conf(vln_conf_t *cf);
static char *vln_http_fastcgi_merge_loc_conf(vln_conf_t *cf, void *parent,
    void *child);

static char *vln_http_fastcgi_pass(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);
static char *vln_http_fastcgi_split_path_info(vln_conf_t *cf,
    vln_command_t *cmd, void *conf);
static char *vln_http_fastcgi_lowat(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);
static void *vln_http_fastcgi_create_main_conf(vln_conf_t *cf);
static vln_int_t vln_http_fastcgi_create_key(vln_http_request_t *r);


// Entries with offset 0 have their own setter, which writes several fields or tests for duplicates
// itself; the others name the one field that the setter works on. fastcgi_pass is accepted only in
// a location or an if inside one, because it installs a handler there.
static vln_command_t  vln_http_fastcgi_commands[] = {

    { vln_string("fastcgi_pass"),
      VLN_HTTP_LOC_CONF|VLN_HTTP_LIF_CONF|VLN_CONF_TAKE1,
      vln_http_fastcgi_pass,
      VLN_HTTP_LOC_CONF_OFFSET,
      0,
      NULL },

    { vln_string("fastcgi_index"),
      VLN_HTTP_UPSTREAM_HSL|VLN_CONF_TAKE1,
      vln_conf_set_str_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_fastcgi_loc_conf_t, index),
      NULL },

    { vln_string("fastcgi_split_path_info"),
      VLN_HTTP_UPSTREAM_HSL|VLN_CONF_TAKE1,
      vln_http_fastcgi_split_path_info,
      VLN_HTTP_LOC_CONF_OFFSET,
      0,
      NULL },

    { vln_string("fastcgi_param"),
      VLN_HTTP_UPSTREAM_HSL|VLN_CONF_TAKE23,
      vln_http_upstream_param_set_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_fastcgi_loc_conf_t, params.params_source),
      NULL },

    { vln_string("fastcgi_catch_stderr"),
      VLN_HTTP_UPSTREAM_HSL|VLN_CONF_TAKE1,
      vln_conf_set_str_array_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_fastcgi_loc_conf_t, catch_stderr),
      NULL },

    { vln_string("fastcgi_keep_conn"),
      VLN_HTTP_UPSTREAM_HSL|VLN_CONF_FLAG,
      vln_conf_set_flag_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_fastcgi_loc_conf_t, keep_conn),
      NULL },

    { vln_string("fastcgi_send_lowat"),
      VLN_HTTP_UPSTREAM_HSL|VLN_CONF_TAKE1,
      vln_http_fastcgi_lowat,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_fastcgi_loc_conf_t, upstream.send_lowat),
      NULL },

    VLN_HTTP_UPSTREAM_COMMANDS_MASKS("fastcgi",
        &vln_http_upstream_cgi_next_upstream_masks),

    VLN_HTTP_UPSTREAM_CACHE_COMMANDS("fastcgi", &vln_http_fastcgi_module,
        offsetof(vln_http_fastcgi_main_conf_t, caches),
        offsetof(vln_http_fastcgi_loc_conf_t, cache_key),
        &vln_http_upstream_cgi_next_upstream_masks),

    vln_null_command
};


// There is no server-level record: settings live in the location record, and the main record holds
// just the list of caches. The variables are registered in the preconfiguration step.
static vln_http_module_t  vln_http_fastcgi_module_ctx = {
    vln_http_fastcgi_add_variables,        /* preconfiguration */
    NULL,                                  /* postconfiguration */
    vln_http_fastcgi_create_main_conf,     /* create main configuration */
    NULL,                                  /* init main configuration */
    NULL,                                  /* create server configuration */
    NULL,                                  /* merge server configuration */
    vln_http_fastcgi_create_loc_conf,
    vln_http_fastcgi_merge_loc_conf
};


// The ctx_index of this object selects the module's slot in r->ctx, r->loc_conf and r->main_conf.
// Its address also serves as the tag on output buffers.
vln_module_t  vln_http_fastcgi_module = {
    VLN_MODULE_V1,
    &vln_http_fastcgi_module_ctx,          /* module context */
    vln_http_fastcgi_commands,             /* module directives */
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


// Response headers hidden by default, handed to the upstream merge as defaults.hide_headers. The
// null string ends the list, so new names go before it.
static vln_str_t  vln_http_fastcgi_hide_headers[] = {
    vln_string("Status"),
    vln_string("X-Accel-Expires"),
    vln_string("X-Accel-Redirect"),
    vln_string("X-Accel-Limit-Rate"),
    vln_string("X-Accel-Buffering"),
    vln_string("X-Accel-Charset"),
    vln_null_string
};


// Default place for temporary files, which the merge passes on through defaults.temp_path.
static vln_path_init_t  vln_http_fastcgi_temp_path = {
    vln_string("temp/fastcgi_temp"), { 1, 2, 0 }
};


// Declared here because the table below needs the addresses of both handlers before their
// definitions.
static vln_int_t vln_http_fastcgi_script_name_variable(vln_http_request_t *r,
    vln_http_variable_value_t *v, uintptr_t data);
static vln_int_t vln_http_fastcgi_path_info_variable(vln_http_request_t *r,
    vln_http_variable_value_t *v, uintptr_t data);


// vln_http_fastcgi_add_variables walks this table until it meets an empty name, so the null entry
// has to stay last.
static vln_http_variable_t  vln_http_fastcgi_vars[] = {

    { vln_string("fastcgi_script_name"), NULL,
      vln_http_fastcgi_script_name_variable, 0,
      VLN_HTTP_VAR_NOCACHEABLE|VLN_HTTP_VAR_NOHASH, 0 },

    { vln_string("fastcgi_path_info"), NULL,
      vln_http_fastcgi_path_info_variable, 0,
      VLN_HTTP_VAR_NOCACHEABLE|VLN_HTTP_VAR_NOHASH, 0 },

    vln_http_null_variable
};


// Only logs: the context, the pipe and the resolved address come from r->pool, so they need no
// release of their own here.
static void
vln_http_fastcgi_abort_request(vln_http_request_t *r)
{
    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "abort http fastcgi request");
}


// Only logs, whatever rc is; the handler's allocations belong to the request pool.
static void
vln_http_fastcgi_finalize_request(vln_http_request_t *r, vln_int_t rc)
{
    (void) rc;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "finalize http fastcgi request");
}


// Prepares the context for another attempt at an upstream. Whatever describes the old response or
// the sent records is reset, while script_name and path_info stay, since they depend on the URI
// and not on the upstream.
static vln_int_t
vln_http_fastcgi_reinit_request(vln_http_request_t *r)
{
    vln_http_fastcgi_ctx_t  *f;

    f = (vln_http_fastcgi_ctx_t *) r->ctx[vln_http_fastcgi_module.ctx_index];

    // Without a context no parsing or framing has begun, so there is nothing to reset.
    if (f == NULL) {
        return VLN_OK;
    }

    // The next byte received starts a new record on a new response, even if the last attempt
    // stopped in the middle of one.
    f->state = vln_http_fastcgi_st_version;
    f->fastcgi_stdout = 0;
    f->large_stderr = 0;
    f->closed = 0;
    // Makes the body output filter take the first buffer of its next input as the parameter buffer
    // again; otherwise it would frame the parameters as body data.
    f->header_sent = 0;
    f->part_start = NULL;

    /* the records of an earlier attempt are not waited for */
    f->busy = NULL;

    // Emptying the array keeps its memory for the next attempt.
    if (f->split_parts) {
        f->split_parts->nelts = 0;
    }

    r->state = 0;

    return VLN_OK;
}


/* The evaluated fastcgi_pass: an address, or a name and port. */
static vln_int_t
vln_http_fastcgi_eval(vln_http_request_t *r, vln_http_fastcgi_loc_conf_t *flcf)
{
    vln_url_t                      url;
    vln_http_upstream_t           *u;
    vln_http_upstream_resolved_t  *ur;

    u = r->upstream;

    // Fields not set below, such as url.err and url.addrs, must start as zero because they are
    // tested after the parse.
    vln_memzero(&url, sizeof(vln_url_t));

    // Runs the scripts compiled by vln_http_fastcgi_pass, so the target can differ from one
    // request to the next.
    if (vln_http_script_run(r, &url.url, flcf->fastcgi_lengths->elts, 0,
                            flcf->fastcgi_values->elts)
        == NULL)
    {
        return VLN_ERROR;
    }

    // Keeps the parse from looking up a host name here; a name is handed on in ur->host instead.
    url.no_resolve = 1;

    if (vln_parse_url(r->pool, &url) != VLN_OK) {
        // The parser may fail without giving a reason, and then there is no text to log.
        if (url.err) {
            vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                          "%s in upstream \"%V\"", url.err, &url.url);
        }

        return VLN_ERROR;
    }

    ur = (vln_http_upstream_resolved_t *)
             vln_pcalloc(r->pool, sizeof(vln_http_upstream_resolved_t));
    if (ur == NULL) {
        return VLN_ERROR;
    }

    u->resolved = ur;

    // Addresses are present when the value could be turned into one without a lookup. Just the
    // first is used, hence naddrs is 1; otherwise naddrs stays 0 from the zeroed allocation.
    if (url.addrs) {
        ur->sockaddr = url.addrs[0].sockaddr;
        ur->socklen = url.addrs[0].socklen;
        ur->name = url.addrs[0].name;
        ur->naddrs = 1;
    }

    // Host and port are passed on in both cases. no_port tells the upstream code whether the port
    // was missing from the value.
    ur->host = url.host;
    ur->port = url.port;
    ur->no_port = url.no_port;

    return VLN_OK;
}


// Content handler installed by fastcgi_pass. It returns an error status if setup fails, and
// otherwise VLN_DONE, because the request goes on through vln_http_upstream_init once the body
// reader calls it.
static vln_int_t
vln_http_fastcgi_handler(vln_http_request_t *r)
{
    vln_int_t                     rc;
    vln_event_pipe_t             *p;
    vln_http_upstream_t          *u;
    vln_http_fastcgi_ctx_t       *f;
    vln_http_fastcgi_loc_conf_t  *flcf;

    // Has to come first: r->upstream, used by vln_http_fastcgi_eval and all the settings below, is
    // made here.
    if (vln_http_upstream_create(r) != VLN_OK) {
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    /* the variables may have made the context already */
    f = (vln_http_fastcgi_ctx_t *) r->ctx[vln_http_fastcgi_module.ctx_index];

    if (f == NULL) {
        f = (vln_http_fastcgi_ctx_t *)
                vln_pcalloc(r->pool, sizeof(vln_http_fastcgi_ctx_t));
        if (f == NULL) {
            return VLN_HTTP_INTERNAL_SERVER_ERROR;
        }

        r->ctx[vln_http_fastcgi_module.ctx_index] = f;
    }

    flcf = (vln_http_fastcgi_loc_conf_t *)
               r->loc_conf[vln_http_fastcgi_module.ctx_index];

    u = r->upstream;

    // Only a fastcgi_pass with variables has compiled lengths. A fixed target was already
    // registered in flcf->upstream.upstream while the configuration was read.
    if (flcf->fastcgi_lengths && vln_http_fastcgi_eval(r, flcf) != VLN_OK) {
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    vln_str_set(&u->schema, "fastcgi://");
    // The same tag is given to the padding buffers that vln_http_fastcgi_create_request adds,
    // which marks them as this module's own.
    u->output.tag = (vln_buf_tag_t) &vln_http_fastcgi_module;
    u->conf = &flcf->upstream;

    // The cache list belongs to the main record, so all locations look into the same one.
    u->caches = &((vln_http_fastcgi_main_conf_t *)
                      r->main_conf[vln_http_fastcgi_module.ctx_index])->caches;

    // These callbacks must be in place before the body is read, since the body reader can start
    // the upstream cycle directly.
    u->create_key = vln_http_fastcgi_create_key;
    u->create_request = vln_http_fastcgi_create_request;
    u->reinit_request = vln_http_fastcgi_reinit_request;
    u->process_header = vln_http_fastcgi_process_header;
    u->abort_request = vln_http_fastcgi_abort_request;
    u->finalize_request = vln_http_fastcgi_finalize_request;
    r->state = 0;

    u->buffering = flcf->upstream.buffering;

    // The pipe and the non-buffered filter are both set up, whatever u->buffering says now, so
    // either way of passing the response is ready.
    p = (vln_event_pipe_t *) vln_pcalloc(r->pool, sizeof(vln_event_pipe_t));
    if (p == NULL) {
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    p->input_filter = vln_http_fastcgi_input_filter;
    p->input_ctx = r;
    u->pipe = p;

    u->input_filter_init = vln_http_fastcgi_input_filter_init;
    u->input_filter = vln_http_fastcgi_non_buffered_filter;
    u->input_filter_ctx = r;

    // Unbuffered reading is used only if the body is going to be passed. The flag also makes
    // vln_http_fastcgi_create_request install the body output filter instead of building the STDIN
    // records itself.
    if (!flcf->upstream.request_buffering
        && flcf->upstream.pass_request_body)
    {
        /* the records carry the framing, a chunked body too */
        r->request_body_no_buffering = 1;
    }

    // Codes from VLN_HTTP_SPECIAL_RESPONSE up are errors to answer with; anything lower means that
    // reading is finished or still under way.
    rc = vln_http_read_client_request_body(r, vln_http_upstream_init);

    if (rc >= VLN_HTTP_SPECIAL_RESPONSE) {
        return rc;
    }

    return VLN_DONE;
}


/* The request's split of its URI by fastcgi_split_path_info, made once;
 * null on failure. */
static vln_http_fastcgi_ctx_t *
vln_http_fastcgi_split(vln_http_request_t *r,
    vln_http_fastcgi_loc_conf_t *flcf)
{
    // Holds offset pairs for the whole match and two groups: 2 and 3 bound the first group, 4 and
    // 5 the second. The directive refuses a pattern with another number of groups.
    int                      captures[9];
    vln_int_t                n;
    vln_http_fastcgi_ctx_t  *f;

    f = (vln_http_fastcgi_ctx_t *) r->ctx[vln_http_fastcgi_module.ctx_index];

    // A variable can be evaluated before the content handler has run, for example in a rewrite, so
    // the context may have to be made here.
    if (f == NULL) {
        f = (vln_http_fastcgi_ctx_t *)
                vln_pcalloc(r->pool, sizeof(vln_http_fastcgi_ctx_t));
        if (f == NULL) {
            return NULL;
        }

        r->ctx[vln_http_fastcgi_module.ctx_index] = f;
    }

    // A non-null pointer marks the split as done, even if the script name turned out empty. That
    // is why the pointers below are set even for empty parts.
    if (f->script_name.data) {
        return f;
    }

    /* an empty path info still points somewhere: values are copied */
    f->script_name = r->uri;
    // Until a match says otherwise, the whole URI is the script name and the path info is empty.
    // This also stands when there is no pattern or it does not match.
    f->path_info.len = 0;
    f->path_info.data = r->uri.data;

    if (flcf->split_regex == NULL) {
        return f;
    }

    // With the pattern ^(.+\.php)(/.*)$ and the URI /a.php/x, the offsets are 0 and 6 for the
    // first group and 6 and 8 for the second. The script name becomes /a.php, 6 bytes, and the
    // path info /x, 2 bytes.
    n = vln_regex_exec(flcf->split_regex, &r->uri, captures, 9);

    if (n == VLN_REGEX_NO_MATCHED) {
        return f;
    }

    // Other negative results are failures of the matcher, not a mismatch, and make the variable
    // fail instead of falling back to the whole URI.
    if (n < 0) {
        vln_log_error(VLN_LOG_ALERT, r->connection->log, 0,
                      "pcre2_match() failed: %i on \"%V\" using \"%V\"",
                      n, &r->uri, &flcf->split_name);
        // Clears the done mark set above, so that a later call tries again and does not take the
        // default split for a result.
        vln_str_null(&f->script_name);
        return NULL;
    }

    /* an unset capture has the offsets -1 */

    f->script_name.len = captures[3] > captures[2] ? captures[3] - captures[2]
                                                   : 0;
    f->script_name.data = r->uri.data + (captures[2] > 0 ? captures[2] : 0);

    f->path_info.len = captures[5] > captures[4] ? captures[5] - captures[4]
                                                 : 0;
    // Both parts point into r->uri and are not copied. An unset group gets length 0 and the start
    // of the URI, so the offset -1 never moves the pointer before the data.
    f->path_info.data = r->uri.data + (captures[4] > 0 ? captures[4] : 0);

    return f;
}


// Gives the script part of the URI, with the fastcgi_index value appended if it ends in a slash.
// With the index index.php, /app/ becomes /app/index.php, 5 + 9 = 14 bytes.
static vln_int_t
vln_http_fastcgi_script_name_variable(vln_http_request_t *r,
    vln_http_variable_value_t *v, uintptr_t data)
{
    u_char                       *p;
    vln_http_fastcgi_ctx_t       *f;
    vln_http_fastcgi_loc_conf_t  *flcf;

    (void) data;

    flcf = (vln_http_fastcgi_loc_conf_t *)
               r->loc_conf[vln_http_fastcgi_module.ctx_index];

    f = vln_http_fastcgi_split(r, flcf);
    if (f == NULL) {
        return VLN_ERROR;
    }

    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;

    // The length is tested first because an empty name has no last byte to look at. In these cases
    // the value points into the URI and nothing is allocated.
    if (f->script_name.len == 0
        || f->script_name.data[f->script_name.len - 1] != '/'
        || flcf->index.len == 0)
    {
        v->len = (unsigned) f->script_name.len;
        v->data = f->script_name.data;
        return VLN_OK;
    }

    v->len = (unsigned) (f->script_name.len + flcf->index.len);

    // The joined value needs memory of its own, as the URI and the index lie in separate places.
    // It has a length but no closing NUL.
    p = (u_char *) vln_pnalloc(r->pool, v->len);
    if (p == NULL) {
        return VLN_ERROR;
    }

    v->data = p;

    p = vln_cpymem(p, f->script_name.data, f->script_name.len);
    vln_memcpy(p, flcf->index.data, flcf->index.len);

    return VLN_OK;
}


// Gives the second part of the split. With no pattern or no match it is a valid empty value, not a
// missing variable.
static vln_int_t
vln_http_fastcgi_path_info_variable(vln_http_request_t *r,
    vln_http_variable_value_t *v, uintptr_t data)
{
    vln_http_fastcgi_ctx_t       *f;
    vln_http_fastcgi_loc_conf_t  *flcf;

    (void) data;

    flcf = (vln_http_fastcgi_loc_conf_t *)
               r->loc_conf[vln_http_fastcgi_module.ctx_index];

    f = vln_http_fastcgi_split(r, flcf);
    if (f == NULL) {
        return VLN_ERROR;
    }

    v->len = (unsigned) f->path_info.len;
    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;
    v->data = f->path_info.data;

    return VLN_OK;
}


static vln_int_t
vln_http_fastcgi_add_variables(vln_conf_t *cf)
{
    vln_http_variable_t  *var, *v;

    // The entry with the empty name ends the loop.
    for (v = vln_http_fastcgi_vars; v->name.len; v++) {
        var = vln_http_add_variable(cf, &v->name, v->flags);
        if (var == NULL) {
            return VLN_ERROR;
        }

        // Registration takes just the name and flags, so the handler and its data are filled in on
        // the returned variable.
        var->get_handler = v->get_handler;
        var->data = v->data;
    }

    return VLN_OK;
}


// Installs the content handler and records the target in one of two forms: compiled scripts if the
// argument has variables, or an upstream registered now. The merge and the handler tell the forms
// apart by which pointer is set.
static char *
vln_http_fastcgi_pass(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_url_t                     u;
    vln_str_t                    *value;
    vln_array_t                  *flushes = NULL;
    vln_http_script_compile_t     sc;
    vln_http_core_loc_conf_t     *clcf;
    vln_http_fastcgi_loc_conf_t  *flcf;

    (void) cmd;

    flcf = (vln_http_fastcgi_loc_conf_t *) conf;
    value = (vln_str_t *) cf->args->elts;

    // Both forms are tested, so a second fastcgi_pass is refused even if one has variables and the
    // other does not.
    if (flcf->upstream.upstream || flcf->fastcgi_lengths) {
        return (char *) "is duplicate";
    }

    clcf = (vln_http_core_loc_conf_t *)
               vln_http_conf_get_module_loc_conf(cf, vln_http_core_module);
    clcf->handler = vln_http_fastcgi_handler;

    // Applies to names such as /app/ that end in a slash; the length test keeps an empty name from
    // being indexed at -1.
    if (clcf->name.len && clcf->name.data[clcf->name.len - 1] == '/') {
        clcf->auto_redirect = 1;
    }

    // A target with variables is unknown until a request arrives, so this branch returns without
    // registering an upstream.
    if (vln_http_script_variables_count(&value[1])) {
        vln_memzero(&sc, sizeof(vln_http_script_compile_t));

        sc.cf = cf;
        sc.flushes = &flushes;
        sc.source = &value[1];
        sc.lengths = &flcf->fastcgi_lengths;
        sc.values = &flcf->fastcgi_values;
        sc.variables = vln_http_script_variables_count(&value[1]);
        sc.complete_lengths = 1;
        sc.complete_values = 1;

        if (vln_http_script_compile(&sc) != VLN_OK) {
            return VLN_CONF_ERROR;
        }

        return VLN_CONF_OK;
    }

    vln_memzero(&u, sizeof(vln_url_t));

    u.url = value[1];
    // The name is left unresolved by this parse setting; vln_http_upstream_add takes charge of the
    // target.
    u.no_resolve = 1;

    flcf->upstream.upstream = vln_http_upstream_add(cf, &u, 0);
    if (flcf->upstream.upstream == NULL) {
        return VLN_CONF_ERROR;
    }

    return VLN_CONF_OK;
}


// Compiles the pattern once, at configuration time, for vln_http_fastcgi_split to run on request
// URIs.
static char *
vln_http_fastcgi_split_path_info(vln_conf_t *cf, vln_command_t *cmd,
    void *conf)
{
    u_char                        errstr[VLN_HTTP_ERRSTR_LEN];
    vln_str_t                    *value;
    vln_regex_compile_t           rc;
    vln_http_fastcgi_loc_conf_t  *flcf;

    (void) cmd;

    flcf = (vln_http_fastcgi_loc_conf_t *) conf;
    value = (vln_str_t *) cf->args->elts;

    // The stored pattern text doubles as the mark that the directive was given at this level.
    if (flcf->split_name.data) {
        return (char *) "is duplicate";
    }

    flcf->split_name = value[1];

    vln_memzero(&rc, sizeof(vln_regex_compile_t));

    rc.pattern = value[1];
    rc.pool = cf->pool;
    // The error text goes into a buffer on the stack, so it must be logged before this function
    // returns.
    rc.err.len = VLN_HTTP_ERRSTR_LEN;
    rc.err.data = errstr;

    if (vln_regex_compile(&rc) != VLN_OK) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0, "%V", &rc.err);
        return VLN_CONF_ERROR;
    }

    // vln_http_fastcgi_split reads the offsets of groups 1 and 2 without checking that they exist,
    // so the number is enforced here.
    if (rc.captures != 2) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "pattern \"%V\" must have 2 captures", &value[1]);
        return VLN_CONF_ERROR;
    }

    flcf->split_regex = rc.regex;

    return VLN_CONF_OK;
}


// Accepts the directive but discards its value. The normal size setter runs first, so a malformed
// size or a duplicate it detects still stops the configuration.
static char *
vln_http_fastcgi_lowat(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    size_t  *sp;
    char    *rv;

    rv = vln_conf_set_size_slot(cf, cmd, conf);
    if (rv != VLN_CONF_OK) {
        return rv;
    }

    vln_conf_log_error(VLN_LOG_WARN, cf, 0,
                       "\"fastcgi_send_lowat\" is not supported, ignored");

    // The setter has just stored the size in this field; zero takes it back.
    sp = (size_t *) ((char *) conf + cmd->offset);
    *sp = 0;

    return VLN_CONF_OK;
}


static void *
vln_http_fastcgi_create_main_conf(vln_conf_t *cf)
{
    vln_http_fastcgi_main_conf_t  *conf;

    conf = (vln_http_fastcgi_main_conf_t *)
               vln_pcalloc(cf->pool, sizeof(vln_http_fastcgi_main_conf_t));
    if (conf == NULL) {
        return NULL;
    }

    // Four is just the initial room. The elements are pointers to caches, not the caches
    // themselves.
    if (vln_array_init(&conf->caches, cf->pool, 4,
                       sizeof(vln_http_file_cache_t *))
        != VLN_OK)
    {
        return NULL;
    }

    return conf;
}


/* The key is fastcgi_cache_key evaluated (the merge keeps caching off
 * where there is none). */
static vln_int_t
vln_http_fastcgi_create_key(vln_http_request_t *r)
{
    vln_http_fastcgi_loc_conf_t  *flcf;

    flcf = (vln_http_fastcgi_loc_conf_t *)
               r->loc_conf[vln_http_fastcgi_module.ctx_index];

    return vln_http_upstream_cache_push_key(r, &flcf->cache_key);
}


// Creates a record in which settings are marked unset, so that the merge can tell a missing
// directive from one set to zero or off. Fields left zero by the allocation, such as split_regex
// and fastcgi_lengths, use null for the same purpose.
static void *
vln_http_fastcgi_create_loc_conf(vln_conf_t *cf)
{
    vln_http_fastcgi_loc_conf_t  *conf;

    conf = (vln_http_fastcgi_loc_conf_t *)
               vln_pcalloc(cf->pool, sizeof(vln_http_fastcgi_loc_conf_t));
    if (conf == NULL) {
        return NULL;
    }

    vln_http_upstream_conf_init(&conf->upstream, "fastcgi");

    // These assignments come after the common initialization so that it cannot overwrite them.
    conf->upstream.change_buffering = 1;
    conf->upstream.cyclic_temp_file = 0;
    conf->upstream.pass_early_hints = 0;

    conf->params.params_source = (vln_array_t *) VLN_CONF_UNSET_PTR;
    conf->catch_stderr = (vln_array_t *) VLN_CONF_UNSET_PTR;

    conf->keep_conn = VLN_CONF_UNSET;

    return conf;
}


// Completes a location from its outer level. The order matters: the upstream and key merges come
// first, then the target is settled, and then caching and the parameters are decided from the
// results.
static char *
vln_http_fastcgi_merge_loc_conf(vln_conf_t *cf, void *parent, void *child)
{
    vln_uint_t                     passes;
    vln_http_fastcgi_loc_conf_t   *prev, *conf;
    vln_http_upstream_defaults_t   defaults;

    prev = (vln_http_fastcgi_loc_conf_t *) parent;
    conf = (vln_http_fastcgi_loc_conf_t *) child;

    defaults.temp_path = &vln_http_fastcgi_temp_path;
    defaults.hide_headers = vln_http_fastcgi_hide_headers;
    defaults.hash_max_size = 512;
    defaults.hash_bucket_size = 64;
    defaults.hash_name = "fastcgi_hide_headers_hash";

    if (vln_http_upstream_merge_conf(cf, &conf->upstream, &prev->upstream,
                                     &defaults)
        != VLN_CONF_OK)
    {
        return VLN_CONF_ERROR;
    }

    if (vln_http_upstream_merge_cache_key(cf, &conf->upstream,
                                          &conf->cache_key, &prev->cache_key,
                                          0)
        != VLN_CONF_OK)
    {
        return VLN_CONF_ERROR;
    }

    vln_conf_merge_str_value(conf->index, prev->index, "");

    vln_conf_merge_ptr_value(conf->catch_stderr, prev->catch_stderr, NULL);

    vln_conf_merge_value(conf->keep_conn, prev->keep_conn, 0);

    // The pattern and its text move together, because the text is printed when the match fails.
    if (conf->split_regex == NULL) {
        conf->split_regex = prev->split_regex;
        conf->split_name = prev->split_name;
    }

    // Scripts are inherited only if this level has neither form of target, so an inner fixed
    // fastcgi_pass is not overridden by an outer one with variables.
    if (conf->fastcgi_lengths == NULL && conf->upstream.upstream == NULL) {
        conf->fastcgi_lengths = prev->fastcgi_lengths;
        conf->fastcgi_values = prev->fastcgi_values;
    }

    // True if requests can be passed from here; it limits the warning below and is handed to the
    // parameter merge.
    passes = conf->upstream.upstream || conf->fastcgi_lengths;

    if (passes && conf->upstream.cache == 1
        && conf->cache_key.value.data == NULL)
    {
        /* with no key every URL would share one entry: not cached */
        vln_conf_log_error(VLN_LOG_WARN, cf, 0,
                           "no \"fastcgi_cache_key\" for \"fastcgi_cache\"");
        conf->upstream.cache = 0;
    }

    // Runs last because it needs the final state of caching, which the missing key may just have
    // switched off. vln_http_fastcgi_create_request picks the cache set of parameters for a
    // cacheable request.
    return vln_http_cgi_params_merge(cf, &conf->params, &prev->params,
                                     passes, conf->upstream.cache == 1,
                                     "fastcgi_params_hash", 0);
}
