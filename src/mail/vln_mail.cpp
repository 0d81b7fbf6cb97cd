/*
 * The `mail` block: the two configuration levels of every mail module,
 * the order in which the block is read and merged, and the last step
 * that makes its listening sockets.
 */
#include "vln_mail.h"


// Reads the mail block in a fixed sequence: allocate the context, let the mail modules create
// their records, parse the directives into them, then initialise and merge, and finally hand the
// result to vln_mail_optimize_servers. A module finds its records at its ctx_index in the
// main_conf and srv_conf arrays of the context. The caller's vln_conf_t is borrowed for parsing
// and merging and is put back before the block returns. A callback left null is skipped, so a
// module supplies only the steps it needs.
static char *vln_mail_block(vln_conf_t *cf, vln_command_t *cmd, void *conf);
static char *vln_mail_merge(vln_conf_t *cf, vln_mail_conf_ctx_t *ctx);


// Length of the main_conf and srv_conf arrays, set when the block is read; a ctx_index must stay
// below it.
vln_uint_t  vln_mail_max_module;


static vln_command_t  vln_mail_commands[] = {

    { vln_string("mail"),
      VLN_MAIN_CONF|VLN_CONF_BLOCK|VLN_CONF_NOARGS,
      vln_mail_block,
      0,
      0,
      NULL },

    vln_null_command
};


static vln_core_module_t  vln_mail_module_ctx = {
    vln_string("mail"),
    NULL,
    NULL
};


vln_module_t  vln_mail_module = {
    VLN_MODULE_V1,
    &vln_mail_module_ctx,                  /* module context */
    vln_mail_commands,                     /* module directives */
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


/* The mail module context of module i, or null for another type or a
 * stand-in without one. */
static vln_mail_module_t *
vln_mail_module_ctx_of(vln_conf_t *cf, vln_uint_t i)
{
    vln_module_t  *m;

    m = cf->cycle->modules[i];

    // The type is checked before the cast, because ctx points to a different structure for other
    // kinds of module.
    if (m->type != VLN_MAIL_MODULE) {
        return NULL;
    }

    return (vln_mail_module_t *) m->ctx;
}


static char *
vln_mail_block(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    char                       *rv;
    vln_uint_t                  i, mi;
    vln_conf_t                  pcf;
    vln_mail_module_t          *module;
    vln_mail_conf_ctx_t        *ctx;
    vln_mail_core_main_conf_t  *cmcf;

    (void) cmd;

    // conf is the address of the slot for this block's context. A filled slot means that an
    // earlier mail block was read, and the returned text becomes the error message.
    if (*(vln_mail_conf_ctx_t **) conf) {
        return (char *) "is duplicate";
    }

    ctx = (vln_mail_conf_ctx_t *) vln_pcalloc(cf->pool,
                                              sizeof(vln_mail_conf_ctx_t));
    if (ctx == NULL) {
        return VLN_CONF_ERROR;
    }

    *(vln_mail_conf_ctx_t **) conf = ctx;

    // The count must be known before the two arrays below are allocated.
    vln_mail_max_module = (vln_uint_t) vln_count_modules(cf->cycle,
                                                         VLN_MAIL_MODULE);

    ctx->main_conf = (void **) vln_pcalloc(cf->pool,
                                           sizeof(void *)
                                           * vln_mail_max_module);
    ctx->srv_conf = (void **) vln_pcalloc(cf->pool,
                                          sizeof(void *)
                                          * vln_mail_max_module);
    if (ctx->main_conf == NULL || ctx->srv_conf == NULL) {
        return VLN_CONF_ERROR;
    }

    // The module list ends with a null pointer. All records have to exist before parsing starts,
    // since directives write into them.
    for (i = 0; cf->cycle->modules[i]; i++) {

        module = vln_mail_module_ctx_of(cf, i);
        if (module == NULL) {
            continue;
        }

        mi = cf->cycle->modules[i]->ctx_index;

        if (module->create_main_conf) {
            // A null record is treated as a failure, so a module with nothing to store leaves the
            // callback null instead of returning null.
            ctx->main_conf[mi] = module->create_main_conf(cf);
            if (ctx->main_conf[mi] == NULL) {
                return VLN_CONF_ERROR;
            }
        }

        if (module->create_srv_conf) {
            ctx->srv_conf[mi] = module->create_srv_conf(cf);
            if (ctx->srv_conf[mi] == NULL) {
                return VLN_CONF_ERROR;
            }
        }
    }

    // The whole structure is saved by value, because the next lines change its context, module
    // type and command type for the nested parse.
    pcf = *cf;
    cf->ctx = ctx;
    cf->module_type = VLN_MAIL_MODULE;
    cf->cmd_type = VLN_MAIL_MAIN_CONF;

    // A null file name makes the parser go on within the current file, up to the end of this
    // block.
    rv = vln_conf_parse(cf, NULL);

    if (rv != VLN_CONF_OK) {
        *cf = pcf;
        return rv;
    }

    // Merging still needs the mail context in cf, so the caller's state is restored only
    // afterwards, and before the result is tested, so that a failure also leaves cf as it was.
    rv = vln_mail_merge(cf, ctx);

    *cf = pcf;

    if (rv != VLN_CONF_OK) {
        return rv;
    }

    cmcf = (vln_mail_core_main_conf_t *)
               ctx->main_conf[vln_mail_core_module.ctx_index];

    // This comes last because it works on servers whose settings are already merged.
    if (vln_mail_optimize_servers(cf, cmcf) != VLN_OK) {
        return VLN_CONF_ERROR;
    }

    return VLN_CONF_OK;
}


/* Module by module: init_main_conf, then each server's merge, so that
 * the core records of every server are merged before the next module's
 * merge reads them. */
static char *
vln_mail_merge(vln_conf_t *cf, vln_mail_conf_ctx_t *ctx)
{
    char                       *rv;
    vln_uint_t                  i, s, mi;
    vln_mail_module_t          *module;
    vln_mail_core_srv_conf_t  **cscfp;
    vln_mail_core_main_conf_t  *cmcf;

    cmcf = (vln_mail_core_main_conf_t *)
               ctx->main_conf[vln_mail_core_module.ctx_index];
    // The element pointer is taken once, so no server may be added while merging: a growing array
    // can move its elements.
    cscfp = (vln_mail_core_srv_conf_t **) cmcf->servers.elts;

    for (i = 0; cf->cycle->modules[i]; i++) {

        module = vln_mail_module_ctx_of(cf, i);
        if (module == NULL) {
            continue;
        }

        mi = cf->cycle->modules[i]->ctx_index;

        // Set again for each module, because the server loop leaves cf->ctx at the last server's
        // context.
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

            // The merge runs in the server's own context, with the block-level record as parent
            // and the server's record as child.
            cf->ctx = cscfp[s]->ctx;

            rv = module->merge_srv_conf(cf, ctx->srv_conf[mi],
                                        cscfp[s]->ctx->srv_conf[mi]);
            if (rv != VLN_CONF_OK) {
                return rv;
            }
        }
    }

    return VLN_CONF_OK;
}


// Appends the directive's arguments to the array at cmd->offset in conf, so one handler can serve
// several directives. The array must be initialised beforehand. Repeating the directive adds to
// the list, and duplicates are kept.
char *
vln_mail_capabilities(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_str_t    *c, *value;
    vln_uint_t    i;
    vln_array_t  *a;

    a = (vln_array_t *) ((char *) conf + cmd->offset);

    value = (vln_str_t *) cf->args->elts;

    // Element 0 is the directive's own name, so the values start at 1.
    for (i = 1; i < cf->args->nelts; i++) {
        c = (vln_str_t *) vln_array_push(a);
        if (c == NULL) {
            return VLN_CONF_ERROR;
        }

        *c = value[i];
    }

    return VLN_CONF_OK;
}
