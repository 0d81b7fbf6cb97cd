/*
 * libFuzzer target for the configuration tokenizer and dispatcher.  Each
 * input is parsed twice: as a configuration file (read through the
 * 4096-byte buffer with its refills) and as the -g text (in memory).
 * The only directives are a block "b" and a simple "w", both taking any
 * number of arguments, so nesting, words and errors are all reached; no
 * include can name a real file.
 */
#include "vln_core.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

char *
accept_words(vln_conf_t *, vln_command_t *, void *)
{
    return VLN_CONF_OK;
}

char *
block(vln_conf_t *cf, vln_command_t *, void *)
{
    return vln_conf_parse(cf, NULL);
}

vln_command_t  fuzz_commands[] = {
    { vln_string("w"), VLN_ANY_CONF|VLN_CONF_ANY, accept_words, 0, 0, NULL },
    { vln_string("b"), VLN_ANY_CONF|VLN_CONF_BLOCK|VLN_CONF_ANY, block,
      0, 0, NULL },
    vln_null_command
};

vln_module_t  fuzz_module = {
    VLN_MODULE_V1, NULL, fuzz_commands, VLN_CONF_MODULE,
    NULL, NULL, NULL, NULL, NULL, NULL, NULL, VLN_MODULE_V1_PADDING
};

void
discard(vln_log_t *, vln_uint_t, u_char *, size_t)
{
}

vln_log_t    fuzz_log;
std::string  fuzz_dir;
std::string  fuzz_file;
int          fuzz_fd = -1;

/* The input file lives in a directory of its own that only this user can
 * enter, made with mkdtemp, so nobody can put a link in its place; both
 * go when the fuzzer exits. */
void
remove_fuzz_file()
{
    if (fuzz_fd != -1) {
        close(fuzz_fd);
        fuzz_fd = -1;
    }
    if (!fuzz_file.empty()) {
        unlink(fuzz_file.c_str());
    }
    if (!fuzz_dir.empty()) {
        rmdir(fuzz_dir.c_str());
    }
}

bool
make_fuzz_file()
{
    const char  *tmp = getenv("TMPDIR");
    std::string  dir = std::string(tmp && *tmp ? tmp : "/tmp")
                       + "/vln-conf-fuzz-XXXXXX";

    if (mkdtemp(dir.data()) == NULL) {
        return false;
    }
    fuzz_dir = dir;

    std::string file = dir + "/input-XXXXXX";
    fuzz_fd = mkstemp(file.data());
    if (fuzz_fd == -1) {
        rmdir(fuzz_dir.c_str());
        fuzz_dir.clear();
        return false;
    }
    fuzz_file = file;
    atexit(remove_fuzz_file);
    return true;
}

/* Replaces the input file's contents through the descriptor made with
 * it, never by name. */
bool
write_fuzz_file(const uint8_t *data, size_t size)
{
    if (ftruncate(fuzz_fd, 0) != 0) {
        return false;
    }
    size_t done = 0;
    while (done < size) {
        ssize_t n = pwrite(fuzz_fd, data + done, size - done, (off_t) done);
        if (n <= 0) {
            return false;
        }
        done += (size_t) n;
    }
    return true;
}


void
parse(const uint8_t *data, size_t size, bool as_file)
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
    vln_str_set(&cycle->prefix, "/nonexistent-vln-fuzz/");
    cycle->conf_prefix = cycle->prefix;

    cycle->modules = (vln_module_t **) vln_pcalloc(pool,
                                                   2 * sizeof(vln_module_t *));
    cycle->modules[0] = &fuzz_module;
    cycle->modules_n = 1;
    cycle->conf_ctx = (void ****) vln_pcalloc(pool, 2 * sizeof(void *));

    (void) vln_array_init(&cycle->config_dump, pool, 1,
                          sizeof(vln_conf_dump_t));
    vln_rbtree_init(&cycle->config_dump_rbtree, &cycle->config_dump_sentinel,
                    vln_str_rbtree_insert_value);
    (void) vln_list_init(&cycle->open_files, pool, 4, sizeof(vln_open_file_t));

    cf.args = vln_array_create(pool, 10, sizeof(vln_str_t));
    cf.temp_pool = vln_create_pool(16384, &fuzz_log);
    cf.ctx = cycle->conf_ctx;
    cf.cycle = cycle;
    cf.pool = pool;
    cf.log = &fuzz_log;
    cf.module_type = VLN_CORE_MODULE;
    cf.cmd_type = VLN_MAIN_CONF;

    if (as_file) {
        name.len = fuzz_file.size();
        name.data = (u_char *) fuzz_file.c_str();
        (void) vln_conf_parse(&cf, &name);

    } else {
        cycle->conf_param.len = size;
        cycle->conf_param.data = (u_char *) vln_pnalloc(pool, size + 1);
        memcpy(cycle->conf_param.data, data, size);
        (void) vln_conf_param(&cf);
    }

    vln_destroy_pool(cf.temp_pool);
    vln_destroy_pool(pool);
}

} // namespace


extern "C" int
LLVMFuzzerInitialize(int *, char ***)
{
    vln_time_init();
    (void) vln_preinit_modules();

    fuzz_module.index = 0;
    fuzz_module.ctx_index = 0;

    fuzz_log.log_level = VLN_LOG_DEBUG;
    fuzz_log.writer = discard;
    vln_use_stderr = 0;

    if (!make_fuzz_file()) {
        fprintf(stderr, "conf_fuzz: no private input file\n");
        abort();
    }

    return 0;
}


extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!write_fuzz_file(data, size)) {
        return 0;
    }

    parse(data, size, true);
    parse(data, size, false);

    return 0;
}
