/*
 * `map` blocks: a variable whose value is looked up, when it is read,
 * from another string through exact keys, wildcard host names and
 * regular expressions in configuration order.
 */
#include "vln_http_map_module.h"


#define VLN_HTTP_MAP_ERRSTR_LEN  1024


/* A distinct value text of a block and its shared record. */
typedef struct {
    vln_str_t                    text;
    vln_variable_value_t        *value;
} vln_http_map_value_t;

// State of one block while its lines are parsed. It lives on the stack of vln_http_map_read_block
// and reaches vln_http_map through cf->ctx; vln_http_map_build hands what survives to the caller's
// block.
typedef struct {
    vln_hash_keys_arrays_t       keys;

    /* vln_http_map_value_t by the hash of their text, to share equal
     * values */
    vln_array_t                 *values_hash;
    // Filled in the order of the lines and kept in the outer pool, because the finished block
    // points straight at this storage.
    vln_array_t                  regexes;

    // Null until a default line is met, which is how a second one is detected.
    vln_variable_value_t        *default_value;
    vln_conf_t                  *cf;       /* the state of `map` itself */
    const vln_http_map_compiler_t  *cc;
    // Tested as each key is added, so it makes wildcards of the keys after the "hostnames" line
    // and not of those before it.
    unsigned                     hostnames:1;
    unsigned                     no_cacheable:1;
} vln_http_map_conf_ctx_t;

// One map variable at run time; its address is the data argument given to the variable's handler.
typedef struct {
    vln_http_map_t               map;
    vln_http_complex_value_t     value;
    // Either valid with its text in place, or not valid with data pointing to a complex value that
    // must be evaluated.
    vln_http_variable_value_t   *default_value;
    vln_uint_t                   hostnames;
} vln_http_map_ctx_t;


static char *vln_http_map_block(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);
static char *vln_http_map(vln_conf_t *cf, vln_command_t *dummy, void *conf);


static vln_command_t  vln_http_map_commands[] = {

    { vln_string("map"),
      VLN_HTTP_MAIN_CONF|VLN_CONF_BLOCK|VLN_CONF_TAKE2,
      vln_http_map_block,
      VLN_HTTP_MAIN_CONF_OFFSET,
      0,
      NULL },

    { vln_string("map_hash_max_size"),
      VLN_HTTP_MAIN_CONF|VLN_CONF_TAKE1,
      vln_conf_set_num_slot,
      VLN_HTTP_MAIN_CONF_OFFSET,
      offsetof(vln_http_map_conf_t, hash_max_size),
      NULL },

    { vln_string("map_hash_bucket_size"),
      VLN_HTTP_MAIN_CONF|VLN_CONF_TAKE1,
      vln_conf_set_num_slot,
      VLN_HTTP_MAIN_CONF_OFFSET,
      offsetof(vln_http_map_conf_t, hash_bucket_size),
      NULL },

    vln_null_command
};


static vln_http_module_t  vln_http_map_module_ctx = {
    NULL,                                  /* preconfiguration */
    NULL,                                  /* postconfiguration */
    vln_http_map_create_conf,              /* create main configuration */
    NULL,                                  /* init main configuration */
    NULL,                                  /* create server configuration */
    NULL,                                  /* merge server configuration */
    NULL,                                  /* create location configuration */
    NULL                                   /* merge location configuration */
};


vln_module_t  vln_http_map_module = {
    VLN_MODULE_V1,
    &vln_http_map_module_ctx,              /* module context */
    vln_http_map_commands,                 /* module directives */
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


/*
 * The numbered captures of r, kept across a lookup: the map's own
 * expressions set them for its value only, so that a rewrite reading
 * the map between its two passes sees its own captures in both.
 */
typedef struct {
    vln_int_t   ncaptures;
    int        *captures;
    u_char     *captures_data;
    // A copy of the array's contents, or null when there were no captures to copy; the restore
    // step chooses its path by it.
    int        *saved;
} vln_http_map_captures_t;


// The count and pointers are taken as they are, but the array's contents are copied into the
// request pool, because an expression matched by the lookup can overwrite the same array in place.
// A failed copy gives VLN_ERROR with r still unchanged.
static vln_int_t
vln_http_map_save_captures(vln_http_request_t *r, vln_http_map_captures_t *c)
{
    c->ncaptures = r->ncaptures;
    c->captures = r->captures;
    c->captures_data = r->captures_data;
    c->saved = NULL;

    if (r->ncaptures && r->captures) {
        c->saved = (int *) vln_pnalloc(r->pool, r->ncaptures * sizeof(int));
        if (c->saved == NULL) {
            return VLN_ERROR;
        }

        vln_memcpy(c->saved, r->captures, r->ncaptures * sizeof(int));
    }

    return VLN_OK;
}


// Must follow a successful save on the same request. The saved numbers go into whatever array r
// has now, so a pointer the lookup changed is left in place. If there was neither a copy nor an
// array before, r->captures stays as the lookup left it.
static void
vln_http_map_restore_captures(vln_http_request_t *r,
    vln_http_map_captures_t *c)
{
    if (c->saved) {
        /* the lookup reuses the request's array, or makes one as large */
        vln_memcpy(r->captures, c->saved, c->ncaptures * sizeof(int));

    } else if (c->captures) {
        r->captures = c->captures;
    }

    r->ncaptures = c->ncaptures;
    r->captures_data = c->captures_data;
}


// Fills *v with the value for val. A constant is copied from its shared record, while a value with
// variables is evaluated anew on each lookup, so the shared record itself is never written.
static vln_int_t
vln_http_map_lookup(vln_http_request_t *r, vln_http_map_ctx_t *map,
    vln_str_t *val, vln_http_variable_value_t *v)
{
    vln_str_t                   str;
    vln_http_complex_value_t   *cv;
    vln_http_variable_value_t  *value;

    value = (vln_http_variable_value_t *) vln_http_map_find(r, &map->map, val);

    if (value == NULL) {
        value = map->default_value;
    }

    // The whole record is copied, flags included; data still points to the text made at
    // configuration time.
    if (value->valid) {
        *v = *value;
        return VLN_OK;
    }

    // A record that is not valid carries a complex value in data, as stored by
    // vln_http_map_compile_value.
    cv = (vln_http_complex_value_t *) value->data;

    // Evaluated while the captures of the matching expression are still in r, so a value such as
    // "$1" takes its text from the map's own match.
    if (vln_http_complex_value(r, cv, &str) != VLN_OK) {
        return VLN_ERROR;
    }

    // The record was not copied on this path, so the flags of *v are set one by one.
    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;
    v->escape = 0;
    v->len = (unsigned) str.len;
    v->data = str.data;

    return VLN_OK;
}


// The get handler of a map variable. Its steps are ordered around the captures: the source string
// is evaluated with those of the request, the lookup and its value with those of the map, and the
// request's are back before returning.
static vln_int_t
vln_http_map_variable(vln_http_request_t *r, vln_http_variable_value_t *v,
    uintptr_t data)
{
    vln_int_t                 rc;
    vln_str_t                 val;
    vln_http_map_ctx_t       *map;
    vln_http_map_captures_t   saved;

    map = (vln_http_map_ctx_t *) data;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "http map started");

    if (vln_http_complex_value(r, &map->value, &val) != VLN_OK) {
        return VLN_ERROR;
    }

    // Makes a fully qualified name match its plain key: "example.com." is looked up as
    // "example.com". One dot is dropped at most, and just the local length changes, not the text.
    if (map->hostnames && val.len > 0 && val.data[val.len - 1] == '.') {
        val.len--;
    }

    if (vln_http_map_save_captures(r, &saved) != VLN_OK) {
        return VLN_ERROR;
    }

    rc = vln_http_map_lookup(r, map, &val, v);

    // Done before rc is tested, so that a failed lookup leaves the request's captures intact too.
    vln_http_map_restore_captures(r, &saved);

    if (rc != VLN_OK) {
        return VLN_ERROR;
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "http map: \"%V\" \"%v\"", &val, v);

    return VLN_OK;
}




void *
vln_http_map_create_conf(vln_conf_t *cf)
{
    vln_http_map_conf_t  *mcf;

    mcf = (vln_http_map_conf_t *) vln_palloc(cf->pool,
                                             sizeof(vln_http_map_conf_t));
    if (mcf == NULL) {
        return NULL;
    }

    // Both sizes start unset so that the first block can tell a configured size from a missing
    // one. That block then stores real sizes here for the blocks after it.
    mcf->hash_max_size = VLN_CONF_UNSET_UINT;
    mcf->hash_bucket_size = VLN_CONF_UNSET_UINT;

    return mcf;
}


/* The tables of a block that was read, into out. */
static char *
vln_http_map_build(vln_conf_t *cf, vln_http_map_conf_t *mcf,
    vln_http_map_conf_ctx_t *ctx, vln_http_map_block_t *out,
    vln_pool_t *pool)
{
    vln_hash_init_t  hash;

    out->default_value = ctx->default_value;
    out->hostnames = ctx->hostnames;
    out->no_cacheable = ctx->no_cacheable;

    hash.key = vln_hash_key_lc;
    hash.max_size = mcf->hash_max_size;
    hash.bucket_size = mcf->hash_bucket_size;
    hash.name = (char *) "map_hash";
    hash.pool = cf->pool;

    // A block without exact keys skips this build and keeps the zeroed table that
    // vln_http_map_read_block put in *out.
    if (ctx->keys.keys.nelts) {
        hash.hash = &out->hash.hash;
        hash.temp_pool = NULL;

        if (vln_hash_init(&hash, (vln_hash_key_t *) ctx->keys.keys.elts,
                          ctx->keys.keys.nelts)
            != VLN_OK)
        {
            return VLN_CONF_ERROR;
        }
    }

    if (vln_hash_wildcard_build(&hash, &ctx->keys.dns_wc_head, pool,
                               &out->hash.wc_head)
        != VLN_OK
        || vln_hash_wildcard_build(&hash, &ctx->keys.dns_wc_tail, pool,
                                  &out->hash.wc_tail)
           != VLN_OK)
    {
        return VLN_CONF_ERROR;
    }

    // The pointer is taken after parsing has ended, since pushing more expressions can move the
    // array's storage.
    if (ctx->regexes.nelts) {
        out->regex = (vln_http_map_block_regex_t *) ctx->regexes.elts;
        out->nregex = ctx->regexes.nelts;
    }

    return VLN_CONF_OK;
}


// Swaps cf to a temporary pool and the line handler, parses the block, restores cf and builds the
// tables. Each exit after the pool is created destroys it, so nothing in *out may point into it.
char *
vln_http_map_read_block(vln_conf_t *cf, vln_http_map_conf_t *mcf,
    const vln_http_map_compiler_t *cc, vln_http_map_block_t *out)
{
    char                     *rv;
    vln_conf_t                save;
    vln_pool_t               *pool;
    vln_http_map_conf_ctx_t   ctx;

    /* the first block fixes the sizes */
    if (mcf->hash_max_size == VLN_CONF_UNSET_UINT) {
        mcf->hash_max_size = 2048;
    }

    // The bucket size is kept a multiple of the cache line: with 64-byte lines, a configured 100
    // becomes 128. Later blocks align the stored value again, which leaves it unchanged.
    if (mcf->hash_bucket_size == VLN_CONF_UNSET_UINT) {
        mcf->hash_bucket_size = vln_cacheline_size;

    } else {
        mcf->hash_bucket_size = vln_align(mcf->hash_bucket_size,
                                          vln_cacheline_size);
    }

    // Gives an empty block usable results: no tables, no expressions and a null default.
    vln_memzero(out, sizeof(vln_http_map_block_t));

    pool = vln_create_pool(16384, cf->log);
    if (pool == NULL) {
        return VLN_CONF_ERROR;
    }

    vln_memzero(&ctx, sizeof(vln_http_map_conf_ctx_t));

    ctx.keys.pool = cf->pool;
    ctx.keys.temp_pool = pool;
    ctx.cc = cc;

    if (vln_hash_keys_array_init(&ctx.keys, VLN_HASH_LARGE) != VLN_OK) {
        vln_destroy_pool(pool);
        return VLN_CONF_ERROR;
    }

    // Zeroed memory matters here: null elts marks a bucket whose array is not yet set up, and
    // vln_http_map_value tests for it.
    ctx.values_hash = (vln_array_t *)
                          vln_pcalloc(pool, sizeof(vln_array_t)
                                            * ctx.keys.hsize);
    if (ctx.values_hash == NULL
        || vln_array_init(&ctx.regexes, cf->pool, 2,
                          sizeof(vln_http_map_block_regex_t))
           != VLN_OK)
    {
        vln_destroy_pool(pool);
        return VLN_CONF_ERROR;
    }

    // Line handlers reach the outer pool and context through this copy while cf itself is
    // redirected.
    ctx.cf = &save;

    save = *cf;
    // Set after the copy to save, which would otherwise hold the temporary pool and leave the
    // values in freed memory.
    cf->pool = pool;
    cf->ctx = &ctx;
    cf->handler = vln_http_map;
    cf->handler_conf = (char *) mcf;

    rv = vln_conf_parse(cf, NULL);

    *cf = save;

    // Runs with cf restored, so the tables go to the outer pool, and before the temporary pool is
    // destroyed, since the wildcard builds still work in it.
    if (rv == VLN_CONF_OK) {
        rv = vln_http_map_build(cf, mcf, &ctx, out, pool);
    }

    vln_destroy_pool(pool);

    return rv;
}


/* The HTTP compilers of a block's values and expressions. */
static vln_int_t
vln_http_map_compile_value(vln_conf_t *cf, vln_str_t *text,
    vln_variable_value_t *v)
{
    vln_http_complex_value_t          *cv;
    vln_http_compile_complex_value_t   ccv;

    // Allocated for constants too, although their record then takes just the text from it.
    cv = (vln_http_complex_value_t *)
             vln_palloc(cf->pool, sizeof(vln_http_complex_value_t));
    if (cv == NULL) {
        return VLN_ERROR;
    }

    vln_memzero(&ccv, sizeof(vln_http_compile_complex_value_t));

    ccv.cf = cf;
    ccv.value = text;
    ccv.complex_value = cv;

    if (vln_http_compile_complex_value(&ccv) != VLN_OK) {
        return VLN_ERROR;
    }

    // Lengths are present when the text contains variables. Such a value is marked not valid and
    // its data holds the compiled record; vln_http_map_lookup casts it back.
    if (cv->lengths) {
        v->len = 0;
        v->data = (u_char *) cv;
        v->valid = 0;

    } else {
        v->len = (unsigned) cv->value.len;
        v->data = cv->value.data;
        v->valid = 1;
    }

    return VLN_OK;
}


static void *
vln_http_map_compile_regex(vln_conf_t *cf, vln_regex_compile_t *rc)
{
    return vln_http_regex_compile(cf, rc);
}


static const vln_http_map_compiler_t  vln_http_map_compiler = {
    vln_http_map_compile_value,
    vln_http_map_compile_regex
};


// Handles the map directive itself. The read-time context is zero-allocated first because the
// variable needs its address, and is completed once the block has been read.
static char *
vln_http_map_block(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    char                  *rv;
    vln_http_map_ctx_t    *map;
    vln_http_variable_t   *var;
    vln_http_map_block_t   block;

    (void) cmd;

    map = (vln_http_map_ctx_t *) vln_pcalloc(cf->pool,
                                             sizeof(vln_http_map_ctx_t));
    if (map == NULL) {
        return VLN_CONF_ERROR;
    }

    // Comes before the block is parsed: the directive's two words reach this call through cf, and
    // the lines of the block arrive through cf->args as well.
    var = vln_http_add_source_variable(cf, &map->value, vln_http_map_variable,
                                       (uintptr_t) map);
    if (var == NULL) {
        return VLN_CONF_ERROR;
    }

    rv = vln_http_map_read_block(cf, (vln_http_map_conf_t *) conf,
                                 &vln_http_map_compiler, &block);
    if (rv != VLN_CONF_OK) {
        return rv;
    }

    // A "volatile" line becomes a flag on the variable and not on the values, whose records have
    // no_cacheable cleared.
    if (block.no_cacheable) {
        var->flags |= VLN_HTTP_VAR_NOCACHEABLE;
    }

    map->map.hash = block.hash;
    // Both record types have the same layout, so the array is used in place without conversion.
    map->map.regex = (vln_http_map_regex_t *) block.regex;
    map->map.nregex = block.nregex;
    map->default_value = block.default_value
                             ? block.default_value
                             : &vln_http_variable_null_value;
    map->hostnames = block.hostnames;

    return VLN_CONF_OK;
}


/* The shared value record of text, made on first use. */
static vln_variable_value_t *
vln_http_map_value(vln_conf_t *cf, vln_http_map_conf_ctx_t *ctx,
    vln_str_t *text)
{
    vln_str_t               copy;
    vln_uint_t              i, key;
    vln_variable_value_t   *var;
    vln_http_map_value_t   *mv;

    // The bucket is chosen by the hash of the text. Lines "a 1" and "b 1" land in the same bucket,
    // and the second one gets the record made for the first without compiling it again.
    key = 0;

    for (i = 0; i < text->len; i++) {
        key = vln_hash(key, text->data[i]);
    }

    key %= ctx->keys.hsize;

    mv = (vln_http_map_value_t *) ctx->values_hash[key].elts;

    if (mv) {
        for (i = 0; i < ctx->values_hash[key].nelts; i++) {
            if (text->len == mv[i].text.len
                && vln_strncmp(text->data, mv[i].text.data, text->len) == 0)
            {
                return mv[i].value;
            }
        }

    } else if (vln_array_init(&ctx->values_hash[key], cf->pool, 4,
                              sizeof(vln_http_map_value_t))
               != VLN_OK)
    {
        return NULL;
    }

    // The record comes from keys.pool, the outer pool, because the finished tables point at it.
    var = (vln_variable_value_t *)
              vln_palloc(ctx->keys.pool, sizeof(vln_variable_value_t));
    if (var == NULL) {
        return NULL;
    }

    /* the words of the block live in its temporary pool */
    copy.len = text->len;
    copy.data = vln_pstrdup(ctx->cf->pool, text);
    if (copy.data == NULL) {
        return NULL;
    }

    // Uses the outer state, so the compiled value outlives the block; the compiler sets len, data
    // and valid, and the remaining flags are cleared below.
    if (ctx->cc->value(ctx->cf, &copy, var) != VLN_OK) {
        return NULL;
    }

    var->no_cacheable = 0;
    var->not_found = 0;
    var->escape = 0;

    mv = (vln_http_map_value_t *) vln_array_push(&ctx->values_hash[key]);
    if (mv == NULL) {
        return NULL;
    }

    mv->text = copy;
    mv->value = var;

    return var;
}


// Appends one expression with its value. The key must be at least one character long and start
// with "~", as vln_http_map checks before the call.
static char *
vln_http_map_regex(vln_http_map_conf_ctx_t *ctx, vln_str_t *key,
    vln_variable_value_t *var)
{
    u_char                        errstr[VLN_HTTP_MAP_ERRSTR_LEN];
    vln_regex_compile_t           rc;
    vln_http_map_block_regex_t   *regex;

    regex = (vln_http_map_block_regex_t *) vln_array_push(&ctx->regexes);
    if (regex == NULL) {
        return VLN_CONF_ERROR;
    }

    vln_memzero(&rc, sizeof(vln_regex_compile_t));

    rc.pattern.len = key->len - 1;
    rc.pattern.data = key->data + 1;

    /* the expression keeps its text for messages: out of the block's
     * temporary pool */
    rc.pattern.data = vln_pstrdup(ctx->cf->pool, &rc.pattern);
    if (rc.pattern.data == NULL) {
        return VLN_CONF_ERROR;
    }

    // A second mark selects matching without case: "~*abc" first loses "~", then "*", and leaves
    // the 3-character pattern "abc". A bare "~" has length 0 here and is not inspected.
    if (rc.pattern.len && rc.pattern.data[0] == '*') {
        rc.pattern.len--;
        rc.pattern.data++;
        rc.options = VLN_REGEX_CASELESS;
    }

    rc.err.len = VLN_HTTP_MAP_ERRSTR_LEN;
    rc.err.data = errstr;

    regex->regex = ctx->cc->regex(ctx->cf, &rc);
    if (regex->regex == NULL) {
        return VLN_CONF_ERROR;
    }

    regex->value = var;

    return VLN_CONF_OK;
}


/* One line of a map block. */
static char *
vln_http_map(vln_conf_t *cf, vln_command_t *dummy, void *conf)
{
    vln_int_t                   rv;
    vln_str_t                  *value;
    vln_http_map_conf_ctx_t    *ctx;
    vln_http_variable_value_t  *var;

    (void) conf;

    ctx = (vln_http_map_conf_ctx_t *) cf->ctx;
    value = (vln_str_t *) cf->args->elts;

    // Special words are recognised by their count as well: "hostnames" alone is a switch, but
    // "hostnames x" is an ordinary key with the value x.
    if (cf->args->nelts == 1 && vln_strcmp(value[0].data, "hostnames") == 0) {
        ctx->hostnames = 1;
        return VLN_CONF_OK;
    }

    if (cf->args->nelts == 1 && vln_strcmp(value[0].data, "volatile") == 0) {
        ctx->no_cacheable = 1;
        return VLN_CONF_OK;
    }

    if (cf->args->nelts != 2) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "invalid number of the map parameters");
        return VLN_CONF_ERROR;
    }

    if (vln_strcmp(value[0].data, "include") == 0) {
        // cf still carries this handler and context, so the included lines join the same block.
        return vln_conf_include(cf, dummy, conf);
    }

    var = vln_http_map_value(cf, ctx, &value[1]);
    if (var == NULL) {
        return VLN_CONF_ERROR;
    }

    // The word "default" is compared with its first character in place, so "\default" falls
    // through and becomes an ordinary key.
    if (vln_strcmp(value[0].data, "default") == 0) {
        if (ctx->default_value) {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                               "duplicate default map parameter");
            return VLN_CONF_ERROR;
        }

        ctx->default_value = var;
        return VLN_CONF_OK;
    }

    if (value[0].len && value[0].data[0] == '~') {
        return vln_http_map_regex(ctx, &value[0], var);
    }

    // The backslash allows keys that would otherwise have a meaning: "\~x" is stored as the exact
    // key "~x". This comes after the tests above, so the stripped text is not interpreted again.
    if (value[0].len && value[0].data[0] == '\\') {
        value[0].len--;
        value[0].data++;
    }

    rv = vln_hash_add_key(&ctx->keys, &value[0], var,
                          ctx->hostnames ? VLN_HASH_WILDCARD_KEY : 0);

    if (rv == VLN_OK) {
        return VLN_CONF_OK;
    }

    // The two results with a known cause get their own message; either way the block fails.
    if (rv == VLN_DECLINED) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "invalid hostname or wildcard \"%V\"", &value[0]);
    }

    if (rv == VLN_BUSY) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "conflicting parameter \"%V\"", &value[0]);
    }

    return VLN_CONF_ERROR;
}
