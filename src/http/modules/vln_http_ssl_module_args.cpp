/*
 * The ssl_* directives whose arguments the generic setters cannot take:
 * pass-phrase files, the session cache, the OCSP cache and the cache of
 * certificates loaded per handshake.
 */
#include "vln_http_ssl_module.h"


// Compares the length first, so vln_strncmp never reads past the end of v. The text must be a
// string literal, since sizeof counts its bytes and the - 1 drops the closing zero.
#define vln_http_ssl_arg_is(v, text)                                          \
    ((v)->len == sizeof(text) - 1                                             \
     && vln_strncmp((v)->data, text, sizeof(text) - 1) == 0)

// The strict > rejects a bare prefix, so after a match at least one byte follows it. "builtin:"
// alone fails here, while "builtin:1" passes.
#define vln_http_ssl_arg_starts(v, text)                                      \
    ((v)->len > sizeof(text) - 1                                              \
     && vln_strncmp((v)->data, text, sizeof(text) - 1) == 0)


char *
vln_http_ssl_password_file(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_str_t                *value;
    vln_http_ssl_srv_conf_t  *sscf;

    (void) cmd;

    sscf = (vln_http_ssl_srv_conf_t *) conf;

    // The unset marker differs from NULL, so this catches a second directive at the same level and
    // leaves inheritance from an outer level to the merge.
    if (sscf->passwords != VLN_CONF_UNSET_PTR) {
        return (char *) "is duplicate";
    }

    value = (vln_str_t *) cf->args->elts;

    sscf->passwords = vln_ssl_read_password_file(cf, &value[1]);

    // The reader reports failure as NULL, which stops the configuration.
    return sscf->passwords ? VLN_CONF_OK : VLN_CONF_ERROR;
}


/*
 * "shared:NAME:SIZE" split into name and size; the size of at least 8
 * pages.  VLN_OK, VLN_DECLINED for a malformed argument, VLN_ERROR for a
 * size too small (the caller words both messages).
 */
static vln_int_t
vln_http_ssl_shared_zone(vln_str_t *value, vln_str_t *name, ssize_t *size)
{
    u_char     *p, *end;
    vln_str_t   s;

    // The prefix is skipped without a check, so callers must have matched "shared:" first. The
    // name points into the argument's own bytes and is not copied.
    name->data = value->data + sizeof("shared:") - 1;
    end = value->data + value->len;

    p = (u_char *) vln_strlchr(name->data, end, ':');
    // "shared:SSL:10m" gives the name "SSL" and the size text "10m". "shared:SSL" has no second
    // colon and "shared::10m" has an empty name, so both are declined.
    if (p == NULL || p == name->data) {
        return VLN_DECLINED;
    }

    name->len = p - name->data;

    s.data = p + 1;
    s.len = end - s.data;

    *size = vln_parse_size(&s);

    if (*size == VLN_ERROR) {
        return VLN_DECLINED;
    }

    // With pages of 4096 bytes the limit is 32768, which passes, while 32767 is too small. The
    // cast keeps the comparison signed, like *size.
    if (*size < (ssize_t) (8 * vln_pagesize)) {
        return VLN_ERROR;
    }

    return VLN_OK;
}


// Arguments are applied in order to the level's own record, so "builtin:1000 shared:SSL:10m" sets
// both the built-in size and the zone. When two arguments set the same field, the later one wins.
char *
vln_http_ssl_session_cache(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    ssize_t                   size;
    vln_int_t                 n, rc;
    vln_str_t                *value, name;
    vln_uint_t                i;
    vln_http_ssl_srv_conf_t  *sscf;

    sscf = (vln_http_ssl_srv_conf_t *) conf;
    value = (vln_str_t *) cf->args->elts;

    for (i = 1; i < cf->args->nelts; i++) {

        if (vln_http_ssl_arg_is(&value[i], "off")) {
            sscf->builtin_session_cache = VLN_SSL_NO_SCACHE;
            continue;
        }

        if (vln_http_ssl_arg_is(&value[i], "none")) {
            sscf->builtin_session_cache = VLN_SSL_NONE_SCACHE;
            continue;
        }

        if (vln_http_ssl_arg_is(&value[i], "builtin")) {
            sscf->builtin_session_cache = VLN_SSL_DFLT_BUILTIN_SCACHE;
            continue;
        }

        if (vln_http_ssl_arg_starts(&value[i], "builtin:")) {
            // The prefix test guarantees at least one byte here, so the length passed is never
            // zero.
            n = vln_atoi(value[i].data + sizeof("builtin:") - 1,
                         value[i].len - (sizeof("builtin:") - 1));

            if (n == VLN_ERROR) {
                goto invalid;
            }

            // The size shares its field with the VLN_SSL_*_SCACHE modes, so one value tells the
            // later cache setup both the mode and the size.
            sscf->builtin_session_cache = n;
            continue;
        }

        if (!vln_http_ssl_arg_starts(&value[i], "shared:")) {
            goto invalid;
        }

        rc = vln_http_ssl_shared_zone(&value[i], &name, &size);

        if (rc == VLN_DECLINED) {
            goto invalid;
        }

        // Size errors get their own message, so this path returns directly instead of joining the
        // common label.
        if (rc == VLN_ERROR) {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                               "session cache \"%V\" is too small",
                               &value[i]);
            return VLN_CONF_ERROR;
        }

        /* the owner module comes with the row: HTTP or stream */
        sscf->shm_zone = vln_shared_memory_add(cf, &name, size, cmd->post);
        if (sscf->shm_zone == NULL) {
            return VLN_CONF_ERROR;
        }

        // The zone is only registered at this point; the init handler is attached to it for later
        // use.
        sscf->shm_zone->init = vln_ssl_session_cache_init;
    }

    // A zone without any built-in choice means no built-in cache. It is settled here, because the
    // merge would otherwise fill the unset value from the outer level or with VLN_SSL_NONE_SCACHE.
    if (sscf->shm_zone && sscf->builtin_session_cache == VLN_CONF_UNSET) {
        sscf->builtin_session_cache = VLN_SSL_NO_BUILTIN_SCACHE;
    }

    return VLN_CONF_OK;

// Reached only by goto from inside the loop, so i still indexes the argument to be named in the
// message.
invalid:

    vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                       "invalid session cache \"%V\"", &value[i]);

    return VLN_CONF_ERROR;
}


char *
vln_http_ssl_ocsp_cache(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    ssize_t                   size;
    vln_int_t                 rc;
    vln_str_t                *value, name;
    vln_http_ssl_srv_conf_t  *sscf;

    (void) cmd;

    sscf = (vln_http_ssl_srv_conf_t *) conf;

    if (sscf->ocsp_cache_zone != VLN_CONF_UNSET_PTR) {
        return (char *) "is duplicate";
    }

    value = (vln_str_t *) cf->args->elts;

    if (vln_http_ssl_arg_is(&value[1], "off")) {
        // NULL records an explicit "off". Leaving the unset marker would let the merge take the
        // outer level's zone instead.
        sscf->ocsp_cache_zone = NULL;
        return VLN_CONF_OK;
    }

    // The split runs only after the prefix matched, as it requires. Any other argument is
    // declined, and name and size are then never read.
    rc = vln_http_ssl_arg_starts(&value[1], "shared:")
         ? vln_http_ssl_shared_zone(&value[1], &name, &size) : VLN_DECLINED;

    if (rc == VLN_DECLINED) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "invalid OCSP cache \"%V\"", &value[1]);
        return VLN_CONF_ERROR;
    }

    if (rc == VLN_ERROR) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "OCSP cache \"%V\" is too small", &value[1]);
        return VLN_CONF_ERROR;
    }

    /* tagged with the level's own record */
    sscf->ocsp_cache_zone = vln_shared_memory_add(cf, &name, size, sscf);
    if (sscf->ocsp_cache_zone == NULL) {
        return VLN_CONF_ERROR;
    }

    sscf->ocsp_cache_zone->init = vln_ssl_ocsp_cache_init;

    return VLN_CONF_OK;
}


/* The time in seconds after a "name=" prefix of skip bytes, or
 * VLN_ERROR. */
static vln_time_sec_t
vln_http_ssl_seconds(vln_str_t *value, size_t skip)
{
    vln_str_t  s;

    // For "inactive=10s" the skip is 9, which leaves the 3 bytes "10s". Callers match the prefix
    // first, so the subtraction cannot wrap.
    s.len = value->len - skip;
    s.data = value->data + skip;

    return vln_parse_time(&s, 1);
}


char *
vln_http_ssl_certificate_cache(vln_conf_t *cf, vln_command_t *cmd,
    void *conf)
{
    vln_int_t                 max;
    vln_str_t                *value;
    vln_uint_t                i;
    vln_time_sec_t            inactive, valid;
    vln_http_ssl_srv_conf_t  *sscf;

    (void) cmd;

    sscf = (vln_http_ssl_srv_conf_t *) conf;

    if (sscf->certificate_cache != VLN_CONF_UNSET_PTR) {
        return (char *) "is duplicate";
    }

    value = (vln_str_t *) cf->args->elts;

    // Zero stands for "max not given". It cannot be confused with a given value, because "max=0"
    // and negative or malformed numbers are refused in the loop.
    max = 0;
    inactive = 10;
    valid = 60;

    for (i = 1; i < cf->args->nelts; i++) {

        if (vln_http_ssl_arg_starts(&value[i], "max=")) {
            max = vln_atoi(value[i].data + 4, value[i].len - 4);
            if (max <= 0) {
                goto failed;
            }

            continue;
        }

        if (vln_http_ssl_arg_starts(&value[i], "inactive=")) {
            inactive = vln_http_ssl_seconds(&value[i], sizeof("inactive=") - 1);
            if (inactive == (vln_time_sec_t) VLN_ERROR) {
                goto failed;
            }

            continue;
        }

        if (vln_http_ssl_arg_starts(&value[i], "valid=")) {
            valid = vln_http_ssl_seconds(&value[i], sizeof("valid=") - 1);
            if (valid == (vln_time_sec_t) VLN_ERROR) {
                goto failed;
            }

            continue;
        }

        // The loop goes on after "off", so the remaining arguments are still checked, but a valid
        // "max" beside it has no effect: the NULL test after the loop returns before any cache is
        // created.
        if (vln_http_ssl_arg_is(&value[i], "off")) {
            sscf->certificate_cache = NULL;
            continue;
        }

    // Each accepted argument leaves by continue above, so this is reached by an unknown argument
    // or by a goto from a bad value, with i at the culprit.
    failed:

        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "invalid parameter \"%V\"", &value[i]);
        return VLN_CONF_ERROR;
    }

    // The field held the unset marker on entry, so NULL can only come from "off".
    if (sscf->certificate_cache == NULL) {
        return VLN_CONF_OK;
    }

    // "inactive=20s" alone ends here, as the cache has no default capacity.
    if (max == 0) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "\"ssl_certificate_cache\" must have "
                           "the \"max\" parameter");
        return VLN_CONF_ERROR;
    }

    // The cache is created only once all arguments are known, since they may come in any order.
    sscf->certificate_cache = vln_ssl_cache_init(cf->pool, max, valid,
                                                 inactive);
    if (sscf->certificate_cache == NULL) {
        return VLN_CONF_ERROR;
    }

    return VLN_CONF_OK;
}
