/*
 * The stream core module: `server`, `listen`, `server_name`, the hash
 * sizes and the settings every stream server has (log, resolver, PROXY
 * header and preread limits, TCP_NODELAY).
 */
#include "vln_stream.h"


// text must be a string literal, since sizeof of a pointer would give the wrong length. The length
// is tested first, so the comparison stays within v. v is evaluated more than once.
#define vln_stream_param_is(v, text)                                          \
    ((v)->len == sizeof(text) - 1                                             \
     && vln_strncmp((v)->data, text, sizeof(text) - 1) == 0)

// The bare prefix matches too: "backlog=" passes with nothing after it, so the code that reads the
// rest must cope with an empty value.
#define vln_stream_param_starts(v, text)                                      \
    ((v)->len >= sizeof(text) - 1                                             \
     && vln_strncmp((v)->data, text, sizeof(text) - 1) == 0)


static vln_int_t vln_stream_core_preconfiguration(vln_conf_t *cf);
static void *vln_stream_core_create_main_conf(vln_conf_t *cf);
static char *vln_stream_core_init_main_conf(vln_conf_t *cf, void *conf);
static void *vln_stream_core_create_srv_conf(vln_conf_t *cf);
static char *vln_stream_core_merge_srv_conf(vln_conf_t *cf, void *parent,
    void *child);
static char *vln_stream_core_error_log(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);
static char *vln_stream_core_server(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);
static char *vln_stream_core_listen(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);
static char *vln_stream_core_server_name(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);
static char *vln_stream_core_resolver(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);


// Entries with an offsetof() are stored by the generic slot functions straight into that field.
// Those with offset 0 have a handler below that finds its fields itself. Directives allowed at
// both levels are kept in the server configuration, so the outer value reaches each server through
// the merge.
static vln_command_t  vln_stream_core_commands[] = {

    { vln_string("variables_hash_max_size"),
      VLN_STREAM_MAIN_CONF|VLN_CONF_TAKE1,
      vln_conf_set_num_slot,
      VLN_STREAM_MAIN_CONF_OFFSET,
      offsetof(vln_stream_core_main_conf_t, variables_hash_max_size),
      NULL },

    { vln_string("variables_hash_bucket_size"),
      VLN_STREAM_MAIN_CONF|VLN_CONF_TAKE1,
      vln_conf_set_num_slot,
      VLN_STREAM_MAIN_CONF_OFFSET,
      offsetof(vln_stream_core_main_conf_t, variables_hash_bucket_size),
      NULL },

    { vln_string("server_names_hash_max_size"),
      VLN_STREAM_MAIN_CONF|VLN_CONF_TAKE1,
      vln_conf_set_num_slot,
      VLN_STREAM_MAIN_CONF_OFFSET,
      offsetof(vln_stream_core_main_conf_t, server_names_hash_max_size),
      NULL },

    { vln_string("server_names_hash_bucket_size"),
      VLN_STREAM_MAIN_CONF|VLN_CONF_TAKE1,
      vln_conf_set_num_slot,
      VLN_STREAM_MAIN_CONF_OFFSET,
      offsetof(vln_stream_core_main_conf_t, server_names_hash_bucket_size),
      NULL },

    { vln_string("server"),
      VLN_STREAM_MAIN_CONF|VLN_CONF_BLOCK|VLN_CONF_NOARGS,
      vln_stream_core_server,
      0,
      0,
      NULL },

    { vln_string("listen"),
      VLN_STREAM_SRV_CONF|VLN_CONF_1MORE,
      vln_stream_core_listen,
      VLN_STREAM_SRV_CONF_OFFSET,
      0,
      NULL },

    { vln_string("server_name"),
      VLN_STREAM_SRV_CONF|VLN_CONF_1MORE,
      vln_stream_core_server_name,
      VLN_STREAM_SRV_CONF_OFFSET,
      0,
      NULL },

    { vln_string("error_log"),
      VLN_STREAM_MAIN_CONF|VLN_STREAM_SRV_CONF|VLN_CONF_1MORE,
      vln_stream_core_error_log,
      VLN_STREAM_SRV_CONF_OFFSET,
      0,
      NULL },

    { vln_string("resolver"),
      VLN_STREAM_MAIN_CONF|VLN_STREAM_SRV_CONF|VLN_CONF_1MORE,
      vln_stream_core_resolver,
      VLN_STREAM_SRV_CONF_OFFSET,
      0,
      NULL },

    { vln_string("resolver_timeout"),
      VLN_STREAM_MAIN_CONF|VLN_STREAM_SRV_CONF|VLN_CONF_TAKE1,
      vln_conf_set_msec_slot,
      VLN_STREAM_SRV_CONF_OFFSET,
      offsetof(vln_stream_core_srv_conf_t, resolver_timeout),
      NULL },

    { vln_string("proxy_protocol_timeout"),
      VLN_STREAM_MAIN_CONF|VLN_STREAM_SRV_CONF|VLN_CONF_TAKE1,
      vln_conf_set_msec_slot,
      VLN_STREAM_SRV_CONF_OFFSET,
      offsetof(vln_stream_core_srv_conf_t, proxy_protocol_timeout),
      NULL },

    { vln_string("tcp_nodelay"),
      VLN_STREAM_MAIN_CONF|VLN_STREAM_SRV_CONF|VLN_CONF_FLAG,
      vln_conf_set_flag_slot,
      VLN_STREAM_SRV_CONF_OFFSET,
      offsetof(vln_stream_core_srv_conf_t, tcp_nodelay),
      NULL },

    { vln_string("preread_buffer_size"),
      VLN_STREAM_MAIN_CONF|VLN_STREAM_SRV_CONF|VLN_CONF_TAKE1,
      vln_conf_set_size_slot,
      VLN_STREAM_SRV_CONF_OFFSET,
      offsetof(vln_stream_core_srv_conf_t, preread_buffer_size),
      NULL },

    { vln_string("preread_timeout"),
      VLN_STREAM_MAIN_CONF|VLN_STREAM_SRV_CONF|VLN_CONF_TAKE1,
      vln_conf_set_msec_slot,
      VLN_STREAM_SRV_CONF_OFFSET,
      offsetof(vln_stream_core_srv_conf_t, preread_timeout),
      NULL },

    vln_null_command
};


static vln_stream_module_t  vln_stream_core_module_ctx = {
    vln_stream_core_preconfiguration,      /* preconfiguration */
    NULL,                                  /* postconfiguration */
    vln_stream_core_create_main_conf,      /* create main configuration */
    vln_stream_core_init_main_conf,        /* init main configuration */
    vln_stream_core_create_srv_conf,       /* create server configuration */
    vln_stream_core_merge_srv_conf         /* merge server configuration */
};


vln_module_t  vln_stream_core_module = {
    VLN_MODULE_V1,
    &vln_stream_core_module_ctx,           /* module context */
    vln_stream_core_commands,              /* module directives */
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


static vln_int_t
vln_stream_core_preconfiguration(vln_conf_t *cf)
{
    return vln_stream_variables_add_core_vars(cf);
}


// Zeroed memory suits ncaptures, which starts at 0. The hash sizes need the unset mark instead, so
// that the init step can tell a size that was given from one that was not.
static void *
vln_stream_core_create_main_conf(vln_conf_t *cf)
{
    vln_stream_core_main_conf_t  *cmcf;

    cmcf = (vln_stream_core_main_conf_t *)
               vln_pcalloc(cf->pool, sizeof(vln_stream_core_main_conf_t));
    if (cmcf == NULL) {
        return NULL;
    }

    if (vln_array_init(&cmcf->servers, cf->pool, 4,
                       sizeof(vln_stream_core_srv_conf_t *))
        != VLN_OK)
    {
        return NULL;
    }

    cmcf->server_names_hash_max_size = VLN_CONF_UNSET_UINT;
    cmcf->server_names_hash_bucket_size = VLN_CONF_UNSET_UINT;
    cmcf->variables_hash_max_size = VLN_CONF_UNSET_UINT;
    cmcf->variables_hash_bucket_size = VLN_CONF_UNSET_UINT;

    return cmcf;
}


// Fills in the sizes that were not given, then rounds the bucket sizes. The defaults must come
// first, or the unset mark itself would be rounded and no longer recognised.
static char *
vln_stream_core_init_main_conf(vln_conf_t *cf, void *conf)
{
    vln_stream_core_main_conf_t  *cmcf;

    (void) cf;

    cmcf = (vln_stream_core_main_conf_t *) conf;

    vln_conf_init_uint_value(cmcf->server_names_hash_max_size, 512);
    vln_conf_init_uint_value(cmcf->server_names_hash_bucket_size,
                             vln_cacheline_size);

    // Rounded up to a whole number of cache lines: with 64-byte lines, a configured 100 becomes
    // 128.
    cmcf->server_names_hash_bucket_size =
        vln_align(cmcf->server_names_hash_bucket_size, vln_cacheline_size);

    vln_conf_init_uint_value(cmcf->variables_hash_max_size, 1024);
    vln_conf_init_uint_value(cmcf->variables_hash_bucket_size, 64);

    // The default of 64 is rounded as well, so it becomes 128 where a cache line is 128 bytes.
    cmcf->variables_hash_bucket_size =
        vln_align(cmcf->variables_hash_bucket_size, vln_cacheline_size);

    // Turns a count of captures into a count of slots: one more group for the whole match, three
    // slots for each. Two captures give (2 + 1) * 3 = 9, and 0 stays 0. A second run would scale
    // the number again, so this must happen once.
    if (cmcf->ncaptures) {
        cmcf->ncaptures = (cmcf->ncaptures + 1) * 3;
    }

    return VLN_CONF_OK;
}


// Marks the mergeable settings as unset. error_log stays NULL from the zeroed memory, and the
// merge tests it for NULL rather than for the unset mark.
static void *
vln_stream_core_create_srv_conf(vln_conf_t *cf)
{
    vln_stream_core_srv_conf_t  *cscf;

    cscf = (vln_stream_core_srv_conf_t *)
               vln_pcalloc(cf->pool, sizeof(vln_stream_core_srv_conf_t));
    if (cscf == NULL) {
        return NULL;
    }

    if (vln_array_init(&cscf->server_names, cf->pool, 4,
                       sizeof(vln_stream_server_name_t))
        != VLN_OK)
    {
        return NULL;
    }

    // The position is taken now, before the block's contents are read, so an error found after its
    // end can still name where the server began.
    if (cf->conf_file) {
        cscf->file_name = cf->conf_file->file.name.data;
        cscf->line = cf->conf_file->line;
    }

    cscf->resolver_timeout = VLN_CONF_UNSET_MSEC;
    cscf->proxy_protocol_timeout = VLN_CONF_UNSET_MSEC;
    cscf->tcp_nodelay = VLN_CONF_UNSET;
    cscf->preread_buffer_size = VLN_CONF_UNSET_SIZE;
    cscf->preread_timeout = VLN_CONF_UNSET_MSEC;
    cscf->resolver = (vln_resolver_t *) VLN_CONF_UNSET_PTR;

    return cscf;
}


/* The primary name: the first, "~" and the pattern for an expression,
 * without the leading dot of ".name". */
static void
vln_stream_core_primary_name(vln_stream_core_srv_conf_t *conf)
{
    vln_stream_server_name_t  *sn;

    // Needs at least one name in the array; the merge adds an empty one before calling here.
    sn = (vln_stream_server_name_t *) conf->server_names.elts;

    // A copy of the pointer and length, so the adjustments below leave the entry in server_names
    // as it was.
    conf->server_name = sn[0].name;

    // "~^db" was stored as "^db"; stepping back one byte gives "~^db" again. This works only while
    // the name still points into the original argument.
    if (sn[0].regex) {
        /* the pattern stands right after its "~" in the argument */
        conf->server_name.data--;
        conf->server_name.len++;
        return;
    }

    // ".example.com" becomes "example.com" here, while the array entry keeps its dot.
    if (conf->server_name.len && conf->server_name.data[0] == '.') {
        conf->server_name.data++;
        conf->server_name.len--;
    }
}


// Each setting takes the server's own value, else the outer block's, else the default. Server
// names are not inherited.
static char *
vln_stream_core_merge_srv_conf(vln_conf_t *cf, void *parent, void *child)
{
    vln_stream_server_name_t    *sn;
    vln_stream_core_srv_conf_t  *prev, *conf;

    prev = (vln_stream_core_srv_conf_t *) parent;
    conf = (vln_stream_core_srv_conf_t *) child;

    // Times are in milliseconds, so the default is 30 seconds.
    vln_conf_merge_msec_value(conf->resolver_timeout, prev->resolver_timeout,
                              30000);

    // A created resolver is stored in the parent, not only in this server, so the next server
    // merged with the same parent finds it and does not create another.
    if (conf->resolver == VLN_CONF_UNSET_PTR) {

        if (prev->resolver == VLN_CONF_UNSET_PTR) {
            /* one resolver without name servers, shared by the block */
            prev->resolver = vln_resolver_create(cf, NULL, 0);
            if (prev->resolver == NULL) {
                return VLN_CONF_ERROR;
            }
        }

        conf->resolver = prev->resolver;
    }

    // The last resort is the address of the cycle's own log, so the field is never NULL after the
    // merge.
    if (conf->error_log == NULL) {
        conf->error_log = prev->error_log ? prev->error_log
                                          : &cf->cycle->new_log;
    }

    vln_conf_merge_msec_value(conf->proxy_protocol_timeout,
                              prev->proxy_protocol_timeout, 30000);
    vln_conf_merge_value(conf->tcp_nodelay, prev->tcp_nodelay, 1);
    vln_conf_merge_size_value(conf->preread_buffer_size,
                              prev->preread_buffer_size, 16384);
    vln_conf_merge_msec_value(conf->preread_timeout, prev->preread_timeout,
                              30000);

    // A server without names gets one empty name, so server_names has a first element from here
    // on.
    if (conf->server_names.nelts == 0) {
        sn = (vln_stream_server_name_t *) vln_array_push(&conf->server_names);
        if (sn == NULL) {
            return VLN_CONF_ERROR;
        }

        sn->regex = NULL;
        sn->server = conf;
        vln_str_set(&sn->name, "");
    }

    // Must follow the fallback above, because it reads the first name without checking the count.
    vln_stream_core_primary_name(conf);

    return VLN_CONF_OK;
}


// Passes the address of the pointer, so the log can be put in the field. A server that has no
// error_log keeps NULL and inherits in the merge.
static char *
vln_stream_core_error_log(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_stream_core_srv_conf_t  *cscf;

    (void) cmd;

    cscf = (vln_stream_core_srv_conf_t *) conf;

    if (vln_log_set_log(cf, &cscf->error_log) != VLN_OK) {
        return VLN_CONF_ERROR;
    }

    return VLN_CONF_OK;
}


// Creates the configuration level first, registers the server, and then parses the block with cf
// switched to that level. The listen and server_name handlers run inside that parse and fill in
// the same cscf.
static char *
vln_stream_core_server(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    char                          *rv;
    vln_conf_t                     pcf;
    vln_stream_conf_ctx_t         *ctx;
    vln_stream_core_srv_conf_t    *cscf, **cscfp;
    vln_stream_core_main_conf_t   *cmcf;

    (void) cmd;
    (void) conf;

    ctx = vln_stream_new_level(cf);
    if (ctx == NULL) {
        return VLN_CONF_ERROR;
    }

    cscf = (vln_stream_core_srv_conf_t *)
               ctx->srv_conf[vln_stream_core_module.ctx_index];
    // Lets code that holds only the server configuration reach the other modules' configurations
    // of this server.
    cscf->ctx = ctx;

    cmcf = (vln_stream_core_main_conf_t *)
               ctx->main_conf[vln_stream_core_module.ctx_index];

    // The array holds pointers, so it can grow without moving the configurations themselves.
    cscfp = (vln_stream_core_srv_conf_t **) vln_array_push(&cmcf->servers);
    if (cscfp == NULL) {
        return VLN_CONF_ERROR;
    }

    *cscfp = cscf;

    // The whole of cf is saved and put back before the result is looked at, so a failed parse also
    // leaves the caller with its own ctx and cmd_type.
    pcf = *cf;
    cf->ctx = ctx;
    cf->cmd_type = VLN_STREAM_SRV_CONF;

    rv = vln_conf_parse(cf, NULL);

    *cf = pcf;

    // Checked only after a good parse; otherwise the parser's own result is returned. The message
    // uses the stored file and line, since the parser has by now moved to the end of the block.
    if (rv == VLN_CONF_OK && !cscf->listen) {
        vln_log_error(VLN_LOG_EMERG, cf->log, 0,
                      "no \"listen\" is defined for server in %s:%ui",
                      cscf->file_name, cscf->line);
        return VLN_CONF_ERROR;
    }

    return rv;
}


/* rcvbuf= and sndbuf=: a size that fits the 32-bit field. */
static char *
vln_stream_listen_buffer(vln_conf_t *cf, vln_str_t *value, int *field,
    const char *what)
{
    ssize_t    size;
    vln_str_t  s;

    // Both "rcvbuf=" and "sndbuf=" are 7 bytes long, so one offset serves for the two:
    // "rcvbuf=64k" leaves "64k".
    s.len = value->len - 7;
    s.data = value->data + 7;

    size = vln_parse_size(&s);

    // The upper limit keeps the cast to int below from changing the value. On failure the field is
    // not touched.
    if (size == VLN_ERROR || size > INT32_MAX) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0, "invalid %s \"%V\"",
                           what, value);
        return VLN_CONF_ERROR;
    }

    *field = (int) size;

    return VLN_CONF_OK;
}


/* The parameters that only log and are ignored; 1 when value is one. */
static vln_uint_t
vln_stream_listen_unsupported(vln_conf_t *cf, vln_str_t *value)
{
    // A prefix test, since this parameter carries a value. The others below must match exactly, so
    // "deferred=1" is not caught here and ends as an invalid parameter.
    if (vln_stream_param_starts(value, "accept_filter=")) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "accept filters \"%V\" are not supported "
                           "on this platform, ignored", value);
        return 1;
    }

    if (vln_stream_param_is(value, "deferred")) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "the deferred accept is not supported "
                           "on this platform, ignored");
        return 1;
    }

    if (vln_stream_param_is(value, "reuseport")) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "reuseport is not supported "
                           "on this platform, ignored");
        return 1;
    }

    if (vln_stream_param_is(value, "multipath")) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "multipath is not supported "
                           "on this platform, ignored");
        return 1;
    }

    return 0;
}


/* One parameter after the address. */
static char *
vln_stream_listen_param(vln_conf_t *cf, vln_str_t *value,
    vln_stream_listen_opt_t *opt)
{
    u_char     *flag;
    vln_int_t   n;

    // Goes first and counts as success, so a configuration with these parameters still loads
    // although each is logged at the emergency level.
    if (vln_stream_listen_unsupported(cf, value)) {
        return VLN_CONF_OK;
    }

    if (vln_stream_param_is(value, "default_server")) {
        opt->default_server = 1;
        return VLN_CONF_OK;
    }

    // set and bind are raised together, here and by each parameter that changes the socket:
    // backlog, the buffers, ipv6only and so_keepalive. default_server, ssl and proxy_protocol
    // leave both alone.
    if (vln_stream_param_is(value, "bind")) {
        opt->set = 1;
        opt->bind = 1;
        return VLN_CONF_OK;
    }

    if (vln_stream_param_starts(value, "backlog=")) {
        // The 8 skips "backlog=", so "backlog=511" is read as 511.
        n = vln_atoi(value->data + 8, value->len - 8);

        // Zero is refused, and so is a number that would not fit the int field.
        if (n == VLN_ERROR || n == 0 || n > INT32_MAX) {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                               "invalid backlog \"%V\"", value);
            return VLN_CONF_ERROR;
        }

        opt->backlog = (int) n;
        opt->set = 1;
        opt->bind = 1;
        return VLN_CONF_OK;
    }

    if (vln_stream_param_starts(value, "rcvbuf=")) {
        // Raised before the size is checked, which does no harm: on an error the listen handler
        // returns without using opt.
        opt->set = 1;
        opt->bind = 1;
        return vln_stream_listen_buffer(cf, value, &opt->rcvbuf, "rcvbuf");
    }

    if (vln_stream_param_starts(value, "sndbuf=")) {
        opt->set = 1;
        opt->bind = 1;
        return vln_stream_listen_buffer(cf, value, &opt->sndbuf, "sndbuf");
    }

    // The 10 bytes of the prefix are common to "on" and "off", and the total length tells them
    // apart: 11 or 12. "ipv6only=yes" does not match the prefix and is reported at the end as an
    // invalid parameter.
    if (vln_stream_param_starts(value, "ipv6only=o")) {
        flag = value->data + 10;

        if (value->len == 11 && flag[0] == 'n') {
            opt->ipv6only = 1;

        } else if (value->len == 12 && flag[0] == 'f' && flag[1] == 'f') {
            opt->ipv6only = 0;

        } else {
            // Offset 9 is the byte after "=", so the message shows the value from its "o" on.
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                               "invalid ipv6only flags \"%s\"",
                               value->data + 9);
            return VLN_CONF_ERROR;
        }

        opt->set = 1;
        opt->bind = 1;
        return VLN_CONF_OK;
    }

    if (vln_stream_param_is(value, "ssl")) {
        opt->ssl = 1;
        return VLN_CONF_OK;
    }

    if (vln_stream_param_starts(value, "so_keepalive=")) {

        // Three states: 1 is on, 2 is off, and the 0 from the zeroed structure means the parameter
        // was not given.
        if (vln_stream_param_is(value, "so_keepalive=on")) {
            opt->so_keepalive = 1;

        } else if (vln_stream_param_is(value, "so_keepalive=off")) {
            opt->so_keepalive = 2;

        } else {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                               "the \"so_keepalive\" parameter accepts "
                               "only \"on\" or \"off\" on this platform");
            return VLN_CONF_ERROR;
        }

        opt->set = 1;
        opt->bind = 1;
        return VLN_CONF_OK;
    }

    if (vln_stream_param_is(value, "proxy_protocol")) {
        opt->proxy_protocol = 1;
        return VLN_CONF_OK;
    }

    vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                       "invalid parameter \"%V\"", value);
    return VLN_CONF_ERROR;
}


// Parses the address, collects the parameters in one opt, then adds a listen for each distinct
// address the name gave.
static char *
vln_stream_core_listen(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    char                        *rv;
    vln_str_t                   *value;
    vln_url_t                    u;
    vln_uint_t                   i, n;
    vln_stream_listen_opt_t      opt;
    vln_stream_core_srv_conf_t  *cscf;

    (void) cmd;

    cscf = (vln_stream_core_srv_conf_t *) conf;

    // The server handler reads this after the block to see whether any listen was present.
    cscf->listen = 1;

    value = (vln_str_t *) cf->args->elts;

    vln_memzero(&u, sizeof(vln_url_t));

    u.url = value[1];
    u.listen = 1;

    if (vln_parse_url(cf->pool, &u) != VLN_OK) {
        // The parser may fail without a text; then only the error is returned.
        if (u.err) {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                               "%s in \"%V\" of the \"listen\" directive",
                               u.err, &u.url);
        }

        return VLN_CONF_ERROR;
    }

    vln_memzero(&opt, sizeof(vln_stream_listen_opt_t));

    // Values for what the directive does not mention; the rest stays zero. The -1 in the buffer
    // sizes stands for "not given", and ipv6only is on unless switched off.
    opt.backlog = VLN_LISTEN_BACKLOG;
    opt.type = SOCK_STREAM;
    opt.rcvbuf = -1;
    opt.sndbuf = -1;
    opt.ipv6only = 1;

    // Argument 0 is the directive's name and 1 the address, so parameters start at 2.
    for (i = 2; i < cf->args->nelts; i++) {
        rv = vln_stream_listen_param(cf, &value[i], &opt);
        if (rv != VLN_CONF_OK) {
            return rv;
        }
    }

    // For the addresses A, B, A the third is compared with the two before it, matches the first
    // and is skipped, so it is added once.
    for (n = 0; n < u.naddrs; n++) {

        /* a name may resolve to the same address twice */
        for (i = 0; i < n; i++) {
            if (vln_cmp_sockaddr(u.addrs[n].sockaddr, u.addrs[n].socklen,
                                 u.addrs[i].sockaddr, u.addrs[i].socklen, 1)
                == VLN_OK)
            {
                goto next;
            }
        }

        // Only the address fields change between rounds; the parameters are shared. opt is on the
        // stack and is overwritten for the next address, so a pointer to it must not be kept.
        opt.sockaddr = u.addrs[n].sockaddr;
        opt.socklen = u.addrs[n].socklen;
        opt.addr_text = u.addrs[n].name;
        opt.wildcard = vln_inet_wildcard(opt.sockaddr);

        if (vln_stream_add_listen(cf, cscf, &opt) != VLN_OK) {
            return VLN_CONF_ERROR;
        }

    next:

        // The label needs a statement after it.
        continue;
    }

    return VLN_CONF_OK;
}


// Checks each name, appends an entry and classifies it: the host name, a plain or wildcard name,
// or an expression after "~". Repeated directives add to the same array.
static char *
vln_stream_core_server_name(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    u_char                      *p, *last;
    vln_str_t                   *value;
    vln_uint_t                   i;
    vln_regex_compile_t          rc;
    vln_stream_server_name_t    *sn;
    vln_stream_core_srv_conf_t  *cscf;

    (void) cmd;

    cscf = (vln_stream_core_srv_conf_t *) conf;
    value = (vln_str_t *) cf->args->elts;

    for (i = 1; i < cf->args->nelts; i++) {

        // A leading "*" must be followed by a dot and at least one more byte: "*.a" passes, "*a"
        // and "*." do not. A lone "." is refused too.
        if ((value[i].data[0] == '*'
             && (value[i].len < 3 || value[i].data[1] != '.'))
            || (value[i].data[0] == '.' && value[i].len < 2))
        {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                               "server name \"%V\" is invalid", &value[i]);
            return VLN_CONF_ERROR;
        }

        // Only a warning; the name is still added.
        if (vln_strlchr(value[i].data, value[i].data + value[i].len, '/')) {
            vln_conf_log_error(VLN_LOG_WARN, cf, 0,
                               "server name \"%V\" has suspicious symbols",
                               &value[i]);
        }

        sn = (vln_stream_server_name_t *) vln_array_push(&cscf->server_names);
        if (sn == NULL) {
            return VLN_CONF_ERROR;
        }

        // A pushed element is not cleared, so regex is set explicitly. NULL is what marks an entry
        // as not being an expression.
        sn->regex = NULL;
        sn->server = cscf;

        // Replaced by the host name kept in the cycle, in any letter case. This branch leaves
        // before the lowercasing below.
        if (value[i].len == sizeof("$hostname") - 1
            && vln_strncasecmp(value[i].data, (u_char *) "$hostname",
                               value[i].len) == 0)
        {
            sn->name = cf->cycle->hostname;
            continue;
        }

        sn->name = value[i];

        if (value[i].data[0] != '~') {
            // Done in place, so the directive's argument is changed as well.
            vln_strlow(sn->name.data, sn->name.data, sn->name.len);
            continue;
        }

        // A lone "~" would leave an empty pattern.
        if (value[i].len == 1) {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                               "empty regex in server name \"%V\"",
                               &value[i]);
            return VLN_CONF_ERROR;
        }

        // Moves past the "~" within the same buffer. The primary name relies on this when it steps
        // back one byte.
        value[i].len--;
        value[i].data++;

        vln_memzero(&rc, sizeof(vln_regex_compile_t));

        rc.pattern = value[i];

        // One capital letter makes the whole pattern ignore case, so "~^Mail" also matches "mail".
        // The letters are not interpreted, so the capital in a class such as \D counts too.
        // Without capitals the pattern keeps case.
        for (p = value[i].data, last = p + value[i].len; p < last; p++) {
            if (*p >= 'A' && *p <= 'Z') {
                rc.options = VLN_REGEX_CASELESS;
                break;
            }
        }

        sn->regex = vln_stream_regex_compile(cf, &rc);
        if (sn->regex == NULL) {
            return VLN_CONF_ERROR;
        }

        // Replaces the name stored earlier, which still began with "~".
        sn->name = value[i];

        // Set if any expression of this server has captures; a later name without them does not
        // clear it.
        if (rc.captures) {
            cscf->captures = 1;
        }
    }

    return VLN_CONF_OK;
}


static char *
vln_stream_core_resolver(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_str_t                   *value;
    vln_stream_core_srv_conf_t  *cscf;

    (void) cmd;

    cscf = (vln_stream_core_srv_conf_t *) conf;

    // The field leaves the unset state at the first directive of this level, so a second one is
    // caught. An outer resolver does not count, because it arrives only in the merge.
    if (cscf->resolver != VLN_CONF_UNSET_PTR) {
        return (char *) "is duplicate";
    }

    value = (vln_str_t *) cf->args->elts;

    // Leaves out the directive's name: with two addresses nelts is 3, and 2 are passed on.
    cscf->resolver = vln_resolver_create(cf, &value[1], cf->args->nelts - 1);
    if (cscf->resolver == NULL) {
        return VLN_CONF_ERROR;
    }

    return VLN_CONF_OK;
}
