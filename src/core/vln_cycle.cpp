/*
 * Building a cycle: a new configuration generation from the previous one.
 */
#include "vln_core.h"
#include "velno.h"


/* The cycle's pool and the parser's temporary pool. */
#define VLN_CYCLE_POOL_SIZE  16384

#define VLN_MAXHOSTNAMELEN   256


static vln_int_t vln_cycle_copy_names(vln_cycle_t *cycle,
    vln_cycle_t *old_cycle);
static vln_int_t vln_cycle_containers(vln_cycle_t *cycle,
    vln_cycle_t *old_cycle);
static vln_int_t vln_cycle_hostname(vln_cycle_t *cycle);
static vln_int_t vln_cycle_create_confs(vln_cycle_t *cycle);
static vln_int_t vln_cycle_init_confs(vln_cycle_t *cycle);
static vln_int_t vln_cycle_read_conf(vln_cycle_t *cycle, vln_conf_t *conf);
static vln_uint_t vln_list_count(vln_list_t *list);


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
         * mapped or bound */
        vln_destroy_pool(conf.temp_pool);
        return cycle;
    }

    /*
     * The configuration is read and every CORE module has its settings.
     * The build goes no further yet: the pid file, paths, open files and
     * logs, shared zones, listening sockets, the commit with the
     * modules' init_module hooks and the release of the old cycle follow
     * here.  Until then a test run (-t, -T) ends with this cycle, and the
     * temporary pool, which only lives until the cycle is complete, goes
     * now.
     */

    vln_destroy_pool(conf.temp_pool);

    return cycle;
}


static vln_int_t
vln_cycle_copy_names(vln_cycle_t *cycle, vln_cycle_t *old_cycle)
{
    cycle->conf_prefix.len = old_cycle->conf_prefix.len;
    cycle->conf_prefix.data = vln_pstrdup(cycle->pool,
                                          &old_cycle->conf_prefix);
    if (cycle->conf_prefix.data == NULL) {
        return VLN_ERROR;
    }

    cycle->prefix.len = old_cycle->prefix.len;
    cycle->prefix.data = vln_pstrdup(cycle->pool, &old_cycle->prefix);
    if (cycle->prefix.data == NULL) {
        return VLN_ERROR;
    }

    /* both names are handed to the file layer, which wants the zero */

    cycle->error_log.len = old_cycle->error_log.len;
    cycle->error_log.data = (u_char *) vln_pnalloc(cycle->pool,
                                                   old_cycle->error_log.len + 1);
    if (cycle->error_log.data == NULL) {
        return VLN_ERROR;
    }

    if (old_cycle->error_log.len) {
        vln_memcpy(cycle->error_log.data, old_cycle->error_log.data,
                   old_cycle->error_log.len);
    }

    cycle->error_log.data[cycle->error_log.len] = '\0';

    cycle->conf_file.len = old_cycle->conf_file.len;
    cycle->conf_file.data = (u_char *) vln_pnalloc(cycle->pool,
                                                   old_cycle->conf_file.len + 1);
    if (cycle->conf_file.data == NULL) {
        return VLN_ERROR;
    }

    if (old_cycle->conf_file.len) {
        vln_memcpy(cycle->conf_file.data, old_cycle->conf_file.data,
                   old_cycle->conf_file.len);
    }

    cycle->conf_file.data[cycle->conf_file.len] = '\0';

    if (old_cycle->conf_param.len) {
        cycle->conf_param.len = old_cycle->conf_param.len;
        cycle->conf_param.data = vln_pstrdup(cycle->pool,
                                             &old_cycle->conf_param);
        if (cycle->conf_param.data == NULL) {
            return VLN_ERROR;
        }
    }

    return VLN_OK;
}


/* The containers the parser and the directive handlers fill. */

static vln_int_t
vln_cycle_containers(vln_cycle_t *cycle, vln_cycle_t *old_cycle)
{
    vln_uint_t  n;

    n = old_cycle->paths.nelts ? old_cycle->paths.nelts : 10;

    if (vln_array_init(&cycle->paths, cycle->pool, n, sizeof(void *))
        != VLN_OK)
    {
        return VLN_ERROR;
    }

    vln_memzero(cycle->paths.elts, n * sizeof(void *));

    if (vln_array_init(&cycle->config_dump, cycle->pool, 1,
                       sizeof(vln_conf_dump_t))
        != VLN_OK)
    {
        return VLN_ERROR;
    }

    vln_rbtree_init(&cycle->config_dump_rbtree, &cycle->config_dump_sentinel,
                    vln_str_rbtree_insert_value);

    n = old_cycle->open_files.part.nelts ?
            vln_list_count(&old_cycle->open_files) : 20;

    if (vln_list_init(&cycle->open_files, cycle->pool, n,
                      sizeof(vln_open_file_t))
        != VLN_OK)
    {
        return VLN_ERROR;
    }

    /*
     * The shared-memory list and the listening array are made here as
     * well once their element records exist: both must be ready before
     * the configuration is read, since directives fill them.
     */

    vln_queue_init(&cycle->reusable_connections_queue);

    cycle->conf_ctx = (void ****) vln_pcalloc(cycle->pool,
                                              vln_max_module * sizeof(void *));
    if (cycle->conf_ctx == NULL) {
        return VLN_ERROR;
    }

    return VLN_OK;
}


static vln_int_t
vln_cycle_hostname(vln_cycle_t *cycle)
{
    char  hostname[VLN_MAXHOSTNAMELEN];

    if (win32::gethostname(hostname, VLN_MAXHOSTNAMELEN) != 0) {
        vln_log_error(VLN_LOG_EMERG, cycle->log, vln_socket_errno,
                      "gethostname() failed");
        return VLN_ERROR;
    }

    /* a name that filled the buffer may lack its terminating zero */
    hostname[VLN_MAXHOSTNAMELEN - 1] = '\0';

    cycle->hostname.len = vln_strlen(hostname);

    cycle->hostname.data = (u_char *) vln_pnalloc(cycle->pool,
                                                  cycle->hostname.len);
    if (cycle->hostname.data == NULL) {
        return VLN_ERROR;
    }

    vln_strlow(cycle->hostname.data, (u_char *) hostname,
               cycle->hostname.len);

    return VLN_OK;
}


static vln_int_t
vln_cycle_create_confs(vln_cycle_t *cycle)
{
    void               *rv;
    vln_uint_t          i;
    vln_module_t       *module;
    vln_core_module_t  *core;

    for (i = 0; cycle->modules[i]; i++) {
        module = cycle->modules[i];

        if (module->type != VLN_CORE_MODULE || module->ctx == NULL) {
            continue;
        }

        core = (vln_core_module_t *) module->ctx;

        if (core->create_conf) {
            rv = core->create_conf(cycle);
            if (rv == NULL) {
                return VLN_ERROR;
            }

            cycle->conf_ctx[module->index] = (void ***) rv;
        }
    }

    return VLN_OK;
}


/* The -g text first, then the file: a directive given on the command
 * line is the one the file's duplicate is reported against. */

static vln_int_t
vln_cycle_read_conf(vln_cycle_t *cycle, vln_conf_t *conf)
{
    conf->args = vln_array_create(cycle->pool, 10, sizeof(vln_str_t));
    if (conf->args == NULL) {
        return VLN_ERROR;
    }

    conf->temp_pool = vln_create_pool(VLN_CYCLE_POOL_SIZE, cycle->log);
    if (conf->temp_pool == NULL) {
        return VLN_ERROR;
    }

    conf->ctx = cycle->conf_ctx;
    conf->cycle = cycle;
    conf->pool = cycle->pool;
    conf->log = cycle->log;
    conf->module_type = VLN_CORE_MODULE;
    conf->cmd_type = VLN_MAIN_CONF;

    if (vln_conf_param(conf) != VLN_CONF_OK) {
        return VLN_ERROR;
    }

    if (vln_conf_parse(conf, &cycle->conf_file) != VLN_CONF_OK) {
        return VLN_ERROR;
    }

    return VLN_OK;
}


static vln_int_t
vln_cycle_init_confs(vln_cycle_t *cycle)
{
    vln_uint_t          i;
    vln_module_t       *module;
    vln_core_module_t  *core;

    for (i = 0; cycle->modules[i]; i++) {
        module = cycle->modules[i];

        if (module->type != VLN_CORE_MODULE || module->ctx == NULL) {
            continue;
        }

        core = (vln_core_module_t *) module->ctx;

        if (core->init_conf) {
            if (core->init_conf(cycle, cycle->conf_ctx[module->index])
                == VLN_CONF_ERROR)
            {
                return VLN_ERROR;
            }
        }
    }

    return VLN_OK;
}


static vln_uint_t
vln_list_count(vln_list_t *list)
{
    vln_uint_t        n;
    vln_list_part_t  *part;

    n = 0;

    for (part = &list->part; part; part = part->next) {
        n += part->nelts;
    }

    return n;
}
