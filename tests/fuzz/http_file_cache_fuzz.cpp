/*
 * libFuzzer target for the checks a cache file must pass before any of
 * it is served.  The input is a first byte of flags and the file: with
 * bit 0 set, the CRC and header start of the fuzzer's key are written
 * over the file's fields (and the key line after the fixed header), so
 * that the checks past the identity ones are reached.  The file is read
 * from a heap block of exactly its size; a file the checks accept must
 * have offsets within what was read.
 */
#include "vln_http.h"
#include "vln_http_cache.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void
discard(vln_log_t *, vln_uint_t, u_char *, size_t)
{
}

vln_log_t          fuzz_log;
vln_pool_t        *pool;
vln_http_cache_t   record;

const char  *parts[] = { "http://example", "/fuzz" };

} // namespace


extern "C" int
LLVMFuzzerInitialize(int *, char ***)
{
    vln_str_t  *k;

    vln_time_init();
    vln_crc32_table_init();

    fuzz_log.log_level = VLN_LOG_EMERG;
    fuzz_log.writer = discard;
    vln_use_stderr = 0;

    pool = vln_create_pool(16384, &fuzz_log);

    if (vln_array_init(&record.keys, pool, 4, sizeof(vln_str_t)) != VLN_OK) {
        abort();
    }

    vln_crc32_init(&record.crc32);

    for (const char *p : parts) {
        k = (vln_str_t *) vln_array_push(&record.keys);
        k->data = (u_char *) p;
        k->len = strlen(p);
        vln_crc32_update(&record.crc32, k->data, k->len);
        record.header_start += k->len;
    }

    vln_crc32_final(&record.crc32);

    record.header_start += VLN_HTTP_CACHE_HEADER_LEN
                           + VLN_HTTP_CACHE_KEY_LINE_LEN + 1;
    record.body_start = 4096;
    record.file.name.data = (u_char *) "fuzz";
    record.file.name.len = 4;

    return 0;
}


extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    u_char                        *file;
    size_t                         n, i;
    vln_http_file_cache_header_t   h;

    if (size == 0) {
        return 0;
    }

    n = size - 1;
    file = (u_char *) malloc(n ? n : 1);
    memcpy(file, data + 1, n);

    if ((data[0] & 1) && n >= record.header_start) {
        u_char *p = file + VLN_HTTP_CACHE_HEADER_LEN;

        memcpy(file + offsetof(vln_http_file_cache_header_t, crc32),
               &record.crc32, 4);
        uint16_t hs = (uint16_t) record.header_start;
        memcpy(file + offsetof(vln_http_file_cache_header_t, header_start),
               &hs, 2);

        memcpy(p, VLN_HTTP_CACHE_KEY_LINE, VLN_HTTP_CACHE_KEY_LINE_LEN);
        p += VLN_HTTP_CACHE_KEY_LINE_LEN;

        for (i = 0; i < 2; i++) {
            p = (u_char *) mempcpy(p, parts[i], strlen(parts[i]));
        }

        *p = LF;
    }

    if (vln_http_file_cache_check(&record, file, n, &fuzz_log) == VLN_OK) {
        memcpy(&h, file, sizeof(h));

        if (h.version != VLN_HTTP_CACHE_VERSION
            || h.body_start < record.header_start
            || h.body_start > n
            || h.body_start > record.body_start
            || h.vary_len > VLN_HTTP_CACHE_VARY_LEN
            || h.etag_len > VLN_HTTP_CACHE_ETAG_LEN)
        {
            abort();
        }
    }

    free(file);

    return 0;
}
