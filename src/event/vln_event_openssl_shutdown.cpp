/*
 * Ending TLS on a connection, the log levels of TLS failures, and the
 * host check of a peer certificate.
 */
#include "vln_core.h"
#include "vln_event_openssl_internal.h"


/* How long a shutdown may wait for the peer. */
#define VLN_SSL_SHUTDOWN_TIMEOUT  3000


// Declared early because the wait installs it and it calls vln_ssl_shutdown() again in turn.
static void vln_ssl_shutdown_handler(vln_event_t *ev);


/* Reasons of the library that a peer causes: logged at the connection's
 * own level, not at crit. */
static const unsigned short  vln_ssl_peer_reasons[] = {
    101, 103, 108, 110, 111, 112, 115, 118, 122, 129, 133, 145, 146, 149,
    150, 151, 152, 154, 155, 156, 159, 160, 183, 186, 187, 193, 198, 205,
    213, 226, 227, 234, 235, 244, 245, 246, 252, 258, 267, 271, 281, 291,
    292, 293, 298, 300, 306, 313, 335, 336, 337, 338, 339, 345, 373, 376,
    377, 396, 409, 443
};

/* System errors of a syscall failure that the peer or the network
 * causes. */
static const vln_err_t  vln_ssl_peer_errors[] = {
    32, 10050, 10051, 10053, 10054, 10057, 10060, 10061, 10064, 10065
};


// Failures that a peer can cause follow c->log_error, so that clients cannot fill the log at crit.
// Other values of sslerr match neither branch and stay at crit.
vln_uint_t
vln_ssl_error_level(vln_connection_t *c, int sslerr, vln_err_t err,
    unsigned long reason)
{
    vln_uint_t  peer, i;

    peer = 0;

    if (sslerr == SSL_ERROR_SYSCALL) {
        for (i = 0; i < sizeof(vln_ssl_peer_errors) / sizeof(vln_err_t); i++)
        {
            if (err == vln_ssl_peer_errors[i]) {
                peer = 1;
            }
        }

    } else if (sslerr == SSL_ERROR_SSL) {
        /* an alert the peer sent */
        if (reason >= 1000 && reason <= 1255) {
            peer = 1;
        }

        for (i = 0;
             i < sizeof(vln_ssl_peer_reasons) / sizeof(unsigned short);
             i++)
        {
            if (reason == vln_ssl_peer_reasons[i]) {
                peer = 1;
            }
        }
    }

    if (!peer) {
        return VLN_LOG_CRIT;
    }

    switch (c->log_error) {

    case VLN_ERROR_ERR:
        return VLN_LOG_ERR;

    case VLN_ERROR_INFO:
    case VLN_ERROR_IGNORE_ECONNRESET:
        return VLN_LOG_INFO;

    default:
        return VLN_LOG_CRIT;
    }
}


void
vln_ssl_connection_error(vln_connection_t *c, int sslerr, vln_err_t err,
    const char *text)
{
    unsigned long  n, reason;

    n = ERR_peek_last_error();

    // System entries carry an error number in place of a library and a reason, so just the flag is
    // masked off. An empty queue gives reason 0, which is in no table. The entry is peeked at, not
    // taken out.
    reason = (n & ERR_SYSTEM_FLAG) ? (n & ~ERR_SYSTEM_FLAG)
                                   : (unsigned long) ERR_GET_REASON(n);

    vln_ssl_error(vln_ssl_error_level(c, sslerr, err, reason), c->log, err,
                  "%s", text);
}


/* The shutdown mode for this connection, and whether it is quiet. */
static void
vln_ssl_shutdown_mode(vln_connection_t *c)
{
    int  mode;

    if (c->timedout || c->error || c->buffered) {
        // With both flags and quiet mode SSL_shutdown() returns 1 at once and sends nothing: after
        // a timeout or an error, or with output still buffered, a close notify makes no sense.
        mode = SSL_RECEIVED_SHUTDOWN|SSL_SENT_SHUTDOWN;
        SSL_set_quiet_shutdown(c->ssl->connection, 1);

    } else {
        mode = SSL_get_shutdown(c->ssl->connection);

        // Claiming that the peer's close notify came makes SSL_shutdown() send ours and not wait;
        // claiming that ours went out keeps it from being sent.
        if (c->ssl->no_wait_shutdown) {
            mode |= SSL_RECEIVED_SHUTDOWN;
        }

        if (c->ssl->no_send_shutdown) {
            mode |= SSL_SENT_SHUTDOWN;
        }

        if (c->ssl->no_wait_shutdown && c->ssl->no_send_shutdown) {
            SSL_set_quiet_shutdown(c->ssl->connection, 1);
        }
    }

    SSL_set_shutdown(c->ssl->connection, mode);
}


/* Shutdown would block: both events wait for the peer, 3 seconds. */
static vln_int_t
vln_ssl_shutdown_wait(vln_connection_t *c, int sslerr)
{
    // Both events retry the shutdown, as TLS may need to write in order to read and the reverse.
    c->read->handler = vln_ssl_shutdown_handler;
    c->write->handler = vln_ssl_shutdown_handler;

    if (sslerr == SSL_ERROR_WANT_READ) {
        c->read->ready = 0;

    } else {
        c->write->ready = 0;
    }

    if (vln_handle_read_event(c->read, 0) != VLN_OK
        || vln_handle_write_event(c->write, 0) != VLN_OK)
    {
        return VLN_ERROR;
    }

    // When this timer fires, the handler sets c->timedout, the retry takes the quiet mode and the
    // shutdown ends without the peer.
    vln_event_timer_arm(c->read, VLN_SSL_SHUTDOWN_TIMEOUT);

    return VLN_AGAIN;
}


static vln_int_t
vln_ssl_shutdown_step(vln_connection_t *c)
{
    int        n, sslerr, tries;
    vln_err_t  err;

    vln_ssl_shutdown_mode(c);

    // Old entries must go first: an empty queue is taken below to mean that this shutdown did not
    // fail.
    vln_ssl_clear_error(c->log);

    for (tries = 2; tries > 0; tries--) {
        n = SSL_shutdown(c->ssl->connection);

        vln_log_debug(VLN_LOG_DEBUG_EVENT, c->log, 0, "SSL_shutdown: %d", n);

        if (n == 1) {
            return VLN_OK;
        }

        /* 0 once: close notify went out, ask again */
        if (n != 0 || tries == 1) {
            break;
        }
    }

    sslerr = SSL_get_error(c->ssl->connection, n);

    vln_log_debug(VLN_LOG_DEBUG_EVENT, c->log, 0, "SSL_get_error: %d",
                  sslerr);

    if (sslerr == SSL_ERROR_WANT_READ || sslerr == SSL_ERROR_WANT_WRITE) {
        return vln_ssl_shutdown_wait(c, sslerr);
    }

    // An empty error queue counts as closed even if sslerr says otherwise, so nothing is logged
    // for it.
    if (sslerr == SSL_ERROR_ZERO_RETURN || ERR_peek_error() == 0) {
        return VLN_OK;
    }

    err = (sslerr == SSL_ERROR_SYSCALL) ? win32::WSAGetLastErrorOfLibrary()
                                        : 0;

    vln_ssl_connection_error(c, sslerr, err, "SSL_shutdown() failed");

    return VLN_ERROR;
}


// On VLN_AGAIN the connection must be kept and c->ssl->handler must be set, as it is called when
// the shutdown ends. With VLN_OK and VLN_ERROR alike the TLS state has been let go.
vln_int_t
vln_ssl_shutdown(vln_connection_t *c)
{
    vln_int_t  rc;

    vln_ssl_ocsp_cleanup(c);

    rc = VLN_OK;

    /* a handshake that never finished has nothing to close */
    if (!SSL_in_init(c->ssl->connection)) {
        rc = vln_ssl_shutdown_step(c);

        // The SSL object has to survive until the handler comes back, so nothing is freed yet.
        if (rc == VLN_AGAIN) {
            return VLN_AGAIN;
        }
    }

    // The flag works once: this shutdown leaves c->ssl in place, the next one frees it.
    if (c->ssl->shutdown_without_free) {
        c->ssl->shutdown_without_free = 0;

    } else {
        SSL_free(c->ssl->connection);
        c->ssl = NULL;
    }

    c->recv = vln_io.recv;

    return rc;
}


static void
vln_ssl_shutdown_handler(vln_event_t *ev)
{
    vln_connection_t           *c;
    vln_connection_handler_pt   handler;

    c = (vln_connection_t *) ev->data;
    // Read before the shutdown, which may free the SSL object and set c->ssl to NULL.
    handler = c->ssl->handler;

    if (ev->timedout) {
        c->timedout = 1;
    }

    vln_log_debug(VLN_LOG_DEBUG_EVENT, ev->log, 0, "SSL shutdown handler");

    if (vln_ssl_shutdown(c) == VLN_AGAIN) {
        return;
    }

    // Reached after failure as well as success, so the connection's owner gets control back in
    // both cases.
    handler(c);
}


// Compares names and nothing more; whether the certificate's chain is valid is not examined here.
// The get1 call returns a reference of our own, so the paths below free it.
vln_int_t
vln_ssl_check_host(vln_connection_t *c, vln_str_t *name)
{
    X509  *cert;
    int    n;

    cert = SSL_get1_peer_certificate(c->ssl->connection);
    if (cert == NULL) {
        return VLN_ERROR;
    }

    // A length of 0 would make X509_check_host() take the name as a NUL-terminated string and
    // measure it itself.
    if (name->len == 0) {
        X509_free(cert);
        return VLN_ERROR;
    }

    n = X509_check_host(cert, (char *) name->data, name->len, 0, NULL);

    X509_free(cert);

    // 0 means no match and negative values mean errors, so anything but 1 is refused.
    if (n == 1) {
        vln_log_debug(VLN_LOG_DEBUG_EVENT, c->log, 0,
                      "X509_check_host(): match");
        return VLN_OK;
    }

    vln_log_debug(VLN_LOG_DEBUG_EVENT, c->log, 0,
                  "X509_check_host(): no match");

    return VLN_ERROR;
}
