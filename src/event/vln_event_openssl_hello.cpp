/*
 * The library callbacks every context carries: the info callback, the
 * certificate verify callback and the ClientHello callback with its
 * server-name checks.
 */
#include "vln_core.h"
#include "vln_event_openssl_internal.h"


/* The largest server name a ClientHello may carry. */
#define VLN_SSL_SERVER_NAME_MAX  255

// vln_ssl_parse_server_name returns these TLS alert numbers directly, with 0 for success, and the
// ClientHello callback passes them to the library through al.
#define VLN_SSL_AD_DECODE_ERROR         50
#define VLN_SSL_AD_UNRECOGNIZED_NAME    112


/* A resumed TLS 1.3 session never outlives the configured timeout
 * counted from the session's first creation. */
static void
vln_ssl_limit_session_time(const SSL *ssl_conn, vln_connection_t *c)
{
    long           timeout, elapsed;
    SSL_SESSION   *sess;

    if (c->ssl->session_timeout_set
        || SSL_version(ssl_conn) != TLS1_3_VERSION)
    {
        return;
    }

    // While there is no session yet, the function leaves without setting session_timeout_set, so a
    // later handshake step tries again.
    sess = SSL_get0_session(ssl_conn);
    if (sess == NULL) {
        return;
    }

    c->ssl->session_timeout_set = 1;

    // The shorter of the two timeouts counts. A session made 200 seconds ago with a timeout of
    // 300, under a configured 250, gets 250 - 200 = 50 seconds from now, so it still ends 250
    // seconds after its creation.
    timeout = SSL_SESSION_get_timeout(sess);
    if (timeout > SSL_CTX_get_timeout(c->ssl->session_ctx)) {
        timeout = SSL_CTX_get_timeout(c->ssl->session_ctx);
    }

    elapsed = (long) vln_ssl_now() - SSL_SESSION_get_time(sess);

    // A session whose age equals the timeout already counts as expired. Its time and timeout stay
    // untouched, so no zero or negative lifetime is ever written.
    if (elapsed >= timeout) {
        SSL_SESSION_set1_id_context(sess, (const unsigned char *) "", 0);
        return;
    }

    // Time and timeout must change together: moving only the start to now would extend the session
    // by its age.
    SSL_SESSION_set_time(sess, (long) vln_ssl_now());
    SSL_SESSION_set_timeout(sess, timeout - elapsed);
}


// Does two jobs that are each finished once per connection, with a flag for each in c->ssl: fixing
// the session's lifetime and enlarging the handshake write buffer.
void
vln_ssl_info_callback(const SSL *ssl_conn, int where, int ret)
{
    BIO               *rbio, *wbio;
    vln_connection_t  *c;

    (void) ret;

    if (!(where & SSL_CB_ACCEPT_LOOP)) {
        return;
    }

    c = (vln_connection_t *) SSL_get_ex_data(ssl_conn,
                                             vln_ssl_connection_index);
    if (c == NULL || c->ssl == NULL) {
        return;
    }

    vln_ssl_limit_session_time(ssl_conn, c);

    // This test has to stay below the session step, because the buffer may be set while the
    // session does not exist yet.
    if (c->ssl->handshake_buffer_set) {
        return;
    }

    rbio = SSL_get_rbio(ssl_conn);
    wbio = SSL_get_wbio(ssl_conn);

    /* the library put a buffering layer on the write side: let a whole
     * flight of handshake messages go out in one write */
    if (rbio != wbio) {
        (void) BIO_set_write_buffer_size(wbio, 16384);
        c->ssl->handshake_buffer_set = 1;
    }
}


// Returning 1 lets the handshake go on even when a check failed; the error stays recorded in the
// library. The rest of the function only builds a debug line, so it is skipped unless event
// debugging is on.
int
vln_ssl_verify_callback(int ok, X509_STORE_CTX *x509_store)
{
    int                err, depth;
    SSL               *ssl_conn;
    char              *subject, *issuer;
    X509              *cert;
    X509_NAME         *sname, *iname;
    vln_connection_t  *c;

    ssl_conn = (SSL *) X509_STORE_CTX_get_ex_data(x509_store,
                               SSL_get_ex_data_X509_STORE_CTX_idx());

    c = (vln_connection_t *) SSL_get_ex_data(ssl_conn,
                                             vln_ssl_connection_index);

    if (c == NULL || !(c->log->log_level & VLN_LOG_DEBUG_EVENT)) {
        /* the owners read the verdict after the handshake */
        return 1;
    }

    cert = X509_STORE_CTX_get_current_cert(x509_store);
    err = X509_STORE_CTX_get_error(x509_store);
    depth = X509_STORE_CTX_get_error_depth(x509_store);

    sname = cert ? X509_get_subject_name(cert) : NULL;
    iname = cert ? X509_get_issuer_name(cert) : NULL;

    subject = sname ? X509_NAME_oneline(sname, NULL, 0) : (char *) "(none)";
    issuer = iname ? X509_NAME_oneline(iname, NULL, 0) : (char *) "(none)";

    if (subject == NULL || issuer == NULL) {
        vln_ssl_error(VLN_LOG_ALERT, c->log, 0, "X509_NAME_oneline() failed");
    }

    vln_log_debug_core(c->log, 0,
                       "verify:%d, error:%d, depth:%d, "
                       "subject:\"%s\", issuer:\"%s\"",
                       ok, err, depth, subject ? subject : "(none)",
                       issuer ? issuer : "(none)");

    // Only a string made by X509_NAME_oneline may be freed; without a name the pointer refers to a
    // constant.
    if (sname && subject) {
        OPENSSL_free(subject);
    }

    if (iname && issuer) {
        OPENSSL_free(issuer);
    }

    return 1;
}


// Checks the three nested lengths against each other and returns 0 or an alert. For example.com,
// 11 bytes, the extension has 16: a list length of 14, the type 0, a name length of 11, then the
// name. A name of length zero passes.
int
vln_ssl_parse_server_name(const u_char *ext, size_t len, vln_str_t *name)
{
    size_t  n;

    /* one list holding exactly one host name */
    if (len <= 4
        || (((size_t) ext[0] << 8) | ext[1]) != len - 2
        || ext[2] != 0
        || (((size_t) ext[3] << 8) | ext[4]) != len - 5)
    {
        return VLN_SSL_AD_DECODE_ERROR;
    }

    n = len - 5;

    // A name with a zero byte inside would be cut short wherever it is used as a C string, so it
    // is refused like one that is too long.
    if (n > VLN_SSL_SERVER_NAME_MAX || vln_strlchr((u_char *) ext + 5,
                                                   (u_char *) ext + 5 + n,
                                                   '\0'))
    {
        return VLN_SSL_AD_UNRECOGNIZED_NAME;
    }

    // The name points into the library's ClientHello data and is not copied, so a hook that needs
    // it later must make its own copy.
    name->len = n;
    name->data = (u_char *) ext + 5;

    return 0;
}


// Runs before the library has processed the ClientHello's extensions, which is why the server name
// is parsed by hand here.
static int
vln_ssl_client_hello_callback(SSL *ssl_conn, int *al, void *arg)
{
    int                          alert;
    size_t                       len;
    vln_str_t                    name;
    const unsigned char         *ext;
    vln_connection_t            *c;
    vln_ssl_client_hello_arg_t  *cb;

    (void) arg;

    c = (vln_connection_t *) SSL_get_ex_data(ssl_conn,
                                             vln_ssl_connection_index);
    if (c == NULL || c->ssl == NULL) {
        *al = SSL_AD_INTERNAL_ERROR;
        return SSL_CLIENT_HELLO_ERROR;
    }

    /* the hook belongs to the context the object was made from, even
     * after a switch to another server's context */
    cb = (vln_ssl_client_hello_arg_t *) SSL_CTX_get_ex_data(
                               c->ssl->session_ctx,
                               vln_ssl_client_hello_arg_index);
    if (cb == NULL) {
        return SSL_CLIENT_HELLO_SUCCESS;
    }

    vln_str_null(&name);

    // Without the extension the name stays null, and the hook is still called.
    if (SSL_client_hello_get0_ext(ssl_conn, TLSEXT_TYPE_server_name, &ext,
                                  &len))
    {
        alert = vln_ssl_parse_server_name(ext, len, &name);

        if (alert) {
            *al = alert;
            return SSL_CLIENT_HELLO_ERROR;
        }
    }

    // Only the fatal result stops the handshake, with the alert the hook left in al; every other
    // result continues it.
    if (cb->hook(ssl_conn, al, &name) == SSL_TLSEXT_ERR_ALERT_FATAL) {
        return SSL_CLIENT_HELLO_ERROR;
    }

    return SSL_CLIENT_HELLO_SUCCESS;
}


// Only the pointer to arg is stored, so it must live as long as the context. The callback looks it
// up there for each connection.
vln_int_t
vln_ssl_set_client_hello_callback(vln_ssl_t *ssl,
    vln_ssl_client_hello_arg_t *arg)
{
    if (SSL_CTX_set_ex_data(ssl->ctx, vln_ssl_client_hello_arg_index, arg)
        == 0)
    {
        vln_ssl_error(VLN_LOG_EMERG, ssl->log, 0,
                      "SSL_CTX_set_ex_data() failed");
        return VLN_ERROR;
    }

    SSL_CTX_set_client_hello_cb(ssl->ctx, vln_ssl_client_hello_callback,
                                NULL);

    return VLN_OK;
}
