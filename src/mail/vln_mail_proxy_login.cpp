/*
 * The login towards the backend, one command per checked reply: POP3
 * USER and PASS; IMAP LOGIN with two synchronising literals under the
 * client's tag; SMTP EHLO/HELO, XCLIENT, the client's HELO, then AUTH
 * PLAIN or the client's envelope.
 */
#include "vln_mail_proxy.h"


/* A line of len bytes from c's pool; its data is null when refused. */
static vln_str_t
vln_mail_proxy_line(vln_mail_session_t *s, size_t len)
{
    vln_str_t  line;

    // The length is set even when the allocation fails, so callers test data, not len, before they
    // write into the line.
    line.len = len;
    line.data = (u_char *) vln_pnalloc(s->connection->pool, len);

    return line;
}


/* Sends a line built into line (line.len is its end) or fails. */
static void
vln_mail_proxy_send(vln_mail_session_t *s, vln_str_t *line,
    vln_uint_t next)
{
    // A builder that ran out of memory hands its null line straight on, so the failure is handled
    // here once for all commands and the login handlers need no branch of their own.
    if (line->data == NULL) {
        vln_mail_proxy_fail(s);
        return;
    }

    // The state moves on only when the send has not failed, and then names the command whose reply
    // is awaited. VLN_OK also covers a line that went out in part. After a failure the session has
    // already been ended, so s is left alone.
    if (vln_mail_proxy_send_line(s, line) == VLN_OK) {
        s->mail_state = next;
    }
}


// Read handler of the backend connection: each run takes one accepted reply and answers it with
// the next command, the state telling which reply it was. A state without a case means that PASS
// was accepted.
void
vln_mail_proxy_pop3_login(vln_event_t *rev)
{
    u_char              *p;
    vln_str_t            line;
    vln_connection_t    *c;
    vln_mail_session_t  *s;

    // Any other result means the event was rearmed or the session failed, so nothing may be
    // touched after it.
    if (vln_mail_proxy_login_start(rev, "pop3") != VLN_OK) {
        return;
    }

    c = (vln_connection_t *) rev->data;
    s = (vln_mail_session_t *) c->data;

    switch (s->mail_state) {

    case VLN_POP3_PROXY_START:
        vln_log_debug(VLN_LOG_DEBUG_MAIL, rev->log, 0, "mail proxy send user");

        s->connection->log->action = "sending user name to upstream";

        // The sizeof counts the verb, the space, CR, LF and the terminating null, which the - 1
        // takes off. A login of 4 bytes gives 7 + 4 = 11, with CR at offset 9 and LF at offset 10.
        line = vln_mail_proxy_line(s, sizeof("USER " CRLF) - 1 + s->login.len);
        if (line.data) {
            p = vln_cpymem(line.data, "USER ", 5);
            p = vln_mail_cpymem(p, s->login.data, s->login.len);
            *p++ = CR; *p = LF;
        }

        vln_mail_proxy_send(s, &line, VLN_POP3_PROXY_USER);
        return;

    case VLN_POP3_PROXY_USER:
        vln_log_debug(VLN_LOG_DEBUG_MAIL, rev->log, 0, "mail proxy send pass");

        s->connection->log->action = "sending password to upstream";

        // The length is exact here too, so line.len needs no correction after the copy.
        line = vln_mail_proxy_line(s, sizeof("PASS " CRLF) - 1
                                      + s->passwd.len);
        if (line.data) {
            p = vln_cpymem(line.data, "PASS ", 5);
            p = vln_mail_cpymem(p, s->passwd.data, s->passwd.len);
            *p++ = CR; *p = LF;
        }

        vln_mail_proxy_send(s, &line, VLN_POP3_PROXY_PASSWD);
        return;
    }

    /* the backend's reply to PASS is the client's login reply */
    vln_mail_proxy_handler_start(s);
}


// Each literal is announced at the end of one line and sent at the start of the next, so the user
// name and the password each wait for the backend's reply to the announced size.
void
vln_mail_proxy_imap_login(vln_event_t *rev)
{
    u_char              *p;
    vln_str_t            line;
    vln_connection_t    *c;
    vln_mail_session_t  *s;

    if (vln_mail_proxy_login_start(rev, "imap") != VLN_OK) {
        return;
    }

    c = (vln_connection_t *) rev->data;
    s = (vln_mail_session_t *) c->data;

    switch (s->mail_state) {

    case VLN_IMAP_PROXY_START:
        vln_log_debug(VLN_LOG_DEBUG_MAIL, rev->log, 0,
                      "mail proxy send login");

        s->connection->log->action = "sending LOGIN command to upstream";

        // The number is given its greatest width, so this is an upper bound. The tag must bring
        // its own trailing space, since the format puts LOGIN right behind it: tag "a1 " and a
        // login of 3 bytes give "a1 LOGIN {3}" and CR LF, 14 bytes.
        line = vln_mail_proxy_line(s, s->tag.len + sizeof("LOGIN ") - 1
                                      + 1 + VLN_SIZE_T_LEN + 1 + 2);
        if (line.data) {
            p = vln_sprintf(line.data, "%VLOGIN {%uz}" CRLF, &s->tag,
                            s->login.len);
            // Cuts the bound down to what was written; otherwise unset bytes would follow the
            // command.
            line.len = p - line.data;
        }

        vln_mail_proxy_send(s, &line, VLN_IMAP_PROXY_LOGIN);
        return;

    case VLN_IMAP_PROXY_LOGIN:
        vln_log_debug(VLN_LOG_DEBUG_MAIL, rev->log, 0, "mail proxy send user");

        s->connection->log->action = "sending user name to upstream";

        // The announced login bytes come first, then a space and the size of the password literal.
        // Login "bob" with a password of 6 bytes gives "bob {6}" and CR LF, 9 bytes.
        line = vln_mail_proxy_line(s, s->login.len + 1 + 1 + VLN_SIZE_T_LEN
                                      + 1 + 2);
        if (line.data) {
            p = vln_sprintf(line.data, "%V {%uz}" CRLF, &s->login,
                            s->passwd.len);
            line.len = p - line.data;
        }

        vln_mail_proxy_send(s, &line, VLN_IMAP_PROXY_USER);
        return;

    case VLN_IMAP_PROXY_USER:
        vln_log_debug(VLN_LOG_DEBUG_MAIL, rev->log, 0,
                      "mail proxy send passwd");

        s->connection->log->action = "sending password to upstream";

        // The password literal is followed by CR LF, which is not part of the announced size but
        // ends the LOGIN command.
        line = vln_mail_proxy_line(s, s->passwd.len + 2);
        if (line.data) {
            p = vln_mail_cpymem(line.data, s->passwd.data, s->passwd.len);
            *p++ = CR; *p = LF;
        }

        vln_mail_proxy_send(s, &line, VLN_IMAP_PROXY_PASSWD);
        return;
    }

    // The reply to LOGIN carries the client's own tag and is still in the proxy buffer, so the
    // relay can hand it to the client unchanged.
    vln_mail_proxy_handler_start(s);
}


/* EHLO or HELO with the server's name, the first line to the backend. */
static vln_str_t
vln_mail_proxy_smtp_helo(vln_mail_session_t *s, vln_mail_proxy_conf_t *pcf)
{
    u_char                    *p;
    vln_str_t                  line;
    vln_mail_core_srv_conf_t  *cscf;

    cscf = (vln_mail_core_srv_conf_t *)
               vln_mail_get_module_srv_conf(s, vln_mail_core_module);

    // Both verbs are 5 bytes with their space, so one size fits either.
    line = vln_mail_proxy_line(s, sizeof("HELO " CRLF) - 1
                                  + cscf->server_name.len);
    if (line.data) {
        // XCLIENT is an extension of ESMTP, so EHLO is used whenever it is switched on, even if
        // the client itself said HELO.
        p = vln_cpymem(line.data, (s->esmtp || pcf->xclient) ? "EHLO "
                                                             : "HELO ", 5);
        p = vln_cpymem(p, cscf->server_name.data, cscf->server_name.len);
        *p++ = CR; *p = LF;
    }

    return line;
}


// Tells the backend the client's address, its host name and, when the proxy does not log in to the
// backend itself, the login name. The line is sized for its longest form first and trimmed at the
// end.
static vln_str_t
vln_mail_proxy_smtp_xclient(vln_mail_session_t *s, vln_mail_proxy_conf_t *pcf)
{
    u_char            *p;
    size_t             n;
    vln_str_t          line;
    vln_connection_t  *c;

    c = s->connection;

    n = 0;

    // With no destination the call just counts the bytes that need escaping. Each of them grows
    // from one byte to three, hence n * 2 in the size below: a login of 5 bytes with one such byte
    // takes 7.
    if (s->login.len && !pcf->smtp_auth) {
        n = vln_escape_uri(NULL, s->login.data, s->login.len,
                           VLN_ESCAPE_XTEXT);
    }

    // The IPV6: and LOGIN= parts are counted whether or not they are written, so the branches
    // below can leave them out without another size calculation.
    line = vln_mail_proxy_line(s, sizeof("XCLIENT ADDR=IPV6: LOGIN= NAME="
                                         CRLF) - 1
                                  + c->addr_text.len + s->login.len + n * 2
                                  + s->host.len);
    if (line.data == NULL) {
        return line;
    }

    p = vln_cpymem(line.data, "XCLIENT ADDR=", sizeof("XCLIENT ADDR=") - 1);

    // XCLIENT expects this prefix in front of an IPv6 address; an IPv4 address is written bare.
    if (c->sockaddr->sa_family == AF_INET6) {
        p = vln_cpymem(p, "IPV6:", 5);
    }

    p = vln_cpymem(p, c->addr_text.data, c->addr_text.len);

    // This condition must stay the same as the one that computed n, or the escaped login would not
    // match the space reserved for it.
    if (s->login.len && !pcf->smtp_auth) {
        p = vln_cpymem(p, " LOGIN=", sizeof(" LOGIN=") - 1);
        p = (u_char *) vln_escape_uri(p, s->login.data, s->login.len,
                                      VLN_ESCAPE_XTEXT);
    }

    p = vln_cpymem(p, " NAME=", sizeof(" NAME=") - 1);
    p = vln_mail_cpymem(p, s->host.data, s->host.len);
    *p++ = CR; *p++ = LF;

    line.len = p - line.data;

    return line;
}


// Builds the message in a buffer of its own, then encodes it into the command line. A null data in
// the result reports that either allocation failed.
static vln_str_t
vln_mail_proxy_smtp_auth_plain(vln_mail_session_t *s)
{
    u_char     *p;
    vln_str_t   line, auth, plain;

    line.data = NULL;
    line.len = 0;

    // An empty authorization identity, a null byte, the login, a null byte and the password. Login
    // of 3 and password of 6 give 11 bytes, 16 in base64, and a line of 11 + 16 + 2 = 29.
    plain.len = 1 + s->login.len + 1 + s->passwd.len;
    plain.data = (u_char *) vln_pnalloc(s->connection->pool, plain.len);
    if (plain.data == NULL) {
        return line;
    }

    p = plain.data;
    *p++ = '\0';
    p = vln_mail_cpymem(p, s->login.data, s->login.len);
    *p++ = '\0';
    vln_memcpy(p, s->passwd.data, s->passwd.len);

    line = vln_mail_proxy_line(s, sizeof("AUTH PLAIN " CRLF) - 1
                                  + vln_base64_encoded_length(plain.len));
    if (line.data == NULL) {
        return line;
    }

    // The copy returns the position behind the verb, so the encoder writes directly into the line.
    // It also sets auth.len, from which the end of the line is found.
    auth.data = vln_cpymem(line.data, "AUTH PLAIN ",
                           sizeof("AUTH PLAIN ") - 1);

    vln_encode_base64(&auth, &plain);

    p = auth.data + auth.len;
    *p++ = CR; *p++ = LF;

    line.len = p - line.data;

    return line;
}


/* A copy of text with CR LF, for the client's HELO, MAIL and RCPT. */
static vln_str_t
vln_mail_proxy_smtp_copy(vln_mail_session_t *s, const char *prefix,
    vln_str_t *text)
{
    u_char     *p;
    size_t      len;
    vln_str_t   line;

    // An empty prefix sends the text as it stands, so smtp_from and smtp_to must hold whole
    // commands, while smtp_helo holds just the name.
    len = vln_strlen(prefix);

    line = vln_mail_proxy_line(s, len + text->len + 2);
    if (line.data) {
        p = vln_cpymem(line.data, prefix, len);
        p = vln_mail_cpymem(p, text->data, text->len);
        *p++ = CR; *p = LF;
    }

    return line;
}


/* What follows the client's HELO/EHLO (or stands in its place). */
static vln_uint_t
vln_mail_proxy_smtp_after_helo(vln_mail_session_t *s,
    vln_mail_proxy_conf_t *pcf, vln_uint_t from, vln_uint_t auth,
    vln_uint_t none)
{
    // A client that did not authenticate goes on to its envelope. Otherwise the choice is between
    // AUTH and the none state, which has no case in the login handler, so that the next accepted
    // reply ends the login.
    if (s->auth_method == VLN_MAIL_AUTH_NONE) {
        return from;
    }

    return pcf->smtp_auth ? auth : none;
}


void
vln_mail_proxy_smtp_login(vln_event_t *rev)
{
    vln_buf_t              *b;
    vln_str_t               line;
    vln_uint_t              next;
    vln_connection_t       *c;
    vln_mail_session_t     *s;
    vln_mail_proxy_conf_t  *pcf;

    if (vln_mail_proxy_login_start(rev, "smtp") != VLN_OK) {
        return;
    }

    c = (vln_connection_t *) rev->data;
    s = (vln_mail_session_t *) c->data;

    pcf = (vln_mail_proxy_conf_t *)
              vln_mail_get_module_srv_conf(s, vln_mail_proxy_module);

    switch (s->mail_state) {

    case VLN_SMTP_PROXY_START:
        vln_log_debug(VLN_LOG_DEBUG_MAIL, rev->log, 0, "mail proxy send ehlo");

        s->connection->log->action = "sending HELO/EHLO to upstream";

        line = vln_mail_proxy_smtp_helo(s, pcf);

        // Without XCLIENT the client's own HELO name is not forwarded; the backend then sees the
        // server's name alone.
        next = pcf->xclient ? VLN_SMTP_PROXY_HELO_XCLIENT
                            : vln_mail_proxy_smtp_after_helo(
                                  s, pcf, VLN_SMTP_PROXY_HELO_FROM,
                                  VLN_SMTP_PROXY_HELO_AUTH,
                                  VLN_SMTP_PROXY_HELO);

        vln_mail_proxy_send(s, &line, next);
        return;

    case VLN_SMTP_PROXY_HELO_XCLIENT:
        vln_log_debug(VLN_LOG_DEBUG_MAIL, rev->log, 0,
                      "mail proxy send xclient");

        s->connection->log->action = "sending XCLIENT to upstream";

        line = vln_mail_proxy_smtp_xclient(s, pcf);

        // The client's greeting is repeated after XCLIENT if it gave one; with an empty name that
        // step is skipped.
        next = s->smtp_helo.len ? VLN_SMTP_PROXY_XCLIENT_HELO
                                : vln_mail_proxy_smtp_after_helo(
                                      s, pcf, VLN_SMTP_PROXY_XCLIENT_FROM,
                                      VLN_SMTP_PROXY_XCLIENT_AUTH,
                                      VLN_SMTP_PROXY_XCLIENT);

        vln_mail_proxy_send(s, &line, next);
        return;

    case VLN_SMTP_PROXY_XCLIENT_HELO:
        vln_log_debug(VLN_LOG_DEBUG_MAIL, rev->log, 0,
                      "mail proxy send client ehlo");

        s->connection->log->action = "sending client HELO/EHLO to upstream";

        // Here the verb follows the client alone, unlike the proxy's first greeting.
        line = vln_mail_proxy_smtp_copy(s, s->esmtp ? "EHLO " : "HELO ",
                                        &s->smtp_helo);

        next = vln_mail_proxy_smtp_after_helo(s, pcf,
                                              VLN_SMTP_PROXY_HELO_FROM,
                                              VLN_SMTP_PROXY_HELO_AUTH,
                                              VLN_SMTP_PROXY_HELO);

        vln_mail_proxy_send(s, &line, next);
        return;

    case VLN_SMTP_PROXY_HELO_AUTH:
    case VLN_SMTP_PROXY_XCLIENT_AUTH:
        vln_log_debug(VLN_LOG_DEBUG_MAIL, rev->log, 0, "mail proxy send auth");

        s->connection->log->action = "sending AUTH to upstream";

        // PLAIN needs the password itself, so the login fails before a line is built without it.
        if (s->passwd.data == NULL) {
            vln_log_error(VLN_LOG_ERR, c->log, 0, "no password available");
            vln_mail_proxy_fail(s);
            return;
        }

        // A null line from a failed allocation goes on to the send, which fails the session.
        line = vln_mail_proxy_smtp_auth_plain(s);

        vln_mail_proxy_send(s, &line, VLN_SMTP_PROXY_AUTH_PLAIN);
        return;

    case VLN_SMTP_PROXY_HELO_FROM:
    case VLN_SMTP_PROXY_XCLIENT_FROM:
        vln_log_debug(VLN_LOG_DEBUG_MAIL, rev->log, 0,
                      "mail proxy send mail from");

        s->connection->log->action = "sending MAIL FROM to upstream";

        line = vln_mail_proxy_smtp_copy(s, "", &s->smtp_from);

        vln_mail_proxy_send(s, &line, VLN_SMTP_PROXY_FROM);
        return;

    case VLN_SMTP_PROXY_FROM:
        vln_log_debug(VLN_LOG_DEBUG_MAIL, rev->log, 0,
                      "mail proxy send rcpt to");

        s->connection->log->action = "sending RCPT TO to upstream";

        // The state set after this has no case, so the reply to RCPT stays in the buffer and goes
        // to the client as the answer to its own command.
        line = vln_mail_proxy_smtp_copy(s, "", &s->smtp_to);

        vln_mail_proxy_send(s, &line, VLN_SMTP_PROXY_TO);
        return;
    }

    /* AUTH PLAIN, HELO, XCLIENT or RCPT TO answered: the login is done */

    if (s->auth_method != VLN_MAIL_AUTH_NONE) {
        // An authenticated client is waiting for the answer to its AUTH, while the buffer holds
        // the backend's reply to some other command. It is overwritten from the start with the
        // success line the client expects.
        b = s->proxy->buffer;

        b->pos = b->start;
        b->last = vln_cpymem(b->start, "235 2.0.0 OK" CRLF,
                             sizeof("235 2.0.0 OK" CRLF) - 1);
    }

    vln_mail_proxy_handler_start(s);
}
