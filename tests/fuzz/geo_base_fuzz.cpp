/*
 * libFuzzer target for the reader of binary geo range bases.  A real
 * base is at least half a megabyte, so the input does not stand for the
 * file itself: it is a list of changes to a small valid base (a 32-bit
 * offset and a byte each, after a first byte of flags: cut the image at
 * an offset, fix the CRC afterwards).  The changed image is read from a
 * heap block of exactly its size, so a read past its end is caught.
 */
#include "vln_core.h"
#include "vln_geo_base.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void
discard(vln_log_t *, vln_uint_t, u_char *, size_t)
{
}

vln_log_t             fuzz_log;
std::vector<u_char>   image;

vln_int_t
add(vln_geo_ranges_t *g, uint32_t first, uint32_t last, const char *value)
{
    vln_str_t   text = { strlen(value), (u_char *) value };
    vln_conf_t  cf = {};

    cf.log = &fuzz_log;

    return vln_geo_add_range(&cf, g, &text, first, last,
                             vln_geo_value(g, &text));
}

} // namespace


extern "C" int
LLVMFuzzerInitialize(int *, char ***)
{
    vln_pool_t        *pool;
    vln_geo_ranges_t   g = {};

    vln_time_init();
    vln_crc32_table_init();

    fuzz_log.log_level = VLN_LOG_EMERG;
    fuzz_log.writer = discard;
    vln_use_stderr = 0;

    pool = vln_create_pool(16384, &fuzz_log);
    g.pool = pool;
    g.temp_pool = pool;

    if (vln_geo_ranges_init(&g) != VLN_OK
        || add(&g, 0x0a000000, 0x0a0000ff, "a") != VLN_OK
        || add(&g, 0x0a000064, 0x0a000078, "second") != VLN_OK
        || add(&g, 0x0a00ff00, 0x0a0100ff, "a") != VLN_OK
        || add(&g, 0xc0a80101, 0xc0a80101, "a longer value text") != VLN_OK
        || vln_geo_ranges_done(&g) != VLN_OK)
    {
        abort();
    }

    image.assign(g.data_size, 0);
    vln_geo_base_encode(&g, image.data());

    /* only the image is kept */
    vln_destroy_pool(pool);

    return 0;
}


extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    u_char                 *buf;
    size_t                  len, i, off;
    uint32_t                crc;
    vln_pool_t             *pool;
    const char             *why;
    vln_geo_high_ranges_t   high;
    std::vector<u_char>     b = image;

    if (size == 0) {
        return 0;
    }

    len = b.size();

    for (i = 1; i + 5 <= size; i += 5) {
        off = (size_t) data[i] | ((size_t) data[i + 1] << 8)
              | ((size_t) data[i + 2] << 16) | ((size_t) data[i + 3] << 24);

        if ((data[0] & 1) && i == 1) {
            /* the first change cuts the image instead */
            len = off % (b.size() + 1);
            continue;
        }

        b[off % b.size()] = data[i + 4];
    }

    if (data[0] & 2 && len >= 16) {
        crc = vln_crc32_long(b.data() + 16, len - 16);
        memcpy(&b[12], &crc, 4);   /* the host is little-endian */
    }

    buf = (u_char *) malloc(len ? len : 1);
    memcpy(buf, b.data(), len);

    pool = vln_create_pool(16384, &fuzz_log);

    if (pool && vln_geo_base_decode(buf, len, pool, &high, &why) == VLN_OK) {
        for (i = 0; i < 65536; i += 257) {
            high.default_value = NULL;
            (void) vln_geo_ranges_find(&high, (uint32_t) (i << 16 | i));
        }
    }

    if (pool) {
        vln_destroy_pool(pool);
    }

    free(buf);

    return 0;
}
