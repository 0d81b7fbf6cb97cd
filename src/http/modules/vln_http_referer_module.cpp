/*
 * valid_referers and $invalid_referer: whether the Referer header names
 * an accepted site (a host, exact or wildcard, with an optional URI
 * prefix, a regex, the server's own names), or is missing, or had its
 * scheme removed by a proxy.  The variable is empty when valid, "1"
 * when not.
 */
#include "vln_http.h"


/* The value of a host given without a URI part. */
#define VLN_HTTP_REFERER_NO_URI_PART  ((void *) 4)

/* The longest host looked up. */
#define VLN_HTTP_REFERER_HOST_LEN  256


// The lists and flags of one configuration level. While directives are read, plain names gather in
// keys; the merge builds hash from them and drops keys. A request then reads hash, the two regex
// arrays, no_referer and blocked_referer. The values that start as unset let the merge tell a
// level that said nothing from one that did.
typedef struct {
    // Maps a host to its URI prefix, a vln_str_t, or to VLN_HTTP_REFERER_NO_URI_PART when any path
    // will do. Its tables stay NULL when no plain name was given, which the variable handler
    // tests.
    vln_hash_combined_t      hash;

    vln_array_t             *regex;             /* of vln_regex_entry_t */
    vln_array_t             *server_name_regex; /* of vln_regex_entry_t */

    // Set by `none`: a request without the header is valid.
    vln_flag_t               no_referer;
    vln_flag_t               blocked_referer;
    // Set by `server_names`. It starts at 0 from the zeroed allocation, not at the unset value,
    // and is not inherited: a level without its own list takes over the parent's finished tables
    // instead.
    vln_flag_t               server_names;

    // Lives in the temporary pool during configuration. Being non-NULL also marks a level that has
    // a valid_referers of its own, and the merge decides on that.
    vln_hash_keys_arrays_t  *keys;

    vln_uint_t               referer_hash_max_size;
    vln_uint_t               referer_hash_bucket_size;
} vln_http_referer_conf_t;


static vln_int_t vln_http_referer_add_variables(vln_conf_t *cf);
static void *vln_http_referer_create_conf(vln_conf_t *cf);
static char *vln_http_referer_merge_conf(vln_conf_t *cf, void *parent,
    void *child);
static char *vln_http_valid_referers(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);
static vln_int_t vln_http_add_referer(vln_conf_t *cf,
    vln_hash_keys_arrays_t *keys, vln_str_t *value, vln_str_t *uri);
static vln_int_t vln_http_add_regex_referer(vln_conf_t *cf,
    vln_http_referer_conf_t *rlcf, vln_str_t *name);


static vln_command_t  vln_http_referer_commands[] = {

    { vln_string("valid_referers"),
      VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_1MORE,
      vln_http_valid_referers,
      VLN_HTTP_LOC_CONF_OFFSET,
      0,
      NULL },

    { vln_string("referer_hash_max_size"),
      VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_TAKE1,
      vln_conf_set_num_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_referer_conf_t, referer_hash_max_size),
      NULL },

    { vln_string("referer_hash_bucket_size"),
      VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_TAKE1,
      vln_conf_set_num_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_referer_conf_t, referer_hash_bucket_size),
      NULL },

    vln_null_command
};


static vln_http_module_t  vln_http_referer_module_ctx = {
    vln_http_referer_add_variables,        /* preconfiguration */
    NULL,                                  /* postconfiguration */

    NULL,                                  /* create main configuration */
    NULL,                                  /* init main configuration */

    NULL,                                  /* create server configuration */
    NULL,                                  /* merge server configuration */

    vln_http_referer_create_conf,          /* create location configuration */
    vln_http_referer_merge_conf            /* merge location configuration */
};


vln_module_t  vln_http_referer_module = {
    VLN_MODULE_V1,
    &vln_http_referer_module_ctx,          /* module context */
    vln_http_referer_commands,             /* module directives */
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


/* 1 when the host (lower case) and what follows it make a valid referer,
 * 0 when not, VLN_DECLINED when the host is in no hash. */
static vln_int_t
vln_http_referer_hashed(vln_http_referer_conf_t *rlcf, u_char *buf,
    size_t len, vln_uint_t key, u_char *p, u_char *last)
{
    vln_str_t  *uri;

    // buf must already be lower case and key must be the hash of exactly these len bytes, because
    // the tables are built with vln_hash_key_lc.
    uri = (vln_str_t *) vln_hash_find_combined(&rlcf->hash, key, buf, len);

    // Distinct from 0 so that the caller goes on to the regexes only for a host the tables don't
    // know.
    if (uri == NULL) {
        return VLN_DECLINED;
    }

    /* past a colon and port, up to the path */
    for ( /* void */ ; p < last; p++) {
        if (*p == '/') {
            break;
        }
    }

    // The marker is not a real address, so it has to be ruled out before uri->len is read.
    if ((void *) uri == VLN_HTTP_REFERER_NO_URI_PART) {
        return 1;
    }

    // For "Example.com:8080/docs/a" the caller passes "example.com" with p at the colon; the loop
    // moves p to "/docs/a", so len becomes 7. With no slash at all p ends at last and len is 0.
    len = last - p;

    // The length test comes first so that the comparison stays inside the header. It is a plain
    // prefix match and case matters: "/docs" accepts "/docs/a" and "/docsx" but not "/Docs" or
    // "/doc".
    if (uri->len > len || vln_strncmp(uri->data, p, uri->len) != 0) {
        return 0;
    }

    return 1;
}


// The get handler of $invalid_referer. It strips the scheme, lower-cases and hashes the host in
// one pass, then asks the hash, the server-name regexes and the configured regexes in that order;
// the first match makes the referer valid. All outcomes but a regex error end at one of the two
// labels at the bottom.
static vln_int_t
vln_http_referer_variable(vln_http_request_t *r, vln_http_variable_value_t *v,
    uintptr_t data)
{
    u_char                   *p, *ref, *last;
    size_t                    len;
    vln_int_t                 rc;
    vln_str_t                 s;
    vln_uint_t                i, key;
    vln_http_referer_conf_t  *rlcf;
    u_char                    buf[VLN_HTTP_REFERER_HOST_LEN];

    (void) data;

    rlcf = (vln_http_referer_conf_t *)
               r->loc_conf[vln_http_referer_module.ctx_index];

    // With no list at this level or inherited from above there is nothing to check against, so
    // each request counts as valid. The merge has turned unset regex pointers into NULL, which
    // this test relies on.
    if (rlcf->hash.hash.buckets == NULL
        && rlcf->hash.wc_head == NULL
        && rlcf->hash.wc_tail == NULL
        && rlcf->regex == NULL
        && rlcf->server_name_regex == NULL)
    {
        goto valid;
    }

    if (r->headers_in.referer == NULL) {
        if (rlcf->no_referer) {
            goto valid;
        }

        goto invalid;
    }

    len = r->headers_in.referer->value.len;
    ref = r->headers_in.referer->value.data;

    // 11 bytes is the shortest header taken for a URL; it also guarantees that the 7 and 8 byte
    // comparisons below stay inside the value.
    if (len >= sizeof("http://i.ru") - 1) {
        last = ref + len;

        if (vln_strncasecmp(ref, (u_char *) "http://", 7) == 0) {
            ref += 7;
            len -= 7;
            goto valid_scheme;

        } else if (vln_strncasecmp(ref, (u_char *) "https://", 8) == 0) {
            ref += 8;
            len -= 8;
            goto valid_scheme;
        }
    }

    // Reached when the header exists but is too short or has no http or https scheme. `none` does
    // not help here: it covers the absent header only.
    if (rlcf->blocked_referer) {
        goto valid;
    }

    goto invalid;

valid_scheme:

    i = 0;
    key = 0;

    // Stops at the port or the path, or at the end of the header, and leaves p there for the URI
    // comparison. The hash key is built on the way, so the host is not walked twice.
    for (p = ref; p < last; p++) {
        if (*p == '/' || *p == ':') {
            break;
        }

        // Tested before the write to buf. A host of exactly 256 bytes still passes, because the
        // separator after it breaks the loop first; a 257th host byte makes the referer invalid.
        if (i == VLN_HTTP_REFERER_HOST_LEN) {
            goto invalid;
        }

        buf[i] = vln_tolower(*p);
        key = vln_hash(key, buf[i++]);
    }

    rc = vln_http_referer_hashed(rlcf, buf, p - ref, key, p, last);

    if (rc == 1) {
        goto valid;
    }

    // The host is listed but with another URI prefix. This is final: the regexes below can't make
    // such a referer valid.
    if (rc == 0) {
        goto invalid;
    }

    if (rlcf->server_name_regex) {
        // Server names are hosts only, so their regexes see the lower-cased host without port or
        // path.
        s.len = p - ref;
        s.data = buf;

        rc = vln_regex_exec_array(rlcf->server_name_regex, &s,
                                  r->connection->log);

        if (rc == VLN_OK) {
            goto valid;
        }

        // A failed match run, unlike a mismatch, is passed on as an error, and v is left unset.
        if (rc == VLN_ERROR) {
            return rc;
        }
    }

    if (rlcf->regex) {
        s.len = len;
        s.data = ref;

        rc = vln_regex_exec_array(rlcf->regex, &s, r->connection->log);

        if (rc == VLN_OK) {
            goto valid;
        }

        if (rc == VLN_ERROR) {
            return rc;
        }
    }

invalid:

    *v = vln_http_variable_true_value;

    return VLN_OK;

valid:

    *v = vln_http_variable_null_value;

    return VLN_OK;
}


static vln_int_t
vln_http_referer_add_variables(vln_conf_t *cf)
{
    vln_str_t             name = vln_string("invalid_referer");
    vln_http_variable_t  *var;

    var = vln_http_add_variable(cf, &name, VLN_HTTP_VAR_CHANGEABLE);
    if (var == NULL) {
        return VLN_ERROR;
    }

    var->get_handler = vln_http_referer_variable;

    return VLN_OK;
}


static void *
vln_http_referer_create_conf(vln_conf_t *cf)
{
    vln_http_referer_conf_t  *conf;

    conf = (vln_http_referer_conf_t *)
               vln_pcalloc(cf->pool, sizeof(vln_http_referer_conf_t));
    if (conf == NULL) {
        return NULL;
    }

    // Only the members whose unset value differs from zero are set here. The hash tables,
    // server_names and keys rely on the zeroed allocation.
    conf->regex = (vln_array_t *) VLN_CONF_UNSET_PTR;
    conf->server_name_regex = (vln_array_t *) VLN_CONF_UNSET_PTR;
    conf->no_referer = VLN_CONF_UNSET;
    conf->blocked_referer = VLN_CONF_UNSET;
    conf->referer_hash_max_size = VLN_CONF_UNSET_UINT;
    conf->referer_hash_bucket_size = VLN_CONF_UNSET_UINT;

    return conf;
}


/* Adds the names of the server to the keys of conf. */
static char *
vln_http_referer_add_server_names(vln_conf_t *cf,
    vln_http_referer_conf_t *conf)
{
    vln_str_t                  name;
    vln_uint_t                 n;
    vln_regex_entry_t         *re;
    vln_http_server_name_t    *sn;
    vln_http_core_srv_conf_t  *cscf;

    cscf = (vln_http_core_srv_conf_t *)
               vln_http_conf_get_module_srv_conf(cf, vln_http_core_module);

    sn = (vln_http_server_name_t *) cscf->server_names.elts;

    for (n = 0; n < cscf->server_names.nelts; n++) {

        if (sn[n].regex) {
            // Made on the first regex name only, so that a server without such names ends with a
            // NULL array after the merge.
            if (conf->server_name_regex == VLN_CONF_UNSET_PTR) {
                conf->server_name_regex = vln_array_create(cf->pool, 2,
                                              sizeof(vln_regex_entry_t));
                if (conf->server_name_regex == NULL) {
                    return VLN_CONF_ERROR;
                }
            }

            re = (vln_regex_entry_t *)
                     vln_array_push(conf->server_name_regex);
            if (re == NULL) {
                return VLN_CONF_ERROR;
            }

            // The compiled regex is shared with the server name and not compiled again.
            re->regex = sn[n].regex->regex;
            re->name = sn[n].name.data;

            continue;
        }

        // An empty server name has no host to match and would be no usable key.
        if (sn[n].name.len == 0) {
            continue;
        }

        // Passes a copy of the string's length and pointer, so that the server's own entry keeps
        // them whatever the callee does to its argument. NULL for the URI means that any path is
        // accepted.
        name = sn[n].name;

        if (vln_http_add_referer(cf, conf->keys, &name, NULL) != VLN_OK) {
            return VLN_CONF_ERROR;
        }
    }

    return VLN_CONF_OK;
}


// Finishes one level. Without a valid_referers of its own, the level takes over the parent's
// tables, regexes and flags; with one, it builds its own tables, and only the two hash sizes still
// come from the parent. So `none` at the server does not apply in a location that lists just
// example.org.
static char *
vln_http_referer_merge_conf(vln_conf_t *cf, void *parent, void *child)
{
    vln_http_referer_conf_t  *prev = (vln_http_referer_conf_t *) parent;
    vln_http_referer_conf_t  *conf = (vln_http_referer_conf_t *) child;

    vln_hash_init_t  hash;

    if (conf->keys == NULL) {
        // Copies the table pointers, not the tables, so both levels share them. The parent's must
        // be built by then.
        conf->hash = prev->hash;

        vln_conf_merge_ptr_value(conf->regex, prev->regex, NULL);
        vln_conf_merge_ptr_value(conf->server_name_regex,
                                 prev->server_name_regex, NULL);
        vln_conf_merge_value(conf->no_referer, prev->no_referer, 0);
        vln_conf_merge_value(conf->blocked_referer, prev->blocked_referer, 0);
        vln_conf_merge_uint_value(conf->referer_hash_max_size,
                                  prev->referer_hash_max_size, 2048);
        vln_conf_merge_uint_value(conf->referer_hash_bucket_size,
                                  prev->referer_hash_bucket_size, 64);

        return VLN_CONF_OK;
    }

    // Done here and not in the directive's handler, because server_name may follow valid_referers
    // in the configuration. It has to precede the count of keys below and the building of the
    // tables.
    if (conf->server_names == 1
        && vln_http_referer_add_server_names(cf, conf) != VLN_CONF_OK)
    {
        return VLN_CONF_ERROR;
    }

    // Only plain names count here, those of the server included; regexes do not. A flag that is
    // still unset is not 1 and passes.
    if ((conf->no_referer == 1 || conf->blocked_referer == 1)
        && conf->keys->keys.nelts == 0
        && conf->keys->dns_wc_head.nelts == 0
        && conf->keys->dns_wc_tail.nelts == 0)
    {
        vln_log_error(VLN_LOG_EMERG, cf->log, 0,
                      "the \"none\" or \"blocked\" referers are specified "
                      "in the \"valid_referers\" directive "
                      "without any valid referer");
        return VLN_CONF_ERROR;
    }

    vln_conf_merge_uint_value(conf->referer_hash_max_size,
                              prev->referer_hash_max_size, 2048);
    vln_conf_merge_uint_value(conf->referer_hash_bucket_size,
                              prev->referer_hash_bucket_size, 64);
    // Rounds up to a whole number of cache lines: with 64-byte lines, 100 becomes 128 and 64
    // stays.
    conf->referer_hash_bucket_size = vln_align(conf->referer_hash_bucket_size,
                                               vln_cacheline_size);

    hash.key = vln_hash_key_lc;
    hash.max_size = conf->referer_hash_max_size;
    hash.bucket_size = conf->referer_hash_bucket_size;
    hash.name = (char *) "referer_hash";
    hash.pool = cf->pool;

    // Skipped when there are wildcards only; the buckets pointer then stays NULL.
    if (conf->keys->keys.nelts) {
        hash.hash = &conf->hash.hash;
        hash.temp_pool = NULL;

        if (vln_hash_init(&hash, (vln_hash_key_t *) conf->keys->keys.elts,
                          conf->keys->keys.nelts)
            != VLN_OK)
        {
            return VLN_CONF_ERROR;
        }
    }

    // Leading and trailing wildcards go to tables of their own, built with the same sizes and
    // function as the exact names.
    if (vln_hash_wildcard_build(&hash, &conf->keys->dns_wc_head,
                                   cf->temp_pool, &conf->hash.wc_head)
        != VLN_OK
        || vln_hash_wildcard_build(&hash, &conf->keys->dns_wc_tail,
                                      cf->temp_pool, &conf->hash.wc_tail)
           != VLN_OK)
    {
        return VLN_CONF_ERROR;
    }

    /* a level with its own list takes nothing of the enclosing one's */
    if (conf->regex == VLN_CONF_UNSET_PTR) {
        conf->regex = NULL;
    }

    if (conf->server_name_regex == VLN_CONF_UNSET_PTR) {
        conf->server_name_regex = NULL;
    }

    if (conf->no_referer == VLN_CONF_UNSET) {
        conf->no_referer = 0;
    }

    if (conf->blocked_referer == VLN_CONF_UNSET) {
        conf->blocked_referer = 0;
    }

    // The structure is in the temporary pool, so no pointer to it may stay in a configuration that
    // outlives that pool.
    conf->keys = NULL;

    return VLN_CONF_OK;
}


// Sorts each argument into a flag, a regex or a host with an optional URI. Several valid_referers
// at one level add to the same list, since keys is created only by the first. The tables are built
// later, in the merge.
static char *
vln_http_valid_referers(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    u_char                   *p;
    vln_str_t                *value, uri;
    vln_uint_t                i;
    vln_http_referer_conf_t  *rlcf;

    (void) cmd;

    rlcf = (vln_http_referer_conf_t *) conf;

    if (rlcf->keys == NULL) {
        rlcf->keys = (vln_hash_keys_arrays_t *)
                         vln_pcalloc(cf->temp_pool,
                                     sizeof(vln_hash_keys_arrays_t));
        if (rlcf->keys == NULL) {
            return VLN_CONF_ERROR;
        }

        // Only the structure itself is temporary: what it gathers is allocated from the
        // configuration's pool.
        rlcf->keys->pool = cf->pool;
        rlcf->keys->temp_pool = cf->pool;

        if (vln_hash_keys_array_init(rlcf->keys, VLN_HASH_SMALL) != VLN_OK) {
            return VLN_CONF_ERROR;
        }
    }

    value = (vln_str_t *) cf->args->elts;

    for (i = 1; i < cf->args->nelts; i++) {
        if (value[i].len == 0) {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                               "invalid referer \"%V\"", &value[i]);
            return VLN_CONF_ERROR;
        }

        // The three keywords are matched whole and in lower case. vln_strcmp and vln_strchr depend
        // on each argument ending in a zero byte.
        if (vln_strcmp(value[i].data, "none") == 0) {
            rlcf->no_referer = 1;
            continue;
        }

        if (vln_strcmp(value[i].data, "blocked") == 0) {
            rlcf->blocked_referer = 1;
            continue;
        }

        if (vln_strcmp(value[i].data, "server_names") == 0) {
            rlcf->server_names = 1;
            continue;
        }

        if (value[i].data[0] == '~') {
            if (vln_http_add_regex_referer(cf, rlcf, &value[i]) != VLN_OK) {
                return VLN_CONF_ERROR;
            }

            continue;
        }

        vln_str_null(&uri);

        // The first slash divides host and URI: "example.com/docs/" gives the host "example.com"
        // and the URI "/docs/", which keeps its slash. The argument is cut in place, so later
        // messages show the host only.
        p = (u_char *) vln_strchr(value[i].data, '/');

        if (p) {
            uri.len = (value[i].data + value[i].len) - p;
            uri.data = p;
            value[i].len = p - value[i].data;
        }

        if (vln_http_add_referer(cf, rlcf->keys, &value[i], &uri) != VLN_OK) {
            return VLN_CONF_ERROR;
        }
    }

    return VLN_CONF_OK;
}


// Adds one host, exact or wildcard, to keys. The URI is copied to the configuration's pool because
// the hash returns this very pointer during requests. One host can have one prefix only: a second
// entry for it is reported as a conflict.
static vln_int_t
vln_http_add_referer(vln_conf_t *cf, vln_hash_keys_arrays_t *keys,
    vln_str_t *value, vln_str_t *uri)
{
    vln_int_t   rc;
    vln_str_t  *u;

    if (uri == NULL || uri->len == 0) {
        u = (vln_str_t *) VLN_HTTP_REFERER_NO_URI_PART;

    } else {
        u = (vln_str_t *) vln_palloc(cf->pool, sizeof(vln_str_t));
        if (u == NULL) {
            return VLN_ERROR;
        }

        u->len = uri->len;
        u->data = (u_char *) vln_pnalloc(cf->pool, uri->len);
        if (u->data == NULL) {
            return VLN_ERROR;
        }

        vln_memcpy(u->data, uri->data, uri->len);
    }

    rc = vln_hash_add_key(keys, value, u, VLN_HASH_WILDCARD_KEY);

    if (rc == VLN_OK) {
        return VLN_OK;
    }

    if (rc == VLN_DECLINED) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "invalid hostname or wildcard \"%V\"", value);
    }

    if (rc == VLN_BUSY) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "conflicting parameter \"%V\"", value);
    }

    // A result other than the two logged above, such as a lack of memory, fails without a message
    // from here.
    return VLN_ERROR;
}


static vln_int_t
vln_http_add_regex_referer(vln_conf_t *cf, vln_http_referer_conf_t *rlcf,
    vln_str_t *name)
{
    vln_regex_entry_t    *re;
    vln_regex_compile_t   rc;
    u_char                errstr[1024];

    // The name still has its leading tilde, so a length of 1 means that no pattern follows.
    if (name->len == 1) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0, "empty regex in \"%V\"",
                           name);
        return VLN_ERROR;
    }

    // The array stays unset until the first regex, which lets the merge tell whether the level has
    // one.
    if (rlcf->regex == VLN_CONF_UNSET_PTR) {
        rlcf->regex = vln_array_create(cf->pool, 2, sizeof(vln_regex_entry_t));
        if (rlcf->regex == NULL) {
            return VLN_ERROR;
        }
    }

    re = (vln_regex_entry_t *) vln_array_push(rlcf->regex);
    if (re == NULL) {
        return VLN_ERROR;
    }

    // Fields not filled in below must be zero for the compiler.
    vln_memzero(&rc, sizeof(vln_regex_compile_t));

    // Skips the tilde: "~\.example\." is compiled as "\.example\.". The match ignores case because
    // the handler passes this part of the header as it was sent.
    rc.pattern.len = name->len - 1;
    rc.pattern.data = name->data + 1;
    rc.pool = cf->pool;
    rc.options = VLN_REGEX_CASELESS;
    rc.err.len = sizeof(errstr);
    // The message is written to this function's stack, so it has to be logged before returning.
    rc.err.data = errstr;

    if (vln_regex_compile(&rc) != VLN_OK) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0, "%V", &rc.err);
        return VLN_ERROR;
    }

    re->regex = rc.regex;
    // Keeps the text with its tilde as the name, by pointer and without a copy.
    re->name = name->data;

    return VLN_OK;
}
