/*
 * The client-certificate variables.
 */
#include "vln_core.h"
#include "vln_event_openssl_internal.h"


/* The text a library printer wrote into a memory stream, into pool. */
static vln_int_t
vln_ssl_bio_value(vln_connection_t *c, vln_pool_t *pool, BIO *bio,
    vln_str_t *s)
{
    char  *data;
    long   len;

    len = BIO_get_mem_data(bio, &data);

    s->len = (size_t) len;
    s->data = (u_char *) vln_pnalloc(pool, len ? len : 1);
    if (s->data == NULL) {
        return VLN_ERROR;
    }

    vln_memcpy(s->data, data, len);

    (void) c;

    return VLN_OK;
}


static BIO *
vln_ssl_mem_bio(vln_connection_t *c)
{
    BIO  *bio;

    bio = BIO_new(BIO_s_mem());
    if (bio == NULL) {
        vln_ssl_error(VLN_LOG_ALERT, c->log, 0, "BIO_new() failed");
    }

    return bio;
}


vln_int_t
vln_ssl_get_raw_certificate(vln_connection_t *c, vln_pool_t *pool,
    vln_str_t *s)
{
    BIO        *bio;
    X509       *cert;
    vln_int_t   rc;

    s->len = 0;

    cert = SSL_get1_peer_certificate(c->ssl->connection);
    if (cert == NULL) {
        return VLN_OK;
    }

    bio = vln_ssl_mem_bio(c);
    if (bio == NULL) {
        X509_free(cert);
        return VLN_ERROR;
    }

    if (PEM_write_bio_X509(bio, cert) == 0) {
        vln_ssl_error(VLN_LOG_ALERT, c->log, 0, "PEM_write_bio_X509() failed");
        rc = VLN_ERROR;

    } else {
        rc = vln_ssl_bio_value(c, pool, bio, s);
    }

    BIO_free(bio);
    X509_free(cert);

    return rc;
}


vln_int_t
vln_ssl_get_certificate(vln_connection_t *c, vln_pool_t *pool, vln_str_t *s)
{
    u_char      *p;
    size_t       len, i;
    vln_str_t    cert;

    if (vln_ssl_get_raw_certificate(c, pool, &cert) != VLN_OK) {
        return VLN_ERROR;
    }

    if (cert.len == 0) {
        s->len = 0;
        return VLN_OK;
    }

    /* the final newline goes; every other is continued by a tab */
    len = cert.len - 1;

    for (i = 0; i < cert.len - 1; i++) {
        if (cert.data[i] == LF) {
            len++;
        }
    }

    s->len = len;
    s->data = (u_char *) vln_pnalloc(pool, len ? len : 1);
    if (s->data == NULL) {
        return VLN_ERROR;
    }

    p = s->data;

    for (i = 0; i < cert.len - 1; i++) {
        *p++ = cert.data[i];

        if (cert.data[i] == LF) {
            *p++ = '\t';
        }
    }

    return VLN_OK;
}


vln_int_t
vln_ssl_get_escaped_certificate(vln_connection_t *c, vln_pool_t *pool,
    vln_str_t *s)
{
    uintptr_t   n;
    vln_str_t   cert;

    if (vln_ssl_get_raw_certificate(c, pool, &cert) != VLN_OK) {
        return VLN_ERROR;
    }

    if (cert.len == 0) {
        s->len = 0;
        return VLN_OK;
    }

    n = vln_escape_uri(NULL, cert.data, cert.len, VLN_ESCAPE_URI_COMPONENT);

    s->len = cert.len + n * 2;
    s->data = (u_char *) vln_pnalloc(pool, s->len);
    if (s->data == NULL) {
        return VLN_ERROR;
    }

    vln_escape_uri(s->data, cert.data, cert.len, VLN_ESCAPE_URI_COMPONENT);

    return VLN_OK;
}


/* A name of the peer certificate: RFC 2253 or the one-line form. */
static vln_int_t
vln_ssl_get_dn(vln_connection_t *c, vln_pool_t *pool, vln_str_t *s,
    vln_uint_t issuer, vln_uint_t legacy)
{
    BIO        *bio;
    X509       *cert;
    char       *p;
    X509_NAME  *name;
    vln_int_t   rc;

    s->len = 0;

    cert = SSL_get1_peer_certificate(c->ssl->connection);
    if (cert == NULL) {
        return VLN_OK;
    }

    name = issuer ? X509_get_issuer_name(cert) : X509_get_subject_name(cert);

    if (name == NULL) {
        X509_free(cert);
        return VLN_OK;
    }

    if (legacy) {
        p = X509_NAME_oneline(name, NULL, 0);
        if (p == NULL) {
            vln_ssl_error(VLN_LOG_ALERT, c->log, 0,
                          "X509_NAME_oneline() failed");
            X509_free(cert);
            return VLN_ERROR;
        }

        s->len = vln_strlen(p);
        s->data = (u_char *) vln_pnalloc(pool, s->len ? s->len : 1);
        rc = s->data ? VLN_OK : VLN_ERROR;

        if (s->data) {
            vln_memcpy(s->data, p, s->len);
        }

        OPENSSL_free(p);
        X509_free(cert);

        return rc;
    }

    bio = vln_ssl_mem_bio(c);
    if (bio == NULL) {
        X509_free(cert);
        return VLN_ERROR;
    }

    if (X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253) < 0) {
        vln_ssl_error(VLN_LOG_ALERT, c->log, 0,
                      "X509_NAME_print_ex() failed");
        rc = VLN_ERROR;

    } else {
        rc = vln_ssl_bio_value(c, pool, bio, s);
    }

    BIO_free(bio);
    X509_free(cert);

    return rc;
}


vln_int_t
vln_ssl_get_subject_dn(vln_connection_t *c, vln_pool_t *pool, vln_str_t *s)
{
    return vln_ssl_get_dn(c, pool, s, 0, 0);
}


vln_int_t
vln_ssl_get_issuer_dn(vln_connection_t *c, vln_pool_t *pool, vln_str_t *s)
{
    return vln_ssl_get_dn(c, pool, s, 1, 0);
}


vln_int_t
vln_ssl_get_subject_dn_legacy(vln_connection_t *c, vln_pool_t *pool,
    vln_str_t *s)
{
    return vln_ssl_get_dn(c, pool, s, 0, 1);
}


vln_int_t
vln_ssl_get_issuer_dn_legacy(vln_connection_t *c, vln_pool_t *pool,
    vln_str_t *s)
{
    return vln_ssl_get_dn(c, pool, s, 1, 1);
}


vln_int_t
vln_ssl_get_serial_number(vln_connection_t *c, vln_pool_t *pool,
    vln_str_t *s)
{
    BIO        *bio;
    X509       *cert;
    vln_int_t   rc;

    s->len = 0;

    cert = SSL_get1_peer_certificate(c->ssl->connection);
    if (cert == NULL) {
        return VLN_OK;
    }

    bio = vln_ssl_mem_bio(c);
    if (bio == NULL) {
        X509_free(cert);
        return VLN_ERROR;
    }

    i2a_ASN1_INTEGER(bio, X509_get_serialNumber(cert));

    rc = vln_ssl_bio_value(c, pool, bio, s);

    BIO_free(bio);
    X509_free(cert);

    return rc;
}


vln_int_t
vln_ssl_get_fingerprint(vln_connection_t *c, vln_pool_t *pool, vln_str_t *s)
{
    X509          *cert;
    unsigned int   len;
    u_char         buf[EVP_MAX_MD_SIZE];

    s->len = 0;

    cert = SSL_get1_peer_certificate(c->ssl->connection);
    if (cert == NULL) {
        return VLN_OK;
    }

    if (!X509_digest(cert, EVP_sha1(), buf, &len)) {
        vln_ssl_error(VLN_LOG_ALERT, c->log, 0, "X509_digest() failed");
        X509_free(cert);
        return VLN_ERROR;
    }

    X509_free(cert);

    s->data = (u_char *) vln_pnalloc(pool, 2 * len);
    if (s->data == NULL) {
        return VLN_ERROR;
    }

    s->len = vln_hex_dump(s->data, buf, len) - s->data;

    return VLN_OK;
}


vln_int_t
vln_ssl_get_client_verify(vln_connection_t *c, vln_pool_t *pool,
    vln_str_t *s)
{
    X509        *cert;
    long         rc;
    const char  *str;

    cert = SSL_get1_peer_certificate(c->ssl->connection);
    if (cert == NULL) {
        vln_str_set(s, "NONE");
        return VLN_OK;
    }

    X509_free(cert);

    rc = SSL_get_verify_result(c->ssl->connection);

    if (rc == X509_V_OK) {
        vln_str_set(s, "SUCCESS");
        return VLN_OK;
    }

    str = X509_verify_cert_error_string(rc);

    s->data = (u_char *) vln_pnalloc(pool, sizeof("FAILED:") - 1
                                           + vln_strlen(str));
    if (s->data == NULL) {
        return VLN_ERROR;
    }

    s->len = vln_sprintf(s->data, "FAILED:%s", str) - s->data;

    return VLN_OK;
}


/* The start or end of validity as the library prints a time. */
static vln_int_t
vln_ssl_get_validity(vln_connection_t *c, vln_pool_t *pool, vln_str_t *s,
    vln_uint_t end)
{
    BIO        *bio;
    X509       *cert;
    vln_int_t   rc;

    s->len = 0;

    cert = SSL_get1_peer_certificate(c->ssl->connection);
    if (cert == NULL) {
        return VLN_OK;
    }

    bio = vln_ssl_mem_bio(c);
    if (bio == NULL) {
        X509_free(cert);
        return VLN_ERROR;
    }

    ASN1_TIME_print(bio, end ? X509_get0_notAfter(cert)
                             : X509_get0_notBefore(cert));

    rc = vln_ssl_bio_value(c, pool, bio, s);

    BIO_free(bio);
    X509_free(cert);

    return rc;
}


vln_int_t
vln_ssl_get_client_v_start(vln_connection_t *c, vln_pool_t *pool,
    vln_str_t *s)
{
    return vln_ssl_get_validity(c, pool, s, 0);
}


vln_int_t
vln_ssl_get_client_v_end(vln_connection_t *c, vln_pool_t *pool, vln_str_t *s)
{
    return vln_ssl_get_validity(c, pool, s, 1);
}


vln_int_t
vln_ssl_v_remain_text(u_char *end, size_t len, vln_pool_t *pool,
    vln_str_t *s)
{
    u_char          buf[80];
    vln_time_sec_t  t, now;

    s->len = 0;

    if (len > sizeof(buf) - 4) {
        return VLN_OK;
    }

    /* the printed time is the asctime form but for its weekday */
    vln_memcpy(buf, "Tue ", 4);
    vln_memcpy(buf + 4, end, len);

    t = vln_parse_http_time(buf, len + 4);
    if (t == VLN_ERROR) {
        return VLN_OK;
    }

    now = vln_time();

    s->data = (u_char *) vln_pnalloc(pool, VLN_TIME_T_LEN);
    if (s->data == NULL) {
        return VLN_ERROR;
    }

    if (t - now < 86400) {
        *s->data = '0';
        s->len = 1;
        return VLN_OK;
    }

    s->len = vln_sprintf(s->data, "%T", (vln_time_sec_t) ((t - now) / 86400))
             - s->data;

    return VLN_OK;
}


vln_int_t
vln_ssl_get_client_v_remain(vln_connection_t *c, vln_pool_t *pool,
    vln_str_t *s)
{
    vln_str_t  end;

    if (vln_ssl_get_client_v_end(c, pool, &end) != VLN_OK) {
        s->len = 0;
        return VLN_OK;
    }

    if (end.len == 0) {
        s->len = 0;
        return VLN_OK;
    }

    return vln_ssl_v_remain_text(end.data, end.len, pool, s);
}
