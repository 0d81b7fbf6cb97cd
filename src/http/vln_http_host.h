/*
 * The host check shared by HTTP and the TLS layer.
 */
#ifndef VLN_HTTP_HOST_H
#define VLN_HTTP_HOST_H

#include "vln_core.h"

/*
 * Validates the host in *host: VLN_OK with *host shortened to the host
 * part (port and a final dot dropped), lower-cased into a new string of
 * pool when it had capitals or always_copy is set, and *port set when
 * port is not null (0 for none); VLN_DECLINED for an invalid host;
 * VLN_ERROR when memory is refused.
 */
vln_int_t vln_http_validate_host(vln_str_t *host, in_port_t *port,
    vln_pool_t *pool, vln_uint_t always_copy);

#endif /* VLN_HTTP_HOST_H */
