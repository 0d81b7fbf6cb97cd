/*
 * scgi_pass: a request to an SCGI application server.  The request is
 * a netstring of NUL-terminated name/value pairs that begins with
 * CONTENT_LENGTH, then the raw body (a chunked body is read whole first,
 * for its length); the answer is read as uwsgi's is.  Connections are
 * never reused.
 */
#include "vln_http_uwsgi.h"
#include "vln_http_uwsgi_reply.h"
#include "vln_http_core_handlers.h"


typedef struct {
    // Must stay the first member: the shared upstream commands below are given neither this type
    // nor an offset for it.
    vln_http_upstream_conf_t       upstream;
    vln_http_cgi_params_conf_t     params;

    vln_http_complex_value_t       cache_key;

    // Set only when the scgi_pass argument contains variables. The address is then computed for
    // each request and upstream.upstream is left unset by the directive, so "is there a target"
    // has to test both.
    vln_array_t                   *scgi_lengths;
    vln_array_t                   *scgi_values;
} vln_http_scgi_loc_conf_t;


static char *vln_http_scgi_pass(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);
static void *vln_http_scgi_create_loc_conf(vln_conf_t *cf);
static char *vln_http_scgi_merge_loc_conf(vln_conf_t *cf, void *parent,
    void *child);


// The scgi_param entry adds two offsets to reach params_source inside the nested params. The raw
// list gathered there is compiled later, when locations are merged.
static vln_command_t  vln_http_scgi_commands[] = {

    { vln_string("scgi_pass"),
      VLN_HTTP_LOC_CONF|VLN_HTTP_LIF_CONF|VLN_CONF_TAKE1,
      vln_http_scgi_pass,
      VLN_HTTP_LOC_CONF_OFFSET,
      0,
      NULL },

    { vln_string("scgi_param"),
      VLN_HTTP_UPSTREAM_HSL|VLN_CONF_TAKE23,
      vln_http_upstream_param_set_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_scgi_loc_conf_t, params)
      + offsetof(vln_http_cgi_params_conf_t, params_source),
      NULL },

    VLN_HTTP_UPSTREAM_COMMANDS_MASKS("scgi",
        &vln_http_upstream_cgi_next_upstream_masks),

    VLN_HTTP_UPSTREAM_CACHE_COMMANDS("scgi", &vln_http_scgi_module,
        offsetof(vln_http_uwsgi_main_conf_t, caches),
        offsetof(vln_http_scgi_loc_conf_t, cache_key),
        &vln_http_upstream_cgi_next_upstream_masks),

    vln_null_command
};


// The main configuration is created by the shared reply code, which is why the handler reads this
// module's slot as the uwsgi main configuration type.
static vln_http_module_t  vln_http_scgi_module_ctx = {
    NULL,                                  /* preconfiguration */
    NULL,                                  /* postconfiguration */
    vln_http_uwsgi_reply_create_main_conf, /* create main configuration */
    NULL,                                  /* init main configuration */
    NULL,                                  /* create server configuration */
    NULL,                                  /* merge server configuration */
    vln_http_scgi_create_loc_conf,
    vln_http_scgi_merge_loc_conf
};


vln_module_t  vln_http_scgi_module = {
    VLN_MODULE_V1,
    &vln_http_scgi_module_ctx,             /* module context */
    vln_http_scgi_commands,                /* module directives */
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


// Reply headers that are addressed to this server and are by default not relayed to the client.
// The null string ends the list.
static vln_str_t  vln_http_scgi_hide_headers[] = {
    vln_string("Status"),
    vln_string("X-Accel-Expires"),
    vln_string("X-Accel-Redirect"),
    vln_string("X-Accel-Limit-Rate"),
    vln_string("X-Accel-Buffering"),
    vln_string("X-Accel-Charset"),
    vln_null_string
};


// Temporary files are spread over two levels of subdirectories, with names of one and two
// characters.
static vln_path_init_t  vln_http_scgi_temp_path = {
    vln_string("temp/scgi_temp"), { 1, 2, 0 }
};


/* The size of the header block: from CONTENT_LENGTH to the last pair. */
static size_t
vln_http_scgi_measure(vln_http_request_t *r, vln_str_t *content_length,
    vln_http_fastcgi_params_t *table, vln_array_t *headers)
{
    size_t                      len;
    vln_uint_t                  i;
    vln_keyval_t               *kv;
    vln_http_cgi_params_run_t   run;

    // The sizeof already counts the name's NUL, and the 1 added is the value's. A content length
    // of "27" gives 15 + 2 + 1 = 18 bytes.
    len = sizeof("CONTENT_LENGTH") + content_length->len + 1;

    // This walk must visit the same table and skip the same parameters as vln_http_scgi_write
    // does. Otherwise the length announced in front of the block would differ from the bytes that
    // follow.
    vln_http_cgi_params_first(r, table, &run);

    while (vln_http_cgi_params_next(&run)) {
        if (!run.skip) {
            /* the name's length counts its NUL */
            len += run.key_len + run.val_len + 1;
        }
    }

    if (headers) {
        kv = (vln_keyval_t *) headers->elts;

        for (i = 0; i < headers->nelts; i++) {
            len += kv[i].key.len + 1 + kv[i].value.len + 1;
        }
    }

    return len;
}


/* The pairs after CONTENT_LENGTH into b.  VLN_OK or VLN_ERROR. */
static vln_int_t
vln_http_scgi_write(vln_http_request_t *r, vln_buf_t *b,
    vln_http_fastcgi_params_t *table, vln_array_t *headers)
{
    u_char                     *p, *name;
    vln_uint_t                  i;
    vln_keyval_t               *kv;
    vln_http_cgi_params_run_t   run;

    p = b->last;

    vln_http_cgi_params_first(r, table, &run);

    while (vln_http_cgi_params_next(&run)) {

        // A skipped parameter has neither its name nor its value written, so the run has to be
        // moved past it explicitly. The measuring pass calls neither and needs no such step.
        if (run.skip) {
            vln_http_cgi_params_skip(&run);
            continue;
        }

        name = p;

        p = vln_http_cgi_params_name(&run, p, b->end);
        if (p == NULL) {
            return VLN_ERROR;
        }

        // The limit is one byte short of the end to keep room for the NUL written right after the
        // value. The name above may use the full limit, as its NUL is part of its own length.
        p = vln_http_cgi_params_value(&run, p, b->end - 1);
        if (p == NULL) {
            return VLN_ERROR;
        }

        *p++ = '\0';

        // Since key_len includes the NUL, name + key_len is the start of the value, and both print
        // as terminated strings.
        vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                      "scgi param: \"%s: %s\"", name, name + run.key_len);
    }

    if (headers) {
        kv = (vln_keyval_t *) headers->elts;

        // These copies have no limit check. They rely on the measuring pass having counted this
        // same array, so it must not change between the two passes.
        for (i = 0; i < headers->nelts; i++) {
            p = vln_cpymem(p, kv[i].key.data, kv[i].key.len);
            *p++ = '\0';
            p = vln_cpymem(p, kv[i].value.data, kv[i].value.len);
            *p++ = '\0';

            vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                          "scgi param: \"%V: %V\"", &kv[i].key,
                          &kv[i].value);
        }
    }

    // The end moves only after all pairs are written, so a failed write leaves the buffer at
    // CONTENT_LENGTH.
    b->last = p;

    return VLN_OK;
}


// Builds the header block in two passes, measuring and then writing, because the length stands in
// front of the data. The body buffers are attached last by the shared reply code.
vln_int_t
vln_http_scgi_create_request(vln_http_request_t *r)
{
    u_char                      text[VLN_OFF_T_LEN];
    size_t                      len;
    vln_buf_t                  *b;
    vln_str_t                   content_length;
    vln_array_t                 headers, *hp;
    vln_http_scgi_loc_conf_t   *slcf;
    vln_http_fastcgi_params_t  *table;

    slcf = (vln_http_scgi_loc_conf_t *)
               r->loc_conf[vln_http_scgi_module.ctx_index];

    /* what follows the netstring: a body not passed is no body, or the
     * application would wait for bytes that never come */
    content_length.data = text;
    // The digits are not NUL-terminated, so their length is the distance the writer moved. A
    // negative content length, meaning none is known, also becomes 0. The text lives on the stack,
    // which is enough because it is copied into the buffer below.
    content_length.len = vln_sprintf(text, "%O",
                                     (slcf->upstream.pass_request_body
                                      && r->headers_in.content_length_n > 0)
                                     ? r->headers_in.content_length_n : 0)
                         - text;

    table = vln_http_cgi_params_table(r, &slcf->params);

    // A NULL here makes both passes leave out the client's headers. The local array is valid only
    // once vln_http_cgi_headers has succeeded.
    hp = NULL;

    if (slcf->upstream.pass_request_headers) {
        if (vln_http_cgi_headers(r, table, &headers) != VLN_OK) {
            return VLN_ERROR;
        }

        hp = &headers;
    }

    // With content length "27" and a single parameter REQUEST_METHOD=POST, the block is 18 + 15 +
    // 4 + 1 = 38 bytes, and the request starts with "38:". The digits, the colon and the closing
    // comma are not part of that number.
    len = vln_http_scgi_measure(r, &content_length, table, hp);

    // Room for the longest decimal form of the length, the colon, the block itself and the closing
    // comma.
    b = vln_create_temp_buf(r->pool, VLN_SIZE_T_LEN + 1 + len + 1);
    if (b == NULL) {
        return VLN_ERROR;
    }

    // Each %Z writes a NUL, giving the name and the value their terminators just as the measuring
    // pass counted them.
    b->last = vln_sprintf(b->last, "%uz:CONTENT_LENGTH%Z%V%Z", len,
                          &content_length);

    if (vln_http_scgi_write(r, b, table, hp) != VLN_OK) {
        return VLN_ERROR;
    }

    *b->last++ = ',';

    return vln_http_uwsgi_reply_request_bufs(r, b,
                                             slcf->upstream.pass_request_body);
}


static vln_int_t
vln_http_scgi_process_header(vln_http_request_t *r)
{
    return vln_http_uwsgi_reply_header(r, "scgi");
}


// First stage of reading the reply. The header parser is passed along as the stage that follows
// the status line.
static vln_int_t
vln_http_scgi_process_status_line(vln_http_request_t *r)
{
    vln_http_status_t  *st;

    st = (vln_http_status_t *) r->ctx[vln_http_scgi_module.ctx_index];

    return vln_http_uwsgi_reply_status(r, st, vln_http_scgi_process_header,
                                       "scgi");
}


// Makes the request ready for another try. An earlier attempt may already have moved on to the
// header stage, so the status line parser has to be put back, together with a fresh parse state.
static vln_int_t
vln_http_scgi_reinit_request(vln_http_request_t *r)
{
    vln_http_status_t  *st;

    st = (vln_http_status_t *) r->ctx[vln_http_scgi_module.ctx_index];

    vln_http_uwsgi_reply_reinit(r, st);
    r->upstream->process_header = vln_http_scgi_process_status_line;

    return VLN_OK;
}


// The key is the location's configured expression alone; nothing is added to it here.
static vln_int_t
vln_http_scgi_create_key(vln_http_request_t *r)
{
    vln_http_scgi_loc_conf_t  *slcf;

    slcf = (vln_http_scgi_loc_conf_t *)
               r->loc_conf[vln_http_scgi_module.ctx_index];

    return vln_http_upstream_cache_push_key(r, &slcf->cache_key);
}


static void
vln_http_scgi_abort_request(vln_http_request_t *r)
{
    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "abort http scgi request");
}


// Only logs. The parse state is pool memory and connections are not kept, so no cleanup is tied to
// the result code.
static void
vln_http_scgi_finalize_request(vln_http_request_t *r, vln_int_t rc)
{
    (void) rc;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "finalize http scgi request");
}


// Prepares the upstream for one request and then hands over to the start routine shared with
// uwsgi. Any failure before that returns 500.
static vln_int_t
vln_http_scgi_handler(vln_http_request_t *r)
{
    vln_str_t                  url;
    vln_http_status_t         *st;
    vln_http_upstream_t       *u;
    vln_http_scgi_loc_conf_t  *slcf;

    if (vln_http_upstream_create(r) != VLN_OK) {
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    st = (vln_http_status_t *) vln_pcalloc(r->pool, sizeof(vln_http_status_t));
    if (st == NULL) {
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    // This module's context is just the status line's parse state. The first reply stage and the
    // reinit function fetch it from this slot, so it must be in place before the exchange starts.
    r->ctx[vln_http_scgi_module.ctx_index] = st;

    slcf = (vln_http_scgi_loc_conf_t *)
               r->loc_conf[vln_http_scgi_module.ctx_index];

    u = r->upstream;

    // With variables in scgi_pass, the address is first built by the script and then evaluated as
    // a target. The order of the two tests matters, because url is filled only if the script run
    // succeeds.
    if (slcf->scgi_lengths) {
        if (vln_http_script_run(r, &url, slcf->scgi_lengths->elts, 0,
                                slcf->scgi_values->elts)
            == NULL
            || vln_http_pass_eval(r, &url, VLN_LOG_ERR) != VLN_OK)
        {
            return VLN_HTTP_INTERNAL_SERVER_ERROR;
        }
    }

    vln_str_set(&u->schema, "scgi://");

    u->output.tag = (vln_buf_tag_t) &vln_http_scgi_module;
    u->caches = &((vln_http_uwsgi_main_conf_t *)
                      r->main_conf[vln_http_scgi_module.ctx_index])->caches;

    // All callbacks must be set before the start call below, which is the last thing this handler
    // does.
    u->create_key = vln_http_scgi_create_key;
    u->create_request = vln_http_scgi_create_request;
    u->reinit_request = vln_http_scgi_reinit_request;
    u->process_header = vln_http_scgi_process_status_line;
    u->abort_request = vln_http_scgi_abort_request;
    u->finalize_request = vln_http_scgi_finalize_request;

    return vln_http_uwsgi_reply_start(r, &slcf->upstream);
}


static char *
vln_http_scgi_pass(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_url_t                   u;
    vln_str_t                  *value;
    vln_http_core_loc_conf_t   *clcf;
    vln_http_scgi_loc_conf_t   *slcf;

    (void) cmd;

    slcf = (vln_http_scgi_loc_conf_t *) conf;

    // A fixed target sets the first field and a target with variables the second, so a repeated
    // directive is noticed in either form.
    if (slcf->upstream.upstream || slcf->scgi_lengths) {
        return (char *) "is duplicate";
    }

    clcf = (vln_http_core_loc_conf_t *)
               vln_http_conf_get_module_loc_conf(cf, vln_http_core_module);
    clcf->handler = vln_http_scgi_handler;

    value = (vln_str_t *) cf->args->elts;

    // The argument is compiled into length and value scripts to be run per request. This returns
    // early, so neither the upstream lookup nor the automatic redirect below applies to such a
    // location.
    if (vln_http_script_variables_count(&value[1])) {
        return vln_http_pass_compile(cf, &value[1], &slcf->scgi_lengths,
                                     &slcf->scgi_values);
    }

    vln_memzero(&u, sizeof(vln_url_t));

    u.url = value[1];
    // The name is not resolved while the directive is parsed, as it may refer to an upstream group
    // defined elsewhere in the configuration.
    u.no_resolve = 1;

    slcf->upstream.upstream = vln_http_upstream_add(cf, &u, 0);
    if (slcf->upstream.upstream == NULL) {
        return VLN_CONF_ERROR;
    }

    // For a location named "/app/", a request for "/app" is redirected to the name with the slash.
    // The length is tested first so that an empty name is not indexed at -1.
    if (clcf->name.len && clcf->name.data[clcf->name.len - 1] == '/') {
        clcf->auto_redirect = 1;
    }

    return VLN_CONF_OK;
}


// The zeroed memory leaves the target and both script arrays NULL, which the directive and the
// merge read as "not set here".
static void *
vln_http_scgi_create_loc_conf(vln_conf_t *cf)
{
    vln_http_scgi_loc_conf_t  *conf;

    conf = (vln_http_scgi_loc_conf_t *)
               vln_pcalloc(cf->pool, sizeof(vln_http_scgi_loc_conf_t));
    if (conf == NULL) {
        return NULL;
    }

    vln_http_upstream_conf_init(&conf->upstream, "scgi");

    conf->upstream.change_buffering = 1;
    conf->upstream.cyclic_temp_file = 0;

    // Unlike NULL, the unset mark lets the merge tell a location without any scgi_param of its
    // own, which can then take the parent's list.
    conf->params.params_source = (vln_array_t *) VLN_CONF_UNSET_PTR;

    return conf;
}


// Merges in a fixed order: the upstream settings first, then the target, then the cache key and
// the parameters, which depend on both.
static char *
vln_http_scgi_merge_loc_conf(vln_conf_t *cf, void *parent, void *child)
{
    vln_http_core_loc_conf_t      *clcf;
    vln_http_scgi_loc_conf_t      *prev, *conf;
    vln_http_upstream_defaults_t   defaults;

    prev = (vln_http_scgi_loc_conf_t *) parent;
    conf = (vln_http_scgi_loc_conf_t *) child;

    defaults.temp_path = &vln_http_scgi_temp_path;
    defaults.hide_headers = vln_http_scgi_hide_headers;
    defaults.hash_max_size = 512;
    defaults.hash_bucket_size = 64;
    defaults.hash_name = "scgi_hide_headers_hash";

    if (vln_http_upstream_merge_conf(cf, &conf->upstream, &prev->upstream,
                                     &defaults)
        != VLN_CONF_OK)
    {
        return VLN_CONF_ERROR;
    }

    clcf = (vln_http_core_loc_conf_t *)
               vln_http_conf_get_module_loc_conf(cf, vln_http_core_module);

    // Nameless blocks, such as "if" inside a location, take over the enclosing target if they have
    // none. An ordinary nested location does not, and needs its own scgi_pass. The three fields
    // are taken together, so a fixed and a computed target never mix.
    if (clcf->noname
        && conf->upstream.upstream == NULL && conf->scgi_lengths == NULL)
    {
        conf->upstream.upstream = prev->upstream.upstream;
        conf->scgi_lengths = prev->scgi_lengths;
        conf->scgi_values = prev->scgi_values;
    }

    // Comes after the target has been inherited, because a limit_except block usually has a target
    // only from there. Without a handler set, its requests would not reach the application. A
    // handler already chosen is kept.
    if (clcf->lmt_excpt && clcf->handler == NULL
        && (conf->upstream.upstream || conf->scgi_lengths))
    {
        clcf->handler = vln_http_scgi_handler;
    }

    // Needs the merged upstream settings from above, as the key is settled together with them.
    if (vln_http_uwsgi_reply_merge_cache_key(cf, &conf->upstream,
                                             &conf->cache_key,
                                             &prev->cache_key)
        != VLN_CONF_OK)
    {
        return VLN_CONF_ERROR;
    }

    /* the tables are compiled only where requests are passed */
    return vln_http_cgi_params_merge(cf, &conf->params, &prev->params,
                                     conf->upstream.upstream
                                     || conf->scgi_lengths,
                                     conf->upstream.cache == 1,
                                     "scgi_params_hash", 1);
}
