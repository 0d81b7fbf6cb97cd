/*
 * Stream upstream groups: the `upstream` block with its `server`,
 * `resolver` and `resolver_timeout` lines, the implicit groups that
 * `proxy_pass` makes, and the start of every group's balancer.  Server
 * lines are read by the HTTP groups' parser in its stream form.
 */
#include "vln_stream.h"


// Keeps the list of upstream groups and starts a balancer for each. Blocks and references from
// elsewhere both go through vln_stream_upstream_add, which finds or makes the record for a host
// and port. The block handler puts that record into a configuration level of its own, through
// which the inner directives and balancing methods reach it while the body is parsed. When the
// main configuration is initialised the list is walked once, so groups have to be registered and
// their methods chosen before then.
static char *vln_stream_upstream(vln_conf_t *cf, vln_command_t *dummy,
    void *conf);
static char *vln_stream_upstream_server(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);
static char *vln_stream_upstream_resolver(vln_conf_t *cf,
    vln_command_t *cmd, void *conf);
static char *vln_stream_upstream_resolver_timeout(vln_conf_t *cf,
    vln_command_t *cmd, void *conf);
static void *vln_stream_upstream_create_main_conf(vln_conf_t *cf);
static char *vln_stream_upstream_init_main_conf(vln_conf_t *cf, void *conf);

vln_int_t vln_stream_upstream_add_variables(vln_conf_t *cf);


// The three inner directives find their conf through the server slot that vln_stream_upstream
// fills, so they receive the group's record. Their offset of 0 plays no part, as the handlers set
// the fields themselves.
static vln_command_t  vln_stream_upstream_commands[] = {

    { vln_string("upstream"),
      VLN_STREAM_MAIN_CONF|VLN_CONF_BLOCK|VLN_CONF_TAKE1,
      vln_stream_upstream,
      0,
      0,
      NULL },

    { vln_string("server"),
      VLN_STREAM_UPS_CONF|VLN_CONF_1MORE,
      vln_stream_upstream_server,
      VLN_STREAM_SRV_CONF_OFFSET,
      0,
      NULL },

    { vln_string("resolver"),
      VLN_STREAM_UPS_CONF|VLN_CONF_1MORE,
      vln_stream_upstream_resolver,
      VLN_STREAM_SRV_CONF_OFFSET,
      0,
      NULL },

    { vln_string("resolver_timeout"),
      VLN_STREAM_UPS_CONF|VLN_CONF_TAKE1,
      vln_stream_upstream_resolver_timeout,
      VLN_STREAM_SRV_CONF_OFFSET,
      0,
      NULL },

    vln_null_command
};


// There is no callback to create a server configuration: inside an upstream block the slot is
// filled by hand with the group's record.
static vln_stream_module_t  vln_stream_upstream_module_ctx = {
    vln_stream_upstream_add_variables,     /* preconfiguration */
    NULL,                                  /* postconfiguration */
    vln_stream_upstream_create_main_conf,  /* create main configuration */
    vln_stream_upstream_init_main_conf,    /* init main configuration */
    NULL,                                  /* create server configuration */
    NULL                                   /* merge server configuration */
};


vln_module_t  vln_stream_upstream_module = {
    VLN_MODULE_V1,
    &vln_stream_upstream_module_ctx,       /* module context */
    vln_stream_upstream_commands,          /* module directives */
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


// The order of steps matters: the record has to be in the new level's slot, with its server array
// made, before the body is parsed, because the inner directives write to it.
static char *
vln_stream_upstream(vln_conf_t *cf, vln_command_t *dummy, void *conf)
{
    char                            *rv;
    vln_url_t                        u;
    vln_str_t                       *value;
    vln_conf_t                       pcf;
    vln_stream_conf_ctx_t           *ctx;
    vln_stream_upstream_srv_conf_t  *uscf;

    (void) dummy;
    (void) conf;

    value = (vln_str_t *) cf->args->elts;

    vln_memzero(&u, sizeof(vln_url_t));

    // The name stands for a group, not an address, so it is taken as the host unparsed. The zeroed
    // port and naddrs keep vln_stream_upstream_add from making a server out of it.
    u.host = value[1];
    u.no_resolve = 1;
    u.no_port = 1;

    // CREATE marks the group as an explicit block. The set is kept in the record and handed to the
    // parser of the server lines, unless a balancing method replaces it first.
    uscf = vln_stream_upstream_add(cf, &u, VLN_STREAM_UPSTREAM_CREATE
                                           |VLN_STREAM_UPSTREAM_WEIGHT
                                           |VLN_STREAM_UPSTREAM_MAX_CONNS
                                           |VLN_STREAM_UPSTREAM_MAX_FAILS
                                           |VLN_STREAM_UPSTREAM_FAIL_TIMEOUT
                                           |VLN_STREAM_UPSTREAM_DOWN
                                           |VLN_STREAM_UPSTREAM_BACKUP
                                           |VLN_STREAM_UPSTREAM_MODIFY);
    if (uscf == NULL) {
        return VLN_CONF_ERROR;
    }

    ctx = vln_stream_new_level(cf);
    if (ctx == NULL) {
        return VLN_CONF_ERROR;
    }

    // The link runs both ways: the slot leads directives to the record, and srv_conf leads from
    // the record to the other modules' settings for this group.
    ctx->srv_conf[vln_stream_upstream_module.ctx_index] = uscf;
    uscf->srv_conf = ctx->srv_conf;

    // A record reused from an earlier reference has no array to lose here: one with a port was
    // refused, and one without a port was given no servers.
    uscf->servers = vln_array_create(cf->pool, 4,
                                     sizeof(vln_stream_upstream_server_t));
    if (uscf->servers == NULL) {
        return VLN_CONF_ERROR;
    }

    // The parse runs with another context and command type, so cf is saved whole and put back
    // before the result is looked at. Otherwise directives after the block would be read as if
    // they were still inside it.
    pcf = *cf;
    cf->ctx = ctx;
    cf->cmd_type = VLN_STREAM_UPS_CONF;

    rv = vln_conf_parse(cf, NULL);

    *cf = pcf;

    if (rv != VLN_CONF_OK) {
        return rv;
    }

    // An empty block is refused here, before a balancer is started with nothing to choose from.
    if (uscf->servers->nelts == 0) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "no servers are inside upstream");
        return VLN_CONF_ERROR;
    }

    return rv;
}


static char *
vln_stream_upstream_server(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_stream_upstream_srv_conf_t  *uscf;

    (void) cmd;

    uscf = (vln_stream_upstream_srv_conf_t *) conf;

    // The flags are passed as they stand at this line, so a balancing method affects the server
    // lines that come after it.
    return vln_http_upstream_parse_server(cf, uscf->flags, uscf->servers, 1);
}


static char *
vln_stream_upstream_resolver(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_str_t                       *value;
    vln_stream_upstream_srv_conf_t  *uscf;

    (void) cmd;

    uscf = (vln_stream_upstream_srv_conf_t *) conf;

    if (uscf->resolver) {
        return (char *) "is duplicate";
    }

    value = (vln_str_t *) cf->args->elts;

    // All arguments after the directive's name go over as one list: two addresses make nelts 3 and
    // the count 2.
    uscf->resolver = vln_resolver_create(cf, &value[1], cf->args->nelts - 1);
    if (uscf->resolver == NULL) {
        return VLN_CONF_ERROR;
    }

    return VLN_CONF_OK;
}


static char *
vln_stream_upstream_resolver_timeout(vln_conf_t *cf, vln_command_t *cmd,
    void *conf)
{
    vln_int_t                        n;
    vln_str_t                       *value;
    vln_stream_upstream_srv_conf_t  *uscf;

    (void) cmd;

    uscf = (vln_stream_upstream_srv_conf_t *) conf;

    // A timeout of 0 counts as set, since the mark for a missing line is a value of its own.
    if (uscf->resolver_timeout != VLN_CONF_UNSET_MSEC) {
        return (char *) "is duplicate";
    }

    value = (vln_str_t *) cf->args->elts;

    n = vln_parse_time(&value[1], 0);
    // The error value has to be caught while n is signed, before the cast turns it into a huge
    // timeout.
    if (n == VLN_ERROR) {
        return (char *) "invalid value";
    }

    uscf->resolver_timeout = (vln_msec_t) n;

    return VLN_CONF_OK;
}


// Finds the group for u or adds one. A block and a portless reference of the same name can share
// one record in either order, which is why the checks below look at both the old and the new
// flags.
vln_stream_upstream_srv_conf_t *
vln_stream_upstream_add(vln_conf_t *cf, vln_url_t *u, vln_uint_t flags)
{
    vln_uint_t                         i;
    vln_stream_upstream_server_t      *us;
    vln_stream_upstream_srv_conf_t    *uscf, **uscfp;
    vln_stream_upstream_main_conf_t   *umcf;

    // A reference has to be parsed first, as the search needs its host and port. A block's name
    // was already set by the caller.
    if (!(flags & VLN_STREAM_UPSTREAM_CREATE)) {

        if (vln_parse_url(cf->pool, u) != VLN_OK) {
            if (u->err) {
                vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                                   "%s in upstream \"%V\"", u->err, &u->url);
            }

            return NULL;
        }
    }

    umcf = (vln_stream_upstream_main_conf_t *)
        vln_stream_conf_get_module_main_conf(cf, vln_stream_upstream_module);

    uscfp = (vln_stream_upstream_srv_conf_t **) umcf->upstreams.elts;

    for (i = 0; i < umcf->upstreams.nelts; i++) {

        // Comparing lengths first keeps db from matching db1. Case is ignored, so Backend and
        // backend are one group.
        if (uscfp[i]->host.len != u->host.len
            || vln_strncasecmp(uscfp[i]->host.data, u->host.data, u->host.len)
               != 0)
        {
            continue;
        }

        // This check and the next two come before the ports are compared, because a clash between
        // a block and a reference is an error even where the ports differ: a block db and a
        // reference to db:5432 must not become two groups.
        if ((flags & VLN_STREAM_UPSTREAM_CREATE)
             && (uscfp[i]->flags & VLN_STREAM_UPSTREAM_CREATE))
        {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                               "duplicate upstream \"%V\"", &u->host);
            return NULL;
        }

        if ((uscfp[i]->flags & VLN_STREAM_UPSTREAM_CREATE) && !u->no_port) {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                               "upstream \"%V\" may not have port %d",
                               &u->host, (int) u->port);
            return NULL;
        }

        // The reference with a port came first here, so the message names the file and line kept
        // in its record, not the place now being parsed.
        if ((flags & VLN_STREAM_UPSTREAM_CREATE) && !uscfp[i]->no_port) {
            vln_log_error(VLN_LOG_EMERG, cf->log, 0,
                          "upstream \"%V\" may not have port %d in %s:%ui",
                          &u->host, (int) uscfp[i]->port,
                          uscfp[i]->file_name, uscfp[i]->line);
            return NULL;
        }

        /* an implicit group is the same target only with the same port */
        if (uscfp[i]->port != u->port) {
            // References to db:5432 and db:6432 therefore get separate records.
            continue;
        }

        // Turns a group known only from a reference into an explicit one. Without the new flags a
        // second block of the same name would pass the duplicate check.
        if (flags & VLN_STREAM_UPSTREAM_CREATE) {
            uscfp[i]->flags = flags;
        }

        return uscfp[i];
    }

    uscf = (vln_stream_upstream_srv_conf_t *)
               vln_pcalloc(cf->pool, sizeof(vln_stream_upstream_srv_conf_t));
    if (uscf == NULL) {
        return NULL;
    }

    uscf->flags = flags;
    uscf->host = u->host;
    uscf->file_name = cf->conf_file->file.name.data;
    uscf->line = cf->conf_file->line;
    uscf->port = u->port;
    uscf->no_port = u->no_port;
    // Zeroed memory will not do for this field: 0 would look like a timeout that had been set.
    uscf->resolver_timeout = VLN_CONF_UNSET_MSEC;

    // A single known address with a port makes the implicit group complete at once. In other cases
    // servers stays null, and the group's init function has to cope with that.
    if (u->naddrs == 1 && !u->no_port) {
        uscf->servers = vln_array_create(cf->pool, 1,
                                         sizeof(vln_stream_upstream_server_t));
        if (uscf->servers == NULL) {
            return NULL;
        }

        us = (vln_stream_upstream_server_t *) vln_array_push(uscf->servers);
        if (us == NULL) {
            return NULL;
        }

        vln_memzero(us, sizeof(vln_stream_upstream_server_t));

        // The address is shared with u, not copied, so it has to live as long as the group.
        us->addrs = u->addrs;
        us->naddrs = 1;
    }

    // The list holds pointers, so when it grows the records stay where they are, and the pointers
    // held in configuration levels and by callers remain good.
    uscfp = (vln_stream_upstream_srv_conf_t **)
                vln_array_push(&umcf->upstreams);
    if (uscfp == NULL) {
        return NULL;
    }

    *uscfp = uscf;

    return uscf;
}


// For the directive of a balancing method. It has to be called while an upstream block is being
// parsed, since the group is taken from the level that cf points to at that moment.
vln_stream_upstream_srv_conf_t *
vln_stream_upstream_set_balancer(vln_conf_t *cf,
    vln_stream_upstream_init_pt init, uint64_t flags)
{
    vln_stream_upstream_srv_conf_t  *uscf;

    uscf = (vln_stream_upstream_srv_conf_t *)
               vln_stream_conf_get_module_srv_conf(cf,
                                                   vln_stream_upstream_module);

    // A second method is allowed with a warning, and the later one wins.
    if (uscf->peer.init_upstream) {
        vln_conf_log_error(VLN_LOG_WARN, cf, 0,
                           "load balancing method redefined");
    }

    uscf->peer.init_upstream = init;
    // Replaces the whole set, so the caller has to include CREATE, by which
    // vln_stream_upstream_add recognises an explicit group.
    uscf->flags = flags;

    return uscf;
}


static void *
vln_stream_upstream_create_main_conf(vln_conf_t *cf)
{
    vln_stream_upstream_main_conf_t  *umcf;

    umcf = (vln_stream_upstream_main_conf_t *)
               vln_pcalloc(cf->pool, sizeof(vln_stream_upstream_main_conf_t));
    if (umcf == NULL) {
        return NULL;
    }

    // Has to be ready before the first block or reference is read, because vln_stream_upstream_add
    // searches and extends the list without testing it.
    if (vln_array_init(&umcf->upstreams, cf->pool, 4,
                       sizeof(vln_stream_upstream_srv_conf_t *))
        != VLN_OK)
    {
        return NULL;
    }

    return umcf;
}


static char *
vln_stream_upstream_init_main_conf(vln_conf_t *cf, void *conf)
{
    vln_uint_t                        i;
    vln_stream_upstream_init_pt       init;
    vln_stream_upstream_srv_conf_t  **uscfp;
    vln_stream_upstream_main_conf_t  *umcf;

    umcf = (vln_stream_upstream_main_conf_t *) conf;

    uscfp = (vln_stream_upstream_srv_conf_t **) umcf->upstreams.elts;

    for (i = 0; i < umcf->upstreams.nelts; i++) {

        // Round robin serves the groups for which no method was set, implicit ones among them.
        init = uscfp[i]->peer.init_upstream
                   ? uscfp[i]->peer.init_upstream
                   : vln_stream_upstream_init_round_robin;

        // The first group that fails stops the walk and the configuration with it; later groups
        // are not started.
        if (init(cf, uscfp[i]) != VLN_OK) {
            return VLN_CONF_ERROR;
        }
    }

    return VLN_CONF_OK;
}
