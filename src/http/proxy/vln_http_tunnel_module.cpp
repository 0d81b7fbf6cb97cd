/*
 * tunnel_pass: answers CONNECT by opening a TCP connection to the
 * target (by default the request's own host and port) and, once it is
 * up, replies 200 and relays bytes both ways until a side closes.  The
 * client connection is never kept after a tunnel.
 */
#include "vln_http_upstream_common.h"
#include "vln_http_core_handlers.h"
#include "vln_http_pass_common.h"


// Serves CONNECT in two stages. At configuration time the pass directive either registers a fixed
// target as an upstream or compiles one with variables into the two script arrays, and the merge
// step hands that choice down to unnamed blocks. At request time the handler evaluates a compiled
// target if there is one, hangs its callbacks on r->upstream and leaves the connection itself to
// the generic upstream code. Among the callbacks only the process_header one changes anything: it
// makes up the 200 answer and puts the upstream into upgrade mode. With neither an upstream nor
// arrays, a location has no tunnel of its own.
typedef struct {
    vln_http_upstream_conf_t   upstream;

    vln_array_t               *tunnel_lengths;
    vln_array_t               *tunnel_values;
} vln_http_tunnel_loc_conf_t;


static char *vln_http_tunnel_pass(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);
static char *vln_http_tunnel_lowat_check(vln_conf_t *cf, void *post,
    void *data);
static void *vln_http_tunnel_create_loc_conf(vln_conf_t *cf);
static char *vln_http_tunnel_merge_loc_conf(vln_conf_t *cf, void *parent,
    void *child);


static vln_conf_post_t  vln_http_tunnel_lowat_post =
    { vln_http_tunnel_lowat_check };


// Only connection-level conditions are offered, because the module never parses an answer from the
// target and so has no status to retry on. The null string ends the list.
static vln_conf_bitmask_t  vln_http_tunnel_next_upstream_masks[] = {
    { vln_string("error"), VLN_HTTP_UPSTREAM_FT_ERROR },
    { vln_string("timeout"), VLN_HTTP_UPSTREAM_FT_TIMEOUT },
    { vln_string("off"), VLN_HTTP_UPSTREAM_FT_OFF },
    { vln_null_string, 0 }
};


// tunnel_pass takes no argument or one; the no-argument form is filled in by vln_http_tunnel_pass.
// Its offset is 0 because that function works on the whole location configuration rather than on
// one field.
static vln_command_t  vln_http_tunnel_commands[] = {

    { vln_string("tunnel_pass"),
      VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_HTTP_LIF_CONF
      |VLN_CONF_NOARGS|VLN_CONF_TAKE1,
      vln_http_tunnel_pass,
      VLN_HTTP_LOC_CONF_OFFSET,
      0,
      NULL },

    VLN_HTTP_UPSTREAM_ROW("tunnel", "bind", VLN_CONF_TAKE12,
        vln_http_upstream_bind_set_slot, local, NULL),
    VLN_HTTP_UPSTREAM_ROW("tunnel", "socket_keepalive", VLN_CONF_FLAG,
        vln_conf_set_flag_slot, socket_keepalive, NULL),
    VLN_HTTP_UPSTREAM_ROW("tunnel", "connect_timeout", VLN_CONF_TAKE1,
        vln_conf_set_msec_slot, connect_timeout, NULL),
    VLN_HTTP_UPSTREAM_ROW("tunnel", "send_timeout", VLN_CONF_TAKE1,
        vln_conf_set_msec_slot, send_timeout, NULL),
    VLN_HTTP_UPSTREAM_ROW("tunnel", "read_timeout", VLN_CONF_TAKE1,
        vln_conf_set_msec_slot, read_timeout, NULL),
    VLN_HTTP_UPSTREAM_ROW("tunnel", "buffer_size", VLN_CONF_TAKE1,
        vln_conf_set_size_slot, buffer_size, NULL),
    VLN_HTTP_UPSTREAM_ROW("tunnel", "send_lowat", VLN_CONF_TAKE1,
        vln_conf_set_size_slot, send_lowat, &vln_http_tunnel_lowat_post),
    VLN_HTTP_UPSTREAM_ROW("tunnel", "next_upstream", VLN_CONF_1MORE,
        vln_conf_set_bitmask_slot, next_upstream,
        &vln_http_tunnel_next_upstream_masks),
    VLN_HTTP_UPSTREAM_ROW("tunnel", "next_upstream_tries", VLN_CONF_TAKE1,
        vln_conf_set_num_slot, next_upstream_tries, NULL),
    VLN_HTTP_UPSTREAM_ROW("tunnel", "next_upstream_timeout", VLN_CONF_TAKE1,
        vln_conf_set_msec_slot, next_upstream_timeout, NULL),

    vln_null_command
};


static vln_http_module_t  vln_http_tunnel_module_ctx = {
    NULL,                                  /* preconfiguration */
    NULL,                                  /* postconfiguration */
    NULL,                                  /* create main configuration */
    NULL,                                  /* init main configuration */
    NULL,                                  /* create server configuration */
    NULL,                                  /* merge server configuration */
    vln_http_tunnel_create_loc_conf,
    vln_http_tunnel_merge_loc_conf
};


vln_module_t  vln_http_tunnel_module = {
    VLN_MODULE_V1,
    &vln_http_tunnel_module_ctx,           /* module context */
    vln_http_tunnel_commands,              /* module directives */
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


/* Nothing is sent before the client's own bytes. */
static vln_int_t
vln_http_tunnel_create_request(vln_http_request_t *r)
{
    (void) r;

    return VLN_OK;
}


// Nothing to reset before another try: the module keeps no parse state and creates no request of
// its own.
static vln_int_t
vln_http_tunnel_reinit_request(vln_http_request_t *r)
{
    (void) r;

    return VLN_OK;
}


/* Called as soon as the connection is up: the tunnel is open. */
static vln_int_t
vln_http_tunnel_process_header(vln_http_request_t *r)
{
    vln_http_upstream_t  *u;

    u = r->upstream;

    // No bytes from the target are read here; the status is made up, since reaching the target is
    // all that a CONNECT answer reports.
    u->headers_in.status_n = VLN_HTTP_OK;
    vln_str_set(&u->headers_in.status_line, "200 OK");

    // Fills in the status only when none is recorded yet, and u->state may be null.
    if (u->state && u->state->status == 0) {
        u->state->status = VLN_HTTP_OK;
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "http tunnel status %ui \"%V\"",
                  u->headers_in.status_n, &u->headers_in.status_line);

    /* the client's connection ends with the tunnel */
    r->keepalive = 0;

    // The connection to the target has carried raw client bytes, so it can't go back to a pool for
    // another request.
    u->keepalive = 0;
    // Without this the upstream code would treat what follows as an ordinary response body instead
    // of relaying in both directions.
    u->upgrade = 1;

    return VLN_OK;
}


// Only logs: the module allocates nothing that needs releasing when a request is aborted.
static void
vln_http_tunnel_abort_request(vln_http_request_t *r)
{
    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "abort http tunnel request");
}


static void
vln_http_tunnel_finalize_request(vln_http_request_t *r, vln_int_t rc)
{
    (void) rc;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "finalize http tunnel request");
}


/* The target evaluated for this request: host and port, no default. */
static vln_int_t
vln_http_tunnel_eval(vln_http_request_t *r, vln_http_tunnel_loc_conf_t *tlcf)
{
    vln_str_t  url;

    // A null result means that the script failed, and url must not be used then.
    if (vln_http_script_run(r, &url, tlcf->tunnel_lengths->elts, 0,
                            tlcf->tunnel_values->elts)
        == NULL)
    {
        return VLN_ERROR;
    }

    // By default the target comes from the client's own request, so a bad one is logged at info
    // level; uwsgi_pass, whose target is written by the administrator, logs at error level.
    return vln_http_pass_eval(r, &url, VLN_LOG_INFO);
}


// Content handler of a location with tunnel_pass. It prepares r->upstream completely and only then
// starts reading the body, whose completion callback starts the upstream.
static vln_int_t
vln_http_tunnel_handler(vln_http_request_t *r)
{
    vln_int_t                    rc;
    vln_http_upstream_t         *u;
    vln_http_tunnel_loc_conf_t  *tlcf;

    // Other methods get "not allowed", even where tunnel_pass is the location's handler.
    if (r->method != VLN_HTTP_CONNECT) {
        return VLN_HTTP_NOT_ALLOWED;
    }

    // Must come first: the evaluation and all the assignments below work on the r->upstream that
    // it creates.
    if (vln_http_upstream_create(r) != VLN_OK) {
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    tlcf = (vln_http_tunnel_loc_conf_t *)
               r->loc_conf[vln_http_tunnel_module.ctx_index];

    // The arrays are set only for a target with variables; a fixed one was already registered as
    // upstream.upstream and needs no work per request.
    if (tlcf->tunnel_lengths && vln_http_tunnel_eval(r, tlcf) != VLN_OK) {
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    u = r->upstream;

    // The module's address serves as a tag that tells its output buffers from those of other
    // modules.
    u->output.tag = (vln_buf_tag_t) &vln_http_tunnel_module;
    u->conf = &tlcf->upstream;

    u->create_request = vln_http_tunnel_create_request;
    u->reinit_request = vln_http_tunnel_reinit_request;
    u->process_header = vln_http_tunnel_process_header;
    u->abort_request = vln_http_tunnel_abort_request;
    u->finalize_request = vln_http_tunnel_finalize_request;

    // vln_http_upstream_init may run before this call returns, so the configuration and callbacks
    // have to be in place by now.
    rc = vln_http_read_client_request_body(r, vln_http_upstream_init);

    // Special response codes go back to the caller to be turned into an error page; otherwise
    // VLN_DONE says that the request goes on asynchronously.
    if (rc >= VLN_HTTP_SPECIAL_RESPONSE) {
        return rc;
    }

    return VLN_DONE;
}


// Handler of the tunnel_pass directive. It makes the location a tunnel and stores the target in
// one of two forms, which the request handler later tells apart by tunnel_lengths.
static char *
vln_http_tunnel_pass(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_url_t                    u;
    vln_str_t                   *value, target;
    vln_http_core_loc_conf_t    *clcf;
    vln_http_core_srv_conf_t    *cscf;
    vln_http_tunnel_loc_conf_t  *tlcf;

    (void) cmd;

    tlcf = (vln_http_tunnel_loc_conf_t *) conf;

    // Both fields start out zeroed, so either being set means that the directive was already seen
    // in this block.
    if (tlcf->upstream.upstream || tlcf->tunnel_lengths) {
        return (char *) "is duplicate";
    }

    clcf = (vln_http_core_loc_conf_t *)
               vln_http_conf_get_module_loc_conf(cf, vln_http_core_module);
    clcf->handler = vln_http_tunnel_handler;

    cscf = (vln_http_core_srv_conf_t *)
               vln_http_conf_get_module_srv_conf(cf, vln_http_core_module);
    // CONNECT is allowed for the whole server, not just this location, because the flag lives in
    // the server configuration.
    cscf->allow_connect = 1;

    value = (vln_str_t *) cf->args->elts;

    // nelts counts the directive name too, so 2 means that one argument was given.
    if (cf->args->nelts == 2) {
        target = value[1];

    } else {
        // The default contains variables, so it always takes the compile branch below and is
        // evaluated for each request.
        vln_str_set(&target, "$host:$request_port");
    }

    if (vln_http_script_variables_count(&target)) {
        return vln_http_pass_compile(cf, &target, &tlcf->tunnel_lengths,
                                     &tlcf->tunnel_values);
    }

    vln_memzero(&u, sizeof(vln_url_t));

    u.url = target;
    u.no_resolve = 1;

    // Reached only for a target without variables, which is registered once while the
    // configuration is read.
    tlcf->upstream.upstream = vln_http_upstream_add(cf, &u, 0);
    if (tlcf->upstream.upstream == NULL) {
        return VLN_CONF_ERROR;
    }

    return VLN_CONF_OK;
}


// Runs after the size slot has stored the configured value and overwrites it with 0, so the
// directive is accepted with a warning but has no effect.
static char *
vln_http_tunnel_lowat_check(vln_conf_t *cf, void *post, void *data)
{
    (void) post;

    vln_conf_log_error(VLN_LOG_WARN, cf, 0,
                       "\"tunnel_send_lowat\" is not supported, ignored");

    *(size_t *) data = 0;

    return VLN_CONF_OK;
}


// Allocates a zeroed configuration; only the settings that the merge must recognise as "not given"
// get an unset marker.
static void *
vln_http_tunnel_create_loc_conf(vln_conf_t *cf)
{
    vln_http_tunnel_loc_conf_t  *conf;

    conf = (vln_http_tunnel_loc_conf_t *)
               vln_pcalloc(cf->pool, sizeof(vln_http_tunnel_loc_conf_t));
    if (conf == NULL) {
        return NULL;
    }

    /* a tunnel buffers, caches and passes nothing: every other setting
     * stays 0 */

    vln_http_pass_init_short(&conf->upstream);
    // Left unset rather than 0 so that the merge can fall back to the parent.
    conf->upstream.send_lowat = VLN_CONF_UNSET_SIZE;

    // Goes with vln_http_tunnel_process_header, which needs no input: waiting for the target to
    // speak first would stall protocols in which the client does.
    conf->upstream.immediate_header = 1;

    vln_str_set(&conf->upstream.module, "tunnel");

    return conf;
}


// Fills unset values from the parent. The target itself is not inherited by ordinary nested
// locations, only by unnamed blocks.
static char *
vln_http_tunnel_merge_loc_conf(vln_conf_t *cf, void *parent, void *child)
{
    vln_http_core_loc_conf_t    *clcf;
    vln_http_tunnel_loc_conf_t  *prev, *conf;

    prev = (vln_http_tunnel_loc_conf_t *) parent;
    conf = (vln_http_tunnel_loc_conf_t *) child;

    vln_http_pass_merge_short(&conf->upstream, &prev->upstream);

    vln_conf_merge_size_value(conf->upstream.send_lowat,
                              prev->upstream.send_lowat, 0);

    clcf = (vln_http_core_loc_conf_t *)
               vln_http_conf_get_module_loc_conf(cf, vln_http_core_module);

    // An unnamed block without a target of its own takes the parent's. All three fields are copied
    // together, since the handler needs the lengths and values as a pair.
    if (clcf->noname
        && conf->upstream.upstream == NULL && conf->tunnel_lengths == NULL)
    {
        conf->upstream.upstream = prev->upstream.upstream;
        conf->tunnel_lengths = prev->tunnel_lengths;
        conf->tunnel_values = prev->tunnel_values;
    }

    // A limit_except block never ran tunnel_pass itself, so the handler is installed here once the
    // target has been inherited. This has to follow the copy above, or the condition would see no
    // target.
    if (clcf->lmt_excpt && clcf->handler == NULL
        && (conf->upstream.upstream || conf->tunnel_lengths))
    {
        clcf->handler = vln_http_tunnel_handler;
    }

    return VLN_CONF_OK;
}
