/*
 * The `http` block: the three configuration levels of every HTTP module,
 * the order of the steps that turn the block into a working HTTP
 * configuration, the merge walk over servers and locations, and the
 * MIME-type lists shared by many modules.
 */
#include "vln_http.h"


static char *vln_http_block(vln_conf_t *cf, vln_command_t *cmd, void *conf);
static vln_int_t vln_http_create_confs(vln_conf_t *cf,
    vln_http_conf_ctx_t *ctx);
static vln_int_t vln_http_run_hooks(vln_conf_t *cf, vln_uint_t post);
static char *vln_http_init_and_merge(vln_conf_t *cf,
    vln_http_core_main_conf_t *cmcf);
static char *vln_http_merge_servers(vln_conf_t *cf,
    vln_http_core_main_conf_t *cmcf, vln_http_module_t *module,
    vln_uint_t ctx_index);
static char *vln_http_merge_locations(vln_conf_t *cf, vln_queue_t *locations,
    void **loc_conf, vln_http_module_t *module, vln_uint_t ctx_index);


// The number of HTTP modules, and so the length of each main_conf, srv_conf and loc_conf array. It
// must be set before the first of these is allocated.
vln_uint_t  vln_http_max_module;


static vln_command_t  vln_http_commands[] = {

    { vln_string("http"),
      VLN_MAIN_CONF|VLN_CONF_BLOCK|VLN_CONF_NOARGS,
      vln_http_block,
      0,
      0,
      NULL },

    vln_null_command
};


static vln_core_module_t  vln_http_module_ctx = {
    vln_string("http"),
    NULL,
    NULL
};


// The type is VLN_CORE_MODULE, so the walks over HTTP modules below pass over this module itself.
vln_module_t  vln_http_module = {
    VLN_MODULE_V1,
    &vln_http_module_ctx,                  /* module context */
    vln_http_commands,                     /* module directives */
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


/* The HTTP module context of module i of cf's cycle, or null for another
 * type or a module without one (a stand-in). */
static vln_http_module_t *
vln_http_module_ctx_of(vln_conf_t *cf, vln_uint_t i)
{
    vln_module_t  *m;

    m = cf->cycle->modules[i];

    // Tested before the cast, since the context of another module type has a different layout.
    if (m->type != VLN_HTTP_MODULE) {
        return NULL;
    }

    return (vln_http_module_t *) m->ctx;
}


// Handles the whole block in a fixed order: create the records, run the preconfiguration hooks,
// parse, merge, build the locations of each server, run the postconfiguration hooks, then finish
// variables, phase handlers and ports. Each step relies on what the earlier ones left in ctx and
// cmcf.
static char *
vln_http_block(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    char                       *rv;
    vln_uint_t                  s;
    vln_conf_t                  pcf;
    vln_http_conf_ctx_t        *ctx;
    vln_http_core_srv_conf_t  **cscfp;
    vln_http_core_loc_conf_t   *clcf;
    vln_http_core_main_conf_t  *cmcf;

    (void) cmd;

    // conf points to the slot for this block's context. It is filled before parsing starts, so a
    // second block finds it non-null and is refused.
    if (*(vln_http_conf_ctx_t **) conf) {
        return (char *) "is duplicate";
    }

    ctx = (vln_http_conf_ctx_t *) vln_pcalloc(cf->pool,
                                              sizeof(vln_http_conf_ctx_t));
    if (ctx == NULL) {
        return VLN_CONF_ERROR;
    }

    *(vln_http_conf_ctx_t **) conf = ctx;

    vln_http_max_module = (vln_uint_t) vln_count_modules(cf->cycle,
                                                         VLN_HTTP_MODULE);

    if (vln_http_create_confs(cf, ctx) != VLN_OK) {
        return VLN_CONF_ERROR;
    }

    // cf is changed for the nested parse and the steps after it. Each exit from here until the
    // restore further down must put this copy back, or the caller would go on with the HTTP
    // context.
    pcf = *cf;
    cf->ctx = ctx;

    // Runs before a directive of the block is read, so that directives can use what the hooks set
    // up.
    if (vln_http_run_hooks(cf, 0) != VLN_OK) {
        *cf = pcf;
        return VLN_CONF_ERROR;
    }

    cf->module_type = VLN_HTTP_MODULE;
    cf->cmd_type = VLN_HTTP_MAIN_CONF;

    rv = vln_conf_parse(cf, NULL);

    if (rv != VLN_CONF_OK) {
        *cf = pcf;
        return rv;
    }

    cmcf = (vln_http_core_main_conf_t *)
               ctx->main_conf[vln_http_core_module.ctx_index];

    // The merge comes before the location setup, which thus works on records that already hold
    // their inherited values.
    rv = vln_http_init_and_merge(cf, cmcf);

    if (rv != VLN_CONF_OK) {
        *cf = pcf;
        return rv;
    }

    cscfp = (vln_http_core_srv_conf_t **) cmcf->servers.elts;

    // The core location record in a server's own context is the root of that server's locations;
    // both calls below start from it.
    for (s = 0; s < cmcf->servers.nelts; s++) {

        clcf = (vln_http_core_loc_conf_t *)
                   cscfp[s]->ctx->loc_conf[vln_http_core_module.ctx_index];

        if (vln_http_init_locations(cf, cscfp[s], clcf) != VLN_OK) {
            *cf = pcf;
            return VLN_CONF_ERROR;
        }

        if (vln_http_init_static_location_trees(cf, clcf) != VLN_OK) {
            *cf = pcf;
            return VLN_CONF_ERROR;
        }
    }

    // The phases are prepared before the postconfiguration hooks and turned into handlers only
    // after them, which leaves the hooks a point in between to add their own.
    if (vln_http_init_phases(cf) != VLN_OK
        || vln_http_init_headers_in_hash(cf) != VLN_OK)
    {
        *cf = pcf;
        return VLN_CONF_ERROR;
    }

    if (vln_http_run_hooks(cf, 1) != VLN_OK) {
        *cf = pcf;
        return VLN_CONF_ERROR;
    }

    if (vln_http_variables_init_vars(cf) != VLN_OK) {
        *cf = pcf;
        return VLN_CONF_ERROR;
    }

    *cf = pcf;

    // cf has been restored by now, so this and the later exits return without doing it.
    if (vln_http_init_phase_handlers(cf, cmcf) != VLN_OK) {
        return VLN_CONF_ERROR;
    }

    // No ports were collected, so there is nothing to optimize; this is not an error.
    if (cmcf->ports == NULL) {
        return VLN_CONF_OK;
    }

    if (vln_http_optimize_servers(cf, cmcf, cmcf->ports) != VLN_OK) {
        return VLN_CONF_ERROR;
    }

    return VLN_CONF_OK;
}


// Creates the http-level records. Server and location records are made at this level too: they
// hold values set directly in the http block and serve as parents when vln_http_merge_servers
// runs.
static vln_int_t
vln_http_create_confs(vln_conf_t *cf, vln_http_conf_ctx_t *ctx)
{
    size_t              size;
    vln_uint_t          i, mi;
    vln_http_module_t  *module;

    size = sizeof(void *) * vln_http_max_module;

    ctx->main_conf = (void **) vln_pcalloc(cf->pool, size);
    ctx->srv_conf = (void **) vln_pcalloc(cf->pool, size);
    ctx->loc_conf = (void **) vln_pcalloc(cf->pool, size);

    if (ctx->main_conf == NULL || ctx->srv_conf == NULL
        || ctx->loc_conf == NULL)
    {
        return VLN_ERROR;
    }

    for (i = 0; cf->cycle->modules[i]; i++) {

        module = vln_http_module_ctx_of(cf, i);
        if (module == NULL) {
            continue;
        }

        // i counts modules of all types, while the arrays have room for HTTP modules only and are
        // indexed by ctx_index.
        mi = cf->cycle->modules[i]->ctx_index;

        // A module without a create callback for a level keeps the null of the zeroed array there.
        // A callback that returns null has failed, and the whole block fails with it.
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

        if (module->create_loc_conf) {
            ctx->loc_conf[mi] = module->create_loc_conf(cf);
            if (ctx->loc_conf[mi] == NULL) {
                return VLN_ERROR;
            }
        }
    }

    return VLN_OK;
}


/* Every module's preconfiguration (post 0) or postconfiguration (post 1),
 * in module order. */
static vln_int_t
vln_http_run_hooks(vln_conf_t *cf, vln_uint_t post)
{
    vln_int_t         (*hook)(vln_conf_t *cf);
    vln_uint_t          i;
    vln_http_module_t  *module;

    for (i = 0; cf->cycle->modules[i]; i++) {

        module = vln_http_module_ctx_of(cf, i);
        if (module == NULL) {
            continue;
        }

        hook = post ? module->postconfiguration : module->preconfiguration;

        // A missing hook is skipped; the first one that fails stops the walk, and later modules
        // are not called.
        if (hook && hook(cf) != VLN_OK) {
            return VLN_ERROR;
        }
    }

    return VLN_OK;
}


// The outer walk is over modules, the inner one over servers. When a module is merged, those
// before it in the list are finished at all levels, while those after it still hold unmerged
// values, so a callback reading another module's record depends on module order.
static char *
vln_http_init_and_merge(vln_conf_t *cf, vln_http_core_main_conf_t *cmcf)
{
    char                 *rv;
    vln_uint_t            i, mi;
    vln_http_module_t    *module;
    vln_http_conf_ctx_t  *ctx;

    ctx = (vln_http_conf_ctx_t *) cf->ctx;

    for (i = 0; cf->cycle->modules[i]; i++) {

        module = vln_http_module_ctx_of(cf, i);
        if (module == NULL) {
            continue;
        }

        mi = cf->cycle->modules[i]->ctx_index;

        // Main-level defaults are completed first, so the merge callbacks of the same module can
        // rely on them.
        if (module->init_main_conf) {
            rv = module->init_main_conf(cf, ctx->main_conf[mi]);
            if (rv != VLN_CONF_OK) {
                return rv;
            }
        }

        rv = vln_http_merge_servers(cf, cmcf, module, mi);
        if (rv != VLN_CONF_OK) {
            return rv;
        }
    }

    return VLN_CONF_OK;
}


static char *
vln_http_merge_servers(vln_conf_t *cf, vln_http_core_main_conf_t *cmcf,
    vln_http_module_t *module, vln_uint_t ctx_index)
{
    char                       *rv;
    vln_uint_t                  s;
    vln_http_conf_ctx_t        *ctx, saved;
    vln_http_core_loc_conf_t   *clcf;
    vln_http_core_srv_conf_t  **cscfp;

    cscfp = (vln_http_core_srv_conf_t **) cmcf->servers.elts;
    ctx = (vln_http_conf_ctx_t *) cf->ctx;
    // Copies the three array pointers, not the records. ctx is redirected to each server in turn,
    // so the http-level parents must be taken from saved.
    saved = *ctx;
    rv = VLN_CONF_OK;

    for (s = 0; s < cmcf->servers.nelts; s++) {

        /* a merge callback that looks up another module's record of the
         * level being merged must find this server's */

        ctx->srv_conf = cscfp[s]->ctx->srv_conf;

        if (module->merge_srv_conf) {
            rv = module->merge_srv_conf(cf, saved.srv_conf[ctx_index],
                                        cscfp[s]->ctx->srv_conf[ctx_index]);
            if (rv != VLN_CONF_OK) {
                goto failed;
            }
        }

        // The server's own location record is merged before the locations inside it, so values
        // pass down step by step. If a callback fills unset fields from the parent, a 10 set in
        // the http block reaches the server first and then, through it, each location that leaves
        // the field unset.
        if (module->merge_loc_conf) {

            ctx->loc_conf = cscfp[s]->ctx->loc_conf;

            rv = module->merge_loc_conf(cf, saved.loc_conf[ctx_index],
                                        cscfp[s]->ctx->loc_conf[ctx_index]);
            if (rv != VLN_CONF_OK) {
                goto failed;
            }

            clcf = (vln_http_core_loc_conf_t *)
                cscfp[s]->ctx->loc_conf[vln_http_core_module.ctx_index];

            rv = vln_http_merge_locations(cf, clcf->locations,
                                          cscfp[s]->ctx->loc_conf,
                                          module, ctx_index);
            if (rv != VLN_CONF_OK) {
                goto failed;
            }
        }
    }

// Reached on success as well. ctx is the block's shared context, so without the restore the next
// module would take the last server's arrays for its http-level parents.
failed:

    *ctx = saved;

    return rv;
}


/* Merges the records of the enclosing level (loc_conf) into every
 * location of its queue, nested ones included, in definition order. */
static char *
vln_http_merge_locations(vln_conf_t *cf, vln_queue_t *locations,
    void **loc_conf, vln_http_module_t *module, vln_uint_t ctx_index)
{
    // Requires module->merge_loc_conf to be set; vln_http_merge_servers tests it before calling.
    // Error returns leave ctx redirected, and the restore in that caller puts it right.
    char                       *rv;
    vln_queue_t                *q;
    vln_http_conf_ctx_t        *ctx, saved;
    vln_http_core_loc_conf_t   *clcf;
    vln_http_location_queue_t  *lq;

    // A level without locations has no queue at all, which also ends the recursion.
    if (locations == NULL) {
        return VLN_CONF_OK;
    }

    ctx = (vln_http_conf_ctx_t *) cf->ctx;
    saved = *ctx;

    for (q = vln_queue_head(locations);
         q != vln_queue_sentinel(locations);
         q = vln_queue_next(q))
    {
        // The cast needs the queue link to be the first member of vln_http_location_queue_t.
        lq = (vln_http_location_queue_t *) q;

        // The record sits in one of two fields depending on the kind of location; both kinds are
        // merged alike.
        clcf = lq->exact ? lq->exact : lq->inclusive;
        ctx->loc_conf = clcf->loc_conf;

        // The parent comes from the loc_conf argument, since ctx->loc_conf already points to the
        // location being merged.
        rv = module->merge_loc_conf(cf, loc_conf[ctx_index],
                                    clcf->loc_conf[ctx_index]);
        if (rv != VLN_CONF_OK) {
            return rv;
        }

        // Nested locations come after their parent, whose record is now complete and is passed
        // down as theirs.
        rv = vln_http_merge_locations(cf, clcf->locations, clcf->loc_conf,
                                      module, ctx_index);
        if (rv != VLN_CONF_OK) {
            return rv;
        }
    }

    *ctx = saved;

    return VLN_CONF_OK;
}
