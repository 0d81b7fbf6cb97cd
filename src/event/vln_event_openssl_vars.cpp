/*
 * The TLS connection variables: what was negotiated and what the client
 * offered, as text.
 */
#include "vln_core.h"
#include "vln_event_openssl_internal.h"


/* Copies len bytes of text into pool as the value. */
static vln_int_t
vln_ssl_copy(vln_pool_t *pool, vln_str_t *s, const u_char *text, size_t len)
{
    // Set before the allocation: after VLN_ERROR the length no longer goes with the null data, and
    // the value must not be used.
    s->len = len;

    // Nothing is allocated and text is not read, so it may be null here.
    if (len == 0) {
        s->data = NULL;
        return VLN_OK;
    }

    s->data = (u_char *) vln_pnalloc(pool, len);
    if (s->data == NULL) {
        return VLN_ERROR;
    }

    vln_memcpy(s->data, text, len);

    return VLN_OK;
}


// Each byte gives two digits, so 3 bytes become a value of length 6. With len 0 one byte is still
// allocated and the value is empty.
vln_int_t
vln_ssl_hex_value(vln_pool_t *pool, vln_str_t *s, const u_char *bytes,
    size_t len)
{
    s->data = (u_char *) vln_pnalloc(pool, 2 * len + 1);
    if (s->data == NULL) {
        return VLN_ERROR;
    }

    s->len = vln_hex_dump(s->data, (u_char *) bytes, len) - s->data;

    return VLN_OK;
}


// Points at the library's own null-terminated name, such as "TLSv1.3", without a copy. s->len is
// left untouched, so the length has to be taken from the terminator.
vln_int_t
vln_ssl_get_protocol(vln_connection_t *c, vln_pool_t *pool, vln_str_t *s)
{
    (void) pool;

    s->data = (u_char *) SSL_get_version(c->ssl->connection);
    return VLN_OK;
}


// Works like vln_ssl_get_protocol: data is the library's string and s->len is not set. Before a
// cipher has been agreed the library's text is "(NONE)".
vln_int_t
vln_ssl_get_cipher_name(vln_connection_t *c, vln_pool_t *pool, vln_str_t *s)
{
    (void) pool;

    s->data = (u_char *) SSL_get_cipher_name(c->ssl->connection);
    return VLN_OK;
}


// Lists the client's ciphers in the order offered, separated by colons. A cipher the library does
// not know appears as its code in hex, so nothing offered is lost.
vln_int_t
vln_ssl_get_ciphers(vln_connection_t *c, vln_pool_t *pool, vln_str_t *s)
{
    u_char            *p;
    size_t             len, n, i, k;
    const u_char      *list, *code;
    const SSL_CIPHER  *cipher;

    // With a null pointer the library returns the size of one cipher code, not the length of the
    // list.
    n = SSL_get0_raw_cipherlist(c->ssl->connection, NULL);
    len = SSL_get0_raw_cipherlist(c->ssl->connection, &list);

    s->len = 0;

    if (n == 0 || len == 0) {
        return VLN_OK;
    }

    /* twice: measure, then write */
    for (int pass = 0; pass < 2; pass++) {
        p = s->data;

        // The condition leaves out a trailing piece shorter than one code, which would otherwise
        // be read past the end of the list.
        for (i = 0; i + n <= len; i += n) {
            code = list + i;
            cipher = SSL_CIPHER_find(c->ssl->connection, code);

            // An unknown code takes "0x", two digits a byte and the colon, so a two byte code such
            // as 0x0a0a needs 7. The buffer has exactly the measured size, so any change to what
            // the second pass writes must be made here too.
            if (pass == 0) {
                s->len += (cipher ? vln_strlen(SSL_CIPHER_get_name(cipher))
                                  : 2 + 2 * n) + 1;
                continue;
            }

            if (cipher) {
                p = vln_cpystrn(p, (u_char *) SSL_CIPHER_get_name(cipher),
                                s->data + s->len - p);

            } else {
                *p++ = '0';
                *p++ = 'x';

                for (k = 0; k < n; k++) {
                    p = vln_sprintf(p, "%02xd", (uint32_t) code[k]);
                }
            }

            *p++ = ':';
        }

        if (pass == 0) {
            s->data = (u_char *) vln_pnalloc(pool, s->len);
            if (s->data == NULL) {
                return VLN_ERROR;
            }
        }
    }

    // Drops the colon after the last entry: two unknown codes fill 14 bytes and give a length of
    // 13.
    s->len = p - s->data - 1;

    return VLN_OK;
}


/* A group as text: its short name, the library's name, or its code. */
static u_char *
vln_ssl_group_text(vln_connection_t *c, u_char *p, int nid)
{
    // No limit is passed in, so the caller must leave room for the longest name; both callers
    // reckon with 64 bytes.
    const char  *name;

    // The library sets this bit for a group without a NID and keeps the group's code in the low
    // bits. Such a value must not go to OBJ_nid2sn, which knows only real NIDs.
    if (!(nid & TLSEXT_nid_unknown)) {
        name = OBJ_nid2sn(nid);
        if (name) {
            return vln_sprintf(p, "%s", name);
        }
    }

    name = SSL_group_to_name(c->ssl->connection, nid);
    if (name) {
        return vln_sprintf(p, "%s", name);
    }

    // The mask removes the marker bit, so a marked value with code 0x1234 is printed as "0x1234".
    return vln_sprintf(p, "0x%04xd", (uint32_t) (nid & 0xffff));
}


vln_int_t
vln_ssl_get_curve(vln_connection_t *c, vln_pool_t *pool, vln_str_t *s)
{
    int     nid;
    u_char  buf[64];

    nid = SSL_get_negotiated_group(c->ssl->connection);

    // No group was used, as with an RSA key exchange; the value is empty, which is no error.
    if (nid == NID_undef) {
        s->len = 0;
        return VLN_OK;
    }

    // The text is built on the stack, so it has to be copied into the pool before the return.
    return vln_ssl_copy(pool, s, buf, vln_ssl_group_text(c, buf, nid) - buf);
}


vln_int_t
vln_ssl_get_curves(vln_connection_t *c, vln_pool_t *pool, vln_str_t *s)
{
    int      *curves, n, i;
    u_char   *p;

    s->len = 0;

    // Asked without a buffer for the count alone; the second call fills the array. A count of zero
    // or less gives an empty value.
    n = SSL_get1_curves(c->ssl->connection, NULL);
    if (n <= 0) {
        return VLN_OK;
    }

    curves = (int *) vln_palloc(pool, n * sizeof(int));
    if (curves == NULL) {
        return VLN_ERROR;
    }

    n = SSL_get1_curves(c->ssl->connection, curves);

    /* a name is at most 64 bytes here */
    s->data = (u_char *) vln_pnalloc(pool, n * 65);
    if (s->data == NULL) {
        return VLN_ERROR;
    }

    p = s->data;

    for (i = 0; i < n; i++) {
        p = vln_ssl_group_text(c, p, curves[i]);
        *p++ = ':';
    }

    s->len = p - s->data - 1;

    return VLN_OK;
}


/* The scheme name of a signature: type and digest, with the kind of
 * RSA key telling the two PSS families apart. */
static const char *
vln_ssl_sigalg_name(int type, int hash, EVP_PKEY *key)
{
    // The order of the rows matters: the three RSA-PSS rows are at indexes 8 to 10, and the lookup
    // in pss below relies on it. A hash of NID_undef matches any digest.
    static const struct {
        int          type;
        int          hash;
        const char  *name;
    }  schemes[] = {
        { EVP_PKEY_EC, NID_sha256, "ecdsa_secp256r1_sha256" },
        { EVP_PKEY_EC, NID_sha384, "ecdsa_secp384r1_sha384" },
        { EVP_PKEY_EC, NID_sha512, "ecdsa_secp521r1_sha512" },
        { EVP_PKEY_EC, NID_sha1, "ecdsa_sha1" },
        { EVP_PKEY_RSA, NID_sha256, "rsa_pkcs1_sha256" },
        { EVP_PKEY_RSA, NID_sha384, "rsa_pkcs1_sha384" },
        { EVP_PKEY_RSA, NID_sha512, "rsa_pkcs1_sha512" },
        { EVP_PKEY_RSA, NID_sha1, "rsa_pkcs1_sha1" },
        { EVP_PKEY_RSA_PSS, NID_sha256, "rsa_pss_rsae_sha256" },
        { EVP_PKEY_RSA_PSS, NID_sha384, "rsa_pss_rsae_sha384" },
        { EVP_PKEY_RSA_PSS, NID_sha512, "rsa_pss_rsae_sha512" },
        { EVP_PKEY_ED25519, NID_undef, "ed25519" },
        { EVP_PKEY_ED448, NID_undef, "ed448" },
    };

    static const char  *pss[] = {
        "rsa_pss_pss_sha256", "rsa_pss_pss_sha384", "rsa_pss_pss_sha512"
    };

    for (unsigned i = 0; i < sizeof(schemes) / sizeof(schemes[0]); i++) {
        if (schemes[i].type != type
            || (schemes[i].hash != NID_undef && schemes[i].hash != hash))
        {
            continue;
        }

        // Both families report the same signature type, and only the key tells them apart. SHA-384
        // matches row 9, which gives rsa_pss_rsae_sha384 for an ordinary RSA key and pss[1],
        // rsa_pss_pss_sha384, for a PSS one. Without a key the first name is used.
        if (type == EVP_PKEY_RSA_PSS && key
            && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA_PSS)
        {
            return pss[i - 8];
        }

        return schemes[i].name;
    }

    return NULL;
}


static vln_int_t
vln_ssl_sigalg_value(vln_pool_t *pool, vln_str_t *s, int ok_type, int type,
    int ok_hash, int hash, EVP_PKEY *key)
{
    const char  *name;

    s->len = 0;

    // A handshake without a signature, such as a resumed one, gives an empty value and not an
    // error. The same goes for a scheme that is not in the table.
    if (!ok_type || !ok_hash) {
        return VLN_OK;
    }

    name = vln_ssl_sigalg_name(type, hash, key);
    if (name == NULL) {
        return VLN_OK;
    }

    return vln_ssl_copy(pool, s, (u_char *) name, vln_strlen(name));
}


vln_int_t
vln_ssl_get_sigalg(vln_connection_t *c, vln_pool_t *pool, vln_str_t *s)
{
    int  type, hash, ok_type, ok_hash;

    type = NID_undef;
    hash = NID_undef;

    ok_type = SSL_get_signature_type_nid(c->ssl->connection, &type);
    ok_hash = SSL_get_signature_nid(c->ssl->connection, &hash);

    // The EdDSA schemes have no separate digest for the library to report. Without this the value
    // would come out empty although the type is known.
    if (type == EVP_PKEY_ED25519 || type == EVP_PKEY_ED448) {
        ok_hash = 1;
    }

    return vln_ssl_sigalg_value(pool, s, ok_type, type, ok_hash, hash,
                                SSL_get_privatekey(c->ssl->connection));
}


vln_int_t
vln_ssl_get_client_sigalg(vln_connection_t *c, vln_pool_t *pool, vln_str_t *s)
{
    int        type, hash, ok_type, ok_hash;
    X509      *cert;
    vln_int_t  rc;

    type = NID_undef;
    hash = NID_undef;

    ok_type = SSL_get_peer_signature_type_nid(c->ssl->connection, &type);
    ok_hash = SSL_get_peer_signature_nid(c->ssl->connection, &hash);

    if (type == EVP_PKEY_ED25519 || type == EVP_PKEY_ED448) {
        ok_hash = 1;
    }

    // This call takes a reference, which is dropped below. The public key is only borrowed from
    // the certificate, so the certificate may be freed only after the name has been looked up.
    // Without a client certificate the value is empty.
    cert = SSL_get1_peer_certificate(c->ssl->connection);

    if (cert == NULL) {
        s->len = 0;
        return VLN_OK;
    }

    rc = vln_ssl_sigalg_value(pool, s, ok_type, type, ok_hash, hash,
                              X509_get0_pubkey(cert));

    X509_free(cert);

    return rc;
}


vln_int_t
vln_ssl_get_sigalgs(vln_connection_t *c, vln_pool_t *pool, vln_str_t *s)
{
    int             n, i;
    u_char         *p, rsig, rhash;

    s->len = 0;

    // An index of -1 asks only for the number of schemes offered.
    n = SSL_get_sigalgs(c->ssl->connection, -1, NULL, NULL, NULL, NULL, NULL);
    if (n <= 0) {
        return VLN_OK;
    }

    // Each entry is "0x", four digits and a colon, 7 bytes in all.
    s->data = (u_char *) vln_pnalloc(pool, n * 7);
    if (s->data == NULL) {
        return VLN_ERROR;
    }

    p = s->data;

    for (i = 0; i < n; i++) {
        // The code comes in two halves: for 0x0804, rhash is 08 and rsig is 04.
        SSL_get_sigalgs(c->ssl->connection, i, NULL, NULL, NULL, &rsig,
                        &rhash);

        /* the first byte of the code is the high one */
        p = vln_sprintf(p, "0x%02xd%02xd:", (uint32_t) rhash,
                        (uint32_t) rsig);
    }

    s->len = p - s->data - 1;

    return VLN_OK;
}


vln_int_t
vln_ssl_get_session_id(vln_connection_t *c, vln_pool_t *pool, vln_str_t *s)
{
    u_char        *buf;
    unsigned int   len;
    SSL_SESSION   *sess;

    s->len = 0;

    // The session is only borrowed, so it is not freed here. An empty id gives an empty value.
    sess = SSL_get0_session(c->ssl->connection);
    if (sess == NULL) {
        return VLN_OK;
    }

    buf = (u_char *) SSL_SESSION_get_id(sess, &len);

    return vln_ssl_hex_value(pool, s, buf, len);
}


vln_int_t
vln_ssl_get_session_reused(vln_connection_t *c, vln_pool_t *pool,
    vln_str_t *s)
{
    (void) pool;

    if (SSL_session_reused(c->ssl->connection)) {
        vln_str_set(s, "r");

    } else {
        vln_str_set(s, ".");
    }

    return VLN_OK;
}


vln_int_t
vln_ssl_get_early_data(vln_connection_t *c, vln_pool_t *pool, vln_str_t *s)
{
    (void) pool;

    s->len = 0;

    // Before the handshake is finished, the only request data that can arrive is early data, so an
    // unfinished handshake stands for it. The answer depends on when it is asked for: once the
    // handshake is complete the value is empty.
    if (!SSL_is_init_finished(c->ssl->connection)) {
        vln_str_set(s, "1");
    }

    return VLN_OK;
}


vln_int_t
vln_ssl_get_server_name(vln_connection_t *c, vln_pool_t *pool, vln_str_t *s)
{
    const char  *name;

    s->len = 0;

    name = SSL_get_servername(c->ssl->connection, TLSEXT_NAMETYPE_host_name);
    if (name == NULL) {
        return VLN_OK;
    }

    s->len = vln_strlen(name);
    s->data = (u_char *) name;

    /* the name as a Host header would be taken, or nothing: a raw name
     * could reach file names built from it */
    switch (vln_http_validate_host(s, NULL, pool, 0)) {

    case VLN_OK:
        // Copied from s and not from name, because the check works on s and may have changed it.
        // The copy also frees the value from the lifetime of the library's string.
        return vln_ssl_copy(pool, s, s->data, s->len);

    case VLN_DECLINED:
        s->len = 0;
        return VLN_OK;

    default:
        return VLN_ERROR;
    }
}


vln_int_t
vln_ssl_get_alpn_protocol(vln_connection_t *c, vln_pool_t *pool,
    vln_str_t *s)
{
    unsigned int          len;
    const unsigned char  *data;

    // The name is not null-terminated and belongs to the connection, hence the copy. When no
    // protocol was agreed len is 0, and vln_ssl_copy makes an empty value of it.
    SSL_get0_alpn_selected(c->ssl->connection, &data, &len);

    return vln_ssl_copy(pool, s, data, len);
}


vln_int_t
vln_ssl_get_ech_status(vln_connection_t *c, vln_pool_t *pool, vln_str_t *s)
{
    (void) c;
    (void) pool;

    s->len = 0;
    return VLN_OK;
}


vln_int_t
vln_ssl_get_ech_outer_server_name(vln_connection_t *c, vln_pool_t *pool,
    vln_str_t *s)
{
    (void) c;
    (void) pool;

    s->len = 0;
    return VLN_OK;
}
