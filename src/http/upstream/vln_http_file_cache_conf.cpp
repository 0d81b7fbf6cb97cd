/*
 * The cache directives every caching protocol module shares:
 * `*_cache_path` declares a cache (directory, levels, keys zone and its
 * limits), `*_cache_valid` the validity of responses by status.
 */
#include "vln_http_upstream.h"
#include "vln_http_cache.h"


/* Parameter defaults. */
#define VLN_HTTP_CACHE_INACTIVE          600
// The loader pauses once it has taken this many files or once the threshold has passed, whichever
// comes first. Sleep and threshold are milliseconds, while the inactive time above is seconds.
#define VLN_HTTP_CACHE_LOADER_FILES      100
#define VLN_HTTP_CACHE_LOADER_SLEEP      50
#define VLN_HTTP_CACHE_LOADER_THRESHOLD  200
// One budget for a whole run of the manager: files expired for inactivity and files forced out by
// the limits are counted together against it.
#define VLN_HTTP_CACHE_MANAGER_FILES     100
#define VLN_HTTP_CACHE_MANAGER_SLEEP     50
#define VLN_HTTP_CACHE_MANAGER_THRESHOLD 200

/* The level directories and their slashes stay below this. */
#define VLN_HTTP_CACHE_LEVELS_MAX_LEN    13


/* "levels=1:2": VLN_OK, or VLN_ERROR for a bad list. */
static vln_int_t
vln_http_file_cache_levels(vln_path_t *path, u_char *p, u_char *last)
{
    vln_uint_t  n;

    // Without this test an empty list would skip the loop and pass as VLN_OK with no level set.
    if (p == last) {
        return VLN_ERROR;
    }

    for (n = 0; p < last; n++) {

        // The bound is tested before level[n] is written, so one level too many is refused instead
        // of stored past the array.
        if (n == VLN_MAX_PATH_LEVEL || (*p != '1' && *p != '2')) {
            return VLN_ERROR;
        }

        // Each level adds its directory's characters and one slash: "1:2" stores 1 and 2 and makes
        // len 2 + 3 = 5. Slots left unused keep the zeros of vln_pcalloc, which the comparison of
        // levels on reload relies on.
        path->level[n] = *p++ - '0';
        path->len += path->level[n] + 1;

        if (p == last) {
            break;
        }

        // A colon must be followed by another level: "1:" fails because p reaches last right after
        // the colon, and "12" fails because its second character is no colon.
        if (*p++ != ':' || p == last) {
            return VLN_ERROR;
        }
    }

    if (p != last || path->len >= VLN_HTTP_CACHE_LEVELS_MAX_LEN) {
        return VLN_ERROR;
    }

    return VLN_OK;
}


/* A time parameter in milliseconds: VLN_OK or VLN_ERROR. */
static vln_int_t
vln_http_file_cache_msec(vln_str_t *s, size_t skip, vln_msec_t *slot)
{
    vln_int_t  n;
    vln_str_t  v;

    // A view into the argument, nothing is copied. skip must be the length of the "NAME=" prefix;
    // the callers match it with VLN_HTTP_CACHE_PARAM first, so at least one character is left.
    v.data = s->data + skip;
    v.len = s->len - skip;

    // The 0 asks for milliseconds, where "inactive" and the validity times pass 1 for seconds. The
    // slot is written only on success, so a bad value leaves the default in place.
    n = vln_parse_time(&v, 0);
    if (n == VLN_ERROR) {
        return VLN_ERROR;
    }

    *slot = (vln_msec_t) n;

    return VLN_OK;
}


/* A count parameter: VLN_OK or VLN_ERROR. */
static vln_int_t
vln_http_file_cache_count(vln_str_t *s, size_t skip, vln_uint_t *slot)
{
    vln_int_t  n;

    // Zero is accepted. As the counters are compared with >=, a limit of 0 ends a run after its
    // first file, just as 1 does.
    n = vln_atoi(s->data + skip, s->len - skip);
    if (n == VLN_ERROR) {
        return VLN_ERROR;
    }

    *slot = (vln_uint_t) n;

    return VLN_OK;
}


/* "keys_zone=NAME:SIZE". */
static char *
vln_http_file_cache_keys_zone(vln_conf_t *cf, vln_str_t *value,
    vln_str_t *name, ssize_t *size)
{
    u_char    *p;
    vln_str_t  s;

    // 10 is the length of "keys_zone=", and the name stays a pointer into the argument.
    // "keys_zone=one:10m" gives the name "one" with len 3 and leaves "10m" to parse, which is
    // 10485760 bytes.
    name->data = value->data + 10;

    p = (u_char *) vln_strchr(name->data, ':');

    if (p == NULL) {
        goto invalid;
    }

    name->len = p - name->data;

    s.data = p + 1;
    s.len = value->data + value->len - s.data;

    *size = vln_parse_size(&s);

    // An empty name, as in "keys_zone=:10m", is refused too; the caller takes a zero name length
    // to mean that the parameter was never given.
    if (*size == VLN_ERROR || name->len == 0) {
        goto invalid;
    }

    // With 4096-byte pages the smallest accepted zone is 8192 bytes. The error is logged here, so
    // VLN_CONF_ERROR is returned and the caller adds no second message.
    if (*size < (ssize_t) (2 * vln_pagesize)) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "keys zone \"%V\" is too small", value);
        return (char *) VLN_CONF_ERROR;
    }

    return VLN_CONF_OK;

invalid:

    vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                       "invalid keys zone size \"%V\"", value);
    return (char *) VLN_CONF_ERROR;
}


// True only when something follows the prefix, so a bare "inactive=" matches no branch and ends as
// an invalid parameter. The macro reads value and i from the function it is used in; sizeof counts
// the terminating zero, hence the - 1.
#define VLN_HTTP_CACHE_PARAM(name)                                            \
    (value[i].len > sizeof(name) - 1                                          \
     && vln_strncmp(value[i].data, name, sizeof(name) - 1) == 0)


/* One parameter after the path.  VLN_CONF_OK, VLN_CONF_ERROR, or
 * "invalid" (the caller logs the parameter). */
static const char *
vln_http_file_cache_param(vln_conf_t *cf, vln_http_file_cache_t *cache,
    vln_str_t *value, vln_uint_t i, vln_str_t *name, ssize_t *size)
{
    vln_off_t  off;
    vln_str_t  s;
    vln_int_t  n;

    if (VLN_HTTP_CACHE_PARAM("levels=")) {
        if (vln_http_file_cache_levels(cache->path, value[i].data + 7,
                                       value[i].data + value[i].len)
            != VLN_OK)
        {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                               "invalid \"levels\" \"%V\"", &value[i]);
            return VLN_CONF_ERROR;
        }

        return VLN_CONF_OK;
    }

    // Matched without the macro, so that an empty value also gets the specific message below;
    // "keys_zone=" is handled the same way.
    if (vln_strncmp(value[i].data, "use_temp_path=", 14) == 0) {
        if (vln_strcmp(&value[i].data[14], "on") == 0) {
            cache->use_temp_path = 1;

        } else if (vln_strcmp(&value[i].data[14], "off") == 0) {
            cache->use_temp_path = 0;

        } else {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                               "invalid use_temp_path value \"%V\", "
                               "it must be \"on\" or \"off\"", &value[i]);
            return VLN_CONF_ERROR;
        }

        return VLN_CONF_OK;
    }

    if (vln_strncmp(value[i].data, "keys_zone=", 10) == 0) {
        return vln_http_file_cache_keys_zone(cf, &value[i], name, size);
    }

    if (VLN_HTTP_CACHE_PARAM("inactive=")) {
        s.data = value[i].data + 9;
        s.len = value[i].len - 9;

        n = vln_parse_time(&s, 1);
        if (n == VLN_ERROR) {
            goto invalid;
        }

        cache->inactive = n;
        return VLN_CONF_OK;
    }

    // Both prefixes are 9 characters long, so one parse serves them, and the second letter then
    // tells them apart: 'a' in "max_size", 'i' in "min_free".
    if (VLN_HTTP_CACHE_PARAM("max_size=") || VLN_HTTP_CACHE_PARAM("min_free="))
    {
        s.data = value[i].data + 9;
        s.len = value[i].len - 9;

        off = vln_parse_offset(&s);
        if (off == VLN_ERROR) {
            goto invalid;
        }

        if (value[i].data[1] == 'a') {
            cache->max_size = off;

        } else {
            cache->min_free = off;
        }

        return VLN_CONF_OK;
    }

    if (VLN_HTTP_CACHE_PARAM("loader_files=")) {
        // "invalid" is neither VLN_CONF_OK nor VLN_CONF_ERROR, which tells the caller that nothing
        // has been logged yet.
        return vln_http_file_cache_count(&value[i], 13, &cache->loader_files)
               == VLN_OK ? VLN_CONF_OK : "invalid";
    }

    if (VLN_HTTP_CACHE_PARAM("loader_sleep=")) {
        return vln_http_file_cache_msec(&value[i], 13, &cache->loader_sleep)
               == VLN_OK ? VLN_CONF_OK : "invalid";
    }

    if (VLN_HTTP_CACHE_PARAM("loader_threshold=")) {
        return vln_http_file_cache_msec(&value[i], 17,
                                        &cache->loader_threshold)
               == VLN_OK ? VLN_CONF_OK : "invalid";
    }

    if (VLN_HTTP_CACHE_PARAM("manager_files=")) {
        return vln_http_file_cache_count(&value[i], 14,
                                         &cache->manager_files)
               == VLN_OK ? VLN_CONF_OK : "invalid";
    }

    if (VLN_HTTP_CACHE_PARAM("manager_sleep=")) {
        return vln_http_file_cache_msec(&value[i], 14, &cache->manager_sleep)
               == VLN_OK ? VLN_CONF_OK : "invalid";
    }

    if (VLN_HTTP_CACHE_PARAM("manager_threshold=")) {
        return vln_http_file_cache_msec(&value[i], 18,
                                        &cache->manager_threshold)
               == VLN_OK ? VLN_CONF_OK : "invalid";
    }

    vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                       "invalid parameter \"%V\"", &value[i]);
    return VLN_CONF_ERROR;

invalid:

    return "invalid";
}


/* "invalid NAME value \"%V\"" for a parameter NAME=VALUE. */
static void
vln_http_file_cache_invalid(vln_conf_t *cf, vln_str_t *param)
{
    u_char  *eq;

    // Only the part before '=' is printed as the name, by length: "inactive=abc" is reported as
    // invalid inactive value "inactive=abc".
    eq = (u_char *) vln_strchr(param->data, '=');

    vln_conf_log_error(VLN_LOG_EMERG, cf, 0, "invalid %*s value \"%V\"",
                       (size_t) (eq ? eq - param->data : param->len),
                       param->data, param);
}


// Builds a cache from its directive: defaults first, then the parameters over them, then the path
// and the zone are registered. The cache is pushed to the array at cmd->offset last, so the array
// gets no entry from a directive that failed before that.
char *
vln_http_file_cache_set_slot(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    char                    *confp = (char *) conf;
    ssize_t                  size;
    vln_str_t               *value, name;
    vln_uint_t               i;
    const char              *rv;
    vln_array_t             *caches;
    vln_http_file_cache_t   *cache, **ce;

    cache = (vln_http_file_cache_t *)
                vln_pcalloc(cf->pool, sizeof(vln_http_file_cache_t));
    if (cache == NULL) {
        return (char *) VLN_CONF_ERROR;
    }

    // The path must exist before the parameters are read, because "levels=" writes straight into
    // it.
    cache->path = (vln_path_t *) vln_pcalloc(cf->pool, sizeof(vln_path_t));
    if (cache->path == NULL) {
        return (char *) VLN_CONF_ERROR;
    }

    cache->use_temp_path = 1;
    cache->inactive = VLN_HTTP_CACHE_INACTIVE;
    // In effect no limit. The value is in bytes until the zone's init divides it by the block
    // size.
    cache->max_size = VLN_MAX_OFF_T_VALUE;
    cache->loader_files = VLN_HTTP_CACHE_LOADER_FILES;
    cache->loader_sleep = VLN_HTTP_CACHE_LOADER_SLEEP;
    cache->loader_threshold = VLN_HTTP_CACHE_LOADER_THRESHOLD;
    cache->manager_files = VLN_HTTP_CACHE_MANAGER_FILES;
    cache->manager_sleep = VLN_HTTP_CACHE_MANAGER_SLEEP;
    cache->manager_threshold = VLN_HTTP_CACHE_MANAGER_THRESHOLD;

    value = (vln_str_t *) cf->args->elts;

    cache->path->name = value[1];

    // One trailing slash is cut, so "/data/cache/" and "/data/cache" give the same name; a lone
    // "/" is kept.
    if (cache->path->name.len > 1
        && cache->path->name.data[cache->path->name.len - 1] == '/')
    {
        cache->path->name.len--;
    }

    if (vln_conf_full_name(cf->cycle, &cache->path->name, 0) != VLN_OK) {
        return (char *) VLN_CONF_ERROR;
    }

    // Still zero after the loop means that no "keys_zone=" was seen, which is how the mandatory
    // parameter is checked.
    name.len = 0;
    size = 0;

    for (i = 2; i < cf->args->nelts; i++) {
        rv = vln_http_file_cache_param(cf, cache, value, i, &name, &size);

        // The results are told apart by pointer, not by text: VLN_CONF_OK goes on, VLN_CONF_ERROR
        // was logged already, and anything else still needs its message.
        if (rv == VLN_CONF_OK) {
            continue;
        }

        if (rv != VLN_CONF_ERROR) {
            vln_http_file_cache_invalid(cf, &value[i]);
        }

        return (char *) VLN_CONF_ERROR;
    }

    if (name.len == 0 || size == 0) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "\"%V\" must have \"keys_zone\" parameter",
                           &cmd->name);
        return (char *) VLN_CONF_ERROR;
    }

    // The path carries the two background handlers and the cache they receive as their argument.
    cache->path->manager = vln_http_file_cache_manager;
    cache->path->loader = vln_http_file_cache_loader;
    cache->path->data = cache;
    cache->path->conf_file = cf->conf_file->file.name.data;
    cache->path->line = cf->conf_file->line;

    if (vln_add_path(cf, &cache->path) != VLN_OK) {
        return (char *) VLN_CONF_ERROR;
    }

    cache->shm_zone = vln_shared_memory_add(cf, &name, size, cmd->post);
    if (cache->shm_zone == NULL) {
        return (char *) VLN_CONF_ERROR;
    }

    // data is set to the cache just below, so finding it set here means that another directive has
    // claimed this zone name already.
    if (cache->shm_zone->data) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "duplicate zone \"%V\"", &name);
        return (char *) VLN_CONF_ERROR;
    }

    // init runs later, once the zone has memory. Until then sh, shpool and bsize are unset and
    // must not be used.
    cache->shm_zone->init = vln_http_file_cache_init;
    cache->shm_zone->data = cache;

    caches = (vln_array_t *) (confp + cmd->offset);

    ce = (vln_http_file_cache_t **) vln_array_push(caches);
    if (ce == NULL) {
        return (char *) VLN_CONF_ERROR;
    }

    *ce = cache;

    return VLN_CONF_OK;
}


// Appends one entry per status to the array at cmd->offset. The time is the last argument and
// applies to all the statuses before it: "200 404 10m" adds 200 and 404, both with 600 seconds.
char *
vln_http_file_cache_valid_set_slot(vln_conf_t *cf, vln_command_t *cmd,
    void *conf)
{
    char                    *p = (char *) conf;
    vln_int_t                status;
    vln_str_t               *value;
    vln_uint_t               i, n;
    vln_array_t            **a;
    vln_time_sec_t           valid;
    vln_http_cache_valid_t  *v;
    static vln_uint_t        statuses[] = { 200, 301, 302 };

    a = (vln_array_t **) (p + cmd->offset);

    // The array is created by the first directive at this level; further ones find it and append
    // to it.
    if (*a == VLN_CONF_UNSET_PTR) {
        *a = vln_array_create(cf->pool, 1, sizeof(vln_http_cache_valid_t));
        if (*a == NULL) {
            return (char *) VLN_CONF_ERROR;
        }
    }

    value = (vln_str_t *) cf->args->elts;
    n = cf->args->nelts - 1;

    valid = vln_parse_time(&value[n], 1);
    if (valid == VLN_ERROR) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "invalid time value \"%V\"", &value[n]);
        return (char *) VLN_CONF_ERROR;
    }

    // Only a time was given, so it applies to the three statuses in the table above.
    if (n == 1) {

        for (i = 0; i < 3; i++) {
            v = (vln_http_cache_valid_t *) vln_array_push(*a);
            if (v == NULL) {
                return (char *) VLN_CONF_ERROR;
            }

            v->status = statuses[i];
            v->valid = valid;
        }

        return VLN_CONF_OK;
    }

    for (i = 1; i < n; i++) {

        // Status 0 stands for "any"; it cannot clash with a real status, as numbers below 100 are
        // refused.
        if (vln_strcmp(value[i].data, "any") == 0) {
            status = 0;

        } else {
            status = vln_atoi(value[i].data, value[i].len);
            // This range check also catches text that is no number, since VLN_ERROR from vln_atoi
            // is below 100.
            if (status < 100 || status > 599) {
                vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                                   "invalid status \"%V\"", &value[i]);
                return (char *) VLN_CONF_ERROR;
            }
        }

        v = (vln_http_cache_valid_t *) vln_array_push(*a);
        if (v == NULL) {
            return (char *) VLN_CONF_ERROR;
        }

        v->status = status;
        v->valid = valid;
    }

    return VLN_CONF_OK;
}
