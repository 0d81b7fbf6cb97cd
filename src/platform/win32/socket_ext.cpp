/*
 * WSAIoctl and the Winsock extension functions it hands out.
 */
#include "socket_internal.h"

#include <cstring>

namespace win32 {

namespace {

bool
same_guid(const GUID &a, const GUID &b)
{
    return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3
           && memcmp(a.Data4, b.Data4, sizeof(a.Data4)) == 0;
}

template <typename Fn>
void
store_pointer(LPVOID out, Fn fn)
{
    memcpy(out, &fn, sizeof(fn));
}

/* The address of the extension function a GUID names; false for a GUID
 * this layer does not know. */
bool
extension_pointer(const GUID &id, LPVOID out)
{
    if (same_guid(id, WSAID_ACCEPTEX)) {
        store_pointer(out, (LPFN_ACCEPTEX) AcceptEx);
    } else if (same_guid(id, WSAID_GETACCEPTEXSOCKADDRS)) {
        store_pointer(out, (LPFN_GETACCEPTEXSOCKADDRS) GetAcceptExSockaddrs);
    } else if (same_guid(id, WSAID_CONNECTEX)) {
        store_pointer(out, (LPFN_CONNECTEX) ConnectEx);
    } else if (same_guid(id, WSAID_TRANSMITFILE)) {
        store_pointer(out, (LPFN_TRANSMITFILE) TransmitFile);
    } else if (same_guid(id, WSAID_TRANSMITPACKETS)) {
        store_pointer(out, (LPFN_TRANSMITPACKETS) TransmitPackets);
    } else if (same_guid(id, WSAID_DISCONNECTEX)) {
        store_pointer(out, (LPFN_DISCONNECTEX) DisconnectEx);
    } else {
        return false;
    }
    return true;
}

int
get_extension(LPVOID inbuf, DWORD inlen, LPVOID outbuf, DWORD outlen,
              LPDWORD bytes)
{
    GUID  id;

    if (inbuf == nullptr || inlen < sizeof(GUID) || outbuf == nullptr
        || outlen < sizeof(LPFN_ACCEPTEX) || bytes == nullptr)
    {
        return socket_fail_code(WSAEFAULT);
    }
    memcpy(&id, inbuf, sizeof(id));
    if (!extension_pointer(id, outbuf)) {
        return socket_fail_code(WSAEINVAL);
    }
    *bytes = sizeof(LPFN_ACCEPTEX);
    return 0;
}

/* FIONBIO and FIONREAD through WSAIoctl: the ioctlsocket argument comes
 * in inbuf (FIONBIO) or goes out to outbuf (FIONREAD). */
int
mode_ioctl(SOCKET s, DWORD code, LPVOID inbuf, DWORD inlen, LPVOID outbuf,
           DWORD outlen, LPDWORD bytes)
{
    u_long  arg = 0;

    if (code == (DWORD) FIONBIO) {
        if (inbuf == nullptr || inlen < sizeof(arg)) {
            return socket_fail_code(WSAEFAULT);
        }
        memcpy(&arg, inbuf, sizeof(arg));
        if (bytes != nullptr) {
            *bytes = 0;
        }
        return ioctlsocket(s, FIONBIO, &arg);
    }

    if (outbuf == nullptr || outlen < sizeof(arg)) {
        return socket_fail_code(WSAEFAULT);
    }
    if (ioctlsocket(s, FIONREAD, &arg) != 0) {
        return SOCKET_ERROR;
    }
    memcpy(outbuf, &arg, sizeof(arg));
    if (bytes != nullptr) {
        *bytes = sizeof(arg);
    }
    return 0;
}

/* The three functions this platform does not offer. */
BOOL
not_offered()
{
    WSASetLastError(WSAEOPNOTSUPP);
    return FALSE;
}

} /* namespace */

int
WSAIoctl(SOCKET s, DWORD code, LPVOID inbuf, DWORD inlen, LPVOID outbuf,
         DWORD outlen, LPDWORD bytes, LPWSAOVERLAPPED ov,
         LPWSAOVERLAPPED_COMPLETION_ROUTINE done)
{
    (void) done;

    /* a reserved socket stays so for the pointer lookup and FIONBIO;
     * FIONREAD makes it a socket (ioctlsocket) */
    if (socket_record_of(s) == nullptr) {
        return SOCKET_ERROR;
    }

    /* the pointer lookup completes at once, overlapped or not */
    if (code == SIO_GET_EXTENSION_FUNCTION_POINTER) {
        return get_extension(inbuf, inlen, outbuf, outlen, bytes);
    }
    if (ov != nullptr) {
        return socket_fail_code(WSAEOPNOTSUPP);
    }
    if (code == (DWORD) FIONBIO || code == (DWORD) FIONREAD) {
        return mode_ioctl(s, code, inbuf, inlen, outbuf, outlen, bytes);
    }
    return socket_fail_code(WSAEINVAL);
}

BOOL
TransmitFile(SOCKET s, HANDLE file, DWORD bytes, DWORD bytes_per_send,
             LPOVERLAPPED ov, LPTRANSMIT_FILE_BUFFERS buffers, DWORD flags)
{
    (void) s; (void) file; (void) bytes; (void) bytes_per_send; (void) ov;
    (void) buffers; (void) flags;
    return not_offered();
}

BOOL
TransmitPackets(SOCKET s, LPTRANSMIT_PACKETS_ELEMENT packets, DWORD count,
                DWORD send_size, LPOVERLAPPED ov, DWORD flags)
{
    (void) s; (void) packets; (void) count; (void) send_size; (void) ov;
    (void) flags;
    return not_offered();
}

BOOL
DisconnectEx(SOCKET s, LPOVERLAPPED ov, DWORD flags, DWORD reserved)
{
    (void) s; (void) ov; (void) flags; (void) reserved;
    return not_offered();
}

} /* namespace win32 */
