/*
 * uwsgi_pass: a request to an application server speaking uwsgi, over
 * TCP or TLS ("suwsgi://").  The request is one packet (modifier1, the
 * little-endian size of what follows, modifier2, then name/value pairs
 * with 2-byte little-endian lengths and the uwsgi_string bytes) followed
 * by the raw body; the answer is read as HTTP, with or without a status
 * line.  Connections are never reused.
 */
#include "vln_http_uwsgi.h"
#include "vln_http_uwsgi_reply.h"
#include "vln_http_core_handlers.h"


// Turns requests into uwsgi packets and passes the answers to the shared reply code. The pass
// directive stores a fixed upstream or a compiled target, and the merge step completes each
// location and builds its parameter tables. The handler allocates a status record, keeps it in
// r->ctx for the header callbacks, settles scheme and TLS, and starts the upstream. The request is
// built in two passes, one measuring and one writing, which must visit the same parameters and
// headers with the same skips, because the buffer is sized from the first.
typedef struct {
    vln_http_upstream_conf_t       upstream;
    vln_http_upstream_ssl_conf_t   ssl;
    vln_http_cgi_params_conf_t     params;

    vln_http_complex_value_t       cache_key;

    vln_array_t                   *uwsgi_lengths;
    vln_array_t                   *uwsgi_values;

    vln_str_t                      uwsgi_string;
    vln_uint_t                     modifier1;
    vln_uint_t                     modifier2;
} vln_http_uwsgi_loc_conf_t;


static char *vln_http_uwsgi_pass(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);
static void *vln_http_uwsgi_create_loc_conf(vln_conf_t *cf);
static char *vln_http_uwsgi_merge_loc_conf(vln_conf_t *cf, void *parent,
    void *child);


// Each modifier is written to the packet as a single byte, hence the limit of 255.
static vln_conf_num_bounds_t  vln_http_uwsgi_modifier_bounds = {
    vln_conf_check_num_bounds, 0, 255
};


// Each entry names the field that its setter fills. uwsgi_param adds two offsets because its list
// sits inside the nested params structure, while uwsgi_pass uses 0 and handles the whole
// configuration itself.
static vln_command_t  vln_http_uwsgi_commands[] = {

    { vln_string("uwsgi_pass"),
      VLN_HTTP_LOC_CONF|VLN_HTTP_LIF_CONF|VLN_CONF_TAKE1,
      vln_http_uwsgi_pass,
      VLN_HTTP_LOC_CONF_OFFSET,
      0,
      NULL },

    { vln_string("uwsgi_param"),
      VLN_HTTP_UPSTREAM_HSL|VLN_CONF_TAKE23,
      vln_http_upstream_param_set_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_uwsgi_loc_conf_t, params)
      + offsetof(vln_http_cgi_params_conf_t, params_source),
      NULL },

    { vln_string("uwsgi_string"),
      VLN_HTTP_UPSTREAM_HSL|VLN_CONF_TAKE1,
      vln_conf_set_str_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_uwsgi_loc_conf_t, uwsgi_string),
      NULL },

    { vln_string("uwsgi_modifier1"),
      VLN_HTTP_UPSTREAM_HSL|VLN_CONF_TAKE1,
      vln_conf_set_num_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_uwsgi_loc_conf_t, modifier1),
      &vln_http_uwsgi_modifier_bounds },

    { vln_string("uwsgi_modifier2"),
      VLN_HTTP_UPSTREAM_HSL|VLN_CONF_TAKE1,
      vln_conf_set_num_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_uwsgi_loc_conf_t, modifier2),
      &vln_http_uwsgi_modifier_bounds },

    VLN_HTTP_UPSTREAM_COMMANDS_MASKS("uwsgi",
        &vln_http_upstream_cgi_next_upstream_masks),

    VLN_HTTP_UPSTREAM_SSL_COMMANDS("uwsgi",
        offsetof(vln_http_uwsgi_loc_conf_t, ssl)),

    VLN_HTTP_UPSTREAM_CACHE_COMMANDS("uwsgi", &vln_http_uwsgi_module,
        offsetof(vln_http_uwsgi_main_conf_t, caches),
        offsetof(vln_http_uwsgi_loc_conf_t, cache_key),
        &vln_http_upstream_cgi_next_upstream_masks),

    vln_null_command
};


static vln_http_module_t  vln_http_uwsgi_module_ctx = {
    NULL,                                  /* preconfiguration */
    NULL,                                  /* postconfiguration */
    vln_http_uwsgi_reply_create_main_conf, /* create main configuration */
    NULL,                                  /* init main configuration */
    NULL,                                  /* create server configuration */
    NULL,                                  /* merge server configuration */
    vln_http_uwsgi_create_loc_conf,
    vln_http_uwsgi_merge_loc_conf
};


vln_module_t  vln_http_uwsgi_module = {
    VLN_MODULE_V1,
    &vln_http_uwsgi_module_ctx,            /* module context */
    vln_http_uwsgi_commands,               /* module directives */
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


// Default list for the merge step of response headers kept from the client. The null string ends
// it.
static vln_str_t  vln_http_uwsgi_hide_headers[] = {
    vln_string("X-Accel-Expires"),
    vln_string("X-Accel-Redirect"),
    vln_string("X-Accel-Limit-Rate"),
    vln_string("X-Accel-Buffering"),
    vln_string("X-Accel-Charset"),
    vln_null_string
};


static vln_path_init_t  vln_http_uwsgi_temp_path = {
    vln_string("temp/uwsgi_temp"), { 1, 2, 0 }
};


/* A 2-byte little-endian length. */
static u_char *
vln_http_uwsgi_len(u_char *p, size_t len)
{
    *p++ = (u_char) (len & 0xff);
    *p++ = (u_char) ((len >> 8) & 0xff);

    // Returns the position after the two bytes. Only the low 16 bits of len are stored: 300 is
    // 0x012c and becomes 2c 01. Larger values would be cut silently, so the check in
    // vln_http_uwsgi_create_request has to come before any call.
    return p;
}


/* The size of the packet after its 4-byte header. */
static size_t
vln_http_uwsgi_measure(vln_http_request_t *r, vln_http_uwsgi_loc_conf_t *ulcf,
    vln_http_fastcgi_params_t *table, vln_array_t *headers)
{
    size_t                      len;
    vln_uint_t                  i;
    vln_keyval_t               *kv;
    vln_http_cgi_params_run_t   run;

    len = 0;

    vln_http_cgi_params_first(r, table, &run);

    while (vln_http_cgi_params_next(&run)) {
        // Each pair costs two length fields plus its bytes: HOST=app takes 2 + 4 + 2 + 3 = 11. A
        // skipped parameter takes no space at all, not even its length fields.
        if (!run.skip) {
            len += 2 + run.key_len + 2 + run.val_len;
        }
    }

    // headers is null when request headers are not passed on.
    if (headers) {
        kv = (vln_keyval_t *) headers->elts;

        for (i = 0; i < headers->nelts; i++) {
            len += 2 + kv[i].key.len + 2 + kv[i].value.len;
        }
    }

    // uwsgi_string counts towards the size field although vln_http_uwsgi_write doesn't write it;
    // the caller appends it.
    return len + ulcf->uwsgi_string.len;
}


/* The variables of the packet into b.  VLN_OK or VLN_ERROR. */
static vln_int_t
vln_http_uwsgi_write(vln_http_request_t *r, vln_buf_t *b,
    vln_http_fastcgi_params_t *table, vln_array_t *headers)
{
    u_char                     *p, *name;
    vln_uint_t                  i;
    vln_keyval_t               *kv;
    vln_http_cgi_params_run_t   run;

    // Works on a local position; b->last moves only at the end, so after a failure it still points
    // just past the packet header.
    p = b->last;

    vln_http_cgi_params_first(r, table, &run);

    while (vln_http_cgi_params_next(&run)) {

        // Must leave out exactly what vln_http_uwsgi_measure left out, or the size already stored
        // in the packet header would be wrong. The run is moved past the entry before the loop
        // goes on.
        if (run.skip) {
            vln_http_cgi_params_skip(&run);
            continue;
        }

        // name is kept as the start of the name bytes for the log line below.
        name = vln_http_uwsgi_len(p, run.key_len);

        // Gets the buffer end as a limit and returns null on failure, which fails the whole
        // request.
        p = vln_http_cgi_params_name(&run, name, b->end);
        if (p == NULL) {
            return VLN_ERROR;
        }

        p = vln_http_uwsgi_len(p, run.val_len);

        p = vln_http_cgi_params_value(&run, p, b->end);
        if (p == NULL) {
            return VLN_ERROR;
        }

        // p now stands after the value, so going back val_len bytes gives its start. Both strings
        // are logged by length, as nothing in the packet ends with a zero byte.
        vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                      "uwsgi param: \"%*s: %*s\"", run.key_len, name,
                      run.val_len, p - run.val_len);
    }

    // These copies have no limit check of their own; they rely on vln_http_uwsgi_measure having
    // counted the same array.
    if (headers) {
        kv = (vln_keyval_t *) headers->elts;

        for (i = 0; i < headers->nelts; i++) {
            p = vln_http_uwsgi_len(p, kv[i].key.len);
            p = vln_cpymem(p, kv[i].key.data, kv[i].key.len);
            p = vln_http_uwsgi_len(p, kv[i].value.len);
            p = vln_cpymem(p, kv[i].value.data, kv[i].value.len);

            vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                          "uwsgi param: \"%V: %V\"", &kv[i].key,
                          &kv[i].value);
        }
    }

    b->last = p;

    return VLN_OK;
}


// Builds the packet in one buffer: measure, check the size, write the 4-byte header, then the
// variables, then uwsgi_string. With HOST=app as the only variable, both modifiers 0 and no
// string, the size is 11, the header is 00 0b 00 00 and the buffer has 15 bytes.
vln_int_t
vln_http_uwsgi_create_request(vln_http_request_t *r)
{
    size_t                      len;
    vln_buf_t                  *b;
    vln_array_t                 headers, *hp;
    vln_http_fastcgi_params_t  *table;
    vln_http_uwsgi_loc_conf_t  *ulcf;

    ulcf = (vln_http_uwsgi_loc_conf_t *)
               r->loc_conf[vln_http_uwsgi_module.ctx_index];

    // The same table goes to the header collection and to both passes, so that they agree on which
    // parameters exist.
    table = vln_http_cgi_params_table(r, &ulcf->params);

    // Stays null when headers are not passed; both passes then skip their header loop.
    hp = NULL;

    if (ulcf->upstream.pass_request_headers) {
        if (vln_http_cgi_headers(r, table, &headers) != VLN_OK) {
            return VLN_ERROR;
        }

        hp = &headers;
    }

    len = vln_http_uwsgi_measure(r, ulcf, table, hp);

    // The size field has two bytes, so 65535 is the most it can express. As every name and value
    // is part of this total, the check also keeps each single length within its own two bytes.
    if (len > 65535) {
        vln_log_error(VLN_LOG_ALERT, r->connection->log, 0,
                      "uwsgi request is too big: %uz", len);
        return VLN_ERROR;
    }

    // Four bytes more than len for the two modifiers and the size field, which len leaves out.
    b = vln_create_temp_buf(r->pool, len + 4);
    if (b == NULL) {
        return VLN_ERROR;
    }

    *b->last++ = (u_char) ulcf->modifier1;
    // The size goes between the two modifiers and does not count the header itself.
    b->last = vln_http_uwsgi_len(b->last, len);
    *b->last++ = (u_char) ulcf->modifier2;

    if (vln_http_uwsgi_write(r, b, table, hp) != VLN_OK) {
        return VLN_ERROR;
    }

    // Uses up the last bytes that the measuring pass reserved.
    b->last = vln_cpymem(b->last, ulcf->uwsgi_string.data,
                         ulcf->uwsgi_string.len);

    // The body follows the packet raw and is not part of its size field; whether it is sent at all
    // depends on pass_request_body.
    return vln_http_uwsgi_reply_request_bufs(r, b,
                                             ulcf->upstream.pass_request_body);
}


static vln_int_t
vln_http_uwsgi_process_header(vln_http_request_t *r)
{
    return vln_http_uwsgi_reply_header(r, "uwsgi");
}


// First process_header callback of each try. It hands over vln_http_uwsgi_process_header as the
// step that takes over once the status line has been dealt with.
static vln_int_t
vln_http_uwsgi_process_status_line(vln_http_request_t *r)
{
    vln_http_status_t  *st;

    st = (vln_http_status_t *) r->ctx[vln_http_uwsgi_module.ctx_index];

    return vln_http_uwsgi_reply_status(r, st, vln_http_uwsgi_process_header,
                                       "uwsgi");
}


// Prepares for another try at a server: parse state left from the previous answer must not leak
// into the next one.
static vln_int_t
vln_http_uwsgi_reinit_request(vln_http_request_t *r)
{
    vln_http_status_t  *st;

    st = (vln_http_status_t *) r->ctx[vln_http_uwsgi_module.ctx_index];

    vln_http_uwsgi_reply_reinit(r, st);
    // The previous try may have moved on to header parsing, so the callback is set back to the
    // status line, where each new answer begins.
    r->upstream->process_header = vln_http_uwsgi_process_status_line;

    return VLN_OK;
}


// Supplies the cache key by evaluating the location's configured key expression for this request.
static vln_int_t
vln_http_uwsgi_create_key(vln_http_request_t *r)
{
    vln_http_uwsgi_loc_conf_t  *ulcf;

    ulcf = (vln_http_uwsgi_loc_conf_t *)
               r->loc_conf[vln_http_uwsgi_module.ctx_index];

    return vln_http_upstream_cache_push_key(r, &ulcf->cache_key);
}


// Only logs; the status record comes from the request pool and goes away with it.
static void
vln_http_uwsgi_abort_request(vln_http_request_t *r)
{
    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "abort http uwsgi request");
}


static void
vln_http_uwsgi_finalize_request(vln_http_request_t *r, vln_int_t rc)
{
    (void) rc;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "finalize http uwsgi request");
}


/* The target of a uwsgi_pass with variables, with its scheme. */
static vln_int_t
vln_http_uwsgi_eval(vln_http_request_t *r, vln_http_uwsgi_loc_conf_t *ulcf)
{
    vln_str_t             url;
    vln_http_upstream_t  *u;

    u = r->upstream;

    // Evaluates the target anew for each request; null means that the script failed.
    if (vln_http_script_run(r, &url, ulcf->uwsgi_lengths->elts, 0,
                            ulcf->uwsgi_values->elts)
        == NULL)
    {
        return VLN_ERROR;
    }

    if (url.len > 8
        && vln_strncasecmp(url.data, (u_char *) "uwsgi://", 8) == 0)
    {
        u->schema.len = 8;
        u->schema.data = url.data;
        url.data += 8;
        url.len -= 8;

    } else if (url.len > 9
               && vln_strncasecmp(url.data, (u_char *) "suwsgi://", 9) == 0)
    {
        u->schema.len = 9;
        u->schema.data = url.data;
        url.data += 9;
        url.len -= 9;
        u->ssl = 1;

    } else {
        // A target without a known prefix is plain uwsgi, and url is left as evaluated.
        vln_str_set(&u->schema, "uwsgi://");
    }

    // Expects the address alone, so the scheme has to be cut off by now.
    return vln_http_pass_eval(r, &url, VLN_LOG_ERR);
}


// Content handler of a location with uwsgi_pass. It prepares r->upstream and the status record,
// then hands over to the shared start routine.
static vln_int_t
vln_http_uwsgi_handler(vln_http_request_t *r)
{
    vln_http_status_t          *st;
    vln_http_upstream_t        *u;
    vln_http_uwsgi_loc_conf_t  *ulcf;

    if (vln_http_upstream_create(r) != VLN_OK) {
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    // Zeroed, so the first answer starts with fresh parse state; a later try is reset by
    // vln_http_uwsgi_reinit_request.
    st = (vln_http_status_t *) vln_pcalloc(r->pool, sizeof(vln_http_status_t));
    if (st == NULL) {
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    // The status and reinit callbacks fetch the record from this slot, so it must be set before
    // the upstream starts.
    r->ctx[vln_http_uwsgi_module.ctx_index] = st;

    ulcf = (vln_http_uwsgi_loc_conf_t *)
               r->loc_conf[vln_http_uwsgi_module.ctx_index];

    u = r->upstream;

    // With variables the scheme of the evaluated target decides on TLS for each request. The
    // ssl.enable flag is not consulted then, as the directive sets it for every such target.
    if (ulcf->uwsgi_lengths) {
        if (vln_http_uwsgi_eval(r, ulcf) != VLN_OK) {
            return VLN_HTTP_INTERNAL_SERVER_ERROR;
        }

    } else {
        u->ssl = ulcf->ssl.enable ? 1 : 0;

        if (u->ssl) {
            vln_str_set(&u->schema, "suwsgi://");

        } else {
            vln_str_set(&u->schema, "uwsgi://");
        }
    }

    u->output.tag = (vln_buf_tag_t) &vln_http_uwsgi_module;
    // The cache list belongs to the module's main configuration and is shared by all its
    // locations; only its address is handed over.
    u->caches = &((vln_http_uwsgi_main_conf_t *)
                      r->main_conf[vln_http_uwsgi_module.ctx_index])->caches;

    u->create_key = vln_http_uwsgi_create_key;
    u->create_request = vln_http_uwsgi_create_request;
    u->reinit_request = vln_http_uwsgi_reinit_request;
    // Parsing starts at the status line; the reinit callback sets the same starting point for
    // later tries.
    u->process_header = vln_http_uwsgi_process_status_line;
    u->abort_request = vln_http_uwsgi_abort_request;
    u->finalize_request = vln_http_uwsgi_finalize_request;

    // Comes last, since everything assigned above must be in place once the upstream starts.
    return vln_http_uwsgi_reply_start(r, &ulcf->upstream);
}


// Handler of the uwsgi_pass directive. It stores the target either as a registered upstream or as
// compiled scripts, and the request handler picks between them by uwsgi_lengths.
static char *
vln_http_uwsgi_pass(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    size_t                      add;
    vln_url_t                   u;
    vln_str_t                  *value, *url;
    vln_http_core_loc_conf_t   *clcf;
    vln_http_uwsgi_loc_conf_t  *ulcf;

    (void) cmd;

    ulcf = (vln_http_uwsgi_loc_conf_t *) conf;

    // Either field being set means that this block already has a target.
    if (ulcf->upstream.upstream || ulcf->uwsgi_lengths) {
        return (char *) "is duplicate";
    }

    clcf = (vln_http_core_loc_conf_t *)
               vln_http_conf_get_module_loc_conf(cf, vln_http_core_module);
    clcf->handler = vln_http_uwsgi_handler;

    value = (vln_str_t *) cf->args->elts;
    url = &value[1];

    // The scheme can't be cut off here, because it may itself come from a variable;
    // vln_http_uwsgi_eval does that for each request.
    if (vln_http_script_variables_count(url)) {
        /* any evaluated target may ask for TLS */
        ulcf->ssl.enable = 1;

        return vln_http_pass_compile(cf, url, &ulcf->uwsgi_lengths,
                                     &ulcf->uwsgi_values);
    }

    if (vln_strncasecmp(url->data, (u_char *) "uwsgi://", 8) == 0) {
        add = 8;

    } else if (vln_strncasecmp(url->data, (u_char *) "suwsgi://", 9) == 0) {
        add = 9;
        ulcf->ssl.enable = 1;

    } else {
        add = 0;
    }

    vln_memzero(&u, sizeof(vln_url_t));

    // The upstream is registered under the address alone; the scheme survives only as ssl.enable,
    // from which the handler sets schema again.
    u.url.len = url->len - add;
    u.url.data = url->data + add;
    u.no_resolve = 1;

    ulcf->upstream.upstream = vln_http_upstream_add(cf, &u, 0);
    if (ulcf->upstream.upstream == NULL) {
        return VLN_CONF_ERROR;
    }

    // The length test comes first so that an empty name is not indexed before its start.
    if (clcf->name.len && clcf->name.data[clcf->name.len - 1] == '/') {
        clcf->auto_redirect = 1;
    }

    return VLN_CONF_OK;
}


// Creates a zeroed configuration and marks as unset what the merge has to tell apart from a real
// value.
static void *
vln_http_uwsgi_create_loc_conf(vln_conf_t *cf)
{
    vln_http_uwsgi_loc_conf_t  *conf;

    conf = (vln_http_uwsgi_loc_conf_t *)
               vln_pcalloc(cf->pool, sizeof(vln_http_uwsgi_loc_conf_t));
    if (conf == NULL) {
        return NULL;
    }

    vln_http_upstream_conf_init(&conf->upstream, "uwsgi");
    vln_http_upstream_ssl_conf_init(&conf->ssl);

    conf->upstream.change_buffering = 1;
    conf->upstream.cyclic_temp_file = 0;

    conf->params.params_source = (vln_array_t *) VLN_CONF_UNSET_PTR;

    // 0 is a valid modifier, so a separate unset marker is needed for "not given".
    conf->modifier1 = VLN_CONF_UNSET_UINT;
    conf->modifier2 = VLN_CONF_UNSET_UINT;

    return conf;
}


// Completes a location from its parent. The order matters: the target must be inherited before the
// handler, the parameter tables and the TLS settings, which all depend on it.
static char *
vln_http_uwsgi_merge_loc_conf(vln_conf_t *cf, void *parent, void *child)
{
    vln_http_core_loc_conf_t      *clcf;
    vln_http_uwsgi_loc_conf_t     *prev, *conf;
    vln_http_upstream_defaults_t   defaults;

    prev = (vln_http_uwsgi_loc_conf_t *) parent;
    conf = (vln_http_uwsgi_loc_conf_t *) child;

    // Defaults that are particular to this module; the shared merge receives them by address for
    // this one call.
    defaults.temp_path = &vln_http_uwsgi_temp_path;
    defaults.hide_headers = vln_http_uwsgi_hide_headers;
    defaults.hash_max_size = 512;
    defaults.hash_bucket_size = 64;
    defaults.hash_name = "uwsgi_hide_headers_hash";

    if (vln_http_upstream_merge_conf(cf, &conf->upstream, &prev->upstream,
                                     &defaults)
        != VLN_CONF_OK)
    {
        return VLN_CONF_ERROR;
    }

    clcf = (vln_http_core_loc_conf_t *)
               vln_http_conf_get_module_loc_conf(cf, vln_http_core_module);

    // Only an unnamed block without a target of its own takes over the parent's; an ordinary
    // nested location needs its own uwsgi_pass.
    if (clcf->noname
        && conf->upstream.upstream == NULL && conf->uwsgi_lengths == NULL)
    {
        conf->upstream.upstream = prev->upstream.upstream;
        conf->uwsgi_lengths = prev->uwsgi_lengths;
        conf->uwsgi_values = prev->uwsgi_values;
        conf->ssl.enable = prev->ssl.enable;
    }

    // The directive sets the handler only where it is written, so a limit_except block that got
    // its target by inheritance needs it set here.
    if (clcf->lmt_excpt && clcf->handler == NULL
        && (conf->upstream.upstream || conf->uwsgi_lengths))
    {
        clcf->handler = vln_http_uwsgi_handler;
    }

    if (vln_http_uwsgi_reply_merge_cache_key(cf, &conf->upstream,
                                             &conf->cache_key,
                                             &prev->cache_key)
        != VLN_CONF_OK)
    {
        return VLN_CONF_ERROR;
    }

    // Without a value here or in the parent, the string is empty and both modifiers are 0.
    vln_conf_merge_str_value(conf->uwsgi_string, prev->uwsgi_string, "");
    vln_conf_merge_uint_value(conf->modifier1, prev->modifier1, 0);
    vln_conf_merge_uint_value(conf->modifier2, prev->modifier2, 0);

    /* the tables are compiled only where requests are passed */
    if (vln_http_cgi_params_merge(cf, &conf->params, &prev->params,
                                  conf->upstream.upstream
                                  || conf->uwsgi_lengths,
                                  conf->upstream.cache == 1,
                                  "uwsgi_params_hash", 0)
        != VLN_CONF_OK)
    {
        return VLN_CONF_ERROR;
    }

    // Last step, so that it sees the ssl.enable inherited above; its result is the result of the
    // whole merge.
    return vln_http_upstream_merge_ssl(cf, &conf->upstream, &prev->upstream,
                                       &conf->ssl, &prev->ssl);
}
