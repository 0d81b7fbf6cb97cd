/*
 * Stream addresses: every server's listens collected by family and port,
 * and at the end of the block the server-name tables of the addresses
 * that need them and one listening socket per bound address, with the
 * table that leads a client's local address to its default server.
 */
#include "vln_stream.h"


// Works in two stages. While the configuration is read, vln_stream_add_listen files each listen
// under its port and address and adds the server to that address. At the end of the block
// vln_stream_optimize_servers sorts the addresses of each port, builds the name tables, checks for
// sockets that would collide and creates the listening sockets. The sort must come first, since
// the later steps look for the wildcard in the last place. The collected arrays come from the
// temporary pool, while what the sockets use at run time comes from the configuration's pool.
static vln_int_t vln_stream_add_address(vln_conf_t *cf,
    vln_stream_core_srv_conf_t *cscf, vln_stream_conf_port_t *port,
    vln_stream_listen_opt_t *opt);
static vln_int_t vln_stream_add_server(vln_conf_t *cf,
    vln_stream_core_srv_conf_t *cscf, vln_stream_conf_addr_t *addr,
    vln_stream_listen_opt_t *opt);
static vln_int_t vln_stream_server_names(vln_conf_t *cf,
    vln_stream_core_main_conf_t *cmcf, vln_stream_conf_addr_t *addr);
static vln_int_t vln_stream_check_sockets(vln_conf_t *cf, vln_array_t *ports);
static vln_int_t vln_stream_init_listening(vln_conf_t *cf,
    vln_stream_conf_port_t *port);


// Files one listen of server cscf. A port entry is identified by number, socket type and family
// together, so TCP and UDP on one port number, or IPv4 and IPv6, are kept apart and never share a
// socket.
vln_int_t
vln_stream_add_listen(vln_conf_t *cf, vln_stream_core_srv_conf_t *cscf,
    vln_stream_listen_opt_t *opt)
{
    in_port_t                     p;
    vln_uint_t                    i, a;
    struct sockaddr              *sa;
    vln_stream_conf_port_t       *port;
    vln_stream_conf_addr_t       *addr;
    vln_stream_core_main_conf_t  *cmcf;

    cmcf = (vln_stream_core_main_conf_t *)
               vln_stream_conf_get_module_main_conf(cf, vln_stream_core_module);

    // Created by the first listen; a null array later tells vln_stream_optimize_servers that there
    // is nothing to open.
    if (cmcf->ports == NULL) {
        cmcf->ports = vln_array_create(cf->temp_pool, 2,
                                       sizeof(vln_stream_conf_port_t));
        if (cmcf->ports == NULL) {
            return VLN_ERROR;
        }
    }

    sa = opt->sockaddr;
    p = vln_inet_get_port(sa);

    port = (vln_stream_conf_port_t *) cmcf->ports->elts;

    for (i = 0; i < cmcf->ports->nelts; i++) {

        if (p != port[i].port
            || opt->type != port[i].type
            || sa->sa_family != port[i].family)
        {
            continue;
        }

        addr = (vln_stream_conf_addr_t *) port[i].addrs.elts;

        // The port already matched above, so only the address decides here. A known address gets a
        // further server, and an unknown one is added to this port.
        for (a = 0; a < port[i].addrs.nelts; a++) {
            if (vln_cmp_sockaddr(opt->sockaddr, opt->socklen,
                                 addr[a].opt.sockaddr, addr[a].opt.socklen, 0)
                == VLN_OK)
            {
                return vln_stream_add_server(cf, cscf, &addr[a], opt);
            }
        }

        return vln_stream_add_address(cf, cscf, &port[i], opt);
    }

    // The push may move the array, so the pointer it returns is the one to use from here on.
    port = (vln_stream_conf_port_t *) vln_array_push(cmcf->ports);
    if (port == NULL) {
        return VLN_ERROR;
    }

    port->family = sa->sa_family;
    port->type = opt->type;
    port->port = p;

    if (vln_array_init(&port->addrs, cf->temp_pool, 4,
                       sizeof(vln_stream_conf_addr_t))
        != VLN_OK)
    {
        return VLN_ERROR;
    }

    return vln_stream_add_address(cf, cscf, port, opt);
}


// Enters an address with its first server. That server is the default until a later listen claims
// the role explicitly, so every address has a default.
static vln_int_t
vln_stream_add_address(vln_conf_t *cf, vln_stream_core_srv_conf_t *cscf,
    vln_stream_conf_port_t *port, vln_stream_listen_opt_t *opt)
{
    vln_stream_conf_addr_t       *addr;
    vln_stream_core_srv_conf_t  **server;

    addr = (vln_stream_conf_addr_t *) vln_array_push(&port->addrs);
    if (addr == NULL) {
        return VLN_ERROR;
    }

    // An array push does not clear its element. Zeroed tables and counters are what
    // vln_stream_virtual_names takes for an address without names, and the protocol bookkeeping
    // starts from zero too.
    vln_memzero(addr, sizeof(vln_stream_conf_addr_t));

    addr->opt = *opt;
    addr->default_server = cscf;

    if (vln_array_init(&addr->servers, cf->temp_pool, 4,
                       sizeof(vln_stream_core_srv_conf_t *))
        != VLN_OK)
    {
        return VLN_ERROR;
    }

    server = (vln_stream_core_srv_conf_t **) vln_array_push(&addr->servers);
    if (server == NULL) {
        return VLN_ERROR;
    }

    *server = cscf;

    return VLN_OK;
}


// Packs the two flags into one number for comparison: the PROXY protocol is bit 0 and SSL is bit
// 1, so both together give 3. Each flag must be 0 or 1.
#define vln_stream_protocols(o)  ((o)->proxy_protocol | ((o)->ssl << 1))


/* Whether the listens of an address disagree on its protocols; updates
 * the address's bookkeeping. */
static vln_uint_t
vln_stream_protocols_warn(vln_stream_conf_addr_t *addr,
    vln_stream_listen_opt_t *opt, vln_uint_t protocols,
    vln_uint_t protocols_prev, vln_uint_t addr_set)
{
    // protocols belongs to the new listen, and protocols_prev is the union of all listens before
    // it. Take SSL on the first listen and a plain second one: 0 against 2 is a drop, allowed
    // once, and 0 becomes the expected value. A third plain listen matches it, but a further one
    // with SSL compares 2 with 0 and warns.
    vln_uint_t  warn;

    // The new listen has a bit that the union lacks. If it also lacks one that the union has, as
    // with 2 against 1, neither contains the other and the last condition warns.
    if ((protocols | protocols_prev) != protocols_prev) {

        /* a protocol added */

        warn = (addr_set && !opt->set)
               || addr->protocols_changed
               || (protocols | protocols_prev) != protocols;

        // The value before the addition is what later listens are expected to repeat. A plain
        // listen followed by one with options and SSL leaves 0 here, so further plain listens
        // raise no warning.
        addr->protocols = protocols_prev;
        addr->protocols_set = 1;
        addr->protocols_changed = 1;

    } else if ((protocols_prev | protocols) != protocols) {

        /* a protocol dropped */

        warn = opt->set
               || (addr->protocols_set && protocols != addr->protocols);

        // The smaller set becomes the expected one, since listens that leave their protocols to an
        // earlier listen are accepted as long as they agree with each other.
        addr->protocols = protocols;
        addr->protocols_set = 1;
        addr->protocols_changed = 1;

    } else {

        // Equal to the union, yet it may still differ from what the listens in between have
        // established.
        warn = (opt->set && addr->protocols_changed)
               || (addr->protocols_set && protocols != addr->protocols);

        addr->protocols = protocols;
        addr->protocols_set = 1;
    }

    return warn;
}


/* A further server on an address already collected. */
static vln_int_t
vln_stream_add_server(vln_conf_t *cf, vln_stream_core_srv_conf_t *cscf,
    vln_stream_conf_addr_t *addr, vln_stream_listen_opt_t *opt)
{
    vln_uint_t                    i, addr_set;
    vln_uint_t                    default_server, proxy_protocol, ssl;
    vln_uint_t                    protocols, protocols_prev;
    vln_stream_core_srv_conf_t  **server;

    server = (vln_stream_core_srv_conf_t **) addr->servers.elts;

    // One server may name an address once only; a repeat is a configuration error, not a merge.
    for (i = 0; i < addr->servers.nelts; i++) {
        if (server[i] == cscf) {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                               "a duplicate listen %V", &addr->opt.addr_text);
            return VLN_ERROR;
        }
    }

    server = (vln_stream_core_srv_conf_t **) vln_array_push(&addr->servers);
    if (server == NULL) {
        return VLN_ERROR;
    }

    *server = cscf;

    // These values are read before the address's options may be replaced below, because the
    // replacement would wipe out what earlier listens said.
    default_server = addr->opt.default_server;
    // A protocol applies to the whole address as soon as one of its listens asks for it, since
    // they share a socket and the protocol is handled before a server can be chosen by name.
    proxy_protocol = opt->proxy_protocol || addr->opt.proxy_protocol;
    ssl = opt->ssl || addr->opt.ssl;

    protocols = vln_stream_protocols(opt);
    protocols_prev = vln_stream_protocols(&addr->opt);
    addr_set = addr->opt.set;

    // Socket options can be given by one listen per address only, as there is one socket to apply
    // them to. That listen's options then replace the collected ones.
    if (opt->set) {

        if (addr->opt.set) {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                               "duplicate listen options for %V",
                               &addr->opt.addr_text);
            return VLN_ERROR;
        }

        addr->opt = *opt;
    }

    if (opt->default_server) {

        // This is the flag of the earlier listens. A server that became the default merely by
        // being first does not set it and can still be displaced.
        if (default_server) {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                               "a duplicate default server for %V",
                               &addr->opt.addr_text);
            return VLN_ERROR;
        }

        default_server = 1;
        addr->default_server = cscf;
    }

    // Differing protocols only cause a warning; the configuration goes on with the union computed
    // above.
    if (vln_stream_protocols_warn(addr, opt, protocols, protocols_prev,
                                  addr_set))
    {
        vln_conf_log_error(VLN_LOG_WARN, cf, 0,
                           "protocol options redefined for %V",
                           &addr->opt.addr_text);
    }

    // Written back last, over whatever the replacement of the options left. Without this, an
    // earlier default_server or protocol flag would be lost to a later listen that has options but
    // not that flag.
    addr->opt.default_server = default_server;
    addr->opt.proxy_protocol = proxy_protocol;
    addr->opt.ssl = ssl;

    return VLN_OK;
}


/* Bound addresses first, the wildcard last, otherwise as defined (the
 * sort is stable). */
static vln_int_t
vln_stream_cmp_conf_addrs(const void *one, const void *two)
{
    const vln_stream_conf_addr_t  *first, *second;

    first = (const vln_stream_conf_addr_t *) one;
    second = (const vln_stream_conf_addr_t *) two;

    // A port has at most one wildcard entry, because equal addresses share an entry, so the two
    // tests cannot contradict each other.
    if (first->opt.wildcard) {
        return 1;
    }

    if (second->opt.wildcard) {
        return -1;
    }

    // With first unbound and second bound the result is 1 and second moves ahead; the other way
    // round it is -1, which the signed casts make possible. Two alike give 0 and keep their order.
    return (vln_int_t) second->opt.bind - (vln_int_t) first->opt.bind;
}


// Runs after all servers have been read. Every port is sorted and checked before the first socket
// is created, so a conflict is reported with no listening entry made by this call.
vln_int_t
vln_stream_optimize_servers(vln_conf_t *cf, vln_stream_core_main_conf_t *cmcf)
{
    vln_uint_t               p, a;
    vln_stream_conf_port_t  *port;
    vln_stream_conf_addr_t  *addr;

    if (cmcf->ports == NULL) {
        return VLN_OK;
    }

    port = (vln_stream_conf_port_t *) cmcf->ports->elts;

    for (p = 0; p < cmcf->ports->nelts; p++) {

        vln_sort(port[p].addrs.elts, port[p].addrs.nelts,
                 sizeof(vln_stream_conf_addr_t), vln_stream_cmp_conf_addrs);

        addr = (vln_stream_conf_addr_t *) port[p].addrs.elts;

        for (a = 0; a < port[p].addrs.nelts; a++) {

            /* one server needs no names, unless its expressions capture */

            if (addr[a].servers.nelts > 1 || addr[a].default_server->captures) {
                // The tables must be ready before vln_stream_init_listening, which copies them
                // into the run-time structures.
                if (vln_stream_server_names(cf, cmcf, &addr[a]) != VLN_OK) {
                    return VLN_ERROR;
                }
            }
        }
    }

    if (vln_stream_check_sockets(cf, cmcf->ports) != VLN_OK) {
        return VLN_ERROR;
    }

    for (p = 0; p < cmcf->ports->nelts; p++) {
        if (vln_stream_init_listening(cf, &port[p]) != VLN_OK) {
            return VLN_ERROR;
        }
    }

    return VLN_OK;
}


/* The keys of every plain name of the address's servers; the number of
 * expression names in *nregex.  VLN_OK or VLN_ERROR after logging. */
static vln_int_t
vln_stream_server_name_keys(vln_conf_t *cf, vln_stream_conf_addr_t *addr,
    vln_hash_keys_arrays_t *ha, vln_uint_t *nregex)
{
    vln_int_t                     rc;
    vln_uint_t                    s, n;
    vln_stream_server_name_t     *name;
    vln_stream_core_srv_conf_t  **cscfp;

    cscfp = (vln_stream_core_srv_conf_t **) addr->servers.elts;

    for (s = 0; s < addr->servers.nelts; s++) {

        name = (vln_stream_server_name_t *) cscfp[s]->server_names.elts;

        for (n = 0; n < cscfp[s]->server_names.nelts; n++) {

            // Expressions cannot be looked up in a hash. They are only counted here, and
            // vln_stream_server_regex uses the number to size its array.
            if (name[n].regex) {
                (*nregex)++;
                continue;
            }

            // The flag lets names with a leading or trailing wildcard be sorted into the separate
            // arrays from which the wildcard tables are built. The server is stored as the value
            // of the key.
            rc = vln_hash_add_key(ha, &name[n].name, name[n].server,
                                  VLN_HASH_WILDCARD_KEY);

            if (rc == VLN_ERROR) {
                return VLN_ERROR;
            }

            if (rc == VLN_DECLINED) {
                vln_log_error(VLN_LOG_EMERG, cf->log, 0,
                              "invalid server name or wildcard \"%V\" on %V",
                              &name[n].name, &addr->opt.addr_text);
                return VLN_ERROR;
            }

            // A name that another server on this address already has is not fatal: the first
            // server keeps it, and the loop goes on.
            if (rc == VLN_BUSY) {
                vln_log_error(VLN_LOG_WARN, cf->log, 0,
                              "conflicting server name \"%V\" on %V, ignored",
                              &name[n].name, &addr->opt.addr_text);
            }
        }
    }

    return VLN_OK;
}


/* The expression names of the address's servers, in server and name
 * order.  VLN_OK or VLN_ERROR. */
static vln_int_t
vln_stream_server_regex(vln_conf_t *cf, vln_stream_conf_addr_t *addr,
    vln_uint_t nregex)
{
    vln_uint_t                    s, n, i;
    vln_stream_server_name_t     *name;
    vln_stream_core_srv_conf_t  **cscfp;

    addr->nregex = nregex;
    // The size comes from the count made by vln_stream_server_name_keys. Both loops must apply the
    // same test to the same names, or the copy below would write past the end. The caller does not
    // come here with a count of zero.
    addr->regex = (vln_stream_server_name_t *)
                      vln_palloc(cf->pool,
                                 nregex * sizeof(vln_stream_server_name_t));
    if (addr->regex == NULL) {
        return VLN_ERROR;
    }

    cscfp = (vln_stream_core_srv_conf_t **) addr->servers.elts;
    i = 0;

    for (s = 0; s < addr->servers.nelts; s++) {

        name = (vln_stream_server_name_t *) cscfp[s]->server_names.elts;

        for (n = 0; n < cscfp[s]->server_names.nelts; n++) {
            if (name[n].regex) {
                addr->regex[i++] = name[n];
            }
        }
    }

    return VLN_OK;
}


// Builds the exact, wildcard and expression tables of one address. A table for which there are no
// names is left empty, and vln_stream_virtual_names later checks for that.
static vln_int_t
vln_stream_server_names(vln_conf_t *cf, vln_stream_core_main_conf_t *cmcf,
    vln_stream_conf_addr_t *addr)
{
    vln_int_t               rc;
    vln_uint_t              nregex;
    vln_hash_init_t         hinit;
    vln_hash_keys_arrays_t  ha;

    vln_memzero(&ha, sizeof(vln_hash_keys_arrays_t));

    // The keys are needed only while the tables are built, so they get a pool of their own that is
    // destroyed at the end, address by address. The tables themselves are allocated from cf->pool
    // and stay.
    ha.temp_pool = vln_create_pool(16384, cf->log);
    if (ha.temp_pool == NULL) {
        return VLN_ERROR;
    }

    ha.pool = cf->pool;
    nregex = 0;
    // Preset so that each jump to done reports a failure; only the last step replaces it.
    rc = VLN_ERROR;

    if (vln_hash_keys_array_init(&ha, VLN_HASH_LARGE) != VLN_OK
        || vln_stream_server_name_keys(cf, addr, &ha, &nregex) != VLN_OK)
    {
        goto done;
    }

    // Names are hashed in lower case, so a lookup has to hash the same way to find them.
    hinit.key = vln_hash_key_lc;
    hinit.max_size = cmcf->server_names_hash_max_size;
    hinit.bucket_size = cmcf->server_names_hash_bucket_size;
    hinit.name = (char *) "server_names_hash";
    hinit.pool = cf->pool;

    // Without plain names no hash is built, and addr->hash.buckets stays null from the zeroed
    // entry.
    if (ha.keys.nelts) {
        hinit.hash = &addr->hash;
        hinit.temp_pool = NULL;

        if (vln_hash_init(&hinit, (vln_hash_key_t *) ha.keys.elts,
                          ha.keys.nelts)
            != VLN_OK)
        {
            goto done;
        }
    }

    if (vln_hash_wildcard_build(&hinit, &ha.dns_wc_head, ha.temp_pool,
                               &addr->wc_head)
        != VLN_OK
        || vln_hash_wildcard_build(&hinit, &ha.dns_wc_tail, ha.temp_pool,
                                  &addr->wc_tail)
           != VLN_OK)
    {
        goto done;
    }

    rc = nregex ? vln_stream_server_regex(cf, addr, nregex) : VLN_OK;

done:

    // Reached on success and on failure alike, so the temporary pool is not leaked when a table
    // cannot be built.
    vln_destroy_pool(ha.temp_pool);

    return rc;
}


/* Whether address a of port gets a socket of its own. */
static vln_uint_t
vln_stream_gets_socket(vln_stream_conf_port_t *port, vln_uint_t a)
{
    // Must give the same answer as the loop in vln_stream_init_listening, and like it needs the
    // addresses sorted.
    vln_stream_conf_addr_t  *addr;

    addr = (vln_stream_conf_addr_t *) port->addrs.elts;

    // Without a wildcard every address has a socket. With one, an unbound address is served by the
    // wildcard's socket and gets none of its own.
    return !addr[port->addrs.nelts - 1].opt.wildcard
           || addr[a].opt.bind || addr[a].opt.wildcard;
}


// Logs both addresses and returns the error, so that the caller can return the call itself.
static vln_int_t
vln_stream_socket_conflict(vln_conf_t *cf, vln_stream_conf_addr_t *covered,
    vln_stream_conf_addr_t *wildcard)
{
    vln_log_error(VLN_LOG_EMERG, cf->log, 0,
                  "\"listen %V\" cannot have its own socket beside "
                  "the wildcard %V on this platform",
                  &covered->opt.addr_text, &wildcard->opt.addr_text);

    return VLN_ERROR;
}


/*
 * Linux refuses to listen on an address and on the wildcard that covers
 * it at once, and an IPv6 wildcard that is not IPv6-only covers every
 * IPv4 address of its port.  Such sockets are refused while the
 * configuration is read instead of failing every bind at start.
 */
static vln_int_t
vln_stream_check_sockets(vln_conf_t *cf, vln_array_t *ports)
{
    vln_uint_t               p, q, a, last;
    vln_stream_conf_port_t  *port;
    vln_stream_conf_addr_t  *addr, *wc, *other;

    port = (vln_stream_conf_port_t *) ports->elts;

    for (p = 0; p < ports->nelts; p++) {

        addr = (vln_stream_conf_addr_t *) port[p].addrs.elts;
        // This cannot wrap below zero: a port entry receives an address as soon as it is created.
        last = port[p].addrs.nelts - 1;
        wc = &addr[last];

        if (!wc->opt.wildcard) {
            continue;
        }

        // An address beside the wildcard is harmless while it is unbound, as the wildcard's socket
        // takes its clients. Only one marked for its own socket collides.
        for (a = 0; a < last; a++) {
            if (addr[a].opt.bind) {
                return vln_stream_socket_conflict(cf, &addr[a], wc);
            }
        }

        // The remaining check is for an IPv6 wildcard that also accepts IPv4; an IPv6-only one
        // leaves the IPv4 sockets of the port alone.
        if (port[p].family != AF_INET6 || wc->opt.ipv6only) {
            continue;
        }

        for (q = 0; q < ports->nelts; q++) {

            // Only the same port number and socket type can collide, so a UDP entry is no obstacle
            // to a TCP wildcard.
            if (port[q].family != AF_INET || port[q].port != port[p].port
                || port[q].type != port[p].type)
            {
                continue;
            }

            other = (vln_stream_conf_addr_t *) port[q].addrs.elts;

            for (a = 0; a < port[q].addrs.nelts; a++) {
                // Unbound IPv4 addresses under an IPv4 wildcard are passed over, but that wildcard
                // then has a socket itself and is the one reported.
                if (vln_stream_gets_socket(&port[q], a)) {
                    return vln_stream_socket_conflict(cf, &other[a], wc);
                }
            }
        }
    }

    return VLN_OK;
}


static vln_listening_t *
vln_stream_add_listening(vln_conf_t *cf, vln_stream_conf_addr_t *addr)
{
    vln_listening_t  *ls;

    ls = vln_create_listening(cf, addr->opt.sockaddr, addr->opt.socklen);
    if (ls == NULL) {
        return NULL;
    }

    ls->addr_ntop = 1;
    // Connections accepted on this socket enter the stream code here.
    ls->handler = vln_stream_init_connection;
    ls->pool_size = 256;

    // Until vln_stream_set_log gives a connection the log of its own server, messages go to the
    // log of the address's default server.
    ls->logp = addr->default_server->error_log;
    // The handler and its data go together: this one expects the address text, whereas an accepted
    // connection later gets a session and vln_stream_log_error instead.
    ls->log.data = &ls->addr_text;
    ls->log.handler = vln_accept_log_error;

    ls->type = addr->opt.type;
    ls->backlog = addr->opt.backlog;
    ls->rcvbuf = addr->opt.rcvbuf;
    ls->sndbuf = addr->opt.sndbuf;
    ls->keepalive = addr->opt.so_keepalive;
    ls->ipv6only = addr->opt.ipv6only;
    ls->wildcard = addr->opt.wildcard;

    return ls;
}


/* The name tables of an address into *vnp, null when it has none.
 * VLN_OK or VLN_ERROR. */
static vln_int_t
vln_stream_virtual_names(vln_conf_t *cf, vln_stream_conf_addr_t *addr,
    vln_stream_virtual_names_t **vnp)
{
    vln_stream_virtual_names_t  *vn;

    *vnp = NULL;

    // Each table may be missing on its own, and a wildcard table can be a null pointer or an empty
    // hash. Only when nothing at all can match is the pointer left null.
    if (addr->hash.buckets == NULL
        && (addr->wc_head == NULL || addr->wc_head->hash.buckets == NULL)
        && (addr->wc_tail == NULL || addr->wc_tail->hash.buckets == NULL)
        && addr->nregex == 0)
    {
        return VLN_OK;
    }

    vn = (vln_stream_virtual_names_t *)
             vln_palloc(cf->pool, sizeof(vln_stream_virtual_names_t));
    if (vn == NULL) {
        return VLN_ERROR;
    }

    // The allocation is not zeroed, so each field is assigned, even those that are empty. The hash
    // is copied as a header, with its buckets shared.
    vn->names.hash = addr->hash;
    vn->names.wc_head = addr->wc_head;
    vn->names.wc_tail = addr->wc_tail;
    vn->nregex = addr->nregex;
    vn->regex = addr->regex;

    *vnp = vn;

    return VLN_OK;
}


/* The per-address table of one listening socket: addr[0..n-1]. */
static vln_int_t
vln_stream_add_addrs(vln_conf_t *cf, vln_stream_port_t *sport,
    vln_stream_conf_addr_t *addr, vln_uint_t n)
{
    vln_uint_t                   i;
    vln_stream_in_addr_t        *addrs;
    vln_stream_in6_addr_t       *addrs6;
    vln_stream_addr_conf_t      *conf;
    vln_stream_virtual_names_t  *vn;

    sport->naddrs = n;

    // All addresses of a port entry have one family, so the first decides the type of the whole
    // table. The pointer of the other family is set to null and serves as the switch in the loop
    // below.
    if (addr[0].opt.sockaddr->sa_family == AF_INET6) {
        addrs6 = (vln_stream_in6_addr_t *)
                     vln_pcalloc(cf->pool, n * sizeof(vln_stream_in6_addr_t));
        sport->addrs = addrs6;
        addrs = NULL;

    } else {
        addrs = (vln_stream_in_addr_t *)
                    vln_pcalloc(cf->pool, n * sizeof(vln_stream_in_addr_t));
        sport->addrs = addrs;
        addrs6 = NULL;
    }

    if (sport->addrs == NULL) {
        return VLN_ERROR;
    }

    // Rows keep the sorted order, which leaves the wildcard last. vln_stream_find_addr_conf
    // depends on this when it falls back to the last row without comparing it.
    for (i = 0; i < n; i++) {

        if (addrs6) {
            addrs6[i].addr6 = ((struct sockaddr_in6 *) addr[i].opt.sockaddr)
                                  ->sin6_addr;
            conf = &addrs6[i].conf;

        } else {
            addrs[i].addr = ((struct sockaddr_in *) addr[i].opt.sockaddr)
                                ->sin_addr.s_addr;
            conf = &addrs[i].conf;
        }

        if (vln_stream_virtual_names(cf, &addr[i], &vn) != VLN_OK) {
            return VLN_ERROR;
        }

        conf->default_server = addr[i].default_server;
        conf->virtual_names = vn;
        // These are the combined flags of all listens of the address, not those of its default
        // server alone.
        conf->ssl = addr[i].opt.ssl;
        conf->proxy_protocol = addr[i].opt.proxy_protocol;
    }

    return VLN_OK;
}


/* Every bound address gets a socket serving itself and the unbound
 * addresses before it; a wildcard socket serves the unbound rest. */
static vln_int_t
vln_stream_init_listening(vln_conf_t *cf, vln_stream_conf_port_t *port)
{
    vln_uint_t               i, last, bind_wildcard;
    vln_listening_t         *ls;
    vln_stream_port_t       *sport;
    vln_stream_conf_addr_t  *addr;

    addr = (vln_stream_conf_addr_t *) port->addrs.elts;
    last = port->addrs.nelts;

    // The wildcard is marked as bound so that the loop below stops at it and creates its socket,
    // even if no listen asked for that.
    if (addr[last - 1].opt.wildcard) {
        addr[last - 1].opt.bind = 1;
        bind_wildcard = 1;

    } else {
        bind_wildcard = 0;
    }

    i = 0;

    while (i < last) {

        // An unbound address is stepped over but not forgotten: it stays between addr and the next
        // bound entry and becomes a row of that entry's table.
        if (bind_wildcard && !addr[i].opt.bind) {
            i++;
            continue;
        }

        ls = vln_stream_add_listening(cf, &addr[i]);
        if (ls == NULL) {
            return VLN_ERROR;
        }

        sport = (vln_stream_port_t *) vln_palloc(cf->pool,
                                                 sizeof(vln_stream_port_t));
        if (sport == NULL) {
            return VLN_ERROR;
        }

        ls->servers = sport;

        // The table covers the entries from addr up to and including i. With A, B unbound and a
        // wildcard W, i moves to 2 and the table is A, B, W; without a wildcard i stays 0 and each
        // table has one row.
        if (vln_stream_add_addrs(cf, sport, addr, i + 1) != VLN_OK) {
            return VLN_ERROR;
        }

        // Start and length move together while i stays, so the window shrinks by one for each
        // socket. In the case of A, B, W, last drops from 3 to 2, equals i, and the loop ends.
        addr++;
        last--;
    }

    return VLN_OK;
}
