/*
 * The mail core module: `server`, `listen`, `protocol` and the settings
 * every mail server has (timeouts, name, log, resolver, error limit).
 */
#include "vln_mail.h"


// Turns the mail directives into one configuration per server and a single list of listening
// addresses shared by the servers. A `server` block gets its own context, filled by the mail
// modules that create server settings, and its body is parsed under that context, so the handlers
// below write into it. `listen` copies its parameters to each resolved address and may pick the
// protocol from the port. After parsing, the merge step fills what is still unset from the
// enclosing level, then from built-in defaults. Markers written at creation let the merge, and the
// `resolver` handler, tell an absent directive from a given one.
#define vln_mail_param_is(v, text)                                            \
    ((v)->len == sizeof(text) - 1                                             \
     && vln_strncmp((v)->data, text, sizeof(text) - 1) == 0)

// Only the prefix is compared, so a value with nothing after it matches too: "backlog=" passes
// with zero characters left for the caller to parse. text must be a string literal, because sizeof
// gives its length plus the terminator; a pointer would give the size of the pointer.
#define vln_mail_param_starts(v, text)                                        \
    ((v)->len >= sizeof(text) - 1                                             \
     && vln_strncmp((v)->data, text, sizeof(text) - 1) == 0)


static void *vln_mail_core_create_main_conf(vln_conf_t *cf);
static void *vln_mail_core_create_srv_conf(vln_conf_t *cf);
static char *vln_mail_core_merge_srv_conf(vln_conf_t *cf, void *parent,
    void *child);
static char *vln_mail_core_server(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);
static char *vln_mail_core_listen(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);
static char *vln_mail_core_protocol(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);
static char *vln_mail_core_error_log(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);
static char *vln_mail_core_resolver(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);


// `server` opens a context itself and so names no configuration offset. The entries with offsetof
// are stored straight into the server configuration by the generic setters, while the handlers
// with offset 0 choose the field on their own. `listen` and `protocol` are accepted only inside a
// server; the other settings may also stand at the mail level, from where the merge hands them
// down.
static vln_command_t  vln_mail_core_commands[] = {

    { vln_string("server"),
      VLN_MAIL_MAIN_CONF|VLN_CONF_BLOCK|VLN_CONF_NOARGS,
      vln_mail_core_server,
      0,
      0,
      NULL },

    { vln_string("listen"),
      VLN_MAIL_SRV_CONF|VLN_CONF_1MORE,
      vln_mail_core_listen,
      VLN_MAIL_SRV_CONF_OFFSET,
      0,
      NULL },

    { vln_string("protocol"),
      VLN_MAIL_SRV_CONF|VLN_CONF_TAKE1,
      vln_mail_core_protocol,
      VLN_MAIL_SRV_CONF_OFFSET,
      0,
      NULL },

    { vln_string("timeout"),
      VLN_MAIL_MAIN_CONF|VLN_MAIL_SRV_CONF|VLN_CONF_TAKE1,
      vln_conf_set_msec_slot,
      VLN_MAIL_SRV_CONF_OFFSET,
      offsetof(vln_mail_core_srv_conf_t, timeout),
      NULL },

    { vln_string("server_name"),
      VLN_MAIL_MAIN_CONF|VLN_MAIL_SRV_CONF|VLN_CONF_TAKE1,
      vln_conf_set_str_slot,
      VLN_MAIL_SRV_CONF_OFFSET,
      offsetof(vln_mail_core_srv_conf_t, server_name),
      NULL },

    { vln_string("error_log"),
      VLN_MAIL_MAIN_CONF|VLN_MAIL_SRV_CONF|VLN_CONF_1MORE,
      vln_mail_core_error_log,
      VLN_MAIL_SRV_CONF_OFFSET,
      0,
      NULL },

    { vln_string("resolver"),
      VLN_MAIL_MAIN_CONF|VLN_MAIL_SRV_CONF|VLN_CONF_1MORE,
      vln_mail_core_resolver,
      VLN_MAIL_SRV_CONF_OFFSET,
      0,
      NULL },

    { vln_string("resolver_timeout"),
      VLN_MAIL_MAIN_CONF|VLN_MAIL_SRV_CONF|VLN_CONF_TAKE1,
      vln_conf_set_msec_slot,
      VLN_MAIL_SRV_CONF_OFFSET,
      offsetof(vln_mail_core_srv_conf_t, resolver_timeout),
      NULL },

    { vln_string("max_errors"),
      VLN_MAIL_MAIN_CONF|VLN_MAIL_SRV_CONF|VLN_CONF_TAKE1,
      vln_conf_set_num_slot,
      VLN_MAIL_SRV_CONF_OFFSET,
      offsetof(vln_mail_core_srv_conf_t, max_errors),
      NULL },

    vln_null_command
};


// The null protocol makes vln_mail_protocol_by_port and vln_mail_core_protocol pass over this
// module when they search the module list.
static vln_mail_module_t  vln_mail_core_module_ctx = {
    NULL,                                  /* protocol */
    vln_mail_core_create_main_conf,        /* create main configuration */
    NULL,                                  /* init main configuration */
    vln_mail_core_create_srv_conf,         /* create server configuration */
    vln_mail_core_merge_srv_conf           /* merge server configuration */
};


vln_module_t  vln_mail_core_module = {
    VLN_MODULE_V1,
    &vln_mail_core_module_ctx,             /* module context */
    vln_mail_core_commands,                /* module directives */
    VLN_MAIL_MODULE,                       /* module type */
    NULL,                                  /* init master */
    NULL,                                  /* init module */
    NULL,                                  /* init process */
    NULL,                                  /* init thread */
    NULL,                                  /* exit thread */
    NULL,                                  /* exit process */
    NULL,                                  /* exit master */
    VLN_MODULE_V1_PADDING
};


static void *
vln_mail_core_create_main_conf(vln_conf_t *cf)
{
    vln_mail_core_main_conf_t  *cmcf;

    cmcf = (vln_mail_core_main_conf_t *)
               vln_pcalloc(cf->pool, sizeof(vln_mail_core_main_conf_t));
    if (cmcf == NULL) {
        return NULL;
    }

    // servers holds pointers to configurations that live elsewhere in the pool, while listen holds
    // the address entries themselves.
    if (vln_array_init(&cmcf->servers, cf->pool, 4,
                       sizeof(vln_mail_core_srv_conf_t *))
        != VLN_OK
        || vln_array_init(&cmcf->listen, cf->pool, 4,
                          sizeof(vln_mail_listen_t))
           != VLN_OK)
    {
        return NULL;
    }

    return cmcf;
}


// Fields not given a marker here stay zero from vln_pcalloc, and that zero carries meaning: a null
// protocol or error_log and an empty server_name are read as "not set" by the merge, and a zero
// listen as "no address given" by vln_mail_core_server.
static void *
vln_mail_core_create_srv_conf(vln_conf_t *cf)
{
    vln_mail_core_srv_conf_t  *cscf;

    cscf = (vln_mail_core_srv_conf_t *)
               vln_pcalloc(cf->pool, sizeof(vln_mail_core_srv_conf_t));
    if (cscf == NULL) {
        return NULL;
    }

    cscf->timeout = VLN_CONF_UNSET_MSEC;
    cscf->resolver_timeout = VLN_CONF_UNSET_MSEC;
    cscf->max_errors = VLN_CONF_UNSET_UINT;
    // Null cannot serve as the unset mark here, because it is the value stored for `resolver off`.
    cscf->resolver = (vln_resolver_t *) VLN_CONF_UNSET_PTR;

    // The position is kept for messages issued after the parser has moved on, such as a missing
    // protocol found during the merge. Without a configuration file both fields stay zero.
    if (cf->conf_file) {
        cscf->file_name = cf->conf_file->file.name.data;
        cscf->line = cf->conf_file->line;
    }

    return cscf;
}


// parent is the mail level and child one server. A value set in the server wins, then the
// parent's, then the default: with no `timeout` in the server and 20000 ms at the mail level the
// result is 20000, and with neither it is 60000.
static char *
vln_mail_core_merge_srv_conf(vln_conf_t *cf, void *parent, void *child)
{
    vln_mail_core_srv_conf_t  *prev, *conf;

    prev = (vln_mail_core_srv_conf_t *) parent;
    conf = (vln_mail_core_srv_conf_t *) child;

    vln_conf_merge_msec_value(conf->timeout, prev->timeout, 60000);
    vln_conf_merge_msec_value(conf->resolver_timeout, prev->resolver_timeout,
                              30000);
    vln_conf_merge_uint_value(conf->max_errors, prev->max_errors, 5);

    vln_conf_merge_str_value(conf->server_name, prev->server_name, "");

    // An empty name after the merge means neither level gave one, or one was given as an empty
    // string; both cases take the host name.
    if (conf->server_name.len == 0) {
        conf->server_name = cf->cycle->hostname;
    }

    // The protocol is not inherited from the parent. It is checked here rather than in `listen`
    // because `protocol` may come after `listen` in the block, so only the finished server shows
    // whether either of them set it.
    if (conf->protocol == NULL) {
        vln_log_error(VLN_LOG_EMERG, cf->log, 0,
                      "unknown mail protocol for server in %s:%ui",
                      conf->file_name, conf->line);
        return VLN_CONF_ERROR;
    }

    // After this step error_log is not null, which vln_mail_init_connection depends on when it
    // copies fields from it without a check.
    if (conf->error_log == NULL) {
        conf->error_log = prev->error_log ? prev->error_log
                                          : &cf->cycle->new_log;
    }

    // The merge replaces the unset marker, so later code sees a resolver or null. A null stored by
    // `off` is not the marker, so it holds against a resolver set at the mail level.
    vln_conf_merge_ptr_value(conf->resolver, prev->resolver, NULL);

    return VLN_CONF_OK;
}


// Builds the server's context, lets the modules create their settings in it, registers the server,
// and only then parses the block. The order matters: the directives inside the block write into
// the configurations created here.
static char *
vln_mail_core_server(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    char                       *rv;
    void                       *mconf;
    vln_uint_t                  m;
    vln_conf_t                  pcf;
    vln_module_t              **modules;
    vln_mail_module_t          *module;
    vln_mail_conf_ctx_t        *ctx, *mail_ctx;
    vln_mail_core_srv_conf_t   *cscf, **cscfp;
    vln_mail_core_main_conf_t  *cmcf;

    (void) cmd;
    (void) conf;

    ctx = (vln_mail_conf_ctx_t *) vln_pcalloc(cf->pool,
                                              sizeof(vln_mail_conf_ctx_t));
    if (ctx == NULL) {
        return VLN_CONF_ERROR;
    }

    mail_ctx = (vln_mail_conf_ctx_t *) cf->ctx;
    // The main configurations are shared, not copied, so that a `listen` inside this server adds
    // to the same address list as those of the other servers.
    ctx->main_conf = mail_ctx->main_conf;

    // The array is zeroed, so the slot of a module without create_srv_conf stays null.
    ctx->srv_conf = (void **) vln_pcalloc(cf->pool,
                                          sizeof(void *)
                                          * vln_mail_max_module);
    if (ctx->srv_conf == NULL) {
        return VLN_CONF_ERROR;
    }

    modules = cf->cycle->modules;

    for (m = 0; modules[m]; m++) {
        // The type has to be tested before the cast below, since modules of other types keep a
        // different structure in ctx.
        if (modules[m]->type != VLN_MAIL_MODULE || modules[m]->ctx == NULL) {
            continue;
        }

        module = (vln_mail_module_t *) modules[m]->ctx;

        if (module->create_srv_conf) {
            mconf = module->create_srv_conf(cf);
            if (mconf == NULL) {
                return VLN_CONF_ERROR;
            }

            ctx->srv_conf[modules[m]->ctx_index] = mconf;
        }
    }

    cscf = (vln_mail_core_srv_conf_t *)
               ctx->srv_conf[vln_mail_core_module.ctx_index];
    // The link back from the core settings lets code that walks cmcf->servers reach the other
    // modules' settings for the same server.
    cscf->ctx = ctx;

    cmcf = (vln_mail_core_main_conf_t *)
               ctx->main_conf[vln_mail_core_module.ctx_index];

    cscfp = (vln_mail_core_srv_conf_t **) vln_array_push(&cmcf->servers);
    if (cscfp == NULL) {
        return VLN_CONF_ERROR;
    }

    *cscfp = cscf;

    // The whole parser state is saved and put back after the nested parse, on failure as well. If
    // ctx or cmd_type stayed changed, directives after the closing brace would be treated as part
    // of this server.
    pcf = *cf;
    cf->ctx = ctx;
    cf->cmd_type = VLN_MAIL_SRV_CONF;

    rv = vln_conf_parse(cf, NULL);

    *cf = pcf;

    // The check runs only when the block parsed without error, so a failure inside it is not
    // followed by a second message about `listen`.
    if (rv == VLN_CONF_OK && !cscf->listen) {
        vln_log_error(VLN_LOG_EMERG, cf->log, 0,
                      "no \"listen\" is defined for server in %s:%ui",
                      cscf->file_name, cscf->line);
        return VLN_CONF_ERROR;
    }

    return rv;
}


/* rcvbuf= and sndbuf=: a size that fits the field. */
static char *
vln_mail_listen_buffer(vln_conf_t *cf, vln_str_t *value, int *field,
    const char *what)
{
    ssize_t    size;
    vln_str_t  s;

    // Both "rcvbuf=" and "sndbuf=" are 7 characters long, and the caller has already matched one
    // of them, so the length cannot wrap below zero. For "rcvbuf=64k" the part handed on is "64k",
    // with length 3.
    s.len = value->len - 7;
    s.data = value->data + 7;

    size = vln_parse_size(&s);

    // The upper limit keeps the cast to int exact: 2147483647 is accepted and 2147483648 is
    // refused.
    if (size == VLN_ERROR || size > INT32_MAX) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "invalid %s \"%V\"", what, value);
        return VLN_CONF_ERROR;
    }

    *field = (int) size;

    return VLN_CONF_OK;
}


/* One parameter after the address. */
static char *
vln_mail_listen_param(vln_conf_t *cf, vln_str_t *value,
    vln_mail_listen_t *ls)
{
    vln_int_t             n;
    vln_mail_ssl_conf_t  *sslcf;

    // The flag is also raised by backlog=, rcvbuf=, sndbuf=, ipv6only= and so_keepalive=, so
    // giving one of those has the same effect on ls->bind as writing `bind` beside it.
    if (vln_mail_param_is(value, "bind")) {
        ls->bind = 1;
        return VLN_CONF_OK;
    }

    if (vln_mail_param_starts(value, "backlog=")) {
        n = vln_atoi(value->data + 8, value->len - 8);

        // Zero is refused along with unparsable numbers. For "backlog=511" the 8 characters of the
        // prefix are skipped and n is 511.
        if (n == VLN_ERROR || n == 0 || n > INT32_MAX) {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                               "invalid backlog \"%V\"", value);
            return VLN_CONF_ERROR;
        }

        ls->backlog = (int) n;
        ls->bind = 1;
        return VLN_CONF_OK;
    }

    if (vln_mail_param_starts(value, "rcvbuf=")) {
        ls->bind = 1;
        return vln_mail_listen_buffer(cf, value, &ls->rcvbuf, "rcvbuf");
    }

    if (vln_mail_param_starts(value, "sndbuf=")) {
        ls->bind = 1;
        return vln_mail_listen_buffer(cf, value, &ls->sndbuf, "sndbuf");
    }

    // The prefix takes in the letter "o", so "ipv6only=old" gets the specific message below, while
    // "ipv6only=yes" does not enter this branch and ends in the general "invalid parameter" error.
    if (vln_mail_param_starts(value, "ipv6only=o")) {
        if (vln_mail_param_is(value, "ipv6only=on")) {
            ls->ipv6only = 1;

        } else if (vln_mail_param_is(value, "ipv6only=off")) {
            ls->ipv6only = 0;

        } else {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                               "invalid ipv6only flags \"%s\"",
                               value->data + 9);
            return VLN_CONF_ERROR;
        }

        ls->bind = 1;
        return VLN_CONF_OK;
    }

    // The parameter is reported but not refused: parsing goes on and nothing is recorded in ls.
    if (vln_mail_param_is(value, "multipath")) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "multipath is not supported "
                           "on this platform, ignored");
        return VLN_CONF_OK;
    }

    if (vln_mail_param_is(value, "ssl")) {
        ls->ssl = 1;

        // This writes into another module's settings for the same server. It finds them through
        // cf->ctx, which vln_mail_core_server has pointed at the server being parsed. The file and
        // line recorded are those of this `listen`, and a later one with `ssl` overwrites them.
        sslcf = (vln_mail_ssl_conf_t *)
                    vln_mail_conf_get_module_srv_conf(cf, vln_mail_ssl_module);
        sslcf->listen = 1;
        sslcf->file = cf->conf_file->file.name.data;
        sslcf->line = cf->conf_file->line;
        return VLN_CONF_OK;
    }

    if (vln_mail_param_starts(value, "so_keepalive=")) {

        // Three states are stored: 1 for on, 2 for off, and the 0 left from the cleared template
        // when the parameter is absent, so "off" stays distinct from "not given".
        if (vln_mail_param_is(value, "so_keepalive=on")) {
            ls->so_keepalive = 1;

        } else if (vln_mail_param_is(value, "so_keepalive=off")) {
            ls->so_keepalive = 2;

        } else {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                               "the \"so_keepalive\" parameter accepts "
                               "only \"on\" or \"off\" on this platform");
            return VLN_CONF_ERROR;
        }

        ls->bind = 1;
        return VLN_CONF_OK;
    }

    if (vln_mail_param_is(value, "proxy_protocol")) {
        ls->proxy_protocol = 1;
        return VLN_CONF_OK;
    }

    vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                       "invalid parameter \"%V\"", value);
    return VLN_CONF_ERROR;
}


/* The protocol whose default ports hold port, the last one in module
 * order; null when none does. */
static vln_mail_protocol_t *
vln_mail_protocol_by_port(vln_conf_t *cf, in_port_t port)
{
    vln_uint_t            m, p;
    vln_module_t        **modules;
    vln_mail_module_t    *module;
    vln_mail_protocol_t  *found;

    found = NULL;
    modules = cf->cycle->modules;

    for (m = 0; modules[m]; m++) {
        if (modules[m]->type != VLN_MAIL_MODULE || modules[m]->ctx == NULL) {
            continue;
        }

        module = (vln_mail_module_t *) modules[m]->ctx;

        if (module->protocol == NULL) {
            continue;
        }

        // The list of ports ends at the first zero or after four entries, whichever comes first;
        // the bound is tested before the element is read. With ports 143, 993, 0, 0 two are
        // compared. The search goes on after a match, which is why a later module replaces an
        // earlier one.
        for (p = 0; p < 4 && module->protocol->port[p]; p++) {
            if (module->protocol->port[p] == port) {
                found = module->protocol;
            }
        }
    }

    return found;
}


// Resolves the address, gathers the parameters once in a template, and then adds one entry for
// each distinct address. An error can leave entries already pushed in the list, so it has to end
// the configuration load.
static char *
vln_mail_core_listen(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    char                       *rv;
    vln_str_t                  *value;
    vln_url_t                   u;
    vln_uint_t                  i, n, first;
    vln_mail_listen_t          *ls, *als, proto;
    vln_mail_core_srv_conf_t   *cscf;
    vln_mail_core_main_conf_t  *cmcf;

    (void) cmd;

    cscf = (vln_mail_core_srv_conf_t *) conf;
    cscf->listen = 1;

    value = (vln_str_t *) cf->args->elts;

    vln_memzero(&u, sizeof(vln_url_t));

    // Element 0 is the directive's own name, so the address is element 1 and the parameters start
    // at 2.
    u.url = value[1];
    u.listen = 1;

    if (vln_parse_url(cf->pool, &u) != VLN_OK) {
        // A failure that comes without a message text is returned without logging anything here.
        if (u.err) {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                               "%s in \"%V\" of the \"listen\" directive",
                               u.err, &u.url);
        }

        return VLN_CONF_ERROR;
    }

    cmcf = (vln_mail_core_main_conf_t *)
               vln_mail_conf_get_module_main_conf(cf, vln_mail_core_module);

    vln_memzero(&proto, sizeof(vln_mail_listen_t));

    proto.backlog = VLN_LISTEN_BACKLOG;
    // -1 stands for "no size given", which keeps it apart from sizes read from the parameters.
    proto.rcvbuf = -1;
    proto.sndbuf = -1;
    // This is the context of the server being parsed. It ties the address to its server, whose
    // settings a session later takes from the address's ctx.
    proto.ctx = (vln_mail_conf_ctx_t *) cf->ctx;
    proto.ipv6only = 1;

    // A protocol that is already known is kept, be it from `protocol` or from an earlier `listen`.
    // A `protocol` that comes later still overrides the guess, because its handler assigns without
    // looking at the old value. An unknown port leaves null for the merge to judge.
    if (cscf->protocol == NULL) {
        cscf->protocol = vln_mail_protocol_by_port(cf, u.port);
    }

    for (i = 2; i < cf->args->nelts; i++) {
        rv = vln_mail_listen_param(cf, &value[i], &proto);
        if (rv != VLN_CONF_OK) {
            return rv;
        }
    }

    // Marks where this directive's entries begin. A repeat among its own addresses is skipped
    // quietly, while a match with an entry below first is an error. With 3 entries present and a
    // name resolving to A, B, A, first is 3, A and B are added at 3 and 4, and the second A is
    // dropped.
    first = cmcf->listen.nelts;

    for (n = 0; n < u.naddrs; n++) {

        /* a name may resolve to the same address twice */
        for (i = 0; i < n; i++) {
            if (vln_cmp_sockaddr(u.addrs[n].sockaddr, u.addrs[n].socklen,
                                 u.addrs[i].sockaddr, u.addrs[i].socklen, 1)
                == VLN_OK)
            {
                // A plain continue would only move the inner loop to its next i, so the jump is
                // needed to leave out this address.
                goto next;
            }
        }

        ls = (vln_mail_listen_t *) vln_array_push(&cmcf->listen);
        if (ls == NULL) {
            return VLN_CONF_ERROR;
        }

        *ls = proto;

        ls->sockaddr = u.addrs[n].sockaddr;
        ls->socklen = u.addrs[n].socklen;
        ls->addr_text = u.addrs[n].name;
        ls->wildcard = vln_inet_wildcard(ls->sockaddr) ? 1 : 0;

        // The base is read after the push, so it is the array's current storage even if the push
        // had to enlarge it.
        als = (vln_mail_listen_t *) cmcf->listen.elts;

        for (i = 0; i < first; i++) {
            if (vln_cmp_sockaddr(als[i].sockaddr, als[i].socklen,
                                 ls->sockaddr, ls->socklen, 1)
                == VLN_OK)
            {
                vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                                   "duplicate \"%V\" address and port pair",
                                   &ls->addr_text);
                return VLN_CONF_ERROR;
            }
        }

    next:

        continue;
    }

    return VLN_CONF_OK;
}


// Takes the first module whose protocol name has the same length and the same bytes, so "imap"
// does not match "imaps" and letter case counts. The result replaces whatever `listen` guessed
// from the port.
static char *
vln_mail_core_protocol(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_str_t                 *value;
    vln_uint_t                 m;
    vln_module_t             **modules;
    vln_mail_module_t         *module;
    vln_mail_core_srv_conf_t  *cscf;

    (void) cmd;

    cscf = (vln_mail_core_srv_conf_t *) conf;
    value = (vln_str_t *) cf->args->elts;
    modules = cf->cycle->modules;

    for (m = 0; modules[m]; m++) {
        if (modules[m]->type != VLN_MAIL_MODULE || modules[m]->ctx == NULL) {
            continue;
        }

        module = (vln_mail_module_t *) modules[m]->ctx;

        if (module->protocol
            && module->protocol->name.len == value[1].len
            && vln_strncmp(module->protocol->name.data, value[1].data,
                           value[1].len)
               == 0)
        {
            cscf->protocol = module->protocol;
            return VLN_CONF_OK;
        }
    }

    vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                       "unknown protocol \"%V\"", &value[1]);
    return VLN_CONF_ERROR;
}


// When the directive is absent, error_log stays null and the merge supplies the parent's log or
// the cycle's.
static char *
vln_mail_core_error_log(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_mail_core_srv_conf_t  *cscf;

    (void) cmd;

    cscf = (vln_mail_core_srv_conf_t *) conf;

    if (vln_log_set_log(cf, &cscf->error_log) != VLN_OK) {
        return VLN_CONF_ERROR;
    }

    return VLN_CONF_OK;
}


static char *
vln_mail_core_resolver(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_str_t                 *value;
    vln_mail_core_srv_conf_t  *cscf;

    (void) cmd;

    cscf = (vln_mail_core_srv_conf_t *) conf;

    // Anything but the marker means the directive was already seen at this level. That includes an
    // earlier `off`, which left null here.
    if (cscf->resolver != VLN_CONF_UNSET_PTR) {
        return (char *) "is duplicate";
    }

    value = (vln_str_t *) cf->args->elts;

    if (vln_mail_param_is(&value[1], "off")) {
        cscf->resolver = NULL;
        return VLN_CONF_OK;
    }

    // The count leaves out the directive's name: with two arguments nelts is 3 and 2 is passed.
    cscf->resolver = vln_resolver_create(cf, &value[1], cf->args->nelts - 1);
    // The error has to be returned, because a null left in the field would otherwise read as
    // `resolver off`.
    if (cscf->resolver == NULL) {
        return VLN_CONF_ERROR;
    }

    return VLN_CONF_OK;
}
