/*
 * Listening records: creating them for configured addresses and
 * completing those of inherited sockets.
 */
#include "vln_core.h"
#include "velno.h"


// Turns configured addresses and handed-over descriptors into listening records of the cycle. A
// configured record gets its address, text and defaults at once but no socket, which
// vln_open_listening_sockets opens later. An inherited record arrives with little more than its
// descriptor, and its address, text and options are read back from the socket. An unusable
// inherited socket is flagged and passed over, while refused memory or an address that yields no
// text makes the whole pass fail.
static vln_int_t vln_set_inherited_socket(vln_cycle_t *cycle,
    vln_listening_t *ls);
static void vln_get_inherited_sockopts(vln_cycle_t *cycle,
    vln_listening_t *ls);


// The address is copied, so sa may be reused after the call. Null when memory is refused; a record
// already pushed then stays in the cycle's array half made, so the caller must not go on to open
// that array's sockets.
vln_listening_t *
vln_create_listening(vln_conf_t *cf, struct sockaddr *sa, socklen_t socklen)
{
    size_t            len;
    u_char            text[VLN_SOCKADDR_STRLEN];
    vln_listening_t  *ls;
    struct sockaddr  *copy;

    ls = (vln_listening_t *) vln_array_push(&cf->cycle->listening);
    if (ls == NULL) {
        return NULL;
    }

    vln_memzero(ls, sizeof(vln_listening_t));

    /* a record left half made must not name descriptor 0 */
    ls->fd = VLN_INVALID_SOCKET;

    copy = (struct sockaddr *) vln_palloc(cf->pool, socklen);
    if (copy == NULL) {
        return NULL;
    }

    vln_memcpy(copy, sa, socklen);

    ls->sockaddr = copy;
    ls->socklen = socklen;

    // Formatted on the stack first, so that the pool is asked for exactly len bytes; the stored
    // text must be read through its length.
    len = vln_sock_ntop(copy, socklen, text, VLN_SOCKADDR_STRLEN, 1);
    ls->addr_text.len = len;

    switch (sa->sa_family) {

    case AF_INET6:
        ls->addr_text_max_len = VLN_INET6_ADDRSTRLEN;
        break;

    case AF_INET:
        ls->addr_text_max_len = VLN_INET_ADDRSTRLEN;
        break;

    default:
        ls->addr_text_max_len = VLN_SOCKADDR_STRLEN;
        break;
    }

    ls->addr_text.data = (u_char *) vln_pnalloc(cf->pool, len);
    if (ls->addr_text.data == NULL) {
        return NULL;
    }

    vln_memcpy(ls->addr_text.data, text, len);

    ls->type = SOCK_STREAM;

    ls->backlog = VLN_LISTEN_BACKLOG;
    // With -1 vln_configure_listening_socket leaves the system's buffer size alone.
    ls->rcvbuf = -1;
    ls->sndbuf = -1;

    return ls;
}


vln_int_t
vln_clone_listening(vln_conf_t *cf, vln_listening_t *ls)
{
    (void) cf;
    (void) ls;

    return VLN_OK;
}


vln_int_t
vln_set_inherited_sockets(vln_cycle_t *cycle)
{
    vln_uint_t        i;
    vln_listening_t  *ls;

    ls = (vln_listening_t *) cycle->listening.elts;

    for (i = 0; i < cycle->listening.nelts; i++) {
        if (vln_set_inherited_socket(cycle, &ls[i]) != VLN_OK) {
            return VLN_ERROR;
        }
    }

    return VLN_OK;
}


/* VLN_ERROR only for what stops start-up; a socket that cannot be used
 * is marked ignore and VLN_OK returned. */

static vln_int_t
vln_set_inherited_socket(vln_cycle_t *cycle, vln_listening_t *ls)
{
    int     len;
    size_t  text_len;

    // The family is unknown until getsockname() answers, so the room is that of the general
    // address type rather than of one family.
    ls->sockaddr = (struct sockaddr *) vln_palloc(cycle->pool,
                                                  sizeof(vln_sockaddr_t));
    if (ls->sockaddr == NULL) {
        return VLN_ERROR;
    }

    len = (int) sizeof(vln_sockaddr_t);

    if (win32::getsockname(ls->fd, ls->sockaddr, &len)
        == win32::SOCKET_ERROR)
    {
        vln_log_error(VLN_LOG_CRIT, cycle->log, vln_socket_errno,
                      vln_getsockname_n " of the inherited socket #%d failed",
                      (int) ls->fd);
        ls->ignore = 1;
        return VLN_OK;
    }

    // Keeps socklen within the storage allocated above, whatever length was reported.
    if (len > (int) sizeof(vln_sockaddr_t)) {
        len = (int) sizeof(vln_sockaddr_t);
    }

    ls->socklen = (socklen_t) len;

    switch (ls->sockaddr->sa_family) {

    case AF_INET6:
        ls->addr_text_max_len = VLN_INET6_ADDRSTRLEN;
        text_len = VLN_SOCKADDR_STRLEN;
        break;

    case AF_INET:
        ls->addr_text_max_len = VLN_INET_ADDRSTRLEN;
        text_len = VLN_INET_SOCKADDR_STRLEN;
        break;

    default:
        vln_log_error(VLN_LOG_CRIT, cycle->log, 0,
                      "the inherited socket #%d has "
                      "an unsupported protocol family", (int) ls->fd);
        ls->ignore = 1;
        return VLN_OK;
    }

    ls->addr_text.data = (u_char *) vln_pnalloc(cycle->pool, text_len);
    if (ls->addr_text.data == NULL) {
        return VLN_ERROR;
    }

    ls->addr_text.len = vln_sock_ntop(ls->sockaddr, ls->socklen,
                                      ls->addr_text.data, text_len, 1);
    if (ls->addr_text.len == 0) {
        return VLN_ERROR;
    }

    ls->backlog = VLN_LISTEN_BACKLOG;

    // Comes after the text is built, because the messages about failed options print addr_text.
    vln_get_inherited_sockopts(cycle, ls);

    return VLN_OK;
}


// The socket type is essential: without it the record is ignored and the function returns before
// touching the socket's mode. Buffer sizes are optional, and a failure there only falls back to
// the default.
static void
vln_get_inherited_sockopts(vln_cycle_t *cycle, vln_listening_t *ls)
{
    int  len;

    len = (int) sizeof(int);

    if (win32::getsockopt(ls->fd, SOL_SOCKET, SO_TYPE, (char *) &ls->type,
                          &len)
        == win32::SOCKET_ERROR)
    {
        vln_log_error(VLN_LOG_CRIT, cycle->log, vln_socket_errno,
                      vln_getsockopt_n "(SO_TYPE) %V failed", &ls->addr_text);
        ls->ignore = 1;
        return;
    }

    // getsockopt() writes the size it returned into len, so the full size is set again before each
    // call.
    len = (int) sizeof(int);

    if (win32::getsockopt(ls->fd, SOL_SOCKET, SO_RCVBUF, (char *) &ls->rcvbuf,
                          &len)
        == win32::SOCKET_ERROR)
    {
        vln_log_error(VLN_LOG_ALERT, cycle->log, vln_socket_errno,
                      vln_getsockopt_n "(SO_RCVBUF) %V failed, ignored",
                      &ls->addr_text);
        // The record was zeroed when parsed, and a 0 left here would later be applied as a real
        // buffer size; -1 makes vln_configure_listening_socket skip the option.
        ls->rcvbuf = -1;
    }

    len = (int) sizeof(int);

    if (win32::getsockopt(ls->fd, SOL_SOCKET, SO_SNDBUF, (char *) &ls->sndbuf,
                          &len)
        == win32::SOCKET_ERROR)
    {
        vln_log_error(VLN_LOG_ALERT, cycle->log, vln_socket_errno,
                      vln_getsockopt_n "(SO_SNDBUF) %V failed, ignored",
                      &ls->addr_text);
        ls->sndbuf = -1;
    }

    /*
     * Several workers share an inherited socket and all of them wake for
     * each connection: a blocking accept() would hold the losers until
     * the next one arrives.  The accepted sockets inherit the mode.  A
     * configuration test only looks, and leaves the running server's
     * socket as it is.
     */
    if (!(vln_event_flags & VLN_USE_IOCP_EVENT) && !vln_test_config
        && vln_nonblocking(ls->fd) == -1)
    {
        vln_log_error(VLN_LOG_ALERT, cycle->log, vln_socket_errno,
                      vln_nonblocking_n " %V failed, ignored",
                      &ls->addr_text);
    }
}
