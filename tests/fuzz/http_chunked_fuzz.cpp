/*
 * libFuzzer target for the chunked-coding parser.  The first byte
 * chooses keep_trailers, the second seeds a split.  The body is read
 * whole and in that split the way a body reader takes it: both runs must
 * give the same data, the same end and the same place; every stop for
 * more bytes must ask for at least one.
 */
#include "http_fuzz_util.h"

#include <string>

namespace {

struct result {
    vln_int_t    rc;
    std::string  data;
    long         pos;

    bool operator==(const result &o) const
    {
        return rc == o.rc && data == o.data && pos == o.pos;
    }
};

result
run(vln_fuzz::Bytes &in, uint32_t seed, bool keep_trailers)
{
    vln_fuzz::Request   req;
    vln_fuzz::Splitter  split(seed);
    vln_http_chunked_t  ctx;
    vln_buf_t           b;
    result              res;

    vln_memzero(&ctx, sizeof(ctx));
    vln_memzero(&b, sizeof(b));
    b.start = b.pos = b.last = in.start();
    b.end = in.end();

    for ( ;; ) {
        res.rc = vln_http_parse_chunked(req.r(), &b, &ctx, keep_trailers);

        vln_fuzz::check(b.pos >= in.start() && b.pos <= b.last);

        if (res.rc == VLN_OK) {
            vln_fuzz::check(ctx.size > 0 && b.pos < b.last);

            size_t n = (size_t) vln_min((vln_off_t) (b.last - b.pos),
                                        ctx.size);
            res.data.append((char *) b.pos, n);
            b.pos += n;
            ctx.size -= n;
            continue;
        }

        if (res.rc == VLN_AGAIN) {
            vln_fuzz::check(b.pos == b.last && ctx.length >= 1
                            && ctx.size >= 0);

            if (b.last < b.end) {
                b.last += split.next(b.end - b.last);
                continue;
            }
        }

        /* a failing call leaves the position where that call began */
        res.pos = (res.rc == VLN_ERROR) ? -1 : b.pos - in.start();
        return res;
    }
}

}  // namespace


extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2) {
        return 0;
    }

    bool      keep_trailers = data[0] & 1;
    uint32_t  seed = data[1] | 0x100;

    vln_fuzz::Bytes in(data + 2, size - 2);

    result whole = run(in, 0, keep_trailers);
    result split = run(in, seed, keep_trailers);

    vln_fuzz::check(whole == split);

    return 0;
}
