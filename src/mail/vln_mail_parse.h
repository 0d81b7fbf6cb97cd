/*
 * Command codes of the three protocols and the word table their parsers
 * share.
 */
#ifndef VLN_MAIL_PARSE_H
#define VLN_MAIL_PARSE_H

#define VLN_POP3_USER         1
#define VLN_POP3_PASS         2
#define VLN_POP3_CAPA         3
#define VLN_POP3_QUIT         4
#define VLN_POP3_NOOP         5
#define VLN_POP3_STLS         6
#define VLN_POP3_APOP         7
#define VLN_POP3_AUTH         8

#define VLN_IMAP_LOGIN        1
#define VLN_IMAP_LOGOUT       2
#define VLN_IMAP_CAPABILITY   3
#define VLN_IMAP_NOOP         4
#define VLN_IMAP_STARTTLS     5
#define VLN_IMAP_AUTHENTICATE 7

#define VLN_SMTP_HELO         1
#define VLN_SMTP_EHLO         2
#define VLN_SMTP_AUTH         3
#define VLN_SMTP_QUIT         4
#define VLN_SMTP_NOOP         5
#define VLN_SMTP_MAIL         6
#define VLN_SMTP_RSET         7
#define VLN_SMTP_RCPT         8
#define VLN_SMTP_VRFY         10
#define VLN_SMTP_EXPN         11
#define VLN_SMTP_HELP         12
#define VLN_SMTP_STARTTLS     13


/* One command word; a table ends with a null name. */
typedef struct {
    const char   *name;
    size_t        len;
    vln_uint_t    code;
} vln_mail_word_t;

#endif /* VLN_MAIL_PARSE_H */
