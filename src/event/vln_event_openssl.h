/*
 * The TLS layer over OpenSSL.
 */
#ifndef VLN_EVENT_OPENSSL_H
#define VLN_EVENT_OPENSSL_H

#include "vln_core.h"

/*
 * Starts the library once per process, before the first cycle: reads the
 * library's own configuration file (section "velno") only when
 * OPENSSL_CONF is set.  VLN_OK, or VLN_ERROR after an alert on log.
 */
vln_int_t vln_ssl_init(vln_log_t *log);

#endif /* VLN_EVENT_OPENSSL_H */
