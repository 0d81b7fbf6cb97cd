/*
 * What protocol modules call while reading and merging their upstream
 * settings: the bind and param setters, the hidden-header hash, the
 * client certificate pass phrases, and the word tables of the bit masks.
 */
#include "vln_http_upstream.h"


// Turns directive arguments into the values an upstream configuration holds, and settles what a
// nested level takes over from the one around it. The two setters find their field through
// cmd->offset and take memory from cf->pool, so one function can serve fields of different
// structures. In the merging functions conf is the inner level and prev the outer one, and a
// result may be written back into prev for the levels merged after this one. VLN_CONF_UNSET_PTR
// marks a field that no directive has set, while NULL can be a deliberate choice, as with a bind
// of off.
vln_conf_bitmask_t  vln_http_upstream_cache_method_mask[] = {
    { vln_string("GET"), VLN_HTTP_GET },
    { vln_string("HEAD"), VLN_HTTP_HEAD },
    { vln_string("POST"), VLN_HTTP_POST },
    { vln_null_string, 0 }
};


// The bit for X-Accel-Redirect is tested in vln_http_upstream_process_headers, where it stops the
// internal redirect. The null entry ends the table and has to stay last.
vln_conf_bitmask_t  vln_http_upstream_ignore_headers_masks[] = {
    { vln_string("X-Accel-Redirect"), VLN_HTTP_UPSTREAM_IGN_XA_REDIRECT },
    { vln_string("X-Accel-Expires"), VLN_HTTP_UPSTREAM_IGN_XA_EXPIRES },
    { vln_string("X-Accel-Limit-Rate"), VLN_HTTP_UPSTREAM_IGN_XA_LIMIT_RATE },
    { vln_string("X-Accel-Buffering"), VLN_HTTP_UPSTREAM_IGN_XA_BUFFERING },
    { vln_string("X-Accel-Charset"), VLN_HTTP_UPSTREAM_IGN_XA_CHARSET },
    { vln_string("Expires"), VLN_HTTP_UPSTREAM_IGN_EXPIRES },
    { vln_string("Cache-Control"), VLN_HTTP_UPSTREAM_IGN_CACHE_CONTROL },
    { vln_string("Set-Cookie"), VLN_HTTP_UPSTREAM_IGN_SET_COOKIE },
    { vln_string("Vary"), VLN_HTTP_UPSTREAM_IGN_VARY },
    { vln_null_string, 0 }
};


// Leaves one of three results in the field: NULL for a lone off, a local with value set when the
// address contains variables, or a local with addr parsed here when it is constant. The struct is
// zeroed, so the pointer that was not filled stays NULL and tells the two kinds apart.
char *
vln_http_upstream_bind_set_slot(vln_conf_t *cf, vln_command_t *cmd,
    void *conf)
{
    char                              *p;
    vln_int_t                          rc;
    vln_str_t                         *value;
    vln_http_complex_value_t           cv;
    vln_http_upstream_local_t        **plocal, *local;
    vln_http_compile_complex_value_t   ccv;

    p = (char *) conf;
    plocal = (vln_http_upstream_local_t **) (p + cmd->offset);

    // The field must have been preset to VLN_CONF_UNSET_PTR. Because off stores NULL, a second
    // directive after off is reported as a duplicate too.
    if (*plocal != VLN_CONF_UNSET_PTR) {
        return (char *) "is duplicate";
    }

    value = (vln_str_t *) cf->args->elts;

    // Only a lone word counts as off. With a further argument nelts is 3, and the word is compiled
    // and parsed like an address.
    if (cf->args->nelts == 2 && vln_strcmp(value[1].data, "off") == 0) {
        *plocal = NULL;
        return VLN_CONF_OK;
    }

    vln_memzero(&ccv, sizeof(vln_http_compile_complex_value_t));

    ccv.cf = cf;
    ccv.value = &value[1];
    ccv.complex_value = &cv;

    if (vln_http_compile_complex_value(&ccv) != VLN_OK) {
        return VLN_CONF_ERROR;
    }

    local = (vln_http_upstream_local_t *)
                vln_pcalloc(cf->pool, sizeof(vln_http_upstream_local_t));
    if (local == NULL) {
        return VLN_CONF_ERROR;
    }

    *plocal = local;

    // lengths is set when the compiled value has variables, so the address is known only per
    // request. cv sits on the stack and has to be copied to the pool to outlive this call.
    if (cv.lengths) {
        local->value = (vln_http_complex_value_t *)
                           vln_palloc(cf->pool,
                                      sizeof(vln_http_complex_value_t));
        if (local->value == NULL) {
            return VLN_CONF_ERROR;
        }

        *local->value = cv;

    } else {
        local->addr = (vln_addr_t *) vln_palloc(cf->pool, sizeof(vln_addr_t));
        if (local->addr == NULL) {
            return VLN_CONF_ERROR;
        }

        rc = vln_parse_addr_port(cf->pool, local->addr, value[1].data,
                                 value[1].len);

        // VLN_DECLINED gets its message here; other failures return the error without adding one.
        switch (rc) {
        case VLN_OK:
            local->addr->name = value[1];
            break;

        case VLN_DECLINED:
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                               "invalid address \"%V\"", &value[1]);
            /* fall through */

        default:
            return VLN_CONF_ERROR;
        }
    }

    if (cf->args->nelts > 2) {
        // The word transparent leaves the address stored above in force and only logs a message,
        // while an unknown word fails the directive.
        if (vln_strcmp(value[2].data, "transparent") == 0) {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                               "transparent proxying is not supported "
                               "on this platform, ignored");
        } else {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                               "invalid parameter \"%V\"", &value[2]);
            return VLN_CONF_ERROR;
        }
    }

    return VLN_CONF_OK;
}


// Appends one key and value pair to the array, so repeated directives add up in the order they are
// written. The command definition has to guarantee two arguments, as value[1] and value[2] are
// read straight away.
char *
vln_http_upstream_param_set_slot(vln_conf_t *cf, vln_command_t *cmd,
    void *conf)
{
    char                        *p;
    vln_str_t                   *value;
    vln_array_t                **a;
    vln_http_upstream_param_t   *param;

    p = (char *) conf;
    a = (vln_array_t **) (p + cmd->offset);

    // NULL and the unset marker both mean that there is no array yet, so the setter works with
    // either initial value.
    if (*a == NULL || *a == VLN_CONF_UNSET_PTR) {
        *a = vln_array_create(cf->pool, 4, sizeof(vln_http_upstream_param_t));
        if (*a == NULL) {
            return VLN_CONF_ERROR;
        }
    }

    param = (vln_http_upstream_param_t *) vln_array_push(*a);
    if (param == NULL) {
        return VLN_CONF_ERROR;
    }

    value = (vln_str_t *) cf->args->elts;

    param->key = value[1];
    param->value = value[2];
    param->skip_empty = 0;

    // nelts counts the directive name as well, so 4 means that a third argument is present.
    if (cf->args->nelts == 4) {
        if (vln_strcmp(value[3].data, "if_not_empty") != 0) {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                               "invalid parameter \"%V\"", &value[3]);
            return VLN_CONF_ERROR;
        }

        param->skip_empty = 1;
    }

    return VLN_CONF_OK;
}


/* Appends name unless the list holds it (any case).  VLN_OK or
 * VLN_ERROR. */
static vln_int_t
vln_http_upstream_hide_add(vln_array_t *keys, vln_str_t *name)
{
    vln_uint_t       i;
    vln_hash_key_t  *hk;

    hk = (vln_hash_key_t *) keys->elts;

    for (i = 0; i < keys->nelts; i++) {
        // Comparing the lengths first keeps a prefix from matching: X-Foo has 5 characters and
        // X-Foo-Bar has 9, so they stay two names.
        if (hk[i].key.len == name->len
            && vln_strncasecmp(hk[i].key.data, name->data, name->len) == 0)
        {
            return VLN_OK;
        }
    }

    hk = (vln_hash_key_t *) vln_array_push(keys);
    if (hk == NULL) {
        return VLN_ERROR;
    }

    // The hash is taken over the lower-cased name, as the lookups by lowcase_name need. The value
    // only has to be non-NULL, because a lookup just asks whether the name is there.
    hk->key = *name;
    hk->key_hash = vln_hash_key_lc(name->data, name->len);
    hk->value = (void *) 1;

    return VLN_OK;
}


// Builds the set of names kept from the client: the defaults plus hide_headers, minus
// pass_headers. Removal runs last, so a pass entry wins over a hide entry. With defaults Date and
// Server, X-Foo hidden and date passed, Server and X-Foo remain. The default list must end with an
// entry of length zero, and the fields of hash not set below come from the caller.
vln_int_t
vln_http_upstream_hide_headers_hash(vln_conf_t *cf,
    vln_http_upstream_conf_t *conf, vln_http_upstream_conf_t *prev,
    vln_str_t *default_hide_headers, vln_hash_init_t *hash)
{
    vln_str_t       *h;
    vln_uint_t       i, j;
    vln_array_t      hide_headers;
    vln_hash_key_t  *hk;

    // With neither list set at this level the outer hash fits as it is. Non-NULL buckets show that
    // it has been built; otherwise it is built below from the inherited lists.
    if (conf->hide_headers == VLN_CONF_UNSET_PTR
        && conf->pass_headers == VLN_CONF_UNSET_PTR)
    {
        conf->hide_headers = prev->hide_headers;
        conf->pass_headers = prev->pass_headers;

        conf->hide_headers_hash = prev->hide_headers_hash;

        if (conf->hide_headers_hash.buckets) {
            return VLN_OK;
        }

    } else {
        // A list set at this level replaces the outer one as a whole, and only the list left unset
        // is inherited.
        if (conf->hide_headers == VLN_CONF_UNSET_PTR) {
            conf->hide_headers = prev->hide_headers;
        }

        if (conf->pass_headers == VLN_CONF_UNSET_PTR) {
            conf->pass_headers = prev->pass_headers;
        }
    }

    if (vln_array_init(&hide_headers, cf->temp_pool, 4, sizeof(vln_hash_key_t))
        != VLN_OK)
    {
        return VLN_ERROR;
    }

    for (h = default_hide_headers; h->len; h++) {
        if (vln_http_upstream_hide_add(&hide_headers, h) != VLN_OK) {
            return VLN_ERROR;
        }
    }

    if (conf->hide_headers != VLN_CONF_UNSET_PTR && conf->hide_headers) {

        h = (vln_str_t *) conf->hide_headers->elts;

        for (i = 0; i < conf->hide_headers->nelts; i++) {
            if (vln_http_upstream_hide_add(&hide_headers, &h[i]) != VLN_OK) {
                return VLN_ERROR;
            }
        }
    }

    if (conf->pass_headers != VLN_CONF_UNSET_PTR && conf->pass_headers) {

        h = (vln_str_t *) conf->pass_headers->elts;
        hk = (vln_hash_key_t *) hide_headers.elts;

        for (i = 0; i < conf->pass_headers->nelts; i++) {
            for (j = 0; j < hide_headers.nelts; j++) {

                // An earlier pass entry has already removed this name, and its NULL data must not
                // reach the comparison.
                if (hk[j].key.data == NULL) {
                    continue;
                }

                if (hk[j].key.len == h[i].len
                    && vln_strncasecmp(hk[j].key.data, h[i].data, h[i].len)
                       == 0)
                {
                    // vln_http_upstream_hide_add keeps the names unique, so one pass entry can
                    // match once at the most and the scan may stop here.
                    hk[j].key.data = NULL;
                    break;
                }
            }
        }
    }

    /* what a pass list removed leaves a hole: close the ranks */

    hk = (vln_hash_key_t *) hide_headers.elts;

    // j never gets ahead of i, so the entries can be moved in place. With A, a hole and C, C moves
    // to slot 1 and nelts becomes 2.
    for (i = 0, j = 0; i < hide_headers.nelts; i++) {
        if (hk[i].key.data) {
            hk[j++] = hk[i];
        }
    }

    hide_headers.nelts = j;

    hash->hash = &conf->hide_headers_hash;
    hash->key = vln_hash_key_lc;
    hash->pool = cf->pool;
    hash->temp_pool = NULL;

    if (vln_hash_init(hash, (vln_hash_key_t *) hide_headers.elts,
                      hide_headers.nelts)
        != VLN_OK)
    {
        return VLN_ERROR;
    }

    /*
     * an outer level that set nothing itself shares the inner level's
     * hash, so that its other inner levels do not build it again
     */

    if (prev->hide_headers_hash.buckets == NULL
        && conf->hide_headers == prev->hide_headers
        && conf->pass_headers == prev->pass_headers)
    {
        prev->hide_headers_hash = conf->hide_headers_hash;
    }

    return VLN_OK;
}


// Settles the pass phrase list and replaces it by a preserved one when the certificate or key name
// has variables. The certificate and key of conf must have been merged before, since they are
// tested here.
vln_int_t
vln_http_upstream_merge_ssl_passwords(vln_conf_t *cf,
    vln_http_upstream_conf_t *conf, vln_http_upstream_conf_t *prev)
{
    vln_uint_t  preserve;

    vln_conf_merge_ptr_value(conf->ssl_passwords, prev->ssl_passwords, NULL);

    if (conf->ssl_certificate == NULL
        || conf->ssl_certificate == VLN_CONF_UNSET_PTR
        || conf->ssl_certificate->value.len == 0
        || conf->ssl_certificate_key == NULL
        || conf->ssl_certificate_key == VLN_CONF_UNSET_PTR)
    {
        return VLN_OK;
    }

    if (conf->ssl_certificate->lengths == NULL
        && conf->ssl_certificate_key->lengths == NULL)
    {
        /* loaded at configuration time with the list as it is */
        return VLN_OK;
    }

    /* loaded per request: the pass phrases must outlive the reading */

    preserve = (prev->ssl_passwords == conf->ssl_passwords);

    conf->ssl_passwords = vln_ssl_preserve_passwords(cf, conf->ssl_passwords);
    if (conf->ssl_passwords == NULL) {
        return VLN_ERROR;
    }

    if (preserve) {
        prev->ssl_passwords = conf->ssl_passwords;
    }

    return VLN_OK;
}
