/*
 * Building a cycle: a new configuration generation from the previous one.
 *
 * Until the commit the new cycle is private and the previous one keeps
 * working untouched; whatever the build opened or mapped by then is given
 * back if it fails.  After the commit the previous cycle's leftovers are
 * released and its pool goes.
 */
#include "vln_core.h"
#include "velno.h"
#include "vln_core_module.h"
#include "vln_pidfile.h"
#include "vln_cycle_steps.h"


static vln_int_t vln_cycle_open(vln_cycle_t *cycle, vln_cycle_t *old);
static void vln_cycle_commit(vln_cycle_t *cycle, vln_cycle_t *old);
static void vln_cycle_release(vln_cycle_t *cycle, vln_cycle_t *old);
static void vln_cycle_rollback(vln_cycle_t *cycle, vln_cycle_t *old);


vln_cycle_t *
vln_init_cycle(vln_cycle_t *old_cycle)
{
    vln_log_t    *log;
    vln_pool_t   *pool;
    vln_conf_t    conf;
    vln_cycle_t  *cycle;

    /* a new generation starts from a fresh reading of the clock and of
     * the local time offset */
    vln_timeofday()->sec = 0;
    vln_time_update();

    log = old_cycle->log;

    pool = vln_create_pool(VLN_CYCLE_POOL_SIZE, log);
    if (pool == NULL) {
        return NULL;
    }

    pool->log = log;

    cycle = (vln_cycle_t *) vln_pcalloc(pool, sizeof(vln_cycle_t));
    if (cycle == NULL) {
        vln_destroy_pool(pool);
        return NULL;
    }

    cycle->pool = pool;
    cycle->log = log;
    cycle->old_cycle = old_cycle;

    if (vln_cycle_copy_names(cycle, old_cycle) != VLN_OK
        || vln_cycle_containers(cycle, old_cycle) != VLN_OK
        || vln_cycle_hostname(cycle) != VLN_OK
        || vln_cycle_modules(cycle) != VLN_OK
        || vln_cycle_create_confs(cycle) != VLN_OK)
    {
        vln_destroy_pool(pool);
        return NULL;
    }

    vln_memzero(&conf, sizeof(vln_conf_t));

    if (vln_cycle_read_conf(cycle, &conf) != VLN_OK) {
        if (conf.temp_pool) {
            vln_destroy_pool(conf.temp_pool);
        }

        vln_destroy_pool(pool);
        return NULL;
    }

    if (vln_test_config && !vln_quiet_mode) {
        vln_log_stderr(0, "the configuration file %s syntax is ok",
                       cycle->conf_file.data);
    }

    if (vln_cycle_init_confs(cycle) != VLN_OK) {
        vln_destroy_pool(conf.temp_pool);
        vln_destroy_pool(pool);
        return NULL;
    }

    if (vln_process == VLN_PROCESS_SIGNALLER) {
        /* a signaller only needs the pid name: nothing is opened,
         * mapped or bound, and the bootstrap cycle stays for it */
        vln_destroy_pool(conf.temp_pool);
        return cycle;
    }

    if (vln_cycle_open(cycle, old_cycle) != VLN_OK) {
        vln_cycle_rollback(cycle, old_cycle);

        vln_destroy_pool(conf.temp_pool);
        vln_destroy_pool(pool);
        return NULL;
    }

    vln_cycle_commit(cycle, old_cycle);

    vln_cycle_release(cycle, old_cycle);

    vln_destroy_pool(conf.temp_pool);

    /* only the master ever builds a second cycle, and nothing of the old
     * one outlives its build: its record lives in its pool (the
     * bootstrap's in main's frame) */
    vln_destroy_pool(old_cycle->pool);
    cycle->old_cycle = NULL;

    return cycle;
}


/*
 * Everything the cycle needs outside its pool, each step of which can
 * still fail: the test's pid file, directories, files and logs, shared
 * zones and listening sockets.
 */

static vln_int_t
vln_cycle_open(vln_cycle_t *cycle, vln_cycle_t *old)
{
    vln_core_conf_t  *ccf;

    ccf = (vln_core_conf_t *) vln_get_conf(cycle->conf_ctx, vln_core_module);

    /* a test only makes sure the pid file can be had; a reload that
     * renames it moves it once committed (vln_cycle_move_pidfile) */
    if (vln_test_config
        && vln_create_pidfile(&ccf->pid, cycle->log) != VLN_OK)
    {
        return VLN_ERROR;
    }

    if (vln_create_paths(cycle) != VLN_OK
        || vln_log_open_default(cycle) != VLN_OK
        || vln_cycle_open_files(cycle) != VLN_OK)
    {
        return VLN_ERROR;
    }

    cycle->log = &cycle->new_log;
    cycle->pool->log = &cycle->new_log;

    if (vln_cycle_init_zones(cycle, old) != VLN_OK) {
        return VLN_ERROR;
    }

    vln_cycle_take_over_listening(cycle, old);

    if (vln_open_listening_sockets(cycle) != VLN_OK) {
        return VLN_ERROR;
    }

    if (!vln_test_config) {
        vln_configure_listening_sockets(cycle);
    }

    return VLN_OK;
}


static void
vln_cycle_commit(vln_cycle_t *cycle, vln_cycle_t *old)
{
    /* at start standard error stays the console until main has written
     * the pid file; on a reload it follows the new log at once */
    if (!vln_use_stderr) {
        (void) vln_log_redirect_stderr(cycle);
    }

    cycle->pool->log = cycle->log;

    if (vln_init_modules(cycle) != VLN_OK) {
        /* the modules are half set up for a cycle that is already the
         * current one: nothing can go on */
        win32::ExitProcess(1);
    }

    vln_cycle_move_pidfile(cycle, old);
}


/* What the old cycle held and the new one did not take over. */

static void
vln_cycle_release(vln_cycle_t *cycle, vln_cycle_t *old)
{
    vln_uint_t        i;
    vln_listening_t  *ls;

    vln_cycle_free_old_zones(cycle, old);

    vln_cycle_close_old_listening(cycle, old);

    vln_cycle_close_files(old, cycle->log);

    /* the records these point to go with the old pool */
    ls = (vln_listening_t *) cycle->listening.elts;

    for (i = 0; i < cycle->listening.nelts; i++) {
        ls[i].previous = NULL;
    }
}


/*
 * Gives back what the failed build opened, mapped or bound, leaving the
 * old cycle's own resources (and those it handed over) alone.  Zones and
 * sockets go first, while the new logs can still take their messages;
 * the files' own messages go to the old log.
 */

static void
vln_cycle_rollback(vln_cycle_t *cycle, vln_cycle_t *old)
{
    vln_cycle_free_new_zones(cycle, old);

    vln_cycle_close_new_listening(cycle);

    cycle->log = old->log;

    vln_cycle_close_files(cycle, old->log);
}
