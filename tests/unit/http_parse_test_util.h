/*
 * A request record on a real pool for the parser tests, and feeding of
 * input in pieces the way the connection reader does: the bytes stay in
 * one buffer and its end moves on, so the positions of earlier calls
 * stay valid.
 */
#ifndef VLN_HTTP_PARSE_TEST_UTIL_H
#define VLN_HTTP_PARSE_TEST_UTIL_H

#include "vln_http_parse.h"
#include "log_capture_util.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace vln_test {

typedef vln_int_t (*http_step_pt)(vln_http_request_t *r, vln_buf_t *b);

class HttpParse {
public:
    explicit HttpParse(vln_uint_t level = VLN_LOG_INFO) : log_(level)
    {
        pool_ = vln_create_pool(4096, log_.get());
        vln_memzero(&c_, sizeof(c_));
        c_.log = log_.get();
        c_.pool = pool_;
        reset();
    }

    ~HttpParse() { vln_destroy_pool(pool_); }

    HttpParse(const HttpParse &) = delete;
    HttpParse &operator=(const HttpParse &) = delete;

    /* A fresh request record and an empty input. */
    void reset()
    {
        r_ = (vln_http_request_t *) vln_pcalloc(pool_, sizeof(*r_));
        r_->connection = &c_;
        r_->pool = pool_;
        data_.reset();
    }

    vln_http_request_t *r() { return r_; }
    vln_pool_t *pool() { return pool_; }
    Log &log() { return log_; }

    /* Sets the input; the buffer covers it with pos = last = start. */
    void input(const std::string &s)
    {
        /* exactly the input's size, so that a read past it is caught */
        data_.reset(new u_char[s.size()]);
        vln_memcpy(data_.get(), s.data(), s.size());
        vln_memzero(&b_, sizeof(b_));
        b_.start = b_.pos = b_.last = data_.get();
        b_.end = data_.get() + s.size();
    }

    vln_buf_t *buf() { return &b_; }

    /*
     * Runs step over the input made visible piece bytes at a time (0: all
     * at once) until it returns something else than VLN_AGAIN or the
     * input is used up.
     */
    vln_int_t feed(http_step_pt step, size_t piece = 0)
    {
        vln_int_t  rc;

        for ( ;; ) {
            size_t left = b_.end - b_.last;
            b_.last += (piece == 0 || piece > left) ? left : piece;

            rc = step(r_, &b_);
            if (rc != VLN_AGAIN || b_.last == b_.end) {
                return rc;
            }
        }
    }

    /* The bytes between two positions of the input, "(null)" for none. */
    static std::string span(u_char *from, u_char *to)
    {
        if (from == NULL || to == NULL) {
            return "(null)";
        }
        return std::string((char *) from, to - from);
    }

    static std::string str(const vln_str_t &s)
    {
        return s.data ? std::string((char *) s.data, s.len) : "(null)";
    }

    /* Offset of p in the input, -1 for null. */
    long at(u_char *p) const
    {
        return p ? (long) (p - data_.get()) : -1;
    }

private:
    Log                  log_;
    vln_pool_t          *pool_;
    vln_connection_t     c_;
    vln_http_request_t  *r_;
    std::unique_ptr<u_char[]>  data_;
    vln_buf_t            b_;
};

/* The pieces every resumable parser is run with: whole, byte by byte,
 * and a few uneven splits. */
inline const std::vector<size_t> &
http_pieces()
{
    static const std::vector<size_t> pieces = { 0, 1, 2, 3, 7 };
    return pieces;
}

}  // namespace vln_test

#endif /* VLN_HTTP_PARSE_TEST_UTIL_H */
