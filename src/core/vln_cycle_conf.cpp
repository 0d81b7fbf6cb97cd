/*
 * The first half of building a cycle: the names and containers taken
 * from the previous cycle, the host name, and the configuration read
 * into the CORE modules' records.
 */
#include "vln_core.h"
#include "velno.h"
#include "vln_cycle_steps.h"


// Each step here returns VLN_ERROR at its first failure and takes what it keeps from the new
// cycle's pool, so none of them undoes its own work. The order matters: the containers step
// allocates conf_ctx, the create step puts each CORE module's record in it, the reading step hands
// that same table to the parser, and the init step passes the records on to the modules once the
// directives have been read. The previous cycle is only read, for its names and for sizing the new
// containers.
#define VLN_MAXHOSTNAMELEN   256


static vln_uint_t vln_list_count(vln_list_t *list);


// The strings are duplicated, not shared, because the old cycle's pool is destroyed once the new
// cycle replaces it.
vln_int_t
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

    // An empty name may have no data pointer, and memcpy must not be given a null one even for
    // zero bytes. The buffer still holds one byte, so an empty name becomes a valid empty C
    // string.
    if (old_cycle->error_log.len) {
        vln_memcpy(cycle->error_log.data, old_cycle->error_log.data,
                   old_cycle->error_log.len);
    }

    // len leaves the zero out: a 9-byte name gets 10 bytes, with the zero at index 9.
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

vln_int_t
vln_cycle_containers(vln_cycle_t *cycle, vln_cycle_t *old_cycle)
{
    vln_uint_t  n;

    // The old count is only a first guess at the capacity: 3 old paths give 3 slots, none gives
    // 10.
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

    // Looking at the first part is enough to tell an empty list from a filled one, as pushes fill
    // that part first. The total over all parts then becomes the new first part's capacity, so
    // parts of 20 and 5 records give one part of 25.
    n = old_cycle->open_files.part.nelts ?
            vln_list_count(&old_cycle->open_files) : 20;

    if (vln_list_init(&cycle->open_files, cycle->pool, n,
                      sizeof(vln_open_file_t))
        != VLN_OK)
    {
        return VLN_ERROR;
    }

    n = old_cycle->shared_memory.part.nelts ?
            vln_list_count(&old_cycle->shared_memory) : 1;

    if (vln_list_init(&cycle->shared_memory, cycle->pool, n,
                      sizeof(vln_shm_zone_t))
        != VLN_OK)
    {
        return VLN_ERROR;
    }

    n = old_cycle->listening.nelts ? old_cycle->listening.nelts : 10;

    if (vln_array_init(&cycle->listening, cycle->pool, n,
                       sizeof(vln_listening_t))
        != VLN_OK)
    {
        return VLN_ERROR;
    }

    vln_memzero(cycle->listening.elts, n * sizeof(vln_listening_t));

    vln_queue_init(&cycle->reusable_connections_queue);

    // One zeroed slot per possible module, so a module that makes no record reads as null. From
    // here on vln_is_init_cycle() no longer takes this cycle for the bootstrap one.
    cycle->conf_ctx = (void ****) vln_pcalloc(cycle->pool,
                                              vln_max_module * sizeof(void *));
    if (cycle->conf_ctx == NULL) {
        return VLN_ERROR;
    }

    return VLN_OK;
}


// Winsock must already be started, or gethostname() fails. The stored name has no terminating
// zero, so readers must go by its len.
vln_int_t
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


// Must run before any directive is read, since handlers store their values in these records. A
// null from create_conf counts as failure; a module with nothing to create leaves the callback
// unset.
vln_int_t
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

            // Keyed by the module's global index, not by its position i in this cycle's list.
            cycle->conf_ctx[module->index] = (void ***) rv;
        }
    }

    return VLN_OK;
}


/* The -g text first, then the file: a directive given on the command
 * line is the one the file's duplicate is reported against. */

vln_int_t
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

    // The parser works on the table itself, not a copy, so what directives set is what init_conf
    // later sees.
    conf->ctx = cycle->conf_ctx;
    conf->cycle = cycle;
    conf->pool = cycle->pool;
    conf->log = cycle->log;
    conf->module_type = VLN_CORE_MODULE;
    conf->cmd_type = VLN_MAIN_CONF;

#if VLN_TEST_HANDLER
    // Registered ahead of both reads, so its directives are known in the -g text as well as in the
    // file.
    if (vln_cycle_add_test_module(conf) != VLN_OK) {
        return VLN_ERROR;
    }
#endif

    if (vln_conf_param(conf) != VLN_CONF_OK) {
        return VLN_ERROR;
    }

    if (vln_conf_parse(conf, &cycle->conf_file) != VLN_CONF_OK) {
        return VLN_ERROR;
    }

    return VLN_OK;
}


// Runs after parsing, when a module can tell which settings were left unset. The slot is passed on
// unchecked: a module with init_conf but no create_conf gets null unless something else filled it.
// Failure is VLN_CONF_ERROR here, not null as in create_conf.
vln_int_t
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


// The first part is embedded in the list, so the walk starts from its address and an empty list
// gives 0. Parts holding 20, 20 and 3 records give 43.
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
