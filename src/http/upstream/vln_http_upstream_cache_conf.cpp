/*
 * The cache directives of a protocol module's location (`*_cache`,
 * `*_cache_key`) and the merge of every cache setting of the upstream
 * settings with its default.
 */
#include "vln_http_upstream_common.h"
#include "vln_http_cache.h"


// Builds the error text that a directive handler returns. The sizeof counts the fixed characters
// and the final null: 25, so a five-letter module with "store" needs 25 + 5 + 5 = 35 bytes.
char *
vln_http_upstream_incompatible(vln_conf_t *cf, vln_str_t *module,
    const char *other)
{
    u_char  *p;
    size_t   len;

    len = sizeof("is incompatible with \"_\"") + module->len
          + vln_strlen(other);

    p = (u_char *) vln_pnalloc(cf->pool, len);
    if (p == NULL) {
        return VLN_CONF_ERROR;
    }

    (void) vln_sprintf(p, "is incompatible with \"%V_%s\"%Z", module, other);

    return (char *) p;
}


char *
vln_http_upstream_cache_slot(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_str_t                         *value;
    vln_http_complex_value_t           cv;
    vln_http_upstream_conf_t          *ucf;
    vln_http_compile_complex_value_t   ccv;

    ucf = (vln_http_upstream_conf_t *) conf;

    value = (vln_str_t *) cf->args->elts;

    // -1 means the directive was not seen at this level, so a second one is refused even if the
    // first was "off".
    if (ucf->cache != -1) {
        return (char *) "is duplicate";
    }

    if (vln_strcmp(value[1].data, "off") == 0) {
        ucf->cache = 0;
        return VLN_CONF_OK;
    }

    // vln_http_upstream_store_slot makes the opposite check, so the conflict is found in whichever
    // order the two directives stand.
    if (ucf->store > 0) {
        return vln_http_upstream_incompatible(cf, &ucf->module, "store");
    }

    ucf->cache = 1;

    vln_memzero(&ccv, sizeof(vln_http_compile_complex_value_t));

    ccv.cf = cf;
    ccv.value = &value[1];
    ccv.complex_value = &cv;

    if (vln_http_compile_complex_value(&ccv) != VLN_OK) {
        return VLN_CONF_ERROR;
    }

    // lengths is set only for a value with variables. Its zone cannot be known yet, so the name is
    // looked up for each request. cv lives on the stack and has to be copied into the pool.
    if (cv.lengths != NULL) {
        ucf->cache_value = (vln_http_complex_value_t *)
                               vln_palloc(cf->pool,
                                          sizeof(vln_http_complex_value_t));
        if (ucf->cache_value == NULL) {
            return VLN_CONF_ERROR;
        }

        *ucf->cache_value = cv;

        return VLN_CONF_OK;
    }

    /* the zone's size and data come from its *_cache_path */
    ucf->cache_zone = vln_shared_memory_add(cf, &value[1], 0, cmd->post);
    if (ucf->cache_zone == NULL) {
        return VLN_CONF_ERROR;
    }

    return VLN_CONF_OK;
}


// The key belongs to the protocol module's own record, so it is reached through the command's
// offset and not through the upstream settings.
char *
vln_http_upstream_cache_key_slot(vln_conf_t *cf, vln_command_t *cmd,
    void *conf)
{
    char                              *p = (char *) conf;
    vln_str_t                         *value;
    vln_http_complex_value_t          *cv;
    vln_http_compile_complex_value_t   ccv;

    cv = (vln_http_complex_value_t *) (p + cmd->offset);

    value = (vln_str_t *) cf->args->elts;

    if (cv->value.data) {
        return (char *) "is duplicate";
    }

    vln_memzero(&ccv, sizeof(vln_http_compile_complex_value_t));

    ccv.cf = cf;
    ccv.value = &value[1];
    ccv.complex_value = cv;

    if (vln_http_compile_complex_value(&ccv) != VLN_OK) {
        return VLN_CONF_ERROR;
    }

    return VLN_CONF_OK;
}


char *
vln_http_upstream_merge_cache(vln_conf_t *cf, vln_http_upstream_conf_t *conf,
    vln_http_upstream_conf_t *prev)
{
    // The three fields are inherited together: a level that says "off" must not pick up the
    // parent's zone, and one with its own zone must not pick up the parent's variable name.
    if (conf->cache == -1) {
        conf->cache = prev->cache;
        conf->cache_zone = prev->cache_zone;
        conf->cache_value = prev->cache_value;
    }

    if (conf->cache == -1) {
        conf->cache = 0;
    }

    // Checked during the merge and not in the setter, because the directive that defines the zone
    // may come later in the configuration.
    if (conf->cache_zone && conf->cache_zone->data == NULL) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "\"%V_cache\" zone \"%V\" is unknown",
                           &conf->module, &conf->cache_zone->shm.name);
        return VLN_CONF_ERROR;
    }

    vln_conf_merge_uint_value(conf->cache_min_uses, prev->cache_min_uses, 1);

    vln_conf_merge_off_value(conf->cache_max_range_offset,
                             prev->cache_max_range_offset,
                             VLN_MAX_OFF_T_VALUE);

    vln_conf_merge_bitmask_value(conf->cache_use_stale, prev->cache_use_stale,
                                 (VLN_CONF_BITMASK_SET
                                  |VLN_HTTP_UPSTREAM_FT_OFF));

    // "off" cancels whatever is listed with it, so "error off" leaves only the off bit.
    if (conf->cache_use_stale & VLN_HTTP_UPSTREAM_FT_OFF) {
        conf->cache_use_stale = VLN_CONF_BITMASK_SET
                                |VLN_HTTP_UPSTREAM_FT_OFF;
    }

    // Having no live upstream to ask counts as an error, so a stale entry may be used then too.
    if (conf->cache_use_stale & VLN_HTTP_UPSTREAM_FT_ERROR) {
        conf->cache_use_stale |= VLN_HTTP_UPSTREAM_FT_NOLIVE;
    }

    // Zero means that no methods were listed here. GET and HEAD are added afterwards to inherited
    // and listed methods alike, so they cannot be left out.
    if (conf->cache_methods == 0) {
        conf->cache_methods = prev->cache_methods;
    }

    conf->cache_methods |= VLN_HTTP_GET|VLN_HTTP_HEAD;

    /* the bitmask's "set" bit is also the bit of unknown methods: PURGE
     * and the like must not be looked up */
    conf->cache_methods &= ~(vln_uint_t) VLN_CONF_BITMASK_SET;

    vln_conf_merge_ptr_value(conf->cache_bypass, prev->cache_bypass, NULL);
    vln_conf_merge_ptr_value(conf->no_cache, prev->no_cache, NULL);
    vln_conf_merge_ptr_value(conf->cache_valid, prev->cache_valid, NULL);

    vln_conf_merge_value(conf->cache_lock, prev->cache_lock, 0);
    // Both lock times are in milliseconds, so the defaults are five seconds.
    vln_conf_merge_msec_value(conf->cache_lock_timeout,
                              prev->cache_lock_timeout, 5000);
    vln_conf_merge_msec_value(conf->cache_lock_age, prev->cache_lock_age,
                              5000);
    vln_conf_merge_value(conf->cache_revalidate, prev->cache_revalidate, 0);
    vln_conf_merge_value(conf->cache_convert_head, prev->cache_convert_head,
                         1);
    vln_conf_merge_value(conf->cache_background_update,
                         prev->cache_background_update, 0);

    return VLN_CONF_OK;
}


// Inherits the whole compiled key when this level has none. With required set, a level that caches
// without a key stops the configuration from loading; with caching off a missing key does no harm.
char *
vln_http_upstream_merge_cache_key(vln_conf_t *cf,
    vln_http_upstream_conf_t *conf, vln_http_complex_value_t *key,
    vln_http_complex_value_t *pkey, vln_uint_t required)
{
    if (key->value.data == NULL) {
        *key = *pkey;
    }

    if (required && conf->cache && key->value.data == NULL) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "no \"%V_cache_key\" for \"%V_cache\"",
                           &conf->module, &conf->module);
        return VLN_CONF_ERROR;
    }

    return VLN_CONF_OK;
}


// The record must already exist. The value is evaluated straight into the new array element, and k
// is used before another push could move the array.
vln_int_t
vln_http_upstream_cache_push_key(vln_http_request_t *r,
    vln_http_complex_value_t *key)
{
    vln_str_t  *k;

    k = (vln_str_t *) vln_array_push(&r->cache->keys);
    if (k == NULL) {
        return VLN_ERROR;
    }

    return vln_http_complex_value(r, key, k);
}
