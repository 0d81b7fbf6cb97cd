/*
 * The backend connection of a logged-in session: the proxy module's
 * per-session record, the login states and the reply checker.
 */
#ifndef VLN_MAIL_PROXY_H
#define VLN_MAIL_PROXY_H

#include "vln_mail.h"


struct vln_mail_proxy_ctx_s {
    /* first: the log handler reads the backend's name through it */
    vln_peer_connection_t   upstream;
    vln_buf_t              *buffer;
    vln_uint_t              proxy_protocol;
    /* the unsent rest of the last login line: the backend writer sends
     * it when the socket did not take the whole line at once */
    vln_str_t               line;
};


/* POP3 login states */
#define VLN_POP3_PROXY_START    0
#define VLN_POP3_PROXY_USER     1
#define VLN_POP3_PROXY_PASSWD   2

/* IMAP login states */
#define VLN_IMAP_PROXY_START    0
#define VLN_IMAP_PROXY_LOGIN    6
#define VLN_IMAP_PROXY_USER     7
#define VLN_IMAP_PROXY_PASSWD   8

/* SMTP login states */
#define VLN_SMTP_PROXY_START          0
#define VLN_SMTP_PROXY_AUTH_PLAIN     3
#define VLN_SMTP_PROXY_HELO           6
#define VLN_SMTP_PROXY_HELO_XCLIENT   7
#define VLN_SMTP_PROXY_HELO_AUTH      8
#define VLN_SMTP_PROXY_HELO_FROM      9
#define VLN_SMTP_PROXY_XCLIENT        10
#define VLN_SMTP_PROXY_XCLIENT_FROM   11
#define VLN_SMTP_PROXY_XCLIENT_HELO   12
#define VLN_SMTP_PROXY_XCLIENT_AUTH   13
#define VLN_SMTP_PROXY_FROM           14
#define VLN_SMTP_PROXY_TO             15


/* Results of the reply checker besides VLN_OK and VLN_AGAIN. */
#define VLN_MAIL_PROXY_REPLY_INVALID  1     /* not the expected reply */
#define VLN_MAIL_PROXY_REPLY_TOO_LONG 2     /* a full buffer, no whole reply */

/*
 * Checks the backend's reply data[0..len) for the login state of
 * protocol (tag: the client's IMAP tag with its space); full says the
 * buffer cannot take more.  VLN_OK, VLN_AGAIN (wait for more),
 * VLN_MAIL_PROXY_REPLY_INVALID or VLN_MAIL_PROXY_REPLY_TOO_LONG.
 */
vln_int_t vln_mail_proxy_reply_status(vln_uint_t protocol, vln_uint_t state,
    vln_str_t *tag, u_char *data, size_t len, vln_uint_t full);

/* Reads and checks one backend reply during the login: VLN_OK,
 * VLN_AGAIN or VLN_ERROR (out may hold the reply for the client). */
vln_int_t vln_mail_proxy_check_reply(vln_mail_session_t *s,
    vln_uint_t state);

/* The login handlers (the backend's read events). */
void vln_mail_proxy_pop3_login(vln_event_t *rev);
void vln_mail_proxy_imap_login(vln_event_t *rev);
void vln_mail_proxy_smtp_login(vln_event_t *rev);

/* Endings: the internal-error reply; the backend's reply (or the
 * internal-error one) then close; both connections closed. */
void vln_mail_proxy_fail(vln_mail_session_t *s);
void vln_mail_proxy_backend_error(vln_mail_session_t *s);
void vln_mail_proxy_end(vln_mail_session_t *s);

/* Sends one login line to the backend, then waits for the next reply:
 * VLN_OK, also when only part of the line went out (the backend writer
 * sends the rest, and no reply is read before it has), or VLN_ERROR
 * (the session has failed).  line must live as long as the session. */
vln_int_t vln_mail_proxy_send_line(vln_mail_session_t *s, vln_str_t *line);

/* The common head of the login handlers: VLN_OK when a checked reply
 * is in the buffer, else VLN_DONE (nothing more to do now). */
vln_int_t vln_mail_proxy_login_start(vln_event_t *rev, const char *proto);

/* After the last login step: both directions are relayed. */
void vln_mail_proxy_handler_start(vln_mail_session_t *s);

#endif /* VLN_MAIL_PROXY_H */
