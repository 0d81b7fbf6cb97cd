/*
 * CIDR ranges and address literals with ports.
 */
#include "vln_core.h"


// Reads CIDR ranges, matches addresses against a list of them, and builds pool-held socket
// addresses from literals with or without a port. The family is found by trial, IPv4 first and
// then IPv6. vln_ptocidr stores an address with the bits outside its mask cleared, and
// vln_cidr_match depends on that. vln_parse_addr_port rests on vln_parse_addr and tries the whole
// text as a literal before it looks for a port.
static vln_int_t vln_ptocidr6(vln_cidr_t *cidr, vln_int_t shift);


vln_int_t
vln_ptocidr(vln_str_t *text, vln_cidr_t *cidr)
{
    u_char     *addr, *mask, *last;
    size_t      len;
    in_addr_t   in4;
    vln_int_t   shift;

    addr = text->data;
    last = addr + text->len;

    mask = vln_strlchr(addr, last, '/');
    len = (mask ? mask : last) - addr;

    if (vln_inet4_addr(addr, len, &in4) == VLN_OK) {
        cidr->family = AF_INET;
        cidr->u.in.addr = in4;

    } else if (vln_inet6_addr(addr, len, cidr->u.in6.addr.s6_addr)
               == VLN_OK)
    {
        cidr->family = AF_INET6;

    } else {
        return VLN_ERROR;
    }

    // No "/length" means a single address, so the mask is all ones and no address bits can fall
    // outside it.
    if (mask == NULL) {
        if (cidr->family == AF_INET) {
            cidr->u.in.mask = 0xffffffff;

        } else {
            vln_memset(cidr->u.in6.mask.s6_addr, 0xff, 16);
        }

        return VLN_OK;
    }

    mask++;

    shift = vln_atoi(mask, last - mask);
    if (shift == VLN_ERROR) {
        return VLN_ERROR;
    }

    if (cidr->family == AF_INET6) {
        return vln_ptocidr6(cidr, shift);
    }

    if (shift > 32) {
        return VLN_ERROR;
    }

    /* a shift by 32 bits is undefined, so length 0 is spelled out */
    cidr->u.in.mask = shift ? htonl((uint32_t) 0xffffffff << (32 - shift))
                            : 0;

    if (cidr->u.in.addr == (cidr->u.in.addr & cidr->u.in.mask)) {
        return VLN_OK;
    }

    cidr->u.in.addr &= cidr->u.in.mask;

    return VLN_DONE;
}


// Deals the length out at up to 8 bits per byte, clearing address bytes in the same pass. A length
// of 20 gives 8, 8, 4 and then zeros, so the mask starts ff ff f0.
static vln_int_t
vln_ptocidr6(vln_cidr_t *cidr, vln_int_t shift)
{
    u_char      *addr, *mask, byte;
    vln_int_t    rc;
    vln_uint_t   i, bits;

    if (shift > 128) {
        return VLN_ERROR;
    }

    addr = cidr->u.in6.addr.s6_addr;
    mask = cidr->u.in6.mask.s6_addr;
    rc = VLN_OK;

    for (i = 0; i < 16; i++) {
        bits = vln_min((vln_uint_t) shift, 8);
        shift -= bits;

        // The shift moves ones into the low byte, which the cast keeps: 4 bits give 0x0ff0 and so
        // 0xf0, 0 bits give 0x00 and 8 give 0xff.
        byte = (u_char) (0xff00 >> bits);
        mask[i] = byte;

        if (addr[i] != (addr[i] & byte)) {
            addr[i] &= byte;
            rc = VLN_DONE;
        }
    }

    return rc;
}


vln_int_t
vln_cidr_match(struct sockaddr *sa, vln_array_t *cidrs)
{
    u_char               *p;
    in_addr_t             in4;
    vln_uint_t            family, i, n;
    vln_cidr_t           *cidr;
    struct sockaddr_in6  *sin6;

    if (cidrs == NULL || cidrs->nelts == 0) {
        return VLN_DECLINED;
    }

    family = sa->sa_family;
    in4 = 0;
    p = NULL;

    if (family == AF_INET) {
        in4 = ((struct sockaddr_in *) sa)->sin_addr.s_addr;

    } else if (family == AF_INET6) {
        sin6 = (struct sockaddr_in6 *) sa;
        p = sin6->sin6_addr.s6_addr;

        if (IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr)) {
            family = AF_INET;
            vln_memcpy(&in4, &p[12], 4);
        }

    } else {
        return VLN_DECLINED;
    }

    cidr = (vln_cidr_t *) cidrs->elts;

    for (i = 0; i < cidrs->nelts; i++) {

        if (cidr[i].family != family) {
            continue;
        }

        if (family == AF_INET) {
            // The mask is applied to the incoming address alone. An entry with bits set outside
            // its mask could never match, so entries must be stored cleared.
            if ((in4 & cidr[i].u.in.mask) == cidr[i].u.in.addr) {
                return VLN_OK;
            }

            continue;
        }

        for (n = 0; n < 16; n++) {
            if ((p[n] & cidr[i].u.in6.mask.s6_addr[n])
                != cidr[i].u.in6.addr.s6_addr[n])
            {
                break;
            }
        }

        // n gets to 16 only when no byte differed.
        if (n == 16) {
            return VLN_OK;
        }
    }

    return VLN_DECLINED;
}


// Memory is taken only once a literal has been read, so VLN_DECLINED costs the pool nothing and
// leaves addr as it was.
vln_int_t
vln_parse_addr(vln_pool_t *pool, vln_addr_t *addr, u_char *text, size_t len)
{
    in_addr_t             in4;
    struct in6_addr       in6;
    struct sockaddr_in   *sin;
    struct sockaddr_in6  *sin6;

    if (vln_inet4_addr(text, len, &in4) == VLN_OK) {
        sin = (struct sockaddr_in *) vln_pcalloc(pool, sizeof(*sin));
        if (sin == NULL) {
            return VLN_ERROR;
        }

        sin->sin_family = AF_INET;
        sin->sin_addr.s_addr = in4;

        addr->sockaddr = (struct sockaddr *) sin;
        addr->socklen = sizeof(*sin);

        return VLN_OK;
    }

    if (vln_inet6_addr(text, len, in6.s6_addr) == VLN_OK) {
        sin6 = (struct sockaddr_in6 *) vln_pcalloc(pool, sizeof(*sin6));
        if (sin6 == NULL) {
            return VLN_ERROR;
        }

        sin6->sin6_family = AF_INET6;
        sin6->sin6_addr = in6;

        addr->sockaddr = (struct sockaddr *) sin6;
        addr->socklen = sizeof(*sin6);

        return VLN_OK;
    }

    return VLN_DECLINED;
}


vln_int_t
vln_parse_addr_port(vln_pool_t *pool, vln_addr_t *addr, u_char *text,
    size_t len)
{
    u_char     *host, *close, *colon, *port, *last;
    size_t      host_len;
    vln_int_t   rc, n;

    // The whole text goes first because a bare IPv6 address such as "::1" would otherwise be split
    // at its first colon. Refused memory also ends the call here.
    rc = vln_parse_addr(pool, addr, text, len);

    if (rc != VLN_DECLINED) {
        return rc;
    }

    last = text + len;

    if (len && text[0] == '[') {
        close = vln_strlchr(text + 1, last, ']');

        if (close == NULL) {
            return VLN_DECLINED;
        }

        host = text + 1;
        host_len = close - host;

        // The bracket ends the text, so the port stays 0. This test also ensures that close[1]
        // below lies inside the text.
        if (close == last - 1) {
            return vln_parse_addr(pool, addr, host, host_len);
        }

        if (close[1] != ':') {
            return VLN_DECLINED;
        }

        port = close + 2;

    } else {
        // The host ends at the first colon and so contains none, which means only IPv4 can pass
        // here; IPv6 with a port needs brackets.
        colon = vln_strlchr(text, last, ':');

        if (colon == NULL) {
            return VLN_DECLINED;
        }

        host = text;
        host_len = colon - text;
        port = colon + 1;
    }

    n = vln_atoi(port, last - port);

    // Checked before the host is parsed, so a bad port takes no pool memory and leaves addr unset.
    if (n < 1 || n > 65535) {
        return VLN_DECLINED;
    }

    rc = vln_parse_addr(pool, addr, host, host_len);

    if (rc != VLN_OK) {
        return rc;
    }

    vln_inet_set_port(addr->sockaddr, (in_port_t) n);

    return VLN_OK;
}
