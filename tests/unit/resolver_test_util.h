/*
 * Helpers of the resolver tests: DNS messages built byte by byte, a
 * name server on a loopback UDP socket that the test answers by hand, a
 * resolver made from directive words over an event-core cycle with the
 * select method, a clock the test moves, and requests that record what
 * their handler was told.
 */
#ifndef VLN_RESOLVER_TEST_UTIL_H
#define VLN_RESOLVER_TEST_UTIL_H

#include "event_test_util.h"
#include "vln_resolver_internal.h"

#include <arpa/inet.h>
#include <deque>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace dnstest {

using Bytes = std::vector<u_char>;

inline void
put16(Bytes &b, unsigned v)
{
    b.push_back((u_char) (v >> 8));
    b.push_back((u_char) v);
}

inline void
put32(Bytes &b, uint32_t v)
{
    put16(b, v >> 16);
    put16(b, v & 0xffff);
}

/* "a.b" in label form with its zero byte. */
inline Bytes
labels(const std::string &name)
{
    Bytes   b;
    size_t  pos = 0;

    while (!name.empty()) {
        size_t dot = name.find('.', pos);
        std::string l = name.substr(pos, dot == std::string::npos
                                             ? std::string::npos : dot - pos);
        b.push_back((u_char) l.size());
        b.insert(b.end(), l.begin(), l.end());
        if (dot == std::string::npos) {
            break;
        }
        pos = dot + 1;
    }

    b.push_back(0);
    return b;
}

/* One answer record; owner empty: a pointer to the question name. */
struct RR {
    unsigned  type;
    Bytes     data;
    uint32_t  ttl = 300;
    unsigned  klass = 1;
    Bytes     owner = {};
};

inline RR
a_rr(const char *addr, uint32_t ttl = 300)
{
    in_addr  a;
    inet_pton(AF_INET, addr, &a);
    u_char *p = (u_char *) &a;
    return RR{ VLN_RESOLVE_A, Bytes(p, p + 4), ttl };
}

inline RR
aaaa_rr(const char *addr, uint32_t ttl = 300)
{
    in6_addr  a;
    inet_pton(AF_INET6, addr, &a);
    return RR{ VLN_RESOLVE_AAAA, Bytes(a.s6_addr, a.s6_addr + 16), ttl };
}

inline RR
cname_rr(const std::string &target, uint32_t ttl = 300)
{
    return RR{ VLN_RESOLVE_CNAME, labels(target), ttl };
}

inline RR
srv_rr(unsigned prio, unsigned weight, unsigned port,
    const std::string &target, uint32_t ttl = 300)
{
    Bytes d;
    put16(d, prio);
    put16(d, weight);
    put16(d, port);
    Bytes t = labels(target);
    d.insert(d.end(), t.begin(), t.end());
    return RR{ VLN_RESOLVE_SRV, d, ttl };
}

inline RR
ptr_rr(const std::string &target, uint32_t ttl = 300)
{
    return RR{ VLN_RESOLVE_PTR, labels(target), ttl };
}

/* A response: header, the question as given, the records. */
inline Bytes
response(unsigned ident, unsigned flags, const Bytes &qname, unsigned qtype,
    const std::vector<RR> &rrs, unsigned qclass = 1)
{
    Bytes b;
    put16(b, ident);
    put16(b, flags);
    put16(b, 1);
    put16(b, rrs.size());
    put16(b, 0);
    put16(b, 0);
    b.insert(b.end(), qname.begin(), qname.end());
    put16(b, qtype);
    put16(b, qclass);

    for (const RR &rr : rrs) {
        if (rr.owner.empty()) {
            put16(b, 0xc00c);
        } else {
            b.insert(b.end(), rr.owner.begin(), rr.owner.end());
        }
        put16(b, rr.type);
        put16(b, rr.klass);
        put32(b, rr.ttl);
        put16(b, rr.data.size());
        b.insert(b.end(), rr.data.begin(), rr.data.end());
    }

    return b;
}

/* What a query asks: identifier, name as text, type. */
struct Query {
    unsigned     ident = 0;
    std::string  name;
    unsigned     type = 0;
    Bytes        raw;
    Bytes        qname;
};

inline Query
parse_query(const Bytes &raw)
{
    Query   q;
    size_t  i = 12;

    q.raw = raw;
    if (raw.size() < 17) {
        return q;
    }

    q.ident = (raw[0] << 8) + raw[1];

    while (i < raw.size() && raw[i]) {
        if (!q.name.empty()) {
            q.name += '.';
        }
        q.name.append((const char *) &raw[i + 1], raw[i]);
        i += 1 + raw[i];
    }

    q.qname.assign(raw.begin() + 12, raw.begin() + i + 1);
    q.type = (raw[i + 1] << 8) + raw[i + 2];
    return q;
}


/* A name server on a loopback UDP port; the TCP port of the same number
 * is held too, for a test that answers over TCP (another process may be
 * using that TCP port at the time, so a free pair is sought). */
class Server {
public:
    Server()
    {
        for (int tries = 0; tries < 64; tries++) {
            sockaddr_in a = evtest::loopback4(0);
            socklen_t   len = sizeof(a);

            fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
            EXPECT_EQ(::bind(fd_, (sockaddr *) &a, sizeof(a)), 0);
            EXPECT_EQ(::getsockname(fd_, (sockaddr *) &a, &len), 0);
            port_ = ntohs(a.sin_port);

            tcp_ = ::socket(AF_INET, SOCK_STREAM, 0);
            if (::bind(tcp_, (sockaddr *) &a, sizeof(a)) == 0) {
                return;
            }
            ::close(tcp_);
            ::close(fd_);
        }
        ADD_FAILURE() << "no loopback port free for both UDP and TCP";
        fd_ = tcp_ = -1;
    }

    ~Server()
    {
        ::close(fd_);
        ::close(tcp_);
    }

    /* The TCP socket of the same port, listening; the server keeps it. */
    int tcp_listener()
    {
        EXPECT_EQ(::listen(tcp_, 4), 0);
        return tcp_;
    }

    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    std::string addr() const
    {
        return "127.0.0.1:" + std::to_string(port_);
    }

    unsigned port() const { return port_; }

    /* The queries waiting now. */
    std::vector<Query> take()
    {
        std::vector<Query>  v;
        u_char              buf[4096];
        socklen_t           len = sizeof(peer_);
        ssize_t             n;

        while ((n = ::recvfrom(fd_, buf, sizeof(buf), 0, (sockaddr *) &peer_,
                               &len)) > 0)
        {
            v.push_back(parse_query(Bytes(buf, buf + n)));
        }

        return v;
    }

    void send(const Bytes &msg)
    {
        EXPECT_EQ(::sendto(fd_, msg.data(), msg.size(), 0, (sockaddr *) &peer_,
                           sizeof(peer_)), (ssize_t) msg.size());
    }

private:
    int          fd_;
    int          tcp_;
    unsigned     port_;
    sockaddr_in  peer_ = {};
};


/* One request and what its handler was told. */
struct Req {
    vln_resolver_ctx_t        *ctx = NULL;
    int                        calls = 0;
    vln_int_t                  state = 0;
    bool                       async = false;
    vln_time_sec_t             valid = 0;
    std::vector<std::string>   addrs;
    std::string                name;
    bool                       inline_addr = false;
    std::vector<int>          *order = NULL;
    int                        id = 0;

    static void handler(vln_resolver_ctx_t *ctx)
    {
        Req *r = (Req *) ctx->data;
        char text[128];

        r->calls++;
        r->state = ctx->state;
        r->async = ctx->async;
        r->valid = ctx->valid;
        r->addrs.clear();

        if (r->order) {
            r->order->push_back(r->id);
        }

        if (ctx->state == VLN_OK && ctx->naddrs) {
            r->inline_addr = ctx->addrs == &ctx->addr;

            for (vln_uint_t i = 0; i < ctx->naddrs; i++) {
                size_t n = vln_sock_ntop(ctx->addrs[i].sockaddr,
                                         ctx->addrs[i].socklen,
                                         (u_char *) text, sizeof(text),
                                         ctx->service.len ? 1 : 0);
                std::string s(text, n);
                if (ctx->service.len) {
                    s += " " + std::string((char *) ctx->addrs[i].name.data,
                                           ctx->addrs[i].name.len)
                         + " " + std::to_string(ctx->addrs[i].priority)
                         + " " + std::to_string(ctx->addrs[i].weight);
                }
                r->addrs.push_back(s);
            }

        } else if (ctx->state == VLN_OK) {
            r->name.assign((char *) ctx->name.data, ctx->name.len);
        }
    }
};


/*
 * A cycle with the select method, a fake clock, and resolvers made from
 * directive words.
 */
class Env {
public:
    explicit Env(vln_uint_t level = VLN_LOG_ERR) : log_(level)
    {
        if (vln_cached_time == NULL) {
            vln_time_init();
        }

        saved_time_ = vln_cached_time;
        saved_msec_ = vln_current_msec;
        now_ = *vln_cached_time;
        now_.sec = 1700000000;
        vln_cached_time = &now_;

        cycle_ = std::make_unique<evtest::Cycle>(log_.get(), 64);
        cycle_->get()->new_log = *log_.get();
        cycle_->use(vln_select_module);
        EXPECT_EQ(vln_event_process_init(cycle_->get()), VLN_OK)
            << log_.text();

        pool_ = vln_create_pool(4096, log_.get());
    }

    ~Env()
    {
        /* the resolvers' cleanups close their sockets while the
         * connection array still exists */
        vln_destroy_pool(pool_);
        cycle_.reset();
        vln_cached_time = saved_time_;
        vln_current_msec = saved_msec_;
    }

    Env(const Env &) = delete;
    Env &operator=(const Env &) = delete;

    vln_resolver_t *make(std::vector<std::string> words)
    {
        vln_conf_t  cf = {};

        cf.pool = pool_;
        cf.temp_pool = pool_;
        cf.cycle = cycle_->get();
        cf.log = log_.get();

        words_.push_back(words);

        std::vector<std::string> &w = words_.back();
        std::vector<vln_str_t> v;

        for (std::string &s : w) {
            v.push_back({ s.size(), (u_char *) s.data() });
        }

        return vln_resolver_create(&cf, v.data(), v.size());
    }

    /* Starts a name request; the name lives in req's own storage. */
    vln_int_t resolve(vln_resolver_t *r, Req &req, const std::string &name,
        const std::string &service = "", vln_msec_t timeout = 0)
    {
        names_.push_back(name);
        services_.push_back(service);

        req.ctx = vln_resolve_start(r, NULL);
        EXPECT_NE(req.ctx, nullptr);
        EXPECT_NE(req.ctx, VLN_NO_RESOLVER);

        req.ctx->name.len = names_.back().size();
        req.ctx->name.data = (u_char *) names_.back().data();
        req.ctx->service.len = services_.back().size();
        req.ctx->service.data = (u_char *) services_.back().data();
        req.ctx->handler = Req::handler;
        req.ctx->data = &req;
        req.ctx->timeout = timeout;

        return vln_resolve_name(req.ctx);
    }

    vln_int_t resolve_addr(vln_resolver_t *r, Req &req, const char *text,
        vln_msec_t timeout = 0)
    {
        vln_sockaddr_t *sa = (vln_sockaddr_t *) vln_pcalloc(pool_,
                                                    sizeof(vln_sockaddr_t));

        req.ctx = vln_resolve_start(r, NULL);
        EXPECT_NE(req.ctx, nullptr);

        if (inet_pton(AF_INET, text, &sa->sockaddr_in.sin_addr) == 1) {
            sa->sockaddr_in.sin_family = AF_INET;
            req.ctx->addr.socklen = sizeof(sockaddr_in);
        } else {
            EXPECT_EQ(inet_pton(AF_INET6, text,
                                &sa->sockaddr_in6.sin6_addr), 1);
            sa->sockaddr_in6.sin6_family = AF_INET6;
            req.ctx->addr.socklen = sizeof(sockaddr_in6);
        }

        req.ctx->addr.sockaddr = &sa->sockaddr;
        req.ctx->handler = Req::handler;
        req.ctx->data = &req;
        req.ctx->timeout = timeout;

        return vln_resolve_addr(req.ctx);
    }

    /* Runs loop passes until the server has n queries (a bounded
     * number of passes). */
    std::vector<Query> queries(Server &s, size_t n = 1)
    {
        std::vector<Query> all;

        for (int i = 0; i < 50 && all.size() < n; i++) {
            std::vector<Query> got = s.take();
            all.insert(all.end(), got.begin(), got.end());
            if (all.size() >= n) {
                break;
            }
            pass();
        }

        return all;
    }

    /* Loop passes until done() holds, bounded. */
    template <typename F>
    void run_until(F done)
    {
        for (int i = 0; i < 100 && !done(); i++) {
            pass();
        }
    }

    /* One wait of at most 10 ms and the events it posted; the clock
     * stays the test's. */
    void pass()
    {
        (void) vln_event_actions.process_events(cycle_->get(), 2, 0);
        vln_event_process_posted(cycle_->get(), &vln_posted_events);
    }

    /* Moves the clock on; timers that are due run. */
    void advance(vln_uint_t seconds)
    {
        now_.sec += seconds;
        vln_current_msec = vln_current_msec + seconds * 1000;
        vln_event_expire_timers();
    }

    vln_time_sec_t now() const { return now_.sec; }

    evtest::Log &log() { return log_; }
    vln_pool_t *pool() { return pool_; }

private:
    evtest::Log                            log_;
    std::unique_ptr<evtest::Cycle>         cycle_;
    vln_pool_t                            *pool_;
    vln_time_t                            *saved_time_;
    vln_msec_t                             saved_msec_;
    vln_time_t                             now_;
    std::vector<std::vector<std::string>>  words_;
    std::deque<std::string>                names_;
    std::deque<std::string>                services_;
};

}  // namespace dnstest

#endif /* VLN_RESOLVER_TEST_UTIL_H */
