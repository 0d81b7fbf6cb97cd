/*
 * libFuzzer target for the SSI parser.  The first byte seeds a split:
 * the document is parsed whole and in pieces of 1 to 16 bytes the way
 * the filter hands its buffers over, and both runs must read the same
 * commands with the same parameters and skip the same malformed ones;
 * every position the parser reports must lie in its buffer.
 */
#include "http_fuzz_util.h"
#include "filters/vln_http_ssi_filter.h"

#include <string>

namespace {

std::string
run(vln_fuzz::Bytes &in, uint32_t seed)
{
    vln_fuzz::Request    req;
    vln_fuzz::Splitter   split(seed);
    vln_http_ssi_ctx_t   ctx;
    vln_buf_t            b;
    std::string          events;
    u_char              *p = in.start();

    vln_memzero(&ctx, sizeof(ctx));
    ctx.value_len = 255;
    ctx.params.elts = ctx.params_array;
    ctx.params.size = sizeof(vln_header_line_t);
    ctx.params.nalloc = VLN_HTTP_SSI_PARAMS_N;
    ctx.params.pool = req.r()->pool;

    while (p < in.end()) {
        size_t n = split.next(in.end() - p);

        vln_memzero(&b, sizeof(b));
        b.start = b.pos = p;
        b.last = b.end = p + n;
        b.memory = 1;

        ctx.buf = &b;
        ctx.pos = p;
        ctx.copy_start = ctx.state == 0 ? p : NULL;
        ctx.copy_end = ctx.copy_start;

        while (ctx.pos < b.last) {
            vln_int_t rc = vln_http_ssi_parse(req.r(), &ctx);

            vln_fuzz::check(rc != VLN_ERROR);
            vln_fuzz::check(ctx.pos >= b.pos && ctx.pos <= b.last);
            vln_fuzz::check(ctx.copy_start == NULL
                            || (ctx.copy_start >= b.pos
                                && ctx.copy_end >= ctx.copy_start
                                && ctx.copy_end <= b.last));

            if (rc == VLN_OK) {
                events += "cmd " + std::string((char *) ctx.command.data,
                                               ctx.command.len);

                auto *param = (vln_header_line_t *) ctx.params.elts;
                for (vln_uint_t i = 0; i < ctx.params.nelts; i++) {
                    events += " " + std::string((char *) param[i].name.data,
                                                param[i].name.len)
                              + "=" + std::string((char *) param[i].value.data,
                                                  param[i].value.len);
                }

                events += "\n";

            } else if (rc == VLN_HTTP_SSI_ERROR) {
                events += "error\n";
            }

            ctx.copy_start = ctx.state == 0 ? ctx.pos : NULL;
            ctx.copy_end = ctx.copy_start;
        }

        p += n;
    }

    return events;
}

}  // namespace


extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) {
        return 0;
    }

    vln_fuzz::Bytes  in(data + 1, size - 1);

    vln_fuzz::check(run(in, 0) == run(in, data[0] | 1));

    return 0;
}
