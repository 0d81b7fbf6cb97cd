/*
 * The rewriting directives of the HTTP proxy at configuration time: the
 * setters of proxy_redirect, proxy_cookie_domain, proxy_cookie_path and
 * proxy_cookie_flags, and their merge.
 */
#include "vln_http_proxy_rewrite.h"
#include "vln_http_proxy_rewrite_internal.h"


// Size of the buffer the regex compiler may use for its error text; it lives on the stack for one
// compilation.
#define VLN_HTTP_PROXY_REGEX_ERRSTR_LEN  1024


// The settings are embedded in another module's location record, so cmd->offset, taken from the
// directive's row, leads from conf to them. The setters work for any module that uses the rows.
static vln_http_proxy_rewrite_conf_t *
vln_http_proxy_rewrite_record(void *conf, vln_command_t *cmd)
{
    return (vln_http_proxy_rewrite_conf_t *) ((char *) conf + cmd->offset);
}


static vln_int_t
vln_http_proxy_compile_value(vln_conf_t *cf, vln_str_t *value,
    vln_http_complex_value_t *cv)
{
    vln_http_compile_complex_value_t  ccv;

    // Zeroed so that the options not set below are off.
    vln_memzero(&ccv, sizeof(vln_http_compile_complex_value_t));

    ccv.cf = cf;
    ccv.value = value;
    // The result goes into cv itself, so cv must already be in its final place, such as an entry
    // of a list.
    ccv.complex_value = cv;

    return vln_http_compile_complex_value(&ccv);
}


static vln_http_regex_t *
vln_http_proxy_compile_regex(vln_conf_t *cf, vln_str_t *pattern,
    vln_uint_t caseless)
{
    u_char               errstr[VLN_HTTP_PROXY_REGEX_ERRSTR_LEN];
    vln_regex_compile_t  rc;

    vln_memzero(&rc, sizeof(vln_regex_compile_t));

    rc.pattern = *pattern;
    // Case is ignored only when asked: the callers pass 1 for cookie names, domains and "~*"
    // patterns, and 0 for a plain "~".
    rc.options = caseless ? VLN_REGEX_CASELESS : 0;
    rc.err.len = VLN_HTTP_PROXY_REGEX_ERRSTR_LEN;
    rc.err.data = errstr;

    // errstr is gone once the function returns, so only the compiled regex may be kept, not
    // rc.err.
    return vln_http_regex_compile(cf, &rc);
}


/* A new entry of the list at *list (made with room for one when unset). */
static void *
vln_http_proxy_push_entry(vln_conf_t *cf, vln_array_t **list, size_t size)
{
    // Null is accepted as well as unset because the merge adds the default redirect to a list it
    // has just set to null. The setters turn an "off" list away before they get here.
    if (*list == VLN_CONF_UNSET_PTR || *list == NULL) {
        *list = vln_array_create(cf->pool, 1, size);
        if (*list == NULL) {
            return NULL;
        }
    }

    // The entry comes uninitialised; the callers clear it before filling it in.
    return vln_array_push(*list);
}


/* The default redirect of a literal pass URL: the URL as written becomes
 * the location's name, or the URL with "/" becomes "/" when it has no
 * URI part. */
static char *
vln_http_proxy_default_redirect(vln_conf_t *cf,
    vln_http_proxy_rewrite_conf_t *rcf, vln_http_proxy_rewrite_t *pr)
{
    u_char                    *p;
    vln_http_core_loc_conf_t  *clcf;

    // With the rest of both complex values zero, setting value alone makes them plain literals, so
    // nothing has to be compiled.
    vln_memzero(pr, sizeof(vln_http_proxy_rewrite_t));

    pr->handler = vln_http_proxy_rewrite_prefix;

    if (rcf->pass_uri) {
        clcf = (vln_http_core_loc_conf_t *)
                   vln_http_conf_get_module_loc_conf(cf, vln_http_core_module);

        // With a URI part, the pass URL maps straight to the location. For a location "/one/" and
        // a URL ending in "/two/", a redirect to that URL plus "x" becomes "/one/x".
        pr->pattern.value = rcf->pass_url;
        pr->replacement.value = clcf->name;
        return VLN_CONF_OK;
    }

    // One byte more than the URL for the "/" and none for a terminating zero; the pattern is used
    // by its length.
    p = (u_char *) vln_pnalloc(cf->pool, rcf->pass_url.len + 1);
    if (p == NULL) {
        return VLN_CONF_ERROR;
    }

    pr->pattern.value.data = p;
    pr->pattern.value.len = rcf->pass_url.len + 1;

    p = vln_cpymem(p, rcf->pass_url.data, rcf->pass_url.len);
    *p = '/';

    vln_str_set(&pr->replacement.value, "/");

    return VLN_CONF_OK;
}


// Handles "off", "default" and the pattern form. redirect tells them apart across calls: unset
// before the first directive of the level, 0 after "off", 1 once an entry was asked for.
char *
vln_http_proxy_redirect_slot(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_str_t                      *value;
    vln_http_proxy_rewrite_t       *pr;
    vln_http_proxy_rewrite_conf_t  *rcf;

    rcf = vln_http_proxy_rewrite_record(conf, cmd);
    value = (vln_str_t *) cf->args->elts;

    // An "off" seen earlier on this level excludes any later proxy_redirect, another "off"
    // included.
    if (rcf->redirect == 0) {
        return (char *) "is duplicate";
    }

    rcf->redirect = 1;

    if (cf->args->nelts == 2) {
        if (vln_strcmp(value[1].data, "off") == 0) {
            // The reverse case: "off" after an entry of the same level is refused, so that it
            // cannot silently discard the list.
            if (rcf->redirects != VLN_CONF_UNSET_PTR) {
                return (char *) "is duplicate";
            }

            rcf->redirect = 0;
            rcf->redirects = NULL;
            return VLN_CONF_OK;
        }

        // Checked before the push, so a bad word adds no entry.
        if (vln_strcmp(value[1].data, "default") != 0) {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                               "invalid parameter \"%V\"", &value[1]);
            return VLN_CONF_ERROR;
        }
    }

    pr = (vln_http_proxy_rewrite_t *)
             vln_http_proxy_push_entry(cf, &rcf->redirects,
                                       sizeof(vln_http_proxy_rewrite_t));
    if (pr == NULL) {
        return VLN_CONF_ERROR;
    }

    if (cf->args->nelts == 2) {
        // With variables the upstream's URL is known only per request, so there is no literal to
        // use as the pattern.
        if (rcf->pass_variables) {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                               "\"proxy_redirect default\" cannot be used "
                               "with \"proxy_pass\" directive with variables");
            return VLN_CONF_ERROR;
        }

        // The default is worked out on the spot from the pass fields, which is why the pass
        // directive has to come first on the level.
        if (rcf->pass_url.data == NULL) {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                               "\"proxy_redirect default\" should be placed "
                               "after the \"proxy_pass\" directive");
            return VLN_CONF_ERROR;
        }

        return vln_http_proxy_default_redirect(cf, rcf, pr);
    }

    vln_memzero(pr, sizeof(vln_http_proxy_rewrite_t));

    // "~" starts a regex and "~*" one that ignores case. The marks are cut off the argument
    // itself, so the pattern compiled is what follows them.
    if (value[1].data[0] == '~') {
        value[1].len--;
        value[1].data++;

        if (value[1].data[0] == '*') {
            value[1].len--;
            value[1].data++;
            pr->regex = vln_http_proxy_compile_regex(cf, &value[1], 1);

        } else {
            pr->regex = vln_http_proxy_compile_regex(cf, &value[1], 0);
        }

        if (pr->regex == NULL) {
            return VLN_CONF_ERROR;
        }

        pr->handler = vln_http_proxy_rewrite_regex;

    } else {
        if (vln_http_proxy_compile_value(cf, &value[1], &pr->pattern)
            != VLN_OK)
        {
            return VLN_CONF_ERROR;
        }

        pr->handler = vln_http_proxy_rewrite_prefix;
    }

    // The replacement is compiled alike for both kinds of pattern, and may hold variables.
    if (vln_http_proxy_compile_value(cf, &value[2], &pr->replacement)
        != VLN_OK)
    {
        return VLN_CONF_ERROR;
    }

    return VLN_CONF_OK;
}


/* The one-argument form of the cookie directives: only "off", and only
 * before any entry of the level.  VLN_CONF_OK or an error. */
static char *
vln_http_proxy_cookie_off(vln_conf_t *cf, vln_array_t **list)
{
    vln_str_t  *value;

    value = (vln_str_t *) cf->args->elts;

    if (vln_strcmp(value[1].data, "off") != 0) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "invalid parameter \"%V\"", &value[1]);
        return VLN_CONF_ERROR;
    }

    // Anything but unset means that the level already has entries. A second "off" does not come
    // this far, as the setters return on a null list.
    if (*list != VLN_CONF_UNSET_PTR) {
        return (char *) "is duplicate";
    }

    *list = NULL;

    return VLN_CONF_OK;
}


/* The two-argument form of proxy_cookie_domain (domain set) and
 * proxy_cookie_path. */
static char *
vln_http_proxy_cookie_entry(vln_conf_t *cf, vln_array_t **list,
    vln_uint_t domain)
{
    vln_str_t                 *value;
    vln_http_proxy_rewrite_t  *pr;

    value = (vln_str_t *) cf->args->elts;

    pr = (vln_http_proxy_rewrite_t *)
             vln_http_proxy_push_entry(cf, list,
                                       sizeof(vln_http_proxy_rewrite_t));
    if (pr == NULL) {
        return VLN_CONF_ERROR;
    }

    vln_memzero(pr, sizeof(vln_http_proxy_rewrite_t));

    if (value[1].data[0] == '~') {
        value[1].len--;
        value[1].data++;

        // Domains ignore case, so their regexes are always caseless and "~*" is not treated
        // specially. Paths are case-sensitive unless "~*" is written.
        if (domain) {
            pr->regex = vln_http_proxy_compile_regex(cf, &value[1], 1);

        } else if (value[1].data[0] == '*') {
            value[1].len--;
            value[1].data++;
            pr->regex = vln_http_proxy_compile_regex(cf, &value[1], 1);

        } else {
            pr->regex = vln_http_proxy_compile_regex(cf, &value[1], 0);
        }

        if (pr->regex == NULL) {
            return VLN_CONF_ERROR;
        }

        pr->handler = vln_http_proxy_rewrite_regex;

    } else {
        // The dot is dropped because vln_http_proxy_rewrite_domain steps over the one in the
        // cookie: ".example.com" and "example.com" here match the same cookies.
        if (domain && value[1].data[0] == '.') {
            value[1].len--;
            value[1].data++;
        }

        if (vln_http_proxy_compile_value(cf, &value[1], &pr->pattern)
            != VLN_OK)
        {
            return VLN_CONF_ERROR;
        }

        // A domain has to match in full, a path only at its start.
        pr->handler = domain ? vln_http_proxy_rewrite_domain
                             : vln_http_proxy_rewrite_prefix;
    }

    // Dropped for a regex entry too. For a literal one the cookie's own leading dot is kept at run
    // time, so a second here would give "..example.org".
    if (domain && value[2].data[0] == '.') {
        value[2].len--;
        value[2].data++;
    }

    if (vln_http_proxy_compile_value(cf, &value[2], &pr->replacement)
        != VLN_OK)
    {
        return VLN_CONF_ERROR;
    }

    return VLN_CONF_OK;
}


char *
vln_http_proxy_cookie_domain_slot(vln_conf_t *cf, vln_command_t *cmd,
    void *conf)
{
    vln_http_proxy_rewrite_conf_t  *rcf;

    rcf = vln_http_proxy_rewrite_record(conf, cmd);

    // Null can only come from an earlier "off" on this level, since the list starts out unset. The
    // same test opens the path and flags setters.
    if (rcf->cookie_domains == NULL) {
        return (char *) "is duplicate";
    }

    if (cf->args->nelts == 2) {
        return vln_http_proxy_cookie_off(cf, &rcf->cookie_domains);
    }

    // The 1 selects the rules for domains: caseless regex, leading dots dropped, whole match.
    return vln_http_proxy_cookie_entry(cf, &rcf->cookie_domains, 1);
}


char *
vln_http_proxy_cookie_path_slot(vln_conf_t *cf, vln_command_t *cmd,
    void *conf)
{
    vln_http_proxy_rewrite_conf_t  *rcf;

    rcf = vln_http_proxy_rewrite_record(conf, cmd);

    if (rcf->cookie_paths == NULL) {
        return (char *) "is duplicate";
    }

    if (cf->args->nelts == 2) {
        return vln_http_proxy_cookie_off(cf, &rcf->cookie_paths);
    }

    return vln_http_proxy_cookie_entry(cf, &rcf->cookie_paths, 0);
}


char *
vln_http_proxy_cookie_flags_slot(vln_conf_t *cf, vln_command_t *cmd,
    void *conf)
{
    vln_str_t                      *value;
    vln_uint_t                      i;
    vln_http_complex_value_t       *cv;
    vln_http_proxy_rewrite_conf_t  *rcf;
    vln_http_proxy_cookie_flags_t  *pcf;

    rcf = vln_http_proxy_rewrite_record(conf, cmd);
    value = (vln_str_t *) cf->args->elts;

    if (rcf->cookie_flags == NULL) {
        return (char *) "is duplicate";
    }

    // Two arguments, the directive's name included, can only be "off". What goes on from here has
    // at least one flag, so the array below is made for one or more.
    if (cf->args->nelts == 2) {
        return vln_http_proxy_cookie_off(cf, &rcf->cookie_flags);
    }

    pcf = (vln_http_proxy_cookie_flags_t *)
              vln_http_proxy_push_entry(cf, &rcf->cookie_flags,
                                        sizeof(vln_http_proxy_cookie_flags_t));
    if (pcf == NULL) {
        return VLN_CONF_ERROR;
    }

    vln_memzero(pcf, sizeof(vln_http_proxy_cookie_flags_t));

    if (value[1].data[0] == '~') {
        value[1].len--;
        value[1].data++;

        // Caseless, to agree with the comparison of literal cookie names at run time.
        pcf->regex = vln_http_proxy_compile_regex(cf, &value[1], 1);
        if (pcf->regex == NULL) {
            return VLN_CONF_ERROR;
        }

    } else if (vln_http_proxy_compile_value(cf, &value[1], &pcf->cookie)
               != VLN_OK)
    {
        return VLN_CONF_ERROR;
    }

    // Sized for exactly the flags given: a cookie and two flags make nelts 4 and leave room for 2.
    if (vln_array_init(&pcf->flags_values, cf->pool, cf->args->nelts - 2,
                       sizeof(vln_http_complex_value_t))
        != VLN_OK)
    {
        return VLN_CONF_ERROR;
    }

    /* the words are looked up at run time: a flag may be a variable */

    for (i = 2; i < cf->args->nelts; i++) {
        cv = (vln_http_complex_value_t *) vln_array_push(&pcf->flags_values);
        if (cv == NULL) {
            return VLN_CONF_ERROR;
        }

        // Nothing checks the word here, so a misspelt flag does not stop the configuration; it
        // shows up only in the debug log when a cookie matches.
        if (vln_http_proxy_compile_value(cf, &value[i], cv) != VLN_OK) {
            return VLN_CONF_ERROR;
        }
    }

    return VLN_CONF_OK;
}


// Must run before any directive is read. In a zeroed record redirect would be 0 and the lists
// null, which the setters take for "off", and the first directive of each kind would be refused as
// a duplicate.
void
vln_http_proxy_rewrite_conf_init(vln_http_proxy_rewrite_conf_t *rcf)
{
    rcf->redirects = (vln_array_t *) VLN_CONF_UNSET_PTR;
    rcf->cookie_domains = (vln_array_t *) VLN_CONF_UNSET_PTR;
    rcf->cookie_paths = (vln_array_t *) VLN_CONF_UNSET_PTR;
    rcf->cookie_flags = (vln_array_t *) VLN_CONF_UNSET_PTR;
    rcf->redirect = VLN_CONF_UNSET;
    // Null data is how the setter and the merge tell that the level has no pass URL.
    vln_str_null(&rcf->pass_url);
    rcf->pass_variables = 0;
    rcf->pass_uri = 0;
}


char *
vln_http_proxy_rewrite_merge(vln_conf_t *cf,
    vln_http_proxy_rewrite_conf_t *conf, vln_http_proxy_rewrite_conf_t *prev)
{
    vln_http_proxy_rewrite_t  *pr;

    // Merged first because it decides whether the redirect list is looked at. An inherited "off"
    // gives 0 and leads to the else branch.
    vln_conf_merge_value(conf->redirect, prev->redirect, 1);

    if (conf->redirect) {
        // A level's own list replaces the inherited one as a whole; entries of the two are not
        // combined.
        vln_conf_merge_ptr_value(conf->redirects, prev->redirects, NULL);

        // The default is made only when neither level has a list, so a push here cannot add to one
        // that belongs to the outer level.
        if (conf->redirects == NULL && conf->pass_url.data
            && !conf->pass_variables)
        {
            pr = (vln_http_proxy_rewrite_t *)
                     vln_http_proxy_push_entry(cf, &conf->redirects,
                                            sizeof(vln_http_proxy_rewrite_t));
            if (pr == NULL) {
                return VLN_CONF_ERROR;
            }

            // Passes conf and not prev: the pattern has to come from this level's own pass URL.
            if (vln_http_proxy_default_redirect(cf, conf, pr)
                != VLN_CONF_OK)
            {
                return VLN_CONF_ERROR;
            }
        }

    } else {
        // Null is what vln_http_proxy_rewrite_has_redirects tests, so with "off" the hook is not
        // installed.
        conf->redirects = NULL;
    }

    // The cookie lists need no separate flag: "off" is a null pointer, which differs from unset
    // and so is not overwritten by an outer level's list.
    vln_conf_merge_ptr_value(conf->cookie_domains, prev->cookie_domains, NULL);
    vln_conf_merge_ptr_value(conf->cookie_paths, prev->cookie_paths, NULL);
    vln_conf_merge_ptr_value(conf->cookie_flags, prev->cookie_flags, NULL);

    return VLN_CONF_OK;
}
