/*
 * Module numbering and the modules a configuration adds from libraries.
 */
#include "vln_core.h"


// Numbers the modules and keeps each cycle's own array of them. vln_preinit_modules has to run
// first, because the limits it sets size the array that vln_cycle_modules allocates and fills with
// the built-in modules. vln_add_module then inserts library modules into that array,
// vln_count_modules gives the modules of one type their context indexes, and vln_init_modules
// calls their hooks in array order. The numbers live in the module records themselves, so they
// outlast a cycle, and new ones are chosen to avoid those the previous cycle holds.
vln_uint_t  vln_max_module;
vln_uint_t  vln_modules_n;


static vln_uint_t vln_module_index(vln_cycle_t *cycle);
static vln_uint_t vln_module_ctx_index(vln_cycle_t *cycle, vln_uint_t type,
    vln_uint_t index);
static vln_uint_t vln_module_position(vln_conf_t *cf, vln_module_t *module,
    char **order);


vln_int_t
vln_preinit_modules(void)
{
    vln_uint_t  i;

    // vln_modules and vln_module_names are read in parallel, so both must list the modules in the
    // same order; the null entry in vln_modules ends the loop.
    for (i = 0; vln_modules[i]; i++) {
        vln_modules[i]->index = i;
        vln_modules[i]->name = vln_module_names[i];
    }

    vln_modules_n = i;
    // Both the limit on modules per cycle and the bound on global indexes: with 40 built in and
    // room for 10 more, indexes run from 0 to 49.
    vln_max_module = vln_modules_n + VLN_MAX_DYNAMIC_MODULES;

    return VLN_OK;
}


vln_int_t
vln_cycle_modules(vln_cycle_t *cycle)
{
    /* one slot more than can ever be used keeps the array null-ended */
    cycle->modules = (vln_module_t **) vln_pcalloc(cycle->pool,
                                  (vln_max_module + 1) * sizeof(vln_module_t *));
    if (cycle->modules == NULL) {
        return VLN_ERROR;
    }

    // The cycle works on a copy, so inserting a library module leaves the built-in list as it was.
    vln_memcpy(cycle->modules, vln_modules,
               vln_modules_n * sizeof(vln_module_t *));

    cycle->modules_n = vln_modules_n;

    return VLN_OK;
}


vln_int_t
vln_init_modules(vln_cycle_t *cycle)
{
    vln_uint_t  i;

    for (i = 0; cycle->modules[i]; i++) {
        if (cycle->modules[i]->init_module) {
            // The first failure ends the walk; hooks that have already run are not undone here.
            if (cycle->modules[i]->init_module(cycle) != VLN_OK) {
                return VLN_ERROR;
            }
        }
    }

    return VLN_OK;
}


// Returns the number of slots a table indexed by ctx_index needs, not the number of modules:
// indexes 0, 1 and 4 give 5. With no module of the type the result is still 1.
vln_int_t
vln_count_modules(vln_cycle_t *cycle, vln_uint_t type)
{
    vln_uint_t     i, next, max;
    vln_module_t  *module;

    next = 0;
    max = 0;

    for (i = 0; cycle->modules[i]; i++) {
        module = cycle->modules[i];

        if (module->type != type) {
            continue;
        }

        if (module->ctx_index != VLN_MODULE_UNSET_INDEX) {

            /* numbered by an earlier cycle: keep the index so that the
             * records of both cycles line up */

            if (module->ctx_index > max) {
                max = module->ctx_index;
            }

            // next moves only on an exact match. An index further ahead is left to
            // vln_module_ctx_index, which skips it when the search gets there.
            if (module->ctx_index == next) {
                next++;
            }

            continue;
        }

        // For modules holding unset, 0, unset in array order, the first gets 1 because 0 is taken
        // further on, and the last gets 2; the function then returns 3.
        module->ctx_index = vln_module_ctx_index(cycle, type, next);

        if (module->ctx_index > max) {
            max = module->ctx_index;
        }

        next = module->ctx_index + 1;
    }

    /* the blocks must also have room for the previous cycle's records */

    if (cycle->old_cycle && cycle->old_cycle->modules) {
        for (i = 0; cycle->old_cycle->modules[i]; i++) {
            module = cycle->old_cycle->modules[i];

            if (module->type != type) {
                continue;
            }

            if (module->ctx_index > max) {
                max = module->ctx_index;
            }
        }
    }

    // A module of this type inserted after this point would be neither numbered nor included in
    // the size returned.
    cycle->modules_used = 1;

    return max + 1;
}


vln_int_t
vln_add_module(vln_conf_t *cf, vln_str_t *file, vln_module_t *module,
    char **order)
{
    void               *rv;
    vln_uint_t          i, before;
    vln_core_module_t  *core_module;

    // The array has vln_max_module + 1 slots, so stopping here leaves the last one null for the
    // loops that run to a null entry.
    if (cf->cycle->modules_n >= vln_max_module) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0, "too many modules loaded");
        return VLN_ERROR;
    }

    if (module->version != vln_version) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "module \"%V\" version %ui instead of %ui",
                           file, module->version, (vln_uint_t) vln_version);
        return VLN_ERROR;
    }

    if (module->signature == NULL
        || vln_strcmp(module->signature, VLN_MODULE_SIGNATURE) != 0)
    {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "module \"%V\" is not binary compatible", file);
        return VLN_ERROR;
    }

    // Duplicates are found by name, so a different module under a name already present is refused
    // as well.
    for (i = 0; cf->cycle->modules[i]; i++) {
        if (vln_strcmp(cf->cycle->modules[i]->name, module->name) == 0) {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                               "module \"%s\" is already loaded",
                               module->name);
            return VLN_ERROR;
        }
    }

    /* a module loaded by an earlier cycle keeps its index */

    if (module->index == VLN_MODULE_UNSET_INDEX) {
        module->index = vln_module_index(cf->cycle);

        // This can fail although the count check passed, because indexes of the previous cycle are
        // skipped too. With a limit of 10, 8 built-in modules and 8 and 9 held by the previous
        // cycle's libraries, a different module would get 10.
        if (module->index >= vln_max_module) {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                               "too many modules loaded");
            return VLN_ERROR;
        }
    }

    before = vln_module_position(cf, module, order);

    if (before != cf->cycle->modules_n) {
        // The ranges overlap, hence a move and not a copy. With 5 modules and before = 2, entries
        // 2 to 4 go to 3 to 5, and slot 6 is still null from the allocation.
        vln_memmove(&cf->cycle->modules[before + 1],
                    &cf->cycle->modules[before],
                    (cf->cycle->modules_n - before) * sizeof(vln_module_t *));
    }

    cf->cycle->modules[before] = module;
    cf->cycle->modules_n++;

    if (module->type == VLN_CORE_MODULE && module->ctx) {
        core_module = (vln_core_module_t *) module->ctx;

        if (core_module->create_conf) {
            rv = core_module->create_conf(cf->cycle);
            if (rv == NULL) {
                return VLN_ERROR;
            }

            // The slot follows the module's index, not its array position, which later insertions
            // can shift.
            cf->cycle->conf_ctx[module->index] = (void ***) rv;
        }
    }

    return VLN_OK;
}


/*
 * Where a loaded module goes: the end of the array, unless the library's
 * order list names, after this module, modules already present; then
 * before the first of them, so the chains built from the array run in the
 * order the library asks for.
 */

static vln_uint_t
vln_module_position(vln_conf_t *cf, vln_module_t *module, char **order)
{
    vln_uint_t  i, m, before;

    before = cf->cycle->modules_n;

    if (order == NULL) {
        return before;
    }

    for (i = 0; order[i]; i++) {
        if (vln_strcmp(order[i], module->name) == 0) {
            break;
        }
    }

    // A list that does not mention the module says nothing about its place, so it is appended.
    if (order[i] == NULL) {
        return before;
    }

    for (i++; order[i]; i++) {

        // Searching only below before means a later name can move the position forward but never
        // back. With A, B, C, D loaded and the order X, D, B, module X goes first to 3, then to 1;
        // with X, B, D it stays at 1.
        for (m = 0; m < before; m++) {
            if (vln_strcmp(cf->cycle->modules[m]->name, order[i]) == 0) {

                vln_log_debug(VLN_LOG_DEBUG_CORE, cf->log, 0,
                              "module: %s before %s:%i",
                              module->name, order[i], (vln_int_t) m);

                before = m;
                break;
            }
        }
    }

    return before;
}


/* The lowest global index that no module of this or the previous cycle
 * holds. */

static vln_uint_t
vln_module_index(vln_cycle_t *cycle)
{
    vln_uint_t     i, index;
    vln_module_t  *module;

    index = 0;

again:

    for (i = 0; cycle->modules[i]; i++) {
        module = cycle->modules[i];

        if (module->index == index) {
            index++;
            // The search starts over because the next number may belong to a module already
            // passed: for held indexes 1, 0 the candidate goes from 0 to 1 to 2.
            goto again;
        }
    }

    // A module that only the previous cycle loaded still holds its index, so one number does not
    // stand for two modules across the two cycles.
    if (cycle->old_cycle && cycle->old_cycle->modules) {
        for (i = 0; cycle->old_cycle->modules[i]; i++) {
            module = cycle->old_cycle->modules[i];

            if (module->index == index) {
                index++;
                goto again;
            }
        }
    }

    return index;
}


/* The lowest context index from index on that no module of the type in
 * this or the previous cycle holds. */

static vln_uint_t
vln_module_ctx_index(vln_cycle_t *cycle, vln_uint_t type, vln_uint_t index)
{
    vln_uint_t     i;
    vln_module_t  *module;

again:

    for (i = 0; cycle->modules[i]; i++) {
        module = cycle->modules[i];

        // Each type is numbered on its own, so modules of different types may share a context
        // index.
        if (module->type != type) {
            continue;
        }

        if (module->ctx_index == index) {
            index++;
            goto again;
        }
    }

    if (cycle->old_cycle && cycle->old_cycle->modules) {
        for (i = 0; cycle->old_cycle->modules[i]; i++) {
            module = cycle->old_cycle->modules[i];

            if (module->type != type) {
                continue;
            }

            if (module->ctx_index == index) {
                index++;
                goto again;
            }
        }
    }

    return index;
}
