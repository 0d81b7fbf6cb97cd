/*
 * The mail proxy: the records every mail module shares (configuration
 * levels, the protocol record, the session), its result codes and the
 * operations the protocol, authentication and proxy modules call.
 */
#ifndef VLN_MAIL_H
#define VLN_MAIL_H

#include "vln_core.h"
#include "vln_event_core.h"
#include "vln_event_connect.h"
#include "vln_event_openssl.h"
#include "vln_resolver.h"


/* directive levels of the mail block */
#define VLN_MAIL_MAIN_CONF        0x02000000
#define VLN_MAIL_SRV_CONF         0x04000000

#define VLN_MAIL_MAIN_CONF_OFFSET  offsetof(vln_mail_conf_ctx_t, main_conf)
#define VLN_MAIL_SRV_CONF_OFFSET   offsetof(vln_mail_conf_ctx_t, srv_conf)

#define VLN_MAIL_POP3_PROTOCOL    0
#define VLN_MAIL_IMAP_PROTOCOL    1
#define VLN_MAIL_SMTP_PROTOCOL    2

/* results besides the core ones */
#define VLN_MAIL_PARSE_INVALID_COMMAND  20
#define VLN_IMAP_NEXT                   6

/* auth_method values */
#define VLN_MAIL_AUTH_PLAIN             0
#define VLN_MAIL_AUTH_LOGIN             1
#define VLN_MAIL_AUTH_LOGIN_USERNAME    2
#define VLN_MAIL_AUTH_APOP              3
#define VLN_MAIL_AUTH_CRAM_MD5          4
#define VLN_MAIL_AUTH_EXTERNAL          5
#define VLN_MAIL_AUTH_NONE              6

/* per-server method sets; 0x01 marks a set as configured */
#define VLN_MAIL_AUTH_PLAIN_ENABLED     0x0002
#define VLN_MAIL_AUTH_LOGIN_ENABLED     0x0004
#define VLN_MAIL_AUTH_APOP_ENABLED      0x0008
#define VLN_MAIL_AUTH_CRAM_MD5_ENABLED  0x0010
#define VLN_MAIL_AUTH_EXTERNAL_ENABLED  0x0020
#define VLN_MAIL_AUTH_NONE_ENABLED      0x0040

/* starttls */
#define VLN_MAIL_STARTTLS_OFF     0
#define VLN_MAIL_STARTTLS_ON      1
#define VLN_MAIL_STARTTLS_ONLY    2

/* ssl_verify_client */
#define VLN_MAIL_SSL_VERIFY_OFF           0
#define VLN_MAIL_SSL_VERIFY_ON            1
#define VLN_MAIL_SSL_VERIFY_OPTIONAL      2
#define VLN_MAIL_SSL_VERIFY_OPTIONAL_NOCA 3


typedef struct vln_mail_session_s    vln_mail_session_t;
typedef struct vln_mail_protocol_s   vln_mail_protocol_t;
typedef struct vln_mail_proxy_ctx_s  vln_mail_proxy_ctx_t;


/* One level: main_conf is the block's array in every server. */
typedef struct {
    void        **main_conf;
    void        **srv_conf;
} vln_mail_conf_ctx_t;


/* The context of every mail module; each slot may be null. */
typedef struct {
    vln_mail_protocol_t  *protocol;

    void                 *(*create_main_conf)(vln_conf_t *cf);
    char                 *(*init_main_conf)(vln_conf_t *cf, void *conf);

    void                 *(*create_srv_conf)(vln_conf_t *cf);
    char                 *(*merge_srv_conf)(vln_conf_t *cf, void *prev,
                                            void *conf);
} vln_mail_module_t;


/* One address of a listen directive (configuration time). */
typedef struct {
    struct sockaddr          *sockaddr;
    socklen_t                 socklen;
    vln_str_t                 addr_text;

    vln_mail_conf_ctx_t      *ctx;

    unsigned                  bind:1;
    unsigned                  wildcard:1;
    unsigned                  ssl:1;
    unsigned                  ipv6only:1;
    unsigned                  so_keepalive:2;
    unsigned                  proxy_protocol:1;

    int                       backlog;
    int                       rcvbuf;
    int                       sndbuf;
} vln_mail_listen_t;


/* What a client's address leads to. */
typedef struct {
    vln_mail_conf_ctx_t      *ctx;
    vln_str_t                 addr_text;
    unsigned                  ssl:1;
    unsigned                  proxy_protocol:1;
} vln_mail_addr_conf_t;

typedef struct {
    in_addr_t                 addr;
    vln_mail_addr_conf_t      conf;
} vln_mail_in_addr_t;

typedef struct {
    struct in6_addr           addr6;
    vln_mail_addr_conf_t      conf;
} vln_mail_in6_addr_t;

/* A listening socket's servers field. */
typedef struct {
    void                     *addrs;
    vln_uint_t                naddrs;
} vln_mail_port_t;

/* Configuration time: the addresses of one family and port. */
typedef struct {
    int                       family;
    in_port_t                 port;
    vln_array_t               addrs;      /* of vln_mail_listen_t */
} vln_mail_conf_port_t;


typedef struct {
    vln_array_t               servers;    /* of vln_mail_core_srv_conf_t * */
    vln_array_t               listen;     /* of vln_mail_listen_t */
} vln_mail_core_main_conf_t;


typedef struct {
    vln_mail_protocol_t      *protocol;

    vln_msec_t                timeout;
    vln_msec_t                resolver_timeout;

    vln_uint_t                max_errors;

    vln_str_t                 server_name;

    u_char                   *file_name;
    vln_uint_t                line;

    vln_resolver_t           *resolver;
    vln_log_t                *error_log;

    vln_mail_conf_ctx_t      *ctx;

    unsigned                  listen:1;
} vln_mail_core_srv_conf_t;


typedef void (*vln_mail_init_session_pt)(vln_mail_session_t *s,
    vln_connection_t *c);
typedef void (*vln_mail_init_protocol_pt)(vln_event_t *rev);
typedef void (*vln_mail_auth_state_pt)(vln_event_t *rev);
typedef vln_int_t (*vln_mail_parse_command_pt)(vln_mail_session_t *s);


struct vln_mail_protocol_s {
    vln_str_t                   name;
    vln_str_t                   alpn;
    in_port_t                   port[4];
    vln_uint_t                  type;

    vln_mail_init_session_pt    init_session;
    vln_mail_init_protocol_pt   init_protocol;
    vln_mail_parse_command_pt   parse_command;
    vln_mail_auth_state_pt      auth_state;

    vln_str_t                   internal_server_error;
    vln_str_t                   cert_error;
    vln_str_t                   no_cert;
};


struct vln_mail_session_s {
    uint32_t                    signature;      /* "MAIL" */

    vln_connection_t           *connection;

    vln_str_t                   out;
    vln_buf_t                  *buffer;

    void                      **ctx;
    void                      **main_conf;
    void                      **srv_conf;

    vln_resolver_ctx_t         *resolver_ctx;

    vln_mail_proxy_ctx_t       *proxy;

    vln_uint_t                  mail_state;

    unsigned                    ssl:1;
    unsigned                    protocol:3;
    unsigned                    blocked:1;
    unsigned                    quit:1;
    unsigned                    quoted:1;
    unsigned                    backslash:1;
    unsigned                    no_sync_literal:1;
    unsigned                    starttls:1;
    unsigned                    esmtp:1;
    unsigned                    auth_method:3;
    unsigned                    auth_wait:1;

    vln_str_t                   login;
    vln_str_t                   passwd;

    vln_str_t                   salt;
    vln_str_t                   tag;
    vln_str_t                   tagged_line;
    vln_str_t                   text;

    vln_str_t                  *addr_text;
    vln_str_t                   host;
    vln_str_t                   smtp_helo;
    vln_str_t                   smtp_from;
    vln_str_t                   smtp_to;

    vln_str_t                   cmd;

    vln_uint_t                  command;
    vln_array_t                 args;           /* of vln_str_t */

    vln_uint_t                  errors;
    vln_uint_t                  login_attempt;

    /* the command parsers' state */
    vln_uint_t                  state;
    u_char                     *tag_start;
    u_char                     *cmd_start;
    u_char                     *arg_start;
    vln_uint_t                  literal_len;
};


typedef struct {
    vln_str_t                  *client;
    vln_mail_session_t         *session;
} vln_mail_log_ctx_t;


/* The TLS settings of a server (vln_mail_ssl_module). */
typedef struct {
    vln_ssl_t                   ssl;        /* ctx null: no TLS */

    vln_flag_t                  prefer_server_ciphers;
    vln_flag_t                  certificate_compression;

    vln_uint_t                  starttls;
    vln_uint_t                  listen;

    vln_uint_t                  protocols;
    vln_uint_t                  verify;
    vln_uint_t                  verify_depth;

    ssize_t                     builtin_session_cache;
    vln_time_sec_t              session_timeout;

    vln_array_t                *certificates;
    vln_array_t                *certificate_keys;

    vln_str_t                   dhparam;
    vln_str_t                   ecdh_curve;
    vln_str_t                   client_certificate;
    vln_str_t                   trusted_certificate;
    vln_str_t                   crl;
    vln_str_t                   ciphers;

    vln_array_t                *passwords;
    vln_array_t                *conf_commands;

    vln_shm_zone_t             *shm_zone;

    vln_flag_t                  session_tickets;
    vln_array_t                *session_ticket_keys;

    u_char                     *file;
    vln_uint_t                  line;
} vln_mail_ssl_conf_t;


typedef struct {
    vln_array_t                *from;       /* of vln_cidr_t */
} vln_mail_realip_srv_conf_t;


/* The proxy module's settings, read by the protocol modules too. */
typedef struct {
    vln_flag_t                  enable;
    vln_flag_t                  pass_error_message;
    vln_flag_t                  xclient;
    vln_flag_t                  smtp_auth;
    vln_flag_t                  proxy_protocol;
    size_t                      buffer_size;
    vln_msec_t                  timeout;
} vln_mail_proxy_conf_t;


#define vln_mail_get_module_ctx(s, module)     (s)->ctx[module.ctx_index]
#define vln_mail_set_ctx(s, c, module)         s->ctx[module.ctx_index] = c;
#define vln_mail_delete_ctx(s, module)         s->ctx[module.ctx_index] = NULL;

#define vln_mail_get_module_main_conf(s, module)                              \
    (s)->main_conf[module.ctx_index]
#define vln_mail_get_module_srv_conf(s, module)                               \
    (s)->srv_conf[module.ctx_index]

#define vln_mail_conf_get_module_main_conf(cf, module)                        \
    ((vln_mail_conf_ctx_t *) cf->ctx)->main_conf[module.ctx_index]
#define vln_mail_conf_get_module_srv_conf(cf, module)                         \
    ((vln_mail_conf_ctx_t *) cf->ctx)->srv_conf[module.ctx_index]


/* vln_cpymem for texts that may be empty with no data (an unset login
 * or password): nothing is copied from a null pointer. */
static inline u_char *
vln_mail_cpymem(u_char *dst, const void *src, size_t n)
{
    return n ? vln_cpymem(dst, src, n) : dst;
}


extern vln_uint_t    vln_mail_max_module;
extern vln_module_t  vln_mail_module;
extern vln_module_t  vln_mail_core_module;
extern vln_module_t  vln_mail_ssl_module;
extern vln_module_t  vln_mail_pop3_module;
extern vln_module_t  vln_mail_imap_module;
extern vln_module_t  vln_mail_smtp_module;
extern vln_module_t  vln_mail_auth_http_module;
extern vln_module_t  vln_mail_proxy_module;
extern vln_module_t  vln_mail_realip_module;


/* Block end: the listening sockets of every listen address (grouped by
 * family and port, bound addresses with their own socket).  VLN_OK or
 * VLN_ERROR after logging. */
vln_int_t vln_mail_optimize_servers(vln_conf_t *cf,
    vln_mail_core_main_conf_t *cmcf);

/* The listening handler of every mail socket; c may also come already
 * accepted from elsewhere (its listening record must be a mail one).
 * Closes c on any failure. */
void vln_mail_init_connection(vln_connection_t *c);

/* Write handler: sends s->out; closes after it when quit is set. */
void vln_mail_send(vln_event_t *wev);

/* Receives and parses one command line.  VLN_OK, VLN_AGAIN, VLN_ERROR
 * (the connection is closed), VLN_MAIL_PARSE_INVALID_COMMAND or
 * VLN_IMAP_NEXT. */
vln_int_t vln_mail_read_command(vln_mail_session_t *s, vln_connection_t *c);

/* Hands the collected credentials to the authentication request. */
void vln_mail_auth(vln_mail_session_t *s, vln_connection_t *c);

/* Makes s->salt, "<random.time@server_name>\r\n".  VLN_OK or VLN_ERROR. */
vln_int_t vln_mail_salt(vln_mail_session_t *s, vln_connection_t *c,
    vln_mail_core_srv_conf_t *cscf);

/* Whether c is not under TLS while the server says "starttls only". */
vln_int_t vln_mail_starttls_only(vln_mail_session_t *s, vln_connection_t *c);

/* STLS/STARTTLS: VLN_OK with the buffer emptied and the handshake due
 * after the reply, or VLN_MAIL_PARSE_INVALID_COMMAND under TLS or with
 * starttls off. */
vln_int_t vln_mail_starttls_command(vln_mail_session_t *s,
    vln_connection_t *c);

/* Read handler after an STLS/STARTTLS reply: starts the handshake. */
void vln_mail_starttls_handler(vln_event_t *rev);

/* Chooses the SASL method of an AUTH command: a VLN_MAIL_AUTH_* code,
 * VLN_DONE (an initial response was decoded), VLN_ERROR or
 * VLN_MAIL_PARSE_INVALID_COMMAND. */
vln_int_t vln_mail_auth_parse(vln_mail_session_t *s, vln_connection_t *c);

/* SASL decoding of argument n into login and passwd: VLN_OK or VLN_DONE
 * as described, VLN_MAIL_PARSE_INVALID_COMMAND for bad data (including
 * a login or password holding CR, LF or NUL), VLN_ERROR for memory. */
vln_int_t vln_mail_auth_plain(vln_mail_session_t *s, vln_connection_t *c,
    vln_uint_t n);
vln_int_t vln_mail_auth_login_username(vln_mail_session_t *s,
    vln_connection_t *c, vln_uint_t n);
vln_int_t vln_mail_auth_login_password(vln_mail_session_t *s,
    vln_connection_t *c);
vln_int_t vln_mail_auth_cram_md5_salt(vln_mail_session_t *s,
    vln_connection_t *c, const char *prefix, size_t len);
vln_int_t vln_mail_auth_cram_md5(vln_mail_session_t *s, vln_connection_t *c);
vln_int_t vln_mail_auth_external(vln_mail_session_t *s, vln_connection_t *c,
    vln_uint_t n);

/* Whether a login or password text may go to the authentication server
 * and a backend: it must hold no CR, LF or NUL. */
vln_uint_t vln_mail_safe_credential(vln_str_t *text);

/* Copies src into dst from c's pool; VLN_OK or VLN_ERROR. */
vln_int_t vln_mail_copy_str(vln_connection_t *c, vln_str_t *dst,
    vln_str_t *src);

/* Sends the protocol's internal-error reply, then closes. */
void vln_mail_session_internal_server_error(vln_mail_session_t *s);

/* Closes c (after the TLS shutdown) and destroys its pool. */
void vln_mail_close_connection(vln_connection_t *c);

/* The log handler of mail connections. */
u_char *vln_mail_log_error(vln_log_t *log, u_char *buf, size_t len);

/* The protocol record of the session's server. */
vln_mail_protocol_t *vln_mail_session_protocol(vln_mail_session_t *s);

/* The pre-login read cycle's common end: acts on rc (VLN_OK, VLN_DONE,
 * VLN_ERROR, VLN_MAIL_PARSE_INVALID_COMMAND) with invalid as the
 * invalid-command reply. */
void vln_mail_auth_state_done(vln_mail_session_t *s, vln_connection_t *c,
    vln_int_t rc, vln_str_t *invalid);

/* The pre-login read cycle's common start: VLN_OK with *rc set to the
 * result of vln_mail_read_command when the protocol must act, else
 * VLN_DONE (nothing to do now, or the connection was closed). */
vln_int_t vln_mail_auth_state_start(vln_event_t *rev, const char *proto,
    vln_int_t *rc);

/* The three command parsers (resumable over buffer pos..last). */
vln_int_t vln_mail_pop3_parse_command(vln_mail_session_t *s);
vln_int_t vln_mail_imap_parse_command(vln_mail_session_t *s);
vln_int_t vln_mail_smtp_parse_command(vln_mail_session_t *s);

/* Pre-login dialogues, for the delay after a failed login. */
void vln_mail_pop3_auth_state(vln_event_t *rev);
void vln_mail_imap_auth_state(vln_event_t *rev);
void vln_mail_smtp_auth_state(vln_event_t *rev);

/* What a protocol answers during SASL: its prompts, the prefix of the
 * CRAM-MD5 challenge, and its first SASL dialogue state; the others
 * follow in the order LOGIN user name, LOGIN password, PLAIN response,
 * CRAM-MD5 response, EXTERNAL identity. */
typedef struct {
    vln_str_t     plain;
    vln_str_t     username;
    vln_str_t     password;
    const char   *cram_prefix;
    size_t        cram_prefix_len;
    vln_uint_t    first_state;
} vln_mail_sasl_prompts_t;

/* The start of an AUTH/AUTHENTICATE command with arguments under the
 * server's methods: the prompt and state of the chosen method (VLN_OK),
 * VLN_DONE when an initial response was decoded, VLN_ERROR or
 * VLN_MAIL_PARSE_INVALID_COMMAND. */
vln_int_t vln_mail_auth_start(vln_mail_session_t *s, vln_connection_t *c,
    vln_uint_t methods, const vln_mail_sasl_prompts_t *prompts);

/* A SASL response line in one of the SASL states: VLN_OK after the user
 * name (the password prompt is set), VLN_DONE, VLN_ERROR or
 * VLN_MAIL_PARSE_INVALID_COMMAND. */
vln_int_t vln_mail_auth_continue(vln_mail_session_t *s, vln_connection_t *c,
    const vln_mail_sasl_prompts_t *prompts);

/* Greets: read handler init_protocol, the read timer, the greeting in
 * s->out sent. */
void vln_mail_greet(vln_mail_session_t *s, vln_connection_t *c,
    vln_event_handler_pt init_protocol);

/* The argument array and a command buffer of size bytes; VLN_ERROR
 * after the internal-error reply. */
vln_int_t vln_mail_alloc_buffer(vln_mail_session_t *s, vln_connection_t *c,
    size_t size);

/* The protocol's init_protocol: the buffer when missing, state 0, then
 * auth_state runs (a timed-out event closes). */
void vln_mail_init_protocol(vln_event_t *rev, size_t size,
    vln_event_handler_pt auth_state);

/* Whether the AUTH command's first argument names EXTERNAL, which the
 * protocols refuse before decoding when their server does not enable
 * it. */
vln_uint_t vln_mail_auth_is_external(vln_mail_session_t *s);

/* The authentication request and the backend. */
void vln_mail_auth_http_init(vln_mail_session_t *s);
void vln_mail_proxy_init(vln_mail_session_t *s, vln_addr_t *peer);

/* The trusted-sender check of a PROXY header.  VLN_OK or VLN_ERROR. */
vln_int_t vln_mail_realip_handler(vln_mail_session_t *s);

/* The setter of the capability directives: appends every argument to
 * the vln_str_t array at cmd->offset. */
char *vln_mail_capabilities(vln_conf_t *cf, vln_command_t *cmd, void *conf);

/* TLS of a session: start on c with the server's context. */
void vln_mail_tls_start(vln_mail_session_t *s, vln_connection_t *c);

#endif /* VLN_MAIL_H */
