/*
 * The authentication request: its directives, the connection to the
 * authentication server, reading its answer and acting on it: go on to
 * the backend it names, refuse the login (at once or after a delay that
 * keeps the session), or ask again after a wait.
 */
#include "vln_mail_auth_http.h"


// Asks an HTTP authentication server whether a mail login is valid and acts on the answer. The
// init function sends a prepared request; the reader then collects the response and passes it to
// the current stage in ctx->handler, first the status line, then the headers. The parsed headers
// decide between a refusal, a wait and a handover to the proxy. Request, response and ctx live in
// a pool of their own, so whatever the session still needs must be copied to the client
// connection's pool before that pool is destroyed. The client's read handler is swapped while the
// exchange or a delay runs.
static void *vln_mail_auth_http_create_conf(vln_conf_t *cf);
static char *vln_mail_auth_http_merge_conf(vln_conf_t *cf, void *parent,
    void *child);
static char *vln_mail_auth_http(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);
static char *vln_mail_auth_http_header(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);
static void vln_mail_auth_http_writer(vln_event_t *wev);
static void vln_mail_auth_http_reader(vln_event_t *rev);
static void vln_mail_auth_http_idle_write(vln_event_t *wev);
static void vln_mail_auth_http_client_wait(vln_event_t *rev);
static void vln_mail_auth_delay_handler(vln_event_t *rev);
static void vln_mail_auth_http_status_line(vln_mail_session_t *s,
    vln_mail_auth_http_ctx_t *ctx);
static void vln_mail_auth_http_headers(vln_mail_session_t *s,
    vln_mail_auth_http_ctx_t *ctx);


// auth_http and auth_http_header have setters of their own and pass offset 0, since each works on
// several fields or an array; the other two use the generic slot setters, which need the field's
// offset.
static vln_command_t  vln_mail_auth_http_commands[] = {

    { vln_string("auth_http"),
      VLN_MAIL_MAIN_CONF|VLN_MAIL_SRV_CONF|VLN_CONF_TAKE1,
      vln_mail_auth_http,
      VLN_MAIL_SRV_CONF_OFFSET,
      0,
      NULL },

    { vln_string("auth_http_timeout"),
      VLN_MAIL_MAIN_CONF|VLN_MAIL_SRV_CONF|VLN_CONF_TAKE1,
      vln_conf_set_msec_slot,
      VLN_MAIL_SRV_CONF_OFFSET,
      offsetof(vln_mail_auth_http_conf_t, timeout),
      NULL },

    { vln_string("auth_http_header"),
      VLN_MAIL_MAIN_CONF|VLN_MAIL_SRV_CONF|VLN_CONF_TAKE2,
      vln_mail_auth_http_header,
      VLN_MAIL_SRV_CONF_OFFSET,
      0,
      NULL },

    { vln_string("auth_http_pass_client_cert"),
      VLN_MAIL_MAIN_CONF|VLN_MAIL_SRV_CONF|VLN_CONF_FLAG,
      vln_conf_set_flag_slot,
      VLN_MAIL_SRV_CONF_OFFSET,
      offsetof(vln_mail_auth_http_conf_t, pass_client_cert),
      NULL },

    vln_null_command
};


static vln_mail_module_t  vln_mail_auth_http_module_ctx = {
    NULL,                                  /* protocol */
    NULL,                                  /* create main configuration */
    NULL,                                  /* init main configuration */
    vln_mail_auth_http_create_conf,        /* create server configuration */
    vln_mail_auth_http_merge_conf          /* merge server configuration */
};


vln_module_t  vln_mail_auth_http_module = {
    VLN_MODULE_V1,
    &vln_mail_auth_http_module_ctx,        /* module context */
    vln_mail_auth_http_commands,           /* module directives */
    VLN_MAIL_MODULE,                       /* module type */
    NULL,                                  /* init master */
    NULL,                                  /* init module */
    NULL,                                  /* init process */
    NULL,                                  /* init thread */
    NULL,                                  /* exit thread */
    NULL,                                  /* exit process */
    NULL,                                  /* exit master */
    VLN_MODULE_V1_PADDING
};


// The zeroed record is part of the contract with the merge: a null peer, null headers and an empty
// header text mean "not set at this level". The number and the flag need explicit unset marks,
// because 0 is a legal value for them.
static void *
vln_mail_auth_http_create_conf(vln_conf_t *cf)
{
    vln_mail_auth_http_conf_t  *ahcf;

    ahcf = (vln_mail_auth_http_conf_t *)
               vln_pcalloc(cf->pool, sizeof(vln_mail_auth_http_conf_t));
    if (ahcf == NULL) {
        return NULL;
    }

    ahcf->timeout = VLN_CONF_UNSET_MSEC;
    ahcf->pass_client_cert = VLN_CONF_UNSET;

    // Remembers where the block stands, so that the merge can name the server lacking an
    // auth_http. Without a configuration file the position stays zero.
    if (cf->conf_file) {
        ahcf->file = cf->conf_file->file.name.data;
        ahcf->line = cf->conf_file->line;
    }

    return ahcf;
}


// Fills a server's unset values from the enclosing level and renders the extra headers once into
// the text that requests carry. Fails when neither level names an authentication server.
static char *
vln_mail_auth_http_merge_conf(vln_conf_t *cf, void *parent, void *child)
{
    u_char                     *p;
    size_t                      len;
    vln_uint_t                  i;
    vln_keyval_t               *header;
    vln_mail_auth_http_conf_t  *prev, *conf;

    prev = (vln_mail_auth_http_conf_t *) parent;
    conf = (vln_mail_auth_http_conf_t *) child;

    // Address, Host value and URI come from one directive and are inherited together; taking them
    // singly could pair one server's address with another's URI.
    if (conf->peer == NULL) {
        conf->peer = prev->peer;
        conf->host_header = prev->host_header;
        conf->uri = prev->uri;

        if (conf->peer == NULL) {
            vln_log_error(VLN_LOG_EMERG, cf->log, 0,
                          "no \"auth_http\" is defined for server in %s:%ui",
                          conf->file, conf->line);

            return VLN_CONF_ERROR;
        }
    }

    vln_conf_merge_msec_value(conf->timeout, prev->timeout, 60000);

    vln_conf_merge_value(conf->pass_client_cert, prev->pass_client_cert, 0);

    // Headers are inherited as a whole or not at all: one auth_http_header in a server replaces
    // the outer list instead of adding to it. The text already rendered for the outer level, if
    // there is one, comes along.
    if (conf->headers == NULL) {
        conf->headers = prev->headers;
        conf->header = prev->header;
    }

    // Renders "key: value" lines unless an inherited text is already there. The two 2s count the
    // colon with its space and the CR LF: a 10-byte key with a 3-byte value takes 10 + 2 + 3 + 2 =
    // 17 bytes. This sum and the copy loop below must stay in step, as the buffer has no spare
    // byte.
    if (conf->headers && conf->header.len == 0) {
        len = 0;
        header = (vln_keyval_t *) conf->headers->elts;

        for (i = 0; i < conf->headers->nelts; i++) {
            len += header[i].key.len + 2 + header[i].value.len + 2;
        }

        p = (u_char *) vln_pnalloc(cf->pool, len);
        if (p == NULL) {
            return VLN_CONF_ERROR;
        }

        conf->header.len = len;
        conf->header.data = p;

        for (i = 0; i < conf->headers->nelts; i++) {
            p = vln_cpymem(p, header[i].key.data, header[i].key.len);
            *p++ = ':'; *p++ = ' ';
            p = vln_cpymem(p, header[i].value.data, header[i].value.len);
            *p++ = CR; *p++ = LF;
        }
    }

    return VLN_CONF_OK;
}


// Parses the server's URL into the peer address, the Host value and the request URI. The address
// is resolved here, at configuration time, so requests connect without a lookup.
static char *
vln_mail_auth_http(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_str_t                  *value;
    vln_url_t                   u;
    vln_mail_auth_http_conf_t  *ahcf;

    (void) cmd;

    ahcf = (vln_mail_auth_http_conf_t *) conf;

    value = (vln_str_t *) cf->args->elts;

    vln_memzero(&u, sizeof(vln_url_t));

    u.url = value[1];
    // Port 80 applies when the URL names none; uri_part lets a path follow the host.
    u.default_port = 80;
    u.uri_part = 1;

    if (u.url.len > 7
        && vln_strncmp(u.url.data, (u_char *) "http://", 7) == 0)
    {
        u.url.len -= 7;
        u.url.data += 7;
    }

    if (vln_parse_url(cf->pool, &u) != VLN_OK) {
        if (u.err) {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                               "%s in auth_http \"%V\"", u.err, &u.url);
        }

        return VLN_CONF_ERROR;
    }

    if (u.naddrs == 0) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "no address in auth_http \"%V\"", &u.url);
        return VLN_CONF_ERROR;
    }

    // Points at the start of the address array. Requests read just this first entry, so further
    // addresses of the same name are not tried.
    ahcf->peer = u.addrs;

    // A unix socket path is no host name, so the Host header gets a fixed one.
    if (u.family == AF_UNIX) {
        vln_str_set(&ahcf->host_header, "localhost");

    } else {
        ahcf->host_header = u.host;
    }

    ahcf->uri = u.uri;

    // A request line needs a path, so a URL without one asks for the root.
    if (ahcf->uri.len == 0) {
        vln_str_set(&ahcf->uri, "/");
    }

    return VLN_CONF_OK;
}


// Appends one key and value to this level's list, creating the list on first use. Duplicate keys
// are kept and all get sent; the text itself is built later by the merge.
static char *
vln_mail_auth_http_header(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_str_t                  *value;
    vln_keyval_t               *header;
    vln_mail_auth_http_conf_t  *ahcf;

    (void) cmd;

    ahcf = (vln_mail_auth_http_conf_t *) conf;

    if (ahcf->headers == NULL) {
        ahcf->headers = vln_array_create(cf->pool, 1, sizeof(vln_keyval_t));
        if (ahcf->headers == NULL) {
            return VLN_CONF_ERROR;
        }
    }

    header = (vln_keyval_t *) vln_array_push(ahcf->headers);
    if (header == NULL) {
        return VLN_CONF_ERROR;
    }

    value = (vln_str_t *) cf->args->elts;

    header->key = value[1];
    header->value = value[2];

    return VLN_CONF_OK;
}


/* Ends the request: its connection, its pool. */
static void
vln_mail_auth_http_finish(vln_mail_auth_http_ctx_t *ctx)
{
    // The connection is already gone when the headers were read to their end or the connect
    // failed, hence the test.
    if (ctx->peer.connection) {
        vln_close_connection(ctx->peer.connection);
        ctx->peer.connection = NULL;
    }

    // ctx itself was allocated from this pool, as were the request and the response. After this
    // call neither ctx nor a string pointing into the response may be used, so callers save what
    // they need first.
    vln_destroy_pool(ctx->pool);
}


/* Any failure of the exchange: the internal-error reply. */
static void
vln_mail_auth_http_fail(vln_mail_session_t *s, vln_mail_auth_http_ctx_t *ctx)
{
    // The session's slot is cleared right after the pool goes, so that nothing finds the dead ctx
    // through it; the reply comes last because it ends with closing the client connection.
    vln_mail_auth_http_finish(ctx);
    vln_mail_delete_ctx(s, vln_mail_auth_http_module);
    vln_mail_session_internal_server_error(s);
}


// Starts one exchange for the credentials now in s. It also runs again for the same session after
// a WAIT answer, which is why each exchange gets a pool of its own: repeated requests do not pile
// up in the client connection's pool.
void
vln_mail_auth_http_init(vln_mail_session_t *s)
{
    vln_int_t                   rc;
    vln_pool_t                 *pool;
    vln_connection_t           *c;
    vln_mail_auth_http_ctx_t   *ctx;
    vln_mail_auth_http_conf_t  *ahcf;

    c = s->connection;

    c->log->action = "in http auth state";

    pool = vln_create_pool(2048, c->log);
    if (pool == NULL) {
        vln_mail_session_internal_server_error(s);
        return;
    }

    ctx = (vln_mail_auth_http_ctx_t *)
              vln_pcalloc(pool, sizeof(vln_mail_auth_http_ctx_t));
    // Up to the point where ctx is stored in the session, failures release the pool by hand; after
    // it, the common failure function does the work.
    if (ctx == NULL) {
        vln_destroy_pool(pool);
        vln_mail_session_internal_server_error(s);
        return;
    }

    ctx->pool = pool;

    ahcf = (vln_mail_auth_http_conf_t *)
               vln_mail_get_module_srv_conf(s, vln_mail_auth_http_module);

    ctx->request = vln_mail_auth_http_create_request(s, pool, ahcf);
    if (ctx->request == NULL) {
        vln_destroy_pool(pool);
        vln_mail_session_internal_server_error(s);
        return;
    }

    vln_mail_set_ctx(s, ctx, vln_mail_auth_http_module);

    ctx->peer.sockaddr = ahcf->peer->sockaddr;
    ctx->peer.socklen = ahcf->peer->socklen;
    ctx->peer.name = &ahcf->peer->name;
    ctx->peer.get = vln_event_get_peer;
    ctx->peer.log = c->log;
    ctx->peer.log_error = VLN_ERROR_ERR;

    rc = vln_event_connect_peer(&ctx->peer);

    // The remaining results mean that the connection is established (VLN_OK) or still in progress;
    // in both cases peer.connection is set and can be used below.
    if (rc == VLN_ERROR || rc == VLN_BUSY || rc == VLN_DECLINED) {
        vln_mail_auth_http_fail(s, ctx);
        return;
    }

    // Handlers on the new connection find the session through data. The pool is borrowed from the
    // client connection, so ending the request closes this connection but must not destroy that
    // pool.
    ctx->peer.connection->data = s;
    ctx->peer.connection->pool = c->pool;

    // Client input is held back during the exchange, so that no new command starts while ctx is in
    // use.
    c->read->handler = vln_mail_auth_http_client_wait;

    ctx->peer.connection->read->handler = vln_mail_auth_http_reader;
    ctx->peer.connection->write->handler = vln_mail_auth_http_writer;

    // Has to be set before the reader can run, since the reader calls it without a test.
    ctx->handler = vln_mail_auth_http_status_line;

    // Both timers start with the connect. The reader does not renew its own, so auth_http_timeout
    // limits the whole time from here to the last header line, not the gap between two receives.
    vln_event_timer_arm(ctx->peer.connection->read, ahcf->timeout);
    vln_event_timer_arm(ctx->peer.connection->write, ahcf->timeout);

    // Already connected, so the request goes out now. The writer may fail and free ctx, therefore
    // nothing follows this call.
    if (rc == VLN_OK) {
        vln_mail_auth_http_writer(ctx->peer.connection->write);
    }
}


// Sends what is left of the request, as often as the socket allows. Progress is kept in
// request->pos: if 120 of 300 bytes go out, the next run starts at byte 120 with size 180.
static void
vln_mail_auth_http_writer(vln_event_t *wev)
{
    ssize_t                     n, size;
    vln_connection_t           *c;
    vln_mail_session_t         *s;
    vln_mail_auth_http_ctx_t   *ctx;
    vln_mail_auth_http_conf_t  *ahcf;

    c = (vln_connection_t *) wev->data;
    s = (vln_mail_session_t *) c->data;

    ctx = (vln_mail_auth_http_ctx_t *)
              vln_mail_get_module_ctx(s, vln_mail_auth_http_module);

    vln_log_debug(VLN_LOG_DEBUG_MAIL, wev->log, 0,
                  "mail auth http write handler");

    if (wev->timedout) {
        vln_log_error(VLN_LOG_ERR, wev->log, win32::WSAETIMEDOUT,
                      "auth http server %V timed out", ctx->peer.name);
        vln_mail_auth_http_fail(s, ctx);
        return;
    }

    size = ctx->request->last - ctx->request->pos;

    n = c->send(c, ctx->request->pos, size);

    if (n == VLN_ERROR) {
        vln_mail_auth_http_fail(s, ctx);
        return;
    }

    if (n > 0) {
        ctx->request->pos += n;

        // With the request fully sent, the write side retires: its handler becomes a no-op and its
        // timer stops, as it would otherwise fail an exchange that is merely waiting for the
        // answer. The read timer stays armed.
        if (n == size) {
            wev->handler = vln_mail_auth_http_idle_write;

            if (wev->timer_set) {
                vln_event_timer_disarm(wev);
            }

            if (vln_handle_write_event(wev, 0) != VLN_OK) {
                vln_mail_auth_http_fail(s, ctx);
            }

            return;
        }
    }

    // A timer still running is left alone, so a trickle of partial sends does not push the
    // deadline back.
    if (!wev->timer_set) {
        ahcf = (vln_mail_auth_http_conf_t *)
                   vln_mail_get_module_srv_conf(s, vln_mail_auth_http_module);
        vln_event_timer_arm(wev, ahcf->timeout);
    }

    if (vln_handle_write_event(wev, 0) != VLN_OK) {
        vln_mail_auth_http_fail(s, ctx);
    }
}


// Collects the answer and runs the current stage on it after each successful receive. The stages
// parse what is there and return when a line is incomplete, so an answer may arrive in pieces of
// any size.
static void
vln_mail_auth_http_reader(vln_event_t *rev)
{
    ssize_t                    n, size;
    vln_connection_t          *c;
    vln_mail_session_t        *s;
    vln_mail_auth_http_ctx_t  *ctx;

    c = (vln_connection_t *) rev->data;
    s = (vln_mail_session_t *) c->data;

    vln_log_debug(VLN_LOG_DEBUG_MAIL, rev->log, 0,
                  "mail auth http read handler");

    ctx = (vln_mail_auth_http_ctx_t *)
              vln_mail_get_module_ctx(s, vln_mail_auth_http_module);

    if (rev->timedout) {
        vln_log_error(VLN_LOG_ERR, rev->log, win32::WSAETIMEDOUT,
                      "auth http server %V timed out", ctx->peer.name);
        vln_mail_auth_http_fail(s, ctx);
        return;
    }

    // The buffer is made on the first read and is neither grown nor compacted: status line and
    // headers together have to fit in 1024 bytes. The parsed address and port point into it, so
    // its contents must not be moved.
    if (ctx->response == NULL) {
        ctx->response = vln_create_temp_buf(ctx->pool, 1024);
        if (ctx->response == NULL) {
            vln_mail_auth_http_fail(s, ctx);
            return;
        }
    }

    size = ctx->response->end - ctx->response->last;

    if (size == 0) {
        /* a header that does not fit the buffer */
        vln_mail_auth_http_fail(s, ctx);
        return;
    }

    n = c->recv(c, ctx->response->last, size);

    if (n > 0) {
        ctx->response->last += n;

        /*
         * Wait for more before the stage runs: it may end the exchange
         * and free the connection.  A receive that filled the buffer
         * leaves the event ready, for which the completion port posts no
         * wait and reports nothing, so the reader is run again instead;
         * a closed connection takes its posted event with it.
         */
        if (rev->ready) {
            vln_event_post(rev, &vln_posted_events);

        } else if (vln_handle_read_event(rev, 0) != VLN_OK) {
            vln_mail_auth_http_fail(s, ctx);
            return;
        }

        // The stage may have destroyed ctx and closed c by the time it returns, so neither is
        // touched afterwards.
        ctx->handler(s, ctx);
        return;
    }

    if (n == VLN_AGAIN) {
        if (vln_handle_read_event(rev, 0) != VLN_OK) {
            vln_mail_auth_http_fail(s, ctx);
        }

        return;
    }

    // Reached on a receive error and when the server closes early: a header without its final
    // empty line is treated as a failure, even if an Auth-Status was seen.
    vln_mail_auth_http_fail(s, ctx);
}


// Stands in for the writer once the request is out, so that a late write event does not send again
// or restart the write timer.
static void
vln_mail_auth_http_idle_write(vln_event_t *wev)
{
    vln_log_debug(VLN_LOG_DEBUG_MAIL, wev->log, 0,
                  "mail auth http dummy handler");

    (void) wev;
}


// First stage: gets past the status line. The status code is not examined; the decision rests on
// the Auth-* headers alone.
static void
vln_mail_auth_http_status_line(vln_mail_session_t *s,
    vln_mail_auth_http_ctx_t *ctx)
{
    vln_int_t  rc;

    vln_log_debug(VLN_LOG_DEBUG_MAIL, s->connection->log, 0,
                  "mail auth http process status line");

    rc = vln_mail_auth_http_parse_status_line(ctx);

    // The handler is unchanged, so the next receive comes back to this stage.
    if (rc == VLN_AGAIN) {
        return;
    }

    if (rc == VLN_ERROR) {
        vln_log_error(VLN_LOG_ERR, s->connection->log, 0,
                      "auth http server %V sent invalid response",
                      ctx->peer.name);
        vln_mail_auth_http_fail(s, ctx);
        return;
    }

    // Later receives go straight to the headers. The direct call is needed because header lines
    // may have arrived together with the status line, and no further read event need come for
    // them.
    ctx->handler = vln_mail_auth_http_headers;

    vln_mail_auth_http_headers(s, ctx);
}


// Compares a header name without regard to case. The length test comes first, so a longer name
// with the same beginning does not match; text must be a string literal, because sizeof gives its
// length.
#define vln_mail_auth_http_is(name, len, text)                                \
    ((len) == sizeof(text) - 1                                                \
     && vln_strncasecmp(name, (u_char *) text, sizeof(text) - 1) == 0)


/* Whether an Auth-User or Auth-Pass value may become the session's
 * login or password: they end up in backend command lines. */
static vln_uint_t
vln_mail_auth_http_printable(vln_str_t *value)
{
    size_t  i;

    // Refuses control bytes below 0x20, tab, CR and LF included, and 0x7f. Bytes from 0x80 up
    // pass, so UTF-8 text is accepted, and so is an empty value.
    for (i = 0; i < value->len; i++) {
        if (value->data[i] < 0x20 || value->data[i] == 0x7f) {
            return 0;
        }
    }

    return 1;
}


/* The error text the client gets for errmsg; VLN_ERROR for memory. */
static vln_int_t
vln_mail_auth_http_error_reply(vln_mail_session_t *s,
    vln_mail_auth_http_ctx_t *ctx, vln_str_t *value)
{
    u_char            *p;
    size_t             len;
    vln_connection_t  *c;

    c = s->connection;
    // The bare text is kept for the log line, apart from the protocol's reply in err.
    ctx->errmsg = *value;

    switch (s->protocol) {

    case VLN_MAIL_POP3_PROTOCOL:
        // Prefix, text and CR LF: "Invalid login" has 13 bytes and makes 5 + 13 + 2 = 20.
        len = sizeof("-ERR ") - 1 + value->len + 2;
        break;

    case VLN_MAIL_IMAP_PROTOCOL:
        // No space is put between the tag and "NO ", so s->tag has to end with its own.
        len = s->tag.len + sizeof("NO ") - 1 + value->len + 2;
        break;

    default: /* SMTP: completed with the code at the end */
        // Still points into the response, which is enough here: the refusal copies it before the
        // pool goes. The code cannot be added yet, as Auth-Error-Code may follow in a later line.
        ctx->err = *value;
        return VLN_OK;
    }

    // Taken from the client connection's pool because s->out will refer to it after the request's
    // pool is destroyed, possibly only after a delay.
    p = (u_char *) vln_pnalloc(c->pool, len);
    if (p == NULL) {
        return VLN_ERROR;
    }

    ctx->err.data = p;
    ctx->err.len = len;

    if (s->protocol == VLN_MAIL_POP3_PROTOCOL) {
        p = vln_cpymem(p, "-ERR ", 5);

    } else {
        p = vln_mail_cpymem(p, s->tag.data, s->tag.len);
        p = vln_cpymem(p, "NO ", 3);
    }

    p = vln_cpymem(p, value->data, value->len);
    *p++ = CR; *p = LF;

    return VLN_OK;
}


/* Acts on one header line: VLN_OK, or VLN_ERROR (the exchange fails). */
static vln_int_t
vln_mail_auth_http_header_line(vln_mail_session_t *s,
    vln_mail_auth_http_ctx_t *ctx)
{
    size_t             len;
    u_char            *name;
    vln_str_t          value;
    vln_time_sec_t     sleep;
    vln_connection_t  *c;

    c = s->connection;

    // Name and value are views into the response buffer. When a header is repeated, the later line
    // generally overrides the earlier one.
    name = ctx->header_name_start;
    len = ctx->header_name_end - ctx->header_name_start;

    value.data = ctx->header_start;
    value.len = ctx->header_end - ctx->header_start;

    if (vln_mail_auth_http_is(name, len, "Auth-Status")) {

        // Status values are matched exactly and with case, unlike header names. "OK" records
        // nothing: going on to the backend is what happens when neither an error text nor a wait
        // is set.
        if (value.len == 2 && vln_strncmp(value.data, "OK", 2) == 0) {
            return VLN_OK;
        }

        if (value.len == 4 && vln_strncmp(value.data, "WAIT", 4) == 0) {
            // Kept in the session rather than in ctx, because the delay handler reads it after ctx
            // is gone.
            s->auth_wait = 1;
            return VLN_OK;
        }

        return vln_mail_auth_http_error_reply(s, ctx, &value);
    }

    if (vln_mail_auth_http_is(name, len, "Auth-Server")) {
        // Not copied: valid until the request is finished, so the backend step must use address
        // and port before that.
        ctx->addr = value;
        return VLN_OK;
    }

    if (vln_mail_auth_http_is(name, len, "Auth-Port")) {
        ctx->port = value;
        return VLN_OK;
    }

    if (vln_mail_auth_http_is(name, len, "Auth-User")
        || vln_mail_auth_http_is(name, len, "Auth-Pass"))
    {
        if (!vln_mail_auth_http_printable(&value)) {
            vln_log_error(VLN_LOG_ERR, c->log, 0,
                          "auth http server %V sent invalid header "
                          "in response", ctx->peer.name);
            return VLN_ERROR;
        }

        // Index 5 is the first letter after "Auth-", which tells User from Pass in either case.
        // The copy replaces what the client sent and goes to its connection's pool, as the proxy
        // uses it after this exchange.
        return vln_mail_copy_str(c, name[5] == 'U' || name[5] == 'u'
                                    ? &s->login : &s->passwd,
                                 &value);
    }

    if (vln_mail_auth_http_is(name, len, "Auth-Wait")) {
        sleep = vln_atotm(value.data, value.len);

        // A value that is no number is ignored, and the delay keeps its former value, 0 by
        // default.
        if (sleep != (vln_time_sec_t) VLN_ERROR) {
            ctx->sleep = sleep;
        }

        return VLN_OK;
    }

    // Used in SMTP refusals only; the other protocols have no place for it in their reply.
    if (vln_mail_auth_http_is(name, len, "Auth-Error-Code")) {
        return vln_mail_copy_str(c, &ctx->errcode, &value);
    }

    // Headers not known here are skipped, so the server may send others freely.
    return VLN_OK;
}


/* Arms the client's read timer for the delay the server asked for. */
static void
vln_mail_auth_sleep(vln_mail_session_t *s, vln_time_sec_t sleep)
{
    vln_msec_t         delay;
    vln_connection_t  *c;

    c = s->connection;

    // The limit is tested in seconds, before multiplying, so the product cannot overflow.
    // 0x7fffffff / 1000 is 2147483: that many seconds give 2147483000 ms, and one more gives the
    // cap of 2147483647 ms.
    if ((vln_msec_t) sleep > VLN_MAIL_AUTH_MAX_WAIT / 1000) {
        delay = VLN_MAIL_AUTH_MAX_WAIT;

    } else {
        delay = (vln_msec_t) sleep * 1000;
    }

    // The client's read event serves as the delay timer; the handler set below tells expiry from
    // client input by the timedout flag.
    vln_event_timer_arm(c->read, delay);

    c->read->handler = vln_mail_auth_delay_handler;
}


// Prepares the reply in s->out, ends the exchange, then either sends and closes or leaves the
// reply to the delay handler. Without an Auth-Wait the client loses its connection; with one it
// may try to log in again.
static void
vln_mail_auth_http_refuse(vln_mail_session_t *s,
    vln_mail_auth_http_ctx_t *ctx)
{
    u_char            *p;
    size_t             len;
    vln_time_sec_t     sleep;
    vln_connection_t  *c;

    c = s->connection;

    vln_log_error(VLN_LOG_INFO, c->log, 0,
                  "client login failed: \"%V\"", &ctx->errmsg);

    if (s->protocol == VLN_MAIL_SMTP_PROTOCOL) {

        if (ctx->errcode.len == 0) {
            vln_str_set(&ctx->errcode, "535 5.7.0");
        }

        // Code, space, text and CR LF: the default "535 5.7.0" with the 13 bytes of "Invalid
        // login" takes 9 + 1 + 13 + 2 = 25 bytes.
        len = ctx->errcode.len + 1 + ctx->err.len + 2;

        p = (u_char *) vln_pnalloc(c->pool, len);
        if (p == NULL) {
            vln_mail_auth_http_fail(s, ctx);
            return;
        }

        s->out.data = p;
        s->out.len = len;

        p = vln_mail_cpymem(p, ctx->errcode.data, ctx->errcode.len);
        *p++ = ' ';
        p = vln_mail_cpymem(p, ctx->err.data, ctx->err.len);
        *p++ = CR; *p = LF;

    } else {
        s->out = ctx->err;
    }

    // Saved first, because finishing the request frees ctx.
    sleep = ctx->sleep;

    vln_mail_auth_http_finish(ctx);
    vln_mail_delete_ctx(s, vln_mail_auth_http_module);

    if (sleep == 0) {
        // quit makes the send handler close the connection once the reply is out.
        s->quit = 1;
        vln_mail_send(c->write);
        return;
    }

    // Nothing has been sent yet: the client sees the refusal only when the delay ends, which slows
    // down repeated guessing.
    vln_mail_auth_sleep(s, sleep);
}


/* The named backend: its address and port checked, then the proxy. */
static void
vln_mail_auth_http_backend(vln_mail_session_t *s,
    vln_mail_auth_http_ctx_t *ctx)
{
    u_char            *p;
    vln_int_t          rc, port;
    vln_addr_t        *peer;
    vln_connection_t  *c;

    c = s->connection;

    if (ctx->addr.len == 0 || ctx->port.len == 0) {
        vln_log_error(VLN_LOG_ERR, c->log, 0,
                      "auth http server %V did not send server or port",
                      ctx->peer.name);
        vln_mail_auth_http_fail(s, ctx);
        return;
    }

    // POP3 and IMAP need a password for the backend login, either the client's or one from
    // Auth-Pass. SMTP goes on without one.
    if (s->passwd.data == NULL && s->protocol != VLN_MAIL_SMTP_PROTOCOL) {
        vln_log_error(VLN_LOG_ERR, c->log, 0,
                      "auth http server %V did not send password",
                      ctx->peer.name);
        vln_mail_auth_http_fail(s, ctx);
        return;
    }

    // The peer record and its name outlive the request, so they come from the client connection's
    // pool.
    peer = (vln_addr_t *) vln_pcalloc(c->pool, sizeof(vln_addr_t));
    if (peer == NULL) {
        vln_mail_auth_http_fail(s, ctx);
        return;
    }

    rc = vln_parse_addr(c->pool, peer, ctx->addr.data, ctx->addr.len);

    if (rc == VLN_ERROR) {
        vln_mail_auth_http_fail(s, ctx);
        return;
    }

    // The text is not a valid address; unlike a memory failure, this is the server's mistake and
    // is logged with the value.
    if (rc == VLN_DECLINED) {
        vln_log_error(VLN_LOG_ERR, c->log, 0,
                      "auth http server %V sent invalid server "
                      "address:\"%V\"", ctx->peer.name, &ctx->addr);
        vln_mail_auth_http_fail(s, ctx);
        return;
    }

    port = vln_atoi(ctx->port.data, ctx->port.len);

    // The range is checked before the cast to 16 bits, which would turn 65536 into port 0.
    if (port == VLN_ERROR || port < 1 || port > 65535) {
        vln_log_error(VLN_LOG_ERR, c->log, 0,
                      "auth http server %V sent invalid server "
                      "port:\"%V\"", ctx->peer.name, &ctx->port);
        vln_mail_auth_http_fail(s, ctx);
        return;
    }

    vln_inet_set_port(peer->sockaddr, (in_port_t) port);

    p = (u_char *) vln_pnalloc(c->pool, ctx->addr.len + 1 + ctx->port.len);
    if (p == NULL) {
        vln_mail_auth_http_fail(s, ctx);
        return;
    }

    peer->name.data = p;

    p = vln_mail_cpymem(p, ctx->addr.data, ctx->addr.len);
    *p++ = ':';
    p = vln_mail_cpymem(p, ctx->port.data, ctx->port.len);

    peer->name.len = p - peer->name.data;

    // From here on ctx->addr and ctx->port are gone, which is why the name was copied and the port
    // set first. The proxy starts last, with the session's slot already cleared.
    vln_mail_auth_http_finish(ctx);
    vln_mail_delete_ctx(s, vln_mail_auth_http_module);

    vln_mail_proxy_init(s, peer);
}


// Second stage: handles every complete header line in the buffer, and at the empty line picks the
// outcome. It stays the current handler, so an incomplete line is taken up again after the next
// receive.
static void
vln_mail_auth_http_headers(vln_mail_session_t *s,
    vln_mail_auth_http_ctx_t *ctx)
{
    vln_int_t          rc;
    vln_time_sec_t     sleep;
    vln_connection_t  *c;

    c = s->connection;

    vln_log_debug(VLN_LOG_DEBUG_MAIL, c->log, 0,
                  "mail auth http process headers");

    for ( ;; ) {
        rc = vln_mail_auth_http_parse_header_line(ctx);

        if (rc == VLN_AGAIN) {
            return;
        }

        if (rc == VLN_ERROR) {
            vln_log_error(VLN_LOG_ERR, c->log, 0,
                          "auth http server %V sent invalid header "
                          "in response", ctx->peer.name);
            vln_mail_auth_http_fail(s, ctx);
            return;
        }

        if (rc == VLN_DONE) {
            break;
        }

#if (VLN_DEBUG)
        {
        vln_str_t  name, value;

        name.data = ctx->header_name_start;
        name.len = ctx->header_name_end - ctx->header_name_start;
        value.data = ctx->header_start;
        value.len = ctx->header_end - ctx->header_start;

        /* the password value is never written to the log */
        if (!vln_mail_auth_http_is(name.data, name.len, "Auth-Pass")) {
            vln_log_debug(VLN_LOG_DEBUG_MAIL, c->log, 0,
                          "mail auth http header: \"%V: %V\"",
                          &name, &value);
        }
        }
#endif

        if (vln_mail_auth_http_header_line(s, ctx) != VLN_OK) {
            vln_mail_auth_http_fail(s, ctx);
            return;
        }
    }

    vln_log_debug(VLN_LOG_DEBUG_MAIL, c->log, 0,
                  "mail auth http header done");

    /* the rest of the answer is never read */
    vln_close_connection(ctx->peer.connection);
    // Cleared so that finishing the request does not close the connection a second time. ctx and
    // its strings remain valid until then.
    ctx->peer.connection = NULL;

    // An error text is looked at first, so a refusal wins over a WAIT in the same answer.
    if (ctx->err.len) {
        vln_mail_auth_http_refuse(s, ctx);
        return;
    }

    if (s->auth_wait) {
        sleep = ctx->sleep;

        vln_mail_auth_http_finish(ctx);
        vln_mail_delete_ctx(s, vln_mail_auth_http_module);

        // WAIT without a delay asks again at once. The flag must be cleared before that, or the
        // next answer would be taken for a WAIT whatever it said.
        if (sleep == 0) {
            s->auth_wait = 0;
            vln_mail_auth_http_init(s);
            return;
        }

        // auth_wait stays set and tells the delay handler to repeat the request instead of sending
        // a refusal.
        vln_mail_auth_sleep(s, sleep);
        return;
    }

    vln_mail_auth_http_backend(s, ctx);
}


// Ends a delay in one of two ways: after a WAIT the request is repeated with the credentials still
// in the session; after a refusal the prepared reply is sent and the login dialogue starts afresh.
static void
vln_mail_auth_delay_handler(vln_event_t *rev)
{
    vln_connection_t          *c;
    vln_mail_session_t        *s;
    vln_mail_core_srv_conf_t  *cscf;

    c = (vln_connection_t *) rev->data;
    s = (vln_mail_session_t *) c->data;

    vln_log_debug(VLN_LOG_DEBUG_MAIL, c->log, 0, "mail auth sleep handler");

    // Client input, not the timer. The bytes are left unread and the delay goes on, so sending
    // more does not shorten it.
    if (!rev->timedout) {
        if (rev->active) {
            if (vln_handle_read_event(rev, 0) != VLN_OK) {
                vln_mail_close_connection(c);
            }
        }

        return;
    }

    // The event is handed on to the protocol's handler, which would take a leftover flag for a
    // client timeout.
    rev->timedout = 0;

    if (s->auth_wait) {
        s->auth_wait = 0;
        vln_mail_auth_http_init(s);
        return;
    }

    rev->handler = vln_mail_session_protocol(s)->auth_state;

    // Back to the start of the dialogue; otherwise the client's next command could be read as the
    // answer to a SASL prompt.
    s->mail_state = 0;
    s->auth_method = VLN_MAIL_AUTH_PLAIN;

    c->log->action = "in auth state";

    vln_mail_send(c->write);

    // Sending may have closed the connection, and then s and rev must not be touched.
    if (c->destroyed) {
        return;
    }

    cscf = (vln_mail_core_srv_conf_t *)
               vln_mail_get_module_srv_conf(s, vln_mail_core_module);

    // The timer was used up by the delay; the client now gets the normal command timeout.
    vln_event_timer_arm(rev, cscf->timeout);

    // Input that came during the delay is already waiting and may cause no new event, so the
    // dialogue handler is run directly.
    if (rev->ready) {
        rev->handler(rev);
        return;
    }

    if (vln_handle_read_event(rev, 0) != VLN_OK) {
        vln_mail_close_connection(c);
    }
}


// The client's read handler during an exchange. It reads nothing and just keeps the event
// registered, so early input stays in place for the handler that follows; if registering fails,
// the exchange is dropped with the internal-error reply.
static void
vln_mail_auth_http_client_wait(vln_event_t *rev)
{
    vln_connection_t          *c;
    vln_mail_session_t        *s;
    vln_mail_auth_http_ctx_t  *ctx;

    c = (vln_connection_t *) rev->data;
    s = (vln_mail_session_t *) c->data;

    vln_log_debug(VLN_LOG_DEBUG_MAIL, c->log, 0, "mail auth http block read");

    if (vln_handle_read_event(rev, 0) != VLN_OK) {
        ctx = (vln_mail_auth_http_ctx_t *)
                  vln_mail_get_module_ctx(s, vln_mail_auth_http_module);
        vln_mail_auth_http_fail(s, ctx);
    }
}
