/*
 * What the three protocol dialogues share before the login: sending the
 * pending reply, reading one command line with its limits, the read
 * cycle that answers pipelined commands one at a time, and the start of
 * the authentication.
 */
#include "vln_mail.h"


// Drives the client side of a session as a strict exchange of one command and one reply. A read
// handler calls vln_mail_auth_state_start to get a command, acts on it and ends in
// vln_mail_auth_state_done, which sends s->out through vln_mail_send or starts the authentication.
// The two directions meet in s->blocked: it records input held back until the reply is out, and
// vln_mail_send then calls the read handler again. s->quit closes the connection after the pending
// reply. Several functions here may close the connection, so callers must check results before
// using the session again.
void
vln_mail_send(vln_event_t *wev)
{
    ssize_t                    n;
    vln_connection_t          *c;
    vln_mail_session_t        *s;
    vln_mail_core_srv_conf_t  *cscf;

    c = (vln_connection_t *) wev->data;
    s = (vln_mail_session_t *) c->data;

    if (wev->timedout) {
        vln_log_error(VLN_LOG_INFO, c->log, win32::WSAETIMEDOUT,
                      "client timed out");
        c->timedout = 1;
        vln_mail_close_connection(c);
        return;
    }

    if (s->out.len == 0) {
        if (vln_handle_write_event(c->write, 0) != VLN_OK) {
            vln_mail_close_connection(c);
        }

        return;
    }

    n = c->send(c, s->out.data, s->out.len);

    if (n > 0) {
        s->out.data += n;
        s->out.len -= n;

        if (s->out.len != 0) {
            goto again;
        }

        if (wev->timer_set) {
            vln_event_timer_disarm(wev);
        }

        // quit is looked at once the whole reply has gone out, so the client still receives the
        // final error or farewell.
        if (s->quit) {
            vln_mail_close_connection(c);
            return;
        }

        // Bytes already in the buffer raise no new read event, so the held-back command has to be
        // started from here.
        if (s->blocked) {
            c->read->handler(c->read);
        }

        return;
    }

    // Any other result means the socket took nothing, and the code below waits for it to become
    // writable.
    if (n == VLN_ERROR) {
        vln_mail_close_connection(c);
        return;
    }

    /* VLN_AGAIN */

again:

    cscf = (vln_mail_core_srv_conf_t *)
               vln_mail_get_module_srv_conf(s, vln_mail_core_module);

    vln_event_timer_arm(c->write, cscf->timeout);

    if (vln_handle_write_event(c->write, 0) != VLN_OK) {
        vln_mail_close_connection(c);
    }
}


// VLN_ERROR means the connection is already closed and the session must not be touched. An invalid
// command is returned for the caller to answer, with s->quit set when that answer is to be the
// last.
vln_int_t
vln_mail_read_command(vln_mail_session_t *s, vln_connection_t *c)
{
    ssize_t                    n;
    vln_int_t                  rc;
    vln_str_t                  l;
    vln_mail_core_srv_conf_t  *cscf;

    // A full buffer skips the read and goes straight to the parser, as it may still hold complete
    // pipelined commands.
    if (s->buffer->last < s->buffer->end) {

        n = c->recv(c, s->buffer->last, s->buffer->end - s->buffer->last);

        if (n == VLN_ERROR || n == 0) {
            vln_mail_close_connection(c);
            return VLN_ERROR;
        }

        if (n > 0) {
            s->buffer->last += n;
        }

        // With nothing new on the socket, parsing still goes ahead if earlier input is left over.
        if (n == VLN_AGAIN && s->buffer->pos == s->buffer->last) {
            return VLN_AGAIN;
        }
    }

    rc = vln_mail_session_protocol(s)->parse_command(s);

    if (rc == VLN_AGAIN) {

        // An incomplete command is normal while there is room for more. With the buffer full it
        // can never be completed, so the session ends.
        if (s->buffer->last < s->buffer->end) {
            return rc;
        }

        l.len = s->buffer->last - s->buffer->start;
        l.data = s->buffer->start;

        vln_log_error(VLN_LOG_INFO, c->log, 0,
                      "client sent too long command \"%V\"", &l);

        s->quit = 1;

        return VLN_MAIL_PARSE_INVALID_COMMAND;
    }

    if (rc == VLN_MAIL_PARSE_INVALID_COMMAND) {

        s->errors++;

        cscf = (vln_mail_core_srv_conf_t *)
                   vln_mail_get_module_srv_conf(s, vln_mail_core_module);

        // The count is raised before the test, so with max_errors at 5 the fifth invalid command
        // is the last one answered.
        if (s->errors >= cscf->max_errors) {
            vln_log_error(VLN_LOG_INFO, c->log, 0,
                          "client sent too many invalid commands");
            s->quit = 1;
        }

        return rc;
    }

    if (rc == VLN_IMAP_NEXT) {
        return rc;
    }

    if (rc == VLN_ERROR) {
        vln_mail_close_connection(c);
        return VLN_ERROR;
    }

    return VLN_OK;
}


// VLN_DONE means the event is dealt with and the handler must just return; *rc may then be unset.
// VLN_OK means *rc holds a result to act on, which can also be VLN_IMAP_NEXT or an invalid
// command.
vln_int_t
vln_mail_auth_state_start(vln_event_t *rev, const char *proto,
    vln_int_t *rc)
{
    vln_connection_t    *c;
    vln_mail_session_t  *s;

    c = (vln_connection_t *) rev->data;
    s = (vln_mail_session_t *) c->data;

    vln_log_debug(VLN_LOG_DEBUG_MAIL, c->log, 0, "%s auth state", proto);

    if (rev->timedout) {
        vln_log_error(VLN_LOG_INFO, c->log, win32::WSAETIMEDOUT,
                      "client timed out");
        c->timedout = 1;
        vln_mail_close_connection(c);
        return VLN_DONE;
    }

    // A new command would overwrite the reply still being sent, so reading waits and vln_mail_send
    // resumes it.
    if (s->out.len) {
        vln_log_debug(VLN_LOG_DEBUG_MAIL, c->log, 0,
                      "%s send handler busy", proto);
        s->blocked = 1;

        if (vln_handle_read_event(c->read, 0) != VLN_OK) {
            vln_mail_close_connection(c);
        }

        return VLN_DONE;
    }

    s->blocked = 0;

    *rc = vln_mail_read_command(s, c);

    if (*rc == VLN_AGAIN) {
        if (vln_handle_read_event(c->read, 0) != VLN_OK) {
            vln_mail_session_internal_server_error(s);
        }

        return VLN_DONE;
    }

    if (*rc == VLN_ERROR) {
        return VLN_DONE;
    }

    return VLN_OK;
}


void
vln_mail_auth_state_done(vln_mail_session_t *s, vln_connection_t *c,
    vln_int_t rc, vln_str_t *invalid)
{
    // Must precede the send, which looks at blocked to decide whether to process the remaining
    // input.
    if (s->buffer->pos < s->buffer->last) {
        s->blocked = 1;
    }

    switch (rc) {

    case VLN_DONE:
        vln_mail_auth(s, c);
        return;

    case VLN_ERROR:
        vln_mail_session_internal_server_error(s);
        return;

    case VLN_MAIL_PARSE_INVALID_COMMAND:
        s->mail_state = 0;
        s->state = 0;
        s->out = *invalid;

        /* fall through */

    case VLN_OK:

        s->args.nelts = 0;

        // The buffer is rewound when fully consumed; otherwise the unread pipelined bytes stay
        // where they are.
        if (s->buffer->pos == s->buffer->last) {
            s->buffer->pos = s->buffer->start;
            s->buffer->last = s->buffer->start;
        }

        // A nonzero parser state means the next line is an argument, not a command, so its start
        // is marked at the current position.
        if (s->state) {
            s->arg_start = s->buffer->pos;
        }

        if (vln_handle_read_event(c->read, 0) != VLN_OK) {
            vln_mail_session_internal_server_error(s);
            return;
        }

        // This comes last because it may close the connection or run the read handler for the next
        // command.
        vln_mail_send(c->write);
    }
}


void
vln_mail_auth(vln_mail_session_t *s, vln_connection_t *c)
{
    s->args.nelts = 0;

    if (s->buffer->pos == s->buffer->last) {
        s->buffer->pos = s->buffer->start;
        s->buffer->last = s->buffer->start;
    }

    s->state = 0;

    // The wait is now for the authentication, not for the client, so the client's timeout must not
    // fire meanwhile.
    if (c->read->timer_set) {
        vln_event_timer_disarm(c->read);
    }

    s->login_attempt++;

    vln_mail_auth_http_init(s);
}


vln_int_t
vln_mail_salt(vln_mail_session_t *s, vln_connection_t *c,
    vln_mail_core_srv_conf_t *cscf)
{
    vln_uint_t  r;

    // Apart from the server name, the text needs at most 36 bytes: 10 digits for 2147483647, 20
    // for a 64-bit time, four punctuation marks and CRLF. That fits in the 47 reserved.
    s->salt.data = (u_char *) vln_pnalloc(c->pool,
                                          cscf->server_name.len + 47);
    if (s->salt.data == NULL) {
        return VLN_ERROR;
    }

    /* 31 bits from three draws of the generator */
    r = ((vln_random() << 16) ^ (vln_random() << 8) ^ vln_random())
        & 0x7fffffff;

    s->salt.len = vln_sprintf(s->salt.data, "<%ul.%T@%V>\r\n",
                              (uint32_t) r, vln_time(), &cscf->server_name)
                  - s->salt.data;

    return VLN_OK;
}


// True on an unencrypted connection whose server demands STARTTLS; an existing TLS layer, however
// it was set up, satisfies the demand.
vln_int_t
vln_mail_starttls_only(vln_mail_session_t *s, vln_connection_t *c)
{
    vln_mail_ssl_conf_t  *sslcf;

    if (c->ssl) {
        return 0;
    }

    sslcf = (vln_mail_ssl_conf_t *)
                vln_mail_get_module_srv_conf(s, vln_mail_ssl_module);

    return sslcf->starttls == VLN_MAIL_STARTTLS_ONLY;
}


vln_int_t
vln_mail_copy_str(vln_connection_t *c, vln_str_t *dst, vln_str_t *src)
{
    dst->len = src->len;

    if (src->len == 0) {
        /* an empty value is still a value (an empty password) */
        dst->data = (u_char *) "";
        return VLN_OK;
    }

    dst->data = (u_char *) vln_pnalloc(c->pool, src->len);
    if (dst->data == NULL) {
        return VLN_ERROR;
    }

    vln_memcpy(dst->data, src->data, src->len);

    return VLN_OK;
}


vln_uint_t
vln_mail_safe_credential(vln_str_t *text)
{
    size_t  i;

    // Just these three bytes are refused: a tab or a byte above 127 passes, and so does an empty
    // value.
    for (i = 0; i < text->len; i++) {
        if (text->data[i] == '\r' || text->data[i] == '\n'
            || text->data[i] == '\0')
        {
            return 0;
        }
    }

    return 1;
}


// The caller puts the greeting in s->out first. The read side is set up before sending, because
// vln_mail_send may close the connection; the timer limits the wait for the client's first
// command.
void
vln_mail_greet(vln_mail_session_t *s, vln_connection_t *c,
    vln_event_handler_pt init_protocol)
{
    vln_mail_core_srv_conf_t  *cscf;

    cscf = (vln_mail_core_srv_conf_t *)
               vln_mail_get_module_srv_conf(s, vln_mail_core_module);

    c->read->handler = init_protocol;

    vln_event_timer_arm(c->read, cscf->timeout);

    if (vln_handle_read_event(c->read, 0) != VLN_OK) {
        vln_mail_close_connection(c);
        return;
    }

    vln_mail_send(c->write);
}


// On failure the session has already been ended with an internal error, so callers just return.
vln_int_t
vln_mail_alloc_buffer(vln_mail_session_t *s, vln_connection_t *c,
    size_t size)
{
    if (vln_array_init(&s->args, c->pool, 2, sizeof(vln_str_t)) != VLN_OK) {
        vln_mail_session_internal_server_error(s);
        return VLN_ERROR;
    }

    s->buffer = vln_create_temp_buf(c->pool, size);
    if (s->buffer == NULL) {
        vln_mail_session_internal_server_error(s);
        return VLN_ERROR;
    }

    return VLN_OK;
}


void
vln_mail_init_protocol(vln_event_t *rev, size_t size,
    vln_event_handler_pt auth_state)
{
    vln_connection_t    *c;
    vln_mail_session_t  *s;

    c = (vln_connection_t *) rev->data;

    c->log->action = "in auth state";

    if (rev->timedout) {
        vln_log_error(VLN_LOG_INFO, c->log, win32::WSAETIMEDOUT,
                      "client timed out");
        c->timedout = 1;
        vln_mail_close_connection(c);
        return;
    }

    s = (vln_mail_session_t *) c->data;

    /* after STARTTLS the (emptied) buffer stays */
    if (s->buffer == NULL && vln_mail_alloc_buffer(s, c, size) != VLN_OK) {
        return;
    }

    s->mail_state = 0;
    c->read->handler = auth_state;

    // The event that led here may already have delivered the first command, so the state handler
    // runs at once instead of waiting for another.
    auth_state(rev);
}


// On VLN_OK the caller still has to send the go-ahead, and the next read event starts the
// handshake. Emptying the buffer keeps plaintext sent early from being taken as commands that
// arrived under TLS, and leaves nothing for vln_mail_auth_state_done to mark as blocked.
vln_int_t
vln_mail_starttls_command(vln_mail_session_t *s, vln_connection_t *c)
{
    vln_mail_ssl_conf_t  *sslcf;

    if (c->ssl != NULL) {
        return VLN_MAIL_PARSE_INVALID_COMMAND;
    }

    sslcf = (vln_mail_ssl_conf_t *)
                vln_mail_get_module_srv_conf(s, vln_mail_ssl_module);

    if (sslcf->starttls == VLN_MAIL_STARTTLS_OFF) {
        return VLN_MAIL_PARSE_INVALID_COMMAND;
    }

    /* whatever the client sent after the command is dropped */
    s->buffer->pos = s->buffer->start;
    s->buffer->last = s->buffer->start;

    c->read->handler = vln_mail_starttls_handler;

    return VLN_OK;
}
