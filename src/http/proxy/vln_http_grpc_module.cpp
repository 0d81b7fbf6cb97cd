/*
 * gRPC: `grpc_pass` and the grpc_* directives, the compiled header
 * table, $grpc_internal_trailers and the content handler that runs the
 * request through the upstream cycle as one HTTP/2 stream.
 */
#include "vln_http_grpc_module.h"
#include "vln_http_core_handlers.h"
#include "vln_http_pass_common.h"


// Sets up gRPC proxying at configuration time and starts each proxied request at run time.
// grpc_pass either registers a fixed upstream or compiles an address with variables, and the
// location merge then settles TLS and builds the header table. For a request, the handler creates
// the upstream object and this module's context, works out the scheme and :authority, installs the
// callbacks that speak HTTP/2, and starts reading the client body. From there the upstream cycle
// drives those callbacks, which share the context stored in the request's slot for this module.
// The merge has to run before a request, because the handler relies on its settled configuration.
static vln_int_t vln_http_grpc_handler(vln_http_request_t *r);
static vln_int_t vln_http_grpc_eval(vln_http_request_t *r,
    vln_http_grpc_ctx_t *ctx, vln_http_grpc_loc_conf_t *glcf);
static void vln_http_grpc_abort_request(vln_http_request_t *r);
static void vln_http_grpc_finalize_request(vln_http_request_t *r,
    vln_int_t rc);
static vln_int_t vln_http_grpc_internal_trailers_variable(
    vln_http_request_t *r, vln_http_variable_value_t *v, uintptr_t data);
static vln_int_t vln_http_grpc_add_variables(vln_conf_t *cf);
static void *vln_http_grpc_create_loc_conf(vln_conf_t *cf);
static char *vln_http_grpc_merge_loc_conf(vln_conf_t *cf, void *parent,
    void *child);
static vln_int_t vln_http_grpc_init_headers(vln_conf_t *cf,
    vln_http_grpc_loc_conf_t *conf, vln_http_grpc_headers_t *headers);
static char *vln_http_grpc_pass(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);


// The words grpc_next_upstream accepts, each with its own flag so that one directive can combine
// several. The row with the null string ends the list and must stay last.
static vln_conf_bitmask_t  vln_http_grpc_next_upstream_masks[] = {
    { vln_string("error"), VLN_HTTP_UPSTREAM_FT_ERROR },
    { vln_string("timeout"), VLN_HTTP_UPSTREAM_FT_TIMEOUT },
    { vln_string("invalid_header"), VLN_HTTP_UPSTREAM_FT_INVALID_HEADER },
    { vln_string("non_idempotent"), VLN_HTTP_UPSTREAM_FT_NON_IDEMPOTENT },
    { vln_string("http_500"), VLN_HTTP_UPSTREAM_FT_HTTP_500 },
    { vln_string("http_502"), VLN_HTTP_UPSTREAM_FT_HTTP_502 },
    { vln_string("http_503"), VLN_HTTP_UPSTREAM_FT_HTTP_503 },
    { vln_string("http_504"), VLN_HTTP_UPSTREAM_FT_HTTP_504 },
    { vln_string("http_403"), VLN_HTTP_UPSTREAM_FT_HTTP_403 },
    { vln_string("http_404"), VLN_HTTP_UPSTREAM_FT_HTTP_404 },
    { vln_string("http_429"), VLN_HTTP_UPSTREAM_FT_HTTP_429 },
    { vln_string("off"), VLN_HTTP_UPSTREAM_FT_OFF },
    { vln_null_string, 0 }
};


/* gRPC relays unbuffered and never caches: of the common rows only the
 * ones that mean something here. */
static vln_command_t  vln_http_grpc_commands[] = {

    { vln_string("grpc_pass"),
      VLN_HTTP_LOC_CONF|VLN_HTTP_LIF_CONF|VLN_CONF_TAKE1,
      vln_http_grpc_pass,
      VLN_HTTP_LOC_CONF_OFFSET,
      0,
      NULL },

    { vln_string("grpc_set_header"),
      VLN_HTTP_UPSTREAM_HSL|VLN_CONF_TAKE2,
      vln_conf_set_keyval_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_grpc_loc_conf_t, headers_source),
      NULL },

    VLN_HTTP_UPSTREAM_ROW("grpc", "connect_timeout", VLN_CONF_TAKE1,
        vln_conf_set_msec_slot, connect_timeout, NULL),
    VLN_HTTP_UPSTREAM_ROW("grpc", "send_timeout", VLN_CONF_TAKE1,
        vln_conf_set_msec_slot, send_timeout, NULL),
    VLN_HTTP_UPSTREAM_ROW("grpc", "read_timeout", VLN_CONF_TAKE1,
        vln_conf_set_msec_slot, read_timeout, NULL),
    VLN_HTTP_UPSTREAM_ROW("grpc", "next_upstream_timeout", VLN_CONF_TAKE1,
        vln_conf_set_msec_slot, next_upstream_timeout, NULL),
    VLN_HTTP_UPSTREAM_ROW("grpc", "next_upstream_tries", VLN_CONF_TAKE1,
        vln_conf_set_num_slot, next_upstream_tries, NULL),
    VLN_HTTP_UPSTREAM_ROW("grpc", "next_upstream", VLN_CONF_1MORE,
        vln_conf_set_bitmask_slot, next_upstream,
        &vln_http_grpc_next_upstream_masks),
    VLN_HTTP_UPSTREAM_ROW("grpc", "buffer_size", VLN_CONF_TAKE1,
        vln_conf_set_size_slot, buffer_size, NULL),
    VLN_HTTP_UPSTREAM_ROW("grpc", "intercept_errors", VLN_CONF_FLAG,
        vln_conf_set_flag_slot, intercept_errors, NULL),
    VLN_HTTP_UPSTREAM_ROW("grpc", "bind", VLN_CONF_TAKE12,
        vln_http_upstream_bind_set_slot, local, NULL),
    VLN_HTTP_UPSTREAM_ROW("grpc", "socket_keepalive", VLN_CONF_FLAG,
        vln_conf_set_flag_slot, socket_keepalive, NULL),
    VLN_HTTP_UPSTREAM_ROW("grpc", "pass_header", VLN_CONF_TAKE1,
        vln_conf_set_str_array_slot, pass_headers, NULL),
    VLN_HTTP_UPSTREAM_ROW("grpc", "hide_header", VLN_CONF_TAKE1,
        vln_conf_set_str_array_slot, hide_headers, NULL),
    VLN_HTTP_UPSTREAM_ROW("grpc", "ignore_headers", VLN_CONF_1MORE,
        vln_conf_set_bitmask_slot, ignore_headers,
        &vln_http_upstream_ignore_headers_masks),

    VLN_HTTP_UPSTREAM_SSL_COMMANDS("grpc",
        offsetof(vln_http_grpc_loc_conf_t, ssl_conf)),

    vln_null_command
};


// The variable is registered in the preconfiguration step because the default header table refers
// to it by name, and that table is compiled later, during the location merge. Settings exist only
// per location, so the main and server slots stay empty.
static vln_http_module_t  vln_http_grpc_module_ctx = {
    vln_http_grpc_add_variables,           /* preconfiguration */
    NULL,                                  /* postconfiguration */
    NULL,                                  /* create main configuration */
    NULL,                                  /* init main configuration */
    NULL,                                  /* create server configuration */
    NULL,                                  /* merge server configuration */
    vln_http_grpc_create_loc_conf,
    vln_http_grpc_merge_loc_conf
};


// The ctx_index of this object selects both the request context and the location configuration,
// and its address serves as the tag of the output buffers. All code that reaches this module's
// per-request state goes through it.
vln_module_t  vln_http_grpc_module = {
    VLN_MODULE_V1,
    &vln_http_grpc_module_ctx,             /* module context */
    vln_http_grpc_commands,                /* module directives */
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


// The default list of response fields to hide, passed to the shared upstream merge. It is scanned
// up to the null string, so new names go before that row.
static vln_str_t  vln_http_grpc_hide_headers[] = {
    vln_string("Date"),
    vln_string("Server"),
    vln_string("X-Accel-Expires"),
    vln_string("X-Accel-Redirect"),
    vln_string("X-Accel-Limit-Rate"),
    vln_string("X-Accel-Buffering"),
    vln_string("X-Accel-Charset"),
    vln_null_string
};


/* Added after the configured entries unless one has the same name; an
 * empty value keeps the client's field of that name from passing. */
static vln_keyval_t  vln_http_grpc_headers[] = {
    { vln_string("Content-Length"), vln_string("$content_length") },
    { vln_string("TE"), vln_string("$grpc_internal_trailers") },
    { vln_string("Host"), vln_string("") },
    { vln_string("Connection"), vln_string("") },
    { vln_string("Proxy-Connection"), vln_string("") },
    { vln_string("Transfer-Encoding"), vln_string("") },
    { vln_string("Keep-Alive"), vln_string("") },
    { vln_string("Expect"), vln_string("") },
    { vln_string("Upgrade"), vln_string("") },
    { vln_null_string, vln_null_string }
};


// Stored without the dollar sign, while the TE row of the default table uses it with one. The two
// spellings must change together, or the default table no longer finds its variable.
static vln_str_t  vln_http_grpc_trailers_name =
    vln_string("grpc_internal_trailers");

/* The upstream's temporary files are never used: the relay is
 * unbuffered; the path exists for the shared merge. */
static vln_path_init_t  vln_http_grpc_temp_path = {
    vln_string("temp/grpc_temp"), { 1, 2, 0 }
};


/* The :authority of a parsed address: "localhost" for a UNIX-domain
 * socket, else the host and the port as written. */
static void
vln_http_grpc_set_host(vln_url_t *u, vln_str_t *host)
{
    // This comes first because a socket path is no usable host name for :authority.
    if (u->family == AF_UNIX) {
        vln_str_set(host, "localhost");

    } else if (u->no_port) {
        *host = u->host;

    } else {
        // Nothing is copied: the length is stretched over the colon and port that follow the host
        // in the same text. For "example.com:50051" it is 11 + 1 + 5 = 17. This holds only while
        // host and port_text lie side by side in one string, and that string must outlive the
        // configuration's use of it.
        host->len = u->host.len + 1 + u->port_text.len;
        host->data = u->host.data;
    }
}


// The content handler. Errors before the body is read return a 500 for the caller to send; once
// reading has started, the upstream cycle owns the progress of the request.
static vln_int_t
vln_http_grpc_handler(vln_http_request_t *r)
{
    vln_int_t                  rc;
    vln_http_upstream_t       *u;
    vln_http_grpc_ctx_t       *ctx;
    vln_http_grpc_loc_conf_t  *glcf;

    if (vln_http_upstream_create(r) != VLN_OK) {
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    // Zeroed memory matters here: the parser states, the flags, the chains and the connection
    // pointer all start as 0 or null without being set one by one.
    ctx = (vln_http_grpc_ctx_t *) vln_pcalloc(r->pool,
                                              sizeof(vln_http_grpc_ctx_t));
    if (ctx == NULL) {
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    ctx->request = r;

    r->ctx[vln_http_grpc_module.ctx_index] = ctx;

    glcf = (vln_http_grpc_loc_conf_t *)
               r->loc_conf[vln_http_grpc_module.ctx_index];

    u = r->upstream;

    // A null grpc_lengths means grpc_pass had no variables, so scheme and host were fixed at
    // configuration time. Otherwise both are worked out from this request's values, and the
    // configured ssl flag is not consulted for the scheme.
    if (glcf->grpc_lengths == NULL) {
        ctx->host = glcf->host;

        if (glcf->ssl) {
            u->ssl = 1;
            vln_str_set(&u->schema, "grpcs://");

        } else {
            vln_str_set(&u->schema, "grpc://");
        }

    } else {
        if (vln_http_grpc_eval(r, ctx, glcf) != VLN_OK) {
            return VLN_HTTP_INTERNAL_SERVER_ERROR;
        }
    }

    // Set for plain connections as well; it matters only when a TLS handshake takes place, where
    // the peer has to agree to HTTP/2.
    vln_str_set(&u->ssl_alpn, VLN_HTTP_V2_ALPN_PROTO);

    u->output.tag = (vln_buf_tag_t) &vln_http_grpc_module;

    u->conf = &glcf->upstream;

    // These callbacks must be in place before the body read below, since that call is given
    // vln_http_upstream_init and may go on to use them.
    u->create_request = vln_http_grpc_create_request;
    u->reinit_request = vln_http_grpc_reinit_request;
    u->process_header = vln_http_grpc_process_header;
    u->abort_request = vln_http_grpc_abort_request;
    u->finalize_request = vln_http_grpc_finalize_request;

    u->input_filter_init = vln_http_grpc_filter_init;
    u->input_filter = vln_http_grpc_filter;
    // The two filters get different arguments: the input filter receives the module context, while
    // the output filter receives the request and has to find the context through it.
    u->input_filter_ctx = ctx;

    u->output.output_filter = vln_http_grpc_body_output_filter;
    u->output.filter_ctx = r;

    // Lets the upstream start before the whole body has arrived. A streaming call may keep its
    // request side open while it waits for answers, so waiting for the end of the body could stall
    // both sides.
    r->request_body_no_buffering = 1;

    rc = vln_http_read_client_request_body(r, vln_http_upstream_init);

    // Only special response codes go back to the caller. Any other result becomes VLN_DONE, as the
    // request now continues through events.
    if (rc >= VLN_HTTP_SPECIAL_RESPONSE) {
        return rc;
    }

    return VLN_DONE;
}


/* The address of a grpc_pass with variables as this request gives it:
 * an explicit target and the :authority.  VLN_OK or VLN_ERROR. */
static vln_int_t
vln_http_grpc_eval(vln_http_request_t *r, vln_http_grpc_ctx_t *ctx,
    vln_http_grpc_loc_conf_t *glcf)
{
    size_t                         add;
    u_char                        *p, *last;
    vln_str_t                      url;
    vln_http_upstream_t           *u;
    vln_http_upstream_resolved_t  *ur;

    // Joins the compiled pieces of the grpc_pass argument with this request's variable values into
    // url. A null result means the evaluation failed.
    if (vln_http_script_run(r, &url, glcf->grpc_lengths->elts, 0,
                            glcf->grpc_values->elts)
        == NULL)
    {
        return VLN_ERROR;
    }

    u = r->upstream;

    if (url.len > 7
        && vln_strncasecmp(url.data, (u_char *) "grpc://", 7) == 0)
    {
        add = 7;

    } else if (url.len > 8
               && vln_strncasecmp(url.data, (u_char *) "grpcs://", 8) == 0)
    {
        u->ssl = 1;
        add = 8;

    } else {
        // An address without a scheme is left whole and treated as plain gRPC, just as in a fixed
        // grpc_pass.
        add = 0;
    }

    if (u->ssl) {
        vln_str_set(&u->schema, "grpcs://");

    } else {
        vln_str_set(&u->schema, "grpc://");
    }

    url.data += add;
    url.len -= add;

    // Parses the remaining text and fills u->resolved, which the code below reads. The scheme has
    // to be cut off first, as the host is later located by its position in this same text.
    if (vln_http_pass_eval(r, &url, VLN_LOG_ERR) != VLN_OK) {
        return VLN_ERROR;
    }

    /* the :authority as the configured one: the host and the port as
     * written in the text (the host lies within it) */

    ur = u->resolved;

    // naddrs is tested first because sockaddr is only looked at when the text gave an explicit
    // address; a name still to be resolved has none yet.
    if (ur->naddrs && ur->sockaddr->sa_family == AF_UNIX) {
        vln_str_set(&ctx->host, "localhost");
        return VLN_OK;
    }

    ctx->host = ur->host;

    // With no port in the text, :authority is the host alone; a default port is not added.
    if (ur->no_port) {
        return VLN_OK;
    }

    // Points just past the host. With "api:8443" this is the colon, and last is the end of the
    // eight characters.
    p = ur->host.data + ur->host.len;
    last = url.data + url.len;

    if (p < last && *p == ':') {
        // Walks over the digits of the port and stops at the first other character or at the end
        // of the text. For "api:8443" the length grows from 3 to 8, so :authority becomes
        // "api:8443" without a copy. If no colon follows the host, the length stays as it was.
        for (p++; p < last && *p >= '0' && *p <= '9'; p++) { /* void */ }
        ctx->host.len = (size_t) (p - ctx->host.data);
    }

    return VLN_OK;
}


static void
vln_http_grpc_abort_request(vln_http_request_t *r)
{
    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "abort grpc request");
}


// Runs when the upstream request ends. Queued control frames are flushed only after success; with
// any other rc they are left unwritten.
static void
vln_http_grpc_finalize_request(vln_http_request_t *r, vln_int_t rc)
{
    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "finalize grpc request");

    if (rc == VLN_OK) {
        vln_http_grpc_flush_control(r, (vln_http_grpc_ctx_t *)
                                    r->ctx[vln_http_grpc_module.ctx_index]);
    }
}


// Gives the value of the default TE row. HTTP/2 allows no TE value other than "trailers", so the
// client's field is reduced to that word or to nothing, and other codings it listed are not passed
// on.
static vln_int_t
vln_http_grpc_internal_trailers_variable(vln_http_request_t *r,
    vln_http_variable_value_t *v, uintptr_t data)
{
    vln_header_line_t  *te;

    (void) data;

    te = r->headers_in.te;

    if (te == NULL) {
        v->not_found = 1;
        return VLN_OK;
    }

    // A case-insensitive substring search, so "gzip;q=0.5, Trailers" also counts. The value set
    // below is a constant and does not keep the client's spelling.
    if (vln_strlcasestrn(te->value.data, te->value.data + te->value.len,
                         (u_char *) "trailers", 8 - 1)
        == NULL)
    {
        v->not_found = 1;
        return VLN_OK;
    }

    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;

    v->data = (u_char *) "trailers";
    v->len = sizeof("trailers") - 1;

    return VLN_OK;
}


// Must succeed before any location is merged, since compiling the default header table looks the
// variable up.
static vln_int_t
vln_http_grpc_add_variables(vln_conf_t *cf)
{
    vln_http_variable_t  *var;

    var = vln_http_add_variable(cf, &vln_http_grpc_trailers_name,
                                VLN_HTTP_VAR_NOCACHEABLE
                                |VLN_HTTP_VAR_NOHASH);
    if (var == NULL) {
        return VLN_ERROR;
    }

    var->get_handler = vln_http_grpc_internal_trailers_variable;

    return VLN_OK;
}


// Marks what the merge has to tell apart from a configured value. Fields left at zero, such as
// host, grpc_lengths and the header table, use null to mean "not set here".
static void *
vln_http_grpc_create_loc_conf(vln_conf_t *cf)
{
    vln_http_grpc_loc_conf_t  *conf;

    conf = (vln_http_grpc_loc_conf_t *)
               vln_pcalloc(cf->pool, sizeof(vln_http_grpc_loc_conf_t));
    if (conf == NULL) {
        return NULL;
    }

    vln_http_upstream_conf_init(&conf->upstream, "grpc");
    vln_http_upstream_ssl_conf_init(&conf->ssl_conf);

    /* fixed: no directive changes these */

    conf->upstream.buffering = 0;
    // Goes with request_body_no_buffering in the handler: the body is sent on as it is read and
    // not collected first.
    conf->upstream.request_buffering = 0;
    conf->upstream.cyclic_temp_file = 0;
    conf->upstream.ignore_client_abort = 0;
    conf->upstream.send_lowat = 0;
    conf->upstream.bufs.num = 0;
    conf->upstream.pass_request_headers = 1;
    conf->upstream.pass_request_body = 1;
    conf->upstream.force_ranges = 0;
    conf->upstream.pass_trailers = 1;
    conf->upstream.pass_early_hints = 1;
    conf->upstream.preserve_output = 1;
    conf->upstream.limit_rate = NULL;
    conf->upstream.store = 0;

    // A zero from the allocation would look like a deliberate setting. The unset markers let the
    // merge see that neither grpc_set_header nor grpc_pass appeared at this level.
    conf->headers_source = (vln_array_t *) VLN_CONF_UNSET_PTR;

    conf->ssl = VLN_CONF_UNSET_UINT;

    return conf;
}


// Settles one level against its parent. The order counts: the target is inherited first, then the
// ssl flag is settled, then TLS is merged from that flag, and last the header table is built if
// there is a target.
static char *
vln_http_grpc_merge_loc_conf(vln_conf_t *cf, void *parent, void *child)
{
    vln_http_grpc_loc_conf_t      *prev, *conf;
    vln_http_core_loc_conf_t      *clcf;
    vln_http_upstream_defaults_t   defaults;

    prev = (vln_http_grpc_loc_conf_t *) parent;
    conf = (vln_http_grpc_loc_conf_t *) child;

    defaults.temp_path = &vln_http_grpc_temp_path;
    defaults.hide_headers = vln_http_grpc_hide_headers;
    defaults.hash_max_size = 512;
    defaults.hash_bucket_size = 64;
    defaults.hash_name = "grpc_headers_hash";

    if (vln_http_upstream_merge_conf(cf, &conf->upstream, &prev->upstream,
                                     &defaults)
        != VLN_CONF_OK)
    {
        return VLN_CONF_ERROR;
    }

    clcf = (vln_http_core_loc_conf_t *)
               vln_http_conf_get_module_loc_conf(cf, vln_http_core_module);

    // Blocks without a name of their own, such as "if" and limit_except, take over the parent's
    // target when they have none. The five fields move together, as host and ssl describe that
    // same target. A named nested location inherits no target and needs its own grpc_pass.
    if (clcf->noname && conf->upstream.upstream == NULL
        && conf->grpc_lengths == NULL)
    {
        conf->upstream.upstream = prev->upstream.upstream;
        conf->host = prev->host;
        conf->grpc_lengths = prev->grpc_lengths;
        conf->grpc_values = prev->grpc_values;
        conf->ssl = prev->ssl;
    }

    // Has to follow the inheritance above, which may have supplied a real value; what is still
    // unset belongs to a level without grpc_pass.
    if (conf->ssl == VLN_CONF_UNSET_UINT) {
        conf->ssl = 0;
    }

    // grpc_pass sets the handler only on the block it stands in. A limit_except block that merely
    // inherited the target would otherwise have no content handler.
    if (clcf->lmt_excpt && clcf->handler == NULL
        && (conf->upstream.upstream || conf->grpc_lengths))
    {
        clcf->handler = vln_http_grpc_handler;
    }

    // Must be set before the TLS merge, which is given ssl_conf as its input.
    conf->ssl_conf.enable = conf->ssl;

    if (vln_http_upstream_merge_ssl(cf, &conf->upstream, &prev->upstream,
                                    &conf->ssl_conf, &prev->ssl_conf)
        != VLN_CONF_OK)
    {
        return VLN_CONF_ERROR;
    }

    // Inheritance is all or nothing: a single grpc_set_header at this level drops every entry of
    // the outer one. The compiled table is copied along with its source, so a table the parent
    // already has is reused and not built again.
    if (conf->headers_source == VLN_CONF_UNSET_PTR) {
        conf->headers = prev->headers;
        conf->headers_source = prev->headers_source;
        conf->host_set = prev->host_set;
    }

    // Done only after the test above, which depends on the unset marker. From here on, null means
    // that only the default rows apply.
    if (conf->headers_source == VLN_CONF_UNSET_PTR) {
        conf->headers_source = NULL;
    }

    /* compiled only where a location passes to gRPC: the table's
     * variables would otherwise be indexed in every configuration */
    if (conf->headers.entries == NULL
        && (conf->upstream.upstream || conf->grpc_lengths))
    {
        if (vln_http_grpc_init_headers(cf, conf, &conf->headers) != VLN_OK) {
            return VLN_CONF_ERROR;
        }

        /* the enclosing level shares a table of the same source */
        if (prev->headers.entries == NULL
            && prev->headers_source == conf->headers_source)
        {
            // Sibling locations merged later that set no headers of their own then copy this table
            // and skip the compilation. host_set goes with it because it is derived from the same
            // source.
            prev->headers = conf->headers;
            prev->host_set = conf->host_set;
        }
    }

    return VLN_CONF_OK;
}


/* Appends name and value to the table unless the name is there already
 * (the hash then holds it once).  VLN_OK or VLN_ERROR. */
static vln_int_t
vln_http_grpc_add_header(vln_conf_t *cf, vln_array_t *entries,
    vln_array_t *keys, vln_str_t *name, vln_str_t *value)
{
    vln_uint_t                         i;
    vln_hash_key_t                    *hk;
    vln_http_grpc_header_t            *h;
    vln_http_compile_complex_value_t   ccv;

    hk = (vln_hash_key_t *) keys->elts;

    // Names are compared without regard to case. The caller adds configured entries before the
    // defaults, so a configured "te" keeps the default "TE" row out, and of two configured entries
    // with the same name the first one stays.
    for (i = 0; i < keys->nelts; i++) {
        if (hk[i].key.len == name->len
            && vln_strncasecmp(hk[i].key.data, name->data, name->len) == 0)
        {
            return VLN_OK;
        }
    }

    // Both arrays grow in step, one hash key per entry. hk is pointed at the new element here, and
    // the old base pointer must not be used afterwards, since a push may move the array.
    h = (vln_http_grpc_header_t *) vln_array_push(entries);
    hk = (vln_hash_key_t *) vln_array_push(keys);
    if (h == NULL || hk == NULL) {
        return VLN_ERROR;
    }

    h->name.len = name->len;
    h->name.data = (u_char *) vln_pnalloc(cf->pool, name->len);
    if (h->name.data == NULL) {
        return VLN_ERROR;
    }

    // HTTP/2 requires lower-case field names. The hash key is computed from this lowered copy too,
    // so lookups must use a lower-case name.
    vln_strlow(h->name.data, name->data, name->len);

    hk->key = h->name;
    hk->key_hash = vln_hash_key(h->name.data, h->name.len);
    // Only the presence of a name matters to the lookup, so any non-null value will do.
    hk->value = (void *) 1;

    h->value = NULL;

    // The name is already in the hash at this point, so the client's field is held back even
    // though the entry itself sends nothing.
    if (value->len == 0) {
        return VLN_OK;
    }

    h->value = (vln_http_complex_value_t *)
                   vln_pcalloc(cf->pool, sizeof(vln_http_complex_value_t));
    if (h->value == NULL) {
        return VLN_ERROR;
    }

    vln_memzero(&ccv, sizeof(vln_http_compile_complex_value_t));

    ccv.cf = cf;
    ccv.value = value;
    ccv.complex_value = h->value;

    // The value is compiled once here and evaluated for each request, which lets it contain
    // variables.
    return vln_http_compile_complex_value(&ccv);
}


/* The configured entries, then the defaults not named by them, and the
 * hash of all names.  VLN_OK or VLN_ERROR. */
static vln_int_t
vln_http_grpc_init_headers(vln_conf_t *cf, vln_http_grpc_loc_conf_t *conf,
    vln_http_grpc_headers_t *headers)
{
    vln_uint_t        i;
    vln_array_t       keys;
    vln_keyval_t     *src, *d;
    vln_hash_init_t   hash;

    // 16 is only the initial room; the arrays grow when more headers are configured. The keys live
    // in the temporary pool because they are needed only until the hash is built, while the
    // entries last as long as the configuration.
    headers->entries = vln_array_create(cf->pool, 16,
                                        sizeof(vln_http_grpc_header_t));
    if (headers->entries == NULL
        || vln_array_init(&keys, cf->temp_pool, 16, sizeof(vln_hash_key_t))
           != VLN_OK)
    {
        return VLN_ERROR;
    }

    if (conf->headers_source) {
        src = (vln_keyval_t *) conf->headers_source->elts;

        for (i = 0; i < conf->headers_source->nelts; i++) {

            // Recorded separately because the finished table contains "host" in any case, through
            // the default row. The value does not matter: even an empty one sets the flag.
            if (src[i].key.len == 4
                && vln_strncasecmp(src[i].key.data, (u_char *) "Host", 4)
                   == 0)
            {
                conf->host_set = 1;
            }

            if (vln_http_grpc_add_header(cf, headers->entries, &keys,
                                         &src[i].key, &src[i].value)
                != VLN_OK)
            {
                return VLN_ERROR;
            }
        }
    }

    // Stops at the null row, whose key length is 0. With "Host" and "X-Id" configured, two entries
    // exist already and the default Host is skipped, so 8 of the 9 defaults are added and the
    // table holds 10.
    for (d = vln_http_grpc_headers; d->key.len; d++) {
        if (vln_http_grpc_add_header(cf, headers->entries, &keys, &d->key,
                                     &d->value)
            != VLN_OK)
        {
            return VLN_ERROR;
        }
    }

    hash.hash = &headers->hash;
    hash.key = vln_hash_key_lc;
    hash.max_size = 512;
    // Rounds 64 up to a multiple of the cache line: it stays 64 with 64-byte lines and becomes 128
    // with 128-byte lines.
    hash.bucket_size = vln_align(64, vln_cacheline_size);
    hash.name = (char *) "grpc_headers_hash";
    hash.pool = cf->pool;
    hash.temp_pool = NULL;

    return vln_hash_init(&hash, (vln_hash_key_t *) keys.elts, keys.nelts);
}


// Handles grpc_pass. A fixed address is parsed now and becomes an upstream; one with variables is
// only compiled, and vln_http_grpc_eval finishes the work for each request.
static char *
vln_http_grpc_pass(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_url_t                  u;
    vln_str_t                 *value, *url;
    vln_uint_t                 n;
    vln_array_t               *flushes = NULL;
    vln_http_core_loc_conf_t  *clcf;
    vln_http_script_compile_t  sc;
    vln_http_grpc_loc_conf_t  *glcf;

    (void) cmd;

    glcf = (vln_http_grpc_loc_conf_t *) conf;

    // Either field shows that an earlier grpc_pass stood in this block, as one is set for a fixed
    // address and the other for an address with variables.
    if (glcf->upstream.upstream || glcf->grpc_lengths) {
        return (char *) "is duplicate";
    }

    clcf = (vln_http_core_loc_conf_t *)
               vln_http_conf_get_module_loc_conf(cf, vln_http_core_module);

    clcf->handler = vln_http_grpc_handler;

    // For a location such as "/pkg.Service/" this asks the core to redirect a request for the same
    // path without the final slash.
    if (clcf->name.len && clcf->name.data[clcf->name.len - 1] == '/') {
        clcf->auto_redirect = 1;
    }

    value = (vln_str_t *) cf->args->elts;

    url = &value[1];

    n = vln_http_script_variables_count(url);

    if (n) {
        vln_memzero(&sc, sizeof(vln_http_script_compile_t));

        sc.cf = cf;
        sc.flushes = &flushes;
        sc.source = url;
        sc.lengths = &glcf->grpc_lengths;
        sc.values = &glcf->grpc_values;
        sc.variables = n;
        // Asks for complete scripts, so that the evaluation can run them directly as one length
        // pass and one value pass.
        sc.complete_lengths = 1;
        sc.complete_values = 1;

        if (vln_http_script_compile(&sc) != VLN_OK) {
            return VLN_CONF_ERROR;
        }

        // The scheme may come from a variable and is unknown until a request arrives. Setting the
        // flag makes the merge prepare TLS in advance; the evaluation then decides for each
        // request whether to use it.
        glcf->ssl = 1;

        return VLN_CONF_OK;
    }

    vln_memzero(&u, sizeof(vln_url_t));

    if (url->len > 7
        && vln_strncasecmp(url->data, (u_char *) "grpc://", 7) == 0)
    {
        u.url.len = url->len - 7;
        u.url.data = url->data + 7;
        glcf->ssl = 0;

    } else if (url->len > 8
               && vln_strncasecmp(url->data, (u_char *) "grpcs://", 8) == 0)
    {
        u.url.len = url->len - 8;
        u.url.data = url->data + 8;
        glcf->ssl = 1;

    } else {
        // Without a scheme the whole argument is the address and the connection is plain.
        u.url = *url;
        glcf->ssl = 0;
    }

    // The name is not looked up during parsing, since it may refer to an upstream group and not to
    // a DNS host.
    u.no_resolve = 1;

    glcf->upstream.upstream = vln_http_upstream_add(cf, &u, 0);
    if (glcf->upstream.upstream == NULL) {
        return VLN_CONF_ERROR;
    }

    // Must follow vln_http_upstream_add, which parses u and fills in the family, host and port
    // text read here.
    vln_http_grpc_set_host(&u, &glcf->host);

    return VLN_CONF_OK;
}
