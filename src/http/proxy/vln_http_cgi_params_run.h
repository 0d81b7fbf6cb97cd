/*
 * A walk over a compiled parameter table for one request, shared by the
 * modules that write parameters in their own wire forms: the measuring
 * pass reads each entry's lengths, the writing pass writes its name and
 * value, bounded by the buffer's end and checked against what was
 * measured, so that a value that changed between the passes can never
 * shift or overrun the bytes after it.
 */
#ifndef VLN_HTTP_CGI_PARAMS_RUN_H
#define VLN_HTTP_CGI_PARAMS_RUN_H

#include "vln_http_cgi_params.h"


typedef struct {
    vln_http_script_engine_t    le;        /* over the length programs */
    vln_http_script_engine_t    e;         /* over the value programs */
    size_t                      key_len;
    size_t                      val_len;
    vln_uint_t                  skip;      /* empty with skip-empty set */
} vln_http_cgi_params_run_t;


/* The table for r: params_cache when the request may be cached, with its
 * non-cacheable variables flushed. */
vln_http_fastcgi_params_t *vln_http_cgi_params_table(vln_http_request_t *r,
    vln_http_cgi_params_conf_t *conf);

/* Starts a pass at the table's first entry. */
void vln_http_cgi_params_first(vln_http_request_t *r,
    vln_http_fastcgi_params_t *table, vln_http_cgi_params_run_t *run);

/* The next entry's key_len, val_len and skip: 1, or 0 at the end. */
vln_uint_t vln_http_cgi_params_next(vln_http_cgi_params_run_t *run);

/* In the writing pass, after next: a skipped entry's codes run without
 * writing; otherwise name and then value write at p, never past end,
 * and give the position after the bytes, or null (logged at alert) when
 * they are not the bytes measured. */
void vln_http_cgi_params_skip(vln_http_cgi_params_run_t *run);
u_char *vln_http_cgi_params_name(vln_http_cgi_params_run_t *run, u_char *p,
    u_char *end);
u_char *vln_http_cgi_params_value(vln_http_cgi_params_run_t *run, u_char *p,
    u_char *end);

#endif /* VLN_HTTP_CGI_PARAMS_RUN_H */
