/*
 * The TLS settings of HTTP servers: the server-level record of
 * vln_http_ssl_module, the context each server builds from it, and the
 * callbacks installed on that context (server choice by the ClientHello's
 * name, ALPN).
 */
#ifndef VLN_HTTP_SSL_MODULE_H
#define VLN_HTTP_SSL_MODULE_H

#include "vln_http.h"
#include "vln_event_openssl.h"


/* ssl_verify_client */
#define VLN_HTTP_SSL_VERIFY_OFF           0
#define VLN_HTTP_SSL_VERIFY_ON            1
#define VLN_HTTP_SSL_VERIFY_OPTIONAL      2
#define VLN_HTTP_SSL_VERIFY_OPTIONAL_NOCA 3

/* ssl_ocsp */
#define VLN_HTTP_SSL_OCSP_OFF             0
#define VLN_HTTP_SSL_OCSP_ON              1
#define VLN_HTTP_SSL_OCSP_LEAF            2


typedef struct {
    vln_ssl_t              ssl;     /* ctx null: the server has no TLS */

    vln_flag_t             prefer_server_ciphers;
    vln_flag_t             certificate_compression;
    vln_flag_t             early_data;
    vln_flag_t             reject_handshake;

    vln_uint_t             protocols;      /* 0x01 marks a given mask */

    vln_uint_t             verify;
    vln_uint_t             verify_depth;

    size_t                 buffer_size;

    ssize_t                builtin_session_cache;

    vln_time_sec_t         session_timeout;

    vln_array_t           *certificates;      /* of vln_str_t */
    vln_array_t           *certificate_keys;

    /* names with variables, compiled once complex values exist */
    vln_array_t           *certificate_values;
    vln_array_t           *certificate_key_values;

    vln_ssl_cache_t       *certificate_cache;

    vln_str_t              dhparam;
    vln_str_t              ecdh_curve;
    vln_str_t              client_certificate;
    vln_str_t              trusted_certificate;
    vln_str_t              crl;

    vln_str_t              ciphers;

    vln_array_t           *ech_files;
    vln_array_t           *passwords;
    vln_array_t           *conf_commands;     /* of vln_keyval_t */

    vln_shm_zone_t        *shm_zone;

    vln_flag_t             session_tickets;
    vln_array_t           *session_ticket_keys;

    vln_uint_t             ocsp;
    vln_str_t              ocsp_responder;
    vln_shm_zone_t        *ocsp_cache_zone;

    vln_flag_t             stapling;
    vln_flag_t             stapling_verify;
    vln_str_t              stapling_file;
    vln_str_t              stapling_responder;

    u_char                *file;        /* of the server block, for -t */
    vln_uint_t             line;
} vln_http_ssl_srv_conf_t;


extern vln_module_t  vln_http_ssl_module;


/*
 * What is shared with the stream TLS module, whose server record begins
 * with a vln_http_ssl_srv_conf_t (so the directive handlers below take
 * either): the directive rows, the merge, the listen check, the server
 * choice by name, the variable certificates, the client check and the
 * variables.
 */

extern vln_conf_bitmask_t  vln_http_ssl_protocols[];
extern vln_conf_enum_t     vln_http_ssl_verify[];
extern vln_conf_enum_t     vln_http_ssl_ocsp_modes[];

/*
 * The rows of the directives both kinds of server have.  CMD(name,
 * arguments, handler, field of vln_http_ssl_srv_conf_t, post); tag is
 * the owner of the session cache zones the level declares.
 */
#define VLN_HTTP_SSL_SHARED_COMMANDS(CMD, tag)                                \
    CMD("ssl_certificate", VLN_CONF_TAKE1,                                    \
        vln_conf_set_str_array_slot, certificates, NULL),                     \
    CMD("ssl_certificate_key", VLN_CONF_TAKE1,                                \
        vln_conf_set_str_array_slot, certificate_keys, NULL),                 \
    CMD("ssl_certificate_cache", VLN_CONF_TAKE123,                            \
        vln_http_ssl_certificate_cache, certificate_cache, NULL),             \
    CMD("ssl_ech_file", VLN_CONF_TAKE1,                                       \
        vln_conf_set_str_array_slot, ech_files, NULL),                        \
    CMD("ssl_password_file", VLN_CONF_TAKE1,                                  \
        vln_http_ssl_password_file, passwords, NULL),                         \
    CMD("ssl_certificate_compression", VLN_CONF_FLAG,                         \
        vln_conf_set_flag_slot, certificate_compression, NULL),               \
    CMD("ssl_dhparam", VLN_CONF_TAKE1,                                        \
        vln_conf_set_str_slot, dhparam, NULL),                                \
    CMD("ssl_ecdh_curve", VLN_CONF_TAKE1,                                     \
        vln_conf_set_str_slot, ecdh_curve, NULL),                             \
    CMD("ssl_protocols", VLN_CONF_1MORE,                                      \
        vln_conf_set_bitmask_slot, protocols, vln_http_ssl_protocols),        \
    CMD("ssl_ciphers", VLN_CONF_TAKE1,                                        \
        vln_conf_set_str_slot, ciphers, NULL),                                \
    CMD("ssl_verify_client", VLN_CONF_TAKE1,                                  \
        vln_conf_set_enum_slot, verify, vln_http_ssl_verify),                 \
    CMD("ssl_verify_depth", VLN_CONF_TAKE1,                                   \
        vln_conf_set_num_slot, verify_depth, NULL),                           \
    CMD("ssl_client_certificate", VLN_CONF_TAKE1,                             \
        vln_conf_set_str_slot, client_certificate, NULL),                     \
    CMD("ssl_trusted_certificate", VLN_CONF_TAKE1,                            \
        vln_conf_set_str_slot, trusted_certificate, NULL),                    \
    CMD("ssl_prefer_server_ciphers", VLN_CONF_FLAG,                           \
        vln_conf_set_flag_slot, prefer_server_ciphers, NULL),                 \
    CMD("ssl_session_cache", VLN_CONF_TAKE12,                                 \
        vln_http_ssl_session_cache, builtin_session_cache, tag),              \
    CMD("ssl_session_tickets", VLN_CONF_FLAG,                                 \
        vln_conf_set_flag_slot, session_tickets, NULL),                       \
    CMD("ssl_session_ticket_key", VLN_CONF_TAKE1,                             \
        vln_conf_set_str_array_slot, session_ticket_keys, NULL),              \
    CMD("ssl_session_timeout", VLN_CONF_TAKE1,                                \
        vln_conf_set_sec_slot, session_timeout, NULL),                        \
    CMD("ssl_crl", VLN_CONF_TAKE1,                                            \
        vln_conf_set_str_slot, crl, NULL),                                    \
    CMD("ssl_ocsp", VLN_CONF_TAKE1,                                           \
        vln_conf_set_enum_slot, ocsp, vln_http_ssl_ocsp_modes),               \
    CMD("ssl_ocsp_responder", VLN_CONF_TAKE1,                                 \
        vln_conf_set_str_slot, ocsp_responder, NULL),                         \
    CMD("ssl_ocsp_cache", VLN_CONF_TAKE1,                                     \
        vln_http_ssl_ocsp_cache, ocsp_cache_zone, NULL),                      \
    CMD("ssl_stapling", VLN_CONF_FLAG,                                        \
        vln_conf_set_flag_slot, stapling, NULL),                              \
    CMD("ssl_stapling_file", VLN_CONF_TAKE1,                                  \
        vln_conf_set_str_slot, stapling_file, NULL),                          \
    CMD("ssl_stapling_responder", VLN_CONF_TAKE1,                             \
        vln_conf_set_str_slot, stapling_responder, NULL),                     \
    CMD("ssl_stapling_verify", VLN_CONF_FLAG,                                 \
        vln_conf_set_flag_slot, stapling_verify, NULL),                       \
    CMD("ssl_conf_command", VLN_CONF_TAKE2,                                   \
        vln_conf_set_keyval_slot, conf_commands, NULL),                       \
    CMD("ssl_reject_handshake", VLN_CONF_FLAG,                                \
        vln_conf_set_flag_slot, reject_handshake, NULL)


/* Sets every field of sscf to "not given" (the record zeroed first). */
void vln_http_ssl_init_srv_conf(vln_conf_t *cf, vln_http_ssl_srv_conf_t *sscf);


/* What the merge does differently for each kind of server. */
typedef struct {
    /* installs the per-connection callbacks on conf's new context */
    char        *(*callbacks)(vln_conf_t *cf, vln_http_ssl_srv_conf_t *conf);

    /* compiles certificate and key names with variables: an array of
     * complex values, or null after a message */
    vln_array_t *(*compile)(vln_conf_t *cf, vln_array_t *names);

    /* the library's certificate callback of such a server (arg: conf) */
    int          (*certificate)(SSL *ssl_conn, void *arg);

    const char   *session_context;

    /* the context keeps the configuration, the send buffer size and the
     * early data setting (HTTP) */
    unsigned      http:1;
} vln_http_ssl_merge_ops_t;

/*
 * Merges conf with the enclosing level prev and builds conf's context
 * (none when conf has no certificate and does not reject handshakes).
 * VLN_CONF_OK or VLN_CONF_ERROR after a message.
 */
char *vln_http_ssl_merge(vln_conf_t *cf, vln_http_ssl_srv_conf_t *prev,
    vln_http_ssl_srv_conf_t *conf, const vln_http_ssl_merge_ops_t *ops);

/* Gives the stapling and OCSP requests of conf's context resolver.
 * VLN_OK or VLN_ERROR. */
vln_int_t vln_http_ssl_set_resolvers(vln_conf_t *cf,
    vln_http_ssl_srv_conf_t *conf, vln_resolver_t *resolver,
    vln_msec_t timeout);

/*
 * The check of one TLS listening address: dflt (its default server), or
 * with dflt rejecting handshakes each of the n servers (get gives the
 * record of servers[i]), must have certificates.  VLN_OK, or VLN_ERROR
 * after "no \"ssl_certificate\" is defined ...".
 */
vln_int_t vln_http_ssl_check_servers(vln_conf_t *cf,
    vln_http_ssl_srv_conf_t *dflt, void **servers, vln_uint_t n,
    vln_http_ssl_srv_conf_t *(*get)(void *server));

/*
 * The server choice of one connection for vln_http_ssl_servername_run:
 * host is the name the client sent (null: none, or empty).  Switches c
 * to the server it names, if any (vln_http_ssl_switch), and sets
 * *chosen to the record of the connection's server then.  VLN_OK, or
 * VLN_ERROR for alert 80.
 */
typedef vln_int_t (*vln_http_ssl_choose_pt)(vln_connection_t *c,
    vln_str_t *host, vln_http_ssl_srv_conf_t **chosen);

/* The steps around a choice: renegotiation (100), the name done once,
 * a refused handshake and its name (112).  As vln_http_ssl_servername. */
int vln_http_ssl_servername_run(SSL *ssl_conn, int *ad, vln_str_t *name,
    vln_http_ssl_choose_pt choose);

/* Moves c's TLS object to the context of sscf (when it has one) with its
 * verification settings and options; no renegotiation.  VLN_OK or
 * VLN_ERROR. */
vln_int_t vln_http_ssl_switch(vln_connection_t *c,
    vln_http_ssl_srv_conf_t *sscf);

/*
 * The ALPN choice of c: the first protocol of srv (wire form) that the
 * client's list in offers, with the debug lines.  SSL_TLSEXT_ERR_OK or
 * SSL_TLSEXT_ERR_ALERT_FATAL.
 */
int vln_http_ssl_alpn_choose(vln_connection_t *c, const unsigned char **out,
    unsigned char *outlen, const unsigned char *srv, unsigned int srvlen,
    const unsigned char *in, unsigned int inlen);

/* Evaluates a certificate or key name: value (an element of
 * certificate_values) into *out, NUL-terminated.  VLN_OK or VLN_ERROR. */
typedef vln_int_t (*vln_http_ssl_eval_pt)(void *data, void *value,
    vln_str_t *out);

/* Loads every certificate and key of conf into c, names evaluated by
 * eval(data, ...), from pool.  VLN_OK or VLN_ERROR. */
vln_int_t vln_http_ssl_load_certificates(vln_connection_t *c,
    vln_pool_t *pool, vln_http_ssl_srv_conf_t *conf, vln_http_ssl_eval_pt eval,
    void *data);

/*
 * The client certificate check after the handshake for the verify mode
 * verify (not off), with its info messages.  VLN_OK; VLN_DECLINED when
 * a required certificate is missing; VLN_ERROR when it does not verify.
 * A failure also drops the session from the caches.
 */
vln_int_t vln_http_ssl_verify_client(vln_connection_t *c, vln_uint_t verify);


/* One $ssl_* variable: its name, the TLS layer's getter, whether the
 * library's own text is taken (no copy) and whether only HTTP has it. */
typedef struct {
    vln_str_t              name;
    vln_ssl_variable_pt    get;
    unsigned               text:1;
    unsigned               nocacheable:1;
    unsigned               http_only:1;
} vln_http_ssl_var_t;

/* The list, ended by an empty name. */
extern vln_http_ssl_var_t  vln_http_ssl_var_list[];

/* The value of var on c (getters computing from pool): not found on a
 * plain connection or for an empty result.  VLN_OK or VLN_ERROR. */
vln_int_t vln_http_ssl_var_value(vln_connection_t *c, vln_pool_t *pool,
    vln_http_ssl_var_t *var, vln_variable_value_t *v);


/* The ALPN preference lists: with and without HTTP/2. */
#define VLN_HTTP_ALPN_H2    "\x02h2\x08http/1.1\x08http/1.0\x08http/0.9"
#define VLN_HTTP_ALPN_H1    "\x08http/1.1\x08http/1.0\x08http/0.9"

/*
 * The library's ALPN selection callback: the first protocol of the
 * server's list (with "h2" only where HTTP/2 is on) that the client
 * offers; none is a fatal alert.  SSL_TLSEXT_ERR_OK or
 * SSL_TLSEXT_ERR_ALERT_FATAL.
 */
int vln_http_ssl_alpn_select(SSL *ssl_conn, const unsigned char **out,
    unsigned char *outlen, const unsigned char *in, unsigned int inlen,
    void *arg);

/*
 * Chooses the virtual server of a TLS connection by the name the
 * ClientHello carries (name, or the library's server-name extension when
 * name is null or has no data) and switches the connection to that
 * server's context.  SSL_TLSEXT_ERR_OK, or SSL_TLSEXT_ERR_ALERT_FATAL
 * with *ad set: 100 on renegotiation, 80 on an internal failure, 112
 * when the chosen server rejects handshakes.
 */
int vln_http_ssl_servername(SSL *ssl_conn, int *ad, vln_str_t *name);

/*
 * The server-level TLS record of the server whose level records are
 * srv_conf.
 */
#define vln_http_ssl_srv_conf(srv_conf)                                       \
    ((vln_http_ssl_srv_conf_t *) (srv_conf)[vln_http_ssl_module.ctx_index])

/*
 * The library's certificate callback of a server whose certificate or
 * key names hold variables (arg: its vln_http_ssl_srv_conf_t): evaluates
 * them in a request of the connection's own and loads them.  1, or 0 to
 * fail the handshake.
 */
int vln_http_ssl_certificate(SSL *ssl_conn, void *arg);

/* Compiles the certificate or key names into HTTP complex values
 * (NUL-terminated).  The array, or null after a message. */
vln_array_t *vln_http_ssl_compile_names(vln_conf_t *cf, vln_array_t *names);

/* Registers the 28 $ssl_* variables (vln_http_ssl_module_vars.cpp).
 * VLN_OK or VLN_ERROR. */
vln_int_t vln_http_ssl_add_variables(vln_conf_t *cf);

/* The particular directive handlers (vln_http_ssl_module_args.cpp). */
char *vln_http_ssl_password_file(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);
char *vln_http_ssl_session_cache(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);
char *vln_http_ssl_ocsp_cache(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);
char *vln_http_ssl_certificate_cache(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);

#endif /* VLN_HTTP_SSL_MODULE_H */
