/*
 * IMAP towards clients: the protocol record, the CAPABILITY texts, the
 * greeting and the dialogue before the login: LOGIN (with quoted strings
 * and literals), AUTHENTICATE, CAPABILITY, NOOP, LOGOUT and STARTTLS.
 * Replies carry the command's tag.
 */
#include "vln_mail.h"
#include "vln_mail_parse.h"


// Carries the client side of IMAP up to the login. At configuration time the merge builds three
// finished CAPABILITY replies, so that a session only has to pick one. At run time
// vln_mail_imap_auth_state is the hub: it takes the parser's result, runs the command or the next
// SASL step, turns the return code into a reply and sends it. The steps share the session: text
// holds untagged lines, out the status line and tag the client's tag, joined before the input
// buffer is rewound because the tag points into that buffer.
typedef struct {
    size_t        client_buffer_size;

    // Three complete replies, CRLF included, built once by the merge; a session's text merely
    // points at one of them, so they must not be changed afterwards.
    vln_str_t     capability;
    vln_str_t     starttls_capability;
    vln_str_t     starttls_only_capability;

    // One bit for each enabled method. The bits select the AUTH= words of the replies and also go
    // to vln_mail_auth_start, so what is announced and what is enabled come from the same value.
    vln_uint_t    auth_methods;

    vln_array_t   capabilities;
} vln_mail_imap_srv_conf_t;


// The state in which a line is a command and not a SASL response; an invalid command brings the
// session back here.
#define VLN_IMAP_START                0
/* the first SASL state: LOGIN user name, then 2 to 5 */
#define VLN_IMAP_AUTH_LOGIN_USERNAME  1


static void *vln_mail_imap_create_srv_conf(vln_conf_t *cf);
static char *vln_mail_imap_merge_srv_conf(vln_conf_t *cf, void *parent,
    void *child);
static void vln_mail_imap_init_session(vln_mail_session_t *s,
    vln_connection_t *c);
static void vln_mail_imap_init_protocol(vln_event_t *rev);


static vln_str_t  vln_mail_imap_greeting = vln_string("* OK IMAP4 ready\r\n");
// This text and the BAD one have no tag of their own: vln_mail_imap_tag_reply puts the client's
// tag, or a star, in front.
static vln_str_t  vln_mail_imap_ok = vln_string("OK completed\r\n");
static vln_str_t  vln_mail_imap_invalid =
    vln_string("BAD invalid command\r\n");
// Answers the header of a synchronising literal, when the parser returns VLN_IMAP_NEXT; the client
// holds the literal's bytes back until it has read this.
static vln_str_t  vln_mail_imap_next = vln_string("+ OK\r\n");
static vln_str_t  vln_mail_imap_bye = vln_string("* BYE\r\n");
// Stands in for the tag when a line fails before its tag is complete, giving "* BAD invalid
// command".
static vln_str_t  vln_mail_imap_star = vln_string("* ");

static const vln_mail_sasl_prompts_t  vln_mail_imap_sasl = {
    vln_string("+ \r\n"),
    vln_string("+ VXNlcm5hbWU6\r\n"),
    vln_string("+ UGFzc3dvcmQ6\r\n"),
    "+ ", 2,
    VLN_IMAP_AUTH_LOGIN_USERNAME
};


// The second string is the protocol name behind a length byte, here 4 for "imap". 143 is the plain
// IMAP port and 993 the one for IMAP over TLS. The closing three messages bring their own "* "
// because they do not pass through the tagging code.
static vln_mail_protocol_t  vln_mail_imap_protocol = {
    vln_string("imap"),
    vln_string("\x04imap"),
    { 143, 993, 0, 0 },
    VLN_MAIL_IMAP_PROTOCOL,

    vln_mail_imap_init_session,
    vln_mail_imap_init_protocol,
    vln_mail_imap_parse_command,
    vln_mail_imap_auth_state,

    vln_string("* BAD internal server error\r\n"),
    vln_string("* BYE SSL certificate error\r\n"),
    vln_string("* BYE No required SSL certificate\r\n")
};


// The empty name ends the table, so new methods go before it.
static vln_conf_bitmask_t  vln_mail_imap_auth_methods[] = {
    { vln_string("plain"), VLN_MAIL_AUTH_PLAIN_ENABLED },
    { vln_string("login"), VLN_MAIL_AUTH_LOGIN_ENABLED },
    { vln_string("cram-md5"), VLN_MAIL_AUTH_CRAM_MD5_ENABLED },
    { vln_string("external"), VLN_MAIL_AUTH_EXTERNAL_ENABLED },
    { vln_null_string, 0 }
};


/* capability words by method bit */
static vln_str_t  vln_mail_imap_auth_capabilities[] = {
    vln_string("AUTH=PLAIN"),
    vln_string("AUTH=LOGIN"),
    vln_null_string,
    vln_string("AUTH=CRAM-MD5"),
    vln_string("AUTH=EXTERNAL")
};


// Each directive is allowed at both the main and the server level and writes into the server
// configuration, which is why the merge has to settle what a server inherits.
static vln_command_t  vln_mail_imap_commands[] = {

    { vln_string("imap_client_buffer"),
      VLN_MAIL_MAIN_CONF|VLN_MAIL_SRV_CONF|VLN_CONF_TAKE1,
      vln_conf_set_size_slot,
      VLN_MAIL_SRV_CONF_OFFSET,
      offsetof(vln_mail_imap_srv_conf_t, client_buffer_size),
      NULL },

    { vln_string("imap_capabilities"),
      VLN_MAIL_MAIN_CONF|VLN_MAIL_SRV_CONF|VLN_CONF_1MORE,
      vln_mail_capabilities,
      VLN_MAIL_SRV_CONF_OFFSET,
      offsetof(vln_mail_imap_srv_conf_t, capabilities),
      NULL },

    { vln_string("imap_auth"),
      VLN_MAIL_MAIN_CONF|VLN_MAIL_SRV_CONF|VLN_CONF_1MORE,
      vln_conf_set_bitmask_slot,
      VLN_MAIL_SRV_CONF_OFFSET,
      offsetof(vln_mail_imap_srv_conf_t, auth_methods),
      &vln_mail_imap_auth_methods },

    vln_null_command
};


static vln_mail_module_t  vln_mail_imap_module_ctx = {
    &vln_mail_imap_protocol,               /* protocol */
    NULL,                                  /* create main configuration */
    NULL,                                  /* init main configuration */
    vln_mail_imap_create_srv_conf,         /* create server configuration */
    vln_mail_imap_merge_srv_conf           /* merge server configuration */
};


vln_module_t  vln_mail_imap_module = {
    VLN_MODULE_V1,
    &vln_mail_imap_module_ctx,             /* module context */
    vln_mail_imap_commands,                /* module directives */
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


// The zeroed memory already means "not set" for the method bits and leaves the reply texts empty.
// The buffer size needs an explicit unset mark, and the array must be initialised before the
// directive or the merge can push to it.
static void *
vln_mail_imap_create_srv_conf(vln_conf_t *cf)
{
    vln_mail_imap_srv_conf_t  *iscf;

    iscf = (vln_mail_imap_srv_conf_t *)
               vln_pcalloc(cf->pool, sizeof(vln_mail_imap_srv_conf_t));
    if (iscf == NULL) {
        return NULL;
    }

    iscf->client_buffer_size = VLN_CONF_UNSET_SIZE;

    if (vln_array_init(&iscf->capabilities, cf->pool, 4, sizeof(vln_str_t))
        != VLN_OK)
    {
        return NULL;
    }

    return iscf;
}


// Settles the inherited values, then lays out the three CAPABILITY replies, each in two steps:
// compute the size, then fill exactly that memory. The full reply comes first because the other
// two are copied from it.
static char *
vln_mail_imap_merge_srv_conf(vln_conf_t *cf, void *parent, void *child)
{
    u_char                    *p, *auth;
    size_t                     size;
    vln_str_t                 *c, *d;
    vln_uint_t                 i, m;
    vln_mail_imap_srv_conf_t  *prev, *conf;

    prev = (vln_mail_imap_srv_conf_t *) parent;
    conf = (vln_mail_imap_srv_conf_t *) child;

    vln_conf_merge_size_value(conf->client_buffer_size,
                              prev->client_buffer_size,
                              (size_t) vln_pagesize);

    vln_conf_merge_bitmask_value(conf->auth_methods, prev->auth_methods,
                                 (VLN_CONF_BITMASK_SET
                                  | VLN_MAIL_AUTH_PLAIN_ENABLED));

    // A server's own list replaces the parent's as a whole; the two are never joined. Only the
    // array header is copied, so both levels then refer to the same elements.
    if (conf->capabilities.nelts == 0) {
        conf->capabilities = prev->capabilities;
    }

    if (conf->capabilities.nelts == 0) {
        static vln_str_t  defaults[] = {
            vln_string("IMAP4"), vln_string("IMAP4rev1"), vln_string("UIDPLUS")
        };

        for (i = 0; i < 3; i++) {
            d = (vln_str_t *) vln_array_push(&conf->capabilities);
            if (d == NULL) {
                return VLN_CONF_ERROR;
            }

            *d = defaults[i];
        }
    }

    // With the defaults this comes to 14 bytes for the frame, 24 for " IMAP4 IMAP4rev1 UIDPLUS"
    // and 11 for " AUTH=PLAIN", 49 in all.
    size = sizeof("* CAPABILITY" CRLF) - 1;

    c = (vln_str_t *) conf->capabilities.elts;

    for (i = 0; i < conf->capabilities.nelts; i++) {
        size += 1 + c[i].len;
    }

    // The bit and the index advance together, so the word table must keep the order of the method
    // bits. An enabled method with an empty word still adds one byte here, which the writing loop
    // does not use; the size is thus an upper bound.
    for (m = VLN_MAIL_AUTH_PLAIN_ENABLED, i = 0;
         m <= VLN_MAIL_AUTH_EXTERNAL_ENABLED; m <<= 1, i++)
    {
        if (m & conf->auth_methods) {
            size += 1 + vln_mail_imap_auth_capabilities[i].len;
        }
    }

    p = (u_char *) vln_pnalloc(cf->pool, size);
    if (p == NULL) {
        return VLN_CONF_ERROR;
    }

    conf->capability.len = size;
    conf->capability.data = p;

    p = vln_cpymem(p, "* CAPABILITY", sizeof("* CAPABILITY") - 1);

    for (i = 0; i < conf->capabilities.nelts; i++) {
        *p++ = ' ';
        p = vln_cpymem(p, c[i].data, c[i].len);
    }

    // Remembers where the AUTH= words begin, since the reply for STARTTLS-only servers must stop
    // before them.
    auth = p;

    for (m = VLN_MAIL_AUTH_PLAIN_ENABLED, i = 0;
         m <= VLN_MAIL_AUTH_EXTERNAL_ENABLED; m <<= 1, i++)
    {
        if ((m & conf->auth_methods)
            && vln_mail_imap_auth_capabilities[i].len)
        {
            *p++ = ' ';
            p = vln_cpymem(p, vln_mail_imap_auth_capabilities[i].data,
                           vln_mail_imap_auth_capabilities[i].len);
        }
    }

    *p++ = CR; *p = LF;

    // p still stands on the LF, hence the one added. The length is taken again from what was
    // written, because the size computed above may include a spare byte for a method without a
    // word.
    conf->capability.len = p + 1 - conf->capability.data;

    // The CRLF is already counted in the full reply, so only the new word is added: 49 bytes
    // become 58 with the defaults. The copy below leaves out the old CRLF and writes it again
    // after the word.
    size = conf->capability.len + sizeof(" STARTTLS") - 1;

    p = (u_char *) vln_pnalloc(cf->pool, size);
    if (p == NULL) {
        return VLN_CONF_ERROR;
    }

    conf->starttls_capability.len = size;
    conf->starttls_capability.data = p;

    p = vln_cpymem(p, conf->capability.data, conf->capability.len - 2);
    p = vln_cpymem(p, " STARTTLS" CRLF, sizeof(" STARTTLS" CRLF) - 1);

    // Only the part before the AUTH= words is kept, since no login is accepted before TLS in this
    // mode. With the defaults that is 36 bytes plus 25 for the ending, 61 in all.
    size = (auth - conf->capability.data)
           + sizeof(" STARTTLS LOGINDISABLED" CRLF) - 1;

    p = (u_char *) vln_pnalloc(cf->pool, size);
    if (p == NULL) {
        return VLN_CONF_ERROR;
    }

    conf->starttls_only_capability.len = size;
    conf->starttls_only_capability.data = p;

    p = vln_cpymem(p, conf->capability.data, auth - conf->capability.data);
    vln_memcpy(p, " STARTTLS LOGINDISABLED" CRLF,
               sizeof(" STARTTLS LOGINDISABLED" CRLF) - 1);

    return VLN_CONF_OK;
}


// Passes the greeting on in out and names the handler that takes over once the client may speak.
static void
vln_mail_imap_init_session(vln_mail_session_t *s, vln_connection_t *c)
{
    s->out = vln_mail_imap_greeting;

    vln_mail_greet(s, c, vln_mail_imap_init_protocol);
}


static void
vln_mail_imap_init_protocol(vln_event_t *rev)
{
    vln_connection_t          *c;
    vln_mail_session_t        *s;
    vln_mail_imap_srv_conf_t  *iscf;

    c = (vln_connection_t *) rev->data;
    s = (vln_mail_session_t *) c->data;

    iscf = (vln_mail_imap_srv_conf_t *)
               vln_mail_get_module_srv_conf(s, vln_mail_imap_module);

    vln_mail_init_protocol(rev, iscf->client_buffer_size,
                           vln_mail_imap_auth_state);
}


// Checks LOGIN and stores its two arguments in the session. VLN_DONE tells
// vln_mail_imap_auth_state that the credentials are complete and authentication can begin; nothing
// is sent to the client from here.
static vln_int_t
vln_mail_imap_login(vln_mail_session_t *s, vln_connection_t *c)
{
    vln_str_t  *arg;

    // Exactly two arguments are required. The parser accepts up to three, so a surplus one is
    // caught here.
    if (vln_mail_starttls_only(s, c) || s->args.nelts != 2) {
        return VLN_MAIL_PARSE_INVALID_COMMAND;
    }

    arg = (vln_str_t *) s->args.elts;

    // An empty user name is refused, while an empty password, such as "" or {0}, is not refused
    // for its length.
    if (arg[0].len == 0
        || !vln_mail_safe_credential(&arg[0])
        || !vln_mail_safe_credential(&arg[1]))
    {
        return VLN_MAIL_PARSE_INVALID_COMMAND;
    }

    if (vln_mail_copy_str(c, &s->login, &arg[0]) != VLN_OK
        || vln_mail_copy_str(c, &s->passwd, &arg[1]) != VLN_OK)
    {
        return VLN_ERROR;
    }

    vln_log_debug(VLN_LOG_DEBUG_MAIL, c->log, 0,
                  "imap login:\"%V\"", &s->login);

    return VLN_DONE;
}


// Puts the untagged CAPABILITY line in text and leaves out at its preset "OK completed", so the
// client receives both in one reply.
static vln_int_t
vln_mail_imap_capability(vln_mail_session_t *s, vln_connection_t *c)
{
    vln_mail_ssl_conf_t       *sslcf;
    vln_mail_imap_srv_conf_t  *iscf;

    iscf = (vln_mail_imap_srv_conf_t *)
               vln_mail_get_module_srv_conf(s, vln_mail_imap_module);
    sslcf = (vln_mail_ssl_conf_t *)
                vln_mail_get_module_srv_conf(s, vln_mail_ssl_module);

    s->text = iscf->capability;

    // STARTTLS is offered only while the connection is plain. Once TLS is on, the full reply with
    // the AUTH= words applies whatever the starttls setting is.
    if (c->ssl == NULL) {
        if (sslcf->starttls == VLN_MAIL_STARTTLS_ON) {
            s->text = iscf->starttls_capability;

        } else if (sslcf->starttls == VLN_MAIL_STARTTLS_ONLY) {
            s->text = iscf->starttls_only_capability;
        }
    }

    return VLN_OK;
}


// Starts a SASL exchange. By now the parser has left its state non-zero, so the caller keeps the
// tag for the final reply and reads the next line as a response.
static vln_int_t
vln_mail_imap_authenticate(vln_mail_session_t *s, vln_connection_t *c)
{
    vln_mail_imap_srv_conf_t  *iscf;

    if (vln_mail_starttls_only(s, c)) {
        return VLN_MAIL_PARSE_INVALID_COMMAND;
    }

    iscf = (vln_mail_imap_srv_conf_t *)
               vln_mail_get_module_srv_conf(s, vln_mail_imap_module);

    return vln_mail_auth_start(s, c, iscf->auth_methods, &vln_mail_imap_sasl);
}


// Runs one parsed command. VLN_OK means that text and out are ready to send, VLN_DONE that a login
// can be tried; a command without a case is answered as invalid.
static vln_int_t
vln_mail_imap_start_state(vln_mail_session_t *s, vln_connection_t *c)
{
    switch (s->command) {

    case VLN_IMAP_LOGIN:
        return vln_mail_imap_login(s, c);

    case VLN_IMAP_AUTHENTICATE:
        return vln_mail_imap_authenticate(s, c);

    case VLN_IMAP_CAPABILITY:
        return vln_mail_imap_capability(s, c);

    case VLN_IMAP_LOGOUT:
        // Marks the session for closing but still returns VLN_OK, so that the client gets "* BYE"
        // and then its tagged OK.
        s->quit = 1;
        s->text = vln_mail_imap_bye;
        return VLN_OK;

    case VLN_IMAP_NOOP:
        return VLN_OK;

    case VLN_IMAP_STARTTLS:
        return vln_mail_starttls_command(s, c);
    }

    return VLN_MAIL_PARSE_INVALID_COMMAND;
}


/* text, tag and out in the session's tagged line, which out then names;
 * VLN_ERROR when memory is refused (the connection is closed). */
static vln_int_t
vln_mail_imap_tag_reply(vln_mail_session_t *s, vln_connection_t *c)
{
    u_char  *p;
    size_t   len;

    if (s->tag.len == 0) {
        s->tag = vln_mail_imap_star;
    }

    // The tag already includes its space. For LOGOUT with the tag a1 this is 7 + 3 + 14 = 24
    // bytes: "* BYE", "a1 " and "OK completed" with the line ends.
    len = s->text.len + s->tag.len + s->out.len;

    // tagged_line.len is the capacity, not the length of the last reply. The memory is reused
    // until a longer reply comes, so a session with many short commands does not keep taking from
    // the pool.
    if (len > s->tagged_line.len) {
        s->tagged_line.data = (u_char *) vln_pnalloc(c->pool, len);
        if (s->tagged_line.data == NULL) {
            vln_mail_close_connection(c);
            return VLN_ERROR;
        }

        s->tagged_line.len = len;
    }

    p = vln_mail_cpymem(s->tagged_line.data, s->text.data, s->text.len);
    p = vln_mail_cpymem(p, s->tag.data, s->tag.len);
    vln_memcpy(p, s->out.data, s->out.len);

    s->out.len = len;
    s->out.data = s->tagged_line.data;

    return VLN_OK;
}


/* The SASL continuation lines after AUTHENTICATE: the password prompt
 * and a refused user name go out without the tag. */
static vln_int_t
vln_mail_imap_sasl_state(vln_mail_session_t *s, vln_connection_t *c,
    vln_uint_t *tagged)
{
    vln_int_t   rc;
    vln_uint_t  username;

    // Must be read before the call below, because the state may have moved on when it returns.
    username = (s->mail_state == VLN_IMAP_AUTH_LOGIN_USERNAME);

    rc = vln_mail_auth_continue(s, c, &vln_mail_imap_sasl);

    if (username && rc != VLN_ERROR) {
        *tagged = 0;
    }

    return rc;
}


// Read handler for commands and SASL lines. A handler's return code decides what happens: VLN_OK
// sends out, VLN_DONE goes on to authentication, VLN_ERROR ends in the internal error path and an
// invalid command gets BAD.
void
vln_mail_imap_auth_state(vln_event_t *rev)
{
    vln_int_t            rc;
    vln_uint_t           tagged;
    vln_connection_t    *c;
    vln_mail_session_t  *s;

    if (vln_mail_auth_state_start(rev, "imap", &rc) != VLN_OK) {
        return;
    }

    c = (vln_connection_t *) rev->data;
    s = (vln_mail_session_t *) c->data;

    // Defaults for a command that has nothing special to say: NOOP changes none of them and gets
    // its tag and "OK completed".
    tagged = 1;
    s->text.len = 0;
    s->out = vln_mail_imap_ok;

    if (rc == VLN_OK) {

        vln_log_debug(VLN_LOG_DEBUG_MAIL, c->log, 0,
                      "imap auth command: %i", s->command);

        if (s->mail_state == VLN_IMAP_START) {
            rc = vln_mail_imap_start_state(s, c);

            /* a prompt goes out without the tag */
            if (rc == VLN_OK && s->command == VLN_IMAP_AUTHENTICATE) {
                tagged = 0;
            }

        } else {
            rc = vln_mail_imap_sasl_state(s, c, &tagged);
        }

    } else if (rc == VLN_IMAP_NEXT) {
        s->out = vln_mail_imap_next;
        tagged = 0;
    }

    // The client has sent more than this command. This is noted before the buffer positions can be
    // reset below.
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
        // A refused AUTHENTICATE or SASL response leaves the parser waiting for another response
        // line; without this reset the next command would be read as an argument.
        s->state = 0;
        s->out = vln_mail_imap_invalid;
        s->mail_state = VLN_IMAP_START;
        break;
    }

    // This has to come before the buffer is rewound or the tag cleared, since the tag's bytes
    // still lie in the input buffer.
    if (tagged) {
        if (vln_mail_imap_tag_reply(s, c) != VLN_OK) {
            return;
        }

    } else if (s->text.len && rc != VLN_IMAP_NEXT) {
        /* an untagged text is only ever sent before a tagged line */
        s->text.len = 0;
    }

    // After a literal's header the command is only half read: its arguments, tag and parser state
    // must survive until the literal arrives.
    if (rc != VLN_IMAP_NEXT) {
        s->args.nelts = 0;

        // The parser's state is non-zero only during a SASL exchange here. The tag and its bytes
        // are kept, as the last reply of the exchange needs them.
        if (s->state) {
            /* a SASL response follows on the next line */
            s->arg_start = s->buffer->pos;

        } else {
            // Rewinds only when everything was consumed; otherwise the commands already received
            // behind this one would be lost.
            if (s->buffer->pos == s->buffer->last) {
                s->buffer->pos = s->buffer->start;
                s->buffer->last = s->buffer->start;
            }

            // Without this, a next line that fails inside its tag would be answered with the tag
            // of this command.
            s->tag.len = 0;
        }
    }

    if (vln_handle_read_event(c->read, 0) != VLN_OK) {
        vln_mail_session_internal_server_error(s);
        return;
    }

    vln_mail_send(c->write);
}
