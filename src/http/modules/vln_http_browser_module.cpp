/*
 * Browser classification: $modern_browser, $ancient_browser and $msie
 * from the User-Agent header, by the minimum versions of the known
 * families (modern_browser) and by substrings (ancient_browser).
 */
#include "vln_http.h"
#include "vln_http_browser.h"

#include <stdlib.h>
#include <string.h>


// Sorts a request into modern or ancient by its User-Agent and offers the answer as variables with
// configurable text. While the configuration is read, the directive handlers collect version
// limits, substrings, flags and values in a vln_http_browser_conf_t; the merge then fills gaps
// from the parent level and prepares the version list. At request time vln_http_browser_variable()
// hands the merged settings to vln_http_browser_classify(), which finds a family token, turns the
// text behind it into one number and compares that with the limit. The merge must have run first,
// since the handlers leave an entry's search data at zero.
typedef struct {
    u_char      name[12];
    size_t      skip;
    size_t      add;
} vln_http_browser_mask_t;


// The settings of one configuration level. NULL and 0 stand for not set here, and the merge tests
// for them before it takes the parent's. After a merge two levels may point to the same arrays, so
// a change made through one is seen by the other.
typedef struct {
    vln_array_t                 *modern_browsers;
    vln_array_t                 *ancient_browsers;
    vln_http_variable_value_t   *modern_browser_value;
    vln_http_variable_value_t   *ancient_browser_value;

    unsigned                     modern_unlisted_browsers:1;
    unsigned                     netscape4:1;
} vln_http_browser_conf_t;


// Selectors stored as the data of the two variables, telling their shared handler which one is
// asked for. They are a different set from VLN_HTTP_BROWSER_MODERN and VLN_HTTP_BROWSER_ANCIENT,
// the verdicts of vln_http_browser_classify(), and must not be mixed with them.
#define VLN_HTTP_MODERN_BROWSER   0
#define VLN_HTTP_ANCIENT_BROWSER  1

/* Opera is always listed: without an entry of its own it must be at
 * least 4.10 (a version no Opera reports, so in effect never modern). */
#define VLN_HTTP_BROWSER_OPERA_DEFAULT  4001000000


static vln_int_t vln_http_browser_add_variables(vln_conf_t *cf);
static void *vln_http_browser_create_conf(vln_conf_t *cf);
static char *vln_http_browser_merge_conf(vln_conf_t *cf, void *parent,
    void *child);
static int vln_libc_cdecl vln_http_modern_browser_sort(const void *one,
    const void *two);
static char *vln_http_modern_browser(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);
static char *vln_http_ancient_browser(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);
static char *vln_http_modern_browser_value(vln_conf_t *cf,
    vln_command_t *cmd, void *conf);
static char *vln_http_ancient_browser_value(vln_conf_t *cf,
    vln_command_t *cmd, void *conf);


static vln_command_t  vln_http_browser_commands[] = {

    { vln_string("modern_browser"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_TAKE12,
      vln_http_modern_browser,
      VLN_HTTP_LOC_CONF_OFFSET,
      0,
      NULL },

    { vln_string("ancient_browser"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_1MORE,
      vln_http_ancient_browser,
      VLN_HTTP_LOC_CONF_OFFSET,
      0,
      NULL },

    { vln_string("modern_browser_value"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_TAKE1,
      vln_http_modern_browser_value,
      VLN_HTTP_LOC_CONF_OFFSET,
      0,
      NULL },

    { vln_string("ancient_browser_value"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_TAKE1,
      vln_http_ancient_browser_value,
      VLN_HTTP_LOC_CONF_OFFSET,
      0,
      NULL },

    vln_null_command
};


static vln_http_module_t  vln_http_browser_module_ctx = {
    vln_http_browser_add_variables,        /* preconfiguration */
    NULL,                                  /* postconfiguration */

    NULL,                                  /* create main configuration */
    NULL,                                  /* init main configuration */

    NULL,                                  /* create server configuration */
    NULL,                                  /* merge server configuration */

    vln_http_browser_create_conf,          /* create location configuration */
    vln_http_browser_merge_conf            /* merge location configuration */
};


vln_module_t  vln_http_browser_module = {
    VLN_MODULE_V1,
    &vln_http_browser_module_ctx,          /* module context */
    vln_http_browser_commands,             /* module directives */
    VLN_HTTP_MODULE,                       /* module type */
    NULL,                                  /* init master */
    NULL,                                  /* init module */
    NULL,                                  /* init process */
    NULL,                                  /* init thread */
    NULL,                                  /* exit thread */
    NULL,                                  /* exit process */
    NULL,                                  /* exit master */
    VLN_MODULE_V1_PADDING
};


/* The families in the order entries are tried: name, bytes of the
 * User-Agent skipped before the search, bytes from the token's start to
 * the version. */
static vln_http_browser_mask_t  vln_http_browser_masks[] = {
    { "Opera",       0, sizeof("Opera ") - 1 },
    { "MSIE ",      25, sizeof("MSIE ") - 1 },
    { "rv:",        13, sizeof("rv:") - 1 },
    { "Safari/",    13, sizeof("Safari/") - 1 },
    { "Konqueror/", 25, sizeof("Konqueror/") - 1 }
};

// Directive names, index for index with vln_http_browser_masks[]. The position found here is
// stored as an entry's family and later indexes the masks. The loop over these names is bounded by
// the size of the masks, so both tables must be reordered or extended together.
static const char  *vln_http_browser_family[] = {
    "opera", "msie", "gecko", "safari", "konqueror"
};

#define VLN_HTTP_BROWSER_FAMILIES                                             \
    (sizeof(vln_http_browser_masks) / sizeof(vln_http_browser_mask_t))


static vln_http_variable_t  vln_http_browsers[] = {
    { vln_string("msie"), NULL, vln_http_msie_variable,
      0, VLN_HTTP_VAR_CHANGEABLE, 0 },
    { vln_string("modern_browser"), NULL, vln_http_browser_variable,
      VLN_HTTP_MODERN_BROWSER, VLN_HTTP_VAR_CHANGEABLE, 0 },
    { vln_string("ancient_browser"), NULL, vln_http_browser_variable,
      VLN_HTTP_ANCIENT_BROWSER, VLN_HTTP_VAR_CHANGEABLE, 0 },
    vln_http_null_variable
};


// Turns a dotted version into one comparable number, reading up to last or to the first byte that
// is neither a digit nor a dot: "9.80 (X11)" gives 9 * 1000000 + 80 * 10000 = 9800000. The weights
// must stay those of vln_http_browser_parse_version(), or the result could not be compared with
// the limit.
vln_uint_t
vln_http_browser_version(u_char *p, u_char *last, vln_uint_t limit,
    vln_uint_t *over)
{
    vln_uint_t  version, v, scale;

    version = 0;
    v = 0;
    // The weights run 1000000, 10000, 100, 1 and then 0 by integer division, so a fifth part adds
    // nothing. This leaves two decimal digits for each part after the first.
    scale = 1000000;
    *over = 0;

    for ( /* void */ ; p < last; p++) {

        if (*p >= '0' && *p <= '9') {
            /* an absurdly long number stays the largest, never wraps */
            if (v > (VLN_MAX_UINT32_VALUE - 9) / 10) {
                v = VLN_MAX_UINT32_VALUE;
            } else {
                v = v * 10 + (*p - '0');
            }
            continue;
        }

        if (*p != '.') {
            break;
        }

        version += v * scale;

        // Parts still to come can only add to the sum, so once it is above limit the rest cannot
        // change the verdict. Equality does not stop here; the caller's >= settles it.
        if (version > limit) {
            *over = 1;
            return version;
        }

        v = 0;
        scale /= 100;
    }

    return version + v * scale;
}


// Gives the verdict for a User-Agent. The version list is asked first, and the first entry whose
// token is found with text behind it decides alone. The netscape4 test and the substrings can
// change the verdict only when unlisted agents count as modern. ua is NULL for a request without
// the header; otherwise it must be NUL-terminated, because strstr() knows nothing of len.
vln_uint_t
vln_http_browser_classify(vln_http_browser_rules_t *rules, u_char *ua,
    size_t len, vln_log_t *log)
{
    u_char                      *name, *last;
    vln_uint_t                   i, version, over;
    vln_http_modern_browser_t   *browsers;

    (void) log;

    if (ua == NULL) {
        return rules->unlisted ? VLN_HTTP_BROWSER_MODERN
                               : VLN_HTTP_BROWSER_ANCIENT;
    }

    last = ua + len;

    if (rules->modern) {
        browsers = (vln_http_modern_browser_t *) rules->modern->elts;

        for (i = 0; i < rules->modern->nelts; i++) {

            // The search starts skip bytes in, so a header that short is passed over before
            // strstr() could start at or beyond its end. "Mozilla/4.0 (compatible; " is exactly 25
            // bytes, the skip of "MSIE ".
            if (browsers[i].skip >= len) {
                continue;
            }

            /* the header value is NUL-terminated */
            name = (u_char *) strstr((char *) ua + browsers[i].skip,
                                     (char *) browsers[i].name);
            if (name == NULL) {
                continue;
            }

            vln_log_debug(VLN_LOG_DEBUG_HTTP, log, 0, "browser: \"%s\"",
                          name);

            // "Opera" is 5 bytes but its add is 6, so both "Opera/9.80" and "Opera 8.0" lead to
            // the first digit of the version.
            name += browsers[i].add;

            if (name >= last) {
                continue;
            }

            version = vln_http_browser_version(name, last,
                                               browsers[i].version, &over);

            vln_log_debug(VLN_LOG_DEBUG_HTTP, log, 0,
                          "version: \"%ui\" \"%ui\"",
                          browsers[i].version, version);

            // With "msie 5.5" configured the limit is 5050000. "MSIE 6.0" stops at its dot with
            // 6000000 and over set, while "MSIE 5.5" is read to its end, gives 5050000 and is
            // modern by equality.
            if (over || version >= browsers[i].version) {
                return VLN_HTTP_BROWSER_MODERN;
            }

            // Too old is final. Going on could let an Opera that also names MSIE in its header be
            // judged as MSIE, which is why Opera is tried first and gets an entry in every
            // prepared list.
            return VLN_HTTP_BROWSER_ANCIENT;
        }

        // No entry matched and unlisted agents are not modern, so the tests below could only
        // repeat this verdict.
        if (!rules->unlisted) {
            return VLN_HTTP_BROWSER_ANCIENT;
        }
    }

    // Mozilla/1 to Mozilla/4 counts as ancient. Many MSIE agents also start with "Mozilla/4.0" and
    // are caught here too, unless an entry above has decided them.
    if (rules->netscape4) {
        if (len > sizeof("Mozilla/") - 1
            && len > 13
            && vln_strncmp(ua, "Mozilla/", sizeof("Mozilla/") - 1) == 0
            && ua[8] >= '1' && ua[8] <= '4')
        {
            return VLN_HTTP_BROWSER_ANCIENT;
        }
    }

    if (rules->ancient) {
        vln_str_t  *ancient = (vln_str_t *) rules->ancient->elts;

        for (i = 0; i < rules->ancient->nelts; i++) {
            if (len >= ancient[i].len
                && vln_strstr(ua, ancient[i].data) != NULL)
            {
                return VLN_HTTP_BROWSER_ANCIENT;
            }
        }
    }

    return rules->unlisted ? VLN_HTTP_BROWSER_MODERN
                           : VLN_HTTP_BROWSER_ANCIENT;
}


// Handler of both $modern_browser and $ancient_browser, with data saying which. The verdict is one
// of two, so for one request one variable gets its configured value and the other the null value;
// neither case is an error.
vln_int_t
vln_http_browser_variable(vln_http_request_t *r, vln_http_variable_value_t *v,
    uintptr_t data)
{
    u_char                    *ua;
    size_t                     len;
    vln_uint_t                 rc;
    vln_http_browser_conf_t   *cf;
    vln_http_browser_rules_t   rules;

    cf = (vln_http_browser_conf_t *)
             r->loc_conf[vln_http_browser_module.ctx_index];

    rules.modern = cf->modern_browsers;
    rules.ancient = cf->ancient_browsers;
    rules.unlisted = cf->modern_unlisted_browsers;
    rules.netscape4 = cf->netscape4;

    if (r->headers_in.user_agent) {
        ua = r->headers_in.user_agent->value.data;
        len = r->headers_in.user_agent->value.len;

    } else {
        ua = NULL;
        len = 0;
    }

    rc = vln_http_browser_classify(&rules, ua, len, r->connection->log);

    if (data == VLN_HTTP_MODERN_BROWSER && rc == VLN_HTTP_BROWSER_MODERN) {
        *v = *cf->modern_browser_value;
        return VLN_OK;
    }

    if (data == VLN_HTTP_ANCIENT_BROWSER && rc == VLN_HTTP_BROWSER_ANCIENT) {
        *v = *cf->ancient_browser_value;
        return VLN_OK;
    }

    *v = vln_http_variable_null_value;
    return VLN_OK;
}


// Reports the msie flag already held with the request headers. It looks at neither the lists nor
// the limits, so $msie is independent of the modern or ancient verdict.
vln_int_t
vln_http_msie_variable(vln_http_request_t *r, vln_http_variable_value_t *v,
    uintptr_t data)
{
    (void) data;

    if (r->headers_in.msie) {
        *v = vln_http_variable_true_value;
        return VLN_OK;
    }

    *v = vln_http_variable_null_value;
    return VLN_OK;
}


static vln_int_t
vln_http_browser_add_variables(vln_conf_t *cf)
{
    vln_http_variable_t  *var, *v;

    for (v = vln_http_browsers; v->name.len; v++) {

        var = vln_http_add_variable(cf, &v->name, v->flags);
        if (var == NULL) {
            return VLN_ERROR;
        }

        // vln_http_add_variable() is given just the name and the flags, so the handler and its
        // data have to be put in afterwards.
        var->get_handler = v->get_handler;
        var->data = v->data;
    }

    return VLN_OK;
}


static void *
vln_http_browser_create_conf(vln_conf_t *cf)
{
    vln_http_browser_conf_t  *conf;

    conf = (vln_http_browser_conf_t *)
               vln_pcalloc(cf->pool, sizeof(vln_http_browser_conf_t));
    if (conf == NULL) {
        return NULL;
    }

    /*
     * set by vln_pcalloc():
     *
     *     conf->modern_browsers = NULL;
     *     conf->ancient_browsers = NULL;
     *     conf->modern_browser_value = NULL;
     *     conf->ancient_browser_value = NULL;
     *
     *     conf->modern_unlisted_browsers = 0;
     *     conf->netscape4 = 0;
     */

    return conf;
}


/* Opera added when missing, the families in their fixed order, each
 * entry given its family's search data.  Running it twice on one list
 * changes nothing, so a list inherited by many levels is safe. */
static vln_int_t
vln_http_browser_prepare(vln_array_t *list)
{
    vln_uint_t                  i;
    vln_http_modern_browser_t  *browsers, *opera;

    browsers = (vln_http_modern_browser_t *) list->elts;

    for (i = 0; i < list->nelts; i++) {
        if (browsers[i].family == 0) {
            goto found;
        }
    }

    // Only family and version are set on the new element; its name, skip and add come from the
    // loop at the end.
    opera = (vln_http_modern_browser_t *) vln_array_push(list);
    if (opera == NULL) {
        return VLN_ERROR;
    }

    opera->family = 0;
    // On the scale of vln_http_browser_version() this stands for major version 4001, so
    // "Opera/9.80" with its 9800000 stays below it and is ancient.
    opera->version = VLN_HTTP_BROWSER_OPERA_DEFAULT;

found:

    // Read again, because the push may have moved the elements to a larger block.
    browsers = (vln_http_modern_browser_t *) list->elts;

    // Ascending family order puts Opera first, whatever the order of the directives.
    qsort(browsers, list->nelts, sizeof(vln_http_modern_browser_t),
          vln_http_modern_browser_sort);

    for (i = 0; i < list->nelts; i++) {
        vln_http_browser_mask_t  *mask;

        mask = &vln_http_browser_masks[browsers[i].family];
        browsers[i].skip = mask->skip;
        browsers[i].add = mask->add;
        (void) vln_cpystrn(browsers[i].name, mask->name, 12);
    }

    return VLN_OK;
}


// Completes a level from its parent. Lists are never combined: a list and its flag are inherited
// together, and only if neither is set here. A level with just "modern_browser unlisted" therefore
// does not get the parent's versions, and one with just "ancient_browser netscape4" does not get
// its substrings.
static char *
vln_http_browser_merge_conf(vln_conf_t *cf, void *parent, void *child)
{
    vln_http_browser_conf_t  *prev = (vln_http_browser_conf_t *) parent;
    vln_http_browser_conf_t  *conf = (vln_http_browser_conf_t *) child;

    (void) cf;

    /*
     * At the merge the conf->modern_browsers and prev->modern_browsers
     * both may be NULL, so we have to check both, and prepare whichever
     * list the level ends with.
     */

    if (conf->modern_browsers == NULL && conf->modern_unlisted_browsers == 0) {
        conf->modern_browsers = prev->modern_browsers;
        conf->modern_unlisted_browsers = prev->modern_unlisted_browsers;
    }

    if (prev->modern_browsers
        && vln_http_browser_prepare(prev->modern_browsers) != VLN_OK)
    {
        return (char *) VLN_CONF_ERROR;
    }

    if (conf->modern_browsers
        && vln_http_browser_prepare(conf->modern_browsers) != VLN_OK)
    {
        return (char *) VLN_CONF_ERROR;
    }

    if (conf->ancient_browsers == NULL && conf->netscape4 == 0) {
        conf->ancient_browsers = prev->ancient_browsers;
        conf->netscape4 = prev->netscape4;
    }

    if (conf->modern_browser_value == NULL) {
        conf->modern_browser_value = prev->modern_browser_value;
    }

    // Neither level has a value, so the shared true value is used. The pointer may now lead to a
    // global and must not be written through.
    if (conf->modern_browser_value == NULL) {
        conf->modern_browser_value = &vln_http_variable_true_value;
    }

    if (conf->ancient_browser_value == NULL) {
        conf->ancient_browser_value = prev->ancient_browser_value;
    }

    if (conf->ancient_browser_value == NULL) {
        conf->ancient_browser_value = &vln_http_variable_true_value;
    }

    return VLN_CONF_OK;
}


static int vln_libc_cdecl
vln_http_modern_browser_sort(const void *one, const void *two)
{
    const vln_http_modern_browser_t  *first, *second;

    first = (const vln_http_modern_browser_t *) one;
    second = (const vln_http_modern_browser_t *) two;

    return (int) first->family - (int) second->family;
}


// Reads a configured version on the scale of vln_http_browser_version(): "1.8.1" gives 1000000 + 8
// * 10000 + 1 * 100 = 1080100. "5.5" is 5050000 but "5.50" is 5500000. Unlike the request-time
// reader it rejects a stray character or an oversized part, and it writes *version only on
// success.
vln_int_t
vln_http_browser_parse_version(u_char *p, size_t len, vln_uint_t *version)
{
    u_char      c;
    size_t      i;
    vln_uint_t  v, scale, n;

    v = 0;
    n = 0;
    scale = 1000000;

    for (i = 0; i < len; i++) {
        c = p[i];

        if (c >= '0' && c <= '9') {
            if (n > (VLN_MAX_UINT32_VALUE - 9) / 10) {
                return VLN_ERROR;
            }
            n = n * 10 + (c - '0');
            continue;
        }

        if (c == '.') {
            v += n * scale;
            n = 0;
            scale /= 100;
            continue;
        }

        return VLN_ERROR;
    }

    *version = v + n * scale;

    return VLN_OK;
}


// Takes either the single word "unlisted" or a family and a version. Entries gather in one list
// per level; sorting and search data wait for the merge.
static char *
vln_http_modern_browser(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_http_browser_conf_t  *bcf = (vln_http_browser_conf_t *) conf;

    vln_str_t                  *value;
    vln_uint_t                  i;
    vln_http_modern_browser_t  *browser;

    (void) cmd;

    value = (vln_str_t *) cf->args->elts;

    if (cf->args->nelts == 2) {
        if (vln_strcmp(value[1].data, "unlisted") == 0) {
            bcf->modern_unlisted_browsers = 1;
            return VLN_CONF_OK;
        }

        return (char *) VLN_CONF_ERROR;
    }

    if (bcf->modern_browsers == NULL) {
        bcf->modern_browsers = vln_array_create(cf->pool, 5,
                                   sizeof(vln_http_modern_browser_t));
        if (bcf->modern_browsers == NULL) {
            return (char *) VLN_CONF_ERROR;
        }
    }

    browser = (vln_http_modern_browser_t *)
                  vln_array_push(bcf->modern_browsers);
    if (browser == NULL) {
        return (char *) VLN_CONF_ERROR;
    }

    // Cleared because name, skip and add are not filled in until vln_http_browser_prepare().
    vln_memzero(browser, sizeof(vln_http_modern_browser_t));

    for (i = 0; i < VLN_HTTP_BROWSER_FAMILIES; i++) {
        if (vln_strcasecmp(value[1].data,
                           (u_char *) vln_http_browser_family[i]) == 0)
        {
            break;
        }
    }

    if (i == VLN_HTTP_BROWSER_FAMILIES) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "unknown browser name \"%V\"", &value[1]);
        return (char *) VLN_CONF_ERROR;
    }

    browser->family = i;

    if (vln_http_browser_parse_version(value[2].data, value[2].len,
                                       &browser->version)
        != VLN_OK)
    {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "invalid browser version \"%V\"", &value[2]);
        return (char *) VLN_CONF_ERROR;
    }

    return VLN_CONF_OK;
}


// Adds its arguments to the level's substring list, except the word "netscape4", which sets a
// flag. Repeated directives add to the same list, which stays NULL until there is a real
// substring.
static char *
vln_http_ancient_browser(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_http_browser_conf_t  *bcf = (vln_http_browser_conf_t *) conf;

    vln_str_t   *value, *browser;
    vln_uint_t   i;

    (void) cmd;

    value = (vln_str_t *) cf->args->elts;

    for (i = 1; i < cf->args->nelts; i++) {
        if (vln_strcmp(value[i].data, "netscape4") == 0) {
            bcf->netscape4 = 1;
            continue;
        }

        if (bcf->ancient_browsers == NULL) {
            bcf->ancient_browsers = vln_array_create(cf->pool, 4,
                                                     sizeof(vln_str_t));
            if (bcf->ancient_browsers == NULL) {
                return (char *) VLN_CONF_ERROR;
            }
        }

        browser = (vln_str_t *) vln_array_push(bcf->ancient_browsers);
        if (browser == NULL) {
            return (char *) VLN_CONF_ERROR;
        }

        *browser = value[i];
    }

    return VLN_CONF_OK;
}


static vln_http_variable_value_t *
vln_http_browser_value(vln_conf_t *cf, vln_str_t *text)
{
    vln_http_variable_value_t  *v;

    v = (vln_http_variable_value_t *)
            vln_palloc(cf->pool, sizeof(vln_http_variable_value_t));
    if (v == NULL) {
        return NULL;
    }

    v->len = text->len;
    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;
    v->escape = 0;
    // The text is shared, not copied, so it has to live as long as the configuration.
    v->data = text->data;

    return v;
}


static char *
vln_http_modern_browser_value(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_http_browser_conf_t  *bcf = (vln_http_browser_conf_t *) conf;

    (void) cmd;

    bcf->modern_browser_value = vln_http_browser_value(cf,
                                    &((vln_str_t *) cf->args->elts)[1]);

    // NULL means the allocation failed. Left unreported, it would look like a value not configured
    // and the merge would put in the parent's.
    return bcf->modern_browser_value ? VLN_CONF_OK : (char *) VLN_CONF_ERROR;
}


static char *
vln_http_ancient_browser_value(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_http_browser_conf_t  *bcf = (vln_http_browser_conf_t *) conf;

    (void) cmd;

    bcf->ancient_browser_value = vln_http_browser_value(cf,
                                     &((vln_str_t *) cf->args->elts)[1]);

    return bcf->ancient_browser_value ? VLN_CONF_OK : (char *) VLN_CONF_ERROR;
}
