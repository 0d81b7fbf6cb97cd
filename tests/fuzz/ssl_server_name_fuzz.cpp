/*
 * libFuzzer target for the server-name extension of a ClientHello and
 * the host form of $ssl_server_name.  Each input is read as the
 * extension's data from a heap block of exactly its size; a name it
 * yields is then checked as a host, and a valid result must hold no
 * byte that could leave a directory or end a C string.
 */
#include "vln_core.h"
#include "vln_event_openssl.h"

#include <cstdlib>
#include <cstring>

namespace {

void
discard(vln_log_t *, vln_uint_t, u_char *, size_t)
{
}

vln_log_t  fuzz_log;

} // namespace


extern "C" int
LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_log.log_level = VLN_LOG_DEBUG_ALL;
    fuzz_log.writer = discard;
    vln_use_stderr = 0;

    return 0;
}


extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    u_char      *ext;
    vln_str_t    name;
    vln_pool_t  *pool;

    ext = (u_char *) malloc(size ? size : 1);
    memcpy(ext, data, size);

    vln_str_null(&name);

    if (vln_ssl_parse_server_name(ext, size, &name) == 0) {
        if (name.len > 255 || memchr(name.data, 0, name.len) != NULL) {
            abort();
        }

        pool = vln_create_pool(1024, &fuzz_log);

        if (vln_http_validate_host(&name, NULL, pool, 0) == VLN_OK) {
            if (name.len == 0 || memchr(name.data, '/', name.len)
                || memchr(name.data, '\\', name.len)
                || (name.len >= 2 && memmem(name.data, name.len, "..", 2)))
            {
                abort();
            }

            for (size_t i = 0; i < name.len; i++) {
                if (name.data[i] >= 'A' && name.data[i] <= 'Z') {
                    abort();
                }
            }
        }

        vln_destroy_pool(pool);
    }

    free(ext);

    return 0;
}
