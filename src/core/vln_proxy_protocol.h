/*
 * The PROXY protocol header a load balancer puts before a connection's
 * own bytes: read in both versions (text and binary with extensions),
 * written in the text version, and its extensions looked up by name or
 * number.
 */
#ifndef VLN_PROXY_PROTOCOL_H
#define VLN_PROXY_PROTOCOL_H

/* The longest text header, and the least room vln_proxy_protocol_write
 * accepts. */
#define VLN_PROXY_PROTOCOL_V1_MAX_HEADER  107

struct vln_proxy_protocol_s {
    vln_str_t   src_addr;       /* address texts, without port */
    vln_str_t   dst_addr;
    in_port_t   src_port;
    in_port_t   dst_port;
    vln_str_t   tlvs;           /* a binary header's extensions, raw */
};

/*
 * Reads the header at buf..last of c's first bytes.  Returns the first
 * byte after it; when the header carried addresses, c->proxy_protocol
 * holds them (from c's pool).  A header that carries none (the text
 * "UNKNOWN" form, a binary LOCAL command, another transport or family)
 * is only skipped.  Null when the header is broken, truncated or too
 * large (logged at error on c's log) or memory is refused (silently);
 * the caller then closes c.
 */
u_char *vln_proxy_protocol_read(vln_connection_t *c, u_char *buf,
    u_char *last);

/*
 * Writes at buf..last a text header for c: c's peer as source and c's
 * local address (fetched when unknown) as destination, "PROXY UNKNOWN"
 * when either is of a family other than IPv4 and IPv6.  A peer of the
 * other IP family than the local address (one a PROXY header or realip
 * gave) makes a TCP6 line with the IPv4 side IPv4-mapped.  Returns the end of what was
 * written, or null when the room is below
 * VLN_PROXY_PROTOCOL_V1_MAX_HEADER (an alert) or the local address cannot
 * be had.
 */
u_char *vln_proxy_protocol_write(vln_connection_t *c, u_char *buf,
    u_char *last);

/*
 * The value of the extension name in c's header: "alpn", "authority",
 * "unique_id", "ssl", "netns", a number as "0x" and hex digits, or
 * "ssl_" followed by "verify" (the verification result as decimal text
 * in c's pool), by "version", "cn", "cipher", "sig_alg", "key_alg" or by
 * a number, looked up inside the ssl extension.  Otherwise value points
 * into the stored extensions.  VLN_OK; VLN_DECLINED when c has no header
 * record, the extension is absent or the name unknown; VLN_ERROR for a
 * malformed extension area or a bad number (both logged at error).
 */
vln_int_t vln_proxy_protocol_get_tlv(vln_connection_t *c, vln_str_t *name,
    vln_str_t *value);

#endif /* VLN_PROXY_PROTOCOL_H */
