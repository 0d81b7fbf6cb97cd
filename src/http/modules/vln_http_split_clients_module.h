/*
 * The split of hash space among the parts of a `split_clients` block.
 */
#ifndef VLN_HTTP_SPLIT_CLIENTS_MODULE_H
#define VLN_HTTP_SPLIT_CLIENTS_MODULE_H

#include "vln_http.h"

/*
 * Turns n part sizes in hundredths of a percent (0 for "*") into the
 * upper bounds of their hashes in place: a part takes the hashes below
 * its bound, 0 meaning every remaining hash (a "*" or the part that
 * completes 100%).  0 after logging when the sizes pass 100%, else 1.
 */
uint32_t vln_http_split_clients_thresholds(vln_conf_t *cf, uint32_t *percent,
    vln_uint_t n);

#endif /* VLN_HTTP_SPLIT_CLIENTS_MODULE_H */
