/*
 * What a connection's socket errors are worth logging, and the socket
 * facts and options a connection asks for on demand.
 */
#include "vln_core.h"


// Turns a socket error into a log entry whose level depends on the error and on c->log_error,
// finds a connection's local address, and switches TCP_NODELAY on. The last two report a failed
// system call through vln_connection_error, drop its result and return VLN_ERROR themselves. They
// also keep their outcome in the connection, so a repeated call can skip the system call.
// vln_connection_error returns 0, with nothing logged, for an error the owner asked to ignore, and
// VLN_ERROR after logging any other.
vln_int_t
vln_connection_error(vln_connection_t *c, vln_err_t err, const char *text)
{
    vln_uint_t  level;

    /* the peer going away is routine for some owners; Winsock reports
     * it as an abort as often as a reset */
    if ((err == win32::WSAECONNRESET || err == win32::WSAECONNABORTED)
        && c->log_error == VLN_ERROR_IGNORE_ECONNRESET)
    {
        return 0;
    }

    if (err == win32::WSAEINVAL && c->log_error == VLN_ERROR_IGNORE_EINVAL) {
        return 0;
    }

    if (err == win32::WSAEMSGSIZE) {
        if (c->log_error == VLN_ERROR_IGNORE_EMSGSIZE) {
            return 0;
        }

        level = VLN_LOG_ALERT;

    } else if (err == 0
               || err == win32::WSAENETDOWN
               || err == win32::WSAENETUNREACH
               || err == win32::WSAECONNABORTED
               || err == win32::WSAECONNRESET
               || err == win32::WSAENOTCONN
               || err == win32::WSAETIMEDOUT
               || err == win32::WSAECONNREFUSED
               || err == win32::WSAEHOSTDOWN
               || err == win32::WSAEHOSTUNREACH)
    {
        /* the network's doing, not ours */
        switch (c->log_error) {

        // Asking to ignore one error also lowers the rest of this group to info. WSAETIMEDOUT is
        // logged at info under VLN_ERROR_IGNORE_ECONNRESET, but at err under a mode not listed
        // here.
        case VLN_ERROR_IGNORE_EMSGSIZE:
        case VLN_ERROR_IGNORE_EINVAL:
        case VLN_ERROR_IGNORE_ECONNRESET:
        case VLN_ERROR_INFO:
            level = VLN_LOG_INFO;
            break;

        default:
            level = VLN_LOG_ERR;
        }

    } else {
        level = VLN_LOG_ALERT;
    }

    vln_log_error(level, c->log, err, "%s", text);

    return VLN_ERROR;
}


vln_int_t
vln_connection_local_sockaddr(vln_connection_t *c, vln_str_t *s,
    vln_uint_t port)
{
    int              len;
    vln_uint_t       addr;
    vln_sockaddr_t   sa;

    addr = 0;

    if (c->local_socklen) {
        /* an address taken from a wildcard listener says nothing */
        addr = !vln_inet_wildcard(c->local_sockaddr);
    }

    // Here addr is a flag: 0 means there is no stored address or only a wildcard one, so the
    // socket itself has to be asked.
    if (addr == 0) {
        len = (int) sizeof(vln_sockaddr_t);

        if (win32::getsockname(c->fd, &sa.sockaddr, &len)
            == win32::SOCKET_ERROR)
        {
            (void) vln_connection_error(c, vln_socket_errno,
                                        vln_getsockname_n " failed");
            return VLN_ERROR;
        }

        if (len > (int) sizeof(vln_sockaddr_t)) {
            len = (int) sizeof(vln_sockaddr_t);
        }

        c->local_sockaddr = (struct sockaddr *) vln_palloc(c->pool, len);
        if (c->local_sockaddr == NULL) {
            return VLN_ERROR;
        }

        vln_memcpy(c->local_sockaddr, &sa, len);

        c->local_socklen = (socklen_t) len;
    }

    if (s == NULL) {
        return VLN_OK;
    }

    // On entry s->len is the room in s->data; on return it is the length of the text written
    // there.
    s->len = vln_sock_ntop(c->local_sockaddr, c->local_socklen, s->data,
                           s->len, port);

    return VLN_OK;
}


vln_int_t
vln_tcp_nodelay(vln_connection_t *c)
{
    int  tcp_nodelay;

    if (c->tcp_nodelay != VLN_TCP_NODELAY_UNSET) {
        return VLN_OK;
    }

    vln_log_debug(VLN_LOG_DEBUG_CORE, c->log, 0, "tcp_nodelay");

    tcp_nodelay = 1;

    if (win32::setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY,
                          (const char *) &tcp_nodelay, sizeof(int))
        == win32::SOCKET_ERROR)
    {
        (void) vln_connection_error(c, vln_socket_errno,
                                    vln_setsockopt_n "(TCP_NODELAY) failed");
        return VLN_ERROR;
    }

    // Set only after success: a failed attempt leaves the state unset, so the next call tries
    // again.
    c->tcp_nodelay = VLN_TCP_NODELAY_SET;

    return VLN_OK;
}
