/*
 * Pieces the pass directives of several protocol modules share: a
 * target with variables compiled at configuration time and parsed per
 * request, and the merge of the short set of upstream settings that the
 * tunnel and memcached modules offer.
 */
#ifndef VLN_HTTP_PASS_COMMON_H
#define VLN_HTTP_PASS_COMMON_H

#include "vln_http_upstream.h"


/* Compiles target (which has variables) into *lengths and *values.
 * VLN_CONF_OK or VLN_CONF_ERROR. */
char *vln_http_pass_compile(vln_conf_t *cf, vln_str_t *target,
    vln_array_t **lengths, vln_array_t **values);

/*
 * The evaluated url (host and port, no default port, no resolving here)
 * into r->upstream->resolved.  VLN_OK, or VLN_ERROR after "%s in
 * upstream \"%V\"" at level when the text is no address.
 */
vln_int_t vln_http_pass_eval(vln_http_request_t *r, vln_str_t *url,
    vln_uint_t level);

/*
 * The merge of bind, socket_keepalive, next_upstream_tries, the connect,
 * send and read timeouts, next_upstream_timeout, buffer_size (a page) and
 * next_upstream (error and timeout; "off" alone when named).
 */
void vln_http_pass_merge_short(vln_http_upstream_conf_t *conf,
    vln_http_upstream_conf_t *prev);

/* Marks the settings vln_http_pass_merge_short merges unset. */
void vln_http_pass_init_short(vln_http_upstream_conf_t *conf);

#endif /* VLN_HTTP_PASS_COMMON_H */
