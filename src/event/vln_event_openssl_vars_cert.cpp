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
    // Memory streams give their text with a length and no terminating zero, and the bytes stay
    // owned by the stream. They are copied into pool here because vln_ssl_peer_print frees the
    // stream right after this call.
    char  *data;
    long   len;

    len = BIO_get_mem_data(bio, &data);

    s->len = (size_t) len;
    // At least one byte is requested even for an empty text, so NULL can be read as an allocation
    // failure alone.
    s->data = (u_char *) vln_pnalloc(pool, len ? len : 1);
    if (s->data == NULL) {
        return VLN_ERROR;
    }

    vln_memcpy(s->data, data, len);

    (void) c;

    return VLN_OK;
}


// The failure is logged here, so a caller only has to pass the error on. The caller owns the
// stream and must free it with BIO_free.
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


/* Writes something of the certificate into the stream; 0 on failure. */
typedef int (*vln_ssl_cert_print_pt)(BIO *bio, X509 *cert);

/*
 * The text print writes for the peer certificate, empty without one.
 * A failure of print is logged as what (null: the text stands as
 * written).
 */
static vln_int_t
vln_ssl_peer_print(vln_connection_t *c, vln_pool_t *pool, vln_str_t *s,
    vln_ssl_cert_print_pt print, const char *what)
{
    BIO        *bio;
    X509       *cert;
    vln_int_t   rc;

    // Set before the early returns, so a client without a certificate gives an empty value with
    // VLN_OK. s->data is not set in that case, so callers must test len first.
    s->len = 0;

    // The get1 call takes a reference, which every path below has to drop with X509_free.
    cert = SSL_get1_peer_certificate(c->ssl->connection);
    if (cert == NULL) {
        return VLN_OK;
    }

    bio = vln_ssl_mem_bio(c);
    if (bio == NULL) {
        X509_free(cert);
        return VLN_ERROR;
    }

    // With a null what, a zero result from print falls through to the copy, and whatever reached
    // the stream becomes the value.
    if (print(bio, cert) == 0 && what != NULL) {
        vln_ssl_error(VLN_LOG_ALERT, c->log, 0, "%s", what);
        rc = VLN_ERROR;

    } else {
        rc = vln_ssl_bio_value(c, pool, bio, s);
    }

    BIO_free(bio);
    X509_free(cert);

    return rc;
}


vln_int_t
vln_ssl_get_raw_certificate(vln_connection_t *c, vln_pool_t *pool,
    vln_str_t *s)
{
    return vln_ssl_peer_print(c, pool, s,
                              [](BIO *bio, X509 *cert) {
                                  return PEM_write_bio_X509(bio, cert);
                              },
                              "PEM_write_bio_X509() failed");
}


// Turns the PEM text into a form whose continuation lines start with a tab, as in a folded header.
// For example, the four bytes "A\nB\n" become "A\n\tB": len starts at 3 and the one inner newline
// adds 1.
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

    // This loop must run over the same range as the counting loop above, or the text would not fit
    // the buffer sized from that count.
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

    // The first pass, with a null destination, only counts the bytes to escape. Each grows from
    // one byte to three, hence n * 2: 100 bytes with 5 to escape need 110.
    n = vln_escape_uri(NULL, cert.data, cert.len, VLN_ESCAPE_URI_COMPONENT);

    s->len = cert.len + n * 2;
    s->data = (u_char *) vln_pnalloc(pool, s->len);
    if (s->data == NULL) {
        return VLN_ERROR;
    }

    vln_escape_uri(s->data, cert.data, cert.len, VLN_ESCAPE_URI_COMPONENT);

    return VLN_OK;
}


/* A name of the peer certificate as the library's one-line form. */
static vln_int_t
vln_ssl_get_dn_legacy(vln_connection_t *c, vln_pool_t *pool, vln_str_t *s,
    vln_uint_t issuer)
{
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

    // Given no buffer, X509_NAME_oneline allocates the string itself. It must run before
    // X509_free, because name points into the certificate.
    p = name ? X509_NAME_oneline(name, NULL, 0) : NULL;

    X509_free(cert);

    if (p == NULL) {
        vln_ssl_error(VLN_LOG_ALERT, c->log, 0, "X509_NAME_oneline() failed");
        return VLN_ERROR;
    }

    s->len = vln_strlen(p);
    s->data = (u_char *) vln_pnalloc(pool, s->len ? s->len : 1);
    rc = s->data ? VLN_OK : VLN_ERROR;

    if (s->data) {
        vln_memcpy(s->data, p, s->len);
    }

    // The string came from the library's allocator, not the pool, so it is released here whether
    // or not the pool copy succeeded.
    OPENSSL_free(p);

    return rc;
}


vln_int_t
vln_ssl_get_subject_dn(vln_connection_t *c, vln_pool_t *pool, vln_str_t *s)
{
    return vln_ssl_peer_print(c, pool, s,
                              [](BIO *bio, X509 *cert) {
                                  // With these flags the printer returns a negative value on error
                                  // and otherwise a length, which may be 0 for an empty name. The
                                  // comparison turns that into the 1 or 0 that vln_ssl_peer_print
                                  // tests.
                                  return (int) (X509_NAME_print_ex(bio,
                                                 X509_get_subject_name(cert),
                                                 0, XN_FLAG_RFC2253) >= 0);
                              },
                              "X509_NAME_print_ex() failed");
}


vln_int_t
vln_ssl_get_issuer_dn(vln_connection_t *c, vln_pool_t *pool, vln_str_t *s)
{
    return vln_ssl_peer_print(c, pool, s,
                              [](BIO *bio, X509 *cert) {
                                  return (int) (X509_NAME_print_ex(bio,
                                                 X509_get_issuer_name(cert),
                                                 0, XN_FLAG_RFC2253) >= 0);
                              },
                              "X509_NAME_print_ex() failed");
}


// Gives the slash-separated form, such as /C=XX/CN=name, where vln_ssl_get_subject_dn gives the
// comma-separated RFC 2253 form with the order reversed.
vln_int_t
vln_ssl_get_subject_dn_legacy(vln_connection_t *c, vln_pool_t *pool,
    vln_str_t *s)
{
    return vln_ssl_get_dn_legacy(c, pool, s, 0);
}


vln_int_t
vln_ssl_get_issuer_dn_legacy(vln_connection_t *c, vln_pool_t *pool,
    vln_str_t *s)
{
    return vln_ssl_get_dn_legacy(c, pool, s, 1);
}


vln_int_t
vln_ssl_get_serial_number(vln_connection_t *c, vln_pool_t *pool,
    vln_str_t *s)
{
    return vln_ssl_peer_print(c, pool, s,
                              [](BIO *bio, X509 *cert) {
                                  // Writes the number as hexadecimal digits, so a serial of 255
                                  // reads FF.
                                  return i2a_ASN1_INTEGER(bio,
                                             X509_get_serialNumber(cert));
                              },
                              NULL);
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

    // The digest covers the whole DER-encoded certificate. SHA-1 sets len to 20, well within buf,
    // which has room for the library's largest digest.
    if (!X509_digest(cert, EVP_sha1(), buf, &len)) {
        vln_ssl_error(VLN_LOG_ALERT, c->log, 0, "X509_digest() failed");
        X509_free(cert);
        return VLN_ERROR;
    }

    X509_free(cert);

    return vln_ssl_hex_value(pool, s, buf, len);
}


vln_int_t
vln_ssl_get_client_verify(vln_connection_t *c, vln_pool_t *pool,
    vln_str_t *s)
{
    X509        *cert;
    long         rc;
    const char  *str;

    // Presence has to be checked first, because SSL_get_verify_result also reports X509_V_OK when
    // the peer sent no certificate. The reference itself is not needed further.
    cert = SSL_get1_peer_certificate(c->ssl->connection);
    if (cert == NULL) {
        vln_str_set(s, "NONE");
        return VLN_OK;
    }

    X509_free(cert);

    rc = SSL_get_verify_result(c->ssl->connection);

    if (rc == X509_V_OK) {
        // A chain that verified can still be refused by its OCSP status; str then carries the
        // reason into the FAILED text below.
        if (vln_ssl_ocsp_get_status(c, &str) == VLN_OK) {
            vln_str_set(s, "SUCCESS");
            return VLN_OK;
        }

    } else {
        str = X509_verify_cert_error_string(rc);
    }

    s->data = (u_char *) vln_pnalloc(pool, sizeof("FAILED:") - 1
                                           + vln_strlen(str));
    if (s->data == NULL) {
        return VLN_ERROR;
    }

    s->len = vln_sprintf(s->data, "FAILED:%s", str) - s->data;

    return VLN_OK;
}


vln_int_t
vln_ssl_get_client_v_start(vln_connection_t *c, vln_pool_t *pool,
    vln_str_t *s)
{
    return vln_ssl_peer_print(c, pool, s,
                              [](BIO *bio, X509 *cert) {
                                  // For a malformed time the library writes "Bad time value" and
                                  // returns 0. As no failure message is passed, that text becomes
                                  // the value.
                                  return ASN1_TIME_print(bio,
                                             X509_get0_notBefore(cert));
                              },
                              NULL);
}


vln_int_t
vln_ssl_get_client_v_end(vln_connection_t *c, vln_pool_t *pool, vln_str_t *s)
{
    return vln_ssl_peer_print(c, pool, s,
                              [](BIO *bio, X509 *cert) {
                                  return ASN1_TIME_print(bio,
                                             X509_get0_notAfter(cert));
                              },
                              NULL);
}


vln_int_t
vln_ssl_v_remain_text(u_char *end, size_t len, vln_pool_t *pool,
    vln_str_t *s)
{
    u_char          buf[80];
    vln_time_sec_t  t, now;

    s->len = 0;

    // Four bytes of buf are kept for the weekday, leaving 76 for the time. A longer text, like one
    // that does not parse, gives an empty value rather than an error.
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

    // Less than a full day left, or a date already past, reads 0, so the division below never sees
    // a negative difference. Whole days are counted: 200000 seconds left gives 2.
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

    // A failure to get the end date is turned into an empty value here, while a failed allocation
    // in vln_ssl_v_remain_text is still returned as VLN_ERROR.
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
