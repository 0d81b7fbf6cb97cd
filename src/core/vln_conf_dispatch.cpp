/*
 * Handing a directive to the module that owns it.
 */
#include "vln_core.h"


/* The type bit of each argument count, 0 to 7. */
static vln_uint_t  vln_argument_number[] = {
    VLN_CONF_NOARGS,
    VLN_CONF_TAKE1,
    VLN_CONF_TAKE2,
    VLN_CONF_TAKE3,
    VLN_CONF_TAKE4,
    VLN_CONF_TAKE5,
    VLN_CONF_TAKE6,
    VLN_CONF_TAKE7
};


static vln_int_t vln_conf_check_args(vln_conf_t *cf, vln_command_t *cmd);
static void *vln_conf_directive_conf(vln_conf_t *cf, vln_command_t *cmd,
    vln_module_t *module);
static vln_int_t vln_conf_run(vln_conf_t *cf, vln_command_t *cmd,
    vln_module_t *module, vln_int_t last);


// Looks through the command tables of the cycle's modules for the name in the first element of
// args. The first entry whose name, module type and level all fit is run by vln_conf_run, and that
// result is final: a failure there does not make the search go on to another module.
vln_int_t
vln_conf_handler(vln_conf_t *cf, vln_int_t last)
{
    vln_str_t      *name;
    vln_uint_t      i, found;
    vln_module_t   *module;
    vln_command_t  *cmd;

    name = (vln_str_t *) cf->args->elts;

    found = 0;

    for (i = 0; cf->cycle->modules[i]; i++) {

        module = cf->cycle->modules[i];
        cmd = module->commands;

        if (cmd == NULL) {
            continue;
        }

        // An entry with an empty name ends a module's table.
        for ( /* void */ ; cmd->name.len; cmd++) {

            // Equal lengths are required first, so the comparison stays within both names and a
            // mere prefix does not match.
            if (name->len != cmd->name.len
                || vln_memcmp(name->data, cmd->name.data, name->len) != 0)
            {
                continue;
            }

            // Set before the placement tests, so that a known name in the wrong place is reported
            // as not allowed here rather than as unknown.
            found = 1;

            /* the same name may be another level's directive of
             * another module: look on */

            if (module->type != VLN_CONF_MODULE
                && module->type != cf->module_type)
            {
                continue;
            }

            if (!(cmd->type & cf->cmd_type)) {
                continue;
            }

            return vln_conf_run(cf, cmd, module, last);
        }
    }

    if (found) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "\"%s\" directive is not allowed here", name->data);

    } else {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "unknown directive \"%s\"", name->data);
    }

    return VLN_ERROR;
}


static vln_int_t
vln_conf_run(vln_conf_t *cf, vln_command_t *cmd, vln_module_t *module,
    vln_int_t last)
{
    char       *rv;
    vln_str_t  *name;

    name = (vln_str_t *) cf->args->elts;

    // last tells how the directive ended: VLN_OK for a plain one, VLN_CONF_BLOCK_START for an
    // opening brace. A mismatch with the command's kind is refused before its handler can change
    // anything.
    if (!(cmd->type & VLN_CONF_BLOCK) && last != VLN_OK) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "directive \"%s\" is not terminated by \";\"",
                           name->data);
        return VLN_ERROR;
    }

    if ((cmd->type & VLN_CONF_BLOCK) && last != VLN_CONF_BLOCK_START) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "directive \"%s\" has no opening \"{\"",
                           name->data);
        return VLN_ERROR;
    }

    if (vln_conf_check_args(cf, cmd) != VLN_OK) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "invalid number of arguments in \"%s\" directive",
                           name->data);
        return VLN_ERROR;
    }

    rv = cmd->set(cf, cmd, vln_conf_directive_conf(cf, cmd, module));

    if (rv == VLN_CONF_OK) {
        return VLN_OK;
    }

    if (rv == VLN_CONF_ERROR) {
        return VLN_ERROR;
    }

    // Any other string completes the message: "is duplicate" returned for a directive foo logs
    // "foo" directive is duplicate. VLN_CONF_ERROR has already returned above, with no message
    // added here.
    vln_conf_log_error(VLN_LOG_EMERG, cf, 0, "\"%s\" directive %s",
                       name->data, rv);

    return VLN_ERROR;
}


static vln_int_t
vln_conf_check_args(vln_conf_t *cf, vln_command_t *cmd)
{
    vln_uint_t  n;

    // The count includes the directive's own name, so each number below is one more than the
    // arguments meant: a flag with its single value has n == 2.
    n = cf->args->nelts;

    if (cmd->type & VLN_CONF_ANY) {
        return VLN_OK;
    }

    if (cmd->type & VLN_CONF_FLAG) {
        return (n == 2) ? VLN_OK : VLN_ERROR;
    }

    if (cmd->type & VLN_CONF_1MORE) {
        return (n >= 2) ? VLN_OK : VLN_ERROR;
    }

    if (cmd->type & VLN_CONF_2MORE) {
        return (n >= 3) ? VLN_OK : VLN_ERROR;
    }

    // Has to come before the lookup, which n - 1 indexes. Three arguments give n = 4 and entry 3,
    // VLN_CONF_TAKE3; a command that sets several of these bits accepts several counts.
    if (n > VLN_CONF_MAX_ARGS) {
        return VLN_ERROR;
    }

    return (cmd->type & vln_argument_number[n - 1]) ? VLN_OK : VLN_ERROR;
}


/*
 * The record a handler works on: the module's own record (direct), the
 * address of its slot in the main array (so that a block handler can put
 * its context there), or its record in the current block's array that
 * the directive's conf field selects.
 */

static void *
vln_conf_directive_conf(vln_conf_t *cf, vln_command_t *cmd,
    vln_module_t *module)
{
    void  **confp;

    // Tested before VLN_MAIN_CONF, so a command with both bits gets the record itself and not the
    // address of its slot.
    if (cmd->type & VLN_DIRECT_CONF) {
        return ((void **) cf->ctx)[module->index];
    }

    if (cmd->type & VLN_MAIN_CONF) {
        return &(((void **) cf->ctx)[module->index]);
    }

    // A missing context or array is not an error here: the handler is still called, with a null
    // record.
    if (cf->ctx == NULL) {
        return NULL;
    }

    // conf is a byte offset into the structure at ctx, where the pointer to the chosen array lies.
    // That array is indexed by ctx_index, unlike the main array above, which uses index.
    confp = *(void ***) ((char *) cf->ctx + cmd->conf);

    if (confp == NULL) {
        return NULL;
    }

    return confp[module->ctx_index];
}
