/*
 * Network addresses: IPv4 and IPv6 literals to binary and back, socket
 * addresses as text, CIDR ranges and matching, and the URL parser behind
 * listen addresses, upstream servers, pass targets and name servers.
 *
 * Only the two Internet families exist here; local (Unix-domain)
 * sockets are not supported on this platform and are refused by name.
 */
#ifndef VLN_INET_H
#define VLN_INET_H

/* "255.255.255.255" */
#define VLN_INET_ADDRSTRLEN   (sizeof("255.255.255.255") - 1)
/* the longest IPv6 text with a dotted tail */
#define VLN_INET6_ADDRSTRLEN                                                  \
    (sizeof("ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255") - 1)
/* any socket address with its port: "[" IPv6 "]:65535" */
#define VLN_SOCKADDR_STRLEN   (VLN_INET6_ADDRSTRLEN + sizeof("[]:65535") - 1)
/* an IPv4 address with its port */
#define VLN_INET_SOCKADDR_STRLEN  (VLN_INET_ADDRSTRLEN + sizeof(":65535") - 1)

/* Room for a socket address of either family. */
typedef union {
    struct sockaddr           sockaddr;
    struct sockaddr_in        sockaddr_in;
    struct sockaddr_in6       sockaddr_in6;
} vln_sockaddr_t;

#define VLN_SOCKADDRLEN       sizeof(vln_sockaddr_t)

typedef struct {
    in_addr_t                 addr;       /* network order */
    in_addr_t                 mask;       /* network order */
} vln_in_cidr_t;

typedef struct {
    struct in6_addr           addr;
    struct in6_addr           mask;
} vln_in6_cidr_t;

typedef struct {
    vln_uint_t                family;
    union {
        vln_in_cidr_t         in;
        vln_in6_cidr_t        in6;
    } u;
} vln_cidr_t;

/* A socket address and its text with the port. */
typedef struct {
    struct sockaddr          *sockaddr;
    socklen_t                 socklen;
    vln_str_t                 name;
} vln_addr_t;

/*
 * A URL to parse.  The caller sets url, default_port and the option bits
 * listen, uri_part and no_resolve; the parser fills the rest.
 */
typedef struct {
    vln_str_t                 url;
    vln_str_t                 host;       /* IPv6 with its brackets */
    vln_str_t                 port_text;  /* a range as written, whole */
    vln_str_t                 uri;        /* from the first "/" (or "?") */

    in_port_t                 port;       /* default_port when none given */
    in_port_t                 default_port;
    in_port_t                 last_port;  /* end of a listen range, or 0 */
    int                       family;

    unsigned                  listen:1;     /* ranges, "*", bare ports */
    unsigned                  uri_part:1;   /* a URI may follow the host */
    unsigned                  no_resolve:1; /* leave names unresolved */

    unsigned                  no_port:1;    /* set: no port was given */
    unsigned                  wildcard:1;   /* set: 0.0.0.0 or :: */

    socklen_t                 socklen;
    vln_sockaddr_t            sockaddr;   /* the first address */

    vln_addr_t               *addrs;      /* one per address and port */
    vln_uint_t                naddrs;

    const char               *err;        /* static text, or null */
} vln_url_t;


/*
 * Dotted-decimal IPv4 in len bytes into *addr (network order): exactly
 * four octets of at most 255, an empty octet counting as 0.  VLN_OK or
 * VLN_ERROR.  The parsers below use this form, which, unlike
 * vln_inet_addr, tells 255.255.255.255 from a bad text.
 */
vln_int_t vln_inet4_addr(u_char *text, size_t len, in_addr_t *addr);

/* As vln_inet4_addr: the address, or INADDR_NONE for a bad text. */
in_addr_t vln_inet_addr(u_char *text, size_t len);

/*
 * IPv6 text in len bytes into the 16 bytes at addr: groups of 1 to 4 hex
 * digits separated by ":", one "::" standing for at least one zero
 * group, and an optional dotted IPv4 tail in place of the last two
 * groups.  VLN_OK, or VLN_ERROR with addr's contents undefined.
 */
vln_int_t vln_inet6_addr(u_char *text, size_t len, u_char *addr);

/*
 * The text of the 16-byte address p in text: lower-case hex without
 * leading zeros, the longest run of two or more zero groups (the first
 * of equal runs) written as "::", and IPv4-mapped and IPv4-compatible
 * forms with a dotted tail.  The length written, or 0 (nothing written)
 * when len is below VLN_INET6_ADDRSTRLEN.
 */
size_t vln_inet6_ntop(u_char *p, u_char *text, size_t len);

/*
 * The text of an address of the given family (addr: in_addr or in6_addr)
 * in at most len bytes: the length written, 0 for another family.
 */
size_t vln_inet_ntop(int family, void *addr, u_char *text, size_t len);

/*
 * The text of a socket address, with ":port" (IPv6 in brackets) when
 * with_port is set, in at most len bytes; the length written.  IPv4
 * text is cut at len; IPv6 text needs VLN_INET6_ADDRSTRLEN bytes (0
 * otherwise) and VLN_SOCKADDR_STRLEN to keep its port whole.  0 for
 * another family.
 */
size_t vln_sock_ntop(struct sockaddr *sa, socklen_t socklen, u_char *text,
    size_t len, vln_uint_t with_port);

/*
 * "address" or "address/length" of either family into cidr, the mask in
 * network order.  VLN_OK; VLN_DONE when address bits outside the mask
 * were set and have been cleared (callers warn "low address bits of %V
 * are meaningless"); VLN_ERROR for a bad address or length.
 */
vln_int_t vln_ptocidr(vln_str_t *text, vln_cidr_t *cidr);

/*
 * VLN_OK when sa lies in one of the CIDRs of the array (of vln_cidr_t),
 * tried in order; an IPv4-mapped IPv6 address is matched as IPv4.
 * VLN_DECLINED otherwise, and for an empty or null array.
 */
vln_int_t vln_cidr_match(struct sockaddr *sa, vln_array_t *cidrs);

/*
 * An IPv4 or IPv6 literal into addr: a zeroed socket address of the
 * family from the pool, port 0; addr->name is left alone.  VLN_OK,
 * VLN_DECLINED when the text is no literal, VLN_ERROR when memory is
 * refused.
 */
vln_int_t vln_parse_addr(vln_pool_t *pool, vln_addr_t *addr, u_char *text,
    size_t len);

/*
 * As vln_parse_addr, also taking "ipv4:port", "[ipv6]:port" and
 * "[ipv6]"; a port must be 1 to 65535.  Any other form: VLN_DECLINED.
 */
vln_int_t vln_parse_addr_port(vln_pool_t *pool, vln_addr_t *addr,
    u_char *text, size_t len);

/*
 * Parses u->url into host, port (or listen port range), URI and
 * addresses, resolving names unless no_resolve is set.  VLN_OK, or
 * VLN_ERROR with u->err set to a static text for the caller to log with
 * the URL (err stays null when memory was refused).
 */
vln_int_t vln_parse_url(vln_pool_t *pool, vln_url_t *u);

/*
 * Resolves u->host (a name) and fills u->addrs with every IPv4 and IPv6
 * result, in the resolver's order, once per port of u's port or range.
 * VLN_OK, or VLN_ERROR with u->err "host not found" (null when memory
 * was refused).  Blocks: for configuration time only.
 */
vln_int_t vln_inet_resolve_host(vln_pool_t *pool, vln_url_t *u);

/*
 * VLN_OK when both addresses have the same family and address and, when
 * cmp_port is set, the same port; VLN_DECLINED otherwise (also for
 * families other than IPv4 and IPv6).
 */
vln_int_t vln_cmp_sockaddr(struct sockaddr *sa1, socklen_t slen1,
    struct sockaddr *sa2, socklen_t slen2, vln_uint_t cmp_port);

/* The port of sa in host order; 0 for another family. */
in_port_t vln_inet_get_port(struct sockaddr *sa);

/* Stores port (host order) into sa; another family is left alone. */
void vln_inet_set_port(struct sockaddr *sa, in_port_t port);

/* 1 when sa is 0.0.0.0 or ::, else 0. */
vln_uint_t vln_inet_wildcard(struct sockaddr *sa);

#endif /* VLN_INET_H */
