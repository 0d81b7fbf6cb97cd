/*
 * Completion ports of the compatibility layer, over epoll: the port, its
 * packet queue, and the overlapped socket operations that report through
 * it (WSARecv and WSASend with an overlapped record, AcceptEx, ConnectEx;
 * declared in win32_socket.h).
 *
 * Every result of an overlapped operation arrives as a packet, also when
 * the operation finished at once.  closesocket drops the socket's pending
 * operations and its queued packets: nothing is delivered for a socket
 * after it was closed, and its buffers are never touched again.
 */
#ifndef VLN_WIN32_IOCP_H
#define VLN_WIN32_IOCP_H

#include "win32_base.h"

namespace win32 {

typedef ULONG_PTR *PULONG_PTR;

/*
 * Internal status of a readiness completion: a receive that found no data
 * completes with 0 bytes and this status in OVERLAPPED.Internal once the
 * socket is readable (data, end of stream or an error), a zero-length
 * receive or send once the socket is readable or writable.  Such a
 * receive keeps no reference to the caller's buffers, which may be freed
 * while it waits; the data is read by the next receive.  Any other
 * successful completion leaves 0 in Internal.
 */
const ULONG_PTR PORT_STATUS_READINESS = 0x52454459;

/*
 * With existing null: makes a new port (threads is accepted and ignored:
 * one thread of each process dequeues) and, when file is a socket,
 * associates it.  With existing a port: associates socket file with it
 * under key and returns existing.  file INVALID_HANDLE_VALUE (-1) only
 * makes a port.  An associated socket is non-blocking underneath for
 * good; its own blocking mode (FIONBIO) is kept for plain calls.  Null
 * with the last error: 6 for a bad port, 10038 for a file that is not a
 * socket, 87 for a socket already associated.
 */
HANDLE CreateIoCompletionPort(HANDLE file, HANDLE existing, ULONG_PTR key,
                              DWORD threads);

/*
 * Takes the oldest packet of the port, running the pending operations
 * until one exists or ms milliseconds pass (INFINITE: no limit).  TRUE
 * with the bytes, key and record of a successful operation or of a
 * posted packet.  FALSE with *ov set and the operation's error (a
 * Winsock code) as the last error for a failed one; FALSE, *ov null and
 * 258 on time-out; FALSE, *ov null and 6 for a bad port.  The record's
 * Internal gets the status (see PORT_STATUS_READINESS) or the error,
 * InternalHigh the byte count.
 */
BOOL GetQueuedCompletionStatus(HANDLE port, LPDWORD bytes, PULONG_PTR key,
                               LPOVERLAPPED *ov, DWORD ms);

/* Queues a packet with the given values and wakes a waiter; FALSE with 6
 * for a bad port, 8 when no memory is left. */
BOOL PostQueuedCompletionStatus(HANDLE port, DWORD bytes, ULONG_PTR key,
                                LPOVERLAPPED ov);

/*
 * Cancels the pending operations of socket file that use record ov (all
 * of them with ov null): each completes through its port with error 995
 * (ERROR_OPERATION_ABORTED), and its buffers are not touched again.  An
 * AcceptEx is cancelled through its listening socket; its prepared socket
 * stays unconnected and may be closed or used again.  An operation that
 * finished already is not cancelled: its result arrives as it is.  FALSE
 * with 1168 (ERROR_NOT_FOUND) when nothing was pending, 10038 when file
 * is not a socket.
 */
BOOL CancelIoEx(HANDLE file, LPOVERLAPPED ov);

} /* namespace win32 */

#endif /* VLN_WIN32_IOCP_H */
