/*
 * The charset filter's configuration: the charset and source_charset
 * values of locations, the charset_map blocks that hold the recoding
 * tables, and the check at the end of the http block that every pair of
 * charsets some location recodes between has a map.
 */
#include "vln_http_charset_filter.h"


// Reads the charset filter's directives into per-http and per-location settings and turns them
// into lookup tables for run time. Charsets are known by their index in one shared list, which
// grows when a directive names a new one, so locations, maps and recode pairs hold plain numbers.
// While a map block is read, this context carries its two tables to the handler of its lines.
// Merging locations collects the pairs that need recoding. Postconfiguration then checks those
// pairs, links the tables to the charsets by index and puts both filters at the head of their
// chains.
typedef struct {
    vln_http_charset_tables_t  *table;
    vln_int_t                   dst;
    vln_uint_t                  utf8;       /* the destination is UTF-8 */
    vln_uint_t                  bytes;      /* UTF-8 bytes mapped */
    // Lines accepted in a map to UTF-8. It stays 0 for a single-byte map, which is how the end of
    // the block knows there is no average to work out.
    vln_uint_t                  characters;
} vln_http_charset_map_ctx_t;


static char *vln_http_charset_map_block(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);
static char *vln_http_charset_map(vln_conf_t *cf, vln_command_t *dummy,
    void *conf);
static char *vln_http_charset_map_utf8(vln_conf_t *cf,
    vln_http_charset_map_ctx_t *ctx, vln_uint_t src, vln_str_t *value);
static char *vln_http_set_charset_slot(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);
static vln_int_t vln_http_add_charset(vln_array_t *charsets,
    vln_str_t *name);
static vln_int_t vln_http_charset_init_tables(vln_conf_t *cf,
    vln_http_charset_tables_t *table, vln_uint_t utf8);
static void *vln_http_charset_create_main_conf(vln_conf_t *cf);
static void *vln_http_charset_create_loc_conf(vln_conf_t *cf);
static char *vln_http_charset_merge_loc_conf(vln_conf_t *cf, void *parent,
    void *child);
static vln_int_t vln_http_charset_postconfiguration(vln_conf_t *cf);


// Used both as the default of charset_types and in merging; the null string ends the list.
static vln_str_t  vln_http_charset_default_types[] = {
    vln_string("text/html"),
    vln_string("text/xml"),
    vln_string("text/plain"),
    vln_string("text/vnd.wap.wml"),
    vln_string("application/javascript"),
    vln_string("application/rss+xml"),
    vln_null_string
};


// charset and source_charset share one setter, which finds its field through the offset given here
// and also uses that offset to tell the two apart.
static vln_command_t  vln_http_charset_filter_commands[] = {

    { vln_string("charset"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_HTTP_SIF_CONF
                        |VLN_HTTP_LIF_CONF|VLN_CONF_TAKE1,
      vln_http_set_charset_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_charset_loc_conf_t, charset),
      NULL },

    { vln_string("source_charset"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_HTTP_SIF_CONF
                        |VLN_HTTP_LIF_CONF|VLN_CONF_TAKE1,
      vln_http_set_charset_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_charset_loc_conf_t, source_charset),
      NULL },

    { vln_string("override_charset"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_HTTP_SIF_CONF
                        |VLN_HTTP_LIF_CONF|VLN_CONF_FLAG,
      vln_conf_set_flag_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_charset_loc_conf_t, override_charset),
      NULL },

    { vln_string("charset_types"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_1MORE,
      vln_http_types_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_charset_loc_conf_t, types_keys),
      &vln_http_charset_default_types[0] },

    { vln_string("charset_map"),
      VLN_HTTP_MAIN_CONF|VLN_CONF_BLOCK|VLN_CONF_TAKE2,
      vln_http_charset_map_block,
      VLN_HTTP_MAIN_CONF_OFFSET,
      0,
      NULL },

    vln_null_command
};


static vln_http_module_t  vln_http_charset_filter_module_ctx = {
    NULL,                                  /* preconfiguration */
    vln_http_charset_postconfiguration,    /* postconfiguration */
    vln_http_charset_create_main_conf,     /* create main configuration */
    NULL,                                  /* init main configuration */
    NULL,                                  /* create server configuration */
    NULL,                                  /* merge server configuration */
    vln_http_charset_create_loc_conf,      /* create location configuration */
    vln_http_charset_merge_loc_conf        /* merge location configuration */
};


vln_module_t  vln_http_charset_filter_module = {
    VLN_MODULE_V1,
    &vln_http_charset_filter_module_ctx,   /* module context */
    vln_http_charset_filter_commands,      /* module directives */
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


// Caseless, and the length test means that only the spelling with the hyphen counts: "UTF-8"
// matches, "utf8" does not. The length is compared first so that the five bytes are known to be
// there.
static vln_uint_t
vln_http_charset_is_utf8(vln_str_t *name)
{
    return name->len == 5 && vln_strncasecmp(name->data, (u_char *) "utf-8",
                                             5) == 0;
}


// Registers both names, adds one table pair for them and parses the block with
// vln_http_charset_map as the handler of its lines. One block serves both directions, since the
// lines fill src2dst and dst2src together.
static char *
vln_http_charset_map_block(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    char                          *rv;
    vln_int_t                      src, dst;
    vln_str_t                     *value;
    vln_uint_t                     i, q;
    vln_conf_t                     pcf;
    vln_http_charset_t            *charset;
    vln_http_charset_tables_t     *table;
    vln_http_charset_map_ctx_t     ctx;
    vln_http_charset_main_conf_t  *mcf;

    (void) cmd;

    mcf = (vln_http_charset_main_conf_t *) conf;
    value = (vln_str_t *) cf->args->elts;

    // Either call may add to the list, so only indexes are kept here; an index stays good when the
    // array grows, while a pointer to an element might not.
    src = vln_http_add_charset(&mcf->charsets, &value[1]);
    if (src == VLN_ERROR) {
        return VLN_CONF_ERROR;
    }

    dst = vln_http_add_charset(&mcf->charsets, &value[2]);
    if (dst == VLN_ERROR) {
        return VLN_CONF_ERROR;
    }

    // Names are matched without regard to case, so "UTF-8" and "utf-8" get the same index and are
    // refused here too.
    if (src == dst) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "\"charset_map\" between the same charsets "
                           "\"%V\" and \"%V\"", &value[1], &value[2]);
        return VLN_CONF_ERROR;
    }

    table = (vln_http_charset_tables_t *) mcf->tables.elts;
    // The pair is compared in both orders, because a map from A to B already holds the way back. A
    // second block from B to A would compete with it for the same slots in postconfiguration.
    for (i = 0; i < mcf->tables.nelts; i++) {
        if ((src == table[i].src && dst == table[i].dst)
            || (src == table[i].dst && dst == table[i].src))
        {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                               "duplicate \"charset_map\" between "
                               "\"%V\" and \"%V\"", &value[1], &value[2]);
            return VLN_CONF_ERROR;
        }
    }

    table = (vln_http_charset_tables_t *) vln_array_push(&mcf->tables);
    if (table == NULL) {
        return VLN_CONF_ERROR;
    }

    table->src = src;
    table->dst = dst;

    vln_memzero(&ctx, sizeof(vln_http_charset_map_ctx_t));
    // The handler of the lines pushes nothing to mcf->tables, so this pointer into the array holds
    // until the block has been read.
    ctx.table = table;
    ctx.dst = dst;
    // Decides the layout of both tables and how the second word of a line is read, so it has to be
    // set before the tables are created and the block is parsed.
    ctx.utf8 = vln_http_charset_is_utf8(&value[2]);

    if (vln_http_charset_init_tables(cf, table, ctx.utf8) != VLN_OK) {
        return VLN_CONF_ERROR;
    }

    // The handler and its data are replaced just for this block. The whole structure is saved and
    // put back before the result is looked at, so the caller's state returns on failure as well.
    pcf = *cf;
    cf->handler = vln_http_charset_map;
    cf->handler_conf = &ctx;

    rv = vln_conf_parse(cf, NULL);

    *cf = pcf;

    if (rv != VLN_CONF_OK) {
        return rv;
    }

    if (ctx.characters) {
        /* the average, rounded half up */
        charset = (vln_http_charset_t *) mcf->charsets.elts;
        // Integer arithmetic with one decimal digit kept in q. For 128 characters of 250 bytes, q
        // is 2500 / 128 = 19, so the length is 1 + 1 = 2; for 160 bytes q is 12 and the length is
        // 1.
        q = ctx.bytes * 10 / ctx.characters;
        charset[dst].length = q / 10 + (q % 10 >= 5);
    }

    return VLN_CONF_OK;
}


/* The initial tables: ASCII maps to itself, the rest to "?" or nothing. */
static vln_int_t
vln_http_charset_init_tables(vln_conf_t *cf, vln_http_charset_tables_t *table,
    vln_uint_t utf8)
{
    u_char      *p, **pages;
    vln_uint_t   i;

    // Between single-byte charsets both tables are flat arrays of 256 bytes, indexed by the byte
    // to be recoded.
    if (!utf8) {
        table->src2dst = (u_char *) vln_palloc(cf->pool, 256);
        table->dst2src = (u_char *) vln_palloc(cf->pool, 256);
        if (table->src2dst == NULL || table->dst2src == NULL) {
            return VLN_ERROR;
        }

        for (i = 0; i < 256; i++) {
            // Bytes from 128 up have no agreed meaning across charsets, so until a line maps them
            // they give a question mark.
            table->src2dst[i] = (u_char) (i < 128 ? i : '?');
            table->dst2src[i] = (u_char) (i < 128 ? i : '?');
        }

        return VLN_OK;
    }

    // For UTF-8, src2dst has 256 entries of fixed size: a length byte, then the bytes of the
    // character. Fixed entries let a source byte find its character with one multiplication.
    table->src2dst = (u_char *) vln_pcalloc(cf->pool,
                                            256 * VLN_HTTP_CHARSET_UTF_LEN);
    // The way back is a two-level table: 256 page pointers chosen by the high byte of the code
    // point, each page with 256 source bytes chosen by the low byte. Pages are made only when a
    // line needs them, so a NULL page means that nothing in that range is mapped.
    pages = (u_char **) vln_pcalloc(cf->pool, 256 * sizeof(u_char *));
    if (table->src2dst == NULL || pages == NULL) {
        return VLN_ERROR;
    }

    for (i = 0; i < 256; i++) {
        p = &table->src2dst[i * VLN_HTTP_CHARSET_UTF_LEN];
        // Each entry starts as one byte long, so an unmapped source byte still yields valid
        // output: the byte itself for ASCII, a question mark above it.
        p[0] = 1;
        p[1] = (u_char) (i < 128 ? i : '?');
    }

    // Page 0 is needed at once for ASCII. Its upper half, code points 128 to 255, stays zero,
    // which stands for no mapping.
    pages[0] = (u_char *) vln_pcalloc(cf->pool, 256);
    if (pages[0] == NULL) {
        return VLN_ERROR;
    }

    for (i = 0; i < 128; i++) {
        pages[0][i] = (u_char) i;
    }

    // The field is shared by both layouts, so the page array is stored under the type of the flat
    // table. Code that reads dst2src must know that the destination is UTF-8 and cast it back.
    table->dst2src = (u_char *) pages;

    return VLN_OK;
}


/* One line of a charset_map block: two hexadecimal words. */
static char *
vln_http_charset_map(vln_conf_t *cf, vln_command_t *dummy, void *conf)
{
    vln_int_t                    src, dst;
    vln_str_t                   *value;
    vln_http_charset_map_ctx_t  *ctx;

    (void) dummy;

    // The handler gets the words of whatever line stands in the block, so the count is checked
    // here before value[1] is touched.
    if (cf->args->nelts != 2) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0, "invalid parameters number");
        return VLN_CONF_ERROR;
    }

    value = (vln_str_t *) cf->args->elts;
    ctx = (vln_http_charset_map_ctx_t *) conf;

    // The source is a single byte in both kinds of map, and the limit of 255 keeps it inside the
    // 256 entries of src2dst.
    src = vln_hextoi(value[0].data, value[0].len);
    if (src == VLN_ERROR || src > 255) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "invalid value \"%V\"", &value[0]);
        return VLN_CONF_ERROR;
    }

    // A UTF-8 destination may take several bytes and is not read as one number, so it leaves
    // before the one-byte parse below.
    if (ctx->utf8) {
        return vln_http_charset_map_utf8(cf, ctx, (vln_uint_t) src,
                                         &value[1]);
    }

    dst = vln_hextoi(value[1].data, value[1].len);
    if (dst == VLN_ERROR || dst > 255) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "invalid value \"%V\"", &value[1]);
        return VLN_CONF_ERROR;
    }

    // A line "C0 FE" sets src2dst[0xC0] to 0xFE and dst2src[0xFE] to 0xC0. If a byte appears in
    // more than one line the last one wins, and when two sources share a destination the way back
    // leads to the later source.
    ctx->table->src2dst[src] = (u_char) dst;
    ctx->table->dst2src[dst] = (u_char) src;

    return VLN_CONF_OK;
}


/* A line of a map to UTF-8: the character's bytes as hexadecimal pairs. */
static char *
vln_http_charset_map_utf8(vln_conf_t *cf, vln_http_charset_map_ctx_t *ctx,
    vln_uint_t src, vln_str_t *value)
{
    u_char     *p, *entry, **pages, bytes[3];
    uint32_t    ch;
    vln_int_t   b;
    vln_uint_t  i, n;

    // An odd length cannot be split into pairs, so the longest value let through has 6 digits.
    // That is 3 bytes, the size of the bytes array.
    if (value->len > 7 || value->len % 2) {
        goto invalid;
    }

    n = 0;

    for (i = 0; i < value->len; i += 2) {
        b = vln_hextoi(&value->data[i], 2);
        if (b == VLN_ERROR) {
            goto invalid;
        }

        bytes[n++] = (u_char) b;
    }

    // The decoder moves p past what it has read, and the distance from the start of bytes is used
    // below to see how much of the value made up the character.
    p = bytes;
    ch = vln_utf8_decode(&p, n);

    // The code point must fit in 16 bits, as its high byte is an index into 256 pages. The second
    // test refuses values with bytes left over, such as "4142", where the first character ends
    // after one byte.
    if (ch > 0xffff || (vln_uint_t) (p - bytes) != n) {
        goto invalid;
    }

    // For the line "80 E282AC" n is 3 and ch is 0x20AC: entry 0x80 becomes 3, E2, 82, AC, and
    // further down pages[0x20][0xAC] becomes 0x80.
    entry = &ctx->table->src2dst[src * VLN_HTTP_CHARSET_UTF_LEN];
    entry[0] = (u_char) n;
    vln_memcpy(&entry[1], bytes, n);

    // These totals give the average length that vln_http_charset_map_block stores once the block
    // ends. ASCII characters filled in beforehand are not counted.
    ctx->bytes += n;
    ctx->characters++;

    pages = (u_char **) ctx->table->dst2src;

    // The page is zeroed, so its other 255 code points read as unmapped until lines fill them.
    if (pages[ch >> 8] == NULL) {
        pages[ch >> 8] = (u_char *) vln_pcalloc(cf->pool, 256);
        if (pages[ch >> 8] == NULL) {
            return VLN_CONF_ERROR;
        }
    }

    pages[ch >> 8][ch & 0xff] = (u_char) src;

    return VLN_CONF_OK;

invalid:

    vln_conf_log_error(VLN_LOG_EMERG, cf, 0, "invalid value \"%V\"", value);
    return VLN_CONF_ERROR;
}


// Stores one number that can mean three things: VLN_HTTP_CHARSET_OFF, an index in the charset
// list, or a variable's index raised by VLN_HTTP_CHARSET_VAR. Readers tell the last two apart by
// comparing with VLN_HTTP_CHARSET_VAR.
static char *
vln_http_set_charset_slot(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_int_t                     *cp;
    vln_str_t                     *value, var;
    vln_http_charset_main_conf_t  *mcf;

    cp = (vln_int_t *) ((char *) conf + cmd->offset);

    // The field is unset when the location is created, so any other value means that the directive
    // was already given at this level.
    if (*cp != VLN_CONF_UNSET) {
        return (char *) "is duplicate";
    }

    value = (vln_str_t *) cf->args->elts;

    // Only charset knows the word "off"; given to source_charset it is taken as the name of a
    // charset.
    if (cmd->offset == offsetof(vln_http_charset_loc_conf_t, charset)
        && value[1].len == 3 && vln_strcmp(value[1].data, "off") == 0)
    {
        *cp = VLN_HTTP_CHARSET_OFF;
        return VLN_CONF_OK;
    }

    if (value[1].len && value[1].data[0] == '$') {
        // The variable is looked up by its name without the dollar sign. Its index, say 3, is then
        // stored as VLN_HTTP_CHARSET_VAR + 3.
        var.len = value[1].len - 1;
        var.data = value[1].data + 1;

        *cp = vln_http_get_variable_index(cf, &var);
        if (*cp == VLN_ERROR) {
            return VLN_CONF_ERROR;
        }

        *cp += VLN_HTTP_CHARSET_VAR;
        return VLN_CONF_OK;
    }

    // conf is the location's structure here, whereas the list of charsets is shared by the whole
    // http block, so the main configuration has to be fetched.
    mcf = (vln_http_charset_main_conf_t *)
              vln_http_conf_get_module_main_conf(cf,
                                         vln_http_charset_filter_module);

    *cp = vln_http_add_charset(&mcf->charsets, &value[1]);
    if (*cp == VLN_ERROR) {
        return VLN_CONF_ERROR;
    }

    return VLN_CONF_OK;
}


/* The index of name in the list (caseless), added when absent. */
static vln_int_t
vln_http_add_charset(vln_array_t *charsets, vln_str_t *name)
{
    vln_uint_t           i;
    vln_http_charset_t  *c;

    c = (vln_http_charset_t *) charsets->elts;

    for (i = 0; i < charsets->nelts; i++) {
        if (name->len == c[i].name.len
            && vln_strncasecmp(name->data, c[i].name.data, name->len) == 0)
        {
            return (vln_int_t) i;
        }
    }

    // At this point i equals the old count, which is the position the new element takes, and it is
    // what the method returns.
    c = (vln_http_charset_t *) vln_array_push(charsets);
    if (c == NULL) {
        return VLN_ERROR;
    }

    // The tables pointer is filled in by postconfiguration, when the number of charsets is known,
    // and length by the block of a map to UTF-8.
    c->tables = NULL;
    // Only the pointer and length are copied, so the list shares the bytes of the name with the
    // directive's arguments.
    c->name = *name;
    c->length = 0;
    c->utf8 = vln_http_charset_is_utf8(name);

    return (vln_int_t) i;
}


static void *
vln_http_charset_create_main_conf(vln_conf_t *cf)
{
    vln_http_charset_main_conf_t  *mcf;

    mcf = (vln_http_charset_main_conf_t *) vln_pcalloc(cf->pool,
                                       sizeof(vln_http_charset_main_conf_t));
    if (mcf == NULL) {
        return NULL;
    }

    // The numbers 2, 1 and 2 are initial sizes and set no limit.
    if (vln_array_init(&mcf->charsets, cf->pool, 2,
                       sizeof(vln_http_charset_t)) != VLN_OK
        || vln_array_init(&mcf->tables, cf->pool, 1,
                          sizeof(vln_http_charset_tables_t)) != VLN_OK
        || vln_array_init(&mcf->recodes, cf->pool, 2,
                          sizeof(vln_http_charset_recode_t)) != VLN_OK)
    {
        return NULL;
    }

    return mcf;
}


static void *
vln_http_charset_create_loc_conf(vln_conf_t *cf)
{
    vln_http_charset_loc_conf_t  *lcf;

    lcf = (vln_http_charset_loc_conf_t *) vln_pcalloc(cf->pool,
                                        sizeof(vln_http_charset_loc_conf_t));
    if (lcf == NULL) {
        return NULL;
    }

    /* zeroed: types, types_keys */

    lcf->charset = VLN_CONF_UNSET;
    // The unset marks let the setter notice duplicates and let merging tell a missing value from
    // one that was given.
    lcf->source_charset = VLN_CONF_UNSET;
    lcf->override_charset = VLN_CONF_UNSET;

    return lcf;
}


// Fills in what a location leaves out from its parent, then notes the pair of charsets it recodes
// between, so that postconfiguration can check that a map exists.
static char *
vln_http_charset_merge_loc_conf(vln_conf_t *cf, void *parent, void *child)
{
    vln_uint_t                     i;
    vln_http_charset_recode_t     *recode;
    vln_http_charset_loc_conf_t   *prev;
    vln_http_charset_loc_conf_t   *conf;
    vln_http_charset_main_conf_t  *mcf;

    prev = (vln_http_charset_loc_conf_t *) parent;
    conf = (vln_http_charset_loc_conf_t *) child;

    if (vln_http_merge_types(cf, &conf->types_keys, &conf->types,
                             &prev->types_keys, &prev->types,
                             vln_http_charset_default_types)
        != VLN_CONF_OK)
    {
        return VLN_CONF_ERROR;
    }

    vln_conf_merge_value(conf->override_charset, prev->override_charset, 0);
    vln_conf_merge_value(conf->charset, prev->charset, VLN_HTTP_CHARSET_OFF);
    vln_conf_merge_value(conf->source_charset, prev->source_charset,
                         VLN_HTTP_CHARSET_OFF);

    // Nothing to recode: one side is off, or both are the same charset. This has to follow the
    // merge, as either value may have come from the parent.
    if (conf->charset == VLN_HTTP_CHARSET_OFF
        || conf->source_charset == VLN_HTTP_CHARSET_OFF
        || conf->charset == conf->source_charset)
    {
        return VLN_CONF_OK;
    }

    // A charset held in a variable is known only when a request is served, so such a pair cannot
    // be checked now; the header filter looks for its table then.
    if (conf->source_charset >= VLN_HTTP_CHARSET_VAR
        || conf->charset >= VLN_HTTP_CHARSET_VAR)
    {
        return VLN_CONF_OK;
    }

    mcf = (vln_http_charset_main_conf_t *)
              vln_http_conf_get_module_main_conf(cf,
                                         vln_http_charset_filter_module);
    recode = (vln_http_charset_recode_t *) mcf->recodes.elts;

    // Many locations can inherit the same two charsets, so a pair is kept once. Order matters in
    // this test: A to B and B to A are recorded separately, and one map later satisfies both.
    for (i = 0; i < mcf->recodes.nelts; i++) {
        if (conf->source_charset == recode[i].src
            && conf->charset == recode[i].dst)
        {
            return VLN_CONF_OK;
        }
    }

    recode = (vln_http_charset_recode_t *) vln_array_push(&mcf->recodes);
    if (recode == NULL) {
        return VLN_CONF_ERROR;
    }

    recode->src = conf->source_charset;
    recode->dst = conf->charset;

    return VLN_CONF_OK;
}


// Runs the check over the collected pairs first, so that a missing map stops the start with an
// error, and only then builds the run-time tables and installs the filters.
static vln_int_t
vln_http_charset_postconfiguration(vln_conf_t *cf)
{
    u_char                       **src, **dst;
    vln_uint_t                     i, t, n;
    vln_http_charset_t            *charset;
    vln_http_charset_recode_t     *recode;
    vln_http_charset_tables_t     *tables;
    vln_http_charset_main_conf_t  *mcf;

    mcf = (vln_http_charset_main_conf_t *)
              vln_http_conf_get_module_main_conf(cf,
                                         vln_http_charset_filter_module);

    recode = (vln_http_charset_recode_t *) mcf->recodes.elts;
    tables = (vln_http_charset_tables_t *) mcf->tables.elts;
    charset = (vln_http_charset_t *) mcf->charsets.elts;
    // Size of the pointer arrays below, which are indexed by charset index and so need room for
    // every charset in the list.
    n = mcf->charsets.nelts;

    for (i = 0; i < mcf->recodes.nelts; i++) {

        for (t = 0; t < mcf->tables.nelts; t++) {
            // The order does not matter here, since a map serves both directions.
            if ((recode[i].src == tables[t].src
                 && recode[i].dst == tables[t].dst)
                || (recode[i].src == tables[t].dst
                    && recode[i].dst == tables[t].src))
            {
                break;
            }
        }

        // The search loop ran to its end without a break, so no map joins the pair.
        if (t == mcf->tables.nelts) {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                               "no \"charset_map\" between the charsets "
                               "\"%V\" and \"%V\"",
                               &charset[recode[i].src].name,
                               &charset[recode[i].dst].name);
            return VLN_ERROR;
        }
    }

    // Turns the list of maps into a lookup by two indexes: charset[from].tables[to] is the
    // recoding table, or NULL where no map exists. The request path then needs no search.
    for (t = 0; t < mcf->tables.nelts; t++) {

        // A charset may take part in several maps, so its array is made at the first one and
        // reused by the others. Charsets without a map keep a NULL array.
        src = charset[tables[t].src].tables;
        if (src == NULL) {
            src = (u_char **) vln_pcalloc(cf->pool, n * sizeof(u_char *));
            if (src == NULL) {
                return VLN_ERROR;
            }

            charset[tables[t].src].tables = src;
        }

        dst = charset[tables[t].dst].tables;
        if (dst == NULL) {
            dst = (u_char **) vln_pcalloc(cf->pool, n * sizeof(u_char *));
            if (dst == NULL) {
                return VLN_ERROR;
            }

            charset[tables[t].dst].tables = dst;
        }

        // With a map from charset 0 to charset 2, charset[0].tables[2] gets src2dst and
        // charset[2].tables[0] gets dst2src.
        src[tables[t].dst] = tables[t].src2dst;
        dst[tables[t].src] = tables[t].dst2src;
    }

    // The old head of the chain must be saved before it is replaced, as the filter passes the
    // response on through the saved pointer. The same holds for the body filter below.
    vln_http_charset_next_header_filter = vln_http_top_header_filter;
    vln_http_top_header_filter = vln_http_charset_header_filter;

    vln_http_charset_next_body_filter = vln_http_top_body_filter;
    vln_http_top_body_filter = vln_http_charset_body_filter;

    return VLN_OK;
}
