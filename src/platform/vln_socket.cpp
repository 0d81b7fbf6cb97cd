/*
 * Socket creation and modes.
 */
#include "vln_core.h"


vln_socket_t
vln_socket(int family, int type, int protocol)
{
    return win32::WSASocketW(family, type, protocol, NULL, 0,
                             win32::WSA_FLAG_OVERLAPPED);
}


int
vln_nonblocking(vln_socket_t s)
{
    win32::u_long  nb = 1;

    return win32::ioctlsocket(s, FIONBIO, &nb);
}


int
vln_blocking(vln_socket_t s)
{
    win32::u_long  nb = 0;

    return win32::ioctlsocket(s, FIONBIO, &nb);
}


int
vln_socket_nread(vln_socket_t s, int32_t *n)
{
    win32::u_long  nread;

    if (win32::ioctlsocket(s, FIONREAD, &nread) == win32::SOCKET_ERROR) {
        return -1;
    }

    /* the event's available count is signed 32-bit; a larger backlog
     * than that is simply "at least this much" */
    *n = nread > (win32::u_long) INT32_MAX ? INT32_MAX : (int32_t) nread;

    return 0;
}


int
vln_tcp_push(vln_socket_t s)
{
    (void) s;

    return 0;
}


int
vln_shutdown_socket(vln_socket_t s, int how)
{
    return win32::shutdown(s, how);
}


int
vln_close_socket(vln_socket_t s)
{
    return win32::closesocket(s);
}
