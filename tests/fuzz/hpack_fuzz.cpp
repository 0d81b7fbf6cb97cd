/*
 * libFuzzer target for HPACK decoding: the input is one header block,
 * cut at the points its first bytes give into a HEADERS frame and
 * CONTINUATION frames (END_HEADERS on the last), which are then read in
 * pieces.  Twice on one connection, so the second block sees the table
 * the first one left.
 */
#include "http2_fuzz_util.h"

namespace {

vln_fuzz::H2Setup  setup;

void
put_frame(std::vector<u_char> *out, u_char type, u_char flags,
    const u_char *p, size_t len, uint32_t sid)
{
    u_char  head[9];

    head[0] = (u_char) (len >> 16);
    head[1] = (u_char) (len >> 8);
    head[2] = (u_char) len;
    head[3] = type;
    head[4] = flags;
    vln_http_v2_write_uint32(&head[5], sid);

    out->insert(out->end(), head, head + 9);
    out->insert(out->end(), p, p + len);
}

void
put_block(std::vector<u_char> *out, const u_char *block, size_t len,
    const u_char *cuts, size_t ncuts, uint32_t sid)
{
    size_t  pos = 0, k = 0;
    u_char  type = VLN_HTTP_V2_HEADERS_FRAME;

    for ( ;; ) {
        size_t  n = k < ncuts ? cuts[k++] : len;

        if (n >= len - pos) {
            put_frame(out, type, VLN_HTTP_V2_END_HEADERS_FLAG
                                 | (type == VLN_HTTP_V2_HEADERS_FRAME
                                    ? VLN_HTTP_V2_END_STREAM_FLAG : 0),
                      block + pos, len - pos, sid);
            return;
        }

        put_frame(out, type, type == VLN_HTTP_V2_HEADERS_FRAME
                             ? VLN_HTTP_V2_END_STREAM_FLAG : 0,
                  block + pos, n, sid);
        pos += n;
        type = VLN_HTTP_V2_CONTINUATION_FRAME;
    }
}

} // namespace


extern "C" int
LLVMFuzzerInitialize(int *, char ***)
{
    setup.init();
    return 0;
}


extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    size_t               ncuts;
    std::vector<u_char>  frames;

    if (size == 0) {
        return 0;
    }

    ncuts = data[0] % 8;

    if (ncuts + 1 > size) {
        return 0;
    }

    const u_char *block = data + 1 + ncuts;
    size_t        len = size - 1 - ncuts;

    if (len == 0) {
        return 0;
    }

    put_block(&frames, block, len, data + 1, ncuts, 1);
    put_block(&frames, block, len, data + 1, ncuts, 3);

    vln_fuzz::h2_run(&setup, vln_http_v2_state_head, frames.data(),
                     frames.size(), data + 1, ncuts);

    return 0;
}
