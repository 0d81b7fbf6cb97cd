/*
 * Helpers of the event tests: a log that keeps its lines, loopback
 * sockets, a connection record with its two events around a socket, and
 * a cycle with the event core's configuration, a connection array and
 * listening records, and a runner of checks in a child process.
 */
#ifndef VLN_EVENT_TEST_UTIL_H
#define VLN_EVENT_TEST_UTIL_H

#include "vln_core.h"
#include "velno.h"
#include "../platform/socket_test_util.h"
#include "log_capture_util.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace evtest {

using vln_test::Log;


inline void
close_socket(vln_socket_t &s)
{
    if (s != VLN_INVALID_SOCKET) {
        (void) vln_close_socket(s);
        s = VLN_INVALID_SOCKET;
    }
}

/* The IPv4 loopback address with a port, and the port a socket is bound
 * to: the socket layer's test helpers. */
using socktest::loopback4;
using socktest::port_of;

/* A non-blocking IPv4 listening socket on a free loopback port. */
inline vln_socket_t
listener4()
{
    vln_socket_t  s;
    sockaddr_in   a = loopback4(0);

    s = win32::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_NE(s, VLN_INVALID_SOCKET);
    EXPECT_EQ(win32::bind(s, (sockaddr *) &a, sizeof(a)), 0);
    EXPECT_EQ(win32::listen(s, 64), 0);
    EXPECT_EQ(vln_nonblocking(s), 0);
    return s;
}

/* A blocking client connected to the listening socket ls (the
 * connection waits in ls's queue until accepted). */
inline vln_socket_t
connect_to(vln_socket_t ls)
{
    vln_socket_t  s;
    sockaddr_in   a = loopback4(port_of(ls));

    s = win32::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_NE(s, VLN_INVALID_SOCKET);
    EXPECT_EQ(win32::connect(s, (sockaddr *) &a, sizeof(a)), 0)
        << win32::WSAGetLastError();
    return s;
}

/* Two connected non-blocking loopback sockets. */
struct Pair {
    vln_socket_t  a = VLN_INVALID_SOCKET;
    vln_socket_t  b = VLN_INVALID_SOCKET;

    Pair()
    {
        vln_socket_t  ls = listener4();
        int           len;
        sockaddr_in   peer;

        a = connect_to(ls);
        EXPECT_EQ(vln_nonblocking(a), 0);

        /* the connection is queued once connect returned */
        len = sizeof(peer);
        b = win32::accept(ls, (sockaddr *) &peer, &len);
        EXPECT_NE(b, VLN_INVALID_SOCKET) << win32::WSAGetLastError();
        EXPECT_EQ(vln_nonblocking(b), 0);

        close_socket(ls);
    }

    Pair(const Pair &) = delete;
    Pair &operator=(const Pair &) = delete;

    ~Pair()
    {
        close_socket(a);
        close_socket(b);
    }
};


/* A connection record with its events, as the connection array holds
 * them, around socket fd. */
struct Conn {
    vln_connection_t  c;
    vln_event_t       rev;
    vln_event_t       wev;
    int               reads = 0;
    int               writes = 0;

    explicit Conn(vln_socket_t fd, vln_log_t *log)
    {
        vln_memzero(&c, sizeof(c));
        vln_memzero(&rev, sizeof(rev));
        vln_memzero(&wev, sizeof(wev));

        c.fd = fd;
        c.log = log;
        c.read = &rev;
        c.write = &wev;
        c.data = this;

        for (vln_event_t *ev : { &rev, &wev }) {
            ev->data = &c;
            ev->index = VLN_INVALID_INDEX;
            ev->log = log;
            ev->handler = count;
        }

        wev.write = 1;
    }

    Conn(const Conn &) = delete;
    Conn &operator=(const Conn &) = delete;

    static void count(vln_event_t *ev)
    {
        vln_connection_t  *c = (vln_connection_t *) ev->data;
        Conn              *self = (Conn *) c->data;

        if (ev->write) {
            self->writes++;
        } else {
            self->reads++;
        }
    }
};


/* Empties the posted queues and the timer tree. */
inline void
reset_queues()
{
    vln_event_posted_init();
    (void) vln_event_timer_init(NULL);
}

/* Takes every event out of the posted queues, clearing their posted
 * bits, so that they can be posted again. */
inline void
drain_queues()
{
    for (vln_queue_t *q : { &vln_posted_accept_events, &vln_posted_events,
                            &vln_posted_next_events })
    {
        while (!vln_queue_empty(q)) {
            vln_event_unpost(vln_queue_data(vln_queue_head(q), vln_event_t,
                                            queue));
        }
    }
}

/* The events in queue q, oldest first. */
inline std::vector<vln_event_t *>
queued(vln_queue_t *q)
{
    std::vector<vln_event_t *>  v;

    for (vln_queue_t *l = vln_queue_head(q); l != vln_queue_sentinel(q);
         l = vln_queue_next(l))
    {
        v.push_back(vln_queue_data(l, vln_event_t, queue));
    }
    return v;
}


/*
 * A cycle for the event core: the built-in modules numbered, the event
 * core's configuration with its defaults in the cycle's configuration
 * array, and vln_cycle pointing at it while the object lives.
 */
class Cycle {
public:
    explicit Cycle(vln_log_t *log, vln_uint_t connections = 16)
    {
        vln_event_module_t  *m;

        saved_cycle_ = vln_cycle;

        /* what platform start-up finds in the socket library */
        if (vln_wsapoll == NULL) {
            vln_wsapoll = win32::WSAPoll;
            vln_have_wsapoll = 1;
        }

        if (vln_acceptex == NULL) {
            vln_acceptex = win32::AcceptEx;
            vln_getacceptexsockaddrs = win32::GetAcceptExSockaddrs;
        }

        EXPECT_EQ(vln_preinit_modules(), VLN_OK);

        pool_ = vln_create_pool(16384, log);

        cycle_ = (vln_cycle_t *) vln_pcalloc(pool_, sizeof(vln_cycle_t));
        cycle_->pool = pool_;
        cycle_->log = log;

        EXPECT_EQ(vln_cycle_modules(cycle_), VLN_OK);
        (void) vln_count_modules(cycle_, VLN_EVENT_MODULE);

        cycle_->conf_ctx = (void ****) vln_pcalloc(pool_,
                                            vln_max_module * sizeof(void *));

        ctx_ = (void ***) vln_pcalloc(pool_, sizeof(void *));
        *ctx_ = (void **) vln_pcalloc(pool_, 8 * sizeof(void *));
        cycle_->conf_ctx[vln_events_module.index] = (void ***) ctx_;

        m = (vln_event_module_t *) vln_event_core_module.ctx;
        ecf_ = (vln_event_conf_t *) m->create_conf(cycle_);
        (*ctx_)[vln_event_core_module.ctx_index] = ecf_;

        ecf_->connections = connections;
        EXPECT_EQ(m->init_conf(cycle_, ecf_), VLN_CONF_OK);

        EXPECT_EQ(vln_array_init(&cycle_->listening, pool_, 4,
                                 sizeof(vln_listening_t)), VLN_OK);
        vln_queue_init(&cycle_->reusable_connections_queue);

        vln_cycle = cycle_;
    }

    Cycle(const Cycle &) = delete;
    Cycle &operator=(const Cycle &) = delete;

    ~Cycle()
    {
        if (vln_event_actions.done) {
            vln_event_actions.done(cycle_);
        }

        vln_memzero(&vln_event_actions, sizeof(vln_event_actions_t));
        vln_event_flags = 0;

        vln_free(cycle_->connections);
        vln_free(cycle_->read_events);
        vln_free(cycle_->write_events);

        reset_queues();

        vln_cycle = saved_cycle_;
        vln_destroy_pool(pool_);
    }

    vln_cycle_t *get() { return cycle_; }
    vln_event_conf_t *ecf() { return ecf_; }

    /* Chooses the method by its module record. */
    void use(vln_module_t &method)
    {
        vln_event_module_t  *m = (vln_event_module_t *) method.ctx;

        ecf_->use = method.ctx_index;
        ecf_->name = m->name->data;
    }

    /* Chooses the completion port, its configuration with the defaults
     * in the cycle; the record, for a test to change. */
    vln_iocp_conf_t *use_iocp()
    {
        vln_event_module_t  *m = (vln_event_module_t *) vln_iocp_module.ctx;
        vln_iocp_conf_t     *icf;

        icf = (vln_iocp_conf_t *) m->create_conf(cycle_);
        EXPECT_EQ(m->init_conf(cycle_, icf), VLN_CONF_OK);
        (*ctx_)[vln_iocp_module.ctx_index] = icf;

        use(vln_iocp_module);

        return icf;
    }

    /* Adds a listening record for the socket fd handing connections to
     * handler. */
    vln_listening_t *listen(vln_socket_t fd, vln_connection_handler_pt handler,
        int type = SOCK_STREAM)
    {
        vln_listening_t  *ls;
        vln_sockaddr_t   *sa;
        int               len = sizeof(vln_sockaddr_t);

        ls = (vln_listening_t *) vln_array_push(&cycle_->listening);
        vln_memzero(ls, sizeof(vln_listening_t));

        sa = (vln_sockaddr_t *) vln_pcalloc(pool_, sizeof(vln_sockaddr_t));
        EXPECT_EQ(win32::getsockname(fd, &sa->sockaddr, &len), 0);

        ls->fd = fd;
        ls->sockaddr = &sa->sockaddr;
        ls->socklen = (socklen_t) len;
        ls->addr_text.data = (u_char *) "127.0.0.1:test";
        ls->addr_text.len = sizeof("127.0.0.1:test") - 1;
        ls->addr_text_max_len = VLN_INET_ADDRSTRLEN;
        ls->type = type;
        ls->handler = handler;
        ls->pool_size = 1024;
        ls->addr_ntop = 1;
        ls->log = *cycle_->log;
        ls->logp = cycle_->log;

        return ls;
    }

private:
    vln_cycle_t       *saved_cycle_;
    vln_pool_t        *pool_;
    vln_cycle_t       *cycle_;
    void            ***ctx_;
    vln_event_conf_t  *ecf_;
};

/* In a function run by in_child with a Log named log: ends it with the
 * failed condition and the log's lines. */
#define CHILD_CHECK(cond)                                                     \
    do {                                                                      \
        if (!(cond)) {                                                        \
            return std::string("failed: " #cond "\n") + log.text();           \
        }                                                                     \
    } while (0)

/*
 * Runs fn in a child process and returns what it reports, empty when all
 * went well; the parent's process-wide state (counters, the zone) stays
 * untouched.
 */
inline std::string
in_child(std::string (*fn)())
{
    int    fds[2];
    pid_t  pid;
    char   buf[4096];

    if (pipe(fds) != 0) {
        return "pipe failed";
    }

    pid = fork();

    if (pid == 0) {
        close(fds[0]);
        alarm(30);
        std::string r = fn();
        if (write(fds[1], r.data(), r.size()) < 0) {
            _exit(2);
        }
        _exit(0);
    }

    close(fds[1]);

    std::string  out;
    ssize_t      n;

    while ((n = read(fds[0], buf, sizeof(buf))) > 0) {
        out.append(buf, (size_t) n);
    }

    close(fds[0]);

    int status = 0;
    waitpid(pid, &status, 0);

    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        out += " (child ended with status " + std::to_string(status) + ")";
    }

    return out;
}

}  // namespace evtest

#endif /* VLN_EVENT_TEST_UTIL_H */
