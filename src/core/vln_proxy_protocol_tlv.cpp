/*
 * Extensions of a binary PROXY protocol header, looked up by name or
 * number, also inside the ssl extension.
 */
#include "vln_core.h"
#include "vln_proxy_protocol.h"


// Resolves an extension name to a type number and scans the raw extension bytes saved in
// c->proxy_protocol for it. A name starting with "ssl_" takes two scans: the first finds the ssl
// extension, the second runs over the extensions nested inside it with a table of their own. Found
// values point into the record's bytes and are not copied, except the verification result, which
// is formatted into new pool memory.
#define VLN_PP_TLV_SSL          0x20
/* the ssl extension's client flags and verification result come before
 * its own extensions */
#define VLN_PP_TLV_SSL_HEADER   5


typedef struct {
    vln_str_t   name;
    vln_uint_t  type;
} vln_proxy_protocol_tlv_entry_t;


// The entry with an empty name ends the search loop, so it has to stay last; the same holds for
// the ssl table.
static vln_proxy_protocol_tlv_entry_t  vln_proxy_protocol_tlv_entries[] = {
    { vln_string("alpn"),       0x01 },
    { vln_string("authority"),  0x02 },
    { vln_string("unique_id"),  0x05 },
    { vln_string("ssl"),        0x20 },
    { vln_string("netns"),      0x30 },
    { vln_null_string,          0x00 }
};


static vln_proxy_protocol_tlv_entry_t  vln_proxy_protocol_tlv_ssl_entries[] = {
    { vln_string("version"),    0x21 },
    { vln_string("cn"),         0x22 },
    { vln_string("cipher"),     0x23 },
    { vln_string("sig_alg"),    0x24 },
    { vln_string("key_alg"),    0x25 },
    { vln_null_string,          0x00 }
};


/* The value of the first extension of the type in the run tlvs. */
static vln_int_t
vln_proxy_protocol_lookup_tlv(vln_connection_t *c, vln_str_t *tlvs,
    vln_uint_t type, vln_str_t *value)
{
    u_char      *p;
    size_t       n, len;

    vln_log_debug(VLN_LOG_DEBUG_CORE, c->log, 0,
                  "PROXY protocol v2 lookup tlv:%02xi", type);

    p = tlvs->data;
    n = tlvs->len;

    while (n) {
        // An extension is one type byte, two length bytes with the high one first, then the value.
        // Fewer than 3 bytes left cannot hold that prefix.
        if (n < 3) {
            goto broken;
        }

        len = ((size_t) p[1] << 8) | p[2];

        // Comparing with n - 3, which cannot wrap after the test above, keeps the value inside the
        // run. With n at 10, a len of 7 fits and 8 is broken.
        if (len > n - 3) {
            goto broken;
        }

        // p[0] is a single byte, so a requested type above 0xff matches nothing and ends as
        // declined.
        if (p[0] == type) {
            value->data = p + 3;
            value->len = len;
            return VLN_OK;
        }

        p += 3 + len;
        n -= 3 + len;
    }

    return VLN_DECLINED;

broken:

    vln_log_error(VLN_LOG_ERR, c->log, 0, "broken PROXY protocol TLV");

    return VLN_ERROR;
}


/* The verification result of an ssl extension as decimal text. */
static vln_int_t
vln_proxy_protocol_ssl_verify(vln_connection_t *c, vln_str_t *ssl,
    vln_str_t *value)
{
    u_char    *p;
    uint32_t   verify;

    // Byte 0 holds the client flags and is passed over; the result is the next 4 bytes, high byte
    // first. The caller has made sure that 5 bytes are present.
    verify = ((uint32_t) ssl->data[1] << 24) | ((uint32_t) ssl->data[2] << 16)
             | ((uint32_t) ssl->data[3] << 8) | ssl->data[4];

    // Room for the 10 digits of the largest 32-bit value and no terminating zero, so the text must
    // be used with its length.
    p = (u_char *) vln_pnalloc(c->pool, sizeof("4294967295") - 1);
    if (p == NULL) {
        return VLN_ERROR;
    }

    value->data = p;
    value->len = vln_sprintf(p, "%uD", verify) - p;

    return VLN_OK;
}


vln_int_t
vln_proxy_protocol_get_tlv(vln_connection_t *c, vln_str_t *name,
    vln_str_t *value)
{
    vln_int_t                        rc, type;
    vln_str_t                        tlvs, rest, ssl;
    vln_proxy_protocol_tlv_entry_t  *te;

    if (c->proxy_protocol == NULL) {
        return VLN_DECLINED;
    }

    vln_log_debug(VLN_LOG_DEBUG_CORE, c->log, 0,
                  "PROXY protocol v2 get tlv \"%V\"", name);

    tlvs = c->proxy_protocol->tlvs;
    rest = *name;
    te = vln_proxy_protocol_tlv_entries;

    if (rest.len >= 4 && vln_strncmp(rest.data, "ssl_", 4) == 0) {
        rc = vln_proxy_protocol_lookup_tlv(c, &tlvs, VLN_PP_TLV_SSL, &ssl);
        if (rc != VLN_OK) {
            return rc;
        }

        // Guards both the fixed offsets read for "verify" and the subtraction below, which would
        // wrap on a shorter value.
        if (ssl.len < VLN_PP_TLV_SSL_HEADER) {
            return VLN_ERROR;
        }

        rest.data += 4;
        rest.len -= 4;

        if (rest.len == sizeof("verify") - 1
            && vln_strncmp(rest.data, "verify", rest.len) == 0)
        {
            return vln_proxy_protocol_ssl_verify(c, &ssl, value);
        }

        // From here the search is confined to the nested extensions, and the code below serves
        // both levels: "ssl_0x22" finds the same extension as "ssl_cn".
        tlvs.data = ssl.data + VLN_PP_TLV_SSL_HEADER;
        tlvs.len = ssl.len - VLN_PP_TLV_SSL_HEADER;
        te = vln_proxy_protocol_tlv_ssl_entries;
    }

    if (rest.len >= 2 && rest.data[0] == '0' && rest.data[1] == 'x') {
        type = vln_hextoi(rest.data + 2, rest.len - 2);
        if (type == VLN_ERROR) {
            vln_log_error(VLN_LOG_ERR, c->log, 0,
                          "invalid PROXY protocol TLV \"%V\"", name);
            return VLN_ERROR;
        }

        return vln_proxy_protocol_lookup_tlv(c, &tlvs, (vln_uint_t) type,
                                             value);
    }

    for ( /* void */ ; te->name.len; te++) {
        // Equal lengths are required first, so a mere prefix such as "auth" does not match
        // "authority".
        if (te->name.len == rest.len
            && vln_strncmp(te->name.data, rest.data, rest.len) == 0)
        {
            return vln_proxy_protocol_lookup_tlv(c, &tlvs, te->type, value);
        }
    }

    vln_log_error(VLN_LOG_ERR, c->log, 0, "unknown PROXY protocol TLV \"%V\"",
                  name);

    return VLN_DECLINED;
}
