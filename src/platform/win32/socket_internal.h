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
    /* a number held by a duplicate of the layer's placeholder, no socket
     * yet (socket_reserve.cpp): fresh too, and made a socket of this
     * family, type and protocol by the first call that needs one */
    bool  reserved;
    int   family;
    int   type;
    int   protocol;
};

/*
 * Whether WSASocketW reserves a number for a socket of this kind rather
 * than making one: an overlapped stream socket of a family this process
 * made a socket of before, made while an AcceptEx that ended is not
 * replaced yet (socket_accept_ended), so most likely the socket the
 * next AcceptEx is given.  A true answer takes that turn.
 */
bool socket_may_reserve(int af, int type, int protocol, DWORD flags);

/* Notes that the process made a socket of family af (socket() worked). */
void socket_family_made(int af);

/* Notes that the completion of an AcceptEx was handed to the process,
 * which prepares a socket for the AcceptEx replacing it. */
void socket_accept_ended();

/* A new number held by a duplicate of the placeholder, close-on-exec;
 * -1 with errno (the turn socket_may_reserve took is given back). */
int socket_reserve_number();

/* Records that st (of number s) holds a reserved number: the counting
 * that lets the calls below skip their lookup while none exists. */
void socket_reserved_made(socket_state *st);

/*
 * Makes the reserved socket s (record st) a socket: socket() in the
 * recorded family, type, protocol and mode, moved onto s.  True at once
 * for a socket that is not reserved; false with the socket() failure as
 * the last error (10024 when out of descriptors).
 */
bool socket_make_real(SOCKET s, socket_state *st);

/* Forgets that st is reserved: an accepted connection took its number
 * (AcceptEx), or it is being closed. */
void socket_reserve_done(socket_state *st);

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
 * from the descriptor.  A reserved socket is made a socket first
 * (socket_make_real), so a call that goes on to use the descriptor finds
 * one.  Null with 10038 when s is not a socket, or with the failure to
 * make it one.
 */
socket_state *socket_state_of(SOCKET s);

/*
 * The state of s as socket_state_of, but a reserved socket stays so: for
 * the few calls that only record something (FIONBIO, association with a
 * port, AcceptEx, closing, cancelling, the recorded flags).
 */
socket_state *socket_record_of(SOCKET s);

/*
 * Puts descriptor from in the place of descriptor to (dup3, retried on
 * EINTR and EBUSY) and closes from either way.  False with errno set
 * when the move failed; to is then unchanged.
 */
bool descriptor_move(int from, int to);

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
