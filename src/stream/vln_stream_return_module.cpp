/*
 * return: a server's content handler that sends a fixed or computed text
 * to the client and ends the session.  A client that stops reading gets
 * five seconds per step before the session ends.
 */
#include "vln_stream.h"


// While the configuration is read, the directive compiles its argument and installs the content
// handler for the server. For a session, that handler evaluates the text, wraps it in a
// single-buffer chain kept in the module's session context, and calls the write handler directly.
// The write handler then serves later write events too, until nothing is left buffered. Success,
// failure and timeout alike end in a finalize call followed at once by a return, since the session
// must not be touched after it.
#define VLN_STREAM_RETURN_SEND_TIMEOUT  5000


typedef struct {
    vln_stream_complex_value_t   text;
} vln_stream_return_srv_conf_t;

typedef struct {
    // The chain still to be handed to the filters; null once they have taken it.
    vln_chain_t                 *out;
} vln_stream_return_ctx_t;


static void vln_stream_return_handler(vln_stream_session_t *s);
static void vln_stream_return_write_handler(vln_event_t *ev);
static void *vln_stream_return_create_srv_conf(vln_conf_t *cf);
static char *vln_stream_return(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);


// The directive takes exactly one argument and is accepted only in a server block. The offset
// makes the conf argument of vln_stream_return this module's server configuration.
static vln_command_t  vln_stream_return_commands[] = {

    { vln_string("return"),
      VLN_STREAM_SRV_CONF|VLN_CONF_TAKE1,
      vln_stream_return,
      VLN_STREAM_SRV_CONF_OFFSET,
      0,
      NULL },

    vln_null_command
};


// There is no merge step because the directive cannot appear at an outer level, so there is
// nothing for a server to inherit.
static vln_stream_module_t  vln_stream_return_module_ctx = {
    NULL,                                  /* preconfiguration */
    NULL,                                  /* postconfiguration */
    NULL,                                  /* create main configuration */
    NULL,                                  /* init main configuration */
    vln_stream_return_create_srv_conf,     /* create server configuration */
    NULL                                   /* merge server configuration */
};


vln_module_t  vln_stream_return_module = {
    VLN_MODULE_V1,
    &vln_stream_return_module_ctx,         /* module context */
    vln_stream_return_commands,            /* module directives */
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


static void
vln_stream_return_handler(vln_stream_session_t *s)
{
    vln_str_t                      text;
    vln_buf_t                     *b;
    vln_connection_t              *c;
    vln_stream_return_ctx_t       *ctx;
    vln_stream_return_srv_conf_t  *rscf;

    c = s->connection;

    c->log->action = "returning text";

    rscf = (vln_stream_return_srv_conf_t *)
               vln_stream_get_module_srv_conf(s, vln_stream_return_module);

    if (vln_stream_complex_value(s, &rscf->text, &text) != VLN_OK) {
        vln_stream_finalize_session(s, VLN_STREAM_INTERNAL_SERVER_ERROR);
        return;
    }

    vln_log_debug(VLN_LOG_DEBUG_STREAM, c->log, 0,
                  "stream return text: \"%V\"", &text);

    // Nothing to send: the session ends successfully here, and no zero-length buffer reaches the
    // filters.
    if (text.len == 0) {
        vln_stream_finalize_session(s, VLN_STREAM_OK);
        return;
    }

    ctx = (vln_stream_return_ctx_t *)
              vln_pcalloc(c->pool, sizeof(vln_stream_return_ctx_t));
    if (ctx == NULL) {
        vln_stream_finalize_session(s, VLN_STREAM_INTERNAL_SERVER_ERROR);
        return;
    }

    vln_stream_set_ctx(s, ctx, vln_stream_return_module);

    b = (vln_buf_t *) vln_calloc_buf(c->pool);
    if (b == NULL) {
        vln_stream_finalize_session(s, VLN_STREAM_INTERNAL_SERVER_ERROR);
        return;
    }

    b->memory = 1;
    // The buffer refers to the text without copying it. For a text without variables these are the
    // configuration's own bytes, shared by the server's sessions, so nothing may write through
    // this buffer.
    b->pos = text.data;
    b->last = text.data + text.len;
    b->last_buf = 1;

    ctx->out = vln_alloc_chain_link(c->pool);
    if (ctx->out == NULL) {
        vln_stream_finalize_session(s, VLN_STREAM_INTERNAL_SERVER_ERROR);
        return;
    }

    ctx->out->buf = b;
    ctx->out->next = NULL;

    // Installed before the first attempt, so that a partial send is continued by the same function
    // when the connection becomes writable again.
    c->write->handler = vln_stream_return_write_handler;

    vln_stream_return_write_handler(c->write);
}


static void
vln_stream_return_write_handler(vln_event_t *ev)
{
    vln_connection_t         *c;
    vln_stream_session_t     *s;
    vln_stream_return_ctx_t  *ctx;

    c = (vln_connection_t *) ev->data;
    s = (vln_stream_session_t *) c->data;

    // The timer armed at the end of an earlier call has expired. A client that stopped reading is
    // logged, but the session is still closed with the OK status.
    if (ev->timedout) {
        vln_connection_error(c, win32::WSAETIMEDOUT, "connection timed out");
        vln_stream_finalize_session(s, VLN_STREAM_OK);
        return;
    }

    ctx = (vln_stream_return_ctx_t *)
              vln_stream_get_module_ctx(s, vln_stream_return_module);

    // Only VLN_ERROR is fatal here. Any other result goes on to the buffered check, which decides
    // whether sending is complete.
    if (vln_stream_top_filter(s, ctx->out, 1) == VLN_ERROR) {
        vln_stream_finalize_session(s, VLN_STREAM_INTERNAL_SERVER_ERROR);
        return;
    }

    // The filters get the chain once. Later calls pass null, which asks them only to push out what
    // they still hold; passing the chain again would send the text twice.
    ctx->out = NULL;

    if (!c->buffered) {
        vln_log_debug(VLN_LOG_DEBUG_STREAM, c->log, 0,
                      "stream return done sending");
        vln_stream_finalize_session(s, VLN_STREAM_OK);
        return;
    }

    if (vln_handle_write_event(ev, 0) != VLN_OK) {
        vln_stream_finalize_session(s, VLN_STREAM_INTERNAL_SERVER_ERROR);
        return;
    }

    // Armed again after each incomplete step, so the limit applies to a stall and not to the whole
    // transfer.
    vln_event_timer_arm(ev, VLN_STREAM_RETURN_SEND_TIMEOUT);
}


static void *
vln_stream_return_create_srv_conf(vln_conf_t *cf)
{
    /* zeroed: the text's value data is null while unset */
    return vln_pcalloc(cf->pool, sizeof(vln_stream_return_srv_conf_t));
}


static char *
vln_stream_return(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_str_t                           *value;
    vln_stream_core_srv_conf_t          *cscf;
    vln_stream_return_srv_conf_t        *rscf;
    vln_stream_compile_complex_value_t   ccv;

    (void) cmd;

    rscf = (vln_stream_return_srv_conf_t *) conf;

    // Catches a second return in the same server, relying on the zeroed configuration.
    if (rscf->text.value.data) {
        return (char *) "is duplicate";
    }

    // Element 0 is the directive's own name, so the text is value[1].
    value = (vln_str_t *) cf->args->elts;

    vln_memzero(&ccv, sizeof(vln_stream_compile_complex_value_t));

    ccv.cf = cf;
    ccv.value = &value[1];
    ccv.complex_value = &rscf->text;

    if (vln_stream_compile_complex_value(&ccv) != VLN_OK) {
        return (char *) VLN_CONF_ERROR;
    }

    cscf = (vln_stream_core_srv_conf_t *)
               vln_stream_conf_get_module_srv_conf(cf, vln_stream_core_module);

    // Here the text was still unset, so a handler already present was installed by some other
    // directive. A server has room for one content handler only, and replacing it silently would
    // disable that directive.
    if (cscf->handler) {
        return (char *) "is duplicate";
    }

    cscf->handler = vln_stream_return_handler;

    return VLN_CONF_OK;
}
