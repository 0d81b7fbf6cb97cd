/*
 * The `stream` block: the two configuration levels of every stream
 * module, the order in which the block is read, merged and finished, and
 * the phase engine every session runs through.
 */
#include "vln_stream.h"


// Reads the stream block in a fixed order and leaves behind the configuration arrays and the phase
// engine that sessions use. vln_stream_block creates one record per module, runs the early hooks,
// parses the body, merges block values into each server, then runs the late hooks and flattens the
// handlers they registered into one array. The steps share cf->ctx, which module hooks use to find
// their records, so it is repointed as the level changes and restored at the end. Nested levels
// come from vln_stream_new_level, which shares the main records and creates fresh server records.
static char *vln_stream_block(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);
static vln_int_t vln_stream_create_confs(vln_conf_t *cf,
    vln_stream_conf_ctx_t *ctx);
static vln_int_t vln_stream_run_hooks(vln_conf_t *cf, vln_uint_t post);
static char *vln_stream_merge(vln_conf_t *cf, vln_stream_conf_ctx_t *ctx);
static vln_int_t vln_stream_init_phases(vln_conf_t *cf,
    vln_stream_core_main_conf_t *cmcf);


vln_uint_t  vln_stream_max_module;


static vln_command_t  vln_stream_commands[] = {

    { vln_string("stream"),
      VLN_MAIN_CONF|VLN_CONF_BLOCK|VLN_CONF_NOARGS,
      vln_stream_block,
      0,
      0,
      NULL },

    vln_null_command
};


static vln_core_module_t  vln_stream_module_ctx = {
    vln_string("stream"),
    NULL,
    NULL
};


vln_module_t  vln_stream_module = {
    VLN_MODULE_V1,
    &vln_stream_module_ctx,                /* module context */
    vln_stream_commands,                   /* module directives */
    VLN_CORE_MODULE,                       /* module type */
    NULL,                                  /* init master */
    NULL,                                  /* init module */
    NULL,                                  /* init process */
    NULL,                                  /* init thread */
    NULL,                                  /* exit thread */
    NULL,                                  /* exit process */
    NULL,                                  /* exit master */
    VLN_MODULE_V1_PADDING
};


/* The stream module context of module i, or null for another type or a
 * stand-in without one. */
static vln_stream_module_t *
vln_stream_module_ctx_of(vln_conf_t *cf, vln_uint_t i)
{
    vln_module_t  *m;

    // The caller must stop at the table's null terminator itself, because the entry is
    // dereferenced here without a test.
    m = cf->cycle->modules[i];

    if (m->type != VLN_STREAM_MODULE) {
        return NULL;
    }

    return (vln_stream_module_t *) m->ctx;
}


static char *
vln_stream_block(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    char                         *rv;
    vln_conf_t                    pcf;
    vln_stream_conf_ctx_t        *ctx;
    vln_stream_core_main_conf_t  *cmcf;

    (void) cmd;

    // conf addresses this module's slot in the cycle's configuration; it is filled further down,
    // so a non-null value means a stream block was already read.
    if (*(vln_stream_conf_ctx_t **) conf) {
        return (char *) "is duplicate";
    }

    ctx = (vln_stream_conf_ctx_t *)
              vln_pcalloc(cf->pool, sizeof(vln_stream_conf_ctx_t));
    if (ctx == NULL) {
        return VLN_CONF_ERROR;
    }

    *(vln_stream_conf_ctx_t **) conf = ctx;

    // Must be set before any level is created: both vln_stream_create_confs and
    // vln_stream_new_level size their pointer arrays by it.
    vln_stream_max_module = (vln_uint_t) vln_count_modules(cf->cycle,
                                                           VLN_STREAM_MODULE);

    if (vln_stream_create_confs(cf, ctx) != VLN_OK) {
        return VLN_CONF_ERROR;
    }

    // cf belongs to the caller, and ctx, module_type and cmd_type are changed below, so each exit
    // from here on puts this copy back first.
    pcf = *cf;
    cf->ctx = ctx;

    // Preconfigurations run once the records exist but before any directive is read, so what they
    // set up is available to the directives of the block.
    if (vln_stream_run_hooks(cf, 0) != VLN_OK) {
        *cf = pcf;
        return VLN_CONF_ERROR;
    }

    cf->module_type = VLN_STREAM_MODULE;
    cf->cmd_type = VLN_STREAM_MAIN_CONF;

    rv = vln_conf_parse(cf, NULL);

    if (rv != VLN_CONF_OK) {
        *cf = pcf;
        return rv;
    }

    // Merging waits for the whole body, since the server list and the block-level values are
    // complete only then, wherever in the block a directive stands.
    rv = vln_stream_merge(cf, ctx);

    if (rv != VLN_CONF_OK) {
        *cf = pcf;
        return rv;
    }

    cmcf = (vln_stream_core_main_conf_t *)
               ctx->main_conf[vln_stream_core_module.ctx_index];

    cf->ctx = ctx;

    // The order matters: postconfigurations push into the handler arrays, so those must be
    // initialised first. The variables are finished last, after every hook has had its turn.
    if (vln_stream_init_phases(cf, cmcf) != VLN_OK
        || vln_stream_run_hooks(cf, 1) != VLN_OK
        || vln_stream_variables_init_vars(cf) != VLN_OK)
    {
        *cf = pcf;
        return VLN_CONF_ERROR;
    }

    *cf = pcf;

    // Counts and copies the registered handlers, so it has to follow the postconfigurations; a
    // handler pushed later would not enter the engine.
    if (vln_stream_init_phase_handlers(cf, cmcf) != VLN_OK) {
        return VLN_CONF_ERROR;
    }

    if (vln_stream_optimize_servers(cf, cmcf) != VLN_OK) {
        return VLN_CONF_ERROR;
    }

    return VLN_CONF_OK;
}


/* Every module's main and block-level server configuration. */
static vln_int_t
vln_stream_create_confs(vln_conf_t *cf, vln_stream_conf_ctx_t *ctx)
{
    vln_uint_t            i, mi;
    vln_stream_module_t  *module;

    ctx->main_conf = (void **) vln_pcalloc(cf->pool, sizeof(void *)
                                                     * vln_stream_max_module);
    ctx->srv_conf = (void **) vln_pcalloc(cf->pool, sizeof(void *)
                                                    * vln_stream_max_module);
    if (ctx->main_conf == NULL || ctx->srv_conf == NULL) {
        return VLN_ERROR;
    }

    // The module table ends with a null pointer and mixes module types, hence the filter in each
    // pass.
    for (i = 0; cf->cycle->modules[i]; i++) {

        module = vln_stream_module_ctx_of(cf, i);
        if (module == NULL) {
            continue;
        }

        // Records are stored by ctx_index rather than by i, because i also counts modules of other
        // types and could run past arrays sized for stream modules only.
        mi = cf->cycle->modules[i]->ctx_index;

        // A module without a creator keeps the null slot left by the zeroed allocation, while a
        // creator that returns null aborts the block.
        if (module->create_main_conf) {
            ctx->main_conf[mi] = module->create_main_conf(cf);
            if (ctx->main_conf[mi] == NULL) {
                return VLN_ERROR;
            }
        }

        if (module->create_srv_conf) {
            ctx->srv_conf[mi] = module->create_srv_conf(cf);
            if (ctx->srv_conf[mi] == NULL) {
                return VLN_ERROR;
            }
        }
    }

    return VLN_OK;
}


/* Every module's preconfiguration (post 0) or postconfiguration. */
static vln_int_t
vln_stream_run_hooks(vln_conf_t *cf, vln_uint_t post)
{
    vln_int_t           (*hook)(vln_conf_t *cf);
    vln_uint_t            i;
    vln_stream_module_t  *module;

    for (i = 0; cf->cycle->modules[i]; i++) {

        module = vln_stream_module_ctx_of(cf, i);
        if (module == NULL) {
            continue;
        }

        // A missing hook is skipped; any result other than VLN_OK stops the pass, so the modules
        // after it are not called.
        hook = post ? module->postconfiguration : module->preconfiguration;

        if (hook && hook(cf) != VLN_OK) {
            return VLN_ERROR;
        }
    }

    return VLN_OK;
}


/* Module by module: init_main_conf, then each server's merge with the
 * block level, so that a module's merge sees the core records of every
 * server merged already. */
static char *
vln_stream_merge(vln_conf_t *cf, vln_stream_conf_ctx_t *ctx)
{
    char                          *rv;
    vln_uint_t                     i, s, mi;
    vln_stream_module_t           *module;
    vln_stream_core_srv_conf_t   **cscfp;
    vln_stream_core_main_conf_t   *cmcf;

    cmcf = (vln_stream_core_main_conf_t *)
               ctx->main_conf[vln_stream_core_module.ctx_index];
    // Taken once for the whole merge, so no hook called below may add a server, as growing the
    // array could move its elements.
    cscfp = (vln_stream_core_srv_conf_t **) cmcf->servers.elts;

    for (i = 0; cf->cycle->modules[i]; i++) {

        module = vln_stream_module_ctx_of(cf, i);
        if (module == NULL) {
            continue;
        }

        mi = cf->cycle->modules[i]->ctx_index;

        // The server loop of the previous module leaves cf->ctx on its last server, so it is set
        // back to the block before init_main_conf looks anything up.
        cf->ctx = ctx;

        if (module->init_main_conf) {
            rv = module->init_main_conf(cf, ctx->main_conf[mi]);
            if (rv != VLN_CONF_OK) {
                return rv;
            }
        }

        if (module->merge_srv_conf == NULL) {
            continue;
        }

        for (s = 0; s < cmcf->servers.nelts; s++) {

            // Lets the merge hook find other modules' records of this same server through cf.
            cf->ctx = cscfp[s]->ctx;

            rv = module->merge_srv_conf(cf, ctx->srv_conf[mi],
                                        cscfp[s]->ctx->srv_conf[mi]);
            if (rv != VLN_CONF_OK) {
                return rv;
            }
        }
    }

    cf->ctx = ctx;

    return VLN_CONF_OK;
}


/* The handler arrays the modules' postconfigurations append to; the
 * content phase has none (its handler is the server's). */
static vln_int_t
vln_stream_init_phases(vln_conf_t *cf, vln_stream_core_main_conf_t *cmcf)
{
    vln_uint_t  p;

    // The log phase gets an array too, although vln_stream_init_phase_handlers stops before the
    // content phase and never copies it into the engine.
    for (p = 0; p < VLN_STREAM_PHASES; p++) {

        if (p == VLN_STREAM_CONTENT_PHASE) {
            continue;
        }

        if (vln_array_init(&cmcf->phases[p].handlers, cf->pool, 1,
                           sizeof(vln_stream_handler_pt))
            != VLN_OK)
        {
            return VLN_ERROR;
        }
    }

    return VLN_OK;
}


// Flattens the phases before content into one array, where next holds the index of the first entry
// of the following phase. With two access handlers and one preread handler, entries 0 and 1 are
// access with next 2, entry 2 is preread with next 3, and entry 3 is content.
vln_int_t
vln_stream_init_phase_handlers(vln_conf_t *cf,
    vln_stream_core_main_conf_t *cmcf)
{
    // Signed on purpose: an empty phase starts the downward loop at -1 and skips it, and the loop
    // can end by passing below zero.
    vln_int_t                     j;
    vln_uint_t                    i, n;
    vln_stream_handler_pt        *h;
    vln_stream_phase_handler_t   *ph;
    vln_stream_phase_handler_pt   checker;

    n = 1;   /* the content entry */

    for (i = 0; i < VLN_STREAM_CONTENT_PHASE; i++) {
        n += cmcf->phases[i].handlers.nelts;
    }

    // One entry more than counted is allocated, so a zeroed entry with a null checker follows the
    // content entry.
    ph = (vln_stream_phase_handler_t *)
             vln_pcalloc(cf->pool, (n + 1)
                                   * sizeof(vln_stream_phase_handler_t));
    if (ph == NULL) {
        return VLN_ERROR;
    }

    cmcf->phase_engine = ph;
    n = 0;

    for (i = 0; i < VLN_STREAM_CONTENT_PHASE; i++) {

        checker = (i == VLN_STREAM_PREREAD_PHASE)
                  ? vln_stream_core_preread_phase
                  : vln_stream_core_generic_phase;

        h = (vln_stream_handler_pt *) cmcf->phases[i].handlers.elts;

        // Advanced before the entries are written, so every handler of this phase gets the index
        // just past the phase. Empty phases add nothing, and next then leads straight to the next
        // phase that has handlers.
        n += cmcf->phases[i].handlers.nelts;

        /* a module later in the table runs first */
        for (j = (vln_int_t) cmcf->phases[i].handlers.nelts - 1; j >= 0; j--) {
            ph->checker = checker;
            ph->handler = h[j];
            ph->next = n;
            ph++;
        }
    }

    ph->checker = vln_stream_core_content_phase;
    ph->handler = NULL;
    ph->next = 0;

    return VLN_OK;
}


// Expects cf->ctx to be the context of the enclosing stream block, and does not change it;
// switching to the returned level is left to the caller.
vln_stream_conf_ctx_t *
vln_stream_new_level(vln_conf_t *cf)
{
    void                   *mconf;
    vln_uint_t              m;
    vln_module_t          **modules;
    vln_stream_module_t    *module;
    vln_stream_conf_ctx_t  *ctx, *stream_ctx;

    ctx = (vln_stream_conf_ctx_t *)
              vln_pcalloc(cf->pool, sizeof(vln_stream_conf_ctx_t));
    if (ctx == NULL) {
        return NULL;
    }

    stream_ctx = (vln_stream_conf_ctx_t *) cf->ctx;
    // The array itself is shared, not copied, so a main record reached from inside a server is the
    // block's own.
    ctx->main_conf = stream_ctx->main_conf;

    ctx->srv_conf = (void **) vln_pcalloc(cf->pool, sizeof(void *)
                                                    * vln_stream_max_module);
    if (ctx->srv_conf == NULL) {
        return NULL;
    }

    modules = cf->cycle->modules;

    for (m = 0; modules[m]; m++) {
        if (modules[m]->type != VLN_STREAM_MODULE || modules[m]->ctx == NULL) {
            continue;
        }

        module = (vln_stream_module_t *) modules[m]->ctx;

        if (module->create_srv_conf) {
            // The new records do not inherit here. vln_stream_merge later combines them with the
            // block's, and only for levels listed in cmcf->servers.
            mconf = module->create_srv_conf(cf);
            if (mconf == NULL) {
                return NULL;
            }

            ctx->srv_conf[modules[m]->ctx_index] = mconf;
        }
    }

    return ctx;
}
