/*
 * The gzip filter's directives, their merge, the sizing of one
 * response's zlib block, and $gzip_ratio.
 */
#include "vln_http_gzip_filter.h"


// Turns the gzip directives into the numbers zlib takes and provides the compression ratio as a
// variable. Directive values are first stored as written; for the window and hash sizes a post
// handler then replaces the byte size in place with zlib's parameter. The merge fills in what no
// level has set, using defaults that are already in zlib's units. The variable's handler works at
// request time instead, from the byte counts in the gzip filter's context.
static char *vln_http_gzip_window(vln_conf_t *cf, void *post, void *data);
static char *vln_http_gzip_hash(vln_conf_t *cf, void *post, void *data);
static vln_int_t vln_http_gzip_ratio_variable(vln_http_request_t *r,
    vln_http_variable_value_t *v, uintptr_t data);


// zlib's level 0, which stores data without compressing it, is refused along with anything above
// 9.
static vln_conf_num_bounds_t  vln_http_gzip_comp_level_bounds = {
    vln_conf_check_num_bounds, 1, 9
};

// The command table takes the address of a handler pointer, not the handler itself, hence these
// two variables.
static vln_conf_post_handler_pt  vln_http_gzip_window_p = vln_http_gzip_window;
static vln_conf_post_handler_pt  vln_http_gzip_hash_p = vln_http_gzip_hash;


vln_command_t  vln_http_gzip_filter_commands[] = {

    { vln_string("gzip"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_HTTP_LIF_CONF
                        |VLN_CONF_FLAG,
      vln_conf_set_flag_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_gzip_conf_t, enable),
      NULL },

    { vln_string("gzip_buffers"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_TAKE2,
      vln_conf_set_bufs_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_gzip_conf_t, bufs),
      NULL },

    { vln_string("gzip_types"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_1MORE,
      vln_http_types_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_gzip_conf_t, types_keys),
      &vln_http_html_default_types[0] },

    { vln_string("gzip_comp_level"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_TAKE1,
      vln_conf_set_num_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_gzip_conf_t, level),
      &vln_http_gzip_comp_level_bounds },

    { vln_string("gzip_window"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_TAKE1,
      vln_conf_set_size_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_gzip_conf_t, wbits),
      &vln_http_gzip_window_p },

    { vln_string("gzip_hash"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_TAKE1,
      vln_conf_set_size_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_gzip_conf_t, memlevel),
      &vln_http_gzip_hash_p },

    { vln_string("postpone_gzipping"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_TAKE1,
      vln_conf_set_size_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_gzip_conf_t, postpone_gzipping),
      NULL },

    { vln_string("gzip_no_buffer"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_FLAG,
      vln_conf_set_flag_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_gzip_conf_t, no_buffer),
      NULL },

    { vln_string("gzip_min_length"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_TAKE1,
      vln_conf_set_size_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_gzip_conf_t, min_length),
      NULL },

    vln_null_command
};


/* A size that is a power of two from 2^low to 2^high: its exponent, or
 * -1. */
static vln_int_t
vln_http_gzip_log2(size_t size, vln_int_t low, vln_int_t high)
{
    vln_int_t  n;

    // Only exact powers match: 4096 gives 12, while 5000 runs through the loop and gives -1. high
    // must stay below the bit width of size_t for the shift to be defined.
    for (n = low; n <= high; n++) {
        if (size == (size_t) 1 << n) {
            return n;
        }
    }

    return -1;
}


/* gzip_window: the size becomes window bits 9 to 15. */
static char *
vln_http_gzip_window(vln_conf_t *cf, void *post, void *data)
{
    // data is the field that already holds the parsed size, and the result overwrites it: 32768
    // comes in and 15 stays. A second run on the same field would see 15 and refuse it.
    size_t     *np = (size_t *) data;
    vln_int_t   wbits;

    (void) cf;
    (void) post;

    wbits = vln_http_gzip_log2(*np, 9, 15);

    if (wbits == -1) {
        return (char *) "must be 512, 1k, 2k, 4k, 8k, 16k, or 32k";
    }

    *np = (size_t) wbits;

    return VLN_CONF_OK;
}


/* gzip_hash: the size becomes memory level 1 (512) to 9 (128k). */
static char *
vln_http_gzip_hash(vln_conf_t *cf, void *post, void *data)
{
    size_t     *np = (size_t *) data;
    vln_int_t   n;

    (void) cf;
    (void) post;

    // zlib's hash table has 2^(memlevel + 7) entries of two bytes, that is 2^(memlevel + 8) bytes,
    // so the level is the exponent less 8. For example, 64k is 2^16 and gives level 8.
    n = vln_http_gzip_log2(*np, 9, 17);

    if (n == -1) {
        return (char *) "must be 512, 1k, 2k, 4k, 8k, 16k, 32k, 64k, or 128k";
    }

    *np = (size_t) (n - 8);

    return VLN_CONF_OK;
}


void *
vln_http_gzip_create_conf(vln_conf_t *cf)
{
    vln_http_gzip_conf_t  *conf;

    conf = (vln_http_gzip_conf_t *) vln_pcalloc(cf->pool, sizeof(*conf));
    if (conf == NULL) {
        return NULL;
    }

    /* bufs.num 0, types and types_keys null: unset */

    conf->enable = VLN_CONF_UNSET;
    // Zero is a meaningful setting for several of these fields, such as a flag that is off or a
    // minimum length of 0, so an unset field needs a value of its own for the merge to recognise.
    conf->no_buffer = VLN_CONF_UNSET;
    conf->postpone_gzipping = VLN_CONF_UNSET_SIZE;
    conf->level = VLN_CONF_UNSET;
    conf->wbits = VLN_CONF_UNSET_SIZE;
    conf->memlevel = VLN_CONF_UNSET_SIZE;
    conf->min_length = VLN_CONF_UNSET;

    return conf;
}


char *
vln_http_gzip_merge_conf(vln_conf_t *cf, void *parent, void *child)
{
    vln_http_gzip_conf_t  *prev = (vln_http_gzip_conf_t *) parent;
    vln_http_gzip_conf_t  *conf = (vln_http_gzip_conf_t *) child;

    vln_conf_merge_value(conf->enable, prev->enable, 0);
    vln_conf_merge_value(conf->no_buffer, prev->no_buffer, 0);

    // The default buffers add up to 128k whatever the page size: 32 buffers with 4096-byte pages,
    // 8 with 16384-byte ones.
    vln_conf_merge_bufs_value(conf->bufs, prev->bufs,
                              (vln_int_t) ((128 * 1024) / vln_pagesize),
                              (size_t) vln_pagesize);

    vln_conf_merge_size_value(conf->postpone_gzipping,
                              prev->postpone_gzipping, 0);
    vln_conf_merge_value(conf->level, prev->level, 1);
    // These defaults are exponents and levels, not byte sizes, because the post handlers have
    // already converted configured values. With zlib's usual limits they are 15 (a 32k window) and
    // 8 (a 64k hash).
    vln_conf_merge_size_value(conf->wbits, prev->wbits, (size_t) MAX_WBITS);
    vln_conf_merge_size_value(conf->memlevel, prev->memlevel,
                              (size_t) MAX_MEM_LEVEL - 1);
    vln_conf_merge_value(conf->min_length, prev->min_length, 20);

    // Both the listed types and the lookup table built from them are merged, and a failure there
    // becomes the result of the whole merge.
    return vln_http_merge_types(cf, &conf->types_keys, &conf->types,
                                &prev->types_keys, &prev->types,
                                vln_http_html_default_types);
}


u_char *
vln_http_gzip_ratio_text(u_char *p, uint64_t zin, uint64_t zout)
{
    vln_uint_t  zint, zfrac;

    // Integer arithmetic only: the whole part, two truncated decimals, then the third decimal
    // decides the rounding. 2000 / 300 gives 6, 66 and a third digit of 6, so "6.67"; 1999 / 1000
    // gives 1, 99 and 9, which carries to "2.00". zin * 1000 has to fit in 64 bits.
    zint = (vln_uint_t) (zin / zout);
    zfrac = (vln_uint_t) ((zin * 100 / zout) % 100);

    if ((zin * 1000 / zout) % 10 > 4) {

        /* the rounding carries into the whole number at .995 and up */

        zfrac++;

        if (zfrac > 99) {
            zint++;
            zfrac = 0;
        }
    }

    return vln_sprintf(p, "%ui.%02ui", zint, zfrac);
}


vln_int_t
vln_http_gzip_add_variables(vln_conf_t *cf)
{
    vln_str_t             name = vln_string("gzip_ratio");
    vln_http_variable_t  *var;

    var = vln_http_add_variable(cf, &name, VLN_HTTP_VAR_NOHASH);
    if (var == NULL) {
        return VLN_ERROR;
    }

    var->get_handler = vln_http_gzip_ratio_variable;

    return VLN_OK;
}


static vln_int_t
vln_http_gzip_ratio_variable(vln_http_request_t *r,
    vln_http_variable_value_t *v, uintptr_t data)
{
    vln_http_gzip_ctx_t  *ctx;

    (void) data;

    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;

    ctx = (vln_http_gzip_ctx_t *)
              r->ctx[vln_http_gzip_filter_module.ctx_index];

    // Without a context the gzip filter did not handle this response, and without output there is
    // no ratio; the test also keeps zero out of the division. A missing value is a normal answer,
    // hence VLN_OK.
    if (ctx == NULL || ctx->zout == 0) {
        v->not_found = 1;
        return VLN_OK;
    }

    // Three bytes beyond the whole number hold the point and two decimals. There is no room for a
    // closing zero, so the text is delimited by len alone.
    v->data = (u_char *) vln_pnalloc(r->pool, VLN_INT32_LEN + 3);
    if (v->data == NULL) {
        return VLN_ERROR;
    }

    // The writer returns the position after its last byte, so the difference is the length: 4 for
    // "3.33".
    v->len = (unsigned) (vln_http_gzip_ratio_text(v->data, ctx->zin,
                                                  ctx->zout)
                         - v->data);

    return VLN_OK;
}
