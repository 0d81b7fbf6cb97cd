/*
 * libFuzzer target for the http block: each input is read as the body of
 * "http { ... }" from a file, with the HTTP core module as the only
 * module, so servers, locations, listen, server names, types and every
 * core directive are reached, then the merges, the location trees and
 * the name tables are built.  An input that names "include" is skipped:
 * it could reach any file of the machine.
 */
#include "vln_http.h"

#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

void
discard(vln_log_t *, vln_uint_t, u_char *, size_t)
{
}

vln_log_t    fuzz_log;
std::string  fuzz_file;


void
parse()
{
    vln_str_t     name;
    vln_conf_t    cf = {};
    vln_pool_t   *pool;
    vln_cycle_t  *cycle;

    pool = vln_create_pool(16384, &fuzz_log);
    if (pool == NULL) {
        return;
    }

    cycle = (vln_cycle_t *) vln_pcalloc(pool, sizeof(vln_cycle_t));
    cycle->pool = pool;
    cycle->log = &fuzz_log;
    cycle->new_log.log_level = VLN_LOG_ERR;
    vln_str_set(&cycle->prefix, "/nonexistent-vln-fuzz/");
    cycle->conf_prefix = cycle->prefix;
    cycle->hostname.len = 4;
    cycle->hostname.data = (u_char *) vln_pnalloc(pool, 5);
    memcpy(cycle->hostname.data, "host", 5);

    cycle->modules = (vln_module_t **) vln_pcalloc(pool,
                                                   3 * sizeof(vln_module_t *));
    cycle->modules[0] = &vln_http_module;
    cycle->modules[1] = &vln_http_core_module;
    cycle->modules_n = 2;
    cycle->conf_ctx = (void ****) vln_pcalloc(pool,
                                              vln_max_module * sizeof(void *));

    (void) vln_array_init(&cycle->config_dump, pool, 1,
                          sizeof(vln_conf_dump_t));
    vln_rbtree_init(&cycle->config_dump_rbtree, &cycle->config_dump_sentinel,
                    vln_str_rbtree_insert_value);
    (void) vln_list_init(&cycle->open_files, pool, 4, sizeof(vln_open_file_t));
    (void) vln_array_init(&cycle->listening, pool, 4, sizeof(vln_listening_t));
    (void) vln_array_init(&cycle->paths, pool, 4, sizeof(vln_path_t *));

    cf.args = vln_array_create(pool, 10, sizeof(vln_str_t));
    cf.temp_pool = vln_create_pool(16384, &fuzz_log);
    cf.ctx = cycle->conf_ctx;
    cf.cycle = cycle;
    cf.pool = pool;
    cf.log = &fuzz_log;
    cf.module_type = VLN_CORE_MODULE;
    cf.cmd_type = VLN_MAIN_CONF;

    name.len = fuzz_file.size();
    name.data = (u_char *) fuzz_file.c_str();
    (void) vln_conf_parse(&cf, &name);

    vln_destroy_pool(cf.temp_pool);
    vln_destroy_pool(pool);
}

} // namespace


extern "C" int
LLVMFuzzerInitialize(int *, char ***)
{
    vln_time_init();
    (void) vln_preinit_modules();

    fuzz_log.log_level = VLN_LOG_DEBUG;
    fuzz_log.writer = discard;
    vln_use_stderr = 0;

    fuzz_file = "/dev/shm/vln-http-conf-fuzz-" + std::to_string(getpid())
                + ".conf";

    return 0;
}


extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string  text((const char *) data, size);
    FILE        *f;

    if (text.find("include") != std::string::npos) {
        return 0;
    }

    f = fopen(fuzz_file.c_str(), "wb");
    if (f == NULL) {
        return 0;
    }

    fputs("http {\n", f);
    fwrite(data, 1, size, f);
    fputs("\n}\n", f);
    fclose(f);

    parse();

    return 0;
}
