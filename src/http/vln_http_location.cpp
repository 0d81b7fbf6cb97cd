/*
 * `location` and `limit_except` blocks: how they are defined and nested,
 * and the level queues the http block later orders into lookup
 * structures (vln_http_location_tree.cpp).
 */
#include "vln_http_core_handlers.h"


typedef struct {
    vln_str_t    name;
    uint32_t     method;
} vln_http_method_name_t;


// The lookup in vln_http_core_method_bit stops at the entry with an empty name, so a new method
// belongs above the last line. Its bit must not be 0, because 0 is the answer for an unknown name.
static vln_http_method_name_t  vln_http_core_methods[] = {
    { vln_string("GET"), VLN_HTTP_GET },
    { vln_string("HEAD"), VLN_HTTP_HEAD },
    { vln_string("POST"), VLN_HTTP_POST },
    { vln_string("PUT"), VLN_HTTP_PUT },
    { vln_string("DELETE"), VLN_HTTP_DELETE },
    { vln_string("MKCOL"), VLN_HTTP_MKCOL },
    { vln_string("COPY"), VLN_HTTP_COPY },
    { vln_string("MOVE"), VLN_HTTP_MOVE },
    { vln_string("OPTIONS"), VLN_HTTP_OPTIONS },
    { vln_string("PROPFIND"), VLN_HTTP_PROPFIND },
    { vln_string("PROPPATCH"), VLN_HTTP_PROPPATCH },
    { vln_string("LOCK"), VLN_HTTP_LOCK },
    { vln_string("UNLOCK"), VLN_HTTP_UNLOCK },
    { vln_string("PATCH"), VLN_HTTP_PATCH },
    { vln_null_string, 0 }
};


static vln_int_t vln_http_core_location_kind(vln_conf_t *cf,
    vln_http_core_loc_conf_t *clcf);
static vln_int_t vln_http_core_location_nesting(vln_conf_t *cf,
    vln_http_core_loc_conf_t *pclcf, vln_http_core_loc_conf_t *clcf);
static vln_int_t vln_http_core_location_regex(vln_conf_t *cf,
    vln_http_core_loc_conf_t *clcf, vln_str_t *regex);


// Returns the bit of a method, or 0 when no entry matches. Case is ignored, so "get" and "GET"
// give the same bit. The lengths are compared first, so that a name which merely begins like an
// entry does not match it.
uint32_t
vln_http_core_method_bit(vln_str_t *name)
{
    vln_http_method_name_t  *m;

    for (m = vln_http_core_methods; m->name.len; m++) {
        if (name->len == m->name.len
            && vln_strncasecmp(name->data, m->name.data, name->len) == 0)
        {
            return m->method;
        }
    }

    return 0;
}


// Creates the level for one block, fills in its name and kind, checks it against the enclosing
// location, queues it there and only then parses the body. The name has to be set first, since
// both the nesting check and the queue read it.
char *
vln_http_core_location(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_http_conf_ctx_t       *ctx, *pctx;
    vln_http_core_loc_conf_t  *clcf, *pclcf;

    (void) cmd;
    (void) conf;

    pctx = (vln_http_conf_ctx_t *) cf->ctx;

    ctx = vln_http_core_new_level(cf, 0);
    if (ctx == NULL) {
        return VLN_CONF_ERROR;
    }

    clcf = (vln_http_core_loc_conf_t *)
               ctx->loc_conf[vln_http_core_module.ctx_index];

    if (vln_http_core_location_kind(cf, clcf) != VLN_OK) {
        return VLN_CONF_ERROR;
    }

    pclcf = (vln_http_core_loc_conf_t *)
                pctx->loc_conf[vln_http_core_module.ctx_index];

    // Inside another location the names must fit together. On other levels the check is skipped,
    // as there is no enclosing location to compare with.
    if (cf->cmd_type == VLN_HTTP_LOC_CONF
        && vln_http_core_location_nesting(cf, pclcf, clcf) != VLN_OK)
    {
        return VLN_CONF_ERROR;
    }

    // The queue is passed by address because the first location of a level creates it.
    if (vln_http_add_location(cf, &pclcf->locations, clcf) != VLN_OK) {
        return VLN_CONF_ERROR;
    }

    return vln_http_core_parse_level(cf, ctx, VLN_HTTP_LOC_CONF);
}


/* The kind and name of a location from its one or two arguments. */
static vln_int_t
vln_http_core_location_kind(vln_conf_t *cf, vln_http_core_loc_conf_t *clcf)
{
    u_char     *p;
    size_t      len;
    vln_str_t  *value, *mod, *name, rest;

    value = (vln_str_t *) cf->args->elts;

    // The arguments include the directive itself, so three of them mean that the modifier and the
    // name were written apart, as in "location = /a".
    if (cf->args->nelts == 3) {

        mod = &value[1];
        name = &value[2];

        if (mod->len == 1 && mod->data[0] == '=') {
            clcf->name = *name;
            clcf->exact_match = 1;

        } else if (mod->len == 2 && mod->data[0] == '^'
                   && mod->data[1] == '~')
        {
            clcf->name = *name;
            clcf->noregex = 1;

        } else if ((mod->len == 1 && mod->data[0] == '~')
                   || (mod->len == 2 && mod->data[0] == '~'
                       && mod->data[1] == '*'))
        {
            // Both "~" and "~*" end here without a difference, because every expression is
            // compiled caseless.
            return vln_http_core_location_regex(cf, clcf, name);

        } else {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                               "invalid location modifier \"%V\"", mod);
            return VLN_ERROR;
        }

        return VLN_OK;
    }

    // With a single argument the modifier may be glued to the name: "=/a" gives an exact location
    // whose name is "/a", 2 bytes long. The name then points into the argument and is not copied.
    name = &value[1];
    p = name->data;
    len = name->len;

    if (p[0] == '=') {
        clcf->name.len = len - 1;
        clcf->name.data = p + 1;
        clcf->exact_match = 1;

    } else if (p[0] == '^' && p[1] == '~') {
        clcf->name.len = len - 2;
        clcf->name.data = p + 2;
        clcf->noregex = 1;

    } else if (p[0] == '~') {
        rest.len = len - 1;
        rest.data = p + 1;

        // For "~*abc" the rest is first "*abc" and then "abc". The length test keeps a lone "~"
        // from being read past its end.
        if (rest.len && rest.data[0] == '*') {
            rest.len--;
            rest.data++;
        }

        return vln_http_core_location_regex(cf, clcf, &rest);

    } else {
        // The "@" stays part of the name. It marks a named location only in this form; after a
        // separate modifier it is an ordinary character.
        if (p[0] == '@') {
            clcf->named = 1;
        }

        clcf->name = *name;
    }

    return VLN_OK;
}


/* Expression locations are always caseless on this platform. */
static vln_int_t
vln_http_core_location_regex(vln_conf_t *cf, vln_http_core_loc_conf_t *clcf,
    vln_str_t *regex)
{
    vln_regex_compile_t  rc;

    vln_memzero(&rc, sizeof(vln_regex_compile_t));

    rc.pattern = *regex;
    rc.options = VLN_REGEX_CASELESS;

    clcf->regex = vln_http_regex_compile(cf, &rc);
    if (clcf->regex == NULL) {
        return VLN_ERROR;
    }

    // The name of an expression location is its pattern text, without the modifier. Messages print
    // it, and it is set only once the pattern has compiled.
    clcf->name = *regex;

    return VLN_OK;
}


// Checks a location against the one that directly encloses it. Exact and named locations may hold
// no others, and a named location may not be nested at all. vln_http_init_locations counts on the
// last rule when it passes no server record for nested levels.
static vln_int_t
vln_http_core_location_nesting(vln_conf_t *cf, vln_http_core_loc_conf_t *pclcf,
    vln_http_core_loc_conf_t *clcf)
{
    vln_str_t  *name;

    name = &pclcf->name;

    if (pclcf->exact_match) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "location \"%V\" cannot be inside "
                           "the exact location \"%V\"", &clcf->name, name);
        return VLN_ERROR;
    }

    if (pclcf->named) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "location \"%V\" cannot be inside "
                           "the named location \"%V\"", &clcf->name, name);
        return VLN_ERROR;
    }

    if (clcf->named) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "named location \"%V\" can be "
                           "on the server level only", &clcf->name);
        return VLN_ERROR;
    }

    // A nested static name must begin with the enclosing name. Inside "/img/", "/img/a" passes,
    // "/im" is too short and "/css/x" differs. Testing the length first keeps the comparison
    // within the nested name. Expressions are exempt, since a pattern is not a path.
    if (clcf->regex == NULL
        && (clcf->name.len < name->len
            || vln_filename_cmp(clcf->name.data, name->data, name->len) != 0))
    {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "location \"%V\" is outside location \"%V\"",
                           &clcf->name, name);
        return VLN_ERROR;
    }

    return VLN_OK;
}


// Here conf is the record of the enclosing location. The block gets a level of its own, and
// vln_http_update_location_config switches to that level when the request method is in the mask
// built below.
char *
vln_http_core_limit_except(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    uint32_t                   mask, bit;
    vln_str_t                 *value;
    vln_uint_t                 i;
    vln_http_conf_ctx_t       *ctx;
    vln_http_core_loc_conf_t  *clcf, *pclcf;

    (void) cmd;

    pclcf = (vln_http_core_loc_conf_t *) conf;

    // A nonzero mask means that the location already has such a block.
    if (pclcf->limit_except) {
        return (char *) "is duplicate";
    }

    // The mask starts with all bits set and each listed method clears its own, so what remains are
    // the methods the block applies to. "limit_except POST" leaves GET in the mask, and a GET
    // request gets the settings of the block.
    mask = 0xffffffff;
    value = (vln_str_t *) cf->args->elts;

    for (i = 1; i < cf->args->nelts; i++) {

        bit = vln_http_core_method_bit(&value[i]);

        if (bit == 0) {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                               "invalid method \"%V\"", &value[i]);
            return VLN_CONF_ERROR;
        }

        mask &= ~bit;
    }

    // Listing GET exempts HEAD as well; listing HEAD alone does not exempt GET.
    if (!(mask & VLN_HTTP_GET)) {
        mask &= ~VLN_HTTP_HEAD;
    }

    pclcf->limit_except = mask;

    ctx = vln_http_core_new_level(cf, 0);
    if (ctx == NULL) {
        return VLN_CONF_ERROR;
    }

    clcf = (vln_http_core_loc_conf_t *)
               ctx->loc_conf[vln_http_core_module.ctx_index];

    pclcf->limit_except_loc_conf = ctx->loc_conf;

    // The block borrows the name of its location, and noname keeps it out of path lookup: such
    // entries sort last and vln_http_init_locations cuts them off.
    clcf->name = pclcf->name;
    clcf->noname = 1;
    clcf->lmt_excpt = 1;

    if (vln_http_add_location(cf, &pclcf->locations, clcf) != VLN_OK) {
        return VLN_CONF_ERROR;
    }

    return vln_http_core_parse_level(cf, ctx, VLN_HTTP_LMT_CONF);
}


// Appends a location to the queue of its level and prepares the escaped form of its name. The
// queue and its entries come from temp_pool, while the arrays and tree nodes later built from them
// come from cf->pool.
vln_int_t
vln_http_add_location(vln_conf_t *cf, vln_queue_t **locations,
    vln_http_core_loc_conf_t *clcf)
{
    u_char                     *p;
    uintptr_t                   n;
    vln_http_location_queue_t  *lq;

    if (*locations == NULL) {
        *locations = (vln_queue_t *) vln_palloc(cf->temp_pool,
                                                sizeof(vln_queue_t));
        if (*locations == NULL) {
            return VLN_ERROR;
        }

        vln_queue_init(*locations);
    }

    lq = (vln_http_location_queue_t *)
             vln_palloc(cf->temp_pool, sizeof(vln_http_location_queue_t));
    if (lq == NULL) {
        return VLN_ERROR;
    }

    // A new entry has exactly one of the two pointers set, and everything but a plain prefix
    // counts as exact. Both are set only after vln_http_join_exact_locations has merged two
    // entries of the same name.
    if (clcf->exact_match || clcf->regex || clcf->named || clcf->noname) {
        lq->exact = clcf;
        lq->inclusive = NULL;

    } else {
        lq->exact = NULL;
        lq->inclusive = clcf;
    }

    lq->name = &clcf->name;
    // The file and line are kept for the duplicate message, which is written long after this line
    // of the configuration was read.
    lq->file_name = cf->conf_file ? cf->conf_file->file.name.data
                                  : (u_char *) "";
    lq->line = cf->conf_file ? cf->conf_file->line : 0;

    vln_queue_init(&lq->list);

    vln_queue_insert_tail(*locations, &lq->queue);

    // Without a destination the call only counts the bytes to escape. Each grows from one byte to
    // three, hence the 2 * n below: "/a b" has n = 1 and needs 4 + 2 = 6 bytes for "/a%20b".
    n = vln_escape_uri(NULL, clcf->name.data, clcf->name.len, VLN_ESCAPE_URI);

    if (n == 0) {
        // With nothing to escape, both names share the same bytes.
        clcf->escaped_name = clcf->name;
        return VLN_OK;
    }

    p = (u_char *) vln_pnalloc(cf->pool, clcf->name.len + 2 * n);
    if (p == NULL) {
        return VLN_ERROR;
    }

    clcf->escaped_name.len = clcf->name.len + 2 * n;
    clcf->escaped_name.data = p;

    vln_escape_uri(p, clcf->name.data, clcf->name.len, VLN_ESCAPE_URI);

    return VLN_OK;
}
