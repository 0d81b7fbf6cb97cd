/*
 * The parameter tables of FastCGI, uwsgi and SCGI: the `*_param` lines
 * and the default rows compiled into script programs, and the client's
 * header lines turned into "HTTP_" parameters.
 */
#ifndef VLN_HTTP_CGI_PARAMS_H
#define VLN_HTTP_CGI_PARAMS_H

#include "vln_http_upstream.h"


/*
 * A compiled table.  Per entry, lengths holds a copy-length code with
 * the name's length, a copy-length code whose value is the entry's
 * skip-empty flag, the value's length codes and a null code; values a
 * copy code with the name, the value's codes and a null code.  lengths
 * ends with one more null code.  hash holds the names given with the
 * "HTTP_" prefix (without it, lower case): client header lines of those
 * names are not passed; number counts them.
 */
typedef struct {
    vln_array_t                   *flushes;
    vln_array_t                   *lengths;
    vln_array_t                   *values;
    vln_uint_t                     number;
    vln_hash_t                     hash;
} vln_http_fastcgi_params_t;


/* The part of a module's location record the merge works on. */
typedef struct {
    vln_http_fastcgi_params_t      params;
    vln_http_fastcgi_params_t      params_cache;
    /* of vln_http_upstream_param_t; VLN_CONF_UNSET_PTR while unset */
    vln_array_t                   *params_source;
} vln_http_cgi_params_conf_t;


/*
 * The merge step of a location's table: inherits the parent's tables
 * and lines when this level has no `*_param`; where the level passes
 * requests (passes: its pass directive is set, as a constant or with
 * variables), compiles params (and params_cache when cache) from the
 * lines followed by the default rows not named by a line (HTTP_HOST; the
 * six revalidation rows with the cache), and gives the compiled tables
 * back to a parent with the same lines and none yet.  name_zero: a name
 * is written with a NUL after it (SCGI).  hash_name names the hash in
 * messages.  VLN_CONF_OK or VLN_CONF_ERROR.
 */
char *vln_http_cgi_params_merge(vln_conf_t *cf, vln_http_cgi_params_conf_t *conf,
    vln_http_cgi_params_conf_t *prev, vln_uint_t passes, vln_uint_t cache,
    const char *hash_name, vln_uint_t name_zero);

/*
 * The client's header lines as parameters for the table params: each
 * line whose name is not in the table's hash becomes "HTTP_" and its
 * name in upper case with "-" as "_"; later lines of the same name are
 * joined to the first by "; " (Cookie) or ", ".  headers is initialised
 * in r->pool with vln_keyval_t elements.  VLN_OK or VLN_ERROR (memory).
 */
vln_int_t vln_http_cgi_headers(vln_http_request_t *r,
    vln_http_fastcgi_params_t *params, vln_array_t *headers);

#endif /* VLN_HTTP_CGI_PARAMS_H */
