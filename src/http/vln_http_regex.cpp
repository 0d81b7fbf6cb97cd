/*
 * Expressions of locations, server names and maps, compiled for HTTP use.
 */
#include "vln_http_core_handlers.h"


vln_http_regex_t *
vln_http_regex_compile(vln_conf_t *cf, vln_regex_compile_t *rc)
{
    u_char                      errstr[VLN_HTTP_ERRSTR_LEN];
    vln_http_regex_t           *re;
    vln_http_core_main_conf_t  *cmcf;

    if (rc->err.data == NULL) {
        rc->err.len = VLN_HTTP_ERRSTR_LEN;
        rc->err.data = errstr;
    }

    rc->pool = cf->pool;

    if (vln_regex_compile(rc) != VLN_OK) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0, "%V", &rc->err);
        return NULL;
    }

    re = (vln_http_regex_t *) vln_pcalloc(cf->pool, sizeof(vln_http_regex_t));
    if (re == NULL) {
        return NULL;
    }

    re->regex = rc->regex;
    re->ncaptures = (vln_uint_t) rc->captures;
    re->name = rc->pattern;

    cmcf = (vln_http_core_main_conf_t *)
               vln_http_conf_get_module_main_conf(cf, vln_http_core_module);

    if (re->ncaptures > cmcf->ncaptures) {
        cmcf->ncaptures = re->ncaptures;
    }

    /* named groups become variables once variables exist; until then a
     * named group is an ordinary numbered capture */

    return re;
}


vln_int_t
vln_http_regex_match_plain(void *data, vln_http_regex_t *re, vln_str_t *s)
{
    vln_int_t   n;
    vln_log_t  *log;

    log = (vln_log_t *) data;

    n = vln_regex_exec(re->regex, s, NULL, 0);

    if (n == VLN_REGEX_NO_MATCHED) {
        return VLN_DECLINED;
    }

    if (n < 0) {
        vln_log_error(VLN_LOG_ALERT, log, 0,
                      "pcre2_match() failed: %i on \"%V\" using \"%V\"",
                      n, s, &re->name);
        return VLN_ERROR;
    }

    return VLN_OK;
}
