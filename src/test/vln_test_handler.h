/*
 * What the test build's protocol shares between its files: the
 * configuration of the module, the record of a listening address, and
 * the resolver its TLS listeners use for OCSP.
 */
#ifndef VLN_TEST_HANDLER_H
#define VLN_TEST_HANDLER_H

#include "vln_core.h"

#if VLN_TEST_HANDLER

#include "vln_resolver.h"

#define VLN_TEST_FIXED        0
#define VLN_TEST_HOLD         1

/* The resolver of the test listeners of the configuration being read
 * (the module's own record holds the TLS settings). */
typedef struct {
    vln_resolver_t         *resolver;
    vln_msec_t              resolver_timeout;
    unsigned                resolver_set:1;
} vln_test_conf_t;

typedef struct {
    vln_uint_t              mode;
    vln_str_t               text;
    vln_ssl_t              *ssl;        /* "ssl": TLS first */
} vln_test_listen_t;


/* "test_resolver ADDRESS... [valid=] [ipv4=] [ipv6=]" and
 * "test_resolver_timeout TIME" */
char *vln_test_resolver(vln_conf_t *cf, vln_command_t *cmd, void *conf);
char *vln_test_resolver_timeout(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);

/* The resolver settings of the cycle being configured, made on first use
 * with a resolver without name servers and a 30 s timeout; null when
 * memory is refused. */
vln_test_conf_t *vln_test_get_conf(vln_conf_t *cf);

/* A listening record for addr (from the directive being read) that
 * serves tl.  VLN_CONF_OK, or VLN_CONF_ERROR after an emerg message. */
char *vln_test_add_listening(vln_conf_t *cf, vln_str_t *addr,
    vln_test_listen_t *tl);

/* The protocol entry of every test listener. */
void vln_test_init_connection(vln_connection_t *c);

/* Closes an accepted test connection with its pool. */
void vln_test_close(vln_connection_t *c);

#endif /* VLN_TEST_HANDLER */

#endif /* VLN_TEST_HANDLER_H */
