/*
 * The resolver of the test build's TLS listeners, which their OCSP
 * requests use: "test_resolver" and "test_resolver_timeout" at the main
 * level.  (HTTP locations look names up with "test_resolve" and the
 * core's resolver instead.)
 */
#include "vln_core.h"

#if VLN_TEST_HANDLER

#include "velno.h"
#include "vln_test_handler.h"


/* The settings of the cycle being configured; forgotten with its pool. */
static vln_test_conf_t  *vln_test_conf;
// The pool the settings were allocated from. Comparing it with the current cycle's pool tells a
// new configuration from the one already begun.
static vln_pool_t       *vln_test_conf_pool;


// A newer cycle may have replaced the settings before the old pool is destroyed, so the pointers
// are cleared only if they still refer to the object going away.
static void
vln_test_conf_cleanup(void *data)
{
    if (vln_test_conf == data) {
        vln_test_conf = NULL;
        vln_test_conf_pool = NULL;
    }
}


// Returns the current cycle's settings, creating them on the first call, so the directives may
// come in any order.
vln_test_conf_t *
vln_test_get_conf(vln_conf_t *cf)
{
    vln_conf_t           empty;
    vln_test_conf_t     *tc;
    vln_pool_cleanup_t  *cln;

    if (vln_test_conf && vln_test_conf_pool == cf->cycle->pool) {
        return vln_test_conf;
    }

    tc = (vln_test_conf_t *) vln_pcalloc(cf->cycle->pool,
                                         sizeof(vln_test_conf_t));
    cln = vln_pool_cleanup_add(cf->cycle->pool, 0);
    if (tc == NULL || cln == NULL) {
        return NULL;
    }

    cln->handler = vln_test_conf_cleanup;
    cln->data = tc;

    // A resolver is created from a blank configuration with no arguments, so one exists even when
    // "test_resolver" is not given.
    vln_memzero(&empty, sizeof(vln_conf_t));
    empty.pool = cf->cycle->pool;
    empty.cycle = cf->cycle;
    empty.log = cf->log;

    tc->resolver = vln_resolver_create(&empty, NULL, 0);
    if (tc->resolver == NULL) {
        return NULL;
    }

    tc->resolver_timeout = 30000;

    // Stored only once complete, so a failure above never leaves half-built settings to be found
    // later.
    vln_test_conf = tc;
    vln_test_conf_pool = cf->cycle->pool;

    return tc;
}


char *
vln_test_resolver(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_str_t        *value;
    vln_test_conf_t  *tc;

    (void) cmd;
    (void) conf;

    tc = vln_test_get_conf(cf);
    if (tc == NULL) {
        return VLN_CONF_ERROR;
    }

    // The pointer cannot show a repeat, since the default resolver is already there; hence the
    // separate flag.
    if (tc->resolver_set) {
        return (char *) "is duplicate";
    }

    value = (vln_str_t *) cf->args->elts;

    // The directive's name is skipped: with 3 elements, 2 are passed on.
    tc->resolver = vln_resolver_create(cf, &value[1], cf->args->nelts - 1);
    if (tc->resolver == NULL) {
        return VLN_CONF_ERROR;
    }

    tc->resolver_set = 1;

    return VLN_CONF_OK;
}


char *
vln_test_resolver_timeout(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_int_t         t;
    vln_test_conf_t  *tc;

    (void) cmd;
    (void) conf;

    tc = vln_test_get_conf(cf);
    if (tc == NULL) {
        return VLN_CONF_ERROR;
    }

    // The result stays signed until VLN_ERROR is ruled out. A repeated directive simply replaces
    // the earlier value.
    t = vln_parse_time(&((vln_str_t *) cf->args->elts)[1], 0);
    if (t == VLN_ERROR) {
        return (char *) "invalid value";
    }

    tc->resolver_timeout = (vln_msec_t) t;

    return VLN_CONF_OK;
}


#endif /* VLN_TEST_HANDLER */
