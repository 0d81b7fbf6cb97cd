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

/* A part of a block: its share, then its bound, and its value. */
typedef struct {
    /* hundredths of a percent while read (0 for "*"), then the upper
     * bound of the part's hashes (0: every remaining hash) */
    uint32_t                    percent;
    vln_variable_value_t        value;
} vln_http_split_clients_part_t;

/*
 * Reads the block of the `split_clients` directive being handled into
 * parts (an initialised array of vln_http_split_clients_part_t) and
 * turns their shares into bounds.  VLN_CONF_OK or VLN_CONF_ERROR after
 * logging.
 */
char *vln_http_split_clients_read_block(vln_conf_t *cf, vln_array_t *parts);

#endif /* VLN_HTTP_SPLIT_CLIENTS_MODULE_H */
