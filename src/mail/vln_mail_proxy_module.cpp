/*
 * The backend of a logged-in session: its directives, the connection
 * (with an optional PROXY header first), the check of each login reply,
 * and the relay of both directions once the login is done.
 */
#include "vln_mail_proxy.h"


static void *vln_mail_proxy_create_conf(vln_conf_t *cf);
static char *vln_mail_proxy_merge_conf(vln_conf_t *cf, void *parent,
    void *child);
static void vln_mail_proxy_client_wait(vln_event_t *rev);
static void vln_mail_proxy_backend_writer(vln_event_t *wev);
static vln_int_t vln_mail_proxy_send_rest(vln_mail_session_t *s);
static void vln_mail_proxy_relay(vln_event_t *ev);


// Each directive stores its value in the server configuration through the offset given. All are
// allowed at the mail level as well as in a server, which is why the values are merged later.
static vln_command_t  vln_mail_proxy_commands[] = {

    { vln_string("proxy"),
      VLN_MAIL_MAIN_CONF|VLN_MAIL_SRV_CONF|VLN_CONF_FLAG,
      vln_conf_set_flag_slot,
      VLN_MAIL_SRV_CONF_OFFSET,
      offsetof(vln_mail_proxy_conf_t, enable),
      NULL },

    { vln_string("proxy_buffer"),
      VLN_MAIL_MAIN_CONF|VLN_MAIL_SRV_CONF|VLN_CONF_TAKE1,
      vln_conf_set_size_slot,
      VLN_MAIL_SRV_CONF_OFFSET,
      offsetof(vln_mail_proxy_conf_t, buffer_size),
      NULL },

    { vln_string("proxy_timeout"),
      VLN_MAIL_MAIN_CONF|VLN_MAIL_SRV_CONF|VLN_CONF_TAKE1,
      vln_conf_set_msec_slot,
      VLN_MAIL_SRV_CONF_OFFSET,
      offsetof(vln_mail_proxy_conf_t, timeout),
      NULL },

    { vln_string("proxy_pass_error_message"),
      VLN_MAIL_MAIN_CONF|VLN_MAIL_SRV_CONF|VLN_CONF_FLAG,
      vln_conf_set_flag_slot,
      VLN_MAIL_SRV_CONF_OFFSET,
      offsetof(vln_mail_proxy_conf_t, pass_error_message),
      NULL },

    { vln_string("xclient"),
      VLN_MAIL_MAIN_CONF|VLN_MAIL_SRV_CONF|VLN_CONF_FLAG,
      vln_conf_set_flag_slot,
      VLN_MAIL_SRV_CONF_OFFSET,
      offsetof(vln_mail_proxy_conf_t, xclient),
      NULL },

    { vln_string("proxy_smtp_auth"),
      VLN_MAIL_MAIN_CONF|VLN_MAIL_SRV_CONF|VLN_CONF_FLAG,
      vln_conf_set_flag_slot,
      VLN_MAIL_SRV_CONF_OFFSET,
      offsetof(vln_mail_proxy_conf_t, smtp_auth),
      NULL },

    { vln_string("proxy_protocol"),
      VLN_MAIL_MAIN_CONF|VLN_MAIL_SRV_CONF|VLN_CONF_FLAG,
      vln_conf_set_flag_slot,
      VLN_MAIL_SRV_CONF_OFFSET,
      offsetof(vln_mail_proxy_conf_t, proxy_protocol),
      NULL },

    vln_null_command
};


// The module brings no protocol and no main configuration, just the settings of each server.
static vln_mail_module_t  vln_mail_proxy_module_ctx = {
    NULL,                                  /* protocol */
    NULL,                                  /* create main configuration */
    NULL,                                  /* init main configuration */
    vln_mail_proxy_create_conf,            /* create server configuration */
    vln_mail_proxy_merge_conf              /* merge server configuration */
};


// No process or thread hooks are needed: what the proxy keeps is in the configuration and in the
// context of each session.
vln_module_t  vln_mail_proxy_module = {
    VLN_MODULE_V1,
    &vln_mail_proxy_module_ctx,            /* module context */
    vln_mail_proxy_commands,               /* module directives */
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


// Allocates the settings of one level and marks each as not set; a null result reports the failed
// allocation.
static void *
vln_mail_proxy_create_conf(vln_conf_t *cf)
{
    vln_mail_proxy_conf_t  *pcf;

    pcf = (vln_mail_proxy_conf_t *)
              vln_pcalloc(cf->pool, sizeof(vln_mail_proxy_conf_t));
    if (pcf == NULL) {
        return NULL;
    }

    // The zeros of the allocation would read as an explicit "off" or 0 and hide the value of the
    // outer level, so each field that is merged needs its unset mark here.
    pcf->enable = VLN_CONF_UNSET;
    pcf->pass_error_message = VLN_CONF_UNSET;
    pcf->xclient = VLN_CONF_UNSET;
    pcf->smtp_auth = VLN_CONF_UNSET;
    pcf->proxy_protocol = VLN_CONF_UNSET;
    pcf->buffer_size = VLN_CONF_UNSET_SIZE;
    pcf->timeout = VLN_CONF_UNSET_MSEC;

    return pcf;
}


// A value set in the server wins, then the one from the outer level, then the default given here.
static char *
vln_mail_proxy_merge_conf(vln_conf_t *cf, void *parent, void *child)
{
    vln_mail_proxy_conf_t  *prev, *conf;

    (void) cf;

    prev = (vln_mail_proxy_conf_t *) parent;
    conf = (vln_mail_proxy_conf_t *) child;

    vln_conf_merge_value(conf->enable, prev->enable, 0);
    vln_conf_merge_value(conf->pass_error_message, prev->pass_error_message,
                         0);
    // XCLIENT is the one flag that is on by default.
    vln_conf_merge_value(conf->xclient, prev->xclient, 1);
    vln_conf_merge_value(conf->smtp_auth, prev->smtp_auth, 0);
    vln_conf_merge_value(conf->proxy_protocol, prev->proxy_protocol, 0);
    // One page is enough for a login reply line of usual length; the same buffer later carries the
    // backend's data to the client.
    vln_conf_merge_size_value(conf->buffer_size, prev->buffer_size,
                              (size_t) vln_pagesize);
    // 24 * 60 * 60 * 1000 milliseconds, one day without activity on the client's connection.
    vln_conf_merge_msec_value(conf->timeout, prev->timeout, 86400000);

    return VLN_CONF_OK;
}


// Opens the backend connection for the session and installs the handlers that carry the login. The
// peer's address and name are kept as pointers, so they must outlive the connection.
void
vln_mail_proxy_init(vln_mail_session_t *s, vln_addr_t *peer)
{
    vln_int_t                  rc;
    vln_connection_t          *c, *u;
    vln_mail_proxy_ctx_t      *p;
    vln_mail_proxy_conf_t     *pcf;
    vln_mail_core_srv_conf_t  *cscf;

    c = s->connection;

    c->log->action = "connecting to upstream";

    cscf = (vln_mail_core_srv_conf_t *)
               vln_mail_get_module_srv_conf(s, vln_mail_core_module);
    pcf = (vln_mail_proxy_conf_t *)
              vln_mail_get_module_srv_conf(s, vln_mail_proxy_module);

    p = (vln_mail_proxy_ctx_t *) vln_pcalloc(c->pool,
                                             sizeof(vln_mail_proxy_ctx_t));
    // There is no context or backend connection yet, so the client is answered directly.
    if (p == NULL) {
        vln_mail_session_internal_server_error(s);
        return;
    }

    // Set before the connect, since the failure path finds the backend connection through it.
    s->proxy = p;

    p->upstream.sockaddr = peer->sockaddr;
    p->upstream.socklen = peer->socklen;
    p->upstream.name = &peer->name;
    p->upstream.get = vln_event_get_peer;
    p->upstream.log = c->log;
    p->upstream.log_error = VLN_ERROR_ERR;

    rc = vln_event_connect_peer(&p->upstream);

    // These results leave no usable connection. VLN_OK means it is already established; otherwise
    // it is still in progress and the write event will report it.
    if (rc == VLN_ERROR || rc == VLN_BUSY || rc == VLN_DECLINED) {
        vln_mail_proxy_fail(s);
        return;
    }

    u = p->upstream.connection;

    // One timer on the backend's read event covers the connect and the login that follows. The
    // login handlers act on it and the start of the relay disarms it.
    vln_event_timer_arm(u->read, cscf->timeout);

    // The handlers of both connections reach the session through data. The backend connection
    // shares the client's pool instead of having one of its own.
    u->data = s;
    u->pool = c->pool;

    // Until the login is done the client's input is left unread, and the backend's write event
    // serves to finish sending.
    c->read->handler = vln_mail_proxy_client_wait;
    u->write->handler = vln_mail_proxy_backend_writer;

    p->buffer = vln_create_temp_buf(c->pool, pcf->buffer_size);
    if (p->buffer == NULL) {
        vln_mail_proxy_fail(s);
        return;
    }

    // The session's own copy of the setting works as a "still to send" mark: the writer clears it
    // once the header is out, and no reply is read before that.
    p->proxy_protocol = pcf->proxy_protocol;

    // A length other than zero later means that the backend's error text is to be sent to the
    // client, so nothing from the earlier dialogue may remain.
    s->out.len = 0;

    switch (s->protocol) {

    case VLN_MAIL_POP3_PROTOCOL:
        u->read->handler = vln_mail_proxy_pop3_login;
        break;

    case VLN_MAIL_IMAP_PROTOCOL:
        u->read->handler = vln_mail_proxy_imap_login;
        break;

    default:
        u->read->handler = vln_mail_proxy_smtp_login;
        break;
    }

    // State 0 waits for the greeting. It must be set before the writer runs, since that may post
    // the read event.
    s->mail_state = 0;

    // A connection established at once is served here directly, without waiting for a write event.
    if (rc == VLN_OK) {
        vln_mail_proxy_backend_writer(u->write);
    }
}


// Sends what the backend is still owed, in a fixed order: the PROXY header, which must be the
// first bytes on the connection, then the rest of a login line. It wakes the reader once both are
// out.
static void
vln_mail_proxy_backend_writer(vln_event_t *wev)
{
    u_char                 *p, buf[VLN_PROXY_PROTOCOL_V1_MAX_HEADER];
    ssize_t                 n, size;
    vln_connection_t       *c;
    vln_mail_session_t     *s;
    vln_mail_proxy_ctx_t   *ctx;

    c = (vln_connection_t *) wev->data;
    s = (vln_mail_session_t *) c->data;
    ctx = s->proxy;

    vln_log_debug(VLN_LOG_DEBUG_MAIL, wev->log, 0, "mail proxy write handler");

    if (ctx->proxy_protocol) {

        s->connection->log->action =
            "sending PROXY protocol header to upstream";

        vln_log_debug(VLN_LOG_DEBUG_MAIL, wev->log, 0,
                      "mail proxy send PROXY protocol header");

        // The header describes the client's connection, not the backend's. The function returns
        // the end of what it wrote, or null if it could not write it.
        p = vln_proxy_protocol_write(s->connection, buf, buf + sizeof(buf));
        if (p == NULL) {
            vln_mail_proxy_fail(s);
            return;
        }

        size = p - buf;

        n = c->send(c, buf, size);

        // Nothing has been sent in this case, so the header is simply built again at the next
        // write event.
        if (n == VLN_AGAIN) {
            if (vln_handle_write_event(wev, 0) != VLN_OK) {
                vln_mail_proxy_fail(s);
            }

            return;
        }

        if (n == VLN_ERROR) {
            vln_mail_proxy_fail(s);
            return;
        }

        // The header is in a stack buffer and no offset is kept, so a partial send cannot be
        // resumed and the session fails.
        if (n != size) {
            vln_log_error(VLN_LOG_ERR, c->log, 0,
                          "could not send PROXY protocol header at once");
            vln_mail_proxy_fail(s);
            return;
        }

        // Cleared after the whole header is out; from now on a login reply may be read.
        ctx->proxy_protocol = 0;
    }

    if (ctx->line.len) {
        // On failure the session is already gone. With bytes left the write event has been armed,
        // so this handler will run again.
        if (vln_mail_proxy_send_rest(s) != VLN_OK || ctx->line.len) {
            return;
        }
    }

    if (vln_handle_write_event(wev, 0) != VLN_OK) {
        vln_mail_proxy_fail(s);
        return;
    }

    // A reply that came while the header or a line was unfinished was put off by the login
    // handler. The data is still waiting, so its event is posted to be handled now.
    if (c->read->ready) {
        vln_event_post(c->read, &vln_posted_events);
    }
}


// Keeps the client's read event registered without reading. What the client sends early stays in
// the socket until the relay takes over.
static void
vln_mail_proxy_client_wait(vln_event_t *rev)
{
    vln_connection_t    *c;
    vln_mail_session_t  *s;

    c = (vln_connection_t *) rev->data;
    s = (vln_mail_session_t *) c->data;

    vln_log_debug(VLN_LOG_DEBUG_MAIL, c->log, 0, "mail proxy block read");

    if (vln_handle_read_event(rev, 0) != VLN_OK) {
        vln_mail_proxy_end(s);
    }
}


/* The reply check over data of at least 4 bytes ending in CR LF: VLN_OK,
 * VLN_AGAIN or VLN_MAIL_PROXY_REPLY_INVALID. */
static vln_int_t
vln_mail_proxy_reply_lines(vln_uint_t protocol, vln_uint_t state,
    vln_str_t *tag, u_char *data, size_t len)
{
    u_char  *p, *last, *q;

    last = data + len;

    p = data;

    switch (protocol) {

    case VLN_MAIL_POP3_PROTOCOL:
        // The reply is judged by its first three bytes in every state, so "-ERR" is refused. The
        // caller's minimum of 4 bytes makes these reads possible.
        return (p[0] == '+' && p[1] == 'O' && p[2] == 'K')
               ? VLN_OK : VLN_MAIL_PROXY_REPLY_INVALID;

    case VLN_MAIL_IMAP_PROTOCOL:

        switch (state) {

        // The greeting is the first thing on the connection and must be an untagged OK.
        case 0:
            return vln_strncmp(p, "* OK", 4) == 0
                   ? VLN_OK : VLN_MAIL_PROXY_REPLY_INVALID;

        // These states accept just a line starting with '+', the continuation that invites the
        // announced literal.
        case 6:
        case 7:
            return p[0] == '+' ? VLN_OK : VLN_MAIL_PROXY_REPLY_INVALID;
        }

        /* the tagged reply, possibly after untagged lines */

        if (p[0] == '*' && p[1] == ' ') {
            // Stops at the end of the first untagged line. The bound keeps p[1] inside the data,
            // and since the data ends in CR LF the loop finds a line end before it runs out.
            while (p < last - 1 && !(p[0] == CR && p[1] == LF)) {
                p++;
            }

            p += 2;

            // The untagged line came alone, so the tagged one is still on its way.
            if (last - p < 4) {
                return VLN_AGAIN;
            }
        }

        // The length is tested first, so that the two bytes behind the tag can be read. The tag
        // includes its space: "a1 " needs at least 5 bytes, and 'O' and 'K' are looked for at
        // offsets 3 and 4.
        if ((size_t) (last - p) >= tag->len + 2
            && vln_strncmp(p, tag->data, tag->len) == 0
            && p[tag->len] == 'O' && p[tag->len + 1] == 'K')
        {
            return VLN_OK;
        }

        return VLN_MAIL_PROXY_REPLY_INVALID;
    }

    /* SMTP: a multi-line reply is complete with its last line, the
     * first one since the previous CR LF whose fourth byte is not '-';
     * the search never goes before the data */

    if (p[3] == '-') {
        // The search starts in front of the final CR LF to find the one before it. In "250-a", CR
        // LF, "250 b", CR LF, 14 bytes, it goes from offset 11 down to the LF at 6; the last line
        // then starts at 7, and the space at 10 shows the reply is complete.
        for (q = last - 3; q > data; q--) {
            if (q[0] == LF && q[-1] == CR) {
                break;
            }
        }

        // There is no earlier line end, so the one line present is a continuation and more must
        // follow.
        if (q == data) {
            return VLN_AGAIN;
        }

        q++;

        // The last line is a continuation too. The length test keeps the fourth byte inside the
        // data when that line is very short.
        if (last - q >= 4 && q[3] == '-') {
            return VLN_AGAIN;
        }
    }

    // p still points at the first line, so for a multi-line reply it is the code of that line that
    // is compared.
    switch (state) {

    case 0:
        return vln_strncmp(p, "220", 3) == 0
               ? VLN_OK : VLN_MAIL_PROXY_REPLY_INVALID;

    case 3:
        return vln_strncmp(p, "235", 3) == 0
               ? VLN_OK : VLN_MAIL_PROXY_REPLY_INVALID;

    // These four states take a fresh greeting with 220 as well as a plain 250.
    case 10:
    case 11:
    case 12:
    case 13:
        return (vln_strncmp(p, "220", 3) == 0
                || vln_strncmp(p, "250", 3) == 0)
               ? VLN_OK : VLN_MAIL_PROXY_REPLY_INVALID;

    // Any complete reply is accepted in this state, so a refusal does not fail the login and its
    // text stays in the buffer.
    case 15:
        return VLN_OK;
    }

    // The remaining states want 250.
    return vln_strncmp(p, "250", 3) == 0 ? VLN_OK
                                          : VLN_MAIL_PROXY_REPLY_INVALID;
}


// Decides first whether the data ends in a finished line, then whether that is the reply the state
// expects. It works on its arguments alone; full says that the buffer has no room for more.
vln_int_t
vln_mail_proxy_reply_status(vln_uint_t protocol, vln_uint_t state,
    vln_str_t *tag, u_char *data, size_t len, vln_uint_t full)
{
    vln_int_t  rc;

    // The tests below read the last two bytes and up to the fourth one, so shorter data is not
    // looked at.
    if (len < 4) {
        return full ? VLN_MAIL_PROXY_REPLY_TOO_LONG : VLN_AGAIN;
    }

    // Data without CR LF at its end is an unfinished line: with room left it is waited for, with a
    // full buffer it can't be completed.
    if (data[len - 2] != CR || data[len - 1] != LF) {
        return full ? VLN_MAIL_PROXY_REPLY_TOO_LONG : VLN_AGAIN;
    }

    rc = vln_mail_proxy_reply_lines(protocol, state, tag, data, len);

    /* a full buffer takes no more: waiting for the rest of a multi-line
     * reply would last until the timeout (the completion port reports
     * nothing for a read that was left ready) */
    if (rc == VLN_AGAIN && full) {
        return VLN_MAIL_PROXY_REPLY_TOO_LONG;
    }

    return rc;
}


// Reads once and judges all that has been collected for the current command. The caller gets
// VLN_OK, VLN_AGAIN or VLN_ERROR; a refused reply also leaves its text in s->out when the
// configuration lets it through.
vln_int_t
vln_mail_proxy_check_reply(vln_mail_session_t *s, vln_uint_t state)
{
    ssize_t                 n;
    vln_int_t               rc;
    vln_buf_t              *b;
    vln_str_t               line;
    vln_connection_t       *u;
    vln_mail_proxy_conf_t  *pcf;

    s->connection->log->action = "reading response from upstream";

    b = s->proxy->buffer;
    u = s->proxy->upstream.connection;

    // New bytes are appended, so a reply arriving in pieces grows over several calls. The buffer
    // is emptied when the next command is sent.
    n = u->recv(u, b->last, b->end - b->last);

    // A backend that closes during the login is treated like a read error, even if part of a reply
    // is in the buffer.
    if (n == VLN_ERROR || n == 0) {
        return VLN_ERROR;
    }

    // When nothing could be read, the data already there is judged again with the same result.
    if (n > 0) {
        b->last += n;
    }

    rc = vln_mail_proxy_reply_status(s->protocol, state, &s->tag, b->pos,
                                     b->last - b->pos, b->last == b->end);

    if (rc == VLN_OK || rc == VLN_AGAIN) {
        return rc;
    }

    // The text is logged with an explicit length, since it has no terminating null. It is not
    // passed to the client, whatever the setting, because s->out stays empty.
    if (rc == VLN_MAIL_PROXY_REPLY_TOO_LONG) {
        vln_log_error(VLN_LOG_ERR, u->log, 0,
                      "upstream sent too long response line: \"%*s\"",
                      (size_t) (b->last - b->pos - 1), b->pos);
        return VLN_ERROR;
    }

    // A refused reply has passed the line end check and has at least 4 bytes, so the CR LF can be
    // cut off for the log.
    line.data = b->pos;
    line.len = b->last - b->pos - 2;

    pcf = (vln_mail_proxy_conf_t *)
              vln_mail_get_module_srv_conf(s, vln_mail_proxy_module);

    // With the setting off the client gets the general error and the backend's words go just to
    // the log.
    if (!pcf->pass_error_message) {
        vln_log_error(VLN_LOG_ERR, u->log, 0,
                      "upstream sent invalid response: \"%V\"", &line);
        return VLN_ERROR;
    }

    vln_log_error(VLN_LOG_INFO, u->log, 0,
                  "upstream sent invalid response: \"%V\"", &line);

    // This points into the proxy buffer and keeps the CR LF, so the text goes to the client as
    // received. The buffer is from the client's pool, so it is still there once the backend
    // connection is closed.
    s->out.len = b->last - b->pos;
    s->out.data = b->pos;

    return VLN_ERROR;
}


// The common head of the three login handlers. VLN_OK means that a complete, accepted reply is in
// the buffer; after VLN_DONE the handler must return at once, since the session may have ended.
vln_int_t
vln_mail_proxy_login_start(vln_event_t *rev, const char *proto)
{
    vln_int_t            rc;
    vln_connection_t    *c;
    vln_mail_session_t  *s;

    c = (vln_connection_t *) rev->data;
    s = (vln_mail_session_t *) c->data;

    vln_log_debug(VLN_LOG_DEBUG_MAIL, rev->log, 0,
                  "mail proxy %s auth handler", proto);

    if (rev->timedout) {
        vln_log_error(VLN_LOG_INFO, c->log, win32::WSAETIMEDOUT,
                      "upstream timed out");
        c->timedout = 1;
        vln_mail_proxy_fail(s);
        return VLN_DONE;
    }

    /* no reply is taken before the backend has the whole command */
    if (s->proxy->proxy_protocol || s->proxy->line.len) {
        vln_log_debug(VLN_LOG_DEBUG_MAIL, rev->log, 0,
                      "mail proxy %s busy", proto);

        // The reply is left in the socket; the backend writer posts this event again when the
        // command is out.
        if (vln_handle_read_event(rev, 0) != VLN_OK) {
            vln_mail_proxy_fail(s);
        }

        return VLN_DONE;
    }

    // The state tells which command was sent last, and so which reply is acceptable.
    rc = vln_mail_proxy_check_reply(s, s->mail_state);

    if (rc == VLN_AGAIN) {
        if (vln_handle_read_event(rev, 0) != VLN_OK) {
            vln_mail_proxy_fail(s);
        }

        return VLN_DONE;
    }

    if (rc == VLN_ERROR) {
        // Unlike the plain failure this can still give the client the backend's own error text.
        vln_mail_proxy_backend_error(s);
        return VLN_DONE;
    }

    return VLN_OK;
}


/*
 * Sends what is left of the login line.  A socket that takes only part
 * of it, or none (under the completion port the write side of a fresh
 * connection is not known to be writable before its first completion,
 * which may come after the greeting's), is no failure: the write event
 * is armed and the backend writer sends the rest.  VLN_OK, or VLN_ERROR
 * when the session has failed.
 */
static vln_int_t
vln_mail_proxy_send_rest(vln_mail_session_t *s)
{
    ssize_t                n;
    vln_connection_t      *u;
    vln_mail_proxy_ctx_t  *ctx;

    ctx = s->proxy;
    u = ctx->upstream.connection;

    // The line in the context serves as a cursor over what is unsent, so the first attempt and
    // each later one use the same call.
    n = u->send(u, ctx->line.data, ctx->line.len);

    // The session is ended here, so callers return without failing it a second time.
    if (n == VLN_ERROR) {
        vln_mail_proxy_fail(s);
        return VLN_ERROR;
    }

    // Of a line of 13 bytes of which 8 were taken, data moves on by 8 and len becomes 5. When the
    // socket took nothing, both stay as they are.
    if (n > 0) {
        ctx->line.data += n;
        ctx->line.len -= n;
    }

    if (ctx->line.len == 0) {
        return VLN_OK;
    }

    vln_log_debug(VLN_LOG_DEBUG_MAIL, u->log, 0,
                  "mail proxy line: %uz bytes left", ctx->line.len);

    if (vln_handle_write_event(u->write, 0) != VLN_OK) {
        vln_mail_proxy_fail(s);
        return VLN_ERROR;
    }

    // Success with bytes left over: a caller that needs the line to be out must look at line.len.
    return VLN_OK;
}


// Starts sending a command and prepares for its reply. VLN_OK does not promise that all of it is
// out, just that the writer will finish it.
vln_int_t
vln_mail_proxy_send_line(vln_mail_session_t *s, vln_str_t *line)
{
    vln_connection_t  *u;

    u = s->proxy->upstream.connection;

    // The pointer and the length are copied, not the bytes, so the text must be in a pool and not
    // on the caller's stack.
    s->proxy->line = *line;

    if (vln_mail_proxy_send_rest(s) != VLN_OK) {
        return VLN_ERROR;
    }

    if (vln_handle_read_event(u->read, 0) != VLN_OK) {
        vln_mail_proxy_fail(s);
        return VLN_ERROR;
    }

    // Drops the reply that led to this command, so the next one starts an empty buffer. After the
    // last reply no command follows, and so that reply remains for the relay to deliver.
    s->proxy->buffer->pos = s->proxy->buffer->start;
    s->proxy->buffer->last = s->proxy->buffer->start;

    return VLN_OK;
}


// Turns the session from login to relay. It must be called with the answer for the client in the
// proxy buffer, which is the first thing the relay sends.
void
vln_mail_proxy_handler_start(vln_mail_session_t *s)
{
    vln_connection_t       *c, *u;
    vln_mail_proxy_conf_t  *pcf;

    c = s->connection;
    u = s->proxy->upstream.connection;

    pcf = (vln_mail_proxy_conf_t *)
              vln_mail_get_module_srv_conf(s, vln_mail_proxy_module);

    // All four events share one handler, which works out the direction from the event. The backend
    // writer can be replaced, as no reply is accepted while a line is unfinished.
    c->read->handler = vln_mail_proxy_relay;
    c->write->handler = vln_mail_proxy_relay;
    u->read->handler = vln_mail_proxy_relay;
    u->write->handler = vln_mail_proxy_relay;

    // From here the client's read timer takes the place of the login timer, which is disarmed
    // below.
    vln_event_timer_arm(c->read, pcf->timeout);

    if (u->read->timer_set) {
        vln_event_timer_disarm(u->read);
    }

    c->log->action = NULL;
    vln_log_error(VLN_LOG_INFO, c->log, 0, "client logged in");

    // The direct call below moves only backend data. Client bytes that are buffered or waiting in
    // the socket would get no new event, so the other direction is started through a posted one.
    if (s->buffer->pos < s->buffer->last || c->read->ready) {
        vln_event_post(u->write, &vln_posted_events);
    }

    // The client's write event selects the direction from the backend, which sends the login
    // reply.
    vln_mail_proxy_relay(c->write);
}


/* The log's words for one direction. */
typedef struct {
    const char  *recv_action;
    const char  *send_action;
} vln_mail_proxy_dir_t;

static const vln_mail_proxy_dir_t  vln_mail_proxy_from_client = {
    "proxying and reading from client", "proxying and sending to upstream"
};

static const vln_mail_proxy_dir_t  vln_mail_proxy_from_upstream = {
    "proxying and reading from upstream", "proxying and sending to client"
};


/* Whether the relay has ended: an input has ended and what it sent is
 * out, or both inputs have ended. */
static vln_uint_t
vln_mail_proxy_done(vln_mail_session_t *s)
{
    vln_connection_t  *c, *u;

    c = s->connection;
    u = s->proxy->upstream.connection;

    // If the backend closes with 100 bytes still unsent, the relay goes on until the client has
    // them, unless the client has closed as well.
    return (c->read->eof && s->buffer->pos == s->buffer->last)
           || (u->read->eof && s->proxy->buffer->pos == s->proxy->buffer->last)
           || (c->read->eof && u->read->eof);
}


// Each run serves one direction: it writes what is buffered, reads more, and repeats while reads
// bring data. Then it either ends the session or registers the events again.
static void
vln_mail_proxy_relay(vln_event_t *ev)
{
    size_t                       size;
    ssize_t                      n;
    vln_buf_t                   *b;
    vln_uint_t                   do_write;
    vln_connection_t            *c, *src, *dst, *client, *u;
    vln_mail_session_t          *s;
    vln_mail_proxy_conf_t       *pcf;
    const vln_mail_proxy_dir_t  *dir;

    // The event may belong to either connection; both have the session in their data.
    c = (vln_connection_t *) ev->data;
    s = (vln_mail_session_t *) c->data;

    client = s->connection;
    u = s->proxy->upstream.connection;

    // A connection marked for closing is ended in the same way as one that timed out, whatever is
    // still buffered.
    if (ev->timedout || c->close) {
        client->log->action = "proxying";

        if (c->close) {
            vln_log_error(VLN_LOG_INFO, c->log, 0, "shutdown timeout");

        } else if (c == client) {
            vln_log_error(VLN_LOG_INFO, c->log, win32::WSAETIMEDOUT,
                          "client timed out");
            c->timedout = 1;

        } else {
            vln_log_error(VLN_LOG_INFO, c->log, win32::WSAETIMEDOUT,
                          "upstream timed out");
        }

        vln_mail_proxy_end(s);
        return;
    }

    /* a client read or a backend write moves client bytes */
    if ((c == client) != (ev->write != 0)) {
        // The two tests differ for a client read (true, false) and a backend write (false, true).
        // They agree for a client write and a backend read, which take the other branch.
        src = client;
        dst = u;
        b = s->buffer;
        dir = &vln_mail_proxy_from_client;

    } else {
        src = u;
        dst = client;
        b = s->proxy->buffer;
        dir = &vln_mail_proxy_from_upstream;
    }

    // A write event first sends what is buffered. A read event starts by reading, and writing is
    // switched on once bytes have arrived.
    do_write = ev->write ? 1 : 0;

    vln_log_debug(VLN_LOG_DEBUG_MAIL, ev->log, 0,
                  "mail proxy handler: %ui, #%d > #%d",
                  do_write, (int) src->fd, (int) dst->fd);

    for ( ;; ) {

        if (do_write) {
            size = b->last - b->pos;

            // If the receiver is not ready the bytes stay in the buffer, and its write event
            // brings them out later.
            if (size && dst->write->ready) {
                client->log->action = dir->send_action;

                n = dst->send(dst, b->pos, size);

                if (n == VLN_ERROR) {
                    vln_mail_proxy_end(s);
                    return;
                }

                if (n > 0) {
                    b->pos += n;

                    // The whole buffer is free again once it is drained. After a partial send only
                    // pos moves, so the room in front of it is not reused yet.
                    if (b->pos == b->last) {
                        b->pos = b->start;
                        b->last = b->start;
                    }
                }
            }
        }

        // With last at the end of the buffer this is 0 even if half has been sent, so the sender
        // is not read until the receiver has caught up.
        size = b->end - b->last;

        if (size && src->read->ready && !src->read->eof) {
            client->log->action = dir->recv_action;

            n = src->recv(src, b->last, size);

            if (n > 0) {
                do_write = 1;
                b->last += n;
                // Goes round again to send the new bytes at once.
                continue;
            }

            // A read error counts as the end of the input, so what was read before it can still be
            // delivered before the session ends.
            if (n == VLN_ERROR) {
                src->read->eof = 1;
            }
        }

        break;
    }

    client->log->action = "proxying";

    if (vln_mail_proxy_done(s)) {
        client->log->action = NULL;
        vln_log_error(VLN_LOG_INFO, client->log, 0, "proxied session done");
        vln_mail_proxy_end(s);
        return;
    }

    // Reading and writing may have changed the readiness of either side, so all four events are
    // registered again; without that the relay could stall.
    if (vln_handle_write_event(dst->write, 0) != VLN_OK
        || vln_handle_read_event(dst->read, 0) != VLN_OK
        || vln_handle_write_event(src->write, 0) != VLN_OK
        || vln_handle_read_event(src->read, 0) != VLN_OK)
    {
        vln_mail_proxy_end(s);
        return;
    }

    // Only events on the client's connection renew the timer; events on the backend's leave it
    // running.
    if (c == client) {
        pcf = (vln_mail_proxy_conf_t *)
                  vln_mail_get_module_srv_conf(s, vln_mail_proxy_module);
        vln_event_timer_arm(c->read, pcf->timeout);
    }
}


/* Closes the backend connection, when there is one. */
static void
vln_mail_proxy_close_upstream(vln_mail_session_t *s)
{
    vln_connection_t  *u;

    // This happens when the context could not be allocated, when the connect failed early, or when
    // the connection has been closed already.
    if (s->proxy == NULL || s->proxy->upstream.connection == NULL) {
        return;
    }

    u = s->proxy->upstream.connection;

    vln_log_debug(VLN_LOG_DEBUG_MAIL, s->connection->log, 0,
                  "close mail proxy connection: %d", (int) u->fd);

    vln_close_connection(u);
    // Cleared so that a second call finds nothing to close.
    s->proxy->upstream.connection = NULL;
}


// Ends a login that failed on the proxy's side: the backend is dropped and the client gets the
// general error. Callers must return straight after it.
void
vln_mail_proxy_fail(vln_mail_session_t *s)
{
    vln_mail_proxy_close_upstream(s);
    vln_mail_session_internal_server_error(s);
}


// Ends a login that the backend refused or broke off, choosing between its own words and the
// general error.
void
vln_mail_proxy_backend_error(vln_mail_session_t *s)
{
    vln_mail_proxy_close_upstream(s);

    // No text was kept: the read failed, the reply was too long, or passing it on is switched off.
    if (s->out.len == 0) {
        vln_mail_session_internal_server_error(s);
        return;
    }

    // Set before sending starts, so that vln_mail_send already sees the session as over.
    s->quit = 1;
    // The handler is installed as well as called, so a text that does not go out at once is
    // continued by the write event.
    s->connection->write->handler = vln_mail_send;
    vln_mail_send(s->connection->write);
}


// Ends the session without a message to the client. The backend goes first, as it is reached
// through the session and uses the client's pool; callers must not use s afterwards.
void
vln_mail_proxy_end(vln_mail_session_t *s)
{
    vln_mail_proxy_close_upstream(s);
    vln_mail_close_connection(s->connection);
}
