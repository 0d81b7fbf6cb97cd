/*
 * Expressions of the stream block (server names, maps): compiled with
 * their named groups as variables, matched against a session's texts.
 */
#include "vln_stream.h"


// Compiling turns an expression into an object that holds the regex, its capture count and a table
// tying named groups to session variables. It also raises the block's shared capture maximum, from
// which a session's capture array is later sized, so expressions must be compiled before sessions
// run. Executing one fills the session's capture offsets and writes the named variables as slices
// of the matched text. The map lookup tries its hash first and falls back to executing
// expressions, so a hit there leaves captures and variables set as well.
#define VLN_STREAM_ERRSTR_LEN  1024


/* A named group's variable: not found until a match sets it. */
vln_int_t
vln_stream_variable_not_found(vln_stream_session_t *s,
    vln_stream_variable_value_t *v, uintptr_t data)
{
    (void) s;
    (void) data;

    v->not_found = 1;
    return VLN_OK;
}


/* Every named group of rc becomes a changeable variable that re sets
 * when it matches.  VLN_OK or VLN_ERROR after logging. */
static vln_int_t
vln_stream_regex_named_captures(vln_conf_t *cf, vln_regex_compile_t *rc,
    vln_stream_regex_t *re)
{
    u_char                *p;
    vln_int_t              index;
    vln_str_t              name;
    vln_uint_t             i, n;
    vln_stream_variable_t   *v;

    n = (vln_uint_t) rc->named_captures;

    re->variables = (vln_stream_regex_variable_t *)
        vln_palloc(cf->pool, n * sizeof(vln_stream_regex_variable_t));
    if (re->variables == NULL) {
        return VLN_ERROR;
    }

    re->nvariables = n;

    p = rc->names;

    for (i = 0; i < n; i++) {
        // An entry of the PCRE name table is a two-byte group number followed by the
        // NUL-terminated name, so the name starts at offset 2 and the next entry is name_size
        // bytes on.
        name.data = &p[2];
        name.len = vln_strlen(name.data);

        v = vln_stream_add_variable(cf, &name, VLN_STREAM_VAR_CHANGEABLE);
        if (v == NULL) {
            return VLN_ERROR;
        }

        v->get_handler = vln_stream_variable_not_found;

        index = vln_stream_get_variable_index(cf, &name);
        if (index == VLN_ERROR) {
            return VLN_ERROR;
        }

        // The group number is stored high byte first, and doubling it gives the slot of the
        // group's start offset. Bytes 0 and 3 mean group 3, hence capture 6: its text runs from
        // captures[6] to captures[7].
        re->variables[i].capture = 2 * (((vln_uint_t) p[0] << 8) + p[1]);
        re->variables[i].index = (vln_uint_t) index;

        p += rc->name_size;
    }

    return VLN_OK;
}


vln_stream_regex_t *
vln_stream_regex_compile(vln_conf_t *cf, vln_regex_compile_t *rc)
{
    u_char                      errstr[VLN_STREAM_ERRSTR_LEN];
    vln_stream_regex_t           *re;
    vln_stream_core_main_conf_t  *cmcf;

    if (rc->err.data == NULL) {
        rc->err.len = VLN_STREAM_ERRSTR_LEN;
        rc->err.data = errstr;
    }

    rc->pool = cf->pool;

    if (vln_regex_compile(rc) != VLN_OK) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0, "%V", &rc->err);
        return NULL;
    }

    re = (vln_stream_regex_t *) vln_pcalloc(cf->pool, sizeof(vln_stream_regex_t));
    if (re == NULL) {
        return NULL;
    }

    re->regex = rc->regex;
    re->ncaptures = (vln_uint_t) rc->captures;
    re->name = rc->pattern;

    cmcf = (vln_stream_core_main_conf_t *)
               vln_stream_conf_get_module_main_conf(cf, vln_stream_core_module);

    // Sessions allocate one array for whichever expression runs, so the main configuration keeps
    // the largest count seen.
    if (re->ncaptures > cmcf->ncaptures) {
        cmcf->ncaptures = re->ncaptures;
    }

    // Without named groups the zeroed nvariables stays 0, and the variable loop in
    // vln_stream_regex_exec does nothing.
    if (rc->named_captures == 0) {
        return re;
    }

    if (vln_stream_regex_named_captures(cf, rc, re) != VLN_OK) {
        return NULL;
    }

    return re;
}


vln_int_t
vln_stream_regex_exec(vln_stream_session_t *s, vln_stream_regex_t *re,
    vln_str_t *text)
{
    vln_int_t                   rc;
    vln_uint_t                  i, n, len;
    vln_stream_regex_variable_t  *rv;
    vln_stream_variable_value_t  *vv;
    vln_stream_core_main_conf_t  *cmcf;

    cmcf = (vln_stream_core_main_conf_t *)
               s->main_conf[vln_stream_core_module.ctx_index];

    if (re->ncaptures) {
        len = cmcf->ncaptures;

        // Allocated on first need and reused by later matches of the session, which is why its
        // size comes from the shared maximum and not from this expression.
        if (s->captures == NULL) {
            s->captures = (int *) vln_palloc(s->connection->pool, len * sizeof(int));
            if (s->captures == NULL) {
                return VLN_ERROR;
            }
        }

    } else {
        len = 0;
    }

    rc = vln_regex_exec(re->regex, text, len ? s->captures : NULL, len);

    if (rc == VLN_REGEX_NO_MATCHED) {
        return VLN_DECLINED;
    }

    if (rc < 0) {
        vln_log_error(VLN_LOG_ALERT, s->connection->log, 0,
                      "pcre2_match() failed: %i on \"%V\" using \"%V\"",
                      rc, text, &re->name);
        return VLN_ERROR;
    }

    for (i = 0; i < re->nvariables; i++) {
        rv = &re->variables[i];
        n = rv->capture;
        vv = &s->variables[rv->index];

        vv->len = (unsigned) (s->captures[n + 1] - s->captures[n]);
        vv->valid = 1;
        vv->no_cacheable = 0;
        vv->not_found = 0;
        // The variable points into text without copying, so text's bytes must stay in place while
        // the variable is in use.
        vv->data = &text->data[s->captures[n]];

        vln_log_debug(VLN_LOG_DEBUG_STREAM, s->connection->log, 0,
                      "stream regex set $%V to \"%v\"",
                      &((vln_stream_variable_t *) cmcf->variables.elts)
                          [rv->index].name, vv);
    }

    // The offsets mean something only relative to captures_data, so the count and the text are
    // updated together. An rc of 3 gives 6 usable slots. An expression without groups leaves the
    // captures of an earlier match alone.
    if (re->ncaptures) {
        s->ncaptures = rc * 2;
        s->captures_data = text->data;
    }

    return VLN_OK;
}


void *
vln_stream_map_find(vln_stream_session_t *s, vln_stream_map_t *map,
    vln_str_t *match)
{
    void        *value;
    u_char      *low;
    vln_int_t    rc;
    vln_uint_t   key, i;

    // The hash is searched with a lowercased copy, while the expressions below still see the
    // original text. An empty match asks for one byte, so that null can only mean failure.
    low = (u_char *) vln_pnalloc(s->connection->pool, match->len ? match->len : 1);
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

    // Expressions are tried in order and the first match wins. An error ends the search with the
    // same null as no match, so callers cannot tell the two apart.
    for (i = 0; i < map->nregex; i++) {

        rc = vln_stream_regex_exec(s, map->regex[i].regex, match);

        if (rc == VLN_OK) {
            return map->regex[i].value;
        }

        if (rc == VLN_ERROR) {
            return NULL;
        }
    }

    return NULL;
}


