/*
 * A protocol for the test build only, so that accepting, the process
 * model, reloads and graceful exits can be driven end to end before any
 * real protocol exists.
 *
 *     test_listen ADDRESS:PORT fixed|hold [TEXT];
 *
 * "fixed" answers every connection at once with one line and closes it.
 * "hold" waits, idle, for the client to send a line, then answers it and
 * closes; a connection that has sent part of a line is work in flight,
 * one that has sent nothing is idle and may be closed at a graceful exit.
 * Answers are "<mode> <TEXT> pid=<worker pid> conn=<connection number>"
 * and, for hold, " line=<the line>", ended by CR LF.
 *
 * With the environment variable VLN_TEST_FAIL_INIT set, every worker
 * fails its init-process hook half a second after it started, as a
 * worker whose start goes wrong does.
 */
#include "vln_core.h"

#if VLN_TEST_HANDLER

#include "velno.h"
#include "vln_test_handler.h"
#include "vln_connection.h"
#include "vln_event.h"
#include "vln_event_timer.h"
#include "vln_event_openssl.h"
#include "vln_test_handler_ssl.h"


/* A connection in either mode gives up after this long. */
#define VLN_TEST_TIMEOUT      60000
#define VLN_TEST_LINE_MAX     512
#define VLN_TEST_OUT_MAX      (VLN_TEST_LINE_MAX + 128)


typedef struct {
    u_char      *in;
    size_t       nin;
    u_char       out[VLN_TEST_OUT_MAX];
    u_char      *data;       /* what is sent: out or a longer answer */
    size_t       nout;
    size_t       sent;
} vln_test_ctx_t;


static char *vln_test_listen(vln_conf_t *cf, vln_command_t *cmd, void *conf);
static vln_int_t vln_test_init_process(vln_cycle_t *cycle);
static void vln_test_serve(vln_connection_t *c);
static void vln_test_free(vln_connection_t *c);
static void vln_test_read(vln_event_t *rev);
static void vln_test_write(vln_event_t *wev);
static void vln_test_answer(vln_connection_t *c, u_char *line, size_t len);


static vln_command_t  vln_test_handler_commands[] = {

    { vln_string("test_listen"),
      VLN_MAIN_CONF|VLN_DIRECT_CONF|VLN_CONF_TAKE2|VLN_CONF_TAKE3|VLN_CONF_TAKE4,
      vln_test_listen,
      0,
      0,
      NULL },

    VLN_TEST_SSL_COMMANDS,

    { vln_string("test_resolver"),
      VLN_MAIN_CONF|VLN_DIRECT_CONF|VLN_CONF_1MORE,
      vln_test_resolver,
      0,
      0,
      NULL },

    { vln_string("test_resolver_timeout"),
      VLN_MAIN_CONF|VLN_DIRECT_CONF|VLN_CONF_TAKE1,
      vln_test_resolver_timeout,
      0,
      0,
      NULL },

      vln_null_command
};


static vln_core_module_t  vln_test_handler_module_ctx = {
    vln_string("test_handler"),
    vln_test_ssl_create_conf,
    NULL
};


vln_module_t  vln_test_handler_module = {
    VLN_MODULE_V1,
    &vln_test_handler_module_ctx,
    vln_test_handler_commands,
    VLN_CORE_MODULE,
    NULL,                                  /* init master */
    NULL,                                  /* init module */
    vln_test_init_process,                 /* init process */
    NULL,                                  /* init thread */
    NULL,                                  /* exit thread */
    NULL,                                  /* exit process */
    NULL,                                  /* exit master */
    VLN_MODULE_V1_PADDING
};


static char *
vln_test_listen(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_str_t          *value;
    vln_test_listen_t  *tl;

    (void) cmd;

    value = (vln_str_t *) cf->args->elts;

    tl = (vln_test_listen_t *) vln_pcalloc(cf->pool,
                                           sizeof(vln_test_listen_t));
    if (tl == NULL) {
        return VLN_CONF_ERROR;
    }

    (void) conf;

    if (value[2].len == 5 && vln_strncmp(value[2].data, "fixed", 5) == 0) {
        tl->mode = VLN_TEST_FIXED;

    } else if (value[2].len == 4
               && vln_strncmp(value[2].data, "hold", 4) == 0)
    {
        tl->mode = VLN_TEST_HOLD;

    } else {
        return (char *) "has an invalid mode";
    }

    if (cf->args->nelts == 5) {
        if (value[4].len != 3 || vln_strncmp(value[4].data, "ssl", 3) != 0) {
            return (char *) "has an invalid flag";
        }

        tl->ssl = vln_test_ssl_listen(cf);
        if (tl->ssl == NULL) {
            return VLN_CONF_ERROR;
        }
    }

    if (cf->args->nelts >= 4) {
        tl->text = value[3];

    } else {
        tl->text.len = sizeof("velno") - 1;
        tl->text.data = (u_char *) "velno";
    }

    return vln_test_add_listening(cf, &value[1], tl);
}


char *
vln_test_add_listening(vln_conf_t *cf, vln_str_t *addr, vln_test_listen_t *tl)
{
    vln_url_t         u;
    vln_listening_t  *ls;

    vln_memzero(&u, sizeof(vln_url_t));

    u.url = *addr;
    u.listen = 1;

    if (vln_parse_url(cf->pool, &u) != VLN_OK) {
        if (u.err) {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                               "%s in \"%V\" of the \"%V\" directive",
                               u.err, &u.url,
                               &((vln_str_t *) cf->args->elts)[0]);
        }

        return VLN_CONF_ERROR;
    }

    ls = vln_create_listening(cf, &u.sockaddr.sockaddr, u.socklen);
    if (ls == NULL) {
        return VLN_CONF_ERROR;
    }

    ls->handler = vln_test_init_connection;
    ls->servers = tl;
    ls->pool_size = 1024;
    ls->logp = &cf->cycle->new_log;
    ls->log.handler = NULL;
    ls->addr_ntop = 1;

    return VLN_CONF_OK;
}


static vln_int_t
vln_test_init_process(vln_cycle_t *cycle)
{
    char  buf[8];

    if (vln_process == VLN_PROCESS_WORKER
        && win32::GetEnvironmentVariableA("VLN_TEST_FAIL_INIT", buf,
                                          sizeof(buf))
           > 0)
    {
        /* late enough for the master to have taken this worker as
         * started, as it does for a real failure after the ready signal */
        win32::Sleep(500);

        vln_log_error(VLN_LOG_ALERT, cycle->log, 0,
                      "test handler: init process fails on request");
        return VLN_ERROR;
    }

    return VLN_OK;
}


void
vln_test_init_connection(vln_connection_t *c)
{
    vln_test_listen_t  *tl;

    tl = (vln_test_listen_t *) c->listening->servers;

    if (tl->ssl) {
        vln_test_ssl_start(c, tl->ssl, vln_test_serve, vln_test_close);
        return;
    }

    vln_test_serve(c);
}


static void
vln_test_serve(vln_connection_t *c)
{
    vln_test_ctx_t     *ctx;
    vln_test_listen_t  *tl;

    ctx = (vln_test_ctx_t *) vln_pcalloc(c->pool, sizeof(vln_test_ctx_t));
    if (ctx == NULL) {
        vln_test_close(c);
        return;
    }

    c->data = ctx;
    c->log->action = "serving a test connection";

    /* also in fixed mode: whoever closes connections (the shutdown timer,
     * the reuse of slots) does it through the read handler */
    c->read->handler = vln_test_read;

    tl = (vln_test_listen_t *) c->listening->servers;

    if (tl->mode == VLN_TEST_FIXED) {
        vln_test_answer(c, NULL, 0);
        return;
    }

    ctx->in = (u_char *) vln_pnalloc(c->pool, VLN_TEST_LINE_MAX);
    if (ctx->in == NULL) {
        vln_test_close(c);
        return;
    }

    c->write->handler = vln_test_write;

    /* nothing sent yet: the connection may be closed for a graceful exit
     * or when connections run short */
    c->idle = 1;
    vln_reusable_connection(c, 1);

    vln_event_timer_arm(c->read, VLN_TEST_TIMEOUT);

    vln_test_read(c->read);
}


static void
vln_test_read(vln_event_t *rev)
{
    u_char            *lf;
    ssize_t            n;
    vln_test_ctx_t    *ctx;
    vln_connection_t  *c;

    c = (vln_connection_t *) rev->data;
    ctx = (vln_test_ctx_t *) c->data;

    if (rev->timedout || c->close) {
        vln_test_close(c);
        return;
    }

    if (ctx->in == NULL || ctx->nout) {
        /* the answer is under way: what the client sends now is ignored */
        return;
    }

    for ( ;; ) {
        n = c->recv(c, ctx->in + ctx->nin, VLN_TEST_LINE_MAX - ctx->nin);

        if (n == VLN_AGAIN) {
            if (vln_handle_read_event(rev, 0) != VLN_OK) {
                vln_test_close(c);
            }

            return;
        }

        if (n == 0 || n == VLN_ERROR) {
            vln_test_close(c);
            return;
        }

        if (ctx->nin == 0) {
            /* work in flight from now on: a graceful exit waits for it */
            c->idle = 0;
            vln_reusable_connection(c, 0);
        }

        ctx->nin += n;

        lf = (u_char *) vln_strlchr(ctx->in, ctx->in + ctx->nin, LF);

        if (lf != NULL) {
            n = lf - ctx->in;

            if (n > 0 && ctx->in[n - 1] == CR) {
                n--;
            }

            if (rev->timer_set) {
                vln_event_timer_disarm(rev);
            }

            vln_test_answer(c, ctx->in, (size_t) n);
            return;
        }

        if (ctx->nin == VLN_TEST_LINE_MAX) {
            vln_test_close(c);
            return;
        }
    }
}


static void
vln_test_answer(vln_connection_t *c, u_char *line, size_t len)
{
    u_char             *p, *last;
    vln_test_ctx_t     *ctx;
    vln_test_listen_t  *tl;

    ctx = (vln_test_ctx_t *) c->data;
    tl = (vln_test_listen_t *) c->listening->servers;

    p = ctx->out;
    last = ctx->out + VLN_TEST_OUT_MAX - 2;

    p = vln_slprintf(p, last, "%s %V pid=%P conn=%uA",
                     tl->mode == VLN_TEST_FIXED ? "fixed" : "hold",
                     &tl->text, vln_pid, c->number);

    if (line != NULL) {
        p = vln_slprintf(p, last, " line=%*s", len, line);
    }

    *p++ = CR;
    *p++ = LF;

    ctx->nout = p - ctx->out;
    ctx->sent = 0;
    ctx->data = ctx->out;

    if (c->ssl && line != NULL && len >= 5
        && vln_strncmp(line, "vars ", 5) == 0)
    {
        /* the usual line, then the variables asked for */
        ctx->data = vln_test_ssl_vars(c, ctx->out, ctx->nout, line + 5,
                                      len - 5, &ctx->nout);
        if (ctx->data == NULL) {
            vln_test_close(c);
            return;
        }
    }

    if (c->read->timer_set) {
        vln_event_timer_disarm(c->read);
    }

    c->write->handler = vln_test_write;

    vln_test_write(c->write);
}


static void
vln_test_write(vln_event_t *wev)
{
    ssize_t            n;
    vln_test_ctx_t    *ctx;
    vln_connection_t  *c;

    c = (vln_connection_t *) wev->data;
    ctx = (vln_test_ctx_t *) c->data;

    if (ctx->nout == 0) {
        /* nothing to write yet: a write readiness while waiting */
        return;
    }

    if (wev->timedout || c->close) {
        vln_test_close(c);
        return;
    }

    while (ctx->sent < ctx->nout) {
        n = c->send(c, ctx->data + ctx->sent, ctx->nout - ctx->sent);

        if (n == VLN_AGAIN) {
            vln_event_timer_arm(wev, VLN_TEST_TIMEOUT);

            if (vln_handle_write_event(wev, 0) != VLN_OK) {
                vln_test_close(c);
            }

            return;
        }

        if (n == VLN_ERROR) {
            vln_test_close(c);
            return;
        }

        ctx->sent += n;
    }

    vln_test_close(c);
}


void
vln_test_close(vln_connection_t *c)
{
    if (c->ssl) {
        vln_test_ssl_close(c, vln_test_free);
        return;
    }

    vln_test_free(c);
}


static void
vln_test_free(vln_connection_t *c)
{
    vln_pool_t  *pool;

    pool = c->pool;

    vln_close_connection(c);

    vln_event_active_add(-1);

    if (pool) {
        vln_destroy_pool(pool);
    }
}

#endif /* VLN_TEST_HANDLER */
