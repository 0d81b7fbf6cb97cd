/*
 * What the completion-port sources share: ports, the per-socket link to
 * a port and the pending operations.  All of it is guarded by
 * port_ops_lock; a port's packet queue also by the port's own lock, so
 * that PostQueuedCompletionStatus never waits for operations to run.
 * Lock order: port_ops_lock, then a port's lock.
 */
#ifndef VLN_WIN32_IOCP_INTERNAL_H
#define VLN_WIN32_IOCP_INTERNAL_H

#include "socket_internal.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <sys/epoll.h>

namespace win32 {

struct port_packet {
    DWORD          bytes;
    ULONG_PTR      key;
    LPOVERLAPPED   ov;
    DWORD          error;
    ULONG_PTR      status;   /* Internal of a successful completion */
    SOCKET         owner;    /* whose closing drops the packet; -1: none */
    bool           accept;   /* the end of an AcceptEx */
    port_packet   *next;
};

struct port_object {
    HANDLE         epfd;     /* the port's handle */
    int            evfd;     /* wakes a waiter when a packet is queued */
    std::mutex     lock;
    port_packet   *head;
    port_packet   *tail;
    int            waiters;  /* threads inside epoll_wait */
    port_object   *next;     /* all ports */
    /* listeners with accepts to run again (port_ops_lock): tags as in an
     * epoll entry, so that a closed listener's tag is simply passed by */
    uint64_t      *again;
    int            nagain;
    int            again_cap;
    unsigned       again_rounds;
    /* counts the dequeue calls: a listener takes one connection each */
    std::atomic<uint64_t>  pass;
};

enum port_op_kind { OP_RECV, OP_SEND, OP_ACCEPT, OP_CONNECT };

struct port_link;

struct port_op {
    port_op_kind   kind;
    port_link     *link;
    LPOVERLAPPED   ov;
    WSABUF        *bufs;     /* a copy of the caller's array (sends) */
    DWORD          count;
    DWORD          flags;
    DWORD          done;     /* bytes sent so far */
    bool           readiness;
    bool           immediate;  /* being tried by its poster */
    SOCKET         accept_socket;
    char          *buf;
    DWORD          data_len;
    DWORD          local_len;
    DWORD          remote_len;
    port_op       *next;
    port_op       *next_accept;  /* all pending accepts */
};

/*
 * Readiness the layer knows of a socket (port_link.ready).  A socket is
 * registered with epoll once, edge-triggered, for both directions: an
 * event sets the bits, and a receive or send that found the socket
 * drained (would block, or a stream receive or send that came back
 * short) clears its bit.  A bit that is set may be stale when something
 * bypassed the layer (a library reading the descriptor itself), so a
 * wait posted on it checks once; a clear bit is always true, and a wait
 * on it costs no system call.  The end of the stream, a reset and errors
 * keep their direction ready for good.
 */
const uint32_t READY_IN = 1;
const uint32_t READY_OUT = 2;
const uint32_t READY_IN_FOR_GOOD = 4;
const uint32_t READY_OUT_FOR_GOOD = 8;

struct port_link {
    SOCKET         s;
    uint32_t       id;       /* tells a stale epoll event from a reused fd */
    port_object   *port;     /* null once the port was closed */
    ULONG_PTR      key;
    port_op       *ops;      /* pending, oldest first */
    uint32_t       armed;    /* epoll mask registered, 0: none */
    uint32_t       ready;    /* READY_* */
    bool           stream;   /* a short transfer drained the socket */
    sockaddr_storage *bound; /* a listener's own address, when it is not
                              * a wildcard: every connection's local one */
    socklen_t      bound_len;
    bool           bound_known;  /* bound was looked up */
    bool           again;    /* on its port's again list */
    uint64_t       accept_pass;  /* the port's pass of the last accept */
};

/* The epoll entries: a listener while accepts are pending, any other
 * socket from its first wait on. */
const uint32_t LISTENER_EVENTS = EPOLLIN | EPOLLET;
const uint32_t SOCKET_EVENTS = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;

/* Whether the READY_* bits of l say its direction (out or in) may be
 * ready, and whether that is so for good. */
inline bool
port_maybe_ready(const port_link *l, bool out)
{
    return (l->ready & (out ? READY_OUT | READY_OUT_FOR_GOOD
                            : READY_IN | READY_IN_FOR_GOOD)) != 0;
}

inline bool
port_ready_for_good(const port_link *l, bool out)
{
    return (l->ready & (out ? READY_OUT_FOR_GOOD : READY_IN_FOR_GOOD)) != 0;
}

/* Forgets that a direction of l is ready, unless it is so for good. */
inline void
port_drained(port_link *l, bool out)
{
    l->ready &= ~(out ? READY_OUT : READY_IN);
}

/* The READY_* bits an epoll event reports. */
uint32_t port_ready_bits(uint32_t events);

/* Registers l with its port's epoll as a socket (both directions,
 * edge-triggered) or, with accepts pending, as a listener (input,
 * exclusive); drops a listener's entry while no accept waits
 * (port_ops_lock held). */
void port_arm(port_link *l);

/* Starts l afresh on a new descriptor at the same number (an accepted
 * connection put in place of the prepared socket): no entry, readiness
 * unknown, a new id (port_ops_lock held). */
void port_link_renew(port_link *l);

extern std::mutex port_ops_lock;

/* The link of s, null when s is not associated (port_ops_lock held). */
port_link *port_link_of(SOCKET s);

/* Queues a completion on port p and wakes a waiter (accept: it ends an
 * AcceptEx); false without memory. */
bool port_queue(port_object *p, DWORD bytes, ULONG_PTR key, LPOVERLAPPED ov,
                DWORD error, ULONG_PTR status, SOCKET owner, bool accept);

/* Completes op with its result: queues the packet under the link's key,
 * unlinks and frees op (port_ops_lock held). */
void port_complete(port_op *op, DWORD bytes, DWORD error);

/* Runs the pending operations of link l, completing those that can
 * finish, then registers with epoll what the rest wait for
 * (port_ops_lock held). */
void port_run_link(port_link *l);

/*
 * A listener takes one connection for each dequeue call of its port: an
 * accept tried again in the same pass is left to the next call through
 * the port's again list, so the process learns of each connection (and
 * may cancel its other accepts) before it takes the next, where another
 * process sharing the listener takes it otherwise.
 * port_run_again_later puts l on the list (false without memory: then
 * the accept is tried at once); port_run_again runs the listeners on it
 * once each.  port_ops_lock held.
 */
bool port_run_again_later(port_link *l);
void port_run_again(port_object *p);

/* Tries one operation: true when it finished (completed through the
 * port), false when it must wait. */
bool port_try_op(port_op *op);

/* Appends op to its link and tries it unless an earlier operation of its
 * direction waits: 0 when it succeeded at once (its packet is queued,
 * bytes in *bytes when not null), 997 when it waits, else the Winsock
 * error of a failure at once (op is freed, no packet).  port_ops_lock
 * held. */
DWORD port_post(port_op *op, LPDWORD bytes);

/* A new operation of kind on the link of s, or null with the last error
 * (10045 when s is associated with no live port, 8 without memory). */
port_op *port_op_new(SOCKET s, port_op_kind kind, LPOVERLAPPED ov);

/* Frees op (and the buffer array a send or connect copied); op must be
 * off its link's list (port_ops_lock held). */
void port_op_free(port_op *op);

/* The accept and connect attempts (iocp_calls.cpp), as port_try_op. */
bool port_try_accept(port_op *op);
bool port_try_connect(port_op *op);

/* Drops the pending accepts whose prepared socket is s (port_ops_lock
 * held). */
void port_drop_accepts_into(SOCKET s);

} /* namespace win32 */

#endif /* VLN_WIN32_IOCP_INTERNAL_H */
