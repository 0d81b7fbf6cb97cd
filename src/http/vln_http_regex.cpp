/*
 * Expressions of locations, server names and maps, compiled for HTTP use
 * (named groups become variables), and their matches against requests.
 */
#include "vln_http_core_handlers.h"


/* A named group's variable: not found until a match sets it. */
static vln_int_t
vln_http_variable_not_found(vln_http_request_t *r,
    vln_http_variable_value_t *v, uintptr_t data)
{
    (void) r;
    (void) data;

    v->not_found = 1;
    return VLN_OK;
}


/* Every named group of rc becomes a changeable variable that re sets
 * when it matches.  VLN_OK or VLN_ERROR after logging. */
static vln_int_t
vln_http_regex_named_captures(vln_conf_t *cf, vln_regex_compile_t *rc,
    vln_http_regex_t *re)
{
    u_char                *p;
    vln_int_t              index;
    vln_str_t              name;
    vln_uint_t             i, n;
    vln_http_variable_t   *v;

    n = (vln_uint_t) rc->named_captures;

    // n is above 0 here, since vln_http_regex_compile returns earlier for an expression without
    // named groups.
    re->variables = (vln_http_regex_variable_t *)
        vln_palloc(cf->pool, n * sizeof(vln_http_regex_variable_t));
    if (re->variables == NULL) {
        return VLN_ERROR;
    }

    re->nvariables = n;

    p = rc->names;

    for (i = 0; i < n; i++) {
        // Each entry of the name table has name_size bytes: the group number in two bytes, high
        // byte first, then the zero-terminated name.
        name.data = &p[2];
        name.len = vln_strlen(name.data);

        v = vln_http_add_variable(cf, &name, VLN_HTTP_VAR_CHANGEABLE);
        if (v == NULL) {
            return VLN_ERROR;
        }

        v->get_handler = vln_http_variable_not_found;

        index = vln_http_get_variable_index(cf, &name);
        if (index == VLN_ERROR) {
            return VLN_ERROR;
        }

        // Offsets come in pairs, so group g starts at slot 2 * g. Entry bytes 0 and 2 mean group 2
        // and give slot 4, with the end of the group in slot 5.
        re->variables[i].capture = 2 * (((vln_uint_t) p[0] << 8) + p[1]);
        re->variables[i].index = (vln_uint_t) index;

        p += rc->name_size;
    }

    return VLN_OK;
}


// Works at configuration time, with the result allocated from cf->pool. The pattern is kept as the
// name, which the match functions quote in their error messages.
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

    // Keeps the largest count of all expressions compiled, because vln_http_regex_exec sizes one
    // array from it and shares that array among the expressions run on a request.
    if (re->ncaptures > cmcf->ncaptures) {
        cmcf->ncaptures = re->ncaptures;
    }

    // re was zeroed, so nvariables is 0 here and a match sets no variables.
    if (rc->named_captures == 0) {
        return re;
    }

    if (vln_http_regex_named_captures(cf, rc, re) != VLN_OK) {
        return NULL;
    }

    return re;
}


// Only tells whether s matches: no offsets are requested and no request is needed. data must be a
// vln_log_t, used when the matching itself fails.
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


// Matches s and, on success, sets the variables of the named groups and the request's captures.
// VLN_DECLINED means no match and leaves the variables alone; VLN_ERROR means that memory or the
// matching failed.
vln_int_t
vln_http_regex_exec(vln_http_request_t *r, vln_http_regex_t *re,
    vln_str_t *s)
{
    vln_int_t                   rc;
    vln_uint_t                  i, n, len;
    vln_http_regex_variable_t  *rv;
    vln_http_variable_value_t  *vv;
    vln_http_core_main_conf_t  *cmcf;

    cmcf = (vln_http_core_main_conf_t *)
               r->main_conf[vln_http_core_module.ctx_index];

    if (re->ncaptures) {
        len = cmcf->ncaptures;

        // The array is reused, so a later expression overwrites the offsets of an earlier one.
        // realloc_captures asks once for a fresh array, which leaves the old offsets intact for
        // whoever still holds them.
        if (r->captures == NULL || r->realloc_captures) {
            r->realloc_captures = 0;

            r->captures = (int *) vln_palloc(r->pool, len * sizeof(int));
            if (r->captures == NULL) {
                return VLN_ERROR;
            }
        }

    } else {
        len = 0;
    }

    rc = vln_regex_exec(re->regex, s, len ? r->captures : NULL, len);

    if (rc == VLN_REGEX_NO_MATCHED) {
        return VLN_DECLINED;
    }

    if (rc < 0) {
        vln_log_error(VLN_LOG_ALERT, r->connection->log, 0,
                      "pcre2_match() failed: %i on \"%V\" using \"%V\"",
                      rc, s, &re->name);
        return VLN_ERROR;
    }

    for (i = 0; i < re->nvariables; i++) {
        rv = &re->variables[i];
        n = rv->capture;
        vv = &r->variables[rv->index];

        // If group 1 matched "42" in "user/42", n is 2, the slots hold 5 and 7, and the length is
        // 2. The data points into s and is not copied, so the subject must live as long as the
        // variable is used.
        vv->len = (unsigned) (r->captures[n + 1] - r->captures[n]);
        vv->valid = 1;
        vv->no_cacheable = 0;
        vv->not_found = 0;
        vv->data = &s->data[r->captures[n]];

        vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                      "http regex set $%V to \"%v\"",
                      &((vln_http_variable_t *) cmcf->variables.elts)
                          [rv->index].name, vv);
    }

    if (re->ncaptures) {
        // rc counts the whole match as well: two matched groups give 3, hence 6 valid offsets.
        // They mean something only together with the subject, so its address is kept beside them.
        r->ncaptures = rc * 2;
        r->captures_data = s->data;
    }

    return VLN_OK;
}


// Looks in the hash first and then tries the expressions in array order, where the first match
// wins and also sets its captures. NULL stands both for no match and for a failure.
void *
vln_http_map_find(vln_http_request_t *r, vln_http_map_t *map,
    vln_str_t *match)
{
    void        *value;
    u_char      *low;
    vln_int_t    rc;
    vln_uint_t   key, i;

    // At least one byte is requested so that an empty string can still be looked up in the hash.
    // It is not tried against the expressions.
    low = (u_char *) vln_pnalloc(r->pool, match->len ? match->len : 1);
    if (low == NULL) {
        return NULL;
    }

    key = vln_hash_strlow(low, match->data, match->len);

    value = vln_hash_find_combined(&map->hash, key, low, match->len);
    if (value) {
        return value;
    }

    if (match->len == 0) {
        return NULL;
    }

    for (i = 0; i < map->nregex; i++) {

        rc = vln_http_regex_exec(r, map->regex[i].regex, match);

        if (rc == VLN_OK) {
            return map->regex[i].value;
        }

        // A failed match ends the search, so that a later expression does not decide the result in
        // place of the one that failed.
        if (rc == VLN_ERROR) {
            return NULL;
        }
    }

    return NULL;
}


// Has the same signature as vln_http_regex_match_plain, but data must be a request here and a log
// there, so the pointer has to fit the function chosen.
vln_int_t
vln_http_regex_match_request(void *data, vln_http_regex_t *re, vln_str_t *s)
{
    return vln_http_regex_exec((vln_http_request_t *) data, re, s);
}
