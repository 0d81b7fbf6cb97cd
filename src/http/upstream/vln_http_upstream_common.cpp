/*
 * The common upstream directives of the protocol modules: setters that
 * are not generic, the unset values, the merge with the defaults and
 * checks, and the client TLS context.
 */
#include "vln_http_upstream_common.h"


// Maps directive words to failure bits. The null entry ends the table and has to stay last. The
// cache step reads the "updating" bit from cache_use_stale.
vln_conf_bitmask_t  vln_http_upstream_next_upstream_masks[] = {
    { vln_string("error"), VLN_HTTP_UPSTREAM_FT_ERROR },
    { vln_string("timeout"), VLN_HTTP_UPSTREAM_FT_TIMEOUT },
    { vln_string("invalid_header"), VLN_HTTP_UPSTREAM_FT_INVALID_HEADER },
    { vln_string("non_idempotent"), VLN_HTTP_UPSTREAM_FT_NON_IDEMPOTENT },
    { vln_string("http_500"), VLN_HTTP_UPSTREAM_FT_HTTP_500 },
    { vln_string("http_502"), VLN_HTTP_UPSTREAM_FT_HTTP_502 },
    { vln_string("http_503"), VLN_HTTP_UPSTREAM_FT_HTTP_503 },
    { vln_string("http_504"), VLN_HTTP_UPSTREAM_FT_HTTP_504 },
    { vln_string("http_403"), VLN_HTTP_UPSTREAM_FT_HTTP_403 },
    { vln_string("http_404"), VLN_HTTP_UPSTREAM_FT_HTTP_404 },
    { vln_string("http_429"), VLN_HTTP_UPSTREAM_FT_HTTP_429 },
    { vln_string("updating"), VLN_HTTP_UPSTREAM_FT_UPDATING },
    { vln_string("off"), VLN_HTTP_UPSTREAM_FT_OFF },
    { vln_null_string, 0 }
};


// The same words without http_502 and http_504, which a module using this table therefore rejects
// as values.
vln_conf_bitmask_t  vln_http_upstream_cgi_next_upstream_masks[] = {
    { vln_string("error"), VLN_HTTP_UPSTREAM_FT_ERROR },
    { vln_string("timeout"), VLN_HTTP_UPSTREAM_FT_TIMEOUT },
    { vln_string("invalid_header"), VLN_HTTP_UPSTREAM_FT_INVALID_HEADER },
    { vln_string("non_idempotent"), VLN_HTTP_UPSTREAM_FT_NON_IDEMPOTENT },
    { vln_string("http_500"), VLN_HTTP_UPSTREAM_FT_HTTP_500 },
    { vln_string("http_503"), VLN_HTTP_UPSTREAM_FT_HTTP_503 },
    { vln_string("http_403"), VLN_HTTP_UPSTREAM_FT_HTTP_403 },
    { vln_string("http_404"), VLN_HTTP_UPSTREAM_FT_HTTP_404 },
    { vln_string("http_429"), VLN_HTTP_UPSTREAM_FT_HTTP_429 },
    { vln_string("updating"), VLN_HTTP_UPSTREAM_FT_UPDATING },
    { vln_string("off"), VLN_HTTP_UPSTREAM_FT_OFF },
    { vln_null_string, 0 }
};


// Leaves one of three states: store 0 for "off", store 1 without scripts for "on", or store 1 with
// compiled length and value scripts for a path.
char *
vln_http_upstream_store_slot(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_str_t                  *value;
    vln_array_t                *flushes = NULL;
    vln_http_script_compile_t   sc;
    vln_http_upstream_conf_t   *ucf;

    (void) cmd;

    ucf = (vln_http_upstream_conf_t *) conf;

    // Any earlier use at this level, "off" included, has replaced -1.
    if (ucf->store != -1) {
        return (char *) "is duplicate";
    }

    value = (vln_str_t *) cf->args->elts;

    if (vln_strcmp(value[1].data, "off") == 0) {
        ucf->store = 0;
        return VLN_CONF_OK;
    }

    // Must be tested before the length is raised below, after which an empty path would no longer
    // look empty.
    if (value[1].len == 0) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0, "empty path");
        return VLN_CONF_ERROR;
    }

    // Sees only a cache named at this same level; a conflict with an inherited one is settled in
    // vln_http_upstream_merge_conf.
    if (ucf->cache > 0) {
        return vln_http_upstream_incompatible(cf, &ucf->module, "cache");
    }

    ucf->store = 1;

    if (vln_strcmp(value[1].data, "on") == 0) {
        return VLN_CONF_OK;
    }

    /* include the terminating '\0' into the script */
    value[1].len++;

    // Fields not set below have to be zero, since the compiler reads its options from this
    // structure.
    vln_memzero(&sc, sizeof(vln_http_script_compile_t));

    sc.cf = cf;
    sc.flushes = &flushes;
    sc.source = &value[1];
    sc.lengths = &ucf->store_lengths;
    sc.values = &ucf->store_values;
    sc.variables = vln_http_script_variables_count(&value[1]);
    // Both scripts are closed with an end mark, so that whoever runs them knows where to stop.
    sc.complete_lengths = 1;
    sc.complete_values = 1;

    if (vln_http_script_compile(&sc) != VLN_OK) {
        return VLN_CONF_ERROR;
    }

    return VLN_CONF_OK;
}


char *
vln_http_upstream_ssl_password_file(vln_conf_t *cf, vln_command_t *cmd,
    void *conf)
{
    vln_str_t     *value;
    vln_array_t  **passwords;

    /* the field at the row's offset: an HTTP or a stream record */
    passwords = (vln_array_t **) ((char *) conf + cmd->offset);

    // VLN_CONF_UNSET_PTR and not NULL marks the unset field, because NULL is what a failed read
    // leaves in it.
    if (*passwords != VLN_CONF_UNSET_PTR) {
        return (char *) "is duplicate";
    }

    value = (vln_str_t *) cf->args->elts;

    *passwords = vln_ssl_read_password_file(cf, &value[1]);

    if (*passwords == NULL) {
        return VLN_CONF_ERROR;
    }

    return VLN_CONF_OK;
}


char *
vln_http_upstream_ssl_certificate_cache(vln_conf_t *cf, vln_command_t *cmd,
    void *conf)
{
    vln_int_t                  max, inactive, valid, n;
    vln_str_t                 *value, s;
    vln_uint_t                 i;
    vln_ssl_cache_t          **cache;

    /* the field at the row's offset: an HTTP or a stream record */
    cache = (vln_ssl_cache_t **) ((char *) conf + cmd->offset);

    if (*cache != VLN_CONF_UNSET_PTR) {
        return (char *) "is duplicate";
    }

    value = (vln_str_t *) cf->args->elts;

    // A max of 0 means not given and is refused after the loop. The other two are defaults in
    // seconds.
    max = 0;
    inactive = 10;
    valid = 60;

    // The parameters may come in any order, and a repeated one replaces the earlier value.
    // "max=1000 inactive=20s" gives 1000, 20 and the default 60.
    for (i = 1; i < cf->args->nelts; i++) {

        if (vln_strncmp(value[i].data, "max=", 4) == 0) {
            max = vln_atoi(value[i].data + 4, value[i].len - 4);
            // Refuses text that is not a number, and also 0, which would otherwise look like a
            // missing parameter.
            if (max <= 0) {
                goto failed;
            }

            continue;
        }

        if (vln_strncmp(value[i].data, "inactive=", 9) == 0
            || vln_strncmp(value[i].data, "valid=", 6) == 0)
        {
            // The first letter tells the two prefixes apart. n first holds the prefix length, 9 or
            // 6, and is then used again for the parsed time.
            n = (value[i].data[0] == 'i') ? 9 : 6;
            s.len = value[i].len - n;
            s.data = value[i].data + n;

            // The second argument asks for seconds, so "inactive=1m" gives 60.
            n = vln_parse_time(&s, 1);
            if (n == VLN_ERROR) {
                goto failed;
            }

            if (value[i].data[0] == 'i') {
                inactive = n;
            } else {
                valid = n;
            }

            continue;
        }

        if (vln_strcmp(value[i].data, "off") == 0) {
            *cache = NULL;
            // The loop goes on after "off", so a bad parameter behind it is still reported.
            continue;
        }

    // An unknown parameter falls through to here, while a known one with a bad value jumps here.
    // In both cases i still points at the argument to name in the message.
    failed:

        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "invalid parameter \"%V\"", &value[i]);
        return VLN_CONF_ERROR;
    }

    // "off" wins over any sizes or times given with it, and needs no max.
    if (*cache == NULL) {
        return VLN_CONF_OK;
    }

    if (max == 0) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "\"%V\" must have the \"max\" parameter",
                           &cmd->name);
        return VLN_CONF_ERROR;
    }

    *cache = vln_ssl_cache_init(cf->pool, max, valid, inactive);
    if (*cache == NULL) {
        return VLN_CONF_ERROR;
    }

    return VLN_CONF_OK;
}


// Gives each setting a value that means "not set here", which the merge later replaces by the
// parent's value or the default. Fields not named below stay zero or NULL, and that is their unset
// mark: the bit masks, temp_path, the buffers and the store scripts among them.
void
vln_http_upstream_conf_init(vln_http_upstream_conf_t *conf, const char *module)
{
    vln_memzero(conf, sizeof(vln_http_upstream_conf_t));

    // The setters and the merge compare these two with -1 to detect a duplicate and to decide on
    // inheritance.
    conf->store = -1;
    conf->cache = -1;
    conf->cache_min_uses = VLN_CONF_UNSET_UINT;
    conf->cache_max_range_offset = VLN_CONF_UNSET;
    conf->cache_use_stale = 0;
    conf->cache_methods = 0;
    conf->cache_lock = VLN_CONF_UNSET;
    conf->cache_lock_timeout = VLN_CONF_UNSET_MSEC;
    conf->cache_lock_age = VLN_CONF_UNSET_MSEC;
    conf->cache_revalidate = VLN_CONF_UNSET;
    conf->cache_convert_head = VLN_CONF_UNSET;
    conf->cache_background_update = VLN_CONF_UNSET;
    conf->cache_valid = (vln_array_t *) VLN_CONF_UNSET_PTR;
    conf->cache_bypass = (vln_array_t *) VLN_CONF_UNSET_PTR;
    conf->no_cache = (vln_array_t *) VLN_CONF_UNSET_PTR;
    conf->store_access = VLN_CONF_UNSET_UINT;
    conf->next_upstream_tries = VLN_CONF_UNSET_UINT;
    conf->buffering = VLN_CONF_UNSET;
    conf->request_buffering = VLN_CONF_UNSET;
    conf->ignore_client_abort = VLN_CONF_UNSET;
    conf->force_ranges = VLN_CONF_UNSET;

    conf->local = (vln_http_upstream_local_t *) VLN_CONF_UNSET_PTR;
    conf->socket_keepalive = VLN_CONF_UNSET;

    conf->connect_timeout = VLN_CONF_UNSET_MSEC;
    conf->send_timeout = VLN_CONF_UNSET_MSEC;
    conf->read_timeout = VLN_CONF_UNSET_MSEC;
    conf->next_upstream_timeout = VLN_CONF_UNSET_MSEC;

    conf->send_lowat = VLN_CONF_UNSET_SIZE;
    conf->buffer_size = VLN_CONF_UNSET_SIZE;
    conf->limit_rate = (vln_http_complex_value_t *) VLN_CONF_UNSET_PTR;

    // These hold the directive as written. The values in use are computed into separate fields, so
    // a computed default is never inherited as if it had been configured.
    conf->busy_buffers_size_conf = VLN_CONF_UNSET_SIZE;
    conf->max_temp_file_size_conf = VLN_CONF_UNSET_SIZE;
    conf->temp_file_write_size_conf = VLN_CONF_UNSET_SIZE;

    conf->pass_request_headers = VLN_CONF_UNSET;
    conf->pass_request_body = VLN_CONF_UNSET;
    conf->pass_trailers = VLN_CONF_UNSET;
    conf->intercept_errors = VLN_CONF_UNSET;

    conf->hide_headers = (vln_array_t *) VLN_CONF_UNSET_PTR;
    conf->pass_headers = (vln_array_t *) VLN_CONF_UNSET_PTR;

    conf->ssl_session_reuse = VLN_CONF_UNSET;
    conf->ssl_name = (vln_http_complex_value_t *) VLN_CONF_UNSET_PTR;
    conf->ssl_server_name = VLN_CONF_UNSET;
    conf->ssl_verify = VLN_CONF_UNSET;
    conf->ssl_certificate = (vln_http_complex_value_t *) VLN_CONF_UNSET_PTR;
    conf->ssl_certificate_key =
        (vln_http_complex_value_t *) VLN_CONF_UNSET_PTR;
    conf->ssl_certificate_cache = (vln_ssl_cache_t *) VLN_CONF_UNSET_PTR;
    conf->ssl_passwords = (vln_array_t *) VLN_CONF_UNSET_PTR;

    // The name is not copied, so the string must live as long as the settings; a literal does. It
    // becomes the prefix of the directive names in error messages.
    conf->module.data = (u_char *) module;
    conf->module.len = vln_strlen(module);
}


// Only these two fields need a special unset value. For protocols zero is the mark, and for the
// strings a NULL data pointer.
void
vln_http_upstream_ssl_conf_init(vln_http_upstream_ssl_conf_t *sconf)
{
    vln_memzero(sconf, sizeof(vln_http_upstream_ssl_conf_t));

    sconf->verify_depth = VLN_CONF_UNSET_UINT;
    sconf->conf_commands = (vln_array_t *) VLN_CONF_UNSET_PTR;
}


/* The sizes of the buffered relay and their checks. */
static char *
vln_http_upstream_merge_sizes(vln_conf_t *cf, vln_http_upstream_conf_t *conf,
    vln_http_upstream_conf_t *prev)
{
    size_t  size;

    // The two buffer settings are merged first, because the defaults and limits of all the later
    // sizes are computed from them.
    vln_conf_merge_size_value(conf->buffer_size, prev->buffer_size,
                              (size_t) vln_pagesize);

    vln_conf_merge_bufs_value(conf->bufs, prev->bufs, 8, vln_pagesize);

    // The busy limit below leaves one buffer out, so a single buffer would allow no busy data at
    // all.
    if (conf->bufs.num < 2) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "there must be at least 2 \"%V_buffers\"",
                           &conf->module);
        return VLN_CONF_ERROR;
    }

    // size is the larger of the header buffer and one body buffer, the smallest amount the limits
    // below must be able to hold. With 4096 and 16384 it is 16384.
    size = conf->buffer_size;
    if (size < conf->bufs.size) {
        size = conf->bufs.size;
    }

    // The default here is again the unset mark, so that a level without the directive computes its
    // own value. If the parent works with 4096 and this level raises buffer_size to 8192, it gets
    // 16384 and not the parent's 8192.
    vln_conf_merge_size_value(conf->busy_buffers_size_conf,
                              prev->busy_buffers_size_conf,
                              VLN_CONF_UNSET_SIZE);

    conf->busy_buffers_size = (conf->busy_buffers_size_conf
                               == VLN_CONF_UNSET_SIZE)
                              ? 2 * size : conf->busy_buffers_size_conf;

    if (conf->busy_buffers_size < size) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
             "\"%V_busy_buffers_size\" must be equal to or greater than "
             "the maximum of the value of \"%V_buffer_size\" and "
             "one of the \"%V_buffers\"",
             &conf->module, &conf->module, &conf->module);
        return VLN_CONF_ERROR;
    }

    // One buffer has to stay free for reading while the others wait for the client. Eight buffers
    // of 4096 allow 7 * 4096 = 28672. Two of them allow only 4096, so the default of 8192 is
    // refused and the busy size must be set by hand.
    if (conf->busy_buffers_size > (conf->bufs.num - 1) * conf->bufs.size) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
             "\"%V_busy_buffers_size\" must be less than "
             "the size of all \"%V_buffers\" minus one buffer",
             &conf->module, &conf->module);
        return VLN_CONF_ERROR;
    }

    vln_conf_merge_size_value(conf->temp_file_write_size_conf,
                              prev->temp_file_write_size_conf,
                              VLN_CONF_UNSET_SIZE);

    // Follows the same pattern as the busy size: twice the larger buffer unless a value was
    // configured here or above.
    conf->temp_file_write_size = (conf->temp_file_write_size_conf
                                  == VLN_CONF_UNSET_SIZE)
                                 ? 2 * size : conf->temp_file_write_size_conf;

    if (conf->temp_file_write_size < size) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
             "\"%V_temp_file_write_size\" must be equal to or greater "
             "than the maximum of the value of \"%V_buffer_size\" and "
             "one of the \"%V_buffers\"",
             &conf->module, &conf->module, &conf->module);
        return VLN_CONF_ERROR;
    }

    vln_conf_merge_size_value(conf->max_temp_file_size_conf,
                              prev->max_temp_file_size_conf,
                              VLN_CONF_UNSET_SIZE);

    // The default is 1 GiB.
    conf->max_temp_file_size = (conf->max_temp_file_size_conf
                                == VLN_CONF_UNSET_SIZE)
                               ? 1024 * 1024 * 1024
                               : conf->max_temp_file_size_conf;

    // Zero is let through because it turns temporary files off. Any other value must have room for
    // at least one full buffer.
    if (conf->max_temp_file_size != 0 && conf->max_temp_file_size < size) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
             "\"%V_max_temp_file_size\" must be equal to zero to disable "
             "temporary files usage or must be equal to or greater than "
             "the maximum of the value of \"%V_buffer_size\" and "
             "one of the \"%V_buffers\"",
             &conf->module, &conf->module, &conf->module);
        return VLN_CONF_ERROR;
    }

    return VLN_CONF_OK;
}


// Both records must have gone through vln_http_upstream_conf_init, since unset fields are told by
// its marks. The steps depend on their order: the choice between store and cache comes first, and
// the buffer sizes are checked before the cache settings are merged.
char *
vln_http_upstream_merge_conf(vln_conf_t *cf, vln_http_upstream_conf_t *conf,
    vln_http_upstream_conf_t *prev, vln_http_upstream_defaults_t *defaults)
{
    vln_hash_init_t  hash;

    // Store and cache exclude each other across levels too. If the parent caches and this level
    // stores, cache becomes 0 here and is no longer inherited; the next test does the same the
    // other way round. The setters have already refused both at one level.
    if (conf->store > 0) {
        conf->cache = 0;
    }

    if (conf->cache > 0) {
        conf->store = 0;
    }

    // The scripts are inherited together with the switch, as store 1 means a different thing with
    // and without them.
    if (conf->store == -1) {
        conf->store = prev->store;
        conf->store_lengths = prev->store_lengths;
        conf->store_values = prev->store_values;
    }

    if (conf->store == -1) {
        conf->store = 0;
    }

    // The default is octal: read and write for the owner only.
    vln_conf_merge_uint_value(conf->store_access, prev->store_access, 0600);
    vln_conf_merge_uint_value(conf->next_upstream_tries,
                              prev->next_upstream_tries, 0);
    vln_conf_merge_value(conf->buffering, prev->buffering, 1);
    vln_conf_merge_value(conf->request_buffering, prev->request_buffering, 1);
    vln_conf_merge_value(conf->ignore_client_abort, prev->ignore_client_abort,
                         0);
    vln_conf_merge_value(conf->force_ranges, prev->force_ranges, 0);
    vln_conf_merge_ptr_value(conf->local, prev->local, NULL);
    vln_conf_merge_value(conf->socket_keepalive, prev->socket_keepalive, 0);

    // The timeouts are in milliseconds, so the three defaults are one minute each.
    vln_conf_merge_msec_value(conf->connect_timeout, prev->connect_timeout,
                              60000);
    vln_conf_merge_msec_value(conf->send_timeout, prev->send_timeout, 60000);
    vln_conf_merge_msec_value(conf->read_timeout, prev->read_timeout, 60000);
    vln_conf_merge_msec_value(conf->next_upstream_timeout,
                              prev->next_upstream_timeout, 0);

    vln_conf_merge_size_value(conf->send_lowat, prev->send_lowat, 0);
    vln_conf_merge_ptr_value(conf->limit_rate, prev->limit_rate, NULL);

    if (vln_http_upstream_merge_sizes(cf, conf, prev) != VLN_CONF_OK) {
        return VLN_CONF_ERROR;
    }

    vln_conf_merge_bitmask_value(conf->ignore_headers, prev->ignore_headers,
                                 VLN_CONF_BITMASK_SET);

    // The set bit marks a mask as configured even if it holds nothing else. Without the directive,
    // a connection error and a timeout are the cases that are enabled.
    vln_conf_merge_bitmask_value(conf->next_upstream, prev->next_upstream,
                                 (VLN_CONF_BITMASK_SET
                                  |VLN_HTTP_UPSTREAM_FT_ERROR
                                  |VLN_HTTP_UPSTREAM_FT_TIMEOUT));

    // "off" cancels the other conditions in the list, whether they stand before or after it.
    if (conf->next_upstream & VLN_HTTP_UPSTREAM_FT_OFF) {
        conf->next_upstream = VLN_CONF_BITMASK_SET|VLN_HTTP_UPSTREAM_FT_OFF;
    }

    if (vln_conf_merge_path_value(cf, &conf->temp_path, prev->temp_path,
                                  defaults->temp_path)
        != VLN_CONF_OK)
    {
        return VLN_CONF_ERROR;
    }

    vln_conf_merge_value(conf->pass_request_headers,
                         prev->pass_request_headers, 1);
    vln_conf_merge_value(conf->pass_request_body, prev->pass_request_body, 1);
    vln_conf_merge_value(conf->pass_trailers, prev->pass_trailers, 0);
    vln_conf_merge_value(conf->intercept_errors, prev->intercept_errors, 0);

    // Comes after the choice above: a cache of 0 forced by store is kept, and only -1 is
    // inherited.
    if (vln_http_upstream_merge_cache(cf, conf, prev) != VLN_CONF_OK) {
        return VLN_CONF_ERROR;
    }

    hash.max_size = defaults->hash_max_size;
    hash.bucket_size = vln_align(defaults->hash_bucket_size,
                                 vln_cacheline_size);
    hash.name = (char *) defaults->hash_name;

    if (vln_http_upstream_hide_headers_hash(cf, conf, prev,
                                            defaults->hide_headers, &hash)
        != VLN_OK)
    {
        return VLN_CONF_ERROR;
    }

    return VLN_CONF_OK;
}


/* Whether this level names any setting of the TLS context. */
static vln_uint_t
vln_http_upstream_ssl_set_here(vln_http_upstream_conf_t *conf,
    vln_http_upstream_ssl_conf_t *sconf)
{
    // Gives a true answer only before the merge, which fills these fields with inherited or
    // default values. The server name settings and the certificate cache are left out because
    // vln_http_upstream_ssl_context does not read them, so a level that changes only those can
    // share its parent's context. A new setting that goes into the context has to be added here,
    // or it would be ignored on a level that sets nothing else.
    return sconf->protocols != 0
           || sconf->ciphers.data != NULL
           || sconf->verify_depth != VLN_CONF_UNSET_UINT
           || sconf->trusted_certificate.data != NULL
           || sconf->crl.data != NULL
           || sconf->conf_commands != VLN_CONF_UNSET_PTR
           || conf->ssl_certificate != VLN_CONF_UNSET_PTR
           || conf->ssl_certificate_key != VLN_CONF_UNSET_PTR
           || conf->ssl_passwords != VLN_CONF_UNSET_PTR
           || conf->ssl_verify != VLN_CONF_UNSET
           || conf->ssl_session_reuse != VLN_CONF_UNSET;
}


/* Builds the library context of a level with TLS targets. */
static char *
vln_http_upstream_ssl_context(vln_conf_t *cf, vln_http_upstream_conf_t *conf,
    vln_http_upstream_ssl_conf_t *sconf)
{
    vln_pool_cleanup_t  *cln;

    if (vln_ssl_create(conf->ssl, sconf->protocols, NULL) != VLN_OK) {
        return VLN_CONF_ERROR;
    }

    // From here on the context is released together with the configuration pool, so the later
    // failures simply return. If the cleanup cannot be registered, the context has to be released
    // at once, since nothing else would do it.
    cln = vln_pool_cleanup_add(cf->pool, 0);
    if (cln == NULL) {
        vln_ssl_cleanup_ctx(conf->ssl);
        return VLN_CONF_ERROR;
    }

    cln->handler = vln_ssl_cleanup_ctx;
    cln->data = conf->ssl;

    if (vln_ssl_ciphers(cf, conf->ssl, &sconf->ciphers, 0) != VLN_OK) {
        return VLN_CONF_ERROR;
    }

    // An empty certificate name means no certificate, so a level can cancel an inherited one.
    if (conf->ssl_certificate && conf->ssl_certificate->value.len) {

        if (conf->ssl_certificate_key == NULL) {
            vln_log_error(VLN_LOG_EMERG, cf->log, 0,
                          "no \"%V_ssl_certificate_key\" is defined "
                          "for certificate \"%V\"",
                          &conf->module, &conf->ssl_certificate->value);
            return VLN_CONF_ERROR;
        }

        // A name with variables is known only once there is a request, so the pair is loaded here
        // only if both names are fixed.
        if (conf->ssl_certificate->lengths == NULL
            && conf->ssl_certificate_key->lengths == NULL)
        {
            if (vln_ssl_certificate(cf, conf->ssl,
                                    &conf->ssl_certificate->value,
                                    &conf->ssl_certificate_key->value,
                                    conf->ssl_passwords)
                != VLN_OK)
            {
                return VLN_CONF_ERROR;
            }
        }
    }

    // Verification without trusted certificates could not accept any peer, so it is refused when
    // the configuration is loaded. The certificates and the revocation list are read only if
    // verification is on.
    if (conf->ssl_verify) {
        if (sconf->trusted_certificate.len == 0) {
            vln_log_error(VLN_LOG_EMERG, cf->log, 0,
                          "no %V_ssl_trusted_certificate for %V_ssl_verify",
                          &conf->module, &conf->module);
            return VLN_CONF_ERROR;
        }

        if (vln_ssl_trusted_certificate(cf, conf->ssl,
                                        &sconf->trusted_certificate,
                                        sconf->verify_depth)
            != VLN_OK)
        {
            return VLN_CONF_ERROR;
        }

        if (vln_ssl_crl(cf, conf->ssl, &sconf->crl) != VLN_OK) {
            return VLN_CONF_ERROR;
        }
    }

    // Called with reuse on or off, since the flag itself is passed on.
    if (vln_ssl_client_session_cache(cf, conf->ssl, conf->ssl_session_reuse)
        != VLN_OK)
    {
        return VLN_CONF_ERROR;
    }

    // Applied last, so the commands act on a context that already has the other settings and can
    // override them.
    if (vln_ssl_conf_commands(cf, conf->ssl, sconf->conf_commands) != VLN_OK) {
        return VLN_CONF_ERROR;
    }

    return VLN_CONF_OK;
}


// Works in a fixed order: decide whether this level needs its own context, merge the settings,
// then build the context from the merged values. On a level without TLS targets the context object
// exists but its ctx stays NULL.
char *
vln_http_upstream_merge_ssl(vln_conf_t *cf, vln_http_upstream_conf_t *conf,
    vln_http_upstream_conf_t *prev, vln_http_upstream_ssl_conf_t *sconf,
    vln_http_upstream_ssl_conf_t *sprev)
{
    // Has to run before the first merge below, after which no field would look unset any more. One
    // setting of its own is enough for a level to get a separate context.
    if (vln_http_upstream_ssl_set_here(conf, sconf)) {
        conf->ssl = (vln_ssl_t *) vln_pcalloc(cf->pool, sizeof(vln_ssl_t));
        if (conf->ssl == NULL) {
            return VLN_CONF_ERROR;
        }

        conf->ssl->log = cf->log;

    } else {
        // A level that sets nothing shares its parent's object. If the parent has none yet it is
        // created there and not here, so that sibling levels find the same one and the library
        // context is built only once for them.
        if (prev->ssl == NULL) {
            prev->ssl = (vln_ssl_t *) vln_pcalloc(cf->pool, sizeof(vln_ssl_t));
            if (prev->ssl == NULL) {
                return VLN_CONF_ERROR;
            }

            prev->ssl->log = cf->log;
        }

        conf->ssl = prev->ssl;
    }

    vln_conf_merge_value(conf->ssl_session_reuse, prev->ssl_session_reuse, 1);
    // Without a configured list only TLS 1.2 and TLS 1.3 are enabled.
    vln_conf_merge_bitmask_value(sconf->protocols, sprev->protocols,
                                 (VLN_CONF_BITMASK_SET|VLN_SSL_TLSv1_2
                                  |VLN_SSL_TLSv1_3));
    vln_conf_merge_str_value(sconf->ciphers, sprev->ciphers, "DEFAULT");
    vln_conf_merge_ptr_value(conf->ssl_name, prev->ssl_name, NULL);
    vln_conf_merge_value(conf->ssl_server_name, prev->ssl_server_name, 0);
    vln_conf_merge_value(conf->ssl_verify, prev->ssl_verify, 0);
    // Passed on with the trusted certificates, so it matters only if verification is on.
    vln_conf_merge_uint_value(sconf->verify_depth, sprev->verify_depth, 1);
    vln_conf_merge_str_value(sconf->trusted_certificate,
                             sprev->trusted_certificate, "");
    vln_conf_merge_str_value(sconf->crl, sprev->crl, "");
    vln_conf_merge_ptr_value(conf->ssl_certificate, prev->ssl_certificate,
                             NULL);
    vln_conf_merge_ptr_value(conf->ssl_certificate_key,
                             prev->ssl_certificate_key, NULL);
    vln_conf_merge_ptr_value(conf->ssl_certificate_cache,
                             prev->ssl_certificate_cache, NULL);
    vln_conf_merge_ptr_value(sconf->conf_commands, sprev->conf_commands,
                             NULL);

    // Has to be done before the context is built, which hands conf->ssl_passwords to the loading
    // of the certificate key.
    if (vln_http_upstream_merge_ssl_passwords(cf, conf, prev) != VLN_OK) {
        return VLN_CONF_ERROR;
    }

    // Builds the context only for a level that has TLS targets and only if a level sharing the
    // object has not done so already. Sharing is sound because such levels set nothing of their
    // own and end up with the same merged values.
    if (sconf->enable && conf->ssl->ctx == NULL) {
        return vln_http_upstream_ssl_context(cf, conf, sconf);
    }

    return VLN_CONF_OK;
}
