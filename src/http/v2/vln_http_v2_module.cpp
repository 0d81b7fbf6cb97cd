/*
 * The settings of the HTTP/2 server side at the http, server and
 * location levels, the $http2 variable, and the warnings of directives
 * that are obsolete or replaced by core directives.
 */
#include "vln_http_v2.h"
#include "vln_http_variables.h"


// The lower bound is itself a multiple of the alignment below (7 * 16), so the smallest size the
// first check lets through also passes the second.
#define VLN_HTTP_V2_MIN_POOL_SIZE   112
#define VLN_HTTP_V2_POOL_ALIGNMENT  16


// Declared ahead because the tables below refer to these functions before their bodies appear.
static vln_int_t vln_http_v2_add_variables(vln_conf_t *cf);
static vln_int_t vln_http_v2_variable(vln_http_request_t *r,
    vln_http_variable_value_t *v, uintptr_t data);
static vln_int_t vln_http_v2_module_init(vln_cycle_t *cycle);
static void *vln_http_v2_create_main_conf(vln_conf_t *cf);
static char *vln_http_v2_init_main_conf(vln_conf_t *cf, void *conf);
static void *vln_http_v2_create_srv_conf(vln_conf_t *cf);
static char *vln_http_v2_merge_srv_conf(vln_conf_t *cf, void *parent,
    void *child);
static void *vln_http_v2_create_loc_conf(vln_conf_t *cf);
static char *vln_http_v2_merge_loc_conf(vln_conf_t *cf, void *parent,
    void *child);
// These five run after the slot setter has stored the number, and get a pointer to the stored
// field in data. They can therefore both refuse a value and replace it in place.
static char *vln_http_v2_recv_buffer_size(vln_conf_t *cf, void *post,
    void *data);
static char *vln_http_v2_pool_size(vln_conf_t *cf, void *post, void *data);
static char *vln_http_v2_preread_size(vln_conf_t *cf, void *post,
    void *data);
static char *vln_http_v2_streams_index_mask(vln_conf_t *cf, void *post,
    void *data);
static char *vln_http_v2_chunk_size(vln_conf_t *cf, void *post, void *data);
static char *vln_http_v2_obsolete(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);


// Each of these wraps a check so that a directive can name it in its last field, the one that
// vln_http_v2_obsolete() reads as a vln_conf_deprecated_t for the directives it handles.
static vln_conf_post_t  vln_http_v2_recv_buffer_size_post =
    { vln_http_v2_recv_buffer_size };
static vln_conf_post_t  vln_http_v2_pool_size_post =
    { vln_http_v2_pool_size };
static vln_conf_post_t  vln_http_v2_preread_size_post =
    { vln_http_v2_preread_size };
static vln_conf_post_t  vln_http_v2_streams_index_mask_post =
    { vln_http_v2_streams_index_mask };
static vln_conf_post_t  vln_http_v2_chunk_size_post =
    { vln_http_v2_chunk_size };

/* replaced directives name their successor; obsolete ones have none */
static vln_conf_deprecated_t  vln_http_v2_max_requests_deprecated =
    { vln_conf_deprecated, "http2_max_requests", "keepalive_requests" };
static vln_conf_deprecated_t  vln_http_v2_max_field_size_deprecated =
    { vln_conf_deprecated, "http2_max_field_size",
      "large_client_header_buffers" };
static vln_conf_deprecated_t  vln_http_v2_max_header_size_deprecated =
    { vln_conf_deprecated, "http2_max_header_size",
      "large_client_header_buffers" };
static vln_conf_deprecated_t  vln_http_v2_recv_timeout_deprecated =
    { vln_conf_deprecated, "http2_recv_timeout", "client_header_timeout" };
static vln_conf_deprecated_t  vln_http_v2_idle_timeout_deprecated =
    { vln_conf_deprecated, "http2_idle_timeout", "keepalive_timeout" };


// Live directives store through a generic setter, using the offset of a field in the configuration
// of their level. Those that are gone go to vln_http_v2_obsolete() with zero offsets, since
// nothing is stored for them. They stay listed with their old contexts and argument counts, so an
// old configuration still loads and yields a warning. The last field depends on the handler: a
// check for the setters, the name of the successor or NULL for vln_http_v2_obsolete().
static vln_command_t  vln_http_v2_commands[] = {

    { vln_string("http2"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_CONF_FLAG,
      vln_conf_set_flag_slot,
      VLN_HTTP_SRV_CONF_OFFSET,
      offsetof(vln_http_v2_srv_conf_t, enable),
      NULL },

    { vln_string("http2_recv_buffer_size"),
      VLN_HTTP_MAIN_CONF|VLN_CONF_TAKE1,
      vln_conf_set_size_slot,
      VLN_HTTP_MAIN_CONF_OFFSET,
      offsetof(vln_http_v2_main_conf_t, recv_buffer_size),
      &vln_http_v2_recv_buffer_size_post },

    { vln_string("http2_pool_size"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_CONF_TAKE1,
      vln_conf_set_size_slot,
      VLN_HTTP_SRV_CONF_OFFSET,
      offsetof(vln_http_v2_srv_conf_t, pool_size),
      &vln_http_v2_pool_size_post },

    { vln_string("http2_max_concurrent_streams"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_CONF_TAKE1,
      vln_conf_set_num_slot,
      VLN_HTTP_SRV_CONF_OFFSET,
      offsetof(vln_http_v2_srv_conf_t, concurrent_streams),
      NULL },

    { vln_string("http2_max_concurrent_pushes"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_CONF_TAKE1,
      vln_http_v2_obsolete,
      0,
      0,
      NULL },

    { vln_string("http2_max_requests"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_CONF_TAKE1,
      vln_http_v2_obsolete,
      0,
      0,
      &vln_http_v2_max_requests_deprecated },

    { vln_string("http2_max_field_size"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_CONF_TAKE1,
      vln_http_v2_obsolete,
      0,
      0,
      &vln_http_v2_max_field_size_deprecated },

    { vln_string("http2_max_header_size"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_CONF_TAKE1,
      vln_http_v2_obsolete,
      0,
      0,
      &vln_http_v2_max_header_size_deprecated },

    { vln_string("http2_body_preread_size"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_CONF_TAKE1,
      vln_conf_set_size_slot,
      VLN_HTTP_SRV_CONF_OFFSET,
      offsetof(vln_http_v2_srv_conf_t, preread_size),
      &vln_http_v2_preread_size_post },

    { vln_string("http2_streams_index_size"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_CONF_TAKE1,
      vln_conf_set_num_slot,
      VLN_HTTP_SRV_CONF_OFFSET,
      offsetof(vln_http_v2_srv_conf_t, streams_index_mask),
      &vln_http_v2_streams_index_mask_post },

    { vln_string("http2_recv_timeout"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_CONF_TAKE1,
      vln_http_v2_obsolete,
      0,
      0,
      &vln_http_v2_recv_timeout_deprecated },

    { vln_string("http2_idle_timeout"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_CONF_TAKE1,
      vln_http_v2_obsolete,
      0,
      0,
      &vln_http_v2_idle_timeout_deprecated },

    { vln_string("http2_chunk_size"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_TAKE1,
      vln_conf_set_size_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_v2_loc_conf_t, chunk_size),
      &vln_http_v2_chunk_size_post },

    { vln_string("http2_push_preload"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_FLAG,
      vln_http_v2_obsolete,
      0,
      0,
      NULL },

    { vln_string("http2_push"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_TAKE1,
      vln_http_v2_obsolete,
      0,
      0,
      NULL },

    vln_null_command
};


// The main level has an init step where the other two have a merge: its one setting is accepted
// only at the http level, so there is no parent to inherit from.
static vln_http_module_t  vln_http_v2_module_ctx = {
    vln_http_v2_add_variables,             /* preconfiguration */
    NULL,                                  /* postconfiguration */

    vln_http_v2_create_main_conf,          /* create main configuration */
    vln_http_v2_init_main_conf,            /* init main configuration */

    vln_http_v2_create_srv_conf,           /* create server configuration */
    vln_http_v2_merge_srv_conf,            /* merge server configuration */

    vln_http_v2_create_loc_conf,           /* create location configuration */
    vln_http_v2_merge_loc_conf             /* merge location configuration */
};


// Besides tying the tables together, this object provides the ctx_index with which
// vln_http_v2_enabled() finds the server settings.
vln_module_t  vln_http_v2_module = {
    VLN_MODULE_V1,
    &vln_http_v2_module_ctx,               /* module context */
    vln_http_v2_commands,                  /* module directives */
    VLN_HTTP_MODULE,                       /* module type */
    NULL,                                  /* init master */
    vln_http_v2_module_init,               /* init module */
    NULL,                                  /* init process */
    NULL,                                  /* init thread */
    NULL,                                  /* exit thread */
    NULL,                                  /* exit process */
    NULL,                                  /* exit master */
    VLN_MODULE_V1_PADDING
};


// The list ends with an entry whose name is empty, which is what stops the loop in
// vln_http_v2_add_variables().
static vln_http_variable_t  vln_http_v2_vars[] = {

    { vln_string("http2"), NULL,
      vln_http_v2_variable, 0, 0, 0 },

    vln_http_null_variable
};


// Registers the variables of the table above. The handler and its data are set on the returned
// object, because the registration call takes only the name and the flags. One failure ends the
// whole step with VLN_ERROR.
static vln_int_t
vln_http_v2_add_variables(vln_conf_t *cf)
{
    vln_http_variable_t  *var, *v;

    for (v = vln_http_v2_vars; v->name.len; v++) {
        var = vln_http_add_variable(cf, &v->name, v->flags);
        if (var == NULL) {
            return VLN_ERROR;
        }

        var->get_handler = v->get_handler;
        var->data = v->data;
    }

    return VLN_OK;
}


/* "h2" over TLS, "h2c" in cleartext, empty for HTTP/1.x requests. */
static vln_int_t
vln_http_v2_variable(vln_http_request_t *r, vln_http_variable_value_t *v,
    uintptr_t data)
{
    (void) data;

    // A request with a stream came over HTTP/2. The TLS state is asked of the connection, not of
    // the request. The values point to string literals, so nothing is allocated, and nobody may
    // write through v->data.
    if (r->stream) {
        if (r->connection->ssl) {
            v->len = sizeof("h2") - 1;
            v->data = (u_char *) "h2";

        } else {
            v->len = sizeof("h2c") - 1;
            v->data = (u_char *) "h2c";
        }

    } else {
        // For other protocols the variable is found but empty, as not_found is 0 below. A
        // configuration that tests it sees an empty string and not a missing variable.
        v->len = 0;
        v->data = (u_char *) "";
    }

    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;

    return VLN_OK;
}


// There is nothing to prepare for a cycle, so the step just succeeds.
static vln_int_t
vln_http_v2_module_init(vln_cycle_t *cycle)
{
    (void) cycle;

    return VLN_OK;
}


// Tells whether HTTP/2 may be used on a connection, as 0 or 1. Either source is enough: the flag
// of the listening address or the "http2" directive of the server the connection currently refers
// to.
vln_uint_t
vln_http_v2_enabled(vln_http_connection_t *hc)
{
    vln_http_v2_srv_conf_t  *h2scf;

    // The address flag is looked at first and wins, so "http2 off" in a server does not turn the
    // protocol off on an address that has it set.
    if (hc->addr_conf->http2) {
        return 1;
    }

    // Server settings are kept in an array with one slot per module, hence the index and the cast.
    // They are read after merging, when enable is 0 or 1 and no longer the "unset" mark.
    h2scf = (vln_http_v2_srv_conf_t *)
                hc->conf_ctx->srv_conf[vln_http_v2_module.ctx_index];

    return h2scf->enable ? 1 : 0;
}


// Returns NULL if the allocation fails, as the other two create functions do.
static void *
vln_http_v2_create_main_conf(vln_conf_t *cf)
{
    vln_http_v2_main_conf_t  *h2mcf;

    h2mcf = (vln_http_v2_main_conf_t *)
                vln_pcalloc(cf->pool, sizeof(vln_http_v2_main_conf_t));
    if (h2mcf == NULL) {
        return NULL;
    }

    // The memory comes zeroed, but 0 would look like a configured value. The mark lets the init
    // step tell "not given" from a number.
    h2mcf->recv_buffer_size = VLN_CONF_UNSET_SIZE;

    return h2mcf;
}


// Runs without a parent: the default of 256K is used if the directive was absent.
static char *
vln_http_v2_init_main_conf(vln_conf_t *cf, void *conf)
{
    vln_http_v2_main_conf_t  *h2mcf;

    (void) cf;

    h2mcf = (vln_http_v2_main_conf_t *) conf;

    vln_conf_init_size_value(h2mcf->recv_buffer_size, 256 * 1024);

    return VLN_CONF_OK;
}


// Makes the settings of one level, either http or a server, with each field marked as not given. A
// field left at zero instead would hide the parent's value and the default when the levels are
// merged.
static void *
vln_http_v2_create_srv_conf(vln_conf_t *cf)
{
    vln_http_v2_srv_conf_t  *h2scf;

    h2scf = (vln_http_v2_srv_conf_t *)
                vln_pcalloc(cf->pool, sizeof(vln_http_v2_srv_conf_t));
    if (h2scf == NULL) {
        return NULL;
    }

    h2scf->enable = VLN_CONF_UNSET;
    h2scf->pool_size = VLN_CONF_UNSET_SIZE;
    h2scf->concurrent_streams = VLN_CONF_UNSET_UINT;
    h2scf->preread_size = VLN_CONF_UNSET_SIZE;
    h2scf->streams_index_mask = VLN_CONF_UNSET_UINT;

    return h2scf;
}


// A value set in the server wins, then the one from the http level, then the default given here.
static char *
vln_http_v2_merge_srv_conf(vln_conf_t *cf, void *parent, void *child)
{
    vln_http_v2_srv_conf_t  *prev, *conf;

    (void) cf;

    prev = (vln_http_v2_srv_conf_t *) parent;
    conf = (vln_http_v2_srv_conf_t *) child;

    // The defaults are stored directly and do not go through the checks of the directives, so they
    // have to satisfy those checks by themselves: 4096, for one, is above 112 and a multiple of
    // 16.
    vln_conf_merge_value(conf->enable, prev->enable, 0);
    vln_conf_merge_size_value(conf->pool_size, prev->pool_size, 4096);
    vln_conf_merge_uint_value(conf->concurrent_streams,
                              prev->concurrent_streams, 128);
    vln_conf_merge_size_value(conf->preread_size, prev->preread_size, 65536);
    // The field holds a mask and not a size, because the directive's check has already converted a
    // configured number. The default has to be given in the same form: 31 for an index of 32
    // entries.
    vln_conf_merge_uint_value(conf->streams_index_mask,
                              prev->streams_index_mask, 32 - 1);

    return VLN_CONF_OK;
}


// The chunk size is the one HTTP/2 setting that can differ between locations, so it has a
// structure of its own.
static void *
vln_http_v2_create_loc_conf(vln_conf_t *cf)
{
    vln_http_v2_loc_conf_t  *h2lcf;

    h2lcf = (vln_http_v2_loc_conf_t *)
                vln_pcalloc(cf->pool, sizeof(vln_http_v2_loc_conf_t));
    if (h2lcf == NULL) {
        return NULL;
    }

    h2lcf->chunk_size = VLN_CONF_UNSET_SIZE;

    return h2lcf;
}


static char *
vln_http_v2_merge_loc_conf(vln_conf_t *cf, void *parent, void *child)
{
    vln_http_v2_loc_conf_t  *prev, *conf;

    (void) cf;

    prev = (vln_http_v2_loc_conf_t *) parent;
    conf = (vln_http_v2_loc_conf_t *) child;

    // Locations inherit in the same way as servers, with 8K if no level gives a value.
    vln_conf_merge_size_value(conf->chunk_size, prev->chunk_size, 8 * 1024);

    return VLN_CONF_OK;
}


// The buffer has to be strictly larger than VLN_HTTP_V2_STATE_BUFFER_SIZE; an equal size is
// refused. The reason is returned as text, while the checks that log a message of their own return
// VLN_CONF_ERROR.
static char *
vln_http_v2_recv_buffer_size(vln_conf_t *cf, void *post, void *data)
{
    size_t  *sp;

    (void) cf;
    (void) post;

    sp = (size_t *) data;

    if (*sp <= VLN_HTTP_V2_STATE_BUFFER_SIZE) {
        return (char *) "value is too small";
    }

    return VLN_CONF_OK;
}


// Two conditions, each with its own message: 100 fails the first, and 4100 fails the second
// because 4100 % 16 is 4.
static char *
vln_http_v2_pool_size(vln_conf_t *cf, void *post, void *data)
{
    size_t  *sp;

    (void) post;

    sp = (size_t *) data;

    // The casts in the log calls matter: %uz reads a size_t from the variable arguments, while the
    // macros are plain int constants.
    if (*sp < VLN_HTTP_V2_MIN_POOL_SIZE) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "the pool size must be no less than %uz",
                           (size_t) VLN_HTTP_V2_MIN_POOL_SIZE);
        return VLN_CONF_ERROR;
    }

    if (*sp % VLN_HTTP_V2_POOL_ALIGNMENT) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "the pool size must be a multiple of %uz",
                           (size_t) VLN_HTTP_V2_POOL_ALIGNMENT);
        return VLN_CONF_ERROR;
    }

    return VLN_CONF_OK;
}


// The limit itself is allowed, and so is 0. A larger value is an error here, unlike an oversized
// chunk size, which is lowered without a message.
static char *
vln_http_v2_preread_size(vln_conf_t *cf, void *post, void *data)
{
    size_t  *sp;

    (void) post;

    sp = (size_t *) data;

    if (*sp > VLN_HTTP_V2_MAX_WINDOW) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "the maximum body preread buffer size is %uz",
                           (size_t) VLN_HTTP_V2_MAX_WINDOW);
        return VLN_CONF_ERROR;
    }

    return VLN_CONF_OK;
}


/* The index size becomes a mask; 0 is no power of two (its mask of all
 * ones would index past the array). */
static char *
vln_http_v2_streams_index_mask(vln_conf_t *cf, void *post, void *data)
{
    vln_uint_t  *np, mask;

    (void) cf;
    (void) post;

    np = (vln_uint_t *) data;

    // For a power of two the mask covers the bits below the single set bit, so the AND is zero: 32
    // & 31 is 0, while 24 & 23 is 16 and is refused. A size of 1 passes and gives mask 0, a single
    // slot. For 0 the unsigned subtraction wraps around, which is well defined, and the test for 0
    // catches it.
    mask = *np - 1;

    if (*np == 0 || (*np & mask)) {
        return (char *) "must be a power of two";
    }

    *np = mask;

    return VLN_CONF_OK;
}


// Zero is refused, but a size above the largest frame is cut to that limit without a message. The
// stored value can thus be smaller than the one in the configuration.
static char *
vln_http_v2_chunk_size(vln_conf_t *cf, void *post, void *data)
{
    size_t  *sp;

    (void) post;

    sp = (size_t *) data;

    if (*sp == 0) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "the http2 chunk size cannot be zero");
        return VLN_CONF_ERROR;
    }

    if (*sp > VLN_HTTP_V2_MAX_FRAME_SIZE) {
        *sp = VLN_HTTP_V2_MAX_FRAME_SIZE;
    }

    return VLN_CONF_OK;
}


// Handles all the directives that no longer have a setting of their own. It warns and reports
// success, so the configuration is still accepted; the argument is neither parsed nor passed on to
// the successor.
static char *
vln_http_v2_obsolete(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_conf_deprecated_t  *d;

    (void) conf;

    // The field is set for directives with a successor and NULL for the rest, and this alone picks
    // the message. Only the two names are read from the structure; its handler is not called from
    // here.
    d = (vln_conf_deprecated_t *) cmd->post;

    if (d) {
        vln_conf_log_error(VLN_LOG_WARN, cf, 0,
                           "the \"%s\" directive is obsolete, "
                           "use the \"%s\" directive instead",
                           d->old_name, d->new_name);

    } else {
        // Without a record the name comes from the command itself. That is a counted string, so it
        // is printed with %V and passed by address, whereas the names above are C strings for %s.
        vln_conf_log_error(VLN_LOG_WARN, cf, 0,
                           "the \"%V\" directive is obsolete, ignored",
                           &cmd->name);
    }

    return VLN_CONF_OK;
}
