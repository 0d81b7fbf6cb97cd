/*
 * TLS connections: creating the library object, the handshake with its
 * early-data probe, and client sessions.
 */
#include "vln_core.h"
#include "vln_event_openssl_internal.h"


// Sets up a TLS object for a connection and drives its handshake without blocking, then swaps the
// connection's I/O methods for the TLS ones. A step that must wait installs one handler on both
// events, and that handler re-enters the handshake until it ends and then calls c->ssl->handler.
// Early data, if enabled, is probed first, and certificate status checks come last. The callback
// here lends a new session to save_session for the length of that call; returning 0 tells OpenSSL
// that no reference was kept.
int
vln_ssl_new_client_session(SSL *ssl_conn, SSL_SESSION *sess)
{
    vln_connection_t  *c;

    c = (vln_connection_t *) SSL_get_ex_data(ssl_conn,
                                             vln_ssl_connection_index);

    if (c != NULL && c->ssl != NULL && c->ssl->save_session) {
        c->ssl->session = sess;

        c->ssl->save_session(c);

        c->ssl->session = NULL;
    }

    return 0;
}


static void vln_ssl_handshake_handler(vln_event_t *ev);
static vln_int_t vln_ssl_try_early_data(vln_connection_t *c);


// Links both ways: the SSL object finds c through its ex data, and c finds the SSL object through
// c->ssl. The latter is assigned last, so a failed call leaves c->ssl as it was; the structure
// itself belongs to the connection's pool.
vln_int_t
vln_ssl_create_connection(vln_ssl_t *ssl, vln_connection_t *c,
    vln_uint_t flags)
{
    vln_ssl_connection_t  *sc;

    sc = (vln_ssl_connection_t *) vln_pcalloc(c->pool,
                                              sizeof(vln_ssl_connection_t));
    if (sc == NULL) {
        return VLN_ERROR;
    }

    sc->buffer = ((flags & VLN_SSL_BUFFER) != 0);
    sc->buffer_size = ssl->buffer_size;
    sc->session_ctx = ssl->ctx;

    // A nonzero limit on the context makes the first handshake call go through the early-data
    // probe.
    if (SSL_CTX_get_max_early_data(ssl->ctx)) {
        sc->try_early_data = 1;
    }

    sc->connection = SSL_new(ssl->ctx);

    if (sc->connection == NULL) {
        vln_ssl_error(VLN_LOG_ALERT, c->log, 0, "SSL_new() failed");
        return VLN_ERROR;
    }

    if (SSL_set_fd(sc->connection, c->fd) == 0) {
        vln_ssl_error(VLN_LOG_ALERT, c->log, 0, "SSL_set_fd() failed");
        SSL_free(sc->connection);
        return VLN_ERROR;
    }

    if (flags & VLN_SSL_CLIENT) {
        SSL_set_connect_state(sc->connection);

    } else {
        SSL_set_accept_state(sc->connection);
        // Servers refuse renegotiation, so a peer cannot start another handshake on an established
        // connection.
        SSL_set_options(sc->connection, SSL_OP_NO_RENEGOTIATION);
    }

    if (SSL_set_ex_data(sc->connection, vln_ssl_connection_index, c) == 0) {
        vln_ssl_error(VLN_LOG_ALERT, c->log, 0, "SSL_set_ex_data() failed");
        SSL_free(sc->connection);
        return VLN_ERROR;
    }

    c->ssl = sc;

    return VLN_OK;
}


// A null session is not an error; the handshake is then simply a full one. OpenSSL takes its own
// reference, so the caller still owns the one it passed.
vln_int_t
vln_ssl_set_session(vln_connection_t *c, SSL_SESSION *session)
{
    if (session == NULL) {
        return VLN_OK;
    }

    if (SSL_set_session(c->ssl->connection, session) == 0) {
        vln_ssl_error(VLN_LOG_ALERT, c->log, 0, "SSL_set_session() failed");
        return VLN_ERROR;
    }

    return VLN_OK;
}


// The caller owns the result and must free it. While save_session runs, c->ssl->session is set and
// the new session is returned; at other times the library is asked for the current one.
SSL_SESSION *
vln_ssl_get_session(vln_connection_t *c)
{
    if (c->ssl->session) {
        SSL_SESSION_up_ref(c->ssl->session);
        return c->ssl->session;
    }

    return SSL_get1_session(c->ssl->connection);
}


// Same choice as vln_ssl_get_session(), but the result is borrowed: do not free it or keep it
// beyond the connection or the callback.
SSL_SESSION *
vln_ssl_get0_session(vln_connection_t *c)
{
    if (c->ssl->session) {
        return c->ssl->session;
    }

    return SSL_get0_session(c->ssl->connection);
}


/* Both events wait for the handshake (or the validation after it). */
static vln_int_t
vln_ssl_handshake_wait(vln_connection_t *c)
{
    // Both events share the handler because TLS may need to read in order to write and the
    // reverse.
    c->read->handler = vln_ssl_handshake_handler;
    c->write->handler = vln_ssl_handshake_handler;

    if (vln_handle_read_event(c->read, 0) != VLN_OK) {
        return VLN_ERROR;
    }

    if (vln_handle_write_event(c->write, 0) != VLN_OK) {
        return VLN_ERROR;
    }

    return VLN_AGAIN;
}


/* The handshake is over: TLS carries the connection from now on. */
static vln_int_t
vln_ssl_handshake_complete(vln_connection_t *c)
{
    vln_int_t  rc;

    // Switched before validation, so the TLS methods are already in place if that has to wait.
    c->recv = vln_ssl_recv;
    c->send = vln_ssl_write;
    c->recv_chain = vln_ssl_recv_chain;
    c->send_chain = vln_ssl_send_chain;

    c->read->ready = 1;
    c->write->ready = 1;

    rc = vln_ssl_ocsp_validate(c);

    if (rc == VLN_ERROR) {
        return VLN_ERROR;
    }

    if (rc == VLN_AGAIN) {
        // Validation is still running; these handlers lead back into vln_ssl_handshake(), whose
        // in_ocsp branch picks it up again.
        c->read->handler = vln_ssl_handshake_handler;
        c->write->handler = vln_ssl_handshake_handler;
        return VLN_AGAIN;
    }

    // Reached only when validation neither failed nor had to wait, so a finished handshake alone
    // does not set it.
    c->ssl->handshaked = 1;

    return VLN_OK;
}


/* A handshake step that neither finished nor has to wait. */
static vln_int_t
vln_ssl_handshake_failed(vln_connection_t *c, int sslerr, const char *text,
    vln_uint_t rejectable)
{
    vln_err_t  err;

    // The socket error means something only for SSL_ERROR_SYSCALL, and is fetched first because
    // later calls may overwrite it.
    err = (sslerr == SSL_ERROR_SYSCALL) ? win32::WSAGetLastErrorOfLibrary()
                                        : 0;

    // The TLS session is unusable now, so shutdown should neither send a close alert nor wait for
    // one.
    c->ssl->no_wait_shutdown = 1;
    c->ssl->no_send_shutdown = 1;
    c->read->eof = 1;

    // An empty error queue means the library has no complaint of its own, so the failure is put
    // down to the peer leaving.
    if (sslerr == SSL_ERROR_ZERO_RETURN || ERR_peek_error() == 0) {
        vln_connection_error(c, err,
                             "peer closed connection in SSL handshake");
        return VLN_ERROR;
    }

    // Only the SSL_do_handshake() path passes rejectable. A deliberate refusal is logged as such,
    // and its queued errors are dropped so they do not reach the next connection.
    if (rejectable && c->ssl->handshake_rejected) {
        vln_connection_error(c, err, "handshake rejected");
        ERR_clear_error();
        return VLN_ERROR;
    }

    c->read->error = 1;

    vln_ssl_connection_error(c, sslerr, err, text);

    return VLN_ERROR;
}


/* A handshake step that returned n: wait for the direction the
 * library asks for, or fail. */
static vln_int_t
vln_ssl_handshake_step_failed(vln_connection_t *c, int n, const char *text,
    vln_uint_t rejectable)
{
    int  sslerr;

    // Has to follow the failed call directly: it looks at n and at this thread's error queue.
    sslerr = SSL_get_error(c->ssl->connection, n);

    vln_log_debug(VLN_LOG_DEBUG_EVENT, c->log, 0, "SSL_get_error: %d",
                  sslerr);

    if (sslerr == SSL_ERROR_WANT_READ) {
        // The socket has nothing more to read, so readiness is cleared before waiting for the next
        // event.
        c->read->ready = 0;
        return vln_ssl_handshake_wait(c);
    }

    if (sslerr == SSL_ERROR_WANT_WRITE) {
        c->write->ready = 0;
        return vln_ssl_handshake_wait(c);
    }

    return vln_ssl_handshake_failed(c, sslerr, text, rejectable);
}


// Returns VLN_OK, VLN_ERROR, or VLN_AGAIN once the events are armed. It can be entered repeatedly:
// the flags tested first decide whether to resume the probe, the validation or the handshake.
vln_int_t
vln_ssl_handshake(vln_connection_t *c)
{
    int  n;

    if (c->ssl->try_early_data) {
        return vln_ssl_try_early_data(c);
    }

    if (c->ssl->in_ocsp) {
        /* the handshake itself is done; the checks after it are not */
        return vln_ssl_ocsp_validate(c);
    }

    // Old entries in the queue would make SSL_get_error() misjudge this call.
    vln_ssl_clear_error(c->log);

    n = SSL_do_handshake(c->ssl->connection);

    vln_log_debug(VLN_LOG_DEBUG_EVENT, c->log, 0, "SSL_do_handshake: %d", n);

    if (n == 1) {
        if (vln_handle_read_event(c->read, 0) != VLN_OK
            || vln_handle_write_event(c->write, 0) != VLN_OK)
        {
            return VLN_ERROR;
        }

        vln_ssl_handshake_log(c);

        return vln_ssl_handshake_complete(c);
    }

    return vln_ssl_handshake_step_failed(c, n, "SSL_do_handshake() failed", 1);
}


// Reads a single byte to learn whether the client sent early data. FINISH means there is none
// left, and the ordinary handshake takes over; SUCCESS means the connection can be used before the
// handshake has completed.
static vln_int_t
vln_ssl_try_early_data(vln_connection_t *c)
{
    int     n;
    u_char  buf;
    size_t  readbytes;

    vln_ssl_clear_error(c->log);

    readbytes = 0;

    n = SSL_read_early_data(c->ssl->connection, &buf, 1, &readbytes);

    vln_log_debug(VLN_LOG_DEBUG_EVENT, c->log, 0,
                  "SSL_read_early_data: %d, %uz", n, readbytes);

    if (n == SSL_READ_EARLY_DATA_FINISH) {
        // Cleared before the call, otherwise vln_ssl_handshake() would come straight back here.
        c->ssl->try_early_data = 0;
        return vln_ssl_handshake(c);
    }

    if (n == SSL_READ_EARLY_DATA_SUCCESS) {
        if (vln_handle_read_event(c->read, 0) != VLN_OK
            || vln_handle_write_event(c->write, 0) != VLN_OK)
        {
            return VLN_ERROR;
        }

        vln_ssl_handshake_log(c);

        c->ssl->try_early_data = 0;

        // The probe has consumed this byte from the stream, so it is stored and early_preread
        // marks it as pending for the reader.
        c->ssl->early_buf = buf;
        c->ssl->early_preread = 1;
        c->ssl->in_early = 1;

        return vln_ssl_handshake_complete(c);
    }

    return vln_ssl_handshake_step_failed(c, n, "SSL_read_early_data() failed",
                                         0);
}


static void
vln_ssl_handshake_handler(vln_event_t *ev)
{
    vln_connection_t  *c;

    c = (vln_connection_t *) ev->data;

    vln_log_debug(VLN_LOG_DEBUG_EVENT, c->log, 0,
                  "SSL handshake handler: %d", (int) ev->write);

    if (ev->timedout) {
        // The callback is told of a timeout through the event's timedout flag; no further
        // handshake step is tried.
        c->ssl->handler(c);
        return;
    }

    if (vln_ssl_handshake(c) == VLN_AGAIN) {
        return;
    }

    // Runs for success and failure alike, so the callback must check handshaked.
    c->ssl->handler(c);
}


// Squeezes the cipher description in place, with d never ahead of s. "A  B" plus a newline becomes
// "A B": the second blank and the newline are skipped, and the zero lands after B.
void
vln_ssl_handshake_log(vln_connection_t *c)
{
    char                buf[129], *s, *d;
    const SSL_CIPHER   *cipher;

    if (!(c->log->log_level & VLN_LOG_DEBUG_EVENT)) {
        return;
    }

    cipher = SSL_get_current_cipher(c->ssl->connection);

    if (cipher == NULL) {
        vln_log_debug_core(c->log, 0, "SSL no shared ciphers");
        return;
    }

    // Written from buf[1] so that d can start one byte earlier and be advanced before each store;
    // 128 is exactly the space left.
    SSL_CIPHER_description(cipher, &buf[1], 128);

    /* one line with single blanks */
    for (s = &buf[1], d = buf; *s; s++) {
        if (*s == ' ' && *d == ' ') {
            continue;
        }

        if (*s == LF || *s == CR) {
            continue;
        }

        *++d = *s;
    }

    // A trailing blank is overwritten by the terminator; otherwise d moves past the last character
    // first.
    if (*d != ' ') {
        d++;
    }

    *d = '\0';

    vln_log_debug_core(c->log, 0, "SSL: %s, cipher: \"%s\"",
                       SSL_get_version(c->ssl->connection), &buf[1]);

    if (SSL_session_reused(c->ssl->connection)) {
        vln_log_debug_core(c->log, 0, "SSL reused session");
    }
}
