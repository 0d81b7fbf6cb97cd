/*
 * The proxy module's directives, its location record and merge, and the
 * compiled header tables the request writer walks.
 */
#include "vln_http_proxy_module.h"
#include "vln_http_core_handlers.h"


static char *vln_http_proxy_set_body(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);
static char *vln_http_proxy_http_version(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);
static char *vln_http_proxy_send_lowat(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);


// Setters from the generic set write to the offset given in their row. vln_http_proxy_pass and
// vln_http_proxy_set_body have offset 0 because they find their fields through the location record
// themselves. The null command ends the table and must stay last.
vln_command_t  vln_http_proxy_commands[] = {

    { vln_string("proxy_pass"),
      VLN_HTTP_LOC_CONF|VLN_HTTP_LIF_CONF|VLN_HTTP_LMT_CONF|VLN_CONF_TAKE1,
      vln_http_proxy_pass,
      VLN_HTTP_LOC_CONF_OFFSET,
      0,
      NULL },

    { vln_string("proxy_set_header"),
      VLN_HTTP_UPSTREAM_HSL|VLN_CONF_TAKE2,
      vln_conf_set_keyval_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_proxy_loc_conf_t, headers_source),
      NULL },

    { vln_string("proxy_headers_hash_max_size"),
      VLN_HTTP_UPSTREAM_HSL|VLN_CONF_TAKE1,
      vln_conf_set_num_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_proxy_loc_conf_t, headers_hash_max_size),
      NULL },

    { vln_string("proxy_headers_hash_bucket_size"),
      VLN_HTTP_UPSTREAM_HSL|VLN_CONF_TAKE1,
      vln_conf_set_num_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_proxy_loc_conf_t, headers_hash_bucket_size),
      NULL },

    { vln_string("proxy_set_body"),
      VLN_HTTP_UPSTREAM_HSL|VLN_CONF_TAKE1,
      vln_http_proxy_set_body,
      VLN_HTTP_LOC_CONF_OFFSET,
      0,
      NULL },

    { vln_string("proxy_method"),
      VLN_HTTP_UPSTREAM_HSL|VLN_CONF_TAKE1,
      vln_http_set_complex_value_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_proxy_loc_conf_t, method),
      NULL },

    { vln_string("proxy_http_version"),
      VLN_HTTP_UPSTREAM_HSL|VLN_CONF_TAKE1,
      vln_http_proxy_http_version,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_proxy_loc_conf_t, http_version),
      NULL },

    { vln_string("proxy_pass_trailers"),
      VLN_HTTP_UPSTREAM_HSL|VLN_CONF_FLAG,
      vln_conf_set_flag_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      VLN_HTTP_UPSTREAM_CONF(pass_trailers),
      NULL },

    { vln_string("proxy_send_lowat"),
      VLN_HTTP_UPSTREAM_HSL|VLN_CONF_TAKE1,
      vln_http_proxy_send_lowat,
      VLN_HTTP_LOC_CONF_OFFSET,
      VLN_HTTP_UPSTREAM_CONF(send_lowat),
      NULL },

    VLN_HTTP_UPSTREAM_COMMANDS("proxy"),

    VLN_HTTP_UPSTREAM_SSL_COMMANDS("proxy",
        offsetof(vln_http_proxy_loc_conf_t, ssl)),

    VLN_HTTP_UPSTREAM_CACHE_COMMANDS("proxy", &vln_http_proxy_module,
        offsetof(vln_http_proxy_main_conf_t, caches),
        offsetof(vln_http_proxy_loc_conf_t, cache_key),
        &vln_http_upstream_next_upstream_masks),

    VLN_HTTP_PROXY_REWRITE_COMMANDS(
        offsetof(vln_http_proxy_loc_conf_t, rewrite)),

    vln_null_command
};


/* The fields every request gets unless proxy_set_header names them; an
 * empty value only keeps the client's line of that name out. */
static vln_keyval_t  vln_http_proxy_headers[] = {
    { vln_string("Host"), vln_string("$proxy_internal_host") },
    { vln_string("Connection"), vln_null_string },
    { vln_string("Proxy-Connection"), vln_null_string },
    { vln_string("Content-Length"), vln_string("$proxy_internal_body_length") },
    { vln_string("Transfer-Encoding"), vln_string("$proxy_internal_chunked") },
    { vln_string("TE"), vln_null_string },
    { vln_string("Keep-Alive"), vln_null_string },
    { vln_string("Expect"), vln_null_string },
    { vln_string("Upgrade"), vln_null_string },
    { vln_null_string, vln_null_string }
};


/* The rows added for a response that may be cached: the client's
 * conditions and ranges stay behind, the entry's validators go instead. */
static vln_keyval_t  vln_http_proxy_cache_headers[] = {
    { vln_string("If-Modified-Since"),
      vln_string("$upstream_cache_last_modified") },
    { vln_string("If-Unmodified-Since"), vln_null_string },
    { vln_string("If-None-Match"), vln_string("$upstream_cache_etag") },
    { vln_string("If-Match"), vln_null_string },
    { vln_string("Range"), vln_null_string },
    { vln_string("If-Range"), vln_null_string },
    { vln_null_string, vln_null_string }
};


// Response fields handed to the upstream merge as the default hide list. The null string ends the
// list, so new names go before it.
static vln_str_t  vln_http_proxy_hide_headers[] = {
    vln_string("Date"),
    vln_string("Server"),
    vln_string("X-Pad"),
    vln_string("X-Accel-Expires"),
    vln_string("X-Accel-Redirect"),
    vln_string("X-Accel-Limit-Rate"),
    vln_string("X-Accel-Buffering"),
    vln_string("X-Accel-Charset"),
    vln_null_string
};


// The default place for temporary files, passed to the upstream merge through defaults.temp_path.
static vln_path_init_t  vln_http_proxy_temp_path = {
    vln_string("temp/proxy_temp"), { 1, 2, 0 }
};


// A URL without variables is resolved into an upstream, its variables and a location prefix while
// the configuration is read. A URL with variables is compiled into proxy_lengths and proxy_values,
// to be evaluated per request. Exactly one of upstream.upstream and proxy_lengths is therefore set
// on success, and other code here tests both to learn whether a level proxies.
char *
vln_http_proxy_pass(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    size_t                      add;
    vln_str_t                  *value, schema;
    vln_url_t                   u;
    vln_uint_t                  n;
    vln_array_t                *flushes = NULL;
    vln_http_core_loc_conf_t   *clcf;
    vln_http_script_compile_t   sc;
    vln_http_proxy_loc_conf_t  *plcf;

    (void) cmd;

    plcf = (vln_http_proxy_loc_conf_t *) conf;

    if (plcf->upstream.upstream || plcf->proxy_lengths) {
        return (char *) "is duplicate";
    }

    clcf = (vln_http_core_loc_conf_t *)
               vln_http_conf_get_module_loc_conf(cf, vln_http_core_module);

    clcf->handler = vln_http_proxy_handler;

    // With a location such as "/app/", this flag lets the core redirect a request for "/app" to
    // the name with the slash.
    if (clcf->name.len && clcf->name.data[clcf->name.len - 1] == '/') {
        clcf->auto_redirect = 1;
    }

    value = (vln_str_t *) cf->args->elts;

    plcf->url = value[1];
    plcf->rewrite.pass_url = value[1];

    n = vln_http_script_variables_count(&value[1]);

    // With variables the host and scheme are unknown until a request comes, so the parsing further
    // down is skipped and vars and location are not filled in here.
    if (n) {
        plcf->rewrite.pass_variables = 1;

        vln_memzero(&sc, sizeof(vln_http_script_compile_t));

        sc.cf = cf;
        sc.flushes = &flushes;
        sc.source = &value[1];
        sc.lengths = &plcf->proxy_lengths;
        sc.values = &plcf->proxy_values;
        sc.variables = n;
        sc.complete_lengths = 1;
        sc.complete_values = 1;

        if (vln_http_script_compile(&sc) != VLN_OK) {
            return VLN_CONF_ERROR;
        }

        plcf->ssl.enable = 1;

        return VLN_CONF_OK;
    }

    vln_memzero(&u, sizeof(vln_url_t));

    if (value[1].len > 7
        && vln_strncasecmp(value[1].data, (u_char *) "http://", 7) == 0)
    {
        add = 7;
        u.default_port = 80;

    } else if (value[1].len > 8
               && vln_strncasecmp(value[1].data, (u_char *) "https://", 8)
                  == 0)
    {
        add = 8;
        u.default_port = 443;
        plcf->ssl.enable = 1;

    } else {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0, "invalid URL prefix");
        return VLN_CONF_ERROR;
    }

    u.url.len = value[1].len - add;
    u.url.data = value[1].data + add;
    // The URL may carry a path after the host, and the name is not to be looked up during parsing,
    // as it may be that of a configured upstream group.
    u.uri_part = 1;
    u.no_resolve = 1;

    plcf->upstream.upstream = vln_http_upstream_add(cf, &u, 0);
    if (plcf->upstream.upstream == NULL) {
        return VLN_CONF_ERROR;
    }

    schema.len = add;
    schema.data = value[1].data;

    if (vln_http_proxy_set_vars(cf->pool, &u, &schema, &plcf->vars)
        != VLN_OK)
    {
        return VLN_CONF_ERROR;
    }

    // The location name is the part of the request URI that a URI in proxy_pass stands in for;
    // pass_uri records whether there is such a URI.
    plcf->location = clcf->name;
    plcf->rewrite.pass_uri = plcf->vars.uri.len ? 1 : 0;

    // These locations have no fixed prefix that the URI could replace, so a URI part is an error.
    // Without one, location.len becomes 0 so that no prefix is taken from the name.
    if (clcf->named || clcf->noname || clcf->regex) {
        if (plcf->vars.uri.len) {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                               "\"proxy_pass\" cannot have URI part in "
                               "location given by regular expression, "
                               "or inside named location, "
                               "or inside \"if\" statement, "
                               "or inside \"limit_except\" block");
            return VLN_CONF_ERROR;
        }

        plcf->location.len = 0;
    }

    return VLN_CONF_OK;
}


static char *
vln_http_proxy_set_body(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_str_t                         *value;
    vln_http_proxy_loc_conf_t         *plcf;
    vln_http_compile_complex_value_t   ccv;

    (void) cmd;

    plcf = (vln_http_proxy_loc_conf_t *) conf;

    // The field holds the unset mark until the directive is seen, so any other value means a
    // second proxy_set_body at this level. It is set before the value is compiled, but a failed
    // compile returns an error anyway.
    if (plcf->body != VLN_CONF_UNSET_PTR) {
        return (char *) "is duplicate";
    }

    value = (vln_str_t *) cf->args->elts;

    plcf->body = (vln_http_complex_value_t *)
                     vln_pcalloc(cf->pool, sizeof(vln_http_complex_value_t));
    if (plcf->body == NULL) {
        return VLN_CONF_ERROR;
    }

    vln_memzero(&ccv, sizeof(vln_http_compile_complex_value_t));

    ccv.cf = cf;
    ccv.value = &value[1];
    ccv.complex_value = plcf->body;

    if (vln_http_compile_complex_value(&ccv) != VLN_OK) {
        return VLN_CONF_ERROR;
    }

    return VLN_CONF_OK;
}


static char *
vln_http_proxy_http_version(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_str_t                  *value;
    vln_http_proxy_loc_conf_t  *plcf;

    (void) cmd;

    plcf = (vln_http_proxy_loc_conf_t *) conf;
    value = (vln_str_t *) cf->args->elts;

    // The duplicate test needs the unset mark from vln_http_proxy_create_loc_conf(). The
    // comparisons that follow are exact: "2" is accepted, while "2.0" or "1" ends in the error at
    // the bottom.
    if (plcf->http_version != VLN_CONF_UNSET_UINT) {
        return (char *) "is duplicate";
    }

    if (vln_strcmp(value[1].data, "1.0") == 0) {
        plcf->http_version = VLN_HTTP_VERSION_10;
        return VLN_CONF_OK;
    }

    if (vln_strcmp(value[1].data, "1.1") == 0) {
        plcf->http_version = VLN_HTTP_VERSION_11;
        return VLN_CONF_OK;
    }

    if (vln_strcmp(value[1].data, "2") == 0) {
        plcf->http_version = VLN_HTTP_VERSION_20;
        return VLN_CONF_OK;
    }

    vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                       "invalid value \"%V\"", &value[1]);
    return VLN_CONF_ERROR;
}


static char *
vln_http_proxy_send_lowat(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    char  *rv;

    // The generic setter runs first so that a malformed size is still reported as an error and not
    // just as a warning.
    rv = vln_conf_set_size_slot(cf, cmd, conf);
    if (rv != VLN_CONF_OK) {
        return rv;
    }

    // The parsed value is then dropped by storing 0. The cast that does this treats the location
    // record as its upstream part, so that part must stay at the start of the record.
    vln_conf_log_error(VLN_LOG_WARN, cf, 0,
                       "\"proxy_send_lowat\" is not supported, ignored");

    ((vln_http_upstream_conf_t *) conf)->send_lowat = 0;

    return VLN_CONF_OK;
}


void *
vln_http_proxy_create_main_conf(vln_conf_t *cf)
{
    vln_http_proxy_main_conf_t  *conf;

    conf = (vln_http_proxy_main_conf_t *)
               vln_pcalloc(cf->pool, sizeof(vln_http_proxy_main_conf_t));
    if (conf == NULL) {
        return NULL;
    }

    // The array holds pointers to caches, not the caches themselves, so growing past the first 4
    // entries does not move a cache. Its address is given to the cache directives through the
    // offset of caches.
    if (vln_array_init(&conf->caches, cf->pool, 4,
                       sizeof(vln_http_file_cache_t *))
        != VLN_OK)
    {
        return NULL;
    }

    return conf;
}


void *
vln_http_proxy_create_loc_conf(vln_conf_t *cf)
{
    vln_http_proxy_loc_conf_t  *conf;

    // Zeroed memory matters for the fields not set here: a NULL proxy_lengths means no variable
    // URL, and NULL hash buckets mean a header table that is not built yet.
    conf = (vln_http_proxy_loc_conf_t *)
               vln_pcalloc(cf->pool, sizeof(vln_http_proxy_loc_conf_t));
    if (conf == NULL) {
        return NULL;
    }

    vln_http_upstream_conf_init(&conf->upstream, "proxy");
    vln_http_upstream_ssl_conf_init(&conf->ssl);
    vln_http_proxy_rewrite_conf_init(&conf->rewrite);

    // These three come after the shared initialisation so that it cannot overwrite them.
    conf->upstream.cyclic_temp_file = 0;
    conf->upstream.change_buffering = 1;
    conf->upstream.pass_early_hints = 1;

    // The unset marks tell "not configured" from a real 0 or NULL. The setters use them to find
    // duplicates, and the merge uses them to decide what is inherited.
    conf->body = (vln_http_complex_value_t *) VLN_CONF_UNSET_PTR;
    conf->headers_source = (vln_array_t *) VLN_CONF_UNSET_PTR;
    conf->method = (vln_http_complex_value_t *) VLN_CONF_UNSET_PTR;
    conf->host_set = VLN_CONF_UNSET;
    conf->http_version = VLN_CONF_UNSET_UINT;
    conf->headers_hash_max_size = VLN_CONF_UNSET_UINT;
    conf->headers_hash_bucket_size = VLN_CONF_UNSET_UINT;

    return conf;
}


/* One row into the table; a row with a value gets its compiled value. */
static vln_int_t
vln_http_proxy_add_row(vln_conf_t *cf, vln_array_t *rows, vln_array_t *keys,
    vln_keyval_t *kv)
{
    vln_hash_key_t                    *hk;
    vln_http_proxy_header_t           *row;
    vln_http_compile_complex_value_t   ccv;

    // Each call pushes one element to both arrays, so rows and hash keys stay in step. A failure
    // may leave a pushed element unfilled; callers must then give up on the whole table.
    row = (vln_http_proxy_header_t *) vln_array_push(rows);
    hk = (vln_hash_key_t *) vln_array_push(keys);
    if (row == NULL || hk == NULL) {
        return VLN_ERROR;
    }

    row->name = kv->key;
    row->value = NULL;

    // The row keeps the name as configured, for example "X-Real-IP", while the hash gets a
    // lowercase copy, "x-real-ip", so that lookups do not depend on case.
    hk->key.len = kv->key.len;
    hk->key.data = (u_char *) vln_pnalloc(cf->pool, kv->key.len);
    if (hk->key.data == NULL) {
        return VLN_ERROR;
    }

    vln_strlow(hk->key.data, kv->key.data, kv->key.len);
    hk->key_hash = vln_hash_key(hk->key.data, hk->key.len);
    // The hash serves as a set of names: any value other than NULL will do to tell that a name is
    // present.
    hk->value = (void *) 1;

    // An empty value leaves row->value NULL, but by now the name is in the hash, so a field set to
    // "" is known by name while having no value to write.
    if (kv->value.len == 0) {
        return VLN_OK;
    }

    row->value = (vln_http_complex_value_t *)
                     vln_pcalloc(cf->pool, sizeof(vln_http_complex_value_t));
    if (row->value == NULL) {
        return VLN_ERROR;
    }

    vln_memzero(&ccv, sizeof(vln_http_compile_complex_value_t));

    ccv.cf = cf;
    ccv.value = &kv->value;
    ccv.complex_value = row->value;

    return vln_http_compile_complex_value(&ccv);
}


/* The configured pairs in order, then the default rows not named (those
 * of defaults, then of more when given). */
static vln_int_t
vln_http_proxy_init_headers(vln_conf_t *cf, vln_http_proxy_loc_conf_t *conf,
    vln_http_proxy_headers_t *headers, vln_keyval_t *defaults,
    vln_keyval_t *more)
{
    vln_uint_t        i, j, n, t, found;
    vln_array_t       keys;
    vln_keyval_t     *src, *d, *tables[2];
    vln_hash_init_t   hash;

    // Buckets that are already there were built from the same source and copied from the parent by
    // the merge, so the table is used as it is.
    if (headers->hash.buckets) {
        return VLN_OK;
    }

    n = conf->headers_source ? conf->headers_source->nelts : 0;

    // The 16 extra places cover the 9 general and 6 cache defaults, 15 in all, so neither array
    // has to grow. The keys live in the temporary pool because they are needed just to build the
    // hash.
    headers->rows = vln_array_create(cf->pool, n + 16,
                                     sizeof(vln_http_proxy_header_t));
    if (headers->rows == NULL
        || vln_array_init(&keys, cf->temp_pool, n + 16,
                          sizeof(vln_hash_key_t))
           != VLN_OK)
    {
        return VLN_ERROR;
    }

    src = n ? (vln_keyval_t *) conf->headers_source->elts : NULL;

    // Clears the unset mark before the scan. The name is compared without regard to case, so
    // "host" counts too. A second call for the cache table scans the same pairs and gets the same
    // answer.
    conf->host_set = 0;

    for (i = 0; i < n; i++) {
        if (src[i].key.len == 4
            && vln_strncasecmp(src[i].key.data, (u_char *) "Host", 4) == 0)
        {
            conf->host_set = 1;
        }

        // Configured pairs are not checked against each other: naming a field twice gives two
        // rows, in the order written.
        if (vln_http_proxy_add_row(cf, headers->rows, &keys, &src[i])
            != VLN_OK)
        {
            return VLN_ERROR;
        }
    }

    tables[0] = defaults;
    tables[1] = more;

    // A NULL second table ends its loop at once, and a table ends at its empty key. Defaults are
    // compared with the configured pairs alone, so setting "Range" drops the default "Range" row
    // and leaves the others in place.
    for (t = 0; t < 2; t++) {
        for (d = tables[t]; d && d->key.len; d++) {
            found = 0;

            for (j = 0; j < n; j++) {
                if (src[j].key.len == d->key.len
                    && vln_strncasecmp(src[j].key.data, d->key.data,
                                       d->key.len)
                       == 0)
                {
                    found = 1;
                    break;
                }
            }

            if (!found
                && vln_http_proxy_add_row(cf, headers->rows, &keys, d)
                   != VLN_OK)
            {
                return VLN_ERROR;
            }
        }
    }

    hash.hash = &headers->hash;
    hash.key = vln_hash_key_lc;
    hash.max_size = conf->headers_hash_max_size;
    hash.bucket_size = conf->headers_hash_bucket_size;
    hash.name = (char *) "proxy_headers_hash";
    hash.pool = cf->pool;
    hash.temp_pool = NULL;

    return vln_hash_init(&hash, (vln_hash_key_t *) keys.elts, keys.nelts);
}


/* An "if" level without a proxy_pass of its own proxies as its parent. */
static void
vln_http_proxy_merge_pass(vln_http_proxy_loc_conf_t *conf,
    vln_http_proxy_loc_conf_t *prev, vln_http_core_loc_conf_t *clcf)
{
    // The destination is copied as a whole, including the vars, the location prefix and
    // ssl.enable, because these all derive from the same proxy_pass. A level with its own
    // destination in either form keeps it. An ordinary nested location fails the noname test and
    // so inherits no destination.
    if (clcf->noname
        && conf->upstream.upstream == NULL && conf->proxy_lengths == NULL)
    {
        conf->upstream.upstream = prev->upstream.upstream;
        conf->location = prev->location;
        conf->vars = prev->vars;
        conf->url = prev->url;
        conf->rewrite.pass_url = prev->rewrite.pass_url;
        conf->rewrite.pass_variables = prev->rewrite.pass_variables;
        conf->rewrite.pass_uri = prev->rewrite.pass_uri;
        conf->proxy_lengths = prev->proxy_lengths;
        conf->proxy_values = prev->proxy_values;
        conf->ssl.enable = prev->ssl.enable;
    }

    // This test comes after the copy, so that a limit_except block which has just inherited a
    // destination also gets the handler. A handler set by something else is left alone.
    if (clcf->lmt_excpt && clcf->handler == NULL
        && (conf->upstream.upstream || conf->proxy_lengths))
    {
        clcf->handler = vln_http_proxy_handler;
    }
}


char *
vln_http_proxy_merge_loc_conf(vln_conf_t *cf, void *parent, void *child)
{
    vln_http_proxy_loc_conf_t     *prev, *conf;
    vln_http_core_loc_conf_t      *clcf;
    vln_http_upstream_defaults_t   defaults;

    prev = (vln_http_proxy_loc_conf_t *) parent;
    conf = (vln_http_proxy_loc_conf_t *) child;

    clcf = (vln_http_core_loc_conf_t *)
               vln_http_conf_get_module_loc_conf(cf, vln_http_core_module);

    // The hash sizes are settled first because both the upstream merge and the header tables use
    // them. The bucket size is rounded up to whole cache lines: with 64-byte lines, 64 stays 64
    // and 100 becomes 128.
    vln_conf_merge_uint_value(conf->headers_hash_max_size,
                              prev->headers_hash_max_size, 512);
    vln_conf_merge_uint_value(conf->headers_hash_bucket_size,
                              prev->headers_hash_bucket_size, 64);
    conf->headers_hash_bucket_size = vln_align(conf->headers_hash_bucket_size,
                                               vln_cacheline_size);

    defaults.temp_path = &vln_http_proxy_temp_path;
    defaults.hide_headers = vln_http_proxy_hide_headers;
    defaults.hash_max_size = conf->headers_hash_max_size;
    defaults.hash_bucket_size = conf->headers_hash_bucket_size;
    defaults.hash_name = "proxy_headers_hash";

    if (vln_http_upstream_merge_conf(cf, &conf->upstream, &prev->upstream,
                                     &defaults)
        != VLN_CONF_OK)
    {
        return VLN_CONF_ERROR;
    }

    // This has to run before the SSL and rewrite merges, which take conf->ssl and conf->rewrite:
    // an "if" level must have its parent's ssl.enable and pass_url by then.
    vln_http_proxy_merge_pass(conf, prev, clcf);

    if (vln_http_upstream_merge_ssl(cf, &conf->upstream, &prev->upstream,
                                    &conf->ssl, &prev->ssl)
        != VLN_CONF_OK)
    {
        return VLN_CONF_ERROR;
    }

    if (vln_http_proxy_rewrite_merge(cf, &conf->rewrite, &prev->rewrite)
        != VLN_CONF_OK)
    {
        return VLN_CONF_ERROR;
    }

    vln_conf_merge_ptr_value(conf->method, prev->method, NULL);
    vln_conf_merge_uint_value(conf->http_version, prev->http_version,
                              VLN_HTTP_VERSION_11);
    vln_conf_merge_ptr_value(conf->body, prev->body, NULL);

    // Must precede the comparison of the two pointers further down. A level that sets no fields
    // takes its parent's pointer here, and that equality is what later marks the source as shared.
    vln_conf_merge_ptr_value(conf->headers_source, prev->headers_source,
                             NULL);

    if (vln_http_upstream_merge_cache_key(cf, &conf->upstream,
                                          &conf->cache_key, &prev->cache_key,
                                          0)
        != VLN_CONF_OK)
    {
        return VLN_CONF_ERROR;
    }

    // The structures are copied, but the rows and buckets behind them are shared. Two NULL sources
    // count as equal, so levels without proxy_set_header share the default table as well. The
    // parent's tables may still be empty, in which case they are built further on.
    if (conf->headers_source == prev->headers_source) {
        conf->headers = prev->headers;
        conf->headers_cache = prev->headers_cache;
        conf->host_set = prev->host_set;
    }

    /* only a level that proxies needs the table (and the variables it
     * names); siblings sharing the source share one compiled copy */
    if (conf->upstream.upstream == NULL && conf->proxy_lengths == NULL) {
        return VLN_CONF_OK;
    }

    // Returns at once if the parent's compiled table was just copied in.
    if (vln_http_proxy_init_headers(cf, conf, &conf->headers,
                                    vln_http_proxy_headers, NULL)
        != VLN_OK)
    {
        return VLN_CONF_ERROR;
    }

    /* a parent sharing the source is compiled once, here */
    if (prev->headers.hash.buckets == NULL
        && conf->headers_source == prev->headers_source)
    {
        // Storing the result in the parent lets the next child with the same source copy it.
        // Without this, each sibling location would compile the same rows and hash again.
        prev->headers = conf->headers;
        prev->host_set = conf->host_set;
    }

    // The cache table is a separate, full table: the general defaults come first, then the
    // conditional and range rows. It is built just for levels with caching on, so upstream.cache
    // must have been merged before this point.
    if (conf->upstream.cache
        && vln_http_proxy_init_headers(cf, conf, &conf->headers_cache,
                                       vln_http_proxy_headers,
                                       vln_http_proxy_cache_headers)
           != VLN_OK)
    {
        return VLN_CONF_ERROR;
    }

    // If caching is off here, both tables may be empty and the copy changes nothing; a later
    // sibling with caching on will then build the table and store it.
    if (prev->headers_cache.hash.buckets == NULL
        && conf->headers_source == prev->headers_source)
    {
        prev->headers_cache = conf->headers_cache;
    }

    return VLN_CONF_OK;
}
