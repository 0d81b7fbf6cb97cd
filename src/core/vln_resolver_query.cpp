/*
 * DNS query messages: a 12-byte header, one question of class IN.
 */
#include "vln_resolver_internal.h"

#include <openssl/rand.h>


#define VLN_RESOLVER_HEADER   12


static u_char *vln_resolver_encode_name(u_char *p, vln_str_t *name);
static vln_int_t vln_resolver_header(vln_resolver_t *r, u_char *p);


/*
 * The question name in label form, or null when it cannot be encoded:
 * empty names and labels, labels over 63 bytes (the length byte's top
 * bits are the label type on the wire) and names over 255 encoded bytes.
 */

static u_char *
vln_resolver_encode_name(u_char *p, vln_str_t *name)
{
    size_t   len;
    u_char  *s, *end, *dot;

    if (name->len == 0 || name->len + 2 > VLN_RESOLVER_NAME_MAX) {
        return NULL;
    }

    s = name->data;
    end = s + name->len;

    for ( ;; ) {
        dot = vln_strlchr(s, end, '.');
        len = (dot ? dot : end) - s;

        if (len == 0 || len > VLN_RESOLVER_LABEL_MAX) {
            return NULL;
        }

        *p++ = (u_char) len;
        p = vln_cpymem(p, s, len);

        if (dot == NULL) {
            break;
        }

        s = dot + 1;
    }

    *p++ = '\0';

    return p;
}


/*
 * The header of a query with a fresh identifier.  Each name server keeps
 * one source port for the process's life, so the identifier is the only
 * secret against forged answers: it comes from the cryptographic random
 * source, never from rand().
 */

static vln_int_t
vln_resolver_header(vln_resolver_t *r, u_char *p)
{
    if (RAND_bytes(p, 2) != 1) {
        vln_log_error(VLN_LOG_ALERT, r->log, 0,
                      "RAND_bytes() failed for a DNS query identifier");
        return VLN_ERROR;
    }

    /* recursion desired, one question */
    p[2] = 0x01; p[3] = 0x00;
    p[4] = 0; p[5] = 1;
    p[6] = 0; p[7] = 0;
    p[8] = 0; p[9] = 0;
    p[10] = 0; p[11] = 0;

    return VLN_OK;
}


static u_char *
vln_resolver_type_class(u_char *p, vln_uint_t type)
{
    *p++ = (u_char) (type >> 8);
    *p++ = (u_char) type;
    *p++ = 0;
    *p++ = 1;

    return p;
}


vln_int_t
vln_resolver_create_name_query(vln_resolver_t *r, vln_resolver_node_t *rn,
    vln_str_t *name, vln_uint_t srv)
{
    size_t   len, nq;
    u_char   qname[VLN_RESOLVER_NAME_MAX];
    u_char  *p, *q, *end;

    end = vln_resolver_encode_name(qname, name);
    if (end == NULL) {
        return VLN_DECLINED;
    }

    len = VLN_RESOLVER_HEADER + (end - qname) + 4;

    nq = srv ? 1 : (r->ipv4 + r->ipv6);

    p = (u_char *) vln_resolver_alloc(r, len * nq);
    if (p == NULL) {
        return VLN_ERROR;
    }

    rn->qlen = (u_short) len;
    rn->query = p;
    rn->query6 = NULL;

    for (q = p; q < p + len * nq; q += len) {
        if (vln_resolver_header(r, q) != VLN_OK) {
            vln_resolver_free(r, p);
            rn->query = NULL;
            return VLN_ERROR;
        }

        vln_memcpy(q + VLN_RESOLVER_HEADER, qname, end - qname);
    }

    q = p + VLN_RESOLVER_HEADER + (end - qname);

    if (srv) {
        (void) vln_resolver_type_class(q, VLN_RESOLVE_SRV);
        return VLN_OK;
    }

    if (r->ipv4) {
        (void) vln_resolver_type_class(q, VLN_RESOLVE_A);
        q += len;
    }

    if (r->ipv6) {
        rn->query6 = r->ipv4 ? p + len : p;
        (void) vln_resolver_type_class(q, VLN_RESOLVE_AAAA);
    }

    return VLN_OK;
}


vln_int_t
vln_resolver_create_addr_query(vln_resolver_t *r, vln_resolver_node_t *rn,
    vln_resolver_addr_t *addr)
{
    u_char               *p, *d;
    size_t                len;
    vln_int_t             n;
    in_addr_t             inaddr;
    struct sockaddr_in6  *sin6;

    if (addr->sockaddr->sa_family == AF_INET6) {
        len = VLN_RESOLVER_HEADER + 64 + sizeof(".ip6.arpa.") - 1 + 4;

    } else {
        len = VLN_RESOLVER_HEADER + sizeof(".255.255.255.255.in-addr.arpa.")
              - 1 + 4;
    }

    p = (u_char *) vln_resolver_alloc(r, len);
    if (p == NULL) {
        return VLN_ERROR;
    }

    rn->query = p;
    rn->query6 = NULL;

    if (vln_resolver_header(r, p) != VLN_OK) {
        vln_resolver_free(r, p);
        rn->query = NULL;
        return VLN_ERROR;
    }

    p += VLN_RESOLVER_HEADER;

    if (addr->sockaddr->sa_family == AF_INET6) {
        sin6 = (struct sockaddr_in6 *) addr->sockaddr;

        for (n = 15; n >= 0; n--) {
            p = vln_sprintf(p, "\1%xd\1%xd",
                            (uint32_t) (sin6->sin6_addr.s6_addr[n] & 0xf),
                            (uint32_t) (sin6->sin6_addr.s6_addr[n] >> 4));
        }

        p = vln_cpymem(p, "\3ip6\4arpa\0", 10);

    } else {
        inaddr = ntohl(((struct sockaddr_in *) addr->sockaddr)->sin_addr.s_addr);

        for (n = 0; n < 32; n += 8) {
            d = vln_sprintf(&p[1], "%ud", (uint32_t) ((inaddr >> n) & 0xff));
            *p = (u_char) (d - &p[1]);
            p = d;
        }

        p = vln_cpymem(p, "\7in-addr\4arpa\0", 14);
    }

    p = vln_resolver_type_class(p, VLN_RESOLVE_PTR);

    rn->qlen = (u_short) (p - rn->query);

    return VLN_OK;
}
