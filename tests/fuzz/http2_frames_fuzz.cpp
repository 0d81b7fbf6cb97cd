/*
 * libFuzzer target for the HTTP/2 frame reader: the input's first byte
 * says how many of the next bytes cut the rest into reads; the rest is
 * read as the frames that follow the connection preface.
 */
#include "http2_fuzz_util.h"

namespace {

vln_fuzz::H2Setup  setup;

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
    size_t  ncuts;

    if (size == 0) {
        return 0;
    }

    ncuts = data[0] % 16;

    if (ncuts + 1 > size) {
        return 0;
    }

    /* an exact-size copy: a read past the input is caught */
    std::vector<u_char>  frames(data + 1 + ncuts, data + size);

    vln_fuzz::h2_run(&setup, vln_http_v2_state_head, frames.data(),
                     frames.size(), data + 1, ncuts);

    return 0;
}
