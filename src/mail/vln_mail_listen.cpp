/*
 * The end of the mail block: the listen addresses grouped by family and
 * port, and one listening socket for each address that needs its own,
 * with the table that leads a client's local address to its server.
 */
#include "vln_mail.h"


static vln_int_t vln_mail_add_ports(vln_conf_t *cf, vln_array_t *ports,
    vln_mail_listen_t *listen);
static vln_int_t vln_mail_cmp_conf_addrs(const void *one, const void *two);
static vln_int_t vln_mail_check_sockets(vln_conf_t *cf, vln_array_t *ports);
static vln_int_t vln_mail_init_port(vln_conf_t *cf,
    vln_mail_conf_port_t *port);


vln_int_t
vln_mail_optimize_servers(vln_conf_t *cf, vln_mail_core_main_conf_t *cmcf)
{
    vln_uint_t             i;
    vln_array_t            ports;
    vln_mail_listen_t     *listen;
    vln_mail_conf_port_t  *port;

    if (cmcf->listen.nelts == 0) {
        return VLN_OK;
    }

    if (vln_array_init(&ports, cf->temp_pool, 4, sizeof(vln_mail_conf_port_t))
        != VLN_OK)
    {
        return VLN_ERROR;
    }

    listen = (vln_mail_listen_t *) cmcf->listen.elts;

    for (i = 0; i < cmcf->listen.nelts; i++) {
        if (vln_mail_add_ports(cf, &ports, &listen[i]) != VLN_OK) {
            return VLN_ERROR;
        }
    }

    port = (vln_mail_conf_port_t *) ports.elts;

    for (i = 0; i < ports.nelts; i++) {
        vln_sort(port[i].addrs.elts, port[i].addrs.nelts,
                 sizeof(vln_mail_listen_t), vln_mail_cmp_conf_addrs);
    }

    if (vln_mail_check_sockets(cf, &ports) != VLN_OK) {
        return VLN_ERROR;
    }

    for (i = 0; i < ports.nelts; i++) {
        if (vln_mail_init_port(cf, &port[i]) != VLN_OK) {
            return VLN_ERROR;
        }
    }

    return VLN_OK;
}


static vln_int_t
vln_mail_add_ports(vln_conf_t *cf, vln_array_t *ports,
    vln_mail_listen_t *listen)
{
    in_port_t              p;
    vln_uint_t             i;
    vln_mail_listen_t     *ls;
    vln_mail_conf_port_t  *port;

    p = vln_inet_get_port(listen->sockaddr);

    port = (vln_mail_conf_port_t *) ports->elts;

    for (i = 0; i < ports->nelts; i++) {
        if (port[i].port == p && port[i].family == listen->sockaddr->sa_family)
        {
            port = &port[i];
            goto found;
        }
    }

    port = (vln_mail_conf_port_t *) vln_array_push(ports);
    if (port == NULL) {
        return VLN_ERROR;
    }

    port->family = listen->sockaddr->sa_family;
    port->port = p;

    if (vln_array_init(&port->addrs, cf->temp_pool, 2,
                       sizeof(vln_mail_listen_t))
        != VLN_OK)
    {
        return VLN_ERROR;
    }

found:

    ls = (vln_mail_listen_t *) vln_array_push(&port->addrs);
    if (ls == NULL) {
        return VLN_ERROR;
    }

    *ls = *listen;

    return VLN_OK;
}


/* A wildcard after any other address, bound addresses first, otherwise
 * as configured (the sort is stable). */
static vln_int_t
vln_mail_cmp_conf_addrs(const void *one, const void *two)
{
    const vln_mail_listen_t  *first, *second;

    first = (const vln_mail_listen_t *) one;
    second = (const vln_mail_listen_t *) two;

    if (first->wildcard) {
        return 1;
    }

    if (second->wildcard) {
        return -1;
    }

    if (first->bind && !second->bind) {
        return -1;
    }

    if (!first->bind && second->bind) {
        return 1;
    }

    return 0;
}


static vln_int_t
vln_mail_socket_conflict(vln_conf_t *cf, vln_mail_listen_t *covered,
    vln_mail_listen_t *wildcard)
{
    vln_log_error(VLN_LOG_EMERG, cf->log, 0,
                  "\"listen %V\" cannot have its own socket beside "
                  "the wildcard %V on this platform",
                  &covered->addr_text, &wildcard->addr_text);

    return VLN_ERROR;
}


/*
 * Linux refuses to listen on an address and on the wildcard that covers
 * it at once, and an IPv6 wildcard that is not IPv6-only covers every
 * IPv4 address of its port: such a configuration would pass a test and
 * then fail every bind at start, so it is refused here.
 */
static vln_int_t
vln_mail_check_sockets(vln_conf_t *cf, vln_array_t *ports)
{
    vln_uint_t             p, q, a, last;
    vln_mail_listen_t     *addr, *wc, *other;
    vln_mail_conf_port_t  *port;

    port = (vln_mail_conf_port_t *) ports->elts;

    for (p = 0; p < ports->nelts; p++) {

        addr = (vln_mail_listen_t *) port[p].addrs.elts;
        last = port[p].addrs.nelts - 1;
        wc = &addr[last];

        if (!wc->wildcard) {
            continue;
        }

        for (a = 0; a < last; a++) {
            if (addr[a].bind) {
                return vln_mail_socket_conflict(cf, &addr[a], wc);
            }
        }

        if (port[p].family != AF_INET6 || wc->ipv6only) {
            continue;
        }

        for (q = 0; q < ports->nelts; q++) {

            if (port[q].family != AF_INET || port[q].port != port[p].port) {
                continue;
            }

            /* the first IPv4 address of the port gets a socket */
            other = (vln_mail_listen_t *) port[q].addrs.elts;

            return vln_mail_socket_conflict(cf, &other[0], wc);
        }
    }

    return VLN_OK;
}


/* A socket for addr, logging to the server of first (the first address
 * the socket serves). */
static vln_listening_t *
vln_mail_add_listening(vln_conf_t *cf, vln_mail_listen_t *addr,
    vln_mail_listen_t *first)
{
    vln_listening_t           *ls;
    vln_mail_core_srv_conf_t  *cscf;

    ls = vln_create_listening(cf, addr->sockaddr, addr->socklen);
    if (ls == NULL) {
        return NULL;
    }

    ls->addr_ntop = 1;
    ls->handler = vln_mail_init_connection;
    ls->pool_size = 256;

    cscf = (vln_mail_core_srv_conf_t *)
               first->ctx->srv_conf[vln_mail_core_module.ctx_index];

    ls->logp = cscf->error_log;
    ls->log.data = &ls->addr_text;
    ls->log.handler = vln_accept_log_error;

    ls->backlog = addr->backlog;
    ls->rcvbuf = addr->rcvbuf;
    ls->sndbuf = addr->sndbuf;
    ls->keepalive = addr->so_keepalive;
    ls->ipv6only = addr->ipv6only;
    ls->wildcard = addr->wildcard;

    return ls;
}


static void
vln_mail_set_addr_conf(vln_mail_addr_conf_t *conf, vln_mail_listen_t *addr)
{
    conf->ctx = addr->ctx;
    conf->addr_text = addr->addr_text;
    conf->ssl = addr->ssl;
    conf->proxy_protocol = addr->proxy_protocol;
}


/* The table of a socket serving addr[0..n). */
static vln_int_t
vln_mail_add_addrs(vln_conf_t *cf, vln_mail_port_t *mport,
    vln_mail_listen_t *addr, vln_uint_t n)
{
    vln_uint_t            i;
    vln_mail_in_addr_t   *a4;
    vln_mail_in6_addr_t  *a6;

    mport->naddrs = n;

    if (addr[0].sockaddr->sa_family == AF_INET6) {
        a6 = (vln_mail_in6_addr_t *)
                 vln_pcalloc(cf->pool, n * sizeof(vln_mail_in6_addr_t));
        if (a6 == NULL) {
            return VLN_ERROR;
        }

        for (i = 0; i < n; i++) {
            a6[i].addr6 = ((struct sockaddr_in6 *) addr[i].sockaddr)
                              ->sin6_addr;
            vln_mail_set_addr_conf(&a6[i].conf, &addr[i]);
        }

        mport->addrs = a6;
        return VLN_OK;
    }

    a4 = (vln_mail_in_addr_t *)
             vln_pcalloc(cf->pool, n * sizeof(vln_mail_in_addr_t));
    if (a4 == NULL) {
        return VLN_ERROR;
    }

    for (i = 0; i < n; i++) {
        a4[i].addr = ((struct sockaddr_in *) addr[i].sockaddr)
                         ->sin_addr.s_addr;
        vln_mail_set_addr_conf(&a4[i].conf, &addr[i]);
    }

    mport->addrs = a4;

    return VLN_OK;
}


/*
 * Every bind address gets a socket serving only itself; with a wildcard
 * (which is then bound) the other addresses ride on its socket, whose
 * table lists them first and the wildcard last.  Without a wildcard
 * every address has its own socket.
 */
static vln_int_t
vln_mail_init_port(vln_conf_t *cf, vln_mail_conf_port_t *port)
{
    vln_uint_t          i, s, last, bind_wildcard;
    vln_listening_t    *ls;
    vln_mail_port_t    *mport;
    vln_mail_listen_t  *addr;

    addr = (vln_mail_listen_t *) port->addrs.elts;
    last = port->addrs.nelts;

    if (addr[last - 1].wildcard) {
        addr[last - 1].bind = 1;
        bind_wildcard = 1;

    } else {
        bind_wildcard = 0;
    }

    i = 0;
    s = 0;

    while (i < last) {

        if (bind_wildcard && !addr[s + i].bind) {
            i++;
            continue;
        }

        ls = vln_mail_add_listening(cf, &addr[s + i], &addr[s]);
        if (ls == NULL) {
            return VLN_ERROR;
        }

        mport = (vln_mail_port_t *) vln_palloc(cf->pool,
                                               sizeof(vln_mail_port_t));
        if (mport == NULL) {
            return VLN_ERROR;
        }

        ls->servers = mport;

        if (vln_mail_add_addrs(cf, mport, &addr[s], i + 1) != VLN_OK) {
            return VLN_ERROR;
        }

        s++;
        last--;
    }

    return VLN_OK;
}
