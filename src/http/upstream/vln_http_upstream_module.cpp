/*
 * Upstream groups: `upstream` blocks with their `server` lines and
 * resolver settings, the implicit groups of pass directives, and the end
 * of the http block, where every group's balancer is initialised and the
 * known response headers are hashed.
 */
#include "vln_http_upstream.h"
#include "vln_http_upstream_round_robin.h"
#include "vln_http_core_handlers.h"


// Turns `upstream` blocks and the URLs of pass directives into group records, all kept in one list
// in the main configuration. A block gets its record from vln_http_upstream_add, ties it to a
// fresh configuration level and parses its lines there, each `server` line pushing an entry onto
// the record's servers. References go through the same lookup, so a group may be named before its
// block is read. Balancers are therefore set up in vln_http_upstream_init_main_conf, once the list
// is complete.
static char *vln_http_upstream(vln_conf_t *cf, vln_command_t *dummy,
    void *conf);
static char *vln_http_upstream_server(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);
static char *vln_http_upstream_resolver(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);
static char *vln_http_upstream_resolver_timeout(vln_conf_t *cf,
    vln_command_t *cmd, void *conf);
static void *vln_http_upstream_create_main_conf(vln_conf_t *cf);
static char *vln_http_upstream_init_main_conf(vln_conf_t *cf, void *conf);

vln_int_t vln_http_upstream_add_variables(vln_conf_t *cf);


// `upstream` has offset 0 because its handler ignores conf. The directives inside the block use
// VLN_HTTP_SRV_CONF_OFFSET to receive the group record that vln_http_upstream put in this module's
// srv_conf slot.
static vln_command_t  vln_http_upstream_commands[] = {

    { vln_string("upstream"),
      VLN_HTTP_MAIN_CONF|VLN_CONF_BLOCK|VLN_CONF_TAKE1,
      vln_http_upstream,
      0,
      0,
      NULL },

    { vln_string("server"),
      VLN_HTTP_UPS_CONF|VLN_CONF_1MORE,
      vln_http_upstream_server,
      VLN_HTTP_SRV_CONF_OFFSET,
      0,
      NULL },

    { vln_string("resolver"),
      VLN_HTTP_UPS_CONF|VLN_CONF_1MORE,
      vln_http_upstream_resolver,
      VLN_HTTP_SRV_CONF_OFFSET,
      0,
      NULL },

    { vln_string("resolver_timeout"),
      VLN_HTTP_UPS_CONF|VLN_CONF_TAKE1,
      vln_http_upstream_resolver_timeout,
      VLN_HTTP_SRV_CONF_OFFSET,
      0,
      NULL },

    vln_null_command
};


static vln_http_module_t  vln_http_upstream_module_ctx = {
    vln_http_upstream_add_variables,       /* preconfiguration */
    NULL,                                  /* postconfiguration */
    vln_http_upstream_create_main_conf,    /* create main configuration */
    vln_http_upstream_init_main_conf,      /* init main configuration */
    NULL,                                  /* create server configuration */
    NULL,                                  /* merge server configuration */
    NULL,                                  /* create location configuration */
    NULL                                   /* merge location configuration */
};


vln_module_t  vln_http_upstream_module = {
    VLN_MODULE_V1,
    &vln_http_upstream_module_ctx,         /* module context */
    vln_http_upstream_commands,            /* module directives */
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


// Takes or adopts the group, opens a configuration level for it and parses the block's body at
// that level. The record, its srv_conf and its servers array must all be in place before parsing,
// since the nested handlers write through them.
static char *
vln_http_upstream(vln_conf_t *cf, vln_command_t *dummy, void *conf)
{
    char                          *rv;
    vln_url_t                      u;
    vln_str_t                     *value;
    vln_http_conf_ctx_t           *ctx;
    vln_http_upstream_srv_conf_t  *uscf;

    (void) dummy;
    (void) conf;

    value = (vln_str_t *) cf->args->elts;

    vln_memzero(&u, sizeof(vln_url_t));

    u.host = value[1];
    u.no_resolve = 1;
    u.no_port = 1;

    // These flags are stored in the group and consulted for each `server` line as it is read, so a
    // parameter whose flag is absent at that moment is refused.
    uscf = vln_http_upstream_add(cf, &u, VLN_HTTP_UPSTREAM_CREATE
                                         |VLN_HTTP_UPSTREAM_WEIGHT
                                         |VLN_HTTP_UPSTREAM_MAX_CONNS
                                         |VLN_HTTP_UPSTREAM_MAX_FAILS
                                         |VLN_HTTP_UPSTREAM_FAIL_TIMEOUT
                                         |VLN_HTTP_UPSTREAM_DOWN
                                         |VLN_HTTP_UPSTREAM_BACKUP
                                         |VLN_HTTP_UPSTREAM_MODIFY);
    if (uscf == NULL) {
        return VLN_CONF_ERROR;
    }

    ctx = vln_http_core_new_level(cf, 1);
    if (ctx == NULL) {
        return VLN_CONF_ERROR;
    }

    // With the record in this slot, the nested directives get it as conf. The way back through
    // uscf->srv_conf lets a balancer reach its own settings from the group, as the random module
    // does with its ctx_index.
    ctx->srv_conf[vln_http_upstream_module.ctx_index] = uscf;
    uscf->srv_conf = ctx->srv_conf;

    uscf->servers = vln_array_create(cf->pool, 4,
                                     sizeof(vln_http_upstream_server_t));
    if (uscf->servers == NULL) {
        return VLN_CONF_ERROR;
    }

    rv = vln_http_core_parse_level(cf, ctx, VLN_HTTP_UPS_CONF);

    if (rv != VLN_CONF_OK) {
        return rv;
    }

    if (uscf->servers->nelts == 0) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "no servers are inside upstream");
        return VLN_CONF_ERROR;
    }

    return rv;
}


/* A parameter the group's balancer does not take. */
static char *
vln_http_upstream_not_supported(vln_conf_t *cf, vln_str_t *param)
{
    vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                       "balancing method does not support parameter \"%V\"",
                       param);
    return VLN_CONF_ERROR;
}


/* The parameters after the address; VLN_CONF_OK or an error logged. */
static char *
vln_http_upstream_server_params(vln_conf_t *cf, uint64_t flags,
    vln_uint_t stream, vln_http_upstream_server_t *us, vln_uint_t *resolve)
{
    vln_int_t    n;
    vln_str_t   *value, s;
    vln_uint_t   i;

    value = (vln_str_t *) cf->args->elts;

    // args holds the directive name at 0 and the address at 1, so parameters begin at 2. Repeating
    // a parameter is no error: the later value overwrites the earlier one.
    for (i = 2; i < cf->args->nelts; i++) {

        if (vln_strncmp(value[i].data, "weight=", 7) == 0) {
            if (!(flags & VLN_HTTP_UPSTREAM_WEIGHT)) {
                return vln_http_upstream_not_supported(cf, &value[i]);
            }

            // The prefix is cut off before the number is read: `weight=5` is 8 bytes, so one byte
            // at offset 7 is parsed and n is 5. Zero is refused here, while max_conns and
            // max_fails accept it.
            n = vln_atoi(&value[i].data[7], value[i].len - 7);
            if (n == VLN_ERROR || n == 0) {
                goto invalid;
            }

            us->weight = n;
            continue;
        }

        if (vln_strncmp(value[i].data, "max_conns=", 10) == 0) {
            if (!(flags & VLN_HTTP_UPSTREAM_MAX_CONNS)) {
                return vln_http_upstream_not_supported(cf, &value[i]);
            }

            n = vln_atoi(&value[i].data[10], value[i].len - 10);
            if (n == VLN_ERROR) {
                goto invalid;
            }

            us->max_conns = n;
            continue;
        }

        if (vln_strncmp(value[i].data, "max_fails=", 10) == 0) {
            if (!(flags & VLN_HTTP_UPSTREAM_MAX_FAILS)) {
                return vln_http_upstream_not_supported(cf, &value[i]);
            }

            n = vln_atoi(&value[i].data[10], value[i].len - 10);
            if (n == VLN_ERROR) {
                goto invalid;
            }

            us->max_fails = n;
            continue;
        }

        if (vln_strncmp(value[i].data, "fail_timeout=", 13) == 0) {
            if (!(flags & VLN_HTTP_UPSTREAM_FAIL_TIMEOUT)) {
                return vln_http_upstream_not_supported(cf, &value[i]);
            }

            s.len = value[i].len - 13;
            s.data = &value[i].data[13];

            // The second argument asks for seconds, the unit of the default of 10 set in
            // vln_http_upstream_parse_server; `fail_timeout=1m` gives 60.
            n = vln_parse_time(&s, 1);
            if (n == VLN_ERROR) {
                goto invalid;
            }

            us->fail_timeout = n;
            continue;
        }

        if (vln_strcmp(value[i].data, "backup") == 0) {
            if (!(flags & VLN_HTTP_UPSTREAM_BACKUP)) {
                return vln_http_upstream_not_supported(cf, &value[i]);
            }

            us->backup = 1;
            continue;
        }

        if (vln_strcmp(value[i].data, "down") == 0
            || (vln_strcmp(value[i].data, "drain") == 0 && !stream))
        {
            if (!(flags & VLN_HTTP_UPSTREAM_DOWN)) {
                return vln_http_upstream_not_supported(cf, &value[i]);
            }

            // The second letter tells the two accepted words apart: `down` has an o there and
            // `drain` an r.
            us->down = (value[i].data[1] == 'o') ? VLN_HTTP_UPSTREAM_PEER_DOWN
                                                 : VLN_HTTP_UPSTREAM_PEER_DRAIN;
            continue;
        }

        if (vln_strncmp(value[i].data, "route=", 6) == 0 && !stream) {
            us->route.len = value[i].len - 6;
            us->route.data = &value[i].data[6];

            if (us->route.len == 0) {
                vln_conf_log_error(VLN_LOG_EMERG, cf, 0, "route is empty");
                return VLN_CONF_ERROR;
            }

            if (us->route.len > VLN_HTTP_UPSTREAM_SID_LEN) {
                vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                                   "route is longer than %d",
                                   VLN_HTTP_UPSTREAM_SID_LEN);
                return VLN_CONF_ERROR;
            }

            continue;
        }

        if (vln_strcmp(value[i].data, "resolve") == 0) {
            *resolve = 1;
            continue;
        }

        if (vln_strncmp(value[i].data, "service=", 8) == 0) {
            us->service.len = value[i].len - 8;
            us->service.data = &value[i].data[8];

            // An empty value must be an error here: the caller reads a zero length as no `service`
            // at all and would let `service=` through unnoticed.
            if (us->service.len == 0) {
                vln_conf_log_error(VLN_LOG_EMERG, cf, 0, "service is empty");
                return VLN_CONF_ERROR;
            }

            continue;
        }

        goto invalid;
    }

    return VLN_CONF_OK;

invalid:

    vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                       "invalid parameter \"%V\"", &value[i]);

    return VLN_CONF_ERROR;
}


/* The template address of a `resolve` server whose name is left for run
 * time: the port alone, as text the name itself. */
static vln_int_t
vln_http_upstream_server_template(vln_conf_t *cf, vln_url_t *u,
    vln_http_upstream_server_t *us)
{
    struct sockaddr_in  *sin;

    us->addrs = (vln_addr_t *) vln_pcalloc(cf->pool, sizeof(vln_addr_t));
    sin = (struct sockaddr_in *) vln_pcalloc(cf->pool,
                                             sizeof(struct sockaddr_in));
    if (us->addrs == NULL || sin == NULL) {
        return VLN_ERROR;
    }

    sin->sin_family = AF_INET;
    sin->sin_port = htons(u->port);

    us->addrs[0].sockaddr = (struct sockaddr *) sin;
    us->addrs[0].socklen = sizeof(struct sockaddr_in);
    us->addrs[0].name = u->url;
    us->naddrs = 1;
    // host is filled in here alone, so a server that already has addresses of its own keeps it
    // empty.
    us->host = u->host;

    return VLN_OK;
}


static char *
vln_http_upstream_server(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_http_upstream_srv_conf_t  *uscf;

    (void) cmd;

    uscf = (vln_http_upstream_srv_conf_t *) conf;

    return vln_http_upstream_parse_server(cf, uscf->flags, uscf->servers, 0);
}


// Parses one `server` line into a new entry of servers, for http and stream groups alike.
// Parameters are read before the address, because `resolve` decides how vln_parse_url treats a
// name. After a failure the entry stays in the array partly filled, so a caller has to give up the
// configuration.
char *
vln_http_upstream_parse_server(vln_conf_t *cf, uint64_t flags,
    vln_array_t *servers, vln_uint_t stream)
{
    char                          *rv;
    vln_url_t                      u;
    vln_str_t                     *value;
    vln_uint_t                     resolve;
    vln_http_upstream_server_t    *us;

    us = (vln_http_upstream_server_t *) vln_array_push(servers);
    if (us == NULL) {
        return VLN_CONF_ERROR;
    }

    vln_memzero(us, sizeof(vln_http_upstream_server_t));

    // Defaults come before the parameters, so a line such as `server a weight=3` changes the
    // weight alone and keeps one failure in 10 seconds.
    us->weight = 1;
    us->max_fails = 1;
    us->fail_timeout = 10;

    resolve = 0;

    rv = vln_http_upstream_server_params(cf, flags, stream, us, &resolve);
    if (rv != VLN_CONF_OK) {
        return rv;
    }

    value = (vln_str_t *) cf->args->elts;

    if (us->service.len && !resolve) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "service upstream \"%V\" requires "
                           "\"resolve\" parameter", &value[1]);
        return VLN_CONF_ERROR;
    }

    vln_memzero(&u, sizeof(vln_url_t));

    u.url = value[1];
    /* a stream server has no default port */
    u.default_port = stream ? 0 : 80;
    // With `resolve` a host name is left as it is and naddrs stays 0, while a literal address
    // still yields one; that difference picks the branch at the end.
    u.no_resolve = resolve;

    if (vln_parse_url(cf->pool, &u) != VLN_OK) {
        if (u.err) {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                               "%s in upstream \"%V\"", u.err, &u.url);
        }

        return VLN_CONF_ERROR;
    }

    // no_port means the text itself held no port, whatever the default is: `server name service=x
    // resolve` passes this check and `server name:80 service=x resolve` fails it.
    if (us->service.len && !u.no_port) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "service upstream \"%V\" may not have port",
                           &value[1]);
        return VLN_CONF_ERROR;
    }

    if (us->service.len && u.naddrs) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "service upstream \"%V\" requires domain name",
                           &value[1]);
        return VLN_CONF_ERROR;
    }

    if (stream && u.no_port && us->service.len == 0) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "no port in upstream \"%V\"", &u.url);
        return VLN_CONF_ERROR;
    }

    us->name = u.url;

    if (u.naddrs) {
        /* a literal address needs no resolving at run time */
        us->addrs = u.addrs;
        // More than one address can arrive here: a name without `resolve` was looked up by
        // vln_parse_url, and the addresses found stay together under this one entry.
        us->naddrs = u.naddrs;

    } else if (vln_http_upstream_server_template(cf, &u, us) != VLN_OK) {
        return VLN_CONF_ERROR;
    }

    return VLN_CONF_OK;
}


static char *
vln_http_upstream_resolver(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_str_t                     *value;
    vln_http_upstream_srv_conf_t  *uscf;

    (void) cmd;

    uscf = (vln_http_upstream_srv_conf_t *) conf;

    // The pointer doubles as the mark that the directive was seen, being NULL in a new group.
    // Further down, `resolver a b` passes on 2 strings starting at value[1].
    if (uscf->resolver) {
        return (char *) "is duplicate";
    }

    value = (vln_str_t *) cf->args->elts;

    uscf->resolver = vln_resolver_create(cf, &value[1], cf->args->nelts - 1);
    if (uscf->resolver == NULL) {
        return VLN_CONF_ERROR;
    }

    return VLN_CONF_OK;
}


static char *
vln_http_upstream_resolver_timeout(vln_conf_t *cf, vln_command_t *cmd,
    void *conf)
{
    vln_int_t                      n;
    vln_str_t                     *value;
    vln_http_upstream_srv_conf_t  *uscf;

    (void) cmd;

    uscf = (vln_http_upstream_srv_conf_t *) conf;

    // Unlike the resolver pointer, this field starts as VLN_CONF_UNSET_MSEC from
    // vln_http_upstream_add, so that a configured 0 still counts as set.
    if (uscf->resolver_timeout != VLN_CONF_UNSET_MSEC) {
        return (char *) "is duplicate";
    }

    value = (vln_str_t *) cf->args->elts;

    n = vln_parse_time(&value[1], 0);
    if (n == VLN_ERROR) {
        return (char *) "invalid value";
    }

    uscf->resolver_timeout = (vln_msec_t) n;

    return VLN_CONF_OK;
}


// Finds the group for a host and port or makes one, for blocks (with CREATE) and references alike.
// A port that conflicts with a block is an error, while two plain references with different ports
// are separate groups, so the checks against blocks must come before the port comparison. Returns
// NULL on failure.
vln_http_upstream_srv_conf_t *
vln_http_upstream_add(vln_conf_t *cf, vln_url_t *u, vln_uint_t flags)
{
    vln_uint_t                      i;
    vln_http_upstream_server_t     *us;
    vln_http_upstream_srv_conf_t   *uscf, **uscfp;
    vln_http_upstream_main_conf_t  *umcf;

    if (!(flags & VLN_HTTP_UPSTREAM_CREATE)) {

        if (vln_parse_url(cf->pool, u) != VLN_OK) {
            if (u->err) {
                vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                                   "%s in upstream \"%V\"", u->err, &u->url);
            }

            return NULL;
        }
    }

    umcf = (vln_http_upstream_main_conf_t *)
               vln_http_conf_get_module_main_conf(cf, vln_http_upstream_module);

    uscfp = (vln_http_upstream_srv_conf_t **) umcf->upstreams.elts;

    for (i = 0; i < umcf->upstreams.nelts; i++) {

        if (uscfp[i]->host.len != u->host.len
            || vln_strncasecmp(uscfp[i]->host.data, u->host.data, u->host.len)
               != 0)
        {
            continue;
        }

        // Two blocks may not share a name, and names compare without regard to case, so `Backend`
        // and `backend` clash.
        if ((flags & VLN_HTTP_UPSTREAM_CREATE)
             && (uscfp[i]->flags & VLN_HTTP_UPSTREAM_CREATE))
        {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                               "duplicate upstream \"%V\"", &u->host);
            return NULL;
        }

        if ((uscfp[i]->flags & VLN_HTTP_UPSTREAM_CREATE) && !u->no_port) {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                               "upstream \"%V\" may not have port %d",
                               &u->host, (int) u->port);
            return NULL;
        }

        // The same conflict with the block read second. The place worth reporting is the earlier
        // reference, so its stored file and line are printed instead of the current position.
        if ((flags & VLN_HTTP_UPSTREAM_CREATE) && !uscfp[i]->no_port) {
            vln_log_error(VLN_LOG_EMERG, cf->log, 0,
                          "upstream \"%V\" may not have port %d in %s:%ui",
                          &u->host, (int) uscfp[i]->port,
                          uscfp[i]->file_name, uscfp[i]->line);
            return NULL;
        }

        // References such as a:8080 and a:9090 stay apart. A port of 0 on either side matches any
        // port.
        if (uscfp[i]->port && u->port && uscfp[i]->port != u->port) {
            continue;
        }

        // The block takes over the record an earlier reference made. Keeping the same pointer is
        // what lets that reference see the servers read later, and port 0 stops the comparison
        // above from splitting off later lookups.
        if (flags & VLN_HTTP_UPSTREAM_CREATE) {
            uscfp[i]->flags = flags;
            uscfp[i]->port = 0;
        }

        return uscfp[i];
    }

    uscf = (vln_http_upstream_srv_conf_t *)
               vln_pcalloc(cf->pool, sizeof(vln_http_upstream_srv_conf_t));
    if (uscf == NULL) {
        return NULL;
    }

    uscf->flags = flags;
    uscf->host = u->host;
    uscf->file_name = cf->conf_file->file.name.data;
    uscf->line = cf->conf_file->line;
    uscf->port = u->port;
    uscf->no_port = u->no_port;
    uscf->resolver_timeout = VLN_CONF_UNSET_MSEC;

    // A reference to a single address with a port is complete by itself and becomes a group of one
    // server. Otherwise servers stays NULL, to be created if a block of this name follows.
    if (u->naddrs == 1 && !u->no_port) {
        uscf->servers = vln_array_create(cf->pool, 1,
                                         sizeof(vln_http_upstream_server_t));
        if (uscf->servers == NULL) {
            return NULL;
        }

        us = (vln_http_upstream_server_t *) vln_array_push(uscf->servers);
        if (us == NULL) {
            return NULL;
        }

        vln_memzero(us, sizeof(vln_http_upstream_server_t));

        us->addrs = u->addrs;
        us->naddrs = 1;
    }

    // The list holds pointers, so it can move when it grows without disturbing the records that
    // callers already keep.
    uscfp = (vln_http_upstream_srv_conf_t **) vln_array_push(&umcf->upstreams);
    if (uscfp == NULL) {
        return NULL;
    }

    *uscfp = uscf;

    return uscf;
}


static void *
vln_http_upstream_create_main_conf(vln_conf_t *cf)
{
    vln_http_upstream_main_conf_t  *umcf;

    umcf = (vln_http_upstream_main_conf_t *)
               vln_pcalloc(cf->pool, sizeof(vln_http_upstream_main_conf_t));
    if (umcf == NULL) {
        return NULL;
    }

    if (vln_array_init(&umcf->upstreams, cf->pool, 4,
                       sizeof(vln_http_upstream_srv_conf_t *))
        != VLN_OK)
    {
        return NULL;
    }

    return umcf;
}


// Relies on the list of groups being complete. The groups are set up first, then the known
// response headers are hashed into the main configuration.
static char *
vln_http_upstream_init_main_conf(vln_conf_t *cf, void *conf)
{
    vln_uint_t                      i;
    vln_array_t                     headers_in;
    vln_hash_key_t                 *hk;
    vln_hash_init_t                 hash;
    vln_http_upstream_init_pt       init;
    vln_http_upstream_header_t     *header;
    vln_http_upstream_srv_conf_t  **uscfp;
    vln_http_upstream_main_conf_t  *umcf;

    umcf = (vln_http_upstream_main_conf_t *) conf;

    uscfp = (vln_http_upstream_srv_conf_t **) umcf->upstreams.elts;

    for (i = 0; i < umcf->upstreams.nelts; i++) {

        // A NULL init_upstream, as in a freshly zeroed record, means no balancer was chosen, and
        // round robin takes the group. One group's failure fails the whole configuration.
        init = uscfp[i]->peer.init_upstream
                   ? uscfp[i]->peer.init_upstream
                   : vln_http_upstream_init_round_robin;

        if (init(cf, uscfp[i]) != VLN_OK) {
            return VLN_CONF_ERROR;
        }
    }

    /* the known response headers, by lower-case name */

    if (vln_array_init(&headers_in, cf->temp_pool, 32, sizeof(vln_hash_key_t))
        != VLN_OK)
    {
        return VLN_CONF_ERROR;
    }

    // The table ends with a row whose name is empty. The key array is scratch in temp_pool, but
    // each value points at the table row itself, which is what vln_http_upstream_header_line gets
    // back from a lookup.
    for (header = vln_http_upstream_headers_in; header->name.len; header++) {
        hk = (vln_hash_key_t *) vln_array_push(&headers_in);
        if (hk == NULL) {
            return VLN_CONF_ERROR;
        }

        hk->key = header->name;
        hk->key_hash = vln_hash_key_lc(header->name.data, header->name.len);
        hk->value = header;
    }

    hash.hash = &umcf->headers_in_hash;
    hash.key = vln_hash_key_lc;
    hash.max_size = 512;
    // Rounds 64 up to a whole number of cache lines: it stays 64 with 32-byte or 64-byte lines and
    // becomes 128 with 128-byte lines.
    hash.bucket_size = vln_align(64, vln_cacheline_size);
    hash.name = (char *) "upstream_headers_in_hash";
    hash.pool = cf->pool;
    hash.temp_pool = NULL;

    if (vln_hash_init(&hash, (vln_hash_key_t *) headers_in.elts,
                      headers_in.nelts)
        != VLN_OK)
    {
        return VLN_CONF_ERROR;
    }

    return VLN_CONF_OK;
}
