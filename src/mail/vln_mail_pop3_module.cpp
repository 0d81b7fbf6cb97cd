/*
 * POP3 towards clients: the protocol record, the CAPA texts, the
 * greeting (with an APOP challenge when asked) and the dialogue before
 * the login: USER/PASS, APOP, AUTH, CAPA, NOOP, QUIT and STLS.
 */
#include "vln_mail.h"
#include "vln_mail_parse.h"


// Assembles the fixed POP3 replies while the configuration is merged, so that a command handler
// answers by pointing s->out at a ready text. A connection starts in the session init, which
// chooses the greeting and hands over to the protocol init, and that passes
// vln_mail_pop3_auth_state on as the handler for client input. That handler selects the command
// set by s->mail_state: the start state, the state after USER, or a running SASL exchange. Each
// command function returns a code, which vln_mail_auth_state_done receives together with whatever
// is in s->out; VLN_DONE from PASS or APOP means the credentials are complete.
typedef struct {
    // CAPA reply without STLS: for a connection already on TLS, for STARTTLS switched off, and
    // after USER.
    vln_str_t     capability;
    // The capability text plus an STLS line, for a plain connection where STARTTLS is optional.
    vln_str_t     starttls_capability;
    vln_str_t     starttls_only_capability;
    // Reply to AUTH without arguments: one SASL name per line.
    vln_str_t     auth_capability;

    // Bits of the permitted methods; LOGIN is added by the merge and has no directive value of its
    // own.
    vln_uint_t    auth_methods;

    // Capability lines as vln_str_t, without CR LF; an empty array means not configured.
    vln_array_t   capabilities;
} vln_mail_pop3_srv_conf_t;


/* states of the dialogue */
#define VLN_POP3_START     0
// USER was accepted and s->login is set; PASS is expected. A mail_state other than this and the
// start state is taken as a SASL step, so a new state needs its own case in
// vln_mail_pop3_auth_state.
#define VLN_POP3_USER_ST   1
/* the first SASL state: LOGIN user name, then 4 to 7 */
#define VLN_POP3_AUTH_LOGIN_USERNAME  3


static void *vln_mail_pop3_create_srv_conf(vln_conf_t *cf);
static char *vln_mail_pop3_merge_srv_conf(vln_conf_t *cf, void *parent,
    void *child);
static void vln_mail_pop3_init_session(vln_mail_session_t *s,
    vln_connection_t *c);
static void vln_mail_pop3_init_protocol(vln_event_t *rev);


static vln_str_t  vln_mail_pop3_ok = vln_string("+OK\r\n");
static vln_str_t  vln_mail_pop3_invalid = vln_string("-ERR invalid command\r\n");
static vln_str_t  vln_mail_pop3_greeting = vln_string("+OK POP3 ready\r\n");

// The number after the "+ " prefix is its length and must change with it.
static const vln_mail_sasl_prompts_t  vln_mail_pop3_sasl = {
    vln_string("+ \r\n"),
    vln_string("+ VXNlcm5hbWU6\r\n"),
    vln_string("+ UGFzc3dvcmQ6\r\n"),
    "+ ", 2,
    VLN_POP3_AUTH_LOGIN_USERNAME
};


// The initialiser is positional, so the order of handlers and error texts matters. In the second
// string the leading \x04 is the length byte of the four-letter name, as ALPN encodes it. 110 is
// the plain POP3 port, 995 the one for TLS from the start.
static vln_mail_protocol_t  vln_mail_pop3_protocol = {
    vln_string("pop3"),
    vln_string("\x04pop3"),
    { 110, 995, 0, 0 },
    VLN_MAIL_POP3_PROTOCOL,

    vln_mail_pop3_init_session,
    vln_mail_pop3_init_protocol,
    vln_mail_pop3_parse_command,
    vln_mail_pop3_auth_state,

    vln_string("-ERR internal server error\r\n"),
    vln_string("-ERR SSL certificate error\r\n"),
    vln_string("-ERR No required SSL certificate\r\n")
};


// Values of pop3_auth. There is no "login" entry because the merge ties LOGIN to "plain".
static vln_conf_bitmask_t  vln_mail_pop3_auth_methods[] = {
    { vln_string("plain"), VLN_MAIL_AUTH_PLAIN_ENABLED },
    { vln_string("apop"), VLN_MAIL_AUTH_APOP_ENABLED },
    { vln_string("cram-md5"), VLN_MAIL_AUTH_CRAM_MD5_ENABLED },
    { vln_string("external"), VLN_MAIL_AUTH_EXTERNAL_ENABLED },
    { vln_null_string, 0 }
};


/* SASL names by method bit; APOP is none */
static vln_str_t  vln_mail_pop3_auth_methods_names[] = {
    vln_string("PLAIN"),
    vln_string("LOGIN"),
    vln_null_string,
    vln_string("CRAM-MD5"),
    vln_string("EXTERNAL")
};


static vln_command_t  vln_mail_pop3_commands[] = {

    { vln_string("pop3_capabilities"),
      VLN_MAIL_MAIN_CONF|VLN_MAIL_SRV_CONF|VLN_CONF_1MORE,
      vln_mail_capabilities,
      VLN_MAIL_SRV_CONF_OFFSET,
      offsetof(vln_mail_pop3_srv_conf_t, capabilities),
      NULL },

    { vln_string("pop3_auth"),
      VLN_MAIL_MAIN_CONF|VLN_MAIL_SRV_CONF|VLN_CONF_1MORE,
      vln_conf_set_bitmask_slot,
      VLN_MAIL_SRV_CONF_OFFSET,
      offsetof(vln_mail_pop3_srv_conf_t, auth_methods),
      &vln_mail_pop3_auth_methods },

    vln_null_command
};


static vln_mail_module_t  vln_mail_pop3_module_ctx = {
    &vln_mail_pop3_protocol,               /* protocol */
    NULL,                                  /* create main configuration */
    NULL,                                  /* init main configuration */
    vln_mail_pop3_create_srv_conf,         /* create server configuration */
    vln_mail_pop3_merge_srv_conf           /* merge server configuration */
};


vln_module_t  vln_mail_pop3_module = {
    VLN_MODULE_V1,
    &vln_mail_pop3_module_ctx,             /* module context */
    vln_mail_pop3_commands,                /* module directives */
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


// The zeroed memory leaves the mask without bits and the reply texts null until the merge fills
// them in. The array is set up here so that the directive handler and the merge can push to it.
static void *
vln_mail_pop3_create_srv_conf(vln_conf_t *cf)
{
    vln_mail_pop3_srv_conf_t  *pscf;

    pscf = (vln_mail_pop3_srv_conf_t *)
               vln_pcalloc(cf->pool, sizeof(vln_mail_pop3_srv_conf_t));
    if (pscf == NULL) {
        return NULL;
    }

    if (vln_array_init(&pscf->capabilities, cf->pool, 4, sizeof(vln_str_t))
        != VLN_OK)
    {
        return NULL;
    }

    return pscf;
}


/* The text of lines, each followed by CR LF, and the SASL parts. */
static char *
vln_mail_pop3_merge_srv_conf(vln_conf_t *cf, void *parent, void *child)
{
    u_char                    *p;
    size_t                     size, stls_only_size;
    vln_str_t                 *c, *d;
    vln_uint_t                 i, m;
    vln_mail_pop3_srv_conf_t  *prev, *conf;

    prev = (vln_mail_pop3_srv_conf_t *) parent;
    conf = (vln_mail_pop3_srv_conf_t *) child;

    vln_conf_merge_bitmask_value(conf->auth_methods, prev->auth_methods,
                                 (VLN_CONF_BITMASK_SET
                                  | VLN_MAIL_AUTH_PLAIN_ENABLED));

    // LOGIN carries the same name and password as PLAIN, only in two steps, so enabling one
    // enables both.
    if (conf->auth_methods & VLN_MAIL_AUTH_PLAIN_ENABLED) {
        conf->auth_methods |= VLN_MAIL_AUTH_LOGIN_ENABLED;
    }

    // Copies only the array header, so the elements stay shared with the parent; changing an entry
    // through one server would change it for the others that inherited it.
    if (conf->capabilities.nelts == 0) {
        conf->capabilities = prev->capabilities;
    }

    if (conf->capabilities.nelts == 0) {
        static vln_str_t  defaults[] = {
            vln_string("TOP"), vln_string("USER"), vln_string("UIDL")
        };

        for (i = 0; i < 3; i++) {
            d = (vln_str_t *) vln_array_push(&conf->capabilities);
            if (d == NULL) {
                return VLN_CONF_ERROR;
            }

            *d = defaults[i];
        }
    }

    // The sizes are computed exactly and each must match the code that fills its buffer; the -1
    // drops the terminating null that sizeof counts. With the defaults: 29 for the header and 3
    // for the dot line make 32, the three capabilities add 17, and "SASL PLAIN LOGIN" with its CR
    // LF adds 18, giving 67.
    size = sizeof("+OK Capability list follows" CRLF) - 1
           + sizeof("." CRLF) - 1;

    // Taken before the loop adds the capability lines, because this text leaves out some of them.
    // With the defaults it is 32 + 6 = 38 here and 49 after the loop.
    stls_only_size = size + sizeof("STLS" CRLF) - 1;

    c = (vln_str_t *) conf->capabilities.elts;

    for (i = 0; i < conf->capabilities.nelts; i++) {
        size += c[i].len + sizeof(CRLF) - 1;

        // USER is counted for the full list but not for the STARTTLS-only one. The loop that fills
        // that text repeats this test; if the two differed, the buffer and its length would no
        // longer agree.
        if (c[i].len == 4
            && vln_strncasecmp(c[i].data, (u_char *) "USER", 4) == 0)
        {
            continue;
        }

        stls_only_size += c[i].len + sizeof(CRLF) - 1;
    }

    size += sizeof("SASL") - 1 + sizeof(CRLF) - 1;

    // The bit m and the index i advance together, so the names table must list the methods in bit
    // order from PLAIN to EXTERNAL. The empty APOP entry keeps the later names in step and is
    // skipped, since APOP is a command and not a SASL mechanism.
    for (m = VLN_MAIL_AUTH_PLAIN_ENABLED, i = 0;
         m <= VLN_MAIL_AUTH_EXTERNAL_ENABLED; m <<= 1, i++)
    {
        if (vln_mail_pop3_auth_methods_names[i].len == 0) {
            continue;
        }

        if (m & conf->auth_methods) {
            size += 1 + vln_mail_pop3_auth_methods_names[i].len;
        }
    }

    // No room for a terminating null: the text is used by its length, and the final LF falls on
    // the last byte.
    p = (u_char *) vln_pnalloc(cf->pool, size);
    if (p == NULL) {
        return VLN_CONF_ERROR;
    }

    conf->capability.len = size;
    conf->capability.data = p;

    p = vln_cpymem(p, "+OK Capability list follows" CRLF,
                   sizeof("+OK Capability list follows" CRLF) - 1);

    for (i = 0; i < conf->capabilities.nelts; i++) {
        p = vln_cpymem(p, c[i].data, c[i].len);
        *p++ = CR; *p++ = LF;
    }

    p = vln_cpymem(p, "SASL", sizeof("SASL") - 1);

    for (m = VLN_MAIL_AUTH_PLAIN_ENABLED, i = 0;
         m <= VLN_MAIL_AUTH_EXTERNAL_ENABLED; m <<= 1, i++)
    {
        if (vln_mail_pop3_auth_methods_names[i].len == 0) {
            continue;
        }

        if (m & conf->auth_methods) {
            *p++ = ' ';
            p = vln_cpymem(p, vln_mail_pop3_auth_methods_names[i].data,
                           vln_mail_pop3_auth_methods_names[i].len);
        }
    }

    *p++ = CR; *p++ = LF;
    *p++ = '.'; *p++ = CR; *p = LF;

    /* the same with STLS before the final dot */

    size += sizeof("STLS" CRLF) - 1;

    p = (u_char *) vln_pnalloc(cf->pool, size);
    if (p == NULL) {
        return VLN_CONF_ERROR;
    }

    conf->starttls_capability.len = size;
    conf->starttls_capability.data = p;

    // Takes the finished text without its last three bytes, the dot line, so that STLS can go in
    // before the dot. With the defaults 64 bytes are copied, then 6 and 3 follow, which fills the
    // 73 allocated.
    p = vln_cpymem(p, conf->capability.data,
                   conf->capability.len - (sizeof("." CRLF) - 1));

    p = vln_cpymem(p, "STLS" CRLF, sizeof("STLS" CRLF) - 1);
    *p++ = '.'; *p++ = CR; *p = LF;

    /* AUTH without arguments */

    size = sizeof("+OK methods supported:" CRLF) - 1 + sizeof("." CRLF) - 1;

    // Here each name takes a line of its own, so CR LF is counted per method instead of a leading
    // space. PLAIN and LOGIN give 27 + 7 + 7 = 41.
    for (m = VLN_MAIL_AUTH_PLAIN_ENABLED, i = 0;
         m <= VLN_MAIL_AUTH_EXTERNAL_ENABLED; m <<= 1, i++)
    {
        if (vln_mail_pop3_auth_methods_names[i].len == 0) {
            continue;
        }

        if (m & conf->auth_methods) {
            size += vln_mail_pop3_auth_methods_names[i].len
                    + sizeof(CRLF) - 1;
        }
    }

    p = (u_char *) vln_pnalloc(cf->pool, size);
    if (p == NULL) {
        return VLN_CONF_ERROR;
    }

    conf->auth_capability.data = p;
    conf->auth_capability.len = size;

    p = vln_cpymem(p, "+OK methods supported:" CRLF,
                   sizeof("+OK methods supported:" CRLF) - 1);

    for (m = VLN_MAIL_AUTH_PLAIN_ENABLED, i = 0;
         m <= VLN_MAIL_AUTH_EXTERNAL_ENABLED; m <<= 1, i++)
    {
        if (vln_mail_pop3_auth_methods_names[i].len == 0) {
            continue;
        }

        if (m & conf->auth_methods) {
            p = vln_cpymem(p, vln_mail_pop3_auth_methods_names[i].data,
                           vln_mail_pop3_auth_methods_names[i].len);
            *p++ = CR; *p++ = LF;
        }
    }

    *p++ = '.'; *p++ = CR; *p = LF;

    /* before TLS with "starttls only": no USER, no SASL */

    p = (u_char *) vln_pnalloc(cf->pool, stls_only_size);
    if (p == NULL) {
        return VLN_CONF_ERROR;
    }

    conf->starttls_only_capability.len = stls_only_size;
    conf->starttls_only_capability.data = p;

    p = vln_cpymem(p, "+OK Capability list follows" CRLF,
                   sizeof("+OK Capability list follows" CRLF) - 1);

    // Must skip exactly the entries left out when stls_only_size was summed.
    for (i = 0; i < conf->capabilities.nelts; i++) {
        if (c[i].len == 4
            && vln_strncasecmp(c[i].data, (u_char *) "USER", 4) == 0)
        {
            continue;
        }

        p = vln_cpymem(p, c[i].data, c[i].len);
        *p++ = CR; *p++ = LF;
    }

    p = vln_cpymem(p, "STLS" CRLF, sizeof("STLS" CRLF) - 1);
    *p++ = '.'; *p++ = CR; *p = LF;

    return VLN_CONF_OK;
}


// Prepares s->out before vln_mail_greet is called. A failure to make the salt or to allocate the
// greeting ends in the internal-error reply, and no greeting is sent.
static void
vln_mail_pop3_init_session(vln_mail_session_t *s, vln_connection_t *c)
{
    u_char                    *p;
    vln_mail_core_srv_conf_t  *cscf;
    vln_mail_pop3_srv_conf_t  *pscf;

    pscf = (vln_mail_pop3_srv_conf_t *)
               vln_mail_get_module_srv_conf(s, vln_mail_pop3_module);
    cscf = (vln_mail_core_srv_conf_t *)
               vln_mail_get_module_srv_conf(s, vln_mail_core_module);

    // These two methods answer a server challenge, so the session needs a salt; the others share
    // one constant greeting.
    if (pscf->auth_methods
        & (VLN_MAIL_AUTH_APOP_ENABLED | VLN_MAIL_AUTH_CRAM_MD5_ENABLED))
    {
        if (vln_mail_salt(s, c, cscf) != VLN_OK) {
            vln_mail_session_internal_server_error(s);
            return;
        }

        s->out.data = (u_char *) vln_pnalloc(c->pool,
                                             sizeof("+OK POP3 ready") - 1
                                             + 1 + s->salt.len);
        if (s->out.data == NULL) {
            vln_mail_session_internal_server_error(s);
            return;
        }

        p = vln_cpymem(s->out.data, "+OK POP3 ready",
                       sizeof("+OK POP3 ready") - 1);
        *p++ = ' ';
        // Nothing is appended after the salt, so the greeting's line end has to come with it.
        p = vln_mail_cpymem(p, s->salt.data, s->salt.len);

        s->out.len = p - s->out.data;

    } else {
        s->out = vln_mail_pop3_greeting;
    }

    vln_mail_greet(s, c, vln_mail_pop3_init_protocol);
}


static void
vln_mail_pop3_init_protocol(vln_event_t *rev)
{
    vln_mail_init_protocol(rev, 128, vln_mail_pop3_auth_state);
}


// The parser keeps inner spaces for USER, so "USER john smith" arrives as the single argument
// "john smith"; a count other than one means that the name is missing.
static vln_int_t
vln_mail_pop3_user(vln_mail_session_t *s, vln_connection_t *c)
{
    vln_str_t  *arg;

    if (vln_mail_starttls_only(s, c) || s->args.nelts != 1) {
        return VLN_MAIL_PARSE_INVALID_COMMAND;
    }

    arg = (vln_str_t *) s->args.elts;

    if (!vln_mail_safe_credential(&arg[0])) {
        return VLN_MAIL_PARSE_INVALID_COMMAND;
    }

    // The argument points into the input buffer, while the login has to last until PASS arrives on
    // a later line.
    if (vln_mail_copy_str(c, &s->login, &arg[0]) != VLN_OK) {
        return VLN_ERROR;
    }

    vln_log_debug(VLN_LOG_DEBUG_MAIL, c->log, 0,
                  "pop3 login: \"%V\"", &s->login);

    // Set last, so a refused or failed USER leaves the dialogue in the start state.
    s->mail_state = VLN_POP3_USER_ST;

    return VLN_OK;
}


// Reached only from the user state, which only a USER that passed the STARTTLS check can enter;
// hence no such check here. A refused argument leaves mail_state alone, so the client may send
// PASS again.
static vln_int_t
vln_mail_pop3_pass(vln_mail_session_t *s, vln_connection_t *c)
{
    vln_str_t  *arg;

    if (s->args.nelts != 1) {
        return VLN_MAIL_PARSE_INVALID_COMMAND;
    }

    arg = (vln_str_t *) s->args.elts;

    if (!vln_mail_safe_credential(&arg[0])) {
        return VLN_MAIL_PARSE_INVALID_COMMAND;
    }

    if (vln_mail_copy_str(c, &s->passwd, &arg[0]) != VLN_OK) {
        return VLN_ERROR;
    }

    return VLN_DONE;
}


// stls says whether STLS may be offered at this point: 1 in the start state, 0 after USER, where
// STLS is not accepted.
static vln_int_t
vln_mail_pop3_capa(vln_mail_session_t *s, vln_connection_t *c,
    vln_uint_t stls)
{
    vln_mail_ssl_conf_t       *sslcf;
    vln_mail_pop3_srv_conf_t  *pscf;

    pscf = (vln_mail_pop3_srv_conf_t *)
               vln_mail_get_module_srv_conf(s, vln_mail_pop3_module);
    sslcf = (vln_mail_ssl_conf_t *)
                vln_mail_get_module_srv_conf(s, vln_mail_ssl_module);

    if (stls && c->ssl == NULL) {
        if (sslcf->starttls == VLN_MAIL_STARTTLS_ON) {
            s->out = pscf->starttls_capability;
            return VLN_OK;
        }

        if (sslcf->starttls == VLN_MAIL_STARTTLS_ONLY) {
            s->out = pscf->starttls_only_capability;
            return VLN_OK;
        }
    }

    s->out = pscf->capability;

    return VLN_OK;
}


static vln_int_t
vln_mail_pop3_apop(vln_mail_session_t *s, vln_connection_t *c)
{
    vln_str_t                 *arg;
    vln_mail_pop3_srv_conf_t  *pscf;

    pscf = (vln_mail_pop3_srv_conf_t *)
               vln_mail_get_module_srv_conf(s, vln_mail_pop3_module);

    // APOP is not among the commands that keep spaces, so the name and the digest arrive as two
    // arguments.
    if (vln_mail_starttls_only(s, c) || s->args.nelts != 2
        || !(pscf->auth_methods & VLN_MAIL_AUTH_APOP_ENABLED))
    {
        return VLN_MAIL_PARSE_INVALID_COMMAND;
    }

    arg = (vln_str_t *) s->args.elts;

    if (!vln_mail_safe_credential(&arg[0])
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
                  "pop3 apop: \"%V\" \"%V\"", &s->login, &s->passwd);

    // s->passwd now holds the digest, not a password; this mark tells the two apart.
    s->auth_method = VLN_MAIL_AUTH_APOP;

    return VLN_DONE;
}


static vln_int_t
vln_mail_pop3_auth(vln_mail_session_t *s, vln_connection_t *c)
{
    vln_mail_pop3_srv_conf_t  *pscf;

    pscf = (vln_mail_pop3_srv_conf_t *)
               vln_mail_get_module_srv_conf(s, vln_mail_pop3_module);

    if (vln_mail_starttls_only(s, c)) {
        return VLN_MAIL_PARSE_INVALID_COMMAND;
    }

    if (s->args.nelts == 0) {
        s->out = pscf->auth_capability;
        // After an AUTH line the parser leaves s->state at its argument state, expecting a SASL
        // response. A bare AUTH starts no exchange, so the parser goes back to its start state, 0;
        // otherwise a following "CAPA" would be read as an argument and not as a command.
        s->state = 0;
        return VLN_OK;
    }

    // Later lines of the exchange do not come back here; they go through the default branch of
    // vln_mail_pop3_auth_state.
    return vln_mail_auth_start(s, c, pscf->auth_methods, &vln_mail_pop3_sasl);
}


/* State start: any command. */
static vln_int_t
vln_mail_pop3_start_state(vln_mail_session_t *s, vln_connection_t *c)
{
    switch (s->command) {

    case VLN_POP3_USER:
        return vln_mail_pop3_user(s, c);

    case VLN_POP3_CAPA:
        return vln_mail_pop3_capa(s, c, 1);

    case VLN_POP3_QUIT:
        // Only marks the session; the reply is the "+OK" already in s->out.
        s->quit = 1;
        return VLN_OK;

    case VLN_POP3_NOOP:
        return VLN_OK;

    case VLN_POP3_STLS:
        return vln_mail_starttls_command(s, c);

    case VLN_POP3_APOP:
        return vln_mail_pop3_apop(s, c);

    case VLN_POP3_AUTH:
        return vln_mail_pop3_auth(s, c);
    }

    // Also the answer to PASS without a preceding USER.
    return VLN_MAIL_PARSE_INVALID_COMMAND;
}


/* State user: PASS, CAPA, QUIT, NOOP. */
static vln_int_t
vln_mail_pop3_user_state(vln_mail_session_t *s, vln_connection_t *c)
{
    switch (s->command) {

    case VLN_POP3_PASS:
        return vln_mail_pop3_pass(s, c);

    case VLN_POP3_CAPA:
        return vln_mail_pop3_capa(s, c, 0);

    case VLN_POP3_QUIT:
        s->quit = 1;
        return VLN_OK;

    case VLN_POP3_NOOP:
        return VLN_OK;
    }

    // Any other known command cancels the pending login. A second USER is therefore refused once
    // and works when repeated: USER a, USER b (error), USER b (accepted).
    s->mail_state = VLN_POP3_START;

    return VLN_MAIL_PARSE_INVALID_COMMAND;
}


void
vln_mail_pop3_auth_state(vln_event_t *rev)
{
    vln_int_t            rc;
    vln_connection_t    *c;
    vln_mail_session_t  *s;

    // Two results: the return value says whether to go on at all, and rc how reading the command
    // went.
    if (vln_mail_auth_state_start(rev, "pop3", &rc) != VLN_OK) {
        return;
    }

    c = (vln_connection_t *) rev->data;
    s = (vln_mail_session_t *) c->data;

    // Set before the dispatch as the default reply, so USER, NOOP and QUIT need not touch s->out,
    // while CAPA and a bare AUTH replace it.
    s->out = vln_mail_pop3_ok;

    // With another rc no command handler runs and the code goes to vln_mail_auth_state_done
    // unchanged.
    if (rc == VLN_OK) {

        switch (s->mail_state) {

        case VLN_POP3_START:
            rc = vln_mail_pop3_start_state(s, c);
            break;

        case VLN_POP3_USER_ST:
            rc = vln_mail_pop3_user_state(s, c);
            break;

        default:
            rc = vln_mail_auth_continue(s, c, &vln_mail_pop3_sasl);
            break;
        }
    }

    vln_mail_auth_state_done(s, c, rc, &vln_mail_pop3_invalid);
}
