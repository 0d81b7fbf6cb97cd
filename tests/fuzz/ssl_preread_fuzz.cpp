/*
 * libFuzzer target for the ClientHello reader of ssl_preread.  The first
 * byte gives the room of the buffer (in 64-byte steps), the next two a
 * seed for where the input is cut; the rest is fed as a client's first
 * bytes in those pieces, into a heap block of exactly the room so that
 * any read or write past it is caught.  The result must not depend on
 * the cuts: the input is read once more whole and compared.
 */
#include "vln_core.h"
#include "vln_stream_ssl_preread_parse.h"

#include <cstdlib>
#include <cstring>

namespace {

void
discard(vln_log_t *, vln_uint_t, u_char *, size_t)
{
}

vln_log_t  fuzz_log;

struct outcome {
    vln_int_t  rc;
    size_t     host_len, alpn_len;
    u_char     version[2];
};

outcome
run(const uint8_t *data, size_t size, size_t room, unsigned seed,
    int whole)
{
    outcome                        o = {};
    u_char                        *buf;
    size_t                         have, step;
    vln_pool_t                    *pool;
    vln_stream_ssl_preread_ctx_t   ctx;

    pool = vln_create_pool(1024, &fuzz_log);
    buf = (u_char *) malloc(room);
    if (pool == NULL || buf == NULL) {
        abort();
    }

    vln_stream_ssl_preread_init(&ctx, buf, buf + room, pool, &fuzz_log);

    if (size > room) {
        size = room;
    }

    o.rc = VLN_AGAIN;
    have = 0;

    while (have < size && o.rc == VLN_AGAIN) {
        step = whole ? size : 1 + (seed = seed * 1103515245 + 12345) % 97;
        step = step < size - have ? step : size - have;
        memcpy(buf + have, data + have, step);
        have += step;
        o.rc = vln_stream_ssl_preread_parse(&ctx, buf + have);
    }

    if (ctx.host.data) {
        o.host_len = ctx.host.len + 1;
    }
    if (ctx.alpn.data) {
        o.alpn_len = ctx.alpn.len + 1;
    }
    memcpy(o.version, ctx.version, 2);

    vln_str_t name;
    vln_stream_ssl_preread_protocol(&ctx, &name);

    free(buf);
    vln_destroy_pool(pool);
    return o;
}

} // namespace


extern "C" int
LLVMFuzzerInitialize(int *, char ***)
{
    vln_time_init();

    fuzz_log.log_level = VLN_LOG_DEBUG_ALL;
    fuzz_log.writer = discard;
    vln_use_stderr = 0;

    return 0;
}


extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    size_t    room;
    unsigned  seed;
    outcome   cut, whole;

    if (size < 3) {
        return 0;
    }

    room = 64 * (1 + data[0]);
    seed = data[1] << 8 | data[2];
    data += 3;
    size -= 3;

    cut = run(data, size, room, seed, 0);
    whole = run(data, size, room, seed, 1);

    if (cut.rc != whole.rc || cut.host_len != whole.host_len
        || cut.alpn_len != whole.alpn_len
        || memcmp(cut.version, whole.version, 2) != 0)
    {
        abort();
    }

    return 0;
}
