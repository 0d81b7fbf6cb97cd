/*
 * Parameter tables of the CGI-style protocol modules: compiling the
 * `*_param` lines with the default rows, and passing client header lines
 * as "HTTP_" parameters.
 */
#include "vln_http_cgi_params.h"


// Works in two phases that meet in the compiled table. While the configuration is merged, the
// configured lines and the default rows below become length and value programs, plus a hash of the
// names given as "HTTP_" parameters. For a request, vln_http_cgi_headers looks up the client's
// header lines in that hash and builds parameters from those not found. The merge shares tables
// between a location and its parent, so a compiled table can belong to several locations at once.
static vln_http_upstream_param_t  vln_http_cgi_default_params[] = {
    { vln_string("HTTP_HOST"),
      vln_string("$host$is_request_port$request_port"), 1 },
    { vln_null_string, vln_null_string, 0 }
};


/* The default rows when the response may be cached: revalidation is the
 * cache's own, so the client's conditions and ranges are not passed. */
static vln_http_upstream_param_t  vln_http_cgi_cache_params[] = {
    { vln_string("HTTP_HOST"),
      vln_string("$host$is_request_port$request_port"), 1 },
    { vln_string("HTTP_IF_MODIFIED_SINCE"),
      vln_string("$upstream_cache_last_modified"), 1 },
    { vln_string("HTTP_IF_UNMODIFIED_SINCE"), vln_string(""), 1 },
    { vln_string("HTTP_IF_NONE_MATCH"), vln_string("$upstream_cache_etag"), 1 },
    { vln_string("HTTP_IF_MATCH"), vln_string(""), 1 },
    { vln_string("HTTP_RANGE"), vln_string(""), 1 },
    { vln_string("HTTP_IF_RANGE"), vln_string(""), 1 },
    { vln_null_string, vln_null_string, 0 }
};


/* Appends one copy-length code of value len to lengths. */
static vln_int_t
vln_http_cgi_params_len_code(vln_conf_t *cf, vln_array_t **lengths,
    uintptr_t len)
{
    vln_http_script_copy_code_t  *copy;

    // The code goes into the cf->pool memory of the array, since it is run by later requests.
    copy = (vln_http_script_copy_code_t *)
               vln_http_script_start_code(cf->pool, lengths,
                                          sizeof(vln_http_script_copy_code_t));
    if (copy == NULL) {
        return VLN_ERROR;
    }

    copy->code = (vln_http_script_code_pt) (void *)
                     vln_http_script_copy_len_code;
    copy->len = len;

    return VLN_OK;
}


/* The codes of one entry: its name and skip-empty flag, its value. */
static vln_int_t
vln_http_cgi_params_entry(vln_conf_t *cf, vln_http_fastcgi_params_t *params,
    vln_http_upstream_param_t *src, vln_uint_t name_zero)
{
    size_t                        size, len;
    uintptr_t                    *code;
    vln_http_script_compile_t     sc;
    vln_http_script_copy_code_t  *copy;

    len = src->key.len + (name_zero ? 1 : 0);

    // vln_http_cgi_params_next runs these two codes in this order and takes the first result as
    // the name's length, the second as the flag. The flag is stored as if it were a length, so
    // that one kind of code serves both.
    if (vln_http_cgi_params_len_code(cf, &params->lengths, len) != VLN_OK
        || vln_http_cgi_params_len_code(cf, &params->lengths, src->skip_empty)
           != VLN_OK)
    {
        return VLN_ERROR;
    }

    // Rounded up to a multiple of the pointer size so that the code after the name stays aligned.
    // With 8-byte pointers and a 16-byte code struct, "HTTP_HOST" needs 16 + 9 = 25 bytes and
    // takes 32.
    size = (sizeof(vln_http_script_copy_code_t) + len + sizeof(uintptr_t) - 1)
           & ~(sizeof(uintptr_t) - 1);

    copy = (vln_http_script_copy_code_t *)
               vln_http_script_start_code(cf->pool, &params->values, size);
    if (copy == NULL) {
        return VLN_ERROR;
    }

    copy->code = vln_http_script_copy_code;
    // This is the unrounded length, equal to the one put in lengths above;
    // vln_http_cgi_params_name refuses a name whose written size differs from it.
    copy->len = len;

    vln_memcpy((u_char *) copy + sizeof(vln_http_script_copy_code_t),
               src->key.data, src->key.len);
    if (name_zero) {
        ((u_char *) copy)[sizeof(vln_http_script_copy_code_t) + src->key.len]
            = '\0';
    }

    vln_memzero(&sc, sizeof(vln_http_script_compile_t));

    // Both programs are compiled from the same source value and appended to the arrays that
    // already hold the name's codes, so lengths and values keep the same order of entries.
    sc.cf = cf;
    sc.source = &src->value;
    sc.flushes = &params->flushes;
    sc.lengths = &params->lengths;
    sc.values = &params->values;

    if (vln_http_script_compile(&sc) != VLN_OK) {
        return VLN_ERROR;
    }

    // Ends this entry's value codes in lengths; the summing loop of vln_http_cgi_params_next stops
    // here. The array counts bytes, so one code takes sizeof(uintptr_t) elements.
    code = (uintptr_t *) vln_array_push_n(params->lengths, sizeof(uintptr_t));
    if (code == NULL) {
        return VLN_ERROR;
    }

    *code = (uintptr_t) NULL;

    // The same end mark in values, where vln_http_cgi_params_value and vln_http_cgi_params_skip
    // stop and step over it to the next entry.
    code = (uintptr_t *) vln_array_push_n(params->values, sizeof(uintptr_t));
    if (code == NULL) {
        return VLN_ERROR;
    }

    *code = (uintptr_t) NULL;

    return VLN_OK;
}


/* Compiles the lines of source and the default rows into params. */
static vln_int_t
vln_http_cgi_params_init(vln_conf_t *cf, vln_http_fastcgi_params_t *params,
    vln_array_t *source, vln_http_upstream_param_t *defaults,
    const char *hash_name, vln_uint_t name_zero)
{
    uintptr_t                  *code;
    vln_uint_t                  i, nsrc;
    vln_array_t                 merged, keys;
    vln_hash_key_t             *key;
    vln_hash_init_t             hash;
    vln_http_upstream_param_t  *src, *s, *d;

    // Buckets mark a table as compiled. One copied from the parent is kept as it is; compiling
    // again would append a second set of entries to the shared arrays.
    if (params->hash.buckets) {
        return VLN_OK;
    }

    // Both arrays are needed only during the compilation, hence the temporary pool.
    if (vln_array_init(&merged, cf->temp_pool, 8,
                       sizeof(vln_http_upstream_param_t))
        != VLN_OK
        || vln_array_init(&keys, cf->temp_pool, 8, sizeof(vln_hash_key_t))
           != VLN_OK)
    {
        return VLN_ERROR;
    }

    src = source ? (vln_http_upstream_param_t *) source->elts : NULL;
    nsrc = source ? source->nelts : 0;

    // The lines are copied rather than extended in place, because source may be the parent's own
    // array, shared with other locations. They come first and so are sent ahead of the default
    // rows.
    for (i = 0; i < nsrc; i++) {
        s = (vln_http_upstream_param_t *) vln_array_push(&merged);
        if (s == NULL) {
            return VLN_ERROR;
        }
        *s = src[i];
    }

    /* a default row gives way to a line of the same name */

    for (d = defaults; d->key.len; d++) {
        // Only the configured lines are searched, without regard to case. A line with an empty
        // value counts too: HTTP_HOST set to "" removes the default row, and then no HTTP_HOST is
        // sent at all.
        for (i = 0; i < nsrc; i++) {
            if (d->key.len == src[i].key.len
                && vln_strncasecmp(d->key.data, src[i].key.data, d->key.len)
                   == 0)
            {
                break;
            }
        }

        if (i < nsrc) {
            continue;
        }

        s = (vln_http_upstream_param_t *) vln_array_push(&merged);
        if (s == NULL) {
            return VLN_ERROR;
        }
        *s = *d;
        // A default row without a value is left out of the request instead of being sent empty,
        // for example HTTP_IF_NONE_MATCH when $upstream_cache_etag is empty.
        s->skip_empty = 1;
    }

    s = (vln_http_upstream_param_t *) merged.elts;

    for (i = 0; i < merged.nelts; i++) {

        // The strict comparison keeps a bare "HTTP_" from giving an empty key.
        if (s[i].key.len > sizeof("HTTP_") - 1
            && vln_strncmp(s[i].key.data, "HTTP_", sizeof("HTTP_") - 1) == 0)
        {
            key = (vln_hash_key_t *) vln_array_push(&keys);
            if (key == NULL) {
                return VLN_ERROR;
            }

            // The key is the name after the prefix, hashed in lower case: HTTP_IF_RANGE is stored
            // as "if_range", the form into which vln_http_cgi_headers turns the client's
            // "If-Range". The value 1 only has to differ from null, as a lookup tests for
            // presence.
            key->key.len = s[i].key.len - 5;
            key->key.data = s[i].key.data + 5;
            key->key_hash = vln_hash_key_lc(key->key.data, key->key.len);
            key->value = (void *) 1;

            // Only names with the prefix are dropped here; another parameter with an empty value
            // is still compiled, and its skip-empty flag decides whether it is sent.
            if (s[i].value.len == 0) {
                /* it only keeps the client's line of that name out */
                continue;
            }
        }

        if (vln_http_cgi_params_entry(cf, params, &s[i], name_zero) != VLN_OK) {
            return VLN_ERROR;
        }
    }

    // Stands where the next entry's name length would be, which is how vln_http_cgi_params_next
    // finds the end. It also gives lengths an array even when no entry was compiled, and
    // vln_http_cgi_params_table picks params_cache by that pointer.
    code = (uintptr_t *) vln_http_script_start_code(cf->pool, &params->lengths,
                                                    sizeof(uintptr_t));
    if (code == NULL) {
        return VLN_ERROR;
    }

    *code = (uintptr_t) NULL;

    // When this is zero, vln_http_cgi_headers does not touch the hash.
    params->number = keys.nelts;

    hash.hash = &params->hash;
    hash.key = vln_hash_key_lc;
    hash.max_size = 512;
    hash.bucket_size = 64;
    hash.name = (char *) hash_name;
    hash.pool = cf->pool;
    hash.temp_pool = NULL;

    if (vln_hash_init(&hash, (vln_hash_key_t *) keys.elts, keys.nelts)
        != VLN_OK)
    {
        return VLN_ERROR;
    }

    return VLN_OK;
}


char *
vln_http_cgi_params_merge(vln_conf_t *cf, vln_http_cgi_params_conf_t *conf,
    vln_http_cgi_params_conf_t *prev, vln_uint_t passes, vln_uint_t cache,
    const char *hash_name, vln_uint_t name_zero)
{
    if (conf->params_source == VLN_CONF_UNSET_PTR) {

        // With no lines at either level, NULL makes the compilation use the default rows alone.
        if (prev->params_source == VLN_CONF_UNSET_PTR) {
            conf->params_source = NULL;

        } else {
            // The structures are copied, not their arrays, so both levels share the programs. If
            // the parent's tables are compiled already, vln_http_cgi_params_init returns at once
            // for them.
            conf->params = prev->params;
            conf->params_cache = prev->params_cache;
            conf->params_source = prev->params_source;
        }
    }

    /* the tables index their variables: compiled only where requests
     * are passed, so that other locations carry no slots for them */

    if (!passes) {
        return VLN_CONF_OK;
    }

    if (vln_http_cgi_params_init(cf, &conf->params, conf->params_source,
                                 vln_http_cgi_default_params, hash_name,
                                 name_zero)
        != VLN_OK)
    {
        return VLN_CONF_ERROR;
    }

    // The cache needs a table of its own because the excluded names differ: a client's Range is
    // passed through the plain table, but kept out here by the empty HTTP_RANGE row.
    if (cache
        && vln_http_cgi_params_init(cf, &conf->params_cache,
                                    conf->params_source,
                                    vln_http_cgi_cache_params, hash_name,
                                    name_zero)
           != VLN_OK)
    {
        return VLN_CONF_ERROR;
    }

    /* a parent with the same lines passes the compiled tables on to the
     * other locations below it */

    if (prev->params_source == conf->params_source) {
        // The test above compares pointers, so it holds for inherited lines and not for equal ones
        // written twice.
        if (prev->params.hash.buckets == NULL) {
            prev->params = conf->params;
        }

        // Without the cache the copied params_cache may still be uncompiled. Its buckets then stay
        // null, and a later location with the cache on can fill it.
        if (prev->params_cache.hash.buckets == NULL) {
            prev->params_cache = conf->params_cache;
        }
    }

    return VLN_CONF_OK;
}


/* Whether h is one of the n lines of ignored. */
static vln_uint_t
vln_http_cgi_ignored(vln_header_line_t **ignored, vln_uint_t n,
    vln_header_line_t *h)
{
    vln_uint_t  i;

    // Lines are compared by address, not by name, so the first line of a repeated name is not
    // taken for a later one. With n at 0 the array is not read and may be null.
    for (i = 0; i < n; i++) {
        if (ignored[i] == h) {
            return 1;
        }
    }

    return 0;
}


/* The parameter of line h and the later lines of its name. */
static vln_int_t
vln_http_cgi_header(vln_http_request_t *r, vln_header_line_t *h,
    vln_keyval_t *kv)
{
    u_char             *p, ch, sep;
    size_t              len;
    vln_uint_t          i;
    vln_header_line_t  *n;

    // No room is counted for a NUL. "Accept-Language" has 15 bytes and becomes
    // "HTTP_ACCEPT_LANGUAGE" with 20.
    kv->key.len = sizeof("HTTP_") - 1 + h->name.len;
    kv->key.data = (u_char *) vln_pnalloc(r->pool, kv->key.len);
    if (kv->key.data == NULL) {
        return VLN_ERROR;
    }

    p = vln_cpymem(kv->key.data, "HTTP_", sizeof("HTTP_") - 1);

    for (i = 0; i < h->name.len; i++) {
        ch = h->name.data[i];

        if (ch >= 'a' && ch <= 'z') {
            ch &= ~0x20;

        } else if (ch == '-') {
            ch = '_';
        }

        *p++ = ch;
    }

    if (h->next == NULL) {
        // A single line's value is not copied: it shares the request's header memory and must not
        // be changed through kv.
        kv->value = h->value;
        return VLN_OK;
    }

    sep = (h->name.len == 6
           && vln_strncasecmp(h->name.data, (u_char *) "cookie", 6) == 0)
          ? ';' : ',';

    // Each later line adds two bytes for the separator and the space: Cookie lines "a=1" and "b=2"
    // give 3 + 2 + 3 = 8 bytes, "a=1; b=2".
    len = h->value.len;
    for (n = h->next; n; n = n->next) {
        len += 2 + n->value.len;
    }

    kv->value.len = len;
    kv->value.data = (u_char *) vln_pnalloc(r->pool, len);
    if (kv->value.data == NULL) {
        return VLN_ERROR;
    }

    p = vln_cpymem(kv->value.data, h->value.data, h->value.len);

    for (n = h->next; n; n = n->next) {
        *p++ = sep;
        *p++ = ' ';
        p = vln_cpymem(p, n->value.data, n->value.len);
    }

    return VLN_OK;
}


// Goes over the header list to count the later lines of repeated names, again to collect them, and
// a last time to emit what remains. After VLN_ERROR the last element of headers may be unfilled,
// so the array must not be used.
vln_int_t
vln_http_cgi_headers(vln_http_request_t *r, vln_http_fastcgi_params_t *params,
    vln_array_t *headers)
{
    u_char              ch, *lowcase;
    size_t              lowcase_size;
    vln_uint_t          i, j, nignored, hash;
    vln_keyval_t       *kv;
    vln_list_part_t    *part;
    vln_header_line_t  *header, *n, **ignored;

    if (vln_array_init(headers, r->pool, 8, sizeof(vln_keyval_t)) != VLN_OK) {
        return VLN_ERROR;
    }

    // Sets the next pointers that all the loops below and vln_http_cgi_header follow, so it has to
    // come first.
    vln_http_link_multi_headers(r);

    /* the later lines of a name go out with their first one */

    nignored = 0;
    ignored = NULL;

    // Every line's chain is walked, so an address can be counted more than once: three chained
    // lines of one name give 2 + 1 + 0 = 3 slots for two later lines. The filling loop walks the
    // same way and fits exactly.
    for (part = &r->headers_in.headers.part; part; part = part->next) {
        header = (vln_header_line_t *) part->elts;
        for (i = 0; i < part->nelts; i++) {
            for (n = header[i].next; n; n = n->next) {
                nignored++;
            }
        }
    }

    if (nignored) {
        ignored = (vln_header_line_t **)
                      vln_palloc(r->pool, nignored * sizeof(void *));
        if (ignored == NULL) {
            return VLN_ERROR;
        }

        nignored = 0;

        for (part = &r->headers_in.headers.part; part; part = part->next) {
            header = (vln_header_line_t *) part->elts;
            for (i = 0; i < part->nelts; i++) {
                for (n = header[i].next; n; n = n->next) {
                    ignored[nignored++] = n;
                }
            }
        }
    }

    lowcase = NULL;
    lowcase_size = 0;

    for (part = &r->headers_in.headers.part; part; part = part->next) {
        header = (vln_header_line_t *) part->elts;

        for (i = 0; i < part->nelts; i++) {

            if (vln_http_cgi_ignored(ignored, nignored, &header[i])) {
                continue;
            }

            if (params->number) {
                // The buffer is reused and replaced only for a longer name; its old content is not
                // needed, as each name is written from the start.
                if (header[i].name.len > lowcase_size) {
                    lowcase_size = header[i].name.len;
                    lowcase = (u_char *) vln_pnalloc(r->pool, lowcase_size);
                    if (lowcase == NULL) {
                        return VLN_ERROR;
                    }
                }

                // Must give the same value as vln_hash_key_lc over the configured name, so case
                // and "-" are changed before each byte is hashed.
                hash = 0;

                for (j = 0; j < header[i].name.len; j++) {
                    ch = header[i].name.data[j];

                    if (ch >= 'A' && ch <= 'Z') {
                        ch |= 0x20;

                    } else if (ch == '-') {
                        ch = '_';
                    }

                    hash = vln_hash(hash, ch);
                    lowcase[j] = ch;
                }

                // A hit drops the whole name, since its later lines are in ignored already.
                if (vln_hash_find(&params->hash, hash, lowcase, j)) {
                    continue;
                }
            }

            kv = (vln_keyval_t *) vln_array_push(headers);
            if (kv == NULL) {
                return VLN_ERROR;
            }

            if (vln_http_cgi_header(r, &header[i], kv) != VLN_OK) {
                return VLN_ERROR;
            }
        }
    }

    return VLN_OK;
}
