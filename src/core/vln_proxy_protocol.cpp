/*
 * Reading both versions of the PROXY protocol header and writing the
 * text version.
 */
#include "vln_core.h"
#include "vln_proxy_protocol.h"


// Parsing starts in vln_proxy_protocol_read, which tells the binary form from the text form by its
// signature and returns where the connection's own bytes begin. Either parser fills a record from
// c's pool and stores it in c->proxy_protocol as its last step, so a header that fails halfway
// leaves that field as it was. Extensions of a binary header are kept raw in the record for a
// later lookup. Writing goes the other way, from the connection's peer and local addresses to one
// text line, and does not use the record.
#define VLN_PP_V2_SIGNATURE     "\r\n\r\n\0\r\nQUIT\n"
#define VLN_PP_V2_SIGLEN        12
#define VLN_PP_V2_HEADER        16
// Two 4-byte addresses and two 2-byte ports make 12; with 16-byte addresses the same layout makes
// 36.
#define VLN_PP_V2_INET_BLOCK    12
#define VLN_PP_V2_INET6_BLOCK   36

#define VLN_PP_V2_CMD_PROXY     1
#define VLN_PP_V2_AF_INET       1
#define VLN_PP_V2_AF_INET6      2
#define VLN_PP_V2_TRANS_STREAM  1


static u_char *vln_proxy_protocol_v2(vln_connection_t *c, u_char *buf,
    u_char *last);


/* A run of address characters up to a space, copied into c's pool. */
static u_char *
vln_proxy_protocol_read_addr(vln_connection_t *c, u_char *p, u_char *last,
    vln_str_t *addr)
{
    u_char  ch, *start;

    start = p;

    for ( ;; ) {
        // Running out of bytes before the space means the line is cut short, so nothing is stored
        // in addr.
        if (p == last) {
            return NULL;
        }

        ch = *p++;

        if (ch == ' ') {
            break;
        }

        // Or-ing 0x20 folds upper case onto lower, so 'A' (0x41) is tested as 'a' (0x61) and hex
        // digits of both cases pass. This filters characters and does not parse the address.
        if (ch != ':' && ch != '.'
            && !(ch >= '0' && ch <= '9')
            && !((ch | 0x20) >= 'a' && (ch | 0x20) <= 'f'))
        {
            return NULL;
        }
    }

    addr->len = p - start - 1;
    addr->data = (u_char *) vln_pnalloc(c->pool, addr->len);
    if (addr->data == NULL) {
        return NULL;
    }

    vln_memcpy(addr->data, start, addr->len);

    return p;
}


/* A port of 0 to 65535 in decimal, ended by the byte end; returns the
 * byte after end. */
static u_char *
vln_proxy_protocol_read_port(u_char *p, u_char *last, in_port_t *port,
    u_char end)
{
    u_char     *start;
    vln_int_t   n;

    start = p;

    while (p < last && *p != end) {
        p++;
    }

    // The terminator has to be present, since the return value steps over it.
    if (p == last) {
        return NULL;
    }

    n = vln_atoi(start, p - start);
    // The range test comes before the narrowing cast, which would otherwise wrap 65536 to 0.
    if (n < 0 || n > 65535) {
        return NULL;
    }

    *port = (in_port_t) n;

    return p + 1;
}


// Logs the header and returns NULL in every case, so callers can return its result directly as
// their own failure.
static u_char *
vln_proxy_protocol_broken(vln_connection_t *c, u_char *buf, u_char *last)
{
    size_t  len;

    /* the first line only: the rest is the client's, and a line end
     * would start a line of its own in the log */
    for (len = 0; buf + len < last; len++) {
        if (buf[len] == '\r' || buf[len] == '\n') {
            break;
        }
    }

    vln_log_error(VLN_LOG_ERR, c->log, 0, "broken header: \"%*s\"", len, buf);

    return NULL;
}


u_char *
vln_proxy_protocol_read(vln_connection_t *c, u_char *buf, u_char *last)
{
    u_char                *p;
    size_t                 n;
    vln_proxy_protocol_t  *pp;

    p = buf;
    n = last - buf;

    // The length test also covers the fixed part that vln_proxy_protocol_v2 reads without testing
    // again. The signature holds a zero byte, so it is compared as memory with an explicit length
    // and not as a string.
    if (n >= VLN_PP_V2_HEADER
        && vln_memcmp(p, VLN_PP_V2_SIGNATURE, VLN_PP_V2_SIGLEN) == 0)
    {
        return vln_proxy_protocol_v2(c, buf, last);
    }

    if (n < 8 || vln_memcmp(p, "PROXY ", 6) != 0) {
        return vln_proxy_protocol_broken(c, buf, last);
    }

    p += 6;
    n -= 6;

    if (n >= 7 && vln_memcmp(p, "UNKNOWN", 7) == 0) {
        vln_log_debug(VLN_LOG_DEBUG_CORE, c->log, 0,
                      "PROXY protocol unknown protocol");

        // Whatever follows UNKNOWN is skipped up to the first CR LF pair. The bound p + 1 < last
        // keeps p[1] inside the buffer.
        for (p += 7; p + 1 < last; p++) {
            if (p[0] == '\r' && p[1] == '\n') {
                return p + 2;
            }
        }

        return vln_proxy_protocol_broken(c, buf, last);
    }

    if (n < 5 || vln_memcmp(p, "TCP", 3) != 0
        || (p[3] != '4' && p[3] != '6') || p[4] != ' ')
    {
        return vln_proxy_protocol_broken(c, buf, last);
    }

    p += 5;

    // The text form has no extensions and tlvs is not assigned on this path, so the record depends
    // on zeroed memory for an empty tlvs, which a later lookup reports as declined.
    pp = (vln_proxy_protocol_t *) vln_pcalloc(c->pool,
                                              sizeof(vln_proxy_protocol_t));
    if (pp == NULL) {
        return NULL;
    }

    p = vln_proxy_protocol_read_addr(c, p, last, &pp->src_addr);
    if (p == NULL) {
        return vln_proxy_protocol_broken(c, buf, last);
    }

    p = vln_proxy_protocol_read_addr(c, p, last, &pp->dst_addr);
    if (p == NULL) {
        return vln_proxy_protocol_broken(c, buf, last);
    }

    p = vln_proxy_protocol_read_port(p, last, &pp->src_port, ' ');
    if (p == NULL) {
        return vln_proxy_protocol_broken(c, buf, last);
    }

    // The port reader consumes the '\r', so p may now equal last; that is tested before the '\n'
    // is read.
    p = vln_proxy_protocol_read_port(p, last, &pp->dst_port, '\r');
    if (p == NULL || p == last || *p != '\n') {
        return vln_proxy_protocol_broken(c, buf, last);
    }

    p++;

    vln_log_debug(VLN_LOG_DEBUG_CORE, c->log, 0,
                  "PROXY protocol src: %V %d, dst: %V %d", &pp->src_addr,
                  (int) pp->src_port, &pp->dst_addr, (int) pp->dst_port);

    c->proxy_protocol = pp;

    return p;
}


/* The address at p as text without port in a 53-byte buffer of c's
 * pool. */
static vln_int_t
vln_proxy_protocol_v2_addr(vln_connection_t *c, int family, u_char *p,
    vln_str_t *text)
{
    socklen_t       socklen;
    vln_sockaddr_t  sa;

    // Clearing the whole union leaves the port and the other fields not set below at zero.
    vln_memzero(&sa, sizeof(vln_sockaddr_t));

    if (family == AF_INET) {
        sa.sockaddr_in.sin_family = AF_INET;
        vln_memcpy(&sa.sockaddr_in.sin_addr, p, 4);
        socklen = sizeof(struct sockaddr_in);

    } else {
        sa.sockaddr_in6.sin6_family = AF_INET6;
        vln_memcpy(&sa.sockaddr_in6.sin6_addr, p, 16);
        socklen = sizeof(struct sockaddr_in6);
    }

    text->data = (u_char *) vln_pnalloc(c->pool, VLN_SOCKADDR_STRLEN);
    if (text->data == NULL) {
        return VLN_ERROR;
    }

    text->len = vln_sock_ntop(&sa.sockaddr, socklen, text->data,
                              VLN_SOCKADDR_STRLEN, 0);

    return VLN_OK;
}


// Network byte order, put together bytewise so that p needs no alignment: 0x01 0xBB gives 443.
static in_port_t
vln_proxy_protocol_parse_uint16(u_char *p)
{
    return (in_port_t) ((p[0] << 8) | p[1]);
}


// Expects at least 16 bytes at buf, which the caller has established. Once the announced length is
// known to fit, a header of an unhandled kind is skipped by returning end, without a record.
static u_char *
vln_proxy_protocol_v2(vln_connection_t *c, u_char *buf, u_char *last)
{
    u_char                *p, *end;
    size_t                 len, block;
    vln_uint_t             version, command, family, transport;
    vln_proxy_protocol_t  *pp;

    // Each of the two bytes packs two 4-bit values: 0x21 is version 2 with command 1, and 0x11 is
    // family 1 with transport 1.
    version = buf[12] >> 4;
    command = buf[12] & 0x0f;
    family = buf[13] >> 4;
    transport = buf[13] & 0x0f;

    if (version != 2) {
        vln_log_error(VLN_LOG_ERR, c->log, 0,
                      "unknown PROXY protocol version: %ui", version);
        return NULL;
    }

    len = vln_proxy_protocol_parse_uint16(buf + 14);

    // The subtraction cannot wrap because the 16 header bytes are known to be there. With 28 bytes
    // in the buffer, a len of 12 just fits and 13 is refused.
    if ((size_t) (last - buf) - VLN_PP_V2_HEADER < len) {
        vln_log_error(VLN_LOG_ERR, c->log, 0, "header is too large");
        return NULL;
    }

    p = buf + VLN_PP_V2_HEADER;
    end = p + len;

    if (command != VLN_PP_V2_CMD_PROXY) {
        vln_log_debug(VLN_LOG_DEBUG_CORE, c->log, 0,
                      "PROXY protocol v2 unsupported command %ui", command);
        return end;
    }

    if (transport != VLN_PP_V2_TRANS_STREAM) {
        vln_log_debug(VLN_LOG_DEBUG_CORE, c->log, 0,
                      "PROXY protocol v2 unsupported transport %ui",
                      transport);
        return end;
    }

    pp = (vln_proxy_protocol_t *) vln_pcalloc(c->pool,
                                              sizeof(vln_proxy_protocol_t));
    if (pp == NULL) {
        return NULL;
    }

    if (family == VLN_PP_V2_AF_INET) {
        block = VLN_PP_V2_INET_BLOCK;

    } else if (family == VLN_PP_V2_AF_INET6) {
        block = VLN_PP_V2_INET6_BLOCK;

    } else {
        vln_log_debug(VLN_LOG_DEBUG_CORE, c->log, 0,
                      "PROXY protocol v2 unsupported address family %ui",
                      family);
        return end;
    }

    // The announced length must cover the whole address block, or the reads below would run past
    // end into the connection's own bytes.
    if (len < block) {
        return NULL;
    }

    /* source address, destination address, source port, destination port */
    if (vln_proxy_protocol_v2_addr(c, block == VLN_PP_V2_INET_BLOCK
                                      ? AF_INET : AF_INET6,
                                   p, &pp->src_addr) != VLN_OK
        || vln_proxy_protocol_v2_addr(c, block == VLN_PP_V2_INET_BLOCK
                                         ? AF_INET : AF_INET6,
                                      p + (block - 4) / 2,
                                      &pp->dst_addr) != VLN_OK)
    {
        return NULL;
    }

    // The ports fill the last 4 bytes of the block: offsets 8 and 10 for IPv4, 32 and 34 for IPv6.
    // The destination address above starts at (block - 4) / 2, which is 4 or 16.
    pp->src_port = vln_proxy_protocol_parse_uint16(p + block - 4);
    pp->dst_port = vln_proxy_protocol_parse_uint16(p + block - 2);

    vln_log_debug(VLN_LOG_DEBUG_CORE, c->log, 0,
                  "PROXY protocol v2 src: %V %d, dst: %V %d", &pp->src_addr,
                  (int) pp->src_port, &pp->dst_addr, (int) pp->dst_port);

    p += block;

    // Bytes left after the address block are the extensions. They are copied into the pool so that
    // the record does not depend on buf, and their structure is not examined until a lookup.
    if (p < end) {
        pp->tlvs.len = end - p;
        pp->tlvs.data = (u_char *) vln_pnalloc(c->pool, pp->tlvs.len);
        if (pp->tlvs.data == NULL) {
            return NULL;
        }

        vln_memcpy(pp->tlvs.data, p, pp->tlvs.len);
    }

    c->proxy_protocol = pp;

    return end;
}


/* One address of a text header, an IPv4 one as "::ffff:a.b.c.d" when
 * the line is written as IPv6 for the other address's sake. */
static u_char *
vln_proxy_protocol_write_addr(struct sockaddr *sa, socklen_t len,
    vln_uint_t mapped, u_char *buf, u_char *last)
{
    // An IPv6 address gets no prefix even when mapped is set, so the caller can pass the same flag
    // for both addresses.
    if (mapped && sa->sa_family == AF_INET) {
        buf = vln_cpymem(buf, "::ffff:", sizeof("::ffff:") - 1);
    }

    return buf + vln_sock_ntop(sa, len, buf, last - buf, 0);
}


u_char *
vln_proxy_protocol_write(vln_connection_t *c, u_char *buf, u_char *last)
{
    int         family, lfamily;
    vln_uint_t  port, lport, mapped;

    // Tested once up front because the fixed strings and the separating space are stored without
    // looking at last. Two 39-character addresses and 5-digit ports need 11 + 39 + 1 + 39 + 14 =
    // 104 bytes.
    if (last - buf < VLN_PROXY_PROTOCOL_V1_MAX_HEADER) {
        vln_log_error(VLN_LOG_ALERT, c->log, 0,
                      "too small buffer for PROXY protocol");
        return NULL;
    }

    // Has to come before c->local_sockaddr is read below, as the local address may not have been
    // fetched yet.
    if (vln_connection_local_sockaddr(c, NULL, 0) != VLN_OK) {
        return NULL;
    }

    family = c->sockaddr->sa_family;
    lfamily = c->local_sockaddr->sa_family;

    if ((family != AF_INET && family != AF_INET6)
        || (lfamily != AF_INET && lfamily != AF_INET6))
    {
        return vln_cpymem(buf, "PROXY UNKNOWN" CRLF,
                          sizeof("PROXY UNKNOWN" CRLF) - 1);
    }

    /*
     * Both addresses of a line are of one family.  When the client
     * address came from a PROXY header or realip it may be of the other
     * family than the local one: then both go as IPv6, the IPv4 one
     * written in its IPv4-mapped form, which receivers accept.
     */
    if (family == AF_INET && lfamily == AF_INET) {
        buf = vln_cpymem(buf, "PROXY TCP4 ", sizeof("PROXY TCP4 ") - 1);
    } else {
        buf = vln_cpymem(buf, "PROXY TCP6 ", sizeof("PROXY TCP6 ") - 1);
    }

    // Both families are IPv4 or IPv6 by now, so a difference means exactly one side is IPv4 and
    // needs the mapped form.
    mapped = (family != lfamily);

    buf = vln_proxy_protocol_write_addr(c->sockaddr, c->socklen, mapped,
                                        buf, last);

    *buf++ = ' ';

    buf = vln_proxy_protocol_write_addr(c->local_sockaddr, c->local_socklen,
                                        mapped, buf, last);

    port = vln_inet_get_port(c->sockaddr);
    lport = vln_inet_get_port(c->local_sockaddr);

    return vln_slprintf(buf, last, " %ui %ui" CRLF, port, lport);
}
