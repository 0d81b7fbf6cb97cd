/*
 * A module library for the load_module tests.  One source, built in
 * several variants (see CMakeLists.txt):
 *
 *   default                  one CORE module with directives and a
 *                            configuration record, and one STRM module
 *   VLN_TEST_BAD_VERSION     a module claiming another version
 *   VLN_TEST_BAD_SIGNATURE   a module with another signature
 *   VLN_TEST_NO_NAMES        no "vln_module_names" export
 *   VLN_TEST_MANY            VLN_MAX_DYNAMIC_MODULES + 1 empty modules
 *
 * The library is not linked against the server: every core function it
 * calls comes from the executable that loads it.
 */
#include "vln_core.h"

#include <cstdio>


/* The names of a variant's module and directives start with this. */
#ifndef VLN_TEST_NAME
#define VLN_TEST_NAME  test
#endif

#define VLN_TEST_STR(x)   #x
#define VLN_TEST_XSTR(x)  VLN_TEST_STR(x)
#define VLN_TEST_PREFIX   VLN_TEST_XSTR(VLN_TEST_NAME)


#ifndef VLN_TEST_MANY

#ifdef VLN_TEST_BAD_VERSION
#define VLN_TEST_FIRST_VERSION  1031001
#else
#define VLN_TEST_FIRST_VERSION  vln_version
#endif

#ifdef VLN_TEST_BAD_SIGNATURE
#define VLN_TEST_FIRST_SIGNATURE  "8,4,8,0000000000000000000000000000000000"
#else
#define VLN_TEST_FIRST_SIGNATURE  VLN_MODULE_SIGNATURE
#endif

/* The head of the first module, which the server checks first. */
#define VLN_TEST_V1                                                           \
    VLN_MODULE_UNSET_INDEX, VLN_MODULE_UNSET_INDEX,                           \
    NULL, 0, 0, VLN_TEST_FIRST_VERSION, VLN_TEST_FIRST_SIGNATURE

typedef struct {
    vln_str_t  value;
} vln_test_conf_t;


static void *
vln_test_create_conf(vln_cycle_t *cycle)
{
    return vln_pcalloc(cycle->pool, sizeof(vln_test_conf_t));
}


/* Hashes its argument with a core function the server itself never
 * calls, and reports the result, so a test can tell the call went
 * through the executable's exports. */

static char *
vln_test_hash(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    uint32_t          hash;
    vln_str_t        *value;
    vln_test_conf_t  *tcf = (vln_test_conf_t *) conf;

    (void) cmd;

    value = (vln_str_t *) cf->args->elts;

    tcf->value = value[1];
    hash = vln_murmur_hash2(value[1].data, value[1].len);

    vln_conf_log_error(VLN_LOG_WARN, cf, 0, "test hash of \"%V\" is %uD",
                       &value[1], hash);

    return VLN_CONF_OK;
}


/* A block that numbers the stream modules, as the real blocks do, so
 * that a later load_module comes too late. */

static char *
vln_test_block(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    char        *rv;
    vln_conf_t   save;

    (void) cmd;
    (void) conf;

    (void) vln_count_modules(cf->cycle, VLN_STREAM_MODULE);

    save = *cf;
    cf->cmd_type = 0x02000000;
    rv = vln_conf_parse(cf, NULL);
    *cf = save;

    return rv;
}


static vln_command_t  vln_test_commands[] = {

    { vln_string(VLN_TEST_PREFIX "_hash"),
      VLN_MAIN_CONF|VLN_DIRECT_CONF|VLN_CONF_TAKE1,
      vln_test_hash, 0, 0, NULL },

    { vln_string(VLN_TEST_PREFIX "_block"),
      VLN_MAIN_CONF|VLN_CONF_BLOCK|VLN_CONF_NOARGS,
      vln_test_block, 0, 0, NULL },

    vln_null_command
};


static vln_core_module_t  vln_test_module_ctx = {
    vln_string(VLN_TEST_PREFIX),
    vln_test_create_conf,
    NULL
};


static vln_module_t  vln_test_core_module = {
    VLN_TEST_V1,
    &vln_test_module_ctx,
    vln_test_commands,
    VLN_CORE_MODULE,
    NULL, NULL, NULL, NULL, NULL, NULL, NULL,
    VLN_MODULE_V1_PADDING
};


static vln_module_t  vln_test_stream_module = {
    VLN_MODULE_V1,
    NULL,
    NULL,
    VLN_STREAM_MODULE,
    NULL, NULL, NULL, NULL, NULL, NULL, NULL,
    VLN_MODULE_V1_PADDING
};




extern "C" {

vln_module_t  *vln_modules[] = {
    &vln_test_core_module,
    &vln_test_stream_module,
    NULL
};

#ifndef VLN_TEST_NO_NAMES
const char  *vln_module_names[] = {
    "vln_" VLN_TEST_PREFIX "_module",
    "vln_" VLN_TEST_PREFIX "_stream_module",
    NULL
};
#endif

}

#endif


#ifdef VLN_TEST_MANY

#define VLN_TEST_COUNT  (VLN_MAX_DYNAMIC_MODULES + 1)

static vln_module_t   vln_test_many[VLN_TEST_COUNT];
static char           vln_test_many_names[VLN_TEST_COUNT][32];

extern "C" {

vln_module_t  *vln_modules[VLN_TEST_COUNT + 1];
const char    *vln_module_names[VLN_TEST_COUNT + 1];

}


__attribute__((constructor)) static void
vln_test_setup(void)
{
    int  i;

    for (i = 0; i < VLN_TEST_COUNT; i++) {
        vln_test_many[i].ctx_index = VLN_MODULE_UNSET_INDEX;
        vln_test_many[i].index = VLN_MODULE_UNSET_INDEX;
        vln_test_many[i].version = vln_version;
        vln_test_many[i].signature = VLN_MODULE_SIGNATURE;
        vln_test_many[i].type = VLN_STREAM_MODULE;

        snprintf(vln_test_many_names[i], sizeof(vln_test_many_names[i]),
                 "vln_many_%d_module", i);

        vln_modules[i] = &vln_test_many[i];
        vln_module_names[i] = vln_test_many_names[i];
    }
}

#endif
