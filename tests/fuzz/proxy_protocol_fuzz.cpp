/*
 * libFuzzer target for the PROXY protocol reader and the extension
 * lookups.  Each input is read as the first bytes of a connection, from
 * a heap block of exactly its size so that any read past the end is
 * caught; when a record results, every extension name and a few numbers
 * are looked up in it.
 */
#include "vln_core.h"
#include "vln_proxy_protocol.h"

#include <cstdlib>
#include <cstring>

namespace {

void
discard(vln_log_t *, vln_uint_t, u_char *, size_t)
{
}

vln_log_t  fuzz_log;

const char  *names[] = {
    "alpn", "authority", "unique_id", "ssl", "netns", "ssl_verify",
    "ssl_version", "ssl_cn", "ssl_cipher", "ssl_sig_alg", "ssl_key_alg",
    "ssl_0x21", "0x00", "0x7", "0xff", "0x1ff", "0x", "ssl_", "x",
};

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
    u_char            *buf, *end;
    vln_str_t          name, value;
    vln_pool_t        *pool;
    vln_connection_t   c = {};

    pool = vln_create_pool(1024, &fuzz_log);
    if (pool == NULL) {
        return 0;
    }

    buf = (u_char *) malloc(size ? size : 1);
    memcpy(buf, data, size);

    c.pool = pool;
    c.log = &fuzz_log;
    c.fd = VLN_INVALID_SOCKET;

    end = vln_proxy_protocol_read(&c, buf, buf + size);

    if (end != NULL && (end < buf || end > buf + size)) {
        abort();
    }

    if (c.proxy_protocol) {
        for (const char *n : names) {
            name.data = (u_char *) n;
            name.len = strlen(n);

            if (vln_proxy_protocol_get_tlv(&c, &name, &value) == VLN_OK) {
                /* the value lies inside the stored extensions or is the
                 * verification text */
                volatile u_char sum = 0;
                for (size_t i = 0; i < value.len; i++) {
                    sum ^= value.data[i];
                }
                (void) sum;
            }
        }
    }

    free(buf);
    vln_destroy_pool(pool);

    return 0;
}
