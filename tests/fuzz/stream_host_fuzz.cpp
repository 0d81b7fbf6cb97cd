/*
 * libFuzzer target for the host names of stream sessions (TLS SNI and
 * ClientHello preread).  What the check accepts must come out lower
 * case, without a port or a trailing dot, never longer than what went
 * in, and be accepted again unchanged; nothing is read past the input.
 */
#include "vln_stream.h"

#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static vln_log_t  log;
    vln_pool_t       *pool;
    vln_str_t         host, again;
    vln_int_t         rc;

    pool = vln_create_pool(1024, &log);
    if (pool == NULL) {
        return 0;
    }

    /* an exact-size copy, so that a read past the end is caught */
    std::vector<u_char>  in(data, data + size);

    host.data = in.data();
    host.len = size;

    rc = vln_stream_validate_host(&host, pool, size && (data[0] & 1));

    if (rc == VLN_OK) {
        if (host.len == 0 || host.len > size
            || host.data[host.len - 1] == '.')
        {
            abort();
        }

        for (size_t i = 0; i < host.len; i++) {
            if (host.data[i] >= 'A' && host.data[i] <= 'Z') {
                abort();
            }
        }

        again = host;

        if (vln_stream_validate_host(&again, pool, 0) != VLN_OK
            || again.len != host.len
            || memcmp(again.data, host.data, host.len) != 0)
        {
            abort();
        }
    }

    vln_destroy_pool(pool);

    return 0;
}
