/*
 * SASL for the three protocols: choosing the method of an AUTH command
 * and decoding PLAIN, LOGIN, CRAM-MD5 and EXTERNAL data into the
 * session's login and password.
 *
 * Decoded data may hold any byte.  A login or password with CR, LF or
 * NUL is refused as an invalid command: the values go into header lines
 * of the authentication request and into command lines to the backend,
 * where such a byte would end the line and start one of the client's
 * choosing.
 */
#include "vln_mail.h"


/* Decodes argument n into dst from c's pool.  VLN_OK, VLN_ERROR for
 * memory, VLN_MAIL_PARSE_INVALID_COMMAND after logging what. */
static vln_int_t
vln_mail_decode_arg(vln_mail_session_t *s, vln_connection_t *c,
    vln_uint_t n, vln_str_t *dst, const char *what)
{
    vln_str_t  *arg;

    arg = (vln_str_t *) s->args.elts;

    // Pool memory lets the decoded value outlive the command line it came in. The extra byte keeps
    // the request above zero even for an empty argument.
    dst->data = (u_char *) vln_pnalloc(c->pool,
                                       vln_base64_decoded_length(arg[n].len)
                                       + 1);
    if (dst->data == NULL) {
        return VLN_ERROR;
    }

    if (vln_decode_base64(dst, &arg[n]) != VLN_OK) {
        vln_log_error(VLN_LOG_INFO, c->log, 0,
                      "client sent invalid base64 encoding in %s command",
                      what);
        return VLN_MAIL_PARSE_INVALID_COMMAND;
    }

    return VLN_OK;
}


// Turns the yes or no of vln_mail_safe_credential into a parse result and logs which value failed,
// without the value itself. Clearing the session's lengths is left to the callers.
static vln_int_t
vln_mail_refuse_credential(vln_connection_t *c, vln_str_t *text,
    const char *what)
{
    if (vln_mail_safe_credential(text)) {
        return VLN_OK;
    }

    vln_log_error(VLN_LOG_INFO, c->log, 0,
                  "client sent a control character in the %s", what);

    return VLN_MAIL_PARSE_INVALID_COMMAND;
}


// Splits a response made of authorization id, NUL, login, NUL, password. n is 1 when it came on
// the AUTH line and 0 when it came as a line of its own. With an empty id, login bob and password
// pw there are 7 bytes: the first scan ends at offset 1, the login is the 3 bytes before offset 4,
// and the password is the 2 bytes from offset 5. Both values point into the one decoded buffer.
vln_int_t
vln_mail_auth_plain(vln_mail_session_t *s, vln_connection_t *c, vln_uint_t n)
{
    u_char     *p, *last;
    vln_int_t   rc;
    vln_str_t   plain;

    rc = vln_mail_decode_arg(s, c, n, &plain, "AUTH PLAIN");
    if (rc != VLN_OK) {
        return rc;
    }

    p = plain.data;
    last = p + plain.len;

    // Skips the authorization id, which is not kept. The increment passes the NUL too, so p equals
    // last both when there is no NUL and when the first one is the final byte; either way no login
    // follows.
    while (p < last && *p++) { /* void */ }

    if (p == last) {
        vln_log_error(VLN_LOG_INFO, c->log, 0,
                      "client sent invalid login in AUTH PLAIN command");
        return VLN_MAIL_PARSE_INVALID_COMMAND;
    }

    s->login.data = p;

    while (p < last && *p) { p++; }

    // This scan stops on the NUL instead of passing it, so reaching the end means the second
    // separator is missing. A NUL as the final byte gives an empty password, which is accepted.
    if (p == last) {
        vln_log_error(VLN_LOG_INFO, c->log, 0,
                      "client sent invalid password in AUTH PLAIN command");
        return VLN_MAIL_PARSE_INVALID_COMMAND;
    }

    s->login.len = p++ - s->login.data;

    // Everything after the second NUL counts as password, further NULs included; the check below
    // is what refuses those.
    s->passwd.len = last - p;
    s->passwd.data = p;

    if (vln_mail_refuse_credential(c, &s->login, "login") != VLN_OK
        || vln_mail_refuse_credential(c, &s->passwd, "password") != VLN_OK)
    {
        s->login.len = 0;
        s->passwd.len = 0;
        return VLN_MAIL_PARSE_INVALID_COMMAND;
    }

    vln_log_debug(VLN_LOG_DEBUG_MAIL, c->log, 0,
                  "mail auth plain: \"%V\"", &s->login);

    return VLN_DONE;
}


// Returns VLN_OK rather than VLN_DONE on success, because the password is still to come and the
// authentication must not start yet.
vln_int_t
vln_mail_auth_login_username(vln_mail_session_t *s, vln_connection_t *c,
    vln_uint_t n)
{
    vln_int_t  rc;

    vln_log_debug(VLN_LOG_DEBUG_MAIL, c->log, 0,
                  "mail auth login username: \"%V\"",
                  &((vln_str_t *) s->args.elts)[n]);

    rc = vln_mail_decode_arg(s, c, n, &s->login, "AUTH LOGIN");
    if (rc != VLN_OK) {
        s->login.len = 0;
        return rc;
    }

    if (vln_mail_refuse_credential(c, &s->login, "login") != VLN_OK) {
        s->login.len = 0;
        return VLN_MAIL_PARSE_INVALID_COMMAND;
    }

    vln_log_debug(VLN_LOG_DEBUG_MAIL, c->log, 0,
                  "mail auth login username: \"%V\"", &s->login);

    return VLN_OK;
}


// The second half of LOGIN. VLN_DONE tells vln_mail_auth_state_done that login and password are
// complete and the authentication can start.
vln_int_t
vln_mail_auth_login_password(vln_mail_session_t *s, vln_connection_t *c)
{
    vln_int_t  rc;

    rc = vln_mail_decode_arg(s, c, 0, &s->passwd, "AUTH LOGIN");
    if (rc != VLN_OK) {
        s->passwd.len = 0;
        return rc;
    }

    if (vln_mail_refuse_credential(c, &s->passwd, "password") != VLN_OK) {
        s->passwd.len = 0;
        return VLN_MAIL_PARSE_INVALID_COMMAND;
    }

    return VLN_DONE;
}


// Builds the challenge line in s->out: the protocol's prefix, the salt in base64, then CRLF.
// s->salt must already be filled by vln_mail_salt.
vln_int_t
vln_mail_auth_cram_md5_salt(vln_mail_session_t *s, vln_connection_t *c,
    const char *prefix, size_t len)
{
    u_char     *p;
    vln_str_t   salt;

    p = (u_char *) vln_pnalloc(c->pool,
                               len + vln_base64_encoded_length(s->salt.len)
                               + 2);
    if (p == NULL) {
        return VLN_ERROR;
    }

    salt.data = vln_cpymem(p, prefix, len);
    // The stored salt ends in CRLF, which is not part of the challenge, so the length is cut by
    // two for the encoding and restored afterwards.
    s->salt.len -= 2;

    vln_encode_base64(&salt, &s->salt);

    s->salt.len += 2;

    len += salt.len;
    vln_memcpy(p + len, "\r\n", 2);

    s->out.len = len + 2;
    s->out.data = p;

    return VLN_OK;
}


// The response is the login, a space and a 32-character digest. The digest goes into s->passwd,
// and auth_method tells later steps that it is not a plain password.
vln_int_t
vln_mail_auth_cram_md5(vln_mail_session_t *s, vln_connection_t *c)
{
    u_char     *p, *last;
    vln_int_t   rc;

    vln_log_debug(VLN_LOG_DEBUG_MAIL, c->log, 0, "mail auth cram-md5: \"%V\"",
                  &((vln_str_t *) s->args.elts)[0]);

    rc = vln_mail_decode_arg(s, c, 0, &s->login, "AUTH CRAM-MD5");
    if (rc != VLN_OK) {
        s->login.len = 0;
        return rc;
    }

    p = s->login.data;
    last = p + s->login.len;

    while (p < last && *p != ' ') { p++; }

    // The split is at the first space, so a login cannot contain one. For bob and a digest the
    // data is 36 bytes, p stops at offset 3 and 36 - 3 - 1 = 32 remain; a login of "a b" would
    // leave 34 and be refused. The characters of the digest are not checked for being hex.
    if (p == last || last - p - 1 != 32) {
        vln_log_error(VLN_LOG_INFO, c->log, 0,
                      "client sent invalid CRAM-MD5 hash "
                      "in AUTH CRAM-MD5 command");
        s->login.len = 0;
        return VLN_MAIL_PARSE_INVALID_COMMAND;
    }

    s->login.len = p - s->login.data;

    s->passwd.len = 32;
    s->passwd.data = p + 1;

    if (vln_mail_refuse_credential(c, &s->login, "login") != VLN_OK
        || vln_mail_refuse_credential(c, &s->passwd, "password") != VLN_OK)
    {
        s->login.len = 0;
        s->passwd.len = 0;
        return VLN_MAIL_PARSE_INVALID_COMMAND;
    }

    vln_log_debug(VLN_LOG_DEBUG_MAIL, c->log, 0,
                  "mail auth cram-md5: \"%V\" \"%V\"", &s->login, &s->passwd);

    s->auth_method = VLN_MAIL_AUTH_CRAM_MD5;

    return VLN_DONE;
}


// The client sends a login and no password, so s->passwd is left as it was and auth_method marks
// the difference.
vln_int_t
vln_mail_auth_external(vln_mail_session_t *s, vln_connection_t *c,
    vln_uint_t n)
{
    vln_int_t  rc;

    vln_log_debug(VLN_LOG_DEBUG_MAIL, c->log, 0, "mail auth external: \"%V\"",
                  &((vln_str_t *) s->args.elts)[n]);

    rc = vln_mail_decode_arg(s, c, n, &s->login, "AUTH EXTERNAL");
    if (rc != VLN_OK) {
        s->login.len = 0;
        return rc;
    }

    if (vln_mail_refuse_credential(c, &s->login, "login") != VLN_OK) {
        s->login.len = 0;
        return VLN_MAIL_PARSE_INVALID_COMMAND;
    }

    s->auth_method = VLN_MAIL_AUTH_EXTERNAL;

    return VLN_DONE;
}


// Returns a VLN_MAIL_AUTH_* code when the dialogue has to go on. PLAIN and EXTERNAL with an
// initial response are decoded right here, and the result of that is returned instead, VLN_DONE on
// success.
vln_int_t
vln_mail_auth_parse(vln_mail_session_t *s, vln_connection_t *c)
{
    vln_str_t  *arg;

    if (vln_mail_starttls_only(s, c)) {
        return VLN_MAIL_PARSE_INVALID_COMMAND;
    }

    if (s->args.nelts == 0) {
        return VLN_MAIL_PARSE_INVALID_COMMAND;
    }

    arg = (vln_str_t *) s->args.elts;

    // Testing the length first keeps the comparison inside the argument and stops a longer word
    // such as PLAINX from matching by its prefix.
    if (arg[0].len == 5) {

        if (vln_strncasecmp(arg[0].data, (u_char *) "LOGIN", 5) == 0) {

            if (s->args.nelts == 1) {
                return VLN_MAIL_AUTH_LOGIN;
            }

            if (s->args.nelts == 2) {
                return VLN_MAIL_AUTH_LOGIN_USERNAME;
            }

            return VLN_MAIL_PARSE_INVALID_COMMAND;
        }

        if (vln_strncasecmp(arg[0].data, (u_char *) "PLAIN", 5) == 0) {

            if (s->args.nelts == 1) {
                return VLN_MAIL_AUTH_PLAIN;
            }

            if (s->args.nelts == 2) {
                return vln_mail_auth_plain(s, c, 1);
            }
        }

        return VLN_MAIL_PARSE_INVALID_COMMAND;
    }

    if (arg[0].len == 8) {

        if (vln_strncasecmp(arg[0].data, (u_char *) "CRAM-MD5", 8) == 0) {

            // CRAM-MD5 takes no initial response, since the client must see the challenge first.
            if (s->args.nelts != 1) {
                return VLN_MAIL_PARSE_INVALID_COMMAND;
            }

            return VLN_MAIL_AUTH_CRAM_MD5;
        }

        if (vln_strncasecmp(arg[0].data, (u_char *) "EXTERNAL", 8) == 0) {

            if (s->args.nelts == 1) {
                return VLN_MAIL_AUTH_EXTERNAL;
            }

            if (s->args.nelts == 2) {
                return vln_mail_auth_external(s, c, 1);
            }
        }

        return VLN_MAIL_PARSE_INVALID_COMMAND;
    }

    return VLN_MAIL_PARSE_INVALID_COMMAND;
}


vln_uint_t
vln_mail_auth_is_external(vln_mail_session_t *s)
{
    vln_str_t  *arg;

    if (s->args.nelts == 0) {
        return 0;
    }

    arg = (vln_str_t *) s->args.elts;

    return arg[0].len == 8
           && vln_strncasecmp(arg[0].data, (u_char *) "EXTERNAL", 8) == 0;
}


// Handles the AUTH command itself; vln_mail_auth_continue handles the lines after it. It sets the
// reply in s->out and moves s->mail_state to an offset from prompts->first_state, so each protocol
// must number its SASL states consecutively: user name, password, PLAIN, CRAM-MD5, EXTERNAL. With
// SMTP's first state of 1, CRAM-MD5 is state 4.
vln_int_t
vln_mail_auth_start(vln_mail_session_t *s, vln_connection_t *c,
    vln_uint_t methods, const vln_mail_sasl_prompts_t *prompts)
{
    vln_int_t  rc;

    // This has to precede the parse, which would otherwise decode an initial EXTERNAL response and
    // return VLN_DONE before the method was checked.
    if (vln_mail_auth_is_external(s)
        && !(methods & VLN_MAIL_AUTH_EXTERNAL_ENABLED))
    {
        return VLN_MAIL_PARSE_INVALID_COMMAND;
    }

    rc = vln_mail_auth_parse(s, c);

    switch (rc) {

    case VLN_MAIL_AUTH_LOGIN:
        s->out = prompts->username;
        s->mail_state = prompts->first_state;
        return VLN_OK;

    case VLN_MAIL_AUTH_LOGIN_USERNAME:
        // Reply and state are set before the user name is decoded. If that fails as an invalid
        // command, vln_mail_auth_state_done overwrites the reply and resets the state.
        s->out = prompts->password;
        s->mail_state = prompts->first_state + 1;
        return vln_mail_auth_login_username(s, c, 1);

    case VLN_MAIL_AUTH_PLAIN:
        s->out = prompts->plain;
        s->mail_state = prompts->first_state + 2;
        return VLN_OK;

    case VLN_MAIL_AUTH_CRAM_MD5:
        if (!(methods & VLN_MAIL_AUTH_CRAM_MD5_ENABLED)) {
            return VLN_MAIL_PARSE_INVALID_COMMAND;
        }

        // The salt is made once per session; a repeated AUTH CRAM-MD5 reuses it.
        if (s->salt.data == NULL
            && vln_mail_salt(s, c, (vln_mail_core_srv_conf_t *)
                                       vln_mail_get_module_srv_conf(
                                           s, vln_mail_core_module))
               != VLN_OK)
        {
            return VLN_ERROR;
        }

        if (vln_mail_auth_cram_md5_salt(s, c, prompts->cram_prefix,
                                        prompts->cram_prefix_len)
            != VLN_OK)
        {
            return VLN_ERROR;
        }

        s->mail_state = prompts->first_state + 3;
        return VLN_OK;

    case VLN_MAIL_AUTH_EXTERNAL:
        s->out = prompts->username;
        s->mail_state = prompts->first_state + 4;
        return VLN_OK;
    }

    // What is left is a finished result: VLN_DONE from an inline PLAIN or EXTERNAL response, or a
    // failure.
    return rc;
}


// Takes the client's next line as the answer to the last prompt. The whole line is a single
// argument, so index 0 is decoded here where the AUTH line used 1.
vln_int_t
vln_mail_auth_continue(vln_mail_session_t *s, vln_connection_t *c,
    const vln_mail_sasl_prompts_t *prompts)
{
    vln_int_t  rc;

    switch (s->mail_state - prompts->first_state) {

    case 0:
        rc = vln_mail_auth_login_username(s, c, 0);

        // The state moves on to the password after a valid user name alone; on failure the caller
        // resets it.
        if (rc == VLN_OK) {
            s->out = prompts->password;
            s->mail_state++;
        }

        return rc;

    case 1:
        return vln_mail_auth_login_password(s, c);

    case 2:
        return vln_mail_auth_plain(s, c, 0);

    case 3:
        return vln_mail_auth_cram_md5(s, c);

    case 4:
        return vln_mail_auth_external(s, c, 0);
    }

    return VLN_MAIL_PARSE_INVALID_COMMAND;
}
