/*
 * A request ready to answer for the tests of the output side: the
 * configuration read through the real parser (so the filter chains are
 * installed), a request on the location of a path, and a connection
 * whose send_chain records what would go to the socket, taking at most
 * `room` bytes per call when asked to.
 */
#ifndef HTTP_OUTPUT_UTIL_H
#define HTTP_OUTPUT_UTIL_H

#include "http_conf_util.h"

#include <arpa/inet.h>
#include <regex>
#include <string>

namespace httptest {

struct FakePeer {
    std::string  received;
    int          calls = 0;
    vln_off_t    last_limit = -1;
    vln_off_t    room = -1;         /* bytes per call; -1: everything */
    bool         fail = false;
};

/* The peer of the fake connection: the connection's data is its active
 * request, as on a real one. */
inline FakePeer  *fake_peer = nullptr;

inline vln_chain_t *
fake_send_chain(vln_connection_t *c, vln_chain_t *in, vln_off_t limit)
{
    FakePeer   *p = fake_peer;
    vln_off_t   left, sent = 0;

    p->calls++;
    p->last_limit = limit;

    if (p->fail) {
        return VLN_CHAIN_ERROR;
    }

    left = limit ? limit : VLN_MAX_OFF_T_VALUE;
    if (p->room >= 0 && p->room < left) {
        left = p->room;
    }

    for (vln_chain_t *cl = in; cl && left; cl = cl->next) {
        if (!vln_buf_in_memory(cl->buf)) {
            continue;
        }

        vln_off_t n = vln_min(vln_buf_size(cl->buf), left);
        p->received.append((char *) cl->buf->pos, (size_t) n);
        left -= n;
        sent += n;
    }

    c->sent += sent;

    return vln_chain_update_sent(in, sent);
}


class HttpOut : public HttpConf {
protected:
    void SetUp() override
    {
        HttpConf::SetUp();
        vln_time_init();
        vln_queue_init(&vln_posted_next_events);
        ASSERT_EQ(vln_event_timer_init(log_.get()), VLN_OK);
    }

    void TearDown() override
    {
        if (wev_.timer_set) {
            vln_event_timer_disarm(&wev_);
        }
        vln_queue_init(&vln_posted_next_events);
        HttpConf::TearDown();
    }

    /*
     * Reads a server listening on 127.0.0.1:8080 named example.com with
     * the text inside it (and http_level before it: by default nothing
     * is postponed), and makes a GET of path over HTTP/1.1 on the
     * location path finds.  False when the configuration fails.
     */
    bool request(const std::string &text, const std::string &path = "/",
                 const std::string &http_level = "postpone_output 0;")
    {
        if (parsed_) {
            /* a new cycle for the next configuration */
            HttpConf::TearDown();
            HttpConf::SetUp();
        }

        parsed_ = true;

        http(http_level + "\nserver {\nlisten 127.0.0.1:8080;\n"
             "server_name example.com;\n" + text + "\n}\n");
        if (!ok()) {
            ADD_FAILURE() << messages();
            return false;
        }

        vln_http_core_loc_conf_t *clcf = nullptr;
        (void) find(0, path, &clcf);

        peer_ = {};
        conn_ = {};
        wev_ = {};
        wev_.write = 1;
        wev_.ready = 1;
        wev_.data = &conn_;
        wev_.log = log_.get();
        conn_.write = &wev_;
        /* a read side with nothing to read: bodies are not sent here */
        rev_ = {};
        rev_.data = &conn_;
        rev_.log = log_.get();
        conn_.read = &rev_;
        fake_peer = &peer_;
        conn_.log = log_.get();
        conn_.pool = pool_;
        conn_.send_chain = fake_send_chain;
        local("127.0.0.1", 8080);

        r_ = (vln_http_request_t *) vln_pcalloc(pool_, sizeof(*r_));
        r_->connection = &conn_;
        r_->pool = pool_;
        r_->main = r_;
        conn_.data = r_;
        /* every request has a context slot for each HTTP module */
        r_->ctx = (void **) vln_pcalloc(pool_,
                                        sizeof(void *) * vln_http_max_module);
        r_->main_conf = server(0)->ctx->main_conf;
        r_->srv_conf = server(0)->ctx->srv_conf;
        r_->loc_conf = clcf->loc_conf;
        r_->method = VLN_HTTP_GET;
        r_->http_version = VLN_HTTP_VERSION_11;
        r_->start_sec = vln_time();
        r_->uri = str(path);
        r_->valid_location = 1;
        r_->variables = (vln_http_variable_value_t *) vln_pcalloc(pool_,
            (((vln_http_core_main_conf_t *) r_->main_conf[
                 vln_http_core_module.ctx_index])->variables.nelts + 1)
            * sizeof(vln_http_variable_value_t));

        EXPECT_EQ(vln_list_init(&r_->headers_out.headers, pool_, 20,
                                sizeof(vln_header_line_t)), VLN_OK);
        EXPECT_EQ(vln_list_init(&r_->headers_in.headers, pool_, 20,
                                sizeof(vln_header_line_t)), VLN_OK);
        r_->headers_out.status = VLN_HTTP_OK;
        r_->headers_out.content_length_n = -1;
        r_->headers_out.last_modified_time = -1;

        return true;
    }

    /* The connection's local address (an address, not the wildcard). */
    void local(const char *ip, in_port_t port)
    {
        vln_memzero(&local_, sizeof(local_));

        if (strchr(ip, ':')) {
            sockaddr_in6 *sin6 = (sockaddr_in6 *) &local_;
            sin6->sin6_family = AF_INET6;
            sin6->sin6_port = htons(port);
            inet_pton(AF_INET6, ip, &sin6->sin6_addr);
            conn_.local_socklen = sizeof(sockaddr_in6);
        } else {
            sockaddr_in *sin = (sockaddr_in *) &local_;
            sin->sin_family = AF_INET;
            sin->sin_port = htons(port);
            inet_pton(AF_INET, ip, &sin->sin_addr);
            conn_.local_socklen = sizeof(sockaddr_in);
        }

        conn_.local_sockaddr = (sockaddr *) &local_;
    }

    /* A pool copy of s. */
    vln_str_t str(const std::string &s)
    {
        vln_str_t  v;

        v.len = s.size();
        v.data = (u_char *) vln_pnalloc(pool_, s.size() + 1);
        memcpy(v.data, s.c_str(), s.size() + 1);
        return v;
    }

    /* Appends a response (out) or request header line. */
    vln_header_line_t *add(const std::string &name, const std::string &value,
                           bool out = true)
    {
        vln_list_t *l = out ? &r_->headers_out.headers
                            : &r_->headers_in.headers;
        vln_header_line_t *h = (vln_header_line_t *) vln_list_push(l);

        h->hash = 1;
        h->name = str(name);
        h->value = str(value);
        h->lowcase_name = h->name.data;
        h->next = nullptr;
        return h;
    }

    /* A memory buffer of text in its own link. */
    vln_chain_t *chain(const std::string &text, bool last = false,
                       bool flush = false)
    {
        vln_buf_t   *b = vln_calloc_buf(pool_);
        vln_chain_t *cl = vln_alloc_chain_link(pool_);

        if (!text.empty()) {
            vln_str_t s = str(text);
            b->start = b->pos = s.data;
            b->end = b->last = s.data + s.len;
            b->memory = 1;
        }

        b->last_buf = last;
        b->flush = flush;
        cl->buf = b;
        cl->next = nullptr;
        return cl;
    }

    /* What was sent, with the Date line's time replaced by "D". */
    std::string sent()
    {
        static const std::regex date("Date: [^\r]*\r\n");
        return std::regex_replace(peer_.received, date, "Date: D\r\n");
    }

    vln_http_request_t   *r_ = nullptr;
    vln_event_t           wev_ = {};
    vln_event_t           rev_ = {};
    FakePeer              peer_;
    vln_sockaddr_t        local_;
    bool                  parsed_ = false;
};

} // namespace httptest

#endif /* HTTP_OUTPUT_UTIL_H */
