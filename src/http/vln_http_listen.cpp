/*
 * The `listen` and `server_name` directives, and the collection of every
 * server's addresses into the main configuration's ports.
 */
#include "vln_http_core_handlers.h"


// Turns the directives into a tree: ports hold addresses, and addresses hold the servers that
// listen on them. A listen is parsed into one option record, which is then added for each address
// its name resolves to. vln_http_add_listen looks for the port and then the address; a new address
// gets its own entry, while a known one goes to vln_http_add_server, which merges the options.
// What an address keeps from earlier listens decides which later ones fail or draw a warning.
// Server names go separately into the server's own list.
#define vln_http_param_is(v, text)                                            \
    ((v)->len == sizeof(text) - 1                                             \
     && vln_strncmp((v)->data, text, sizeof(text) - 1) == 0)

// text must be a string literal, because sizeof counts its bytes. The length is tested first, so a
// short value is not compared past its end.
#define vln_http_param_starts(v, text)                                        \
    ((v)->len >= sizeof(text) - 1                                             \
     && vln_strncmp((v)->data, text, sizeof(text) - 1) == 0)


static char *vln_http_listen_param(vln_conf_t *cf, vln_str_t *value,
    vln_http_listen_opt_t *lsopt);
static char *vln_http_listen_buffer(vln_conf_t *cf, vln_str_t *value,
    size_t skip, int *field, const char *what);
static vln_int_t vln_http_add_address(vln_conf_t *cf,
    vln_http_core_srv_conf_t *cscf, vln_http_conf_port_t *port,
    vln_http_listen_opt_t *lsopt);
static vln_int_t vln_http_add_server(vln_conf_t *cf,
    vln_http_core_srv_conf_t *cscf, vln_http_conf_addr_t *addr,
    vln_http_listen_opt_t *lsopt);


// Parses the address and then the parameters, so that one set of options serves all the addresses
// a name resolves to. A bad parameter ends the directive before any address is added.
char *
vln_http_core_listen(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    char                      *rv;
    vln_str_t                 *value;
    vln_url_t                  u;
    vln_uint_t                 i, n;
    vln_http_listen_opt_t      lsopt;
    vln_http_core_srv_conf_t  *cscf;

    (void) cmd;

    cscf = (vln_http_core_srv_conf_t *) conf;

    cscf->listen = 1;

    value = (vln_str_t *) cf->args->elts;

    vln_memzero(&u, sizeof(vln_url_t));

    u.url = value[1];
    u.listen = 1;
    u.default_port = 80;

    if (vln_parse_url(cf->pool, &u) != VLN_OK) {
        if (u.err) {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                               "%s in \"%V\" of the \"listen\" directive",
                               u.err, &u.url);
        }

        return VLN_CONF_ERROR;
    }

    vln_memzero(&lsopt, sizeof(vln_http_listen_opt_t));

    lsopt.backlog = VLN_LISTEN_BACKLOG;
    lsopt.type = SOCK_STREAM;
    // -1 stands for a size that was not given, which the 0 left by vln_memzero could not be told
    // from.
    lsopt.rcvbuf = -1;
    lsopt.sndbuf = -1;
    lsopt.ipv6only = 1;

    // Argument 0 is the directive's name and argument 1 the address, so parameters start at 2.
    for (i = 2; i < cf->args->nelts; i++) {
        rv = vln_http_listen_param(cf, &value[i], &lsopt);
        if (rv != VLN_CONF_OK) {
            return rv;
        }
    }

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

        // Only the address fields change from pass to pass. The record can be reused because
        // vln_http_add_listen leads to a copy of it and keeps no pointer to it.
        lsopt.sockaddr = u.addrs[n].sockaddr;
        lsopt.socklen = u.addrs[n].socklen;
        lsopt.addr_text = u.addrs[n].name;
        lsopt.wildcard = vln_inet_wildcard(lsopt.sockaddr);

        if (vln_http_add_listen(cf, cscf, &lsopt) != VLN_OK) {
            return VLN_CONF_ERROR;
        }

    next:

        continue;
    }

    return VLN_CONF_OK;
}


/* One parameter after the address. */
static char *
vln_http_listen_param(vln_conf_t *cf, vln_str_t *value,
    vln_http_listen_opt_t *lsopt)
{
    u_char     *flag;
    vln_int_t   n;
    vln_str_t   s;

    if (vln_http_param_is(value, "default_server")
        || vln_http_param_is(value, "default"))
    {
        lsopt->default_server = 1;
        return VLN_CONF_OK;
    }

    // Parameters of the socket itself mark the record with set and bind. An address accepts set
    // from one listen only, while default_server, ssl, http2 and proxy_protocol leave it alone and
    // so may appear beside another listen's socket options.
    if (vln_http_param_is(value, "bind")) {
        lsopt->set = 1;
        lsopt->bind = 1;
        return VLN_CONF_OK;
    }

    if (vln_http_param_starts(value, "backlog=")) {
        // 8 is the length of "backlog=", so "backlog=511" is read from its digits on.
        n = vln_atoi(value->data + 8, value->len - 8);

        /* the field is 32 bits: a larger number is not cut down */
        if (n == VLN_ERROR || n == 0 || n > INT32_MAX) {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                               "invalid backlog \"%V\"", value);
            return VLN_CONF_ERROR;
        }

        lsopt->backlog = (int) n;
        lsopt->set = 1;
        lsopt->bind = 1;
        return VLN_CONF_OK;
    }

    if (vln_http_param_starts(value, "rcvbuf=")) {
        lsopt->set = 1;
        lsopt->bind = 1;
        return vln_http_listen_buffer(cf, value, 7, &lsopt->rcvbuf, "rcvbuf");
    }

    if (vln_http_param_starts(value, "sndbuf=")) {
        lsopt->set = 1;
        lsopt->bind = 1;
        return vln_http_listen_buffer(cf, value, 7, &lsopt->sndbuf, "sndbuf");
    }

    // Reported but not refused, so a configuration that has it still loads. The same goes for
    // deferred, reuseport and multipath below; none of them marks the record as set.
    if (vln_http_param_starts(value, "accept_filter=")) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "accept filters \"%V\" are not supported "
                           "on this platform, ignored", value);
        return VLN_CONF_OK;
    }

    if (vln_http_param_is(value, "deferred")) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "the deferred accept is not supported "
                           "on this platform, ignored");
        return VLN_CONF_OK;
    }

    // The prefix takes in the first letter of the value, so "on" leaves "n" and "off" leaves "ff".
    // A value with another first letter, as in "ipv6only=yes", does not match here and ends as an
    // invalid parameter.
    if (vln_http_param_starts(value, "ipv6only=o")) {
        flag = value->data + 10;
        s.len = value->len - 10;

        if (s.len == 1 && flag[0] == 'n') {
            lsopt->ipv6only = 1;

        } else if (s.len == 2 && flag[0] == 'f' && flag[1] == 'f') {
            lsopt->ipv6only = 0;

        } else {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                               "invalid ipv6only flags \"%s\"",
                               value->data + 9);
            return VLN_CONF_ERROR;
        }

        lsopt->set = 1;
        lsopt->bind = 1;
        return VLN_CONF_OK;
    }

    if (vln_http_param_is(value, "reuseport")) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "reuseport is not supported "
                           "on this platform, ignored");
        return VLN_CONF_OK;
    }

    if (vln_http_param_is(value, "multipath")) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "multipath is not supported "
                           "on this platform, ignored");
        return VLN_CONF_OK;
    }

    if (vln_http_param_is(value, "ssl")) {
        lsopt->ssl = 1;
        return VLN_CONF_OK;
    }

    if (vln_http_param_is(value, "http2")) {
        vln_conf_log_error(VLN_LOG_WARN, cf, 0,
                           "the \"listen ... http2\" directive "
                           "is deprecated, use "
                           "the \"http2\" directive instead");
        lsopt->http2 = 1;
        return VLN_CONF_OK;
    }

    // Unlike the parameters that are ignored, this one stops the configuration.
    if (vln_http_param_is(value, "quic")) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "the \"quic\" parameter requires "
                           "vln_http_v3_module");
        return VLN_CONF_ERROR;
    }

    if (vln_http_param_starts(value, "so_keepalive=")) {

        // Three values are in use: 0 when the parameter is absent, 1 for on and 2 for off.
        if (vln_http_param_is(value, "so_keepalive=on")) {
            lsopt->so_keepalive = 1;

        } else if (vln_http_param_is(value, "so_keepalive=off")) {
            lsopt->so_keepalive = 2;

        } else {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                               "the \"so_keepalive\" parameter accepts "
                               "only \"on\" or \"off\" on this platform");
            return VLN_CONF_ERROR;
        }

        lsopt->set = 1;
        lsopt->bind = 1;
        return VLN_CONF_OK;
    }

    if (vln_http_param_is(value, "proxy_protocol")) {
        lsopt->proxy_protocol = 1;
        return VLN_CONF_OK;
    }

    vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                       "invalid parameter \"%V\"", value);
    return VLN_CONF_ERROR;
}


/* rcvbuf= and sndbuf=: a size that fits the 32-bit field. */
static char *
vln_http_listen_buffer(vln_conf_t *cf, vln_str_t *value, size_t skip,
    int *field, const char *what)
{
    ssize_t    size;
    vln_str_t  s;

    // skip is the length of the prefix, 7 for both "rcvbuf=" and "sndbuf=".
    s.len = value->len - skip;
    s.data = value->data + skip;

    size = vln_parse_size(&s);

    // The range is tested on the wide type, before the cast to int could cut the number. A refused
    // size leaves the field at its -1.
    if (size == VLN_ERROR || size > INT32_MAX) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "invalid %s \"%V\"", what, value);
        return VLN_CONF_ERROR;
    }

    *field = (int) size;

    return VLN_CONF_OK;
}


vln_int_t
vln_http_add_listen(vln_conf_t *cf, vln_http_core_srv_conf_t *cscf,
    vln_http_listen_opt_t *lsopt)
{
    in_port_t                   p;
    vln_uint_t                  i;
    struct sockaddr            *sa;
    vln_http_conf_port_t       *port;
    vln_http_conf_addr_t       *addr;
    vln_http_core_main_conf_t  *cmcf;

    cmcf = (vln_http_core_main_conf_t *)
               vln_http_conf_get_module_main_conf(cf, vln_http_core_module);

    // Created by the first listen of the configuration; later ones find it here.
    if (cmcf->ports == NULL) {
        cmcf->ports = vln_array_create(cf->temp_pool, 2,
                                       sizeof(vln_http_conf_port_t));
        if (cmcf->ports == NULL) {
            return VLN_ERROR;
        }
    }

    sa = lsopt->sockaddr;
    p = vln_inet_get_port(sa);

    port = (vln_http_conf_port_t *) cmcf->ports->elts;

    for (i = 0; i < cmcf->ports->nelts; i++) {

        if (p != port[i].port
            || lsopt->type != port[i].type
            || sa->sa_family != port[i].family)
        {
            continue;
        }

        addr = (vln_http_conf_addr_t *) port[i].addrs.elts;

        for (vln_uint_t a = 0; a < port[i].addrs.nelts; a++) {
            if (vln_cmp_sockaddr(lsopt->sockaddr, lsopt->socklen,
                                 addr[a].opt.sockaddr, addr[a].opt.socklen, 1)
                == VLN_OK)
            {
                // Known port and known address: the server joins the others there, and its options
                // are merged with theirs.
                return vln_http_add_server(cf, cscf, &addr[a], lsopt);
            }
        }

        // The port is known but not the address. No other entry can match the same three values,
        // so the search ends here.
        return vln_http_add_address(cf, cscf, &port[i], lsopt);
    }

    // Reached when no entry matched. The three values the search compares must be filled in, or
    // later listens would not find this port.
    port = (vln_http_conf_port_t *) vln_array_push(cmcf->ports);
    if (port == NULL) {
        return VLN_ERROR;
    }

    port->family = sa->sa_family;
    port->type = lsopt->type;
    port->port = p;

    if (vln_array_init(&port->addrs, cf->temp_pool, 4,
                       sizeof(vln_http_conf_addr_t))
        != VLN_OK)
    {
        return VLN_ERROR;
    }

    return vln_http_add_address(cf, cscf, port, lsopt);
}


// The first server on an address becomes its default even without asking. opt.default_server then
// stays 0, which lets a later server with the parameter take over in vln_http_add_server.
static vln_int_t
vln_http_add_address(vln_conf_t *cf, vln_http_core_srv_conf_t *cscf,
    vln_http_conf_port_t *port, vln_http_listen_opt_t *lsopt)
{
    vln_http_conf_addr_t       *addr;
    vln_http_core_srv_conf_t  **server;

    addr = (vln_http_conf_addr_t *) vln_array_push(&port->addrs);
    if (addr == NULL) {
        return VLN_ERROR;
    }

    // The new element must start at zero, because vln_http_add_server reads the protocol fields,
    // which are not set here.
    vln_memzero(addr, sizeof(vln_http_conf_addr_t));

    // Copied by value, since the caller fills the same record again for its next address.
    addr->opt = *lsopt;
    addr->default_server = cscf;

    if (vln_array_init(&addr->servers, cf->temp_pool, 4,
                       sizeof(vln_http_core_srv_conf_t *))
        != VLN_OK)
    {
        return VLN_ERROR;
    }

    server = (vln_http_core_srv_conf_t **) vln_array_push(&addr->servers);
    if (server == NULL) {
        return VLN_ERROR;
    }

    *server = cscf;

    return VLN_OK;
}


// Packs the protocols into bits: proxy_protocol is 1, ssl 2 and http2 4, so ssl with http2 gives
// 6. The fields must hold 0 or 1 for this to work.
#define vln_http_protocols(o)                                                 \
    ((o)->proxy_protocol | ((o)->ssl << 1) | ((o)->http2 << 2))


/* A further server on an address already collected: its options, its
 * default server and the protocols the listens agree on. */
static vln_int_t
vln_http_add_server(vln_conf_t *cf, vln_http_core_srv_conf_t *cscf,
    vln_http_conf_addr_t *addr, vln_http_listen_opt_t *lsopt)
{
    vln_uint_t                  i, warn;
    vln_uint_t                  default_server, proxy_protocol, ssl, http2;
    vln_uint_t                  protocols, protocols_prev;
    vln_http_core_srv_conf_t  **server;

    server = (vln_http_core_srv_conf_t **) addr->servers.elts;

    // One server may name an address once; a second listen for it in the same server is an error,
    // whatever its options.
    for (i = 0; i < addr->servers.nelts; i++) {
        if (server[i] == cscf) {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                               "a duplicate listen %V", &addr->opt.addr_text);
            return VLN_ERROR;
        }
    }

    server = (vln_http_core_srv_conf_t **) vln_array_push(&addr->servers);
    if (server == NULL) {
        return VLN_ERROR;
    }

    *server = cscf;

    // Worked out before addr->opt may be replaced below, and written back at the end. Otherwise a
    // listen with socket options would wipe out the flags collected from earlier ones.
    default_server = addr->opt.default_server;
    proxy_protocol = lsopt->proxy_protocol || addr->opt.proxy_protocol;
    ssl = lsopt->ssl || addr->opt.ssl;
    http2 = lsopt->http2 || addr->opt.http2;

    protocols = vln_http_protocols(lsopt);
    // addr->opt holds the merged flags, so this is the union of all earlier listens on the address
    // and not just the last one.
    protocols_prev = vln_http_protocols(&addr->opt);

    // Socket options may come from one listen only, in any server. Two servers that both give
    // backlog= for the same address end here, even if the numbers agree.
    if (lsopt->set) {

        if (addr->opt.set) {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                               "duplicate listen options for %V",
                               &addr->opt.addr_text);
            return VLN_ERROR;
        }

        addr->opt = *lsopt;
    }

    // Replaces a default that came merely from being first, but not one that was asked for.
    if (lsopt->default_server) {

        if (default_server) {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                               "a duplicate default server for %V",
                               &addr->opt.addr_text);
            return VLN_ERROR;
        }

        default_server = 1;
        addr->default_server = cscf;
    }

    // True when the new listen has a bit the earlier ones lacked: ssl (2) followed by ssl with
    // http2 (6) gives 6, which differs from 2.
    if ((protocols | protocols_prev) != protocols_prev) {

        /* a protocol added */

        warn = (addr->opt.set && !lsopt->set)
               || addr->protocols_changed
               || (protocols | protocols_prev) != protocols;

        // Remembers the smaller, earlier set. After a plain listen (0) and one with ssl (2) this
        // is 0, so a third plain listen matches it and draws no warning, while a third one with
        // ssl does.
        addr->protocols = protocols_prev;
        addr->protocols_set = 1;
        addr->protocols_changed = 1;

    } else if ((protocols_prev | protocols) != protocols) {

        /* a protocol dropped */

        warn = lsopt->set
               || (addr->protocols_set && protocols != addr->protocols);

        // Later listens are measured against this smaller set, though the address itself keeps the
        // union. After ssl (2) and then a plain listen (0), another plain one stays silent.
        addr->protocols = protocols;
        addr->protocols_set = 1;
        addr->protocols_changed = 1;

    } else {

        // The same set as the union so far. It is silent unless an earlier difference was
        // recorded: after 0 and 2, another 2 is compared with the remembered 0 and warns.
        warn = (lsopt->set && addr->protocols_changed)
               || (addr->protocols_set && protocols != addr->protocols);

        addr->protocols = protocols;
        addr->protocols_set = 1;
    }

    // A warning only: the server is added and the merged flags below take effect.
    if (warn) {
        vln_conf_log_error(VLN_LOG_WARN, cf, 0,
                           "protocol options redefined for %V",
                           &addr->opt.addr_text);
    }

    // Must come last, after addr->opt has settled. A protocol that any listen asked for is thus on
    // for the whole address.
    addr->opt.default_server = default_server;
    addr->opt.proxy_protocol = proxy_protocol;
    addr->opt.ssl = ssl;
    addr->opt.http2 = http2;

    return VLN_OK;
}


// Stores each argument as one entry: the host name for $hostname, a regex for a leading '~', and
// otherwise the name in lower case. An error in one argument fails the whole directive.
char *
vln_http_core_server_name(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    u_char                    *p, *last;
    vln_str_t                 *value;
    vln_uint_t                 i;
    vln_regex_compile_t        rc;
    vln_http_server_name_t    *sn;
    vln_http_core_srv_conf_t  *cscf;

    (void) cmd;

    cscf = (vln_http_core_srv_conf_t *) conf;
    value = (vln_str_t *) cf->args->elts;

    for (i = 1; i < cf->args->nelts; i++) {

        // A leading '*' needs a dot and at least one more byte: "*.a" passes, "*." and "*a.com" do
        // not. A lone dot is refused, but ".a.com" passes.
        if ((value[i].data[0] == '*'
             && (value[i].len < 3 || value[i].data[1] != '.'))
            || (value[i].len == 1 && value[i].data[0] == '.'))
        {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                               "server name \"%V\" is invalid", &value[i]);
            return VLN_CONF_ERROR;
        }

        // The name is still taken; the warning points to something like a URL written in place of
        // a host name.
        if (vln_strlchr(value[i].data, value[i].data + value[i].len, '/')) {
            vln_conf_log_error(VLN_LOG_WARN, cf, 0,
                               "server name \"%V\" has suspicious symbols",
                               &value[i]);
        }

        sn = (vln_http_server_name_t *) vln_array_push(&cscf->server_names);
        if (sn == NULL) {
            return VLN_CONF_ERROR;
        }

        sn->regex = NULL;
        sn->server = cscf;

        // Compared without regard to case, so "$HOSTNAME" works too.
        if (value[i].len == sizeof("$hostname") - 1
            && vln_strncasecmp(value[i].data, (u_char *) "$hostname",
                               value[i].len) == 0)
        {
            /* the cycle's host name is lower case already */
            sn->name = cf->cycle->hostname;
            continue;
        }

        sn->name = value[i];

        if (value[i].data[0] != '~') {
            // Lowered in place, which changes the directive's own argument as well. A regex is
            // left as written, because lowering would turn \D into \d and change its meaning.
            vln_strlow(sn->name.data, sn->name.data, sn->name.len);
            continue;
        }

        if (value[i].len == 1) {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                               "empty regex in server name \"%V\"",
                               &value[i]);
            return VLN_CONF_ERROR;
        }

        // Drops the '~', so that both the pattern and the stored name start after it.
        value[i].len--;
        value[i].data++;

        vln_memzero(&rc, sizeof(vln_regex_compile_t));

        rc.pattern = value[i];

        // Host names are lower-cased by vln_http_validate_host before use, so a pattern with
        // capitals, such as "^WWW", could not match "www" without this option. A capital in an
        // escape like \D turns it on as well.
        for (p = value[i].data, last = p + value[i].len; p < last; p++) {
            if (*p >= 'A' && *p <= 'Z') {
                rc.options = VLN_REGEX_CASELESS;
                break;
            }
        }

        sn->regex = vln_http_regex_compile(cf, &rc);
        if (sn->regex == NULL) {
            return VLN_CONF_ERROR;
        }

        // Replaces the name stored above, which still had the '~' in front.
        sn->name = value[i];
        cscf->captures = (rc.captures > 0);
    }

    return VLN_CONF_OK;
}
