/*
 * Winsock part of the compatibility layer: sockets, select, WSAPoll and
 * the extension functions, over Linux sockets and poll().
 *
 * Address families, socket types, option levels and names (AF_*, SOCK_*,
 * SOL_SOCKET, SO_*, IPPROTO_*, TCP_NODELAY, MSG_*, FIONBIO, FIONREAD) and
 * the address records (sockaddr, sockaddr_in, sockaddr_in6, addrinfo)
 * are the Linux ones; the functions take them with the Winsock
 * signatures and report failures through WSAGetLastError with 10000+
 * codes.  Several names clash with glibc, so platform code calls them
 * qualified: win32::socket, win32::select, win32::fd_set, win32::POLLIN.
 * glibc's FD_* and POLL* macros are removed here and replaced by the
 * Winsock ones; code of the layer that calls the Linux poll() uses the
 * LINUX_POLL* values below instead.
 */
#ifndef VLN_WIN32_SOCKET_H
#define VLN_WIN32_SOCKET_H

#include "win32_base.h"

/* Everything the macro clean-up below removes must have been defined
 * already, so that no later include of these headers brings it back. */
#include <sys/types.h>
#include <sys/socket.h>
#include <sys/select.h>
#include <sys/time.h>
#include <sys/ioctl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netdb.h>
#include <poll.h>

namespace win32 {

/* The Linux poll() bits, kept under their own names for the layer's
 * code that calls poll() or ppoll() itself. */
constexpr short LINUX_POLLIN     = POLLIN;
constexpr short LINUX_POLLPRI    = POLLPRI;
constexpr short LINUX_POLLOUT    = POLLOUT;
constexpr short LINUX_POLLERR    = POLLERR;
constexpr short LINUX_POLLHUP    = POLLHUP;
constexpr short LINUX_POLLNVAL   = POLLNVAL;
constexpr short LINUX_POLLRDNORM = POLLRDNORM;
constexpr short LINUX_POLLRDBAND = POLLRDBAND;
constexpr short LINUX_POLLWRNORM = POLLWRNORM;
constexpr short LINUX_POLLWRBAND = POLLWRBAND;

} /* namespace win32 */

#undef POLLIN
#undef POLLPRI
#undef POLLOUT
#undef POLLERR
#undef POLLHUP
#undef POLLNVAL
#undef POLLRDNORM
#undef POLLRDBAND
#undef POLLWRNORM
#undef POLLWRBAND
#undef POLLMSG
#undef POLLREMOVE
#undef POLLRDHUP

#undef FD_SETSIZE
#undef FD_SET
#undef FD_CLR
#undef FD_ISSET
#undef FD_ZERO

#ifndef MAKEWORD
#define MAKEWORD(lo, hi) \
    ((win32::WORD) (((win32::BYTE) (lo)) | ((win32::WORD) (win32::BYTE) (hi)) << 8))
#endif
#ifndef LOBYTE
#define LOBYTE(w)  ((win32::BYTE) ((w) & 0xff))
#define HIBYTE(w)  ((win32::BYTE) (((w) >> 8) & 0xff))
#endif

namespace win32 {

typedef int            SOCKET;
typedef short          SHORT;
typedef unsigned short u_short;
typedef unsigned int   u_int;
typedef int           *LPINT;
typedef void          *PVOID;
typedef unsigned int   GROUP;

const SOCKET INVALID_SOCKET = -1;
const int    SOCKET_ERROR   = -1;

typedef ::sockaddr          SOCKADDR;
typedef ::sockaddr         *PSOCKADDR;
typedef ::sockaddr         *LPSOCKADDR;
typedef ::sockaddr_in       SOCKADDR_IN;
typedef ::sockaddr_in6      SOCKADDR_IN6;
typedef ::sockaddr_storage  SOCKADDR_STORAGE;
typedef ::in_addr           IN_ADDR;
typedef ::in6_addr          IN6_ADDR;
typedef ::addrinfo          ADDRINFOA;
typedef ::addrinfo         *PADDRINFOA;
typedef ::timeval           TIMEVAL;

/* --- start-up ---------------------------------------------------------- */

const int WSADESCRIPTION_LEN = 256;
const int WSASYS_STATUS_LEN  = 128;

struct WSADATA {
    WORD            wVersion;
    WORD            wHighVersion;
    unsigned short  iMaxSockets;
    unsigned short  iMaxUdpDg;
    char           *lpVendorInfo;
    char            szDescription[WSADESCRIPTION_LEN + 1];
    char            szSystemStatus[WSASYS_STATUS_LEN + 1];
};
typedef WSADATA *LPWSADATA;

/*
 * Starts the socket library: SIGPIPE is ignored from here on (a send to a
 * closed peer must give an error, never kill the process).  Version 2.2
 * is the highest offered; a request for 1.0 to 2.2 gets what it asked
 * for, a higher one 2.2.  Returns 0, or the error itself (10092 for a
 * major version 0, 10014 for a null data); the last error is untouched,
 * as on Windows.  Calls nest with WSACleanup.
 */
int WSAStartup(WORD version, LPWSADATA data);

/* Undoes one WSAStartup; SOCKET_ERROR with 10093 when none is left. */
int WSACleanup();

/* --- sockets ----------------------------------------------------------- */

const DWORD WSA_FLAG_OVERLAPPED        = 0x01;
const DWORD WSA_FLAG_NO_HANDLE_INHERIT = 0x80;

struct WSAPROTOCOL_INFOW;
typedef WSAPROTOCOL_INFOW *LPWSAPROTOCOL_INFOW;

/*
 * Creates a socket, close-on-exec and blocking (the Windows default).
 * WSA_FLAG_OVERLAPPED is recorded for the completion-port part; a
 * protocol record (socket duplication) is not supported: 10022.
 * INVALID_SOCKET with the last error on failure.
 */
SOCKET WSASocketW(int af, int type, int protocol, LPWSAPROTOCOL_INFOW info,
                  GROUP g, DWORD flags);

/* WSASocketW without a protocol record or flags. */
SOCKET socket(int af, int type, int protocol);

/* Closes a socket and drops its state.  10038 when s is not a socket
 * (nothing is closed then). */
int closesocket(SOCKET s);

/* bind, listen, connect, getsockname and getpeername: the system calls
 * with the Winsock result (0 or SOCKET_ERROR and the last error).  A
 * second bind to an address that a socket listens on fails with 10048
 * even with SO_REUSEADDR.  A non-blocking connect that has not finished
 * yet fails with 10035.  getsockname and getpeername cut an address that
 * does not fit *namelen and report its full length. */
int bind(SOCKET s, const sockaddr *name, int namelen);
int listen(SOCKET s, int backlog);
int connect(SOCKET s, const sockaddr *name, int namelen);
int getsockname(SOCKET s, sockaddr *name, int *namelen);
int getpeername(SOCKET s, sockaddr *name, int *namelen);

/*
 * Takes a pending connection.  The new socket is close-on-exec and
 * inherits the listening socket's blocking mode (the platform code never
 * sets the mode of an accepted socket).  An address that does not fit
 * *addrlen is cut and its full length reported.  Connections that failed
 * while queued (EPROTO and the like) give 10053, so the accept loop goes
 * on with the next one; 10035 when none is pending on a non-blocking
 * socket.
 */
SOCKET accept(SOCKET s, sockaddr *addr, int *addrlen);

const int SD_RECEIVE = 0;
const int SD_SEND    = 1;
const int SD_BOTH    = 2;

/* Shuts down one or both directions.  After SD_SEND or SD_BOTH a send
 * fails with 10058 rather than 10054. */
int shutdown(SOCKET s, int how);

/*
 * FIONBIO sets the blocking mode (*argp nonzero: non-blocking); FIONREAD
 * stores the bytes waiting to be read as a 32-bit count.  Other commands
 * fail with 10022.
 */
int ioctlsocket(SOCKET s, long cmd, u_long *argp);

/* Accepted and ignored: the Linux socket needs no accept or connect
 * context. */
const int SO_UPDATE_ACCEPT_CONTEXT  = 0x700B;
const int SO_UPDATE_CONNECT_CONTEXT = 0x7010;

/* The Winsock linger record (two 16-bit fields).  SO_LINGER also accepts
 * and fills the Linux struct linger, told apart by the length. */
struct LINGER {
    u_short l_onoff;
    u_short l_linger;
};

/*
 * Socket options with the Winsock conventions: SO_ERROR gives the
 * pending error as a Winsock code; SO_LINGER takes LINGER or struct
 * linger; SO_RCVTIMEO and SO_SNDTIMEO take a DWORD of milliseconds (or a
 * timeval); SO_UPDATE_ACCEPT_CONTEXT and SO_UPDATE_CONNECT_CONTEXT do
 * nothing.  SO_REUSEADDR keeps its Linux meaning, and SO_REUSEPORT, which
 * Winsock lacks and which would let a second server share a listening
 * address, is refused with 10042.  Everything else is passed through.
 */
int getsockopt(SOCKET s, int level, int optname, char *optval, int *optlen);
int setsockopt(SOCKET s, int level, int optname, const char *optval,
               int optlen);

/* The host name; 10014 when it does not fit namelen bytes with its NUL. */
int gethostname(char *name, int namelen);

/*
 * Name resolution with Winsock results: 0, or the error (also left as the
 * last error): 11001 for an unknown name, 11002 for a temporary failure,
 * 11003 for a permanent one, 11004 for a name without addresses, 10047,
 * 10044, 10109 for an unsupported family, socket type or service, 10022
 * for bad flags, 8 for no memory, 10014 for a getnameinfo buffer that is
 * too small.
 */
int  getaddrinfo(const char *node, const char *service, const addrinfo *hints,
                 addrinfo **res);
void freeaddrinfo(addrinfo *ai);
int  getnameinfo(const sockaddr *sa, socklen_t salen, char *host,
                 DWORD hostlen, char *serv, DWORD servlen, int flags);

/* --- data transfer ----------------------------------------------------- */

struct OVERLAPPED;
typedef OVERLAPPED  WSAOVERLAPPED;
typedef OVERLAPPED *LPOVERLAPPED;
typedef OVERLAPPED *LPWSAOVERLAPPED;
typedef void (*LPWSAOVERLAPPED_COMPLETION_ROUTINE)(DWORD error, DWORD bytes,
                                                   LPWSAOVERLAPPED ov,
                                                   DWORD flags);

struct WSABUF {
    ULONG  len;
    char  *buf;
};
typedef WSABUF *LPWSABUF;

/*
 * recv, recvfrom, send and sendto: bytes transferred or SOCKET_ERROR.
 * Sends never raise SIGPIPE: a send to a peer that is gone fails with
 * 10054, or 10058 after a local shutdown for sending.  A datagram longer
 * than the buffer fills the buffer and fails with 10040.
 */
int recv(SOCKET s, char *buf, int len, int flags);
int recvfrom(SOCKET s, char *buf, int len, int flags, sockaddr *from,
             int *fromlen);
int send(SOCKET s, const char *buf, int len, int flags);
int sendto(SOCKET s, const char *buf, int len, int flags, const sockaddr *to,
           int tolen);

/*
 * Scatter receive and gather send over WSABUF arrays: 0 with the byte
 * count in *bytes, or SOCKET_ERROR.  *flags of a receive carries MSG_PEEK
 * or MSG_OOB in and comes back 0.  Without an overlapped record the call
 * completes at once (blocking or not by the socket's mode); with one, the
 * socket must be associated with a completion port (else 10045) and the
 * result arrives there (see win32_iocp.h): 0 when the call finished at
 * once, SOCKET_ERROR with 997 when it waits, another error when it failed
 * at once (no packet then).  An overlapped send completes when all of it
 * is sent or on error; its buffers must stay until then.  An overlapped
 * receive that has to wait keeps no reference to its buffers and
 * completes with 0 bytes and PORT_STATUS_READINESS once the socket is
 * readable.  WSARecvFrom and WSASendTo with an overlapped record give
 * 10045.  A blocking send
 * sends everything; a non-blocking one may send part.
 */
int WSARecv(SOCKET s, LPWSABUF bufs, DWORD count, LPDWORD bytes,
            LPDWORD flags, LPWSAOVERLAPPED ov,
            LPWSAOVERLAPPED_COMPLETION_ROUTINE done);
int WSARecvFrom(SOCKET s, LPWSABUF bufs, DWORD count, LPDWORD bytes,
                LPDWORD flags, sockaddr *from, LPINT fromlen,
                LPWSAOVERLAPPED ov, LPWSAOVERLAPPED_COMPLETION_ROUTINE done);
int WSASend(SOCKET s, LPWSABUF bufs, DWORD count, LPDWORD bytes, DWORD flags,
            LPWSAOVERLAPPED ov, LPWSAOVERLAPPED_COMPLETION_ROUTINE done);
int WSASendTo(SOCKET s, LPWSABUF bufs, DWORD count, LPDWORD bytes,
              DWORD flags, const sockaddr *to, int tolen, LPWSAOVERLAPPED ov,
              LPWSAOVERLAPPED_COMPLETION_ROUTINE done);

/* --- select ------------------------------------------------------------ */

#define FD_SETSIZE 1024

/* A Winsock descriptor set: a count and a list, so any descriptor number
 * fits (also those of 1024 and above, which glibc's bitmap cannot hold). */
struct fd_set {
    u_int   fd_count;
    SOCKET  fd_array[FD_SETSIZE];
};

/* Adds s unless it is present or the set is full (then nothing changes,
 * as with the Winsock macro). */
void fd_set_add(SOCKET s, fd_set *set);
/* Removes s, keeping the order of the others. */
void fd_set_remove(SOCKET s, fd_set *set);
/* Nonzero when s is in the set. */
int  fd_set_has(SOCKET s, const fd_set *set);

#define FD_SET(fd, set)    win32::fd_set_add((win32::SOCKET) (fd), (set))
#define FD_CLR(fd, set)    win32::fd_set_remove((win32::SOCKET) (fd), (set))
#define FD_ISSET(fd, set)  win32::fd_set_has((win32::SOCKET) (fd), (set))
#define FD_ZERO(set)       ((void) ((set)->fd_count = 0))

/*
 * Waits until a socket of the sets is ready or the time-out passes (null:
 * no limit), then leaves in each set only its ready sockets.  Readable:
 * data, a pending connection, end of stream or an error; writable: room
 * to send (a finished connect); except: urgent data or an error (a failed
 * non-blocking connect shows here, with the reason in SO_ERROR).  nfds is
 * ignored.  Returns the number of memberships left in the sets (a socket
 * in two sets counts twice), 0 on time-out, or SOCKET_ERROR: 10022 when
 * every set is null or empty or the time-out is negative, 10038 when a
 * member is not an open descriptor.
 */
int select(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
           const TIMEVAL *timeout);

/* --- WSAPoll ----------------------------------------------------------- */

/* The Winsock poll bits (not the Linux ones: see LINUX_POLL*). */
constexpr SHORT POLLRDNORM = 0x0100;
constexpr SHORT POLLRDBAND = 0x0200;
constexpr SHORT POLLIN     = POLLRDNORM | POLLRDBAND;
constexpr SHORT POLLPRI    = 0x0400;
constexpr SHORT POLLWRNORM = 0x0010;
constexpr SHORT POLLOUT    = POLLWRNORM;
constexpr SHORT POLLWRBAND = 0x0020;
constexpr SHORT POLLERR    = 0x0001;
constexpr SHORT POLLHUP    = 0x0002;
constexpr SHORT POLLNVAL   = 0x0004;

struct WSAPOLLFD {
    SOCKET  fd;
    SHORT   events;
    SHORT   revents;
};
typedef WSAPOLLFD *LPWSAPOLLFD;

/*
 * Waits for the requested events (timeout in ms, negative: no limit).
 * Each entry gets back only bits it asked for, plus POLLERR, POLLHUP and
 * POLLNVAL; a negative fd is skipped with revents 0.  Returns the number
 * of entries with revents set, 0 on time-out, or SOCKET_ERROR: 10022 for
 * a request bit outside POLLIN, POLLPRI, POLLOUT and POLLWRBAND, 10014
 * for a null array.  With no entries it sleeps for the timeout and
 * returns 0, so an empty poll list cannot make the caller spin on errors.
 */
int WSAPoll(LPWSAPOLLFD fds, ULONG nfds, INT timeout);

/* --- extension functions ----------------------------------------------- */

struct GUID {
    DWORD  Data1;
    WORD   Data2;
    WORD   Data3;
    BYTE   Data4[8];
};
typedef GUID *LPGUID;

constexpr GUID WSAID_ACCEPTEX =
    { 0xb5367df1, 0xcbac, 0x11cf, { 0x95, 0xca, 0x00, 0x80, 0x5f, 0x48, 0xa1, 0x92 } };
constexpr GUID WSAID_GETACCEPTEXSOCKADDRS =
    { 0xb5367df2, 0xcbac, 0x11cf, { 0x95, 0xca, 0x00, 0x80, 0x5f, 0x48, 0xa1, 0x92 } };
constexpr GUID WSAID_TRANSMITFILE =
    { 0xb5367df0, 0xcbac, 0x11cf, { 0x95, 0xca, 0x00, 0x80, 0x5f, 0x48, 0xa1, 0x92 } };
constexpr GUID WSAID_TRANSMITPACKETS =
    { 0xd9689da0, 0x1f90, 0x11d3, { 0x99, 0x71, 0x00, 0xc0, 0x4f, 0x68, 0xc8, 0x76 } };
constexpr GUID WSAID_CONNECTEX =
    { 0x25a207b9, 0xddf3, 0x4660, { 0x8e, 0xe9, 0x76, 0xe5, 0x8c, 0x74, 0x06, 0x3e } };
constexpr GUID WSAID_DISCONNECTEX =
    { 0x7fda2e11, 0x8630, 0x436f, { 0xa0, 0x31, 0xf5, 0x36, 0xa6, 0xee, 0xc1, 0x57 } };

const DWORD SIO_GET_EXTENSION_FUNCTION_POINTER = 0xC8000006;

struct TRANSMIT_FILE_BUFFERS {
    LPVOID  Head;
    DWORD   HeadLength;
    LPVOID  Tail;
    DWORD   TailLength;
};
typedef TRANSMIT_FILE_BUFFERS *LPTRANSMIT_FILE_BUFFERS;

struct TRANSMIT_PACKETS_ELEMENT;
typedef TRANSMIT_PACKETS_ELEMENT *LPTRANSMIT_PACKETS_ELEMENT;

typedef BOOL (*LPFN_ACCEPTEX)(SOCKET listen_socket, SOCKET accept_socket,
                              PVOID buf, DWORD data_len, DWORD local_len,
                              DWORD remote_len, LPDWORD bytes,
                              LPOVERLAPPED ov);
typedef void (*LPFN_GETACCEPTEXSOCKADDRS)(PVOID buf, DWORD data_len,
                                          DWORD local_len, DWORD remote_len,
                                          sockaddr **local, LPINT local_n,
                                          sockaddr **remote, LPINT remote_n);
typedef BOOL (*LPFN_CONNECTEX)(SOCKET s, const sockaddr *name, int namelen,
                               PVOID send_buf, DWORD send_len,
                               LPDWORD sent, LPOVERLAPPED ov);
typedef BOOL (*LPFN_TRANSMITFILE)(SOCKET s, HANDLE file, DWORD bytes,
                                  DWORD bytes_per_send, LPOVERLAPPED ov,
                                  LPTRANSMIT_FILE_BUFFERS buffers,
                                  DWORD flags);
typedef BOOL (*LPFN_TRANSMITPACKETS)(SOCKET s,
                                     LPTRANSMIT_PACKETS_ELEMENT packets,
                                     DWORD count, DWORD send_size,
                                     LPOVERLAPPED ov, DWORD flags);
typedef BOOL (*LPFN_DISCONNECTEX)(SOCKET s, LPOVERLAPPED ov, DWORD flags,
                                  DWORD reserved);

/*
 * SIO_GET_EXTENSION_FUNCTION_POINTER: inbuf holds one of the six WSAID_*
 * GUIDs, outbuf receives the function pointer and *bytes its size; an
 * unknown GUID fails with 10022, short buffers with 10014.  FIONBIO and
 * FIONREAD work as with ioctlsocket (u_long in inbuf, out to outbuf).
 * Other codes fail with 10022; an overlapped record with anything but the
 * pointer lookup fails with 10045.
 */
int WSAIoctl(SOCKET s, DWORD code, LPVOID inbuf, DWORD inlen, LPVOID outbuf,
             DWORD outlen, LPDWORD bytes, LPWSAOVERLAPPED ov,
             LPWSAOVERLAPPED_COMPLETION_ROUTINE done);

/*
 * The extension functions WSAIoctl hands out.  AcceptEx, ConnectEx and
 * GetAcceptExSockaddrs complete through the completion port the listening
 * (or connecting) socket is associated with (10045 without one), with the
 * results of WSARecv above.  AcceptEx completes as soon as a connection
 * is accepted: the connection replaces the prepared accept_socket (same
 * number), the bytes already there (at most data_len, none waited for)
 * are the byte count, and the addresses follow the data in blocks of
 * local_len and remote_len bytes (each at least sizeof(sockaddr_in) +
 * 16, else 10022), which GetAcceptExSockaddrs reads.  Closing the
 * listening or the prepared socket drops a pending AcceptEx.  Running out
 * of descriptors while a connection waits completes the operation with
 * 10024.  ConnectEx needs no bind first; its data is sent after the
 * connect and the completion counts it.  TransmitFile,
 * TransmitPackets and DisconnectEx are not offered on this platform and
 * always fail with 10045: the server sends file data from memory and
 * closes sockets instead of recycling them.
 */
BOOL AcceptEx(SOCKET listen_socket, SOCKET accept_socket, PVOID buf,
              DWORD data_len, DWORD local_len, DWORD remote_len,
              LPDWORD bytes, LPOVERLAPPED ov);
void GetAcceptExSockaddrs(PVOID buf, DWORD data_len, DWORD local_len,
                          DWORD remote_len, sockaddr **local, LPINT local_n,
                          sockaddr **remote, LPINT remote_n);
BOOL ConnectEx(SOCKET s, const sockaddr *name, int namelen, PVOID send_buf,
               DWORD send_len, LPDWORD sent, LPOVERLAPPED ov);
BOOL TransmitFile(SOCKET s, HANDLE file, DWORD bytes, DWORD bytes_per_send,
                  LPOVERLAPPED ov, LPTRANSMIT_FILE_BUFFERS buffers,
                  DWORD flags);
BOOL TransmitPackets(SOCKET s, LPTRANSMIT_PACKETS_ELEMENT packets,
                     DWORD count, DWORD send_size, LPOVERLAPPED ov,
                     DWORD flags);
BOOL DisconnectEx(SOCKET s, LPOVERLAPPED ov, DWORD flags, DWORD reserved);

/* --- for the layer's other parts --------------------------------------- */

/* The call an errno value came from, where the Winsock code depends on
 * it. */
enum class socket_call {
    other,
    connect,   /* EINPROGRESS is "would block" (10035) */
    accept,    /* errors of connections that failed while queued: 10053 */
    send       /* EPIPE: 10054, or 10058 after a local shutdown */
};

/*
 * The Winsock code of errno value err from a socket call.  send_shut
 * tells a send that the socket was shut down for sending locally.
 * Values without a Winsock meaning get the file-system code
 * (map_file_errno), so every result has a message text.
 */
int socket_error_from_errno(int err, socket_call call, bool send_shut);

/* The Winsock code of a getaddrinfo or getnameinfo result; EAI_SYSTEM
 * maps errno value err. */
int socket_error_from_gai(int gai, int err);

/* The blocking mode the platform code chose for s (FIONBIO), whatever the
 * descriptor's own mode; false for a socket never set non-blocking. */
bool socket_user_nonblocking(SOCKET s);

/* True after shutdown(SD_SEND or SD_BOTH) on s. */
bool socket_send_shut(SOCKET s);

/* True when s was created with WSA_FLAG_OVERLAPPED. */
bool socket_overlapped(SOCKET s);

/*
 * True when s is a socket marked with SetHandleInformation(s,
 * HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT) and still the socket that was
 * marked: a listening socket the master hands to its workers.
 */
bool socket_is_inheritable(SOCKET s);

/*
 * For calls that hand s to the system without looking at its record
 * (bind, options, names, select and poll, handle flags): makes s a
 * socket when it is only a reserved number (see socket_reserve.cpp).
 * True at once while no reserved socket exists or h is not one; false
 * with the last error when the socket cannot be made.
 */
bool socket_real(SOCKET s);

/* For calls that found what a reserved socket's placeholder answers (end
 * of file, a refused write) and look no further otherwise: 1 when s was
 * a reserved socket and is a socket now (the call is repeated), 0 when
 * it was no reserved socket, -1 with the last error when it could not
 * be made one. */
int socket_made_real(SOCKET s);

/*
 * For the completion-port part: makes the descriptor of s non-blocking
 * for good; later FIONBIO calls only change the recorded mode.  False
 * with the last error when s is not a socket.
 */
bool socket_port_owned(SOCKET s);

/*
 * Supplied by the completion-port part.  port_wsarecv and port_wsasend
 * take WSARecv and WSASend calls that carry an overlapped record; a
 * socket associated with no port fails with 10045, as the overlapped
 * calls complete only through a port here.  port_socket_closing runs in
 * closesocket before the descriptor is closed, so pending operations and
 * queued packets of s are dropped.
 */
int  port_wsarecv(SOCKET s, LPWSABUF bufs, DWORD count, LPDWORD bytes,
                  LPDWORD flags, LPWSAOVERLAPPED ov,
                  LPWSAOVERLAPPED_COMPLETION_ROUTINE done);
int  port_wsasend(SOCKET s, LPWSABUF bufs, DWORD count, LPDWORD bytes,
                  DWORD flags, LPWSAOVERLAPPED ov,
                  LPWSAOVERLAPPED_COMPLETION_ROUTINE done);
void port_socket_closing(SOCKET s);

} /* namespace win32 */

#endif /* VLN_WIN32_SOCKET_H */
