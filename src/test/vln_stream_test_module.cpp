/*
 * A stream module of the test build only, so that sessions, phases and
 * variables can be driven end to end before the return and access-log
 * modules exist:
 *
 *     test_value TEXT;        the server's content handler writes TEXT,
 *                             evaluated for the session, and a line
 *                             feed, then ends the session with 200
 *     test_preread N;         a preread handler that waits until N bytes
 *                             are collected (0: never decides)
 */
#include "vln_stream.h"

#if VLN_TEST_HANDLER

// Settings of one server, which link the two directives to their handlers. test_value fills value
// and installs the content handler that evaluates it; test_preread fills preread, which the
// preread handler checks for each session. At run time the content handler builds the answer in a
// session context, and the write handler sends it, over several write events if need be.
typedef struct {
    vln_stream_complex_value_t  *value;
    vln_int_t                    preread;     /* -1: none */
} vln_stream_test_srv_conf_t;

// The part of the answer not yet sent. data moves forward and len shrinks with each send, so the
// write handler can stop and resume without any other state.
typedef struct {
    vln_str_t                    out;
} vln_stream_test_ctx_t;


static char *vln_stream_test_value(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);
static void *vln_stream_test_create_srv_conf(vln_conf_t *cf);
static char *vln_stream_test_merge_srv_conf(vln_conf_t *cf, void *parent,
    void *child);
static vln_int_t vln_stream_test_init(vln_conf_t *cf);


// The offset 0 of test_value is that of value, the first member of vln_stream_test_srv_conf_t;
// keep that member first or change the offset with it.
static vln_command_t  vln_stream_test_commands[] = {

    { vln_string("test_value"),
      VLN_STREAM_SRV_CONF|VLN_CONF_TAKE1,
      vln_stream_test_value,
      VLN_STREAM_SRV_CONF_OFFSET,
      0,
      NULL },

    { vln_string("test_preread"),
      VLN_STREAM_SRV_CONF|VLN_CONF_TAKE1,
      vln_conf_set_num_slot,
      VLN_STREAM_SRV_CONF_OFFSET,
      offsetof(vln_stream_test_srv_conf_t, preread),
      NULL },

    vln_null_command
};


static vln_stream_module_t  vln_stream_test_module_ctx = {
    NULL,                                  /* preconfiguration */
    vln_stream_test_init,                  /* postconfiguration */
    NULL,                                  /* create main configuration */
    NULL,                                  /* init main configuration */
    vln_stream_test_create_srv_conf,       /* create server configuration */
    vln_stream_test_merge_srv_conf         /* merge server configuration */
};


vln_module_t  vln_stream_test_module = {
    VLN_MODULE_V1,
    &vln_stream_test_module_ctx,           /* module context */
    vln_stream_test_commands,              /* module directives */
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


/* Writes what is left of the answer; ends the session once it is out. */
static void
vln_stream_test_write(vln_event_t *wev)
{
    ssize_t                 n;
    vln_connection_t       *c;
    vln_stream_session_t   *s;
    vln_stream_test_ctx_t  *ctx;

    c = (vln_connection_t *) wev->data;
    s = (vln_stream_session_t *) c->data;

    ctx = (vln_stream_test_ctx_t *)
              vln_stream_get_module_ctx(s, vln_stream_test_module);

    // With "hello" and its line feed, len starts at 6; if send takes 4 bytes, data moves on by 4,
    // len becomes 2 and the loop tries again with the rest.
    while (ctx->out.len) {
        n = c->send(c, ctx->out.data, ctx->out.len);

        // The socket takes no more for now. The event is registered and the handler returns with
        // out as it stands, so the next write event carries on from the first unsent byte.
        if (n == VLN_AGAIN) {
            if (vln_handle_write_event(wev, 0) != VLN_OK) {
                vln_stream_finalize_session(s,
                                            VLN_STREAM_INTERNAL_SERVER_ERROR);
            }

            return;
        }

        // The connection can no longer be written to, so the session is ended with the ordinary
        // status, not reported as an internal error.
        if (n == VLN_ERROR) {
            vln_stream_finalize_session(s, VLN_STREAM_OK);
            return;
        }

        ctx->out.data += n;
        ctx->out.len -= n;
    }

    vln_stream_finalize_session(s, VLN_STREAM_OK);
}


// Content handler: evaluates the text for this session, copies it with a line feed into pool
// memory that outlives this call, and starts the sending.
static void
vln_stream_test_handler(vln_stream_session_t *s)
{
    u_char                      *p;
    vln_str_t                    text;
    vln_connection_t            *c;
    vln_stream_test_ctx_t       *ctx;
    vln_stream_test_srv_conf_t  *tscf;

    c = s->connection;

    tscf = (vln_stream_test_srv_conf_t *)
               vln_stream_get_module_srv_conf(s, vln_stream_test_module);

    // value is set here, since the directive that installs this handler is also the one that fills
    // it.
    if (vln_stream_complex_value(s, tscf->value, &text) != VLN_OK) {
        vln_stream_finalize_session(s, VLN_STREAM_INTERNAL_SERVER_ERROR);
        return;
    }

    ctx = (vln_stream_test_ctx_t *)
              vln_pcalloc(c->pool, sizeof(vln_stream_test_ctx_t));
    // One byte more than the text, for the line feed. Even an empty text thus gives an answer of 1
    // byte.
    p = (u_char *) vln_pnalloc(c->pool, text.len + 1);

    if (ctx == NULL || p == NULL) {
        vln_stream_finalize_session(s, VLN_STREAM_INTERNAL_SERVER_ERROR);
        return;
    }

    // Must come before the write below, which finds its data only through this context.
    vln_stream_set_ctx(s, ctx, vln_stream_test_module);

    ctx->out.data = p;
    ctx->out.len = text.len + 1;

    p = vln_cpymem(p, text.data, text.len);
    *p = '\n';

    // Set before the first attempt, so that a partial send is resumed by the same function.
    c->write->handler = vln_stream_test_write;

    // Called directly, without waiting for an event. It may finalize the session, so nothing may
    // use s or c after it.
    vln_stream_test_write(c->write);
}


static char *
vln_stream_test_value(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_stream_core_srv_conf_t  *cscf;

    cscf = (vln_stream_core_srv_conf_t *)
               vln_stream_conf_get_module_srv_conf(cf, vln_stream_core_module);

    // A server has one content handler. This refuses a second test_value and also a server where
    // another directive has already set the handler.
    if (cscf->handler) {
        return (char *) "is duplicate";
    }

    cscf->handler = vln_stream_test_handler;

    return vln_stream_set_complex_value_slot(cf, cmd, conf);
}


/* Waits for the configured number of bytes, then declines. */
static vln_int_t
vln_stream_test_preread_handler(vln_stream_session_t *s)
{
    vln_connection_t            *c;
    vln_stream_test_srv_conf_t  *tscf;

    c = s->connection;

    tscf = (vln_stream_test_srv_conf_t *)
               vln_stream_get_module_srv_conf(s, vln_stream_test_module);

    // The handler is registered for all servers, so one without test_preread must be let through
    // first; otherwise its sessions would wait below for data nobody asked for.
    if (tscf->preread < 0) {
        return VLN_DECLINED;
    }

    // The null check has to precede the size check, as there may be no buffer before any data is
    // read. With test_preread 4, 3 collected bytes give VLN_AGAIN and 4 give VLN_DECLINED; with 0
    // the answer is VLN_AGAIN however much has arrived.
    if (tscf->preread == 0 || c->buffer == NULL
        || c->buffer->last - c->buffer->pos < tscf->preread)
    {
        return VLN_AGAIN;
    }

    return VLN_DECLINED;
}


static void *
vln_stream_test_create_srv_conf(vln_conf_t *cf)
{
    vln_stream_test_srv_conf_t  *conf;

    conf = (vln_stream_test_srv_conf_t *)
               vln_pcalloc(cf->pool, sizeof(vln_stream_test_srv_conf_t));
    if (conf == NULL) {
        return NULL;
    }

    // The zeroed memory will not do as "not set" here, because 0 is a meaningful setting that
    // waits without end. value can stay NULL until test_value fills it.
    conf->preread = VLN_CONF_UNSET;

    return conf;
}


static char *
vln_stream_test_merge_srv_conf(vln_conf_t *cf, void *parent, void *child)
{
    vln_stream_test_srv_conf_t  *prev, *conf;

    (void) cf;

    prev = (vln_stream_test_srv_conf_t *) parent;
    conf = (vln_stream_test_srv_conf_t *) child;

    // Servers that don't set test_preread end up with -1, which the handler takes as nothing to
    // wait for. value needs no merging: it is read only by the content handler, which is installed
    // in the same server that sets it.
    vln_conf_merge_value(conf->preread, prev->preread, -1);

    return VLN_CONF_OK;
}


static vln_int_t
vln_stream_test_init(vln_conf_t *cf)
{
    vln_stream_handler_pt        *h;
    vln_stream_core_main_conf_t  *cmcf;

    cmcf = (vln_stream_core_main_conf_t *)
               vln_stream_conf_get_module_main_conf(cf, vln_stream_core_module);

    // The phase's handler list belongs to the main configuration, not to a server, so a single
    // entry serves every server and the handler itself looks up the settings of the session's
    // server.
    h = (vln_stream_handler_pt *)
            vln_array_push(&cmcf->phases[VLN_STREAM_PREREAD_PHASE].handlers);
    if (h == NULL) {
        return VLN_ERROR;
    }

    *h = vln_stream_test_preread_handler;

    return VLN_OK;
}

#endif /* VLN_TEST_HANDLER */
