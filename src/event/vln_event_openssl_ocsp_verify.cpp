/*
 * Checking a responder's answer, and the key under which an answer is
 * cached.
 */
#include "vln_core.h"
#include "vln_event_openssl_ocsp.h"


/* nextUpdate as a time; VLN_ERROR when the library's text of it does not
 * parse as an HTTP date. */
static vln_time_sec_t
vln_ssl_ocsp_next_update(ASN1_GENERALIZEDTIME *t)
{
    BIO             *bio;
    char            *s;
    long             len;
    vln_time_sec_t   valid;

    bio = BIO_new(BIO_s_mem());
    if (bio == NULL) {
        return VLN_ERROR;
    }

    /* the day of the week is needed by the date parser, not checked */
    BIO_write(bio, "Tue ", sizeof("Tue ") - 1);

    // The library prints the month first, as in "Jan  5 10:00:00 2031 GMT", so with a weekday in
    // front the text has the asctime layout.
    if (ASN1_GENERALIZEDTIME_print(bio, t) != 1) {
        BIO_free(bio);
        return VLN_ERROR;
    }

    // s points into the BIO's memory and is not null-terminated, so it is parsed by length and
    // before the BIO is freed.
    len = BIO_get_mem_data(bio, &s);

    valid = vln_parse_http_time((u_char *) s, len);

    BIO_free(bio);

    return valid;
}


// On VLN_OK ctx->status holds the certificate's status and ctx->valid the time until which it may
// be used; after an error neither should be relied on. A revoked certificate also gives VLN_OK,
// because the answer itself was valid.
vln_int_t
vln_ssl_ocsp_verify(vln_ssl_ocsp_ctx_t *ctx)
{
    int                    n;
    size_t                 len;
    X509_STORE            *store;
    const u_char          *p;
    OCSP_CERTID           *id;
    OCSP_RESPONSE         *ocsp;
    OCSP_BASICRESP        *basic;
    ASN1_GENERALIZEDTIME  *thisupdate, *nextupdate;

    // Null marks what has not been created yet, so the error path frees just what exists.
    ocsp = NULL;
    basic = NULL;
    id = NULL;

    if (ctx->code != 200) {
        goto error;
    }

    // The decoder moves the pointer it is given, so a copy is passed and the buffer's pos stays
    // put.
    p = ctx->response->pos;
    len = ctx->response->last - ctx->response->pos;

    ocsp = d2i_OCSP_RESPONSE(NULL, &p, len);
    if (ocsp == NULL) {
        vln_ssl_error(VLN_LOG_ERR, ctx->log, 0, "d2i_OCSP_RESPONSE() failed");
        goto error;
    }

    // This status covers the responder's handling of the request; the certificate's own status is
    // inside the basic response.
    n = OCSP_response_status(ocsp);

    if (n != OCSP_RESPONSE_STATUS_SUCCESSFUL) {
        vln_log_error(VLN_LOG_ERR, ctx->log, 0,
                      "OCSP response not successful (%d: %s)",
                      n, OCSP_response_status_str(n));
        goto error;
    }

    basic = OCSP_response_get1_basic(ocsp);
    if (basic == NULL) {
        vln_ssl_error(VLN_LOG_ERR, ctx->log, 0,
                      "OCSP_response_get1_basic() failed");
        goto error;
    }

    store = SSL_CTX_get_cert_store(ctx->ssl_ctx);
    if (store == NULL) {
        vln_ssl_error(VLN_LOG_CRIT, ctx->log, 0,
                      "SSL_CTX_get_cert_store() failed");
        goto error;
    }

    // ctx->chain helps to find the signer's certificate, while trust comes from the store. Zero
    // and negative results both count as failure.
    if (OCSP_basic_verify(basic, ctx->chain, store, ctx->flags) != 1) {
        vln_ssl_error(VLN_LOG_ERR, ctx->log, 0, "OCSP_basic_verify() failed");
        goto error;
    }

    // Built with the same arguments as in vln_ssl_ocsp_create_request, so it matches the entry
    // that was asked for.
    id = OCSP_cert_to_id(NULL, ctx->cert, ctx->issuer);
    if (id == NULL) {
        vln_ssl_error(VLN_LOG_CRIT, ctx->log, 0, "OCSP_cert_to_id() failed");
        goto error;
    }

    // The two times point into basic, so basic must not be freed until they have been read.
    if (OCSP_resp_find_status(basic, id, &ctx->status, NULL, NULL,
                              &thisupdate, &nextupdate)
        != 1)
    {
        vln_log_error(VLN_LOG_ERR, ctx->log, 0,
                      "certificate status not found in the OCSP response");
        goto error;
    }

    // Allows the clocks to differ by 300 seconds; -1 sets no limit on the age of thisUpdate.
    if (OCSP_check_validity(thisupdate, nextupdate, 300, -1) != 1) {
        vln_ssl_error(VLN_LOG_ERR, ctx->log, 0, "OCSP_check_validity() failed");
        goto error;
    }

    if (nextupdate) {
        ctx->valid = vln_ssl_ocsp_next_update(nextupdate);

        if (ctx->valid == VLN_ERROR) {
            vln_log_error(VLN_LOG_ERR, ctx->log, 0,
                          "invalid nextUpdate time in certificate status");
            goto error;
        }

    } else {
        // nextUpdate is optional; without it the answer gets the largest time as its end.
        ctx->valid = VLN_MAX_TIME_T_VALUE;
    }

    OCSP_CERTID_free(id);
    OCSP_BASICRESP_free(basic);
    OCSP_RESPONSE_free(ocsp);

    vln_log_debug(VLN_LOG_DEBUG_EVENT, ctx->log, 0,
                  "ssl ocsp response, %s, %uz",
                  OCSP_cert_status_str(ctx->status), len);

    return VLN_OK;

error:

    if (id) {
        OCSP_CERTID_free(id);
    }

    if (basic) {
        OCSP_BASICRESP_free(basic);
    }

    if (ocsp) {
        OCSP_RESPONSE_free(ocsp);
    }

    return VLN_ERROR;
}


// Writes two 20-byte SHA-1 digests, of the issuer's name and public key, then the serial number in
// a fixed field and its length. key must have room for 41 + VLN_SSL_OCSP_SERIAL_MAX bytes.
vln_int_t
vln_ssl_ocsp_cache_key(X509 *cert, X509 *issuer, u_char *key)
{
    u_char        *p;
    unsigned int   len;
    ASN1_INTEGER  *serial;

    p = key;

    len = SHA_DIGEST_LENGTH;

    if (X509_NAME_digest(X509_get_subject_name(issuer), EVP_sha1(), p, &len)
        == 0)
    {
        return VLN_ERROR;
    }

    p += SHA_DIGEST_LENGTH;

    if (X509_pubkey_digest(issuer, EVP_sha1(), p, &len) == 0) {
        return VLN_ERROR;
    }

    p += SHA_DIGEST_LENGTH;

    serial = X509_get_serialNumber(cert);

    // A longer serial would overrun its field, so such a certificate gets no key.
    if (serial->length > VLN_SSL_OCSP_SERIAL_MAX) {
        return VLN_ERROR;
    }

    vln_memcpy(p, serial->data, serial->length);
    // The unused part is zeroed because leftover bytes would give the same certificate different
    // keys.
    vln_memzero(p + serial->length, VLN_SSL_OCSP_SERIAL_MAX - serial->length);
    p += VLN_SSL_OCSP_SERIAL_MAX;

    /* the length tells 01 from 01 00 */
    *p = (u_char) serial->length;

    return VLN_OK;
}
