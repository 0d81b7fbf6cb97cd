/*
 * The load_module directive: modules from shared libraries.
 *
 * A library exports the null-terminated arrays "vln_modules" and
 * "vln_module_names" and may export "vln_module_order".  It stays loaded
 * for the life of the cycle whose pool registered its unloading.
 */
#include "vln_core.h"
#include "velno.h"


static void vln_unload_module(void *data);


char *
vln_load_module(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    char                **names, **order;
    vln_str_t            *value, file;
    vln_uint_t            i;
    vln_module_t         *module, **modules;
    win32::HMODULE        handle;
    vln_pool_cleanup_t   *cln;

    (void) cmd;
    (void) conf;

    /* context indexes are given out once: a module added later would have
     * no slot in the blocks already built */
    if (cf->cycle->modules_used) {
        return (char *) "is specified too late";
    }

    value = (vln_str_t *) cf->args->elts;

    file = value[1];

    if (vln_conf_full_name(cf->cycle, &file, 0) != VLN_OK) {
        return VLN_CONF_ERROR;
    }

    /* registered first, so that the library goes with a failed cycle */
    cln = vln_pool_cleanup_add(cf->cycle->pool, 0);
    if (cln == NULL) {
        return VLN_CONF_ERROR;
    }

    handle = win32::LoadLibraryA((const char *) file.data);
    if (handle == NULL) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "LoadLibrary() \"%s\" failed (%s)",
                           file.data, vln_dlerror());
        return VLN_CONF_ERROR;
    }

    cln->handler = vln_unload_module;
    cln->data = (void *) handle;

    modules = (vln_module_t **) (void *) win32::GetProcAddress(handle,
                                                              "vln_modules");
    if (modules == NULL) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "GetProcAddress() \"%V\", \"%s\" failed (%s)",
                           &value[1], "vln_modules", vln_dlerror());
        return VLN_CONF_ERROR;
    }

    names = (char **) (void *) win32::GetProcAddress(handle,
                                                     "vln_module_names");
    if (names == NULL) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "GetProcAddress() \"%V\", \"%s\" failed (%s)",
                           &value[1], "vln_module_names",
                           vln_dlerror());
        return VLN_CONF_ERROR;
    }

    order = (char **) (void *) win32::GetProcAddress(handle,
                                                     "vln_module_order");

    for (i = 0; modules[i]; i++) {
        module = modules[i];

        /* a names array shorter than the modules array would leave a
         * module without a name to compare and report */
        if (names[i] == NULL) {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                               "module \"%V\" is not binary compatible",
                               &file);
            return VLN_CONF_ERROR;
        }

        module->name = names[i];

        if (vln_add_module(cf, &file, module, order) != VLN_OK) {
            return VLN_CONF_ERROR;
        }

        vln_log_debug(VLN_LOG_DEBUG_CORE, cf->log, 0, "module: %s i:%ui",
                      module->name, module->index);
    }

    return VLN_CONF_OK;
}


static void
vln_unload_module(void *data)
{
    if (win32::FreeLibrary((win32::HMODULE) data) == 0) {
        vln_log_error(VLN_LOG_ALERT, vln_cycle->log, 0,
                      "FreeLibrary() failed (%s)", vln_dlerror());
    }
}
