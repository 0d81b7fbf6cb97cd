/*
 * The URL parser of listen addresses, upstream servers, pass targets and
 * name servers, and name resolution at configuration time.
 */
#include "vln_core.h"


/* How a port or port range text turned out. */
typedef enum {
    // The port outputs are written only with this result.
    VLN_INET_PORT_OK = 0,
    VLN_INET_PORT_NOT_NUMBER,   /* some part is no number at all */
    VLN_INET_PORT_INVALID,      /* a number outside 1-65535 */
    VLN_INET_PORT_BAD_RANGE     /* first port above the last */
} vln_inet_port_e;


static vln_inet_port_e vln_inet_parse_port(u_char *p, u_char *last,
    vln_uint_t range, in_port_t *port, in_port_t *last_port);
static vln_int_t vln_inet_take_port(vln_url_t *u, u_char *p, u_char *last);
static vln_int_t vln_parse_inet_url(vln_pool_t *pool, vln_url_t *u);
static vln_int_t vln_parse_inet6_url(vln_pool_t *pool, vln_url_t *u);
static vln_int_t vln_inet_add_addr(vln_pool_t *pool, vln_url_t *u,
    struct sockaddr *sa, socklen_t socklen, vln_uint_t total);


// A leading "[" selects the IPv6 form, and other text is taken as IPv4 or a name. Both forms cut
// off the URI, then the port, then the host, and fill u->addrs through vln_inet_add_addr. Fields
// such as addrs, uri and wildcard are set on some paths only, so the caller should pass u zeroed
// apart from its inputs.
vln_int_t
vln_parse_url(vln_pool_t *pool, vln_url_t *u)
{
    u_char  *p;

    p = u->url.data;

    // The length is tested first because the text may be shorter than the prefix.
    if (u->url.len >= 5 && vln_strncasecmp(p, (u_char *) "unix:", 5) == 0) {
        u->err = "the unix domain sockets are not supported on this platform";
        return VLN_ERROR;
    }

    if (u->url.len && p[0] == '[') {
        return vln_parse_inet6_url(pool, u);
    }

    return vln_parse_inet_url(pool, u);
}


/*
 * "port", or with range set "port-port", in p..last.  A part that is not
 * a number is told apart from a number out of range, so that a listen
 * text can fall back from a bare port to a host name.
 */
static vln_inet_port_e
vln_inet_parse_port(u_char *p, u_char *last, vln_uint_t range,
    in_port_t *port, in_port_t *last_port)
{
    u_char     *dash;
    vln_int_t   first, second;

    dash = range ? vln_strlchr(p, last, '-') : NULL;
    // For a single port this 0 ends up in *last_port, which vln_inet_add_addr reads as no range.
    second = 0;

    if (dash) {
        second = vln_atoi(dash + 1, last - dash - 1);
        // The first number now ends before the dash, so "8000-8010" gives 8000 and 8010.
        last = dash;
    }

    first = vln_atoi(p, last - p);

    // This comes before the range checks so that a text like "8000-web" is reported as no number
    // and can still be tried as a host name.
    if (first == VLN_ERROR || second == VLN_ERROR) {
        return VLN_INET_PORT_NOT_NUMBER;
    }

    // Without a dash second is 0 and would fail this test, hence the check of dash.
    if (dash && (second < 1 || second > 65535)) {
        return VLN_INET_PORT_INVALID;
    }

    if (first < 1 || first > 65535) {
        return VLN_INET_PORT_INVALID;
    }

    if (dash && first > second) {
        return VLN_INET_PORT_BAD_RANGE;
    }

    *port = (in_port_t) first;
    *last_port = (in_port_t) second;

    return VLN_INET_PORT_OK;
}


/* The port text after a ":" in p..last into u; ranges only for listen. */
static vln_int_t
vln_inet_take_port(vln_url_t *u, u_char *p, u_char *last)
{
    switch (vln_inet_parse_port(p, last, u->listen, &u->port,
                                &u->last_port))
    {
    case VLN_INET_PORT_OK:
        u->port_text.len = last - p;
        u->port_text.data = p;
        return VLN_OK;

    case VLN_INET_PORT_BAD_RANGE:
        u->err = "invalid port range";
        return VLN_ERROR;

    // After an explicit ":" there is no host name to fall back to, so a non-number and a number
    // out of range end alike.
    default:
        u->err = "invalid port";
        return VLN_ERROR;
    }
}


// last moves left as parts are cut off. For "example.com:8080/a?b=1" it stops first at the "/",
// then at the ":", and "example.com" remains as the host. The socket address starts out as IPv4
// and is replaced if a name is resolved.
static vln_int_t
vln_parse_inet_url(vln_pool_t *pool, vln_url_t *u)
{
    u_char               *host, *port, *last, *uri, *args;
    size_t                len;
    in_addr_t             in4;
    struct sockaddr_in   *sin;

    u->socklen = sizeof(struct sockaddr_in);
    sin = &u->sockaddr.sockaddr_in;
    sin->sin_family = AF_INET;
    u->family = AF_INET;

    host = u->url.data;
    last = host + u->url.len;

    port = vln_strlchr(host, last, ':');
    uri = vln_strlchr(host, last, '/');
    args = vln_strlchr(host, last, '?');

    // A query may follow the host directly and contain a slash itself: in "host?x=/a" the URI
    // starts at the "?".
    if (args && (uri == NULL || args < uri)) {
        uri = args;
    }

    if (uri) {
        // A listen address refuses a URI even when uri_part is set.
        if (u->listen || !u->uri_part) {
            u->err = "invalid host";
            return VLN_ERROR;
        }

        u->uri.len = last - uri;
        u->uri.data = uri;

        last = uri;

        if (port && port > uri) {
            /* a colon in the URI is no port */
            port = NULL;
        }
    }

    if (port) {
        if (vln_inet_take_port(u, port + 1, last) != VLN_OK) {
            return VLN_ERROR;
        }

        sin->sin_port = htons(u->port);
        last = port;

    } else {
        // Tried before the host so that "8080" is not looked up as a name.
        if (uri == NULL && u->listen) {
            /* "8080" or "8000-8010" alone: every address, those ports */
            switch (vln_inet_parse_port(host, last, 1, &u->port,
                                        &u->last_port))
            {
            case VLN_INET_PORT_OK:
                u->port_text.len = last - host;
                u->port_text.data = host;
                // This path returns before u->host is set, so callers must go by wildcard or the
                // addresses here.
                u->wildcard = 1;

                sin->sin_port = htons(u->port);
                sin->sin_addr.s_addr = INADDR_ANY;

                return vln_inet_add_addr(pool, u, &u->sockaddr.sockaddr,
                                         u->socklen, 1);

            case VLN_INET_PORT_INVALID:
                u->err = "invalid port";
                return VLN_ERROR;

            case VLN_INET_PORT_BAD_RANGE:
                u->err = "invalid port range";
                return VLN_ERROR;

            // The text is an address or a name, such as "localhost", and goes on below with the
            // default port.
            case VLN_INET_PORT_NOT_NUMBER:
                break;
            }
        }

        u->err = NULL;
        u->no_port = 1;
        u->port = u->default_port;
        u->last_port = 0;
        sin->sin_port = htons(u->default_port);
    }

    len = last - host;

    // Reached for texts such as ":80", where nothing stands before the port.
    if (len == 0) {
        u->err = "no host";
        return VLN_ERROR;
    }

    u->host.len = len;
    u->host.data = host;

    // Only a listen address gives "*" this meaning; otherwise it is treated as a name like any
    // other.
    if (u->listen && len == 1 && *host == '*') {
        sin->sin_addr.s_addr = INADDR_ANY;
        u->wildcard = 1;
        return vln_inet_add_addr(pool, u, &u->sockaddr.sockaddr, u->socklen,
                                 1);
    }

    if (vln_inet4_addr(host, len, &in4) == VLN_OK) {
        sin->sin_addr.s_addr = in4;

        if (in4 == INADDR_ANY) {
            u->wildcard = 1;
        }

        return vln_inet_add_addr(pool, u, &u->sockaddr.sockaddr, u->socklen,
                                 1);
    }

    // Success without entries in u->addrs: host and port are ready for a later
    // vln_inet_resolve_host.
    if (u->no_resolve) {
        return VLN_OK;
    }

    if (vln_inet_resolve_host(pool, u) != VLN_OK) {
        return VLN_ERROR;
    }

    // A successful resolve has added at least one entry, so addrs[0] exists. It may be IPv6, so
    // the IPv4 family, length and socket address set at the top are all replaced. The port comes
    // along, since it was stored in the entry.
    u->family = u->addrs[0].sockaddr->sa_family;
    u->socklen = u->addrs[0].socklen;
    vln_memcpy(&u->sockaddr, u->addrs[0].sockaddr, u->addrs[0].socklen);
    u->wildcard = vln_inet_wildcard(&u->sockaddr.sockaddr);

    return VLN_OK;
}


static vln_int_t
vln_parse_inet6_url(vln_pool_t *pool, vln_url_t *u)
{
    u_char               *p, *host, *port, *last, *uri;
    size_t                len;
    struct sockaddr_in6  *sin6;

    u->socklen = sizeof(struct sockaddr_in6);
    sin6 = &u->sockaddr.sockaddr_in6;
    sin6->sin6_family = AF_INET6;

    host = u->url.data + 1;
    last = u->url.data + u->url.len;

    p = vln_strlchr(host, last, ']');

    if (p == NULL) {
        u->err = "invalid host";
        return VLN_ERROR;
    }

    port = p + 1;

    // The search starts after the bracket, so the URI and port are looked for only behind the
    // address.
    uri = vln_strlchr(port, last, '/');

    if (uri) {
        if (u->listen || !u->uri_part) {
            u->err = "invalid host";
            return VLN_ERROR;
        }

        u->uri.len = last - uri;
        u->uri.data = uri;

        last = uri;
    }

    if (port < last) {
        if (*port != ':') {
            u->err = "invalid host";
            return VLN_ERROR;
        }

        if (vln_inet_take_port(u, port + 1, last) != VLN_OK) {
            return VLN_ERROR;
        }

        sin6->sin6_port = htons(u->port);

    } else {
        u->no_port = 1;
        u->port = u->default_port;
        sin6->sin6_port = htons(u->default_port);
    }

    len = p - host;

    if (len == 0) {
        u->err = "no host";
        return VLN_ERROR;
    }

    // The host starts one byte earlier and is two longer than len, to take in the brackets. The
    // literal parser below gets only the text between them.
    u->host.len = len + 2;
    u->host.data = host - 1;

    if (vln_inet6_addr(host, len, sin6->sin6_addr.s6_addr) != VLN_OK) {
        u->err = "invalid IPv6 address";
        return VLN_ERROR;
    }

    // The test is on the parsed bytes, so "0:0:0:0:0:0:0:0" counts as well as "::".
    if (IN6_IS_ADDR_UNSPECIFIED(&sin6->sin6_addr)) {
        u->wildcard = 1;
    }

    u->family = AF_INET6;

    return vln_inet_add_addr(pool, u, &u->sockaddr.sockaddr, u->socklen, 1);
}


// Needs host, port and last_port already set in u, and u->addrs null, because the array is sized
// by the first address added and does not grow afterwards.
vln_int_t
vln_inet_resolve_host(vln_pool_t *pool, vln_url_t *u)
{
    u_char           *host;
    vln_int_t         rc;
    vln_uint_t        n;
    struct addrinfo   hints, *res, *rp;

    // getaddrinfo takes a null-terminated string, while u->host is a slice of the URL. The copy is
    // freed on both outcomes of the lookup.
    host = (u_char *) vln_alloc(u->host.len + 1, pool->log);
    if (host == NULL) {
        return VLN_ERROR;
    }

    (void) vln_cpystrn(host, u->host.data, u->host.len + 1);

    vln_memzero(&hints, sizeof(hints));
    // The zeroed family field is AF_UNSPEC, which asks for IPv4 and IPv6 together. Naming one
    // socket type keeps the resolver from repeating an address for each type.
    hints.ai_socktype = SOCK_STREAM;

    if (win32::getaddrinfo((char *) host, NULL, &hints, &res) != 0) {
        u->err = "host not found";
        vln_free(host);
        return VLN_ERROR;
    }

    vln_free(host);

    n = 0;

    // The usable results are counted first because vln_inet_add_addr needs the total when it
    // allocates the array.
    for (rp = res; rp != NULL; rp = rp->ai_next) {
        if (rp->ai_family == AF_INET || rp->ai_family == AF_INET6) {
            n++;
        }
    }

    if (n == 0) {
        u->err = "host not found";
        rc = VLN_ERROR;
        goto done;
    }

    rc = VLN_OK;

    for (rp = res; rp != NULL; rp = rp->ai_next) {

        if (rp->ai_family != AF_INET && rp->ai_family != AF_INET6) {
            continue;
        }

        if (vln_inet_add_addr(pool, u, rp->ai_addr, rp->ai_addrlen, n)
            != VLN_OK)
        {
            rc = VLN_ERROR;
            break;
        }
    }

done:

    // The entries hold their own copies of the addresses, so the list can be released after
    // success and failure alike.
    win32::freeaddrinfo(res);

    return rc;
}


/*
 * Adds one entry per port of u's port or range for the address sa; the
 * first call makes room for total addresses.
 */
static vln_int_t
vln_inet_add_addr(vln_pool_t *pool, vln_url_t *u, struct sockaddr *sa,
    socklen_t socklen, vln_uint_t total)
{
    u_char           *text;
    size_t            len;
    vln_uint_t        i, nports;
    vln_addr_t       *addr;
    struct sockaddr  *copy;

    // Both ends of the range count: 8000-8010 gives 11 ports.
    nports = u->last_port ? (vln_uint_t) u->last_port - u->port + 1 : 1;

    // Two addresses with 11 ports need 22 entries, all allocated here. The port range must
    // therefore stay the same until the last address has been added.
    if (u->addrs == NULL) {
        u->addrs = (vln_addr_t *) vln_palloc(pool,
                                     total * nports * sizeof(vln_addr_t));
        if (u->addrs == NULL) {
            return VLN_ERROR;
        }

        u->naddrs = 0;
    }

    // 21 bytes for IPv4 and 53 for IPv6, which leaves no room for a terminating null after the
    // longest text; the name must be used with its length.
    len = (sa->sa_family == AF_INET6) ? VLN_SOCKADDR_STRLEN
                                      : VLN_INET_SOCKADDR_STRLEN;

    for (i = 0; i < nports; i++) {
        copy = (struct sockaddr *) vln_palloc(pool, socklen);
        if (copy == NULL) {
            return VLN_ERROR;
        }

        vln_memcpy(copy, sa, socklen);
        // last_port is at most 65535, so the sum cannot wrap within a range.
        vln_inet_set_port(copy, (in_port_t) (u->port + i));

        text = (u_char *) vln_pnalloc(pool, len);
        if (text == NULL) {
            return VLN_ERROR;
        }

        // The entry is counted only after both allocations succeeded, so naddrs does not cover an
        // unfilled one. The ports of one address stand together in rising order.
        addr = &u->addrs[u->naddrs++];

        addr->sockaddr = copy;
        addr->socklen = socklen;
        addr->name.len = vln_sock_ntop(copy, socklen, text, len, 1);
        addr->name.data = text;
    }

    return VLN_OK;
}
