/*
 * The TLS mode of the test build's protocol: test_ssl_* directives set
 * what the next "test_listen ... ssl" gets.
 */
#ifndef VLN_TEST_HANDLER_SSL_H
#define VLN_TEST_HANDLER_SSL_H

#if VLN_TEST_HANDLER

char *vln_test_ssl_certificate(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);
char *vln_test_ssl_set(vln_conf_t *cf, vln_command_t *cmd, void *conf);
char *vln_test_ssl_session_cache(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);
char *vln_test_ssl_ocsp_cache(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);

#define VLN_TEST_SSL_CMD(name, args, set)                                     \
    { vln_string(name), VLN_MAIN_CONF|VLN_DIRECT_CONF|(args), set, 0, 0,      \
      NULL }

/* The directives, listed in the test handler's own table. */
#define VLN_TEST_SSL_COMMANDS                                                 \
    VLN_TEST_SSL_CMD("test_ssl_certificate", VLN_CONF_TAKE2,                  \
                     vln_test_ssl_certificate),                               \
    VLN_TEST_SSL_CMD("test_ssl_password_file", VLN_CONF_TAKE1,                \
                     vln_test_ssl_set),                                       \
    VLN_TEST_SSL_CMD("test_ssl_protocols", VLN_CONF_1MORE, vln_test_ssl_set), \
    VLN_TEST_SSL_CMD("test_ssl_ciphers", VLN_CONF_TAKE1, vln_test_ssl_set),   \
    VLN_TEST_SSL_CMD("test_ssl_session_cache", VLN_CONF_TAKE12,               \
                     vln_test_ssl_session_cache),                             \
    VLN_TEST_SSL_CMD("test_ssl_session_timeout", VLN_CONF_TAKE1,              \
                     vln_test_ssl_set),                                       \
    VLN_TEST_SSL_CMD("test_ssl_session_tickets", VLN_CONF_TAKE1,              \
                     vln_test_ssl_set),                                       \
    VLN_TEST_SSL_CMD("test_ssl_session_ticket_key", VLN_CONF_TAKE1,           \
                     vln_test_ssl_set),                                       \
    VLN_TEST_SSL_CMD("test_ssl_verify_client", VLN_CONF_TAKE1,                \
                     vln_test_ssl_set),                                       \
    VLN_TEST_SSL_CMD("test_ssl_client_certificate", VLN_CONF_TAKE1,           \
                     vln_test_ssl_set),                                       \
    VLN_TEST_SSL_CMD("test_ssl_trusted_certificate", VLN_CONF_TAKE1,          \
                     vln_test_ssl_set),                                       \
    VLN_TEST_SSL_CMD("test_ssl_crl", VLN_CONF_TAKE1, vln_test_ssl_set),       \
    VLN_TEST_SSL_CMD("test_ssl_reject", VLN_CONF_TAKE1, vln_test_ssl_set),    \
    VLN_TEST_SSL_CMD("test_ssl_early_data", VLN_CONF_TAKE1,                   \
                     vln_test_ssl_set),                                       \
    VLN_TEST_SSL_CMD("test_ssl_buffer_size", VLN_CONF_TAKE1, vln_test_ssl_set),\
    VLN_TEST_SSL_CMD("test_ssl_handshake_timeout", VLN_CONF_TAKE1,            \
                     vln_test_ssl_set),                                       \
    VLN_TEST_SSL_CMD("test_ssl_stapling", VLN_CONF_TAKE1, vln_test_ssl_set),  \
    VLN_TEST_SSL_CMD("test_ssl_stapling_file", VLN_CONF_TAKE1,                \
                     vln_test_ssl_set),                                       \
    VLN_TEST_SSL_CMD("test_ssl_stapling_responder", VLN_CONF_TAKE1,           \
                     vln_test_ssl_set),                                       \
    VLN_TEST_SSL_CMD("test_ssl_stapling_verify", VLN_CONF_TAKE1,              \
                     vln_test_ssl_set),                                       \
    VLN_TEST_SSL_CMD("test_ssl_ocsp", VLN_CONF_TAKE1, vln_test_ssl_set),      \
    VLN_TEST_SSL_CMD("test_ssl_ocsp_responder", VLN_CONF_TAKE1,               \
                     vln_test_ssl_set),                                       \
    VLN_TEST_SSL_CMD("test_ssl_ocsp_cache", VLN_CONF_TAKE1,                   \
                     vln_test_ssl_ocsp_cache)

/* The settings as they stand in the configuration being read. */
void *vln_test_ssl_create_conf(vln_cycle_t *cycle);

/* A TLS context from the settings given so far; null after a message. */
vln_ssl_t *vln_test_ssl_listen(vln_conf_t *cf);

/* Runs the handshake on c, then serve(c); c is closed on failure. */
void vln_test_ssl_start(vln_connection_t *c, vln_ssl_t *ssl,
    vln_connection_handler_pt serve, vln_connection_handler_pt done);

/* Ends TLS on c and then runs close(c), now or once it is done. */
void vln_test_ssl_close(vln_connection_t *c, vln_connection_handler_pt done);

/*
 * The answer to "vars NAME...": head (nhead bytes), then one
 * "NAME=VALUE" line each (CR LF), newlines in values written as "\n".
 * Null on failure.
 */
u_char *vln_test_ssl_vars(vln_connection_t *c, u_char *head, size_t nhead,
    u_char *names, size_t len, size_t *n);

#endif

#endif /* VLN_TEST_HANDLER_SSL_H */
