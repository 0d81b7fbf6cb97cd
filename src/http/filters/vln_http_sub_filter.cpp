/*
 * The substitution filter: its directives, the merge that builds the
 * scan tables of constant search strings once, and the header filter
 * that decides which responses are scanned.  The matcher and the body
 * filter are in vln_http_sub_parse.cpp.
 */
#include "vln_http_sub_filter.h"


static char *vln_http_sub_filter(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);
static void *vln_http_sub_create_conf(vln_conf_t *cf);
static char *vln_http_sub_merge_conf(vln_conf_t *cf, void *parent,
    void *child);
static vln_int_t vln_http_sub_build_matches(vln_conf_t *cf,
    vln_http_sub_loc_conf_t *slcf);
static vln_int_t vln_http_sub_filter_init(vln_conf_t *cf);
static vln_int_t vln_http_sub_header_filter(vln_http_request_t *r);
static vln_int_t vln_http_sub_request_matches(vln_http_request_t *r,
    vln_http_sub_loc_conf_t *slcf, vln_http_sub_ctx_t *ctx);


static vln_str_t  vln_http_sub_default_types[] = {
    vln_string("text/html"),
    vln_null_string
};


// sub_filter has a handler of its own that adds to a list, so it may be repeated in one level; the
// others fill the field given by their offset.
static vln_command_t  vln_http_sub_filter_commands[] = {

    { vln_string("sub_filter"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_TAKE2,
      vln_http_sub_filter,
      VLN_HTTP_LOC_CONF_OFFSET,
      0,
      NULL },

    { vln_string("sub_filter_types"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_1MORE,
      vln_http_types_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_sub_loc_conf_t, types_keys),
      &vln_http_sub_default_types[0] },

    { vln_string("sub_filter_once"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_FLAG,
      vln_conf_set_flag_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_sub_loc_conf_t, once),
      NULL },

    { vln_string("sub_filter_last_modified"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_FLAG,
      vln_conf_set_flag_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_sub_loc_conf_t, last_modified),
      NULL },

    vln_null_command
};


static vln_http_module_t  vln_http_sub_filter_module_ctx = {
    NULL,                                  /* preconfiguration */
    vln_http_sub_filter_init,              /* postconfiguration */
    NULL,                                  /* create main configuration */
    NULL,                                  /* init main configuration */
    NULL,                                  /* create server configuration */
    NULL,                                  /* merge server configuration */
    vln_http_sub_create_conf,              /* create location configuration */
    vln_http_sub_merge_conf                /* merge location configuration */
};


vln_module_t  vln_http_sub_filter_module = {
    VLN_MODULE_V1,
    &vln_http_sub_filter_module_ctx,       /* module context */
    vln_http_sub_filter_commands,          /* module directives */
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


static vln_http_output_header_filter_t  vln_http_next_header_filter;
vln_http_output_body_filter_t           vln_http_sub_next_body_filter;


// Sets up the scan: picks or builds the matches and tables, allocates the context's buffers by
// their sizes, and stores the context in the request. A response that is not scanned goes on to
// the next filter without a context.
static vln_int_t
vln_http_sub_header_filter(vln_http_request_t *r)
{
    vln_http_sub_ctx_t       *ctx;
    vln_http_sub_loc_conf_t  *slcf;

    slcf = (vln_http_sub_loc_conf_t *)
               r->loc_conf[vln_http_sub_filter_module.ctx_index];

    if (slcf->pairs == NULL
        || r->headers_out.content_length_n == 0
        || vln_http_test_content_type(r, &slcf->types) == NULL)
    {
        return vln_http_next_header_filter(r);
    }

    ctx = (vln_http_sub_ctx_t *) vln_pcalloc(r->pool,
                                             sizeof(vln_http_sub_ctx_t));
    if (ctx == NULL) {
        return VLN_ERROR;
    }

    // Constant searches share the tables built at configuration time, so these must not be changed
    // by a request.
    if (slcf->dynamic == 0) {
        ctx->tables = slcf->tables;
        ctx->matches = slcf->matches;

    } else {
        switch (vln_http_sub_request_matches(r, slcf, ctx)) {
        case VLN_ERROR:
            return VLN_ERROR;
        // The context is dropped before it is stored in r->ctx, so the response passes on with its
        // headers unchanged by this filter.
        case VLN_DECLINED:
            return vln_http_next_header_filter(r);
        default:
            break;
        }
    }

    // A search can be left unfinished at the end of a buffer by at most its length less one byte:
    // for searches of 3 and 8 bytes both buffers get 7.
    ctx->saved.data = (u_char *) vln_pnalloc(r->pool,
                                             ctx->tables->max_match_len - 1);
    if (ctx->saved.data == NULL) {
        return VLN_ERROR;
    }

    ctx->looked.data = (u_char *) vln_pnalloc(r->pool,
                                              ctx->tables->max_match_len - 1);
    if (ctx->looked.data == NULL) {
        return VLN_ERROR;
    }

    // Sized by the matches kept, not by the configured pairs, which can be more when some searches
    // came out empty.
    ctx->sub = (vln_str_t *) vln_pcalloc(r->pool,
                                         ctx->matches->nelts
                                         * sizeof(vln_str_t));
    if (ctx->sub == NULL) {
        return VLN_ERROR;
    }

    r->ctx[vln_http_sub_filter_module.ctx_index] = ctx;

    // Position of the last byte in a window as long as the shortest search: 3 for a length of 4,
    // and 0 for a length of 1. Empty searches have been left out by now, so it cannot be negative.
    ctx->offset = (ssize_t) ctx->tables->min_match_len - 1;
    // The tail of an empty chain points at its own head. The address lies inside the context, so
    // the context must not be copied to another place.
    ctx->chains.last_out = &ctx->chains.out;

    // The scan reads the bytes themselves, so a body held in a file has to be loaded before it
    // gets here.
    r->filter_need_in_memory = 1;

    // Substitution can change the length and content, which these headers describe. A subrequest's
    // body becomes part of the main response, so its own headers are left as they are.
    if (r == r->main) {
        vln_http_text_drop_length(r);
        vln_http_text_drop_validators(r, slcf->last_modified);
    }

    return vln_http_next_header_filter(r);
}


/*
 * The matches of this request when search strings have variables: each
 * evaluated and lower-cased, the empty ones left out.  VLN_OK with the
 * context's matches and tables, VLN_DECLINED when every search came out
 * empty, VLN_ERROR.
 */
static vln_int_t
vln_http_sub_request_matches(vln_http_request_t *r,
    vln_http_sub_loc_conf_t *slcf, vln_http_sub_ctx_t *ctx)
{
    vln_str_t              *value;
    vln_uint_t              i;
    vln_http_sub_pair_t    *pairs;
    vln_http_sub_match_t   *match;

    ctx->matches = vln_array_create(r->pool, slcf->pairs->nelts,
                                    sizeof(vln_http_sub_match_t));
    if (ctx->matches == NULL) {
        return VLN_ERROR;
    }

    pairs = (vln_http_sub_pair_t *) slcf->pairs->elts;

    for (i = 0; i < slcf->pairs->nelts; i++) {

        match = (vln_http_sub_match_t *) vln_array_push(ctx->matches);
        if (match == NULL) {
            return VLN_ERROR;
        }

        value = &match->match;

        if (vln_http_complex_value(r, &pairs[i].match, value) != VLN_OK) {
            return VLN_ERROR;
        }

        // The slot is given back and the next search takes it: with searches "a", an empty one and
        // "b", two matches remain, in order. An empty one kept would make the shortest length 0.
        if (value->len == 0) {
            ctx->matches->nelts--;
            continue;
        }

        vln_strlow(value->data, value->data, value->len);
        // Match and pair indexes can differ once a search is left out, so each match points at its
        // own replacement. It is not evaluated here.
        match->value = &pairs[i].value;
    }

    if (ctx->matches->nelts == 0) {
        return VLN_DECLINED;
    }

    ctx->tables = (vln_http_sub_tables_t *) vln_palloc(r->pool,
                                               sizeof(vln_http_sub_tables_t));
    if (ctx->tables == NULL) {
        return VLN_ERROR;
    }

    vln_http_sub_init_tables(ctx->tables,
                             (vln_http_sub_match_t *) ctx->matches->elts,
                             ctx->matches->nelts);

    return VLN_OK;
}


static char *
vln_http_sub_filter(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_str_t                         *value;
    vln_http_sub_pair_t               *pair;
    vln_http_sub_loc_conf_t           *slcf;
    vln_http_compile_complex_value_t   ccv;

    (void) cmd;

    slcf = (vln_http_sub_loc_conf_t *) conf;
    value = (vln_str_t *) cf->args->elts;

    // Catches only a search empty as written. One that has variables can still come out empty, and
    // vln_http_sub_request_matches() deals with that.
    if (value[1].len == 0) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0, "empty search pattern");
        return VLN_CONF_ERROR;
    }

    // Created on first use: NULL means no sub_filter at this level, which is what the merge tests
    // to inherit and the header filter to step aside.
    if (slcf->pairs == NULL) {
        slcf->pairs = vln_array_create(cf->pool, 1,
                                       sizeof(vln_http_sub_pair_t));
        if (slcf->pairs == NULL) {
            return VLN_CONF_ERROR;
        }
    }

    if (slcf->pairs->nelts == VLN_HTTP_SUB_MAX_MATCHES) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "number of search patterns exceeds 255");
        return VLN_CONF_ERROR;
    }

    /* a constant search is matched without case: lower it once here */
    if (vln_http_script_variables_count(&value[1]) == 0) {
        // Must come before the compile below, which takes value[1] as it stands. A search with
        // variables is lowered after each evaluation instead.
        vln_strlow(value[1].data, value[1].data, value[1].len);
    }

    pair = (vln_http_sub_pair_t *) vln_array_push(slcf->pairs);
    if (pair == NULL) {
        return VLN_CONF_ERROR;
    }

    vln_memzero(pair, sizeof(vln_http_sub_pair_t));
    vln_memzero(&ccv, sizeof(vln_http_compile_complex_value_t));

    ccv.cf = cf;
    ccv.value = &value[1];
    ccv.complex_value = &pair->match;

    if (vln_http_compile_complex_value(&ccv) != VLN_OK) {
        return VLN_CONF_ERROR;
    }

    // One search with variables makes the whole level dynamic, and then its constant searches too
    // are gone through on each request. Variables in the replacement do not count.
    if (pair->match.lengths) {
        slcf->dynamic = 1;
    }

    vln_memzero(&ccv, sizeof(vln_http_compile_complex_value_t));

    ccv.cf = cf;
    ccv.value = &value[2];
    ccv.complex_value = &pair->value;

    if (vln_http_compile_complex_value(&ccv) != VLN_OK) {
        return VLN_CONF_ERROR;
    }

    return VLN_CONF_OK;
}


static void *
vln_http_sub_create_conf(vln_conf_t *cf)
{
    vln_http_sub_loc_conf_t  *slcf;

    slcf = (vln_http_sub_loc_conf_t *) vln_pcalloc(cf->pool,
                                            sizeof(vln_http_sub_loc_conf_t));
    if (slcf == NULL) {
        return NULL;
    }

    /* zeroed: pairs, tables, matches, types, types_keys, dynamic */

    slcf->once = VLN_CONF_UNSET;
    // Zero would mean off, so the flags need a value of their own for unset until the merge.
    slcf->last_modified = VLN_CONF_UNSET;

    return slcf;
}


static char *
vln_http_sub_merge_conf(vln_conf_t *cf, void *parent, void *child)
{
    vln_http_sub_loc_conf_t  *prev = (vln_http_sub_loc_conf_t *) parent;
    vln_http_sub_loc_conf_t  *conf = (vln_http_sub_loc_conf_t *) child;

    vln_conf_merge_value(conf->once, prev->once, 1);
    vln_conf_merge_value(conf->last_modified, prev->last_modified, 0);

    if (vln_http_merge_types(cf, &conf->types_keys, &conf->types,
                             &prev->types_keys, &prev->types,
                             vln_http_sub_default_types)
        != VLN_CONF_OK)
    {
        return VLN_CONF_ERROR;
    }

    /* pairs of an enclosing level come as a whole, with their tables,
     * and only to a level that has none of its own */
    if (conf->pairs == NULL) {

        // Built in the parent before it is copied, so sibling levels that inherit the pairs share
        // one set of tables. Later children find prev->tables set and skip this.
        if (prev->pairs && !prev->dynamic && prev->tables == NULL) {
            if (vln_http_sub_build_matches(cf, prev) != VLN_OK) {
                return VLN_CONF_ERROR;
            }
        }

        // A dynamic parent has no tables, so dynamic has to come along with the pairs, or the
        // build below would treat its searches as constants.
        conf->dynamic = prev->dynamic;
        conf->pairs = prev->pairs;
        conf->matches = prev->matches;
        conf->tables = prev->tables;
    }

    // Only pairs of this level's own get built here: inherited constant ones already have their
    // tables.
    if (conf->pairs && !conf->dynamic && conf->tables == NULL) {
        if (vln_http_sub_build_matches(cf, conf) != VLN_OK) {
            return VLN_CONF_ERROR;
        }
    }

    return VLN_CONF_OK;
}


/* The matches and tables of a level whose searches are all constant. */
static vln_int_t
vln_http_sub_build_matches(vln_conf_t *cf, vln_http_sub_loc_conf_t *slcf)
{
    vln_uint_t              i;
    vln_http_sub_pair_t    *pairs;
    vln_http_sub_match_t   *match;

    slcf->matches = vln_array_create(cf->pool, slcf->pairs->nelts,
                                     sizeof(vln_http_sub_match_t));
    if (slcf->matches == NULL) {
        return VLN_ERROR;
    }

    pairs = (vln_http_sub_pair_t *) slcf->pairs->elts;

    for (i = 0; i < slcf->pairs->nelts; i++) {
        match = (vln_http_sub_match_t *) vln_array_push(slcf->matches);
        if (match == NULL) {
            return VLN_ERROR;
        }

        // The string is shared with the pair, not copied; the directive handler has already
        // lowered it.
        match->match = pairs[i].match.value;
        // Points into the pairs array, so no pair may be added after this, as growth could move
        // the elements.
        match->value = &pairs[i].value;
    }

    slcf->tables = (vln_http_sub_tables_t *) vln_palloc(cf->pool,
                                               sizeof(vln_http_sub_tables_t));
    if (slcf->tables == NULL) {
        return VLN_ERROR;
    }

    vln_http_sub_init_tables(slcf->tables,
                             (vln_http_sub_match_t *) slcf->matches->elts,
                             slcf->matches->nelts);

    return VLN_OK;
}


static vln_int_t
vln_http_sub_filter_init(vln_conf_t *cf)
{
    (void) cf;

    // The old heads are saved before they are replaced; in the other order each filter would be
    // its own next and call itself without end. Filters installed later run before this one.
    vln_http_next_header_filter = vln_http_top_header_filter;
    vln_http_top_header_filter = vln_http_sub_header_filter;

    vln_http_sub_next_body_filter = vln_http_top_body_filter;
    vln_http_top_body_filter = vln_http_sub_body_filter;

    return VLN_OK;
}
