/*
 * Completion ports: the port object (an epoll descriptor, a packet queue
 * and an eventfd), association of sockets, dequeuing, posting, and what
 * closing a socket or a port drops.
 */
#include "iocp_internal.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <new>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace win32 {

// Completions travel through a packet queue on each port: port_queue appends, and
// GetQueuedCompletionStatus pops. When the queue is empty, the dequeuing thread itself waits in
// epoll and runs the operations of the sockets reported ready, then looks at the queue again. A
// link ties a socket to its port and carries an id that tells current events from stale ones. This
// lock guards the port list, the link table and the links, while each port's own lock guards its
// packets and waiter count. Where both are needed, this one is taken first.
std::mutex port_ops_lock;

namespace {

port_object  *ports;         /* all live ports (port_ops_lock) */
port_link   **links;         /* by descriptor (port_ops_lock) */
int           nlinks;
// Taken by every association and renewal, so that a reused descriptor number does not bring back
// an old identity.
uint32_t      next_link_id = 1;

// Cannot equal a socket's tag: the low half of that is a descriptor, which is not negative and so
// is never all ones.
const uint64_t WAKE_TAG = UINT64_MAX;

port_object *
port_of(HANDLE h)
{
    return (port_object *) object_state(h, OBJ_PORT);
}

void
free_packets(port_packet *p)
{
    while (p != nullptr) {
        port_packet *next = p->next;
        delete p;
        p = next;
    }
}

/* Drops the queued packets of p that belong to s (p->lock held). */
void
drop_packets_of(port_object *p, SOCKET s)
{
    port_packet **pp = &p->head;
    // The tail is rebuilt during the walk as the last packet kept. With owners 5, 7, 5 and s = 5,
    // head and tail both end at the packet of 7; if nothing is kept, the tail stays null as
    // port_queue expects.
    p->tail = nullptr;
    while (*pp != nullptr) {
        port_packet *pk = *pp;
        if (pk->owner == s) {
            *pp = pk->next;
            delete pk;
        } else {
            p->tail = pk;
            pp = &pk->next;
        }
    }
}

void
drop_ops(port_link *l)
{
    while (l->ops != nullptr) {
        port_op *op = l->ops;
        // The list moves on before the operation is freed, as its next pointer is gone afterwards.
        l->ops = op->next;
        port_op_free(op);
    }
}

// Runs as the destroy callback given to object_register. Links outlive the port: they lose their
// operations and their port pointer, so that none refers to freed memory and the socket can be
// associated again.
void
destroy_port(HANDLE h, void *state)
{
    (void) h;
    port_object *p = (port_object *) state;

    std::lock_guard<std::mutex> g(port_ops_lock);

    for (int fd = 0; fd < nlinks; fd++) {
        if (links[fd] != nullptr && links[fd]->port == p) {
            drop_ops(links[fd]);
            links[fd]->port = nullptr;
            links[fd]->armed = 0;
        }
    }
    for (port_object **pp = &ports; *pp != nullptr; pp = &(*pp)->next) {
        if (*pp == p) {
            *pp = p->next;
            break;
        }
    }
    free_packets(p->head);
    // Released with free, so whatever fills this array must allocate it with malloc or realloc,
    // not new.
    free(p->again);
    close(p->evfd);
    delete p;
}

// Returns 0 on failure. The port joins the list only after it is registered, so the failure paths
// can delete it without unlinking it.
HANDLE
new_port()
{
    int ep = epoll_create1(EPOLL_CLOEXEC);
    if (ep == -1) {
        SetLastError(object_errno(errno));
        return 0;
    }
    ep = object_fd_fix(ep);
    if (ep == -1) {
        return 0;
    }
    int ev = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    port_object *p = ev == -1 ? nullptr : new (std::nothrow) port_object();
    epoll_event  e = {};
    // The eventfd sits in the same epoll set as the sockets, so one epoll_wait sleeps on both
    // socket events and queued packets.
    e.events = EPOLLIN;
    e.data.u64 = WAKE_TAG;
    if (p == nullptr || epoll_ctl(ep, EPOLL_CTL_ADD, ev, &e) == -1) {
        SetLastError(ev == -1 ? object_errno(errno) : ERROR_NOT_ENOUGH_MEMORY);
        delete p;
        if (ev != -1) {
            close(ev);
        }
        close(ep);
        return 0;
    }
    p->epfd = ep;
    p->evfd = ev;
    p->pass = 1;   /* past every link's accept_pass */
    if (!object_register(ep, OBJ_PORT, p, destroy_port)) {
        close(ev);
        close(ep);
        delete p;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    std::lock_guard<std::mutex> g(port_ops_lock);
    p->next = ports;
    ports = p;
    return ep;
}

// Call with port_ops_lock held, as realloc may move the table. The size doubles until fd fits:
// from an empty table, fd 5000 takes 1024 to 8192. On failure the old table stays valid.
bool
grow_links(int fd)
{
    if (fd < nlinks) {
        return true;
    }
    int n = nlinks == 0 ? 1024 : nlinks;
    while (n <= fd) {
        n *= 2;
    }
    port_link **a = (port_link **) realloc(links, n * sizeof(port_link *));
    if (a == nullptr) {
        return false;
    }
    // port_link_of trusts every slot below nlinks, so the new ones must read as "no link".
    for (int i = nlinks; i < n; i++) {
        a[i] = nullptr;
    }
    links = a;
    nlinks = n;
    return true;
}

bool
associate(SOCKET s, port_object *p, ULONG_PTR key)
{
    /* association only records: a reserved socket stays so */
    if (socket_record_of(s) == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> g(port_ops_lock);

    port_link *l = port_link_of(s);
    // A socket belongs to one port at a time. A link whose port is null was left behind by a
    // closed port and is used again.
    if (l != nullptr && l->port != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    if (l == nullptr) {
        l = new (std::nothrow) port_link();
        if (l == nullptr || !grow_links(s)) {
            delete l;
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return false;
        }
        links[s] = l;
    }
    if (!socket_port_owned(s)) {
        links[s] = nullptr;
        delete l;
        return false;
    }
    l->s = s;
    // A new id makes run_events ignore events still carrying the tag of an earlier association.
    l->id = next_link_id++;
    l->port = p;
    l->key = key;
    l->ops = nullptr;
    l->armed = 0;
    /* unknown until a transfer or an event tells: the first wait looks */
    l->ready = READY_IN | READY_OUT;
    l->stream = socket_record_of(s)->stream;
    delete l->bound;
    l->bound = nullptr;
    l->bound_known = false;
    l->again = false;
    l->accept_pass = 0;
    return true;
}

/* Pops the oldest packet of p, or null. */
port_packet *
pop(port_object *p)
{
    std::lock_guard<std::mutex> g(p->lock);
    port_packet *pk = p->head;
    if (pk != nullptr) {
        p->head = pk->next;
        // Without this the tail would point to the packet just handed out, and the next port_queue
        // would write into it after its release.
        if (p->head == nullptr) {
            p->tail = nullptr;
        }
    }
    return pk;
}

/* Runs the operations of the sockets epoll reported ready. */
void
run_events(port_object *p, const epoll_event *ev, int n)
{
    std::lock_guard<std::mutex> g(port_ops_lock);

    for (int i = 0; i < n; i++) {
        if (ev[i].data.u64 == WAKE_TAG) {
            // Reading resets the counter so the eventfd stops reporting ready. Another thread may
            // have read it first; the descriptor is nonblocking, so that read simply fails.
            uint64_t v;
            (void) !read(p->evfd, &v, sizeof(v));
            continue;
        }
        // The tag holds the link id in the high half and the descriptor in the low half: id 7 on
        // socket 12 is 7 * 2^32 + 12. Between epoll_wait and the lock the socket may have been
        // closed or renewed, so the id and the port must both still match.
        SOCKET     s = (SOCKET) (ev[i].data.u64 & 0xffffffff);
        uint32_t   id = (uint32_t) (ev[i].data.u64 >> 32);
        port_link *l = port_link_of(s);
        if (l != nullptr && l->id == id && l->port == p) {
            l->ready |= port_ready_bits(ev[i].events);
            port_run_link(l);
        }
    }
}

// Uses the monotonic clock, so setting the system time does not stretch or cut short a wait.
int64_t
now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t) ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

} /* namespace */

// Call with port_ops_lock held and keep it while using the link, as closing the socket deletes it.
// Negative and too large descriptors give null.
port_link *
port_link_of(SOCKET s)
{
    return s >= 0 && s < nlinks ? links[s] : nullptr;
}

// Appends a packet that belongs to the queue until it is popped or dropped. Returns false only
// when memory runs out, and leaves setting the last error to the caller.
bool
port_queue(port_object *p, DWORD bytes, ULONG_PTR key, LPOVERLAPPED ov,
           DWORD error, ULONG_PTR status, SOCKET owner, bool accept)
{
    port_packet *pk = new (std::nothrow) port_packet{ bytes, key, ov, error,
                                                      status, owner, accept,
                                                      nullptr };
    if (pk == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> g(p->lock);
    if (p->tail != nullptr) {
        p->tail->next = pk;
    } else {
        p->head = pk;
    }
    p->tail = pk;
    // A dequeuer checks the queue and counts itself as waiting under this same lock, so either it
    // sees the packet or it is counted here and the eventfd is written.
    if (p->waiters > 0) {
        uint64_t one = 1;
        (void) !write(p->evfd, &one, sizeof(one));
    }
    return true;
}

void
port_socket_closing(SOCKET s)
{
    std::lock_guard<std::mutex> g(port_ops_lock);

    port_drop_accepts_into(s);
    // Packets are dropped before the link is looked up, so this happens even for a socket without
    // one. Posted packets have INVALID_SOCKET as owner and stay.
    for (port_object *p = ports; p != nullptr; p = p->next) {
        std::lock_guard<std::mutex> pg(p->lock);
        drop_packets_of(p, s);
    }
    port_link *l = port_link_of(s);
    if (l == nullptr) {
        return;
    }
    drop_ops(l);
    /* closing the descriptor removes a socket's entry; a listener's is
     * removed here, as the listening socket stays open in other
     * processes */
    if (l->armed == LISTENER_EVENTS && l->port != nullptr) {
        epoll_ctl(l->port->epfd, EPOLL_CTL_DEL, s, nullptr);
    }
    links[s] = nullptr;
    delete l->bound;
    delete l;
}

// Removes the epoll entry and takes a new id, so events already fetched under the old one are
// ignored. Needs port_ops_lock, under which associate also draws ids.
void
port_link_renew(port_link *l)
{
    if (l->armed != 0 && l->port != nullptr) {
        epoll_ctl(l->port->epfd, EPOLL_CTL_DEL, l->s, nullptr);
    }
    l->armed = 0;
    l->id = next_link_id++;
    l->ready = READY_IN | READY_OUT;
}

HANDLE
CreateIoCompletionPort(HANDLE file, HANDLE existing, ULONG_PTR key,
                       DWORD threads)
{
    (void) threads;

    if (existing == 0) {
        HANDLE h = new_port();
        if (h == 0 || file == INVALID_HANDLE_VALUE) {
            return h;
        }
        if (!associate(file, port_of(h), key)) {
            // Closing the new port may change the last error, so the reason for the failed
            // association is saved and put back.
            DWORD err = GetLastError();
            CloseHandle(h);
            SetLastError(err);
            return 0;
        }
        return h;
    }

    port_object *p = port_of(existing);
    if (p == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    if (file == INVALID_HANDLE_VALUE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return associate(file, p, key) ? existing : 0;
}

BOOL
PostQueuedCompletionStatus(HANDLE port, DWORD bytes, ULONG_PTR key,
                           LPOVERLAPPED ov)
{
    port_object *p = port_of(port);
    if (p == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!port_queue(p, bytes, key, ov, 0, 0, INVALID_SOCKET, false)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    return TRUE;
}

BOOL
GetQueuedCompletionStatus(HANDLE port, LPDWORD bytes, PULONG_PTR key,
                          LPOVERLAPPED *ov, DWORD ms)
{
    port_object *p = port_of(port);
    // Cleared first, so a FALSE return with a null ov means nothing was dequeued, while FALSE with
    // ov set means a failed operation was.
    if (ov != nullptr) {
        *ov = nullptr;
    }
    if (p == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }

    p->pass.fetch_add(1, std::memory_order_relaxed);

    int64_t deadline = ms == INFINITE ? -1 : now_ms() + ms;
    /* even a zero wait looks at the sockets once: operations complete
     * only while a dequeue runs them */
    bool    looked = false;

    for ( ;; ) {
        port_packet *pk = pop(p);
        if (pk != nullptr) {
            if (bytes != nullptr) {
                *bytes = pk->bytes;
            }
            if (key != nullptr) {
                *key = pk->key;
            }
            if (ov != nullptr) {
                *ov = pk->ov;
            }
            if (pk->ov != nullptr) {
                pk->ov->Internal = pk->error != 0 ? pk->error : pk->status;
                pk->ov->InternalHigh = pk->bytes;
            }
            DWORD err = pk->error;
            if (pk->accept) {
                /* its caller prepares a socket for the next one now */
                socket_accept_ended();
            }
            delete pk;
            if (err != 0) {
                SetLastError(err);
                return FALSE;
            }
            return TRUE;
        }

        int wait = -1;
        if (deadline >= 0) {
            int64_t left = deadline - now_ms();
            // The queue is checked before the deadline, so packets produced by the last round are
            // still returned after time is up. With ms 0 the first round polls with wait 0 and the
            // second one times out.
            if (left <= 0 && looked) {
                SetLastError(ERROR_WAIT_TIMEOUT);
                return FALSE;
            }
            // epoll_wait takes an int, so a longer wait is cut to 0x7fffffff and the loop computes
            // the rest anew.
            wait = left <= 0 ? 0
                   : left > 0x7fffffff ? 0x7fffffff : (int) left;
        }

        /* listeners left with connections to take come before new
         * events, but every few rounds epoll is asked too, so the
         * sockets with work are not kept waiting by a long queue; the
         * queue is empty, so every connection taken was handed out and
         * a new pass begins */
        bool again;
        {
            std::lock_guard<std::mutex> g(port_ops_lock);
            again = p->nagain > 0;
            // Of every four rounds with listeners left, counts 0, 1 and 2 run them and count 3
            // goes on to epoll.
            if (again && (p->again_rounds++ & 3) != 3) {
                p->pass.fetch_add(1, std::memory_order_relaxed);
                port_run_again(p);
                looked = true;
                continue;
            }
        }
        if (again) {
            // Connections are still to be taken, so epoll is only polled, not slept on.
            wait = 0;
        }

        {
            std::lock_guard<std::mutex> g(p->lock);
            if (p->head != nullptr) {
                continue;
            }
            p->waiters++;
        }
        epoll_event ev[64];
        looked = true;
        int n = epoll_wait(p->epfd, ev, 64, wait);
        // Saved at once, as taking the lock may change errno.
        int err = errno;
        {
            std::lock_guard<std::mutex> g(p->lock);
            p->waiters--;
        }
        // An interrupted wait goes round the loop again with the time left recomputed, so signals
        // do not extend the deadline.
        if (n == -1 && err != EINTR) {
            SetLastError(object_errno(err));
            return FALSE;
        }
        if (n > 0) {
            run_events(p, ev, n);
        }
    }
}

} /* namespace win32 */
