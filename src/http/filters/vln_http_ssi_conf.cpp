/*
 * The SSI filter's directives, the hash of its commands, the date
 * variables it offers and its place in the chains.
 */
#include "vln_http_ssi_filter.h"
#include "vln_os.h"


// Sets SSI up while the configuration is read. The main configuration starts with an empty array
// of keys, preconfiguration fills it from the command table and registers the date variables, and
// the init handler builds the command hash from it. Location settings start out unset and take the
// outer level's value or a default at the merge. At the end the filter puts itself at the head of
// the header and body chains and keeps the former heads to call next.
static vln_int_t vln_http_ssi_preconfiguration(vln_conf_t *cf);
static void *vln_http_ssi_create_main_conf(vln_conf_t *cf);
static char *vln_http_ssi_init_main_conf(vln_conf_t *cf, void *conf);
static void *vln_http_ssi_create_loc_conf(vln_conf_t *cf);
static char *vln_http_ssi_merge_loc_conf(vln_conf_t *cf, void *parent,
    void *child);
static vln_int_t vln_http_ssi_filter_init(vln_conf_t *cf);


// Serves both the ssi_types directive and the merge, which falls back to it when no level names
// types. The null string ends it.
static vln_str_t  vln_http_ssi_default_types[] = {
    vln_string("text/html"),
    vln_null_string
};


// Each entry writes through offsetof into the location configuration, so a new flag or size also
// needs its unset mark in vln_http_ssi_create_loc_conf and a default in the merge. Only ssi has
// VLN_HTTP_LIF_CONF, which also allows it in an if block of a location.
static vln_command_t  vln_http_ssi_filter_commands[] = {

    { vln_string("ssi"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_HTTP_LIF_CONF
                        |VLN_CONF_FLAG,
      vln_conf_set_flag_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_ssi_loc_conf_t, enable),
      NULL },

    { vln_string("ssi_silent_errors"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_FLAG,
      vln_conf_set_flag_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_ssi_loc_conf_t, silent_errors),
      NULL },

    { vln_string("ssi_ignore_recycled_buffers"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_FLAG,
      vln_conf_set_flag_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_ssi_loc_conf_t, ignore_recycled_buffers),
      NULL },

    { vln_string("ssi_min_file_chunk"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_TAKE1,
      vln_conf_set_size_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_ssi_loc_conf_t, min_file_chunk),
      NULL },

    { vln_string("ssi_value_length"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_TAKE1,
      vln_conf_set_size_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_ssi_loc_conf_t, value_len),
      NULL },

    { vln_string("ssi_types"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_1MORE,
      vln_http_types_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_ssi_loc_conf_t, types_keys),
      &vln_http_ssi_default_types[0] },

    { vln_string("ssi_last_modified"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_FLAG,
      vln_conf_set_flag_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_ssi_loc_conf_t, last_modified),
      NULL },

    vln_null_command
};


// The server hooks are NULL because the settings live in the main and location configurations
// alone.
static vln_http_module_t  vln_http_ssi_module_ctx = {
    vln_http_ssi_preconfiguration,         /* preconfiguration */
    vln_http_ssi_filter_init,              /* postconfiguration */
    vln_http_ssi_create_main_conf,         /* create main configuration */
    vln_http_ssi_init_main_conf,           /* init main configuration */
    NULL,                                  /* create server configuration */
    NULL,                                  /* merge server configuration */
    vln_http_ssi_create_loc_conf,          /* create location configuration */
    vln_http_ssi_merge_loc_conf            /* merge location configuration */
};


vln_module_t  vln_http_ssi_filter_module = {
    VLN_MODULE_V1,
    &vln_http_ssi_module_ctx,              /* module context */
    vln_http_ssi_filter_commands,          /* module directives */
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


// Both names share one handler, and data tells it which is meant: 0 for date_local, 1 for
// date_gmt. They are marked non-cacheable because the time moves on between two uses.
static vln_http_variable_t  vln_http_ssi_vars[] = {

    { vln_string("date_local"), NULL,
      vln_http_ssi_date_gmt_local_variable, 0,
      VLN_HTTP_VAR_NOCACHEABLE, 0 },

    { vln_string("date_gmt"), NULL,
      vln_http_ssi_date_gmt_local_variable, 1,
      VLN_HTTP_VAR_NOCACHEABLE, 0 },

    vln_http_null_variable
};


static vln_int_t
vln_http_ssi_preconfiguration(vln_conf_t *cf)
{
    vln_int_t                  rc;
    vln_http_variable_t       *var, *v;
    vln_http_ssi_command_t    *cmd;
    vln_http_ssi_main_conf_t  *smcf;

    for (v = vln_http_ssi_vars; v->name.len; v++) {
        var = vln_http_add_variable(cf, &v->name, v->flags);
        if (var == NULL) {
            return VLN_ERROR;
        }

        // The registered variable is a record of its own, so the handler and its argument are
        // carried over from the table entry.
        var->get_handler = v->get_handler;
        var->data = v->data;
    }

    smcf = (vln_http_ssi_main_conf_t *)
               vln_http_conf_get_module_main_conf(cf,
                                                  vln_http_ssi_filter_module);

    // The stored value is the table entry itself, so finding a name yields the handler and the
    // parameter list together. The key is marked read-only because the names are string literals,
    // which must not be lowercased in place.
    for (cmd = vln_http_ssi_commands; cmd->name.len; cmd++) {
        rc = vln_hash_add_key(&smcf->commands, &cmd->name, cmd,
                              VLN_HASH_READONLY_KEY);

        if (rc == VLN_OK) {
            continue;
        }

        // A name that is already among the keys. Other failures stop the configuration as well,
        // but without a message from here.
        if (rc == VLN_BUSY) {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                               "conflicting SSI command \"%V\"", &cmd->name);
        }

        return VLN_ERROR;
    }

    return VLN_OK;
}


static void *
vln_http_ssi_create_main_conf(vln_conf_t *cf)
{
    vln_http_ssi_main_conf_t  *smcf;

    smcf = (vln_http_ssi_main_conf_t *) vln_pcalloc(cf->pool,
                                           sizeof(vln_http_ssi_main_conf_t));
    if (smcf == NULL) {
        return NULL;
    }

    // Both pools must be set before the call below, which is given no other place to allocate
    // from.
    smcf->commands.pool = cf->pool;
    smcf->commands.temp_pool = cf->temp_pool;

    if (vln_hash_keys_array_init(&smcf->commands, VLN_HASH_SMALL) != VLN_OK) {
        return NULL;
    }

    return smcf;
}


// Builds the lookup hash from the keys gathered so far; a command added to the array after this
// would not be found.
static char *
vln_http_ssi_init_main_conf(vln_conf_t *cf, void *conf)
{
    vln_hash_init_t            hash;
    vln_http_ssi_main_conf_t  *smcf = (vln_http_ssi_main_conf_t *) conf;

    // The hash header sits inside the main configuration and is filled in place.
    hash.hash = &smcf->hash;
    hash.key = vln_hash_key;
    hash.max_size = 1024;
    hash.bucket_size = vln_cacheline_size;
    hash.name = (char *) "ssi_command_hash";
    hash.pool = cf->pool;
    hash.temp_pool = NULL;

    if (vln_hash_init(&hash, (vln_hash_key_t *) smcf->commands.keys.elts,
                      smcf->commands.keys.nelts)
        != VLN_OK)
    {
        return VLN_CONF_ERROR;
    }

    return VLN_CONF_OK;
}


static void *
vln_http_ssi_create_loc_conf(vln_conf_t *cf)
{
    vln_http_ssi_loc_conf_t  *slcf;

    // The memory comes zeroed, but zero is a real setting ("off"), so flags and sizes get an unset
    // mark that lets the merge tell "off" from "not given".
    slcf = (vln_http_ssi_loc_conf_t *) vln_pcalloc(cf->pool,
                                            sizeof(vln_http_ssi_loc_conf_t));
    if (slcf == NULL) {
        return NULL;
    }

    /* zeroed: types, types_keys */

    slcf->enable = VLN_CONF_UNSET;
    slcf->silent_errors = VLN_CONF_UNSET;
    slcf->ignore_recycled_buffers = VLN_CONF_UNSET;
    slcf->last_modified = VLN_CONF_UNSET;

    slcf->min_file_chunk = VLN_CONF_UNSET_SIZE;
    slcf->value_len = VLN_CONF_UNSET_SIZE;

    return slcf;
}


static char *
vln_http_ssi_merge_loc_conf(vln_conf_t *cf, void *parent, void *child)
{
    vln_http_ssi_loc_conf_t  *prev = (vln_http_ssi_loc_conf_t *) parent;
    vln_http_ssi_loc_conf_t  *conf = (vln_http_ssi_loc_conf_t *) child;

    // A value given at this level stays, else the outer level's is taken, else the default. With
    // ssi on in a server and off in its location, the location's 0 is not the unset mark and so
    // stays 0.
    vln_conf_merge_value(conf->enable, prev->enable, 0);
    vln_conf_merge_value(conf->silent_errors, prev->silent_errors, 0);
    vln_conf_merge_value(conf->ignore_recycled_buffers,
                         prev->ignore_recycled_buffers, 0);
    vln_conf_merge_value(conf->last_modified, prev->last_modified, 0);

    // With ssi_value_length 512 outside and none here the result is 512; with none at either level
    // it is 255.
    vln_conf_merge_size_value(conf->min_file_chunk, prev->min_file_chunk,
                              1024);
    vln_conf_merge_size_value(conf->value_len, prev->value_len, 255);

    if (vln_http_merge_types(cf, &conf->types_keys, &conf->types,
                             &prev->types_keys, &prev->types,
                             vln_http_ssi_default_types)
        != VLN_CONF_OK)
    {
        return VLN_CONF_ERROR;
    }

    return VLN_CONF_OK;
}


// The filter joins the chains whatever the ssi directive says, since enable can differ from one
// location to the next.
static vln_int_t
vln_http_ssi_filter_init(vln_conf_t *cf)
{
    (void) cf;

    // The old head is saved before it is replaced, here and for the body chain. In the other order
    // the filter would keep its own address as the next one and call itself without end.
    vln_http_ssi_next_header_filter = vln_http_top_header_filter;
    vln_http_top_header_filter = vln_http_ssi_header_filter;

    vln_http_ssi_next_body_filter = vln_http_top_body_filter;
    vln_http_top_body_filter = vln_http_ssi_body_filter;

    return VLN_OK;
}
