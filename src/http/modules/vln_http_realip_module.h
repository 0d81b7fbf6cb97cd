/*
 * The real client address: a trusted proxy's report of the address it
 * serves replaces the connection's own for one request.  The swap and
 * its undoing take no request, so the stream twin shares them.
 */
#ifndef VLN_HTTP_REALIP_MODULE_H
#define VLN_HTTP_REALIP_MODULE_H

#include "vln_http.h"

/* What the connection had before the swap; the data of the cleanup. */
typedef struct {
    vln_connection_t   *connection;
    struct sockaddr    *sockaddr;
    socklen_t           socklen;
    vln_str_t           addr_text;
} vln_http_realip_ctx_t;

/*
 * Puts addr (with its text made here, without port, in c's pool) into c
 * and keeps the connection's own address in ctx.  VLN_OK, or VLN_ERROR
 * (no text for the address, memory) with c left alone.
 */
vln_int_t vln_http_realip_swap(vln_connection_t *c, vln_addr_t *addr,
    vln_http_realip_ctx_t *ctx);

/* Gives the connection of ctx back the address it had before the swap;
 * a pool cleanup handler. */
void vln_http_realip_cleanup(void *data);

/*
 * Adds set_real_ip_from's value (an address, a network or a host name
 * resolved now into exact entries) to *from, an array of vln_cidr_t made
 * on first use.  VLN_CONF_OK or VLN_CONF_ERROR, logged.
 */
char *vln_http_realip_add_from(vln_conf_t *cf, vln_array_t **from,
    vln_str_t *value);

#endif /* VLN_HTTP_REALIP_MODULE_H */
