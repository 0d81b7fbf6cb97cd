/*
 * The `server` block, the configuration levels shared by server and
 * location blocks, and the `types` block.
 */
#include "vln_http_core_handlers.h"


// Reads nested configuration blocks by re-entering the parser with an altered vln_conf_t. For a
// server block, vln_http_core_server builds a level with vln_http_core_new_level, adds the server
// to the main record's servers array, parses the block against that level and then supplies a
// listen if none was given. A types block keeps the current context but installs a line handler,
// so its lines reach vln_http_core_type as data and fill the location's types array. Both ways
// copy *cf beforehand and put it back whether or not parsing succeeded, because the caller goes on
// parsing with it.
static char *vln_http_core_type(vln_conf_t *cf, vln_command_t *dummy,
    void *conf);


/*
 * A new level below cf's: main_conf shared, srv_conf new (new_srv) or
 * shared, loc_conf new, every HTTP module's create callbacks run into the
 * new arrays.  Null when a callback or the pool fails.
 */
vln_http_conf_ctx_t *
vln_http_core_new_level(vln_conf_t *cf, vln_uint_t new_srv)
{
    size_t                     size;
    void                      *mconf;
    vln_uint_t                 i, mi;
    vln_module_t              *m;
    vln_http_module_t         *module;
    vln_http_conf_ctx_t       *ctx, *pctx;
    vln_http_core_loc_conf_t  *clcf;

    pctx = (vln_http_conf_ctx_t *) cf->ctx;

    ctx = (vln_http_conf_ctx_t *) vln_pcalloc(cf->pool,
                                              sizeof(vln_http_conf_ctx_t));
    if (ctx == NULL) {
        return NULL;
    }

    size = sizeof(void *) * vln_http_max_module;

    // With new_srv 0 the parent's srv_conf array is shared, so server-level settings made inside
    // the block land in the enclosing server.
    ctx->main_conf = pctx->main_conf;
    ctx->srv_conf = new_srv ? (void **) vln_pcalloc(cf->pool, size)
                            : pctx->srv_conf;
    ctx->loc_conf = (void **) vln_pcalloc(cf->pool, size);

    if (ctx->srv_conf == NULL || ctx->loc_conf == NULL) {
        return NULL;
    }

    // The module list ends with a null pointer. The slot in the arrays is ctx_index, not i,
    // because i also counts modules of other types.
    for (i = 0; cf->cycle->modules[i]; i++) {
        m = cf->cycle->modules[i];

        if (m->type != VLN_HTTP_MODULE || m->ctx == NULL) {
            continue;
        }

        module = (vln_http_module_t *) m->ctx;
        mi = m->ctx_index;

        // Running the server callbacks on a shared array would replace the enclosing server's
        // settings with fresh ones.
        if (new_srv && module->create_srv_conf) {
            mconf = module->create_srv_conf(cf);
            if (mconf == NULL) {
                return NULL;
            }

            ctx->srv_conf[mi] = mconf;
        }

        if (module->create_loc_conf) {
            mconf = module->create_loc_conf(cf);
            if (mconf == NULL) {
                return NULL;
            }

            ctx->loc_conf[mi] = mconf;
        }
    }

    // The core location record points back to its own array, so whoever holds the record can reach
    // the other modules' settings of that level. The slot is used unchecked: the core module must
    // have a create_loc_conf.
    clcf = (vln_http_core_loc_conf_t *)
               ctx->loc_conf[vln_http_core_module.ctx_index];
    clcf->loc_conf = ctx->loc_conf;

    return ctx;
}


char *
vln_http_core_parse_level(vln_conf_t *cf, vln_http_conf_ctx_t *ctx,
    vln_uint_t cmd_type)
{
    char        *rv;
    vln_conf_t   save;

    // The whole structure is saved, so whatever else nested parsing changes in cf is undone along
    // with ctx and cmd_type. Without this the directives after the block would be read at the
    // block's level.
    save = *cf;
    cf->ctx = ctx;
    cf->cmd_type = cmd_type;

    rv = vln_conf_parse(cf, NULL);

    *cf = save;

    return rv;
}


/* The listen of a server that gave none: the IPv4 any-address, port 80. */
static vln_int_t
vln_http_core_implicit_listen(vln_conf_t *cf, vln_http_core_srv_conf_t *cscf)
{
    struct sockaddr_in     *sin;
    vln_http_listen_opt_t   lsopt;

    // Taken from the pool, not the stack, so that the pointer put in lsopt stays valid after this
    // function returns.
    sin = (struct sockaddr_in *) vln_pcalloc(cf->pool,
                                             sizeof(struct sockaddr_in));
    if (sin == NULL) {
        return VLN_ERROR;
    }

    sin->sin_family = AF_INET;
    sin->sin_port = htons(80);
    sin->sin_addr.s_addr = INADDR_ANY;

    vln_memzero(&lsopt, sizeof(vln_http_listen_opt_t));

    lsopt.sockaddr = (struct sockaddr *) sin;
    lsopt.socklen = sizeof(struct sockaddr_in);
    vln_str_set(&lsopt.addr_text, "0.0.0.0:80");

    lsopt.backlog = VLN_LISTEN_BACKLOG;
    lsopt.type = SOCK_STREAM;
    lsopt.rcvbuf = -1;
    lsopt.sndbuf = -1;
    lsopt.wildcard = 1;
    lsopt.ipv6only = 1;

    return vln_http_add_listen(cf, cscf, &lsopt);
}


char *
vln_http_core_server(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    char                        *rv;
    vln_http_conf_ctx_t         *ctx;
    vln_http_core_srv_conf_t    *cscf, **cscfp;
    vln_http_core_main_conf_t   *cmcf;

    (void) cmd;
    (void) conf;

    ctx = vln_http_core_new_level(cf, 1);
    if (ctx == NULL) {
        return VLN_CONF_ERROR;
    }

    cscf = (vln_http_core_srv_conf_t *)
               ctx->srv_conf[vln_http_core_module.ctx_index];
    // Lets code that finds the server through cmcf->servers reach its configuration arrays.
    cscf->ctx = ctx;

    cmcf = (vln_http_core_main_conf_t *)
               ctx->main_conf[vln_http_core_module.ctx_index];

    // The array holds pointers, so cscf stays where it is when the array grows.
    cscfp = (vln_http_core_srv_conf_t **) vln_array_push(&cmcf->servers);
    if (cscfp == NULL) {
        return VLN_CONF_ERROR;
    }

    *cscfp = cscf;

    rv = vln_http_core_parse_level(cf, ctx, VLN_HTTP_SRV_CONF);

    // Tested after the block is parsed, since a listen may stand anywhere in it.
    if (rv == VLN_CONF_OK && !cscf->listen) {
        if (vln_http_core_implicit_listen(cf, cscf) != VLN_OK) {
            return VLN_CONF_ERROR;
        }
    }

    return rv;
}


char *
vln_http_core_types(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    char                      *rv;
    vln_conf_t                 save;
    vln_http_core_loc_conf_t  *clcf;

    (void) cmd;

    clcf = (vln_http_core_loc_conf_t *) conf;

    // Created by the location's first types block; a later block for the same record adds to it.
    if (clcf->types == NULL) {
        clcf->types = vln_array_create(cf->pool, 64, sizeof(vln_hash_key_t));
        if (clcf->types == NULL) {
            return VLN_CONF_ERROR;
        }
    }

    save = *cf;
    // A line here starts with a content type, not a directive name, so a handler takes each line
    // in place of the usual lookup.
    cf->handler = vln_http_core_type;
    cf->handler_conf = conf;

    rv = vln_conf_parse(cf, NULL);

    *cf = save;

    return rv;
}


/* One line of a types block: a content type and its extensions. */
static char *
vln_http_core_type(vln_conf_t *cf, vln_command_t *dummy, void *conf)
{
    vln_str_t                 *value, *content_type, *old;
    vln_uint_t                 i, n, hash;
    vln_hash_key_t            *type;
    vln_http_core_loc_conf_t  *clcf;

    (void) dummy;

    clcf = (vln_http_core_loc_conf_t *) conf;
    value = (vln_str_t *) cf->args->elts;

    // Since lines bypass directive lookup, include has to be recognised by hand. cf still carries
    // this handler while the included file is read.
    if (value[0].len == sizeof("include") - 1
        && vln_strcmp(value[0].data, "include") == 0)
    {
        if (cf->args->nelts != 2) {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                               "invalid number of arguments"
                               " in \"include\" directive");
            return VLN_CONF_ERROR;
        }

        return vln_conf_include(cf, dummy, conf);
    }

    // One copy serves the whole line: "text/html html htm" makes two entries sharing this pointer.
    // It outlives the line, so it must not point into cf->args.
    content_type = (vln_str_t *) vln_palloc(cf->pool, sizeof(vln_str_t));
    if (content_type == NULL) {
        return VLN_CONF_ERROR;
    }

    *content_type = value[0];

    for (i = 1; i < cf->args->nelts; i++) {

        // Lowercases the extension in place as well as hashing it, so it has to precede the
        // comparison: "HTML" then matches an earlier "html".
        hash = vln_hash_strlow(value[i].data, value[i].data, value[i].len);

        type = (vln_hash_key_t *) clcf->types->elts;

        for (n = 0; n < clcf->types->nelts; n++) {
            if (value[i].len == type[n].key.len
                && vln_strncmp(value[i].data, type[n].key.data,
                               value[i].len) == 0)
            {
                // The later line wins. Key and hash stay as they are, being equal already; old is
                // kept for the warning.
                old = (vln_str_t *) type[n].value;
                type[n].value = content_type;

                vln_conf_log_error(VLN_LOG_WARN, cf, 0,
                                   "duplicate extension \"%V\", "
                                   "content type: \"%V\", "
                                   "previous content type: \"%V\"",
                                   &value[i], content_type, old);
                // A continue would only advance the inner loop; the jump also skips the push
                // below.
                goto next;
            }
        }

        type = (vln_hash_key_t *) vln_array_push(clcf->types);
        if (type == NULL) {
            return VLN_CONF_ERROR;
        }

        type->key = value[i];
        type->key_hash = hash;
        type->value = content_type;

    next:

        continue;
    }

    return VLN_CONF_OK;
}
