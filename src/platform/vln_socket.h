/*
 * Sockets as the server uses them: creation with overlapped I/O, the
 * blocking mode, the readable count, shutdown and close, over the
 * Winsock calls of the compatibility layer.
 */
#ifndef VLN_SOCKET_H
#define VLN_SOCKET_H

#define VLN_INVALID_SOCKET        ((vln_socket_t) win32::INVALID_SOCKET)

/* Sockets accepted from a non-blocking listener are non-blocking too, so
 * an accepted socket's mode is never changed. */
#define vln_inherited_nonblocking  1

#define VLN_WRITE_SHUTDOWN        win32::SD_SEND
#define VLN_READ_SHUTDOWN         win32::SD_RECEIVE
#define VLN_RDWR_SHUTDOWN         win32::SD_BOTH

/* The names of the calls, for the messages of their callers. */
#define vln_bind_n                "bind()"
#define vln_listen_n              "listen()"
#define vln_getsockname_n         "getsockname()"
#define vln_getsockopt_n          "getsockopt"
#define vln_setsockopt_n          "setsockopt"
#define vln_socket_n              "WSASocketW()"
#define vln_nonblocking_n         "ioctlsocket(FIONBIO)"
#define vln_blocking_n            "ioctlsocket(!FIONBIO)"
#define vln_socket_nread_n        "ioctlsocket(FIONREAD)"
#define vln_tcp_push_n            "tcp_push()"
#define vln_shutdown_socket_n     "shutdown()"
#define vln_close_socket_n        "closesocket()"

/*
 * A socket of the family, type and protocol, created for overlapped I/O
 * so that the completion-port method can take it; blocking.
 * VLN_INVALID_SOCKET with the socket error set on failure.
 */
vln_socket_t vln_socket(int family, int type, int protocol);

/* Makes s non-blocking, or blocking again: 0, or -1 with the socket
 * error set. */
int vln_nonblocking(vln_socket_t s);
int vln_blocking(vln_socket_t s);

/* Stores in *n the bytes that can be read from s at once: 0, or -1 with
 * the socket error set (*n is then left alone). */
int vln_socket_nread(vln_socket_t s, int32_t *n);

/* Sends what was held back by a corked socket; nothing is ever held back
 * on this platform, so always 0. */
int vln_tcp_push(vln_socket_t s);

/* Shuts one or both directions (VLN_*_SHUTDOWN): 0, or -1 with the
 * socket error set. */
int vln_shutdown_socket(vln_socket_t s, int how);

/* Closes s: 0, or -1 with the socket error set. */
int vln_close_socket(vln_socket_t s);

#endif /* VLN_SOCKET_H */
