/*
 * What the SMTP module's files share: its server record, its dialogue
 * states and the greeting step the client lookups end in.
 */
#ifndef VLN_MAIL_SMTP_H
#define VLN_MAIL_SMTP_H

#include "vln_mail.h"


typedef struct {
    vln_msec_t    greeting_delay;

    size_t        client_buffer_size;

    vln_str_t     capability;
    vln_str_t     starttls_capability;
    vln_str_t     starttls_only_capability;

    vln_str_t     server_name;      /* the HELO reply */
    vln_str_t     greeting;

    vln_uint_t    auth_methods;

    vln_array_t   capabilities;
} vln_mail_smtp_srv_conf_t;


#define VLN_SMTP_START                0
/* the first SASL state: LOGIN user name, then 2 to 5 */
#define VLN_SMTP_AUTH_LOGIN_USERNAME  1


/* The session's start: the client's name lookups when a resolver is
 * set, then the greeting. */
void vln_mail_smtp_init_session(vln_mail_session_t *s, vln_connection_t *c);

/* Arms the greeting (after smtp_greeting_delay when set) and sends it. */
void vln_mail_smtp_send_greeting(vln_mail_session_t *s, vln_connection_t *c);

#endif /* VLN_MAIL_SMTP_H */
