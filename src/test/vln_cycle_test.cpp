/*
 * Directives for the test build only, so that the shared zones and paths
 * of a cycle can be driven end to end before the modules that declare
 * them exist.
 *
 *     test_zone NAME SIZE [noreuse] [noslab];
 *     test_path DIRECTORY [LEVEL [LEVEL [LEVEL]]];
 *
 * A test zone counts, in the zone itself, how many cycles of the master
 * have set it up, and its init callback says at notice level what it
 * found: "test zone \"NAME\" created" for a new mapping, "attached,
 * cycle N" for one that another process of the master made, and "taken
 * over, cycle N" when the previous cycle's mapping is handed over.
 */
#include "vln_core.h"

#if VLN_TEST_HANDLER

#include "vln_cycle_steps.h"


/* As the zone owners of the server require: room for the slab header,
 * its page records and a few pages. */
#define VLN_CYCLE_TEST_ZONE_MIN  (8 * vln_pagesize)


static char *vln_cycle_test_zone(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);
static char *vln_cycle_test_path(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);
static vln_int_t vln_cycle_test_zone_init(vln_shm_zone_t *zone, void *data);
static vln_uint_t *vln_cycle_test_counter(vln_shm_zone_t *zone);


static vln_command_t  vln_cycle_test_commands[] = {

    { vln_string("test_zone"),
      VLN_MAIN_CONF|VLN_DIRECT_CONF|VLN_CONF_2MORE,
      vln_cycle_test_zone,
      0,
      0,
      NULL },

    { vln_string("test_path"),
      VLN_MAIN_CONF|VLN_DIRECT_CONF|VLN_CONF_TAKE1234,
      vln_cycle_test_path,
      0,
      0,
      NULL },

      vln_null_command
};


static vln_core_module_t  vln_cycle_test_module_ctx = {
    vln_string("cycle_test"),
    NULL,
    NULL
};


vln_module_t  vln_cycle_test_module = {
    VLN_MODULE_V1,
    &vln_cycle_test_module_ctx,
    vln_cycle_test_commands,
    VLN_CORE_MODULE,
    NULL,                                  /* init master */
    NULL,                                  /* init module */
    NULL,                                  /* init process */
    NULL,                                  /* init thread */
    NULL,                                  /* exit thread */
    NULL,                                  /* exit process */
    NULL,                                  /* exit master */
    VLN_MODULE_V1_PADDING
};


/*
 * The module is not in the built-in list (whose order is fixed); every
 * cycle of the test build adds it before reading the configuration, as
 * load_module would.
 */

vln_int_t
vln_cycle_add_test_module(vln_conf_t *cf)
{
    vln_str_t  file = vln_string("(test build)");

    vln_cycle_test_module.name = "vln_cycle_test_module";

    return vln_add_module(cf, &file, &vln_cycle_test_module, NULL);
}


static char *
vln_cycle_test_zone(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    ssize_t          size;
    vln_str_t       *value;
    vln_uint_t       i;
    vln_shm_zone_t  *zone;

    (void) cmd;
    (void) conf;

    value = (vln_str_t *) cf->args->elts;

    size = vln_parse_size(&value[2]);

    if (size == VLN_ERROR
        || (size != 0 && (size_t) size < VLN_CYCLE_TEST_ZONE_MIN))
    {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "invalid zone size \"%V\"", &value[2]);
        return VLN_CONF_ERROR;
    }

    zone = vln_shared_memory_add(cf, &value[1], (size_t) size,
                                 &vln_cycle_test_module);
    if (zone == NULL) {
        return VLN_CONF_ERROR;
    }

    for (i = 3; i < cf->args->nelts; i++) {

        if (value[i].len == 7 && vln_strncmp(value[i].data, "noreuse", 7) == 0)
        {
            zone->noreuse = 1;
            continue;
        }

        if (value[i].len == 6 && vln_strncmp(value[i].data, "noslab", 6) == 0)
        {
            zone->noslab = 1;
            continue;
        }

        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "invalid parameter \"%V\"", &value[i]);
        return VLN_CONF_ERROR;
    }

    zone->init = vln_cycle_test_zone_init;

    return VLN_CONF_OK;
}


/* Every occurrence registers a path of its own. */

static char *
vln_cycle_test_path(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_path_t  **slot;

    (void) conf;

    slot = (vln_path_t **) vln_pcalloc(cf->pool, sizeof(vln_path_t *));
    if (slot == NULL) {
        return VLN_CONF_ERROR;
    }

    return vln_conf_set_path_slot(cf, cmd, slot);
}


static vln_int_t
vln_cycle_test_zone_init(vln_shm_zone_t *zone, void *data)
{
    vln_uint_t  *counter;

    if (data) {
        counter = (vln_uint_t *) data;
        (*counter)++;
        zone->data = counter;

        vln_log_error(VLN_LOG_NOTICE, zone->shm.log, 0,
                      "test zone \"%V\" taken over, cycle %ui",
                      &zone->shm.name, *counter);
        return VLN_OK;
    }

    if (zone->shm.exists) {
        zone->data = zone->noslab
                     ? (void *) zone->shm.addr
                     : ((vln_slab_pool_t *) zone->shm.addr)->data;

        vln_log_error(VLN_LOG_NOTICE, zone->shm.log, 0,
                      "test zone \"%V\" attached, cycle %ui",
                      &zone->shm.name, *(vln_uint_t *) zone->data);
        return VLN_OK;
    }

    counter = vln_cycle_test_counter(zone);
    if (counter == NULL) {
        return VLN_ERROR;
    }

    *counter = 1;
    zone->data = counter;

    vln_log_error(VLN_LOG_NOTICE, zone->shm.log, 0,
                  "test zone \"%V\" created", &zone->shm.name);

    return VLN_OK;
}


/* The zone's counter: a slab chunk recorded in the header, or the first
 * word of a zone without slab. */

static vln_uint_t *
vln_cycle_test_counter(vln_shm_zone_t *zone)
{
    vln_slab_pool_t  *sp;

    if (zone->noslab) {
        return (vln_uint_t *) zone->shm.addr;
    }

    sp = (vln_slab_pool_t *) zone->shm.addr;

    sp->data = vln_slab_calloc(sp, sizeof(vln_uint_t));

    return (vln_uint_t *) sp->data;
}

#endif /* VLN_TEST_HANDLER */
