/*
 * Which address configuration a connection arrived on, and which server
 * of that address a host name selects.
 */
#include "vln_http_core_handlers.h"


// Narrows a connection down to a server in two steps: the local address picks an address
// configuration of the port, and a host name then picks a server among that address's names. The
// first step relies on the address array holding its wildcard entry last. The second tries the
// hash of names before the regular expressions and can run with a request or, for a TLS server
// name, without one.
vln_http_addr_conf_t *
vln_http_find_addr_conf(vln_connection_t *c)
{
    vln_uint_t            i;
    vln_http_port_t      *port;
    vln_http_in_addr_t   *addr;
    vln_http_in6_addr_t  *addr6;
    struct sockaddr_in   *sin;
    struct sockaddr_in6  *sin6;

    port = (vln_http_port_t *) c->listening->servers;

    if (port->naddrs > 1) {

        /* the wildcard socket: the local address tells which entry */

        if (vln_connection_local_sockaddr(c, NULL, 0) != VLN_OK) {
            return NULL;
        }

        if (c->listening->sockaddr->sa_family == AF_INET6) {
            sin6 = (struct sockaddr_in6 *) c->local_sockaddr;
            addr6 = (vln_http_in6_addr_t *) port->addrs;

            /* the last entry is the wildcard */
            for (i = 0; i < port->naddrs - 1; i++) {
                // The family is checked before the bytes are compared, as the local address may be
                // of another kind than the listening socket. With no match, i ends at naddrs - 1,
                // the wildcard entry.
                if (c->local_sockaddr->sa_family == AF_INET6
                    && vln_memcmp(&addr6[i].addr6, &sin6->sin6_addr, 16) == 0)
                {
                    break;
                }
            }

            return &addr6[i].conf;
        }

        sin = (struct sockaddr_in *) c->local_sockaddr;
        addr = (vln_http_in_addr_t *) port->addrs;

        // With three entries only 0 and 1 are compared; if neither matches, i is 2, the wildcard.
        // Both sides of the comparison are in network byte order.
        for (i = 0; i < port->naddrs - 1; i++) {
            if (c->local_sockaddr->sa_family == AF_INET
                && addr[i].addr == sin->sin_addr.s_addr)
            {
                break;
            }
        }

        return &addr[i].conf;
    }

    // A single entry needs no local address lookup, only the right element type.
    if (c->listening->sockaddr->sa_family == AF_INET6) {
        return &((vln_http_in6_addr_t *) port->addrs)[0].conf;
    }

    return &((vln_http_in_addr_t *) port->addrs)[0].conf;
}


// VLN_DECLINED means that no name matched and *cscfp is untouched, so the caller keeps its own
// default.
vln_int_t
vln_http_find_virtual_server(vln_connection_t *c,
    vln_http_virtual_names_t *virtual_names, vln_str_t *host,
    vln_http_request_t *r, vln_http_core_srv_conf_t **cscfp)
{
    vln_int_t                  rc;
    vln_uint_t                 i;
    vln_http_connection_t     *hc;
    vln_http_server_name_t    *sn;
    vln_http_core_srv_conf_t  *cscf;

    if (virtual_names == NULL) {
        return VLN_DECLINED;
    }

    cscf = (vln_http_core_srv_conf_t *)
               vln_hash_find_combined(&virtual_names->names,
                                      vln_hash_key(host->data, host->len),
                                      host->data, host->len);

    if (cscf) {
        *cscfp = cscf;
        return VLN_OK;
    }

    // An empty host is not offered to the expressions, since some could match it.
    if (host->len == 0 || virtual_names->nregex == 0) {
        return VLN_DECLINED;
    }

    sn = virtual_names->regex;

    // Expressions are tried in array order and the first match wins.
    for (i = 0; i < virtual_names->nregex; i++) {

        if (r) {
            /* the request's matcher also sets captures and named
             * variables */
            rc = vln_http_regex_exec(r, sn[i].regex, host);

        } else {
            rc = vln_http_regex_match_plain(c->log, sn[i].regex, host);
        }

        if (rc == VLN_DECLINED) {
            continue;
        }

        if (rc == VLN_OK) {

            if (r == NULL) {
                /* a TLS server name: the request that follows runs the
                 * same expression again for its captures */
                hc = (vln_http_connection_t *) c->data;
                hc->ssl_servername_regex = sn[i].regex;
            }

            *cscfp = sn[i].server;
            return VLN_OK;
        }

        // Any other result is a matcher failure and ends the search, rather than passing for a
        // mismatch.
        return VLN_ERROR;
    }

    return VLN_DECLINED;
}
