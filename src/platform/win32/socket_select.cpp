/*
 * select and WSAPoll over ppoll(): Winsock descriptor sets and poll bits
 * translated to and from the Linux ones.
 */
#include "socket_internal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

namespace win32 {

namespace {

// Kept for each thread so that repeated calls reuse the memory without a lock. select clears it
// and WSAPoll overwrites every entry, so nothing carries over from one call to the next.
thread_local std::vector<pollfd>  scratch;

int64_t
monotonic_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t) ts.tv_sec * 1000000000 + ts.tv_nsec;
}

/*
 * ppoll until something is ready or timeout_ns (negative: no limit)
 * passes.  A signal does not cut the wait short: Winsock waits know no
 * EINTR, so the rest of the time is waited again.
 */
int
poll_for(pollfd *fds, size_t n, int64_t timeout_ns)
{
    // The end is fixed once, so signals cannot stretch the wait: a 500 ms wait interrupted after
    // 200 ms goes on for 300 ms.
    int64_t deadline = timeout_ns >= 0 ? monotonic_ns() + timeout_ns : 0;

    for ( ;; ) {
        struct timespec ts, *tsp = nullptr;

        if (timeout_ns >= 0) {
            int64_t left = deadline - monotonic_ns();
            // ppoll rejects a negative time. With zero it still looks at the descriptors once, so
            // a socket that became ready at the last moment is reported.
            if (left < 0) {
                left = 0;
            }
            ts.tv_sec = left / 1000000000;
            ts.tv_nsec = left % 1000000000;
            tsp = &ts;
        }

        int r = ::ppoll(fds, n, tsp, nullptr);
        if (r >= 0 || errno != EINTR) {
            return r;
        }
    }
}

/* --- select -------------------------------------------------------------- */

const short READABLE = LINUX_POLLIN | LINUX_POLLHUP | LINUX_POLLERR;
const short WRITABLE = LINUX_POLLOUT;
// POLLERR belongs to both this mask and READABLE, so a failed socket in the read and the except
// set stays in both and counts twice in select's result.
const short EXCEPTIONAL = LINUX_POLLPRI | LINUX_POLLERR;

bool
collect(const fd_set *set, short events, std::vector<pollfd> *out)
{
    if (set == nullptr) {
        return true;
    }
    for (u_int i = 0; i < set->fd_count; i++) {
        // ppoll silently skips negative descriptors, so such a member would never be reported;
        // select turns the false into WSAENOTSOCK.
        if (set->fd_array[i] < 0) {
            return false;
        }
        out->push_back(pollfd{ set->fd_array[i], events, 0 });
    }
    return true;
}

/* One entry per descriptor, sorted, so a socket in several sets is
 * polled once and its result found by binary search. */
void
merge_entries(std::vector<pollfd> *v)
{
    std::sort(v->begin(), v->end(),
              [](const pollfd &a, const pollfd &b) { return a.fd < b.fd; });

    // Entries are compacted in place; out never passes i, so no unread entry is overwritten. For
    // example, 5 for reading, 3 for writing and 5 for exceptions sort to 3, 5, 5 and end as two
    // entries, the second with both event bits.
    size_t out = 0;
    for (size_t i = 0; i < v->size(); i++) {
        if (out > 0 && (*v)[out - 1].fd == (*v)[i].fd) {
            (*v)[out - 1].events |= (*v)[i].events;
        } else {
            (*v)[out++] = (*v)[i];
        }
    }
    v->resize(out);
}

short
result_of(const std::vector<pollfd> &v, SOCKET s)
{
    // The search relies on the order merge_entries leaves; a vector that skipped that step could
    // miss sockets that are present.
    auto it = std::lower_bound(v.begin(), v.end(), s,
                               [](const pollfd &p, SOCKET fd) {
                                   return p.fd < fd;
                               });
    return it != v.end() && it->fd == s ? it->revents : 0;
}

/* Keeps the members of set whose result has one of the bits; returns
 * how many stay. */
int
keep_ready(fd_set *set, const std::vector<pollfd> &v, short bits)
{
    if (set == nullptr) {
        return 0;
    }
    // Survivors move to the front in their old order: with 4, 7, 9 in the set and 7 not ready, the
    // set becomes 4, 9 and the count 2. After a time-out no entry has result bits, so each set
    // ends empty.
    u_int kept = 0;
    for (u_int i = 0; i < set->fd_count; i++) {
        if (result_of(v, set->fd_array[i]) & bits) {
            set->fd_array[kept++] = set->fd_array[i];
        }
    }
    set->fd_count = kept;
    return (int) kept;
}

u_int
members(const fd_set *set)
{
    return set != nullptr ? set->fd_count : 0;
}

int
timeout_of(const TIMEVAL *tv, int64_t *ns)
{
    // A null pointer means no limit, which poll_for expects as a negative number, whereas a zero
    // TIMEVAL stays 0 and makes a single check. 2 s and 500000 us become 2500000000 ns.
    if (tv == nullptr) {
        *ns = -1;
        return 0;
    }
    if (tv->tv_sec < 0 || tv->tv_usec < 0) {
        return socket_fail_code(WSAEINVAL);
    }
    /* beyond a century the product would overflow; such a wait is
     * a wait without limit */
    if (tv->tv_sec > 100LL * 365 * 86400 || tv->tv_usec > 1000000000) {
        *ns = -1;
        return 0;
    }
    *ns = (int64_t) tv->tv_sec * 1000000000 + (int64_t) tv->tv_usec * 1000;
    return 0;
}

/* --- WSAPoll ------------------------------------------------------------- */

const SHORT POLL_REQUESTS = POLLRDNORM | POLLRDBAND | POLLPRI | POLLWRNORM
                            | POLLWRBAND;

short
linux_events(SHORT events)
{
    short e = 0;
    // The normal and priority bands share one Linux bit, so the difference is lost here and
    // winsock_events has to restore it from the caller's request.
    if (events & (POLLRDNORM | POLLRDBAND)) {
        e |= LINUX_POLLIN;
    }
    if (events & POLLPRI) {
        e |= LINUX_POLLPRI;
    }
    if (events & (POLLWRNORM | POLLWRBAND)) {
        e |= LINUX_POLLOUT;
    }
    return e;
}

SHORT
winsock_events(short revents, SHORT asked)
{
    SHORT r = 0;
    if (revents & LINUX_POLLIN) {
        // A caller who asked for both read bands gets only POLLRDNORM; POLLRDBAND is reported when
        // it was asked for alone.
        r |= (asked & POLLRDNORM) ? POLLRDNORM : POLLRDBAND;
    }
    if (revents & LINUX_POLLPRI) {
        r |= POLLPRI;
    }
    if (revents & LINUX_POLLOUT) {
        r |= asked & (POLLWRNORM | POLLWRBAND);
    }
    /* Linux reports only what was asked and the three unasked states,
     * but the mask keeps the promise whatever the kernel does */
    r &= asked;
    // These three states are added after the mask because callers cannot ask for them: WSAPoll
    // refuses them in events, so masking later would erase them.
    if (revents & LINUX_POLLERR) {
        r |= POLLERR;
    }
    if (revents & LINUX_POLLHUP) {
        r |= POLLHUP;
    }
    if (revents & LINUX_POLLNVAL) {
        r |= POLLNVAL;
    }
    return r;
}

} /* namespace */

void
fd_set_add(SOCKET s, fd_set *set)
{
    // The set is a list, not a bitmap, so duplicates must be kept out here; fd_set_remove takes
    // out only the first match. When the set is full, the socket is left out without notice.
    for (u_int i = 0; i < set->fd_count; i++) {
        if (set->fd_array[i] == s) {
            return;
        }
    }
    if (set->fd_count < FD_SETSIZE) {
        set->fd_array[set->fd_count++] = s;
    }
}

void
fd_set_remove(SOCKET s, fd_set *set)
{
    for (u_int i = 0; i < set->fd_count; i++) {
        if (set->fd_array[i] == s) {
            // The tail closes the gap: removing 5 from 3, 5, 8 moves one entry, and removing the
            // last one moves none.
            memmove(&set->fd_array[i], &set->fd_array[i + 1],
                    (set->fd_count - i - 1) * sizeof(SOCKET));
            set->fd_count--;
            return;
        }
    }
}

int
fd_set_has(SOCKET s, const fd_set *set)
{
    for (u_int i = 0; i < set->fd_count; i++) {
        if (set->fd_array[i] == s) {
            return 1;
        }
    }
    return 0;
}

int
select(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
       const TIMEVAL *timeout)
{
    int64_t  ns = -1;

    (void) nfds;

    // The counts come from the caller and bound every later walk over fd_array, so they are
    // checked before anything is read. Three absent or empty sets are refused even with a
    // time-out, so select cannot serve as a sleep.
    if (members(readfds) > FD_SETSIZE || members(writefds) > FD_SETSIZE
        || members(exceptfds) > FD_SETSIZE
        || members(readfds) + members(writefds) + members(exceptfds) == 0)
    {
        return socket_fail_code(WSAEINVAL);
    }
    if (timeout_of(timeout, &ns) != 0) {
        return SOCKET_ERROR;
    }

    scratch.clear();
    if (!collect(readfds, LINUX_POLLIN, &scratch)
        || !collect(writefds, LINUX_POLLOUT, &scratch)
        || !collect(exceptfds, LINUX_POLLPRI, &scratch))
    {
        return socket_fail_code(WSAENOTSOCK);
    }
    // Merging comes before the loop so that a socket in several sets is looked up and made real
    // once.
    merge_entries(&scratch);
    for (const pollfd &p : scratch) {
        /* a reserved socket's readiness is a socket's, not its
         * placeholder's */
        if (!socket_real(p.fd)) {
            return SOCKET_ERROR;
        }
    }

    if (poll_for(scratch.data(), scratch.size(), ns) == -1) {
        return socket_fail(errno);
    }
    // This pass runs before any set is rewritten, so a bad descriptor fails the call with the
    // caller's sets intact.
    for (const pollfd &p : scratch) {
        if (p.revents & LINUX_POLLNVAL) {
            return socket_fail_code(WSAENOTSOCK);
        }
    }

    return keep_ready(readfds, scratch, READABLE)
           + keep_ready(writefds, scratch, WRITABLE)
           + keep_ready(exceptfds, scratch, EXCEPTIONAL);
}

int
WSAPoll(LPWSAPOLLFD fds, ULONG nfds, INT timeout)
{
    if (fds == nullptr && nfds > 0) {
        return socket_fail_code(WSAEFAULT);
    }

    scratch.resize(nfds);
    for (ULONG i = 0; i < nfds; i++) {
        // Entries with a negative descriptor are exempt from both checks: ppoll ignores them and
        // returns no bits, so they end with revents 0 and are not counted.
        if (fds[i].fd >= 0 && (fds[i].events & ~POLL_REQUESTS)) {
            return socket_fail_code(WSAEINVAL);
        }
        if (fds[i].fd >= 0 && !socket_real(fds[i].fd)) {
            return SOCKET_ERROR;
        }
        scratch[i] = pollfd{ fds[i].fd, linux_events(fds[i].events), 0 };
    }

    // Widening before the multiplication matters, as 3000 ms is already 3000000000 ns, too large
    // for an INT.
    int64_t ns = timeout < 0 ? -1 : (int64_t) timeout * 1000000;
    if (poll_for(scratch.data(), nfds, ns) == -1) {
        return socket_fail(errno);
    }

    // This counts entries, not bits. Unlike in select, a descriptor that is not open does not fail
    // the call: its entry gets POLLNVAL and counts as ready.
    int ready = 0;
    for (ULONG i = 0; i < nfds; i++) {
        fds[i].revents = winsock_events(scratch[i].revents, fds[i].events);
        if (fds[i].revents != 0) {
            ready++;
        }
    }
    return ready;
}

} /* namespace win32 */
