/*
 * What the TLS layer's own files share and nobody else calls.
 */
#ifndef VLN_EVENT_OPENSSL_INTERNAL_H
#define VLN_EVENT_OPENSSL_INTERNAL_H

#include "vln_event_openssl.h"

/* The library callbacks every context gets. */
void vln_ssl_info_callback(const SSL *ssl, int where, int ret);
int vln_ssl_verify_callback(int ok, X509_STORE_CTX *x509_store);

/* The client side's new-session callback. */
int vln_ssl_new_client_session(SSL *ssl_conn, SSL_SESSION *sess);

/* Completes name against the configuration prefix of cf's cycle; the
 * result is NUL-terminated.  VLN_OK or VLN_ERROR. */
vln_int_t vln_ssl_full_name(vln_conf_t *cf, vln_str_t *name);

/* Drops a stack of certificates or CRLs with every element. */
void vln_ssl_free_x509_stack(STACK_OF(X509) *chain);

/* The time the library works with, from the server's time cache. */
vln_time_sec_t vln_ssl_now(void);

/* The bytes in lower-case hex, in pool.  VLN_OK or VLN_ERROR. */
vln_int_t vln_ssl_hex_value(vln_pool_t *pool, vln_str_t *s,
    const u_char *bytes, size_t len);

/* Ticket keys: the layout of key material (48 or 80 bytes), the
 * rotation of shared keys at now (VLN_OK or VLN_ERROR), and the key a
 * ticket's 16-byte name selects (null: none that may decrypt). */
void vln_ssl_ticket_key_fill(vln_ssl_ticket_key_t *key, u_char *buf,
    size_t size);
vln_int_t vln_ssl_rotate_ticket_keys(vln_connection_t *c, SSL_CTX *ssl_ctx,
    vln_array_t *keys, vln_time_sec_t now);
vln_ssl_ticket_key_t *vln_ssl_ticket_key_find(vln_array_t *keys,
    const u_char *name, vln_uint_t *index);

/* The start of a layer zone's init: VLN_DONE when the zone's root is
 * taken from the previous cycle (data) or an existing mapping, VLN_OK
 * when the caller makes it. */
vln_int_t vln_ssl_zone_adopt(vln_shm_zone_t *shm_zone, void *data);

/* The zone's log context " in WHAT \"NAME\"", the "no memory" state
 * cleared; VLN_OK or VLN_ERROR. */
vln_int_t vln_ssl_zone_log_ctx(vln_shm_zone_t *shm_zone, const char *what);

#endif /* VLN_EVENT_OPENSSL_INTERNAL_H */
