/*
 * ssl_preread: looks into a client's TLS ClientHello without terminating
 * TLS, switches the session to the server its SNI names and offers the
 * name, the ALPN list and the version as variables for routing and
 * logging.  The collected bytes go to the upstream unchanged.
 */
#include "vln_stream.h"
#include "vln_stream_ssl_preread_parse.h"


// Hooks the ClientHello parser into the stream preread phase, so that a session can be routed by
// what its client asks for. Configuration registers the handler and the variables. At run time the
// handler keeps one parser context per session, resumes it as more bytes arrive and passes a
// finished hello on to the server lookup. The variables read that same context, so dropping it is
// what makes them not found. The buffer's own position is not moved here: the parser keeps its
// place in the context.
typedef struct {
    vln_flag_t   enabled;
} vln_stream_ssl_preread_srv_conf_t;


static vln_int_t vln_stream_ssl_preread_handler(vln_stream_session_t *s);
static vln_int_t vln_stream_ssl_preread_finish(vln_stream_session_t *s,
    vln_stream_ssl_preread_ctx_t *ctx);
static vln_int_t vln_stream_ssl_preread_variable(vln_stream_session_t *s,
    vln_stream_variable_value_t *v, uintptr_t data);
static vln_int_t vln_stream_ssl_preread_add_variables(vln_conf_t *cf);
static void *vln_stream_ssl_preread_create_srv_conf(vln_conf_t *cf);
static char *vln_stream_ssl_preread_merge_srv_conf(vln_conf_t *cf,
    void *parent, void *child);
static vln_int_t vln_stream_ssl_preread_init(vln_conf_t *cf);


static vln_command_t  vln_stream_ssl_preread_commands[] = {

    { vln_string("ssl_preread"),
      VLN_STREAM_MAIN_CONF|VLN_STREAM_SRV_CONF|VLN_CONF_FLAG,
      vln_conf_set_flag_slot,
      VLN_STREAM_SRV_CONF_OFFSET,
      offsetof(vln_stream_ssl_preread_srv_conf_t, enabled),
      NULL },

    vln_null_command
};


static vln_stream_module_t  vln_stream_ssl_preread_module_ctx = {
    vln_stream_ssl_preread_add_variables,  /* preconfiguration */
    vln_stream_ssl_preread_init,           /* postconfiguration */
    NULL,                                  /* create main configuration */
    NULL,                                  /* init main configuration */
    vln_stream_ssl_preread_create_srv_conf, /* create server configuration */
    vln_stream_ssl_preread_merge_srv_conf  /* merge server configuration */
};


vln_module_t  vln_stream_ssl_preread_module = {
    VLN_MODULE_V1,
    &vln_stream_ssl_preread_module_ctx,    /* module context */
    vln_stream_ssl_preread_commands,       /* module directives */
    VLN_STREAM_MODULE,                     /* module type */
    NULL,                                  /* init master */
    NULL,                                  /* init module */
    NULL,                                  /* init process */
    NULL,                                  /* init thread */
    NULL,                                  /* exit thread */
    NULL,                                  /* exit process */
    NULL,                                  /* exit master */
    VLN_MODULE_V1_PADDING
};


// Stored in each variable's data field, so that one get handler can serve all three names.
enum {
    vln_ssl_preread_protocol = 0,
    vln_ssl_preread_server_name,
    vln_ssl_preread_alpn_protocols
};


static vln_stream_variable_t  vln_stream_ssl_preread_vars[] = {

    { vln_string("ssl_preread_protocol"), NULL,
      vln_stream_ssl_preread_variable, vln_ssl_preread_protocol, 0, 0 },

    { vln_string("ssl_preread_server_name"), NULL,
      vln_stream_ssl_preread_variable, vln_ssl_preread_server_name, 0, 0 },

    { vln_string("ssl_preread_alpn_protocols"), NULL,
      vln_stream_ssl_preread_variable, vln_ssl_preread_alpn_protocols, 0, 0 },

    vln_stream_null_variable
};


// Runs the parser over what the buffer holds so far and turns its answer into the phase's.
// VLN_AGAIN leaves the context in place, so the next call goes on from the saved field;
// VLN_DECLINED leaves the session on its server, without preread values.
static vln_int_t
vln_stream_ssl_preread_handler(vln_stream_session_t *s)
{
    vln_int_t                           rc;
    vln_connection_t                   *c;
    vln_stream_ssl_preread_ctx_t       *ctx;
    vln_stream_ssl_preread_srv_conf_t  *sscf;

    c = s->connection;

    sscf = (vln_stream_ssl_preread_srv_conf_t *)
               vln_stream_get_module_srv_conf(s, vln_stream_ssl_preread_module);

    // TLS records need a byte stream, so datagram sessions are passed over even where the
    // directive is on.
    if (!sscf->enabled || c->type != SOCK_STREAM) {
        return VLN_DECLINED;
    }

    // Before the first read there is no buffer whose bounds the parser could be given, so no
    // context is made yet.
    if (c->buffer == NULL) {
        return VLN_AGAIN;
    }

    ctx = (vln_stream_ssl_preread_ctx_t *)
              vln_stream_get_module_ctx(s, vln_stream_ssl_preread_module);

    // Made once and found again on later calls: the parser's whole progress lives in it, and a
    // fresh one would start the hello over.
    if (ctx == NULL) {
        ctx = (vln_stream_ssl_preread_ctx_t *)
                  vln_palloc(c->pool, sizeof(vln_stream_ssl_preread_ctx_t));
        if (ctx == NULL) {
            return VLN_ERROR;
        }

        // This is the parser's five-argument function, not the static one of the same name that
        // takes a vln_conf_t. It gets end rather than last because announced lengths are measured
        // against the buffer's full room, not against the bytes received so far.
        vln_stream_ssl_preread_init(ctx, c->buffer->pos, c->buffer->end,
                                    c->pool, c->log);

        vln_stream_set_ctx(s, ctx, vln_stream_ssl_preread_module);
    }

    rc = vln_stream_ssl_preread_parse(ctx, c->buffer->last);

    switch (rc) {

    case VLN_OK:
        return vln_stream_ssl_preread_finish(s, ctx);

    case VLN_DECLINED:
        // A rejected hello may have left a version or a name behind; without the context the
        // variables cannot show such leftovers.
        vln_stream_delete_ctx(s, vln_stream_ssl_preread_module);
        return VLN_DECLINED;

    default:
        return rc;
    }
}


/* Moves the session to the server the hello's name picks, if any. */
static vln_int_t
vln_stream_ssl_preread_finish(vln_stream_session_t *s,
    vln_stream_ssl_preread_ctx_t *ctx)
{
    vln_int_t                    rc;
    vln_str_t                    host;
    vln_connection_t            *c;
    vln_stream_core_srv_conf_t  *cscf;

    c = s->connection;

    vln_log_debug(VLN_LOG_DEBUG_STREAM, c->log, 0,
                  "SSL preread server name: \"%V\"", &ctx->host);

    // A hello without a name, or with an empty one, is still a success: the version and the ALPN
    // list remain usable and the session keeps its server.
    if (ctx->host.len == 0) {
        return VLN_OK;
    }

    /* the lookup works on a checked, lower-cased copy; the variable keeps
     * the name as the client sent it */
    host = ctx->host;

    rc = vln_stream_validate_host(&host, c->pool, 1);

    if (rc == VLN_ERROR) {
        return VLN_ERROR;
    }

    // A name that is not a valid host does not end the session. It stays on its current server,
    // and the variable still gives the name.
    if (rc == VLN_DECLINED) {
        return VLN_OK;
    }

    rc = vln_stream_find_virtual_server(s, &host, &cscf);

    if (rc == VLN_ERROR) {
        return VLN_ERROR;
    }

    // When no server matches, cscf is not used and the current server stays.
    if (rc == VLN_OK) {
        vln_stream_set_virtual_server(s, cscf);
    }

    return VLN_OK;
}


// Serves the values without copying them: they point into the connection's pool or at static
// names, so the host and ALPN bytes last as long as that pool.
static vln_int_t
vln_stream_ssl_preread_variable(vln_stream_session_t *s,
    vln_stream_variable_value_t *v, uintptr_t data)
{
    vln_str_t                      value;
    vln_stream_ssl_preread_ctx_t  *ctx;

    ctx = (vln_stream_ssl_preread_ctx_t *)
              vln_stream_get_module_ctx(s, vln_stream_ssl_preread_module);

    if (ctx == NULL) {
        v->not_found = 1;
        return VLN_OK;
    }

    switch (data) {

    case vln_ssl_preread_protocol:
        vln_stream_ssl_preread_protocol(ctx, &value);
        break;

    case vln_ssl_preread_server_name:
        value = ctx->host;
        break;

    default: /* vln_ssl_preread_alpn_protocols */
        value = ctx->alpn;
        break;
    }

    v->len = value.len;
    // An extension that was not sent, or an unknown version, gives a null pointer and length 0.
    // The variable then counts as found but empty, and its data still points at something.
    v->data = value.data ? value.data : (u_char *) "";
    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;

    return VLN_OK;
}


static vln_int_t
vln_stream_ssl_preread_add_variables(vln_conf_t *cf)
{
    vln_stream_variable_t  *var, *v;

    // The closing null entry has a name of length 0, which ends the loop.
    for (v = vln_stream_ssl_preread_vars; v->name.len; v++) {
        var = vln_stream_add_variable(cf, &v->name, v->flags);
        if (var == NULL) {
            return VLN_ERROR;
        }

        // The table is a template; the handler and the selector have to be copied into the entry
        // that was registered.
        var->get_handler = v->get_handler;
        var->data = v->data;
    }

    return VLN_OK;
}


static void *
vln_stream_ssl_preread_create_srv_conf(vln_conf_t *cf)
{
    vln_stream_ssl_preread_srv_conf_t  *conf;

    conf = (vln_stream_ssl_preread_srv_conf_t *)
               vln_pcalloc(cf->pool, sizeof(vln_stream_ssl_preread_srv_conf_t));
    if (conf == NULL) {
        return NULL;
    }

    // Zeroed memory would read as an explicit off. The unset mark lets the merge tell a missing
    // directive from one that says off.
    conf->enabled = VLN_CONF_UNSET;

    return conf;
}


static char *
vln_stream_ssl_preread_merge_srv_conf(vln_conf_t *cf, void *parent,
    void *child)
{
    vln_stream_ssl_preread_srv_conf_t  *prev, *conf;

    (void) cf;

    prev = (vln_stream_ssl_preread_srv_conf_t *) parent;
    conf = (vln_stream_ssl_preread_srv_conf_t *) child;

    // With on at stream level, a server that says off keeps 0 and one that says nothing gets 1;
    // with neither set the result is 0.
    vln_conf_merge_value(conf->enabled, prev->enabled, 0);

    return VLN_CONF_OK;
}


static vln_int_t
vln_stream_ssl_preread_init(vln_conf_t *cf)
{
    vln_stream_handler_pt        *h;
    vln_stream_core_main_conf_t  *cmcf;

    cmcf = (vln_stream_core_main_conf_t *)
               vln_stream_conf_get_module_main_conf(cf, vln_stream_core_module);

    // The handler is added once for all servers; the enabled flag of the session's server decides
    // whether it acts.
    h = (vln_stream_handler_pt *)
            vln_array_push(&cmcf->phases[VLN_STREAM_PREREAD_PHASE].handlers);
    if (h == NULL) {
        return VLN_ERROR;
    }

    *h = vln_stream_ssl_preread_handler;

    return VLN_OK;
}
