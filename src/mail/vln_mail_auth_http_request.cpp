/*
 * The authentication request: one HTTP/1.0 GET whose header lines carry
 * the credentials and what is known of the client, in a fixed order.
 */
#include "vln_mail_auth_http.h"


/* Auth-Method values by the session's auth_method */
static vln_str_t  vln_mail_auth_http_method[] = {
    vln_string("plain"),
    vln_string("plain"),
    vln_string("plain"),
    vln_string("apop"),
    vln_string("cram-md5"),
    vln_string("external"),
    vln_string("none")
};


/* What the request says of the TLS connection, in the order of its
 * lines; every value may be empty. */
enum {
    // These values index both the v array and the table of header names in the request builder, so
    // the two must keep the same order.
    VLN_MAIL_TLS_PROTOCOL = 0,
    VLN_MAIL_TLS_CIPHER,
    VLN_MAIL_TLS_VERIFY,
    VLN_MAIL_TLS_SUBJECT,
    VLN_MAIL_TLS_ISSUER,
    VLN_MAIL_TLS_SERIAL,
    VLN_MAIL_TLS_FINGERPRINT,
    VLN_MAIL_TLS_CERT,
    // The count sizes the array and bounds the loops over it; a new value goes before it and needs
    // its own header name.
    VLN_MAIL_TLS_N
};

// Zeroed before it is filled, so a value that was never fetched has length 0 and its header line
// is left out.
typedef struct {
    vln_str_t  v[VLN_MAIL_TLS_N];
} vln_mail_auth_http_tls_t;


/* text escaped for a header value (%XX for bytes up to the space and
 * '%'), in pool when anything needs it; VLN_ERROR for memory. */
static vln_int_t
vln_mail_auth_http_escape(vln_pool_t *pool, vln_str_t *text,
    vln_str_t *escaped)
{
    uintptr_t  n;

    // With no destination the call only counts the bytes that need escaping, which gives the size
    // before anything is allocated.
    n = vln_escape_uri(NULL, text->data, text->len, VLN_ESCAPE_MAIL_AUTH);

    // Nothing to escape: the result shares the bytes of text, which must then outlive its use.
    if (n == 0) {
        *escaped = *text;
        return VLN_OK;
    }

    // Each escaped byte grows from one to three. "a b%" has 4 bytes, 2 of them escaped, so it
    // takes 4 + 2 * 2 = 8 for "a%20b%25".
    escaped->len = text->len + n * 2;

    escaped->data = (u_char *) vln_pnalloc(pool, escaped->len);
    if (escaped->data == NULL) {
        return VLN_ERROR;
    }

    (void) vln_escape_uri(escaped->data, text->data, text->len,
                          VLN_ESCAPE_MAIL_AUTH);

    return VLN_OK;
}


/* The NUL-terminated library text of a getter, as a counted string. */
static void
vln_mail_auth_http_cstr(vln_str_t *s)
{
    // A null pointer leaves the length as it was, which is 0 in the zeroed structure.
    if (s->data) {
        s->len = vln_strlen(s->data);
    }
}


// Fills tls as far as the connection and the configuration allow. The caller must have zeroed it,
// because the early VLN_OK returns leave the remaining values untouched.
static vln_int_t
vln_mail_auth_http_tls(vln_mail_session_t *s, vln_pool_t *pool,
    vln_mail_auth_http_conf_t *ahcf, vln_mail_auth_http_tls_t *tls)
{
    vln_str_t             raw;
    vln_connection_t     *c;
    vln_mail_ssl_conf_t  *sslcf;

    c = s->connection;

    if (c->ssl == NULL) {
        return VLN_OK;
    }

    if (vln_ssl_get_protocol(c, pool, &tls->v[VLN_MAIL_TLS_PROTOCOL]) != VLN_OK
        || vln_ssl_get_cipher_name(c, pool, &tls->v[VLN_MAIL_TLS_CIPHER]) != VLN_OK)
    {
        return VLN_ERROR;
    }

    // The lengths must be set before the request is sized, as both the sizing and the choice of
    // lines go by len.
    vln_mail_auth_http_cstr(&tls->v[VLN_MAIL_TLS_PROTOCOL]);
    vln_mail_auth_http_cstr(&tls->v[VLN_MAIL_TLS_CIPHER]);

    sslcf = (vln_mail_ssl_conf_t *)
                vln_mail_get_module_srv_conf(s, vln_mail_ssl_module);

    // Without client verification only the protocol and the cipher are reported; the certificate
    // values stay empty.
    if (sslcf->verify == VLN_MAIL_SSL_VERIFY_OFF) {
        return VLN_OK;
    }

    if (vln_ssl_get_client_verify(c, pool, &tls->v[VLN_MAIL_TLS_VERIFY]) != VLN_OK
        || vln_ssl_get_subject_dn(c, pool, &tls->v[VLN_MAIL_TLS_SUBJECT]) != VLN_OK
        || vln_ssl_get_issuer_dn(c, pool, &tls->v[VLN_MAIL_TLS_ISSUER]) != VLN_OK
        || vln_ssl_get_serial_number(c, pool, &tls->v[VLN_MAIL_TLS_SERIAL]) != VLN_OK
        || vln_ssl_get_fingerprint(c, pool, &tls->v[VLN_MAIL_TLS_FINGERPRINT]) != VLN_OK)
    {
        return VLN_ERROR;
    }

    // The certificate is escaped because a line break inside it would end the header line early.
    if (ahcf->pass_client_cert) {
        if (vln_ssl_get_raw_certificate(c, pool, &raw) != VLN_OK
            || vln_mail_auth_http_escape(pool, &raw, &tls->v[VLN_MAIL_TLS_CERT]) != VLN_OK)
        {
            return VLN_ERROR;
        }
    }

    return VLN_OK;
}


/* name, value, CR LF at p. */
static u_char *
vln_mail_auth_http_line(u_char *p, const char *name, vln_str_t *value)
{
    // The room at p must have been counted beforehand, as with vln_mail_auth_http_size; nothing is
    // checked here.
    p = vln_cpymem(p, name, vln_strlen(name));

    if (value->len) {
        p = vln_cpymem(p, value->data, value->len);
    }

    *p++ = CR; *p++ = LF;

    return p;
}


// The name must be a string literal, since sizeof counts its closing NUL, taken off by the 1; the
// 2 is for CR LF. "Host: " with a 9-byte value gives 6 + 9 + 2 = 17.
#define vln_mail_auth_http_size(name, value)                                  \
    (sizeof(name) - 1 + (value).len + 2)


// Works in two passes: it adds up an upper bound for the length, allocates one buffer from pool,
// then writes the lines in order. A line added to the second pass must also be counted in the
// first. Returns NULL when escaping, a TLS getter or the allocation fails. For APOP and CRAM-MD5
// with a salt it also clears the session's password.
vln_buf_t *
vln_mail_auth_http_create_request(vln_mail_session_t *s, vln_pool_t *pool,
    vln_mail_auth_http_conf_t *ahcf)
{
    u_char                    *p;
    size_t                     len, i;
    vln_buf_t                 *b;
    vln_str_t                  login, passwd, *method;
    vln_str_t                  pp_src, pp_dst;
    vln_connection_t          *c;
    vln_mail_protocol_t       *protocol;
    vln_mail_auth_http_tls_t   tls;

    static const char  *tls_names[] = {
        "Auth-SSL-Protocol: ", "Auth-SSL-Cipher: ", "Auth-SSL-Verify: ",
        "Auth-SSL-Subject: ", "Auth-SSL-Issuer: ", "Auth-SSL-Serial: ",
        "Auth-SSL-Fingerprint: ", "Auth-SSL-Cert: "
    };

    c = s->connection;

    // Escaping turns a CR or LF in the login or password into %XX, so neither can end its header
    // line early.
    if (vln_mail_auth_http_escape(pool, &s->login, &login) != VLN_OK
        || vln_mail_auth_http_escape(pool, &s->passwd, &passwd) != VLN_OK)
    {
        return NULL;
    }

    vln_memzero(&tls, sizeof(vln_mail_auth_http_tls_t));

    if (vln_mail_auth_http_tls(s, pool, ahcf, &tls) != VLN_OK) {
        return NULL;
    }

    // auth_method is used directly as the index, so its values must match the order of the table,
    // and a new method needs an entry there.
    method = &vln_mail_auth_http_method[s->auth_method];
    protocol = vln_mail_session_protocol(s);

    // Optional lines are counted whether or not they will be written, so the sum may exceed the
    // request but covers each combination. The salt has no 2 added because its own length includes
    // the CR LF, and the last 2 is for the blank line.
    len = sizeof("GET ") - 1 + ahcf->uri.len + sizeof(" HTTP/1.0" CRLF) - 1
          + vln_mail_auth_http_size("Host: ", ahcf->host_header)
          + vln_mail_auth_http_size("Auth-Method: ", *method)
          + vln_mail_auth_http_size("Auth-User: ", login)
          + vln_mail_auth_http_size("Auth-Pass: ", passwd)
          + sizeof("Auth-Salt: ") - 1 + s->salt.len
          + vln_mail_auth_http_size("Auth-Protocol: ", protocol->name)
          + sizeof("Auth-Login-Attempt: ") - 1 + VLN_INT_T_LEN + 2
          + vln_mail_auth_http_size("Client-IP: ", c->addr_text)
          + vln_mail_auth_http_size("Client-Host: ", s->host)
          + vln_mail_auth_http_size("Auth-SMTP-Helo: ", s->smtp_helo)
          + vln_mail_auth_http_size("Auth-SMTP-From: ", s->smtp_from)
          + vln_mail_auth_http_size("Auth-SMTP-To: ", s->smtp_to)
          + sizeof("Auth-SSL: on" CRLF) - 1
          + ahcf->header.len
          + 2;

    if (c->proxy_protocol) {
        pp_src = c->proxy_protocol->src_addr;
        pp_dst = c->proxy_protocol->dst_addr;

        // Five digits hold the largest port, 65535.
        len += vln_mail_auth_http_size("Proxy-Protocol-Addr: ", pp_src)
               + sizeof("Proxy-Protocol-Port: ") - 1 + 5 + 2
               + vln_mail_auth_http_size("Proxy-Protocol-Server-Addr: ",
                                         pp_dst)
               + sizeof("Proxy-Protocol-Server-Port: ") - 1 + 5 + 2;
    }

    // Empty values are counted with their names too, though their lines are skipped when writing.
    for (i = 0; i < VLN_MAIL_TLS_N; i++) {
        len += vln_strlen(tls_names[i]) + tls.v[i].len + 2;
    }

    b = vln_create_temp_buf(pool, len);
    if (b == NULL) {
        return NULL;
    }

    p = b->last;

    p = vln_cpymem(p, "GET ", 4);
    p = vln_mail_cpymem(p, ahcf->uri.data, ahcf->uri.len);
    p = vln_cpymem(p, " HTTP/1.0" CRLF, sizeof(" HTTP/1.0" CRLF) - 1);

    p = vln_mail_auth_http_line(p, "Host: ", &ahcf->host_header);
    p = vln_mail_auth_http_line(p, "Auth-Method: ", method);
    p = vln_mail_auth_http_line(p, "Auth-User: ", &login);
    p = vln_mail_auth_http_line(p, "Auth-Pass: ", &passwd);

    // This must come after the Auth-Pass line: the client's answer to the challenge has by then
    // been copied into the request, so the session's copy can be dropped.
    if (s->salt.data
        && (s->auth_method == VLN_MAIL_AUTH_APOP
            || s->auth_method == VLN_MAIL_AUTH_CRAM_MD5))
    {
        /* the challenge brings its own CR LF */
        p = vln_cpymem(p, "Auth-Salt: ", sizeof("Auth-Salt: ") - 1);
        p = vln_mail_cpymem(p, s->salt.data, s->salt.len);

        /* the backend login needs the password the server sends */
        s->passwd.len = 0;
        s->passwd.data = NULL;
    }

    p = vln_mail_auth_http_line(p, "Auth-Protocol: ", &protocol->name);

    p = vln_sprintf(p, "Auth-Login-Attempt: %ui" CRLF, s->login_attempt);

    p = vln_mail_auth_http_line(p, "Client-IP: ", &c->addr_text);

    if (s->host.len) {
        p = vln_mail_auth_http_line(p, "Client-Host: ", &s->host);
    }

    if (c->proxy_protocol) {
        p = vln_mail_auth_http_line(p, "Proxy-Protocol-Addr: ", &pp_src);
        p = vln_sprintf(p, "Proxy-Protocol-Port: %d" CRLF,
                        (int) c->proxy_protocol->src_port);
        p = vln_mail_auth_http_line(p, "Proxy-Protocol-Server-Addr: ",
                                    &pp_dst);
        p = vln_sprintf(p, "Proxy-Protocol-Server-Port: %d" CRLF,
                        (int) c->proxy_protocol->dst_port);
    }

    // With no login the server has only the SMTP envelope to decide on, so these lines go out for
    // this method alone, even when their values are empty.
    if (s->auth_method == VLN_MAIL_AUTH_NONE) {
        p = vln_mail_auth_http_line(p, "Auth-SMTP-Helo: ", &s->smtp_helo);
        p = vln_mail_auth_http_line(p, "Auth-SMTP-From: ", &s->smtp_from);
        p = vln_mail_auth_http_line(p, "Auth-SMTP-To: ", &s->smtp_to);
    }

    if (c->ssl) {
        p = vln_cpymem(p, "Auth-SSL: on" CRLF, sizeof("Auth-SSL: on" CRLF) - 1);

        for (i = 0; i < VLN_MAIL_TLS_N; i++) {
            if (tls.v[i].len) {
                p = vln_mail_auth_http_line(p, tls_names[i],
                                            &tls.v[i]);
            }
        }
    }

    // Copied as it stands, so each configured line must bring its own CR LF. If the last one
    // lacked it, the CR LF below would only end that line and the header would have no closing
    // blank line.
    if (ahcf->header.len) {
        p = vln_mail_cpymem(p, ahcf->header.data, ahcf->header.len);
    }

    *p++ = CR; *p++ = LF;

    // The end is pulled back to the last byte written, so the unused part of the upper bound no
    // longer belongs to the buffer.
    b->last = p;
    b->end = p;

    return b;
}
