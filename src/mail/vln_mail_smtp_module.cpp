/*
 * SMTP towards clients: the protocol record, the EHLO texts, the
 * greeting (after the client's name lookups and an optional delay that
 * refuses clients which talk first) and the dialogue before the login:
 * HELO/EHLO, AUTH, MAIL, RCPT, RSET, NOOP, QUIT and STARTTLS.
 */
#include "vln_mail.h"
#include "vln_mail_parse.h"
#include "vln_mail_smtp.h"


// Merging the configuration renders the greeting, the HELO reply and three EHLO replies once into
// pool memory, and the handlers later answer by pointing s->out at them. A session enters at
// vln_mail_smtp_send_greeting, passes through the delay handler if a delay is set, then through
// vln_mail_smtp_init_protocol to vln_mail_smtp_auth_state. That handler dispatches a parsed
// command to its helper and hands the return code to vln_mail_auth_state_done, which finishes the
// step. smtp_from and smtp_to carry the mail transaction between commands: MAIL has to fill the
// first before RCPT is taken, and HELO, EHLO, RSET and STARTTLS clear both.
static void *vln_mail_smtp_create_srv_conf(vln_conf_t *cf);
static char *vln_mail_smtp_merge_srv_conf(vln_conf_t *cf, void *parent,
    void *child);
static void vln_mail_smtp_init_protocol(vln_event_t *rev);
static void vln_mail_smtp_delay_handler(vln_event_t *rev);


static vln_str_t  vln_mail_smtp_ok = vln_string("250 2.0.0 OK\r\n");
static vln_str_t  vln_mail_smtp_bye = vln_string("221 2.0.0 Bye\r\n");
static vln_str_t  vln_mail_smtp_starttls_reply = vln_string("220 2.0.0 Start TLS\r\n");
// The number 4 is the length of the "334 " text before it, so the two have to change together.
static const vln_mail_sasl_prompts_t  vln_mail_smtp_sasl = {
    vln_string("334 \r\n"),
    vln_string("334 VXNlcm5hbWU6\r\n"),
    vln_string("334 UGFzc3dvcmQ6\r\n"),
    "334 ", 4,
    VLN_SMTP_AUTH_LOGIN_USERNAME
};
static vln_str_t  vln_mail_smtp_invalid_command =
    vln_string("500 5.5.1 Invalid command\r\n");
static vln_str_t  vln_mail_smtp_invalid_pipelining =
    vln_string("503 5.5.0 Improper use of SMTP command pipelining\r\n");
static vln_str_t  vln_mail_smtp_invalid_argument =
    vln_string("501 5.5.4 Invalid argument\r\n");
static vln_str_t  vln_mail_smtp_auth_required =
    vln_string("530 5.7.1 Authentication required\r\n");
static vln_str_t  vln_mail_smtp_bad_sequence =
    vln_string("503 5.5.1 Bad sequence of commands\r\n");


// The second string is the ALPN form of the name, one length byte and then that many characters,
// and the TLS code passes it to SSL_select_next_proto as it stands. The port list ends with 0. The
// initializer is positional, so the handlers and the error replies have to keep their order.
static vln_mail_protocol_t  vln_mail_smtp_protocol = {
    vln_string("smtp"),
    vln_string("\x04smtp"),
    { 25, 465, 587, 0 },
    VLN_MAIL_SMTP_PROTOCOL,

    vln_mail_smtp_init_session,
    vln_mail_smtp_init_protocol,
    vln_mail_smtp_parse_command,
    vln_mail_smtp_auth_state,

    vln_string("451 4.3.2 Internal server error\r\n"),
    vln_string("421 4.7.1 SSL certificate error\r\n"),
    vln_string("421 4.7.1 No required SSL certificate\r\n")
};


// The "none" method is what lets MAIL through without a login; see vln_mail_smtp_mail. The entry
// with the null name ends the table.
static vln_conf_bitmask_t  vln_mail_smtp_auth_methods[] = {
    { vln_string("plain"), VLN_MAIL_AUTH_PLAIN_ENABLED },
    { vln_string("login"), VLN_MAIL_AUTH_LOGIN_ENABLED },
    { vln_string("cram-md5"), VLN_MAIL_AUTH_CRAM_MD5_ENABLED },
    { vln_string("external"), VLN_MAIL_AUTH_EXTERNAL_ENABLED },
    { vln_string("none"), VLN_MAIL_AUTH_NONE_ENABLED },
    { vln_null_string, 0 }
};


/* names of the AUTH line by method bit */
static vln_str_t  vln_mail_smtp_auth_methods_names[] = {
    vln_string("PLAIN"),
    vln_string("LOGIN"),
    vln_null_string,
    vln_string("CRAM-MD5"),
    vln_string("EXTERNAL"),
    vln_null_string
};


// The directives may stand in the main mail block or in a server block. They write straight into
// the server configuration, and the merge step later passes values from the outer level down.
static vln_command_t  vln_mail_smtp_commands[] = {

    { vln_string("smtp_client_buffer"),
      VLN_MAIL_MAIN_CONF|VLN_MAIL_SRV_CONF|VLN_CONF_TAKE1,
      vln_conf_set_size_slot,
      VLN_MAIL_SRV_CONF_OFFSET,
      offsetof(vln_mail_smtp_srv_conf_t, client_buffer_size),
      NULL },

    { vln_string("smtp_greeting_delay"),
      VLN_MAIL_MAIN_CONF|VLN_MAIL_SRV_CONF|VLN_CONF_TAKE1,
      vln_conf_set_msec_slot,
      VLN_MAIL_SRV_CONF_OFFSET,
      offsetof(vln_mail_smtp_srv_conf_t, greeting_delay),
      NULL },

    { vln_string("smtp_capabilities"),
      VLN_MAIL_MAIN_CONF|VLN_MAIL_SRV_CONF|VLN_CONF_1MORE,
      vln_mail_capabilities,
      VLN_MAIL_SRV_CONF_OFFSET,
      offsetof(vln_mail_smtp_srv_conf_t, capabilities),
      NULL },

    { vln_string("smtp_auth"),
      VLN_MAIL_MAIN_CONF|VLN_MAIL_SRV_CONF|VLN_CONF_1MORE,
      vln_conf_set_bitmask_slot,
      VLN_MAIL_SRV_CONF_OFFSET,
      offsetof(vln_mail_smtp_srv_conf_t, auth_methods),
      &vln_mail_smtp_auth_methods },

    vln_null_command
};


static vln_mail_module_t  vln_mail_smtp_module_ctx = {
    &vln_mail_smtp_protocol,               /* protocol */
    NULL,                                  /* create main configuration */
    NULL,                                  /* init main configuration */
    vln_mail_smtp_create_srv_conf,         /* create server configuration */
    vln_mail_smtp_merge_srv_conf           /* merge server configuration */
};


vln_module_t  vln_mail_smtp_module = {
    VLN_MODULE_V1,
    &vln_mail_smtp_module_ctx,             /* module context */
    vln_mail_smtp_commands,                /* module directives */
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


static void *
vln_mail_smtp_create_srv_conf(vln_conf_t *cf)
{
    vln_mail_smtp_srv_conf_t  *sscf;

    sscf = (vln_mail_smtp_srv_conf_t *)
               vln_pcalloc(cf->pool, sizeof(vln_mail_smtp_srv_conf_t));
    if (sscf == NULL) {
        return NULL;
    }

    // The unset marks let the merge step tell a missing directive from a value such as a delay of
    // 0. The fields not set here, among them auth_methods and the reply strings, start as zero
    // from vln_pcalloc.
    sscf->client_buffer_size = VLN_CONF_UNSET_SIZE;
    sscf->greeting_delay = VLN_CONF_UNSET_MSEC;

    // The merge step reads nelts and elts of this array even when the server has no
    // smtp_capabilities directive, so it has to be initialised here.
    if (vln_array_init(&sscf->capabilities, cf->pool, 4, sizeof(vln_str_t))
        != VLN_OK)
    {
        return NULL;
    }

    return sscf;
}


/* "250-" and text, CR LF, at p. */
static u_char *
vln_mail_smtp_line(u_char *p, vln_str_t *text)
{
    p = vln_cpymem(p, "250-", 4);
    p = vln_mail_cpymem(p, text->data, text->len);
    *p++ = CR; *p++ = LF;

    return p;
}


// Settles the values first and then builds the replies, because the AUTH line depends on the
// merged methods and both STARTTLS replies are copied from the finished capability text. Each
// buffer is sized exactly, so a change to what is written needs the same change in the size
// computed before it.
static char *
vln_mail_smtp_merge_srv_conf(vln_conf_t *cf, void *parent, void *child)
{
    u_char                    *p, *auth, *last;
    size_t                     size;
    vln_str_t                 *c;
    vln_uint_t                 i, m, auth_enabled;
    vln_mail_core_srv_conf_t  *cscf;
    vln_mail_smtp_srv_conf_t  *prev, *conf;

    prev = (vln_mail_smtp_srv_conf_t *) parent;
    conf = (vln_mail_smtp_srv_conf_t *) child;

    vln_conf_merge_size_value(conf->client_buffer_size,
                              prev->client_buffer_size,
                              (size_t) vln_pagesize);

    vln_conf_merge_msec_value(conf->greeting_delay, prev->greeting_delay, 0);

    vln_conf_merge_bitmask_value(conf->auth_methods, prev->auth_methods,
                                 (VLN_CONF_BITMASK_SET
                                  | VLN_MAIL_AUTH_PLAIN_ENABLED
                                  | VLN_MAIL_AUTH_LOGIN_ENABLED));

    cscf = (vln_mail_core_srv_conf_t *)
               vln_mail_conf_get_module_srv_conf(cf, vln_mail_core_module);

    // The server name goes between the two spaces of the literal, and the -1 leaves out its
    // closing NUL. For the name "mx.test" this gives 18 + 7 = 25 bytes. The result is not
    // NUL-terminated, so it has to be used with its length.
    size = sizeof("220  ESMTP ready" CRLF) - 1 + cscf->server_name.len;

    p = (u_char *) vln_pnalloc(cf->pool, size);
    if (p == NULL) {
        return VLN_CONF_ERROR;
    }

    conf->greeting.len = size;
    conf->greeting.data = p;

    p = vln_cpymem(p, "220 ", 4);
    p = vln_cpymem(p, cscf->server_name.data, cscf->server_name.len);
    vln_memcpy(p, " ESMTP ready" CRLF, sizeof(" ESMTP ready" CRLF) - 1);

    size = sizeof("250 " CRLF) - 1 + cscf->server_name.len;

    p = (u_char *) vln_pnalloc(cf->pool, size);
    if (p == NULL) {
        return VLN_CONF_ERROR;
    }

    // conf->server_name holds the complete HELO reply, "250 ", name and CR LF, while
    // cscf->server_name is the bare name that the texts are built from.
    conf->server_name.len = size;
    conf->server_name.data = p;

    p = vln_cpymem(p, "250 ", 4);
    p = vln_cpymem(p, cscf->server_name.data, cscf->server_name.len);
    *p++ = CR; *p = LF;

    // A server's own list replaces the outer one as a whole, and the two are not joined. The
    // inherited array header shares the parent's elements, so they must not be changed through
    // this copy. It has to happen before c is taken from elts below.
    if (conf->capabilities.nelts == 0) {
        conf->capabilities = prev->capabilities;
    }

    size = sizeof("250-" CRLF) - 1 + cscf->server_name.len;

    c = (vln_str_t *) conf->capabilities.elts;

    for (i = 0; i < conf->capabilities.nelts; i++) {
        size += sizeof("250-" CRLF) - 1 + c[i].len;
    }

    auth_enabled = 0;

    // The mask m and the index i move in step, so the names table needs an entry for each bit from
    // PLAIN to NONE. A bit with an empty name adds no text and does not by itself cause an AUTH
    // line. The loop that writes the line has to use the same test, or the size would be wrong.
    for (m = VLN_MAIL_AUTH_PLAIN_ENABLED, i = 0;
         m <= VLN_MAIL_AUTH_NONE_ENABLED; m <<= 1, i++)
    {
        if ((m & conf->auth_methods)
            && vln_mail_smtp_auth_methods_names[i].len)
        {
            size += 1 + vln_mail_smtp_auth_methods_names[i].len;
            auth_enabled = 1;
        }
    }

    if (auth_enabled) {
        size += sizeof("250 AUTH" CRLF) - 1;
    }

    p = (u_char *) vln_pnalloc(cf->pool, size);
    if (p == NULL) {
        return VLN_CONF_ERROR;
    }

    conf->capability.len = size;
    conf->capability.data = p;

    // From here on last points at the start of the most recently written line. Its byte 3, right
    // after "250", is '-' when more lines follow and ' ' on the final one, and the code below
    // changes it through this pointer.
    last = p;
    p = vln_mail_smtp_line(p, &cscf->server_name);

    for (i = 0; i < conf->capabilities.nelts; i++) {
        last = p;
        p = vln_mail_smtp_line(p, &c[i]);
    }

    // Marks the end of the lines that do not depend on authentication. The STARTTLS-only reply is
    // cut at this point.
    auth = p;

    if (auth_enabled) {
        last = p;

        // With the name "mx.test", no extra capabilities and the methods plain and login,
        // "250-mx.test" takes 13 bytes with its CR LF and "250 AUTH PLAIN LOGIN" takes 22, which
        // is the computed 13 + 12 + 10 = 35.
        p = vln_cpymem(p, "250 AUTH", sizeof("250 AUTH") - 1);

        for (m = VLN_MAIL_AUTH_PLAIN_ENABLED, i = 0;
             m <= VLN_MAIL_AUTH_NONE_ENABLED; m <<= 1, i++)
        {
            if ((m & conf->auth_methods)
                && vln_mail_smtp_auth_methods_names[i].len)
            {
                *p++ = ' ';
                p = vln_cpymem(p, vln_mail_smtp_auth_methods_names[i].data,
                               vln_mail_smtp_auth_methods_names[i].len);
            }
        }

        *p++ = CR; *p = LF;

    } else {
        // Without an AUTH line the last line written becomes the final one, so "250-mx.test" turns
        // into "250 mx.test". There is such a line even with no capabilities, since the server
        // name line comes first.
        last[3] = ' ';
    }

    /* the capability with a STARTTLS line after it */

    size += sizeof("250 STARTTLS" CRLF) - 1;

    p = (u_char *) vln_pnalloc(cf->pool, size);
    if (p == NULL) {
        return VLN_CONF_ERROR;
    }

    conf->starttls_capability.len = size;
    conf->starttls_capability.data = p;

    p = vln_cpymem(p, conf->capability.data, conf->capability.len);
    p = vln_cpymem(p, "250 STARTTLS" CRLF, sizeof("250 STARTTLS" CRLF) - 1);

    // The copied final line is now followed by STARTTLS, so its separator has to become '-'. In
    // the 35-byte example last is at offset 13, byte 16 is changed, and the reply ends up 35 + 14
    // = 49 bytes long.
    p = conf->starttls_capability.data
        + (last - conf->capability.data) + 3;
    *p = '-';

    /* the lines before the AUTH line, then STARTTLS */

    size = (auth - conf->capability.data)
           + sizeof("250 STARTTLS" CRLF) - 1;

    p = (u_char *) vln_pnalloc(cf->pool, size);
    if (p == NULL) {
        return VLN_CONF_ERROR;
    }

    conf->starttls_only_capability.len = size;
    conf->starttls_only_capability.data = p;

    // The copy stops before the AUTH line, so a client that must start TLS first is not shown any
    // login method. In the example this is 13 bytes of text and 14 of STARTTLS.
    p = vln_cpymem(p, conf->capability.data, auth - conf->capability.data);
    vln_memcpy(p, "250 STARTTLS" CRLF, sizeof("250 STARTTLS" CRLF) - 1);

    if (!auth_enabled) {
        /* the last line before STARTTLS was turned into a final one */
        p = conf->starttls_only_capability.data
            + (last - conf->capability.data) + 3;
        *p = '-';
    }

    return VLN_CONF_OK;
}


// Reached from the name lookups once s->host is settled. Without a delay it sends the greeting at
// once; with one it only arms the timer and leaves the greeting to vln_mail_smtp_delay_handler.
void
vln_mail_smtp_send_greeting(vln_mail_session_t *s, vln_connection_t *c)
{
    vln_msec_t                 timeout;
    vln_mail_core_srv_conf_t  *cscf;
    vln_mail_smtp_srv_conf_t  *sscf;

    vln_log_debug(VLN_LOG_DEBUG_MAIL, c->log, 0,
                  "smtp greeting for \"%V\"", &s->host);

    cscf = (vln_mail_core_srv_conf_t *)
               vln_mail_get_module_srv_conf(s, vln_mail_core_module);
    sscf = (vln_mail_smtp_srv_conf_t *)
               vln_mail_get_module_srv_conf(s, vln_mail_smtp_module);

    // One timer serves two purposes. With a delay its expiry is the signal to greet; with a delay
    // of 0 it is the general timeout on the client's first input.
    timeout = sscf->greeting_delay ? sscf->greeting_delay : cscf->timeout;
    vln_event_timer_arm(c->read, timeout);

    if (vln_handle_read_event(c->read, 0) != VLN_OK) {
        vln_mail_close_connection(c);
        return;
    }

    // Input that came during the lookups was left in the socket and may cause no new event, so the
    // read event is queued by hand. It is posted and not called directly because its handler is
    // chosen only in the lines below.
    if (c->read->ready) {
        vln_event_post(c->read, &vln_posted_events);
    }

    if (sscf->greeting_delay) {
        c->read->handler = vln_mail_smtp_delay_handler;
        return;
    }

    c->read->handler = vln_mail_smtp_init_protocol;

    s->out = sscf->greeting;

    vln_mail_send(c->write);
}


/*
 * Logs what the client sent with CR and LF shown as '_'.  The text is a
 * copy: the buffer may still hold pipelined commands after the refused
 * one, and rewriting their line ends in place would run them together.
 */
static void
vln_mail_smtp_log_rejected(vln_mail_session_t *s, vln_connection_t *c,
    vln_uint_t before_greeting)
{
    u_char     *p;
    vln_str_t   cmd;

    // Skips the allocation and the copy when the message would not be written. A failed allocation
    // below likewise costs only the log entry, and the caller still sends its refusal.
    if (c->log->log_level < VLN_LOG_INFO) {
        return;
    }

    cmd.len = s->buffer->last - s->buffer->start;
    cmd.data = (u_char *) vln_pnalloc(c->pool, cmd.len + 1);
    if (cmd.data == NULL) {
        return;
    }

    vln_memcpy(cmd.data, s->buffer->start, cmd.len);

    for (p = cmd.data; p < cmd.data + cmd.len; p++) {
        if (*p == CR || *p == LF) {
            *p = '_';
        }
    }

    if (before_greeting) {
        vln_log_error(VLN_LOG_INFO, c->log, 0,
                      "client was rejected before greeting: \"%V\"", &cmd);

    } else {
        vln_log_error(VLN_LOG_INFO, c->log, 0,
                      "client was rejected: \"%V\"", &cmd);
    }
}


// Runs for one of two reasons: the timer expired while the client kept silent, which earns the
// greeting, or the socket became readable too early, which leads to the refusal.
static void
vln_mail_smtp_delay_handler(vln_event_t *rev)
{
    ssize_t                    n;
    vln_connection_t          *c;
    vln_mail_session_t        *s;
    vln_mail_smtp_srv_conf_t  *sscf;

    c = (vln_connection_t *) rev->data;
    s = (vln_mail_session_t *) c->data;

    c->log->action = "in delay pipelining state";

    if (rev->timedout) {

        vln_log_debug(VLN_LOG_DEBUG_MAIL, c->log, 0, "delay greeting");

        // The expiry was expected here, so the flag is cleared before the same read event goes on
        // to the protocol handler, which would otherwise still find it set.
        rev->timedout = 0;

        sscf = (vln_mail_smtp_srv_conf_t *)
                   vln_mail_get_module_srv_conf(s, vln_mail_smtp_module);

        s->out = sscf->greeting;

        vln_mail_greet(s, c, vln_mail_smtp_init_protocol);
        return;
    }

    vln_log_debug(VLN_LOG_DEBUG_MAIL, c->log, 0, "invalid pipelining");

    sscf = (vln_mail_smtp_srv_conf_t *)
               vln_mail_get_module_srv_conf(s, vln_mail_smtp_module);

    // The handler can run again after VLN_AGAIN, so a buffer from an earlier run is reused.
    if (s->buffer == NULL
        && vln_mail_alloc_buffer(s, c, sscf->client_buffer_size) != VLN_OK)
    {
        return;
    }

    n = c->recv(c, s->buffer->last, s->buffer->end - s->buffer->last);

    if (n == VLN_ERROR || n == 0) {
        vln_mail_close_connection(c);
        return;
    }

    // A wakeup with nothing to read does not count as talking early. The delay timer is left
    // alone, so the client can still get its greeting when it expires.
    if (n == VLN_AGAIN) {
        if (vln_handle_read_event(c->read, 0) != VLN_OK) {
            vln_mail_session_internal_server_error(s);
        }

        return;
    }

    s->buffer->last += n;

    vln_mail_smtp_log_rejected(s, c, 1);

    // The early input is dropped, but only after it has been logged, because the log function
    // reads from start to last.
    s->buffer->pos = s->buffer->start;
    s->buffer->last = s->buffer->start;

    s->out = vln_mail_smtp_invalid_pipelining;
    // The same flag that QUIT sets, marking this reply as the last of the session.
    s->quit = 1;

    vln_mail_send(c->write);
}


static void
vln_mail_smtp_init_protocol(vln_event_t *rev)
{
    vln_connection_t          *c;
    vln_mail_session_t        *s;
    vln_mail_smtp_srv_conf_t  *sscf;

    c = (vln_connection_t *) rev->data;
    s = (vln_mail_session_t *) c->data;

    sscf = (vln_mail_smtp_srv_conf_t *)
               vln_mail_get_module_srv_conf(s, vln_mail_smtp_module);

    vln_mail_init_protocol(rev, sscf->client_buffer_size,
                           vln_mail_smtp_auth_state);
}


/* Whether every argument is free of bytes below 0x20 and 0x7F: they go
 * raw into the authentication request's headers and the backend's
 * command lines. */
static vln_uint_t
vln_mail_smtp_args_printable(vln_mail_session_t *s)
{
    size_t      j;
    vln_str_t  *arg;
    vln_uint_t  i;

    arg = (vln_str_t *) s->args.elts;

    for (i = 0; i < s->args.nelts; i++) {
        for (j = 0; j < arg[i].len; j++) {
            // A tab (0x09) is refused as well, while a space and bytes from 0x80 up pass.
            if (arg[i].data[j] < 0x20 || arg[i].data[j] == 0x7f) {
                return 0;
            }
        }
    }

    return 1;
}


static vln_int_t
vln_mail_smtp_helo(vln_mail_session_t *s, vln_connection_t *c)
{
    vln_str_t                 *arg;
    vln_mail_ssl_conf_t       *sslcf;
    vln_mail_smtp_srv_conf_t  *sscf;

    if (s->args.nelts != 1 || !vln_mail_smtp_args_printable(s)) {
        s->out = vln_mail_smtp_invalid_argument;
        s->state = 0;
        return VLN_OK;
    }

    arg = (vln_str_t *) s->args.elts;

    // The argument lies in the input buffer, which is used again for later commands, so the name
    // is stored through the connection and not as a pointer into the buffer.
    if (vln_mail_copy_str(c, &s->smtp_helo, &arg[0]) != VLN_OK) {
        return VLN_ERROR;
    }

    // A repeated HELO or EHLO also ends an open mail transaction, so RCPT needs a new MAIL after
    // it.
    vln_str_null(&s->smtp_from);
    vln_str_null(&s->smtp_to);

    sscf = (vln_mail_smtp_srv_conf_t *)
               vln_mail_get_module_srv_conf(s, vln_mail_smtp_module);

    if (s->command == VLN_SMTP_HELO) {
        s->out = sscf->server_name;
        return VLN_OK;
    }

    s->esmtp = 1;

    sslcf = (vln_mail_ssl_conf_t *)
                vln_mail_get_module_srv_conf(s, vln_mail_ssl_module);

    s->out = sscf->capability;

    // STARTTLS is offered only while the connection is still plain. Once TLS is up, the reply is
    // the ordinary capability text, with the AUTH line if there is one, even when the setting is
    // "only".
    if (c->ssl == NULL) {
        if (sslcf->starttls == VLN_MAIL_STARTTLS_ON) {
            s->out = sscf->starttls_capability;

        } else if (sslcf->starttls == VLN_MAIL_STARTTLS_ONLY) {
            s->out = sscf->starttls_only_capability;
        }
    }

    return VLN_OK;
}


static vln_int_t
vln_mail_smtp_auth(vln_mail_session_t *s, vln_connection_t *c)
{
    vln_mail_smtp_srv_conf_t  *sscf;

    // Goes with the STARTTLS-only EHLO reply: a client that sends AUTH although it was not offered
    // gets the invalid command return code.
    if (vln_mail_starttls_only(s, c)) {
        return VLN_MAIL_PARSE_INVALID_COMMAND;
    }

    if (s->args.nelts == 0) {
        s->out = vln_mail_smtp_invalid_argument;
        s->state = 0;
        return VLN_OK;
    }

    sscf = (vln_mail_smtp_srv_conf_t *)
               vln_mail_get_module_srv_conf(s, vln_mail_smtp_module);

    // Passes the same method mask that the AUTH line was built from, so what is announced and what
    // is accepted come from one setting.
    return vln_mail_auth_start(s, c, sscf->auth_methods, &vln_mail_smtp_sasl);
}


/* The command line from its word to the end of its last argument. */
static vln_int_t
vln_mail_smtp_copy_line(vln_mail_session_t *s, vln_connection_t *c,
    vln_str_t *dst)
{
    vln_str_t   line;
    vln_str_t  *arg;

    arg = (vln_str_t *) s->args.elts;

    line.data = s->cmd.data;
    // The length runs from the command word to the end of the last argument. For "MAIL FROM:<a@b>
    // SIZE=9" the last argument starts at 16 and has 6 bytes, giving 22. At least one argument is
    // required, since the index would otherwise wrap; both callers check this first.
    line.len = arg[s->args.nelts - 1].data + arg[s->args.nelts - 1].len
               - s->cmd.data;

    return vln_mail_copy_str(c, dst, &line);
}


static vln_int_t
vln_mail_smtp_mail(vln_mail_session_t *s, vln_connection_t *c)
{
    vln_mail_smtp_srv_conf_t  *sscf;

    sscf = (vln_mail_smtp_srv_conf_t *)
               vln_mail_get_module_srv_conf(s, vln_mail_smtp_module);

    // MAIL before a login is accepted only if smtp_auth includes "none". This is tested before the
    // sequence and the arguments, so a server that wants a login gives the same reply to any MAIL.
    if (!(sscf->auth_methods & VLN_MAIL_AUTH_NONE_ENABLED)) {
        vln_mail_smtp_log_rejected(s, c, 0);
        s->out = vln_mail_smtp_auth_required;
        return VLN_OK;
    }

    // A non-empty smtp_from means that a transaction is open, and a second MAIL is refused until
    // something clears it.
    if (s->smtp_from.len) {
        s->out = vln_mail_smtp_bad_sequence;
        return VLN_OK;
    }

    if (s->args.nelts == 0 || !vln_mail_smtp_args_printable(s)) {
        s->out = vln_mail_smtp_invalid_argument;
        return VLN_OK;
    }

    if (vln_mail_smtp_copy_line(s, c, &s->smtp_from) != VLN_OK) {
        return VLN_ERROR;
    }

    vln_log_debug(VLN_LOG_DEBUG_MAIL, c->log, 0,
                  "smtp mail from:\"%V\"", &s->smtp_from);

    // This session goes on without a login, so a name or password left from an earlier AUTH
    // attempt must not travel with it.
    vln_str_null(&s->login);
    vln_str_null(&s->passwd);

    s->out = vln_mail_smtp_ok;

    return VLN_OK;
}


static vln_int_t
vln_mail_smtp_rcpt(vln_mail_session_t *s, vln_connection_t *c)
{
    if (s->smtp_from.len == 0) {
        s->out = vln_mail_smtp_bad_sequence;
        return VLN_OK;
    }

    if (s->args.nelts == 0 || !vln_mail_smtp_args_printable(s)) {
        s->out = vln_mail_smtp_invalid_argument;
        return VLN_OK;
    }

    if (vln_mail_smtp_copy_line(s, c, &s->smtp_to) != VLN_OK) {
        return VLN_ERROR;
    }

    vln_log_debug(VLN_LOG_DEBUG_MAIL, c->log, 0,
                  "smtp rcpt to:\"%V\"", &s->smtp_to);

    // Together with VLN_DONE this ends the dialogue: the session goes on with no login method,
    // carrying the stored HELO name, sender and recipient. The other branches of this function
    // return VLN_OK or VLN_ERROR.
    s->auth_method = VLN_MAIL_AUTH_NONE;

    return VLN_DONE;
}


static vln_int_t
vln_mail_smtp_starttls(vln_mail_session_t *s, vln_connection_t *c)
{
    vln_int_t  rc;

    rc = vln_mail_starttls_command(s, c);

    // What the client said in plain text must not carry over into the TLS session, so these values
    // are dropped when STARTTLS is accepted. On another return code they stay, and the caller gets
    // that code unchanged.
    if (rc == VLN_OK) {
        vln_str_null(&s->smtp_helo);
        vln_str_null(&s->smtp_from);
        vln_str_null(&s->smtp_to);

        s->out = vln_mail_smtp_starttls_reply;
    }

    return rc;
}


static vln_int_t
vln_mail_smtp_start_state(vln_mail_session_t *s, vln_connection_t *c)
{
    switch (s->command) {

    case VLN_SMTP_HELO:
    case VLN_SMTP_EHLO:
        return vln_mail_smtp_helo(s, c);

    case VLN_SMTP_AUTH:
        return vln_mail_smtp_auth(s, c);

    case VLN_SMTP_QUIT:
        s->quit = 1;
        s->out = vln_mail_smtp_bye;
        return VLN_OK;

    case VLN_SMTP_MAIL:
        return vln_mail_smtp_mail(s, c);

    case VLN_SMTP_RCPT:
        return vln_mail_smtp_rcpt(s, c);

    // Ends the transaction but keeps the HELO name, so the client need not introduce itself again.
    case VLN_SMTP_RSET:
        vln_str_null(&s->smtp_from);
        vln_str_null(&s->smtp_to);
        s->out = vln_mail_smtp_ok;
        return VLN_OK;

    case VLN_SMTP_NOOP:
        s->out = vln_mail_smtp_ok;
        return VLN_OK;

    case VLN_SMTP_STARTTLS:
        return vln_mail_smtp_starttls(s, c);
    }

    return VLN_MAIL_PARSE_INVALID_COMMAND;
}


void
vln_mail_smtp_auth_state(vln_event_t *rev)
{
    vln_int_t            rc;
    vln_connection_t    *c;
    vln_mail_session_t  *s;

    if (vln_mail_auth_state_start(rev, "smtp", &rc) != VLN_OK) {
        return;
    }

    c = (vln_connection_t *) rev->data;
    s = (vln_mail_session_t *) c->data;

    // The default reply. It has to be set before the dispatch, because the command helpers
    // overwrite it when they have something else to say.
    s->out = vln_mail_smtp_ok;

    if (rc == VLN_OK) {

        switch (s->mail_state) {

        case VLN_SMTP_START:
            rc = vln_mail_smtp_start_state(s, c);
            break;

        // In a state other than the start state the line belongs to a running AUTH exchange, so it
        // is read as a login answer and not as a command.
        default:
            rc = vln_mail_auth_continue(s, c, &vln_mail_smtp_sasl);
            break;
        }
    }

    // Reached for parse errors too, since a failed rc skips the dispatch above.
    vln_mail_auth_state_done(s, c, rc, &vln_mail_smtp_invalid_command);
}
