/*
 * What the socket sources of the layer share: the per-socket state kept
 * in the handle table and the helpers that report failures.  Not part of
 * the interface the platform code sees.
 */
#ifndef VLN_WIN32_SOCKET_INTERNAL_H
#define VLN_WIN32_SOCKET_INTERNAL_H

#include "win32.h"
#include "win32_object.h"

#include <sys/socket.h>

namespace win32 {

/* What Winsock knows about a socket and Linux does not keep for us. */
struct socket_state {
    bool  user_nonblocking;  /* the mode FIONBIO asked for */
    bool  send_shut;         /* shut down for sending: EPIPE means 10058 */
    bool  overlapped;        /* created with WSA_FLAG_OVERLAPPED */
    bool  port_owned;        /* descriptor kept O_NONBLOCK for the port */
    bool  stream;            /* SOCK_STREAM: a short receive drained it */
    /* a stream socket never connected nor listening: its descriptor's
     * mode matters to no call yet, so FIONBIO and a port only record
     * the mode, set when it connects or listens (socket_settle), and an
     * AcceptEx that replaces the descriptor never costs a call for it */
    bool  fresh;
    bool  fd_nonblocking;    /* the descriptor's mode while fresh */
};

/* Gives a fresh socket's descriptor the mode recorded for it (see
 * socket_state.fresh); false with errno when that fails. */
bool socket_settle(SOCKET s, socket_state *st);

/*
 * Records a socket the layer just made (socket, accept); any stale record
 * of a descriptor closed behind the layer's back is dropped first.  False
 * when the record cannot be made: the caller closes fd and fails.
 */
bool socket_track(int fd, bool nonblocking, bool overlapped, bool stream);

/*
 * One recvmsg (out false) or sendmsg on a socket associated with a port,
 * with the operations lock held around it, so that what the result says
 * about the socket's readiness is kept before any epoll event after it
 * can be taken (iocp_ops.cpp).  The result and errno of the call.
 */
ssize_t port_transfer(SOCKET s, msghdr *m, int flags, bool out);

/*
 * The state of s.  A socket the layer did not make (inherited across
 * exec, or moved with dup2) gets a record on first use, its mode read
 * from the descriptor.  Null with 10038 when s is not a socket.
 */
socket_state *socket_state_of(SOCKET s);

/* Sets the Winsock code of errno value err as the last error and returns
 * SOCKET_ERROR. */
int socket_fail(int err, socket_call call = socket_call::other,
                bool send_shut = false);

/* Sets the Winsock code as the last error and returns SOCKET_ERROR. */
int socket_fail_code(int code);

/* Copies an address the system returned into the caller's buffer of
 * *len bytes, cut to fit, and stores its full length in *len. */
void socket_copy_addr(sockaddr *to, int *len, const sockaddr_storage &from,
                      socklen_t from_len);

} /* namespace win32 */

#endif /* VLN_WIN32_SOCKET_INTERNAL_H */
