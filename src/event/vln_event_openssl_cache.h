/*
 * The object kinds of the TLS object cache and how a name is parsed;
 * shared by the cache and its loaders.
 */
#ifndef VLN_EVENT_OPENSSL_CACHE_H
#define VLN_EVENT_OPENSSL_CACHE_H

#include "vln_event_openssl.h"

/*
 * The operations of one object kind.  create loads the object named by
 * id (data: the pass-phrase list of keys) and sets *nocache when the
 * object must not be kept (a key that asked for a pass phrase); on
 * failure it returns null with *err a reason, or null when nothing is
 * worth saying.  ref hands out a new reference (null with *err on
 * failure; err may be null).
 */
typedef struct {
    void  *(*create)(vln_ssl_cache_key_t *id, char **err,
                     vln_uint_t *nocache, void *data);
    void   (*free)(void *data);
    void  *(*ref)(char **err, void *data);
} vln_ssl_cache_type_t;

/* By kind: certificate chain, private key, CRL list, CA list. */
extern vln_ssl_cache_type_t  vln_ssl_cache_types[4];

/*
 * Parses name for the kind index into id: "data:" (certificates and
 * keys), "engine:" and "store:" (keys) keep the text; any other name is
 * completed against the configuration prefix in pool, replacing name.
 * VLN_OK, or VLN_ERROR when memory is refused.
 */
vln_int_t vln_ssl_cache_init_key(vln_pool_t *pool, vln_uint_t index,
    vln_str_t *path, vln_ssl_cache_key_t *id);

#endif /* VLN_EVENT_OPENSSL_CACHE_H */
