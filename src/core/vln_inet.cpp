/*
 * Address literals and their text, and the small socket-address helpers.
 */
#include "vln_core.h"


// Turns IPv4 and IPv6 literals into network-order binary, formats binary addresses as text, and
// compares, tests or re-ports socket addresses. The parsers work on a pointer and a length, so
// their input needs no terminating null, and the IPv6 parser hands a dotted tail to the IPv4 one.
// The formatters return the length written, which the caller must keep with the text. The
// socket-address helpers pick the structure to read by sa_family, so that field must be right
// before they are called. Nothing here keeps state between calls.
static vln_int_t vln_inet6_digit(u_char c);
static void vln_inet6_longest_zero_run(u_char *p, vln_uint_t *start,
    vln_uint_t *len);


vln_int_t
vln_inet4_addr(u_char *text, size_t len, in_addr_t *addr)
{
    u_char      *p, *last;
    uint32_t     value;
    vln_uint_t   octet, dots;

    value = 0;
    octet = 0;
    dots = 0;
    last = text + len;

    for (p = text; p < last; p++) {

        if (*p >= '0' && *p <= '9') {
            octet = octet * 10 + (*p - '0');

            /* checked per digit, so a long run of digits cannot wrap */
            if (octet > 255) {
                return VLN_ERROR;
            }

            continue;
        }

        // A fourth dot fails this test and falls through to the error. An octet without digits is
        // still 0 here, so "1..2.3" reads as 1.0.2.3.
        if (*p == '.' && dots < 3) {
            value = (value << 8) | (uint32_t) octet;
            octet = 0;
            dots++;
            continue;
        }

        return VLN_ERROR;
    }

    // Refuses short forms such as "10.1", and empty text, for which the loop never runs.
    if (dots != 3) {
        return VLN_ERROR;
    }

    *addr = htonl((value << 8) | (uint32_t) octet);

    return VLN_OK;
}


in_addr_t
vln_inet_addr(u_char *text, size_t len)
{
    in_addr_t  addr;

    if (vln_inet4_addr(text, len, &addr) != VLN_OK) {
        return INADDR_NONE;
    }

    return addr;
}


static vln_int_t
vln_inet6_digit(u_char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }

    // Setting this bit folds 'A'-'F' (0x41-0x46) onto 'a'-'f', so one range test serves both
    // cases.
    c |= 0x20;

    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }

    return -1;
}


// Groups are stored in words in reading order, while zero remembers the index at which "::" stood,
// or -1 for none. The gap is opened only when the bytes are written out. "1::2" ends with words 1
// and 2, zero 1 and n 2.
vln_int_t
vln_inet6_addr(u_char *text, size_t len, u_char *addr)
{
    u_char      *p, *last, *group;
    uint16_t     words[8];
    uint32_t     v4;
    in_addr_t    in4;
    vln_int_t    zero, d;
    vln_uint_t   n, i, digits, word;

    if (len == 0) {
        return VLN_ERROR;
    }

    p = text;
    last = text + len;
    n = 0;
    zero = -1;

    /* a leading "::" has no group before its first colon; a single
     * leading colon is no address at all */
    if (p[0] == ':') {
        if (len < 2 || p[1] != ':') {
            return VLN_ERROR;
        }

        // Stepping onto the second colon lets the loop take it as the empty group and set zero to
        // 0.
        p++;
    }

    while (p < last) {

        if (*p == ':') {
            /* the empty group of "::" */
            if (zero != -1) {
                return VLN_ERROR;
            }

            zero = (vln_int_t) n;
            p++;
            continue;
        }

        group = p;
        word = 0;

        // The scan does not stop at four digits; it goes on counting, so an overlong group is
        // refused below whatever word has become.
        for (digits = 0; p < last; p++, digits++) {
            d = vln_inet6_digit(*p);
            if (d < 0) {
                break;
            }

            word = (word << 4) | (vln_uint_t) d;
        }

        if (digits == 0 || digits > 4) {
            return VLN_ERROR;
        }

        if (p < last && *p == '.') {
            /* a dotted IPv4 tail takes the place of the last two groups */
            if (group == text || group[-1] != ':' || n > 6) {
                return VLN_ERROR;
            }

            // The tail is read again from group, because its first octet was just scanned as hex
            // digits. It has to reach the end of the text, so no further group can follow it.
            if (vln_inet4_addr(group, last - group, &in4) != VLN_OK) {
                return VLN_ERROR;
            }

            v4 = ntohl(in4);
            words[n++] = (uint16_t) (v4 >> 16);
            words[n++] = (uint16_t) (v4 & 0xffff);
            break;
        }

        // words has room for eight groups, so a ninth must be refused before it is stored.
        if (n == 8) {
            return VLN_ERROR;
        }

        words[n++] = (uint16_t) word;

        if (p == last) {
            break;
        }

        // The increment steps over the separator. If a second colon follows, the next pass records
        // it as "::".
        if (*p != ':' || ++p == last) {
            /* another character, or a single ":" ending the text */
            return VLN_ERROR;
        }
    }

    if (zero == -1) {
        if (n != 8) {
            return VLN_ERROR;
        }

        // With zero and n both 8, the first loop below writes the whole address and the other two
        // do nothing.
        zero = 8;

    } else if (n == 8) {
        /* "::" stands for one zero group at least */
        return VLN_ERROR;
    }

    // The groups before the gap come first, then 8 - n zero groups, then the rest. For "1::2" that
    // is 1, 6 and 1 groups, 16 bytes in all.
    for (i = 0; i < (vln_uint_t) zero; i++) {
        *addr++ = (u_char) (words[i] >> 8);
        *addr++ = (u_char) (words[i] & 0xff);
    }

    for (i = n; i < 8; i++) {
        *addr++ = 0;
        *addr++ = 0;
    }

    for (i = (vln_uint_t) zero; i < n; i++) {
        *addr++ = (u_char) (words[i] >> 8);
        *addr++ = (u_char) (words[i] & 0xff);
    }

    return VLN_OK;
}


/* The first of the longest runs of two or more zero groups; len 0 when
 * there is none. */
static void
vln_inet6_longest_zero_run(u_char *p, vln_uint_t *start, vln_uint_t *len)
{
    vln_uint_t  i, run;

    *start = 0;
    *len = 0;
    run = 0;

    for (i = 0; i < 8; i++) {

        if (p[2 * i] == 0 && p[2 * i + 1] == 0) {
            run++;

            // The run is recorded each time it grows, so one that reaches the last group needs no
            // check after the loop. A run of 3 ending at group 4 gets start 2.
            if (run >= 2 && run > *len) {
                *len = run;
                *start = i + 1 - run;
            }

            continue;
        }

        run = 0;
    }
}


size_t
vln_inet6_ntop(u_char *p, u_char *text, size_t len)
{
    u_char      *dst;
    vln_uint_t   i, n, zero, run;

    // The full room is demanded up front because the writes below are not checked against len.
    if (len < VLN_INET6_ADDRSTRLEN) {
        return 0;
    }

    vln_inet6_longest_zero_run(p, &zero, &run);

    dst = text;
    // The number of groups written as hex; 6 leaves the last four bytes to the dotted tail.
    n = 8;

    // A run at the very start has no group before it to supply the first colon of "::", so that
    // colon is written here and the loop adds the second.
    if (run && zero == 0) {
        /* IPv4-mapped and IPv4-compatible addresses keep a dotted tail */
        if ((run == 5 && p[10] == 0xff && p[11] == 0xff)
            || run == 6
            || (run == 7 && p[14] != 0 && p[15] != 1))
        {
            n = 6;
        }

        *dst++ = ':';
    }

    for (i = 0; i < n; i++) {

        if (run && i == zero) {
            *dst++ = ':';
            i += run - 1;
            continue;
        }

        dst = vln_sprintf(dst, "%xd",
                          (uint32_t) (p[2 * i] << 8 | p[2 * i + 1]));

        if (i < 7) {
            *dst++ = ':';
        }
    }

    if (n == 6) {
        dst = vln_sprintf(dst, "%ud.%ud.%ud.%ud",
                          (uint32_t) p[12], (uint32_t) p[13],
                          (uint32_t) p[14], (uint32_t) p[15]);
    }

    return dst - text;
}


size_t
vln_inet_ntop(int family, void *addr, u_char *text, size_t len)
{
    u_char  *p;

    switch (family) {

    case AF_INET:
        // The address is in network order, so its bytes in memory already stand in text order on
        // any host.
        p = (u_char *) addr;

        return vln_snprintf(text, len, "%ud.%ud.%ud.%ud",
                            (uint32_t) p[0], (uint32_t) p[1],
                            (uint32_t) p[2], (uint32_t) p[3])
               - text;

    case AF_INET6:
        return vln_inet6_ntop((u_char *) addr, text, len);

    default:
        return 0;
    }
}


size_t
vln_sock_ntop(struct sockaddr *sa, socklen_t socklen, u_char *text,
    size_t len, vln_uint_t with_port)
{
    u_char               *p, buf[VLN_SOCKADDR_STRLEN];
    size_t                n;
    struct sockaddr_in   *sin;
    struct sockaddr_in6  *sin6;

    (void) socklen;

    switch (sa->sa_family) {

    case AF_INET:
        sin = (struct sockaddr_in *) sa;
        p = (u_char *) &sin->sin_addr;

        if (with_port) {
            return vln_snprintf(text, len, "%ud.%ud.%ud.%ud:%d",
                                (uint32_t) p[0], (uint32_t) p[1],
                                (uint32_t) p[2], (uint32_t) p[3],
                                (int) ntohs(sin->sin_port))
                   - text;
        }

        return vln_snprintf(text, len, "%ud.%ud.%ud.%ud",
                            (uint32_t) p[0], (uint32_t) p[1],
                            (uint32_t) p[2], (uint32_t) p[3])
               - text;

    case AF_INET6:
        sin6 = (struct sockaddr_in6 *) sa;

        if (len < VLN_INET6_ADDRSTRLEN) {
            return 0;
        }

        if (!with_port) {
            return vln_inet6_ntop(sin6->sin6_addr.s6_addr, text, len);
        }

        /* formed aside, so a caller short of the full 53 bytes gets a
         * cut text instead of a write past its buffer */
        buf[0] = '[';
        // n counts the bracket and the address, so the port text starts at buf[n]. The longest
        // result is 1 + 45 + 7 = 53 bytes, the size of buf.
        n = 1 + vln_inet6_ntop(sin6->sin6_addr.s6_addr, &buf[1],
                               VLN_INET6_ADDRSTRLEN);
        n = vln_sprintf(&buf[n], "]:%d", (int) ntohs(sin6->sin6_port))
            - buf;

        n = vln_min(n, len);
        vln_memcpy(text, buf, n);

        return n;

    default:
        return 0;
    }
}


vln_int_t
vln_cmp_sockaddr(struct sockaddr *sa1, socklen_t slen1,
    struct sockaddr *sa2, socklen_t slen2, vln_uint_t cmp_port)
{
    struct sockaddr_in   *sin1, *sin2;
    struct sockaddr_in6  *sin61, *sin62;

    (void) slen1;
    (void) slen2;

    if (sa1->sa_family != sa2->sa_family) {
        return VLN_DECLINED;
    }

    switch (sa1->sa_family) {

    case AF_INET:
        sin1 = (struct sockaddr_in *) sa1;
        sin2 = (struct sockaddr_in *) sa2;

        // Both ports are in network order, which is enough for a test of equality.
        if (cmp_port && sin1->sin_port != sin2->sin_port) {
            return VLN_DECLINED;
        }

        if (sin1->sin_addr.s_addr != sin2->sin_addr.s_addr) {
            return VLN_DECLINED;
        }

        return VLN_OK;

    case AF_INET6:
        sin61 = (struct sockaddr_in6 *) sa1;
        sin62 = (struct sockaddr_in6 *) sa2;

        if (cmp_port && sin61->sin6_port != sin62->sin6_port) {
            return VLN_DECLINED;
        }

        // Comparing the whole structures would bring in the port even when cmp_port is clear.
        if (vln_memcmp(&sin61->sin6_addr, &sin62->sin6_addr, 16) != 0) {
            return VLN_DECLINED;
        }

        return VLN_OK;

    default:
        return VLN_DECLINED;
    }
}


in_port_t
vln_inet_get_port(struct sockaddr *sa)
{
    switch (sa->sa_family) {

    case AF_INET:
        return ntohs(((struct sockaddr_in *) sa)->sin_port);

    case AF_INET6:
        return ntohs(((struct sockaddr_in6 *) sa)->sin6_port);

    default:
        return 0;
    }
}


// The family selects the field to write, so sa must carry its family before the port is stored.
void
vln_inet_set_port(struct sockaddr *sa, in_port_t port)
{
    switch (sa->sa_family) {

    case AF_INET:
        ((struct sockaddr_in *) sa)->sin_port = htons(port);
        break;

    case AF_INET6:
        ((struct sockaddr_in6 *) sa)->sin6_port = htons(port);
        break;

    default:
        break;
    }
}


vln_uint_t
vln_inet_wildcard(struct sockaddr *sa)
{
    struct sockaddr_in6  *sin6;

    switch (sa->sa_family) {

    case AF_INET:
        // INADDR_ANY is 0, the same in either byte order, so no conversion is needed.
        return ((struct sockaddr_in *) sa)->sin_addr.s_addr == INADDR_ANY;

    case AF_INET6:
        sin6 = (struct sockaddr_in6 *) sa;
        return IN6_IS_ADDR_UNSPECIFIED(&sin6->sin6_addr) ? 1 : 0;

    default:
        return 0;
    }
}
