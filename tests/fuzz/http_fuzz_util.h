/*
 * What the HTTP parser fuzz targets share: a request record on a quiet
 * log, an exact-size copy of the input (so a read past it is caught),
 * and a repeatable split of the input into pieces.
 */
#ifndef VLN_HTTP_FUZZ_UTIL_H
#define VLN_HTTP_FUZZ_UTIL_H

#include "vln_http_parse.h"

#include <cstdlib>
#include <memory>

namespace vln_fuzz {

inline void
discard(vln_log_t *, vln_uint_t, u_char *, size_t)
{
}

/* A zeroed request on its own connection, log and pool. */
class Request {
public:
    Request()
    {
        vln_memzero(&log_, sizeof(log_));
        log_.log_level = VLN_LOG_INFO;
        log_.writer = discard;
        vln_use_stderr = 0;

        pool_ = vln_create_pool(4096, &log_);
        if (pool_ == NULL) {
            abort();
        }

        vln_memzero(&c_, sizeof(c_));
        c_.log = &log_;
        c_.pool = pool_;

        vln_memzero(&r_, sizeof(r_));
        r_.connection = &c_;
        r_.pool = pool_;
    }

    ~Request() { vln_destroy_pool(pool_); }

    Request(const Request &) = delete;
    Request &operator=(const Request &) = delete;

    vln_http_request_t *r() { return &r_; }

private:
    vln_log_t            log_;
    vln_pool_t          *pool_;
    vln_connection_t     c_;
    vln_http_request_t   r_;
};

/* The input's bytes in a heap block of exactly their size. */
class Bytes {
public:
    Bytes(const uint8_t *data, size_t size) : size_(size)
    {
        data_.reset(new u_char[size ? size : 1]);
        if (size) {
            vln_memcpy(data_.get(), data, size);
        }
    }

    u_char *start() { return data_.get(); }
    u_char *end() { return data_.get() + size_; }
    size_t size() const { return size_; }

private:
    std::unique_ptr<u_char[]>  data_;
    size_t                     size_;
};

/* Piece sizes of 1 to 16 bytes from a seed; seed 0 gives the whole. */
class Splitter {
public:
    explicit Splitter(uint32_t seed) : x_(seed) {}

    size_t next(size_t left)
    {
        if (x_ == 0) {
            return left;
        }

        x_ ^= x_ << 13;
        x_ ^= x_ >> 17;
        x_ ^= x_ << 5;

        size_t n = 1 + (x_ & 15);
        return n < left ? n : left;
    }

private:
    uint32_t  x_;
};

/* Stops the run when a property does not hold. */
inline void
check(bool ok)
{
    if (!ok) {
        abort();
    }
}

}  // namespace vln_fuzz


/* Every HTTP target starts the time cache and nothing else. */
extern "C" int
LLVMFuzzerInitialize(int *, char ***)
{
    vln_time_init();
    return 0;
}

#endif /* VLN_HTTP_FUZZ_UTIL_H */
