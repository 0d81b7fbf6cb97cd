/*
 * The HTTP core directives that the generic setters cannot take: root
 * and alias, keepalive_timeout, error_page, open_file_cache, aio,
 * directio, internal, resolver, error_log, gzip_disable, and the checks
 * of send_lowat and the pool sizes.
 */
#include "vln_http_core_handlers.h"


// The length is compared before the bytes, so "off" matches neither "offs" nor "of". The sizeof
// counts the terminating NUL, hence the - 1, and it works only on a string literal: a char pointer
// would give the size of the pointer. The argument v is evaluated more than once, so it must have
// no side effects.
#define vln_http_core_arg_is(v, text)                                         \
    ((v)->len == sizeof(text) - 1                                             \
     && vln_strncmp((v)->data, text, sizeof(text) - 1) == 0)


/* Whether value names the variable (without "$") plainly or in braces. */
static vln_uint_t
vln_http_core_has_variable(vln_str_t *value, const char *name)
{
    // One byte less than the size is offered to vln_snprintf(), because the terminator is not
    // written by it but stored through the returned end pointer. The longest name used here,
    // "realpath_root", takes 16 characters with "${" and "}".
    u_char  plain[32], braced[32];

    *vln_snprintf(plain, sizeof(plain) - 1, "$%s", name) = '\0';
    *vln_snprintf(braced, sizeof(braced) - 1, "${%s}", name) = '\0';

    // Two searches are needed because "$name" is not a substring of "${name}". The match may be
    // anywhere in the value, as in "/srv/$document_root/x", and is bounded by its length.
    return vln_strnstr(value->data, (const char *) plain, value->len)
           || vln_strnstr(value->data, (const char *) braced, value->len);
}


// Handles both directives, which store into the same root field and are told apart later by
// clcf->alias. A path without variables is left as a plain string, and a path with them is also
// compiled into root_lengths and root_values.
char *
vln_http_core_root(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_str_t                  *value;
    vln_uint_t                  alias, n;
    vln_array_t                *flushes;
    vln_http_core_loc_conf_t   *clcf;
    vln_http_script_compile_t   sc;

    clcf = (vln_http_core_loc_conf_t *) conf;
    value = (vln_str_t *) cf->args->elts;

    // The two directives are told apart by the length of the name alone, 5 for "alias" and 4 for
    // "root". Another directive sharing this handler would need a different test.
    alias = (cmd->name.len == sizeof("alias") - 1);

    if (clcf->root.data) {

        // Both sides are 0 or 1 here. With an earlier root and a new alias they are 0 and 1, so
        // the test fails and the longer message below names both directives.
        if ((clcf->alias != 0) == alias) {
            return (char *) "is duplicate";
        }

        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "\"%V\" directive is duplicate, "
                           "\"%s\" directive was specified earlier",
                           &cmd->name, clcf->alias ? "alias" : "root");
        return VLN_CONF_ERROR;
    }

    if (clcf->named && alias) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "the \"alias\" directive cannot be used "
                           "inside the named location");
        return VLN_CONF_ERROR;
    }

    // This variable and the next one are themselves computed from the root, so a path containing
    // them would refer to itself.
    if (vln_http_core_has_variable(&value[1], "document_root")) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "the $document_root variable cannot be used "
                           "in the \"%V\" directive", &cmd->name);
        return VLN_CONF_ERROR;
    }

    if (vln_http_core_has_variable(&value[1], "realpath_root")) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "the $realpath_root variable cannot be used "
                           "in the \"%V\" directive", &cmd->name);
        return VLN_CONF_ERROR;
    }

    // The field is both a flag and a length: 0 means root, and for an alias it is the number of
    // characters of the location name, such as 5 for "/img/".
    clcf->alias = alias ? clcf->name.len : 0;
    clcf->root = value[1];

    /* "/" alone is the file system's root, not the prefix */
    if (!alias && clcf->root.len > 1
        && clcf->root.data[clcf->root.len - 1] == '/')
    {
        // Only the length in clcf->root shrinks, the argument's bytes are not touched:
        // "/data/www/" goes from 10 to 9. A single slash is removed, and an alias keeps its own.
        clcf->root.len--;
    }

    // A path that starts with a variable has no known beginning yet, so it cannot be made absolute
    // at configuration time.
    if (clcf->root.data[0] != '$') {
        if (vln_conf_full_name(cf->cycle, &clcf->root, 0) != VLN_OK) {
            return VLN_CONF_ERROR;
        }
    }

    n = vln_http_script_variables_count(&clcf->root);

    // The length of a regular expression says nothing about how much of the URI it matches, so the
    // largest size_t replaces the name length as a marker. Setting n to 1 forces the compile below
    // even if the path has no variables.
    if (alias && clcf->regex) {
        clcf->alias = VLN_MAX_SIZE_T_VALUE;
        n = 1;
    }

    if (n == 0) {
        return VLN_CONF_OK;
    }

    vln_memzero(&sc, sizeof(vln_http_script_compile_t));

    sc.cf = cf;
    sc.source = &clcf->root;
    sc.flushes = &flushes;
    sc.lengths = &clcf->root_lengths;
    sc.values = &clcf->root_values;
    sc.variables = n;
    sc.complete_lengths = 1;
    sc.complete_values = 1;

    // The compile gets the address of this local pointer through sc.flushes, so it has to be
    // cleared before the call. The list is dropped on return; what lasts is root_lengths and
    // root_values.
    flushes = NULL;

    if (vln_http_script_compile(&sc) != VLN_OK) {
        return VLN_CONF_ERROR;
    }

    return VLN_CONF_OK;
}


// Takes one or two times, the timeout itself and the value for the response header, and keeps them
// in different units.
char *
vln_http_core_keepalive(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_int_t                  n;
    vln_str_t                 *value;
    vln_http_core_loc_conf_t  *clcf;

    (void) cmd;

    clcf = (vln_http_core_loc_conf_t *) conf;

    if (clcf->keepalive_timeout != VLN_CONF_UNSET_MSEC) {
        return (char *) "is duplicate";
    }

    value = (vln_str_t *) cf->args->elts;

    // The second argument of vln_parse_time() selects the unit: 0 gives milliseconds here, 1 gives
    // seconds for the header below. So "75s" becomes 75000 here and 75 there.
    n = vln_parse_time(&value[1], 0);
    if (n == VLN_ERROR) {
        return (char *) "invalid value";
    }

    clcf->keepalive_timeout = (vln_msec_t) n;

    // The count includes the directive's name, so 2 means a single time was given.
    // keepalive_header then keeps its earlier value.
    if (cf->args->nelts == 2) {
        return VLN_CONF_OK;
    }

    n = vln_parse_time(&value[2], 1);
    if (n == VLN_ERROR) {
        return (char *) "invalid value";
    }

    clcf->keepalive_header = (vln_time_sec_t) n;

    return VLN_CONF_OK;
}


/* The "=" or "=code" argument of error_page: VLN_OK with *overwrite, or
 * VLN_ERROR after logging. */
static vln_int_t
vln_http_core_error_overwrite(vln_conf_t *cf, vln_uint_t n,
    vln_int_t *overwrite)
{
    vln_str_t  *value, code;

    value = (vln_str_t *) cf->args->elts;

    // At index 1 the "=" argument has no status code in front of it, as in "error_page = /x", so
    // there is nothing to apply it to.
    if (n == 1) {
        goto invalid;
    }

    // A lone "=" is stored as 0, which differs both from a code such as 200 in "=200" and from the
    // caller's -1 for no "=" at all.
    if (value[n].len == 1) {
        *overwrite = 0;
        return VLN_OK;
    }

    code.data = value[n].data + 1;
    code.len = value[n].len - 1;

    *overwrite = vln_atoi(code.data, code.len);

    if (*overwrite != VLN_ERROR) {
        return VLN_OK;
    }

invalid:

    vln_conf_log_error(VLN_LOG_EMERG, cf, 0, "invalid value \"%V\"",
                       &value[n]);
    return VLN_ERROR;
}


// Adds one entry for each status code listed, all with the same URI and the same overwrite value
// except for the codes 494 to 497. The directive may be repeated on one level, and the entries
// accumulate.
char *
vln_http_core_error_page(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    u_char                            *p;
    vln_int_t                          overwrite, status;
    vln_str_t                         *value, args;
    vln_uint_t                         i, n;
    vln_http_err_page_t               *err;
    vln_http_complex_value_t           cv;
    vln_http_core_loc_conf_t          *clcf;
    vln_http_compile_complex_value_t   ccv;

    (void) cmd;

    clcf = (vln_http_core_loc_conf_t *) conf;

    if (clcf->error_pages == NULL) {
        clcf->error_pages = vln_array_create(cf->pool, 4,
                                             sizeof(vln_http_err_page_t));
        if (clcf->error_pages == NULL) {
            return VLN_CONF_ERROR;
        }
    }

    value = (vln_str_t *) cf->args->elts;

    // The URI is the last argument and the optional "=" stands just before it; the command table
    // demands at least two arguments, so i is at least 1. n is the end of the status codes, not
    // included: "error_page 404 500 =200 /x" has 5 elements, so i and n are 3 and the codes are at
    // 1 and 2. Without "=200" n would be the index of the URI.
    i = cf->args->nelts - 2;
    overwrite = -1;
    n = cf->args->nelts - 1;

    if (value[i].data[0] == '=') {
        if (vln_http_core_error_overwrite(cf, i, &overwrite) != VLN_OK) {
            return VLN_CONF_ERROR;
        }

        n = i;
    }

    vln_memzero(&ccv, sizeof(vln_http_compile_complex_value_t));

    ccv.cf = cf;
    ccv.value = &value[cf->args->nelts - 1];
    ccv.complex_value = &cv;

    if (vln_http_compile_complex_value(&ccv) != VLN_OK) {
        return VLN_CONF_ERROR;
    }

    vln_str_null(&args);

    /* a constant URI keeps its arguments apart; one with variables is
     * split when it is evaluated */
    if (cv.lengths == NULL && cv.value.len && cv.value.data[0] == '/') {
        p = (u_char *) vln_strlchr(cv.value.data,
                                   cv.value.data + cv.value.len, '?');

        if (p) {
            // For "/err?a=1", 8 characters with "?" at index 4, args becomes "a=1" with length 3
            // and the URI is cut to "/err" with length 4. Both parts still point into the same
            // memory.
            args.len = cv.value.data + cv.value.len - p - 1;
            args.data = p + 1;
            cv.value.len = p - cv.value.data;
        }
    }

    for (i = 1; i < n; i++) {
        status = vln_atoi(value[i].data, value[i].len);

        // 499 lies inside the range accepted below, so it has to be refused separately.
        if (status == VLN_ERROR || status == 499) {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                               "invalid value \"%V\"", &value[i]);
            return VLN_CONF_ERROR;
        }

        if (status < 300 || status > 599) {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                               "value \"%V\" must be between 300 and 599",
                               &value[i]);
            return VLN_CONF_ERROR;
        }

        err = (vln_http_err_page_t *) vln_array_push(clcf->error_pages);
        if (err == NULL) {
            return VLN_CONF_ERROR;
        }

        err->status = status;
        err->overwrite = overwrite;

        // This applies only when no "=" was given: "error_page 497 /x" stores 400, while
        // "error_page 497 =200 /x" keeps 200 and a lone "=" keeps 0.
        if (overwrite == -1 && status >= 494 && status <= 497) {
            /* the client's errors are answered as a bad request */
            err->overwrite = 400;
        }

        err->value = cv;
        err->args = args;
    }

    return VLN_CONF_OK;
}


// The parameters may come in either order, so they are collected in locals first and judged after
// the loop.
char *
vln_http_core_open_file_cache(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_int_t                         max, inactive;
    vln_str_t                        *value, s;
    vln_uint_t                        i, off;
    vln_http_core_loc_conf_t         *clcf;

    (void) cmd;

    clcf = (vln_http_core_loc_conf_t *) conf;

    if (clcf->open_file_cache != VLN_CONF_UNSET_PTR) {
        return (char *) "is duplicate";
    }

    value = (vln_str_t *) cf->args->elts;

    // Zero stands for a missing max, which is possible because "max=0" is refused in the loop.
    // inactive is in seconds and defaults to 60.
    max = 0;
    inactive = 60;
    off = 0;

    for (i = 1; i < cf->args->nelts; i++) {

        if (vln_strncmp(value[i].data, "max=", 4) == 0) {

            max = vln_atoi(value[i].data + 4, value[i].len - 4);
            if (max <= 0) {
                goto failed;
            }

            continue;
        }

        if (vln_strncmp(value[i].data, "inactive=", 9) == 0) {

            s.len = value[i].len - 9;
            s.data = value[i].data + 9;

            inactive = vln_parse_time(&s, 1);
            if (inactive == VLN_ERROR) {
                goto failed;
            }

            continue;
        }

        if (vln_http_core_arg_is(&value[i], "off")) {
            off = 1;
            continue;
        }

    // Reached by the jumps above and also by falling through when no known parameter matched. The
    // label is inside the loop so that i still names the argument to report.
    failed:

        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "invalid \"open_file_cache\" parameter \"%V\"",
                           &value[i]);
        return VLN_CONF_ERROR;
    }

    // "off" wins over a max given beside it. NULL is a set value, unlike VLN_CONF_UNSET_PTR, so a
    // second directive on this level is still reported as a duplicate.
    if (off) {
        clcf->open_file_cache = NULL;
        return VLN_CONF_OK;
    }

    if (max == 0) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "\"open_file_cache\" must have "
                           "the \"max\" parameter");
        return VLN_CONF_ERROR;
    }

    clcf->open_file_cache = vln_open_file_cache_init(cf->pool,
                                                     (vln_uint_t) max,
                                                     (vln_time_sec_t) inactive);
    if (clcf->open_file_cache == NULL) {
        return VLN_CONF_ERROR;
    }

    return VLN_CONF_OK;
}


// "off" is the one value accepted. The other known values get a message of their own, so that they
// are not mistaken for misspellings.
char *
vln_http_core_set_aio(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_str_t                 *value;
    vln_http_core_loc_conf_t  *clcf;

    (void) cmd;

    clcf = (vln_http_core_loc_conf_t *) conf;

    if (clcf->aio != VLN_CONF_UNSET) {
        return (char *) "is duplicate";
    }

    value = (vln_str_t *) cf->args->elts;

    if (vln_http_core_arg_is(&value[1], "off")) {
        clcf->aio = 0;
        return VLN_CONF_OK;
    }

    if (vln_http_core_arg_is(&value[1], "on")) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "\"aio on\" is unsupported on this platform");
        return VLN_CONF_ERROR;
    }

    // The length test makes sure there are at least 8 characters before 8 are compared.
    if (vln_http_core_arg_is(&value[1], "threads")
        || (value[1].len > 7 && vln_strncmp(value[1].data, "threads=", 8) == 0))
    {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "\"aio threads\" is unsupported on this platform");
        return VLN_CONF_ERROR;
    }

    return (char *) "invalid value";
}


char *
vln_http_core_directio(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_str_t                 *value;
    vln_http_core_loc_conf_t  *clcf;

    (void) cmd;

    clcf = (vln_http_core_loc_conf_t *) conf;

    if (clcf->directio != VLN_CONF_UNSET) {
        return (char *) "is duplicate";
    }

    value = (vln_str_t *) cf->args->elts;

    if (vln_http_core_arg_is(&value[1], "off")) {
        // The largest offset stands for "off", so the field holds a size in both cases and needs
        // no separate flag.
        clcf->directio = VLN_MAX_OFF_T_VALUE;
        return VLN_CONF_OK;
    }

    clcf->directio = vln_parse_offset(&value[1]);
    if (clcf->directio == (vln_off_t) VLN_ERROR) {
        return (char *) "invalid value";
    }

    return VLN_CONF_OK;
}


char *
vln_http_core_internal(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_http_core_loc_conf_t  *clcf;

    (void) cf;
    (void) cmd;

    clcf = (vln_http_core_loc_conf_t *) conf;

    // The directive has no arguments and can only switch the flag on; a location without it keeps
    // the unset mark for the merge.
    if (clcf->internal != VLN_CONF_UNSET) {
        return (char *) "is duplicate";
    }

    clcf->internal = 1;

    return VLN_CONF_OK;
}


char *
vln_http_core_resolver(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_str_t                 *value;
    vln_http_core_loc_conf_t  *clcf;

    (void) cmd;

    clcf = (vln_http_core_loc_conf_t *) conf;

    if (clcf->resolver != VLN_CONF_UNSET_PTR) {
        return (char *) "is duplicate";
    }

    value = (vln_str_t *) cf->args->elts;

    // The directive's name is skipped, so the count passed is one less than nelts.
    clcf->resolver = vln_resolver_create(cf, &value[1], cf->args->nelts - 1);
    if (clcf->resolver == NULL) {
        return VLN_CONF_ERROR;
    }

    return VLN_CONF_OK;
}


char *
vln_http_core_error_log(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_http_core_loc_conf_t  *clcf;

    (void) cmd;

    clcf = (vln_http_core_loc_conf_t *) conf;

    // There is no duplicate check here: the address of the log pointer is passed, and repeated
    // directives are left to vln_log_set_log().
    if (vln_log_set_log(cf, &clcf->error_log) != VLN_OK) {
        return VLN_CONF_ERROR;
    }

    return VLN_CONF_OK;
}


char *
vln_http_core_gzip_disable(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    u_char                     errstr[VLN_HTTP_ERRSTR_LEN];
    vln_str_t                 *value;
    vln_uint_t                 i;
    vln_regex_entry_t         *re;
    vln_regex_compile_t        rc;
    vln_http_core_loc_conf_t  *clcf;

    (void) cmd;

    clcf = (vln_http_core_loc_conf_t *) conf;

    // The array is created by the first directive and extended by later ones. It exists, though
    // empty, even if "msie6" is the only argument, and so the field is no longer unset.
    if (clcf->gzip_disable == VLN_CONF_UNSET_PTR) {
        clcf->gzip_disable = vln_array_create(cf->pool, 2,
                                              sizeof(vln_regex_entry_t));
        if (clcf->gzip_disable == NULL) {
            return VLN_CONF_ERROR;
        }
    }

    value = (vln_str_t *) cf->args->elts;

    for (i = 1; i < cf->args->nelts; i++) {

        // This exact word sets a flag and is not compiled; other arguments are taken as regular
        // expressions.
        if (vln_http_core_arg_is(&value[i], "msie6")) {
            clcf->gzip_disable_msie6 = 1;
            continue;
        }

        // Cleared for each pattern, so that nothing from the previous compile is carried over.
        vln_memzero(&rc, sizeof(vln_regex_compile_t));

        rc.pattern = value[i];
        rc.pool = cf->pool;
        rc.options = VLN_REGEX_CASELESS;
        // The length is the room in errstr for a message. That buffer is on the stack, so the
        // message has to be logged before returning.
        rc.err.len = VLN_HTTP_ERRSTR_LEN;
        rc.err.data = errstr;

        if (vln_regex_compile(&rc) != VLN_OK) {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0, "%V", &rc.err);
            return VLN_CONF_ERROR;
        }

        re = (vln_regex_entry_t *) vln_array_push(clcf->gzip_disable);
        if (re == NULL) {
            return VLN_CONF_ERROR;
        }

        re->regex = rc.regex;
        re->name = value[i].data;
    }

    return VLN_CONF_OK;
}


// Runs after the size setter has stored the value, data being the address of the field. The value
// is replaced by 0 with a warning, and VLN_CONF_OK lets the configuration load go on.
char *
vln_http_core_lowat_check(vln_conf_t *cf, void *post, void *data)
{
    size_t  *np;

    (void) post;

    np = (size_t *) data;

    vln_conf_log_error(VLN_LOG_WARN, cf, 0,
                       "\"send_lowat\" is not supported, ignored");

    *np = 0;

    return VLN_CONF_OK;
}


// Checks a size already stored by the setter, for both pool directives. A failure ends the
// configuration load, so the bad value is not used.
char *
vln_http_core_pool_size(vln_conf_t *cf, void *post, void *data)
{
    size_t  *sp;

    (void) post;

    sp = (size_t *) data;

    if (*sp < VLN_MIN_POOL_SIZE) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "the pool size must be no less than %uz",
                           (size_t) VLN_MIN_POOL_SIZE);
        return VLN_CONF_ERROR;
    }

    // The remainder must be 0: with an alignment of 16, for example, 520 would leave 8 and be
    // refused, while 512 would pass.
    if (*sp % VLN_POOL_ALIGNMENT) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "the pool size must be a multiple of %uz",
                           (size_t) VLN_POOL_ALIGNMENT);
        return VLN_CONF_ERROR;
    }

    return VLN_CONF_OK;
}


