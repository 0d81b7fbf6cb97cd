/*
 * Stream `map` blocks: a stream variable whose value is looked up, when
 * a session reads it, from another string through exact keys, wildcard
 * host names and regular expressions in configuration order.  The block
 * reader and its hash build are the HTTP map module's; only the
 * compilers and the lookup are the stream's.
 */
#include "vln_stream.h"
#include "vln_http_map_module.h"


// Provides variables whose value comes from a table lookup. Reading a map block allocates a
// context, registers the variable with that context as its data, then has the shared reader
// collect the hash, expressions and default. When a session reads the variable, its handler
// evaluates the source string, looks it up, and either copies the value found or evaluates it. The
// valid bit chooses between the two: vln_stream_map_compile_value sets it and
// vln_stream_map_variable obeys it, so they must change together. The assertion guards the cast of
// the expression array in vln_stream_map_block.
static_assert(sizeof(vln_stream_map_regex_t)
              == sizeof(vln_http_map_block_regex_t)
              && offsetof(vln_stream_map_regex_t, value)
                 == offsetof(vln_http_map_block_regex_t, value),
              "a block's expressions are the stream map's");


// One per map block, reached at run time through the variable's data. Once the block has been read
// successfully, default_value is not NULL.
typedef struct {
    vln_stream_map_t              map;
    vln_stream_complex_value_t    value;
    vln_stream_variable_value_t  *default_value;
    vln_uint_t                    hostnames;
} vln_stream_map_ctx_t;


static char *vln_stream_map_block(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);


// map takes exactly two arguments, the source string and the variable's name, which
// vln_stream_add_source_variable reads by position.
static vln_command_t  vln_stream_map_commands[] = {

    { vln_string("map"),
      VLN_STREAM_MAIN_CONF|VLN_CONF_BLOCK|VLN_CONF_TAKE2,
      vln_stream_map_block,
      VLN_STREAM_MAIN_CONF_OFFSET,
      0,
      NULL },

    { vln_string("map_hash_max_size"),
      VLN_STREAM_MAIN_CONF|VLN_CONF_TAKE1,
      vln_conf_set_num_slot,
      VLN_STREAM_MAIN_CONF_OFFSET,
      offsetof(vln_http_map_conf_t, hash_max_size),
      NULL },

    { vln_string("map_hash_bucket_size"),
      VLN_STREAM_MAIN_CONF|VLN_CONF_TAKE1,
      vln_conf_set_num_slot,
      VLN_STREAM_MAIN_CONF_OFFSET,
      offsetof(vln_http_map_conf_t, hash_bucket_size),
      NULL },

    vln_null_command
};


// The main configuration is created by the HTTP map's function, so conf in this module's
// directives is a vln_http_map_conf_t. The offsets in the command table and the cast in
// vln_stream_map_block depend on that.
static vln_stream_module_t  vln_stream_map_module_ctx = {
    NULL,                                  /* preconfiguration */
    NULL,                                  /* postconfiguration */
    vln_http_map_create_conf,              /* create main configuration */
    NULL,                                  /* init main configuration */
    NULL,                                  /* create server configuration */
    NULL                                   /* merge server configuration */
};


vln_module_t  vln_stream_map_module = {
    VLN_MODULE_V1,
    &vln_stream_map_module_ctx,            /* module context */
    vln_stream_map_commands,               /* module directives */
    VLN_STREAM_MODULE,                     /* module type */
    NULL,                                  /* init master */
    NULL,                                  /* init module */
    NULL,                                  /* init process */
    NULL,                                  /* init thread */
    NULL,                                  /* exit thread */
    NULL,                                  /* exit process */
    NULL,                                  /* exit master */
    VLN_MODULE_V1_PADDING
};


// data is the context registered by vln_stream_map_block. A key that is not found still gives
// VLN_OK, through the default; VLN_ERROR means that the source or the result could not be
// evaluated.
static vln_int_t
vln_stream_map_variable(vln_stream_session_t *s,
    vln_stream_variable_value_t *v, uintptr_t data)
{
    vln_str_t                     val, str;
    vln_stream_map_ctx_t         *map;
    vln_stream_complex_value_t   *cv;
    vln_stream_variable_value_t  *value;

    map = (vln_stream_map_ctx_t *) data;

    vln_log_debug(VLN_LOG_DEBUG_STREAM, s->connection->log, 0,
                  "stream map started");

    if (vln_stream_complex_value(s, &map->value, &val) != VLN_OK) {
        return VLN_ERROR;
    }

    // With hostnames on, one trailing dot is ignored: "db.example." of 11 bytes is looked up as
    // the 10 bytes "db.example". The length is tested first because an empty string has no last
    // byte.
    if (map->hostnames && val.len > 0 && val.data[val.len - 1] == '.') {
        val.len--;
    }

    value = (vln_stream_variable_value_t *)
                vln_stream_map_find(s, &map->map, &val);

    if (value == NULL) {
        value = map->default_value;
    }

    // A valid value is constant text and is copied whole. Only the pointer to the text is copied,
    // so v shares bytes with the configuration and they must not be changed through it.
    if (value->valid) {
        *v = *value;

    } else {
        // Here data is not text but the address of a compiled complex value, stored by
        // vln_stream_map_compile_value.
        cv = (vln_stream_complex_value_t *) value->data;

        if (vln_stream_complex_value(s, cv, &str) != VLN_OK) {
            return VLN_ERROR;
        }

        // The fields are set only after the evaluation has succeeded, so a failure leaves v as it
        // was.
        v->valid = 1;
        v->no_cacheable = 0;
        v->not_found = 0;
        v->escape = 0;
        v->len = (unsigned) str.len;
        v->data = str.data;
    }

    vln_log_debug(VLN_LOG_DEBUG_STREAM, s->connection->log, 0,
                  "stream map: \"%V\" \"%v\"", &val, v);

    return VLN_OK;
}


// Packs one result of the block into v. Constant text such as "backend1" gives len 8, data at the
// text and valid 1; "node$x" gives len 0, data at the compiled value and valid 0. The other flags
// of v are left as they came.
static vln_int_t
vln_stream_map_compile_value(vln_conf_t *cf, vln_str_t *text,
    vln_variable_value_t *v)
{
    vln_stream_complex_value_t          *cv;
    vln_stream_compile_complex_value_t   ccv;

    cv = (vln_stream_complex_value_t *)
             vln_palloc(cf->pool, sizeof(vln_stream_complex_value_t));
    if (cv == NULL) {
        return VLN_ERROR;
    }

    vln_memzero(&ccv, sizeof(vln_stream_compile_complex_value_t));

    ccv.cf = cf;
    ccv.value = text;
    ccv.complex_value = cv;

    if (vln_stream_compile_complex_value(&ccv) != VLN_OK) {
        return VLN_ERROR;
    }

    // lengths is set when the text holds variables, so the result depends on the session and has
    // to wait for it.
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
vln_stream_map_compile_regex(vln_conf_t *cf, vln_regex_compile_t *rc)
{
    return vln_stream_regex_compile(cf, rc);
}


// The shared reader builds results through these two callbacks. They must be the stream's own,
// because the lookup later evaluates the results against a session.
static const vln_http_map_compiler_t  vln_stream_map_compiler = {
    vln_stream_map_compile_value,
    vln_stream_map_compile_regex
};


/*
 * The source string and the name of a block's variable (the arguments
 * of the directive being handled): the variable, or null after logging.
 * Shared by the stream's map and split_clients blocks.
 */
vln_stream_variable_t *
vln_stream_add_source_variable(vln_conf_t *cf, vln_stream_complex_value_t *cv,
    vln_stream_get_variable_pt handler, uintptr_t data)
{
    vln_str_t                           *value, name;
    vln_stream_variable_t               *var;
    vln_stream_compile_complex_value_t   ccv;

    // Element 0 is the directive's name, so the source is value[1] and the variable value[2]. A
    // directive using this function must therefore guarantee two arguments.
    value = (vln_str_t *) cf->args->elts;

    vln_memzero(&ccv, sizeof(vln_stream_compile_complex_value_t));

    ccv.cf = cf;
    ccv.value = &value[1];
    ccv.complex_value = cv;

    if (vln_stream_compile_complex_value(&ccv) != VLN_OK) {
        return NULL;
    }

    name = value[2];

    if (name.data[0] != '$') {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "invalid variable name \"%V\"", &name);
        return NULL;
    }

    // Steps over the dollar sign: "$kind" of 5 bytes becomes "kind" of 4. name is a copy of the
    // string header, so the directive's argument keeps its own length and pointer.
    name.len--;
    name.data++;

    var = vln_stream_add_variable(cf, &name, VLN_STREAM_VAR_CHANGEABLE);
    if (var == NULL) {
        return NULL;
    }

    // Both are assigned without a look at earlier contents, so if the same variable is returned
    // for a second block, the later block replaces the earlier one.
    var->get_handler = handler;
    var->data = data;

    return var;
}


static char *
vln_stream_map_block(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    char                    *rv;
    vln_stream_map_ctx_t    *map;
    vln_stream_variable_t   *var;
    vln_http_map_block_t     block;

    (void) cmd;

    map = (vln_stream_map_ctx_t *) vln_pcalloc(cf->pool,
                                               sizeof(vln_stream_map_ctx_t));
    if (map == NULL) {
        return VLN_CONF_ERROR;
    }

    // The variable is registered while most of the context is still empty. Only its address is
    // stored, so the handler sees the fields filled in further down, and the context must not be
    // moved.
    var = vln_stream_add_source_variable(cf, &map->value,
                                         vln_stream_map_variable,
                                         (uintptr_t) map);
    if (var == NULL) {
        return VLN_CONF_ERROR;
    }

    rv = vln_http_map_read_block(cf, (vln_http_map_conf_t *) conf,
                                 &vln_stream_map_compiler, &block);
    // rv is returned as it is, so an error text from the reader is not lost.
    if (rv != VLN_CONF_OK) {
        return rv;
    }

    // The flag applies to the variable as a whole, not to single results, and is added to those
    // given at registration.
    if (block.no_cacheable) {
        var->flags |= VLN_STREAM_VAR_NOCACHEABLE;
    }

    map->map.hash = block.hash;
    // Equal size and an equal offset of value make this cast work: stepping through the array and
    // reading a result agree in both types.
    map->map.regex = (vln_stream_map_regex_t *) block.regex;
    map->map.nregex = block.nregex;
    // Falling back to the shared null value spares the handler a NULL test after a failed lookup.
    map->default_value = block.default_value
                             ? block.default_value
                             : &vln_stream_variable_null_value;
    map->hostnames = block.hostnames;

    return VLN_CONF_OK;
}
