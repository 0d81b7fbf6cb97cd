/*
 * The headers filter's directives: expires and its parser, add_header
 * and add_trailer, and how levels inherit their lines.
 */
#include "vln_http_headers_filter.h"


static char *vln_http_headers_expires(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);
static char *vln_http_headers_add(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);
static char *vln_http_headers_merge_lines(vln_conf_t *cf,
    vln_array_t **lines, vln_array_t *prev, vln_uint_t inherit);


// Both inherit directives point at this table from the last field of their command. The entry with
// the null name closes it, so new words go above that entry.
static vln_conf_enum_t  vln_http_headers_inherit[] = {
    { vln_string("off"), VLN_HTTP_HEADERS_INHERIT_OFF },
    { vln_string("on"), VLN_HTTP_HEADERS_INHERIT_ON },
    { vln_string("merge"), VLN_HTTP_HEADERS_INHERIT_MERGE },
    { vln_null_string, 0 }
};


// add_header and add_trailer share one setter, which tells them apart by the offset stored here.
// The argument counts leave out the directive's own name, so with TAKE12 the setter sees two or
// three elements.
vln_command_t  vln_http_headers_filter_commands[] = {

    { vln_string("expires"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_HTTP_LIF_CONF
                        |VLN_CONF_TAKE12,
      vln_http_headers_expires,
      VLN_HTTP_LOC_CONF_OFFSET,
      0,
      NULL },

    { vln_string("add_header"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_HTTP_LIF_CONF
                        |VLN_CONF_TAKE23,
      vln_http_headers_add,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_headers_conf_t, headers),
      NULL },

    { vln_string("add_trailer"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_HTTP_LIF_CONF
                        |VLN_CONF_TAKE23,
      vln_http_headers_add,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_headers_conf_t, trailers),
      NULL },

    { vln_string("add_header_inherit"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_HTTP_LIF_CONF
                        |VLN_CONF_TAKE1,
      vln_conf_set_enum_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_headers_conf_t, headers_inherit),
      &vln_http_headers_inherit },

    { vln_string("add_trailer_inherit"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_HTTP_LIF_CONF
                        |VLN_CONF_TAKE1,
      vln_conf_set_enum_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_headers_conf_t, trailers_inherit),
      &vln_http_headers_inherit },

    vln_null_command
};


// Sets the mode in expires and then either expires_time or expires_value. Text without variables
// is parsed here once; text with variables is kept compiled, and vln_http_headers_set_expires
// parses its result for each response.
static char *
vln_http_headers_expires(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    const char                        *err;
    vln_str_t                         *value;
    vln_uint_t                         n;
    vln_http_complex_value_t           cv;
    vln_http_headers_conf_t           *hcf;
    vln_http_compile_complex_value_t   ccv;

    (void) cmd;

    hcf = (vln_http_headers_conf_t *) conf;

    // vln_http_headers_create_conf leaves the unset mark, so anything else means an earlier
    // expires on this level, even "expires off".
    if (hcf->expires != VLN_HTTP_EXPIRES_UNSET) {
        return (char *) "is duplicate";
    }

    value = (vln_str_t *) cf->args->elts;

    // The mode has to be in place before the parser runs: vln_http_parse_expires reads it, and
    // replaces it only for epoch, max, off and a time that begins with "@".
    hcf->expires = VLN_HTTP_EXPIRES_ACCESS;
    n = 1;

    // The directive name counts as an element. "expires 1h" has two, and n stays 1; "expires
    // modified 1h" has three, and n becomes 2, the index of the time.
    if (cf->args->nelts == 3) {

        if (value[1].len != 8
            || vln_strncmp(value[1].data, "modified", 8) != 0)
        {
            return (char *) "invalid value";
        }

        hcf->expires = VLN_HTTP_EXPIRES_MODIFIED;
        n = 2;
    }

    vln_memzero(&ccv, sizeof(ccv));
    ccv.cf = cf;
    ccv.value = &value[n];
    ccv.complex_value = &cv;

    if (vln_http_compile_complex_value(&ccv) != VLN_OK) {
        return VLN_CONF_ERROR;
    }

    // The compiled value has lengths when the text holds variables. It is copied to the pool
    // because cv lives on the stack, and expires keeps access or modified as the starting mode for
    // the parse at request time.
    if (cv.lengths != NULL) {
        hcf->expires_value = (vln_http_complex_value_t *)
                                 vln_palloc(cf->pool, sizeof(cv));
        if (hcf->expires_value == NULL) {
            return VLN_CONF_ERROR;
        }

        *hcf->expires_value = cv;

        return VLN_CONF_OK;
    }

    err = vln_http_parse_expires(&value[n], &hcf->expires,
                                 &hcf->expires_time);
    if (err != NULL) {
        return (char *) err;
    }

    return VLN_CONF_OK;
}


// Appends one line to the array that cmd->offset selects in the location configuration, with its
// name, its compiled value and its "always" flag.
static char *
vln_http_headers_add(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_str_t                         *value;
    vln_array_t                      **lines;
    vln_http_header_val_t             *hv;
    vln_http_compile_complex_value_t   ccv;

    value = (vln_str_t *) cf->args->elts;

    lines = (vln_array_t **) ((char *) conf + cmd->offset);

    // The array is created with the first line, so a null pointer goes on meaning a level without
    // lines, which the merge and both filters test for.
    if (*lines == NULL) {
        *lines = vln_array_create(cf->pool, 1, sizeof(vln_http_header_val_t));
        if (*lines == NULL) {
            return VLN_CONF_ERROR;
        }
    }

    hv = (vln_http_header_val_t *) vln_array_push(*lines);
    if (hv == NULL) {
        return VLN_CONF_ERROR;
    }

    vln_memzero(hv, sizeof(*hv));
    hv->key = value[1];

    // Trailer lines keep the null handler left by the zeroing above; vln_http_trailers_filter
    // pushes them itself and calls no handler.
    if (cmd->offset == offsetof(vln_http_headers_conf_t, headers)) {
        vln_http_headers_handler(hv);
    }

    // An empty value is accepted and the line stays in the array, since for ETag and Last-Modified
    // an empty value is the way to remove the header.
    if (value[2].len == 0) {
        vln_memzero(&hv->value, sizeof(vln_http_complex_value_t));

    } else {
        vln_memzero(&ccv, sizeof(ccv));
        ccv.cf = cf;
        ccv.value = &value[2];
        ccv.complex_value = &hv->value;

        if (vln_http_compile_complex_value(&ccv) != VLN_OK) {
            return VLN_CONF_ERROR;
        }
    }

    if (cf->args->nelts == 3) {
        return VLN_CONF_OK;
    }

    // The length is compared as well, so that a longer word such as "always1" is refused and not
    // matched by its first six bytes.
    if (value[3].len != 6 || vln_strncmp(value[3].data, "always", 6) != 0) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "invalid parameter \"%V\"", &value[3]);
        return VLN_CONF_ERROR;
    }

    hv->always = 1;

    return VLN_CONF_OK;
}


// The unset marks let the merge tell a directive that was not given from one given with a default
// value. Zeroed memory alone would not do for these three fields.
void *
vln_http_headers_create_conf(vln_conf_t *cf)
{
    vln_http_headers_conf_t  *conf;

    conf = (vln_http_headers_conf_t *) vln_pcalloc(cf->pool, sizeof(*conf));
    if (conf == NULL) {
        return NULL;
    }

    /* headers, trailers and expires_value: null */

    conf->expires = VLN_HTTP_EXPIRES_UNSET;
    conf->headers_inherit = VLN_CONF_UNSET_UINT;
    conf->trailers_inherit = VLN_CONF_UNSET_UINT;

    return conf;
}


char *
vln_http_headers_merge_conf(vln_conf_t *cf, void *parent, void *child)
{
    vln_http_headers_conf_t  *prev = (vln_http_headers_conf_t *) parent;
    vln_http_headers_conf_t  *conf = (vln_http_headers_conf_t *) child;

    // The mode, time and compiled value are taken over together. The mode decides how the other
    // two are read, so a mix from two levels would be wrong.
    if (conf->expires == VLN_HTTP_EXPIRES_UNSET) {
        conf->expires = prev->expires;
        conf->expires_time = prev->expires_time;
        conf->expires_value = prev->expires_value;

        if (conf->expires == VLN_HTTP_EXPIRES_UNSET) {
            conf->expires = VLN_HTTP_EXPIRES_OFF;
        }
    }

    // The inherit settings are settled first, because the calls below pass them on as final
    // values.
    vln_conf_merge_uint_value(conf->headers_inherit, prev->headers_inherit,
                              VLN_HTTP_HEADERS_INHERIT_ON);
    vln_conf_merge_uint_value(conf->trailers_inherit, prev->trailers_inherit,
                              VLN_HTTP_HEADERS_INHERIT_ON);

    if (vln_http_headers_merge_lines(cf, &conf->headers, prev->headers,
                                     conf->headers_inherit)
        != VLN_CONF_OK)
    {
        return VLN_CONF_ERROR;
    }

    return vln_http_headers_merge_lines(cf, &conf->trailers, prev->trailers,
                                        conf->trailers_inherit);
}


/* With on a level without lines of its own takes the enclosing ones;
 * with merge a level's own lines come first, the enclosing ones after. */
static char *
vln_http_headers_merge_lines(vln_conf_t *cf, vln_array_t **lines,
    vln_array_t *prev, vln_uint_t inherit)
{
    vln_uint_t              i;
    vln_http_header_val_t  *hv, *phv;

    (void) cf;

    // The level keeps what it has, which may be null: nothing is inherited with off, and there is
    // nothing to inherit without enclosing lines.
    if (inherit == VLN_HTTP_HEADERS_INHERIT_OFF || prev == NULL) {
        return VLN_CONF_OK;
    }

    // The pointer is shared, not the lines copied. A push to this array after the merge would show
    // up on both levels.
    if (*lines == NULL) {
        *lines = prev;
        return VLN_CONF_OK;
    }

    // If both were the same array, the loop below would raise prev->nelts with each push and never
    // reach its end.
    if (inherit != VLN_HTTP_HEADERS_INHERIT_MERGE || *lines == prev) {
        return VLN_CONF_OK;
    }

    phv = (vln_http_header_val_t *) prev->elts;

    // With own line A and enclosing lines B and C the result is A, B, C. Copying the whole
    // structure carries over the handler, offset and "always" flag, so the name need not be looked
    // up again.
    for (i = 0; i < prev->nelts; i++) {
        hv = (vln_http_header_val_t *) vln_array_push(*lines);
        if (hv == NULL) {
            return VLN_CONF_ERROR;
        }

        *hv = phv[i];
    }

    return VLN_CONF_OK;
}
