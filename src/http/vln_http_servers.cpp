/*
 * The end of the http block: each port's addresses in order, the server
 * name tables of the addresses that need them, and the listening
 * records with their per-address configurations.
 */
#include "vln_http_core_handlers.h"
#include "vln_event_core.h"


// Turns the addresses collected for each port into listening records. The addresses are sorted so
// that a wildcard comes last, which the later steps rely on when they look at the last element.
// Name tables are then built into the address records, conflicting sockets are refused, and
// finally each socket gets a table of the addresses it serves, with their default server, flags
// and names. The order matters because the final step copies the finished name tables. Each port
// must hold at least one address.
static vln_int_t vln_http_cmp_conf_addrs(const void *one, const void *two);
static vln_int_t vln_http_server_names(vln_conf_t *cf,
    vln_http_core_main_conf_t *cmcf, vln_http_conf_addr_t *addr);
static vln_int_t vln_http_check_sockets(vln_conf_t *cf, vln_array_t *ports);
static vln_int_t vln_http_init_listening(vln_conf_t *cf,
    vln_http_conf_port_t *port);


vln_int_t
vln_http_optimize_servers(vln_conf_t *cf, vln_http_core_main_conf_t *cmcf,
    vln_array_t *ports)
{
    vln_uint_t             p, a;
    vln_http_conf_port_t  *port;
    vln_http_conf_addr_t  *addr;

    port = (vln_http_conf_port_t *) ports->elts;

    for (p = 0; p < ports->nelts; p++) {

        vln_sort(port[p].addrs.elts, port[p].addrs.nelts,
                 sizeof(vln_http_conf_addr_t), vln_http_cmp_conf_addrs);

        addr = (vln_http_conf_addr_t *) port[p].addrs.elts;

        for (a = 0; a < port[p].addrs.nelts; a++) {

            /* one server needs no names, unless its expressions capture */

            if (addr[a].servers.nelts > 1 || addr[a].default_server->captures) {
                if (vln_http_server_names(cf, cmcf, &addr[a]) != VLN_OK) {
                    return VLN_ERROR;
                }
            }
        }
    }

    // All ports are checked before the first listening record is made, since a conflict may lie
    // between two ports of different families.
    if (vln_http_check_sockets(cf, ports) != VLN_OK) {
        return VLN_ERROR;
    }

    for (p = 0; p < ports->nelts; p++) {
        if (vln_http_init_listening(cf, &port[p]) != VLN_OK) {
            return VLN_ERROR;
        }
    }

    return VLN_OK;
}


/* Bound addresses first, the wildcard last, otherwise as defined. */
static vln_int_t
vln_http_cmp_conf_addrs(const void *one, const void *two)
{
    const vln_http_conf_addr_t  *first, *second;

    first = (const vln_http_conf_addr_t *) one;
    second = (const vln_http_conf_addr_t *) two;

    if (first->opt.wildcard) {
        return 1;
    }

    if (second->opt.wildcard) {
        return -1;
    }

    // With bind as 0 or 1, a bound first against an unbound second gives 0 - 1 = -1, which puts
    // the bound one ahead; equal flags give 0.
    return (vln_int_t) second->opt.bind - (vln_int_t) first->opt.bind;
}


/* The keys of every plain name of the address's servers; the number of
 * expression names in *nregex.  VLN_OK or VLN_ERROR after logging. */
static vln_int_t
vln_http_server_name_keys(vln_conf_t *cf, vln_http_conf_addr_t *addr,
    vln_hash_keys_arrays_t *ha, vln_uint_t *nregex)
{
    vln_int_t                   rc;
    vln_uint_t                  s, n;
    vln_http_server_name_t     *name;
    vln_http_core_srv_conf_t  **cscfp;

    cscfp = (vln_http_core_srv_conf_t **) addr->servers.elts;

    for (s = 0; s < addr->servers.nelts; s++) {

        name = (vln_http_server_name_t *) cscfp[s]->server_names.elts;

        for (n = 0; n < cscfp[s]->server_names.nelts; n++) {

            // Expressions cannot be looked up by hash, so they are counted here and gathered later
            // by the caller.
            if (name[n].regex) {
                (*nregex)++;
                continue;
            }

            // The key leads to the server that owns the name; the flag lets wildcard names be
            // sorted into arrays of their own.
            rc = vln_hash_add_key(ha, &name[n].name, name[n].server,
                                  VLN_HASH_WILDCARD_KEY);

            if (rc == VLN_ERROR) {
                return VLN_ERROR;
            }

            // A malformed name stops the configuration, while a duplicate below gives a warning
            // and the loop goes on.
            if (rc == VLN_DECLINED) {
                vln_log_error(VLN_LOG_EMERG, cf->log, 0,
                              "invalid server name or wildcard \"%V\" on %V",
                              &name[n].name, &addr->opt.addr_text);
                return VLN_ERROR;
            }

            if (rc == VLN_BUSY) {
                vln_log_error(VLN_LOG_WARN, cf->log, 0,
                              "conflicting server name \"%V\" on %V, ignored",
                              &name[n].name, &addr->opt.addr_text);
            }
        }
    }

    return VLN_OK;
}


// Builds up to four lookups for one address: exact names, leading and trailing wildcards, and
// expressions. The results live in cf->pool, the working arrays in a temporary pool that is
// destroyed on leaving.
static vln_int_t
vln_http_server_names(vln_conf_t *cf, vln_http_core_main_conf_t *cmcf,
    vln_http_conf_addr_t *addr)
{
    vln_int_t                   rc;
    vln_uint_t                  s, n, i, nregex;
    vln_hash_init_t             hinit;
    vln_hash_keys_arrays_t      ha;
    vln_http_server_name_t     *name;
    vln_http_core_srv_conf_t  **cscfp;

    vln_memzero(&ha, sizeof(vln_hash_keys_arrays_t));

    ha.temp_pool = vln_create_pool(16384, cf->log);
    // There is no pool to destroy yet, so this is the one failure that does not go through done.
    if (ha.temp_pool == NULL) {
        return VLN_ERROR;
    }

    ha.pool = cf->pool;
    nregex = 0;
    // Starts as a failure, so that an early jump to done reports an error without setting it.
    rc = VLN_ERROR;

    if (vln_hash_keys_array_init(&ha, VLN_HASH_LARGE) != VLN_OK
        || vln_http_server_name_keys(cf, addr, &ha, &nregex) != VLN_OK)
    {
        goto done;
    }

    // The key function lowers the case, so names match whatever case the client uses.
    hinit.key = vln_hash_key_lc;
    hinit.max_size = cmcf->server_names_hash_max_size;
    hinit.bucket_size = cmcf->server_names_hash_bucket_size;
    hinit.name = (char *) "server_names_hash";
    hinit.pool = cf->pool;

    // Without exact names the hash is left as it was, and vln_http_virtual_names later takes its
    // null buckets as no table.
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

    rc = VLN_OK;

    // Wildcards and exact names are complete here; without expressions the work is done.
    if (nregex == 0) {
        goto done;
    }

    addr->nregex = nregex;
    addr->regex = (vln_http_server_name_t *)
                      vln_palloc(cf->pool,
                                 nregex * sizeof(vln_http_server_name_t));
    if (addr->regex == NULL) {
        rc = VLN_ERROR;
        goto done;
    }

    // The second pass repeats the walk and the test that produced nregex, so i ends exactly at the
    // size of the array. Both must change together. The expressions keep the order of the servers
    // and of the names within them.
    cscfp = (vln_http_core_srv_conf_t **) addr->servers.elts;
    i = 0;

    for (s = 0; s < addr->servers.nelts; s++) {

        name = (vln_http_server_name_t *) cscfp[s]->server_names.elts;

        for (n = 0; n < cscfp[s]->server_names.nelts; n++) {
            if (name[n].regex) {
                addr->regex[i++] = name[n];
            }
        }
    }

// Reached on success and failure alike, so the temporary pool is released on both.
done:

    vln_destroy_pool(ha.temp_pool);

    return rc;
}


/* The addresses of a port that get a socket of their own. */
static vln_uint_t
vln_http_gets_socket(vln_http_conf_port_t *port, vln_uint_t a)
{
    vln_http_conf_addr_t  *addr;

    addr = (vln_http_conf_addr_t *) port->addrs.elts;

    // Without a wildcard at the end, each address has its own socket. With one, only bound
    // addresses and the wildcard itself do. This has to agree with the skipping rule in
    // vln_http_init_listening.
    return !addr[port->addrs.nelts - 1].opt.wildcard
           || addr[a].opt.bind || addr[a].opt.wildcard;
}


// Returns the error as well as logging it, so that callers can pass it straight on.
static vln_int_t
vln_http_socket_conflict(vln_conf_t *cf, vln_http_conf_addr_t *covered,
    vln_http_conf_addr_t *wildcard)
{
    vln_log_error(VLN_LOG_EMERG, cf->log, 0,
                  "\"listen %V\" cannot have its own socket beside "
                  "the wildcard %V on this platform",
                  &covered->opt.addr_text, &wildcard->opt.addr_text);

    return VLN_ERROR;
}


/*
 * Linux refuses to listen on an address and on the wildcard that covers
 * it at once (SO_REUSEADDR does not help once one of them listens), and
 * an IPv6 wildcard that is not IPv6-only covers every IPv4 address of
 * its port.  Such sockets are refused here, while the configuration is
 * read, instead of failing every bind at start.
 */
static vln_int_t
vln_http_check_sockets(vln_conf_t *cf, vln_array_t *ports)
{
    vln_uint_t             p, q, a, last;
    vln_http_conf_port_t  *port;
    vln_http_conf_addr_t  *addr, *wc, *other;

    port = (vln_http_conf_port_t *) ports->elts;

    for (p = 0; p < ports->nelts; p++) {

        addr = (vln_http_conf_addr_t *) port[p].addrs.elts;
        // After the sort a wildcard can only be looked for at the last index.
        last = port[p].addrs.nelts - 1;
        wc = &addr[last];

        // A port without a wildcard cannot be the covering side of a conflict. An IPv4 port of
        // this kind is still examined as the covered side in the loop over q.
        if (!wc->opt.wildcard) {
            continue;
        }

        // Unbound addresses are harmless here, because the wildcard's socket will carry them.
        for (a = 0; a < last; a++) {
            if (addr[a].opt.bind) {
                return vln_http_socket_conflict(cf, &addr[a], wc);
            }
        }

        // From here on the port is an IPv6 wildcard that also takes IPv4 connections, so the IPv4
        // ports have to be compared with it.
        if (port[p].family != AF_INET6 || wc->opt.ipv6only) {
            continue;
        }

        for (q = 0; q < ports->nelts; q++) {

            // The type must match too: a stream socket and a datagram socket may share a port
            // number.
            if (port[q].family != AF_INET || port[q].port != port[p].port
                || port[q].type != port[p].type)
            {
                continue;
            }

            other = (vln_http_conf_addr_t *) port[q].addrs.elts;

            for (a = 0; a < port[q].addrs.nelts; a++) {
                if (vln_http_gets_socket(&port[q], a)) {
                    return vln_http_socket_conflict(cf, &other[a], wc);
                }
            }
        }
    }

    return VLN_OK;
}


// Creates the record for one socket and fills it from the address's listen options and its default
// server.
static vln_listening_t *
vln_http_add_listening(vln_conf_t *cf, vln_http_conf_addr_t *addr)
{
    vln_listening_t           *ls;
    vln_iocp_conf_t           *icf;
    vln_http_core_loc_conf_t  *clcf;
    vln_http_core_srv_conf_t  *cscf;

    ls = vln_create_listening(cf, addr->opt.sockaddr, addr->opt.socklen);
    if (ls == NULL) {
        return NULL;
    }

    ls->addr_ntop = 1;
    ls->handler = vln_http_init_connection;

    // When a connection is accepted the requested name is not known yet, so pool size, buffer size
    // and log come from the default server.
    cscf = addr->default_server;
    ls->pool_size = cscf->connection_pool_size;

    clcf = (vln_http_core_loc_conf_t *)
               cscf->ctx->loc_conf[vln_http_core_module.ctx_index];

    ls->logp = clcf->error_log;
    // The log handler gets the address text as its data, so accept errors can name the socket
    // concerned.
    ls->log.data = &ls->addr_text;
    ls->log.handler = vln_accept_log_error;

    /*
     * The completion port's accept reads the first bytes with the
     * connection; not on a TLS address, whose handshake reads the socket
     * itself and would never see bytes taken before it.
     */
    icf = vln_iocp_get_conf(cf->cycle);

    // If any of these conditions fails, the buffer size stays as vln_create_listening left it.
    if (icf && icf->acceptex_read && !addr->opt.ssl) {
        ls->post_accept_buffer_size = cscf->client_header_buffer_size;
    }

    ls->type = addr->opt.type;
    ls->protocol = addr->opt.protocol;
    ls->backlog = addr->opt.backlog;
    ls->rcvbuf = addr->opt.rcvbuf;
    ls->sndbuf = addr->opt.sndbuf;
    ls->keepalive = addr->opt.so_keepalive;
    ls->ipv6only = addr->opt.ipv6only;
    ls->wildcard = addr->opt.wildcard;

    return ls;
}


// vn may be null, for an address that has no name tables.
static void
vln_http_set_addr_conf(vln_http_addr_conf_t *conf, vln_http_conf_addr_t *addr,
    vln_http_virtual_names_t *vn)
{
    conf->default_server = addr->default_server;
    conf->virtual_names = vn;
    conf->ssl = addr->opt.ssl;
    conf->http2 = addr->opt.http2;
    conf->quic = addr->opt.quic;
    conf->proxy_protocol = addr->opt.proxy_protocol;
}


/* The name tables of an address into *vnp, null when it has none.
 * VLN_OK or VLN_ERROR. */
static vln_int_t
vln_http_virtual_names(vln_conf_t *cf, vln_http_conf_addr_t *addr,
    vln_http_virtual_names_t **vnp)
{
    vln_http_virtual_names_t  *vn;

    *vnp = NULL;

    // A wildcard table may be absent or present without buckets; both count as empty. Expressions
    // alone are enough to need the structure.
    if (addr->hash.buckets == NULL
        && (addr->wc_head == NULL || addr->wc_head->hash.buckets == NULL)
        && (addr->wc_tail == NULL || addr->wc_tail->hash.buckets == NULL)
        && addr->nregex == 0)
    {
        return VLN_OK;
    }

    vn = (vln_http_virtual_names_t *)
             vln_palloc(cf->pool, sizeof(vln_http_virtual_names_t));
    if (vn == NULL) {
        return VLN_ERROR;
    }

    // The structure is copied but its buckets are shared, so the tables must be finished before
    // this point and must not be released afterwards.
    vn->names.hash = addr->hash;
    vn->names.wc_head = addr->wc_head;
    vn->names.wc_tail = addr->wc_tail;
    vn->nregex = addr->nregex;
    vn->regex = addr->regex;

    *vnp = vn;

    return VLN_OK;
}


/* The per-address table of one listening record: addr[0..n-1]. */
static vln_int_t
vln_http_add_addrs(vln_conf_t *cf, vln_http_port_t *hport,
    vln_http_conf_addr_t *addr, vln_uint_t n)
{
    vln_uint_t                 i;
    vln_http_in_addr_t        *addrs;
    vln_http_in6_addr_t       *addrs6;
    vln_http_addr_conf_t      *conf;
    vln_http_virtual_names_t  *vn;
    struct sockaddr_in        *sin;
    struct sockaddr_in6       *sin6;

    hport->naddrs = n;

    // The first address stands for the whole table, as the addresses of one port share a family.
    // Code that reads hport->addrs has to pick the element type by the same family.
    if (addr[0].opt.sockaddr->sa_family == AF_INET6) {
        addrs6 = (vln_http_in6_addr_t *)
                     vln_pcalloc(cf->pool, n * sizeof(vln_http_in6_addr_t));
        hport->addrs = addrs6;
        addrs = NULL;

    } else {
        addrs = (vln_http_in_addr_t *)
                    vln_pcalloc(cf->pool, n * sizeof(vln_http_in_addr_t));
        hport->addrs = addrs;
        addrs6 = NULL;
    }

    // One test serves both branches, as each stores its allocation in hport->addrs.
    if (hport->addrs == NULL) {
        return VLN_ERROR;
    }

    for (i = 0; i < n; i++) {

        // The pointer left null above tells which of the two layouts is being filled.
        if (addrs6) {
            sin6 = (struct sockaddr_in6 *) addr[i].opt.sockaddr;
            addrs6[i].addr6 = sin6->sin6_addr;
            conf = &addrs6[i].conf;

        } else {
            sin = (struct sockaddr_in *) addr[i].opt.sockaddr;
            // Kept in network byte order, as it stands in the socket address.
            addrs[i].addr = sin->sin_addr.s_addr;
            conf = &addrs[i].conf;
        }

        if (vln_http_virtual_names(cf, &addr[i], &vn) != VLN_OK) {
            return VLN_ERROR;
        }

        vln_http_set_addr_conf(conf, &addr[i], vn);
    }

    return VLN_OK;
}


// Makes one listening record for each socket the port needs and gives it the addresses it has to
// tell apart.
static vln_int_t
vln_http_init_listening(vln_conf_t *cf, vln_http_conf_port_t *port)
{
    vln_uint_t             i, last, bind_wildcard;
    vln_listening_t       *ls;
    vln_http_port_t       *hport;
    vln_http_conf_addr_t  *addr;

    addr = (vln_http_conf_addr_t *) port->addrs.elts;
    last = port->addrs.nelts;

    /* a wildcard socket carries every address of the port that has no
     * socket of its own */

    if (addr[last - 1].opt.wildcard) {
        // Setting bind on the wildcard gets it past the skip in the loop, so it receives the
        // socket the others depend on.
        addr[last - 1].opt.bind = 1;
        bind_wildcard = 1;

    } else {
        bind_wildcard = 0;
    }

    i = 0;

    while (i < last) {

        // With unbound B and C before a wildcard, i passes over both and stops at 2, and the
        // wildcard's record gets a table of three addresses. With no wildcard nothing is skipped,
        // and each address gets a record with a table of one.
        if (bind_wildcard && !addr[i].opt.bind) {
            i++;
            continue;
        }

        ls = vln_http_add_listening(cf, &addr[i]);
        if (ls == NULL) {
            return VLN_ERROR;
        }

        hport = (vln_http_port_t *) vln_palloc(cf->pool,
                                               sizeof(vln_http_port_t));
        if (hport == NULL) {
            return VLN_ERROR;
        }

        ls->servers = hport;

        /* this address and the unbound ones before it */
        if (vln_http_add_addrs(cf, hport, addr, i + 1) != VLN_OK) {
            return VLN_ERROR;
        }

        // The window moves on by one element while i keeps its value, so addr[i] is now the next
        // address and last still counts what remains from addr. For two addresses without a
        // wildcard, i stays 0 while last goes 2, 1, 0.
        addr++;
        last--;
    }

    return VLN_OK;
}
